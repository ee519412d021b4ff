// Quantise -> dequantise round trips of every block type, the importance-weighted
// paths, degenerate blocks and the chunk entry point.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <random>
#include <vector>

#include "ovra-quants.h"
#include "quants_test_util.h"

using namespace quants_test;

namespace {

// The NaN fill exposes values the decoder skips: a NaN fails both the equality checks and the
// less-than bounds of the callers.
std::vector<float> dequantize(ovra_type type, const std::vector<uint8_t>& q, size_t n) {
    std::vector<float> out(n, NAN);
    ovra_get_type_traits(type)->to_float(q.data(), out.data(), (int64_t)n);
    return out;
}

// Sizes the output for whole rows and checks that the chunk call reports exactly that many bytes.
// It uses EXPECT because the ASSERT macros return without a value and so need a void function.
std::vector<uint8_t> quantize(ovra_type type, const std::vector<float>& x, int64_t nrows, int64_t n_per_row,
                              const float* imatrix) {
    std::vector<uint8_t> q(ovra_row_size(type, n_per_row) * nrows, 0xCD);
    const size_t written = ovra_quantize_chunk(type, x.data(), q.data(), 0, nrows, n_per_row, imatrix);
    EXPECT_EQ(written, q.size());
    return q;
}

// Error relative to the signal: 0 for an exact copy, 1 for an all-zero output. Rows of zeros would
// give 0 / 0, so callers must pass x with some non-zero value.
double rel_rmse(const std::vector<float>& x, const std::vector<float>& y) {
    double se = 0, s2 = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        se += (double)(x[i] - y[i]) * (x[i] - y[i]);
        s2 += (double)x[i] * x[i];
    }
    return sqrt(se / s2);
}

double weighted_se(const std::vector<float>& x, const std::vector<float>& y, const std::vector<float>& w,
                   int64_t n_per_row) {
    double se = 0;
    // w holds one weight per column and is reused for every row: with 512 columns, element 513
    // takes w[1].
    for (size_t i = 0; i < x.size(); ++i) se += w[i % n_per_row] * (double)(x[i] - y[i]) * (x[i] - y[i]);
    return se;
}

struct type_case {
    ovra_type type;
    double max_rel_rmse; // on unit Gaussian rows
    bool uses_imatrix;   // the importance matrix changes the result
};

// Bounds sit above what each format reaches on Gaussian data with some margin;
// a packing or scale fault lands far above them.
const type_case k_cases[] = {
    {OVRA_TYPE_Q4_0, 0.10, true},    {OVRA_TYPE_Q4_1, 0.085, true},   {OVRA_TYPE_Q5_0, 0.05, true},
    {OVRA_TYPE_Q5_1, 0.042, true},   {OVRA_TYPE_Q8_0, 0.0065, false}, {OVRA_TYPE_Q2_K, 0.32, true},
    {OVRA_TYPE_Q3_K, 0.17, true},    {OVRA_TYPE_Q4_K, 0.085, true},   {OVRA_TYPE_Q5_K, 0.043, true},
    {OVRA_TYPE_Q6_K, 0.022, true},   {OVRA_TYPE_IQ2_XXS, 0.41, true}, {OVRA_TYPE_IQ2_XS, 0.36, true},
    {OVRA_TYPE_IQ2_S, 0.30, true},   {OVRA_TYPE_IQ3_XXS, 0.23, true}, {OVRA_TYPE_IQ3_S, 0.19, true},
    {OVRA_TYPE_IQ1_S, 0.58, true},   {OVRA_TYPE_IQ1_M, 0.55, true},   {OVRA_TYPE_IQ4_NL, 0.09, true},
    {OVRA_TYPE_IQ4_XS, 0.09, true},  {OVRA_TYPE_TQ1_0, 0.85, false},  {OVRA_TYPE_TQ2_0, 0.85, false},
    {OVRA_TYPE_MXFP4, 0.135, false}, {OVRA_TYPE_NVFP4, 0.115, false}, {OVRA_TYPE_Q1_0, 0.62, false},
    {OVRA_TYPE_Q2_0, 0.80, false},   {OVRA_TYPE_F8_E4M3, 0.032, false},
};

