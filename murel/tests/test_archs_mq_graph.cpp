// Decoding the dense decoders and encoders from tiny random model files
// through the context: forward passes against NumPy (archs_ref.py) for the
// decoders of each layer shape and for the encoders with pooling, and for
// every decoder one batch against token by token, finite logits that depend
// on earlier tokens; windows, deepstack rows, layer-input capture, ranking
// and the refusals of the load and the decode.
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
    explicit batch_holder(int32_t n, int32_t embd = 0) : b(murel_batch_init(n, embd, 1)) {}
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

    // `adjust` edits the loaded model before the context is made.
    std::unique_ptr<session> open(const arch_file& f, const murel_context_params& cp = exact_params(),
                                  const std::function<void(murel_model&)>& adjust = nullptr) {
        const std::string path = dir.fresh_file(f.a);
        EXPECT_TRUE(f.save(path));
        auto s = std::make_unique<session>();
        s->model = murel_model_load_from_file(path.c_str(), murel_model_default_params());
        if (!s->model) return nullptr;
        if (adjust) adjust(*s->model);
        s->ctx = murel_init_from_model(s->model, cp);
        if (!s->ctx) return nullptr;
        return s;
    }

    // Decodes tokens in chunks of `chunk`; the logits of all rows, or of the last row only
    // (then the chunks before the last have no outputs).
    static std::vector<float> decode(session& s, const std::vector<murel_token>& tokens, size_t chunk,
                                     bool last_only = false) {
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
                bh.b.logits[i] = !last_only || at + i + 1 == tokens.size();
            }
            bh.b.n_tokens = int32_t(m);
            const int32_t r = murel_decode(s.ctx, bh.b);
            EXPECT_EQ(r, 0);
            if (r != 0) return {};
            for (size_t i = last_only ? m - 1 : 0; i < m; ++i) {
                if (last_only && at + m != tokens.size()) break;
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

// Decoders of each layer shape against a NumPy forward pass, in one batch,
// token by token and in chunks: qwen3 (per-head Q/K norms), qwen2 (Q/K/V and
// output biases, tied head), phi2 (layer norms, parallel GELU block, half the
// head rotated), olmoe and phimoe (Q/K normed across heads, top-2 routing
// with and without renormalised weights), olmo (layer norms without
// weights, tied head), orion, nemotron (ReLU-squared block), plamo (parallel
// block), pangu-embedded (output bias of the attention), moshi (a head short
// of the vocabulary) and mpt (fused QKV, learned positions and ALiBi, GELU
// divided by its activation scales).
TEST_F(ArchGraph, DecodersMatchNumPy) {
    struct ref_case {
        const char* arch;
        std::function<void(arch_file&)> edit;
        const char* options;  // keyword arguments of the reference
    };
    const std::vector<ref_case> cases = {
        {"qwen3", [](arch_file&) {}, "qk_norm='head'"},
        {"qwen2",
         [](arch_file& f) {
             f.drop("output.weight");
             f.add("output.bias", {f.V});
             f.blk("attn_q.bias", {f.e});
             f.blk("attn_k.bias", {f.kv()});
             f.blk("attn_v.bias", {f.kv()});
         },
         ""},
        {"phi2", [](arch_file& f) { f.akey("rope.dimension_count", uint32_t(4)); },
         "norm='ln', parallel=True, ffn='gelu', n_rot=4"},
        {"olmoe", [](arch_file&) {}, "qk_norm='full', n_used=2"},
        {"phimoe", [](arch_file&) {}, "n_used=2, norm_w=True"},
        {"olmo", [](arch_file&) {}, "norm='ln', neox=False"},
        {"orion", [](arch_file&) {}, "norm='ln'"},
        {"nemotron", [](arch_file&) {}, "norm='ln', ffn='relu2'"},
        {"plamo", [](arch_file&) {}, "parallel=True"},
        {"pangu-embedded", [](arch_file&) {}, ""},
        {"moshi", [](arch_file&) {}, "neox=False"},
        {"mpt", [](arch_file& f) { f.akey("attention.max_alibi_bias", 8.0f); },
         "norm='ln', n_rot=0, ffn='gelu', max_bias=8.0"},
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
             << ", " << f.h << ", " << f.g << ", " << f.hd << ", 1e-5, 10000.0, " << c.options << ")\n";
        ASSERT_TRUE(py.run(body.str(), {"logits"}));
        const std::vector<double>& want = py.out("logits");
        for (size_t chunk : {kTokens.size(), size_t(1), size_t(3)}) {
            SCOPED_TRACE(chunk);
            const std::vector<float> got = decode(*s, kTokens, chunk);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); i++) {
                if (std::isinf(want[i])) {
                    ASSERT_EQ(double(got[i]), want[i]) << "logit " << i;
                } else {
                    ASSERT_NEAR(got[i], want[i], 2e-4 + 2e-4 * std::fabs(want[i])) << "logit " << i;
                }
            }
        }
    }
}

