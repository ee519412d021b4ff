// Optimizer steps, RWKV time mixing and the selective state-space scan on the
// Vulkan backend. The optimizer steps update parameters and moments in place;
// their node is not bound.
#include "vk-ops-train.h"
#include "ovra-vulkan-shaders.h"

#include <algorithm>

// Encodes optimizer steps, RWKV time mixing and the state-space scan. Each op follows the same
// path: its entry point checks the operands, ovra_vk_train_get_pipeline picks a pipeline by type,
// op and state size, and dispatch_sources binds the sources in order and dispatches. The support
// rule states the same conditions in advance and adds device limits, so that the assertions on the
// encoding path hold for nodes it accepted. Binding counts given at registration must match the
// number of sources bound, plus one where the node itself is bound.
static const ovra_vk_shader_module& train_module(const char* name) {
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module(name);
    if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", name);
    return *m;
}

void ovra_vk_register_train_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    const uint32_t rec = sizeof(vk_op_push_constants);
    // Five bindings for the five sources of the AdamW step and three for SGD. The 512 divisor
    // turns one element a parameter into workgroups.
    ovra_vk_request_pipeline(d, pass, d.pipeline_opt_step_adamw_f32, "opt_step_adamw_f32",
                             train_module("opt_step_adamw_f32"), 5, rec, {512, 1, 1}, {}, 1);
    ovra_vk_request_pipeline(d, pass, d.pipeline_opt_step_sgd_f32, "opt_step_sgd_f32",
                             train_module("opt_step_sgd_f32"), 3, rec, {512, 1, 1}, {}, 1);
}

void ovra_vk_register_rwkv_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    const uint32_t rec = sizeof(vk_op_rwkv_wkv_push_constants);
    // Six sources and the node make seven bindings; version 7 has one source more. A divisor of 1
    // means that the dispatch size is already a workgroup count.
    ovra_vk_request_pipeline(d, pass, d.pipeline_rwkv_wkv6_f32, "rwkv_wkv6_f32", train_module("rwkv_wkv6_f32"), 7,
                             rec, {1, 1, 1}, {d.subgroup_size}, 1);
    ovra_vk_request_pipeline(d, pass, d.pipeline_rwkv_wkv7_f32, "rwkv_wkv7_f32", train_module("rwkv_wkv7_f32"), 8,
                             rec, {1, 1, 1}, {d.subgroup_size}, 1);
}

void ovra_vk_register_ssm_scan_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    // The subgroup shader is used only if arithmetic works and full subgroups can be required;
    // otherwise the plain one fills the same three pipelines.
    const bool arith = d.subgroup_arithmetic && d.subgroup_require_full_support;
    const ovra_vk_shader_module& m = train_module(arith ? "ssm_scan_subgroup_f32" : "ssm_scan_f32");
    const uint32_t rec = sizeof(vk_op_ssm_scan_push_constants), sg = d.subgroup_size;
    // A state of 96 runs in a workgroup of 128, which common power-of-two subgroup sizes divide
    // evenly. ovra_vk_ssm_scan_elements and the support rule repeat this 96-to-128 mapping and
    // must agree with it.
    ovra_vk_request_pipeline(d, pass, d.pipeline_ssm_scan_96_f32, "ssm_scan_96_f32", m, 8, rec, {1, 1, 1},
                             {128, sg, 96}, 1, true, true);
    ovra_vk_request_pipeline(d, pass, d.pipeline_ssm_scan_128_f32, "ssm_scan_128_f32", m, 8, rec, {1, 1, 1},
                             {128, sg, 128}, 1, true, true);
    ovra_vk_request_pipeline(d, pass, d.pipeline_ssm_scan_256_f32, "ssm_scan_256_f32", m, 8, rec, {1, 1, 1},
                             {256, sg, 256}, 1, true, true);
}

