/*
 * Builds the graph of gated delta-net layers: short convolutions over stored input columns, the
 * recurrence itself, and a mixer and a latent expert feed-forward. build_kda_mixer projects its
 * input to q, k and v, runs each through a short convolution, derives decay and write strength,
 * and hands the result to build_delta_net. With cparams.rs_replay set, convolution and recurrence
 * switch to variants that also keep recent inputs, so that a rollback can replay them. State lives
 * in the recurrent memory, in consecutive rows from get_head() on, one per sequence. Copies back
 * into it are added to gf explicitly, since no output depends on them.
 */
#include "delta-net-base.h"

#include "graph-helpers.h"
#include "murel-memory-recurrent.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

std::pair<ovra_tensor*, ovra_tensor*> llm_build_delta_net_base::build_delta_net_core(ovra_tensor* q, ovra_tensor* k,
                                                                                     ovra_tensor* v, ovra_tensor* g,
                                                                                     ovra_tensor* b,
                                                                                     ovra_tensor* s) const {
    const int64_t S_k = q->ne[0], H_k = q->ne[1], n_tok = q->ne[2], n_seqs = q->ne[3];
    const int64_t S_v = v->ne[0], H_v = v->ne[1];
    // q and k may have fewer heads than v as long as the count divides: 2 against 4 passes, 3
    // against 4 fails. g is one decay per head or one per channel, b is one value per head, and s
    // is one S_v by S_v matrix per value head.
    OVRA_ASSERT(S_k == S_v);
    OVRA_ASSERT(H_v % H_k == 0);
    OVRA_ASSERT(k->ne[0] == S_k && k->ne[1] == H_k && k->ne[2] == n_tok && k->ne[3] == n_seqs);
    OVRA_ASSERT(v->ne[0] == S_v && v->ne[1] == H_v && v->ne[2] == n_tok && v->ne[3] == n_seqs);
    OVRA_ASSERT(g->ne[0] == 1 || g->ne[0] == S_v);
    OVRA_ASSERT(g->ne[1] == H_v && g->ne[2] == n_tok && g->ne[3] == n_seqs);
    OVRA_ASSERT(b->ne[0] == 1 && b->ne[1] == H_v && b->ne[2] == n_tok && b->ne[3] == n_seqs);
    OVRA_ASSERT(s->ne[0] == S_v && s->ne[1] == S_v && s->ne[2] == H_v && s->ne[3] == n_seqs);

    // The op returns one tensor with the outputs first and the new states behind them. For S_v =
    // 2, H_v = 3, four tokens and one sequence, the outputs fill 2 * 3 * 4 = 24 values and the
    // state view starts at element 24 with 2 * 2 * 3 = 12 values. Both views depend on this
    // packing.
    ovra_tensor* res = ovra_gated_delta_net(ctx0, q, k, v, g, b, s, 1);
    const size_t es = ovra_element_size(res);
    ovra_tensor* out = ovra_view_4d(ctx0, res, S_v, H_v, n_tok, n_seqs, es * S_v, es * S_v * H_v,
                                    es * S_v * H_v * n_tok, 0);
    ovra_tensor* state = ovra_view_4d(ctx0, res, S_v, S_v, H_v, n_seqs, es * S_v, es * S_v * S_v,
                                      es * S_v * S_v * H_v, es * size_t(S_v * H_v * n_tok * n_seqs));
    return {out, state};
}

