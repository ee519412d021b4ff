// Tiled matrix product of K- and IQ-quantised weights: weights unpack into
// 8-bit tiles with integer sub-block scales, activations (Q8_K) are copied
// into a second tile, and exact integer tile products accumulate block by
// block into a float result tile, which is stored transposed into the output.
#include "tiled.h"

#include <stdlib.h>

#include <algorithm>

namespace {

inline float half(ovra_fp16_t h) { return ovra_fp16_to_fp32(h); }

// Reads through memcpy, so p needs no 4-byte alignment. The packed block fields are addressed as
// plain bytes here, and a cast to uint32_t* would bring in alignment and aliasing rules.
inline uint32_t rd32(const void* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline uint16_t rd16(const void* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// Common frame of the dequantisers: block i outer, row j inner.
template <typename B, int S, typename F>
void dequant_frame(const void* src, int64_t row_stride, int n_rows, tiled_weight_tile* wt, int nblk, F fill) {
    // Codes, sub-scales and sub-terms are indexed by row first (j * nblk + i), but the float
    // scales by block first (i * 16 + j), so the scales of adjacent rows of one block lie side by
    // side. With nblk above 1 a block has just 16 scale places, so n_rows must then stay at 16 or
    // less; with nblk == 1 it may go up to TILED_TILE_ROWS.
    OVRA_ASSERT(n_rows <= TILED_TILE_ROWS);
    const B* base = static_cast<const B*>(src);
    for (int i = 0; i < nblk; ++i) {
        for (int j = 0; j < n_rows; ++j) {
            // row_stride counts blocks of type B, not bytes, because it is added to a typed
            // pointer.
            const B* b = base + j * row_stride + i;
            const int idx = j * nblk + i;
            // A fill that has no minimums leaves w_sub_term and w_min_scale untouched, so those
            // entries keep whatever an earlier use of the tile put there. For the types that run
            // comp_sums the first sub-term of each row and block is written afterwards.
            fill(*b, wt->w_codes + idx * 256, wt->w_sub_scale + idx * S, wt->w_sub_term + idx * S,
                 &wt->w_scale[i * 16 + j], &wt->w_min_scale[i * 16 + j]);
        }
    }
}

// 6-bit scale and minimum of sub-block k of a Q4_K/Q5_K block.
inline void k4_scale_min(const uint8_t* q, int k, int* sc, int* mn) {
    // Twelve bytes carry eight pairs of 6-bit numbers. Pairs 0 to 3 sit in the low six bits of
    // bytes 0 to 7; pairs 4 to 7 take their low nibbles from bytes 8 to 11 and their upper two
    // bits from the top of bytes 0 to 7. For k = 5, q[9] = 0xA7, q[1] = 0xC0 and q[5] = 0x40 give
    // scale 7 + 48 = 55 and minimum 10 + 16 = 26.
    if (k < 4) {
        *sc = q[k] & 63;
        *mn = q[k + 4] & 63;
    } else {
        *sc = (q[k + 4] & 0x0F) | ((q[k - 4] >> 6) << 4);
        *mn = (q[k + 4] >> 4) | ((q[k] >> 6) << 4);
    }
}

// Eight grid magnitudes, negated where bit p of the sign pattern is set, as
// codes (value + 128).
inline void grid8_codes(uint8_t* out, const uint8_t* mag, uint8_t signs) {
    // Each of the low eight bytes tests its own bit of signs. The upper eight test nothing and so
    // compare as equal, which does no harm because only the low half is stored.
    const __m128i bits = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, (char)0x80, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i neg = _mm_cmpeq_epi8(_mm_and_si128(_mm_set1_epi8((char)signs), bits), bits);
    const __m128i m = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(mag));
    // With neg = -1 the xor and subtraction form the two's complement negation; with neg = 0 they
    // change nothing. The final xor with 0x80 adds 128 modulo 256, so magnitude 25 becomes code
    // 153, or 103 when its sign bit is set.
    const __m128i v = _mm_sub_epi8(_mm_xor_si128(m, neg), neg);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_xor_si128(v, _mm_set1_epi8((char)0x80)));
}

// 8 g + 128 + delta for eight grid values g in {-1, 0, +1}.
inline void iq1_codes(uint8_t* out, uint64_t grid, int delta) {
    const __m128i g = _mm_cvtsi64_si128((long long)grid);
    // _mm_sign_epi8 yields 8, 0 or -8 by the sign of each grid byte, so no multiplication is
    // needed. With delta = 1 the codes are 121, 129 and 137; with delta = -1 they are 119, 127 and
    // 135.
    const __m128i v = _mm_sign_epi8(_mm_set1_epi8(8), g);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_add_epi8(v, _mm_set1_epi8((char)(128 + delta))));
}

// Element 128h + 32g + l: bits 2g, 2g+1 of qs[32h + l], and with a high mask
// bit 4h + g of hmask[l] as the third bit.
inline void two_bit_codes(const uint8_t* qs, const uint8_t* hmask, uint8_t* codes) {
    const __m256i m2 = _mm256_set1_epi8(3), one = _mm256_set1_epi8(1);
    const __m256i hm = hmask ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hmask)) : _mm256_setzero_si256();
    for (int h = 0; h < 2; ++h) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs + 32 * h));
        for (int g = 0; g < 4; ++g) {
            // AVX2 has no byte shift, so 16-bit lanes are shifted and bits of the neighbouring
            // byte slip in; the mask removes them. It has to come after the shift.
            __m256i c = _mm256_and_si256(_mm256_srli_epi16(v, 2 * g), m2);
            if (hmask) {
                // One 32-byte mask serves all 256 elements: bits 0 to 3 of each byte belong to the
                // first half of the block, bits 4 to 7 to the second. The bit has weight 4, so low
                // bits 2 with a set high bit give code 6.
                const __m256i hb = _mm256_and_si256(_mm256_srli_epi16(hm, 4 * h + g), one);
                c = _mm256_or_si256(c, _mm256_slli_epi16(hb, 2));
            }
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + 128 * h + 32 * g), c);
        }
    }
}

}  // namespace

// ---- dequantisers ----

void tiled_dequant_q2_K(const void* src, int64_t row_stride, int n_rows, tiled_weight_tile* wt, int nblk) {
    // The codes stay unsigned from 0 to 3. The minimums are kept apart in w_sub_term and are
    // applied in the dot product through the activation group sums, so this type must not run
    // comp_sums, which would overwrite them.
    dequant_frame<block_q2_K, 16>(src, row_stride, n_rows, wt, nblk,
                                  [](const block_q2_K& b, uint8_t* codes, int32_t* sc, int32_t* mn, float* ws,
                                     float* wm) {
                                      *ws = half(b.dm[0]);
                                      *wm = half(b.dm[1]);
                                      for (int k = 0; k < 16; ++k) {
                                          sc[k] = b.scales[k] & 0x0F;
                                          mn[k] = b.scales[k] >> 4;
                                      }
                                      two_bit_codes(b.qs, nullptr, codes);
                                  });
}

void tiled_dequant_q3_K(const void* src, int64_t row_stride, int n_rows, tiled_weight_tile* wt, int nblk) {
    dequant_frame<block_q3_K, 16>(src, row_stride, n_rows, wt, nblk,
                                  [](const block_q3_K& b, uint8_t* codes, int32_t* sc, int32_t*, float* ws, float*) {
                                      *ws = half(b.d);
                                      for (int k = 0; k < 16; ++k) {
                                          // The low nibbles of scales 0 to 7 are the lower halves
                                          // of bytes 0 to 7, and those of scales 8 to 15 the upper
                                          // halves of the same bytes. Bytes 8 to 11 hold the two
                                          // high bits, four scales to a byte.
                                          const int lo = k < 8 ? b.scales[k] & 0x0F : b.scales[k - 8] >> 4;
                                          const int hi = (b.scales[8 + k % 4] >> (2 * (k / 4))) & 3;
                                          // The stored six bits are offset by 32, which gives
                                          // signed scales from -32 to 31: nibble 5 with high bits
                                          // 2 is 37, hence scale 5.
                                          sc[k] = (lo | hi << 4) - 32;
                                      }
                                      // Codes run from 0 to 7 and stand for code - 4. The offset
                                      // is not removed here; both comp_sums and the dot product
                                      // take it off with their bias of 4.
                                      two_bit_codes(b.qs, b.hmask, codes);
                                  });
}

