// Operator constructors for element-wise arithmetic, the UNARY and GLU families,
// SCALE and CLAMP. They record nodes only; the backends compute them.
#include "ovra-ops-impl.h"

#include <math.h>

// ---- binary arithmetic ----

static ovra_tensor* binary_impl(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b, ovra_op op, bool inplace) {
    OVRA_ASSERT(ovra_can_repeat(b, a));
    ovra_tensor* result = inplace ? ovra_view_tensor(ctx, a) : ovra_ops_new_like(ctx, a);
    result->op = op;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

ovra_tensor* ovra_add(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b) {
    return binary_impl(ctx, a, b, OVRA_OP_ADD, false);
}

ovra_tensor* ovra_add_inplace(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b) {
    return binary_impl(ctx, a, b, OVRA_OP_ADD, true);
}

ovra_tensor* ovra_sub(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b) {
    return binary_impl(ctx, a, b, OVRA_OP_SUB, false);
}

ovra_tensor* ovra_mul(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b) {
    return binary_impl(ctx, a, b, OVRA_OP_MUL, false);
}

ovra_tensor* ovra_div(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b) {
    return binary_impl(ctx, a, b, OVRA_OP_DIV, false);
}

ovra_tensor* ovra_add_id(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b, ovra_tensor* ids) {
    OVRA_ASSERT(a->ne[0] == b->ne[0]);
    OVRA_ASSERT(a->ne[1] == ids->ne[0]);
    OVRA_ASSERT(a->ne[2] == ids->ne[1]);
    OVRA_ASSERT(ids->type == OVRA_TYPE_I32);

    ovra_tensor* result = ovra_ops_new_like(ctx, a);
    result->op = OVRA_OP_ADD_ID;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = ids;
    return result;
}

// ---- simple operations and reductions ----

static ovra_tensor* simple_impl(ovra_context* ctx, ovra_tensor* a, ovra_op op) {
    ovra_tensor* result = ovra_ops_new_like(ctx, a);
    result->op = op;
    result->src[0] = a;
    return result;
}

ovra_tensor* ovra_dup(ovra_context* ctx, ovra_tensor* a) { return simple_impl(ctx, a, OVRA_OP_DUP); }
ovra_tensor* ovra_sqr(ovra_context* ctx, ovra_tensor* a) { return simple_impl(ctx, a, OVRA_OP_SQR); }
ovra_tensor* ovra_sqrt(ovra_context* ctx, ovra_tensor* a) { return simple_impl(ctx, a, OVRA_OP_SQRT); }
ovra_tensor* ovra_log(ovra_context* ctx, ovra_tensor* a) { return simple_impl(ctx, a, OVRA_OP_LOG); }

ovra_tensor* ovra_sum(ovra_context* ctx, ovra_tensor* a) {
    ovra_tensor* result = ovra_new_tensor_1d(ctx, a->type, 1);
    result->op = OVRA_OP_SUM;
    result->src[0] = a;
    return result;
}

ovra_tensor* ovra_sum_rows(ovra_context* ctx, ovra_tensor* a) {
    const int64_t ne[4] = {1, a->ne[1], a->ne[2], a->ne[3]};
    ovra_tensor* result = ovra_new_tensor(ctx, a->type, 4, ne);
    result->op = OVRA_OP_SUM_ROWS;
    result->src[0] = a;
    return result;
}

ovra_tensor* ovra_mean(ovra_context* ctx, ovra_tensor* a) {
    const int64_t ne[4] = {1, a->ne[1], a->ne[2], a->ne[3]};
    ovra_tensor* result = ovra_new_tensor(ctx, OVRA_TYPE_F32, 4, ne);
    result->op = OVRA_OP_MEAN;
    result->src[0] = a;
    return result;
}

ovra_tensor* ovra_cumsum(ovra_context* ctx, ovra_tensor* a) {
    OVRA_ASSERT(a->type == OVRA_TYPE_F32);
    return simple_impl(ctx, a, OVRA_OP_CUMSUM);
}

// ---- UNARY family ----

static ovra_tensor* unary_node(ovra_context* ctx, ovra_tensor* a, ovra_unary_op op) {
    ovra_tensor* result = ovra_ops_new_like(ctx, a);
    ovra_set_op_params_i32(result, 0, (int32_t)op);
    result->op = OVRA_OP_UNARY;
    result->src[0] = a;
    return result;
}

ovra_tensor* ovra_unary(ovra_context* ctx, ovra_tensor* a, ovra_unary_op op) {
    OVRA_ASSERT(ovra_is_contiguous_rows(a));
    return unary_node(ctx, a, op);
}

ovra_tensor* ovra_abs(ovra_context* ctx, ovra_tensor* a) { return ovra_unary(ctx, a, OVRA_UNARY_OP_ABS); }
ovra_tensor* ovra_sgn(ovra_context* ctx, ovra_tensor* a) { return ovra_unary(ctx, a, OVRA_UNARY_OP_SGN); }
ovra_tensor* ovra_neg(ovra_context* ctx, ovra_tensor* a) { return ovra_unary(ctx, a, OVRA_UNARY_OP_NEG); }
ovra_tensor* ovra_step(ovra_context* ctx, ovra_tensor* a) { return ovra_unary(ctx, a, OVRA_UNARY_OP_STEP); }
ovra_tensor* ovra_tanh(ovra_context* ctx, ovra_tensor* a) { return ovra_unary(ctx, a, OVRA_UNARY_OP_TANH); }
ovra_tensor* ovra_relu(ovra_context* ctx, ovra_tensor* a) { return ovra_unary(ctx, a, OVRA_UNARY_OP_RELU); }
ovra_tensor* ovra_sigmoid(ovra_context* ctx, ovra_tensor* a) { return ovra_unary(ctx, a, OVRA_UNARY_OP_SIGMOID); }
ovra_tensor* ovra_gelu(ovra_context* ctx, ovra_tensor* a) { return ovra_unary(ctx, a, OVRA_UNARY_OP_GELU); }
ovra_tensor* ovra_silu(ovra_context* ctx, ovra_tensor* a) { return ovra_unary(ctx, a, OVRA_UNARY_OP_SILU); }
ovra_tensor* ovra_exp(ovra_context* ctx, ovra_tensor* a) { return ovra_unary(ctx, a, OVRA_UNARY_OP_EXP); }
ovra_tensor* ovra_softplus(ovra_context* ctx, ovra_tensor* a) { return ovra_unary(ctx, a, OVRA_UNARY_OP_SOFTPLUS); }
ovra_tensor* ovra_gelu_erf(ovra_context* ctx, ovra_tensor* a) { return ovra_unary(ctx, a, OVRA_UNARY_OP_GELU_ERF); }
ovra_tensor* ovra_ceil(ovra_context* ctx, ovra_tensor* a) { return ovra_unary(ctx, a, OVRA_UNARY_OP_CEIL); }
ovra_tensor* ovra_round(ovra_context* ctx, ovra_tensor* a) { return ovra_unary(ctx, a, OVRA_UNARY_OP_ROUND); }

// Above 20, log1p(exp(x)) rounds to x in single precision; the cut-off also keeps exp finite.
static float softplus_f32(float x) { return x > 20.0f ? x : log1pf(expf(x)); }

ovra_tensor* ovra_xielu(ovra_context* ctx, ovra_tensor* a, float alpha_n, float alpha_p, float beta, float eps) {
    // Unlike ovra_unary, any row layout is accepted.
    ovra_tensor* result = unary_node(ctx, a, OVRA_UNARY_OP_XIELU);
    ovra_set_op_params_f32(result, 1, softplus_f32(alpha_n) + beta);
    ovra_set_op_params_f32(result, 2, softplus_f32(alpha_p));
    ovra_set_op_params_f32(result, 3, beta);
    ovra_set_op_params_f32(result, 4, eps);
    return result;
}

// ---- GLU family ----

ovra_tensor* ovra_glu_impl(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b, ovra_glu_op op, bool swapped) {
    OVRA_ASSERT(ovra_is_contiguous_1(a));

    int64_t ne[4] = {a->ne[0], a->ne[1], a->ne[2], a->ne[3]};
    if (b) {
        OVRA_ASSERT(ovra_is_contiguous_1(b));
        OVRA_ASSERT(ovra_are_same_shape(a, b));
        OVRA_ASSERT(a->type == b->type);
    } else {
        ne[0] = a->ne[0] / 2;  // each row holds both halves
    }

    ovra_tensor* result = ovra_new_tensor(ctx, a->type, 4, ne);
    ovra_set_op_params_i32(result, 0, (int32_t)op);
    ovra_set_op_params_i32(result, 1, swapped ? 1 : 0);
    result->op = OVRA_OP_GLU;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

ovra_tensor* ovra_reglu(ovra_context* ctx, ovra_tensor* a) {
    return ovra_glu_impl(ctx, a, nullptr, OVRA_GLU_OP_REGLU, false);
}
ovra_tensor* ovra_reglu_split(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b) {
    return ovra_glu_impl(ctx, a, b, OVRA_GLU_OP_REGLU, false);
}
ovra_tensor* ovra_geglu(ovra_context* ctx, ovra_tensor* a) {
    return ovra_glu_impl(ctx, a, nullptr, OVRA_GLU_OP_GEGLU, false);
}
ovra_tensor* ovra_geglu_split(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b) {
    return ovra_glu_impl(ctx, a, b, OVRA_GLU_OP_GEGLU, false);
}
ovra_tensor* ovra_swiglu(ovra_context* ctx, ovra_tensor* a) {
    return ovra_glu_impl(ctx, a, nullptr, OVRA_GLU_OP_SWIGLU, false);
}
ovra_tensor* ovra_swiglu_split(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b) {
    return ovra_glu_impl(ctx, a, b, OVRA_GLU_OP_SWIGLU, false);
}
ovra_tensor* ovra_geglu_erf(ovra_context* ctx, ovra_tensor* a) {
    return ovra_glu_impl(ctx, a, nullptr, OVRA_GLU_OP_GEGLU_ERF, false);
}
ovra_tensor* ovra_geglu_erf_split(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b) {
    return ovra_glu_impl(ctx, a, b, OVRA_GLU_OP_GEGLU_ERF, false);
}

ovra_tensor* ovra_swiglu_oai(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b, float alpha, float limit) {
    ovra_tensor* result = ovra_glu_impl(ctx, a, b, OVRA_GLU_OP_SWIGLU_OAI, false);
    ovra_set_op_params_f32(result, 2, alpha);
    ovra_set_op_params_f32(result, 3, limit);
    return result;
}

ovra_tensor* ovra_swiglu_clamp(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b, float limit) {
    ovra_tensor* result = ovra_glu_impl(ctx, a, b, OVRA_GLU_OP_SWIGLU_CLAMP, false);
    ovra_set_op_params_f32(result, 3, limit);
    return result;
}

// ---- SCALE and CLAMP ----

ovra_tensor* ovra_scale_impl(ovra_context* ctx, ovra_tensor* a, float s, float b, bool inplace) {
    OVRA_ASSERT(ovra_is_contiguous_rows(a));
    ovra_tensor* result = inplace ? ovra_view_tensor(ctx, a) : ovra_ops_new_like(ctx, a);
    ovra_set_op_params_f32(result, 0, s);
    ovra_set_op_params_f32(result, 1, b);
    result->op = OVRA_OP_SCALE;
    result->src[0] = a;
    return result;
}

ovra_tensor* ovra_scale(ovra_context* ctx, ovra_tensor* a, float s) { return ovra_scale_impl(ctx, a, s, 0.0f, false); }

ovra_tensor* ovra_scale_bias(ovra_context* ctx, ovra_tensor* a, float s, float b) {
    return ovra_scale_impl(ctx, a, s, b, false);
}

ovra_tensor* ovra_clamp(ovra_context* ctx, ovra_tensor* a, float min, float max) {
    ovra_tensor* result = ovra_ops_new_like(ctx, a);
    ovra_set_op_params_f32(result, 0, min);
    ovra_set_op_params_f32(result, 1, max);
    result->op = OVRA_OP_CLAMP;
    result->src[0] = a;
    return result;
}
