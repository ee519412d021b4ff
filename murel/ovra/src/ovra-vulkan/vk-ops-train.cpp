// Optimizer steps on the Vulkan backend: the parameters and moments are
// updated in place; the node itself is not bound.
#include "vk-ops-train.h"
#include "ovra-vulkan-shaders.h"

#include <algorithm>

static const ovra_vk_shader_module& train_module(const char* name) {
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module(name);
    if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", name);
    return *m;
}

void ovra_vk_register_train_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    const uint32_t rec = sizeof(vk_op_push_constants);
    ovra_vk_request_pipeline(d, pass, d.pipeline_opt_step_adamw_f32, "opt_step_adamw_f32",
                             train_module("opt_step_adamw_f32"), 5, rec, {512, 1, 1}, {}, 1);
    ovra_vk_request_pipeline(d, pass, d.pipeline_opt_step_sgd_f32, "opt_step_sgd_f32",
                             train_module("opt_step_sgd_f32"), 3, rec, {512, 1, 1}, {}, 1);
}

void ovra_vk_register_rwkv_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    const uint32_t rec = sizeof(vk_op_rwkv_wkv_push_constants);
    ovra_vk_request_pipeline(d, pass, d.pipeline_rwkv_wkv6_f32, "rwkv_wkv6_f32", train_module("rwkv_wkv6_f32"), 7,
                             rec, {1, 1, 1}, {d.subgroup_size}, 1);
    ovra_vk_request_pipeline(d, pass, d.pipeline_rwkv_wkv7_f32, "rwkv_wkv7_f32", train_module("rwkv_wkv7_f32"), 8,
                             rec, {1, 1, 1}, {d.subgroup_size}, 1);
}

vk_pipeline ovra_vk_train_get_pipeline(const vk_device_struct& d, const ovra_tensor* src0, const ovra_tensor* dst,
                                       ovra_op op) {
    if (src0->type != OVRA_TYPE_F32 || dst->type != OVRA_TYPE_F32) return nullptr;
    if (op == OVRA_OP_OPT_STEP_ADAMW) return d.pipeline_opt_step_adamw_f32;
    if (op == OVRA_OP_OPT_STEP_SGD) return d.pipeline_opt_step_sgd_f32;
    if (op == OVRA_OP_RWKV_WKV6) return d.pipeline_rwkv_wkv6_f32;
    if (op == OVRA_OP_RWKV_WKV7) return d.pipeline_rwkv_wkv7_f32;
    return nullptr;
}

// Binds the node's sources in order and dispatches one invocation a parameter.
static void opt_step(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst, int n_src,
                     const vk_op_push_constants& pc) {
    const vk_pipeline pipeline = ovra_vk_train_get_pipeline(*ctx->device, dst->src[1], dst, dst->op);
    OVRA_ASSERT(pipeline != nullptr);
    ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
    std::vector<vk_buffer_range> bindings;
    for (int i = 0; i < n_src; i++) bindings.push_back(ovra_vk_tensor_subbuffer(ctx, dst->src[i], false));
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, bindings, pc, {pc.size0, 1, 1});
}

void ovra_vk_opt_step_adamw(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst,
                            const vk_op_push_constants& pc) {
    const ovra_tensor* x = dst->src[0];
    const ovra_tensor* g = dst->src[1];
    const ovra_tensor* gm = dst->src[2];
    const ovra_tensor* gv = dst->src[3];
    const ovra_tensor* p = dst->src[4];
    OVRA_ASSERT(x->type == OVRA_TYPE_F32);
    OVRA_ASSERT(g->type == OVRA_TYPE_F32);
    OVRA_ASSERT(gm->type == OVRA_TYPE_F32);
    OVRA_ASSERT(gv->type == OVRA_TYPE_F32);
    OVRA_ASSERT(p->type == OVRA_TYPE_F32);
    OVRA_ASSERT(dst->buffer != nullptr);
    OVRA_ASSERT(ovra_is_contiguous(x));
    OVRA_ASSERT(ovra_is_contiguous(g));
    OVRA_ASSERT(ovra_is_contiguous(gm));
    OVRA_ASSERT(ovra_is_contiguous(gv));
    OVRA_ASSERT(ovra_is_contiguous(p));
    OVRA_ASSERT(ovra_are_same_shape(x, g));
    OVRA_ASSERT(ovra_are_same_shape(x, gm));
    OVRA_ASSERT(ovra_are_same_shape(x, gv));
    OVRA_ASSERT(ovra_nelements(p) == 7);
    opt_step(ctx, subctx, dst, 5, pc);
}

