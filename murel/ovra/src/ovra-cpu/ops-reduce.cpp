// SUM, SUM_ROWS, MEAN, COUNT_EQUAL, ARGMAX, ARGSORT, TOP_K and DIAG.
#include "ops-common.h"

#include <algorithm>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

// ---- SUM ----

static void sum_f32(const ovra_tensor* src0, ovra_tensor* dst) {
    // Summing in double and narrowing once at the end keeps small values from vanishing beside a
    // large running total: in float, 16777216 + 1 stays 16777216. An empty tensor skips the loops
    // and stores 0.
    double total = 0.0;
    if (src0->nb[0] == sizeof(float)) {
        for (int64_t i3 = 0; i3 < src0->ne[3]; i3++) {
            for (int64_t i2 = 0; i2 < src0->ne[2]; i2++) {
                for (int64_t i1 = 0; i1 < src0->ne[1]; i1++) {
                    const float* x = reinterpret_cast<const float*>(static_cast<const char*>(src0->data) +
                                                                    i1 * src0->nb[1] + i2 * src0->nb[2] +
                                                                    i3 * src0->nb[3]);
                    // The row has a subtotal of its own that joins total afterwards. That grouping
                    // is part of the result: merging the two chains, or splitting a row, can
                    // change the last bits.
                    double row = 0.0;
                    for (int64_t i0 = 0; i0 < src0->ne[0]; i0++) row += (double)x[i0];
                    total += row;
                }
            }
        }
    } else {
        // Here neighbouring elements of a row lie nb[0] bytes apart, as in a transposed view, so
        // x[i0] would read values of another row. Each address is built from the byte stride
        // instead.
        for (int64_t i3 = 0; i3 < src0->ne[3]; i3++) {
            for (int64_t i2 = 0; i2 < src0->ne[2]; i2++) {
                for (int64_t i1 = 0; i1 < src0->ne[1]; i1++) {
                    const char* row = static_cast<const char*>(src0->data) + i1 * src0->nb[1] + i2 * src0->nb[2] +
                                      i3 * src0->nb[3];
                    for (int64_t i0 = 0; i0 < src0->ne[0]; i0++) {
                        float v;
                        // Copying the four bytes avoids assuming that a strided address is aligned
                        // for float.
                        memcpy(&v, row + i0 * src0->nb[0], sizeof(v));
                        total += (double)v;
                    }
                }
            }
        }
    }
    *static_cast<float*>(dst->data) = (float)total;
}

// Sums a 16-bit tensor in float. The conversions are template arguments, so one body serves both
// half formats and the compiler sees the functions directly. Elements are read as x[i0] without a
// look at nb[0], so a row must be packed.
template <float (*WIDEN)(uint16_t), uint16_t (*NARROW)(float)>
static void sum_16(const ovra_tensor* src0, ovra_tensor* dst) {
    float total = 0.0f;
    for (int64_t i3 = 0; i3 < src0->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < src0->ne[1]; i1++) {
                const uint16_t* x = reinterpret_cast<const uint16_t*>(static_cast<const char*>(src0->data) +
                                                                      i1 * src0->nb[1] + i2 * src0->nb[2] +
                                                                      i3 * src0->nb[3]);
                float row = 0.0f;
                for (int64_t i0 = 0; i0 < src0->ne[0]; i0++) row += WIDEN(x[i0]);
                // Only the final total is narrowed. Rounding to 16 bits after each row would drop
                // small contributions early, and in half precision a partial sum could overflow
                // although the whole sum fits.
                total += row;
            }
        }
    }
    *static_cast<uint16_t*>(dst->data) = NARROW(total);
}

// Thread 0 computes the whole sum and the others return at once, so the order of additions, and
// with it the rounding, does not depend on the thread count. The type switch comes first, so an
// unsupported type aborts on whichever thread gets there.
void ovra_compute_forward_sum(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    switch (src0->type) {
        case OVRA_TYPE_F32:
            if (params->ith == 0) sum_f32(src0, dst);
            return;
        case OVRA_TYPE_F16:
            if (params->ith == 0) sum_16<ovra_cpu_fp16_to_fp32_lookup, ovra_cpu_fp32_to_fp16>(src0, dst);
            return;
        case OVRA_TYPE_BF16:
            if (params->ith == 0) sum_16<ovra_cpu_bf16_widen, ovra_cpu_fp32_to_bf16>(src0, dst);
            return;
        default:
            OVRA_ABORT("fatal error");
    }
}

