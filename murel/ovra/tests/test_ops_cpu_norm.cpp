// Normalisation kernels against NumPy: mean/variance (dense and strided),
// RMS in F32 and BF16 with its gradient and the fused multiply, channel
// groups and L2, over a table of shapes and thread counts.
#include "numpy_ref.h"

using namespace cpu_test;

namespace {

struct shape_case {
    int64_t ne0, ne1, ne2, ne3;
    int threads;
};

// The widths 37 and 257 leave a remainder after blocks of any even length. The last shape has 2 *
// 3 = 6 rows for 8 threads, so some threads have no row to work on.
const shape_case k_shapes[] = {
    {64, 3, 2, 1, 1}, {37, 5, 1, 2, 4}, {1, 3, 1, 1, 2}, {257, 2, 3, 1, 8},
};

// Runs four row norms, each in a graph of its own, and compares them with formulas written out in
// NumPy. The axes are reversed there, so axis -1 is ne0, the row.
TEST(NormCpu, RowNormsMatchNumpy) {
    for (const shape_case& sc : k_shapes) {
        arena A;
        std::mt19937 rng(7);
        ovra_tensor* x = A.tensor(OVRA_TYPE_F32, {sc.ne0, sc.ne1, sc.ne2, sc.ne3});
        fill_uniform(x, rng, -2.0f, 3.0f);
        ovra_tensor* xb = A.tensor(OVRA_TYPE_BF16, {sc.ne0, sc.ne1, sc.ne2, sc.ne3});
        // xb holds x rounded to BF16. NumPy is given xb itself, so this rounding of the input does
        // not count as an error of the kernel.
        for_each_index(x, [&](int64_t a, int64_t b, int64_t c, int64_t d) { set_f32(xb, get_f32(x, a, b, c, d), a, b, c, d); });
        const float eps = 1e-5f;
        ovra_tensor* n = ovra_norm(A.ctx, x, eps);
        ovra_tensor* r = ovra_rms_norm(A.ctx, x, eps);
        ovra_tensor* rb = ovra_rms_norm(A.ctx, xb, eps);
        ovra_tensor* l2 = ovra_l2_norm(A.ctx, x, eps);
        for (ovra_tensor* t : {n, r, rb, l2}) ASSERT_EQ(run_graph_threads(A.graph(t), sc.threads), OVRA_EXIT_SUCCESS);

        numpy_ref::session np;
        np.put_tensor("x", x);
        np.put_tensor("xb", xb);
        np.put_scalar("eps", eps);
        // Epsilon enters in two ways: norm and rms add it under the root, while l2 takes it as a
        // lower limit on the length of the row.
        ASSERT_TRUE(np.run(R"(
m = x.mean(-1, keepdims=True)
norm = (x - m) / np.sqrt(((x - m) ** 2).mean(-1, keepdims=True) + eps)
rms = x / np.sqrt((x * x).mean(-1, keepdims=True) + eps)
rmsb = xb / np.sqrt((xb * xb).mean(-1, keepdims=True) + eps)
l2 = x / np.maximum(np.sqrt((x * x).sum(-1, keepdims=True)), eps)
)",
                           {"norm", "rms", "rmsb", "l2"}));
        const std::string tag = "ne0=" + std::to_string(sc.ne0);
        // With one element the mean is the value itself and the reference is zero. The
        // mean/variance result is compared for wider rows only, the other three for every shape.
        if (sc.ne0 > 1) numpy_ref::expect_near_tensor(n, np.out("norm"), 1e-5, 1e-5, "norm " + tag);
        numpy_ref::expect_near_tensor(r, np.out("rms"), 1e-6, 1e-5, "rms " + tag);
        // BF16 keeps 8 significant bits, so rounding the result alone can cost up to 1/256 in
        // relative terms. The limit of 1/128 leaves room for that; the float limits would be too
        // tight.
        numpy_ref::expect_near_tensor(rb, np.out("rmsb"), 1e-6, 1.0 / 128, "rms bf16 " + tag);
        numpy_ref::expect_near_tensor(l2, np.out("l2"), 1e-6, 1e-5, "l2 " + tag);
    }
}

