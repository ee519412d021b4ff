// Cross-entropy loss and gradient, the AdamW and SGD steps and the outer
// product: the values worked out by hand, double references and refusals.
#include "ops_test_util.h"

using namespace ops_test;

namespace {

class TrainCpu : public ::testing::Test {
protected:
    // The framework calls this before each test, so both calls precede any graph run or death
    // check.
    void SetUp() override {
        ovra_cpu_init();
        use_threadsafe_death_tests();
    }
};

// Values are laid out with the first index running fastest, so v holds one full run of ne[0]
// values after another. The callers pass exactly one value per element.
ovra_tensor* floats(arena& a, std::vector<int64_t> ne, const std::vector<float>& v) {
    ovra_tensor* t = a.tensor(OVRA_TYPE_F32, ne);
    load(t, v);
    return t;
}

} // namespace

// Equal logits give probabilities of 0.5 each, so the loss is -ln(0.5) = 0.6931472. The gradient
// is probability minus label: 0.5 - 1 = -0.5 and 0.5 - 0 = 0.5.
TEST_F(TrainCpu, CrossEntropyOfTwoEqualLogits) {
    arena a;
    ovra_tensor* logits = floats(a, {2}, {0, 0});
    ovra_tensor* labels = floats(a, {2}, {1, 0});
    for (int threads : {1, 4}) {  // four threads, one row: three idle partials of 0
        // A new node for each thread count keeps a result left by the first run from passing as
        // the second's.
        ovra_tensor* n = a.node(OVRA_OP_CROSS_ENTROPY_LOSS, OVRA_TYPE_F32, {1}, {logits, labels});
        run(a, n, threads);
        EXPECT_FLOAT_EQ(get<float>(n, 0), 0.6931472f) << threads;
    }
    // The incoming gradient is a single factor on the whole result; 1 leaves it unscaled.
    ovra_tensor* grad = floats(a, {1}, {1});
    ovra_tensor* back = a.node(OVRA_OP_CROSS_ENTROPY_LOSS_BACK, OVRA_TYPE_F32, {2}, {grad, logits, labels});
    run(a, back, 2);
    EXPECT_EQ(values<float>(back), (std::vector<float>{-0.5f, 0.5f}));
}

TEST_F(TrainCpu, CrossEntropyAgainstDoubleReference) {
    arena a;
    const int64_t nc = 19, nr = 7;
    ovra_tensor* logits = a.tensor(OVRA_TYPE_F32, {nc, nr});
    ovra_tensor* labels = a.tensor(OVRA_TYPE_F32, {nc, nr});
    std::mt19937 rng(21);
    fill_uniform(logits, rng, -4, 4);
    // Labels are independent draws, so a row does not sum to 1. The expected gradient is still
    // softmax minus label, with no factor for the label sum.
    fill_uniform(labels, rng, 0, 1);
    ovra_tensor* grad = floats(a, {1}, {0.7f});
    ovra_tensor* loss = a.node(OVRA_OP_CROSS_ENTROPY_LOSS, OVRA_TYPE_F32, {1}, {logits, labels});
    ovra_tensor* back = a.node(OVRA_OP_CROSS_ENTROPY_LOSS_BACK, OVRA_TYPE_F32, {nc, nr}, {grad, logits, labels});
    run(a, loss, 3);
    run(a, back, 3);
    double total = 0;
    for (int64_t r = 0; r < nr; ++r) {
        double mx = -INFINITY, s = 0;
        // The row maximum comes out before exp, and log(s) completes the log-softmax, so no
        // exponent exceeds 0.
        for (int64_t c = 0; c < nc; ++c) mx = std::fmax(mx, get<float>(logits, c, r));
        for (int64_t c = 0; c < nc; ++c) s += std::exp(get<float>(logits, c, r) - mx);
        for (int64_t c = 0; c < nc; ++c) {
            const double lsm = get<float>(logits, c, r) - mx - std::log(s);
            total += get<float>(labels, c, r) * lsm;
            // Both the gradient and the loss are averaged over rows, hence the division by 7. The
            // double 0.7 differs from the 0.7f in the tensor by far less than the tolerance.
            const double g = (std::exp(lsm) - get<float>(labels, c, r)) * 0.7 / (double)nr;
            EXPECT_NEAR(get<float>(back, c, r), g, 1e-6);
        }
    }
    EXPECT_NEAR(get<float>(loss, 0), -total / (double)nr, 1e-5);
    // F16 logits and labels are refused when the node runs.
    EXPECT_DEATH(run(a, a.node(OVRA_OP_CROSS_ENTROPY_LOSS, OVRA_TYPE_F32, {1},
                               {a.tensor(OVRA_TYPE_F16, {2}), a.tensor(OVRA_TYPE_F16, {2})}),
                     1),
                 "fatal error");
}

