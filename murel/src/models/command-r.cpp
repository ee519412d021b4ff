// Command-R: the parallel block over one KV cache, per-head Q/K layer norms
// from 64 layers on, the head tied to the token embedding.
#include "archs-ag.h"
#include "archs-mq3.h"

using namespace murel_mq;

// Loads the hyperparameters, creates the tensors from them, and leaves the graph to the shared
// parallel decoder, run with LLM_NORM. Shapes come from hparams, so the hyperparameters have to be
// loaded before the tensors are created. The head size, KV width and feed-forward width of layer 0
// are applied to the whole stack.
void murel_model_command_r::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_LOGIT_SCALE, hp.f_logit_scale, false);
    murel_ag::load_ln_hparams(*this, ml, false);
    type = hp.n_layer() == 40 ? size_label("35B") : 0;
}

void murel_model_command_r::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, hd = hp.n_embd_head_k(0), gqa = hp.n_embd_v_gqa(0);
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(*this)}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    create_tied_head(*this);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        // The norms hold one row of hd weights per head: with hd 128 and 96 heads the Q norm is
        // {128, 96}, and the K norm has one row per KV head. A 40-layer model gets neither.
        if (hp.n_layer() >= 64) {
            l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {hd, hp.n_head(0)}, 0);
            l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {hd, hp.n_head_kv(0)}, 0);
        }
        create_qkv_out(*this, l, il, n_embd, gqa, gqa);
        create_swiglu(*this, l, il, hp.n_ff(0));
    }
}

struct murel_model_command_r::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        murel_ag::parallel_decoder(*this, LLM_NORM, false);
    }
};

void murel_model_command_r::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}
