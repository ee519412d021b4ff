// Element-wise, reduction, UNARY, GLU, SCALE and CLAMP constructors.
#include "ops_cases.h"

#include <math.h>

using namespace ops_test;

// Builds one graph node per case and compares what the constructor recorded in it, so the cases
// inspect metadata rather than computed values. In the accepted tables a lambda creates the
// operands and returns the node with its expected sources, and the fields after it give the op,
// type, four extents and leading parameter words. The rejected table pairs a call with the text of
// the condition it must violate. Between the two, separate tests cover families of constructors
// that differ only in a stored kind, the derived xielu parameters, and the data sharing of
// in-place nodes. Float parameters are compared as bit patterns through f2i, because the parameter
// slots hold 32-bit integers.
TEST(OpsElementwise, Accepted) {
    run_accepted({
        {"add tiles b over a",
         [](ovra_context* c) {
             // b has extents {4, 1, 1, 1}, and 4 % 4, 3 % 1 and 2 % 1 are all 0, so it repeats
             // over the 6 rows of a.
             auto a = F32(c, 4, 3, 2), b = F32(c, 4);
             return Built{ovra_add(c, a, b), {a, b}};
         },
         OVRA_OP_ADD, OVRA_TYPE_F32, {4, 3, 2, 1}, {}},
        {"sub keeps a's type",
         [](ovra_context* c) {
             // The operand types differ on purpose: a result that took b's type would be F32
             // instead of F16. b is one value wide, so it broadcasts along dimension 0 while its 3
             // rows match.
             auto a = T(c, OVRA_TYPE_F16, 4, 3), b = F32(c, 1, 3);
             return Built{ovra_sub(c, a, b), {a, b}};
         },
         OVRA_OP_SUB, OVRA_TYPE_F16, {4, 3, 1, 1}, {}},
        {"mul",
         [](ovra_context* c) {
             // Dimensions 1 and 3 broadcast while dimension 2 matches, so the repeat rule has to
             // be applied to each dimension on its own and not just to trailing ones.
             auto a = F32(c, 8, 2, 3, 2), b = F32(c, 8, 1, 3, 1);
             return Built{ovra_mul(c, a, b), {a, b}};
         },
         OVRA_OP_MUL, OVRA_TYPE_F32, {8, 2, 3, 2}, {}},
        {"div",
         [](ovra_context* c) {
             auto a = F32(c, 6), b = F32(c, 6);
             return Built{ovra_div(c, a, b), {a, b}};
         },
         OVRA_OP_DIV, OVRA_TYPE_F32, {6, 1, 1, 1}, {}},
        {"add_id",
         [](ovra_context* c) {
             // ids supplies one row index of b for each of the 2 x 5 rows of a. The 8 rows of b
             // are independent of a's extents; the row width 16 is what must agree.
             auto a = F32(c, 16, 2, 5), b = F32(c, 16, 8), ids = I32(c, 2, 5);
             return Built{ovra_add_id(c, a, b, ids), {a, b, ids}};
         },
         OVRA_OP_ADD_ID, OVRA_TYPE_F32, {16, 2, 5, 1}, {}},
        {"dup",
         [](ovra_context* c) {
             // BF16 makes a result type that was fixed to F32 show up as a mismatch.
             auto a = T(c, OVRA_TYPE_BF16, 3, 2);
             return Built{ovra_dup(c, a), {a}};
         },
         OVRA_OP_DUP, OVRA_TYPE_BF16, {3, 2, 1, 1}, {}},
        {"sqr", [](ovra_context* c) { auto a = F32(c, 3, 2); return Built{ovra_sqr(c, a), {a}}; },
         OVRA_OP_SQR, OVRA_TYPE_F32, {3, 2, 1, 1}, {}},
        {"sqrt", [](ovra_context* c) { auto a = F32(c, 3, 2); return Built{ovra_sqrt(c, a), {a}}; },
         OVRA_OP_SQRT, OVRA_TYPE_F32, {3, 2, 1, 1}, {}},
        {"log", [](ovra_context* c) { auto a = F32(c, 3, 2); return Built{ovra_log(c, a), {a}}; },
         OVRA_OP_LOG, OVRA_TYPE_F32, {3, 2, 1, 1}, {}},
        {"sum is one element of a's type",
         [](ovra_context* c) { auto a = T(c, OVRA_TYPE_F16, 3, 2, 4); return Built{ovra_sum(c, a), {a}}; },
         OVRA_OP_SUM, OVRA_TYPE_F16, {1, 1, 1, 1}, {}},
        {"sum_rows keeps F16",
         [](ovra_context* c) { auto a = T(c, OVRA_TYPE_F16, 7, 3, 2, 2); return Built{ovra_sum_rows(c, a), {a}}; },
         OVRA_OP_SUM_ROWS, OVRA_TYPE_F16, {1, 3, 2, 2}, {}},
        {"mean of F16 is F32",
         [](ovra_context* c) { auto a = T(c, OVRA_TYPE_F16, 7, 3, 2, 2); return Built{ovra_mean(c, a), {a}}; },
         OVRA_OP_MEAN, OVRA_TYPE_F32, {1, 3, 2, 2}, {}},
        {"cumsum", [](ovra_context* c) { auto a = F32(c, 5, 2); return Built{ovra_cumsum(c, a), {a}}; },
         OVRA_OP_CUMSUM, OVRA_TYPE_F32, {5, 2, 1, 1}, {}},
        {"unary with an explicit kind",
         [](ovra_context* c) {
             // The generic entry point takes the kind as an argument, and it must land in
             // parameter slot 0, where the fixed-kind constructors put theirs.
             auto a = F32(c, 5, 2);
             return Built{ovra_unary(c, a, OVRA_UNARY_OP_HARDSWISH), {a}};
         },
         OVRA_OP_UNARY, OVRA_TYPE_F32, {5, 2, 1, 1}, {OVRA_UNARY_OP_HARDSWISH}},
        {"xielu skips the row check",
         [](ovra_context* c) {
             // Transposing {3, 2} gives {2, 3} with elements of a row 12 bytes apart. ovra_unary
             // refuses such a tensor, as the rejected table shows, but xielu must accept it.
             auto a = ovra_transpose(c, F32(c, 3, 2));
             // Slot 1 is softplus(30) + 0.5 and slot 2 is softplus(25). At these sizes softplus(x)
             // exceeds x by less than a float can resolve, about 1e-13 at 30, so the results round
             // to exactly 30.5 and 25 and can be compared bit for bit.
             return Built{ovra_xielu(c, a, 30.0f, 25.0f, 0.5f, 1e-6f), {a}};
         },
         OVRA_OP_UNARY, OVRA_TYPE_F32, {2, 3, 1, 1},
         {OVRA_UNARY_OP_XIELU, f2i(30.5f), f2i(25.0f), f2i(0.5f), f2i(1e-6f)}},
        {"swiglu halves ne0",
         [](ovra_context* c) { auto a = F32(c, 10, 4); return Built{ovra_swiglu(c, a), {a}}; },
         OVRA_OP_GLU, OVRA_TYPE_F32, {5, 4, 1, 1}, {OVRA_GLU_OP_SWIGLU, 0}},
        {"swiglu of an odd width truncates",
         [](ovra_context* c) { auto a = F32(c, 9, 4, 2); return Built{ovra_swiglu(c, a), {a}}; },
         OVRA_OP_GLU, OVRA_TYPE_F32, {4, 4, 2, 1}, {OVRA_GLU_OP_SWIGLU, 0}},
        {"swiglu_split keeps the shape",
         [](ovra_context* c) {
             // With the two halves in separate tensors there is nothing to halve: the width stays
             // 10, where the single-tensor form would give 5. F16 also has to carry through to the
             // result.
             auto a = T(c, OVRA_TYPE_F16, 10, 4), b = T(c, OVRA_TYPE_F16, 10, 4);
             return Built{ovra_swiglu_split(c, a, b), {a, b}};
         },
         OVRA_OP_GLU, OVRA_TYPE_F16, {10, 4, 1, 1}, {OVRA_GLU_OP_SWIGLU, 0}},
        {"split glu accepts a free dimension-1 stride",
         [](ovra_context* c) {
             // Both halves are views of one 16-wide tensor and keep its 64-byte row stride. Each
             // row then has 32 bytes of data followed by a 32-byte gap, which the split form must
             // tolerate because its check leaves the dimension-1 stride free.
             auto base = F32(c, 16, 4);
             auto a = ovra_view_2d(c, base, 8, 4, base->nb[1], 0);
             // The offset of 8 floats, 32 bytes, starts b at the second half of each base row.
             auto b = ovra_view_2d(c, base, 8, 4, base->nb[1], 8 * sizeof(float));
             return Built{ovra_geglu_split(c, a, b), {a, b}};
         },
         OVRA_OP_GLU, OVRA_TYPE_F32, {8, 4, 1, 1}, {OVRA_GLU_OP_GEGLU, 0}},
        {"swiglu_oai stores alpha and limit",
         [](ovra_context* c) {
             auto a = F32(c, 6, 2), b = F32(c, 6, 2);
             // Alpha goes to slot 2 and the limit to slot 3, after the kind and a zero in slot 1.
             return Built{ovra_swiglu_oai(c, a, b, 1.702f, 7.0f), {a, b}};
         },
         OVRA_OP_GLU, OVRA_TYPE_F32, {6, 2, 1, 1}, {OVRA_GLU_OP_SWIGLU_OAI, 0, f2i(1.702f), f2i(7.0f)}},
        {"swiglu_clamp stores the limit in slot 3",
         [](ovra_context* c) {
             auto a = F32(c, 6, 2), b = F32(c, 6, 2);
             // This form has no alpha, so slot 2 must read 0, and the limit keeps the slot it has
             // in swiglu_oai. Code reading the limit can then use one index for both kinds.
             return Built{ovra_swiglu_clamp(c, a, b, 10.0f), {a, b}};
         },
         OVRA_OP_GLU, OVRA_TYPE_F32, {6, 2, 1, 1}, {OVRA_GLU_OP_SWIGLU_CLAMP, 0, 0, f2i(10.0f)}},
        {"scale",
         [](ovra_context* c) { auto a = F32(c, 4, 2); return Built{ovra_scale(c, a, 0.125f), {a}}; },
         OVRA_OP_SCALE, OVRA_TYPE_F32, {4, 2, 1, 1}, {f2i(0.125f), f2i(0.0f)}},
        {"scale_bias",
         [](ovra_context* c) { auto a = F32(c, 4, 2); return Built{ovra_scale_bias(c, a, 2.0f, -1.5f), {a}}; },
         OVRA_OP_SCALE, OVRA_TYPE_F32, {4, 2, 1, 1}, {f2i(2.0f), f2i(-1.5f)}},
        {"clamp",
         [](ovra_context* c) { auto a = F32(c, 4, 2); return Built{ovra_clamp(c, a, -3.0f, 3.0f), {a}}; },
         OVRA_OP_CLAMP, OVRA_TYPE_F32, {4, 2, 1, 1}, {f2i(-3.0f), f2i(3.0f)}},
    });
}

