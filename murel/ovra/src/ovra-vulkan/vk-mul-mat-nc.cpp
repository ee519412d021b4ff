// F16 matrix-vector products over attention caches read in place: the
// permuted ("p021") and the strided ("nc") kernels, with up to two fused
// additions.
#include "ovra-vulkan-impl.h"
#include "ovra-vulkan-shaders.h"
#include "vk-mul-mat.h"

#include <string>

// Runs F16 matrix-vector products directly on strided or permuted tensors, avoiding a copy into
// packed form. The entry point tests the operands against the two layouts, the permuted one first,
// and returns false without recording anything if neither matches, so the caller can fall back to
// the general path. On a match it picks the pipeline, binds the operands with up to two fused
// additions and dispatches by rows and channels. The shape tests guard what the shaders and push
// constants take for granted, so the two must change together.
struct vk_mat_vec_nc_push_constants {
    uint32_t ne00, ne01, row_stride_x, channel_stride_x, channel_stride_y, channel_x_divisor, ne12;
    uint32_t b_offset, d_offset, nb03, nb13, nb23, fusion_flags;
};
// Thirteen 32-bit words; the fields are filled by position in the encoder, so their order matters
// as much as the size.
static_assert(sizeof(vk_mat_vec_nc_push_constants) == 52, "nc record");

struct vk_mat_vec_p021_push_constants {
    uint32_t ne00, ne01, ne02, ne12, b_offset, d_offset, fusion_flags;
};
static_assert(sizeof(vk_mat_vec_p021_push_constants) == 28, "p021 record");

static const ovra_vk_shader_module& nc_module(const char* name) {
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module(name);
    if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", name);
    return *m;
}

void ovra_vk_register_mul_mat_nc_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    const bool sub = d.subgroup_arithmetic && d.subgroup_require_full_support;
    const ovra_vk_shader_module& p021 =
        nc_module(sub ? "mul_mat_vec_p021_f16_f32_subgroup_add" : "mul_mat_vec_p021_f16_f32");
    // One pipeline for each ratio from 1 to 8 between the channels of the vectors and those of the
    // matrix, stored at ratio - 1. The ratio is fixed as a specialization constant; the encoder's
    // limit of 8 has to match this loop.
    for (uint32_t r = 1; r <= 8; r++) {
        const std::string name = "mul_mat_vec_p021_f16_f32" + std::to_string(r);
        ovra_vk_request_pipeline(d, pass, d.pipeline_mul_mat_vec_p021_f16_f32[r - 1], name.c_str(), p021, 5,
                                 sizeof(vk_mat_vec_p021_push_constants), {1, 1, 1}, {d.subgroup_size, r}, 1, true,
                                 sub);
    }
    // A single pipeline is enough here, because the strided kernel gets the channel ratio as a
    // push constant.
    ovra_vk_request_pipeline(d, pass, d.pipeline_mul_mat_vec_nc_f16_f32, "mul_mat_vec_nc_f16_f32",
                             nc_module("mul_mat_vec_nc_f16_f32"), 5, sizeof(vk_mat_vec_nc_push_constants), {1, 1, 1},
                             {}, 1);
}

// Both kernels: an f16 matrix with packed rows at an aligned offset, f32 vectors, one packed result column.
static bool common_shape(ovra_backend_vk_context* ctx, const ovra_tensor* src0, const ovra_tensor* src1,
                         const ovra_tensor* dst) {
    const auto& lim = ctx->device->properties.limits.maxComputeWorkGroupCount;
    // Rows and vector channels become the Y and Z group counts, hence the device limits. The
    // channels of b must be a multiple of those of A. A needs a zero misalignment because neither
    // push constant record has an offset for it.
    return src0->type == OVRA_TYPE_F16 && src1->type == OVRA_TYPE_F32 && dst->type == OVRA_TYPE_F32 &&
           dst->ne[1] == 1 && src1->ne[1] == 1 && src0->nb[0] == 2 && src1->nb[0] == 4 &&
           ovra_is_contiguous(dst) && src0->ne[1] <= lim[1] && src1->ne[2] <= lim[2] &&
           src1->ne[2] % src0->ne[2] == 0 && get_misalign_bytes(ctx, src0) == 0;
}

// The permuted kernel reads A as [ne00, ne02, ne01] and b as [ne00, ne12], packed: other strides copy first.
static bool p021_shape(ovra_backend_vk_context* ctx, const ovra_tensor* src0, const ovra_tensor* src1,
                       const ovra_tensor* dst) {
    // Strides ascend in the order 0, 2, 1, 3, which means that dimensions 1 and 2 are swapped in
    // memory.
    const auto ordered = [](const ovra_tensor* t) {
        return t->nb[0] <= t->nb[2] && t->nb[2] <= t->nb[1] && t->nb[1] <= t->nb[3];
    };
    // The record holds no strides, so they must follow from the sizes. A matrix of 64 x 256 x 8
    // needs nb[2] = 2 * 64 = 128 and nb[1] = 2 * 64 * 8 = 1024.
    return common_shape(ctx, src0, src1, dst) && ovra_is_permuted(src0) && ovra_is_permuted(src1) &&
           ordered(src0) && ordered(src1) && src0->ne[3] == 1 && src1->ne[3] == 1 &&
           (uint64_t)src0->nb[2] == 2 * (uint64_t)src0->ne[0] &&
           (uint64_t)src0->nb[1] == 2 * (uint64_t)src0->ne[0] * src0->ne[2] &&
           (uint64_t)src1->nb[2] == 4 * (uint64_t)src1->ne[0];
}

