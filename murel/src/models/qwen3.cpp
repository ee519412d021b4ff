// The Qwen3 decoder: per-head Q/K RMS norms, optional classifier and dense projection.
#include "archs-mq.h"
#include "graph-helpers.h"

using namespace murel_mq;

// Loads and builds a decoder that normalises queries and keys per head before rotating them. The
// graph is split in two: build_trunk runs the layers and returns the normed hidden state, and the
// constructor applies the output head to it and publishes the logits. The trunk also serves a
// vision-language mode, switched by a member flag, which adds extra input features after the first
// layers and leaves out the feed-forward scales. Layer count and width together pick the size
// label, so 36 layers are 4B at width 2560 and 8B otherwise.
void murel_model_qwen3::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    check_head_sizes(*this, true);
    switch (hp.n_layer()) {
        case 28: type = size_label(hp.n_embd == 1024 ? "0.6B" : "1.7B"); break;
        case 36: type = size_label(hp.n_embd == 2560 ? "4B" : "8B"); break;
        case 40: type = size_label("14B"); break;
        case 64: type = size_label("32B"); break;
        default: type = 0;
    }
}

void murel_model_qwen3::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd;
    // The total query width is computed from the head size and need not equal n_embd: 16 heads of
    // 128 give 2048 even when n_embd is 1024. The output projection therefore maps n_q back to
    // n_embd.
    const int64_t n_q = int64_t(hp.n_embd_head_k(0)) * hp.n_head(0);
    create_embd_and_head(*this, true);
    // The classifier and the dense projection with its bias are optional, so a file without them
    // still loads.
    cls_out = create_tensor(tn(arch, LLM_TENSOR_CLS_OUTPUT, "weight"), {n_embd, int64_t(hp.n_cls_out)},
                            TENSOR_FLAG_OPTIONAL);
    dense_2_out = create_tensor(tn(arch, LLM_TENSOR_DENSE_2, "weight"), {n_embd, int64_t(hp.n_embd_out())},
                                TENSOR_FLAG_OPTIONAL);
    dense_2_out_b = create_tensor(tn(arch, LLM_TENSOR_DENSE_2, "bias"), {int64_t(hp.n_embd_out())},
                                  TENSOR_FLAG_OPTIONAL);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_q, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, 0);
        // As long as one head, not all heads together, so every head of a layer shares the same
        // norm weights.
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {int64_t(hp.n_embd_head_k(0))}, 0);
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {int64_t(hp.n_embd_head_k(0))}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, hp.n_ff(0));
    }
}

murel_model_qwen3::graph::graph(const llm_graph_params& params) : llm_graph_context(params) {
    ovra_tensor* cur = build_trunk();
    cur = build_lora_mm(model.output, cur);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
    ovra_build_forward_expand(gf, cur);
}

ovra_tensor* murel_model_qwen3::graph::build_trunk() {
    const int64_t n_embd_head = n_embd_head_v;
    const float kq_scale = 1.0f / std::sqrt(float(n_embd_head));
    ovra_tensor* inpL = build_inp_embd(model.tok_embd);
    ovra_tensor* inp_pos = build_inp_pos();
    llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();
    ovra_tensor* inp_out_ids = build_inp_out_ids();
    for (int il = 0; il < int(n_layer); il++) {
        const murel_layer& l = model.layers[size_t(il)];
        res->t_layer_inp[size_t(il)] = inpL;
        ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        llm_qkv qkv = build_qkv(l, cur, n_embd_head, n_head, n_head_kv, il);
        // The norm has to come before the rotation. Its learned scales act on single components,
        // while the rotation mixes components in pairs, so swapping the steps would change the
        // result.
        ovra_tensor* q = build_norm(qkv.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        cb(q, "Qcur_normed", il);
        q = build_rope(q, inp_pos, il);
        ovra_tensor* k = build_norm(qkv.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        cb(k, "Kcur_normed", il);
        k = build_rope(k, inp_pos, il);
        cb(q, "Qcur", il);
        cb(k, "Kcur", il);
        cb(qkv.v, "Vcur", il);
        cur = build_attn(inp_attn, l.wo, nullptr, l.wo_s, q, k, qkv.v, nullptr, nullptr, nullptr, kq_scale, il);
        // Attention in the last layer has seen all tokens by now, so only the output rows go on.
        // From here to the end of this iteration, whatever is added to cur must have the same
        // reduced rows.
        if (il == n_layer - 1) {
            cur = ovra_get_rows(ctx0, cur, inp_out_ids);
            inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
        }
        ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        // The scales are passed as null in vision-language mode, even when the layer has them.
        const bool s = !vision_language;
        cur = build_ffn(cur, l.ffn_up, nullptr, s ? l.ffn_up_s : nullptr, l.ffn_gate, nullptr,
                        s ? l.ffn_gate_s : nullptr, l.ffn_down, nullptr, s ? l.ffn_down_s : nullptr, nullptr,
                        LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(cur, "ffn_out", il);
        cur = build_cvec(ovra_add(ctx0, cur, ffn_inp), il);
        cb(cur, "l_out", il);
        // Layers 0 to n_deepstack_layers - 1 each add their own block of features to their output;
        // later layers add nothing.
        if (vision_language && uint32_t(il) < hparams.n_deepstack_layers) {
            // Column block il + 1 of the input rows: zero for token ids.
            ovra_tensor* in = res->t_embd_inp;
            // Each input row holds the embedding first and the extra blocks behind it, so layer il
            // skips il + 1 blocks. With n_embd 1024 and 4-byte elements, layer 0 starts at byte
            // 4096 and layer 2 at 12288. The stride stays that of the full row, which makes the
            // view step from token to token.
            ovra_tensor* ds = ovra_view_2d(ctx0, in, n_embd, n_tokens, in->nb[1],
                                           size_t(il + 1) * size_t(n_embd) * ovra_element_size(in));
            // The view covers all tokens, while cur was already cut to the output rows in the last
            // layer, so the view needs the same cut before the addition.
            if (il == n_layer - 1) ds = ovra_get_rows(ctx0, ds, inp_out_ids);
            cur = ovra_add(ctx0, cur, ds);
            cb(cur, "deepstack_out", il);
        }
        inpL = cur;
    }
    ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    return cur;
}

void murel_model_qwen3::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
