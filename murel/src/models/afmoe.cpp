// AFMoE: gated attention over the full/sliding-window pair with RoPE skipped
// in every fourth layer, scaled embeddings, dense then routed layers with
// shared experts added in.
#include "archs-ag.h"
#include "archs-di.h"

using namespace murel_mq;

// Loads the settings and tensors of a gated mixture-of-experts decoder and builds its graph,
// leaning on shared helpers for the routing keys, the layer tensors and the layer stack. The
// settings step fills the per-layer window and rotation patterns and refuses a model that has no
// sliding window or no window layer. The tensor step then sizes the shared experts from those
// settings.
void murel_model_afmoe::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    murel_ag::load_gated_routing(*this, ml, false);
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa, false);
    // The graph attends over the full/sliding-window pair only.
    if (hp.n_swa == 0) refuse(*this, "a sliding window of at least one position is required");
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    murel_di::load_swa_layers(*this, ml, 4, false);
    bool any_swa = false;
    for (uint32_t il = 0; il < hp.n_layer(); il++) any_swa = any_swa || hp.swa_layers[il] != 0;
    if (!any_swa) refuse(*this, "the sliding-window pattern marks no layer");
    // The main base and scale go in first, so window layers keep them when the optional window
    // base is absent; reading the key before this line would lose its value.
    hp.rope_freq_base_train_swa = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    const uint32_t step = hp.n_no_rope_layer_step;
    // A zero step rotates every layer; a step of 4 leaves out layers 3, 7, 11 and so on.
    for (uint32_t il = 0; il < hp.n_layer_all; il++) hp.rope_pattern[il] = step == 0 || (il + 1) % step != 0;
    check_heads(*this, false);
    check_head_sizes(*this, false);
    switch (hp.n_layer()) {
        case 32: type = size_label("26B"); break;
        case 56: type = size_label("6B"); break;
        default: type = 0;
    }
}

void murel_model_afmoe::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // The shared experts form one block: width 1024 with 2 experts gives 2048. The cast keeps the
    // product in 64 bits.
    murel_ag::load_gated_tensors(*this, false, int64_t(hp.n_ff_exp(0)) * hp.n_expert_shared);
}

struct murel_model_afmoe::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        murel_ag::gated_opts o;
        o.embd_scale = true;
        murel_ag::gated_moe_decoder(*this, o);
    }
};

void murel_model_afmoe::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
