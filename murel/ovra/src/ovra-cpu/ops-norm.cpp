// Row normalisations: mean/variance, RMS (with its gradient and the fused
// multiply), channel groups and L2.
#include "ops-nn.h"

using namespace ovra_nn;

namespace {

// Takes a full square root and division, not a fast reciprocal-root estimate. Callers add eps to v
// first, so with eps above zero an all-zero row still gets a finite scale.
inline float rsqrt_of(float v) { return 1.0f / sqrtf(v); }

// Calls f(i1, i2, i3) for this thread's rows of t: one contiguous run of the
// rows in order, as the element-wise kernels and the float products split
// them, so that a row a thread writes here is mostly the one it reads next.
template <typename F>
inline void for_own_rows(const ovra_compute_params* params, const ovra_tensor* t, F&& f) {
    const int64_t ne1 = t->ne[1], ne2 = t->ne[2];
    // Rows are numbered across dimensions 1 to 3 with dimension 1 running fastest, and the split
    // is made on that flat number.
    const int64_t nr = ne1 * ne2 * t->ne[3];
    const int64_t dr = (nr + params->nth - 1) / params->nth;
    const int64_t ir0 = dr * params->ith;
    // ir0 is not clamped: for a thread past the end ir1 becomes nr, which is below ir0, and the
    // loop does not run.
    const int64_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    // Turns the flat number back into indices: with ne1 = 3 and ne2 = 2, row 7 gives i1 = 1, i2 =
    // 0 and i3 = 1.
    for (int64_t ir = ir0; ir < ir1; ++ir) f(ir % ne1, (ir / ne1) % ne2, ir / (ne1 * ne2));
}

// 1 / sqrt(mean of the squares + eps) of a row, the squares summed in order in double.
inline float rms_scale(const float* x, int64_t n, float eps) {
    double sum = 0.0;
    for (int64_t j = 0; j < n; ++j) {
        // The square is rounded to float before it is widened, just as the vector version does.
        // Squaring in double here would make a row's scale depend on which of the two paths
        // handled it.
        const float sq = x[j] * x[j];
        sum += (double)sq;
    }
    // The division is done in double and the mean narrowed before eps is added; rms_scales_of
    // keeps the same order, so both give equal results.
    const float mean = (float)(sum / (double)n);
    return rsqrt_of(mean + eps);
}

// Pure address arithmetic on byte strides, with no read through the float type; the BF16 kernel
// therefore uses it too and casts the result back to 16-bit elements.
inline const float* row_f32(const ovra_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
    return (const float*)((const char*)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// rms_scale of 4 * G rows at once: each row's squares in one double lane, still
// summed in order, so the rows' chains of additions overlap instead of each
// waiting on its own.
template <int G>
inline void rms_scales_of(const float* const* x, int64_t n, float eps, float* out) {
    // Each of the G accumulators holds four rows, one in each lane. With G = 2 there are two
    // independent chains of additions, which the processor can overlap.
    __m256d sum[G];
    for (int g = 0; g < G; ++g) sum[g] = _mm256_setzero_pd();
    int64_t j = 0;
    for (; j + 4 <= n; j += 4) {
        for (int g = 0; g < G; ++g) {
            __m128 e0 = _mm_loadu_ps(x[4 * g] + j), e1 = _mm_loadu_ps(x[4 * g + 1] + j);
            __m128 e2 = _mm_loadu_ps(x[4 * g + 2] + j), e3 = _mm_loadu_ps(x[4 * g + 3] + j);
            _MM_TRANSPOSE4_PS(e0, e1, e2, e3);  // e0: element j of the four rows, e1: j + 1, ...
            // The four additions follow the element order j to j + 3, so each lane goes through
            // the same roundings as the scalar loop. Adding the vectors to each other first would
            // change the last bits.
            sum[g] = _mm256_add_pd(sum[g], _mm256_cvtps_pd(_mm_mul_ps(e0, e0)));
            sum[g] = _mm256_add_pd(sum[g], _mm256_cvtps_pd(_mm_mul_ps(e1, e1)));
            sum[g] = _mm256_add_pd(sum[g], _mm256_cvtps_pd(_mm_mul_ps(e2, e2)));
            sum[g] = _mm256_add_pd(sum[g], _mm256_cvtps_pd(_mm_mul_ps(e3, e3)));
        }
    }
    double sums[4 * G];
    for (int g = 0; g < G; ++g) _mm256_storeu_pd(sums + 4 * g, sum[g]);
    for (int r = 0; r < 4 * G; ++r) {
        // The tail goes on from each row's vector sum, which keeps ascending order: with n = 10
        // the lanes take elements 0 to 7 and this loop takes 8 and 9.
        for (int64_t k = j; k < n; ++k) {
            const float sq = x[r][k] * x[r][k];
            sums[r] += (double)sq;
        }
        const float mean = (float)(sums[r] / (double)n);
        out[r] = rsqrt_of(mean + eps);
    }
}

// Calls f(i1, i2, i3, scale) for this thread's rows of t in order, scale being
// rms_scale of the row of src at (i1, i2, i3), found eight rows at a time.
template <typename F>
inline void for_own_rms_rows(const ovra_compute_params* params, const ovra_tensor* src, float eps, F&& f) {
    // Must equal the 4 * G rows of the widest call below, G = 2. The indices are kept in at
    // because the callback can run only once the scales of the batch are known.
    constexpr int k_rows = 8;
    const int64_t n = src->ne[0];
    int64_t at[k_rows][3];
    const float* x[k_rows];
    float scale[k_rows];
    int m = 0;
    auto flush = [&] {
        // Two to seven rows also go through the lanes, the ones left over
        // repeating the last row: a verifying batch's five rows of 1024 then
        // take one chain's time, not two.
        int r = 0;
        // A lone row gains nothing from the lanes and is left to the scalar loop. Otherwise the
        // unused pointers must be filled, since the lanes read through them; their scales are
        // computed but not used. With m = 3, x[3] repeats row 2 and one group of four is enough;
        // with m = 5 both groups run.
        if (m >= 2) {
            for (int k = m; k < k_rows; ++k) x[k] = x[m - 1];
            if (m > 4) {
                rms_scales_of<2>(x, n, eps, scale);
            } else {
                rms_scales_of<1>(x, n, eps, scale);
            }
            r = m;
        }
        // After the lanes r equals m and this does nothing, so it serves the batch of one row.
        for (; r < m; ++r) scale[r] = rms_scale(x[r], n, eps);
        // The callbacks start after the whole batch has been measured and keep the row order. A
        // callback may thus overwrite its own source row when both tensors share memory, but must
        // leave the other rows of src alone.
        for (r = 0; r < m; ++r) f(at[r][0], at[r][1], at[r][2], scale[r]);
        m = 0;
    };
    for_own_rows(params, src, [&](int64_t i1, int64_t i2, int64_t i3) {
        at[m][0] = i1;
        at[m][1] = i2;
        at[m][2] = i3;
        x[m++] = row_f32(src, i1, i2, i3);
        // A full batch has to be flushed at once, as the next row would be stored past the end of
        // the arrays.
        if (m == k_rows) flush();
    });
    // Handles the last batch of one to seven rows; with m = 0, as for a thread without rows, it
    // does nothing.
    flush();
}

inline float* row_f32_mut(ovra_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
    return (float*)((char*)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// Subtracts each row's mean and divides by the root of variance plus eps. With eps = 0 the row {1,
// 3} has mean 2 and variance 1 and becomes {-1, 1}.
void ovra_compute_forward_norm_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    OVRA_ASSERT(ovra_are_same_shape(src0, dst));
    const float eps = op_f32(dst, 0);
    OVRA_ASSERT(eps >= 0.0f);

    const int64_t n = src0->ne[0];
    // The vector helpers take packed floats, so both tensors need an element stride of four bytes;
    // other strides take the loops that step by nb[0].
    const bool dense = src0->nb[0] == sizeof(float) && dst->nb[0] == src0->nb[0];
    for_own_rows(params, src0, [&](int64_t i1, int64_t i2, int64_t i3) {
        const char* x = (const char*)row_f32(src0, i1, i2, i3);
        char* y = (char*)row_f32_mut(dst, i1, i2, i3);
        if (dense) {
            const float* xf = (const float*)x;
            float* yf = (float*)y;
            double sum = 0.0;
            for (int64_t j = 0; j < n; ++j) sum += (double)xf[j];
            // The sum is gathered in double but narrowed before the division, unlike in rms_scale;
            // moving the cast can change the last bit of the mean.
            const float mean = (float)sum / (float)n;
            const float variance = (float)ovra_vec_cvar_f32((int)n, yf, xf, mean);
            // Works on what the variance helper left in yf; xf is not read again, so the two rows
            // may be the same memory.
            ovra_vec_scale_f32((int)n, yf, rsqrt_of(variance + eps));
        } else {
            // The strided path sums in float, so its last bits can differ from those of the dense
            // path on the same values.
            float sum = 0.0f;
            for (int64_t j = 0; j < n; ++j) sum += *(const float*)(x + j * src0->nb[0]);
            const float mean = sum / (float)n;
            float total = 0.0f;
            for (int64_t j = 0; j < n; ++j) {
                // The element is read before the centred value is stored, and the scale follows in
                // a second pass because it depends on the squares of the whole row.
                const float d = *(const float*)(x + j * src0->nb[0]) - mean;
                *(float*)(y + j * dst->nb[0]) = d;
                total += d * d;
            }
            const float variance = total / (float)n + eps;
            const float scale = rsqrt_of(variance);
            for (int64_t j = 0; j < n; ++j) *(float*)(y + j * dst->nb[0]) *= scale;
        }
    });
}

void ovra_compute_forward_rms_norm_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    OVRA_ASSERT(ovra_are_same_shape(src0, dst));
    OVRA_ASSERT(src0->nb[0] == sizeof(float));
    const float eps = op_f32(dst, 0);
    OVRA_ASSERT(eps >= 0.0f);

    const int64_t n = src0->ne[0];
    // The scale arrives ready from the batch, so the callback only copies and multiplies. With eps
    // = 0 the row {3, 4} has a mean square of 12.5 and a scale of about 0.283, giving about
    // {0.849, 1.131}.
    for_own_rms_rows(params, src0, eps, [&](int64_t i1, int64_t i2, int64_t i3, float scale) {
        const float* x = row_f32(src0, i1, i2, i3);
        float* y = row_f32_mut(dst, i1, i2, i3);
        // memmove, because x and y are the same row when the operator runs in place.
        memmove(y, x, (size_t)n * sizeof(float));
        ovra_vec_scale_f32((int)n, y, scale);
    });
}

void ovra_compute_forward_rms_norm_bf16(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    OVRA_ASSERT(ovra_are_same_shape(src0, dst));
    OVRA_ASSERT(src0->nb[0] == sizeof(ovra_bf16_t));
    const float eps = op_f32(dst, 0);
    OVRA_ASSERT(eps >= 0.0f);

    const int64_t n = src0->ne[0];
    for_own_rows(params, src0, [&](int64_t i1, int64_t i2, int64_t i3) {
        // The row helpers compute addresses from byte strides, so casting their result to 16-bit
        // elements still points at the start of the row.
        const uint16_t* x = (const uint16_t*)row_f32(src0, i1, i2, i3);
        uint16_t* y = (uint16_t*)row_f32_mut(dst, i1, i2, i3);
        double sum = 0.0;
        for (int64_t j = 0; j < n; ++j) {
            // Each element is widened for the sum and once more for the product below. Rows go one
            // at a time here, but the squares are rounded and summed as in rms_scale.
            const float v = bf16_to_f32(x[j]);
            const float sq = v * v;
            sum += (double)sq;
        }
        const float mean = (float)(sum / (double)n);
        const float scale = rsqrt_of(mean + eps);
        // Narrowing happens once, after the product in float; every element is read before it is
        // written, so x and y may coincide.
        for (int64_t j = 0; j < n; ++j) y[j] = f32_to_bf16(bf16_to_f32(x[j]) * scale);
    });
}

// Computes dx = (dz - x * (x·dz) / (sum of x² + n * eps)) / sqrt(mean of x² + eps), which removes
// the part of dz along x and applies the forward scale to the rest.
void ovra_compute_forward_rms_norm_back_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];  // dz
    const ovra_tensor* src1 = dst->src[1];  // x
    OVRA_ASSERT(ovra_are_same_shape(src0, dst) && ovra_are_same_shape(src0, src1));
    OVRA_ASSERT(src0->nb[0] == sizeof(float));
    OVRA_ASSERT(src1->nb[0] == sizeof(float));
    const float eps = op_f32(dst, 0);

    const int64_t n = src0->ne[0];
    for_own_rows(params, src0, [&](int64_t i1, int64_t i2, int64_t i3) {
        const float* dz = row_f32(src0, i1, i2, i3);
        const float* x = row_f32(src1, i1, i2, i3);
        float* dx = row_f32_mut(dst, i1, i2, i3);
        double sum_xx = 0.0, sum_xdz = 0.0;
        for (int64_t j = 0; j < n; ++j) {
            const float xx = x[j] * x[j];
            const float xdz = x[j] * dz[j];
            sum_xx += (double)xx;
            sum_xdz += (double)xdz;
        }
        const float mean_eps = (float)sum_xx / (float)n + eps;
        // This is n times mean_eps written out, so k and rrms use the same regularised sum of
        // squares.
        const float sum_eps = (float)n * eps + (float)sum_xx;
        const float rrms = rsqrt_of(mean_eps);
        // With x = {3, 4}, dz = {1, 0} and eps = 0, the sums are 25 and 3 and k is -0.12. The
        // bracket below becomes {0.64, -0.48}, and rrms of about 0.283 gives about {0.181,
        // -0.136}.
        const float k = (float)(-sum_xdz) / sum_eps;
        for (int64_t j = 0; j < n; ++j) {
            const float kx = k * x[j];
            const float t = kx + dz[j];
            dx[j] = t * rrms;
        }
    });
}

void ovra_compute_forward_group_norm_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    OVRA_ASSERT(ovra_are_same_shape(src0, dst));
    OVRA_ASSERT(src0->nb[0] == sizeof(float));
    const int32_t n_groups = dst->op_params[0];
    OVRA_ASSERT(n_groups > 0);
    const int G = n_groups;
    const float eps = op_f32(dst, 1);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1];
    const int C = (int)src0->ne[2];
    // Channels per group, rounded up, so the last group may be smaller: 10 channels in 4 groups
    // give s = 3 and groups of 3, 3, 3 and 1.
    const int s = (C + G - 1) / G;
    // Threads take groups in turn. The groups cover separate channels, so no two threads write the
    // same rows.
    for (int g = params->ith; g < G; g += params->nth) {
        const int c0 = g * s;
        const int c1 = c0 + s < C ? c0 + s : C;
        // Rounding up can use up the channels early: 5 channels in 4 groups give s = 2, and group
        // 3 would start at channel 6. Such a group has no elements to average.
        if (c0 >= C) continue;
        const int64_t m = c1 - c0;
        const double N = (double)(m * ne01 * ne00);
        // Each index of dimension 3 gets its own mean and variance for the group.
        for (int64_t i3 = 0; i3 < src0->ne[3]; ++i3) {
            double sum = 0.0;
            for (int64_t i2 = c0; i2 < c1; ++i2) {
                for (int64_t i1 = 0; i1 < ne01; ++i1) {
                    const float* x = row_f32(src0, i1, i2, i3);
                    // Rows are summed separately and then added to the group's total; this
                    // grouping is part of the rounding.
                    double rs = 0.0;
                    for (int64_t j = 0; j < ne00; ++j) rs += (double)x[j];
                    sum += rs;
                }
            }
            const float mean = (float)(sum / N);
            double sum2 = 0.0;
            for (int64_t i2 = c0; i2 < c1; ++i2) {
                for (int64_t i1 = 0; i1 < ne01; ++i1) {
                    const float* x = row_f32(src0, i1, i2, i3);
                    float* y = row_f32_mut(dst, i1, i2, i3);
                    double rs = 0.0;
                    for (int64_t j = 0; j < ne00; ++j) {
                        const float d = x[j] - mean;
                        // The centred value is parked in dst, since the scale is known only after
                        // the whole group has been read; the last pass then works on dst alone.
                        y[j] = d;
                        const float dd = d * d;
                        rs += (double)dd;
                    }
                    sum2 += rs;
                }
            }
            const float variance = (float)(sum2 / N);
            const float scale = rsqrt_of(variance + eps);
            for (int64_t i2 = c0; i2 < c1; ++i2) {
                for (int64_t i1 = 0; i1 < ne01; ++i1) ovra_vec_scale_f32((int)ne00, row_f32_mut(dst, i1, i2, i3), scale);
            }
        }
    }
}

