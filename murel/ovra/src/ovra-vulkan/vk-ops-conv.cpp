// Direct 2-D convolutions on the Vulkan backend: the tile-shape table and its
// choice, the per-shape parameters of the keyed pipeline maps, their
// registration, the record and the support rule.
#include "vk-ops.h"
#include "ovra-vulkan-shaders.h"

#include <algorithm>
#include <mutex>
#include <string>

// Runs direct 2-D and transposed convolutions as tiled matrix products, and also holds the im2col
// operation. A convolution is cut into tiles of output channels by output positions, and the table
// gives the tile sizes by shape index. That index ties the steps together: the selector derives it
// from the node and the device, the parameter function tunes it per device, and the pipeline maps
// are arrays over it. Looking up a pipeline adds a key to a map, and a later registration pass
// turns the keys into pipeline requests. Lookup and dispatch sizing must arrive at the same index,
// or groups would be counted for the wrong tile.
const vk_conv_shape ovra_vk_conv_shapes[5] = {
    {128, 128, 16}, {64, 32, 32}, {32, 256, 16}, {64, 128, 16}, {256, 128, 16},
};

// Empty unless set. It runs at the very end of ovra_vk_conv_shape_params, so the values it writes
// bypass the memory and divisibility checks there.
std::function<void(uint32_t, vk_conv_shape_params&)> ovra_vk_conv_test_params_hook;
// Asked first for a module by its full name; a null answer falls back to the embedded modules.
std::function<const ovra_vk_shader_module*(const std::string&)> ovra_vk_conv_test_module_hook;

static uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// Picks a large tile only if it still yields two tiles per shader core, and otherwise the small
// shape 1. With 32 cores the bar is 64 tiles: without the matrix path, Cout = 256 and NPQ = 4096
// give 2 * 32 = 64 tiles of shape 0, while NPQ = 3968 gives 62 and drops to shape 1. An unreported
// core count is taken as 32.
uint32_t ovra_vk_conv_select_shape(const vk_device_struct& d, uint32_t Cout, uint32_t NPQ) {
    const uint32_t C = d.shader_core_count != 0 ? d.shader_core_count : 32;
    auto tiles = [&](int s) {
        return ceil_div(Cout, ovra_vk_conv_shapes[s].bs_k) * ceil_div(NPQ, ovra_vk_conv_shapes[s].bs_npq);
    };
    const bool cm_path = d.coopmat_support && d.coopmat_f16_acc_f16_16 && !d.coopmat2;
    if (Cout > 64) {
        // Shape 0 is left to devices off this matrix path, because ovra_vk_conv_shape_params never
        // enables use_cm1 for it; the others try shape 3 instead.
        if (!cm_path) return tiles(0) >= 2 * C ? 0 : 1;
        return tiles(3) >= 2 * C ? 3 : 1;
    }
    if (Cout <= 32 && tiles(2) >= 2 * C) return 2;
    return tiles(3) >= 2 * C ? 3 : 1;
}

// Counts the shared memory of one workgroup: an optional result tile plus the two padded operand
// tiles, at 2 bytes per element with cooperative matrices and 4 without. Shape 0 with pad 4 and no
// matrices takes (16 * 132 + 20 * 128) * 4 = 18688 bytes.
static uint32_t conv_shared_bytes(const vk_conv_shape_params& c) {
    const uint32_t C = c.csh_store ? c.bs_k * c.bs_npq : (c.use_cm ? 8 : 0);
    return (C + c.bs_crs * (c.bs_npq + c.pad) + (c.pad + c.bs_crs) * c.bs_k) * (c.use_cm ? 2 : 4);
}

