// Fused attention constructor and its extension setters.
#include "ops_cases.h"

using namespace ops_test;

namespace {

ovra_tensor* F16(ovra_context* c, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
    return T(c, OVRA_TYPE_F16, ne0, ne1, ne2, ne3);
}

// Fixes the scale at 0.125 and the last float at 0, so a case varies only its tensors and
// max_bias. The accepted cases expect these floats in op_params 0 to 2 as raw bits, in argument
// order.
ovra_tensor* attn(ovra_context* c, ovra_tensor* q, ovra_tensor* k, ovra_tensor* v, ovra_tensor* mask,
                  float max_bias = 0.0f) {
    return ovra_flash_attn_ext(c, q, k, v, mask, 0.125f, max_bias, 0.0f);
}

// A node that takes an indexed bias: n_q = 3, n_head = 4, n_seq = 2, n_kv = 10.
struct IndexedBiasNode {
    // The helper below does not attach the bias: values and indices are handed back next to the
    // node so that a test can set, swap or leave out either one.
    ovra_tensor* node;
    ovra_tensor* values;   // F32 {5, n_head, n_q * n_seq}
    ovra_tensor* indices;  // I32 {n_kv, n_q * n_seq}
};

// Builds the same attention problem in two ways. In both, the mask is 10 wide, so one pair of bias
// tensors fits either node, however many rows K and V really hold.
IndexedBiasNode indexed_bias_node(ovra_context* c, bool with_kv_rows) {
    ovra_tensor* q = F32(c, 64, 3, 4, 2);
    ovra_tensor* node;
    if (with_kv_rows) {
        // K and V hold 50 rows shared by both sequences, and the I32 {10, 2} tensor picks 10 of
        // them for each. The bias therefore sees n_kv = 10, not 50.
        node = ovra_flash_attn_ext_kv_rows(c, q, F16(c, 64, 50, 4), F16(c, 64, 50, 4), F16(c, 10, 3, 1, 2),
                                           I32(c, 10, 2), 0.125f, 0.0f, 0.0f);
    } else {
        // Without kv_rows, K and V must carry the sequence dimension themselves, since their ne[3]
        // has to equal that of q.
        node = attn(c, q, F16(c, 64, 10, 4, 2), F16(c, 64, 10, 4, 2), F16(c, 10, 3, 1, 2));
    }
    // The 6 is n_q * n_seq = 3 * 2: query rows of all sequences are laid end to end in both
    // tensors. The 5 is the size of the value table for each head and row, and is not tied to
    // another shape here.
    return {node, F32(c, 5, 4, 6), I32(c, 10, 6)};
}

}  // namespace

