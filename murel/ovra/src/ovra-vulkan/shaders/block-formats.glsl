// Block formats of the element types, read value by value from a buffer of
// 32-bit words (blocks are packed records of any byte size, so no typed view
// fits them all).
//
// The including shader defines BLOCK_WORD(i) as word i of the buffer the
// blocks live in, and one DATA_A_<TYPE> (F32, F16, BF16, Q1_0 ... NVFP4).
// It then gets
//   QUANT_K                 values per block,
//   BLOCK_BYTES             bytes per block,
//   float dequant_value(b, j)   value j of the block at byte offset b,
// and, for the grid types (DATA_A_IQ1_S ... DATA_A_IQ3_S), must call
// init_block_tables() once at the top of main() in uniform control flow:
// the codebooks live in shared memory.
//
// Each function computes in the CPU dequantiser's order, so the values agree
// with it to the last bit in f32.

#ifndef BLOCK_FORMATS_GLSL
#define BLOCK_FORMATS_GLSL

uint blk_u8(uint off) { return (BLOCK_WORD(off >> 2) >> ((off & 3u) * 8u)) & 0xFFu; }
uint blk_u16(uint off) {
    if ((off & 3u) != 3u) return (BLOCK_WORD(off >> 2) >> ((off & 3u) * 8u)) & 0xFFFFu;
    return blk_u8(off) | blk_u8(off + 1u) << 8;
}
uint blk_u32(uint off) {
    if ((off & 3u) == 0u) return BLOCK_WORD(off >> 2);
    const uint s = (off & 3u) * 8u;
    return (BLOCK_WORD(off >> 2) >> s) | (BLOCK_WORD((off >> 2) + 1u) << (32u - s));
}
int blk_i8(uint off) { return int(blk_u8(off) << 24) >> 24; }
float blk_f16(uint off) { return unpackHalf2x16(blk_u16(off)).x; }

// Byte 7 of the even-parity sign table: bit 7 makes the number of set bits even.
uint ksigns_even(uint i) { return i | ((bitCount(i) & 1u) << 7); }
float sign_of(uint signs, uint bit) { return ((signs >> bit) & 1u) != 0u ? -1.0 : 1.0; }

const int kvalues_iq4nl[16] = int[16](-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113);
const int kvalues_mxfp4[16] = int[16](0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12);

// Half of the power of two an E8M0 exponent stands for.
float e8m0_to_fp32_half(uint e) {
    return uintBitsToFloat(e < 2u ? (0x00200000u << e) : ((e - 1u) << 23));
}
// Unsigned E4M3 scale (no sign, 0 and 0x7F read as zero).
float ue4m3_to_fp32(uint b) {
    if (b == 0u || b == 0x7Fu) return 0.0;
    const int e = int((b >> 3) & 15u);
    const int m = int(b & 7u);
    return e == 0 ? ldexp(float(m), -9) : ldexp(float(8 + m), e - 10);
}
#endif  // BLOCK_FORMATS_GLSL

// The type's reader is outside the guard: a multi-type shader includes this
// file once per type, renaming dequant_value and clearing the type's macros.

#if defined(DATA_A_F32)
#define QUANT_K 1
#define BLOCK_BYTES 4
float dequant_value(uint b, uint j) { return uintBitsToFloat(BLOCK_WORD(b >> 2)); }
#elif defined(DATA_A_F16)
#define QUANT_K 1
#define BLOCK_BYTES 2
float dequant_value(uint b, uint j) { return blk_f16(b); }
#elif defined(DATA_A_BF16)
#define QUANT_K 1
#define BLOCK_BYTES 2
float dequant_value(uint b, uint j) { return uintBitsToFloat(blk_u16(b) << 16); }

