// The Q8_0 column kernel with the AVX-512 VNNI byte dot products, for CPUs
// that have them. A step takes a pair of blocks in the low and high halves
// of 512-bit vectors, and one dpbusd adds four byte products into a 32-bit
// lane where the AVX2 kernel takes a byte product into 16 bits (exact there:
// a magnitude of at most 128 against a code of at most 127) and a widening
// product. The pair's scaled sums then go onto the column's one 256-bit sum,
// the even block's before the odd one's, as the AVX2 kernel adds them in
// block order. The integer block sums are the same totals and every float
// step is the AVX2 kernel's, so the bytes are too. Only the functions past
// the includes carry the wider target.
//
// The plain loads, inserts and conversions are the forms the hardware takes
// straight from memory; this compiler's AVX-512 headers start them from a
// self-initialised undefined value, which it then warns of (as certain where
// the value goes back to one in every path).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include "ovra-cpu-impl.h"
#include "ovra-cpu-wide.h"
#include "ovra-quants.h"

OVRA_CPU_TARGET_BEGIN(OVRA_CPU_TARGET_AVX512_VNNI)

namespace {

// The 32 codes at a in the low half, those at b in the high half.
inline __m512i two_blocks(const int8_t* a, const int8_t* b) {
    const __m512i lo = _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)));
    return _mm512_inserti64x4(lo, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)), 1);
}

inline __m256 high_half(__m512 v) { return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)); }

inline __m512 two_scales(float a, float b) {
    return _mm512_castpd_ps(
        _mm512_insertf64x4(_mm512_castps_pd(_mm512_set1_ps(a)), _mm256_castps_pd(_mm256_set1_ps(b)), 1));
}

// Column scales of blocks ib and ib + 1 in the two halves, looked up from the
// columns' blocks.
struct looked_up_scales {
    __m512 operator()(const block_q8_0* y, int, int ib) const {
        return two_scales(ovra_cpu_fp16_to_fp32_lookup(y[ib].d), ovra_cpu_fp16_to_fp32_lookup(y[ib + 1].d));
    }
};

// The same from scales widened beforehand (dy[c * nb + ib]): one load of the
// pair and one permutation.
struct widened_scales {
    const float* dy;
    int nb;
    __m512 operator()(const block_q8_0*, int c, int ib) const {
        double pair;
        memcpy(&pair, dy + (size_t)c * nb + ib, sizeof(pair));
        const __m512i halves = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
        return _mm512_permutexvar_ps(halves, _mm512_castpd_ps(_mm512_set1_pd(pair)));
    }
};

// The exact sums of four byte products in each 32-bit lane, w the weights and
// a the activations, in one of two ways. signed_codes: the signed activation
// takes the weight's sign through a byte mask (a weight of -128 turns an
// activation of -128 into itself, as the AVX2 sign step does) and the
// weight's magnitude goes to the unsigned side.
struct signed_codes {
    struct row {
        __m512i ax;
        __mmask64 neg;
    };
    static row weights(__m512i qx) { return {_mm512_abs_epi8(qx), _mm512_movepi8_mask(qx)}; }
    static __m512i column(__m512i qy) { return qy; }
    static __m512i dot(const row& w, __m512i qy, __m512i) {
        return _mm512_dpbusd_epi32(_mm512_setzero_si512(), w.ax,
                                   _mm512_mask_sub_epi8(qy, w.neg, _mm512_setzero_si512(), qy));
    }
};

// biased_codes: the weight plus 128 on the unsigned side and the activation as
// it is, less 128 times the lane's activation sum, which each column block
// makes once for all the rows: no step a row and column. The same sums as
// signed_codes wherever no activation code is -128, which the activation
// quantiser never writes (its codes lie in -127 .. 127).
struct biased_codes {
    using row = __m512i;
    static row weights(__m512i qx) { return _mm512_xor_si512(qx, _mm512_set1_epi8((char)0x80)); }
    static __m512i column(__m512i qy) {
        const __m512i bias = _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_set1_epi8((char)0x80), qy);
        return _mm512_sub_epi32(_mm512_setzero_si512(), bias);
    }
    static __m512i dot(const row& ux, __m512i qy, __m512i less) { return _mm512_dpbusd_epi32(less, ux, qy); }
};

