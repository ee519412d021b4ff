// Row sums, means, running sums and the row arg-max on the Vulkan backend
// (lavapipe, validation layer) against the CPU backend.
#include "ovra-vulkan/vk-ops.h"
#include "vk_parity.h"

#include "../src/ovra-impl.h"

#include <algorithm>
#include <numeric>

using namespace vk_parity;

namespace {

const ovra_type F32 = OVRA_TYPE_F32;

// The whole numbers 0 to n - 1 are shuffled, then mapped to [-1, 1). With 7,000 elements
// neighbours lie 2 / 7,000 apart, far more than a float's rounding there, so each row has one
// largest value and argmax one right answer.
void fill_distinct(ovra_tensor* t, std::mt19937& rng) {
    std::vector<float> v(ovra_nelements(t));
    std::iota(v.begin(), v.end(), 0.0f);
    std::shuffle(v.begin(), v.end(), rng);
    for (auto& x : v) x = x / (float)v.size() * 2.0f - 1.0f;
    ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
}

// Few distinct values, each maximum held at several places of a row and in
// several threads' shares, a row constant throughout: the ties of argmax.
void fill_ties(ovra_tensor* t, std::mt19937& rng) {
    std::vector<float> v(ovra_nelements(t));
    std::uniform_int_distribution<int> level(0, 3);
    const int64_t n0 = t->ne[0];
    // Row 2, counted over the whole tensor, is the constant one, so the tensor needs at least
    // three rows to have it. Elsewhere four levels over 1,000 columns put the maximum of 3 in
    // about 250 places, and both backends have to settle on the same one.
    for (size_t i = 0; i < v.size(); i++) v[i] = (int64_t)i / n0 == 2 ? 0.5f : (float)level(rng);
    ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
}

// The losses have no graph builders: made as the CPU reads them.
ovra_tensor* cross_entropy_loss(ovra_context* ctx, ovra_tensor* logits, ovra_tensor* labels) {
    ovra_tensor* r = ovra_new_tensor_1d(ctx, F32, 1);
    // Setting op and src by hand passes no builder's shape checks, so the caller must hand in
    // logits and labels of the same shape, in this order.
    r->op = OVRA_OP_CROSS_ENTROPY_LOSS;
    r->src[0] = logits;
    r->src[1] = labels;
    return r;
}

// The gradient takes source 0 here, which moves logits and labels one place along. The result has
// the shape of the logits.
ovra_tensor* cross_entropy_loss_back(ovra_context* ctx, ovra_tensor* grad, ovra_tensor* logits, ovra_tensor* labels) {
    ovra_tensor* r = ovra_new_tensor(ctx, F32, 4, logits->ne);
    r->op = OVRA_OP_CROSS_ENTROPY_LOSS_BACK;
    r->src[0] = grad;
    r->src[1] = logits;
    r->src[2] = labels;
    return r;
}

// Label rows: non-negative, each summing to 1.
void fill_labels(ovra_tensor* t, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const int64_t n = t->ne[0], rows = ovra_nrows(t);
    std::vector<float> v(n * rows);
    for (int64_t r = 0; r < rows; r++) {
        float s = 0;
        // Stores each draw and adds it to the sum in one expression. The division needs the
        // finished sum, hence the second loop.
        for (int64_t i = 0; i < n; i++) s += v[r * n + i] = u(rng);
        for (int64_t i = 0; i < n; i++) v[r * n + i] /= s;
    }
    ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
}

}  // namespace

TEST(VkCrossEntropy, MatchesTheCpu) {
    std::vector<parity_case> cases;
    // 1,024 classes still use the plain pipeline and 1,025 the _wg512 one, so the pair holds both
    // sides of the switch in place.
    for (int64_t classes : {1024, 1025}) {
        const std::string wide = classes > 1024 ? "_wg512" : "";
        // The loss is one number over 513 rows, so sum_rows_f32 is expected beside its own
        // pipeline. The backward operation yields a value for each logit and needs no such sum.
        cases.push_back({"loss_" + std::to_string(classes),
                         [=](graph_run& g) {
                             g.out = cross_entropy_loss(g.ctx, g.in(F32, classes, 513), g.in(F32, classes, 513, 1, 1, fill_labels));
                         },
                         1e-6, {"cross_entropy_loss_f32" + wide, "sum_rows_f32"}});
        cases.push_back({"loss_back_" + std::to_string(classes),
                         [=](graph_run& g) {
                             g.out = cross_entropy_loss_back(g.ctx, g.in(F32, 1), g.in(F32, classes, 513),
                                                             g.in(F32, classes, 513, 1, 1, fill_labels));
                         },
                         1e-6, {"cross_entropy_loss_back_f32" + wide}});
    }
    expect_parity(cases);
}

