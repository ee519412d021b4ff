// Row sums, means, running sums and the row arg-max on the Vulkan backend:
// pipeline tables, selection, the running-sum encoder and the support rules.
#include "vk-ops.h"
#include "ovra-vulkan-shaders.h"

#include <algorithm>

// Runs row sums, means, running sums, arg-max, equality counts and the cross-entropy loss with its
// gradient on the Vulkan backend. Registration requests the pipelines, the support rule decides
// which nodes may come here, and the encode function switches on the operator. The simple cases
// only build a record and leave the dispatch to the shared f32 path; the others request descriptor
// sets, bind and dispatch themselves. The two-pass running sum and the loss keep intermediate
// results in scratch buffers owned by the context, whose need-sync flags carry pending writes over
// to the next user. A shader module that is not embedded aborts at registration.
static const ovra_vk_shader_module& module(const char* name) {
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module(name);
    if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", name);
    return *m;
}

void ovra_vk_register_reduce_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    const uint32_t sg = d.subgroup_size;
    const uint32_t sr = sizeof(vk_op_sum_rows_push_constants);
    ovra_vk_request_pipeline(d, pass, d.pipeline_argmax_f32, "argmax_f32", module("argmax_f32"), 2,
                             sizeof(vk_op_push_constants), {1, 1, 1}, {sg}, 1);
    ovra_vk_request_pipeline(d, pass, d.pipeline_sum_rows_f32, "sum_rows_f32", module("sum_rows_f32"), 2, sr,
                             {1, 1, 1}, {sg}, 1, true);
    // Each cross-entropy module gets two pipelines, one specialized with the subgroup size and one
    // with 512. The selector takes the second for rows of more than 1024 classes.
    const ovra_vk_shader_module& ce = module("cross_entropy_loss_f32");
    const ovra_vk_shader_module& ceb = module("cross_entropy_loss_back_f32");
    const uint32_t gr = sizeof(vk_op_push_constants);
    ovra_vk_request_pipeline(d, pass, d.pipeline_cross_entropy_loss_f32, "cross_entropy_loss_f32", ce, 3, gr,
                             {1, 1, 1}, {sg}, 1);
    ovra_vk_request_pipeline(d, pass, d.pipeline_cross_entropy_loss_f32_wg512, "cross_entropy_loss_f32_wg512", ce, 3,
                             gr, {1, 1, 1}, {512}, 1);
    ovra_vk_request_pipeline(d, pass, d.pipeline_cross_entropy_loss_back_f32, "cross_entropy_loss_back_f32", ceb, 4,
                             gr, {1, 1, 1}, {sg}, 1);
    ovra_vk_request_pipeline(d, pass, d.pipeline_cross_entropy_loss_back_f32_wg512,
                             "cross_entropy_loss_back_f32_wg512", ceb, 4, gr, {1, 1, 1}, {512}, 1);
    const uint32_t E = d.vendor_id == 0x1002 || d.vendor_id == 0x8086 ? 2 : 4;
    // The running-sum pipelines are requested with full subgroups of size sg, and the support rule
    // refuses the operator on devices that cannot guarantee them.
    ovra_vk_request_pipeline(d, pass, d.pipeline_cumsum_f32, "cumsum_f32", module("cumsum_f32"), 2, sr, {1, 1, 1},
                             {256, sg, E}, 1, true, true, sg);
    ovra_vk_request_pipeline(d, pass, d.pipeline_cumsum_small_f32, "cumsum_f32", module("cumsum_f32"), 2, sr,
                             {1, 1, 1}, {128, sg, 1}, 1, true, true, sg);
    // Both passes declare three bindings, source, destination and scratch, so the encoder can hand
    // the same list to each.
    ovra_vk_request_pipeline(d, pass, d.pipeline_cumsum_multipass1_f32, "cumsum_multipass1_f32",
                             module("cumsum_multipass1_f32"), 3, sr, {256, 1, 1}, {256, sg}, 1, true, true, sg);
    ovra_vk_request_pipeline(d, pass, d.pipeline_cumsum_multipass2_f32, "cumsum_multipass2_f32",
                             module("cumsum_multipass2_f32"), 3, sr, {256, 1, 1}, {256, sg}, 1, true, true, sg);
    ovra_vk_request_pipeline(d, pass, d.pipeline_count_equal_i32, "count_equal_i32", module("count_equal_i32"), 3,
                             sizeof(vk_op_push_constants), {512, 1, 1}, {std::max<uint32_t>(sg, 1)}, 1);
}

