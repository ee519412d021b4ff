// The hyper-connections' mixing matrices on the Vulkan backend against the
// CPU backend: lavapipe is made to run subgroups of 16 (its vector width set
// to 512 bits before the device exists), which the pipeline needs; and the
// pipeline's registration over capability records.
#include "ovra-vulkan/vk-ops.h"
#include "vk_parity.h"

#include <cstdlib>

using namespace vk_parity;

namespace {

const ovra_type F32 = OVRA_TYPE_F32;
const int64_t MIX = 24;  // four streams: 4 + 4 + 16 mixes a token

// Before any test builds the device.
const int wide_vectors = setenv("LP_NATIVE_VECTOR_WIDTH", "512", 1);

}  // namespace

TEST(VkHcComb, MatchesTheCpu) {
    ASSERT_EQ(wide_vectors, 0);
    {
        vk_backend vk;
        ASSERT_NE(vk.backend, nullptr);
        ASSERT_EQ(vk.dev()->subgroup_size, 16u);
        ASSERT_NE(vk.dev()->pipeline_dsv4_hc_comb_f32, nullptr);
    }
    std::vector<parity_case> cases;
    // 1 token (one subgroup of a workgroup live), 5 (a second, partly live workgroup), 37.
    for (int64_t t : {1, 5, 37}) {
        for (int32_t iters : {1, 20}) {
            cases.push_back({"t" + std::to_string(t) + "_iter" + std::to_string(iters),
                             [=](graph_run& g) {
                                 g.out = ovra_dsv4_hc_comb(g.ctx, g.in(F32, MIX, t), g.in(F32, 3), g.in(F32, MIX),
                                                           1e-6f, iters);
                             },
                             1e-6, {"dsv4_hc_comb_f32"}});
        }
    }
    // Mixes as a strided view at an offset, a scale vector longer than three, a larger eps.
    cases.push_back({"view",
                     [](graph_run& g) {
                         ovra_tensor* m = ovra_view_2d(g.ctx, g.in(F32, MIX + 7, 9), MIX, 9, (MIX + 7) * 4, 3 * 4);
                         g.out = ovra_dsv4_hc_comb(g.ctx, m, g.in(F32, 5), g.in(F32, MIX), 1e-2f, 3);
                     },
                     1e-6, {"dsv4_hc_comb_f32"}});
    expect_parity(cases);
}

TEST(VkHcComb, Registration) {
    const struct {
        uint32_t sg;
        bool shuffle, full;
        uint32_t denominator;  // 0: not registered
    } rows[] = {
        {8, true, true, 0},    // a matrix needs sixteen lanes
        {16, true, true, 4},   //
        {32, true, true, 8},   // two matrices a subgroup, four subgroups a workgroup
        {64, true, true, 16},  //
        {32, false, true, 0},  // no shuffles
        {32, true, false, 0},  // full subgroups cannot be required
    };
    for (const auto& r : rows) {
        vk_device_struct d;
        d.subgroup_size = r.sg;
        d.subgroup_basic = true;
        d.subgroup_shuffle = r.shuffle;
        d.subgroup_require_full_support = r.full;
        vk_shader_load_pass pass;
        ovra_vk_register_hc_pipelines(d, pass);
        SCOPED_TRACE(std::to_string(r.sg) + " " + std::to_string(r.shuffle) + std::to_string(r.full));
        ASSERT_EQ(d.pipeline_dsv4_hc_comb_f32 != nullptr, r.denominator != 0);
        if (r.denominator == 0) continue;
        EXPECT_EQ(d.pipeline_dsv4_hc_comb_f32->wg_denoms[0], r.denominator);
        EXPECT_EQ(d.pipeline_dsv4_hc_comb_f32->name, "dsv4_hc_comb_f32");
    }
}
