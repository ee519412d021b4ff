// The MiniMax-01 decoder: lightning-attention layers with a carried
// key-by-value state, softmax-attention layers every interval, experts after each.
#include "archs-mq3.h"

using namespace murel_mq;

void murel_model_minimax_01::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_f32(LLM_KV_RESIDUAL_SCALE, hp.f_residual_scale);
    if (!ml.get_key_or_arr_u32(LLM_KV_ATTENTION_RECURRENT_LAYERS, hp.recurrent_layer_arr, hp.n_layer_all, false)) {
        uint32_t interval = 8;
        ml.get_key_u32(LLM_KV_FULL_ATTENTION_INTERVAL, interval, false);
        if (interval == 0) refuse(*this, "full attention interval must be at least 1, got 0");
        for (uint32_t il = 0; il < hp.n_layer_all; il++) {
            hp.recurrent_layer_arr[il] = il < hp.n_layer() && (il + 1) % interval != 0 ? 1 : 0;
        }
    }
    hp.n_embd_head_rec = hp.n_embd_head_k(0);

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // The decay rate of layer il is 1 - il / (n_layer - 1).
    if (hp.n_layer() < 2) refuse(*this, murel_format("lightning attention needs at least 2 layers, got %u", hp.n_layer()));
    check_heads(*this, false);
    check_head_sizes(*this, false);
    check_experts(*this, "");
    type = hp.n_layer() == 80 ? size_label("456B") : 0;
}

void murel_model_minimax_01::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, H = hp.n_head(0), d = hp.n_embd_head_k(0), d_attn = H * d;
    const int64_t n_ff = hp.n_ff(0), x = hp.n_expert;
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        if (hp.is_recr(i)) {
            l.attn_norm_2 = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM_2, "weight", il), {d_attn}, 0);
            l.wqkv = create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "weight", il), {n_embd, 3 * d_attn}, 0);
            l.attn_gate = create_tensor(tn(arch, LLM_TENSOR_ATTN_GATE, "weight", il), {n_embd, d_attn}, 0);
        } else {
            create_tensor_qkv(l, il, n_embd, d_attn, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        }
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {d_attn, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, x}, 0);
        l.ffn_gate_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_EXPS, "weight", il), {n_embd, n_ff, x},
                                        TENSOR_FLAG_OPTIONAL);
        l.ffn_down_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {n_ff, n_embd, x}, 0);
        l.ffn_up_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_EXPS, "weight", il), {n_embd, n_ff, x}, 0);
    }
}
