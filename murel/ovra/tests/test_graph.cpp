// Computation graphs and their hash sets.
#include <gtest/gtest.h>

#include <cstring>

#include "ovra-impl.h"

namespace {
// Links small tensors into graphs by hand, expands them, and inspects the order, names, flags and
// use counts that result; no graph is computed. Tensors and graphs are taken from a context that
// the wrapper frees at the end of its scope, so no pointer from it may be kept longer. Most tests
// create leaves, join them with nodes, then call an expand function and look at the graph. Hash
// sets are also tested alone, and those must be freed explicitly.
struct Ctx {
    ovra_context* ctx;
    explicit Ctx(size_t mem) {
        ovra_init_params p = {mem, nullptr, true};
        ctx = ovra_init(p);
    }
    ~Ctx() { ovra_free(ctx); }
    operator ovra_context*() const { return ctx; }
};

// A node built by hand: op and sources, as constructors would record them.
ovra_tensor* node(ovra_context* ctx, ovra_op op, ovra_tensor* a, ovra_tensor* b = nullptr) {
    ovra_tensor* t = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, 4);
    t->op = op;
    t->src[0] = a;
    t->src[1] = b;
    return t;
}
ovra_tensor* leaf(ovra_context* ctx) { return ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, 4); }

// Looks up the tensor's slot and reads the count at the same index. -1 means the tensor is not in
// the graph, as opposed to 0 for one that nothing reads. The set must have a free slot if the
// tensor may be absent, since a full one yields OVRA_HASHSET_FULL, which is no index.
int32_t use_count(ovra_cgraph* g, ovra_tensor* t) {
    size_t i = ovra_hash_find(&g->visited_hash_set, t);
    return ovra_bitset_get(g->visited_hash_set.used, i) ? g->use_counts[i] : -1;
}
} // namespace

TEST(HashSet, Sizes) {
    EXPECT_EQ(ovra_hash_size(0), 2u);
    EXPECT_EQ(ovra_hash_size(2), 2u);
    EXPECT_EQ(ovra_hash_size(3), 3u);
    EXPECT_EQ(ovra_hash_size(4100), 8209u);
    EXPECT_EQ(ovra_hash_size(2147483659ull), 2147483659ull);
    // Beyond the largest listed size the request itself is used, made odd: 3000000000 becomes
    // 3000000001.
    EXPECT_EQ(ovra_hash_size(3000000000ull), 3000000001ull);

    ovra_hash_set s = ovra_hash_set_new(3);
    EXPECT_EQ(s.size, 3u);
    // The tensors serve as keys by address, so their contents need not be set.
    ovra_tensor t[4];
    for (int i = 0; i < 3; ++i) ovra_hash_find_or_insert(&s, &t[i]);
    EXPECT_TRUE(ovra_hash_contains(&s, &t[2]));
    // With all three slots taken, a search for an absent key finds no empty slot to end at and
    // reports the set as full.
    EXPECT_EQ(ovra_hash_find(&s, &t[3]), OVRA_HASHSET_FULL);
    ovra_hash_set_reset(&s);
    EXPECT_FALSE(ovra_hash_contains(&s, &t[0]));
    ovra_hash_set_free(&s);
}

TEST(Graph, Sizes) {
    EXPECT_EQ(ovra_graph_nbytes(2048, false), 82572u);
    EXPECT_EQ(ovra_graph_overhead_custom(2048, false), 82608u);
    // Gradients add 148156 - 82572 = 65584 bytes: two arrays of 4099 pointers, eight bytes each.
    EXPECT_EQ(ovra_graph_nbytes(2048, true), 148156u);
    // The context is given exactly the computed overhead, so the allocation below also tests that
    // figure.
    Ctx c(ovra_graph_overhead_custom(2048, true));
    ovra_cgraph* g = ovra_new_graph_custom(c, 2048, true);
    EXPECT_EQ(g->visited_hash_set.size, 4099u);
    EXPECT_EQ(g->grads[4098], nullptr);
}