TEST(OpsAttn, Accepted) {
    // Each case gives a builder, then the expected op, type, shape and op_params. The builder
    // returns the node with its expected sources, where the position in the list is the src slot,
    // so a gap has to be written as nullptr.
    run_accepted({
        {"heads come before query rows",
         [](ovra_context* c) {
             // The result takes its head size from v, 96, while k must match the 128 of q. Query
             // rows and heads trade places: q is {128, 5, 32} and the result is {96, 32, 5}.
             auto q = F32(c, 128, 5, 32), k = F16(c, 128, 64, 32), v = F16(c, 96, 64, 32);
             return Built{ovra_flash_attn_ext(c, q, k, v, nullptr, 0.088f, 0.0f, 30.0f), {q, k, v}};
         },
         OVRA_OP_FLASH_ATTN_EXT, OVRA_TYPE_F32, {96, 32, 5, 1}, {f2i(0.088f), f2i(0.0f), f2i(30.0f)}},
        {"grouped heads with a broadcast mask",
         [](ovra_context* c) {
             // Eight query heads share two K/V heads, four to each, which is accepted because 8 %
             // 2 == 0. The mask has one head and one sequence, spread over 8 and 2, and may have
             // more rows (8) than there are queries (7).
             auto q = F32(c, 64, 7, 8, 2), k = F16(c, 64, 32, 2, 2), v = F16(c, 64, 32, 2, 2),
                  m = F16(c, 32, 8, 1, 1);
             // A non-zero max_bias is only accepted together with a mask; the rejected cases hold
             // the counterpart.
             return Built{attn(c, q, k, v, m, 8.0f), {q, k, v, m}};
         },
         OVRA_OP_FLASH_ATTN_EXT, OVRA_TYPE_F32, {64, 8, 7, 2}, {f2i(0.125f), f2i(8.0f), f2i(0.0f)}},
        {"K/V rows by index",
         [](ovra_context* c) {
             // The mask width follows the 16 selected rows and not the 100 stored ones. k and v
             // keep ne[3] at 1 although q has two sequences.
             auto q = F32(c, 64, 3, 4, 2), k = F16(c, 64, 100, 4), v = F16(c, 64, 100, 4),
                  m = F16(c, 16, 3, 1, 2), rows = I32(c, 16, 2);
             // The row indices go to slot 5. Slot 4 belongs to the sinks and stays null when none
             // are added.
             return Built{ovra_flash_attn_ext_kv_rows(c, q, k, v, m, rows, 1.0f, 0.0f, 0.0f),
                          {q, k, v, m, nullptr, rows}};
         },
         OVRA_OP_FLASH_ATTN_EXT, OVRA_TYPE_F32, {64, 4, 3, 2}, {f2i(1.0f), 0, 0}},
        {"sinks, KV bound and indexed bias in their slots",
         [](ovra_context* c) {
             IndexedBiasNode n = indexed_bias_node(c, false);
             auto sinks = F32(c, 4);
             // Sinks need one F32 value per query head, here 4, and land in slot 4.
             ovra_flash_attn_ext_add_sinks(n.node, sinks);
             // The bound is kept as a plain integer in op_params[4], next to the indexed bias flag
             // in op_params[5].
             ovra_flash_attn_ext_set_n_kv_max(n.node, 7);
             ovra_flash_attn_ext_set_indexed_bias(n.node, n.values, n.indices);
             ovra_tensor** s = n.node->src;
             // The helper does not return q, k, v and the mask, so slots 0 to 3 are read from the
             // node itself. What matters here is slots 4 to 7, with 5 empty because kv_rows is not
             // used.
             return Built{n.node, {s[0], s[1], s[2], s[3], sinks, nullptr, n.values, n.indices}};
         },
         OVRA_OP_FLASH_ATTN_EXT, OVRA_TYPE_F32, {64, 4, 3, 2}, {f2i(0.125f), 0, 0, 0, 7, 1}},
        {"null sinks and a cleared indexed bias",
         [](ovra_context* c) {
             auto q = F32(c, 64, 3, 4), k = F16(c, 64, 10, 4), v = F16(c, 64, 10, 4);
             // There is no mask on purpose: an attached indexed bias would need one, but clearing
             // it must work without.
             auto r = attn(c, q, k, v, nullptr);
             ovra_flash_attn_ext_add_sinks(r, nullptr);
             ovra_flash_attn_ext_set_indexed_bias(r, nullptr, nullptr);
             return Built{r, {q, k, v}};
         },
         OVRA_OP_FLASH_ATTN_EXT, OVRA_TYPE_F32, {64, 4, 3, 1}, {f2i(0.125f)}},
    });
}

