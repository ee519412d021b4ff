// The Qwen3 mixture-of-experts decoder; its tensors also serve qwen3vlmoe.
#include "archs-mq-graph.h"

using namespace murel_mq;

namespace murel_mq {

void load_qwen3moe_tensors(murel_model_base& m) {
    const murel_hparams& hp = m.hparams;
    const murel_arch_id arch = m.arch;
    const int64_t n_embd = hp.n_embd;
    // Head size and counts are taken from layer 0 and applied to all layers, so this loader
    // expects them to be uniform.
    const int64_t n_q = int64_t(hp.n_embd_head_k(0)) * hp.n_head(0);
    const int64_t hk = hp.n_embd_head_k(0);
    create_embd_and_head(m, true);
    check_experts(m, " for QWEN3MOE");
    const int64_t ff_exp = n_ff_exp(m);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = m.layers[i];
        const int il = int(i);
        l.attn_norm = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        m.create_tensor_qkv(l, il, n_embd, n_q, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, 0);
        // The query and key norms span one head, which matches their use in the graph after the
        // projection is split into heads.
        l.attn_k_norm = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {hk}, 0);
        l.attn_q_norm = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {hk}, 0);
        l.ffn_norm = m.create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        // One routing score per expert; build_moe_ffn uses them to pick and weight the experts.
        l.ffn_gate_inp = m.create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, int64_t(hp.n_expert)}, 0);
        create_experts(m, l, il, ff_exp);
    }
}

}  // namespace murel_mq

void murel_model_qwen3moe::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    // Optional list of expert widths. It is read before the tensors are created, whose expert
    // width comes from n_ff_exp.
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, false);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    check_head_sizes(*this, true);
    // The layer count only selects a size label; an unlisted count loads as type 0.
    switch (hp.n_layer()) {
        case 48: type = size_label("30B.A3B"); break;
        case 94: type = size_label("235B.A22B"); break;
        default: type = 0;
    }
}

void murel_model_qwen3moe::load_arch_tensors(murel_model_loader&) { load_qwen3moe_tensors(*this); }

namespace murel_mq {

void build_qwen3moe_graph(llm_graph_context& g, const llm_graph_params& params, bool deepstack) {
    // Builds the decoder for both the plain model and the one with deepstack features. Each layer
    // adds attention and then routed experts to a running state, and the final norm and head turn
    // that state into logits.
    const murel_hparams& hp = g.hparams;
    const murel_model& model = g.model;
    ovra_context* ctx0 = g.ctx0;
    const int64_t n_embd_head = hp.n_embd_head_v(0);
    // Queries and keys are rotated over the full head and values have the same head size, so all
    // three sizes must agree.
    OVRA_ASSERT(n_embd_head == hp.n_embd_head_k());
    OVRA_ASSERT(n_embd_head == g.n_rot);
    // The usual attention scaling by the root of the head size: a head of 64 gives 1 / 8 = 0.125.
    const float kq_scale = 1.0f / std::sqrt(float(n_embd_head));
    const int n_layer = int(g.n_layer);
    const int n_deepstack = deepstack ? int(hp.n_deepstack_layers) : 0;

    ovra_tensor* inpL = g.build_inp_embd(model.tok_embd);
    // the full-width input rows: the deepstack blocks lie beyond the first n_embd columns
    ovra_tensor* inp_embd = g.res->t_embd_inp;
    // The embedding input may be a view of just the first n_embd columns. Stepping back to its
    // source reaches the extra columns that the deepstack step reads.
    if (inp_embd->view_src && inp_embd->ne[0] != inp_embd->view_src->ne[0]) inp_embd = inp_embd->view_src;
    ovra_tensor* inp_pos = llm_build_inp_pos(params);
    llm_graph_input_attn_kv* inp_attn = g.build_inp_attn_kv();
    ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);

    for (int il = 0; il < n_layer; il++) {
        const murel_layer& l = model.layers[size_t(il)];
        record_layer_inp(g, inpL, il);
        ovra_tensor* cur = g.build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(cur, "attn_norm", il);
        llm_qkv qkv = g.build_qkv(l, cur, n_embd_head, g.n_head, g.n_head_kv, il);
        // Normalise before rotating: the norm has a weight per component while the rotation mixes
        // pairs of components, so swapping the two would change the result.
        qkv.q = g.build_norm(qkv.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(qkv.q, "Qcur_normed", il);
        qkv.q = g.build_rope(qkv.q, inp_pos, il);
        qkv.k = g.build_norm(qkv.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(qkv.k, "Kcur_normed", il);
        qkv.k = g.build_rope(qkv.k, inp_pos, il);
        g.cb(qkv.q, "Qcur", il);
        g.cb(qkv.k, "Kcur", il);
        g.cb(qkv.v, "Vcur", il);
        cur = g.build_attn(inp_attn, l.wo, nullptr, l.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr, kq_scale,
                           il);
        // Only the last layer drops the rows without requested output, and only after attention,
        // which still has to see every token. The residual input must be cut by the same ids or
        // the addition below would not match.
        if (il == n_layer - 1) {
            cur = ovra_get_rows(ctx0, cur, inp_out_ids);
            inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
        }
        ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
        g.cb(ffn_inp, "ffn_inp", il);
        cur = g.build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(cur, "ffn_norm", il);
        // The experts' result is added to ffn_inp, the state before the norm, so the residual path
        // skips both norm and experts.
        cur = g.build_moe_ffn(cur, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps, nullptr,
                              g.n_expert, g.n_expert_used, LLM_FFN_SILU, true, hp.expert_weights_scale,
                              LLM_EXPERT_GATING_FUNC_SOFTMAX, il);
        g.cb(cur, "ffn_moe_out", il);
        cur = g.build_cvec(ovra_add(ctx0, cur, ffn_inp), il);
        g.cb(cur, "l_out", il);
        if (il < n_deepstack) {
            // the feature block of this layer, over the rows the layer now has
            ovra_tensor* src = inp_embd;
            // If the last layer also takes a feature block, its state has already been cut to the
            // output rows, so the features need the same selection.
            if (cur->ne[1] != src->ne[1]) src = ovra_get_rows(ctx0, src, inp_out_ids);
            // Block 0 is the token embedding itself, so layer il reads block il + 1. With n_embd
            // 4, layer 0 takes columns 4 to 7 and layer 1 columns 8 to 11.
            ovra_tensor* ds = ovra_view_2d(ctx0, src, g.n_embd, src->ne[1], src->nb[1],
                                           size_t(il + 1) * size_t(g.n_embd) * ovra_element_size(src));
            cur = ovra_add(ctx0, cur, ds);
            g.cb(cur, "deepstack_out", il);
        }
        inpL = cur;
    }

    ovra_tensor* cur = g.build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
    g.cb(cur, "result_norm", -1);
    // The embedding result is taken after the final norm and before the head, and covers the
    // selected output rows only.
    g.res->t_embd = cur;
    cur = g.build_lora_mm(model.output, cur);
    g.cb(cur, "result_output", -1);
    g.res->t_logits = cur;
    ovra_build_forward_expand(g.gf, cur);
}

}  // namespace murel_mq

struct murel_model_qwen3moe::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        // Passing false leaves out the deepstack additions, so n_deepstack is 0 whatever the
        // hyper-parameters hold.
        build_qwen3moe_graph(*this, params, false);
    }
};

void murel_model_qwen3moe::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
