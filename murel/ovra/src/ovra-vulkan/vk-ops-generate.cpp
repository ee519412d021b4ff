// Ranges, fills and concatenation on the Vulkan backend: records, dispatch
// sizes, encoders and support rules.
#include "vk-ops.h"

#include <algorithm>

// Encodes range, fill and concatenation nodes and decides beforehand which of them the device can
// run. Ranges and fills share one dispatch plan: elements are grouped by denom, and groups past
// the device's x limit wrap into y. With a limit of 65535, 100,000,000 elements at 512 a group
// make 195313 groups, so x covers 65535 groups and y is 3. The x result is in elements and y in
// rows of groups. Concatenation goes through the shared binary path with a record counted in copy
// units. The support rule has to accept a node first, because the encoders only assert the same
// limits.
std::array<uint32_t, 3> ovra_vk_generate_elements(const vk_device_struct& d, uint64_t n, uint32_t denom) {
    // Workgroups past the x limit continue in y; the shader reads the x count.
    const uint64_t groups = (n + denom - 1) / denom;
    // The floor of 1 keeps gx usable as a divisor on the next line when n is 0.
    const uint64_t gx = std::max<uint64_t>(1, std::min<uint64_t>(d.properties.limits.maxComputeWorkGroupCount[0], groups));
    const uint64_t wg_y = std::max<uint64_t>(1, (groups + gx - 1) / gx);
    return {(uint32_t)(gx * denom), (uint32_t)std::min<uint64_t>(wg_y, UINT32_MAX), 1};
}

// Plans with 512 elements a workgroup, while the encoders take their figure from wg_denoms[0]; the
// answer covers their asserts only as long as that figure is not below 512.
static bool generate_fits(const vk_device_struct& d, uint64_t n) {
    if (n == 0 || n > UINT32_MAX) return false;
    return ovra_vk_generate_elements(d, n, 512)[1] <= d.properties.limits.maxComputeWorkGroupCount[1];
}

void ovra_vk_arange(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst) {
    const vk_device_struct& d = *ctx->device;
    const uint32_t n = (uint32_t)ovra_nelements(dst);
    const vk_pipeline& pipeline = dst->type == OVRA_TYPE_F32 ? d.pipeline_arange : nullptr;
    OVRA_ASSERT(pipeline != nullptr);
    // Only op parameters 0 and 2 are passed on; the length comes from the result tensor's element
    // count.
    const vk_op_push_constants pc = {n, 1, ovra_get_op_params_f32(dst, 0), ovra_get_op_params_f32(dst, 2), 0.0f, 0.0f};
    const std::array<uint32_t, 3> elements = ovra_vk_generate_elements(d, n, pipeline->wg_denoms[0]);
    OVRA_ASSERT(elements[1] <= d.properties.limits.maxComputeWorkGroupCount[1]);
    ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, {ovra_vk_tensor_subbuffer(ctx, dst, false)}, pc, elements);
}

void ovra_vk_fill(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst) {
    const vk_device_struct& d = *ctx->device;
    const uint32_t n = (uint32_t)ovra_nelements(dst);
    OVRA_ASSERT(n > 0);
    const vk_pipeline& pipeline = dst->type == OVRA_TYPE_F32   ? d.pipeline_fill[0]
                                  : dst->type == OVRA_TYPE_F16 ? d.pipeline_fill[1]
                                                               : nullptr;
    OVRA_ASSERT(pipeline != nullptr);
    // The binding may start below the tensor's first element, so the shader gets the distance in
    // elements of the result's type.
    const uint32_t misalign = get_misalign_bytes(ctx, dst) / (uint32_t)ovra_type_size(dst->type);
    const vk_op_push_constants pc = {n, misalign, ovra_get_op_params_f32(dst, 0), 0.0f, 0.0f, 0.0f};
    const std::array<uint32_t, 3> elements = ovra_vk_generate_elements(d, n, pipeline->wg_denoms[0]);
    const uint32_t wg_y = elements[1];
    OVRA_ASSERT(wg_y <= ctx->device->properties.limits.maxComputeWorkGroupCount[1]);
    ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, {ovra_vk_tensor_subbuffer(ctx, dst, true)}, pc, elements);
}

// Describes the tensors in copy units of u bytes, so one shader form can join different types of
// the same unit size, blocks included.
vk_op_concat_push_constants ovra_vk_concat_push_constants(const ovra_tensor* src0, const ovra_tensor* src1,
                                                          const ovra_tensor* dst) {
    const uint32_t u = ovra_vk_type_copy_unit(dst->type);
    // b is the number of values in a block and k the number of units in it. If 32 values take 18
    // bytes and u is 2, k is 9 and a row of 64 values counts 18 units.
    const uint64_t b = (uint64_t)ovra_blck_size(dst->type), k = ovra_type_size(dst->type) / u;
    const bool quantised = ovra_is_quantized(dst->type);
    const ovra_tensor* t[3] = {src0, src1, dst};
    uint32_t ne[3][4], nb[3][4];
    for (int i = 0; i < 3; i++) {
        ne[i][0] = (uint32_t)((uint64_t)t[i]->ne[0] / b * k);
        // Inside a quantised row the units lie back to back, whereas nb[0] is the stride of a
        // whole block.
        nb[i][0] = quantised ? 1 : (uint32_t)(t[i]->nb[0] / u);
        for (int j = 1; j < 4; j++) {
            ne[i][j] = (uint32_t)t[i]->ne[j];
            nb[i][j] = (uint32_t)(t[i]->nb[j] / u);
        }
    }
    vk_op_concat_push_constants p = {};
    // Total units of the result, the figure the support rule keeps below 2^31.
    p.ne = ne[2][0] * ne[2][1] * ne[2][2] * ne[2][3];
    p.ne00 = ne[0][0], p.ne01 = ne[0][1], p.ne02 = ne[0][2], p.ne03 = ne[0][3];
    p.nb00 = nb[0][0], p.nb01 = nb[0][1], p.nb02 = nb[0][2], p.nb03 = nb[0][3];
    p.ne10 = ne[1][0], p.ne11 = ne[1][1], p.ne12 = ne[1][2], p.ne13 = ne[1][3];
    p.nb10 = nb[1][0], p.nb11 = nb[1][1], p.nb12 = nb[1][2], p.nb13 = nb[1][3];
    p.ne20 = ne[2][0], p.ne21 = ne[2][1], p.ne22 = ne[2][2], p.ne23 = ne[2][3];
    p.nb20 = nb[2][0], p.nb21 = nb[2][1], p.nb22 = nb[2][2], p.nb23 = nb[2][3];
    p.misalign_offsets = 0;
    p.param1 = p.param2 = 0.0f;
    // The dimension along which the sources are joined, 0 to 3.
    p.param3 = dst->op_params[0];
    return p;
}

