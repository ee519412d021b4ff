// Counter-based Gaussian noise.
#include "dit_noise.h"

#include <cmath>

namespace {

// Turns a seed into normal values: gaussian_noise feeds each counter to threefry2x32_20 and maps
// both output words through noise_normal_from_word. No state is kept between calls, so a value
// depends on the seed, its index and the frame count, which enters the counter through half.
const uint32_t k_parity = 0x1BD11BDAu;
const int k_rot[2][4] = {{13, 15, 26, 6}, {17, 29, 16, 24}};

inline uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

}  // namespace

void threefry2x32_20(uint32_t k0, uint32_t k1, uint32_t c0, uint32_t c1, uint32_t out[2]) {
    const uint32_t k[3] = {k0, k1, k0 ^ k1 ^ k_parity};
    uint32_t x0 = c0 + k[0];
    uint32_t x1 = c1 + k[1];
    for (uint32_t g = 0; g < 5; ++g) {
        for (int r = 0; r < 4; ++r) {
            x0 += x1;
            x1 = rotl(x1, k_rot[g & 1][r]) ^ x0;
        }
        // The three key words repeat over the five injections; adding g + 1 keeps the injections
        // distinct.
        x0 += k[(g + 1) % 3];
        x1 += k[(g + 2) % 3] + g + 1;
    }
    out[0] = x0;
    out[1] = x1;
}

float noise_normal_from_word(uint32_t w) {
    const float G = 0.99999994f;
    float u = (float)w * 2.3283064365386963e-10f;  // 2^-32
    // Words near 2^32 round to u = 1 in float. The cap keeps y within -G .. G, so the logarithm
    // below never gets 0 and results stay within about -5.4 .. 5.4.
    if (u > G) u = G;
    const float y = (u + u) - G;

    float x;
    if (std::fabs(y) <= 0.7f) {
        const float r = y * y;
        x = y * (((0.91462487f - 0.14054333f * r) * r - 1.6453496f) * r + 0.8862269f) /
            ((((0.012229801f * r - 0.3290975f) * r + 1.4427105f) * r - 2.1183777f) * r + 1.0f);
    } else {
        const float z = std::sqrt(-std::log((1.0f - std::fabs(y)) * 0.5f));
        const float num = ((1.6413453f * z + 3.4295678f) * z - 1.6249065f) * z - 1.9708405f;
        x = std::copysign(num, y) / ((1.6370678f * z + 3.5438893f) * z + 1.0f);
    }

    const float C = 2.0f / (float)std::sqrt(std::acos(-1.0));
    // Two Newton steps on erf(x) = y refine the rational estimate; the divisor is the slope of erf
    // at x.
    for (int i = 0; i < 2; ++i) x = x - (std::erf(x) - y) / (std::exp((-x) * x) * C);
    return x * (float)std::sqrt(2.0);
}

std::vector<float> gaussian_noise(int32_t frames, uint64_t seed) {
    if (frames <= 0) return {};
    const uint32_t n = (uint32_t)frames * 128u;
    const uint32_t half = n / 2;
    const uint32_t k0 = (uint32_t)(seed >> 32);
    const uint32_t k1 = (uint32_t)seed;
    std::vector<float> out(n);
    for (uint32_t j = 0; j < half; ++j) {
        uint32_t words[2];
        // For one frame n is 128, so j = 0 fills out[0] and out[64] from counter (0, 64).
        threefry2x32_20(k0, k1, j, half + j, words);
        out[j] = noise_normal_from_word(words[0]);
        out[half + j] = noise_normal_from_word(words[1]);
    }
    return out;
}
