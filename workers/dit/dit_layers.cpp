// Transformer layers of the diffusion transformer: gated full attention, the
// gated delta-net mixer, the refiner and the SwiGLU MLP.
#include <cmath>

#include "dit_model.h"

namespace {

// Adds the nodes of the transformer layers to a graph; the numbers are computed later, when the
// graph runs. build_stack walks the layers and picks build_attention or build_gdn as the mixer,
// optionally refines the mixer's output for the tokens after the prefix, then applies the MLP,
// with a residual sum after the mixer and after the MLP. Both mixers can hand back their queries,
// which the refiner uses against key and value tensors stored with the layer. Activations are
// [width, tokens], so dimension 1 is time throughout.
ovra_tensor* norm_weight(ovra_context* ctx, ovra_tensor* x, ovra_tensor* w, float eps) {
    return ovra_mul(ctx, ovra_rms_norm(ctx, x, eps), w);
}

// Rows [first, first + n) of a [W, T] activation.
ovra_tensor* token_rows(ovra_context* ctx, ovra_tensor* x, int64_t first, int64_t n) {
    return ovra_view_2d(ctx, x, x->ne[0], n, x->nb[1], (size_t)first * x->nb[1]);
}

}  // namespace

// Expects the head size in dimension 0 of q, since the scale is taken from it: 64 values per head
// give 1/8. A null mask lets each query see all keys.
ovra_tensor* DiT::flash_attn(ovra_context* ctx, ovra_tensor* q, ovra_tensor* k, ovra_tensor* v, ovra_tensor* mask) {
    const float scale = 1.0f / std::sqrt((float)q->ne[0]);
    ovra_tensor* a = ovra_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
    ovra_set_prec(a, OVRA_PREC_F32);
    return a;
}

// Gives [model width, T] from h of the same shape. Query and key heads are normalised and then
// rotated by position; values get neither. If query_out is set, it receives the queries in that
// normalised, rotated form.
ovra_tensor* DiT::build_attention(ovra_context* ctx, const DitStack& stack, const DitLayer& layer, ovra_tensor* h,
                                  ovra_tensor* positions, ovra_tensor* mask, ovra_tensor** query_out) const {
    const int64_t D = stack.head_dim, Hq = stack.num_attention_heads, Hkv = stack.num_key_value_heads;
    const int64_t T = h->ne[1];
    const float eps = stack.rms_norm_eps;

    ovra_tensor *qg, *k, *v;
    if (layer.attn_qkv) {
        // One product for the queries with their gates, the keys and the values, read as heads in place.
        ovra_tensor* p = ovra_mul_mat(ctx, layer.attn_qkv, h);
        // Each row of p holds queries with gates, then keys, then values. With D = 64, Hq = 8 and
        // Hkv = 2, keys start at element 1024, values at 1152, and the row ends at 1280.
        const size_t es = ovra_element_size(p);
        qg = ovra_view_3d(ctx, p, 2 * D, Hq, T, 2 * D * es, p->nb[1], 0);
        k = ovra_view_3d(ctx, p, D, Hkv, T, D * es, p->nb[1], (size_t)(2 * D * Hq) * es);
        v = ovra_view_3d(ctx, p, D, Hkv, T, D * es, p->nb[1], (size_t)(2 * D * Hq + D * Hkv) * es);
    } else {
        qg = ovra_reshape_3d(ctx, ovra_mul_mat(ctx, layer.attn_q, h), 2 * D, Hq, T);
        k = ovra_reshape_3d(ctx, ovra_mul_mat(ctx, layer.attn_k, h), D, Hkv, T);
        v = ovra_reshape_3d(ctx, ovra_mul_mat(ctx, layer.attn_v, h), D, Hkv, T);
    }
    // Each head's 2 * D values are D query values followed by D gate values, so the gate view
    // starts D elements in. The views have gaps between heads, and ovra_cont packs them.
    ovra_tensor* q = ovra_cont(ctx, ovra_view_3d(ctx, qg, D, Hq, T, qg->nb[1], qg->nb[2], 0));
    ovra_tensor* gate =
        ovra_cont(ctx, ovra_view_3d(ctx, qg, D, Hq, T, qg->nb[1], qg->nb[2], (size_t)D * ovra_element_size(qg)));

    q = norm_weight(ctx, q, layer.attn_q_norm, eps);
    k = norm_weight(ctx, k, layer.attn_k_norm, eps);
    q = ovra_rope_ext(ctx, q, positions, nullptr, stack.rope_dimensions, 2, 0, stack.rope_theta, 1.0f, 0.0f, 1.0f,
                      0.0f, 0.0f);
    k = ovra_rope_ext(ctx, k, positions, nullptr, stack.rope_dimensions, 2, 0, stack.rope_theta, 1.0f, 0.0f, 1.0f,
                      0.0f, 0.0f);
    if (query_out) *query_out = ovra_reshape_2d(ctx, q, D * Hq, T);

    // Swaps heads and tokens to [D, T, heads], the layout attention works on.
    q = ovra_permute(ctx, q, 0, 2, 1, 3);
    k = ovra_permute(ctx, k, 0, 2, 1, 3);
    v = ovra_permute(ctx, v, 0, 2, 1, 3);
    if (backends.is_gpu) {
        k = ovra_cast(ctx, k, OVRA_TYPE_F16);
        v = ovra_cast(ctx, v, OVRA_TYPE_F16);
    }
    ovra_tensor* a = ovra_reshape_2d(ctx, flash_attn(ctx, q, k, v, mask), D * Hq, T);
    // The sigmoid gate scales each attention output value by a factor between 0 and 1 before the
    // output projection mixes the heads.
    a = ovra_mul(ctx, a, ovra_sigmoid(ctx, ovra_reshape_2d(ctx, gate, D * Hq, T)));
    return ovra_mul_mat(ctx, layer.attn_o, a);
}

