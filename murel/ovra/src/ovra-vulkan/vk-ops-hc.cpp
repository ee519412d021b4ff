// Hyper-connection operators on the Vulkan backend (PRE and POST, with the
// fused post gate) and the per-token mixing matrices (COMB, only on devices
// with subgroups of 16 or more): pipelines, records, encoders and support rules.
#include "vk-ops.h"
#include "ovra-vulkan-shaders.h"

#include <algorithm>
#include <cstring>

// Runs the three hyper-connection operators on F32 tensors whose rows may be strided or offset.
// Each encoder turns byte strides and offsets into float counts, fills a push-constant record and
// dispatches by token. The encode entry point also handles a four-node run in which a scale,
// sigmoid and scale are folded into the POST that follows them. The support rules check shapes and
// workgroup limits in advance, using the same group sizes that registration sets here. COMB may be
// left without a pipeline, which its support rule reports as unsupported.
void ovra_vk_register_hc_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    const ovra_vk_shader_module* pre = ovra_vk_find_shader_module("dsv4_hc_pre_f32");
    const ovra_vk_shader_module* post = ovra_vk_find_shader_module("dsv4_hc_post_f32");
    const ovra_vk_shader_module* comb = ovra_vk_find_shader_module("dsv4_hc_comb_f32");
    if (pre == nullptr || post == nullptr || comb == nullptr) {
        OVRA_ABORT("ovra_vulkan: no embedded hyper-connection shader modules");
    }
    // Sixteen lanes hold one token's matrix, so whole subgroups of at least 16.
    const uint32_t sg = d.subgroup_size;
    if (d.subgroup_basic && d.subgroup_shuffle && d.subgroup_require_full_support && sg >= 16) {
        // The first denominator is the number of tokens a workgroup takes: 32 lanes hold two
        // matrices a subgroup, which gives 8. The support rule repeats this formula, so change
        // both together.
        ovra_vk_request_pipeline(d, pass, d.pipeline_dsv4_hc_comb_f32, "dsv4_hc_comb_f32", *comb, 4,
                                 sizeof(vk_op_hc_comb_push_constants), {sg / 16 * 4, 1, 1}, {sg}, 1, true, true, sg);
    }
    // The plain and gated PRE forms share one module and differ only in the second specialization
    // constant.
    ovra_vk_request_pipeline(d, pass, d.pipeline_dsv4_hc_pre_f32, "dsv4_hc_pre_f32", *pre, 3,
                             sizeof(vk_op_hc_pre_push_constants), {256, 1, 1}, {256, 0}, 1);
    ovra_vk_request_pipeline(d, pass, d.pipeline_dsv4_hc_pre_gated_f32, "dsv4_hc_pre_gated_f32", *pre, 3,
                             sizeof(vk_op_hc_pre_push_constants), {256, 1, 1}, {256, 1}, 1);
    // Here the second constant is 1 when a mixing matrix is bound and 0 for the form without one;
    // both forms keep five bindings.
    ovra_vk_request_pipeline(d, pass, d.pipeline_dsv4_hc_post_f32, "dsv4_hc_post_f32", *post, 5,
                             sizeof(vk_op_hc_post_push_constants), {256, 1, 1}, {256, 1}, 1);
    ovra_vk_request_pipeline(d, pass, d.pipeline_dsv4_hc_post_nocomb_f32, "dsv4_hc_post_nocomb_f32", *post, 5,
                             sizeof(vk_op_hc_post_push_constants), {256, 1, 1}, {256, 0}, 1);
}

// Bytes to floats: a stride of 4096 becomes 1024. The division drops any remainder, so strides
// have to be multiples of 4.
static uint32_t fl(size_t nb) { return (uint32_t)(nb / 4); }

// The offset left over by the binding, in floats; f32_rows makes sure that views start on a
// multiple of 4 bytes.
static uint32_t misalign(ovra_backend_vk_context* ctx, const ovra_tensor* t) { return get_misalign_bytes(ctx, t) / 4; }

// Dispatches over tokens, which the pipeline's denominator groups: 100 tokens at 8 a workgroup
// take 13 workgroups.
void ovra_vk_dsv4_hc_comb(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* mixes,
                          const ovra_tensor* scale, const ovra_tensor* base, ovra_tensor* dst) {
    const vk_pipeline& pipeline = ctx->device->pipeline_dsv4_hc_comb_f32;
    OVRA_ASSERT(pipeline != nullptr);
    ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
    vk_op_hc_comb_push_constants p = {};
    p.n_tokens = (uint32_t)mixes->ne[1];
    p.m0 = fl(mixes->nb[0]), p.m1 = fl(mixes->nb[1]), p.s0 = fl(scale->nb[0]), p.b0 = fl(base->nb[0]);
    p.o0 = fl(dst->nb[0]), p.o1 = fl(dst->nb[1]), p.o2 = fl(dst->nb[2]);
    p.m_off = misalign(ctx, mixes), p.s_off = misalign(ctx, scale), p.b_off = misalign(ctx, base);
    p.o_off = misalign(ctx, dst);
    // This parameter slot holds the bits of a float, so it is copied rather than converted; the
    // iteration count beside it is a plain integer.
    memcpy(&p.eps, &dst->op_params[0], 4);
    p.n_iter = (uint32_t)dst->op_params[1];
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline,
                              {ovra_vk_tensor_subbuffer(ctx, mixes, true), ovra_vk_tensor_subbuffer(ctx, scale, true),
                               ovra_vk_tensor_subbuffer(ctx, base, true), ovra_vk_tensor_subbuffer(ctx, dst, true)},
                              p, {p.n_tokens, 1, 1});
}

