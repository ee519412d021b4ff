// RMS normalisation with the runs fused after it (times a weight, plus a
// residual, times a scalar, rotated by RoPE, scattered into rows), and the
// additions that hand it their sums of squares.
#include "ovra-vulkan-diagnostics.h"
#include "ovra-vulkan-fusion.h"
#include "ovra-vulkan-impl.h"
#include "ovra-vulkan-push-constants.h"
#include "vk-ops.h"
#include "ovra-platform.h"

#include <algorithm>
#include <cstdio>
#include <string>

// Registers the RMS norm and multi-add pipelines, fills their push constant records and records
// their dispatches. Control and scratch state live in the backend context: the fusion mode and the
// count of fused nodes must be set before a dispatch, and they decide which graph nodes are read.
// Where an addition feeds a one-row norm, the decision function sets flags, the addition leaves
// partial sums in a shared buffer, and the norm reads them at the same offset. The norm then moves
// the offset on and clears the flags, so decision, addition and norm must run in that order.
static const ovra_vk_shader_module& rms_module(const char* name) {
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module(name);
    if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", name);
    return *m;
}

void ovra_vk_register_rms_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    const uint32_t pc = sizeof(vk_op_binary_push_constants);
    // Unrolling is on except with this one driver. The partial-sum pipelines are given four
    // constants and so never receive this value.
    const uint32_t unroll = d.driver_id != VK_DRIVER_ID_QUALCOMM_PROPRIETARY;
    // Where subgroup additions are chosen, the chains take their subgroup
    // modules and ask for full subgroups. The workgroup size is the block
    // constant (id 3), also for the partial-sum forms' fixed 128.
    const bool sg = ovra_vk_rms_use_subgroup_add(d);
    // The partial-sum forms below call rms_module directly and keep their plain module even where
    // subgroups are chosen. A missing _subgroup module aborts at registration, not at first
    // dispatch.
    const auto chain_module = [sg](const std::string& base) -> const ovra_vk_shader_module& {
        return rms_module((base + (sg ? "_subgroup" : "")).c_str());
    };
    for (int s = 0; s < 3; s++) {
        // The sizes are 128, 256 and 512 for s = 0, 1 and 2. block_index picks s with the same
        // limits, so the two must change together.
        const uint32_t block = 128u << s;
        const std::string suffix = "_" + std::to_string(block);
        for (uint32_t m = 0; m < 2; m++) {
            const std::string name = std::string(m ? "rms_norm_mul_f32" : "rms_norm_f32") + suffix;
            // One module serves both names: m enters as the second constant and switches the
            // multiply by a weight on. The same module is therefore requested six times with
            // different constants.
            ovra_vk_request_pipeline(d, pass, d.pipeline_rms_norm[0][m][s], name.c_str(), chain_module("rms_norm_f32"),
                                     4, pc, {1, 1, 1}, {0, m, 0, block, unroll}, 1, true, sg);
        }
        // Type index 2 x (source is bf16) + (added tensor is bf16); an f32 source with a bf16 addend has none.
        const struct {
            int index;
            const char* types;
        } add_types[] = {{0, "_f32"}, {2, "_bf16_f32"}, {3, "_bf16_bf16"}};
        for (uint32_t m = 0; m < 2; m++) {
            for (const auto& t : add_types) {
                const std::string mod = std::string("rms_norm_mul_add") + t.types;
                const std::string name = std::string(m ? "rms_norm_mul_add_mul" : "rms_norm_mul_add") + t.types + suffix;
                // The second constant is fixed at 1 since this chain always multiplies by a
                // weight; m moves to the third constant and marks the trailing multiply. The fifth
                // binding is that trailing factor.
                ovra_vk_request_pipeline(d, pass, d.pipeline_rms_norm_mul_add[t.index][m][s], name.c_str(),
                                         chain_module(mod), 5, pc, {1, 1, 1}, {0, 1, m, block, unroll}, 1, true, sg);
            }
        }
    }
    for (uint32_t m = 0; m < 2; m++) {
        // The sixth binding holds the partial sums. There is a single size because the dispatch
        // spreads one row over groups of 128 elements, so the row length changes the group count
        // and not the pipeline.
        ovra_vk_request_pipeline(d, pass, d.pipeline_rms_norm_mul_add_partials_f32[m],
                                 m ? "rms_norm_mul_add_mul_partials_f32" : "rms_norm_mul_add_partials_f32",
                                 rms_module("rms_norm_mul_add_partials_f32"), 6, pc, {1, 1, 1}, {0, 1, m, 128}, 1,
                                 true);
    }
    // Slot 0 scatters into f32 rows and slot 1 into f16 rows, and the dispatch indexes them by
    // that order. The four bindings are the source twice, the destination and the row ids.
    ovra_vk_request_pipeline(d, pass, d.pipeline_rms_norm_set_rows[0], "rms_norm_set_rows_f32_f32",
                             chain_module("rms_norm_set_rows_f32_f32"), 4, pc, {1, 1, 1}, {0, 0, 0, 128, unroll}, 1,
                             true, sg);
    ovra_vk_request_pipeline(d, pass, d.pipeline_rms_norm_set_rows[1], "rms_norm_set_rows_f32_f16",
                             chain_module("rms_norm_set_rows_f32_f16"), 4, pc, {1, 1, 1}, {0, 0, 0, 128, unroll}, 1,
                             true, sg);
    // The norm-multiply-rotate record is the binary record and the RoPE record, 236 bytes.
    if (d.properties.limits.maxPushConstantsSize > 235) {
        // With a smaller push constant limit these slots are not filled here. The dispatch aborts
        // on an empty slot, so the run must only be fused after the pipeline lookup has returned
        // something.
        for (int s = 0; s < 3; s++) {
            const uint32_t block = 128u << s;
            const std::string suffix = "_" + std::to_string(block);
            const uint32_t size = sizeof(vk_op_rms_norm_mul_rope_push_constants);
            ovra_vk_request_pipeline(d, pass, d.pipeline_rms_norm_mul_rope_f32_f32[s],
                                     ("rms_norm_mul_rope_f32_f32" + suffix).c_str(),
                                     chain_module("rms_norm_mul_rope_f32_f32"), 7, size, {1, 1, 1},
                                     {0, 1, 0, block, unroll}, 1, true, sg);
            ovra_vk_request_pipeline(d, pass, d.pipeline_rms_norm_mul_rope_f32_f16[s],
                                     ("rms_norm_mul_rope_f32_f16" + suffix).c_str(),
                                     chain_module("rms_norm_mul_rope_f32_f16"), 7, size, {1, 1, 1},
                                     {0, 1, 0, block, unroll}, 1, true, sg);
        }
    }
    for (uint32_t m = 0; m < 2; m++) {
        ovra_vk_request_pipeline(d, pass, d.pipeline_rms_norm_partials[m],
                                 m ? "rms_norm_mul_partials_f32" : "rms_norm_partials_f32",
                                 rms_module("rms_norm_partials_f32"), 4, pc, {1, 1, 1}, {0, m, 0, 128}, 1, true);
    }
    if (d.multi_add) {
        for (uint32_t k = 0; k < 9; k++) {
            const std::string plain = "multi_add_f32_" + std::to_string(k + 1);
            const std::string rms = "multi_add_rms_f32_" + std::to_string(k + 1);
            // Slot k serves k additions fused after the first one, which together read k + 2
            // sources. At k = 8 that is 10 sources and one result, which leaves the twelfth
            // binding for the partial sums.
            ovra_vk_request_pipeline(d, pass, d.pipeline_multi_add[k], plain.c_str(), rms_module("multi_add_f32"), 12,
                                     sizeof(vk_op_multi_add_push_constants), {512, 1, 1}, {k + 2}, 1);
            ovra_vk_request_pipeline(d, pass, d.pipeline_multi_add_rms[k], rms.c_str(), rms_module("multi_add_f32"),
                                     12, sizeof(vk_op_multi_add_push_constants), {512, 1, 1}, {k + 2}, 1);
        }
    }
    // The workgroup width of 512 also fixes how many partial sums exist, since partial_count
    // divides by it. The two forms here share a module and differ only in their constant, 0 or 1.
    ovra_vk_request_pipeline(d, pass, d.pipeline_add_rms[0][0][0], "add_rms_f32_f32_f32",
                             rms_module("add_rms_f32_f32_f32"), 4, pc, {512, 1, 1}, {0}, 1);
    ovra_vk_request_pipeline(d, pass, d.pipeline_add_rms_norepeat[0][0][0], "add_rms_f32_f32_f32_norepeat",
                             rms_module("add_rms_f32_f32_f32"), 4, pc, {512, 1, 1}, {1}, 1);
}

