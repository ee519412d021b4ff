// The PLaMo-3 decoder: fused QKV with shared Q/K norms, sandwich norms and optional sliding windows.
#include "archs-mq.h"

using namespace murel_mq;

void murel_model_plamo3::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    const bool has_swa = ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa, false);
    if (has_swa && hp.n_swa > 0) {
        hp.swa_type = MUREL_SWA_TYPE_STANDARD;
        ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
        load_swa_pattern(ml, 8, false);
    } else {
        hp.swa_type = MUREL_SWA_TYPE_NONE;
    }
    check_heads(*this, false);
    check_head_sizes(*this, false);
    type = hp.n_layer() == 24 ? size_label("2B") : 0;
}

void murel_model_plamo3::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t hk = hp.n_embd_head_k(0), hv = hp.n_embd_head_v(0);
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        const int64_t h = hp.n_head(i), g = hp.n_head_kv(i), ff = hp.n_ff(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.wqkv = create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "weight", il), {n_embd, h * hk + g * (hv + hk)}, 0);
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {hk}, 0);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {hk}, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {h * hv, n_embd}, 0);
        l.attn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, nullptr, il), {n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM, nullptr, il), {n_embd}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, 2 * ff}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {ff, n_embd}, 0);
    }
}
