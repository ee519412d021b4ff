// Unary activations of the GELU family and SiLU (the other unary kinds are
// element-wise kernels routed from here), and two activation gradients.
#include "ops-nn.h"

using namespace ovra_nn;

namespace {

constexpr float GELU_COEF_A = 0.044715f;
constexpr float SQRT_2_OVER_PI = 0.79788456080286535587989211986876f;
constexpr float SQRT_2_INV = 0.70710678118654752440084436210484f;
// The minus sign is part of the constant, so gelu_quick hands the product straight to expf.
constexpr float GELU_QUICK_COEF = -1.702f;

// This part's rows, or with fewer rows than parts its piece of one (the
// element-wise activations give the same value to an element whichever
// piece it falls in; pieces start at multiples of the vector width).
struct row_walk {
    const ovra_tensor* src0;
    ovra_tensor* dst;
    // Rows r0 to r1 are counted across dimensions 1 to 3, and e0 to e1 are the elements taken from
    // each of those rows; both upper ends are exclusive.
    ovra_row_part part;

    row_walk(const ovra_compute_params* params, ovra_tensor* d)
        : src0(d->src[0]), dst(d),
          part(ovra_split_row_parts(ovra_nrows(d->src[0]), d->src[0]->ne[0], params->ith, params->nth, 8)) {}

    // Calls f(count, output, input) once for each row of the part, with both pointers already
    // moved to element e0. Positions come from src0's shape and each tensor's own strides, so dst
    // must have src0's shape, while gaps between rows are fine. The kernels passed in index the
    // pointers as plain arrays, so the elements within a row must be packed.
    template <typename F>
    void each(F&& f) const {
        const int64_t ne1 = src0->ne[1], ne2 = src0->ne[2];
        // Without this test a thread with an empty element range would call f with a zero or
        // negative count.
        if (part.e1 <= part.e0) return;
        for (int64_t ir = part.r0; ir < part.r1; ++ir) {
            // Splits the flat row number into three indices. With ne1 = 4 and ne2 = 3, row 17
            // gives i3 = 17 / 12 = 1, i2 = (17 - 12) / 4 = 1 and i1 = 17 - 12 - 4 = 1.
            const int64_t i3 = ir / (ne1 * ne2);
            const int64_t i2 = (ir - i3 * ne1 * ne2) / ne1;
            const int64_t i1 = ir - i3 * ne1 * ne2 - i2 * ne1;
            const void* x = (const char*)src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3] +
                            part.e0 * src0->nb[0];
            void* y = (char*)dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3] + part.e0 * dst->nb[0];
            f((int)(part.e1 - part.e0), y, x);
        }
    }
};

// Tanh form of GELU. For x = 1, t is 1.044715, the argument of tanhf is about 0.8336 and the
// result about 0.8412.
inline float gelu_computed(float x) {
    const float t = (GELU_COEF_A * x) * x + 1.0f;
    return (tanhf(t * (SQRT_2_OVER_PI * x)) + 1.0f) * (0.5f * x);
}

// Error function form of GELU. For x = 1 it gives about 0.8413 where gelu_computed gives 0.8412,
// so swapping one for the other changes results.
inline float gelu_erf(float x) { return (erff(SQRT_2_INV * x) + 1.0f) * (0.5f * x); }
// x times a sigmoid of 1.702x. Far below zero expf overflows, yet the result stays a zero: x =
// -100 gives expf(170.2) = inf, then 1 / inf = 0, and 0 * -100 = -0.
inline float gelu_quick(float x) { return (1.0f / (expf(GELU_QUICK_COEF * x) + 1.0f)) * x; }
// Overflow of expf also ends in a zero here: for x = -100 the divisor is infinite and the quotient
// is -0.
inline float silu(float x) { return x / (expf(-x) + 1.0f); }

