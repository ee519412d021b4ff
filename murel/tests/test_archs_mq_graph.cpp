// Decoding the dense decoders and encoders from tiny random model files
// through the context: forward passes against NumPy for one decoder of each
// graph shape, and for the others one-batch against token-by-token decoding,
// finite logits that depend on the input.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../ovra/tests/numpy_ref.h"
#include "archs_mq_test_util.h"
#include "loader_test_util.h"
#include "murel-context.h"
#include "murel-model.h"
#include "murel.h"

using namespace archsmq;

namespace {

struct batch_holder {
    murel_batch b;
    explicit batch_holder(int32_t n) : b(murel_batch_init(n, 0, 1)) {}
    ~batch_holder() { murel_batch_free(b); }
};

struct session {
    murel_model* model = nullptr;
    murel_context* ctx = nullptr;
    ~session() {
        if (ctx) murel_context_free(ctx);
        if (model) murel_model_free(model);
    }
    int32_t n_vocab() const { return int32_t(model->vocab.n_tokens()); }
};

class ArchGraph : public ::testing::Test {
protected:
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"archs-mq-graph"};

    // Exact arithmetic where the reference needs it: F32 cache, no flash attention.
    static murel_context_params exact_params() {
        murel_context_params p = murel_context_default_params();
        p.n_ctx = 64;
        p.n_batch = 64;
        p.n_ubatch = 64;
        p.n_threads = p.n_threads_batch = 2;
        p.type_k = OVRA_TYPE_F32;
        p.type_v = OVRA_TYPE_F32;
        p.flash_attn_type = MUREL_FLASH_ATTN_TYPE_DISABLED;
        return p;
    }

    std::unique_ptr<session> open(const arch_file& f, const murel_context_params& cp = exact_params()) {
        const std::string path = dir.file(f.a + ".okto");
        EXPECT_TRUE(f.save(path));
        auto s = std::make_unique<session>();
        s->model = murel_model_load_from_file(path.c_str(), murel_model_default_params());
        if (!s->model) return nullptr;
        s->ctx = murel_init_from_model(s->model, cp);
        if (!s->ctx) return nullptr;
        return s;
    }

    // Decodes tokens in chunks of `chunk` with every row an output; the logits of all rows.
    static std::vector<float> decode(session& s, const std::vector<murel_token>& tokens, size_t chunk) {
        murel_memory_clear(murel_get_memory(s.ctx), true);
        std::vector<float> out;
        const size_t V = size_t(s.n_vocab());
        for (size_t at = 0; at < tokens.size(); at += chunk) {
            const size_t m = std::min(chunk, tokens.size() - at);
            batch_holder bh{int32_t(m)};
            for (size_t i = 0; i < m; ++i) {
                bh.b.token[i] = tokens[at + i];
                bh.b.pos[i] = murel_pos(at + i);
                bh.b.n_seq_id[i] = 1;
                bh.b.seq_id[i][0] = 0;
                bh.b.logits[i] = 1;
            }
            bh.b.n_tokens = int32_t(m);
            const int32_t r = murel_decode(s.ctx, bh.b);
            EXPECT_EQ(r, 0);
            if (r != 0) return {};
            for (size_t i = 0; i < m; ++i) {
                const float* l = murel_get_logits_ith(s.ctx, int32_t(i));
                EXPECT_NE(l, nullptr);
                if (!l) return {};
                out.insert(out.end(), l, l + V);
            }
        }
        return out;
    }
};

const std::vector<murel_token> kTokens = {3, 17, 5, 38, 0, 22, 9};

// The file's tensors as a dict W of NumPy arrays, innermost dimension last.
void put_weights(numpy_ref::session& py, const arch_file& f, std::string& dict) {
    std::ostringstream d;
    d << "W = {";
    int i = 0;
    for (const auto& t : f.values()) {
        std::vector<double> v(t.second.begin(), t.second.end());
        std::vector<int64_t> shape(f.tensors.at(t.first).rbegin(), f.tensors.at(t.first).rend());
        const std::string name = "t" + std::to_string(i++);
        py.put(name, v, shape);
        d << "'" << t.first << "': " << name << ", ";
    }
    d << "}\n";
    dict = d.str();
}