ovra_tensor* llm_build_delta_net_base::build_conv_input(llm_graph_input_rs* inp, ovra_tensor* conv_states_all,
                                                        ovra_tensor* x, int64_t d_conv, int64_t channels,
                                                        int il) const {
    const int64_t n_conv = d_conv - 1;
    // The stored layout depends on the mode: whole columns of channels with replay, n_conv values
    // per channel without. A state written in one mode cannot be read in the other.
    if (cparams.rs_replay) return build_conv_input_hist(inp, conv_states_all, x, n_conv, channels, il);
    const int64_t n_seqs = x->ne[2];
    ovra_tensor* states = build_rs(inp, conv_states_all, int32_t(hparams.n_embd_r()), int32_t(n_seqs));
    cb(states, "conv_states", il);
    states = ovra_reshape_3d(ctx0, states, n_conv, channels, n_seqs);
    cb(states, "conv_states_reshaped", il);
    ovra_tensor* xt = ovra_transpose(ctx0, x);
    cb(xt, "qkv_mixed_transposed", il);
    // A kernel of d_conv = 4 needs three earlier inputs for the first new token, so with 5 tokens
    // the joined length is 3 + 5 = 8. The stored states have time in dimension 0, hence the
    // transpose of x.
    ovra_tensor* conv_input = ovra_concat(ctx0, states, xt, 0);
    cb(conv_input, "conv_input", il);
    build_rs_store(inp, conv_states_all, conv_input, n_conv, 0);
    return conv_input;
}

ovra_tensor* llm_build_delta_net_base::build_delta_net(llm_graph_input_rs* inp, ovra_tensor* ssm_states_all,
                                                       ovra_tensor* q, ovra_tensor* k, ovra_tensor* v,
                                                       ovra_tensor* g, ovra_tensor* b, ovra_tensor* s,
                                                       int il) const {
    if (cparams.rs_replay) return build_delta_net_replay(inp, ssm_states_all, q, k, v, g, b, s, il);
    // This path overwrites the state and keeps no inputs to replay, so it cannot serve a context
    // that asks for rollback steps.
    OVRA_ASSERT(cparams.n_rs_seq == 0);
    auto [out, state] = build_delta_net_core(q, k, v, g, b, s);
    cb(out, "attn_output", il);
    cb(state, "new_state", il);
    const int64_t n_seqs = s->ne[3];
    const int64_t n_embd_s = hparams.n_embd_s();
    ovra_tensor* dst = ovra_view_2d(ctx0, ssm_states_all, n_embd_s, n_seqs, ssm_states_all->nb[1],
                                    size_t(inp->mctx->get_head()) * ssm_states_all->nb[1]);
    // Nothing downstream reads this copy, so it is added to the graph by hand; otherwise the new
    // state would not be written.
    ovra_build_forward_expand(gf, ovra_cpy(ctx0, state, dst));
    return out;
}

