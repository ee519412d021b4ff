// SUM, SUM_ROWS, MEAN, ARGMAX, COUNT_EQUAL, ARGSORT, TOP_K and DIAG: sums
// against double references, the tie and NaN rules of the arg-operators and
// the ordering rules of the sorts.
#include "ops_test_util.h"

#include <algorithm>
#include <random>
#include <string>

using namespace ops_test;

namespace {

// Each test starts with the CPU backend initialised and the death test style chosen, so a test
// body can run graphs and use EXPECT_DEATH without setup of its own.
class ReduceCpu : public ::testing::Test {
protected:
    void SetUp() override {
        ovra_cpu_init();
        use_threadsafe_death_tests();
    }
};

// Runs the argmax of a single row on two threads and returns the result node. The node belongs to
// the arena passed in, so read it before that arena goes out of scope; repeated calls on one arena
// simply add more tensors.
ovra_tensor* argmax_of(arena& a, const std::vector<float>& row) {
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {(int64_t)row.size()});
    load(x, row);
    ovra_tensor* n = ovra_argmax(a.ctx, x);
    run(a, n, 2);
    return n;
}

} // namespace

TEST_F(ReduceCpu, SumKeepsDoublePrecisionAndWalksStrides) {
    arena a;
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {3});
    // Floats near 1e8 are 8 apart, so a float accumulator would lose the 1 and end at 0. A double
    // holds 100000001 exactly and ends at 1.
    load<float>(x, {100000000.0f, 1.0f, -100000000.0f});
    ovra_tensor* s = ovra_sum(a.ctx, x);
    run(a, s, 3);
    EXPECT_EQ(get<float>(s, 0), 1.0f);

    // Elements 8 bytes apart (every other float of a (2, 5, 3) block).
    ovra_tensor* big = a.tensor(OVRA_TYPE_F32, {2, 5, 3});
    std::mt19937 rng(1);
    fill_uniform(big, rng, -10, 10);
    ovra_tensor* col = ovra_view_tensor(a.ctx, big);
    // The view is reshaped by hand to 5 x 3 with a step of 8 bytes, which skips every second
    // float. A row step of 40 is 2 * 5 * 4 bytes, one plane of big, so element (c, r) of the view
    // is element (0, c, r) of big. The outer strides are the whole block, 3 * 40 = 120.
    col->ne[0] = 5;
    col->ne[1] = 3;
    col->ne[2] = 1;
    col->nb[0] = 8;
    col->nb[1] = 40;
    col->nb[2] = 120;
    col->nb[3] = 120;
    // The reference adds in double in the view's own order and rounds to float once at the end.
    // The comparison is exact, so rounding at each step could differ in the last bit.
    double ref = 0;
    for (int64_t r = 0; r < 3; ++r)
        for (int64_t c = 0; c < 5; ++c) ref += (double)get<float>(big, 0, c, r);
    ovra_tensor* sc = ovra_sum(a.ctx, col);
    run(a, sc, 1);
    EXPECT_EQ(get<float>(sc, 0), (float)ref);

    for (ovra_type t : {OVRA_TYPE_F16, OVRA_TYPE_BF16}) {
        ovra_tensor* h = a.tensor(t, {4, 2});
        // The eight values run from 0.5 to 4.0 and add up to 0.5 * 36 = 18, which both half-width
        // types hold exactly, so the check needs no tolerance.
        for (int i = 0; i < 8; ++i) set_f32(h, 0.5f * (float)(i + 1), i % 4, i / 4);
        ovra_tensor* hs = ovra_sum(a.ctx, h);
        ASSERT_EQ(hs->type, t);
        run(a, hs, 1);
        EXPECT_EQ(get_f32(hs, 0), 18.0f);
    }
    EXPECT_DEATH(run(a, ovra_sum(a.ctx, a.tensor(OVRA_TYPE_I32, {2})), 1), "fatal error");
}

