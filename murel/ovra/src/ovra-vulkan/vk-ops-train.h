// Optimizer steps, RWKV time mixing and the selective state-space scan on the
// Vulkan backend: pipelines, records, encoders and support rules.
#pragma once

#include "ovra-vulkan-impl.h"
#include "ovra-vulkan-push-constants.h"

#include <array>


struct vk_op_rwkv_wkv_push_constants {
    uint32_t B, T, C, H;  // sequences, tokens, channels, heads
};
static_assert(sizeof(vk_op_rwkv_wkv_push_constants) == 16, "RWKV record");

// Byte strides and sizes of a scan (s, x, dt, A, B, C; the states start at
// s_off bytes into the destination).
struct vk_op_ssm_scan_push_constants {
    uint32_t nb02, nb03, nb12, nb13, nb21, nb22, nb31, nb42, nb43, nb52, nb53;
    uint32_t s_off, n_head, head_dim, n_group, n_tok, n_seq, K;
    uint32_t n_rs;  // state rows the ids may name
};
static_assert(sizeof(vk_op_ssm_scan_push_constants) == 76, "scan record");
vk_op_ssm_scan_push_constants ovra_vk_ssm_scan_push_constants(const ovra_tensor* dst);
// Workgroup elements of a scan on a device with subgroups of `subgroup_size`.
std::array<uint32_t, 3> ovra_vk_ssm_scan_elements(const ovra_tensor* dst, uint32_t subgroup_size);

void ovra_vk_register_train_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
void ovra_vk_register_rwkv_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
void ovra_vk_register_ssm_scan_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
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
void ovra_vk_ssm_scan(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst);
