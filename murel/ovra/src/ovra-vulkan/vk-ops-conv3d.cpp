// 3-D im2col and the direct 3-D convolution on the Vulkan backend: pipelines,
// records, the split-k choice, encoders and support rules.
#include "vk-ops.h"
#include "ovra-vulkan-shaders.h"

#include <algorithm>
#include <cstdlib>
#include <string>

// Fills the two im2col slots, one per result type, and aborts when a module is not embedded. The
// pipeline name is the same whichever module is picked, so the name does not tell how the result
// is written.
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
        // The 512 divides the x element count into workgroups, so the 4096 elements that
        // ovra_vk_im2col_3d_elements allows in x come to 8 groups.
        ovra_vk_request_pipeline(d, pass, e.slot, e.name, *m, 2, sizeof(vk_op_im2col_3d_push_constants), {512, 1, 1},
                                 {d.subgroup_size}, 1, true);
    }
}

// Packs the sizes for the shader. The source's ne[3] holds IC * N and the result's ne[3] holds N *
// OD, so N is recovered first and then divides out OD. IC must be positive and divide the source's
// ne[3]; ovra_vk_conv3d_supports_op tests both.
vk_op_im2col_3d_push_constants ovra_vk_im2col_3d_push_constants(const ovra_tensor* src0, const ovra_tensor* src1,
                                                                const ovra_tensor* dst) {
    const int32_t* op = dst->op_params;
    vk_op_im2col_3d_push_constants p = {};
    p.nb10 = (uint32_t)(src1->nb[0] / 4), p.nb11 = (uint32_t)(src1->nb[1] / 4);
    p.nb12 = (uint32_t)(src1->nb[2] / 4), p.nb13 = (uint32_t)(src1->nb[3] / 4);
    // Nine neighbouring fields are written through a pointer to s0: strides, paddings, then
    // dilations, three of each as in op_params. Moving or inserting a field there would silently
    // shift the values.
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
    // Equals the result's element count divided by N, which the support test keeps below 2^32, so
    // the 32-bit product does not wrap. With IC 2, a 3x3x3 kernel and a 4x4x4 output it is 64 * 54
    // = 3456.
    p.OD_OH_OW_IC_KD_KH_KW = OD * OH * OW * p.IC_KD_KH_KW;
    p.OH_OW_IC_KD_KH_KW = OH * OW * p.IC_KD_KH_KW;
    p.OW_IC_KD_KH_KW = OW * p.IC_KD_KH_KW;
    return p;
}

std::array<uint32_t, 3> ovra_vk_im2col_3d_elements(const vk_device_struct& d, const vk_op_im2col_3d_push_constants& p) {
    const uint32_t* max = d.properties.limits.maxComputeWorkGroupCount;
    // The packing stores OW just as a factor of products, so it is divided back out: 216 / 54
    // gives 4.
    const uint32_t OW = p.OW_IC_KD_KH_KW / p.IC_KD_KH_KW;
    // The caps limit the dispatch, not the work described: the push constants keep the full
    // extents even when a count here is cut to 4096 or to the device limit.
    return {std::min(p.IC_KD_KH_KW, 4096u), std::min(OW, max[1]), std::min(p.N_OD_OH, max[2])};
}

void ovra_vk_im2col_3d(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                       const ovra_tensor* src1, ovra_tensor* dst) {
    const vk_device_struct& d = *ctx->device;
    const vk_pipeline& pipeline = dst->type == OVRA_TYPE_F16 ? d.pipeline_im2col_3d_f32_f16 : d.pipeline_im2col_3d_f32;
    OVRA_ASSERT(pipeline != nullptr);
    vk_op_im2col_3d_push_constants p = ovra_vk_im2col_3d_push_constants(src0, src1, dst);
    const vk_buffer_range x = ovra_vk_tensor_subbuffer(ctx, src1, true);
    const bool addressed = ovra_vk_writes_through_address(d, dst);
    const vk_buffer_range out =
        addressed ? ovra_vk_tensor_address_subbuffer(ctx, dst) : ovra_vk_tensor_subbuffer(ctx, dst, true);
    // Both offsets share one 32-bit word, the source's in the upper 16 bits and the result's in
    // the lower, each in elements of its own type. Misalignments of 64 bytes for the F32 source
    // and 32 bytes for an F16 result give 16 << 16 | 16.
    const uint32_t a_off = get_misalign_bytes(ctx, src1) / 4;
    if (addressed) {
        // The address already includes the tensor's whole byte offset, so the lower half of
        // misalign_offsets stays zero here. Adding the result's misalignment as well would count
        // it twice.
        p.dst_addr = out.buffer->device_address + ovra_vk_tensor_offset_in_buffer(ctx, dst);
        p.misalign_offsets = a_off << 16;
    } else {
        p.misalign_offsets = a_off << 16 | get_misalign_bytes(ctx, dst) / (uint32_t)ovra_type_size(dst->type);
    }
    ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, {x, out}, p, ovra_vk_im2col_3d_elements(d, p));
}