ovra_tensor* llm_build_delta_net_base::build_conv_input_hist(llm_graph_input_rs* inp, ovra_tensor* conv_states_all,
                                                             ovra_tensor* x, int64_t n_conv, int64_t channels, int il,
                                                             ovra_tensor* hist_rows, int64_t blk) const {
    const int64_t n_seq_tokens = ubatch.n_seq_tokens, n_seqs = ubatch.n_seqs;
    const int64_t head = inp->mctx->get_head();
    // Room for the window before a batch plus the longest batch that can be undone: n_conv = 3 and
    // n_rs_seq = 3 give 7 columns.
    const int64_t n_hist = n_conv + int64_t(cparams.n_rs_seq) + 1;
    OVRA_ASSERT(conv_states_all->ne[0] % (channels*n_hist) == 0);
    const int64_t n_blk = conv_states_all->ne[0] / (channels * n_hist);
    OVRA_ASSERT(blk >= 0 && blk < n_blk);
    OVRA_ASSERT(x->ne[0] == channels && x->ne[1] == n_seq_tokens && x->ne[2] == n_seqs);
    OVRA_ASSERT(n_conv <= inp->n_rep_cols);
    if (hist_rows == nullptr) {
        hist_rows = build_rs(inp, conv_states_all, int32_t(conv_states_all->ne[0]), int32_t(n_seqs));
    }
    OVRA_ASSERT(hist_rows->ne[0] == conv_states_all->ne[0] && hist_rows->ne[1] == n_seqs);

    ovra_tensor* hist = nullptr;
    if (n_blk == 1) {
        hist = ovra_reshape_3d(ctx0, hist_rows, channels, n_hist, n_seqs);
    } else {
        ovra_tensor* h4 = ovra_reshape_4d(ctx0, hist_rows, channels, n_hist, n_blk, n_seqs);
        hist = ovra_view_3d(ctx0, h4, channels, n_hist, n_seqs, h4->nb[1], h4->nb[3], size_t(blk) * h4->nb[2]);
    }
    cb(hist, "conv_hist", il);

    ovra_tensor* win_cols = inp->rep_cols_conv && inp->rep_cols_conv->ne[0] == n_conv ? inp->rep_cols_conv
                                                                                        : inp->rep_cols_extra;
    OVRA_ASSERT(win_cols && win_cols->ne[0] == n_conv);
    // The window is gathered by index rather than read from fixed columns, because after a
    // rollback the last valid inputs may sit earlier in the history, and at a different place for
    // each sequence.
    ovra_tensor* window = ovra_get_rows(ctx0, hist, win_cols);  // [channels, n_conv, n_seqs]
    ovra_tensor* joined = ovra_concat(ctx0, window, x, 1);
    ovra_tensor* conv_input = ovra_cont(ctx0, ovra_transpose(ctx0, joined));
    cb(conv_input, "conv_input", il);

    // A batch of 2 to n_rs_seq + 1 tokens can be undone in part, so the old window is stored along
    // with it; otherwise the last n_conv columns are enough. For n_conv = 3 and n_rs_seq = 3, a
    // batch of 3 stores 6 columns from column 0 of joined, and a batch of 10 stores columns 10 to
    // 12.
    const bool keep = n_seq_tokens >= 2 && n_seq_tokens <= int64_t(cparams.n_rs_seq) + 1;
    const int64_t n_cols = keep ? n_conv + n_seq_tokens : n_conv;
    ovra_tensor* src = ovra_view_3d(ctx0, joined, channels, n_cols, n_seqs, joined->nb[1], joined->nb[2],
                                    size_t(n_conv + n_seq_tokens - n_cols) * joined->nb[1]);
    const size_t es_s = ovra_element_size(conv_states_all);
    // Writing starts at column 0 of the block whatever n_cols is, so columns past n_cols keep
    // older values and the window indices must not point at them.
    ovra_tensor* dst = ovra_view_3d(ctx0, conv_states_all, channels, n_cols, n_seqs, size_t(channels) * es_s,
                                    conv_states_all->nb[1],
                                    size_t(head) * conv_states_all->nb[1] + size_t(blk * n_hist * channels) * es_s);
    ovra_build_forward_expand(gf, ovra_cpy(ctx0, src, dst));
    return conv_input;
}

