// Row gather and scatter, copy, SET, concatenation, tiling, fill, range and diagonal constructors.
#include "ops_cases.h"

using namespace ops_test;

namespace {

// Trailing dimensions default to 1, so F16(c, 12) is a vector of shape {12, 1, 1, 1}.
ovra_tensor* F16(ovra_context* c, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
    return T(c, OVRA_TYPE_F16, ne0, ne1, ne2, ne3);
}

}  // namespace

// Each case gives a label, a builder, then the expected op, type, shape and parameter slots, with
// the result name as an optional last field. The builder returns the node together with its
// sources in order.
TEST(OpsRows, Accepted) {
    run_accepted({
        {"get_rows widens F16 to F32",
         [](ovra_context* c) {
             // The row width comes from the table and the row count from the indices: 7 indices
             // into rows of 4096 give {4096, 7}.
             auto a = F16(c, 4096, 32000), b = I32(c, 7);
             return Built{ovra_get_rows(c, a, b), {a, b}};
         },
         OVRA_OP_GET_ROWS, OVRA_TYPE_F32, {4096, 7, 1, 1}, {}},
        {"get_rows of a quantised table",
         [](ovra_context* c) {
             // Quantised rows are read out as F32, like the F16 rows above.
             auto a = T(c, OVRA_TYPE_Q8_0, 64, 100), b = I32(c, 3);
             return Built{ovra_get_rows(c, a, b), {a, b}};
         },
         OVRA_OP_GET_ROWS, OVRA_TYPE_F32, {64, 3, 1, 1}, {}},
        {"get_rows keeps I32",
         [](ovra_context* c) {
             // Indices may be batched: b->ne[1] = 3 pairs with a->ne[2] = 3, so each batch picks
             // its own 5 rows. I32 is the type here that is not turned into F32.
             auto a = I32(c, 8, 10, 3), b = I32(c, 5, 3);
             return Built{ovra_get_rows(c, a, b), {a, b}};
         },
         OVRA_OP_GET_ROWS, OVRA_TYPE_I32, {8, 5, 3, 1}, {}},
        {"set_rows: F16 rows, I64 indices, F16 cache",
         [](ovra_context* c) {
             // The result is a view of the cache, so it has the cache's shape {64, 100}, type and
             // name and not those of the 7 rows written. Note the source order: rows, indices,
             // then the cache last.
             auto a = ovra_set_name(F16(c, 64, 100), "cache"), b = F16(c, 64, 7), idx = T(c, OVRA_TYPE_I64, 7);
             return Built{ovra_set_rows(c, a, b, idx), {b, idx, a}};
         },
         OVRA_OP_SET_ROWS, OVRA_TYPE_F16, {64, 100, 1, 1}, {}, "cache (view)"},
        {"set_rows broadcasts the indices",
         [](ovra_context* c) {
             // The 2 index columns divide the 4 batches in b->ne[2], and the missing third index
             // dimension counts as 1 and divides b->ne[3] = 2. The cache has no name, so the
             // view's name is just the suffix with its leading space.
             auto a = T(c, OVRA_TYPE_Q8_0, 64, 100, 4, 2), b = F32(c, 64, 7, 4, 2), idx = I32(c, 7, 2);
             return Built{ovra_set_rows(c, a, b, idx), {b, idx, a}};
         },
         OVRA_OP_SET_ROWS, OVRA_TYPE_Q8_0, {64, 100, 4, 2}, {}, " (view)"},
        {"cpy takes b's shape and names both",
         [](ovra_context* c) {
             // Only the element counts have to agree, 3 * 4 = 12. Shape and type both come from b,
             // so a copy can reshape and convert in one step.
             auto a = ovra_set_name(F32(c, 3, 4), "src"), b = ovra_set_name(F16(c, 12), "dst");
             return Built{ovra_cpy(c, a, b), {a, b}};
         },
         OVRA_OP_CPY, OVRA_TYPE_F16, {12, 1, 1, 1}, {}, "dst (copy of src)"},
        {"cpy into an unnamed tensor",
         [](ovra_context* c) {
             // With no name on the destination, the result's name falls back to the source alone.
             auto a = ovra_set_name(F32(c, 3, 4), "src"), b = F32(c, 2, 6);
             return Built{ovra_cpy(c, a, b), {a, b}};
         },
         OVRA_OP_CPY, OVRA_TYPE_F32, {2, 6, 1, 1}, {}, "src (copy)"},
        {"cast to the source's own type is still a copy",
         [](ovra_context* c) {
             // Asking for the type the tensor already has must still give a new node and not hand
             // back the source.
             auto a = ovra_set_name(F32(c, 3, 4), "x");
             auto r = ovra_cast(c, a, OVRA_TYPE_F32);
             // The cast lists itself as its second source, in the slot where cpy puts its
             // destination. Code that walks the sources of a node has to allow for this
             // self-reference.
             return Built{r, {a, r}};
         },
         OVRA_OP_CPY, OVRA_TYPE_F32, {3, 4, 1, 1}, {}, "x (copy)"},
        {"cast to F16",
         [](ovra_context* c) {
             // The shape is kept and the type alone changes.
             auto a = F32(c, 3, 4, 2);
             auto r = ovra_cast(c, a, OVRA_TYPE_F16);
             return Built{r, {a, r}};
         },
         OVRA_OP_CPY, OVRA_TYPE_F16, {3, 4, 2, 1}, {}, " (copy)"},
        {"set_impl",
         [](ovra_context* c) {
             // The numbers are the byte strides 32, 128 and 256 of a, then a byte offset. Offset
             // 40 is one row of 32 plus two floats, so b's 4 by 2 block starts at element 2 of row
             // 1 and covers elements 2 to 5 of rows 1 and 2. Slot 4 holds the in-place flag.
             auto a = F32(c, 8, 4, 2), b = F32(c, 4, 2);
             return Built{ovra_set_impl(c, a, b, 32, 128, 256, 40, false), {a, b}};
         },
         OVRA_OP_SET, OVRA_TYPE_F32, {8, 4, 2, 1}, {32, 128, 256, 40, 0}},
        {"set_impl in place",
         [](ovra_context* c) {
             // The same op in place: slot 4 becomes 1 and the result is a view named after a.
             auto a = ovra_set_name(F32(c, 8, 4), "acc"), b = F32(c, 4);
             return Built{ovra_set_impl(c, a, b, 32, 128, 128, 0, true), {a, b}};
         },
         OVRA_OP_SET, OVRA_TYPE_F32, {8, 4, 1, 1}, {32, 128, 128, 0, 1}, "acc (view)"},
        {"set_1d uses a's strides",
         [](ovra_context* c) {
             // Rows of 8 F16 values take 16 bytes, which gives strides of 16, 64 and 192. The
             // offset counts bytes: 6 is element 3, so the 5 values of b fill the row exactly to
             // its end.
             auto a = F16(c, 8, 4, 3), b = F16(c, 5);
             return Built{ovra_set_1d(c, a, b, 6), {a, b}};
         },
         OVRA_OP_SET, OVRA_TYPE_F16, {8, 4, 3, 1}, {16, 64, 192, 6, 0}},
        {"concat along dimension 1",
         [](ovra_context* c) {
             // The sizes add up along the chosen dimension, 2 + 3 = 5, and slot 0 records which
             // one it was.
             auto a = F32(c, 4, 2), b = F32(c, 4, 3);
             return Built{ovra_concat(c, a, b, 1), {a, b}};
         },
         OVRA_OP_CONCAT, OVRA_TYPE_F32, {4, 5, 1, 1}, {1}},
        {"concat along dimension 3",
         [](ovra_context* c) {
             // The last dimension works the same way, 1 + 2 = 3, while the other three must be
             // equal.
             auto a = F16(c, 4, 2, 3, 1), b = F16(c, 4, 2, 3, 2);
             return Built{ovra_concat(c, a, b, 3), {a, b}};
         },
         OVRA_OP_CONCAT, OVRA_TYPE_F16, {4, 2, 3, 3}, {3}},
        {"repeat takes b's shape and a's type",
         [](ovra_context* c) {
             // b serves as a shape template. It is not among the sources, and its F32 type does
             // not reach the result.
             auto a = F16(c, 4, 1), b = F32(c, 4, 6, 2);
             return Built{ovra_repeat(c, a, b), {a}};
         },
         OVRA_OP_REPEAT, OVRA_TYPE_F16, {4, 6, 2, 1}, {}},
        {"repeat_4d",
         [](ovra_context* c) { auto a = F32(c, 2, 3); return Built{ovra_repeat_4d(c, a, 4, 6, 2, 1), {a}}; },
         OVRA_OP_REPEAT, OVRA_TYPE_F32, {4, 6, 2, 1}, {}},
        {"repeat_4d of an empty tensor to any shape",
         [](ovra_context* c) { auto a = F32(c, 0, 3); return Built{ovra_repeat_4d(c, a, 5, 7, 1, 1), {a}}; },
         OVRA_OP_REPEAT, OVRA_TYPE_F32, {5, 7, 1, 1}, {}},
        {"fill",
         [](ovra_context* c) { auto a = F16(c, 4, 3); return Built{ovra_fill(c, a, -1.5f), {a}}; },
         OVRA_OP_FILL, OVRA_TYPE_F16, {4, 3, 1, 1}, {f2i(-1.5f)}},
        {"fill in place",
         [](ovra_context* c) { auto a = ovra_set_name(F32(c, 4, 3), "m"); return Built{ovra_fill_inplace(c, a, 0.0f), {a}}; },
         OVRA_OP_FILL, OVRA_TYPE_F32, {4, 3, 1, 1}, {f2i(0.0f)}, "m (view)"},
        {"arange(0, 10, 3) has 4 elements",
         [](ovra_context* c) { return Built{ovra_arange(c, 0.0f, 10.0f, 3.0f), {}}; },
         OVRA_OP_ARANGE, OVRA_TYPE_F32, {4, 1, 1, 1}, {f2i(0.0f), f2i(10.0f), f2i(3.0f)}},
        {"arange with an exact step count",
         [](ovra_context* c) { return Built{ovra_arange(c, -1.0f, 1.0f, 0.5f), {}}; },
         OVRA_OP_ARANGE, OVRA_TYPE_F32, {4, 1, 1, 1}, {f2i(-1.0f), f2i(1.0f), f2i(0.5f)}},
        {"diag",
         [](ovra_context* c) { auto a = F32(c, 5, 1, 2); return Built{ovra_diag(c, a), {a}}; },
         OVRA_OP_DIAG, OVRA_TYPE_F32, {5, 5, 2, 1}, {}},
    });
}

