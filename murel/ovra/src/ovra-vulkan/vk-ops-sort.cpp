// Row argsort on the Vulkan backend: the small and large bitonic pipeline
// ladders, the dispatch plan, the encoder and the support rule.
#include "vk-ops.h"
#include "ovra-vulkan-shaders.h"

#include <algorithm>
#include <cmath>
#include <string>

// Encodes row argsort and top-k as compute dispatches. Registration fills ladders of pipelines
// indexed by the log2 of their width, with gaps where a device lacks the width or the shared
// memory. The plan functions read those ladders to pick steps, so registration must come first,
// and the encoders turn a plan into dispatches with barriers between dependent ones. The support
// rules repeat the plans' limits and must change with them. Multi-step paths share the context's
// prealloc_x scratch, and prealloc_x_need_sync tells its next user that a barrier is due.
static uint32_t max_wg_log2(const vk_device_struct& d) { return std::min<uint32_t>(d.max_workgroup_size_log2, 10); }

void ovra_vk_register_sort_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    const ovra_vk_shader_module* small = ovra_vk_find_shader_module("argsort_f32");
    const ovra_vk_shader_module* large = ovra_vk_find_shader_module("argsort_large_f32");
    if (small == nullptr || large == nullptr) OVRA_ABORT("ovra_vulkan: no embedded argsort shader modules");
    const uint32_t rec = sizeof(vk_op_argsort_push_constants);
    for (uint32_t i = 0; i <= 10; i++) {
        // Clamped so that the large ladder has an entry for every i: with a device limit of 2^8,
        // entry 10 still gets B = 256 and the constants {128, 2}.
        const uint32_t B = 1u << std::min(i, d.max_workgroup_size_log2);
        // The small sort needs 8 bytes of shared memory an element, 8192 for the 1024-wide entry.
        // A skipped entry stays empty, which the plan reads as a reason to use the large sort.
        if (i <= d.max_workgroup_size_log2 && 8 * B <= d.properties.limits.maxComputeSharedMemorySize) {
            const std::string name = "argsort_f32_" + std::to_string(i);
            ovra_vk_request_pipeline(d, pass, d.pipeline_argsort_f32[i], name.c_str(), *small, 3, rec, {B, 1, 1},
                                     {B, i}, 1, true);
        }
        // The workgroup is B / U * U wide, so U has to divide B; a width of 1 cannot be halved and
        // takes U = 1.
        const uint32_t U = B > 1 ? 2 : 1;
        const std::string name = "argsort_large_f32_" + std::to_string(i);
        ovra_vk_request_pipeline(d, pass, d.pipeline_argsort_large_f32[i], name.c_str(), *large, 3, rec,
                                 {B / U * U, 1, 1}, {B / U, U}, 1, true);
    }
}

// The smallest L with 2^L >= n, in integers.
static uint32_t ceil_log2(uint64_t n) {
    // 1000 and 1024 give 10, 1025 gives 11, and 0 or 1 gives 0. Stopping at 63 keeps the 64-bit
    // shift defined.
    uint32_t l = 0;
    while (l < 63 && (uint64_t(1) << l) < n) l++;
    return l;
}

// One step when a small pipeline covers the padded row. Otherwise a first large step does the
// outer passes below w, and each later outer pass becomes a run of single inner passes closed by
// one step that takes the rest. For 4096 columns with w = 10, outer 10 adds two steps and outer 11
// adds three, six in all.
vk_argsort_plan ovra_vk_argsort_plan(const vk_device_struct& d, uint64_t ncols, uint64_t nrows, uint32_t order) {
    vk_argsort_plan plan;
    const uint32_t log2 = ceil_log2(ncols);
    const uint32_t p = std::min<uint32_t>(log2, 10);
    const uint32_t w = max_wg_log2(d);
    vk_op_argsort_push_constants pc = {};
    pc.ncols = (uint32_t)ncols;
    pc.ncols_padded = (uint32_t)(uint64_t(1) << log2);
    pc.ncols_padded_log2 = log2;
    pc.nrows = (uint32_t)nrows;
    pc.order = order;
    // A row that fits one workgroup still goes large when its small pipeline is missing; outer_end
    // is then log2 and the loop below adds nothing.
    plan.large = !(log2 <= w && d.pipeline_argsort_f32[p]);
    pc.outer_start = 0;
    pc.outer_end = std::min(log2, w);
    pc.inner_start = 0;
    // Inner indices stay below log2, which the support rule holds to 30, so 100 means no upper
    // bound.
    pc.inner_end = 100;
    plan.steps.push_back({plan.large, p, pc});
    if (!plan.large) return plan;
    // Eight bytes for each padded element of all rows: 4096 wide by 3 rows is 98304 bytes.
    plan.scratch_bytes = (uint64_t(1) << log2) * nrows * 8;
    // Passes narrower than the chunk of large pipeline p stay inside one workgroup.
    const uint32_t chunk_log2 = std::min(p, w);
    for (uint32_t outer = w; outer < log2; outer++) {
        for (uint32_t inner = 0; inner <= outer; inner++) {
            pc.outer_start = outer;
            pc.outer_end = outer + 1;
            pc.inner_start = inner;
            pc.inner_end = inner + 1;
            // With outer = 11 and a chunk of 10, inner 0 and 1 lie 11 and 10 away and get steps of
            // their own; inner 2 lies 9 away, so one step finishes the pass.
            if (outer - inner < chunk_log2) {
                pc.inner_end = 100;
                plan.steps.push_back({true, p, pc});
                break;
            }
            // Wide passes run two rungs lower, 256 instead of 1024 invocations at p = 10 and w =
            // 10. The support rule counts workgroups with the same p - 2, so change both together.
            plan.steps.push_back({true, p - 2, pc});
        }
    }
    return plan;
}

