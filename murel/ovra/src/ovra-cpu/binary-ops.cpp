// Binary element-wise kernels ADD, SUB, MUL and DIV: dst = src0 op src1 with
// src1 tiled over src0 in all four dimensions, in single precision.
#include "ovra-cpu-impl.h"

namespace {

// The three format types share one interface (storage, to_f32, from_f32), so a kernel written once
// can load raw values, compute in float and narrow the result once when storing. For F32 both
// conversions are the identity.
struct f32_t {
    using storage = float;
    static float to_f32(float v) { return v; }
    static float from_f32(float v) { return v; }
};

// Widening is a table lookup with the raw 16 bits as index, so the table needs an entry for each
// of the 65536 bit patterns.
struct f16_t {
    using storage = uint16_t;
    static float to_f32(uint16_t v) { return ovra_table_f32_f16[v]; }
    static uint16_t from_f32(float v) { return ovra_cpu_fp16_narrow(v); }
};

struct bf16_t {
    using storage = uint16_t;
    static float to_f32(uint16_t v) { return ovra_cpu_bf16_widen(v); }
    static uint16_t from_f32(float v) { return ovra_cpu_bf16_narrow(v); }
};

inline float op_add(float a, float b) { return a + b; }
inline float op_sub(float a, float b) { return a - b; }
inline float op_mul(float a, float b) { return a * b; }
// No check for a zero divisor: the result is then an infinity or a NaN, as IEEE float division
// gives it.
inline float op_div(float a, float b) { return a / b; }

// The operation is a template argument rather than a run-time pointer, so the compiler can inline
// it into the loops. Each thread calls this with its own ith and works on its own block of rows;
// threads write disjoint rows and need no locking here.
template <float (*op)(float, float), typename src0_type, typename src1_type, typename dst_type>
void binary_op_kernel(const ovra_compute_params* params, ovra_tensor* dst) {
    using src0_t = typename src0_type::storage;
    using src1_t = typename src1_type::storage;
    using dst_t = typename dst_type::storage;
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    const size_t nb0 = dst->nb[0];
    const size_t nb00 = src0->nb[0];

    // The loops below lean on the repeat check: if ne00 were not a multiple of ne10, the block
    // count ne00 / ne10 would round down and leave the end of each row unwritten.
    OVRA_ASSERT(ovra_can_repeat(src1, src0) && ovra_are_same_shape(src0, dst));
    // dst and src0 are indexed as plain arrays within a row, so their elements must be adjacent.
    // src1 has no such demand, because the last branch steps through it by its byte stride.
    OVRA_ASSERT(nb0 == sizeof(dst_t));
    OVRA_ASSERT(nb00 == sizeof(src0_t));

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0];

    const int64_t nr = ovra_nrows(src0);
    // Rounded up so that no row is left over: 10 rows on 4 threads give dr = 3 and the ranges 0-3,
    // 3-6, 6-9 and 9-10. With 2 rows on 4 threads dr is 1, and thread 3 gets ir0 = 3 and ir1 = 2,
    // an empty loop.
    const int64_t dr = (nr + params->nth - 1) / params->nth;
    const int64_t ir0 = dr * params->ith;
    const int64_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;

    const bool packed = ovra_is_contiguous_rows(src1);
    // Rows without elements: nothing to do, and ne00 / ne10 would divide by zero.
    if (ne00 == 0 || ne10 == 0) return;