// The tensors here need real data, because the equality checks on data pointers would also hold
// between two nulls.
TEST(OpsRows, ViewsShareTheirTargetsData) {
    ovra_context* ctx = new_ctx(false);
    ovra_tensor* cache = F16(ctx, 16, 10);
    // Writing rows yields a view of the whole cache, so a reader of the result sees the untouched
    // rows too.
    ovra_tensor* rows = ovra_set_rows(ctx, cache, F32(ctx, 16, 2), I32(ctx, 2));
    EXPECT_EQ(rows->view_src, cache);
    EXPECT_EQ(rows->data, cache->data);

    ovra_tensor* dst = F16(ctx, 12);
    ovra_tensor* copy = ovra_cpy(ctx, F32(ctx, 3, 4), dst);
    EXPECT_EQ(copy->view_src, dst);
    EXPECT_EQ(copy->data, dst->data);
    // The strides follow the destination's 12-element vector, 2 bytes and then 24, and not the 3
    // by 4 source.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(copy->nb[i], dst->nb[i]);

    ovra_tensor* m = F32(ctx, 4, 3);
    // The two fill forms differ in whose data they write: the in-place one reuses m's, the plain
    // one leaves m as it is.
    EXPECT_EQ(ovra_fill_inplace(ctx, m, 1.0f)->data, m->data);
    EXPECT_NE(ovra_fill(ctx, m, 1.0f)->data, m->data);

    // A cast owns its data.
    ovra_tensor* cast = ovra_cast(ctx, m, OVRA_TYPE_F16);
    // A cast uses the same op as cpy but has no outside destination, so it must not be marked as a
    // view.
    EXPECT_EQ(cast->view_src, nullptr);
    EXPECT_NE(cast->data, nullptr);
    ovra_free(ctx);
}

