// Unary element-wise kernels: one entry point per operator, a dispatch on the
// (source, destination) type pair and a row kernel per operator and pair.
// Arithmetic is single precision whatever the storage type.
//
// Supported (source, destination) pairs, the same for every operator:
//   f32  -> f32
//   f16  -> f16, f32
//   bf16 -> bf16, f32
// Sources widen exactly (f16 by table lookup, bf16 by a 16-bit shift);
// results narrow once, to f16 by the processor's conversion (nearest even),
// to bf16 with ties to even and quiet NaNs.
//
// The element functions are the math library's single-precision routines,
// except our own sine and cosine (trig_row, below); comparisons with NaN follow
// IEEE rules (x > 0 is false for NaN).
//
// Entry points: ovra_compute_forward_<op> for the UNARY kinds ABS to TRUNC
// except the GELU family and SILU (called by the UNARY router), and for
// SQR, SQRT, LOG, SIN and COS (called by the per-node dispatch).
#include "ovra-cpu-impl.h"
#include "ovra-cpu-wide.h"
#include <math.h>

namespace {

// ---- element types ----

struct f32_t {
    using storage = float;
    static float to_f32(float v) { return v; }
    static float from_f32(float v) { return v; }
};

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

// ---- element functions ----
inline float op_abs(float x) { return fabsf(x); }
inline float op_sgn(float x) { return (x > 0.f) ? 1.f : ((x < 0.f) ? -1.f : 0.f); }
inline float op_neg(float x) { return -x; }
inline float op_step(float x) { return (x > 0.f) ? 1.f : 0.f; }
inline float op_tanh(float x) { return tanhf(x); }
inline float op_elu(float x) { return (x > 0.f) ? x : expm1f(x); }
inline float op_relu(float x) { return (x > 0.f) ? x : 0.f; }
inline float op_sigmoid(float x) { return 1.f / (1.f + expf(-x)); }
inline float op_hardswish(float x) { return fminf(1.0f, fmaxf(0.0f, (x + 3.0f) / 6.0f)) * x; }
inline float op_hardsigmoid(float x) { return fminf(1.0f, fmaxf(0.0f, (x + 3.0f) / 6.0f)); }
inline float op_exp(float x) { return expf(x); }
inline float op_expm1(float x) { return expf(x) - 1.0f; }
inline float op_softplus(float x) { return (x > 20.0f) ? x : log1pf(expf(x)); }
inline float op_floor(float x) { return floorf(x); }
inline float op_ceil(float x) { return ceilf(x); }
inline float op_round(float x) { return roundf(x); }
inline float op_trunc(float x) { return truncf(x); }
inline float op_sqr(float x) { return x * x; }
inline float op_sqrt(float x) { return sqrtf(x); }
inline float op_log(float x) { return logf(x); }
inline float op_sin(float x) { return sinf(x); }
inline float op_cos(float x) { return cosf(x); }
template <bool cosine, typename src0_type, typename dst_type>
void trig_row(const typename src0_type::storage* x, typename dst_type::storage* y, int64_t n);
// Row position of row ir of a tensor with src0's extents.
struct row_index {
    int64_t i01, i02, i03;
};

inline row_index unary_row(int64_t ir, int64_t ne01, int64_t ne02) {
    row_index r;
    r.i03 = ir / (ne02 * ne01);
    r.i02 = (ir - r.i03 * ne02 * ne01) / ne01;
    r.i01 = ir - r.i03 * ne02 * ne01 - r.i02 * ne01;
    return r;
}

inline void unary_rows(const ovra_compute_params* params, const ovra_tensor* src0, int64_t* ir0, int64_t* ir1) {
    const int64_t nr = ovra_nrows(src0);
    const int64_t dr = (nr + params->nth - 1) / params->nth;
    *ir0 = dr * params->ith;
    *ir1 = *ir0 + dr < nr ? *ir0 + dr : nr;
}

// ---- row kernel ----
//
// Failures name this file and the line of each check ("unary-ops:114"), and
// callers match on them: keep the checks and the unsupported-type stops on
// the lines they hold now when editing anything above them.
//
// Row ir splits into (i01, i02, i03) by src0's ne01 and ne02; each tensor is
// addressed with its own strides nb[1..3]. No scratch, no lock, no atomic:
// the threads meet at the barrier the graph walk places after the node.
//
// Thread ith of nth takes the whole rows [dr * ith, min(dr * ith + dr, nr)),
// dr = ceil(nr / nth); a thread past the last row does nothing. Each element
// is read before its result is written, so in-place nodes are safe.

template <float (*op)(float), typename src0_type, typename dst_type>
void unary_op_kernel(const ovra_compute_params* params, ovra_tensor* dst) {
    using src0_t = typename src0_type::storage;
    using dst_t = typename dst_type::storage;
    const ovra_tensor* src0 = dst->src[0];

    // Elements of a row are packed in both tensors; rows may lie at any
    // strides (a view, or a permutation of dimensions 1 to 3). All checks come
    // before any element is written.
    OVRA_ASSERT(ovra_is_contiguous_rows(src0) && ovra_is_contiguous_rows(dst) && ovra_are_same_shape(src0, dst));
    const size_t nb0 = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    const int64_t ne0 = dst->ne[0];
    OVRA_ASSERT(nb0 == sizeof(dst_t));
    OVRA_ASSERT(nb00 == sizeof(src0_t));
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2];
    const size_t nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const size_t nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    int64_t ir0, ir1;
    unary_rows(params, src0, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const row_index r = unary_row(ir, ne01, ne02);
        dst_t* y = reinterpret_cast<dst_t*>(static_cast<char*>(dst->data) + r.i03 * nb3 + r.i02 * nb2 + r.i01 * nb1);
        const src0_t* x = reinterpret_cast<const src0_t*>(static_cast<const char*>(src0->data) + r.i03 * nb03 +
                                                          r.i02 * nb02 + r.i01 * nb01);
        if constexpr (op == op_sin || op == op_cos) {
            trig_row<op == op_cos, src0_type, dst_type>(x, y, ne0);
        } else {
            for (int i = 0; i < ne0; ++i) y[i] = dst_type::from_f32(op(src0_type::to_f32(x[i])));
        }
    }
}
// ---- type dispatch: f32, f16 and bf16 sources in turn; anything else stops ----