TEST_F(ReduceCpu, RowSumsAndMeans) {
    arena a;
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {300, 3, 2});
    std::mt19937 rng(4);
    fill_uniform(x, rng, -100, 100);
    ovra_tensor* s = ovra_sum_rows(a.ctx, x);
    ovra_tensor* m = ovra_mean(a.ctx, x);
    run(a, s, 4);
    run(a, m, 4);
    for (int64_t i2 = 0; i2 < 2; ++i2) {
        for (int64_t i1 = 0; i1 < 3; ++i1) {
            double ref = 0;
            for (int64_t i0 = 0; i0 < 300; ++i0) ref += get<float>(x, i0, i1, i2);
            EXPECT_EQ(get<float>(s, 0, i1, i2), (float)ref);
            // The cast binds before the division: the sum is rounded to float first and then
            // divided in float. Dividing in double and rounding once could give another last bit
            // and fail the exact comparison.
            EXPECT_EQ(get<float>(m, 0, i1, i2), (float)ref / 300.0f);
        }
    }
    // Rows split between threads (claimed in chunks, or by thread index when
    // walked node by node), eight at a time and a remainder, from a permuted
    // source: each still the one double chain of its elements.
    ovra_tensor* y = a.tensor(OVRA_TYPE_F32, {130, 37, 3, 5});
    fill_uniform(y, rng, -100, 100);
    // Swapping axes 1 and 2 gives a source of {130, 3, 37, 5}, whose rows do not follow each other
    // in memory. Row (i1, i2, i3) of the result therefore sums row (i2, i1, i3) of y, which is why
    // the reference swaps those two indices.
    ovra_tensor* sy = ovra_sum_rows(a.ctx, ovra_permute(a.ctx, y, 0, 2, 1, 3));
    ovra_cgraph* g = a.graph(sy);
    // There are 3 * 37 * 5 = 555 rows. Three threads can take 185 each, but 7 and 16 do not divide
    // 555, so uneven shares are covered too.
    for (int n_threads : {1, 3, 7, 16}) {
        for (bool plain : {false, true}) {
            // The same node is run again for each combination. Without this reset, a row that one
            // run failed to write would still hold the right sum from the run before.
            fill_value(sy, -1.0f);
            run_options opt;
            opt.n_threads = n_threads;
            // The callback always returns false, so it never stops the run. It is set for its
            // presence alone, which is what makes this the node-by-node case.
            if (plain) opt.abort_callback = [](void*) { return false; };
            ASSERT_EQ(run_graph(g, opt), OVRA_EXIT_SUCCESS);
            for (int64_t i3 = 0; i3 < 5; ++i3) {
                for (int64_t i2 = 0; i2 < 37; ++i2) {
                    for (int64_t i1 = 0; i1 < 3; ++i1) {
                        double ref = 0;
                        for (int64_t i0 = 0; i0 < 130; ++i0) ref += get<float>(y, i0, i2, i1, i3);
                        ASSERT_EQ(get<float>(sy, 0, i1, i2, i3), (float)ref)
                            << i1 << "," << i2 << "," << i3 << " at " << n_threads << (plain ? " plain" : "");
                    }
                }
            }
        }
    }
    ovra_tensor* two = a.tensor(OVRA_TYPE_F32, {2});
    load<float>(two, {1, 2});
    ovra_tensor* m2 = ovra_mean(a.ctx, two);
    run(a, m2, 1);
    EXPECT_EQ(get<float>(m2, 0), 1.5f);
    // The node is built by hand with a first dimension of 2, where a row sum has just one value
    // per row, so that the shape assertion is what stops the run.
    ovra_tensor* bad = a.node(OVRA_OP_SUM_ROWS, OVRA_TYPE_F32, {2, 3, 2}, {x});
    EXPECT_DEATH(run(a, bad, 1), "OVRA_ASSERT\\(ne0 == 1\\) failed");
}

