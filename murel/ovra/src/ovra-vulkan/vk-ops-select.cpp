// The top-k attention mask on the Vulkan backend: pipelines, record, encoder
// and support rule.
#include "vk-ops.h"
#include "ovra-vulkan-shaders.h"

#include <algorithm>

// Builds a top-k mask node as one dispatch, with a workgroup for each row of the result. Two
// pipelines, for F16 and F32, are registered in device slots, and the node's type picks between
// them both in the support rule and in the encoder. The record carries shapes, element strides and
// element offsets, so mask and result may be strided or misaligned views, while the other operands
// must be packed. The support rule has to accept a node before it is encoded, because the encoder
// only asserts that the pipeline exists.
void ovra_vk_register_select_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    const uint32_t W = std::min<uint32_t>(256, d.properties.limits.maxComputeWorkGroupInvocations);
    const struct {
        vk_pipeline& slot;
        const char* name;
    } masks[] = {{d.pipeline_top_k_mask_f16, "top_k_mask_f16"}, {d.pipeline_top_k_mask_f32, "top_k_mask_f32"}};
    for (const auto& m : masks) {
        const ovra_vk_shader_module* mod = ovra_vk_find_shader_module(m.name);
        if (mod == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", m.name);
        ovra_vk_request_pipeline(d, pass, m.slot, m.name, *mod, 6, sizeof(vk_op_top_k_mask_push_constants), {1, 1, 1},
                                 {W}, 1);
    }
}

// Turns a byte stride into elements of the tensor's own type: 8192 bytes are 4096 elements in F16.
static uint32_t elements_of(const ovra_tensor* t, size_t nb) { return (uint32_t)(nb / ovra_type_size(t->type)); }

vk_op_top_k_mask_push_constants ovra_vk_top_k_mask_push_constants(const ovra_tensor* node) {
    // The mask and the selection are required and read without a test. Scores, blocks and extra
    // columns may each be null, and their counts are then zero.
    const ovra_tensor* mask = node->src[0];
    const ovra_tensor* sel = node->src[1];
    const ovra_tensor* scores = node->src[2];
    const ovra_tensor* blocks = node->src[3];
    const ovra_tensor* extra = node->src[4];
    vk_op_top_k_mask_push_constants p = {};
    p.N = (uint32_t)mask->ne[0];
    p.K = (uint32_t)sel->ne[0];
    // The first operand present decides: the row count of the block table, else the row length of
    // the scores, else that of the mask. A block table of 8 by 1000 gives limit 1000 and B 8,
    // whatever the scores hold.
    p.limit = (uint32_t)(blocks ? blocks->ne[1] : scores ? scores->ne[0] : mask->ne[0]);
    p.B = blocks ? (uint32_t)blocks->ne[0] : 0;
    p.E = extra ? (uint32_t)extra->ne[0] : 0;
    p.has_scores = scores ? 1 : 0;
    // The bit pattern of negative infinity in the result's type, half precision or single
    // precision, passed as raw bits.
    p.fill = node->type == OVRA_TYPE_F16 ? 0xFC00u : 0xFF800000u;
    p.ne1 = (uint32_t)node->ne[1], p.ne2 = (uint32_t)node->ne[2];
    p.m_ne1 = (uint32_t)mask->ne[1], p.m_ne2 = (uint32_t)mask->ne[2], p.m_ne3 = (uint32_t)mask->ne[3];
    p.m_nb1 = elements_of(mask, mask->nb[1]), p.m_nb2 = elements_of(mask, mask->nb[2]);
    p.m_nb3 = elements_of(mask, mask->nb[3]);
    p.d_nb1 = elements_of(node, node->nb[1]), p.d_nb2 = elements_of(node, node->nb[2]);
    p.d_nb3 = elements_of(node, node->nb[3]);
    return p;
}

void ovra_vk_top_k_mask(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* node) {
    const vk_device_struct& d = *ctx->device;
    const vk_pipeline& pipeline = node->type == OVRA_TYPE_F16 ? d.pipeline_top_k_mask_f16 : d.pipeline_top_k_mask_f32;
    OVRA_ASSERT(pipeline != nullptr);
    ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
    vk_op_top_k_mask_push_constants p = ovra_vk_top_k_mask_push_constants(node);
    const ovra_tensor* sel = node->src[1];
    std::vector<vk_buffer_range> bindings;
    // The loop writes five offsets through this pointer, so the record must keep five consecutive
    // 32-bit words from m_off on, in source order.
    uint32_t* offsets = &p.m_off;
    for (int s = 0; s < 5; s++) {
        // The selection is bound in place of an absent source so that all six bindings are filled,
        // and the offset of such a slot is zero.
        const ovra_tensor* t = node->src[s] ? node->src[s] : sel;
        bindings.push_back(ovra_vk_tensor_subbuffer(ctx, t, true));
        // The part of the address that the binding cannot express, in elements: 32 bytes are 16
        // elements in F16. The support rule ensures that a view's offset is a whole number of
        // elements.
        offsets[s] = node->src[s] ? get_misalign_bytes(ctx, t) / (uint32_t)ovra_type_size(t->type) : 0;
    }
    bindings.push_back(ovra_vk_tensor_subbuffer(ctx, node, true));
    p.d_off = get_misalign_bytes(ctx, node) / (uint32_t)ovra_type_size(node->type);
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, bindings, p,
                              {(uint32_t)node->ne[1], (uint32_t)node->ne[2], (uint32_t)node->ne[3]});
}

bool ovra_vk_select_encode(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* node) {
    // False tells the calling chain to try its next encoder.
    if (node->op != OVRA_OP_TOP_K_MASK) return false;
    ovra_vk_top_k_mask(ctx, subctx, node);
    return true;
}

bool ovra_vk_select_supports_op(const vk_device_struct& d, const ovra_tensor* op) {
    if (op->op != OVRA_OP_TOP_K_MASK) return false;
    const ovra_tensor* mask = op->src[0];
    if (op->type != mask->type || (op->type != OVRA_TYPE_F16 && op->type != OVRA_TYPE_F32)) return false;
    if (!(op->type == OVRA_TYPE_F16 ? d.pipeline_top_k_mask_f16 : d.pipeline_top_k_mask_f32)) return false;
    // Only the step within a row must be packed here, since the row strides of mask and result go
    // into the record.
    if (op->nb[0] != ovra_type_size(op->type) || mask->nb[0] != ovra_type_size(mask->type)) return false;
    // The selection, scores, block table and extra columns are read as packed rows.
    for (int s = 1; s < 5; s++) {
        if (op->src[s] && !ovra_is_contiguous(op->src[s])) return false;
    }
    for (int s = 0; s < 5; s++) {
        const ovra_tensor* t = op->src[s];
        if (t && t->view_src && t->view_offs % ovra_type_size(t->type) != 0) return false;
    }
    // The result's three outer dimensions are used directly as workgroup counts and are not
    // folded, so each must fit its own device limit.
    const uint32_t* max_wg = d.properties.limits.maxComputeWorkGroupCount;
    return op->ne[1] <= max_wg[0] && op->ne[2] <= max_wg[1] && op->ne[3] <= max_wg[2];
}