// openelm's layers of different head counts: each layer's K group starts
// after its own query heads.
TEST_F(ArchGraph, OpenelmMatchesNumPy) {
    arch_file f = make("openelm");
    f.akey("rope.freq_base", 10000.0f);
    auto s = open(f);
    ASSERT_NE(s, nullptr);
    numpy_ref::session py;
    std::string dict;
    put_weights(py, f, dict);
    ASSERT_TRUE(py.run(ref_import() + dict + "logits = archs_ref.openelm(W, " + py_tokens(kTokens) +
                           ", [4, 2], [2, 2], 8, 1e-5, 10000.0)\n",
                       {"logits"}));
    const std::vector<double>& want = py.out("logits");
    const std::vector<float> got = decode(*s, kTokens, 2);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) ASSERT_NEAR(got[i], want[i], 2e-4 + 2e-4 * std::fabs(want[i])) << i;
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
        // Chunks without outputs keep only the cache writes.
        const std::vector<float> last = decode(*s, kTokens, 3, true);
        ASSERT_EQ(last.size(), V);
        for (size_t i = 0; i < V; i++) {
            const float want = one[(kTokens.size() - 1) * V + i];
            if (std::isfinite(want)) {
                ASSERT_NEAR(last[i], want, 1e-4 + 1e-4 * std::fabs(want)) << "logit " << i;
            }
        }
    }
}

// moshi's cache keeps every layer to its window of 16: with two layers a
// token 32 or more positions back cannot reach the last logits, a near one does.
TEST_F(ArchGraph, MoshiAttendsWithinItsWindow) {
    auto s = open(make("moshi"));
    ASSERT_NE(s, nullptr);
    std::vector<murel_token> t(40);
    for (size_t i = 0; i < t.size(); i++) t[i] = murel_token((i * 7 + 3) % 32);
    const std::vector<float> base = decode(*s, t, t.size(), true);
    std::vector<murel_token> far = t, near = t;
    far[0] = 30;
    near[36] = 5;
    const std::vector<float> f = decode(*s, far, far.size(), true);
    const std::vector<float> n = decode(*s, near, near.size(), true);
    ASSERT_EQ(base.size(), f.size());
    double d_far = 0, d_near = 0;
    for (size_t i = 0; i < 32; i++) {
        d_far = std::max(d_far, double(std::fabs(f[i] - base[i])));
        d_near = std::max(d_near, double(std::fabs(n[i] - base[i])));
    }
    EXPECT_LT(d_far, 1e-5);
    EXPECT_GT(d_near, 1e-3);
}

