// Operator constructors for hyper-connection stream mixing, the KV-position
// indexer and element selection (argmax, sorting, top-k and the top-k mask).
#include "ovra-ops-impl.h"

// ---- hyper-connections ----

ovra_tensor* ovra_dsv4_hc_comb(ovra_context* ctx, ovra_tensor* mixes, ovra_tensor* scale, ovra_tensor* base,
                               float eps, int32_t n_iter) {
    OVRA_ASSERT(mixes->type == OVRA_TYPE_F32);
    OVRA_ASSERT(scale->type == OVRA_TYPE_F32);
    OVRA_ASSERT(base->type == OVRA_TYPE_F32);
    OVRA_ASSERT(n_iter > 0);

    // Each token carries hc * (hc + 2) mixing logits: pre and post weights and an hc x hc matrix.
    const int64_t hc_mix_dim = mixes->ne[0];
    int64_t hc = 0;
    for (int64_t h = 1; h * (h + 2) <= hc_mix_dim; ++h) {
        if (h * (h + 2) == hc_mix_dim) {
            hc = h;
            break;
        }
    }
    OVRA_ASSERT(hc > 0);
    OVRA_ASSERT(hc == 4);
    OVRA_ASSERT(mixes->ne[2] == 1);
    OVRA_ASSERT(mixes->ne[3] == 1);
    OVRA_ASSERT(scale->ne[0] >= 3);
    OVRA_ASSERT(scale->ne[1] == 1);
    OVRA_ASSERT(scale->ne[2] == 1);
    OVRA_ASSERT(scale->ne[3] == 1);
    OVRA_ASSERT(base->ne[0] == hc_mix_dim);
    OVRA_ASSERT(base->ne[1] == 1);
    OVRA_ASSERT(base->ne[2] == 1);
    OVRA_ASSERT(base->ne[3] == 1);

    ovra_tensor* result = ovra_new_tensor_3d(ctx, OVRA_TYPE_F32, hc, hc, mixes->ne[1]);
    ovra_set_op_params_f32(result, 0, eps);
    ovra_set_op_params_i32(result, 1, n_iter);
    result->op = OVRA_OP_DSV4_HC_COMB;
    result->src[0] = mixes;
    result->src[1] = scale;
    result->src[2] = base;
    return result;
}

// Weights are one per stream and token, or per channel as well.
static ovra_tensor* ovra_dsv4_hc_pre_impl(ovra_context* ctx, ovra_tensor* x, ovra_tensor* weights, float scale,
                                          bool per_channel) {
    OVRA_ASSERT(x->type == OVRA_TYPE_F32);
    OVRA_ASSERT(weights->type == OVRA_TYPE_F32);
    const int64_t n_embd = x->ne[0];
    const int64_t hc = x->ne[1];
    const int64_t n_tokens = x->ne[2];
    OVRA_ASSERT(hc > 0);
    OVRA_ASSERT(x->ne[3] == 1);
    if (per_channel) {
        OVRA_ASSERT(weights->ne[0] == n_embd);
        OVRA_ASSERT(weights->ne[1] == hc);
        OVRA_ASSERT(weights->ne[2] == n_tokens);
    } else {
        OVRA_ASSERT(weights->ne[0] == hc);
        OVRA_ASSERT(weights->ne[1] == n_tokens);
        OVRA_ASSERT(weights->ne[2] == 1);
    }
    OVRA_ASSERT(weights->ne[3] == 1);

    ovra_tensor* result = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, n_embd, n_tokens);
    ovra_set_op_params_f32(result, 0, scale);
    ovra_set_op_params_i32(result, 1, per_channel ? 1 : 0);
    result->op = OVRA_OP_DSV4_HC_PRE;
    result->src[0] = x;
    result->src[1] = weights;
    return result;
}