// Settles the parameters of shape s for this device. The order matters: vendor rules overwrite the
// earlier padding, the subgroup cap on bs_crs comes before the memory estimates, and the variant
// is chosen once use_cm1 and unroll are final.
vk_conv_shape_params ovra_vk_conv_shape_params(const vk_device_struct& d, uint32_t s) {
    vk_conv_shape_params c;
    c.bs_k = ovra_vk_conv_shapes[s].bs_k;
    c.bs_npq = ovra_vk_conv_shapes[s].bs_npq;
    c.bs_crs = ovra_vk_conv_shapes[s].bs_crs;
    c.wg = s == 1 ? 128 : 256;
    c.ts_k = s == 1 ? 4 : 8;
    c.use_collectives = false;
    c.pad = 4;
    c.unroll = true;
    if (d.coopmat2) c.pad = 8;
    const bool intel = d.vendor_id == 0x8086, amd = d.vendor_id == 0x1002, nvidia = d.vendor_id == 0x10DE;
    if (intel) {
        c.pad = 0;
        c.unroll = false;
    } else if (amd) {
        c.pad = d.architecture == AMD_WAVE64 ? 1 : 4;
        if (s == 0 && d.architecture != AMD_WAVE64) c.unroll = false;
    }
    if (d.subgroup_shuffle && !intel && (!nvidia || d.architecture == NVIDIA_NO_COOPMAT) &&
        (!amd || d.architecture == AMD_WAVE64)) {
        c.use_collectives = true;
        // The depth of a tile may not exceed the subgroup here: with subgroups of 16, the 32 of
        // shape 1 becomes 16.
        c.bs_crs = std::min(d.subgroup_size, c.bs_crs);
    }
    const uint32_t limit = d.properties.limits.maxComputeSharedMemorySize;
    c.use_cm1 = !d.coopmat2 && d.coopmat_support && d.coopmat_f16_acc_f16_16 && d.subgroup_size_control &&
                (d.subgroup_size == 32 || d.subgroup_size == 64) && s != 0;
    if (c.use_cm1) {
        // The estimate runs on a copy holding the values that use_cm1 would bring, so a device
        // with too little memory leaves this path before c is changed. Shape 1 needs (2048 + 32 *
        // 40 + 40 * 64) * 2 = 11776 bytes. The assertion further down relies on this trial using
        // the same pad, csh_store and use_cm as the final values.
        vk_conv_shape_params t = c;
        t.pad = 8;
        t.csh_store = true;
        t.use_cm = true;
        if (conv_shared_bytes(t) > limit) c.use_cm1 = false;
    }
    c.wm = c.wn = 16;
    if (c.use_cm1) {
        c.pad = 8;
        const bool sg64 = d.subgroup_size == 64;
        if (s == 1) {
            c.wm = sg64 ? 32 : 16;
        } else if (s == 2) {
            c.wm = sg64 ? 16 : 32;
            c.wn = sg64 ? 128 : 32;
        } else if (s == 3) {
            c.wm = 32;
            c.wn = sg64 ? 64 : 32;
        }
        // One full subgroup serves each block of wm by wn results. For shape 2 that is 2 * 2 * 64
        // with subgroups of 64 and 1 * 8 * 32 with subgroups of 32, both 256; shapes 1 and 3 also
        // come to 256, replacing the 128 set earlier for shape 1.
        c.wg = (c.bs_k / c.wm) * (c.bs_npq / c.wn) * d.subgroup_size;
    }
    // Shapes 0 and 4 hold 16384 and 32768 results per tile, against at most 8192 for the others,
    // and with coopmat2 they keep no result tile in shared memory.
    c.csh_store = (d.coopmat2 && s != 0 && s != 4) || c.use_cm1;
    c.use_cm = d.coopmat2 || c.use_cm1;
    if (conv_shared_bytes(c) > limit) {
        OVRA_ASSERT(!c.use_cm1);
        // A shallower tile trades more steps for less memory: shape 0 with pad 4 falls from 18688
        // to (8 * 132 + 12 * 128) * 4 = 10368 bytes. The subgroup cap is applied again for
        // subgroups smaller than 8.
        c.bs_crs = 8;
        if (c.use_collectives) c.bs_crs = std::min(d.subgroup_size, c.bs_crs);
        c.csh_store = false;
    }
    if (!c.use_cm) {
        // The scalar product gives each invocation ts_k channels by a whole
        // share of the tile's positions.
        const uint32_t per = c.bs_k * c.bs_npq / c.wg;
        // Shape 0 gives 128 * 128 / 256 = 64 results per invocation, that is 8 channels by 8
        // positions, and 8 divides 128. A new table entry or another wg or ts_k must keep all
        // three divisions exact.
        OVRA_ASSERT(c.bs_k * c.bs_npq % c.wg == 0 && per % c.ts_k == 0 && c.bs_npq % (per / c.ts_k) == 0);
    }
    c.required_subgroup_size = c.use_cm1 ? d.subgroup_size : 0;
    c.full_subgroups_2d = c.use_collectives || c.required_subgroup_size != 0;
    // The order is a priority: coopmat2 wins over use_cm1, and unroll counts only when neither
    // applies.
    c.variant = d.coopmat2 ? VK_CONV_CM2 : c.use_cm1 ? VK_CONV_CM1 : c.unroll ? VK_CONV_UNROLLED : VK_CONV_SCALAR;
    if (ovra_vk_conv_test_params_hook) ovra_vk_conv_test_params_hook(s, c);
    return c;
}

