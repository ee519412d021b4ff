// The Mamba-1 and Mamba-2 mixers shared by the state-space architectures and
// hybrids, and the load-time checks of their sizes.
#include "mamba-base.h"

#include "archs-mq.h"
#include "murel-memory-recurrent.h"

#include <algorithm>
#include <stdexcept>

namespace {

// Builds two recurrent mixers that follow one path: project the input, convolve it together with a
// stored tail, run a state scan, gate the result and project back. Each sequence keeps a
// convolution tail and a scan state in the recurrent memory; both are read at the start of a block
// and written back by copy nodes added to the graph. The batch must split into sequences of equal
// length, since tensors are shaped as tokens by sequences, and this check enforces that before any
// reshape. A separate load-time check refuses sizes that the builders would divide by.
void check_ubatch(const murel_ubatch& ub) {
    if (ub.n_seqs == 0) throw std::runtime_error("n_seqs != 0");
    if (!ub.equal_seqs()) throw std::runtime_error("ubatch.equal_seqs()");
    if (ub.n_tokens != ub.n_seq_tokens * ub.n_seqs) {
        throw std::runtime_error("ubatch.n_tokens == n_seq_tokens * n_seqs");
    }
}

}  // namespace

// Takes the batch as one flat run of tokens, works on it as T tokens for each of S sequences, and
// returns it flat again. The channel count is d_inner throughout, and the state holds d_state
// values a channel.
ovra_tensor* llm_build_mamba_base::build_mamba_layer(llm_graph_input_rs* inp, ovra_tensor* x, const murel_ubatch& ub,
                                                     int il) const {
    const murel_layer& l = model.layers[size_t(il)];
    const murel_memory_recurrent_context* rctx = inp->mctx;
    const int64_t d_conv = hparams.ssm_d_conv, d_inner = hparams.ssm_d_inner, d_state = hparams.ssm_d_state;
    const int64_t dt_rank = hparams.ssm_dt_rank;
    const int64_t T = ub.n_seq_tokens, S = ub.n_seqs;
    check_ubatch(ub);

    ovra_tensor* conv_all = rctx->get_r_l(il);
    ovra_tensor* ssm_all = rctx->get_s_l(il);
    const size_t es = sizeof(float);
    // The first memory row of this batch; the new tails and states are written from here on, one
    // row a sequence.
    const size_t head = rctx->get_head();

    ovra_tensor* conv = build_rs(inp, conv_all, int32_t(hparams.n_embd_r()), int32_t(S));
    conv = ovra_reshape_3d(ctx0, ovra_cont(ctx0, conv), d_conv - 1, d_inner, S);

    // The projection yields 2 * d_inner channels: the first half goes through convolution and
    // scan, the second half becomes the gate.
    ovra_tensor* xz = build_lora_mm(l.ssm_in, ovra_reshape_3d(ctx0, x, n_embd, T, S), l.ssm_in_s);
    ovra_tensor* xs = ovra_view_3d(ctx0, xz, d_inner, T, S, xz->nb[1], xz->nb[2], 0);
    ovra_tensor* z = ovra_view_3d(ctx0, xz, d_inner, T, S, xz->nb[1], xz->nb[2], size_t(d_inner) * es);

    // The convolution runs over the stored tail followed by this block's columns; the new tail goes back.
    ovra_tensor* conv_x = ovra_concat(ctx0, conv, ovra_transpose(ctx0, xs), 0);
    // Skipping T columns leaves the last d_conv - 1. With d_conv = 4 and T = 5 there are 3 + 5 = 8
    // columns and the tail is 5 to 7; with T = 1 it is 1 to 3, two old columns and the new one.
    ovra_tensor* tail =
        ovra_view_3d(ctx0, conv_x, d_conv - 1, d_inner, S, conv_x->nb[1], conv_x->nb[2], size_t(T) * es);
    ovra_tensor* tail_dst =
        ovra_view_1d(ctx0, conv_all, (d_conv - 1) * d_inner * S, head * size_t((d_conv - 1) * d_inner) * es);
    // No later node uses this copy, so it has to be added to the graph explicitly or the tail
    // would not be stored.
    ovra_build_forward_expand(gf, ovra_cpy(ctx0, tail, tail_dst));
    xs = ovra_ssm_conv(ctx0, conv_x, l.ssm_conv1d);
    xs = ovra_silu(ctx0, ovra_add(ctx0, xs, l.ssm_conv1d_b));

    // One projection yields the time step, B and C side by side. With dt_rank 160 and d_state 16,
    // B starts at entry 160 and C at 176.
    ovra_tensor* x_db = build_lora_mm(l.ssm_x, xs);
    ovra_tensor* dt = ovra_view_3d(ctx0, x_db, dt_rank, T, S, x_db->nb[1], x_db->nb[2], 0);
    ovra_tensor* B = ovra_view_4d(ctx0, x_db, d_state, 1, T, S, size_t(d_state) * es, x_db->nb[1], x_db->nb[2],
                                  size_t(dt_rank) * es);
    ovra_tensor* C = ovra_view_4d(ctx0, x_db, d_state, 1, T, S, size_t(d_state) * es, x_db->nb[1], x_db->nb[2],
                                  size_t(dt_rank + d_state) * es);
    // The norms run if the flag asks for them, even with null weights, or if all three weights
    // exist. Views are made contiguous before being normed.
    if (hparams.ssm_dt_b_c_rms || (l.ssm_dt_norm && l.ssm_b_norm && l.ssm_c_norm)) {
        dt = build_norm(ovra_cont(ctx0, dt), l.ssm_dt_norm, nullptr, LLM_NORM_RMS, il);
        B = build_norm(ovra_cont(ctx0, B), l.ssm_b_norm, nullptr, LLM_NORM_RMS, il);
        C = build_norm(ovra_cont(ctx0, C), l.ssm_c_norm, nullptr, LLM_NORM_RMS, il);
    } else {
        dt = ovra_cont(ctx0, dt);
    }
    // Widens the time step from dt_rank to one value a channel and adds its bias.
    dt = ovra_add(ctx0, build_lora_mm(l.ssm_dt, dt), l.ssm_dt_b);
    ovra_tensor* x4 = ovra_reshape_4d(ctx0, xs, 1, d_inner, T, S);

    // One head of size 1 a channel; the scan reads each sequence's state from its slot.
    auto scan = [&](ovra_context* ctx, ovra_tensor* states, ovra_tensor* ids) {
        ovra_tensor* s4 = ovra_reshape_4d(ctx, states, d_state, 1, d_inner, states->ne[1]);
        return ovra_ssm_scan(ctx, s4, x4, dt, l.ssm_a, B, C, ids, 1);
    };
    ovra_tensor* y_s = build_rs(inp, ssm_all, int32_t(hparams.n_embd_s()), int32_t(S), scan);
    const int64_t n_y = d_inner * T * S;
    // The scan returns one flat buffer, outputs first and final states after them, so the states
    // begin n_y floats in.
    ovra_tensor* states = ovra_view_1d(ctx0, y_s, d_state * d_inner * S, size_t(n_y) * es);
    ovra_tensor* states_dst = ovra_view_1d(ctx0, ssm_all, d_state * d_inner * S, head * size_t(d_state * d_inner) * es);
    ovra_build_forward_expand(gf, ovra_cpy(ctx0, states, states_dst));

    ovra_tensor* y = ovra_view_3d(ctx0, y_s, d_inner, T, S, size_t(d_inner) * es, size_t(d_inner * T) * es, 0);
    // A learned direct path from the convolved input to the output, added beside the scan's
    // result.
    y = ovra_add(ctx0, y, ovra_mul(ctx0, xs, l.ssm_d));
    y = ovra_swiglu_split(ctx0, ovra_cont(ctx0, z), y);
    ovra_tensor* out = build_lora_mm(l.ssm_out, y, l.ssm_out_s);
    // T * S equals the batch's token count, as checked at the top, so the result lines up with the
    // caller's rows.
    return ovra_reshape_2d(ctx0, out, n_embd, T * S);
}

