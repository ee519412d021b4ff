// Operators of the Vulkan backend: the element-wise pipeline tables, the
// pipeline selection, the element-wise encoder, the node encoder, graph
// compute and the scheduler's support and offload questions.
#include "ovra-vulkan-impl.h"
#include "ovra-vulkan-diagnostics.h"
#include "ovra-vulkan-fusion.h"
#include "ovra-vulkan-push-constants.h"
#include "ovra-vulkan-shaders.h"
#include "vk-ops.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

// ---- pipeline tables ----

static const ovra_vk_shader_module& module(const char* name) {
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module(name);
    if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", name);
    return *m;
}

static const char* const type_suffix[2] = {"_f32", "_f16"};

void ovra_vk_register_op_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    const uint32_t binary_size = sizeof(vk_op_binary_push_constants);
    const uint32_t unary_size = sizeof(vk_op_unary_push_constants);
    struct stem {
        const char* name;
        vk_pipeline (*plain)[3][3];
        vk_pipeline (*norepeat)[3][3];
        uint32_t parameters;
    };
    const stem stems[] = {
        {"add", d.pipeline_add, d.pipeline_add_norepeat, 4},
        {"sub", d.pipeline_sub, d.pipeline_sub_norepeat, 3},
        {"mul", d.pipeline_mul, d.pipeline_mul_norepeat, 3},
        {"div", d.pipeline_div, d.pipeline_div_norepeat, 3},
    };
    for (const stem& s : stems) {
        for (int rep = 0; rep < 2; rep++) {
            for (int a = 0; a < 2; a++) {
                for (int b = 0; b < 2; b++) {
                    for (int c = 0; c < 2; c++) {
                        const std::string mod = std::string(s.name) + type_suffix[a] + type_suffix[b] + type_suffix[c];
                        const std::string name = mod + (rep ? "_norepeat" : "");
                        vk_pipeline& slot = rep ? s.norepeat[a][b][c] : s.plain[a][b][c];
                        ovra_vk_request_pipeline(d, pass, slot, name.c_str(), module(mod.c_str()), s.parameters,
                                                 binary_size, {512, 1, 1}, {(uint32_t)rep}, 1);
                    }
                }
            }
        }
    }
    struct copy {
        vk_pipeline& slot;
        const char* name;
    };
    const copy copies[] = {
        {d.pipeline_cpy_f32_f32, "cpy_32"},
        {d.pipeline_cpy_f32_f16, "cpy_f32_f16"},
        {d.pipeline_cpy_f16_f16, "cpy_16"},
        {d.pipeline_cpy_f16_f32, "cpy_f16_f32"},
        {d.pipeline_contig_cpy_f32_f32, "contig_cpy_32"},
        {d.pipeline_contig_cpy_f32_f16, "contig_cpy_f32_f16"},
        {d.pipeline_contig_cpy_f16_f16, "contig_cpy_16"},
        {d.pipeline_contig_cpy_f16_f32, "contig_cpy_f16_f32"},
    };
    for (const copy& c : copies) {
        ovra_vk_request_pipeline(d, pass, c.slot, c.name, module(c.name), 2, unary_size, {512, 1, 1}, {}, 1);
    }
    struct one {
        vk_pipeline* slots;
        const char* stem;
    };
    const one ones[] = {
        {d.pipeline_scale, "scale"},
        {d.pipeline_sqr, "sqr"},
        {d.pipeline_sqrt, "sqrt"},
        {d.pipeline_unary[OVRA_UNARY_OP_SILU], "silu"},
        {d.pipeline_unary[OVRA_UNARY_OP_RELU], "relu"},
        {d.pipeline_unary[OVRA_UNARY_OP_NEG], "neg"},
        {d.pipeline_unary[OVRA_UNARY_OP_ABS], "abs"},
    };
    for (const one& o : ones) {
        for (int t = 0; t < 2; t++) {
            const std::string name = std::string(o.stem) + type_suffix[t];
            ovra_vk_request_pipeline(d, pass, o.slots[t], name.c_str(), module(name.c_str()), 2, unary_size,
                                     {512, 1, 1}, {}, 1);
        }
    }
    ovra_vk_register_rms_pipelines(d, pass);
}

// ---- pipeline selection ----

static int float_index(ovra_type t) {
    switch (t) {
        case OVRA_TYPE_F32: return 0;
        case OVRA_TYPE_F16: return 1;
        default: return -1;
    }
}

