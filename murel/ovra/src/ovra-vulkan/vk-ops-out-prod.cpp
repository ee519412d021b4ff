// The outer product on the Vulkan backend: pipeline, record and support rule.
#include "vk-ops.h"
#include "ovra-vulkan-shaders.h"

// Computes an F32 outer product through the shared binary-operator path. The encoder starts from
// the common binary record, changes its element count and names its pipeline explicitly. The
// support rule admits only packed F32 sources whose sizes fit the record.
void ovra_vk_register_out_prod_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module("out_prod_f32");
    if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", "out_prod_f32");
    ovra_vk_request_pipeline(d, pass, d.pipeline_out_prod_f32, "out_prod_f32", *m, 3,
                             sizeof(vk_op_binary_push_constants), {256, 1, 1}, {}, 1);
}

void ovra_vk_out_prod(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* node) {
    const ovra_tensor* src0 = node->src[0];
    const ovra_tensor* src1 = node->src[1];
    vk_op_binary_push_constants pc = ovra_vk_binary_push_constants_init(src0, src1, node);
    // Set after the common initialiser so that the dispatch follows the result's size: 1000
    // results at 256 a workgroup need 4 workgroups.
    pc.ne = (uint32_t)ovra_nelements(node);  // one invocation per result
    ovra_vk_op_f32_binary(ctx, subctx, src0, src1, nullptr, nullptr, node, node->op, pc,
                          ctx->device->pipeline_out_prod_f32);
}

// Looks at the tensors alone and takes no device, so it says nothing about dispatch limits.
bool ovra_vk_out_prod_supports_op(const ovra_tensor* op) {
    const ovra_tensor* a = op->src[0];
    const ovra_tensor* b = op->src[1];
    if (a->type != OVRA_TYPE_F32 || b->type != OVRA_TYPE_F32 || op->type != OVRA_TYPE_F32) return false;
    if (!ovra_is_contiguous(a) || !ovra_is_contiguous(b)) return false;
    // The record's element counts and strides are 32-bit.
    return ovra_nelements(a) <= UINT32_MAX && ovra_nelements(b) <= UINT32_MAX && ovra_nelements(op) <= UINT32_MAX;
}
