// Small helpers shared by the quantised-format sources.
#pragma once

#include "ovra-quants.h"

#include <string.h>

static inline float fp16_to_f32(ovra_fp16_t h) { return ovra_fp16_to_fp32(h); }
static inline ovra_fp16_t f32_to_fp16(float f) { return ovra_fp32_to_fp16(f); }

static inline float bits_to_f32(uint32_t w) {
    float f;
    memcpy(&f, &w, sizeof(f));
    return f;
}
static inline uint32_t f32_to_bits(float f) {
    uint32_t w;
    memcpy(&w, &f, sizeof(w));
    return w;
}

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
