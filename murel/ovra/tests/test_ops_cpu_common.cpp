// Kernel conventions: the shared row primitives and their rounding, the
// conversions back from float, the user-callback operators, SLEEP, empty
// nodes and the operator number past the table.
#include "ops_test_util.h"

#include <atomic>

using namespace ops_test;

namespace {

class CommonCpu : public ::testing::Test {
protected:
    void SetUp() override {
        ovra_cpu_init();
        use_threadsafe_death_tests();
    }
};

float separate(float y, float x, float v) {
    volatile float p = x * v;
    return y + p;
}

struct calls {
    std::atomic<int> count{0};
    std::atomic<uint32_t> seen{0};
    std::atomic<int> nth{0};
    const ovra_tensor* args[3] = {nullptr, nullptr, nullptr};
};

void record(int ith, int nth, void* ud) {
    calls* c = static_cast<calls*>(ud);
    c->count++;
    c->seen |= 1u << ith;
    c->nth = nth;
}
void custom0(ovra_tensor*, int ith, int nth, void* ud) { record(ith, nth, ud); }
void custom1(ovra_tensor*, const ovra_tensor* a, int ith, int nth, void* ud) {
    static_cast<calls*>(ud)->args[0] = a;
    record(ith, nth, ud);
}
void custom3(ovra_tensor*, const ovra_tensor* a, const ovra_tensor* b, const ovra_tensor* c, int ith, int nth,
             void* ud) {
    calls* k = static_cast<calls*>(ud);
    k->args[0] = a;
    k->args[1] = b;
    k->args[2] = c;
    record(ith, nth, ud);
}

void set_custom(ovra_tensor* n, void* fun, int32_t n_tasks, void* ud) {
    ovra_custom_op_params p = {fun, n_tasks, 0, ud};
    memcpy(n->op_params, &p, sizeof(p));
}

} // namespace

TEST_F(CommonCpu, MultiplyAddFusesWholeStepsOnly) {
    std::vector<float> x(33), y(33), y0(33);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-1, 1);
    for (int i = 0; i < 33; ++i) x[i] = d(rng), y0[i] = d(rng);
    const float v = 0.7071f;
    y = y0;
    ovra_vec_mad_f32(33, y.data(), x.data(), v);
    int fused_differs = 0;
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(y[i], std::fma(x[i], v, y0[i])) << i;
        fused_differs += std::fma(x[i], v, y0[i]) != separate(y0[i], x[i], v);
    }
    EXPECT_EQ(y[32], separate(y0[32], x[32], v));
    EXPECT_GT(fused_differs, 0) << "inputs do not tell the two roundings apart";

    std::vector<float> z(33);
    ovra_vec_mad1_f32(33, z.data(), x.data(), v, 0.25f);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(z[i], std::fma(x[i], v, 0.25f));
    EXPECT_EQ(z[32], separate(0.25f, x[32], v));

    // 32-way unrolled: rows 40 floats apart, factors 2 floats apart.
    std::vector<float> rows(32 * 40), vs(64), acc(35, 0.5f), ref(35, 0.5f);
    for (float& r : rows) r = d(rng);
    for (float& f : vs) f = d(rng);
    ovra_vec_mad_f32_unroll(35, 40 * sizeof(float), 2 * sizeof(float), acc.data(), rows.data(), vs.data());
    for (int i = 0; i < 35; ++i) {
        for (int k = 0; k < 32; ++k) {
            ref[i] = i < 32 ? std::fma(rows[k * 40 + i], vs[2 * k], ref[i]) : separate(ref[i], rows[k * 40 + i], vs[2 * k]);
        }
        EXPECT_EQ(acc[i], ref[i]) << i;
    }

    float s = 0;
    const float big[3] = {1e8f, 1.0f, -1e8f};
    ovra_vec_sum_f32(3, &s, big);
    EXPECT_EQ(s, 1.0f);
}

