// The hunyuan decoders: Q and K normed per head after RoPE, a shared expert
// beside the routed ones (moe) or a dense SwiGLU block (dense, vl).
#include "archs-gi.h"
#include "graph-helpers.h"

using namespace murel_mq;

namespace {

// Provides the loading and graph code shared by several closely related decoders. The helpers in
// the unnamed namespace check the layout, create the attention tensors and build one common graph;
// each model then adds its own feed-forward tensors and hands the graph a matching function for
// that block. The tensors a model creates and the function it passes must therefore fit together.
// In the graph the states go through attention, the chosen feed-forward function and finally the
// shared head, which stores the embeddings and logits in the result.
void check_hunyuan_layout(const murel_model_base& m) {
    require_eps(m, m.hparams.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(m, false);
    check_head_sizes(m, true);
}

// The tensors every hunyuan layer has, and the model-level ones.
void create_hunyuan_attn(murel_model_base& m) {
    const murel_hparams& hp = m.hparams;
    // q is the joined width of all heads, for example 32 heads of 128 give 4096, while the Q and K
    // norms below are sized for a single head.
    const int64_t n = hp.n_embd, d = hp.n_embd_head_k(0), q = d * hp.n_head(0);
    create_embd_and_head(m, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = m.layers[i];
        const int il = int(i);
        l.attn_norm = m.create_tensor(tn(m.arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n}, 0);
        m.create_tensor_qkv(l, il, n, q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = m.create_tensor(tn(m.arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {q, n}, 0);
        l.attn_k_norm = m.create_tensor(tn(m.arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {d}, 0);
        l.attn_q_norm = m.create_tensor(tn(m.arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {d}, 0);
        l.ffn_norm = m.create_tensor(tn(m.arch, LLM_TENSOR_FFN_NORM, "weight", il), {n}, 0);
    }
}

// Shared by the hunyuan graphs: attention with Q and K normed after RoPE.
ovra_tensor* hunyuan_attn(const llm_graph_context& g, const murel_layer& l, ovra_tensor* h, ovra_tensor* pos,
                          llm_graph_input_attn_kv* inp, bool names_after_rope, int il) {
    // With d = 64, the score scale passed to build_attn below is 1 / 8.
    const int64_t d = g.n_embd_head_v;
    llm_qkv qkv = g.build_qkv(l, h, d, g.hparams.n_head(0), g.hparams.n_head_kv(0), il);
    qkv.q = g.build_rope(qkv.q, pos, il);
    // The flag moves only the names, not the arithmetic. When it is off, K gets the name Kcur
    // before its rotation; when it is on, both names are given after it. Code that looks up
    // tensors by these names sees different stages in the two cases.
    if (!names_after_rope) g.cb(qkv.q, "Qcur", il);
    if (!names_after_rope) g.cb(qkv.k, "Kcur", il);
    g.cb(qkv.v, "Vcur", il);
    qkv.k = g.build_rope(qkv.k, pos, il);
    if (names_after_rope) {
        g.cb(qkv.q, "Qcur", il);
        g.cb(qkv.k, "Kcur", il);
    }
    // Here the norm follows the rotation, the reverse of grovemoe. Its weights scale components
    // that RoPE has already mixed in pairs, so moving this line above build_rope would change the
    // result.
    qkv.k = g.build_norm(qkv.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(qkv.k, "Kcur_norm", il);
    qkv.q = g.build_norm(qkv.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(qkv.q, "Qcur_norm", il);
    ovra_tensor* a = g.build_attn(inp, l.wo, nullptr, nullptr, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr,
                                  1.0f / std::sqrt(float(d)), il);
    g.cb(a, "attn_out", il);
    return a;
}

// Ends the graph: norms the states, keeps them as the embedding output, then projects them to
// logits. Expanding the graph from the logits pulls in the steps they depend on.
void hunyuan_head(const llm_graph_context& g, ovra_tensor* x) {
    ovra_tensor* cur = g.build_norm(x, g.model.output_norm, nullptr, LLM_NORM_RMS, -1);
    g.cb(cur, "result_norm", -1);
    g.res->t_embd = cur;
    cur = g.build_lora_mm(g.model.output, cur);
    g.cb(cur, "result_output", -1);
    g.res->t_logits = cur;
    ovra_build_forward_expand(g.gf, cur);
}

// The feed-forward block of layer l over its normed input h.
using hunyuan_ffn = ovra_tensor* (*)(const llm_graph_context& g, const murel_layer& l, ovra_tensor* h, int il);

// A shared SwiGLU expert beside the routed ones.
ovra_tensor* hunyuan_moe_ffn(const llm_graph_context& g, const murel_layer& l, ovra_tensor* h, int il) {
    const murel_hparams& hp = g.hparams;
    // The shared expert sees each token regardless of the router, so its output needs no routing
    // weight.
    ovra_tensor* shared = g.build_ffn(h, l.ffn_up_shexp, nullptr, nullptr, l.ffn_gate_shexp, nullptr, nullptr,
                                      l.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    g.cb(shared, "ffn_mlp", il);
    // The argument true sits where hy_v3 passes expert_weights_norm, so the weights of the chosen
    // experts are normalised here whatever the file says.
    ovra_tensor* moe = g.build_moe_ffn(h, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps, nullptr,
                                       hp.n_expert, hp.n_expert_used(0), LLM_FFN_SILU, true, hp.expert_weights_scale,
                                       LLM_EXPERT_GATING_FUNC_SOFTMAX, il);
    g.cb(moe, "ffn_moe_out", il);
    ovra_tensor* out = ovra_add(g.ctx0, moe, shared);
    g.cb(out, "ffn_out", il);
    return out;
}

// The plain variant of the block: one gated SiLU network with no router. It needs the tensors made
// by create_swiglu.
ovra_tensor* hunyuan_dense_ffn(const llm_graph_context& g, const murel_layer& l, ovra_tensor* h, int il) {
    ovra_tensor* f = g.build_ffn(h, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down, nullptr,
                                 nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    g.cb(f, "ffn_out", il);
    return f;
}

// The hunyuan decoder: the variants differ in where Q and K are named and in
// their feed-forward block.
struct hunyuan_graph : llm_graph_context {
    // The function pointer ffn supplies the only step of a layer that differs in its arithmetic
    // between the models. It receives the normed input and returns its output without the
    // residual, which the loop adds.
    hunyuan_graph(const llm_graph_params& params, bool names_after_rope, hunyuan_ffn ffn) : llm_graph_context(params) {
        ovra_tensor* x = build_inp_embd(model.tok_embd, 1.0f);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = x;
            ovra_tensor* h = build_norm(x, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(h, "attn_norm", il);
            ovra_tensor* a = hunyuan_attn(*this, l, h, inp_pos, inp_attn, names_after_rope, il);
            // Attention needs all positions, but what follows works on each row alone, so the last
            // layer keeps only the requested rows. Both operands of the addition are cut alike.
            if (il == n_layer - 1) {
                a = ovra_get_rows(ctx0, a, inp_out_ids);
                x = ovra_get_rows(ctx0, x, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, a, x);
            cb(ffn_inp, "ffn_inp", il);
            h = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(h, "ffn_norm", il);
            // The residual is the unnormed ffn_inp, not h. The control vector is applied to the
            // finished sum, so it reaches the next layer's input.
            x = build_cvec(ovra_add(ctx0, ffn(*this, l, h, il), ffn_inp), il);
            cb(x, "l_out", il);
        }
        hunyuan_head(*this, x);
    }
};

}  // namespace

// ---- hunyuan-moe ----

void murel_model_hunyuan_moe::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    check_hunyuan_layout(*this);
    type = hp.n_layer() == 32 ? size_label("A13B") : 0;
}

void murel_model_hunyuan_moe::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // The expert settings are checked before any tensor is created, as X becomes a dimension of
    // the router and expert tensors below.
    check_experts(*this, "");
    create_hunyuan_attn(*this);
    const int64_t n = hp.n_embd, F = hp.n_ff(0), X = hp.n_expert;
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        // A missing or zero shared width falls back to the dense width of this very layer, so S
        // may differ between layers.
        const int64_t S = hp.n_ff_shexp != 0 ? hp.n_ff_shexp : hp.n_ff(i);
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n, X}, 0);
        create_experts(*this, l, il, F);
        l.ffn_gate_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n, S}, 0);
        l.ffn_up_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n, S}, 0);
        l.ffn_down_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {S, n}, 0);
    }
}

