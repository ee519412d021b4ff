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

// GoogleTest builds a new fixture object for each test, so the scratch directory object and the
// captured log lines are not shared between tests. What the tests do share is the backend, which
// is set up once for the whole suite.
class ArchsJZ : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, with the matching free after the last. Models
    // and contexts are locals of the test bodies, so they are released before the backend goes
    // away.
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"archs-jz"};
    // Capture begins when the fixture is built and the lines pile up through the whole test. A
    // test that expects a message from one particular call therefore clears quiet.lines just
    // before it, or a line from an earlier step could satisfy the check.
    murel_log_capture quiet{OVRA_LOG_LEVEL_WARN};

    // The tests check the result for null, because a refused file gives no model. Where the reason
    // matters they call load_error on the same description, which loads it again and gives the
    // refusal text.
    model_ptr load(const arch_file& f) { return load_file(dir, f); }
    std::string load_error(const arch_file& f) { return load_refusal(dir, f); }
    // Looks for the text anywhere within one captured line; a message split over two lines would
    // not match. A miss records a failure itself, so use this only for text that must be there,
    // not to ask whether something was logged.
    bool logged(const std::string& what) const {
        for (const std::string& l : quiet.lines) {
            if (l.find(what) != std::string::npos) return true;
        }
        ADD_FAILURE() << "not logged: " << what;
        return false;
    }
    // Wraps the raw context in an owning pointer, which is null when creation fails. Callers
    // declare the model first and the contexts after it, so that locals are destroyed in the
    // reverse order and the model outlives its contexts.
    static context_ptr context(murel_model* m, bool flash = false, uint32_t n_seq = 1) {
        return context_ptr(murel_init_from_model(m, ctx_params(flash, n_seq, 16, OVRA_TYPE_F32)));
    }
};

// The two prompts have equal length and no token in common, so a row computed from the wrong
// sequence differs from the expected one. Their ids stay below 40, the vocabulary size the tests
// use.
const std::vector<murel_token> kA = {3, 17, 5, 29, 11, 2}, kB = {8, 30, 1, 22, 9, 14};

// The file's tensors as a dict W of NumPy arrays, innermost dimension last.
std::string put_weights(numpy_ref::session& py, const arch_file& f) {
    // Returns the start of a Python script and, as a side effect, puts the arrays into the
    // session, so the script runs only in that same session. Pass f as it was loaded: an edit made
    // after the load would give NumPy other weights than the model has.
    std::ostringstream d;
    d << "import sys\nsys.path.insert(0, '" << VELOTUNE_SOURCE_DIR << "/murel/tests')\n"
      << "import archs_ref, archs_jz_ref\nW = {";
    int i = 0;
    for (const auto& t : f.values()) {
        std::vector<double> v(t.second.begin(), t.second.end());
        // File shapes list the innermost dimension first and NumPy lists it last, so the shape is
        // reversed while the values keep their order. A table stored as {32, 8} becomes an array
        // of shape (8, 32), one row per position.
        std::vector<int64_t> shape(f.tensors.at(t.first).rbegin(), f.tensors.at(t.first).rend());
        // Tensor names hold dots and cannot be Python variables, so the arrays travel as t0, t1
        // and so on, and the dict literal ties each one back to its real name.
        const std::string name = "t" + std::to_string(i++);
        py.put(name, v, shape);
        d << "'" << t.first << "': " << name << ", ";
    }
    d << "}\n";
    return d.str();
}

// The comma after the last element is legal Python: {3, 17} gives np.array([3,17,]). An empty list
// would give a float array, which cannot serve as indices; the callers here pass at least one
// token.
std::string py_tokens(const std::vector<murel_token>& t) {
    std::ostringstream s;
    s << "np.array([";
    for (murel_token x : t) s << x << ",";
    s << "])";
    return s.str();
}

}  // namespace

