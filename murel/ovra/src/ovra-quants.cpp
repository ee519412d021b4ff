// Quantised block formats: scalar encodings, row dequantisers, the quantisers of
// the 8-bit, ternary, micro-scaled, non-linear and legacy types, scale fitting,
// row validation and the chunk quantiser entry point.
#include "ovra-quants-common.h"
#include "ovra-impl.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include <algorithm>

// Converts float rows to fixed-layout quantised blocks and back. The asserts pin the byte layout
// that quantisers and dequantisers share. ovra_quantize_chunk is the way in for quantising: it
// prepares the lookup tables a type needs, finds the destination row and calls the wrapper for
// that type, which runs either a reference row quantiser or, given an importance matrix, a
// weighted one. The weighted ones and the K-quants lean on the scale fitters, which search for the
// scale with the least weighted error; the dequantisers work alone, block by block.
static_assert(sizeof(block_q4_0) == 18, "block_q4_0 size");
static_assert(sizeof(block_q4_1) == 20, "block_q4_1 size");
static_assert(sizeof(block_q5_0) == 22, "block_q5_0 size");
static_assert(sizeof(block_q5_1) == 24, "block_q5_1 size");
static_assert(sizeof(block_q8_0) == 34, "block_q8_0 size");
static_assert(sizeof(block_q8_1) == 36, "block_q8_1 size");
static_assert(sizeof(block_q2_K) == 84, "block_q2_K size");
static_assert(sizeof(block_q3_K) == 110, "block_q3_K size");
static_assert(sizeof(block_q4_K) == 144, "block_q4_K size");
static_assert(sizeof(block_q5_K) == 176, "block_q5_K size");
static_assert(sizeof(block_q6_K) == 210, "block_q6_K size");
static_assert(sizeof(block_q8_K) == 292, "block_q8_K size");
static_assert(sizeof(block_iq2_xxs) == 66, "block_iq2_xxs size");
static_assert(sizeof(block_iq2_xs) == 74, "block_iq2_xs size");
static_assert(sizeof(block_iq2_s) == 82, "block_iq2_s size");
static_assert(sizeof(block_iq3_xxs) == 98, "block_iq3_xxs size");
static_assert(sizeof(block_iq3_s) == 110, "block_iq3_s size");
static_assert(sizeof(block_iq1_s) == 50, "block_iq1_s size");
static_assert(sizeof(block_iq1_m) == 56, "block_iq1_m size");
static_assert(sizeof(block_iq4_nl) == 18, "block_iq4_nl size");
static_assert(sizeof(block_iq4_xs) == 136, "block_iq4_xs size");
static_assert(sizeof(block_tq1_0) == 54, "block_tq1_0 size");
static_assert(sizeof(block_tq2_0) == 66, "block_tq2_0 size");
static_assert(sizeof(block_mxfp4) == 17, "block_mxfp4 size");
static_assert(sizeof(block_nvfp4) == 36, "block_nvfp4 size");
static_assert(sizeof(block_q1_0) == 18, "block_q1_0 size");
static_assert(sizeof(block_q2_0) == 18, "block_q2_0 size");
// Offsets are pinned as well as sizes, since swapping two fields can leave sizeof unchanged while
// stored data would be read wrongly.
static_assert(offsetof(block_q5_0, qh) == 2 && offsetof(block_q5_0, qs) == 6, "block_q5_0 layout");
static_assert(offsetof(block_q5_1, qh) == 4 && offsetof(block_q5_1, qs) == 8, "block_q5_1 layout");
static_assert(offsetof(block_q2_K, qs) == 16 && offsetof(block_q2_K, dm) == 80, "block_q2_K layout");
static_assert(offsetof(block_q3_K, scales) == 96 && offsetof(block_q3_K, d) == 108, "block_q3_K layout");
static_assert(offsetof(block_q4_K, scales) == 4 && offsetof(block_q4_K, qs) == 16, "block_q4_K layout");
static_assert(offsetof(block_q5_K, qh) == 16 && offsetof(block_q5_K, qs) == 48, "block_q5_K layout");
static_assert(offsetof(block_q6_K, qh) == 128 && offsetof(block_q6_K, scales) == 192 &&
                  offsetof(block_q6_K, d) == 208,
              "block_q6_K layout");
static_assert(offsetof(block_q8_K, qs) == 4 && offsetof(block_q8_K, qsums) == 260, "block_q8_K layout");
static_assert(offsetof(block_iq2_xs, scales) == 66, "block_iq2_xs layout");
static_assert(offsetof(block_iq2_s, qh) == 66 && offsetof(block_iq2_s, scales) == 74, "block_iq2_s layout");
static_assert(offsetof(block_iq3_s, qh) == 66 && offsetof(block_iq3_s, signs) == 74 &&
                  offsetof(block_iq3_s, scales) == 106,
              "block_iq3_s layout");
static_assert(offsetof(block_iq1_s, qh) == 34, "block_iq1_s layout");
static_assert(offsetof(block_iq1_m, qh) == 32 && offsetof(block_iq1_m, scales) == 48, "block_iq1_m layout");
static_assert(offsetof(block_iq4_xs, scales_l) == 4 && offsetof(block_iq4_xs, qs) == 8, "block_iq4_xs layout");
static_assert(offsetof(block_tq1_0, qh) == 48 && offsetof(block_tq1_0, d) == 52, "block_tq1_0 layout");
static_assert(offsetof(block_tq2_0, d) == 64, "block_tq2_0 layout");
static_assert(offsetof(block_nvfp4, qs) == 4, "block_nvfp4 layout");

// ---- constant tables ----

const int8_t kvalues_iq4nl[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};
// Entries are twice the E2M1 values, which keeps them whole, so users of the table multiply by
// half the block scale. Codes 8 to 15 mirror 0 to 7 with the sign flipped; code 8 is a second zero
// that best_e2m1_code does not pick, because code 0 wins the tie.
const int8_t kvalues_mxfp4[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};

namespace {
// Expands seven stored sign bits to eight at compile time by setting bit 7 whenever the lower
// seven hold an odd number of ones, so each entry has an even count. Index 1 gives 0x81, while
// index 3 stays 3.
struct signs_table {
    uint8_t v[128];
    constexpr signs_table() : v() {
        for (int i = 0; i < 128; ++i) {
            int bits = 0;
            for (int j = 0; j < 7; ++j) bits += (i >> j) & 1;
            v[i] = (uint8_t)(i | ((bits & 1) << 7));
        }
    }
};
constexpr signs_table k_signs_even;
} // namespace

// Initialised from the constexpr table, so the values are constants and do not depend on start-up
// order; S8 spells out eight neighbouring entries.
const uint8_t ksigns_even[128] = {
#define S8(i) k_signs_even.v[i], k_signs_even.v[i + 1], k_signs_even.v[i + 2], k_signs_even.v[i + 3], \
              k_signs_even.v[i + 4], k_signs_even.v[i + 5], k_signs_even.v[i + 6], k_signs_even.v[i + 7]
    S8(0),  S8(8),  S8(16), S8(24), S8(32), S8(40), S8(48), S8(56),
    S8(64), S8(72), S8(80), S8(88), S8(96), S8(104), S8(112), S8(120),
#undef S8
};

// ---- scalar encodings ----

float ovra_e8m0_to_fp32_half(uint8_t e) {
    uint32_t bits;
    // The result is 2^(e - 128), half the E8M0 scale, to match the doubled element table. From e =
    // 2 up this is a normal float with exponent field e - 1; for 0 and 1 that field would drop to
    // 0 or below, so the subnormal bits are set directly.
    if (e < 2) {
        bits = 0x00200000u << e; // the subnormals 2^-128 and 2^-127
    } else {
        // For e = 128 the field is 127, which gives 1.0.
        bits = ((uint32_t)e - 1) << 23;
    }
    return ovra_bits_to_f32(bits);
}

// Unsigned format with four exponent bits (bias 7) and three mantissa bits. 0x38 has e = 7, m = 0
// and decodes to 8 * 2^-3 = 1; 0x7E gives the maximum, 14 * 2^5 = 448. Code 0x7F is read as 0, not
// as NaN.
float ovra_ue4m3_to_fp32(uint8_t b) {
    if (b == 0 || b == 0x7F) return 0.0f;
    const int e = (b >> 3) & 15;
    const int m = b & 7;
    const double v = e == 0 ? ldexp((double)m, -9) : ldexp((double)(8 + m), e - 10);
    return (float)v;
}

uint8_t ovra_fp32_to_ue4m3(float b) {
    // The negated comparison sends NaN to 0 along with zero and negative input.
    if (!(b > 0.0f)) return 0;
    if (b > 448.0f) b = 448.0f;
    const uint32_t bits = ovra_f32_to_bits(b);
    // Moves the exponent from bias 127 to bias 7. Values from 2^-6 up get e of 1 or more; smaller
    // ones fall through to the subnormal code at the end.
    int e = (int)((bits >> 23) & 0xFF) - 120;
    int m = (int)((bits >> 20) & 7);
    if (e >= 15) return 0x7E;
    if (e >= 1) {
        // Adding the first dropped mantissa bit rounds halves up. A carry out of three bits moves
        // to the next exponent: 1.9375 has m = 7 plus 1, so it becomes e = 8, m = 0, which is 2.
        m += (int)((bits >> 19) & 1);
        if (m == 8) {
            e += 1;
            m = 0;
            if (e >= 15) return 0x7E;
        }
        return (uint8_t)(e << 3 | m);
    }
    // Subnormal codes step by 1/512. An input of 0.005 scales to 2.56 and becomes code 3; a result
    // of 8 is held at 7, and less than half a step becomes 0.
    int mm = (int)(b * 512.0f + 0.5f);
    if (mm > 7) mm = 7;
    if (mm < 1) return 0;
    return (uint8_t)mm;
}

float ovra_f8_e4m3_to_fp32(uint8_t b) {
    // Both signs of the all-ones pattern are NaN; the format has no infinity.
    if ((b & 0x7F) == 0x7F) return ovra_bits_to_f32(0x7FC00000u);
    const uint32_t sign = (uint32_t)(b & 0x80) << 24;
    const uint32_t e = (b >> 3) & 15;
    const uint32_t m = b & 7;
    // The bias changes from 7 to 127, hence + 120. 0xBC has the sign set, e = 7 and m = 4, which
    // gives -1.5.
    if (e > 0) return ovra_bits_to_f32(sign | (e + 120) << 23 | m << 20);
    // With a zero exponent there is no implicit leading one, so the value is m / 512. Negating the
    // float keeps the sign of zero: 0x80 decodes to -0.
    const float v = (float)m * (1.0f / 512.0f);
    return sign ? -v : v;
}

// floor(v), plus one when the fraction is above one half or exactly one half on an odd floor.
static inline int nearest_even_frac(float v) {
    const float fl = floorf(v);
    int i = (int)fl;
    const float fr = v - fl;
    // Ties go to the even integer whatever rounding mode is active: 2.5 gives 2 and 3.5 gives 4.
    if (fr > 0.5f || (fr == 0.5f && (i & 1))) ++i;
    return i;
}

uint8_t ovra_fp32_to_f8_e4m3(float x) {
    // A NaN of either sign becomes 0x7F.
    if (isnan(x)) return 0x7F;
    const uint8_t sign = signbit(x) ? 0x80 : 0x00;
    const float a = fabsf(x);
    if (a == 0.0f) return sign;
    // Saturates at the largest finite code with the sign kept, so an infinity comes back as 448 in
    // magnitude and not as NaN.
    if (isinf(a) || a >= 448.0f) return sign | 0x7E;
    // Below 2^-6 the codes step by 1/512. If rounding yields 8, the bits read as e = 1, m = 0,
    // which is exactly 2^-6, so no carry step is needed.
    if (a < 0.015625f) return (uint8_t)(sign | nearest_even_frac(a * 512.0f));
    int g;
    // frexp returns f in [0.5, 1), so the mantissa is 2f and the exponent g - 1; adding the bias 7
    // gives g + 6. For 1.5, f = 0.75 and g = 1, so e = 7 and m = 4, code 0x3C.
    const double f = frexp((double)a, &g);
    int e = g + 6;
    int m = nearest_even_frac((2.0f * (float)f - 1.0f) * 8.0f);
    // Rounding can carry into the exponent: 1.96 gives m = 8, which becomes the code for 2.
    if (m == 8) {
        e += 1;
        m = 0;
    }
    if (e > 15 || (e == 15 && m > 6)) return sign | 0x7E;
    return (uint8_t)(sign | e << 3 | m);
}

// ---- row dequantisers ----

