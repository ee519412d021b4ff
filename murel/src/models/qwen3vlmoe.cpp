// The Qwen3 vision-language mixture-of-experts decoder: qwen3moe's tensors with deepstack inputs.
#include "archs-mq-graph.h"

using namespace murel_mq;

void murel_model_qwen3vlmoe::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, false);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_N_DEEPSTACK_LAYERS, hp.n_deepstack_layers, false);
    ml.get_key_or_arr_i32_4(LLM_KV_ROPE_DIMENSION_SECTIONS, hp.rope_sections, 4);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // Equality is allowed: with 48 layers, 48 deepstack layers pass and 49 are refused.
    if (hp.n_deepstack_layers > hp.n_layer()) {
        refuse(*this, murel_format("%u deepstack layers exceed %u layers", hp.n_deepstack_layers, hp.n_layer()));
    }
    check_heads(*this, false);
    check_head_sizes(*this, true);
    // The label depends on the main layer count alone. An unknown depth leaves type at 0 and
    // loading goes on.
    switch (hp.n_layer()) {
        case 48: type = size_label("30B.A3B"); break;
        case 94: type = size_label("235B.A22B"); break;
        default: type = 0;
    }
}

// The loader argument is not needed here, since the shared function takes everything from the
// model, whose hyper-parameters must have been read before.
void murel_model_qwen3vlmoe::load_arch_tensors(murel_model_loader&) { load_qwen3moe_tensors(*this); }

struct murel_model_qwen3vlmoe::graph : llm_graph_context {
    // The base constructor sets up the context first; the shared builder then adds the nodes to
    // this object, so the graph is complete when the constructor returns.
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        build_qwen3moe_graph(*this, params, true);
    }
};

void murel_model_qwen3vlmoe::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}