// Each layer shape against NumPy, in one batch and token by token: murel
// (tied head, routed variant), refact (also with the biases its network
// leaves out) and jais (ALiBi without RoPE, jais
// with scores over 1/head), stablelm (per-head layer norms of Q and K, the
// parallel residual without ffn_norm), starcoder (learned positions, fused
// biased QKV, GELU), starcoder2, xverse, seed_oss (the post-attention norm
// before the block), smollm3 (no RoPE on layer 3), jais2 (squared ReLU),
// talkie (weightless norms, query gains, the embedding skip, logit scale) and
// maincoder (Q and K normed per head after the rotation).
TEST_F(ArchsJZ, DecodersMatchNumPy) {
    // The file is held as a function, so each variant is built inside the loop under its own
    // trace. The label is more than text for messages: the loop compares it with "seed_oss" to
    // rename tensors, so a changed label there changes the test.
    struct ref_case {
        const char* what;
        std::function<arch_file()> file;
        std::string call;  // the reference's call after (W, tokens, ...)
    };
    // Builds the reference call from shared sizes plus the options of one architecture. The head
    // layout, the epsilon and the rotation base are literals, so they must follow any change of
    // the sizes that make uses; L is a script variable taken from the file. An empty opts leaves a
    // trailing comma, which Python accepts in a call.
    auto dense = [](const char* opts) {
        return std::string("archs_ref.dense_decoder(W, toks, L, 4, 2, 8, 1e-5, 10000.0, ") + opts + ")";
    };
    // Each entry pairs a file with the options that describe the same network to NumPy, so the two
    // halves must change together. smollm3 is built with 4 layers because its layer without
    // rotation has index 3, as rope_layers=[1, 1, 1, 0] says.
    const std::vector<ref_case> cases = {
        {"murel", [] { return make("murel"); }, dense("neox=False")},
        {"murel tied, routed",
         [] {
             // Without output.weight the token embedding serves as the output matrix. The dense
             // feed-forward tensors go as well, so that the experts replace them in the layers;
             // the 2 in the experts call must equal n_used=2 in the reference.
             arch_file f = make("murel");
             f.drop("output.weight");
             for (const char* t : {"ffn_gate.weight", "ffn_up.weight", "ffn_down.weight"}) f.drop_blk(t);
             f.experts(4, 2, f.ff);
             return f;
         },
         dense("neox=False, n_used=2, norm_w=True")},
        {"refact", [] { return make("refact"); }, dense("n_rot=0, max_bias=8.0")},
        {"refact with every optional bias",
         [] {
             // A bias is as long as the output of its matrix: heads times head size for Q, the
             // smaller KV width for K and V, the model width for attn_output and ffn_down, and the
             // feed-forward width for the gate and up matrices.
             arch_file f = make("refact");
             f.blk("attn_q.bias", {int64_t(f.hd) * f.h});
             f.blk("attn_k.bias", {f.kv()});
             f.blk("attn_v.bias", {f.kv()});
             f.blk("attn_output.bias", {f.e});
             f.blk("ffn_gate.bias", {f.ff});
             f.blk("ffn_up.bias", {f.ff});
             f.blk("ffn_down.bias", {f.e});
             return f;
         },
         "archs_jz_ref.refact(W, toks, L, 4, 2, 8, 1e-5)"},
        {"stablelm per-head norms",
         [] {
             // Each head has its own row of norm weights. K has fewer heads than Q, so its tensor
             // has f.g rows where that of Q has f.h.
             arch_file f = make("stablelm");
             f.blk("attn_q_norm.weight", {f.hd, f.h});
             f.blk("attn_k_norm.weight", {f.hd, f.g});
             return f;
         },
         dense("norm='ln', qk_norm='head_ln'")},
        {"stablelm parallel",
         [] {
             // No key is changed here: taking out the weight and the bias of ffn_norm is all that
             // turns the file into the parallel variant.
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
        {"maincoder", [] { return make("maincoder"); }, dense("neox=False, qk_norm='head_post'")},
        {"sensenova_u1 text", [] { return make("sensenova_u1"); },
         "archs_jz_ref.sensenova_text(W, toks, L, 4, 2, 8, 1e-5, 10000.0)"},
        {"maion-coder", [] { return maion_coder(); },
         "archs_jz_ref.maion_coder(W, toks, L, 4, 2, 8, 1e-5, 10000.0, 3, [1, 1, 1, 0], 2)"},
    };
    for (const ref_case& c : cases) {
        SCOPED_TRACE(c.what);
        arch_file f = c.file();
        // Written out so that the model rotates with the same 10000.0 that the reference calls
        // pass. akey puts the architecture's name before the key, which is why one line serves
        // every case.
        f.akey("rope.freq_base", 10000.0f);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        numpy_ref::session py;
        std::string script = put_weights(py, f);
        // seed_oss keeps its feed-forward pre-norm under the post-attention name.
        if (std::string(c.what) == "seed_oss") {
            // Renames keys in the script's dict and leaves the file alone:
            // 'blk.0.post_attention_norm.weight' becomes 'blk.0.ffn_norm.weight', the name under
            // which the shared reference gets this norm. It has to run before the reference call
            // is appended.
            script += "W = {k.replace('post_attention_norm', 'ffn_norm'): v for k, v in W.items()}\n";
        }
        script += "toks = " + py_tokens(kA) + "\nL = " + std::to_string(f.L) + "\nlogits = " + c.call + "\n";
        ASSERT_TRUE(py.run(script, {"logits"}));
        const std::vector<double>& want = py.out("logits");
        // With a chunk of 6 the tokens see each other inside one batch; with a chunk of 1 every
        // earlier token must come back from the cache. Each pass makes its own context, so the
        // second starts with an empty cache.
        for (size_t chunk : {kA.size(), size_t(1)}) {
            context_ptr ctx = context(m.get());
            ASSERT_NE(ctx, nullptr);
            const auto got = decode(ctx.get(), one_seq(kA), chunk, int32_t(f.V));
            ASSERT_EQ(got.size() * f.V, want.size());
            for (size_t t = 0; t < got.size(); t++) {
                for (size_t i = 0; i < f.V; i++) {
                    // The reference is one flat array, a row of V logits per token. With V = 40,
                    // logit 5 of token 2 is at 2 * 40 + 5 = 85.
                    const double w = want[t * f.V + i];
                    // The tolerance has an absolute and a relative part. A reference logit of 10
                    // may be off by 2e-4 + 2e-3 = 2.2e-3, while one near zero still gets 2e-4.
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
    // Unlike ref_case there is no reference call here. The model is compared with itself, which
    // also covers variants for which this test file has no NumPy counterpart, such as spark2_5,
    // ricursive and murel4.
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
             // Replaces the fused QKV matrix by three separate ones. Only Q gets a bias, so the
             // case also covers a file in which K and V have none.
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
        {"maincoder", [] { return make("maincoder"); }},
        {"maion-coder", [] { return maion_coder(); }},
        {"spark2_5", [] { return spark2_5(); }},
        {"sensenova_u1", [] { return make("sensenova_u1"); }},
        {"ricursive", [] { return ricursive(); }},
        {"ricursive plain", [] { return ricursive(false); }},
        {"murel4 chunked", [] { return murel4(); }},
        {"murel4 without chunks",
         [] {
             // Overwrites the window size that the builder set and leaves the rest of the file as
             // it is, so this case differs from the one before it in a single key.
             arch_file f = murel4();
             f.akey("attention.sliding_window", uint32_t(0));
             return f;
         }},
    };
    // decode is told to read this many logits per row, so each builder in the list has to keep a
    // vocabulary of 40 tokens.
    const int32_t V = 40;
    for (const graph_case& c : cases) {
        for (bool flash : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (flash ? " flash" : ""));
            model_ptr m = load(c.file());
            // The streamed text is evaluated only when the assertion fails, so the second load
            // that fetches the refusal reason costs nothing in a passing run.
            ASSERT_NE(m, nullptr) << load_error(c.file());
            // Two contexts over one model, because each run must begin at position 0 with a cache
            // of its own. Sharing one would let the second run see the tokens of the first.
            context_ptr one = context(m.get(), flash), step = context(m.get(), flash);
            ASSERT_NE(one, nullptr);
            ASSERT_NE(step, nullptr);
            const auto a = decode(one.get(), one_seq(kA), kA.size(), V);
            const auto s = decode(step.get(), one_seq(kA), 1, V);
            ASSERT_EQ(a.size(), kA.size());
            ASSERT_EQ(s.size(), kA.size());
            for (size_t t = 0; t < a.size(); t++) {
                // Checked before the comparison, so that an infinite or NaN logit stops the test
                // with a plain cause instead of turning up as an odd difference between two runs.
                for (float x : a[t]) ASSERT_TRUE(std::isfinite(x));
                EXPECT_LT(max_abs_diff(a[t], s[t]), 2e-3) << "token " << t;
            }
            context_ptr other = context(m.get(), flash);
            std::vector<murel_token> ids = kA;
            // Only the first token changes, from 3 to 30. Tokens 1 to 5 stay as they are, so a
            // difference in row 5 must have travelled from position 0 through the layers. Equal
            // rows would mean that the model had lost its context.
            ids[0] = 30;
            const auto o = decode(other.get(), one_seq(ids), ids.size(), V);
            ASSERT_EQ(o.size(), a.size());
            EXPECT_GT(max_abs_diff(a[5], o[5]), 1e-4) << "the last logits ignore the first token";

            // The mixed run needs a context for two sequences. For the first sequence the earlier
            // result a is reused as the run on its own, so only kB has to be decoded again.
            context_ptr two = context(m.get(), flash, 2), alone = context(m.get(), flash);
            ASSERT_NE(two, nullptr);
            ASSERT_NE(alone, nullptr);
            // All 12 tokens go into a single batch. If the attention mask or the cache mixed the
            // sequences up, rows of one would depend on tokens of the other and would leave the
            // results of the separate runs.
            const std::vector<tok> mixed = interleave(kA, kB);
            const auto both = decode(two.get(), mixed, mixed.size(), V);
            expect_interleaved_as(both, a, decode(alone.get(), one_seq(kB), kB.size(), V));
        }
    }
}

// murel-embed: the murel layers without a cache give each sequence's hidden
// states alone, with or without flash attention, and no logits.
TEST_F(ArchsJZ, MurelEmbedKeepsSequencesApart) {
    model_ptr m = load(make("murel-embed"));
    ASSERT_NE(m, nullptr);
    // The row width used to cut the flat embedding buffer. It has to equal the model width of the
    // file that make builds, since nothing here reads it from the model.
    const size_t E = 32;
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "no flash");
        // Yields no rows when any step fails, and the size check after the calls reports that.
        // GoogleTest's ASSERT macros return without a value, so they cannot be used in a lambda
        // that returns rows.
        auto embed = [&](const std::vector<tok>& toks, uint32_t n_seq) {
            murel_context_params p = ctx_params(flash, n_seq, 16, OVRA_TYPE_F32);
            p.embeddings = true;
            p.pooling_type = 0;
            context_ptr c(murel_init_from_model(m.get(), p));
            std::vector<std::vector<float>> rows;
            if (!c) return rows;
            // The batch is freed directly after the decode and before the result is looked at, so
            // that no early return leaks it.
            murel_batch b = tok_batch(toks, 0, toks.size(), true);
            const int32_t r = murel_decode(c.get(), b);
            murel_batch_free(b);
            if (r != 0) return rows;
            EXPECT_EQ(murel_get_logits_ith(c.get(), 0), nullptr);
            const float* e = c->embd.data;
            if (!e) return rows;
            // Every token was flagged for output, so row i belongs to token i; token 2 occupies
            // floats 64 to 95. The rows are copied because the buffer belongs to the context,
            // which is destroyed when the lambda returns.
            for (size_t i = 0; i < toks.size(); i++) rows.emplace_back(e + i * E, e + (i + 1) * E);
            return rows;
        };
        const auto a = embed(one_seq(kA), 1), b = embed(one_seq(kB), 1);
        ASSERT_EQ(a.size(), kA.size());
        expect_interleaved_as(embed(interleave(kA, kB), 2), a, b);
        EXPECT_GT(max_abs_diff(a[5], b[5]), 1e-3);
    }
}

// maion-coder's own load checks: the routing sizes, the window and its
// pattern, the used-expert count, the head layout and the epsilon.
TEST_F(ArchsJZ, MaionCoderRefusesBrokenFiles) {
    // One deliberate change to a file that otherwise loads, and a piece of the message it must
    // produce. Matching on the message as well as on the failure shows that the intended check
    // refused the file and not some other one.
    struct refusal {
        std::function<void(arch_file&)> edit;
        const char* message;
    };
    const char* moe = "maion-coder requires a positive MoE layer step, latent size and expert count";
    const char* swa = "maion-coder requires a positive sliding window and a sliding window pattern for each layer";
    // The good file has 4 layers and 4 experts, which fixes the numbers: a pattern of 3 entries is
    // one short, 5 used experts are one too many, and 4 heads cannot be shared out over 3 KV
    // heads. Four zeros have the right length, so that case gets past the length check and reaches
    // the one for window layers.
    const std::vector<refusal> cases = {
        {[](arch_file& f) { f.akey("interleave_moe_layer_step", uint32_t(0)); }, moe},
        {[](arch_file& f) { f.akey("moe_latent_size", uint32_t(0)); }, moe},
        {[](arch_file& f) { f.akey("attention.sliding_window", uint32_t(0)); }, swa},
        {[](arch_file& f) { f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 1, 1}); }, swa},
        {[](arch_file& f) { f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{0, 0, 0, 0}); },
         "the sliding window pattern marks no window layer"},
        {[](arch_file& f) { f.akey("expert_used_count", uint32_t(0)); }, "invalid used-expert count 0"},
        {[](arch_file& f) { f.akey("expert_used_count", uint32_t(5)); },
         "invalid used-expert count 5: the model has 4 experts"},
        {[](arch_file& f) { f.akey("attention.head_count_kv", uint32_t(3)); },
         "heads are not a multiple of 3 KV heads"},
        {[](arch_file& f) { f.akey("attention.value_length", uint32_t(4)); },
         "n_embd_head == hparams.n_embd_head_k() does not hold (4, 8)"},
        {[](arch_file& f) { f.akey("rope.dimension_count", uint32_t(4)); }, "n_embd_head == n_rot does not hold (8, 4)"},
        {[](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.message);
        // The file is built again for each case, so edits do not add up and each refusal has a
        // single cause.
        arch_file f = maion_coder();
        c.edit(f);
        const std::string why = load_error(f);
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }
}