    for (int64_t ir = ir0; ir < ir1; ++ir) {
        // Splits the flat row number into its three indices. With ne01 = 3 and ne02 = 2, row 10
        // gives i03 = 10 / 6 = 1, i02 = (10 - 6) / 3 = 1 and i01 = 10 - 6 - 3 = 1.
        const int64_t i03 = ir / (ne02 * ne01);
        const int64_t i02 = (ir - i03 * ne02 * ne01) / ne01;
        const int64_t i01 = ir - i03 * ne02 * ne01 - i02 * ne01;
        // The remainder wraps the index back into src1, which is what tiles it over the outer
        // dimensions; where src1 has size 1 the index stays 0.
        const int64_t i13 = i03 % ne13;
        const int64_t i12 = i02 % ne12;
        const int64_t i11 = i01 % ne11;

        dst_t* d = reinterpret_cast<dst_t*>(static_cast<char*>(dst->data) + i01 * dst->nb[1] + i02 * dst->nb[2] +
                                            i03 * dst->nb[3]);
        const src0_t* a = reinterpret_cast<const src0_t*>(static_cast<const char*>(src0->data) + i01 * src0->nb[1] +
                                                          i02 * src0->nb[2] + i03 * src0->nb[3]);
        const char* b_row = static_cast<const char*>(src1->data) + i11 * src1->nb[1] + i12 * src1->nb[2] +
                            i13 * src1->nb[3];

        // The cases run from the simplest loop to the most general: equal packed rows, a single
        // value, a packed row repeated in blocks, and last a strided row.
        if (packed && ne10 == ne00) {
            const src1_t* b = reinterpret_cast<const src1_t*>(b_row);
            for (int64_t i = 0; i < ne00; ++i) {
                d[i] = dst_type::from_f32(op(src0_type::to_f32(a[i]), src1_type::to_f32(b[i])));
            }
        } else if (ne10 == 1) {
            // One value a row (a bias over channels): a loop the compiler can vectorise.
            src1_t vb_raw;
            // Copying the bytes reads the value without asking for an aligned pointer.
            memcpy(&vb_raw, b_row, sizeof(vb_raw));
            const float vb = src1_type::to_f32(vb_raw);
            for (int64_t i = 0; i < ne00; ++i) d[i] = dst_type::from_f32(op(src0_type::to_f32(a[i]), vb));
        } else if (packed) {
            const src1_t* b = reinterpret_cast<const src1_t*>(b_row);
            // Walking whole blocks avoids a remainder for each element. With ne00 = 6 and ne10 = 3
            // there are 2 blocks, and b[0..2] is applied to a[0..2], then to a[3..5].
            const int64_t nr0 = ne00 / ne10;
            for (int64_t r = 0; r < nr0; ++r) {
                for (int64_t k = 0; k < ne10; ++k) {
                    const float va = src0_type::to_f32(a[r * ne10 + k]);
                    const float vb = src1_type::to_f32(b[k]);
                    d[r * ne10 + k] = dst_type::from_f32(op(va, vb));
                }
            }
        } else {
            // ne0 equals ne00 here, since the shapes of src0 and dst were asserted to match. With
            // ne10 = 2, element 5 uses i10 = 1, the value nb[0] bytes into the row.
            for (int64_t i = 0; i < ne0; ++i) {
                const int64_t i10 = i % ne10;
                src1_t vb_raw;
                memcpy(&vb_raw, b_row + i10 * src1->nb[0], sizeof(vb_raw));
                const float va = src0_type::to_f32(a[i]);
                d[i] = dst_type::from_f32(op(va, src1_type::to_f32(vb_raw)));
            }
        }
    }
}

