// Forward functions of the convolution, pooling, padding, resizing and window
// operators (ops-conv.cpp, ops-pool.cpp).
#pragma once

#include "ovra-cpu-impl.h"

// ---- convolutions ----

void ovra_compute_forward_im2col(const struct ovra_compute_params* params, struct ovra_tensor* dst);
// The forward functions in this header share one signature: params and the result tensor dst. No
// source tensor is passed separately, so operands and options have to be reachable from dst, as in
// the kernels of ops-select.cpp, which read dst->src and dst->op_params. They return void, so the
// caller receives no status to test.
void ovra_compute_forward_im2col_back(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_im2col_3d(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_col2im_1d(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_conv_2d(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_conv_3d(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_conv_2d_dw(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_conv_transpose_1d(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_conv_transpose_2d(const struct ovra_compute_params* params, struct ovra_tensor* dst);

// output[i*n + j] = sum over t < k of patches[i*k + t] * kernel[j*k + t], through the matrix product.
void ovra_conv_patch_mul_mat(enum ovra_type kernel_type, enum ovra_type patch_type,
                             const struct ovra_compute_params* params, int64_t m, int64_t n, int64_t k,
                             void* patches, void* kernel, float* output);

// ---- pooling, padding, resizing and windows ----

void ovra_compute_forward_pool_1d(const struct ovra_compute_params* params, struct ovra_tensor* dst);
// These keep the same two-argument form as the convolutions above, including the _back variants,
// so a caller can invoke any of them in the same way. dst is not const, whereas params is, so a
// function may write to the result but not to the parameters it is handed.
void ovra_compute_forward_pool_2d(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_pool_2d_back(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_upscale(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_pad(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_pad_reflect_1d(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_roll(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_win_part(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_win_unpart(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_get_rel_pos(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_add_rel_pos(const struct ovra_compute_params* params, struct ovra_tensor* dst);