// qwen3vl's input rows carry deepstack features after the token block: zero
// features reproduce the token-id decode, features in a layer's block change it.
TEST_F(ArchGraph, Qwen3vlAddsDeepstackFeatures) {
    arch_file f = make("qwen3vl");
    f.tensors["output.weight"] = {f.e, f.V};
    f.akey("n_deepstack_layers", uint32_t(2));
    auto s = open(f);
    ASSERT_NE(s, nullptr);
    const size_t V = size_t(s->n_vocab()), e = f.e, w = 3 * e;
    const std::vector<float> by_id = decode(*s, kTokens, kTokens.size());
    const std::vector<float> tok = f.values().at("token_embd.weight");
    auto by_rows = [&](int block, float value) {
        murel_memory_clear(murel_get_memory(s->ctx), true);
        batch_holder bh{int32_t(kTokens.size()), int32_t(w)};
        // Embedding rows carry all four position sections: three of the position, then 0, as token ids get.
        const size_t n = kTokens.size();
        std::vector<murel_pos> pos4(4 * n, 0);
        for (size_t i = 0; i < 3 * n; i++) pos4[i] = murel_pos(i % n);
        murel_pos* own = bh.b.pos;
        for (size_t i = 0; i < kTokens.size(); ++i) {
            for (size_t j = 0; j < w; j++) bh.b.embd[i * w + j] = j < e ? tok[size_t(kTokens[i]) * e + j] : 0.0f;
            if (block > 0) bh.b.embd[i * w + size_t(block) * e + i % e] = value;
            bh.b.n_seq_id[i] = 1;
            bh.b.seq_id[i][0] = 0;
            bh.b.logits[i] = 1;
        }
        bh.b.n_tokens = int32_t(kTokens.size());
        bh.b.pos = pos4.data();
        EXPECT_EQ(murel_decode(s->ctx, bh.b), 0);
        bh.b.pos = own;
        std::vector<float> out;
        for (size_t i = 0; i < kTokens.size(); ++i) {
            const float* l = murel_get_logits_ith(s->ctx, int32_t(i));
            if (l) out.insert(out.end(), l, l + V);
        }
        return out;
    };
    const std::vector<float> zero = by_rows(0, 0.0f);
    ASSERT_EQ(zero.size(), by_id.size());
    for (size_t i = 0; i < zero.size(); i++) ASSERT_NEAR(zero[i], by_id[i], 1e-5) << i;
    for (int block : {1, 2}) {
        const std::vector<float> fed = by_rows(block, 2.0f);
        ASSERT_EQ(fed.size(), by_id.size());
        double d = 0;
        for (size_t i = 0; i < fed.size(); i++) d = std::max(d, double(std::fabs(fed[i] - by_id[i])));
        EXPECT_GT(d, 1e-3) << "block " << block;
    }
}

// The nomic encoders against NumPy, mean-pooled: nomic-bert's SwiGLU layers,
// nomic-bert-moe's GELU layers with routed experts at layer 1.
TEST_F(ArchGraph, NomicEncodersMatchNumPy) {
    std::vector<arch_file> files = {make("nomic-bert"), make("nomic-bert-moe")};
    arch_file& moe = files[1];
    moe.akey("moe_every_n_layers", uint32_t(2));
    moe.akey("expert_count", uint32_t(4));
    moe.akey("expert_used_count", uint32_t(2));
    moe.drop("blk.1.ffn_up.weight");
    moe.drop("blk.1.ffn_down.weight");
    moe.add("blk.1.ffn_up_exps.weight", {moe.e, moe.ff, 4});
    moe.add("blk.1.ffn_down_exps.weight", {moe.ff, moe.e, 4});
    moe.add("blk.1.ffn_gate_inp.weight", {moe.e, 4});
    moe.blk("ffn_up.bias", {moe.ff});
    moe.drop("blk.1.ffn_up.bias");
    for (arch_file& f : files) {
        SCOPED_TRACE(f.a);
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
        body << ref_import() << dict << "h, pooled = archs_ref.nomic_bert(W, " << py_tokens(kTokens) << ", " << f.L
             << ", " << f.h << ", " << f.g << ", " << f.hd << ", 1e-5, 10000.0, moe_every="
             << (f.a == "nomic-bert-moe" ? 2 : 0) << ")\n";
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
        for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], want[i], 2e-4 + 2e-4 * std::fabs(want[i])) << i;
    }
}

// K norms that span n_embd values need K as wide as Q: refused at load.
TEST_F(ArchGraph, KNormsNarrowerThanKAreRefused) {
    arch_file olmoe = make("olmoe");
    olmoe.g = 2;
    olmoe.akey("attention.head_count_kv", olmoe.g);
    for (const char* n : {"attn_k.weight", "attn_v.weight"}) olmoe.blk(n, {olmoe.e, olmoe.kv()});
    arch_file mpt = make("mpt");
    for (const char* n : {"attn_q_norm.weight", "attn_q_norm.bias", "attn_k_norm.weight", "attn_k_norm.bias"}) {
        mpt.blk(n, {mpt.e});
    }
    for (const arch_file* f : {&olmoe, &mpt}) {
        SCOPED_TRACE(f->a);
        const std::string path = dir.file("bad.okto");
        ASSERT_TRUE(f->save(path));
        murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
        murel_model* m = murel_model_load_from_file(path.c_str(), murel_model_default_params());
        EXPECT_EQ(m, nullptr);
        if (m) murel_model_free(m);
        bool said = false;
        for (const std::string& l : log.lines) said = said || l.find("wide") != std::string::npos;
        EXPECT_TRUE(said);
    }
}

