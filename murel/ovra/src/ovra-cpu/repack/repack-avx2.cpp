// AVX2 kernels of the layouts chosen on x86-64: the 8-row 32-element layouts
// (one core per scale kind, the nibble-value table as argument) and q4_K_8x8.
// Integer block sums are exact; each is scaled by one rounded product of the
// two scales and added with one fused multiply-add.
#include "repack.h"
#include "q4_0-loops.h"

namespace {

// Row order of the 32-bit sums after the horizontal add of two 4-row halves:
// lanes hold rows 0, 1, 4, 5, 2, 3, 6, 7; this index restores 0 .. 7.
inline __m256i row_order() { return _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7); }

// ---- 32-element layouts, 8 rows ----

// Weight values of one 8-row record: w[v] for the four 32-byte vectors of qs
// (rows 0-3 bytes 0-7, rows 4-7 bytes 0-7, rows 0-3 bytes 8-15, rows 4-7
// bytes 8-15), low nibbles in lo, high nibbles in hi, with their magnitudes.
struct lut_weights {
    __m256i lo[4], hi[4], alo[4], ahi[4];
};

inline void decode_lut(const uint8_t* qs, __m256i table, lut_weights& w) {
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    for (int v = 0; v < 4; ++v) {
        const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs + 32 * v));
        w.lo[v] = _mm256_shuffle_epi8(table, _mm256_and_si256(raw, m4));
        w.hi[v] = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(raw, 4), m4));
        w.alo[v] = _mm256_abs_epi8(w.lo[v]);
        w.ahi[v] = _mm256_abs_epi8(w.hi[v]);
    }
}

// Signed products of 32 bytes, summed in neighbouring pairs into 16 bits (exact:
// |w|, |a| <= 127 keeps a pair below 32,768).
inline __m256i pair_sums(__m256i aw, __m256i w, __m256i a) {
    return _mm256_maddubs_epi16(aw, _mm256_sign_epi8(a, w));
}

inline __m256i widen_sums(__m256i p16) { return _mm256_madd_epi16(p16, _mm256_set1_epi16(1)); }

// An activation row's four runs of 8 bytes, each repeated over a vector.
struct act_runs {
    __m256i v[4];
    act_runs(const int8_t* a0_7, const int8_t* a8_15, const int8_t* a16_23, const int8_t* a24_31) {
        const int8_t* runs[4] = {a0_7, a8_15, a16_23, a24_31};
        for (int i = 0; i < 4; ++i) {
            int64_t r;
            memcpy(&r, runs[i], 8);
            v[i] = _mm256_set1_epi64x(r);
        }
    }
};

// The 8 exact block sums of one activation row in row order 0 .. 7. The four runs hold
// the row's elements 0-7, 8-15, 16-23 and 24-31. SMALL: every |w| <= 15, so the four
// pair sums of a row half (at most 4 * 2 * 15 * 127) stay exact in 16 bits.
template <bool SMALL>
inline __m256i lut_sums(const lut_weights& w, const int8_t* a0_7, const int8_t* a8_15, const int8_t* a16_23,
                        const int8_t* a24_31) {
    const act_runs runs(a0_7, a8_15, a16_23, a24_31);
    const __m256i A0 = runs.v[0], A1 = runs.v[1], A2 = runs.v[2], A3 = runs.v[3];
    // rows 0-3: vectors 0 (bytes 0-7) and 2 (bytes 8-15); rows 4-7: vectors 1 and 3.
    const __m256i p03[4] = {pair_sums(w.alo[0], w.lo[0], A0), pair_sums(w.ahi[0], w.hi[0], A2),
                            pair_sums(w.alo[2], w.lo[2], A1), pair_sums(w.ahi[2], w.hi[2], A3)};
    const __m256i p47[4] = {pair_sums(w.alo[1], w.lo[1], A0), pair_sums(w.ahi[1], w.hi[1], A2),
                            pair_sums(w.alo[3], w.lo[3], A1), pair_sums(w.ahi[3], w.hi[3], A3)};
    __m256i s03, s47;
    if (SMALL) {
        s03 = widen_sums(_mm256_add_epi16(_mm256_add_epi16(p03[0], p03[1]), _mm256_add_epi16(p03[2], p03[3])));
        s47 = widen_sums(_mm256_add_epi16(_mm256_add_epi16(p47[0], p47[1]), _mm256_add_epi16(p47[2], p47[3])));
    } else {
        s03 = _mm256_add_epi32(_mm256_add_epi32(widen_sums(p03[0]), widen_sums(p03[1])),
                               _mm256_add_epi32(widen_sums(p03[2]), widen_sums(p03[3])));
        s47 = _mm256_add_epi32(_mm256_add_epi32(widen_sums(p47[0]), widen_sums(p47[1])),
                               _mm256_add_epi32(widen_sums(p47[2]), widen_sums(p47[3])));
    }
    return _mm256_permutevar8x32_epi32(_mm256_hadd_epi32(s03, s47), row_order());
}

bool small_table(const int8_t* table) {
    for (int i = 0; i < 16; ++i) {
        if (table[i] > 15 || table[i] < -15) return false;
    }
    return true;
}

