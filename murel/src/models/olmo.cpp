// The first OLMo decoder: weightless layer norms, optional QKV clamping and a SwiGLU block.
#include "archs-mq.h"
#include "graph-helpers.h"

using namespace murel_mq;

void murel_model_olmo::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    // Clamping is optional: a file without this key still loads, whereas the epsilon above is
    // required.
    ml.get_key_f32(LLM_KV_ATTENTION_CLAMP_KQV, hp.f_clamp_kqv, false);
    require_eps(*this, hp.f_norm_eps, "the layer norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, true);
    switch (hp.n_layer()) {
        case 22: type = size_label("1B"); break;
        case 32: type = size_label("7B"); break;
        case 80: type = size_label("70B"); break;
        default: type = 0;
    }
}

// Creates no norm tensors at all, which matches the weightless norms of the graph. A layer holds
// just its attention projections and the SwiGLU block.
void murel_model_olmo::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, V = n_vocab(*this);
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, V}, TENSOR_FLAG_OPTIONAL);
    // Without a head of its own the model reuses the token embedding, which has the same {n_embd,
    // V} shape. The duplicate flag marks this as a second use of a tensor already created above.
    if (!output) output = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, TENSOR_FLAG_DUPLICATE);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        create_tensor_qkv(l, il, n_embd, n_embd, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        create_swiglu(*this, l, il, hp.n_ff(0));
    }
}

// Layer norms without weights or biases throughout.
struct murel_model_olmo::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        // Selects the plain layer norm, in line with f_norm_eps being the epsilon that was loaded.
        // The trunk builds the layers and its result feeds the output head.
        o.norm = LLM_NORM;
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_olmo::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