// mpt's learned position table ends at the trained context: a position past
// it fails the decode with a message and leaves the memory as it was, in a
// fresh graph and in one that served the position before.
TEST_F(ArchGraph, MptRefusesPositionsBeyondItsTable) {
    arch_file f = make("mpt");
    murel_context_params p = exact_params();
    p.n_ctx = p.n_batch = p.n_ubatch = 128;
    auto s = open(f, p);
    ASSERT_NE(s, nullptr);
    ASSERT_GT(murel_n_ctx_seq(s->ctx), f.ctx);  // the context is longer than the table
    murel_memory_t mem = murel_get_memory(s->ctx);
    auto step = [&](const std::vector<murel_pos>& pos) {
        batch_holder bh{int32_t(pos.size())};
        for (size_t i = 0; i < pos.size(); ++i) {
            bh.b.token[i] = murel_token(i % 32);
            bh.b.pos[i] = pos[i];
            bh.b.n_seq_id[i] = 1;
            bh.b.seq_id[i][0] = 0;
            bh.b.logits[i] = i + 1 == pos.size();
        }
        bh.b.n_tokens = int32_t(pos.size());
        return murel_decode(s->ctx, bh.b);
    };
    std::vector<murel_pos> all(f.ctx + 2);
    for (size_t i = 0; i < all.size(); i++) all[i] = murel_pos(i);
    {
        murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
        EXPECT_NE(step(all), 0);
        bool said = false;
        for (const std::string& l : log.lines) said = said || l.find("rows of the learned position table") != std::string::npos;
        EXPECT_TRUE(said);
    }
    EXPECT_EQ(murel_memory_seq_pos_max(mem, 0), -1);
    for (murel_pos p = 0; p < murel_pos(f.ctx); p++) ASSERT_EQ(step({p}), 0) << p;
    const float* l = murel_get_logits_ith(s->ctx, -1);
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(std::isfinite(l[0]));
    {
        murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
        EXPECT_NE(step({murel_pos(f.ctx)}), 0);
    }
    EXPECT_EQ(murel_memory_seq_pos_max(mem, 0), murel_pos(f.ctx) - 1);
}

// The decoders hand each layer's input to a context that asks for it: layer
// 0's is the token embedding rows, a later layer's differs from it.
TEST_F(ArchGraph, DecodersCaptureLayerInputs) {
    for (const char* a : {"qwen3", "qwen2", "olmo2", "phi2", "plamo", "openelm", "nemotron"}) {
        SCOPED_TRACE(a);
        arch_file f = make(a);
        auto s = open(f);
        ASSERT_NE(s, nullptr);
        s->ctx->set_embeddings_layer_inp(0, true);
        s->ctx->set_embeddings_layer_inp(1, true);
        ASSERT_FALSE(decode(*s, kTokens, kTokens.size()).empty());
        const float* l0 = murel_get_embeddings_layer_inp(s->ctx, 0);
        const float* l1 = murel_get_embeddings_layer_inp(s->ctx, 1);
        ASSERT_NE(l0, nullptr);
        ASSERT_NE(l1, nullptr);
        const std::vector<float> tok = f.values().at("token_embd.weight");
        double d = 0;
        for (size_t i = 0; i < kTokens.size(); i++) {
            for (size_t j = 0; j < f.e; j++) {
                ASSERT_EQ(l0[i * f.e + j], tok[size_t(kTokens[i]) * f.e + j]);
                d = std::max(d, double(std::fabs(l1[i * f.e + j] - l0[i * f.e + j])));
            }
        }
        EXPECT_GT(d, 1e-3);
    }
}