// m = v = 0, g = 2, eps = 0, no decay: m = 2(1 - beta1), v = 4(1 - beta2),
// x drops by alpha m / sqrt(v).
TEST_F(TrainCpu, AdamWStep) {
    arena a;
    const float alpha = 0.01f, beta1 = 0.9f, beta2 = 0.999f;
    ovra_tensor* x = floats(a, {3, 2}, {1, 1, 1, -1, 0.5f, 2});
    ovra_tensor* g = floats(a, {3, 2}, {2, 2, 2, 2, 2, 2});
    ovra_tensor* m = floats(a, {3, 2}, {0, 0, 0, 0, 0, 0});
    ovra_tensor* v = floats(a, {3, 2}, {0, 0, 0, 0, 0, 0});
    // The seven parameters are, in order, the step size, beta1, beta2, epsilon, weight decay, and
    // the scales applied to m and v.
    ovra_tensor* p = floats(a, {7}, {alpha, beta1, beta2, 0.0f, 0.0f, 1.0f, 1.0f});
    // The step overwrites x, so its starting values have to be copied before the run.
    const std::vector<float> x0 = values<float>(x);
    ovra_tensor* n = a.node(OVRA_OP_OPT_STEP_ADAMW, OVRA_TYPE_F32, {3, 2}, {x, g, m, v, p});
    run(a, n, 2);
    // Written in float so that m and v, also updated in place, can be compared exactly.
    const float m1 = (1.0f - beta1) * 2.0f;
    const float v1 = 4.0f * (1.0f - beta2);
    for (int64_t i = 0; i < 6; ++i) {
        EXPECT_EQ(get<float>(m, i % 3, i / 3), m1);
        EXPECT_EQ(get<float>(v, i % 3, i / 3), v1);
        // The drop is 0.002 / sqrt(0.004), about 0.03162, the same for all six elements since
        // their gradients agree: 1 becomes about 0.96838 and 0.5 about 0.46838.
        EXPECT_NEAR(get<float>(x, i % 3, i / 3), x0[(size_t)i] - 0.01 * 0.2 / std::sqrt(0.004), 1e-6);
    }
    // An epsilon of the size of the scaled root of v, and moment scales that
    // are not 1: x drops by alpha m1 ms / (sqrt(v1 vs) + eps).
    ovra_tensor* xe = floats(a, {2}, {1, -1});
    // The gradients have opposite signs. m follows the sign while v does not, so the second
    // parameter rises by as much as the first falls.
    ovra_tensor* ge = floats(a, {2}, {2, -2});
    ovra_tensor* me = floats(a, {2}, {0, 0});
    ovra_tensor* ve = floats(a, {2}, {0, 0});
    ovra_tensor* pe = floats(a, {7}, {alpha, beta1, beta2, 0.1f, 0.0f, 2.0f, 4.0f});
    run(a, a.node(OVRA_OP_OPT_STEP_ADAMW, OVRA_TYPE_F32, {2}, {xe, ge, me, ve, pe}), 1);
    // The scale of v applies inside the root and epsilon is added outside it: 0.004 / (0.12649 +
    // 0.1) is about 0.01766. Putting epsilon under the root would give a different step.
    const double step = 0.01 * (0.2 * 2.0) / (std::sqrt(0.004 * 4.0) + 0.1);
    EXPECT_NEAR(get<float>(xe, 0), 1.0 - step, 1e-6);
    EXPECT_NEAR(get<float>(xe, 1), -1.0 + step, 1e-6);
    // Weight decay shrinks the parameter by 1 - alpha * wd first.
    ovra_tensor* x2 = floats(a, {1}, {3});
    // A zero gradient with m = 0 leaves decay as the only change: 1 - 0.5 * 0.2 = 0.9. v stays at
    // 1 because beta2 is 1, which keeps the denominator well away from 0.
    ovra_tensor* z = floats(a, {1}, {0});
    ovra_tensor* m2 = floats(a, {1}, {0});
    ovra_tensor* v2 = floats(a, {1}, {1});
    ovra_tensor* p2 = floats(a, {7}, {0.5f, 0.0f, 1.0f, 1.0f, 0.2f, 1.0f, 1.0f});
    run(a, a.node(OVRA_OP_OPT_STEP_ADAMW, OVRA_TYPE_F32, {1}, {x2, z, m2, v2, p2}), 1);
    EXPECT_EQ(get<float>(x2, 0), 3.0f * 0.9f);
    // One parameter short, to trip the count check.
    ovra_tensor* p6 = floats(a, {6}, {0, 0, 0, 0, 0, 0});
    EXPECT_DEATH(run(a, a.node(OVRA_OP_OPT_STEP_ADAMW, OVRA_TYPE_F32, {1}, {x2, z, m2, v2, p6}), 1),
                 "OVRA_ASSERT\\(ovra_nelements\\(adamw_params\\) == 7\\) failed");
}

