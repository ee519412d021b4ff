// Tiny model files of the architectures from M to Q with seeded random
// weights, decoded through the library's entry points: one batch, token by
// token, and the weights handed to a NumPy reference.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "graph_test_util.h"
#include "loader_test_util.h"
#include "murel-context.h"
#include "okto-writer.h"

namespace mqgraph {

struct tiny_file {
    std::string a;
    okto_writer::file f;
    std::map<std::string, std::function<void(okto_writer::file&)>> keys;
    std::map<std::string, std::pair<std::vector<int64_t>, std::vector<float>>> weights;
    uint32_t seed = 11;
    uint32_t n_vocab;

    tiny_file(std::string arch, uint32_t n_layer, uint32_t n_embd, uint32_t h, uint32_t g, uint32_t n_ff,
              uint32_t vocab = 24)
        : a(std::move(arch)), n_vocab(vocab) {
        f.set("general.architecture", a);
        f.set("general.name", "tiny");
        f.set("general.file_type", uint32_t(0));
        f.set("tokenizer.ovra.model", "none");
        key("context_length", uint32_t(128));
        key("embedding_length", n_embd);
        key("block_count", n_layer);
        key("feed_forward_length", n_ff);
        key("attention.head_count", h);
        key("attention.head_count_kv", g);
        key("vocab_size", vocab);
    }
    // A later key of the same name replaces the earlier one.
    template <typename T> void key(const std::string& k, T v) {
        const std::string full = a + "." + k;
        keys[full] = [full, v](okto_writer::file& out) { out.set(full, v); };
    }
    template <typename T> void key_arr(const std::string& k, const std::vector<T>& v) {
        const std::string full = a + "." + k;
        keys[full] = [full, v](okto_writer::file& out) { out.set_arr(full, v); };
    }

