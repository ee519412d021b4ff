// Matrix-product constructors and the hints stored on product and attention nodes.
#include "ops_cases.h"

using namespace ops_test;

// Checks the shapes, types and sources that the matrix-product constructors record, the operand
// combinations they refuse, and the optional hints written into a finished node. The products
// share dimension 0 of their operands and the outer product shares dimension 1, and the extents
// are mostly distinct so that a mixed-up dimension shows. The hints test works on one context and
// builds up state: later checks rely on values that earlier setters left in the parameter slots.
TEST(OpsMatmul, Accepted) {
    run_accepted({
        {"mul_mat broadcasts a's batches",
         [](ovra_context* c) {
             // The shared row width is 64. The batches of a repeat over those of b, as 8 % 4 and 3
             // % 1 are 0, giving {32, 7, 8, 3}. The result is F32 although a is quantized.
             auto a = T(c, OVRA_TYPE_Q4_0, 64, 32, 4), b = F32(c, 64, 7, 8, 3);
             return Built{ovra_mul_mat(c, a, b), {a, b}};
         },
         OVRA_OP_MUL_MAT, OVRA_TYPE_F32, {32, 7, 8, 3}, {}},
        {"mul_mat with a transposed b",
         [](ovra_context* c) {
             // The transpose turns {3, 5} into {5, 3}, whose width fits a. A transposed tensor is
             // refused as the first operand but allowed as the second.
             auto a = F32(c, 5, 6), b = ovra_transpose(c, F32(c, 3, 5));
             return Built{ovra_mul_mat(c, a, b), {a, b}};
         },
         OVRA_OP_MUL_MAT, OVRA_TYPE_F32, {6, 3, 1, 1}, {}},
        {"mul_mat_id with one row per token",
         [](ovra_context* c) {
             // Two expert slots per token share the single input row, as 2 % 1 is 0. The result
             // has a row for each slot, {128, 2, 5}, not for each input row.
             auto as = T(c, OVRA_TYPE_F16, 64, 128, 8), b = F32(c, 64, 1, 5), ids = I32(c, 2, 5);
             return Built{ovra_mul_mat_id(c, as, b, ids), {as, b, ids}};
         },
         OVRA_OP_MUL_MAT_ID, OVRA_TYPE_F32, {128, 2, 5, 1}, {}},
        {"mul_mat_id with one row per slot",
         [](ovra_context* c) {
             // The other end of the same rule: with 4 rows for 4 slots, each slot has a row of its
             // own.
             auto as = F32(c, 64, 128, 8), b = F32(c, 64, 4, 5), ids = I32(c, 4, 5);
             return Built{ovra_mul_mat_id(c, as, b, ids), {as, b, ids}};
         },
         OVRA_OP_MUL_MAT_ID, OVRA_TYPE_F32, {128, 4, 5, 1}, {}},
        {"out_prod",
         [](ovra_context* c) {
             // The shared dimension is 9, and the two widths 6 and 4 form the result matrix. The 2
             // batches of a repeat over the 4 of b, and its single outer batch over 3.
             auto a = F32(c, 6, 9, 2), b = F32(c, 4, 9, 4, 3);
             return Built{ovra_out_prod(c, a, b), {a, b}};
         },
         OVRA_OP_OUT_PROD, OVRA_TYPE_F32, {6, 4, 4, 3}, {}},
    });
}