void dequantize_row_q4_0(const block_q4_0* x, float* y, int64_t k) {
    // The division drops a remainder smaller than a block, so k should be a multiple of QK4_0.
    const int nb = (int)(k / QK4_0);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_f32(x[i].d);
        for (int j = 0; j < QK4_0 / 2; ++j) {
            // Low nibbles fill the first half of the block and high nibbles the second, both with
            // an offset of 8. Byte 0x3A with d = 0.5 yields 1.0 at j and -2.5 at j + 16.
            const int x0 = (x[i].qs[j] & 0x0F) - 8;
            const int x1 = (x[i].qs[j] >> 4) - 8;
            y[i * QK4_0 + j] = x0 * d;
            y[i * QK4_0 + j + QK4_0 / 2] = x1 * d;
        }
    }
}

// Levels run from 0 to 15 without an offset and m is added with its own sign, in contrast to the K
// types, which subtract a stored magnitude.
void dequantize_row_q4_1(const block_q4_1* x, float* y, int64_t k) {
    const int nb = (int)(k / QK4_1);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_f32(x[i].d);
        const float m = fp16_to_f32(x[i].m);
        for (int j = 0; j < QK4_1 / 2; ++j) {
            const int x0 = x[i].qs[j] & 0x0F;
            const int x1 = x[i].qs[j] >> 4;
            y[i * QK4_1 + j] = x0 * d + m;
            y[i * QK4_1 + j + QK4_1 / 2] = x1 * d + m;
        }
    }
}

void dequantize_row_q5_0(const block_q5_0* x, float* y, int64_t k) {
    const int nb = (int)(k / QK5_0);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_f32(x[i].d);
        const uint32_t qh = load_u32(x[i].qh);
        for (int j = 0; j < QK5_0 / 2; ++j) {
            // The fifth bits share one 32-bit word: bit j belongs to the first half, bit j + 16 to
            // the second. Shifting by j + 12 leaves the latter at weight 16, so for j = 3 bit 19
            // lands on bit 4.
            const int xh0 = ((qh >> j) << 4) & 0x10;
            const int xh1 = (qh >> (j + 12)) & 0x10;
            const int x0 = ((x[i].qs[j] & 0x0F) | xh0) - 16;
            const int x1 = ((x[i].qs[j] >> 4) | xh1) - 16;
            y[i * QK5_0 + j] = x0 * d;
            y[i * QK5_0 + j + QK5_0 / 2] = x1 * d;
        }
    }
}

// Same bit layout as Q5_0, but the levels stay 0..31 because the min m takes the place of the
// offset of 16.
void dequantize_row_q5_1(const block_q5_1* x, float* y, int64_t k) {
    const int nb = (int)(k / QK5_1);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_f32(x[i].d);
        const float m = fp16_to_f32(x[i].m);
        const uint32_t qh = load_u32(x[i].qh);
        for (int j = 0; j < QK5_1 / 2; ++j) {
            const int xh0 = ((qh >> j) << 4) & 0x10;
            const int xh1 = (qh >> (j + 12)) & 0x10;
            const int x0 = (x[i].qs[j] & 0x0F) | xh0;
            const int x1 = (x[i].qs[j] >> 4) | xh1;
            y[i * QK5_1 + j] = x0 * d + m;
            y[i * QK5_1 + j + QK5_1 / 2] = x1 * d + m;
        }
    }
}

// Levels are signed bytes in plain order, so neither an offset nor a split into halves is needed.
void dequantize_row_q8_0(const block_q8_0* x, float* y, int64_t k) {
    const int nb = (int)(k / QK8_0);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_f32(x[i].d);
        for (int j = 0; j < QK8_0; ++j) y[i * QK8_0 + j] = x[i].qs[j] * d;
    }
}

// Each sub-block of 16 has one byte, scale code in the low nibble and min code in the high one.
// The value is d * scale * q - dmin * min, so mins are stored as positive magnitudes.
void dequantize_row_q2_K(const block_q2_K* x, float* y, int64_t k) {
    const int nb = (int)(k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_f32(x[i].dm[0]);
        const float dmin = fp16_to_f32(x[i].dm[1]);
        for (int h = 0; h < 2; ++h) {
            for (int j = 0; j < 4; ++j) {
                for (int l = 0; l < 32; ++l) {
                    // Sub-block of the value being written: h = 1, j = 2, l = 20 is value 212, and
                    // 212 / 16 = 13 = 8 + 4 + 1.
                    const int sb = 8 * h + 2 * j + (l >= 16 ? 1 : 0);
                    const uint8_t sc = x[i].scales[sb];
                    const float dl = d * (sc & 0xF);
                    const float ml = dmin * (sc >> 4);
                    const int q = (x[i].qs[32 * h + l] >> (2 * j)) & 3;
                    y[128 * h + 32 * j + l] = dl * q - ml;
                }
            }
        }
        y += QK_K;
    }
}

// Sixteen signed 6-bit scales of a Q3_K block (-32..31).
static void q3_K_unpack_scales(const uint8_t* b, int* s) {
    for (int k = 0; k < 16; ++k) {
        // Mirrors the packing in the Q3_K quantiser, so the two must change together. Code k = 9
        // takes the high nibble of byte 1 and bits 4 and 5 of byte 9.
        const int lo = k < 8 ? (b[k] & 0xF) : (b[k - 8] >> 4);
        const int hi = (b[8 + (k % 4)] >> (2 * (k / 4))) & 3;
        s[k] = (lo | hi << 4) - 32;
    }
}

void dequantize_row_q3_K(const block_q3_K* x, float* y, int64_t k) {
    const int nb = (int)(k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float d_all = fp16_to_f32(x[i].d);
        int s[16];
        q3_K_unpack_scales(x[i].scales, s);
        for (int h = 0; h < 2; ++h) {
            for (int j = 0; j < 4; ++j) {
                for (int l = 0; l < 32; ++l) {
                    const int sb = 8 * h + 2 * j + (l >= 16 ? 1 : 0);
                    const float dl = d_all * s[sb];
                    const int q = (x[i].qs[32 * h + l] >> (2 * j)) & 3;
                    // The third bit of a level lies in mask byte l, one bit per run of 32 values;
                    // h = 1, j = 2 reads bit 6.
                    const bool hbit = (x[i].hmask[l] >> (4 * h + j)) & 1;
                    // A set mask bit means levels 0 to 3 and a clear one -4 to -1, so no separate
                    // bias is stored.
                    y[128 * h + 32 * j + l] = dl * (hbit ? q : q - 4);
                }
            }
        }
        y += QK_K;
    }
}

// Reads the 12 packed bytes of Q4_K and Q5_K, whose layout must agree with k4_pack_scales on the
// quantising side. Four sub-blocks keep their six bits in one piece and lend their spare top bits
// to the other four.
static inline void get_scale_min_k4(int j, const uint8_t* q, uint8_t* d, uint8_t* m) {
    if (j < 4) {
        *d = q[j] & 63;
        *m = q[j + 4] & 63;
    } else {
        *d = (q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4);
        *m = (q[j + 4] >> 4) | ((q[j - 0] >> 6) << 4);
    }
}

void dequantize_row_q4_K(const block_q4_K* x, float* y, int64_t k) {
    const int nb = (int)(k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_f32(x[i].dm[0]);
        const float dmin = fp16_to_f32(x[i].dm[1]);
        // One pass covers two sub-blocks of 32, because their levels share bytes: the even one
        // sits in the low nibbles, the odd one in the high nibbles.
        for (int p = 0; p < 4; ++p) {
            uint8_t sc, m;
            get_scale_min_k4(2 * p, x[i].scales, &sc, &m);
            const float d1 = d * sc, m1 = dmin * m;
            get_scale_min_k4(2 * p + 1, x[i].scales, &sc, &m);
            const float d2 = d * sc, m2 = dmin * m;
            for (int l = 0; l < 32; ++l) {
                y[64 * p + l] = d1 * (x[i].qs[32 * p + l] & 0xF) - m1;
                y[64 * p + 32 + l] = d2 * (x[i].qs[32 * p + l] >> 4) - m2;
            }
        }
        y += QK_K;
    }
}

// Like Q4_K, with a fifth level bit taken from qh, a 32-byte array shared by the four passes.
void dequantize_row_q5_K(const block_q5_K* x, float* y, int64_t k) {
    const int nb = (int)(k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_f32(x[i].dm[0]);
        const float dmin = fp16_to_f32(x[i].dm[1]);
        for (int p = 0; p < 4; ++p) {
            uint8_t sc, m;
            get_scale_min_k4(2 * p, x[i].scales, &sc, &m);
            const float d1 = d * sc, m1 = dmin * m;
            get_scale_min_k4(2 * p + 1, x[i].scales, &sc, &m);
            const float d2 = d * sc, m2 = dmin * m;
            for (int l = 0; l < 32; ++l) {
                // Pass p owns bits 2p and 2p + 1 of qh[l], the lower for the even sub-block. For p
                // = 3 these are bits 6 and 7.
                const int h0 = (x[i].qh[l] >> (2 * p)) & 1;
                const int h1 = (x[i].qh[l] >> (2 * p + 1)) & 1;
                y[64 * p + l] = d1 * ((x[i].qs[32 * p + l] & 0xF) + 16 * h0) - m1;
                y[64 * p + 32 + l] = d2 * ((x[i].qs[32 * p + l] >> 4) + 16 * h1) - m2;
            }
        }
        y += QK_K;
    }
}

// Symmetric format: signed 8-bit sub-block scales times one half, with 6-bit levels offset by 32
// and no min.
void dequantize_row_q6_K(const block_q6_K* x, float* y, int64_t k) {
    const int nb = (int)(k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_f32(x[i].d);
        for (int h = 0; h < 2; ++h) {
            const uint8_t* L = x[i].ql + 64 * h;
            const uint8_t* H = x[i].qh + 32 * h;
            const int8_t* S = x[i].scales + 8 * h;
            for (int l = 0; l < 32; ++l) {
                // Two scales serve each column of 32 values and the index is says which half l is
                // in. For l = 20 the third column uses S[5], which covers values 80 to 95 of this
                // half.
                const int is = l / 16;
                // The first two columns use the low nibbles and the last two the high nibbles of
                // the same 64 bytes; H[l] adds two top bits to each of the four.
                const int q1 = ((L[l] & 0xF) | ((H[l] >> 0) & 3) << 4) - 32;
                const int q2 = ((L[l + 32] & 0xF) | ((H[l] >> 2) & 3) << 4) - 32;
                const int q3 = ((L[l] >> 4) | ((H[l] >> 4) & 3) << 4) - 32;
                const int q4 = ((L[l + 32] >> 4) | ((H[l] >> 6) & 3) << 4) - 32;
                y[128 * h + l] = (S[is + 0] * d) * q1;
                y[128 * h + l + 32] = (S[is + 2] * d) * q2;
                y[128 * h + l + 64] = (S[is + 4] * d) * q3;
                y[128 * h + l + 96] = (S[is + 6] * d) * q4;
            }
        }
        y += QK_K;
    }
}

// Levels are not stored one by one: an index selects a grid entry of eight magnitudes, and signs
// and scale come separately. A run of 32 values costs eight bytes.
void dequantize_row_iq2_xxs(const block_iq2_xxs* x, float* y, int64_t k) {
    const int nb = (int)(k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_f32(x[i].d);
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(x[i].qs);
        for (int ib = 0; ib < 8; ++ib) {
            // w0 carries four 8-bit grid indices. w1 carries four 7-bit sign groups in bits 0 to
            // 27 and a 4-bit scale code in the top bits.
            const uint32_t w0 = load_u32(raw + 8 * ib);
            const uint32_t w1 = load_u32(raw + 8 * ib + 4);
            // The added half keeps the multiplier above zero even for code 0. Code 3 with d = 0.08
            // gives 3.5 * 0.08 * 0.25 = 0.07.
            const float db = (0.5f + (w1 >> 28)) * d * 0.25f;
            for (int l = 0; l < 4; ++l) {
                // The table entry is viewed as eight bytes in memory order, one magnitude per
                // value.
                const uint8_t* grid = reinterpret_cast<const uint8_t*>(&iq2xxs_grid[(w0 >> 8 * l) & 255]);
                // The eighth sign is not stored; the table restores it from even parity, so an
                // encoder has to give each group of eight an even number of minus signs.
                const uint8_t signs = ksigns_even[(w1 >> 7 * l) & 127];
                for (int j = 0; j < 8; ++j) {
                    y[32 * ib + 8 * l + j] = db * grid[j] * ((signs >> j) & 1 ? -1.f : 1.f);
                }
            }
        }
        y += QK_K;
    }
}