namespace {

inline void q4_K_codes(const uint8_t* qs, uint8_t* codes) {
    const __m256i mask = _mm256_set1_epi8(0x0F);
    for (int f = 0; f < 4; ++f) {
        // Each run of 32 bytes holds 64 elements: the low nibbles are the first 32, the high
        // nibbles the next 32. Element 40 is thus the high nibble of byte 8.
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs + 32 * f));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + 64 * f), _mm256_and_si256(v, mask));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + 64 * f + 32),
                            _mm256_and_si256(_mm256_srli_epi16(v, 4), mask));
    }
}

}  // namespace

void tiled_dequant_q4_K(const void* src, int64_t row_stride, int n_rows, tiled_weight_tile* wt, int nblk) {
    dequant_frame<block_q4_K, 8>(src, row_stride, n_rows, wt, nblk,
                                 [](const block_q4_K& b, uint8_t* codes, int32_t* sc, int32_t* mn, float* ws,
                                    float* wm) {
                                     *ws = half(b.dm[0]);
                                     *wm = half(b.dm[1]);
                                     for (int k = 0; k < 8; ++k) {
                                         int s, m;
                                         k4_scale_min(b.scales, k, &s, &m);
                                         sc[k] = s;
                                         mn[k] = m;
                                     }
                                     q4_K_codes(b.qs, codes);
                                 });
}

void tiled_dequant_q5_K(const void* src, int64_t row_stride, int n_rows, tiled_weight_tile* wt, int nblk) {
    dequant_frame<block_q5_K, 8>(src, row_stride, n_rows, wt, nblk,
                                 [](const block_q5_K& b, uint8_t* codes, int32_t* sc, int32_t* mn, float* ws,
                                    float* wm) {
                                     *ws = half(b.dm[0]);
                                     *wm = half(b.dm[1]);
                                     for (int k = 0; k < 8; ++k) {
                                         int s, m;
                                         k4_scale_min(b.scales, k, &s, &m);
                                         sc[k] = s;
                                         mn[k] = m;
                                     }
                                     // The lower four bits have the Q4_K layout, so they are
                                     // written first and the loop below ORs the fifth bit into the
                                     // stored codes. The order matters, since q4_K_codes
                                     // overwrites its whole output.
                                     q4_K_codes(b.qs, codes);
                                     // Bit g of qh[l] is the fifth bit of element 32g + l.
                                     const __m256i qh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.qh));
                                     const __m256i one = _mm256_set1_epi8(1);
                                     for (int g = 0; g < 8; ++g) {
                                         __m256i* c = reinterpret_cast<__m256i*>(codes + 32 * g);
                                         // qh has eight bits for each of 32 positions, one bit per
                                         // run of 32 elements. Shifted left by 4 it adds 16, so
                                         // low nibble 9 with the bit set becomes code 25.
                                         const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(qh, g), one);
                                         _mm256_storeu_si256(c, _mm256_or_si256(_mm256_loadu_si256(c),
                                                                                _mm256_slli_epi16(hi, 4)));
                                     }
                                 });
}

void tiled_dequant_q6_K(const void* src, int64_t row_stride, int n_rows, tiled_weight_tile* wt, int nblk) {
    dequant_frame<block_q6_K, 16>(src, row_stride, n_rows, wt, nblk,
                                  [](const block_q6_K& b, uint8_t* codes, int32_t* sc, int32_t*, float* ws, float*) {
                                      *ws = half(b.d);
                                      for (int k = 0; k < 16; ++k) sc[k] = b.scales[k];
                                      const __m256i m4 = _mm256_set1_epi8(0x0F), m2 = _mm256_set1_epi8(3);
                                      // Each half of 128 elements uses 64 bytes of low nibbles and
                                      // 32 bytes of high bit pairs.
                                      for (int h = 0; h < 2; ++h) {
                                          const __m256i ql0 = _mm256_loadu_si256(
                                              reinterpret_cast<const __m256i*>(b.ql + 64 * h));
                                          const __m256i ql1 = _mm256_loadu_si256(
                                              reinterpret_cast<const __m256i*>(b.ql + 64 * h + 32));
                                          const __m256i qh = _mm256_loadu_si256(
                                              reinterpret_cast<const __m256i*>(b.qh + 32 * h));
                                          // The order of this array follows the element order: the
                                          // low nibbles of both vectors come before the high
                                          // nibbles of either. Entry g pairs with bits 2g and 2g+1
                                          // of qh, so swapping entries would join low and high
                                          // bits of different elements.
                                          const __m256i lo[4] = {_mm256_and_si256(ql0, m4), _mm256_and_si256(ql1, m4),
                                                                 _mm256_and_si256(_mm256_srli_epi16(ql0, 4), m4),
                                                                 _mm256_and_si256(_mm256_srli_epi16(ql1, 4), m4)};
                                          for (int g = 0; g < 4; ++g) {
                                              const __m256i hi =
                                                  _mm256_and_si256(_mm256_srli_epi16(qh, 2 * g), m2);
                                              // Codes run from 0 to 63 and stand for code - 32;
                                              // the bias of 32 in comp_sums and the dot product
                                              // removes the offset.
                                              const __m256i c = _mm256_or_si256(lo[g], _mm256_slli_epi16(hi, 4));
                                              _mm256_storeu_si256(
                                                  reinterpret_cast<__m256i*>(codes + 128 * h + 32 * g), c);
                                          }
                                      }
                                  });
}

void tiled_dequant_iq2_xxs(const void* src, int64_t row_stride, int n_rows, tiled_weight_tile* wt, int nblk) {
    dequant_frame<block_iq2_xxs, 8>(src, row_stride, n_rows, wt, nblk,
                                    [](const block_iq2_xxs& b, uint8_t* codes, int32_t* sc, int32_t*, float* ws,
                                       float*) {
                                        *ws = half(b.d) * 0.125f;
                                        const uint8_t* q = reinterpret_cast<const uint8_t*>(b.qs);
                                        for (int k = 0; k < 8; ++k) {
                                            // Each sub-block of 32 elements has two words. a0
                                            // holds four 8-bit grid indices; a1 holds four 7-bit
                                            // sign indices in bits 0 to 27 and the 4-bit scale in
                                            // bits 28 to 31.
                                            const uint32_t a0 = rd32(q + 8 * k), a1 = rd32(q + 8 * k + 4);
                                            for (int t = 0; t < 4; ++t) {
                                                const uint64_t g = iq2xxs_grid[(a0 >> (8 * t)) & 0xFF];
                                                // Each grid entry supplies eight magnitudes as the
                                                // bytes of a 64-bit word. Seven stored bits pick an
                                                // eight-bit sign pattern from ksigns_even.
                                                grid8_codes(codes + 32 * k + 8 * t, reinterpret_cast<const uint8_t*>(&g),
                                                            ksigns_even[(a1 >> (7 * t)) & 127]);
                                            }
                                            sc[k] = 2 * (int)(a1 >> 28) + 1;
                                        }
                                    });
}

void tiled_dequant_iq2_xs(const void* src, int64_t row_stride, int n_rows, tiled_weight_tile* wt, int nblk) {
    dequant_frame<block_iq2_xs, 16>(src, row_stride, n_rows, wt, nblk,
                                    [](const block_iq2_xs& b, uint8_t* codes, int32_t* sc, int32_t*, float* ws,
                                       float*) {
                                        *ws = half(b.d) * 0.125f;
                                        for (int k = 0; k < 8; ++k) {
                                            for (int t = 0; t < 4; ++t) {
                                                // Each 16-bit word describes eight elements: the low
                                                // nine bits are the grid index, the top seven the
                                                // sign index.
                                                const uint16_t q = rd16(&b.qs[4 * k + t]);
                                                const uint64_t g = iq2xs_grid[q & 511];
                                                grid8_codes(codes + 32 * k + 8 * t, reinterpret_cast<const uint8_t*>(&g),
                                                            ksigns_even[q >> 9]);
                                            }
                                            // There is one nibble per 16 elements, so the low one
                                            // covers groups t = 0 and 1 of this run of 32 and the
                                            // high one covers t = 2 and 3. That is why this type
                                            // has 16 sub-scales where IQ2_XXS has 8.
                                            sc[2 * k] = 2 * (b.scales[k] & 0x0F) + 1;
                                            sc[2 * k + 1] = 2 * (b.scales[k] >> 4) + 1;
                                        }
                                    });
}

