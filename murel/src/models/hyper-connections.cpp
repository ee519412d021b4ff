// Hyper-connection residual streams: entry, block reads, write-backs and the head collapse.
#include "hyper-connections.h"

#include "murel-graph-context.h"

#include <algorithm>

namespace {

ovra_tensor* to_f32(ovra_context* ctx, ovra_tensor* t) {
    return t->type == OVRA_TYPE_F32 ? t : ovra_cast(ctx, t, OVRA_TYPE_F32);
}

ovra_tensor* to_type(ovra_context* ctx, ovra_tensor* t, ovra_type type) {
    return t->type == type ? t : ovra_cast(ctx, t, type);
}

// Row i of w [hc, n] as [1, n], broadcast over the n_embd values of a stream.
ovra_tensor* weight_row(ovra_context* ctx, ovra_tensor* w, int64_t i) {
    // With F32 weights and hc = 4, row 2 starts 8 bytes in and steps 16 bytes per token, so this
    // is a strided view into w and copies nothing.
    return ovra_view_2d(ctx, w, 1, w->ne[1], w->nb[1], size_t(i) * w->nb[0]);
}

ovra_tensor* stream_view(ovra_context* ctx, ovra_tensor* x, int64_t i) {
    // Stepping by nb[2] skips the other streams of each token. The result [n_embd, n] therefore
    // has gaps whenever hc is above 1.
    return ovra_view_2d(ctx, x, x->ne[0], x->ne[2], x->nb[2], size_t(i) * x->nb[1]);
}

// The reshapes below need data without gaps. A tensor that already has none passes through without
// a new node.
ovra_tensor* contiguous(ovra_context* ctx, ovra_tensor* t) { return ovra_is_contiguous(t) ? t : ovra_cont(ctx, t); }

void require(bool ok, const char* what) {
    if (!ok) OVRA_ABORT("OVRA_ASSERT(%s) failed", what);
}

}  // namespace

// The inserted dimension of length 1 is what the repeat stretches to hc. All streams start equal
// and can only drift apart through later write-backs.
ovra_tensor* hc_enter(const llm_graph_context& g, const hc_config& c, ovra_tensor* embd) {
    ovra_tensor* x = ovra_reshape_3d(g.ctx0, embd, c.n_embd, 1, embd->ne[1]);
    x = ovra_repeat_4d(g.ctx0, x, c.n_embd, c.hc, embd->ne[1], 1);
    g.cb(x, "hc_init", -1);
    return x;
}

hc_read hc_block_read(const llm_graph_context& g, const hc_config& c, ovra_tensor* streams, ovra_tensor* fn,
                      ovra_tensor* scale, ovra_tensor* base, int il) {
    ovra_context* ctx = g.ctx0;
    require(streams->ne[0] == c.n_embd && streams->ne[1] == c.hc, "x->ne[0] == n_embd && x->ne[1] == hc");
    const int64_t n = streams->ne[2], hc = c.hc;
    // All streams of a token form one row, so the norm and fn see them together and the weight of
    // one stream can depend on the content of the others.
    ovra_tensor* flat = ovra_reshape_2d(ctx, contiguous(ctx, streams), c.n_embd * hc, n);
    ovra_tensor* nrm = ovra_rms_norm(ctx, flat, c.rms_eps);
    ovra_tensor* mixes = ovra_mul_mat(ctx, fn, nrm);
    g.cb(mixes, "hc_mixes", il);
    const size_t es = ovra_element_size(mixes);
    // mixes holds 2 * hc values per token, read weights first and write gates second. For hc = 4,
    // part 1 takes entries 4 to 7, multiplies them by scale[1] and adds base[4] to base[7] before
    // the sigmoid.
    auto coeffs = [&](int64_t part) {
        ovra_tensor* m = ovra_view_2d(ctx, mixes, hc, n, mixes->nb[1], size_t(part * hc) * es);
        m = ovra_mul(ctx, m, ovra_view_1d(ctx, scale, 1, size_t(part) * ovra_element_size(scale)));
        m = ovra_add(ctx, m, ovra_view_1d(ctx, base, hc, size_t(part * hc) * ovra_element_size(base)));
        return ovra_sigmoid(ctx, m);
    };
    // eps keeps every read weight strictly positive
    ovra_tensor* pre = ovra_scale_bias(ctx, coeffs(0), 1.0f, c.eps);
    g.cb(pre, "hc_pre", il);
    hc_read r;
    // The gates lie between eps and magnitude + eps. They go back to the caller for the matching
    // hc_write, while pre is used up by the collapse below.
    r.post = ovra_scale_bias(ctx, coeffs(1), c.magnitude, c.eps);
    g.cb(r.post, "hc_post_gate", il);
    r.x = hc_collapse(g, c, streams, pre, il);
    return r;
}

