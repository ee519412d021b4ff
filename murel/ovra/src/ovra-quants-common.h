// Small helpers shared by the quantised-format sources.
#pragma once

#include "ovra-impl.h"
#include "ovra-quants.h"

#include <string.h>

static inline float fp16_to_f32(ovra_fp16_t h) { return ovra_fp16_to_fp32(h); }
static inline ovra_fp16_t f32_to_fp16(float f) { return ovra_fp32_to_fp16(f); }


static inline uint32_t load_u32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}
static inline void store_u32(uint8_t* p, uint32_t v) { memcpy(p, &v, sizeof(v)); }

// Round half to even through the 1.5 * 2^23 magic number (exact for |v| < 2^22).
static inline int nearest_int(float fval) {
    float val = fval + 12582912.f;
    int i;
    memcpy(&i, &val, sizeof(int));
    return (i & 0x007fffff) - 0x00400000;
}

template <typename T> static inline T clampv(T v, T lo, T hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The four 16-bit scale words of an IQ1_M block and its half scale from their top nibbles.
static inline uint16_t iq1_m_words(const block_iq1_m* b, int i) {
    return (uint16_t)(b->scales[2 * i] | (b->scales[2 * i + 1] << 8));
}

static inline ovra_fp16_t iq1_m_scale(const block_iq1_m* b) {
    const uint16_t s0 = iq1_m_words(b, 0), s1 = iq1_m_words(b, 1), s2 = iq1_m_words(b, 2),
                   s3 = iq1_m_words(b, 3);
    return (ovra_fp16_t)((s0 >> 12) | ((s1 >> 12) << 4) | ((s2 >> 12) << 8) | ((s3 >> 12) << 12));
}