ovra_tensor* llm_build_delta_net_base::build_delta_net_replay(llm_graph_input_rs* inp, ovra_tensor* ssm_states_all,
                                                              ovra_tensor* q, ovra_tensor* k, ovra_tensor* v,
                                                              ovra_tensor* g, ovra_tensor* b, ovra_tensor* s,
                                                              int il, bool in_place,
                                                              std::vector<ovra_tensor*>* stores) const {
    const murel_memory_recurrent_context* rctx = inp->mctx;
    const int64_t R = int64_t(cparams.n_rs_seq) + 1;
    const int64_t head = rctx->get_head();
    const int64_t gw = g->ne[0];
    const int64_t S_k = k->ne[0], H_k = k->ne[1], S_v = v->ne[0], H_v = v->ne[1];
    const int64_t n_seq_tokens = q->ne[2], n_seqs = q->ne[3];

    ovra_tensor* spk = rctx->get_spk_l(il);
    ovra_tensor* spv = rctx->get_spv_l(il);
    ovra_tensor* spgb = rctx->get_spgb_l(il);
    // the caller checked the states; the pending rows must be as plain
    OVRA_ASSERT(!in_place || (rs_in_place(inp, spk) && rs_in_place(inp, spv) && rs_in_place(inp, spgb)));
    auto pending = [&](ovra_tensor* t, int64_t ne0, int64_t ne1, int64_t cols) {
        ovra_tensor* rows = in_place ? build_rs_rows(inp, t, int32_t(t->ne[0]), int32_t(n_seqs))
                                     : build_rs(inp, t, int32_t(t->ne[0]), int32_t(n_seqs));
        return ovra_reshape_4d(ctx0, rows, ne0, ne1, cols, n_seqs);
    };
    ovra_tensor* pk = pending(spk, S_k, H_k, R);
    ovra_tensor* pv = pending(spv, S_v, H_v, R);
    // Decay and write strength share one tensor: R columns of g, then R columns of b, each column
    // gw values wide per head.
    ovra_tensor* pgb = pending(spgb, gw, H_v, 2 * R);

    // The same 2 to R test as in build_conv_input_hist. The two must agree, or convolution and
    // recurrence would differ on which batches can be rolled back.
    const bool keep = n_seq_tokens >= 2 && n_seq_tokens <= R;
    ovra_tensor* res_t = nullptr;
    if (in_place) {
        res_t = ovra_gated_delta_net_replay_to_state(ctx0, q, k, v, g, b, s, pk, pv, pgb, inp->rep_n, keep);
        // before the stores below overwrite the pending rows it reads
        ovra_build_forward_expand(gf, res_t);
    } else {
        res_t = ovra_gated_delta_net_replay(ctx0, q, k, v, g, b, s, pk, pv, pgb, inp->rep_n, keep);
    }
    const size_t es = ovra_element_size(res_t);
    ovra_tensor* out = ovra_view_4d(ctx0, res_t, S_v, H_v, n_seq_tokens, n_seqs, es * S_v, es * S_v * H_v,
                                    es * S_v * H_v * n_seq_tokens, 0);
    cb(out, "attn_output", il);

    // In place, the op writes the new state into the memory itself; only the other variant has a
    // state behind the outputs that must be copied back.
    if (!in_place) {
        const int64_t n_embd_s = hparams.n_embd_s();
        ovra_tensor* state = ovra_view_2d(ctx0, res_t, n_embd_s, n_seqs, es * n_embd_s,
                                          es * size_t(S_v * H_v * n_seq_tokens * n_seqs));
        ovra_tensor* sdst = ovra_view_2d(ctx0, ssm_states_all, n_embd_s, n_seqs, ssm_states_all->nb[1],
                                         size_t(head) * ssm_states_all->nb[1]);
        ovra_build_forward_expand(gf, ovra_cpy(ctx0, state, sdst));
    }

    // the first tokens of the batch become the pending inputs a later rollback replays
    const int64_t n_keep = std::min(R, n_seq_tokens);
    // a pending column holds one block of bw values per head
    auto store = [&](ovra_tensor* src, ovra_tensor* t, int64_t bw, int64_t col_off) {
        const size_t et = ovra_element_size(t);
        const int64_t nh = src->ne[1];
        ovra_tensor* from = ovra_view_4d(ctx0, src, src->ne[0], nh, n_keep, n_seqs, src->nb[1], src->nb[2],
                                         src->nb[3], 0);
        // The column stride uses bw, not the source width, since b has one value per head but sits
        // in a column gw wide. With gw = 64, 8 heads and R = 4, b begins 4 * 64 * 8 = 2048
        // elements into the row and fills one slot of every 64.
        ovra_tensor* to = ovra_view_4d(ctx0, t, src->ne[0], nh, n_keep, n_seqs, size_t(bw) * et,
                                       size_t(bw * nh) * et, t->nb[1],
                                       size_t(head) * t->nb[1] + size_t(col_off * bw * nh) * et);
        ovra_tensor* copy = ovra_cpy(ctx0, from, to);
        if (stores != nullptr) {
            stores->push_back(copy);
        } else {
            ovra_build_forward_expand(gf, copy);
        }
    };
    store(k, spk, S_k, 0);
    store(v, spv, S_v, 0);
    store(g, spgb, gw, 0);
    store(b, spgb, gw, R);
    return out;
}