// A recurrent mixer that reads tokens in order, so a token's output depends on itself and earlier
// tokens only; build_stack reverses the input to cover the other direction. query_out receives the
// query heads as they are before normalisation, unlike in build_attention.
ovra_tensor* DiT::build_gdn(ovra_context* ctx, const DitStack& stack, const DitLayer& layer, ovra_tensor* h,
                            ovra_tensor** query_out) const {
    const int64_t H = stack.linear_num_value_heads, dk = stack.linear_key_head_dim;
    const int64_t K = stack.linear_conv_kernel_dim;
    const int64_t T = h->ne[1];
    const float eps = stack.rms_norm_eps;

    ovra_tensor* p = ovra_mul_mat(ctx, layer.gdn_qkv, h);
    const int64_t C = p->ne[0];
    // K - 1 zero rows go in front of the first token, so the convolution never reads ahead and
    // still yields T rows.
    if (K > 1) p = ovra_pad_ext(ctx, p, 0, 0, (int)(K - 1), 0, 0, 0, 0, 0);

    ovra_tensor* c = nullptr;
    // A per-channel convolution written as K shifted products. With K = 4, output t sums tokens t
    // - 3 to t, and tap 3 weights token t itself.
    for (int64_t i = 0; i < K; ++i) {
        ovra_tensor* win = ovra_view_2d(ctx, p, C, T, p->nb[1], (size_t)i * p->nb[1]);
        ovra_tensor* tap = ovra_view_1d(ctx, layer.gdn_conv, C, (size_t)i * layer.gdn_conv->nb[1]);
        ovra_tensor* term = ovra_mul(ctx, win, tap);
        c = c ? ovra_add(ctx, c, term) : term;
    }
    ovra_tensor* s = ovra_silu(ctx, c);

    ovra_tensor* s3 = ovra_reshape_3d(ctx, s, dk, C / dk, T);
    // Only the q and k heads are normalised (v is read as it is), so the pass reads and writes two thirds
    // of the activation; each head row is normalised alone, so its bytes are those of the whole pass.
    ovra_tensor* qk = ovra_view_3d(ctx, s3, dk, 2 * H, T, s3->nb[1], s3->nb[2], 0);
    // The 1e-6 under the root keeps an all-zero head row at zero instead of dividing by zero.
    ovra_tensor* ss = ovra_scale_bias(ctx, ovra_sum_rows(ctx, ovra_sqr(ctx, qk)), 1.0f, 1e-6f);
    ovra_tensor* n = ovra_div(ctx, qk, ovra_sqrt(ctx, ss));

    const size_t es = ovra_element_size(n);
    // Heads lie in the order q, k, v. With dk = 4 and H = 2, k starts at element 8 and v at
    // element 16 of each token.
    ovra_tensor* q = ovra_view_4d(ctx, n, dk, H, T, 1, n->nb[1], n->nb[2], n->nb[3], 0);
    ovra_tensor* k = ovra_view_4d(ctx, n, dk, H, T, 1, n->nb[1], n->nb[2], n->nb[3], (size_t)(H * dk) * es);
    ovra_tensor* v = ovra_view_4d(ctx, s3, dk, H, T, 1, s3->nb[1], s3->nb[2], s3->nb[3], (size_t)(2 * H * dk) * es);
    if (query_out) *query_out = ovra_view_2d(ctx, s, H * dk, T, s->nb[1], 0);

    // One decay value and one beta per head and token. Softplus is never negative, so the sign of
    // g comes from gdn_decay alone.
    ovra_tensor* g = ovra_softplus(ctx, ovra_add(ctx, ovra_mul_mat(ctx, layer.gdn_a, h), layer.gdn_dt_bias));
    g = ovra_reshape_4d(ctx, ovra_mul(ctx, g, layer.gdn_decay), 1, H, T, 1);
    ovra_tensor* beta = ovra_reshape_4d(ctx, ovra_sigmoid(ctx, ovra_mul_mat(ctx, layer.gdn_b, h)), 1, H, T, 1);

    ovra_tensor* r = ovra_gated_delta_net(ctx, q, k, v, g, beta, gdn_state, 1);
    // The per-token outputs come first; the final state after them is dropped.
    ovra_tensor* o = ovra_view_3d(ctx, r, dk, H, T, (size_t)dk * es, (size_t)(H * dk) * es, 0);
    o = norm_weight(ctx, o, layer.gdn_norm, eps);

    ovra_tensor* z = ovra_silu(ctx, ovra_reshape_3d(ctx, ovra_mul_mat(ctx, layer.gdn_z, h), dk, H, T));
    o = ovra_reshape_2d(ctx, ovra_mul(ctx, o, z), H * dk, T);
    return ovra_mul_mat(ctx, layer.gdn_out, o);
}