// Compared with IQ2_XXS, a wider grid index and a scale for each 16 values instead of each 32.
void dequantize_row_iq2_xs(const block_iq2_xs* x, float* y, int64_t k) {
    const int nb = (int)(k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_f32(x[i].d);
        for (int ib = 0; ib < 8; ++ib) {
            const float db0 = (0.5f + (x[i].scales[ib] & 0xF)) * d * 0.25f;
            const float db1 = (0.5f + (x[i].scales[ib] >> 4)) * d * 0.25f;
            for (int l = 0; l < 4; ++l) {
                // One 16-bit word describes eight values: the low nine bits index the grid and the
                // top seven are signs, completed by parity.
                const uint16_t w = x[i].qs[4 * ib + l];
                const uint8_t* grid = reinterpret_cast<const uint8_t*>(&iq2xs_grid[w & 511]);
                const uint8_t signs = ksigns_even[w >> 9];
                // Groups 0 and 1 use the low nibble's scale, groups 2 and 3 the high nibble's.
                const float db = l < 2 ? db0 : db1;
                for (int j = 0; j < 8; ++j) {
                    y[32 * ib + 8 * l + j] = db * grid[j] * ((signs >> j) & 1 ? -1.f : 1.f);
                }
            }
        }
        y += QK_K;
    }
}

void dequantize_row_iq2_s(const block_iq2_s* x, float* y, int64_t k) {
    const int nb = (int)(k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_f32(x[i].d);
        for (int ib = 0; ib < 8; ++ib) {
            const float db0 = (0.5f + (x[i].scales[ib] & 0xF)) * d * 0.25f;
            const float db1 = (0.5f + (x[i].scales[ib] >> 4)) * d * 0.25f;
            for (int l = 0; l < 4; ++l) {
                // A 10-bit index: eight bits from the first 32 bytes of qs, two more from qh[ib],
                // where group l owns bits 2l and 2l + 1.
                const int idx = x[i].qs[4 * ib + l] | (((x[i].qh[ib] >> (2 * l)) & 3) << 8);
                const uint8_t* grid = reinterpret_cast<const uint8_t*>(&iq2s_grid[idx]);
                // The second 32 bytes of qs hold full sign bytes, so no parity rule applies.
                const uint8_t signs = x[i].qs[32 + 4 * ib + l];
                const float db = l < 2 ? db0 : db1;
                for (int j = 0; j < 8; ++j) {
                    y[32 * ib + 8 * l + j] = db * grid[j] * ((signs >> j) & 1 ? -1.f : 1.f);
                }
            }
        }
        y += QK_K;
    }
}

void dequantize_row_iq3_xxs(const block_iq3_xxs* x, float* y, int64_t k) {
    const int nb = (int)(k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_f32(x[i].d);
        for (int ib = 0; ib < 8; ++ib) {
            // Behind the 64 index bytes comes one 32-bit word per 32 values, with four 7-bit sign
            // groups and the scale code in the top four bits.
            const uint32_t w = load_u32(x[i].qs + 64 + 4 * ib);
            const float db = (0.5f + (w >> 28)) * d * 0.5f;
            for (int l = 0; l < 4; ++l) {
                // Grid entries here cover four values, so two of them make up a group of eight and
                // share one sign byte: bits 0 to 3 for g1, 4 to 7 for g2.
                const uint8_t* g1 = reinterpret_cast<const uint8_t*>(&iq3xxs_grid[x[i].qs[8 * ib + 2 * l]]);
                const uint8_t* g2 = reinterpret_cast<const uint8_t*>(&iq3xxs_grid[x[i].qs[8 * ib + 2 * l + 1]]);
                const uint8_t signs = ksigns_even[(w >> 7 * l) & 127];
                for (int j = 0; j < 4; ++j) {
                    y[32 * ib + 8 * l + j] = db * g1[j] * ((signs >> j) & 1 ? -1.f : 1.f);
                    y[32 * ib + 8 * l + j + 4] = db * g2[j] * ((signs >> (j + 4)) & 1 ? -1.f : 1.f);
                }
            }
        }
        y += QK_K;
    }
}

void dequantize_row_iq3_s(const block_iq3_s* x, float* y, int64_t k) {
    const int nb = (int)(k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_f32(x[i].d);
        for (int ib = 0; ib < 8; ++ib) {
            // One nibble per 32 values: even ib reads the low nibble of its byte, odd ib the high
            // one.
            const int s = (x[i].scales[ib / 2] >> (4 * (ib % 2))) & 0xF;
            // The multiplier is odd, from 1 to 31, so code 0 still yields a scale of d.
            const float db = d * (1 + 2 * s);
            for (int l = 0; l < 4; ++l) {
                const int g0 = 2 * l, g1 = 2 * l + 1;
                // The ninth index bit is bit g of qh[ib], one bit for each of the eight entries in
                // this run.
                const int i0 = x[i].qs[8 * ib + g0] | (((x[i].qh[ib] >> g0) & 1) << 8);
                const int i1 = x[i].qs[8 * ib + g1] | (((x[i].qh[ib] >> g1) & 1) << 8);
                const uint8_t* q0 = reinterpret_cast<const uint8_t*>(&iq3s_grid[i0]);
                const uint8_t* q1 = reinterpret_cast<const uint8_t*>(&iq3s_grid[i1]);
                const uint8_t signs = x[i].signs[4 * ib + l];
                for (int j = 0; j < 4; ++j) {
                    y[32 * ib + 8 * l + j] = db * q0[j] * ((signs >> j) & 1 ? -1.f : 1.f);
                    y[32 * ib + 8 * l + j + 4] = db * q1[j] * ((signs >> (j + 4)) & 1 ? -1.f : 1.f);
                }
            }
        }
        y += QK_K;
    }
}

void dequantize_row_iq1_s(const block_iq1_s* x, float* y, int64_t k) {
    const int nb = (int)(k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_f32(x[i].d);
        for (int ib = 0; ib < 8; ++ib) {
            // One 16-bit word serves 32 values: bits 0 to 11 extend the four grid indices by three
            // bits each, bits 12 to 14 give the scale and bit 15 the sign of the shift.
            const uint16_t qh = x[i].qh[ib];
            // Odd multipliers again: qh = 0x9000 has scale code 1, so dl = 3d, and bit 15 makes
            // delta negative.
            const float dl = d * (2 * ((qh >> 12) & 7) + 1);
            const float delta = qh & 0x8000 ? -IQ1S_DELTA : IQ1S_DELTA;
            for (int l = 0; l < 4; ++l) {
                const int idx = x[i].qs[4 * ib + l] | (((qh >> (3 * l)) & 7) << 8);
                const int8_t* grid = reinterpret_cast<const int8_t*>(&iq1s_grid[idx]);
                // Grid bytes are signed in this type, and delta moves the whole run of 32 up or
                // down before scaling.
                for (int j = 0; j < 8; ++j) y[32 * ib + 8 * l + j] = dl * (grid[j] + delta);
            }
        }
        y += QK_K;
    }
}

void dequantize_row_iq1_m(const block_iq1_m* x, float* y, int64_t k) {
    const int nb = (int)(k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_f32(iq1_m_scale(&x[i]));
        for (int ib = 0; ib < 8; ++ib) {
            // Two runs of 32 share a word: bits 0 to 5 for the even run and 6 to 11 for the odd
            // one, three bits per 16 values. Bits 12 to 15 are masked out of both.
            const uint16_t sc = iq1_m_words(&x[i], ib / 2);
            const int shift = 6 * (ib % 2);
            const float dl1 = d * (2 * ((sc >> shift) & 7) + 1);
            const float dl2 = d * (2 * ((sc >> (shift + 3)) & 7) + 1);
            // Each group of eight has its own nibble in qh: three bits extend the grid index and
            // the fourth picks the sign of delta, so the shift varies by group, not by run as in
            // IQ1_S.
            const uint8_t q0 = x[i].qh[2 * ib], q1 = x[i].qh[2 * ib + 1];
            const int idx[4] = {x[i].qs[4 * ib] | ((q0 & 7) << 8), x[i].qs[4 * ib + 1] | (((q0 >> 4) & 7) << 8),
                                x[i].qs[4 * ib + 2] | ((q1 & 7) << 8),
                                x[i].qs[4 * ib + 3] | (((q1 >> 4) & 7) << 8)};
            const float delta[4] = {q0 & 0x08 ? -IQ1S_DELTA : IQ1S_DELTA, q0 & 0x80 ? -IQ1S_DELTA : IQ1S_DELTA,
                                    q1 & 0x08 ? -IQ1S_DELTA : IQ1S_DELTA, q1 & 0x80 ? -IQ1S_DELTA : IQ1S_DELTA};
            for (int l = 0; l < 4; ++l) {
                const int8_t* grid = reinterpret_cast<const int8_t*>(&iq1s_grid[idx[l]]);
                const float dl = l < 2 ? dl1 : dl2;
                for (int j = 0; j < 8; ++j) y[32 * ib + 8 * l + j] = dl * (grid[j] + delta[l]);
            }
        }
        y += QK_K;
    }
}

void dequantize_row_iq4_nl(const block_iq4_nl* x, float* y, int64_t k) {
    const int nb = (int)(k / QK4_NL);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_f32(x[i].d);
        for (int j = 0; j < QK4_NL / 2; ++j) {
            // The nibble is an index into a table of unevenly spaced levels, not a number to
            // offset and scale.
            y[i * QK4_NL + j] = kvalues_iq4nl[x[i].qs[j] & 0xF] * d;
            y[i * QK4_NL + j + QK4_NL / 2] = kvalues_iq4nl[x[i].qs[j] >> 4] * d;
        }
    }
}

void dequantize_row_iq4_xs(const block_iq4_xs* x, float* y, int64_t k) {
    const int nb = (int)(k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_f32(x[i].d);
        for (int ib = 0; ib < 8; ++ib) {
            // The 6-bit scale code is split: low nibbles in scales_l, two runs per byte, and top
            // bits in the 16-bit scales_h, two per run. For ib = 3 these are the high nibble of
            // scales_l[1] and bits 6 and 7.
            const int ls = ((x[i].scales_l[ib / 2] >> 4 * (ib % 2)) & 0xF) | (((x[i].scales_h >> 2 * ib) & 3) << 4);
            const float dl = d * (ls - 32);
            for (int j = 0; j < 16; ++j) {
                y[32 * ib + j] = kvalues_iq4nl[x[i].qs[16 * ib + j] & 0xF] * dl;
                y[32 * ib + j + 16] = kvalues_iq4nl[x[i].qs[16 * ib + j] >> 4] * dl;
            }
        }
        y += QK_K;
    }
}

// Powers of three used to shift a packed base-3 byte left by k digits.
static const uint8_t k_pow3[6] = {1, 3, 9, 27, 81, 243};

// The byte is a base-3 fraction scaled to 256. Multiplying by 3^k modulo 256 discards the first k
// digits, and one more factor of 3 lifts the next digit above bit 8. For byte 205, k = 0 gives 615
// >> 8 = 2; k = 1 leaves 103, and 309 >> 8 = 1.
static inline int tq1_digit(uint8_t byte, int k) {
    const uint8_t v = (uint8_t)(byte * k_pow3[k]);
    return ((uint16_t)v * 3) >> 8;
}

void dequantize_row_tq1_0(const block_tq1_0* x, float* y, int64_t k) {
    const int nb = (int)(k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_f32(x[i].d);
        // Five digits per byte, spread over the block: 32 bytes cover values 0 to 159 with a
        // stride of 32, the next 16 bytes cover 160 to 239 with a stride of 16.
        for (int m = 0; m < 32; ++m)
            for (int n = 0; n < 5; ++n) y[32 * n + m] = (float)(tq1_digit(x[i].qs[m], n) - 1) * d;
        for (int m = 0; m < 16; ++m)
            for (int n = 0; n < 5; ++n) y[160 + 16 * n + m] = (float)(tq1_digit(x[i].qs[32 + m], n) - 1) * d;
        // The last 16 values use four bytes of four digits; the fifth digit of these bytes is
        // padding.
        for (int m = 0; m < 4; ++m)
            for (int n = 0; n < 4; ++n) y[240 + 4 * n + m] = (float)(tq1_digit(x[i].qh[m], n) - 1) * d;
        y += QK_K;
    }
}

void dequantize_row_tq2_0(const block_tq2_0* x, float* y, int64_t k) {
    const int nb = (int)(k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_f32(x[i].d);
        for (int h = 0; h < 2; ++h)
            for (int n = 0; n < 4; ++n)
                for (int m = 0; m < 32; ++m) {
                    // Codes 0, 1 and 2 stand for -d, 0 and d. Values sharing a byte lie 32 apart.
                    const int q = (x[i].qs[32 * h + m] >> (2 * n)) & 3;
                    y[128 * h + 32 * n + m] = (float)(q - 1) * d;
                }
        y += QK_K;
    }
}

