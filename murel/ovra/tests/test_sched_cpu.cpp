// A graph built with the operator constructors runs end to end through the
// scheduler on the CPU backend, alone and split with a fake non-host GPU.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fake_backend.h"
#include "ovra-cpu.h"

namespace {

constexpr int K = 16, M = 8, N = 4;

// The three generators give small whole numbers: -3 to 3 here, -2 to 2 for x and -4 to 3 for b. A
// sum of 16 products stays within 96 in size, so float holds every step and the final halving
// exactly, and the tests can compare with EXPECT_EQ.
float w_at(int m, int k) { return (float)((m * 3 + k) % 7 - 3); }
float x_at(int k, int n) { return (float)((k + 2 * n) % 5 - 2); }
float b_at(int m) { return (float)(m - 4); }

// out = (W x + b) * 0.5 with W of M rows of K, x of N columns of K.
float expected(int m, int n) {
    float s = 0;
    for (int k = 0; k < K; k++) s += w_at(m, k) * x_at(k, n);
    return 0.5f * (s + b_at(m));
}

// Holds the constants in two contexts, W in one and b and h in the other. An allocation covers a
// whole context, so this is what allows W and the other two to live in different memory.
struct Weights {
    ovra_context* ctx;
    ovra_backend_buffer_t buf;
    ovra_tensor* w;
    ovra_tensor* b;
    ovra_tensor* h;  // 0.5 everywhere
    Weights(ovra_backend_buffer_type_t w_buft, ovra_backend_buffer_type_t b_buft) {
        ctx = ovra_init({4 * ovra_tensor_overhead(), nullptr, true});
        w = ovra_set_name(ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, K, M), "W");
        bctx = ovra_init({4 * ovra_tensor_overhead(), nullptr, true});
        b = ovra_set_name(ovra_new_tensor_1d(bctx, OVRA_TYPE_F32, M), "b");
        h = ovra_set_name(ovra_new_tensor_1d(bctx, OVRA_TYPE_F32, M), "h");
        buf = ovra_backend_alloc_ctx_tensors_from_buft(ctx, w_buft);
        bbuf = ovra_backend_alloc_ctx_tensors_from_buft(bctx, b_buft);
        // Marked as weights so that the scheduler places operations by where these tensors live.
        ovra_backend_buffer_set_usage(buf, OVRA_BACKEND_BUFFER_USAGE_WEIGHTS);
        ovra_backend_buffer_set_usage(bbuf, OVRA_BACKEND_BUFFER_USAGE_WEIGHTS);
        std::vector<float> wv(K * M), bv(M);
        for (int m = 0; m < M; m++) {
            // The first dimension, K, is contiguous in memory, so row m starts at m * K.
            for (int k = 0; k < K; k++) wv[m * K + k] = w_at(m, k);
            bv[m] = b_at(m);
        }
        ovra_backend_tensor_set(w, wv.data(), 0, ovra_nbytes(w));
        ovra_backend_tensor_set(b, bv.data(), 0, ovra_nbytes(b));
        std::vector<float> hv(M, 0.5f);
        ovra_backend_tensor_set(h, hv.data(), 0, ovra_nbytes(h));
    }
    ~Weights() {
        // Buffers are freed before the contexts that hold their tensors. The scheduler must be
        // gone by then, so the tests free it before this object leaves scope.
        ovra_backend_buffer_free(buf);
        ovra_backend_buffer_free(bbuf);
        ovra_free(ctx);
        ovra_free(bctx);
    }
    ovra_context* bctx;
    ovra_backend_buffer_t bbuf;
};

// Builds, allocates and runs the graph twice (the second time on the
// allocator's fast path) and returns the result.
std::vector<float> run(ovra_backend_sched_t sched, Weights& wt, int* n_splits) {
    std::vector<float> out(M * N);
    for (int step = 0; step < 2; step++) {
        // Room for 64 tensors and a 64-node graph, the same graph size the callers give the
        // scheduler. A new context per step means that the second run sees new tensors of the same
        // shapes.
        ovra_context* ctx = ovra_init({64 * ovra_tensor_overhead() + ovra_graph_overhead_custom(64, false), nullptr,
                                       true});
        ovra_tensor* x = ovra_set_name(ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, K, N), "x");
        ovra_set_input(x);
        // b and h have M elements and are broadcast over the N columns of the product.
        ovra_tensor* y = ovra_mul(ctx, ovra_add(ctx, ovra_mul_mat(ctx, wt.w, x), wt.b), wt.h);
        ovra_set_output(y);
        ovra_cgraph* g = ovra_new_graph_custom(ctx, 64, false);
        ovra_build_forward_expand(g, y);
        // Must come before the allocation: in the second step the scheduler still refers to
        // tensors of the context freed at the end of the first.
        ovra_backend_sched_reset(sched);
        EXPECT_TRUE(ovra_backend_sched_alloc_graph(sched, g));
        std::vector<float> xv(K * N);
        for (int n = 0; n < N; n++) {
            for (int k = 0; k < K; k++) xv[n * K + k] = x_at(k, n);
        }
        // The input gets its memory from the allocation, so it is filled after it and before
        // compute.
        ovra_backend_tensor_set(x, xv.data(), 0, ovra_nbytes(x));
        EXPECT_EQ(ovra_backend_sched_graph_compute(sched, g), OVRA_EXIT_SUCCESS);
        // Read while the context still exists. The second step overwrites the first, so callers
        // check the run that reuses the plan.
        ovra_backend_tensor_get(y, out.data(), 0, ovra_nbytes(y));
        *n_splits = ovra_backend_sched_get_n_splits(sched);
        ovra_free(ctx);
    }
    return out;
}