void ovra_compute_forward_l2_norm_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    OVRA_ASSERT(ovra_are_same_shape(src0, dst));
    const float eps = op_f32(dst, 0);
    OVRA_ASSERT(eps >= 0.0f);

    const int64_t n = src0->ne[0];
    const bool dense = src0->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float);
    for_own_rows(params, src0, [&](int64_t i1, int64_t i2, int64_t i3) {
        const char* x = (const char*)row_f32(src0, i1, i2, i3);
        char* y = (char*)row_f32_mut(dst, i1, i2, i3);
        double sum = 0.0;
        for (int64_t j = 0; j < n; ++j) {
            const float v = *(const float*)(x + j * src0->nb[0]);
            const float sq = v * v;
            sum += (double)sq;
        }
        const float norm = sqrtf((float)sum);
        // eps is a floor for the norm, not a term under the root. {3, 4} has norm 5 and becomes
        // {0.6, 0.8}, while an all-zero row is divided by eps and stays zero when eps is positive.
        const float scale = 1.0f / fmaxf(norm, eps);
        if (dense) {
            memmove(y, x, (size_t)n * sizeof(float));
            ovra_vec_scale_f32((int)n, (float*)y, scale);
        } else {
            for (int64_t j = 0; j < n; ++j) {
                *(float*)(y + j * dst->nb[0]) = *(const float*)(x + j * src0->nb[0]) * scale;
            }
        }
    });
}

