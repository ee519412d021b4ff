// The selective state-space scan on the Vulkan backend (lavapipe, validation
// layer) against the CPU backend, its dispatch size and its support rule.
#include "ovra-vulkan/vk-ops-train.h"
#include "vk_parity.h"

using namespace vk_parity;

namespace {

const ovra_type F32 = OVRA_TYPE_F32, I32 = OVRA_TYPE_I32;

struct scan_row {
    int64_t N, head_dim, n_head, n_group, n_tok, n_seq, K;
};

// Sequences read their input states from rows in reverse order, out of three.
void reversed_ids(ovra_tensor* t, std::mt19937&) {
    std::vector<int32_t> v(ovra_nelements(t));
    for (size_t i = 0; i < v.size(); i++) v[i] = (int32_t)(v.size() - i);
    ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
}

ovra_tensor* scan(graph_run& g, const scan_row& r) {
    ovra_tensor* s = g.in(F32, r.N, r.head_dim, r.n_head, r.n_seq + 1);
    ovra_tensor* x = g.in(F32, r.head_dim, r.n_head, r.n_tok, r.n_seq);
    ovra_tensor* dt = g.in(F32, r.n_head, r.n_tok, r.n_seq);
    ovra_tensor* A = g.in(F32, 1, r.n_head);
    ovra_tensor* B = g.in(F32, r.N, r.n_group, r.n_tok, r.n_seq);
    ovra_tensor* C = g.in(F32, r.N, r.n_group, r.n_tok, r.n_seq);
    ovra_tensor* ids = g.in(I32, r.n_seq, 1, 1, 1, reversed_ids);
    return ovra_ssm_scan(g.ctx, s, x, dt, A, B, C, ids, r.K);
}

}  // namespace

TEST(VkSsmScan, MatchesTheCpu) {
    const scan_row rows[] = {
        {96, 4, 4, 2, 3, 2, 1}, {128, 4, 4, 1, 3, 2, 1}, {256, 2, 4, 4, 3, 2, 1},
        {128, 3, 5, 1, 4, 2, 3},  // rows not filling the last workgroup, two earlier snapshots
        {96, 16, 2, 2, 2, 1, 2},
    };
    std::vector<parity_case> cases;
    for (const scan_row& r : rows) {
        cases.push_back({"scan_N" + std::to_string(r.N) + "_hd" + std::to_string(r.head_dim) + "_K" +
                             std::to_string(r.K),
                         [=](graph_run& g) { g.out = scan(g, r); }, 1e-6,
                         {"ssm_scan_" + std::to_string(r.N) + "_f32"}});
    }
    expect_parity(cases);
}

// Ids that name none of the state rows start their sequences from zero
// states: one past the rows, negative, and two whose offsets in 32-bit words
// wrap round to row 1 (2^25 rows of 1,920 words is 2^32 words). The reference
// is the CPU over the same rows and a zero row that those sequences name.
TEST(VkSsmScan, IdsOutsideTheStateRowsStartFromZeroStates) {
    const scan_row r = {128, 3, 5, 1, 4, 5, 2};
    const int64_t stored = 2;
    const int32_t vk_ids[] = {1, 2, -1, (1 << 25) + 1, 1 - (1 << 25)}, cpu_ids[] = {1, 2, 2, 2, 2};
    auto build = [&](int64_t state_rows, const int32_t* ids) {
        return [=](graph_run& g) {
            ovra_tensor* s = g.in(F32, r.N, r.head_dim, r.n_head, state_rows, [=](ovra_tensor* t, std::mt19937& rng) {
                // The stored rows the same on both backends, zeros after them.
                std::uniform_real_distribution<float> u(-1.0f, 1.0f);
                std::vector<float> v(ovra_nelements(t), 0.0f);
                for (int64_t i = 0; i < stored * t->ne[0] * t->ne[1] * t->ne[2]; i++) v[i] = u(rng);
                ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
            });
            ovra_tensor* x = g.in(F32, r.head_dim, r.n_head, r.n_tok, r.n_seq);
            ovra_tensor* dt = g.in(F32, r.n_head, r.n_tok, r.n_seq);
            ovra_tensor* A = g.in(F32, 1, r.n_head);
            ovra_tensor* B = g.in(F32, r.N, r.n_group, r.n_tok, r.n_seq);
            ovra_tensor* C = g.in(F32, r.N, r.n_group, r.n_tok, r.n_seq);
            ovra_tensor* it = g.in(I32, r.n_seq, 1, 1, 1, [=](ovra_tensor* t, std::mt19937&) {
                ovra_backend_tensor_set(t, ids, 0, r.n_seq * 4);
            });
            g.out = ovra_ssm_scan(g.ctx, s, x, dt, A, B, C, it, r.K);
        };
    };
    ovra_backend_t cpu = ovra_backend_cpu_init();
    const std::vector<float> ref = compute(cpu, build(stored + 1, cpu_ids));
    ovra_backend_free(cpu);
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    std::multiset<std::string> ran;
    const std::vector<float> got = compute(vk.backend, build(stored, vk_ids), &ran);
    ASSERT_FALSE(ref.empty());
    ASSERT_EQ(got.size(), ref.size());
    EXPECT_LT(nmse(got, ref), 1e-6);
    EXPECT_EQ(ran.count("ssm_scan_128_f32"), 1u);
}