ovra_tensor* llm_build_delta_net_base::build_short_conv(llm_graph_input_rs* inp, ovra_tensor* conv_all,
                                                        ovra_tensor* conv_rows, int64_t blk, ovra_tensor* y,
                                                        ovra_tensor* kernel, int64_t d_conv, int64_t d_head,
                                                        int64_t n_head, int64_t n_seq_tokens, int64_t n_seqs,
                                                        int il) const {
    const int64_t n_conv = d_conv - 1, C = d_head * n_head;
    y = ovra_reshape_3d(ctx0, y, C, n_seq_tokens, n_seqs);
    ovra_tensor* xin = nullptr;
    if (cparams.rs_replay) {
        xin = build_conv_input_hist(inp, conv_all, y, n_conv, C, il, conv_rows, blk);
    } else {
        const size_t es = ovra_element_size(conv_rows);
        // Without replay a row holds three blocks of n_conv by C values, for q, k and v, which
        // explains the 3 in the sequence stride. With n_conv = 3 and C = 512, block 1 starts at
        // element 1536 and the next sequence at 4608.
        ovra_tensor* prev = ovra_view_3d(ctx0, conv_rows, n_conv, C, n_seqs, size_t(n_conv) * es,
                                         size_t(3 * C * n_conv) * es, size_t(blk * C * n_conv) * es);
        xin = ovra_concat(ctx0, prev, ovra_transpose(ctx0, y), 0);
        build_rs_store(inp, conv_all, xin, n_conv, size_t(C * n_conv * blk) * ovra_element_size(conv_all));
    }
    // One filter of d_conv taps per channel. The filter uses up the n_conv stored inputs, so
    // n_conv + n_seq_tokens inputs give n_seq_tokens outputs and the reshape below fits.
    ovra_tensor* z = ovra_ssm_conv(ctx0, xin, ovra_reshape_2d(ctx0, kernel, d_conv, C));
    z = ovra_silu(ctx0, ovra_reshape_2d(ctx0, z, C, n_seq_tokens * n_seqs));
    return ovra_reshape_4d(ctx0, z, d_head, n_head, n_seq_tokens, n_seqs);
}

ovra_tensor* llm_build_delta_net_base::build_projected_short_conv(llm_graph_input_rs* inp, ovra_tensor* conv_all,
                                                                  ovra_tensor* conv_rows, int64_t blk, ovra_tensor* x,
                                                                  ovra_tensor* w, ovra_tensor* kernel, int64_t d_conv,
                                                                  int64_t d_head, int64_t n_head, int64_t n_seq_tokens,
                                                                  int64_t n_seqs, int il) const {
    return build_short_conv(inp, conv_all, conv_rows, blk, ovra_mul_mat(ctx0, w, x), kernel, d_conv, d_head, n_head,
                            n_seq_tokens, n_seqs, il);
}

