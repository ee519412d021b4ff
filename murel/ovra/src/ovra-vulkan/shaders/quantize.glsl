// Quantisation of one block of the cache formats, in the CPU quantiser's
// order of operations, so that the blocks agree with it bit for bit.
//
// The including shader defines one DATA_D_<TYPE> (Q1_0, Q2_0, Q4_0, Q4_1,
// Q5_0, Q5_1, Q8_0, IQ4_NL) and STORE_HW(i, v): write 16-bit word i of the
// destination. It fills xq[0 .. QUANT_K_D - 1] and calls
// quantize_block(first 16-bit word of the block). Every block is a whole
// number of 16-bit words, so neighbouring blocks never share a word.

#ifndef QUANTIZE_GLSL
#define QUANTIZE_GLSL

// Round to nearest even, overflow to infinity, NaN kept quiet.
uint fp32_to_fp16_rne(float f) {
    const uint x = floatBitsToUint(f);
    const uint sign = (x >> 16) & 0x8000u;
    const uint ax = x & 0x7fffffffu;
    if (ax > 0x7f800000u) return sign | 0x7e00u;
    if (ax >= 0x47800000u) return sign | 0x7c00u;
    if (ax >= 0x38800000u) {
        uint h = (ax - 0x38000000u) >> 13;
        const uint rem = ax & 0x1fffu;
        if (rem > 0x1000u || (rem == 0x1000u && (h & 1u) != 0u)) h++;
        return sign | h;
    }
    if (ax <= 0x33000000u) return sign;
    const uint e = ax >> 23;
    const uint m = (ax & 0x7fffffu) | 0x800000u;
    const uint shift = 126u - e;
    uint r = m >> shift;
    const uint rem = m & ((1u << shift) - 1u);
    const uint half_unit = 1u << (shift - 1u);
    if (rem > half_unit || (rem == half_unit && (r & 1u) != 0u)) r++;
    return sign | r;
}

#if defined(DATA_D_Q4_0)
#define QUANT_K_D 32
#define BLOCK_HW 9
#elif defined(DATA_D_Q4_1)
#define QUANT_K_D 32
#define BLOCK_HW 10
#elif defined(DATA_D_Q5_0)
#define QUANT_K_D 32
#define BLOCK_HW 11
#elif defined(DATA_D_Q5_1)
#define QUANT_K_D 32
#define BLOCK_HW 12
#elif defined(DATA_D_Q8_0)
#define QUANT_K_D 32
#define BLOCK_HW 17
#elif defined(DATA_D_Q1_0)
#define QUANT_K_D 128
#define BLOCK_HW 9
#elif defined(DATA_D_Q2_0)
#define QUANT_K_D 64
#define BLOCK_HW 9
#elif defined(DATA_D_IQ4_NL)
#define QUANT_K_D 32
#define BLOCK_HW 9
#endif

float xq[QUANT_K_D];

// Value and sign of the first element of largest magnitude.
void signed_max(out float amax, out float mx) {
    amax = 0.0;
    mx = 0.0;
    for (uint j = 0; j < QUANT_K_D; j++) {
        if (amax < abs(xq[j])) {
            amax = abs(xq[j]);
            mx = xq[j];
        }
    }
}

void min_max(out float mn, out float mx) {
    mn = uintBitsToFloat(0x7f7fffffu);
    mx = -mn;
    for (uint j = 0; j < QUANT_K_D; j++) {
        if (xq[j] < mn) mn = xq[j];
        if (xq[j] > mx) mx = xq[j];
    }
}

// Nibble pairs (low four bits of each code): element j in the low half of
// byte j, element j + 16 in the high.
void store_nibbles(uint hw, uint q[32]) {
    for (uint k = 0; k < 8u; k++) {
        const uint lo = (q[2u * k] & 0xfu) | ((q[2u * k + 16u] & 0xfu) << 4);
        const uint hi = (q[2u * k + 1u] & 0xfu) | ((q[2u * k + 17u] & 0xfu) << 4);
        STORE_HW(hw + k, lo | (hi << 8));
    }
}

// The fifth bits of 32 codes as one little-endian word.
void store_high_bits(uint hw, uint q[32]) {
    uint qh = 0u;
    for (uint j = 0; j < 32u; j++) qh |= ((q[j] & 0x10u) >> 4) << j;
    STORE_HW(hw, qh & 0xffffu);
    STORE_HW(hw + 1u, qh >> 16);
}

