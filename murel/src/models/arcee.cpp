// Arcee: the RMS-norm decoder with an ungated squared-ReLU block.
#include "archs-ag.h"
#include "archs-mq3.h"

using namespace murel_mq;

// Sets up a plain RMS-norm decoder: the settings step delegates its checks to the shared loader,
// the tensor step creates the layers, and the graph step runs the shared trunk and head. The
// feed-forward tensors and the graph options must agree, as neither has a gate.
void murel_model_arcee::load_arch_hparams(murel_model_loader& ml) {
    murel_ag::load_rms_hparams(*this, ml, false, true);
    type = hparams.n_layer() == 36 ? size_label("4B") : 0;
}

void murel_model_arcee::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, n_ff = hp.n_ff(0), n_q = int64_t(hp.n_embd_head_k(0)) * hp.n_head(0);
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_qkv_out(*this, l, il, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0));
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        // One factor per rotated pair, so a rotation size of 128 needs 64 entries. Layer 0 claims
        // the tensor and later layers take it as a duplicate; it may be absent altogether.
        l.rope_freqs = create_tensor(tn(arch, LLM_TENSOR_ROPE_FREQS, "weight", il), {int64_t(hp.n_rot(0) / 2)},
                                     TENSOR_FLAG_OPTIONAL | (il == 0 ? 0 : TENSOR_FLAG_DUPLICATE));
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, 0);
    }
}

struct murel_model_arcee::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        o.ffn = LLM_FFN_RELU_SQR;
        // Runs up projection, activation and down projection in sequence, which fits the two
        // matrices loaded per layer.
        o.gate = LLM_FFN_SEQ;
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_arcee::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
