// The MiniCPM decoder: the plain pre-norm decoder tensors with embedding,
// residual and logit scales that default from the layer count and width.
#include "archs-mq3.h"

using namespace murel_mq;

void murel_model_minicpm::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    hp.f_embedding_scale = 12.0f;
    hp.f_residual_scale = 1.4f / std::sqrt(float(hp.n_layer()));
    hp.f_logit_scale = hp.n_embd != 0 ? 256.0f / float(hp.n_embd) : 1.0f;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_f32(LLM_KV_EMBEDDING_SCALE, hp.f_embedding_scale, false);
    ml.get_key_f32(LLM_KV_RESIDUAL_SCALE, hp.f_residual_scale, false);
    ml.get_key_f32(LLM_KV_LOGIT_SCALE, hp.f_logit_scale, false);
    hp.rope_finetuned = true;

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // The logits are divided by the logit scale.
    if (!(hp.f_logit_scale != 0.0f) || !std::isfinite(hp.f_logit_scale)) {
        refuse(*this, murel_format("logit scale must be a non-zero number, got %g", double(hp.f_logit_scale)));
    }
    check_heads(*this, false);
    check_head_sizes(*this, true);
    switch (hp.n_layer()) {
        case 40: type = size_label("2B"); break;
        case 52: type = size_label("1B"); break;
        default: type = 0;
    }
}

void murel_model_minicpm::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, n_q = int64_t(hp.n_embd_head_k(0)) * hp.n_head(0);
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_qkv_out(*this, l, il, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0));
        l.rope_freqs = create_tensor(tn(arch, LLM_TENSOR_ROPE_FREQS, "weight", il), {int64_t(hp.n_rot(0)) / 2},
                                     TENSOR_FLAG_OPTIONAL | (i == 0 ? 0 : TENSOR_FLAG_DUPLICATE));
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, hp.n_ff(0));
    }
}