void dequantize_row_mxfp4(const block_mxfp4* x, float* y, int64_t k) {
    const int nb = (int)(k / QK_MXFP4);
    for (int i = 0; i < nb; ++i) {
        // Half the block scale, because kvalues_mxfp4 holds doubled values.
        const float h = ovra_e8m0_to_fp32_half(x[i].e);
        for (int j = 0; j < QK_MXFP4 / 2; ++j) {
            y[i * QK_MXFP4 + j] = kvalues_mxfp4[x[i].qs[j] & 0xF] * h;
            y[i * QK_MXFP4 + j + QK_MXFP4 / 2] = kvalues_mxfp4[x[i].qs[j] >> 4] * h;
        }
    }
}

void dequantize_row_nvfp4(const block_nvfp4* x, float* y, int64_t k) {
    const int nb = (int)(k / QK_NVFP4);
    for (int i = 0; i < nb; ++i) {
        for (int s = 0; s < 4; ++s) {
            // Each 16 values have their own scale byte. The factor 0.5 offsets the doubled element
            // table; byte 0x30 decodes to 0.5, so c = 0.25.
            const float c = 0.5f * ovra_ue4m3_to_fp32(x[i].d[s]);
            for (int j = 0; j < 8; ++j) {
                // Within a sub-block of 16, low nibbles are values 0 to 7 and high nibbles 8 to
                // 15.
                y[16 * s + j] = kvalues_mxfp4[x[i].qs[8 * s + j] & 0xF] * c;
                y[16 * s + 8 + j] = kvalues_mxfp4[x[i].qs[8 * s + j] >> 4] * c;
            }
        }
        y += QK_NVFP4;
    }
}

void dequantize_row_q1_0(const block_q1_0* x, float* y, int64_t k) {
    const int nb = (int)(k / QK1_0);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_f32(x[i].d);
        // One bit per value chooses between d and -d; this type cannot express zero unless d
        // itself is zero.
        for (int j = 0; j < QK1_0; ++j) y[i * QK1_0 + j] = (x[i].qs[j / 8] >> (j % 8)) & 1 ? d : -d;
    }
}

void dequantize_row_q2_0(const block_q2_0* x, float* y, int64_t k) {
    const int nb = (int)(k / QK2_0);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_f32(x[i].d);
        for (int j = 0; j < QK2_0; ++j) {
            // Four neighbouring values share a byte, lowest bits first, unlike the 32-apart layout
            // of TQ2_0.
            const int q = (x[i].qs[j / 4] >> (2 * (j % 4))) & 3;
            y[i * QK2_0 + j] = (float)(q - 1) * d;
        }
    }
}

void dequantize_row_f8_e4m3(const uint8_t* x, float* y, int64_t k) {
    for (int64_t i = 0; i < k; ++i) y[i] = ovra_f8_e4m3_to_fp32(x[i]);
}

// ---- quantisers of the 8-bit, ternary and micro-scaled types ----

void quantize_row_q8_0_ref(const float* x, block_q8_0* y, int64_t k) {
    const int nb = (int)(k / QK8_0);
    for (int i = 0; i < nb; ++i) {
        float amax = 0.0f;
        for (int j = 0; j < QK8_0; ++j) amax = std::max(amax, fabsf(x[i * QK8_0 + j]));
        // The largest magnitude maps to 127, so -128 is left unused. With amax = 2.54, d is 0.02
        // and x = 1.0 becomes level 50.
        const float d = amax / ((1 << 7) - 1);
        // For an all-zero block id is 0, which gives zero levels without dividing by zero.
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = f32_to_fp16(d);
        for (int j = 0; j < QK8_0; ++j) y[i].qs[j] = (int8_t)roundf(x[i * QK8_0 + j] * id);
    }
}

void quantize_row_q8_1_ref(const float* x, block_q8_1* y, int64_t k) {
    const int nb = (int)(k / QK8_1);
    for (int i = 0; i < nb; ++i) {
        float amax = 0.0f;
        for (int j = 0; j < QK8_1; ++j) amax = std::max(amax, fabsf(x[i * QK8_1 + j]));
        const float d = amax / ((1 << 7) - 1);
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = f32_to_fp16(d);
        // Sums the rounded levels while writing them, so the stored total matches what was kept
        // and not the input floats.
        int sum = 0;
        for (int j = 0; j < QK8_1 / 2; ++j) {
            const float v0 = x[i * QK8_1 + j] * id;
            const float v1 = x[i * QK8_1 + QK8_1 / 2 + j] * id;
            y[i].qs[j] = (int8_t)roundf(v0);
            y[i].qs[QK8_1 / 2 + j] = (int8_t)roundf(v1);
            sum += y[i].qs[j] + y[i].qs[QK8_1 / 2 + j];
        }
        // s approximates the sum of the decoded values; it uses d before rounding to a half.
        y[i].s = f32_to_fp16(sum * d);
    }
}

void quantize_row_q8_K_ref(const float* x, block_q8_K* y, int64_t k) {
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; ++i) {
        float max = 0, amax = 0;
        for (int j = 0; j < QK_K; ++j) {
            const float ax = fabsf(x[j]);
            // Keeps the signed value with the largest magnitude, since its sign sets the sign of
            // the scale. On a tie the first one stays.
            if (ax > amax) {
                amax = ax;
                max = x[j];
            }
        }
        if (!amax) {
            y[i].d = 0;
            memset(y[i].qs, 0, QK_K);
            x += QK_K;
            continue;
        }
        // The largest element maps to -127 whatever its sign, so the scale is negative for a
        // positive maximum. With max = 2.54, x = 1.0 becomes -50 and d = -0.02.
        const float iscale = -127.f / max;
        for (int j = 0; j < QK_K; ++j) {
            const int v = nearest_int(iscale * x[j]);
            y[i].qs[j] = (int8_t)std::min(127, v);
        }
        for (int g = 0; g < QK_K / 16; ++g) {
            // A group of 16 sums to at most 2032 in magnitude, well within int16_t.
            int sum = 0;
            for (int ii = 0; ii < 16; ++ii) sum += y[i].qs[g * 16 + ii];
            y[i].qsums[g] = (int16_t)sum;
        }
        y[i].d = 1 / iscale;
        x += QK_K;
    }
}

// Largest magnitude in x. A NaN element compares false in std::max and is passed over, and an
// empty range gives 0.
static float block_amax(const float* x, int n) {
    float amax = 0.0f;
    for (int j = 0; j < n; ++j) amax = std::max(amax, fabsf(x[j]));
    return amax;
}

void quantize_row_tq1_0_ref(const float* x, block_tq1_0* y, int64_t k) {
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; ++i) {
        const float d = block_amax(x, QK_K);
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = f32_to_fp16(d);
        // Dividing by the largest magnitude leaves -1..1, so rounding yields -1, 0 or 1 and the
        // digit 0, 1 or 2. Magnitudes of at least half of d round away from zero.
        auto digit = [&](int e) { return (int)lroundf(x[e] * id) + 1; };
        for (int m = 0; m < 32; ++m) {
            int q = 0;
            // Horner's scheme makes the value at n = 0 the most significant digit, the one
            // tq1_digit returns for k = 0. Digits 2, 1, 0, 1, 2 give 194.
            for (int n = 0; n < 5; ++n) q = q * 3 + digit(32 * n + m);
            // Rounds q * 256 / 243 up, which offsets the truncation when digits are read back. 194
            // becomes 205, and the largest q, 242, becomes 255, so the byte cannot overflow.
            y[i].qs[m] = (uint8_t)((q * 256 + 242) / 243);
        }
        for (int m = 0; m < 16; ++m) {
            int q = 0;
            for (int n = 0; n < 5; ++n) q = q * 3 + digit(160 + 16 * n + m);
            y[i].qs[32 + m] = (uint8_t)((q * 256 + 242) / 243);
        }
        for (int m = 0; m < 4; ++m) {
            int q = 0;
            for (int n = 0; n < 4; ++n) q = q * 3 + digit(240 + 4 * n + m);
            // Appends a zero fifth digit, so the four real digits sit in the same positions as in
            // the five-digit bytes.
            q *= 3;
            y[i].qh[m] = (uint8_t)((q * 256 + 242) / 243);
        }
        x += QK_K;
    }
}

void quantize_row_tq2_0_ref(const float* x, block_tq2_0* y, int64_t k) {
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; ++i) {
        const float d = block_amax(x, QK_K);
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = f32_to_fp16(d);
        // Codes are ORed in below, so stale bits must go first.
        memset(y[i].qs, 0, sizeof(y[i].qs));
        for (int h = 0; h < 2; ++h)
            for (int n = 0; n < 4; ++n)
                for (int m = 0; m < 32; ++m) {
                    // With d = 2, x = -1.2 scales to -0.6, rounds to -1 and becomes code 0.
                    const int t = (int)lroundf(x[128 * h + 32 * n + m] * id) + 1;
                    y[i].qs[32 * h + m] |= (uint8_t)((t & 3) << (2 * n));
                }
        x += QK_K;
    }
}

// Code of the doubled E2M1 table closest to x / scale; ties keep the lower code.
static inline uint8_t best_e2m1_code(float x, float scale) {
    uint8_t best = 0;
    float best_err = fabsf(kvalues_mxfp4[0] * scale - x);
    for (int k = 1; k < 16; ++k) {
        const float err = fabsf(kvalues_mxfp4[k] * scale - x);
        // The strict comparison keeps code 0 when scale is 0, as all errors are then equal, and
        // also when x is NaN.
        if (err < best_err) {
            best_err = err;
            best = (uint8_t)k;
        }
    }
    return best;
}

// Shared exponent of an MXFP4 block. The exponent is clamped to 0..254: a
// block with a tiny magnitude would otherwise wrap to 255, which validation
// rejects, or to a huge scale.
static uint8_t mxfp4_exponent(float amax) {
    // Zero, and a NaN if one were passed, take exponent 0.
    if (!(amax > 0.0f)) return 0;
    // An infinite magnitude takes the largest exponent that is still valid, since 255 is the NaN
    // code.
    if (!isfinite(amax)) return 254;
    // Lines up the block maximum with the elements 4 and 6, the top binade of the table. For amax
    // = 5 the logarithm floors to 2, so e = 127 and the scale is 1, with 5 between 4 and 6. A
    // maximum of 7.9 gets the same e and is stored as 6.
    const int e = (int)floorf(log2f(amax)) - 2 + 127;
    return (uint8_t)clampv(e, 0, 254);
}

void quantize_row_mxfp4_ref(const float* x, block_mxfp4* y, int64_t k) {
    const int nb = (int)(k / QK_MXFP4);
    for (int i = 0; i < nb; ++i) {
        const float* xb = x + i * QK_MXFP4;
        const uint8_t e = mxfp4_exponent(block_amax(xb, QK_MXFP4));
        // Codes are chosen against the scale the decoder will derive from e, not against amax.
        const float h = ovra_e8m0_to_fp32_half(e);
        y[i].e = e;
        for (int j = 0; j < QK_MXFP4 / 2; ++j) {
            const uint8_t c0 = best_e2m1_code(xb[j], h);
            const uint8_t c1 = best_e2m1_code(xb[j + QK_MXFP4 / 2], h);
            y[i].qs[j] = (uint8_t)(c0 | c1 << 4);
        }
    }
}

void quantize_row_nvfp4_ref(const float* x, block_nvfp4* y, int64_t k) {
    const int nb = (int)(k / QK_NVFP4);
    for (int i = 0; i < nb; ++i) {
        for (int s = 0; s < 4; ++s) {
            const float* xs = x + i * QK_NVFP4 + 16 * s;
            // The largest element value is 6, so dividing by 6 aims the sub-block maximum at it.
            const float b = block_amax(xs, 16) / 6.0f;
            const uint8_t byte = ovra_fp32_to_ue4m3(b);
            // Decodes the byte again so that the codes fit the scale as rounded. A maximum of 3
            // gives b = 0.5, byte 0x30 and c = 0.25, and 3 is then hit exactly by the table value
            // 12.
            const float c = 0.5f * ovra_ue4m3_to_fp32(byte);
            y[i].d[s] = byte;
            for (int j = 0; j < 8; ++j) {
                const uint8_t c0 = best_e2m1_code(xs[j], c);
                const uint8_t c1 = best_e2m1_code(xs[8 + j], c);
                y[i].qs[8 * s + j] = (uint8_t)(c0 | c1 << 4);
            }
        }
    }
}

void quantize_row_q1_0_ref(const float* x, block_q1_0* y, int64_t k) {
    const int nb = (int)(k / QK1_0);
    for (int i = 0; i < nb; ++i) {
        const float* xb = x + i * QK1_0;
        float sum = 0.0f;
        for (int j = 0; j < QK1_0; ++j) sum += fabsf(xb[j]);
        // Mean magnitude of the block, 0.0078125 being 1/128. With the signs fixed, the mean is
        // the d of least squared error.
        y[i].d = f32_to_fp16(sum * 0.0078125f);
        memset(y[i].qs, 0, sizeof(y[i].qs));
        for (int j = 0; j < QK1_0; ++j)
            if (xb[j] >= 0.0f) y[i].qs[j / 8] |= (uint8_t)(1 << (j % 8));
    }
}