void tiled_dequant_iq2_s(const void* src, int64_t row_stride, int n_rows, tiled_weight_tile* wt, int nblk) {
    dequant_frame<block_iq2_s, 16>(src, row_stride, n_rows, wt, nblk,
                                   [](const block_iq2_s& b, uint8_t* codes, int32_t* sc, int32_t*, float* ws,
                                      float*) {
                                       *ws = half(b.d) * 0.125f;
                                       for (int k = 0; k < 8; ++k) {
                                           for (int t = 0; t < 4; ++t) {
                                               // The grid index has ten bits: a byte from qs and
                                               // two bits from qh[k], whose four pairs serve the
                                               // four groups. The signs are full bytes that start
                                               // at qs[32], so no sign table is used.
                                               const int index = b.qs[4 * k + t] | (((b.qh[k] >> (2 * t)) & 3) << 8);
                                               const uint64_t g = iq2s_grid[index];
                                               grid8_codes(codes + 32 * k + 8 * t, reinterpret_cast<const uint8_t*>(&g),
                                                           b.qs[32 + 4 * k + t]);
                                           }
                                           sc[2 * k] = 2 * (b.scales[k] & 0x0F) + 1;
                                           sc[2 * k + 1] = 2 * (b.scales[k] >> 4) + 1;
                                       }
                                   });
}

void tiled_dequant_iq3_xxs(const void* src, int64_t row_stride, int n_rows, tiled_weight_tile* wt, int nblk) {
    dequant_frame<block_iq3_xxs, 8>(src, row_stride, n_rows, wt, nblk,
                                    [](const block_iq3_xxs& b, uint8_t* codes, int32_t* sc, int32_t*, float* ws,
                                       float*) {
                                        *ws = half(b.d) * 0.25f;
                                        for (int k = 0; k < 8; ++k) {
                                            // The first 64 bytes of qs are grid indices; the eight
                                            // words behind them carry four 7-bit sign indices and
                                            // a 4-bit scale each.
                                            const uint32_t w = rd32(b.qs + 64 + 4 * k);
                                            for (int t = 0; t < 4; ++t) {
                                                uint8_t mag[8];
                                                // Here a grid entry has just four magnitudes, so two
                                                // entries are joined to make the eight that
                                                // grid8_codes takes with one sign pattern.
                                                const uint32_t g0 = iq3xxs_grid[b.qs[8 * k + 2 * t]];
                                                const uint32_t g1 = iq3xxs_grid[b.qs[8 * k + 2 * t + 1]];
                                                memcpy(mag, &g0, 4);
                                                memcpy(mag + 4, &g1, 4);
                                                grid8_codes(codes + 32 * k + 8 * t, mag, ksigns_even[(w >> (7 * t)) & 127]);
                                            }
                                            sc[k] = 2 * (int)(w >> 28) + 1;
                                        }
                                    });
}

void tiled_dequant_iq3_s(const void* src, int64_t row_stride, int n_rows, tiled_weight_tile* wt, int nblk) {
    dequant_frame<block_iq3_s, 8>(src, row_stride, n_rows, wt, nblk,
                                  [](const block_iq3_s& b, uint8_t* codes, int32_t* sc, int32_t*, float* ws, float*) {
                                      *ws = half(b.d);
                                      for (int k = 0; k < 8; ++k) {
                                          uint8_t mag[32];
                                          for (int n = 0; n < 8; ++n) {
                                              // Bit n of qh[k] is the ninth bit of index n. All 32
                                              // magnitudes of the run are gathered first, because
                                              // the signs come in groups of eight while the grid
                                              // entries come in fours.
                                              const uint32_t g = iq3s_grid[b.qs[8 * k + n] | (((b.qh[k] >> n) & 1) << 8)];
                                              memcpy(mag + 4 * n, &g, 4);
                                          }
                                          for (int t = 0; t < 4; ++t) {
                                              grid8_codes(codes + 32 * k + 8 * t, mag + 8 * t, b.signs[4 * k + t]);
                                          }
                                          // One byte of scales serves two runs of 32, the even run
                                          // in the low nibble. A nibble of 6 gives the odd scale
                                          // 13.
                                          sc[k] = 2 * ((b.scales[k / 2] >> (4 * (k % 2))) & 0x0F) + 1;
                                      }
                                  });
}

void tiled_dequant_iq1_s(const void* src, int64_t row_stride, int n_rows, tiled_weight_tile* wt, int nblk) {
    dequant_frame<block_iq1_s, 8>(src, row_stride, n_rows, wt, nblk,
                                  [](const block_iq1_s& b, uint8_t* codes, int32_t* sc, int32_t*, float* ws, float*) {
                                      *ws = half(b.d) * 0.125f;
                                      for (int k = 0; k < 8; ++k) {
                                          // One 16-bit word serves 32 elements: bits 0 to 11 are
                                          // the upper three index bits of the four groups, bits 12
                                          // to 14 the scale, and bit 15 the sign of delta, which
                                          // all four groups share.
                                          const uint16_t qh = rd16(&b.qh[k]);
                                          const int delta = (qh & 0x8000) ? -1 : 1;
                                          for (int t = 0; t < 4; ++t) {
                                              const int index = b.qs[4 * k + t] | (((qh >> (3 * t)) & 7) << 8);
                                              iq1_codes(codes + 32 * k + 8 * t, iq1s_grid[index], delta);
                                          }
                                          sc[k] = 2 * ((qh >> 12) & 7) + 1;
                                      }
                                  });
}

void tiled_dequant_iq1_m(const void* src, int64_t row_stride, int n_rows, tiled_weight_tile* wt, int nblk) {
    dequant_frame<block_iq1_m, 16>(src, row_stride, n_rows, wt, nblk,
                                   [](const block_iq1_m& b, uint8_t* codes, int32_t* sc, int32_t*, float* ws,
                                      float*) {
                                       uint16_t w[4];
                                       for (int i = 0; i < 4; ++i) w[i] = rd16(b.scales + 2 * i);
                                       // The block has no field of its own for the float scale:
                                       // its 16 bits are spread over the top nibbles of the four
                                       // scale words, lowest nibble in w[0]. The other twelve bits
                                       // of each word are four 3-bit sub-scales.
                                       const uint16_t d = (uint16_t)((w[0] >> 12) | ((w[1] >> 12) << 4) |
                                                                     ((w[2] >> 12) << 8) | ((w[3] >> 12) << 12));
                                       *ws = half(d) * 0.125f;
                                       for (int k = 0; k < 8; ++k) {
                                           for (int t = 0; t < 4; ++t) {
                                               // Each group of eight has its own nibble: three high
                                               // index bits and, in bit 3, its own delta sign,
                                               // which in IQ1_S is shared by the whole run of 32.
                                               const int n = (b.qh[2 * k + t / 2] >> (4 * (t % 2))) & 0x0F;
                                               const int index = b.qs[4 * k + t] | ((n & 7) << 8);
                                               iq1_codes(codes + 32 * k + 8 * t, iq1s_grid[index], (n & 8) ? -1 : 1);
                                           }
                                           // Each word serves two runs of 32 with two scales each.
                                           // For k = 3 that is w[1], with bits 6 to 8 for the
                                           // first 16 elements and bits 9 to 11 for the last 16.
                                           const int sh = 6 * (k % 2);
                                           sc[2 * k] = 2 * ((w[k / 2] >> sh) & 7) + 1;
                                           sc[2 * k + 1] = 2 * ((w[k / 2] >> (sh + 3)) & 7) + 1;
                                       }
                                   });
}

void tiled_dequant_iq4_xs(const void* src, int64_t row_stride, int n_rows, tiled_weight_tile* wt, int nblk) {
    dequant_frame<block_iq4_xs, 8>(src, row_stride, n_rows, wt, nblk,
                                   [](const block_iq4_xs& b, uint8_t* codes, int32_t* sc, int32_t*, float* ws,
                                      float*) {
                                       *ws = half(b.d);
                                       const uint16_t sh = rd16(&b.scales_h);
                                       // The signed value table is shifted to value + 128 once, so
                                       // the shuffles below produce codes directly. The indices
                                       // must be masked to four bits, since _mm_shuffle_epi8
                                       // returns zero for an index byte with its top bit set.
                                       const __m128i table = _mm_xor_si128(
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(kvalues_iq4nl)),
                                           _mm_set1_epi8((char)0x80));
                                       const __m128i m4 = _mm_set1_epi8(0x0F);
                                       for (int k = 0; k < 8; ++k) {
                                           const __m128i q =
                                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.qs + 16 * k));
                                           _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + 32 * k),
                                                            _mm_shuffle_epi8(table, _mm_and_si128(q, m4)));
                                           _mm_storeu_si128(
                                               reinterpret_cast<__m128i*>(codes + 32 * k + 16),
                                               _mm_shuffle_epi8(table, _mm_and_si128(_mm_srli_epi16(q, 4), m4)));
                                           const int lo = (b.scales_l[k / 2] >> (4 * (k % 2))) & 0x0F;
                                           const int hi = (sh >> (2 * k)) & 3;
                                           // Six bits, four from scales_l and two from scales_h,
                                           // are offset by 32 to give a signed scale from -32 to
                                           // 31.
                                           sc[k] = (lo | hi << 4) - 32;
                                       }
                                   });
}

