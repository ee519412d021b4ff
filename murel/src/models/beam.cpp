// Beam: gated attention with a per-head gate bias, RoPE in the window layers
// and a position temperature in the global ones, depth-weighted residual
// mixing, dense then routed layers, soft-capped logits.
#include "archs-ag.h"
#include "archs-di.h"

#include <cmath>

using namespace murel_mq;

void murel_model_beam::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    murel_ag::load_gated_routing(*this, ml, true);
    // Cleared first, so that a file without the key ends up with no cap.
    hp.f_final_logit_softcapping = 0.0f;
    ml.get_key_f32(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping, false);
    // 0 means no cap; an infinite cap would give 0 * inf.
    if (!std::isfinite(hp.f_final_logit_softcapping) || hp.f_final_logit_softcapping < 0.0f) {
        refuse(*this, murel_format("the final logit soft-cap must be a finite positive number or 0, got %g",
                                   double(hp.f_final_logit_softcapping)));
    }
    // Equality is allowed: all main layers may be dense.
    if (hp.n_layer() < hp.n_layer_dense_lead) {
        throw std::runtime_error("beam: leading_dense_block_count exceeds the layer count");
    }
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    uint32_t n_pattern = 0;
    // The length is compared with n_layer_all before the values are read, so each layer, NextN
    // ones included, has an entry of its own.
    ml.get_arr_n(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, n_pattern);
    if (hp.n_swa == 0 || n_pattern != hp.n_layer_all) {
        throw std::runtime_error(
            "beam: requires a positive sliding window and a sliding window pattern for each layer");
    }
    ml.get_arr_u32_512(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers);
    // A pattern of zeros only would leave the window unused, so at least one windowed layer is
    // demanded.
    bool any_swa = false;
    for (uint32_t il = 0; il < hp.n_layer_all; il++) any_swa = any_swa || hp.swa_layers[il] != 0;
    if (!any_swa) throw std::runtime_error("beam: sliding window pattern has no sliding window layer");
    // RoPE follows the window pattern exactly: a pattern of 1, 1, 0 rotates layers 0 and 1 and
    // leaves layer 2 unrotated.
    for (size_t il = 0; il < hp.rope_pattern.size(); il++) hp.rope_pattern[il] = hp.swa_layers[il];
    // The window layers start from the general RoPE base and scale; only the base can be
    // overridden by a key of its own.
    hp.rope_freq_base_train_swa = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    // The defaults 0.1 and 2048 hold when the keys are absent, so the two tests below can fail
    // only through a value stored in the file.
    hp.f_attn_temp_scale = 0.1f;
    hp.n_attn_temp_floor_scale = 2048;
    ml.get_key_f32(LLM_KV_ATTENTION_TEMPERATURE_SCALE, hp.f_attn_temp_scale, false);
    ml.get_key_u32(LLM_KV_ATTENTION_TEMPERATURE_LENGTH, hp.n_attn_temp_floor_scale, false);
    if (hp.f_attn_temp_scale == 0.0f) throw std::runtime_error("beam: attention.temperature_scale must be nonzero");
    if (hp.n_attn_temp_floor_scale == 0) {
        throw std::runtime_error("beam: attention.temperature_length must be positive");
    }
    hp.f_attn_temp_offset = 1.0f;
    hp.attn_temp_log1p = true;
    check_heads(*this, false);
    check_head_sizes(*this, false);
    type = 0;
}

void murel_model_beam::load_arch_tensors(murel_model_loader&) { murel_ag::load_gated_tensors(*this, true, 0); }

// Only the options are chosen here; the shared gated decoder builds the layers. The cap is passed
// as loaded, with 0 still meaning none.
struct murel_model_beam::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        murel_ag::gated_opts o;
        o.depth_mix = true;
        o.temperature = true;
        o.softcap = hparams.f_final_logit_softcapping;
        murel_ag::gated_moe_decoder(*this, o);
    }
};

void murel_model_beam::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