ovra_tensor* ovra_dsv4_hc_pre(ovra_context* ctx, ovra_tensor* x, ovra_tensor* weights) {
    return ovra_dsv4_hc_pre_impl(ctx, x, weights, 1.0f, false);
}

ovra_tensor* ovra_dsv4_hc_pre_scaled(ovra_context* ctx, ovra_tensor* x, ovra_tensor* weights, float scale) {
    return ovra_dsv4_hc_pre_impl(ctx, x, weights, scale, true);
}

ovra_tensor* ovra_dsv4_hc_post(ovra_context* ctx, ovra_tensor* x, ovra_tensor* residual, ovra_tensor* post,
                               ovra_tensor* comb) {
    OVRA_ASSERT(x->type == OVRA_TYPE_F32);
    OVRA_ASSERT(residual->type == OVRA_TYPE_F32);
    OVRA_ASSERT(post->type == OVRA_TYPE_F32);
    const int64_t n_embd = x->ne[0];
    const int64_t n_tokens = x->ne[1];
    const int64_t hc = residual->ne[1];
    OVRA_ASSERT(hc > 0);
    OVRA_ASSERT(x->ne[2] == 1);
    OVRA_ASSERT(x->ne[3] == 1);
    OVRA_ASSERT(residual->ne[0] == n_embd);
    OVRA_ASSERT(residual->ne[2] == n_tokens);
    OVRA_ASSERT(residual->ne[3] == 1);
    OVRA_ASSERT(post->ne[0] == hc);
    OVRA_ASSERT(post->ne[1] == n_tokens);
    OVRA_ASSERT(post->ne[2] == 1);
    OVRA_ASSERT(post->ne[3] == 1);
    if (comb) {
        OVRA_ASSERT(comb->type == OVRA_TYPE_F32);
        OVRA_ASSERT(comb->ne[0] == hc);
        OVRA_ASSERT(comb->ne[1] == hc);
        OVRA_ASSERT(comb->ne[2] == n_tokens);
        OVRA_ASSERT(comb->ne[3] == 1);
    }

    ovra_tensor* result = ovra_new_tensor_3d(ctx, OVRA_TYPE_F32, n_embd, hc, n_tokens);
    result->op = OVRA_OP_DSV4_HC_POST;
    result->src[0] = x;
    result->src[1] = residual;
    result->src[2] = post;
    result->src[3] = comb;
    return result;
}

// ---- indexer ----

ovra_tensor* ovra_lightning_indexer(ovra_context* ctx, ovra_tensor* q, ovra_tensor* k, ovra_tensor* weights,
                                    ovra_tensor* mask) {
    OVRA_ASSERT(q->type == OVRA_TYPE_F32);
    OVRA_ASSERT(weights->type == OVRA_TYPE_F32);
    OVRA_ASSERT(mask->type == OVRA_TYPE_F16);
    OVRA_ASSERT(q->ne[0] == k->ne[0]);
    OVRA_ASSERT(mask->ne[0] == k->ne[2]);
    OVRA_ASSERT(q->ne[1] == weights->ne[0]);
    OVRA_ASSERT(k->ne[1] == 1);
    OVRA_ASSERT(mask->ne[1] == q->ne[2]);
    OVRA_ASSERT(q->ne[2] == weights->ne[1]);
    OVRA_ASSERT(weights->ne[2] == 1);
    OVRA_ASSERT(mask->ne[2] == 1);
    OVRA_ASSERT(q->ne[3] == k->ne[3]);
    OVRA_ASSERT(k->ne[3] == weights->ne[3]);
    OVRA_ASSERT(weights->ne[3] % mask->ne[3] == 0);

    const int64_t ne[4] = {k->ne[2], q->ne[2], 1, q->ne[3]};
    ovra_tensor* result = ovra_new_tensor(ctx, OVRA_TYPE_F32, 4, ne);
    result->op = OVRA_OP_LIGHTNING_INDEXER;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = weights;
    result->src[3] = mask;
    return result;
}

