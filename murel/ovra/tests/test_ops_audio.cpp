// Constructors the audio worker builds its decoder and linear-attention layers from:
// sine, direct 2-D convolution, resizing and the short gated-delta-net form.
#include "ops_cases.h"

using namespace ops_test;

TEST(OpsAudio, Accepted) {
    run_accepted({
        {"sin keeps shape and type",
         [](ovra_context* c) {
             auto a = T(c, OVRA_TYPE_F16, 5, 3, 2);
             return Built{ovra_sin(c, a), {a}};
         },
         OVRA_OP_SIN, OVRA_TYPE_F16, {5, 3, 2, 1}, {}},
        {"3x3 conv, padding 1 keeps W and H",
         [](ovra_context* c) {
             // The kernel is {width, height, input channels, output channels}. Its 4 must match
             // the channels of x, and its 8 becomes ne[2] of the result. The width is (10 + 2 - 2
             // - 1) / 1 + 1 = 10.
             auto k = F32(c, 3, 3, 4, 8), x = F32(c, 10, 6, 4, 1);
             return Built{ovra_conv_2d_direct(c, k, x, 1, 1, 1, 1, 1, 1), {k, x}};
         },
         OVRA_OP_CONV_2D, OVRA_TYPE_F32, {10, 6, 8, 1}, {1, 1, 1, 1, 1, 1}},
        {"7x7 conv, padding 3 keeps W and H; F16 kernel, result of the input's type",
         [](ovra_context* c) {
             auto k = T(c, OVRA_TYPE_F16, 7, 7, 2, 3), x = F32(c, 9, 5, 2, 2);
             // Padding 3 offsets the 6 that a 7-wide kernel takes away: (9 + 6 - 6 - 1) / 1 + 1 =
             // 9. The batch of 2 passes through to ne[3].
             return Built{ovra_conv_2d_direct(c, k, x, 1, 1, 3, 3, 1, 1), {k, x}};
         },
         OVRA_OP_CONV_2D, OVRA_TYPE_F32, {9, 5, 3, 2}, {1, 1, 3, 3, 1, 1}},
        {"1x1 conv keeps W and H",
         [](ovra_context* c) {
             auto k = F32(c, 1, 1, 4, 2), x = F32(c, 10, 6, 4);
             return Built{ovra_conv_2d_direct(c, k, x, 1, 1, 0, 0, 1, 1), {k, x}};
         },
         OVRA_OP_CONV_2D, OVRA_TYPE_F32, {10, 6, 2, 1}, {1, 1, 0, 0, 1, 1}},
        {"conv with stride, padding and dilation per axis",
         [](ovra_context* c) {
             // ne0 = (11 + 2 - 2*2 - 1) / 2 + 1 = 5, ne1 = (8 + 0 - 1*1 - 1) / 3 + 1 = 3
             auto k = F32(c, 3, 2, 3, 4), x = F32(c, 11, 8, 3, 1);
             // Arguments and op_params share one order: strides, paddings, dilations, each as a
             // horizontal and vertical pair. The two values of each pair differ, so mixing up the
             // axes would show.
             return Built{ovra_conv_2d_direct(c, k, x, 2, 3, 1, 0, 2, 1), {k, x}};
         },
         OVRA_OP_CONV_2D, OVRA_TYPE_F32, {5, 3, 4, 1}, {2, 3, 1, 0, 2, 1}},
        {"interpolate nearest doubles two axes",
         [](ovra_context* c) {
             auto a = F32(c, 8, 5, 3, 1);
             // The sizes are absolute targets for all four dimensions, not factors.
             return Built{ovra_interpolate(c, a, 16, 10, 3, 1, OVRA_SCALE_MODE_NEAREST), {a}};
         },
         OVRA_OP_UPSCALE, OVRA_TYPE_F32, {16, 10, 3, 1}, {0}},
        {"interpolate bilinear with antialias",
         [](ovra_context* c) {
             auto a = F32(c, 8, 5);
             // The low byte of the mode picks the method, and higher bits are flags: 0x201 is mode
             // 1 plus the antialias flag 0x200. The whole value is stored, flags included.
             return Built{ovra_interpolate(c, a, 4, 3, 1, 1, 0x201), {a}};
         },
         OVRA_OP_UPSCALE, OVRA_TYPE_F32, {4, 3, 1, 1}, {0x201}},
        {"interpolate bicubic aligning corners",
         [](ovra_context* c) {
             auto a = F32(c, 2, 2);
             // Mode 2 with flag 0x100. Going from 2 to 7 also shows that the factor need not be
             // whole.
             return Built{ovra_interpolate(c, a, 7, 7, 1, 1, 0x102), {a}};
         },
         OVRA_OP_UPSCALE, OVRA_TYPE_F32, {7, 7, 1, 1}, {0x102}},
        {"gated delta net keeps K states per sequence",
         [](ovra_context* c) {
             // S_v 4, H 2, 3 tokens, 2 sequences: {4*2, 2*(K*4 + 3)} with K 2
             auto q = F32(c, 4, 2, 3, 2), k = F32(c, 4, 2, 3, 2), v = F32(c, 4, 2, 3, 2);
             // Gate and beta hold one value per head and token. The state is {S_v, S_v, H,
             // sequences}, so one state has 4 * 4 * 2 = 32 values, or S_v = 4 rows of width 8.
             auto g = F32(c, 1, 2, 3, 2), beta = F32(c, 1, 2, 3, 2), s = F32(c, 4, 4, 2, 2);
             // With K = 2, each sequence takes 2 * 4 state rows and 3 token rows, 11 in all, which
             // makes 22 for two sequences.
             return Built{ovra_gated_delta_net(c, q, k, v, g, beta, s, 2), {q, k, v, g, beta, s}};
         },
         OVRA_OP_GATED_DELTA_NET, OVRA_TYPE_F32, {8, 22, 1, 1}, {2}},
    });
}

