// Operator constructors for normalisation, soft-max, matrix products, rotary
// position embedding and fused attention, with the hint setters of their nodes.
#include "ovra-ops-impl.h"

#include <math.h>

#include <algorithm>

// ---- normalisation ----

static ovra_tensor* norm_impl(ovra_context* ctx, ovra_tensor* a, ovra_op op, float eps) {
    // The three norms that come through here differ in their op alone and share the layout with
    // eps in slot 0.
    ovra_tensor* result = ovra_ops_new_like(ctx, a);
    ovra_set_op_params_f32(result, 0, eps);
    result->op = op;
    result->src[0] = a;
    return result;
}

ovra_tensor* ovra_norm(ovra_context* ctx, ovra_tensor* a, float eps) { return norm_impl(ctx, a, OVRA_OP_NORM, eps); }

ovra_tensor* ovra_rms_norm(ovra_context* ctx, ovra_tensor* a, float eps) {
    return norm_impl(ctx, a, OVRA_OP_RMS_NORM, eps);
}

ovra_tensor* ovra_l2_norm(ovra_context* ctx, ovra_tensor* a, float eps) {
    return norm_impl(ctx, a, OVRA_OP_L2_NORM, eps);
}

ovra_tensor* ovra_group_norm(ovra_context* ctx, ovra_tensor* a, int n_groups, float eps) {
    ovra_tensor* result = ovra_ops_new_like(ctx, a);
    // Unlike the other norms, the group count takes slot 0 and eps moves to slot 1.
    ovra_set_op_params_i32(result, 0, n_groups);
    ovra_set_op_params_f32(result, 1, eps);
    result->op = OVRA_OP_GROUP_NORM;
    result->src[0] = a;
    return result;
}

// ---- soft-max ----

ovra_tensor* ovra_soft_max(ovra_context* ctx, ovra_tensor* a) {
    OVRA_ASSERT(ovra_is_contiguous(a));
    ovra_tensor* result = ovra_ops_new_like(ctx, a);
    // Same slots as ovra_soft_max_impl, set to neutral values: a scale of 1 and a max_bias of 0.
    // Code that reads the node can treat both forms alike.
    ovra_set_op_params_f32(result, 0, 1.0f);
    ovra_set_op_params_f32(result, 1, 0.0f);
    result->op = OVRA_OP_SOFT_MAX;
    result->src[0] = a;
    return result;
}

// Common builder of the soft-max with scale, optional mask and optional bias. With inplace the
// result is a view of a, so computing it overwrites a's data; a must not be needed afterwards by
// other nodes.
ovra_tensor* ovra_soft_max_impl(ovra_context* ctx, ovra_tensor* a, ovra_tensor* mask, float scale, float max_bias,
                                bool inplace) {
    OVRA_ASSERT(ovra_is_contiguous(a));
    if (mask) {
        OVRA_ASSERT(mask->type == OVRA_TYPE_F16 || mask->type == OVRA_TYPE_F32);
        OVRA_ASSERT(ovra_is_contiguous(mask));
        OVRA_ASSERT(mask->ne[0] == a->ne[0]);
        // The mask may have more rows than a, but not fewer.
        OVRA_ASSERT(mask->ne[1] >= a->ne[1]);
        // Dimensions 2 and 3 of the mask may be smaller if they divide a's: with a->ne[2] = 8, a
        // mask with ne[2] of 1, 2, 4 or 8 is accepted.
        OVRA_ASSERT(a->ne[2]%mask->ne[2] == 0);
        OVRA_ASSERT(a->ne[3]%mask->ne[3] == 0);
    }
    if (max_bias > 0.0f) {
        OVRA_ASSERT(mask);  // the slopes are applied to the mask
    }

    ovra_tensor* result = inplace ? ovra_view_tensor(ctx, a) : ovra_ops_new_like(ctx, a);
    ovra_set_op_params_f32(result, 0, scale);
    ovra_set_op_params_f32(result, 1, max_bias);
    result->op = OVRA_OP_SOFT_MAX;
    result->src[0] = a;
    result->src[1] = mask;
    return result;
}

ovra_tensor* ovra_soft_max_ext(ovra_context* ctx, ovra_tensor* a, ovra_tensor* mask, float scale, float max_bias) {
    return ovra_soft_max_impl(ctx, a, mask, scale, max_bias, false);
}