void quantize_block(uint hw) {
#if defined(DATA_D_Q4_0) || defined(DATA_D_Q5_0)
#if defined(DATA_D_Q4_0)
    const float levels = -8.0, bias = 8.5;
    const uint top = 15u;
#else
    const float levels = -16.0, bias = 16.5;
    const uint top = 31u;
#endif
    float amax, mx;
    signed_max(amax, mx);
    precise const float d = mx / levels;
    precise const float id = d != 0.0 ? 1.0 / d : 0.0;
    STORE_HW(hw, fp32_to_fp16_rne(d));
    uint q[32];
    for (uint j = 0; j < 32u; j++) {
        precise const float v = xq[j] * id + bias;
        q[j] = min(top, uint(int(v)));
    }
#if defined(DATA_D_Q4_0)
    store_nibbles(hw + 1u, q);
#else
    store_high_bits(hw + 1u, q);
    store_nibbles(hw + 3u, q);
#endif
#elif defined(DATA_D_Q4_1) || defined(DATA_D_Q5_1)
    float mn, mx;
    min_max(mn, mx);
#if defined(DATA_D_Q4_1)
    precise const float d = (mx - mn) / 15.0;
#else
    precise const float d = (mx - mn) / 31.0;
#endif
    precise const float id = d != 0.0 ? 1.0 / d : 0.0;
    STORE_HW(hw, fp32_to_fp16_rne(d));
    STORE_HW(hw + 1u, fp32_to_fp16_rne(mn));
    uint q[32];
    for (uint j = 0; j < 32u; j++) {
        precise const float v = (xq[j] - mn) * id + 0.5;
#if defined(DATA_D_Q4_1)
        q[j] = min(15u, uint(int(v)));
#else
        q[j] = uint(int(v));
#endif
    }
#if defined(DATA_D_Q4_1)
    store_nibbles(hw + 2u, q);
#else
    store_high_bits(hw + 2u, q);
    store_nibbles(hw + 4u, q);
#endif
#elif defined(DATA_D_Q8_0)
    float amax = 0.0;
    for (uint j = 0; j < 32u; j++) amax = max(amax, abs(xq[j]));
    precise const float d = amax / 127.0;
    precise const float id = amax != 0.0 ? 127.0 / amax : 0.0;
    STORE_HW(hw, fp32_to_fp16_rne(d));
    for (uint k = 0; k < 16u; k++) {
        precise const float v0 = xq[2u * k] * id, v1 = xq[2u * k + 1u] * id;
        const uint q0 = uint(int(roundEven(v0))) & 0xffu, q1 = uint(int(roundEven(v1))) & 0xffu;
        STORE_HW(hw + 1u + k, q0 | (q1 << 8));
    }
#elif defined(DATA_D_Q1_0)
    precise float sum = 0.0;
    for (uint j = 0; j < 128u; j++) sum += abs(xq[j]);
    precise const float d = sum * 0.0078125;
    STORE_HW(hw, fp32_to_fp16_rne(d));
    for (uint k = 0; k < 8u; k++) {
        uint bits = 0u;
        for (uint j = 0; j < 16u; j++) {
            if (xq[16u * k + j] >= 0.0) bits |= 1u << j;
        }
        STORE_HW(hw + 1u + k, bits);
    }
#elif defined(DATA_D_Q2_0)
    float d = 0.0;
    for (uint j = 0; j < 64u; j++) d = max(d, abs(xq[j]));
    precise const float id = d > 0.0 ? 1.0 / d : 0.0;
    STORE_HW(hw, fp32_to_fp16_rne(d));
    for (uint k = 0; k < 8u; k++) {
        uint bits = 0u;
        for (uint j = 0; j < 8u; j++) {
            // Halves round away from zero.
            precise const float v = xq[8u * k + j] * id;
            const float t = trunc(v);
            precise const float frac = abs(v - t);
            const float r = frac >= 0.5 ? t + sign(v) : t;
            const uint q = uint(clamp(int(r) + 1, 0, 3));
            bits |= q << (2u * j);
        }
        STORE_HW(hw + 1u + k, bits);
    }
#elif defined(DATA_D_IQ4_NL)
    const int values[16] = int[16](-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113);
    float mid[15];
    for (uint k = 0; k < 15u; k++) mid[k] = 0.5 * float(values[k] + values[k + 1u]);
    float amax = 0.0, mx = 0.0;
    for (uint j = 0; j < 32u; j++) {
        const float ax = abs(xq[j]);
        if (ax > amax) {
            amax = ax;
            mx = xq[j];
        }
    }
    uint q[32];
    float d = 0.0;
    if (amax < 1e-15) {
        uint c = 15u;
        for (uint k = 0; k < 15u; k++) c -= mid[k] > 0.0 ? 1u : 0u;
        for (uint j = 0; j < 32u; j++) q[j] = c;
    } else {
        precise const float d0 = mx / float(values[0]);
        precise const float id0 = 1.0 / d0;
        precise float sumqx = 0.0, sumq2 = 0.0;
        for (uint j = 0; j < 32u; j++) {
            precise const float t = id0 * xq[j];
            uint c = 15u;
            for (uint k = 0; k < 15u; k++) c -= mid[k] > t ? 1u : 0u;
            q[j] = c;
            const float qv = float(values[c]);
            precise const float w = xq[j] * xq[j];
            precise const float qw = qv * w;
            sumqx += qw * xq[j];
            sumq2 += qw * qv;
        }
        precise const float fit = sumqx / sumq2;
        d = sumq2 > 0.0 ? fit : 0.0;
    }
    STORE_HW(hw, fp32_to_fp16_rne(d));
    store_nibbles(hw + 1u, q);
#endif
}

#endif