std::string ref_import() {
    return "import sys\nsys.path.insert(0, '" + std::string(VELOTUNE_SOURCE_DIR) +
           "/murel/tests')\nimport archs_ref\n";
}

std::string py_tokens(const std::vector<murel_token>& t) {
    std::ostringstream s;
    s << "np.array([";
    for (murel_token x : t) s << x << ",";
    s << "])";
    return s.str();
}

}  // namespace

// qwen3 (per-head Q/K norms, separate head) and qwen2 (Q/K/V and output biases,
// tied head) against a NumPy forward pass, in one batch and token by token.
TEST_F(ArchGraph, DensePreNormDecodersMatchNumPy) {
    struct ref_case {
        const char* arch;
        std::function<void(arch_file&)> edit;
        bool qk_norm;
    };
    const std::vector<ref_case> cases = {
        {"qwen3", [](arch_file&) {}, true},
        {"qwen2",
         [](arch_file& f) {
             f.drop("output.weight");
             f.add("output.bias", {f.V});
             f.blk("attn_q.bias", {f.e});
             f.blk("attn_k.bias", {f.kv()});
             f.blk("attn_v.bias", {f.kv()});
         },
         false},
    };
    for (const ref_case& c : cases) {
        SCOPED_TRACE(c.arch);
        arch_file f = make(c.arch);
        f.akey("rope.freq_base", 10000.0f);
        c.edit(f);
        auto s = open(f);
        ASSERT_NE(s, nullptr);
        numpy_ref::session py;
        std::string dict;
        put_weights(py, f, dict);
        std::ostringstream body;
        body << ref_import() << dict << "logits = archs_ref.dense_decoder(W, " << py_tokens(kTokens) << ", " << f.L
             << ", " << f.h << ", " << f.g << ", " << f.hd << ", 1e-5, 10000.0, qk_norm="
             << (c.qk_norm ? "True" : "False") << ")\n";
        ASSERT_TRUE(py.run(body.str(), {"logits"}));
        const std::vector<double>& want = py.out("logits");
        for (size_t chunk : {kTokens.size(), size_t(1), size_t(3)}) {
            SCOPED_TRACE(chunk);
            const std::vector<float> got = decode(*s, kTokens, chunk);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); i++) {
                ASSERT_NEAR(got[i], want[i], 1e-4 + 1e-4 * std::fabs(want[i])) << "logit " << i;
            }
        }
    }
}

// neo-bert's bidirectional encoder, mean-pooled, against NumPy.
TEST_F(ArchGraph, EncoderWithPoolingMatchesNumPy) {
    arch_file f = make("neo-bert");
    f.akey("rope.freq_base", 10000.0f);
    murel_context_params p = exact_params();
    p.embeddings = true;
    p.pooling_type = 1;
    p.attention_type = 1;
    auto s = open(f, p);
    ASSERT_NE(s, nullptr);
    numpy_ref::session py;
    std::string dict;
    put_weights(py, f, dict);
    std::ostringstream body;
    body << ref_import() << dict << "h, pooled = archs_ref.neo_bert(W, " << py_tokens(kTokens) << ", " << f.L << ", "
         << f.h << ", " << f.g << ", " << f.hd << ", 1e-5, 10000.0)\n";
    ASSERT_TRUE(py.run(body.str(), {"pooled"}));
    const std::vector<double>& want = py.out("pooled");

    batch_holder bh{int32_t(kTokens.size())};
    for (size_t i = 0; i < kTokens.size(); ++i) {
        bh.b.token[i] = kTokens[i];
        bh.b.pos[i] = murel_pos(i);
        bh.b.n_seq_id[i] = 1;
        bh.b.seq_id[i][0] = 0;
        bh.b.logits[i] = 1;
    }
    bh.b.n_tokens = int32_t(kTokens.size());
    ASSERT_EQ(murel_decode(s->ctx, bh.b), 0);
    const std::vector<float>& got = s->ctx->embd_seq[0];
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], want[i], 1e-4 + 1e-4 * std::fabs(want[i])) << i;
    EXPECT_EQ(murel_get_logits_ith(s->ctx, 0), nullptr);  // an encoder builds no logits
}

