// Portable kernels of the interleaved layouts that the x86 layout choice does
// not select (4-row 32-element layouts, K-quant 8x4 layouts, q5_K and q6_K 8x8,
// q2_K 8x8). Each gemm row gives bit for bit the gemv result of that row.
#include "repack.h"

#include <math.h>

namespace {

// The index is the half's raw bit pattern, not its value.
inline float h2f(ovra_fp16_t h) { return ovra_table_f32_f16[h]; }

// ---- 32-element types, 4 rows ----

// Integer product of one weight byte with its two activations (low nibble: a_lo, high: a_hi).
struct q4_0_val {
    // Shifted into the top of a signed byte, a nibble reads as 16 times its two's complement value
    // (-8 to 7). Both products are thus multiples of 16 and the final shift is exact. For w =
    // 0x9F, a_lo = 3, a_hi = 2: -16 * 3 - 112 * 2 = -272, and -272 >> 4 = -17, which is -1 * 3 - 7
    // * 2.
    static int pair(uint8_t w, int a_lo, int a_hi) {
        return ((int)(int8_t)(uint8_t)(w << 4) * a_lo + (int)(int8_t)(uint8_t)(w & 0xF0) * a_hi) >> 4;
    }
};
struct iq4_nl_val {
    // Here a nibble is an index and the table entry is the weight itself, so no shift follows.
    static int pair(uint8_t w, int a_lo, int a_hi) {
        return kvalues_iq4nl[w & 0xF] * a_lo + kvalues_iq4nl[w >> 4] * a_hi;
    }
};
struct mxfp4_val {
    static int pair(uint8_t w, int a_lo, int a_hi) {
        return kvalues_mxfp4[w & 0xF] * a_lo + kvalues_mxfp4[w >> 4] * a_hi;
    }
};

inline float weight_scale(const block_q4_0x4& b, int j) { return h2f(b.d[j]); }
inline float weight_scale(const block_iq4_nlx4& b, int j) { return h2f(b.d[j]); }
// The one record whose scale is looked up by an exponent byte in e instead of a half float in d;
// the overload keeps that out of the loops.
inline float weight_scale(const block_mxfp4x4& b, int j) { return ovra_table_f32_e8m0_half[b.e[j]]; }
inline float weight_scale(const block_q8_0x4& b, int j) { return h2f(b.d[j]); }

// Activation quant e of row m of a gemm group record, or of a single row (M = 1).
template <int I>
inline int act_x4(const block_q8_0x4& y, int m, int e) {
    return y.qs[(e / I) * 4 * I + m * I + (e % I)];
}

// Nibble types: S = 16 / I steps a block, each adding one rounded term to every (m, j).
template <typename REC, typename VAL, int I, int M, typename ACT_Q, typename ACT_D>
void nibble_blocks(int nb, const REC* b, float (*acc)[4], ACT_Q aq, ACT_D ad) {
    for (int l = 0; l < nb; ++l) {
        for (int k = 0; k < 16 / I; ++k) {
            for (int m = 0; m < M; ++m) {
                for (int j = 0; j < 4; ++j) {
                    int P = 0;
                    for (int i = 0; i < I; ++i) {
                        P += VAL::pair(b[l].qs[k * 4 * I + j * I + i], aq(l, m, k * I + i), aq(l, m, k * I + i + 16));
                    }
                    // The parentheses are part of the result: weight scale first, activation scale
                    // second. Multiplying the two scales together first could round differently.
                    acc[m][j] += ((float)P * weight_scale(b[l], j)) * ad(l, m);
                }
            }
        }
    }
}

template <int I, int M, typename ACT_Q, typename ACT_D>
void q8_blocks(int nb, const block_q8_0x4* b, float (*acc)[4], ACT_Q aq, ACT_D ad) {
    for (int l = 0; l < nb; ++l) {
        for (int k = 0; k < 32 / I; ++k) {
            for (int m = 0; m < M; ++m) {
                for (int j = 0; j < 4; ++j) {
                    int P = 0;
                    // At most 8 * 128 * 128 = 131072 in magnitude, below 2^24, so the conversion
                    // to float after it is exact.
                    for (int i = 0; i < I; ++i) P += b[l].qs[k * 4 * I + j * I + i] * aq(l, m, k * I + i);
                    acc[m][j] += ((float)P * weight_scale(b[l], j)) * ad(l, m);
                }
            }
        }
    }
}

// Runs BLOCKS over every weight group of 4 rows, for one row (gemv) or each group of 4 rows (gemm).
template <typename REC, int I, bool GEMM, typename BLOCKS>
void drive_x4(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc, BLOCKS blocks) {
    // The divisions here and below drop remainders: n must be a multiple of 32, nc of 4 and, for
    // gemm, nr of 4, or the leftover elements are ignored and the leftover outputs stay unwritten.
    const int nb = n / 32;
    const REC* x = static_cast<const REC*>(vx);
    if (!GEMM) {
        const block_q8_0* y = static_cast<const block_q8_0*>(vy);
        // A single row is stored in element order, so no interleave applies, and the unnamed row
        // argument is 0 because M is 1.
        auto aq = [y](int l, int, int e) { return (int)y[l].qs[e]; };
        auto ad = [y](int l, int) { return h2f(y[l].d); };
        for (int g = 0; g < nc / 4; ++g) {
            float acc[1][4] = {};
            blocks.template run<1>(nb, x + (size_t)g * nb, acc, aq, ad);
            for (int j = 0; j < 4; ++j) s[4 * g + j] = acc[0][j];
        }
        return;
    }
    const block_q8_0x4* y = static_cast<const block_q8_0x4*>(vy);
    for (int r = 0; r < nr / 4; ++r) {
        // One record carries block l of all four rows, so a group of rows spans nb records.
        const block_q8_0x4* yr = y + (size_t)r * nb;
        auto aq = [yr](int l, int m, int e) { return act_x4<I>(yr[l], m, e); };
        auto ad = [yr](int l, int m) { return h2f(yr[l].d[m]); };
        for (int g = 0; g < nc / 4; ++g) {
            float acc[4][4] = {};
            blocks.template run<4>(nb, x + (size_t)g * nb, acc, aq, ad);
            for (int m = 0; m < 4; ++m) {
                // bs is the distance between output rows in floats, not bytes. For r = 1, m = 2, g
                // = 3, j = 1 the target is s[6 * bs + 13].
                for (int j = 0; j < 4; ++j) s[(4 * r + m) * bs + 4 * g + j] = acc[m][j];
            }
        }
    }
}

// Fixes the record, weight decoding and interleave in the type and leaves M open, so that drive_x4
// can ask for 1 or 4 rows through one object.
template <typename REC, typename VAL, int I>
struct nibble_runner {
    template <int M, typename AQ, typename AD>
    void run(int nb, const REC* b, float (*acc)[4], AQ aq, AD ad) {
        nibble_blocks<REC, VAL, I, M>(nb, b, acc, aq, ad);
    }
};

template <int I>
struct q8_runner {
    template <int M, typename AQ, typename AD>
    void run(int nb, const block_q8_0x4* b, float (*acc)[4], AQ aq, AD ad) {
        q8_blocks<I, M>(nb, b, acc, aq, ad);
    }
};

// Bit of element e (0 to 127) of weight row j in a q1_0x4 record.
template <int I>
inline bool q1_bit(const block_q1_0x4& b, int j, int e) {
    // Interleave 8: a byte holds 8 elements of one row. Element 19 of row 2 is bit 3 of byte 4 * 2
    // + 2 = 10.
    if (I == 8) return (b.qs[4 * (e / 8) + j] >> (e % 8)) & 1;
    // Interleave 4: a byte is shared by two neighbouring rows, the even one in the low nibble.
    // Element 6 of row 3 is in byte 2 * 1 + 1 = 3, at bit 4 + 2 = 6.
    return (b.qs[2 * (e / 4) + j / 2] >> ((j % 2) * 4 + e % 4)) & 1;
}

// A weight record spans 128 elements, thus four activation blocks of 32, which is why y advances
// by 4 * l + ab. Every element is its own float addition, so the element order is part of the
// result.
template <int I>
void q1_0_gemv(int n, float* s, const void* vx, const void* vy, int nc) {
    const int nb = n / QK1_0;
    const block_q1_0x4* x = static_cast<const block_q1_0x4*>(vx);
    const block_q8_0* y = static_cast<const block_q8_0*>(vy);
    for (int g = 0; g < nc / 4; ++g) {
        float acc[4] = {};
        for (int l = 0; l < nb; ++l) {
            const block_q1_0x4& b = x[(size_t)g * nb + l];
            for (int ab = 0; ab < 4; ++ab) {
                const block_q8_0& a = y[4 * l + ab];
                float c[4];
                // The gemm form multiplies in another order yet gets the same bits. Half floats
                // have 11 significant bits and a quant at most 7, so the first product is exact in
                // a float either way, and the full product is rounded from the same exact value.
                for (int j = 0; j < 4; ++j) c[j] = h2f(a.d) * h2f(b.d[j]);
                for (int e = 0; e < 32; ++e) {
                    for (int j = 0; j < 4; ++j) {
                        // A set bit is weight +1, a clear bit -1; there is no zero weight.
                        acc[j] += (q1_bit<I>(b, j, 32 * ab + e) ? c[j] : -c[j]) * (float)a.qs[e];
                    }
                }
            }
        }
        for (int j = 0; j < 4; ++j) s[4 * g + j] = acc[j];
    }
}

template <int I>
void q1_0_gemm(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc) {
    const int nb = n / QK1_0;
    const block_q1_0x4* x = static_cast<const block_q1_0x4*>(vx);
    const block_q8_0x4* y = static_cast<const block_q8_0x4*>(vy);
    for (int r = 0; r < nr / 4; ++r) {
        // Four activation records go with each weight record, so with nb = 2 the second group of
        // rows starts at record 8.
        const block_q8_0x4* yr = y + (size_t)r * nb * 4;
        for (int g = 0; g < nc / 4; ++g) {
            float acc[4][4] = {};
            for (int l = 0; l < nb; ++l) {
                const block_q1_0x4& b = x[(size_t)g * nb + l];
                for (int ab = 0; ab < 4; ++ab) {
                    const block_q8_0x4& a = yr[4 * l + ab];
                    for (int e = 0; e < 32; ++e) {
                        for (int m = 0; m < 4; ++m) {
                            const int q = act_x4<I>(a, m, e);
                            for (int j = 0; j < 4; ++j) {
                                const int sq = q1_bit<I>(b, j, 32 * ab + e) ? q : -q;
                                // The sign goes onto the integer, where negation is exact; weight
                                // scale, then activation scale, as in the other 4-row types.
                                acc[m][j] += ((float)sq * h2f(b.d[j])) * h2f(a.d[m]);
                            }
                        }
                    }
                }
            }
            for (int m = 0; m < 4; ++m) {
                for (int j = 0; j < 4; ++j) s[(4 * r + m) * bs + 4 * g + j] = acc[m][j];
            }
        }
    }
}

// ---- K types, 8 rows ----

// One activation row of a super-block: scale, quants and 16-value group sums.
struct k_act {
    float d;
    // In plain element order whatever the source interleave, and widened so that the kernels
    // multiply in int. Both load_act forms fill it, which lets gemv and gemm share the same
    // kernels.
    int q[256];
    int S[16];
};

inline void load_act(const block_q8_K& y, k_act& a) {
    a.d = y.d;
    for (int e = 0; e < 256; ++e) a.q[e] = y.qs[e];
    for (int t = 0; t < 16; ++t) a.S[t] = y.qsums[t];
}

template <int L>
inline void load_act(const block_q8_Kx4& y, int m, k_act& a) {
    a.d = y.d[m];
    for (int e = 0; e < 256; ++e) a.q[e] = y.qs[(e / L) * 4 * L + m * L + (e % L)];
    // The sums come in runs of four per row whatever L is, unlike the quants. For t = 6, m = 1 the
    // index is 16 + 4 + 2 = 22.
    for (int t = 0; t < 16; ++t) a.S[t] = y.bsums[(t / 4) * 16 + m * 4 + (t % 4)];
}

// Unpacks 12 bytes into eight 6-bit scales and eight 6-bit mins. Entries 0-3 are the low six bits
// of bytes 0-7; entries 4-7 take their low nibbles from bytes 8-11 and their upper two bits from
// the spare tops of bytes 0-7. With q[9] = 0x3A and q[1] = 0xC5, sc[5] = 10 + 48 = 58.
inline void decode_scales_12(const uint8_t* q, uint8_t* sc, uint8_t* mn) {
    for (int i = 0; i < 4; ++i) {
        sc[i] = q[i] & 63;
        mn[i] = q[i + 4] & 63;
    }
    for (int i = 4; i < 8; ++i) {
        sc[i] = (uint8_t)((q[i + 4] & 15) | ((q[i - 4] >> 6) << 4));
        mn[i] = (uint8_t)((q[i + 4] >> 4) | ((q[i] >> 6) << 4));
    }
}

// Byte b of row j's quant array in an array interleaved by L over 8 rows.
template <int L>
inline uint8_t il(const uint8_t* arr, int j, int b) {
    // With L = 8, row 3's byte 21 sits at (2 * 8 + 3) * 8 + 5 = 157.
    return arr[((b / L) * 8 + j) * L + (b % L)];
}

// q4_K and q5_K: F and M of 8 weight rows against one activation row, one super-block.
template <int L, bool Q5>
void k45_superblock(const uint8_t* qs, const uint8_t* qh, const ovra_fp16_t* d, const ovra_fp16_t* dmin,
                    const uint8_t (*sc)[8], const uint8_t (*mn)[8], const k_act& a, float* F, float* M) {
    // Each 64 elements share 32 bytes, the first 32 in the low nibbles and the next 32 in the high
    // ones. With L = 4, step k = 10 gives g = 1 and o = 8: elements 72-75 low and 104-107 high.
    for (int k = 0; k < 128 / L; ++k) {
        const int g = k / (32 / L), o = L * (k % (32 / L));
        for (int j = 0; j < 8; ++j) {
            int lo = 0, hi = 0;
            for (int i = 0; i < L; ++i) {
                const uint8_t w = il<L>(qs, j, L * k + i);
                int wl = w & 0xF, wh = w >> 4;
                const int el = 64 * g + o + i, eh = el + 32;
                if (Q5) {
                    // The fifth bit of element el is bit el / 32 of byte el % 32 in the row's qh:
                    // element 72 uses byte 8, bit 2.
                    wl |= ((il<L>(qh, j, el % 32) >> (el / 32)) & 1) << 4;
                    wh |= ((il<L>(qh, j, eh % 32) >> (eh / 32)) & 1) << 4;
                }
                lo += wl * a.q[el];
                hi += wh * a.q[eh];
            }
            // Scales cover 32 elements, so the low and high halves take neighbouring ones. Even
            // with 5-bit weights and L = 8 the total stays under 4 million, so its conversion to
            // float is exact.
            const int I = sc[2 * g][j] * lo + sc[2 * g + 1][j] * hi;
            F[j] = F[j] + ((float)I * h2f(d[j])) * a.d;
        }
    }
    // A min also covers 32 elements, hence two of the 16-value sums. No quants are needed, since a
    // constant offset times the activations is the offset times their sum.
    for (int s = 0; s < 8; ++s) {
        for (int j = 0; j < 8; ++j) {
            M[j] = M[j] + ((float)(mn[s][j] * (a.S[2 * s] + a.S[2 * s + 1])) * h2f(dmin[j])) * a.d;
        }
    }
}

template <int L>
void q6_superblock(const block_q6_Kx8& b, const k_act& a, float* F) {
    // Like the 4-bit layout but over halves of 128 elements, with the high nibbles 64 elements on.
    // With L = 8, k = 9: h = 1, o = 8, so the runs start at elements 136 and 200.
    for (int k = 0; k < 128 / L; ++k) {
        const int h = k / (64 / L), o = L * (k % (64 / L));
        const int el0 = 128 * h + o, eh0 = el0 + 64;
        for (int j = 0; j < 8; ++j) {
            int lo = 0, hi = 0;
            for (int i = 0; i < L; ++i) {
                const uint8_t w = il<L>(b.ql, j, L * k + i);
                const int el = el0 + i, eh = eh0 + i;
                // The upper two bits of four elements 32 apart share one qh byte. Elements 136 and
                // 200 both use byte 40, at shifts 0 and 4.
                const int hl = (il<L>(b.qh, j, 32 * (el / 128) + el % 32) >> (2 * ((el % 128) / 32))) & 3;
                const int hh = (il<L>(b.qh, j, 32 * (eh / 128) + eh % 32) >> (2 * ((eh % 128) / 32))) & 3;
                // Subtracting 32 centres the 6-bit value on -32 to 31; the type has no mins, so
                // q6_superblock has no M.
                lo += (((w & 0xF) | (hl << 4)) - 32) * a.q[el];
                hi += (((w >> 4) | (hh << 4)) - 32) * a.q[eh];
            }
            // One scale covers 16 elements; a run of L = 4 or 8 starts at a multiple of L and so
            // never crosses into the next one.
            const int I = b.scales[8 * (eh0 / 16) + j] * hi + b.scales[8 * (el0 / 16) + j] * lo;
            F[j] = F[j] + ((float)I * h2f(b.d[j])) * a.d;
        }
    }
}

template <typename REC>
struct k_scales {
    uint8_t sc[8][8], mn[8][8];  // [sub-block][row]
    explicit k_scales(const REC& b) {
        // Each 12-byte pack serves one sub-block for all eight rows, so the decoder's output index
        // is the row.
        for (int s = 0; s < 8; ++s) decode_scales_12(b.scales + 12 * s, sc[s], mn[s]);
    }
};

// F (and M) of 8 weight rows over nb super-blocks for one activation row;
// `act` loads the row's super-block l.
template <int L, typename ACT>
void k_rows_q4(const block_q4_Kx8* b, int nb, ACT act, float* out) {
    // F and M run separately over all super-blocks and meet in one subtraction at the end;
    // subtracting per super-block would round differently. With nb = 0 the outputs are 0.
    float F[8] = {}, M[8] = {};
    k_act a;
    for (int l = 0; l < nb; ++l) {
        act(l, a);
        const k_scales<block_q4_Kx8> ks(b[l]);
        // The null qh is never read, as only the Q5 branch touches it.
        k45_superblock<L, false>(b[l].qs, nullptr, b[l].d, b[l].dmin, ks.sc, ks.mn, a, F, M);
    }
    for (int j = 0; j < 8; ++j) out[j] = F[j] - M[j];
}

template <int L, typename ACT>
void k_rows_q5(const block_q5_Kx8* b, int nb, ACT act, float* out) {
    float F[8] = {}, M[8] = {};
    k_act a;
    for (int l = 0; l < nb; ++l) {
        act(l, a);
        const k_scales<block_q5_Kx8> ks(b[l]);
        k45_superblock<L, true>(b[l].qs, b[l].qh, b[l].d, b[l].dmin, ks.sc, ks.mn, a, F, M);
    }
    for (int j = 0; j < 8; ++j) out[j] = F[j] - M[j];
}

template <int L, typename ACT>
void k_rows_q6(const block_q6_Kx8* b, int nb, ACT act, float* out) {
    float F[8] = {};
    k_act a;
    for (int l = 0; l < nb; ++l) {
        act(l, a);
        q6_superblock<L>(b[l], a, F);
    }
    for (int j = 0; j < 8; ++j) out[j] = F[j];
}

// Drives a K-type kernel: gemv over one block_q8_K row, gemm over groups of four block_q8_Kx4 rows.
template <typename REC, int L, bool GEMM, typename ROWS>
void k_drive(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc, ROWS rows) {
    // As in drive_x4, remainders are dropped: n must be a multiple of QK_K, nc of 8 and, for gemm,
    // nr of 4.
    const int nb = n / QK_K;
    const REC* x = static_cast<const REC*>(vx);
    if (!GEMM) {
        const block_q8_K* y = static_cast<const block_q8_K*>(vy);
        auto act = [y](int l, k_act& a) { load_act(y[l], a); };
        for (int g = 0; g < nc / 8; ++g) rows(x + (size_t)g * nb, nb, act, s + 8 * g);
        return;
    }
    const block_q8_Kx4* y = static_cast<const block_q8_Kx4*>(vy);
    for (int r = 0; r < nr / 4; ++r) {
        // Rows of a group are done one at a time through the same ROWS call as gemv, at the price
        // of decoding the weights and unpacking the activations again for each row and weight
        // group.
        for (int m = 0; m < 4; ++m) {
            const block_q8_Kx4* yr = y + (size_t)r * nb;
            auto act = [yr, m](int l, k_act& a) { load_act<L>(yr[l], m, a); };
            for (int g = 0; g < nc / 8; ++g) rows(x + (size_t)g * nb, nb, act, s + (4 * r + m) * bs + 8 * g);
        }
    }
}

// ---- q2_K 8x8 ----

// isum and imin of sub-blocks t0 .. t1-1 of weight row c against one activation row.
inline void q2_part(const block_q2_Kx8& b, int c, const k_act& a, int t0, int t1, int& isum, int& imin) {
    isum = 0;
    imin = 0;
    for (int t = t0; t < t1; ++t) {
        // Scale bytes come in pairs of sub-blocks, two bytes a row: t = 5, c = 3 reads byte 32 + 6
        // + 1 = 39. The low nibble is the scale, the high one the min.
        const uint8_t sb = b.scales[16 * (t / 2) + 2 * c + (t % 2)];
        int dot = 0;
        for (int e = 16 * t; e < 16 * t + 16; ++e) {
            const int h = e / 128, jj = (e % 128) / 32, l = e % 32;
            const int byte = 32 * h + l;
            // Four elements 32 apart share a byte, two bits each. Element 200 is in the row's byte
            // 40 at shift 4, which for c = 3 is qs[5 * 64 + 24].
            const int w = (b.qs[(byte / 8) * 64 + 8 * c + byte % 8] >> (2 * jj)) & 3;
            dot += w * a.q[e];
        }
        isum += (sb & 0xF) * dot;
        imin += (sb >> 4) * a.S[t];
    }
}

// GEMM sets how the 16 sub-blocks are summed: as two parts of 8, each with its own float step, or
// as a single part of 16. The integer totals agree, but the number of roundings does not.
template <bool GEMM, typename ACT>
void q2_rows(const block_q2_Kx8* b, int nb, ACT act, float* out) {
    float acc[8] = {}, accm[8] = {};
    k_act a;
    for (int l = 0; l < nb; ++l) {
        act(l, a);
        for (int c = 0; c < 8; ++c) {
            const float dd = a.d * h2f(b[l].d[c]);
            const float dm = a.d * h2f(b[l].dmin[c]);
            const int parts = GEMM ? 2 : 1;
            for (int p = 0; p < parts; ++p) {
                int isum, imin;
                q2_part(b[l], c, a, p * 16 / parts, (p + 1) * 16 / parts, isum, imin);
                // The fused step rounds once; a separate multiply and add could change the last
                // bits.
                acc[c] = fmaf((float)isum, dd, acc[c]);
                accm[c] = fmaf((float)imin, dm, accm[c]);
            }
        }
    }
    for (int c = 0; c < 8; ++c) out[c] = acc[c] - accm[c];
}

}  // namespace