template <float (*op)(float)>
void unary_op(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    if (src0->type == OVRA_TYPE_F32) {
        if (dst->type == OVRA_TYPE_F32) return unary_op_kernel<op, f32_t, f32_t>(params, dst);
    } else if (src0->type == OVRA_TYPE_F16) {
        if (dst->type == OVRA_TYPE_F16) return unary_op_kernel<op, f16_t, f16_t>(params, dst);
        if (dst->type == OVRA_TYPE_F32) return unary_op_kernel<op, f16_t, f32_t>(params, dst);
    } else if (src0->type == OVRA_TYPE_BF16) {
        if (dst->type == OVRA_TYPE_BF16) return unary_op_kernel<op, bf16_t, bf16_t>(params, dst);
        if (dst->type == OVRA_TYPE_F32) return unary_op_kernel<op, bf16_t, f32_t>(params, dst);
    }
    ovra_plat_log_printf("%s: unsupported types: dst: %s, src0: %s\n", "unary_op", ovra_type_name(dst->type),
            ovra_type_name(src0->type));
    OVRA_ABORT("fatal error");
}

// ---- XIELU: a row kernel with parameters ----
//
// y = beta * x + t, with
//   t = (x * alpha_p) * x                      when x > 0,
//   t = (expm1f(fminf(x, eps)) - x) * alpha_n  otherwise (NaN included),
// each product and sum rounded to single precision in that order.
//
// The node constructor stores softplus(alpha_n) + beta, softplus(alpha_p),
// beta and eps in op_params 1 to 4, in that order; the kernel uses them as
// they stand and applies no softplus of its own. The functor dispatch copies
// the four values once per call and hands them to the row kernel, which
// accepts the same type pairs as the other unary kernels but checks
// contiguity from dimension 2 upward instead of packed rows only.


struct xielu_params {
    // coefficient of the non-positive branch
    float alpha_n;
    // coefficient of the positive branch
    float alpha_p;
    // linear coefficient
    float beta;
    // upper clamp of the exponent argument
    float eps;
};