// spark2_5's window and per-layer head layout.
TEST_F(ArchsJZ, Spark25RefusesBrokenFiles) {
    struct refusal {
        std::function<void(arch_file&)> edit;
        const char* message;
    };
    // The layers differ in their head counts, 4 in layer 0 and 2 in layer 1, so the array cases
    // must name the right layer. {2, 0} is fine for layer 0 and fails in layer 1; {3, 2} fails
    // already in layer 0, as 4 is not a multiple of 3.
    const std::vector<refusal> cases = {
        {[](arch_file& f) { f.akey("attention.sliding_window", uint32_t(0)); }, "a sliding window of 0 tokens"},
        {[](arch_file& f) { f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1}); },
         "holds 1 entries for 2 layers"},
        {[](arch_file& f) { f.akey_arr("attention.head_count_kv", std::vector<uint32_t>{2, 0}); },
         "layer 1 has 2 heads and 0 KV heads"},
        {[](arch_file& f) { f.akey_arr("attention.head_count_kv", std::vector<uint32_t>{3, 2}); },
         "layer 0: 4 heads are not a multiple of 3 KV heads"},
        {[](arch_file& f) {
             // The pattern makes layer 1 the window layer, and the _swa lengths apply to window
             // layers only. Layer 1 thus gets heads of 4 while layer 0 keeps 8, the mix that the
             // message reports.
             f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{0, 1});
             f.akey("attention.key_length_swa", uint32_t(4));
             f.akey("attention.value_length_swa", uint32_t(4));
         },
         "layer 1 has heads of 4 and 4 values, layer 0 of 8 and 8"},
        {[](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.message);
        arch_file f = spark2_5();
        c.edit(f);
        const std::string why = load_error(f);
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }
}

// ricursive's load messages, the head layout and the epsilon.
TEST_F(ArchsJZ, RicursiveRefusesBrokenFiles) {
    struct refusal {
        std::function<void(arch_file&)> edit;
        const char* message;
    };
    // The good file has 5 layers. A clamp of 0 is accepted, so the layer named is the first with a
    // bad value; infinity has its own case because it passes a test for negative numbers. Rotation
    // is tied to the window layers, so a pattern without any leaves no positions, and rotation on
    // all five fails at layer 4, which has no window. Dropping a tensor from one layer makes it
    // differ from layer 0.
    const std::vector<refusal> cases = {
        {[](arch_file& f) { f.akey_arr("swiglu_clamp", std::vector<float>{0, 0, -1.0f, 0, 0}); },
         "ricursive: swiglu_clamp for layer 2 must be finite and non-negative, got -1"},
        {[](arch_file& f) { f.akey_arr("swiglu_clamp", std::vector<float>{0, 0, 0, INFINITY, 0}); },
         "ricursive: swiglu_clamp for layer 3 must be finite and non-negative, got inf"},
        {[](arch_file& f) { f.akey("attention.value_length", uint32_t(4)); },
         "ricursive: key_length and value_length must be equal"},
        {[](arch_file& f) { f.akey("attention.sliding_window", uint32_t(0)); }, "ricursive: sliding_window must be > 0"},
        {[](arch_file& f) { f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 1, 1, 0}); },
         "ricursive: sliding_window_pattern has 4 entries, expected 5"},
        {[](arch_file& f) { f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{0, 0, 0, 0, 0}); },
         "ricursive: no sliding window layer, the model would have no positional encoding"},
        {[](arch_file& f) { f.akey_arr("attention.rope_pattern", std::vector<uint32_t>{1, 1, 1, 1, 1}); },
         "ricursive: layer 4 has RoPE but no sliding window"},
        {[](arch_file& f) { f.drop("blk.3.attn_gate.weight"); },
         "ricursive: attn_gate must be present in all layers or in none (layers 0 and 3 differ)"},
        {[](arch_file& f) { f.drop("blk.2.attn_vres_lambda.weight"); },
         "ricursive: attn_vres_lambda must be present in all layers or in none (layers 0 and 2 differ)"},
        {[](arch_file& f) { f.akey("attention.head_count_kv", uint32_t(3)); }, "heads are not a multiple of 3 KV heads"},
        {[](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.message);
        arch_file f = ricursive();
        c.edit(f);
        const std::string why = load_error(f);
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }
}

