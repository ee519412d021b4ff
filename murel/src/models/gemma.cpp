// The gemma decoder: every input row scaled by sqrt(n_embd), pre-scaled
// queries, a GELU-gated feed-forward block and the token table as the head;
// and the graph steps the family shares.
#include "gemma.h"

using namespace murel_mq;

namespace murel_gemma {

// Holds the graph steps and checks that the gemma family shares, then the plain decoder itself.
// The steps cap values smoothly and prepare and apply per-layer inputs, with per_layer_proj run
// once per graph and per_layer_branch once per layer on a slice of its result. The decoder loads
// its settings, then tensors shaped by them, and leaves the layer loop to a common trunk steered
// by options.
ovra_tensor* soft_cap(ovra_context* ctx, ovra_tensor* x, float c) {
    // A cap of 0 means no cap: the input is returned with no node added, which also avoids
    // dividing by 0.
    if (c == 0.0f) return x;
    return ovra_scale(ctx, ovra_tanh(ctx, ovra_scale(ctx, x, 1.0f / c)), c);
}

void require_finite_cap(const murel_model_base& m, float c, const char* what) {
    // An infinite cap would turn into 0 times infinity in soft_cap, which is NaN, and a NaN cap
    // would get past its test for 0.
    if (!std::isfinite(c)) refuse(m, murel_format("%s must be a finite number, got %g", what, double(c)));
}

void require_equal_head_sizes(const murel_model_base& m) {
    const murel_hparams& hp = m.hparams;
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        if (hp.n_embd_head_k(il) != hp.n_embd_head_v(il)) {
            refuse(m, murel_format("layer %u: K head size %u and V head size %u differ", il, hp.n_embd_head_k(il),
                                   hp.n_embd_head_v(il)));
        }
    }
}

// Returns only the branch; the caller adds it to the stream. s must have as many rows as y and the
// width that inp_gate maps to.
ovra_tensor* per_layer_branch(const llm_graph_context& g, const murel_gemma_layer& x, ovra_tensor* y, ovra_tensor* s,
                              int il, const char* name) {
    ovra_context* ctx0 = g.ctx0;
    ovra_tensor* cur = ovra_gelu(ctx0, g.build_lora_mm(x.inp_gate, y));
    cur = ovra_mul(ctx0, cur, s);
    cur = g.build_lora_mm(x.proj, cur);
    cur = g.build_norm(cur, x.post_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(cur, name, il);
    return cur;
}

ovra_tensor* per_layer_proj(const llm_graph_context& g, ovra_tensor* inp, int64_t P, float inp_scale) {
    ovra_context* ctx0 = g.ctx0;
    const murel_model& m = g.model;
    ovra_tensor* pl = g.build_lora_mm(m.per_layer_model_proj, inp);
    pl = ovra_scale(ctx0, pl, inp_scale);
    // Splits each row into one piece per layer, for example 6144 values into 24 pieces of 256.
    pl = ovra_reshape_3d(ctx0, pl, P, g.n_layer, pl->ne[1]);
    // Comes after the reshape so that each layer's piece is normed by itself, not together with
    // those of other layers.
    return g.build_norm(pl, m.per_layer_proj_norm, nullptr, LLM_NORM_RMS, -1);
}

}  // namespace murel_gemma

void murel_model_gemma::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    murel_gemma::require_equal_head_sizes(*this);
    // Only the size label depends on this; other layer counts still load, with type 0.
    switch (hp.n_layer()) {
        case 18: type = size_label("2B"); break;
        case 28: type = size_label("7B"); break;
        default: type = 0;
    }
}

void murel_model_gemma::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // Sizes come from layer 0 and serve all layers. The query width may differ from n_embd: 16
    // heads of 256 give 4096.
    const int64_t n_embd = hp.n_embd, n_q = int64_t(hp.n_embd_head_k(0)) * hp.n_head(0), n_ff = hp.n_ff(0);
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(*this)}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    // Follows the creation of tok_embd, since the head reuses the token table.
    create_tied_head(*this);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {n_embd, n_ff}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
    }
}

struct murel_model_gemma::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        o.q_prescale = true;
        o.ffn = LLM_FFN_GELU;
        o.inp_scale = std::sqrt(float(n_embd));
        o.attn_sum_name = "sa_out";
        // The trunk returns the final hidden states, which output_head then turns into logits.
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_gemma::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
