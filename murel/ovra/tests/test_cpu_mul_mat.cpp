// Matrix products of the CPU driver against a double-precision reference:
// weight and activation types, broadcasting, strided activations, thread
// counts, expert products and the Walsh-Hadamard path.
#include "cpu_test_util.h"
#include "numpy_ref.h"

using namespace cpu_test;

namespace {

class CpuMulMat : public ::testing::Test {
protected:
    void SetUp() override { ovra_cpu_init(); }
};

ovra_tensor* mul_mat(arena& a, ovra_tensor* w, ovra_tensor* x) {
    return a.node(OVRA_OP_MUL_MAT, OVRA_TYPE_F32, {w->ne[1], x->ne[1], x->ne[2], x->ne[3]}, {w, x});
}

// dst[i0, i1, i2, i3] = sum_k w[k, i0, i2 / r2, i3 / r3] * x[k, i1, i2, i3], with the activations
// rounded to the partner type the driver converts them to.
void check_against_reference(const ovra_tensor* w, const ovra_tensor* x, const ovra_tensor* d, ovra_type x_seen) {
    const int64_t r2 = x->ne[2] / w->ne[2], r3 = x->ne[3] / w->ne[3];
    for_each_index(d, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        double ref = 0, mag = 0;
        for (int64_t k = 0; k < w->ne[0]; ++k) {
            const double p = (double)get_f32(w, k, i0, i2 / r2, i3 / r3) * through(x_seen, get_f32(x, k, i1, i2, i3));
            ref += p;
            mag += std::fabs(p);
        }
        ASSERT_NEAR(get_f32(d, i0, i1, i2, i3), ref, mag * 2e-6 + 1e-6)
            << ovra_type_name(w->type) << " x " << ovra_type_name(x->type) << " at " << i0 << "," << i1 << ","
            << i2 << "," << i3;
    });
}

struct mm_case {
    ovra_type w_type, x_type, x_seen;
    std::vector<int64_t> w_ne, x_ne;
};

const mm_case k_cases[] = {
    {OVRA_TYPE_F32, OVRA_TYPE_F32, OVRA_TYPE_F32, {64, 33}, {64, 17}},
    {OVRA_TYPE_F16, OVRA_TYPE_F32, OVRA_TYPE_F32, {64, 33}, {64, 17}},
    {OVRA_TYPE_BF16, OVRA_TYPE_F32, OVRA_TYPE_BF16, {64, 33}, {64, 17}},
    {OVRA_TYPE_F16, OVRA_TYPE_F16, OVRA_TYPE_F32, {70, 20}, {70, 9}},
    {OVRA_TYPE_BF16, OVRA_TYPE_BF16, OVRA_TYPE_BF16, {70, 20}, {70, 9}},
    {OVRA_TYPE_F32, OVRA_TYPE_BF16, OVRA_TYPE_F32, {70, 20}, {70, 9}},
    // Matrix-vector products use 64-wide chunks.
    {OVRA_TYPE_F32, OVRA_TYPE_F32, OVRA_TYPE_F32, {300, 130}, {300, 1}},
    {OVRA_TYPE_F16, OVRA_TYPE_F32, OVRA_TYPE_F32, {300, 130}, {300, 1}},
    // Broadcast: each weight plane serves 2 (dim 2) and 3 (dim 3) activation planes.
    {OVRA_TYPE_F32, OVRA_TYPE_F32, OVRA_TYPE_F32, {40, 12, 2, 1}, {40, 5, 4, 3}},
    {OVRA_TYPE_BF16, OVRA_TYPE_F32, OVRA_TYPE_BF16, {40, 12, 2, 1}, {40, 5, 4, 3}},
};

