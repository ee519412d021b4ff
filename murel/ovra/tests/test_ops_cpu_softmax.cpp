// Soft-max against NumPy: scale, F16 and F32 masks with broadcast, ALiBi
// slopes, sink logits, rows far outside exp's range, rows masked but for one
// entry, fully masked rows, and the gradient.
#include "numpy_ref.h"

using namespace cpu_test;

namespace {

// One case of the soft-max table. A case with mask type I32 has no mask, and its mask_rows and
// mask_heads are then 0 and unused.
struct sm_case {
    const char* name;
    int64_t cols, rows, heads, seqs;
    ovra_type mask_type;  // F32/F16, or I32 for no mask
    // mask_rows may exceed rows: the F16 case has 9 for 7 score rows, and the surplus is ignored.
    // mask_heads is either 1, shared by all heads, or equal to heads.
    int64_t mask_rows, mask_heads;
    // scale multiplies the scores before the mask is added. A max_bias above 0 multiplies the mask
    // by a slope per head. With 8 heads and a bias of 8 the slopes are 1/2, 1/4 and so on down to
    // 1/256. With 12 heads the first eight are the same, and the other four are 2^-0.5, 2^-1.5,
    // 2^-2.5 and 2^-3.5.
    float scale, max_bias;
    bool sinks;
    int threads;
    float lo, hi;   // scores drawn from [lo, hi]
    bool one_open;  // every mask row -inf but for one entry
};

const sm_case k_cases[] = {
    {"plain", 37, 5, 2, 1, OVRA_TYPE_I32, 0, 0, 1.0f, 0.0f, false, 1, -4.0f, 4.0f, false},
    {"scaled f16 mask", 64, 7, 3, 2, OVRA_TYPE_F16, 9, 1, 0.125f, 0.0f, false, 4, -4.0f, 4.0f, false},
    {"f32 mask per head", 20, 4, 4, 1, OVRA_TYPE_F32, 4, 4, 0.5f, 0.0f, false, 3, -4.0f, 4.0f, false},
    {"alibi 8 heads", 16, 3, 8, 1, OVRA_TYPE_F16, 3, 1, 1.0f, 8.0f, false, 2, -4.0f, 4.0f, false},
    {"alibi 12 heads", 16, 3, 12, 1, OVRA_TYPE_F32, 3, 1, 1.0f, 8.0f, true, 4, -4.0f, 4.0f, false},
    {"sinks", 33, 6, 2, 1, OVRA_TYPE_F16, 6, 1, 0.3f, 0.0f, true, 8, -4.0f, 4.0f, false},
    // exp of these scores overflows or underflows float: only the row's maximum keeps them in range.
    {"wide scores", 40, 4, 2, 1, OVRA_TYPE_I32, 0, 0, 1.0f, 0.0f, false, 2, -300.0f, 300.0f, false},
    {"large positive scores", 24, 3, 2, 1, OVRA_TYPE_I32, 0, 0, 1.0f, 0.0f, false, 1, 100.0f, 140.0f, false},
    {"large negative scores", 24, 3, 2, 1, OVRA_TYPE_F32, 3, 1, 1.0f, 0.0f, false, 3, -340.0f, -300.0f, false},
    {"wide scaled alibi sinks", 32, 5, 12, 1, OVRA_TYPE_F16, 5, 1, 2.0f, 8.0f, true, 4, -150.0f, 150.0f, false},
    {"one entry open f32", 17, 4, 3, 1, OVRA_TYPE_F32, 4, 3, 1.0f, 0.0f, false, 2, -200.0f, 200.0f, true},
    {"one entry open f16 sinks", 17, 4, 3, 1, OVRA_TYPE_F16, 4, 1, 1.0f, 0.0f, true, 3, 100.0f, 200.0f, true},
};

TEST(SoftMaxCpu, MatchesNumpy) {
    for (const sm_case& c : k_cases) {
        SCOPED_TRACE(c.name);
        arena A;
        // Reseeding for each case keeps its inputs independent of the cases before it, so adding
        // or reordering cases does not change the others.
        std::mt19937 rng(23);
        ovra_tensor* x = A.tensor(OVRA_TYPE_F32, {c.cols, c.rows, c.heads, c.seqs});
        fill_uniform(x, rng, c.lo, c.hi);
        ovra_tensor* mask = nullptr;
        if (c.mask_type != OVRA_TYPE_I32) {
            mask = A.tensor(c.mask_type, {c.cols, c.mask_rows, c.mask_heads, 1});
            // Open mask entries hold values other than 0, so the test also catches a mask treated
            // as a plain on/off switch.
            fill_uniform(mask, rng, -2.0f, 2.0f);
            for (int64_t r = 0; r < c.mask_rows; ++r) {
                for (int64_t h = 0; h < c.mask_heads; ++h) {
                    // Causal-like holes of -inf, never a whole row; or all of it but one entry.
                    const int64_t open = (3 * r + 5 * h) % c.cols;
                    for (int64_t i = 0; i < c.cols; ++i) {
                        // In the ordinary pattern row 0 closes entries 1, 4, 7 and so on, and
                        // entries 0 to r stay open in row r. In the one-open pattern with 17
                        // columns, row 2 of head 1 leaves entry (6 + 5) % 17 = 11.
                        if (c.one_open ? i != open : (i > r && (i - r - 1) % 3 == 0)) set_f32(mask, -INFINITY, i, r, h);
                    }
                }
            }
        }
        ovra_tensor* y = ovra_soft_max_ext(A.ctx, x, mask, c.scale, c.max_bias);
        ovra_tensor* sinks = nullptr;
        if (c.sinks) {
            sinks = A.tensor(OVRA_TYPE_F32, {c.heads});
            fill_uniform(sinks, rng, -1.0f, 3.0f);
            // Sinks are attached to the finished node, one logit per head, and must be in place
            // before the graph runs.
            ovra_soft_max_add_sinks(y, sinks);
        }
        ASSERT_EQ(run_graph_threads(A.graph(y), c.threads), OVRA_EXIT_SUCCESS);

        numpy_ref::session np;
        np.put_tensor("x", x);
        // The flags let the script skip names that were not put: it tests has_mask or has_sinks
        // before it touches the tensor.
        np.put_scalar("has_mask", mask ? 1 : 0);
        if (mask) np.put_tensor("mask", mask);
        np.put_scalar("has_sinks", sinks ? 1 : 0);
        if (sinks) np.put_tensor("sinks", sinks);
        np.put_scalar("scale", c.scale);
        np.put_scalar("max_bias", c.max_bias);
        // Taking the maximum out first makes every exponent at most 0 and the largest term exactly
        // 1. exp(300) would overflow a float, and a row of scores near -300 would sum to 0. With
        // sinks the maximum includes the sink, whose term joins the total but has no output
        // column, so such a row sums to less than 1.
        ASSERT_TRUE(np.run(R"(
S, H, R, C = x.shape
w = x * scale
if has_mask:
    nhl = 2 ** int(np.floor(np.log2(H)))
    m0 = 2.0 ** (-max_bias / nhl); m1 = 2.0 ** (-(max_bias / 2) / nhl)
    h = np.arange(H)
    slope = np.where(h < nhl, m0 ** (h + 1), m1 ** (2 * (h - nhl) + 1)) if max_bias > 0 else np.ones(H)
    mm = mask[:, :, :R, :]
    mm = np.broadcast_to(mm, (mm.shape[0], H, R, C)) if mm.shape[1] == 1 else mm
    w = w + slope[None, :, None, None] * mm
mx = w.max(-1, keepdims=True)
if has_sinks:
    mx = np.maximum(mx, sinks.reshape(1, H, 1, 1))
e = np.exp(w - mx)
tot = e.sum(-1, keepdims=True)
if has_sinks:
    tot = tot + np.exp(sinks.reshape(1, H, 1, 1) - mx)
y = e / tot
)",
                           {"y"}));
        numpy_ref::expect_near_tensor(y, np.out("y"), 1e-6, 1e-4, "soft_max");
        if (c.one_open && !c.sinks) {
            // The open entry takes all the weight.
            for (int64_t r = 0; r < c.rows; ++r) {
                for (int64_t h = 0; h < c.heads; ++h) {
                    // This repeats the formula that placed the open entry. The modulo maps a score
                    // head to the mask head it uses, so a shared mask would give head 0's
                    // position.
                    const int64_t open = (3 * r + 5 * (h % c.mask_heads)) % c.cols;
                    // The open score is the row maximum, giving exp(0) = 1 over a total of 1, so
                    // equality is exact whatever the score.
                    EXPECT_EQ(get_f32(y, open, r, h), 1.0f) << "row " << r << " head " << h;
                }
            }
        }
    }
}