TEST_F(TrainCpu, SgdStep) {
    arena a;
    ovra_tensor* x = floats(a, {2}, {1, -4});
    ovra_tensor* g = floats(a, {2}, {2, 1});
    // The two parameters are step size and weight decay. Without decay x drops by 0.1 * g: 1 - 0.2
    // = 0.8 and -4 - 0.1 = -4.1.
    run(a, a.node(OVRA_OP_OPT_STEP_SGD, OVRA_TYPE_F32, {2}, {x, g, floats(a, {2}, {0.1f, 0.0f})}), 2);
    EXPECT_EQ(get<float>(x, 0), 0.8f);
    EXPECT_EQ(get<float>(x, 1), -4.0f - 0.1f);
    run(a, a.node(OVRA_OP_OPT_STEP_SGD, OVRA_TYPE_F32, {2}, {x, g, floats(a, {2}, {0.5f, 1.0f})}), 1);
    // The second step starts from the 0.8 left in x by the first. Decay scales it by 1 - 0.5 * 1
    // before the gradient step of 0.5 * 2 comes off, giving -0.6.
    EXPECT_EQ(get<float>(x, 0), 0.8f * 0.5f - 1.0f);
    ovra_tensor* h = a.tensor(OVRA_TYPE_F16, {2});
    EXPECT_DEATH(run(a, a.node(OVRA_OP_OPT_STEP_SGD, OVRA_TYPE_F16, {2}, {h, h, floats(a, {2}, {0.1f, 0})}), 1),
                 "fatal error - sgd is F32 only");
}

// ne01 = 40: one 32-wide run and eight single multiply-adds per result row;
// with half-representable inputs the F16 path gives the same bits.
TEST_F(TrainCpu, OuterProductPathsAgree) {
    arena a;
    const int64_t ne00 = 37, ne01 = 40, ne10 = 21;
    ovra_tensor* af = a.tensor(OVRA_TYPE_F32, {ne00, ne01});
    ovra_tensor* ah = a.tensor(OVRA_TYPE_F16, {ne00, ne01});
    ovra_tensor* b = a.tensor(OVRA_TYPE_F32, {ne10, ne01});
    std::mt19937 rng(17);
    fill_uniform(b, rng, -1, 1);
    fill_uniform(ah, rng, -2, 2);
    // Drawing the F16 tensor first and widening it gives both paths identical inputs; the other
    // direction would round.
    for_each_index(af, [&](int64_t i0, int64_t i1, int64_t, int64_t) { put<float>(af, get_f32(ah, i0, i1), i0, i1); });
    ovra_tensor* rf = ovra_out_prod(a.ctx, af, b);
    ovra_tensor* rh = ovra_out_prod(a.ctx, ah, b);
    // The F16 path needs one float row of ne00 values per thread to widen into, here 4 * 37 * 3 =
    // 444 bytes. F32 rows are read in place and need none.
    EXPECT_EQ(ovra_cpu_node_work_size(rh, 3), sizeof(float) * ne00 * 3);
    EXPECT_EQ(ovra_cpu_node_work_size(rf, 3), 0u);
    run(a, rf, 3);
    run(a, rh, 3);
    // Comparing bit patterns also tells 0 from -0, which a float comparison would not.
    EXPECT_EQ(values<uint32_t>(rf), values<uint32_t>(rh));
    for (int64_t i1 = 0; i1 < ne10; ++i1) {
        for (int64_t i0 = 0; i0 < ne00; ++i0) {
            double ref = 0;
            // The second dimension, 40 long, is summed away, and the result is indexed by the
            // first dimensions of the two inputs. The cast makes product and sum double.
            for (int64_t k = 0; k < ne01; ++k) ref += (double)get<float>(af, i0, k) * get<float>(b, i1, k);
            ASSERT_NEAR(get<float>(rf, i0, i1), ref, 1e-5);
        }
    }
}

// The result is {5, 4, 2, 4}: x stretches from 1 to 2 in the third dimension and from 2 to 4 in
// the fourth.
TEST_F(TrainCpu, OuterProductBroadcastsAndRefuses) {
    arena a;
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {5, 3, 1, 2});
    ovra_tensor* y = a.tensor(OVRA_TYPE_F32, {4, 3, 2, 4});
    std::mt19937 rng(19);
    fill_uniform(x, rng);
    fill_uniform(y, rng);
    ovra_tensor* r = ovra_out_prod(a.ctx, x, y);
    run(a, r, 4);
    for_each_index(r, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        double ref = 0;
        // Each slice of x serves consecutive result slices: i3 of 0 and 1 read slice 0, 2 and 3
        // read slice 1. Cycling with i3 % 2 would pair them differently.
        for (int64_t k = 0; k < 3; ++k) ref += (double)get<float>(x, i0, k, 0, i3 / 2) * get<float>(y, i1, k, i2, i3);
        ASSERT_NEAR(get<float>(r, i0, i1, i2, i3), ref, 1e-6);
    });
    for (ovra_type t : {OVRA_TYPE_BF16, OVRA_TYPE_Q8_1, OVRA_TYPE_I32}) {
        ovra_tensor* q = a.tensor(t, {32, 3});
        // Building and running both happen inside the death statement, so a refusal at either
        // point counts, and the type name shows which case survived.
        EXPECT_DEATH(run(a, ovra_out_prod(a.ctx, q, a.tensor(OVRA_TYPE_F32, {4, 3})), 1), "fatal error")
            << ovra_type_name(t);
    }
}
