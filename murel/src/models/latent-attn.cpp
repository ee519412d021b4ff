/*
 * Builds the graph nodes for attention that keeps keys and values as one compressed latent row a
 * token. The two split functions cut a projection into its position-free and rotary parts as
 * views, so each part can be treated on its own before being joined again. From there a graph
 * takes either the absorbed path, build_latent_q with build_latent_kv, or the expanded one,
 * build_latent_expanded, which forms per-head keys and values. build_indexer_top_k stands apart
 * and selects the cache cells that score best for each token.
 */
#include "latent-attn.h"

#include "murel-graph-context.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace murel_latent {

latent_q_parts split_latent_q(ovra_context* ctx, ovra_tensor* q, int64_t d_k, int64_t r, int64_t n_head) {
    const size_t es = ovra_element_size(q);
    // The token count comes from the element count, so q may arrive with heads and values still
    // flattened into one dimension.
    const int64_t n_tokens = ovra_nelements(q) / (d_k * n_head);
    // Both views step by the full head width, not by their own. With d_k = 192 and r = 64, nope
    // reads values 0 to 127 of a head and pe reads 128 to 191.
    const size_t nb1 = es * size_t(d_k), nb2 = nb1 * size_t(n_head);
    latent_q_parts p;
    p.nope = ovra_view_3d(ctx, q, d_k - r, n_head, n_tokens, nb1, nb2, 0);
    if (r > 0) p.pe = ovra_view_3d(ctx, q, r, n_head, n_tokens, nb1, nb2, es * size_t(d_k - r));
    return p;
}

latent_kv_parts split_latent_kv(ovra_context* ctx, ovra_tensor* c, int64_t L, int64_t r) {
    const int64_t n_tokens = c->ne[1];
    latent_kv_parts p;
    p.kv = ovra_view_2d(ctx, c, L, n_tokens, c->nb[1], 0);
    if (r > 0) p.pe = ovra_view_3d(ctx, c, r, 1, n_tokens, c->nb[1], c->nb[1], ovra_row_size(c->type, L));
    return p;
}

ovra_tensor* build_latent_q(const llm_graph_context& g, ovra_tensor* q_nope, ovra_tensor* q_pe, ovra_tensor* wk_b,
                            int il, const char* prefix) {
    ovra_context* ctx = g.ctx0;
    const auto name = [&](ovra_tensor* t, const char* n) { g.cb(t, (std::string(prefix) + n).c_str(), il); };
    // Swapping heads and tokens gives [d_nope, n_tokens, n_head], which lines the heads up with
    // the slices of wk_b.
    ovra_tensor* q_perm = ovra_permute(ctx, q_nope, 0, 2, 1, 3);
    name(q_perm, "q_nope_perm");
    // one product a head: [L, n_tokens, n_head]
    ovra_tensor* absorbed = ovra_mul_mat(ctx, wk_b, q_perm);
    name(absorbed, "q_nope_absorbed");
    absorbed = ovra_cont(ctx, ovra_permute(ctx, absorbed, 0, 2, 1, 3));
    name(absorbed, "q_nope_absorbed_perm");
    ovra_tensor* q = q_pe ? ovra_concat(ctx, absorbed, q_pe, 0) : absorbed;
    name(q, "Qcur");
    return q;
}

latent_qkv build_latent_kv(const llm_graph_context& g, ovra_tensor* kv, ovra_tensor* k_pe, int il,
                           const char* prefix) {
    ovra_context* ctx = g.ctx0;
    const auto name = [&](ovra_tensor* t, const char* n) { g.cb(t, (std::string(prefix) + n).c_str(), il); };
    latent_qkv out;
    // The middle dimension of 1 is the single key head, and it gives the latent the same layout as
    // k_pe for the join.
    ovra_tensor* latent = ovra_reshape_3d(ctx, kv, kv->ne[0], 1, kv->ne[1]);
    name(latent, "kv_cmpr_reshape");
    out.k = k_pe ? ovra_concat(ctx, latent, k_pe, 0) : latent;
    name(out.k, "Kcur");
    out.v = latent;
    name(out.v, "Vcur");
    return out;
}