// Files the loaders refuse, with the message that names the fault.
TEST_F(ArchsJZ, LoadersRefuseBrokenFiles) {
    // As in the tests above, with the architecture added because the list runs over many builders.
    struct refusal {
        const char* arch;
        std::function<void(arch_file&)> edit;
        const char* message;
    };
    // Returns an edit that sets the given epsilon key to zero. The key is captured as a pointer,
    // which stays valid because the callers pass string literals.
    auto eps0 = [](const char* key) { return [key](arch_file& f) { f.akey(key, 0.0f); }; };
    auto heads_3 = [](arch_file& f) { f.akey("attention.head_count_kv", uint32_t(3)); };
    // Changes the value length alone, so that it disagrees with the key length of 8. The width
    // edit below changes both together; that passes the equality check and fails the next one,
    // because 4 heads of 4 make 16 and not the model width of 32.
    auto head_size = [](arch_file& f) { f.akey("attention.value_length", uint32_t(4)); };
    auto width = [](arch_file& f) {
        f.akey("attention.key_length", uint32_t(4));
        f.akey("attention.value_length", uint32_t(4));
    };
    auto rot = [](arch_file& f) { f.akey("rope.dimension_count", uint32_t(4)); };
    // These two are static so that the lambdas in the list can use them without a capture, as they
    // could not with an ordinary local pointer.
    static const char* const ln = "attention.layer_norm_epsilon";
    static const char* const rms = "attention.layer_norm_rms_epsilon";
    // An epsilon of zero and one that is negative or NaN get different messages: zero is reported
    // as not positive, the others as an invalid value of the named key. The cases keep both paths
    // covered. For the logit scale, infinity and NaN are separate cases as well.
    const std::vector<refusal> cases = {
        {"stablelm", eps0(ln), "the layer norm epsilon must be a positive number"},
        {"stablelm", heads_3, "heads are not a multiple of 3 KV heads"},
        {"stablelm", width, "n_embd 32 is not divisible into 4 heads of 4"},
        {"stablelm", head_size, "n_embd_head == hparams.n_embd_head_k() does not hold (4, 8)"},
        {"starcoder", eps0(ln), "the layer norm epsilon must be a positive number"},
        {"starcoder", heads_3, "heads are not a multiple of 3 KV heads"},
        {"starcoder", head_size, "n_embd_head == hparams.n_embd_head_k() does not hold (4, 8)"},
        {"starcoder2", [](arch_file& f) { f.akey(ln, NAN); },
         "starcoder2.attention.layer_norm_epsilon has invalid value"},
        {"starcoder2", rot, "n_embd_head == n_rot does not hold (8, 4)"},
        {"starcoder2", width, "n_embd 32 is not divisible into 4 heads of 4"},
        {"xverse", width, "n_embd 32 is not divisible into 4 heads of 4"},
        {"xverse", rot, "n_embd_head == n_rot does not hold (8, 4)"},
        {"xverse", eps0(rms), "the RMS norm epsilon must be a positive number"},
        {"seed_oss", eps0(rms), "the RMS norm epsilon must be a positive number"},
        {"seed_oss", heads_3, "heads are not a multiple of 3 KV heads"},
        {"seed_oss", rot, "n_embd_head == n_rot does not hold (8, 4)"},
        {"smollm3", [](arch_file& f) { f.akey(rms, -1.0f); },
         "smollm3.attention.layer_norm_rms_epsilon has invalid value"},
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
        {"murel4", [](arch_file& f) { f.akey("expert_count", uint32_t(0)); f.akey("expert_used_count", uint32_t(0)); },
         "murel4 model cannot have zero experts"},
        {"murel4", heads_3, "heads are not a multiple of 3 KV heads"},
        {"sensenova_u1", eps0(rms), "the RMS norm epsilon must be a positive number"},
        {"sensenova_u1",
         [](arch_file& f) {
             // Key and value lengths stay equal, so the part of the check about equal sizes holds.
             // What fails is the division: 6 leaves a remainder of 2 when divided by four.
             f.akey("attention.key_length", uint32_t(6));
             f.akey("attention.value_length", uint32_t(6));
         },
         "SenseNova U1 requires equal Q/K/V head sizes divisible by four"},
        {"murel4", eps0(rms), "the RMS norm epsilon must be a positive number"},
        {"maincoder", heads_3, "heads are not a multiple of 3 KV heads"},
        {"maincoder", head_size, "n_embd_head == hparams.n_embd_head_k() does not hold (4, 8)"},
        {"maincoder", rot, "n_embd_head == n_rot does not hold (8, 4)"},
        {"maincoder", eps0(rms), "the RMS norm epsilon must be a positive number"},
        {"murel", eps0(rms), "the RMS norm epsilon must be a positive number"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(std::string(c.arch) + ": " + c.message);
        // murel4 has a builder of its own, so it is picked by name; the other architectures in the
        // list go through make.
        arch_file f = std::string(c.arch) == "murel4" ? murel4() : make(c.arch);
        c.edit(f);
        const std::string why = load_error(f);
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }
}

// starcoder's learned positions end with the table: a decode at a later
// position fails with a message and reads nothing; the context stays usable.
TEST_F(ArchsJZ, StarcoderRefusesPositionsBeyondItsTable) {
    // The context length and the position table are cut to 8 together, so that the file agrees
    // with itself and loads. Valid positions are then 0 to 7.
    arch_file f = make("starcoder");
    f.ctx = 8;
    f.akey("context_length", f.ctx);
    f.tensors["position_embd.weight"] = {f.e, 8};
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    context_ptr c = context(m.get());
    ASSERT_NE(c, nullptr);
    quiet.lines.clear();
    // Position 7 is the last one with a row and 8 the first without. Both are in one batch, so the
    // good token does not save the request.
    std::vector<tok> far = {{3, 7, 0}, {5, 8, 0}};
    murel_batch b = tok_batch(far, 0, far.size(), true);
    // An EXPECT, because an ASSERT would return from the test on failure and skip the free on the
    // next line.
    EXPECT_NE(murel_decode(c.get(), b), 0);
    murel_batch_free(b);
    EXPECT_TRUE(logged("position 8 has no row in \"position_embd\", which holds 8 positions"));
    // Empties the cache, so that the decode below can start again at position 0 whatever the
    // refused batch left behind.
    murel_memory_clear(murel_get_memory(c.get()), true);
    const auto ok = decode(c.get(), one_seq({3, 17, 5}), 3, int32_t(f.V));
    EXPECT_EQ(ok.size(), 3u);
}

namespace {

// Encodes the tokens (seq ids alongside) in one batch; every row is an output.
int32_t encode(murel_context* c, const std::vector<tok>& toks) {
    // The batch made by the library is needed only for its header, which fits this context. The
    // header is copied into a local batch and the original is freed at once, before any entry is
    // added.
    murel_batch_ext* init = murel_batch_ext_init(c);
    if (!init) return -1;
    murel_batch_ext ext;
    ext.header = init->header;
    murel_batch_ext_free(init);
    for (const tok& t : toks) {
        murel_batch_ext_entry e;
        e.token = t.id;
        e.pos[0] = t.pos;
        e.seq_ids = {t.seq};
        e.output = true;
        ext.entries.push_back(e);
    }
    // The second argument picks the direction: 0 encodes here, while decode_typed further down
    // passes 1 to decode.
    return murel_process(c, 0, &ext);
}

// A T5 context with one cache shared by the sequences, so that a batch can hold tokens of two
// sequences at once, as the sequence test below needs.
context_ptr t5_context(murel_model* m, bool flash, uint32_t n_seq) {
    murel_context_params p = ctx_params(flash, n_seq, 16, OVRA_TYPE_F32);
    p.kv_unified = true;
    return context_ptr(murel_init_from_model(m, p));
}

// The decoder input has 4 tokens against the 6 of the encoder input, so code that took one length
// for the other would show up in the row counts.
const std::vector<murel_token> kDec = {0, 7, 3, 12};

}  // namespace

// t5 against NumPy: the encoder rows it stores (bidirectional buckets) and
// the decoder's logits (causal buckets over the cache, cross attention over
// the stored rows), in one decoder batch and token by token; gated GELU and
// ReLU blocks; later layers reuse layer 0's bias tables.
TEST_F(ArchsJZ, T5MatchesNumPy) {
    for (bool relu : {false, true}) {
        SCOPED_TRACE(relu ? "relu" : "gated gelu");
        // The first argument asks for the full model with a decoder; t5(false) builds the encoder
        // alone. The second selects the ReLU block in place of the gated GELU.
        arch_file f = t5(true, relu);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        numpy_ref::session py;
        std::string script = put_weights(py, f);
        // One call returns the encoder rows and the decoder logits, so both checks below come from
        // the same reference run. The sizes are literals and must follow those of the t5 builder.
        script += "enc, logits = archs_jz_ref.t5(W, " + py_tokens(kA) + ", " + py_tokens(kDec) +
                  ", 2, 2, 4, 8, 1e-5, 8)\n";
        ASSERT_TRUE(py.run(script, {"enc", "logits"}));
        const std::vector<double>& want_enc = py.out("enc");
        const std::vector<double>& want = py.out("logits");
        for (size_t chunk : {kDec.size(), size_t(1)}) {
            context_ptr c = t5_context(m.get(), false, 1);
            ASSERT_NE(c, nullptr);
            // The encode has to come before the decode, since cross attention reads the rows it
            // stores in the context. Checking those rows first tells an encoder error from a
            // decoder error.
            ASSERT_EQ(encode(c.get(), one_seq(kA)), 0);
            ASSERT_EQ(c->cross.v_embd.size(), want_enc.size());
            for (size_t i = 0; i < want_enc.size(); i++) {
                ASSERT_NEAR(c->cross.v_embd[i], want_enc[i], 1e-4 + 1e-4 * std::fabs(want_enc[i])) << i;
            }
            const auto got = decode(c.get(), one_seq(kDec), chunk, int32_t(f.V));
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

// Two sequences encoded in one batch and decoded together: each decoder
// token sees only its own sequence's encoder rows and cache, as if alone.
TEST_F(ArchsJZ, T5SequencesSeeOnlyTheirOwnEncoderRows) {
    model_ptr m = load(t5());
    ASSERT_NE(m, nullptr);
    const int32_t V = 40;
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "no flash");
        // Encodes one source and then decodes token by token, whereas the joint run below decodes
        // everything in one batch. The comparison therefore covers batching as well as the
        // separation of the sequences.
        auto alone = [&](const std::vector<murel_token>& src) {
            context_ptr c = t5_context(m.get(), flash, 1);
            EXPECT_EQ(encode(c.get(), one_seq(src)), 0);
            return decode(c.get(), one_seq(kDec), 1, V);
        };
        const auto a = alone(kA), b = alone(kB);
        ASSERT_EQ(a.size(), kDec.size());
        ASSERT_EQ(b.size(), kDec.size());
        // Both runs feed the same decoder tokens, so their last rows can differ only through the
        // encoder rows.
        EXPECT_GT(max_abs_diff(a.back(), b.back()), 1e-3) << "the decoder ignores the encoder rows";
        context_ptr two = t5_context(m.get(), flash, 2);
        ASSERT_NE(two, nullptr);
        // The sources stand one after the other in the encoder batch, while the decoder tokens are
        // interleaved. The order of the rows thus gives no hint, and each decoder token has to
        // find its encoder rows by sequence id.
        std::vector<tok> src = one_seq(kA), second = one_seq(kB, 1);
        src.insert(src.end(), second.begin(), second.end());
        ASSERT_EQ(encode(two.get(), src), 0);
        // The same tokens twice; apart from the sequence id nothing distinguishes the two streams.
        const std::vector<tok> dec = interleave(kDec, kDec);
        expect_interleaved_as(decode(two.get(), dec, dec.size(), V), a, b);
    }
}

// t5encoder: two sequences in one batch give each one's rows alone, with and
// without flash attention; the rows are finite and follow the input.
TEST_F(ArchsJZ, T5EncoderKeepsSequencesApart) {
    model_ptr m = load(t5(false));
    ASSERT_NE(m, nullptr);
    const size_t E = 32;
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "no flash");
        // Takes the rows from the context's embedding buffer, where the full model's test reads
        // them from the cross-attention store. The conditions are tested in order, so a context
        // that could not be created is not used; any failure gives an empty list, which the size
        // check catches.
        auto rows = [&](const std::vector<tok>& toks, uint32_t n_seq) {
            murel_context_params p = ctx_params(flash, n_seq, 16, OVRA_TYPE_F32);
            p.embeddings = true;
            p.pooling_type = 0;
            context_ptr c(murel_init_from_model(m.get(), p));
            std::vector<std::vector<float>> out;
            if (!c || encode(c.get(), toks) != 0 || !c->embd.data) return out;
            for (size_t i = 0; i < toks.size(); i++) out.emplace_back(c->embd.data + i * E, c->embd.data + (i + 1) * E);
            return out;
        };
        const auto a = rows(one_seq(kA), 1), b = rows(one_seq(kB), 1);
        ASSERT_EQ(a.size(), kA.size());
        expect_interleaved_as(rows(interleave(kA, kB), 2), a, b);
        EXPECT_GT(max_abs_diff(a[0], b[0]), 1e-3);
    }
}

