// Deci: per-layer head counts and widths; layers without heads, with a linear
// replacement of attention, or without a feed-forward block.
#include "archs-ag.h"

using namespace murel_mq;

// Loads a decoder whose layers differ in head count, KV head count and feed-forward width, and
// builds it with the shared trunk and default options. Tensors are sized from the counts of their
// own layer, while the head size comes from layer 0. A zero count marks a missing part, whose
// required tensors are then not requested.
void murel_model_deci::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // No KV heads (a linear layer) and no heads at all are layer kinds of their own.
    check_heads(*this, false, true);
    check_head_sizes(*this, true);
    switch (hp.n_layer()) {
        case 32: type = size_label("7B"); break;
        case 80: type = size_label("70B"); break;
        case 162: type = size_label("405B"); break;
        default: type = 0;
    }
}

void murel_model_deci::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, hd = hp.n_embd_head_k(0);
    const int opt = TENSOR_FLAG_OPTIONAL;
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        const int64_t h = hp.n_head(i), k = hp.n_head_kv(i), f = hp.n_ff(i);
        if (h > 0) l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        // Three kinds of layer: with 64 heads and 8 KV heads it gets Q, K, V and an output of {64
        // * hd, n_embd}; with 64 heads and 0 KV heads a single n_embd-square matrix stands in for
        // attention; with 0 of both it gets neither a norm nor a matrix.
        if (k > 0) {
            create_tensor_qkv(l, il, n_embd, h * hd, hp.n_embd_k_gqa(i), hp.n_embd_v_gqa(i), 0);
            l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {h * hd, n_embd}, 0);
        } else if (h > 0) {
            l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        }
        l.bo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n_embd}, opt);
        if (f > 0) l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        murel_ag::create_rope_factors(*this, l, il);
        // With f = 0 the matrices would have a zero dimension, so they are not requested.
        if (f > 0) {
            create_swiglu(*this, l, il, f);
            l.ffn_gate_b = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "bias", il), {f}, opt);
            l.ffn_up_b = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "bias", il), {f}, opt);
        }
        // Requested even when f is 0; being optional, it may be absent.
        l.ffn_down_b = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "bias", il), {n_embd}, opt);
    }
}

struct murel_model_deci::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        output_head(*this, decoder_trunk(*this, decoder_opts{}));
    }
};

void murel_model_deci::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
