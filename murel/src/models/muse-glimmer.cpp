// Muse Glimmer: full and sliding-window attention layers, rotary embedding on
// the sliding-window layers only, a sigmoid gate on the attention output,
// post-norms, scaled and capped logits.
#include "archs-mq3.h"

using namespace murel_mq;

void murel_model_muse_glimmer::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    // Without the key the logits are only scaled.
    hp.f_final_logit_softcapping = 0.0f;
    ml.get_key_f32(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping, false);
    ml.get_key_f32(LLM_KV_LOGIT_SCALE, hp.f_logit_scale);
    hp.rope_freq_base_train_swa = hp.rope_freq_base_train;
    ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    load_swa_pattern(ml, 4, false);
    hp.rope_pattern = hp.swa_layers;

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    if (hp.n_swa == 0) refuse(*this, "sliding window must be > 0");
    check_heads(*this, false);
    check_head_sizes(*this, false);
    type = hp.n_layer() == 52 ? size_label("30B") : 0;
}

void murel_model_muse_glimmer::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, d = hp.n_embd_head_k(0), H = d * hp.n_head(0);
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(*this)}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, n_vocab(*this)}, 0);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.attn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), {n_embd}, 0);
        create_qkv_out(*this, l, il, H, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0));
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {d}, 0);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {d}, 0);
        l.attn_gate = create_tensor(tn(arch, LLM_TENSOR_ATTN_GATE, "weight", il), {n_embd, H}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, hp.n_ff(0));
    }
}
