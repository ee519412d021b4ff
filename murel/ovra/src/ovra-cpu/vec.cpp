// Row helpers in 8-lane AVX2 vectors: the float dot products, centred
// variance, soft-max, and the SiLU and GELU-quick activations. The order of
// partial sums and where single precision turns into double are part of the
// results, so every combine below is written out.
#include "ovra-cpu-impl.h"

#include <math.h>

// t[k] = v[k] + v[k+4]; H1 = (t0 + t2) + (t1 + t3).
static inline float hsum_h1(__m256 v) {
    float a[8];
    _mm256_storeu_ps(a, v);
    const float t0 = a[0] + a[4], t1 = a[1] + a[5], t2 = a[2] + a[6], t3 = a[3] + a[7];
    return (t0 + t2) + (t1 + t3);
}

// H2 = (t0 + t1) + (t2 + t3).
static inline float hsum_h2(__m256 v) {
    // Keep this apart from hsum_h1, because float addition is not associative. With t = {1e8, 1,
    // -1e8, 0}, H1 gives (1e8 - 1e8) + 1 = 1, while H2 loses the 1 against 1e8 and gives 0.
    float a[8];
    _mm256_storeu_ps(a, v);
    const float t0 = a[0] + a[4], t1 = a[1] + a[5], t2 = a[2] + a[6], t3 = a[3] + a[7];
    return (t0 + t1) + (t2 + t3);
}

static inline __m256 load_f16x8(const uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

static inline __m256 load_bf16x8(const uint16_t* p) {
    // The 16 bits are the upper half of a float, so zero-extending and shifting left by 16 widens
    // without rounding: 0x3f80 becomes 0x3f800000, which is 1.0.
    __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(w, 16));
}

__m256 ovra_exp8_f32(__m256 x) {
    // Adding r pushes the fraction out of the mantissa, so the low bits of z hold the scaled x
    // rounded to an integer, and z - r gives that integer back as the float n. This relies on the
    // add and the subtract staying separate, unsimplified operations.
    const __m256 r = _mm256_castsi256_ps(_mm256_set1_epi32(0x4b400000));
    const __m256 z = _mm256_fmadd_ps(x, _mm256_castsi256_ps(_mm256_set1_epi32(0x3fb8aa3b)), r);
    const __m256 n = _mm256_sub_ps(z, r);
    // The multiple of n is taken off in two fused steps, the coarse constant first and the tiny
    // correction second, so the small remainder b keeps bits that one rounded constant would lose.
    const __m256 b = _mm256_fnmadd_ps(n, _mm256_castsi256_ps(_mm256_set1_epi32(0x35bfbe8e)),
                                      _mm256_fnmadd_ps(n, _mm256_castsi256_ps(_mm256_set1_epi32(0x3f317200)), x));
    // The shift moves the low bits of z into the exponent field, and adding the bits of 1.0 makes
    // k = 2^n. For n = 1, z is 0x4b400001, e is 0x00800000 and k is 0x40000000, or 2.0.
    const __m256i e = _mm256_slli_epi32(_mm256_castps_si256(z), 23);
    const __m256 k = _mm256_castsi256_ps(_mm256_add_epi32(e, _mm256_set1_epi32(0x3f800000)));
    const __m256 abs_n = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), n);
    const __m256 c = _mm256_cmp_ps(abs_n, _mm256_castsi256_ps(_mm256_set1_epi32(0x42fc0000)), _CMP_GT_OQ);
    const __m256 u = _mm256_mul_ps(b, b);
    // Here j approximates exp(b) - 1, so the result is k + k * j. For x = 0, both b and j are 0
    // and k is 1, which gives exactly 1.
    const __m256 j = _mm256_fmadd_ps(
        _mm256_fmadd_ps(_mm256_fmadd_ps(_mm256_castsi256_ps(_mm256_set1_epi32(0x3c072010)), b,
                                        _mm256_castsi256_ps(_mm256_set1_epi32(0x3d2b9f17))),
                        u,
                        _mm256_fmadd_ps(_mm256_castsi256_ps(_mm256_set1_epi32(0x3e2aaf33)), b,
                                        _mm256_castsi256_ps(_mm256_set1_epi32(0x3efffedb)))),
        u, _mm256_mul_ps(_mm256_castsi256_ps(_mm256_set1_epi32(0x3f7ffff6)), b));
    // This is the usual exit, taken when no lane has an n too large for k to hold as an ordinary
    // float. The compare is ordered, so a NaN lane does not set c and passes through the
    // polynomial as NaN.
    if (!_mm256_movemask_ps(c)) return _mm256_fmadd_ps(k, j, k);

    // For lanes with a large n the power of two is split into s1 * s2, since its exponent may not
    // fit one float. The offset g is zero for positive n and otherwise makes s1 tiny instead of
    // huge.
    const __m256i g = _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(n, _mm256_setzero_ps(), _CMP_LE_OQ)),
                                       _mm256_set1_epi32((int)0x82000000u));
    const __m256 s1 = _mm256_castsi256_ps(_mm256_add_epi32(g, _mm256_set1_epi32(0x7f000000)));
    // For n = 128, s1 is 2^127 and s2 is 2, so the product overflows only if the result itself
    // does. For n = -127, s1 is 2^-125 and s2 is 2^-2, and the last multiply rounds into the
    // subnormal range.
    const __m256 s2 = _mm256_castsi256_ps(_mm256_sub_epi32(e, g));
    const __m256 d = _mm256_cmp_ps(abs_n, _mm256_castsi256_ps(_mm256_set1_epi32(0x43400000)), _CMP_GT_OQ);
    // Beyond the second limit even s2 is unusable, so squaring s1 supplies the answer: infinity
    // for positive n, zero for negative n. An input of minus infinity therefore yields 0.
    const __m256 far = _mm256_mul_ps(s1, s1);
    const __m256 scaled = _mm256_mul_ps(_mm256_fmadd_ps(s2, j, s2), s1);
    const __m256 plain = _mm256_fmadd_ps(k, j, k);
    // The masks choose lane by lane, and ordinary lanes take the same formula as the early return,
    // so a lane's value does not depend on its neighbours.
    const __m256 near = _mm256_or_ps(_mm256_and_ps(c, scaled), _mm256_andnot_ps(c, plain));
    return _mm256_or_ps(_mm256_and_ps(d, far), _mm256_andnot_ps(d, near));
}

