// Training kernels: cross-entropy loss and its gradient, the AdamW and SGD
// steps (in place in their sources) and the outer product.
#include "ops-common.h"

// ---- CROSS_ENTROPY_LOSS ----

static float row_max(int n, const float* x) {
    // Starting from minus infinity gives the right maximum for all-negative rows; an empty row
    // returns minus infinity itself.
    float mx = -INFINITY;
    for (int i = 0; i < n; ++i) mx = (mx > x[i]) ? mx : x[i];
    return mx;
}

// Computes the mean over rows of -sum(labels * log_softmax(logits)), with logits in src0 and label
// weights in src1. Each thread adds up its own rows, then thread 0 combines the partial sums after
// the barrier.
static void cross_entropy_loss_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    OVRA_ASSERT(src0->type == OVRA_TYPE_F32);
    OVRA_ASSERT(src1->type == OVRA_TYPE_F32);
    OVRA_ASSERT(src0->nb[0] == ovra_type_size(src0->type));
    OVRA_ASSERT(src1->nb[0] == ovra_type_size(src1->type));
    OVRA_ASSERT(ovra_are_same_shape(src0, src1));
    OVRA_ASSERT(ovra_is_scalar(dst));
    OVRA_ASSERT(dst->type == OVRA_TYPE_F32);

    const int ith = params->ith, nth = params->nth;
    const int64_t nc = src0->ne[0];
    const int64_t nr = ovra_nrows(src0);
    // The work buffer holds nth partial sums followed by one scratch row of nc floats per thread.
    // With nth = 4 and nc = 10 that is 44 floats, and thread 2's row starts at 4 + 20 = 24.
    OVRA_ASSERT(params->wsize >= sizeof(float) * (nth + nth * nc));

    float* sums = static_cast<float*>(params->wdata);
    float* st = sums + nth + ith * nc;
    float sum_thread = 0.0f;

    const ovra_row_range r = ovra_split_rows(nr, ith, nth);
    for (int64_t i1 = r.r0; i1 < r.r1; ++i1) {
        const float* s0 = reinterpret_cast<const float*>(static_cast<const char*>(src0->data) + i1 * src0->nb[1]);
        const float* s1 = reinterpret_cast<const float*>(static_cast<const char*>(src1->data) + i1 * src1->nb[1]);
        const float mx = row_max((int)nc, s0);
        const float ls = (float)ovra_vec_log_soft_max_f32((int)nc, st, s0, mx);
        // The helper leaves st without its normaliser and returns that as a logarithm; subtracting
        // it from every entry completes the log-probabilities.
        ovra_vec_add1_f32((int)nc, st, st, -ls);
        // Weighting by the labels means a one-hot row contributes just the log-probability of its
        // marked class.
        ovra_vec_mul_f32((int)nc, st, st, s1);
        float sum_st;
        ovra_vec_sum_f32((int)nc, &sum_st, st);
        sum_thread += sum_st;
    }
    // Each thread writes its own slot, so no lock is needed. The store has to come before the
    // barrier, because thread 0 reads all the slots right after it.
    sums[ith] = sum_thread;
    ovra_barrier(params->threadpool);

    // A single thread writes the scalar. Row sums of -0.5 and -1.5 add to -2, and the factor -1/2
    // turns that into a loss of 1.
    if (ith == 0) {
        float* out = static_cast<float*>(dst->data);
        ovra_vec_sum_f32(nth, out, sums);
        *out *= -1.0f / (float)nr;
    }
}

void ovra_compute_forward_cross_entropy_loss(const ovra_compute_params* params, ovra_tensor* dst) {
    if (dst->src[0]->type != OVRA_TYPE_F32) OVRA_ABORT("fatal error");
    cross_entropy_loss_f32(params, dst);
}

// ---- CROSS_ENTROPY_LOSS_BACK ----

