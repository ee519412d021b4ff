// The PLM decoder: compressed key/value attention with a shared rotary key part and squared-ReLU feed-forward.
#include "archs-mq.h"

using namespace murel_mq;

void murel_model_plm::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    if (hp.n_lora_kv == 0) refuse(*this, "kv_lora_rank must be > 0");
    // The rotary part is the tail of each key head.
    if (hp.n_rot(0) > hp.n_embd_head_k(0)) {
        refuse(*this, murel_format("%u rotary dimensions exceed the key head size %u", hp.n_rot(0), hp.n_embd_head_k(0)));
    }
    check_heads(*this, false);
    type = hp.n_layer() == 32 ? size_label("1.8B") : 0;
}

void murel_model_plm::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, h = hp.n_head(0);
    const int64_t hk = hp.n_embd_head_k(0), hv = hp.n_embd_head_v(0), n_rot = hp.n_rot(0);
    const int64_t nope = hk - n_rot, r = hp.n_lora_kv;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(*this)}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    create_tied_head(*this);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.wq = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q, "weight", il), {n_embd, h * hk}, 0);
        l.wkv_a_mqa = create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_A_MQA, "weight", il), {n_embd, r + n_rot}, 0);
        l.attn_kv_a_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il), {r}, 0);
        l.wkv_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_B, "weight", il), {r, h * (hv + nope)}, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {h * hv, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {int64_t(hp.n_ff(0)), n_embd}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, int64_t(hp.n_ff(0))}, 0);
    }
}