TEST_F(CpuMulMat, MatchesReferenceForTypePairsAndShapes) {
    std::mt19937 rng(31);
    for (const mm_case& c : k_cases) {
        for (int n_threads : {1, 4}) {
            arena a;
            ovra_tensor* w = a.tensor(c.w_type, c.w_ne);
            ovra_tensor* x = a.tensor(c.x_type, c.x_ne);
            fill_uniform(w, rng);
            fill_uniform(x, rng);
            ovra_tensor* d = mul_mat(a, w, x);
            ASSERT_EQ(run_graph_threads(a.graph(d), n_threads), OVRA_EXIT_SUCCESS);
            check_against_reference(w, x, d, c.x_seen);
        }
    }
}

// Columns enough for every thread's share of them to be its own blocks too (the second case).
TEST_F(CpuMulMat, SameBytesForOneToEightThreads) {
    struct Case {
        int64_t k, m, n;
    };
    for (const Case& c : {Case{96, 75, 37}, Case{40, 64, 200}}) {
        std::mt19937 rng(5);
        arena a;
        ovra_tensor* w = a.tensor(OVRA_TYPE_F16, {c.k, c.m});
        ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {c.k, c.n});
        fill_uniform(w, rng);
        fill_uniform(x, rng);
        ovra_tensor* d = mul_mat(a, w, x);
        const std::string what = std::to_string(c.m) + "x" + std::to_string(c.n);
        expect_one_thread_bytes_up_to_eight(a.graph(d), d, what.c_str());
    }
}

// Products of many columns whose results the next products read at once, one
// of them over planes that each take the engine anew: every node waits for all
// of a product's threads, whichever of them runs out of work first, and the
// planes do not mix. Intermediate results start as NaN before every run; the
// bytes are those of one thread at 3, 7 and 16 threads, by the claimed walk
// and the node-by-node one, several runs each, and NumPy's values at one.
TEST_F(CpuMulMat, ProductsReadRightAfterThemKeepTheirBytes) {
    std::mt19937 rng(21);
    arena a;
    const int64_t k = 72, m = 48, n = 40;
    ovra_tensor* w1 = a.tensor(OVRA_TYPE_F16, {k, m});
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {k, n});
    ovra_tensor* w2 = a.tensor(OVRA_TYPE_F32, {m, 36});
    ovra_tensor* w3 = a.tensor(OVRA_TYPE_F16, {m, 36});
    ovra_tensor* wp = a.tensor(OVRA_TYPE_F16, {36, 12, 2, 1});
    for (ovra_tensor* t : {w1, x, w2, w3, wp}) fill_uniform(t, rng);
    ovra_tensor* y1 = mul_mat(a, w1, x);  // 48 x 40
    ovra_tensor* y2 = mul_mat(a, w2, y1);  // 36 x 40
    ovra_tensor* y3 = mul_mat(a, w3, y1);  // 36 x 40
    ovra_tensor* s = a.node(OVRA_OP_ADD, OVRA_TYPE_F32, {36, n}, {y2, y3});
    // The sum as 4 x 3 planes of 36 x 10 columns, each plane against weight plane i2 / 2.
    ovra_tensor* sp = ovra_view_4d(a.ctx, s, 36, 10, 2, 2, s->nb[1], 10 * s->nb[1], 20 * s->nb[1], 0);
    ovra_tensor* p = mul_mat(a, wp, sp);  // 12 x 10 x 2 x 2
    ovra_cgraph* g = a.graph(p);
    const ovra_tensor* made[] = {y1, y2, y3, s, p};
    auto run = [&](const run_options& opt) {
        for (const ovra_tensor* t : made) fill_value(const_cast<ovra_tensor*>(t), NAN);
        return run_graph(g, opt);
    };
    run_options one;
    one.n_threads = 1;
    ASSERT_EQ(run(one), OVRA_EXIT_SUCCESS);
    const std::vector<uint8_t> expect = bytes_of(p);

    numpy_ref::session np;
    np.put_tensor("w1", w1);
    np.put_tensor("x", x);
    np.put_tensor("w2", w2);
    np.put_tensor("w3", w3);
    np.put_tensor("wp", wp);
    ASSERT_TRUE(np.run(R"(
y1 = x[0, 0] @ w1[0, 0].T
s = y1 @ w2[0, 0].T + y1 @ w3[0, 0].T
planes = s.reshape(2, 2, 10, 36)
p = np.stack([np.stack([planes[i3, i2] @ wp[0, i2].T for i2 in range(2)]) for i3 in range(2)])
)",
                       {"p"}));
    numpy_ref::expect_near_tensor(p, np.out("p"), 1e-4, 1e-5, "products of products");

    for (int n_threads : {3, 7, 16}) {
        for (bool plain : {false, true}) {
            run_options opt;
            opt.n_threads = n_threads;
            if (plain) opt.abort_callback = [](void*) { return false; };
            for (int r = 0; r < 4; ++r) {
                ASSERT_EQ(run(opt), OVRA_EXIT_SUCCESS);
                ASSERT_EQ(bytes_of(p), expect) << n_threads << " threads" << (plain ? ", node by node" : "");
            }
        }
    }
}