template <bool E8M0>
inline __m256 lut_weight_scales(const uint8_t* rec) {
    if (E8M0) {
        const float* t = ovra_table_f32_e8m0_half;
        return _mm256_setr_ps(t[rec[0]], t[rec[1]], t[rec[2]], t[rec[3]], t[rec[4]], t[rec[5]], t[rec[6]],
                              t[rec[7]]);
    }
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rec)));
}

// Record bytes: 8 scales (16 bytes of fp16, or 8 E8M0 bytes), then 128 bytes of qs.
template <bool E8M0>
constexpr size_t lut_rec_size() {
    return E8M0 ? sizeof(block_mxfp4x8) : sizeof(block_q4_0x8);
}
template <bool E8M0>
constexpr size_t lut_qs_offset() {
    return E8M0 ? 8 : 16;
}

template <bool E8M0, bool SMALL>
void lut_gemv(int n, float* s, const void* vx, const void* vy, int nr, int nc, const int8_t* table) {
    const int nb = n / QK8_0;
    const __m256i tab = _mm256_load_si256(reinterpret_cast<const __m256i*>(table));
    const uint8_t* x = static_cast<const uint8_t*>(vx);
    for (int r = 0; r < nr; ++r) {
        const block_q8_0* y = static_cast<const block_q8_0*>(vy) + (size_t)r * nb;
        for (int g = 0; g < nc / 8; ++g) {
            __m256 acc = _mm256_setzero_ps();
            for (int l = 0; l < nb; ++l) {
                const uint8_t* rec = x + ((size_t)g * nb + l) * lut_rec_size<E8M0>();
                lut_weights w;
                decode_lut(rec + lut_qs_offset<E8M0>(), tab, w);
                const __m256i sum = lut_sums<SMALL>(w, y[l].qs, y[l].qs + 8, y[l].qs + 16, y[l].qs + 24);
                const __m256 scale = _mm256_mul_ps(_mm256_set1_ps(ovra_table_f32_f16[y[l].d]),
                                                   lut_weight_scales<E8M0>(rec));
                acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum), scale, acc);
            }
            _mm256_storeu_ps(s + 8 * g, acc);
        }
        s += nc;
    }
}

// ROWS activation rows (16 or 4) from consecutive block_q8_0x4 groups, against weight group g.
template <bool E8M0, bool SMALL, int ROWS>
void lut_gemm_tile(int nb, float* s, size_t bs, const uint8_t* xg, const block_q8_0x4* y, __m256i tab) {
    __m256 acc[ROWS];
    for (int m = 0; m < ROWS; ++m) acc[m] = _mm256_setzero_ps();
    for (int l = 0; l < nb; ++l) {
        const uint8_t* rec = xg + (size_t)l * lut_rec_size<E8M0>();
        lut_weights w;
        decode_lut(rec + lut_qs_offset<E8M0>(), tab, w);
        const __m256 ws = lut_weight_scales<E8M0>(rec);
        for (int m = 0; m < ROWS; ++m) {
            const block_q8_0x4& a = y[(size_t)(m / 4) * nb + l];
            const int r = m % 4;
            // interleave 8: stripe v holds elements 8v .. 8v+7 of the four rows
            const __m256i sum = lut_sums<SMALL>(w, a.qs + 8 * r, a.qs + 32 + 8 * r, a.qs + 64 + 8 * r, a.qs + 96 + 8 * r);
            const __m256 scale = _mm256_mul_ps(_mm256_set1_ps(_cvtsh_ss(a.d[r])), ws);
            acc[m] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum), scale, acc[m]);
        }
    }
    for (int m = 0; m < ROWS; ++m) _mm256_storeu_ps(s + m * bs, acc[m]);
}

// The four rows of one block_q8_0x4 group and NT single rows against weight group g:
// the group's rows as lut_gemm_tile takes them, the single rows as lut_gemv does.
template <bool E8M0, bool SMALL, int NT>
void lut_gemm_tail_tile(int nb, float* s, size_t bs, const uint8_t* xg, const block_q8_0x4* y,
                        const block_q8_0* const* t, __m256i tab) {
    __m256 acc[4 + NT];
    for (int m = 0; m < 4 + NT; ++m) acc[m] = _mm256_setzero_ps();
    for (int l = 0; l < nb; ++l) {
        const uint8_t* rec = xg + (size_t)l * lut_rec_size<E8M0>();
        lut_weights w;
        decode_lut(rec + lut_qs_offset<E8M0>(), tab, w);
        const __m256 ws = lut_weight_scales<E8M0>(rec);
        const block_q8_0x4& a = y[l];
        for (int r = 0; r < 4; ++r) {
            const __m256i sum = lut_sums<SMALL>(w, a.qs + 8 * r, a.qs + 32 + 8 * r, a.qs + 64 + 8 * r, a.qs + 96 + 8 * r);
            const __m256 scale = _mm256_mul_ps(_mm256_set1_ps(_cvtsh_ss(a.d[r])), ws);
            acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum), scale, acc[r]);
        }
        for (int k = 0; k < NT; ++k) {
            const block_q8_0& b = t[k][l];
            const __m256i sum = lut_sums<SMALL>(w, b.qs, b.qs + 8, b.qs + 16, b.qs + 24);
            const __m256 scale = _mm256_mul_ps(_mm256_set1_ps(ovra_table_f32_f16[b.d]), ws);
            acc[4 + k] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum), scale, acc[4 + k]);
        }
    }
    for (int m = 0; m < 4 + NT; ++m) _mm256_storeu_ps(s + m * bs, acc[m]);
}