// Picks the kernel for the three types once per call, so the element loops hold no type tests.
// src1 has either the type of src0 or F32, and a 16-bit src0 may yield an F32 result only with an
// F32 src1.
template <float (*op)(float, float)>
void binary_op(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    const ovra_type t0 = src0->type, t1 = src1->type, td = dst->type;

    if (t0 == OVRA_TYPE_F32 && t1 == OVRA_TYPE_F32 && td == OVRA_TYPE_F32) {
        return binary_op_kernel<op, f32_t, f32_t, f32_t>(params, dst);
    }
    if (t0 == OVRA_TYPE_F16 && t1 == OVRA_TYPE_F16 && td == OVRA_TYPE_F16) {
        return binary_op_kernel<op, f16_t, f16_t, f16_t>(params, dst);
    }
    if (t0 == OVRA_TYPE_F16 && t1 == OVRA_TYPE_F32 && td == OVRA_TYPE_F16) {
        return binary_op_kernel<op, f16_t, f32_t, f16_t>(params, dst);
    }
    // With an F32 destination the sum, product or quotient is stored as computed, without
    // narrowing back to 16 bits.
    if (t0 == OVRA_TYPE_F16 && t1 == OVRA_TYPE_F32 && td == OVRA_TYPE_F32) {
        return binary_op_kernel<op, f16_t, f32_t, f32_t>(params, dst);
    }
    if (t0 == OVRA_TYPE_BF16 && t1 == OVRA_TYPE_BF16 && td == OVRA_TYPE_BF16) {
        return binary_op_kernel<op, bf16_t, bf16_t, bf16_t>(params, dst);
    }
    if (t0 == OVRA_TYPE_BF16 && t1 == OVRA_TYPE_F32 && td == OVRA_TYPE_BF16) {
        return binary_op_kernel<op, bf16_t, f32_t, bf16_t>(params, dst);
    }
    if (t0 == OVRA_TYPE_BF16 && t1 == OVRA_TYPE_F32 && td == OVRA_TYPE_F32) {
        return binary_op_kernel<op, bf16_t, f32_t, f32_t>(params, dst);
    }
    // Combinations outside the list end here, for instance an F32 src0 with an F16 src1, or two
    // F16 operands with an F32 result.
    OVRA_ABORT("%s: unsupported types: dst: %s, src0: %s, src1: %s\n", "binary_op", ovra_type_name(td),
               ovra_type_name(t0), ovra_type_name(t1));
}

// d[i] = a[i] + b[i mod ne10] (or b + a when b comes first): one F32 row of an
// addition whose second operand repeats along the row.
void add_row_f32(float* d, const float* a, const char* b_row, int64_t n, int64_t ne10, size_t nb10, bool b_first) {
    // d may be the same row as a: each element is read before the same index is written, and
    // add_pair_rows relies on this.
    if (ne10 == 1) {
        float vb;
        memcpy(&vb, b_row, sizeof(vb));
        // For ordinary numbers both orders give the same float; the order can only matter for
        // which NaN comes out when both operands are NaN.
        if (b_first) {
            for (int64_t i = 0; i < n; ++i) d[i] = vb + a[i];
        } else {
            for (int64_t i = 0; i < n; ++i) d[i] = a[i] + vb;
        }
    } else if (ne10 == n && nb10 == sizeof(float)) {
        const float* b = reinterpret_cast<const float*>(b_row);
        if (b_first) {
            for (int64_t i = 0; i < n; ++i) d[i] = b[i] + a[i];
        } else {
            for (int64_t i = 0; i < n; ++i) d[i] = a[i] + b[i];
        }
    } else {
        // Handles shorter or strided rows. ne10 must not be 0 here, which the callers ensure by
        // returning early.
        for (int64_t i = 0; i < n; ++i) {
            float vb;
            memcpy(&vb, b_row + (i % ne10) * nb10, sizeof(vb));
            d[i] = b_first ? vb + a[i] : a[i] + vb;
        }
    }
}

// Wraps only the three outer indices and returns the start of the row; repeating along the row is
// left to add_row_f32. With ne[1] = 1, each i1 maps to row 0.
const char* repeated_row(const ovra_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
    return static_cast<const char*>(t->data) + (i1 % t->ne[1]) * t->nb[1] + (i2 % t->ne[2]) * t->nb[2] +
           (i3 % t->ne[3]) * t->nb[3];
}