// The t5 files the loader refuses, and the requests the model cannot serve:
// a decode before any encode and a next-token-prediction context.
TEST_F(ArchsJZ, T5RefusesBrokenFilesAndRequests) {
    struct refusal {
        std::function<void(arch_file&)> edit;
        const char* message;
    };
    // Several values sit right at a limit: ids run from 0 to 39, so 40 is the first outside, and
    // 513 decoder blocks are one more than the records hold. Two KV heads would divide 4 heads
    // evenly, yet t5 is refused with them. The tensor names are matched with their quotes, so the
    // whole name must appear.
    const std::vector<refusal> cases = {
        {[](arch_file& f) { f.drop("enc.blk.0.attn_rel_b.weight"); }, "\"enc.blk.0.attn_rel_b.weight\""},
        {[](arch_file& f) { f.drop("dec.blk.0.attn_rel_b.weight"); }, "\"dec.blk.0.attn_rel_b.weight\""},
        {[](arch_file& f) { f.akey("attention.relative_buckets_count", uint32_t(0)); },
         "0 relative-position buckets, at least 2 needed"},
        {[](arch_file& f) { f.akey("attention.relative_buckets_count", uint32_t(1)); },
         "1 relative-position buckets, at least 2 needed"},
        {[](arch_file& f) { f.akey("decoder_start_token_id", int32_t(40)); },
         "decoder start token 40 lies outside the vocabulary of 40 tokens"},
        {[](arch_file& f) { f.akey("decoder_block_count", uint32_t(513)); },
         "513 decoder blocks, the layer records hold 1 to 512"},
        {[](arch_file& f) { f.akey("attention.head_count_kv", uint32_t(2)); }, "4 heads over 2 KV heads"},
        {[](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.message);
        arch_file f = t5();
        c.edit(f);
        const std::string why = load_error(f);
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }
    {
        // The same fault in an encoder-only file, which takes its own path through the builder and
        // must be refused too.
        arch_file f = t5(false);
        f.drop("enc.blk.0.attn_rel_b.weight");
        EXPECT_NE(load_error(f).find("\"enc.blk.0.attn_rel_b.weight\""), std::string::npos);
    }

    model_ptr m = load(t5());
    ASSERT_NE(m, nullptr);
    context_ptr c = t5_context(m.get(), false, 1);
    ASSERT_NE(c, nullptr);
    // The file loads from here on; what is tested now is what the model answers to requests that
    // come in the wrong order.
    quiet.lines.clear();
    murel_batch b = tok_batch(one_seq(kDec), 0, kDec.size(), true);
    EXPECT_NE(murel_decode(c.get(), b), 0);
    murel_batch_free(b);
    EXPECT_TRUE(logged("murel_encode must be called first"));
    // The same context then encodes and decodes the same tokens, which shows that the refused
    // decode left it usable.
    ASSERT_EQ(encode(c.get(), one_seq(kA)), 0);
    EXPECT_EQ(decode(c.get(), one_seq(kDec), kDec.size(), 40).size(), kDec.size());

    // A next-token-prediction context is refused: t5 has no such layers.
    murel_context_params p = ctx_params(false, 1, 16, OVRA_TYPE_F32);
    p.ctx_type = 1;
    // Cleared again, so that the message must come from this attempt to create a context.
    quiet.lines.clear();
    EXPECT_EQ(context_ptr(murel_init_from_model(m.get(), p)), nullptr);
    EXPECT_TRUE(logged("context type MTP requested but model doesn't contain MTP layers"));
}

namespace {

// The rows a memoryless model returns for the tokens whose flag is set (each
// found through the context's row map), empty on failure.
std::vector<std::vector<float>> embed_rows(murel_model* m, const std::vector<tok>& toks,
                                           const std::vector<bool>& wanted, bool flash, size_t width) {
    // Made for two sequences, so that single and mixed batches can use the same helper. width is
    // the length of one output row, which is not the model width for every model: wavtokenizer
    // gives rows of 24.
    murel_context_params p = ctx_params(flash, 2, 16, OVRA_TYPE_F32);
    p.embeddings = true;
    p.pooling_type = 0;
    context_ptr c(murel_init_from_model(m, p));
    std::vector<std::vector<float>> out;
    if (!c) return out;
    murel_batch b = tok_batch(toks, 0, toks.size(), true);
    // Sets the output flag of each token anew. An empty wanted list asks for all of them.
    for (size_t i = 0; i < toks.size(); i++) b.logits[i] = wanted.empty() || wanted[i];
    const int32_t r = murel_decode(c.get(), b);
    murel_batch_free(b);
    if (r != 0 || !c->embd.data) return out;
    for (size_t i = 0; i < toks.size(); i++) {
        if (!wanted.empty() && !wanted[i]) continue;
        // When some tokens are not flagged, a token's row number need not be its place in the
        // batch, so the context's map is asked. A wanted token without a row makes the whole
        // result empty, and the caller's size check then fails.
        const int32_t row = c->output_ids[i];
        if (row < 0) return {};
        out.emplace_back(c->embd.data + size_t(row) * width, c->embd.data + size_t(row + 1) * width);
    }
    return out;
}

}  // namespace

// wavtokenizer-dec against NumPy: the six posnet blocks (residual, attention,
// the closing group norm), ConvNeXt blocks, and a posnet of none; a call
// asking for some tokens gets exactly their rows; flash attention has no say.
TEST_F(ArchsJZ, WavtokenizerMatchesNumPy) {
    // The two block counts run the same test with the whole posnet and with none, so the path
    // around it is compared with NumPy as well.
    for (uint32_t n_posnet : {6u, 0u}) {
        SCOPED_TRACE(n_posnet);
        arch_file f = wavtokenizer(n_posnet);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        numpy_ref::session py;
        const std::string script = put_weights(py, f) + "rows = archs_jz_ref.wavtokenizer(W, " + py_tokens(kA) +
                                   ", " + std::to_string(n_posnet) + ", 2, 4, 1e-5, 1e-6)\n";
        ASSERT_TRUE(py.run(script, {"rows"}));
        const std::vector<double>& want = py.out("rows");
        // 6 tokens with 24 values each make 144. Checking this first keeps the indexing below
        // inside the reference array.
        ASSERT_EQ(want.size(), kA.size() * 24);
        for (bool flash : {false, true}) {
            const auto all = embed_rows(m.get(), one_seq(kA), {}, flash, 24);
            ASSERT_EQ(all.size(), kA.size());
            for (size_t t = 0; t < all.size(); t++) {
                for (size_t i = 0; i < 24; i++) {
                    ASSERT_NEAR(all[t][i], want[t * 24 + i], 1e-3 + 1e-3 * std::fabs(want[t * 24 + i])) << t;
                }
            }
            // Tokens 1 and 4 are asked for, so the two rows must equal rows 1 and 4 of the full
            // run. Both come from the same computation on the same tokens, hence the much tighter
            // limit than against NumPy.
            const auto some = embed_rows(m.get(), one_seq(kA), {false, true, false, false, true, false}, flash, 24);
            ASSERT_EQ(some.size(), 2u);
            EXPECT_LT(max_abs_diff(some[0], all[1]), 1e-5);
            EXPECT_LT(max_abs_diff(some[1], all[4]), 1e-5);
        }
    }
}

// Its convolutions run along the batch: two sequences in one batch are
// refused with a message, and the context then serves each alone.
TEST_F(ArchsJZ, WavtokenizerRefusesBatchesOfSeveralSequences) {
    model_ptr m = load(wavtokenizer());
    ASSERT_NE(m, nullptr);
    // The context itself allows two sequences, so the refusal must come from the model's own check
    // and not from a limit of the context.
    murel_context_params p = ctx_params(false, 2, 16, OVRA_TYPE_F32);
    p.embeddings = true;
    p.pooling_type = 0;
    context_ptr c(murel_init_from_model(m.get(), p));
    ASSERT_NE(c, nullptr);
    const std::vector<tok> mixed = interleave(kA, kB);
    quiet.lines.clear();
    murel_batch b = tok_batch(mixed, 0, mixed.size(), true);
    EXPECT_NE(murel_decode(c.get(), b), 0);
    murel_batch_free(b);
    EXPECT_TRUE(logged("a batch holds the tokens of one sequence, this one holds 2"));
    // Each prompt goes through the same context on its own, kA as sequence 0 and kB as sequence 1.
    // This shows that the refusal left nothing behind and that the sequence id itself is no
    // obstacle.
    for (const auto* ids : {&kA, &kB}) {
        b = tok_batch(one_seq(*ids, ids == &kA ? 0 : 1), 0, ids->size(), true);
        EXPECT_EQ(murel_decode(c.get(), b), 0);
        murel_batch_free(b);
        for (size_t i = 0; i < 24 * ids->size(); i++) ASSERT_TRUE(std::isfinite(c->embd.data[i]));
    }
}

// Each case makes one change to a file that loads. The posnet is 32 wide, so 3 groups leave a
// remainder of 2; 0 has a case of its own because a remainder by zero cannot be taken. The builder
// is used with 6 posnet blocks elsewhere, and block 7 has no known kind.
TEST_F(ArchsJZ, WavtokenizerRefusesBrokenFiles) {
    struct refusal {
        std::function<void(arch_file&)> edit;
        const char* message;
    };
    const std::vector<refusal> cases = {
        {[](arch_file& f) { f.akey("convnext.embedding_length", uint32_t(16)); },
         "hparams.posnet.n_embd == hparams.convnext.n_embd"},
        {[](arch_file& f) { f.akey("posnet.block_count", uint32_t(7)); }, "unknown posnet layer"},
        {[](arch_file& f) { f.akey("attention.group_norm_groups", uint32_t(0)); },
         "0 norm groups do not divide the posnet width 32"},
        {[](arch_file& f) { f.akey("attention.group_norm_groups", uint32_t(3)); },
         "3 norm groups do not divide the posnet width 32"},
        {[](arch_file& f) { f.akey("attention.group_norm_epsilon", 0.0f); },
         "the group norm epsilon must be a positive number"},
        {[](arch_file& f) { f.akey("attention.layer_norm_epsilon", 0.0f); },
         "the layer norm epsilon must be a positive number"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.message);
        arch_file f = wavtokenizer();
        c.edit(f);
        const std::string why = load_error(f);
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }
}

namespace {

// A plain Python list, where py_tokens gives an array; callers that need an array or another
// number type wrap it in the script.
std::string py_list(const std::vector<int>& v) {
    std::ostringstream s;
    s << "[";
    for (int x : v) s << x << ",";
    s << "]";
    return s.str();
}

// Logits of every token of one batch through a context without memory.
std::vector<std::vector<float>> batch_logits(murel_model* m, const std::vector<tok>& toks, bool flash) {
    context_ptr c(murel_init_from_model(m, ctx_params(flash, 2, 16, OVRA_TYPE_F32)));
    std::vector<std::vector<float>> out;
    if (!c) return out;
    murel_batch b = tok_batch(toks, 0, toks.size(), true);
    const int32_t r = murel_decode(c.get(), b);
    murel_batch_free(b);
    if (r != 0) return out;
    for (size_t i = 0; i < toks.size(); i++) {
        // Asked by place in the batch, with every token flagged. The pointer leads into the
        // context's memory, so the 40 values are copied before the context is destroyed. One
        // absent row empties the whole result.
        const float* l = murel_get_logits_ith(c.get(), int32_t(i));
        if (!l) return {};
        out.emplace_back(l, l + 40);
    }
    return out;
}

}  // namespace

// tiny-voca over one batch of two sequences with a repeated position (the
// later row feeds the convolution) and kokoro with E < n_embd, run twice
// through layer 0's weights, against NumPy: the rows and the tied logits.
TEST_F(ArchsJZ, SpeechEncodersMatchNumPy) {
    // Each entry is token, position, sequence. Sequence 0 has the positions 0, 1, 2, 2, 3 and
    // sequence 1 has 0, 1, 2. Tokens 5 and 29 share position 2 of sequence 0, and 29 is the later
    // one.
    const std::vector<tok> batch = {{3, 0, 0}, {8, 0, 1}, {17, 1, 0}, {30, 1, 1}, {5, 2, 0},
                                    {1, 2, 1}, {29, 2, 0}, {11, 3, 0}};
    for (const char* a : {"tiny-voca", "kokoro"}) {
        SCOPED_TRACE(a);
        const bool tv = std::string(a) == "tiny-voca";
        arch_file f = speech(a);
        f.akey("attention.causal", false);
        f.akey("rope.freq_base", 10000.0f);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        // tiny-voca gets the mixed batch with the repeated position. The kokoro reference takes
        // ids alone, without positions or sequences, so it gets one plain sequence that starts at
        // 0.
        const std::vector<tok> toks = tv ? batch : one_seq(kA);
        std::vector<int> ids, pos, seqs;
        for (const tok& t : toks) {
            ids.push_back(t.id);
            pos.push_back(t.pos);
            seqs.push_back(t.seq);
        }
        numpy_ref::session py;
        std::string script = put_weights(py, f) + "rows, logits = ";
        script += tv ? "archs_jz_ref.tiny_voca(W, " + py_list(ids) + ", " + py_list(pos) + ", " + py_list(seqs) +
                           ", 2, 4, 2, 8, 1e-5, 10000.0)\n"
                     : "archs_jz_ref.kokoro(W, " + py_list(ids) + ", 2, 2, 8, 1e-5)\n";
        ASSERT_TRUE(py.run(script, {"rows", "logits"}));
        const std::vector<double>& want_rows = py.out("rows");
        const std::vector<double>& want = py.out("logits");
        // Rows and logits come from two separate contexts, one with embeddings turned on and one
        // without, and both are held against the same reference run.
        const auto rows = embed_rows(m.get(), toks, {}, false, 32);
        const auto logits = batch_logits(m.get(), toks, false);
        ASSERT_EQ(rows.size() * 32, want_rows.size());
        ASSERT_EQ(logits.size() * 40, want.size());
        for (size_t t = 0; t < toks.size(); t++) {
            for (size_t i = 0; i < 32; i++) {
                const double w = want_rows[t * 32 + i];
                ASSERT_NEAR(rows[t][i], w, 2e-4 + 2e-4 * std::fabs(w)) << "row " << t;
            }
            for (size_t i = 0; i < 40; i++) {
                const double w = want[t * 40 + i];
                ASSERT_NEAR(logits[t][i], w, 2e-4 + 2e-4 * std::fabs(w)) << "logits " << t;
            }
        }
    }
}

// Two sequences in one batch against each alone (nothing crosses, also not
// through tiny-voca's convolution), flash attention on and off; the logits
// are finite and follow the input.
TEST_F(ArchsJZ, SpeechEncodersKeepSequencesApart) {
    for (const char* a : {"tiny-voca", "kokoro"}) {
        model_ptr m = load(speech(a));
        ASSERT_NE(m, nullptr);
        for (bool flash : {false, true}) {
            SCOPED_TRACE(std::string(a) + (flash ? " flash" : ""));
            // Both prompts run on their own as sequence 0, though kB has another id in the mixed
            // batch, so the results must not depend on the sequence number either.
            const auto x = batch_logits(m.get(), one_seq(kA), flash), y = batch_logits(m.get(), one_seq(kB), flash);
            ASSERT_EQ(x.size(), kA.size());
            expect_interleaved_as(batch_logits(m.get(), interleave(kA, kB), flash), x, y);
            EXPECT_GT(max_abs_diff(x[0], y[0]), 1e-3);
        }
    }
}

// The speech encoders' refused files, and kokoro's positions past its table.
TEST_F(ArchsJZ, SpeechEncodersRefuseBrokenFilesAndPositions) {
    struct refusal {
        const char* arch;
        std::function<void(arch_file&)> edit;
        const char* message;
    };
    auto eps0 = [](arch_file& f) { f.akey("attention.layer_norm_epsilon", 0.0f); };
    auto heads_3 = [](arch_file& f) { f.akey("attention.head_count_kv", uint32_t(3)); };
    auto width = [](arch_file& f) {
        f.akey("attention.key_length", uint32_t(4));
        f.akey("attention.value_length", uint32_t(4));
    };
    // The position table may be narrower than the model but not wider, so 40 against a width of 32
    // is refused. The width edit shrinks key and value lengths together, which leaves 4 heads of 4
    // that do not fill 32.
    const std::vector<refusal> cases = {
        {"kokoro", [](arch_file& f) { f.tensors["position_embd.weight"] = {40, f.ctx}; },
         "\"position_embd.weight\" is 40 wide, not 1 to n_embd 32"},
        {"kokoro", eps0, "the layer norm epsilon must be a positive number"},
        {"kokoro", heads_3, "heads are not a multiple of 3 KV heads"},
        {"kokoro", width, "n_embd 32 is not divisible into 4 heads of 4"},
        {"tiny-voca", eps0, "the layer norm epsilon must be a positive number"},
        {"tiny-voca", heads_3, "heads are not a multiple of 3 KV heads"},
        {"tiny-voca", width, "n_embd 32 is not divisible into 4 heads of 4"},
        {"tiny-voca", [](arch_file& f) { f.akey("rope.dimension_count", uint32_t(4)); },
         "n_embd_head == n_rot does not hold (8, 4)"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(std::string(c.arch) + ": " + c.message);
        arch_file f = speech(c.arch);
        c.edit(f);
        const std::string why = load_error(f);
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }
    model_ptr m = load(speech("kokoro"));
    ASSERT_NE(m, nullptr);
    context_ptr c(murel_init_from_model(m.get(), ctx_params(false, 1, 16, OVRA_TYPE_F32)));
    ASSERT_NE(c, nullptr);
    quiet.lines.clear();
    // The table holds positions 0 to 63, so the first token is the last valid one and the second
    // is one past the end.
    const std::vector<tok> far = {{3, 63, 0}, {5, 64, 0}};
    murel_batch b = tok_batch(far, 0, far.size(), true);
    EXPECT_NE(murel_decode(c.get(), b), 0);
    murel_batch_free(b);
    EXPECT_TRUE(logged("position 64 has no row in \"position_embd\", which holds 64 positions"));
    // No cache has to be cleared before this decode, unlike in the starcoder test, because the
    // encoder keeps nothing from one batch to the next.
    b = tok_batch(one_seq(kA), 0, kA.size(), true);
    EXPECT_EQ(murel_decode(c.get(), b), 0);
    murel_batch_free(b);
    EXPECT_NE(murel_get_logits_ith(c.get(), 5), nullptr);
}

namespace {

// A token with the type that marks its part in a decision request. The flag has a default, so
// entries built from four values are outputs.
struct typed_tok {
    murel_token id;
    murel_pos pos;
    murel_seq_id seq;
    int32_t type;
    bool output = true;
};

// Decodes one typed batch through the extended-batch entry point.
int32_t decode_typed(murel_context* c, const std::vector<typed_tok>& toks, bool with_types = true) {
    murel_batch_ext* init = murel_batch_ext_init(c);
    if (!init) return -1;
    murel_batch_ext ext;
    ext.header = init->header;
    murel_batch_ext_free(init);
    for (const typed_tok& t : toks) {
        murel_batch_ext_entry e;
        e.token = t.id;
        e.pos[0] = t.pos;
        e.seq_ids = {t.seq};
        e.output = t.output;
        e.type = with_types ? t.type : 0;
        ext.entries.push_back(e);
    }
    return murel_process(c, 1, &ext);
}

// Makes a one-sequence request from a list of types. The tokens repeat kA when the list is longer:
// with 7 types the last token is kA[6 % 6] = 3, at position 6.
std::vector<typed_tok> typed(const std::vector<int32_t>& types) {
    std::vector<typed_tok> t;
    for (size_t i = 0; i < types.size(); i++) t.push_back({kA[i % kA.size()], murel_pos(i), 0, types[i]});
    return t;
}

context_ptr decision_context(murel_model* m, bool embeddings = true) {
    murel_context_params p = ctx_params(false, 2, 16, OVRA_TYPE_F32);
    p.embeddings = embeddings;
    p.pooling_type = 0;
    p.kv_unified = true;  // one micro-batch may then carry several sequences
    return context_ptr(murel_init_from_model(m, p));
}

}  // namespace

// A valid request of two option spans (types 1 1 0 4 4 0 4): the scores of
// output rows 4 and 6 against row 1 match NumPy's head over the qwen3 body;
// the rows past the options hold 0.
TEST_F(ArchsJZ, Decision2ScoresOptionsAsNumPy) {
    arch_file f = decision2();
    f.akey("rope.freq_base", 10000.0f);
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    context_ptr c = decision_context(m.get());
    ASSERT_NE(c, nullptr);
    // Type 1 marks the question and 4 an option, and neighbours of equal type form a span that is
    // scored at its last token. The question covers tokens 0 and 1, the first option 3 and 4, the
    // second token 6, which gives the rows 1, 4 and 6 in the reference call.
    const std::vector<typed_tok> req = typed({1, 1, 0, 4, 4, 0, 4});
    ASSERT_EQ(decode_typed(c.get(), req), 0);
    std::vector<murel_token> ids;
    for (const typed_tok& t : req) ids.push_back(t.id);
    numpy_ref::session py;
    // The reference decoder ends with the output matrix, so an identity matrix in its place lets
    // the hidden states through unchanged. This is done in a copy of the dict, which leaves W as
    // loaded for the scoring call.
    std::string script = put_weights(py, f);
    // The body's normed hidden states through an identity head.
    script += "W2 = dict(W)\nW2['output.weight'] = np.eye(32)\n"
              "h = archs_ref.dense_decoder(W2, " + py_tokens(ids) + ", 2, 4, 2, 8, 1e-5, 10000.0, qk_norm='head')[:, :32]\n"
              "scores = archs_jz_ref.decision_scores(W, h, 1, [4, 6], 1e-5)\n";
    ASSERT_TRUE(py.run(script, {"scores"}));
    const std::vector<double>& want = py.out("scores");
    ASSERT_EQ(want.size(), 2u);
    // The scores stand at the front of the buffer in the order of the options, not at the rows of
    // the option tokens.
    const float* got = c->embd.data;
    ASSERT_NE(got, nullptr);
    for (size_t i = 0; i < 2; i++) EXPECT_NEAR(got[i], want[i], 2e-4 + 2e-4 * std::fabs(want[i])) << i;
    for (size_t i = 2; i < req.size(); i++) EXPECT_EQ(got[i], 0.0f) << i;
}

// Malformed requests are refused with a message naming the fault, return no
// scores, and leave the context serving a valid request; files without the
// head, with a head of width 0 or a zero epsilon do not load.
TEST_F(ArchsJZ, Decision2RefusesMalformedRequestsAndFiles) {
    model_ptr m = load(decision2());
    ASSERT_NE(m, nullptr);
    struct bad_request {
        std::vector<typed_tok> toks;
        bool with_types;
        bool embeddings;
        const char* message;
    };
    std::vector<typed_tok> two_seqs = typed({1, 4, 1, 4});
    two_seqs[2].seq = two_seqs[3].seq = 1;
    two_seqs[2].pos = two_seqs[3].pos = 0;
    // The last option span ends on this token, and its row is the one the score would be read
    // from.
    std::vector<typed_tok> unflagged = typed({1, 4, 4});
    unflagged[2].output = false;
    // Types 1 and 2 both count as question marks, and a change of type starts a new span, so {1,
    // 2, 4} has two question spans even though nothing stands between them. {0, 4, 4, 0} has
    // options but no question, {1, 1, 0} a question but no options.
    const std::vector<bad_request> cases = {
        {typed({1, 4, 4}), false, true, "the batch carries no token types"},
        {typed({1, 0, 2, 4}), true, true, "the request marks 2 question spans, not one"},
        {typed({1, 2, 4}), true, true, "the request marks 2 question spans, not one"},
        {typed({0, 4, 4, 0}), true, true, "the request marks 0 question spans, not one"},
        {typed({1, 1, 0}), true, true, "the request marks no option span"},
        {unflagged, true, false, "ends on a token not flagged for output"},
        {two_seqs, true, true, "the request spans 2 sequences, not one"},
        {typed({1, 7, 4}), true, true, "token 1 has the unknown type 7"},
    };
    for (const bad_request& r : cases) {
        SCOPED_TRACE(r.message);
        context_ptr c = decision_context(m.get(), r.embeddings);
        ASSERT_NE(c, nullptr);
        quiet.lines.clear();
        EXPECT_NE(decode_typed(c.get(), r.toks, r.with_types), 0);
        EXPECT_TRUE(logged(r.message));
        murel_memory_clear(murel_get_memory(c.get()), true);
        // The valid request is checked through the embedding buffer, so the case that runs with
        // embeddings off ends here.
        if (!r.embeddings) continue;
        // One question and two single-token options, so two scores are read back from the context
        // that has just refused a request.
        ASSERT_EQ(decode_typed(c.get(), typed({1, 4, 0, 4})), 0);
        for (int i = 0; i < 2; i++) EXPECT_TRUE(std::isfinite(c->embd.data[i]));
    }
    {
        arch_file f = decision2();
        f.drop("decision.key.weight");
        EXPECT_NE(load_error(f).find("the decision head is missing"), std::string::npos);
    }
    {
        arch_file f = decision2();
        f.akey("attention.layer_norm_epsilon", 0.0f);
        EXPECT_NE(load_error(f).find("the decision head's layer norm epsilon must be a positive number"),
                  std::string::npos);
    }
    {
        // The width is given to the builder instead of being edited afterwards, so the file is
        // built for a head of that size from the start.
        arch_file f = decision2(0);
        const std::string why = load_error(f);
        EXPECT_NE(why.find("\"decision.key.weight\" has a head width of 0"), std::string::npos) << why;
    }
}

// jina-bert-v2 against NumPy over one batch of two sequences: ALiBi within
// each sequence, the fused gated GELU; then both encoders keep sequences
// apart with and without flash attention, with finite rows that follow the input.
TEST_F(ArchsJZ, JinaBertEncoders) {
    const std::vector<tok> mixed = interleave(kA, kB);
    {
        arch_file f = jina("jina-bert-v2");
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr) << load_error(f);
        std::vector<int> ids, seqs;
        for (const tok& t : mixed) {
            ids.push_back(t.id);
            seqs.push_back(t.seq);
        }
        numpy_ref::session py;
        // The reference gets the sequence id of each row, since distances must count within a
        // sequence and not along the interleaved batch.
        const std::string script = put_weights(py, f) + "rows = archs_jz_ref.jina_v2(W, " + py_list(ids) + ", " +
                                   py_list(seqs) + ", 2, 4, 8, 1e-5, 64)\n";
        ASSERT_TRUE(py.run(script, {"rows"}));
        const std::vector<double>& want = py.out("rows");
        const auto got = embed_rows(m.get(), mixed, {}, false, 32);
        ASSERT_EQ(got.size() * 32, want.size());
        for (size_t t = 0; t < got.size(); t++) {
            for (size_t i = 0; i < 32; i++) {
                ASSERT_NEAR(got[t][i], want[t * 32 + i], 2e-4 + 2e-4 * std::fabs(want[t * 32 + i])) << "row " << t;
            }
        }
    }
    for (const char* a : {"jina-bert-v2", "jina-bert-v3"}) {
        arch_file f = jina(a);
        f.akey("rope.freq_base", 10000.0f);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr) << load_error(f);
        for (bool flash : {false, true}) {
            SCOPED_TRACE(std::string(a) + (flash ? " flash" : ""));
            const auto x = embed_rows(m.get(), one_seq(kA), {}, flash, 32);
            // Run alone under the id 1, the same id that kB has in the mixed batch.
            const auto y = embed_rows(m.get(), one_seq(kB, 1), {}, flash, 32);
            ASSERT_EQ(x.size(), kA.size());
            expect_interleaved_as(embed_rows(m.get(), mixed, {}, flash, 32), x, y);
            EXPECT_GT(max_abs_diff(x[0], y[0]), 1e-3);
        }
    }
}

