// The subgroup form of 2-D pooling on the Vulkan backend: registration,
// selection and dispatch size.
#include "vk-ops.h"
#include "ovra-vulkan-shaders.h"

// Pools with a whole subgroup working on each result, in workgroups of 128 invocations.
// Registration skips devices whose subgroups do not suit, and selection then falls back to the
// ordinary pipeline.
static const uint32_t pool2d_subgroup_block = 128;

void ovra_vk_register_pool2d_subgroup_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    // A subgroup wider than the workgroup would leave it no whole subgroup.
    if (!d.subgroup_arithmetic || !d.subgroup_require_full_support || d.subgroup_size == 0 ||
        d.subgroup_size > pool2d_subgroup_block) {
        return;
    }
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module("pool2d_subgroup_f32");
    if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", "pool2d_subgroup_f32");
    ovra_vk_request_pipeline(d, pass, d.pipeline_pool2d_subgroup_f32, "pool2d_subgroup_f32", *m, 2,
                             sizeof(vk_op_pool2d_push_constants), {1, 1, 1}, {pool2d_subgroup_block}, 1, false, true,
                             d.subgroup_size);
}

// The subgroup form is chosen only when op parameter 1 is at least the subgroup size; 16 on a
// 32-lane device takes the ordinary form.
vk_pipeline ovra_vk_pool2d_pipeline(const vk_device_struct& d, const ovra_tensor* node) {
    if (d.pipeline_pool2d_subgroup_f32 && (uint32_t)node->op_params[1] >= d.subgroup_size) {
        return d.pipeline_pool2d_subgroup_f32;
    }
    return d.pipeline_pool2d_f32;
}

// With 32 lanes a workgroup yields 4 results, so 1,000,000 results need 250000 workgroups; under
// an x limit of 65535 that becomes 62500 by 4. total must be above 0, because y is a divisor.
std::array<uint32_t, 3> ovra_vk_pool2d_subgroup_elements(const vk_device_struct& d, uint32_t total) {
    const uint32_t per = pool2d_subgroup_block / d.subgroup_size;
    const uint32_t g = (total + per - 1) / per;
    const uint32_t max0 = d.properties.limits.maxComputeWorkGroupCount[0];
    const uint32_t y = (g + max0 - 1) / max0;
    return {(g + y - 1) / y, y, 1};
}