// The validator returns a bool, while the setter insists on a valid node. Bad inputs are therefore
// written straight into src, after a good bias has been set through the setter.
TEST(OpsAttn, IndexedBiasValidation) {
    ovra_context* ctx = new_ctx();
    for (bool with_kv_rows : {false, true}) {
        SCOPED_TRACE(with_kv_rows ? "with kv_rows" : "without kv_rows");
        IndexedBiasNode n = indexed_bias_node(ctx, with_kv_rows);
        // Being valid and having a bias are separate questions: a node without one passes
        // validation and still reports false below.
        EXPECT_TRUE(ovra_validate_flash_attn_ext_indexed_bias(n.node));  // nothing set
        EXPECT_FALSE(ovra_flash_attn_ext_has_indexed_bias(n.node));

        ovra_flash_attn_ext_set_indexed_bias(n.node, n.values, n.indices);
        EXPECT_TRUE(ovra_flash_attn_ext_has_indexed_bias(n.node));
        EXPECT_TRUE(ovra_validate_flash_attn_ext_indexed_bias(n.node));

        // Each broken input alone fails validation.
        ovra_tensor* mask = n.node->src[3];
        // The slot is an index into src: 3 is the mask, 6 the values, 7 the indices. The good
        // shapes are F16 {10, 3, 1, 2}, F32 {5, 4, 6} and I32 {10, 6}, and each replacement
        // departs from them in one respect.
        const struct {
            const char* what;
            int slot;
            ovra_tensor* bad;
        } broken[] = {
            {"mask over two heads", 3, F16(ctx, 10, 3, 2, 2)},
            {"F32 mask", 3, F32(ctx, 10, 3, 1, 2)},
            {"no mask", 3, nullptr},
            {"values of the wrong head count", 6, F32(ctx, 5, 3, 6)},
            {"empty value table", 6, F32(ctx, 0, 4, 6)},
            {"values of another type", 6, F16(ctx, 5, 4, 6)},
            {"values for the wrong row count", 6, F32(ctx, 5, 4, 5)},
            {"4-D values", 6, F32(ctx, 5, 4, 6, 2)},
            {"indices of another width", 7, I32(ctx, 9, 6)},
            {"indices for the wrong row count", 7, I32(ctx, 10, 5)},
            {"I64 indices", 7, T(ctx, OVRA_TYPE_I64, 10, 6)},
            {"no indices", 7, nullptr},
        };
        for (const auto& b : broken) {
            SCOPED_TRACE(b.what);
            ovra_tensor* keep = n.node->src[b.slot];
            n.node->src[b.slot] = b.bad;
            EXPECT_FALSE(ovra_validate_flash_attn_ext_indexed_bias(n.node));
            // Put the good tensor back, or the next entry would fail because of this one and prove
            // nothing.
            n.node->src[b.slot] = keep;
        }
        EXPECT_EQ(n.node->src[3], mask);
        // Passing again shows that the failures came from the swapped tensors and not from a node
        // left damaged by the loop.
        EXPECT_TRUE(ovra_validate_flash_attn_ext_indexed_bias(n.node));

        // Only this variant fills slot 5. The width stays at 10 to match the mask, so the sequence
        // count, 3 against 2 in q, is the sole mismatch.
        if (with_kv_rows) {
            ovra_tensor* rows = n.node->src[5];
            n.node->src[5] = I32(ctx, 10, 3);  // rows for three sequences
            EXPECT_FALSE(ovra_validate_flash_attn_ext_indexed_bias(n.node));
            // The rows must be restored, since the check after clearing expects a valid node.
            n.node->src[5] = rows;
        }

        // Clearing the bias and the flag together is valid again; leftovers without the flag are not.
        ovra_flash_attn_ext_set_indexed_bias(n.node, nullptr, nullptr);
        EXPECT_EQ(n.node->op_params[5], 0);
        EXPECT_TRUE(ovra_validate_flash_attn_ext_indexed_bias(n.node));
        // Written directly into the slot, so the flag stays 0. Validation thus works both ways: a
        // flag needs its tensors, and tensors need the flag.
        n.node->src[7] = n.indices;
        EXPECT_FALSE(ovra_validate_flash_attn_ext_indexed_bias(n.node));
    }

    // has_indexed_bias is false for other ops even when slot 5 is set.
    ovra_tensor* other = ovra_scale(ctx, F32(ctx, 4), 1.0f);
    // Setting the flag by hand leaves the op as the only thing that can make the answer false.
    other->op_params[5] = 1;
    EXPECT_FALSE(ovra_flash_attn_ext_has_indexed_bias(other));
    ovra_free(ctx);
}

