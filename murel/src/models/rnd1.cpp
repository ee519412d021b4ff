// The rnd1 decoder: the qwen3moe tensors attending over the whole micro-batch
// in both directions, without sequence memory.
#include "archs-jz3.h"

using namespace murel_mq;

// Configures shared mixture-of-experts code as a non-causal, uncached model: the tensor step
// delegates entirely, and the graph passes its options to prenorm_trunk, whose result output_head
// finishes.
void murel_model_rnd1::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, false);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    type = hp.n_layer() == 48 ? size_label("30B.A3B") : 0;
    // Set unconditionally, since no key read here decides it; it belongs together with the
    // no_cache attention chosen in the graph, and the two should change together.
    hp.causal_attn = false;
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    check_head_sizes(*this, true);
}

void murel_model_rnd1::load_arch_tensors(murel_model_loader&) { load_qwen3moe_tensors(*this); }

struct murel_model_rnd1::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        murel_di::prenorm_opts o;
        o.attn = murel_di::prenorm_opts::no_cache;
        o.qk_norm = true;
        o.norm_w = true;
        o.w_scale = hparams.expert_weights_scale;
        output_head(*this, murel_di::prenorm_trunk(*this, o));
    }
};

void murel_model_rnd1::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