// The default context (half-precision cache, flash attention where it runs)
// gives the logits of the exact one up to half-precision rounding, also with
// ALiBi and with a window.
TEST_F(ArchGraph, FlashAttentionAndHalfCacheAgree) {
    std::vector<arch_file> files = {make("qwen3"), make("mpt"), make("moshi")};
    files[1].akey("attention.max_alibi_bias", 8.0f);
    for (const arch_file& f : files) {
        SCOPED_TRACE(f.a);
        auto exact = open(f);
        murel_context_params p = exact_params();
        p.type_k = p.type_v = OVRA_TYPE_F16;
        p.flash_attn_type = MUREL_FLASH_ATTN_TYPE_ENABLED;
        auto fast = open(f, p);
        ASSERT_NE(exact, nullptr);
        ASSERT_NE(fast, nullptr);
        const std::vector<float> a = decode(*exact, kTokens, kTokens.size());
        const std::vector<float> b = decode(*fast, kTokens, 2);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); i++) {
            if (std::isinf(a[i])) {
                ASSERT_EQ(a[i], b[i]);
            } else {
                ASSERT_NEAR(b[i], a[i], 2e-2 + 2e-2 * std::fabs(a[i])) << "logit " << i;
            }
        }
    }
}

// qwen3 as a ranker: rank pooling takes the last token's state through the
// classifier head into a softmax over the labels.
TEST_F(ArchGraph, Qwen3RanksThroughItsClassifierHead) {
    arch_file f = make("qwen3");
    f.akey_arr("classifier.output_labels", std::vector<std::string>{"no", "yes", "maybe"});
    f.add("cls.output.weight", {f.e, 3});
    murel_context_params p = exact_params();
    p.embeddings = true;
    p.pooling_type = 4;
    auto s = open(f, p);
    ASSERT_NE(s, nullptr);
    auto scores = [&](const std::vector<murel_token>& t) {
        batch_holder bh{int32_t(t.size())};
        for (size_t i = 0; i < t.size(); ++i) {
            bh.b.token[i] = t[i];
            bh.b.pos[i] = murel_pos(i);
            bh.b.n_seq_id[i] = 1;
            bh.b.seq_id[i][0] = 0;
            bh.b.logits[i] = 1;
        }
        bh.b.n_tokens = int32_t(t.size());
        murel_memory_clear(murel_get_memory(s->ctx), true);
        EXPECT_EQ(murel_decode(s->ctx, bh.b), 0);
        return s->ctx->embd_seq[0];
    };
    const std::vector<float> a = scores(kTokens);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_NEAR(a[0] + a[1] + a[2], 1.0f, 1e-5f);
    std::vector<murel_token> other = kTokens;
    other[0] = 30;
    const std::vector<float> b = scores(other);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_GT(std::fabs(a[0] - b[0]) + std::fabs(a[1] - b[1]), 1e-5f);
}

// phi3 files drop their window at load; a model given one builds over the
// cache pair: its windowed layer forgets what the full layer still sees, and
// batching does not change the logits.
TEST_F(ArchGraph, Phi3OverTheCachePair) {
    const arch_file f = make("phi3");
    auto windowed = [](murel_model& m) {
        m.hparams.swa_type = MUREL_SWA_TYPE_STANDARD;
        m.hparams.n_swa = 4;
        m.hparams.set_swa_pattern(2);  // layer 0 windowed, layer 1 full
    };
    auto plain = open(f);
    auto pair = open(f, exact_params(), windowed);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(pair, nullptr);
    ASSERT_TRUE(pair->model->hparams.is_swa(0));
    ASSERT_FALSE(pair->model->hparams.is_swa(1));
    std::vector<murel_token> t(12);
    for (size_t i = 0; i < t.size(); i++) t[i] = murel_token((i * 5 + 1) % 32);
    const std::vector<float> one = decode(*pair, t, t.size());
    const std::vector<float> each = decode(*pair, t, 1);
    ASSERT_EQ(one.size(), each.size());
    for (size_t i = 0; i < one.size(); i++) ASSERT_NEAR(each[i], one[i], 1e-4 + 1e-4 * std::fabs(one[i])) << i;
    // Within the window the two builds agree; past it they part.
    const std::vector<float> full = decode(*plain, t, t.size());
    const size_t V = size_t(plain->n_vocab());
    double early = 0, late = 0;
    for (size_t i = 0; i < one.size(); i++) {
        const double d = std::fabs(one[i] - full[i]);
        double& m = i < 4 * V ? early : late;
        m = std::max(m, d);
    }
    EXPECT_LT(early, 1e-4);
    EXPECT_GT(late, 1e-3);
}
