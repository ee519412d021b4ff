// im2col, composite 1-D convolution, pooling and padding constructors.
#include "ops_cases.h"

using namespace ops_test;

TEST(OpsConv, Accepted) {
    run_accepted({
        {"1-D im2col",
         [](ovra_context* c) {
             // A column gathers the kernel width times the input channels, 3 * 4 = 12 values, and
             // there is one per output position: (10 + 2 - 2 - 1) / 1 + 1 = 10. In 1-D the batch
             // sits in ne[2] of x.
             auto k = T(c, OVRA_TYPE_F16, 3, 4), x = F32(c, 10, 4, 2);
             // The result type is the caller's choice and is not taken from the inputs. The
             // closing 0 in op_params is the 2-D flag.
             return Built{ovra_im2col(c, k, x, 1, 0, 1, 0, 1, 0, false, OVRA_TYPE_F16), {k, x}};
         },
         OVRA_OP_IM2COL, OVRA_TYPE_F16, {12, 10, 2, 1}, {1, 0, 1, 0, 1, 0, 0}},
        {"1-D im2col with stride and dilation",
         [](ovra_context* c) {
             // OW = (20 + 0 - 2*(5-1) - 1) / 3 + 1 = 4
             auto k = F32(c, 5, 2), x = F32(c, 20, 2);
             // The vertical stride may be 0 here because it is only checked in 2-D. The division
             // rounds down: 11 / 3 gives 3, plus 1 is 4.
             return Built{ovra_im2col(c, k, x, 3, 0, 0, 0, 2, 0, false, OVRA_TYPE_F32), {k, x}};
         },
         OVRA_OP_IM2COL, OVRA_TYPE_F32, {10, 4, 1, 1}, {3, 0, 0, 0, 2, 0, 0}},
        {"2-D im2col",
         [](ovra_context* c) {
             // OW = (9 + 2 - 2 - 1) / 2 + 1 = 5, OH = (7 + 0 - 2 - 1) / 1 + 1 = 5
             auto k = T(c, OVRA_TYPE_F16, 3, 3, 4, 16), x = F32(c, 9, 7, 4, 2);
             // Columns are 3 * 3 * 4 = 36 long. The kernel's 16 output channels do not show in the
             // result, since im2col only rearranges the input.
             return Built{ovra_im2col(c, k, x, 2, 1, 1, 0, 1, 1, true, OVRA_TYPE_F16), {k, x}};
         },
         OVRA_OP_IM2COL, OVRA_TYPE_F16, {36, 5, 5, 2}, {2, 1, 1, 0, 1, 1, 1}},
        {"pool_1d",
         [](ovra_context* c) {
             // OW = (2*1 + 10 - 3) / 2 + 1 = 5.5 -> 5
             auto a = F32(c, 10, 3, 2);
             return Built{ovra_pool_1d(c, a, OVRA_OP_POOL_AVG, 3, 2, 1), {a}};
         },
         OVRA_OP_POOL_1D, OVRA_TYPE_F32, {5, 3, 2, 1}, {OVRA_OP_POOL_AVG, 3, 2, 1}},
        {"pool_2d truncates a fractional padding",
         [](ovra_context* c) {
             // OW = (7 + 1 - 2) / 2 + 1 = 4, OH = (5 + 0 - 1) / 1 + 1 = 5
             auto a = T(c, OVRA_TYPE_F16, 7, 5, 3);
             // The shape uses the padding before truncation: 2 * 0.5 adds 1 to the width and gives
             // 4. With the stored value 0 it would be (7 - 2) / 2 + 1 = 3.5, cut to 3.
             return Built{ovra_pool_2d(c, a, OVRA_OP_POOL_MAX, 2, 1, 2, 1, 0.5f, 0.0f), {a}};
         },
         OVRA_OP_POOL_2D, OVRA_TYPE_F32, {4, 5, 3, 1}, {OVRA_OP_POOL_MAX, 2, 1, 2, 1, 0, 0}},
        {"pool_2d with padding on both axes",
         [](ovra_context* c) {
             // OW = (8 + 2 - 3) / 3 + 1 = 3.33 -> 3, OH = (6 + 4 - 3) / 2 + 1 = 4.5 -> 4
             auto a = F32(c, 8, 6);
             return Built{ovra_pool_2d(c, a, OVRA_OP_POOL_AVG, 3, 3, 3, 2, 1.0f, 2.0f), {a}};
         },
         OVRA_OP_POOL_2D, OVRA_TYPE_F32, {3, 4, 1, 1}, {OVRA_OP_POOL_AVG, 3, 3, 3, 2, 1, 2}},
        {"pad appends after each dimension",
         [](ovra_context* c) { auto a = F32(c, 3, 2); return Built{ovra_pad(c, a, 1, 0, 0, 2), {a}}; },
         OVRA_OP_PAD, OVRA_TYPE_F32, {4, 2, 1, 3}, {0, 1, 0, 0, 0, 0, 0, 2, 0}},
        {"pad_ext before and after",
         [](ovra_context* c) {
             auto a = T(c, OVRA_TYPE_F16, 3, 2, 2);
             // The arguments are before and after pairs per dimension: 3 + 1 + 2 = 6, 2 + 3 + 0 =
             // 5, 2 + 0 + 1 = 3 and 1 + 2 + 2 = 5. Plain pad fills only the second of each pair.
             return Built{ovra_pad_ext(c, a, 1, 2, 3, 0, 0, 1, 2, 2), {a}};
         },
         OVRA_OP_PAD, OVRA_TYPE_F16, {6, 5, 3, 5}, {1, 2, 3, 0, 0, 1, 2, 2, 0}},
    });
}