// The count is cleared, then every workgroup adds its agreements.
static void ovra_vk_count_equal(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                                const ovra_tensor* src1, ovra_tensor* dst) {
    const vk_device_struct& d = *ctx->device;
    const vk_pipeline& pipeline = d.pipeline_count_equal_i32;
    OVRA_ASSERT(pipeline != nullptr);
    const uint32_t n = (uint32_t)ovra_nelements(src0);
    const vk_buffer_range out = ovra_vk_tensor_subbuffer(ctx, dst, false);
    vk_buffer buffer = out.buffer;
    // Eight bytes cover the whole 64-bit count. The barrier behind the clear has to stay ahead of
    // the dispatch, because the workgroups add to the count and could otherwise run before it is
    // zero.
    ovra_vk_buffer_memset_async(subctx, buffer, out.offset, 0, 8);
    ovra_vk_sync_buffers(ctx, subctx);
    ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
    const vk_op_push_constants pc = {n, 0, 0.0f, 0.0f, 0.0f, 0.0f};
    // Rounds up to whole groups of 512: for 1000 elements, 1511 / 512 gives 2 groups, passed on as
    // 1024 elements. The group count is capped at the device limit, while the record still carries
    // the full n.
    const uint32_t groups = std::min((n + 511) / 512, d.properties.limits.maxComputeWorkGroupCount[0]);
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline,
                              {ovra_vk_tensor_subbuffer(ctx, src0, false), ovra_vk_tensor_subbuffer(ctx, src1, false), out},
                              pc, {groups * 512, 1, 1});
}

// Null means that no pipeline fits the operator and its types. The equality count ends in the
// default branch as well, because its encoder takes its pipeline straight from the device.
vk_pipeline ovra_vk_reduce_get_pipeline(const vk_device_struct& d, const ovra_tensor* src0, const ovra_tensor* dst,
                                        ovra_op op) {
    switch (op) {
        case OVRA_OP_SUM:
        case OVRA_OP_SUM_ROWS:
        case OVRA_OP_MEAN:
            return src0->type == OVRA_TYPE_F32 && dst->type == OVRA_TYPE_F32 ? d.pipeline_sum_rows_f32 : nullptr;
        case OVRA_OP_CUMSUM:
            if (src0->type != OVRA_TYPE_F32 || dst->type != OVRA_TYPE_F32) return nullptr;
            // A row of exactly 512 still takes the small pipeline; 513 is the first length to take
            // the large one.
            return src0->ne[0] > 512 ? d.pipeline_cumsum_f32 : d.pipeline_cumsum_small_f32;
        case OVRA_OP_ARGMAX:
            return src0->type == OVRA_TYPE_F32 && dst->type == OVRA_TYPE_I32 ? d.pipeline_argmax_f32 : nullptr;
        case OVRA_OP_CROSS_ENTROPY_LOSS:
            if (src0->type != OVRA_TYPE_F32 || dst->type != OVRA_TYPE_F32) return nullptr;
            return src0->ne[0] <= 1024 ? d.pipeline_cross_entropy_loss_f32 : d.pipeline_cross_entropy_loss_f32_wg512;
        case OVRA_OP_CROSS_ENTROPY_LOSS_BACK: {
            // For the gradient, src0 is the scalar incoming gradient and says nothing about the
            // class count, so type and width come from the logits in src[1].
            const ovra_tensor* logits = dst->src[1];
            if (logits->type != OVRA_TYPE_F32 || dst->type != OVRA_TYPE_F32) return nullptr;
            return logits->ne[0] <= 1024 ? d.pipeline_cross_entropy_loss_back_f32
                                         : d.pipeline_cross_entropy_loss_back_f32_wg512;
        }
        default:
            return nullptr;
    }
}