// Adding -inf makes the row maximum -inf, and -inf minus itself is NaN, which spreads over the
// row. A sink of 0 raises the maximum to 0: each entry becomes exp(-inf) = 0 over a total of 1.
TEST(SoftMaxCpu, FullyMaskedRows) {
    arena A;
    ovra_tensor* x = A.tensor(OVRA_TYPE_F32, {12, 2, 2});
    fill_value(x, 0.5f);
    ovra_tensor* mask = A.tensor(OVRA_TYPE_F16, {12, 2});
    fill_value(mask, -INFINITY);
    ovra_tensor* plain = ovra_soft_max_ext(A.ctx, x, mask, 1.0f, 0.0f);
    // A second node is needed because the sinks are added to the node itself, and the plain one
    // has to stay without them.
    ovra_tensor* sunk = ovra_soft_max_ext(A.ctx, x, mask, 1.0f, 0.0f);
    ovra_tensor* sinks = A.tensor(OVRA_TYPE_F32, {2});
    fill_value(sinks, 0.0f);
    ovra_soft_max_add_sinks(sunk, sinks);
    ovra_cgraph* g = ovra_new_graph_custom(A.ctx, 64, false);
    ovra_build_forward_expand(g, plain);
    ovra_build_forward_expand(g, sunk);
    ASSERT_EQ(run_graph_threads(g, 3), OVRA_EXIT_SUCCESS);
    for_each_index(plain, [&](int64_t a, int64_t b, int64_t c, int64_t d) {
        EXPECT_TRUE(std::isnan(get_f32(plain, a, b, c, d)));
        EXPECT_EQ(get_f32(sunk, a, b, c, d), 0.0f) << "the sink takes all the weight";
    });
}