void ovra_vk_concat(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                    const ovra_tensor* src1, ovra_tensor* dst) {
    ovra_vk_op_f32_binary(ctx, subctx, src0, src1, nullptr, nullptr, dst, OVRA_OP_CONCAT,
                          ovra_vk_concat_push_constants(src0, src1, dst));
}

// Returns false with nothing recorded when the node is not one of these three operators.
bool ovra_vk_generate_encode(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* node) {
    switch (node->op) {
        case OVRA_OP_ARANGE:
            ovra_vk_arange(ctx, subctx, node);
            return true;
        case OVRA_OP_FILL:
            ovra_vk_fill(ctx, subctx, node);
            return true;
        case OVRA_OP_CONCAT:
            ovra_vk_concat(ctx, subctx, node->src[0], node->src[1], node);
            return true;
        default:
            return false;
    }
}

// The misalignment the binding of a view will have, in bytes; UINT64_MAX when
// the view does not start on an element.
static uint64_t misalign_of(const vk_device_struct& d, const ovra_tensor* t) {
    // The floor of 1 keeps a reported alignment of 0 from reaching the offset calculation.
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    const uint64_t offs = t->view_src ? t->view_offs : 0, ts = ovra_type_size(t->type);
    // Such an offset could not be expressed as a whole number of elements in the record.
    if (offs % ts != 0) return UINT64_MAX;
    return offs - ovra_vk_align_descriptor_offset(offs, align, ts);
}

bool ovra_vk_generate_supports_op(const vk_device_struct& d, const ovra_tensor* op) {
    switch (op->op) {
        case OVRA_OP_ARANGE:
            // The range's binding carries no offset.
            return op->type == OVRA_TYPE_F32 && d.pipeline_arange && ovra_is_contiguous(op) &&
                   misalign_of(d, op) == 0 && generate_fits(d, (uint64_t)ovra_nelements(op));
        case OVRA_OP_FILL: {
            if (op->type != OVRA_TYPE_F32 && op->type != OVRA_TYPE_F16) return false;
            // The comparison gives slot 0 for F32 and 1 for F16, the same order ovra_vk_fill uses.
            if (!d.pipeline_fill[op->type == OVRA_TYPE_F16] || !ovra_is_contiguous(op)) return false;
            // Unlike a range, a fill takes a non-zero misalignment, since its record carries one.
            return misalign_of(d, op) != UINT64_MAX && generate_fits(d, (uint64_t)ovra_nelements(op));
        }
        case OVRA_OP_CONCAT: {
            const ovra_tensor* a = op->src[0];
            const ovra_tensor* b = op->src[1];
            const int dim = op->op_params[0];
            // The type check comes first because the unit size below is taken from the result's
            // type and applied to both sources.
            if (dim < 0 || dim > 3 || !ovra_vk_types_match(a, b, op)) return false;
            for (int i = 0; i < 4; i++) {
                if (i != dim && (a->ne[i] != op->ne[i] || b->ne[i] != op->ne[i])) return false;
            }
            // Along the joined dimension the sizes must add up: 3 and 5 need a result of 8.
            if (a->ne[dim] + b->ne[dim] != op->ne[dim]) return false;
            // The byte-wide forms need 8-bit storage; some concatenation serves every other unit.
            const uint32_t u = ovra_vk_type_copy_unit(op->type);
            if (u == 1 && !d.pipeline_concat_i8) return false;
            // Strides and offsets are counted in whole units; the offsets of
            // source 1 and the result have 8 bits in the packed word.
            const ovra_tensor* t[3] = {a, b, op};
            for (const ovra_tensor* x : t) {
                for (int j = 0; j < 4; j++) {
                    if (x->nb[j] % u != 0) return false;
                }
                const uint64_t m = misalign_of(d, x);
                // Source 0 has 16 bits for its offset. With 4-byte units, source 1 may be off by
                // 1020 bytes (255 units) but not by 1024. UINT64_MAX is refused as well: it is
                // odd, so it fails the remainder test for even units, and for single bytes it
                // exceeds the limit.
                if (m % u != 0 || m / u >= (x == a ? 65536u : 256u)) return false;
            }
            // Elements become blocks first, then blocks become units, matching the record's
            // counts.
            const uint64_t units = (uint64_t)ovra_nelements(op) / ovra_blck_size(op->type) *
                                   (ovra_type_size(op->type) / u);
            return units < (uint64_t(1) << 31);
        }
        default:
            return false;
    }
}