void ovra_vk_opt_step_sgd(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst,
                          const vk_op_push_constants& pc) {
    const ovra_tensor* x = dst->src[0];
    const ovra_tensor* g = dst->src[1];
    const ovra_tensor* p = dst->src[2];
    OVRA_ASSERT(x->type == OVRA_TYPE_F32);
    OVRA_ASSERT(g->type == OVRA_TYPE_F32);
    OVRA_ASSERT(p->type == OVRA_TYPE_F32);
    OVRA_ASSERT(dst->buffer != nullptr);
    OVRA_ASSERT(ovra_is_contiguous(x));
    OVRA_ASSERT(ovra_is_contiguous(g));
    OVRA_ASSERT(ovra_is_contiguous(p));
    OVRA_ASSERT(ovra_are_same_shape(x, g));
    OVRA_ASSERT(ovra_nelements(p) == 2);
    opt_step(ctx, subctx, dst, 3, pc);
}

void ovra_vk_rwkv_wkv(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst,
                      const vk_op_rwkv_wkv_push_constants& pc, int version) {
    OVRA_ASSERT(version == 6 || version == 7);
    const int n_src = version == 6 ? 6 : 7;
    for (int i = 0; i < n_src; i++) OVRA_ASSERT(!ovra_is_quantized(dst->src[i]->type));
    OVRA_ASSERT(dst->buffer != nullptr);
    const vk_pipeline pipeline = ovra_vk_train_get_pipeline(*ctx->device, dst->src[0], dst, dst->op);
    OVRA_ASSERT(pipeline != nullptr);
    ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
    std::vector<vk_buffer_range> bindings;
    for (int i = 0; i < n_src; i++) bindings.push_back(ovra_vk_tensor_subbuffer(ctx, dst->src[i], false));
    bindings.push_back(ovra_vk_tensor_subbuffer(ctx, dst, false));
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, bindings, pc, {pc.B * pc.H, 1, 1});
}

// Records without offset words need operands at the device's binding alignment.
static bool aligned(const vk_device_struct& d, const ovra_tensor* t) {
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    return (t->view_src ? t->view_offs : 0) % align == 0;
}

static bool f32_contiguous(const vk_device_struct& d, const ovra_tensor* t) {
    return t != nullptr && t->type == OVRA_TYPE_F32 && ovra_is_contiguous(t) && aligned(d, t);
}

bool ovra_vk_train_supports_op(const vk_device_struct& d, const ovra_tensor* op) {
    switch (op->op) {
        case OVRA_OP_OPT_STEP_ADAMW:
        case OVRA_OP_OPT_STEP_SGD: {
            const bool adamw = op->op == OVRA_OP_OPT_STEP_ADAMW;
            const int n_src = adamw ? 5 : 3;
            if (op->type != OVRA_TYPE_F32) return false;
            for (int i = 0; i < n_src; i++) {
                if (!f32_contiguous(d, op->src[i])) return false;
            }
            for (int i = 1; i < n_src - 1; i++) {
                if (!ovra_are_same_shape(op->src[0], op->src[i])) return false;
            }
            if (ovra_nelements(op->src[n_src - 1]) != (adamw ? 7 : 2)) return false;
            // One 512-wide workgroup in x for each 512 parameters.
            const int64_t n = ovra_nelements(op->src[0]);
            return (n + 511) / 512 <= d.properties.limits.maxComputeWorkGroupCount[0];
        }
        case OVRA_OP_RWKV_WKV6:
        case OVRA_OP_RWKV_WKV7: {
            const int n_src = op->op == OVRA_OP_RWKV_WKV6 ? 6 : 7;
            if (op->type != OVRA_TYPE_F32 || !ovra_is_contiguous(op) || !aligned(d, op)) return false;
            for (int i = 0; i < n_src; i++) {
                if (!f32_contiguous(d, op->src[i])) return false;
            }
            const ovra_tensor* state = op->src[n_src - 1];
            const int64_t H = op->src[0]->ne[1], B = state->ne[1], T = op->src[0]->ne[2];
            // Heads of at most 128 channels (two state lines an invocation), whole sequences.
            if (H <= 0 || B <= 0 || op->ne[0] % H != 0 || op->ne[0] / H > 128 || T % B != 0) return false;
            return (uint64_t)(B * H) <= d.properties.limits.maxComputeWorkGroupCount[0];
        }
        default:
            return false;
    }
}
