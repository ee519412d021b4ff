// The jais decoder: layer norms with biases, ALiBi in place of positions,
// scores scaled by 1/head, a SwiGLU block with biases.
#include "archs-jz.h"
#include "graph-helpers.h"

using namespace murel_mq;

// Reads the plain layer norm epsilon, not the RMS one, to match the LLM_NORM that the graph
// selects. A layer count other than 24 or 40 still loads, with type 0.
void murel_model_jais::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    ml.get_key_f32(LLM_KV_ATTENTION_MAX_ALIBI_BIAS, hp.f_max_alibi_bias, false);
    require_eps(*this, hp.f_norm_eps, "the layer norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, false);
    switch (hp.n_layer()) {
        case 24: type = size_label("1.3B"); break;
        case 40: type = size_label("13B"); break;
        default: type = 0;
    }
}

void murel_model_jais::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, n_ff = hp.n_ff(0), gqa = hp.n_embd_v_gqa(0);
    create_embd_and_head(*this, false);
    // The final norm's bias is created here, beside the tensors from the shared helper, because
    // this model's norms carry biases.
    output_norm_b = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "bias"), {n_embd}, 0);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.attn_norm_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "bias", il), {n_embd}, 0);
        // One fused matrix yields queries, keys and values: n_embd outputs for the queries, then
        // gqa each for keys and values. With n_embd 2048 and gqa 2048 that is 6144 outputs, and
        // the bias must have the same length.
        l.wqkv = create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "weight", il), {n_embd, n_embd + 2 * gqa}, 0);
        l.bqkv = create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "bias", il), {n_embd + 2 * gqa}, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.bo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_norm_b = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "bias", il), {n_embd}, 0);
        // Shapes give the input width first, so the down product maps n_ff back to n_embd. A bias
        // follows the output width: n_embd here, n_ff for the gate and up products.
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
        l.ffn_down_b = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "bias", il), {n_embd}, 0);
        l.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {n_embd, n_ff}, 0);
        l.ffn_gate_b = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "bias", il), {n_ff}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, 0);
        l.ffn_up_b = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "bias", il), {n_ff}, 0);
    }
}

struct murel_model_jais::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        o.norm = LLM_NORM;
        o.rope = false;
        // Divides by the head width itself instead of its square root: a head of 64 gives 1/64 =
        // 0.015625, where the usual rule gives 1/8 = 0.125. Falling back to the usual rule would
        // sharpen the attention weights and change the output.
        o.kq_scale = 1.0f / float(n_embd_head_v);
        // The options must be complete by this call, since the trunk is built from them here.
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_jais::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