void quantize_row_q2_0_ref(const float* x, block_q2_0* y, int64_t k) {
    const int nb = (int)(k / QK2_0);
    for (int i = 0; i < nb; ++i) {
        const float* xb = x + i * QK2_0;
        const float d = block_amax(xb, QK2_0);
        const float id = d > 0 ? 1.0f / d : 0.0f;
        y[i].d = f32_to_fp16(d);
        memset(y[i].qs, 0, sizeof(y[i].qs));
        for (int j = 0; j < QK2_0; ++j) {
            // Dividing by the largest magnitude keeps finite data within codes 0 to 2; the clamp
            // makes sure the field cannot spill into the next value's bits.
            const int q = clampv((int)lroundf(xb[j] * id) + 1, 0, 3);
            y[i].qs[j / 4] |= (uint8_t)(q << (2 * (j % 4)));
        }
    }
}

void quantize_row_f8_e4m3_ref(const float* x, uint8_t* y, int64_t k) {
    for (int64_t i = 0; i < k; ++i) y[i] = ovra_fp32_to_f8_e4m3(x[i]);
}

// ---- non-linear 4-bit quantisers ----

// Code of the nearest table entry: the number of midpoints not above t.
static inline uint8_t nearest_iq4(const float* mid, float t) {
    int c = 15;
    // Starts at the top code and steps down once per midpoint above t, so a tie takes the higher
    // code. With kvalues_iq4nl, t = 0 has seven midpoints above it and gets code 8.
    for (int k = 0; k < 15; ++k) c -= mid[k] > t;
    return (uint8_t)c;
}

void iq4_quantize_superblock(int super_block_size, int block_size, const float* x, ovra_fp16_t* dh,
                             uint8_t* q4, uint16_t* scales_h, uint8_t* scales_l, float* scales, float* weight,
                             uint8_t* L, const int8_t* values, const float* quant_weights, int ntry) {
    // The search by midpoints relies on values being in ascending order.
    float mid[15];
    for (int k = 0; k < 15; ++k) mid[k] = 0.5f * (values[k] + values[k + 1]);

    float sigma2 = 0;
    for (int j = 0; j < super_block_size; ++j) sigma2 += x[j] * x[j];
    // Twice the mean square of the super-block, used below to soften the weights.
    sigma2 *= 2.f / super_block_size;

    memset(q4, 0, super_block_size / 2);
    dh[0] = f32_to_fp16(0.f);

    // max_scale keeps its sign while amax_scale does the comparing, as sub-block scales can be
    // negative.
    float max_scale = 0, amax_scale = 0;
    for (int ib = 0; ib < super_block_size / block_size; ++ib) {
        const float* xb = x + ib * block_size;
        uint8_t* Lb = L + ib * block_size;
        if (quant_weights) {
            const float* qw = quant_weights + ib * block_size;
            for (int j = 0; j < block_size; ++j) weight[j] = qw[j] * sqrtf(sigma2 + xb[j] * xb[j]);
        } else {
            // Without caller weights, the square of the value favours the large elements.
            for (int j = 0; j < block_size; ++j) weight[j] = xb[j] * xb[j];
        }
        float amax = 0, max = 0;
        for (int j = 0; j < block_size; ++j) {
            const float ax = fabsf(xb[j]);
            if (ax > amax) {
                amax = ax;
                max = xb[j];
            }
        }
        // Also keeps max away from zero, which the divisions below depend on.
        if (amax < 1e-15f) {
            // Scale 0: any code decodes to zero; store the code of 0 rather than stale bytes.
            scales[ib] = 0;
            memset(Lb, nearest_iq4(mid, 0.0f), block_size);
            continue;
        }
        // values[0] is negative and serves as the reference for the largest element. With trials
        // enabled the first guess aims that element at -values[0]; with ntry of 0 or less it lands
        // on values[0] itself, so the sign of d differs.
        float d = ntry > 0 ? -max / values[0] : max / values[0];
        const float id0 = 1 / d;
        float sumqx = 0, sumq2 = 0;
        for (int j = 0; j < block_size; ++j) {
            const uint8_t l = nearest_iq4(mid, id0 * xb[j]);
            Lb[j] = l;
            const float q = values[l];
            const float w = weight[j];
            sumqx += (q * w) * xb[j];
            sumq2 += (q * w) * q;
        }
        // Least-squares scale for the chosen codes, the weighted sum of q * x over that of q * q.
        // best is the amount of squared error this scale removes, so larger is better.
        d = sumq2 > 0 ? sumqx / sumq2 : 0.f;
        float best = d * sumqx;
        // With ntry = 7 and values[0] = -127, fifteen scalings aim the largest element at -134 to
        // -120. With ntry = -1 the loop would run from 1 to -1, so its body is skipped.
        for (int itry = -ntry; itry <= ntry; ++itry) {
            const float id = (itry + values[0]) / max;
            sumqx = sumq2 = 0;
            for (int j = 0; j < block_size; ++j) {
                const float q = values[nearest_iq4(mid, id * xb[j])];
                const float w = weight[j];
                sumqx += (q * w) * xb[j];
                sumq2 += (q * w) * q;
            }
            // Tests sumqx^2 / sumq2 > best without dividing. Just d is kept, not the codes, which
            // is why they are recomputed further down.
            if (sumq2 > 0 && sumqx * sumqx > best * sumq2) {
                d = sumqx / sumq2;
                best = d * sumqx;
            }
        }
        scales[ib] = d;
        const float abs_d = fabsf(d);
        if (abs_d > amax_scale) {
            amax_scale = abs_d;
            max_scale = d;
        }
    }

    // Several sub-blocks share one half and have 6-bit scales; a single sub-block stores its scale
    // directly in the else branch.
    if (super_block_size / block_size > 1) {
        const int nb = super_block_size / block_size;
        // One 16-bit word holds the top bits of eight sub-blocks. They are ORed in, so the words
        // are cleared first.
        memset(scales_h, 0, ((nb + 7) / 8) * sizeof(uint16_t));
        // Aims the sub-block scale of largest magnitude at -32, the far end of the signed 6-bit
        // range.
        const float d = -max_scale / 32;
        dh[0] = f32_to_fp16(d);
        const float id = d ? 1 / d : 0.f;
        for (int ib = 0; ib < nb; ++ib) {
            int l = nearest_int(id * scales[ib]);
            l = clampv(l, -32, 31);
            // Codes are chosen anew against the rounded scale d * l, because the fit worked with
            // an unrounded one.
            const float dl = d * l;
            // A scale that rounds to zero sends the whole sub-block to the code nearest 0 and
            // avoids the division.
            const float idl = dl ? 1 / dl : 0.f;
            uint8_t* Lb = L + ib * block_size;
            const float* xb = x + ib * block_size;
            for (int j = 0; j < block_size; ++j) Lb[j] = nearest_iq4(mid, idl * xb[j]);
            l += 32;
            const uint8_t l_l = (uint8_t)(l & 0xF);
            const uint8_t l_h = (uint8_t)(l >> 4);
            // Even sub-blocks assign the byte and odd ones OR into it, so scales_l needs no
            // clearing but depends on ascending ib. For ib = 3 and l = -5 the code is 27: 11 goes
            // to the high nibble of scales_l[1] and 1 to bits 6 and 7 of scales_h[0].
            if (ib % 2 == 0) {
                scales_l[ib / 2] = l_l;
            } else {
                scales_l[ib / 2] |= (uint8_t)(l_l << 4);
            }
            scales_h[ib / 8] |= (uint16_t)(l_h << 2 * (ib % 8));
        }
    } else {
        dh[0] = f32_to_fp16(scales[0]);
        // The trials changed the scale but not L, so codes are redone. Without trials the codes of
        // the first pass stand.
        if (ntry > 0) {
            const float id = scales[0] ? 1 / scales[0] : 0;
            for (int j = 0; j < super_block_size; ++j) L[j] = nearest_iq4(mid, id * x[j]);
        }
    }

    // Packs 32 codes into 16 bytes, first half in the low nibbles, the layout both IQ4
    // dequantisers read.
    for (int i = 0; i < super_block_size / 32; ++i) {
        for (int j = 0; j < 16; ++j) q4[16 * i + j] = (uint8_t)(L[32 * i + j] | (L[32 * i + 16 + j] << 4));
    }
}

size_t quantize_iq4_nl(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix) {
    OVRA_ASSERT(n_per_row%QK4_NL == 0);
    const int64_t nblock = n_per_row / QK4_NL;
    char* qrow = static_cast<char*>(dst);
    uint8_t L[QK4_NL];
    float weight[QK4_NL];
    // Placeholders: block and super-block size are both 32, so the branch that writes the 6-bit
    // scales is not entered and the null pointer stays untouched.
    uint16_t unused_h;
    uint8_t* unused_l = nullptr;
    float scale;
    for (int64_t row = 0; row < nrows; ++row) {
        block_iq4_nl* iq4 = reinterpret_cast<block_iq4_nl*>(qrow);
        for (int64_t ibl = 0; ibl < nblock; ++ibl) {
            // The weight index restarts with every row, so one row of weights serves them all.
            const float* qw = imatrix ? imatrix + QK4_NL * ibl : nullptr;
            iq4_quantize_superblock(QK4_NL, 32, src + QK4_NL * ibl, &iq4[ibl].d, iq4[ibl].qs, &unused_h, unused_l,
                                    &scale, weight, L, kvalues_iq4nl, qw, 7);
        }
        src += n_per_row;
        qrow += nblock * sizeof(block_iq4_nl);
    }
    return (size_t)nrows * nblock * sizeof(block_iq4_nl);
}

void quantize_row_iq4_nl_ref(const float* x, block_iq4_nl* y, int64_t k) {
    OVRA_ASSERT(k%QK4_NL == 0);
    const int64_t nblock = k / QK4_NL;
    uint8_t L[QK4_NL];
    float weight[QK4_NL];
    uint16_t unused_h;
    uint8_t* unused_l = nullptr;
    float scale;
    // ntry = -1 skips the scale search, so this gives a faster, coarser fit than quantize_iq4_nl,
    // which uses 7.
    for (int64_t ibl = 0; ibl < nblock; ++ibl) {
        iq4_quantize_superblock(QK4_NL, 32, x + QK4_NL * ibl, &y[ibl].d, y[ibl].qs, &unused_h, unused_l, &scale,
                                weight, L, kvalues_iq4nl, nullptr, -1);
    }
}

size_t quantize_iq4_xs(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix) {
    OVRA_ASSERT(n_per_row%QK_K == 0);
    const int64_t nblock = n_per_row / QK_K;
    char* qrow = static_cast<char*>(dst);
    uint8_t L[QK_K];
    float weight[32];
    // Scratch for the float scales of the eight sub-blocks, overwritten for each super-block.
    float scales[QK_K / 32];
    for (int64_t row = 0; row < nrows; ++row) {
        block_iq4_xs* iq4 = reinterpret_cast<block_iq4_xs*>(qrow);
        for (int64_t ibl = 0; ibl < nblock; ++ibl) {
            const float* qw = imatrix ? imatrix + QK_K * ibl : nullptr;
            uint16_t scales_h;
            iq4_quantize_superblock(QK_K, 32, src + QK_K * ibl, &iq4[ibl].d, iq4[ibl].qs, &scales_h,
                                    iq4[ibl].scales_l, scales, weight, L, kvalues_iq4nl, qw, 7);
            iq4[ibl].scales_h = scales_h;
        }
        src += n_per_row;
        qrow += nblock * sizeof(block_iq4_xs);
    }
    return (size_t)nrows * nblock * sizeof(block_iq4_xs);
}

void quantize_row_iq4_xs_ref(const float* x, block_iq4_xs* y, int64_t k) {
    const int64_t n_per_row = k;
    OVRA_ASSERT(n_per_row%QK_K == 0);
    // Runs the full routine on one row without weights, so unlike the IQ4_NL reference it keeps
    // the search with ntry = 7.
    quantize_iq4_xs(x, y, 1, k, nullptr);
}

// ---- scale fitting ----

