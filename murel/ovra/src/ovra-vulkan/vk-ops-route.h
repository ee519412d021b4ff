// Fused top-k expert routing on the Vulkan backend.
#pragma once

#include "ovra-vulkan-fusion.h"
#include "ovra-vulkan-impl.h"

struct vk_op_topk_moe_push_constants {
    uint32_t n_rows, n_experts, n_expert_used;
    float clamp_min, clamp_max;
    uint32_t gating, has_bias, with_norm;
    float output_scale, output_bias;
};
static_assert(sizeof(vk_op_topk_moe_push_constants) == 40, "routing record");

// The operands of a fused routing run starting at node i, by its mode.
struct vk_topk_moe_operands {
    const ovra_tensor* logits = nullptr;
    const ovra_tensor* bias = nullptr;
    const ovra_tensor* ids = nullptr;
    const ovra_tensor* clamp = nullptr;  // null for the modes without normalisation
    ovra_tensor* weights = nullptr;
};
vk_topk_moe_operands ovra_vk_topk_moe_operands(const ovra_cgraph* g, int i, int mode, int fused);

void ovra_vk_register_topk_moe_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
// Entry [ceil(log2 n)][n not a power of two]; null past 512 experts.
vk_pipeline ovra_vk_topk_moe_pipeline(const vk_device_struct& d, int64_t n_experts);
// Whether the detected run can be recorded in one dispatch (else it runs unfused).
bool ovra_vk_topk_moe_encodable(const vk_device_struct& d, const ovra_cgraph* g, int i, const vk_fusion& f);
vk_op_topk_moe_push_constants ovra_vk_topk_moe_push_constants(const ovra_cgraph* g, int i, int mode, int fused,
                                                              bool scale);
void ovra_vk_topk_moe(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_cgraph* cgraph,
                      int node_idx);