// Rows whose variance (or norm) lies around eps, so that every epsilon shows:
// a constant row and silence, then amplitudes a decade apart on both sides
// of it; the strided path on a transposed copy, and the BF16 rows.
TEST(NormCpu, EpsilonShowsOnRowsNearIt) {
    const int64_t n = 16;
    // The variance of a uniform spread of amplitude a is about a * a / 3. Against eps = 1e-4 that
    // is 3.3e-5 for 0.01 and 3e-4 for 0.03, so these two rows lie on either side of it. The first
    // two entries are placeholders, as rows 0 and 1 get fixed values.
    const float amp[] = {0.0f, 0.0f, 1e-3f, 1e-2f, 0.03f, 0.1f, 1.0f};
    const int64_t rows = sizeof(amp) / sizeof(amp[0]);
    arena A;
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    ovra_tensor* x = A.tensor(OVRA_TYPE_F32, {n, rows});
    ovra_tensor* xt = A.tensor(OVRA_TYPE_F32, {rows, n});  // the same rows in columns
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t j = 0; j < n; ++j) {
            // The offset 0.25 keeps the mean square of the small rows near 0.0625. There eps
            // shifts the RMS result by about 1e-4 / (2 * 0.0625) = 8e-4, well above the tolerance,
            // so a missing epsilon would be noticed.
            const float v = r == 0 ? 0.75f : 0.25f + amp[r] * u(rng);  // row 0 constant, row 1 silence
            set_f32(x, r == 1 ? 0.0f : v, j, r);
            set_f32(xt, r == 1 ? 0.0f : v, r, j);
        }
    ovra_tensor* xb = A.tensor(OVRA_TYPE_BF16, {n, rows});
    for_each_index(x, [&](int64_t a, int64_t b, int64_t, int64_t) { set_f32(xb, get_f32(x, a, b), a, b); });
    // The silent row has length 0, below l2_eps, so it is divided by 0.05 and stays 0 instead of
    // becoming 0 / 0.
    const float eps = 1e-4f, l2_eps = 0.05f;
    ovra_tensor* nd = ovra_norm(A.ctx, x, eps);
    // The view has the same rows as x, but neighbours in a row lie 7 * 4 = 28 bytes apart. Its
    // result is held to the same reference as the dense one.
    ovra_tensor* ns = ovra_norm(A.ctx, ovra_transpose(A.ctx, xt), eps);
    ovra_tensor* r = ovra_rms_norm(A.ctx, x, eps);
    ovra_tensor* rb = ovra_rms_norm(A.ctx, xb, eps);
    ovra_tensor* l2 = ovra_l2_norm(A.ctx, x, l2_eps);
    // Channel groups: one constant, one whose variance is near eps, one wide.
    ovra_tensor* xg = A.tensor(OVRA_TYPE_F32, {4, 2, 6, 1});
    for_each_index(xg, [&](int64_t a, int64_t b, int64_t c, int64_t d) {
        // Three groups over six channels take two channels each. The middle group has a variance
        // of about 0.01 * 0.01 / 3 = 3.3e-5, a third of eps, and the last about 1/3, where eps
        // hardly matters.
        set_f32(xg, c < 2 ? 0.5f : 0.3f + (c < 4 ? 0.01f : 1.0f) * u(rng), a, b, c, d);
    });
    ovra_tensor* gn = ovra_group_norm(A.ctx, xg, 3, eps);
    ovra_cgraph* g = ovra_new_graph_custom(A.ctx, 64, false);
    for (ovra_tensor* t : {nd, ns, r, rb, l2, gn}) ovra_build_forward_expand(g, t);
    ASSERT_EQ(run_graph_threads(g, 3), OVRA_EXIT_SUCCESS);

    numpy_ref::session np;
    np.put_tensor("x", x);
    np.put_tensor("xb", xb);
    np.put_scalar("eps", eps);
    np.put_scalar("l2_eps", l2_eps);
    np.put_tensor("xg", xg);
    // The deviations of the constant row and the constant group are set to zero by hand. Any
    // rounding left in NumPy's mean would otherwise be divided by the small sqrt(eps) = 0.01 and
    // grow a hundredfold. In xg the channels are axis 1 and a group is averaged over the three
    // axes after the batch.
    ASSERT_TRUE(np.run(R"(
d = x - x.mean(-1, keepdims=True)
d[..., 0, :] = 0  # the constant row: its mean is its value
norm = d / np.sqrt((d ** 2).mean(-1, keepdims=True) + eps)
rms = x / np.sqrt((x * x).mean(-1, keepdims=True) + eps)
rmsb = xb / np.sqrt((xb * xb).mean(-1, keepdims=True) + eps)
l2 = x / np.maximum(np.sqrt((x * x).sum(-1, keepdims=True)), l2_eps)
gn = np.empty_like(xg)
for c0 in (0, 2, 4):
    blk = xg[:, c0:c0 + 2]
    db = blk - blk.mean(axis=(1, 2, 3), keepdims=True)
    if c0 == 0: db[...] = 0
    gn[:, c0:c0 + 2] = db / np.sqrt((db ** 2).mean(axis=(1, 2, 3), keepdims=True) + eps)
)",
                       {"norm", "rms", "rmsb", "l2", "gn"}));
    numpy_ref::expect_near_tensor(nd, np.out("norm"), 1e-5, 1e-4, "norm");
    numpy_ref::expect_near_tensor(ns, np.out("norm"), 1e-5, 1e-4, "strided norm");
    numpy_ref::expect_near_tensor(r, np.out("rms"), 1e-6, 1e-5, "rms");
    numpy_ref::expect_near_tensor(rb, np.out("rmsb"), 1e-6, 1.0 / 128, "rms bf16");
    numpy_ref::expect_near_tensor(l2, np.out("l2"), 1e-6, 1e-5, "l2");
    numpy_ref::expect_near_tensor(gn, np.out("gn"), 1e-5, 1e-4, "group norm");
}