// Two passes are used when a row is long and there are fewer rows than shader cores, so that rows
// alone could not occupy the device. On 32 cores, 4 rows of 8192 qualify, while 64 rows of 8192 or
// 4 rows of 4096 do not. The encoder and the support rule both ask this function, which keeps the
// alignment demand of the two-pass form in step with its use.
bool ovra_vk_cumsum_multipass(const vk_device_struct& d, int64_t ne0, int64_t rows) {
    return ne0 > 4096 && rows < (int64_t)d.shader_core_count;
}

static void ovra_vk_cumsum(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                           ovra_tensor* dst) {
    vk_op_sum_rows_push_constants pc = ovra_vk_sum_rows_push_constants_init(src0, dst, (uint32_t)src0->ne[0]);
    vk_device_struct& d = *ctx->device;
    const int64_t ne0 = dst->ne[0], rows = ovra_nrows(dst);
    if (!ovra_vk_cumsum_multipass(d, ne0, rows)) {
        ovra_vk_op_f32(ctx, subctx, src0, nullptr, nullptr, nullptr, dst, OVRA_OP_CUMSUM, std::move(pc));
        return;
    }
    const vk_pipeline& pipeline1 = d.pipeline_cumsum_multipass1_f32;
    const vk_pipeline& pipeline2 = d.pipeline_cumsum_multipass2_f32;
    OVRA_ASSERT(pipeline1 != nullptr && pipeline2 != nullptr);
    ovra_vk_request_descriptor_sets(ctx, pipeline1, 1);
    ovra_vk_request_descriptor_sets(ctx, pipeline2, 1);
    // The scratch holds one float per element: 4 rows of 8192 need 131072 bytes. It only grows,
    // and it has to be grown before the bindings are built, since they refer to the buffer the
    // context holds at that moment.
    const uint64_t size = (uint64_t)ne0 * rows * 4;
    if (ctx->prealloc_size_split_k < size) {
        ctx->prealloc_size_split_k = size;
        ovra_vk_preallocate_buffers(ctx, &subctx);
    }
    // This route dispatches directly instead of going through ovra_vk_op_f32, so it has to prepare
    // the division constants in the record itself.
    ovra_vk_init_sum_rows_fastdiv(pc);
    const std::vector<vk_buffer_range> bindings = {ovra_vk_tensor_subbuffer(ctx, src0, false),
                                                   ovra_vk_tensor_subbuffer(ctx, dst, false),
                                                   ovra_vk_subbuffer_clamped(ctx, ctx->prealloc_split_k, 0)};
    // An earlier operator may have written the scratch without a barrier behind it; the flag says
    // whether one is still owed.
    if (ctx->prealloc_split_k_need_sync) ovra_vk_sync_buffers(ctx, subctx);
    const std::array<uint32_t, 3> elements = {(uint32_t)ne0, (uint32_t)rows, 1};
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline1, bindings, pc, elements);
    // The second pass works on the buffers the first has just written, so it must not start before
    // those writes are visible.
    ovra_vk_sync_buffers(ctx, subctx);
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline2, bindings, pc, elements);
    // No barrier follows the second pass. Setting the flag leaves it to the next user of the
    // scratch, who must check it before dispatching.
    ctx->prealloc_split_k_need_sync = true;
}