TEST(SchedCpu, ConstructedGraphOnTheCpuBackend) {
    ovra_backend_t cpu = ovra_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    Weights wt(ovra_backend_cpu_buffer_type(), ovra_backend_cpu_buffer_type());
    // The address of the single handle serves as an array of one backend.
    ovra_backend_sched_t sched = ovra_backend_sched_new(&cpu, nullptr, 1, 64, false, false);
    int n_splits = 0;
    std::vector<float> out = run(sched, wt, &n_splits);
    EXPECT_EQ(n_splits, 1);
    for (int n = 0; n < N; n++) {
        // The result has M values per column, so element (m, n) is at n * M + m.
        for (int m = 0; m < M; m++) EXPECT_EQ(out[n * M + m], expected(m, n)) << m << "," << n;
    }
    ovra_backend_sched_free(sched);
    ovra_backend_free(cpu);
}

// Memory a context or a scheduler cannot have gives null and a line naming
// what and how much, not an assertion.
TEST(SchedCpu, ImpossibleSizesGiveNullWithTheirSize) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator aborts on impossible sizes";
#endif
    // Static because the logger is a lambda without captures.
    static std::string logged;
    ovra_log_set([](ovra_log_level, const char* text, void*) { logged += text; }, nullptr);
    // Half of the 64-bit range is 2^63 bytes, and divided by 2^20 this is 2^43 = 8796093022208 MB,
    // the figure expected in the log.
    EXPECT_EQ(ovra_init({SIZE_MAX / 2, nullptr, false}), nullptr);
    ovra_backend_t cpu = ovra_backend_cpu_init();
    ovra_backend_sched_t sched = ovra_backend_sched_new(&cpu, nullptr, 1, size_t(1) << 40, false, false);
    // The default logger is restored before the checks, so nothing they print is captured.
    ovra_log_set(nullptr, nullptr);
    EXPECT_EQ(sched, nullptr);
    EXPECT_NE(logged.find("ovra_init: failed to allocate 8796093022208.00 MB for a context's memory pool\n"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("ovra_backend_sched_new: failed to allocate"), std::string::npos) << logged;
    EXPECT_NE(logged.find(" MB for the tensor hash set\n"), std::string::npos) << logged;
    // A size it can have still makes a scheduler.
    sched = ovra_backend_sched_new(&cpu, nullptr, 1, 64, false, false);
    EXPECT_NE(sched, nullptr);
    ovra_backend_sched_free(sched);
    ovra_backend_free(cpu);
}

TEST(SchedCpu, SplitWithAFakeGpuGivesTheSameResult) {
    ovra_backend_t cpu = ovra_backend_cpu_init();
    fake::BuftConfig cfg;
    cfg.name = "GPU_BUF";
    fake::BufferType gpu_buft(cfg);
    fake::Backend gpu("GPU", OVRA_BACKEND_DEVICE_TYPE_GPU, gpu_buft.get());
    // Keeps the matrix product off the GPU, so the graph needs both backends.
    gpu.dev_cfg.unsupported_ops = {OVRA_OP_MUL_MAT};
    // Needed here because the backend is set up by hand; in the other tests Rig::make() does it.
    gpu.refresh();
    // The bias lives on the GPU: ADD and MUL run there, the product on the CPU.
    Weights wt(ovra_backend_cpu_buffer_type(), gpu_buft.get());
    ovra_backend_t bs[2] = {gpu.get(), cpu};
    ovra_backend_sched_t sched = ovra_backend_sched_new(bs, nullptr, 2, 64, false, false);
    int n_splits = 0;
    std::vector<float> out = run(sched, wt, &n_splits);
    EXPECT_EQ(n_splits, 2);
    // One GPU split per run, and run() computes the graph twice.
    EXPECT_EQ(gpu.state.n_compute, 2);
    for (int n = 0; n < N; n++) {
        for (int m = 0; m < M; m++) EXPECT_EQ(out[n * M + m], expected(m, n)) << m << "," << n;
    }
    ovra_backend_sched_free(sched);
    ovra_backend_free(cpu);
}

// Lookup ignores case but needs the full name: "cpu" finds the entry called "CPU" and "cpu1" finds
// nothing.
TEST(SchedCpu, RegistryHoldsTheCpuEntry) {
    ovra_backend_reg_t reg = ovra_backend_reg_by_name("cpu");
    ASSERT_NE(reg, nullptr);
    EXPECT_STREQ(ovra_backend_reg_name(reg), "CPU");
    EXPECT_EQ(ovra_backend_reg_by_name("cpu1"), nullptr);
    const size_t n = ovra_backend_reg_count();
    // Registering the same entry again must not add a second one, so the count stays the same.
    ovra_backend_register(ovra_backend_cpu_reg());
    EXPECT_EQ(ovra_backend_reg_count(), n);
    ovra_backend_dev_t dev = ovra_backend_dev_by_type(OVRA_BACKEND_DEVICE_TYPE_CPU);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(ovra_backend_dev_backend_reg(dev), reg);
    ovra_backend_t be = ovra_backend_init_by_type(OVRA_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ASSERT_NE(be, nullptr);
    EXPECT_TRUE(ovra_backend_is_cpu(be));
    ovra_backend_free(be);
}

}  // namespace