// Checks that each named wrapper stores its own kind. Wrappers of one family share a signature, so
// a table of function pointers drives them, and a wrapper wired to the wrong kind fails on
// parameter slot 0. The kind's printable name labels the case, which tells the entries of a loop
// apart in a failure message.
TEST(OpsElementwise, FixedKindConstructors) {
    using unary_fn = ovra_tensor* (*)(ovra_context*, ovra_tensor*);
    // A new fixed-kind unary constructor needs a row here to be covered, since the loop below
    // visits just what the table lists.
    const struct {
        unary_fn fn;
        ovra_unary_op kind;
    } unary[] = {
        {ovra_abs, OVRA_UNARY_OP_ABS},         {ovra_sgn, OVRA_UNARY_OP_SGN},
        {ovra_neg, OVRA_UNARY_OP_NEG},         {ovra_step, OVRA_UNARY_OP_STEP},
        {ovra_tanh, OVRA_UNARY_OP_TANH},       {ovra_relu, OVRA_UNARY_OP_RELU},
        {ovra_sigmoid, OVRA_UNARY_OP_SIGMOID}, {ovra_gelu, OVRA_UNARY_OP_GELU},
        {ovra_silu, OVRA_UNARY_OP_SILU},       {ovra_exp, OVRA_UNARY_OP_EXP},
        {ovra_softplus, OVRA_UNARY_OP_SOFTPLUS}, {ovra_gelu_erf, OVRA_UNARY_OP_GELU_ERF},
        {ovra_ceil, OVRA_UNARY_OP_CEIL},       {ovra_round, OVRA_UNARY_OP_ROUND},
    };
    for (const auto& u : unary) {
        ovra_context* ctx = new_ctx();
        // F16 input with F16 expected shows that the wrappers take the result type from a.
        ovra_tensor* a = T(ctx, OVRA_TYPE_F16, 6, 3);
        // The builder field is null because the node is built right here and handed over as the
        // second argument.
        expect_node({ovra_unary_op_name(u.kind), nullptr, OVRA_OP_UNARY, OVRA_TYPE_F16, {6, 3, 1, 1}, {u.kind}},
                    Built{u.fn(ctx, a), {a}});
        // The node and its operands were created in ctx, so it can be freed only after expect_node
        // has finished with them.
        ovra_free(ctx);
    }

    // The single-tensor GLU wrappers have the same signature as the unary ones, so unary_fn serves
    // for both.
    const struct {
        unary_fn fn;
        ovra_glu_op kind;
    } glu[] = {
        {ovra_reglu, OVRA_GLU_OP_REGLU},
        {ovra_geglu, OVRA_GLU_OP_GEGLU},
        {ovra_swiglu, OVRA_GLU_OP_SWIGLU},
        {ovra_geglu_erf, OVRA_GLU_OP_GEGLU_ERF},
    };
    using split_fn = ovra_tensor* (*)(ovra_context*, ovra_tensor*, ovra_tensor*);
    // The split wrappers store the same kinds as the single-tensor ones. What distinguishes the
    // nodes is the second source and the width of the result.
    const struct {
        split_fn fn;
        ovra_glu_op kind;
    } glu_split[] = {
        {ovra_reglu_split, OVRA_GLU_OP_REGLU},
        {ovra_geglu_split, OVRA_GLU_OP_GEGLU},
        {ovra_swiglu_split, OVRA_GLU_OP_SWIGLU},
        {ovra_geglu_erf_split, OVRA_GLU_OP_GEGLU_ERF},
    };
    for (const auto& g : glu) {
        ovra_context* ctx = new_ctx();
        // A width of 8 must come out as 4, because one tensor holds both halves.
        ovra_tensor* a = F32(ctx, 8, 3);
        expect_node({ovra_glu_op_name(g.kind), nullptr, OVRA_OP_GLU, OVRA_TYPE_F32, {4, 3, 1, 1}, {g.kind, 0}},
                    Built{g.fn(ctx, a), {a}});
        ovra_free(ctx);
    }
    for (const auto& g : glu_split) {
        ovra_context* ctx = new_ctx();
        // Here 8 is already the width of one half, so the result keeps {8, 3}.
        ovra_tensor* a = F32(ctx, 8, 3);
        ovra_tensor* b = F32(ctx, 8, 3);
        expect_node({ovra_glu_op_name(g.kind), nullptr, OVRA_OP_GLU, OVRA_TYPE_F32, {8, 3, 1, 1}, {g.kind, 0}},
                    Built{g.fn(ctx, a, b), {a, b}});
        ovra_free(ctx);
    }
}

