// Row soft-max with scale, mask, ALiBi slopes and sink logits, and its gradient.
#include "ops-nn.h"

using namespace ovra_nn;

namespace {

// Handles one row at a time: copy to scratch, scale, add the sloped mask, then exponentiate and
// divide by the sum. Rows of dimension 1 are dealt out in turn to the threads, and each thread
// walks all of the outer dimensions.
void ovra_soft_max_rows_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    const ovra_tensor* src2 = dst->src[2];

    const float scale = op_f32(dst, 0);
    const float max_bias = op_f32(dst, 1);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const uint32_t n_head = (uint32_t)ne02;
    // Largest power of two not above n_head; heads beyond it take their slopes from the second
    // base m1. With 12 heads and max_bias = 8 this is 8, m0 is 0.5 and m1 about 0.707.
    const uint32_t n_head_log2 = 1u << (uint32_t)floor(log2((double)n_head));
    const float m0 = powf(2.0f, -(max_bias) / n_head_log2);
    const float m1 = powf(2.0f, -(max_bias / 2.0f) / n_head_log2);

    const size_t nb11 = src1 ? src1->nb[1] : 1, nb12 = src1 ? src1->nb[2] : 1, nb13 = src1 ? src1->nb[3] : 1;
    const int64_t ne12 = src1 ? src1->ne[2] : 1, ne13 = src1 ? src1->ne[3] : 1;
    const bool use_f16 = src1 && src1->type == OVRA_TYPE_F16;
    const float* sinks = src2 ? (const float*)src2->data : nullptr;

    // Working in a private row leaves src0 unchanged. Each thread uses ne00 + 16 floats of wdata.
    float* wp = (float*)params->wdata + (ne00 + 16) * params->ith;

    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            for (int64_t i01 = params->ith; i01 < ne01; i01 += params->nth) {
                float slope = 1.0f;
                if (max_bias > 0.0f) {
                    const uint32_t h = (uint32_t)i02;
                    // Continuing that example, heads 0 to 7 get 1/2, 1/4, down to 1/256, while
                    // heads 8 and 9 get the odd powers of m1, about 0.707 and 0.354.
                    slope = h < n_head_log2 ? powf(m0, (float)(h + 1)) : powf(m1, (float)(2 * (h - n_head_log2) + 1));
                }
                const float* sp = (const float*)((const char*)src0->data + i01 * src0->nb[1] + i02 * src0->nb[2] +
                                                 i03 * src0->nb[3]);
                float* dp = (float*)((char*)dst->data + i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3]);

                memcpy(wp, sp, (size_t)ne00 * sizeof(float));
                ovra_vec_scale_f32((int)ne00, wp, scale);
                if (src1) {
                    // The mask repeats over dimensions 2 and 3 but not over rows, so it needs a
                    // row for every i01.
                    const char* mp = (const char*)src1->data + i01 * nb11 + (i02 % ne12) * nb12 + (i03 % ne13) * nb13;
                    if (use_f16) {
                        const uint16_t* m = (const uint16_t*)mp;
                        for (int64_t i = 0; i < ne00; ++i) {
                            const float p = slope * fp16_to_f32(m[i]);
                            wp[i] = wp[i] + p;
                        }
                    } else {
                        const float* m = (const float*)mp;
                        for (int64_t i = 0; i < ne00; ++i) {
                            const float p = slope * m[i];
                            wp[i] = wp[i] + p;
                        }
                    }
                }

                float max = -INFINITY;
                for (int64_t i = 0; i < ne00; ++i) max = max > wp[i] ? max : wp[i];
                // The sink logit takes part in the maximum, so its exponent below is never
                // positive and expf cannot overflow.
                if (sinks) max = max > sinks[i02] ? max : sinks[i02];

                double sum = ovra_vec_soft_max_f32((int)ne00, dp, wp, max);
                // The sink enlarges the divisor but has no output element, so the row then sums to
                // less than 1. Two logits of 0 with a sink of 0 give 1/3 each, leaving 1/3 to the
                // sink.
                if (sinks) sum += (double)expf(sinks[i02] - max);

                ovra_vec_scale_f32((int)ne00, dp, (float)(1.0 / sum));
            }
        }
    }
}

// Applies the soft-max Jacobian without building it: dx = scale * y * (dy - y·dy). For y = (0.25,
// 0.75) and dy = (1, 0) with scale 1, the dot is 0.25 and dx is (0.1875, -0.1875).
void ovra_soft_max_back_rows_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];  // dy
    const ovra_tensor* src1 = dst->src[1];  // y
    OVRA_ASSERT(ovra_is_contiguous(src0));
    OVRA_ASSERT(ovra_is_contiguous(src1));
    OVRA_ASSERT(ovra_is_contiguous(dst));
    OVRA_ASSERT(ovra_are_same_shape(src0, dst));
    OVRA_ASSERT(ovra_are_same_shape(src1, dst));
    const float scale = op_f32(dst, 0);
    const float max_bias = op_f32(dst, 1);
    OVRA_ASSERT(max_bias == 0.0f);

    const int nc = (int)src0->ne[0];
    const int nr = (int)ovra_nrows(src0);
    const int dr = (nr + params->nth - 1) / params->nth;
    const int ir0 = dr * params->ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    // When there are more threads than rows, ir0 can lie past ir1 and the thread does nothing.
    for (int i1 = ir0; i1 < ir1; ++i1) {
        const float* dy = (const float*)((const char*)src0->data + i1 * src0->nb[1]);
        const float* y = (const float*)((const char*)src1->data + i1 * src1->nb[1]);
        float* dx = (float*)((char*)dst->data + i1 * dst->nb[1]);
        float dot = 0.0f;
        ovra_vec_dot_f32(nc, &dot, 0, y, 0, dy, 0, 1);
        for (int j = 0; j < nc; ++j) {
            // The dot product over the whole row is finished before the first write, and from here
            // element j depends on index j alone.
            const float a = dy[j] - dot;
            const float b = a * scale;
            dx[j] = b * y[j];
        }
    }
}

}  // namespace

// Only the logits' type is tested; the mask may be F16 or, failing that, is read as F32.
void ovra_compute_forward_soft_max(const ovra_compute_params* params, ovra_tensor* dst) {
    if (dst->src[0]->type == OVRA_TYPE_F32) return ovra_soft_max_rows_f32(params, dst);
    OVRA_ABORT("fatal error");
}

void ovra_compute_forward_soft_max_back(const ovra_compute_params* params, ovra_tensor* dst) {
    if (dst->src[0]->type == OVRA_TYPE_F32) return ovra_soft_max_back_rows_f32(params, dst);
    OVRA_ABORT("fatal error");
}