// Null means that no pipeline fits: a type other than f32, an unlisted op, or a scan whose state
// size is not 96, 128 or 256. The support rule uses that null as a refusal for scans, while
// dispatch_sources asserts on it.
vk_pipeline ovra_vk_train_get_pipeline(const vk_device_struct& d, const ovra_tensor* src0, const ovra_tensor* dst,
                                       ovra_op op) {
    if (src0->type != OVRA_TYPE_F32 || dst->type != OVRA_TYPE_F32) return nullptr;
    if (op == OVRA_OP_OPT_STEP_ADAMW) return d.pipeline_opt_step_adamw_f32;
    if (op == OVRA_OP_OPT_STEP_SGD) return d.pipeline_opt_step_sgd_f32;
    if (op == OVRA_OP_SSM_SCAN) {
        switch (src0->ne[0]) {
            case 96: return d.pipeline_ssm_scan_96_f32;
            case 128: return d.pipeline_ssm_scan_128_f32;
            case 256: return d.pipeline_ssm_scan_256_f32;
            default: return nullptr;
        }
    }
    if (op == OVRA_OP_RWKV_WKV6) return d.pipeline_rwkv_wkv6_f32;
    if (op == OVRA_OP_RWKV_WKV7) return d.pipeline_rwkv_wkv7_f32;
    return nullptr;
}

// Binds the node's first n_src sources in order, then the node itself when
// `bind_dst`, and dispatches `elements`.
template <typename record_t>
static void dispatch_sources(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const vk_pipeline& pipeline,
                             ovra_tensor* dst, int n_src, bool bind_dst, const record_t& pc,
                             const std::array<uint32_t, 3>& elements) {
    OVRA_ASSERT(pipeline != nullptr);
    ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
    std::vector<vk_buffer_range> bindings;
    // The position of a source in the node is its binding number, so the order must match the
    // shader's.
    for (int i = 0; i < n_src; i++) bindings.push_back(ovra_vk_tensor_subbuffer(ctx, dst->src[i], false));
    if (bind_dst) bindings.push_back(ovra_vk_tensor_subbuffer(ctx, dst, false));
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, bindings, pc, elements);
}

// The parameters, their gradient and moments (contiguous f32 of one shape),
// then the step's n_params hyper-parameters; one invocation a parameter.
static void opt_step(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst, int n_src,
                     int64_t n_params, const vk_op_push_constants& pc) {
    OVRA_ASSERT(dst->buffer != nullptr);
    for (int i = 0; i < n_src; i++) {
        const ovra_tensor* t = dst->src[i];
        OVRA_ASSERT(t->type == OVRA_TYPE_F32);
        OVRA_ASSERT(ovra_is_contiguous(t));
        // The last source holds the hyper-parameters, whose shape differs, so it is left out of
        // the comparison and checked by count below.
        if (i > 0 && i < n_src - 1) OVRA_ASSERT(ovra_are_same_shape(dst->src[0], t));
    }
    OVRA_ASSERT(ovra_nelements(dst->src[n_src - 1]) == n_params);
    const vk_pipeline pipeline = ovra_vk_train_get_pipeline(*ctx->device, dst->src[1], dst, dst->op);
    // The x size comes from the caller's record, so pc.size0 must already hold the number of
    // parameters. The node is not bound, because the shader writes through the source buffers.
    dispatch_sources(ctx, subctx, pipeline, dst, n_src, false, pc, {pc.size0, 1, 1});
}

void ovra_vk_opt_step_adamw(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst,
                            const vk_op_push_constants& pc) {
    // Five sources, the last with seven hyper-parameters; the support rule repeats both numbers.
    opt_step(ctx, subctx, dst, 5, 7, pc);
}

void ovra_vk_opt_step_sgd(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst,
                          const vk_op_push_constants& pc) {
    opt_step(ctx, subctx, dst, 3, 2, pc);
}

void ovra_vk_rwkv_wkv(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst,
                      const vk_op_rwkv_wkv_push_constants& pc, int version) {
    OVRA_ASSERT(version == 6 || version == 7);
    // The version sets how many sources are bound, while the node's op selects the pipeline, so
    // the two must agree or the binding count will not match the layout.
    const int n_src = version == 6 ? 6 : 7;
    for (int i = 0; i < n_src; i++) OVRA_ASSERT(!ovra_is_quantized(dst->src[i]->type));
    OVRA_ASSERT(dst->buffer != nullptr);
    const vk_pipeline pipeline = ovra_vk_train_get_pipeline(*ctx->device, dst->src[0], dst, dst->op);
    // The product is a count of workgroups, which the support rule holds within the device's x
    // limit.
    dispatch_sources(ctx, subctx, pipeline, dst, n_src, true, pc, {pc.B * pc.H, 1, 1});
}

