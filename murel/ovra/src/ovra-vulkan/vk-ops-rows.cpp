// Row soft-max (with its three-pass form for long rows and its gradient) and
// rotary position embedding on the Vulkan backend: pipeline tables,
// selection, records, encoders and support rules.
#include "vk-ops.h"
#include "ovra-vulkan-shaders.h"

#include <cmath>
#include <string>

// Records soft-max, soft-max gradient and rotary embedding nodes as compute dispatches, and passes
// other operations on to their own encoders. Registration fills the device's pipeline slots,
// looking up each embedded shader by name and aborting when one is absent. Selection then picks a
// slot by type, row length or mode, and the rope support rule asks that same selection, so a rope
// node with no matching pipeline is refused before encoding. The encoders turn tensor shapes and
// parameters into a push-constant record. Soft-max over very long rows also uses the context's two
// scratch buffers, whose sync flags carry ordering over to later users.
static const ovra_vk_shader_module& module(const char* name) {
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module(name);
    if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", name);
    return *m;
}

// ---- pipeline tables ----

void ovra_vk_register_rows_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    const uint32_t sm = sizeof(vk_op_soft_max_push_constants);
    const uint32_t sg = d.subgroup_size;
    // The same module is requested twice for each mask type, once with the device's subgroup size
    // as its constant and once with 512. Selection takes the 512 variant for rows of more than
    // 1024 columns.
    ovra_vk_request_pipeline(d, pass, d.pipeline_soft_max_f32, "soft_max_f32", module("soft_max_f32"), 4, sm,
                             {1, 1, 1}, {sg}, 1);
    ovra_vk_request_pipeline(d, pass, d.pipeline_soft_max_f32_wg512, "soft_max_f32_wg512", module("soft_max_f32"), 4,
                             sm, {1, 1, 1}, {512}, 1);
    ovra_vk_request_pipeline(d, pass, d.pipeline_soft_max_f32_f16, "soft_max_f32_f16", module("soft_max_f32_f16"), 4,
                             sm, {1, 1, 1}, {sg}, 1);
    ovra_vk_request_pipeline(d, pass, d.pipeline_soft_max_f32_f16_wg512, "soft_max_f32_f16_wg512",
                             module("soft_max_f32_f16"), 4, sm, {1, 1, 1}, {512}, 1);
    ovra_vk_request_pipeline(d, pass, d.pipeline_soft_max_back_f32, "soft_max_back_f32", module("soft_max_back_f32"),
                             3, sizeof(vk_op_push_constants), {1, 1, 1}, {sg}, 1, true);
    // The table holds addresses of device slots, so the loop below fills the device itself. Its
    // first index is the mask type (F32, then F16) and its second is the pass, and both must stay
    // in the order the names are built in.
    vk_pipeline* large[2][3] = {
        {&d.pipeline_soft_max_large1_f32, &d.pipeline_soft_max_large2_f32, &d.pipeline_soft_max_large3_f32},
        {&d.pipeline_soft_max_large1_f32_f16, &d.pipeline_soft_max_large2_f32_f16,
         &d.pipeline_soft_max_large3_f32_f16},
    };
    for (int m = 0; m < 2; m++) {
        for (int k = 0; k < 3; k++) {
            // The name serves as both pipeline name and shader module name, so it must match an
            // embedded module exactly: m = 1 and k = 2 give soft_max_large3_f32_f16. The six
            // bindings requested match the six ranges bound by the long-row encoder.
            const std::string name = "soft_max_large" + std::to_string(k + 1) + (m ? "_f32_f16" : "_f32");
            ovra_vk_request_pipeline(d, pass, *large[m][k], name.c_str(), module(name.c_str()), 6, sm, {1, 1, 1},
                                     {128, 4}, 1, true);
        }
    }
    const uint32_t rp = sizeof(vk_op_rope_push_constants);
    const char* const kinds[4] = {"norm", "neox", "multi", "vision"};
    // Rows are the type pairs and columns the rope kinds, in the order of the types and kinds
    // arrays. Vision has no F32 to F16 form; its null entry is skipped below, so no shader of that
    // name is looked up.
    vk_pipeline* slots[3][4] = {
        {&d.pipeline_rope_norm_f32, &d.pipeline_rope_neox_f32, &d.pipeline_rope_multi_f32, &d.pipeline_rope_vision_f32},
        {&d.pipeline_rope_norm_f16, &d.pipeline_rope_neox_f16, &d.pipeline_rope_multi_f16, &d.pipeline_rope_vision_f16},
        {&d.pipeline_rope_norm_f32_f16, &d.pipeline_rope_neox_f32_f16, &d.pipeline_rope_multi_f32_f16, nullptr},
    };
    const char* const types[3] = {"_f32", "_f16", "_f32_f16"};
    for (int t = 0; t < 3; t++) {
        for (int k = 0; k < 4; k++) {
            if (slots[t][k] == nullptr) continue;
            const std::string name = std::string("rope_") + kinds[k] + types[t];
            ovra_vk_request_pipeline(d, pass, *slots[t][k], name.c_str(), module(name.c_str()), 5, rp, {1, 512, 1},
                                     {}, 1);
        }
    }
}

