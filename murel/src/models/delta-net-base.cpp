#include "delta-net-base.h"

#include "murel-memory-recurrent.h"

#include <algorithm>
#include <stdexcept>

std::pair<ovra_tensor*, ovra_tensor*> llm_build_delta_net_base::build_delta_net_core(ovra_tensor* q, ovra_tensor* k,
                                                                                     ovra_tensor* v, ovra_tensor* g,
                                                                                     ovra_tensor* b,
                                                                                     ovra_tensor* s) const {
    const int64_t S_k = q->ne[0], H_k = q->ne[1], n_tok = q->ne[2], n_seqs = q->ne[3];
    const int64_t S_v = v->ne[0], H_v = v->ne[1];
    OVRA_ASSERT(S_k == S_v);
    OVRA_ASSERT(H_v % H_k == 0);
    OVRA_ASSERT(k->ne[0] == S_k && k->ne[1] == H_k && k->ne[2] == n_tok && k->ne[3] == n_seqs);
    OVRA_ASSERT(v->ne[0] == S_v && v->ne[1] == H_v && v->ne[2] == n_tok && v->ne[3] == n_seqs);
    OVRA_ASSERT(g->ne[0] == 1 || g->ne[0] == S_v);
    OVRA_ASSERT(g->ne[1] == H_v && g->ne[2] == n_tok && g->ne[3] == n_seqs);
    OVRA_ASSERT(b->ne[0] == 1 && b->ne[1] == H_v && b->ne[2] == n_tok && b->ne[3] == n_seqs);
    OVRA_ASSERT(s->ne[0] == S_v && s->ne[1] == S_v && s->ne[2] == H_v && s->ne[3] == n_seqs);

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
    if (cparams.rs_replay) return build_conv_input_hist(inp, conv_states_all, x, n_conv, channels, il);
    const int64_t n_seqs = x->ne[2];
    ovra_tensor* states = build_rs(inp, conv_states_all, int32_t(hparams.n_embd_r()), int32_t(n_seqs));
    cb(states, "conv_states", il);
    states = ovra_reshape_3d(ctx0, states, n_conv, channels, n_seqs);
    cb(states, "conv_states_reshaped", il);
    ovra_tensor* xt = ovra_transpose(ctx0, x);
    cb(xt, "qkv_mixed_transposed", il);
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
    OVRA_ASSERT(cparams.n_rs_seq == 0);
    auto [out, state] = build_delta_net_core(q, k, v, g, b, s);
    cb(out, "attn_output", il);
    cb(state, "new_state", il);
    const int64_t n_seqs = s->ne[3];
    const int64_t n_embd_s = hparams.n_embd_s();
    ovra_tensor* dst = ovra_view_2d(ctx0, ssm_states_all, n_embd_s, n_seqs, ssm_states_all->nb[1],
                                    size_t(inp->mctx->get_head()) * ssm_states_all->nb[1]);
    ovra_build_forward_expand(gf, ovra_cpy(ctx0, state, dst));
    return out;
}

ovra_tensor* llm_build_delta_net_base::build_conv_input_hist(llm_graph_input_rs* inp, ovra_tensor* conv_states_all,
                                                             ovra_tensor* x, int64_t n_conv, int64_t channels, int il,
                                                             ovra_tensor* hist_rows, int64_t blk) const {
    const int64_t n_seq_tokens = ubatch.n_seq_tokens, n_seqs = ubatch.n_seqs;
    const int64_t head = inp->mctx->get_head();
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
    ovra_tensor* window = ovra_get_rows(ctx0, hist, win_cols);  // [channels, n_conv, n_seqs]
    ovra_tensor* joined = ovra_concat(ctx0, window, x, 1);
    ovra_tensor* conv_input = ovra_cont(ctx0, ovra_transpose(ctx0, joined));
    cb(conv_input, "conv_input", il);

    const bool keep = n_seq_tokens >= 2 && n_seq_tokens <= int64_t(cparams.n_rs_seq) + 1;
    const int64_t n_cols = keep ? n_conv + n_seq_tokens : n_conv;
    ovra_tensor* src = ovra_view_3d(ctx0, joined, channels, n_cols, n_seqs, joined->nb[1], joined->nb[2],
                                    size_t(n_conv + n_seq_tokens - n_cols) * joined->nb[1]);
    const size_t es_s = ovra_element_size(conv_states_all);
    ovra_tensor* dst = ovra_view_3d(ctx0, conv_states_all, channels, n_cols, n_seqs, size_t(channels) * es_s,
                                    conv_states_all->nb[1],
                                    size_t(head) * conv_states_all->nb[1] + size_t(blk * n_hist * channels) * es_s);
    ovra_build_forward_expand(gf, ovra_cpy(ctx0, src, dst));
    return conv_input;
}