latent_qkv build_latent_expanded(const llm_graph_context& g, ovra_tensor* q, ovra_tensor* wkv_b, ovra_tensor* kv,
                                 ovra_tensor* k_pe, ovra_tensor* inp_pos, int64_t d_nope, int64_t d_v, int il) {
    ovra_context* ctx = g.ctx0;
    // r is read from k_pe, so unlike in build_latent_kv it must not be null here.
    const int64_t H = q->ne[1], n_tokens = q->ne[2], r = k_pe->ne[0];
    ovra_tensor* kvb = ovra_mul_mat(ctx, wkv_b, kv);
    g.cb(kvb, "kv", il);
    // In each row of kvb a head holds its d_nope key values followed by its d_v value entries, so
    // both views share these strides and differ only in offset.
    const size_t head_nb = ovra_row_size(kvb->type, d_nope + d_v);
    const size_t tok_nb = head_nb * size_t(H);
    ovra_tensor* k_nope = ovra_view_3d(ctx, kvb, d_nope, H, n_tokens, head_nb, tok_nb, 0);
    g.cb(k_nope, "k_nope_view", il);
    latent_qkv out;
    out.v = ovra_view_3d(ctx, kvb, d_v, H, n_tokens, head_nb, tok_nb, ovra_row_size(kvb->type, d_nope));
    g.cb(out.v, "Vcur_view", il);
    out.v = ovra_cont(ctx, out.v);
    g.cb(out.v, "Vcur_cont", il);
    // only the last r values of every query head rotate; without positions nothing does
    out.q = inp_pos ? g.build_rope(q, inp_pos, il) : q;
    // The first d_nope values of a head must stay unrotated. The op test skips this when the
    // result is not a rope node, as when inp_pos is null.
    if (out.q->op == OVRA_OP_ROPE && d_nope > 0) ovra_rope_set_n_offs(out.q, int(d_nope));
    g.cb(out.q, "Qcur", il);
    out.k = ovra_concat(ctx, k_nope, ovra_repeat_4d(ctx, k_pe, r, H, n_tokens, 1), 0);
    g.cb(out.k, "Kcur", il);
    return out;
}

ovra_tensor* build_indexer_top_k(const llm_graph_context& g, ovra_tensor* iq, ovra_tensor* keys, ovra_tensor* w,
                                 ovra_tensor* mask, int64_t top_k, const char* top_name, int il) {
    ovra_context* ctx = g.ctx0;
    const int64_t d_i = iq->ne[0], n_i = iq->ne[1], n_tokens = iq->ne[2], ns = keys->ne[3];
    // Tokens are divided evenly over the streams: 12 tokens in 3 streams become 4 a stream, so
    // n_tokens must be a multiple of ns.
    iq = ovra_reshape_4d(ctx, ovra_cont(ctx, iq), d_i, n_i, n_tokens / ns, ns);
    w = ovra_reshape_4d(ctx, w, n_i, n_tokens / ns, 1, ns);
    w = ovra_scale(ctx, w, 1.0f / std::sqrt(float(n_i * d_i)));
    g.cb(w, "indexer_weights", il);
    if (mask->type != OVRA_TYPE_F16) mask = ovra_cast(ctx, mask, OVRA_TYPE_F16);
    ovra_tensor* score = ovra_lightning_indexer(ctx, iq, keys, w, mask);
    g.cb(score, "indexer_score", il);
    // A cache view with fewer cells than top_k limits the choice: 40 cells with top_k 64 give 40
    // indices a token.
    const int64_t k_sel = std::min<int64_t>(score->ne[0], top_k);
    ovra_tensor* top = ovra_cont(ctx, ovra_top_k(ctx, score, int(k_sel)));
    top = ovra_reshape_2d(ctx, top, k_sel, n_tokens);
    g.cb(top, top_name, il);
    return top;
}

}  // namespace murel_latent
