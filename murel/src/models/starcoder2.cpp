// The starcoder2 decoder: starcoder's layers with RoPE in place of learned
// positions, and fused or separate Q/K/V projections.
#include "archs-jz.h"
#include "graph-helpers.h"

using namespace murel_mq;

// Loads a decoder with biased layer norms and a plain two-matrix feed-forward block, then has the
// shared trunk build it. The tensor step settles which matrix serves as output head, and the graph
// step only picks the norm, the activation and the ungated form that fit the tensors created.
void murel_model_starcoder2::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    require_eps(*this, hp.f_norm_eps, "the layer norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, true);
    // The count chooses a display label and nothing else; unlisted counts get 0.
    switch (hp.n_layer()) {
        case 30: type = size_label("3B"); break;
        case 32: type = size_label("7B"); break;
        case 40: type = size_label("15B"); break;
        case 52: type = size_label("20B"); break;
        case 88: type = size_label("34B"); break;
        default: type = 0;
    }
}

void murel_model_starcoder2::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, n_ff = hp.n_ff(0), gqa = hp.n_embd_v_gqa(0), V = n_vocab(*this);
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    output_norm_b = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "bias"), {n_embd}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, V}, TENSOR_FLAG_OPTIONAL);
    // A file without its own output matrix reuses the token embedding as the head. The duplicate
    // flag marks this as a second use of a tensor already created above; without this step output
    // would stay null for such files.
    if (!output) output = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, TENSOR_FLAG_DUPLICATE);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.attn_norm_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "bias", il), {n_embd}, 0);
        // Q spans the whole embedding while K and V take the K/V group width, which is smaller
        // when query heads share K/V heads.
        create_tensor_qkv(l, il, n_embd, n_embd, gqa, gqa, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        // The attention output bias is required, as are both feed-forward biases.
        l.bo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_norm_b = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "bias", il), {n_embd}, 0);
        // Down maps n_ff back to n_embd and up does the reverse, and each bias has the width its
        // matrix puts out: n_embd for down, n_ff for up.
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, 0);
        l.ffn_down_b = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "bias", il), {n_embd}, 0);
        l.ffn_up_b = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "bias", il), {n_ff}, 0);
    }
}

struct murel_model_starcoder2::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        o.norm = LLM_NORM;
        o.ffn = LLM_FFN_GELU;
        // No gate matrix is created in the tensor step, so the block must run in sequence: up,
        // GELU, down.
        o.gate = LLM_FFN_SEQ;
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_starcoder2::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
