// Running tiny deepseek4-family files through the library's entry points: a
// tapped one-batch decode, the shared NumPy helpers, the refused-file cases
// and the batch/token-by-token/two-sequence consistency check.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "archs_dsv4_files.h"
#include "decode_run_util.h"
#include "graph_test_util.h"
#include "loader_test_util.h"

namespace dsv4test {

using runtest::context_ptr;
using runtest::ctx_params;
using runtest::decode;
using runtest::max_abs_diff;
using runtest::model_ptr;
using runtest::one_seq;
using runtest::tensor_tap;
using runtest::tok;

inline std::vector<murel_token> ids_of(size_t n, uint32_t seed) {
    std::vector<murel_token> v;
    for (size_t i = 0; i < n; i++) v.push_back(murel_token((i * 7 + seed * 13 + (i * i) % 5) % 40));
    return v;
}

// Decodes the tokens of sequence 0 in one batch through a context that taps
// tap.names; `fused` keeps the fused stream and top-k mask nodes, else the
// loops a device without them runs.
inline void decode_tapped(murel_model* m, const std::vector<murel_token>& toks, tensor_tap& tap, bool fused,
                          bool flash = false) {
    murel_context_params p = ctx_params(flash, 1, 256, OVRA_TYPE_F32);
    p.cb_eval = tensor_tap::callback;
    p.cb_eval_user_data = &tap;
    context_ptr c(murel_init_from_model(m, p));
    ASSERT_NE(c, nullptr);
    if (!fused) {
        murel_cparams& cp = const_cast<murel_cparams&>(c->get_cparams());
        cp.fused_top_k_mask = cp.fused_hc_pre = cp.fused_hc_comb = cp.fused_hc_post = false;
        cp.auto_fused_top_k_mask = cp.auto_fused_hc = false;
    }
    murel_batch b = runtest::tok_batch(one_seq(toks), 0, toks.size(), true);
    tap.got.clear();
    ASSERT_EQ(murel_decode(c.get(), b), 0);
    murel_batch_free(b);
    for (const std::string& name : tap.names) ASSERT_EQ(tap.got.count(name), 1u) << name;
}

// Shared NumPy helpers: norms, soft-max and the rotation of the last n_rot values.
inline const char* const DSV4_REF = R"(
def sig(z): return 1.0 / (1.0 + np.exp(-z))
def rms(v, w=None, eps=1e-5):
    y = v / np.sqrt((v * v).mean(-1, keepdims=True) + eps)
    return y if w is None else y * w
def softmax(z, axis):
    z = z - z.max(axis=axis, keepdims=True)
    e = np.exp(z)
    return e / e.sum(axis=axis, keepdims=True)
def rel(a, b): return np.abs(a - b).max() / max(np.abs(b).max(), 1e-6)
# rotation of adjacent pairs in the last n_rot values of x [..., hd] at positions pos [...]
def rope(x, pos, base, n_rot):
    y = x.copy()
    hd = x.shape[-1]
    i = np.arange(n_rot // 2)
    th = pos[..., None] * base ** (-2.0 * i / n_rot)
    a = x[..., hd - n_rot + 2 * i]
    b = x[..., hd - n_rot + 2 * i + 1]
    y[..., hd - n_rot + 2 * i] = a * np.cos(th) - b * np.sin(th)
    y[..., hd - n_rot + 2 * i + 1] = a * np.sin(th) + b * np.cos(th)
    return y
)";

// Loads files into a scratch directory and runs them.
class Dsv4Run : public ::testing::Test {
protected:
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir;
    murel_log_capture quiet{OVRA_LOG_LEVEL_WARN};
    ovra_type cache_type = OVRA_TYPE_F32;

    explicit Dsv4Run(const char* name) : dir(name) {}

    model_ptr load(const dsv4_file& f, bool mtp = false) { return runtest::load_file(dir, f, mtp); }
    std::string load_error(const dsv4_file& f) { return runtest::load_refusal(dir, f); }
    // An edit of a loadable file and the text the refusal of the edited file holds.
    struct bad_case {
        std::function<void(dsv4_file&)> edit;
        const char* message;
    };
    // Every case's edit of `base` is refused with its message; base itself loads.
    void expect_refused(const dsv4_file& base, const std::vector<bad_case>& cases) {
        for (const bad_case& c : cases) {
            SCOPED_TRACE(c.message);
            dsv4_file f = base;
            c.edit(f);
            const std::string err = load_error(f);
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
        EXPECT_EQ(load_error(base), "");
    }
    context_ptr context(murel_model* m, bool flash = false, uint32_t n_seq = 1, uint32_t n_batch = 32) const {
        return context_ptr(murel_init_from_model(m, ctx_params(flash, n_seq, n_batch, cache_type)));
    }

    // One batch, token by token and two interleaved sequences agree; the logits follow the input.
    void expect_consistent(const dsv4_file& f, bool flash, size_t n_tok, size_t chunk) {
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        const int32_t V = int32_t(f.V);
        const std::vector<murel_token> a_ids = ids_of(n_tok, 1), b_ids = ids_of(n_tok, 2);
        const uint32_t nb = std::max<uint32_t>(32, uint32_t(chunk));
        context_ptr one = context(m.get(), flash, 1, nb), step = context(m.get(), flash);
        ASSERT_NE(one, nullptr);
        ASSERT_NE(step, nullptr);
        const auto a = decode(one.get(), one_seq(a_ids), chunk, V);
        const auto s = decode(step.get(), one_seq(a_ids), 1, V);
        ASSERT_EQ(a.size(), a_ids.size());
        ASSERT_EQ(s.size(), a_ids.size());
        for (size_t t = 0; t < a.size(); t++) {
            for (float x : a[t]) ASSERT_TRUE(std::isfinite(x));
            ASSERT_LT(max_abs_diff(a[t], s[t]), 2e-3) << "token " << t;
        }
        EXPECT_GT(max_abs_diff(a[0], a[n_tok - 1]), 1e-3);
        {
            // the first token reaches the last through the compressed keys alone once it left the window
            context_ptr other = context(m.get(), flash, 1, nb);
            std::vector<murel_token> ids = a_ids;
            ids[0] = (ids[0] + 11) % 40;
            const auto o = decode(other.get(), one_seq(ids), chunk, V);
            ASSERT_EQ(o.size(), a.size());
            EXPECT_GT(max_abs_diff(a[n_tok - 1], o[n_tok - 1]), 1e-5);
        }
        // Two sequences in one batch, their tokens interleaved, each as if decoded alone.
        context_ptr two = context(m.get(), flash, 2, 2 * uint32_t(chunk)), alone = context(m.get(), flash, 1, nb);
        ASSERT_NE(two, nullptr);
        ASSERT_NE(alone, nullptr);
        std::vector<tok> mixed;
        for (size_t i = 0; i < n_tok; i++) {
            mixed.push_back({a_ids[i], murel_pos(i), 0});
            mixed.push_back({b_ids[i], murel_pos(i), 1});
        }
        const auto both = decode(two.get(), mixed, 2 * chunk, V);
        const auto b = decode(alone.get(), one_seq(b_ids), chunk, V);
        ASSERT_EQ(both.size(), mixed.size());
        ASSERT_EQ(b.size(), b_ids.size());
        for (size_t i = 0; i < n_tok; i++) {
            EXPECT_LT(max_abs_diff(both[2 * i], a[i]), 2e-3) << "sequence 0, token " << i;
            EXPECT_LT(max_abs_diff(both[2 * i + 1], b[i]), 2e-3) << "sequence 1, token " << i;
        }
    }
};

}  // namespace dsv4test