float fit_symmetric_scale(int n, int nmax, const float* x, int8_t* L, int rmse_type, const float* qw) {
    float max = 0, amax = 0;
    for (int i = 0; i < n; ++i) {
        const float ax = fabsf(x[i]);
        if (ax > amax) {
            amax = ax;
            max = x[i];
        }
    }
    // Practically zero input: levels are 0 and the returned scale of 0 makes them decode to zero.
    // It also protects the division by max.
    if (amax < 1e-15f) {
        memset(L, 0, n);
        return 0.f;
    }
    // Aims the largest element at -nmax, since the signed range reaches one step further down than
    // up. With nmax = 4 and max = 0.8, iscale is -5, x = 0.4 becomes -2 and is stored as 2 after
    // adding nmax.
    float iscale = -nmax / max;
    // Mode 0 rounds once and returns the plain inverse, with no error search.
    if (rmse_type == 0) {
        for (int i = 0; i < n; ++i) {
            const int l = nearest_int(iscale * x[i]);
            L[i] = (int8_t)(nmax + clampv(l, -nmax, nmax - 1));
        }
        return 1 / iscale;
    }
    bool return_early = false;
    // A negative mode picks the same weighting as its positive twin but stops after the first pass
    // and returns the average of the fitted and the initial scale.
    if (rmse_type < 0) {
        rmse_type = -rmse_type;
        return_early = true;
    }
    // Caller weights override the mode; otherwise 1 to 3 mean x squared, uniform and |x|, and
    // other values the root of |x|.
    auto weight_of = [&](int i) -> float {
        if (qw) return qw[i];
        switch (rmse_type) {
        case 1: return x[i] * x[i];
        case 2: return 1.0f;
        case 3: return fabsf(x[i]);
        default: return sqrtf(fabsf(x[i]));
        }
    };
    float sumlx = 0, suml2 = 0;
    for (int i = 0; i < n; ++i) {
        int l = nearest_int(iscale * x[i]);
        l = clampv(l, -nmax, nmax - 1);
        L[i] = (int8_t)(l + nmax);
        const float w = weight_of(i);
        sumlx += w * x[i] * l;
        suml2 += w * l * l;
    }
    // For fixed levels the best scale is sum(w x l) / sum(w l l). A zero denominator means no
    // weighted level counts, so the scale is 0.
    float scale = suml2 ? sumlx / suml2 : 0.0f;
    if (return_early) return suml2 > 0 ? 0.5f * (scale + 1 / iscale) : 1 / iscale;
    // scale * sumlx equals sumlx^2 / suml2, the squared error removed by this fit; the trials
    // below compete on it.
    float best = scale * sumlx;
    // Eighteen further scalings with nmax shifted by -0.9 to 0.9; the unshifted case has been done
    // already.
    for (int is = -9; is <= 9; ++is) {
        if (is == 0) continue;
        iscale = -(nmax + 0.1f * is) / max;
        sumlx = suml2 = 0;
        for (int i = 0; i < n; ++i) {
            int l = nearest_int(iscale * x[i]);
            l = clampv(l, -nmax, nmax - 1);
            const float w = weight_of(i);
            sumlx += w * x[i] * l;
            suml2 += w * l * l;
        }
        // Compares sumlx^2 / suml2 with best by cross-multiplying. On success the levels are
        // written at once, so L and scale stay a matching pair.
        if (suml2 > 0 && sumlx * sumlx > best * suml2) {
            for (int i = 0; i < n; ++i) {
                const int l = nearest_int(iscale * x[i]);
                L[i] = (int8_t)(nmax + clampv(l, -nmax, nmax - 1));
            }
            scale = sumlx / suml2;
            best = scale * sumlx;
        }
    }
    return scale;
}

// Alternative to fit_symmetric_scale: one starting scale, and then single levels are moved as long
// as the joint fit improves, instead of trying a row of scales.
float fit_symmetric_scale_refined(int n, int nmax, const float* x, int8_t* L, bool do_rmse) {
    float max = 0, amax = 0;
    for (int i = 0; i < n; ++i) {
        const float ax = fabsf(x[i]);
        if (ax > amax) {
            amax = ax;
            max = x[i];
        }
    }
    if (amax < 1e-15f) {
        memset(L, 0, n);
        return 0.f;
    }
    const float iscale = -nmax / max;
    if (do_rmse) {
        float sumlx = 0, suml2 = 0;
        for (int i = 0; i < n; ++i) {
            const int l = clampv(nearest_int(iscale * x[i]), -nmax, nmax - 1);
            // Levels stay signed during the refinement, since the sums need their true values; the
            // bias comes last.
            L[i] = (int8_t)l;
            const float w = x[i] * x[i];
            sumlx += w * x[i] * l;
            suml2 += w * l * l;
        }
        // At most five passes over the values; a pass without a change ends the search early.
        for (int itry = 0; itry < 5; ++itry) {
            int n_changed = 0;
            for (int i = 0; i < n; ++i) {
                const float w = x[i] * x[i];
                // Takes element i out of both sums, so that its level can be chosen against the
                // scale the others imply.
                float slx = sumlx - w * x[i] * L[i];
                if (slx > 0) {
                    float sl2 = suml2 - w * L[i] * L[i];
                    // slx / sl2 is the scale without element i, so x * sl2 / slx is the level it
                    // would like. The test for slx > 0 above prevents a zero divisor.
                    const int new_l = clampv(nearest_int(x[i] * sl2 / slx), -nmax, nmax - 1);
                    if (new_l != L[i]) {
                        slx += w * x[i] * new_l;
                        sl2 += w * new_l * new_l;
                        // The move is accepted when slx^2 / sl2 beats sumlx^2 / suml2; multiplying
                        // out avoids two divisions, and both denominators are non-negative.
                        if (sl2 > 0 && slx * slx * suml2 > sumlx * sumlx * sl2) {
                            L[i] = (int8_t)new_l;
                            sumlx = slx;
                            suml2 = sl2;
                            ++n_changed;
                        }
                    }
                }
            }
            if (!n_changed) break;
        }
        for (int i = 0; i < n; ++i) L[i] = (int8_t)(L[i] + nmax);
        // The scale follows from the final sums, so it fits the levels as they ended up.
        return suml2 > 0.0f ? sumlx / suml2 : 0.0f;
    }
    for (int i = 0; i < n; ++i) {
        const int l = clampv(nearest_int(iscale * x[i]), -nmax, nmax - 1);
        L[i] = (int8_t)(l + nmax);
    }
    return 1 / iscale;
}

// Fits x = scale * level + min with levels in 0..nmax and min at or below zero. It starts from the
// plain range, then tries nstep + 1 scalings, solving scale and min by least squares each time and
// keeping the best. The min is returned negated, and L holds the levels belonging to the returned
// pair. n must be at least 1, as x[0] is read first.
static float fit_scale_min_common(int n, int nmax, const float* x, const float* weights, uint8_t* L,
                                  float* the_min, uint8_t* Laux, float rmin, float rdelta, int nstep,
                                  bool use_mad, bool strict_degenerate) {
    auto w_of = [&](int i) { return weights ? weights[i] : x[i] * x[i]; };
    float min = x[0], max = x[0];
    float sum_w = w_of(0);
    float sum_x = sum_w * x[0];
    for (int i = 1; i < n; ++i) {
        if (x[i] < min) min = x[i];
        if (x[i] > max) max = x[i];
        const float w = w_of(i);
        sum_w += w;
        sum_x += w * x[i];
    }
    // Forces zero into the range, so the negated min is never negative and can be stored as an
    // unsigned code.
    if (min > 0) min = 0;
    // Reached when the values are equal and not positive, since a positive min was just replaced
    // by 0. Eight values of -2 give scale 0 and the_min = 2, which decodes to -2.
    if (strict_degenerate ? max == min : max <= min) {
        memset(L, 0, n);
        *the_min = -min;
        return 0.f;
    }
    auto err_of = [&](float diff) { return use_mad ? fabsf(diff) : diff * diff; };
    // For values from -1 to 2 and nmax = 15, iscale is 5 and scale 0.2, so x = 0 becomes level 5
    // and decodes to 5 * 0.2 - 1 = 0.
    float iscale = nmax / (max - min);
    float scale = 1 / iscale;
    float best_error = 0;
    for (int i = 0; i < n; ++i) {
        const int l = clampv(nearest_int(iscale * (x[i] - min)), 0, nmax);
        L[i] = (uint8_t)l;
        best_error += w_of(i) * err_of(scale * L[i] + min - x[i]);
    }
    // Without steps the plain range fit is the answer.
    if (nstep < 1) {
        *the_min = -min;
        return scale;
    }
    // The bound is inclusive, so nstep = 36 means 37 trials. Laux takes the trial levels, leaving
    // the best ones in L untouched.
    for (int is = 0; is <= nstep; ++is) {
        iscale = (rmin + rdelta * is + nmax) / (max - min);
        float sum_l = 0, sum_l2 = 0, sum_xl = 0;
        for (int i = 0; i < n; ++i) {
            const int l = clampv(nearest_int(iscale * (x[i] - min)), 0, nmax);
            Laux[i] = (uint8_t)l;
            const float w = w_of(i);
            sum_l += w * l;
            sum_l2 += w * l * l;
            sum_xl += w * l * x[i];
        }
        // Determinant of the 2 x 2 normal equations. It is zero when the weighted levels are all
        // equal, in which case no unique line exists and the trial is dropped.
        const float D = sum_w * sum_l2 - sum_l * sum_l;
        if (D > 0) {
            float this_scale = (sum_w * sum_xl - sum_x * sum_l) / D;
            float this_min = (sum_l2 * sum_x - sum_l * sum_xl) / D;
            // A min above zero could not be stored, so it is fixed at 0 and the scale refitted
            // through the origin.
            if (this_min > 0) {
                this_min = 0;
                this_scale = sum_xl / sum_l2;
            }
            float cur_error = 0;
            // Trials are ranked by squared or absolute error, though scale and min come from least
            // squares in both modes.
            for (int i = 0; i < n; ++i) cur_error += w_of(i) * err_of(this_scale * Laux[i] + this_min - x[i]);
            if (cur_error < best_error) {
                memcpy(L, Laux, n);
                best_error = cur_error;
                scale = this_scale;
                // min feeds the range used by the next trials, so they continue from the improved
                // offset and not from the original one.
                min = this_min;
            }
        }
    }
    *the_min = -min;
    return scale;
}

// Variant that insists on weights.
float fit_scale_min(int n, int nmax, const float* x, const float* weights, uint8_t* L, float* the_min,
                    uint8_t* Laux, float rmin, float rdelta, int nstep, bool use_mad) {
    OVRA_ASSERT(weights);
    return fit_scale_min_common(n, nmax, x, weights, L, the_min, Laux, rmin, rdelta, nstep, use_mad, true);
}

// Weights are optional in this variant: a null pointer makes x squared the weight.
float fit_scale_min_opt_weights(int n, int nmax, const float* x, const float* weights, uint8_t* L,
                                float* the_min, uint8_t* Laux, float rmin, float rdelta, int nstep,
                                bool use_mad) {
    return fit_scale_min_common(n, nmax, x, weights, L, the_min, Laux, rmin, rdelta, nstep, use_mad, false);
}

// Quantises non-negative values, such as sub-block scales or mins, to 0..nmax with one shared
// scale. A coarse search picks the starting scale and single levels are then adjusted. weights
// must not be null, since they are read without a check.
float fit_positive_scale(int n, int nmax, const float* x, uint8_t* L, const float* weights) {
    float max = 0;
    for (int i = 0; i < n; ++i) max = std::max(max, x[i]);
    // No positive value worth coding: zero levels and a zero scale, and no division by max.
    if (max < 1e-15f) {
        memset(L, 0, n);
        return 0.f;
    }
    float iscale = nmax / max;
    // Callers may pass one negated magnitude (grid sign parity): levels stay at 0 or above.
    for (int i = 0; i < n; ++i) L[i] = (uint8_t)std::max(0, nearest_int(iscale * x[i]));
    const float scale = 1 / iscale;
    float best_mse = 0;
    for (int i = 0; i < n; ++i) {
        const float diff = x[i] - scale * L[i];
        best_mse += weights[i] * diff * diff;
    }
    // Eight more scalings with nmax shifted by -0.4 to 0.4, ranked by weighted squared error with
    // the scale taken as the plain inverse.
    for (int is = -4; is <= 4; ++is) {
        if (is == 0) continue;
        const float iscale_is = (0.1f * is + nmax) / max;
        const float scale_is = 1 / iscale_is;
        float mse = 0;
        for (int i = 0; i < n; ++i) {
            const int l = clampv(nearest_int(iscale_is * x[i]), 0, nmax);
            const float diff = x[i] - scale_is * l;
            mse += weights[i] * diff * diff;
        }
        if (mse < best_mse) {
            best_mse = mse;
            iscale = iscale_is;
        }
    }
    // The search kept just the best iscale, so the levels and both sums are rebuilt from it. From
    // here on L is within 0..nmax.
    float sumlx = 0, suml2 = 0;
    for (int i = 0; i < n; ++i) {
        const int l = clampv(nearest_int(iscale * x[i]), 0, nmax);
        L[i] = (uint8_t)l;
        sumlx += weights[i] * x[i] * l;
        suml2 += weights[i] * l * l;
    }
    for (int itry = 0; itry < 5; ++itry) {
        int n_changed = 0;
        for (int i = 0; i < n; ++i) {
            const float w = weights[i];
            float slx = sumlx - w * x[i] * L[i];
            float sl2 = suml2 - w * L[i] * L[i];
            // With element i taken out, both sums must stay positive for the implied scale to
            // exist; this skips the case where i alone carries the fit.
            if (slx > 0 && sl2 > 0) {
                const int new_l = clampv(nearest_int(x[i] * sl2 / slx), 0, nmax);
                if (new_l != L[i]) {
                    slx += w * x[i] * new_l;
                    sl2 += w * new_l * new_l;
                    // Same acceptance rule as in fit_symmetric_scale_refined: the level moves if
                    // more squared error is removed.
                    if (slx * slx * suml2 > sumlx * sumlx * sl2) {
                        L[i] = (uint8_t)new_l;
                        sumlx = slx;
                        suml2 = sl2;
                        ++n_changed;
                    }
                }
            }
        }
        if (!n_changed) break;
    }
    return suml2 > 0.0f ? sumlx / suml2 : 0.0f;
}

