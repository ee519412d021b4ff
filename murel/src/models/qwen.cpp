// The first Qwen decoder: one fused QKV projection with bias and a half-width SwiGLU block.
#include "archs-mq.h"
#include "graph-helpers.h"

using namespace murel_mq;

// Loads a decoder whose layers keep Q, K and V in one tensor, and builds its graph from the trunk
// it shares with qwen2. Loading settles the head counts first, since the fused tensor's shape
// holds only when K and V are as wide as Q. The graph step adds no layer code of its own:
// qwen2_trunk returns the normed hidden state and output_head turns it into the result.
void murel_model_qwen::load_arch_hparams(murel_model_loader& ml) {
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    require_eps(*this, hparams.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, false);
    // The fused projection holds three full-width blocks: no grouped KV heads.
    if (hparams.n_head_kv(0) != hparams.n_head(0)) {
        refuse(*this, murel_format("%u KV heads differ from %u heads", hparams.n_head_kv(0), hparams.n_head(0)));
    }
    switch (hparams.n_layer()) {
        case 32: type = size_label("7B"); break;
        case 40: type = size_label("13B"); break;
        default: type = 0;
    }
}

void murel_model_qwen::load_arch_tensors(murel_model_loader&) {
    const int64_t n_embd = hparams.n_embd;
    // The stored width counts both halves of the gated block, so each projection gets half: 22016
    // becomes 11008. A width of 1 would halve to 0, hence the check that follows.
    const int64_t n_ff = hparams.n_ff(0) / 2;
    if (n_ff == 0) refuse(*this, "feed-forward width below 2");
    create_embd_and_head(*this, false);
    for (uint32_t i = 0; i < hparams.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        // Q, K and V each take n_embd outputs, so a width of 4096 gives 12288 here and in the
        // bias.
        l.wqkv = create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "weight", il), {n_embd, 3 * n_embd}, 0);
        l.bqkv = create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "bias", il), {3 * n_embd}, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, n_ff);
    }
}

struct murel_model_qwen::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        // With false the trunk passes null for the feed-forward scale tensors, even if a layer has
        // them.
        output_head(*this, qwen2_trunk(*this, false));
    }
};

void murel_model_qwen::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