namespace {

struct arch_case {
    const char* arch;
    std::function<void(arch_file&)> edit;
    int64_t ninf_first = 0, ninf_count = 0;  // logits a short head leaves at minus infinity
};

// Files the table below decodes: each architecture's tiny file, with the
// variants whose graphs differ (sliding windows, ALiBi, short heads, routing).
std::vector<arch_case> decoder_cases() {
    auto none = [](arch_file&) {};
    return {
        {"qwen", none},
        {"qwen2vl", none},
        {"qwen3vl", [](arch_file& f) { f.tensors["output.weight"] = {f.e, f.V}; }},
        {"qwen3tts", [](arch_file& f) { f.tensors["output.weight"] = {f.e, f.V - 8}; }, 0, 8},
        {"olmo", none},
        {"olmo2", none},
        {"olmo2",
         [](arch_file& f) {
             f.akey("attention.sliding_window", uint32_t(4));
             f.akey("attention.sliding_window_pattern", uint32_t(2));
         }},
        {"olmoe", none},
        {"phi2", none},
        {"phi3", none},
        {"phimoe", none},
        {"nemotron", none},
        {"orion", none},
        {"plamo", none},
        {"pangu-embedded", none},
        {"paddleocr", none},
        {"openelm", none},
        {"mpt", [](arch_file& f) { f.akey("attention.max_alibi_bias", 8.0f); }},
        {"mpt",
         [](arch_file& f) {
             // Q and K normed across heads: K as wide as Q.
             f.g = f.h;
             f.akey("attention.head_count_kv", f.g);
             f.blk("attn_qkv.weight", {f.e, 3 * int64_t(f.e)});
             f.akey("attention.clamp_kqv", 0.25f);
             for (const char* n : {"attn_q_norm.weight", "attn_q_norm.bias", "attn_k_norm.weight", "attn_k_norm.bias"}) {
                 f.blk(n, {f.e});
             }
         }},
        {"moshi", none, 32, 8},
    };
}

}  // namespace

// Every other decoder: one batch and token by token agree, the logits are
// finite (but for a short head's minus-infinity rows) and depend on earlier tokens.
TEST_F(ArchGraph, DecodersAgreeAcrossBatchingAndReadTheContext) {
    for (const arch_case& c : decoder_cases()) {
        arch_file f = make(c.arch);
        c.edit(f);
        SCOPED_TRACE(std::string(c.arch) + " " + std::to_string(f.keys.size()));
        auto s = open(f);
        ASSERT_NE(s, nullptr);
        const size_t V = size_t(s->n_vocab());
        const std::vector<float> one = decode(*s, kTokens, kTokens.size());
        const std::vector<float> each = decode(*s, kTokens, 1);
        ASSERT_EQ(one.size(), kTokens.size() * V);
        ASSERT_EQ(each.size(), one.size());
        for (size_t i = 0; i < one.size(); i++) {
            const int64_t id = int64_t(i % V);
            if (id >= c.ninf_first && id < c.ninf_first + c.ninf_count) {
                ASSERT_TRUE(std::isinf(one[i]) && one[i] < 0) << "logit " << i;
                ASSERT_EQ(each[i], one[i]);
                continue;
            }
            ASSERT_TRUE(std::isfinite(one[i])) << "logit " << i;
            ASSERT_NEAR(each[i], one[i], 1e-4 + 1e-4 * std::fabs(one[i])) << "logit " << i;
        }
        std::vector<murel_token> other = kTokens;
        other[1] = 30;
        const std::vector<float> alt = decode(*s, other, other.size());
        double diff = 0;
        for (size_t i = (kTokens.size() - 1) * V; i < one.size(); i++) {
            if (std::isfinite(one[i])) diff = std::max(diff, double(std::fabs(alt[i] - one[i])));
        }
        EXPECT_GT(diff, 1e-3) << "the last logits ignore an earlier token";
    }
}