static void cross_entropy_loss_back_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    // Gradient of the loss with respect to the logits: (softmax(logits) - labels) * grad / nr. The
    // sources are the incoming scalar gradient, the logits and the labels, in that order.
    const ovra_tensor* grad = dst->src[0];
    const ovra_tensor* src0f = dst->src[1];
    const ovra_tensor* src1f = dst->src[2];
    OVRA_ASSERT(ovra_is_contiguous(dst));
    OVRA_ASSERT(ovra_is_contiguous(src0f));
    OVRA_ASSERT(ovra_is_contiguous(src1f));
    OVRA_ASSERT(ovra_is_contiguous(grad));
    OVRA_ASSERT(ovra_are_same_shape(src0f, src1f) && ovra_are_same_shape(src0f, dst));

    const int64_t nc = src0f->ne[0];
    const int64_t nr = ovra_nrows(src0f);
    // Division by the row count mirrors the mean taken in the forward loss.
    const float d_by_nr = static_cast<const float*>(grad->data)[0] / (float)nr;

    const ovra_row_range r = ovra_split_rows(nr, params->ith, params->nth);
    for (int64_t i1 = r.r0; i1 < r.r1; ++i1) {
        float* ds0 = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i1 * dst->nb[1]);
        const float* s0 = reinterpret_cast<const float*>(static_cast<const char*>(src0f->data) + i1 * src0f->nb[1]);
        const float* s1 = reinterpret_cast<const float*>(static_cast<const char*>(src1f->data) + i1 * src1f->nb[1]);
        const float mx = row_max((int)nc, s0);
        // The destination row doubles as scratch: exponentials first, then probabilities, then the
        // difference from the labels. For logits (0, 0) and labels (1, 0) it goes (1, 1), (0.5,
        // 0.5), (-0.5, 0.5), and is last multiplied by d_by_nr.
        const double sum = ovra_vec_soft_max_f32((int)nc, ds0, s0, mx);
        ovra_vec_scale_f32((int)nc, ds0, (float)(1.0 / sum));
        ovra_vec_sub_f32((int)nc, ds0, ds0, s1);
        ovra_vec_scale_f32((int)nc, ds0, d_by_nr);
    }
}

void ovra_compute_forward_cross_entropy_loss_back(const ovra_compute_params* params, ovra_tensor* dst) {
    if (dst->src[0]->type != OVRA_TYPE_F32) OVRA_ABORT("fatal error");
    cross_entropy_loss_back_f32(params, dst);
}

// ---- optimiser steps ----

