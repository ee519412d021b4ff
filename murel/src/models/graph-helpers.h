// Tensor helpers several architecture graphs share.
#pragma once

#include "ovra.h"

#include <cstdint>

// Each row of x divided by sqrt(sum of squares + eps).
ovra_tensor* l2_norm_scaled(ovra_context* ctx, ovra_tensor* x, float eps);

// Columns [first_col, first_col + n_cols) of the first n_rows rows of t, without a copy.
ovra_tensor* view_cols(ovra_context* ctx, ovra_tensor* t, int64_t n_cols, int64_t n_rows, int64_t first_col);
