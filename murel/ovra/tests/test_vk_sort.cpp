// Row argsort on the Vulkan backend (lavapipe, validation layer) against the
// CPU backend, its dispatch plan and its support rule.
#include "ovra-vulkan/vk-ops.h"
#include "vk_parity.h"

#include <algorithm>
#include <numeric>

using namespace vk_parity;

namespace {

const ovra_type F32 = OVRA_TYPE_F32;

// Distinct values per row: a shuffled ramp.
void fill_distinct(ovra_tensor* t, std::mt19937& rng) {
    const int64_t n = t->ne[0], rows = ovra_nrows(t);
    std::vector<float> v(ovra_nelements(t));
    std::vector<int> perm(n);
    for (int64_t r = 0; r < rows; r++) {
        std::iota(perm.begin(), perm.end(), 0);
        std::shuffle(perm.begin(), perm.end(), rng);
        for (int64_t i = 0; i < n; i++) v[r * n + i] = (float)perm[i] / (float)n * 2.0f - 1.0f;
    }
    ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
}

// The subgroup form of the radix selection with a workgroup lavapipe can run
// (its 8-wide subgroups allow 256 invocations where the table asks 1,024).
vk_pipeline p_radix_subgroup;
const bool radix_registered = [] {
    ovra_vk_extra_registrations().push_back([](vk_device_struct& d, vk_shader_load_pass& pass) {
        const ovra_vk_shader_module* m = ovra_vk_find_shader_module("topk_radix_f32_subgroup");
        if (m == nullptr || d.subgroup_size == 0 || !d.subgroup_arithmetic || !d.subgroup_require_full_support) return;
        const uint32_t R = 32 * d.subgroup_size;
        ovra_vk_request_pipeline(d, pass, p_radix_subgroup, "test_topk_radix_subgroup", *m, 5,
                                 sizeof(vk_op_topk_radix_push_constants), {R, 1, 1}, {R, 0, d.subgroup_size}, 1, true,
                                 true, d.subgroup_size);
    });
    return true;
}();

// The modules the top-k registration takes on a device record, entry by entry ("-" for none),
// with the radix pipeline's module last.
struct topk_choice {
    std::vector<std::string> modules;
    vk_pipeline_compile_request radix;
};
topk_choice topk_registration(vk_device_struct& d) {
    std::vector<vk_pipeline> slots;
    std::vector<const uint32_t*> words;
    vk_shader_load_pass pass;
    pass.registered = &slots;
    pass.registered_spirv = &words;
    ovra_vk_register_topk_pipelines(d, pass);
    auto name_of = [](const uint32_t* w) -> std::string {
        for (const char* n : {"topk_f32", "topk_f32_subgroup", "topk_radix_f32", "topk_radix_f32_subgroup"}) {
            if (ovra_vk_find_shader_module(n)->words == w) return n;
        }
        return "?";
    };
    topk_choice c;
    for (int i = 0; i <= 10; i++) {
        std::string m = "-";
        for (size_t k = 0; k < slots.size(); k++) {
            if (slots[k] == d.pipeline_topk_f32[i]) m = name_of(words[k]);
        }
        c.modules.push_back(m);
    }
    std::string radix = "-";
    for (size_t k = 0; k < slots.size(); k++) {
        if (slots[k] == d.pipeline_topk_radix_f32) radix = name_of(words[k]);
    }
    c.modules.push_back(radix);
    if (d.pipeline_topk_radix_f32) {
        vk_shader_load_pass again;
        again.requested = d.pipeline_topk_radix_qsa;
        ovra_vk_register_topk_pipelines(d, again);
        c.radix = again.request;
    }
    return c;
}

}  // namespace

TEST(VkArgsort, MatchesTheCpu) {
    std::vector<parity_case> cases;
    const struct {
        int64_t cols, rows;
        const char* pipeline;  // one that must run
    } shapes[] = {
        {1, 3, "argsort_f32_0"},
        {1000, 5, "argsort_f32_10"},
        {3000, 3, "argsort_large_f32_8"},
        {16, 70000, "argsort_f32_4"},  // rows past 65,535 workgroups in y
    };
    for (const auto& s : shapes) {
        for (ovra_sort_order order : {OVRA_SORT_ORDER_ASC, OVRA_SORT_ORDER_DESC}) {
            cases.push_back({"argsort_" + std::to_string(s.cols) + "x" + std::to_string(s.rows) +
                                 (order == OVRA_SORT_ORDER_ASC ? "_asc" : "_desc"),
                             [=](graph_run& g) {
                                 g.out = ovra_argsort(g.ctx, g.in(F32, s.cols, s.rows, 1, 1, fill_distinct), order);
                             },
                             0, {s.pipeline}});
        }
    }
    expect_parity(cases);
}