class QuantRoundTrip : public ::testing::TestWithParam<type_case> {};

TEST_P(QuantRoundTrip, ErrorWithinBound) {
    const type_case c = GetParam();
    const int64_t n_per_row = 512, nrows = 4;
    // The seed includes the type, so each type gets its own data and gets the same data on every
    // run.
    const auto x = gaussian(n_per_row * nrows, 1234 + c.type);
    std::vector<float> ones(n_per_row, 1.0f);
    // Unit weights rather than null, because some of the types refuse to run without an importance
    // matrix.
    const auto q = quantize(c.type, x, nrows, n_per_row, ones.data());
    const auto y = dequantize(c.type, q, x.size());
    EXPECT_LT(rel_rmse(x, y), c.max_rel_rmse) << ovra_type_name(c.type);
    EXPECT_TRUE(ovra_validate_row_data(c.type, q.data(), q.size()));
}

TEST_P(QuantRoundTrip, ZeroRowsDecodeToZero) {
    const type_case c = GetParam();
    const int64_t n_per_row = 256;
    const std::vector<float> x(n_per_row, 0.0f);
    std::vector<float> ones(n_per_row, 1.0f);
    // Covers the path without weights and the weighted one, which can encode a zero block
    // differently; types that need weights skip the first pass.
    for (const float* imatrix : {(const float*)nullptr, (const float*)ones.data()}) {
        if (!imatrix && ovra_quantize_requires_imatrix(c.type)) continue;
        const auto q = quantize(c.type, x, 1, n_per_row, imatrix);
        const auto y = dequantize(c.type, q, x.size());
        // -0.0f compares equal to 0.0f, so a block with a negative zero scale passes as well.
        for (float v : y) ASSERT_EQ(v, 0.0f) << ovra_type_name(c.type);
        EXPECT_TRUE(ovra_validate_row_data(c.type, q.data(), q.size()));
    }
}

TEST_P(QuantRoundTrip, ChunksMatchOneCall) {
    const type_case c = GetParam();
    const int64_t n_per_row = 256, nrows = 4;
    const auto x = gaussian(n_per_row * nrows, 5);
    std::vector<float> ones(n_per_row, 1.0f);
    const auto whole = quantize(c.type, x, nrows, n_per_row, ones.data());
    // Filled with 0 while quantize() fills with 0xCD, so a byte that neither path writes shows up
    // as a difference below.
    std::vector<uint8_t> parts(whole.size(), 0);
    const size_t a = ovra_quantize_chunk(c.type, x.data(), parts.data(), 0, 2, n_per_row, ones.data());
    // The start is counted in floats from the beginning of the data, so row 2 is 2 * 256 = 512.
    // Both pointers stay at their base, and the call finds the matching output position itself.
    const size_t b = ovra_quantize_chunk(c.type, x.data(), parts.data(), 2 * n_per_row, 2, n_per_row, ones.data());
    EXPECT_EQ(a + b, whole.size());
    EXPECT_EQ(parts, whole) << ovra_type_name(c.type);
}

INSTANTIATE_TEST_SUITE_P(AllTypes, QuantRoundTrip, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<type_case>& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique within the suite, so the type names have to meet that
                             // too.
                             return std::string(ovra_type_name(info.param.type));
                         });

class QuantWeighted : public ::testing::TestWithParam<type_case> {};

TEST_P(QuantWeighted, ImportanceWeightsLowerWeightedError) {
    const type_case c = GetParam();
    const int64_t n_per_row = 512, nrows = 8;
    const auto x = gaussian(n_per_row * nrows, 99 + c.type);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> w(n_per_row), ones(n_per_row, 1.0f);
    // One weight per column between 1 and e^6, about 403.
    for (auto& v : w) v = expf(6.0f * u(rng)); // spans about 400x
    const auto yw = dequantize(c.type, quantize(c.type, x, nrows, n_per_row, w.data()), x.size());
    const auto yu = dequantize(c.type, quantize(c.type, x, nrows, n_per_row, ones.data()), x.size());
    // Both results are judged with the same weights w, whichever weights they were quantised with.
    // The comparison is strict, so a type that ignores the matrix would give two equal errors and
    // fail.
    EXPECT_LT(weighted_se(x, yw, w, n_per_row), weighted_se(x, yu, w, n_per_row)) << ovra_type_name(c.type);
}