template <bool E8M0, bool SMALL>
void lut_gemm_tail(int n, float* s, size_t bs, const void* vx, const void* vy4, const void* vyt, size_t yt_stride,
                   int nt, int nc, const int8_t* table) {
    const int nb = n / QK8_0;
    const __m256i tab = _mm256_load_si256(reinterpret_cast<const __m256i*>(table));
    const uint8_t* x = static_cast<const uint8_t*>(vx);
    const block_q8_0x4* y = static_cast<const block_q8_0x4*>(vy4);
    const block_q8_0* t[3];
    for (int k = 0; k < nt && k < 3; ++k) {
        t[k] = reinterpret_cast<const block_q8_0*>(static_cast<const char*>(vyt) + (size_t)k * yt_stride);
    }
    for (int g = 0; g < nc / 8; ++g) {
        const uint8_t* xg = x + (size_t)g * nb * lut_rec_size<E8M0>();
        switch (nt) {
            case 1: lut_gemm_tail_tile<E8M0, SMALL, 1>(nb, s + 8 * g, bs, xg, y, t, tab); break;
            case 2: lut_gemm_tail_tile<E8M0, SMALL, 2>(nb, s + 8 * g, bs, xg, y, t, tab); break;
            case 3: lut_gemm_tail_tile<E8M0, SMALL, 3>(nb, s + 8 * g, bs, xg, y, t, tab); break;
            default: OVRA_ABORT("fatal error");
        }
    }
}

template <bool E8M0, bool SMALL>
void lut_gemm(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc, const int8_t* table) {
    const int nb = n / QK8_0;
    const __m256i tab = _mm256_load_si256(reinterpret_cast<const __m256i*>(table));
    const uint8_t* x = static_cast<const uint8_t*>(vx);
    const block_q8_0x4* y = static_cast<const block_q8_0x4*>(vy);
    const int nr4 = nr - nr % 4;
    const int anr = nr4 - nr4 % 16;
    for (int r = 0; r < anr; r += 16) {
        for (int g = 0; g < nc / 8; ++g) {
            lut_gemm_tile<E8M0, SMALL, 16>(nb, s + r * bs + 8 * g, bs, x + (size_t)g * nb * lut_rec_size<E8M0>(),
                                    y + (size_t)(r / 4) * nb, tab);
        }
    }
    for (int r = anr; r < nr4; r += 4) {
        for (int g = 0; g < nc / 8; ++g) {
            lut_gemm_tile<E8M0, SMALL, 4>(nb, s + r * bs + 8 * g, bs, x + (size_t)g * nb * lut_rec_size<E8M0>(),
                                   y + (size_t)(r / 4) * nb, tab);
        }
    }
}

// The 16 nibble values twice, one copy for each 128-bit half.
struct lut_table {
    alignas(32) int8_t v[32];
    explicit lut_table(const int8_t* values) {
        memcpy(v, values, 16);
        memcpy(v + 16, values, 16);
    }
};

const int8_t k_signed_nibbles[16] = {0, 1, 2, 3, 4, 5, 6, 7, -8, -7, -6, -5, -4, -3, -2, -1};

// ---- q4_K 8x8 ----

// Scales and minimums of one super-block: sc[s] and mn[s] hold sub-block s of rows 0 .. 7.
struct q4k_scales {
    uint8_t sc[8][8];
    uint8_t mn[8][8];
};

inline void decode_q4k_scales(const uint8_t* scales, q4k_scales& out) {
    for (int s = 0; s < 8; ++s) {
        uint32_t u0, u1, u2;
        memcpy(&u0, scales + 12 * s, 4);
        memcpy(&u1, scales + 12 * s + 4, 4);
        memcpy(&u2, scales + 12 * s + 8, 4);
        const uint32_t sc_lo = u0 & 0x3F3F3F3Fu;
        const uint32_t mn_lo = u1 & 0x3F3F3F3Fu;
        const uint32_t sc_hi = (u2 & 0x0F0F0F0Fu) | ((u0 >> 2) & 0x30303030u);
        const uint32_t mn_hi = ((u2 >> 4) & 0x0F0F0F0Fu) | ((u1 >> 2) & 0x30303030u);
        memcpy(out.sc[s], &sc_lo, 4);
        memcpy(out.sc[s] + 4, &sc_hi, 4);
        memcpy(out.mn[s], &mn_lo, 4);
        memcpy(out.mn[s] + 4, &mn_hi, 4);
    }
}