TEST(VkArgsort, Plan) {
    vk_device_struct d;
    d.max_workgroup_size_log2 = 10;
    d.properties.limits.maxComputeSharedMemorySize = 32768;
    d.pipeline_argsort_f32[0] = d.pipeline_argsort_f32[10] = std::make_shared<vk_pipeline_struct>();
    // One column: padded to 1, small pipeline 0.
    vk_argsort_plan p = ovra_vk_argsort_plan(d, 1, 4, 0);
    ASSERT_EQ(p.steps.size(), 1u);
    EXPECT_FALSE(p.large);
    EXPECT_EQ(p.steps[0].pc.ncols_padded, 1u);
    EXPECT_EQ(p.steps[0].pipeline, 0u);
    // 1,000 columns pad to 1,024.
    p = ovra_vk_argsort_plan(d, 1000, 4, 1);
    EXPECT_EQ(p.steps[0].pc.ncols_padded_log2, 10u);
    EXPECT_FALSE(p.large);
    // 3,000 columns (log2 12): outer passes 0..9, then 10 (large 8, large 10), then 11 (8, 8, 10).
    p = ovra_vk_argsort_plan(d, 3000, 5, 0);
    EXPECT_TRUE(p.large);
    EXPECT_EQ(p.scratch_bytes, 4096u * 5 * 8);
    struct step {
        uint32_t pipeline, outer_start, outer_end, inner_start, inner_end;
    } want[] = {{10, 0, 10, 0, 100}, {8, 10, 11, 0, 1},  {10, 10, 11, 1, 100},
                {8, 11, 12, 0, 1},   {8, 11, 12, 1, 2},  {10, 11, 12, 2, 100}};
    ASSERT_EQ(p.steps.size(), 6u);
    for (size_t i = 0; i < 6; i++) {
        const vk_argsort_step& s = p.steps[i];
        EXPECT_EQ((std::array<uint32_t, 5>{s.pipeline, s.pc.outer_start, s.pc.outer_end, s.pc.inner_start,
                                           s.pc.inner_end}),
                  (std::array<uint32_t, 5>{want[i].pipeline, want[i].outer_start, want[i].outer_end,
                                           want[i].inner_start, want[i].inner_end}))
            << i;
    }
    // 2^24 + 1 columns pad to 2^25 (a single-precision logarithm rounds to 24).
    p = ovra_vk_argsort_plan(d, (1u << 24) + 1, 1, 0);
    EXPECT_EQ(p.steps[0].pc.ncols_padded_log2, 25u);
    EXPECT_EQ(p.steps[0].pc.ncols_padded, 1u << 25);
    EXPECT_EQ(p.scratch_bytes, (uint64_t(1) << 25) * 8);
}

TEST(VkArgsort, SupportRefusesRowsTheSortCannotServe) {
    vk_device_struct d;
    d.max_workgroup_size_log2 = 10;
    d.vulkan_memory_model = true;
    d.properties.limits.maxComputeWorkGroupCount[0] = 65535;
    d.properties.limits.maxStorageBufferRange = UINT32_MAX;
    d.properties.limits.minStorageBufferOffsetAlignment = 64;
    ovra_context* c = ovra_init({16 * ovra_tensor_overhead(), nullptr, true});
    const struct {
        int64_t cols, rows;
        bool expected;
    } rows[] = {
        {3000, 5, true},
        {1 << 23, 1, true},         // 32,768 chunks of 256 for the passes across workgroups
        {(1 << 23) + 1, 1, false},  // pads to 2^24: 65,536 chunks, one above the limit
        {(1 << 24) + 1, 1, false},  // pads to 2^25
        {1 << 22, 128, false},      // scratch of 4 GiB
    };
    for (const auto& r : rows) {
        ovra_tensor* n = ovra_argsort(c, ovra_new_tensor_2d(c, F32, r.cols, r.rows), OVRA_SORT_ORDER_ASC);
        EXPECT_EQ(ovra_vk_device_supports_op(d, n), r.expected) << r.cols << " x " << r.rows;
    }
    // Without the memory model rows stop at the workgroup size.
    d.vulkan_memory_model = false;
    EXPECT_TRUE(ovra_vk_device_supports_op(d, ovra_argsort(c, ovra_new_tensor_2d(c, F32, 1024, 1), OVRA_SORT_ORDER_ASC)));
    EXPECT_FALSE(ovra_vk_device_supports_op(d, ovra_argsort(c, ovra_new_tensor_2d(c, F32, 1025, 1), OVRA_SORT_ORDER_ASC)));
    ovra_free(c);
}