#elif defined(DATA_A_Q4_0)
#define QUANT_K 32
#define BLOCK_BYTES 18
float dequant_value(uint b, uint j) {
    const uint q = (blk_u8(b + 2u + (j & 15u)) >> (j < 16u ? 0u : 4u)) & 0xFu;
    return float(int(q) - 8) * blk_f16(b);
}
#elif defined(DATA_A_Q4_1)
#define QUANT_K 32
#define BLOCK_BYTES 20
float dequant_value(uint b, uint j) {
    const uint q = (blk_u8(b + 4u + (j & 15u)) >> (j < 16u ? 0u : 4u)) & 0xFu;
    return float(q) * blk_f16(b) + blk_f16(b + 2u);
}
#elif defined(DATA_A_Q5_0)
#define QUANT_K 32
#define BLOCK_BYTES 22
float dequant_value(uint b, uint j) {
    const uint qh = blk_u32(b + 2u);
    const uint q = ((blk_u8(b + 6u + (j & 15u)) >> (j < 16u ? 0u : 4u)) & 0xFu) | (((qh >> j) & 1u) << 4);
    return float(int(q) - 16) * blk_f16(b);
}
#elif defined(DATA_A_Q5_1)
#define QUANT_K 32
#define BLOCK_BYTES 24
float dequant_value(uint b, uint j) {
    const uint qh = blk_u32(b + 4u);
    const uint q = ((blk_u8(b + 8u + (j & 15u)) >> (j < 16u ? 0u : 4u)) & 0xFu) | (((qh >> j) & 1u) << 4);
    return float(q) * blk_f16(b) + blk_f16(b + 2u);
}
#elif defined(DATA_A_Q8_0)
#define QUANT_K 32
#define BLOCK_BYTES 34
float dequant_value(uint b, uint j) { return float(blk_i8(b + 2u + j)) * blk_f16(b); }
#elif defined(DATA_A_Q1_0)
#define QUANT_K 128
#define BLOCK_BYTES 18
float dequant_value(uint b, uint j) {
    const float d = blk_f16(b);
    return ((blk_u8(b + 2u + j / 8u) >> (j & 7u)) & 1u) != 0u ? d : -d;
}
#elif defined(DATA_A_Q2_0)
#define QUANT_K 64
#define BLOCK_BYTES 18
float dequant_value(uint b, uint j) {
    const uint q = (blk_u8(b + 2u + j / 4u) >> (2u * (j & 3u))) & 3u;
    return float(int(q) - 1) * blk_f16(b);
}

