// The transformer layers against the NumPy transcription in dit_ref.py on the
// tiny model's weights: each mixer, the reversed delta-net layer, the refiner
// with its untouched prefix, and whole stacks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dit_model.h"
#include "ovra-cpu.h"
#include "python_ref.h"
#include "tiny_dit.h"
#include "tiny_dit_fixture.h"

namespace {

// Python source pasted into the reference script. It has to agree with the sizes the tiny model is
// written with; K, for one, follows the spec's conv, as the one-tap test shows.
const char* const k_backbone_cfg = "dict(D=4, Hq=4, Hkv=2, rd=4, theta=10000.0, eps=0.05, H=2, dk=8, K=3)";

// Tests build part of the network through run, which executes it on the shared model's scheduler,
// then pass input and outputs through files to check, where a Python snippet recomputes them from
// the same weights.
class DitLayers : public testing::Test {
protected:
    static DiT* dit;
    static std::string weights;

    static void SetUpTestSuite() {
        // Also supplies the weight directory that check reads by default.
        dit = tiny_dit::load_for_suite("layer", weights);
        ASSERT_NE(dit, nullptr);
    }
    static void TearDownTestSuite() {
        delete dit;
        dit = nullptr;
    }

    // A fixed seed repeats the values from run to run. The reference reads these very values from
    // a file, so it does not depend on how the library draws them.
    static std::vector<float> random(size_t n, unsigned seed) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> d(0.0f, 1.0f);
        std::vector<float> v(n);
        for (float& x : v) x = d(rng);
        return v;
    }

    // Builds nodes with `build` (x F32 [16, T], positions, reverse index, mask)
    // and returns the outputs it names, read back after one run.
    template <typename Build>
    static std::vector<std::vector<float>> run(const std::vector<float>& x, int64_t T, bool with_mask, Build build,
                                               DiT* model = nullptr) {
        // A model other than the shared one must be passed in, since its nodes have to run on its
        // own scheduler.
        if (!model) model = dit;
        // Room for tensor headers and the graph, not for data: the last parameter turns data
        // allocation off, and buffers arrive when the scheduler allocates the graph. The vector
        // has to outlive ctx, which lives inside it.
        std::vector<uint8_t> mem(ovra_tensor_overhead() * 4096 + ovra_graph_overhead_custom(8192, false));
        ovra_init_params params = {mem.size(), mem.data(), true};
        ovra_context* ctx = ovra_init(params);
        ovra_tensor* in = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, 16, T);
        ovra_tensor* pos = ovra_new_tensor_1d(ctx, OVRA_TYPE_I32, T);
        ovra_tensor* rev = ovra_new_tensor_1d(ctx, OVRA_TYPE_I32, T);
        ovra_tensor* mask = with_mask ? ovra_new_tensor_2d(ctx, OVRA_TYPE_F16, T, T) : nullptr;
        for (ovra_tensor* t : {in, pos, rev, mask})
            if (t) ovra_set_input(t);
        std::vector<ovra_tensor*> outs = build(ctx, in, pos, rev, mask);
        ovra_cgraph* gf = ovra_new_graph_custom(ctx, 8192, false);
        std::vector<ovra_tensor*> results;
        for (ovra_tensor* o : outs) {
            // An output may be a view or an intermediate result, such as a mixer's query. The
            // contiguous copy, marked as an output, keeps its values from being overwritten by
            // later nodes.
            o = ovra_cont(ctx, o);
            ovra_set_output(o);
            ovra_build_forward_expand(gf, o);
            results.push_back(o);
        }
        ovra_backend_sched_reset(model->sched);
        // Inputs can be filled only after this call, because they have no buffer before it.
        EXPECT_TRUE(ovra_backend_sched_alloc_graph(model->sched, gf));