// A product of up to eight columns (a verifying batch) is split into row
// chunks any thread may take; each of its columns is the one-column product
// of that column to the byte, at any thread count.
TEST_F(CpuMulMat, FewColumnsMatchOneColumnProducts) {
    std::mt19937 rng(12);
    for (ovra_type wt : {OVRA_TYPE_F32, OVRA_TYPE_F16, OVRA_TYPE_BF16}) {
        for (int64_t n_cols : {2, 5, 8}) {
            arena a;
            const int64_t k = 96, m = 75;
            ovra_tensor* w = a.tensor(wt, {k, m});
            ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {k, n_cols});
            fill_uniform(w, rng);
            fill_uniform(x, rng);
            ovra_tensor* d = mul_mat(a, w, x);
            int n_steps = 0;
            int32_t n_chunks[2] = {0, 0};
            EXPECT_TRUE(ovra_cpu_mul_mat_split(4, d, &n_steps, n_chunks)) << ovra_type_name(wt) << " " << n_cols;
            ovra_cgraph* g = a.graph(d);
            ASSERT_EQ(run_graph_threads(g, 1), OVRA_EXIT_SUCCESS);
            check_against_reference(w, x, d, wt == OVRA_TYPE_BF16 ? OVRA_TYPE_BF16 : OVRA_TYPE_F32);
            const std::vector<uint8_t> expect = bytes_of(d);
            for (int n_threads : {3, 4, 8}) {
                fill_value(d, 0.0f);
                ASSERT_EQ(run_graph_threads(g, n_threads), OVRA_EXIT_SUCCESS);
                EXPECT_EQ(bytes_of(d), expect) << ovra_type_name(wt) << " " << n_cols << " at " << n_threads;
            }
            for (int64_t c = 0; c < n_cols; ++c) {
                ovra_tensor* x1 = a.tensor(OVRA_TYPE_F32, {k, 1});
                memcpy(x1->data, static_cast<const char*>(x->data) + c * x->nb[1], size_t(k) * sizeof(float));
                ovra_tensor* d1 = mul_mat(a, w, x1);
                ASSERT_EQ(run_graph_threads(a.graph(d1), 4), OVRA_EXIT_SUCCESS);
                EXPECT_EQ(memcmp(d1->data, static_cast<const char*>(d->data) + c * d->nb[1], size_t(m) * sizeof(float)), 0)
                    << ovra_type_name(wt) << " column " << c << " of " << n_cols;
            }
        }
    }
}

