// Fused top-k expert routing on the Vulkan backend: one dispatch for the
// gating, the choice of experts and the weights of a detected run.
#include "vk-ops-route.h"
#include "ovra-vulkan-shaders.h"

#include <algorithm>
#include <cmath>
#include <string>

// Encodes a detected run of routing nodes as one dispatch that writes both the expert ids and
// their weights. The mode tells where in the run the operands sit, and the encodability test, the
// record and the encoder find them through the same lookup, so they agree on the tensors. The test
// has to pass before encoding, since the encoder merely asserts its conditions. Pipelines are
// tabled by expert count rounded up to a power of two; the ten slots cover 1 to 512.
static const int num_topk_moe_pipelines = 10;

vk_topk_moe_operands ovra_vk_topk_moe_operands(const ovra_cgraph* g, int i, int mode, int fused) {
    // Both tables hold node offsets from the start of the run and are indexed by mode, so their
    // order must follow the mode values. An offset of -1 marks a mode without a clamp node.
    static const int ids_at[5] = {3, 3, 1, 4, 5};
    static const int clamp_at[5] = {-1, 7, -1, 8, 9};
    vk_topk_moe_operands o;
    o.logits = g->nodes[i]->src[0];
    // Modes without a bias reuse the logits here, so the second binding still has a valid tensor;
    // has_bias in the record tells the two cases apart.
    o.bias = mode == TOPK_MOE_SIGMOID_NORM_BIAS         ? g->nodes[i + 2]->src[1]
             : mode == TOPK_MOE_SQRT_SOFTPLUS_NORM_BIAS ? g->nodes[i + 3]->src[1]
                                                        : o.logits;
    o.ids = g->nodes[i + ids_at[mode]];
    o.clamp = clamp_at[mode] < 0 ? nullptr : g->nodes[i + clamp_at[mode]];
    o.weights = g->nodes[i + fused];
    return o;
}

void ovra_vk_register_topk_moe_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module("topk_moe_f32");
    if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module topk_moe_f32");
    for (uint32_t np = 0; np < 2; np++) {
        for (uint32_t j = 0; j < (uint32_t)num_topk_moe_pipelines; j++) {
            const std::string name = "topk_moe_f32_" + std::to_string(j);
            // The constants give the padded width, 1 << j, and whether the real expert count is
            // not a power of two, matching the two table indices.
            ovra_vk_request_pipeline(d, pass, d.pipeline_topk_moe[j][np], name.c_str(), *m, 4,
                                     sizeof(vk_op_topk_moe_push_constants), {1, 1, 1},
                                     {d.subgroup_size, 1u << j, np}, 1, true, true, d.subgroup_size);
        }
    }
}

// Rounds up: 8 gives 3 and 9 gives 4. Zero and negative counts give 0, so callers must reject them
// separately.
static int ceil_log2(int64_t n) {
    int j = 0;
    while ((int64_t)1 << j < n) j++;
    return j;
}

vk_pipeline ovra_vk_topk_moe_pipeline(const vk_device_struct& d, int64_t n_experts) {
    const int idx = ceil_log2(n_experts);
    // 60 experts use slot 6 with the second variant, 64 the same slot with the first. 513 would
    // need slot 10 and gets null.
    if (n_experts <= 0 || idx >= num_topk_moe_pipelines) return nullptr;
    return d.pipeline_topk_moe[idx][(n_experts & (n_experts - 1)) != 0];
}

static bool aligned(const vk_device_struct& d, const ovra_tensor* t) {
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    return (t->view_src ? t->view_offs : 0) % align == 0;
}

bool ovra_vk_topk_moe_encodable(const vk_device_struct& d, const ovra_cgraph* g, int i, const vk_fusion& f) {
    const int mode = f.topk_moe_mode;
    // Has to come before the operand lookup, which indexes its tables with the mode unchecked.
    if (mode < 0 || mode >= TOPK_MOE_COUNT) return false;
    const vk_topk_moe_operands o = ovra_vk_topk_moe_operands(g, i, mode, f.n);
    if (o.logits->type != OVRA_TYPE_F32 || o.bias->type != OVRA_TYPE_F32 || o.weights->type != OVRA_TYPE_F32 ||
        o.ids->type != OVRA_TYPE_I32) {
        return false;
    }
    const int64_t n_experts = o.logits->ne[0], n_rows = o.logits->ne[1], used = o.weights->ne[1];
    // The kernel writes the ids at a row stride of n_experts and the weights densely.
    if (o.ids->nb[1] / ovra_type_size(o.ids->type) != (size_t)n_experts || o.ids->nb[0] != 4) return false;
    if (!ovra_is_contiguous(o.weights) || ovra_nelements(o.weights) != used * n_rows) return false;
    // Equal row counts mean that the logits have no third or fourth dimension in use.
    if (ovra_nrows(o.logits) != n_rows || !ovra_is_contiguous(o.logits)) return false;
    if (o.clamp != nullptr && o.clamp->op != OVRA_OP_CLAMP) return false;
    if (f.topk_moe_scale && o.weights->op != OVRA_OP_SCALE) return false;
    if (used <= 0 || used > n_experts) return false;
    for (const ovra_tensor* t : {o.logits, o.bias, o.ids, (const ovra_tensor*)o.weights}) {
        if (!aligned(d, t)) return false;
    }
    const vk_pipeline p = ovra_vk_topk_moe_pipeline(d, n_experts);
    // A lane holds at most 64 experts.
    const uint32_t padded = 1u << ceil_log2(n_experts);
    // With subgroups of 4 the limit is 256, so 300 experts, padded to 512, are refused; subgroups
    // of 8 just reach 512.
    if (p == nullptr || d.subgroup_size == 0 || padded > 64 * d.subgroup_size) return false;
    // One workgroup takes four rows, so 10 rows need 3 groups. The encoder uses the same formula
    // for its dispatch.
    return (uint64_t)(n_rows + 3) / 4 <= d.properties.limits.maxComputeWorkGroupCount[0];
}

