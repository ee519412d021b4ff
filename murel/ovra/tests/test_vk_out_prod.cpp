// The outer product on the Vulkan backend (lavapipe, validation layer) against
// the CPU backend.
#include "ovra-vulkan/vk-ops.h"
#include "vk_parity.h"

#include "../src/ovra-impl.h"

using namespace vk_parity;

namespace {

const ovra_type F32 = OVRA_TYPE_F32;

}  // namespace

TEST(VkOutProd, MatchesTheCpu) {
    std::vector<parity_case> cases;
    cases.push_back({"out_prod_plain", [](graph_run& g) { g.out = ovra_out_prod(g.ctx, g.in(F32, 33, 17), g.in(F32, 21, 17)); },
                     1e-10, {"out_prod_f32"}});
    // b's batches repeat a's (2 -> 4 and 1 -> 3).
    cases.push_back({"out_prod_broadcast",
                     [](graph_run& g) { g.out = ovra_out_prod(g.ctx, g.in(F32, 9, 5, 2, 1), g.in(F32, 13, 5, 4, 3)); },
                     1e-10, {"out_prod_f32"}});
    // 280,000 results: the workgroups fold over y and z.
    cases.push_back({"out_prod_folded", [](graph_run& g) { g.out = ovra_out_prod(g.ctx, g.in(F32, 700, 3), g.in(F32, 400, 3)); },
                     1e-10, {"out_prod_f32"}});
    // Operands that start inside their tensors: the offsets word carries them.
    cases.push_back({"out_prod_views",
                     [](graph_run& g) {
                         ovra_tensor* a = ovra_view_2d(g.ctx, g.in(F32, 200), 11, 7, 11 * 4, 3 * 4);
                         ovra_tensor* b = ovra_view_2d(g.ctx, g.in(F32, 200), 6, 7, 6 * 4, 5 * 4);
                         g.out = ovra_out_prod(g.ctx, a, b);
                     },
                     1e-10, {"out_prod_f32"}});
    expect_parity(cases);
}

TEST(VkOutProd, SupportTable) {
    vk_device_struct d;
    d.properties.limits.maxStorageBufferRange = UINT32_MAX;
    d.properties.limits.minStorageBufferOffsetAlignment = 64;
    ovra_context* c = ovra_init({16 * ovra_tensor_overhead(), nullptr, true});
    ovra_tensor* a = ovra_new_tensor_2d(c, F32, 8, 5);
    ovra_tensor* b = ovra_new_tensor_2d(c, F32, 6, 5);
    const struct {
        const char* name;
        ovra_tensor* node;
        bool expected;
    } rows[] = {
        {"f32", ovra_out_prod(c, a, b), true},
        {"f16 factor", ovra_out_prod(c, ovra_new_tensor_2d(c, OVRA_TYPE_F16, 8, 5), b), false},
        // b read through a transposed view is not contiguous.
        {"strided b", ovra_out_prod(c, a, ovra_transpose(c, ovra_new_tensor_2d(c, F32, 5, 6))), false},
    };
    for (const auto& r : rows) EXPECT_EQ(ovra_vk_device_supports_op(d, r.node), r.expected) << r.name;
    ovra_free(c);
}
