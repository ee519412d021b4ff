// Column folding (col2im, 1-D) on the Vulkan backend: pipelines, record,
// dispatch size and support rule.
#include "vk-ops.h"
#include "ovra-vulkan-shaders.h"

#include <algorithm>

// Folds columns back into a 1-D signal on the GPU for f32, f16 and bf16 data. Registration
// requests one pipeline per type and aborts when an embedded module is absent. The support rule
// has to admit a node before it is recorded: the record step divides by the channel count and
// narrows sizes to 32 bits without checking either again. The dispatch size is worked out
// separately, on the same group width of 256 that registration requests.
void ovra_vk_register_col2im_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    const struct {
        vk_pipeline& slot;
        const char* name;
    } rows[] = {{d.pipeline_col2im_1d_f32, "col2im_1d_f32"},
                {d.pipeline_col2im_1d_f16, "col2im_1d_f16"},
                {d.pipeline_col2im_1d_bf16, "col2im_1d_bf16"}};
    for (const auto& r : rows) {
        const ovra_vk_shader_module* m = ovra_vk_find_shader_module(r.name);
        if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", r.name);
        ovra_vk_request_pipeline(d, pass, r.slot, r.name, *m, 2, sizeof(vk_op_col2im_1d_push_constants), {256, 1, 1},
                                 {}, 1, true);
    }
}

std::array<uint32_t, 3> ovra_vk_col2im_elements(const vk_device_struct& d, uint32_t t_out, uint32_t channels) {
    const uint32_t w = 256, max0 = d.properties.limits.maxComputeWorkGroupCount[0];
    const uint32_t g = (t_out + w - 1) / w;
    if (g <= max0) return {t_out, channels, 1};
    // Groups beyond the x limit are spread over z. With a limit of 65535, a t_out of 20,000,000
    // needs 78125 groups, so z is 2 and x becomes 256 * 39063 = 10,000,128 elements; rounding up
    // keeps x times z from falling short of t_out.
    const uint32_t z = (g + max0 - 1) / max0;
    return {w * ((g + z - 1) / z), channels, z};
}

void ovra_vk_col2im_1d(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* node) {
    const ovra_tensor* src0 = node->src[0];
    const int32_t* op = node->op_params;
    const vk_device_struct& d = *ctx->device;
    // Any type other than f16 and bf16 lands on the f32 pipeline, so it is the support rule that
    // keeps other types out.
    const vk_pipeline& pipeline = src0->type == OVRA_TYPE_F16    ? d.pipeline_col2im_1d_f16
                                  : src0->type == OVRA_TYPE_BF16 ? d.pipeline_col2im_1d_bf16
                                                                 : d.pipeline_col2im_1d_f32;
    vk_op_col2im_1d_push_constants pc = {(uint32_t)node->ne[0],
                                         (uint32_t)op[1],
                                         (uint32_t)src0->ne[0],
                                         (uint32_t)src0->ne[1],
                                         (uint32_t)(src0->ne[0] / op[1]),
                                         (uint32_t)op[0],
                                         (uint32_t)op[2],
                                         0};
    ovra_vk_op_f32(ctx, subctx, src0, nullptr, nullptr, nullptr, node, node->op, std::move(pc), pipeline);
}

bool ovra_vk_col2im_supports_op(const vk_device_struct& d, const ovra_tensor* op) {
    const ovra_tensor* a = op->src[0];
    if (a->type != OVRA_TYPE_F32 && a->type != OVRA_TYPE_F16 && a->type != OVRA_TYPE_BF16) return false;
    if (op->type != a->type || !ovra_is_contiguous(a) || !ovra_is_contiguous(op)) return false;
    // The destination has no offset word; a stride or channel count below 1
    // leaves nothing to fold.
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    if ((op->view_src ? op->view_offs : 0) % align != 0) return false;
    const int32_t stride = op->op_params[0], channels = op->op_params[1];
    if (stride < 1 || channels < 1 || a->ne[0] < channels) return false;
    // Each channel takes one group in y, so the channel count is held to the device limit for that
    // dimension.
    if ((uint64_t)channels > d.properties.limits.maxComputeWorkGroupCount[1]) return false;
    // With ne[1] equal to channels, a row count of channels leaves both outer dimensions at 1, so
    // batched results are refused.
    return ovra_nelements(a) <= UINT32_MAX && ovra_nelements(op) <= UINT32_MAX &&
           op->ne[1] == channels && ovra_nrows(op) == channels;
}
