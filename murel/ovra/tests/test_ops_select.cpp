// Hyper-connection, indexer and selection constructors.
#include "ops_cases.h"

using namespace ops_test;

namespace {

// The unnamed namespace keeps this helper local to the file, so it does not clash at link time
// with the one of the same name in the row tests.
ovra_tensor* F16(ovra_context* c, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
    return T(c, OVRA_TYPE_F16, ne0, ne1, ne2, ne3);
}

// Drops the returned node, since the callers are rejection cases that expect the constructor to
// stop. The default iteration count is valid, so a case passes its own just to test that check.
void comb(ovra_context* c, ovra_tensor* mixes, ovra_tensor* scale, ovra_tensor* base, int n_iter = 20) {
    ovra_dsv4_hc_comb(c, mixes, scale, base, 1e-6f, n_iter);
}

// Indexer with n_index_heads = 8, n_tokens = 5, n_kv = 20, n_seq = 2.
struct Indexer {
    // Shapes by dimension: q is {head size, heads, tokens, sequences}, k is {head size, 1, KV
    // positions, sequences}, w is {heads, tokens, 1, sequences} and m is {KV positions, tokens}.
    ovra_tensor *q, *k, *w, *m;
};

// A set of inputs that passes all the checks. The rejection cases start from it and replace what
// they need to break one rule, so a change to these sizes has to be carried into those cases. The
// mask has one sequence and is shared by both, as 2 % 1 is 0.
Indexer indexer_inputs(ovra_context* c) {
    return {F32(c, 64, 8, 5, 2), F16(c, 64, 1, 20, 2), F32(c, 8, 5, 1, 2), F16(c, 20, 5)};
}

// Passes the four tensors in the order the constructor lists as its sources and drops the result.
void indexer(ovra_context* c, const Indexer& in) { ovra_lightning_indexer(c, in.q, in.k, in.w, in.m); }

}  // namespace