// 16-bit scale vectors of a sub-block for the 16-bit lanes of rows 0-3 (first) and 4-7:
// each row's scale repeated over its four lanes.
inline void scale_lanes(const uint8_t* sc8, __m256i& r03, __m256i& r47) {
    const __m128i w = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sc8)));
    const __m256i b = _mm256_broadcastsi128_si256(w);
    r03 = _mm256_shuffle_epi8(b, _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 2, 3, 4, 5, 4, 5, 4, 5, 4,
                                                  5, 6, 7, 6, 7, 6, 7, 6, 7));
    r47 = _mm256_shuffle_epi8(b, _mm256_setr_epi8(8, 9, 8, 9, 8, 9, 8, 9, 10, 11, 10, 11, 10, 11, 10, 11, 12, 13, 12,
                                                  13, 12, 13, 12, 13, 14, 15, 14, 15, 14, 15, 14, 15));
}

// Unpacked weights of one sub-block pair: for run q (0-3), rows 0-3 and 4-7, low and high nibbles.
struct q4k_pair {
    __m256i lo03[4], lo47[4], hi03[4], hi47[4];
    __m256i sl03, sl47, sh03, sh47;  // scales of sub-blocks 2p and 2p+1
};

inline void unpack_q4k_pair(const uint8_t* qs, int p, const q4k_scales& ks, q4k_pair& w) {
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const uint8_t* base = qs + 256 * p;
    for (int q = 0; q < 4; ++q) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + 64 * q));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + 64 * q + 32));
        w.lo03[q] = _mm256_and_si256(a, m4);
        w.hi03[q] = _mm256_and_si256(_mm256_srli_epi16(a, 4), m4);
        w.lo47[q] = _mm256_and_si256(b, m4);
        w.hi47[q] = _mm256_and_si256(_mm256_srli_epi16(b, 4), m4);
    }
    scale_lanes(ks.sc[2 * p], w.sl03, w.sl47);
    scale_lanes(ks.sc[2 * p + 1], w.sh03, w.sh47);
}

// I of the pair for the 8 weight rows (row order 0 .. 7), given the activation row's
// quants of elements 64p .. 64p+63 at a(e) = base[off(e)].
template <typename OFF>
inline __m256i q4k_pair_sums(const q4k_pair& w, const int8_t* base, OFF off) {
    __m256i dl03 = _mm256_setzero_si256(), dl47 = dl03, dh03 = dl03, dh47 = dl03;
    for (int q = 0; q < 4; ++q) {
        int64_t rl, rh;
        memcpy(&rl, base + off(8 * q), 8);
        memcpy(&rh, base + off(32 + 8 * q), 8);
        const __m256i al = _mm256_set1_epi64x(rl), ah = _mm256_set1_epi64x(rh);
        dl03 = _mm256_add_epi16(dl03, _mm256_maddubs_epi16(w.lo03[q], al));
        dl47 = _mm256_add_epi16(dl47, _mm256_maddubs_epi16(w.lo47[q], al));
        dh03 = _mm256_add_epi16(dh03, _mm256_maddubs_epi16(w.hi03[q], ah));
        dh47 = _mm256_add_epi16(dh47, _mm256_maddubs_epi16(w.hi47[q], ah));
    }
    const __m256i i03 = _mm256_add_epi32(_mm256_madd_epi16(dl03, w.sl03), _mm256_madd_epi16(dh03, w.sh03));
    const __m256i i47 = _mm256_add_epi32(_mm256_madd_epi16(dl47, w.sl47), _mm256_madd_epi16(dh47, w.sh47));
    return _mm256_permutevar8x32_epi32(_mm256_hadd_epi32(i03, i47), row_order());
}

// Minimums of pair p as 16-bit pairs (mn[2p][j], mn[2p+1][j]) for rows j = 0 .. 7.
inline __m256i q4k_min_pairs(const q4k_scales& ks, int p) {
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(ks.mn[2 * p]));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(ks.mn[2 * p + 1]));
    return _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(a, b));
}

// Imin of a pair for the 8 rows: mn[2p][j] * T(2p) + mn[2p+1][j] * T(2p+1) (|T| <= 4064).
inline __m256i q4k_pair_min(__m256i min_pairs, int T0, int T1) {
    const int32_t t = (int32_t)(((uint32_t)(uint16_t)(int16_t)T1 << 16) | (uint16_t)(int16_t)T0);
    return _mm256_madd_epi16(min_pairs, _mm256_set1_epi32(t));
}

