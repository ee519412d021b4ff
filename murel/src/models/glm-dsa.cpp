// The glm-dsa decoder: deepseek32's sparse latent attention with the indexer
// in the full layers only, rotated in neighbouring pairs, and GLM's defaults.
#include "deepseek2.h"

#include "archs-mq3.h"
#include "models.h"

using namespace murel_mq;

// Starts from the base model's parameters for the layer and replaces only the mode, so the two
// rope setups differ in nothing but how dimensions are paired for rotation.
murel_rope_params murel_model_glm_dsa::get_rope_params_alt(const murel_cparams& cparams, int il) const {
    murel_rope_params rp = murel_model::get_rope_params_alt(cparams, il);
    rp.mode = 0;
    return rp;
}

void murel_model_glm_dsa::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    // Sized by n_layer_all, so the trailing next-token layers get expert widths as well as the
    // main ones.
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    // The indexer's key norm needs an epsilon of its own: a constant key row would divide by zero.
    hp.f_norm_eps = 1e-6f;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps, false);
    ml.get_key_or_arr_i32_4(LLM_KV_ROPE_DIMENSION_SECTIONS, hp.rope_sections, 4, false);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key_u32(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
    ml.get_key_u32(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    ml.get_key_u32(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.n_embd_head_k_mla_impl, false);
    ml.get_key_u32(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.n_embd_head_v_mla_impl, false);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
    // Zero covers both an absent key and a stored 0, and either one selects sigmoid gating.
    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating, false);
    hp.expert_gating_func = gating == 0 ? LLM_EXPERT_GATING_FUNC_SIGMOID : int32_t(gating);
    // Long-context files get a sparse default: layers 0, 1 and 2 are full, then 6, 10, 14 and so
    // on up to 74, which makes 3 + 18 = 21 full layers. Below 1048576 each layer starts as full.
    if (hp.n_ctx_train >= 1048576) {
        hp.indexer_types.fill(0);
        for (uint32_t i : {0u, 1u, 2u}) hp.indexer_types[i] = 1;
        for (uint32_t i = 6; i <= 74; i += 4) hp.indexer_types[i] = 1;
    } else {
        hp.indexer_types.fill(1);
    }
    // Must stay after the default pattern, because an array stored in the file replaces it. Only
    // the main layers' entries are read here.
    ml.get_key_or_arr_u32(LLM_KV_ATTENTION_INDEXER_TYPES, hp.indexer_types, hp.n_layer(), false);
    hp.f_attn_temp_scale = 0.0f;
    type = hp.n_layer() == 78 ? size_label("744B.A40B") : 0;

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    require_eps(*this, hp.f_norm_eps, "the layer norm epsilon");
    check_heads(*this, false);
    murel_ds::check_routing(*this);
    if (hp.n_lora_q == 0) refuse(*this, "the query latent width (q_lora_rank) is 0");
    if (!hp.is_mla()) throw std::runtime_error("GLM_DSA architecture requires MLA");
    murel_ds::check_latent(*this);
    murel_ds::check_indexer(*this);
    // Layer 0 has no earlier layer whose selection it could reuse. The count is tested first so
    // that zero main layers skip the check.
    if (hp.n_layer() > 0 && !hp.is_indexer_full(0)) {
        refuse(*this, "shared indexer layer must follow a previous full indexer layer: layer 0 is not a full one");
    }
}

void murel_model_glm_dsa::load_arch_tensors(murel_model_loader& ml) {
    const murel_hparams& hp = hparams;
    if (!hp.is_mla()) throw std::runtime_error("GLM_DSA architecture requires MLA");
    // The first flag set is for main layers, the second for the layers from n_layer() on.
    const std::pair<int, int> flags = nextn_tensor_flags(ml, LLM_TENSOR_ATTN_NORM);
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        const int F = i < hp.n_layer() ? flags.first : flags.second;
        murel_ds::create_mla(*this, l, il, F);
        // Requested as optional for each layer, since a shared layer may come without an indexer.
        // The test at the end of the loop makes the tensors compulsory again where a full main
        // layer needs them.
        murel_ds::create_indexer(*this, l, il, F | TENSOR_FLAG_OPTIONAL);
        murel_ds::create_ffn(*this, l, il, F, true);
        if (i >= hp.n_layer()) murel_hybrid::create_nextn(*this, l, il, n_vocab(*this), F);
        // A full layer runs its indexer: a main layer whose tensors were loaded needs all five.
        const bool indexer = l.indexer_k_norm && l.indexer_k_norm_b && l.indexer_proj && l.indexer_k && l.indexer_q;
        // A null attn_norm means the main layers were not loaded, so there is nothing to demand.
        if (i < hp.n_layer() && l.attn_norm && hp.is_indexer_full(i) && !indexer) {
            refuse(*this, murel_format("full indexer layer %u lacks some of its indexer tensors", i));
        }
    }
}
