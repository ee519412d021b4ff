// Sparse-attention key scoring and selection masks, and the hyper-connection
// operators, against NumPy and the selection cases they name.
#include "numpy_ref.h"

using namespace cpu_test;

namespace {

// Each score is the sum over heads of weight times max(dot, 0), plus the mask value for that query
// row and key. The sizes differ in every dimension, so a swapped axis changes a shape or a value.
// The mask has one plane, shared by both streams of S.
TEST(SelectCpu, LightningIndexerMatchesNumpy) {
    arena A;
    std::mt19937 rng(6);
    const int64_t D = 40, H = 3, T = 4, N = 11, S = 2;
    ovra_tensor* q = A.tensor(OVRA_TYPE_F32, {D, H, T, S});
    ovra_tensor* k = A.tensor(OVRA_TYPE_F32, {D, 1, N, S});
    ovra_tensor* kh = A.tensor(OVRA_TYPE_F16, {D, 1, N, S});
    ovra_tensor* w = A.tensor(OVRA_TYPE_F32, {H, T, 1, S});
    ovra_tensor* m = A.tensor(OVRA_TYPE_F16, {N, T, 1, 1});
    fill_uniform(q, rng);
    fill_uniform(kh, rng);
    // The halves are drawn first and widened into k, which is exact. Filling k first and narrowing
    // it would round, and the bit comparison of the two results further down would no longer hold.
    for_each_index(k, [&](int64_t a, int64_t b, int64_t c, int64_t d) { set_f32(k, get_f32(kh, a, b, c, d), a, b, c, d); });
    fill_uniform(w, rng, -1.0f, 2.0f);
    fill_uniform(m, rng, -1.0f, 1.0f);
    // This has to follow the fill, which would overwrite it. Key 3 of query row 1 is closed for
    // all streams.
    set_f32(m, -INFINITY, 3, 1);
    ovra_tensor* r = ovra_lightning_indexer(A.ctx, q, k, w, m);
    ovra_tensor* rh = ovra_lightning_indexer(A.ctx, q, kh, w, m);
    // Both variants go in one graph, so a single run computes them from the same queries, weights
    // and mask.
    ovra_cgraph* g = ovra_new_graph_custom(A.ctx, 64, false);
    ovra_build_forward_expand(g, r);
    ovra_build_forward_expand(g, rh);
    ASSERT_EQ(run_graph_threads(g, 16), OVRA_EXIT_SUCCESS);  // more threads than key positions

    numpy_ref::session np;
    np.put_tensor("q", q);
    np.put_tensor("k", k);
    np.put_tensor("w", w);
    np.put_tensor("m", m);
    // The script sees the dimensions in reverse order, so a tensor of {D, H, T, S} arrives as (S,
    // T, H, D). The einsum leaves heads last, w gains a key axis to line up with it, and the sum
    // over the last axis folds the heads into one score per key.
    ASSERT_TRUE(np.run(R"(
# q (S,T,H,D), k (S,N,1,D), w (S,1,T,H), m (1,1,T,N) -> (S,1,T,N)
dots = np.einsum('sthd,snd->stnh', q, k[:, :, 0, :])
acc = (np.maximum(dots, 0) * w[:, 0, :, None, :]).sum(-1)
r = (acc + m[0, 0][None])[:, None]
)",
                       {"r"}));
    numpy_ref::expect_near_tensor(r, np.out("r"), 1e-5, 1e-5, "lightning_indexer");
    // Bytes are compared, not values within a tolerance, since widening a half to float loses
    // nothing and both paths must then do the same arithmetic.
    EXPECT_EQ(bytes_of(r), bytes_of(rh)) << "F16 keys score as the same keys in F32";
    EXPECT_EQ(get_f32(r, 3, 1, 0, 0), -INFINITY);
}