void ovra_vk_argsort(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                     ovra_tensor* dst) {
    vk_device_struct& d = *ctx->device;
    const vk_argsort_plan plan =
        ovra_vk_argsort_plan(d, (uint64_t)src0->ne[0], (uint64_t)ovra_nrows(src0), (uint32_t)dst->op_params[0]);
    const vk_buffer_range a = ovra_vk_tensor_subbuffer(ctx, src0, false);
    const vk_buffer_range out = ovra_vk_tensor_subbuffer(ctx, dst, false);
    // The small sort has no scratch, but its pipeline still declares three bindings, so the output
    // range fills the middle one.
    vk_buffer_range tmp = out;
    if (plan.large) {
        // The size is raised before the call, and the range is taken after it, so that it refers
        // to the buffer the call leaves in prealloc_x.
        if (ctx->prealloc_size_x < plan.scratch_bytes) {
            ctx->prealloc_size_x = plan.scratch_bytes;
            ovra_vk_preallocate_buffers(ctx, &subctx);
        }
        if (ctx->prealloc_x_need_sync) ovra_vk_sync_buffers(ctx, subctx);
        tmp = ovra_vk_subbuffer_clamped(ctx, ctx->prealloc_x, 0);
    }
    // Rows run along y, capped at the device's workgroup-count limit; the record still carries the
    // full nrows.
    const uint32_t y = std::min<uint32_t>(plan.steps[0].pc.nrows, d.properties.limits.maxComputeWorkGroupCount[1]);
    for (size_t s = 0; s < plan.steps.size(); s++) {
        const vk_argsort_step& step = plan.steps[s];
        const vk_pipeline& pipeline =
            step.large ? d.pipeline_argsort_large_f32[step.pipeline] : d.pipeline_argsort_f32[step.pipeline];
        ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
        ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, {a, tmp, out}, step.pc, {step.pc.ncols_padded, y, 1});
        // Each large step continues from what the previous one wrote, so without this barrier it
        // could read stale data.
        if (plan.large) ovra_vk_sync_buffers(ctx, subctx);
    }
    if (plan.large) ctx->prealloc_x_need_sync = true;
}

bool ovra_vk_sort_supports_op(const vk_device_struct& d, const ovra_tensor* op) {
    const ovra_tensor* a = op->src[0];
    if (op->op != OVRA_OP_ARGSORT || a->type != OVRA_TYPE_F32 || op->type != OVRA_TYPE_I32) return false;
    if (!ovra_is_contiguous(a) || !ovra_is_contiguous(op)) return false;
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    // The encoder binds views at their own offset, which must therefore be a multiple of the
    // alignment: at 64, offset 128 passes and 100 does not.
    if ((a->view_src ? a->view_offs : 0) % align != 0 || (op->view_src ? op->view_offs : 0) % align != 0) return false;
    const uint64_t ncols = (uint64_t)op->ne[0];
    const uint32_t w = max_wg_log2(d);
    // Without the Vulkan memory model only rows within one workgroup are taken: at w = 10, 1024
    // columns pass and 1025 do not.
    if (!d.vulkan_memory_model && ncols > (uint64_t(1) << w)) return false;
    // Rows the large sort cannot serve: the padded row in 32 bits, the widest
    // pass within the workgroup-count limit, the scratch within one binding.
    const uint32_t log2 = ceil_log2(ncols);
    if (log2 > 30) return false;
    if (log2 > w) {
        const uint32_t p = std::min<uint32_t>(log2, 10);
        // The narrowest pipeline of the plan needs the most workgroups: a row of 2^20 at w = 10
        // shifts by 8 and needs 4096.
        const uint64_t groups = (uint64_t(1) << log2) >> std::min(p - 2, w);
        if (groups > d.properties.limits.maxComputeWorkGroupCount[0]) return false;
        if ((uint64_t(1) << log2) * (uint64_t)ovra_nrows(a) * 8 > d.properties.limits.maxStorageBufferRange) {
            return false;
        }
    }
    return true;
}

