// Normalisation and soft-max constructors.
#include "ops_cases.h"

using namespace ops_test;

// Checks the parameters, shapes and sources recorded by the normalisation and soft-max
// constructors. The normalisation nodes keep their epsilon in slot 0, except that the group form
// puts the group count first. Soft-max nodes hold scale and bias in slots 0 and 1, an optional
// mask as source 1, and sinks that a second call attaches as source 2. Most cases concern how far
// the mask may differ from the input.
TEST(OpsNorm, Accepted) {
    run_accepted({
        {"norm", [](ovra_context* c) { auto a = F32(c, 64, 3, 2); return Built{ovra_norm(c, a, 1e-5f), {a}}; },
         OVRA_OP_NORM, OVRA_TYPE_F32, {64, 3, 2, 1}, {f2i(1e-5f)}},
        {"rms_norm keeps a's type",
         [](ovra_context* c) { auto a = T(c, OVRA_TYPE_F16, 64, 3); return Built{ovra_rms_norm(c, a, 1e-6f), {a}}; },
         OVRA_OP_RMS_NORM, OVRA_TYPE_F16, {64, 3, 1, 1}, {f2i(1e-6f)}},
        {"group_norm",
         [](ovra_context* c) { auto a = F32(c, 8, 8, 32); return Built{ovra_group_norm(c, a, 4, 1e-6f), {a}}; },
         OVRA_OP_GROUP_NORM, OVRA_TYPE_F32, {8, 8, 32, 1}, {4, f2i(1e-6f)}},
        {"l2_norm", [](ovra_context* c) { auto a = F32(c, 16, 5); return Built{ovra_l2_norm(c, a, 1e-12f), {a}}; },
         OVRA_OP_L2_NORM, OVRA_TYPE_F32, {16, 5, 1, 1}, {f2i(1e-12f)}},
        {"soft_max", [](ovra_context* c) { auto a = F32(c, 10, 4); return Built{ovra_soft_max(c, a), {a}}; },
         OVRA_OP_SOFT_MAX, OVRA_TYPE_F32, {10, 4, 1, 1}, {f2i(1.0f), f2i(0.0f)}},
        {"mask with more rows than a",
         [](ovra_context* c) {
             // The mask may have spare rows: 32 is enough for the 7 rows of a. Row widths must be
             // equal, though, and an F16 mask may go with an F32 input.
             auto a = F32(c, 32, 7, 4), m = T(c, OVRA_TYPE_F16, 32, 32);
             return Built{ovra_soft_max_ext(c, a, m, 0.125f, 0.0f), {a, m}};
         },
         OVRA_OP_SOFT_MAX, OVRA_TYPE_F32, {32, 7, 4, 1}, {f2i(0.125f), f2i(0.0f)}},
        {"mask broadcast over dimensions 2 and 3",
         [](ovra_context* c) {
             // The mask's extents of 1 in dimensions 2 and 3 divide 8 and 2, so one mask serves
             // all 16 matrices. The bias of 8 is accepted because a mask is present.
             auto a = F32(c, 16, 5, 8, 2), m = F32(c, 16, 5);
             return Built{ovra_soft_max_ext(c, a, m, 1.0f, 8.0f), {a, m}};
         },
         OVRA_OP_SOFT_MAX, OVRA_TYPE_F32, {16, 5, 8, 2}, {f2i(1.0f), f2i(8.0f)}},
        {"no mask and no bias",
         [](ovra_context* c) {
             auto a = F32(c, 16, 5);
             // A null mask is valid as long as the bias is 0, and the node then records a as its
             // sole source.
             return Built{ovra_soft_max_ext(c, a, nullptr, 0.5f, 0.0f), {a}};
         },
         OVRA_OP_SOFT_MAX, OVRA_TYPE_F32, {16, 5, 1, 1}, {f2i(0.5f), f2i(0.0f)}},
        {"in place",
         [](ovra_context* c) {
             // The in-place result is a view, so its expected name derives from "kq".
             auto a = ovra_set_name(F32(c, 16, 5), "kq");
             return Built{ovra_soft_max_impl(c, a, nullptr, 0.5f, 0.0f, true), {a}};
         },
         OVRA_OP_SOFT_MAX, OVRA_TYPE_F32, {16, 5, 1, 1}, {f2i(0.5f), f2i(0.0f)}, "kq (view)"},
        {"sinks in slot 2",
         [](ovra_context* c) {
             auto a = F32(c, 16, 5, 8), m = T(c, OVRA_TYPE_F16, 16, 5), s = F32(c, 8);
             auto r = ovra_soft_max_ext(c, a, m, 1.0f, 0.0f);
             // Sinks are attached after construction, one for each of the 8 extents in dimension 2
             // of a. They take source 2, behind the mask, so the order in the expected list
             // matters.
             ovra_soft_max_add_sinks(r, s);
             return Built{r, {a, m, s}};
         },
         OVRA_OP_SOFT_MAX, OVRA_TYPE_F32, {16, 5, 8, 1}, {f2i(1.0f), f2i(0.0f)}},
        {"null sinks leave the node without sinks",
         [](ovra_context* c) {
             auto a = F32(c, 16, 5, 8);
             auto r = ovra_soft_max(c, a);
             // Null is accepted and changes nothing, so a caller with optional sinks can make this
             // call unconditionally.
             ovra_soft_max_add_sinks(r, nullptr);
             return Built{r, {a}};
         },
         OVRA_OP_SOFT_MAX, OVRA_TYPE_F32, {16, 5, 8, 1}, {f2i(1.0f), f2i(0.0f)}},
    });
}