static bool nc_shape(ovra_backend_vk_context* ctx, const ovra_tensor* src0, const ovra_tensor* src1,
                     const ovra_tensor* dst) {
    // A contiguous matrix is turned away, which leaves it to the caller's general path. Byte
    // strides must divide evenly into elements, 2 bytes for A and 4 for b, since the shader
    // receives them in elements.
    return common_shape(ctx, src0, src1, dst) && !ovra_is_contiguous(src0) && !ovra_is_transposed(src1) &&
           !ovra_is_permuted(src0) && !ovra_is_permuted(src1) && src0->ne[3] == src1->ne[3] &&
           src0->ne[3] <= ctx->device->properties.limits.maxComputeWorkGroupCount[0] && src0->nb[1] % 2 == 0 &&
           src0->nb[2] % 2 == 0 && src0->nb[3] % 2 == 0 && src1->nb[2] % 4 == 0 && src1->nb[3] % 4 == 0;
}

static uint32_t fuse_flags(const ovra_tensor* f0, const ovra_tensor* f1) {
    // Bit 0 marks the first addition and bit 1 the second; a clear bit means that the operand
    // bound in that place is a stand-by.
    return (f0 ? 1u : 0u) | (f1 ? 2u : 0u);
}

bool ovra_vk_mul_mat_vec_cache_kernels(ovra_backend_vk_context* ctx, vk_context_struct& subctx,
                                       const ovra_tensor* src0, const ovra_tensor* src1, ovra_tensor* dst,
                                       const ovra_tensor* fuse0, const ovra_tensor* fuse1) {
    const bool p021 = p021_shape(ctx, src0, src1, dst);
    if (!p021 && !nc_shape(ctx, src0, src1, dst)) return false;
    vk_device_struct& dev = *ctx->device;
    const uint32_t ne00 = (uint32_t)src0->ne[0], ne01 = (uint32_t)src0->ne[1], ne02 = (uint32_t)src0->ne[2];
    const uint32_t ne12 = (uint32_t)src1->ne[2];
    uint32_t gqa = ne12 / ne02;
    // 32 vector channels over 8 matrix channels give 4 and select pipeline index 3. A ratio of 16
    // is beyond the pipelines and falls back to 1, where each vector channel gets its own group.
    if (gqa == 0 || gqa > 8 || ne12 != gqa * ne02) gqa = 1;
    vk_pipeline p = p021 ? dev.pipeline_mul_mat_vec_p021_f16_f32[gqa - 1] : dev.pipeline_mul_mat_vec_nc_f16_f32;
    OVRA_ASSERT(p != nullptr);
    if (ovra_nbytes(src0) > dev.properties.limits.maxStorageBufferRange) p = ovra_vk_64b_variant(p);
    ovra_vk_mm_prepare(ctx, p);
    const vk_buffer_range a = ovra_vk_tensor_subbuffer(ctx, src0, false);
    const vk_buffer_range b = ovra_vk_tensor_subbuffer(ctx, src1, true);
    const vk_buffer_range d = ovra_vk_tensor_subbuffer(ctx, dst, true);
    // Unused fused operands repeat the vectors, which nothing writes.
    const vk_buffer_range f0 = fuse0 ? ovra_vk_tensor_subbuffer(ctx, fuse0, false) : b;
    const vk_buffer_range f1 = fuse1 ? ovra_vk_tensor_subbuffer(ctx, fuse1, false) : b;
    // Both tensors hold 4-byte floats, so the part of the offset left out of the binding is passed
    // in elements.
    const uint32_t b_offset = get_misalign_bytes(ctx, src1) / 4, d_offset = get_misalign_bytes(ctx, dst) / 4;
    if (p021) {
        const vk_mat_vec_p021_push_constants pc = {ne00, ne01, ne02, ne12, b_offset, d_offset, fuse_flags(fuse0, fuse1)};
        // With a ratio above 1 a workgroup covers that many vector channels: 32 channels at ratio
        // 4 need 8 groups in Z.
        ovra_vk_dispatch_pipeline(ctx, subctx, p, {a, b, d, f0, f1}, pc, {1, ne01, gqa > 1 ? ne12 / gqa : ne12});
    } else {
        const vk_mat_vec_nc_push_constants pc = {ne00,
                                                 ne01,
                                                 (uint32_t)(src0->nb[1] / 2),
                                                 (uint32_t)(src0->nb[2] / 2),
                                                 (uint32_t)(src1->nb[2] / 4),
                                                 ne12 / ne02,
                                                 ne12,
                                                 b_offset,
                                                 d_offset,
                                                 (uint32_t)(src0->nb[3] / 2),
                                                 (uint32_t)(src1->nb[3] / 4),
                                                 (uint32_t)(dst->nb[3] / 4),
                                                 fuse_flags(fuse0, fuse1)};
        // The fourth dimension runs along X, rows along Y and vector channels along Z, matching
        // the limits checked in the shape tests.
        ovra_vk_dispatch_pipeline(ctx, subctx, p, {a, b, d, f0, f1}, pc, {(uint32_t)src0->ne[3], ne01, ne12});
    }
    return true;
}
