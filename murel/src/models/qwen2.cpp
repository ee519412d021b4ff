// The Qwen2 decoder: grouped-query attention with optional biases and an optional output bias.
#include "archs-mq.h"

using namespace murel_mq;

void murel_model_qwen2::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, true);
    switch (hp.n_layer()) {
        case 24: type = size_label(hp.n_embd == 1024 ? "0.5B" : "1B"); break;
        case 28: type = size_label(hp.n_embd == 1536 ? "1.5B" : "7B"); break;
        case 32: type = size_label("7B"); break;
        case 36: type = size_label("3B"); break;
        case 40: type = size_label(hp.n_head(0) == 20 ? "4B" : "13B"); break;
        case 48: type = size_label("14B"); break;
        case 64: type = size_label("32B"); break;
        case 80: type = size_label("70B"); break;
        default: type = 0;
    }
}

void murel_model_qwen2::load_arch_tensors(murel_model_loader&) {
    const int64_t n_embd = hparams.n_embd;
    create_embd_and_head(*this, true);
    output_b = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "bias"), {n_vocab(*this)}, TENSOR_FLAG_OPTIONAL);
    for (uint32_t i = 0; i < hparams.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_embd, hparams.n_embd_v_gqa(0), hparams.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, hparams.n_ff(0));
    }
}