// Works in two dispatches: the first writes one loss per row into the scratch buffer, the second
// adds these up into the scalar destination. The support rule has already tested the types, shapes
// and contiguity asserted here.
static void ovra_vk_cross_entropy_loss(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    OVRA_ASSERT(src0->type == OVRA_TYPE_F32);
    OVRA_ASSERT(src1->type == OVRA_TYPE_F32);
    OVRA_ASSERT(dst->type == OVRA_TYPE_F32);
    OVRA_ASSERT(ovra_is_contiguous(src0));
    OVRA_ASSERT(ovra_is_contiguous(src1));
    OVRA_ASSERT(ovra_is_contiguous(dst));
    OVRA_ASSERT(ovra_are_same_shape(src0, src1));
    OVRA_ASSERT(ovra_is_scalar(dst));
    vk_device_struct& d = *ctx->device;
    const uint32_t nclasses = (uint32_t)src0->ne[0], nrows = (uint32_t)ovra_nrows(src0);
    const vk_pipeline pipeline = ovra_vk_reduce_get_pipeline(d, src0, dst, OVRA_OP_CROSS_ENTROPY_LOSS);
    OVRA_ASSERT(pipeline != nullptr);
    ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
    ovra_vk_request_descriptor_sets(ctx, d.pipeline_sum_rows_f32, 1);
    const vk_buffer_range a = ovra_vk_tensor_subbuffer(ctx, src0, false);
    const vk_buffer_range b = ovra_vk_tensor_subbuffer(ctx, src1, false);
    // The destination is the one binding here made with true as its last argument. Its offset may
    // miss the device's alignment, and the remainder travels in misalign_offsets of the second
    // record.
    const vk_buffer_range out = ovra_vk_tensor_subbuffer(ctx, dst, true);
    const uint64_t size = (uint64_t)nrows * 4;
    if (ctx->prealloc_size_x < size) {
        ctx->prealloc_size_x = size;
        ovra_vk_preallocate_buffers(ctx, &subctx);
    }
    if (ctx->prealloc_x_need_sync) ovra_vk_sync_buffers(ctx, subctx);
    // Built only after the buffer may have been reallocated, and limited to the nrows floats in
    // use, because the scratch can be larger from earlier work.
    const vk_buffer_range rows = {ctx->prealloc_x, 0, size};
    const vk_op_push_constants pc = {nclasses, nrows, 0.0f, 0.0f, 0.0f, 0.0f};
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, {a, b, rows}, pc, ovra_vk_split_512(nrows));
    ovra_vk_sync_buffers(ctx, subctx);
    // The scalar loss: the row losses summed as one row.
    vk_op_sum_rows_push_constants sr = {};
    // The row losses become the columns of a single row. A weight of 1 makes the result a plain
    // sum, not a mean: losses of 0.5, 1.0 and 1.5 give 3.0.
    sr.n_cols = nrows;
    sr.ne01 = sr.ne02 = sr.ne03 = 1;
    sr.weight = 1.0f;
    ovra_vk_init_sum_rows_fastdiv(sr);
    // The misalignment comes in bytes and is divided by the element size: 16 bytes become 4
    // floats.
    sr.misalign_offsets = get_misalign_bytes(ctx, dst) / (uint32_t)ovra_type_size(dst->type);
    ovra_vk_dispatch_pipeline(ctx, subctx, d.pipeline_sum_rows_f32, {rows, out}, sr, {1, 1, 1});
    ctx->prealloc_x_need_sync = true;
}