// The rows of outer = first + c that this thread takes, where first is the
// sum first_row(d, x, i1, i2, i3) writes into row d of outer from row x of a;
// c is then added to the row as the second ADD adds it, and the snake (if
// any) applied to the row while it is in the cache.
template <typename first_row_fn>
void add_pair_rows(const ovra_compute_params* params, const ovra_tensor* a, const ovra_tensor* inner,
                   ovra_tensor* outer, first_row_fn first_row, const ovra_cpu_snake_after* snake) {
    // inner serves only to tell, by address, which operand of outer is the first sum. Nothing is
    // stored through it, so the fusion holds only if no other node needs inner's own values.
    const bool c_first = outer->src[1] == inner;
    const ovra_tensor* c = c_first ? outer->src[0] : outer->src[1];
    const int64_t ne0 = outer->ne[0], ne1 = outer->ne[1], ne2 = outer->ne[2];
    // Leaves before the row loop, where an empty c would make the remainder in add_row_f32 divide
    // by zero.
    if (ne0 == 0 || c->ne[0] == 0) return;
    const int64_t nr = ovra_nrows(outer);
    const int64_t dr = (nr + params->nth - 1) / params->nth;
    const int64_t ir0 = dr * params->ith;
    const int64_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        // Same split as in binary_op_kernel, written with remainders: for ne1 = 3 and ne2 = 2, row
        // 10 gives i3 = 1, i2 = 3 % 2 = 1 and i1 = 1.
        const int64_t i3 = ir / (ne2 * ne1), i2 = ir / ne1 % ne2, i1 = ir % ne1;
        float* d = reinterpret_cast<float*>(static_cast<char*>(outer->data) + i1 * outer->nb[1] + i2 * outer->nb[2] +
                                            i3 * outer->nb[3]);
        // a is addressed without wrapping, so it must have the full shape of outer and adjacent
        // floats in its rows; only the other operands may repeat.
        const float* x = reinterpret_cast<const float*>(static_cast<const char*>(a->data) + i1 * a->nb[1] +
                                                        i2 * a->nb[2] + i3 * a->nb[3]);
        // The first sum is rounded to float in the row as the first node would store it, then added to.
        first_row(d, x, i1, i2, i3);
        // Adds in place, with d as both input and output, so it must follow first_row, which fills
        // the row.
        add_row_f32(d, d, repeated_row(c, i1, i2, i3), ne0, c->ne[0], c->nb[0], c_first);
        if (snake != nullptr) {
            // The snake writes to its own tensor at the same row position, while d keeps the plain
            // sum. Its parameters are picked by i2 alone, so both arrays need ne2 entries and rows
            // differing only in i1 or i3 share them.
            const ovra_tensor* t = snake->dst;
            float* y = reinterpret_cast<float*>(static_cast<char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] +
                                                i3 * t->nb[3]);
            ovra_cpu_snake_row(d, y, ne0, snake->a[i2], snake->b[i2]);
        }
    }
}

// d = x + r resized f times along the row: column j of r stands for columns
// j f .. j f + f - 1. F is f where it is known when compiled (the common
// factors, whose loops vectorise), else 0.
template <int F>
void resized_add_row(float* d, const float* x, const float* r, int64_t w, int64_t f) {
    // With F above 0 the argument f is ignored, so the caller must pick the instance that matches
    // f.
    const int64_t n = F > 0 ? F : f;
    for (int64_t j = 0; j < w; ++j) {
        for (int64_t k = 0; k < n; ++k) d[j * n + k] = x[j * n + k] + r[j];
    }
}

}  // namespace

// Computes (inner's src0 + b) + c row by row in the memory of outer. b and c may repeat; inner's
// src0 may not.
void ovra_compute_forward_add_add_fused(const ovra_compute_params* params, const ovra_tensor* inner,
                                        ovra_tensor* outer, const ovra_cpu_snake_after* snake) {
    const ovra_tensor* b = inner->src[1];
    const int64_t ne0 = outer->ne[0];
    if (b->ne[0] == 0) return;
    add_pair_rows(params, inner->src[0], inner, outer,
                  [&](float* d, const float* x, int64_t i1, int64_t i2, int64_t i3) {
                      // b is inner's second operand, hence b_first is false.
                      add_row_f32(d, x, repeated_row(b, i1, i2, i3), ne0, b->ne[0], b->nb[0], false);
                  },
                  snake);
}