// Keeps only the types whose output depends on the matrix, as the strict comparison in
// QuantWeighted cannot hold for the others.
std::vector<type_case> weighted_cases() {
    std::vector<type_case> out;
    for (const type_case& c : k_cases)
        if (c.uses_imatrix) out.push_back(c);
    return out;
}

INSTANTIATE_TEST_SUITE_P(WeightedTypes, QuantWeighted, ::testing::ValuesIn(weighted_cases()),
                         [](const ::testing::TestParamInfo<type_case>& info) {
                             return std::string(ovra_type_name(info.param.type));
                         });

// Types whose scale rule maps a constant row onto one of its levels exactly (up to
// the half rounding of the scale). Grid and float-coded types are left out: how
// close they get to a constant depends on their value spacing, not on the fit.
class QuantConstant : public ::testing::TestWithParam<ovra_type> {};

TEST_P(QuantConstant, ConstantRowsDecodeClose) {
    const ovra_type t = GetParam();
    const int64_t n_per_row = 256;
    std::vector<float> ones(n_per_row, 1.0f);
    // Both signs matter: formats with a separate minimum carry a negative constant by a different
    // route than a positive one.
    for (float v : {0.3f, -1.7f}) {
        const std::vector<float> x(n_per_row, v);
        const auto y = dequantize(t, quantize(t, x, 1, n_per_row, ones.data()), x.size());
        // The tolerance is relative, 6e-4 for 0.3 and 3.4e-3 for -1.7. Storing a scale as a half
        // float alone can cost about 5e-4 of its value.
        for (int64_t i = 0; i < n_per_row; ++i) ASSERT_NEAR(y[i], v, 2e-3f * fabsf(v)) << ovra_type_name(t) << " " << v;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ScaleFitTypes, QuantConstant,
    ::testing::Values(OVRA_TYPE_Q4_0, OVRA_TYPE_Q4_1, OVRA_TYPE_Q5_0, OVRA_TYPE_Q5_1, OVRA_TYPE_Q8_0, OVRA_TYPE_Q2_K,
                      OVRA_TYPE_Q3_K, OVRA_TYPE_Q4_K, OVRA_TYPE_Q5_K, OVRA_TYPE_Q6_K, OVRA_TYPE_IQ4_NL,
                      OVRA_TYPE_IQ4_XS, OVRA_TYPE_TQ1_0, OVRA_TYPE_TQ2_0, OVRA_TYPE_Q1_0, OVRA_TYPE_Q2_0),
    [](const ::testing::TestParamInfo<ovra_type>& info) { return std::string(ovra_type_name(info.param)); });

TEST(QuantReference, TraitsQuantiserMatchesChunkWithoutWeights) {
    // from_float_ref of the types that have one gives the bytes of the unweighted chunk path.
    const ovra_type types[] = {OVRA_TYPE_Q4_0, OVRA_TYPE_Q5_1, OVRA_TYPE_Q3_K, OVRA_TYPE_Q6_K, OVRA_TYPE_IQ4_NL,
                               OVRA_TYPE_TQ1_0, OVRA_TYPE_NVFP4, OVRA_TYPE_IQ3_S, OVRA_TYPE_IQ2_S};
    const auto x = gaussian(512, 3);
    for (ovra_type t : types) {
        const auto viaChunk = quantize(t, x, 2, 256, nullptr);
        std::vector<uint8_t> viaTraits(viaChunk.size(), 0);
        // One call over 512 values stands for two rows of 256. The bytes can only agree because no
        // block crosses a row boundary.
        ovra_get_type_traits(t)->from_float_ref(x.data(), viaTraits.data(), 512);
        if (t == OVRA_TYPE_IQ4_NL) {
            // The reference runs without trial scales; it only has to stay close.
            const auto b = dequantize(t, viaTraits, 512);
            // Looser than the 0.09 allowed for this type in k_cases, where the fit does try other
            // scales.
            EXPECT_LT(rel_rmse(x, b), 0.15);
            continue;
        }
        EXPECT_EQ(viaTraits, viaChunk) << ovra_type_name(t);
    }
}

TEST(ScaleFitting, HandWorkedGroups) {
    int8_t L[4];
    const float a[2] = {2.0f, -1.0f};
    // The value of largest magnitude, 2, is sent to level -4, so the inverse scale is -4 / 2 = -2.
    // Then 2 becomes -4 and -1 becomes 2, stored with an offset of 4 as 0 and 6, and the scale is
    // 1 / -2.
    EXPECT_EQ(fit_symmetric_scale(2, 4, a, L, 0, nullptr), -0.5f);
    EXPECT_EQ(L[0], 0);
    EXPECT_EQ(L[1], 6);
    // Equal magnitudes: the first sets the sign; the other is clamped to nmax - 1.
    const float b[2] = {-3.0f, 3.0f};
    // The first -3 gives an inverse scale of 4 / 3, so 3 lands on 4 + 4 = 8, one above the highest
    // level.
    fit_symmetric_scale(2, 4, b, L, 0, nullptr);
    EXPECT_EQ(L[0], 0);
    EXPECT_EQ(L[1], 7);
    // A negative type returns the mean of 1/iscale and the least-squares scale without trials.
    const float c[4] = {1.0f, 0.3f, -0.6f, 0.45f};
    const float early = fit_symmetric_scale(4, 4, c, L, -1, nullptr);
    float sumlx = 0, suml2 = 0;
    for (int i = 0; i < 4; ++i) {
        const int l = L[i] - 4;
        // Without explicit weights each element counts with its own square, hence the third power
        // of c here. The levels are -4, -1, 2 and -2, which gives -4.64125 / 18.34, about -0.253;
        // averaged with -0.25 the expected scale is about -0.2515.
        sumlx += c[i] * c[i] * c[i] * l;
        suml2 += c[i] * c[i] * l * l;
    }
    EXPECT_FLOAT_EQ(early, 0.5f * (sumlx / suml2 + 1.0f / (-4.0f / 1.0f)));

    const float zeros[16] = {};
    int8_t Ls[16];
    // A non-zero fill, so the zeros checked below must have been written by the fits and were not
    // there before.
    memset(Ls, 9, sizeof(Ls));
    EXPECT_EQ(fit_symmetric_scale(16, 4, zeros, Ls, 1, nullptr), 0.0f);
    EXPECT_EQ(fit_symmetric_scale_refined(16, 4, zeros, Ls, true), 0.0f);
    for (int8_t v : Ls) EXPECT_EQ(v, 0);

    uint8_t Lu[16], aux[16];
    float w[16], neg_min = 1.0f;
    for (float& v : w) v = 1.0f;
    EXPECT_EQ(fit_scale_min(16, 3, zeros, w, Lu, &neg_min, aux, -0.5f, 0.1f, 15, true), 0.0f);
    // -0.0f == 0.0f holds, so signbit is needed to see the sign.
    EXPECT_TRUE(neg_min == 0.0f && signbit(neg_min)); // -(clipped minimum 0)
    float negc[16];
    for (float& v : negc) v = -0.25f;
    // A constant negative group is carried by the minimum alone: the scale is 0 and neg_min is
    // 0.25, so each value decodes as 0 - 0.25.
    EXPECT_EQ(fit_scale_min_opt_weights(16, 3, negc, nullptr, Lu, &neg_min, aux, -0.9f, 0.05f, 36, false), 0.0f);
    EXPECT_EQ(neg_min, 0.25f);
    float posc[16];
    for (float& v : posc) v = 0.6f;
    // For a constant positive group the minimum is clipped to 0, so the scale has to carry the
    // value. Every element gets the top level 3, and 3 * 0.2 = 0.6.
    const float sc = fit_scale_min(16, 3, posc, w, Lu, &neg_min, aux, -0.5f, 0.1f, 0, false);
    EXPECT_FLOAT_EQ(sc * 3, 0.6f);
    EXPECT_EQ(Lu[0], 3);
    EXPECT_EQ(fit_positive_scale(16, 15, zeros, Lu, w), 0.0f);
    // Just above the all-zero threshold is not zero.
    float tiny[16] = {};
    tiny[0] = 1.5e-15f;
    EXPECT_NE(fit_symmetric_scale(16, 4, tiny, Ls, 1, nullptr), 0.0f);
}

TEST(ScaleFitting, PositiveScaleFitsLevels) {
    // Values on an exact grid are recovered with their levels.
    float x[8], w[8];
    for (int i = 0; i < 8; ++i) {
        // Gives the levels 0, 9, 2, 11, 4, 13, 6, 15 in steps of 0.1: all different, out of order,
        // and reaching the top level, so the full range is in use.
        x[i] = 0.1f * (i * 9 % 16);
        w[i] = 1.0f;
    }
    uint8_t L[8];
    const float s = fit_positive_scale(8, 15, x, L, w);
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(s * L[i], x[i], 1e-5f) << i;
}

TEST(QuantLegacy, HandWorkedBlocks) {
    float x[32] = {};
    block_q4_0 b4;
    quantize_row_q4_0_ref(x, &b4, 32);
    EXPECT_EQ(b4.d, 0x8000); // 0 / -8 is -0
    // Two codes of 8 per byte; 8 is the code that decodes to zero once the offset is removed.
    for (uint8_t v : b4.qs) EXPECT_EQ(v, 0x88);
    block_q5_0 b5;
    quantize_row_q5_0_ref(x, &b5, 32);
    EXPECT_EQ(b5.d, 0x8000);
    for (uint8_t v : b5.qs) EXPECT_EQ(v, 0x00);
    // Zero is code 16 in this format. Its low four bits are 0 and go to qs, while the fifth bit is
    // 1 for all 32 values and fills qh.
    for (uint8_t v : b5.qh) EXPECT_EQ(v, 0xFF);
    std::vector<float> ones(32, 1.0f);
    quantize_row_q4_0_impl(x, &b4, 32, ones.data());
    // The weighted path writes an empty block differently, with a positive zero scale and codes of
    // 0. It still decodes to zero, because the scale wipes out the codes.
    EXPECT_EQ(b4.d, 0x0000);
    for (uint8_t v : b4.qs) EXPECT_EQ(v, 0x00);

    // 1 before -1: max = 1, d = -0.125; 1 -> 0, 0 -> 8, -1 -> 16 limited to 15.
    x[0] = 1.0f;
    x[1] = -1.0f;
    quantize_row_q4_0_ref(x, &b4, 32);
    EXPECT_EQ(ovra_fp16_to_fp32(b4.d), -0.125f);
    // Byte j holds element j in its low nibble and element 16 + j in its high nibble.
    EXPECT_EQ(b4.qs[0] & 0xF, 0);
    EXPECT_EQ(b4.qs[1] & 0xF, 15);
    EXPECT_EQ(b4.qs[2] & 0xF, 8);
    float y[32];
    dequantize_row_q4_0(&b4, y, 32);
    // Code 15 decodes to (15 - 8) * -0.125, so the value of opposite sign to the largest one falls
    // one step short of -1.
    EXPECT_EQ(y[1], -0.875f);

    // Q4_1: minimum gets level 0, maximum level 15.
    for (int i = 0; i < 32; ++i) x[i] = -2.0f + 0.1f * i;
    block_q4_1 b41;
    quantize_row_q4_1_ref(x, &b41, 32);
    EXPECT_EQ(b41.qs[0] & 0xF, 0);
    // The high nibble of byte 15 is element 31, the last and largest value of the ramp.
    EXPECT_EQ(b41.qs[15] >> 4, 15);
}

TEST(QuantLegacy, ZeroWeightBlocks) {
    const auto x = gaussian(32, 11);
    // With no weight anywhere the sums behind a least-squares scale are all zero. Q4_0 must then
    // return a zero scale and not a NaN, and Q4_1 has to fall back on its starting fit.
    std::vector<float> zero(32, 0.0f);
    block_q4_0 b;
    quantize_row_q4_0_impl(x.data(), &b, 32, zero.data());
    EXPECT_EQ(ovra_fp16_to_fp32(b.d), 0.0f);
    block_q4_1 b1, r1;
    quantize_row_q4_1_impl(x.data(), &b1, 32, zero.data());
    quantize_row_q4_1_ref(x.data(), &r1, 32);
    // Without a usable trial the plain min/max fit stays: close to the reference.
    EXPECT_NEAR(ovra_fp16_to_fp32(b1.d), ovra_fp16_to_fp32(r1.d), 1e-3f);
}

TEST(QuantK, ConstantPositiveBlock) {
    std::vector<float> x(256, 0.75f);
    block_q4_K b;
    quantize_row_q4_K_ref(x.data(), &b, 256);
    // The minimum of a positive block is clipped to 0, so its scale is 0 and the sub-block scales
    // carry the whole value.
    EXPECT_EQ(b.dm[1], 0);
    // The low six bits of these bytes are the sub-block scale codes. The sub-blocks are identical,
    // so each one equals the largest and gets the top code 63.
    for (int j = 0; j < 4; ++j) EXPECT_EQ(b.scales[j] & 63, 63);
    float y[256];
    dequantize_row_q4_K(&b, y, 256);
    for (float v : y) EXPECT_NEAR(v, 0.75f, 2e-3f);
}

TEST(QuantK, ExtremeSubBlockScales) {
    // Sub-block 1 mirrors sub-block 0, the one with the largest scale: its scale is
    // exactly -max_scale and needs one step beyond the signed range.
    auto x = gaussian(256, 14, 0.2f);
    for (int i = 0; i < 16; ++i) {
        // The largest magnitude is at i = 15, with 3 * 2.5 = 7.5. It is positive here and negative
        // in the mirror, so the two scales have the same size and opposite signs.
        x[i] = 3.0f * (i % 2 ? 1.0f : -1.0f) * (1.0f + 0.1f * i);
        x[16 + i] = -x[i];
    }
    block_q6_K b6;
    quantize_row_q6_K_ref(x.data(), &b6, 256);
    EXPECT_EQ(b6.scales[0], -128);
    // The mirrored scale would need +128, which a signed byte cannot hold, so it is limited to
    // 127.
    EXPECT_EQ(b6.scales[1], 127);
    block_q3_K b3;
    quantize_row_q3_K_ref(x.data(), &b3, 256);
    // Q3_K refines only groups whose largest value is negative, so the mirror is not
    // exact there; the sub-block holding max_scale still gets the multiplier -32.
    int s[16];
    for (int k = 0; k < 16; ++k) {
        // Rebuilds the 6-bit codes. The low four bits of codes 0 to 7 are the low nibbles of bytes
        // 0 to 7, those of codes 8 to 15 the high nibbles; the upper two bits are packed four to a
        // byte from byte 8 on. Code 9 takes the high nibble of byte 1 and bits 4 and 5 of byte 9.
        const int lo = k < 8 ? (b3.scales[k] & 0xF) : (b3.scales[k - 8] >> 4);
        s[k] = lo | (((b3.scales[8 + k % 4] >> (2 * (k / 4))) & 3) << 4);
    }
    // Codes are stored with an offset of 32, so 0 stands for the multiplier -32.
    EXPECT_EQ(*std::min_element(s, s + 16), 0);
    EXPECT_EQ(std::count(s, s + 16, 0), 1);
}

TEST(QuantK, Q6KTinyScalesGiveZeroBlock) {
    // Not zero, but too small for a scale to be fitted, so the block must come out as if it were.
    std::vector<float> x(256, 1e-17f);
    block_q6_K b;
    // The fill proves that the whole struct is cleared, including every field besides the codes
    // and scales.
    memset(&b, 0xAB, sizeof(b));
    quantize_row_q6_K_ref(x.data(), &b, 256);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&b);
    for (size_t i = 0; i < sizeof(b); ++i) ASSERT_EQ(p[i], 0) << i;
}