vk_pipeline ovra_vk_get_cpy_pipeline(ovra_backend_vk_context* ctx, const ovra_tensor* src, const ovra_tensor* dst,
                                     ovra_type to) {
    vk_device_struct& d = *ctx->device;
    const bool contig = ovra_is_contiguous(src) && (dst == nullptr || ovra_is_contiguous(dst));
    if (src->type == OVRA_TYPE_F32 && to == OVRA_TYPE_F16) {
        return contig ? d.pipeline_contig_cpy_f32_f16 : d.pipeline_cpy_f32_f16;
    }
    if (src->type == OVRA_TYPE_F16 && to == OVRA_TYPE_F32) {
        return contig ? d.pipeline_contig_cpy_f16_f32 : d.pipeline_cpy_f16_f32;
    }
    if (src->type == to && (to == OVRA_TYPE_F32 || to == OVRA_TYPE_F16)) {
        if (ovra_type_size(to) == 4) return contig ? d.pipeline_contig_cpy_f32_f32 : d.pipeline_cpy_f32_f32;
        return contig ? d.pipeline_contig_cpy_f16_f16 : d.pipeline_cpy_f16_f16;
    }
    return nullptr;
}

vk_pipeline ovra_vk_op_get_pipeline(ovra_backend_vk_context* ctx, const ovra_tensor* src0, const ovra_tensor* src1,
                                    const ovra_tensor* src2, const ovra_tensor* dst, ovra_op op) {
    OVRA_UNUSED(src2);
    vk_device_struct& d = *ctx->device;
    switch (op) {
        case OVRA_OP_ADD:
        case OVRA_OP_SUB:
        case OVRA_OP_MUL:
        case OVRA_OP_DIV: {
            const int a = float_index(src0->type), b = float_index(src1->type), c = float_index(dst->type);
            if (a < 0 || b < 0 || c < 0) return nullptr;
            const bool norepeat = ovra_are_same_shape(src0, src1);
            if (op == OVRA_OP_ADD && ctx->do_add_rms_partials) {
                return (norepeat ? d.pipeline_add_rms_norepeat : d.pipeline_add_rms)[a][b][c];
            }
            switch (op) {
                case OVRA_OP_ADD: return (norepeat ? d.pipeline_add_norepeat : d.pipeline_add)[a][b][c];
                case OVRA_OP_SUB: return (norepeat ? d.pipeline_sub_norepeat : d.pipeline_sub)[a][b][c];
                case OVRA_OP_MUL: return (norepeat ? d.pipeline_mul_norepeat : d.pipeline_mul)[a][b][c];
                default: return (norepeat ? d.pipeline_div_norepeat : d.pipeline_div)[a][b][c];
            }
        }
        case OVRA_OP_CPY:
        case OVRA_OP_DUP:
        case OVRA_OP_CONT:
            return ovra_vk_get_cpy_pipeline(ctx, src0, dst, dst->type);
        case OVRA_OP_SCALE:
        case OVRA_OP_SQR:
        case OVRA_OP_SQRT:
        case OVRA_OP_UNARY: {
            const int t = float_index(src0->type);
            if (t < 0 || src0->type != dst->type) return nullptr;
            if (op == OVRA_OP_SCALE) return d.pipeline_scale[t];
            if (op == OVRA_OP_SQR) return d.pipeline_sqr[t];
            if (op == OVRA_OP_SQRT) return d.pipeline_sqrt[t];
            const int u = (int)ovra_get_unary_op(dst);
            if (u < 0 || u >= OVRA_UNARY_OP_COUNT) return nullptr;
            return d.pipeline_unary[u][t];
        }
        case OVRA_OP_SOFT_MAX:
        case OVRA_OP_SOFT_MAX_BACK:
        case OVRA_OP_ROPE:
        case OVRA_OP_ROPE_BACK:
            return ovra_vk_rows_get_pipeline(d, src0, src1, dst, op);
        case OVRA_OP_CONV_2D:
        case OVRA_OP_CONV_TRANSPOSE_2D:
            return ovra_vk_conv_get_pipeline(d, src0, src1, dst, op);
        case OVRA_OP_GATED_DELTA_NET:
            return ovra_vk_gdn_get_pipeline(d, dst);
        case OVRA_OP_SUM:
        case OVRA_OP_SUM_ROWS:
        case OVRA_OP_MEAN:
        case OVRA_OP_CUMSUM:
        case OVRA_OP_ARGMAX:
            return ovra_vk_reduce_get_pipeline(d, src0, dst, op);
        case OVRA_OP_IM2COL:
            if (src1->type != OVRA_TYPE_F32) return nullptr;
            if (dst->type == OVRA_TYPE_F32) return d.pipeline_im2col_f32;
            return dst->type == OVRA_TYPE_F16 ? d.pipeline_im2col_f32_f16 : nullptr;
        default:
            return nullptr;
    }
}

// ---- the element-wise encoder ----

std::array<uint32_t, 3> ovra_vk_split_512(uint32_t n) {
    if (n > 262144) return {512, 512, (n + 262143) / 262144};
    if (n > 512) return {512, (n + 511) / 512, 1};
    return {n, 1, 1};
}

static uint32_t misalign_elements(ovra_backend_vk_context* ctx, const ovra_tensor* t) {
    return get_misalign_bytes(ctx, t) / (uint32_t)ovra_type_size(t->type);
}

