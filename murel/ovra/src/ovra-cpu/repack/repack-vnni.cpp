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
// self-initialised undefined value, which it then warns of (as certain where
// a permutation's source goes back to one).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include "repack.h"
#include "ovra-cpu-wide.h"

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

namespace {

// A run of 8 activation bytes over a vector, as one load that broadcasts
// (through a general register it takes three steps).
inline __m512i run_broadcast(const int8_t* p) {
    return _mm512_broadcastq_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// The 8 rows' sums of u * a for one column in 16 lanes, two a row (lanes 2k
// and 2k + 1 row k), from the column's runs at a, run apart, starting from
// init: minus the column's offset sum in each row's even lane.
inline __m512i column_sums(const q4_0_nibbles& w, const int8_t* a, int run, int64_t init) {
    __m512i s = _mm512_dpbusd_epi32(_mm512_set1_epi64(init), w.lo[0], run_broadcast(a));
    s = _mm512_dpbusd_epi32(s, w.hi[0], run_broadcast(a + 2 * run));
    s = _mm512_dpbusd_epi32(s, w.lo[1], run_broadcast(a + run));
    return _mm512_dpbusd_epi32(s, w.hi[1], run_broadcast(a + 3 * run));
}

// NC columns against one weight group: the first NC - NC % 4 in 4-row
// records, the rest single rows. Two columns share one vector of row sums,
// lane 2k the first one's row k and lane 2k + 1 the second one's, so that a
// pair takes one conversion, scale product and multiply-add where a column
// alone takes one of each and a horizontal add; every lane's float steps are
// the group kernels', so its bytes are too.
template <int NC>
void q4_0_cols(int nb, float* s, size_t bs, const block_q4_0x8* xg, const q4_0_columns& y, const int64_t* init,
               const float* scales) {
    constexpr int N4 = NC - NC % 4, NP = NC / 2, NA = (NC + 1) / 2;
    // column c's block l and the distance between its runs
    auto runs = [&](int c, int l) -> const int8_t* {
        return c < N4 ? y.four[c / 4][l].qs + 8 * (c % 4) : y.one[c - N4][l].qs;
    };
    auto run = [](int c) { return c < N4 ? 32 : 8; };
    __m512 acc[NA];
#pragma GCC unroll 4
    for (int i = 0; i < NA; ++i) acc[i] = _mm512_setzero_ps();
    const __m512i dup = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
    const __mmask16 odd = 0xAAAA;
    for (int l = 0; l < nb; ++l) {
        ovra_cpu_prefetch_ahead(xg + l, sizeof(block_q4_0x8));
        q4_0_nibbles w;
        decode_nibbles(xg[l].qs, w);
        const __m512 ws = _mm512_permutexvar_ps(
            dup, _mm512_zextps256_ps512(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(xg[l].d)))));
        const int64_t* in = init + (size_t)l * NC;
        const float* sc = scales + (size_t)l * 2 * NA;
#pragma GCC unroll 4
        for (int p = 0; p < NP; ++p) {
            const __m512i a = column_sums(w, runs(2 * p, l), run(2 * p), in[2 * p]);
            const __m512i b = column_sums(w, runs(2 * p + 1, l), run(2 * p + 1), in[2 * p + 1]);
            const __m512i even = _mm512_mask_mov_epi32(a, odd, b);
            const __m512i other = _mm512_mask_mov_epi32(b, odd, a);
            const __m512i sum = _mm512_add_epi32(even, _mm512_shuffle_epi32(other, _MM_PERM_CDAB));
            double pair;
            memcpy(&pair, sc + 2 * p, sizeof(pair));
            const __m512 scale = _mm512_mul_ps(_mm512_castpd_ps(_mm512_set1_pd(pair)), ws);
            acc[p] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sum), scale, acc[p]);
        }
        if constexpr (NC % 2 == 1) {
            const __m512i a = column_sums(w, runs(NC - 1, l), run(NC - 1), in[NC - 1]);
            const __m512i sum = _mm512_add_epi32(a, _mm512_shuffle_epi32(a, _MM_PERM_CDAB));
            const __m512 scale = _mm512_mul_ps(_mm512_set1_ps(sc[2 * NP]), ws);
            acc[NP] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sum), scale, acc[NP]);
        }
    }
    // Column 2i's rows from the even lanes, column 2i + 1's from the odd ones.
    const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m512i odds = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 0, 0, 0, 0, 0, 0, 0, 0);
#pragma GCC unroll 4
    for (int i = 0; i < NA; ++i) {
        _mm512_mask_storeu_ps(s + (size_t)(2 * i) * bs, 0x00FF, _mm512_permutexvar_ps(evens, acc[i]));
        if (2 * i + 1 < NC) _mm512_mask_storeu_ps(s + (size_t)(2 * i + 1) * bs, 0x00FF, _mm512_permutexvar_ps(odds, acc[i]));
    }
}

}  // namespace

void ovra_q4_0_cols_tile_vnni(int ncols, int nb, float* s, size_t bs, const block_q4_0x8* xg,
                              const q4_0_columns& y, const int64_t* init, const float* scales) {
    switch (ncols) {
        case 2: q4_0_cols<2>(nb, s, bs, xg, y, init, scales); break;
        case 3: q4_0_cols<3>(nb, s, bs, xg, y, init, scales); break;
        case 4: q4_0_cols<4>(nb, s, bs, xg, y, init, scales); break;
        case 5: q4_0_cols<5>(nb, s, bs, xg, y, init, scales); break;
        case 6: q4_0_cols<6>(nb, s, bs, xg, y, init, scales); break;
        case 7: q4_0_cols<7>(nb, s, bs, xg, y, init, scales); break;
        default: OVRA_ASSERT(ncols == 8); q4_0_cols<8>(nb, s, bs, xg, y, init, scales); break;
    }
}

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