// Each dot product is 8 * 1 * -1 = -8 and is clamped to 0 before the weight of 5 applies, so both
// heads add nothing and the mask's 0.75 remains. Without the clamp the score would be 2 * 5 * -8 +
// 0.75 = -79.25. 0.75 is exact in F16, which allows the equality check.
TEST(SelectCpu, LightningIndexerNegativeHeadsScoreTheMask) {
    arena A;
    ovra_tensor* q = A.tensor(OVRA_TYPE_F32, {8, 2, 1});
    ovra_tensor* k = A.tensor(OVRA_TYPE_F32, {8, 1, 3});
    ovra_tensor* w = A.tensor(OVRA_TYPE_F32, {2, 1});
    ovra_tensor* m = A.tensor(OVRA_TYPE_F16, {3, 1});
    fill_value(q, 1.0f);
    fill_value(k, -1.0f);
    fill_value(w, 5.0f);
    fill_value(m, 0.75f);
    ovra_tensor* r = ovra_lightning_indexer(A.ctx, q, k, w, m);
    ASSERT_EQ(run_graph_threads(A.graph(r), 2), OVRA_EXIT_SUCCESS);
    for (int n = 0; n < 3; ++n) EXPECT_EQ(get_f32(r, n), 0.75f);
}

// Reading through get_f32 turns F16 and F32 rows into the same float vector, so one expected list
// serves both types.
std::vector<float> mask_row(const ovra_tensor* t, int64_t row) {
    std::vector<float> v;
    for (int64_t i = 0; i < t->ne[0]; ++i) v.push_back(get_f32(t, i, row));
    return v;
}

TEST(SelectCpu, TopKMaskSelections) {
    for (ovra_type type : {OVRA_TYPE_F16, OVRA_TYPE_F32}) {
        arena A;
        ovra_tensor* base = A.tensor(type, {8, 1});
        // Entry i holds 0.5 * i, exact in both types, so a value that survives tells which entry
        // it came from. Entry 0 holds 0, which still differs from the -inf of a masked one.
        for (int i = 0; i < 8; ++i) set_f32(base, 0.5f * i, i);
        const float inf = INFINITY;

        // Out-of-range and negative entries are skipped.
        ovra_tensor* sel = A.tensor(OVRA_TYPE_I32, {3, 2});
        // The first row keeps just entry 3. The second names 6 twice and still yields 3.0 there,
        // so repeats do not add up. The base has one row and the selection two, so the same base
        // row serves both result rows.
        const int32_t s1[] = {3, -1, 99, 6, 6, 0};
        memcpy(sel->data, s1, sizeof(s1));
        ovra_tensor* r1 = ovra_top_k_mask(A.ctx, base, sel, nullptr, nullptr, nullptr);

        // A selected entry with a -inf score stays masked.
        ovra_tensor* sel2 = A.tensor(OVRA_TYPE_I32, {2, 1});
        const int32_t s2[] = {1, 2};
        memcpy(sel2->data, s2, sizeof(s2));
        // Scores are looked up by entry number, not by position in the selection: picks 1 and 2
        // read -inf and 1.0, so 2 opens and 1 does not. By position they would read 0 and -inf,
        // and the outcome would be reversed.
        ovra_tensor* score = A.tensor(OVRA_TYPE_F32, {4, 1});
        const float sc[] = {0.0f, -inf, 1.0f, 2.0f};
        memcpy(score->data, sc, sizeof(sc));
        ovra_tensor* r2 = ovra_top_k_mask(A.ctx, base, sel2, score, nullptr, nullptr);

        // Blocks [[0, 1], [2, 3]] with selection [1] unmask 2 and 3; extra index 7 too.
        ovra_tensor* sel3 = A.tensor(OVRA_TYPE_I32, {1, 1});
        ((int32_t*)sel3->data)[0] = 1;
        // With blocks given, a selection value is a block number, and the row of that number lists
        // the entries to open.
        ovra_tensor* blocks = A.tensor(OVRA_TYPE_I32, {2, 2});
        const int32_t bl[] = {0, 1, 2, 3};
        memcpy(blocks->data, bl, sizeof(bl));
        ovra_tensor* extra = A.tensor(OVRA_TYPE_I32, {2, 1});
        // Extra values are entry numbers even when blocks are given. 8 is one past the last entry
        // and has no effect.
        const int32_t ex[] = {7, 8};
        memcpy(extra->data, ex, sizeof(ex));
        ovra_tensor* r3 = ovra_top_k_mask(A.ctx, base, sel3, nullptr, blocks, extra);

        ovra_cgraph* g = ovra_new_graph_custom(A.ctx, 64, false);
        for (ovra_tensor* t : {r1, r2, r3}) ovra_build_forward_expand(g, t);
        ASSERT_EQ(run_graph_threads(g, 3), OVRA_EXIT_SUCCESS);
        // An opened entry carries the base's own value through, so exact comparison works, and
        // -inf compares equal to itself.
        EXPECT_EQ(mask_row(r1, 0), (std::vector<float>{-inf, -inf, -inf, 1.5f, -inf, -inf, -inf, -inf}));
        EXPECT_EQ(mask_row(r1, 1), (std::vector<float>{0.0f, -inf, -inf, -inf, -inf, -inf, 3.0f, -inf}));
        EXPECT_EQ(mask_row(r2, 0), (std::vector<float>{-inf, -inf, 1.0f, -inf, -inf, -inf, -inf, -inf}));
        EXPECT_EQ(mask_row(r3, 0), (std::vector<float>{-inf, -inf, 1.0f, 1.5f, -inf, -inf, -inf, 3.5f}));
    }
}