// Covers the pointers that the in-place case in the accepted table does not look at: the node must
// refer to a and use its memory.
TEST(OpsNorm, InplaceSoftMaxSharesData) {
    // The data comparison needs tensors that have memory behind them.
    ovra_context* ctx = new_ctx(false);
    ovra_tensor* a = F32(ctx, 8, 2);
    ovra_tensor* r = ovra_soft_max_impl(ctx, a, nullptr, 1.0f, 0.0f, true);
    EXPECT_EQ(r->view_src, a);
    EXPECT_EQ(r->data, a->data);
    ovra_free(ctx);
}

// The divisibility cases use extents that leave a remainder: 6 % 4 is 2 for dimension 2 and 3 % 2
// is 1 for dimension 3. A mask with 6 rows for an input of 7 fails because spare rows are allowed
// but missing ones are not.
TEST(OpsNorm, Rejected) {
    run_rejected({
        {"soft_max of a transposed view", [](ovra_context* c) { ovra_soft_max(c, ovra_transpose(c, F32(c, 4, 3))); },
         "ovra_is_contiguous(a)"},
        {"soft_max_ext of a permuted tensor",
         [](ovra_context* c) { ovra_soft_max_ext(c, ovra_permute(c, F32(c, 4, 3, 2), 0, 2, 1, 3), nullptr, 1, 0); },
         "ovra_is_contiguous(a)"},
        {"I32 mask", [](ovra_context* c) { ovra_soft_max_ext(c, F32(c, 8, 4), I32(c, 8, 4), 1, 0); },
         "mask->type == OVRA_TYPE_F16 || mask->type == OVRA_TYPE_F32"},
        {"mask not contiguous",
         [](ovra_context* c) { ovra_soft_max_ext(c, F32(c, 8, 8), ovra_transpose(c, F32(c, 8, 8)), 1, 0); },
         "ovra_is_contiguous(mask)"},
        {"mask row width", [](ovra_context* c) { ovra_soft_max_ext(c, F32(c, 8, 4), F32(c, 9, 4), 1, 0); },
         "mask->ne[0] == a->ne[0]"},
        {"mask with fewer rows", [](ovra_context* c) { ovra_soft_max_ext(c, F32(c, 8, 7), F32(c, 8, 6), 1, 0); },
         "mask->ne[1] >= a->ne[1]"},
        {"mask heads do not divide",
         [](ovra_context* c) { ovra_soft_max_ext(c, F32(c, 8, 4, 6), F32(c, 8, 4, 4), 1, 0); },
         "a->ne[2]%mask->ne[2] == 0"},
        {"mask sequences do not divide",
         [](ovra_context* c) { ovra_soft_max_ext(c, F32(c, 8, 4, 1, 3), F32(c, 8, 4, 1, 2), 1, 0); },
         "a->ne[3]%mask->ne[3] == 0"},
        {"slope bias without a mask", [](ovra_context* c) { ovra_soft_max_ext(c, F32(c, 8, 4), nullptr, 1, 8.0f); },
         "mask"},
        {"sinks twice",
         [](ovra_context* c) {
             // Both sink tensors are valid for the 2 heads, so the first call succeeds and fills
             // source 2. The second then fails because the slot is taken, which prevents sinks
             // from being replaced silently.
             auto r = ovra_soft_max(c, F32(c, 8, 4, 2));
             ovra_soft_max_add_sinks(r, F32(c, 2));
             ovra_soft_max_add_sinks(r, F32(c, 2));
         },
         "a->src[2] == NULL"},
        {"sinks on another op",
         [](ovra_context* c) { ovra_soft_max_add_sinks(ovra_scale(c, F32(c, 8, 4, 2), 1), F32(c, 2)); },
         "a->op == OVRA_OP_SOFT_MAX"},
        {"one sink per head", [](ovra_context* c) { ovra_soft_max_add_sinks(ovra_soft_max(c, F32(c, 8, 4, 2)), F32(c, 3)); },
         "a->src[0]->ne[2] == sinks->ne[0]"},
        {"F16 sinks",
         [](ovra_context* c) {
             // The count of 2 is right, so the element type is the one thing wrong.
             ovra_soft_max_add_sinks(ovra_soft_max(c, F32(c, 8, 4, 2)), T(c, OVRA_TYPE_F16, 2));
         },
         "sinks->type == OVRA_TYPE_F32"},
    });
}
