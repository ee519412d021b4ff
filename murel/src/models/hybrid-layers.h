// Layer steps of the hybrid delta-net decoders: gated attention, gated
// delta-net layers and the feed-forward blocks with a gated shared expert.
#pragma once

#include "delta-net-base.h"
#include "graph-helpers.h"

#include "murel-graph-context.h"
#include "murel-impl.h"
#include "murel-memory-recurrent.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <tuple>

// Builds the layer bodies that several hybrid decoders have in common, with the enum value
// deciding where they differ. An attention layer splits one projection into query and gate,
// attends over the cache and scales the result by the gate. A delta-net layer projects its input,
// runs it through a causal convolution and a per-head recurrent state, then gates and projects the
// output. Both convolution history and recurrent state come from the recurrent memory, so
// projections, views and state shapes must agree on one channel layout. The feed-forward methods
// are independent of both.
enum class hybrid_kind { qwen35, qwen35moe, qwen3next, clover_moe, qwen4exp };

// A derived decoder supplies the layer loop, norms and residual additions, and may override attend
// and conv_input to change how cached data is reached without copying the layer code.
struct hybrid_layers : llm_build_delta_net_base {
    const hybrid_kind kind;
    const int64_t n_embd_head;

    // One head width serves queries, keys and values in the reshapes below, so differing key and
    // value widths abort here instead of producing wrong views later.
    hybrid_layers(const llm_graph_params& params, hybrid_kind kind)
        : llm_build_delta_net_base(params), kind(kind), n_embd_head(hparams.n_embd_head_v(0)) {
        if (n_embd_head != int64_t(hparams.n_embd_head_k(0))) OVRA_ABORT("n_embd_head == hparams.n_embd_head_k()");
    }

    ovra_tensor* rms(ovra_tensor* x, ovra_tensor* w, int il) const { return build_norm(x, w, nullptr, LLM_NORM_RMS, il); }

    // The attention over the cache of the gated attention layers.
    virtual ovra_tensor* attend(llm_graph_input_attn_kv* inp, ovra_tensor* q, ovra_tensor* k, ovra_tensor* v,
                                float kq_scale, int il) const {
        return build_attn(inp, nullptr, nullptr, nullptr, q, k, v, nullptr, nullptr, nullptr, kq_scale, il);
    }
    // The convolution input of the delta-net layers.
    virtual ovra_tensor* conv_input(llm_graph_input_rs* inp, ovra_tensor* conv_states_all, ovra_tensor* x,
                                    int64_t d_conv, int64_t channels, int il) const {
        return build_conv_input(inp, conv_states_all, x, d_conv, channels, il);
    }