// ---- entry points ----

#define X4_KERNELS(name, REC, I, RUNNER)                                                               \
    void ovra_gemv_##name##_q8_0(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc) { \
        drive_x4<REC, I, false>(n, s, bs, vx, vy, nr, nc, RUNNER());                                     \
    }                                                                                                  \
    void ovra_gemm_##name##_q8_0(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc) { \
        drive_x4<REC, I, true>(n, s, bs, vx, vy, nr, nc, RUNNER());                                      \
    }

namespace {
using q4_0_4x4_runner = nibble_runner<block_q4_0x4, q4_0_val, 4>;
using q4_0_4x8_runner = nibble_runner<block_q4_0x4, q4_0_val, 8>;
using iq4_nl_4x4_runner = nibble_runner<block_iq4_nlx4, iq4_nl_val, 4>;
using mxfp4_4x4_runner = nibble_runner<block_mxfp4x4, mxfp4_val, 4>;
}  // namespace

// The interleave is given twice and must agree: drive_x4 uses it to index the activations, the
// runner to index the weights. The 4x4 and 4x8 kernels take the same record type, so data packed
// for the other one compiles and gives wrong sums.
X4_KERNELS(q4_0_4x4, block_q4_0x4, 4, q4_0_4x4_runner)
X4_KERNELS(q4_0_4x8, block_q4_0x4, 8, q4_0_4x8_runner)
X4_KERNELS(iq4_nl_4x4, block_iq4_nlx4, 4, iq4_nl_4x4_runner)
X4_KERNELS(mxfp4_4x4, block_mxfp4x4, 4, mxfp4_4x4_runner)
X4_KERNELS(q8_0_4x4, block_q8_0x4, 4, q8_runner<4>)
X4_KERNELS(q8_0_4x8, block_q8_0x4, 8, q8_runner<8>)