// Hands the work to a helper for models with normed keys; in hunyuan_attn the K given to
// build_attn has been rotated first and normed afterwards.
murel_rope_params murel_model_hunyuan_moe::get_rope_params(const murel_cparams& cparams, int il) const {
    return get_rope_params_k_norm_shift(*this, cparams, il);
}

// False selects the early naming of K, and the function passed needs the router, expert and shared
// expert tensors created above.
void murel_model_hunyuan_moe::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<hunyuan_graph>(params, false, hunyuan_moe_ffn);
}

// ---- hunyuan-dense and hunyuan_vl ----

void murel_model_hunyuan_vl::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    // The sections are optional, and up to four values are read.
    ml.get_key_or_arr_i32_4(LLM_KV_ROPE_DIMENSION_SECTIONS, hp.rope_sections, 4, false);
    check_hunyuan_layout(*this);
    // NTK-style enlargement of the trained base from the scaling alpha.
    const double d = double(hp.n_embd_head_k(0));
    // A zero or negative alpha leaves the base as it is. The alpha must already be in the hparams
    // when this runs.
    if (hp.rope_scaling_alpha > 0.0f) {
        // The exponent d / (d - 2) has no value at d = 2 and is not positive for a smaller head,
        // so such sizes are refused before the division.
        if (d <= 2.0) {
            refuse(*this, murel_format("a head size of %u leaves no room for the RoPE alpha", hp.n_embd_head_k(0)));
        }
        // The new base is base * alpha^(d / (d - 2)). For d = 4 the exponent is 2, so a base of
        // 10000 with alpha 3 becomes 90000. It is worked out in double and replaces the stored
        // base, so this step must run only once per load.
        hp.rope_freq_base_train =
            float(double(hp.rope_freq_base_train) * std::pow(double(hp.rope_scaling_alpha), d / (d - 2.0)));
    }
    // The size label is chosen by embedding width alone; an unlisted width still loads, with type
    // 0.
    switch (hp.n_embd) {
        case 1024: type = size_label("0.5B"); break;
        case 2048: type = size_label("1.8B"); break;
        case 3072: type = size_label("4B"); break;
        case 4096: type = size_label("7B"); break;
        default: type = 0;
    }
}

void murel_model_hunyuan_vl::load_arch_tensors(murel_model_loader&) {
    create_hunyuan_attn(*this);
    // The dense width is taken from layer 0 for all layers.
    for (uint32_t i = 0; i < hparams.n_layer_all; i++) create_swiglu(*this, layers[i], int(i), hparams.n_ff(0));
}

murel_rope_params murel_model_hunyuan_dense::get_rope_params(const murel_cparams& cparams, int il) const {
    return get_rope_params_k_norm_shift(*this, cparams, il);
}

// Pairs the late naming of Q and K with the dense block, whose tensors load_arch_tensors creates
// through create_swiglu.
void murel_model_hunyuan_vl::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<hunyuan_graph>(params, true, hunyuan_dense_ffn);
}
