// Gated linear units: y = act(x) * g, from the two halves of one row or from
// two tensors of one shape.
#include "ops-nn.h"

using namespace ovra_nn;

namespace {

constexpr float GELU_COEF_A = 0.044715f;
constexpr float SQRT_2_OVER_PI = 0.79788456080286535587989211986876f;
constexpr float SQRT_2_INV = 0.70710678118654752440084436210484f;
constexpr float GELU_QUICK_COEF = -1.702f;

// The tanh approximation of GELU. t * u equals SQRT_2_OVER_PI * (x + GELU_COEF_A * x^3); for x = 1
// that is about 0.834, its tanh about 0.682, and the result about 0.841.
inline float gelu_computed(float x) {
    const float t = (GELU_COEF_A * x) * x + 1.0f;
    const float u = SQRT_2_OVER_PI * x;
    return (tanhf(t * u) + 1.0f) * (0.5f * x);
}

// The exact GELU, x times the normal distribution function, written through erf.
inline float gelu_erf(float x) { return (erff(SQRT_2_INV * x) + 1.0f) * (0.5f * x); }

// x times the sigmoid of 1.702 * x, a cheaper approximation of GELU.
inline float gelu_quick_computed(float x) { return (1.0f / (expf(GELU_QUICK_COEF * x) + 1.0f)) * x; }

// For very negative x the exponential overflows to infinity and the quotient becomes a zero, not a
// NaN.
inline float silu(float x) { return x / (expf(-x) + 1.0f); }

// Both limiters return their input when a comparison fails, so a NaN passes through unchanged.
// min_limit bounds only from above, clamp_limit on both sides.
inline float min_limit(float x, float limit) { return limit < x ? limit : x; }
inline float clamp_limit(float g, float limit) { return g > limit ? limit : g < -limit ? -limit : g; }

// The F32 GELU: exact ends, the half-precision table inside.
inline float gelu_f32_table(float x) {
    // The table index is x rounded to half precision, so results between the ends carry that
    // precision. NaN fails both comparisons and is looked up as well.
    if (x <= -10.0f) return 0.0f;
    if (x >= 10.0f) return x;
    return fp16_to_f32(ovra_table_gelu_f16[f32_to_fp16(x)]);
}

}  // namespace

void ovra_vec_reglu_f32(int n, float* y, const float* x, const float* g) {
    // Any shared memory, including y == x, selects the scalar loop. If y were x + 1, each store
    // would change the next input, and reading eight elements ahead would give a different result
    // from going one by one.
    const bool overlap = (y < x + n && x < y + n) || (y < g + n && g < y + n);
    int i = 0;
    if (!overlap) {
        const __m256 zero = _mm256_setzero_ps();
        for (; i + 16 <= n; i += 16) {
            for (int k = 0; k < 16; k += 8) {
                const __m256 xv = _mm256_loadu_ps(x + i + k);
                const __m256 gv = _mm256_loadu_ps(g + i + k);
                // The ordered comparison is false for NaN, so the mask turns that lane into +0. It
                // also hides a NaN product such as 0 * infinity, which matches the scalar
                // expression below.
                const __m256 pos = _mm256_cmp_ps(xv, zero, _CMP_GT_OQ);
                _mm256_storeu_ps(y + i + k, _mm256_and_ps(pos, _mm256_mul_ps(xv, gv)));
            }
        }
    }
    // Handles the tail, or the whole row on overlap: with n = 37 and separate buffers the vector
    // loop does 32 elements and this one 5.
    for (; i < n; ++i) y[i] = x[i] > 0.0f ? x[i] * g[i] : 0.0f;
}

void ovra_vec_reglu_bf16(int n, uint16_t* y, const uint16_t* x, const uint16_t* g) {
    for (int i = 0; i < n; ++i) {
        const float xv = bf16_to_f32(x[i]);
        y[i] = f32_to_bf16(xv > 0.0f ? xv * bf16_to_f32(g[i]) : 0.0f);
    }
}

// The BF16 variants evaluate the function directly in float; the half-precision tables are indexed
// by F16 bit patterns and do not fit BF16 input.
void ovra_vec_geglu_bf16(int n, uint16_t* y, const uint16_t* x, const uint16_t* g) {
    for (int i = 0; i < n; ++i) y[i] = f32_to_bf16(gelu_computed(bf16_to_f32(x[i])) * bf16_to_f32(g[i]));
}