std::string ovra_vk_conv_module_name(const char* pipeline, vk_conv_variant variant) {
    // Indexed by the variant's value, so the order here must follow the enumerators of
    // vk_conv_variant.
    static const char* const suffix[] = {"_cm2", "_cm1", "_unroll", ""};
    return std::string(pipeline) + suffix[variant];
}

// Never returns null: a name found neither by the hook nor among the embedded modules aborts.
const ovra_vk_shader_module* ovra_vk_conv_module(const char* pipeline, vk_conv_variant variant) {
    const std::string name = ovra_vk_conv_module_name(pipeline, variant);
    const ovra_vk_shader_module* m = nullptr;
    if (ovra_vk_conv_test_module_hook) m = ovra_vk_conv_test_module_hook(name);
    if (m == nullptr) m = ovra_vk_find_shader_module(name.c_str());
    if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", name.c_str());
    return m;
}

// Requests a pipeline for every key that ovra_vk_conv_get_pipeline has stored so far; with empty
// maps nothing is requested. The variant depends on device and shape alone, so one module serves
// all keys of a family.
void ovra_vk_register_conv_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    for (uint32_t s = 0; s < 5; s++) {
        const vk_conv_shape_params c = ovra_vk_conv_shape_params(d, s);
        struct family {
            std::map<vk_conv2d_key, vk_pipeline>& map;
            const char* name;
        };
        const family families[] = {
            {d.pipeline_conv2d_f32[s], "conv2d_f32"},
            {d.pipeline_conv2d_f16_f32[s], "conv2d_f16_f32"},
            {d.pipeline_conv_transpose_2d_f32[s], "conv_transpose_2d_f32"},
            {d.pipeline_conv_transpose_2d_f16_f32[s], "conv_transpose_2d_f16_f32"},
        };
        for (const family& f : families) {
            const ovra_vk_shader_module* m = ovra_vk_conv_module(f.name, c.variant);
            for (auto& entry : f.map) {
                const vk_conv2d_key& k = entry.first;
                // Specialization constants are matched by position, so this order is a contract
                // with the shaders. The nine key values sit between pad and csh_store; sizes
                // outside the key travel as push constants instead.
                const std::vector<uint32_t> spec = {c.wg,  c.bs_k, c.bs_crs, c.bs_npq, c.ts_k, c.use_collectives,
                                                    c.pad, k[0],   k[1],     k[2],     k[3],   k[4],
                                                    k[5],  k[6],   k[7],     k[8],     c.csh_store, c.wm,
                                                    c.wn};
                // The x divisor bs_k turns Cout into tiles, while y already arrives from
                // ovra_vk_conv2d_elements counted in tiles and is divided by 1.
                ovra_vk_request_pipeline(d, pass, entry.second, f.name, *m, 3, sizeof(vk_op_conv2d_push_constants),
                                         {c.bs_k, 1, 1}, spec, 1, true, c.full_subgroups_2d, c.required_subgroup_size);
            }
        }
    }
}