    // With a prefix (the next-token-prediction block) the tensors carry that block's names.
    ovra_tensor* build_gated_attn(llm_graph_input_attn_kv* inp, ovra_tensor* cur, ovra_tensor* inp_pos, int il,
                                  const std::string& prefix = "") const {
        // An empty prefix means an ordinary layer. Apart from which names are given to the
        // tensors, and when, both cases compute the same thing.
        const bool mtp = !prefix.empty();
        auto name = [&](ovra_tensor* t, const char* n) { cb(t, (prefix + n).c_str(), il); };
        const murel_layer& layer = model.layers[size_t(il)];
        const int64_t hd = n_embd_head;
        const int64_t nh = hparams.n_head(uint32_t(il)), nkv = hparams.n_head_kv(uint32_t(il));
        // The query projection is twice as wide as the heads need, because each head carries its
        // gate behind its query.
        llm_qkv p = build_qkv_ext(layer, cur, 2 * hd, nh, hd, nkv, hd, nkv, il, false);
        ovra_tensor* qfull = p.q;
        name(qfull, "Qcur_full");
        if (!mtp) {
            cb(p.k, "Kcur", il);
            cb(p.v, "Vcur", il);
        }
        const size_t es = ovra_element_size(qfull);
        // Query and gate alternate head by head, hence the stride of 2 * hd. With hd = 128, head 1
        // has its query at values 256 to 383 and its gate at 384 to 511.
        ovra_tensor* q = ovra_view_3d(ctx0, qfull, hd, nh, n_tokens, 2 * hd * es, qfull->nb[1], 0);
        ovra_tensor* gate = ovra_view_3d(ctx0, qfull, hd, nh, n_tokens, 2 * hd * es, qfull->nb[1], hd * es);
        if (kind != hybrid_kind::qwen3next && !mtp) cb(q, "Qcur_reshaped", il);
        // The norm is applied after the split, so it touches the query and leaves the gate values
        // as projected.
        q = rms(q, layer.attn_q_norm, il);
        name(q, "Qcur_normed");
        // the gate is made contiguous before the attention, except in qwen3next
        const bool gate_late = kind == hybrid_kind::qwen3next;
        // The gate is a strided view, so it has to be copied before it can be treated as one row
        // of hd * nh values. Early or late changes only its place in the graph, not its content.
        if (!gate_late) {
            gate = ovra_cont_2d(ctx0, gate, hd * nh, n_tokens);
            name(gate, mtp ? "gate" : "gate_reshaped");
        }
        ovra_tensor* k = rms(ovra_reshape_3d(ctx0, p.k, hd, nkv, n_tokens), layer.attn_k_norm, il);
        name(k, "Kcur_normed");
        ovra_tensor* v = ovra_reshape_3d(ctx0, p.v, hd, nkv, n_tokens);
        if (mtp && !gate_late) name(v, "Vcur");
        // Rotation follows the norms, and only queries and keys are rotated; values carry no
        // position.
        q = build_rope(q, inp_pos, il);
        k = build_rope(k, inp_pos, il);
        if (!mtp || gate_late) {
            name(q, "Qcur");
            name(k, "Kcur");
            name(v, "Vcur");
        }
        // A configured scale of 0 means none was given, and then 1/sqrt(hd) applies: 0.125 for
        // 64-wide heads. qwen4exp takes the derived scale even when one is configured.
        const float kq_scale = hparams.f_attention_scale != 0.0f && kind != hybrid_kind::qwen4exp
                                   ? hparams.f_attention_scale
                                   : 1.0f / std::sqrt(float(hd));
        cur = attend(inp, q, k, v, kq_scale, il);
        name(cur, "attn_pregate");
        if (gate_late) {
            gate = ovra_cont_2d(ctx0, gate, hd * nh, n_tokens);
            if (mtp) name(gate, "gate");
        }
        // The gate becomes a factor between 0 and 1 for each head value. It is applied before the
        // output projection, where the heads are still separate.
        gate = ovra_sigmoid(ctx0, gate);
        if (!mtp) cb(gate, "gate_sigmoid", il);
        cur = ovra_mul(ctx0, cur, gate);
        if (!mtp) cb(cur, "attn_gated", il);
        cur = build_lora_mm(layer.wo, cur, layer.wo_s);
        name(cur, mtp ? "attn_out" : "attn_output");
        return cur;
    }

    // qwen3next's grouped input projection: per key head [q | k | v | z] of its value heads.
    std::pair<ovra_tensor*, ovra_tensor*> build_qkvz_grouped(ovra_tensor* cur, int il) const {
        const murel_layer& layer = model.layers[size_t(il)];
        const int64_t ds = hparams.ssm_d_state, ng = hparams.ssm_n_group, dt = hparams.ssm_dt_rank;
        // The value heads are spread evenly over the key heads. With d_inner 4096, 32 value heads
        // and 16 key heads, hv is 128 and r is 2. These are integer divisions, so the sizes must
        // be exact multiples.
        const int64_t hv = int64_t(hparams.ssm_d_inner) / dt, r = dt / ng;
        const int64_t nst = ubatch.n_seq_tokens, ns = ubatch.n_seqs;
        ovra_tensor* p = build_lora_mm(layer.ssm_in, cur, layer.ssm_in_s);
        cb(p, "linear_attn_mixed_qkvz", il);
        // The width of one key head's group. With ds = 128, r = 2 and hv = 128 it is 768: q starts
        // at 0, k at 128, v at 256 and z at 512.
        const int64_t gw = 2 * (ds + r * hv);
        p = ovra_reshape_4d(ctx0, p, gw, ng, nst, ns);
        const size_t es = ovra_element_size(p);
        auto part = [&](int64_t w, int64_t off) {
            return ovra_view_4d(ctx0, p, w, ng, nst, ns, p->nb[1], p->nb[2], p->nb[3], size_t(off) * es);
        };
        ovra_tensor* q = part(ds, 0);
        ovra_tensor* k = part(ds, ds);
        ovra_tensor* v = part(r * hv, 2 * ds);
        // Only z is copied straight away, since it is reshaped on return; q, k and v are copied
        // when they are flattened below.
        ovra_tensor* z = ovra_cont(ctx0, part(r * hv, 2 * ds + r * hv));
        cb(q, "q", il);
        cb(k, "k", il);
        cb(v, "v", il);
        cb(z, "z", il);
        // Regroups from per-head packing to all queries, then all keys, then all values. The
        // delta-net layer cuts the convolution output at exactly these borders, so the
        // concatenation order must not change.
        ovra_tensor* qf = ovra_cont_3d(ctx0, q, ds * ng, nst, ns);
        ovra_tensor* kf = ovra_cont_3d(ctx0, k, ds * ng, nst, ns);
        ovra_tensor* vf = ovra_cont_3d(ctx0, v, hv * dt, nst, ns);
        cb(qf, "query_flat", il);
        cb(kf, "key_flat", il);
        cb(vf, "value_flat", il);
        ovra_tensor* qkv = ovra_concat(ctx0, ovra_concat(ctx0, qf, kf, 0), vf, 0);
        cb(qkv, "qkv_mixed", il);
        return {qkv, ovra_reshape_2d(ctx0, z, hv * dt, n_tokens)};
    }