TEST(OpsSelect, Accepted) {
    run_accepted({
        {"hc_comb: 4 streams, 24 logits per token",
         [](ovra_context* c) {
             // The logits per token number hc * hc + 2 * hc, so 24 means 4 streams: 16 for a
             // matrix plus 8 more. The result holds one 4 by 4 matrix for each of the 7 tokens,
             // and slots 0 and 1 carry the epsilon and the iteration count.
             auto mixes = F32(c, 24, 7), scale = F32(c, 3), base = F32(c, 24);
             return Built{ovra_dsv4_hc_comb(c, mixes, scale, base, 1e-6f, 20), {mixes, scale, base}};
         },
         OVRA_OP_DSV4_HC_COMB, OVRA_TYPE_F32, {4, 4, 7, 1}, {f2i(1e-6f), 20}},
        {"hc_pre with one weight per stream",
         [](ovra_context* c) {
             // The stream dimension is summed away, from {32, 4, 7} to {32, 7}. The plain form
             // records a scale of 1 in slot 0 and a 0 in slot 1.
             auto x = F32(c, 32, 4, 7), w = F32(c, 4, 7);
             return Built{ovra_dsv4_hc_pre(c, x, w), {x, w}};
         },
         OVRA_OP_DSV4_HC_PRE, OVRA_TYPE_F32, {32, 7, 1, 1}, {f2i(1.0f), 0}},
        {"hc_pre_scaled with per-channel weights",
         [](ovra_context* c) {
             // Here the weights have the full shape of x, one for each channel, stream and token.
             // Slot 1 is set to 1 to tell the two forms apart, since both use the same op, and
             // slot 0 holds the scale.
             auto x = F32(c, 32, 4, 7), w = F32(c, 32, 4, 7);
             return Built{ovra_dsv4_hc_pre_scaled(c, x, w, 0.5f), {x, w}};
         },
         OVRA_OP_DSV4_HC_PRE, OVRA_TYPE_F32, {32, 7, 1, 1}, {f2i(0.5f), 1}},
        {"hc_post with a mixing matrix",
         [](ovra_context* c) {
             // The reverse direction of hc_pre: x has no stream dimension, and the result takes
             // the shape of the residual, which does.
             auto x = F32(c, 32, 7), res = F32(c, 32, 4, 7), post = F32(c, 4, 7), cm = F32(c, 4, 4, 7);
             return Built{ovra_dsv4_hc_post(c, x, res, post, cm), {x, res, post, cm}};
         },
         OVRA_OP_DSV4_HC_POST, OVRA_TYPE_F32, {32, 4, 7, 1}, {}},
        {"hc_post without one",
         [](ovra_context* c) {
             // A null matrix is accepted and simply left out of the sources; the output shape does
             // not depend on it.
             auto x = F32(c, 32, 7), res = F32(c, 32, 4, 7), post = F32(c, 4, 7);
             return Built{ovra_dsv4_hc_post(c, x, res, post, nullptr), {x, res, post}};
         },
         OVRA_OP_DSV4_HC_POST, OVRA_TYPE_F32, {32, 4, 7, 1}, {}},
        {"lightning_indexer: one score per KV position and token",
         [](ovra_context* c) {
             // The 8 heads do not appear in the result, which is {KV positions, tokens, 1,
             // sequences}. The mask has no sequence dimension, yet the output keeps both
             // sequences.
             auto q = F32(c, 64, 8, 5, 2), k = F16(c, 64, 1, 20, 2), w = F32(c, 8, 5, 1, 2), m = F16(c, 20, 5);
             return Built{ovra_lightning_indexer(c, q, k, w, m), {q, k, w, m}};
         },
         OVRA_OP_LIGHTNING_INDEXER, OVRA_TYPE_F32, {20, 5, 1, 2}, {}},
        {"argmax: one index per row",
         [](ovra_context* c) { auto a = F32(c, 10, 3); return Built{ovra_argmax(c, a), {a}}; },
         OVRA_OP_ARGMAX, OVRA_TYPE_I32, {3, 1, 1, 1}, {}},
        {"argsort descending",
         [](ovra_context* c) {
             // Sorting returns I32 positions with the full shape of the input, not the sorted
             // values. Slot 0 records the direction, 1 for descending and 0 for ascending.
             auto a = F32(c, 10, 3, 2);
             return Built{ovra_argsort(c, a, OVRA_SORT_ORDER_DESC), {a}};
         },
         OVRA_OP_ARGSORT, OVRA_TYPE_I32, {10, 3, 2, 1}, {1}},
        {"argsort ascending",
         [](ovra_context* c) { auto a = F32(c, 10); return Built{ovra_argsort(c, a, OVRA_SORT_ORDER_ASC), {a}}; },
         OVRA_OP_ARGSORT, OVRA_TYPE_I32, {10, 1, 1, 1}, {0}},
        {"top_k",
         [](ovra_context* c) { auto a = F32(c, 10, 3, 2); return Built{ovra_top_k(c, a, 4), {a}}; },
         OVRA_OP_TOP_K, OVRA_TYPE_I32, {4, 3, 2, 1}, {}},
        {"top_k of a whole row", [](ovra_context* c) { auto a = F32(c, 10, 3); return Built{ovra_top_k(c, a, 10), {a}}; },
         OVRA_OP_TOP_K, OVRA_TYPE_I32, {10, 3, 1, 1}, {}},
        {"top_k_mask broadcasts the mask over tokens",
         [](ovra_context* c) {
             // The row length 20 comes from the mask and the 5 tokens from the index tensor. The 4
             // indices per token do not affect the output shape.
             auto m = F32(c, 20), tk = I32(c, 4, 5);
             return Built{ovra_top_k_mask(c, m, tk, nullptr, nullptr, nullptr), {m, tk}};
         },
         OVRA_OP_TOP_K_MASK, OVRA_TYPE_F32, {20, 5, 1, 1}, {}},
        {"top_k_mask with score, blocks and extra cells",
         [](ovra_context* c) {
             // The optional inputs have to fit together: blocks has 16 rows, one for each of the
             // 16 scores per token, and score and extra repeat the token and sequence sizes of tk.
             // The type and row length still come from the mask, so the result is F16 and 64 wide.
             auto m = F16(c, 64, 1, 1, 2), tk = I32(c, 4, 5, 1, 2), score = F32(c, 16, 5, 1, 2),
                  blocks = I32(c, 4, 16), extra = I32(c, 3, 5, 1, 2);
             return Built{ovra_top_k_mask(c, m, tk, score, blocks, extra), {m, tk, score, blocks, extra}};
         },
         OVRA_OP_TOP_K_MASK, OVRA_TYPE_F16, {64, 5, 1, 2}, {}},
    });
}