// ---- dot products ----

void ovra_vec_dot_f32(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by, int nrc) {
    OVRA_UNUSED(bs);
    OVRA_UNUSED(bx);
    OVRA_UNUSED(by);
    OVRA_UNUSED(nrc);
    const float* x = static_cast<const float*>(vx);
    const float* y = static_cast<const float*>(vy);
    // Only whole blocks of 32 are vectorised, with no step of eight after them: for n = 70, np is
    // 64 and the last 6 elements go through the scalar loop.
    const int np = n & ~31;
    float sum = 0.0f;
    if (np > 0) {
        __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        for (int i = 0; i < np; i += 32) {
            for (int j = 0; j < 4; ++j) {
                acc[j] = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8 * j), _mm256_loadu_ps(y + i + 8 * j), acc[j]);
            }
        }
        // Accumulators pair as 0 with 2 and 1 with 3, then reduce by H2. The half-precision
        // kernels pair and reduce differently, so this line cannot be shared with them without
        // changing results.
        sum = hsum_h2(_mm256_add_ps(_mm256_add_ps(acc[0], acc[2]), _mm256_add_ps(acc[1], acc[3])));
    }
    for (int i = np; i < n; ++i) {
        // The tail stays in single precision throughout, unlike the other dot products here, whose
        // tails add up in double.
        const float p = x[i] * y[i];
        sum = sum + p;
    }
    *s = sum;
}

void ovra_vec_dot_f16_f32(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                          int nrc) {
    OVRA_UNUSED(bs);
    OVRA_UNUSED(bx);
    OVRA_UNUSED(by);
    OVRA_UNUSED(nrc);
    const uint16_t* x = static_cast<const uint16_t*>(vx);
    const float* y = static_cast<const float*>(vy);
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        ovra_cpu_prefetch_ahead(x + i, 64);
        for (int j = 0; j < 4; ++j) {
            acc[j] = _mm256_fmadd_ps(load_f16x8(x + i + 8 * j), _mm256_loadu_ps(y + i + 8 * j), acc[j]);
        }
    }
    // Leftover groups of eight all go into acc[0]. For n = 45, the main loop takes 32 elements,
    // this one 8, and the scalar tail the last 5.
    for (; i + 8 <= n; i += 8) acc[0] = _mm256_fmadd_ps(load_f16x8(x + i), _mm256_loadu_ps(y + i), acc[0]);
    // The vector part is reduced entirely in float and widened only afterwards; the tail then adds
    // to a double, and the total is rounded to float once at the end.
    double sum = (double)hsum_h1(_mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])));
    for (; i < n; ++i) {
        // The table is indexed by the raw 16-bit pattern of the weight, so x[i] must stay unsigned
        // and unconverted here.
        const float p = ovra_table_f32_f16[x[i]] * y[i];
        sum += (double)p;
    }
    *s = (float)sum;
}