// ---- the direct 3-D convolution ----

void ovra_vk_register_conv3d_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    for (uint32_t s = 0; s < 5; s++) {
        const vk_conv_shape_params c = ovra_vk_conv_shape_params(d, s);
        const struct {
            std::map<vk_conv3d_key, vk_pipeline>& map;
            const char* name;
        } families[] = {{d.pipeline_conv3d_f32[s], "conv3d_f32"}, {d.pipeline_conv3d_f16_f32[s], "conv3d_f16_f32"}};
        for (const auto& f : families) {
            const ovra_vk_shader_module* m = ovra_vk_conv_module(f.name, c.variant);
            for (auto& entry : f.map) {
                const vk_conv3d_key& k = entry.first;
                // The order of these constants is a contract with the shader: six shape values,
                // key entries 0 to 12, three more shape values, and last the split from key entry
                // 13. A new key field needs a matching change here.
                std::vector<uint32_t> spec = {c.wg, c.bs_k, c.bs_crs, c.bs_npq, c.ts_k, c.pad};
                spec.insert(spec.end(), k.begin(), k.begin() + 13);
                spec.insert(spec.end(), {c.csh_store, c.wm, c.wn, k[13]});
                ovra_vk_request_pipeline(d, pass, entry.second, f.name, *m, 3, sizeof(vk_op_conv3d_push_constants),
                                         {c.bs_k, 1, 1}, spec, 1, true, c.required_subgroup_size != 0,
                                         c.required_subgroup_size);
            }
        }
    }
}

// Returns the shape index and sets split to the number of shares the K sum is cut into. Small
// outputs yield few tiles and would leave cores idle, so shape 4 is then run several times over
// parts of K, provided the extra scratch traffic pays off and the device limits hold.
uint32_t ovra_vk_conv3d_split_k_choice(const vk_device_struct& d, const ovra_tensor* kernel, const ovra_tensor* dst,
                                       bool split_disabled, uint32_t& split) {
    const uint32_t OC = (uint32_t)dst->op_params[11];
    const uint32_t NPQ = (uint32_t)dst->op_params[10] * (uint32_t)dst->ne[2] * (uint32_t)dst->ne[1] * (uint32_t)dst->ne[0];
    // Set before the first return, so that whenever a plain shape is returned the caller also gets
    // an unsplit dispatch.
    split = 1;
    const uint32_t shape = ovra_vk_conv_select_shape(d, OC, NPQ);
    const uint32_t C = d.shader_core_count;
    // Shared memory that shape 4 needs, in bytes: (6144 + 2176) * 2 + 16 = 16656. A device
    // offering less keeps the shape chosen above.
    const uint32_t shape4_shared = (256 * (16 + 8) + 16 * (128 + 8)) * 2 + 16;
    const bool old_nvidia = d.driver_id == 4 && (d.properties.driverVersion >> 22) < 615;
    if (!d.coopmat2 || C == 0 || OC == 0 || NPQ == 0 || old_nvidia ||
        shape4_shared > d.properties.limits.maxComputeSharedMemorySize) {
        return shape;
    }
    // Counts output tiles of 256 channels by 128 positions, rounding up both ways. OC 320 and NPQ
    // 1000 give 2 * 8 = 16 tiles. From C tiles on the cores are busy without a split, and shape 4
    // is then taken just for whole multiples of 256 channels.
    const uint64_t tiles_m = (OC + 255) / 256, tiles = tiles_m * ((NPQ + 127) / 128);
    if (tiles >= C) return OC % 256 == 0 ? 4 : shape;
    // The reduction treats the result as one flat run of elements, so a result with gaps cannot be
    // split.
    if (split_disabled || OC < 128 || !ovra_is_contiguous(dst)) return shape;
    // The reduction's push constants hold a count and the split but no offset, so the result has
    // to start exactly on a binding boundary.
    if (dst->view_src && dst->view_offs % std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment)) {
        return shape;
    }
    // Takes the smallest power of two, from 2 up, that gives at least one tile per core. With 3
    // tiles and 40 cores f goes 2, 4, 8, 16, since 8 * 3 = 24 is too few and 16 * 3 = 48 is
    // enough.
    uint32_t f = 2;
    while ((uint64_t)f * tiles < C) f *= 2;
    const uint64_t CRS = (uint64_t)dst->op_params[9] * kernel->ne[0] * kernel->ne[1] * kernel->ne[2];
    const uint64_t t = ovra_type_size(kernel->type);
    // Weighs the kernel and source bytes of a tile against its scratch bytes, which grow with f.
    // For an F16 kernel this needs CRS >= 256 * f: at f = 4 a 3x3x3 kernel passes with 38 input
    // channels (1026) and fails with 37 (999).
    if (CRS * (256 * t + 128 * 4) < 128ull * 256 * f * 8) return shape;
    const uint64_t ne = (uint64_t)ovra_nelements(dst), nbytes = ovra_nbytes(dst);
    const uint32_t* max_wg = d.properties.limits.maxComputeWorkGroupCount;
    const uint32_t denom = d.pipeline_split_k_reduce ? d.pipeline_split_k_reduce->wg_denoms[0] : 256;
    // The ne test must come first, since it keeps nbytes from being a zero divisor. The later
    // tests bound the scratch size and the convolution's x group count, written as divisions so
    // that the products cannot overflow.
    if (ne == 0 || (ne + denom - 1) / denom > max_wg[0] || f > d.properties.limits.maxStorageBufferRange / nbytes ||
        f > max_wg[0] / tiles_m) {
        return shape;
    }
    split = f;
    return 4;
}

