// The nomic-bert encoders: post-norm layers with token types; nomic-bert-moe routes every n-th layer.
#include "archs-mq.h"

using namespace murel_mq;

namespace {

// Tensors of both encoders; moe_every = 0 keeps every layer dense.
void load_nomic_tensors(murel_model_base& m, bool gated, uint32_t moe_every) {
    const murel_hparams& hp = m.hparams;
    const murel_arch_id arch = m.arch;
    const int64_t n_embd = hp.n_embd, n_ff = hp.n_ff(0), gqa = hp.n_embd_v_gqa(0), x = hp.n_expert;
    // This is a free function working on the model from outside, so flags and tensor calls go
    // through m.
    const int opt = m.TENSOR_FLAG_OPTIONAL;
    const int64_t n_types = m.vocab.n_token_types();
    // The count is a dimension of type_embd, so zero is refused even though that tensor is
    // optional.
    if (n_types == 0) throw std::runtime_error(m.arch_name() + " model needs to define token type count");
    m.tok_embd = m.create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(m)}, 0);
    m.type_embd = m.create_tensor(tn(arch, LLM_TENSOR_TOKEN_TYPES, "weight"), {n_embd, n_types}, opt);
    // The tensor table files the plain embedding-norm id under the layers; this
    // id names the same model-level tensor.
    m.tok_norm = m.create_tensor(tn(arch, LLM_TENSOR_OUTPUT_TOKEN_EMBD_NORM, "weight"), {n_embd}, 0);
    m.tok_norm_b = m.create_tensor(tn(arch, LLM_TENSOR_OUTPUT_TOKEN_EMBD_NORM, "bias"), {n_embd}, 0);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = m.layers[i];
        const int il = int(i);
        // Q is n_embd wide, while K and V take the key-value width of layer 0, which is smaller
        // when KV heads are shared.
        m.create_tensor_qkv(l, il, n_embd, n_embd, gqa, gqa, 0);
        l.wo = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        // Projection biases are optional throughout this loader, but the biases of the norms are
        // required.
        l.bo = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n_embd}, opt);
        l.attn_out_norm = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT_NORM, "weight", il), {n_embd}, 0);
        l.attn_out_norm_b = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT_NORM, "bias", il), {n_embd}, 0);
        // Testing for zero first keeps the modulo from dividing by zero. Routed layers start at
        // index 1: a period of 2 routes layers 1, 3, 5 and a period of 3 routes 1, 4, 7. A period
        // of 1 routes none, since i % 1 is 0.
        if (moe_every != 0 && i % moe_every == 1) {
            // The experts are stacked along the third dimension, so one tensor holds x matrices.
            // ffn_gate_inp maps a token of n_embd values to x scores, one per expert. These layers
            // get no dense feed-forward tensors.
            l.ffn_up_exps = m.create_tensor(tn(arch, LLM_TENSOR_FFN_UP_EXPS, "weight", il), {n_embd, n_ff, x}, 0);
            l.ffn_down_exps = m.create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {n_ff, n_embd, x}, 0);
            l.ffn_gate_inp = m.create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, x}, 0);
        } else {
            l.ffn_up = m.create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, 0);
            l.ffn_up_b = m.create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "bias", il), {n_ff}, opt);
            l.ffn_down = m.create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
            l.ffn_down_b = m.create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "bias", il), {n_embd}, opt);
            // The plain encoder passes gated = true and must have this tensor; the dense layers of
            // the routed one do without it.
            if (gated) l.ffn_gate = m.create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {n_embd, n_ff}, 0);
        }
        l.layer_out_norm = m.create_tensor(tn(arch, LLM_TENSOR_LAYER_OUTPUT_NORM, "weight", il), {n_embd}, 0);
        l.layer_out_norm_b = m.create_tensor(tn(arch, LLM_TENSOR_LAYER_OUTPUT_NORM, "bias", il), {n_embd}, 0);
    }
}

}  // namespace

// Checks the epsilon and the head layout before tensors are sized from them. A layer count other
// than 12 gives type 0, meaning no size label.
void murel_model_nomic_bert::load_arch_hparams(murel_model_loader& ml) {
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    require_eps(*this, hparams.f_norm_eps, "the layer norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, false);
    type = hparams.n_layer() == 12 ? size_label("137M") : 0;
}

// Gated feed-forward blocks, and a period of 0 so that no layer is routed.
void murel_model_nomic_bert::load_arch_tensors(murel_model_loader&) { load_nomic_tensors(*this, true, 0); }

void murel_model_nomic_bert_moe::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    // The period is optional, so a file without this key still loads.
    ml.get_key_u32(LLM_KV_MOE_EVERY_N_LAYERS, hp.moe_every_n_layers, false);
    require_eps(*this, hp.f_norm_eps, "the layer norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, false);
    type = hp.n_layer() == 12 ? size_label("475M") : 0;
}

void murel_model_nomic_bert_moe::load_arch_tensors(murel_model_loader&) {
    // Layer 1 is the first that can be routed, so a one-layer model has no use for the expert
    // checks. Where routed layers do exist, the checks must come before the loader uses n_expert
    // as a tensor dimension.
    const murel_hparams& hp = hparams;
    // Routed layers exist only for a period of at least 2 within the layer count.
    if (hp.moe_every_n_layers >= 2 && hp.n_layer_all > 1) check_experts(*this, "");
    load_nomic_tensors(*this, false, hp.moe_every_n_layers);
}

// Both build the BERT-family encoder graph.
void murel_model_nomic_bert::build_arch_graph(const llm_graph_params& params) const { build_bert_graph(params); }

void murel_model_nomic_bert_moe::build_arch_graph(const llm_graph_params& params) const { build_bert_graph(params); }