#undef X4_KERNELS

void ovra_gemv_q1_0_4x4_q8_0(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc) {
    // A single output row is written contiguously, so neither the row stride nor the row count
    // matters.
    OVRA_UNUSED(bs);
    OVRA_UNUSED(nr);
    q1_0_gemv<4>(n, s, vx, vy, nc);
}
void ovra_gemm_q1_0_4x4_q8_0(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc) {
    q1_0_gemm<4>(n, s, bs, vx, vy, nr, nc);
}
void ovra_gemv_q1_0_4x8_q8_0(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc) {
    OVRA_UNUSED(bs);
    OVRA_UNUSED(nr);
    q1_0_gemv<8>(n, s, vx, vy, nc);
}
void ovra_gemm_q1_0_4x8_q8_0(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc) {
    q1_0_gemm<8>(n, s, bs, vx, vy, nr, nc);
}

// The lambda takes act as auto because gemv and gemm pass closures of different types, and it lets
// ROWS deduce that type, which a bare function template name could not.
#define K_KERNELS(name, REC, L, ROWS)                                                                  \
    void ovra_gemv_##name##_q8_K(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc) { \
        k_drive<REC, L, false>(n, s, bs, vx, vy, nr, nc, [](const REC* b, int nb, auto act, float* out) { ROWS(b, nb, act, out); });                                          \
    }                                                                                                  \
    void ovra_gemm_##name##_q8_K(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc) { \
        k_drive<REC, L, true>(n, s, bs, vx, vy, nr, nc, [](const REC* b, int nb, auto act, float* out) { ROWS(b, nb, act, out); });                                           \
    }

