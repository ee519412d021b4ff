// The Qwen3 decoder: per-head Q/K RMS norms, optional classifier and dense projection.
#include "archs-mq.h"

using namespace murel_mq;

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
    const int64_t n_q = int64_t(hp.n_embd_head_k(0)) * hp.n_head(0);
    create_embd_and_head(*this, true);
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
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {int64_t(hp.n_embd_head_k(0))}, 0);
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {int64_t(hp.n_embd_head_k(0))}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, hp.n_ff(0));
    }
}
