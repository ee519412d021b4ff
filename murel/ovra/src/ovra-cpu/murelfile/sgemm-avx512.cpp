// The float engine's tile with 512-bit registers, for CPUs with AVX-512: each
// register holds the 8 lanes of two outputs side by side (rows i and i + 1 of
// A against one column of B), so one multiply-add advances both. Every lane
// takes the multiply-adds of the AVX2 tile in the same order, and the last
// sum is its tree, so the results are the same bytes. Only the functions past
// the includes carry the wider target, so nothing this file shares with
// others through headers is built for it.
//
// The plain loads, broadcasts and inserts in the loop are the forms the
// hardware takes straight from memory (with masked ones the tile ran slower
// than the AVX2 one); this compiler's AVX-512 headers start them from a
// self-initialised undefined value, which it then warns of.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "ovra-cpu-impl.h"
#include "ovra-cpu-wide.h"

OVRA_CPU_TARGET_BEGIN("avx2,fma,f16c,avx512f,avx512vl")

namespace {

// Lanes 0..r-1 of 8 from p in the low half and from q in the high half, +0
// elsewhere; nothing past them is read (the tail of k).
inline __m512 two_rows(const float* p, const float* q, int r) {
    const __mmask16 m = (__mmask16)((1u << r) - 1);
    const __m256 hi = _mm256_maskz_loadu_ps((__mmask8)m, q);
    return _mm512_castpd_ps(
        _mm512_mask_broadcast_f64x4(_mm512_castps_pd(_mm512_maskz_loadu_ps(m, p)), 0xF0, _mm256_castps_pd(hi)));
}

// 8 lanes from p in both halves.
inline __m512 both_halves(const float* p) {
    return _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_loadu_pd(reinterpret_cast<const double*>(p))));
}

// 8 lanes from p in the low half and from q in the high half.
inline __m512 two_rows8(const float* p, const float* q) {
    const __m512d lo = _mm512_castpd256_pd512(_mm256_loadu_pd(reinterpret_cast<const double*>(p)));
    return _mm512_castpd_ps(_mm512_insertf64x4(lo, _mm256_loadu_pd(reinterpret_cast<const double*>(q)), 1));
}

inline __m256 half(__m512 x, int h) {
    return _mm256_castpd_ps(h == 0 ? _mm512_maskz_extractf64x4_pd(0xF, _mm512_castps_pd(x), 0)
                                   : _mm512_maskz_extractf64x4_pd(0xF, _mm512_castps_pd(x), 1));
}

}  // namespace

template <int RM, int RN>
void ovra_sgemm_tile_f32_avx512(const float* a0, int64_t a_ld, const float* B, int64_t ldb, float* C, int64_t ldc,
                                int64_t k, int64_t i0, int64_t j0, int64_t l0, int64_t l1, __m256* save) {
    static_assert(RM % 2 == 0, "rows of A go in pairs");
    constexpr int RP = RM / 2;
    // acc[j][p]: rows 2p and 2p + 1 against column j; save holds them as the
    // AVX2 tile does, row i of column j at save[j * RM + i], so a pair is one load.
    __m512 acc[RN][RP];
    for (int j = 0; j < RN; ++j) {
        for (int p = 0; p < RP; ++p) {
            acc[j][p] = l0 == 0 ? _mm512_setzero_ps()
                                : _mm512_loadu_ps(reinterpret_cast<const float*>(save + j * RM + 2 * p));
        }
    }
    const float* a[RM];
    const float* b[RN];
    for (int i = 0; i < RM; ++i) a[i] = a0 + i * a_ld;
    for (int j = 0; j < RN; ++j) b[j] = B + (j0 + j) * ldb + l0;
    const int64_t len = l1 - l0;
    int64_t l = 0;
    for (; l + 8 <= len; l += 8) {
        __m512 bv[RN];
        for (int j = 0; j < RN; ++j) bv[j] = both_halves(b[j] + l);
        for (int p = 0; p < RP; ++p) {
            const __m512 av = two_rows8(a[2 * p] + l, a[2 * p + 1] + l);
            for (int j = 0; j < RN; ++j) acc[j][p] = _mm512_fmadd_ps(av, bv[j], acc[j][p]);
        }
    }
    if (l < len) {
        const int r = (int)(len - l);
        __m512 bv[RN];
        for (int j = 0; j < RN; ++j) bv[j] = two_rows(b[j] + l, b[j] + l, r);
        for (int p = 0; p < RP; ++p) {
            const __m512 av = two_rows(a[2 * p] + l, a[2 * p + 1] + l, r);
            for (int j = 0; j < RN; ++j) acc[j][p] = _mm512_fmadd_ps(av, bv[j], acc[j][p]);
        }
    }
    if (l1 == k) {
        for (int j = 0; j < RN; ++j) {
            for (int p = 0; p < RP; ++p) {
                C[(j0 + j) * ldc + i0 + 2 * p] = ovra_cpu_hsum_f32x8(half(acc[j][p], 0));
                C[(j0 + j) * ldc + i0 + 2 * p + 1] = ovra_cpu_hsum_f32x8(half(acc[j][p], 1));
            }
        }
    } else {
        for (int j = 0; j < RN; ++j) {
            for (int p = 0; p < RP; ++p) _mm512_storeu_ps(reinterpret_cast<float*>(save + j * RM + 2 * p), acc[j][p]);
        }
    }
}

#define OVRA_TILE(RM, RN)                                                                                          \
    template void ovra_sgemm_tile_f32_avx512<RM, RN>(const float*, int64_t, const float*, int64_t, float*, int64_t, \
                                                    int64_t, int64_t, int64_t, int64_t, int64_t, __m256*);
OVRA_TILE(4, 1)
OVRA_TILE(4, 2)
OVRA_TILE(4, 3)
OVRA_TILE(4, 4)
OVRA_TILE(4, 5)
OVRA_TILE(4, 6)
OVRA_TILE(8, 1)
OVRA_TILE(8, 2)
OVRA_TILE(8, 3)
OVRA_TILE(8, 4)
OVRA_TILE(8, 5)
OVRA_TILE(8, 6)
#undef OVRA_TILE

OVRA_CPU_TARGET_END
