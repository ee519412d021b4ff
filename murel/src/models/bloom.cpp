// Bloom: ALiBi instead of positions, the token embeddings normalised before the first layer.
#include "archs-ag.h"

using namespace murel_mq;

void murel_model_bloom::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    murel_ag::load_ln_hparams(*this, ml, false);
    // The ALiBi limit is a constant of this architecture here and is set in code, not read from
    // the file.
    hp.f_max_alibi_bias = 8.0f;
    switch (hp.n_layer()) {
        case 24: type = size_label("1B"); break;
        // Two sizes share 30 layers, so the width decides: 2560 gives 3B, 4096 gives 7B, and
        // another width gives 0.
        case 30: type = hp.n_embd == 2560 ? size_label("3B") : hp.n_embd == 4096 ? size_label("7B") : 0; break;
        default: type = 0;
    }
}

void murel_model_bloom::load_arch_tensors(murel_model_loader&) {
    murel_ag::classic_opts o;
    // Must agree with inp_norm in the graph options below, which normalises the embeddings with
    // the tensors created here.
    o.inp_norm = true;
    o.head_optional = true;
    murel_ag::load_classic_tensors(*this, o);
}

struct murel_model_bloom::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        o.norm = LLM_NORM;
        // Position enters through the ALiBi bias, so Q and K are not rotated.
        o.rope = false;
        o.inp_norm = true;
        o.ffn = LLM_FFN_GELU;
        o.gate = LLM_FFN_SEQ;
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_bloom::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