// A row of 128 elements takes slot 0, one of 129 takes slot 1, and a row of 768 takes slot 2, the
// 512 block. There is no larger block, so longer rows stay in slot 2.
static int block_index(int64_t ne00) { return ne00 <= 128 ? 0 : ne00 <= 256 ? 1 : 2; }

// Shared by the norm forms: a is the source, b the second operand and d the final result of the
// run, not the norm's own output. Strides change from bytes to elements, so an f32 row stride of
// 3072 bytes becomes 768. Sizes and strides are narrowed to 32 bits. Binding offsets are not set
// here; callers that need them add them afterwards.
static vk_op_binary_push_constants rms_record(const ovra_tensor* a, const ovra_tensor* b, const ovra_tensor* d,
                                              float eps, int32_t partials) {
    vk_op_binary_push_constants p = {};
    const size_t ta = ovra_type_size(a->type), tb = ovra_type_size(b->type), td = ovra_type_size(d->type);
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
    p.param1 = eps;
    // The number of partial sums to read, where zero means that none were prepared.
    p.param3 = partials;
    return p;
}

// A fused add or multiply may hold the previous result on either side, and this returns the
// opposite side. If both sides are prev, it returns prev itself.
static const ovra_tensor* other_of(const ovra_tensor* node, const ovra_tensor* prev) {
    return node->src[0] == prev ? node->src[1] : node->src[0];
}

