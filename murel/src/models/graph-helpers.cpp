#include "graph-helpers.h"

#include <cmath>

ovra_tensor* l2_norm_scaled(ovra_context* ctx, ovra_tensor* x, float eps) {
    // An RMS norm divides by sqrt(mean + eps / n); rescaling by 1 / sqrt(n) leaves sqrt(sum + eps).
    const float n = float(x->ne[0]);
    ovra_tensor* rms = ovra_rms_norm(ctx, x, eps / n);
    return ovra_scale(ctx, rms, 1.0f / std::sqrt(n));
}

ovra_tensor* view_cols(ovra_context* ctx, ovra_tensor* t, int64_t n_cols, int64_t n_rows, int64_t first_col) {
    return ovra_view_2d(ctx, t, n_cols, n_rows, t->nb[1], ovra_row_size(t->type, first_col));
}