// ---- SUM_ROWS and MEAN ----

static double row_sum(const ovra_tensor* src0, int64_t i1, int64_t i2, int64_t i3) {
    // The row must hold packed floats, since nb[0] is not consulted here. The sum is returned as
    // double so that the caller decides where it is rounded to float.
    const float* x = reinterpret_cast<const float*>(static_cast<const char*>(src0->data) + i1 * src0->nb[1] +
                                                    i2 * src0->nb[2] + i3 * src0->nb[3]);
    double s = 0.0;
    for (int64_t i0 = 0; i0 < src0->ne[0]; i0++) s += (double)x[i0];
    return s;
}

// Address of element 0 of a destination row. SUM_ROWS and MEAN store their single value there; the
// fused norm uses it as the start of a full row.
static float* row_out(ovra_tensor* dst, int64_t i1, int64_t i2, int64_t i3) {
    return reinterpret_cast<float*>(static_cast<char*>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] +
                                    i3 * dst->nb[3]);
}

void ovra_compute_forward_sum_rows(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    if (src0->type != OVRA_TYPE_F32) OVRA_ABORT("fatal error");

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    // Elements are read and written through plain float pointers, so both tensors must be packed
    // along dimension 0. The shape checks then ensure that a source row index is also a valid
    // destination row index.
    OVRA_ASSERT(src0->nb[0] == sizeof(float));
    OVRA_ASSERT(dst->nb[0] == sizeof(float));
    OVRA_ASSERT(ne0 == 1);
    OVRA_ASSERT(ne1 == ne01);
    OVRA_ASSERT(ne2 == ne02);
    OVRA_ASSERT(ne3 == ne03);

    // Whole rows a thread; each row is one double chain in element order, so
    // the split changes no bits. Rows go eight at a time, whose chains
    // overlap in the adder instead of waiting on one another.
    const int64_t nr = ne01 * ne02 * ne03;
    // The share is rounded up, so late threads may get less or nothing. Ten rows over four threads
    // give dr = 3 and the ranges 0-3, 3-6, 6-9 and 9-10. Five rows give dr = 2, and the last
    // thread gets r0 = 6 and r1 = 5, for which both loops below do nothing.
    const int64_t dr = (nr + params->nth - 1) / params->nth;
    const int64_t r0 = dr * params->ith, r1 = r0 + dr < nr ? r0 + dr : nr;
    constexpr int k_rows = 8;
    auto row_at = [&](int64_t r) {
        // Unfolds a flat row number with dimension 1 running fastest. With ne01 = 3 and ne02 = 2,
        // row 7 becomes i1 = 1, i2 = 0, i3 = 1. out_at must unfold in the same way, or sums would
        // land in other rows.
        const int64_t i1 = r % ne01, i2 = r / ne01 % ne02, i3 = r / (ne01 * ne02);
        return reinterpret_cast<const float*>(static_cast<const char*>(src0->data) + i1 * src0->nb[1] +
                                              i2 * src0->nb[2] + i3 * src0->nb[3]);
    };
    auto out_at = [&](int64_t r) { return row_out(dst, r % ne01, r / ne01 % ne02, r / (ne01 * ne02)); };
    int64_t r = r0;
    for (; r + k_rows <= r1; r += k_rows) {
        const float* x[k_rows];
        double acc[k_rows];
        for (int j = 0; j < k_rows; ++j) {
            x[j] = row_at(r + j);
            acc[j] = 0.0;
        }
        // The element loop is outside and the row loop inside, so each acc[j] still receives its
        // row's values from first to last. That is the order row_sum uses, so a row gets the same
        // bits in a block of eight as in the tail loop.
        for (int64_t i0 = 0; i0 < ne00; ++i0)
            for (int j = 0; j < k_rows; ++j) acc[j] += (double)x[j][i0];
        for (int j = 0; j < k_rows; ++j) *out_at(r + j) = (float)acc[j];
    }
    // Up to seven rows remain when the share is not a multiple of eight.
    for (; r < r1; ++r) *out_at(r) = (float)row_sum(src0, r % ne01, r / ne01 % ne02, r / (ne01 * ne02));
}

