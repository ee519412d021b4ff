// Decoding tiny model files through the library's entry points: owning
// handles, loading and refusals, batches of tokens, the logits of every
// token and tapped graph tensors.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "loader_test_util.h"
#include "model_load_util.h"
#include "murel-batch.h"
#include "murel-context.h"
#include "murel-model.h"

namespace runtest {

struct model_deleter {
    void operator()(murel_model* m) const { murel_model_free(m); }
};
struct context_deleter {
    void operator()(murel_context* c) const { murel_context_free(c); }
};
using model_ptr = std::unique_ptr<murel_model, model_deleter>;
using context_ptr = std::unique_ptr<murel_context, context_deleter>;

// A context of n_seq sequences of 256 cells each, batches of n_batch tokens, two threads.
inline murel_context_params ctx_params(bool flash, uint32_t n_seq, uint32_t n_batch, ovra_type cache_type) {
    murel_context_params p = murel_context_default_params();
    p.n_ctx = 256 * n_seq;  // each sequence's share is rounded down to 256 cells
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

// The file (any test file with a save) written into dir and loaded; null when it does not load.
template <class File> model_ptr load_file(const scratch_dir& dir, const File& f, bool mtp = false) {
    const std::string path = dir.fresh_file("m");
    EXPECT_TRUE(f.save(path));
    murel_model_params mp = murel_model_default_params();
    mp.load_mtp = mtp;
    return model_ptr(murel_model_load_from_file(path.c_str(), mp));
}

// The message of the exception that refuses the file's keys or tensors, empty when it loads.
template <class File> std::string load_refusal(const scratch_dir& dir, const File& f) {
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

// One token of a batch.
struct tok {
    murel_token id;
    murel_pos pos;
    murel_seq_id seq;
};

inline std::vector<tok> one_seq(const std::vector<murel_token>& ids, murel_seq_id seq = 0) {
    std::vector<tok> t;
    for (size_t i = 0; i < ids.size(); i++) t.push_back({ids[i], murel_pos(i), seq});
    return t;
}

// A batch of toks[at, at + n), every row asking for its logits when `logits`; the caller frees it.
inline murel_batch tok_batch(const std::vector<tok>& toks, size_t at, size_t n, bool logits) {
    murel_batch b = murel_batch_init(int32_t(n), 0, 1);
    for (size_t i = 0; i < n; i++) {
        b.token[i] = toks[at + i].id;
        b.pos[i] = toks[at + i].pos;
        b.n_seq_id[i] = 1;
        b.seq_id[i][0] = toks[at + i].seq;
        b.logits[i] = logits ? 1 : 0;
    }
    b.n_tokens = int32_t(n);
    return b;
}

// Logits of every token, `chunk` tokens a decode call; empty when a call fails.
inline std::vector<std::vector<float>> decode(murel_context* c, const std::vector<tok>& toks, size_t chunk,
                                              int32_t n_vocab) {
    std::vector<std::vector<float>> out;
    for (size_t at = 0; at < toks.size(); at += chunk) {
        const size_t n = std::min(chunk, toks.size() - at);
        murel_batch b = tok_batch(toks, at, n, true);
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

// Largest difference of two rows; infinite when their lengths differ.
inline double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return INFINITY;
    double d = 0;
    for (size_t i = 0; i < a.size(); i++) d = std::max(d, std::fabs(double(a[i]) - double(b[i])));
    return d;
}

// Two sequences' tokens alternating: a[i] in sequence 0, then b[i] in sequence 1.
inline std::vector<tok> interleave(const std::vector<murel_token>& a, const std::vector<murel_token>& b) {
    std::vector<tok> t;
    for (size_t i = 0; i < std::min(a.size(), b.size()); i++) {
        t.push_back({a[i], murel_pos(i), 0});
        t.push_back({b[i], murel_pos(i), 1});
    }
    return t;
}

// The rows of an interleaved batch are finite and each sequence's rows as it
// gets them alone, within `tol`.
inline void expect_interleaved_as(const std::vector<std::vector<float>>& both, const std::vector<std::vector<float>>& a,
                                  const std::vector<std::vector<float>>& b, double tol = 2e-3) {
    ASSERT_EQ(a.size(), b.size());
    ASSERT_EQ(both.size(), 2 * a.size());
    for (size_t i = 0; i < a.size(); i++) {
        for (float x : both[2 * i]) ASSERT_TRUE(std::isfinite(x)) << "sequence 0, token " << i;
        EXPECT_LT(max_abs_diff(both[2 * i], a[i]), tol) << "sequence 0, token " << i;
        EXPECT_LT(max_abs_diff(both[2 * i + 1], b[i]), tol) << "sequence 1, token " << i;
    }
}

// Copies of the named graph tensors (F32) as the last computation left them;
// `seen` gathers the name of every tensor the scheduler asked about.
struct tensor_tap {
    std::vector<std::string> names;
    std::map<std::string, std::vector<float>> got;
    std::set<std::string> seen;

    static bool callback(ovra_tensor* t, bool ask, void* user) {
        auto* tap = static_cast<tensor_tap*>(user);
        if (ask) tap->seen.insert(ovra_get_name(t));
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

// One batch, token by token and two interleaved sequences agree; the logits
// follow the input. `context` makes a context of the given sequence count;
// the token ids are taken modulo the vocabulary size V.
inline void expect_consistent(int32_t V, const std::function<context_ptr(uint32_t n_seq)>& context,
                              double tol = 2e-3) {
    std::vector<murel_token> a_ids = {3, 17, 5, 29, 11, 2}, b_ids = {8, 30, 1, 22, 9, 14};
    for (murel_token& t : a_ids) t %= V;
    for (murel_token& t : b_ids) t %= V;
    context_ptr one = context(1), step = context(1);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(step, nullptr);
    const auto a = decode(one.get(), one_seq(a_ids), a_ids.size(), V);
    const auto s = decode(step.get(), one_seq(a_ids), 1, V);
    ASSERT_EQ(a.size(), a_ids.size());
    ASSERT_EQ(s.size(), a_ids.size());
    for (size_t t = 0; t < a.size(); t++) {
        for (float x : a[t]) ASSERT_TRUE(std::isfinite(x));
        EXPECT_LT(max_abs_diff(a[t], s[t]), tol) << "token " << t;
    }
    EXPECT_GT(max_abs_diff(a[0], a[5]), 1e-3);
    {
        context_ptr other = context(1);
        std::vector<murel_token> ids = a_ids;
        ids[0] = (a_ids[0] + 1) % V;
        const auto o = decode(other.get(), one_seq(ids), ids.size(), V);
        ASSERT_EQ(o.size(), a.size());
        EXPECT_GT(max_abs_diff(a[5], o[5]), 1e-4);
    }
    // Two sequences in one batch, their tokens interleaved, each as if decoded alone.
    context_ptr two = context(2), alone = context(1);
    ASSERT_NE(two, nullptr);
    ASSERT_NE(alone, nullptr);
    std::vector<tok> mixed;
    for (size_t i = 0; i < a_ids.size(); i++) {
        mixed.push_back({a_ids[i], murel_pos(i), 0});
        mixed.push_back({b_ids[i], murel_pos(i), 1});
    }
    const auto both = decode(two.get(), mixed, mixed.size(), V);
    const auto b = decode(alone.get(), one_seq(b_ids), b_ids.size(), V);
    ASSERT_EQ(both.size(), mixed.size());
    ASSERT_EQ(b.size(), b_ids.size());
    for (size_t i = 0; i < a_ids.size(); i++) {
        EXPECT_LT(max_abs_diff(both[2 * i], a[i]), tol) << "sequence 0, token " << i;
        EXPECT_LT(max_abs_diff(both[2 * i + 1], b[i]), tol) << "sequence 1, token " << i;
    }
}

}  // namespace runtest
