// The Walsh-Hadamard shortcut of a marked matrix product against SciPy's
// Hadamard matrix over sqrt(n), and against the ordinary product.
#include "numpy_ref.h"

using namespace cpu_test;

namespace {

// For each size the graph g computes a marked product of h with an F32 and an F16 input, and gref
// computes the F32 one again under the reference switch. Both graphs run before a second NumPy
// script delivers the expected values. The sizes are powers of two, down to n = 1 where the matrix
// is just 1.
TEST(FwhtCpu, MatchesHadamardMatrixOverSqrtN) {
    const int64_t sizes[] = {1, 2, 4, 8, 16, 64, 256};
    arena A;
    std::mt19937 rng(1);
    numpy_ref::session np;
    std::string body;
    std::vector<std::string> houts;
    for (int64_t n : sizes) {
        body += "H" + std::to_string(n) + " = scipy.linalg.hadamard(" + std::to_string(n) + ") / np.sqrt(" +
                std::to_string(n) + ")\n";
        houts.push_back("H" + std::to_string(n));
    }
    // The matrices are fetched before the graphs are built, because the loop below copies them
    // into h.
    ASSERT_TRUE(np.run(body, houts));

    struct check {
        ovra_tensor* y;
        std::string ref;
    };
    std::vector<check> checks;
    ovra_cgraph* g = ovra_new_graph_custom(A.ctx, 256, false);
    ovra_cgraph* gref = ovra_new_graph_custom(A.ctx, 256, false);
    std::string ybody;
    int idx = 0;
    for (int64_t n : sizes) {
        ovra_tensor* h = A.tensor(OVRA_TYPE_F32, {n, n});
        const std::vector<double>& H = np.out("H" + std::to_string(n));
        // The copy narrows double to float. Element order within H does not matter, as this
        // Hadamard matrix is symmetric.
        for (int64_t i = 0; i < n * n; ++i) ((float*)h->data)[i] = (float)H[i];
        for (ovra_type type : {OVRA_TYPE_F32, OVRA_TYPE_F16}) {
            ovra_tensor* x = A.tensor(type, {n, 5, 3});
            fill_uniform(x, rng, -2.0f, 2.0f);
            const std::string s = std::to_string(idx++);
            np.put_tensor("x" + s, x);
            // NumPy sees the axes reversed, so the last axis of x has length n and the product
            // runs along it.
            ybody += "y" + s + " = x" + s + " @ H" + std::to_string(n) + ".T\n";
            ovra_tensor* y = ovra_mul_mat(A.ctx, h, x);
            ovra_mul_mat_set_fwht(y, true);
            // The mark lives in op_params[1]; the refusal test below sets that slot directly.
            ASSERT_EQ(y->op_params[1], 1);
            ovra_build_forward_expand(g, y);
            checks.push_back({y, "y" + s});
            if (type == OVRA_TYPE_F32) {
                // The reference switch takes the ordinary product with the matrix.
                ovra_tensor* y2 = ovra_mul_mat(A.ctx, h, x);
                ovra_mul_mat_set_fwht(y2, true);
                ovra_build_forward_expand(gref, y2);
                // Both results are held to the same NumPy name, so outs lists that name twice.
                checks.push_back({y2, "y" + s});
            }
        }
    }
    ASSERT_EQ(run_graph_threads(g, 4), OVRA_EXIT_SUCCESS);
    run_options ref;
    ref.use_ref = true;
    ASSERT_EQ(run_graph(gref, ref), OVRA_EXIT_SUCCESS);
    // H enters the second script through the first one's outputs.
    std::string pre;
    for (int64_t n : sizes) {
        pre += "H" + std::to_string(n) + " = scipy.linalg.hadamard(" + std::to_string(n) + ") / np.sqrt(" +
               std::to_string(n) + ")\n";
    }
    std::vector<std::string> outs;
    for (const check& c : checks) outs.push_back(c.ref);
    ASSERT_TRUE(np.run(pre + ybody, outs));
    for (const check& c : checks) {
        numpy_ref::expect_near_tensor(c.y, np.out(c.ref), 1e-5, 1e-5,
                                      "n=" + std::to_string(c.y->ne[0]) + " " + ovra_type_name(c.y->src[1]->type));
    }
}

// The input is a unit impulse, so every output is the first matrix column, 1 / sqrt(4) = 0.5. That
// value is exact in float, hence the plain equality. h is left unfilled, since the expected values
// follow from x and n = 4 alone.
TEST(FwhtCpu, SmallCases) {
    arena A;
    ovra_tensor* h = A.tensor(OVRA_TYPE_F32, {4, 4});
    ovra_tensor* x = A.tensor(OVRA_TYPE_F32, {4, 1});
    const float v[] = {1, 0, 0, 0};
    memcpy(x->data, v, sizeof(v));
    ovra_tensor* y = ovra_mul_mat(A.ctx, h, x);
    ovra_mul_mat_set_fwht(y, true);
    ASSERT_EQ(run_graph_threads(A.graph(y), 1), OVRA_EXIT_SUCCESS);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(((float*)y->data)[i], 0.5f);
}

TEST(FwhtCpuDeath, Refusals) {
    arena A;
    // With n = 6 the test gives 6 & 5 = 4, which is not zero, so the kernel aborts when the graph
    // runs and not when the mark is set.
    ovra_tensor* h = A.tensor(OVRA_TYPE_F32, {6, 6});
    ovra_tensor* x = A.tensor(OVRA_TYPE_F32, {6, 2});
    ovra_tensor* y = ovra_mul_mat(A.ctx, h, x);
    ovra_mul_mat_set_fwht(y, true);
    EXPECT_DEATH(run_graph_threads(A.graph(y), 1), "OVRA_ASSERT\\(\\(n & \\(n - 1\\)\\) == 0\\) failed");
    ovra_tensor* hb = A.tensor(OVRA_TYPE_F32, {8, 8});
    ovra_tensor* xb = A.tensor(OVRA_TYPE_BF16, {8, 2});
    // Width 8 passes the power of two check (8 & 7 = 0), which leaves the BF16 input as the reason
    // for the abort.
    ovra_tensor* yb = A.node(OVRA_OP_MUL_MAT, OVRA_TYPE_F32, {8, 2}, {hb, xb});
    yb->op_params[1] = 1;
    EXPECT_DEATH(run_graph_threads(A.graph(yb), 1), "fatal error - fwht supports F32 and F16 input");
}

}  // namespace