namespace {

// P / (sum over j of P[i, j] + eps), per destination stream i.
ovra_tensor* normalise_rows(ovra_context* ctx, ovra_tensor* p, float eps) {
    // ovra_sum_rows adds along the first dimension, which is the destination i, so p is transposed
    // first to sum over the sources j. The sums are then reshaped to [hc, 1, n] so that the
    // division broadcasts over j.
    ovra_tensor* t = ovra_cont(ctx, ovra_transpose(ctx, p));
    ovra_tensor* s = ovra_scale_bias(ctx, ovra_sum_rows(ctx, t), 1.0f, eps);
    return ovra_div(ctx, p, ovra_reshape_3d(ctx, s, p->ne[0], 1, p->ne[2]));
}

// P / (sum over i of P[i, j] + eps), per source stream j.
ovra_tensor* normalise_cols(ovra_context* ctx, ovra_tensor* p, float eps) {
    return ovra_div(ctx, p, ovra_scale_bias(ctx, ovra_sum_rows(ctx, p), 1.0f, eps));
}

}  // namespace

hc_mix hc_mix_coeffs(const llm_graph_context& g, const hc_config& c, ovra_tensor* streams, ovra_tensor* fn,
                     ovra_tensor* scale, ovra_tensor* base, int il) {
    ovra_context* ctx = g.ctx0;
    const int64_t hc = c.hc, mix_dim = hc * (hc + 2);
    require(hc == 4, "hc == 4");
    // The slices taken below cover exactly this many entries per token: for hc = 4 they are 4 read
    // weights, 4 write gates and 16 matrix entries, 24 in all.
    require(fn->ne[1] == mix_dim, "hc_fn->ne[1] == hc_mix_dim");
    const int64_t n = streams->ne[2];
    ovra_tensor* flat = ovra_reshape_2d(ctx, contiguous(ctx, streams), c.n_embd * hc, n);
    ovra_tensor* mixes = ovra_mul_mat(ctx, fn, ovra_rms_norm(ctx, flat, c.rms_eps));
    g.cb(mixes, "hc_mixes", il);
    const size_t es = ovra_element_size(mixes);
    // mixes[off .. off + len) * scale[k] + base[off .. off + len)
    auto part = [&](int64_t off, int64_t len, int64_t k) {
        ovra_tensor* m = ovra_view_2d(ctx, mixes, len, n, mixes->nb[1], size_t(off) * es);
        m = ovra_mul(ctx, m, ovra_view_1d(ctx, scale, 1, size_t(k) * ovra_element_size(scale)));
        return ovra_add(ctx, m, ovra_view_1d(ctx, base, len, size_t(off) * ovra_element_size(base)));
    };
    hc_mix r;
    r.pre = ovra_scale_bias(ctx, ovra_sigmoid(ctx, part(0, hc, 0)), 1.0f, c.eps);
    g.cb(r.pre, "hc_pre", il);
    // Unlike in hc_block_read no eps is added here, so a gate can come arbitrarily close to 0.
    r.post = ovra_scale(ctx, ovra_sigmoid(ctx, part(hc, hc, 1)), c.magnitude);
    g.cb(r.post, "hc_post", il);
    if (c.fusable && g.cparams.fused_hc_comb) {
        // No rounds and one round give the same matrix; the node needs at least one.
        const int32_t iters = int32_t(std::max<uint32_t>(1, c.sinkhorn_iters));
        // The fused node gets the whole of mixes, scale and base, so these must keep the layout
        // that the slices of the other branch rely on.
        r.comb = ovra_dsv4_hc_comb(ctx, mixes, scale, base, c.eps, iters);
        g.res->add_fused_op({LLM_FUSED_OP_HC_COMB, r.comb, il});
    } else {
        ovra_tensor* p = ovra_reshape_3d(ctx, part(2 * hc, hc * hc, 2), hc, hc, n);
        // The softmax runs over the first dimension, so the weights of each source stream sum to 1
        // over the destinations. It takes the place of the first column normalisation.
        p = ovra_scale_bias(ctx, ovra_soft_max(ctx, p), 1.0f, c.eps);
        p = normalise_rows(ctx, p, c.eps);
        // With sinkhorn_iters = 3 the order is softmax, rows, columns, rows, columns, rows. Ending
        // on the rows keeps each destination's weights summing to just about 1, while the column
        // sums are only approached.
        for (uint32_t k = 1; k < c.sinkhorn_iters; k++) p = normalise_rows(ctx, normalise_cols(ctx, p, c.eps), c.eps);
        r.comb = p;
    }
    g.cb(r.comb, "hc_comb", il);
    return r;
}