TEST_F(CommonCpu, SingleConversionsBackFromFloat) {
    EXPECT_EQ(ovra_cpu_fp32_to_bf16(1.0f), 0x3F80);
    EXPECT_EQ(ovra_cpu_fp32_to_bf16(float_of(0x3F808000u)), 0x3F80);
    EXPECT_EQ(ovra_cpu_fp32_to_bf16(float_of(0x3F818000u)), 0x3F82);
    EXPECT_EQ(ovra_cpu_fp32_to_bf16(float_of(0x7F800001u)), 0x7FC0);
    EXPECT_EQ(ovra_cpu_fp32_to_bf16(INFINITY), 0x7F80);
    EXPECT_EQ(ovra_cpu_fp32_to_bf16(float_of(0x7F7FFFFFu)), 0x7F80);
    EXPECT_EQ(ovra_cpu_fp32_to_fp16(65520.0f), 0x7C00);
    EXPECT_EQ(ovra_cpu_fp32_to_fp16(1.0f), 0x3C00);
    EXPECT_EQ(ovra_cpu_fp32_to_fp16(65519.0f), 0x7BFF);
}

// n_tasks 2 in an eight-thread run: the callback still runs on all eight.
TEST_F(CommonCpu, CustomCallbacksRunOnEveryThread) {
    arena a;
    calls c;
    ovra_tensor* src = a.tensor(OVRA_TYPE_F32, {8});
    ovra_tensor* n = a.node(OVRA_OP_CUSTOM, OVRA_TYPE_F32, {8}, {src});
    set_custom(n, reinterpret_cast<void*>(&custom0), 2, &c);
    EXPECT_EQ(ovra_get_n_tasks(n, 8), 2);
    run(a, n, 8);
    EXPECT_EQ(c.count.load(), 8);
    EXPECT_EQ(c.seen.load(), 0xFFu);
    EXPECT_EQ(c.nth.load(), 8);

    calls c1;
    ovra_tensor* n1 = a.node(OVRA_OP_MAP_CUSTOM1, OVRA_TYPE_F32, {8}, {src});
    set_custom(n1, reinterpret_cast<void*>(&custom1), -1, &c1);
    run(a, n1, 3, false);
    EXPECT_EQ(c1.count.load(), 3);
    EXPECT_EQ(c1.args[0], src);

    calls c3;
    ovra_tensor* s2 = a.tensor(OVRA_TYPE_F32, {2});
    ovra_tensor* s3 = a.tensor(OVRA_TYPE_F32, {3});
    ovra_tensor* n3 = a.node(OVRA_OP_MAP_CUSTOM3, OVRA_TYPE_F32, {8}, {src, s2, s3});
    set_custom(n3, reinterpret_cast<void*>(&custom3), 1, &c3);
    run(a, n3, 1);
    EXPECT_EQ(c3.count.load(), 1);
    EXPECT_EQ(c3.args[1], s2);
    EXPECT_EQ(c3.args[2], s3);
}

TEST_F(CommonCpu, SleepWaitsOnThreadZero) {
    arena a;
    ovra_tensor* n = a.node(OVRA_OP_SLEEP, OVRA_TYPE_F32, {1}, {});
    n->op_params[0] = 0;
    run(a, n, 4);
    n->op_params[0] = -5;
    run(a, n, 2);
    n->op_params[0] = 3000;
    const int64_t t0 = ovra_time_us();
    run(a, n, 2);
    EXPECT_GE(ovra_time_us() - t0, 3000);
}