void ovra_compute_forward_rms_norm_mul_f32(const ovra_compute_params* params, ovra_tensor* dst_rms_norm,
                                           ovra_tensor* dst_mul) {
    const ovra_tensor* src0 = dst_rms_norm->src[0];
    // The weight is whichever operand of the product is not the normalised tensor, so both operand
    // orders work.
    const ovra_tensor* w = dst_mul->src[0] == dst_rms_norm ? dst_mul->src[1] : dst_mul->src[0];
    OVRA_ASSERT(ovra_are_same_shape(src0, dst_mul));
    OVRA_ASSERT(src0->nb[0] == sizeof(float));
    const float eps = op_f32(dst_rms_norm, 0);
    OVRA_ASSERT(eps >= 0.0f);

    const int64_t n = src0->ne[0];
    for_own_rms_rows(params, src0, eps, [&](int64_t i1, int64_t i2, int64_t i3, float scale) {
        const float* x = row_f32(src0, i1, i2, i3);
        // The modulo repeats w over dimensions 1 to 3: with w->ne[1] = 1 every i1 reads weight row
        // 0. Dimension 0 is not repeated, so w needs n packed floats in a row.
        const float* wr = row_f32(w, i1 % w->ne[1], i2 % w->ne[2], i3 % w->ne[3]);
        char* y = (char*)dst_mul->data + i1 * dst_mul->nb[1] + i2 * dst_mul->nb[2] + i3 * dst_mul->nb[3];
        if (dst_mul->nb[0] == sizeof(float)) {
            // dense rows: the same two products an element, a vector at a time
            float* yf = (float*)y;
            // The brackets keep the rounding of normalising first and multiplying second; scale *
            // wr[j] taken first could differ in the last bit.
            for (int64_t j = 0; j < n; ++j) yf[j] = (scale * x[j]) * wr[j];
            // Leaves the callback for this row only; the remaining rows still follow.
            return;
        }
        for (int64_t j = 0; j < n; ++j) {
            const float sx = scale * x[j];
            *(float*)(y + j * dst_mul->nb[0]) = sx * wr[j];
        }
    });
}

}  // namespace

