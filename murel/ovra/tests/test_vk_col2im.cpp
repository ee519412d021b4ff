// Column folding on the Vulkan backend (lavapipe, validation layer) against
// the CPU backend.
#include "ovra-vulkan/vk-ops.h"
#include "vk_parity.h"

#include "../src/ovra-impl.h"

using namespace vk_parity;

namespace {

const ovra_type F32 = OVRA_TYPE_F32;

// No graph builder makes this node: made as the CPU reads it. Columns
// {K * C, L} fold into {T, C}.
ovra_tensor* col2im_1d(ovra_context* ctx, ovra_tensor* cols, int64_t t_out, int stride, int channels, int pad,
                       ovra_type dst_type, int64_t rows = 0) {
    ovra_tensor* r = ovra_new_tensor_2d(ctx, dst_type, t_out, rows > 0 ? rows : channels);
    r->op = OVRA_OP_COL2IM_1D;
    r->src[0] = cols;
    ovra_set_op_params_i32(r, 0, stride);
    ovra_set_op_params_i32(r, 1, channels);
    ovra_set_op_params_i32(r, 2, pad);
    return r;
}

}  // namespace

TEST(VkCol2im, MatchesTheCpu) {
    std::vector<parity_case> cases;
    for (ovra_type t : {F32, OVRA_TYPE_F16, OVRA_TYPE_BF16}) {
        const std::string name = std::string("col2im_") + ovra_type_name(t);
        const std::string pipeline = std::string("col2im_1d_") + ovra_type_name(t);
        // K 5, C 3, L 40; strides below and above the kernel width, with padding.
        for (int stride : {1, 3, 7}) {
            for (int pad : {0, 2}) {
                const int64_t t_out = 39 * stride + 5 - 2 * pad;
                cases.push_back({name + "_s" + std::to_string(stride) + "_p" + std::to_string(pad),
                                 [=](graph_run& g) { g.out = col2im_1d(g.ctx, g.in(t, 15, 40), t_out, stride, 3, pad, t); },
                                 t == F32 ? 1e-12 : 1e-5, {pipeline}});
            }
        }
        // Columns that start inside their tensor: the source offset word carries them.
        cases.push_back({name + "_view",
                         [=](graph_run& g) {
                             ovra_tensor* base = g.in(t, 15 * 20 + 3);
                             ovra_tensor* cols = ovra_view_2d(g.ctx, base, 15, 20, 15 * ovra_type_size(t), 3 * ovra_type_size(t));
                             g.out = col2im_1d(g.ctx, cols, 19 * 2 + 5, 2, 3, 0, t);
                         },
                         t == F32 ? 1e-12 : 1e-5, {pipeline}});
    }
    expect_parity(cases);
}

TEST(VkCol2im, PositionsPastTheXLimitFoldIntoZ) {
    vk_device_struct d;
    d.properties.limits.maxComputeWorkGroupCount[0] = 65535;
    EXPECT_EQ(ovra_vk_col2im_elements(d, 1000, 3), (std::array<uint32_t, 3>{1000, 3, 1}));
    EXPECT_EQ(ovra_vk_col2im_elements(d, 65535 * 256, 2), (std::array<uint32_t, 3>{65535 * 256, 2, 1}));
    // 65,536 groups of 256: two z slices of 32,768 groups.
    EXPECT_EQ(ovra_vk_col2im_elements(d, 65536 * 256, 2), (std::array<uint32_t, 3>{32768 * 256, 2, 2}));
}

TEST(VkCol2im, SupportTable) {
    vk_device_struct d;
    d.properties.limits.maxStorageBufferRange = UINT32_MAX;
    d.properties.limits.minStorageBufferOffsetAlignment = 64;
    d.properties.limits.maxComputeWorkGroupCount[1] = 65535;
    ovra_context* c = ovra_init({16 * ovra_tensor_overhead(), nullptr, true});
    ovra_tensor* cols = ovra_new_tensor_2d(c, F32, 15, 40);
    const struct {
        const char* name;
        ovra_tensor* node;
        bool expected;
    } rows[] = {
        {"f32", col2im_1d(c, cols, 44, 1, 3, 0, F32), true},
        {"stride 0", col2im_1d(c, cols, 44, 0, 3, 0, F32), false},
        // Three result rows: a result without elements is taken on any device.
        {"no channels", col2im_1d(c, cols, 44, 1, 0, 0, F32, 3), false},
        {"f16 result of f32 columns", col2im_1d(c, cols, 44, 1, 3, 0, OVRA_TYPE_F16), false},
        {"result rows not the channels", col2im_1d(c, cols, 44, 1, 3, 0, F32, 4), false},
        {"i32 columns", col2im_1d(c, ovra_new_tensor_2d(c, OVRA_TYPE_I32, 15, 40), 44, 1, 3, 0, OVRA_TYPE_I32), false},
    };
    for (const auto& r : rows) EXPECT_EQ(ovra_vk_device_supports_op(d, r.node), r.expected) << r.name;
    ovra_free(c);
}