inline float gelu_f32_table(float x) {
    // Both cut-offs skip the table. Near -10 the true value is far below the smallest
    // half-precision number, and from 10 up GELU equals x to float precision. Returning x itself
    // keeps large inputs intact: 100000 would become infinity as a half. A NaN fails both tests
    // and goes on to the lookup.
    if (x <= -10.0f) return 0.0f;
    if (x >= 10.0f) return x;
    // The bits of the half-precision input are the index, so input and result are both rounded to
    // half precision. Between 2 and 4 halves are about 0.002 apart, so 3.0001 reads the entry for
    // 3.0.
    return fp16_to_f32(ovra_table_gelu_f16[f32_to_fp16(x)]);
}

// Widens each half to float, applies f and rounds back once at the end. An element is read before
// its own slot is written, so output and input may be the same row.
template <typename F>
void map_f16(const row_walk& w, F&& f) {
    w.each([&](int n, void* y, const void* x) {
        const uint16_t* xs = (const uint16_t*)x;
        uint16_t* ys = (uint16_t*)y;
        for (int i = 0; i < n; ++i) ys[i] = f32_to_fp16(f(fp16_to_f32(xs[i])));
    });
}

// Like map_f16 but with the bf16 conversions. Both formats are stored as uint16_t, so the compiler
// can't catch a mix-up of the two.
template <typename F>
void map_bf16(const row_walk& w, F&& f) {
    w.each([&](int n, void* y, const void* x) {
        const uint16_t* xs = (const uint16_t*)x;
        uint16_t* ys = (uint16_t*)y;
        for (int i = 0; i < n; ++i) ys[i] = f32_to_bf16(f(bf16_to_f32(xs[i])));
    });
}

// The raw 16-bit pattern is the index, with no conversion, so the table needs an entry for each of
// the 65536 patterns, NaNs and infinities included.
void table_f16(const row_walk& w, const uint16_t* table) {
    w.each([&](int n, void* y, const void* x) {
        const uint16_t* xs = (const uint16_t*)x;
        uint16_t* ys = (uint16_t*)y;
        for (int i = 0; i < n; ++i) ys[i] = table[xs[i]];
    });
}

void ovra_compute_forward_gelu_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    row_walk(params, dst).each([](int n, void* y, const void* x) {
        for (int i = 0; i < n; ++i) ((float*)y)[i] = gelu_f32_table(((const float*)x)[i]);
    });
}

// Computed directly because the GELU table is indexed by half-precision bits. The value 1.0 is
// 0x3F80 in bf16 but 0x3C00 in half precision, so a bf16 pattern would pick the wrong entry.
void ovra_compute_forward_gelu_bf16(const ovra_compute_params* params, ovra_tensor* dst) {
    map_bf16(row_walk(params, dst), gelu_computed);
}

void ovra_compute_forward_gelu_quick_bf16(const ovra_compute_params* params, ovra_tensor* dst) {
    map_bf16(row_walk(params, dst), gelu_quick);
}

void ovra_compute_forward_gelu_quick(const ovra_compute_params* params, ovra_tensor* dst) {
    const row_walk w(params, dst);
    switch (dst->src[0]->type) {
        case OVRA_TYPE_F32:
            return w.each([](int n, void* y, const void* x) { ovra_vec_gelu_quick_f32(n, (float*)y, (const float*)x); });
        // Unlike the F32 and BF16 cases, F16 does no arithmetic here: each result is read from the
        // table.
        case OVRA_TYPE_F16: return table_f16(w, ovra_table_gelu_quick_f16);
        case OVRA_TYPE_BF16: return ovra_compute_forward_gelu_quick_bf16(params, dst);
        default: OVRA_ABORT("fatal error");
    }
}

void ovra_compute_forward_silu_f16(const ovra_compute_params* params, ovra_tensor* dst) {
    map_f16(row_walk(params, dst), silu);
}

void ovra_compute_forward_silu_bf16(const ovra_compute_params* params, ovra_tensor* dst) {
    map_bf16(row_walk(params, dst), silu);
}

void ovra_compute_forward_gelu_erf_f16(const ovra_compute_params* params, ovra_tensor* dst) {
    map_f16(row_walk(params, dst), gelu_erf);
}

void ovra_compute_forward_gelu_erf_bf16(const ovra_compute_params* params, ovra_tensor* dst) {
    map_bf16(row_walk(params, dst), gelu_erf);
}