TEST(SelectCpu, HyperConnectionsMatchNumpy) {
    arena A;
    std::mt19937 rng(21);
    // A row of mixes has 24 = 2 * 4 + 4 * 4 values. The matrix reference takes its 16 from
    // positions 8 to 23 and uses the third scale alone.
    const int64_t n_tok = 5, n_embd = 12, hc = 4;
    ovra_tensor* mixes = A.tensor(OVRA_TYPE_F32, {24, n_tok});
    ovra_tensor* scale = A.tensor(OVRA_TYPE_F32, {3});
    ovra_tensor* base = A.tensor(OVRA_TYPE_F32, {24});
    fill_uniform(mixes, rng, -2, 2);
    fill_uniform(scale, rng, 0.5f, 1.5f);
    fill_uniform(base, rng, -1, 1);
    // This matrix is not compared directly. It is checked through post_comb, which mixes the
    // streams with it.
    ovra_tensor* comb1 = ovra_dsv4_hc_comb(A.ctx, mixes, scale, base, 1e-3f, 1);
    ovra_tensor* comb20 = ovra_dsv4_hc_comb(A.ctx, mixes, scale, base, 0.0f, 20);

    ovra_tensor* x = A.tensor(OVRA_TYPE_F32, {n_embd, hc, n_tok});
    ovra_tensor* ws = A.tensor(OVRA_TYPE_F32, {hc, n_tok});
    ovra_tensor* wc = A.tensor(OVRA_TYPE_F32, {n_embd, hc, n_tok});
    fill_uniform(x, rng);
    fill_uniform(ws, rng);
    fill_uniform(wc, rng, -3, 3);
    ovra_tensor* pre_s = ovra_dsv4_hc_pre(A.ctx, x, ws);
    // The per-channel weights pass through a sigmoid before use and the sum is scaled by 0.7,
    // while the per-stream weights above are used as they are.
    ovra_tensor* pre_c = ovra_dsv4_hc_pre_scaled(A.ctx, x, wc, 0.7f);

    ovra_tensor* y = A.tensor(OVRA_TYPE_F32, {n_embd, n_tok});
    ovra_tensor* post = A.tensor(OVRA_TYPE_F32, {hc, n_tok});
    fill_uniform(y, rng);
    fill_uniform(post, rng);
    // With no matrix, each stream keeps its own x and adds y times its post weight.
    ovra_tensor* post_plain = ovra_dsv4_hc_post(A.ctx, y, x, post, nullptr);
    ovra_tensor* post_comb = ovra_dsv4_hc_post(A.ctx, y, x, post, comb1);

    ovra_cgraph* g = ovra_new_graph_custom(A.ctx, 64, false);
    // comb1 is left out of the list because post_comb has it as a source, and expanding post_comb
    // brings it into the graph.
    for (ovra_tensor* t : {comb20, pre_s, pre_c, post_plain, post_comb}) ovra_build_forward_expand(g, t);
    ASSERT_EQ(run_graph_threads(g, 4), OVRA_EXIT_SUCCESS);

    numpy_ref::session np;
    np.put_tensor("mixes", mixes);
    np.put_tensor("scale", scale);
    np.put_tensor("base", base);
    np.put_tensor("x", x);
    np.put_tensor("ws", ws);
    np.put_tensor("wc", wc);
    np.put_tensor("y", y);
    np.put_tensor("post", post);
    // The matrix starts as a softmax along each row, with the row maximum taken out first to keep
    // exp in range. eps is then added and the columns are normalised. Each further iteration
    // normalises rows and then columns, so the column step is the last one in either case.
    ASSERT_TRUE(np.run(R"(
mx = mixes[0, 0]            # (T, 24)
g = scale.ravel()[2]
def comb(eps, n_iter):
    v = g * mx[:, 8:24].reshape(-1, 4, 4) + base.ravel()[8:24].reshape(4, 4)
    e = np.exp(v - v.max(-1, keepdims=True))
    M = e / e.sum(-1, keepdims=True) + eps
    M = M / (eps + M.sum(1, keepdims=True))
    for _ in range(n_iter - 1):
        M = M / (eps + M.sum(2, keepdims=True))
        M = M / (eps + M.sum(1, keepdims=True))
    return M                 # (T, row, col) = tensor (col, row, T)
c1 = comb(1e-3, 1)
c20 = comb(0.0, 20)
X = x[0]                     # (T, hc, E)
pre_s = (X * ws[0, 0][:, :, None]).sum(1)
pre_c = 0.7 * (X / (1 + np.exp(-wc[0]))).sum(1)
Y = y[0, 0]                  # (T, E)
P = post[0, 0]               # (T, hc)
post_plain = Y[:, None, :] * P[:, :, None] + X
# new stream u = y * post[u] + sum_j M[j][u] * stream j
post_comb = Y[:, None, :] * P[:, :, None] + np.einsum('tju,tje->tue', c1, X)
)",
                       {"c20", "pre_s", "pre_c", "post_plain", "post_comb"}));
    numpy_ref::expect_near_tensor(comb20, np.out("c20"), 1e-6, 1e-5, "hc_comb");
    numpy_ref::expect_near_tensor(pre_s, np.out("pre_s"), 1e-6, 1e-5, "hc_pre per stream");
    numpy_ref::expect_near_tensor(pre_c, np.out("pre_c"), 1e-6, 1e-5, "hc_pre per channel");
    numpy_ref::expect_near_tensor(post_plain, np.out("post_plain"), 1e-6, 1e-5, "hc_post");
    numpy_ref::expect_near_tensor(post_comb, np.out("post_comb"), 1e-6, 1e-5, "hc_post comb");

    // Many iterations without eps make the matrix doubly stochastic.
    for (int64_t t = 0; t < n_tok; ++t) {
        for (int i = 0; i < 4; ++i) {
            float rs = 0, cs = 0;
            for (int j = 0; j < 4; ++j) {
                rs += get_f32(comb20, j, i, t);
                cs += get_f32(comb20, i, j, t);
            }
            // Rows are held to a looser bound than columns: the last step divides by the column
            // sums, so those are 1 up to rounding, while row sums merely converge towards 1.
            EXPECT_NEAR(rs, 1.0f, 1e-4);
            EXPECT_NEAR(cs, 1.0f, 1e-5);
        }
    }
}

TEST(SelectCpuDeath, Refusals) {
    arena A;
    ovra_tensor* base = A.tensor(OVRA_TYPE_F16, {8, 1});
    ovra_tensor* sel = A.tensor(OVRA_TYPE_I32, {1, 1});
    // The node is put together by hand so that an F32 result over an F16 base reaches the check
    // made at run time.
    ovra_tensor* r = A.node(OVRA_OP_TOP_K_MASK, OVRA_TYPE_F32, {8, 1}, {base, sel});
    EXPECT_DEATH(run_graph_threads(A.graph(r), 1), "OVRA_ASSERT\\(dst->type == mask->type\\) failed");
    ovra_tensor* mh = A.tensor(OVRA_TYPE_F16, {24, 2});
    // One F16 tensor fills all three source slots.
    ovra_tensor* c = A.node(OVRA_OP_DSV4_HC_COMB, OVRA_TYPE_F32, {4, 4, 2}, {mh, mh, mh});
    EXPECT_DEATH(run_graph_threads(A.graph(c), 1), "fatal error");
}

}  // namespace
