// Operator constructors for window operations: im2col and the 1-D convolutions
// built on it, 1-D and 2-D pooling, and zero padding.
#include "ovra-ops-impl.h"

// Lays the windows of b out as columns: dimension 0 holds one flattened window of a's size,
// dimension 1 runs over the window positions. The element type of the result comes from dst_type
// alone, not from a or b. In the 1-D form s1, p1 and d1 have no part in the shape, so the 1-D
// callers pass 0 for them.
ovra_tensor* ovra_im2col(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b, int s0, int s1, int p0, int p1, int d0,
                         int d1, bool is_2D, ovra_type dst_type) {
    if (is_2D) {
        OVRA_ASSERT(a->ne[2] == b->ne[2]);  // channels
    } else {
        OVRA_ASSERT(b->ne[1] == a->ne[1]);
        // Dimension 2 of b is the 1-D batch and the result's ne[3] is fixed at 1, so a fourth
        // dimension would have no place to go.
        OVRA_ASSERT(b->ne[3] == 1);
    }
    // A zero stride would divide by zero below.
    OVRA_ASSERT(s0 > 0);
    OVRA_ASSERT(!is_2D || s1 > 0);

    // A dilated window spans d * (k - 1) + 1 elements. With b 10 wide, a 3 wide, p0 = 1, d0 = 2
    // and s0 = 2, OW is (10 + 2 - 4 - 1) / 2 + 1 = 4. OH must stay behind the is_2D test, because
    // s1 may be 0 in 1-D.
    const int64_t OH = is_2D ? (b->ne[1] + 2 * (int64_t)p1 - (int64_t)d1 * (a->ne[1] - 1) - 1) / s1 + 1 : 0;
    const int64_t OW = (b->ne[0] + 2 * (int64_t)p0 - (int64_t)d0 * (a->ne[0] - 1) - 1) / s0 + 1;

    OVRA_ASSERT((!is_2D || OH > 0) && "b too small compared to a");
    OVRA_ASSERT((OW > 0) && "b too small compared to a");

    int64_t ne[4];
    if (is_2D) {
        ne[0] = a->ne[2] * a->ne[1] * a->ne[0];
        ne[1] = OW;
        ne[2] = OH;
        ne[3] = b->ne[3];
    } else {
        ne[0] = a->ne[1] * a->ne[0];
        ne[1] = OW;
        ne[2] = b->ne[2];
        ne[3] = 1;
    }

    ovra_tensor* result = ovra_new_tensor(ctx, dst_type, 4, ne);
    const int32_t params[] = {s0, s1, p0, p1, d0, d1, is_2D ? 1 : 0};
    ovra_set_op_params(result, params, sizeof(params));
    result->op = OVRA_OP_IM2COL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// im2col rows are F16, except for BF16 kernels, whose products want F32 columns.
static ovra_type col_type_for(const ovra_tensor* kernel) {
    return kernel->type == OVRA_TYPE_BF16 ? OVRA_TYPE_F32 : OVRA_TYPE_F16;
}

// Convolution as one matrix product of window columns and flattened filters, padded by half the
// kernel. With s = 1 and d = 1 an odd kernel keeps the length: K = 3 over 10 elements gives p = 1
// and 10 outputs. An even one adds an element: K = 4 gives p = 2 and 11.
ovra_tensor* ovra_conv_1d_ph(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b, int s, int d) {
    const int p = (int)(a->ne[0] / 2);
    ovra_tensor* col = ovra_im2col(ctx, a, b, s, 0, p, 0, d, 0, false, col_type_for(a));  // {K*C_in, OW, N}

    // Positions and batch are folded into one dimension so that a single product covers them. In
    // its result the position runs fastest, then N, then C_out, so the reshape below has to name N
    // before C_out and leave the swap to the permute.
    ovra_tensor* prod = ovra_mul_mat(ctx, ovra_reshape_2d(ctx, col, col->ne[0], col->ne[2] * col->ne[1]),
                                     ovra_reshape_2d(ctx, a, a->ne[0] * a->ne[1], a->ne[2]));  // {OW*N, C_out}
    prod = ovra_reshape_3d(ctx, prod, col->ne[1], col->ne[2], a->ne[2]);                   // {OW, N, C_out}
    return ovra_cont(ctx, ovra_permute(ctx, prod, 0, 2, 1, 3));                            // {OW, C_out, N}
}

ovra_tensor* ovra_conv_1d_dw_ph(ovra_context* ctx, ovra_tensor* a, ovra_tensor* b, int s, int d) {
    // One input channel per filter: channels move to dimension 2 to pair with the kernel's.
    ovra_tensor* in = ovra_reshape_4d(ctx, b, b->ne[0], 1, b->ne[1], b->ne[2]);
    ovra_tensor* col = ovra_im2col(ctx, a, in, s, 0, (int)(a->ne[0] / 2), 0, d, 0, false, col_type_for(a));
    // col is {K, OW, C} and a is {K, 1, C}, so each channel meets its own filter. The reshape
    // drops the middle 1 to give {OW, C}; b's dimension 2 has to be 1, since ovra_im2col asserts
    // it.
    ovra_tensor* prod = ovra_mul_mat(ctx, col, a);  // {OW, 1, C}
    return ovra_reshape_3d(ctx, prod, prod->ne[0], prod->ne[2], 1);
}

ovra_tensor* ovra_pool_1d(ovra_context* ctx, ovra_tensor* a, ovra_op_pool op, int k0, int s0, int p0) {
    OVRA_ASSERT(s0 > 0);
    // The cast truncates after the 1 is added, so a window that does not fit gives 0 and trips the
    // assertion: 2 elements, k0 = 3, s0 = 2 and no padding give -0.5 + 1 = 0.5, cut to 0.
    const int64_t ne[4] = {
        (int64_t)((2 * (float)p0 + (float)a->ne[0] - (float)k0) / (float)s0 + 1),
        a->ne[1],
        a->ne[2],
        a->ne[3],
    };
    OVRA_ASSERT(ne[0] > 0);

    ovra_tensor* result = ovra_new_tensor(ctx, OVRA_TYPE_F32, 4, ne);
    const int32_t params[] = {(int32_t)op, k0, s0, p0};
    ovra_set_op_params(result, params, sizeof(params));
    result->op = OVRA_OP_POOL_1D;
    result->src[0] = a;
    return result;
}

ovra_tensor* ovra_pool_2d(ovra_context* ctx, ovra_tensor* a, ovra_op_pool op, int k0, int k1, int s0, int s1,
                          float p0, float p1) {
    OVRA_ASSERT(s0 > 0);
    OVRA_ASSERT(s1 > 0);
    // Fractional padding counts in the shape: 5 elements with k0 = 2, s0 = 2 and p0 = 0.5 give (5
    // + 1 - 2) / 2 + 1 = 3, where p0 = 0 gives 2.
    const int64_t ne[4] = {
        (int64_t)(((float)a->ne[0] + 2 * p0 - (float)k0) / (float)s0 + 1),
        (int64_t)(((float)a->ne[1] + 2 * p1 - (float)k1) / (float)s1 + 1),
        a->ne[2],
        a->ne[3],
    };
    OVRA_ASSERT(ne[0] > 0);
    OVRA_ASSERT(ne[1] > 0);

    ovra_tensor* result = ovra_new_tensor(ctx, OVRA_TYPE_F32, 4, ne);
    // The kernels take whole-element padding.
    const int32_t params[] = {(int32_t)op, k0, k1, s0, s1, (int32_t)p0, (int32_t)p1};
    ovra_set_op_params(result, params, sizeof(params));
    result->op = OVRA_OP_POOL_2D;
    result->src[0] = a;
    return result;
}

// Each dimension grows by its own leading (lp) and trailing (rp) amount: ne[0] = 5 with lp0 = 1
// and rp0 = 2 becomes 8. The amounts are stored in pairs, dimension 0 first.
ovra_tensor* ovra_pad_ext(ovra_context* ctx, ovra_tensor* a, int lp0, int rp0, int lp1, int rp1, int lp2, int rp2,
                          int lp3, int rp3) {
    ovra_tensor* result = ovra_new_tensor_4d(ctx, a->type, a->ne[0] + lp0 + rp0, a->ne[1] + lp1 + rp1,
                                             a->ne[2] + lp2 + rp2, a->ne[3] + lp3 + rp3);
    const int32_t params[] = {lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3, 0};
    ovra_set_op_params(result, params, sizeof(params));
    result->op = OVRA_OP_PAD;
    result->src[0] = a;
    return result;
}

// Pads at the end of each dimension only, so the elements of a keep their indices.
ovra_tensor* ovra_pad(ovra_context* ctx, ovra_tensor* a, int p0, int p1, int p2, int p3) {
    return ovra_pad_ext(ctx, a, 0, p0, 0, p1, 0, p2, 0, p3);
}