void ovra_compute_forward_gelu_erf(const ovra_compute_params* params, ovra_tensor* dst) {
    switch (dst->src[0]->type) {
        case OVRA_TYPE_F32:
            return row_walk(params, dst).each([](int n, void* y, const void* x) {
                for (int i = 0; i < n; ++i) ((float*)y)[i] = gelu_erf(((const float*)x)[i]);
            });
        case OVRA_TYPE_F16: return ovra_compute_forward_gelu_erf_f16(params, dst);
        case OVRA_TYPE_BF16: return ovra_compute_forward_gelu_erf_bf16(params, dst);
        default: OVRA_ABORT("fatal error");
    }
}

// Gradient kernels: dy, x and dx share one shape and one type, rows at data + r*nb[1].
template <typename Load, typename Store, typename F>
void grad_rows(const ovra_compute_params* params, ovra_tensor* dst, Load load, Store store, F f) {
    const ovra_tensor* grad = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    const int nc = (int)src1->ne[0];
    const int nr = (int)ovra_nrows(src1);
    const int dr = (nr + params->nth - 1) / params->nth;
    const int ir0 = dr * params->ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    const size_t es = ovra_type_size(grad->type);
    for (int r = ir0; r < ir1; ++r) {
        const char* dy = (const char*)grad->data + r * grad->nb[1];
        const char* x = (const char*)src1->data + r * src1->nb[1];
        char* dx = (char*)dst->data + r * dst->nb[1];
        // Steps by the element size, not by nb[0], so elements must be packed in all three
        // tensors.
        for (int i = 0; i < nc; ++i) store(dx + i * es, f(load(dy + i * es), load(x + i * es)));
    }
}

inline float load_f32(const char* p) { return *(const float*)p; }
inline void store_f32(char* p, float v) { *(float*)p = v; }
inline float load_f16(const char* p) { return fp16_to_f32(*(const uint16_t*)p); }
inline void store_f16(char* p, float v) { *(uint16_t*)p = f32_to_fp16(v); }

// The slope of the sigmoid is s * (1 - s), so x = 0 gives s = 0.5 and returns dy / 4. Here x is
// the input of the sigmoid, not its output.
inline float sigmoid_back(float dy, float x) {
    const float s = 1.0f / (expf(-x) + 1.0f);
    return (s * dy) * (1.0f - s);
}

// The slope of x * s is s * (1 + x * (1 - s)). At x = 0 this returns dy / 2; at x = 2, s is about
// 0.881 and the slope about 1.09.
inline float silu_back(float dy, float x) {
    const float s = 1.0f / (expf(-x) + 1.0f);
    return ((1.0f - s) * x + 1.0f) * (s * dy);
}

// grad_rows finds row r at data + r * nb[1] even across dimensions 2 and 3, and takes its loop
// bounds from src1 alone. These checks must therefore come before it.
void sigmoid_back_checks(const ovra_tensor* dst) {
    const ovra_tensor* grad = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    OVRA_ASSERT(ovra_is_contiguous_1(grad));
    OVRA_ASSERT(ovra_is_contiguous_1(src1));
    OVRA_ASSERT(ovra_is_contiguous_1(dst));
    OVRA_ASSERT(ovra_are_same_shape(src1, dst));
    OVRA_ASSERT(ovra_are_same_shape(src1, grad));
}

void ovra_compute_forward_sigmoid_back_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    sigmoid_back_checks(dst);
    grad_rows(params, dst, load_f32, store_f32, sigmoid_back);
}

void ovra_compute_forward_sigmoid_back_f16(const ovra_compute_params* params, ovra_tensor* dst) {
    sigmoid_back_checks(dst);
    grad_rows(params, dst, load_f16, store_f16, sigmoid_back);
}

}  // namespace

