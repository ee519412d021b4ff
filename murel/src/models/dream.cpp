// The dream diffusion decoder: the pre-norm dense stack attending over the
// whole micro-batch in both directions, without sequence memory.
#include "archs-di.h"

using namespace murel_mq;

void murel_model_dream::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // every token sees the whole block, whatever the file says
    hp.causal_attn = false;
    check_heads(*this, false);
    check_head_sizes(*this, true);
    type = hp.n_layer() == 28 ? size_label("7B") : 0;
}

// The tensors of qwen2: Q/K/V with biases when the file has them, a tied head otherwise.
void murel_model_dream::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, gqa = hp.n_embd_v_gqa(0);
    create_embd_and_head(*this, true);
    // read by other graphs of this tensor set, not by this one
    create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "bias"), {n_vocab(*this)}, TENSOR_FLAG_OPTIONAL);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_embd, gqa, gqa, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, hp.n_ff(0));
    }
}

struct murel_model_dream::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        OVRA_ASSERT(n_embd_head_v == hparams.n_embd_head_k());
        OVRA_ASSERT(n_embd_head_v == n_rot);
        murel_di::prenorm_opts o;
        o.attn = murel_di::prenorm_opts::no_cache;
        output_head(*this, murel_di::prenorm_trunk(*this, o));
    }
};

void murel_model_dream::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