// ---- selection ----

// The RoPE pipeline of a mode and a source and result type, or null.
static vk_pipeline rope_pipeline(const vk_device_struct& d, int mode, ovra_type a, ovra_type t) {
    const bool is_neox = (mode & OVRA_ROPE_TYPE_NEOX) != 0;
    const bool is_mrope = (mode & OVRA_ROPE_TYPE_MROPE) != 0;
    const bool is_vision = mode == OVRA_ROPE_TYPE_VISION;
    // The index into the three-entry tables below: 0 for F32 to F32, 1 for F16 to F16, 2 for F32
    // to F16. F16 to F32 has no entry and yields null, which the support rule turns into a
    // refusal.
    int ti;
    if (a == OVRA_TYPE_F32 && t == OVRA_TYPE_F32) ti = 0;
    else if (a == OVRA_TYPE_F16 && t == OVRA_TYPE_F16) ti = 1;
    else if (a == OVRA_TYPE_F32 && t == OVRA_TYPE_F16) ti = 2;
    else return nullptr;
    // The order of the tests matters because modes are bit sets. The neox bit wins first, then
    // mrope with vision explicitly excluded, so a vision mode that also carries the mrope bit
    // still reaches its own table. A mode matching none of them falls through to the norm
    // pipelines.
    if (is_neox) {
        const vk_pipeline p[3] = {d.pipeline_rope_neox_f32, d.pipeline_rope_neox_f16, d.pipeline_rope_neox_f32_f16};
        return p[ti];
    }
    if (is_mrope && !is_vision) {
        const vk_pipeline p[3] = {d.pipeline_rope_multi_f32, d.pipeline_rope_multi_f16, d.pipeline_rope_multi_f32_f16};
        return p[ti];
    }
    if (is_vision) {
        // The null entry mirrors the unregistered F32 to F16 vision shader, so the caller sees no
        // pipeline for that pair.
        const vk_pipeline p[3] = {d.pipeline_rope_vision_f32, d.pipeline_rope_vision_f16, nullptr};
        return p[ti];
    }
    const vk_pipeline p[3] = {d.pipeline_rope_norm_f32, d.pipeline_rope_norm_f16, d.pipeline_rope_norm_f32_f16};
    return p[ti];
}

