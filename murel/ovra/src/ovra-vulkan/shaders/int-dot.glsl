// Block types as 8-bit integer codes for the packed integer dot products
// with q8_1 activations. Every value of a block reads
//     value = scale * code + offset,
// with one (scale, offset) pair for each aligned run of eight values, so a
// run of A against eight q8_1 values is two packed dot products and, where
// the offset is not zero, the run's activation sum. Included after
// block-formats.glsl with one DATA_A_<TYPE>:
//   int  int_code(b, j)   code of value j of the block at byte offset b,
//   vec2 int_group(b, j)  (scale, offset) of the run holding value j.
// MIXED_SIGNEDNESS (constant 11 of the modules) takes the mixed-signedness
// form: A's codes biased by 128 as unsigned bytes, the bias taken off again.
// INT_CODES_ONLY leaves out the packed dot products (and their extension)
// for shaders that multiply the codes by other means.

#ifndef INT_DOT_GLSL
#define INT_DOT_GLSL

#ifndef INT_CODES_ONLY
#extension GL_EXT_integer_dot_product : require
#endif

#if defined(DATA_A_Q4_0)
int int_code(uint b, uint j) { return int((blk_u8(b + 2u + (j & 15u)) >> (j < 16u ? 0u : 4u)) & 0xFu) - 8; }
vec2 int_group(uint b, uint j) { return vec2(blk_f16(b), 0.0); }
#elif defined(DATA_A_Q4_1)
int int_code(uint b, uint j) { return int((blk_u8(b + 4u + (j & 15u)) >> (j < 16u ? 0u : 4u)) & 0xFu); }
vec2 int_group(uint b, uint j) { return vec2(blk_f16(b), blk_f16(b + 2u)); }
#elif defined(DATA_A_Q5_0)
int int_code(uint b, uint j) {
    const uint q = ((blk_u8(b + 6u + (j & 15u)) >> (j < 16u ? 0u : 4u)) & 0xFu) | (((blk_u32(b + 2u) >> j) & 1u) << 4);
    return int(q) - 16;
}
vec2 int_group(uint b, uint j) { return vec2(blk_f16(b), 0.0); }
#elif defined(DATA_A_Q5_1)
int int_code(uint b, uint j) {
    return int(((blk_u8(b + 8u + (j & 15u)) >> (j < 16u ? 0u : 4u)) & 0xFu) | (((blk_u32(b + 4u) >> j) & 1u) << 4));
}
vec2 int_group(uint b, uint j) { return vec2(blk_f16(b), blk_f16(b + 2u)); }
#elif defined(DATA_A_Q8_0)
int int_code(uint b, uint j) { return blk_i8(b + 2u + j); }
vec2 int_group(uint b, uint j) { return vec2(blk_f16(b), 0.0); }
#elif defined(DATA_A_Q2_0)
int int_code(uint b, uint j) { return int((blk_u8(b + 2u + j / 4u) >> (2u * (j & 3u))) & 3u) - 1; }
vec2 int_group(uint b, uint j) { return vec2(blk_f16(b), 0.0); }
#elif defined(DATA_A_IQ4_NL)
int int_code(uint b, uint j) { return kvalues_iq4nl[(blk_u8(b + 2u + (j & 15u)) >> (j < 16u ? 0u : 4u)) & 0xFu]; }
vec2 int_group(uint b, uint j) { return vec2(blk_f16(b), 0.0); }
#elif defined(DATA_A_NVFP4)
int int_code(uint b, uint j) {
    const uint s = j / 16u, r = j % 16u;
    return kvalues_mxfp4[(blk_u8(b + 4u + 8u * s + (r & 7u)) >> (r < 8u ? 0u : 4u)) & 0xFu];
}
vec2 int_group(uint b, uint j) { return vec2(0.5 * ue4m3_to_fp32(blk_u8(b + j / 16u)), 0.0); }
#elif defined(DATA_A_MXFP4)
int int_code(uint b, uint j) { return kvalues_mxfp4[(blk_u8(b + 1u + (j & 15u)) >> (j < 16u ? 0u : 4u)) & 0xFu]; }
vec2 int_group(uint b, uint j) { return vec2(e8m0_to_fp32_half(blk_u8(b)), 0.0); }
#elif defined(DATA_A_Q2_K)
int int_code(uint b, uint j) {
    const uint h = j / 128u, g = (j % 128u) / 32u, l = j % 32u;
    return int((blk_u8(b + 16u + 32u * h + l) >> (2u * g)) & 3u);
}
vec2 int_group(uint b, uint j) {
    const uint h = j / 128u, g = (j % 128u) / 32u, l = j % 32u;
    const uint sc = blk_u8(b + 8u * h + 2u * g + (l >= 16u ? 1u : 0u));
    return vec2(blk_f16(b + 80u) * float(sc & 0xFu), -(blk_f16(b + 82u) * float(sc >> 4)));
}
#elif defined(DATA_A_Q3_K)
int int_code(uint b, uint j) {
    const uint h = j / 128u, g = (j % 128u) / 32u, l = j % 32u;
    const int q = int((blk_u8(b + 32u + 32u * h + l) >> (2u * g)) & 3u);
    return ((blk_u8(b + l) >> (4u * h + g)) & 1u) != 0u ? q : q - 4;
}
vec2 int_group(uint b, uint j) {
    const uint h = j / 128u, g = (j % 128u) / 32u, l = j % 32u;
    const uint k = 8u * h + 2u * g + (l >= 16u ? 1u : 0u);
    const uint lo = k < 8u ? (blk_u8(b + 96u + k) & 0xFu) : (blk_u8(b + 96u + k - 8u) >> 4);
    const uint hi = (blk_u8(b + 104u + (k % 4u)) >> (2u * (k / 4u))) & 3u;
    return vec2(blk_f16(b + 108u) * float(int(lo | hi << 4) - 32), 0.0);
}
#elif defined(DATA_A_Q4_K) || defined(DATA_A_Q5_K)
int int_code(uint b, uint j) {
    const uint p = j / 64u, half_ = (j % 64u) / 32u, l = j % 32u;
    uint q = (blk_u8(b + QS_OFFSET + 32u * p + l) >> (4u * half_)) & 0xFu;
#if defined(DATA_A_Q5_K)
    q += 16u * ((blk_u8(b + 16u + l) >> (2u * p + half_)) & 1u);
#endif
    return int(q);
}
vec2 int_group(uint b, uint j) {
    const uvec2 sm = scale_min_k4(b, j / 32u);
    return vec2(blk_f16(b) * float(sm.x), -(blk_f16(b + 2u) * float(sm.y)));
}
#elif defined(DATA_A_Q6_K)
int int_code(uint b, uint j) {
    const uint h = j / 128u, g = (j % 128u) / 32u, l = j % 32u;
    const uint lo = (blk_u8(b + 64u * h + l + 32u * (g & 1u)) >> (4u * (g >> 1))) & 0xFu;
    const uint hi = (blk_u8(b + 128u + 32u * h + l) >> (2u * g)) & 3u;
    return int(lo | hi << 4) - 32;
}
vec2 int_group(uint b, uint j) {
    const uint h = j / 128u, g = (j % 128u) / 32u, l = j % 32u;
    return vec2(float(blk_i8(b + 192u + 8u * h + l / 16u + 2u * g)) * blk_f16(b + 208u), 0.0);
}
#elif defined(DATA_A_IQ4_XS)
int int_code(uint b, uint j) {
    const uint ib = j / 32u, r = j % 32u;
    return kvalues_iq4nl[(blk_u8(b + 8u + 16u * ib + (r & 15u)) >> (r < 16u ? 0u : 4u)) & 0xFu];
}
vec2 int_group(uint b, uint j) {
    const uint ib = j / 32u;
    const uint ls = ((blk_u8(b + 4u + ib / 2u) >> (4u * (ib % 2u))) & 0xFu) | (((blk_u16(b + 2u) >> (2u * ib)) & 3u) << 4);
    return vec2(blk_f16(b) * float(int(ls) - 32), 0.0);
}
#elif defined(DATA_A_IQ3_S)
int int_code(uint b, uint j) {
    const uint ib = j / 32u, l = (j % 32u) / 8u, e = j % 8u;
    const uint gi = 2u * l + (e < 4u ? 0u : 1u);
    const uint idx = blk_u8(b + 2u + 8u * ib + gi) | (((blk_u8(b + 66u + ib) >> gi) & 1u) << 8);
    const int g = int(2u * ((grid_key(idx) >> (3u * (e & 3u))) & 7u) + 1u);
    return ((blk_u8(b + 74u + 4u * ib + l) >> e) & 1u) != 0u ? -g : g;
}
vec2 int_group(uint b, uint j) {
    const uint ib = j / 32u;
    const uint s = (blk_u8(b + 106u + ib / 2u) >> (4u * (ib % 2u))) & 0xFu;
    return vec2(blk_f16(b) * float(1u + 2u * s), 0.0);
}
#elif defined(DATA_A_IQ1_S)
int int_code(uint b, uint j) {
    const uint ib = j / 32u, l = (j % 32u) / 8u, e = j % 8u;
    const uint qh = blk_u16(b + 34u + 2u * ib);
    const uint idx = blk_u8(b + 2u + 4u * ib + l) | (((qh >> (3u * l)) & 7u) << 8);
    return int((grid_key(idx) >> (2u * e)) & 3u) - 1;
}
vec2 int_group(uint b, uint j) {
    const uint qh = blk_u16(b + 34u + 2u * (j / 32u));
    const float dl = blk_f16(b) * float(2u * ((qh >> 12) & 7u) + 1u);
    return vec2(dl, dl * ((qh & 0x8000u) != 0u ? -IQ1S_DELTA : IQ1S_DELTA));
}
#elif defined(DATA_A_IQ1_M)
int int_code(uint b, uint j) {
    const uint ib = j / 32u, l = (j % 32u) / 8u, e = j % 8u;
    const uint idx = blk_u8(b + 4u * ib + l) | ((iq1m_run_bits(b, ib, l) & 7u) << 8);
    return int((grid_key(idx) >> (2u * e)) & 3u) - 1;
}
vec2 int_group(uint b, uint j) {
    const uint ib = j / 32u, l = (j % 32u) / 8u;
    const float dl = iq1m_run_scale(b, ib, l);
    return vec2(dl, dl * ((iq1m_run_bits(b, ib, l) & 8u) != 0u ? -IQ1S_DELTA : IQ1S_DELTA));
}
#else
#error "no integer codes for this block type"
#endif

// The codes of values j .. j + 3 packed as four signed bytes (j a multiple of 4).
uint int_pack4(uint b, uint j) {
    return (uint(int_code(b, j)) & 0xFFu) | (uint(int_code(b, j + 1u)) & 0xFFu) << 8 |
           (uint(int_code(b, j + 2u)) & 0xFFu) << 16 | uint(int_code(b, j + 3u)) << 24;
}

#ifndef INT_CODES_ONLY

// Sum of the products of the four signed bytes of a and of q.
int int_dot4(uint a, uint q, bool mixed) {
    if (mixed) {
        // (a + 128) as unsigned bytes against signed q, less 128 times the sum of q.
        const uint biased = a ^ 0x80808080u;
        return dotPacked4x8EXT(biased, int(q)) - 128 * dotPacked4x8EXT(0x01010101u, int(q));
    }
    return dotPacked4x8EXT(int(a), int(q));
}

// Sum of the four signed bytes of q.
int int_sum4(uint q) { return dotPacked4x8EXT(0x01010101u, int(q)); }
#endif  // INT_CODES_ONLY

#endif  // INT_DOT_GLSL