TEST(OpsConv, Conv1dHalfPadding) {
    ovra_context* ctx = new_ctx();
    ovra_tensor* k = ovra_set_name(T(ctx, OVRA_TYPE_F16, 5, 4, 8), "w");
    ovra_tensor* x = F32(ctx, 100, 4, 1);
    // Half padding is 5 / 2 = 2 on each side, so at stride 1 the length stays (100 + 4 - 4 - 1) /
    // 1 + 1 = 100.
    ovra_tensor* r = ovra_conv_1d_ph(ctx, k, x, 1, 1);

    EXPECT_EQ(r->op, OVRA_OP_CONT);
    EXPECT_EQ(r->type, OVRA_TYPE_F32);
    EXPECT_EQ(r->ne[0], 100);
    EXPECT_EQ(r->ne[1], 8);
    EXPECT_EQ(r->ne[2], 1);
    EXPECT_EQ(r->ne[3], 1);
    EXPECT_TRUE(ovra_is_contiguous(r));

    // cont <- permute <- reshape <- mul_mat(reshaped columns, reshaped kernel) <- im2col(kernel, input)
    ovra_tensor* perm = r->src[0];
    ASSERT_EQ(perm->op, OVRA_OP_PERMUTE);
    // Two steps down, because the reshape lies between the permute and the product.
    ovra_tensor* prod = perm->src[0]->src[0];
    ASSERT_EQ(prod->op, OVRA_OP_MUL_MAT);
    EXPECT_EQ(prod->ne[0], 100);
    EXPECT_EQ(prod->ne[1], 8);
    ovra_tensor* col = prod->src[0]->src[0];
    ASSERT_EQ(col->op, OVRA_OP_IM2COL);
    EXPECT_EQ(col->type, OVRA_TYPE_F16);
    EXPECT_EQ(col->src[0], k);
    EXPECT_EQ(col->src[1], x);
    const std::vector<int32_t> params = {1, 0, 2, 0, 1, 0, 0};  // stride, half padding K/2, dilation
    for (size_t i = 0; i < params.size(); ++i) EXPECT_EQ(col->op_params[i], params[i]) << i;
    EXPECT_EQ(prod->src[1]->src[0], k);
    // The kernel is flattened to 5 * 4 = 20 values for each of its 8 output channels. That is also
    // the length of an im2col column, which the product needs.
    EXPECT_EQ(prod->src[1]->ne[0], 20);
    EXPECT_EQ(prod->src[1]->ne[1], 8);

    // Stride 2 over a batch of 3; a BF16 kernel takes F32 columns.
    ovra_tensor* kb = T(ctx, OVRA_TYPE_BF16, 3, 4, 6);
    ovra_tensor* r2 = ovra_conv_1d_ph(ctx, kb, F32(ctx, 9, 4, 3), 2, 1);
    EXPECT_EQ(r2->ne[0], 5);  // (9 + 2 - 2 - 1) / 2 + 1
    EXPECT_EQ(r2->ne[1], 6);
    EXPECT_EQ(r2->ne[2], 3);
    // The five hops from the final cont go through permute, reshape, mul_mat and reshape to
    // im2col.
    EXPECT_EQ(r2->src[0]->src[0]->src[0]->src[0]->src[0]->type, OVRA_TYPE_F32);
    ovra_free(ctx);
}

TEST(OpsConv, DepthwiseConv1dHalfPadding) {
    ovra_context* ctx = new_ctx();
    ovra_tensor* k = F32(ctx, 3, 1, 16);
    ovra_tensor* x = F32(ctx, 50, 16);
    // The padding is 3 / 2 = 1 whatever the dilation, so with dilation 2 the length shrinks from
    // 50 to 48.
    ovra_tensor* r = ovra_conv_1d_dw_ph(ctx, k, x, 1, 2);  // OW = (50 + 2 - 4 - 1) / 1 + 1 = 48

    EXPECT_EQ(r->op, OVRA_OP_RESHAPE);
    EXPECT_EQ(r->type, OVRA_TYPE_F32);
    EXPECT_EQ(r->ne[0], 48);
    EXPECT_EQ(r->ne[1], 16);
    EXPECT_EQ(r->ne[2], 1);
    ovra_tensor* prod = r->src[0];
    ASSERT_EQ(prod->op, OVRA_OP_MUL_MAT);
    // Unlike in the full convolution, the kernel enters without a reshape: {3, 1, 16} already
    // lines up with the columns {3, 48, 16}, channel by channel in ne[2].
    EXPECT_EQ(prod->src[1], k);
    ovra_tensor* col = prod->src[0];
    ASSERT_EQ(col->op, OVRA_OP_IM2COL);
    // The columns are F16 even though kernel and input are both F32.
    EXPECT_EQ(col->type, OVRA_TYPE_F16);
    EXPECT_EQ(col->ne[0], 3);
    EXPECT_EQ(col->ne[1], 48);
    EXPECT_EQ(col->ne[2], 16);
    EXPECT_EQ(col->op_params[2], 1);  // padding K/2
    EXPECT_EQ(col->op_params[4], 2);  // dilation
    ovra_tensor* in = col->src[1];
    // The input is viewed as 16 batch entries of one channel each, which keeps im2col from mixing
    // channels in a column.
    ASSERT_EQ(in->op, OVRA_OP_RESHAPE);
    EXPECT_EQ(in->src[0], x);
    EXPECT_EQ(in->ne[1], 1);
    EXPECT_EQ(in->ne[2], 16);
    ovra_free(ctx);
}