// Returns null for a type combination without a shader. The soft-max cases look only at types and
// row length; shape and alignment are left to the support rule.
vk_pipeline ovra_vk_rows_get_pipeline(const vk_device_struct& d, const ovra_tensor* src0, const ovra_tensor* src1,
                                      const ovra_tensor* dst, ovra_op op) {
    switch (op) {
        case OVRA_OP_SOFT_MAX: {
            if (src0->type != OVRA_TYPE_F32 || dst->type != OVRA_TYPE_F32) return nullptr;
            // Rows of 1024 columns still use the subgroup-sized pipeline and rows of 1025 use the
            // 512 one. The encoder sends rows of more than 16384 columns through the three-pass
            // form and does not select here for them.
            const bool wide = src0->ne[0] > 1024;
            // With no mask the F32 mask variant is used; the encoder then leaves the mask fields
            // of the record at zero.
            if (src1 == nullptr || src1->type == OVRA_TYPE_F32) {
                return wide ? d.pipeline_soft_max_f32_wg512 : d.pipeline_soft_max_f32;
            }
            if (src1->type == OVRA_TYPE_F16) return wide ? d.pipeline_soft_max_f32_f16_wg512 : d.pipeline_soft_max_f32_f16;
            return nullptr;
        }
        case OVRA_OP_SOFT_MAX_BACK:
            if (src0->type == OVRA_TYPE_F32 && src1->type == OVRA_TYPE_F32 && dst->type == OVRA_TYPE_F32) {
                return d.pipeline_soft_max_back_f32;
            }
            return nullptr;
        case OVRA_OP_ROPE:
        case OVRA_OP_ROPE_BACK:
            // The mode is read from parameter 2 of dst, so dst must be the rope node itself. A
            // rope fused into a set-rows node has a different dst and therefore selects its
            // pipeline directly.
            return rope_pipeline(d, ovra_get_op_params_i32(dst, 2), src0->type, dst->type);
        default:
            return nullptr;
    }
}

// ---- records ----

vk_op_rope_push_constants ovra_vk_rope_push_constants(const ovra_tensor* node, const ovra_tensor* src0, bool has_ff,
                                                      bool is_back, uint32_t set_rows_stride) {
    const int32_t* op = node->op_params;
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow;
    // The parameter array is made of 32-bit integers, and slots 5 to 10 hold float bit patterns.
    // They are copied bytewise, since a plain conversion would turn the bits into a meaningless
    // number.
    memcpy(&freq_base, op + 5, 4);
    memcpy(&freq_scale, op + 6, 4);
    memcpy(&ext_factor, op + 7, 4);
    memcpy(&attn_factor, op + 8, 4);
    memcpy(&beta_fast, op + 9, 4);
    memcpy(&beta_slow, op + 10, 4);
    const int n_dims = op[1], mode = op[2], n_ctx_orig = op[4];

    vk_op_rope_push_constants p = {};
    p.rope_mode = (uint32_t)mode;
    p.nrows = (uint32_t)ovra_nrows(src0);
    p.n_dims = (uint32_t)n_dims;
    p.n_offs = (uint32_t)op[15];
    p.freq_scale = freq_scale;
    p.freq_base = freq_base;
    p.ext_factor = ext_factor;
    p.attn_factor = attn_factor;
    // Fills both correction dimensions in place. The rounding choice comes from the node, so the
    // node and not its source has to be passed.
    ovra_rope_yarn_corr_dims(n_dims, n_ctx_orig, freq_base, beta_fast, beta_slow,
                             ovra_rope_uses_rounded_corr_dims(node), p.corr_dims);
    // The ratio between the angles of successive dimension pairs, computed once here. With
    // freq_base 10000 and n_dims 4 it is 10000^(-0.5) = 0.01.
    p.theta_scale = powf(freq_base, -2.0f / (float)n_dims);
    p.has_ff = has_ff;
    // The section sizes are copied only for modes with the mrope bit; otherwise they stay zero
    // from the initialisation above.
    if (mode & OVRA_ROPE_TYPE_MROPE) memcpy(p.sections, op + 11, sizeof(p.sections));
    p.is_imrope = mode == OVRA_ROPE_TYPE_IMROPE;
    p.is_back = is_back;
    p.set_rows_stride = set_rows_stride;
    // Strides go into the record in elements, not bytes. Source and result strides are divided by
    // their own type size because the types may differ: an 8192-byte row is 2048 elements in F32
    // and 4096 in F16.
    const uint32_t ta = (uint32_t)ovra_type_size(src0->type), td = (uint32_t)ovra_type_size(node->type);
    p.ne00 = (uint32_t)src0->ne[0];
    p.ne01 = (uint32_t)src0->ne[1];
    p.ne02 = (uint32_t)src0->ne[2];
    p.nb01 = (uint32_t)(src0->nb[1] / ta);
    p.nb02 = (uint32_t)(src0->nb[2] / ta);
    p.nb03 = (uint32_t)(src0->nb[3] / ta);
    p.nb11 = (uint32_t)(node->nb[1] / td);
    p.nb12 = (uint32_t)(node->nb[2] / td);
    p.nb13 = (uint32_t)(node->nb[3] / td);
    return p;
}