// ---- activation packing ----

void tiled_pack_src1(const block_q8_K* const* rows, int n_rows, tiled_act_tile* at, int first_block, int nblk) {
    OVRA_ASSERT(n_rows <= TILED_TILE_ROWS);
    // The row count is rounded up to a multiple of 16 because the dot product handles 16
    // activation rows in each call. The extra rows get zero quants, zero sums and a zero scale: 20
    // rows are packed as 32.
    const int R = (n_rows + 15) / 16 * 16;
    for (int i = 0; i < nblk; ++i) {
        for (int c = 0; c < R; ++c) {
            int8_t* q = at->a_quants + (c * nblk + i) * 256;
            const bool real = c < n_rows;
            const block_q8_K* b = real ? rows[c] + first_block + i : nullptr;
            // The quants are copied, not referenced, because tiled_flip_sign changes them in place
            // and the source rows are shared with other threads.
            if (real) memcpy(q, b->qs, 256);
            else memset(q, 0, 256);
            for (int m = 0; m < 16; ++m) {
                // Both layouts put the sums of one group for neighbouring rows side by side, so
                // tile_dot can load eight at once. With one block there is room for 256 rows per
                // group; with more, each block has 16 groups of 16 rows. tile_dot picks its layout
                // by the same test on nblk, so the two must change together.
                const int g = nblk == 1 ? m * 256 + c : i * 256 + m * 16 + c;
                at->a_group_sums[g] = real ? (int32_t)b->qsums[m] : 0;
            }
            at->a_scale[i * 16 + c] = real ? b->d : 0.0f;
        }
    }
}

// ---- integer tile arithmetic ----

namespace {

template <int SP>
void comp_sums(tiled_weight_tile* wt, int n_rows, int nblk, int bias, bool on) {
    // The return leaves w_sub_term alone, which the types with minimums rely on, as they keep them
    // in that array.
    if (!on) return;
    const int S = 256 / SP;
    for (int i = 0; i < nblk; ++i) {
        for (int j = 0; j < n_rows; ++j) {
            const int idx = j * nblk + i;
            const uint8_t* codes = wt->w_codes + idx * 256;
            const int32_t* sc = wt->w_sub_scale + idx * S;
            int32_t term = 0;
            for (int k = 0; k < S; ++k) {
                int32_t sum = 0;
                for (int e = 0; e < SP; ++e) sum += codes[k * SP + e];
                // Taking SP * bias off the code sum gives the sum of the signed weights. For 16
                // codes of 5 with bias 4 that is 80 - 64 = 16, and with scale 3 it adds 48 to the
                // term.
                term += sc[k] * (sum - SP * bias);
            }
            // A flipped quant is a + 128, so its product sum with the weights exceeds the true one
            // by 128 times the scaled weight sum. That excess is stored in the first sub-term of
            // the row and block, where METHOD 2 of tile_dot reads it; a term of 48 is stored as
            // 6144.
            wt->w_sub_term[idx * S] = term * 128;
        }
    }
}

// Lane c: the sum of the eight lanes of v[c].
inline __m256i hsum8_i32(const __m256i v[8]) {
    const __m256i t0 = _mm256_hadd_epi32(v[0], v[1]), t1 = _mm256_hadd_epi32(v[2], v[3]);
    const __m256i t2 = _mm256_hadd_epi32(v[4], v[5]), t3 = _mm256_hadd_epi32(v[6], v[7]);
    // _mm256_hadd_epi32 works within each 128-bit lane, so u0 holds the low-half sums of v[0] to
    // v[3] in its low lane and their high-half sums in its high lane; u1 does the same for v[4] to
    // v[7]. The two permutes line up the halves, and the addition completes each sum in the order
    // of c.
    const __m256i u0 = _mm256_hadd_epi32(t0, t1), u1 = _mm256_hadd_epi32(t2, t3);
    return _mm256_add_epi32(_mm256_permute2x128_si256(u0, u1, 0x20), _mm256_permute2x128_si256(u0, u1, 0x31));
}

// float(d - t) for int32 lanes d and one t, rounded once: the difference can
// need 33 bits (weight bytes from a file can put the correction term anywhere
// in 32 bits) and is exact in double.
inline __m256 float_of_difference(__m256i d, int32_t t) {
    const __m256d tv = _mm256_set1_pd((double)t);
    const __m128 lo = _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(d)), tv));
    const __m128 hi = _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(d, 1)), tv));
    return _mm256_set_m128(hi, lo);
}