// ROWS activation rows (16 or 4) of consecutive block_q8_Kx4 groups against one weight group.
template <int ROWS>
void q4k_gemm_tile(int nb, float* s, size_t bs, const block_q4_Kx8* x, const block_q8_Kx4* y) {
    __m256 F[ROWS], M[ROWS];
    for (int m = 0; m < ROWS; ++m) F[m] = M[m] = _mm256_setzero_ps();
    for (int l = 0; l < nb; ++l) {
        const block_q4_Kx8& b = x[l];
        q4k_scales ks;
        decode_q4k_scales(b.scales, ks);
        const __m256 d = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b.d)));
        const __m256 dmin = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b.dmin)));
        for (int p = 0; p < 4; ++p) {
            q4k_pair w;
            unpack_q4k_pair(b.qs, p, ks, w);
            const __m256i min_pairs = q4k_min_pairs(ks, p);
            for (int m = 0; m < ROWS; ++m) {
                const block_q8_Kx4& a = y[(size_t)(m / 4) * nb + l];
                const int r = m % 4;
                // interleave 8: element e of row r at qs[(e/8)*32 + 8r + e%8]
                const int8_t* base = a.qs + (64 * p / 8) * 32 + 8 * r;
                const __m256i I = q4k_pair_sums(w, base, [](int e) { return (e / 8) * 32; });
                // Group sums 4p .. 4p+3 of row r: one quarter of the record's sums.
                const int16_t* gs = a.bsums + 16 * p + 4 * r;
                const __m256i Imin = q4k_pair_min(min_pairs, gs[0] + gs[1], gs[2] + gs[3]);
                const __m256 ad = _mm256_set1_ps(a.d[r]);
                F[m] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(I), _mm256_mul_ps(ad, d), F[m]);
                M[m] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(Imin), _mm256_mul_ps(ad, dmin), M[m]);
            }
        }
    }
    for (int m = 0; m < ROWS; ++m) _mm256_storeu_ps(s + m * bs, _mm256_sub_ps(F[m], M[m]));
}

}  // namespace

// ---- entry points of the 32-element 8-row layouts ----

void ovra_gemv_lut4_8x8_q8_0(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc,
                             const int8_t* table) {
    OVRA_UNUSED(bs);
    if (small_table(table)) {
        lut_gemv<false, true>(n, s, vx, vy, nr, nc, table);
    } else {
        lut_gemv<false, false>(n, s, vx, vy, nr, nc, table);
    }
}
void ovra_gemm_lut4_8x8_q8_0(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc,
                             const int8_t* table) {
    if (small_table(table)) {
        lut_gemm<false, true>(n, s, bs, vx, vy, nr, nc, table);
    } else {
        lut_gemm<false, false>(n, s, bs, vx, vy, nr, nc, table);
    }
}
void ovra_gemv_lut4_e8m0_8x8_q8_0(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc,
                                  const int8_t* table) {
    OVRA_UNUSED(bs);
    if (small_table(table)) {
        lut_gemv<true, true>(n, s, vx, vy, nr, nc, table);
    } else {
        lut_gemv<true, false>(n, s, vx, vy, nr, nc, table);
    }
}
void ovra_gemm_lut4_e8m0_8x8_q8_0(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc,
                                  const int8_t* table) {
    if (small_table(table)) {
        lut_gemm<true, true>(n, s, bs, vx, vy, nr, nc, table);
    } else {
        lut_gemm<true, false>(n, s, bs, vx, vy, nr, nc, table);
    }
}

#define LUT_KERNELS(name, VALUES, CORE)                                                                \
    void ovra_gemv_##name##_q8_0(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc) { \
        const lut_table t(VALUES);                                                                     \
        ovra_gemv_##CORE##_8x8_q8_0(n, s, bs, vx, vy, nr, nc, t.v);                                     \
    }                                                                                                  \
    void ovra_gemm_##name##_q8_0(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc) { \
        const lut_table t(VALUES);                                                                     \
        ovra_gemm_##CORE##_8x8_q8_0(n, s, bs, vx, vy, nr, nc, t.v);                                     \
    }

// ---- q4_0 8x8 without the table ----

// The stored nibble xor 8 is the block's unsigned nibble u and the weight is
// u - 8, so the exact block sum is sum(u * a) less 8 * sum(a), with u fed
// straight to the unsigned side of the byte products. The integer sums equal
// the table kernel's, so the results do too.

// The unsigned nibbles of one record, laid out as lut_weights' lo and hi.
struct q4_0_nibbles {
    __m256i lo[4], hi[4];
};

inline void decode_q4_0(const uint8_t* qs, q4_0_nibbles& w) {
    const __m256i m4 = _mm256_set1_epi8(0x0F), flip = _mm256_set1_epi8((char)0x88);
    for (int v = 0; v < 4; ++v) {
        const __m256i raw = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs + 32 * v)), flip);
        w.lo[v] = _mm256_and_si256(raw, m4);
        w.hi[v] = _mm256_and_si256(_mm256_srli_epi16(raw, 4), m4);
    }
}

// sum(u * a) of the 8 rows for one activation row given its runs of elements
// 0-7, 8-15, 16-23 and 24-31, in the lanes of the horizontal add (rows 0, 1,
// 4, 5, 2, 3, 6, 7; the loops put them back in order once, see q4_0-loops.h).
// |pair| <= 2 * 15 * 127: four of them stay exact in 16 bits.
inline __m256i q4_0_unsigned_sums(const q4_0_nibbles& w, const int8_t* a0_7, const int8_t* a8_15,
                                  const int8_t* a16_23, const int8_t* a24_31) {
    const act_runs runs(a0_7, a8_15, a16_23, a24_31);
    const __m256i A0 = runs.v[0], A1 = runs.v[1], A2 = runs.v[2], A3 = runs.v[3];
    // rows 0-3: vectors 0 (bytes 0-7) and 2 (bytes 8-15); rows 4-7: vectors 1 and 3.
    const __m256i s03 =
        _mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(w.lo[0], A0), _mm256_maddubs_epi16(w.hi[0], A2)),
                         _mm256_add_epi16(_mm256_maddubs_epi16(w.lo[2], A1), _mm256_maddubs_epi16(w.hi[2], A3)));
    const __m256i s47 =
        _mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(w.lo[1], A0), _mm256_maddubs_epi16(w.hi[1], A2)),
                         _mm256_add_epi16(_mm256_maddubs_epi16(w.lo[3], A1), _mm256_maddubs_epi16(w.hi[3], A3)));
    return widen_sums(_mm256_hadd_epi16(s03, s47));
}

