// Cohere2: the parallel block over the full/sliding-window cache pair, RoPE
// in the sliding-window layers only.
#include "archs-ag.h"
#include "archs-mq3.h"

using namespace murel_mq;

// Loads and runs a stack of parallel attention and feed-forward blocks in which a layer rotates
// positions only if it uses the sliding window. The hparams step copies the window flags into
// rope_pattern, and the graph is the shared parallel decoder with layer norms. The override here
// gives each layer the context's RoPE base and scale, whatever the base class chose for it.
murel_rope_params murel_model_cohere2::get_rope_params(const murel_cparams& cparams, int il) const {
    murel_rope_params p = murel_model_base::get_rope_params(cparams, il);
    p.freq_base = cparams.rope_freq_base;
    p.freq_scale = cparams.rope_freq_scale;
    return p;
}

void murel_model_cohere2::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    murel_ag::load_cohere_window(*this, ml, false);
    // Must follow load_cohere_window, which fills swa_layers. With flags 1, 1, 1, 0 the first
    // three layers rotate and the fourth does not.
    for (uint32_t il = 0; il < hp.n_layer_all; il++) hp.rope_pattern[il] = hp.swa_layers[il];
    ml.get_key_f32(LLM_KV_LOGIT_SCALE, hp.f_logit_scale);
    murel_ag::load_ln_hparams(*this, ml, false);
    type = hp.n_layer() == 32 ? size_label("8B") : 0;
}

void murel_model_cohere2::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // K and V share this width, which is smaller than the query width when heads share KV heads.
    const int64_t n_embd = hp.n_embd, gqa = hp.n_embd_v_gqa(0);
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(*this)}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    create_tied_head(*this);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_qkv_out(*this, l, il, n_embd, gqa, gqa);
        create_swiglu(*this, l, il, hp.n_ff(0));
    }
}

struct murel_model_cohere2::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        // The true argument asks for the full and window cache pair.
        murel_ag::parallel_decoder(*this, LLM_NORM, true);
    }
};

void murel_model_cohere2::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