uint32_t ovra_vk_conv3d_split_k(const vk_device_struct& d, const ovra_tensor* kernel, const ovra_tensor* dst,
                                uint32_t& split) {
    // Read once per process, so later changes to the environment have no effect. Being set is what
    // counts: even the value 0 disables the split.
    static const bool disabled = getenv("OVRA_VK_DISABLE_CONV3D_SPLIT_K") != nullptr;
    return ovra_vk_conv3d_split_k_choice(d, kernel, dst, disabled, split);
}

// Looks up the pipeline for one shape and parameter set, adding an empty one on first use. Equal
// keys share one object, and the result may therefore still be uncompiled when it is returned.
vk_pipeline ovra_vk_conv3d_pipeline_for(vk_device_struct& d, const ovra_tensor* kernel, const ovra_tensor* dst,
                                        uint32_t s, uint32_t split) {
    if (kernel->type != OVRA_TYPE_F32 && kernel->type != OVRA_TYPE_F16) return nullptr;
    const vk_conv_shape& t = ovra_vk_conv_shapes[s];
    const uint32_t OC = (uint32_t)dst->op_params[11], IC = (uint32_t)dst->op_params[9];
    const uint32_t KW = (uint32_t)kernel->ne[0], KH = (uint32_t)kernel->ne[1], KD = (uint32_t)kernel->ne[2];
    const uint32_t NPQ = (uint32_t)dst->op_params[10] * (uint32_t)(dst->ne[2] * dst->ne[1] * dst->ne[0]);
    // One flag for all three extents: a single partial block clears it. It is part of the key, so
    // whole and partial sizes get separate pipelines.
    const uint32_t aligned = OC % t.bs_k == 0 && (IC * KD * KH * KW) % t.bs_crs == 0 && NPQ % t.bs_npq == 0;
    vk_conv3d_key key;
    for (int i = 0; i < 9; i++) key[i] = (uint32_t)dst->op_params[i];
    key[9] = KW, key[10] = KH, key[11] = KD, key[12] = aligned, key[13] = split;
    auto& map = (kernel->type == OVRA_TYPE_F16 ? d.pipeline_conv3d_f16_f32 : d.pipeline_conv3d_f32)[s];
    // Held across both lookup and insertion, so two threads asking for a new key cannot create two
    // pipelines for it.
    std::lock_guard<std::mutex> lock(d.compile_mutex);
    vk_pipeline& p = map[key];
    // The next loader pass registers the new key; requesting it compiles it.
    if (!p) p = std::make_shared<vk_pipeline_struct>();
    return p;
}