TEST(VkTopK, MatchesTheCpuAsSets) {
    std::vector<parity_case> cases;
    const struct {
        int64_t cols, rows, k;
        const char* pipeline;
    } shapes[] = {
        {4096, 3, 8, "topk_f32_8"},
        {8, 5, 8, "topk_f32_4"},         // ncols = k: one pass, first and last
        {1000, 4, 100, "topk_f32_10"},
        {3000, 2, 2048, "topk_radix_f32"},
        {16, 70000, 4, "topk_f32_4"},    // rows past 65,535 workgroups in y
    };
    for (const auto& s : shapes) {
        cases.push_back({"top_k_" + std::to_string(s.k) + "_of_" + std::to_string(s.cols) + "x" + std::to_string(s.rows),
                         [=](graph_run& g) { g.out = ovra_top_k(g.ctx, g.in(F32, s.cols, s.rows, 1, 1, fill_distinct), s.k); },
                         0, {s.pipeline}, rows_as_sets((size_t)s.k)});
    }
    expect_parity(cases);
}

TEST(VkTopK, PipelineLadder) {
    vk_device_struct d;
    d.subgroup_size_log2 = 5;
    for (int i = 0; i <= 10; i++) d.pipeline_topk_f32[i] = std::make_shared<vk_pipeline_struct>();
    // 4,096 columns, k 8: entry 8 (no power of two up to 2^10 covers 4,096),
    // then 16 blocks of 8 = 128 candidates in one block of entry 7.
    vk_topk_plan p = ovra_vk_topk_plan(d, 4096, 8);
    ASSERT_FALSE(p.radix);
    ASSERT_EQ(p.passes.size(), 2u);
    EXPECT_EQ(p.passes[0].pipeline, 8u);
    EXPECT_EQ(p.passes[0].ncols_output, 128u);
    EXPECT_EQ(p.passes[1].pipeline, 7u);
    EXPECT_EQ(p.passes[1].ncols_output, 8u);
    // A pass over 100 candidates with k 8 uses entry 7.
    p = ovra_vk_topk_plan(d, 100, 8);
    EXPECT_EQ(p.passes[0].pipeline, 7u);
    // k = ncols: one pass.
    EXPECT_EQ(ovra_vk_topk_plan(d, 8, 8).passes.size(), 1u);
    // k 2,048 needs entry 12: the radix pipeline.
    EXPECT_TRUE(ovra_vk_topk_plan(d, 4096, 2048).radix);
    // k 1,023 gives entry 10, k 1,024 entry 11.
    EXPECT_FALSE(ovra_vk_topk_plan(d, 4096, 1023).radix);
    EXPECT_TRUE(ovra_vk_topk_plan(d, 4096, 1024).radix);
}