// METHOD 1: unsigned codes against signed quants, minimums through group sums;
// 2: signed codes - BIAS against flipped quants, less the compensation;
// 3: sign transfer of code - 128 onto the quants.
// One weight row against eight activation rows at a time: the weight bytes
// and scales of a step are loaded once for the eight, whose sums stay in
// eight accumulators and meet the float scales eight results at a time.
template <int METHOD, int S, int BIAS, bool SINGLE>
void tile_dot(const tiled_weight_tile* wt, const tiled_act_tile* at, int w_row0, int a_row0, int nblk_in, int blk_in,
              float* result, int ldr) {
    // In the SINGLE form the block count and index are constants, so strides and layout tests are
    // settled at compile time. The arguments nblk_in and blk_in are then ignored.
    const int nblk = SINGLE ? 1 : nblk_in;
    const int blk = SINGLE ? 0 : blk_in;
    const size_t a_stride = (size_t)nblk * 256;
    // The tile is fixed at 16 by 16, even when fewer weight rows or activation rows are filled.
    // Results in the surplus rows and columns carry no meaning, and the store functions leave them
    // out through their rows and columns arguments.
    for (int r = 0; r < 16; ++r) {
        const int w = w_row0 + r;
        const int idx = w * nblk + blk;
        const uint8_t* wc = wt->w_codes + idx * 256;
        const int32_t* ss = wt->w_sub_scale + idx * S;
        const __m256 ws = _mm256_set1_ps(wt->w_scale[blk * 16 + w]);
        for (int c0 = 0; c0 < 16; c0 += 8) {
            const int a0 = a_row0 + c0;
            const int8_t* aq = at->a_quants + ((size_t)a0 * nblk + blk) * 256;
            __m256i acc[8];
            for (int c = 0; c < 8; ++c) acc[c] = _mm256_setzero_si256();
            for (int t = 0; t < 8; ++t) {
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wc + 32 * t));
                // Elements 32t to 32t + 15 lie in the low 128-bit lane and the rest in the high
                // one, so two sub-blocks of 16 need a different scale in each lane. With S == 8
                // one scale covers the whole vector. The scales must fit in 16 bits for the
                // multiply-add below.
                const __m256i scv = S == 16 ? _mm256_set_m128i(_mm_set1_epi16((short)ss[2 * t + 1]),
                                                               _mm_set1_epi16((short)ss[2 * t]))
                                            : _mm256_set1_epi16((short)ss[t]);
                __m256i wv, uv = v;
                if (METHOD == 1) {
                    wv = v;
                } else if (METHOD == 2) {
                    wv = _mm256_sub_epi8(v, _mm256_set1_epi8((char)BIAS));
                } else {
                    wv = _mm256_xor_si256(v, _mm256_set1_epi8((char)0x80));
                    // The sign of wv applied to itself gives its magnitude, which is the unsigned
                    // operand of the multiply. The sign is moved to the activation quant below, so
                    // the product stays the same: -5 * 7 is computed as 5 * -7.
                    uv = _mm256_sign_epi8(wv, wv);
                }
                for (int c = 0; c < 8; ++c) {
                    const __m256i av =
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(aq + c * a_stride + 32 * t));
                    __m256i p;
                    // _mm256_maddubs_epi16 takes its first operand as unsigned and its second as
                    // signed, hence the swapped order between the methods. It saturates the sum of
                    // two products at 32767: METHOD 2 has activations up to 255 and so allows
                    // weight magnitudes up to 64, while METHOD 3 takes 127 on both sides, as 2 *
                    // 127 * 127 = 32258.
                    if (METHOD == 1) p = _mm256_maddubs_epi16(wv, av);
                    else if (METHOD == 2) p = _mm256_maddubs_epi16(av, wv);
                    else p = _mm256_maddubs_epi16(uv, _mm256_sign_epi8(av, wv));
                    // The scale multiplies the 16-bit pair sums and widens them to 32 bits, so all
                    // sub-blocks can be added up in one accumulator before any float arithmetic.
                    acc[c] = _mm256_add_epi32(acc[c], _mm256_madd_epi16(p, scv));
                }
            }
            const __m256i D = hsum8_i32(acc);
            const __m256 as = _mm256_loadu_ps(at->a_scale + blk * 16 + a0);
            float* out = result + w * ldr + a0;
            __m256 add;
            if (METHOD == 1) {
                // Group sums of the eight rows lie side by side.
                const int32_t* g = at->a_group_sums + (nblk == 1 ? a0 : blk * 256 + a0);
                // The step from one group to the next follows the layout that tiled_pack_src1
                // chose: 256 for a single block, 16 otherwise.
                const int g_step = nblk == 1 ? 256 : 16;
                auto gv = [&](int m) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g + m * g_step)); };
                const int32_t* mins = wt->w_sub_term + idx * S;
                __m256i M = _mm256_setzero_si256();
                for (int k = 0; k < S; ++k) {
                    // Activation sums are kept per 16 elements. Types with 32-element sub-blocks
                    // have one minimum for two such groups, so the two sums are added first.
                    const __m256i gs = S == 16 ? gv(k) : _mm256_add_epi32(gv(2 * k), gv(2 * k + 1));
                    M = _mm256_add_epi32(M, _mm256_mullo_epi32(_mm256_set1_epi32(mins[k]), gs));
                }
                const __m256 wm = _mm256_set1_ps(wt->w_min_scale[blk * 16 + w]);
                const __m256 x = _mm256_mul_ps(_mm256_cvtepi32_ps(D), ws);
                const __m256 y = _mm256_mul_ps(_mm256_cvtepi32_ps(M), wm);
                // The weight is ws * scale * code - wm * minimum, so the minimum part needs just
                // the sum of the activations, not each element. Both parts are finished in
                // integers and share the activation scale.
                add = _mm256_mul_ps(_mm256_sub_ps(x, y), as);
            } else if (METHOD == 2) {
                // The excess of 128 per activation element is taken off before scaling. Its term
                // is read from the first sub-term of the row and block, so comp_sums must have run
                // on this tile after the dequantiser, and the activation rows must be flipped.
                const __m256 x = _mm256_mul_ps(float_of_difference(D, wt->w_sub_term[idx * S]), ws);
                add = _mm256_mul_ps(x, as);
            } else {
                add = _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(D), ws), as);
            }
            // The product is added to what the tile holds, which is how the blocks along a row
            // accumulate. The caller has to clear the result tile before the first block.
            _mm256_storeu_ps(out, _mm256_add_ps(_mm256_loadu_ps(out), add));
        }
    }
}

}  // namespace

// The suffix is the number of elements per sub-block, not the number of sub-blocks: this one goes
// with kinds that have 16 sub-scales, the 32 version with kinds that have 8.
void tiled_comp_sums_16(tiled_weight_tile* wt, int n_rows, int nblk, int bias, bool on) {
    comp_sums<16>(wt, n_rows, nblk, bias, on);
}

void tiled_comp_sums_32(tiled_weight_tile* wt, int n_rows, int nblk, int bias, bool on) {
    comp_sums<32>(wt, n_rows, nblk, bias, on);
}

void tiled_flip_sign(tiled_act_tile* at, int first_row, int nblk, bool on) {
    // Xor with 0x80 turns a signed quant into the unsigned byte q + 128: -3 becomes 125. A second
    // call would undo the first, so each strip of 16 rows must be flipped exactly once after each
    // packing. The group sums are not adjusted.
    if (!on) return;
    int8_t* p = at->a_quants + (size_t)first_row * nblk * 256;
    const __m256i x = _mm256_set1_epi8((char)0x80);
    for (int i = 0; i < 16 * nblk * 256; i += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i), _mm256_xor_si256(v, x));
    }
}

// Makes three functions per family: the single-block and multi-block forms of tile_dot, and one
// with the same signature that picks between them by nblk.
#define TILED_DEFINE_DOT(family, METHOD, S, BIAS)                                                                  \
    void tiled_dot_##family##_single(const tiled_weight_tile* wt, const tiled_act_tile* at, int w_row0, int a_row0, \
                                     int nblk, int blk, float* result, int ldr) {                                  \
        tile_dot<METHOD, S, BIAS, true>(wt, at, w_row0, a_row0, nblk, blk, result, ldr);                           \
    }                                                                                                              \
    void tiled_dot_##family##_multi(const tiled_weight_tile* wt, const tiled_act_tile* at, int w_row0, int a_row0,  \
                                    int nblk, int blk, float* result, int ldr) {                                   \
        tile_dot<METHOD, S, BIAS, false>(wt, at, w_row0, a_row0, nblk, blk, result, ldr);                          \
    }                                                                                                              \
    void tiled_dot_##family(const tiled_weight_tile* wt, const tiled_act_tile* at, int w_row0, int a_row0, int nblk, \
                            int blk, float* result, int ldr) {                                                     \
        if (nblk == 1) tiled_dot_##family##_single(wt, at, w_row0, a_row0, nblk, blk, result, ldr);                \
        else tiled_dot_##family##_multi(wt, at, w_row0, a_row0, nblk, blk, result, ldr);                           \
    }
// The numbers are method, sub-blocks per block and bias. The bias must equal the one in the
// matching TILED_KIND entry, or the compensation would not fit the products. The q4_K family also
// serves Q5_K, whose codes go up to 31 but are laid out alike.
TILED_DEFINE_DOT(q2_K, 1, 16, 0)
TILED_DEFINE_DOT(q4_K, 1, 8, 0)
TILED_DEFINE_DOT(q3_K, 2, 16, 4)
TILED_DEFINE_DOT(q6_K, 2, 16, 32)
TILED_DEFINE_DOT(iq_16, 2, 16, 128)
TILED_DEFINE_DOT(iq_32, 2, 8, 128)
TILED_DEFINE_DOT(iq4_xs, 3, 8, 128)
#undef TILED_DEFINE_DOT

void tiled_store_tile(const float* result, int rows, int columns, int ldr, float* dst, int64_t stride) {
    // Rows of the result tile are weight rows and columns are activation rows; in dst an
    // activation row is contiguous, so the indices swap. stride counts floats, not bytes.
    for (int c = 0; c < columns; ++c)
        for (int r = 0; r < rows; ++r) dst[c * stride + r] = result[r * ldr + c];
}

// The same transposition for activation rows whose outputs are scattered: each column has its own
// destination pointer.
void tiled_store_tile_rows(const float* result, int rows, int columns, int ldr, float* const* out_rows) {
    for (int c = 0; c < columns; ++c)
        for (int r = 0; r < rows; ++r) out_rows[c][r] = result[r * ldr + c];
}

// ---- switches and eligibility ----

long ovra_cpu_tiled_leading_int(const char* text) {
    // Leading spaces and one sign are accepted and parsing stops at the first non-digit: "12abc"
    // gives 12, and text without a leading number gives 0, as does a null pointer.
    if (text == nullptr) return 0;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    bool neg = false;
    if (*text == '+' || *text == '-') neg = *text++ == '-';
    long v = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        // Digits past the limit are still consumed but not added, so v stays at or below 999999999
        // and cannot overflow even a 32-bit long.
        if (v < 100000000) v = v * 10 + (*text - '0');  // a large value only needs to stay non-zero
    }
    return neg ? -v : v;
}

bool ovra_cpu_tiled_mm_enabled(void) {
    // The variable is read once, on the first call, and later changes to the environment have no
    // effect. Unset means enabled; a value that parses as 0, such as "0" or "off", disables the
    // tiled path.
    static const bool enabled = [] {
        const char* v = getenv("OVRA_CPU_TILED_MM");
        return v == nullptr || ovra_cpu_tiled_leading_int(v) != 0;
    }();
    return enabled;
}

