// Shared fixture of the quantised-format tests: Gaussian rows and random
// blocks whose scale fields hold finite values.
#pragma once

#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "ovra-quants.h"

namespace quants_test {

inline std::vector<float> gaussian(size_t n, unsigned seed, float sigma = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, sigma);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

inline void put_half(uint8_t* p, float v) {
    const uint16_t h = ovra_fp32_to_fp16(v);
    memcpy(p, &h, 2);
}

// Random bytes in every code field and finite scales in the scale fields:
// reaches codes the quantisers never write (TQ2_0 and Q2_0 code 3, every grid index).
inline std::vector<uint8_t> random_blocks(ovra_type type, int64_t n, std::mt19937& rng) {
    const size_t ts = ovra_type_size(type);
    const int64_t nb = n / ovra_blck_size(type);
    std::vector<uint8_t> q(ts * nb);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_real_distribution<float> scale(0.002f, 0.02f);
    for (auto& b : q) b = (uint8_t)byte(rng);
    for (int64_t i = 0; i < nb; ++i) {
        uint8_t* p = q.data() + i * ts;
        switch (type) {
        case OVRA_TYPE_Q4_1:
        case OVRA_TYPE_Q5_1:
        case OVRA_TYPE_Q4_K:
        case OVRA_TYPE_Q5_K:
            put_half(p, scale(rng));
            put_half(p + 2, scale(rng));
            break;
        case OVRA_TYPE_Q2_K:
            put_half(p + 80, scale(rng));
            put_half(p + 82, scale(rng));
            break;
        case OVRA_TYPE_Q3_K: put_half(p + 108, scale(rng)); break;
        case OVRA_TYPE_Q6_K: put_half(p + 208, scale(rng)); break;
        case OVRA_TYPE_TQ1_0: put_half(p + 52, scale(rng)); break;
        case OVRA_TYPE_TQ2_0: put_half(p + 64, scale(rng)); break;
        case OVRA_TYPE_MXFP4: p[0] = (uint8_t)(118 + byte(rng) % 12); break;
        case OVRA_TYPE_NVFP4: break; // every scale byte decodes to a finite value
        case OVRA_TYPE_F8_E4M3:
            if ((p[0] & 0x7F) == 0x7F) p[0] = 0x3C;
            break;
        case OVRA_TYPE_IQ1_M: {
            const uint16_t h = ovra_fp32_to_fp16(scale(rng));
            for (int w = 0; w < 4; ++w) p[48 + 2 * w + 1] = (uint8_t)((p[48 + 2 * w + 1] & 0x0F) | (((h >> (4 * w)) & 0xF) << 4));
            break;
        }
        default: put_half(p, scale(rng)); break;
        }
    }
    return q;
}

} // namespace quants_test