// ---- legacy 4- and 5-bit types ----

static inline void block_signed_max(const float* x, int n, float* amax_out, float* max_out) {
    float amax = 0.0f, max = 0.0f;
    for (int j = 0; j < n; ++j) {
        const float v = x[j];
        // The strict comparison keeps the first of two equal magnitudes, so -1 followed by 1 gives
        // a max of -1.
        if (amax < fabsf(v)) {
            amax = fabsf(v);
            max = v;
        }
    }
    *amax_out = amax;
    *max_out = max;
}

void quantize_row_q4_0_ref(const float* x, block_q4_0* y, int64_t k) {
    const int nb = (int)(k / QK4_0);
    for (int i = 0; i < nb; ++i) {
        const float* xb = x + i * QK4_0;
        float amax, max;
        block_signed_max(xb, QK4_0, &amax, &max);
        // Aims the largest element at level -8, stored as 0. With max = 1.6, d is -0.2 and x = 0.6
        // becomes -3, stored as 5.
        const float d = max / -8;
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = f32_to_fp16(d);
        for (int j = 0; j < QK4_0 / 2; ++j) {
            // Adds the offset 8 and a half for rounding, then truncates. An element opposite in
            // sign to max and equally large would reach 16, so it is capped at 15.
            const int xi0 = std::min(15, (int)(xb[j] * id + 8.5f));
            const int xi1 = std::min(15, (int)(xb[QK4_0 / 2 + j] * id + 8.5f));
            y[i].qs[j] = (uint8_t)(xi0 | (xi1 << 4));
        }
    }
}

void quantize_row_q4_1_ref(const float* x, block_q4_1* y, int64_t k) {
    const int nb = (int)(k / QK4_1);
    for (int i = 0; i < nb; ++i) {
        const float* xb = x + i * QK4_1;
        float min = FLT_MAX, max = -FLT_MAX;
        for (int j = 0; j < QK4_1; ++j) {
            if (xb[j] < min) min = xb[j];
            if (xb[j] > max) max = xb[j];
        }
        // Fifteen steps span the range from min to max: -1 to 2 gives d = 0.2. In a constant block
        // d is 0, the levels become 0 and the block decodes to min.
        const float d = (max - min) / ((1 << 4) - 1);
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = f32_to_fp16(d);
        y[i].m = f32_to_fp16(min);
        for (int j = 0; j < QK4_1 / 2; ++j) {
            const int xi0 = std::min(15, (int)((xb[j] - min) * id + 0.5f));
            const int xi1 = std::min(15, (int)((xb[QK4_1 / 2 + j] - min) * id + 0.5f));
            y[i].qs[j] = (uint8_t)(xi0 | (xi1 << 4));
        }
    }
}

// Shared by the four Q5_0 and Q5_1 quantisers. It expects 32 levels in 0..31 and splits each into
// a nibble and a fifth bit.
static void pack_q5(const int* q, uint8_t* qs, uint8_t* qh_bytes) {
    uint32_t qh = 0;
    for (int j = 0; j < 16; ++j) {
        qs[j] = (uint8_t)((q[j] & 0xF) | ((q[j + 16] & 0xF) << 4));
        // Bit j of the word belongs to level j and bit j + 16 to level j + 16, as the dequantisers
        // expect: level 19 at j = 2 leaves nibble 3 and sets bit 2.
        qh |= (uint32_t)((q[j] & 0x10) >> 4) << j;
        qh |= (uint32_t)((q[j + 16] & 0x10) >> 4) << (j + 16);
    }
    // Written as bytes through store_u32, the counterpart of the load_u32 used when decoding.
    store_u32(qh_bytes, qh);
}

void quantize_row_q5_0_ref(const float* x, block_q5_0* y, int64_t k) {
    const int nb = (int)(k / QK5_0);
    for (int i = 0; i < nb; ++i) {
        const float* xb = x + i * QK5_0;
        float amax, max;
        block_signed_max(xb, QK5_0, &amax, &max);
        // Sixteen steps each way; as in Q4_0, d is negative when the largest element is positive.
        const float d = max / -16;
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = f32_to_fp16(d);
        int q[32];
        // Offset 16 plus a half for rounding; the cap catches the opposite extreme, which would
        // give 32.
        for (int j = 0; j < 32; ++j) q[j] = std::min(31, (int)(xb[j] * id + 16.5f));
        pack_q5(q, y[i].qs, y[i].qh);
    }
}

void quantize_row_q5_1_ref(const float* x, block_q5_1* y, int64_t k) {
    const int nb = (int)(k / QK5_1);
    for (int i = 0; i < nb; ++i) {
        const float* xb = x + i * QK5_1;
        float min = FLT_MAX, max = -FLT_MAX;
        for (int j = 0; j < QK5_1; ++j) {
            if (xb[j] < min) min = xb[j];
            if (xb[j] > max) max = xb[j];
        }
        const float d = (max - min) / ((1 << 5) - 1);
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = f32_to_fp16(d);
        y[i].m = f32_to_fp16(min);
        int q[32];
        // The scaled value peaks at about 31, so adding a half and truncating stays within five
        // bits without a cap.
        for (int j = 0; j < 32; ++j) q[j] = (int)((xb[j] - min) * id + 0.5f);
        pack_q5(q, y[i].qs, y[i].qh);
    }
}

// Mean square over the whole row, while the K types take it per super-block.
static float row_sigma2(const float* x, int64_t n) {
    float sum_x2 = 0;
    for (int64_t j = 0; j < n; ++j) sum_x2 += x[j] * x[j];
    return sum_x2 / n;
}

void quantize_row_q4_0_impl(const float* x, block_q4_0* y, int64_t n_per_row, const float* quant_weights) {
    const float sigma2 = row_sigma2(x, n_per_row);
    const int64_t nb = n_per_row / QK4_0;
    float weight[QK4_0];
    int8_t L[QK4_0];
    for (int64_t ib = 0; ib < nb; ++ib) {
        const float* xb = x + QK4_0 * ib;
        const float* qw = quant_weights + QK4_0 * ib;
        // Caller weight times a softened magnitude: with sigma2 = 9, a value of 0 still counts
        // with factor 3 and a value of 4 with factor 5.
        for (int j = 0; j < QK4_0; ++j) weight[j] = qw[j] * sqrtf(sigma2 + xb[j] * xb[j]);
        // nmax = 8 gives levels already biased to 0..15, so they go straight into the nibbles.
        const float d = fit_symmetric_scale(QK4_0, 8, xb, L, 1, weight);
        y[ib].d = f32_to_fp16(d);
        for (int j = 0; j < 16; ++j) y[ib].qs[j] = (uint8_t)(L[j] | (L[j + 16] << 4));
    }
}

void quantize_row_q4_1_impl(const float* x, block_q4_1* y, int64_t n_per_row, const float* quant_weights) {
    const float sigma2 = row_sigma2(x, n_per_row);
    const int64_t nb = n_per_row / QK4_1;
    float weight[QK4_1];
    uint8_t L[QK4_1], Laux[QK4_1];
    for (int64_t ib = 0; ib < nb; ++ib) {
        const float* xb = x + QK4_1 * ib;
        const float* qw = quant_weights + QK4_1 * ib;
        for (int j = 0; j < QK4_1; ++j) weight[j] = qw[j] * sqrtf(sigma2 + xb[j] * xb[j]);
        float the_min;
        // Tries 37 scalings with numerators from 14.1 to 15.9.
        const float d =
            fit_scale_min_opt_weights(QK4_1, 15, xb, weight, L, &the_min, Laux, -0.9f, 0.05f, 36, false);
        y[ib].d = f32_to_fp16(d);
        // The fit returns the min negated, but this format stores it with its sign because the
        // decoder adds m.
        y[ib].m = f32_to_fp16(-the_min);
        for (int j = 0; j < 16; ++j) y[ib].qs[j] = (uint8_t)(L[j] | (L[j + 16] << 4));
    }
}

void quantize_row_q5_0_impl(const float* x, block_q5_0* y, int64_t n_per_row, const float* quant_weights) {
    const float sigma2 = row_sigma2(x, n_per_row);
    const int64_t nb = n_per_row / QK5_0;
    float weight[QK5_0];
    int8_t L[QK5_0];
    for (int64_t ib = 0; ib < nb; ++ib) {
        const float* xb = x + QK5_0 * ib;
        const float* qw = quant_weights + QK5_0 * ib;
        for (int j = 0; j < QK5_0; ++j) weight[j] = qw[j] * sqrtf(sigma2 + xb[j] * xb[j]);
        // The symmetric fit delivers biased levels 0..31, the range pack_q5 expects.
        const float d = fit_symmetric_scale(QK5_0, 16, xb, L, 1, weight);
        y[ib].d = f32_to_fp16(d);
        int q[32];
        for (int j = 0; j < 32; ++j) q[j] = L[j];
        pack_q5(q, y[ib].qs, y[ib].qh);
    }
}

void quantize_row_q5_1_impl(const float* x, block_q5_1* y, int64_t n_per_row, const float* quant_weights) {
    const float sigma2 = row_sigma2(x, n_per_row);
    const int64_t nb = n_per_row / QK5_1;
    float weight[QK5_1];
    uint8_t L[QK5_1], Laux[QK5_1];
    for (int64_t ib = 0; ib < nb; ++ib) {
        const float* xb = x + QK5_1 * ib;
        const float* qw = quant_weights + QK5_1 * ib;
        for (int j = 0; j < QK5_1; ++j) weight[j] = qw[j] * sqrtf(sigma2 + xb[j] * xb[j]);
        float the_min;
        // Numerators here run from 30.1 to 31.9 for the 32 levels.
        const float d =
            fit_scale_min_opt_weights(QK5_1, 31, xb, weight, L, &the_min, Laux, -0.9f, 0.05f, 36, false);
        y[ib].d = f32_to_fp16(d);
        y[ib].m = f32_to_fp16(-the_min);
        int q[32];
        // Widened to int, the element type pack_q5 takes.
        for (int j = 0; j < 32; ++j) q[j] = L[j];
        pack_q5(q, y[ib].qs, y[ib].qh);
    }
}

// Whole-tensor wrapper: the weighted quantiser row by row with weights, else the
// reference quantiser over all rows at once.
template <typename B, void (*REF)(const float*, B*, int64_t), void (*IMPL)(const float*, B*, int64_t, const float*)>
static size_t quantize_rows(ovra_type type, const float* src, void* dst, int64_t nrows, int64_t n_per_row,
                            const float* imatrix) {
    // The stride between rows comes from the type id while blocks are written as B, so id, B and
    // the two functions passed in must belong together.
    const size_t row_size = ovra_row_size(type, n_per_row);
    // Rows lie back to back and consist of whole blocks, so the reference quantiser can treat them
    // as one long row.
    if (!imatrix) {
        REF(src, static_cast<B*>(dst), nrows * n_per_row);
        return (size_t)nrows * row_size;
    }
    char* qrow = static_cast<char*>(dst);
    for (int64_t row = 0; row < nrows; ++row) {
        // imatrix is not advanced: it holds one weight per column, and each row is fitted with the
        // same weights.
        IMPL(src, reinterpret_cast<B*>(qrow), n_per_row, imatrix);
        src += n_per_row;
        qrow += row_size;
    }
    return (size_t)nrows * row_size;
}

