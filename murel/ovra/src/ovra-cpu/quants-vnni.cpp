// The Q8_0 column kernel with the AVX-512 VNNI byte dot products, for CPUs
// that have them. The AVX2 kernel keeps two sums a column, of the even and
// of the odd blocks; here they are the low and high halves of one 512-bit
// sum, a pair of blocks a step, and one dpbusd adds four byte products into
// a 32-bit lane where the AVX2 kernel takes a byte product into 16 bits
// (exact there: a magnitude of at most 128 against a code of at most 127)
// and a widening product. The integer block sums are the same totals and
// every float step is the AVX2 kernel's, so the bytes are too. Only the
// functions past the includes carry the wider target.
//
// The plain loads, inserts and conversions are the forms the hardware takes
// straight from memory; this compiler's AVX-512 headers start them from a
// self-initialised undefined value, which it then warns of.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "ovra-cpu-impl.h"
#include "ovra-quants.h"

#include <immintrin.h>

bool ovra_cpu_has_vnni() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
}

OVRA_CPU_TARGET_BEGIN(OVRA_CPU_TARGET_AVX512_VNNI)

namespace {

// The 32 codes at a in the low half, those at b in the high half.
inline __m512i two_blocks(const int8_t* a, const int8_t* b) {
    const __m512i lo = _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)));
    return _mm512_inserti64x4(lo, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)), 1);
}

inline __m512 two_scales(float a, float b) {
    return _mm512_castpd_ps(
        _mm512_insertf64x4(_mm512_castps_pd(_mm512_set1_ps(a)), _mm256_castps_pd(_mm256_set1_ps(b)), 1));
}

// The signed activation takes the weight's sign through a byte mask (a weight
// of -128 turns an activation of -128 into itself, as the AVX2 sign step
// does) and the weight's magnitude goes to the unsigned side.
template <int NC>
void q8_0_cols(int n, float* s, size_t bs, const block_q8_0* x, const char* vy, size_t by) {
    const int nb = n / QK8_0;
    const block_q8_0* y[NC];
    __m512 acc[NC];
    for (int c = 0; c < NC; ++c) {
        y[c] = reinterpret_cast<const block_q8_0*>(vy + c * by);
        acc[c] = _mm512_setzero_ps();
    }
    const __m512i zero = _mm512_setzero_si512();
    int ib = 0;
    for (; ib + 1 < nb; ib += 2) {
        ovra_cpu_prefetch_ahead(x + ib, 2 * sizeof(block_q8_0));
        const __m512i qx = two_blocks(x[ib].qs, x[ib + 1].qs);
        const __m512i ax = _mm512_abs_epi8(qx);
        const __mmask64 neg = _mm512_movepi8_mask(qx);
        const __m512 dx = two_scales(ovra_cpu_fp16_to_fp32_lookup(x[ib].d), ovra_cpu_fp16_to_fp32_lookup(x[ib + 1].d));
        for (int c = 0; c < NC; ++c) {
            const __m512i qy = two_blocks(y[c][ib].qs, y[c][ib + 1].qs);
            const __m512i sy = _mm512_mask_sub_epi8(qy, neg, zero, qy);
            const __m512 q = _mm512_cvtepi32_ps(_mm512_dpbusd_epi32(zero, ax, sy));
            const __m512 dy =
                two_scales(ovra_cpu_fp16_to_fp32_lookup(y[c][ib].d), ovra_cpu_fp16_to_fp32_lookup(y[c][ib + 1].d));
            acc[c] = _mm512_fmadd_ps(_mm512_mul_ps(dx, dy), q, acc[c]);
        }
    }
    for (int c = 0; c < NC; ++c) {
        __m256 even = _mm512_castps512_ps256(acc[c]);
        const __m256 odd = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc[c]), 1));
        if (ib < nb) {
            // an odd block count: the last block goes to the even sum
            const __m256i qx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[ib].qs));
            const __m256i qy = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y[c][ib].qs));
            const __m256 q = _mm256_cvtepi32_ps(
                _mm256_dpbusd_epi32(_mm256_setzero_si256(), _mm256_sign_epi8(qx, qx), _mm256_sign_epi8(qy, qx)));
            const __m256 d = _mm256_mul_ps(_mm256_set1_ps(ovra_cpu_fp16_to_fp32_lookup(x[ib].d)),
                                           _mm256_set1_ps(ovra_cpu_fp16_to_fp32_lookup(y[c][ib].d)));
            even = _mm256_fmadd_ps(d, q, even);
        }
        s[c * bs] = ovra_cpu_hsum_f32x8(_mm256_add_ps(even, odd));
    }
}

}  // namespace

void ovra_vec_dot_cols_q8_0_q8_0_vnni(int n, int n_cols, float* s, size_t bs, const void* vx, const void* vy,
                                      size_t by) {
    const block_q8_0* x = static_cast<const block_q8_0*>(vx);
    const char* y = static_cast<const char*>(vy);
    switch (n_cols) {
        case 1: q8_0_cols<1>(n, s, bs, x, y, by); break;
        case 2: q8_0_cols<2>(n, s, bs, x, y, by); break;
        case 3: q8_0_cols<3>(n, s, bs, x, y, by); break;
        case 4: q8_0_cols<4>(n, s, bs, x, y, by); break;
        case 5: q8_0_cols<5>(n, s, bs, x, y, by); break;
        case 6: q8_0_cols<6>(n, s, bs, x, y, by); break;
        case 7: q8_0_cols<7>(n, s, bs, x, y, by); break;
        default: OVRA_ASSERT(n_cols == 8); q8_0_cols<8>(n, s, bs, x, y, by); break;
    }
}

OVRA_CPU_TARGET_END