ovra_tensor* llm_build_delta_net_base::build_kda_mixer(ovra_tensor* cur, const murel_layer& layer,
                                                       llm_graph_input_rs* inp, int64_t d_conv, int64_t d_head,
                                                       int64_t n_head, int64_t n_inner, int64_t n_seq_tokens,
                                                       int64_t n_seqs, int il, const kda_mixer_opts& opts) const {
    const murel_memory_recurrent_context* rctx = inp->mctx;
    const int64_t T = cur->ne[1];
    const float eps = hparams.f_norm_rms_eps;
    const std::string pfx = opts.prefix;
    const auto name = [&](ovra_tensor* t, const char* n) { cb(t, (pfx + n).c_str(), il); };
    ovra_tensor* conv_all = rctx->get_r_l(il);
    ovra_tensor* conv_rows = build_rs(inp, conv_all, int32_t(conv_all->ne[0]), int32_t(n_seqs));
    auto conv = [&](int64_t blk, ovra_tensor* w, ovra_tensor* kernel, const char* n) {
        ovra_tensor* c = build_projected_short_conv(inp, conv_all, conv_rows, blk, cur, w, kernel, d_conv, d_head,
                                                    n_head, n_seq_tokens, n_seqs, il);
        name(c, n);
        return c;
    };
    // The block numbers 0, 1 and 2 are the layout of the stored row; swapping them would feed one
    // projection the history of another.
    ovra_tensor* qc = conv(0, layer.wq, layer.ssm_conv1d_q, "_q_conv");
    ovra_tensor* kc = conv(1, layer.wk, layer.ssm_conv1d_k, "_k_conv");
    ovra_tensor* vc = conv(2, layer.wv, layer.ssm_conv1d_v, "_v_conv");

    // per-channel log-decay, negative with a negative per-head factor
    ovra_tensor* r = ovra_mul_mat(ctx0, layer.ssm_f_a, cur);
    if (layer.ssm_f_b) r = ovra_mul_mat(ctx0, layer.ssm_f_b, r);
    r = ovra_add(ctx0, r, layer.ssm_dt_b);
    ovra_tensor* a = ovra_reshape_3d(ctx0, layer.ssm_a, 1, n_head, 1);
    const float bound = hparams.kda_gate_lower_bound;
    ovra_tensor* g = nullptr;
    // A finite negative bound keeps the log-decay between it and 0: with bound -4 and ra = 0, g is
    // -2. negate_decay matters only in this branch.
    if (bound > -std::numeric_limits<float>::infinity()) {
        ovra_tensor* ra = ovra_mul(ctx0, ovra_reshape_3d(ctx0, r, d_head, n_head, T), a);
        g = ovra_scale(ctx0, ovra_sigmoid(ctx0, opts.negate_decay ? ovra_neg(ctx0, ra) : ra), bound);
    } else if (opts.log_sigmoid_decay) {
        ovra_tensor* ra = ovra_mul(ctx0, ovra_reshape_3d(ctx0, r, d_head, n_head, T), a);
        // This is log(sigmoid(ra)): ra = 0 gives -0.693, a decay factor of 0.5.
        g = ovra_neg(ctx0, ovra_softplus(ctx0, ovra_neg(ctx0, ra)));
    } else {
        g = ovra_mul(ctx0, ovra_reshape_3d(ctx0, ovra_softplus(ctx0, r), d_head, n_head, T), a);
    }
    name(g, "_g1");
    g = ovra_reshape_4d(ctx0, g, d_head, n_head, n_seq_tokens, n_seqs);
    ovra_tensor* bl = ovra_reshape_4d(ctx0, ovra_mul_mat(ctx0, layer.ssm_beta, cur), 1, n_head, n_seq_tokens, n_seqs);
    if (opts.v_gate) {
        // sigmoid(b + r) / sigmoid(b) in log space: softplus(-b) - softplus(-(b + r))
        ovra_tensor* rl = ovra_reshape_4d(ctx0, ovra_mul_mat(ctx0, opts.v_gate, cur), 1, n_head, n_seq_tokens,
                                          n_seqs);
        // The product with beta then amounts to sigmoid(b + r). For b = 0 and r = 2 the factor is
        // 0.881 / 0.5 = 1.76. A plain quotient would become 0 / 0 once b is so negative that both
        // sigmoids underflow, while softplus stays finite.
        ovra_tensor* ls = ovra_sub(ctx0, ovra_softplus(ctx0, ovra_neg(ctx0, bl)),
                                   ovra_softplus(ctx0, ovra_neg(ctx0, ovra_add(ctx0, bl, rl))));
        vc = ovra_mul(ctx0, vc, ovra_exp(ctx0, ls));
        name(vc, "_v_scaled");
    }
    ovra_tensor* beta = ovra_sigmoid(ctx0, bl);
    name(beta, "_beta");

    ovra_tensor* s_all = rctx->get_s_l(il);
    ovra_tensor* state = build_rs(inp, s_all, int32_t(hparams.n_embd_s()), int32_t(n_seqs));
    state = ovra_reshape_4d(ctx0, state, d_head, d_head, n_head, n_seqs);
    const float sum_eps = opts.l2_sum_eps > 0.0f ? opts.l2_sum_eps : eps;
    // A positive l2_eps takes precedence over l2_sum_eps, and without either the RMS epsilon is
    // used. q and k are normalised, v is not.
    ovra_tensor* q = opts.l2_eps > 0.0f ? ovra_l2_norm(ctx0, qc, opts.l2_eps) : l2_norm_scaled(ctx0, qc, sum_eps);
    ovra_tensor* k = opts.l2_eps > 0.0f ? ovra_l2_norm(ctx0, kc, opts.l2_eps) : l2_norm_scaled(ctx0, kc, sum_eps);
    ovra_tensor* o = ovra_cont(ctx0, build_delta_net(inp, s_all, q, k, vc, g, beta, state, il));
    name(o, "_scan_out");

    ovra_tensor* og = nullptr;
    if (layer.ssm_g) {
        og = ovra_mul_mat(ctx0, layer.ssm_g, cur);
    } else {
        og = ovra_mul_mat(ctx0, layer.ssm_g_a, cur);
        if (layer.ssm_g_b) og = ovra_mul_mat(ctx0, layer.ssm_g_b, og);
    }
    og = ovra_reshape_3d(ctx0, og, d_head, n_head, T);
    name(og, "_g2");
    // Normalised per head and before the gate, so that the norm does not undo the gate's scaling.
    ovra_tensor* on = ovra_mul(ctx0, ovra_rms_norm(ctx0, ovra_reshape_3d(ctx0, o, d_head, n_head, T), eps),
                               layer.ssm_norm);
    name(on, "_normed");
    ovra_tensor* gated = ovra_reshape_2d(ctx0, ovra_cont(ctx0, ovra_mul(ctx0, on, ovra_sigmoid(ctx0, og))), n_inner, T);
    ovra_tensor* out = ovra_mul_mat(ctx0, layer.wo, gated);
    name(out, "_out");
    return out;
}