// Complements the xielu case of the accepted table, where the arguments are so large that
// softplus(x) equals x in float. With small arguments, storing an argument unchanged is visible:
// slot 1 would be 0.25 instead of about 0.943.
TEST(OpsElementwise, XieluSoftplusOfSmallAlpha) {
    ovra_context* ctx = new_ctx();
    ovra_tensor* r = ovra_xielu(ctx, F32(ctx, 4), 0.0f, 1.5f, 0.25f, 1e-6f);
    // softplus(0) = ln 2; softplus(1.5) = log1p(e^1.5) = 1.7014132
    EXPECT_FLOAT_EQ(i2f(r->op_params[1]), 0.69314718f + 0.25f);
    // The third argument is added to slot 1 but not to slot 2. The comparison allows a few units
    // in the last place, since exp and log functions may round differently between math libraries.
    EXPECT_FLOAT_EQ(i2f(r->op_params[2]), 1.7014132f);
    ovra_free(ctx);
}

// Checks both sides of in-place behaviour: the in-place node is a view on a's memory, and the
// ordinary add of the same operands is not.
TEST(OpsElementwise, InplaceAddWritesIntoA) {
    // The pointer comparisons below need tensors with real data, hence the argument that the
    // metadata-only tests leave at its default.
    ovra_context* ctx = new_ctx(false);
    // The name is set before the node is built because the view derives its own from it: "x"
    // becomes "x (view)".
    ovra_tensor* a = ovra_set_name(F32(ctx, 4, 3), "x");
    ovra_tensor* b = F32(ctx, 4);
    ovra_tensor* r = ovra_add_inplace(ctx, a, b);
    // The last field is the expected node name. a is still listed as source 0 even though the
    // result also points to it through view_src.
    expect_node({"add_inplace", nullptr, OVRA_OP_ADD, OVRA_TYPE_F32, {4, 3, 1, 1}, {}, "x (view)"},
                Built{r, {a, b}});
    EXPECT_EQ(r->view_src, a);
    // Without this stop, two null pointers would satisfy the equality on the next line.
    ASSERT_NE(a->data, nullptr);
    EXPECT_EQ(r->data, a->data);

    // The out-of-place form gets its own data.
    ovra_tensor* s = ovra_add(ctx, a, b);
    EXPECT_EQ(s->view_src, nullptr);
    EXPECT_NE(s->data, a->data);
    ovra_free(ctx);
}