// The module for devices without full-subgroup arithmetic (lavapipe registers
// the other one), swapped into the 128-state slot.
TEST(VkSsmScan, BasicModuleMatchesTheCpu) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    static vk_pipeline basic;
    ovra_vk_extra_registrations().push_back([](vk_device_struct& dev, vk_shader_load_pass& pass) {
        ovra_vk_request_pipeline(dev, pass, basic, "ssm_scan_basic_128", *ovra_vk_find_shader_module("ssm_scan_f32"), 8,
                                 sizeof(vk_op_ssm_scan_push_constants), {1, 1, 1}, {128, dev.subgroup_size, 128}, 1,
                                 true, true);
    });
    ovra_vk_load_shaders(vk.dev());
    ASSERT_NE(basic, nullptr);
    const scan_row r = {128, 3, 5, 1, 4, 2, 3};
    const graph_builder build = [=](graph_run& g) { g.out = scan(g, r); };
    std::swap(vk.dev()->pipeline_ssm_scan_128_f32, basic);
    std::multiset<std::string> ran;
    const std::vector<float> got = compute(vk.backend, build, &ran);
    std::swap(vk.dev()->pipeline_ssm_scan_128_f32, basic);
    ovra_vk_extra_registrations().pop_back();
    basic.reset();
    ovra_backend_t cpu = ovra_backend_cpu_init();
    const std::vector<float> ref = compute(cpu, build);
    ovra_backend_free(cpu);
    ASSERT_FALSE(ref.empty());
    ASSERT_EQ(got.size(), ref.size());
    EXPECT_LT(nmse(got, ref), 1e-6);
    EXPECT_EQ(ran.count("ssm_scan_basic_128"), 1u);
}

// One subgroup a row: 96 and 128 share 128-wide workgroups, 256 has its own.
TEST(VkSsmScan, WorkgroupsPerSequence) {
    ovra_context* ctx = ovra_init({16 * ovra_tensor_overhead(), nullptr, true});
    auto node = [&](int64_t N, int64_t head_dim, int64_t n_head, int64_t n_seq) {
        ovra_tensor* s = ovra_new_tensor_4d(ctx, F32, N, head_dim, n_head, n_seq);
        ovra_tensor* x = ovra_new_tensor_4d(ctx, F32, head_dim, n_head, 1, n_seq);
        ovra_tensor* n = ovra_new_tensor_1d(ctx, F32, 1);
        n->src[0] = s;
        n->src[1] = x;
        return n;
    };
    struct row {
        int64_t N, head_dim, n_head, n_seq;
        uint32_t sg;
        std::array<uint32_t, 3> elements;
    } rows[] = {
        {96, 64, 32, 1, 32, {512, 1, 1}},
        {128, 64, 32, 3, 32, {512, 3, 1}},
        {256, 64, 32, 1, 32, {256, 1, 1}},
        {128, 3, 5, 2, 8, {1, 2, 1}},
    };
    for (const row& r : rows) {
        EXPECT_EQ(ovra_vk_ssm_scan_elements(node(r.N, r.head_dim, r.n_head, r.n_seq), r.sg), r.elements) << r.N;
    }
    ovra_free(ctx);
}

// A decay per state value and a state size without a pipeline stay on the
// CPU instead of stopping the encoder.
TEST(VkSsmScan, SupportRefusesWhatTheEncoderCannotTake) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    const vk_device_struct& d = *vk.dev();
    ovra_context* ctx = ovra_init({64 * ovra_tensor_overhead(), nullptr, true});
    auto make = [&](int64_t N, int64_t A0) {
        const int64_t hd = 4, nh = 2, nt = 2, ns = 1;
        return ovra_ssm_scan(ctx, ovra_new_tensor_4d(ctx, F32, N, hd, nh, ns),
                             ovra_new_tensor_4d(ctx, F32, hd, nh, nt, ns), ovra_new_tensor_3d(ctx, F32, nh, nt, ns),
                             ovra_new_tensor_2d(ctx, F32, A0, nh), ovra_new_tensor_4d(ctx, F32, N, 1, nt, ns),
                             ovra_new_tensor_4d(ctx, F32, N, 1, nt, ns), ovra_new_tensor_1d(ctx, I32, ns), 1);
    };
    EXPECT_TRUE(ovra_vk_device_supports_op(d, make(128, 1)));
    EXPECT_FALSE(ovra_vk_device_supports_op(d, make(128, 128)));  // decay per state value
    EXPECT_FALSE(ovra_vk_device_supports_op(d, make(64, 1)));
    ovra_free(ctx);
}