// Needs a single dispatch and no scratch, since the result has the shape of the logits and can be
// written directly. The scalar gradient is bound first, then the logits, the labels and the
// destination.
static void ovra_vk_cross_entropy_loss_back(ovra_backend_vk_context* ctx, vk_context_struct& subctx,
                                            ovra_tensor* dst) {
    const ovra_tensor* grad = dst->src[0];
    const ovra_tensor* logits = dst->src[1];
    const ovra_tensor* labels = dst->src[2];
    OVRA_ASSERT(grad->type == OVRA_TYPE_F32);
    OVRA_ASSERT(logits->type == OVRA_TYPE_F32);
    OVRA_ASSERT(labels->type == OVRA_TYPE_F32);
    OVRA_ASSERT(dst->type == OVRA_TYPE_F32);
    OVRA_ASSERT(ovra_is_scalar(grad));
    OVRA_ASSERT(ovra_is_contiguous(grad));
    OVRA_ASSERT(ovra_is_contiguous(logits));
    OVRA_ASSERT(ovra_is_contiguous(labels));
    OVRA_ASSERT(ovra_is_contiguous(dst));
    OVRA_ASSERT(ovra_are_same_shape(logits, labels));
    OVRA_ASSERT(ovra_are_same_shape(logits, dst));
    const uint32_t nclasses = (uint32_t)logits->ne[0], nrows = (uint32_t)ovra_nrows(logits);
    const vk_pipeline pipeline = ovra_vk_reduce_get_pipeline(*ctx->device, grad, dst, OVRA_OP_CROSS_ENTROPY_LOSS_BACK);
    OVRA_ASSERT(pipeline != nullptr);
    ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
    const vk_op_push_constants pc = {nclasses, nrows, 0.0f, 0.0f, 0.0f, 0.0f};
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline,
                              {ovra_vk_tensor_subbuffer(ctx, grad, false), ovra_vk_tensor_subbuffer(ctx, logits, false),
                               ovra_vk_tensor_subbuffer(ctx, labels, false), ovra_vk_tensor_subbuffer(ctx, dst, false)},
                              pc, ovra_vk_split_512(nrows));
}

// Returns false for an operator it does not handle, without having recorded anything. It does not
// test layouts again, so a node must have passed ovra_vk_reduce_supports_op first.
bool ovra_vk_reduce_encode(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* node) {
    const ovra_tensor* src0 = node->src[0];
    switch (node->op) {
        case OVRA_OP_SUM_ROWS:
        case OVRA_OP_MEAN: {
            vk_op_sum_rows_push_constants pc = ovra_vk_sum_rows_push_constants_init(src0, node, (uint32_t)src0->ne[0]);
            // A mean is the row sum with a weight: rows of 4 use 0.25.
            if (node->op == OVRA_OP_MEAN) pc.weight = 1.0f / (float)src0->ne[0];
            ovra_vk_op_f32(ctx, subctx, src0, nullptr, nullptr, nullptr, node, node->op, std::move(pc));
            return true;
        }
        case OVRA_OP_SUM: {
            // The whole (contiguous) tensor as one row.
            vk_op_sum_rows_push_constants pc = {};
            // Treating all elements as one row of packed floats ignores the strides of the source,
            // which is valid because the support rule admits only contiguous tensors for this
            // operator.
            pc.n_cols = (uint32_t)ovra_nelements(src0);
            pc.ne01 = pc.ne02 = pc.ne03 = 1;
            pc.weight = 1.0f;
            ovra_vk_op_f32(ctx, subctx, src0, nullptr, nullptr, nullptr, node, OVRA_OP_SUM, std::move(pc));
            return true;
        }
        case OVRA_OP_CUMSUM:
            ovra_vk_cumsum(ctx, subctx, src0, node);
            return true;
        case OVRA_OP_CROSS_ENTROPY_LOSS:
            ovra_vk_cross_entropy_loss(ctx, subctx, node);
            return true;
        case OVRA_OP_CROSS_ENTROPY_LOSS_BACK:
            ovra_vk_cross_entropy_loss_back(ctx, subctx, node);
            return true;
        case OVRA_OP_COUNT_EQUAL:
            ovra_vk_count_equal(ctx, subctx, src0, node->src[1], node);
            return true;
        case OVRA_OP_ARGMAX: {
            // Only the row length and the row count are passed on, hence the demand for a
            // contiguous matrix in the support rule.
            vk_op_push_constants pc = {(uint32_t)src0->ne[0], (uint32_t)src0->ne[1], 0.0f, 0.0f, 0.0f, 0.0f};
            ovra_vk_op_f32(ctx, subctx, src0, nullptr, nullptr, nullptr, node, OVRA_OP_ARGMAX, std::move(pc));
            return true;
        }
        default:
            return false;
    }
}