// n_prefix is the number of leading tokens the refiner leaves alone. The result covers all T
// tokens, prefix included, so the caller cuts out what it needs.
ovra_tensor* DiT::build_stack(ovra_context* ctx, const DitStack& stack, ovra_tensor* x, ovra_tensor* positions,
                              ovra_tensor* mask, ovra_tensor* reverse_index, bool fp16_retry,
                              int64_t n_prefix) const {
    const float eps = stack.rms_norm_eps;
    const int64_t T = x->ne[1];
    const size_t n_layers = stack.layers.size();
    for (size_t i = 0; i < n_layers; ++i) {
        const DitLayer& l = stack.layers[i];
        ovra_tensor* h = norm_weight(ctx, x, l.norm1, eps);
        ovra_tensor* slot = nullptr;
        ovra_tensor** slot_out = l.refiner_key ? &slot : nullptr;

        ovra_tensor* o;
        int64_t dim;
        // attn_q marks a layer as attention, so it must be set even where build_attention reads
        // the joined attn_qkv.
        if (l.attn_q) {
            o = build_attention(ctx, stack, l, h, positions, mask, slot_out);
            dim = stack.head_dim;
        } else {
            dim = stack.linear_key_head_dim;
            // Recurrent layers at odd indices run from the last token to the first. The same index
            // restores the order afterwards, because the residual sum needs tokens in their
            // places; the queries are restored too, as the refiner selects them by position.
            if (reverse_index && (i & 1)) {
                o = ovra_get_rows(ctx, build_gdn(ctx, stack, l, ovra_get_rows(ctx, h, reverse_index), slot_out),
                                  reverse_index);
                if (slot) slot = ovra_get_rows(ctx, slot, reverse_index);
            } else {
                o = build_gdn(ctx, stack, l, h, slot_out);
            }
        }

        if (slot) {
            // W is also taken as the row width of the queries, so heads times head size must equal
            // the model width.
            const int64_t W = o->ne[0];
            const int64_t R = T - n_prefix;
            if (R > 0) {
                // With T = 132 and n_prefix = 32, rows 32 to 131 are refined; with no tokens past
                // the prefix the step is skipped.
                ovra_tensor* Q = ovra_cont(ctx, ovra_view_2d(ctx, slot, W, R, slot->nb[1], (size_t)n_prefix * slot->nb[1]));
                Q = ovra_reshape_3d(ctx, Q, dim, W / dim, R);
                Q = ovra_cont(ctx, ovra_permute(ctx, Q, 0, 2, 1, 3));
                ovra_tensor* A = flash_attn(ctx, Q, l.refiner_key, l.refiner_value, nullptr);
                A = ovra_mul(ctx, ovra_reshape_2d(ctx, A, W, R), l.refiner_scale);
                ovra_tensor* tail = ovra_add(ctx, token_rows(ctx, o, n_prefix, R), A);
                // The untouched prefix rows are put back in front, so o has T rows again for the
                // residual sum.
                o = n_prefix > 0 ? ovra_concat(ctx, token_rows(ctx, o, 0, n_prefix), tail, 1) : tail;
            }
        }

        x = ovra_add(ctx, x, o);
        ovra_tensor* h2 = norm_weight(ctx, x, l.norm2, eps);
        // The gate's rows come first in a joined matrix, as the gated unit of one source takes them.
        ovra_tensor* m = l.mlp_gate_up
                             ? ovra_swiglu(ctx, ovra_mul_mat(ctx, l.mlp_gate_up, h2))
                             : ovra_swiglu_split(ctx, ovra_mul_mat(ctx, l.mlp_gate, h2), ovra_mul_mat(ctx, l.mlp_up, h2));
        ovra_tensor* d;
        // Scaling by 1/32 before the product and 32 after leaves the result the same but keeps the
        // product within half-float range: 100000 would exceed the limit of 65504, while 3125
        // fits.
        if (fp16_retry && i + 1 == n_layers)
            d = ovra_scale(ctx, ovra_mul_mat(ctx, l.mlp_down, ovra_scale(ctx, m, 0.03125f)), 32.0f);
        else
            d = ovra_mul_mat(ctx, l.mlp_down, m);
        x = ovra_add(ctx, x, d);
    }
    return norm_weight(ctx, x, stack.norm, eps);
}