// Finds or creates the pipeline entry for a node, or returns null for types without a shader.
// Kernel size and op parameters are part of the key, so nodes differing in them get separate
// pipelines, while nodes differing only in image size can share one.
vk_pipeline ovra_vk_conv_get_pipeline(vk_device_struct& d, const ovra_tensor* kernel, const ovra_tensor* src,
                                      const ovra_tensor* dst, ovra_op op) {
    if (src->type != OVRA_TYPE_F32 || dst->type != OVRA_TYPE_F32) return nullptr;
    if (kernel->type != OVRA_TYPE_F32 && kernel->type != OVRA_TYPE_F16) return nullptr;
    const bool transpose = op == OVRA_OP_CONV_TRANSPOSE_2D;
    const uint32_t KW = (uint32_t)kernel->ne[0], KH = (uint32_t)kernel->ne[1];
    const uint32_t Cout = (uint32_t)(transpose ? kernel->ne[2] : kernel->ne[3]);
    const uint32_t Cin = (uint32_t)(transpose ? kernel->ne[3] : kernel->ne[2]);
    const uint32_t NPQ = (uint32_t)(dst->ne[3] * dst->ne[1] * dst->ne[0]);
    const uint32_t s = ovra_vk_conv_select_shape(d, Cout, NPQ);
    const vk_conv_shape& t = ovra_vk_conv_shapes[s];
    // Set only when no tile is partly filled in any direction. For shape 3, Cout = 128, 64 * 3 * 3
    // = 576 and NPQ = 4096 divide evenly by 64, 16 and 128; Cout = 100 clears it. The test uses
    // the table's bs_crs, and a depth reduced to 8 still divides the table's 16 and 32.
    const uint32_t aligned = Cout % t.bs_k == 0 && (Cin * KH * KW) % t.bs_crs == 0 && NPQ % t.bs_npq == 0;
    const int32_t* op_params = dst->op_params;
    vk_conv2d_key key;
    if (transpose) {
        // A transposed node supplies a single parameter, used for both axes; the other four take
        // fixed values.
        key = {(uint32_t)op_params[0], (uint32_t)op_params[0], 0, 0, 1, 1, KW, KH, aligned};
    } else {
        key = {(uint32_t)op_params[0], (uint32_t)op_params[1], (uint32_t)op_params[2], (uint32_t)op_params[3],
               (uint32_t)op_params[4], (uint32_t)op_params[5], KW, KH, aligned};
    }
    const bool f16 = kernel->type == OVRA_TYPE_F16;
    std::map<vk_conv2d_key, vk_pipeline>& map =
        transpose ? (f16 ? d.pipeline_conv_transpose_2d_f16_f32 : d.pipeline_conv_transpose_2d_f32)[s]
                  : (f16 ? d.pipeline_conv2d_f16_f32 : d.pipeline_conv2d_f32)[s];
    // The lock covers the insertion and the copy of the shared pointer that is returned. Inserting
    // into a std::map leaves references to its other entries valid.
    std::lock_guard<std::mutex> lock(d.compile_mutex);
    vk_pipeline& p = map[key];
    // The next loader pass registers the new key; requesting it compiles it.
    if (!p) p = std::make_shared<vk_pipeline_struct>();
    return p;
}

// Strides are turned from bytes into elements, using the kernel's own type size for the kernel and
// 4 for the f32 tensors: an f16 kernel row of 3 has nb[1] = 6 and gives nb01 = 3. A transposed
// kernel stores its output channels in ne[2] and its input channels in ne[3], the reverse of the
// plain case.
vk_op_conv2d_push_constants ovra_vk_conv2d_push_constants(const ovra_tensor* kernel, const ovra_tensor* src,
                                                          const ovra_tensor* dst, bool transpose) {
    vk_op_conv2d_push_constants p = {};
    p.Cout = (uint32_t)(transpose ? kernel->ne[2] : kernel->ne[3]);
    p.Cin = (uint32_t)(transpose ? kernel->ne[3] : kernel->ne[2]);
    p.N = (uint32_t)src->ne[3];
    p.W = (uint32_t)src->ne[0];
    p.H = (uint32_t)src->ne[1];
    p.OW = (uint32_t)dst->ne[0];
    p.OH = (uint32_t)dst->ne[1];
    const uint32_t tk = (uint32_t)ovra_type_size(kernel->type);
    p.nb01 = (uint32_t)(kernel->nb[1] / tk);
    p.nb02 = (uint32_t)(kernel->nb[2] / tk);
    p.nb03 = (uint32_t)(kernel->nb[3] / tk);
    p.nb11 = (uint32_t)(src->nb[1] / 4);
    p.nb12 = (uint32_t)(src->nb[2] / 4);
    p.nb13 = (uint32_t)(src->nb[3] / 4);
    p.nb1 = (uint32_t)(dst->nb[1] / 4);
    p.nb2 = (uint32_t)(dst->nb[2] / 4);
    p.nb3 = (uint32_t)(dst->nb[3] / 4);
    return p;
}