template <typename PC>
void ovra_vk_op_f32(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                    const ovra_tensor* src1, const ovra_tensor* src2, const ovra_tensor* src3, ovra_tensor* dst,
                    ovra_op op, PC&& pc, vk_pipeline pipeline) {
    typedef typename std::decay<PC>::type record;
    OVRA_ASSERT(op == OVRA_OP_GET_ROWS || op == OVRA_OP_CPY || op == OVRA_OP_CONCAT ||
                (!ovra_is_quantized(src0->type) && (src1 == nullptr || !ovra_is_quantized(src1->type))));
    OVRA_ASSERT(dst->buffer != nullptr);
    if (std::is_same<record, vk_op_unary_push_constants>::value) {
        ovra_vk_init_pushconst_fastdiv(reinterpret_cast<vk_op_unary_push_constants&>(pc));
    }
    if (!pipeline) pipeline = ovra_vk_op_get_pipeline(ctx, src0, src1, src2, dst, op);
    if (!pipeline) {
        fprintf(stderr, "ovra_vulkan: Error: Missing op: %s for %s", ovra_op_name(op), ovra_type_name(src0->type));
        if (src1 != nullptr) fprintf(stderr, " and %s", ovra_type_name(src1->type));
        fprintf(stderr, " to %s\n", ovra_type_name(dst->type));
        OVRA_ABORT("fatal error");
    }
    ctx->pipeline_descriptor_set_requirements++;
    if (!pipeline->compiled) ovra_vk_load_shaders(ctx->device, pipeline);
    ovra_vk_allocate_descriptor_sets(ctx);

    const vk_buffer_range b0 = ovra_vk_tensor_subbuffer(ctx, src0, true);
    const vk_buffer_range b1 = src1 ? ovra_vk_tensor_subbuffer(ctx, src1, true) : vk_buffer_range{};
    const vk_buffer_range b2 = src2 ? ovra_vk_tensor_subbuffer(ctx, src2, true) : vk_buffer_range{};
    const vk_buffer_range b3 = src3 ? ovra_vk_tensor_subbuffer(ctx, src3, true) : vk_buffer_range{};
    const vk_buffer_range bd = ovra_vk_tensor_subbuffer(ctx, dst, true);

    if (std::is_same<record, vk_op_unary_push_constants>::value) {
        auto& p = reinterpret_cast<vk_op_unary_push_constants&>(pc);
        p.misalign_offsets = misalign_elements(ctx, src0) << 16 | misalign_elements(ctx, dst);
    } else if (std::is_same<record, vk_op_binary_push_constants>::value) {
        ovra_vk_init_pushconst_binary_offsets(ctx, reinterpret_cast<vk_op_binary_push_constants&>(pc), src0, src1, src2,
                                              src3, dst);
    } else if (std::is_same<record, vk_op_rope_push_constants>::value) {
        auto& p = reinterpret_cast<vk_op_rope_push_constants&>(pc);
        p.a_offset = misalign_elements(ctx, src0);
        p.d_offset = misalign_elements(ctx, dst);
    } else if (std::is_same<record, vk_op_sum_rows_push_constants>::value) {
        auto& p = reinterpret_cast<vk_op_sum_rows_push_constants&>(pc);
        ovra_vk_init_sum_rows_fastdiv(p);
        p.misalign_offsets = misalign_elements(ctx, src0) << 16 | misalign_elements(ctx, dst);
    } else if (std::is_same<record, vk_op_im2col_push_constants>::value) {
        // Read from the source's aligned start; the result goes through its address or binding.
        OVRA_ASSERT(!src1 || get_misalign_bytes(ctx, src1) == 0);
    } else if (std::is_same<record, vk_op_conv2d_push_constants>::value) {
        auto& p = reinterpret_cast<vk_op_conv2d_push_constants&>(pc);
        const vk_fastdiv ow = ovra_vk_fastdiv_values(p.OW), owoh = ovra_vk_fastdiv_values(p.OW * p.OH);
        p.OWmp = ow.mp, p.OWL = ow.L, p.OWOHmp = owoh.mp, p.OWOHL = owoh.L;
        p.knl_offset = misalign_elements(ctx, src0);
        p.src_offset = misalign_elements(ctx, src1);
        p.dst_offset = misalign_elements(ctx, dst);
    } else if (std::is_same<record, vk_op_soft_max_push_constants>::value ||
               std::is_same<record, vk_op_push_constants>::value ||
               std::is_same<record, vk_op_ssm_conv_push_constants>::value ||
               std::is_same<record, vk_op_timestep_embedding_push_constants>::value ||
               std::is_same<record, vk_op_conv_transpose_1d_push_constants>::value ||
               std::is_same<record, vk_op_pool1d_push_constants>::value ||
               std::is_same<record, vk_op_pool2d_push_constants>::value) {
        // These records carry no offsets: the shaders index from the binding's start.
        OVRA_ASSERT(!src0 || get_misalign_bytes(ctx, src0) == 0);
        OVRA_ASSERT(!src1 || get_misalign_bytes(ctx, src1) == 0);
        OVRA_ASSERT(!src2 || get_misalign_bytes(ctx, src2) == 0);
        OVRA_ASSERT(!src3 || get_misalign_bytes(ctx, src3) == 0);
        OVRA_ASSERT(!dst || get_misalign_bytes(ctx, dst) == 0);
    }

    std::array<uint32_t, 3> elements;
    switch (op) {
        case OVRA_OP_ADD:
        case OVRA_OP_SUB:
        case OVRA_OP_MUL:
        case OVRA_OP_DIV:
        case OVRA_OP_SQR:
        case OVRA_OP_SQRT:
        case OVRA_OP_SCALE:
        case OVRA_OP_CPY:
        case OVRA_OP_UNARY:
            elements = ovra_vk_split_512((uint32_t)ovra_nelements(dst));
            break;
        case OVRA_OP_SOFT_MAX:
        case OVRA_OP_SOFT_MAX_BACK:
        case OVRA_OP_SUM_ROWS:
        case OVRA_OP_MEAN:
        case OVRA_OP_CUMSUM:
        case OVRA_OP_ARGMAX:
            elements = ovra_vk_split_512((uint32_t)ovra_nrows(src0));
            break;
        case OVRA_OP_SUM:
            elements = {1, 1, 1};
            break;
        case OVRA_OP_SSM_CONV:
            elements = {(uint32_t)src0->ne[1], (uint32_t)dst->ne[1], (uint32_t)dst->ne[2]};
            break;
        case OVRA_OP_TIMESTEP_EMBEDDING:
            elements = {(uint32_t)(dst->op_params[0] + 1) / 2, (uint32_t)src0->ne[0], 1};
            break;
        case OVRA_OP_POOL_1D:
            elements = {(uint32_t)ovra_nelements(dst), 1, 1};
            break;
        case OVRA_OP_CONV_TRANSPOSE_1D:
            elements = {(uint32_t)src0->ne[1], 1, 1};
            break;
        case OVRA_OP_POOL_2D:
            elements = ovra_vk_pool2d_elements(*ctx->device, (uint32_t)ovra_nelements(dst));
            break;
        case OVRA_OP_IM2COL:
            elements = ovra_vk_im2col_elements(*ctx->device, reinterpret_cast<const vk_op_im2col_push_constants&>(pc));
            break;
        case OVRA_OP_CONV_2D:
        case OVRA_OP_CONV_TRANSPOSE_2D:
            if (!std::is_same<record, vk_op_conv2d_push_constants>::value) {
                OVRA_ABORT("invalid push constant type for CONV_2D");
            }
            elements = ovra_vk_conv2d_elements(*ctx->device, reinterpret_cast<const vk_op_conv2d_push_constants&>(pc));
            break;
        case OVRA_OP_ROPE:
        case OVRA_OP_ROPE_BACK:
            elements = ovra_vk_rope_elements((uint32_t)ovra_nrows(src0), (uint32_t)src0->ne[0],
                                             ctx->device->properties.limits.maxComputeWorkGroupCount[0]);
            break;
        default:
            elements = {(uint32_t)ovra_nelements(src0), 1, 1};
            break;
    }

    std::vector<vk_buffer_range> bindings;
    if (op == OVRA_OP_ADD || op == OVRA_OP_RMS_NORM) {
        const vk_buffer_range partials =
            ctx->do_add_rms_partials
                ? ovra_vk_subbuffer_clamped(ctx, ctx->prealloc_add_rms_partials,
                                            ctx->prealloc_size_add_rms_partials_offset)
                : b0;
        bindings = {b0, b1, bd, partials};
    } else if (op == OVRA_OP_IM2COL) {
        vk_buffer_range d = bd;
        if (ctx->device->shader_int64 && ctx->device->buffer_device_address) d.size = 1;
        bindings = {b1, d};
    } else if (op == OVRA_OP_SOFT_MAX) {
        bindings = {b0, src1 ? b1 : b0, src2 ? b2 : b0, bd};
    } else if (op == OVRA_OP_ROPE || op == OVRA_OP_ROPE_BACK) {
        bindings = {b0, b1, src2 ? b2 : b0, bd, src3 ? b3 : b0};
    } else if (src3) {
        bindings = {b0, b1, b2, b3, bd};
    } else if (src2) {
        bindings = {b0, b1, b2, bd};
    } else if (src1) {
        bindings = {b0, b1, bd};
    } else {
        bindings = {b0, bd};
    }
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, bindings, pc, elements);
}

