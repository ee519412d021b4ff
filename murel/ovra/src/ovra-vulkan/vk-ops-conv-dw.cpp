// Depthwise 2-D convolution on the Vulkan backend: pipelines, selection,
// record and support rule.
#include "vk-ops.h"
#include "ovra-vulkan-shaders.h"

#include <algorithm>

// Runs depthwise 2-D convolutions whose input and kernel share one of two memory layouts, planar
// or channels innermost, with an f32 or f16 kernel. Everything hinges on a small form number
// computed from types and strides: the support rule rejects a node without a form, and the record
// step uses the same number to pick one of the four pipelines requested here. The push constants
// hold sizes and op parameters but no strides or offsets, so the support rule must settle layout
// and alignment beforehand.
void ovra_vk_register_conv_dw_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    const struct {
        vk_pipeline& slot;
        const char* name;
    } rows[] = {{d.pipeline_conv2d_dw_whcn_f32, "conv2d_dw_whcn_f32"},
                {d.pipeline_conv2d_dw_cwhn_f32, "conv2d_dw_cwhn_f32"},
                {d.pipeline_conv2d_dw_whcn_f16_f32, "conv2d_dw_whcn_f16_f32"},
                {d.pipeline_conv2d_dw_cwhn_f16_f32, "conv2d_dw_cwhn_f16_f32"}};
    for (const auto& r : rows) {
        const ovra_vk_shader_module* m = ovra_vk_find_shader_module(r.name);
        if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", r.name);
        ovra_vk_request_pipeline(d, pass, r.slot, r.name, *m, 3, sizeof(vk_op_conv2d_dw_push_constants), {512, 1, 1},
                                 {}, 1);
    }
}

// Planar kernels {KW, KH, 1, C} go with planar input; kernels with channels
// innermost go with channel-innermost input.
static bool planar(const ovra_tensor* t) { return ovra_is_contiguous(t); }

// Input {W, H, C, N} stored as {C, W, H, N}.
static bool input_channels_innermost(const ovra_tensor* t) {
    // For f32 with W = 8, H = 4 and C = 3 the strides must be nb[2] = 4, nb[0] = 12, nb[1] = 96
    // and nb[3] = 384. Any gap between rows or batches fails the test, since the shader is told no
    // strides.
    const size_t ts = ovra_type_size(t->type);
    const int64_t c = t->ne[2];
    return t->nb[2] == ts && t->nb[0] == ts * c && t->nb[1] == ts * c * t->ne[0] &&
           t->nb[3] == ts * c * t->ne[0] * t->ne[1];
}

// Kernels {KW, KH, 1, C} stored as {C, KW, KH}.
static bool kernel_channels_innermost(const ovra_tensor* t) {
    // An f16 kernel of 3 by 3 with 16 channels passes with nb[3] = 2, nb[0] = 32 and nb[1] = 96.
    const size_t ts = ovra_type_size(t->type);
    const int64_t c = t->ne[3];
    return t->ne[2] == 1 && t->nb[3] == ts && t->nb[0] == ts * c && t->nb[1] == ts * c * t->ne[0];
}

// 0 planar, 1 channels innermost, -1 no form; plus 2 for an f16 kernel.
static int conv_dw_form(const ovra_tensor* node) {
    const ovra_tensor* k = node->src[0];
    const ovra_tensor* x = node->src[1];
    if (x->type != OVRA_TYPE_F32 || node->type != OVRA_TYPE_F32) return -1;
    if (k->type != OVRA_TYPE_F32 && k->type != OVRA_TYPE_F16) return -1;
    const int f16 = k->type == OVRA_TYPE_F16 ? 2 : 0;
    if (planar(x) && planar(k)) return f16;
    // Both tensors must agree on the layout; a planar input with a channels-innermost kernel, or
    // the reverse, has no pipeline and falls through to -1.
    if (input_channels_innermost(x) && kernel_channels_innermost(k)) return f16 + 1;
    return -1;
}

// The case values are those built by conv_dw_form, so an f16 kernel with channels innermost gives
// 2 + 1 = 3. A null result means the node has no form, which the support rule refuses up front.
static vk_pipeline conv_dw_pipeline(const vk_device_struct& d, const ovra_tensor* node) {
    switch (conv_dw_form(node)) {
        case 0: return d.pipeline_conv2d_dw_whcn_f32;
        case 1: return d.pipeline_conv2d_dw_cwhn_f32;
        case 2: return d.pipeline_conv2d_dw_whcn_f16_f32;
        case 3: return d.pipeline_conv2d_dw_cwhn_f16_f32;
        default: return nullptr;
    }
}

void ovra_vk_conv_2d_dw(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* node) {
    const ovra_tensor* k = node->src[0];
    const ovra_tensor* x = node->src[1];
    const int32_t* op = node->op_params;
    // These casts drop high bits silently; the support rule's UINT32_MAX bounds on input and
    // result keep the element count and the image sizes exact.
    vk_op_conv2d_dw_push_constants pc = {(uint32_t)ovra_nelements(node), (uint32_t)node->ne[3], (uint32_t)node->ne[2],
                                         (uint32_t)node->ne[0],          (uint32_t)node->ne[1], (uint32_t)x->ne[0],
                                         (uint32_t)x->ne[1],             (uint32_t)k->ne[0],    (uint32_t)k->ne[1],
                                         op[0], op[1], op[2], op[3], op[4], op[5]};
    OVRA_ASSERT(k->ne[3] == pc.channels);
    OVRA_ASSERT(x->ne[3] == pc.batches);
    ovra_vk_op_f32(ctx, subctx, k, x, nullptr, nullptr, node, node->op, std::move(pc),
                   conv_dw_pipeline(*ctx->device, node));
}

bool ovra_vk_conv_dw_supports_op(const vk_device_struct& d, const ovra_tensor* op) {
    const ovra_tensor* k = op->src[0];
    const ovra_tensor* x = op->src[1];
    if (conv_dw_form(op) < 0 || !ovra_is_contiguous(op)) return false;
    // The shapes the encoder asserts, and one kernel per channel.
    if (k->ne[3] != op->ne[2] || x->ne[3] != op->ne[3] || x->ne[2] != op->ne[2] || k->ne[2] != 1) return false;
    // The record carries no offsets.
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    for (const ovra_tensor* t : {k, x, op}) {
        // view_offs counts only for views; a tensor without view_src is treated as starting at
        // offset 0.
        if ((t->view_src ? t->view_offs : 0) % align != 0) return false;
    }
    return ovra_nelements(x) <= UINT32_MAX && ovra_nelements(op) <= UINT32_MAX;
}