// Makes the same shape and split choice as ovra_vk_conv_3d, so the pipeline obtained here has the
// key that recording later looks up. The two must keep sharing ovra_vk_conv3d_split_k.
vk_pipeline ovra_vk_conv3d_get_pipeline(vk_device_struct& d, const ovra_tensor* kernel, const ovra_tensor* dst) {
    if (kernel->type != OVRA_TYPE_F32 && kernel->type != OVRA_TYPE_F16) return nullptr;
    uint32_t split = 1;
    const uint32_t s = ovra_vk_conv3d_split_k(d, kernel, dst, split);
    return ovra_vk_conv3d_pipeline_for(d, kernel, dst, s, split);
}

// Converts byte strides to element strides, by the kernel's own type size for the kernel and by 4
// for the F32 source and result. The division values and binding offsets stay zero until
// ovra_vk_conv_3d_record fills them in.
vk_op_conv3d_push_constants ovra_vk_conv3d_push_constants(const ovra_tensor* kernel, const ovra_tensor* src,
                                                          const ovra_tensor* dst) {
    vk_op_conv3d_push_constants p = {};
    p.OC = (uint32_t)dst->op_params[11], p.IC = (uint32_t)dst->op_params[9], p.N = (uint32_t)dst->op_params[10];
    p.IW = (uint32_t)src->ne[0], p.IH = (uint32_t)src->ne[1], p.ID = (uint32_t)src->ne[2];
    p.OW = (uint32_t)dst->ne[0], p.OH = (uint32_t)dst->ne[1], p.OD = (uint32_t)dst->ne[2];
    const uint32_t tk = (uint32_t)ovra_type_size(kernel->type);
    p.nb01 = (uint32_t)(kernel->nb[1] / tk), p.nb02 = (uint32_t)(kernel->nb[2] / tk);
    p.nb03 = (uint32_t)(kernel->nb[3] / tk);
    p.nb11 = (uint32_t)(src->nb[1] / 4), p.nb12 = (uint32_t)(src->nb[2] / 4), p.nb13 = (uint32_t)(src->nb[3] / 4);
    p.nb1 = (uint32_t)(dst->nb[1] / 4), p.nb2 = (uint32_t)(dst->nb[2] / 4), p.nb3 = (uint32_t)(dst->nb[3] / 4);
    return p;
}

