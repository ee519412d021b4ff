// The inner loops of the q4_0 8x8 kernels with the AVX-512 VNNI byte dot
// products, for CPUs that have them: a record's 8 rows in the two halves of
// 512-bit registers, and one dpbusd adding four byte products straight into a
// 32-bit lane, where the AVX2 form takes a byte product into 16 bits, an
// addition and a widening product. The integer block sums are the same exact
// totals, and every float step is the AVX2 form's, so the bytes are too. Only
// the functions past the includes carry the wider target, so nothing this
// file shares with others through headers is built for it.
//
// This compiler's AVX-512 headers start plain casts and extracts from a
// self-initialised undefined value, which it then warns of.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "repack.h"

#include <immintrin.h>
#include <string.h>

// Every function from here on, templates included, is built for the wider target.
OVRA_CPU_TARGET_BEGIN(OVRA_CPU_TARGET_AVX512_VNNI)

namespace {

// One record's unsigned nibbles in two 512-bit halves: bytes 0-63 of qs are
// rows 0-3 then rows 4-7 of elements 0-7 (low nibbles) and 16-23 (high),
// bytes 64-127 the same of elements 8-15 and 24-31.
struct q4_0_nibbles {
    __m512i lo[2], hi[2];
};

// As the AVX2 form: the stored nibble xor 8 is the unsigned nibble u, the weight u - 8.
inline void decode_nibbles(const uint8_t* qs, q4_0_nibbles& w) {
    const __m512i m4 = _mm512_set1_epi8(0x0F), flip = _mm512_set1_epi8((char)0x88);
    for (int v = 0; v < 2; ++v) {
        const __m512i raw = _mm512_xor_si512(_mm512_loadu_si512(qs + 64 * v), flip);
        w.lo[v] = _mm512_and_si512(raw, m4);
        w.hi[v] = _mm512_and_si512(_mm512_srli_epi16(raw, 4), m4);
    }
}

inline __m512i run_of_8(const int8_t* p) {
    int64_t r;
    memcpy(&r, p, 8);
    return _mm512_set1_epi64(r);
}

// sum(u * a) of the 8 rows for one activation row given its runs of elements
// 0-7, 8-15, 16-23 and 24-31. The low half of the 32-bit lanes holds rows 0-3
// and the high half rows 4-7, two lanes a row, as the AVX2 form's widened pair
// sums; then its horizontal add, whose lane order the loops take.
inline __m256i unsigned_sums(const q4_0_nibbles& w, const int8_t* a0_7, const int8_t* a8_15, const int8_t* a16_23,
                             const int8_t* a24_31) {
    __m512i s = _mm512_dpbusd_epi32(_mm512_setzero_si512(), w.lo[0], run_of_8(a0_7));
    s = _mm512_dpbusd_epi32(s, w.hi[0], run_of_8(a16_23));
    s = _mm512_dpbusd_epi32(s, w.lo[1], run_of_8(a8_15));
    s = _mm512_dpbusd_epi32(s, w.hi[1], run_of_8(a24_31));
    const __m256i s03 = _mm512_castsi512_si256(s), s47 = _mm512_extracti64x4_epi64(s, 1);
    return _mm256_hadd_epi32(s03, s47);
}

// The VNNI form of a record's block sums for the shared loops.
struct q4_0_vnni {
    using nibbles = q4_0_nibbles;
    static void decode(const uint8_t* qs, nibbles& w) { decode_nibbles(qs, w); }
    static __m256i sums(const nibbles& w, const int8_t* a0_7, const int8_t* a8_15, const int8_t* a16_23,
                        const int8_t* a24_31) {
        return unsigned_sums(w, a0_7, a8_15, a16_23, a24_31);
    }
};

}  // namespace

// The shared loops, inside this file's target region.
#include "q4_0-loops.h"

void ovra_q4_0_gemv_groups_vnni(int nb, float* s, const block_q4_0x8* x, const block_q8_0* y, const int32_t* asum8,
                                int nc) {
    q4_0_groups<q4_0_vnni>(nb, s, x, y, asum8, nc);
}

template <int ROWS, int NT>
void ovra_q4_0_gemm_tile_vnni(int nb, float* s, size_t bs, const block_q4_0x8* xg, const block_q8_0x4* y,
                              const block_q8_0* const* t, const int32_t* offs, const float* scales) {
    q4_0_rows<q4_0_vnni, ROWS, NT>(nb, s, bs, xg, y, t, offs, scales);
}

template void ovra_q4_0_gemm_tile_vnni<16, 0>(int, float*, size_t, const block_q4_0x8*, const block_q8_0x4*,
                                              const block_q8_0* const*, const int32_t*, const float*);
template void ovra_q4_0_gemm_tile_vnni<4, 0>(int, float*, size_t, const block_q4_0x8*, const block_q8_0x4*,
                                             const block_q8_0* const*, const int32_t*, const float*);
template void ovra_q4_0_gemm_tile_vnni<4, 1>(int, float*, size_t, const block_q4_0x8*, const block_q8_0x4*,
                                             const block_q8_0* const*, const int32_t*, const float*);
template void ovra_q4_0_gemm_tile_vnni<4, 2>(int, float*, size_t, const block_q4_0x8*, const block_q8_0x4*,
                                             const block_q8_0* const*, const int32_t*, const float*);
template void ovra_q4_0_gemm_tile_vnni<4, 3>(int, float*, size_t, const block_q4_0x8*, const block_q8_0x4*,
                                             const block_q8_0* const*, const int32_t*, const float*);

OVRA_CPU_TARGET_END