        std::vector<int32_t> p((size_t)T), r((size_t)T);
        std::vector<uint16_t> m((size_t)(T * T));
        for (int64_t i = 0; i < T; ++i) {
            p[(size_t)i] = (int32_t)i;
            // For T = 5 this gives 4, 3, 2, 1, 0.
            r[(size_t)i] = (int32_t)(T - 1 - i);
            // Row i is the attending token: 0 lets it see tokens up to itself, and minus infinity
            // hides the later ones. For T = 3, row 1 is 0, 0, -inf.
            for (int64_t j = 0; j < T; ++j) m[(size_t)(i * T + j)] = ovra_fp32_to_fp16(j <= i ? 0.0f : -INFINITY);
        }
        ovra_backend_tensor_set(in, x.data(), 0, x.size() * sizeof(float));
        // inputs the built nodes do not use have no buffer
        if (pos->buffer) ovra_backend_tensor_set(pos, p.data(), 0, p.size() * sizeof(int32_t));
        if (rev->buffer) ovra_backend_tensor_set(rev, r.data(), 0, r.size() * sizeof(int32_t));
        // Unlike pos and rev, the mask is written without looking for a buffer, so a caller that
        // asks for one must build nodes that use it.
        if (mask) ovra_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(uint16_t));
        EXPECT_EQ(ovra_backend_sched_graph_compute(model->sched, gf), OVRA_EXIT_SUCCESS);
        std::vector<std::vector<float>> got;
        for (ovra_tensor* o : results) {
            std::vector<float> v((size_t)ovra_nelements(o));
            ovra_backend_tensor_get(o, v.data(), 0, v.size() * sizeof(float));
            got.push_back(v);
        }
        // The results live in the scheduler's buffers, so they are copied out before this reset.
        ovra_backend_sched_reset(model->sched);
        ovra_free(ctx);
        return got;
    }

    // Runs `body` (Python, with W, cfg, x, T and numbered outputs got0, got1, ... loaded).
    static bool check(const std::string& name, const std::vector<float>& x, int64_t T,
                      const std::vector<std::vector<float>>& got, const std::string& body,
                      const std::string& weight_dir = weights, const std::string& cfg = k_backbone_cfg) {
        // The name forms the file names, so calls need distinct ones. The default weight directory
        // is evaluated at each call, after the suite's setup has filled it in.
        pyref::write_raw(pyref::path(name + "_x.f32"), x);
        std::string load;
        for (size_t i = 0; i < got.size(); ++i) {
            pyref::write_raw(pyref::path(name + "_got" + std::to_string(i) + ".f32"), got[i]);
            // Tokens are the last, slowest dimension of an output, so its flat data reads as T
            // rows whatever the width of a row.
            load += "got" + std::to_string(i) + " = np.fromfile(d + '" + name + "_got" + std::to_string(i) +
                    ".f32', dtype=np.float32).astype(np.float64).reshape(T, -1)\n";
        }
        const std::string script = "import sys\nsys.path.insert(0, '" VELOTUNE_SOURCE_DIR
                                   "/workers/dit/tests')\nimport numpy as np\nfrom dit_ref import *\n"
                                   "d = sys.argv[1]\nW = load('" + pyref::host(weight_dir) + "')\ncfg = " + cfg +
                                   "\nT = " + std::to_string(T) + "\nx = np.fromfile(d + '" + name +
                                   "_x.f32', dtype=np.float32).astype(np.float64).reshape(T, 16)\n" + load + body;
        // The snippet reports a mismatch by raising, which makes the script fail and this return
        // false.
        return pyref::run(name, script);
    }
};

DiT* DitLayers::dit = nullptr;
std::string DitLayers::weights;

}  // namespace