TEST(OpsAttn, Rejected) {
    // The last string of a case spells the condition its inputs break, so everything else about
    // them should be valid. In the first two cases 128 stands against 64, and 8 query heads over 3
    // K/V heads leave a remainder of 2.
    run_rejected({
        {"head sizes differ", [](ovra_context* c) { attn(c, F32(c, 128, 5, 8), F16(c, 64, 9, 8), F16(c, 64, 9, 8), nullptr); },
         "ovra_can_mul_mat(k, q)"},
        {"kv heads do not divide", [](ovra_context* c) { attn(c, F32(c, 64, 5, 8), F16(c, 64, 9, 3), F16(c, 64, 9, 3), nullptr); },
         "ovra_can_mul_mat(k, q)"},
        {"kv_rows without a mask",
         [](ovra_context* c) {
             ovra_flash_attn_ext_kv_rows(c, F32(c, 64, 3, 4, 2), F16(c, 64, 50, 4), F16(c, 64, 50, 4), nullptr,
                                         I32(c, 10, 2), 1, 0, 0);
         },
         "mask && mask->ne[0] == kv_rows->ne[0]"},
        {"kv_rows and mask widths differ",
         [](ovra_context* c) {
             // The mask is 12 wide and kv_rows 10. The 50 stored rows play no part in this
             // comparison.
             ovra_flash_attn_ext_kv_rows(c, F32(c, 64, 3, 4, 2), F16(c, 64, 50, 4), F16(c, 64, 50, 4),
                                         F16(c, 12, 3, 1, 2), I32(c, 10, 2), 1, 0, 0);
         },
         "mask && mask->ne[0] == kv_rows->ne[0]"},
        {"I64 kv_rows",
         [](ovra_context* c) {
             ovra_flash_attn_ext_kv_rows(c, F32(c, 64, 3, 4, 2), F16(c, 64, 50, 4), F16(c, 64, 50, 4),
                                         F16(c, 10, 3, 1, 2), T(c, OVRA_TYPE_I64, 10, 2), 1, 0, 0);
         },
         "kv_rows->type == OVRA_TYPE_I32 && ovra_is_contiguous(kv_rows)"},
        {"kv_rows for another sequence count",
         [](ovra_context* c) {
             ovra_flash_attn_ext_kv_rows(c, F32(c, 64, 3, 4, 2), F16(c, 64, 50, 4), F16(c, 64, 50, 4),
                                         F16(c, 10, 3, 1, 2), I32(c, 10, 3), 1, 0, 0);
         },
         "kv_rows->ne[1] == q->ne[3] && kv_rows->ne[2] == 1 && kv_rows->ne[3] == 1"},
        {"kv_rows with per-sequence k",
         [](ovra_context* c) {
             // Two sequences in k would suit the plain constructor, but with kv_rows the sequences
             // share one K/V store and differ only in the rows they pick.
             ovra_flash_attn_ext_kv_rows(c, F32(c, 64, 3, 4, 2), F16(c, 64, 50, 4, 2), F16(c, 64, 50, 4),
                                         F16(c, 10, 3, 1, 2), I32(c, 10, 2), 1, 0, 0);
         },
         "k->ne[3] == 1"},
        {"kv_rows with per-sequence v",
         [](ovra_context* c) {
             ovra_flash_attn_ext_kv_rows(c, F32(c, 64, 3, 4, 2), F16(c, 64, 50, 4), F16(c, 64, 50, 4, 2),
                                         F16(c, 10, 3, 1, 2), I32(c, 10, 2), 1, 0, 0);
         },
         "v->ne[3] == 1"},
        {"k with fewer sequences than q",
         [](ovra_context* c) { attn(c, F32(c, 64, 3, 4, 2), F16(c, 64, 9, 4), F16(c, 64, 9, 4, 2), nullptr); },
         "q->ne[3] == k->ne[3]"},
        {"v with fewer sequences than q",
         [](ovra_context* c) { attn(c, F32(c, 64, 3, 4, 2), F16(c, 64, 9, 4, 2), F16(c, 64, 9, 4), nullptr); },
         "q->ne[3] == v->ne[3]"},
        {"F32 mask",
         [](ovra_context* c) { attn(c, F32(c, 64, 3, 4), F16(c, 64, 9, 4), F16(c, 64, 9, 4), F32(c, 9, 3)); },
         "mask->type == OVRA_TYPE_F16"},
        {"mask not contiguous",
         [](ovra_context* c) {
             // Transposing {3, 9} gives {9, 3}, the right shape for 9 K/V rows and 3 queries. Only
             // the memory order is wrong.
             attn(c, F32(c, 64, 3, 4), F16(c, 64, 9, 4), F16(c, 64, 9, 4), ovra_transpose(c, F16(c, 3, 9)));
         },
         "ovra_is_contiguous(mask)"},
        {"mask heads do not divide",
         [](ovra_context* c) { attn(c, F32(c, 64, 3, 4), F16(c, 64, 9, 4), F16(c, 64, 9, 4), F16(c, 9, 3, 3)); },
         "q->ne[2] % mask->ne[2] == 0"},
        {"mask sequences do not divide",
         [](ovra_context* c) {
             // Here 3 % 2 leaves 1. k and v also get three sequences so that their own checks
             // against q hold.
             attn(c, F32(c, 64, 3, 4, 3), F16(c, 64, 9, 4, 3), F16(c, 64, 9, 4, 3), F16(c, 9, 3, 1, 2));
         },
         "q->ne[3] % mask->ne[3] == 0"},
        {"slope bias without a mask",
         [](ovra_context* c) { attn(c, F32(c, 64, 3, 4), F16(c, 64, 9, 4), F16(c, 64, 9, 4), nullptr, 8.0f); },
         "mask"},
        {"sinks twice",
         [](ovra_context* c) {
             auto r = attn(c, F32(c, 64, 3, 4), F16(c, 64, 9, 4), F16(c, 64, 9, 4), nullptr);
             // The first call has to succeed, as it fills slot 4; the second then finds the slot
             // taken.
             ovra_flash_attn_ext_add_sinks(r, F32(c, 4));
             ovra_flash_attn_ext_add_sinks(r, F32(c, 4));
         },
         "a->src[4] == NULL"},
        {"sinks on another op", [](ovra_context* c) { ovra_flash_attn_ext_add_sinks(ovra_soft_max(c, F32(c, 4)), F32(c, 1)); },
         "a->op == OVRA_OP_FLASH_ATTN_EXT"},
        {"one sink per head",
         [](ovra_context* c) {
             auto r = attn(c, F32(c, 64, 3, 4), F16(c, 64, 9, 4), F16(c, 64, 9, 4), nullptr);
             // Two sinks against four query heads.
             ovra_flash_attn_ext_add_sinks(r, F32(c, 2));
         },
         "a->src[0]->ne[2] == sinks->ne[0]"},
        {"F16 sinks",
         [](ovra_context* c) {
             auto r = attn(c, F32(c, 64, 3, 4), F16(c, 64, 9, 4), F16(c, 64, 9, 4), nullptr);
             ovra_flash_attn_ext_add_sinks(r, F16(c, 4));
         },
         "sinks->type == OVRA_TYPE_F32"},
        {"negative KV bound",
         [](ovra_context* c) {
             // The node itself is valid, so the value alone is refused. Zero would satisfy the
             // condition.
             ovra_flash_attn_ext_set_n_kv_max(attn(c, F32(c, 64, 3, 4), F16(c, 64, 9, 4), F16(c, 64, 9, 4), nullptr),
                                              -1);
         },
         "n_kv_max >= 0"},
        {"KV bound on another op", [](ovra_context* c) { ovra_flash_attn_ext_set_n_kv_max(ovra_soft_max(c, F32(c, 4)), 4); },
         "a->op == OVRA_OP_FLASH_ATTN_EXT"},
        {"indexed bias on another op",
         [](ovra_context* c) { ovra_flash_attn_ext_set_indexed_bias(ovra_soft_max(c, F32(c, 4)), nullptr, nullptr); },
         "a->op == OVRA_OP_FLASH_ATTN_EXT"},
        {"values without indices",
         [](ovra_context* c) {
             IndexedBiasNode n = indexed_bias_node(c, false);
             // Values and indices come as a pair or not at all. The node has a proper mask, so the
             // missing half is what fails.
             ovra_flash_attn_ext_set_indexed_bias(n.node, n.values, nullptr);
         },
         "ovra_validate_flash_attn_ext_indexed_bias(a)"},
        {"indices without values",
         [](ovra_context* c) {
             IndexedBiasNode n = indexed_bias_node(c, false);
             ovra_flash_attn_ext_set_indexed_bias(n.node, nullptr, n.indices);
         },
         "ovra_validate_flash_attn_ext_indexed_bias(a)"},
        {"validation of another op",
         [](ovra_context* c) { ovra_validate_flash_attn_ext_indexed_bias(ovra_soft_max(c, F32(c, 4))); },
         "a->op == OVRA_OP_FLASH_ATTN_EXT"},
    });
}
