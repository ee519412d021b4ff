// The dense decoders from J to Z through the library's entry points: forward
// passes against NumPy (archs_ref.py, archs_jz_ref.py); for every decoder one
// batch against token by token, two interleaved sequences against each alone,
// flash attention on and off, finite logits that follow the input; the
// embedding variant without a cache; and the files and requests refused.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../ovra/tests/numpy_ref.h"
#include "archs_jz_files.h"
#include "decode_run_util.h"
#include "loader_test_util.h"
#include "murel-batch.h"
#include "murel-context.h"
#include "murel-model.h"

using namespace jztest;
using namespace runtest;

namespace {

class ArchsJZ : public ::testing::Test {
protected:
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"archs-jz"};
    murel_log_capture quiet{OVRA_LOG_LEVEL_WARN};

    model_ptr load(const arch_file& f) { return load_file(dir, f); }
    std::string load_error(const arch_file& f) { return load_refusal(dir, f); }
    bool logged(const std::string& what) const {
        for (const std::string& l : quiet.lines) {
            if (l.find(what) != std::string::npos) return true;
        }
        ADD_FAILURE() << "not logged: " << what;
        return false;
    }
    static context_ptr context(murel_model* m, bool flash = false, uint32_t n_seq = 1) {
        return context_ptr(murel_init_from_model(m, ctx_params(flash, n_seq, 16, OVRA_TYPE_F32)));
    }
};

const std::vector<murel_token> kA = {3, 17, 5, 29, 11, 2}, kB = {8, 30, 1, 22, 9, 14};

// The file's tensors as a dict W of NumPy arrays, innermost dimension last.
std::string put_weights(numpy_ref::session& py, const arch_file& f) {
    std::ostringstream d;
    d << "import sys\nsys.path.insert(0, '" << VELOTUNE_SOURCE_DIR << "/murel/tests')\n"
      << "import archs_ref, archs_jz_ref\nW = {";
    int i = 0;
    for (const auto& t : f.values()) {
        std::vector<double> v(t.second.begin(), t.second.end());
        std::vector<int64_t> shape(f.tensors.at(t.first).rbegin(), f.tensors.at(t.first).rend());
        const std::string name = "t" + std::to_string(i++);
        py.put(name, v, shape);
        d << "'" << t.first << "': " << name << ", ";
    }
    d << "}\n";
    return d.str();
}

std::string py_tokens(const std::vector<murel_token>& t) {
    std::ostringstream s;
    s << "np.array([";
    for (murel_token x : t) s << x << ",";
    s << "])";
    return s.str();
}

}  // namespace