TEST(NormCpu, StridedNormTakesFloatSums) {
    // A transposed view takes the strided path; the same data laid out densely
    // gives the same statistics up to single-precision summation.
    arena A;
    std::mt19937 rng(3);
    ovra_tensor* base = A.tensor(OVRA_TYPE_F32, {6, 40});
    // The values centre on 1, not 0, so an inexact mean shows up in the deviations as well as in
    // the variance.
    fill_uniform(base, rng, 0.5f, 1.5f);
    ovra_tensor* tr = ovra_transpose(A.ctx, base);  // rows of 40 with stride 24 bytes
    ovra_tensor* dense = A.tensor(OVRA_TYPE_F32, {40, 6});
    // The view can be read before a graph has run, since a transpose changes strides and leaves
    // the data in place. dense must be filled here, ahead of the run that uses it.
    for_each_index(dense, [&](int64_t a, int64_t b, int64_t, int64_t) { set_f32(dense, get_f32(tr, a, b), a, b); });
    ovra_tensor* nt = ovra_norm(A.ctx, tr, 1e-6f);
    ovra_tensor* nd = ovra_norm(A.ctx, dense, 1e-6f);
    ovra_cgraph* g = ovra_new_graph_custom(A.ctx, 64, false);
    ovra_build_forward_expand(g, nt);
    ovra_build_forward_expand(g, nd);
    ASSERT_EQ(run_graph_threads(g, 3), OVRA_EXIT_SUCCESS);
    for_each_index(nd, [&](int64_t a, int64_t b, int64_t c, int64_t d) {
        // The limit of 1e-4 is absolute. The two paths sum differently, so equal bytes are not
        // expected.
        EXPECT_NEAR(get_f32(nt, a, b, c, d), get_f32(nd, a, b, c, d), 1e-4);
    });
}