static bool aligned_start(const vk_device_struct& d, const ovra_tensor* t) {
    // A reported limit of 0 becomes 1, so the modulo below is defined and any offset passes.
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    return (t->view_src ? t->view_offs : 0) % align == 0;
}

bool ovra_vk_reduce_supports_op(const vk_device_struct& d, const ovra_tensor* op) {
    const ovra_tensor* a = op->src[0];
    if (op->op == OVRA_OP_COUNT_EQUAL) {
        // Packed i32 operands from their binding starts; a cleared 64-bit count.
        const ovra_tensor* b = op->src[1];
        return a->type == OVRA_TYPE_I32 && b->type == OVRA_TYPE_I32 && op->type == OVRA_TYPE_I64 &&
               ovra_is_contiguous(a) && ovra_is_contiguous(b) && ovra_are_same_shape(a, b) && aligned_start(d, a) &&
               aligned_start(d, b) && aligned_start(d, op) && d.pipeline_count_equal_i32 != nullptr;
    }
    // From here on the first source must be f32. The equality count, which takes i32, had to be
    // answered above this line.
    if (a->type != OVRA_TYPE_F32) return false;
    if (op->op == OVRA_OP_CROSS_ENTROPY_LOSS || op->op == OVRA_OP_CROSS_ENTROPY_LOSS_BACK) {
        // The loss reads two sources and the gradient three. Each is bound from its start, so each
        // must be contiguous and aligned.
        const int n = op->op == OVRA_OP_CROSS_ENTROPY_LOSS ? 2 : 3;
        for (int i = 0; i < n; i++) {
            const ovra_tensor* s = op->src[i];
            if (s == nullptr || s->type != OVRA_TYPE_F32 || !ovra_is_contiguous(s) || !aligned_start(d, s)) return false;
        }
        if (op->type != OVRA_TYPE_F32 || !ovra_is_contiguous(op)) return false;
        // No alignment is asked of the scalar loss, because its encoder passes the misalignment in
        // the record. The gradient's encoder does not, so its destination is tested below.
        if (op->op == OVRA_OP_CROSS_ENTROPY_LOSS) return ovra_are_same_shape(a, op->src[1]) && ovra_is_scalar(op);
        return ovra_is_scalar(a) && ovra_are_same_shape(op->src[1], op->src[2]) &&
               ovra_are_same_shape(op->src[1], op) && aligned_start(d, op);
    }
    // Elements within a row must be packed on both sides. Gaps between rows are still allowed for
    // the operators that test only this.
    const bool rows_contiguous = a->nb[0] == 4 && op->nb[0] == (size_t)ovra_type_size(op->type);
    switch (op->op) {
        case OVRA_OP_SUM_ROWS:
        case OVRA_OP_MEAN:
            return rows_contiguous && op->type == OVRA_TYPE_F32;
        case OVRA_OP_SUM:
            return ovra_is_contiguous(a) && op->type == OVRA_TYPE_F32;
        case OVRA_OP_CUMSUM:
            if (!d.subgroup_arithmetic || !d.subgroup_require_full_support) return false;
            // The two-pass form binds both tensors from their aligned start.
            if (ovra_vk_cumsum_multipass(d, op->ne[0], ovra_nrows(op))) {
                const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
                if ((a->view_src ? a->view_offs : 0) % align != 0 || (op->view_src ? op->view_offs : 0) % align != 0) {
                    return false;
                }
            }
            return rows_contiguous && op->type == OVRA_TYPE_F32;
        case OVRA_OP_ARGMAX: {
            // The record carries no offsets and no row stride: a contiguous matrix.
            const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
            return ovra_is_contiguous(a) && op->type == OVRA_TYPE_I32 && a->ne[2] == 1 && a->ne[3] == 1 &&
                   (a->view_src ? a->view_offs : 0) % align == 0 && (op->view_src ? op->view_offs : 0) % align == 0;
        }
        default:
            return false;
    }
}
