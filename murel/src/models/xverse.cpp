// The xverse decoder on the dense pre-norm tensor set it shares with
// internlm2 and baichuan: a query as wide as n_embd and a square output.
#include "archs-jz.h"
#include "graph-helpers.h"

using namespace murel_mq;

void murel_model_xverse::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, true);
    switch (hp.n_layer()) {
        case 32: type = size_label("7B"); break;
        case 40: type = size_label("13B"); break;
        case 80: type = size_label("65B"); break;
        default: type = 0;
    }
}

void murel_model_xverse::load_arch_tensors(murel_model_loader&) { load_dense_tensors(*this); }

struct murel_model_xverse::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        output_head(*this, decoder_trunk(*this, decoder_opts{}));
    }
};

void murel_model_xverse::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