// ---- top-k ----

void ovra_vk_register_topk_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    const ovra_vk_shader_module* ladder = ovra_vk_find_shader_module("topk_f32");
    const ovra_vk_shader_module* radix = ovra_vk_find_shader_module("topk_radix_f32");
    const ovra_vk_shader_module* ladder_sg = ovra_vk_find_shader_module("topk_f32_subgroup");
    const ovra_vk_shader_module* radix_sg = ovra_vk_find_shader_module("topk_radix_f32_subgroup");
    if (ladder == nullptr || radix == nullptr || ladder_sg == nullptr || radix_sg == nullptr) {
        OVRA_ABORT("ovra_vulkan: no embedded top-k shader modules");
    }
    const uint32_t shmem = d.properties.limits.maxComputeSharedMemorySize;
    const uint32_t sg = d.subgroup_size;
    const bool full = d.subgroup_require_full_support;
    const uint32_t ladder_rec = sizeof(vk_op_topk_push_constants), radix_rec = sizeof(vk_op_topk_radix_push_constants);
    // A workgroup of subgroups of the required size: whole ones, and no more than the device runs in one.
    const auto whole_subgroups = [&](uint32_t n) {
        // With 32-wide subgroups, 1024 passes if the device runs at least 32 of them in a
        // workgroup, while 16 fails as less than one. A reported maximum of 0 counts as no limit.
        return sg > 0 && n >= sg && n % sg == 0 &&
               (d.max_compute_workgroup_subgroups == 0 || n <= (uint64_t)sg * d.max_compute_workgroup_subgroups);
    };
    for (uint32_t i = 0; i <= 10; i++) {
        const uint32_t B = 1u << i;
        if (i > d.max_workgroup_size_log2) continue;
        const std::string name = "topk_f32_" + std::to_string(i);
        // The subgroup form needs more shared memory: for sg = 32 and B = 1024 it is 128 + 8192 +
        // 256 + 8 = 8584 bytes. A device with 8192 falls back to the plain form, which needs just
        // 8 * B.
        const bool subgroup = d.subgroup_arithmetic && full && d.subgroup_shuffle && d.subgroup_ballot &&
                              whole_subgroups(B) && (uint64_t)shmem >= 4ull * sg + 8ull * B + 8ull * (B / sg) + 8;
        if (subgroup) {
            ovra_vk_request_pipeline(d, pass, d.pipeline_topk_f32[i], name.c_str(), *ladder_sg, 2, ladder_rec,
                                     {B, 1, 1}, {B, sg, d.subgroup_size_log2}, 1, true, true, sg);
        } else if (shmem >= 8 * B) {
            ovra_vk_request_pipeline(d, pass, d.pipeline_topk_f32[i], name.c_str(), *ladder, 2, ladder_rec, {B, 1, 1},
                                     {B, i}, 1, true);
        }
    }
    const uint32_t R = 1u << std::min<uint32_t>(10, d.max_workgroup_size_log2);
    // On narrower devices both radix pipelines stay unset, and the support rule then accepts only
    // what the ladder can serve.
    if (R >= 256) {
        if (d.subgroup_arithmetic && full && whole_subgroups(R)) {
            // One module serves both radix pipelines; the second constant is 0 for plain top-k and
            // 1 for the QSA form.
            ovra_vk_request_pipeline(d, pass, d.pipeline_topk_radix_f32, "topk_radix_f32", *radix_sg, 5, radix_rec,
                                     {R, 1, 1}, {R, 0, sg}, 1, true, true, sg);
            ovra_vk_request_pipeline(d, pass, d.pipeline_topk_radix_qsa, "topk_radix_qsa", *radix_sg, 5, radix_rec,
                                     {R, 1, 1}, {R, 1, sg}, 1, true, true, sg);
        } else {
            ovra_vk_request_pipeline(d, pass, d.pipeline_topk_radix_f32, "topk_radix_f32", *radix, 5, radix_rec,
                                     {R, 1, 1}, {R, 0}, 1, true);
            ovra_vk_request_pipeline(d, pass, d.pipeline_topk_radix_qsa, "topk_radix_qsa", *radix, 5, radix_rec,
                                     {R, 1, 1}, {R, 1}, 1, true);
        }
    }
}

