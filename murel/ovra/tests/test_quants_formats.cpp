// Block layouts and scalar encodings: every row dequantiser against a decoder
// written here from the byte layouts, all codes of the 8-bit and 4-bit float
// encodings, the 8-bit/ternary/micro-scaled quantisers' hand-worked cases and
// the row validation messages.
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "ovra-quants.h"
#include "quants_test_util.h"

using namespace quants_test;

namespace {

// ---- a decoder written from the layouts, on raw bytes ----

double h16(const uint8_t* p) { return ovra_fp16_to_fp32((uint16_t)(p[0] | p[1] << 8)); }
// Assembling the word from bytes works at any alignment and host byte order. The casts come before
// the shifts because a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t u32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t u16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
int parity7(int v) { return __builtin_popcount(v & 127) & 1; }
// Seven sign bits are stored and the eighth is set so that the number of negative elements is
// even. For idx 1 the full byte is 0x81, so elements 0 and 7 are negative.
double sign_even(int idx, int j) { return ((idx | parity7(idx) << 7) >> j) & 1 ? -1.0 : 1.0; }
int grid_byte8(uint64_t e, int j) { return (int)((e >> (8 * j)) & 0xFF); }
// Same packing as the other grid readers, lowest byte first, but the byte is signed: 0xFF reads as
// -1.
int grid_sbyte8(uint64_t e, int j) { return (int8_t)((e >> (8 * j)) & 0xFF); }
int grid_byte4(uint32_t e, int j) { return (int)((e >> (8 * j)) & 0xFF); }

// E2M1 code: bit 3 sign, bits 2..1 exponent, bit 0 mantissa.
double e2m1(int c) {
    // Exponent 0 has no implied one, so code 1 is 0.5. Code 7 has exponent 3 and mantissa 1,
    // giving 1.5 x 4 = 6, and code 15 is -6.
    const int e = (c >> 1) & 3, m = c & 1;
    const double mag = e == 0 ? 0.5 * m : (1.0 + 0.5 * m) * ldexp(1.0, e - 1);
    return c & 8 ? -mag : mag;
}
// Only the exact byte 0x7F is treated as zero. Bit 7 is otherwise ignored, so 0xFF is 1.875 x 256
// = 480, while 0x38 has exponent 7 and gives 1.
double ue4m3(int b) {
    if (b == 0 || b == 0x7F) return 0.0;
    const int e = (b >> 3) & 15, m = b & 7;
    return e == 0 ? m * ldexp(1.0, -9) : (1.0 + m / 8.0) * ldexp(1.0, e - 7);
}
// There is no infinity: 0x7F and 0xFF are NaN, and 0x7E is the largest finite value, 1.75 x 256 =
// 448. With exponent 0 the value is m / 512.
double f8e4m3(int b) {
    if ((b & 0x7F) == 0x7F) return NAN;
    const int e = (b >> 3) & 15, m = b & 7;
    const double mag = e == 0 ? m * ldexp(1.0, -9) : (1.0 + m / 8.0) * ldexp(1.0, e - 7);
    return b & 0x80 ? -mag : mag;
}
// The 16 levels that the IQ4 codes select, kept as a separate copy so that a wrong entry in the
// library's table shows up as a mismatch.
const int k_nl[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};

// A byte holds its ternary digits as a fraction of 256. Multiplying by a power of 3 and keeping
// the low 8 bits drops the first k digits, and the final multiplication by 3 brings the next one
// above bit 8. For byte 128 each step leaves 128 again, and 384 >> 8 gives digit 1 five times.
int tq1_digit(int byte, int k) {
    static const int p3[5] = {1, 3, 9, 27, 81};
    return (((byte * p3[k]) & 255) * 3) >> 8;
}

// Decodes exactly one block, and y must have room for all its elements. Fields are read by byte
// offset and not through the block structs, so a struct with a misplaced field cannot agree with
// it by accident.
void ref_decode(ovra_type t, const uint8_t* b, double* y) {
    switch (t) {
    case OVRA_TYPE_Q4_0:
        for (int j = 0; j < 16; ++j) {
            // Low nibbles fill the first half of the block and high nibbles the second. A code
            // byte 0x91 at j = 0 gives -7 steps at element 0 and +1 step at element 16.
            y[j] = ((b[2 + j] & 15) - 8) * h16(b);
            y[j + 16] = ((b[2 + j] >> 4) - 8) * h16(b);
        }
        break;
    case OVRA_TYPE_Q4_1:
        for (int j = 0; j < 16; ++j) {
            y[j] = (b[4 + j] & 15) * h16(b) + h16(b + 2);
            y[j + 16] = (b[4 + j] >> 4) * h16(b) + h16(b + 2);
        }
        break;
    case OVRA_TYPE_Q5_0:
    case OVRA_TYPE_Q5_1: {
        const bool one = t == OVRA_TYPE_Q5_1;
        // The fifth bits of all 32 codes sit in one word after the header, which is a scale alone
        // in Q5_0 and a scale plus a minimum in Q5_1.
        const uint32_t qh = u32(b + (one ? 4 : 2));
        const uint8_t* qs = b + (one ? 8 : 6);
        for (int k = 0; k < 32; ++k) {
            // Bit k of that word becomes bit 4 of code k. Q5_1 adds its minimum, while Q5_0
            // centres the code by subtracting 16.
            const int q = (k < 16 ? qs[k] & 15 : qs[k - 16] >> 4) | (((qh >> k) & 1) << 4);
            y[k] = one ? q * h16(b) + h16(b + 2) : (q - 16) * h16(b);
        }
        break;
    }
    case OVRA_TYPE_Q8_0:
        for (int k = 0; k < 32; ++k) y[k] = (int8_t)b[2 + k] * h16(b);
        break;
    case OVRA_TYPE_Q2_K:
        for (int e = 0; e < 256; ++e) {
            // Each byte holds four codes whose elements are 32 apart. Element 170 is in half 1
            // with j = 1 and l = 10, so it is bits 2 and 3 of byte 58.
            const int h = e / 128, j = (e % 128) / 32, l = e % 32;
            const int q = (b[16 + 32 * h + l] >> (2 * j)) & 3;
            const int sc = b[e / 16];
            // Each run of 16 elements has one byte with its scale in the low nibble and its
            // minimum in the high nibble. The minimum is stored as a positive amount and
            // subtracted.
            y[e] = h16(b + 80) * (sc & 15) * q - h16(b + 82) * (sc >> 4);
        }
        break;
    case OVRA_TYPE_Q3_K:
        for (int e = 0; e < 256; ++e) {
            const int h = e / 128, j = (e % 128) / 32, l = e % 32, k = e / 16;
            const int q = (b[32 + 32 * h + l] >> (2 * j)) & 3;
            const int hb = (b[l] >> (4 * h + j)) & 1;
            // The 16 scales have six bits each, split between nibbles and a separate group of
            // two-bit tops. Scale 13 takes the high nibble of byte 101 and the top two bits of
            // byte 105.
            const int lo = k < 8 ? (b[96 + k] & 15) : (b[96 + k - 8] >> 4);
            const int hi = (b[96 + 8 + k % 4] >> (2 * (k / 4))) & 3;
            // The mask bit is the third bit of the code, in inverted sense: when clear it takes 4
            // off, so values run from -4 to 3. The scale is centred by 32.
            y[e] = h16(b + 108) * ((lo | hi << 4) - 32) * (hb ? q : q - 4);
        }
        break;
    case OVRA_TYPE_Q4_K:
    case OVRA_TYPE_Q5_K: {
        const bool five = t == OVRA_TYPE_Q5_K;
        const uint8_t* sc = b + 4;
        const uint8_t* qs = b + (five ? 48 : 16);
        for (int e = 0; e < 256; ++e) {
            // Two neighbouring runs of 32 share the same 32 bytes, the first in the low nibbles
            // and the second in the high ones; k numbers the runs from 0 to 7.
            const int p = e / 64, tt = (e % 64) / 32, l = e % 32, k = 2 * p + tt;
            int q = tt ? qs[32 * p + l] >> 4 : qs[32 * p + l] & 15;
            if (five) q += 16 * ((b[16 + l] >> k) & 1);
            // Twelve bytes pack eight 6-bit scales and eight 6-bit minimums. The first four of
            // each fill the low six bits of bytes 0 to 7, whose spare top bits complete the last
            // four. For k = 5 the scale is the low nibble of sc[9] with the top of sc[1], and the
            // minimum is the high nibble of sc[9] with the top of sc[5].
            const int s = k < 4 ? sc[k] & 63 : (sc[k + 4] & 15) | ((sc[k - 4] >> 6) << 4);
            const int m = k < 4 ? sc[k + 4] & 63 : (sc[k + 4] >> 4) | ((sc[k] >> 6) << 4);
            y[e] = h16(b) * s * q - h16(b + 2) * m;
        }
        break;
    }
    case OVRA_TYPE_Q6_K:
        for (int e = 0; e < 256; ++e) {
            const int h = e / 128, qq = (e % 128) / 32, l = e % 32;
            // Quarters 0 and 1 of a half are the low nibbles of two runs of 32 bytes, and quarters
            // 2 and 3 are the high nibbles of the same runs.
            const int lo = qq % 2 == 0 ? (qq < 2 ? b[64 * h + l] & 15 : b[64 * h + l] >> 4)
                                       : (qq < 2 ? b[64 * h + 32 + l] & 15 : b[64 * h + 32 + l] >> 4);
            const int hi = (b[128 + 32 * h + l] >> (2 * qq)) & 3;
            y[e] = h16(b + 208) * (int8_t)b[192 + e / 16] * ((lo | hi << 4) - 32);
        }
        break;
    case OVRA_TYPE_IQ2_XXS:
        for (int ib = 0; ib < 8; ++ib) {
            // The first word holds four 8-bit grid indices. The second holds four 7-bit sign
            // fields, with the 4-bit scale of the whole group above them.
            const uint32_t w0 = u32(b + 2 + 8 * ib), w1 = u32(b + 6 + 8 * ib);
            // Half a unit is added to the scale code, so code 0 still gives a nonzero factor. Code
            // 3 gives 3.5 x 0.25 = 0.875 times the block scale.
            const double db = ((w1 >> 28) + 0.5) * h16(b) * 0.25;
            for (int l = 0; l < 4; ++l)
                for (int j = 0; j < 8; ++j)
                    y[32 * ib + 8 * l + j] =
                        grid_byte8(iq2xxs_grid[(w0 >> 8 * l) & 255], j) * db * sign_even((w1 >> 7 * l) & 127, j);
        }
        break;
    case OVRA_TYPE_IQ2_XS:
    case OVRA_TYPE_IQ2_S:
        for (int ib = 0; ib < 8; ++ib) {
            const int sc = b[t == OVRA_TYPE_IQ2_XS ? 66 + ib : 74 + ib];
            for (int l = 0; l < 4; ++l) {
                const double db = (((l < 2) ? sc & 15 : sc >> 4) + 0.5) * h16(b) * 0.25;
                for (int j = 0; j < 8; ++j) {
                    double v;
                    if (t == OVRA_TYPE_IQ2_XS) {
                        // One 16-bit word serves eight elements: nine bits of grid index below
                        // seven sign bits, the eighth sign following from parity.
                        const uint16_t w = u16(b + 2 + 2 * (4 * ib + l));
                        v = grid_byte8(iq2xs_grid[w & 511], j) * sign_even(w >> 9, j);
                    } else {
                        // The index has ten bits, the top two taken from a byte shared by the
                        // group. All eight signs are stored here, so no parity rule applies.
                        const int idx = b[2 + 4 * ib + l] | (((b[66 + ib] >> (2 * l)) & 3) << 8);
                        v = grid_byte8(iq2s_grid[idx], j) * ((b[2 + 32 + 4 * ib + l] >> j) & 1 ? -1 : 1);
                    }
                    y[32 * ib + 8 * l + j] = v * db;
                }
            }
        }
        break;
    case OVRA_TYPE_IQ3_XXS:
        for (int ib = 0; ib < 8; ++ib) {
            const uint32_t w = u32(b + 2 + 64 + 4 * ib);
            const double db = ((w >> 28) + 0.5) * h16(b) * 0.5;
            for (int l = 0; l < 4; ++l)
                for (int j = 0; j < 8; ++j) {
                    // A grid entry covers four elements, so each run of eight uses two index bytes
                    // but a single 7-bit sign field.
                    const int idx = b[2 + 8 * ib + 2 * l + j / 4];
                    y[32 * ib + 8 * l + j] = grid_byte4(iq3xxs_grid[idx], j % 4) * db * sign_even((w >> 7 * l) & 127, j);
                }
        }
        break;
    case OVRA_TYPE_IQ3_S:
        for (int ib = 0; ib < 8; ++ib) {
            const int s = (b[106 + ib / 2] >> (4 * (ib % 2))) & 15;
            const double db = (2 * s + 1) * h16(b);
            for (int g = 0; g < 8; ++g) {
                // The ninth bit of index g is bit g of a byte shared by the group's eight indices.
                const int idx = b[2 + 8 * ib + g] | (((b[66 + ib] >> g) & 1) << 8);
                for (int i = 0; i < 4; ++i) {
                    // Signs are stored per eight elements although the grid works in fours. For g
                    // = 5 and i = 2 the element is 22 of the group, which is bit 6 of sign byte 2.
                    const int e = 32 * ib + 4 * g + i, l = g / 2, j = 4 * (g % 2) + i;
                    y[e] = grid_byte4(iq3s_grid[idx], i) * db * ((b[74 + 4 * ib + l] >> j) & 1 ? -1 : 1);
                }
            }
        }
        break;
    case OVRA_TYPE_IQ1_S:
        for (int ib = 0; ib < 8; ++ib) {
            // One word per group holds the upper three bits of four grid indices, then a 3-bit
            // scale in bits 12 to 14 and the direction of the shift in bit 15.
            const uint16_t qh = u16(b + 34 + 2 * ib);
            const double dl = h16(b) * (2 * ((qh >> 12) & 7) + 1);
            // The shift moves the grid values off centre: -1, 0 and 1 become -0.875, 0.125 and
            // 1.125, or the mirror image when the bit is set.
            const double delta = qh & 0x8000 ? -0.125 : 0.125;
            for (int l = 0; l < 4; ++l) {
                const int idx = b[2 + 4 * ib + l] | (((qh >> (3 * l)) & 7) << 8);
                for (int j = 0; j < 8; ++j) y[32 * ib + 8 * l + j] = dl * (grid_sbyte8(iq1s_grid[idx], j) + delta);
            }
        }
        break;
    case OVRA_TYPE_IQ1_M: {
        uint16_t sc[4];
        for (int i = 0; i < 4; ++i) sc[i] = u16(b + 48 + 2 * i);
        // There is no separate field for the block scale. Its 16 bits are spread over the top
        // nibbles of the four scale words, lowest nibble in the first.
        const uint16_t hb = (uint16_t)((sc[0] >> 12) | ((sc[1] >> 12) << 4) | ((sc[2] >> 12) << 8) | ((sc[3] >> 12) << 12));
        const double d = ovra_fp16_to_fp32(hb);
        for (int ib = 0; ib < 8; ++ib) {
            for (int l = 0; l < 4; ++l) {
                // Each word serves two groups with two 3-bit scales apiece, one for every 16
                // elements. Group 3 with l = 2 reads bits 9 to 11 of word 1.
                const int s = (sc[ib / 2] >> (6 * (ib % 2) + (l < 2 ? 0 : 3))) & 7;
                const int q = b[32 + 2 * ib + l / 2];
                const int nib = l % 2 ? q >> 4 : q & 15;
                // Three bits of the nibble extend the grid index and its top bit chooses the
                // shift, so here the shift can change every eight elements.
                const int idx = b[4 * ib + l] | ((nib & 7) << 8);
                const double delta = nib & 8 ? -0.125 : 0.125;
                for (int j = 0; j < 8; ++j)
                    y[32 * ib + 8 * l + j] = d * (2 * s + 1) * (grid_sbyte8(iq1s_grid[idx], j) + delta);
            }
        }
        break;
    }
    case OVRA_TYPE_IQ4_NL:
        for (int j = 0; j < 16; ++j) {
            y[j] = k_nl[b[2 + j] & 15] * h16(b);
            y[j + 16] = k_nl[b[2 + j] >> 4] * h16(b);
        }
        break;
    case OVRA_TYPE_IQ4_XS:
        for (int ib = 0; ib < 8; ++ib) {
            // The low four bits of the group scale come from a nibble and the top two from a
            // shared word. For group 3 they are the high nibble of byte 5 and bits 6 and 7 of the
            // word.
            const int ls = ((b[4 + ib / 2] >> (4 * (ib % 2))) & 15) | (((u16(b + 2) >> (2 * ib)) & 3) << 4);
            for (int j = 0; j < 16; ++j) {
                y[32 * ib + j] = k_nl[b[8 + 16 * ib + j] & 15] * h16(b) * (ls - 32);
                y[32 * ib + j + 16] = k_nl[b[8 + 16 * ib + j] >> 4] * h16(b) * (ls - 32);
            }
        }
        break;
    case OVRA_TYPE_TQ1_0:
        // Three stretches make up the 256 elements: 32 bytes of five digits give 160, 16 bytes of
        // five give 80, and the last 4 bytes hold only four digits each for 16. Digits of one byte
        // lie a whole stretch width apart.
        for (int m = 0; m < 32; ++m)
            for (int k = 0; k < 5; ++k) y[32 * k + m] = (tq1_digit(b[m], k) - 1) * h16(b + 52);
        for (int m = 0; m < 16; ++m)
            for (int k = 0; k < 5; ++k) y[160 + 16 * k + m] = (tq1_digit(b[32 + m], k) - 1) * h16(b + 52);
        for (int m = 0; m < 4; ++m)
            for (int k = 0; k < 4; ++k) y[240 + 4 * k + m] = (tq1_digit(b[48 + m], k) - 1) * h16(b + 52);
        break;
    case OVRA_TYPE_TQ2_0:
        for (int e = 0; e < 256; ++e) {
            const int h = e / 128, k = (e % 128) / 32, m = e % 32;
            y[e] = (((b[32 * h + m] >> (2 * k)) & 3) - 1) * h16(b + 64);
        }
        break;
    case OVRA_TYPE_MXFP4:
        for (int j = 0; j < 16; ++j) {
            y[j] = e2m1(b[1 + j] & 15) * ldexp(1.0, b[0] - 127);
            y[j + 16] = e2m1(b[1 + j] >> 4) * ldexp(1.0, b[0] - 127);
        }
        break;
    case OVRA_TYPE_NVFP4:
        for (int s = 0; s < 4; ++s)
            for (int k = 0; k < 8; ++k) {
                y[16 * s + k] = e2m1(b[4 + 8 * s + k] & 15) * ue4m3(b[s]);
                y[16 * s + 8 + k] = e2m1(b[4 + 8 * s + k] >> 4) * ue4m3(b[s]);
            }
        break;
    case OVRA_TYPE_Q1_0:
        for (int k = 0; k < 128; ++k) y[k] = (b[2 + k / 8] >> (k % 8)) & 1 ? h16(b) : -h16(b);
        break;
    case OVRA_TYPE_Q2_0:
        for (int k = 0; k < 64; ++k) y[k] = (((b[2 + k / 4] >> (2 * (k % 4))) & 3) - 1) * h16(b);
        break;
    case OVRA_TYPE_F8_E4M3: y[0] = f8e4m3(b[0]); break;
    // FAIL returns from the enclosing function, which therefore has to be void and hand its values
    // back through y.
    default: FAIL() << "no decoder for " << ovra_type_name(t);
    }
}

// Also feeds the random validation test at the end. A type added here without a branch in
// ref_decode stops at the default case.
const ovra_type k_dequant_types[] = {
    OVRA_TYPE_Q4_0,   OVRA_TYPE_Q4_1,   OVRA_TYPE_Q5_0,    OVRA_TYPE_Q5_1,  OVRA_TYPE_Q8_0,    OVRA_TYPE_Q2_K,
    OVRA_TYPE_Q3_K,   OVRA_TYPE_Q4_K,   OVRA_TYPE_Q5_K,    OVRA_TYPE_Q6_K,  OVRA_TYPE_IQ2_XXS, OVRA_TYPE_IQ2_XS,
    OVRA_TYPE_IQ2_S,  OVRA_TYPE_IQ3_XXS, OVRA_TYPE_IQ3_S,  OVRA_TYPE_IQ1_S, OVRA_TYPE_IQ1_M,   OVRA_TYPE_IQ4_NL,
    OVRA_TYPE_IQ4_XS, OVRA_TYPE_TQ1_0,  OVRA_TYPE_TQ2_0,   OVRA_TYPE_MXFP4, OVRA_TYPE_NVFP4,   OVRA_TYPE_Q1_0,
    OVRA_TYPE_Q2_0,   OVRA_TYPE_F8_E4M3,
};

class Dequantize : public ::testing::TestWithParam<ovra_type> {};

TEST_P(Dequantize, MatchesLayoutDecoder) {
    const ovra_type t = GetParam();
    const int64_t bs = ovra_blck_size(t);
    const int64_t nblocks = 7;
    std::mt19937 rng(40 + t);
    const auto q = random_blocks(t, bs * nblocks, rng);
    // One float more than converted: the routine must not write past whole blocks.
    std::vector<float> y(bs * nblocks + 1, -12345.0f);
    // Asks for half a block more than q holds. The routine must round down to whole blocks, and
    // the spare float after the last one shows whether it went on writing.
    ovra_get_type_traits(t)->to_float(q.data(), y.data(), bs * nblocks + (bs > 1 ? bs / 2 : 0));
    if (bs > 1) {
        EXPECT_EQ(y[bs * nblocks], -12345.0f) << "a partial block was converted";
    }
    std::vector<double> ref(bs);
    for (int64_t ib = 0; ib < nblocks; ++ib) {
        ref_decode(t, q.data() + ib * ovra_type_size(t), ref.data());
        for (int64_t j = 0; j < bs; ++j) {
            const double r = ref[j], g = y[ib * bs + j];
            // The reference is computed in double and the routine works in float, so the bound is
            // relative to each value.
            ASSERT_NEAR(g, r, fabs(r) * 1e-6 + 1e-30) << ovra_type_name(t) << " block " << ib << " element " << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllTypes, Dequantize, ::testing::ValuesIn(k_dequant_types),
                         [](const ::testing::TestParamInfo<ovra_type>& info) {
                             return std::string(ovra_type_name(info.param));
                         });

TEST(Dequantize, ShortRowsConvertNothing) {
    block_q4_0 b = {ovra_fp32_to_fp16(1.0f), {}};
    float y[32];
    for (float& v : y) v = 7.0f;
    // One element short of a block means no blocks at all, so every float keeps its filler.
    dequantize_row_q4_0(&b, y, 31);
    for (float v : y) EXPECT_EQ(v, 7.0f);
}

TEST(Dequantize, HandPickedValues) {
    // Q3_K: code 0 with its mask bit clear is -4 x dl; code 3 with it set is 3 x dl.
    block_q3_K b3;
    memset(&b3, 0, sizeof(b3));
    b3.d = ovra_fp32_to_fp16(1.0f);
    // The six scale bits are centred by 32, so zero bytes mean -32 and not 0.
    for (int k = 0; k < 12; ++k) b3.scales[k] = 0; // every scale -32
    // Byte 1 holds element 1 in its lowest two bits, and bit 0 of mask byte 1 belongs to the same
    // element. It decodes to -96, while the untouched element 0 gives 128.
    b3.qs[1] = 3;
    b3.hmask[1] = 1;
    float y[256];
    dequantize_row_q3_K(&b3, y, 256);
    EXPECT_EQ(y[0], -32.0f * -4.0f);
    EXPECT_EQ(y[1], -32.0f * 3.0f);

    // Q4_1 with d = 0 decodes to m everywhere.
    block_q4_1 b41 = {0, ovra_fp32_to_fp16(0.75f), {}};
    for (uint8_t& v : b41.qs) v = 0xA5;
    float z[32];
    dequantize_row_q4_1(&b41, z, 32);
    for (float v : z) EXPECT_EQ(v, 0.75f);

    // MXFP4 extremes of the exponent byte; code 15 is the negative.
    block_mxfp4 m = {0, {}};
    m.qs[0] = 0x07;
    float w[32];
    dequantize_row_mxfp4(&m, w, 32);
    // Code 7 stands for 6 and the scale for 2^-127. The expectation is written with the doubled
    // value and halved power that the library's tables use, which is the same product.
    EXPECT_EQ(w[0], 12 * ldexpf(1.0f, -128));
    m.e = 254;
    dequantize_row_mxfp4(&m, w, 32);
    // 12 x 2^126 equals 1.5 x 2^129, which is beyond the float range, so both sides are infinity
    // here and negative infinity for code 15 below.
    EXPECT_EQ(w[0], 12 * ldexpf(1.0f, 126));
    m.qs[0] = 0x0F;
    dequantize_row_mxfp4(&m, w, 32);
    EXPECT_EQ(w[0], -12 * ldexpf(1.0f, 126));

    // NVFP4 scale byte 0x7F is a zero scale.
    block_nvfp4 nv;
    // The fill gives every element the nonzero code 7, so zeros in the first 16 can only come from
    // the scale byte.
    memset(&nv, 0x77, sizeof(nv));
    nv.d[0] = 0x7F;
    float u[64];
    dequantize_row_nvfp4(&nv, u, 64);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(u[i], 0.0f);

    // Q2_0 code 3 decodes to 2d although the quantiser never writes it.
    block_q2_0 q2 = {ovra_fp32_to_fp16(0.5f), {}};
    q2.qs[0] = 3;
    float v2[64];
    dequantize_row_q2_0(&q2, v2, 64);
    // Code 3 gives (3 - 1) x 0.5, and the neighbouring zero code gives -0.5.
    EXPECT_EQ(v2[0], 1.0f);
    EXPECT_EQ(v2[1], -0.5f);

    // IQ1_M: top nibbles 0x0, 0xC, 0x3, 0x0 form the half 0x03C0.
    block_iq1_m b1m;
    memset(&b1m, 0, sizeof(b1m));
    // These are the high bytes of scale words 1 and 2, so the nibbles land in bits 4 to 7 and 8 to
    // 11 of the half. The result is subnormal, 960 x 2^-24, and its decoding must not flush to
    // zero.
    b1m.scales[3] = 0xC0;
    b1m.scales[5] = 0x30;
    float v1[256];
    dequantize_row_iq1_m(&b1m, v1, 256);
    EXPECT_EQ(v1[0], ovra_fp16_to_fp32(0x03C0) * (-1 + 0.125f)); // grid entry 0 is all -1
}

// ---- scalar encodings, every code ----

TEST(Encodings, F8E4M3AllCodes) {
    for (int b = 0; b < 256; ++b) {
        const float v = ovra_f8_e4m3_to_fp32((uint8_t)b);
        uint8_t y = (uint8_t)b;
        float row;
        dequantize_row_f8_e4m3(&y, &row, 1);
        if ((b & 0x7F) == 0x7F) {
            uint32_t bits;
            memcpy(&bits, &v, 4);
            // NaN compares unequal to itself, so the bits are compared. Both NaN codes decode to
            // the same positive pattern, which is why 0xFF encodes back as 0x7F.
            EXPECT_EQ(bits, 0x7FC00000u) << b;
            EXPECT_EQ(ovra_fp32_to_f8_e4m3(v), 0x7F);
            continue;
        }
        EXPECT_EQ((double)v, f8e4m3(b)) << b;
        // Comparing bytes tells negative zero from zero, which an equality of floats would not.
        EXPECT_EQ(memcmp(&row, &v, 4), 0);
        EXPECT_EQ(ovra_fp32_to_f8_e4m3(v), b) << "round trip of code " << b;
    }
    EXPECT_TRUE(signbit(ovra_f8_e4m3_to_fp32(0x80)));
}

TEST(Encodings, F8E4M3Rounding) {
    // Most cases are ties or limits. 248 lies midway between 240 and 256 and goes to the even code
    // 0x78, carrying into the exponent. 2^-10 is half the smallest step and goes to 0, and three
    // times that goes to code 2. 464 and infinity stop at the largest finite code, not at NaN, and
    // NaN alone gives 0x7F.
    const struct {
        float x;
        uint8_t code;
    } cases[] = {{448.f, 0x7E},          {464.f, 0x7E},  {ldexpf(1, -9), 0x01}, {ldexpf(1, -10), 0x00},
                 {3 * ldexpf(1, -10), 0x02}, {-0.0f, 0x80}, {240.f, 0x77},        {248.f, 0x78},
                 {INFINITY, 0x7E},       {-1e9f, 0xFE},  {NAN, 0x7F}};
    for (const auto& c : cases) EXPECT_EQ(ovra_fp32_to_f8_e4m3(c.x), c.code) << c.x;
}

TEST(Encodings, Ue4m3AllCodes) {
    for (int b = 0; b < 256; ++b) {
        const double want = ue4m3(b);
        EXPECT_EQ((double)ovra_ue4m3_to_fp32((uint8_t)b), want) << b;
        // Code 0x77 is 240, the last value that survives a round trip. Code 0x78 decodes to 256,
        // yet encoding 256 gives 0x7E.
        if (b >= 1 && b <= 0x77) {
            EXPECT_EQ(ovra_fp32_to_ue4m3((float)want), b) << "round trip of " << b;
        } else if (b >= 0x78 && b <= 0x7E) {
            EXPECT_EQ(ovra_fp32_to_ue4m3((float)want), 0x7E) << "values from 256 up saturate";
        }
    }
    EXPECT_EQ(ovra_ue4m3_to_fp32(0xFF), 480.0f);
    EXPECT_EQ(ovra_ue4m3_to_fp32(0x80), 0.0f);
}

TEST(Encodings, E2M1AndE8M0Tables) {
    // The table stores doubled values so that 0.5 becomes a whole number: code 1 is 1 and code 7
    // is 12. The scale function makes up for it with 2^(e - 128).
    for (int c = 0; c < 16; ++c) EXPECT_EQ(kvalues_mxfp4[c], 2 * e2m1(c)) << c;
    for (int e = 0; e < 256; ++e) EXPECT_EQ(ovra_e8m0_to_fp32_half((uint8_t)e), ldexpf(1.0f, e - 128)) << e;
    // The table holds the completed sign bytes: 1 becomes 0x81 because its parity is odd, and 3
    // stays 0x03.
    for (int i = 0; i < 128; ++i) EXPECT_EQ(ksigns_even[i], i | parity7(i) << 7);
}

// ---- quantisers of the 8-bit, ternary and micro-scaled types ----

TEST(Quantize8, Q8Blocks) {
    float x[32] = {};
    block_q8_0 b;
    quantize_row_q8_0_ref(x, &b, 32);
    EXPECT_EQ(b.d, 0);
    for (int8_t v : b.qs) EXPECT_EQ(v, 0);
    x[5] = 1.0f;
    quantize_row_q8_0_ref(x, &b, 32);
    EXPECT_EQ(b.d, ovra_fp32_to_fp16(1.0f / 127));
    EXPECT_EQ(b.qs[5], 127);
    // A maximum of 127 makes the step 1, so the halves set below reach the rounding as exact ties
    // and go away from zero.
    x[5] = 127.0f;
    x[0] = 0.5f;
    x[1] = 2.5f;
    x[2] = -0.5f;
    quantize_row_q8_0_ref(x, &b, 32);
    EXPECT_EQ(b.qs[0], 1);
    EXPECT_EQ(b.qs[1], 3);
    EXPECT_EQ(b.qs[2], -1);

    const auto g = gaussian(32, 2);
    block_q8_1 b1;
    quantize_row_q8_1_ref(g.data(), &b1, 32);
    float amax = 0;
    int sum = 0;
    for (int j = 0; j < 32; ++j) {
        amax = std::max(amax, fabsf(g[j]));
        sum += b1.qs[j];
    }
    EXPECT_EQ(b1.s, ovra_fp32_to_fp16(sum * (amax / 127)));
}

TEST(Quantize8, Q8KSignAndZeroBlock) {
    std::vector<float> x(256, 0.0f);
    // The two largest magnitudes tie and the negative one comes first. The step must still be
    // positive, so each code keeps the sign of its input.
    x[10] = -2.0f;
    x[20] = 2.0f;
    block_q8_K b;
    quantize_row_q8_K_ref(x.data(), &b, 256);
    EXPECT_EQ(b.qs[10], -127);
    EXPECT_EQ(b.qs[20], 127);
    EXPECT_EQ(b.d, 2.0f / 127);
    // Each sum covers 16 codes, so element 10 falls in sum 0 and element 20 in sum 1.
    EXPECT_EQ(b.qsums[0], -127);
    EXPECT_EQ(b.qsums[1], 127);
    std::fill(x.begin(), x.end(), 0.0f);
    // For a zero block only the step is certain to be written, so code that reads the sums must
    // look at d first.
    memset(b.qsums, 0x5A, sizeof(b.qsums));
    quantize_row_q8_K_ref(x.data(), &b, 256);
    EXPECT_EQ(b.d, 0.0f);
    EXPECT_EQ(b.qsums[3], 0x5A5A); // left untouched
}

TEST(Quantize8, TernaryZeroBlock) {
    std::vector<float> x(256, 0.0f);
    block_tq1_0 b;
    quantize_row_tq1_0_ref(x.data(), &b, 256);
    // Five middle digits make 121, and 121 x 256 / 243 = 127.5 is rounded up to 128. The qh bytes
    // hold four digits and an empty fifth, 120, which gives 126.4 and so 127.
    for (uint8_t v : b.qs) EXPECT_EQ(v, 128);
    for (uint8_t v : b.qh) EXPECT_EQ(v, 127);
    EXPECT_EQ(tq1_digit(255, 0), 2);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(tq1_digit(255, k), 2);
    // Exact ternary data round-trips.
    for (int i = 0; i < 256; ++i) x[i] = (float)((i * 7) % 3 - 1) * 0.5f;
    block_tq2_0 b2;
    float y[256];
    quantize_row_tq1_0_ref(x.data(), &b, 256);
    dequantize_row_tq1_0(&b, y, 256);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(y[i], x[i]) << i;
    quantize_row_tq2_0_ref(x.data(), &b2, 256);
    dequantize_row_tq2_0(&b2, y, 256);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(y[i], x[i]) << i;
}

TEST(Quantize8, Mxfp4) {
    float x[32] = {};
    block_mxfp4 b;
    x[0] = 1.0f;
    quantize_row_mxfp4_ref(x, &b, 32);
    // Exponent byte 125 is a scale of 1/4, so 1.0 becomes 4.0, which is code 6.
    EXPECT_EQ(b.e, 125);
    EXPECT_EQ(b.qs[0] & 15, 6);
    x[0] = 6.0f;
    x[16] = -6.0f;
    quantize_row_mxfp4_ref(x, &b, 32);
    EXPECT_EQ(b.e, 127);
    // Elements 0 and 16 share the first byte: 6 is code 7 in the low nibble and -6 is code 15 in
    // the high one.
    EXPECT_EQ(b.qs[0], 0xF7);
    // A block of tiny magnitude keeps a valid exponent byte (the plain rule would write 255).
    x[0] = ldexpf(1.5f, -126);
    x[16] = 0.0f;
    quantize_row_mxfp4_ref(x, &b, 32);
    EXPECT_EQ(b.e, 0);
    EXPECT_TRUE(ovra_validate_row_data(OVRA_TYPE_MXFP4, &b, sizeof(b)));
    float y[32];
    dequantize_row_mxfp4(&b, y, 32);
    EXPECT_EQ(y[0], x[0]);
    x[0] = ldexpf(1.0f, -140);
    quantize_row_mxfp4_ref(x, &b, 32);
    EXPECT_EQ(b.e, 0);
}

TEST(Quantize8, Nvfp4) {
    float x[64] = {};
    x[0] = 6.0f;
    x[16] = 1536.0f;
    block_nvfp4 b;
    quantize_row_nvfp4_ref(x, &b, 64);
    // The largest code is 6, so a maximum of 6 needs scale 1, which is byte 0x38. For 1536 the
    // scale would be 256, which the encoder saturates to 0x7E.
    EXPECT_EQ(b.d[0], 0x38);
    EXPECT_EQ(b.qs[0] & 15, 7);
    EXPECT_EQ(b.d[1], 0x7E);
    EXPECT_EQ(b.d[2], 0);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(b.qs[16 + k], 0);
}

TEST(Quantize8, LowBitTypes) {
    float x[128] = {};
    block_q1_0 b1;
    quantize_row_q1_0_ref(x, &b1, 128);
    EXPECT_EQ(b1.d, 0);
    // Zero counts as non-negative, so every sign bit is set; the zero scale makes the codes
    // harmless on decoding.
    for (uint8_t v : b1.qs) EXPECT_EQ(v, 0xFF);
    float z[64] = {};
    z[0] = 2.0f;
    z[1] = -1.0f;
    z[2] = 1.0f;
    z[3] = 0.9f;
    block_q2_0 b2;
    quantize_row_q2_0_ref(z, &b2, 64);
    // The scale is the largest magnitude, 2, so the inputs become 1, -0.5, 0.5 and 0.45. Ties go
    // away from zero, giving 1, -1, 1 and 0, stored with 1 added.
    EXPECT_EQ(b2.qs[0], 2 | 0 << 2 | 2 << 4 | 1 << 6);
}

// ---- row validation ----

struct validation_case {
    int type; // an int: the table holds ids outside the enumeration
    std::vector<uint8_t> bytes;
    bool ok;
    // The exact text expected on stderr, newline included, and empty when the row is accepted.
    std::string message;
};

// Builds n zero blocks and writes patch at byte off of the chosen one. Nothing checks the range,
// so off plus the patch must stay inside the buffer.
std::vector<uint8_t> blocks_with(ovra_type t, size_t n, size_t off, std::vector<uint8_t> patch, size_t block = 0) {
    std::vector<uint8_t> b(ovra_type_size(t) * n, 0);
    for (size_t i = 0; i < patch.size(); ++i) b[block * ovra_type_size(t) + off + i] = patch[i];
    return b;
}

TEST(Validate, MessageTable) {
    const std::string inf0 = "ovra_validate_row_data: found inf value at block 0\n";
    const std::string nan0 = "ovra_validate_row_data: found nan value at block 0\n";
    // Little-endian values: an infinity, two NaNs and a zero. The expected message counts only the
    // NaNs, so they take precedence over the infinity.
    std::vector<uint8_t> bf16 = {0x80, 0x7F, 0xC1, 0x7F, 0xC0, 0xFF, 0, 0};
    std::vector<uint8_t> f8(10, 0x7E);
    f8[3] = 0xFF;
    std::vector<uint8_t> f64(16, 0);
    // 1e300 is finite in double but would overflow a float, so checking after narrowing would
    // wrongly report block 0 instead of block 1.
    const double big = 1e300, inf = INFINITY;
    memcpy(f64.data(), &big, 8);
    memcpy(f64.data() + 8, &inf, 8);
    // Patches are little-endian, so 0x00, 0x7C is a half-precision infinity. In the second Q4_1
    // row the scale is NaN and the minimum infinite, and the NaN message shows that the scale is
    // looked at first. The IQ1_M patch puts nibbles C and 7 at the top of scale words 2 and 3,
    // which join to 0x7C00.
    const validation_case cases[] = {
        {44, {}, false, "ovra_validate_row_data: invalid type 44\n"},
        {-1, {}, false, "ovra_validate_row_data: invalid type -1\n"},
        {4, {}, false, "ovra_validate_row_data: invalid type 4\n"},
        {OVRA_TYPE_BF16, {}, true, ""},
        {OVRA_TYPE_Q4_0, std::vector<uint8_t>(19), false,
         "ovra_validate_row_data: invalid size 19 for type q4_0 (type size = 18)\n"},
        {OVRA_TYPE_Q4_1, blocks_with(OVRA_TYPE_Q4_1, 1, 2, {0x00, 0x7C}), false, inf0},
        {OVRA_TYPE_Q4_1, blocks_with(OVRA_TYPE_Q4_1, 1, 0, {0x00, 0x7E, 0x00, 0x7C}), false, nan0},
        {OVRA_TYPE_BF16, bf16, false, "ovra_validate_row_data: found 2 NaNs in row of 4 BF16 values\n"},
        {OVRA_TYPE_BF16, {0x80, 0x7F}, false, "ovra_validate_row_data: found 1 infinities in row of 1 BF16 values\n"},
        {OVRA_TYPE_F8_E4M3, f8, false, "ovra_validate_row_data: found NaN at index 3 in row of 10 F8_E4M3 values\n"},
        {OVRA_TYPE_F8_E4M3, std::vector<uint8_t>(4, 0x7E), true, ""},
        {OVRA_TYPE_MXFP4, blocks_with(OVRA_TYPE_MXFP4, 3, 0, {254}, 1), true, ""},
        {OVRA_TYPE_MXFP4, blocks_with(OVRA_TYPE_MXFP4, 3, 0, {255}, 2), false,
         "ovra_validate_row_data: found invalid e value 255 at block 2\n"},
        {OVRA_TYPE_NVFP4, std::vector<uint8_t>(72, 0xFF), true, ""},
        {OVRA_TYPE_F64, f64, false, "ovra_validate_row_data: found inf value at block 1\n"},
        {OVRA_TYPE_IQ1_M, blocks_with(OVRA_TYPE_IQ1_M, 1, 53, {0xC0, 0x00, 0x70}), false, inf0},
        {OVRA_TYPE_Q2_K, blocks_with(OVRA_TYPE_Q2_K, 2, 82, {0x01, 0x7C}, 1), false,
         "ovra_validate_row_data: found nan value at block 1\n"},
        {OVRA_TYPE_Q3_K, blocks_with(OVRA_TYPE_Q3_K, 1, 108, {0x00, 0xFC}), false, inf0},
        {OVRA_TYPE_Q6_K, blocks_with(OVRA_TYPE_Q6_K, 1, 208, {0x00, 0x7C}), false, inf0},
        {OVRA_TYPE_TQ1_0, blocks_with(OVRA_TYPE_TQ1_0, 1, 52, {0x00, 0x7C}), false, inf0},
        {OVRA_TYPE_TQ2_0, blocks_with(OVRA_TYPE_TQ2_0, 1, 64, {0x00, 0x7C}), false, inf0},
        {OVRA_TYPE_Q8_K, blocks_with(OVRA_TYPE_Q8_K, 1, 0, {0x00, 0x00, 0xC0, 0x7F}), false, nan0},
        {OVRA_TYPE_IQ4_XS, blocks_with(OVRA_TYPE_IQ4_XS, 1, 0, {0x00, 0x7C}), false, inf0},
        {OVRA_TYPE_F16, {0x00, 0x3C, 0x01, 0x7C}, false, "ovra_validate_row_data: found nan value at block 1\n"},
        {OVRA_TYPE_F32, {0, 0, 0x80, 0x7F}, false, inf0},
        {OVRA_TYPE_Q8_1, std::vector<uint8_t>(36), false, "ovra_validate_row_data: invalid type 9\n"},
        {OVRA_TYPE_I32, std::vector<uint8_t>(8, 0xFF), true, ""},
    };
    for (const auto& c : cases) {
        // Capture surrounds just the one call and ends before the expectations, so each row sees
        // only its own message.
        testing::internal::CaptureStderr();
        const bool ok = ovra_validate_row_data((ovra_type)c.type, c.bytes.data(), c.bytes.size());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << "type " << (int)c.type;
        EXPECT_EQ(err, c.message) << "type " << (int)c.type;
    }
}

TEST(Validate, RandomBlocksWithFiniteScalesPass) {
    std::mt19937 rng(1);
    for (ovra_type t : k_dequant_types) {
        // One generator runs through all the types, so adding or moving a type in the list changes
        // the bytes of those after it.
        const auto q = random_blocks(t, 4 * ovra_blck_size(t), rng);
        EXPECT_TRUE(ovra_validate_row_data(t, q.data(), q.size())) << ovra_type_name(t);
    }
}

} // namespace
