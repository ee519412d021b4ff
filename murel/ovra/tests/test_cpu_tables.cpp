// CPU start-up tables checked over every entry, the row conversions of the
// plain float types, the fusion switch and the CPU type traits.
#include "cpu_test_util.h"

using namespace cpu_test;

namespace {

// Copies the representation instead of converting the value, so comparisons can tell -0 from +0
// and one NaN from another, which == on floats cannot.
uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

float from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// Independent binary16 decoding by fields.
double half_value(uint16_t h) {
    const int sign = h >> 15, e = (h >> 10) & 31, m = h & 1023;
    double v;
    // Subnormals have no implicit leading one: 0x0001 is 1 * 2^-24.
    if (e == 0) v = std::ldexp((double)m, -24);
    else if (e == 31) v = m ? NAN : INFINITY;
    else v = std::ldexp(1024.0 + m, e - 25);
    // Negating a double zero keeps the sign, so 0x8000 decodes to -0.0; the signbit check on the
    // table relies on this.
    return sign ? -v : v;
}

// Spacing of half values around v (subnormal spacing below the normal range).
double half_ulp(double v) {
    // "Half" names the format here: the result is the whole gap between neighbouring values.
    v = std::fabs(v);
    if (v < std::ldexp(1.0, -14)) return std::ldexp(1.0, -24);
    int e;
    // frexp returns a fraction in [0.5, 1), so v = 1 gives e = 2^0 scaled up to e = 1 and a gap of
    // 2^-10.
    std::frexp(v, &e);
    return std::ldexp(1.0, e - 11);
}

// Each test initialises the CPU code itself, so no test depends on another having run before it.
class CpuTables : public ::testing::Test {
protected:
    void SetUp() override { ovra_cpu_init(); }
};

TEST_F(CpuTables, HalfToSingleEveryPattern) {
    for (uint32_t i = 0; i < 65536; ++i) {
        const double ref = half_value((uint16_t)i);
        const float got = ovra_table_f32_f16[i];
        if (std::isnan(ref)) {
            ASSERT_TRUE(std::isnan(got)) << i;
        } else {
            ASSERT_EQ((double)got, ref) << i;
            // -0.0 == 0.0 holds, so the equality above would let a lost sign at 0x8000 pass.
            ASSERT_EQ(std::signbit(got), std::signbit(ref)) << i;
        }
    }
    EXPECT_EQ(bits(ovra_table_f32_f16[0x8000]), 0x80000000u);
    EXPECT_EQ(ovra_table_f32_f16[0x0001], std::ldexp(1.0f, -24));
}

TEST_F(CpuTables, GeluTablesEveryPattern) {
    for (uint32_t i = 0; i < 65536; ++i) {
        const double x = half_value((uint16_t)i);
        const double gelu = 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * x * (1.0 + 0.044715 * x * x)));
        const double quick = x * (1.0 / (1.0 + std::exp(-1.702 * x)));
        const double g = half_value(ovra_table_gelu_f16[i]);
        const double q = half_value(ovra_table_gelu_quick_f16[i]);
        // Besides the NaN patterns, x = -inf lands here: 1 + tanh is 0 there and -inf * 0 is NaN.
        // The quick form does the same, so both tables must hold NaN at 0xFC00.
        if (std::isnan(gelu)) {
            ASSERT_TRUE(std::isnan(g)) << i;
        } else if (std::isinf(gelu)) {
            ASSERT_EQ(g, gelu) << i;
        } else {
            // Rounded once to half from single precision, where 1 + tanh cancels for negative x:
            // one half step plus the single-precision error of that sum, scaled by x / 2.
            ASSERT_LE(std::fabs(g - gelu), half_ulp(gelu) * 1.01 + std::fabs(x) * 1.2e-7) << "gelu of " << x;
        }
        if (std::isnan(quick)) {
            ASSERT_TRUE(std::isnan(q)) << i;
        } else if (std::isinf(quick)) {
            ASSERT_EQ(q, quick) << i;
        } else {
            // Both terms of 1 + exp are positive and nothing cancels, so the single-precision
            // allowance scales with the result and not with x.
            ASSERT_LE(std::fabs(q - quick), half_ulp(quick) * 1.01 + std::fabs(quick) * 1e-6) << "gelu_quick of " << x;
        }
    }
    EXPECT_EQ(ovra_table_gelu_f16[0x0000], 0x0000);
    EXPECT_EQ(ovra_table_gelu_f16[0x7C00], 0x7C00);  // gelu(+inf) = +inf
}