// Returns channels in x and position tiles in y, folding more than 512 tiles into z. 1300 tiles
// become 512 by 3, which is 1536 slots, so the last layer runs past the real tile count.
std::array<uint32_t, 3> ovra_vk_conv2d_elements(const vk_device_struct& d, const vk_op_conv2d_push_constants& p) {
    const uint32_t NPQ = p.N * p.OH * p.OW;
    const uint32_t y = ceil_div(NPQ, ovra_vk_conv_shapes[ovra_vk_conv_select_shape(d, p.Cout, NPQ)].bs_npq);
    if (y > 512) return {p.Cout, 512, ceil_div(y, 512)};
    return {p.Cout, y, 1};
}

void ovra_vk_conv_2d(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                     const ovra_tensor* src1, ovra_tensor* dst) {
    OVRA_ASSERT(src0->type == OVRA_TYPE_F32 || src0->type == OVRA_TYPE_F16);
    OVRA_ASSERT(src1->type == OVRA_TYPE_F32);
    OVRA_ASSERT(dst->type == OVRA_TYPE_F32);
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0], nb0 = dst->nb[0];
    // The push constants carry strides for dimensions 1 to 3 only, so elements within a row must
    // be tightly packed.
    OVRA_ASSERT(nb00 == sizeof(float) || nb00 == sizeof(uint16_t));
    OVRA_ASSERT(nb10 == sizeof(float));
    OVRA_ASSERT(nb0 == sizeof(float));
    vk_op_conv2d_push_constants p =
        ovra_vk_conv2d_push_constants(src0, src1, dst, dst->op == OVRA_OP_CONV_TRANSPOSE_2D);
    const int64_t ne2 = dst->ne[2], ne12 = src1->ne[2];
    OVRA_ASSERT(p.Cout == ne2);
    OVRA_ASSERT(p.Cin == ne12);
    ovra_vk_op_f32(ctx, subctx, src0, src1, nullptr, nullptr, dst, dst->op, std::move(p));
}

bool ovra_vk_conv_supports_op(const vk_device_struct& d, const ovra_tensor* op) {
    OVRA_UNUSED(d);
    const ovra_tensor* k = op->src[0];
    const ovra_tensor* x = op->src[1];
    if (k->type != OVRA_TYPE_F32 && k->type != OVRA_TYPE_F16) return false;
    if (x->type != OVRA_TYPE_F32 || op->type != OVRA_TYPE_F32) return false;
    if (!ovra_is_contiguous(k) || !ovra_is_contiguous(x) || !ovra_is_contiguous(op)) return false;
    if (op->op == OVRA_OP_CONV_2D) {
        if (k->ne[3] != op->ne[2] || k->ne[2] != x->ne[2]) return false;
    } else if (k->ne[2] != op->ne[2] || k->ne[3] != x->ne[2]) {
        return false;
    }
    // The shaders take every index product in 32 bits.
    const uint64_t limit = uint64_t(1) << 32;
    // Widened before multiplying, so the product is not cut to 32 bits before the comparison. The
    // bound also makes the 32-bit NPQ in ovra_vk_conv2d_elements equal the one in
    // ovra_vk_conv_get_pipeline, and with it the chosen shape.
    const uint64_t npq = (uint64_t)op->ne[3] * op->ne[1] * op->ne[0];
    return (uint64_t)ovra_nelements(k) < limit && (uint64_t)ovra_nelements(x) < limit &&
           (uint64_t)ovra_nelements(op) < limit && npq < limit;
}

// ---- im2col ----

void ovra_vk_register_im2col_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    // With 64-bit integers and device addresses the result is written through its address.
    const bool bda = d.shader_int64 && d.buffer_device_address;
    // Only the module changes with bda; the slots and pipeline names below stay the same, so the
    // code that uses them need not know which was loaded.
    const char* f32 = bda ? "im2col_f32_bda" : "im2col_f32";
    const char* f16 = bda ? "im2col_f32_f16_bda" : "im2col_f32_f16";
    const ovra_vk_shader_module* m32 = ovra_vk_find_shader_module(f32);
    const ovra_vk_shader_module* m16 = ovra_vk_find_shader_module(f16);
    if (m32 == nullptr || m16 == nullptr) OVRA_ABORT("ovra_vulkan: no embedded im2col shader modules");
    const uint32_t rec = sizeof(vk_op_im2col_push_constants);
    ovra_vk_request_pipeline(d, pass, d.pipeline_im2col_f32, "im2col_f32", *m32, 2, rec, {512, 1, 1},
                             {d.subgroup_size}, 1, true);
    ovra_vk_request_pipeline(d, pass, d.pipeline_im2col_f32_f16, "im2col_f32_f16", *m16, 2, rec, {512, 1, 1},
                             {d.subgroup_size}, 1, true);
}