// An empty node computes nothing and raises nothing, whatever its operator.
TEST_F(CommonCpu, EmptyNodesAreSkippedForEveryOperator) {
    arena a;
    ovra_tensor* e = a.tensor(OVRA_TYPE_F32, {0});
    for (int op = 1; op < OVRA_OP_COUNT; ++op) {
        if (op >= OVRA_OP_RESHAPE && op <= OVRA_OP_TRANSPOSE) continue;
        ovra_tensor* n = a.tensor(OVRA_TYPE_F32, {0, 3});
        n->op = (ovra_op)op;
        for (int s = 0; s < OVRA_MAX_SRC; ++s) n->src[s] = e;
        if (op == OVRA_OP_CUSTOM || (op >= OVRA_OP_MAP_CUSTOM1 && op <= OVRA_OP_MAP_CUSTOM3)) n->op_params[2] = -1;
        run(a, n, 1);
    }
}

TEST_F(CommonCpu, OperatorPastTheTableStops) {
    arena a;
    ovra_tensor* n = a.tensor(OVRA_TYPE_F32, {4});
    n->op = OVRA_OP_COUNT;
    ovra_compute_params p = {0, 1, 0, nullptr, nullptr, false};
    EXPECT_DEATH(ovra_compute_forward(&p, n), "fatal error");
}

// The CPU device reports as unsupported the combinations the kernels refuse,
// so a scheduler places them elsewhere instead of reaching the refusal.
TEST_F(CommonCpu, DeviceRefusesWhatTheKernelsRefuse) {
    arena a;
    ovra_backend_dev_t dev = ovra_backend_reg_dev_get(ovra_backend_cpu_reg(), 0);
    ovra_tensor* f32 = a.tensor(OVRA_TYPE_F32, {256, 2});
    ovra_tensor* idx = a.tensor(OVRA_TYPE_I32, {2});
    auto cpy = [&](ovra_type st, ovra_type dt) { return ovra_cpy(a.ctx, a.tensor(st, {256, 2}), a.tensor(dt, {256, 2})); };
    EXPECT_FALSE(ovra_backend_dev_supports_op(dev, ovra_get_rows(a.ctx, a.tensor(OVRA_TYPE_Q8_1, {256, 4}), idx)));
    EXPECT_TRUE(ovra_backend_dev_supports_op(dev, ovra_get_rows(a.ctx, a.tensor(OVRA_TYPE_Q4_0, {256, 4}), idx)));
    EXPECT_FALSE(ovra_backend_dev_supports_op(dev, cpy(OVRA_TYPE_Q8_1, OVRA_TYPE_F32)));
    EXPECT_FALSE(ovra_backend_dev_supports_op(dev, cpy(OVRA_TYPE_Q8_K, OVRA_TYPE_F32)));
    EXPECT_FALSE(ovra_backend_dev_supports_op(dev, cpy(OVRA_TYPE_Q4_0, OVRA_TYPE_F16)));
    EXPECT_FALSE(ovra_backend_dev_supports_op(dev, cpy(OVRA_TYPE_I32, OVRA_TYPE_F16)));
    EXPECT_FALSE(ovra_backend_dev_supports_op(dev, cpy(OVRA_TYPE_F32, OVRA_TYPE_I16)));
    EXPECT_TRUE(ovra_backend_dev_supports_op(dev, cpy(OVRA_TYPE_Q4_0, OVRA_TYPE_F32)));
    EXPECT_TRUE(ovra_backend_dev_supports_op(dev, cpy(OVRA_TYPE_F16, OVRA_TYPE_I32)));
    EXPECT_TRUE(ovra_backend_dev_supports_op(dev, cpy(OVRA_TYPE_F32, OVRA_TYPE_Q8_0)));
    for (ovra_type t : {OVRA_TYPE_IQ2_XXS, OVRA_TYPE_IQ1_M, OVRA_TYPE_Q8_1}) {
        EXPECT_FALSE(ovra_backend_dev_supports_op(dev, ovra_add(a.ctx, a.tensor(t, {256, 2}), f32))) << ovra_type_name(t);
    }
    EXPECT_TRUE(ovra_backend_dev_supports_op(dev, ovra_add(a.ctx, a.tensor(OVRA_TYPE_Q8_0, {256, 2}), f32)));
}