// Unlike ovra_top_k, which is an op of its own, this helper makes two nodes: a full sort and a
// view of its first columns. The returned pointer is the view, and the sort is reached through its
// source.
TEST(OpsSelect, ArgsortTopKIsAViewOfADescendingSort) {
    ovra_context* ctx = new_ctx();
    ovra_tensor* a = F32(ctx, 10, 3);
    ovra_tensor* top = ovra_argsort_top_k(ctx, a, 4);
    // Stops the test if the result is not a view, because the source read next would then be some
    // other tensor.
    ASSERT_EQ(top->op, OVRA_OP_VIEW);
    ovra_tensor* sorted = top->src[0];
    // The checks below read through this pointer, so a null must end the test here.
    ASSERT_NE(sorted, nullptr);
    // Reuses the comparison from the table tests. The builder is null because the node already
    // exists and is passed in directly.
    expect_node({"sort node", nullptr, OVRA_OP_ARGSORT, OVRA_TYPE_I32, {10, 3, 1, 1}, {OVRA_SORT_ORDER_DESC}},
                Built{sorted, {a}});

    // The first four entries of each sorted row, at offset 0 with the sort node's strides.
    EXPECT_EQ(top->type, OVRA_TYPE_I32);
    // Only the row length shrinks, from 10 to 4; the 3 rows stay.
    EXPECT_EQ(top->ne[0], 4);
    EXPECT_EQ(top->ne[1], 3);
    EXPECT_EQ(top->ne[2], 1);
    EXPECT_EQ(top->ne[3], 1);
    // With 10 I32 values per sorted row, the rows stay 40 bytes apart although the view uses just
    // 16 bytes of each. The view is therefore not contiguous, and code that reads it must step by
    // the strides.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(top->nb[i], sorted->nb[i]) << i;
    EXPECT_EQ(top->view_src, sorted);
    // Offset 0 gives the largest values because the sort is descending; an ascending sort would
    // need an offset to the end of the row.
    EXPECT_EQ(top->view_offs, 0u);
    ovra_free(ctx);
}

