// Work counts of a small hand-made graph, each node's count worked out by hand.
#include <gtest/gtest.h>

#include <vector>

#include "graph_flops.h"

namespace {

struct GraphCtx {
    std::vector<uint8_t> mem;
    ovra_context* ctx = nullptr;
    GraphCtx() {
        mem.resize(ovra_tensor_overhead() * 64 + ovra_graph_overhead_custom(64, false));
        ctx = ovra_init({mem.size(), mem.data(), true});
    }
    ~GraphCtx() { ovra_free(ctx); }
};

TEST(GraphFlops, CountsProductsConvolutionsAndAttentionOfAHandMadeGraph) {
    GraphCtx g;
    ovra_context* ctx = g.ctx;
    // Two products of 6 x 4 weights by 5 columns (2 * 6 * 4 * 5 = 240 each),
    // one of 3 x 6 weights by 5 columns (180).
    ovra_tensor* w = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, 4, 6);
    ovra_tensor* w2 = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, 6, 3);
    ovra_tensor* x = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, 4, 5);
    ovra_tensor* p = ovra_add(ctx, ovra_mul_mat(ctx, w, x), ovra_mul_mat(ctx, w, x));
    ovra_tensor* p2 = ovra_sin(ctx, ovra_mul_mat(ctx, w2, p));

    // A 3 x 3 kernel from 2 to 4 channels over a padded 7 x 5 image:
    // 2 * 9 * 2 taps for each of 7 * 5 * 4 outputs = 5040.
    ovra_tensor* kernel = ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, 3, 3, 2, 4);
    ovra_tensor* image = ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, 7, 5, 2, 1);
    ovra_tensor* conv = ovra_conv_2d_direct(ctx, kernel, image, 1, 1, 1, 1, 1, 1);

    // 3 query rows, 2 heads, 10 key rows, head sizes 8 (key) and 8 (value):
    // 2 * 3 * 2 * 10 * (8 + 8) = 1920.
    ovra_tensor* q = ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, 8, 3, 2, 1);
    ovra_tensor* k = ovra_new_tensor_4d(ctx, OVRA_TYPE_F16, 8, 10, 2, 1);
    ovra_tensor* v = ovra_new_tensor_4d(ctx, OVRA_TYPE_F16, 8, 10, 2, 1);
    ovra_tensor* att = ovra_flash_attn_ext(ctx, q, k, v, nullptr, 0.35f, 0.0f, 0.0f);

    // State 4 x 4, 3 heads, 5 tokens: 6 * 16 * 3 * 5 = 1440.
    ovra_tensor* gq = ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, 4, 3, 5, 1);
    ovra_tensor* gk = ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, 4, 3, 5, 1);
    ovra_tensor* gv = ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, 4, 3, 5, 1);
    ovra_tensor* gg = ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, 1, 3, 5, 1);
    ovra_tensor* gb = ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, 1, 3, 5, 1);
    ovra_tensor* gs = ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, 4, 4, 3, 1);
    ovra_tensor* gdn = ovra_gated_delta_net(ctx, gq, gk, gv, gg, gb, gs, 1);

    ovra_cgraph* graph = ovra_new_graph_custom(ctx, 64, false);
    for (ovra_tensor* t : {p2, conv, att, gdn}) ovra_build_forward_expand(graph, t);

    const GraphFlops f = count_graph_flops(graph);
    EXPECT_DOUBLE_EQ(f.products, 240.0 + 240.0 + 180.0);
    EXPECT_DOUBLE_EQ(f.convolutions, 5040.0);
    EXPECT_DOUBLE_EQ(f.attention, 1920.0 + 1440.0);
    EXPECT_DOUBLE_EQ(f.total(), 660.0 + 5040.0 + 3360.0);

    // The two 6 x 4 by 5 products together outweigh the 3 x 6 one.
    const ProductShape d = dominant_product(graph);
    EXPECT_EQ(d.m, 6);
    EXPECT_EQ(d.k, 4);
    EXPECT_EQ(d.n, 5);
    EXPECT_DOUBLE_EQ(d.flops, 480.0);
}

TEST(GraphFlops, AGraphWithoutCountedNodesIsZero) {
    GraphCtx g;
    ovra_tensor* x = ovra_new_tensor_2d(g.ctx, OVRA_TYPE_F32, 4, 5);
    ovra_cgraph* graph = ovra_new_graph_custom(g.ctx, 64, false);
    ovra_build_forward_expand(graph, ovra_sin(g.ctx, ovra_add(g.ctx, x, x)));
    EXPECT_DOUBLE_EQ(count_graph_flops(graph).total(), 0.0);
    EXPECT_EQ(dominant_product(graph).m, 0);
}

}  // namespace