vk_op_soft_max_push_constants ovra_vk_soft_max_push_constants(const ovra_tensor* src0, const ovra_tensor* mask,
                                                              const ovra_tensor* sinks, const ovra_tensor* dst) {
    vk_op_soft_max_push_constants p = {};
    p.ncols = (uint32_t)src0->ne[0];
    p.nrows_x = (uint32_t)ovra_nrows(src0);
    // Without a mask these fields all stay zero. With one, nrows_y is the row count of the source,
    // not of the mask, which may have more rows; the support rule refuses a mask with fewer.
    if (mask != nullptr) {
        p.nrows_y = (uint32_t)src0->ne[1];
        p.ne12 = (uint32_t)mask->ne[2];
        p.ne13 = (uint32_t)mask->ne[3];
        p.nb11 = (uint32_t)(mask->nb[1] / mask->nb[0]);
        p.nb12 = (uint32_t)(mask->nb[2] / mask->nb[0]);
        p.nb13 = (uint32_t)(mask->nb[3] / mask->nb[0]);
    }
    p.ne00 = (uint32_t)src0->ne[0];
    p.ne01 = (uint32_t)src0->ne[1];
    p.ne02 = (uint32_t)src0->ne[2];
    p.scale = ovra_get_op_params_f32(dst, 0);
    p.max_bias = ovra_get_op_params_f32(dst, 1);
    const uint32_t n_head = (uint32_t)src0->ne[2];
    // The largest power of two not above the head count, on which the two bias slopes are based.
    // For 12 heads, log2 is about 3.58, so this is 8. With max_bias 8, m0 is then 2^(-1) = 0.5 and
    // m1 is 2^(-0.5), about 0.707. A max_bias of zero makes both slopes 1.
    p.n_head_log2 = 1u << (uint32_t)floorf(log2f((float)n_head));
    p.m0 = powf(2.0f, -p.max_bias / (float)p.n_head_log2);
    p.m1 = powf(2.0f, -(p.max_bias / 2.0f) / (float)p.n_head_log2);
    p.has_sinks = sinks != nullptr;
    return p;
}

// One element per part and row. When the rows exceed the device's limit in y they are folded into
// y and z, rounded up: 70000 rows against a limit of 65535 become 512 by 137, which covers 70144,
// so the grid can extend past the last row.
std::array<uint32_t, 3> ovra_vk_soft_max_large_elements(uint32_t parts, uint32_t rows, uint32_t max_y) {
    if (rows <= max_y) return {parts, rows, 1};
    return {parts, 512, (rows + 511) / 512};
}

// Uses the same folding for rope, with the rows in x and the row length in y. For 100000 rows
// above the limit, z is (100000 + 32767) / 32768 = 4, giving 131072 positions for 100000 rows.
std::array<uint32_t, 3> ovra_vk_rope_elements(uint32_t rows, uint32_t ne00, uint32_t max_x) {
    if (rows > max_x) return {32768, ne00, (rows + 32767) / 32768};
    return {rows, ne00, 1};
}

// ---- encoders ----