TEST(OpsAudio, Rejected) {
    // A kernel of 5 on an unpadded width of 3 gives (3 - 4 - 1) / 1 + 1 = -1. The bare antialias
    // flag 0x200 has a low byte of 0, which is nearest, and so fails the bilinear condition.
    run_rejected({
        {"conv channel mismatch",
         [](ovra_context* c) { ovra_conv_2d_direct(c, F32(c, 3, 3, 4, 8), F32(c, 10, 6, 5, 1), 1, 1, 1, 1, 1, 1); },
         "a->ne[2] == b->ne[2]"},
        {"conv zero stride",
         [](ovra_context* c) { ovra_conv_2d_direct(c, F32(c, 3, 3, 4, 8), F32(c, 10, 6, 4, 1), 0, 1, 1, 1, 1, 1); },
         "s0 > 0 && s1 > 0"},
        {"conv kernel wider than the padded input",
         [](ovra_context* c) { ovra_conv_2d_direct(c, F32(c, 5, 1, 1, 1), F32(c, 3, 3, 1, 1), 1, 1, 0, 0, 1, 1); },
         "ne[0] > 0 && ne[1] > 0"},
        {"interpolate mode 3",
         [](ovra_context* c) { ovra_interpolate(c, F32(c, 8, 5), 16, 10, 1, 1, 3); },
         "(mode & 0xFF) < OVRA_SCALE_MODE_COUNT"},
        {"interpolate antialias without bilinear",
         [](ovra_context* c) { ovra_interpolate(c, F32(c, 8, 5), 16, 10, 1, 1, 0x200); },
         "!(mode & OVRA_SCALE_FLAG_ANTIALIAS) || (mode & 0xFF) == OVRA_SCALE_MODE_BILINEAR"},
        {"interpolate an F16 source",
         [](ovra_context* c) { ovra_interpolate(c, T(c, OVRA_TYPE_F16, 8, 5), 16, 10, 1, 1, 0); },
         "a->type == OVRA_TYPE_F32"},
        {"gated delta net without a state to keep",
         [](ovra_context* c) {
             // The tensor shapes fit together for one sequence; only the final K = 0 is out of
             // range.
             ovra_gated_delta_net(c, F32(c, 4, 2, 3, 1), F32(c, 4, 2, 3, 1), F32(c, 4, 2, 3, 1), F32(c, 1, 2, 3, 1),
                                  F32(c, 1, 2, 3, 1), F32(c, 4, 4, 2, 1), 0);
         },
         "K >= 1 && K <= INT32_MAX"},
    });
}