ovra_tensor* llm_build_delta_net_base::build_delta_net_replay(llm_graph_input_rs* inp, ovra_tensor* ssm_states_all,
                                                              ovra_tensor* q, ovra_tensor* k, ovra_tensor* v,
                                                              ovra_tensor* g, ovra_tensor* b, ovra_tensor* s,
                                                              int il) const {
    const murel_memory_recurrent_context* rctx = inp->mctx;
    const int64_t R = int64_t(cparams.n_rs_seq) + 1;
    const int64_t head = rctx->get_head();
    const int64_t gw = g->ne[0];
    const int64_t S_k = k->ne[0], H_k = k->ne[1], S_v = v->ne[0], H_v = v->ne[1];
    const int64_t n_seq_tokens = q->ne[2], n_seqs = q->ne[3];

    ovra_tensor* spk = rctx->get_spk_l(il);
    ovra_tensor* spv = rctx->get_spv_l(il);
    ovra_tensor* spgb = rctx->get_spgb_l(il);
    auto pending = [&](ovra_tensor* t, int64_t ne0, int64_t ne1, int64_t cols) {
        ovra_tensor* rows = build_rs(inp, t, int32_t(t->ne[0]), int32_t(n_seqs));
        return ovra_reshape_4d(ctx0, rows, ne0, ne1, cols, n_seqs);
    };
    ovra_tensor* pk = pending(spk, S_k, H_k, R);
    ovra_tensor* pv = pending(spv, S_v, H_v, R);
    ovra_tensor* pgb = pending(spgb, gw, H_v, 2 * R);

    const bool keep = n_seq_tokens >= 2 && n_seq_tokens <= R;
    ovra_tensor* res_t = ovra_gated_delta_net_replay(ctx0, q, k, v, g, b, s, pk, pv, pgb, inp->rep_n, keep);
    const size_t es = ovra_element_size(res_t);
    ovra_tensor* out = ovra_view_4d(ctx0, res_t, S_v, H_v, n_seq_tokens, n_seqs, es * S_v, es * S_v * H_v,
                                    es * S_v * H_v * n_seq_tokens, 0);
    cb(out, "attn_output", il);

    const int64_t n_embd_s = hparams.n_embd_s();
    ovra_tensor* state = ovra_view_2d(ctx0, res_t, n_embd_s, n_seqs, es * n_embd_s,
                                      es * size_t(S_v * H_v * n_seq_tokens * n_seqs));
    ovra_tensor* sdst = ovra_view_2d(ctx0, ssm_states_all, n_embd_s, n_seqs, ssm_states_all->nb[1],
                                     size_t(head) * ssm_states_all->nb[1]);
    ovra_build_forward_expand(gf, ovra_cpy(ctx0, state, sdst));

    // the first tokens of the batch become the pending inputs a later rollback replays
    const int64_t n_keep = std::min(R, n_seq_tokens);
    // a pending column holds one block of bw values per head
    auto store = [&](ovra_tensor* src, ovra_tensor* t, int64_t bw, int64_t col_off) {
        const size_t et = ovra_element_size(t);
        const int64_t nh = src->ne[1];
        ovra_tensor* from = ovra_view_4d(ctx0, src, src->ne[0], nh, n_keep, n_seqs, src->nb[1], src->nb[2],
                                         src->nb[3], 0);
        ovra_tensor* to = ovra_view_4d(ctx0, t, src->ne[0], nh, n_keep, n_seqs, size_t(bw) * et,
                                       size_t(bw * nh) * et, t->nb[1],
                                       size_t(head) * t->nb[1] + size_t(col_off * bw * nh) * et);
        ovra_build_forward_expand(gf, ovra_cpy(ctx0, from, to));
    };
    store(k, spk, S_k, 0);
    store(v, spv, S_v, 0);
    store(g, spgb, gw, 0);
    store(b, spgb, gw, R);
    return out;
}