// The transposed first operands are square, 8 x 8, 64 x 64 and 9 x 9, so their shapes still fit
// after the transpose and just the stride order is wrong.
TEST(OpsMatmul, Rejected) {
    // For the divisibility cases, 6 batches over 4 leave 6 % 4 = 2, and 2 slots over 3 input rows
    // leave 2 % 3 = 2. The hint accessors check their index before use, at both ends of the range.
    run_rejected({
        {"mul_mat batches do not divide",
         [](ovra_context* c) { ovra_mul_mat(c, F32(c, 64, 32, 4), F32(c, 64, 7, 6)); }, "ovra_can_mul_mat(a, b)"},
        {"mul_mat row widths differ", [](ovra_context* c) { ovra_mul_mat(c, F32(c, 64, 32), F32(c, 32, 7)); },
         "ovra_can_mul_mat(a, b)"},
        {"mul_mat of a transposed a",
         [](ovra_context* c) { ovra_mul_mat(c, ovra_transpose(c, F32(c, 8, 8)), F32(c, 8, 3)); },
         "!ovra_is_transposed(a)"},
        {"mul_mat_id of a transposed as",
         [](ovra_context* c) { ovra_mul_mat_id(c, ovra_transpose(c, F32(c, 64, 64, 8)), F32(c, 64, 1, 5), I32(c, 2, 5)); },
         "!ovra_is_transposed(as)"},
        {"mul_mat_id ids type",
         [](ovra_context* c) { ovra_mul_mat_id(c, F32(c, 64, 128, 8), F32(c, 64, 1, 5), F32(c, 2, 5)); },
         "ids->type == OVRA_TYPE_I32"},
        {"mul_mat_id 4-D experts",
         [](ovra_context* c) { ovra_mul_mat_id(c, F32(c, 64, 128, 8, 2), F32(c, 64, 1, 5), I32(c, 2, 5)); },
         "as->ne[3] == 1"},
        {"mul_mat_id 4-D input",
         [](ovra_context* c) { ovra_mul_mat_id(c, F32(c, 64, 128, 8), F32(c, 64, 1, 5, 2), I32(c, 2, 5)); },
         "b->ne[3] == 1"},
        {"mul_mat_id 3-D ids",
         [](ovra_context* c) { ovra_mul_mat_id(c, F32(c, 64, 128, 8), F32(c, 64, 1, 5), I32(c, 2, 5, 2)); },
         "ids->ne[2] == 1 && ids->ne[3] == 1"},
        {"mul_mat_id token counts differ",
         [](ovra_context* c) { ovra_mul_mat_id(c, F32(c, 64, 128, 8), F32(c, 64, 1, 5), I32(c, 2, 4)); },
         "ids->ne[1] == b->ne[2]"},
        {"mul_mat_id row widths differ",
         [](ovra_context* c) { ovra_mul_mat_id(c, F32(c, 64, 128, 8), F32(c, 32, 1, 5), I32(c, 2, 5)); },
         "as->ne[0] == b->ne[0]"},
        {"mul_mat_id input rows do not divide the slots",
         [](ovra_context* c) { ovra_mul_mat_id(c, F32(c, 64, 128, 8), F32(c, 64, 3, 5), I32(c, 2, 5)); },
         "ids->ne[0] % b->ne[1] == 0"},
        {"out_prod shared dimension", [](ovra_context* c) { ovra_out_prod(c, F32(c, 6, 9), F32(c, 4, 8)); },
         "ovra_can_out_prod(a, b)"},
        {"out_prod of a transposed a",
         [](ovra_context* c) { ovra_out_prod(c, ovra_transpose(c, F32(c, 9, 9)), F32(c, 4, 9)); },
         "!ovra_is_transposed(a)"},
        {"fwht on another op", [](ovra_context* c) { ovra_mul_mat_set_fwht(ovra_add(c, F32(c, 4), F32(c, 4)), true); },
         "a->op == OVRA_OP_MUL_MAT"},
        {"src type index above the slots",
         [](ovra_context* c) { ovra_get_src_type(ovra_mul_mat(c, F32(c, 4, 2), F32(c, 4, 3)), 10); },
         "idx >= 0 && idx < OVRA_MAX_SRC"},
        {"negative src type index",
         [](ovra_context* c) { ovra_set_src_type(ovra_mul_mat(c, F32(c, 4, 2), F32(c, 4, 3)), 15, -1); },
         "idx >= 0 && idx < OVRA_MAX_SRC"},
    });
}