void ovra_vk_conv_3d_record(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                            const ovra_tensor* src1, ovra_tensor* dst, uint32_t shape, uint32_t split) {
    OVRA_ASSERT(src0->type == OVRA_TYPE_F32 || src0->type == OVRA_TYPE_F16);
    OVRA_ASSERT(src1->type == OVRA_TYPE_F32);
    OVRA_ASSERT(dst->type == OVRA_TYPE_F32);
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0], nb0 = dst->nb[0];
    OVRA_ASSERT(nb00 == sizeof(float) || nb00 == sizeof(uint16_t));
    OVRA_ASSERT(nb10 == sizeof(float));
    OVRA_ASSERT(nb0 == sizeof(float));
    vk_op_conv3d_push_constants p = ovra_vk_conv3d_push_constants(src0, src1, dst);
    OVRA_ASSERT(src0->ne[3] == (int64_t)p.IC * p.OC);
    OVRA_ASSERT(src1->ne[3] == (int64_t)p.IC * p.N);
    OVRA_ASSERT(dst->ne[3] == (int64_t)p.OC * p.N);
    OVRA_ASSERT((uint64_t)p.IC * p.N * p.IW * p.IH * p.ID <= 0xFFFFFFFFull);
    vk_device_struct& d = *ctx->device;
    const vk_pipeline pipeline = ovra_vk_conv3d_pipeline_for(d, src0, dst, shape, split);
    // Division values for the three nested output extents, which let a flat output position be
    // taken apart into its coordinates.
    const vk_fastdiv ow = ovra_vk_fastdiv_values(p.OW), owoh = ovra_vk_fastdiv_values(p.OW * p.OH),
                     owohod = ovra_vk_fastdiv_values(p.OW * p.OH * p.OD);
    p.OWmp = ow.mp, p.OWL = ow.L, p.OWOHmp = owoh.mp, p.OWOHL = owoh.L, p.OWOHODmp = owohod.mp, p.OWOHODL = owohod.L;
    p.knl_offset = get_misalign_bytes(ctx, src0) / (uint32_t)ovra_type_size(src0->type);
    p.src_offset = get_misalign_bytes(ctx, src1) / 4;
    p.dst_offset = get_misalign_bytes(ctx, dst) / 4;
    ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
    // The y count covers NPQ in blocks of the shape's NPQ extent, folded at 512;
    // a split dispatch runs every channel tile once per share of K.
    const vk_conv_shape& t = ovra_vk_conv_shapes[shape];
    const uint32_t NPQ = p.N * p.OD * p.OH * p.OW;
    const uint32_t y = (NPQ + t.bs_npq - 1) / t.bs_npq;
    // Rounding to whole blocks before multiplying gives each share the same number of groups. For
    // OC 300, a bs_k of 256 and split 4 this is 2048 elements, or 8 groups; 300 * 4 = 1200 would
    // give just 5.
    const uint32_t x = split > 1 ? (p.OC + t.bs_k - 1) / t.bs_k * t.bs_k * split : p.OC;
    // With 1024 blocks this becomes {x, 512, 2}. A count that is not a multiple of 512 rounds up,
    // so 513 blocks also dispatch 512 by 2.
    const std::array<uint32_t, 3> elements =
        y > 512 ? std::array<uint32_t, 3>{x, 512, (y + 511) / 512} : std::array<uint32_t, 3>{x, y, 1};
    const vk_buffer_range knl = ovra_vk_tensor_subbuffer(ctx, src0, true), src = ovra_vk_tensor_subbuffer(ctx, src1, true);
    if (split <= 1) {
        ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, {knl, src, ovra_vk_tensor_subbuffer(ctx, dst, true)}, p,
                                  elements);
        return;
    }
    // Each share of K writes a whole copy of the result into the scratch; the reduction adds them up.
    const uint64_t size = ovra_nbytes(dst) * split;
    // The requested size only grows here. This has to happen before the scratch range is built
    // below, because that range must name the buffer in place after the allocation.
    if (ctx->prealloc_size_split_k < size) {
        ctx->prealloc_size_split_k = size;
        ovra_vk_preallocate_buffers(ctx, &subctx);
    }
    // An earlier split may still be using the scratch, so its accesses must finish before this
    // convolution overwrites it.
    if (ctx->prealloc_split_k_need_sync) ovra_vk_sync_buffers(ctx, subctx);
    // The scratch is bound from its start, so the misalignment computed for the real result no
    // longer applies.
    p.dst_offset = 0;
    const vk_pipeline& reduce = d.pipeline_split_k_reduce;
    ovra_vk_request_descriptor_sets(ctx, reduce, 1);
    const vk_buffer_range scratch = {ctx->prealloc_split_k, 0, size};
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, {knl, src, scratch}, p, elements);
    // The reduction reads what the convolution has just written; without this barrier it could add
    // up unfinished copies.
    ovra_vk_sync_buffers(ctx, subctx);
    const uint32_t ne = (uint32_t)ovra_nelements(dst);
    const vk_op_split_k_reduce_push_constants rc = {ne, split};
    ovra_vk_dispatch_pipeline(ctx, subctx, reduce, {scratch, ovra_vk_tensor_subbuffer(ctx, dst, true)}, rc,
                              {ne, 1, 1});
    // Tells the next user of the scratch in this context to synchronise before writing.
    ctx->prealloc_split_k_need_sync = true;
}

void ovra_vk_conv_3d(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                     const ovra_tensor* src1, ovra_tensor* dst) {
    OVRA_ASSERT(src0->type == OVRA_TYPE_F32 || src0->type == OVRA_TYPE_F16);
    uint32_t split = 1;
    const uint32_t shape = ovra_vk_conv3d_split_k(*ctx->device, src0, dst, split);
    ovra_vk_conv_3d_record(ctx, subctx, src0, src1, dst, shape, split);
}

bool ovra_vk_conv3d_encode(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* node) {
    if (node->op == OVRA_OP_CONV_3D) {
        ovra_vk_conv_3d(ctx, subctx, node->src[0], node->src[1], node);
        return true;
    }
    if (node->op != OVRA_OP_IM2COL_3D) return false;
    ovra_vk_im2col_3d(ctx, subctx, node->src[0], node->src[1], node);
    return true;
}