static inline float* row_at(const ovra_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
    // The tensor is taken as const but the returned row is writable, which is how the optimiser
    // steps below update their sources.
    return reinterpret_cast<float*>(static_cast<char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// One AdamW step that overwrites the parameters and both moment tensors in place; the gradient is
// only read, and nothing is stored through dst's own data here. Running it twice for one gradient
// would advance the moments twice.
static void opt_step_adamw_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src0_grad = dst->src[1];
    const ovra_tensor* src0_grad_m = dst->src[2];
    const ovra_tensor* src0_grad_v = dst->src[3];
    const ovra_tensor* adamw_params = dst->src[4];
    OVRA_ASSERT(ovra_are_same_shape(src0, src0_grad));
    OVRA_ASSERT(ovra_are_same_shape(src0, src0_grad_m));
    OVRA_ASSERT(ovra_are_same_shape(src0, src0_grad_v));
    OVRA_ASSERT(ovra_nelements(adamw_params) == 7);
    const size_t nb00 = src0->nb[0];
    OVRA_ASSERT(nb00 == sizeof(float));

    const float* p = static_cast<const float*>(adamw_params->data);
    // The order of the seven values is fixed by this line. The bias corrections m_scale and
    // v_scale arrive ready-made as multipliers, so the kernel keeps no step counter.
    const float alpha = p[0], beta1 = p[1], beta2 = p[2], eps = p[3], wd = p[4], m_scale = p[5], v_scale = p[6];
    // Weight decay shrinks the parameter directly and never enters the moments. With alpha = 0.001
    // and wd = 0.01, keep is 0.99999.
    const float keep = 1.0f - alpha * wd;

    const int nr = (int)ovra_nrows(src0);
    const int dr = (nr + params->nth - 1) / params->nth;
    const int ir0 = dr * params->ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    const int64_t n = src0->ne[0], ne1 = src0->ne[1], ne2 = src0->ne[2];

    // Each tensor is addressed through its own strides (equal to the
    // parameters' for the usual contiguous moments).
    for (int ir = ir0; ir < ir1; ++ir) {
        // Splits a flat row number into its three outer indices. With ne1 = 4 and ne2 = 3, row 17
        // gives i3 = 1, then (17 - 12) / 4 = 1 for i2, and i1 = 1.
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
        float* w = row_at(src0, i1, i2, i3);
        const float* g = row_at(src0_grad, i1, i2, i3);
        float* m = row_at(src0_grad_m, i1, i2, i3);
        float* v = row_at(src0_grad_v, i1, i2, i3);
        for (int64_t i0 = 0; i0 < n; ++i0) {
            const float gi = g[i0];
            const float m_new = beta1 * m[i0] + (1.0f - beta1) * gi;
            const float v_new = (gi * gi) * (1.0f - beta2) + beta2 * v[i0];
            // The moments are stored uncorrected; the bias factors touch only this step's update.
            // Storing the corrected values would apply the correction again next time.
            m[i0] = m_new;
            v[i0] = v_new;
            const float mh = (m_scale * m_new) * alpha;
            // eps is added outside the root, so with a positive eps a parameter whose gradients
            // have all been zero divides 0 by eps and does not move.
            const float vh = sqrtf(v_new * v_scale) + eps;
            // On a first step with zero moments, g = 0.5, betas 0.9 and 0.999 and scales 10 and
            // 1000, the corrected mean is 0.5 and the root is 0.5, so the parameter moves by
            // almost exactly alpha.
            w[i0] = keep * w[i0] - mh / vh;
        }
    }
}

// The parameter tensor's type is tested before the step; the step itself asserts shapes and the
// element stride of src0.
void ovra_compute_forward_opt_step_adamw(const ovra_compute_params* params, ovra_tensor* dst) {
    if (dst->src[0]->type != OVRA_TYPE_F32) OVRA_ABORT("fatal error");
    opt_step_adamw_f32(params, dst);
}

// Plain gradient step with decay, w = w * (1 - alpha * wd) - alpha * g, written back into src0. It
// keeps no state between calls. For w = 2, g = 1, alpha = 0.1 and wd = 0.5, keep is 0.95 and the
// result is 1.9 - 0.1 = 1.8.
static void opt_step_sgd_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src0_grad = dst->src[1];
    const ovra_tensor* sgd_params = dst->src[2];
    OVRA_ASSERT(ovra_are_same_shape(src0, src0_grad));
    OVRA_ASSERT(ovra_nelements(sgd_params) == 2);
    const size_t nb00 = src0->nb[0];
    OVRA_ASSERT(nb00 == sizeof(float));

    const float* p = static_cast<const float*>(sgd_params->data);
    const float alpha = p[0], wd = p[1];
    const float keep = 1.0f - alpha * wd;

    const int nr = (int)ovra_nrows(src0);
    const int dr = (nr + params->nth - 1) / params->nth;
    const int ir0 = dr * params->ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    const int64_t n = src0->ne[0], ne1 = src0->ne[1], ne2 = src0->ne[2];

    // Same row split as in the AdamW step: every parameter row belongs to one thread, so the
    // in-place update needs no locking.
    for (int ir = ir0; ir < ir1; ++ir) {
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
        float* w = row_at(src0, i1, i2, i3);
        const float* g = row_at(src0_grad, i1, i2, i3);
        for (int64_t i0 = 0; i0 < n; ++i0) {
            const float a = w[i0] * keep;
            const float b = alpha * g[i0];
            w[i0] = a - b;
        }
    }
}

void ovra_compute_forward_opt_step_sgd(const ovra_compute_params* params, ovra_tensor* dst) {
    if (dst->src[0]->type != OVRA_TYPE_F32) OVRA_ABORT("fatal error - sgd is F32 only");
    opt_step_sgd_f32(params, dst);
}

// ---- OUT_PROD ----

static void out_prod_clear(const ovra_compute_params* params, ovra_tensor* dst) {
    // The products are accumulated into dst, so it must start at zero. One thread clears it as a
    // single packed F32 block, sized from the element counts and not from the strides.
    if (params->ith == 0) {
        memset(dst->data, 0, sizeof(float) * (size_t)(dst->ne[0] * dst->ne[1] * dst->ne[2] * dst->ne[3]));
    }
    // Every thread has to come through here: without the wait, a fast thread could add into rows
    // that thread 0 then wipes.
    ovra_barrier(params->threadpool);
}

