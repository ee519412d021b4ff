// Rotary position embedding constructors and the correction range.
#include "ops_cases.h"

#include <math.h>

using namespace ops_test;

namespace {

// The float settings shared by the cases, in slot order 5..10.
const float kBase = 10000.0f, kScale = 0.25f, kExt = 1.0f, kAttn = 1.5f, kFast = 32.0f, kSlow = 1.0f;

// Lays out the 16 integer parameter slots a rope node is expected to carry: n_dims in slot 1, mode
// in 2, n_ctx_orig in 4, the six floats in 5 to 10 and the sections in 11 to 14. Slots 0, 3 and 15
// are expected to be zero on a new node; NodeAccessors below writes to 3 and 15.
std::vector<int32_t> rope_params(int n_dims, int mode, int n_ctx_orig, std::array<int, 4> sections = {0, 0, 0, 0}) {
    return {0,           n_dims,      mode,        0,           n_ctx_orig,  f2i(kBase),  f2i(kScale), f2i(kExt),
            f2i(kAttn),  f2i(kFast),  f2i(kSlow),  sections[0], sections[1], sections[2], sections[3], 0};
}

// Holds n_ctx_orig at 4096 and passes the shared floats, so a case varies just the tensors, n_dims
// and the mode. A null f means no frequency factors, and the node then lists two sources instead
// of three.
ovra_tensor* rope(ovra_context* c, ovra_tensor* a, ovra_tensor* b, ovra_tensor* f, int n_dims, int mode) {
    return ovra_rope_ext(c, a, b, f, n_dims, mode, 4096, kBase, kScale, kExt, kAttn, kFast, kSlow);
}

}  // namespace

TEST(OpsRope, Accepted) {
    static const int sections[4] = {16, 24, 24, 0};
    run_accepted({
        {"normal mode",
         [](ovra_context* c) {
             // The 7 positions match a->ne[2], the token dimension, not the row width or the 32 in
             // the middle.
             auto a = F32(c, 128, 32, 7), b = I32(c, 7);
             return Built{rope(c, a, b, nullptr, 128, OVRA_ROPE_TYPE_NORMAL), {a, b}};
         },
         OVRA_OP_ROPE, OVRA_TYPE_F32, {128, 32, 7, 1}, rope_params(128, 0, 4096)},
        {"neox mode with frequency factors",
         [](ovra_context* c) {
             // With n_dims 64 the factors need at least 64 / 2 = 32 entries, so 32 is the smallest
             // accepted length. n_dims may be less than the row width of 128, and the result keeps
             // the F16 type of a.
             auto a = T(c, OVRA_TYPE_F16, 128, 8, 7), b = I32(c, 7), f = F32(c, 32);
             return Built{rope(c, a, b, f, 64, OVRA_ROPE_TYPE_NEOX), {a, b, f}};
         },
         OVRA_OP_ROPE, OVRA_TYPE_F16, {128, 8, 7, 1}, rope_params(64, 2, 4096)},
        {"multi-section needs four positions per token",
         [](ovra_context* c) {
             // 7 tokens times 4 positions each gives the 28 entries.
             auto a = F32(c, 128, 8, 7), b = I32(c, 28);
             return Built{ovra_rope_multi(c, a, b, nullptr, 128, sections, OVRA_ROPE_TYPE_MROPE, 4096, kBase, kScale,
                                          kExt, kAttn, kFast, kSlow),
                          {a, b}};
         },
         OVRA_OP_ROPE, OVRA_TYPE_F32, {128, 8, 7, 1}, rope_params(128, 8, 4096, {16, 24, 24, 0})},
        {"interleaved multi-section",
         [](ovra_context* c) {
             // The expected mode 40 is 32 + 8, so it contains the bit that makes up mode 8 and
             // falls under the same rule: 3 tokens need 12 positions.
             auto a = F32(c, 128, 8, 3), b = I32(c, 12);
             return Built{ovra_rope_multi(c, a, b, nullptr, 128, sections, OVRA_ROPE_TYPE_IMROPE, 4096, kBase,
                                          kScale, kExt, kAttn, kFast, kSlow),
                          {a, b}};
         },
         OVRA_OP_ROPE, OVRA_TYPE_F32, {128, 8, 3, 1}, rope_params(128, 40, 4096, {16, 24, 24, 0})},
        {"sections are ignored without the multi-section bit",
         [](ovra_context* c) {
             // Mode 2 lacks the 8 bit, so one position per token is right here. The sections are
             // still passed in, yet slots 11 to 14 must stay zero. The context length of 2048
             // differs from the other cases and shows that slot 4 follows the argument.
             auto a = F32(c, 128, 8, 7), b = I32(c, 7);
             return Built{ovra_rope_multi(c, a, b, nullptr, 128, sections, OVRA_ROPE_TYPE_NEOX, 2048, kBase, kScale,
                                          kExt, kAttn, kFast, kSlow),
                          {a, b}};
         },
         OVRA_OP_ROPE, OVRA_TYPE_F32, {128, 8, 7, 1}, rope_params(128, 2, 2048)},
        {"backward form keeps the parameters",
         [](ovra_context* c) {
             // The op alone tells the backward node from the forward one; the slot layout is the
             // same, which lets the accessors tested below work on both.
             auto a = F32(c, 64, 4, 5), b = I32(c, 5);
             return Built{ovra_rope_ext_back(c, a, b, nullptr, 64, OVRA_ROPE_TYPE_NEOX, 4096, kBase, kScale, kExt,
                                             kAttn, kFast, kSlow),
                          {a, b}};
         },
         OVRA_OP_ROPE_BACK, OVRA_TYPE_F32, {64, 4, 5, 1}, rope_params(64, 2, 4096)},
        {"in place",
         [](ovra_context* c) {
             // The source is named because the in-place result is a view whose name is built from
             // it, here "q (view)".
             auto a = ovra_set_name(F32(c, 64, 4, 5), "q"), b = I32(c, 5);
             return Built{ovra_rope_ext_inplace(c, a, b, nullptr, 64, 0, 4096, kBase, kScale, kExt, kAttn, kFast,
                                                kSlow),
                          {a, b}};
         },
         OVRA_OP_ROPE, OVRA_TYPE_F32, {64, 4, 5, 1}, rope_params(64, 0, 4096), "q (view)"},
    });
}