// ovra_vec_dot_f16_f32 for NC columns: each group of 8 weights widened once.
template <int NC>
static void dot_cols_f16_f32(int n, float* s, size_t bs, const uint16_t* x, const char* vy, size_t by) {
    const float* y[NC];
    __m256 acc[NC][4];
    for (int c = 0; c < NC; ++c) {
        // The column stride by counts bytes, as vy is a char pointer, whereas bs counts floats in
        // s.
        y[c] = reinterpret_cast<const float*>(vy + c * by);
        for (int j = 0; j < 4; ++j) acc[c][j] = _mm256_setzero_ps();
    }
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        ovra_cpu_prefetch_ahead(x + i, 64);
        for (int j = 0; j < 4; ++j) {
            const __m256 w = load_f16x8(x + i + 8 * j);
            for (int c = 0; c < NC; ++c) acc[c][j] = _mm256_fmadd_ps(w, _mm256_loadu_ps(y[c] + i + 8 * j), acc[c][j]);
        }
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 w = load_f16x8(x + i);
        for (int c = 0; c < NC; ++c) acc[c][0] = _mm256_fmadd_ps(w, _mm256_loadu_ps(y[c] + i), acc[c][0]);
    }
    for (int c = 0; c < NC; ++c) {
        // The accumulator pairing, the reduction and the double tail repeat ovra_vec_dot_f16_f32
        // step for step. Change them together, or a column's result will depend on how many
        // columns were asked for.
        double sum = (double)hsum_h1(
            _mm256_add_ps(_mm256_add_ps(acc[c][0], acc[c][1]), _mm256_add_ps(acc[c][2], acc[c][3])));
        for (int k = i; k < n; ++k) {
            const float p = ovra_table_f32_f16[x[k]] * y[c][k];
            sum += (double)p;
        }
        s[c * bs] = (float)sum;
    }
}

void ovra_vec_dot_cols_f16_f32(int n, int n_cols, float* s, size_t bs, const void* vx, const void* vy, size_t by) {
    const uint16_t* x = static_cast<const uint16_t*>(vx);
    const char* y = static_cast<const char*>(vy);
    OVRA_ASSERT(n_cols >= 1 && n_cols <= k_dot_cols_max);
    // Four columns' sums take every register and spill a little, three fit: seven or eight go as four and the
    // rest, five or six as three and the rest.
    for (; n_cols > 6; n_cols -= 4, s += 4 * bs, y += 4 * by) dot_cols_f16_f32<4>(n, s, bs, x, y, by);
    // After the loop at most six columns remain. Eleven go as 4, 4 and 3; ten go as 4, 3 and 3.
    // The pointers must advance with the count, s by floats and y by bytes.
    if (n_cols > 4) {
        dot_cols_f16_f32<3>(n, s, bs, x, y, by);
        n_cols -= 3;
        s += 3 * bs;
        y += 3 * by;
    }
    // One to four columns are left here, and one only when the caller asked for a single column.
    switch (n_cols) {
        case 1: dot_cols_f16_f32<1>(n, s, bs, x, y, by); break;
        case 2: dot_cols_f16_f32<2>(n, s, bs, x, y, by); break;
        case 3: dot_cols_f16_f32<3>(n, s, bs, x, y, by); break;
        default: dot_cols_f16_f32<4>(n, s, bs, x, y, by); break;
    }
}

