// CodeShell: GPT-2 layers with rotary whole heads, fused or separate Q, K, V,
// and the head standing in for a missing token embedding.
#include "archs-ag.h"

using namespace murel_mq;

void murel_model_codeshell::load_arch_hparams(murel_model_loader& ml) {
    murel_ag::load_ln_hparams(*this, ml, true);
    type = hparams.n_layer() == 42 ? size_label("7B") : 0;
}

void murel_model_codeshell::load_arch_tensors(murel_model_loader&) {
    murel_ag::classic_opts o;
    o.embd_from_head = true;
    o.qkv_group = true;
    murel_ag::load_classic_tensors(*this, o);
}

struct murel_model_codeshell::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        o.norm = LLM_NORM;
        o.ffn = LLM_FFN_GELU;
        o.gate = LLM_FFN_SEQ;
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_codeshell::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