inline float op_xielu(float x, const xielu_params& p) {
    if (x > 0.0f) return p.beta * x + (x * p.alpha_p) * x;
    return p.beta * x + (expm1f(fminf(x, p.eps)) - x) * p.alpha_n;
}

template <typename src0_type, typename dst_type>
void unary_op_functor_kernel(const ovra_compute_params* params, ovra_tensor* dst, const xielu_params& p) {
    using src0_t = typename src0_type::storage;
    using dst_t = typename dst_type::storage;
    const ovra_tensor* src0 = dst->src[0];

    // Rows packed, with dimensions 2 and 3 following on from dimension 1.
    OVRA_ASSERT(ovra_is_contiguous_1(src0) && ovra_is_contiguous_1(dst) && ovra_are_same_shape(src0, dst));
    const size_t nb0 = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    const int64_t ne0 = dst->ne[0];
    OVRA_ASSERT(nb0 == sizeof(dst_t));
    OVRA_ASSERT(nb00 == sizeof(src0_t));
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2];
    const size_t nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const size_t nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    int64_t ir0, ir1;
    unary_rows(params, src0, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const row_index r = unary_row(ir, ne01, ne02);
        dst_t* y = reinterpret_cast<dst_t*>(static_cast<char*>(dst->data) + r.i03 * nb3 + r.i02 * nb2 + r.i01 * nb1);
        const src0_t* x = reinterpret_cast<const src0_t*>(static_cast<const char*>(src0->data) + r.i03 * nb03 +
                                                          r.i02 * nb02 + r.i01 * nb01);
        for (int i = 0; i < ne0; ++i) {
            const float v = src0_type::to_f32(x[i]);
            y[i] = dst_type::from_f32(op_xielu(v, p));
        }
    }
}


void unary_op_functor(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    xielu_params p;
    memcpy(&p, &dst->op_params[1], sizeof(p));
    if (src0->type == OVRA_TYPE_F32) {
        if (dst->type == OVRA_TYPE_F32) return unary_op_functor_kernel<f32_t, f32_t>(params, dst, p);
    } else if (src0->type == OVRA_TYPE_F16) {
        if (dst->type == OVRA_TYPE_F16) return unary_op_functor_kernel<f16_t, f16_t>(params, dst, p);
        if (dst->type == OVRA_TYPE_F32) return unary_op_functor_kernel<f16_t, f32_t>(params, dst, p);
    } else if (src0->type == OVRA_TYPE_BF16) {
        if (dst->type == OVRA_TYPE_BF16) return unary_op_functor_kernel<bf16_t, bf16_t>(params, dst, p);
        if (dst->type == OVRA_TYPE_F32) return unary_op_functor_kernel<bf16_t, f32_t>(params, dst, p);
    }
    ovra_plat_log_printf("%s: unsupported types: dst: %s, src0: %s\n", "unary_op_functor", ovra_type_name(dst->type),
            ovra_type_name(src0->type));
    OVRA_ABORT("fatal error");
}

// ---- sine and cosine ----
//
// Evaluated in double precision, four lanes at a time: x = k * pi/2 + r with
// |r| <= pi/4, pi/2 split in three parts (Cody-Waite); the first two carry 28
// bits, so k * part is exact for |k| < 2^24 and the reduction loses nothing
// that shows in single precision. Taylor polynomials to r^13 (sine) and r^12
// (cosine) keep the double result within 1e-13 relative; its rounding to
// single precision is at most 1 ulp from the correctly rounded value.
// Larger finite arguments are reduced exactly against 320 bits of 2/pi
// (trig_large), so every platform gives the same bits: the math library's
// routine is not used, as the Windows runtime's is wrong past 2^63. Infinities
// and NaN give NaN. Every element depends on its own input only: identical
// results at any thread count.

constexpr float trig_bound = 16777216.0f;  // 2^24

constexpr double k_sin_coef[] = {1.0 / 6227020800.0, -1.0 / 39916800, 1.0 / 362880, -1.0 / 5040, 1.0 / 120, -1.0 / 6};
constexpr double k_cos_coef[] = {1.0 / 479001600.0, -1.0 / 3628800, 1.0 / 40320, -1.0 / 720, 1.0 / 24, -0.5};