TEST(NormCpu, EdgeValues) {
    arena A;
    ovra_tensor* z = A.tensor(OVRA_TYPE_F32, {8, 2});
    fill_value(z, 0.0f);
    // With eps = 0 a row of zeros has the scale 1 / sqrt(0) = inf, and 0 * inf is NaN. The kernel
    // is expected to let that through and not to treat silence as a special case.
    ovra_tensor* r0 = ovra_rms_norm(A.ctx, z, 0.0f);
    // The length 0 is raised to 1e-3 before the division, so the L2 result of the same zeros is a
    // plain 0.
    ovra_tensor* l2 = ovra_l2_norm(A.ctx, z, 1e-3f);
    ovra_tensor* nanrow = A.tensor(OVRA_TYPE_BF16, {4, 1});
    fill_value(nanrow, NAN);
    ovra_tensor* rb = ovra_rms_norm(A.ctx, nanrow, 1e-5f);
    ovra_cgraph* g = ovra_new_graph_custom(A.ctx, 64, false);
    for (ovra_tensor* t : {r0, l2, rb}) ovra_build_forward_expand(g, t);
    ASSERT_EQ(run_graph_threads(g, 2), OVRA_EXIT_SUCCESS);
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(std::isnan(get_f32(r0, i, 1))) << "0 * inf";
        EXPECT_EQ(get_f32(l2, i, 0), 0.0f);
    }
    // The mask covers the exponent bits and the top mantissa bit of a BF16 value; with all of them
    // set it is a quiet NaN. The sign and the lower mantissa bits are left open.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(((const uint16_t*)rb->data)[i] & 0x7FC0, 0x7FC0) << "quiet NaN";
}

TEST(NormCpu, RmsNormBackIsTheGradient) {
    arena A;
    std::mt19937 rng(11);
    ovra_tensor* x = A.tensor(OVRA_TYPE_F32, {33, 4, 2});
    ovra_tensor* dz = A.tensor(OVRA_TYPE_F32, {33, 4, 2});
    fill_uniform(x, rng);
    fill_uniform(dz, rng);
    const float eps = 1e-4f;
    // The incoming gradient is the first source and the input of the forward norm the second.
    // Swapping them would still fit the shapes but give another result.
    ovra_tensor* dx = A.node(OVRA_OP_RMS_NORM_BACK, OVRA_TYPE_F32, {33, 4, 2}, {dz, x});
    ovra_set_op_params_f32(dx, 0, eps);
    ovra_tensor* dxn = A.node(OVRA_OP_RMS_NORM_BACK, OVRA_TYPE_F32, {33, 4, 2}, {dz, x});
    // The value under the root stays positive as long as the row's mean square is above 1e-4, so a
    // negative eps still gives a number here.
    ovra_set_op_params_f32(dxn, 0, -1e-4f);  // no check on eps
    ovra_cgraph* g = ovra_new_graph_custom(A.ctx, 64, false);
    ovra_build_forward_expand(g, dx);
    ovra_build_forward_expand(g, dxn);
    ASSERT_EQ(run_graph_threads(g, 3), OVRA_EXIT_SUCCESS);

    numpy_ref::session np;
    np.put_tensor("x", x);
    np.put_tensor("dz", dz);
    np.put_scalar("eps", eps);
    // The second term exists because each element also moves the shared mean square: its
    // derivative by x_j is 2 * x_j / n, and the 2 cancels against the half from the inverse root.
    ASSERT_TRUE(np.run(R"(
n = x.shape[-1]
ms = (x * x).mean(-1, keepdims=True) + eps
# d/dx of x / sqrt(ms): dz / sqrt(ms) - x * sum(dz * x) / (n * ms^1.5)
dx = dz / np.sqrt(ms) - x * (dz * x).sum(-1, keepdims=True) / (n * ms ** 1.5)
)",
                       {"dx"}));
    numpy_ref::expect_near_tensor(dx, np.out("dx"), 1e-5, 1e-4, "rms_norm_back");
    EXPECT_FALSE(std::isnan(get_f32(dxn, 0, 0)));
}