// Relies on norm, multiply and rotation being consecutive nodes. With n = 2 the last node is the
// rotation itself; with n = 4 it is the scatter, two nodes further on. The pipeline must be chosen
// from the same last node, since its type decides the element size used for the stride.
vk_op_rms_norm_mul_rope_push_constants ovra_vk_rms_norm_mul_rope_record(const ovra_cgraph* cgraph, int node_idx,
                                                                        int n, int32_t partials) {
    const ovra_tensor* norm = cgraph->nodes[node_idx];
    const ovra_tensor* mul = cgraph->nodes[node_idx + 1];
    const ovra_tensor* rope = cgraph->nodes[node_idx + 2];
    const ovra_tensor* last = cgraph->nodes[node_idx + n];
    // With the scatter, a token's rotated row lands at the row its id names, rows this far apart.
    const uint32_t stride = n == 4 ? (uint32_t)(last->nb[1] / ovra_type_size(last->type)) : 0;
    vk_op_rms_norm_mul_rope_push_constants p;
    p.bin = rms_record(norm->src[0], other_of(mul, norm), mul, ovra_get_op_params_f32(norm, 0), partials);
    p.rope = ovra_vk_rope_push_constants(rope, rope->src[0], rope->src[2] != nullptr, false, stride);
    return p;
}

// Returns a reference to the device's slot, which may be empty, so the caller has to test it. A
// last node of any type but f16 gets the f32 table.
const vk_pipeline& ovra_vk_rms_norm_mul_rope_pipeline(const vk_device_struct& d, const ovra_tensor* last,
                                                      int64_t ne00) {
    return (last->type == OVRA_TYPE_F16 ? d.pipeline_rms_norm_mul_rope_f32_f16
                                        : d.pipeline_rms_norm_mul_rope_f32_f32)[block_index(ne00)];
}

static uint32_t partial_count(const vk_device_struct& d, int64_t ne0) {
    // Each workgroup of the adding pipeline leaves one sum, so the count is the row length divided
    // by its width, rounded up: 4096 elements give 8 sums and 4097 give 9. The constant 512 is the
    // registered width, used while that pipeline does not exist.
    const uint32_t denom = d.pipeline_add_rms[0][0][0] ? d.pipeline_add_rms[0][0][0]->wg_denoms[0] : 512;
    return (uint32_t)((ne0 + denom - 1) / denom);
}

// Rounds the space up so that the next region can be bound at its own offset. 4096 elements need 8
// sums of 4 bytes, 32 in all, and with an alignment of 256 they occupy 256. The fit test and the
// advance of the offset both go through here, which keeps them in agreement.
static uint64_t partials_bytes(const vk_device_struct& d, int64_t ne0) {
    const uint64_t align = std::max<uint64_t>(4, d.partials_alignment);
    const uint64_t bytes = (uint64_t)partial_count(d, ne0) * 4;
    return (bytes + align - 1) / align * align;
}