TEST(QuantK, Q2KRequiresWeights) {
    std::vector<float> x(256, 1.0f);
    block_q2_K b;
    EXPECT_DEATH(quantize_row_q2_K_impl(x.data(), &b, 256, nullptr), "OVRA_ASSERT\\(quant_weights\\) failed");
}

TEST(QuantIq4, ZeroBlocks) {
    std::vector<float> x(256, 0.0f);
    block_iq4_nl nl[8];
    quantize_iq4_nl(x.data(), nl, 1, 256, nullptr);
    EXPECT_EQ(nl[0].d, 0x0000);
    // The codes are 8 and not 0 even for an empty block; it is the zero scale that makes it decode
    // to zero.
    for (uint8_t v : nl[0].qs) EXPECT_EQ(v, 0x88);
    // The reference path leaves no stale code bytes either.
    memset(nl, 0x55, sizeof(nl));
    quantize_row_iq4_nl_ref(x.data(), nl, 256);
    for (uint8_t v : nl[3].qs) EXPECT_EQ(v, 0x88);
    block_iq4_xs xs;
    quantize_iq4_xs(x.data(), &xs, 1, 256, nullptr);
    EXPECT_EQ(xs.d, 0x8000);
    // 0xAAAA is the value 2 in each of eight 2-bit fields. Joined with the zero low nibbles in
    // scales_l, every scale code is 2 << 4 = 32, which is the multiplier 0 once the offset of 32
    // is removed.
    EXPECT_EQ(xs.scales_h, 0xAAAA);
    for (uint8_t v : xs.scales_l) EXPECT_EQ(v, 0x00);
    for (uint8_t v : xs.qs) EXPECT_EQ(v, 0x88);
}