// Float weights of a row count not a multiple of four (the gate of a few
// heads over many tokens) go to the row kernels whatever the column count:
// chunks any thread may take, the same bytes at every thread count.
TEST_F(CpuMulMat, NarrowProductsAreSplitIntoClaimedChunks) {
    struct narrow_case {
        ovra_type w_type, x_type, x_seen;
        int64_t m, n;
        int steps;  // 2: the activations are converted first
    };
    const narrow_case cases[] = {
        {OVRA_TYPE_F32, OVRA_TYPE_F32, OVRA_TYPE_F32, 6, 83, 1},
        {OVRA_TYPE_F16, OVRA_TYPE_F32, OVRA_TYPE_F32, 3, 40, 1},
        {OVRA_TYPE_BF16, OVRA_TYPE_F32, OVRA_TYPE_BF16, 5, 33, 2},
    };
    std::mt19937 rng(13);
    for (const narrow_case& c : cases) {
        arena a;
        const int64_t k = 96;
        ovra_tensor* w = a.tensor(c.w_type, {k, c.m});
        ovra_tensor* x = a.tensor(c.x_type, {k, c.n});
        fill_uniform(w, rng);
        fill_uniform(x, rng);
        ovra_tensor* d = mul_mat(a, w, x);
        int n_steps = 0;
        int32_t n_chunks[2] = {0, 0};
        ASSERT_TRUE(ovra_cpu_mul_mat_split(7, d, &n_steps, n_chunks)) << ovra_type_name(c.w_type);
        EXPECT_EQ(n_steps, c.steps) << ovra_type_name(c.w_type);
        ovra_cgraph* g = a.graph(d);
        ASSERT_EQ(run_graph_threads(g, 1), OVRA_EXIT_SUCCESS);
        check_against_reference(w, x, d, c.x_seen);
        const std::vector<uint8_t> expect = bytes_of(d);
        for (int n_threads : {2, 7, 16}) {
            fill_value(d, 0.0f);
            ASSERT_EQ(run_graph_threads(g, n_threads), OVRA_EXIT_SUCCESS);
            EXPECT_EQ(bytes_of(d), expect) << ovra_type_name(c.w_type) << " at " << n_threads;
        }
    }
    // Four rows take the tiled GEMM.
    arena a;
    ovra_tensor* d = mul_mat(a, a.tensor(OVRA_TYPE_F32, {96, 8}), a.tensor(OVRA_TYPE_F32, {96, 40}));
    int n_steps = 0;
    int32_t n_chunks[2] = {0, 0};
    EXPECT_FALSE(ovra_cpu_mul_mat_split(7, d, &n_steps, n_chunks));
}

// A matrix-vector product of too few 64-row chunks for four a thread is cut
// into more chunks than threads (so that a thread without a CPU holds a small
// share), with rows not a multiple of the chunk height: every row is computed
// once, to the same bytes at every thread count, by the claimed walk and by the
// node-by-node walk (an abort callback that never stops).
TEST_F(CpuMulMat, VectorProductsSplitIntoMoreChunksThanThreads) {
    std::mt19937 rng(14);
    for (ovra_type wt : {OVRA_TYPE_F16, OVRA_TYPE_BF16}) {
        arena a;
        const int64_t k = 64, m = 1000;
        ovra_tensor* w = a.tensor(wt, {k, m});
        ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {k, 1});
        fill_uniform(w, rng);
        fill_uniform(x, rng);
        ovra_tensor* d = mul_mat(a, w, x);
        ovra_cgraph* g = a.graph(d);
        ASSERT_EQ(run_graph_threads(g, 1), OVRA_EXIT_SUCCESS);
        check_against_reference(w, x, d, wt == OVRA_TYPE_BF16 ? OVRA_TYPE_BF16 : OVRA_TYPE_F32);
        const std::vector<uint8_t> expect = bytes_of(d);
        for (int n_threads : {3, 4, 8, 15}) {
            int n_steps = 0;
            int32_t n_chunks[2] = {0, 0};
            ASSERT_TRUE(ovra_cpu_mul_mat_split(n_threads, d, &n_steps, n_chunks)) << ovra_type_name(wt);
            EXPECT_GT(n_chunks[n_steps - 1], n_threads) << ovra_type_name(wt) << " at " << n_threads;
            for (bool plain : {false, true}) {
                fill_value(d, 0.0f);
                run_options opt;
                opt.n_threads = n_threads;
                if (plain) opt.abort_callback = [](void*) { return false; };
                ASSERT_EQ(run_graph(g, opt), OVRA_EXIT_SUCCESS);
                EXPECT_EQ(bytes_of(d), expect) << ovra_type_name(wt) << " at " << n_threads << (plain ? " plain" : "");
            }
        }
    }
}