// The bits of 2/pi after the point, the first in the top bit of word 0.
constexpr uint64_t k_two_over_pi[] = {0xa2f9836e4e441529, 0xfc2757d1f534ddc0, 0xdb6295993c439041,
                                      0xfe5163abdebbc561, 0xb7246e3a424dd2e0, 0x06492eea09d1921c};

// 64 bits of 2/pi from bit i on, bit 0 being the (zero) units bit.
uint64_t two_over_pi_bits(int i) {
    if (i == 0) return k_two_over_pi[0] >> 1;
    const int j = i - 1, w = j / 64, b = j % 64;
    return b ? (k_two_over_pi[w] << b) | (k_two_over_pi[w + 1] >> (64 - b)) : k_two_over_pi[w];
}

// sin(x) or cos(x) for a finite |x| > 2^24, or NaN. With x = m * 2^e (m the
// 24-bit significand, e >= 1), x * 2/pi modulo 4 needs the bits of 2/pi from
// e - 1 on only: earlier ones give multiples of 4. 128 of them times m, taken
// modulo 2^128, hold the quadrant in the top two bits and the remainder in the
// rest, short of the dropped tail by less than 2^-102 of a quarter turn.
template <bool cosine>
float trig_large(float x) {
    if (!std::isfinite(x)) return x - x;
    uint32_t bits;
    memcpy(&bits, &x, sizeof(bits));
    const int e = static_cast<int>((bits >> 23) & 0xFF) - 150;
    const uint64_t m = (bits & 0x7FFFFF) | 0x800000;
    __extension__ typedef unsigned __int128 u128;
    __extension__ typedef __int128 i128;
    const u128 window = (static_cast<u128>(two_over_pi_bits(e - 1)) << 64) | two_over_pi_bits(e + 63);
    const u128 p = window * m;
    int q = static_cast<int>(p >> 126);
    const u128 frac = p << 2;
    if (frac >> 127) q++;  // a remainder of half a turn or more rounds up
    const double r = static_cast<double>(static_cast<i128>(frac)) * 0x1p-128 * 0x1.921fb54442d18p+0;
    const double r2 = r * r;
    double ps = k_sin_coef[0], pc = k_cos_coef[0];
    for (int j = 1; j < 6; ++j) {
        ps = std::fma(ps, r2, k_sin_coef[j]);
        pc = std::fma(pc, r2, k_cos_coef[j]);
    }
    const double sv = std::fma(r * r2, ps, r), cv = std::fma(r2, pc, 1.0);
    // the reduction is of |x|: quadrant k of the turn, and sin(-x) = -sin(x)
    const int k = (q + (cosine ? 1 : 0)) & 3;
    double v = k == 0 ? sv : k == 1 ? cv : k == 2 ? -sv : -cv;
    if (!cosine && x < 0) v = -v;
    return static_cast<float>(v);
}