// The gradient is scale * y * (dy - sum(y * dy)) per row. For y = {0.5, 0.5} and dy = {1, 0} the
// sum is 0.5, giving 0.175 and -0.175 at scale 0.7.
TEST(SoftMaxCpu, BackIsTheGradient) {
    arena A;
    std::mt19937 rng(4);
    ovra_tensor* dy = A.tensor(OVRA_TYPE_F32, {19, 3, 2});
    ovra_tensor* y = A.tensor(OVRA_TYPE_F32, {19, 3, 2});
    fill_uniform(dy, rng);
    // These rows are free draws and need not sum to 1; the formula takes y as given.
    fill_uniform(y, rng, 0.0f, 0.2f);
    ovra_tensor* dx = A.node(OVRA_OP_SOFT_MAX_BACK, OVRA_TYPE_F32, {19, 3, 2}, {dy, y});
    ovra_set_op_params_f32(dx, 0, 0.7f);
    ASSERT_EQ(run_graph_threads(A.graph(dx), 4), OVRA_EXIT_SUCCESS);
    numpy_ref::session np;
    np.put_tensor("dy", dy);
    np.put_tensor("y", y);
    ASSERT_TRUE(np.run("dx = 0.7 * y * (dy - (y * dy).sum(-1, keepdims=True))", {"dx"}));
    numpy_ref::expect_near_tensor(dx, np.out("dx"), 1e-6, 1e-5, "soft_max_back");

    // Slot 1 holds the bias and slot 0 keeps the scale. This comes after the comparison, since the
    // node can no longer run once the bias is set.
    ovra_set_op_params_f32(dx, 1, 1.0f);
    EXPECT_DEATH(run_graph_threads(A.graph(dx), 1), "OVRA_ASSERT\\(max_bias == 0.0f\\) failed");
}

}  // namespace
