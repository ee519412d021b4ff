// GPT-2: learned positions, layer norms with biases, a fused QKV and a GELU block.
#include "archs-ag.h"

using namespace murel_mq;

void murel_model_gpt2::load_arch_hparams(murel_model_loader& ml) {
    murel_ag::load_ln_hparams(*this, ml, false);
    switch (hparams.n_layer()) {
        case 12: type = size_label("0.1B"); break;
        case 24: type = size_label("0.4B"); break;
        case 36: type = size_label("0.8B"); break;
        case 48: type = size_label("1.5B"); break;
        default: type = 0;
    }
}

void murel_model_gpt2::load_arch_tensors(murel_model_loader&) {
    murel_ag::classic_opts o;
    // accepts_ubatch reads the size of pos_embd, so the position table has to stay requested here.
    o.pos_table = true;
    o.head_optional = true;
    o.output_bias = true;
    murel_ag::load_classic_tensors(*this, o);
}

// Learned positions end with the table: its second dimension is the number of positions that have
// a row, and a batch is checked against it, with why there to carry the reason.
bool murel_model_gpt2::accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const {
    return murel_ag::positions_fit(ubatch, pos_embd->ne[1], why);
}

struct murel_model_gpt2::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        o.norm = LLM_NORM;
        // Position comes from the learned table, so rotation stays off; using both would encode it
        // twice.
        o.rope = false;
        o.pos_embd = true;
        o.ffn = LLM_FFN_GELU;
        o.gate = LLM_FFN_SEQ;
        // The head bias requested by output_bias is applied here, after the trunk.
        output_head(*this, decoder_trunk(*this, o), model.output_b);
    }
};

void murel_model_gpt2::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