// Differs from the other mixer in three ways: B and C pass through the convolution with the input,
// channels are grouped into heads that share one time step, and several state snapshots a sequence
// can be kept.
ovra_tensor* llm_build_mamba_base::build_mamba2_layer(llm_graph_input_rs* inp, ovra_tensor* x, const murel_ubatch& ub,
                                                      int il) const {
    const murel_layer& l = model.layers[size_t(il)];
    const murel_memory_recurrent_context* rctx = inp->mctx;
    const int64_t d_conv = hparams.ssm_d_conv, d_inner = hparams.ssm_d_inner, d_state = hparams.ssm_d_state;
    // The head count is held in the field that the other mixer uses as its time-step rank.
    const int64_t n_head = hparams.ssm_dt_rank, n_group = hparams.ssm_n_group;
    const int64_t T = ub.n_seq_tokens, S = ub.n_seqs;
    check_ubatch(ub);
    // the load steps refuse these sizes; a builder must not divide by them
    if (n_head == 0 || n_group == 0 || d_inner % n_head != 0 || d_inner % n_group != 0) {
        throw std::runtime_error("d_inner % n_head == 0 && d_inner % n_group == 0");
    }
    const int64_t head_dim = d_inner / n_head;
    // The convolution covers the input channels plus B and C for each group, so its stored tail is
    // wider than d_inner.
    const int64_t conv_dim = d_inner + 2 * n_group * d_state;
    // One state for the present plus one for each extra snapshot the context asks for.
    const int64_t K = int64_t(cparams.n_rs_seq) + 1;

    ovra_tensor* conv_all = rctx->get_r_l(il);
    ovra_tensor* ssm_all = rctx->get_s_l(il);
    const size_t es = sizeof(float);

    // Its output is laid out as gate, convolved part, time step. With d_inner 1024, one group,
    // d_state 128 and 16 heads, the convolved part starts at 1024 and is 1280 wide, and the time
    // step starts at 2304.
    ovra_tensor* zxbcdt = build_lora_mm(l.ssm_in, ovra_reshape_3d(ctx0, x, n_embd, T, S), l.ssm_in_s);
    cb(zxbcdt, "mamba2_in_proj", il);

    // Convolution over the stored tail followed by this block's columns; the new tail goes back.
    ovra_tensor* conv = build_rs(inp, conv_all, int32_t(hparams.n_embd_r()), int32_t(S));
    conv = ovra_reshape_3d(ctx0, ovra_cont(ctx0, conv), d_conv - 1, conv_dim, S);
    ovra_tensor* xbc = ovra_view_3d(ctx0, zxbcdt, conv_dim, T, S, zxbcdt->nb[1], zxbcdt->nb[2], size_t(d_inner) * es);
    ovra_tensor* conv_x = ovra_concat(ctx0, conv, ovra_transpose(ctx0, xbc), 0);
    build_rs_store(inp, conv_all, conv_x, d_conv - 1, 0);
    xbc = ovra_ssm_conv(ctx0, conv_x, l.ssm_conv1d);
    if (l.ssm_conv1d_b) xbc = ovra_add(ctx0, xbc, l.ssm_conv1d_b);
    xbc = ovra_silu(ctx0, xbc);
    cb(xbc, "mamba2_conv", il);

    ovra_tensor* xs = ovra_view_4d(ctx0, xbc, head_dim, n_head, T, S, size_t(head_dim) * es, xbc->nb[1], xbc->nb[2], 0);
    ovra_tensor* B = ovra_view_4d(ctx0, xbc, d_state, n_group, T, S, size_t(d_state) * es, xbc->nb[1], xbc->nb[2],
                                  size_t(d_inner) * es);
    ovra_tensor* C = ovra_view_4d(ctx0, xbc, d_state, n_group, T, S, size_t(d_state) * es, xbc->nb[1], xbc->nb[2],
                                  size_t(d_inner + n_group * d_state) * es);
    ovra_tensor* dt = ovra_view_3d(ctx0, zxbcdt, n_head, T, S, zxbcdt->nb[1], zxbcdt->nb[2],
                                   size_t(2 * d_inner + 2 * n_group * d_state) * es);
    // The time step already has one value a head, so it needs only a bias and no widening matrix.
    dt = ovra_add(ctx0, ovra_cont(ctx0, dt), l.ssm_dt_b);

    // The scan reads each sequence's state from its slot; its result holds the
    // outputs, then K snapshots a sequence (block 0 the final state).
    auto scan = [&](ovra_context* ctx, ovra_tensor* states, ovra_tensor* ids) {
        ovra_tensor* s4 = ovra_reshape_4d(ctx, states, d_state, head_dim, n_head, states->ne[1]);
        return ovra_ssm_scan(ctx, s4, xs, dt, l.ssm_a, B, C, ids, K);
    };
    ovra_tensor* y_ssm = build_rs(inp, ssm_all, int32_t(hparams.n_embd_s()), int32_t(S), scan);
    const int64_t n_y = head_dim * n_head * T * S;
    const int64_t n_block = d_state * d_inner * S;
    // A block of T tokens passes through only T new states, so with K = 4 and T = 1 just the final
    // state is written.
    for (int64_t k = 0; k < std::min(K, T); k++) {
        ovra_tensor* states = ovra_view_1d(ctx0, y_ssm, n_block, size_t(n_y + k * n_block) * es);
        // Each snapshot has its own band of rows, one memory size apart: with size 8 and head 2,
        // snapshots 0, 1 and 2 go to rows 2, 10 and 18.
        const size_t row = size_t(k) * rctx->get_size() + rctx->get_head();
        ovra_tensor* states_dst = ovra_view_1d(ctx0, ssm_all, n_block, row * size_t(d_state * d_inner) * es);
        ovra_build_forward_expand(gf, ovra_cpy(ctx0, states, states_dst));
    }

    ovra_tensor* y = ovra_view_4d(ctx0, y_ssm, head_dim, n_head, T, S, size_t(head_dim) * es,
                                  size_t(head_dim * n_head) * es, size_t(head_dim * n_head * T) * es, 0);
    y = ovra_add(ctx0, y, ovra_mul(ctx0, xs, l.ssm_d));
    cb(y, "mamba2_y_add_d", il);
    ovra_tensor* z =
        ovra_view_4d(ctx0, zxbcdt, head_dim, n_head, T, S, size_t(head_dim) * es, zxbcdt->nb[1], zxbcdt->nb[2], 0);
    y = ovra_mul(ctx0, y, ovra_silu(ctx0, ovra_cont(ctx0, z)));
    // files without the grouped norm weight skip the norm
    if (l.ssm_norm) {
        // Channels are normed within each group, so the first dimension must be the size of a
        // group here; the heads are regrouped for that.
        y = ovra_reshape_4d(ctx0, y, d_inner / n_group, n_group, T, S);
        // A positive epsilon of its own is used directly; otherwise build_norm applies the model's
        // usual RMS norm.
        if (hparams.ssm_norm_eps > 0.0f) {
            y = ovra_mul(ctx0, ovra_rms_norm(ctx0, y, hparams.ssm_norm_eps), l.ssm_norm);
        } else {
            y = build_norm(y, l.ssm_norm, nullptr, LLM_NORM_RMS, il);
        }
    }
    y = ovra_reshape_2d(ctx0, y, d_inner, T * S);
    ovra_tensor* out = build_lora_mm(l.ssm_out, y, l.ssm_out_s);
    cb(out, "mamba_out", il);
    return out;
}

