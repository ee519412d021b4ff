// Gated linear attention on the Vulkan backend: pipeline, record, encoder and
// support rule.
#include "vk-ops.h"
#include "ovra-vulkan-shaders.h"

#include <algorithm>

// Runs gated linear attention with one workgroup for each pair of sequence and head. Registration
// sets up a single pipeline with six bindings, and the encoder fills them with the five sources
// followed by the result. The record supplies the shape and also the dispatch size. Bindings carry
// no offset correction, so the support rule has to turn away misaligned views before a node gets
// here.
void ovra_vk_register_gla_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module("gated_linear_attn_f32");
    if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module gated_linear_attn_f32");
    ovra_vk_request_pipeline(d, pass, d.pipeline_gated_linear_attn_f32, "gated_linear_attn_f32", *m, 6,
                             sizeof(vk_op_gla_push_constants), {1, 1, 1}, {}, 1);
}

vk_op_gla_push_constants ovra_vk_gla_push_constants(const ovra_tensor* dst) {
    const ovra_tensor* k = dst->src[0];
    const ovra_tensor* state = dst->src[4];
    // The sequence count comes from the state's second dimension and the head count from k's; the
    // support rule reads them from the same places.
    return {(uint32_t)state->ne[1], (uint32_t)k->ne[2], (uint32_t)dst->ne[0], (uint32_t)k->ne[1],
            ovra_get_op_params_f32(dst, 0)};
}

void ovra_vk_gated_linear_attn(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst) {
    OVRA_ASSERT(dst->buffer != nullptr);
    const vk_pipeline& pipeline = ctx->device->pipeline_gated_linear_attn_f32;
    OVRA_ASSERT(pipeline != nullptr);
    ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
    std::vector<vk_buffer_range> bindings;
    for (int s = 0; s < 5; s++) bindings.push_back(ovra_vk_tensor_subbuffer(ctx, dst->src[s], false));
    bindings.push_back(ovra_vk_tensor_subbuffer(ctx, dst, false));
    const vk_op_gla_push_constants pc = ovra_vk_gla_push_constants(dst);
    // Two sequences with 16 heads dispatch 32 workgroups, all along x.
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, bindings, pc, {pc.B * pc.H, 1, 1});
}

bool ovra_vk_gla_supports_op(const vk_device_struct& d, const ovra_tensor* op) {
    if (op->op != OVRA_OP_GATED_LINEAR_ATTN || !d.pipeline_gated_linear_attn_f32) return false;
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    for (int s = 0; s < 6; s++) {
        const ovra_tensor* t = s < 5 ? op->src[s] : op;
        // All five sources are required, so a missing one refuses the node.
        if (t == nullptr || t->type != OVRA_TYPE_F32 || !ovra_is_contiguous(t)) return false;
        if ((t->view_src ? t->view_offs : 0) % align != 0) return false;
    }
    const ovra_tensor* k = op->src[0];
    const ovra_tensor* state = op->src[4];
    const int64_t H = k->ne[1], B = state->ne[1];
    // Heads of at most 128 channels (the shader's state columns), whole sequences.
    if (H <= 0 || B <= 0 || op->ne[0] % H != 0 || op->ne[0] / H > 128 || k->ne[2] % B != 0) return false;
    // The product is checked against x alone because the dispatch never spreads into y.
    return (uint64_t)(B * H) <= d.properties.limits.maxComputeWorkGroupCount[0];
}