// Each layer shape against NumPy, in one batch and token by token: murel
// (tied head, routed variant), refact and jais (ALiBi without RoPE, jais
// with scores over 1/head), stablelm (per-head layer norms of Q and K, the
// parallel residual without ffn_norm), starcoder (learned positions, fused
// biased QKV, GELU), starcoder2, xverse, seed_oss (the post-attention norm
// before the block), smollm3 (no RoPE on layer 3), jais2 (squared ReLU) and
// talkie (weightless norms, query gains, the embedding skip, logit scale).
TEST_F(ArchsJZ, DecodersMatchNumPy) {
    struct ref_case {
        const char* what;
        std::function<arch_file()> file;
        std::string call;  // the reference's call after (W, tokens, ...)
    };
    auto dense = [](const char* opts) {
        return std::string("archs_ref.dense_decoder(W, toks, L, 4, 2, 8, 1e-5, 10000.0, ") + opts + ")";
    };
    const std::vector<ref_case> cases = {
        {"murel", [] { return make("murel"); }, dense("neox=False")},
        {"murel tied, routed",
         [] {
             arch_file f = make("murel");
             f.drop("output.weight");
             for (const char* t : {"ffn_gate.weight", "ffn_up.weight", "ffn_down.weight"}) f.drop_blk(t);
             f.experts(4, 2, f.ff);
             return f;
         },
         dense("neox=False, n_used=2, norm_w=True")},
        {"refact", [] { return make("refact"); }, dense("n_rot=0, max_bias=8.0")},
        {"stablelm per-head norms",
         [] {
             arch_file f = make("stablelm");
             f.blk("attn_q_norm.weight", {f.hd, f.h});
             f.blk("attn_k_norm.weight", {f.hd, f.g});
             return f;
         },
         dense("norm='ln', qk_norm='head_ln'")},
        {"stablelm parallel",
         [] {
             arch_file f = make("stablelm");
             f.drop_blk("ffn_norm.weight");
             f.drop_blk("ffn_norm.bias");
             return f;
         },
         dense("norm='ln', parallel_without_ffn_norm=True")},
        {"starcoder", [] { return make("starcoder"); }, dense("norm='ln', n_rot=0, ffn='gelu'")},
        {"starcoder2", [] { return make("starcoder2"); }, dense("norm='ln', ffn='gelu'")},
        {"xverse", [] { return make("xverse"); }, dense("neox=False")},
        {"seed_oss", [] { return make("seed_oss"); }, dense("")},
        {"smollm3", [] { return make("smollm3", 4); }, dense("neox=False, rope_layers=[1, 1, 1, 0]")},
        {"jais", [] { return make("jais"); }, dense("norm='ln', n_rot=0, max_bias=8.0, kq_scale=1.0 / 8")},
        {"jais2", [] { return make("jais2"); }, dense("norm='ln', ffn='relu2'")},
        {"talkie", [] { return make("talkie"); }, "archs_jz_ref.talkie(W, toks, L, 4, 2, 8, 1e-5, 10000.0, 0.5)"},
    };
    for (const ref_case& c : cases) {
        SCOPED_TRACE(c.what);
        arch_file f = c.file();
        f.akey("rope.freq_base", 10000.0f);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        numpy_ref::session py;
        std::string script = put_weights(py, f);
        // seed_oss keeps its feed-forward pre-norm under the post-attention name.
        script += "W = {k.replace('post_attention_norm', 'ffn_norm'): v for k, v in W.items()}\n";
        script += "toks = " + py_tokens(kA) + "\nL = " + std::to_string(f.L) + "\nlogits = " + c.call + "\n";
        ASSERT_TRUE(py.run(script, {"logits"}));
        const std::vector<double>& want = py.out("logits");
        for (size_t chunk : {kA.size(), size_t(1)}) {
            context_ptr ctx = context(m.get());
            ASSERT_NE(ctx, nullptr);
            const auto got = decode(ctx.get(), one_seq(kA), chunk, int32_t(f.V));
            ASSERT_EQ(got.size() * f.V, want.size());
            for (size_t t = 0; t < got.size(); t++) {
                for (size_t i = 0; i < f.V; i++) {
                    const double w = want[t * f.V + i];
                    ASSERT_NEAR(got[t][i], w, 2e-4 + 2e-4 * std::fabs(w)) << "chunk " << chunk << " token " << t;
                }
            }
        }
    }
}

// Every decoder and its variants: one batch against token by token, two
// interleaved sequences against each alone, with and without flash
// attention; finite logits that change with an earlier token.
TEST_F(ArchsJZ, DecodersAgreeAcrossBatchingAndSequences) {
    struct graph_case {
        const char* what;
        std::function<arch_file()> file;
    };
    const std::vector<graph_case> cases = {
        {"murel", [] { return make("murel"); }},
        {"refact", [] { return make("refact"); }},
        {"stablelm", [] { return make("stablelm"); }},
        {"stablelm without ffn_norm",
         [] {
             arch_file f = make("stablelm");
             f.drop_blk("ffn_norm.weight");
             f.drop_blk("ffn_norm.bias");
             return f;
         }},
        {"starcoder", [] { return make("starcoder"); }},
        {"starcoder2 fused", [] { return make("starcoder2"); }},
        {"starcoder2 separate",
         [] {
             arch_file f = make("starcoder2");
             f.drop_blk("attn_qkv.weight");
             f.drop_blk("attn_qkv.bias");
             f.blk("attn_q.weight", {f.e, f.e});
             f.blk("attn_k.weight", {f.e, f.kv()});
             f.blk("attn_v.weight", {f.e, f.kv()});
             f.blk("attn_q.bias", {f.e});
             return f;
         }},
        {"xverse", [] { return make("xverse"); }},
        {"seed_oss", [] { return make("seed_oss"); }},
        {"smollm3", [] { return make("smollm3", 4); }},
        {"jais", [] { return make("jais"); }},
        {"jais2", [] { return make("jais2"); }},
        {"talkie", [] { return make("talkie"); }},
    };
    const int32_t V = 40;
    for (const graph_case& c : cases) {
        for (bool flash : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (flash ? " flash" : ""));
            model_ptr m = load(c.file());
            ASSERT_NE(m, nullptr);
            context_ptr one = context(m.get(), flash), step = context(m.get(), flash);
            ASSERT_NE(one, nullptr);
            ASSERT_NE(step, nullptr);
            const auto a = decode(one.get(), one_seq(kA), kA.size(), V);
            const auto s = decode(step.get(), one_seq(kA), 1, V);
            ASSERT_EQ(a.size(), kA.size());
            ASSERT_EQ(s.size(), kA.size());
            for (size_t t = 0; t < a.size(); t++) {
                for (float x : a[t]) ASSERT_TRUE(std::isfinite(x));
                EXPECT_LT(max_abs_diff(a[t], s[t]), 2e-3) << "token " << t;
            }
            context_ptr other = context(m.get(), flash);
            std::vector<murel_token> ids = kA;
            ids[0] = 30;
            const auto o = decode(other.get(), one_seq(ids), ids.size(), V);
            ASSERT_EQ(o.size(), a.size());
            EXPECT_GT(max_abs_diff(a[5], o[5]), 1e-4) << "the last logits ignore the first token";

            context_ptr two = context(m.get(), flash, 2), alone = context(m.get(), flash);
            ASSERT_NE(two, nullptr);
            ASSERT_NE(alone, nullptr);
            std::vector<tok> mixed;
            for (size_t i = 0; i < kA.size(); i++) {
                mixed.push_back({kA[i], murel_pos(i), 0});
                mixed.push_back({kB[i], murel_pos(i), 1});
            }
            const auto both = decode(two.get(), mixed, mixed.size(), V);
            const auto b = decode(alone.get(), one_seq(kB), kB.size(), V);
            ASSERT_EQ(both.size(), mixed.size());
            ASSERT_EQ(b.size(), kB.size());
            for (size_t i = 0; i < kA.size(); i++) {
                EXPECT_LT(max_abs_diff(both[2 * i], a[i]), 2e-3) << "sequence 0, token " << i;
                EXPECT_LT(max_abs_diff(both[2 * i + 1], b[i]), 2e-3) << "sequence 1, token " << i;
            }
        }
    }
}