// The instances other encoders of the backend call.
#define OVRA_VK_OP_F32_INSTANCE(record)                                                                          \
    template void ovra_vk_op_f32<record>(ovra_backend_vk_context*, vk_context_struct&, const ovra_tensor*,      \
                                         const ovra_tensor*, const ovra_tensor*, const ovra_tensor*, ovra_tensor*, \
                                         ovra_op, record&&, vk_pipeline);
OVRA_VK_OP_F32_INSTANCE(vk_op_rope_push_constants)
OVRA_VK_OP_F32_INSTANCE(vk_op_soft_max_push_constants)
OVRA_VK_OP_F32_INSTANCE(vk_op_push_constants)
OVRA_VK_OP_F32_INSTANCE(vk_op_conv2d_push_constants)
OVRA_VK_OP_F32_INSTANCE(vk_op_sum_rows_push_constants)
OVRA_VK_OP_F32_INSTANCE(vk_op_im2col_push_constants)
OVRA_VK_OP_F32_INSTANCE(vk_op_ssm_conv_push_constants)
OVRA_VK_OP_F32_INSTANCE(vk_op_timestep_embedding_push_constants)
OVRA_VK_OP_F32_INSTANCE(vk_op_pool1d_push_constants)
OVRA_VK_OP_F32_INSTANCE(vk_op_conv_transpose_1d_push_constants)
OVRA_VK_OP_F32_INSTANCE(vk_op_pool2d_push_constants)