// Rows long enough for the lane passes: each against the one-value-at-a-time
// rule, with the maximum (or its ties) at lane edges, in the tail, zeros of
// both signs, infinities and NaNs placed where the lanes would miss them.
TEST_F(ReduceCpu, ArgmaxOfLongRowsKeepsTheSerialRule) {
    // The rule in its plainest form. An equal value moves the index, so the last tie wins. A NaN
    // makes the comparison false and becomes m, yet equals nothing, so r stays; the next number
    // then replaces the NaN and takes the index whatever its size. For {5, NaN, 1} r goes 0, 0, 2.
    auto serial = [](const std::vector<float>& x) {
        float m = -INFINITY;
        int32_t r = 0;
        for (size_t i = 0; i < x.size(); i++) {
            m = (m > x[i]) ? m : x[i];
            if (m == x[i]) r = (int32_t)i;
        }
        return r;
    };
    struct row_case {
        // More than a label: the test compares this text to choose the fill for the signed-zero
        // case, so renaming that entry would silently turn it into a random row.
        const char* what;
        int64_t n;
        std::vector<std::pair<int64_t, float>> set;  // index (negative: from the end) and value
    };
    // The planted 9 stands well above anything a standard normal yields in 32000 draws, so it
    // decides the answer. With a NaN at 250 it no longer does: the scan restarts at 251 and the
    // answer is the largest value after that.
    const std::vector<row_case> cases = {
        {"random", 32000, {}},
        {"max first", 32000, {{0, 9}}},
        {"max last", 32000, {{-1, 9}}},
        {"tie across a lane edge", 1000, {{15, 9}, {16, 9}}},
        {"tie, later one in the tail", 1003, {{4, 9}, {-2, 9}}},
        {"tie, later one in the last whole block", 1003, {{-4, 9}, {-30, 9}}},
        {"32 values", 32, {{31, 9}, {0, 9}}},
        {"33 values", 33, {{32, 9}, {1, 9}}},
        {"zeros of both signs", 100, {{-100, 0}}},
        {"+inf twice", 500, {{7, INFINITY}, {300, INFINITY}}},
        {"NaN at the end", 500, {{20, 9}, {-1, NAN}}},
        {"NaN in the middle", 500, {{20, 9}, {250, NAN}}},
        {"NaN in the tail", 503, {{20, 9}, {-2, NAN}}},
    };
    std::mt19937 rng(7);
    std::normal_distribution<float> nd;
    for (const row_case& c : cases) {
        std::vector<float> x((size_t)c.n);
        for (float& v : x) v = nd(rng);
        if (std::string(c.what) == "zeros of both signs") {
            // Zeros of either sign compare equal and beat -1, so the last zero wins. Index 99 is a
            // multiple of 3 and holds -0.0, making 99 the answer even though index 0 is
            // overwritten with +0.0 below.
            for (size_t i = 0; i < x.size(); i++) x[i] = (i % 3 == 0) ? -0.0f : (i % 3 == 1 ? 0.0f : -1.0f);
        }
        // Applied after the fills, so the planted values win over them. A negative index counts
        // from the end: -2 in a row of 1003 is index 1001.
        for (const auto& [at, v] : c.set) x[(size_t)(at < 0 ? c.n + at : at)] = v;
        arena a;
        EXPECT_EQ(get<int32_t>(argmax_of(a, x), 0), serial(x)) << c.what;
        // The running maximum starts at -inf too, so each element ties with it and the last index
        // must come out. A scan that accepts only strictly greater values would stay at 0.
        std::fill(x.begin(), x.end(), -INFINITY);
        EXPECT_EQ(get<int32_t>(argmax_of(a, x), 0), c.n - 1) << c.what << ", every value -inf";
    }
}

TEST_F(ReduceCpu, ArgmaxTakesLastTieAndRestartsAfterNan) {
    arena a;
    EXPECT_EQ(get<int32_t>(argmax_of(a, {1, 3, 3, 2}), 0), 2);
    // The leading NaN leaves the index at its initial 0, then 1 replaces it and takes index 1. In
    // the next two lines no number follows the NaN, so the index stays where it was.
    EXPECT_EQ(get<int32_t>(argmax_of(a, {NAN, 1, 0}), 0), 1);
    EXPECT_EQ(get<int32_t>(argmax_of(a, {2, NAN}), 0), 0);
    EXPECT_EQ(get<int32_t>(argmax_of(a, {NAN, NAN}), 0), 0);
    EXPECT_EQ(get<int32_t>(argmax_of(a, {5, NAN, 1}), 0), 2);
    EXPECT_EQ(get<int32_t>(argmax_of(a, {-INFINITY, -INFINITY}), 0), 1);
    // Several rows.
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {3, 3});
    // Row by row: 9 is at index 1, the tied 7s give the later index 1, and -1 at index 0 is the
    // largest of the negatives.
    load<float>(x, {0, 9, 1, 7, 7, 2, -1, -2, -3});
    ovra_tensor* n = ovra_argmax(a.ctx, x);
    run(a, n, 3);
    EXPECT_EQ(values<int32_t>(n), (std::vector<int32_t>{1, 1, 0}));
}