void ovra_vk_dsv4_hc_pre(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* x,
                         const ovra_tensor* weights, ovra_tensor* dst) {
    const vk_device_struct& d = *ctx->device;
    // Op parameter 1 selects the gated form, and the record is the same for both.
    const vk_pipeline& pipeline = dst->op_params[1] != 0 ? d.pipeline_dsv4_hc_pre_gated_f32 : d.pipeline_dsv4_hc_pre_f32;
    OVRA_ASSERT(pipeline != nullptr);
    ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
    vk_op_hc_pre_push_constants p = {};
    p.n_embd = (uint32_t)x->ne[0], p.n_tokens = (uint32_t)x->ne[2];
    p.x0 = fl(x->nb[0]), p.x1 = fl(x->nb[1]), p.x2 = fl(x->nb[2]);
    p.w0 = fl(weights->nb[0]), p.w1 = fl(weights->nb[1]), p.w2 = fl(weights->nb[2]);
    p.o0 = fl(dst->nb[0]), p.o1 = fl(dst->nb[1]);
    p.x_off = misalign(ctx, x), p.w_off = misalign(ctx, weights), p.o_off = misalign(ctx, dst);
    memcpy(&p.scale, &dst->op_params[0], 4);
    // Rows run along x in groups of 256 and tokens along y, so 4096 channels and 10 tokens take 16
    // by 10 workgroups.
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline,
                              {ovra_vk_tensor_subbuffer(ctx, x, true), ovra_vk_tensor_subbuffer(ctx, weights, true),
                               ovra_vk_tensor_subbuffer(ctx, dst, true)},
                              p, {p.n_embd, p.n_tokens, 1});
}

// comb and gate may each be null. With a gate, post is the second scale node: only its parameter
// is read, not its data, because in the fused run that node is never computed on its own.
void ovra_vk_dsv4_hc_post(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* x,
                          const ovra_tensor* residual, const ovra_tensor* post, const ovra_tensor* comb,
                          ovra_tensor* dst, const ovra_tensor* gate) {
    const vk_device_struct& d = *ctx->device;
    // Without a mixing matrix the other form is needed, as the fourth binding then holds no
    // matrix.
    const vk_pipeline& pipeline = comb ? d.pipeline_dsv4_hc_post_f32 : d.pipeline_dsv4_hc_post_nocomb_f32;
    OVRA_ASSERT(pipeline != nullptr);
    ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
    vk_op_hc_post_push_constants p = {};
    // The fused gate reads the first SCALE's input: the two scales and the
    // sigmoid between them are applied here.
    const ovra_tensor* pw = gate ? gate->src[0] : post;
    // x has no stream dimension here, so its tokens are in ne[1]; the residual keeps the streams
    // in ne[1] and its third stride in r2.
    p.n_embd = (uint32_t)x->ne[0], p.n_tokens = (uint32_t)x->ne[1];
    p.x0 = fl(x->nb[0]), p.x1 = fl(x->nb[1]);
    p.r0 = fl(residual->nb[0]), p.r1 = fl(residual->nb[1]), p.r2 = fl(residual->nb[2]);
    p.p0 = fl(pw->nb[0]), p.p1 = fl(pw->nb[1]);
    // Without comb these strides stay 0 from the initialiser above.
    if (comb) p.c0 = fl(comb->nb[0]), p.c1 = fl(comb->nb[1]), p.c2 = fl(comb->nb[2]);
    p.o0 = fl(dst->nb[0]), p.o1 = fl(dst->nb[1]), p.o2 = fl(dst->nb[2]);
    p.x_off = misalign(ctx, x), p.r_off = misalign(ctx, residual), p.p_off = misalign(ctx, pw);
    p.c_off = comb ? misalign(ctx, comb) : 0, p.o_off = misalign(ctx, dst);
    p.gated = gate ? 1 : 0;
    // The first scale's factor is applied before the sigmoid and the second's after it; without a
    // gate both are 1.
    p.in_scale = gate ? ovra_get_op_params_f32(gate, 0) : 1.0f;
    p.out_scale = gate ? ovra_get_op_params_f32(post, 0) : 1.0f;
    // Kept in a variable because it also fills the fourth slot when comb is null: the layout has
    // five bindings in either form and each needs a buffer.
    const vk_buffer_range bx = ovra_vk_tensor_subbuffer(ctx, x, true);
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline,
                              {bx, ovra_vk_tensor_subbuffer(ctx, residual, true), ovra_vk_tensor_subbuffer(ctx, pw, true),
                               comb ? ovra_vk_tensor_subbuffer(ctx, comb, true) : bx,
                               ovra_vk_tensor_subbuffer(ctx, dst, true)},
                              p, {p.n_embd, p.n_tokens, 1});
}

