// The routed ernie4_5-moe decoder: expert layers every n-th layer after the
// dense lead, softmax routing with normalised weights, an optional shared expert.
#include "archs-di.h"

using namespace murel_mq;

struct murel_model_ernie4_5_moe::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        OVRA_ASSERT(n_embd_head_v == hparams.n_embd_head_k());
        OVRA_ASSERT(n_embd_head_v == n_rot);
        OVRA_ASSERT(hparams.n_moe_layer_step > 0 && "Ernie 4.5 MoE requires n_moe_layer_step > 0");
        murel_di::prenorm_opts o;
        o.gating = LLM_EXPERT_GATING_FUNC_SOFTMAX;
        o.norm_w = true;
        o.attn_out_name = "attn_out";
        o.ffn_sum_name = true;
        output_head(*this, murel_di::prenorm_trunk(*this, o));
    }
};

void murel_model_ernie4_5_moe::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}