#elif defined(DATA_A_Q2_K)
#define QUANT_K 256
#define BLOCK_BYTES 84
float dequant_value(uint b, uint j) {
    const uint h = j / 128u, g = (j % 128u) / 32u, l = j % 32u;
    const uint sc = blk_u8(b + 8u * h + 2u * g + (l >= 16u ? 1u : 0u));
    const float dl = blk_f16(b + 80u) * float(sc & 0xFu);
    const float ml = blk_f16(b + 82u) * float(sc >> 4);
    const uint q = (blk_u8(b + 16u + 32u * h + l) >> (2u * g)) & 3u;
    return dl * float(q) - ml;
}
#elif defined(DATA_A_Q3_K)
#define QUANT_K 256
#define BLOCK_BYTES 110
float dequant_value(uint b, uint j) {
    const uint h = j / 128u, g = (j % 128u) / 32u, l = j % 32u;
    const uint k = 8u * h + 2u * g + (l >= 16u ? 1u : 0u);
    const uint lo = k < 8u ? (blk_u8(b + 96u + k) & 0xFu) : (blk_u8(b + 96u + k - 8u) >> 4);
    const uint hi = (blk_u8(b + 104u + (k % 4u)) >> (2u * (k / 4u))) & 3u;
    const float dl = blk_f16(b + 108u) * float(int(lo | hi << 4) - 32);
    const int q = int((blk_u8(b + 32u + 32u * h + l) >> (2u * g)) & 3u);
    const bool hbit = ((blk_u8(b + l) >> (4u * h + g)) & 1u) != 0u;
    return dl * float(hbit ? q : q - 4);
}
#elif defined(DATA_A_Q4_K) || defined(DATA_A_Q5_K)
#define QUANT_K 256
#if defined(DATA_A_Q4_K)
#define BLOCK_BYTES 144
#define QS_OFFSET 16u
#else
#define BLOCK_BYTES 176
#define QS_OFFSET 48u
#endif
// Six-bit scale and minimum of sub-block s (0..7) of the 12 packed bytes at b + 4.
uvec2 scale_min_k4(uint b, uint s) {
    if (s < 4u) return uvec2(blk_u8(b + 4u + s) & 63u, blk_u8(b + 8u + s) & 63u);
    const uint q4 = blk_u8(b + 8u + s);
    return uvec2((q4 & 0xFu) | ((blk_u8(b + s) >> 6) << 4), (q4 >> 4) | ((blk_u8(b + 4u + s) >> 6) << 4));
}
float dequant_value(uint b, uint j) {
    const uint p = j / 64u, half_ = (j % 64u) / 32u, l = j % 32u;
    const uvec2 sm = scale_min_k4(b, 2u * p + half_);
    const float d = blk_f16(b) * float(sm.x), m = blk_f16(b + 2u) * float(sm.y);
    uint q = (blk_u8(b + QS_OFFSET + 32u * p + l) >> (4u * half_)) & 0xFu;
#if defined(DATA_A_Q5_K)
    q += 16u * ((blk_u8(b + 16u + l) >> (2u * p + half_)) & 1u);
#endif
    return d * float(q) - m;
}
#elif defined(DATA_A_Q6_K)
#define QUANT_K 256
#define BLOCK_BYTES 210
float dequant_value(uint b, uint j) {
    const uint h = j / 128u, g = (j % 128u) / 32u, l = j % 32u;
    const uint lo = (blk_u8(b + 64u * h + l + 32u * (g & 1u)) >> (4u * (g >> 1))) & 0xFu;
    const uint hi = (blk_u8(b + 128u + 32u * h + l) >> (2u * g)) & 3u;
    const int q = int(lo | hi << 4) - 32;
    const float s = float(blk_i8(b + 192u + 8u * h + l / 16u + 2u * g));
    return (s * blk_f16(b + 208u)) * float(q);
}
#elif defined(DATA_A_TQ1_0)
#define QUANT_K 256
#define BLOCK_BYTES 54
float dequant_value(uint b, uint j) {
    uint byte_, n;
    if (j < 160u) {
        byte_ = blk_u8(b + j % 32u), n = j / 32u;
    } else if (j < 240u) {
        byte_ = blk_u8(b + 32u + (j - 160u) % 16u), n = (j - 160u) / 16u;
    } else {
        byte_ = blk_u8(b + 48u + (j - 240u) % 4u), n = (j - 240u) / 4u;
    }
    const uint pow3 = n == 0u ? 1u : n == 1u ? 3u : n == 2u ? 9u : n == 3u ? 27u : 81u;
    const uint digit = (((byte_ * pow3) & 0xFFu) * 3u) >> 8;
    return float(int(digit) - 1) * blk_f16(b + 52u);
}
#elif defined(DATA_A_TQ2_0)
#define QUANT_K 256
#define BLOCK_BYTES 66
float dequant_value(uint b, uint j) {
    const uint h = j / 128u, n = (j % 128u) / 32u, m = j % 32u;
    const uint q = (blk_u8(b + 32u * h + m) >> (2u * n)) & 3u;
    return float(int(q) - 1) * blk_f16(b + 64u);
}
#elif defined(DATA_A_IQ4_NL)
#define QUANT_K 32
#define BLOCK_BYTES 18
float dequant_value(uint b, uint j) {
    const uint q = (blk_u8(b + 2u + (j & 15u)) >> (j < 16u ? 0u : 4u)) & 0xFu;
    return float(kvalues_iq4nl[q]) * blk_f16(b);
}
#elif defined(DATA_A_IQ4_XS)
#define QUANT_K 256
#define BLOCK_BYTES 136
float dequant_value(uint b, uint j) {
    const uint ib = j / 32u, r = j % 32u;
    const uint ls = ((blk_u8(b + 4u + ib / 2u) >> (4u * (ib % 2u))) & 0xFu) | (((blk_u16(b + 2u) >> (2u * ib)) & 3u) << 4);
    const float dl = blk_f16(b) * float(int(ls) - 32);
    const uint q = (blk_u8(b + 8u + 16u * ib + (r & 15u)) >> (r < 16u ? 0u : 4u)) & 0xFu;
    return float(kvalues_iq4nl[q]) * dl;
}
#elif defined(DATA_A_MXFP4) && defined(OCP_FP4)
#define QUANT_K 32
#define BLOCK_BYTES 17
// E2M1 values scaled by the block's E8M0 power of two.
float dequant_value(uint b, uint j) {
    const uint q = (blk_u8(b + 1u + (j & 15u)) >> (j < 16u ? 0u : 4u)) & 0xFu;
    const float v = float(unpackFloat2xfe2m1EXT(uint8_t(q)).x);
    return v * float(uintBitsToFloatue8m0EXT(uint8_t(blk_u8(b))));
}
#elif defined(DATA_A_NVFP4) && defined(OCP_FP4)
#define QUANT_K 64
#define BLOCK_BYTES 36
// E2M1 values scaled by the sub-block's unsigned E4M3 scale (0x7F read as zero, as the host does).
float dequant_value(uint b, uint j) {
    const uint s = j / 16u, r = j % 16u;
    const uint e = blk_u8(b + s) & 0x7Fu;
    const float c = e == 0x7Fu ? 0.0 : float(uintBitsToFloate4m3EXT(uint8_t(e)));
    const uint q = (blk_u8(b + 4u + 8u * s + (r & 7u)) >> (r < 8u ? 0u : 4u)) & 0xFu;
    return float(unpackFloat2xfe2m1EXT(uint8_t(q)).x) * c;
}
#elif defined(DATA_A_MXFP4)
#define QUANT_K 32
#define BLOCK_BYTES 17
float dequant_value(uint b, uint j) {
    const uint q = (blk_u8(b + 1u + (j & 15u)) >> (j < 16u ? 0u : 4u)) & 0xFu;
    return float(kvalues_mxfp4[q]) * e8m0_to_fp32_half(blk_u8(b));
}
#elif defined(DATA_A_NVFP4)
#define QUANT_K 64
#define BLOCK_BYTES 36
float dequant_value(uint b, uint j) {
    const uint s = j / 16u, r = j % 16u;
    const float c = 0.5 * ue4m3_to_fp32(blk_u8(b + s));
    const uint q = (blk_u8(b + 4u + 8u * s + (r & 7u)) >> (r < 8u ? 0u : 4u)) & 0xFu;
    return float(kvalues_mxfp4[q]) * c;
}

