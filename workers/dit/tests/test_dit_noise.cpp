// Seeded Gaussian noise: the generator's known answers, and every value
// against an independent NumPy/SciPy transcription (Threefry in NumPy, the
// inverse error function from SciPy).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "dit_noise.h"
#include "python_ref.h"

// Checks the seeded noise in stages, from the word generator through the step from a word to a
// normal value to the finished array. For n = frames * 128 values, pair i runs on the counter (i,
// n / 2) with the seed as key; its first word gives value i and its second word value i + n / 2.
TEST(Noise, ThreefryKnownAnswers) {
    uint32_t w[2];
    threefry2x32_20(0, 0, 0, 0, w);
    EXPECT_EQ(w[0], 0x6B200159u);
    EXPECT_EQ(w[1], 0x99BA4EFEu);
    // seed 0, frames 1: pair 0 runs on the counter (0, 64)
    threefry2x32_20(0, 0, 0, 64, w);
    EXPECT_EQ(w[0], 0x189AE808u);
    EXPECT_EQ(w[1], 0x8F9CD172u);
}

TEST(Noise, SeedZeroOneFrame) {
    const std::vector<float> v = gaussian_noise(1, 0);
    ASSERT_EQ(v.size(), 128u);
    // Values 0 and 64 come from the two words of pair 0, those checked for the counter (0, 64)
    // above. 0x189AE808 is about 0.096 of 2^32, and the normal quantile there is -1.304.
    EXPECT_NEAR(v[0], -1.30402f, 2e-5f);
    EXPECT_NEAR(v[64], 0.15347f, 2e-5f);
    EXPECT_TRUE(gaussian_noise(0, 5).empty());
}

TEST(Noise, ExtremeWordsStayFinite) {
    // Word 0 and the largest word would map to the infinite ends of the normal distribution;
    // limiting the fraction to just below 1 keeps both finite.
    const float lo = noise_normal_from_word(0), hi = noise_normal_from_word(0xFFFFFFFFu);
    EXPECT_TRUE(std::isfinite(lo));
    EXPECT_TRUE(std::isfinite(hi));
    EXPECT_LT(lo, -5.0f);
    EXPECT_GT(hi, 5.0f);
    // every word from 0xFFFFFF80 up rounds to 2^32 and is clamped alike
    EXPECT_EQ(noise_normal_from_word(0xFFFFFF80u), hi);
}

TEST(Noise, RepeatableAndLengthDependent) {
    const std::vector<float> a = gaussian_noise(768, 42), b = gaussian_noise(768, 42);
    ASSERT_EQ(a.size(), 768u * 128u);
    EXPECT_EQ(memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
    // The array length is part of the counter, so one frame less changes all the values instead of
    // cutting the array short.
    const std::vector<float> c = gaussian_noise(767, 42);
    size_t same = 0;
    for (size_t i = 0; i < c.size(); ++i) same += a[i] == c[i];
    EXPECT_EQ(same, 0u);
    const std::vector<float> d = gaussian_noise(768, 43);
    EXPECT_NE(a[0], d[0]);
}

TEST(Noise, MatchesNumPyTranscription) {
    const struct {
        int32_t frames;
        uint64_t seed;
    } cases[] = {{1, 0}, {3, 0x123456789ABCDEF0ull}, {2, 0xFFFFFFFFFFFFFFFFull}};
    for (const auto& c : cases) {
        const std::vector<float> v = gaussian_noise(c.frames, c.seed);
        // NumPy works in 64 bits and masks to 32 after adding or shifting, which reproduces the
        // wraparound. The error is absolute for values up to 1 in size and relative beyond that.
        const std::string script = std::string(R"(
import sys, numpy as np
from scipy.special import erfinv
d = sys.argv[1]
frames, seed = )") + std::to_string(c.frames) + ", " + std::to_string(c.seed) + R"(
M = 0xFFFFFFFF
k0, k1 = seed >> 32, seed & M
k = [k0, k1, k0 ^ k1 ^ 0x1BD11BDA]
rot = [[13, 15, 26, 6], [17, 29, 16, 24]]
n = frames * 128; half = n // 2
x0 = (np.arange(half, dtype=np.uint64) + k[0]) & M
x1 = (np.arange(half, dtype=np.uint64) + half + k[1]) & M
for g in range(5):
    for r in rot[g % 2]:
        x0 = (x0 + x1) & M
        x1 = (((x1 << r) | (x1 >> (32 - r))) & M) ^ x0
    x0 = (x0 + k[(g + 1) % 3]) & M
    x1 = (x1 + k[(g + 2) % 3] + g + 1) & M
w = np.concatenate([x0, x1])
G = np.float32(0.99999994)
u = np.minimum(w.astype(np.float32) * np.float32(2.0 ** -32), G)
y = (u + u) - G
ref = np.sqrt(2.0) * erfinv(y.astype(np.float64))
got = np.fromfile(d + "/noise.f32", dtype=np.float32)
assert got.shape == ref.shape, (got.shape, ref.shape)
err = np.abs(got - ref) / np.maximum(1.0, np.abs(ref))
assert err.max() < 2e-5, err.max()
)";
        pyref::write_raw(pyref::path("noise.f32"), v);
        EXPECT_TRUE(pyref::run("noise", script)) << c.frames << " frames, seed " << c.seed;
    }
}