// F32 weights over one column, as a head's factor over a wide vocabulary:
// the rows are cut into claimed shares, at most four a thread, so the product
// needs no barrier of every thread; each row keeps its sum whatever the
// chunks (one thread's bytes at every count, by the claimed walk and by the
// node-by-node one), also with BF16 activations converted first.
TEST_F(CpuMulMat, F32VectorProductsTakeClaimedRowShares) {
    struct vec_case {
        ovra_type x_type, x_seen;
        int64_t k, m;
        int steps;
    };
    const vec_case cases[] = {
        {OVRA_TYPE_F32, OVRA_TYPE_F32, 64, 32000, 1},
        {OVRA_TYPE_F32, OVRA_TYPE_F32, 70, 4099, 1},
        {OVRA_TYPE_BF16, OVRA_TYPE_F32, 64, 2051, 2},
    };
    std::mt19937 rng(15);
    for (const vec_case& c : cases) {
        arena a;
        ovra_tensor* w = a.tensor(OVRA_TYPE_F32, {c.k, c.m});
        ovra_tensor* x = a.tensor(c.x_type, {c.k, 1});
        fill_uniform(w, rng);
        fill_uniform(x, rng);
        ovra_tensor* d = mul_mat(a, w, x);
        ovra_cgraph* g = a.graph(d);
        const std::string what = std::to_string(c.k) + "x" + std::to_string(c.m) + " " + ovra_type_name(c.x_type);
        ASSERT_EQ(run_graph_threads(g, 1), OVRA_EXIT_SUCCESS);
        check_against_reference(w, x, d, c.x_seen);
        const std::vector<uint8_t> expect = bytes_of(d);
        for (int n_threads : {3, 8, 15}) {
            int n_steps = 0;
            int32_t n_chunks[2] = {0, 0};
            ASSERT_TRUE(ovra_cpu_mul_mat_split(n_threads, d, &n_steps, n_chunks)) << what << " at " << n_threads;
            EXPECT_EQ(n_steps, c.steps) << what;
            EXPECT_GE(n_chunks[n_steps - 1], n_threads) << what << " at " << n_threads;
            EXPECT_LE(n_chunks[n_steps - 1], 4 * n_threads) << what << " at " << n_threads;
            for (bool plain : {false, true}) {
                fill_value(d, NAN);
                run_options opt;
                opt.n_threads = n_threads;
                if (plain) opt.abort_callback = [](void*) { return false; };
                ASSERT_EQ(run_graph(g, opt), OVRA_EXIT_SUCCESS);
                EXPECT_EQ(bytes_of(d), expect) << what << " at " << n_threads << (plain ? " plain" : "");
            }
        }
    }
}

// The row chunks of decode products: they cover the rows once, in order, in
// multiples of the unit (the last may be cut short by the end), at least
// min_rows each; with rows enough, one share a thread of at most four pieces,
// the shares within a unit of each other.
TEST(CpuShareChunks, CoverTheRowsInEqualShares) {
    struct shape {
        int64_t rows;
        int nth;
        int64_t min_rows, unit;
    };
    for (const shape& c : {shape{1000, 15, 16, 1}, shape{3584, 15, 3, 1}, shape{32000, 4, 8, 1}, shape{1024, 15, 32, 8},
                           shape{1030, 15, 32, 8}, shape{72, 3, 64, 8}, shape{17, 8, 16, 1}, shape{16, 8, 16, 1},
                           shape{3, 15, 1, 1}, shape{4096, 1, 16, 1}, shape{250, 15, 16, 1}}) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(c.nth) + " threads");
        const int64_t n = ovra_cpu_share_chunks(c.rows, c.nth, c.min_rows, c.unit);
        ASSERT_GE(n, 1);
        ASSERT_LE(n, (int64_t)k_share_pieces_max * c.nth);
        std::vector<int64_t> sizes;
        int64_t pos = 0;
        for (int64_t k = 0; k < n; ++k) {
            int64_t start = -1, end = -1;
            EXPECT_EQ(ovra_cpu_share_chunks(c.rows, c.nth, c.min_rows, c.unit, k, &start, &end), n);
            ASSERT_EQ(start, pos) << "chunk " << k;
            ASSERT_GT(end, start) << "chunk " << k;
            if (end < c.rows) {
                EXPECT_EQ((end - start) % c.unit, 0) << "chunk " << k;
            }
            if (n > 1) {
                EXPECT_GE(end - start, std::min(c.min_rows, c.rows - start)) << "chunk " << k;
            }
            sizes.push_back(end - start);
            pos = end;
        }
        EXPECT_EQ(pos, c.rows);
        if (c.nth == 1) {
            EXPECT_EQ(n, 1);
        }
        if (c.nth > 1 && c.rows >= c.nth * c.min_rows) {
            ASSERT_EQ(n % c.nth, 0);
            const int64_t pieces = n / c.nth;
            int64_t lo = INT64_MAX, hi = 0;
            for (int t = 0; t + 1 < c.nth; ++t) {  // the last share may end short of a unit
                int64_t share = 0;
                for (int64_t j = 0; j < pieces; ++j) share += sizes[(size_t)(t * pieces + j)];
                lo = std::min(lo, share);
                hi = std::max(hi, share);
            }
            if (c.nth > 2) {
                EXPECT_LE(hi - lo, c.unit);
            }
        }
    }
}