// L and the argument of ROWS must match, the first for the activation records and the second for
// the weights.
K_KERNELS(q4_K_8x4, block_q4_Kx8, 4, k_rows_q4<4>)
K_KERNELS(q5_K_8x4, block_q5_Kx8, 4, k_rows_q5<4>)
K_KERNELS(q5_K_8x8, block_q5_Kx8, 8, k_rows_q5<8>)
K_KERNELS(q6_K_8x4, block_q6_Kx8, 4, k_rows_q6<4>)
K_KERNELS(q6_K_8x8, block_q6_Kx8, 8, k_rows_q6<8>)

#undef K_KERNELS

void ovra_gemv_q2_K_8x8_q8_K(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc) {
    // The flag of q2_rows repeats that of k_drive; change them together.
    k_drive<block_q2_Kx8, 8, false>(n, s, bs, vx, vy, nr, nc,
                                    [](const block_q2_Kx8* b, int nb, auto act, float* out) { q2_rows<false>(b, nb, act, out); });
}
void ovra_gemm_q2_K_8x8_q8_K(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc) {
    k_drive<block_q2_Kx8, 8, true>(n, s, bs, vx, vy, nr, nc,
                                   [](const block_q2_Kx8* b, int nb, auto act, float* out) { q2_rows<true>(b, nb, act, out); });
}