static void rms_dispatch(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const vk_pipeline& pipeline,
                         const std::vector<vk_buffer_range>& bindings, const vk_op_binary_push_constants& pc,
                         const std::array<uint32_t, 3>& elements) {
    // An empty slot means that no pipeline was registered for this mix of types and size. Stopping
    // here keeps a null pipeline from being dereferenced below.
    if (!pipeline) {
        ovra_plat_log_printf("ovra_vulkan: Error: Missing op: RMS_NORM for f32\n");
        OVRA_ABORT("fatal error");
    }
    // The requirement is counted before the sets are allocated, so that this dispatch is included.
    // A pipeline that was only requested so far is compiled on its first use.
    ctx->pipeline_descriptor_set_requirements++;
    if (!pipeline->compiled) ovra_vk_load_shaders(ctx->device, pipeline);
    ovra_vk_allocate_descriptor_sets(ctx);
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, bindings, pc, elements);
}

// Chooses record, bindings and pipeline from the fusion mode, one branch for each family of runs.
// The asserts tie the mode to the fused count, because the branches read graph nodes at fixed
// distances from the norm and a wrong count would take an unrelated node as operand or result.
void ovra_vk_rms_norm(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_cgraph* cgraph,
                      int node_idx) {
    vk_device_struct& d = *ctx->device;
    const ovra_tensor* norm = cgraph->nodes[node_idx];
    const ovra_tensor* src = norm->src[0];
    const float eps = ovra_get_op_params_f32(norm, 0);
    const int mode = ctx->fused_rms_norm_mode;
    const int n = ctx->num_additional_fused_ops;
    const bool partials = ctx->do_add_rms_partials;
    // One workgroup per row, folded over x, y and z where the rows pass the
    // workgroup-count limits (the shader walks the rest).
    const auto& limit = d.properties.limits.maxComputeWorkGroupCount;
    const uint64_t total = (uint64_t)src->ne[1] * src->ne[2] * src->ne[3];
    // With 100000 rows and a limit of 65535 on each axis, wx is 65535, wy is 2 and wz is 1: enough
    // groups for all rows, with some left over. The lower bound of 1 keeps the divisions valid
    // when the source has no rows.
    const uint64_t wx = std::max<uint64_t>(1, std::min<uint64_t>(total, limit[0]));
    const uint64_t wy = std::max<uint64_t>(1, std::min<uint64_t>((total + wx - 1) / wx, limit[1]));
    const uint64_t wz = std::max<uint64_t>(1, std::min<uint64_t>((total + wx * wy - 1) / (wx * wy), limit[2]));
    const std::array<uint32_t, 3> rows = {(uint32_t)wx, (uint32_t)wy, (uint32_t)wz};
    // With partial sums the total is already known, so a row can be shared out among groups of 128
    // elements: 4096 elements give 32 groups. This shape has no row dimension and fits only
    // because the decision function admits norms of a single row.
    const std::array<uint32_t, 3> spread = {(uint32_t)((src->ne[0] + 127) / 128), 1, 1};
    const vk_buffer_range partial_range =
        partials ? ovra_vk_subbuffer_clamped(ctx, ctx->prealloc_add_rms_partials,
                                             ctx->prealloc_size_add_rms_partials_offset)
                 : vk_buffer_range{};
    // Goes into the record, so the shader knows how many sums make up the row's total.
    const int32_t count = partials ? (int32_t)partial_count(d, norm->ne[0]) : 0;
    const auto bind = [&](const ovra_tensor* t, bool misalign) { return ovra_vk_tensor_subbuffer(ctx, t, misalign); };

    if (mode == RMS_NORM_VIEW_SET_ROWS) {
        OVRA_ASSERT(n == 2 && "ctx->num_additional_fused_ops == 2");
        const ovra_tensor* s = cgraph->nodes[node_idx + 2];
        // There is no second operand in this run, so the source takes its place in the record and
        // in the second binding.
        vk_op_binary_push_constants pc = rms_record(src, src, s, eps, 0);
        ovra_vk_init_pushconst_binary_offsets(ctx, pc, src, src, nullptr, nullptr, s);
        const vk_pipeline& p = d.pipeline_rms_norm_set_rows[s->type == OVRA_TYPE_F16 ? 1 : 0];
        rms_dispatch(ctx, subctx, p, {bind(src, true), bind(src, true), bind(s, true), bind(s->src[1], false)}, pc,
                     rows);
    } else if (mode == RMS_NORM_MUL_ADD || mode == RMS_NORM_MUL_ADD_MUL) {
        const bool post = mode == RMS_NORM_MUL_ADD_MUL;
        OVRA_ASSERT(n == (post ? 3 : 2) && "ctx->num_additional_fused_ops == (do_post_multiply ? 3 : 2)");
        const ovra_tensor* mul = cgraph->nodes[node_idx + 1];
        const ovra_tensor* add = cgraph->nodes[node_idx + 2];
        const ovra_tensor* weight = other_of(mul, norm);
        const ovra_tensor* added = other_of(add, mul);
        const ovra_tensor* result = post ? cgraph->nodes[node_idx + 3] : add;
        // Without a trailing multiply the fifth binding still has to be filled, and the source is
        // used for it.
        const ovra_tensor* trailing = post ? other_of(result, add) : src;
        vk_op_binary_push_constants pc = rms_record(src, weight, result, eps, count);
        ovra_vk_init_pushconst_binary_offsets(ctx, pc, src, weight, nullptr, nullptr, result);
        if (partials) {
            // The partial-sum module is registered for f32 only, so no other source type may
            // arrive here.
            OVRA_ASSERT(src->type == OVRA_TYPE_F32 && "src0->type == OVRA_TYPE_F32");
            rms_dispatch(ctx, subctx, d.pipeline_rms_norm_mul_add_partials_f32[post],
                         {bind(src, true), bind(weight, true), bind(result, true), partial_range, bind(added, false),
                          bind(trailing, false)},
                         pc, spread);
        } else {
            // A bf16 source gives 2 with an f32 addend and 3 with a bf16 one. An f32 source with a
            // bf16 addend gives 1, a slot that registration leaves out, and rms_dispatch aborts on
            // it.
            const int type = 2 * (src->type == OVRA_TYPE_BF16) + (added->type == OVRA_TYPE_BF16);
            rms_dispatch(ctx, subctx, d.pipeline_rms_norm_mul_add[type][post][block_index(src->ne[0])],
                         {bind(src, true), bind(weight, true), bind(result, true), bind(added, false),
                          bind(trailing, false)},
                         pc, rows);
        }
    } else if (mode == RMS_NORM_MUL_ROPE || mode == RMS_NORM_MUL_ROPE_VIEW_SET_ROWS) {
        const bool set_rows = mode == RMS_NORM_MUL_ROPE_VIEW_SET_ROWS;
        OVRA_ASSERT(n == (set_rows ? 4 : 2) && "ctx->num_additional_fused_ops == (do_set_rows ? 4 : 2)");
        const ovra_tensor* mul = cgraph->nodes[node_idx + 1];
        const ovra_tensor* rope = cgraph->nodes[node_idx + 2];
        const ovra_tensor* last = cgraph->nodes[node_idx + n];
        vk_op_rms_norm_mul_rope_push_constants pc = ovra_vk_rms_norm_mul_rope_record(cgraph, node_idx, n, count);
        // The result is bound from its aligned start; the rest start on a binding boundary.
        pc.rope.d_offset = get_misalign_bytes(ctx, last) / (uint32_t)ovra_type_size(last->type);
        // The pipeline always has seven bindings. Where the run has no third rotation operand or
        // no row ids, the source's buffer fills the gap.
        const vk_buffer_range b0 = bind(src, false);
        const std::vector<vk_buffer_range> bindings = {
            b0,
            bind(other_of(mul, norm), false),
            bind(mul, true),  // the product the run keeps in shared memory
            bind(rope->src[1], false),
            rope->src[2] ? bind(rope->src[2], false) : ovra_vk_subbuffer_clamped(ctx, b0.buffer, 0),
            bind(last, true),
            set_rows ? bind(last->src[1], false) : ovra_vk_subbuffer_clamped(ctx, b0.buffer, 0),
        };
        const vk_pipeline& p = ovra_vk_rms_norm_mul_rope_pipeline(d, last, src->ne[0]);
        if (!p) {
            ovra_plat_log_printf("ovra_vulkan: Error: Missing op: RMS_NORM_MUL_ROPE\n");
            OVRA_ABORT("fatal error");
        }
        // These are the steps of rms_dispatch written out, since that helper takes only the binary
        // record and this one is larger and is passed with its size.
        ctx->pipeline_descriptor_set_requirements++;
        if (!p->compiled) ovra_vk_load_shaders(ctx->device, p);
        ovra_vk_allocate_descriptor_sets(ctx);
        ovra_vk_dispatch_pipeline(ctx, subctx, p, bindings, &pc, sizeof(pc), rows);
    } else {
        OVRA_ASSERT((mode == RMS_NORM_MUL || mode == RMS_NORM_COUNT) &&
                    "ctx->fused_rms_norm_mode == RMS_NORM_MUL || ctx->fused_rms_norm_mode == RMS_NORM_COUNT");
        const bool mul = mode == RMS_NORM_MUL;
        // A norm that stands alone has no weight, so its source doubles as the operand and the
        // norm itself is the result.
        const ovra_tensor* operand = mul ? other_of(cgraph->nodes[node_idx + 1], norm) : src;
        const ovra_tensor* result = mul ? cgraph->nodes[node_idx + 1] : norm;
        vk_op_binary_push_constants pc = rms_record(src, operand, result, eps, count);
        ovra_vk_init_pushconst_binary_offsets(ctx, pc, src, operand, nullptr, nullptr, result);
        const vk_buffer_range b0 = bind(src, true);
        if (partials) {
            rms_dispatch(ctx, subctx, d.pipeline_rms_norm_partials[mul],
                         {b0, bind(operand, true), bind(result, true), partial_range}, pc, spread);
        } else {
            const int type = src->type == OVRA_TYPE_BF16 ? 1 : 0;
            // The fourth binding belongs to the partial sums in the other form; here the source
            // range is repeated in it.
            rms_dispatch(ctx, subctx, d.pipeline_rms_norm[type][mul][block_index(src->ne[0])],
                         {b0, bind(operand, true), bind(result, true), b0}, pc, rows);
        }
    }
    // This runs even when the addition found no room, because the decision sets this flag before
    // it tests the space. The offset therefore adds up what the graph would need, not just what
    // was used. It moves only after the bindings above were made, as they must still see the
    // addition's offset.
    if (ctx->do_add_rms_partials_offset_calculation) {
        ctx->prealloc_size_add_rms_partials_offset += partials_bytes(d, norm->ne[0]);
        ctx->do_add_rms_partials_offset_calculation = false;
        ctx->do_add_rms_partials = false;
    }
}