void ovra_compute_forward_resize_add_add_fused(const ovra_compute_params* params, const ovra_tensor* up,
                                               const ovra_tensor* inner, ovra_tensor* outer,
                                               const ovra_cpu_snake_after* snake) {
    const ovra_tensor* src = up->src[0];
    // Factors come from the sizes: a 4 by 3 source under an 8 by 6 outer gives f0 = 2 and f1 = 2,
    // and row i1 = 5 then reads source row 2. The source sizes must be nonzero and divide those of
    // outer exactly, or the end of a row would not be filled. Dimensions 2 and 3 are not scaled.
    const int64_t w = src->ne[0], f0 = outer->ne[0] / w, f1 = outer->ne[1] / src->ne[1];
    add_pair_rows(params, inner->src[0], inner, outer,
                  [&](float* d, const float* x, int64_t i1, int64_t i2, int64_t i3) {
                      // Column j of the source row stands for columns j f0 .. j f0 + f0 - 1 of the resized one.
                      const float* r = reinterpret_cast<const float*>(static_cast<const char*>(src->data) +
                                                                      (i1 / f1) * src->nb[1] + i2 * src->nb[2] +
                                                                      i3 * src->nb[3]);
                      // The choice is made once a row, outside the element loops, so it costs
                      // little; other factors take the instance with a run-time count.
                      switch (f0) {
                          case 1: resized_add_row<1>(d, x, r, w, f0); break;
                          case 2: resized_add_row<2>(d, x, r, w, f0); break;
                          case 4: resized_add_row<4>(d, x, r, w, f0); break;
                          default: resized_add_row<0>(d, x, r, w, f0); break;
                      }
                  },
                  snake);
}

// Row t of dst is the sum over i of row t of windows[i] times taps[i], element by element, so each
// tap holds C weights used for all rows. The threads split the T rows; only the first two
// dimensions of dst are used.
void ovra_compute_forward_short_conv_fused(const ovra_compute_params* params, const float* const* windows,
                                           size_t row_bytes, const float* const* taps, int n_taps, ovra_tensor* dst,
                                           bool silu) {
    const int64_t C = dst->ne[0], T = dst->ne[1];
    const int64_t dr = (T + params->nth - 1) / params->nth;
    const int64_t t0 = dr * params->ith;
    const int64_t t1 = t0 + dr < T ? t0 + dr : T;
    for (int64_t t = t0; t < t1; ++t) {
        float* d = reinterpret_cast<float*>(static_cast<char*>(dst->data) + t * dst->nb[1]);
        for (int i = 0; i < n_taps; ++i) {
            const float* x = reinterpret_cast<const float*>(reinterpret_cast<const char*>(windows[i]) + t * row_bytes);
            const float* tap = taps[i];
            // The first tap assigns instead of adding, so dst need not be cleared beforehand, and
            // n_taps must be at least 1. The rest are added in order, ((x0 t0) + x1 t1) + x2 t2;
            // another order could round differently.
            if (i == 0) {
                for (int64_t j = 0; j < C; ++j) d[j] = x[j] * tap[j];
            } else {
                for (int64_t j = 0; j < C; ++j) d[j] = d[j] + x[j] * tap[j];
            }
        }
        // Applied in place only once the row's sum is complete, since the function is not linear
        // and cannot be applied tap by tap.
        if (silu) ovra_vec_silu_f32((int)C, d, d);
    }
}

void ovra_compute_forward_add_non_quantized(const ovra_compute_params* params, ovra_tensor* dst) {
    binary_op<op_add>(params, dst);
}

void ovra_compute_forward_sub(const ovra_compute_params* params, ovra_tensor* dst) { binary_op<op_sub>(params, dst); }

void ovra_compute_forward_mul(const ovra_compute_params* params, ovra_tensor* dst) { binary_op<op_mul>(params, dst); }

// Operand order matters here as in the subtraction: src0 is the dividend, and src1, the divisor,
// is the one that repeats.
void ovra_compute_forward_div(const ovra_compute_params* params, ovra_tensor* dst) { binary_op<op_div>(params, dst); }