// The ladder's subgroup module where the device has full subgroups with
// arithmetic, shuffles and ballots and room for it; the radix selection's
// subgroup module with full subgroups and arithmetic.
TEST(VkTopK, SubgroupModulesByCapability) {
    auto device = [](uint32_t sg, uint32_t max_subgroups) {
        auto d = std::make_unique<vk_device_struct>();
        d->subgroup_size = sg;
        d->subgroup_size_log2 = (uint32_t)std::log2(sg);
        d->max_workgroup_size_log2 = 10;
        d->max_compute_workgroup_subgroups = max_subgroups;
        d->properties.limits.maxComputeSharedMemorySize = 32768;
        d->subgroup_arithmetic = d->subgroup_shuffle = d->subgroup_ballot = d->subgroup_require_full_support = true;
        return d;
    };
    const std::string P = "topk_f32", S = "topk_f32_subgroup";
    {
        auto d = device(32, 32);
        const topk_choice c = topk_registration(*d);
        // Entries narrower than a subgroup keep the plain module.
        EXPECT_EQ(c.modules, (std::vector<std::string>{P, P, P, P, P, S, S, S, S, S, S, "topk_radix_f32_subgroup"}));
        EXPECT_EQ(c.radix.spec_constants, (std::vector<uint32_t>{1024, 1, 32}));
        EXPECT_TRUE(c.radix.require_full_subgroups);
        EXPECT_EQ(c.radix.required_subgroup_size, 32u);
        vk_shader_load_pass again;
        again.requested = d->pipeline_topk_f32[7];
        ovra_vk_register_topk_pipelines(*d, again);
        EXPECT_EQ(again.request.spec_constants, (std::vector<uint32_t>{128, 32, 5}));
        EXPECT_EQ(again.request.required_subgroup_size, 32u);
        EXPECT_TRUE(again.request.require_full_subgroups);
    }
    {
        // Subgroups of 8, at most 32 of them in a workgroup (lavapipe): 512 and 1,024 take the plain module.
        auto d = device(8, 32);
        EXPECT_EQ(topk_registration(*d).modules,
                  (std::vector<std::string>{P, P, P, S, S, S, S, S, S, P, P, "topk_radix_f32"}));
    }
    {
        auto d = device(32, 32);
        d->subgroup_ballot = false;  // the ladder needs ballots, the radix selection does not
        EXPECT_EQ(topk_registration(*d).modules, (std::vector<std::string>{P, P, P, P, P, P, P, P, P, P, P,
                                                                          "topk_radix_f32_subgroup"}));
    }
    {
        auto d = device(32, 32);
        d->subgroup_require_full_support = false;
        const topk_choice c = topk_registration(*d);
        EXPECT_EQ(c.modules.back(), "topk_radix_f32");
        EXPECT_EQ(c.radix.spec_constants, (std::vector<uint32_t>{1024, 1}));
        EXPECT_FALSE(c.radix.require_full_subgroups);
    }
    {
        // 4 sg + 8 B + 8 B / sg + 8 bytes: 8,584 for entry 10 with subgroups of 32; 8 B = 8,192 for the plain one.
        auto d = device(32, 32);
        d->properties.limits.maxComputeSharedMemorySize = 8583;
        EXPECT_EQ(topk_registration(*d).modules[10], P);
        d = device(32, 32);
        d->properties.limits.maxComputeSharedMemorySize = 8584;
        EXPECT_EQ(topk_registration(*d).modules[10], S);
        d = device(32, 32);
        d->properties.limits.maxComputeSharedMemorySize = 8191;
        EXPECT_EQ(topk_registration(*d).modules[10], "-");
    }
    // This device's own choice: the parity cases above run its subgroup entries.
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    vk_device_struct& real = *vk.dev();
    auto d = device(real.subgroup_size, real.max_compute_workgroup_subgroups);
    d->subgroup_arithmetic = real.subgroup_arithmetic, d->subgroup_shuffle = real.subgroup_shuffle;
    d->subgroup_ballot = real.subgroup_ballot, d->subgroup_require_full_support = real.subgroup_require_full_support;
    d->properties.limits.maxComputeSharedMemorySize = real.properties.limits.maxComputeSharedMemorySize;
    d->max_workgroup_size_log2 = real.max_workgroup_size_log2;
    const topk_choice c = topk_registration(*d);
    EXPECT_EQ(c.modules[4], S);
    EXPECT_EQ(c.modules[8], S);
}

// The radix selection's subgroup module against the CPU, swapped in for the table's entry.
TEST(VkTopK, SubgroupRadixMatchesTheCpu) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    ASSERT_NE(p_radix_subgroup, nullptr);
    vk.ensure_compiled(p_radix_subgroup);
    vk_pipeline& slot = vk.dev()->pipeline_topk_radix_f32;
    vk_pipeline table = slot;
    slot = p_radix_subgroup;
    std::vector<parity_case> cases;
    const struct {
        int64_t cols, rows, k;
    } shapes[] = {{3000, 2, 2048}, {1500, 3, 1024}, {1025, 1, 1025}, {2048, 70000 / 64, 1100}};
    for (const auto& sh : shapes) {
        cases.push_back({"radix_" + std::to_string(sh.k) + "_of_" + std::to_string(sh.cols) + "x" + std::to_string(sh.rows),
                         [=](graph_run& g) { g.out = ovra_top_k(g.ctx, g.in(F32, sh.cols, sh.rows, 1, 1, fill_distinct), sh.k); },
                         0, {"test_topk_radix_subgroup"}, rows_as_sets((size_t)sh.k)});
    }
    // Ties at the threshold: only as many equal entries as places are left.
    cases.push_back({"radix_ties", [](graph_run& g) {
                         g.out = ovra_top_k(g.ctx, g.in(F32, 2000, 2, 1, 1, [](ovra_tensor* t, std::mt19937&) {
                                                std::vector<float> v(ovra_nelements(t));
                                                for (size_t i = 0; i < v.size(); i++) v[i] = (float)(i % 1000 < 600);
                                                ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
                                            }), 1100);
                     },
                     0, {"test_topk_radix_subgroup"},
                     [](std::vector<float>& v) {
                         // Which of the tied entries are kept is free: count the kept ones per kind.
                         for (size_t r = 0; r + 1100 <= v.size(); r += 1100) {
                             size_t ones = 0;
                             for (size_t i = r; i < r + 1100; i++) ones += (int)v[i] % 1000 < 600;
                             for (size_t i = r; i < r + 1100; i++) v[i] = i - r < ones ? 1.0f : 0.0f;
                         }
                     }});
    expect_parity(cases);
    slot = table;
}
