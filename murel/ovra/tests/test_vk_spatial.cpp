// Timestep embedding and pooling on the Vulkan backend (lavapipe, validation
// layer) against the CPU backend.
#include "ovra-vulkan/vk-ops.h"
#include "vk_parity.h"

#include "../src/ovra-impl.h"

using namespace vk_parity;

namespace {

const ovra_type F32 = OVRA_TYPE_F32;

// No graph builder makes this node: made as the CPU reads it.
ovra_tensor* timestep_embedding(ovra_context* ctx, ovra_tensor* t, int dim, int max_period) {
    ovra_tensor* r = ovra_new_tensor_2d(ctx, F32, dim + dim % 2, t->ne[0]);
    r->op = OVRA_OP_TIMESTEP_EMBEDDING;
    r->src[0] = t;
    ovra_set_op_params_i32(r, 0, dim);
    ovra_set_op_params_i32(r, 1, max_period);
    return r;
}

// Kernel {K, Cout, Cin}, input {L, Cin}: the CPU's layout.
ovra_tensor* conv_transpose_1d(ovra_context* ctx, ovra_tensor* k, ovra_tensor* x, int stride) {
    ovra_tensor* r = ovra_new_tensor_2d(ctx, F32, (x->ne[0] - 1) * stride + k->ne[0], k->ne[1]);
    r->op = OVRA_OP_CONV_TRANSPOSE_1D;
    r->src[0] = k;
    r->src[1] = x;
    ovra_set_op_params_i32(r, 0, stride);
    return r;
}

// Timesteps in [0, 1000).
void fill_steps(ovra_tensor* t, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(0.0f, 1000.0f);
    std::vector<float> v(ovra_nelements(t));
    for (auto& x : v) x = u(rng);
    ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
}

}  // namespace

TEST(VkSpatial, MatchesTheCpu) {
    std::vector<parity_case> cases;
    for (int dim : {256, 601}) {
        cases.push_back({"timestep_embedding_" + std::to_string(dim),
                         [=](graph_run& g) { g.out = timestep_embedding(g.ctx, g.in(F32, 7, 1, 1, 1, fill_steps), dim, 10000); },
                         1e-6, {"timestep_embedding_f32"}});
    }
    for (int stride : {1, 3}) {
        cases.push_back({"conv_transpose_1d_s" + std::to_string(stride),
                         [=](graph_run& g) { g.out = conv_transpose_1d(g.ctx, g.in(F32, 5, 6, 7), g.in(F32, 40, 7), stride); },
                         1e-6, {"conv_transpose_1d_f32"}});
    }
    for (ovra_op_pool kind : {OVRA_OP_POOL_MAX, OVRA_OP_POOL_AVG}) {
        const std::string k = kind == OVRA_OP_POOL_MAX ? "max" : "avg";
        // Windows below and at least 8 wide, with padding.
        for (int k0 : {3, 8}) {
            cases.push_back({"pool1d_" + k + "_k" + std::to_string(k0),
                             [=](graph_run& g) { g.out = ovra_pool_1d(g.ctx, g.in(F32, 50, 6, 2), kind, k0, 2, 1); },
                             1e-6, {"pool1d_f32"}});
            // Windows as wide as lavapipe's subgroup take the subgroup form.
            cases.push_back({"pool2d_" + k + "_k" + std::to_string(k0),
                             [=](graph_run& g) {
                                 g.out = ovra_pool_2d(g.ctx, g.in(F32, 37, 29, 3, 2), kind, k0, 3, 2, 1, 1, 1);
                             },
                             1e-6, {k0 >= 8 ? "pool2d_subgroup_f32" : "pool2d_f32"}});
        }
    }
    expect_parity(cases);
}

// Windows wider than the subgroup, odd sizes, padding and many outputs.
TEST(VkSpatial, SubgroupPoolingMatchesTheCpu) {
    std::vector<parity_case> cases;
    for (ovra_op_pool kind : {OVRA_OP_POOL_MAX, OVRA_OP_POOL_AVG}) {
        const std::string k = kind == OVRA_OP_POOL_MAX ? "max" : "avg";
        cases.push_back({"pool2d_subgroup_" + k + "_k13x5",
                         [=](graph_run& g) { g.out = ovra_pool_2d(g.ctx, g.in(F32, 61, 23, 4, 3), kind, 13, 5, 3, 2, 6, 2); },
                         1e-10, {"pool2d_subgroup_f32"}});
        cases.push_back({"pool2d_subgroup_" + k + "_k8x1",
                         [=](graph_run& g) { g.out = ovra_pool_2d(g.ctx, g.in(F32, 400, 300, 2, 1), kind, 8, 1, 1, 1, 0, 0); },
                         1e-10, {"pool2d_subgroup_f32"}});
    }
    expect_parity(cases);
}

TEST(VkSpatial, SubgroupPoolingSelection) {
    vk_device_struct d;
    d.subgroup_size = 8;
    d.properties.limits.maxComputeWorkGroupCount[0] = 65535;
    d.pipeline_pool2d_f32 = std::make_shared<vk_pipeline_struct>();
    ovra_context* c = ovra_init({8 * ovra_tensor_overhead(), nullptr, true});
    ovra_tensor* x = ovra_new_tensor_4d(c, F32, 40, 40, 2, 1);
    ovra_tensor* k8 = ovra_pool_2d(c, x, OVRA_OP_POOL_MAX, 8, 2, 1, 1, 0, 0);
    ovra_tensor* k7 = ovra_pool_2d(c, x, OVRA_OP_POOL_MAX, 7, 9, 1, 1, 0, 0);
    // Without the subgroup pipeline every window takes the plain one.
    EXPECT_EQ(ovra_vk_pool2d_pipeline(d, k8), d.pipeline_pool2d_f32);
    d.pipeline_pool2d_subgroup_f32 = std::make_shared<vk_pipeline_struct>();
    EXPECT_EQ(ovra_vk_pool2d_pipeline(d, k8), d.pipeline_pool2d_subgroup_f32);
    EXPECT_EQ(ovra_vk_pool2d_pipeline(d, k7), d.pipeline_pool2d_f32);
    // 16 outputs a workgroup of 128 at subgroup 8; 2^24 outputs: 1,048,576 groups in 17 rows.
    EXPECT_EQ(ovra_vk_pool2d_subgroup_elements(d, 1000), (std::array<uint32_t, 3>{63, 1, 1}));
    EXPECT_EQ(ovra_vk_pool2d_subgroup_elements(d, 1u << 24), (std::array<uint32_t, 3>{61681, 17, 1}));
    ovra_free(c);
}

TEST(VkSpatial, PoolWorkgroupsFoldIntoY) {
    vk_device_struct d;
    d.properties.limits.maxComputeWorkGroupCount[0] = 65535;
    EXPECT_EQ(ovra_vk_pool2d_elements(d, 1000), (std::array<uint32_t, 3>{2, 1, 1}));
    // 2^31 outputs: 4,194,304 groups of 512 in 65 rows of 64,528.
    EXPECT_EQ(ovra_vk_pool2d_elements(d, 1u << 31), (std::array<uint32_t, 3>{64528, 65, 1}));
}