// Attaches sinks to a finished soft-max node, one F32 value for each index of its input's
// dimension 2. A null sinks detaches them, and returns before the op is checked. To replace sinks
// already set, detach them first, since the slot must be empty.
void ovra_soft_max_add_sinks(ovra_tensor* a, ovra_tensor* sinks) {
    if (!sinks) {
        a->src[2] = nullptr;
        return;
    }
    OVRA_ASSERT(a->op == OVRA_OP_SOFT_MAX);
    OVRA_ASSERT(a->src[2] == NULL);
    OVRA_ASSERT(a->src[0]->ne[2] == sinks->ne[0]);
    OVRA_ASSERT(sinks->type == OVRA_TYPE_F32);
    a->src[2] = sinks;
}

// ---- matrix products ----

ovra_tensor* ovra_mul_mat(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b) {
    // The operands share dimension 0, which the product sums away. With a {4, 3} and b {4, 5} the
    // result is {3, 5}: a's rows become dimension 0, b's rows dimension 1. The result is F32
    // whatever the operand types, and its outer dimensions come from b.
    OVRA_ASSERT(ovra_can_mul_mat(a, b));
    OVRA_ASSERT(!ovra_is_transposed(a));

    const int64_t ne[4] = {a->ne[1], b->ne[1], b->ne[2], b->ne[3]};
    ovra_tensor* result = ovra_new_tensor(ctx, OVRA_TYPE_F32, 4, ne);
    result->op = OVRA_OP_MUL_MAT;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// Matrix product in which ids picks the matrix: as stacks the candidates along dimension 2, and
// ids holds one column of choices for each index of b's dimension 2. With as {64, 32, 8}, ids {2,
// 10} and b {64, 1, 10} the result is {32, 2, 10}: two chosen matrices applied to each of 10
// inputs.
ovra_tensor* ovra_mul_mat_id(ovra_context* ctx, ovra_tensor* as, ovra_tensor* b, ovra_tensor* ids) {
    OVRA_ASSERT(!ovra_is_transposed(as));
    OVRA_ASSERT(ids->type == OVRA_TYPE_I32);
    OVRA_ASSERT(as->ne[3] == 1);
    OVRA_ASSERT(b->ne[3] == 1);
    OVRA_ASSERT(ids->ne[2] == 1 && ids->ne[3] == 1);
    OVRA_ASSERT(ids->ne[1] == b->ne[2]);
    OVRA_ASSERT(as->ne[0] == b->ne[0]);
    // With ids->ne[0] = 4, b may have 1, 2 or 4 rows; 3 would leave a slot without a matching
    // group.
    OVRA_ASSERT(ids->ne[0] % b->ne[1] == 0);  // b's rows are per slot or shared by groups of slots

    const int64_t ne[4] = {as->ne[1], ids->ne[0], b->ne[2], 1};
    ovra_tensor* result = ovra_new_tensor(ctx, OVRA_TYPE_F32, 4, ne);
    result->op = OVRA_OP_MUL_MAT_ID;
    result->src[0] = as;
    result->src[1] = b;
    result->src[2] = ids;
    return result;
}

ovra_tensor* ovra_out_prod(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b) {
    OVRA_ASSERT(ovra_can_out_prod(a, b));
    OVRA_ASSERT(!ovra_is_transposed(a));

    // Here it is dimension 1 that is summed away, so both results' leading sizes are the operands'
    // ne[0]: a {4, 3} and b {5, 3} give {4, 5}.
    const int64_t ne[4] = {a->ne[0], b->ne[0], b->ne[2], b->ne[3]};
    ovra_tensor* result = ovra_new_tensor(ctx, OVRA_TYPE_F32, 4, ne);
    result->op = OVRA_OP_OUT_PROD;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// The hint lives in slot 1 of a matrix product, beside the precision in slot 0 and the type of
// source 1 in slot 3. A new hint for this op has to keep clear of those.
void ovra_mul_mat_set_fwht(ovra_tensor* a, bool fwht) {
    OVRA_ASSERT(a->op == OVRA_OP_MUL_MAT);
    ovra_set_op_params_i32(a, 1, fwht ? 1 : 0);
}

// Slot of the precision hint, or -1 for nodes that carry none.
static int prec_slot(const ovra_tensor* a) {
    switch (a->op) {
        case OVRA_OP_MUL_MAT:
        case OVRA_OP_MUL_MAT_ID: return 0;
        // Slots 0 to 2 of fused attention hold scale, max_bias and logit_softcap, so the precision
        // comes after them.
        case OVRA_OP_FLASH_ATTN_EXT: return 3;
        default: return -1;
    }
}

// Returns false and leaves the node unchanged when its op has no precision slot, so a caller may
// try it on a node of another kind. The slot comes from prec_slot, which ovra_get_prec uses too;
// the two cannot drift apart.
bool ovra_set_prec(ovra_tensor* a, ovra_prec prec) {
    const int slot = prec_slot(a);
    if (slot < 0) return false;
    ovra_set_op_params_i32(a, (uint32_t)slot, (int32_t)prec);
    return true;
}

ovra_prec ovra_get_prec(const ovra_tensor* a) {
    const int slot = prec_slot(a);
    return slot < 0 ? OVRA_PREC_DEFAULT : (ovra_prec)ovra_get_op_params_i32(a, (uint32_t)slot);
}

// Only source 1 of the two matrix products can carry a type hint, which is why one fixed slot is
// enough and idx need not be stored.
static bool has_src_type_slot(const ovra_tensor* a, int idx) {
    return (a->op == OVRA_OP_MUL_MAT || a->op == OVRA_OP_MUL_MAT_ID) && idx == 1;
}

bool ovra_set_src_type(ovra_tensor* a, int32_t type, int idx) {
    OVRA_ASSERT(idx >= 0 && idx < OVRA_MAX_SRC);
    if (!has_src_type_slot(a, idx)) return false;
    ovra_set_op_params_i32(a, 3, type);
    return true;
}

// A result of 0 is also what a node without the slot gives, so it cannot be told apart from a
// stored 0. An idx outside the source array is an assertion failure, not a 0.
int32_t ovra_get_src_type(const ovra_tensor* a, int idx) {
    OVRA_ASSERT(idx >= 0 && idx < OVRA_MAX_SRC);
    return has_src_type_slot(a, idx) ? ovra_get_op_params_i32(a, 3) : 0;
}

// ---- rotary position embedding ----

ovra_tensor* ovra_rope_impl(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b, ovra_tensor* c, int n_dims,
                            const int sections[4], int mode, int n_ctx_orig, float freq_base, float freq_scale,
                            float ext_factor, float attn_factor, float beta_fast, float beta_slow, bool inplace) {
    // Bit 0 of mode is rejected outright; the remaining bits select the variant.
    OVRA_ASSERT((mode & 1) == 0 && "mode & 1 == 1 is no longer supported");

    OVRA_ASSERT(ovra_is_vector(b));
    OVRA_ASSERT(b->type == OVRA_TYPE_I32);

    // A bit test, not an equality: a mode that contains the MROPE bits along with others counts
    // too. For 10 tokens b then needs 40 positions instead of 10.
    const bool mrope_used = (mode & OVRA_ROPE_TYPE_MROPE) != 0;
    if (mrope_used) {
        OVRA_ASSERT(a->ne[2] * 4 == b->ne[0]);  // four position components per token
    } else {
        OVRA_ASSERT(a->ne[2] == b->ne[0]);
    }

    if (c) {
        OVRA_ASSERT(c->type == OVRA_TYPE_F32);
        // One factor for each pair of rotated dimensions: n_dims = 64 needs at least 32 values.
        OVRA_ASSERT(c->ne[0] >= n_dims / 2);
    }

    ovra_tensor* result = inplace ? ovra_view_tensor(ctx, a) : ovra_ops_new_like(ctx, a);

    // The sixteen slots are written one by one because they mix integers and floats. The positions
    // are a contract with the functions below: ovra_rope_set_n_offs reads slot 2 and writes slot
    // 15, and ovra_rope_uses_rounded_corr_dims reads slot 3.
    ovra_set_op_params_i32(result, 0, 0);
    ovra_set_op_params_i32(result, 1, n_dims);
    ovra_set_op_params_i32(result, 2, mode);
    ovra_set_op_params_i32(result, 3, 0);  // correction range rounded
    ovra_set_op_params_i32(result, 4, n_ctx_orig);
    ovra_set_op_params_f32(result, 5, freq_base);
    ovra_set_op_params_f32(result, 6, freq_scale);
    ovra_set_op_params_f32(result, 7, ext_factor);
    ovra_set_op_params_f32(result, 8, attn_factor);
    ovra_set_op_params_f32(result, 9, beta_fast);
    ovra_set_op_params_f32(result, 10, beta_slow);
    for (int i = 0; i < 4; ++i) {
        // Sections are stored as zeros when the mode is not an mrope one, even if the caller
        // passed some, and also when sections is null.
        ovra_set_op_params_i32(result, 11 + i, (mrope_used && sections) ? sections[i] : 0);
    }
    ovra_set_op_params_i32(result, 15, 0);

    result->op = OVRA_OP_ROPE;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = c;
    return result;
}

ovra_tensor* ovra_rope_ext(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b, ovra_tensor* c, int n_dims, int mode,
                           int n_ctx_orig, float freq_base, float freq_scale, float ext_factor, float attn_factor,
                           float beta_fast, float beta_slow) {
    return ovra_rope_impl(ctx, a, b, c, n_dims, nullptr, mode, n_ctx_orig, freq_base, freq_scale, ext_factor,
                          attn_factor, beta_fast, beta_slow, false);
}

ovra_tensor* ovra_rope_ext_inplace(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b, ovra_tensor* c, int n_dims,
                                   int mode, int n_ctx_orig, float freq_base, float freq_scale, float ext_factor,
                                   float attn_factor, float beta_fast, float beta_slow) {
    return ovra_rope_impl(ctx, a, b, c, n_dims, nullptr, mode, n_ctx_orig, freq_base, freq_scale, ext_factor,
                          attn_factor, beta_fast, beta_slow, true);
}

ovra_tensor* ovra_rope_multi(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b, ovra_tensor* c, int n_dims,
                             const int sections[4], int mode, int n_ctx_orig, float freq_base, float freq_scale,
                             float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    return ovra_rope_impl(ctx, a, b, c, n_dims, sections, mode, n_ctx_orig, freq_base, freq_scale, ext_factor,
                          attn_factor, beta_fast, beta_slow, false);
}

// Builds the forward node first and then changes its op, so the backward node has the same checks,
// sources and slots as the forward one. That is why the two functions below accept both ops.
ovra_tensor* ovra_rope_ext_back(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b, ovra_tensor* c, int n_dims,
                                int mode, int n_ctx_orig, float freq_base, float freq_scale, float ext_factor,
                                float attn_factor, float beta_fast, float beta_slow) {
    ovra_tensor* result = ovra_rope_ext(ctx, a, b, c, n_dims, mode, n_ctx_orig, freq_base, freq_scale, ext_factor,
                                        attn_factor, beta_fast, beta_slow);
    result->op = OVRA_OP_ROPE_BACK;
    return result;
}

// Replaces the offset of 0 that ovra_rope_impl stored. It changes the node itself and returns the
// same pointer, so it can wrap a constructor call.
ovra_tensor* ovra_rope_set_n_offs(ovra_tensor* a, int n_offs) {
    OVRA_ASSERT(a->op == OVRA_OP_ROPE || a->op == OVRA_OP_ROPE_BACK);
    OVRA_ASSERT(n_offs >= 0);
    const int32_t mode = ovra_get_op_params_i32(a, 2);
    OVRA_ASSERT(mode != OVRA_ROPE_TYPE_VISION);  // vision rope always turns the whole row
    ovra_set_op_params_i32(a, 15, n_offs);
    return a;
}

bool ovra_rope_uses_rounded_corr_dims(const ovra_tensor* a) {
    OVRA_ASSERT(a->op == OVRA_OP_ROPE || a->op == OVRA_OP_ROPE_BACK);
    // Zero means rounded, which is what the constructor writes; a node has to be changed
    // explicitly to opt out.
    return ovra_get_op_params_i32(a, 3) == 0;
}

// Dimension whose wavelength turns n_rot times over the original context.
static float rope_yarn_corr_dim(int n_dims, int n_ctx_orig, float n_rot, float base) {
    const float pi = 3.1415927f;
    // Solves n_ctx_orig = n_rot * 2 * pi * base^(2i / n_dims) for i, the index of a rotated pair.
    // With n_dims = 128, n_ctx_orig = 4096 and base = 10000, n_rot = 32 gives about 20.94 and
    // n_rot = 1 about 45.03. base must not be 1, as its logarithm would make the divisor 0.
    return n_dims * logf(n_ctx_orig / (n_rot * 2 * pi)) / (2 * logf(base));
}

void ovra_rope_yarn_corr_dims(int n_dims, int n_ctx_orig, float freq_base, float beta_fast, float beta_slow,
                              bool round, float dims[2]) {
    // More turns mean a shorter wavelength and a lower index, so beta_fast gives the start and
    // beta_slow the end. This relies on beta_fast being the larger of the two.
    float start = rope_yarn_corr_dim(n_dims, n_ctx_orig, beta_fast, freq_base);
    float end = rope_yarn_corr_dim(n_dims, n_ctx_orig, beta_slow, freq_base);
    if (round) {
        // Rounding goes outwards so that the range never shrinks: 20.94 and 45.03 become 20 and
        // 46.
        start = floorf(start);
        end = ceilf(end);
    }
    // The start is bounded from below and the end from above, each on one side only.
    dims[0] = std::max(0.0f, start);
    dims[1] = std::min((float)(n_dims - 1), end);
}

// ---- fused attention ----

ovra_tensor* ovra_flash_attn_ext_impl(ovra_context* ctx, ovra_tensor* q, ovra_tensor* k, ovra_tensor* v,
                                      ovra_tensor* mask, ovra_tensor* kv_rows, float scale, float max_bias,
                                      float logit_softcap) {
    OVRA_ASSERT(ovra_can_mul_mat(k, q));

    // With kv_rows, k and v are a single shared set (ne[3] of 1) and kv_rows names, for each index
    // of q's dimension 3, the rows to use. The mask is then laid out over those chosen rows, so
    // its width must equal kv_rows->ne[0] and it cannot be left out.
    if (kv_rows) {
        OVRA_ASSERT(mask && mask->ne[0] == kv_rows->ne[0]);
        OVRA_ASSERT(kv_rows->type == OVRA_TYPE_I32 && ovra_is_contiguous(kv_rows));
        OVRA_ASSERT(kv_rows->ne[1] == q->ne[3] && kv_rows->ne[2] == 1 && kv_rows->ne[3] == 1);
        OVRA_ASSERT(k->ne[3] == 1);
        OVRA_ASSERT(v->ne[3] == 1);
    } else {
        OVRA_ASSERT(q->ne[3] == k->ne[3]);
        OVRA_ASSERT(q->ne[3] == v->ne[3]);
    }

    if (mask) {
        OVRA_ASSERT(mask->type == OVRA_TYPE_F16);
        OVRA_ASSERT(ovra_is_contiguous(mask));
        // The mask may repeat over heads and over dimension 3: for q with 8 heads, a mask with
        // ne[2] = 1 serves them all.
        OVRA_ASSERT(q->ne[2] % mask->ne[2] == 0);
        OVRA_ASSERT(q->ne[3] % mask->ne[3] == 0);
    }

    if (max_bias > 0.0f) {
        // As in the soft-max, the bias works through the mask and needs one.
        OVRA_ASSERT(mask);
    }

    // Heads before query rows, so that each query row's heads are adjacent.
    const int64_t ne[4] = {v->ne[0], q->ne[2], q->ne[1], q->ne[3]};
    ovra_tensor* result = ovra_new_tensor(ctx, OVRA_TYPE_F32, 4, ne);
    ovra_set_op_params_f32(result, 0, scale);
    ovra_set_op_params_f32(result, 1, max_bias);
    ovra_set_op_params_f32(result, 2, logit_softcap);
    result->op = OVRA_OP_FLASH_ATTN_EXT;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = v;
    result->src[3] = mask;
    result->src[5] = kv_rows;
    return result;
}

ovra_tensor* ovra_flash_attn_ext(ovra_context* ctx, ovra_tensor* q, ovra_tensor* k, ovra_tensor* v,
                                 ovra_tensor* mask, float scale, float max_bias, float logit_softcap) {
    return ovra_flash_attn_ext_impl(ctx, q, k, v, mask, nullptr, scale, max_bias, logit_softcap);
}

ovra_tensor* ovra_flash_attn_ext_kv_rows(ovra_context* ctx, ovra_tensor* q, ovra_tensor* k, ovra_tensor* v,
                                         ovra_tensor* mask, ovra_tensor* kv_rows, float scale, float max_bias,
                                         float logit_softcap) {
    return ovra_flash_attn_ext_impl(ctx, q, k, v, mask, kv_rows, scale, max_bias, logit_softcap);
}

// Works as ovra_soft_max_add_sinks does, but in source slot 4. The count must match ne[2] of q,
// the number of heads, and a second set needs a null call in between.
void ovra_flash_attn_ext_add_sinks(ovra_tensor* a, ovra_tensor* sinks) {
    if (!sinks) {
        a->src[4] = nullptr;
        return;
    }
    OVRA_ASSERT(a->op == OVRA_OP_FLASH_ATTN_EXT);
    OVRA_ASSERT(a->src[4] == NULL);
    OVRA_ASSERT(a->src[0]->ne[2] == sinks->ne[0]);
    OVRA_ASSERT(sinks->type == OVRA_TYPE_F32);
    a->src[4] = sinks;
}

void ovra_flash_attn_ext_set_n_kv_max(ovra_tensor* a, int32_t n_kv_max) {
    OVRA_ASSERT(a->op == OVRA_OP_FLASH_ATTN_EXT);
    OVRA_ASSERT(n_kv_max >= 0);
    // Slot 4 follows the precision hint in slot 3 and comes before the indexed-bias flag in slot
    // 5.
    ovra_set_op_params_i32(a, 4, n_kv_max);
}

// Sets or, with two nulls, removes the indexed bias. The sources and the flag have to be stored
// before the check, because the validator reads them from the node. Passing indices without values
// fails the assertion: the flag is then 0, which requires both sources to be null.
void ovra_flash_attn_ext_set_indexed_bias(ovra_tensor* a, ovra_tensor* values, ovra_tensor* indices) {
    OVRA_ASSERT(a->op == OVRA_OP_FLASH_ATTN_EXT);
    a->src[6] = values;
    a->src[7] = indices;
    ovra_set_op_params_i32(a, 5, values ? 1 : 0);
    OVRA_ASSERT(ovra_validate_flash_attn_ext_indexed_bias(a));
}

bool ovra_flash_attn_ext_has_indexed_bias(const ovra_tensor* a) {
    // The op is tested first because slot 5 means something else elsewhere; in a rope node it
    // holds freq_base.
    return a->op == OVRA_OP_FLASH_ATTN_EXT && ovra_get_op_params_i32(a, 5) != 0;
}

// Checks the flag against the sources and, when a bias is set, the shapes of the whole group. A
// mismatch returns false, so a caller can probe a node; a wrong op still asserts.
bool ovra_validate_flash_attn_ext_indexed_bias(const ovra_tensor* a) {
    OVRA_ASSERT(a->op == OVRA_OP_FLASH_ATTN_EXT);

    const ovra_tensor* values = a->src[6];
    const ovra_tensor* indices = a->src[7];
    if (ovra_get_op_params_i32(a, 5) == 0) {
        return values == nullptr && indices == nullptr;
    }

    const ovra_tensor* q = a->src[0];
    const ovra_tensor* k = a->src[1];
    const ovra_tensor* v = a->src[2];
    const ovra_tensor* mask = a->src[3];
    const ovra_tensor* kv_rows = a->src[5];
    if (!q || !k || !v || !mask || !values || !indices) return false;
    if (mask->type != OVRA_TYPE_F16 || !ovra_is_contiguous(mask)) return false;

    const int64_t n_q = q->ne[1];
    const int64_t n_head = q->ne[2];
    const int64_t n_seq = q->ne[3];
    // The number of attended rows comes from kv_rows when it selects them, otherwise from k
    // itself.
    const int64_t n_kv = kv_rows ? kv_rows->ne[0] : k->ne[1];

    // Stricter than the constructor: the mask must have exactly n_q rows, one plane shared by the
    // heads and its own slice for each sequence.
    if (mask->ne[0] != n_kv || mask->ne[1] != n_q || mask->ne[2] != 1 || mask->ne[3] != n_seq) return false;

    if (kv_rows) {
        if (kv_rows->type != OVRA_TYPE_I32 || !ovra_is_contiguous(kv_rows)) return false;
        if (kv_rows->ne[2] != 1 || kv_rows->ne[3] != 1 || kv_rows->ne[1] != n_seq) return false;
    }

    if (values->type != OVRA_TYPE_F32 || !ovra_is_contiguous(values)) return false;
    if (values->ne[0] <= 0 || values->ne[1] != n_head) return false;
    // Guards the product n_q * n_seq on the next line against overflow. The test for 0 keeps the
    // division valid when there are no query rows.
    if (n_q != 0 && n_seq > INT64_MAX / n_q) return false;
    if (values->ne[2] != n_q * n_seq || values->ne[3] != 1) return false;

    if (indices->type != OVRA_TYPE_I32 || !ovra_is_contiguous(indices)) return false;
    if (indices->ne[2] != 1 || indices->ne[3] != 1) return false;
    // One index for each mask cell, with query rows and sequences flattened together. For n_kv =
    // 256, n_q = 32, n_seq = 2 and 8 heads, indices is {256, 64} and values is {m, 8, 64} for some
    // m above 0.
    if (indices->ne[0] != mask->ne[0] || indices->ne[1] != values->ne[2]) return false;

    return true;
}
