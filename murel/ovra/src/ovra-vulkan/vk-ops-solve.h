// The batched triangular solve on the Vulkan backend: keyed pipelines,
// encoder and support rule.
#pragma once

#include "ovra-vulkan-impl.h"

#include <array>

// Specialisation constants {0, N, K, BATCH_N, WG} of the pipeline for key {N, K}.
std::array<uint32_t, 5> ovra_vk_solve_tri_constants(uint32_t shared_memory_bytes, uint32_t N, uint32_t K);
void ovra_vk_register_solve_tri_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
// Finds or inserts the pipeline of the node's key; null when the types do not fit.
vk_pipeline ovra_vk_solve_tri_get_pipeline(vk_device_struct& d, const ovra_tensor* src0, const ovra_tensor* src1,
                                           const ovra_tensor* dst);
void ovra_vk_solve_tri(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst);
bool ovra_vk_solve_tri_supports_op(const vk_device_struct& d, const ovra_tensor* op);