static vk_op_binary_push_constants binary_record(const ovra_tensor* a, const ovra_tensor* b, const ovra_tensor* d) {
    const uint32_t ta = (uint32_t)ovra_type_size(a->type), tb = (uint32_t)ovra_type_size(b->type),
                   td = (uint32_t)ovra_type_size(d->type);
    vk_op_binary_push_constants p = {};
    p.ne = (uint32_t)ovra_nelements(a);
    p.ne00 = (uint32_t)a->ne[0], p.ne01 = (uint32_t)a->ne[1], p.ne02 = (uint32_t)a->ne[2], p.ne03 = (uint32_t)a->ne[3];
    p.nb00 = (uint32_t)(a->nb[0] / ta), p.nb01 = (uint32_t)(a->nb[1] / ta), p.nb02 = (uint32_t)(a->nb[2] / ta),
    p.nb03 = (uint32_t)(a->nb[3] / ta);
    p.ne10 = (uint32_t)b->ne[0], p.ne11 = (uint32_t)b->ne[1], p.ne12 = (uint32_t)b->ne[2], p.ne13 = (uint32_t)b->ne[3];
    p.nb10 = (uint32_t)(b->nb[0] / tb), p.nb11 = (uint32_t)(b->nb[1] / tb), p.nb12 = (uint32_t)(b->nb[2] / tb),
    p.nb13 = (uint32_t)(b->nb[3] / tb);
    p.ne20 = (uint32_t)d->ne[0], p.ne21 = (uint32_t)d->ne[1], p.ne22 = (uint32_t)d->ne[2], p.ne23 = (uint32_t)d->ne[3];
    p.nb20 = (uint32_t)(d->nb[0] / td), p.nb21 = (uint32_t)(d->nb[1] / td), p.nb22 = (uint32_t)(d->nb[2] / td),
    p.nb23 = (uint32_t)(d->nb[3] / td);
    return p;
}

// ---- the node encoder ----

static bool node_is_empty(const ovra_tensor* node) {
    return ovra_is_empty(node) || ovra_op_is_empty(node->op);
}

// A barrier before the node when it reads what an earlier unsynchronised
// node wrote, or writes what one read or wrote.
static void sync_hazards(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_cgraph* cgraph,
                         int node_idx) {
    // A fused run reads the sources and writes the outputs of all its nodes.
    const int n = ctx->num_additional_fused_ops;
    const ovra_tensor* node = cgraph->nodes[node_idx];
    bool hazard = false;
    for (int j = 0; j <= n && !hazard; j++) {
        const ovra_tensor* x = cgraph->nodes[node_idx + j];
        for (const ovra_tensor* w : ctx->unsynced_nodes_written) {
            if (ovra_vk_tensors_overlap(w, x, false)) hazard = true;
            for (int s = 0; s < OVRA_MAX_SRC && !hazard; s++) {
                if (x->src[s] && ovra_vk_tensors_overlap(w, x->src[s], false)) hazard = true;
            }
            if (hazard) break;
        }
        for (const ovra_tensor* r : ctx->unsynced_nodes_read) {
            if (hazard) break;
            if (ovra_vk_tensors_overlap(r, x, false)) hazard = true;
        }
    }
    if (hazard) {
        if (vk_switch.sync_logger_enabled) fprintf(stderr, "sync(%s)\n", node->name);
        ovra_vk_perf_at_barrier(ctx, subctx, node_idx);
        ovra_vk_sync_buffers(ctx, subctx);
        ctx->unsynced_nodes_written.clear();
        ctx->unsynced_nodes_read.clear();
    }
    for (int j = 0; j <= n; j++) {
        const ovra_tensor* x = cgraph->nodes[node_idx + j];
        ctx->unsynced_nodes_written.push_back(x);
        for (int s = 0; s < OVRA_MAX_SRC; s++) {
            if (x->src[s]) ctx->unsynced_nodes_read.push_back(x->src[s]);
        }
    }
}