// Divides each row of x by the square root of its squared sum after scale s and bias b, doing in
// one pass what separate square, row sum, scale, root and divide steps would do. Each intermediate
// is rounded to float where a separate step would have stored it, so removing a cast or a
// temporary can change the result.
void ovra_compute_forward_row_l2_norm_fused(const ovra_compute_params* params, const ovra_tensor* x, float s,
                                            float b, ovra_tensor* dst) {
    const int64_t ne00 = x->ne[0], ne01 = x->ne[1], ne02 = x->ne[2];
    const int64_t nr = ovra_nrows(x);
    const int64_t dr = (nr + params->nth - 1) / params->nth;
    const int64_t r0 = dr * params->ith, r1 = r0 + dr < nr ? r0 + dr : nr;
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t i1 = r % ne01, i2 = r / ne01 % ne02, i3 = r / (ne01 * ne02);
        const float* xr = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + i1 * x->nb[1] +
                                                         i2 * x->nb[2] + i3 * x->nb[3]);
        // The squares rounded as SQR stores them, summed as SUM_ROWS sums a row.
        double acc = 0.0;
        for (int64_t i0 = 0; i0 < ne00; ++i0) {
            // Storing the square in a float forces the rounding before it is widened. Multiplying
            // in double would keep extra bits and give a different sum.
            const float q = xr[i0] * xr[i0];
            acc += (double)q;
        }
        const float sum = (float)acc;
        // SCALE of a one-element row.
        float v = sum;
        if (b != 0.0f) {
            ovra_vec_mad1_f32(1, &v, &sum, s, b);
        } else {
            ovra_vec_scale_f32(1, &v, s);
        }
        const float root = sqrtf(v);
        float* d = row_out(dst, i1, i2, i3);
        // The sum is finished before the first write, so dst may be the same row as x. A division
        // per element is kept because multiplying by 1/root rounds twice and can differ in the
        // last bit.
        for (int64_t i0 = 0; i0 < ne00; ++i0) d[i0] = xr[i0] / root;
    }
}

void ovra_compute_forward_mean(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    if (src0->type != OVRA_TYPE_F32) OVRA_ABORT("fatal error");
    // Runs on one thread only. The row sum is rounded to float first and then divided by the row
    // length in float, so the mean carries two roundings.
    if (params->ith != 0) return;

    for (int64_t i3 = 0; i3 < src0->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < src0->ne[1]; i1++) {
                float* y = row_out(dst, i1, i2, i3);
                *y = (float)row_sum(src0, i1, i2, i3);
                *y /= (float)src0->ne[0];
            }
        }
    }
}

// ---- ARGMAX ----

// The running maximum takes every value not below it, a NaN included, and the
// index follows each value equal to it: so the last index of the maximum, and
// after a NaN the maximum restarts. That rule, one value at a time.
static int32_t argmax_serial(const float* x, int64_t n) {
    // Starting from -INFINITY lets a row made up only of -INFINITY still report its last index.
    // Traced on {1, 3, 3, 2}, r goes 0, 1, 2 and stays 2. On {5, NaN, 2}, m becomes NaN without
    // moving r, then 2 replaces it and r ends at 2. An empty or all-NaN row gives 0.
    float m = -INFINITY;
    int32_t r = 0;
    for (int64_t i = 0; i < n; i++) {
        m = (m > x[i]) ? m : x[i];
        if (m == x[i]) r = (int32_t)i;
    }
    return r;
}