// Gathers the scan's sizes and byte strides. Strides absent from the record are those the support
// rule pins to a packed layout, so loosening that rule means adding a field here.
vk_op_ssm_scan_push_constants ovra_vk_ssm_scan_push_constants(const ovra_tensor* dst) {
    const ovra_tensor* s = dst->src[0];
    const ovra_tensor* x = dst->src[1];
    const ovra_tensor* dt = dst->src[2];
    const ovra_tensor* A = dst->src[3];
    const ovra_tensor* B = dst->src[4];
    const ovra_tensor* C = dst->src[5];
    vk_op_ssm_scan_push_constants p = {};
    p.nb02 = (uint32_t)s->nb[2];
    p.nb03 = (uint32_t)s->nb[3];
    p.nb12 = (uint32_t)x->nb[2];
    p.nb13 = (uint32_t)x->nb[3];
    p.nb21 = (uint32_t)dt->nb[1];
    p.nb22 = (uint32_t)dt->nb[2];
    p.nb31 = (uint32_t)A->nb[1];
    p.nb42 = (uint32_t)B->nb[2];
    p.nb43 = (uint32_t)B->nb[3];
    p.nb52 = (uint32_t)C->nb[2];
    p.nb53 = (uint32_t)C->nb[3];
    // The byte size of x, used as the offset of the states that follow the x-shaped result in the
    // output: 64 * 8 * 16 * 2 elements give 65536. It fits 32 bits because the support rule caps
    // the output below 4 GiB.
    p.s_off = (uint32_t)(ovra_nelements(x) * 4);
    p.n_head = (uint32_t)x->ne[1];
    p.head_dim = (uint32_t)s->ne[1];
    p.n_group = (uint32_t)B->ne[1];
    p.n_tok = (uint32_t)x->ne[2];
    p.n_seq = (uint32_t)x->ne[3];
    p.K = (uint32_t)dst->op_params[0];
    p.n_rs = (uint32_t)s->ne[3];
    return p;
}

std::array<uint32_t, 3> ovra_vk_ssm_scan_elements(const ovra_tensor* dst, uint32_t subgroup_size) {
    const ovra_tensor* s = dst->src[0];
    const ovra_tensor* x = dst->src[1];
    // One subgroup a (head, channel) row.
    const uint32_t d = (s->ne[0] == 96 ? 128u : (uint32_t)s->ne[0]) / subgroup_size;
    const uint64_t rows = (uint64_t)x->ne[1] * (uint64_t)s->ne[1];
    // Rows are rounded up to whole workgroups along x, with one y step for each sequence.
    return {(uint32_t)((rows + d - 1) / d), (uint32_t)x->ne[3], 1};
}

void ovra_vk_ssm_scan(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst) {
    OVRA_ASSERT(dst->buffer != nullptr);
    // A row stride of a single float in the fourth source marks the form with one decay value a
    // head, the only one handled here.
    const bool is_mamba2 = dst->src[3]->nb[1] == sizeof(float);
    OVRA_ASSERT(is_mamba2);
    const vk_pipeline pipeline = ovra_vk_train_get_pipeline(*ctx->device, dst->src[0], dst, OVRA_OP_SSM_SCAN);
    dispatch_sources(ctx, subctx, pipeline, dst, 7, true, ovra_vk_ssm_scan_push_constants(dst),
                     ovra_vk_ssm_scan_elements(dst, ctx->device->subgroup_size));
}