// The smallest i with 2^i above k, but no less than the subgroup's log2: 40 gives 6 and 64 gives
// 7. Strictly above matters, because a full workgroup that keeps fewer entries than it reads is
// what makes each pass shrink. k must be at least 1 for the logarithm to be finite.
static uint32_t topk_min_pipeline(const vk_device_struct& d, uint64_t k) {
    const uint32_t log2k = (uint32_t)floorf(log2f((float)k));
    return std::max(log2k + 1, d.subgroup_size_log2);
}

// Chooses the radix pipeline or a chain of ladder passes that ends at exactly k entries. With k =
// 40, 100000 columns and a full ladder (subgroups of at most 256), the outputs are 15640, 2464,
// 400 and 40, at widths 256, 256, 256 and 512.
vk_topk_plan ovra_vk_topk_plan(const vk_device_struct& d, uint64_t ncols, uint64_t k) {
    vk_topk_plan plan;
    const uint32_t dk = (uint32_t)floorf(log2f((float)k));
    const uint32_t min_pipeline = topk_min_pipeline(d, k);
    // A k of 1024 or more gives 11, beyond the ladder, and so goes to radix, as does a k whose
    // smallest usable entry is missing.
    if (!(min_pipeline < 11 && d.pipeline_topk_f32[min_pipeline])) {
        plan.radix = true;
        return plan;
    }
    uint64_t input = ncols;
    bool first = true;
    // The first pass runs even when ncols equals k, since the output still has to be written.
    while (first || input > k) {
        const uint32_t l = std::min<uint32_t>(std::max<uint32_t>(dk + 2, 8), 10);
        uint32_t i = std::max(std::min(l, ceil_log2(input)), min_pipeline);
        // When one workgroup can hold all remaining entries, the narrowest such width is taken and
        // this pass is the last: 400 entries move from 256 to 512.
        for (uint32_t v = i; v <= 10; v++) {
            if ((uint64_t(1) << v) >= input) {
                i = v;
                break;
            }
        }
        // Steps down to a registered width. The entry at min_pipeline was tested above, so the
        // walk ends there at the latest.
        while (!d.pipeline_topk_f32[i]) {
            OVRA_ASSERT(i > min_pipeline);
            i--;
        }
        const uint32_t pipeline_idx = i;
        OVRA_ASSERT(pipeline_idx >= min_pipeline);
        const uint64_t B = uint64_t(1) << i;
        // Full workgroups keep k entries and the remainder at most k: 100000 at B = 256 is 390 *
        // 40 + 40 = 15640.
        const uint64_t output = (input / B) * k + std::min(input % B, k);
        plan.passes.push_back({i, (uint32_t)input, (uint32_t)output});
        input = output;
        first = false;
    }
    return plan;
}

void ovra_vk_top_k(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0, ovra_tensor* dst) {
    vk_device_struct& d = *ctx->device;
    const uint32_t ncols = (uint32_t)src0->ne[0], nrows = (uint32_t)ovra_nrows(src0), k = (uint32_t)dst->ne[0];
    const uint32_t y = std::min(d.properties.limits.maxComputeWorkGroupCount[1], nrows);
    const vk_topk_plan plan = ovra_vk_topk_plan(d, ncols, k);
    const vk_buffer_range in0 = ovra_vk_tensor_subbuffer(ctx, src0, false);
    const vk_buffer_range out = ovra_vk_tensor_subbuffer(ctx, dst, false);
    if (ctx->prealloc_x_need_sync) ovra_vk_sync_buffers(ctx, subctx);
    if (plan.radix) {
        const vk_pipeline& pipeline = d.pipeline_topk_radix_f32;
        OVRA_ASSERT(pipeline != nullptr);
        ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
        const vk_op_topk_radix_push_constants pc = {ncols, k, nrows, 0, 0, 0};
        // The last three slots hold ids, query and scratch in the QSA form; here the input fills
        // them. An x size of wg_denoms[0] gives one workgroup a row.
        ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, {in0, out, in0, in0, in0}, pc, {pipeline->wg_denoms[0], y, 1});
        return;
    }
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    // C is one half of the scratch, rounded up because the other half is bound at offset C. The
    // first output is the largest, so its size serves all later passes: 15640 entries take 125120
    // bytes, or 125184 at an alignment of 256.
    const uint64_t C = (8ull * plan.passes[0].ncols_output * nrows + align - 1) / align * align;
    if (plan.passes.size() > 1 && ctx->prealloc_size_x < 2 * C) {
        ctx->prealloc_size_x = 2 * C;
        ovra_vk_preallocate_buffers(ctx, &subctx);
    }
    int parity = 0;
    for (size_t s = 0; s < plan.passes.size(); s++) {
        const vk_topk_pass& pass = plan.passes[s];
        const bool first = s == 0, last = pass.ncols_output == k;
        // The halves swap roles: pass 0 writes the half at C, pass 1 reads it and writes the half
        // at 0, and so on. The first input and last output bypass the scratch, so a single pass
        // needs none.
        const vk_buffer_range input = first ? in0 : vk_buffer_range{ctx->prealloc_x, parity * C, C};
        const vk_buffer_range output = last ? out : vk_buffer_range{ctx->prealloc_x, (1 - parity) * C, C};
        const vk_pipeline& pipeline = d.pipeline_topk_f32[pass.pipeline];
        ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
        const vk_op_topk_push_constants pc = {ncols, pass.ncols_input, pass.ncols_output, k, nrows, first, last};
        ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, {input, output}, pc, {pass.ncols_input, y, 1});
        parity = 1 - parity;
        if (s + 1 < plan.passes.size()) ovra_vk_sync_buffers(ctx, subctx);
    }
    ctx->prealloc_x_need_sync = true;
}

