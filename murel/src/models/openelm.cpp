// The OpenELM decoder: per-layer head counts and widths, a fused QKV split by views, per-head Q/K norms.
#include "archs-mq.h"
#include "graph-helpers.h"

using namespace murel_mq;

// The layer count picks the size label, with type 0 for counts that are not listed.
void murel_model_openelm::load_arch_hparams(murel_model_loader& ml) {
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    require_eps(*this, hparams.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    check_head_sizes(*this, false);
    switch (hparams.n_layer()) {
        case 16: type = size_label("270M"); break;
        case 20: type = size_label("450M"); break;
        case 28: type = size_label("1B"); break;
        case 36: type = size_label("3B"); break;
        default: type = 0;
    }
}

void murel_model_openelm::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // The head width d comes from layer 0 and holds for the whole stack; what varies between
    // layers is the number of heads and the feed-forward width.
    const int64_t n_embd = hp.n_embd, d = hp.n_embd_head_k(0);
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(*this)}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    create_tied_head(*this);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        const int64_t h = hp.n_head(i), hk = hp.n_head_kv(i), f = hp.n_ff(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        // The fused product holds h query heads, then hk key heads, then hk value heads. With h =
        // 12, hk = 3 and d = 64 it is (12 + 6) * 64 = 1152 wide.
        l.wqkv = create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "weight", il), {n_embd, (h + 2 * hk) * d}, 0);
        // The Q and K norms are one head wide, so a single weight of d values serves every head of
        // the layer.
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {d}, 0);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {d}, 0);
        // h * d can differ from n_embd in a given layer. This projection brings the result back to
        // n_embd, which the residual add depends on.
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {h * d, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, f);
    }
}

// Every layer has its own head counts: Q, K and V are head-group views of one
// fused product, whose K group starts after that layer's query heads.
struct murel_model_openelm::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t n_embd_head = n_embd_head_v;
        const float kq_scale = 1.0f / std::sqrt(float(n_embd_head));
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < int(n_layer); il++) {
            res->t_layer_inp[size_t(il)] = inpL;
            const murel_layer& l = model.layers[size_t(il)];
            // These counts must be the ones the loader used for this layer, since the reshape and
            // the view offsets below are computed from them.
            const int64_t h = hparams.n_head(uint32_t(il)), hk = hparams.n_head_kv(uint32_t(il));
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            ovra_tensor* qkv = build_lora_mm(l.wqkv, cur, nullptr);
            cb(qkv, "wqkv", il);
            // Gives each head its own row, so a group of heads can be cut out with a view and no
            // copy. For h = 12 and hk = 3 the shape is 64 x 18 x n_tokens.
            qkv = ovra_reshape_3d(ctx0, qkv, n_embd_head_k, h + 2 * hk, n_tokens);
            // Byte distance between two heads. With 64 values of 4 bytes it is 256, so K starts at
            // 12 * 256 = 3072 and V at 15 * 256 = 3840.
            const size_t head = qkv->nb[1];
            // The views keep the strides of the fused tensor. Stepping by nb[2] from one token to
            // the next skips the heads that belong to the other two groups.
            ovra_tensor* q = ovra_view_3d(ctx0, qkv, n_embd_head, h, n_tokens, qkv->nb[1], qkv->nb[2], 0);
            ovra_tensor* k =
                ovra_view_3d(ctx0, qkv, n_embd_head, hk, n_tokens, qkv->nb[1], qkv->nb[2], head * size_t(h));
            ovra_tensor* v =
                ovra_view_3d(ctx0, qkv, n_embd_head, hk, n_tokens, qkv->nb[1], qkv->nb[2], head * size_t(h + hk));
            cb(q, "Qcur", il);
            cb(k, "Kcur", il);
            cb(v, "Vcur", il);
            // Q and K are normed per head before the rotation; V goes into attention as it was
            // projected.
            q = build_norm(q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(q, "Qcur", il);
            k = build_norm(k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(k, "Kcur", il);
            q = build_rope(q, inp_pos, il);
            cb(q, "Qcur", il);
            k = build_rope(k, inp_pos, il);
            cb(k, "Kcur", il);
            cur = build_attn(inp_attn, l.wo, nullptr, l.wo_s, q, k, v, nullptr, nullptr, nullptr, kq_scale, il);
            // Both sides of the coming add are reduced to the same output rows, after attention
            // has used the whole batch.
            if (il == n_layer - 1) {
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, inpL, cur);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down, nullptr,
                            nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            // The control vector acts on the finished sum, so it also reaches the next layer.
            cur = build_cvec(ovra_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The normed state is published as the embedding before the head turns it into logits.
        res->t_embd = cur;
        output_head(*this, cur);
    }
};

void murel_model_openelm::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