ovra_tensor* llm_build_delta_net_base::build_latent_moe_ffn(ovra_tensor* t, const murel_layer& layer, int il) const {
    const murel_hparams& hp = hparams;
    ovra_tensor* xe = layer.ffn_latent_down ? ovra_mul_mat(ctx0, layer.ffn_latent_down, t) : t;
    // The router scores the full-width t while the experts run on xe, which may be reduced, so the
    // scores are computed here and handed over. The number of experts used is that of layer 0,
    // whatever il is.
    ovra_tensor* logits = ovra_mul_mat(ctx0, layer.ffn_gate_inp, t);
    cb(logits, "ffn_moe_logits", il);
    ovra_tensor* e = build_moe_ffn(xe, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps,
                                   layer.ffn_down_exps, layer.ffn_exp_probs_b, hp.n_expert, hp.n_expert_used(0),
                                   LLM_FFN_SITU, hp.expert_weights_norm, hp.expert_weights_scale,
                                   hp.expert_gating_func, il, logits);
    cb(e, "ffn_moe_out", il);
    if (layer.ffn_post_exp_norm) e = ovra_mul(ctx0, ovra_rms_norm(ctx0, e, hp.f_norm_rms_eps), layer.ffn_post_exp_norm);
    // Brought back to the width of t before the shared experts, which read t directly, are added;
    // in the other order the sizes would not match.
    if (layer.ffn_latent_up) e = ovra_mul_mat(ctx0, layer.ffn_latent_up, e);
    if (layer.ffn_gate_shexp) {
        ovra_tensor* s = ovra_mul_mat(ctx0, layer.ffn_down_shexp,
                                      build_situ_glu(ctx0, ovra_mul_mat(ctx0, layer.ffn_gate_shexp, t),
                                                     ovra_mul_mat(ctx0, layer.ffn_up_shexp, t), hp.situ_beta,
                                                     hp.situ_linear_beta));
        cb(s, "ffn_shexp", il);
        e = ovra_add(ctx0, e, s);
    }
    cb(e, "ffn_out", il);
    return e;
}