void ovra_vec_geglu_erf_bf16(int n, uint16_t* y, const uint16_t* x, const uint16_t* g) {
    for (int i = 0; i < n; ++i) y[i] = f32_to_bf16(gelu_erf(bf16_to_f32(x[i])) * bf16_to_f32(g[i]));
}

void ovra_vec_geglu_quick_bf16(int n, uint16_t* y, const uint16_t* x, const uint16_t* g) {
    for (int i = 0; i < n; ++i) y[i] = f32_to_bf16(gelu_quick_computed(bf16_to_f32(x[i])) * bf16_to_f32(g[i]));
}

void ovra_vec_swiglu_bf16(int n, uint16_t* y, const uint16_t* x, const uint16_t* g) {
    for (int i = 0; i < n; ++i) y[i] = f32_to_bf16(silu(bf16_to_f32(x[i])) * bf16_to_f32(g[i]));
}

namespace {

// Used by the two limited kinds only: SWIGLU_OAI reads both fields, SWIGLU_CLAMP just limit.
struct glu_args {
    float alpha;
    float limit;
};

// Element formula of every kind on widened values (F16 GEGLU / GEGLU_QUICK use tables instead).
inline float glu_formula(ovra_glu_op op, float x, float g, const glu_args& a) {
    switch (op) {
        case OVRA_GLU_OP_REGLU: return x > 0.0f ? x * g : 0.0f;
        case OVRA_GLU_OP_GEGLU: return gelu_computed(x) * g;
        case OVRA_GLU_OP_SWIGLU: return silu(x) * g;
        // The gate is shifted by one, so g = 0 passes the activation unchanged. With limit 7 and
        // alpha 1, x = 10 and g = -9 become 7 and -7, and the result is about 6.994 * -6 = -41.96.
        case OVRA_GLU_OP_SWIGLU_OAI: {
            const float xc = min_limit(x, a.limit);
            const float gc = clamp_limit(g, a.limit);
            const float e = expf((-xc) * a.alpha);
            return (xc / (e + 1.0f)) * (1.0f + gc);
        }
        case OVRA_GLU_OP_GEGLU_ERF: return gelu_erf(x) * g;
        case OVRA_GLU_OP_GEGLU_QUICK: return gelu_quick_computed(x) * g;
        // Here the gate is not shifted, so g = 0 gives zero, and the exponent has no alpha factor.
        case OVRA_GLU_OP_SWIGLU_CLAMP: {
            const float xc = min_limit(x, a.limit);
            const float gc = clamp_limit(g, a.limit);
            return (xc / (expf(-xc) + 1.0f)) * gc;
        }
        default: OVRA_ABORT("fatal error");
    }
}

void glu_row_f32(ovra_glu_op op, int nc, float* y, const float* x, const float* g, const glu_args& a) {
    switch (op) {
        case OVRA_GLU_OP_REGLU: return ovra_vec_reglu_f32(nc, y, x, g);
        case OVRA_GLU_OP_SWIGLU: return ovra_vec_swiglu_f32(nc, y, x, g);
        case OVRA_GLU_OP_GEGLU_QUICK: return ovra_vec_geglu_quick_f32(nc, y, x, g);
        // F32 GEGLU goes through the table and therefore differs slightly from the value
        // glu_formula would compute.
        case OVRA_GLU_OP_GEGLU:
            for (int k = 0; k < nc; ++k) y[k] = gelu_f32_table(x[k]) * g[k];
            return;
        default:
            for (int k = 0; k < nc; ++k) y[k] = glu_formula(op, x[k], g[k], a);
            return;
    }
}

void glu_row_f16(ovra_glu_op op, int nc, uint16_t* y, const uint16_t* x, const uint16_t* g, const glu_args& a) {
    for (int k = 0; k < nc; ++k) {
        const float gv = fp16_to_f32(g[k]);
        float r;
        if (op == OVRA_GLU_OP_GEGLU) {
            // The raw bits of x are the index, with no conversion, so the table needs an entry for
            // all 65536 patterns, NaNs included.
            r = fp16_to_f32(ovra_table_gelu_f16[x[k]]) * gv;
        } else if (op == OVRA_GLU_OP_GEGLU_QUICK) {
            r = fp16_to_f32(ovra_table_gelu_quick_f16[x[k]]) * gv;
        } else {
            r = glu_formula(op, fp16_to_f32(x[k]), gv, a);
        }
        y[k] = f32_to_fp16(r);
    }
}

void glu_row_bf16(ovra_glu_op op, int nc, uint16_t* y, const uint16_t* x, const uint16_t* g, const glu_args& a) {
    switch (op) {
        case OVRA_GLU_OP_REGLU: return ovra_vec_reglu_bf16(nc, y, x, g);
        case OVRA_GLU_OP_GEGLU: return ovra_vec_geglu_bf16(nc, y, x, g);
        case OVRA_GLU_OP_GEGLU_ERF: return ovra_vec_geglu_erf_bf16(nc, y, x, g);
        case OVRA_GLU_OP_GEGLU_QUICK: return ovra_vec_geglu_quick_bf16(nc, y, x, g);
        case OVRA_GLU_OP_SWIGLU: return ovra_vec_swiglu_bf16(nc, y, x, g);
        default:
            for (int k = 0; k < nc; ++k) y[k] = f32_to_bf16(glu_formula(op, bf16_to_f32(x[k]), bf16_to_f32(g[k]), a));
            return;
    }
}

template <typename T>
void glu_kernel(const ovra_compute_params* params, ovra_tensor* dst, ovra_glu_op op) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    // Without a second tensor the gate is read from the same rows as the input; the offset to its
    // half is added in the loop.
    const char* src1_d = src1 ? (const char*)src1->data : (const char*)src0->data;
    const size_t src1_o = src1 ? src1->nb[1] : src0->nb[1];

