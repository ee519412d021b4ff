// The Mistral Large 4 decoder: latent attention over a K-only cache with a
// sparse indexer, scalable-softmax query factors, rotary-free and KV-sharing
// layers, leading dense layers then experts with shared experts.
#include "archs-mq3.h"

using namespace murel_mq;

murel_rope_params murel_model_mistral_large4::get_rope_params_alt(const murel_cparams& cparams, int il) const {
    murel_rope_params rp = murel_model::get_rope_params_alt(cparams, il);
    rp.mode = hparams.rope_type;
    rp.freq_factors = get_rope_factors(cparams, il);
    return rp;
}

void murel_model_mistral_large4::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating);
    hp.expert_gating_func = int32_t(gating);
    ml.get_key_u32(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q, false);
    ml.get_key_u32(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    ml.get_key_u32(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.n_embd_head_k_mla_impl);
    ml.get_key_u32(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.n_embd_head_v_mla_impl);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
    hp.indexer_types.fill(1);
    ml.get_key_or_arr_u32(LLM_KV_ATTENTION_INDEXER_TYPES, hp.indexer_types, hp.n_layer(), false);
    if (!hp.is_indexer_full(0)) throw std::runtime_error("the first layer must have a full indexer");
    ml.get_key_or_arr_u32(LLM_KV_ATTENTION_ROPE_PATTERN, hp.rope_pattern, hp.n_layer(), false);
    {
        std::array<uint32_t, MUREL_MAX_LAYERS> src = {};
        for (uint32_t i = 0; i < MUREL_MAX_LAYERS; i++) src[i] = uint32_t(hp.kv_source_arr[i]);
        if (ml.get_key_or_arr_u32(LLM_KV_ATTENTION_KV_SOURCE_MAP, src, hp.n_layer(), false)) {
            for (uint32_t i = 0; i < hp.n_layer(); i++) hp.kv_source_arr[i] = int32_t(src[i]);
        }
    }
    hp.f_final_logit_softcapping = 0.0f;
    ml.get_key_f32(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping, false);
    ml.get_key_f32(LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, hp.rope_yarn_log_mul, false);
    hp.n_attn_temp_floor_scale = 1;
    hp.f_attn_temp_scale = 1.0f;
    hp.f_attn_temp_offset = 0.0f;
    type = 0;

    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        const int32_t s = hp.kv_source_arr[il];
        if (s < 0 || uint32_t(s) > il || hp.kv_source_arr[uint32_t(s)] != s ||
            hp.has_rope(uint32_t(s)) != hp.has_rope(il)) {
            throw std::runtime_error(murel_format("invalid KV source layer %u for layer %u", uint32_t(s), il));
        }
    }
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    require_eps(*this, hp.f_norm_eps, "the layer norm epsilon");
    check_heads(*this, false);
    if (hp.indexer_n_head == 0 || hp.indexer_head_size == 0 || hp.indexer_top_k == 0) {
        refuse(*this, "indexer head count, key length and top-k must be > 0");
    }
    if (hp.n_rot(0) > hp.indexer_head_size) {
        refuse(*this, murel_format("n_rot <= n_embd_indexer_head does not hold (%u, %u)", hp.n_rot(0),
                                   hp.indexer_head_size));
    }
    if (hp.n_rot(0) > hp.n_embd_head_k_mla_impl) {
        refuse(*this, murel_format("%u rotary dimensions exceed the latent key head of %u", hp.n_rot(0),
                                   hp.n_embd_head_k_mla_impl));
    }
    if (hp.n_layer_dense_lead > hp.n_layer()) {
        refuse(*this, murel_format("%u leading dense layers exceed %u layers", hp.n_layer_dense_lead, hp.n_layer()));
    }
    if (hp.n_layer_dense_lead < hp.n_layer()) check_gating(*this);
}

void murel_model_mistral_large4::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    if (!hp.is_mla()) throw std::runtime_error("MISTRAL_LARGE4 architecture requires MLA");
    const int64_t n_embd = hp.n_embd, H = hp.n_head(0), d_k = hp.n_embd_head_k_mla(), d_v = hp.n_embd_head_v_mla();
    const int64_t kv = hp.n_lora_kv, r = hp.n_rot(0), f = hp.n_ff_exp(0), n_sh = hp.n_expert_shared;
    const int64_t d_i = hp.indexer_head_size, h_i = hp.indexer_n_head, x = hp.n_expert;
    create_embd_and_head(*this, false);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        const bool main = i < hp.n_layer();
        const int64_t r_il = !main || hp.has_rope(i) ? r : 0;
        l.rope_freqs = create_tensor(tn(arch, LLM_TENSOR_ROPE_FREQS, "weight", il), {r / 2},
                                     i == 0 ? 0 : TENSOR_FLAG_DUPLICATE);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.wq = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q, "weight", il), {n_embd, H * d_k}, 0);
        if (!main || hp.has_own_kv(i)) {
            l.wkv_a_mqa = create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_A_MQA, "weight", il), {n_embd, kv + r_il}, 0);
            l.attn_kv_a_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il), {kv}, 0);
        }
        l.wk_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_B, "weight", il), {d_k - r_il, kv, H}, 0);
        l.wv_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_V_B, "weight", il), {kv, d_v, H}, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {H * d_v, n_embd}, 0);
        l.attn_ssmax = create_tensor(tn(arch, LLM_TENSOR_ATTN_SSMAX, "weight", il), {H}, 0);
        l.attn_ssmax_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_SSMAX, "bias", il), {H}, 0);
        if (main && hp.is_indexer_full(i)) {
            l.indexer_q_norm = create_tensor(tn(arch, LLM_TENSOR_INDEXER_Q_NORM, "weight", il), {n_embd}, 0);
            l.indexer_q_norm_b = create_tensor(tn(arch, LLM_TENSOR_INDEXER_Q_NORM, "bias", il), {n_embd}, 0);
            l.indexer_q = create_tensor(tn(arch, LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", il), {n_embd, d_i * h_i}, 0);
            l.indexer_k = create_tensor(tn(arch, LLM_TENSOR_INDEXER_ATTN_K, "weight", il), {n_embd, d_i}, 0);
            l.indexer_k_norm = create_tensor(tn(arch, LLM_TENSOR_INDEXER_K_NORM, "weight", il), {d_i}, 0);
            l.indexer_k_norm_b = create_tensor(tn(arch, LLM_TENSOR_INDEXER_K_NORM, "bias", il), {d_i}, 0);
            l.indexer_proj = create_tensor(tn(arch, LLM_TENSOR_INDEXER_PROJ, "weight", il), {n_embd, h_i}, 0);
            l.indexer_ssmax = create_tensor(tn(arch, LLM_TENSOR_INDEXER_SSMAX, "weight", il), {h_i}, 0);
            l.indexer_ssmax_b = create_tensor(tn(arch, LLM_TENSOR_INDEXER_SSMAX, "bias", il), {h_i}, 0);
        }
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        if (i < hp.n_layer_dense_lead) {
            create_swiglu(*this, l, il, hp.n_ff(0));
            continue;
        }
        if (hp.n_expert == 0) throw std::runtime_error("n_expert must be > 0");
        if (hp.n_expert_used(i) == 0) throw std::runtime_error("n_expert_used must be > 0");
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, x}, 0);
        create_experts(*this, l, il, f);
        l.ffn_gate_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n_embd, f * n_sh}, 0);
        l.ffn_up_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n_embd, f * n_sh}, 0);
        l.ffn_down_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {f * n_sh, n_embd}, 0);
    }
}