TEST(VkReduce, MatchesTheCpu) {
    // Mean and sum expect the pipeline of the row sums. The permuted case swaps axes 1 and 2,
    // giving 33 x 4 x 5 with rows that no longer follow each other in memory. The tolerance is 0
    // for argmax, since an index is either right or wrong.
    std::vector<parity_case> cases = {
        {"sum_rows", [](graph_run& g) { g.out = ovra_sum_rows(g.ctx, g.in(F32, 517, 3, 2)); }, 1e-6, {"sum_rows_f32"}},
        {"sum_rows_of_a_permute",
         [](graph_run& g) { g.out = ovra_sum_rows(g.ctx, ovra_permute(g.ctx, g.in(F32, 33, 5, 4), 0, 2, 1, 3)); }, 1e-6,
         {"sum_rows_f32"}},
        {"mean", [](graph_run& g) { g.out = ovra_mean(g.ctx, g.in(F32, 1025, 4)); }, 1e-6, {"sum_rows_f32"}},
        {"sum", [](graph_run& g) { g.out = ovra_sum(g.ctx, g.in(F32, 300, 7)); }, 1e-6, {"sum_rows_f32"}},
        {"argmax", [](graph_run& g) { g.out = ovra_argmax(g.ctx, g.in(F32, 1000, 7, 1, 1, fill_distinct)); }, 0,
         {"argmax_f32"}},
        {"argmax_ties", [](graph_run& g) { g.out = ovra_argmax(g.ctx, g.in(F32, 1000, 7, 1, 1, fill_ties)); }, 0,
         {"argmax_f32"}},
    };
    // Widths at and just past 512 and 4,096. All four expect the single pass, 4,097 included,
    // which holds only while the device's core count is left alone.
    for (int64_t cols : {512, 513, 4096, 4097}) {
        cases.push_back({"cumsum_" + std::to_string(cols),
                         [=](graph_run& g) { g.out = ovra_cumsum(g.ctx, g.in(F32, cols, 3)); }, 1e-6,
                         {"cumsum_f32"}});
    }
    expect_parity(cases);
}

TEST(VkReduce, FewLongRowsRunTheTwoPassSum) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    vk_device_struct& d = *vk.ctx->device;
    // Lavapipe reports no cores: with 8, three rows of 4,097 are too few to fill them.
    EXPECT_FALSE(ovra_vk_cumsum_multipass(d, 4097, 3));
    // The parity runs below are not handed this backend, so the count has to reach them through
    // the device record. It is put back at the end, as a leftover 8 would send the 4,097-wide case
    // of the test above to two passes.
    const uint32_t cores = d.shader_core_count;
    d.shader_core_count = 8;
    // Both conditions have to hold: more than 4,096 columns, and too few rows for the cores. With
    // 8 cores, 3 rows qualify and 8 rows do not.
    EXPECT_FALSE(ovra_vk_cumsum_multipass(d, 4096, 3));
    EXPECT_TRUE(ovra_vk_cumsum_multipass(d, 4097, 3));
    EXPECT_FALSE(ovra_vk_cumsum_multipass(d, 4097, 8));
    expect_parity({{"cumsum_4097_two_passes", [](graph_run& g) { g.out = ovra_cumsum(g.ctx, g.in(F32, 4097, 3)); },
                    1e-6, {"cumsum_multipass1_f32", "cumsum_multipass2_f32"}},
                   {"cumsum_70000", [](graph_run& g) { g.out = ovra_cumsum(g.ctx, g.in(F32, 70000, 2)); }, 1e-6,
                    {"cumsum_multipass1_f32", "cumsum_multipass2_f32"}}});
    d.shader_core_count = cores;
}

TEST(VkCountEqual, MatchesTheCpu) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    ovra_backend_t cpu = ovra_backend_cpu_init();
    // Labels in [0, 4) agree about a quarter of the time; 70,000 elements span 137 workgroups.
    const filler labels = [](ovra_tensor* t, std::mt19937& rng) {
        std::vector<int32_t> v(ovra_nelements(t));
        for (auto& x : v) x = (int32_t)(rng() % 4);
        ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
    };
    for (int64_t n : {1, 1000, 70000}) {
        SCOPED_TRACE(n);
        // Index 0 is the CPU and index 1 Vulkan, following the loop below.
        int64_t counts[2] = {-1, -1};
        // A multiset, so that a pipeline dispatched twice counts 2 and fails the check for exactly
        // one.
        std::multiset<std::string> ran;
        for (int b = 0; b < 2; b++) {
            graph_run g;
            ovra_tensor* r = ovra_new_tensor_1d(g.ctx, OVRA_TYPE_I64, 1);
            r->op = OVRA_OP_COUNT_EQUAL;
            r->src[0] = g.in(OVRA_TYPE_I32, n, 1, 1, 1, labels);
            r->src[1] = g.in(OVRA_TYPE_I32, n, 1, 1, 1, labels);
            ovra_build_forward_expand(g.graph, r);
            g.buf = ovra_backend_alloc_ctx_tensors(g.ctx, b ? vk.backend : cpu);
            ASSERT_NE(g.buf, nullptr);
            for (size_t i = 0; i < g.inputs.size(); i++) {
                // The seed depends on the input's index alone. Both backends get the same labels,
                // while the two inputs differ (seeds 77 and 78); one seed for both would make
                // every element agree.
                std::mt19937 rng(77 + (uint32_t)i);
                g.fillers[i](g.inputs[i], rng);
            }
            // A stale count in the result must not survive.
            const int64_t stale = 12345;
            ovra_backend_tensor_set(r, &stale, 0, 8);
            if (b) {
                // Set for the Vulkan pass only. It holds `ran` by reference, so it is cleared
                // again before `ran` goes out of scope.
                ovra_vk_test_dispatch_hook = [&](const vk_pipeline_struct& p, const std::array<uint32_t, 3>&) {
                    ran.insert(p.name);
                };
            }
            // The call may return before the work is done, so the count is read only after the
            // synchronize.
            ASSERT_EQ(ovra_backend_graph_compute_async(b ? vk.backend : cpu, g.graph), OVRA_EXIT_SUCCESS);
            ovra_backend_synchronize(b ? vk.backend : cpu);
            ovra_vk_test_dispatch_hook = nullptr;
            ovra_backend_tensor_get(r, &counts[b], 0, 8);
        }
        EXPECT_EQ(counts[1], counts[0]);
        EXPECT_EQ(ran.count("count_equal_i32"), 1u);
    }
    ovra_backend_free(cpu);
}