TEST_F(CpuMulMat, StridedActivationsAreReadInPlace) {
    std::mt19937 rng(6);
    arena a;
    ovra_tensor* w = a.tensor(OVRA_TYPE_F32, {24, 10, 3});
    fill_uniform(w, rng);
    // Activations [24, 6, 3] seen through a permutation of dimensions 1 and 2: not contiguous.
    ovra_tensor* base = a.tensor(OVRA_TYPE_F32, {24, 3, 6});
    fill_uniform(base, rng);
    ovra_tensor* x = ovra_permute(a.ctx, base, 0, 2, 1, 3);
    ASSERT_FALSE(ovra_is_contiguous(x));
    ovra_tensor* d = mul_mat(a, w, x);
    ASSERT_EQ(run_graph_threads(a.graph(d), 3), OVRA_EXIT_SUCCESS);
    check_against_reference(w, x, d, OVRA_TYPE_F32);

    // The same through BF16 weights, where the activations are converted first.
    ovra_tensor* wb = a.tensor(OVRA_TYPE_BF16, {24, 10, 3});
    fill_uniform(wb, rng);
    ovra_tensor* db = mul_mat(a, wb, x);
    ASSERT_EQ(run_graph_threads(a.graph(db), 3), OVRA_EXIT_SUCCESS);
    check_against_reference(wb, x, db, OVRA_TYPE_BF16);
}

TEST_F(CpuMulMat, ExpertProducts) {
    std::mt19937 rng(8);
    for (ovra_type wt : {OVRA_TYPE_F32, OVRA_TYPE_BF16}) {
        for (int n_threads : {1, 3, 8}) {
            arena a;
            const int64_t k = 40, m = 18, n_as = 4, n_ids = 2, n_tokens = 5;
            ovra_tensor* w = a.tensor(wt, {k, m, n_as});
            ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {k, n_ids, n_tokens});
            ovra_tensor* ids = a.tensor(OVRA_TYPE_I32, {n_ids, n_tokens});
            fill_uniform(w, rng);
            fill_uniform(x, rng);
            // Expert 3 is chosen by no token; slot (1, 2) is empty.
            const int32_t chosen[n_ids * n_tokens] = {0, 2, 1, 0, 2, -1, 1, 1, 0, 2};
            memcpy(ids->data, chosen, sizeof(chosen));
            ovra_tensor* d = a.node(OVRA_OP_MUL_MAT_ID, OVRA_TYPE_F32, {m, n_ids, n_tokens}, {w, x, ids});
            fill_value(d, 55.0f);
            ASSERT_EQ(run_graph_threads(a.graph(d), n_threads), OVRA_EXIT_SUCCESS);
            for (int64_t t = 0; t < n_tokens; ++t) {
                for (int64_t s = 0; s < n_ids; ++s) {
                    const int32_t e = chosen[t * n_ids + s];
                    for (int64_t i = 0; i < m; ++i) {
                        if (e < 0) {
                            ASSERT_EQ(get_f32(d, i, s, t), 0.0f);
                            continue;
                        }
                        double ref = 0;
                        for (int64_t j = 0; j < k; ++j) {
                            ref += (double)get_f32(w, j, i, e) * through(wt == OVRA_TYPE_BF16 ? wt : OVRA_TYPE_F32,
                                                                         get_f32(x, j, s, t));
                        }
                        ASSERT_NEAR(get_f32(d, i, s, t), ref, 1e-5) << ovra_type_name(wt) << " " << n_threads;
                    }
                }
            }
        }
    }
}