// In the stream cases the expected count follows from hc * (hc + 2): 3 gives 15 and 4 gives 24, so
// 20 fits no whole number and fails at hc > 0. A width of 15 does give a count, 3, and gets as far
// as the separate check for 4.
TEST(OpsSelect, Rejected) {
    // The two hc_pre forms refuse each other's weights at the first dimension: the plain one wants
    // the stream count 4 and finds 32, the scaled one wants the width 32 and finds 4. Near the
    // end, score, blocks and extra are each passed alone where possible, so that the rule for one
    // does not depend on another; the block row case needs both, 7 rows against 8 scores.
    run_rejected({
        {"hc_comb F16 mixes", [](ovra_context* c) { comb(c, F16(c, 24, 7), F32(c, 3), F32(c, 24)); },
         "mixes->type == OVRA_TYPE_F32"},
        {"hc_comb F16 scale", [](ovra_context* c) { comb(c, F32(c, 24, 7), F16(c, 3), F32(c, 24)); },
         "scale->type == OVRA_TYPE_F32"},
        {"hc_comb F16 base", [](ovra_context* c) { comb(c, F32(c, 24, 7), F32(c, 3), F16(c, 24)); },
         "base->type == OVRA_TYPE_F32"},
        {"hc_comb without iterations", [](ovra_context* c) { comb(c, F32(c, 24, 7), F32(c, 3), F32(c, 24), 0); },
         "n_iter > 0"},
        {"hc_comb: no stream count gives 20 logits", [](ovra_context* c) { comb(c, F32(c, 20, 7), F32(c, 3), F32(c, 20)); },
         "hc > 0"},
        {"hc_comb: 3 streams", [](ovra_context* c) { comb(c, F32(c, 15, 7), F32(c, 3), F32(c, 15)); }, "hc == 4"},
        {"hc_comb 3-D mixes", [](ovra_context* c) { comb(c, F32(c, 24, 7, 2), F32(c, 3), F32(c, 24)); },
         "mixes->ne[2] == 1"},
        {"hc_comb 4-D mixes", [](ovra_context* c) { comb(c, F32(c, 24, 7, 1, 2), F32(c, 3), F32(c, 24)); },
         "mixes->ne[3] == 1"},
        {"hc_comb short scale", [](ovra_context* c) { comb(c, F32(c, 24, 7), F32(c, 2), F32(c, 24)); },
         "scale->ne[0] >= 3"},
        {"hc_comb 2-D scale", [](ovra_context* c) { comb(c, F32(c, 24, 7), F32(c, 3, 2), F32(c, 24)); },
         "scale->ne[1] == 1"},
        {"hc_comb base width", [](ovra_context* c) { comb(c, F32(c, 24, 7), F32(c, 3), F32(c, 20)); },
         "base->ne[0] == hc_mix_dim"},
        {"hc_comb 2-D base", [](ovra_context* c) { comb(c, F32(c, 24, 7), F32(c, 3), F32(c, 24, 2)); },
         "base->ne[1] == 1"},
        {"hc_pre F16 x", [](ovra_context* c) { ovra_dsv4_hc_pre(c, F16(c, 32, 4, 7), F32(c, 4, 7)); },
         "x->type == OVRA_TYPE_F32"},
        {"hc_pre F16 weights", [](ovra_context* c) { ovra_dsv4_hc_pre(c, F32(c, 32, 4, 7), F16(c, 4, 7)); },
         "weights->type == OVRA_TYPE_F32"},
        {"hc_pre without streams", [](ovra_context* c) { ovra_dsv4_hc_pre(c, F32(c, 32, 0, 7), F32(c, 0, 7)); },
         "hc > 0"},
        {"hc_pre 4-D x", [](ovra_context* c) { ovra_dsv4_hc_pre(c, F32(c, 32, 4, 7, 2), F32(c, 4, 7)); },
         "x->ne[3] == 1"},
        {"hc_pre given per-channel weights", [](ovra_context* c) { ovra_dsv4_hc_pre(c, F32(c, 32, 4, 7), F32(c, 32, 4, 7)); },
         "weights->ne[0] == hc"},
        {"hc_pre token count", [](ovra_context* c) { ovra_dsv4_hc_pre(c, F32(c, 32, 4, 7), F32(c, 4, 6)); },
         "weights->ne[1] == n_tokens"},
        {"hc_pre 3-D weights", [](ovra_context* c) { ovra_dsv4_hc_pre(c, F32(c, 32, 4, 7), F32(c, 4, 7, 2)); },
         "weights->ne[2] == 1"},
        {"hc_pre_scaled given stream weights",
         [](ovra_context* c) { ovra_dsv4_hc_pre_scaled(c, F32(c, 32, 4, 7), F32(c, 4, 7), 1.0f); },
         "weights->ne[0] == n_embd"},
        {"hc_pre_scaled stream count",
         [](ovra_context* c) { ovra_dsv4_hc_pre_scaled(c, F32(c, 32, 4, 7), F32(c, 32, 3, 7), 1.0f); },
         "weights->ne[1] == hc"},
        {"hc_pre_scaled token count",
         [](ovra_context* c) { ovra_dsv4_hc_pre_scaled(c, F32(c, 32, 4, 7), F32(c, 32, 4, 6), 1.0f); },
         "weights->ne[2] == n_tokens"},
        {"hc_pre_scaled 4-D weights",
         [](ovra_context* c) { ovra_dsv4_hc_pre_scaled(c, F32(c, 32, 4, 7), F32(c, 32, 4, 7, 2), 1.0f); },
         "weights->ne[3] == 1"},
        {"hc_post F16 x",
         [](ovra_context* c) { ovra_dsv4_hc_post(c, F16(c, 32, 7), F32(c, 32, 4, 7), F32(c, 4, 7), nullptr); },
         "x->type == OVRA_TYPE_F32"},
        {"hc_post F16 residual",
         [](ovra_context* c) { ovra_dsv4_hc_post(c, F32(c, 32, 7), F16(c, 32, 4, 7), F32(c, 4, 7), nullptr); },
         "residual->type == OVRA_TYPE_F32"},
        {"hc_post F16 post",
         [](ovra_context* c) { ovra_dsv4_hc_post(c, F32(c, 32, 7), F32(c, 32, 4, 7), F16(c, 4, 7), nullptr); },
         "post->type == OVRA_TYPE_F32"},
        {"hc_post 3-D x",
         [](ovra_context* c) { ovra_dsv4_hc_post(c, F32(c, 32, 7, 2), F32(c, 32, 4, 7), F32(c, 4, 7), nullptr); },
         "x->ne[2] == 1"},
        {"hc_post residual width",
         [](ovra_context* c) { ovra_dsv4_hc_post(c, F32(c, 32, 7), F32(c, 16, 4, 7), F32(c, 4, 7), nullptr); },
         "residual->ne[0] == n_embd"},
        {"hc_post residual tokens",
         [](ovra_context* c) { ovra_dsv4_hc_post(c, F32(c, 32, 7), F32(c, 32, 4, 6), F32(c, 4, 7), nullptr); },
         "residual->ne[2] == n_tokens"},
        {"hc_post post streams",
         [](ovra_context* c) { ovra_dsv4_hc_post(c, F32(c, 32, 7), F32(c, 32, 4, 7), F32(c, 3, 7), nullptr); },
         "post->ne[0] == hc"},
        {"hc_post post tokens",
         [](ovra_context* c) { ovra_dsv4_hc_post(c, F32(c, 32, 7), F32(c, 32, 4, 7), F32(c, 4, 6), nullptr); },
         "post->ne[1] == n_tokens"},
        {"hc_post F16 comb",
         [](ovra_context* c) { ovra_dsv4_hc_post(c, F32(c, 32, 7), F32(c, 32, 4, 7), F32(c, 4, 7), F16(c, 4, 4, 7)); },
         "comb->type == OVRA_TYPE_F32"},
        {"hc_post comb rows",
         [](ovra_context* c) { ovra_dsv4_hc_post(c, F32(c, 32, 7), F32(c, 32, 4, 7), F32(c, 4, 7), F32(c, 4, 3, 7)); },
         "comb->ne[1] == hc"},
        {"hc_post comb tokens",
         [](ovra_context* c) { ovra_dsv4_hc_post(c, F32(c, 32, 7), F32(c, 32, 4, 7), F32(c, 4, 7), F32(c, 4, 4, 6)); },
         "comb->ne[2] == n_tokens"},
        {"indexer F16 q",
         [](ovra_context* c) {
             // The same shape as the valid q, so the type is the sole difference.
             Indexer in = indexer_inputs(c);
             in.q = F16(c, 64, 8, 5, 2);
             indexer(c, in);
         },
         "q->type == OVRA_TYPE_F32"},
        {"indexer F32 mask",
         [](ovra_context* c) {
             // This op takes an F16 mask alone, while top_k_mask accepts F32 as well.
             Indexer in = indexer_inputs(c);
             in.m = F32(c, 20, 5);
             indexer(c, in);
         },
         "mask->type == OVRA_TYPE_F16"},
        {"indexer head size",
         [](ovra_context* c) {
             // Queries and keys must have equal head sizes, 64 against 32 here.
             Indexer in = indexer_inputs(c);
             in.k = F16(c, 32, 1, 20, 2);
             indexer(c, in);
         },
         "q->ne[0] == k->ne[0]"},
        {"indexer mask width",
         [](ovra_context* c) {
             // The mask needs one entry per KV position, and 21 is one more than the 20 keys.
             Indexer in = indexer_inputs(c);
             in.m = F16(c, 21, 5);
             indexer(c, in);
         },
         "mask->ne[0] == k->ne[2]"},
        {"indexer weights per head",
         [](ovra_context* c) {
             // Weights are given per query head, so 4 of them do not cover 8 heads.
             Indexer in = indexer_inputs(c);
             in.w = F32(c, 4, 5, 1, 2);
             indexer(c, in);
         },
         "q->ne[1] == weights->ne[0]"},
        {"indexer multi-head keys",
         [](ovra_context* c) {
             // The head dimension of the keys must be 1, whatever the number of query heads.
             Indexer in = indexer_inputs(c);
             in.k = F16(c, 64, 2, 20, 2);
             indexer(c, in);
         },
         "k->ne[1] == 1"},
        {"indexer mask rows",
         [](ovra_context* c) {
             // One mask row per token is required, so 4 rows fail for 5 tokens; rows are not
             // repeated to fit.
             Indexer in = indexer_inputs(c);
             in.m = F16(c, 20, 4);
             indexer(c, in);
         },
         "mask->ne[1] == q->ne[2]"},
        {"indexer weights tokens",
         [](ovra_context* c) {
             // The weights cover 4 tokens where the queries have 5.
             Indexer in = indexer_inputs(c);
             in.w = F32(c, 8, 4, 1, 2);
             indexer(c, in);
         },
         "q->ne[2] == weights->ne[1]"},
        {"indexer mask sequences",
         [](ovra_context* c) {
             // All three other inputs move to 3 sequences together, so their equality checks hold
             // and the mask's divisibility is what fails: 3 % 2 is 1.
             Indexer in = indexer_inputs(c);
             in.q = F32(c, 64, 8, 5, 3);
             in.k = F16(c, 64, 1, 20, 3);
             in.w = F32(c, 8, 5, 1, 3);
             in.m = F16(c, 20, 5, 1, 2);
             indexer(c, in);
         },
         "weights->ne[3] % mask->ne[3] == 0"},
        {"indexer key sequences",
         [](ovra_context* c) {
             // Keys are not shared across sequences as the mask is: a size of 1 is refused against
             // 2, even though it divides it.
             Indexer in = indexer_inputs(c);
             in.k = F16(c, 64, 1, 20, 1);
             indexer(c, in);
         },
         "q->ne[3] == k->ne[3]"},
        {"indexer F16 weights",
         [](ovra_context* c) {
             Indexer in = indexer_inputs(c);
             in.w = F16(c, 8, 5, 1, 2);
             indexer(c, in);
         },
         "weights->type == OVRA_TYPE_F32"},
        {"indexer 3-D weights",
         [](ovra_context* c) {
             // The sequences belong in the fourth dimension, and the third has to stay 1.
             Indexer in = indexer_inputs(c);
             in.w = F32(c, 8, 5, 2, 2);
             indexer(c, in);
         },
         "weights->ne[2] == 1"},
        {"indexer 3-D mask",
         [](ovra_context* c) {
             // The mask's third dimension must be 1 too; its sequences go in the fourth, as in the
             // case with three sequences above.
             Indexer in = indexer_inputs(c);
             in.m = F16(c, 20, 5, 2);
             indexer(c, in);
         },
         "mask->ne[2] == 1"},
        {"indexer weight sequences",
         [](ovra_context* c) {
             // q and k still agree on 2 sequences, so the mismatch shows up between k and the
             // weights, which are not broadcast either.
             Indexer in = indexer_inputs(c);
             in.w = F32(c, 8, 5, 1, 1);
             indexer(c, in);
         },
         "k->ne[3] == weights->ne[3]"},
        {"argmax of a 3-D tensor", [](ovra_context* c) { ovra_argmax(c, F32(c, 10, 3, 2)); }, "ovra_is_matrix(a)"},
        {"top_k above the row length", [](ovra_context* c) { ovra_top_k(c, F32(c, 10, 3), 11); }, "a->ne[0] >= k"},
        {"argsort_top_k above the row length", [](ovra_context* c) { ovra_argsort_top_k(c, F32(c, 10, 3), 11); },
         "a->ne[0] >= k"},
        {"top_k_mask I32 mask",
         [](ovra_context* c) { ovra_top_k_mask(c, I32(c, 20), I32(c, 4, 5), nullptr, nullptr, nullptr); },
         "mask->type == OVRA_TYPE_F16 || mask->type == OVRA_TYPE_F32"},
        {"top_k_mask with a padded first stride",
         [](ovra_context* c) {
             // Before the transpose the strides are 4 and 8; swapping them puts 8 first, while an
             // F32 element takes 4 bytes. Neighbouring mask entries in a row are then not adjacent
             // in memory.
             ovra_tensor* m = ovra_transpose(c, F32(c, 2, 20));  // {20, 2} with nb0 = 8
             // The 4 tokens are a multiple of the mask's 2 rows, so the broadcast rule holds and
             // the stride is the condition that fails.
             ovra_top_k_mask(c, m, I32(c, 4, 4), nullptr, nullptr, nullptr);
         },
         "mask->nb[0] == ovra_type_size(mask->type)"},
        {"top_k_mask F32 indices",
         [](ovra_context* c) { ovra_top_k_mask(c, F32(c, 20), F32(c, 4, 5), nullptr, nullptr, nullptr); },
         "top_k->type == OVRA_TYPE_I32"},
        {"top_k_mask tokens not a multiple",
         [](ovra_context* c) { ovra_top_k_mask(c, F32(c, 20, 2), I32(c, 4, 5), nullptr, nullptr, nullptr); },
         "top_k->ne[1] % mask->ne[1] == 0 && top_k->ne[2] % mask->ne[2] == 0 && top_k->ne[3] % mask->ne[3] == 0"},
        {"top_k_mask F16 score",
         [](ovra_context* c) { ovra_top_k_mask(c, F32(c, 20), I32(c, 4, 5), F16(c, 8, 5), nullptr, nullptr); },
         "score->type == OVRA_TYPE_F32"},
        {"top_k_mask score tokens",
         [](ovra_context* c) { ovra_top_k_mask(c, F32(c, 20), I32(c, 4, 5), F32(c, 8, 4), nullptr, nullptr); },
         "score->ne[1] == top_k->ne[1] && score->ne[2] == top_k->ne[2] && score->ne[3] == top_k->ne[3]"},
        {"top_k_mask F32 blocks",
         [](ovra_context* c) { ovra_top_k_mask(c, F32(c, 20), I32(c, 4, 5), nullptr, F32(c, 4, 8), nullptr); },
         "blocks->type == OVRA_TYPE_I32"},
        {"top_k_mask 3-D blocks",
         [](ovra_context* c) { ovra_top_k_mask(c, F32(c, 20), I32(c, 4, 5), nullptr, I32(c, 4, 8, 2), nullptr); },
         "blocks->ne[2] == 1 && blocks->ne[3] == 1"},
        {"top_k_mask one block row per score",
         [](ovra_context* c) { ovra_top_k_mask(c, F32(c, 20), I32(c, 4, 5), F32(c, 8, 5), I32(c, 4, 7), nullptr); },
         "!score || blocks->ne[1] == score->ne[0]"},
        {"top_k_mask F32 extra",
         [](ovra_context* c) { ovra_top_k_mask(c, F32(c, 20), I32(c, 4, 5), nullptr, nullptr, F32(c, 3, 5)); },
         "extra->type == OVRA_TYPE_I32"},
        {"top_k_mask extra tokens",
         [](ovra_context* c) { ovra_top_k_mask(c, F32(c, 20), I32(c, 4, 5), nullptr, nullptr, I32(c, 3, 4)); },
         "extra->ne[1] == top_k->ne[1] && extra->ne[2] == top_k->ne[2] && extra->ne[3] == top_k->ne[3]"},
    });
}
