// The gated-attention mixture-of-experts stack beam and afmoe share.
#include "archs-ag.h"
#include "archs-mq3.h"

#include <cmath>

using namespace murel_mq;

namespace murel_ag {

// Reads routing settings, creates weights and builds the graph for decoders that multiply the
// attention output by a sigmoid gate computed from the layer's normed input. Settings must be
// loaded before tensors, since the shapes come from them. The decoder then learns from null
// pointers which optional parts a layer has: a router, a shared expert or a gate bias. The
// caller's options choose embedding scaling, a query temperature, the residual mixing rule and a
// cap on the logits.
void load_gated_routing(murel_model_base& m, murel_model_loader& ml, bool required) {
    murel_hparams& hp = m.hparams;
    // The caller's required flag covers the dense lead, the weight scale and the norm flag; the
    // gating function is optional for every caller.
    ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, required);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating, false);
    // An absent key leaves 0, which passes this test and becomes sigmoid below. Values 1 to 4 are
    // kept as they are, and 5 is refused.
    if (gating > 4) refuse(m, murel_format("expert gating function must be 1 to 4, got %u", gating));
    hp.expert_gating_func = gating == 0 ? int32_t(LLM_EXPERT_GATING_FUNC_SIGMOID) : int32_t(gating);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, required);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, required);
    if (!std::isfinite(hp.expert_weights_scale)) refuse(m, "the expert weight scale must be finite");
    // A model whose dense lead covers all layers has no experts to check.
    if (hp.n_layer_dense_lead < hp.n_layer()) check_experts(m, "");
}

// S is the width of the shared expert, and 0 means none. Weights are created up to n_layer_all, so
// m.layers must already hold that many entries. Head sizes and the dense width come from layer 0
// and apply to all layers.
void load_gated_tensors(murel_model_base& m, bool gate_bias, int64_t S) {
    const murel_hparams& hp = m.hparams;
    const murel_arch_id arch = m.arch;
    const int64_t n_embd = hp.n_embd, hd = hp.n_embd_head_k(0), H = hp.n_head(0), n_q = hd * H, n_ff = hp.n_ff(0);
    const int64_t E = hp.n_expert;
    create_embd_and_head(m, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = m.layers[i];
        const int il = int(i);
        l.attn_norm = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.attn_post_norm = m.create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), {n_embd}, 0);
        create_qkv_out(m, l, il, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0));
        l.attn_q_norm = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {hd}, 0);
        l.attn_k_norm = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {hd}, 0);
        // One gate value per element of the joined heads, not per embedding element: the gate is
        // applied before the output projection.
        l.attn_gate = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_GATE, "weight", il), {n_embd, n_q}, 0);
        // One bias per head; the decoder spreads it over that head's elements.
        if (gate_bias) l.attn_gate_b = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_GATE, "bias", il), {H}, 0);
        l.ffn_norm = m.create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_post_norm = m.create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM, "weight", il), {n_embd}, 0);
        if (i < hp.n_layer_dense_lead) {
            create_swiglu(m, l, il, n_ff);
            continue;
        }
        // Unlike the head sizes, the expert width is read per layer and may vary.
        const int64_t W = hp.n_ff_exp(i);
        l.ffn_gate_inp = m.create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, E}, 0);
        l.ffn_exp_probs_b = m.create_tensor(tn(arch, LLM_TENSOR_EXP_PROBS_B, "bias", il), {E}, 0);
        create_experts(m, l, il, W);
        // With S = 0 the shared tensors are not created, and the decoder skips that branch on a
        // null ffn_up_shexp.
        if (S > 0) {
            l.ffn_gate_shexp = m.create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n_embd, S}, 0);
            l.ffn_down_shexp = m.create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {S, n_embd}, 0);
            l.ffn_up_shexp = m.create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n_embd, S}, 0);
        }
    }
}

