// The MiniCPM decoder: granite's tensors and graph, with embedding, residual
// and logit scales that default from the layer count and width.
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