vk_op_topk_moe_push_constants ovra_vk_topk_moe_push_constants(const ovra_cgraph* g, int i, int mode, int fused,
                                                              bool scale) {
    static const uint32_t gating[5] = {0, 0, 2, 1, 3};
    const vk_topk_moe_operands o = ovra_vk_topk_moe_operands(g, i, mode, fused);
    vk_op_topk_moe_push_constants pc = {};
    pc.n_rows = (uint32_t)o.logits->ne[1];
    pc.n_experts = (uint32_t)o.logits->ne[0];
    pc.n_expert_used = (uint32_t)o.weights->ne[1];
    // Infinite bounds make the clamp a no-op for runs without a clamp node.
    pc.clamp_min = -INFINITY;
    pc.clamp_max = INFINITY;
    pc.gating = gating[mode];
    pc.has_bias = mode == TOPK_MOE_SIGMOID_NORM_BIAS || mode == TOPK_MOE_SQRT_SOFTPLUS_NORM_BIAS;
    pc.with_norm = mode == TOPK_MOE_EARLY_SOFTMAX_NORM || pc.has_bias;
    if (o.clamp != nullptr) {
        pc.clamp_min = ovra_get_op_params_f32(o.clamp, 0);
        pc.clamp_max = ovra_get_op_params_f32(o.clamp, 1);
    }
    pc.output_scale = 1.0f;
    pc.output_bias = 0.0f;
    if (scale) {
        // The scale node is the last of the run, so it is the weights tensor itself that carries
        // the factor and the offset.
        pc.output_scale = ovra_get_op_params_f32(o.weights, 0);
        pc.output_bias = ovra_get_op_params_f32(o.weights, 1);
    }
    return pc;
}

void ovra_vk_topk_moe(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_cgraph* cgraph,
                      int node_idx) {
    // Mode, node count and scale flag come from the context and must describe the run starting at
    // node_idx when this is called.
    const int mode = ctx->fused_topk_moe_mode;
    const int fused = ctx->num_additional_fused_ops;
    const vk_topk_moe_operands o = ovra_vk_topk_moe_operands(cgraph, node_idx, mode, fused);
    const ovra_tensor* logits = o.logits;
    const ovra_tensor* bias = o.bias;
    const ovra_tensor* weights = o.weights;
    const ovra_tensor* ids = o.ids;
    const int64_t n_experts = logits->ne[0];
    OVRA_ASSERT(logits->type == OVRA_TYPE_F32);
    OVRA_ASSERT(bias->type == OVRA_TYPE_F32);
    OVRA_ASSERT(weights->type == OVRA_TYPE_F32);
    OVRA_ASSERT(ids->type == OVRA_TYPE_I32);
    OVRA_ASSERT(ids->nb[1] / ovra_type_size(ids->type) == (size_t)n_experts);
    const int idx = ceil_log2(n_experts);
    OVRA_ASSERT(idx < num_topk_moe_pipelines);
    const vk_pipeline pipeline = ovra_vk_topk_moe_pipeline(*ctx->device, n_experts);
    OVRA_ASSERT(pipeline != nullptr);
    if (o.clamp != nullptr) {
        const ovra_tensor* clamp = o.clamp;
        OVRA_ASSERT(clamp->op == OVRA_OP_CLAMP);
    }
    if (ctx->fused_topk_moe_scale) OVRA_ASSERT(weights->op == OVRA_OP_SCALE);
    const vk_op_topk_moe_push_constants pc =
        ovra_vk_topk_moe_push_constants(cgraph, node_idx, mode, fused, ctx->fused_topk_moe_scale);
    const uint32_t n_expert_used = pc.n_expert_used;
    OVRA_ASSERT(n_expert_used <= n_experts);
    ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
    const std::vector<vk_buffer_range> bindings = {
        ovra_vk_tensor_subbuffer(ctx, logits, false), ovra_vk_tensor_subbuffer(ctx, bias, false),
        ovra_vk_tensor_subbuffer(ctx, weights, false), ovra_vk_tensor_subbuffer(ctx, ids, false)};
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, bindings, pc, {(pc.n_rows + 3) / 4, 1, 1});
}
