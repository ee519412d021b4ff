// The Phi-2 decoder: one layer norm feeding attention and feed-forward in parallel, biases everywhere.
#include "archs-mq.h"

using namespace murel_mq;

void murel_model_phi2::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    require_eps(*this, hp.f_norm_eps, "the layer norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, false);
    switch (hp.n_layer()) {
        case 24: type = size_label("1B"); break;
        case 32: type = size_label("3B"); break;
        default: type = 0;
    }
}

void murel_model_phi2::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, V = n_vocab(*this), n_ff = hp.n_ff(0);
    create_embd_and_head(*this, false);
    output_norm_b = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "bias"), {n_embd}, 0);
    output_b = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "bias"), {V}, 0);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.attn_norm_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "bias", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_embd, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.bo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n_embd}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, 0);
        l.ffn_up_b = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "bias", il), {n_ff}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
        l.ffn_down_b = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "bias", il), {n_embd}, 0);
    }
}
