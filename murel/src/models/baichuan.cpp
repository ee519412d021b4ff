// Baichuan: the plain RMS-norm decoder; the 7B size rotates Q and K, the 13B
// size uses ALiBi instead, other sizes neither.
#include "archs-ag.h"

using namespace murel_mq;

void murel_model_baichuan::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    murel_ag::load_rms_hparams(*this, ml, true, true);
    switch (hp.n_layer()) {
        case 32: type = size_label("7B"); break;
        case 40: type = size_label("13B"); break;
        default: type = 0;
    }
    if (type == size_label("13B")) hp.f_max_alibi_bias = 8.0f;
    if (type != size_label("7B")) hp.rope_pattern.fill(0);
}

void murel_model_baichuan::load_arch_tensors(murel_model_loader&) { load_dense_tensors(*this); }

struct murel_model_baichuan::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        o.rope = model.type == size_label("7B");
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_baichuan::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