    // With `late_stores`, the copies that store a verifying batch's pending inputs go there for
    // the caller to put in the graph after the layer's residual addition.
    ovra_tensor* build_delta_net_layer(llm_graph_input_rs* inp, ovra_tensor* cur, int il,
                                       std::vector<ovra_tensor*>* late_stores = nullptr) const {
        const murel_layer& layer = model.layers[size_t(il)];
        const int64_t ds = hparams.ssm_d_state, ng = hparams.ssm_n_group, dt = hparams.ssm_dt_rank;
        // kw is the width of all queries, or of all keys, in one token's channel row.
        const int64_t d_inner = hparams.ssm_d_inner, hv = d_inner / dt, kw = ds * ng;
        const int64_t nst = ubatch.n_seq_tokens, ns = ubatch.n_seqs;
        OVRA_ASSERT(ns != 0);
        // the hybrid memory splits sequences equally; anything else is refused, not run
        if (!ubatch.equal_seqs()) throw std::runtime_error("ubatch.equal_seqs()");
        // Later reshapes replace the flat token dimension by tokens per sequence times sequences,
        // which works only if the two counts are equal: 8 tokens in 2 sequences are 4 each.
        OVRA_ASSERT(n_tokens == nst * ns);

        ovra_tensor* qkv = nullptr;
        ovra_tensor* z = nullptr;
        // Only a qwen3next layer without a wqkv tensor uses the grouped packing; with one it takes
        // the same path as the other kinds.
        if (kind == hybrid_kind::qwen3next && layer.wqkv == nullptr) {
            std::tie(qkv, z) = build_qkvz_grouped(cur, il);
        } else {
            std::tie(qkv, z) = build_linear_attn_qkvz(*this, cur, il);
        }

        ovra_tensor* beta = nullptr;
        ovra_tensor* alpha = nullptr;
        if (kind == hybrid_kind::qwen3next) {
            const int64_t r = dt / ng;
            ovra_tensor* ba = build_lora_mm(layer.ssm_ba, cur);
            cb(ba, "linear_attn_mixed_ba", il);
            // Each key head holds r betas followed by r alphas. Dropping the key head dimension
            // after the split numbers the value heads as j * r + i, which is the order the
            // repeated queries and keys get further down.
            ba = ovra_reshape_4d(ctx0, ba, 2 * r, ng, nst, ns);
            const size_t es = ovra_element_size(ba);
            ovra_tensor* b = ovra_view_4d(ctx0, ba, r, ng, nst, ns, ba->nb[1], ba->nb[2], ba->nb[3], 0);
            ovra_tensor* a = ovra_view_4d(ctx0, ba, r, ng, nst, ns, ba->nb[1], ba->nb[2], ba->nb[3], r * es);
            cb(b, "b", il);
            cb(a, "a", il);
            beta = ovra_reshape_4d(ctx0, ovra_sigmoid(ctx0, ovra_cont(ctx0, b)), 1, dt, nst, ns);
            alpha = ovra_cont_3d(ctx0, a, dt, nst, ns);
        } else if (layer.ssm_beta_alpha) {
            ovra_tensor* ba = build_lora_mm(layer.ssm_beta_alpha, cur);
            cb(ba, "beta_alpha", il);
            const size_t es = ovra_element_size(ba);
            // The first dt values of a token are beta and the next dt alpha. The tokens of one
            // sequence lie next to each other, so the step between sequences is nst rows.
            beta = ovra_view_4d(ctx0, ba, 1, dt, nst, ns, es, ba->nb[1], ba->nb[1] * size_t(nst), 0);
            alpha = ovra_view_3d(ctx0, ba, dt, nst, ns, ba->nb[1], ba->nb[1] * size_t(nst), size_t(dt) * es);
            cb(beta, "beta", il);
            cb(alpha, "alpha", il);
            beta = ovra_sigmoid(ctx0, ovra_cont(ctx0, beta));
            cb(beta, "beta_sigmoid", il);
        } else {
            beta = ovra_reshape_4d(ctx0, build_lora_mm(layer.ssm_beta, cur), 1, dt, nst, ns);
            cb(beta, "beta", il);
            // Each kind gets its sigmoid once: qwen3next in the first branch, these three here,
            // and qwen35 after alpha. Only the place of the node in the graph differs.
            if (kind == hybrid_kind::qwen35moe || kind == hybrid_kind::clover_moe || kind == hybrid_kind::qwen4exp) {
                beta = ovra_sigmoid(ctx0, beta);
                cb(beta, "beta_sigmoid", il);
            }
            alpha = ovra_reshape_3d(ctx0, build_lora_mm(layer.ssm_alpha, cur), dt, nst, ns);
            cb(alpha, "alpha", il);
            if (kind == hybrid_kind::qwen35) {
                beta = ovra_sigmoid(ctx0, beta);
                cb(beta, "beta_sigmoid", il);
            }
        }

        // The input projections enter the graph together, so that a CPU run
        // takes them side by side rather than one between each of the
        // convolution's and the delta net's steps.
        ovra_build_forward_expand(gf, qkv);
        ovra_build_forward_expand(gf, z);
        ovra_build_forward_expand(gf, alpha);
        ovra_build_forward_expand(gf, beta);

        // Softplus is positive for any input, so the sign of the result is that of ssm_a. The
        // product is handed to the delta net as it is, without an exponential here.
        ovra_tensor* g = ovra_softplus(ctx0, ovra_add(ctx0, alpha, layer.ssm_dt_b));
        cb(g, "a_softplus", il);
        g = ovra_mul(ctx0, g, layer.ssm_a);
        cb(g, "gate", il);
        // The leading dimension of 1 gives one gate value for each value head, token and sequence,
        // the same shape as beta.
        g = ovra_reshape_4d(ctx0, g, 1, dt, nst, ns);

        const murel_memory_recurrent_context* rctx = inp->mctx;
        // The width of the joined q, k and v row: d_inner 4096 with 16 key heads of 128 gives 4096
        // + 2 * 16 * 128 = 8192. qkv and the stored convolution history must both have this width.
        const int64_t channels = d_inner + 2 * ng * ds;
        ovra_tensor* conv_states = rctx->get_r_l(il);
        ovra_tensor* ssm_states = rctx->get_s_l(il);
        // qwen4exp gathers its convolution rows once for two layers' inputs
        const bool replay = cparams.rs_replay;
        // In-place work is all or nothing: if one of the states fails the test, the whole layer
        // takes the gathering path. With replay, the three stores of pending inputs have to pass
        // as well.
        const bool in_place = kind != hybrid_kind::qwen4exp && rs_in_place(inp, conv_states) &&
                              rs_in_place(inp, ssm_states) &&
                              (!replay || (rs_in_place(inp, rctx->get_spk_l(il)) &&
                                           rs_in_place(inp, rctx->get_spv_l(il)) &&
                                           rs_in_place(inp, rctx->get_spgb_l(il))));
        // The history holds one column fewer than the kernel is wide, since the current token
        // fills the last one: a kernel of 4 keeps 3 earlier columns.
        const int64_t n_conv = layer.ssm_conv1d->ne[0] - 1;
        ovra_tensor* conv = nullptr;
        ovra_tensor* state = nullptr;
        if (in_place && replay) {
            // the column history and the pending inputs are read where they lie
            ovra_tensor* hist = build_rs_rows(inp, conv_states, int32_t(conv_states->ne[0]), int32_t(ns));
            // The reshape node is skipped when qkv already has a dimension for each sequence.
            ovra_tensor* x3 =
                qkv->ne[1] == nst && qkv->ne[2] == ns ? qkv : ovra_reshape_3d(ctx0, qkv, channels, nst, ns);
            ovra_tensor* conv_in = build_conv_input_hist(inp, conv_states, x3, n_conv, channels, il, hist);
            conv = ovra_ssm_conv(ctx0, conv_in, layer.ssm_conv1d);
            state = build_rs_rows(inp, ssm_states, int32_t(hparams.n_embd_s()), int32_t(ns));
        } else if (in_place) {
            ovra_tensor* rows = build_rs_rows(inp, conv_states, int32_t(hparams.n_embd_r()), int32_t(ns));
            // A stored row is n_conv columns of `channels` values, so n_embd_r() must equal n_conv
            // * channels: 3 * 8192 = 24576.
            rows = ovra_reshape_3d(ctx0, rows, n_conv, channels, ns);
            cb(rows, "conv_states", il);
            ovra_tensor* x3 =
                qkv->ne[1] == nst && qkv->ne[2] == ns ? qkv : ovra_reshape_3d(ctx0, qkv, channels, nst, ns);
            conv = ovra_ssm_conv_to_state(ctx0, rows, x3, layer.ssm_conv1d);
            state = build_rs_rows(inp, ssm_states, int32_t(hparams.n_embd_s()), int32_t(ns));
        } else {
            // This hook is given the kernel width, n_conv + 1, whereas build_conv_input_hist above
            // is given the history length.
            ovra_tensor* conv_in = conv_input(inp, conv_states, qkv, n_conv + 1, channels, il);
            conv = ovra_ssm_conv(ctx0, conv_in, layer.ssm_conv1d);
            state = build_rs(inp, ssm_states, int32_t(hparams.n_embd_s()), int32_t(ns));
        }
        // Each value head keeps an hv by hv matrix per sequence. With hv = 128 and 32 heads a
        // sequence needs 524288 values, which n_embd_s() has to match.
        state = ovra_reshape_4d(ctx0, state, hv, hv, dt, ns);
        cb(state, "state_predelta", il);
        cb(conv, "conv_output_raw", il);
        conv = ovra_silu(ctx0, conv);
        cb(conv, "conv_output_silu", il);

        const size_t es = ovra_element_size(conv);
        // Cuts the row at 0, kw and 2 * kw. With kw = 2048, queries take channels 0 to 2047, keys
        // 2048 to 4095 and values the rest.
        ovra_tensor* q = ovra_view_4d(ctx0, conv, ds, ng, nst, ns, ds * es, conv->nb[1], conv->nb[2], 0);
        ovra_tensor* k = ovra_view_4d(ctx0, conv, ds, ng, nst, ns, ds * es, conv->nb[1], conv->nb[2], kw * es);
        ovra_tensor* v = ovra_view_4d(ctx0, conv, hv, dt, nst, ns, hv * es, conv->nb[1], conv->nb[2], 2 * kw * es);
        cb(q, "q_conv", il);
        cb(k, "k_conv", il);
        cb(v, "v_conv", il);
        const float l2_eps = kind == hybrid_kind::clover_moe ? 1e-6f : norm_rms_eps;
        // Queries and keys are scaled to unit length per head, with the epsilon guarding a zero
        // vector; values keep their magnitude. The views skip over the other parts of the row, so
        // they are copied first.
        q = l2_norm_scaled(ctx0, ovra_cont(ctx0, q), l2_eps);
        k = l2_norm_scaled(ctx0, ovra_cont(ctx0, k), l2_eps);
        v = ovra_cont(ctx0, v);
        if (kind == hybrid_kind::qwen3next && dt != ng) {
            // Copies of key head j become value heads j*r .. j*r + r - 1.
            const int64_t r = dt / ng;
            auto repeat_heads = [&](ovra_tensor* t) {
                // The new dimension of 1 sits inside the key head dimension, so copies end up side
                // by side: with r = 2, heads 0, 1 become 0, 0, 1, 1 and not 0, 1, 0, 1. Tokens and
                // sequences are merged meanwhile to stay within four dimensions.
                ovra_tensor* t5 = ovra_reshape_4d(ctx0, t, ds, 1, ng, nst * ns);
                t5 = ovra_repeat_4d(ctx0, t5, ds, r, ng, nst * ns);
                return ovra_reshape_4d(ctx0, t5, ds, dt, nst, ns);
            };
            q = repeat_heads(q);
            k = repeat_heads(k);
        }
        cb(q, "q_conv_predelta", il);
        cb(k, "k_conv_predelta", il);
        cb(v, "v_conv_predelta", il);

        ovra_tensor* out = nullptr;
        // Only this path is given late_stores; on the other two the caller's vector is left
        // untouched.
        if (in_place && replay) {
            out = build_delta_net_replay(inp, ssm_states, q, k, v, g, beta, state, il, true, late_stores);
        } else if (in_place) {
            ovra_tensor* res_t = ovra_gated_delta_net_to_state(ctx0, q, k, v, g, beta, state);
            out = ovra_reshape_4d(ctx0, res_t, hv, dt, nst, ns);
            cb(out, "attn_output", il);
        } else {
            out = build_delta_net(inp, ssm_states, q, k, v, g, beta, state, il);
        }

        ovra_tensor* z4 = nullptr;
        if (kind == hybrid_kind::qwen35) {
            // Reads z as separate heads, taking the step between sequences as nst token rows, and
            // then copies it. The other kinds copy only when z is not contiguous.
            z4 = ovra_view_4d(ctx0, z, hv, dt, nst, ns, hv * ovra_element_size(z), z->nb[1],
                              z->nb[1] * size_t(nst), 0);
            z4 = ovra_cont(ctx0, z4);
        } else {
            z4 = ovra_reshape_4d(ctx0, ovra_is_contiguous(z) ? z : ovra_cont(ctx0, z), hv, dt, nst, ns);
        }
        // At this point the first dimension is hv, so the norm works on each value head separately
        // and not on the joined row.
        ovra_tensor* normed = rms(out, layer.ssm_norm, il);
        // qwen4exp gates the heads with a sigmoid, the others with SiLU
        ovra_tensor* zg = kind == hybrid_kind::qwen4exp ? ovra_sigmoid(ctx0, z4) : ovra_silu(ctx0, z4);
        ovra_tensor* gated = ovra_mul(ctx0, normed, zg);
        // Joins the heads again and flattens sequences into tokens, the two-dimensional form the
        // output projection and the caller's residual work with.
        gated = ovra_reshape_2d(ctx0, gated, hv * dt, n_tokens);
        if (kind != hybrid_kind::qwen35moe) cb(gated, "final_output", il);
        cur = build_lora_mm(layer.ssm_out, gated, layer.ssm_out_s);
        cb(cur, "linear_attn_out", il);
        return cur;
    }

