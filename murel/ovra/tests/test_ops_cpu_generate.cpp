// ARANGE, FILL, TIMESTEP_EMBEDDING, SCALE, CLAMP and LEAKY_RELU: values from
// the stated float arithmetic, NaN handling and refusals.
#include "ops_test_util.h"

using namespace ops_test;

namespace {

class GenerateCpu : public ::testing::Test {
protected:
    void SetUp() override {
        ovra_cpu_init();
        use_threadsafe_death_tests();
    }
};

// Builds a node by hand with the type and shape of src and writes p into the float parameter slots
// from 0 upwards. The tests use it to hand an I32 tensor straight to a kernel and see it abort at
// run time.
ovra_tensor* param_node(arena& a, ovra_op op, ovra_tensor* src, std::vector<float> p) {
    ovra_tensor* n = a.node(op, src->type, {src->ne[0], src->ne[1], src->ne[2], src->ne[3]}, {src});
    for (size_t i = 0; i < p.size(); ++i) set_op_f32(n, (int)i, p[i]);
    return n;
}

} // namespace

TEST_F(GenerateCpu, ArangeRoundsProductThenSum) {
    arena a;
    // The length is the step count rounded up: (1 - 0) / 0.3 = 3.33 gives 4 elements.
    ovra_tensor* n = ovra_arange(a.ctx, 0.0f, 1.0f, 0.3f);
    ASSERT_EQ(ovra_nelements(n), 4);
    run(a, n, 3);
    // Three times 0.3f rounds to 0.90000004f, while the literal 0.9f is the float just below it.
    // Equality therefore fails if the product is formed in another precision or by repeated
    // addition that lands elsewhere.
    EXPECT_EQ(values<float>(n), (std::vector<float>{0.0f, 0.3f, 0.6f, 0.90000004f}));
    ovra_tensor* m = ovra_arange(a.ctx, -2.0f, 3.0f, 0.5f);
    run(a, m, 4);
    // The span 5 over the step 0.5 gives ten elements, and i * 0.5 - 2 is exact for each of them.
    for (int64_t i = 0; i < 10; ++i) EXPECT_EQ(get<float>(m, i), (float)i * 0.5f - 2.0f);
    ovra_tensor* bad = ovra_arange(a.ctx, 0.0f, 1.0f, 0.3f);
    // The tensor was sized for four elements. A step of 0.1 written afterwards makes the kernel
    // count ten, so its own check on the length fires.
    set_op_f32(bad, 2, 0.1f);
    EXPECT_DEATH(run(a, bad, 1), "OVRA_ASSERT\\(ovra_nelements\\(dst\\) == steps\\) failed");
}

TEST_F(GenerateCpu, FillWritesOneRoundedValue) {
    arena a;
    ovra_tensor* f = a.tensor(OVRA_TYPE_F32, {5, 3, 2});
    ovra_tensor* nf = ovra_fill(a.ctx, f, 1.1f);
    run(a, nf, 4);
    for (float v : values<float>(nf)) ASSERT_EQ(v, 1.1f);
    ovra_tensor* h = a.tensor(OVRA_TYPE_F16, {7, 3});
    ovra_tensor* nh = ovra_fill(a.ctx, h, 1.1f);
    run(a, nh, 2);
    // 1.1 has no exact half value, so the stored bits are compared with the converted constant and
    // not with 1.1f.
    for (uint16_t v : values<uint16_t>(nh)) ASSERT_EQ(v, ovra_fp32_to_fp16(1.1f));
    ovra_tensor* i = a.tensor(OVRA_TYPE_I32, {4});
    EXPECT_DEATH(run(a, a.node(OVRA_OP_FILL, OVRA_TYPE_I32, {4}, {i}), 1),
                 "unsupported type for ovra_compute_forward_fill: i32");
}

// dim 5, max_period 10000: cos t, cos 0.01t, sin t, sin 0.01t, 0.
TEST_F(GenerateCpu, TimestepEmbedding) {
    arena a;
    ovra_tensor* t = a.tensor(OVRA_TYPE_F32, {3});
    load<float>(t, {0.0f, 1.0f, 25.0f});
    ovra_tensor* n = a.node(OVRA_OP_TIMESTEP_EMBEDDING, OVRA_TYPE_F32, {5, 3}, {t});
    // Slot 0 holds the dimension and slot 1 the longest period. Half of 5, rounded down, is 2
    // frequencies: 10000^0 = 1 and 10000^(-1/2) = 0.01. Two cosines and two sines fill four
    // columns and the odd fifth one is padding.
    n->op_params[0] = 5;
    n->op_params[1] = 10000;
    // The output starts at 42 so that the zero expected in column 4 must have been written by the
    // kernel.
    fill_value(n, 42.0f);
    run(a, n, 3);
    for (int64_t r = 0; r < 3; ++r) {
        const double x = get<float>(t, r);
        EXPECT_NEAR(get<float>(n, 0, r), std::cos(x), 1e-5);
        EXPECT_NEAR(get<float>(n, 1, r), std::cos(0.01 * x), 1e-5);
        EXPECT_NEAR(get<float>(n, 2, r), std::sin(x), 1e-5);
        EXPECT_NEAR(get<float>(n, 3, r), std::sin(0.01 * x), 1e-5);
        EXPECT_EQ(get<float>(n, 4, r), 0.0f);
    }
}