void ovra_compute_forward_norm(const ovra_compute_params* params, ovra_tensor* dst) {
    if (dst->src[0]->type == OVRA_TYPE_F32) return ovra_compute_forward_norm_f32(params, dst);
    OVRA_ABORT("fatal error");
}

void ovra_compute_forward_rms_norm(const ovra_compute_params* params, ovra_tensor* dst) {
    // The element type of the input picks the kernel, and this is the one normalisation here that
    // also takes BF16.
    switch (dst->src[0]->type) {
        case OVRA_TYPE_F32: return ovra_compute_forward_rms_norm_f32(params, dst);
        case OVRA_TYPE_BF16: return ovra_compute_forward_rms_norm_bf16(params, dst);
        default: OVRA_ABORT("fatal error");
    }
}

void ovra_compute_forward_rms_norm_back(const ovra_compute_params* params, ovra_tensor* dst) {
    if (dst->src[0]->type == OVRA_TYPE_F32) return ovra_compute_forward_rms_norm_back_f32(params, dst);
    OVRA_ABORT("fatal error");
}

void ovra_compute_forward_group_norm(const ovra_compute_params* params, ovra_tensor* dst) {
    if (dst->src[0]->type == OVRA_TYPE_F32) return ovra_compute_forward_group_norm_f32(params, dst);
    OVRA_ABORT("fatal error");
}

void ovra_compute_forward_l2_norm(const ovra_compute_params* params, ovra_tensor* dst) {
    if (dst->src[0]->type == OVRA_TYPE_F32) return ovra_compute_forward_l2_norm_f32(params, dst);
    OVRA_ABORT("fatal error");
}

void ovra_compute_forward_rms_norm_mul_fused(const ovra_compute_params* params, ovra_tensor* dst_rms_norm,
                                             ovra_tensor* dst_mul) {
    OVRA_ASSERT(dst_mul != nullptr);
    // The kernel finds the weight by comparing src[0] with dst_rms_norm, so the normalised tensor
    // has to be one of the two operands.
    OVRA_ASSERT(dst_mul->src[0] == dst_rms_norm || dst_mul->src[1] == dst_rms_norm);
    if (dst_rms_norm->src[0]->type == OVRA_TYPE_F32) {
        return ovra_compute_forward_rms_norm_mul_f32(params, dst_rms_norm, dst_mul);
    }
    OVRA_ABORT("fatal error");
}