TEST(QuantIq4, BadRowLengthAborts) {
    std::vector<float> x(256, 0.0f);
    std::vector<uint8_t> out(1024);
    // 48 values are one and a half blocks of 32.
    EXPECT_DEATH(quantize_iq4_nl(x.data(), out.data(), 1, 48, nullptr), "OVRA_ASSERT\\(n_per_row%QK4_NL == 0\\)");
    EXPECT_DEATH(quantize_iq4_xs(x.data(), out.data(), 1, 128, nullptr), "OVRA_ASSERT\\(n_per_row%QK_K == 0\\)");
}

TEST(QuantChunk, Preconditions) {
    std::vector<float> x(512, 1.0f);
    std::vector<uint8_t> out(4096);
    EXPECT_DEATH(ovra_quantize_chunk(OVRA_TYPE_IQ2_XS, x.data(), out.data(), 0, 1, 256, nullptr),
                 "OVRA_ASSERT\\(imatrix != NULL\\) failed");
    // Offset 32 lies in the middle of a 64-value row, and a chunk may only start on a row
    // boundary.
    EXPECT_DEATH(ovra_quantize_chunk(OVRA_TYPE_Q4_0, x.data(), out.data(), 32, 1, 64, nullptr),
                 "OVRA_ASSERT\\(start % n_per_row == 0\\) failed");
    EXPECT_DEATH(ovra_quantize_chunk(OVRA_TYPE_Q8_1, x.data(), out.data(), 0, 1, 32, nullptr),
                 "OVRA_ASSERT\\(result == nrows \\* row_size\\) failed");
}

