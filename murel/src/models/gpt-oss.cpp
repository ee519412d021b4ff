// The gpt-oss mixture-of-experts decoder: attention sinks, alternating sliding-window
// layers and biases on every projection, the experts' included.
#include "archs-mq.h"

using namespace murel_mq;

void murel_model_openai_moe::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    load_swa_pattern(ml, 2, false);
    hp.rope_freq_base_train_swa = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    if (hp.n_swa == 0 && hp.is_swa_any()) refuse(*this, "sliding-window layers with a window of 0");
    if (hp.n_ff_exp(0) == 0) refuse(*this, "expert feed-forward width must be > 0");
    check_heads(*this, false);
    switch (hp.n_layer()) {
        case 24: type = size_label("20B"); break;
        case 36: type = size_label("120B"); break;
        default: type = 0;
    }
}

void murel_model_openai_moe::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, n_rot = hp.n_rot(0);
    const int64_t h = hp.n_head(0), g = hp.n_head_kv(0), x = hp.n_expert, ff = hp.n_ff_exp(0);
    create_embd_and_head(*this, false);
    check_experts(*this, "");
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.attn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_rot * h, n_rot * g, n_rot * g, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_rot * h, n_embd}, 0);
        l.attn_sinks = create_tensor(tn(arch, LLM_TENSOR_ATTN_SINKS, "weight", il), {h}, 0);
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, x}, 0);
        create_experts(*this, l, il, ff);
        l.bo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n_embd}, 0);
        l.ffn_gate_inp_b = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "bias", il), {x}, 0);
        l.ffn_gate_exps_b = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_EXPS, "bias", il), {ff, x}, 0);
        l.ffn_down_exps_b = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "bias", il), {n_embd, x}, 0);
        l.ffn_up_exps_b = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_EXPS, "bias", il), {ff, x}, 0);
    }
}