    ovra_tensor* build_moe_ffn_shexp(ovra_tensor* cur, int il, const char* prefix = "") const {
        const murel_layer& layer = model.layers[size_t(il)];
        // The router tensor tells an expert layer from a dense one, so calling this for a dense
        // layer throws; build_dense_ffn is the method for those.
        if (layer.ffn_gate_inp == nullptr) throw std::runtime_error("MoE layer without a router");
        const std::string p = prefix;
        // The gating is always softmax with weight normalisation on. The configured expert scale
        // is used except for qwen4exp, which passes 0.
        ovra_tensor* moe = build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps,
                                         layer.ffn_down_exps, nullptr, n_expert, n_expert_used, LLM_FFN_SILU, true,
                                         kind == hybrid_kind::qwen4exp ? 0.0f : hparams.expert_weights_scale,
                                         LLM_EXPERT_GATING_FUNC_SOFTMAX, il, nullptr,
                                         layer.ffn_gate_up_exps, nullptr, nullptr, 1e-5f);
        cb(moe, (p + "ffn_moe_out").c_str(), il);
        // A layer without shared expert tensors ends here with the routed experts alone.
        if (layer.ffn_up_shexp == nullptr) return moe;
        ovra_tensor* sh = build_ffn(cur, layer.ffn_up_shexp, nullptr, layer.ffn_up_shexp_s, layer.ffn_gate_shexp,
                                    nullptr, layer.ffn_gate_shexp_s, layer.ffn_down_shexp, nullptr,
                                    layer.ffn_down_shexp_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(sh, (p + "ffn_shexp").c_str(), il);
        // The shared expert's gate is computed from the block input, not from the shared expert's
        // output. After the sigmoid it lies between 0 and 1, so it can only weaken the shared part
        // before it is added.
        ovra_tensor* sg = build_lora_mm(layer.ffn_gate_inp_shexp, cur);
        if (p.empty()) cb(sg, "shared_expert_gate", il);
        sg = ovra_sigmoid(ctx0, sg);
        cb(sg, (p + "shared_expert_gate_sigmoid").c_str(), il);
        sh = ovra_mul(ctx0, sh, sg);
        cb(sh, (p + "ffn_shexp_gated").c_str(), il);
        return ovra_add(ctx0, moe, sh);
    }

    // Has the same SiLU-gated parallel form as the shared expert, but its output is returned
    // without a sigmoid gate.
    ovra_tensor* build_dense_ffn(ovra_tensor* cur, int il) const {
        const murel_layer& layer = model.layers[size_t(il)];
        return build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                         layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    }
};