// Without the 2-D flag in op[6], channels and batch sit one dimension lower and the heights become
// 1. A 3 by 3 kernel over 64 channels gives CHW = 576; with OH = 32 and a batch of 2, OH_batch is
// 64 and batch_IC 128. dst_addr stays zero until the record step sets it.
vk_op_im2col_push_constants ovra_vk_im2col_push_constants(const ovra_tensor* src0, const ovra_tensor* src1,
                                                          const ovra_tensor* dst) {
    const int32_t* op = dst->op_params;
    const bool is2D = op[6] == 1;
    vk_op_im2col_push_constants p = {};
    p.batch_offset = (uint32_t)(src1->nb[is2D ? 3 : 2] / 4);
    p.offset_delta = (uint32_t)(src1->nb[is2D ? 2 : 1] / 4);
    p.IC = (uint32_t)src1->ne[is2D ? 2 : 1];
    p.IW = (uint32_t)src1->ne[0];
    p.IH = is2D ? (uint32_t)src1->ne[1] : 1;
    p.OW = (uint32_t)dst->ne[1];
    p.OH = is2D ? (uint32_t)dst->ne[2] : 1;
    p.KW = (uint32_t)src0->ne[0];
    p.KH = is2D ? (uint32_t)src0->ne[1] : 1;
    const uint32_t batch = (uint32_t)src1->ne[is2D ? 3 : 2];
    p.OH_batch = p.OH * batch;
    p.CHW = p.KW * p.KH * p.IC;
    p.s0 = op[0], p.s1 = op[1], p.p0 = op[2], p.p1 = op[3], p.d0 = op[4], p.d1 = op[5];
    p.batch_IC = batch * p.IC;
    return p;
}

// Each dimension is capped, so the dispatch can be smaller than the result and an invocation then
// has to write more than one element. With CHW = 11520, a 3 by 3 kernel and OW = 32, x is 4096
// elements or 8 groups of 512; under the limit of 512 it is a single group.
std::array<uint32_t, 3> ovra_vk_im2col_elements(const vk_device_struct& d, const vk_op_im2col_push_constants& p) {
    const uint32_t limit = d.vendor_id == 0x1002 ? 512 : 4096;
    const uint32_t* max = d.properties.limits.maxComputeWorkGroupCount;
    return {std::min(p.CHW, std::max(limit, p.KW * p.KH * p.OW)), std::min(p.OW, max[1]),
            std::min(p.OH_batch, max[2])};
}

void ovra_vk_im2col(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                    const ovra_tensor* src1, ovra_tensor* dst) {
    vk_op_im2col_push_constants p = ovra_vk_im2col_push_constants(src0, src1, dst);
    const vk_device_struct& d = *ctx->device;
    if (ovra_vk_writes_through_address(d, dst)) {
        const vk_buffer_range b = ovra_vk_tensor_address_subbuffer(ctx, dst);
        // The tensor's offset is folded into the address, so the result need not start at a
        // binding boundary.
        p.dst_addr = b.buffer->device_address + ovra_vk_tensor_offset_in_buffer(ctx, dst);
    }
    ovra_vk_op_f32(ctx, subctx, src0, src1, nullptr, nullptr, dst, OVRA_OP_IM2COL, std::move(p));
}

bool ovra_vk_im2col_supports_op(const vk_device_struct& d, const ovra_tensor* op) {
    const ovra_tensor* x = op->src[1];
    if (x->type != OVRA_TYPE_F32 || !ovra_is_contiguous(x)) return false;
    if (op->type != OVRA_TYPE_F32 && op->type != OVRA_TYPE_F16) return false;
    // The source is bound from its aligned start; the result is written as a whole.
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    if ((x->view_src ? x->view_offs : 0) % align != 0 || !ovra_is_contiguous(op)) return false;
    // Alignment of the result matters only when it is bound as a buffer; this condition mirrors
    // the one that selects the address-writing modules at registration.
    if (!(d.shader_int64 && d.buffer_device_address) && (op->view_src ? op->view_offs : 0) % align != 0) return false;
    // The shader indexes the image and the result in 32 bits.
    return (uint64_t)ovra_nelements(op) < (uint64_t(1) << 32) && (uint64_t)ovra_nelements(x) < (uint64_t(1) << 32);
}
