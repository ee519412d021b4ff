// The Mamba-2 mixer shared by the state-space hybrids.
#include "mamba-base.h"

#include "murel-memory-recurrent.h"

#include <stdexcept>

ovra_tensor* llm_build_mamba_base::build_mamba2_layer(llm_graph_input_rs* inp, ovra_tensor* x, const murel_ubatch& ub,
                                                      int il) const {
    const murel_layer& l = model.layers[size_t(il)];
    const murel_memory_recurrent_context* rctx = inp->mctx;
    const int64_t d_conv = hparams.ssm_d_conv, d_inner = hparams.ssm_d_inner, d_state = hparams.ssm_d_state;
    const int64_t n_head = hparams.ssm_dt_rank, n_group = hparams.ssm_n_group, head_dim = d_inner / n_head;
    const int64_t conv_dim = d_inner + 2 * n_group * d_state;
    const int64_t T = ub.n_seq_tokens, S = ub.n_seqs;
    if (S == 0) throw std::runtime_error("n_seqs != 0");
    if (!ub.equal_seqs()) throw std::runtime_error("ubatch.equal_seqs()");
    if (int64_t(ub.n_tokens) != T * S) throw std::runtime_error("ubatch.n_tokens == n_seq_tokens * n_seqs");
    if (d_inner % n_head != 0 || d_inner % n_group != 0) {
        throw std::runtime_error("d_inner % n_head == 0 && d_inner % n_group == 0");
    }

    ovra_tensor* conv_all = rctx->get_r_l(il);
    ovra_tensor* ssm_all = rctx->get_s_l(il);
    const size_t es = sizeof(float);

    ovra_tensor* zxbcdt = build_lora_mm(l.ssm_in, ovra_reshape_3d(ctx0, x, n_embd, T, S), l.ssm_in_s);
    cb(zxbcdt, "mamba2_in_proj", il);

    // Convolution over the stored tail followed by this block's columns; the new tail goes back.
    ovra_tensor* conv = build_rs(inp, conv_all, int32_t(hparams.n_embd_r()), int32_t(S));
    conv = ovra_reshape_3d(ctx0, ovra_cont(ctx0, conv), d_conv - 1, conv_dim, S);
    ovra_tensor* xbc = ovra_view_3d(ctx0, zxbcdt, conv_dim, T, S, zxbcdt->nb[1], zxbcdt->nb[2], size_t(d_inner) * es);
    ovra_tensor* conv_x = ovra_concat(ctx0, conv, ovra_transpose(ctx0, xbc), 0);
    ovra_tensor* tail =
        ovra_view_3d(ctx0, conv_x, d_conv - 1, conv_dim, S, conv_x->nb[1], conv_x->nb[2], size_t(T) * es);
    ovra_tensor* tail_dst = ovra_view_1d(ctx0, conv_all, (d_conv - 1) * conv_dim * S,
                                         size_t(rctx->get_head()) * size_t((d_conv - 1) * conv_dim) * es);
    ovra_build_forward_expand(gf, ovra_cpy(ctx0, tail, tail_dst));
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
    dt = ovra_add(ctx0, ovra_cont(ctx0, dt), l.ssm_dt_b);

    // The scan reads each sequence's state from its slot; its result holds the outputs, then the final states.
    auto scan = [&](ovra_context* ctx, ovra_tensor* states, ovra_tensor* ids) {
        ovra_tensor* s4 = ovra_reshape_4d(ctx, states, d_state, head_dim, n_head, states->ne[1]);
        return ovra_ssm_scan(ctx, s4, xs, dt, l.ssm_a, B, C, ids, 1);
    };
    ovra_tensor* y_ssm = build_rs(inp, ssm_all, int32_t(hparams.n_embd_s()), int32_t(S), scan);
    const int64_t n_y = head_dim * n_head * T * S;
    ovra_tensor* states = ovra_view_1d(ctx0, y_ssm, d_state * d_inner * S, size_t(n_y) * es);
    ovra_tensor* states_dst =
        ovra_view_1d(ctx0, ssm_all, d_state * d_inner * S, size_t(rctx->get_head()) * size_t(d_state * d_inner) * es);
    ovra_build_forward_expand(gf, ovra_cpy(ctx0, states, states_dst));

    ovra_tensor* y = ovra_view_4d(ctx0, y_ssm, head_dim, n_head, T, S, size_t(head_dim) * es,
                                  size_t(head_dim * n_head) * es, size_t(head_dim * n_head * T) * es, 0);
    y = ovra_add(ctx0, y, ovra_mul(ctx0, xs, l.ssm_d));
    cb(y, "mamba2_y_add_d", il);
    ovra_tensor* z =
        ovra_view_4d(ctx0, zxbcdt, head_dim, n_head, T, S, size_t(head_dim) * es, zxbcdt->nb[1], zxbcdt->nb[2], 0);
    y = ovra_mul(ctx0, y, ovra_silu(ctx0, ovra_cont(ctx0, z)));
    // files without the grouped norm weight skip the norm
    if (l.ssm_norm) {
        y = ovra_reshape_4d(ctx0, y, d_inner / n_group, n_group, T, S);
        y = ovra_mul(ctx0, ovra_rms_norm(ctx0, y, norm_rms_eps), l.ssm_norm);
    }
    y = ovra_reshape_2d(ctx0, y, d_inner, T * S);
    ovra_tensor* out = build_lora_mm(l.ssm_out, y, l.ssm_out_s);
    cb(out, "mamba_out", il);
    return out;
}