namespace murel_mamba {

// Meant for the load step, so that bad sizes are reported with their values before a graph is
// built. The group and divisibility rules apply to the second mixer only.
void check_ssm_hparams(const murel_model_base& m, bool mamba2) {
    const murel_hparams& hp = m.hparams;
    if (hp.ssm_d_conv == 0 || hp.ssm_d_inner == 0 || hp.ssm_d_state == 0 || hp.ssm_dt_rank == 0) {
        murel_mq::refuse(m, murel_format("ssm sizes must be > 0: conv kernel %u, inner size %u, state size %u, "
                                         "time-step rank %u",
                                         hp.ssm_d_conv, hp.ssm_d_inner, hp.ssm_d_state, hp.ssm_dt_rank));
    }
    if (!mamba2) return;
    if (hp.ssm_n_group == 0) murel_mq::refuse(m, "ssm group count must be > 0, got 0");
    // The time-step rank is the head count here, and the test above has already ruled out zero. An
    // inner size of 1024 with 16 heads passes; 1000 with 16 leaves 8 and is refused.
    if (hp.ssm_d_inner % hp.ssm_dt_rank != 0) {
        murel_mq::refuse(m, murel_format("d_inner %% n_head == 0 does not hold: ssm inner size %u, %u heads",
                                         hp.ssm_d_inner, hp.ssm_dt_rank));
    }
    // Groups are checked apart from heads, as the grouped norm splits the channels by this count;
    // it relies on the zero check above.
    if (hp.ssm_d_inner % hp.ssm_n_group != 0) {
        murel_mq::refuse(m, murel_format("d_inner %% n_group == 0 does not hold: ssm inner size %u, %u groups",
                                         hp.ssm_d_inner, hp.ssm_n_group));
    }
}

}  // namespace murel_mamba