OVRA_CPU_TARGET_BEGIN("avx2,fma,f16c,avx512f,avx512vl")
// This compiler's AVX-512 headers start conversions from a self-initialised
// undefined value, which it then warns of.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The first n / 8 * 8 elements of the block below, eight lanes a vector, with
// the same double operations in the same order, so the same bits; clears
// *all_ok where a lane lies outside the bound (its value is then replaced).
// Returns the elements done.
template <bool cosine>
int trig_block_zmm(const float* in, float* out, int n, bool* all_ok) {
    const __m512d two_over_pi = _mm512_set1_pd(0x1.45f306dc9c883p-1);
    const __m512d p1 = _mm512_set1_pd(0x1.921fb54p+0), p2 = _mm512_set1_pd(0x1.10b461p-30);
    const __m512d p3 = _mm512_set1_pd(0x1.a62633145c06ep-58);
    const __m512d bound = _mm512_set1_pd(trig_bound);
    const __m512i sign = _mm512_set1_epi64((long long)0x8000000000000000ull);
    const __m256i shift = _mm256_set1_epi32(cosine ? 1 : 0), bit0 = _mm256_set1_epi32(1), bit1 = _mm256_set1_epi32(2);
    __mmask8 ok_all = 0xFF;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m512d v = _mm512_cvtps_pd(_mm256_loadu_ps(in + i));
        const __mmask8 ok = _mm512_cmp_pd_mask(_mm512_abs_pd(v), bound, _CMP_LE_OQ);
        ok_all &= ok;
        const __m512d x = _mm512_maskz_mov_pd(ok, v);
        const __m512d k = _mm512_roundscale_pd(_mm512_mul_pd(x, two_over_pi), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        __m512d r = _mm512_fnmadd_pd(k, p1, x);
        r = _mm512_fnmadd_pd(k, p2, r);
        r = _mm512_sub_pd(r, _mm512_mul_pd(k, p3));
        const __m512d r2 = _mm512_mul_pd(r, r);
        __m512d ps = _mm512_set1_pd(k_sin_coef[0]), pc = _mm512_set1_pd(k_cos_coef[0]);
        for (int j = 1; j < 6; ++j) {
            ps = _mm512_fmadd_pd(ps, r2, _mm512_set1_pd(k_sin_coef[j]));
            pc = _mm512_fmadd_pd(pc, r2, _mm512_set1_pd(k_cos_coef[j]));
        }
        const __m512d s = _mm512_fmadd_pd(_mm512_mul_pd(r, r2), ps, r);
        const __m512d c = _mm512_fmadd_pd(r2, pc, _mm512_set1_pd(1.0));
        const __m256i q = _mm256_add_epi32(_mm512_cvtpd_epi32(k), shift);
        __m512d m = _mm512_mask_blend_pd(_mm256_test_epi32_mask(q, bit0), s, c);
        m = _mm512_castsi512_pd(
            _mm512_mask_xor_epi64(_mm512_castpd_si512(m), _mm256_test_epi32_mask(q, bit1), _mm512_castpd_si512(m), sign));
        if (!cosine) m = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(v, _mm512_setzero_pd(), _CMP_EQ_OQ), m, v);
        _mm256_storeu_ps(out + i, _mm512_cvtpd_ps(m));
    }
    if (ok_all != 0xFF) *all_ok = false;
    return i;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
OVRA_CPU_TARGET_END

// n is a multiple of 4; in[] holds n readable elements.
template <bool cosine>
void trig_block(const float* in, float* out, int n) {
    const __m256d two_over_pi = _mm256_set1_pd(0x1.45f306dc9c883p-1);
    const __m256d p1 = _mm256_set1_pd(0x1.921fb54p+0), p2 = _mm256_set1_pd(0x1.10b461p-30);
    const __m256d p3 = _mm256_set1_pd(0x1.a62633145c06ep-58);
    const __m256d bound = _mm256_set1_pd(trig_bound), sign = _mm256_set1_pd(-0.0);
    const __m128i shift = _mm_set1_epi32(cosine ? 1 : 0);
    const __m256i bit1 = _mm256_set1_epi64x(2);
    __m256d all_ok = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    // Where the CPU has 512-bit vectors, eight lanes at a time first.
    bool zmm_ok = true;
    const int done = ovra_cpu_has_avx512() ? trig_block_zmm<cosine>(in, out, n, &zmm_ok) : 0;
    for (int i = done; i < n; i += 4) {
        const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(in + i));
        // out-of-range lanes (NaN included) reduce 0 and are replaced below
        const __m256d ok = _mm256_cmp_pd(_mm256_andnot_pd(sign, v), bound, _CMP_LE_OQ);
        all_ok = _mm256_and_pd(all_ok, ok);
        const __m256d x = _mm256_and_pd(v, ok);
        const __m256d k = _mm256_round_pd(_mm256_mul_pd(x, two_over_pi), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        // k * p1 and k * p2 are exact, so each fused step rounds as the subtraction alone did
        __m256d r = _mm256_fnmadd_pd(k, p1, x);
        r = _mm256_fnmadd_pd(k, p2, r);
        r = _mm256_sub_pd(r, _mm256_mul_pd(k, p3));
        const __m256d r2 = _mm256_mul_pd(r, r);
        __m256d ps = _mm256_set1_pd(k_sin_coef[0]), pc = _mm256_set1_pd(k_cos_coef[0]);
        for (int j = 1; j < 6; ++j) {
            ps = _mm256_fmadd_pd(ps, r2, _mm256_set1_pd(k_sin_coef[j]));
            pc = _mm256_fmadd_pd(pc, r2, _mm256_set1_pd(k_cos_coef[j]));
        }
        const __m256d s = _mm256_fmadd_pd(_mm256_mul_pd(r, r2), ps, r);
        const __m256d c = _mm256_fmadd_pd(r2, pc, _mm256_set1_pd(1.0));
        // quadrant k mod 4, the low two bits of k (|k| < 2^24, negative k too):
        // bit 0 picks the cosine, bit 1 the sign
        const __m256i q = _mm256_cvtepi32_epi64(_mm_add_epi32(_mm256_cvtpd_epi32(k), shift));
        const __m256d odd = _mm256_castsi256_pd(_mm256_slli_epi64(q, 63));
        const __m256d neg = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_and_si256(q, bit1), 62));
        __m256d m = _mm256_xor_pd(_mm256_blendv_pd(s, c, odd), neg);
        // the polynomial loses the sign of a zero: sin(+-0) is the argument
        if (!cosine) m = _mm256_blendv_pd(m, v, _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_EQ_OQ));
        _mm_storeu_ps(out + i, _mm256_cvtpd_ps(m));
    }
    if (!zmm_ok || _mm256_movemask_pd(all_ok) != 0xF) {
        for (int i = 0; i < n; ++i)
            if (!(fabsf(in[i]) <= trig_bound)) out[i] = trig_large<cosine>(in[i]);
    }
}

