// The Qwen3 mixture-of-experts decoder; its tensors also serve qwen3vlmoe.
#include "archs-mq.h"

using namespace murel_mq;

namespace murel_mq {

void load_qwen3moe_tensors(murel_model_base& m) {
    const murel_hparams& hp = m.hparams;
    const murel_arch_id arch = m.arch;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_q = int64_t(hp.n_embd_head_k(0)) * hp.n_head(0);
    const int64_t hk = hp.n_embd_head_k(0);
    create_embd_and_head(m, true);
    check_experts(m, " for QWEN3MOE");
    const int64_t ff_exp = n_ff_exp(m);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = m.layers[i];
        const int il = int(i);
        l.attn_norm = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        m.create_tensor_qkv(l, il, n_embd, n_q, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, 0);
        l.attn_k_norm = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {hk}, 0);
        l.attn_q_norm = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {hk}, 0);
        l.ffn_norm = m.create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_gate_inp = m.create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, int64_t(hp.n_expert)}, 0);
        create_experts(m, l, il, ff_exp);
    }
}

}  // namespace murel_mq

void murel_model_qwen3moe::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, false);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    check_head_sizes(*this, true);
    switch (hp.n_layer()) {
        case 48: type = size_label("30B.A3B"); break;
        case 94: type = size_label("235B.A22B"); break;
        default: type = 0;
    }
}

void murel_model_qwen3moe::load_arch_tensors(murel_model_loader&) { load_qwen3moe_tensors(*this); }