// Accepts what ovra_vk_conv_3d_record asserts, so that an unsuitable node is refused here instead
// of aborting during encoding.
static bool conv3d_supported(const vk_device_struct& d, const ovra_tensor* op) {
    const ovra_tensor* k = op->src[0];
    const ovra_tensor* x = op->src[1];
    if (k->type != OVRA_TYPE_F32 && k->type != OVRA_TYPE_F16) return false;
    if (x->type != OVRA_TYPE_F32 || op->type != OVRA_TYPE_F32) return false;
    if (k->nb[0] != ovra_type_size(k->type) || x->nb[0] != 4 || op->nb[0] != 4) return false;
    const int32_t* w = op->op_params;
    for (int i = 0; i < 9; i++) {
        // Entries 3 to 5 are the paddings and may be zero; strides and dilations must be at least
        // 1.
        if (w[i] < (i >= 3 && i < 6 ? 0 : 1)) return false;
    }
    const int64_t IC = w[9], N = w[10], OC = w[11];
    // The encoder's shape checks, and every element count in 32 bits.
    if (IC <= 0 || N <= 0 || OC <= 0 || k->ne[3] != IC * OC || x->ne[3] != IC * N || op->ne[3] != OC * N) return false;
    const uint64_t limit = 0xFFFFFFFFull;
    if ((uint64_t)IC * N * x->ne[0] * x->ne[1] * x->ne[2] > limit) return false;
    if ((uint64_t)ovra_nelements(k) > limit || (uint64_t)ovra_nelements(op) > limit) return false;
    const uint64_t npq = (uint64_t)N * op->ne[2] * op->ne[1] * op->ne[0];
    if (npq > limit || (uint64_t)OC > d.properties.limits.maxComputeWorkGroupCount[0]) return false;
    for (const ovra_tensor* t : {k, x, (const ovra_tensor*)op}) {
        // Offsets reach the shader in whole elements, so a view starting inside an element could
        // not be expressed.
        if (t->view_src && t->view_offs % ovra_type_size(t->type) != 0) return false;
    }
    return true;
}

bool ovra_vk_conv3d_supports_op(const vk_device_struct& d, const ovra_tensor* op) {
    if (op->op == OVRA_OP_CONV_3D) return conv3d_supported(d, op);
    if (op->op != OVRA_OP_IM2COL_3D) return false;
    const ovra_tensor* k = op->src[0];
    const ovra_tensor* x = op->src[1];
    if (x->type != OVRA_TYPE_F32 || x->nb[0] != 4 || !ovra_is_contiguous(op)) return false;
    if (op->type != OVRA_TYPE_F32 && op->type != OVRA_TYPE_F16) return false;
    const int32_t IC = op->op_params[9];
    if (IC <= 0 || x->ne[3] % IC != 0) return false;
    const int64_t N = x->ne[3] / IC;
    // The result's rows must hold one flattened kernel patch, IC * KW * KH * KD values, and its
    // ne[3] must split evenly into N batches, since the push constants derive OD by that division.
    if (N <= 0 || op->ne[3] % N != 0 || op->ne[0] != (int64_t)IC * k->ne[0] * k->ne[1] * k->ne[2]) return false;
    for (int i = 0; i < 9; i++) {
        if (op->op_params[i] < (i >= 3 && i < 6 ? 0 : 1)) return false;
    }
    // Element indices and offsets in 32 bits; the source's offset in 16 bits.
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    // The remainder is taken first and then turned into floats: with a 256-byte alignment an
    // offset of 1000 leaves 232 bytes, or 58 elements. The 65536 bound matches the upper half of
    // misalign_offsets.
    if ((x->view_src ? x->view_offs : 0) % 4 != 0 || (x->view_src ? x->view_offs : 0) % align / 4 >= 65536) return false;
    // Needed just for the bound path, where the offset is given in elements; the address path
    // works with a byte address.
    if (!(d.shader_int64 && d.buffer_device_address) && (op->view_src ? op->view_offs : 0) % ovra_type_size(op->type)) {
        return false;
    }
    return (uint64_t)ovra_nelements(op) < (uint64_t(1) << 32) && (uint64_t)ovra_nelements(x) < (uint64_t(1) << 32);
}