namespace {

// x / sqrt(d) + r * sqrt((d - 1) / d): unit-scale outputs keep the stream at unit scale.
ovra_tensor* depth_mix(ovra_context* ctx, ovra_tensor* x, ovra_tensor* r, int d) {
    // The squares of the two weights sum to 1: d = 2 gives 0.707 and 0.707, d = 4 gives 0.5 and
    // 0.866. d must be at least 1; the decoder starts at 2.
    const float wx = float(1.0 / std::sqrt(double(d))), wr = float(std::sqrt(double(d - 1) / double(d)));
    ovra_tensor* rs = ovra_scale(ctx, r, wr);
    return ovra_add(ctx, ovra_scale(ctx, x, wx), rs);
}

}  // namespace

void gated_moe_decoder(const llm_graph_context& g, const gated_opts& o) {
    ovra_context* ctx0 = g.ctx0;
    const murel_model& m = g.model;
    const murel_hparams& hp = g.hparams;
    const int64_t n_embd_head = g.n_embd_head_v, H = g.n_head, T = g.n_tokens;
    const float kq_scale = 1.0f / std::sqrt(float(n_embd_head));
    ovra_tensor* inpL = g.build_inp_embd(m.tok_embd);
    if (o.embd_scale) {
        inpL = ovra_scale(ctx0, inpL, std::sqrt(float(g.n_embd)));
        g.cb(inpL, "inp_embd_scaled", -1);
    }
    ovra_tensor* inp_pos = g.build_inp_pos();
    // The temperature acts only on layers without a window. If all layers are windowed, temp stays
    // null and no input is made that nothing would read.
    bool any_global = false;
    for (uint32_t il = 0; il < hp.n_layer(); il++) any_global = any_global || !hp.is_swa(il);
    ovra_tensor* temp = o.temperature && any_global ? g.build_inp_attn_scale() : nullptr;
    llm_graph_input_attn_kv_iswa* inp_attn = g.build_inp_attn_kv_iswa();
    ovra_tensor* inp_out_ids = g.build_inp_out_ids();
    for (int il = 0; il < int(g.n_layer); il++) {
        g.res->t_layer_inp[size_t(il)] = inpL;  // for drafters that tap layer inputs
        const murel_layer& l = m.layers[size_t(il)];
        ovra_tensor* x = g.build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(x, "attn_norm", il);
        llm_qkv p = g.build_qkv(l, x, n_embd_head, H, g.n_head_kv, il);
        ovra_tensor* q = g.build_norm(p.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(q, "Qcur_normed", il);
        ovra_tensor* k = g.build_norm(p.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(k, "Kcur_normed", il);
        // With a temperature, the full-attention layers skip the rotation of both Q and K. Scaling
        // Q alone is enough, as each score is a product of Q and K; scaling both would apply the
        // factor twice.
        if (temp && !hp.is_swa(uint32_t(il))) {
            q = ovra_mul(ctx0, q, temp);
            g.cb(q, "Qcur_scaled", il);
        } else {
            // Layers without RoPE rotate nothing.
            q = g.build_rope(q, inp_pos, il);
            g.cb(q, "Qcur_rope", il);
            k = g.build_rope(k, inp_pos, il);
            g.cb(k, "Kcur_rope", il);
        }
        // The output matrix is passed as null so the joined heads come back unprojected. The gate
        // has to act on them first, and l.wo is applied further down.
        ovra_tensor* a = g.build_attn_kv_iswa(inp_attn, nullptr, nullptr, nullptr, q, k, p.v, nullptr, nullptr,
                                              nullptr, kq_scale, il);
        g.cb(a, "attn_out", il);
        ovra_tensor* gate = g.build_lora_mm(l.attn_gate, x, nullptr);
        g.cb(gate, "attn_gate_proj", il);
        if (l.attn_gate_b) {
            // The bias broadcasts only when heads have a dimension of their own. With 8 heads of
            // 64, the bias of head 3 is added to elements 192 to 255 of the flat row. The gate is
            // then flattened again to match the attention output.
            gate = ovra_add(ctx0, ovra_reshape_3d(ctx0, gate, n_embd_head, H, T),
                            ovra_reshape_3d(ctx0, l.attn_gate_b, 1, H, 1));
            gate = ovra_reshape_2d(ctx0, gate, n_embd_head * H, T);
        }
        gate = ovra_sigmoid(ctx0, gate);
        g.cb(gate, "attn_gate_sig", il);
        a = ovra_mul(ctx0, a, gate);
        g.cb(a, "attn_gated", il);
        a = g.build_lora_mm(l.wo, a, l.wo_s);
        g.cb(a, "attn_o_proj", il);
        a = g.build_norm(a, l.attn_post_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(a, "attn_post_norm", il);
        // Only requested rows go on past the last attention; the residual is cut with the branch
        // so that the two can be added.
        if (il == g.n_layer - 1) {
            a = ovra_get_rows(ctx0, a, inp_out_ids);
            inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
        }
        // d counts the terms in the stream, the embedding included. Layer 0 mixes with 2 and then
        // 3, layer 1 with 4 and then 5. After layer 0 the embedding, attention and feed-forward
        // terms each carry 1/sqrt(3), since the first two went in at 1/sqrt(2) and were then
        // scaled by sqrt(2/3).
        ovra_tensor* ffn_inp = o.depth_mix ? depth_mix(ctx0, a, inpL, 2 + 2 * il) : ovra_add(ctx0, a, inpL);
        g.cb(ffn_inp, "ffn_inp", il);
        ovra_tensor* y = g.build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(y, "ffn_norm", il);
        ovra_tensor* f = nullptr;
        // The router weight exists only on layers past the dense lead, so its presence picks the
        // branch.
        if (l.ffn_gate_inp) {
            f = g.build_moe_ffn(y, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps, l.ffn_exp_probs_b,
                                g.n_expert, g.n_expert_used, LLM_FFN_SILU, hp.expert_weights_norm,
                                hp.expert_weights_scale, hp.expert_gating_func, il);
            g.cb(f, "ffn_moe_out", il);
            if (l.ffn_up_shexp) {
                ovra_tensor* sh = g.build_ffn(y, l.ffn_up_shexp, nullptr, nullptr, l.ffn_gate_shexp, nullptr, nullptr,
                                              l.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR,
                                              il);
                g.cb(sh, "ffn_shexp", il);
                f = ovra_add(ctx0, f, sh);
                g.cb(f, "ffn_out", il);
            }
        } else {
            f = g.build_ffn(y, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down, nullptr, nullptr,
                            nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            g.cb(f, "ffn_out", il);
        }
        // The post-norm acts on the sum of routed and shared experts, before the residual is
        // added.
        f = g.build_norm(f, l.ffn_post_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(f, "ffn_post_norm", il);
        ovra_tensor* cur = o.depth_mix ? depth_mix(ctx0, f, ffn_inp, 3 + 2 * il) : ovra_add(ctx0, f, ffn_inp);
        cur = g.build_cvec(cur, il);
        g.cb(cur, "l_out", il);
        inpL = cur;
    }
    ovra_tensor* h = g.build_norm(inpL, m.output_norm, nullptr, LLM_NORM_RMS, -1);
    g.cb(h, "result_norm", -1);
    g.res->t_embd = h;
    ovra_tensor* cur = g.build_lora_mm(m.output, h, m.output_s);
    // Squeezes logits smoothly into the range from -softcap to softcap without changing their
    // order: with a cap of 30, a logit of 60 becomes 30 * tanh(2), about 28.9. A cap of 0 or below
    // turns this off.
    if (o.softcap > 0.0f) cur = ovra_scale(ctx0, ovra_tanh(ctx0, ovra_scale(ctx0, cur, 1.0f / o.softcap)), o.softcap);
    g.cb(cur, "result_output", -1);
    g.res->t_logits = cur;
    ovra_build_forward_expand(g.gf, cur);
}

}  // namespace murel_ag