static bool tiled_mm_forced(void) {
    static const bool forced = [] {
        const char* v = getenv("OVRA_CPU_TILED_MM_FORCE");
        // Unlike the enabling switch this one is off when unset, and it takes exactly 1. It lifts
        // the minimum batch of eight rows but none of the type checks.
        return v != nullptr && ovra_cpu_tiled_leading_int(v) == 1;
    }();
    return forced;
}

bool ovra_cpu_tiled_mm_batch_ok(int64_t n) { return n >= 8 || tiled_mm_forced(); }

static bool tiled_type(ovra_type t) {
    // This list has to agree with TILED_TYPES below. A type named only here would have work memory
    // counted for it, yet both entry points would fall to their default case and return false.
    switch (t) {
        case OVRA_TYPE_Q2_K:
        case OVRA_TYPE_Q3_K:
        case OVRA_TYPE_Q4_K:
        case OVRA_TYPE_Q5_K:
        case OVRA_TYPE_Q6_K:
        case OVRA_TYPE_IQ2_XXS:
        case OVRA_TYPE_IQ2_XS:
        case OVRA_TYPE_IQ3_XXS:
        case OVRA_TYPE_IQ1_S:
        case OVRA_TYPE_IQ3_S:
        case OVRA_TYPE_IQ2_S:
        case OVRA_TYPE_IQ4_XS:
        case OVRA_TYPE_IQ1_M:
            return true;
        default:
            return false;
    }
}

bool ovra_cpu_tiled_supported(const ovra_tensor* src0, const ovra_tensor* src1) {
    if (!ovra_cpu_tiled_mm_enabled()) return false;
    if (src0->extra != nullptr) return false;
    if (!tiled_type(src0->type)) return false;
    // Q8_K activations are read in place, with rows addressed by one flat index across all planes,
    // so there must be no gaps between planes. F32 input may have any strides, because it is
    // converted row by row into dense work memory.
    return src1->type == OVRA_TYPE_F32 || (src1->type == OVRA_TYPE_Q8_K && ovra_is_contiguous(src1));
}

size_t ovra_cpu_tiled_work_size(int n_threads, const ovra_tensor* node) {
    if (!ovra_cpu_tiled_supported(node->src[0], node->src[1])) return 0;
    // Covers one slot per thread plus up to 63 bytes lost to aligning the first. The room for
    // converted activations, which tiled_mul_mat_driver expects in front of the slots, is not part
    // of this size.
    return (size_t)n_threads * TILED_SLOT_BYTES + 64;
}

// ---- tile loops and drivers ----