// murel-embed: the murel layers without a cache give each sequence's hidden
// states alone, with or without flash attention, and no logits.
TEST_F(ArchsJZ, MurelEmbedKeepsSequencesApart) {
    model_ptr m = load(make("murel-embed"));
    ASSERT_NE(m, nullptr);
    const size_t E = 32;
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "no flash");
        auto embed = [&](const std::vector<tok>& toks, uint32_t n_seq) {
            murel_context_params p = ctx_params(flash, n_seq, 16, OVRA_TYPE_F32);
            p.embeddings = true;
            p.pooling_type = 0;
            context_ptr c(murel_init_from_model(m.get(), p));
            std::vector<std::vector<float>> rows;
            if (!c) return rows;
            murel_batch b = tok_batch(toks, 0, toks.size(), true);
            const int32_t r = murel_decode(c.get(), b);
            murel_batch_free(b);
            if (r != 0) return rows;
            EXPECT_EQ(murel_get_logits_ith(c.get(), 0), nullptr);
            const float* e = c->embd.data;
            if (!e) return rows;
            for (size_t i = 0; i < toks.size(); i++) rows.emplace_back(e + i * E, e + (i + 1) * E);
            return rows;
        };
        std::vector<tok> mixed;
        for (size_t i = 0; i < kA.size(); i++) {
            mixed.push_back({kA[i], murel_pos(i), 0});
            mixed.push_back({kB[i], murel_pos(i), 1});
        }
        const auto both = embed(mixed, 2), a = embed(one_seq(kA), 1), b = embed(one_seq(kB), 1);
        ASSERT_EQ(both.size(), mixed.size());
        ASSERT_EQ(a.size(), kA.size());
        ASSERT_EQ(b.size(), kB.size());
        for (size_t i = 0; i < kA.size(); i++) {
            for (float x : both[2 * i]) ASSERT_TRUE(std::isfinite(x));
            EXPECT_LT(max_abs_diff(both[2 * i], a[i]), 2e-3) << "sequence 0, token " << i;
            EXPECT_LT(max_abs_diff(both[2 * i + 1], b[i]), 2e-3) << "sequence 1, token " << i;
        }
        EXPECT_GT(max_abs_diff(a[5], b[5]), 1e-3);
    }
}