#elif defined(DATA_A_IQ2_XXS) || defined(DATA_A_IQ2_XS) || defined(DATA_A_IQ2_S) || defined(DATA_A_IQ1_S) || \
    defined(DATA_A_IQ1_M) || defined(DATA_A_IQ3_XXS) || defined(DATA_A_IQ3_S)
#include "iq-grids.glsl"
#define QUANT_K 256

#if defined(DATA_A_IQ1_S) || defined(DATA_A_IQ1_M)
#define IQ1S_DELTA 0.125
#endif

#if defined(DATA_A_IQ2_XXS)
#define BLOCK_BYTES 66
float dequant_value(uint b, uint j) {
    const uint ib = j / 32u, l = (j % 32u) / 8u, e = j % 8u;
    const uint w0 = blk_u32(b + 2u + 8u * ib), w1 = blk_u32(b + 6u + 8u * ib);
    const float db = (0.5 + float(w1 >> 28)) * blk_f16(b) * 0.25;
    const float g = float(iq2_level(grid_key((w0 >> (8u * l)) & 255u), e));
    return db * g * sign_of(ksigns_even((w1 >> (7u * l)) & 127u), e);
}
#elif defined(DATA_A_IQ2_XS)
#define BLOCK_BYTES 74
float dequant_value(uint b, uint j) {
    const uint ib = j / 32u, l = (j % 32u) / 8u, e = j % 8u;
    const uint sc = blk_u8(b + 66u + ib);
    const float db = (0.5 + float(l < 2u ? sc & 0xFu : sc >> 4)) * blk_f16(b) * 0.25;
    const uint w = blk_u16(b + 2u + 2u * (4u * ib + l));
    const float g = float(iq2_level(grid_key(w & 511u), e));
    return db * g * sign_of(ksigns_even(w >> 9), e);
}
#elif defined(DATA_A_IQ2_S)
#define BLOCK_BYTES 82
float dequant_value(uint b, uint j) {
    const uint ib = j / 32u, l = (j % 32u) / 8u, e = j % 8u;
    const uint sc = blk_u8(b + 74u + ib);
    const float db = (0.5 + float(l < 2u ? sc & 0xFu : sc >> 4)) * blk_f16(b) * 0.25;
    const uint idx = blk_u8(b + 2u + 4u * ib + l) | (((blk_u8(b + 66u + ib) >> (2u * l)) & 3u) << 8);
    const float g = float(iq2_level(grid_key(idx), e));
    return db * g * sign_of(blk_u8(b + 34u + 4u * ib + l), e);
}
#elif defined(DATA_A_IQ3_XXS)
#define BLOCK_BYTES 98
float dequant_value(uint b, uint j) {
    const uint ib = j / 32u, l = (j % 32u) / 8u, e = j % 8u;
    const uint w = blk_u32(b + 66u + 4u * ib);
    const float db = (0.5 + float(w >> 28)) * blk_f16(b) * 0.5;
    const uint key = grid_key(blk_u8(b + 2u + 8u * ib + 2u * l + (e < 4u ? 0u : 1u)));
    const float g = float(iq3xxs_level(key, e & 3u));
    return db * g * sign_of(ksigns_even((w >> (7u * l)) & 127u), e);
}
#elif defined(DATA_A_IQ3_S)
#define BLOCK_BYTES 110
float dequant_value(uint b, uint j) {
    const uint ib = j / 32u, l = (j % 32u) / 8u, e = j % 8u;
    const uint s = (blk_u8(b + 106u + ib / 2u) >> (4u * (ib % 2u))) & 0xFu;
    const float db = blk_f16(b) * float(1u + 2u * s);
    const uint gi = 2u * l + (e < 4u ? 0u : 1u);
    const uint idx = blk_u8(b + 2u + 8u * ib + gi) | (((blk_u8(b + 66u + ib) >> gi) & 1u) << 8);
    const float g = float(2u * ((grid_key(idx) >> (3u * (e & 3u))) & 7u) + 1u);
    return db * g * sign_of(blk_u8(b + 74u + 4u * ib + l), e);
}
#elif defined(DATA_A_IQ1_S)
#define BLOCK_BYTES 50
float dequant_value(uint b, uint j) {
    const uint ib = j / 32u, l = (j % 32u) / 8u, e = j % 8u;
    const uint qh = blk_u16(b + 34u + 2u * ib);
    const float dl = blk_f16(b) * float(2u * ((qh >> 12) & 7u) + 1u);
    const float delta = (qh & 0x8000u) != 0u ? -IQ1S_DELTA : IQ1S_DELTA;
    const uint idx = blk_u8(b + 2u + 4u * ib + l) | (((qh >> (3u * l)) & 7u) << 8);
    return dl * (float(int((grid_key(idx) >> (2u * e)) & 3u) - 1) + delta);
}
#elif defined(DATA_A_IQ1_M)
#define BLOCK_BYTES 56
// Run l (of eight values) of sub-block ib: its scale, the block's half-float
// scale spread over the top nibbles of the four scale words times the run's
// 3-bit scale, and its nibble holding the index's high bits (low three) and
// the delta's sign (bit 3).
float iq1m_run_scale(uint b, uint ib, uint l) {
    const uint s0 = blk_u16(b + 48u), s1 = blk_u16(b + 50u), s2 = blk_u16(b + 52u), s3 = blk_u16(b + 54u);
    const float d = unpackHalf2x16((s0 >> 12) | ((s1 >> 12) << 4) | ((s2 >> 12) << 8) | ((s3 >> 12) << 12)).x;
    const uint sc = blk_u16(b + 48u + 2u * (ib / 2u));
    const uint shift = 6u * (ib % 2u) + (l < 2u ? 0u : 3u);
    return d * float(2u * ((sc >> shift) & 7u) + 1u);
}
uint iq1m_run_bits(uint b, uint ib, uint l) { return blk_u8(b + 32u + 2u * ib + l / 2u) >> (4u * (l % 2u)); }
float dequant_value(uint b, uint j) {
    const uint ib = j / 32u, l = (j % 32u) / 8u, e = j % 8u;
    const float dl = iq1m_run_scale(b, ib, l);
    const uint qb = iq1m_run_bits(b, ib, l);
    const uint idx = blk_u8(b + 4u * ib + l) | ((qb & 7u) << 8);
    const float delta = (qb & 8u) != 0u ? -IQ1S_DELTA : IQ1S_DELTA;
    return dl * (float(int((grid_key(idx) >> (2u * e)) & 3u) - 1) + delta);
}
#endif

#endif  // the grid types

#if !defined(IQ_GRID_KEYS) && !defined(BLOCK_FORMATS_TABLES)
#define BLOCK_FORMATS_TABLES
void init_block_tables() {}
#endif
