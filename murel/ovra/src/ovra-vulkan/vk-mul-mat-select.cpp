// Choices of the matrix products: which pipeline converts an operand, how a
// long conversion is spread over the workgroup grid, and the copy of a
// strided operand into packed order.
#include "ovra-vulkan-impl.h"
#include "ovra-vulkan-push-constants.h"

#include <algorithm>

// Returns the pipeline that expands `type` to f16, or null for the listed types and for values
// outside 0..OVRA_TYPE_Q2_0, which keeps the table index within the checked range. mul_mat_mat
// takes null to mean that the weights cannot be expanded.
vk_pipeline ovra_vk_get_to_fp16_pipeline(ovra_backend_vk_context* ctx, ovra_type type) {
    switch (type) {
        case OVRA_TYPE_F16:
        case OVRA_TYPE_BF16:
        case OVRA_TYPE_Q8_1:
        case OVRA_TYPE_Q8_K:
        case OVRA_TYPE_I8:
        case OVRA_TYPE_I16:
        case OVRA_TYPE_I32:
        case OVRA_TYPE_I64:
        case OVRA_TYPE_F64:
            return nullptr;
        default:
            break;
    }
    if ((int)type < 0 || (int)type > (int)OVRA_TYPE_Q2_0) return nullptr;
    return ctx->device->pipeline_dequant[type];
}

// The result counts elements, not workgroups. Up to 512 groups stay in one row; beyond that the
// grid is 512 groups wide: n = 200000 with per_wg = 256 needs 782 groups and gets {131072, 2, 1},
// which is 1024 groups, so the shader must also be given n. A grid taller than max_y comes back as
// {0, 0, 0}.
std::array<uint32_t, 3> ovra_vk_fold_elements(uint64_t n, uint32_t per_wg, uint32_t max_y) {
    const uint64_t groups = (n + per_wg - 1) / per_wg;
    const uint64_t max_x = 512;
    if (groups <= max_x) return {(uint32_t)n, 1, 1};
    const uint64_t y = (groups + max_x - 1) / max_x;
    if (y > max_y) return {0, 0, 0};
    return {(uint32_t)(max_x * per_wg), (uint32_t)y, 1};
}

void ovra_vk_dispatch_to_fp16(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const vk_pipeline& pipeline,
                              const vk_buffer_range& in, const vk_buffer_range& out, const uint32_t (&shape)[4],
                              uint64_t n) {
    OVRA_ASSERT(n <= UINT32_MAX);
    const std::array<uint32_t, 3> elements =
        ovra_vk_fold_elements(n, pipeline->wg_denoms[0], ctx->device->properties.limits.maxComputeWorkGroupCount[1]);
    // A zero x is expected for an empty tensor; with n > 0 it means the folded grid exceeded the
    // device's y limit.
    OVRA_ASSERT(elements[0] != 0 || n == 0);
    const vk_op_dequant_push_constants pc = {shape[0], shape[1], shape[2], shape[3], (uint32_t)n};
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, {in, out}, pc, elements);
}

void ovra_vk_cpy_to_contiguous(ovra_backend_vk_context* ctx, vk_context_struct& subctx, vk_pipeline pipeline,
                               const ovra_tensor* tensor, const vk_buffer_range& in, const vk_buffer_range& out,
                               int64_t row) {
    const uint64_t n = (uint64_t)ovra_nelements(tensor);
    vk_op_unary_push_constants pc = ovra_vk_unary_push_constants_init(tensor, tensor, (int64_t)n);
    pc.nb10 = 1;
    // A positive `row` sets the output rows that many elements apart; otherwise they are packed.
    pc.nb11 = row > 0 ? (uint32_t)row : pc.ne10;
    pc.nb12 = pc.nb11 * pc.ne11;
    pc.nb13 = pc.nb12 * pc.ne12;
    // `in` may start below the tensor, at the binding alignment.
    const uint64_t ts = ovra_type_size(tensor->type);
    const uint64_t misalign = (ovra_vk_tensor_offset_in_buffer(ctx, tensor) - in.offset) / ts;
    OVRA_ASSERT(misalign < (1u << 16));
    // The source offset, in elements, occupies the upper 16 bits, hence the bound just above.
    pc.misalign_offsets = (uint32_t)misalign << 16;
    ovra_vk_init_pushconst_fastdiv(pc);
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, {in, out}, pc, ovra_vk_split_512((uint32_t)n));
    ovra_vk_sync_buffers(ctx, subctx);
}

vk_buffer_range ovra_vk_word_subbuffer(ovra_backend_vk_context* ctx, const ovra_tensor* tensor) {
    vk_buffer_range r = ovra_vk_tensor_subbuffer(ctx, tensor, true);
    // Rounds up to whole 4-byte words without passing the end of the buffer: 18 bytes become 20 if
    // the buffer has them.
    r.size = std::min<uint64_t>((r.size + 3) / 4 * 4, r.buffer->size - r.offset);
    return r;
}