static void ovra_vk_soft_max(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                             const ovra_tensor* mask, const ovra_tensor* sinks, ovra_tensor* dst) {
    vk_op_soft_max_push_constants pc = ovra_vk_soft_max_push_constants(src0, mask, sinks, dst);
    // Rows of up to 16384 columns take a single dispatch. Only longer ones pay for scratch memory
    // and the barriers between three passes.
    if (pc.ncols <= 16384) {
        ovra_vk_op_f32(ctx, subctx, src0, mask, sinks, nullptr, dst, OVRA_OP_SOFT_MAX, std::move(pc), nullptr);
        return;
    }
    vk_device_struct& d = *ctx->device;
    const vk_buffer_range b0 = ovra_vk_tensor_subbuffer(ctx, src0, false);
    // Every binding needs a buffer range even when its operand is absent, so the source stands in.
    // The record tells the cases apart through nrows_y and has_sinks.
    const vk_buffer_range bm = mask ? ovra_vk_tensor_subbuffer(ctx, mask, false) : b0;
    const vk_buffer_range bs = sinks ? ovra_vk_tensor_subbuffer(ctx, sinks, false) : b0;
    const vk_buffer_range bd = ovra_vk_tensor_subbuffer(ctx, dst, false);
    // Each row is cut into parts of 512 columns, the last possibly shorter, and each scratch
    // buffer gets one 4-byte value per part and row. With 20000 columns and 100 rows that is 40
    // parts and 16000 bytes. The product is formed in 64 bits so it cannot wrap.
    const uint32_t parts = (pc.ncols + 511) / 512;
    const uint64_t size = (uint64_t)parts * pc.nrows_x * 4;
    // The scratch buffers only grow. This must come before the ranges below are built, because
    // those refer to the context's current buffers.
    if (ctx->prealloc_size_x < size) {
        ctx->prealloc_size_x = size;
        ovra_vk_preallocate_buffers(ctx, &subctx);
    }
    if (ctx->prealloc_size_y < size) {
        ctx->prealloc_size_y = size;
        ovra_vk_preallocate_buffers(ctx, &subctx);
    }
    // An earlier node may still be using the scratch buffers. The barrier has to be recorded
    // before the first pass writes them.
    if (ctx->prealloc_x_need_sync || ctx->prealloc_y_need_sync) ovra_vk_sync_buffers(ctx, subctx);
    const vk_buffer_range bx = {ctx->prealloc_x, 0, size};
    const vk_buffer_range by = {ctx->prealloc_y, 0, size};
    // The y buffer is about to be overwritten, so the note of which pipeline and tensor last
    // filled it is cleared. Otherwise a later node could take the old contents as still present.
    ctx->prealloc_y_last_pipeline_used = nullptr;
    ctx->prealloc_y_last_tensor_used = nullptr;
    const bool f16 = mask != nullptr && mask->type == OVRA_TYPE_F16;
    const vk_pipeline passes[3] = {
        f16 ? d.pipeline_soft_max_large1_f32_f16 : d.pipeline_soft_max_large1_f32,
        f16 ? d.pipeline_soft_max_large2_f32_f16 : d.pipeline_soft_max_large2_f32,
        f16 ? d.pipeline_soft_max_large3_f32_f16 : d.pipeline_soft_max_large3_f32,
    };
    for (const vk_pipeline& p : passes) ovra_vk_request_descriptor_sets(ctx, p, 1);
    const std::array<uint32_t, 3> elements =
        ovra_vk_soft_max_large_elements(parts, pc.nrows_x, d.properties.limits.maxComputeWorkGroupCount[1]);
    // One list serves all three passes, so its order has to suit each of their shaders: source,
    // mask, sinks, result, then the two scratch buffers.
    const std::vector<vk_buffer_range> bindings = {b0, bm, bs, bd, bx, by};
    for (int k = 0; k < 3; k++) {
        // Each pass depends on what the one before it wrote, so a barrier separates them. The
        // first pass is covered by the conditional sync above.
        if (k > 0) ovra_vk_sync_buffers(ctx, subctx);
        ovra_vk_dispatch_pipeline(ctx, subctx, passes[k], bindings, pc, elements);
    }
    // No barrier follows the last pass; the flags leave it to the next user of the scratch
    // buffers.
    ctx->prealloc_x_need_sync = ctx->prealloc_y_need_sync = true;
}

static bool aligned(const vk_device_struct& d, const ovra_tensor* t);

