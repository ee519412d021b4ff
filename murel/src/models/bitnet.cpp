// BitNet: scaled projections, sub-norms before the attention output and down
// projections, logits through the token embedding.
#include "archs-ag.h"

using namespace murel_mq;

// The helper reads the shared RMS-norm keys first, so the layer count that picks the label is
// already set. Any count other than 26 leaves the type at 0 and does not stop the load.
void murel_model_bitnet::load_arch_hparams(murel_model_loader& ml) {
    murel_ag::load_rms_hparams(*this, ml, true, false);
    type = hparams.n_layer() == 26 ? size_label("3B") : 0;
}

// The scale tensors beside the weights are created by the generic load step.
void murel_model_bitnet::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // Layer 0 supplies the K/V width and the feed-forward width for the whole model, so each
    // layer's tensors are expected in the same shapes.
    const int64_t n_embd = hp.n_embd, gqa = hp.n_embd_v_gqa(0), n_ff = hp.n_ff(0);
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(*this)}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        // As wide as the joined heads, since it runs before wo. Its feed-forward counterpart below
        // is n_ff wide because it runs on the expanded activations.
        l.attn_sub_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_SUB_NORM, "weight", il), {n_embd}, 0);
        l.wq = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q, "weight", il), {n_embd, n_embd}, 0);
        l.wk = create_tensor(tn(arch, LLM_TENSOR_ATTN_K, "weight", il), {n_embd, gqa}, 0);
        l.wv = create_tensor(tn(arch, LLM_TENSOR_ATTN_V, "weight", il), {n_embd, gqa}, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_sub_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_SUB_NORM, "weight", il), {n_ff}, 0);
        create_swiglu(*this, l, il, n_ff);
    }
}

struct murel_model_bitnet::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        // load_arch_tensors creates no separate output matrix, so the token embedding doubles as
        // the head. It maps n_embd back to one logit per vocabulary id.
        ovra_tensor* cur = build_lora_mm(model.tok_embd, decoder_trunk(*this, decoder_opts{}));
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_bitnet::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
