// The Qwen2 mixture-of-experts decoder: routed experts plus one gated shared expert.
#include "archs-mq.h"

using namespace murel_mq;

void murel_model_qwen2moe::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, false);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, true);
    switch (hp.n_layer()) {
        case 24: type = size_label("A2.7B"); break;
        case 28: type = size_label("57B.A14B"); break;
        default: type = 0;
    }
}

void murel_model_qwen2moe::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd;
    create_embd_and_head(*this, false);
    check_experts(*this, " for QWEN2MOE");
    const int64_t ff_exp = n_ff_exp(*this);
    const int64_t ff_sh = hp.n_ff_shexp != 0 ? hp.n_ff_shexp : hp.n_ff(0);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_embd, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, int64_t(hp.n_expert)}, 0);
        create_experts(*this, l, il, ff_exp);
        l.ffn_gate_inp_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP_SHEXP, "weight", il), {n_embd}, 0);
        l.ffn_gate_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n_embd, ff_sh}, 0);
        l.ffn_down_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {ff_sh, n_embd}, 0);
        l.ffn_up_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n_embd, ff_sh}, 0);
    }
}