// Result element (i0, i1) is the sum over i01 of a(i0, i01) * b(i1, i01), for each outer slice.
// Each result row is built by adding scaled rows of a, so the inner work always runs along
// contiguous floats.
static void out_prod_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    OVRA_ASSERT(dst->type == OVRA_TYPE_F32);
    OVRA_ASSERT(src0->type == OVRA_TYPE_F32);
    OVRA_ASSERT(src1->type == OVRA_TYPE_F32);
    OVRA_ASSERT(ne0 == ne00);
    OVRA_ASSERT(ne1 == ne10);
    OVRA_ASSERT(ne2 == ne12);
    OVRA_ASSERT(ne3 == ne13);
    OVRA_ASSERT(ne2 % ne02 == 0);
    OVRA_ASSERT(ne3 % ne03 == 0);
    OVRA_ASSERT(nb00 == sizeof(float));
    OVRA_ASSERT(nb0 == sizeof(float));

    out_prod_clear(params, dst);

    // A smaller a is stretched over dst by repeating each slice consecutively, not cyclically.
    // With ne2 = 6 and ne02 = 3, dps2 is 2 and result slices 0 and 1 use slice 0 of a, 2 and 3 use
    // slice 1.
    const int64_t dps2 = ne2 / ne02, dps3 = ne3 / ne03;
    // The division is by result rows, so accumulation into a row stays within one thread.
    const ovra_row_range r = ovra_split_rows(ne1 * ne2 * ne3, params->ith, params->nth);
    const char* a = static_cast<const char*>(src0->data);
    const char* b = static_cast<const char*>(src1->data);
    char* d = static_cast<char*>(dst->data);

    // Blocks of 16 result rows by 32 inner indices keep the 32 rows of a in cache.
    const int64_t blck_0 = 16, blck_1 = 32;
    for (int64_t bir = r.r0; bir < r.r1; bir += blck_0) {
        const int64_t bir1 = bir + blck_0 < r.r1 ? bir + blck_0 : r.r1;
        // The inner index runs in blocks outside the row loop, so each result row is visited once
        // per block and its partial sums remain in dst in between.
        for (int64_t bi01 = 0; bi01 < ne01; bi01 += blck_1) {
            const int64_t bne01 = bi01 + blck_1 < ne01 ? bi01 + blck_1 : ne01;
            for (int64_t ir = bir; ir < bir1; ++ir) {
                const int64_t i3 = ir / (ne2 * ne1);
                const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
                const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
                const int64_t i02 = i2 / dps2, i03 = i3 / dps3;
                float* y = reinterpret_cast<float*>(d + i1 * nb1 + i2 * nb2 + i3 * nb3);
                const char* a0 = a + bi01 * nb01 + i02 * nb02 + i03 * nb03;
                const char* b0 = b + i1 * nb10 + bi01 * nb11 + i2 * nb12 + i3 * nb13;
                // The unrolled helper is told the strides but no row count, so blck_1 has to match
                // the number of rows it consumes. Shorter tails go row by row: ne01 = 70 gives two
                // full blocks and six single rows.
                if (bne01 - bi01 == blck_1) {
                    ovra_vec_mad_f32_unroll((int)ne0, nb01, nb11, y, reinterpret_cast<const float*>(a0),
                                            reinterpret_cast<const float*>(b0));
                } else {
                    for (int64_t i01 = bi01; i01 < bne01; ++i01) {
                        float v;
                        // memcpy reads the factor without relying on the alignment or pointer type
                        // of the byte address.
                        memcpy(&v, b + i1 * nb10 + i01 * nb11 + i2 * nb12 + i3 * nb13, sizeof(v));
                        ovra_vec_mad_f32((int)ne0, y, reinterpret_cast<const float*>(a + i01 * nb01 + i02 * nb02 + i03 * nb03), v);
                    }
                }
            }
        }
    }
}

// F16, quantised and 8-bit float a: each row widened into the thread's scratch row.
static void out_prod_rows(const ovra_compute_params* params, ovra_tensor* dst, ovra_to_float_t to_float) {
    // Computes the same sum as out_prod_f32, one inner row at a time, with to_float supplying the
    // F32 form of each row of a. Shapes and types are checked by the callers, out_prod_f16 and
    // out_prod_q.
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];
    // Room for one widened row per thread plus 16 floats of spacing, matching the scratch offset
    // computed below.
    OVRA_ASSERT(params->wsize >= sizeof(float) * (size_t)(ne0 + 16) * (size_t)params->nth);

    out_prod_clear(params, dst);

    float* scratch = static_cast<float*>(params->wdata) + (size_t)params->ith * (size_t)(ne0 + 16);
    const ovra_row_range r = ovra_split_rows(ne1 * ne2 * ne3, params->ith, params->nth);
    for (int64_t ir = r.r0; ir < r.r1; ++ir) {
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
        float* y = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] +
                                            i3 * dst->nb[3]);
        for (int64_t i01 = 0; i01 < ne01; ++i01) {
            // Here i2 and i3 index a directly, with no repeat factor, which is why both callers
            // insist on equal outer dimensions. The row is widened afresh for every result row,
            // since scratch holds just one.
            to_float(static_cast<const char*>(src0->data) + i01 * nb01 + i2 * nb02 + i3 * nb03, scratch, ne0);
            float v;
            memcpy(&v, static_cast<const char*>(src1->data) + i1 * nb10 + i01 * nb11 + i2 * nb12 + i3 * nb13, sizeof(v));
            ovra_vec_mad_f32((int)ne0, y, scratch, v);
        }
    }
}