static void encode_op(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* node,
                      const ovra_cgraph* cgraph, int node_idx) {
    const ovra_tensor* src0 = node->src[0];
    const ovra_tensor* src1 = node->src[1];
    switch (node->op) {
        case OVRA_OP_RMS_NORM:
            ovra_vk_rms_norm(ctx, subctx, cgraph, node_idx);
            break;
        case OVRA_OP_ADD:
            if (ctx->num_additional_fused_ops > 0) {
                ovra_vk_multi_add(ctx, subctx, cgraph, node_idx);
                break;
            }
            if (ctx->do_add_rms_partials) {
                vk_op_binary_push_constants rec = binary_record(src0, src1, node);
                rec.param3 = (int32_t)((node->ne[0] + 511) / 512);
                ovra_vk_op_f32(ctx, subctx, src0, src1, nullptr, nullptr, node, node->op, rec);
                break;
            }
            ovra_vk_op_f32(ctx, subctx, src0, src1, nullptr, nullptr, node, node->op, binary_record(src0, src1, node));
            break;
        case OVRA_OP_SUB:
        case OVRA_OP_MUL:
        case OVRA_OP_DIV:
            ovra_vk_op_f32(ctx, subctx, src0, src1, nullptr, nullptr, node, node->op, binary_record(src0, src1, node));
            break;
        case OVRA_OP_CPY:
        case OVRA_OP_DUP:
        case OVRA_OP_CONT:
            ovra_vk_op_f32(ctx, subctx, src0, nullptr, nullptr, nullptr, node, OVRA_OP_CPY,
                           ovra_vk_unary_push_constants_init(src0, node, 0));
            break;
        case OVRA_OP_SCALE: {
            vk_op_unary_push_constants p = ovra_vk_unary_push_constants_init(src0, node, 0);
            p.param1 = ovra_get_op_params_f32(node, 0);
            p.param2 = ovra_get_op_params_f32(node, 1);
            ovra_vk_op_f32(ctx, subctx, src0, nullptr, nullptr, nullptr, node, node->op, p);
            break;
        }
        case OVRA_OP_SQR:
        case OVRA_OP_SQRT:
        case OVRA_OP_UNARY:
            ovra_vk_op_f32(ctx, subctx, src0, nullptr, nullptr, nullptr, node, node->op,
                           ovra_vk_unary_push_constants_init(src0, node, 0));
            break;
        case OVRA_OP_FLASH_ATTN_EXT:
            ovra_vk_flash_attn(ctx, subctx, src0, src1, node->src[2], node->src[3], node->src[4], node);
            break;
        default:
            ovra_vk_rows_encode(ctx, subctx, node, cgraph, node_idx);
            break;
    }
}

bool ovra_vk_encode_node(ovra_backend_vk_context* ctx, ovra_cgraph* cgraph, int node_idx, int node_idx_begin,
                         bool last_node, bool almost_ready, bool submit) {
    ovra_tensor* node = cgraph->nodes[node_idx];
    if (node_is_empty(node) || node->buffer == nullptr) return false;
    // The scheduler only hands over nodes this device accepted; anything else
    // would leave its output unwritten.
    if (!ovra_vk_device_supports_op(*ctx->device, node)) {
        throw vk_node_refused(std::string("ovra_vulkan: no encoder for node ") + node->name + " (" +
                              ovra_op_desc(node) + ")");
    }
    if (node->op == OVRA_OP_ADD) ovra_vk_add_rms_partials_decision(ctx, cgraph, node_idx);
    vk_context c = ovra_vk_get_compute_ctx(ctx);
    sync_hazards(ctx, *c, cgraph, node_idx);
    {
        vk_debug_label_scope label;
        if (vk_instance.debug_utils_support) {
            ovra_vk_begin_debug_label(label, *c, ovra_vk_node_label_text(cgraph, node_idx, ctx->num_additional_fused_ops));
        }
        encode_op(ctx, *c, node, cgraph, node_idx);
    }
    ctx->tensor_ctxs[node_idx_begin] = c;
    if (submit || last_node) {
        ovra_vk_ctx_end(*c);
        c->exit_tensor_idx = last_node ? node_idx_begin : -1;
        ctx->compute_ctx.reset();
        ovra_vk_flush_node_ctx(ctx, node_idx_begin, almost_ready);
    }
    return true;
}

// ---- graph compute ----

uint64_t ovra_vk_flops_per_submit(const vk_device_struct& d, uint64_t last_total_flops) {
    uint64_t cap = 200000000000ull;
    if (d.vendor_id == 0x1002 && d.shader_core_count != 0) {
        const uint64_t c = d.shader_core_count;
        if (d.architecture == AMD_WAVE64) {
            if (c < 32) cap = c * 500000000ull;
        } else if (c < 24) {
            cap = c * 2000000000ull;
        }
    }
    if (last_total_flops < 1000000000ull) return 0;
    return std::min(std::max(last_total_flops / 40, std::min<uint64_t>(100000000ull, cap)), cap);
}