// Files the loaders refuse, with the message that names the fault.
TEST_F(ArchsJZ, LoadersRefuseBrokenFiles) {
    struct refusal {
        const char* arch;
        std::function<void(arch_file&)> edit;
        const char* message;
    };
    auto eps0 = [](const char* key) { return [key](arch_file& f) { f.akey(key, 0.0f); }; };
    auto heads_3 = [](arch_file& f) { f.akey("attention.head_count_kv", uint32_t(3)); };
    auto head_size = [](arch_file& f) { f.akey("attention.value_length", uint32_t(4)); };
    auto width = [](arch_file& f) {
        f.akey("attention.key_length", uint32_t(4));
        f.akey("attention.value_length", uint32_t(4));
    };
    auto rot = [](arch_file& f) { f.akey("rope.dimension_count", uint32_t(4)); };
    static const char* const ln = "attention.layer_norm_epsilon";
    static const char* const rms = "attention.layer_norm_rms_epsilon";
    const std::vector<refusal> cases = {
        {"stablelm", eps0(ln), "the layer norm epsilon must be a positive number"},
        {"stablelm", heads_3, "heads are not a multiple of 3 KV heads"},
        {"stablelm", width, "n_embd 32 is not divisible into 4 heads of 4"},
        {"stablelm", head_size, "n_embd_head == hparams.n_embd_head_k() does not hold (4, 8)"},
        {"starcoder", eps0(ln), "the layer norm epsilon must be a positive number"},
        {"starcoder", heads_3, "heads are not a multiple of 3 KV heads"},
        {"starcoder", head_size, "n_embd_head == hparams.n_embd_head_k() does not hold (4, 8)"},
        {"starcoder2", [](arch_file& f) { f.akey(ln, NAN); }, "the layer norm epsilon must be a positive number"},
        {"starcoder2", rot, "n_embd_head == n_rot does not hold (8, 4)"},
        {"starcoder2", width, "n_embd 32 is not divisible into 4 heads of 4"},
        {"xverse", width, "n_embd 32 is not divisible into 4 heads of 4"},
        {"xverse", rot, "n_embd_head == n_rot does not hold (8, 4)"},
        {"xverse", eps0(rms), "the RMS norm epsilon must be a positive number"},
        {"seed_oss", eps0(rms), "the RMS norm epsilon must be a positive number"},
        {"seed_oss", heads_3, "heads are not a multiple of 3 KV heads"},
        {"seed_oss", rot, "n_embd_head == n_rot does not hold (8, 4)"},
        {"smollm3", [](arch_file& f) { f.akey(rms, -1.0f); }, "the RMS norm epsilon must be a positive number"},
        {"smollm3", head_size, "n_embd_head == hparams.n_embd_head_k() does not hold (4, 8)"},
        {"jais", width, "n_embd 32 is not divisible into 4 heads of 4"},
        {"jais", eps0(ln), "the layer norm epsilon must be a positive number"},
        {"jais", heads_3, "heads are not a multiple of 3 KV heads"},
        {"jais2", width, "n_embd 32 is not divisible into 4 heads of 4"},
        {"jais2", rot, "n_embd_head == n_rot does not hold (8, 4)"},
        {"jais2", eps0(ln), "the layer norm epsilon must be a positive number"},
        {"talkie", [](arch_file& f) { f.akey("logit_scale", INFINITY); }, "logit scale inf is not finite"},
        {"talkie", [](arch_file& f) { f.akey("logit_scale", NAN); }, "is not finite"},
        {"talkie", eps0(rms), "the RMS norm epsilon must be a positive number"},
        {"talkie", rot, "n_embd_head == n_rot does not hold (8, 4)"},
        {"talkie", heads_3, "heads are not a multiple of 3 KV heads"},
        {"murel", rot, "invalid n_rot: 4, expected 8"},
        {"murel", eps0(rms), "the RMS norm epsilon must be a positive number"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(std::string(c.arch) + ": " + c.message);
        arch_file f = make(c.arch);
        c.edit(f);
        const std::string why = load_error(f);
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }
}

// starcoder's learned positions end with the table: a decode at a later
// position fails with a message and reads nothing; the context stays usable.
TEST_F(ArchsJZ, StarcoderRefusesPositionsBeyondItsTable) {
    arch_file f = make("starcoder");
    f.ctx = 8;
    f.akey("context_length", f.ctx);
    f.tensors["position_embd.weight"] = {f.e, 8};
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    context_ptr c = context(m.get());
    ASSERT_NE(c, nullptr);
    quiet.lines.clear();
    std::vector<tok> far = {{3, 7, 0}, {5, 8, 0}};
    murel_batch b = tok_batch(far, 0, far.size(), true);
    EXPECT_NE(murel_decode(c.get(), b), 0);
    murel_batch_free(b);
    EXPECT_TRUE(logged("position 8 has no row in \"position_embd\", which holds 8 positions"));
    murel_memory_clear(murel_get_memory(c.get()), true);
    const auto ok = decode(c.get(), one_seq({3, 17, 5}), 3, int32_t(f.V));
    EXPECT_EQ(ok.size(), 3u);
}