namespace {

typedef void (*dequant_fn)(const void*, int64_t, int, tiled_weight_tile*, int);
typedef void (*comp_fn)(tiled_weight_tile*, int, int, int, bool);
typedef void (*dot_fn)(const tiled_weight_tile*, const tiled_act_tile*, int, int, int, int, float*, int);

// Describes how one weight type passes through the tiles: dequant fills the weight tile, comp and
// the sign flip prepare the tiles for signed weights, and dot multiplies. block_product runs the
// members in that order.
struct tiled_kind {
    dequant_fn dequant;
    comp_fn comp;
    int bias;
    // The compensation corrects for the flip, so the two flags must be equal; TILED_KIND sets both
    // from a single argument.
    bool comp_on;
    bool flip_on;
    dot_fn dot;
};

// Left undefined for all other types, so instantiating block_product for a type without a
// TILED_KIND entry is a compile error.
template <ovra_type T>
struct kind_of;
#define TILED_KIND(TYPE, deq, comp, bias, on, dot)                                                         \
    template <>                                                                                            \
    struct kind_of<TYPE> {                                                                                 \
        static constexpr tiled_kind value = {tiled_dequant_##deq, tiled_comp_sums_##comp, bias, on, on, \
                                             tiled_dot_##dot};                                             \
    };
// comp is the sub-block size and has to match the dot family: 16 with 16 sub-scales, 32 with 8.
// Types with minimums and IQ4_XS, which uses sign transfer, have the flag off. The rest work on
// flipped activations.
TILED_KIND(OVRA_TYPE_Q2_K, q2_K, 16, 0, false, q2_K)
TILED_KIND(OVRA_TYPE_Q3_K, q3_K, 16, 4, true, q3_K)
TILED_KIND(OVRA_TYPE_Q4_K, q4_K, 32, 0, false, q4_K)
TILED_KIND(OVRA_TYPE_Q5_K, q5_K, 32, 0, false, q4_K)
TILED_KIND(OVRA_TYPE_Q6_K, q6_K, 16, 32, true, q6_K)
TILED_KIND(OVRA_TYPE_IQ2_XXS, iq2_xxs, 32, 128, true, iq_32)
TILED_KIND(OVRA_TYPE_IQ2_XS, iq2_xs, 16, 128, true, iq_16)
TILED_KIND(OVRA_TYPE_IQ3_XXS, iq3_xxs, 32, 128, true, iq_32)
TILED_KIND(OVRA_TYPE_IQ1_S, iq1_s, 32, 128, true, iq_32)
TILED_KIND(OVRA_TYPE_IQ3_S, iq3_s, 32, 128, true, iq_32)
TILED_KIND(OVRA_TYPE_IQ2_S, iq2_s, 16, 128, true, iq_16)
TILED_KIND(OVRA_TYPE_IQ4_XS, iq4_xs, 32, 128, false, iq4_xs)
TILED_KIND(OVRA_TYPE_IQ1_M, iq1_m, 16, 128, true, iq_16)
#undef TILED_KIND

struct slot_tiles {
    // The three pointers are views into one thread's slot at fixed offsets. Nothing is owned or
    // cleared here, so the tiles still hold the data of the previous use.
    tiled_weight_tile* wt;
    tiled_act_tile* at;
    float* res;
    explicit slot_tiles(void* slot)
        : wt(static_cast<tiled_weight_tile*>(slot)),
          at(reinterpret_cast<tiled_act_tile*>(static_cast<char*>(slot) + TILED_ACT_OFFSET)),
          res(reinterpret_cast<float*>(static_cast<char*>(slot) + TILED_RESULT_OFFSET)) {}
};

// One block of nw weight rows (from w, at stride nb01) by na activation rows into the result tile.
template <ovra_type T>
void block_product(const char* w, size_t nb01, int64_t ne00, int nw, int na, const block_q8_K* const* act,
                   const slot_tiles& s) {
    constexpr tiled_kind K = kind_of<T>::value;
    const size_t ts = ovra_type_size(T);
    // The dequantisers step in whole blocks, so the byte stride is divided by the block size; nb01
    // has to be a multiple of it.
    const int64_t stride = (int64_t)(nb01 / ts);
    const int64_t nb = ne00 / 256;
    // With many activation rows the tiles are one block deep and up to 256 rows wide on both
    // sides. The weight block is unpacked once and reused for all activation strips, which spreads
    // its cost.
    if (na > 16) {
        for (int64_t b = 0; b < nb; ++b) {
            K.dequant(w + b * ts, stride, nw, s.wt, 1);
            K.comp(s.wt, nw, 1, K.bias, K.comp_on);
            tiled_pack_src1(act, na, s.at, (int)b, 1);
            for (int c0 = 0; c0 < na; c0 += 16) {
                // The flip belongs in the outer loop: each strip is flipped once, before the first
                // weight rows meet it. In the inner loop every second group of 16 weight rows
                // would see unflipped data.
                tiled_flip_sign(s.at, c0, 1, K.flip_on);
                for (int r0 = 0; r0 < nw; r0 += 16) K.dot(s.wt, s.at, r0, c0, 1, 0, s.res, 256);
            }
        }
        return;
    }
    // With at most 16 activation rows the tiles are up to three blocks deep and 16 weight rows
    // high. kc becomes the largest of 768, 512 and 256 that divides ne00: 4096 leaves a remainder
    // with 768 but not with 512, so nblk is 2. ne00 must be a multiple of 256, which ends the loop
    // at 256 at the latest.
    int64_t kc = 768;
    while (ne00 % kc != 0) kc -= 256;
    const int nblk = (int)(kc / 256);
    for (int64_t b = 0; 256 * b < ne00; b += nblk) {
        tiled_pack_src1(act, na, s.at, (int)b, nblk);
        // The packed activations serve all weight rows of this depth step, so they are flipped
        // here once, outside the loop over r0.
        tiled_flip_sign(s.at, 0, nblk, K.flip_on);
        for (int r0 = 0; r0 < nw; r0 += 16) {
            const int rows = nw - r0 < 16 ? nw - r0 : 16;
            K.dequant(w + r0 * nb01 + b * ts, stride, rows, s.wt, nblk);
            K.comp(s.wt, rows, nblk, K.bias, K.comp_on);
            // The weight tile holds just the current 16 rows, so its row index is 0 and the offset
            // r0 goes into the result pointer instead.
            for (int i = 0; i < nblk; ++i) K.dot(s.wt, s.at, 0, 0, nblk, i, s.res + r0 * 256, 256);
        }
    }
}

template <ovra_type T>
void tiled_mul_mat_chunk(const ovra_compute_params* params, ovra_tensor* dst, int64_t ir0_start, int64_t ir0_end,
                         int64_t ir1_start, int64_t ir1_end, void* slot) {
    if (ir0_start >= ir0_end || ir1_start >= ir1_end) return;
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    const ovra_type vdt = ovra_get_type_traits_cpu(src0->type)->vec_dot_type;
    const int64_t ne00 = src0->ne[0], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    // src1 may have more planes than src0; each weight plane then serves r2 consecutive planes in
    // dimension 2 and r3 in dimension 3.
    const int64_t r2 = ne12 / ne02, r3 = ne13 / ne03;
    const char* act_base;
    size_t act_stride;
    if (src1->type == vdt) {
        act_base = static_cast<const char*>(src1->data);
        act_stride = src1->nb[1];
    } else {
        // When src1 has another type, params->wdata must already hold all its rows in the
        // converted type, densely packed. The driver's barrier ensures that.
        act_base = static_cast<const char*>(params->wdata);
        act_stride = ovra_row_size(vdt, ne10);
    }
    act_stride = act_stride / sizeof(block_q8_K) * sizeof(block_q8_K);
    OVRA_ASSERT(ne00 % 256 == 0);

    const slot_tiles s(slot);
    const block_q8_K* act[TILED_TILE_ROWS];
    for (int64_t h = ir1_start; h < ir1_end;) {
        int64_t end = h + 256;
        if (ir1_end < end) end = ir1_end;
        // A strip ends after 256 activation rows, at the end of the range or at the end of the
        // current plane, whichever comes first. Stopping at the plane keeps one weight plane and
        // evenly spaced output rows per strip.
        const int64_t plane_end = (h / ne11 + 1) * ne11;
        if (plane_end < end) end = plane_end;
        const int na = (int)(end - h);
        // Splits the flat row number into its three indices. With ne11 = 100 and ne12 = 3, h = 450
        // gives i13 = 1, i12 = 1 and i11 = 50, and the strip may run up to row 500.
        const int64_t i13 = h / (ne12 * ne11);
        const int64_t i12 = (h - i13 * ne12 * ne11) / ne11;
        const int64_t i11 = h - (i13 * ne12 + i12) * ne11;
        const char* wplane = static_cast<const char*>(src0->data) + (i12 / r2) * src0->nb[2] + (i13 / r3) * src0->nb[3];
        char* out = static_cast<char*>(dst->data) + i11 * dst->nb[1] + i12 * dst->nb[2] + i13 * dst->nb[3] +
                    ir0_start * dst->nb[0];
        for (int j = 0; j < na; ++j) act[j] = reinterpret_cast<const block_q8_K*>(act_base + (h + j) * act_stride);
        for (int64_t ir0 = ir0_start; ir0 < ir0_end; ir0 += 256) {
            const int nw = (int)((ir0 + 256 < ir0_end ? ir0 + 256 : ir0_end) - ir0);
            // The dot products add to the result tile, so it has to be cleared for each pair of
            // weight and activation ranges, but not between the blocks within block_product.
            memset(s.res, 0, 256 * 256 * sizeof(float));
            block_product<T>(wplane + ir0 * src0->nb[1], src0->nb[1], ne00, nw, na, act, s);
            tiled_store_tile(s.res, nw, na, 256, reinterpret_cast<float*>(out + (ir0 - ir0_start) * dst->nb[0]),
                             (int64_t)(dst->nb[1] / dst->nb[0]));
        }
        h = end;
    }
}

// Division rounded up, for a >= 0 and b > 0: cdiv(257, 256) is 2.
int64_t cdiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

template <ovra_type T>
void tiled_mul_mat_driver(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    const int ith = params->ith, nth = params->nth;
    const int64_t ne01 = src0->ne[1];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb10 = src1->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    OVRA_ASSERT(ne0 == ne01);
    OVRA_ASSERT(ne1 == ne11);
    OVRA_ASSERT(ne2 == ne12);
    OVRA_ASSERT(ne3 == ne13);
    OVRA_ASSERT(nb10 == ovra_type_size(src1->type));
    OVRA_ASSERT(nb0 == sizeof(float));
    OVRA_ASSERT(nb0 <= nb1);
    OVRA_ASSERT(nb1 <= nb2);
    OVRA_ASSERT(nb2 <= nb3);

    const ovra_type vdt = ovra_get_type_traits_cpu(src0->type)->vec_dot_type;
    char* base = static_cast<char*>(params->wdata);
    const bool convert = src1->type != vdt;
    if (convert) {
        OVRA_ASSERT(src1->type == OVRA_TYPE_F32);
        const int64_t bs = ovra_blck_size(vdt);
        const size_t rs = ovra_row_size(vdt, ne10);
        // Each thread converts its own range of blocks in every row, and the ranges meet without
        // gap or overlap because b1 of one thread is b0 of the next. With 1024 elements, blocks of
        // 256 and three threads they are [0, 1), [1, 2) and [2, 4).
        const int64_t b0 = (ith * ne10 / bs) / nth, b1 = ((ith + 1) * ne10 / bs) / nth;
        ovra_from_float_t from_float = ovra_get_type_traits_cpu(vdt)->from_float;
        if (b1 > b0) {
            for (int64_t i13 = 0; i13 < ne13; ++i13)
                for (int64_t i12 = 0; i12 < ne12; ++i12)
                    for (int64_t i11 = 0; i11 < ne11; ++i11) {
                        const char* x = static_cast<const char*>(src1->data) + i11 * src1->nb[1] +
                                        i12 * src1->nb[2] + i13 * src1->nb[3] + b0 * bs * nb10;
                        char* y = base + (i11 + i12 * ne11 + i13 * ne11 * ne12) * rs + b0 * ovra_type_size(vdt);
                        from_float(reinterpret_cast<const float*>(x), y, (b1 - b0) * bs);
                    }
        }
    }
    // Chunks 0 to nth - 1 are taken by thread number without the counter, so shared distribution
    // starts at nth. The counter must be set before the barrier, which also makes all threads wait
    // until the activations are fully converted.
    if (ith == 0) ovra_threadpool_chunk_set(params->threadpool, nth);
    ovra_barrier(params->threadpool);

    const int64_t nr0 = ne0, nr1 = ne1 * ne2 * ne3;
    int64_t sz = 256, nchunk0 = cdiv(nr0, 256), nchunk1 = cdiv(nr1, 256);
    // Halves the chunk size until there are at least four chunks per thread, or the size is 16,
    // the height of a dot tile. For 1024 by 64 results and 8 threads the counts are 4, 8, 16 and
    // then 32 * 2 = 64 at size 32, which is enough for the 32 wanted.
    while (nchunk0 * nchunk1 < 4 * nth && sz > 16) {
        sz /= 2;
        nchunk0 = cdiv(nr0, sz);
        nchunk1 = cdiv(nr1, sz);
    }
    const int64_t dr0 = cdiv(nr0, nchunk0), dr1 = cdiv(nr1, nchunk1);

    uintptr_t slot_base = reinterpret_cast<uintptr_t>(base);
    // The slots lie behind the converted rows in the same work buffer, and each thread indexes its
    // own by ith, so the tiles need no locking. The address itself is rounded up too, because base
    // need not be aligned to 64.
    if (convert) slot_base += (ovra_row_size(vdt, ovra_nelements(src1)) + 63) / 64 * 64;
    slot_base = (slot_base + 63) / 64 * 64;
    void* slot = reinterpret_cast<void*>(slot_base + TILED_SLOT_BYTES * (size_t)ith);

    int64_t current = ith;
    while (current < nchunk0 * nchunk1) {
        // Weight ranges vary fastest. Each chunk is a separate rectangle of the output, so threads
        // write to dst without synchronisation.
        const int64_t ir0 = current % nchunk0, ir1 = current / nchunk0;
        tiled_mul_mat_chunk<T>(params, dst, dr0 * ir0, std::min(dr0 * (ir0 + 1), nr0), dr1 * ir1,
                               std::min(dr1 * (ir1 + 1), nr1), slot);
        // With at least as many threads as chunks each chunk already has its thread through ith,
        // so the shared counter is not needed.
        if (nth >= nchunk0 * nchunk1) break;
        current = ovra_threadpool_chunk_add(params->threadpool, 1);
    }
}

// Names one activation row routed to an expert: slot is its index in dimension 1 of dst, token
// that in dimension 2. The public functions receive the array as a void pointer, so the caller's
// records must have exactly this layout.
struct mmid_row_mapping {
    int32_t slot;
    int32_t token;
};

template <ovra_type T>
void tiled_mul_mat_id_chunk(ovra_tensor* dst, const ovra_tensor* src0, const char* expert_weights, int64_t ir0,
                            int64_t offset, int64_t na, const mmid_row_mapping* rows, const block_q8_K* const* act,
                            void* slot) {
    const int64_t ne01 = src0->ne[1];
    const int nw = (int)((ir0 + 64 < ne01 ? ir0 + 64 : ne01) - ir0);
    const slot_tiles s(slot);
    // Clears only the part that is stored later, nw rows by na columns. The dot products may also
    // add to cells beyond it, whose stale contents are not copied out.
    for (int r = 0; r < nw; ++r) memset(s.res + r * 256, 0, (size_t)na * sizeof(float));
    float* out[TILED_TILE_ROWS];
    for (int64_t j = 0; j < na; ++j) {
        const mmid_row_mapping e = rows[offset + j];
        // The rows of one batch can lie anywhere in dst, so each gets its own pointer, already
        // advanced to the first weight row of this chunk.
        out[j] = reinterpret_cast<float*>(static_cast<char*>(dst->data) + e.slot * dst->nb[1] + e.token * dst->nb[2] +
                                          ir0 * dst->nb[0]);
    }
    block_product<T>(expert_weights + ir0 * src0->nb[1], src0->nb[1], src0->ne[0], nw, (int)na, act, s);
    tiled_store_tile_rows(s.res, nw, (int)na, 256, out);
}

template <ovra_type T>
void tiled_mul_mat_id_driver(const ovra_compute_params* params, ovra_tensor* dst, int64_t expert, int64_t n_rows,
                             const mmid_row_mapping* rows, void* tiled_wdata) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    const ovra_type vdt = ovra_get_type_traits_cpu(src0->type)->vec_dot_type;
    const char* act_base;
    size_t stride;
    if (src1->type == vdt) {
        act_base = static_cast<const char*>(src1->data);
        stride = src1->nb[1];
    } else {
        // Rows of another type are expected in params->wdata in converted form before this call;
        // unlike tiled_mul_mat_driver, this function does no conversion and does not wait on a
        // barrier.
        act_base = static_cast<const char*>(params->wdata);
        stride = ovra_row_size(vdt, src1->ne[0]);
    }
    const char* weights = static_cast<const char*>(src0->data) + expert * src0->nb[2];
    // tiled_wdata points to the first thread's slot and is used as given, without rounding, so the
    // caller has to provide its alignment.
    void* slot = static_cast<char*>(tiled_wdata) + (size_t)params->ith * TILED_SLOT_BYTES;
    const int64_t nchunk = cdiv(src0->ne[1], 64);
    // Work is split by weight rows in fixed groups of 64, with no shared counter. For 200 weight
    // rows and three threads there are 4 groups, divided as [0, 1), [1, 2) and [2, 4). Threads
    // fill different elements of the same output rows.
    const int64_t c0 = params->ith * nchunk / params->nth, c1 = (params->ith + 1) * nchunk / params->nth;
    if (c0 >= c1 || n_rows <= 0) return;
    const int64_t ne11 = src1->ne[1];
    const block_q8_K* act[TILED_TILE_ROWS];
    for (int64_t offset = 0; offset < n_rows; offset += 256) {
        const int64_t na = n_rows - offset < 256 ? n_rows - offset : 256;
        for (int64_t j = 0; j < na; ++j) {
            const mmid_row_mapping e = rows[offset + j];
            // The slot is reduced modulo ne11 because src1 may have fewer rows per token than dst
            // has slots. With ne11 = 1, slot 2 of token 5 reads activation row 5. The flat index
            // requires planes that follow each other without gaps.
            act[j] = reinterpret_cast<const block_q8_K*>(act_base + stride * (size_t)((e.slot % ne11) + ne11 * e.token));
        }
        // The activation pointers are gathered once per batch of up to 256 rows and reused for all
        // of this thread's weight groups.
        for (int64_t c = c0; c < c1; ++c) tiled_mul_mat_id_chunk<T>(dst, src0, weights, 64 * c, offset, na, rows, act, slot);
    }
}

}  // namespace

