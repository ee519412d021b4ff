// The tensor-level pieces of the hybrid decoders' graphs against NumPy:
// the scaled L2 norm, the loop boundary with and without orthogonalisation,
// and the vocabulary window's minus-infinity padding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "../ovra/tests/numpy_ref.h"
#include "graph_test_util.h"
#include "murel-adapter.h"
#include "okto-writer.h"
#include "models/graph-helpers.h"
#include "models/delta-net-base.h"
#include "models/models.h"

namespace {

// The default range is symmetric around zero; callers narrow or widen it where the sign or size of
// the values matters.
void fill(ovra_tensor* t, std::mt19937& rng, float lo = -1.0f, float hi = 1.0f) {
    cpu_test::fill_uniform(t, rng, lo, hi);
}

}  // namespace

// Checks a random case against NumPy, then a hand-computable one. NumPy's last axis corresponds to
// ne[0], so the norm is taken over the 8 values of each of the 5 rows.
TEST(HybridGraphPieces, L2NormScaled) {
    cpu_test::arena a;
    std::mt19937 rng(3);
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {8, 5});
    fill(x, rng, -2.0f, 2.0f);
    // For this row the sum of squares is 0, so the divisor is sqrt(1e-6) = 1e-3 and the result is
    // 0 / 1e-3 = 0. Without eps it would be 0 / 0, a NaN.
    for (int64_t i = 0; i < 8; i++) cpu_test::set_f32(x, 0.0f, i, 4);  // a zero row stays zero
    ovra_tensor* y = l2_norm_scaled(a.ctx, x, 1e-6f);
    ASSERT_EQ(cpu_test::run_graph(a.graph(y)), OVRA_EXIT_SUCCESS);
    numpy_ref::session py;
    py.put_tensor("x", x);
    ASSERT_TRUE(py.run("y = x / np.sqrt((x * x).sum(-1, keepdims=True) + 1e-6)", {"y"}));
    numpy_ref::expect_near_tensor(y, py.out("y"), 1e-6, 1e-5, "l2_norm_scaled");

    // With eps 0 the vector (3, 4) has norm sqrt(9 + 16) = 5, which gives (0.6, 0.8) and shows
    // that nothing else is scaled in.
    ovra_tensor* v = a.tensor(OVRA_TYPE_F32, {2, 1});
    cpu_test::set_f32(v, 3.0f, 0);
    cpu_test::set_f32(v, 4.0f, 1);
    ovra_tensor* u = l2_norm_scaled(a.ctx, v, 0.0f);
    ASSERT_EQ(cpu_test::run_graph(a.graph(u)), OVRA_EXIT_SUCCESS);
    EXPECT_NEAR(cpu_test::get_f32(u, 0), 0.6f, 1e-6f);
    EXPECT_NEAR(cpu_test::get_f32(u, 1), 0.8f, 1e-6f);
}