// The strings are the constructors' own condition texts, with their parameter names in them, so
// rewording a check in the library means changing the string here. Operands not under test are
// kept valid, because an earlier failing check would report a different text.
TEST(OpsElementwise, Rejected) {
    // Repeating goes one way, from b to a. A b of width 3 fails against 4 because 4 % 3 is 1, and
    // a b larger than a fails too: widths 4 and 8 leave 4 % 8 = 4.
    run_rejected({
        {"b does not tile a", [](ovra_context* c) { ovra_add(c, F32(c, 4, 3, 2), F32(c, 3)); },
         "ovra_can_repeat(b, a)"},
        {"in place too", [](ovra_context* c) { ovra_add_inplace(c, F32(c, 4, 3), F32(c, 4, 2)); },
         "ovra_can_repeat(b, a)"},
        {"sub", [](ovra_context* c) { ovra_sub(c, F32(c, 4), F32(c, 8)); }, "ovra_can_repeat(b, a)"},
        {"mul", [](ovra_context* c) { ovra_mul(c, F32(c, 4, 2), F32(c, 4, 3)); }, "ovra_can_repeat(b, a)"},
        {"div", [](ovra_context* c) { ovra_div(c, F32(c, 4), F32(c, 4, 2)); }, "ovra_can_repeat(b, a)"},
        {"add_id row width", [](ovra_context* c) { ovra_add_id(c, F32(c, 16, 2, 5), F32(c, 8, 8), I32(c, 2, 5)); },
         "a->ne[0] == b->ne[0]"},
        {"add_id ids rows", [](ovra_context* c) { ovra_add_id(c, F32(c, 16, 2, 5), F32(c, 16, 8), I32(c, 3, 5)); },
         "a->ne[1] == ids->ne[0]"},
        {"add_id ids tokens",
         [](ovra_context* c) { ovra_add_id(c, F32(c, 16, 2, 5), F32(c, 16, 8), I32(c, 2, 4)); },
         "a->ne[2] == ids->ne[1]"},
        {"add_id ids type",
         [](ovra_context* c) { ovra_add_id(c, F32(c, 16, 2, 5), F32(c, 16, 8), T(c, OVRA_TYPE_I64, 2, 5)); },
         "ids->type == OVRA_TYPE_I32"},
        {"cumsum of F16", [](ovra_context* c) { ovra_cumsum(c, T(c, OVRA_TYPE_F16, 4)); },
         "a->type == OVRA_TYPE_F32"},
        {"unary of a transposed view", [](ovra_context* c) { ovra_unary(c, ovra_transpose(c, F32(c, 3, 2)), OVRA_UNARY_OP_ABS); },
         "ovra_is_contiguous_rows(a)"},
        {"silu of a transposed view", [](ovra_context* c) { ovra_silu(c, ovra_transpose(c, F32(c, 3, 2))); },
         "ovra_is_contiguous_rows(a)"},
        {"glu of a permuted tensor",
         [](ovra_context* c) { ovra_swiglu(c, ovra_permute(c, F32(c, 4, 3, 2), 0, 2, 1, 3)); },
         "ovra_is_contiguous_1(a)"},
        {"split glu with a permuted b",
         [](ovra_context* c) {
             // Permuting {4, 3, 2} gives {4, 2, 3}, the same shape as a, so the shape check cannot
             // be what fails. The strides of dimensions 1 and 2 are now 48 and 16 bytes, out of
             // order, and that breaks the contiguity condition for b.
             ovra_swiglu_split(c, F32(c, 4, 2, 3), ovra_permute(c, F32(c, 4, 3, 2), 0, 2, 1, 3));
         },
         "ovra_is_contiguous_1(b)"},
        {"split glu of different shapes", [](ovra_context* c) { ovra_reglu_split(c, F32(c, 8, 3), F32(c, 8, 2)); },
         "ovra_are_same_shape(a, b)"},
        {"split glu of different types",
         [](ovra_context* c) { ovra_swiglu_split(c, F32(c, 8, 3), T(c, OVRA_TYPE_F16, 8, 3)); },
         "a->type == b->type"},
        {"scale of a transposed view", [](ovra_context* c) { ovra_scale(c, ovra_transpose(c, F32(c, 3, 2)), 2.0f); },
         "ovra_is_contiguous_rows(a)"},
        {"scale_bias too",
         [](ovra_context* c) { ovra_scale_bias(c, ovra_transpose(c, F32(c, 3, 2)), 2.0f, 1.0f); },
         "ovra_is_contiguous_rows(a)"},
    });
}