// The setters report through their return value whether the op has a place for the hint. Where it
// has none, they must leave the parameters alone, since the same slots hold other values on other
// ops.
TEST(OpsMatmul, Hints) {
    ovra_context* ctx = new_ctx();
    ovra_tensor* mm = ovra_mul_mat(ctx, F32(ctx, 16, 4), F32(ctx, 16, 3));
    ovra_tensor* mm_id = ovra_mul_mat_id(ctx, F32(ctx, 16, 8, 4), F32(ctx, 16, 1, 3), I32(ctx, 2, 3));
    // The three floats occupy slots 0 to 2 of an attention node, which is why its precision cannot
    // use slot 0 as the products do.
    ovra_tensor* fa = ovra_flash_attn_ext(ctx, F32(ctx, 16, 3, 2), F32(ctx, 16, 8, 2), F32(ctx, 16, 8, 2), nullptr,
                                          1.0f, 0.0f, 0.0f);
    ovra_tensor* sm = ovra_soft_max(ctx, F32(ctx, 8, 2));

    EXPECT_EQ(ovra_get_prec(mm), OVRA_PREC_DEFAULT);
    EXPECT_TRUE(ovra_set_prec(mm, OVRA_PREC_F32));
    EXPECT_EQ(mm->op_params[0], 10);
    EXPECT_EQ(ovra_get_prec(mm), OVRA_PREC_F32);

    // The cast shows that the value is stored and returned as given.
    EXPECT_TRUE(ovra_set_prec(mm_id, (ovra_prec)15));
    EXPECT_EQ(mm_id->op_params[0], 15);
    EXPECT_EQ(ovra_get_prec(mm_id), 15);

    // Attention keeps its precision after the three float parameters.
    EXPECT_TRUE(ovra_set_prec(fa, OVRA_PREC_F32));
    EXPECT_EQ(fa->op_params[3], 10);
    // Slot 0 must still hold the scale. A setter that treated attention like a product would have
    // overwritten it.
    EXPECT_EQ(fa->op_params[0], f2i(1.0f));
    EXPECT_EQ(ovra_get_prec(fa), OVRA_PREC_F32);

    // Slot 0 of a soft-max node is its scale, so a precision written there would change the
    // result. The copy covers 16 words, 64 bytes, to catch a stray write to any of them.
    int32_t before[16];
    memcpy(before, sm->op_params, sizeof(before));
    EXPECT_FALSE(ovra_set_prec(sm, OVRA_PREC_F32));
    EXPECT_EQ(memcmp(before, sm->op_params, sizeof(before)), 0);
    EXPECT_EQ(ovra_get_prec(sm), OVRA_PREC_DEFAULT);

    // Only operand 1 of a product has a type slot.
    EXPECT_TRUE(ovra_set_src_type(mm, 15, 1));
    EXPECT_EQ(mm->op_params[3], 15);
    EXPECT_EQ(ovra_get_src_type(mm, 1), 15);
    EXPECT_TRUE(ovra_set_src_type(mm_id, 10, 1));
    EXPECT_EQ(ovra_get_src_type(mm_id, 1), 10);
    // Operand 0 has no slot, so the setter refuses and the getter answers 0, even though slot 3 of
    // this node holds 15 for operand 1.
    EXPECT_FALSE(ovra_set_src_type(mm, 10, 0));
    EXPECT_EQ(ovra_get_src_type(mm, 0), 0);
    EXPECT_FALSE(ovra_set_src_type(fa, 10, 1));
    EXPECT_EQ(fa->op_params[3], 10);
    // Slot 3 of the attention node holds the precision 10, so an answer of 0 shows that the getter
    // looks at the op before it reads the slot.
    EXPECT_EQ(ovra_get_src_type(fa, 1), 0);
    EXPECT_EQ(ovra_get_src_type(sm, 0), 0);

    // Slot 1 is still 0 after the precision went to slot 0 and the operand type to slot 3, so the
    // three hints do not disturb one another.
    EXPECT_EQ(mm->op_params[1], 0);
    ovra_mul_mat_set_fwht(mm, true);
    EXPECT_EQ(mm->op_params[1], 1);
    // Passing false has to write 0 back, so the hint can be withdrawn.
    ovra_mul_mat_set_fwht(mm, false);
    EXPECT_EQ(mm->op_params[1], 0);
    ovra_free(ctx);
}