ovra_tensor* hc_mean(const llm_graph_context& g, ovra_tensor* streams) {
    ovra_context* ctx = g.ctx0;
    const int64_t hc = streams->ne[1];
    ovra_tensor* sum = nullptr;
    for (int64_t i = 0; i < hc; i++) {
        ovra_tensor* s = stream_view(ctx, streams, i);
        // The first stream is copied into a contiguous tensor, so the running sum does not start
        // as a strided view. At least one stream is needed, or sum stays null.
        sum = sum ? ovra_add(ctx, sum, s) : ovra_cont(ctx, s);
    }
    return ovra_scale(ctx, sum, 1.0f / float(hc));
}

ovra_tensor* hc_collapse(const llm_graph_context& g, const hc_config& c, ovra_tensor* streams, ovra_tensor* w,
                         int il) {
    ovra_context* ctx = g.ctx0;
    require(streams->ne[0] == c.n_embd, "x->ne[0] == n_embd");
    require(streams->ne[1] == c.hc, "x->ne[1] == hc");
    if (c.fusable && g.cparams.fused_hc_pre && il >= 0) {
        ovra_tensor* out = ovra_dsv4_hc_pre(ctx, streams, w);
        g.res->add_fused_op({LLM_FUSED_OP_HC_PRE, out, il});
        return out;
    }
    // Only the streams are widened here; w is used in the type it comes in. The sum returns to the
    // streams' type at the end, so callers see no type change.
    ovra_tensor* x = c.f32 ? to_f32(ctx, streams) : streams;
    ovra_tensor* sum = nullptr;
    for (int64_t i = 0; i < c.hc; i++) {
        ovra_tensor* p = ovra_mul(ctx, stream_view(ctx, x, i), weight_row(ctx, w, i));
        sum = sum ? ovra_add(ctx, sum, p) : p;
    }
    return c.f32 ? to_type(ctx, sum, streams->type) : sum;
}