TEST(Graph, BuildOrderNamesAndUseCounts) {
    Ctx c(1 << 20);
    ovra_tensor* a = leaf(c);
    ovra_tensor* b = leaf(c);
    ovra_set_name(b, "weights");
    ovra_tensor* x = node(c, OVRA_OP_MUL, a, a); // a read twice by one node
    ovra_tensor* y = node(c, OVRA_OP_ADD, x, b);
    ovra_cgraph* g = ovra_new_graph_custom(c, 16, false);
    // Sources are placed before the nodes that read them, so x precedes y although the walk starts
    // at y.
    ovra_build_forward_expand(g, y);
    ASSERT_EQ(ovra_graph_n_nodes(g), 2);
    EXPECT_EQ(ovra_graph_node(g, 0), x);
    EXPECT_EQ(ovra_graph_node(g, -1), y);
    EXPECT_EQ(g->n_leafs, 2);
    EXPECT_STREQ(a->name, "leaf_0");
    // A name already set is kept; only unnamed tensors are numbered.
    EXPECT_STREQ(b->name, "weights");
    EXPECT_STREQ(x->name, "node_0");
    EXPECT_STREQ(y->name, "node_1");
    // Uses are counted per source slot, not per reading node, so MUL(a, a) counts twice.
    EXPECT_EQ(use_count(g, a), 2);
    EXPECT_EQ(use_count(g, x), 1);
    EXPECT_EQ(use_count(g, y), 0);
    EXPECT_TRUE(x->flags & OVRA_TENSOR_FLAG_COMPUTE);

    ovra_build_forward_expand(g, y); // nothing new
    EXPECT_EQ(ovra_graph_n_nodes(g), 2);
    EXPECT_EQ(use_count(g, a), 2);
    EXPECT_DEATH(ovra_graph_node(g, 2), "OVRA_ASSERT\\(i < cgraph->n_nodes\\) failed");
    // Negative indices count from the end: -1 is the last of the two nodes, while -3 gives 2 - 3 =
    // -1 and stops.
    EXPECT_DEATH(ovra_graph_node(g, -3), "OVRA_ASSERT\\(cgraph->n_nodes \\+ i >= 0\\) failed");

    ovra_cgraph v = ovra_graph_view(g, 1, 2);
    // The view covers nodes 1 up to but not including 2, renumbered from 0, and has no capacity of
    // its own.
    EXPECT_EQ(v.size, 0);
    EXPECT_EQ(ovra_graph_node(&v, 0), y);
}

TEST(Graph, ReverseOrderAndCompleteness) {
    Ctx c(1 << 20);
    ovra_tensor* a = leaf(c);
    ovra_tensor* b = leaf(c);
    ovra_tensor* y = node(c, OVRA_OP_ADD, a, b);
    ovra_cgraph* g = ovra_new_graph_custom(c, 16, false);
    // Has to be set before the expansion, which then visits the sources from last to first, so b
    // is numbered ahead of a.
    g->order = 1;
    ovra_build_forward_expand(g, y);
    EXPECT_STREQ(b->name, "leaf_0");
    EXPECT_STREQ(a->name, "leaf_1");

    // A full graph stops the program.
    ovra_cgraph* small = ovra_new_graph_custom(c, 2, false);
    ovra_tensor* three = node(c, OVRA_OP_ADD, leaf(c), leaf(c));
    // The graph has room for two leaves, so the third one trips the check.
    three->src[2] = leaf(c);
    EXPECT_DEATH(ovra_build_forward_expand(small, three),
                 "OVRA_ASSERT\\(cgraph->n_leafs < cgraph->size\\) failed");
}

TEST(Graph, LateMarkingAndSelect) {
    Ctx c(1 << 20);
    ovra_tensor* a = leaf(c);
    ovra_tensor* x = node(c, OVRA_OP_SQR, a);
    ovra_tensor* y = node(c, OVRA_OP_SQRT, x);
    ovra_cgraph* g = ovra_new_graph_custom(c, 16, false);
    ovra_build_forward_expand_no_compute(g, y);
    EXPECT_FALSE(x->flags & OVRA_TENSOR_FLAG_COMPUTE);
    // The nodes are already in the graph, yet this pass must still reach through y to x and mark
    // both, without adding them again.
    ovra_build_forward_expand(g, y);
    EXPECT_TRUE(x->flags & OVRA_TENSOR_FLAG_COMPUTE);
    EXPECT_TRUE(y->flags & OVRA_TENSOR_FLAG_COMPUTE);
    EXPECT_EQ(ovra_graph_n_nodes(g), 2);


    ovra_tensor* l1 = node(c, OVRA_OP_SIN, a);
    ovra_tensor* l2 = node(c, OVRA_OP_COS, a);
    ovra_tensor* outs[2] = {l1, l2};
    ovra_cgraph* s = ovra_new_graph_custom(c, 16, false);
    // Both candidates enter the graph, but only the one at the chosen index is marked for
    // computing and returned.
    EXPECT_EQ(ovra_build_forward_select(s, outs, 2, 1), l2);
    EXPECT_FALSE(l1->flags & OVRA_TENSOR_FLAG_COMPUTE);
    EXPECT_TRUE(l2->flags & OVRA_TENSOR_FLAG_COMPUTE);
    EXPECT_EQ(ovra_graph_n_nodes(s), 2);
    EXPECT_DEATH(ovra_build_forward_select(s, outs, 2, 2), "OVRA_ASSERT\\(idx >= 0 && idx < n_tensors\\) failed");

    const uint64_t u1 = ovra_graph_next_uid();
    EXPECT_GT(u1, 0u);
    // Consecutive values hold as long as nothing else in the process takes an id between the two
    // calls.
    EXPECT_EQ(ovra_graph_next_uid(), u1 + 1);
}
