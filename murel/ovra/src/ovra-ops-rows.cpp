// Operator constructors that move or produce data without arithmetic on it:
// row gather and scatter, copies and casts, SET, concatenation, tiling, fills,
// ranges and diagonal matrices.
#include "ovra-ops-impl.h"

#include <math.h>

ovra_tensor* ovra_get_rows(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b) {
    OVRA_ASSERT(a->ne[2] == b->ne[1]);
    OVRA_ASSERT(a->ne[3] == b->ne[2]);
    OVRA_ASSERT(b->ne[3] == 1);
    OVRA_ASSERT(b->type == OVRA_TYPE_I32);

    // Gathered rows are widened to F32; integer tables stay integer.
    const ovra_type type = a->type == OVRA_TYPE_I32 ? OVRA_TYPE_I32 : OVRA_TYPE_F32;
    ovra_tensor* result = ovra_new_tensor_4d(ctx, type, a->ne[0], b->ne[0], b->ne[1], b->ne[2]);
    result->op = OVRA_OP_GET_ROWS;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

ovra_tensor* ovra_set_rows(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b, ovra_tensor* c) {
    OVRA_ASSERT(a->ne[0] == b->ne[0]);
    OVRA_ASSERT(a->ne[2] == b->ne[2]);
    OVRA_ASSERT(a->ne[3] == b->ne[3]);
    OVRA_ASSERT(b->ne[1] == c->ne[0]);
    OVRA_ASSERT(b->ne[2] % c->ne[1] == 0);
    OVRA_ASSERT(b->ne[3] % c->ne[2] == 0);
    OVRA_ASSERT(c->ne[3] == 1);
    OVRA_ASSERT(b->type == OVRA_TYPE_F32 || b->type == OVRA_TYPE_F16 || b->type == OVRA_TYPE_BF16);
    OVRA_ASSERT(c->type == OVRA_TYPE_I64 || c->type == OVRA_TYPE_I32);
    OVRA_ASSERT(ovra_is_contiguous_rows(a));
    OVRA_ASSERT(ovra_is_contiguous_rows(b));

    // The destination stays a source so that graphs keep it among the dependencies.
    ovra_tensor* result = ovra_view_tensor(ctx, a);
    result->op = OVRA_OP_SET_ROWS;
    result->src[0] = b;
    result->src[1] = c;
    result->src[2] = a;
    return result;
}

ovra_tensor* ovra_cpy(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b) {
    OVRA_ASSERT(ovra_nelements(a) == ovra_nelements(b));

    // The copy writes into b's memory.
    ovra_tensor* result = ovra_view_tensor(ctx, b);
    if (b->name[0] != '\0') {
        ovra_format_name(result, "%s (copy of %s)", b->name, a->name);
    } else {
        ovra_format_name(result, "%s (copy)", a->name);
    }
    result->op = OVRA_OP_CPY;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

ovra_tensor* ovra_cast(ovra_context* ctx, ovra_tensor* a, ovra_type type) {
    ovra_tensor* result = ovra_new_tensor(ctx, type, OVRA_MAX_DIMS, a->ne);
    ovra_format_name(result, "%s (copy)", a->name);
    result->op = OVRA_OP_CPY;
    result->src[0] = a;
    result->src[1] = result;  // the copy target is the node itself
    return result;
}

ovra_tensor* ovra_set_impl(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b, size_t nb1, size_t nb2, size_t nb3,
                           size_t offset, bool inplace) {
    OVRA_ASSERT(ovra_nelements(a) >= ovra_nelements(b));

    ovra_tensor* result = inplace ? ovra_view_tensor(ctx, a) : ovra_ops_new_like(ctx, a);

    // The parameters are 32-bit slots.
    OVRA_ASSERT(offset < (size_t)(1 << 30));
    const int32_t params[] = {(int32_t)nb1, (int32_t)nb2, (int32_t)nb3, (int32_t)offset, inplace ? 1 : 0};
    ovra_set_op_params(result, params, sizeof(params));
    result->op = OVRA_OP_SET;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

ovra_tensor* ovra_set_1d(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b, size_t offset) {
    return ovra_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, false);
}

ovra_tensor* ovra_concat(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b, int dim) {
    OVRA_ASSERT(dim >= 0 && dim < OVRA_MAX_DIMS);
    OVRA_ASSERT(a->type == b->type);

    int64_t ne[OVRA_MAX_DIMS];
    for (int d = 0; d < OVRA_MAX_DIMS; ++d) {
        if (d == dim) {
            ne[d] = a->ne[d] + b->ne[d];
            continue;
        }
        OVRA_ASSERT(a->ne[d] == b->ne[d]);
        ne[d] = a->ne[d];
    }

    ovra_tensor* result = ovra_new_tensor(ctx, a->type, OVRA_MAX_DIMS, ne);
    ovra_set_op_params_i32(result, 0, dim);
    result->op = OVRA_OP_CONCAT;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

ovra_tensor* ovra_repeat(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b) {
    OVRA_ASSERT(ovra_can_repeat(a, b));

    ovra_tensor* result = ovra_new_tensor(ctx, a->type, OVRA_MAX_DIMS, b->ne);
    result->op = OVRA_OP_REPEAT;
    result->src[0] = a;
    return result;
}

ovra_tensor* ovra_repeat_4d(ovra_context* ctx, ovra_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    // An empty tensor tiles to any shape (there is nothing to repeat).
    const bool can_repeat = ovra_is_empty(a) || (ne0 % a->ne[0] == 0 && ne1 % a->ne[1] == 0 &&
                                                 ne2 % a->ne[2] == 0 && ne3 % a->ne[3] == 0);
    OVRA_ASSERT(can_repeat);

    ovra_tensor* result = ovra_new_tensor_4d(ctx, a->type, ne0, ne1, ne2, ne3);
    result->op = OVRA_OP_REPEAT;
    result->src[0] = a;
    return result;
}

static ovra_tensor* fill_impl(ovra_context* ctx, ovra_tensor* a, float c, bool inplace) {
    OVRA_ASSERT(a->type == OVRA_TYPE_F32 || a->type == OVRA_TYPE_F16);
    OVRA_ASSERT(ovra_is_contiguous(a));

    ovra_tensor* result = inplace ? ovra_view_tensor(ctx, a) : ovra_ops_new_like(ctx, a);
    ovra_set_op_params_f32(result, 0, c);
    result->op = OVRA_OP_FILL;
    result->src[0] = a;
    return result;
}

ovra_tensor* ovra_fill(ovra_context* ctx, ovra_tensor* a, float c) { return fill_impl(ctx, a, c, false); }

ovra_tensor* ovra_fill_inplace(ovra_context* ctx, ovra_tensor* a, float c) { return fill_impl(ctx, a, c, true); }

ovra_tensor* ovra_arange(ovra_context* ctx, float start, float stop, float step) {
    OVRA_ASSERT(stop > start);
    // A zero or negative step would give an infinite or negative length.
    OVRA_ASSERT(step > 0);

    const int64_t steps = (int64_t)ceilf((stop - start) / step);
    ovra_tensor* result = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, steps);
    ovra_set_op_params_f32(result, 0, start);
    ovra_set_op_params_f32(result, 1, stop);
    ovra_set_op_params_f32(result, 2, step);
    result->op = OVRA_OP_ARANGE;
    return result;
}

ovra_tensor* ovra_diag(ovra_context* ctx, ovra_tensor* a) {
    OVRA_ASSERT(a->ne[1] == 1);

    ovra_tensor* result = ovra_new_tensor_4d(ctx, a->type, a->ne[0], a->ne[0], a->ne[2], a->ne[3]);
    result->op = OVRA_OP_DIAG;
    result->src[0] = a;
    return result;
}
