// Depthwise 2-D convolution on the Vulkan backend (lavapipe, validation layer)
// against the CPU backend.
#include "ovra-vulkan/vk-ops.h"
#include "vk_parity.h"

#include "../src/ovra-impl.h"

using namespace vk_parity;

namespace {

const ovra_type F32 = OVRA_TYPE_F32;
const ovra_type F16 = OVRA_TYPE_F16;

struct dw_params {
    int s0, s1, p0, p1, d0, d1;
};

// No graph builder makes this node: made as the CPU reads it. Kernel
// {KW, KH, 1, C}, input {W, H, C, N}; the result is {OW, OH, C, N} in the
// input's layout.
ovra_tensor* conv_2d_dw(ovra_context* ctx, ovra_tensor* k, ovra_tensor* x, dw_params p) {
    const int64_t ow = (x->ne[0] + 2 * p.p0 - p.d0 * (k->ne[0] - 1) - 1) / p.s0 + 1;
    const int64_t oh = (x->ne[1] + 2 * p.p1 - p.d1 * (k->ne[1] - 1) - 1) / p.s1 + 1;
    ovra_tensor* r = ovra_new_tensor_4d(ctx, F32, ow, oh, x->ne[2], x->ne[3]);
    r->op = OVRA_OP_CONV_2D_DW;
    r->src[0] = k;
    r->src[1] = x;
    const int32_t params[6] = {p.s0, p.s1, p.p0, p.p1, p.d0, p.d1};
    for (int i = 0; i < 6; i++) ovra_set_op_params_i32(r, i, params[i]);
    return r;
}

}  // namespace

TEST(VkConvDw, MatchesTheCpu) {
    std::vector<parity_case> cases;
    const dw_params forms[] = {{1, 1, 1, 1, 1, 1}, {2, 1, 0, 2, 1, 2}};
    for (ovra_type kt : {F32, F16}) {
        const std::string suffix = kt == F16 ? "_f16_f32" : "_f32";
        for (int f = 0; f < 2; f++) {
            const dw_params p = forms[f];
            const std::string tag = std::string(ovra_type_name(kt)) + "_" + std::to_string(f);
            cases.push_back({"whcn_" + tag,
                             [=](graph_run& g) { g.out = conv_2d_dw(g.ctx, g.in(kt, 3, 3, 1, 10), g.in(F32, 17, 13, 10, 2), p); },
                             1e-10, {"conv2d_dw_whcn" + suffix}});
            // Channels innermost in kernel and input (10 channels: the CPU's vector and scalar tails).
            cases.push_back({"cwhn_" + tag,
                             [=](graph_run& g) {
                                 ovra_tensor* k = ovra_permute(g.ctx, g.in(kt, 10, 1, 3, 3), 3, 2, 0, 1);
                                 ovra_tensor* x = ovra_permute(g.ctx, g.in(F32, 10, 17, 13, 2), 2, 0, 1, 3);
                                 g.out = conv_2d_dw(g.ctx, k, x, p);
                             },
                             1e-10, {"conv2d_dw_cwhn" + suffix}});
        }
    }
    expect_parity(cases);
}

TEST(VkConvDw, SupportTable) {
    vk_device_struct d;
    d.properties.limits.maxStorageBufferRange = UINT32_MAX;
    d.properties.limits.minStorageBufferOffsetAlignment = 64;
    ovra_context* c = ovra_init({32 * ovra_tensor_overhead(), nullptr, true});
    ovra_tensor* k = ovra_new_tensor_4d(c, F32, 3, 3, 1, 4);
    ovra_tensor* x = ovra_new_tensor_4d(c, F32, 9, 8, 4, 1);
    const dw_params p = {1, 1, 1, 1, 1, 1};
    // Input with its height innermost: neither planar nor channels innermost.
    ovra_tensor* hwcn = ovra_permute(c, ovra_new_tensor_4d(c, F32, 8, 9, 4, 1), 1, 0, 2, 3);
    const struct {
        const char* name;
        ovra_tensor* node;
        bool expected;
    } rows[] = {
        {"whcn", conv_2d_dw(c, k, x, p), true},
        {"f16 kernel", conv_2d_dw(c, ovra_new_tensor_4d(c, F16, 3, 3, 1, 4), x, p), true},
        {"bf16 kernel", conv_2d_dw(c, ovra_new_tensor_4d(c, OVRA_TYPE_BF16, 3, 3, 1, 4), x, p), false},
        {"f16 input", conv_2d_dw(c, k, ovra_new_tensor_4d(c, F16, 9, 8, 4, 1), p), false},
        {"other layout", conv_2d_dw(c, k, hwcn, p), false},
        {"planar kernel, channel-innermost input",
         conv_2d_dw(c, k, ovra_permute(c, ovra_new_tensor_4d(c, F32, 4, 9, 8, 1), 2, 0, 1, 3), p), false},
        {"kernel count not the channels", conv_2d_dw(c, ovra_new_tensor_4d(c, F32, 3, 3, 1, 3), x, p), false},
    };
    for (const auto& r : rows) EXPECT_EQ(ovra_vk_device_supports_op(d, r.node), r.expected) << r.name;
    ovra_free(c);
}