// The same index in two passes over vectors (a drafter takes the argmax of a
// vocabulary's row between two products while the other threads wait): the
// maximum, then the last index equal to it. A row with a NaN takes the serial
// rule.
static int32_t argmax_row(const float* x, int64_t n) {
#if defined(__AVX2__)
    // Short rows go straight to the serial rule, where the set-up of the vector passes would bring
    // little.
    if (n < 64) return argmax_serial(x, n);
    // Four independent maxima over 32 values a step keep the max instructions from waiting on one
    // another. Their order does not matter because this pass looks only for the value, not for its
    // position.
    __m256 m0 = _mm256_set1_ps(-INFINITY), m1 = m0, m2 = m0, m3 = m0;
    __m256 nan = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256 a = _mm256_loadu_ps(x + i), b = _mm256_loadu_ps(x + i + 8);
        const __m256 c = _mm256_loadu_ps(x + i + 16), d = _mm256_loadu_ps(x + i + 24);
        m0 = _mm256_max_ps(m0, a);
        m1 = _mm256_max_ps(m1, b);
        m2 = _mm256_max_ps(m2, c);
        m3 = _mm256_max_ps(m3, d);
        // NaN has to be tracked separately: the vector max returns its second operand when either
        // is NaN, so a later number would overwrite the trace. An unordered compare of a with b
        // flags a lane if either holds a NaN, so two compares cover all 32 values.
        nan = _mm256_or_ps(nan, _mm256_or_ps(_mm256_cmp_ps(a, b, _CMP_UNORD_Q), _mm256_cmp_ps(c, d, _CMP_UNORD_Q)));
    }
    const __m256 m = _mm256_max_ps(_mm256_max_ps(m0, m1), _mm256_max_ps(m2, m3));
    float lanes[8];
    _mm256_storeu_ps(lanes, m);
    float top = -INFINITY;
    for (float v : lanes) top = v > top ? v : top;
    bool any_nan = _mm256_movemask_ps(nan) != 0;
    // The values left after the last full 32 join both the maximum and the NaN test; x[i] != x[i]
    // is true only for NaN.
    for (; i < n; i++) {
        top = x[i] > top ? x[i] : top;
        any_nan = any_nan || x[i] != x[i];
    }
    if (any_nan) return argmax_serial(x, n);
    // Without NaN the running maximum only grows, so the serial rule's index
    // is the last one holding the row's maximum (zeros of either sign alike).
    int64_t e = n;
    // The search runs backwards so that the first hit is the last index. It steps singly until e
    // is a multiple of 8: for n = 70 it tests 69 down to 64, and then whole vectors start at 56,
    // 48 and so on, with no load before x.
    for (; e % 8 != 0; e--) {
        if (x[e - 1] == top) return (int32_t)(e - 1);
    }
    const __m256 t = _mm256_set1_ps(top);
    for (; e > 0; e -= 8) {
        const int hit = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(x + e - 8), t, _CMP_EQ_OQ));
        // Bit j of hit stands for x[e - 8 + j], so the highest set bit is the last match. For hit
        // = 0b00010010, clz is 27 and 31 - 27 = 4, which gives index e - 4.
        if (hit != 0) return (int32_t)(e - 8 + 31 - __builtin_clz((unsigned)hit));
    }
    return 0;  // not reached: the maximum is one of the values
#else
    return argmax_serial(x, n);
#endif
}

void ovra_compute_forward_argmax(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    if (src0->type != OVRA_TYPE_F32) OVRA_ABORT("fatal error");
    if (params->ith != 0) return;

    // The source is treated as a matrix: one index per row along dimension 1, stored as
    // consecutive int32 elements along dimension 0 of dst.
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1];
    for (int64_t i1 = 0; i1 < ne01; i1++) {
        const float* x = reinterpret_cast<const float*>(static_cast<const char*>(src0->data) + i1 * src0->nb[1]);
        const int32_t r = argmax_row(x, ne00);
        memcpy(static_cast<char*>(dst->data) + i1 * dst->nb[0], &r, sizeof(r));
    }
}

// ---- COUNT_EQUAL ----