void ovra_vk_graph_compute(ovra_backend_vk_context* ctx, ovra_cgraph* cgraph) {
    vk_device_struct& d = *ctx->device;
    vk_debug_label_scope queue_label;
    if (vk_instance.debug_utils_support) {
        d.submit_counter = 0;
        ovra_vk_begin_queue_label(queue_label, d.compute_queue.get(), "ovra_backend_vk_graph_compute");
    }
    d.last_submitted_graph = nullptr;
    d.last_submitted_first = d.last_submitted_last = -1;
    ctx->prealloc_size_add_rms_partials_offset = 0;
    ctx->do_add_rms_partials = ctx->do_add_rms_partials_offset_calculation = false;
    ctx->batches.clear();

    const int n_nodes = cgraph->n_nodes;
    int last_node = n_nodes - 1;
    while (last_node > 0 && (node_is_empty(cgraph->nodes[last_node]) ||
                             !(cgraph->nodes[last_node]->flags & OVRA_TENSOR_FLAG_COMPUTE))) {
        last_node--;
    }
    ctx->tensor_ctxs.clear();
    ctx->tensor_ctxs.resize(n_nodes);
    ovra_vk_submit_transfer_ctx(ctx);
    ctx->prealloc_y_last_pipeline_used = nullptr;
    ctx->prealloc_y_last_tensor_used = nullptr;
    ctx->prealloc_y_last_flag = false;
    // The partial sums of additions before a norm need their buffer before the walk.
    for (int i = 0; i < n_nodes; i++) {
        if (cgraph->nodes[i]->op == OVRA_OP_RMS_NORM) {
            ovra_vk_preallocate_buffers(ctx, nullptr);
            break;
        }
    }
    ovra_vk_perf_begin_graph(ctx, cgraph);

    vk_batch_counters batch;
    batch.flops_per_batch = ovra_vk_flops_per_submit(d, ctx->last_total_flops);
    bool first_node_in_batch = true;
    uint64_t total_flops = 0;
    const uint32_t max_nodes = (uint32_t)std::max(1, (int)d.max_nodes_per_submit);
    for (int i = 0; i < n_nodes; i++) {
        if (first_node_in_batch) batch.first_node_of_batch = i;
        const uint64_t f = ovra_vk_node_flops ? (uint64_t)ovra_vk_node_flops(cgraph->nodes[i]) : 0;
        total_flops += f;
        if (batch.flops_per_batch != 0 && batch.nodes_since_submit != 0 &&
            batch.flops_since_submit + f >= batch.flops_per_batch) {
            const int begin = batch.first_node_of_batch;
            vk_context c = ctx->compute_ctx.lock();
            if (c) {
                ovra_vk_ctx_end(*c);
                c->exit_tensor_idx = -1;
                ctx->compute_ctx.reset();
            }
            ovra_vk_flush_node_ctx(ctx, begin, false);
            ctx->batches.push_back({begin, i - 1});
            ovra_vk_wait_serialized_submission(ctx, cgraph, begin, i - 1, batch);
            first_node_in_batch = true;
            batch.first_node_of_batch = i;
        }
        batch.flops_since_submit += f;
        // A detected run is applied only when its encoder is in the build and
        // no intermediate overwrites what a later node of the run reads.
        vk_fusion run = ovra_vk_detect_fusion(d, cgraph, i, [&](const ovra_tensor* t) {
            return t->buffer ? get_misalign_bytes(ctx, t) : 0u;
        });
        if (run.n > 0 && (!ovra_vk_fusion_encodable(d, cgraph, i, run) || ovra_vk_fusion_overlaps(cgraph, i, run))) {
            run = vk_fusion();
        }
        ctx->num_additional_fused_ops = run.n;
        ctx->fused_ops_write_mask = run.write_mask | (1u << run.n);
        ctx->fused_rms_norm_mode = run.rms_norm_mode;
        ctx->fused_topk_moe_mode = run.topk_moe_mode;
        ctx->fused_topk_moe_scale = run.topk_moe_scale;
        ctx->fused_topk_qsa = run.topk_qsa;
        ctx->fused_hc_post_gate = run.hc_post_gate;
        ctx->fusion_name = run.name;
        const bool almost_ready = (n_nodes - i) < n_nodes / 5;
        const bool is_last = i + run.n >= last_node;
        const bool submit = (uint32_t)batch.nodes_since_submit >= max_nodes ||
                            (batch.flops_per_batch != 0 && batch.flops_since_submit >= batch.flops_per_batch) ||
                            is_last || (almost_ready && !ctx->almost_ready_fence_pending);
        const int begin = batch.first_node_of_batch;
        const bool enqueued = ovra_vk_encode_node(ctx, cgraph, i, begin, is_last, almost_ready, submit);
        if (enqueued) {
            ovra_vk_perf_after_node(ctx, cgraph, i, run.name, run.n);
            if (run.name) ovra_vk_fusion_stats_record(d, ovra_vk_fusion_stats_key(cgraph, i, run));
            batch.nodes_since_submit++;
            first_node_in_batch = false;
            if (submit) {
                ctx->batches.push_back({begin, i + run.n});
                ovra_vk_wait_serialized_submission(ctx, cgraph, begin, i + run.n, batch);
                first_node_in_batch = true;
            }
        }
        i += run.n;
        ctx->num_additional_fused_ops = 0;
        ctx->fused_ops_write_mask = 0;
    }
    ctx->last_total_flops = total_flops;
    ovra_vk_perf_end_graph(ctx, cgraph);
    if (!d.support_async) ovra_vk_synchronize(ctx);
}