    OVRA_ASSERT(ovra_is_contiguous_1(src0));
    OVRA_ASSERT(ovra_is_contiguous_1(dst));
    if (src1) {
        OVRA_ASSERT(ovra_is_contiguous_1(src1));
        OVRA_ASSERT(src0->type == src1->type);
    }
    // A single source is cut in two: with ne[0] = 8, nc is 4, and elements 0 to 3 and 4 to 7 form
    // the halves. With an odd length the last element is ignored.
    const int nc = src1 ? (int)src0->ne[0] : (int)src0->ne[0] / 2;
    const int nr = (int)ovra_nrows(src0);
    OVRA_ASSERT(dst->ne[0] == nc);
    OVRA_ASSERT(ovra_nrows(dst) == nr);

    const int32_t swapped = dst->op_params[1];
    glu_args a;
    a.alpha = op_f32(dst, 2);
    a.limit = op_f32(dst, 3);

    // This part's rows, or with fewer rows than parts its piece of one (from
    // a multiple of the vector width, so each element is computed alike).
    const ovra_row_part part = ovra_split_row_parts(nr, nc, params->ith, params->nth, 8);
    // The element range is the same for all rows of a part, so one length serves the loop; an
    // empty piece makes the loop condition false at once.
    const int n = (int)(part.e1 - part.e0);
    for (int64_t r = part.r0; r < part.r1 && n > 0; ++r) {
        const T* x = (const T*)((const char*)src0->data + r * src0->nb[1]);
        const T* g = (const T*)(src1_d + r * src1_o);
        if (!src1) {
            // Normally the first half is activated and the second is the gate; swapped exchanges
            // the roles. The flag has no effect when there are two tensors.
            x += swapped ? nc : 0;
            g += swapped ? 0 : nc;
        }
        T* y = (T*)((char*)dst->data + r * dst->nb[1]);
        // The piece offset counts output elements, so it is added to all three pointers alike,
        // after the half has been chosen.
        x += part.e0;
        g += part.e0;
        y += part.e0;
        // The row functions take different pointer types, so this choice has to be made at compile
        // time. F16 and BF16 share uint16_t and can only be told apart by the tensor type at run
        // time.
        if constexpr (sizeof(T) == 4) {
            glu_row_f32(op, n, y, x, g, a);
        } else if (src0->type == OVRA_TYPE_F16) {
            glu_row_f16(op, n, y, x, g, a);
        } else {
            glu_row_bf16(op, n, y, x, g, a);
        }
    }
}

}  // namespace

void ovra_compute_forward_glu(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_glu_op op = ovra_get_glu_op(dst);
    // Rejects an unknown kind before any row is processed.
    if ((int)op < 0 || (int)op >= OVRA_GLU_OP_COUNT) OVRA_ABORT("fatal error");
    switch (dst->src[0]->type) {
        case OVRA_TYPE_F32: return glu_kernel<float>(params, dst, op);
        case OVRA_TYPE_F16:
        case OVRA_TYPE_BF16: return glu_kernel<uint16_t>(params, dst, op);
        default: OVRA_ABORT("fatal error");
    }
}
