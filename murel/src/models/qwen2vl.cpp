// The Qwen2 vision-language decoder: qwen2's tensors with multi-section rotary positions.
#include "archs-mq.h"
#include "graph-helpers.h"

using namespace murel_mq;

void murel_model_qwen2vl::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_or_arr_i32_4(LLM_KV_ROPE_DIMENSION_SECTIONS, hp.rope_sections, 4);
    // Its RMS norms divide by the epsilon: read it where the file has it and
    // refuse a file that leaves it 0.
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps, false);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    for (int32_t s : hp.rope_sections) {
        if (s < 0) refuse(*this, murel_format("negative rotary section size %d", s));
    }
    check_heads(*this, true);
    check_head_sizes(*this, true);
    type = 0;
}

// The output bias qwen2 files may carry is loaded but not applied here.
struct murel_model_qwen2vl::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        output_head(*this, qwen2_trunk(*this, true));
    }
};

void murel_model_qwen2vl::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
