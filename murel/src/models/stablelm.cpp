// The stablelm decoder: layer norms with biases, optional per-head Q/K norms,
// and a parallel residual in files without a feed-forward norm.
#include "archs-jz.h"
#include "graph-helpers.h"

using namespace murel_mq;

// Loads a layer-norm decoder and builds it through the shared trunk. Several tensors are optional,
// and which of them the file holds shapes the layer: the trunk is told through its options to
// expect per-head Q/K norms and to handle a missing feed-forward norm.
void murel_model_stablelm::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    require_eps(*this, hp.f_norm_eps, "the layer norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, false);
    // Only the label depends on this; an unlisted layer count gives type 0.
    switch (hp.n_layer()) {
        case 24: type = size_label("1B"); break;
        case 32: type = size_label("3B"); break;
        case 40: type = size_label("12B"); break;
        default: type = 0;
    }
}

void murel_model_stablelm::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, hd = hp.n_embd_head_k(0), gqa = hp.n_embd_v_gqa(0);
    const int opt = TENSOR_FLAG_OPTIONAL;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(*this)}, 0);
    output_norm_b = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "bias"), {n_embd}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    // The output head is required, with no fallback to the token embedding.
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, n_vocab(*this)}, 0);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.attn_norm_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "bias", il), {n_embd}, 0);
        // Q is as wide as the embedding and wo takes that same width back, so head size times head
        // count has to equal n_embd: 32 heads of 80 values for 2560.
        create_tensor_qkv(l, il, n_embd, n_embd, gqa, gqa, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        // Two dimensions give each head its own weights: a head size of 80 with 32 heads is stored
        // as {80, 32}. K uses the K/V head count, which can be smaller.
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {hd, int64_t(hp.n_head())}, opt);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {hd, int64_t(hp.n_head_kv())},
                                      opt);
        // A missing weight is a valid layout here, not an error: it is what selects the parallel
        // residual.
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, opt);
        l.ffn_norm_b = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "bias", il), {n_embd}, opt);
        create_swiglu(*this, l, il, hp.n_ff(0));
    }
}

struct murel_model_stablelm::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        o.norm = LLM_NORM;
        o.qk_head_norm = true;
        // Q and K use the same kind of norm as the layers, not RMS.
        o.qk_norm_kind = LLM_NORM;
        o.q_head_norm_name = "Qcur";
        o.k_head_norm_name = "Kcur";
        o.parallel_no_ffn_norm = true;
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_stablelm::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