TEST_F(CpuTables, ScaleAndEightBitFloatBytes) {
    // Every entry is exact in single precision, down to the subnormal 2^-128 at byte 0, hence no
    // tolerance.
    for (int b = 0; b < 256; ++b) {
        // E8M0: 2^(e - 128), built here from the exponent field of a double.
        ASSERT_EQ((double)ovra_table_f32_e8m0_half[b], std::ldexp(1.0, b - 128)) << b;

        // E4M3 through the float bit layout: exponent rebias 7 -> 127, mantissa shifted by 20.
        const int e = (b >> 3) & 15, m = b & 7;
        // With e = 0 the value is m / 8 * 2^-6. Otherwise, for 0x7E, e = 15 and m = 6 give 1.75 *
        // 2^8 = 448.
        const double mag = e == 0 ? m / 512.0 : from_bits((uint32_t)(e - 7 + 127) << 23 | (uint32_t)m << 20);
        // The table holds halved values. Bit 7 does not enter mag, so bytes from 0x80 up repeat
        // the lower ones, except that only 0x7F is zeroed: 0xFF gives 480 * 0.5 = 240.
        const double ue4m3 = (b == 0 || b == 0x7F) ? 0.0 : mag * 0.5;
        ASSERT_EQ((double)ovra_table_f32_ue4m3_half[b], ue4m3) << b;

        const float f8 = ovra_table_f32_f8_e4m3[b];
        // Both signs of the all-ones pattern must give the same positive quiet NaN, compared by
        // bits because a NaN equals nothing.
        if ((b & 0x7F) == 0x7F) {
            ASSERT_EQ(bits(f8), 0x7FC00000u) << b;
        } else {
            ASSERT_EQ((double)f8, (b & 0x80) ? -mag : mag) << b;
        }
    }
    EXPECT_EQ(ovra_table_f32_e8m0_half[127], 0.5f);
    EXPECT_EQ(ovra_table_f32_e8m0_half[128], 1.0f);
    EXPECT_EQ(ovra_table_f32_ue4m3_half[0x38], 0.5f);
    EXPECT_EQ(ovra_table_f32_ue4m3_half[0xFF], 240.0f);
    EXPECT_EQ(ovra_table_f32_f8_e4m3[0x38], 1.0f);
    EXPECT_EQ(ovra_table_f32_f8_e4m3[0xB8], -1.0f);
    EXPECT_EQ(ovra_table_f32_f8_e4m3[0x7E], 448.0f);
    EXPECT_EQ(ovra_table_f32_f8_e4m3[0x01], std::ldexp(1.0f, -9));
}

TEST_F(CpuTables, FloatRowConversions) {
    struct bf16_case {
        uint32_t in;
        uint16_t out;
    };
    // The second and third inputs lie halfway between two results and go to the even one. A NaN
    // keeps its sign and gains the quiet bit, since plain truncation of 0x7F800001 would leave
    // infinity. The largest finite float rounds up to infinity.
    const bf16_case cases[] = {
        {0x3F800000, 0x3F80}, {0x3F808000, 0x3F80}, {0x3F818000, 0x3F82},
        {0x7F800001, 0x7FC0}, {0xFF800001, 0xFFC0}, {0x7F7FFFFF, 0x7F80},
    };
    for (const bf16_case& c : cases) {
        const float f = from_bits(c.in);
        uint16_t out;
        ovra_cpu_fp32_to_bf16(&f, &out, 1);
        EXPECT_EQ(out, c.out) << std::hex << c.in;
    }

    // Conversion truncates toward zero: -2.7 becomes -2, where rounding down would give -3.
    const float ints[4] = {-2.7f, 2.7f, -0.5f, 1e9f};
    int32_t iv[4];
    ovra_cpu_fp32_to_i32(ints, iv, 4);
    EXPECT_EQ(iv[0], -2);
    EXPECT_EQ(iv[1], 2);
    EXPECT_EQ(iv[2], 0);
    EXPECT_EQ(iv[3], 1000000000);

    // Vector and scalar tails agree with the element-wise conversions for every length.
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> dist(-70000.0f, 70000.0f);
    for (int n = 0; n <= 19; ++n) {
        std::vector<float> x(n);
        for (float& v : x) v = dist(rng);
        // 65520 is midway between 65504, the largest finite half, and 65536, so every length from
        // 3 up covers overflow whatever the generator yields.
        if (n > 2) x[1] = 65520.0f;  // rounds to infinity
        // The extra element is a guard: a kernel that writes past n changes it. It also keeps
        // data() pointing at real storage when n is 0.
        std::vector<uint16_t> h(n + 1, 0xDEAD);
        ovra_cpu_fp32_to_fp16(x.data(), h.data(), n);
        std::vector<float> back(n + 1, -1.0f);
        ovra_cpu_fp16_to_fp32(h.data(), back.data(), n);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(h[i], ovra_fp32_to_fp16(x[i])) << n << " " << i;
            ASSERT_EQ(bits(back[i]), bits(ovra_fp16_to_fp32(h[i])));
        }
        EXPECT_EQ(h[n], 0xDEAD);
        EXPECT_EQ(back[n], -1.0f);
    }
}