// One list feeds the driver definitions and both dispatch switches. A new type also needs a
// dequantiser, a TILED_KIND entry and a case in tiled_type.
#define TILED_TYPES(X)                                                                                        \
    X(OVRA_TYPE_Q2_K, q2_K) X(OVRA_TYPE_Q3_K, q3_K) X(OVRA_TYPE_Q4_K, q4_K) X(OVRA_TYPE_Q5_K, q5_K)           \
    X(OVRA_TYPE_Q6_K, q6_K) X(OVRA_TYPE_IQ2_XXS, iq2_xxs) X(OVRA_TYPE_IQ2_XS, iq2_xs)                        \
    X(OVRA_TYPE_IQ3_XXS, iq3_xxs) X(OVRA_TYPE_IQ1_S, iq1_s) X(OVRA_TYPE_IQ3_S, iq3_s) X(OVRA_TYPE_IQ2_S, iq2_s) \
    X(OVRA_TYPE_IQ4_XS, iq4_xs) X(OVRA_TYPE_IQ1_M, iq1_m)

#define TILED_DEFINE_DRIVERS(TYPE, name)                                                                         \
    void tiled_mul_mat_##name(const ovra_compute_params* params, ovra_tensor* dst) {                             \
        tiled_mul_mat_driver<TYPE>(params, dst);                                                                 \
    }                                                                                                            \
    void tiled_mul_mat_id_##name(const ovra_compute_params* params, ovra_tensor* dst, int64_t expert,            \
                                 int64_t n_rows, const void* rows, void* tiled_wdata) {                          \
        tiled_mul_mat_id_driver<TYPE>(params, dst, expert, n_rows, static_cast<const mmid_row_mapping*>(rows), \
                                      tiled_wdata);                                                              \
    }
TILED_TYPES(TILED_DEFINE_DRIVERS)
#undef TILED_DEFINE_DRIVERS

bool ovra_cpu_tiled_mul_mat(const ovra_compute_params* params, ovra_tensor* dst) {
    // A false result means that nothing was computed or written, and the caller has to take
    // another path. All threads of an operation must get the same answer, because the driver makes
    // them meet at a barrier.
    if (params->use_ref) return false;
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    if (!ovra_cpu_tiled_supported(src0, src1)) return false;
    // Just the rows of one plane count towards the minimum, not the total over dimensions 2 and 3.
    if (!ovra_cpu_tiled_mm_batch_ok(src1->ne[1])) return false;
    switch (src0->type) {
#define TILED_CASE(TYPE, name) \
    case TYPE: tiled_mul_mat_##name(params, dst); return true;
        TILED_TYPES(TILED_CASE)
#undef TILED_CASE
        default: return false;
    }
}

bool ovra_cpu_tiled_mul_mat_id(const ovra_compute_params* params, ovra_tensor* dst, int64_t expert, int64_t n_rows,
                               const void* row_map, void* wdata) {
    if (params->use_ref) return false;
    const ovra_tensor* src0 = dst->src[0];
    if (!ovra_cpu_tiled_supported(src0, dst->src[1])) return false;
    // The batch test uses the number of rows routed to this expert, so within one operation some
    // experts may take the tiled path while others return false.
    if (!ovra_cpu_tiled_mm_batch_ok(n_rows)) return false;
    switch (src0->type) {
#define TILED_CASE(TYPE, name) \
    case TYPE: tiled_mul_mat_id_##name(params, dst, expert, n_rows, row_map, wdata); return true;
        TILED_TYPES(TILED_CASE)
#undef TILED_CASE
        default: return false;
    }
}
