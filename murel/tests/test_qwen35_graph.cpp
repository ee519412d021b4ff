// The tensor-level pieces of the hybrid decoders' graphs against NumPy:
// the scaled L2 norm, the loop boundary with and without orthogonalisation,
// and the vocabulary window's minus-infinity padding.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "../ovra/tests/numpy_ref.h"
#include "models/graph-helpers.h"
#include "models/models.h"

namespace {

void fill(ovra_tensor* t, std::mt19937& rng, float lo = -1.0f, float hi = 1.0f) {
    cpu_test::fill_uniform(t, rng, lo, hi);
}

}  // namespace

TEST(HybridGraphPieces, L2NormScaled) {
    cpu_test::arena a;
    std::mt19937 rng(3);
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {8, 5});
    fill(x, rng, -2.0f, 2.0f);
    for (int64_t i = 0; i < 8; i++) cpu_test::set_f32(x, 0.0f, i, 4);  // a zero row stays zero
    ovra_tensor* y = l2_norm_scaled(a.ctx, x, 1e-6f);
    ASSERT_EQ(cpu_test::run_graph(a.graph(y)), OVRA_EXIT_SUCCESS);
    numpy_ref::session py;
    py.put_tensor("x", x);
    ASSERT_TRUE(py.run("y = x / np.sqrt((x * x).sum(-1, keepdims=True) + 1e-6)", {"y"}));
    numpy_ref::expect_near_tensor(y, py.out("y"), 1e-6, 1e-5, "l2_norm_scaled");

    ovra_tensor* v = a.tensor(OVRA_TYPE_F32, {2, 1});
    cpu_test::set_f32(v, 3.0f, 0);
    cpu_test::set_f32(v, 4.0f, 1);
    ovra_tensor* u = l2_norm_scaled(a.ctx, v, 0.0f);
    ASSERT_EQ(cpu_test::run_graph(a.graph(u)), OVRA_EXIT_SUCCESS);
    EXPECT_NEAR(cpu_test::get_f32(u, 0), 0.6f, 1e-6f);
    EXPECT_NEAR(cpu_test::get_f32(u, 1), 0.8f, 1e-6f);
}

TEST(HybridGraphPieces, LoopBoundary) {
    for (float eps : {0.0f, -1.0f, 1e-3f, 0.5f}) {
        cpu_test::arena a;
        std::mt19937 rng(11);
        ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {16, 3});
        ovra_tensor* inj = a.tensor(OVRA_TYPE_F32, {16, 3});
        ovra_tensor* decay = a.tensor(OVRA_TYPE_F32, {16});
        fill(x, rng);
        fill(inj, rng);
        fill(decay, rng, 0.5f, 1.0f);
        ovra_tensor* y = qwen35_loop_boundary(a.ctx, x, inj, decay, eps);
        ASSERT_EQ(cpu_test::run_graph(a.graph(y)), OVRA_EXIT_SUCCESS);
        numpy_ref::session py;
        py.put_tensor("x", x);
        py.put_tensor("inj", inj);
        py.put_tensor("decay", decay);
        py.put_scalar("eps", eps);
        ASSERT_TRUE(py.run(R"(
y = x * decay.reshape(-1)
if eps > 0:
    coef = (y * inj).sum(-1, keepdims=True) / ((inj * inj).sum(-1, keepdims=True) + eps)
    y = y - inj * coef
y = y + inj
)",
                           {"y"}));
        numpy_ref::expect_near_tensor(y, py.out("y"), 1e-6, 1e-5, "loop boundary, eps " + std::to_string(eps));
    }
}

TEST(HybridGraphPieces, VocabularyWindowPadding) {
    const int64_t n_vocab = 10, n_out = 2;
    struct row {
        int64_t first, width;
    };
    for (const row& r : {row{0, 10}, row{0, 4}, row{6, 4}, row{3, 5}, row{9, 1}}) {
        cpu_test::arena a;
        std::mt19937 rng(5);
        ovra_tensor* w = a.tensor(OVRA_TYPE_F32, {r.width, n_out});
        fill(w, rng);
        ovra_tensor* out = qwen35_pad_window(a.ctx, w, r.first, n_vocab);
        ASSERT_EQ(out->ne[0], n_vocab);
        ASSERT_EQ(out->ne[1], n_out);
        ASSERT_EQ(cpu_test::run_graph(a.graph(out)), OVRA_EXIT_SUCCESS);
        for (int64_t j = 0; j < n_out; j++) {
            for (int64_t i = 0; i < n_vocab; i++) {
                const float got = cpu_test::get_f32(out, i, j);
                if (i >= r.first && i < r.first + r.width) {
                    EXPECT_EQ(got, cpu_test::get_f32(w, i - r.first, j)) << r.first << "+" << r.width << " @" << i;
                } else {
                    EXPECT_TRUE(std::isinf(got) && got < 0) << r.first << "+" << r.width << " @" << i;
                }
            }
        }
    }
}

TEST(HybridGraphPieces, ViewCols) {
    cpu_test::arena a;
    std::mt19937 rng(2);
    ovra_tensor* t = a.tensor(OVRA_TYPE_F32, {6, 4});
    fill(t, rng);
    ovra_tensor* v = view_cols(a.ctx, t, 2, 3, 4);
    EXPECT_EQ(v->ne[0], 2);
    EXPECT_EQ(v->ne[1], 3);
    EXPECT_EQ(cpu_test::get_f32(v, 1, 2), cpu_test::get_f32(t, 5, 2));
    ovra_tensor* all = view_cols(a.ctx, t, 6, 4, 0);
    EXPECT_EQ(cpu_test::get_f32(all, 3, 3), cpu_test::get_f32(t, 3, 3));
}
