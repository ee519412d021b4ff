// Vector row helpers: the 8-lane exponential, dot products, variance,
// soft-max and the SiLU / GELU-quick activations against double references.
#include "cpu_test_util.h"

using namespace cpu_test;

namespace {

// Checks the vector row helpers by running them on plain arrays and comparing with scalar sums and
// exponentials, mostly in double. Lengths are chosen to cover full blocks as well as the elements
// left over. The exp8 wrapper handles whole groups of eight and leaves any remaining outputs at 0,
// so callers pad their input; the soft-max test also uses it as the exact expectation for its
// block. Where a helper has a gated or in-place form, the two results must be identical.
std::vector<float> exp8(const std::vector<float>& x) {
    std::vector<float> y(x.size());
    for (size_t i = 0; i + 8 <= x.size(); i += 8) _mm256_storeu_ps(&y[i], ovra_exp8_f32(_mm256_loadu_ps(&x[i])));
    return y;
}

class CpuVec : public ::testing::Test {
protected:
    void SetUp() override { ovra_cpu_init(); }
};

TEST_F(CpuVec, Exp8AccuracyAndRange) {
    std::vector<float> x;
    // The range stays where e^v is a normal finite float; subnormal and overflowing results are
    // left to the edge lanes below.
    for (float v = -87.0f; v <= 88.0f; v += 0.0137f) x.push_back(v);
    while (x.size() % 8) x.push_back(0.0f);
    const std::vector<float> y = exp8(x);
    for (size_t i = 0; i < x.size(); ++i) {
        const double ref = std::exp((double)x[i]);
        ASSERT_NEAR(y[i], ref, ref * 4e-7) << x[i];
    }
    // Scaled lanes beside ordinary ones; each lane depends on its own input only.
    const std::vector<float> edge = {-INFINITY, INFINITY, -100.0f, -140.0f, 89.0f, 0.0f, 1.0f, NAN};
    // e^-140 is about 1.6e-61, under the smallest subnormal, so it becomes 0; e^89 is about
    // 4.5e38, over the largest float, so it becomes infinity.
    const std::vector<float> e = exp8(edge);
    EXPECT_EQ(e[0], 0.0f);
    EXPECT_FALSE(std::signbit(e[0]));
    EXPECT_EQ(e[1], INFINITY);
    // Near 3.7e-44 adjacent floats are 1.4e-45 apart, about 4 percent of the value, hence the wide
    // tolerance.
    EXPECT_NEAR(e[2], std::exp(-100.0), std::exp(-100.0) * 0.05);  // subnormal, not 0
    EXPECT_GT(e[2], 0.0f);
    EXPECT_EQ(e[3], 0.0f);
    EXPECT_EQ(e[4], INFINITY);
    EXPECT_EQ(e[5], 1.0f);
    EXPECT_NEAR(e[6], std::exp(1.0), 3e-7);
    EXPECT_TRUE(std::isnan(e[7]));
}

TEST_F(CpuVec, DotProductsAgainstDouble) {
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // Covers the empty product, lengths either side of one 32-element block, and blocks with a
    // remainder, such as 37 = 32 + 5.
    for (int n : {0, 1, 7, 31, 32, 37, 40, 64, 100, 1000}) {
        std::vector<float> x(n), y(n);
        std::vector<uint16_t> xh(n), xb(n), yb(n);
        for (int i = 0; i < n; ++i) {
            x[i] = dist(rng);
            y[i] = dist(rng);
            xh[i] = ovra_fp32_to_fp16(x[i]);
            xb[i] = ovra_fp32_to_bf16(x[i]);
            yb[i] = ovra_fp32_to_bf16(y[i]);
        }
        double r32 = 0, r16 = 0, rb = 0, mag = 0;
        for (int i = 0; i < n; ++i) {
            r32 += (double)x[i] * y[i];
            // The reference uses the converted value, so rounding to half precision does not count
            // as an error of the dot product.
            r16 += (double)ovra_fp16_to_fp32(xh[i]) * y[i];
            rb += (double)bf16_to_f32(xb[i]) * bf16_to_f32(yb[i]);
            // Signed terms can cancel to a sum near zero while rounding errors follow the size of
            // the terms, so the tolerance is based on the sum of magnitudes.
            mag += std::fabs((double)x[i] * y[i]);
        }
        // Starting at -1 shows that the result is written even for n = 0, where it must be 0.
        float s32 = -1, s16 = -1, sb = -1;
        ovra_vec_dot_f32(n, &s32, 0, x.data(), 0, y.data(), 0, 1);
        ovra_vec_dot_f16_f32(n, &s16, 0, xh.data(), 0, y.data(), 0, 1);
        ovra_vec_dot_bf16(n, &sb, 0, xb.data(), 0, yb.data(), 0, 1);
        const double tol = mag * 4e-7 + 1e-12;
        EXPECT_NEAR(s32, r32, tol) << n;
        EXPECT_NEAR(s16, r16, tol) << n;
        EXPECT_NEAR(sb, rb, tol) << n;
    }
}

TEST_F(CpuVec, DotTailsKeepTheirPrecision) {
    // Below 32 elements the F32 product is a single-precision sum in index order.
    const float x[5] = {1e8f, 1.0f, -1e8f, 1.0f, 0.5f};
    const float y[5] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    float s;
    ovra_vec_dot_f32(5, &s, 0, x, 0, y, 0, 1);
    float expect = 0.0f;
    // The running sum goes 1e8, 1e8, 0, 1, 1.5; another order of additions would give another
    // result.
    for (int i = 0; i < 5; ++i) expect = expect + x[i] * y[i];
    EXPECT_EQ(s, expect);
    EXPECT_EQ(s, 1.5f);  // 1e8 + 1 loses the 1 in single precision

    // The F16 tail sums in double: 37 = one 32-block and five tail elements.
    std::vector<uint16_t> h(37, ovra_fp32_to_fp16(1.0f));
    std::vector<float> w(37, 1.0f);
    w[36] = 1e-8f;
    ovra_vec_dot_f16_f32(37, &s, 0, h.data(), 0, w.data(), 0, 1);
    EXPECT_EQ(s, (float)(36.0 + (double)1e-8f));
}

TEST_F(CpuVec, SoftMaxBlocksTailAndSum) {
    // Nine values make one block of eight and a tail of one. The 2.0 passed to the helper is their
    // maximum, which is subtracted before the exponential.
    std::vector<float> x = {0.5f, -1.0f, 2.0f, -INFINITY, 0.0f, 1.5f, -3.0f, 0.25f, 0.75f};
    std::vector<float> y(9);
    const double sum = ovra_vec_soft_max_f32(9, y.data(), x.data(), 2.0f);
    std::vector<float> shifted(8);
    for (int i = 0; i < 8; ++i) shifted[i] = x[i] - 2.0f;
    const std::vector<float> e = exp8(shifted);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(y[i], e[i]) << i;
    EXPECT_EQ(y[3], 0.0f);
    // The tail element goes through the scalar expf, not the vector form, so it is compared with
    // that.
    EXPECT_EQ(y[8], expf(0.75f - 2.0f));
    // Single-precision addition is not associative, so exact equality requires the helper's order:
    // upper half onto lower, then these pairs, and only then widening to double for the tail.
    const float t0 = y[0] + y[4], t1 = y[1] + y[5], t2 = y[2] + y[6], t3 = y[3] + y[7];
    EXPECT_EQ(sum, (double)((t0 + t2) + (t1 + t3)) + (double)y[8]);
    double ref = 0;
    for (float v : x) ref += std::exp((double)v - 2.0);
    EXPECT_NEAR(sum, ref, ref * 1e-6);
}

TEST_F(CpuVec, VarianceAndLogSoftMax) {
    const float x[4] = {1, 2, 3, 4};
    float y[4];
    // The squared deviations 2.25, 0.25, 0.25 and 2.25 add up to 5, divided by n = 4 and not by n
    // - 1. The deviations themselves are left in y.
    EXPECT_EQ(ovra_vec_cvar_f32(4, y, x, 2.5f), 1.25);
    EXPECT_EQ(y[0], -1.5f);
    EXPECT_EQ(y[3], 1.5f);

    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    std::vector<float> v(19), out(19);
    for (float& f : v) f = dist(rng);
    double mean = 0;
    for (float f : v) mean += f;
    mean /= 19;
    double var = 0;
    for (float f : v) var += (f - mean) * (f - mean);
    EXPECT_NEAR(ovra_vec_cvar_f32(19, out.data(), v.data(), (float)mean), var / 19, 1e-6);

    const float z[2] = {0, 0};
    float lz[2];
    // Returns the logarithm of the summed exponentials, log(1 + 1). The output holds the shifted
    // input, 0 here, without that logarithm subtracted.
    EXPECT_EQ(ovra_vec_log_soft_max_f32(2, lz, z, 0.0f), (double)logf(2.0f));
    EXPECT_EQ(lz[0], 0.0f);
}

TEST_F(CpuVec, ActivationsAgainstDoubleAndGatedForms) {
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> dist(-10.0f, 10.0f);
    const int n = 45;  // five blocks and a tail of five
    // With a gate of ones the gated forms multiply by 1, so they must equal the plain ones bit for
    // bit.
    std::vector<float> x(n), g(n, 1.0f), y(n), yg(n), q(n), qg(n);
    for (float& f : x) f = dist(rng);
    ovra_vec_silu_f32(n, y.data(), x.data());
    ovra_vec_swiglu_f32(n, yg.data(), x.data(), g.data());
    ovra_vec_gelu_quick_f32(n, q.data(), x.data());
    ovra_vec_geglu_quick_f32(n, qg.data(), x.data(), g.data());
    for (int i = 0; i < n; ++i) {
        const double silu = x[i] / (1 + std::exp(-(double)x[i]));
        const double quick = x[i] / (1 + std::exp(-1.702 * x[i]));
        EXPECT_NEAR(y[i], silu, std::fabs(silu) * 1e-6 + 1e-9) << x[i];
        // At x = -10 the quick form is about -4e-7, where the relative bound would be 4e-13; the
        // constant 1e-9 takes over there.
        EXPECT_NEAR(q[i], quick, std::fabs(quick) * 1e-6 + 1e-9) << x[i];
        EXPECT_EQ(y[i], yg[i]);
        EXPECT_EQ(q[i], qg[i]);
    }
    // In place.
    std::vector<float> inplace = x;
    ovra_vec_silu_f32(n, inplace.data(), inplace.data());
    EXPECT_EQ(inplace, y);
}

}  // namespace