    // Values offset + U(-scale, scale); norms get offset 1.
    void w(const std::string& name, std::vector<int64_t> ne, float scale = 0.3f, float offset = 0.0f) {
        size_t n = 1;
        for (int64_t d : ne) n *= size_t(d);
        std::vector<float> v = graphtest::random_values(n, seed++, scale);
        for (float& x : v) x += offset;
        weights[name] = {std::move(ne), std::move(v)};
    }
    void blk(uint32_t n_layer, const std::string& name, const std::vector<int64_t>& ne, float scale = 0.3f,
             float offset = 0.0f) {
        for (uint32_t i = 0; i < n_layer; i++) w("blk." + std::to_string(i) + "." + name, ne, scale, offset);
    }
    // A later weight of the same name replaces the earlier one.
    bool save(const std::string& path) {
        for (const auto& kv : keys) kv.second(f);
        for (const auto& kv : weights) f.tensor(kv.first, OVRA_TYPE_F32, kv.second.first, kv.second.second);
        return f.save(path);
    }
    // Every weight as a NumPy array w_<name with "__" for ".">; weights_dict() gathers them into W.
    void put(graphtest::numpy& np) const {
        for (const auto& kv : weights) {
            std::string id = "w_";
            for (char c : kv.first) id += c == '.' ? std::string("__") : std::string(1, c);
            std::vector<int64_t> shape(kv.second.first.rbegin(), kv.second.first.rend());
            np.put(id, kv.second.second, shape);
        }
    }
};

// Python code: W = {tensor name: array}, then the reference module imported as R.
inline std::string weights_dict() {
    return "W = {k[2:].replace('__', '.'): v for k, v in list(globals().items()) if k.startswith('w_')}\n"
           "import sys\nsys.path.insert(0, '" VELOTUNE_SOURCE_DIR "/murel/tests')\nimport archs_moe_ref as R\n";
}

struct batch_holder {
    murel_batch b;
    explicit batch_holder(int32_t n, int32_t embd = 0) : b(murel_batch_init(n, embd, 1)) {}
    ~batch_holder() { murel_batch_free(b); }
    batch_holder(const batch_holder&) = delete;
    batch_holder& operator=(const batch_holder&) = delete;
};

struct loaded {
    murel_model* model = nullptr;
    explicit loaded(const std::string& path) {
        murel_model_params p = murel_model_default_params();
        model = murel_model_load_from_file(path.c_str(), p);
    }
    ~loaded() { murel_model_free(model); }
    loaded(const loaded&) = delete;
    loaded& operator=(const loaded&) = delete;
};

inline murel_context_params ctx_params() {
    murel_context_params p = murel_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_threads = 2;
    p.n_threads_batch = 2;
    // an F32 cache and plain attention keep the decode within the reference's tolerance
    p.type_k = OVRA_TYPE_F32;
    p.type_v = OVRA_TYPE_F32;
    p.flash_attn_type = MUREL_FLASH_ATTN_TYPE_DISABLED;
    return p;
}

// Logits of every token, [n_tokens][n_vocab], decoding `chunk` tokens per call
// in a fresh context; empty when a decode fails.
inline std::vector<float> decode(murel_model* model, const std::vector<murel_token>& toks, size_t chunk,
                                 uint32_t n_vocab) {
    murel_context* c = murel_init_from_model(model, ctx_params());
    if (c == nullptr) return {};
    std::vector<float> out;
    for (size_t at = 0; at < toks.size(); at += chunk) {
        const size_t m = std::min(chunk, toks.size() - at);
        batch_holder bh{int32_t(m)};
        for (size_t i = 0; i < m; ++i) {
            bh.b.token[i] = toks[at + i];
            bh.b.pos[i] = murel_pos(at + i);
            bh.b.n_seq_id[i] = 1;
            bh.b.seq_id[i][0] = 0;
            bh.b.logits[i] = 1;
        }
        bh.b.n_tokens = int32_t(m);
        if (murel_decode(c, bh.b) != 0) {
            murel_context_free(c);
            return {};
        }
        for (size_t i = 0; i < m; ++i) {
            const float* l = murel_get_logits_ith(c, int32_t(i));
            if (l == nullptr) {
                murel_context_free(c);
                return {};
            }
            out.insert(out.end(), l, l + n_vocab);
        }
    }
    murel_context_free(c);
    return out;
}

inline bool all_finite(const std::vector<float>& v) {
    for (float x : v)
        if (!std::isfinite(x)) return false;
    return !v.empty();
}

inline double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return INFINITY;
    double m = 0;
    for (size_t i = 0; i < a.size(); i++) m = std::max(m, std::fabs(double(a[i]) - double(b[i])));
    return m;
}

// The checks every architecture gets: the file decodes in one batch and token
// by token to the same finite logits, and other tokens give other logits.
inline void expect_consistent_decode(tiny_file tf, const std::string& path) {
    ASSERT_TRUE(tf.save(path));
    loaded m(path);
    ASSERT_NE(m.model, nullptr);
    const std::vector<murel_token> toks = {3, 17, 5, 9, 1, 22};
    const std::vector<float> batch = decode(m.model, toks, toks.size(), tf.n_vocab);
    const std::vector<float> steps = decode(m.model, toks, 1, tf.n_vocab);
    ASSERT_EQ(batch.size(), toks.size() * tf.n_vocab);
    ASSERT_TRUE(all_finite(batch));
    EXPECT_LT(max_abs_diff(batch, steps), 2e-4);
    std::vector<murel_token> other = toks;
    other[0] = 4;
    const std::vector<float> changed = decode(m.model, other, other.size(), tf.n_vocab);
    ASSERT_EQ(changed.size(), batch.size());
    // every position sees the first token
    for (size_t t = 0; t < toks.size(); t++) {
        const std::vector<float> a(batch.begin() + long(t * tf.n_vocab), batch.begin() + long((t + 1) * tf.n_vocab));
        const std::vector<float> b(changed.begin() + long(t * tf.n_vocab),
                                   changed.begin() + long((t + 1) * tf.n_vocab));
        EXPECT_GT(max_abs_diff(a, b), 1e-5) << "position " << t;
    }
}

}  // namespace mqgraph