// Adapts the half-precision converter to the ovra_to_float_t signature, so that F16 can go through
// out_prod_rows like the other types.
static void fp16_row_to_float(const void* x, float* y, int64_t n) {
    ovra_cpu_fp16_to_fp32(static_cast<const uint16_t*>(x), y, n);
}

// Unlike the F32 path, a may not be repeated over dst: the outer sizes must be equal.
static void out_prod_f16(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    const int64_t ne00 = src0->ne[0], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0], nb0 = dst->nb[0];
    OVRA_ASSERT(src0->type == OVRA_TYPE_F16);
    OVRA_ASSERT(src1->type == OVRA_TYPE_F32);
    OVRA_ASSERT(dst->type == OVRA_TYPE_F32);
    OVRA_ASSERT(ne02 == ne12);
    OVRA_ASSERT(ne03 == ne13);
    OVRA_ASSERT(ne2 == ne12);
    OVRA_ASSERT(ne3 == ne13);
    OVRA_ASSERT(nb00 == sizeof(ovra_fp16_t));
    OVRA_ASSERT(nb0 == sizeof(float));
    OVRA_ASSERT(ne0 == ne00);
    OVRA_ASSERT(ne1 == ne10);
    OVRA_ASSERT(ne2 == ne02);
    OVRA_ASSERT(ne3 == ne03);
    out_prod_rows(params, dst, fp16_row_to_float);
}

// Applies the same shape rules as out_prod_f16, with the converter passed in. The first stride
// must equal the type's own size, so the blocks of a quantised row lie next to each other.
static void out_prod_q(const ovra_compute_params* params, ovra_tensor* dst, ovra_to_float_t to_float) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    const ovra_type type = src0->type;
    const int64_t ne00 = src0->ne[0], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0], nb0 = dst->nb[0];
    OVRA_ASSERT(ne02 == ne12);
    OVRA_ASSERT(ne03 == ne13);
    OVRA_ASSERT(ne2 == ne12);
    OVRA_ASSERT(ne3 == ne13);
    OVRA_ASSERT(nb00 == ovra_type_size(type));
    OVRA_ASSERT(nb0 == sizeof(float));
    OVRA_ASSERT(ne0 == ne00);
    OVRA_ASSERT(ne1 == ne10);
    OVRA_ASSERT(ne2 == ne02);
    OVRA_ASSERT(ne3 == ne03);
    OVRA_ASSERT(src1->type == OVRA_TYPE_F32 && dst->type == OVRA_TYPE_F32);
    out_prod_rows(params, dst, to_float);
}

// Chooses the kernel by the type of a. A case that returns has done the work; one that breaks
// falls through to the abort at the end.
void ovra_compute_forward_out_prod(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_type type = dst->src[0]->type;
    switch (type) {
        case OVRA_TYPE_F32: out_prod_f32(params, dst); return;
        case OVRA_TYPE_F16: out_prod_f16(params, dst); return;
        // Listed ahead of the default so that these types abort even if their traits offer a
        // converter.
        case OVRA_TYPE_BF16:
        case OVRA_TYPE_Q8_1:
        case OVRA_TYPE_Q8_K:
            break;
        default: {
            const ovra_to_float_t to_float = ovra_get_type_traits(type)->to_float;
            // Having a converter is not enough: the type must also be quantised or the named 8-bit
            // float. Other types reach the abort.
            if ((ovra_is_quantized(type) || type == OVRA_TYPE_F8_E4M3) && to_float != nullptr) {
                out_prod_q(params, dst, to_float);
                return;
            }
            break;
        }
    }
    OVRA_ABORT("fatal error");
}
