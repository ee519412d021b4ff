// ChatGLM: the RMS-norm decoder with a fused SwiGLU over a doubled up projection.
#include "archs-ag.h"

using namespace murel_mq;

void murel_model_chatglm::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    murel_ag::load_rms_hparams(*this, ml, false, false);
    switch (hp.n_layer()) {
        // Only the 1.5B head count is tested; with 28 layers any other count is labelled 6B. The
        // 40-layer case below works the same way, with 9B as the fallback.
        case 28: type = hp.n_head(0) == 16 ? size_label("1.5B") : size_label("6B"); break;
        case 40: type = hp.n_head(0) == 24 ? size_label("4B") : size_label("9B"); break;
        default: type = 0;
    }
}

void murel_model_chatglm::load_arch_tensors(murel_model_loader&) { murel_ag::load_glm_tensors(*this, false); }

struct murel_model_chatglm::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        // The activation splits the up projection into value and gate halves, so no separate gate
        // tensor is used and the steps run in sequence.
        o.ffn = LLM_FFN_SWIGLU;
        o.gate = LLM_FFN_SEQ;
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_chatglm::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
