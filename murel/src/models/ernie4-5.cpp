// The ernie4_5 decoder: the pre-norm dense stack over a KV cache; its load
// steps also serve the routed ernie4_5-moe.
#include "archs-di.h"

using namespace murel_mq;

// Sets up a decoder in three stages that share hparams and layers. The hyperparameter stage runs
// first, because tensor shapes and the dense or routed choice per layer come from the values it
// fills. The tensor stage then fills the layer entries, and the graph stage hands default trunk
// options to the shared pre-norm trunk and passes the result to the output head.
void murel_model_ernie4_5::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    ml.get_key_or_arr_i32_4(LLM_KV_ROPE_DIMENSION_SECTIONS, hp.rope_sections, 4, false);
    for (int32_t s : hp.rope_sections) {
        if (s < 0) refuse(*this, murel_format("negative rotary section size %d", s));
    }
    // Either condition is enough: the routed architecture needs its layer step even with an expert
    // count of 0, while the expert checks further down wait for a non-zero count.
    if (arch == LLM_ARCH_ERNIE4_5_MOE || hp.n_expert > 0) {
        ml.get_key_u32(LLM_KV_INTERLEAVE_MOE_LAYER_STEP, hp.n_moe_layer_step);
        ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
        ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
        ml.get_key_u32(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
        // The step is the divisor of the modulo that picks routed layers in load_arch_tensors, so
        // 0 has to be refused here.
        if (hp.n_moe_layer_step == 0) refuse(*this, "the routed-layer step is 0");
        if (hp.n_expert > 0) check_experts(*this, "");
    }
    check_heads(*this, false);
    check_head_sizes(*this, true);
    switch (hp.n_layer()) {
        case 18: type = size_label("0.3B"); break;
        case 28: type = size_label("21B.A3B"); break;
        case 54: type = size_label("300B.A47B"); break;
        default: type = 0;
    }
}

void murel_model_ernie4_5::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, gqa = hp.n_embd_v_gqa(0);
    const int64_t n_q = int64_t(hp.n_embd_head_k(0)) * hp.n_head(0);
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_q, gqa, gqa, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, 0);
        // loaded when present; the graphs leave it out
        create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n_embd}, TENSOR_FLAG_OPTIONAL);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        // Layers are counted from 1 for the step: with a dense lead of 3 and a step of 2, layers
        // 3, 5 and 7 are routed and layer 4 stays dense. A step of 1 routes each layer after the
        // lead.
        const bool routed = hp.n_expert > 0 && i >= hp.n_layer_dense_lead && (i + 1) % hp.n_moe_layer_step == 0;
        if (routed) {
            murel_di::create_routed(*this, l, il, hp.n_ff_exp(i), true, hp.n_ff_shexp);
        } else {
            create_swiglu(*this, l, il, hp.n_ff(0));
        }
    }
}

struct murel_model_ernie4_5::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        OVRA_ASSERT(n_embd_head_v == hparams.n_embd_head_k());
        OVRA_ASSERT(n_embd_head_v == n_rot);
        output_head(*this, murel_di::prenorm_trunk(*this, murel_di::prenorm_opts{}));
    }
};

void murel_model_ernie4_5::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