static void ovra_vk_rope(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_cgraph* cgraph,
                         int node_idx, bool is_back) {
    ovra_tensor* node = cgraph->nodes[node_idx];
    const ovra_tensor* src0 = node->src[0];
    const ovra_tensor* pos = node->src[1];
    const ovra_tensor* ff = node->src[2];
    if (ctx->num_additional_fused_ops > 0) {
        // ROPE + VIEW + SET_ROWS: the rotated rows go straight to their rows of the set-rows result.
        ovra_tensor* set_rows = cgraph->nodes[node_idx + 2];
        // The row stride of the set-rows result in elements. The division is exact because the
        // fusion check refuses a stride that is not a multiple of the type size.
        const uint32_t stride = (uint32_t)(set_rows->nb[1] / ovra_type_size(set_rows->type));
        // The record still comes from the rope node, which holds the parameters, while the output
        // and its type come from the set-rows node. The pipeline is passed explicitly because the
        // usual selection would read the mode from the set-rows parameters.
        ovra_vk_op_f32(ctx, subctx, src0, pos, ff, set_rows->src[1], set_rows, OVRA_OP_ROPE,
                       ovra_vk_rope_push_constants(node, src0, ff != nullptr, is_back, stride),
                       rope_pipeline(*ctx->device, ovra_get_op_params_i32(node, 2), src0->type, set_rows->type));
        return;
    }
    ovra_vk_op_f32(ctx, subctx, src0, pos, ff, nullptr, node, OVRA_OP_ROPE,
                   ovra_vk_rope_push_constants(node, src0, ff != nullptr, is_back, 0), nullptr);
}

// Answers whether the rope at node i can write straight into the set-rows node at i + 2. Gradient
// ropes are never fused. The pipeline is checked again for the set-rows type, since the rope's own
// support check covered only its own result type.
int ovra_vk_rope_set_rows_encodable(const vk_device_struct& d, const ovra_cgraph* g, int i) {
    const ovra_tensor* rope = g->nodes[i];
    const ovra_tensor* set_rows = g->nodes[i + 2];
    if (rope->op != OVRA_OP_ROPE || !ovra_vk_rows_supports_op(d, rope)) return 0;
    // Row indices bound from their start; the rows' stride in elements.
    return aligned(d, set_rows->src[1]) && aligned(d, rope->src[0]) &&
           set_rows->nb[1] % ovra_type_size(set_rows->type) == 0 &&
           rope_pipeline(d, ovra_get_op_params_i32(rope, 2), rope->src[0]->type, set_rows->type) != nullptr;
}

// Returns true once an encoder has taken the node and false when none accepts it.
bool ovra_vk_rows_encode(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* node,
                         const ovra_cgraph* cgraph, int node_idx) {
    switch (node->op) {
        case OVRA_OP_SOFT_MAX:
            ovra_vk_soft_max(ctx, subctx, node->src[0], node->src[1], node->src[2], node);
            return true;
        case OVRA_OP_SOFT_MAX_BACK: {
            // The record is positional: row length, row count, the node's two float parameters,
            // then two unused zeros.
            vk_op_push_constants pc = {(uint32_t)node->src[0]->ne[0], (uint32_t)ovra_nrows(node->src[0]),
                                       ovra_get_op_params_f32(node, 0), ovra_get_op_params_f32(node, 1), 0.0f, 0.0f};
            ovra_vk_op_f32(ctx, subctx, node->src[0], node->src[1], nullptr, nullptr, node, OVRA_OP_SOFT_MAX_BACK,
                           std::move(pc), nullptr);
            return true;
        }
        case OVRA_OP_ROPE:
        case OVRA_OP_ROPE_BACK:
            ovra_vk_rope(ctx, subctx, cgraph, node_idx, node->op == OVRA_OP_ROPE_BACK);
            return true;
        case OVRA_OP_CONV_2D:
        case OVRA_OP_CONV_TRANSPOSE_2D:
            ovra_vk_conv_2d(ctx, subctx, node->src[0], node->src[1], node);
            return true;
        case OVRA_OP_GATED_DELTA_NET:
            ovra_vk_gated_delta_net(ctx, subctx, node);
            return true;
        case OVRA_OP_GATED_LINEAR_ATTN:
            ovra_vk_gated_linear_attn(ctx, subctx, node);
            return true;
        case OVRA_OP_SSM_CONV:
            ovra_vk_ssm_conv(ctx, subctx, cgraph, node_idx);
            return true;
        case OVRA_OP_ARGSORT:
            ovra_vk_argsort(ctx, subctx, node->src[0], node);
            return true;
        case OVRA_OP_TOP_K:
            ovra_vk_top_k(ctx, subctx, node->src[0], node);
            return true;
        case OVRA_OP_IM2COL:
            ovra_vk_im2col(ctx, subctx, node->src[0], node->src[1], node);
            return true;
        default:
            // Evaluation stops at the first encoder that returns true, so a node is recorded once
            // at most.
            return ovra_vk_reduce_encode(ctx, subctx, node) || ovra_vk_spatial_encode(ctx, subctx, node) ||
                   ovra_vk_generate_encode(ctx, subctx, node) || ovra_vk_select_encode(ctx, subctx, node) ||
                   ovra_vk_conv3d_encode(ctx, subctx, node);
    }
}