TEST(OpsConv, Rejected) {
    // Size conditions fail at zero already: length 4 under a kernel of 3 with dilation 2 gives (4
    // - 4 - 1) / 1 + 1 = 0, and a pool window of 6 on 3 + 2 padded values also gives 0.
    run_rejected({
        {"1-D im2col channels",
         [](ovra_context* c) { ovra_im2col(c, F32(c, 3, 4), F32(c, 10, 3), 1, 0, 1, 0, 1, 0, false, OVRA_TYPE_F16); },
         "b->ne[1] == a->ne[1]"},
        {"1-D im2col 4-D input",
         [](ovra_context* c) {
             ovra_im2col(c, F32(c, 3, 4), F32(c, 10, 4, 2, 2), 1, 0, 1, 0, 1, 0, false, OVRA_TYPE_F16);
         },
         "b->ne[3] == 1"},
        {"2-D im2col channels",
         [](ovra_context* c) {
             // In 2-D the channels are in ne[2] of both tensors, 4 against 3 here, whereas 1-D
             // compares ne[1].
             ovra_im2col(c, F32(c, 3, 3, 4, 8), F32(c, 9, 9, 3), 1, 1, 0, 0, 1, 1, true, OVRA_TYPE_F16);
         },
         "a->ne[2] == b->ne[2]"},
        {"input shorter than the dilated kernel",
         [](ovra_context* c) { ovra_im2col(c, F32(c, 3, 4), F32(c, 4, 4), 1, 0, 0, 0, 2, 0, false, OVRA_TYPE_F16); },
         "(OW > 0) && \"b too small compared to a\""},
        {"input lower than the kernel",
         [](ovra_context* c) {
             // The width is fine at 9 - 3 + 1 = 7, but the height comes to 4 - 5 + 1 = 0.
             ovra_im2col(c, F32(c, 3, 5, 4, 8), F32(c, 9, 4, 4), 1, 1, 0, 0, 1, 1, true, OVRA_TYPE_F16);
         },
         "(!is_2D || OH > 0) && \"b too small compared to a\""},
        {"zero stride",
         [](ovra_context* c) { ovra_im2col(c, F32(c, 3, 4), F32(c, 10, 4), 0, 0, 1, 0, 1, 0, false, OVRA_TYPE_F16); },
         "s0 > 0"},
        {"zero vertical stride in 2-D",
         [](ovra_context* c) {
             // The horizontal stride is valid, so only the vertical one fails, and only because
             // the 2-D flag is set.
             ovra_im2col(c, F32(c, 3, 3, 4, 8), F32(c, 9, 9, 4), 1, 0, 0, 0, 1, 1, true, OVRA_TYPE_F16);
         },
         "!is_2D || s1 > 0"},
        {"conv_1d_ph channels", [](ovra_context* c) { ovra_conv_1d_ph(c, F32(c, 5, 4, 8), F32(c, 100, 3), 1, 1); },
         "b->ne[1] == a->ne[1]"},
        {"pool_1d window wider than the padded input",
         [](ovra_context* c) { ovra_pool_1d(c, F32(c, 3, 2), OVRA_OP_POOL_MAX, 6, 1, 1); }, "ne[0] > 0"},
        {"pool_1d zero stride", [](ovra_context* c) { ovra_pool_1d(c, F32(c, 8), OVRA_OP_POOL_MAX, 2, 0, 0); },
         "s0 > 0"},
        {"pool_2d window wider", [](ovra_context* c) { ovra_pool_2d(c, F32(c, 3, 8), OVRA_OP_POOL_AVG, 5, 2, 1, 1, 0, 0); },
         "ne[0] > 0"},
        {"pool_2d window higher", [](ovra_context* c) { ovra_pool_2d(c, F32(c, 8, 3), OVRA_OP_POOL_AVG, 2, 5, 1, 1, 0, 0); },
         "ne[1] > 0"},
        {"pool_2d zero vertical stride",
         [](ovra_context* c) { ovra_pool_2d(c, F32(c, 8, 8), OVRA_OP_POOL_AVG, 2, 2, 1, 0, 0, 0); }, "s1 > 0"},
    });
}
