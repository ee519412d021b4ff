// The OLMo-2 decoder: post-norms after both halves, full-width Q/K norms and optional sliding windows.
#include "archs-mq.h"

using namespace murel_mq;

void murel_model_olmo2::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    const bool has_swa = ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa, false);
    if (has_swa && hp.n_swa > 0) {
        hp.swa_type = MUREL_SWA_TYPE_STANDARD;
        load_swa_pattern(ml, 4, false);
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
    const int64_t k_norm = int64_t(n_embd / hp.n_head(0)) * hp.n_head_kv(0);
    create_embd_and_head(*this, false);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        create_tensor_qkv(l, il, n_embd, n_embd, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {n_embd}, 0);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {k_norm}, 0);
        l.attn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, hp.n_ff(0));
        l.ffn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM, "weight", il), {n_embd}, 0);
    }
}

murel_rope_params murel_model_olmo2::get_rope_params(const murel_cparams& cparams, int il) const {
    murel_rope_params p = murel_model_base::get_rope_params(cparams, il);
    p.freq_base = cparams.rope_freq_base;
    if (hparams.is_swa(uint32_t(il))) {
        p.freq_scale = 1.0f;
        p.ext_factor = 0.0f;
        p.attn_factor = 1.0f;
    }
    return p;
}