void ovra_compute_forward_count_equal(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    if (src0->type != OVRA_TYPE_I32) OVRA_ABORT("fatal error");

    OVRA_ASSERT(src0->type == OVRA_TYPE_I32);
    OVRA_ASSERT(src1->type == OVRA_TYPE_I32);
    OVRA_ASSERT(ovra_are_same_shape(src0, src1));
    OVRA_ASSERT(ovra_is_scalar(dst));
    OVRA_ASSERT(dst->type == OVRA_TYPE_I64);
    // Each thread needs one int64 slot in the shared work buffer for its partial count.
    OVRA_ASSERT(params->wsize >= sizeof(int64_t) * (size_t)params->nth);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const ovra_row_range r = ovra_split_rows(ovra_nrows(src0), params->ith, params->nth);
    int64_t count = 0;
    for (int64_t ir = r.r0; ir < r.r1; ++ir) {
        // Dimension 1 runs fastest. With ne01 = 3 and ne02 = 2, row 8 gives i03 = 1, i02 = 0 and
        // i01 = 2.
        const int64_t i03 = ir / (ne02 * ne01);
        const int64_t i02 = (ir - i03 * ne02 * ne01) / ne01;
        const int64_t i01 = ir - i03 * ne02 * ne01 - i02 * ne01;
        const char* a = static_cast<const char*>(src0->data) + i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3];
        const char* b = static_cast<const char*>(src1->data) + i01 * src1->nb[1] + i02 * src1->nb[2] + i03 * src1->nb[3];
        for (int64_t i00 = 0; i00 < ne00; ++i00) {
            int32_t x, y;
            // The two tensors agree in shape but may differ in strides, so each is stepped by its
            // own nb values.
            memcpy(&x, a + i00 * src0->nb[0], sizeof(x));
            memcpy(&y, b + i00 * src1->nb[0], sizeof(y));
            count += x == y;
        }
    }

    int64_t* partial = static_cast<int64_t*>(params->wdata);
    // Thread 0 keeps its count in the local variable and leaves slot 0 unused. The other slots
    // must be written before the barrier, since thread 0 reads them right after it. Every thread
    // must reach the barrier, including one with no rows, so no early return may be placed above
    // it.
    if (params->ith != 0) partial[params->ith] = count;
    ovra_barrier(params->threadpool);
    if (params->ith != 0) return;
    for (int i = 1; i < params->nth; ++i) count += partial[i];
    *static_cast<int64_t*>(dst->data) = count;
}

// ---- ARGSORT and TOP_K ----

void ovra_compute_forward_argsort(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    if (src0->type != OVRA_TYPE_F32) OVRA_ABORT("fatal error");

    // The output holds int32 indices; the test works because float and int32 have the same size.
    const size_t nb0 = dst->nb[0];
    OVRA_ASSERT(nb0 == sizeof(float));
    const int32_t order = ovra_get_op_params_i32(dst, 0);
    if (order != OVRA_SORT_ORDER_ASC && order != OVRA_SORT_ORDER_DESC) OVRA_ABORT("invalid sort order");

    const int64_t ne00 = src0->ne[0];
    const int64_t nr = ovra_nrows(src0);
    // Rows are dealt out in turn: with three threads, thread 1 sorts rows 1, 4, 7 and so on. Row i
    // is found at i * nb[1] for higher dimensions too, so matrices must follow one another without
    // gaps.
    for (int64_t i = params->ith; i < nr; i += params->nth) {
        const float* x = reinterpret_cast<const float*>(static_cast<const char*>(src0->data) + i * src0->nb[1]);
        int32_t* y = reinterpret_cast<int32_t*>(static_cast<char*>(dst->data) + i * dst->nb[1]);
        for (int64_t j = 0; j < ne00; j++) y[j] = (int32_t)j;
        // NaN sorts after every number in either order, so the comparison stays
        // a strict weak order and the sort never reads outside the row.
        if (order == OVRA_SORT_ORDER_ASC) {
            // The indices are sorted and x is left untouched. std::sort is not stable, so the
            // order among equal values is unspecified.
            std::sort(y, y + ne00, [x](int32_t a, int32_t b) {
                if (isnan(x[a]) || isnan(x[b])) return !isnan(x[a]) && isnan(x[b]);
                return x[a] < x[b];
            });
        } else {
            std::sort(y, y + ne00, [x](int32_t a, int32_t b) {
                if (isnan(x[a]) || isnan(x[b])) return !isnan(x[a]) && isnan(x[b]);
                return x[a] > x[b];
            });
        }
    }
}

