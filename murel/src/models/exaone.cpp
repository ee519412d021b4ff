// The exaone decoder: the pre-norm dense stack over a KV cache, with optional
// rotary frequency factors shared by every layer.
#include "archs-di.h"

using namespace murel_mq;

// Reads the norm epsilon, checks the head layout and creates the tensors for a dense decoder,
// whose graph then runs the shared trunk and the output head. The query width is head size times
// head count and need not equal n_embd; the output projection maps it back.
void murel_model_exaone::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    check_head_sizes(*this, true);
    type = hp.n_layer() == 32 ? size_label("8B") : 0;
}

void murel_model_exaone::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_q = int64_t(hp.n_embd_head_k(0)) * hp.n_head(0);
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        // Half the rotary dimensions, one factor per rotated pair: 128 dimensions give 64. The
        // layers past the first request the same tensor again, which the duplicate flag permits;
        // when the file has none, the field stays null.
        l.rope_freqs = create_tensor(tn(arch, LLM_TENSOR_ROPE_FREQS, "weight", il), {int64_t(hp.n_rot(0) / 2)},
                                     TENSOR_FLAG_OPTIONAL | (i != 0 ? TENSOR_FLAG_DUPLICATE : 0));
        create_swiglu(*this, l, il, hp.n_ff(0));
    }
}

struct murel_model_exaone::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        // The trunk rotates whole heads, so the rotary size has to equal the head size, and K and
        // V heads have to match.
        OVRA_ASSERT(n_embd_head_v == hparams.n_embd_head_k());
        OVRA_ASSERT(n_embd_head_v == n_rot);
        murel_di::prenorm_opts o;
        o.ffn_sum_name = true;
        ovra_tensor* cur = murel_di::prenorm_trunk(*this, o);
        output_head(*this, cur);
    }
};

void murel_model_exaone::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