// ovra_vec_dot_f16_f32 for NR weight rows: each group of 8 activations loaded once.
template <int NR>
static void dot_rows_f16_f32(int n, float* const* s, const void* const* vx, const float* y) {
    // Rows come as separate pointers and each result is written through its own s[r], so neither
    // weights nor outputs need a regular stride.
    const uint16_t* x[NR];
    __m256 acc[NR][4];
    for (int r = 0; r < NR; ++r) {
        x[r] = static_cast<const uint16_t*>(vx[r]);
        for (int j = 0; j < 4; ++j) acc[r][j] = _mm256_setzero_ps();
    }
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int r = 0; r < NR; ++r) ovra_cpu_prefetch_ahead(x[r] + i, 64);
        for (int j = 0; j < 4; ++j) {
            const __m256 a = _mm256_loadu_ps(y + i + 8 * j);
            for (int r = 0; r < NR; ++r) acc[r][j] = _mm256_fmadd_ps(load_f16x8(x[r] + i + 8 * j), a, acc[r][j]);
        }
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 a = _mm256_loadu_ps(y + i);
        for (int r = 0; r < NR; ++r) acc[r][0] = _mm256_fmadd_ps(load_f16x8(x[r] + i), a, acc[r][0]);
    }
    // As in the column version, each row is reduced in the single-row order, and its tail restarts
    // from the shared i.
    for (int r = 0; r < NR; ++r) {
        double sum = (double)hsum_h1(
            _mm256_add_ps(_mm256_add_ps(acc[r][0], acc[r][1]), _mm256_add_ps(acc[r][2], acc[r][3])));
        for (int k = i; k < n; ++k) {
            const float p = ovra_table_f32_f16[x[r][k]] * y[k];
            sum += (double)p;
        }
        *s[r] = (float)sum;
    }
}

void ovra_vec_dot_rows_f16_f32(int n, int n_rows, float* const* s, const void* const* x, const void* vy) {
    const float* y = static_cast<const float*>(vy);
    switch (n_rows) {
        case 1: dot_rows_f16_f32<1>(n, s, x, y); break;
        case 2: dot_rows_f16_f32<2>(n, s, x, y); break;
        case 3: dot_rows_f16_f32<3>(n, s, x, y); break;
        default: OVRA_ASSERT(n_rows == 4); dot_rows_f16_f32<4>(n, s, x, y); break;
    }
}

void ovra_vec_dot_bf16(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by, int nrc) {
    OVRA_UNUSED(bs);
    OVRA_UNUSED(bx);
    OVRA_UNUSED(by);
    OVRA_UNUSED(nrc);
    const uint16_t* x = static_cast<const uint16_t*>(vx);
    const uint16_t* y = static_cast<const uint16_t*>(vy);
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int j = 0; j < 4; ++j) {
            // Multiply and add are separate and round twice. Fusing them as the other kernels do
            // would change the results.
            acc[j] = _mm256_add_ps(acc[j], _mm256_mul_ps(load_bf16x8(x + i + 8 * j), load_bf16x8(y + i + 8 * j)));
        }
    }
    // The pairing is that of the float kernel but the reduction is H1. With no step of eight, up
    // to 31 trailing products are added in double below.
    double sum = (double)hsum_h1(_mm256_add_ps(_mm256_add_ps(acc[0], acc[2]), _mm256_add_ps(acc[1], acc[3])));
    for (; i < n; ++i) {
        const float p = ovra_cpu_bf16_widen(x[i]) * ovra_cpu_bf16_widen(y[i]);
        sum += (double)p;
    }
    *s = (float)sum;
}

// ---- normalisation and soft-max ----

double ovra_vec_cvar_f32(int n, float* y, const float* x, float mean) {
    double sum = 0.0;
    const __m256 m = _mm256_set1_ps(mean);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        // Each group is loaded before its result is stored, so y may be the same array as x.
        const __m256 v = _mm256_sub_ps(_mm256_loadu_ps(x + i), m);
        _mm256_storeu_ps(y + i, v);
        // Every eight squares are reduced in float and then added to the double total, so the
        // grouping by eight is part of the result.
        sum += (double)hsum_h1(_mm256_mul_ps(v, v));
    }
    for (; i < n; ++i) {
        const float v = x[i] - mean;
        y[i] = v;
        const float w = v * v;
        sum += (double)w;
    }
    // The divisor is n, not n - 1: {1, 3} with mean 2 stores {-1, 1} and returns 1. An empty row
    // gives 0.0 / 0, a NaN.
    return sum / n;
}