template <bool cosine, typename src0_type, typename dst_type>
void trig_row(const typename src0_type::storage* x, typename dst_type::storage* y, int64_t n) {
    constexpr int block = 64;
    float in[block], out[block];
    for (int64_t i0 = 0; i0 < n; i0 += block) {
        const int m = static_cast<int>(n - i0 < block ? n - i0 : block);
        for (int i = 0; i < m; ++i) in[i] = src0_type::to_f32(x[i0 + i]);
        for (int i = m; i < (m + 3) / 4 * 4; ++i) in[i] = 0.0f;
        trig_block<cosine>(in, out, (m + 3) / 4 * 4);
        for (int i = 0; i < m; ++i) y[i0 + i] = dst_type::from_f32(out[i]);
    }
}

}  // namespace

// ---- entry points ----

#define OVRA_CPU_DEFINE_UNARY(name)                                                            \
    void ovra_compute_forward_##name(const ovra_compute_params* params, ovra_tensor* dst) {   \
        unary_op<op_##name>(params, dst);                                                      \
    }
OVRA_CPU_UNARY_KERNELS(OVRA_CPU_DEFINE_UNARY)
#undef OVRA_CPU_DEFINE_UNARY

void ovra_compute_forward_xielu(const ovra_compute_params* params, ovra_tensor* dst) {
    unary_op_functor(params, dst);
}