// Returns the number of bytes written, like the other wrappers; ovra_quantize_chunk checks this
// against the row size.
size_t quantize_q4_0(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix) {
    return quantize_rows<block_q4_0, quantize_row_q4_0_ref, quantize_row_q4_0_impl>(OVRA_TYPE_Q4_0, src, dst, nrows,
                                                                                    n_per_row, imatrix);
}
size_t quantize_q4_1(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix) {
    return quantize_rows<block_q4_1, quantize_row_q4_1_ref, quantize_row_q4_1_impl>(OVRA_TYPE_Q4_1, src, dst, nrows,
                                                                                    n_per_row, imatrix);
}
size_t quantize_q5_0(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix) {
    return quantize_rows<block_q5_0, quantize_row_q5_0_ref, quantize_row_q5_0_impl>(OVRA_TYPE_Q5_0, src, dst, nrows,
                                                                                    n_per_row, imatrix);
}
size_t quantize_q5_1(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix) {
    return quantize_rows<block_q5_1, quantize_row_q5_1_ref, quantize_row_q5_1_impl>(OVRA_TYPE_Q5_1, src, dst, nrows,
                                                                                    n_per_row, imatrix);
}
size_t quantize_q2_K(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix) {
    return quantize_rows<block_q2_K, quantize_row_q2_K_ref, quantize_row_q2_K_impl>(OVRA_TYPE_Q2_K, src, dst, nrows,
                                                                                    n_per_row, imatrix);
}
size_t quantize_q3_K(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix) {
    return quantize_rows<block_q3_K, quantize_row_q3_K_ref, quantize_row_q3_K_impl>(OVRA_TYPE_Q3_K, src, dst, nrows,
                                                                                    n_per_row, imatrix);
}
size_t quantize_q4_K(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix) {
    return quantize_rows<block_q4_K, quantize_row_q4_K_ref, quantize_row_q4_K_impl>(OVRA_TYPE_Q4_K, src, dst, nrows,
                                                                                    n_per_row, imatrix);
}
size_t quantize_q5_K(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix) {
    return quantize_rows<block_q5_K, quantize_row_q5_K_ref, quantize_row_q5_K_impl>(OVRA_TYPE_Q5_K, src, dst, nrows,
                                                                                    n_per_row, imatrix);
}
size_t quantize_q6_K(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float* imatrix) {
    return quantize_rows<block_q6_K, quantize_row_q6_K_ref, quantize_row_q6_K_impl>(OVRA_TYPE_Q6_K, src, dst, nrows,
                                                                                    n_per_row, imatrix);
}

template <typename B, void (*REF)(const float*, B*, int64_t)>
static size_t quantize_rows_ref(ovra_type type, const float* src, void* dst, int64_t nrows, int64_t n_per_row) {
    // One call covers the rows, so n_per_row has to be a multiple of the block size or blocks
    // would straddle rows.
    REF(src, static_cast<B*>(dst), nrows * n_per_row);
    return (size_t)nrows * ovra_row_size(type, n_per_row);
}

// For these types the importance matrix does not change the result.
size_t quantize_q8_0(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float*) {
    return quantize_rows_ref<block_q8_0, quantize_row_q8_0_ref>(OVRA_TYPE_Q8_0, src, dst, nrows, n_per_row);
}
size_t quantize_tq1_0(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float*) {
    return quantize_rows_ref<block_tq1_0, quantize_row_tq1_0_ref>(OVRA_TYPE_TQ1_0, src, dst, nrows, n_per_row);
}
size_t quantize_tq2_0(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float*) {
    return quantize_rows_ref<block_tq2_0, quantize_row_tq2_0_ref>(OVRA_TYPE_TQ2_0, src, dst, nrows, n_per_row);
}
size_t quantize_mxfp4(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float*) {
    return quantize_rows_ref<block_mxfp4, quantize_row_mxfp4_ref>(OVRA_TYPE_MXFP4, src, dst, nrows, n_per_row);
}
size_t quantize_nvfp4(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float*) {
    return quantize_rows_ref<block_nvfp4, quantize_row_nvfp4_ref>(OVRA_TYPE_NVFP4, src, dst, nrows, n_per_row);
}
size_t quantize_q1_0(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float*) {
    return quantize_rows_ref<block_q1_0, quantize_row_q1_0_ref>(OVRA_TYPE_Q1_0, src, dst, nrows, n_per_row);
}
size_t quantize_q2_0(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float*) {
    return quantize_rows_ref<block_q2_0, quantize_row_q2_0_ref>(OVRA_TYPE_Q2_0, src, dst, nrows, n_per_row);
}
size_t quantize_f8_e4m3(const float* src, void* dst, int64_t nrows, int64_t n_per_row, const float*) {
    // One byte per value, so the element count is also the byte count.
    quantize_row_f8_e4m3_ref(src, static_cast<uint8_t*>(dst), nrows * n_per_row);
    return (size_t)(nrows * n_per_row);
}

// ---- quantising a chunk of rows ----

bool ovra_quantize_requires_imatrix(enum ovra_type type) {
    // These three types are refused without weights by ovra_quantize_chunk; the others accept a
    // null imatrix.
    return type == OVRA_TYPE_IQ2_XXS || type == OVRA_TYPE_IQ2_XS || type == OVRA_TYPE_IQ1_S;
}

void ovra_quantize_init(enum ovra_type type) {
    // Table setup touches shared state, so it runs inside the critical section; threads quantising
    // different chunks may all come through here.
    ovra_critical_section_start();
    switch (type) {
    case OVRA_TYPE_IQ2_XXS:
    case OVRA_TYPE_IQ2_XS:
    case OVRA_TYPE_IQ2_S:
    case OVRA_TYPE_IQ1_S:
    case OVRA_TYPE_IQ1_M: iq2xs_init_impl(type); break;
    // The argument is the grid size and agrees with the index width used in decoding: 256 entries
    // for 8-bit indices, 512 for 9-bit ones.
    case OVRA_TYPE_IQ3_XXS: iq3xs_init_impl(256); break;
    case OVRA_TYPE_IQ3_S: iq3xs_init_impl(512); break;
    default: break;
    }
    ovra_critical_section_end();
}

void ovra_quantize_free(void) {
    // Releases the tables under the same lock that guards their creation, naming each type and
    // grid size that ovra_quantize_init handles.
    ovra_critical_section_start();
    iq2xs_free_impl(OVRA_TYPE_IQ2_XXS);
    iq2xs_free_impl(OVRA_TYPE_IQ2_XS);
    iq2xs_free_impl(OVRA_TYPE_IQ2_S);
    iq2xs_free_impl(OVRA_TYPE_IQ1_S);
    iq2xs_free_impl(OVRA_TYPE_IQ1_M);
    iq3xs_free_impl(256);
    iq3xs_free_impl(512);
    ovra_critical_section_end();
}

size_t ovra_quantize_chunk(enum ovra_type type, const float* src, void* dst, int64_t start, int64_t nrows,
                           int64_t n_per_row, const float* imatrix) {
    // Checked before any table is built, so a missing matrix stops the call early.
    if (ovra_quantize_requires_imatrix(type)) {
        OVRA_ASSERT(imatrix != NULL);
    }
    const ovra_type_traits* const type_traits = ovra_get_type_traits(OVRA_TYPE_F32); // first row of the table
    // A removed id has block size 0 and no layout; stop before dividing by it.
    OVRA_ASSERT(type_traits[type].blck_size > 0);
    // start counts floats, not rows or bytes, and must fall on both a block and a row boundary, as
    // the destination is computed in whole rows.
    OVRA_ASSERT(start % type_traits[type].blck_size == 0);
    OVRA_ASSERT(start % n_per_row == 0);

    // Called for each chunk, so a caller need not initialise the type beforehand.
    ovra_quantize_init(type);

    const int64_t start_row = start / n_per_row;
    const size_t row_size = ovra_row_size(type, n_per_row);
    // dst is the start of the whole tensor, not of the chunk. With n_per_row = 4096 and start =
    // 8192, writing begins two row sizes in. Chunks with separate row ranges therefore write to
    // separate places.
    char* qdst = static_cast<char*>(dst) + start_row * row_size;
    const float* s = src + start;

    size_t result = 0;
    switch (type) {
    case OVRA_TYPE_Q4_0: result = quantize_q4_0(s, qdst, nrows, n_per_row, imatrix); break;
    case OVRA_TYPE_Q4_1: result = quantize_q4_1(s, qdst, nrows, n_per_row, imatrix); break;
    case OVRA_TYPE_Q5_0: result = quantize_q5_0(s, qdst, nrows, n_per_row, imatrix); break;
    case OVRA_TYPE_Q5_1: result = quantize_q5_1(s, qdst, nrows, n_per_row, imatrix); break;
    case OVRA_TYPE_Q8_0: result = quantize_q8_0(s, qdst, nrows, n_per_row, imatrix); break;
    case OVRA_TYPE_Q2_K: result = quantize_q2_K(s, qdst, nrows, n_per_row, imatrix); break;
    case OVRA_TYPE_Q3_K: result = quantize_q3_K(s, qdst, nrows, n_per_row, imatrix); break;
    case OVRA_TYPE_Q4_K: result = quantize_q4_K(s, qdst, nrows, n_per_row, imatrix); break;
    case OVRA_TYPE_Q5_K: result = quantize_q5_K(s, qdst, nrows, n_per_row, imatrix); break;
    case OVRA_TYPE_Q6_K: result = quantize_q6_K(s, qdst, nrows, n_per_row, imatrix); break;
    case OVRA_TYPE_IQ2_XXS: result = quantize_iq2_xxs(s, qdst, nrows, n_per_row, imatrix); break;
    case OVRA_TYPE_IQ2_XS: result = quantize_iq2_xs(s, qdst, nrows, n_per_row, imatrix); break;
    case OVRA_TYPE_IQ2_S: result = quantize_iq2_s(s, qdst, nrows, n_per_row, imatrix); break;
    case OVRA_TYPE_IQ3_XXS: result = quantize_iq3_xxs(s, qdst, nrows, n_per_row, imatrix); break;
    case OVRA_TYPE_IQ3_S: result = quantize_iq3_s(s, qdst, nrows, n_per_row, imatrix); break;
    case OVRA_TYPE_IQ1_S: result = quantize_iq1_s(s, qdst, nrows, n_per_row, imatrix); break;
    case OVRA_TYPE_IQ1_M: result = quantize_iq1_m(s, qdst, nrows, n_per_row, imatrix); break;
    case OVRA_TYPE_IQ4_NL: result = quantize_iq4_nl(s, qdst, nrows, n_per_row, imatrix); break;
    case OVRA_TYPE_IQ4_XS: result = quantize_iq4_xs(s, qdst, nrows, n_per_row, imatrix); break;
    case OVRA_TYPE_TQ1_0: result = quantize_tq1_0(s, qdst, nrows, n_per_row, imatrix); break;
    case OVRA_TYPE_TQ2_0: result = quantize_tq2_0(s, qdst, nrows, n_per_row, imatrix); break;
    case OVRA_TYPE_MXFP4: result = quantize_mxfp4(s, qdst, nrows, n_per_row, imatrix); break;
    case OVRA_TYPE_NVFP4: result = quantize_nvfp4(s, qdst, nrows, n_per_row, imatrix); break;
    case OVRA_TYPE_Q1_0: result = quantize_q1_0(s, qdst, nrows, n_per_row, imatrix); break;
    case OVRA_TYPE_Q2_0: result = quantize_q2_0(s, qdst, nrows, n_per_row, imatrix); break;
    case OVRA_TYPE_F8_E4M3: result = quantize_f8_e4m3(s, qdst, nrows, n_per_row, imatrix); break;
    case OVRA_TYPE_F32: {
        const size_t n = (size_t)(nrows * n_per_row);
        // Uncompressed types place their output by element offset, 4 bytes per float, which is the
        // same spot as qdst.
        memcpy(static_cast<char*>(dst) + 4 * start, s, n * sizeof(float));
        result = n * sizeof(float);
        break;
    }
    case OVRA_TYPE_F16:
        // Two bytes per value, so the byte offset is twice start; BF16 below does the same.
        ovra_fp32_to_fp16_row(s, reinterpret_cast<uint16_t*>(static_cast<char*>(dst) + 2 * start),
                              nrows * n_per_row);
        result = (size_t)(2 * nrows * n_per_row);
        break;
    case OVRA_TYPE_BF16:
        ovra_fp32_to_bf16_row(s, reinterpret_cast<uint16_t*>(static_cast<char*>(dst) + 2 * start),
                              nrows * n_per_row);
        result = (size_t)(2 * nrows * n_per_row);
        break;
    // Types without a quantiser write nothing and leave result at 0, which trips the assert below
    // unless the chunk is empty.
    default: result = 0; break;
    }
    // Ties the bytes reported by the wrapper to the row size used for placing rows; a mismatch
    // would mean that chunks overlap or leave gaps.
    OVRA_ASSERT(result == nrows * row_size);
    return result;
}