// The expected texts use the constructors' parameter names: in the set_rows cases a is the cache,
// b the rows and c the index tensor. Inputs are chosen so that the checks on other dimensions
// still pass; in the outer batch case of get_rows the inner batch agrees at 3 and the outer one
// differs, 2 against 1.
TEST(OpsRows, Rejected) {
    // Index batches must divide the row batches, and 3 % 2 leaves 1. The transposed inputs have
    // the right shape after the transpose, {64, 100} and {64, 7}, so their memory layout is what
    // fails. The offset of 2^30 is the first refused value, as the bound is strict. An arange from
    // 5 to 5 is refused and does not give an empty tensor.
    run_rejected({
        {"get_rows batch", [](ovra_context* c) { ovra_get_rows(c, F32(c, 8, 10, 3), I32(c, 5, 2)); },
         "a->ne[2] == b->ne[1]"},
        {"get_rows outer batch", [](ovra_context* c) { ovra_get_rows(c, F32(c, 8, 10, 3, 2), I32(c, 5, 3, 1)); },
         "a->ne[3] == b->ne[2]"},
        {"get_rows 4-D indices", [](ovra_context* c) { ovra_get_rows(c, F32(c, 8, 10), I32(c, 5, 1, 1, 2)); },
         "b->ne[3] == 1"},
        {"get_rows I64 indices", [](ovra_context* c) { ovra_get_rows(c, F32(c, 8, 10), T(c, OVRA_TYPE_I64, 5)); },
         "b->type == OVRA_TYPE_I32"},
        {"set_rows row width", [](ovra_context* c) { ovra_set_rows(c, F16(c, 64, 100), F16(c, 32, 7), I32(c, 7)); },
         "a->ne[0] == b->ne[0]"},
        {"set_rows batch", [](ovra_context* c) { ovra_set_rows(c, F16(c, 64, 100, 2), F16(c, 64, 7, 3), I32(c, 7)); },
         "a->ne[2] == b->ne[2]"},
        {"set_rows outer batch",
         [](ovra_context* c) { ovra_set_rows(c, F16(c, 64, 100, 1, 2), F16(c, 64, 7), I32(c, 7)); },
         "a->ne[3] == b->ne[3]"},
        {"set_rows one index per row", [](ovra_context* c) { ovra_set_rows(c, F16(c, 64, 100), F16(c, 64, 7), I32(c, 6)); },
         "b->ne[1] == c->ne[0]"},
        {"set_rows index batch",
         [](ovra_context* c) { ovra_set_rows(c, F16(c, 64, 100, 3), F16(c, 64, 7, 3), I32(c, 7, 2)); },
         "b->ne[2] % c->ne[1] == 0"},
        {"set_rows index outer batch",
         [](ovra_context* c) { ovra_set_rows(c, F16(c, 64, 100, 1, 3), F16(c, 64, 7, 1, 3), I32(c, 7, 1, 2)); },
         "b->ne[3] % c->ne[2] == 0"},
        {"set_rows 4-D indices",
         [](ovra_context* c) { ovra_set_rows(c, F16(c, 64, 100, 1, 2), F16(c, 64, 7, 1, 2), I32(c, 7, 1, 1, 2)); },
         "c->ne[3] == 1"},
        {"set_rows of quantised rows",
         [](ovra_context* c) { ovra_set_rows(c, F16(c, 64, 100), T(c, OVRA_TYPE_Q8_0, 64, 7), I32(c, 7)); },
         "b->type == OVRA_TYPE_F32 || b->type == OVRA_TYPE_F16 || b->type == OVRA_TYPE_BF16"},
        {"set_rows F32 indices", [](ovra_context* c) { ovra_set_rows(c, F16(c, 64, 100), F16(c, 64, 7), F32(c, 7)); },
         "c->type == OVRA_TYPE_I64 || c->type == OVRA_TYPE_I32"},
        {"set_rows into a transposed cache",
         [](ovra_context* c) { ovra_set_rows(c, ovra_transpose(c, F16(c, 100, 64)), F16(c, 64, 7), I32(c, 7)); },
         "ovra_is_contiguous_rows(a)"},
        {"set_rows of transposed rows",
         [](ovra_context* c) { ovra_set_rows(c, F16(c, 64, 100), ovra_transpose(c, F16(c, 7, 64)), I32(c, 7)); },
         "ovra_is_contiguous_rows(b)"},
        {"cpy element counts", [](ovra_context* c) { ovra_cpy(c, F32(c, 3, 4), F32(c, 13)); },
         "ovra_nelements(a) == ovra_nelements(b)"},
        {"set_impl of a larger b", [](ovra_context* c) { ovra_set_1d(c, F32(c, 4), F32(c, 5), 0); },
         "ovra_nelements(a) >= ovra_nelements(b)"},
        {"set_impl offset of 2^30",
         [](ovra_context* c) { ovra_set_impl(c, F32(c, 8), F32(c, 4), 32, 32, 32, (size_t)1 << 30, false); },
         "offset < (size_t)(1 << 30)"},
        {"concat dimension 4", [](ovra_context* c) { ovra_concat(c, F32(c, 4, 2), F32(c, 4, 3), 4); },
         "dim >= 0 && dim < OVRA_MAX_DIMS"},
        {"concat dimension -1", [](ovra_context* c) { ovra_concat(c, F32(c, 4, 2), F32(c, 4, 3), -1); },
         "dim >= 0 && dim < OVRA_MAX_DIMS"},
        {"concat of different types", [](ovra_context* c) { ovra_concat(c, F32(c, 4, 2), F16(c, 4, 3), 1); },
         "a->type == b->type"},
        {"concat other dimensions differ", [](ovra_context* c) { ovra_concat(c, F32(c, 4, 2), F32(c, 5, 3), 1); },
         "a->ne[d] == b->ne[d]"},
        {"repeat to a shape that is no multiple", [](ovra_context* c) { ovra_repeat(c, F32(c, 4, 2), F32(c, 4, 3)); },
         "ovra_can_repeat(a, b)"},
        {"repeat_4d to a shape that is no multiple",
         [](ovra_context* c) { ovra_repeat_4d(c, F32(c, 2, 3), 4, 7, 1, 1); }, "can_repeat"},
        {"fill of I32", [](ovra_context* c) { ovra_fill(c, I32(c, 4), 1.0f); },
         "a->type == OVRA_TYPE_F32 || a->type == OVRA_TYPE_F16"},
        {"fill of a transposed view", [](ovra_context* c) { ovra_fill_inplace(c, ovra_transpose(c, F32(c, 4, 3)), 1.0f); },
         "ovra_is_contiguous(a)"},
        {"arange of an empty range", [](ovra_context* c) { ovra_arange(c, 5.0f, 5.0f, 1.0f); }, "stop > start"},
        {"arange with a zero step", [](ovra_context* c) { ovra_arange(c, 0.0f, 5.0f, 0.0f); }, "step > 0"},
        {"arange with a negative step", [](ovra_context* c) { ovra_arange(c, 0.0f, 5.0f, -1.0f); }, "step > 0"},
        {"diag of a matrix", [](ovra_context* c) { ovra_diag(c, F32(c, 5, 2)); }, "a->ne[1] == 1"},
    });
}