// Flattens a chain of additions into its sources followed by the final result, n + 3 entries in
// all. For (a + b) + c + d, n is 2 and the list is a, b, c, d, result. The intermediate sums are
// left out, since the fused shader never writes them.
std::vector<const ovra_tensor*> ovra_vk_multi_add_tensors(const ovra_cgraph* cgraph, int node_idx, int n) {
    const ovra_tensor* first = cgraph->nodes[node_idx];
    std::vector<const ovra_tensor*> t = {first->src[0], first->src[1]};
    for (int i = 0; i < n; i++) {
        const ovra_tensor* prev = cgraph->nodes[node_idx + i];
        const ovra_tensor* add = cgraph->nodes[node_idx + i + 1];
        t.push_back(add->src[0] == prev ? add->src[1] : add->src[0]);
    }
    t.push_back(cgraph->nodes[node_idx + n]);
    return t;
}

vk_op_multi_add_push_constants ovra_vk_multi_add_record(const std::vector<const ovra_tensor*>& tensors,
                                                        bool rms_partials) {
    vk_op_multi_add_push_constants p = {};
    const ovra_tensor* dst = tensors.back();
    p.ne20 = (uint32_t)dst->ne[0], p.ne21 = (uint32_t)dst->ne[1], p.ne22 = (uint32_t)dst->ne[2];
    p.ne23 = (uint32_t)dst->ne[3];
    for (size_t k = 0; k < tensors.size() && k < 12; k++) {
        // Dividing by 4 turns byte strides into elements and holds for f32 alone;
        // ovra_vk_multi_add refuses other types before it dispatches. The limit of 12 keeps a
        // longer list from writing past the record.
        for (int j = 0; j < 4; j++) p.nb[k][j] = (uint32_t)(tensors[k]->nb[j] / 4);
    }
    p.rms_partials = rms_partials ? 1 : 0;
    return p;
}

