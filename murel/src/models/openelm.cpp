// The OpenELM decoder: per-layer head counts and widths, a fused QKV split by views, per-head Q/K norms.
#include "archs-mq.h"

using namespace murel_mq;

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
    const int64_t n_embd = hp.n_embd, d = hp.n_embd_head_k(0);
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(*this)}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    create_tied_head(*this);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        const int64_t h = hp.n_head(i), hk = hp.n_head_kv(i), f = hp.n_ff(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.wqkv = create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "weight", il), {n_embd, (h + 2 * hk) * d}, 0);
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {d}, 0);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {d}, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {h * d, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, f);
    }
}