void ovra_compute_forward_top_k(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    if (src0->type != OVRA_TYPE_F32) OVRA_ABORT("fatal error");

    const size_t nb0 = dst->nb[0];
    OVRA_ASSERT(nb0 == sizeof(float));
    const int64_t ne00 = src0->ne[0];
    const int64_t k = dst->ne[0];
    // The selection below reads tmp + k as a position within the ne00 indices, so k must not
    // exceed the row length.
    OVRA_ASSERT(k <= ne00);
    OVRA_ASSERT(params->wsize >= sizeof(int32_t) * (size_t)(ne00 + 16) * (size_t)params->nth);

    // Each thread has a private index array. The 16 extra entries put 64 bytes between
    // neighbouring arrays, so threads do not write to a shared cache line of usual size.
    int32_t* tmp = static_cast<int32_t*>(params->wdata) + (size_t)params->ith * (size_t)(ne00 + 16);
    const int64_t nr = ovra_nrows(src0);
    for (int64_t i = params->ith; i < nr; i += params->nth) {
        const float* x = reinterpret_cast<const float*>(static_cast<const char*>(src0->data) + i * src0->nb[1]);
        for (int64_t j = 0; j < ne00; j++) tmp[j] = (int32_t)j;
        // Heap selection: a later index enters only when strictly greater.
        std::partial_sort(tmp, tmp + k, tmp + ne00, [x](int32_t a, int32_t b) { return x[a] > x[b]; });
        int32_t* y = reinterpret_cast<int32_t*>(static_cast<char*>(dst->data) + i * dst->nb[1]);
        // The selection needs all ne00 indices as working space while a dst row holds only k,
        // hence the scratch array and this copy.
        memcpy(y, tmp, sizeof(int32_t) * (size_t)k);
        // The selection comes out in descending order, and this swap breaks it on purpose of the
        // output: indices ranked a, b, c are stored as b, a, c. The result is thus a set of k
        // indices, and its first entry is not the position of the maximum when k > 1.
        if (k > 1) std::swap(y[0], y[1]);
    }
}

// ---- DIAG ----

template <typename T>
static void diag(const ovra_compute_params* params, ovra_tensor* dst) {
    if (params->ith != 0) return;
    const ovra_tensor* src0 = dst->src[0];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0], nb0 = dst->nb[0];
    OVRA_ASSERT(ne00 == ne0);
    OVRA_ASSERT(ne00 == ne1);
    // The source is one row per matrix, and that row of length ne00 becomes the diagonal of an
    // ne00 by ne00 matrix.
    OVRA_ASSERT(ne01 == 1);
    OVRA_ASSERT(ne02 == ne2);
    OVRA_ASSERT(ne03 == ne3);
    OVRA_ASSERT(nb00 == sizeof(T));
    OVRA_ASSERT(nb0 == sizeof(T));

    for (int64_t i3 = 0; i3 < ne3; i3++) {
        for (int64_t i2 = 0; i2 < ne2; i2++) {
            const T* s = reinterpret_cast<const T*>(static_cast<const char*>(src0->data) + i2 * src0->nb[2] +
                                                    i3 * src0->nb[3]);
            for (int64_t i1 = 0; i1 < ne1; i1++) {
                T* d = reinterpret_cast<T*>(static_cast<char*>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] +
                                            i3 * dst->nb[3]);
                // Clearing must come before the diagonal store, which would otherwise be wiped.
                // The source {a, b, c} yields the rows {a, 0, 0}, {0, b, 0} and {0, 0, c}.
                memset(d, 0, sizeof(T) * (size_t)ne0);
                d[i1] = s[i1];
            }
        }
    }
}

void ovra_compute_forward_diag(const ovra_compute_params* params, ovra_tensor* dst) {
    switch (dst->src[0]->type) {
        // The values are moved as unsigned integers of the same width, so their bits arrive
        // unchanged, NaN payloads included, and both 16-bit formats can share one instance.
        case OVRA_TYPE_F32: diag<uint32_t>(params, dst); return;
        case OVRA_TYPE_F16:
        case OVRA_TYPE_BF16: diag<uint16_t>(params, dst); return;
        default: OVRA_ABORT("fatal error");
    }
}