// ---- the scheduler's questions ----

static bool float_type(ovra_type t) { return t == OVRA_TYPE_F32 || t == OVRA_TYPE_F16; }

// The shaders address elements with 32-bit indices and fast division, and a
// binding must fit the device's storage-buffer range with its misalignment.
static bool operand_fits(const vk_device_struct& d, const ovra_tensor* t) {
    if (t == nullptr) return true;
    if (ovra_nelements(t) >= (int64_t(1) << 31)) return false;
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    const uint64_t misalign = t->view_src ? t->view_offs % align : 0;
    return ovra_nbytes(t) + misalign <= d.properties.limits.maxStorageBufferRange;
}

bool ovra_vk_device_supports_op(const vk_device_struct& d, const ovra_tensor* op) {
    if (ovra_op_is_empty(op->op)) return true;
    for (int s = 0; s < OVRA_MAX_SRC; s++) {
        if (!operand_fits(d, op->src[s])) return false;
    }
    if (!operand_fits(d, op)) return false;
    const ovra_tensor* a = op->src[0];
    const ovra_tensor* b = op->src[1];
    switch (op->op) {
        case OVRA_OP_ADD:
        case OVRA_OP_SUB:
        case OVRA_OP_MUL:
        case OVRA_OP_DIV:
            return float_type(a->type) && float_type(b->type) && float_type(op->type) && ovra_can_repeat(b, a) &&
                   ovra_are_same_shape(a, op);
        case OVRA_OP_CPY:
        case OVRA_OP_DUP:
        case OVRA_OP_CONT:
            return float_type(a->type) && float_type(op->type) && ovra_nelements(a) == ovra_nelements(op);
        case OVRA_OP_SCALE:
        case OVRA_OP_SQR:
        case OVRA_OP_SQRT:
            return float_type(a->type) && a->type == op->type && ovra_are_same_shape(a, op);
        case OVRA_OP_RMS_NORM:
            return a->type == OVRA_TYPE_F32 && op->type == OVRA_TYPE_F32 && ovra_are_same_shape(a, op);
        case OVRA_OP_UNARY:
            switch (ovra_get_unary_op(op)) {
                case OVRA_UNARY_OP_SILU:
                case OVRA_UNARY_OP_RELU:
                case OVRA_UNARY_OP_NEG:
                case OVRA_UNARY_OP_ABS:
                    return float_type(a->type) && a->type == op->type && ovra_are_same_shape(a, op);
                default:
                    return false;
            }
        case OVRA_OP_FLASH_ATTN_EXT:
            return ovra_vk_fa_supports(d, op);
        case OVRA_OP_SOFT_MAX:
        case OVRA_OP_SOFT_MAX_BACK:
        case OVRA_OP_ROPE:
        case OVRA_OP_ROPE_BACK:
            return ovra_vk_rows_supports_op(d, op);
        case OVRA_OP_CONV_2D:
        case OVRA_OP_CONV_TRANSPOSE_2D:
            return ovra_vk_conv_supports_op(d, op);
        case OVRA_OP_GATED_DELTA_NET:
            return ovra_vk_recurrent_supports_op(d, op);
        case OVRA_OP_SSM_CONV:
            return ovra_vk_ssm_conv_supports_op(d, op);
        case OVRA_OP_TIMESTEP_EMBEDDING:
        case OVRA_OP_CONV_TRANSPOSE_1D:
        case OVRA_OP_POOL_1D:
        case OVRA_OP_POOL_2D:
            return ovra_vk_spatial_supports_op(d, op);
        case OVRA_OP_ARGSORT:
            return ovra_vk_sort_supports_op(d, op);
        case OVRA_OP_TOP_K:
            return ovra_vk_topk_supports_op(d, op);
        case OVRA_OP_SUM:
        case OVRA_OP_SUM_ROWS:
        case OVRA_OP_MEAN:
        case OVRA_OP_CUMSUM:
        case OVRA_OP_ARGMAX:
        case OVRA_OP_CROSS_ENTROPY_LOSS:
        case OVRA_OP_CROSS_ENTROPY_LOSS_BACK:
            return ovra_vk_reduce_supports_op(d, op);
        case OVRA_OP_IM2COL:
            return ovra_vk_im2col_supports_op(d, op);
        default:
            return false;
    }
}

int64_t ovra_vk_offload_batch_size(const ovra_tensor* op) {
    switch (op->op) {
        case OVRA_OP_MUL_MAT: return op->ne[1];
        case OVRA_OP_MUL_MAT_ID:
        case OVRA_OP_ROPE:
        case OVRA_OP_ROPE_BACK: return op->ne[2];
        case OVRA_OP_GET_ROWS: return 0;
        default: return ovra_nrows(op);
    }
}