// A group holds C / G channels rounded up, and statistics are taken over the whole block of such
// channels, separately for each of the two batch entries.
TEST(NormCpu, GroupNormMatchesNumpy) {
    struct gcase {
        int C, G;
    };
    // C = 10 with G = 4 gives groups of 3, 3, 3 and 1. With G = 6 the group size is 2, five groups
    // use up the channels and the sixth starts at 10 and is empty. The last two cases are one
    // group for everything and one channel per group.
    for (const gcase gc : {gcase{10, 4}, gcase{10, 6}, gcase{8, 1}, gcase{3, 3}}) {
        arena A;
        std::mt19937 rng(gc.C * 31 + gc.G);
        ovra_tensor* x = A.tensor(OVRA_TYPE_F32, {5, 3, gc.C, 2});
        fill_uniform(x, rng, -1.0f, 4.0f);
        ovra_tensor* y = ovra_group_norm(A.ctx, x, gc.G, 1e-6f);
        // Rows a group leaves out stay as they were.
        fill_value(y, 42.0f);
        ASSERT_EQ(run_graph_threads(A.graph(y), 4), OVRA_EXIT_SUCCESS);
        numpy_ref::session np;
        np.put_tensor("x", x);
        np.put_scalar("G", gc.G);
        ASSERT_TRUE(np.run(R"(
C = x.shape[1]; s = (C + int(G) - 1) // int(G)
y = np.full_like(x, 42.0)
for g in range(int(G)):
    c0, c1 = g * s, min(g * s + s, C)
    if c0 >= C: continue
    blk = x[:, c0:c1]
    m = blk.mean(axis=(1, 2, 3), keepdims=True)
    v = ((blk - m) ** 2).mean(axis=(1, 2, 3), keepdims=True)
    y[:, c0:c1] = (blk - m) / np.sqrt(v + 1e-6)
)",
                           {"y"}));
        numpy_ref::expect_near_tensor(y, np.out("y"), 1e-5, 1e-5,
                                      "group_norm C=" + std::to_string(gc.C) + " G=" + std::to_string(gc.G));
    }
}

// Computes norm times w in three ways: the usual order, the norm as second source, and with the
// reference switch. One of them is compared with NumPy and the other two with its bytes.
TEST(NormCpu, FusedRmsNormMulMatchesSeparateNodes) {
    arena A;
    std::mt19937 rng(5);
    ovra_tensor* x = A.tensor(OVRA_TYPE_F32, {48, 7, 2});
    ovra_tensor* w = A.tensor(OVRA_TYPE_F32, {48});
    fill_uniform(x, rng);
    fill_uniform(w, rng);
    // w has one row of 48 values, which is repeated over the 7 * 2 = 14 rows of the norm.
    ovra_tensor* y = ovra_mul(A.ctx, ovra_rms_norm(A.ctx, x, 1e-5f), w);
    ASSERT_EQ(run_graph_threads(A.graph(y), 4), OVRA_EXIT_SUCCESS);

    // The norm as the multiplier's second source: only the fused pass can broadcast w there.
    ovra_tensor* r2 = ovra_rms_norm(A.ctx, x, 1e-5f);
    // The node is built by hand because its first source is smaller than its result.
    ovra_tensor* y2 = A.node(OVRA_OP_MUL, OVRA_TYPE_F32, {48, 7, 2}, {w, r2});
    ASSERT_EQ(run_graph_threads(A.graph(y2), 3), OVRA_EXIT_SUCCESS);

    run_options ref;
    ref.use_ref = true;  // no fusion
    ovra_tensor* y3 = ovra_mul(A.ctx, ovra_rms_norm(A.ctx, x, 1e-5f), w);
    ASSERT_EQ(run_graph(A.graph(y3), ref), OVRA_EXIT_SUCCESS);

    numpy_ref::session np;
    np.put_tensor("x", x);
    np.put_tensor("w", w);
    // The reshape flattens w to 48 values, so that NumPy repeats it along the last axis of x.
    ASSERT_TRUE(np.run("y = x / np.sqrt((x * x).mean(-1, keepdims=True) + 1e-5) * w.reshape(-1)", {"y"}));
    numpy_ref::expect_near_tensor(y, np.out("y"), 1e-6, 1e-5, "fused");
    // Equal bytes mean that neither the order of the sources nor fusion may change a rounding. A
    // fused kernel that combined scale and w first would break this.
    EXPECT_EQ(bytes_of(y), bytes_of(y2));
    EXPECT_EQ(bytes_of(y), bytes_of(y3));
}