TEST_F(GenerateCpu, ScaleAndScaleWithBias) {
    arena a;
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {37, 3});
    std::mt19937 rng(3);
    fill_uniform(x, rng, -5, 5);
    // This is a copy taken before the run; it gives the expected products and later shows that
    // scaling left its source alone.
    const std::vector<float> before = values<float>(x);
    ovra_tensor* s = ovra_scale(a.ctx, x, 2.0f);
    run(a, s, 3);
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(values<float>(s)[i], before[i] * 2.0f);
    EXPECT_EQ(values<float>(x), before);

    // With a bias the first 32 of each row fuse the product; the tail rounds twice.
    ovra_tensor* sb = ovra_scale_bias(a.ctx, x, 1.1f, 0.3f);
    run(a, sb, 3);
    for (int64_t r = 0; r < 3; ++r) {
        for (int64_t c = 0; c < 37; ++c) {
            const float v = get<float>(x, c, r);
            // The volatile product forces a rounding to float before the sum. Without it the
            // compiler could contract the two operations into one fused step and the tail's
            // expected value would change. At width 37 the tail is columns 32 to 36.
            const float want = c < 32 ? std::fma(v, 1.1f, 0.3f) : [&] { volatile float p = v * 1.1f; return p + 0.3f; }();
            ASSERT_EQ(get<float>(sb, c, r), want) << c;
        }
    }
    // A NaN bias must reach each element, in the fused part and in the tail alike.
    ovra_tensor* nanb = ovra_scale_bias(a.ctx, x, 2.0f, NAN);
    run(a, nanb, 1);
    for (float v : values<float>(nanb)) ASSERT_TRUE(std::isnan(v));

    for (ovra_type t : {OVRA_TYPE_F16, OVRA_TYPE_BF16}) {
        ovra_tensor* h = a.tensor(t, {9});
        for (int64_t i = 0; i < 9; ++i) set_f32(h, (float)i * 0.37f - 1.0f, i);
        ovra_tensor* hs = ovra_scale_bias(a.ctx, h, 3.0f, 0.5f);
        run(a, hs, 2);
        for (int64_t i = 0; i < 9; ++i) {
            // The product starts from the value as stored in h, which is already rounded to the
            // narrow type. The arithmetic is then done in float and only the final sum goes back
            // through the type: for i = 0, 3 * -1 + 0.5 = -2.5.
            const float p = 3.0f * get_f32(h, i);
            EXPECT_EQ(get_f32(hs, i), through(t, p + 0.5f)) << i;
        }
    }
    EXPECT_DEATH(run(a, param_node(a, OVRA_OP_SCALE, a.tensor(OVRA_TYPE_I32, {3}), {1, 0}), 1), "fatal error");
}

TEST_F(GenerateCpu, ClampSendsNanToMax) {
    arena a;
    for (ovra_type t : {OVRA_TYPE_F32, OVRA_TYPE_F16, OVRA_TYPE_BF16}) {
        ovra_tensor* x = a.tensor(t, {4, 2});
        const float in[8] = {NAN, -5.0f, 0.5f, 7.0f, -1.0f, 1.0f, -0.25f, INFINITY};
        for (int i = 0; i < 8; ++i) set_f32(x, in[i], i % 4, i / 4);
        ovra_tensor* n = ovra_clamp(a.ctx, x, -1.0f, 1.0f);
        run(a, n, 3);
        // NaN comes out as the upper bound, 1. The bounds and the inputs kept unchanged, such as
        // 0.5 and -0.25, are exact in F16 and BF16 too, so one table of plain equalities serves
        // the three types.
        const float want[8] = {1.0f, -1.0f, 0.5f, 1.0f, -1.0f, 1.0f, -0.25f, 1.0f};
        for (int i = 0; i < 8; ++i) EXPECT_EQ(get_f32(n, i % 4, i / 4), want[i]) << ovra_type_name(t) << " " << i;
    }
    ovra_tensor* m = a.tensor(OVRA_TYPE_F32, {4, 4});
    // Transposing a 4 by 4 F32 tensor makes the step between neighbours in a row 16 bytes instead
    // of 4, which the kernel refuses.
    ovra_tensor* tv = ovra_transpose(a.ctx, m);
    EXPECT_DEATH(run(a, ovra_clamp(a.ctx, tv, 0, 1), 1), "OVRA_ASSERT\\(nb00 == sizeof\\(float\\)\\) failed");
}

TEST_F(GenerateCpu, LeakyReluSendsNanToZero) {
    arena a;
    for (ovra_type t : {OVRA_TYPE_F32, OVRA_TYPE_F16, OVRA_TYPE_BF16}) {
        ovra_tensor* x = a.tensor(t, {2, 2});
        const float in[4] = {-2.0f, 3.0f, NAN, 0.0f};
        for (int i = 0; i < 4; ++i) set_f32(x, in[i], i % 2, i / 2);
        ovra_tensor* n = param_node(a, OVRA_OP_LEAKY_RELU, x, {0.1f});
        run(a, n, 4);
        // The negative input is multiplied by the slope in float and then rounded to the type. The
        // positive input passes unchanged, and the NaN in row 1 is expected to give 0, not NaN.
        EXPECT_EQ(get_f32(n, 0, 0), through(t, -2.0f * 0.1f)) << ovra_type_name(t);
        EXPECT_EQ(get_f32(n, 1, 0), 3.0f);
        EXPECT_EQ(get_f32(n, 0, 1), 0.0f);
        EXPECT_EQ(get_f32(n, 1, 1), 0.0f);
    }
    EXPECT_DEATH(run(a, param_node(a, OVRA_OP_LEAKY_RELU, a.tensor(OVRA_TYPE_I32, {3}), {0.1f}), 1), "fatal error");
}