TEST(QuantChunk, HalfFloatRows) {
    std::vector<float> x(40);
    for (int i = 0; i < 40; ++i) x[i] = 0.5f * i;
    std::vector<uint16_t> out(40, 0xFFFF);
    // Starts at row 1 and converts rows 1 to 3, elements 5 to 19: 15 values of 2 bytes each make
    // 30. The neighbours at 4 and 20 keep their fill, which shows that nothing is written outside
    // the chunk.
    EXPECT_EQ(ovra_quantize_chunk(OVRA_TYPE_F16, x.data(), out.data(), 5, 3, 5, nullptr), 30u);
    EXPECT_EQ(out[4], 0xFFFF);
    for (int i = 5; i < 20; ++i) EXPECT_EQ(out[i], ovra_fp32_to_fp16(x[i]));
    EXPECT_EQ(out[20], 0xFFFF);
}

TEST(QuantChunk, RebuildsGridsAfterFree) {
    const auto x = gaussian(256, 8);
    const auto a = quantize(OVRA_TYPE_IQ3_S, x, 1, 256, nullptr);
    // Drops the search tables between two identical calls. The chunk entry point has to build them
    // again by itself, whereas calling quantize_iq3_s directly in this state aborts. Equal bytes
    // show that the rebuilt tables match the first ones.
    ovra_quantize_free();
    const auto b = quantize(OVRA_TYPE_IQ3_S, x, 1, 256, nullptr);
    EXPECT_EQ(a, b);
}

} // namespace