TEST(HybridGraphPieces, LoopBoundary) {
    // The sign of eps selects the branch: 0 and -1 skip the orthogonalisation, while 1e-3 and 0.5
    // turn it on and also enter the denominator. Zero therefore means off, not a projection
    // without damping.
    for (float eps : {0.0f, -1.0f, 1e-3f, 0.5f}) {
        cpu_test::arena a;
        std::mt19937 rng(11);
        ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {16, 3});
        ovra_tensor* inj = a.tensor(OVRA_TYPE_F32, {16, 3});
        // There is one factor for each of the 16 features, broadcast over the 3 columns.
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
        // The order matters: decay first, then removal of the part of y along inj, then addition
        // of inj itself. Because eps sits in the denominator, the removal is partial: with y·inj =
        // 3, inj·inj = 1 and eps = 0.5, coef is 3 / 1.5 = 2, so a component of 1 along inj remains
        // before inj is added.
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
    // The windows cover the whole vocabulary, one that needs padding only after it, one only
    // before it, one on both sides (3 entries before and 2 after), and a single entry at the very
    // end.
    for (const row& r : {row{0, 10}, row{0, 4}, row{6, 4}, row{3, 5}, row{9, 1}}) {
        cpu_test::arena a;
        std::mt19937 rng(5);
        ovra_tensor* w = a.tensor(OVRA_TYPE_F32, {r.width, n_out});
        fill(w, rng);
        ovra_tensor* out = qwen35_pad_window(a.ctx, w, r.first, n_vocab);
        // The shape is already known when the graph is built, so it is checked before the graph
        // runs and before the loops index by it.
        ASSERT_EQ(out->ne[0], n_vocab);
        ASSERT_EQ(out->ne[1], n_out);
        ASSERT_EQ(cpu_test::run_graph(a.graph(out)), OVRA_EXIT_SUCCESS);
        for (int64_t j = 0; j < n_out; j++) {
            for (int64_t i = 0; i < n_vocab; i++) {
                const float got = cpu_test::get_f32(out, i, j);
                if (i >= r.first && i < r.first + r.width) {
                    // Padding must only move values, so the comparison is exact. For the window
                    // 3+5, output index 4 has to hold window index 4 - 3 = 1.
                    EXPECT_EQ(got, cpu_test::get_f32(w, i - r.first, j)) << r.first << "+" << r.width << " @" << i;
                } else {
                    // The sign is tested as well because isinf also accepts plus infinity, which
                    // would make a token outside the window win instead of excluding it.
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
    // The arguments after the tensor are the view's width, its number of columns and its offset
    // along ne[0]. Offset 4 plus width 2 ends exactly at ne[0] = 6.
    ovra_tensor* v = view_cols(a.ctx, t, 2, 3, 4);
    EXPECT_EQ(v->ne[0], 2);
    EXPECT_EQ(v->ne[1], 3);
    // No graph is run here, so the view has to read the memory of t directly. Element 1 of the
    // view is element 4 + 1 = 5 of the same column.
    EXPECT_EQ(cpu_test::get_f32(v, 1, 2), cpu_test::get_f32(t, 5, 2));
    ovra_tensor* all = view_cols(a.ctx, t, 6, 4, 0);
    EXPECT_EQ(cpu_test::get_f32(all, 3, 3), cpu_test::get_f32(t, 3, 3));
}

namespace {

// E is the input width of the head, V its number of output rows and T the number of input columns.
// E also has to agree with the width given to set_dense_layers.
constexpr int64_t E = 8, V = 12, T = 3;

// An output head with a scale tensor, in CPU memory.
struct head_model : graphtest::cpu_model {
    ovra_tensor *head, *scale;
    std::vector<float> v_head;
    head_model() {
        model.arch = LLM_ARCH_QWEN35;
        modeltest::set_dense_layers(model.hparams, 1, E, 2, 2, 16);
        head = add("output.weight", {E, V});
        scale = add("output.scale", {1});
        // Tensors are declared with add() before this call and receive their values with set()
        // after it.
        allocate();
        // The values are kept on the CPU side so that the NumPy check at the end of the test can
        // rebuild the same product.
        v_head = graphtest::random_values(size_t(E * V), 31, 0.5f);
        set(head, v_head);
        set(scale, {1.75f});
        // build_lora_mm is handed only the head, so this map entry is what links the scale to it.
        model.weight_scales[head] = scale;
    }
};

}  // namespace

// Inside the window the logits are those of the full head: its scale tensor
// and an adapter on the head apply to the window rows too.
TEST(HybridGraphPieces, VocabularyWindowEqualsFullHead) {
    head_model m;
    // The adapter's rank. With alpha 4 and the per-adapter scale 0.5 below, the adapter product is
    // multiplied by 0.5 * 4 / 2 = 1.
    constexpr int64_t r = 2;
    okto_writer::file f;
    f.set("general.type", "adapter").set("general.architecture", "qwen35").set("adapter.type", "lora");
    f.set("adapter.lora.alpha", 4.0f);
    f.tensor("output.weight.lora_a", OVRA_TYPE_F32, {E, r}, graphtest::random_values(size_t(E * r), 41));
    f.tensor("output.weight.lora_b", OVRA_TYPE_F32, {r, V}, graphtest::random_values(size_t(r * V), 42));
    // The process id keeps test processes that run at the same time from writing to the same file.
    const std::string path = testing::TempDir() + "/qwen35_window_" + std::to_string(::getpid()) + ".okto";
    ASSERT_TRUE(f.save(path));
    murel_adapter_lora* ad = murel_adapter_lora_init(&m.model, path.c_str());
    // The removal comes before the assertion, so the file does not stay behind when loading fails.
    std::remove(path.c_str());
    ASSERT_NE(ad, nullptr);
    const murel_adapter_loras loras = {{ad, 0.5f}};

    graphtest::ubatch_data ub({0, 1, 2});
    const std::vector<float> x = graphtest::random_values(size_t(E * T), 7);
    // Declared outside the block because the full logits are needed after that graph is gone, both
    // for the windows and for the NumPy check.
    std::vector<float> full;
    {
        graphtest::graph_run run(m.model, ub.ub, murel_cparams(), nullptr, &loras);
        ovra_tensor* in = run.input(OVRA_TYPE_F32, {E, T});
        ovra_tensor* out = run.g->build_lora_mm(m.head, in);
        run.compute(out, {{in, x}});
        full = graphtest::get_f32(out);
    }
    struct row {
        int64_t first, width;
    };
    // A full window, one at each end and one in the middle; 7+5 ends exactly at V = 12.
    for (const row& w : {row{0, V}, row{0, 5}, row{7, 5}, row{4, 3}}) {
        SCOPED_TRACE(std::to_string(w.first) + "+" + std::to_string(w.width));
        graphtest::graph_run run(m.model, ub.ub, murel_cparams(), nullptr, &loras);
        ovra_tensor* in = run.input(OVRA_TYPE_F32, {E, T});
        ovra_tensor* out = qwen35_window_logits(*run.g, m.head, in, w.first, w.width);
        ASSERT_EQ(out->ne[0], V);
        run.compute(out, {{in, x}});
        const std::vector<float> got = graphtest::get_f32(out);
        for (int64_t t = 0; t < T; t++) {
            for (int64_t i = 0; i < V; i++) {
                const float g = got[size_t(t * V + i)];
                if (i >= w.first && i < w.first + w.width) {
                    // Unlike the pure padding test, this one allows a tolerance, since the
                    // window's logits come from a separate matrix product over fewer rows.
                    EXPECT_NEAR(g, full[size_t(t * V + i)], 1e-5f) << t << "," << i;
                } else {
                    EXPECT_TRUE(std::isinf(g) && g < 0) << t << "," << i;
                }
            }
        }
    }
    // A negative start, a window that runs past the end (10 + 3 = 13 > 12) and an empty window
    // must all be refused while the graph is being built; nothing is computed here.
    for (const row& w : {row{-1, 3}, row{10, 3}, row{0, 0}}) {
        graphtest::graph_run run(m.model, ub.ub, murel_cparams(), nullptr, &loras);
        ovra_tensor* in = run.input(OVRA_TYPE_F32, {E, T});
        EXPECT_THROW(qwen35_window_logits(*run.g, m.head, in, w.first, w.width), std::runtime_error);
    }
    // The full product itself carries the scale and the adapter (NumPy).
    graphtest::numpy np;
    // Shapes are given in reverse order to NumPy, as ne[0] varies fastest in memory: {E, T}
    // becomes {T, E}. The seeds 41 and 42 reproduce the adapter's matrices exactly.
    np.put("x", x, {T, E});
    np.put("W", m.v_head, {V, E});
    np.put("A", graphtest::random_values(size_t(E * r), 41), {r, E});
    np.put("B", graphtest::random_values(size_t(r * V), 42), {V, r});
    // The 1.75 applies to the base product alone and not to the adapter's contribution. This
    // anchors the window comparisons, which by themselves would miss an error shared by both
    // paths.
    auto res = np.run("y = 1.75 * (x @ W.T) + 0.5 * 4.0 / 2 * (x @ (B @ A).T)", {"y"});
    graphtest::expect_close(full, res["y"], 1e-5, 1e-4, "full head");
}

// The gated delta rule over a micro-batch of two sequences, with two value
// heads per key head, against a NumPy recurrence token by token.
TEST(HybridGraphPieces, DeltaNetCoreMatchesRecurrence) {
    constexpr int64_t S = 4, Hk = 1, Hv = 2, NT = 3, NS = 2;
    graphtest::cpu_model m;
    m.model.arch = LLM_ARCH_QWEN35;
    modeltest::set_dense_layers(m.model.hparams, 1, 8, 2, 2, 16);
    m.allocate();
    // The first list holds positions and the second sequence ids, so each of the two sequences
    // contributes NT = 3 tokens.
    graphtest::ubatch_data ub({0, 1, 2, 0, 1, 2}, {0, 0, 0, 1, 1, 1});
    graphtest::graph_run run(m.model, ub.ub);
    // The run's builder is replaced by the delta net one before any input is created; this is also
    // what makes the static_cast below valid.
    run.g = std::make_unique<llm_build_delta_net_base>(run.params);
    const auto* dn = static_cast<const llm_build_delta_net_base*>(run.g.get());
    ovra_tensor* q = run.input(OVRA_TYPE_F32, {S, Hk, NT, NS});
    ovra_tensor* k = run.input(OVRA_TYPE_F32, {S, Hk, NT, NS});
    ovra_tensor* v = run.input(OVRA_TYPE_F32, {S, Hv, NT, NS});
    ovra_tensor* g = run.input(OVRA_TYPE_F32, {1, Hv, NT, NS});
    ovra_tensor* b = run.input(OVRA_TYPE_F32, {1, Hv, NT, NS});
    ovra_tensor* s = run.input(OVRA_TYPE_F32, {S, S, Hv, NS});
    auto [out, state] = dn->build_delta_net_core(q, k, v, g, b, s);
    ASSERT_EQ(out->ne[0], S);
    ASSERT_EQ(out->ne[1], Hv);
    ASSERT_EQ(state->ne[2], Hv);
    ovra_context* ctx = run.ctx();
    // The output and the final state are flattened and joined so that one compute call yields
    // both. The order, output first, must match the concatenate at the end of the NumPy script.
    ovra_tensor* both = ovra_concat(ctx, ovra_reshape_1d(ctx, ovra_cont(ctx, out), ovra_nelements(out)),
                                    ovra_reshape_1d(ctx, ovra_cont(ctx, state), ovra_nelements(state)), 0);
    const auto vq = graphtest::random_values(size_t(S * Hk * NT * NS), 51, 0.5f);
    const auto vk = graphtest::random_values(size_t(S * Hk * NT * NS), 52, 0.5f);
    const auto vv = graphtest::random_values(size_t(S * Hv * NT * NS), 53);
    const auto vg = graphtest::random_values(size_t(Hv * NT * NS), 54, 0.5f);
    const auto vb = graphtest::random_values(size_t(Hv * NT * NS), 55, 0.5f);
    const auto vs = graphtest::random_values(size_t(S * S * Hv * NS), 56);
    run.compute(both, {{q, vq}, {k, vk}, {v, vv}, {g, vg}, {b, vb}, {s, vs}});

    graphtest::numpy np;
    np.put("q", vq, {NS, NT, Hk, S});
    np.put("k", vk, {NS, NT, Hk, S});
    np.put("v", vv, {NS, NT, Hv, S});
    np.put("g", vg, {NS, NT, Hv});
    np.put("b", vb, {NS, NT, Hv});
    np.put("s0", vs, {NS, Hv, S, S});  // [seq, head, value i, key j]
    // Each token decays the state by exp(g), corrects it towards v by the prediction error times
    // b, and only then reads it with q. For S = 1, M = 2, exp(g) = 0.5, k = q = 1, v = 3 and b =
    // 0.5: M becomes 1, d is (3 - 1) * 0.5 = 1, M becomes 2 and the output is 2. With Hk = 1, h %
    // Hk lets both value heads share the one key head.
    auto res = np.run(R"(
NS, NT, Hv, S = v.shape
Hk = q.shape[2]
o = np.zeros((NS, NT, Hv, S))
st = s0.copy()
for n in range(NS):
    for h in range(Hv):
        M = st[n, h]
        for t in range(NT):
            kt, qt = k[n, t, h % Hk], q[n, t, h % Hk]
            M = M * np.exp(g[n, t, h])
            d = (v[n, t, h] - M @ kt) * b[n, t, h]
            M = M + np.outer(d, kt)
            o[n, t, h] = (M @ qt) / np.sqrt(S)
        st[n, h] = M
y = np.concatenate([o.ravel(), st.ravel()])
)",
                      {"y"});
    graphtest::expect_close(graphtest::get_f32(both), res["y"], 1e-5, 1e-4, "delta net");
}

// The fused attn_qkv_gate projection and the separate attn_qkv and attn_gate
// projections give the same qkv_mixed and z.
TEST(HybridGraphPieces, LinearAttnQkvzFusedEqualsSeparate) {
    constexpr int64_t E2 = 8, C = 12, Z = 6, NT = 3;
    graphtest::cpu_model m;
    m.model.arch = LLM_ARCH_QWEN35;
    modeltest::set_dense_layers(m.model.hparams, 2, E2, 2, 2, 16);
    m.model.hparams.ssm_d_state = 3;
    m.model.hparams.ssm_dt_rank = 2;
    // The layers must exist before their weight pointers are assigned below.
    m.model.layers.resize(2);
    ovra_tensor* fused = m.add("blk.0.attn_qkv_gate.weight", {E2, C + Z});
    ovra_tensor* qkv = m.add("blk.1.attn_qkv.weight", {E2, C});
    ovra_tensor* gate = m.add("blk.1.attn_gate.weight", {E2, Z});
    m.allocate();
    const auto w = graphtest::random_values(size_t(E2 * (C + Z)), 61);
    m.set(fused, w);
    // The weights are stored row by row, E2 values each, so the first 8 * 12 = 96 values are the
    // qkv rows and the remaining 48 the gate rows. Both layers thus hold identical numbers.
    m.set(qkv, std::vector<float>(w.begin(), w.begin() + E2 * C));
    m.set(gate, std::vector<float>(w.begin() + E2 * C, w.end()));
    // Layer 0 gets only the fused weight and layer 1 only the separate pair, so the layer index
    // decides which route is built.
    m.model.layers[0].wqkv_gate = fused;
    m.model.layers[1].wqkv = qkv;
    m.model.layers[1].attn_gate = gate;
    const auto x = graphtest::random_values(size_t(E2 * NT), 62);

    std::vector<std::vector<float>> got;
    for (int il : {0, 1}) {
        graphtest::ubatch_data ub({0, 1, 2});
        std::vector<std::string> names;
        // The callback records the names given to tensors during building, which is how the test
        // sees which route was taken.
        graphtest::graph_run run(m.model, ub.ub, murel_cparams(),
                                 [&](const murel_ubatch&, ovra_tensor*, const char* name, int) { names.push_back(name); });
        ovra_tensor* in = run.input(OVRA_TYPE_F32, {E2, NT});
        auto [qkv_mixed, z] = build_linear_attn_qkvz(*run.g, in, il);
        ASSERT_EQ(qkv_mixed->ne[0], C);
        ASSERT_EQ(qkv_mixed->ne[1], NT);
        ASSERT_EQ(z->ne[0], Z);
        // Only the fused route emits this name. Without the check, equal results could also come
        // from both layers taking the same route.
        EXPECT_EQ(std::count(names.begin(), names.end(), "linear_attn_qkvz"), il == 0 ? 1 : 0);
        ovra_context* ctx = run.ctx();
        // The two parts are joined along ne[0] into C + Z = 18 values per token, so a single
        // comparison covers both.
        ovra_tensor* both = ovra_concat(ctx, ovra_cont(ctx, ovra_reshape_2d(ctx, ovra_cont(ctx, qkv_mixed), C, NT)),
                                        ovra_cont(ctx, z), 0);
        run.compute(both, {{in, x}});
        got.push_back(graphtest::get_f32(both));
    }
    // Equal sizes are required first, because the loop indexes both results by the length of the
    // first.
    ASSERT_EQ(got[0].size(), got[1].size());
    for (size_t i = 0; i < got[0].size(); i++) EXPECT_NEAR(got[0][i], got[1][i], 1e-5f) << i;
}
