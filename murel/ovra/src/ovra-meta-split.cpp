// Split-state inference: how every tensor of a meta buffer is divided among
// the members, from the creator's function for placed tensors and from the
// sources, operator by operator, for computed ones.

#include "ovra-meta-impl.h"

#include <new>

// Serves the split state of a tensor in a meta buffer from that buffer's cache, and infers it when
// there is no matching entry. Inference walks the graph backwards: split_state_infer asks for the
// sources' states through ovra_backend_meta_get_split_state, which leads back here, and
// split_rule_op calls this directly for views without an operator. The rules settle the axis, then
// derive_member_sizes fills in the sizes from the sources. The recursion ends at tensors whose
// state comes from the creator's function and at tensors without sources.
static ovra_meta_ss ovra_backend_meta_split_state_cached(const ovra_tensor* tensor, bool assume_sync);

namespace {

using ss_t = ovra_meta_ss;
constexpr auto AX_0 = OVRA_BACKEND_SPLIT_AXIS_0;
constexpr auto AX_1 = OVRA_BACKEND_SPLIT_AXIS_1;
constexpr auto AX_2 = OVRA_BACKEND_SPLIT_AXIS_2;
constexpr auto AX_3 = OVRA_BACKEND_SPLIT_AXIS_3;
constexpr auto MIRRORED = OVRA_BACKEND_SPLIT_AXIS_MIRRORED;
constexpr auto PARTIAL = OVRA_BACKEND_SPLIT_AXIS_PARTIAL;
constexpr auto NONE = OVRA_BACKEND_SPLIT_AXIS_NONE;
constexpr auto UNKNOWN = OVRA_BACKEND_SPLIT_AXIS_UNKNOWN;

ss_t bare(ovra_backend_split_axis axis) { return ovra_backend_meta_split_state_make(axis); }
ss_t bare(int axis) { return bare((ovra_backend_split_axis)axis); }

// src_ss[i] has axis UNKNOWN where a source is missing or is the tensor itself, so a rule can
// compare an entry without testing the pointer first.
struct infer_ctx {
    const ovra_tensor* tensor;
    size_t n_bufs;
    bool assume_sync;
    ss_t src_ss[OVRA_MAX_SRC];
};

// A tensor may name itself as a source. Following that link would make the inference call itself
// without end.
bool present(const infer_ctx& c, int i) { return c.tensor->src[i] != nullptr && c.tensor->src[i] != c.tensor; }

// Takes the state of the first source and requires the others to equal it; a leading NONE, as host
// sources report, gives way to the next state. Disagreement, no usable source or, with no_split, a
// split along a dimension ends in the assertion, so a caller gets no UNKNOWN back.
ss_t split_rule_generic(const infer_ctx& c, bool no_split) {
    ss_t ret = bare(NONE);
    for (int i = 0; i < OVRA_MAX_SRC; i++) {
        if (!present(c, i)) continue;
        if (ret.axis == NONE) {
            ret = c.src_ss[i];
        } else if (!ovra_backend_meta_split_states_equal(&ret, &c.src_ss[i], c.n_bufs)) {
            ret = bare(UNKNOWN);
            break;
        }
    }
    if (ret.axis == NONE) ret = bare(UNKNOWN);
    if (no_split && ovra_meta_axis_is_dim(ret.axis)) ret = bare(UNKNOWN);
    OVRA_ASSERT(ret.axis != OVRA_BACKEND_SPLIT_AXIS_UNKNOWN);
    return ret;
}

ss_t split_rule_binary(const infer_ctx& c) {
    const ss_t* src_ss = c.src_ss;
    const ovra_tensor* tensor = c.tensor;
    // A mirrored second source of length 1 along the split axis is broadcast there. Each member
    // can apply it to its own part, so the first source's state stands.
    if (ovra_meta_axis_is_dim(src_ss[0].axis) && tensor->src[1] != nullptr && tensor->src[1]->ne[src_ss[0].axis] == 1 &&
        src_ss[1].axis == MIRRORED) {
        return src_ss[0];
    }
    // Without a third source src_ss[2] is UNKNOWN, so two-source operators skip this branch.
    if (src_ss[2].axis == MIRRORED &&
        (src_ss[0].axis == src_ss[1].axis || (src_ss[0].axis == MIRRORED && src_ss[1].axis == PARTIAL))) {
        return src_ss[0];
    }
    OVRA_ASSERT(tensor->src[2] == nullptr || src_ss[2].axis == OVRA_BACKEND_SPLIT_AXIS_MIRRORED);
    return split_rule_generic(c, false);
}

// Finds the output dimension that carries the split after a change of shape. prod counts the
// elements up to and including the split axis, and the first dimension where the running product b
// is a multiple of prod takes the split, with the multiple as repeat count. For {8, 4} split on
// dimension 0, prod is 8: output {2, 4, 4} has b = 2, then 8, giving dimension 1 with nr 1, while
// output {32} gives dimension 0 with nr 4.
ss_t split_rule_reshape(const infer_ctx& c) {
    const ss_t* src_ss = c.src_ss;
    const ovra_tensor* tensor = c.tensor;
    const ovra_tensor* src0 = tensor->src[0];
    if (src_ss[0].axis == MIRRORED || src_ss[0].axis == PARTIAL) return src_ss[0];
    if (!ovra_meta_axis_is_dim(src_ss[0].axis)) OVRA_ABORT("fatal error");
    const int a = src_ss[0].axis;
    int64_t prod = 1;
    for (int i = 0; i <= a; i++) prod *= src0->ne[i];
    if (src_ss[0].n_segments == 1) {
        // Taking out the repeat count makes prod cover one repetition, so {32} with nr 4 reshaped
        // back to {8, 4} looks for 8 and finds it at dimension 0.
        prod /= src_ss[0].nr[0];
        if (ovra_n_dims(src0) == a + 1 && src_ss[0].nr[0] == 1) return bare(ovra_n_dims(tensor) - 1);
        if (a == 0 && src0->ne[0] == tensor->ne[0] && tensor->ne[1] == 1 && src_ss[0].nr[0] == 1) {
            // If one member holds the entire row and the others nothing, the split can move to
            // dimension 1, which has length 1. With ne[0] = 8 and shares 8 and 0,
            // derive_member_sizes then gives 8 * 1 / 8 = 1 and 0.
            bool whole = true;
            for (size_t j = 0; j < c.n_bufs; j++) {
                whole = whole && (src_ss[0].ne[j] == 0 || src_ss[0].ne[j] == src0->ne[0]);
            }
            if (whole) return bare(AX_1);
        }
    }
    int64_t b = 1;
    for (int i = 0; i < OVRA_MAX_DIMS; i++) {
        b *= tensor->ne[i];
        if (prod != 0 && b % prod == 0) {
            ss_t r = bare(i);
            r.nr[0] = (uint32_t)(b / prod);
            return r;
        }
        // b has passed prod without meeting a multiple of it. States with several segments or
        // repetitions are refused at this point.
        if (b > prod) {
            OVRA_ASSERT(src_ss[0].n_segments == 1);
            OVRA_ASSERT(src_ss[0].nr[0] == 1);
            return bare(i);
        }
    }
    OVRA_ABORT("shape mismatch for %s", ovra_op_name(tensor->op));
}

// Byte distance between the first and the last element when dim is held fixed, not counting the
// last element's own size. For F32 {8, 4} without dimension 1 this is 7 * 4 = 28. Lengths must be
// at least 1, as the subtraction would otherwise go negative before the cast.
size_t ovra_tensor_span_except_dim(const ovra_tensor* t, int dim) {
    size_t span = 0;
    for (int i = 0; i < OVRA_MAX_DIMS; i++) {
        if (i != dim) span += (size_t)(t->ne[i] - 1) * t->nb[i];
    }
    return span;
}

// Works the split out from strides, since a view records no mapping between its dimensions and the
// source's. The order of the tests matters: contiguous pairs go to the reshape rule and pairs with
// equal strides keep the source's state before strides are matched one against another. A view
// that fits no test aborts.
ss_t split_rule_view(const infer_ctx& c) {
    const ss_t* src_ss = c.src_ss;
    const ovra_tensor* t = c.tensor;
    const ovra_tensor* src0 = t->src[0];
    const int a = src_ss[0].axis;
    if (ovra_is_contiguous(t) && ovra_is_contiguous(src0)) return split_rule_reshape(c);
    bool differ = false;
    for (int i = 0; i < OVRA_MAX_DIMS; i++) {
        // Dimensions of length 1 on both sides are ignored because their stride moves nothing.
        if (!(t->ne[i] == 1 && src0->ne[i] == 1) && src0->nb[i] != t->nb[i]) {
            differ = true;
            break;
        }
    }
    if (!differ) return src_ss[0];
    const bool t_perm = ovra_is_permuted(t);
    const bool s_perm = ovra_is_permuted(src0);
    if (!t_perm && !s_perm && a <= 2 && a >= 0) {
        for (int d = 0; d <= 2; d++) {
            // The view dimension lying under the same outer stride carries the split. An F32
            // source {8, 4} split on dimension 0 has nb[1] = 32; a view {3, 2, 4} with strides 4,
            // 16, 32 has 32 at nb[2], so dimension 1 is split.
            if (t->nb[d + 1] == src0->nb[a + 1]) return bare(d);
        }
        OVRA_ABORT("fatal error");
    }
    if (t_perm && !s_perm && a <= 2 && a >= 0) {
        for (int k = 0; k < OVRA_MAX_DIMS; k++) {
            // In a permuted view, dimension k qualifies when its extent ends exactly at the
            // source's step above the split axis and the others either fit within one step of k or
            // move by whole multiples of that outer step. An F32 source {8, 4} split on dimension
            // 0, viewed as {4, 4, 2} with strides 4, 32, 16, gives 2 * 16 = 32 for dimension 2;
            // dimension 0 spans 16 and dimension 1 steps by 32, so k = 2.
            if (t->ne[k] == 1 || t->nb[k] < src0->nb[a] || (size_t)t->ne[k] * t->nb[k] != src0->nb[a + 1]) continue;
            bool ok = true;
            for (int m = 0; m < OVRA_MAX_DIMS && ok; m++) {
                if (m == k || t->ne[m] == 1) continue;
                ok = (size_t)t->ne[m] * t->nb[m] <= t->nb[k] || t->nb[m] % src0->nb[a + 1] == 0;
            }
            if (ok) return bare(k);
        }
    }
    if (src_ss[0].axis == MIRRORED || src_ss[0].axis == PARTIAL) return src_ss[0];
    // Handles a split axis that is outermost in memory, whatever its index: the other dimensions
    // together fit inside one of its steps. The view dimension with the same length and stride
    // then carries the split, if the same holds for the view. Both offsets must agree, as the
    // state is passed on with just the axis changed.
    if (ovra_meta_axis_is_dim(a) && t->view_offs == src0->view_offs &&
        ovra_tensor_span_except_dim(src0, a) < src0->nb[a]) {
        for (int k = 0; k < OVRA_MAX_DIMS; k++) {
            if (t->ne[k] == src0->ne[a] && t->nb[k] == src0->nb[a]) {
                if (ovra_tensor_span_except_dim(t, k) < src0->nb[a]) {
                    ss_t r = src_ss[0];
                    r.axis = (ovra_backend_split_axis)k;
                    return r;
                }
                break;
            }
        }
    }
    OVRA_ABORT("view of permuted tensor not implemented");
}

// Carries the repeat count to the new axis and leaves the sizes to derive_member_sizes, which
// works from the source's total shares.
ss_t new_axis_from(const ss_t* src_ss, int axis) {
    OVRA_ASSERT(src_ss[0].n_segments == 1 || src_ss[0].nr[0] == 1);
    ss_t r = bare(axis);
    r.nr[0] = src_ss[0].nr[0];
    return r;
}

ss_t split_rule_permute(const infer_ctx& c) {
    const ss_t* src_ss = c.src_ss;
    const int a = src_ss[0].axis;
    if (c.tensor->op == OVRA_OP_PERMUTE) {
        // op_params[a] is the output dimension that source dimension a moves to. With op_params
        // {0, 2, 1, 3}, a split on dimension 1 moves to dimension 2.
        if (ovra_meta_axis_is_dim(a)) return new_axis_from(src_ss, c.tensor->op_params[a]);
        if (a == MIRRORED || a == PARTIAL) return src_ss[0];
        OVRA_ABORT("fatal error");
    }
    // A transpose swaps dimensions 0 and 1, so splits on 2 and 3 stay where they are.
    if (a == AX_0 || a == AX_1) return new_axis_from(src_ss, a == AX_0 ? 1 : 0);
    if (a == AX_2 || a == AX_3 || a == MIRRORED || a == PARTIAL) return src_ss[0];
    OVRA_ABORT("fatal error");
}

ss_t split_rule_concat(const infer_ctx& c) {
    const ss_t* src_ss = c.src_ss;
    const int concat_axis = c.tensor->op_params[0];
    if (src_ss[0].axis == MIRRORED && ovra_meta_axis_is_dim(src_ss[1].axis)) {
        OVRA_ASSERT(concat_axis != src_ss[1].axis);
        return src_ss[1];
    }
    if (src_ss[1].axis == MIRRORED && ovra_meta_axis_is_dim(src_ss[0].axis)) {
        OVRA_ASSERT(concat_axis != src_ss[0].axis);
        return src_ss[0];
    }
    // Joining along the split axis is not passed on. With shares 5 and 3 in both operands the
    // result would run 5, 3, 5, 3, two separate runs per member instead of one.
    if (src_ss[0].axis == src_ss[1].axis && src_ss[0].axis != concat_axis) return src_ss[0];
    return split_rule_generic(c, true);
}

ss_t split_rule_mul_mat(const infer_ctx& c) {
    const ss_t* src_ss = c.src_ss;
    auto split_states_equal = [&](const ss_t& a, const ss_t& b) {
        return ovra_backend_meta_split_states_equal(&a, &b, c.n_bufs);
    };
    const int a0 = src_ss[0].axis, a1 = src_ss[1].axis;
    if (a0 == MIRRORED && a1 == MIRRORED) return bare(MIRRORED);
    // Dimension 1 of the first source becomes dimension 0 of the product. Segments and repetitions
    // are reset to 1 because derive_member_sizes folds them into one total per member: nr 2 with
    // ne {3, 1} becomes 6 and 2.
    if (a0 == AX_1 && a1 == MIRRORED) {
        ss_t r = src_ss[0];
        r.axis = AX_0;
        r.nr[0] = 1;
        r.n_segments = 1;
        return r;
    }
    if (a0 == MIRRORED && a1 == AX_1) return src_ss[1];
    // The dimension summed over is divided, so each member computes a sum over its own part. The
    // product is partial until these summands are added and mirrored afterwards, which is the
    // choice assume_sync makes. The shares must match, or the members' parts would not line up.
    if (a0 == AX_0 && a1 == AX_0) {
        OVRA_ASSERT(split_states_equal(src_ss[0], src_ss[1]));
        return bare(c.assume_sync ? MIRRORED : PARTIAL);
    }
    if ((a0 == AX_2 && a1 == AX_2) || (a0 == AX_3 && a1 == AX_3)) {
        OVRA_ASSERT(split_states_equal(src_ss[0], src_ss[1]));
        return src_ss[0];
    }
    if ((a0 == AX_2 || a0 == AX_3) && a1 == MIRRORED) return src_ss[0];
    OVRA_ABORT("unsupported mul_mat split states: node=%s src0=%s axis=%d src1=%s axis=%d", c.tensor->name,
               c.tensor->src[0]->name, a0, c.tensor->src[1]->name, a1);
}

ss_t split_rule_flash_attn(const infer_ctx& c) {
    const ss_t* src_ss = c.src_ss;
    const ovra_tensor* tensor = c.tensor;
    OVRA_ASSERT(tensor->src[3] == nullptr || src_ss[3].axis == OVRA_BACKEND_SPLIT_AXIS_MIRRORED);
    if (src_ss[0].axis == MIRRORED) {
        OVRA_ASSERT(src_ss[1].axis == OVRA_BACKEND_SPLIT_AXIS_MIRRORED);
        OVRA_ASSERT(src_ss[2].axis == OVRA_BACKEND_SPLIT_AXIS_MIRRORED);
        OVRA_ASSERT(tensor->src[4] == nullptr || src_ss[4].axis == OVRA_BACKEND_SPLIT_AXIS_MIRRORED);
        return bare(MIRRORED);
    }
    OVRA_ASSERT(src_ss[0].axis == OVRA_BACKEND_SPLIT_AXIS_2);
    // Sources 1 and 2 must agree, both split on dimension 2 or both mirrored; a mix trips the
    // assertion. A split on dimension 2 of source 0 then shows up on dimension 1 of the result.
    const bool kv_split = src_ss[1].axis == AX_2 && src_ss[2].axis == AX_2;
    const bool kv_mirrored = src_ss[1].axis == MIRRORED && src_ss[2].axis == MIRRORED;
    OVRA_ASSERT(kv_split || kv_mirrored);
    OVRA_ASSERT(tensor->src[4] == nullptr || src_ss[4].axis == OVRA_BACKEND_SPLIT_AXIS_0);
    return bare(AX_1);
}

// Accepts sources 0 to 5 either mirrored throughout or split as asserted below, in which case the
// result is split on dimension 0. Sources 6 to 9 go together: if src[6] is set, the other three
// are checked too, and a missing one fails as UNKNOWN.
ss_t split_rule_gated_delta(const infer_ctx& c) {
    const ss_t* src_ss = c.src_ss;
    const ovra_tensor* tensor = c.tensor;
    bool all_mirrored = true;
    for (int i = 0; i <= 5; i++) all_mirrored = all_mirrored && src_ss[i].axis == MIRRORED;
    if (all_mirrored) {
        if (tensor->src[6] != nullptr) {
            for (int i = 6; i <= 9; i++) OVRA_ASSERT(src_ss[i].axis == OVRA_BACKEND_SPLIT_AXIS_MIRRORED);
        }
        return src_ss[0];
    }
    if (tensor->src[6] != nullptr) {
        OVRA_ASSERT(src_ss[6].axis == OVRA_BACKEND_SPLIT_AXIS_1);
        OVRA_ASSERT(src_ss[7].axis == OVRA_BACKEND_SPLIT_AXIS_1);
        OVRA_ASSERT(src_ss[8].axis == OVRA_BACKEND_SPLIT_AXIS_1);
        OVRA_ASSERT(src_ss[9].axis == OVRA_BACKEND_SPLIT_AXIS_MIRRORED);
    }
    OVRA_ASSERT(src_ss[0].axis == OVRA_BACKEND_SPLIT_AXIS_1);
    OVRA_ASSERT(src_ss[1].axis == OVRA_BACKEND_SPLIT_AXIS_1);
    OVRA_ASSERT(src_ss[2].axis == OVRA_BACKEND_SPLIT_AXIS_1);
    OVRA_ASSERT(src_ss[3].axis == OVRA_BACKEND_SPLIT_AXIS_1);
    OVRA_ASSERT(src_ss[4].axis == OVRA_BACKEND_SPLIT_AXIS_1);
    OVRA_ASSERT(src_ss[5].axis == OVRA_BACKEND_SPLIT_AXIS_2 || src_ss[5].axis == OVRA_BACKEND_SPLIT_AXIS_1 || src_ss[5].axis == OVRA_BACKEND_SPLIT_AXIS_0);
    return bare(AX_0);
}

// Picks the rule for the operator. The axis returned is final, but the sizes may be unset or
// copied from a source until split_state_infer completes them. An operator without a case falls to
// the default, which accepts no split along a dimension, so one that can work on parts needs its
// own case.
ss_t split_rule_op(infer_ctx& c) {
    const ss_t* src_ss = c.src_ss;
    auto split_states_equal = [&](const ss_t& a, const ss_t& b) {
        return ovra_backend_meta_split_states_equal(&a, &b, c.n_bufs);
    };
    const ovra_tensor* tensor = c.tensor;
    switch (tensor->op) {
        case OVRA_OP_NONE:
            if (tensor->view_src != nullptr) {
                return ovra_backend_meta_split_state_cached(tensor->view_src, c.assume_sync);
            }
            return bare(MIRRORED);
        case OVRA_OP_ARANGE:
            return bare(MIRRORED);
        case OVRA_OP_LIGHTNING_INDEXER:
            for (int i = 0; i <= 3; i++) OVRA_ASSERT(src_ss[i].axis == OVRA_BACKEND_SPLIT_AXIS_MIRRORED);
            return bare(MIRRORED);
        case OVRA_OP_ADD:
        case OVRA_OP_ADD_ID:
        case OVRA_OP_SUB:
        case OVRA_OP_MUL:
        case OVRA_OP_DIV:
            return split_rule_binary(c);
        case OVRA_OP_SQR:
        case OVRA_OP_SQRT:
        case OVRA_OP_LOG:
        case OVRA_OP_SIN:
        case OVRA_OP_COS:
        case OVRA_OP_REPEAT:
        case OVRA_OP_REPEAT_BACK:
        case OVRA_OP_SILU_BACK:
        case OVRA_OP_SCALE:
        case OVRA_OP_SOFT_MAX:
        case OVRA_OP_SOFT_MAX_BACK:
        case OVRA_OP_CLAMP:
        case OVRA_OP_LEAKY_RELU:
        case OVRA_OP_FILL:
        case OVRA_OP_UNARY:
        case OVRA_OP_OPT_STEP_ADAMW:
        case OVRA_OP_OPT_STEP_SGD:
        case OVRA_OP_GLU:
        case OVRA_OP_SIGMOID_BACK:
            return split_rule_generic(c, false);
        case OVRA_OP_SUM_ROWS:
        case OVRA_OP_CUMSUM:
        case OVRA_OP_MEAN:
        case OVRA_OP_ARGMAX:
        case OVRA_OP_COUNT_EQUAL:
        case OVRA_OP_NORM:
        case OVRA_OP_RMS_NORM:
        case OVRA_OP_RMS_NORM_BACK:
        case OVRA_OP_GROUP_NORM:
        case OVRA_OP_L2_NORM:
        case OVRA_OP_ARGSORT:
        case OVRA_OP_TOP_K:
        case OVRA_OP_CROSS_ENTROPY_LOSS:
        case OVRA_OP_CROSS_ENTROPY_LOSS_BACK:
            // Rows must not be divided between members here: the mean or argmax of part of a row
            // is not that of the whole row. Splits along other dimensions pass through unchanged.
            OVRA_ASSERT(src_ss[0].axis != OVRA_BACKEND_SPLIT_AXIS_0);
            return src_ss[0];
        case OVRA_OP_CONCAT:
            return split_rule_concat(c);
        case OVRA_OP_MUL_MAT:
        case OVRA_OP_MUL_MAT_ID:
            return split_rule_mul_mat(c);
        case OVRA_OP_CPY:
            if (ovra_meta_axis_is_dim(src_ss[0].axis)) return split_rule_reshape(c);
            return split_rule_generic(c, false);
        case OVRA_OP_CONT:
        case OVRA_OP_RESHAPE:
            return split_rule_reshape(c);
        case OVRA_OP_VIEW:
            return split_rule_view(c);
        case OVRA_OP_PERMUTE:
        case OVRA_OP_TRANSPOSE:
            return split_rule_permute(c);
        case OVRA_OP_GET_ROWS:
            // Selecting rows with a mirrored index leaves dimension 0 alone, so each member can
            // fetch its own part of the selected rows.
            if (src_ss[0].axis == AX_0 && src_ss[1].axis == MIRRORED) return src_ss[0];
            return split_rule_generic(c, true);
        case OVRA_OP_SET_ROWS:
            OVRA_ASSERT(src_ss[0].axis != OVRA_BACKEND_SPLIT_AXIS_1);
            OVRA_ASSERT(src_ss[1].axis == OVRA_BACKEND_SPLIT_AXIS_MIRRORED);
            OVRA_ASSERT(split_states_equal(src_ss[0], src_ss[2]));
            return src_ss[0];
        case OVRA_OP_ROPE:
        case OVRA_OP_ROPE_BACK:
            OVRA_ASSERT(src_ss[1].axis == OVRA_BACKEND_SPLIT_AXIS_MIRRORED);
            return src_ss[0];
        case OVRA_OP_PAD:
            if (ovra_meta_axis_is_dim(src_ss[0].axis)) {
                // op_params holds two amounts per dimension. Both must be 0 on the split one,
                // because padding there would change the members' shares.
                OVRA_ASSERT(tensor->op_params[2*src_ss[0].axis + 0] == 0);
                OVRA_ASSERT(tensor->op_params[2*src_ss[0].axis + 1] == 0);
            }
            return src_ss[0];
        case OVRA_OP_FLASH_ATTN_EXT:
            return split_rule_flash_attn(c);
        case OVRA_OP_SSM_CONV:
            if (src_ss[0].axis == AX_0 && src_ss[1].axis == AX_0) return bare(AX_1);
            if (src_ss[0].axis == AX_1 && src_ss[1].axis == AX_1) return bare(AX_0);
            return split_rule_generic(c, false);
        case OVRA_OP_GATED_DELTA_NET:
            return split_rule_gated_delta(c);
        case OVRA_OP_COL2IM_1D:
        case OVRA_OP_SLEEP:
            OVRA_ABORT("ovra op not implemented: %s", ovra_op_name(tensor->op));
        default:
            return split_rule_generic(c, true);
    }
}

// Member sizes proportional to the first split source's shares.
void derive_member_sizes(const infer_ctx& c, ss_t& split_state) {
    const ovra_tensor* tensor = c.tensor;
    const ss_t* src_ss = c.src_ss;
    const size_t n_bufs = c.n_bufs;
    bool first_src_split_by_axis = true;
    for (int i = 0; i < OVRA_MAX_SRC; i++) {
        if (!present(c, i) || !ovra_meta_axis_is_dim(src_ss[i].axis)) continue;
        const int64_t src_ne = tensor->src[i]->ne[src_ss[i].axis];
        if (first_src_split_by_axis) {
            // A rule may have returned a copied state, so the entries after the first segment are
            // cleared before that segment receives the total shares.
            for (size_t k = n_bufs; k < OVRA_BACKEND_META_MAX_SEGMENTS * OVRA_BACKEND_META_MAX_DEVICES; k++) {
                split_state.ne[k] = 0;
            }
            for (size_t j = 0; j < n_bufs; j++) {
                // Scales the source's shares to the length of this tensor's split axis. With a
                // source of length 12 split 8 and 4, a tensor length of 24 and nr 2, the sizes are
                // 8 * 24 / (2 * 12) = 8 and 4 * 24 / 24 = 4, and 2 * (8 + 4) covers the 24. A
                // remainder trips the assertion below instead of being rounded away.
                split_state.ne[j] = ovra_meta_share(src_ss[i], n_bufs, j) * tensor->ne[split_state.axis];
                if (split_state.ne[j] == 0 && src_ne == 0) continue;
                const int64_t div = (int64_t)split_state.nr[0] * src_ne;
                if (div == 0) OVRA_ABORT("fatal error");
                OVRA_ASSERT(split_state.ne[j] % div == 0);
                split_state.ne[j] /= div;
            }
            first_src_split_by_axis = false;
        } else {
            OVRA_ASSERT(split_state.n_segments == 1);
            for (size_t j = 0; j < n_bufs; j++) {
                const int64_t sum = ovra_meta_share(src_ss[i], n_bufs, j);
                // Further split sources must be divided in the same proportion. Cross-multiplying
                // compares the fractions without a division that could round.
                OVRA_ASSERT(split_state.ne[j]*split_state.nr[0] * tensor->src[i]->ne[src_ss[i].axis] == sum * tensor->ne[split_state.axis]);
            }
        }
    }
    OVRA_ASSERT(!first_src_split_by_axis);
}

ss_t split_state_infer(const ovra_tensor* tensor, size_t n_bufs, bool assume_sync) {
    if (ovra_nelements(tensor) == 0) return bare(UNKNOWN);
    ovra_backend_buffer_t buf = tensor->buffer;
    // A tensor outside compute buffers that is not a view takes its state from the creator's
    // function. The others are inferred from their operator and sources.
    if (ovra_backend_buffer_get_usage(buf) != OVRA_BACKEND_BUFFER_USAGE_COMPUTE && tensor->view_src == nullptr) {
        ovra_backend_dev_t dev = ovra_backend_buft_get_device(ovra_backend_buffer_get_type(buf));
        ovra_backend_meta_device_context* dev_ctx = ovra_backend_meta_dev_ctx(dev);
        OVRA_ASSERT(dev_ctx->get_split_state != nullptr);
        ss_t ret = dev_ctx->get_split_state(tensor, dev_ctx->get_split_state_ud);
        if (ovra_meta_axis_is_dim(ret.axis)) {
            OVRA_ASSERT(ret.n_segments <= OVRA_BACKEND_META_MAX_SEGMENTS);
            // A share along dimension 0 must be whole blocks of the tensor's type, as part of a
            // block cannot be stored alone. Weighted by their repeat counts the shares must cover
            // the axis exactly: nr 2 with ne {3, 1} covers 8.
            const int64_t granularity = ret.axis == AX_0 ? ovra_blck_size(tensor->type) : 1;
            int64_t ne_sum = 0;
            for (uint32_t s = 0; s < ret.n_segments; s++) {
                for (size_t j = 0; j < n_bufs; j++) {
                    OVRA_ASSERT(ret.ne[s*n_bufs + j] % granularity == 0);
                    ne_sum += (int64_t)ret.nr[s] * ret.ne[s * n_bufs + j];
                }
            }
            OVRA_ASSERT(ne_sum == tensor->ne[ret.axis]);
        } else if (ret.axis == PARTIAL) {
            OVRA_ASSERT(ret.n_segments == 1);
            OVRA_ASSERT(ret.nr[0] == 1);
        }
        return ret;
    }
    if ((int)tensor->op < 0 || tensor->op >= OVRA_OP_COUNT) {
        OVRA_ABORT("ovra op not implemented: %s", "?");
    }
    infer_ctx c;
    c.tensor = tensor;
    c.n_bufs = n_bufs;
    c.assume_sync = assume_sync;
    for (int i = 0; i < OVRA_MAX_SRC; i++) {
        if (!present(c, i)) {
            c.src_ss[i] = bare(UNKNOWN);
            continue;
        }
        // Sources are asked with assume_sync true whatever the caller passed: by the time a later
        // operator reads a product, its summands count as added up.
        c.src_ss[i] = ovra_backend_meta_get_split_state(tensor->src[i], true);
        OVRA_ASSERT(c.src_ss[i].axis != OVRA_BACKEND_SPLIT_AXIS_UNKNOWN);
    }
    ss_t ret = split_rule_op(c);
    // An op-less view takes its view source's state whole.
    if (ovra_meta_axis_is_dim(ret.axis) && tensor->op != OVRA_OP_NONE) derive_member_sizes(c, ret);
    return ret;
}

// Member sizes as "<ne>x<nr>" for each member.
std::string member_sizes(const ss_t& ss, size_t n_bufs) {
    std::string out;
    for (size_t j = 0; j < n_bufs; j++) {
        if (j > 0) out += ", ";
        out += std::to_string(ss.ne[j]) + "x" + std::to_string(ss.nr[0]);
    }
    return out;
}

}  // namespace