TEST_F(CpuMulMat, HadamardProductByTransform) {
    arena a;
    const int n = 16;
    ovra_tensor* h = a.tensor(OVRA_TYPE_F32, {n, n});
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) set_f32(h, (__builtin_popcount(i & j) % 2 ? -1.0f : 1.0f) / 4.0f, j, i);
    std::mt19937 rng(4);
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {n, 6});
    fill_uniform(x, rng);
    ovra_tensor* d = mul_mat(a, h, x);
    d->op_params[1] = 1;
    ovra_cgraph* g = a.graph(d);
    ASSERT_EQ(run_graph_threads(g, 4), OVRA_EXIT_SUCCESS);
    check_against_reference(h, x, d, OVRA_TYPE_F32);

    // The transform does not read the matrix: garbage there shows which path ran.
    fill_value(h, 1000.0f);
    ASSERT_EQ(run_graph_threads(g, 2), OVRA_EXIT_SUCCESS);
    EXPECT_LT(std::fabs(get_f32(d, 0, 0)), 10.0f);
    run_options ref;
    ref.use_ref = true;
    ASSERT_EQ(run_graph(g, ref), OVRA_EXIT_SUCCESS);
    check_against_reference(h, x, d, OVRA_TYPE_F32);  // an ordinary product with the garbage matrix
}

using CpuMulMatDeath = CpuMulMat;

TEST_F(CpuMulMatDeath, UnconvertibleActivationsStop) {
    arena a;
    ovra_tensor* w = a.tensor(OVRA_TYPE_BF16, {32, 4});
    ovra_tensor* x = a.tensor(OVRA_TYPE_F16, {32, 2});
    ovra_tensor* d = mul_mat(a, w, x);
    EXPECT_DEATH(run_graph_threads(a.graph(d), 1),
                 "OVRA_ASSERT\\(src1->type == OVRA_TYPE_F32 \\|\\| src1->type == OVRA_TYPE_BF16 \\|\\| "
                 "\\(src1->type == OVRA_TYPE_F16 && vec_dot_type == OVRA_TYPE_F32\\)\\) failed");
    ovra_tensor* bad = a.node(OVRA_OP_MUL_MAT, OVRA_TYPE_F32, {5, 2}, {a.tensor(OVRA_TYPE_F32, {32, 4}),
                                                                      a.tensor(OVRA_TYPE_F32, {32, 2})});
    EXPECT_DEATH(run_graph_threads(a.graph(bad), 1), "OVRA_ASSERT\\(ne0 == ne01\\) failed");
}

TEST_F(CpuMulMatDeath, ExpertIdOutOfRangeStops) {
    arena a;
    ovra_tensor* w = a.tensor(OVRA_TYPE_F32, {8, 4, 2});
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {8, 1, 1});
    ovra_tensor* ids = a.tensor(OVRA_TYPE_I32, {1, 1});
    *static_cast<int32_t*>(ids->data) = 2;
    ovra_tensor* d = a.node(OVRA_OP_MUL_MAT_ID, OVRA_TYPE_F32, {4, 1, 1}, {w, x, ids});
    EXPECT_DEATH(run_graph_threads(a.graph(d), 1), "expert id 2 out of range");
}

}  // namespace
