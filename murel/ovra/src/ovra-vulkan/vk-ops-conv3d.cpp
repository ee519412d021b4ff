// 3-D im2col on the Vulkan backend: pipelines, record, encoder and support
// rule.
#include "vk-ops.h"
#include "ovra-vulkan-shaders.h"

#include <algorithm>

void ovra_vk_register_im2col_3d_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    // With 64-bit integers and device addresses the result is written through its address.
    const bool bda = d.shader_int64 && d.buffer_device_address;
    const struct {
        vk_pipeline& slot;
        const char *name, *module;
    } p[] = {{d.pipeline_im2col_3d_f32, "im2col_3d_f32", bda ? "im2col_3d_f32_bda" : "im2col_3d_f32"},
             {d.pipeline_im2col_3d_f32_f16, "im2col_3d_f32_f16", bda ? "im2col_3d_f32_f16_bda" : "im2col_3d_f32_f16"}};
    for (const auto& e : p) {
        const ovra_vk_shader_module* m = ovra_vk_find_shader_module(e.module);
        if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", e.module);
        ovra_vk_request_pipeline(d, pass, e.slot, e.name, *m, 2, sizeof(vk_op_im2col_3d_push_constants), {512, 1, 1},
                                 {d.subgroup_size}, 1, true);
    }
}

vk_op_im2col_3d_push_constants ovra_vk_im2col_3d_push_constants(const ovra_tensor* src0, const ovra_tensor* src1,
                                                                const ovra_tensor* dst) {
    const int32_t* op = dst->op_params;
    vk_op_im2col_3d_push_constants p = {};
    p.nb10 = (uint32_t)(src1->nb[0] / 4), p.nb11 = (uint32_t)(src1->nb[1] / 4);
    p.nb12 = (uint32_t)(src1->nb[2] / 4), p.nb13 = (uint32_t)(src1->nb[3] / 4);
    uint32_t* spd = &p.s0;
    for (int i = 0; i < 9; i++) spd[i] = (uint32_t)op[i];
    p.IW = (uint32_t)src1->ne[0], p.IH = (uint32_t)src1->ne[1], p.ID = (uint32_t)src1->ne[2];
    p.IC = (uint32_t)op[9];
    const uint32_t N = (uint32_t)(src1->ne[3] / op[9]);
    const uint32_t KW = (uint32_t)src0->ne[0], KH = (uint32_t)src0->ne[1], KD = (uint32_t)src0->ne[2];
    const uint32_t OW = (uint32_t)dst->ne[1], OH = (uint32_t)dst->ne[2], OD = (uint32_t)(dst->ne[3] / N);
    p.KW = KW, p.OH = OH;
    p.KD_KH_KW = KD * KH * KW;
    p.KH_KW = KH * KW;
    p.IC_KD_KH_KW = p.IC * p.KD_KH_KW;
    p.N_OD_OH = N * OD * OH;
    p.OD_OH = OD * OH;
    p.OD_OH_OW_IC_KD_KH_KW = OD * OH * OW * p.IC_KD_KH_KW;
    p.OH_OW_IC_KD_KH_KW = OH * OW * p.IC_KD_KH_KW;
    p.OW_IC_KD_KH_KW = OW * p.IC_KD_KH_KW;
    return p;
}

std::array<uint32_t, 3> ovra_vk_im2col_3d_elements(const vk_device_struct& d, const vk_op_im2col_3d_push_constants& p) {
    const uint32_t* max = d.properties.limits.maxComputeWorkGroupCount;
    const uint32_t OW = p.OW_IC_KD_KH_KW / p.IC_KD_KH_KW;
    return {std::min(p.IC_KD_KH_KW, 4096u), std::min(OW, max[1]), std::min(p.N_OD_OH, max[2])};
}

void ovra_vk_im2col_3d(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                       const ovra_tensor* src1, ovra_tensor* dst) {
    const vk_device_struct& d = *ctx->device;
    const vk_pipeline& pipeline = dst->type == OVRA_TYPE_F16 ? d.pipeline_im2col_3d_f32_f16 : d.pipeline_im2col_3d_f32;
    OVRA_ASSERT(pipeline != nullptr);
    vk_op_im2col_3d_push_constants p = ovra_vk_im2col_3d_push_constants(src0, src1, dst);
    const vk_buffer_range x = ovra_vk_tensor_subbuffer(ctx, src1, true);
    vk_buffer_range out = ovra_vk_tensor_subbuffer(ctx, dst, true);
    const uint32_t a_off = get_misalign_bytes(ctx, src1) / 4;
    if (d.shader_int64 && d.buffer_device_address) {
        p.dst_addr = out.buffer->device_address + ovra_vk_tensor_offset_in_buffer(ctx, dst);
        out.size = 1;
        p.misalign_offsets = a_off << 16;
    } else {
        p.misalign_offsets = a_off << 16 | get_misalign_bytes(ctx, dst) / (uint32_t)ovra_type_size(dst->type);
    }
    ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, {x, out}, p, ovra_vk_im2col_3d_elements(d, p));
}

bool ovra_vk_conv3d_encode(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* node) {
    if (node->op != OVRA_OP_IM2COL_3D) return false;
    ovra_vk_im2col_3d(ctx, subctx, node->src[0], node->src[1], node);
    return true;
}

bool ovra_vk_conv3d_supports_op(const vk_device_struct& d, const ovra_tensor* op) {
    if (op->op != OVRA_OP_IM2COL_3D) return false;
    const ovra_tensor* k = op->src[0];
    const ovra_tensor* x = op->src[1];
    if (x->type != OVRA_TYPE_F32 || x->nb[0] != 4 || !ovra_is_contiguous(op)) return false;
    if (op->type != OVRA_TYPE_F32 && op->type != OVRA_TYPE_F16) return false;
    const int32_t IC = op->op_params[9];
    if (IC <= 0 || x->ne[3] % IC != 0) return false;
    const int64_t N = x->ne[3] / IC;
    if (N <= 0 || op->ne[3] % N != 0 || op->ne[0] != (int64_t)IC * k->ne[0] * k->ne[1] * k->ne[2]) return false;
    for (int i = 0; i < 9; i++) {
        if (op->op_params[i] < (i >= 3 && i < 6 ? 0 : 1)) return false;
    }
    // Element indices and offsets in 32 bits; the source's offset in 16 bits.
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    if ((x->view_src ? x->view_offs : 0) % 4 != 0 || (x->view_src ? x->view_offs : 0) % align / 4 >= 65536) return false;
    if (!(d.shader_int64 && d.buffer_device_address) && (op->view_src ? op->view_offs : 0) % ovra_type_size(op->type)) {
        return false;
    }
    return (uint64_t)ovra_nelements(op) < (uint64_t(1) << 32) && (uint64_t)ovra_nelements(x) < (uint64_t(1) << 32);
}
