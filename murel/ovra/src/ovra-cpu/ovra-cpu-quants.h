// CPU row kernels of the quantised types: from_float row converters and the
// dot products of a weight row with an activation row of its partner type.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ovra.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- from_float ----

void quantize_row_q4_0(const float* x, void* y, int64_t k);
// Like its siblings, this returns nothing and takes no size for y, so the caller must provide room
// for k values in the target type beforehand; there is no error to check.
void quantize_row_q4_1(const float* x, void* y, int64_t k);
void quantize_row_q5_0(const float* x, void* y, int64_t k);
void quantize_row_q5_1(const float* x, void* y, int64_t k);
// Q8_0 is the activation side for Q4_0, Q5_0, Q8_0, IQ4_NL and several more weight types below, so
// changing its row layout affects all of their dot products.
void quantize_row_q8_0(const float* x, void* y, int64_t k);
// The activation partner of the Q4_1 and Q5_1 weights, which do not take Q8_0 rows.
void quantize_row_q8_1(const float* x, void* y, int64_t k);
void quantize_row_q2_K(const float* x, void* y, int64_t k);
void quantize_row_q3_K(const float* x, void* y, int64_t k);
void quantize_row_q4_K(const float* x, void* y, int64_t k);
void quantize_row_q5_K(const float* x, void* y, int64_t k);
void quantize_row_q6_K(const float* x, void* y, int64_t k);
// The activation partner of the K types, and also of the IQ1, IQ2, IQ3, IQ4_XS and TQ weights.
void quantize_row_q8_K(const float* x, void* y, int64_t k);
void quantize_row_iq4_nl(const float* x, void* y, int64_t k);
// Pairs with Q8_K, unlike IQ4_NL, which pairs with Q8_0.
void quantize_row_iq4_xs(const float* x, void* y, int64_t k);
void quantize_row_tq1_0(const float* x, void* y, int64_t k);
void quantize_row_tq2_0(const float* x, void* y, int64_t k);
void quantize_row_mxfp4(const float* x, void* y, int64_t k);
void quantize_row_nvfp4(const float* x, void* y, int64_t k);
void quantize_row_q1_0(const float* x, void* y, int64_t k);
void quantize_row_q2_0(const float* x, void* y, int64_t k);
// The dot product for these weights takes F32 activations as they are.
void quantize_row_f8_e4m3(const float* x, void* y, int64_t k);

// ---- dot products (one row each; bs, bx, by and nrc are not read) ----

#define OVRA_DECLARE_VEC_DOT(name) \
    void ovra_vec_dot_##name(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by, int nrc);

// The macro ends in its own semicolon, so its uses carry none.
OVRA_DECLARE_VEC_DOT(q4_0_q8_0)
void ovra_vec_dot_cols_q4_0_q8_0(int n, int n_cols, float* s, size_t bs, const void* vx, const void* vy, size_t by);
void ovra_vec_dot_cols_q8_0_q8_0(int n, int n_cols, float* s, size_t bs, const void* vx, const void* vy, size_t by);
// Weight rows and outputs come as arrays of pointers, so they need not lie at a fixed stride.
void ovra_vec_dot_rows_q8_0_q8_0(int n, int n_rows, float* const* s, const void* const* vx, const void* vy);
void ovra_vec_dot_rows_q4_0_q8_0(int n, int n_rows, float* const* s, const void* const* vx, const void* vy);
// The Q8_0 column kernel given the columns' block scales in F32 (n_cols rows of
// n / 32, from ovra_q8_0_cols_scales): the bytes of ovra_vec_dot_cols_q8_0_q8_0.
void ovra_q8_0_cols_scales(int n, int n_cols, const void* vy, size_t by, float* dy);
// Fill dy first, from the same n, n_cols, vy and by. It depends on no weight row, so one fill
// serves many calls: n = 1024 with 5 columns takes 5 * 32 = 160 floats.
void ovra_vec_dot_cols_q8_0_q8_0_scaled(int n, int n_cols, float* s, size_t bs, const void* vx, const void* vy,
                                        size_t by, const float* dy);
OVRA_DECLARE_VEC_DOT(q4_1_q8_1)
OVRA_DECLARE_VEC_DOT(q5_0_q8_0)
OVRA_DECLARE_VEC_DOT(q5_1_q8_1)
OVRA_DECLARE_VEC_DOT(q8_0_q8_0)
OVRA_DECLARE_VEC_DOT(iq4_nl_q8_0)
OVRA_DECLARE_VEC_DOT(q2_K_q8_K)
OVRA_DECLARE_VEC_DOT(q3_K_q8_K)
OVRA_DECLARE_VEC_DOT(q4_K_q8_K)
OVRA_DECLARE_VEC_DOT(q5_K_q8_K)
OVRA_DECLARE_VEC_DOT(q6_K_q8_K)
OVRA_DECLARE_VEC_DOT(iq2_xxs_q8_K)
OVRA_DECLARE_VEC_DOT(iq2_xs_q8_K)
OVRA_DECLARE_VEC_DOT(iq2_s_q8_K)
OVRA_DECLARE_VEC_DOT(iq3_xxs_q8_K)
OVRA_DECLARE_VEC_DOT(iq3_s_q8_K)
OVRA_DECLARE_VEC_DOT(iq1_s_q8_K)
OVRA_DECLARE_VEC_DOT(iq1_m_q8_K)
OVRA_DECLARE_VEC_DOT(iq4_xs_q8_K)
OVRA_DECLARE_VEC_DOT(tq1_0_q8_K)
OVRA_DECLARE_VEC_DOT(tq2_0_q8_K)
OVRA_DECLARE_VEC_DOT(mxfp4_q8_0)
OVRA_DECLARE_VEC_DOT(nvfp4_q8_0)
OVRA_DECLARE_VEC_DOT(q1_0_q8_0)
OVRA_DECLARE_VEC_DOT(q2_0_q8_0)
OVRA_DECLARE_VEC_DOT(f8_e4m3_f32)

#undef OVRA_DECLARE_VEC_DOT

#ifdef __cplusplus
}
#endif