// 8 * sum(a) of one activation block.
inline int32_t q4_0_offset_sum(const int8_t* qs) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs));
    const __m256i p = widen_sums(_mm256_maddubs_epi16(_mm256_set1_epi8(1), a));
    const __m128i h = _mm_add_epi32(_mm256_castsi256_si128(p), _mm256_extracti128_si256(p, 1));
    const __m128i q = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4E));
    return 8 * _mm_cvtsi128_si32(_mm_add_epi32(q, _mm_shuffle_epi32(q, 0xB1)));
}

// 8 * sum(a) of the four rows of a 4-row block (stripe v holds elements
// 8v .. 8v+7 of rows 0-3, eight bytes each).
inline void q4_0_offset_sums4(const int8_t* qs, int32_t* out) {
    __m256i t = _mm256_setzero_si256();
    for (int v = 0; v < 4; ++v) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs + 32 * v));
        t = _mm256_add_epi16(t, _mm256_maddubs_epi16(_mm256_set1_epi8(1), a));  // |lane| <= 4 * 2 * 128
    }
    alignas(32) int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), widen_sums(t));  // two lanes a row
    for (int r = 0; r < 4; ++r) out[r] = 8 * (lanes[2 * r] + lanes[2 * r + 1]);
}

// Blocks of a row past this take the table kernels: the offset sums and
// scales of a tile's activation rows sit on the stack.
const int k_q4_0_max_blocks = 512;

// 8 * sum(a) and the scale in F32 of every block of 4-row groups g0 .. g0+n4-1
// and of nt single rows, row by row, nb blocks each: what every weight group
// of a tile shares.
void q4_0_offset_rows(int nb, const block_q8_0x4* y4, int n4, const block_q8_0* const* t, int nt, int32_t* out,
                      float* scales) {
    for (int g = 0; g < n4; ++g) {
        for (int l = 0; l < nb; ++l) {
            int32_t four[4];
            const block_q8_0x4& b = y4[(size_t)g * nb + l];
            q4_0_offset_sums4(b.qs, four);
            for (int r = 0; r < 4; ++r) {
                out[(size_t)(4 * g + r) * nb + l] = four[r];
                scales[(size_t)(4 * g + r) * nb + l] = _cvtsh_ss(b.d[r]);
            }
        }
    }
    for (int k = 0; k < nt; ++k) {
        for (int l = 0; l < nb; ++l) {
            out[(size_t)(4 * n4 + k) * nb + l] = q4_0_offset_sum(t[k][l].qs);
            scales[(size_t)(4 * n4 + k) * nb + l] = ovra_table_f32_f16[t[k][l].d];
        }
    }
}

namespace {

// The AVX2 form of a record's block sums for the shared loops.
struct q4_0_avx2 {
    using nibbles = q4_0_nibbles;
    static void decode(const uint8_t* qs, nibbles& w) { decode_q4_0(qs, w); }
    static __m256i sums(const nibbles& w, const int8_t* a0_7, const int8_t* a8_15, const int8_t* a16_23,
                        const int8_t* a24_31) {
        return q4_0_unsigned_sums(w, a0_7, a8_15, a16_23, a24_31);
    }
};

template <int ROWS, int NT>
void q4_0_tile(bool vnni, int nb, float* s, size_t bs, const block_q4_0x8* xg, const block_q8_0x4* y,
               const block_q8_0* const* t, const int32_t* offs, const float* scales) {
    if (vnni) {
        ovra_q4_0_gemm_tile_vnni<ROWS, NT>(nb, s, bs, xg, y, t, offs, scales);
    } else {
        q4_0_rows<q4_0_avx2, ROWS, NT>(nb, s, bs, xg, y, t, offs, scales);
    }
}

}  // namespace

void ovra_gemm_q4_0_8x8_q8_0(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc) {
    ovra_gemm_q4_0_8x8_q8_0_isa(ovra_cpu_has_vnni(), n, s, bs, vx, vy, nr, nc);
}

void ovra_gemm_tail_q4_0_8x8_q8_0(int n, float* s, size_t bs, const void* vx, const void* vy4, const void* vyt,
                                  size_t yt_stride, int nt, int nc) {
    ovra_gemm_tail_q4_0_8x8_q8_0_isa(ovra_cpu_has_vnni(), n, s, bs, vx, vy4, vyt, yt_stride, nt, nc);
}

void ovra_gemv_q4_0_8x8_q8_0(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc) {
    ovra_gemv_q4_0_8x8_q8_0_isa(ovra_cpu_has_vnni(), n, s, bs, vx, vy, nr, nc);
}