void ovra_vk_multi_add(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_cgraph* cgraph,
                       int node_idx) {
    vk_device_struct& d = *ctx->device;
    const int n = ctx->num_additional_fused_ops;
    const std::vector<const ovra_tensor*> tensors = ovra_vk_multi_add_tensors(cgraph, node_idx, n);
    const size_t num_tensors = tensors.size();
    // The flag counts as one more binding: 8 fused additions give 11 tensors, and the partial sums
    // make 12.
    OVRA_ASSERT(num_tensors + ctx->do_add_rms_partials <= OVRA_VK_MAX_PARAMETERS &&
                "num_tensors + ctx->do_add_rms_partials <= MAX_PARAMETER_COUNT");
    const vk_op_multi_add_push_constants pc = ovra_vk_multi_add_record(tensors, ctx->do_add_rms_partials);
    const ovra_tensor* dst = tensors.back();
    bool all_f32 = true;
    for (const ovra_tensor* t : tensors) all_f32 = all_f32 && t->type == OVRA_TYPE_F32;
    vk_pipeline pipeline;
    // A mixed type or a count outside 1 to 8 leaves the pipeline empty and ends in the abort
    // below, before the table is indexed out of range.
    if (all_f32 && n >= 1 && n < 9) pipeline = (ctx->do_add_rms_partials ? d.pipeline_multi_add_rms : d.pipeline_multi_add)[n];
    if (!pipeline) {
        ovra_plat_log_printf("ovra_vulkan: Error: Missing multi_add");
        OVRA_ABORT("fatal error");
    }
    ctx->pipeline_descriptor_set_requirements++;
    if (!pipeline->compiled) ovra_vk_load_shaders(ctx->device, pipeline);
    ovra_vk_allocate_descriptor_sets(ctx);
    // Every multi-add pipeline has twelve bindings: the spare ones repeat tensor 0.
    std::vector<vk_buffer_range> bindings;
    for (const ovra_tensor* t : tensors) bindings.push_back(ovra_vk_tensor_subbuffer(ctx, t, false));
    if (ctx->do_add_rms_partials) {
        // The partial sums follow directly after the result, so their binding number shifts with
        // the number of fused additions. The offset is the one that the norm will read from.
        bindings.push_back(ovra_vk_subbuffer_clamped(ctx, ctx->prealloc_add_rms_partials,
                                                     ctx->prealloc_size_add_rms_partials_offset));
    }
    while (bindings.size() < OVRA_VK_MAX_PARAMETERS) {
        bindings.push_back(ovra_vk_subbuffer_clamped(ctx, bindings[0].buffer, 0));
    }
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, bindings, pc, ovra_vk_split_512((uint32_t)ovra_nelements(dst)));
}