// ---- snake activation: x + sin(x * a)^2 * b in one pass ----
//
// The five nodes MUL(x, a), SIN, SQR, MUL(., b), ADD(x, .) computed element by
// element with the same single-precision operations and sine as the separate
// kernels, so the result has the same bits; a and b broadcast over x like the
// binary kernels' second operand. The intermediate nodes are neither read nor
// written. Rows of x split between threads as in the unary kernels.
void ovra_compute_forward_snake_fused(const ovra_compute_params* params, const ovra_tensor* mul, ovra_tensor* add,
                                      const ovra_tensor* pre) {
    const ovra_tensor* x = mul->src[0];
    const ovra_tensor* a = mul->src[1];
    const ovra_tensor* scaled = add->src[0] == x ? add->src[1] : add->src[0];
    const ovra_tensor* b = scaled->src[1];
    const int64_t ne0 = x->ne[0], ne01 = x->ne[1], ne02 = x->ne[2];
    const int64_t na0 = a->ne[0], nb0 = b->ne[0];
    int64_t ir0, ir1;
    unary_rows(params, x, &ir0, &ir1);
    constexpr int block = 64;
    float in[block], out[block], sum[block];
    auto at = [](const ovra_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
        return static_cast<char*>(t->data) + (i1 % t->ne[1]) * t->nb[1] + (i2 % t->ne[2]) * t->nb[2] +
               (i3 % t->ne[3]) * t->nb[3];
    };
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const row_index r = unary_row(ir, ne01, ne02);
        // With pre, x = p + q is formed a block at a time, rounded as the addition stores it.
        const float* xr = reinterpret_cast<const float*>(at(pre != nullptr ? pre->src[0] : x, r.i01, r.i02, r.i03));
        const float* qr = pre != nullptr ? reinterpret_cast<const float*>(at(pre->src[1], r.i01, r.i02, r.i03)) : nullptr;
        const int64_t nq0 = pre != nullptr ? pre->src[1]->ne[0] : 0;
        const float* ar = reinterpret_cast<const float*>(at(a, r.i01, r.i02, r.i03));
        const float* br = reinterpret_cast<const float*>(at(b, r.i01, r.i02, r.i03));
        float* yr = reinterpret_cast<float*>(at(add, r.i01, r.i02, r.i03));
        for (int64_t i0 = 0; i0 < ne0; i0 += block) {
            const int m = static_cast<int>(ne0 - i0 < block ? ne0 - i0 : block);
            const float* xb = xr + i0;
            if (qr != nullptr) {
                if (nq0 == 1) {
                    for (int i = 0; i < m; ++i) sum[i] = xb[i] + qr[0];
                } else {
                    for (int i = 0; i < m; ++i) sum[i] = xb[i] + qr[i0 + i];
                }
                xb = sum;
            }
            if (na0 == 1) {
                for (int i = 0; i < m; ++i) in[i] = xb[i] * ar[0];
            } else {
                for (int i = 0; i < m; ++i) in[i] = xb[i] * ar[(i0 + i) % na0];
            }
            for (int i = m; i < (m + 3) / 4 * 4; ++i) in[i] = 0.0f;
            trig_block<false>(in, out, (m + 3) / 4 * 4);
            if (nb0 == 1) {
                for (int i = 0; i < m; ++i) yr[i0 + i] = xb[i] + out[i] * out[i] * br[0];
            } else {
                for (int i = 0; i < m; ++i) yr[i0 + i] = xb[i] + out[i] * out[i] * br[(i0 + i) % nb0];
            }
        }
    }
}

namespace {

// y = x + sin(x * a)^2 * b over m <= 64 values, with the operations and sine
// of the snake run above; y may be x.
void snake_block(const float* x, float* y, int m, float a, float b) {
    float in[64], out[64];
    for (int i = 0; i < m; ++i) in[i] = x[i] * a;
    for (int i = m; i < (m + 3) / 4 * 4; ++i) in[i] = 0.0f;
    trig_block<false>(in, out, (m + 3) / 4 * 4);
    for (int i = 0; i < m; ++i) y[i] = x[i] + out[i] * out[i] * b;
}

}  // namespace

// A convolution's epilogue over one output row of a channel: y + bias, then,
// where a is not null, x + sin(x * a)^2 * b of that sum, with the operations
// and sine of the ADD and the snake run above, so the bytes are theirs.
void ovra_cpu_bias_snake_row(float* y, int64_t n, float bias, const float* a, const float* b) {
    constexpr int block = 64;
    float sum[block];
    for (int64_t i0 = 0; i0 < n; i0 += block) {
        const int m = static_cast<int>(n - i0 < block ? n - i0 : block);
        float* yb = y + i0;
        for (int i = 0; i < m; ++i) sum[i] = yb[i] + bias;
        if (a == nullptr) {
            for (int i = 0; i < m; ++i) yb[i] = sum[i];
        } else {
            snake_block(sum, yb, m, *a, *b);
        }
    }
}

void ovra_cpu_snake_row(const float* x, float* y, int64_t n, float a, float b) {
    for (int64_t i0 = 0; i0 < n; i0 += 64) {
        snake_block(x + i0, y + i0, static_cast<int>(n - i0 < 64 ? n - i0 : 64), a, b);
    }
}