void ovra_gemm_q4_0_8x8_q8_0_isa(bool vnni, int n, float* s, size_t bs, const void* vx, const void* vy, int nr,
                                 int nc) {
    const int nb = n / QK8_0;
    if (nb > k_q4_0_max_blocks) {
        const lut_table t(k_signed_nibbles);
        ovra_gemm_lut4_8x8_q8_0(n, s, bs, vx, vy, nr, nc, t.v);
        return;
    }
    int32_t offs[16 * k_q4_0_max_blocks];
    float scales[16 * k_q4_0_max_blocks];
    const block_q4_0x8* x = static_cast<const block_q4_0x8*>(vx);
    const block_q8_0x4* y = static_cast<const block_q8_0x4*>(vy);
    const int nr4 = nr - nr % 4;
    const int anr = nr4 - nr4 % 16;
    for (int r = 0; r < nr4;) {
        const int rows = r < anr ? 16 : 4;
        const block_q8_0x4* yr = y + (size_t)(r / 4) * nb;
        q4_0_offset_rows(nb, yr, rows / 4, nullptr, 0, offs, scales);
        for (int g = 0; g < nc / 8; ++g) {
            if (rows == 16) {
                q4_0_tile<16, 0>(vnni, nb, s + r * bs + 8 * g, bs, x + (size_t)g * nb, yr, nullptr, offs, scales);
            } else {
                q4_0_tile<4, 0>(vnni, nb, s + r * bs + 8 * g, bs, x + (size_t)g * nb, yr, nullptr, offs, scales);
            }
        }
        r += rows;
    }
}

void ovra_gemm_tail_q4_0_8x8_q8_0_isa(bool vnni, int n, float* s, size_t bs, const void* vx, const void* vy4,
                                      const void* vyt, size_t yt_stride, int nt, int nc) {
    const int nb = n / QK8_0;
    if (nb > k_q4_0_max_blocks) {
        const lut_table t(k_signed_nibbles);
        lut_gemm_tail<false, true>(n, s, bs, vx, vy4, vyt, yt_stride, nt, nc, t.v);
        return;
    }
    if (nt < 1 || nt > 3) OVRA_ABORT("fatal error");
    int32_t offs[7 * k_q4_0_max_blocks];
    float scales[7 * k_q4_0_max_blocks];
    const block_q4_0x8* x = static_cast<const block_q4_0x8*>(vx);
    const block_q8_0x4* y = static_cast<const block_q8_0x4*>(vy4);
    const block_q8_0* t[3];
    for (int k = 0; k < nt; ++k) {
        t[k] = reinterpret_cast<const block_q8_0*>(static_cast<const char*>(vyt) + (size_t)k * yt_stride);
    }
    q4_0_offset_rows(nb, y, 1, t, nt, offs, scales);
    for (int g = 0; g < nc / 8; ++g) {
        const block_q4_0x8* xg = x + (size_t)g * nb;
        switch (nt) {
            case 1: q4_0_tile<4, 1>(vnni, nb, s + 8 * g, bs, xg, y, t, offs, scales); break;
            case 2: q4_0_tile<4, 2>(vnni, nb, s + 8 * g, bs, xg, y, t, offs, scales); break;
            default: q4_0_tile<4, 3>(vnni, nb, s + 8 * g, bs, xg, y, t, offs, scales); break;
        }
    }
}

bool ovra_gemm_cols_q4_0_8x8_q8_0(int n, float* s, size_t bs, const void* vx, const void* vy, size_t col_stride,
                                  int ncols, int nc) {
    return ovra_gemm_cols_q4_0_8x8_q8_0_isa(ovra_cpu_has_vnni(), n, s, bs, vx, vy, col_stride, ncols, nc);
}

bool ovra_gemm_cols_q4_0_8x8_q8_0_isa(bool vnni, int n, float* s, size_t bs, const void* vx, const void* vy,
                                      size_t col_stride, int ncols, int nc) {
    const int nb = n / QK8_0;
    if (!vnni || ncols < 2 || ncols > 8 || nb > k_q4_0_max_blocks) return false;
    const char* y = static_cast<const char*>(vy);
    const int n4 = ncols - ncols % 4, na = (ncols + 1) / 2;
    q4_0_columns cols = {};
    int64_t init[8 * k_q4_0_max_blocks];
    float scales[8 * k_q4_0_max_blocks];
    // Each column's offset sums and scales as the group kernels take them.
    auto set = [&](int c, int l, int32_t offset, float scale) {
        init[(size_t)l * ncols + c] = (int64_t)(uint32_t)(-offset);
        scales[(size_t)l * 2 * na + c] = scale;
    };
    for (int g = 0; g < n4 / 4; ++g) {
        const block_q8_0x4* y4 = reinterpret_cast<const block_q8_0x4*>(y + (size_t)(4 * g) * col_stride);
        cols.four[g] = y4;
        for (int l = 0; l < nb; ++l) {
            int32_t four[4];
            q4_0_offset_sums4(y4[l].qs, four);
            for (int r = 0; r < 4; ++r) set(4 * g + r, l, four[r], _cvtsh_ss(y4[l].d[r]));
        }
    }
    for (int c = n4; c < ncols; ++c) {
        const block_q8_0* y1 = reinterpret_cast<const block_q8_0*>(y + (size_t)c * col_stride);
        cols.one[c - n4] = y1;
        for (int l = 0; l < nb; ++l) set(c, l, q4_0_offset_sum(y1[l].qs), ovra_table_f32_f16[y1[l].d]);
    }
    const block_q4_0x8* x = static_cast<const block_q4_0x8*>(vx);
    for (int g = 0; g < nc / 8; ++g) {
        ovra_q4_0_cols_tile_vnni(ncols, nb, s + 8 * g, bs, x + (size_t)g * nb, cols, init, scales);
    }
    return true;
}

