// GLM-4: the ChatGLM layer with norms after attention and feed-forward,
// multi-section RoPE when the file has sections, trailing next-token layers
// loaded but not run.
#include "archs-ag.h"

using namespace murel_mq;

void murel_model_glm4::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    murel_ag::load_rms_hparams(*this, ml, false, false);
    ml.get_key_or_arr_i32_4(LLM_KV_ROPE_DIMENSION_SECTIONS, hp.rope_sections, 4, false);
    // The label depends on the main layer count alone, so 40 layers give 9B. Other counts load
    // with type 0.
    switch (hp.n_layer()) {
        case 17: type = size_label("1B"); break;
        case 40: type = size_label("9B"); break;
        case 61: type = size_label("32B"); break;
        default: type = 0;
    }
}

void murel_model_glm4::load_arch_tensors(murel_model_loader&) { murel_ag::load_glm_tensors(*this, true); }

// Token batches pass, and so do embedding batches under multi-section rotation. Only embedding
// rows without sections are refused, and only then is why written.
bool murel_model_glm4::accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const {
    if (ubatch.embd == nullptr || hparams.use_mrope()) return true;
    why = "This OKTO does not support multimodal. Please reconvert it.";
    return false;
}

struct murel_model_glm4::graph : llm_graph_context {
    // Building happens entirely in the constructor: the trunk's result goes straight into the
    // output head.
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        o.ffn = LLM_FFN_SWIGLU;
        o.gate = LLM_FFN_SEQ;
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_glm4::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