// Checks the helpers that read or change the parameter slots of a finished node, once on a forward
// and once on a backward rope.
TEST(OpsRope, NodeAccessors) {
    ovra_context* ctx = new_ctx();
    static const int sections[4] = {8, 8, 8, 8};
    ovra_tensor* mrope = ovra_rope_multi(ctx, F32(ctx, 64, 2, 3), I32(ctx, 12), nullptr, 64, sections,
                                         OVRA_ROPE_TYPE_MROPE, 4096, kBase, 1, 0, 1, kFast, kSlow);
    // True because slot 3 is still zero; the end of this test shows that setting it turns the
    // answer to false.
    EXPECT_TRUE(ovra_rope_uses_rounded_corr_dims(mrope));
    // The setter changes the node in place and returns the same pointer, so the call can wrap a
    // constructor, as the Rejected cases do. The value lands in slot 15.
    EXPECT_EQ(ovra_rope_set_n_offs(mrope, 16), mrope);
    EXPECT_EQ(mrope->op_params[15], 16);
    EXPECT_EQ(mrope->op_params[1], 64);  // n_dims untouched

    ovra_tensor* back = ovra_rope_ext_back(ctx, F32(ctx, 64, 2, 3), I32(ctx, 3), nullptr, 32, 0, 4096, kBase, 1, 0,
                                           1, kFast, kSlow);
    // Zero is the lowest accepted offset; a negative one is refused below.
    ovra_rope_set_n_offs(back, 0);
    EXPECT_EQ(back->op_params[15], 0);
    EXPECT_TRUE(ovra_rope_uses_rounded_corr_dims(back));
    // A nonzero slot 3 selects the unrounded range. The test writes the slot directly.
    back->op_params[3] = 1;
    EXPECT_FALSE(ovra_rope_uses_rounded_corr_dims(back));
    ovra_free(ctx);
}

// The start comes from the fast beta and the end from the slow one, each as n_dims * ln(n_ctx_orig
// / (beta * 2 pi)) / (2 * ln(base)). In the first row that is 128 * ln(4096 / (32 * 2 pi)) / (2 *
// ln(10000)) = 20.94 for the start and 45.03 for the end.
TEST(OpsRope, YarnCorrDims) {
    // Expected values from NumPy in float32, in the same order of operations.
    const struct {
        int n_dims, n_ctx_orig;
        float base, fast, slow;
        float start, end;  // unrounded, before clamping
    } cases[] = {
        {128, 4096, 10000.0f, 32.0f, 1.0f, 20.944481f, 45.026878f},
        {64, 2048, 500000.0f, 32.0f, 1.0f, 5.6599708f, 14.111463f},
        {128, 4096, 10000.0f, 64.0f, 0.5f, 16.128002f, 49.843361f},
    };
    for (const auto& c : cases) {
        float d[2];
        // The unrounded form is compared with a tolerance of a few float steps, since it goes
        // through logarithms.
        ovra_rope_yarn_corr_dims(c.n_dims, c.n_ctx_orig, c.base, c.fast, c.slow, false, d);
        EXPECT_FLOAT_EQ(d[0], c.start);
        EXPECT_FLOAT_EQ(d[1], c.end);
        // Rounding moves both ends outward, so the range can widen but not shrink: 20.94 to 45.03
        // becomes 20 to 46. Whole numbers allow an exact comparison.
        ovra_rope_yarn_corr_dims(c.n_dims, c.n_ctx_orig, c.base, c.fast, c.slow, true, d);
        EXPECT_EQ(d[0], floorf(c.start));
        EXPECT_EQ(d[1], ceilf(c.end));
    }

    // A short context puts the start below 0 and a tiny beta_slow the end past the last dimension.
    float d[2];
    // The start works out at about -1.99, floors to -2 and is clamped to 0. The end is about
    // 40.03, rounds up to 41 and is clamped to n_dims - 1 = 31.
    ovra_rope_yarn_corr_dims(32, 64, 10000.0f, 32.0f, 1e-9f, true, d);
    EXPECT_EQ(d[0], 0.0f);
    EXPECT_EQ(d[1], 31.0f);
}

