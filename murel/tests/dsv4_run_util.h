// Decoding tiny deepseek4-family files through the library's entry points:
// batches of tokens, tapped graph tensors, the weights handed to NumPy and
// the batch/token-by-token/two-sequence consistency check.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archs_dsv4_files.h"
#include "graph_test_util.h"
#include "loader_test_util.h"
#include "model_load_util.h"
#include "murel-batch.h"
#include "murel-context.h"
#include "murel-model.h"

namespace dsv4test {

struct model_deleter {
    void operator()(murel_model* m) const { murel_model_free(m); }
};
struct context_deleter {
    void operator()(murel_context* c) const { murel_context_free(c); }
};
using model_ptr = std::unique_ptr<murel_model, model_deleter>;
using context_ptr = std::unique_ptr<murel_context, context_deleter>;

struct tok {
    murel_token id;
    murel_pos pos;
    murel_seq_id seq;
};

// Copies of the named graph tensors (F32) as the last computation left them.
struct tensor_tap {
    std::vector<std::string> names;
    std::map<std::string, std::vector<float>> got;

    static bool callback(ovra_tensor* t, bool ask, void* user) {
        auto* tap = static_cast<tensor_tap*>(user);
        const bool wanted = std::find(tap->names.begin(), tap->names.end(), ovra_get_name(t)) != tap->names.end();
        if (ask) return wanted;
        if (wanted && t->type == OVRA_TYPE_F32 && ovra_is_contiguous(t)) {
            std::vector<float>& v = tap->got[ovra_get_name(t)];
            v.resize(size_t(ovra_nelements(t)));
            ovra_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        }
        return true;
    }
};

inline double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return INFINITY;
    double d = 0;
    for (size_t i = 0; i < a.size(); i++) d = std::max(d, std::fabs(double(a[i]) - double(b[i])));
    return d;
}

inline std::vector<murel_token> ids_of(size_t n, uint32_t seed) {
    std::vector<murel_token> v;
    for (size_t i = 0; i < n; i++) v.push_back(murel_token((i * 7 + seed * 13 + (i * i) % 5) % 40));
    return v;
}

inline std::vector<tok> one_seq(const std::vector<murel_token>& ids, murel_seq_id seq = 0) {
    std::vector<tok> t;
    for (size_t i = 0; i < ids.size(); i++) t.push_back({ids[i], murel_pos(i), seq});
    return t;
}

inline murel_context_params ctx_params(bool flash, uint32_t n_seq, uint32_t n_batch, ovra_type cache_type) {
    murel_context_params p = murel_context_default_params();
    p.n_ctx = 256 * n_seq;
    p.n_batch = n_batch;
    p.n_ubatch = n_batch;
    p.n_seq_max = n_seq;
    p.n_threads = 2;
    p.n_threads_batch = 2;
    p.flash_attn_type = flash ? MUREL_FLASH_ATTN_TYPE_ENABLED : MUREL_FLASH_ATTN_TYPE_DISABLED;
    p.type_k = cache_type;
    p.type_v = cache_type;
    return p;
}

// Logits of every token, `chunk` tokens a decode call; empty when a call fails.
inline std::vector<std::vector<float>> decode(murel_context* c, const std::vector<tok>& toks, size_t chunk,
                                              int32_t n_vocab) {
    std::vector<std::vector<float>> out;
    for (size_t at = 0; at < toks.size(); at += chunk) {
        const size_t n = std::min(chunk, toks.size() - at);
        murel_batch b = murel_batch_init(int32_t(n), 0, 1);
        for (size_t i = 0; i < n; i++) {
            b.token[i] = toks[at + i].id;
            b.pos[i] = toks[at + i].pos;
            b.n_seq_id[i] = 1;
            b.seq_id[i][0] = toks[at + i].seq;
            b.logits[i] = 1;
        }
        b.n_tokens = int32_t(n);
        const int32_t r = murel_decode(c, b);
        murel_batch_free(b);
        if (r != 0) return {};
        for (size_t i = 0; i < n; i++) {
            const float* l = murel_get_logits_ith(c, int32_t(i));
            if (!l) return {};
            out.emplace_back(l, l + n_vocab);
        }
    }
    return out;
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
    murel_batch b = murel_batch_init(int32_t(toks.size()), 0, 1);
    for (size_t i = 0; i < toks.size(); i++) {
        b.token[i] = toks[i];
        b.pos[i] = murel_pos(i);
        b.n_seq_id[i] = 1;
        b.seq_id[i][0] = 0;
        b.logits[i] = 1;
    }
    b.n_tokens = int32_t(toks.size());
    tap.got.clear();
    ASSERT_EQ(murel_decode(c.get(), b), 0);
    murel_batch_free(b);
    for (const std::string& name : tap.names) ASSERT_EQ(tap.got.count(name), 1u) << name;
}

// Every weight of the file as a NumPy array named after it with "." turned into "_".
inline void put_weights(graphtest::numpy& np, const dsv4_file& f) {
    for (const auto& kv : f.values()) {
        std::string id = "w_";
        for (char ch : kv.first) id += ch == '.' ? '_' : ch;
        const std::vector<int64_t>& ne = f.tensors.at(kv.first);
        np.put(id, kv.second, std::vector<int64_t>(ne.rbegin(), ne.rend()));
    }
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

    model_ptr load(const dsv4_file& f, bool mtp = false) {
        const std::string path = dir.file("m.okto");
        EXPECT_TRUE(f.save(path));
        murel_model_params mp = murel_model_default_params();
        mp.load_mtp = mtp;
        return model_ptr(murel_model_load_from_file(path.c_str(), mp));
    }
    // The message of the exception that refuses the file's keys or tensors, empty when it loads.
    std::string load_error(const dsv4_file& f) {
        const std::string path = dir.file("bad.okto");
        EXPECT_TRUE(f.save(path));
        murel_model_params p = murel_model_default_params();
        p.load_mode = MUREL_LOAD_MODE_NONE;
        try {
            modeltest::load_model(path, p, {}, true);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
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