ovra_tensor* hc_write(const llm_graph_context& g, const hc_config& c, ovra_tensor* f, ovra_tensor* streams,
                      ovra_tensor* post, int il, ovra_tensor* comb) {
    ovra_context* ctx = g.ctx0;
    require(f->ne[0] == c.n_embd, "x->ne[0] == n_embd");
    require(streams->ne[1] == c.hc, "residual->ne[1] == hc");
    if (c.fusable && g.cparams.fused_hc_post) {
        ovra_tensor* out = ovra_dsv4_hc_post(ctx, f, streams, post, comb);
        g.res->add_fused_op({LLM_FUSED_OP_HC_POST, out, il});
        return out;
    }
    ovra_tensor* x = c.f32 ? to_f32(ctx, streams) : streams;
    ovra_tensor* y = c.f32 ? to_f32(ctx, f) : f;
    ovra_tensor* p = c.f32 ? to_f32(ctx, post) : post;
    const int64_t n = f->ne[1];
    ovra_tensor* out = nullptr;
    // Without comb this stays null, which selects the plain residual path in the loop.
    ovra_tensor* m = comb && c.f32 ? to_f32(ctx, comb) : comb;
    // Every new stream is computed from the old ones in x and gathered in out, so the result for
    // stream 0 cannot leak into the mix for stream 1.
    for (int64_t i = 0; i < c.hc; i++) {
        ovra_tensor* s = nullptr;
        if (m) {
            s = ovra_mul(ctx, y, weight_row(ctx, p, i));
            for (int64_t j = 0; j < c.hc; j++) {
                // Entry (i, j) of every token's matrix, one matrix apart. For an F32 matrix with
                // hc = 4, (1, 2) starts at 4 + 2 * 16 = 36 bytes.
                ovra_tensor* w = ovra_view_2d(ctx, m, 1, n, m->nb[2], size_t(i) * m->nb[0] + size_t(j) * m->nb[1]);
                s = ovra_add(ctx, s, ovra_mul(ctx, stream_view(ctx, x, j), w));
            }
        } else {
            s = ovra_add(ctx, stream_view(ctx, x, i), ovra_mul(ctx, y, weight_row(ctx, p, i)));
        }
        s = ovra_reshape_3d(ctx, s, c.n_embd, 1, n);
        out = out ? ovra_concat(ctx, out, s, 1) : s;
    }
    return c.f32 ? to_type(ctx, out, streams->type) : out;
}

ovra_tensor* hc_head(const llm_graph_context& g, const hc_config& c, ovra_tensor* streams, ovra_tensor* fn,
                     ovra_tensor* scale, ovra_tensor* base) {
    ovra_context* ctx = g.ctx0;
    const int64_t n = streams->ne[2];
    ovra_tensor* flat = ovra_reshape_2d(ctx, contiguous(ctx, streams), c.n_embd * c.hc, n);
    ovra_tensor* mixes = ovra_mul_mat(ctx, fn, ovra_rms_norm(ctx, flat, c.rms_eps));
    g.cb(mixes, "hc_head_mixes", -1);
    // fn yields hc values per token here, and the single scale value broadcasts over all of them.
    ovra_tensor* w = ovra_sigmoid(ctx, ovra_add(ctx, ovra_mul(ctx, mixes, scale), base));
    w = ovra_scale_bias(ctx, w, 1.0f, c.eps);
    g.cb(w, "hc_head_pre", -1);
    ovra_tensor* h = hc_collapse(g, c, streams, w, -1);
    g.cb(h, "hc_head", -1);
    return h;
}

ovra_tensor* hc_get_rows(const llm_graph_context& g, const hc_config& c, ovra_tensor* streams, ovra_tensor* ids) {
    ovra_context* ctx = g.ctx0;
    // With all streams of a token in one row, a single row lookup keeps them together. The token
    // count of the result then comes from ids, not from streams.
    ovra_tensor* flat = ovra_reshape_2d(ctx, contiguous(ctx, streams), c.n_embd * c.hc, streams->ne[2]);
    flat = ovra_get_rows(ctx, flat, ids);
    return ovra_reshape_3d(ctx, flat, c.n_embd, c.hc, flat->ne[1]);
}
