// The PLaMo-3 decoder: fused QKV with shared Q/K norms, sandwich norms and optional sliding windows.
#include "archs-mq-graph.h"

using namespace murel_mq;

void murel_model_plamo3::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // The key is optional, and a length of 0 counts as no window, so both cases end in the branch
    // that sets the type to none.
    const bool has_swa = ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa, false);
    if (has_swa && hp.n_swa > 0) {
        hp.swa_type = MUREL_SWA_TYPE_STANDARD;
        // Optional as well: without the key, the field keeps the value it had before this call.
        ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
        load_swa_pattern(ml, 8, false);
    } else {
        hp.swa_type = MUREL_SWA_TYPE_NONE;
    }
    // Runs after the window settings and before the rotary check; the remaining sizes are only
    // compared, not changed.
    check_heads(*this, false);
    // K and V heads may differ in size; the rotation covers part of a K head.
    if (hp.n_rot(0) > hp.n_embd_head_k(0)) {
        refuse(*this, murel_format("%u rotary dimensions exceed the key head size %u", hp.n_rot(0),
                                   hp.n_embd_head_k(0)));
    }
    // Every depth but 24 loads without a size label.
    type = hp.n_layer() == 24 ? size_label("2B") : 0;
}

void murel_model_plamo3::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t hk = hp.n_embd_head_k(0), hv = hp.n_embd_head_v(0);
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        // Head counts and feed-forward width are read per layer, while the head sizes above come
        // from layer 0 and hold for all of them.
        const int64_t h = hp.n_head(i), g = hp.n_head_kv(i), ff = hp.n_ff(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        // K and V have the same number of heads but may differ in head size. With h = 16, g = 4,
        // hk = 128 and hv = 64 the width is 16 * 128 + 4 * 192 = 2816.
        l.wqkv = create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "weight", il), {n_embd, h * hk + g * (hv + hk)}, 0);
        // A single row of hk weights is broadcast over all heads, so the tensor does not depend on
        // h or g.
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {hk}, 0);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {hk}, 0);
        // Attention returns h heads of value size, so the input width follows hv and not hk.
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {h * hv, n_embd}, 0);
        l.attn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, nullptr, il), {n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM, nullptr, il), {n_embd}, 0);
        // Carries gate and up projection together; the SwiGLU step folds 2 * ff values back to the
        // ff that ffn_down takes.
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, 2 * ff}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {ff, n_embd}, 0);
    }
}

template <bool iswa> struct murel_model_plamo3::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t hk = hparams.n_embd_head_k(0), hv = hparams.n_embd_head_v(0);
        // The scores are dot products over hk values, so the scale comes from the key head size
        // even where value heads are smaller; hk = 64 gives 1/8.
        const float kq_scale = 1.0f / std::sqrt(float(hk));

        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = llm_build_inp_pos(params);
        // sliding-window layers read the window cache of the pair, the others the full one
        llm_graph_input_attn_kv_iswa* inp_pair = iswa ? build_inp_attn_kv_iswa() : nullptr;
        llm_graph_input_attn_kv* inp_full = iswa ? nullptr : build_inp_attn_kv();
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);

        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = model.layers[size_t(il)];
            const int64_t h = hparams.n_head(uint32_t(il)), g = hparams.n_head_kv(uint32_t(il));
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            ovra_tensor* qkv_t = build_lora_mm(l.wqkv, cur);
            cb(qkv_t, "wqkv", il);
            // The four sizes must agree with the width given to wqkv at load time, otherwise the
            // slices would fall in the wrong places.
            llm_qkv qkv = split_fused_qkv(ctx0, qkv_t, hk, h, g, hv);
            cb(qkv.q, "Qcur", il);
            cb(qkv.k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            // Done after the split, since the weight covers one head of hk values, and before the
            // rotation, which mixes neighbouring positions and would alter what each weight
            // scales.
            qkv.q = build_norm(qkv.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(qkv.q, "attn_q_norm", il);
            qkv.k = build_norm(qkv.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(qkv.k, "attn_k_norm", il);
            qkv.q = build_rope(qkv.q, inp_pos, il);
            qkv.k = build_rope(qkv.k, inp_pos, il);
            // Both calls take the same tensors and scale; only the cache input differs. The layer
            // index lets the paired form choose between its two caches.
            if (iswa) {
                cur = build_attn_kv_iswa(inp_pair, l.wo, nullptr, l.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr,
                                         nullptr, kq_scale, il);
            } else {
                cur = build_attn(inp_full, l.wo, nullptr, l.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr,
                                 kq_scale, il);
            }
            cb(cur, "attn_out", il);
            // Cut only after attention, so all tokens still reach the cache. Both summands of the
            // next residual need the same rows: a batch of 512 tokens with one requested output
            // goes on with a single row.
            if (il == int(n_layer) - 1) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            // Normalizes the attention result alone, before the sum, which leaves the residual
            // stream unscaled.
            cur = build_norm(cur, l.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_post_norm", il);
            ovra_tensor* resid = ovra_add(ctx0, cur, inpL);
            cb(resid, "attn_residual", il);

            cur = build_norm(resid, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, l.ffn_up, nullptr, nullptr, nullptr, nullptr, nullptr, l.ffn_down, nullptr, nullptr,
                            nullptr, LLM_FFN_SWIGLU, LLM_FFN_SEQ, il);
            cb(cur, "ffn_out", il);
            cur = build_norm(cur, l.ffn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_post_norm", il);
            // Adds back the sum from before ffn_norm, so neither of the two feed-forward norms
            // touches the skip path.
            cur = ovra_add(ctx0, cur, resid);
            cb(cur, "ffn_residual", il);
            // Applied after the last addition, so the next layer sees the adjusted state in its
            // input and in its skip path alike.
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        // The normed hidden state is published as the embedding before cur is reused for the
        // logits.
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_plamo3::build_arch_graph(const llm_graph_params& params) const {
    // The loader sets the type to standard only for a positive window length, so the paired-cache
    // graph is built just for models that have one.
    if (hparams.swa_type != MUREL_SWA_TYPE_NONE) {
        build_graph_with<graph<true>>(params);
    } else {
        build_graph_with<graph<false>>(params);
    }
}