TEST_F(ReduceCpu, CountEqualSameOnAnyThreadCount) {
    arena a;
    ovra_tensor* x = a.tensor(OVRA_TYPE_I32, {50, 3});
    ovra_tensor* y = a.tensor(OVRA_TYPE_I32, {50, 3});
    std::mt19937 rng(6);
    int64_t ref = 0;
    for_each_index(x, [&](int64_t i0, int64_t i1, int64_t, int64_t) {
        // Drawing from four values makes about a quarter of the pairs equal, so both outcomes are
        // common and the count is neither 0 nor the full 150.
        const int32_t u = (int32_t)(rng() % 4), v = (int32_t)(rng() % 4);
        put<int32_t>(x, u, i0, i1);
        put<int32_t>(y, v, i0, i1);
        ref += u == v;
    });
    for (int threads : {1, 4}) {
        // A new node for each thread count, so the second run cannot pass on a count left by the
        // first. The counts of the threads must add up to the same total.
        ovra_tensor* n = a.node(OVRA_OP_COUNT_EQUAL, OVRA_TYPE_I64, {1}, {x, y});
        run(a, n, threads);
        EXPECT_EQ(get<int64_t>(n, 0), ref) << threads;
    }
    ovra_tensor* f = a.tensor(OVRA_TYPE_F32, {50, 3});
    EXPECT_DEATH(run(a, a.node(OVRA_OP_COUNT_EQUAL, OVRA_TYPE_I64, {1}, {f, f}), 1), "fatal error");
    ovra_tensor* z = a.tensor(OVRA_TYPE_I32, {50, 2});
    EXPECT_DEATH(run(a, a.node(OVRA_OP_COUNT_EQUAL, OVRA_TYPE_I64, {1}, {x, z}), 1),
                 "OVRA_ASSERT\\(ovra_are_same_shape\\(src0, src1\\)\\) failed");
}

TEST_F(ReduceCpu, ArgsortOrdersRowsBothWays) {
    arena a;
    std::mt19937 rng(8);
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {33, 5});
    fill_uniform(x, rng, -4, 4);
    // The sort may put the two equal elements in either order, so the checks below use LE and GE
    // and never compare with one fixed index list.
    put<float>(x, get<float>(x, 3, 1), 7, 1);  // a tie
    for (ovra_sort_order order : {OVRA_SORT_ORDER_ASC, OVRA_SORT_ORDER_DESC}) {
        ovra_tensor* n = ovra_argsort(a.ctx, x, order);
        run(a, n, 3);
        for (int64_t r = 0; r < 5; ++r) {
            std::vector<int32_t> idx;
            for (int64_t c = 0; c < 33; ++c) idx.push_back(get<int32_t>(n, c, r));
            std::vector<int32_t> sorted = idx;
            std::sort(sorted.begin(), sorted.end());
            // Order alone is not enough: a result that repeated one index 33 times would pass the
            // comparisons below. Sorting a copy and finding 0 to 32 proves that each column
            // appears exactly once.
            for (int32_t c = 0; c < 33; ++c) ASSERT_EQ(sorted[(size_t)c], c);  // a permutation
            for (size_t c = 1; c < idx.size(); ++c) {
                const float p = get<float>(x, idx[c - 1], r), q = get<float>(x, idx[c], r);
                if (order == OVRA_SORT_ORDER_ASC) {
                    ASSERT_LE(p, q);
                } else {
                    ASSERT_GE(p, q);
                }
            }
        }
    }
    // NaN rows still give a permutation, and never read outside the row.
    ovra_tensor* nanrow = a.tensor(OVRA_TYPE_F32, {40});
    // A third of the row is NaN and the rest falls from 39. A plain less-than is not a consistent
    // ordering once NaNs are present, so no order is checked here, just that the 40 indices each
    // appear once.
    for (int64_t c = 0; c < 40; ++c) put<float>(nanrow, c % 3 == 0 ? NAN : (float)(40 - c), c);
    ovra_tensor* ns = ovra_argsort(a.ctx, nanrow, OVRA_SORT_ORDER_ASC);
    run(a, ns, 1);
    std::vector<int32_t> got = values<int32_t>(ns);
    std::sort(got.begin(), got.end());
    for (int32_t c = 0; c < 40; ++c) EXPECT_EQ(got[(size_t)c], c);

    ovra_tensor* bad = ovra_argsort(a.ctx, x, OVRA_SORT_ORDER_ASC);
    // The sort order is read from the first parameter slot when the node runs. Overwriting it
    // after building puts in a value that is neither of the two orders.
    bad->op_params[0] = 2;
    EXPECT_DEATH(run(a, bad, 1), "invalid sort order");
}