// ---- support ----

// Records without offset words need operands at the device's binding alignment.
static bool aligned(const vk_device_struct& d, const ovra_tensor* t) {
    // An absent optional operand passes, which lets callers test mask, sinks or frequency factors
    // without a null check.
    if (t == nullptr) return true;
    // The lower bound of 1 keeps the remainder below defined if the limit reads as zero. With an
    // alignment of 64, a view at offset 128 passes and one at 100 fails.
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    return (t->view_src ? t->view_offs : 0) % align == 0;
}

// Despite the name, only the element step is checked: values within a row are packed, while rows
// may lie apart. The rope record carries the row strides.
static bool rows_contiguous(const ovra_tensor* t) { return t->nb[0] == ovra_type_size(t->type); }

bool ovra_vk_rows_supports_op(const vk_device_struct& d, const ovra_tensor* op) {
    const ovra_tensor* a = op->src[0];
    const ovra_tensor* b = op->src[1];
    const ovra_tensor* c = op->src[2];
    switch (op->op) {
        case OVRA_OP_SOFT_MAX:
            if (!ovra_is_contiguous(a) || a->type != OVRA_TYPE_F32 || !ovra_is_contiguous(op)) return false;
            if (b != nullptr && (b->type != OVRA_TYPE_F32 && b->type != OVRA_TYPE_F16)) return false;
            // The mask must be packed within a row and have at least as many rows as the source,
            // because the record counts mask rows by the source.
            if (b != nullptr && (b->nb[0] != ovra_type_size(b->type) || b->ne[1] < a->ne[1])) return false;
            if (c != nullptr && (c->type != OVRA_TYPE_F32 || !ovra_is_contiguous(c))) return false;
            return aligned(d, a) && aligned(d, b) && aligned(d, c) && aligned(d, op);
        case OVRA_OP_SOFT_MAX_BACK:
            return ovra_is_contiguous(a) && a->type == OVRA_TYPE_F32 && ovra_is_contiguous(b) &&
                   b->type == OVRA_TYPE_F32 && ovra_is_contiguous(op) && aligned(d, a) && aligned(d, b) &&
                   aligned(d, op);
        case OVRA_OP_ROPE:
        case OVRA_OP_ROPE_BACK:
            if (a->type != OVRA_TYPE_F32 && a->type != OVRA_TYPE_F16) return false;
            if (b == nullptr || b->type != OVRA_TYPE_I32 || !aligned(d, b)) return false;
            if (c != nullptr && (c->type != OVRA_TYPE_F32 || !aligned(d, c))) return false;
            // Asking the selection itself keeps this rule and the pipeline table in step: an F16
            // source with an F32 result is refused here.
            return rows_contiguous(a) && rows_contiguous(op) && ovra_vk_rows_get_pipeline(d, a, b, op, op->op) != nullptr;
        default:
            // The encoder above also dispatches operations this function does not judge; for those
            // the answer is false.
            return false;
    }
}
