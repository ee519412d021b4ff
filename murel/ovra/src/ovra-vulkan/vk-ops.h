// Encoders, pipeline tables and support rules of the row, positional,
// sorting and generator operators of the Vulkan backend.
#pragma once

#include "ovra-vulkan-impl.h"
#include "ovra-vulkan-push-constants.h"

#include <array>

// The element-wise encoder (ovra-vulkan-ops.cpp), instantiated there for the
// records the encoders of other sources pass.
template <typename PC>
void ovra_vk_op_f32(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                    const ovra_tensor* src1, const ovra_tensor* src2, const ovra_tensor* src3, ovra_tensor* dst,
                    ovra_op op, PC&& pc, vk_pipeline pipeline = nullptr);

void ovra_vk_register_rows_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
// The pipeline of a row, positional or generator operator, or null.
vk_pipeline ovra_vk_rows_get_pipeline(const vk_device_struct& d, const ovra_tensor* src0, const ovra_tensor* src1,
                                      const ovra_tensor* dst, ovra_op op);
bool ovra_vk_rows_supports_op(const vk_device_struct& d, const ovra_tensor* op);
// Records the node; false when it is none of these operators.
bool ovra_vk_rows_encode(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* node);

vk_op_rope_push_constants ovra_vk_rope_push_constants(const ovra_tensor* node, const ovra_tensor* src0, bool has_ff,
                                                      bool is_back, uint32_t set_rows_stride);
vk_op_soft_max_push_constants ovra_vk_soft_max_push_constants(const ovra_tensor* src0, const ovra_tensor* mask,
                                                              const ovra_tensor* sinks, const ovra_tensor* dst);
// Workgroup elements of the three soft-max passes over `parts` chunks of
// `rows` rows: rows past the device's y limit continue in z.
std::array<uint32_t, 3> ovra_vk_soft_max_large_elements(uint32_t parts, uint32_t rows, uint32_t max_y);
// Element-wise dispatch size of ROPE: rows past the x limit continue in z.
std::array<uint32_t, 3> ovra_vk_rope_elements(uint32_t rows, uint32_t ne00, uint32_t max_x);