// assume_sync is part of the key because a product over a split dimension has a different state
// for each value. An address can be reused and fields can change, so the tensor's bytes up to and
// including extra are stored with the state and compared on each lookup.
static ss_t ovra_backend_meta_split_state_cached(const ovra_tensor* tensor, bool assume_sync) {
    ovra_backend_buffer_t meta_buf = tensor->buffer;
    OVRA_ASSERT(ovra_backend_buffer_is_meta(meta_buf));
    ovra_backend_meta_buffer_context* ctx = ovra_backend_meta_buf_ctx(meta_buf);
    const size_t n_bufs = ctx->bufs.size();
    const auto key = std::make_pair(tensor, assume_sync);
    const size_t snap = sizeof(ovra_backend_meta_split_cache_entry::snapshot);

    auto it = ctx->split_cache.find(key);
    if (it != ctx->split_cache.end() && memcmp(it->second.snapshot, tensor, snap) != 0) {
        // One changed tensor empties the whole cache, since states of tensors computed from it may
        // rest on its former state.
        ctx->split_cache.clear();
        it = ctx->split_cache.end();
    }
    if (it == ctx->split_cache.end()) {
        ovra_backend_meta_split_cache_entry entry;
        entry.state = split_state_infer(tensor, n_bufs, assume_sync);
        memcpy(entry.snapshot, tensor, snap);
        try {
            // The iterator is taken from this insertion because the recursive lookups during
            // inference may have cleared or extended the map.
            it = ctx->split_cache.insert_or_assign(key, entry).first;
        } catch (const std::bad_alloc&) {
            return entry.state;  // only a cache: without memory the state is inferred again next time
        }
    }
    // Copied by value: the logging below looks up the sources' states, which can clear the cache
    // and invalidate the iterator.
    const ss_t ret = it->second.state;

    if (ctx->debug > 0) {
        std::string srcs;
        for (int i = 0; i < OVRA_MAX_SRC; i++) {
            const ovra_tensor* src = tensor->src[i];
            if (src == nullptr || src == tensor) continue;
            const ss_t s = ovra_backend_meta_get_split_state(src, true);
            if (!srcs.empty()) srcs += ", ";
            srcs += std::string(src->name) + "[" + ovra_op_name(src->op) + ", " + ovra_backend_split_axis_name(s.axis) +
                    ", {" + member_sizes(s, n_bufs) + "}]";
        }
        OVRA_LOG_DEBUG("SPLIT_STATE: {%s} -> %s[%s, %s, {%s}]\n", srcs.c_str(), tensor->name, ovra_op_name(tensor->op),
                       ovra_backend_split_axis_name(ret.axis), member_sizes(ret, n_bufs).c_str());
    }
    OVRA_ASSERT(ret.axis != OVRA_BACKEND_SPLIT_AXIS_NONE);
    return ret;
}

struct ovra_backend_meta_split_state ovra_backend_meta_get_split_state(const struct ovra_tensor* tensor,
                                                                        bool assume_sync) {
    if (tensor->buffer != nullptr && ovra_backend_buffer_is_meta(tensor->buffer)) {
        return ovra_backend_meta_split_state_cached(tensor, assume_sync);
    }
    // Outside a meta buffer only a host view is accepted. It reports NONE, a value the cached path
    // asserts it does not return, so callers can tell the two cases apart.
    OVRA_ASSERT(ovra_backend_meta_is_host_view(tensor));
    return bare(NONE);
}
