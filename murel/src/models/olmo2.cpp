// The OLMo-2 decoder: post-norms after both halves, full-width Q/K norms and optional sliding windows.
#include "archs-mq.h"
#include "graph-helpers.h"

using namespace murel_mq;

// Settles the window settings before the head checks and the size label. The swa_type chosen here
// later decides which graph variant build_arch_graph instantiates, so the two must stay in step.
void murel_model_olmo2::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    const bool has_swa = ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa, false);
    // A window of 0 counts the same as a missing key: both end in the branch without sliding
    // windows.
    if (has_swa && hp.n_swa > 0) {
        hp.swa_type = MUREL_SWA_TYPE_STANDARD;
        load_swa_pattern(ml, 4, false);
        // The windowed base starts as a copy of the ordinary base, and the optional key then
        // replaces it. The copy must come first: with a base of 500000 and no key, the windowed
        // value is 500000 as well.
        hp.rope_freq_base_train_swa = hp.rope_freq_base_train;
        hp.rope_freq_scale_train_swa = 1.0f;
        ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    } else {
        hp.swa_type = MUREL_SWA_TYPE_NONE;
    }
    check_heads(*this, true);
    check_head_sizes(*this, true);
    switch (hp.n_layer()) {
        case 16: type = size_label("1B"); break;
        case 32: type = size_label("7B"); break;
        case 40: type = size_label("13B"); break;
        case 64: type = size_label("32B"); break;
        default: type = 0;
    }
}

void murel_model_olmo2::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd;
    // Head width times KV heads. With n_embd 4096, 32 heads and 8 KV heads this is 128 * 8 = 1024,
    // so the K norm is narrower than the Q norm, which spans n_embd.
    const int64_t k_norm = int64_t(n_embd / hp.n_head(0)) * hp.n_head_kv(0);
    create_embd_and_head(*this, false);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        create_tensor_qkv(l, il, n_embd, n_embd, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {n_embd}, 0);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {k_norm}, 0);
        // This norm applies to the attention output. No norm is created for the layer's input,
        // because the graph projects Q, K and V from the raw stream.
        l.attn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, hp.n_ff(0));
        l.ffn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM, "weight", il), {n_embd}, 0);
    }
}

murel_rope_params murel_model_olmo2::get_rope_params(const murel_cparams& cparams, int il) const {
    // Starts from the base class result, so fields not overwritten below keep their usual values.
    murel_rope_params p = murel_model_base::get_rope_params(cparams, il);
    p.freq_base = cparams.rope_freq_base;
    // Windowed layers rotate without context extension: scale 1, no extrapolation mix and no
    // magnitude correction. Full-attention layers keep whatever scaling the base class gave them.
    if (hparams.is_swa(uint32_t(il))) {
        p.freq_scale = 1.0f;
        p.ext_factor = 0.0f;
        p.attn_factor = 1.0f;
    }
    return p;
}

// No norm before the attention: post-norms on the attention and feed-forward
// outputs, whole-width Q and K norms. iswa: sliding-window layers attend over
// the windowed cache of the pair.
template <bool iswa> struct murel_model_olmo2::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t n_embd_head = n_embd_head_v;
        const float kq_scale = 1.0f / std::sqrt(float(n_embd_head));
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = build_inp_pos();
        // The windowed variant needs two attention inputs, one for each half of the cache pair.
        // The plain variant builds one and leaves inp_swa null, which is harmless because the
        // choice inside the loop tests iswa first.
        llm_graph_input_attn_kv* inp_full = iswa ? build_inp_attn_kv_half(*this, false) : build_inp_attn_kv();
        llm_graph_input_attn_kv* inp_swa = iswa ? build_inp_attn_kv_half(*this, true) : nullptr;
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < int(n_layer); il++) {
            res->t_layer_inp[size_t(il)] = inpL;
            const murel_layer& l = model.layers[size_t(il)];
            llm_qkv p = build_qkv_ext(l, inpL, n_embd_head, n_head, n_embd_head, n_head_kv, n_embd_head, n_head_kv,
                                      il, false);
            cb(p.q, "Qcur", il);
            cb(p.k, "Kcur", il);
            cb(p.v, "Vcur", il);
            // The norms must run before the split into heads. Their weights span the whole Q and K
            // widths, which would no longer match rows of one head's width.
            ovra_tensor* q = build_norm(p.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(q, "Qcur_normed", il);
            ovra_tensor* k = build_norm(p.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(k, "Kcur_normed", il);
            // Splits the normed rows into heads for the rotation: 4096 values become 32 heads of
            // 128 for each token. V is split in the same way but gets neither norm nor rotation.
            q = ovra_reshape_3d(ctx0, q, n_embd_head, n_head, n_tokens);
            k = ovra_reshape_3d(ctx0, k, n_embd_head, n_head_kv, n_tokens);
            ovra_tensor* v = ovra_reshape_3d(ctx0, p.v, n_embd_head, n_head_kv, n_tokens);
            q = build_rope(q, inp_pos, il);
            k = build_rope(k, inp_pos, il);
            cb(q, "Qcur", il);
            cb(k, "Kcur", il);
            cb(v, "Vcur", il);
            llm_graph_input_attn_kv* inp = iswa && hparams.is_swa(uint32_t(il)) ? inp_swa : inp_full;
            ovra_tensor* cur = build_attn(inp, l.wo, nullptr, l.wo_s, q, k, v, nullptr, nullptr, nullptr, kq_scale, il);
            // Cuts both branches to the requested rows once attention has seen the full batch, so
            // the last feed-forward block does no work for unused tokens.
            if (il == n_layer - 1) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            // The norm applies to the attention output before the add, so inpL passes along the
            // residual path unchanged.
            cur = build_norm(cur, l.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_post_norm", il);
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            // Reads the sum directly, with no norm in front; the block's own output is normed
            // before it joins the residual.
            cur = build_ffn(ffn_inp, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down, nullptr,
                            nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            cur = build_norm(cur, l.ffn_post_norm, nullptr, LLM_NORM_RMS, -1);
            cb(cur, "ffn_post_norm", -1);
            cur = ovra_add(ctx0, cur, ffn_inp);
            cb(cur, "ffn_out", il);
            // The control vector is applied after the residual add, so the next layer already sees
            // the adjusted stream.
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        output_head(*this, cur);
    }
};

void murel_model_olmo2::build_arch_graph(const llm_graph_params& params) const {
    // Turns the runtime setting into the template argument, so a model without windows never
    // builds the second attention input.
    if (hparams.swa_type == MUREL_SWA_TYPE_STANDARD) {
        build_graph_with<graph<true>>(params);
    } else {
        build_graph_with<graph<false>>(params);
    }
}
