// The MiniMax-M2 decoder: full-width Q and K norms, experts chosen with a selection bias.
#include "archs-mq3.h"

#include "murel-graph-context.h"

using namespace murel_mq;

// The file must supply the epsilon and the expert widths. The checks run after the reads, and
// check_gating must follow the assignment of expert_gating_func because the model is passed in
// with it already stored.
void murel_model_minimax_m2::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    // Stays 0 when the file names no gating function, and that 0 is what check_gating then sees.
    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating, false);
    hp.expert_gating_func = int32_t(gating);

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    check_head_sizes(*this, false);
    check_experts(*this, "");
    check_gating(*this);
    type = hp.n_layer() == 62 ? size_label("230B.A10B") : 0;
}

// Creates tensors for n_layer_all layers with sizes taken from layer 0, so the layers must be
// uniform in heads and widths.
void murel_model_minimax_m2::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, d_q = int64_t(hp.n_embd_head_k(0)) * hp.n_head(0);
    const int64_t n_ff = hp.n_ff(0), x = hp.n_expert;
    create_embd_and_head(*this, false);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        create_qkv_out(*this, l, il, d_q, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0));
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        // The Q norm spans all heads at once: with 4 heads of size 8 it has 32 weights. The graph
        // therefore has to normalise before it splits Q into heads, and the same goes for K below.
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {d_q}, 0);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {int64_t(hp.n_embd_k_gqa(0))}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, x}, 0);
        create_experts(*this, l, il, n_ff);
        // One bias per expert, and a file without it does not load.
        l.ffn_exp_probs_b = create_tensor(tn(arch, LLM_TENSOR_EXP_PROBS_B, "bias", il), {x}, 0);
    }
}

struct murel_model_minimax_m2::graph : llm_graph_context {
    // Builds the graph in the order norm, attention, residual, norm, experts, residual, with the
    // skip path carrying the tensor as it was before the norm.
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t d = n_embd_head_v;
        // The usual softmax attention scale: a head size of 64 gives 1/8.
        const float kq_scale = 1.0f / std::sqrt(float(d));
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = llm_build_inp_pos(params);
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            // Q and K must come back with their heads still joined, since the norm weights that
            // follow cover the full width.
            llm_qkv qkv = build_qkv_ext(l, cur, d, n_head, d, n_head_kv, d, n_head_kv, il, false);
            cb(qkv.q, "Qcur", il);
            cb(qkv.k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            ovra_tensor* q = build_norm(qkv.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(q, "Qcur_normed", il);
            ovra_tensor* k = build_norm(qkv.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(k, "Kcur_normed", il);
            // The split into heads comes after the norm and before the rotation, which works on
            // one head's d elements at a time.
            q = build_rope(ovra_reshape_3d(ctx0, q, d, n_head, n_tokens), inp_pos, il);
            k = build_rope(ovra_reshape_3d(ctx0, k, d, n_head_kv, n_tokens), inp_pos, il);
            // Values are neither normalised nor rotated; they are made contiguous so that they can
            // be reshaped into heads.
            ovra_tensor* v = ovra_reshape_3d(ctx0, ovra_cont(ctx0, qkv.v), d, n_head_kv, n_tokens);
            cb(q, "Qcur", il);
            cb(k, "Kcur", il);
            cb(v, "Vcur", il);
            cur = build_attn(inp_attn, l.wo, nullptr, l.wo_s, q, k, v, nullptr, nullptr, nullptr, kq_scale, il);
            // Past the last attention layer only the requested tokens are kept. The residual needs
            // the same cut, or the two sides of the sum would not line up.
            if (il == n_layer - 1) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // Unlike a fixed softmax gate, the gating function comes from the file, and the
            // per-expert bias goes in with it.
            cur = build_moe_ffn(cur, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps, l.ffn_exp_probs_b,
                                n_expert, n_expert_used, LLM_FFN_SILU, true, hparams.expert_weights_scale,
                                hparams.expert_gating_func, il);
            cb(cur, "ffn_moe_out", il);
            inpL = build_cvec(ovra_add(ctx0, cur, ffn_inp), il);
            cb(inpL, "l_out", il);
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

// The constructor leaves its output in the result and the graph, so g can be dropped at once.
void murel_model_minimax_m2::build_arch_graph(const llm_graph_params& params) const { graph g(params); }
