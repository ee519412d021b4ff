// The gemma3 decoder: the gemma2 layer with per-head Q/K norms, an optional
// sliding window, only token rows scaled and a final cap when one is stored.
// Its tensors also serve the gemma-embedding encoder.
#include "gemma.h"

using namespace murel_mq;

// Settles whether the model has a sliding window at all; build_arch_graph later picks the graph
// from the swa_type stored here.
void murel_model_gemma3::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    const bool has_window = ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa, false);
    // A window of 0 in the file counts as no window, just like a missing key.
    if (has_window && hp.n_swa > 0) {
        hp.swa_type = MUREL_SWA_TYPE_STANDARD;
        murel_di::load_swa_layers(*this, ml, 6, false);
        // Unlike gemma2, the main base is not copied first: without the key the field keeps the
        // value it already had.
        ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    } else {
        hp.swa_type = MUREL_SWA_TYPE_NONE;
    }
    // Cleared before the optional read so that a file without the key gets no cap, whatever the
    // field held before; soft_cap passes its input through at 0.
    hp.f_final_logit_softcapping = 0.0f;
    ml.get_key_f32(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping, false);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    murel_gemma::require_finite_cap(*this, hp.f_final_logit_softcapping, "the final logit cap");
    check_heads(*this, false);
    murel_gemma::require_equal_head_sizes(*this);
    switch (hp.n_layer()) {
        case 18: type = size_label("270M"); break;
        case 26: type = size_label("1B"); break;
        case 32: type = size_label("8B"); break;
        case 34: type = size_label("4B"); break;
        case 48: type = size_label("12B"); break;
        case 62: type = size_label("27B"); break;
        default: type = 0;
    }
    // With 62 layers the scale comes from width over heads. A width of 5376 and 32 heads give 1 /
    // sqrt(168) = 0.0772, where a head size of 128 would give 0.0884.
    hp.f_attention_scale = hp.n_layer() == 62 ? 1.0f / std::sqrt(float(hp.n_embd / hp.n_head(0)))
                                              : 1.0f / std::sqrt(float(hp.n_embd_head_k(0)));
}

// murel_model_gemma_embedding inherits this method unchanged, so a new name, shape or flag here
// changes what the encoder loads too.
void murel_model_gemma3::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, d = hp.n_embd_head_k(0), n_q = d * hp.n_head(0), n_ff = hp.n_ff(0);
    create_embd_and_head(*this, true);
    // a zero width means the file has no such projection
    if (hp.dense_2_feat_out > 0) {
        // The first projection leaves the model width and the second returns to it. Both are
        // optional, so a stored width without its tensor does not stop the load.
        dense_2_out = create_tensor(tn(arch, LLM_TENSOR_DENSE_2, "weight"), {n_embd, int64_t(hp.dense_2_feat_out)},
                                    TENSOR_FLAG_OPTIONAL);
    }
    if (hp.dense_3_feat_in > 0) {
        dense_3_out = create_tensor(tn(arch, LLM_TENSOR_DENSE_3, "weight"), {int64_t(hp.dense_3_feat_in), n_embd},
                                    TENSOR_FLAG_OPTIONAL);
    }
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, 0);
        l.attn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), {n_embd}, 0);
        // The Q and K norms are as wide as one head, not n_q, so all heads of a layer share the
        // same weights and the norm belongs after the split into heads.
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {d}, 0);
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {d}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {n_embd, n_ff}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
        l.ffn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM, "weight", il), {n_embd}, 0);
    }
}

// The flag picks the cache input at compile time; everything else in the two graphs is the same.
template <bool iswa> struct murel_model_gemma3::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        // The scale is handed to build_inp_embd instead of being applied to its result, which lets
        // embedding rows through unscaled.
        ovra_tensor* inpL = build_inp_embd(model.tok_embd, std::sqrt(float(n_embd)));
        cb(inpL, "inp_scaled", -1);
        ovra_tensor* inp_pos = build_inp_pos();
        // Exactly one of the two inputs is non-null. Both are passed to every layer, so
        // sandwich_layer can tell from them which kind of cache it works on.
        llm_graph_input_attn_kv_iswa* inp_iswa = iswa ? build_inp_attn_kv_iswa() : nullptr;
        llm_graph_input_attn_kv* inp_kv = iswa ? nullptr : build_inp_attn_kv();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        // qk_norm keeps its default here, while gemma2 switches it off because it has no such
        // tensors.
        murel_di::sandwich_opts o;
        o.ffn = LLM_FFN_GELU;
        o.q_scale = hparams.f_attention_scale;
        o.sum_name = "sa_out";
        o.post_ffw_name_il = true;
        for (int il = 0; il < int(n_layer); il++) {
            res->t_layer_inp[size_t(il)] = inpL;
            inpL = murel_di::sandwich_layer(*this, inpL, inp_pos, inp_kv, inp_iswa, inp_out_ids, il, o);
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur = murel_gemma::soft_cap(ctx0, build_lora_mm(model.output, cur), hparams.f_final_logit_softcapping);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_gemma3::build_arch_graph(const llm_graph_params& params) const {
    // The choice must follow the swa_type set while loading, because graph<true> asks for the
    // cache pair and graph<false> for a single cache.
    if (hparams.swa_type == MUREL_SWA_TYPE_STANDARD) {
        build_graph_with<graph<true>>(params);
    } else {
        build_graph_with<graph<false>>(params);
    }
}