TEST_F(CpuTables, Bf16ToDotTypeInPieces) {
    // 2500 elements cross two 1024-element pieces.
    std::vector<uint16_t> x(2500);
    // The period of 200 does not divide 1024, so a piece that restarts at the wrong source offset
    // shows up: element 1024 must be 0x3F00 + 24. The last piece is partial, 452 elements.
    for (size_t i = 0; i < x.size(); ++i) x[i] = (uint16_t)(0x3F00 + i % 200);
    std::vector<uint16_t> y(2500);
    ovra_cpu_bf16_to_vec_dot_type(x.data(), y.data(), (int64_t)x.size(), OVRA_TYPE_BF16);
    EXPECT_EQ(x, y);
    std::vector<float> f(2500);
    ovra_cpu_bf16_to_vec_dot_type(x.data(), f.data(), (int64_t)x.size(), OVRA_TYPE_F32);
    // BF16 is the upper half of a float, so widening is an exact shift.
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(bits(f[i]), (uint32_t)x[i] << 16);
}

// The leading integer decides: trailing text and leading zeros are ignored, and a null or empty
// string leaves fusion enabled.
TEST_F(CpuTables, FusionSwitchReadsExactlyOne) {
    EXPECT_TRUE(ovra_cpu_parse_disable_fusion("1"));
    EXPECT_TRUE(ovra_cpu_parse_disable_fusion("1abc"));
    EXPECT_TRUE(ovra_cpu_parse_disable_fusion("01"));
    EXPECT_FALSE(ovra_cpu_parse_disable_fusion("2"));
    EXPECT_FALSE(ovra_cpu_parse_disable_fusion("yes"));
    EXPECT_FALSE(ovra_cpu_parse_disable_fusion(""));
    EXPECT_FALSE(ovra_cpu_parse_disable_fusion(nullptr));
}

TEST_F(CpuTables, TypeTraits) {
    struct row {
        ovra_type type;
        bool has_from_float, has_vec_dot;
        ovra_type vdt;
        int64_t nrows;
    };
    const row rows[] = {
        {OVRA_TYPE_F32, true, true, OVRA_TYPE_F32, 1},    {OVRA_TYPE_F16, true, true, OVRA_TYPE_F32, 1},
        {OVRA_TYPE_BF16, true, true, OVRA_TYPE_BF16, 1},  {OVRA_TYPE_I32, true, false, OVRA_TYPE_F32, 0},
        {OVRA_TYPE_I8, false, false, OVRA_TYPE_F32, 0},   {OVRA_TYPE_F64, false, false, OVRA_TYPE_F32, 0},
        {(ovra_type)4, false, false, OVRA_TYPE_F32, 0},   {(ovra_type)36, false, false, OVRA_TYPE_F32, 0},
    };
    // The lookup must return an entry for every id used here, even one without kernels. Such an
    // entry still reads F32 as its partner type, so a null vec_dot, and not vec_dot_type, tells
    // that there is no dot product.
    for (const row& r : rows) {
        const ovra_type_traits_cpu* t = ovra_get_type_traits_cpu(r.type);
        EXPECT_EQ(t->from_float != nullptr, r.has_from_float) << r.type;
        EXPECT_EQ(t->vec_dot != nullptr, r.has_vec_dot) << r.type;
        EXPECT_EQ(t->vec_dot_type, r.vdt) << r.type;
        EXPECT_EQ(t->nrows, r.nrows) << r.type;
    }
    // Partner types of the block formats.
    EXPECT_EQ(ovra_get_type_traits_cpu(OVRA_TYPE_Q4_0)->vec_dot_type, OVRA_TYPE_Q8_0);
    EXPECT_EQ(ovra_get_type_traits_cpu(OVRA_TYPE_Q4_1)->vec_dot_type, OVRA_TYPE_Q8_1);
    EXPECT_EQ(ovra_get_type_traits_cpu(OVRA_TYPE_Q6_K)->vec_dot_type, OVRA_TYPE_Q8_K);
    EXPECT_EQ(ovra_get_type_traits_cpu(OVRA_TYPE_NVFP4)->vec_dot_type, OVRA_TYPE_Q8_0);
    // Q8_K serves as the partner of Q6_K but has no dot product rows of its own.
    EXPECT_EQ(ovra_get_type_traits_cpu(OVRA_TYPE_Q8_K)->vec_dot_type, OVRA_TYPE_F32);
    EXPECT_EQ(ovra_get_type_traits_cpu(OVRA_TYPE_Q8_K)->nrows, 0);
    // No type may announce a kernel that handles two rows at a time.
    for (int t = 0; t < OVRA_TYPE_COUNT; ++t) EXPECT_NE(ovra_get_type_traits_cpu((ovra_type)t)->nrows, 2);
}

}  // namespace