void ovra_compute_forward_unary(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_unary_op op = ovra_get_unary_op(dst);
    const ovra_type type = dst->src[0]->type;
    switch (op) {
        case OVRA_UNARY_OP_ABS: return ovra_compute_forward_abs(params, dst);
        case OVRA_UNARY_OP_SGN: return ovra_compute_forward_sgn(params, dst);
        case OVRA_UNARY_OP_NEG: return ovra_compute_forward_neg(params, dst);
        case OVRA_UNARY_OP_STEP: return ovra_compute_forward_step(params, dst);
        case OVRA_UNARY_OP_TANH: return ovra_compute_forward_tanh(params, dst);
        case OVRA_UNARY_OP_ELU: return ovra_compute_forward_elu(params, dst);
        case OVRA_UNARY_OP_RELU: return ovra_compute_forward_relu(params, dst);
        case OVRA_UNARY_OP_SIGMOID: return ovra_compute_forward_sigmoid(params, dst);
        case OVRA_UNARY_OP_GELU:
            // Every case of this inner switch returns or aborts, so control doesn't run on into
            // GELU_QUICK. A new type added here must return as well.
            switch (type) {
                case OVRA_TYPE_F32: return ovra_compute_forward_gelu_f32(params, dst);
                case OVRA_TYPE_F16: return table_f16(row_walk(params, dst), ovra_table_gelu_f16);
                case OVRA_TYPE_BF16: return ovra_compute_forward_gelu_bf16(params, dst);
                default: OVRA_ABORT("fatal error");
            }
        case OVRA_UNARY_OP_GELU_QUICK: return ovra_compute_forward_gelu_quick(params, dst);
        case OVRA_UNARY_OP_SILU:
            switch (type) {
                case OVRA_TYPE_F32:
                    return row_walk(params, dst).each(
                        [](int n, void* y, const void* x) { ovra_vec_silu_f32(n, (float*)y, (const float*)x); });
                // F16 SiLU is computed element by element through map_f16, not looked up as F16
                // GELU is.
                case OVRA_TYPE_F16: return ovra_compute_forward_silu_f16(params, dst);
                case OVRA_TYPE_BF16: return ovra_compute_forward_silu_bf16(params, dst);
                default: OVRA_ABORT("fatal error");
            }
        case OVRA_UNARY_OP_HARDSWISH: return ovra_compute_forward_hardswish(params, dst);
        case OVRA_UNARY_OP_HARDSIGMOID: return ovra_compute_forward_hardsigmoid(params, dst);
        case OVRA_UNARY_OP_EXP: return ovra_compute_forward_exp(params, dst);
        case OVRA_UNARY_OP_EXPM1: return ovra_compute_forward_expm1(params, dst);
        case OVRA_UNARY_OP_SOFTPLUS: return ovra_compute_forward_softplus(params, dst);
        case OVRA_UNARY_OP_GELU_ERF: return ovra_compute_forward_gelu_erf(params, dst);
        case OVRA_UNARY_OP_XIELU: return ovra_compute_forward_xielu(params, dst);
        case OVRA_UNARY_OP_FLOOR: return ovra_compute_forward_floor(params, dst);
        case OVRA_UNARY_OP_CEIL: return ovra_compute_forward_ceil(params, dst);
        case OVRA_UNARY_OP_ROUND: return ovra_compute_forward_round(params, dst);
        case OVRA_UNARY_OP_TRUNC: return ovra_compute_forward_trunc(params, dst);
        default: OVRA_ABORT("fatal error");
    }
}

void ovra_compute_forward_sigmoid_back(const ovra_compute_params* params, ovra_tensor* dst) {
    switch (dst->src[0]->type) {
        case OVRA_TYPE_F32: return ovra_compute_forward_sigmoid_back_f32(params, dst);
        case OVRA_TYPE_F16: return ovra_compute_forward_sigmoid_back_f16(params, dst);
        default: OVRA_ABORT("fatal error");
    }
}

void ovra_compute_forward_silu_back(const ovra_compute_params* params, ovra_tensor* dst) {
    switch (dst->src[0]->type) {
        case OVRA_TYPE_F32: return grad_rows(params, dst, load_f32, store_f32, silu_back);
        case OVRA_TYPE_F16: return grad_rows(params, dst, load_f16, store_f16, silu_back);
        default: OVRA_ABORT("fatal error");
    }
}