// ---- selection ----

ovra_tensor* ovra_argmax(ovra_context* ctx, ovra_tensor* a) {
    OVRA_ASSERT(ovra_is_matrix(a));
    OVRA_ASSERT(a->ne[0] <= INT32_MAX);

    ovra_tensor* result = ovra_new_tensor_1d(ctx, OVRA_TYPE_I32, a->ne[1]);
    result->op = OVRA_OP_ARGMAX;
    result->src[0] = a;
    return result;
}

ovra_tensor* ovra_argsort(ovra_context* ctx, ovra_tensor* a, ovra_sort_order order) {
    OVRA_ASSERT(a->ne[0] <= INT32_MAX);

    ovra_tensor* result = ovra_new_tensor(ctx, OVRA_TYPE_I32, 4, a->ne);
    ovra_set_op_params_i32(result, 0, (int32_t)order);
    result->op = OVRA_OP_ARGSORT;
    result->src[0] = a;
    return result;
}

ovra_tensor* ovra_argsort_top_k(ovra_context* ctx, ovra_tensor* a, int k) {
    OVRA_ASSERT(a->ne[0] >= k);

    ovra_tensor* sorted = ovra_argsort(ctx, a, OVRA_SORT_ORDER_DESC);
    return ovra_view_4d(ctx, sorted, k, sorted->ne[1], sorted->ne[2], sorted->ne[3], sorted->nb[1], sorted->nb[2],
                        sorted->nb[3], 0);
}

ovra_tensor* ovra_top_k(ovra_context* ctx, ovra_tensor* a, int k) {
    OVRA_ASSERT(a->ne[0] >= k);

    ovra_tensor* result = ovra_new_tensor_4d(ctx, OVRA_TYPE_I32, k, a->ne[1], a->ne[2], a->ne[3]);
    result->op = OVRA_OP_TOP_K;
    result->src[0] = a;
    return result;
}

ovra_tensor* ovra_top_k_mask(ovra_context* ctx, ovra_tensor* mask, ovra_tensor* top_k, ovra_tensor* score,
                             ovra_tensor* blocks, ovra_tensor* extra) {
    OVRA_ASSERT(mask->type == OVRA_TYPE_F16 || mask->type == OVRA_TYPE_F32);
    OVRA_ASSERT(mask->nb[0] == ovra_type_size(mask->type));
    OVRA_ASSERT(top_k->type == OVRA_TYPE_I32);
    OVRA_ASSERT(top_k->ne[1] % mask->ne[1] == 0 && top_k->ne[2] % mask->ne[2] == 0 && top_k->ne[3] % mask->ne[3] == 0);
    if (score) {
        OVRA_ASSERT(score->type == OVRA_TYPE_F32);
        OVRA_ASSERT(score->ne[1] == top_k->ne[1] && score->ne[2] == top_k->ne[2] && score->ne[3] == top_k->ne[3]);
    }
    if (blocks) {
        OVRA_ASSERT(blocks->type == OVRA_TYPE_I32);
        OVRA_ASSERT(blocks->ne[2] == 1 && blocks->ne[3] == 1);
        OVRA_ASSERT(!score || blocks->ne[1] == score->ne[0]);
    }
    if (extra) {
        OVRA_ASSERT(extra->type == OVRA_TYPE_I32);
        OVRA_ASSERT(extra->ne[1] == top_k->ne[1] && extra->ne[2] == top_k->ne[2] && extra->ne[3] == top_k->ne[3]);
    }

    ovra_tensor* result = ovra_new_tensor_4d(ctx, mask->type, mask->ne[0], top_k->ne[1], top_k->ne[2], top_k->ne[3]);
    result->op = OVRA_OP_TOP_K_MASK;
    result->src[0] = mask;
    result->src[1] = top_k;
    result->src[2] = score;
    result->src[3] = blocks;
    result->src[4] = extra;
    return result;
}
