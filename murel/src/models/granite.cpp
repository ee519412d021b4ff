// The granite decoder graph and its feed-forward half.
#include "granite.h"
#include "graph-helpers.h"

#include <cmath>
#include <stdexcept>

// Builds a decoder of attention blocks and provides the feed-forward half as a free function that
// other graphs can share. In each block the graph normalises the input and runs attention, then
// passes the result with the unnormalised input to this function, which makes both residual adds
// and returns the next block's input. The two tensors must have equal row counts, so the last
// block trims both before the call.
ovra_tensor* build_granite_layer_ffn(const llm_graph_context& g, ovra_tensor* cur, ovra_tensor* inpSA, int il) {
    const murel_layer& l = g.model.layers[size_t(il)];
    const float rs = g.hparams.f_residual_scale;
    ovra_context* ctx0 = g.ctx0;
    // Zero means no scaling. Otherwise the attention and feed-forward outputs are both multiplied
    // and the skip path is not: with 0.5 the block returns x + 0.5 * attention + 0.5 *
    // feed-forward, before any control vector.
    if (rs != 0.0f) cur = ovra_scale(ctx0, cur, rs);
    ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpSA);
    g.cb(ffn_inp, "ffn_inp", il);
    ovra_tensor* h = g.build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(h, "ffn_norm", il);
    ovra_tensor* out = nullptr;
    // The presence of the expert router's weight, not the expert count, selects this path. The
    // number of experts used is read from layer 0 for all layers.
    if (l.ffn_gate_inp) {
        out = g.build_moe_ffn(h, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps, nullptr,
                              g.hparams.n_expert, g.hparams.n_expert_used(0), LLM_FFN_SILU, true,
                              g.hparams.expert_weights_scale, LLM_EXPERT_GATING_FUNC_SOFTMAX, il);
        g.cb(out, "ffn_moe_out", il);
        // The shared expert sees the same normalised input as the routed ones, and its output is
        // added unweighted to their mixture.
        if (g.hparams.n_ff_shexp != 0) {
            ovra_tensor* sh = g.build_ffn(h, l.ffn_up_shexp, nullptr, nullptr, l.ffn_gate_shexp, nullptr, nullptr,
                                          l.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            g.cb(sh, "ffn_shexp", il);
            out = ovra_add(ctx0, out, sh);
            g.cb(out, "ffn_out", il);
        }
    } else {
        out = g.build_ffn(h, l.ffn_up, l.ffn_up_b, nullptr, l.ffn_gate, l.ffn_gate_b, nullptr, l.ffn_down,
                          l.ffn_down_b, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        g.cb(out, "ffn_out", il);
    }
    if (rs != 0.0f) out = ovra_scale(ctx0, out, rs);
    out = ovra_add(ctx0, out, ffn_inp);
    g.cb(out, "ffn_out", il);
    out = g.build_cvec(out, il);
    g.cb(out, "l_out", il);
    return out;
}

struct murel_model_granite::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t d = n_embd_head_v;
        // One size d is used for queries, keys and values alike, and rotation covers the whole
        // head. Models where these sizes differ are stopped before a tensor is built.
        if (d != n_embd_head_k) throw std::runtime_error("n_embd_head == hparams.n_embd_head_k()");
        if (d != n_rot) throw std::runtime_error("n_embd_head == n_rot");
        ovra_tensor* x = build_inp_embd(model.tok_embd, 1.0f);
        ovra_tensor* inp_pos = hparams.has_rope(0) ? build_inp_pos() : nullptr;
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
        const float kq_scale =
            hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / std::sqrt(float(d));
        // With no deepstack blocks the mapping holds no valid entry.
        const bool deepstack = hparams.n_deepstack_layers > 0;
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            const uint32_t i = uint32_t(il);
            // The signed cast lets a negative entry mean that the layer takes no extra input.
            const int32_t block = int32_t(hparams.deepstack_mapping_arr[i]);
            if (deepstack && il > 0 && block >= 0) {
                ovra_tensor* in = res->t_embd_inp;
                // Each input column holds several blocks of n_embd values, and the view picks one
                // of them for every token. Block 2 with n_embd 2560 and 4-byte elements starts
                // 20480 bytes into the column.
                ovra_tensor* ds = ovra_view_2d(ctx0, in, n_embd, n_tokens, in->nb[1],
                                               size_t(block) * size_t(n_embd) * ovra_element_size(in));
                x = ovra_add(ctx0, x, ds);
                cb(x, "deepstack_in", il);
            }
            // Recorded after the deepstack add, so the stored layer input includes it.
            res->t_layer_inp[size_t(il)] = x;
            ovra_tensor* cur = build_norm(x, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_qkv qkv = build_qkv(l, cur, d, hparams.n_head(i), hparams.n_head_kv(i), il);
            if (hparams.has_rope(i) && inp_pos) {
                qkv.q = build_rope(qkv.q, inp_pos, il);
                qkv.k = build_rope(qkv.k, inp_pos, il);
            }
            cb(qkv.q, "Qcur", il);
            cb(qkv.k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            cur = build_attn(inp_attn, l.wo, l.bo, nullptr, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr, kq_scale,
                             il);
            cb(cur, "attn_out", il);
            // Keys and values of all tokens are needed up to this point. After it only the
            // requested rows matter, which spares the last feed-forward half and the output head
            // the rest.
            if (il == n_layer - 1) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                x = ovra_get_rows(ctx0, x, inp_out_ids);
            }
            x = build_granite_layer_ffn(*this, cur, x, il);
        }
        ovra_tensor* cur = build_norm(x, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur);
        // The scale divides without a test, so it must be non-zero once a graph is built. A scale
        // of 8 turns a logit of 16 into 2.
        cur = ovra_scale(ctx0, cur, 1.0f / hparams.f_logit_scale);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_granite::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