// Returns false with nothing recorded for an operator or a fusion it does not handle, so the
// caller can tell that the node is still to be encoded.
bool ovra_vk_hc_encode(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_cgraph* cgraph,
                       int node_idx) {
    ovra_tensor* node = cgraph->nodes[node_idx];
    if (ctx->fused_hc_post_gate && ctx->num_additional_fused_ops == 3) {
        // The run starts at the first scale and its POST is three nodes later. The POST supplies
        // the sources and the result, while the starting node is passed as the gate.
        ovra_tensor* hc = cgraph->nodes[node_idx + 3];
        ovra_vk_dsv4_hc_post(ctx, subctx, hc->src[0], hc->src[1], hc->src[2], hc->src[3], hc, node);
        return true;
    }
    // Any other fusion must not fall through to the switch, which would encode only the first node
    // and drop the rest.
    if (ctx->num_additional_fused_ops != 0) return false;
    switch (node->op) {
        case OVRA_OP_DSV4_HC_COMB:
            ovra_vk_dsv4_hc_comb(ctx, subctx, node->src[0], node->src[1], node->src[2], node);
            return true;
        case OVRA_OP_DSV4_HC_PRE:
            ovra_vk_dsv4_hc_pre(ctx, subctx, node->src[0], node->src[1], node);
            return true;
        case OVRA_OP_DSV4_HC_POST:
            ovra_vk_dsv4_hc_post(ctx, subctx, node->src[0], node->src[1], node->src[2], node->src[3], node, nullptr);
            return true;
        default:
            return false;
    }
}

// A null tensor passes, which allows for POST without a mixing matrix and for operators with fewer
// than four sources. The element stride may be any multiple of 4 bytes, so rows need not be
// packed.
static bool f32_rows(const ovra_tensor* t) {
    return t == nullptr || (t->type == OVRA_TYPE_F32 && (!t->view_src || t->view_offs % 4 == 0) && t->nb[0] % 4 == 0);
}

bool ovra_vk_hc_supports_op(const vk_device_struct& d, const ovra_tensor* op) {
    const uint32_t* max_wg = d.properties.limits.maxComputeWorkGroupCount;
    for (int s = 0; s < 4; s++) {
        if (!f32_rows(op->src[s])) return false;
    }
    if (!f32_rows(op)) return false;
    // One workgroup row per token; four streams, as the shaders count them.
    switch (op->op) {
        case OVRA_OP_DSV4_HC_COMB: {
            // Four streams (24 mixes a token), n_iter above 0, one matrix per sixteen lanes.
            const uint32_t per_group = d.subgroup_size / 16 * 4;
            // The order matters: with fewer than 16 lanes per_group is 0, and the null pipeline or
            // the per_group test ends the expression before the division. The result must be a 4
            // by 4 matrix for each token of the mixes.
            return d.pipeline_dsv4_hc_comb_f32 != nullptr && op->src[0]->ne[0] == 24 && op->src[2]->ne[0] == 24 &&
                   op->src[1]->ne[0] >= 3 && op->ne[0] == 4 && op->ne[1] == 4 && op->ne[2] == op->src[0]->ne[1] &&
                   op->op_params[1] > 0 && per_group > 0 &&
                   (uint64_t)(op->src[0]->ne[1] + per_group - 1) / per_group <= max_wg[0];
        }
        case OVRA_OP_DSV4_HC_PRE:
            // PRE reads its four streams from source 0, with tokens in the third dimension.
            return op->src[0]->ne[1] == 4 && (uint64_t)op->src[0]->ne[2] <= max_wg[1] &&
                   (uint64_t)(op->src[0]->ne[0] + 255) / 256 <= max_wg[0];
        case OVRA_OP_DSV4_HC_POST:
            // For POST the streams are in the residual, source 1, while source 0 has one row per
            // token.
            return op->src[1]->ne[1] == 4 && (uint64_t)op->src[0]->ne[1] <= max_wg[1] &&
                   (uint64_t)(op->src[0]->ne[0] + 255) / 256 <= max_wg[0];
        default:
            return false;
    }
}

// Answers for the run of four nodes starting at i. The caller must make sure that i + 3 is inside
// the graph and that the three nodes before POST form the gate.
int ovra_vk_hc_gate_encodable(const vk_device_struct& d, const ovra_cgraph* g, int i) {
    const ovra_tensor* hc = g->nodes[i + 3];
    // The first scale's input is checked separately because it replaces the POST's own post source
    // in the fused dispatch.
    return hc->op == OVRA_OP_DSV4_HC_POST && ovra_vk_hc_supports_op(d, hc) && f32_rows(g->nodes[i]->src[0]);
}