TEST_F(ReduceCpu, TopKSwapsTheFirstTwo) {
    arena a;
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {4});
    load<float>(x, {5, 9, 7, 1});
    ovra_tensor* k3 = ovra_top_k(a.ctx, x, 3);
    ovra_tensor* k1 = ovra_top_k(a.ctx, x, 1);
    run(a, k3, 2);
    run(a, k1, 2);
    // By falling value the indices are 1, 2, 0, and exchanging the first two gives 2, 1, 0. With k
    // = 1 there is no second entry to exchange.
    EXPECT_EQ(values<int32_t>(k3), (std::vector<int32_t>{2, 1, 0}));
    EXPECT_EQ(values<int32_t>(k1), (std::vector<int32_t>{1}));

    // Equal values: a later index enters only when strictly greater, so the
    // first two positions of the maximum are kept, not the third.
    ovra_tensor* ties = a.tensor(OVRA_TYPE_F32, {5});
    load<float>(ties, {1, 3, 3, 3, 0});
    ovra_tensor* kt = ovra_top_k(a.ctx, ties, 2);
    run(a, kt, 1);
    std::vector<int32_t> got = values<int32_t>(kt);
    // Sorted before comparing because this case checks which indices are kept, not the order they
    // come in.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int32_t>{1, 2}));

    // Many rows over four threads against a full sort.
    std::mt19937 rng(12);
    ovra_tensor* m = a.tensor(OVRA_TYPE_F32, {100, 9});
    fill_uniform(m, rng, -1, 1);
    ovra_tensor* t = ovra_top_k(a.ctx, m, 5);
    // Each thread needs scratch for the indices of a full row, not just the k it returns: 100 * 4
    // bytes * 4 threads = 1600.
    EXPECT_EQ(ovra_cpu_node_work_size(t, 4), sizeof(int32_t) * 100 * 4);
    run(a, t, 4);
    for (int64_t r = 0; r < 9; ++r) {
        std::vector<int32_t> all(100);
        for (int32_t c = 0; c < 100; ++c) all[(size_t)c] = c;
        // Ties have no rule in this comparator, so the exact match below relies on the random
        // values of a row being distinct.
        std::sort(all.begin(), all.end(), [&](int32_t p, int32_t q) { return get<float>(m, p, r) > get<float>(m, q, r); });
        std::swap(all[0], all[1]);
        for (int64_t c = 0; c < 5; ++c) EXPECT_EQ(get<int32_t>(t, c, r), all[(size_t)c]);
    }
}

TEST_F(ReduceCpu, DiagSpreadsBitPatterns) {
    arena a;
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {2, 1, 2});
    // The four words are 1.0, a NaN with a payload, -0.0 and 2.0. They are loaded and compared as
    // integers because a float comparison would take 0.0 for -0.0 and would never accept the NaN.
    load<uint32_t>(x, {0x3F800000u, 0x7FC00001u, 0x80000000u, 0x40000000u});
    ovra_tensor* d = ovra_diag(a.ctx, x);
    // The result starts as non-zero bytes, so the zeros off the diagonal count only if the
    // operation writes them itself.
    memset(d->data, 0xCD, ovra_nbytes(d));
    run(a, d, 2);
    EXPECT_EQ(values<uint32_t>(d), (std::vector<uint32_t>{0x3F800000u, 0, 0, 0x7FC00001u, 0x80000000u, 0, 0, 0x40000000u}));
    ovra_tensor* h = a.tensor(OVRA_TYPE_BF16, {3});
    load<uint16_t>(h, {1, 2, 3});
    ovra_tensor* hd = ovra_diag(a.ctx, h);
    run(a, hd, 1);
    EXPECT_EQ(values<uint16_t>(hd), (std::vector<uint16_t>{1, 0, 0, 0, 2, 0, 0, 0, 3}));
    EXPECT_DEATH(run(a, a.node(OVRA_OP_DIAG, OVRA_TYPE_I32, {2, 2}, {a.tensor(OVRA_TYPE_I32, {2})}), 1), "fatal error");
}