double ovra_vec_soft_max_f32(int n, float* y, const float* x, float max) {
    double sum = 0.0;
    const __m256 m = _mm256_set1_ps(max);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        // With max the largest element, the exponents are at most 0 and no term overflows. What is
        // stored is not yet normalised: the caller must divide y by the returned sum. Two equal
        // inputs store {1, 1} and return 2.
        const __m256 v = ovra_exp8_f32(_mm256_sub_ps(_mm256_loadu_ps(x + i), m));
        _mm256_storeu_ps(y + i, v);
        sum += (double)hsum_h1(v);
    }
    for (; i < n; ++i) {
        // The tail uses the library's expf, not the vector approximation, so equal inputs can
        // differ in the last bits by position.
        const float v = expf(x[i] - max);
        y[i] = v;
        sum += (double)v;
    }
    return sum;
}

double ovra_vec_log_soft_max_f32(int n, float* y, const float* x, float max) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        // Here y keeps the shifted inputs, and the caller subtracts the returned logarithm to
        // finish. For {0, 0} with max 0 the return is log 2, about 0.693, and each final value is
        // -0.693.
        const float v = x[i] - max;
        y[i] = v;
        sum += (double)expf(v);
    }
    return (double)logf((float)sum);
}

// ---- activations ----

static const float GELU_QUICK_Q = -1.702f;

void ovra_vec_silu_f32(int n, float* y, const float* x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 e = ovra_exp8_f32(_mm256_sub_ps(_mm256_setzero_ps(), v));
        // This computes x / (1 + exp(-x)). For a very negative x the exponential becomes infinite
        // and the quotient goes to zero, not NaN.
        _mm256_storeu_ps(y + i, _mm256_div_ps(v, _mm256_add_ps(one, e)));
    }
    for (; i < n; ++i) y[i] = x[i] / (expf(-x[i]) + 1.0f);
}

void ovra_vec_gelu_quick_f32(int n, float* y, const float* x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 q = _mm256_set1_ps(GELU_QUICK_Q);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        // The constant q is already negative, so the product is the negated exponent and needs no
        // subtraction from zero as in SiLU.
        const __m256 e = ovra_exp8_f32(_mm256_mul_ps(v, q));
        _mm256_storeu_ps(y + i, _mm256_div_ps(v, _mm256_add_ps(one, e)));
    }
    for (; i < n; ++i) {
        const float a = GELU_QUICK_Q * x[i];
        // The tail multiplies by a reciprocal where the vector loop divides once, so the two round
        // differently; making them alike would change stored values.
        y[i] = (1.0f / (expf(a) + 1.0f)) * x[i];
    }
}

void ovra_vec_swiglu_f32(int n, float* y, const float* x, const float* g) {
    const __m256 one = _mm256_set1_ps(1.0f);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 e = ovra_exp8_f32(_mm256_sub_ps(_mm256_setzero_ps(), v));
        // The activation is finished and rounded before the gate g multiplies it, in both loops,
        // which matches running ovra_vec_silu_f32 first and multiplying afterwards.
        const __m256 silu = _mm256_div_ps(v, _mm256_add_ps(one, e));
        _mm256_storeu_ps(y + i, _mm256_mul_ps(silu, _mm256_loadu_ps(g + i)));
    }
    for (; i < n; ++i) {
        const float silu = x[i] / (expf(-x[i]) + 1.0f);
        y[i] = silu * g[i];
    }
}

void ovra_vec_geglu_quick_f32(int n, float* y, const float* x, const float* g) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 q = _mm256_set1_ps(GELU_QUICK_Q);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 e = ovra_exp8_f32(_mm256_mul_ps(v, q));
        const __m256 gq = _mm256_div_ps(v, _mm256_add_ps(one, e));
        _mm256_storeu_ps(y + i, _mm256_mul_ps(gq, _mm256_loadu_ps(g + i)));
    }
    for (; i < n; ++i) {
        const float a = GELU_QUICK_Q * x[i];
        // The reciprocal form repeats the tail of ovra_vec_gelu_quick_f32, so the gated and
        // ungated versions agree before g is applied.
        const float gq = (1.0f / (expf(a) + 1.0f)) * x[i];
        y[i] = gq * g[i];
    }
}