TEST_F(ArchsJZ, JinaBertRefusesBrokenFiles) {
    struct refusal {
        const char* arch;
        std::function<void(arch_file&)> edit;
        const char* message;
    };
    // Removes both signs of token types, the count and the embedding table. The key is erased by
    // its full name, because it belongs to the tokenizer and has no architecture prefix.
    auto no_types = [](arch_file& f) {
        f.keys.erase("tokenizer.ovra.token_type_count");
        f.drop("token_types.weight");
    };
    // The fused gated block needs an up matrix twice as wide as the feed-forward size of 64 and
    // the plain one needs the same width, so 64 and 128 would be accepted and 96 is neither.
    // Weight and bias are resized together, so the two still agree with each other.
    const std::vector<refusal> cases = {
        {"jina-bert-v2", [](arch_file& f) { f.blk("ffn_up.weight", {f.e, 96}); f.blk("ffn_up.bias", {96}); },
         "n_ffn_up == n_ff || n_ffn_up == n_ff * 2 does not hold (96, 64)"},
        {"jina-bert-v2", no_types, "jina-bert-v2 model needs to define token type count"},
        {"jina-bert-v3", no_types, "jina-bert-v3 model needs to define token type count"},
        {"jina-bert-v2", [](arch_file& f) { f.akey("attention.value_length", uint32_t(4)); },
         "n_embd_head == hparams.n_embd_head_k() does not hold (4, 8)"},
        {"jina-bert-v3", [](arch_file& f) { f.akey("attention.value_length", uint32_t(4)); },
         "n_embd_head == hparams.n_embd_head_k() does not hold (4, 8)"},
        {"jina-bert-v2", [](arch_file& f) { f.akey("attention.layer_norm_epsilon", 0.0f); },
         "the layer norm epsilon must be a positive number"},
        {"jina-bert-v3", [](arch_file& f) { f.akey("attention.layer_norm_epsilon", -1.0f); },
         ".attention.layer_norm_epsilon has invalid value"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(std::string(c.arch) + ": " + c.message);
        arch_file f = jina(c.arch);
        c.edit(f);
        const std::string why = load_error(f);
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }
}

// sensenova_u1 over a batch of embedding rows carrying all three position
// sections: the spatial quarters of every head rotate by their own
// coordinates at the spatial base, against NumPy.
TEST_F(ArchsJZ, SensenovaRotatesEmbeddingRowsInThreeSpans) {
    arch_file f = make("sensenova_u1");
    f.akey("rope.freq_base", 10000.0f);
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    context_ptr c(murel_init_from_model(m.get(), ctx_params(false, 1, 16, OVRA_TYPE_F32)));
    ASSERT_NE(c, nullptr);
    murel_batch_ext* init = murel_batch_ext_init(c.get());
    ASSERT_NE(init, nullptr);
    murel_batch_ext ext;
    ext.header = init->header;
    murel_batch_ext_free(init);
    const size_t T = 5, E = 32;
    ext.n_embd = E;
    // The two lists differ from each other and from the time steps 0 to 4, so a model that swapped
    // two position sections would not match the reference.
    const std::vector<int> sy = {0, 1, 1, 2, 3}, sx = {0, 2, 3, 1, 3};
    for (size_t t = 0; t < T; t++) {
        // Fixed values between -0.8 and 0.8 that differ from row to row, the same on every run.
        // They replace token embeddings, so no entry has a token id.
        for (size_t i = 0; i < E; i++) ext.embd_data.push_back(std::sin(0.37f * float(t * E + i)) * 0.8f);
        murel_batch_ext_entry e;
        e.has_embd = true;
        // The offset counts floats, not rows or bytes: row 2 begins at 64. The 32 values of the
        // row have been appended just before, so the offset is already covered by the buffer.
        e.embd_offset = t * E;
        e.pos[0] = murel_pos(t);
        e.pos[1] = sy[t];
        e.pos[2] = sx[t];
        e.seq_ids = {0};
        e.output = true;
        ext.entries.push_back(e);
    }
    ASSERT_EQ(murel_process(c.get(), 1, &ext), 0);
    numpy_ref::session py;
    // NumPy gets the very rows that were sent to the model, widened to double without loss.
    std::vector<double> rows(ext.embd_data.begin(), ext.embd_data.end());
    py.put("x", rows, {int64_t(T), int64_t(E)});
    const std::string script = put_weights(py, f) + "logits = archs_jz_ref.sensenova(W, x, np.arange(5.0), np.array(" +
                               py_list(sy) + ", dtype=float), np.array(" + py_list(sx) +
                               ", dtype=float), 2, 4, 2, 8, 1e-5, 10000.0, 500.0)\n";
    ASSERT_TRUE(py.run(script, {"logits"}));
    const std::vector<double>& want = py.out("logits");
    ASSERT_EQ(want.size(), T * 40);
    for (size_t t = 0; t < T; t++) {
        const float* l = murel_get_logits_ith(c.get(), int32_t(t));
        ASSERT_NE(l, nullptr);
        for (size_t i = 0; i < 40; i++) {
            ASSERT_NEAR(l[i], want[t * 40 + i], 2e-4 + 2e-4 * std::fabs(want[t * 40 + i])) << "row " << t;
        }
    }
}

namespace {

// Every node's name the scheduler offers the evaluation callback, and the
// names of their sources (the inputs among them).
struct name_tap {
    // A multiset, because one name can belong to several nodes and the test counts them; for the
    // sources it is enough to know whether a name occurs.
    std::multiset<std::string> nodes;
    std::set<std::string> srcs;
    // The scheduler first asks whether the callback wants a tensor. The name is noted at that
    // point and the answer is false, since the values are not needed. Returning true in the other
    // case lets the computation go on.
    static bool callback(ovra_tensor* t, bool ask, void* user) {
        auto* tap = static_cast<name_tap*>(user);
        if (!ask) return true;
        tap->nodes.insert(ovra_get_name(t));
        // Unused source slots are null. Inputs are not computed, so they appear here as sources
        // and not among the nodes.
        for (ovra_tensor* s : t->src) {
            if (s) tap->srcs.insert(ovra_get_name(s));
        }
        return false;
    }
};

}  // namespace

// The names graph dumps and name callbacks look up, in layer 1 under a control
// vector (so that the residual sum is a tensor of its own): the sum after the
// feed-forward block is "ffn_out" beside the block's own output, seed_oss's
// feed-forward norm is "attn_post_norm", stablelm's normed heads are "Qcur"
// and "Kcur", and the output rows come from the input "out_ids".
TEST_F(ArchsJZ, GraphTensorNames) {
    // Loads the file, decodes one batch and returns the names seen. The tap is declared before the
    // context that holds a pointer to it, so it is still alive while the context is being
    // destroyed. Failures are recorded with EXPECT because the lambda returns a value.
    auto names = [&](const arch_file& f) {
        name_tap tap;
        model_ptr m = load(f);
        EXPECT_NE(m, nullptr);
        if (!m) return tap;
        murel_context_params p = ctx_params(false, 1, 16, OVRA_TYPE_F32);
        p.cb_eval = name_tap::callback;
        p.cb_eval_user_data = &tap;
        context_ptr ctx(murel_init_from_model(m.get(), p));
        EXPECT_NE(ctx, nullptr);
        if (!ctx) return tap;
        const std::vector<float> row(f.e, 0.125f);
        // The vector covers layer 1 alone and has one value per embedding dimension. It must be
        // set before the decode, since the names are gathered while that graph runs.
        EXPECT_EQ(murel_set_adapter_cvec(ctx.get(), row.data(), row.size(), int32_t(f.e), 1, 1), 0);
        // The tokens start unflagged and only the last is then marked, so the graph has to pick
        // one row out of six, which is what the out_ids input is for.
        murel_batch b = tok_batch(one_seq(kA), 0, kA.size(), false);
        b.logits[kA.size() - 1] = 1;
        EXPECT_EQ(murel_decode(ctx.get(), b), 0);
        murel_batch_free(b);
        return tap;
    };
    // The names end in the layer number, so all counts are for layer 1. A count of 0 demands that
    // the name does not occur, which guards against a tensor keeping a second or older name.
    const struct {
        const char* arch;
        std::vector<std::pair<std::string, size_t>> counts;  // how often a name is a node's
    } cases[] = {
        {"murel", {{"ffn_out-1", 2}, {"ffn_norm-1", 1}, {"l_out-1", 1}}},
        {"seed_oss", {{"ffn_out-1", 2}, {"attn_post_norm-1", 1}, {"ffn_norm-1", 0}}},
        {"smollm3", {{"ffn_out-1", 2}, {"ffn_norm-1", 1}}},
        {"stablelm", {{"ffn_out-1", 1}, {"Qcur_normed-1", 0}, {"Kcur_normed-1", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arch);
        arch_file f = make(c.arch);
        // The names of the unchanged file serve as the baseline. For stablelm the norms are added
        // afterwards and the names gathered again, so the effect of the norms is seen as a
        // difference between the two runs.
        const name_tap plain = names(f);
        name_tap tap = plain;
        if (std::string(c.arch) == "stablelm") {
            f.blk("attn_q_norm.weight", {int64_t(f.hd), int64_t(f.h)});
            f.blk("attn_k_norm.weight", {int64_t(f.hd), int64_t(f.g)});
            tap = names(f);
            // the normed heads keep the names of the heads
            EXPECT_EQ(tap.nodes.count("Qcur-1"), plain.nodes.count("Qcur-1") + 1);
            EXPECT_EQ(tap.nodes.count("Kcur-1"), plain.nodes.count("Kcur-1") + 1);
        }
        for (const auto& want : c.counts) EXPECT_EQ(tap.nodes.count(want.first), want.second) << want.first;
        // Sources are kept in a set, so a count is either 0 or 1 however many nodes read that
        // input.
        EXPECT_EQ(tap.srcs.count("out_ids"), 1u);
        EXPECT_EQ(tap.srcs.count("inp_out_ids"), 0u);
    }
}