// The text after each lambda is the condition expected to fail. It uses the constructor's own
// parameter names, so c there is the frequency tensor and not the context.
TEST(OpsRope, Rejected) {
    static const int sections[4] = {8, 8, 8, 8};
    // Modes 1 and 3 share the low bit; 3 shows that the check tests the bit and not equality with
    // 1, as 3 & 1 is 1 even with the NeoX bit set.
    run_rejected({
        {"mode 1", [](ovra_context* c) { rope(c, F32(c, 64, 2, 3), I32(c, 3), nullptr, 64, 1); },
         "(mode & 1) == 0 && \"mode & 1 == 1 is no longer supported\""},
        {"mode 3", [](ovra_context* c) { rope(c, F32(c, 64, 2, 3), I32(c, 3), nullptr, 64, 3); },
         "(mode & 1) == 0 && \"mode & 1 == 1 is no longer supported\""},
        {"positions not a vector", [](ovra_context* c) { rope(c, F32(c, 64, 2, 3), I32(c, 3, 2), nullptr, 64, 0); },
         "ovra_is_vector(b)"},
        {"positions not I32",
         [](ovra_context* c) { rope(c, F32(c, 64, 2, 3), T(c, OVRA_TYPE_I64, 3), nullptr, 64, 0); },
         "b->type == OVRA_TYPE_I32"},
        {"multi-section with one position per token",
         [](ovra_context* c) {
             // 7 tokens would need 28 positions.
             ovra_rope_multi(c, F32(c, 64, 2, 7), I32(c, 7), nullptr, 64, sections, OVRA_ROPE_TYPE_MROPE, 4096,
                             kBase, 1, 0, 1, kFast, kSlow);
         },
         "a->ne[2] * 4 == b->ne[0]"},
        {"vision mode is multi-section too",
         [](ovra_context* c) { rope(c, F32(c, 64, 2, 7), I32(c, 7), nullptr, 32, OVRA_ROPE_TYPE_VISION); },
         "a->ne[2] * 4 == b->ne[0]"},
        {"one position per token", [](ovra_context* c) { rope(c, F32(c, 64, 2, 7), I32(c, 28), nullptr, 64, 0); },
         "a->ne[2] == b->ne[0]"},
        {"F16 frequency factors",
         [](ovra_context* c) { rope(c, F32(c, 64, 2, 3), I32(c, 3), T(c, OVRA_TYPE_F16, 32), 64, 0); },
         "c->type == OVRA_TYPE_F32"},
        {"too few frequency factors",
         [](ovra_context* c) { rope(c, F32(c, 64, 2, 3), I32(c, 3), F32(c, 31), 64, 0); },
         "c->ne[0] >= n_dims / 2"},
        {"n_offs on another op",
         [](ovra_context* c) { ovra_rope_set_n_offs(ovra_scale(c, F32(c, 4), 1.0f), 2); },
         "a->op == OVRA_OP_ROPE || a->op == OVRA_OP_ROPE_BACK"},
        {"negative n_offs",
         [](ovra_context* c) { ovra_rope_set_n_offs(rope(c, F32(c, 64, 2, 3), I32(c, 3), nullptr, 32, 0), -2); },
         "n_offs >= 0"},
        {"n_offs on a vision node",
         [](ovra_context* c) {
             // The 12 positions satisfy the constructor for 3 tokens, and 2 is a valid offset, so
             // the vision mode itself is what the setter refuses.
             ovra_rope_set_n_offs(rope(c, F32(c, 64, 2, 3), I32(c, 12), nullptr, 32, OVRA_ROPE_TYPE_VISION), 2);
         },
         "mode != OVRA_ROPE_TYPE_VISION"},
        {"rounding switch of another op",
         [](ovra_context* c) { ovra_rope_uses_rounded_corr_dims(ovra_scale(c, F32(c, 4), 1.0f)); },
         "a->op == OVRA_OP_ROPE || a->op == OVRA_OP_ROPE_BACK"},
    });
}