// Encodes a fused run that starts at the gather. The caller must have set
// num_additional_fused_ops: with 4, the output is node_idx + 4 and the query is src[1] of node_idx
// + 3, followed back through reshapes and copies to the tensor behind them.
void ovra_vk_top_k_qsa(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_cgraph* cgraph,
                       int node_idx) {
    vk_device_struct& d = *ctx->device;
    const ovra_tensor* gather = cgraph->nodes[node_idx];
    const ovra_tensor* s = gather->src[0];
    const ovra_tensor* ids = gather->src[1];
    ovra_tensor* out = cgraph->nodes[node_idx + ctx->num_additional_fused_ops];
    const ovra_tensor* q = cgraph->nodes[node_idx + ctx->num_additional_fused_ops - 1]->src[1];
    while (q->op == OVRA_OP_RESHAPE || q->op == OVRA_OP_CPY) q = q->src[0];
    const uint32_t rows = (uint32_t)(s->ne[0] * s->ne[2]);
    const vk_pipeline& pipeline = d.pipeline_topk_radix_qsa;
    OVRA_ASSERT(pipeline != nullptr);
    // Four bytes for each id of each row: 200 ids over 300 * 2 rows need 480000 bytes.
    const uint64_t scratch = (uint64_t)ids->ne[0] * rows * 4;
    if (ctx->prealloc_size_x < scratch) {
        ctx->prealloc_size_x = scratch;
        ovra_vk_preallocate_buffers(ctx, &subctx);
    }
    if (ctx->prealloc_x_need_sync) ovra_vk_sync_buffers(ctx, subctx);
    ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
    const vk_op_topk_radix_push_constants pc = {(uint32_t)ids->ne[0], (uint32_t)out->ne[0], rows,
                                                (uint32_t)s->ne[0], (uint32_t)s->ne[1], (uint32_t)s->ne[2]};
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline,
                              {ovra_vk_tensor_subbuffer(ctx, s, false), ovra_vk_tensor_subbuffer(ctx, out, false),
                               ovra_vk_tensor_subbuffer(ctx, ids, false), ovra_vk_tensor_subbuffer(ctx, q, false),
                               ovra_vk_subbuffer_clamped(ctx, ctx->prealloc_x, 0)},
                              pc, {pipeline->wg_denoms[0], std::min(d.properties.limits.maxComputeWorkGroupCount[1], rows), 1});
    ctx->prealloc_x_need_sync = true;
}

bool ovra_vk_topk_supports_op(const vk_device_struct& d, const ovra_tensor* op) {
    const ovra_tensor* a = op->src[0];
    if (a->type != OVRA_TYPE_F32 || op->type != OVRA_TYPE_I32) return false;
    if (!ovra_is_contiguous(a) || !ovra_is_contiguous(op) || op->ne[0] < 1) return false;
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    if ((a->view_src ? a->view_offs : 0) % align != 0 || (op->view_src ? op->view_offs : 0) % align != 0) return false;
    // The plan starts from the same minimum, so an accepted node has a ladder or radix pipeline.
    // The check for ne[0] below 1 has to come before this logarithm.
    const uint32_t i = topk_min_pipeline(d, (uint64_t)op->ne[0]);
    if (i < 11 && d.pipeline_topk_f32[i]) return true;
    return d.pipeline_topk_radix_f32 != nullptr;
}
