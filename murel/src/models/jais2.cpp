// The jais2 decoder: layer norms with biases, RoPE, an ungated squared-ReLU
// block, and a precision hint on the attention output and down products.
#include "archs-jz.h"
#include "graph-helpers.h"

using namespace murel_mq;

// The label table belongs to this model alone: 32 layers means 8B here but 7B for internlm2. Other
// counts than 32 and 68 give type 0.
void murel_model_jais2::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    require_eps(*this, hp.f_norm_eps, "the layer norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, true);
    switch (hp.n_layer()) {
        case 32: type = size_label("8B"); break;
        case 68: type = size_label("70B"); break;
        default: type = 0;
    }
}

void murel_model_jais2::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // The query width is heads times head width, and it need not equal n_embd. The cast comes
    // before the multiplication so that the product is formed in 64 bits. For example, 32 heads of
    // 128 give 4096.
    const int64_t n_embd = hp.n_embd, n_ff = hp.n_ff(0), n_q = int64_t(hp.n_head()) * hp.n_embd_head_k(0);
    create_embd_and_head(*this, true);
    output_norm_b = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "bias"), {n_embd}, 0);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.attn_norm_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "bias", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        // Maps the joined heads, n_q wide, back to n_embd, so the result can be added to the
        // residual stream even where the two widths differ.
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, 0);
        l.bo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_norm_b = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "bias", il), {n_embd}, 0);
        // Only an up and a down product exist, with no gate tensor; the graph's LLM_FFN_SEQ choice
        // depends on that.
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, 0);
        l.ffn_up_b = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "bias", il), {n_ff}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
        l.ffn_down_b = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "bias", il), {n_embd}, 0);
        // The hints are keyed by tensor pointer, so they can be set only after create_tensor has
        // filled l.wo and l.ffn_down. Replacing either tensor later would leave its hint on the
        // old pointer.
        precision_hints[l.wo] = 15;
        precision_hints[l.ffn_down] = 15;
    }
}

struct murel_model_jais2::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        // Fields not set here keep the decoder_opts defaults; unlike jais, this model overrides
        // neither rope nor kq_scale.
        decoder_opts o;
        o.norm = LLM_NORM;
        o.ffn = LLM_FFN_RELU_SQR;
        o.gate = LLM_FFN_SEQ;
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_jais2::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
