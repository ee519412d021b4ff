// Training steps, RWKV time mixing, the selective state-space scan and fused
// expert routing on the Vulkan backend: pipelines, encoders, support rules.
#pragma once

#include "ovra-vulkan-impl.h"
#include "ovra-vulkan-push-constants.h"


struct vk_op_rwkv_wkv_push_constants {
    uint32_t B, T, C, H;  // sequences, tokens, channels, heads
};
static_assert(sizeof(vk_op_rwkv_wkv_push_constants) == 16, "RWKV record");

void ovra_vk_register_train_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
void ovra_vk_register_rwkv_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
// The pipeline of an optimizer step or an RWKV node, or null.
vk_pipeline ovra_vk_train_get_pipeline(const vk_device_struct& d, const ovra_tensor* src0, const ovra_tensor* dst,
                                       ovra_op op);
bool ovra_vk_train_supports_op(const vk_device_struct& d, const ovra_tensor* op);

// `pc` is the generic record with the parameter count in its first word.
void ovra_vk_opt_step_adamw(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst,
                            const vk_op_push_constants& pc);
void ovra_vk_opt_step_sgd(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst,
                          const vk_op_push_constants& pc);
// Version 6 or 7; the record {B, T, C, H} comes from the node encoder.
void ovra_vk_rwkv_wkv(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst,
                      const vk_op_rwkv_wkv_push_constants& pc, int version);