TEST_F(DitLayers, AttentionMixerWithCausalMask) {
    const int64_t T = 5;
    const std::vector<float> x = random(16 * T, 1);
    const DitLayer& l = dit->backbone.layers[3];
    // Confirms that layer 3 is an attention layer. Its index also appears in the Python prefix
    // "backbone.layer.3.", and the two must change together.
    ASSERT_NE(l.attn_q, nullptr);
    auto got = run(x, T, true, [&](ovra_context* ctx, ovra_tensor* in, ovra_tensor* pos, ovra_tensor*, ovra_tensor* mask) {
        ovra_tensor* q = nullptr;
        ovra_tensor* o = dit->build_attention(ctx, dit->backbone, l, in, pos, mask, &q);
        return std::vector<ovra_tensor*>{o, q};
    });
    EXPECT_TRUE(check("attn", x, T, got, R"(
o, q = attention(W, cfg, "backbone.layer.3.", x, np.arange(T), causal(T))
close(got0, o, 2e-4)
close(got1, q, 2e-4)
)"));
}

TEST_F(DitLayers, DeltaNetMixer) {
    const int64_t T = 6;
    const std::vector<float> x = random(16 * T, 2);
    const DitLayer& l = dit->backbone.layers[0];
    ASSERT_NE(l.gdn_qkv, nullptr);
    // The mixer takes neither positions nor a mask, so pos and rev stay out of the graph and run
    // leaves them unfilled.
    auto got = run(x, T, false, [&](ovra_context* ctx, ovra_tensor* in, ovra_tensor*, ovra_tensor*, ovra_tensor*) {
        ovra_tensor* q = nullptr;
        ovra_tensor* o = dit->build_gdn(ctx, dit->backbone, l, in, &q);
        return std::vector<ovra_tensor*>{o, q};
    });
    EXPECT_TRUE(check("gdn", x, T, got, R"(
o, q = gdn(W, cfg, "backbone.layer.0.", x)
close(got0, o, 2e-4)
close(got1, q, 2e-4)
)"));
}

TEST_F(DitLayers, StackWithReversedLayersAndRefinerPrefix) {
    // Layer order 0, 18, 19, 1: index 1 (delta-net with refiner) and index 3
    // (delta-net) run backwards, index 2 is an attention layer with a refiner.
    DitStack s = dit->backbone;
    // The place in this list decides the direction, not the layer's own number: layer 18 runs
    // backwards here because it sits at index 1. The copied stack still points at the shared
    // weights and keeps the final norm.
    s.layers = {dit->backbone.layers[0], dit->backbone.layers[18], dit->backbone.layers[19], dit->backbone.layers[1]};
    const int64_t T = 7;
    const std::vector<float> x = random(16 * T, 3);
    // The refiner skips the first n_prefix tokens: part of the sequence, none of it, and all of
    // it.
    for (int64_t n_prefix : {int64_t(3), int64_t(0), T}) {
        auto got = run(x, T, false, [&](ovra_context* ctx, ovra_tensor* in, ovra_tensor* pos, ovra_tensor* rev,
                                        ovra_tensor*) {
            // A null reverse index makes all layers run forwards, so the pair differs in direction
            // alone.
            return std::vector<ovra_tensor*>{dit->build_stack(ctx, s, in, pos, nullptr, rev, false, n_prefix),
                                             dit->build_stack(ctx, s, in, pos, nullptr, nullptr, false, n_prefix)};
        });
        // The closing assertion keeps the two references apart. If they agreed, a stack that
        // ignored the reverse index would pass both comparisons.
        const std::string body = "P = ['backbone.layer.%d.' % i for i in (0, 18, 19, 1)]\nn_prefix = " +
                                 std::to_string(n_prefix) + R"(
want = stack(W, cfg, P, x, np.arange(T), None, True, n_prefix, "backbone.norm")
close(got0, want, 5e-4)
forward = stack(W, cfg, P, x, np.arange(T), None, False, n_prefix, "backbone.norm")
close(got1, forward, 5e-4)
assert np.max(np.abs(want - forward)) > 1e-3
)";
        EXPECT_TRUE(check("stack" + std::to_string(n_prefix), x, T, got, body)) << n_prefix;
    }
}

// The loader joins each layer's query, key and value matrices, and the MLP's
// gate and up matrices, into one matrix a product; the joined products give
// the separate products' bytes, whatever the thread count, over a few tokens
// (the row kernels) and over more (the GEMM).
TEST_F(DitLayers, JoinedMatricesGiveTheSeparateProductsBytes) {
    DitStack joined = dit->backbone;
    joined.layers = {dit->backbone.layers[0], dit->backbone.layers[3], dit->backbone.layers[19]};
    DitStack separate = joined;
    for (DitLayer& l : separate.layers) {
        ASSERT_NE(l.mlp_gate_up, nullptr);
        // Without the joined matrix build_stack falls back to the separate ones. The assertion
        // before it matters: had the loader joined nothing, both stacks would take the same path
        // and agree trivially.
        l.mlp_gate_up = nullptr;
        if (l.attn_q) {
            ASSERT_NE(l.attn_qkv, nullptr);
            l.attn_qkv = nullptr;
        }
    }
    ASSERT_NE(joined.layers[1].attn_q, nullptr);
    for (const int64_t T : {6, 19}) {
        const std::vector<float> x = random(16 * T, 5);
        // Ending on 1 leaves the shared backend with one thread for the tests that follow.
        for (int threads : {3, 1}) {
            ovra_backend_set_n_threads(dit->backends.cpu, threads);
            auto got = run(x, T, true, [&](ovra_context* ctx, ovra_tensor* in, ovra_tensor* pos, ovra_tensor*,
                                           ovra_tensor* mask) {
                return std::vector<ovra_tensor*>{dit->build_stack(ctx, joined, in, pos, mask, nullptr, false, 2),
                                                 dit->build_stack(ctx, separate, in, pos, mask, nullptr, false, 2)};
            });
            ASSERT_EQ(got[0].size(), got[1].size());
            // Comparing bytes is stricter than comparing floats, since it also tells 0.0 from
            // -0.0.
            EXPECT_EQ(memcmp(got[0].data(), got[1].data(), got[0].size() * sizeof(float)), 0)
                << T << " tokens, " << threads << " threads";
        }
    }
}

TEST_F(DitLayers, RefinerLeavesThePrefixAndFp16RetryOnlyRescales) {
    DitStack s = dit->backbone;
    s.layers = {dit->backbone.layers[19]};
    const int64_t T = 5;
    const std::vector<float> x = random(16 * T, 4);
    auto got = run(x, T, false, [&](ovra_context* ctx, ovra_tensor* in, ovra_tensor* pos, ovra_tensor*, ovra_tensor*) {
        DitStack plain = s;
        // Dropping the key switches the refiner off, which gives a stack with the same mixer and
        // MLP to compare with.
        plain.layers[0].refiner_key = nullptr;
        return std::vector<ovra_tensor*>{dit->build_stack(ctx, s, in, pos, nullptr, nullptr, false, 2),
                                         dit->build_stack(ctx, plain, in, pos, nullptr, nullptr, false, 2),
                                         dit->build_stack(ctx, s, in, pos, nullptr, nullptr, true, 2)};
    });
    // the prefix tokens' mixer outputs are untouched: the two stacks agree there, and differ after
    for (size_t i = 0; i < 2 * 16; ++i) EXPECT_EQ(got[0][i], got[1][i]) << i;
    double diff = 0.0;
    for (size_t i = 2 * 16; i < got[0].size(); ++i) diff += std::fabs(got[0][i] - got[1][i]);
    EXPECT_GT(diff, 1e-3);
    // The third stack sets the fp16 retry flag, whose rescaling must cancel out up to rounding.
    for (size_t i = 0; i < got[0].size(); ++i) EXPECT_NEAR(got[2][i], got[0][i], 1e-4f) << i;
}

TEST_F(DitLayers, EmptyStackIsItsFinalNorm) {
    DitStack s = dit->backbone;
    s.layers.clear();
    const int64_t T = 3;
    const std::vector<float> x = random(16 * T, 5);
    auto got = run(x, T, false, [&](ovra_context* ctx, ovra_tensor* in, ovra_tensor* pos, ovra_tensor*, ovra_tensor*) {
        return std::vector<ovra_tensor*>{dit->build_stack(ctx, s, in, pos, nullptr, nullptr, false, 0)};
    });
    // The 0.05 is the eps of k_backbone_cfg, written out because rms takes it directly.
    EXPECT_TRUE(check("empty", x, T, got, "close(got0, rms(x, vec(W, 'backbone.norm'), 0.05), 1e-5)\n"));
}

TEST_F(DitLayers, DeltaNetWithOneTapIsAChannelScale) {
    const std::string dir = pyref::path("k1_weights/");
    ASSERT_TRUE(pyref::make_dir(dir)) << dir;
    tiny_dit::Spec spec;
    // The spec is set for all three stacks, although the check below runs just a backbone layer.
    spec.backbone.conv = spec.prompt.conv = spec.lyric.conv = 1;
    const std::string p = pyref::path("k1.okto");
    ASSERT_TRUE(tiny_dit::write(p, dir, spec));
    DiT k1;
    testing::internal::CaptureStderr();
    k1.load(p.c_str(), nullptr);
    testing::internal::GetCapturedStderr();
    const int64_t T = 4;
    const std::vector<float> x = random(16 * T, 6);
    auto got = run(
        x, T, false,
        [&](ovra_context* ctx, ovra_tensor* in, ovra_tensor*, ovra_tensor*, ovra_tensor*) {
            // The query output is optional: null asks for the mixer's result alone.
            return std::vector<ovra_tensor*>{k1.build_gdn(ctx, k1.backbone, k1.backbone.layers[0], in, nullptr)};
        },
        &k1);
    // Both defaults are replaced, since this model has its own weight directory and K = 1; the
    // shared ones would describe a three-tap model.
    EXPECT_TRUE(check("k1", x, T, got, "close(got0, gdn(W, cfg, 'backbone.layer.0.', x)[0], 2e-4)\n", dir,
                      "dict(D=4, Hq=4, Hkv=2, rd=4, theta=10000.0, eps=0.05, H=2, dk=8, K=1)"));
}