// Decides whether an addition, alone or with those fused after it, should also leave sums of
// squares for the next node. That node must be a one-row f32 norm that reads the group's final
// result. The fused count has to be settled before this call, since it locates the end of the
// group.
void ovra_vk_add_rms_partials_decision(ovra_backend_vk_context* ctx, const ovra_cgraph* cgraph, int node_idx) {
    vk_device_struct& d = *ctx->device;
    const ovra_tensor* add = cgraph->nodes[node_idx];
    const int last = node_idx + ctx->num_additional_fused_ops;
    if (last + 1 >= cgraph->n_nodes) return;
    const ovra_tensor* group_end = cgraph->nodes[last];
    const ovra_tensor* next = cgraph->nodes[last + 1];
    if (add->type != OVRA_TYPE_F32 || next->type != OVRA_TYPE_F32 || next->op != OVRA_OP_RMS_NORM ||
        next->src[0] != group_end || ovra_nrows(next) != 1 || !d.add_rms_fusion || d.disable_fusion.load() ||
        !d.pipeline_add_rms[0][0][0]) {
        return;
    }
    // Set before the space test so that the offset advances in either case. Without room only
    // do_add_rms_partials is withheld, and the norm then sums the squares itself.
    ctx->do_add_rms_partials_offset_calculation = true;
    if (ctx->prealloc_size_add_rms_partials_offset + partials_bytes(d, add->ne[0]) <=
        ctx->prealloc_size_add_rms_partials) {
        ctx->do_add_rms_partials = true;
        ovra_vk_fusion_stats_record(d, "ADD_RMS_NORM_PARTIALS");
    }
}