// Records without offset words need operands at the device's binding alignment.
static bool aligned(const vk_device_struct& d, const ovra_tensor* t) {
    // The lower bound of 1 keeps the remainder below defined.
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
            // Only the type of the node is checked, since it is never bound; the sources that are
            // bound get the full test.
            if (op->type != OVRA_TYPE_F32) return false;
            for (int i = 0; i < n_src; i++) {
                if (!f32_contiguous(d, op->src[i])) return false;
            }
            for (int i = 1; i < n_src - 1; i++) {
                if (!ovra_are_same_shape(op->src[0], op->src[i])) return false;
            }
            // The same counts that opt_step asserts. A mismatch found here declines the node
            // instead of stopping the program during encoding.
            if (ovra_nelements(op->src[n_src - 1]) != (adamw ? 7 : 2)) return false;
            // One 512-wide workgroup in x for each 512 parameters.
            const int64_t n = ovra_nelements(op->src[0]);
            // Rounded up, so 1000000 parameters need 1954 workgroups.
            return (n + 511) / 512 <= d.properties.limits.maxComputeWorkGroupCount[0];
        }
        case OVRA_OP_SSM_SCAN: {
            for (int i = 0; i < 7; i++) {
                const ovra_tensor* t = op->src[i];
                // The seventh source holds integer ids and the other six are f32. The null test
                // comes first because the type and alignment tests read the tensor.
                if (t == nullptr || t->type != (i == 6 ? OVRA_TYPE_I32 : OVRA_TYPE_F32) || !aligned(d, t)) return false;
            }
            if (op->type != OVRA_TYPE_F32 || !aligned(d, op)) return false;
            const ovra_tensor* s = op->src[0];
            const ovra_tensor* x = op->src[1];
            const ovra_tensor* A = op->src[3];
            const ovra_tensor* B = op->src[4];
            // Only one decay value a head (the single-decay form; a decay per
            // state value stays on the CPU), and the registered state sizes.
            if (A->ne[0] != 1 || A->nb[1] != sizeof(float)) return false;
            if (ovra_vk_train_get_pipeline(d, s, op, OVRA_OP_SSM_SCAN) == nullptr) return false;
            const uint32_t sg = d.subgroup_size;
            const uint32_t wg = s->ne[0] == 256 ? 256 : 128;
            // Whole subgroups a row, at most 64 state values a lane.
            if (sg == 0 || wg % sg != 0 || (s->ne[0] + sg - 1) / sg > 64) return false;
            // Heads must split evenly over the groups; the test for a positive count protects the
            // remainder.
            if (B->ne[1] <= 0 || x->ne[1] % B->ne[1] != 0) return false;
            // The record carries only the two outer strides of x, so elements and rows must be
            // packed.
            if (x->nb[0] != 4 || x->nb[1] != (size_t)x->ne[0] * 4) return false;
            // The sixth source must share the fifth's row stride, since neither stride is in the
            // record.
            if (B->nb[1] != (size_t)B->ne[0] * 4 || op->src[5]->nb[1] != B->nb[1]) return false;
            if (!ovra_is_contiguous(s) || !ovra_is_contiguous(op->src[2]) || !ovra_is_contiguous(op)) return false;
            const std::array<uint32_t, 3> e = ovra_vk_ssm_scan_elements(op, sg);
            const uint32_t* max_wg = d.properties.limits.maxComputeWorkGroupCount;
            // The output limit keeps byte offsets such as s_off within their 32-bit fields.
            return e[0] <= max_wg[0] && e[1] <= max_wg[1] && ovra_nbytes(op) < (1ull << 32);
        }
        case OVRA_OP_RWKV_WKV6:
        case OVRA_OP_RWKV_WKV7: {
            const int n_src = op->op == OVRA_OP_RWKV_WKV6 ? 6 : 7;
            if (op->type != OVRA_TYPE_F32 || !ovra_is_contiguous(op) || !aligned(d, op)) return false;
            for (int i = 0; i < n_src; i++) {
                if (!f32_contiguous(d, op->src[i])) return false;
            }
            // The state is the last source in both versions, so its index follows n_src.
            const ovra_tensor* state = op->src[n_src - 1];
            const int64_t H = op->src[0]->ne[1], B = state->ne[1], T = op->src[0]->ne[2];
            // Heads of at most 128 channels (two state lines an invocation), whole sequences.
            if (H <= 0 || B <= 0 || op->ne[0] % H != 0 || op->ne[0] / H > 128 || T % B != 0) return false;
            // Multiplied in 64 bits and compared with the x limit, because ovra_vk_rwkv_wkv
            // dispatches one workgroup for each unit of its product.
            return (uint64_t)(B * H) <= d.properties.limits.maxComputeWorkGroupCount[0];
        }
        default:
            return false;
    }
}