void ovra_gemv_q4_0_8x8_q8_0_isa(bool vnni, int n, float* s, size_t bs, const void* vx, const void* vy, int nr,
                                 int nc) {
    const int nb = n / QK8_0;
    // 8 * sum(a) of every activation block, shared by all row groups.
    const int k_max_blocks = 4096;
    if (nb > k_max_blocks) {
        const lut_table t(k_signed_nibbles);
        ovra_gemv_lut4_8x8_q8_0(n, s, bs, vx, vy, nr, nc, t.v);
        return;
    }
    int32_t asum8[k_max_blocks];
    const block_q4_0x8* x = static_cast<const block_q4_0x8*>(vx);
    for (int r = 0; r < nr; ++r) {
        const block_q8_0* y = static_cast<const block_q8_0*>(vy) + (size_t)r * nb;
        for (int l = 0; l < nb; ++l) asum8[l] = q4_0_offset_sum(y[l].qs);
        if (vnni) {
            ovra_q4_0_gemv_groups_vnni(nb, s, x, y, asum8, nc);
        } else {
            q4_0_groups<q4_0_avx2>(nb, s, x, y, asum8, nc);
        }
        s += nc;
    }
}

LUT_KERNELS(iq4_nl_8x8, kvalues_iq4nl, lut4)
LUT_KERNELS(mxfp4_8x8, kvalues_mxfp4, lut4_e8m0)

#undef LUT_KERNELS

// ---- q4_K 8x8 ----

void ovra_gemm_q4_K_8x8_q8_K(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc) {
    const int nb = n / QK_K;
    const block_q4_Kx8* x = static_cast<const block_q4_Kx8*>(vx);
    const block_q8_Kx4* y = static_cast<const block_q8_Kx4*>(vy);
    const int nr4 = nr - nr % 4;
    const int anr = nr4 - nr4 % 16;
    for (int r = 0; r < anr; r += 16) {
        for (int g = 0; g < nc / 8; ++g) {
            q4k_gemm_tile<16>(nb, s + r * bs + 8 * g, bs, x + (size_t)g * nb, y + (size_t)(r / 4) * nb);
        }
    }
    for (int r = anr; r < nr4; r += 4) {
        for (int g = 0; g < nc / 8; ++g) {
            q4k_gemm_tile<4>(nb, s + r * bs + 8 * g, bs, x + (size_t)g * nb, y + (size_t)(r / 4) * nb);
        }
    }
}

void ovra_gemv_q4_K_8x8_q8_K(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc) {
    OVRA_UNUSED(bs);
    OVRA_UNUSED(nr);
    const int nb = n / QK_K;
    const block_q4_Kx8* x = static_cast<const block_q4_Kx8*>(vx);
    const block_q8_K* y = static_cast<const block_q8_K*>(vy);
    for (int g = 0; g < nc / 8; ++g) {
        __m256 F = _mm256_setzero_ps(), M = _mm256_setzero_ps();
        for (int l = 0; l < nb; ++l) {
            const block_q4_Kx8& b = x[(size_t)g * nb + l];
            const block_q8_K& a = y[l];
            q4k_scales ks;
            decode_q4k_scales(b.scales, ks);
            __m256i I = _mm256_setzero_si256(), Imin = _mm256_setzero_si256();
            for (int p = 0; p < 4; ++p) {
                q4k_pair w;
                unpack_q4k_pair(b.qs, p, ks, w);
                I = _mm256_add_epi32(I, q4k_pair_sums(w, a.qs + 64 * p, [](int e) { return e; }));
                const int16_t* gs = a.qsums + 4 * p;
                Imin = _mm256_add_epi32(Imin, q4k_pair_min(q4k_min_pairs(ks, p), gs[0] + gs[1], gs[2] + gs[3]));
            }
            const __m256 ad = _mm256_set1_ps(a.d);
            const __m256 d = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b.d)));
            const __m256 dmin = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b.dmin)));
            F = _mm256_fmadd_ps(_mm256_cvtepi32_ps(I), _mm256_mul_ps(ad, d), F);
            M = _mm256_fmadd_ps(_mm256_cvtepi32_ps(Imin), _mm256_mul_ps(ad, dmin), M);
        }
        _mm256_storeu_ps(s + 8 * g, _mm256_sub_ps(F, M));
    }
}
