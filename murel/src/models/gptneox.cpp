// GPT-NeoX: rotary Q and K, the attention and feed-forward block side by side or in turn.
#include "archs-ag.h"

using namespace murel_mq;

void murel_model_gptneox::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    murel_ag::load_ln_hparams(*this, ml, false);
    ml.get_key_bool(LLM_KV_USE_PARALLEL_RESIDUAL, hp.use_par_res);
    // The layer count alone is ambiguous, so the feed-forward width is matched too: 24 layers mean
    // "410M" at width 4096 but "1.4B" at 8192. A pair not in the table leaves type at 0. Pairs are
    // unique, so the loop needs no early exit.
    static const struct {
        uint32_t n_layer, n_ff;
        const char* label;
    } sizes[] = {{6, 512, "14M"},     {6, 2048, "70M"},    {12, 3072, "160M"},  {16, 8192, "1B"},
                 {24, 4096, "410M"},  {24, 8192, "1.4B"},  {32, 10240, "2.8B"}, {32, 16384, "6.9B"},
                 {36, 20480, "12B"},  {44, 24576, "20B"}};
    type = 0;
    for (const auto& s : sizes) {
        if (s.n_layer == hp.n_layer() && s.n_ff == hp.n_ff(0)) type = size_label(s.label);
    }
}

void murel_model_gptneox::load_arch_tensors(murel_model_loader&) { murel_ag::load_classic_tensors(*this, {}); }

struct murel_model_gptneox::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        o.norm = LLM_NORM;
        o.ffn = LLM_FFN_GELU;
        o.gate = LLM_FFN_SEQ;
        // The flag read from the model file decides whether both blocks work side by side or in
        // turn; the tensors are loaded the same way for either.
        o.parallel = hparams.use_par_res;
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_gptneox::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