// Each row's squares are summed in order in double, whichever rows a thread
// takes together: the norm and its fused multiply give the bytes of that sum
// written out one element at a time, for row counts that fill, half fill and
// miss the kernel's groups of rows, over values across eight decades.
TEST(NormCpu, RmsScalesSumSquaresInRowOrder) {
    const int64_t widths[] = {37, 64, 1027};
    const int64_t row_counts[] = {1, 2, 3, 4, 5, 7, 8, 9, 17};
    for (const int64_t n : widths) {
        for (const int64_t rows : row_counts) {
            for (const int threads : {1, 3, 8}) {
                arena A;
                // The seed leaves out the thread count, so runs that differ only in threads see
                // the same input.
                std::mt19937 rng((uint32_t)(n * 131 + rows));
                std::uniform_real_distribution<float> u(-1.0f, 1.0f), decade(-4.0f, 4.0f);
                ovra_tensor* x = A.tensor(OVRA_TYPE_F32, {n, rows});
                ovra_tensor* w = A.tensor(OVRA_TYPE_F32, {n});
                float* xd = static_cast<float*>(x->data);
                float* wd = static_cast<float*>(w->data);
                // The magnitudes run from 1e-4 to 1e4 and their squares over twice as many
                // decades. Terms that far apart make the double sum depend on the order of
                // addition, which is what the test must be able to see.
                for (int64_t i = 0; i < n * rows; ++i) xd[i] = u(rng) * powf(10.0f, decade(rng));
                for (int64_t i = 0; i < n; ++i) wd[i] = u(rng);
                const float eps = 1e-6f;
                ovra_tensor* r = ovra_rms_norm(A.ctx, x, eps);
                ovra_tensor* fused = ovra_mul(A.ctx, ovra_rms_norm(A.ctx, x, eps), w);
                ASSERT_EQ(run_graph_threads(A.graph(r), threads), OVRA_EXIT_SUCCESS);
                ASSERT_EQ(run_graph_threads(A.graph(fused), threads), OVRA_EXIT_SUCCESS);
                const float* rd = static_cast<const float*>(r->data);
                const float* fd = static_cast<const float*>(fused->data);
                for (int64_t row = 0; row < rows; ++row) {
                    const float* xr = xd + row * n;
                    double sum = 0.0;
                    for (int64_t j = 0; j < n; ++j) {
                        // The square is rounded to float before it is widened. Squaring in double
                        // would keep more bits and give another sum.
                        const float sq = xr[j] * xr[j];
                        sum += (double)sq;
                    }
                    // The mean is taken in double and narrowed to float, and eps is added after
                    // that in float. Moving eps into the double sum could change the last bit of
                    // the scale.
                    const float scale = 1.0f / sqrtf((float)(sum / (double)n) + eps);
                    for (int64_t j = 0; j < n; ++j) {
                        // The fused result multiplies x by the scale first and by w second, with a
                        // rounding after each step, just as two separate nodes would.
                        const float want = xr[j] * scale, want_fused = (scale * xr[j]) * wd[j];
                        // Comparing bytes is stricter than ==, which would accept 0 for -0.
                        ASSERT_EQ(memcmp(&rd[row * n + j], &want, 4), 0)
                            << "n " << n << " rows " << rows << " threads " << threads << " row " << row;
                        ASSERT_EQ(memcmp(&fd[row * n + j], &want_fused, 4), 0)
                            << "fused, n " << n << " rows " << rows << " threads " << threads << " row " << row;
                    }
                }
            }
        }
    }
}

TEST(NormCpuDeath, Preconditions) {
    arena A;
    ovra_tensor* x = A.tensor(OVRA_TYPE_F32, {8, 2});
    ovra_tensor* n = ovra_norm(A.ctx, x, 1e-5f);
    // The node is made with a valid eps and the slot is overwritten afterwards, so the abort comes
    // from the check in the kernel at run time.
    ovra_set_op_params_f32(n, 0, -1.0f);
    EXPECT_DEATH(run_graph_threads(A.graph(n), 1), "OVRA_ASSERT\\(eps >= 0.0f\\) failed");
    ovra_tensor* xi = A.tensor(OVRA_TYPE_F16, {8, 2});
    // The RMS tests above run on F32 and BF16; an F16 node built by hand is refused when the graph
    // runs.
    ovra_tensor* r = A.node(OVRA_OP_RMS_NORM, OVRA_TYPE_F16, {8, 2}, {xi});
    EXPECT_DEATH(run_graph_threads(A.graph(r), 1), "fatal error");
}

}  // namespace