// NR weight rows x[r] against NC columns, each column block loaded and its
// scales made once for all the rows; row r's sum of column c at s[r + c * bs].
template <int NC, int NR, typename Codes, typename ColScale>
void q8_0_cols(int n, float* s, size_t bs, const block_q8_0* const* x, const char* vy, size_t by,
               ColScale col_scale) {
    const int nb = n / QK8_0;
    const block_q8_0* y[NC];
    __m256 acc[NR][NC];
    for (int c = 0; c < NC; ++c) {
        y[c] = reinterpret_cast<const block_q8_0*>(vy + c * by);
        for (int r = 0; r < NR; ++r) acc[r][c] = _mm256_setzero_ps();
    }
    int ib = 0;
    for (; ib + 1 < nb; ib += 2) {
        typename Codes::row w[NR];
        __m512 dx[NR];
        for (int r = 0; r < NR; ++r) {
            ovra_cpu_prefetch_ahead(x[r] + ib, 2 * sizeof(block_q8_0));
            w[r] = Codes::weights(two_blocks(x[r][ib].qs, x[r][ib + 1].qs));
            dx[r] = two_scales(ovra_cpu_fp16_to_fp32_lookup(x[r][ib].d), ovra_cpu_fp16_to_fp32_lookup(x[r][ib + 1].d));
        }
        for (int c = 0; c < NC; ++c) {
            const __m512i qy = two_blocks(y[c][ib].qs, y[c][ib + 1].qs);
            const __m512i extra = Codes::column(qy);
            const __m512 dy = col_scale(y[c], c, ib);
            for (int r = 0; r < NR; ++r) {
                const __m512 q = _mm512_cvtepi32_ps(Codes::dot(w[r], qy, extra));
                const __m512 d = _mm512_mul_ps(dx[r], dy);
                acc[r][c] = _mm256_fmadd_ps(_mm512_castps512_ps256(d), _mm512_castps512_ps256(q), acc[r][c]);
                acc[r][c] = _mm256_fmadd_ps(high_half(d), high_half(q), acc[r][c]);
            }
        }
    }
    for (int r = 0; r < NR; ++r) {
        for (int c = 0; c < NC; ++c) {
            if (ib < nb) {
                // an odd block count: the last block alone
                const __m256i qx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[r][ib].qs));
                const __m256i qy = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y[c][ib].qs));
                const __m256 q = _mm256_cvtepi32_ps(
                    _mm256_dpbusd_epi32(_mm256_setzero_si256(), _mm256_sign_epi8(qx, qx), _mm256_sign_epi8(qy, qx)));
                const __m256 d = _mm256_mul_ps(_mm256_set1_ps(ovra_cpu_fp16_to_fp32_lookup(x[r][ib].d)),
                                               _mm256_set1_ps(ovra_cpu_fp16_to_fp32_lookup(y[c][ib].d)));
                acc[r][c] = _mm256_fmadd_ps(d, q, acc[r][c]);
            }
            s[r + c * bs] = ovra_cpu_hsum_f32x8(acc[r][c]);
        }
    }
}

template <int NR, typename Codes, typename ColScale>
void q8_0_cols_n(int n, int n_cols, float* s, size_t bs, const block_q8_0* const* x, const char* y, size_t by,
                 ColScale col_scale) {
    switch (n_cols) {
        case 1: q8_0_cols<1, NR, Codes>(n, s, bs, x, y, by, col_scale); break;
        case 2: q8_0_cols<2, NR, Codes>(n, s, bs, x, y, by, col_scale); break;
        case 3: q8_0_cols<3, NR, Codes>(n, s, bs, x, y, by, col_scale); break;
        case 4: q8_0_cols<4, NR, Codes>(n, s, bs, x, y, by, col_scale); break;
        case 5: q8_0_cols<5, NR, Codes>(n, s, bs, x, y, by, col_scale); break;
        case 6: q8_0_cols<6, NR, Codes>(n, s, bs, x, y, by, col_scale); break;
        case 7: q8_0_cols<7, NR, Codes>(n, s, bs, x, y, by, col_scale); break;
        default: OVRA_ASSERT(n_cols == 8); q8_0_cols<8, NR, Codes>(n, s, bs, x, y, by, col_scale); break;
    }
}

}  // namespace

void ovra_vec_dot_cols_q8_0_q8_0_vnni(int n, int n_cols, float* s, size_t bs, const void* vx, const void* vy,
                                      size_t by) {
    const block_q8_0* x = static_cast<const block_q8_0*>(vx);
    q8_0_cols_n<1, signed_codes>(n, n_cols, s, bs, &x, static_cast<const char*>(vy), by, looked_up_scales());
}

void ovra_vec_dot_cols2_q8_0_q8_0_vnni(int n, int n_cols, float* s, size_t bs, const void* vx0, const void* vx1,
                                       const void* vy, size_t by, const float* dy) {
    const block_q8_0* x[2] = {static_cast<const block_q8_0*>(vx0), static_cast<const block_q8_0*>(vx1)};
    q8_0_cols_n<2, biased_codes>(n, n_cols, s, bs, x, static_cast<const char*>(vy), by, widened_scales{dy, n / QK8_0});
}

OVRA_CPU_TARGET_END
