// The batched triangular solve on the Vulkan backend (lavapipe, validation
// layer) against the CPU backend, its keyed pipelines and their constants.
#include "ovra-vulkan/vk-ops-solve.h"
#include "vk_parity.h"

using namespace vk_parity;

namespace {

const ovra_type F32 = OVRA_TYPE_F32;

// A well-conditioned lower triangle; the upper part is noise the solve must not read.
void fill_triangular(ovra_tensor* t, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const int64_t n = t->ne[0];
    std::vector<float> v(ovra_nelements(t));
    for (size_t m = 0; m < v.size(); m += n * n) {
        for (int64_t i = 0; i < n; i++) {
            for (int64_t j = 0; j < n; j++) v[m + i * n + j] = j == i ? 2.0f + u(rng) * 0.5f : u(rng) * 0.3f;
        }
    }
    ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
}

ovra_tensor* solve(graph_run& g, int64_t N, int64_t K, int64_t b2, int64_t b3) {
    ovra_tensor* a = g.in(F32, N, N, b2, b3, fill_triangular);
    ovra_tensor* b = g.in(F32, K, N, b2, b3);
    ovra_tensor* x = ovra_new_tensor_4d(g.ctx, F32, K, N, b2, b3);
    x->op = OVRA_OP_SOLVE_TRI;
    x->src[0] = a;
    x->src[1] = b;
    return x;
}

}  // namespace

TEST(VkSolveTri, MatchesTheCpu) {
    struct row {
        int64_t N, K, b2, b3;
    } rows[] = {{16, 1, 2, 1}, {16, 100, 1, 2}, {24, 200, 2, 1}, {5, 3, 3, 2}};
    std::vector<parity_case> cases;
    for (const row& r : rows) {
        cases.push_back({"N" + std::to_string(r.N) + "_K" + std::to_string(r.K),
                         [=](graph_run& g) { g.out = solve(g, r.N, r.K, r.b2, r.b3); }, 1e-6, {"solve_tri_f32"}});
    }
    expect_parity(cases);
}

// The workgroup is at least 128 wide and covers K; BATCH_N rows of N + K fill
// the shared memory.
TEST(VkSolveTri, Constants) {
    struct row {
        uint32_t shmem, N, K;
        std::array<uint32_t, 5> constants;
    } rows[] = {
        {32768, 64, 100, {0, 64, 100, 49, 128}},
        {32768, 64, 200, {0, 64, 200, 31, 256}},
        {32768, 64, 1, {0, 64, 1, 126, 128}},
        {32768, 64, 32, {0, 64, 32, 85, 128}},
    };
    for (const row& r : rows) EXPECT_EQ(ovra_vk_solve_tri_constants(r.shmem, r.N, r.K), r.constants) << r.K;
}

// No key exists until a node asks; asking inserts one entry a problem size.
TEST(VkSolveTri, KeysAreInsertedOnDemand) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    vk_device_struct& d = *vk.dev();
    EXPECT_TRUE(d.pipeline_solve_tri_f32.empty());
    graph_run g;
    ovra_tensor* x = solve(g, 8, 4, 1, 1);
    ovra_tensor* y = solve(g, 8, 4, 2, 1);
    ovra_tensor* z = solve(g, 8, 5, 1, 1);
    const vk_pipeline px = ovra_vk_solve_tri_get_pipeline(d, x->src[0], x->src[1], x);
    EXPECT_EQ(ovra_vk_solve_tri_get_pipeline(d, y->src[0], y->src[1], y), px);
    EXPECT_NE(ovra_vk_solve_tri_get_pipeline(d, z->src[0], z->src[1], z), px);
    EXPECT_EQ(d.pipeline_solve_tri_f32.size(), 2u);
    // Shapes the solve does not take stay on the CPU.
    ovra_tensor* wide = solve(g, 8, 2048, 1, 1);
    EXPECT_FALSE(ovra_vk_device_supports_op(d, wide));
    ovra_tensor* bad = ovra_new_tensor_2d(g.ctx, F32, 4, 6);
    bad->op = OVRA_OP_SOLVE_TRI;
    bad->src[0] = x->src[0];
    bad->src[1] = ovra_new_tensor_2d(g.ctx, F32, 4, 6);
    EXPECT_FALSE(ovra_vk_device_supports_op(d, bad));
    EXPECT_TRUE(ovra_vk_device_supports_op(d, x));
}
