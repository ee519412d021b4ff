// Forward graphs of the decoders that mix earlier residual rows, through the
// library's entry points: one batch against token by token and uneven
// micro-batches, interleaved sequences, NumPy forward passes, and the files
// the loaders refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../ovra/tests/numpy_ref.h"
#include "archs_jz4_files.h"
#include "archs_ref_util.h"
#include "decode_run_util.h"
#include "loader_test_util.h"
#include "model_load_util.h"
#include "murel-batch.h"
#include "murel-context.h"
#include "murel-model.h"

using namespace jz4test;
using runtest::context_ptr;
using runtest::max_abs_diff;
using runtest::model_ptr;
using runtest::tok;

namespace {

using rows = std::vector<std::vector<float>>;

// Each test builds an arch_file, writes and loads it with load(), makes contexts from the model
// with context(), and compares decode() rows with numpy() through expect_rows_near(). A refusal
// test goes through refusal() and expect_refused() instead. googletest builds a new fixture for
// each test, so the scratch directory and the log capture are not shared between tests.
class ArchsJz4 : public ::testing::Test {
protected:
    // The backend is started once for the suite and freed after its last test. Models and contexts
    // are locals of the test bodies, so they are gone by the time the backend is freed.
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"archs-jz4"};
    murel_log_capture quiet{OVRA_LOG_LEVEL_ERROR};

    model_ptr load(const arch_file& f) { return runtest::load_file(dir, f); }
    // Returns the text of the exception that stopped the load, or an empty string when the file
    // loaded. The file name is fixed, so each call writes over the last one. The other tests
    // stream it into ASSERT_NE(m, nullptr), where it is evaluated only after a failure: the file
    // is then loaded a second time just to get the reason.
    std::string refusal(const arch_file& f) {
        const std::string path = dir.file("r.okto");
        // EXPECT rather than ASSERT, because the fatal macros return without a value and compile
        // only in functions returning void.
        EXPECT_TRUE(f.save(path));
        try {
            modeltest::load_model(path, murel_model_default_params());
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    // A new context for each call, over a model that the caller keeps owning and has to keep alive
    // for as long as the context.
    static context_ptr context(murel_model* m, uint32_t n_seq = 1, bool flash = false) {
        return context_ptr(murel_init_from_model(m, runtest::ctx_params(flash, n_seq, 16, OVRA_TYPE_F32)));
    }
    // The logits of every token, the calls taking `splits` tokens in turn (the last repeated).
    static rows decode(murel_context* c, const std::vector<tok>& toks, const std::vector<size_t>& splits,
                       int32_t n_vocab) {
        // The calls share one context, so state left by one call is what the next continues from.
        // Seven tokens with splits {4, 3} give calls of 4 and 3 tokens; with {1} they give seven
        // calls of one.
        rows out;
        size_t at = 0;
        for (size_t k = 0; at < toks.size(); k++) {
            // Past the end of `splits` the index stays on the last entry, and the second min cuts
            // the last call to the tokens left. `splits` needs at least one entry, and its entries
            // must be positive, since `at` advances by n.
            const size_t n = std::min(splits[std::min(k, splits.size() - 1)], toks.size() - at);
            const rows r = runtest::decode(c, std::vector<tok>(toks.begin() + long(at), toks.begin() + long(at + n)),
                                           n, n_vocab);
            // A call that gives fewer or more rows than tokens drops everything collected so far.
            // The empty result then fails the size check in expect_rows_near, so a failed decode
            // cannot pass as a short match.
            if (r.size() != n) return {};
            out.insert(out.end(), r.begin(), r.end());
            at += n;
        }
        return out;
    }
    // Runs `call` in the Python reference and returns its result flattened. The reference gets the
    // tensors as the dictionary W and none of the file's keys, so a setting that differs from the
    // reference's defaults has to be repeated as an argument in `call`.
    static std::vector<double> numpy(const arch_file& f, const std::string& call) {
        numpy_ref::session py;
        std::ostringstream body;
        body << "import sys\nsys.path.insert(0, '" << VELOTUNE_SOURCE_DIR
             << "/murel/tests')\nimport archs_jz4_ref as R\nW = {";
        int i = 0;
        for (const auto& t : f.values()) {
            std::vector<double> v(t.second.begin(), t.second.end());
            // The dimensions are handed over in reverse order: a tensor added as {32, 192} arrives
            // in NumPy with shape (192, 32).
            std::vector<int64_t> shape(f.tensors.at(t.first).rbegin(), f.tensors.at(t.first).rend());
            // Tensor names contain dots and cannot be Python variables, so the arrays are passed
            // as t0, t1 and so on, and W maps the real names to them.
            const std::string name = "t" + std::to_string(i++);
            py.put(name, v, shape);
            body << "'" << t.first << "': " << name << ", ";
        }
        body << "}\nout = " << call << "\n";
        EXPECT_TRUE(py.run(body.str(), {"out"}));
        return py.out("out");
    }
    // The token ids as Python source: {3, 17, 5} becomes np.array([3,17,5,]). Python accepts the
    // trailing comma, so the last id needs no special case.
    static std::string py_list(const std::vector<murel_token>& v) {
        std::ostringstream s;
        s << "np.array([";
        for (murel_token t : v) s << t << ",";
        s << "])";
        return s.str();
    }
    // `want` is flat, row after row, so value v of row t is at t * width + v. The tolerance is
    // absolute near zero and grows with the reference value: with tol 1e-3 and a reference of 9
    // the difference may be 0.01. A failed ASSERT leaves only this helper; the calling test goes
    // on with its next combination.
    static void expect_rows_near(const rows& got, const std::vector<double>& want, size_t width, double tol,
                                 const std::string& what) {
        ASSERT_EQ(got.size() * width, want.size()) << what;
        for (size_t t = 0; t < got.size(); t++) {
            for (size_t v = 0; v < width; v++) {
                const double w = want[t * width + v];
                ASSERT_NEAR(got[t][v], w, tol + tol * std::fabs(w)) << what << ", row " << t << " value " << v;
            }
        }
    }
    // Each case's file edited, then the load refused with a message holding `message`.
    struct refusal_case {
        // Called once for each case, so an edit works on a newly made file and cannot carry over
        // into the next case.
        std::function<arch_file()> make;
        std::function<void(arch_file&)> edit;
        // A borrowed pointer: the text has to outlive the case. String literals do; text built at
        // run time must be kept by the test.
        const char* message;
    };
    void expect_refused(const std::vector<refusal_case>& cases) {
        for (const refusal_case& c : cases) {
            arch_file f = c.make();
            c.edit(f);
            const std::string got = refusal(f);
            // A file that loads gives an empty string, in which no message is found, so it fails
            // here and is reported as "loaded". EXPECT lets the remaining cases run after a
            // failure.
            EXPECT_NE(got.find(c.message), std::string::npos) << c.message << ": " << (got.empty() ? "loaded" : got);
        }
    }
};

}  // namespace

// zonos3 against NumPy in one batch, token by token and in uneven micro-batches
// (the convolution and delta-rule states continue), with and without flash attention.
TEST_F(ArchsJz4, Zonos3MatchesNumPyAcrossMicroBatches) {
    // Seven ids, so that the splits {4, 3} and {2, 5} cover them exactly.
    const std::vector<murel_token> ids = {3, 17, 5, 29, 11, 2, 38};
    const arch_file f = make_zonos3();
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr) << refusal(f);
    const std::vector<double> want = numpy(f, "R.zonos3(W, " + py_list(ids) + ")");
    const int32_t V = int32_t(f.V);
    for (bool flash : {false, true}) {
        for (const std::vector<size_t>& splits : std::vector<std::vector<size_t>>{{ids.size()}, {1}, {4, 3}, {2, 5}}) {
            // A new context for each split: convolution, recurrence or cache state from the run
            // before would otherwise change the logits.
            context_ptr ctx = context(m.get(), 1, flash);
            ASSERT_NE(ctx, nullptr);
            const rows got = decode(ctx.get(), runtest::one_seq(ids), splits, V);
            std::ostringstream what;
            what << "flash " << flash << ", first split " << splits[0];
            // With flash attention the allowed difference is twenty times wider: for a logit of 4
            // it is 0.1 against 0.005.
            expect_rows_near(got, want, size_t(V), flash ? 2e-2 : 1e-3, what.str());
            // The first and the last token must give different logits, so that a match cannot come
            // from a file whose output is the same at each position.
            EXPECT_GT(max_abs_diff(got[0], got[6]), 1e-3);
        }
    }
}

// One batch against token by token, two interleaved sequences against each alone,
// and logits that follow the input.
TEST_F(ArchsJz4, Zonos3DecodesConsistently) {
    model_ptr m = load(make_zonos3());
    ASSERT_NE(m, nullptr);
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash);
        // The helper gets a factory instead of a context because it needs contexts for different
        // numbers of sequences. The lambda captures by reference, so it is good only while this
        // iteration's `flash` and the model exist.
        runtest::expect_consistent(40, [&](uint32_t n_seq) { return context(m.get(), n_seq, flash); });
    }
}

// An 11-layer file reports its size label; the interval places the attention layers.
TEST_F(ArchsJz4, Zonos3LayoutAndModelType) {
    // The 11 layers are put together from the tensors of the small file, each one a copy of a
    // source layer of the right kind, so no second file builder is needed.
    arch_file f("zonos3", 11);
    {
        const arch_file z = make_zonos3();
        // All settings are taken over first and the two that differ are set afterwards; in the
        // other order the copy would put the small file's values back.
        f.keys = z.keys;
        f.akey("block_count", uint32_t(11));
        f.akey("full_attention_interval", uint32_t(4));
        // layers 3 and 7 attention, the rest delta-net; layer 0 dense
        for (const auto& t : z.tensors) {
            // rfind with position 0 tests for a prefix. Tensors outside the layers, such as the
            // embeddings, do not depend on the layer count and are taken as they are.
            if (t.first.rfind("blk.", 0) != 0) f.add(t.first, t.second);
        }
        for (uint32_t i = 0; i < 11; i++) {
            // Layer i has attention when i + 1 is a multiple of 4, which in 0..10 holds for 3 and
            // 7; these copy layer 1. Layer 0 copies itself, the dense lead, and the others copy
            // layer 2, a delta-net layer with experts.
            const uint32_t src = (i + 1) % 4 == 0 ? 1 : (i == 0 ? 0 : 2);
            // The trailing dot belongs to the prefix: without it "blk.1" would also match a layer
            // 10.
            const std::string sp = "blk." + std::to_string(src) + ".", dp = "blk." + std::to_string(i) + ".";
            for (const auto& t : z.tensors) {
                if (t.first.rfind(sp, 0) == 0) f.add(dp + t.first.substr(sp.size()), t.second);
            }
            // Layer 1 supplies the attention tensors, but its feed-forward part is not the expert
            // one that layers 3 and 7 need, so those tensors come from layer 2 after the first
            // copy.
            if (i != 0 && src == 1) {
                // attention layers past the lead take the experts of layer 2
                for (const auto& t : z.tensors) {
                    if (t.first.rfind("blk.2.ffn_", 0) == 0 || t.first == "blk.2.exp_probs_b.bias") {
                        // substr(6) cuts off "blk.2.", so for layer 3 "blk.2.exp_probs_b.bias"
                        // becomes "blk.3.exp_probs_b.bias".
                        f.add(dp + t.first.substr(6), t.second);
                    }
                }
            }
        }
    }
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr) << refusal(f);
    char desc[64];
    murel_model_desc(m.get(), desc, sizeof(desc));
    // Only the label is looked for, so the rest of the description may change without breaking the
    // test.
    EXPECT_NE(std::string(desc).find("0.8B"), std::string::npos) << desc;
    context_ptr ctx = context(m.get());
    // Loading shows that the tensors are there; decoding also runs the graph over the 11 layers
    // with the attention layers where the interval puts them.
    const rows got = runtest::decode(ctx.get(), runtest::one_seq({3, 17, 5}), 3, 40);
    ASSERT_EQ(got.size(), 3u);
    for (float x : got[2]) ASSERT_TRUE(std::isfinite(x));
}

// Files the zonos3 graph cannot compute with fail to load with a message.
TEST_F(ArchsJz4, Zonos3UnusableFilesAreRefused) {
    // Each case breaks one property of a file that otherwise loads, and the expected text names
    // the values that clash. They show the base settings: 4 value heads over an inner size of 32
    // give a head size of 8, which is why a state size of 4 is refused. The last case drops a
    // tensor and expects its name in the message.
    expect_refused({
        {make_zonos3, [](arch_file& f) { f.akey("full_attention_interval", uint32_t(0)); },
         "zonos3: full_attention_interval must be > 0"},
        {make_zonos3, [](arch_file& f) { f.akey("ssm.group_count", uint32_t(2)); },
         "num_k_heads == num_v_heads does not hold (2, 4)"},
        {make_zonos3, [](arch_file& f) { f.akey("ssm.time_step_rank", uint32_t(0)); },
         "0 value heads do not divide the delta-net inner size 32"},
        {make_zonos3,
         [](arch_file& f) {
             // Both counts go to 5 together. They stay equal, so the refusal can only be about 32
             // not being divisible by 5 and not about unequal key and value heads.
             f.akey("ssm.time_step_rank", uint32_t(5));
             f.akey("ssm.group_count", uint32_t(5));
         },
         "5 value heads do not divide the delta-net inner size 32"},
        {make_zonos3, [](arch_file& f) { f.akey("ssm.state_size", uint32_t(4)); },
         "the key head size 4 differs from the value head size 8"},
        {make_zonos3, [](arch_file& f) { f.akey("attention.value_length", uint32_t(4)); },
         "invalid attention head sizes: key 8 and value 4 differ"},
        {make_zonos3, [](arch_file& f) { f.akey("attention.head_count_kv", uint32_t(3)); },
         "4 heads are not a multiple of 3 KV heads"},
        {make_zonos3, [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number"},
        {make_zonos3, [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", NAN); },
         ".attention.layer_norm_rms_epsilon has invalid value"},
        {make_zonos3, [](arch_file& f) { f.akey("expert_count", uint32_t(0)); }, "invalid used-expert count 2: the model has 0 experts"},
        {make_zonos3, [](arch_file& f) { f.akey("expert_used_count", uint32_t(0)); }, "invalid used-expert count 0: the model has experts"},
        {make_zonos3, [](arch_file& f) { f.akey("expert_used_count", uint32_t(5)); }, "invalid used-expert count 5: the model has 4 experts"},
        {make_zonos3, [](arch_file& f) { f.drop("blk.1.attn_res_score.weight"); }, "blk.1.attn_res_score.weight"},
    });
}

namespace {

// The tap lists of make_limite(n) in the reference's form.
std::string limite_taps(uint32_t n) {
    // Layer il reads the inputs il, il - 1 and so on, held at 0. For n = 4 the result is
    // [[0,0,0,0,],[1,0,0,0,],[2,1,0,0,],[],], and for n = 0 it is four empty lists.
    std::ostringstream s;
    s << "[";
    for (int il = 0; il < 4; il++) {
        s << "[";
        // The last layer has no taps. In the file's own array this is a row of -1, here an empty
        // list. The cast keeps the comparison signed, and il - j has to be signed too, as it goes
        // below 0 before max lifts it.
        for (int j = 0; il < 3 && j < int(n); j++) s << std::max(il - j, 0) << ",";
        s << "],";
    }
    s << "]";
    return s.str();
}

}  // namespace

// limite with 4 taps (the fused weighted sum), 3 taps (the broadcast sum) and
// none against NumPy, in one batch, token by token and uneven micro-batches
// (the window cache keeps 3 positions), with and without flash attention.
TEST_F(ArchsJz4, LimiteMatchesNumPy) {
    // Seven ids are more than the 3 positions the window cache keeps, so decoding token by token
    // has to drop old positions and still give the reference's logits.
    const std::vector<murel_token> ids = {3, 17, 5, 29, 11, 2, 38};
    for (uint32_t taps : {4u, 3u, 0u}) {
        SCOPED_TRACE(taps);
        const arch_file f = make_limite(taps);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr) << refusal(f);
        // The reference sees only tensors, so the tap layout has to be given in the call and must
        // agree with the one make_limite put into the file's keys.
        const std::vector<double> want =
            numpy(f, "R.limite(W, " + py_list(ids) + ", taps=" + limite_taps(taps) + ")");
        const int32_t V = int32_t(f.V);
        for (bool flash : {false, true}) {
            for (const std::vector<size_t>& splits :
                 std::vector<std::vector<size_t>>{{ids.size()}, {1}, {4, 3}}) {
                context_ptr ctx = context(m.get(), 1, flash);
                ASSERT_NE(ctx, nullptr);
                const rows got = decode(ctx.get(), runtest::one_seq(ids), splits, V);
                std::ostringstream what;
                what << "flash " << flash << ", first split " << splits[0];
                expect_rows_near(got, want, size_t(V), flash ? 2e-2 : 1e-3, what.str());
            }
        }
        runtest::expect_consistent(V, [&](uint32_t n_seq) { return context(m.get(), n_seq, false); });
    }
}

// A zero value vector under XSA with epsilon 0 yields finite logits: the
// value table and projections of layer 0 are zero, so its V rows are zero.
TEST_F(ArchsJz4, LimiteZeroValueVectorStaysFinite) {
    arch_file f = make_limite(4);
    // Zero is the smallest epsilon the loader takes: LimiteUnusableFilesAreRefused expects -1 and
    // NaN to be turned away. It is the case where nothing is added that could hide a division by
    // the length of a zero vector.
    f.akey("attention.xsa_epsilon", 0.0f);
    const std::string path = dir.file("z.okto");
    auto vals = f.values();
    okto_writer::file w;
    // The file is written by hand instead of through load(), because two tensors have to be zeroed
    // after their values were generated. The entries of `keys` are functions that write themselves
    // into the writer, so calling them all carries the settings over.
    for (const auto& k : f.keys) k.second(w);
    for (auto& t : vals) {
        // The fill keeps the number of values, so the shape taken from f.tensors still fits.
        if (t.first == "value_embd.weight" || t.first == "blk.0.attn_v.weight") std::fill(t.second.begin(), t.second.end(), 0.0f);
        w.tensor(t.first, OVRA_TYPE_F32, f.tensors.at(t.first), t.second);
    }
    ASSERT_TRUE(w.save(path));
    // This entry point reports a failed load by returning null, which the next line checks, while
    // refusal() relies on a loader that throws.
    model_ptr m(murel_model_load_from_file(path.c_str(), murel_model_default_params()));
    ASSERT_NE(m, nullptr);
    context_ptr ctx = context(m.get());
    const rows got = runtest::decode(ctx.get(), runtest::one_seq({3, 17, 5}), 3, 40);
    ASSERT_EQ(got.size(), 3u);
    for (const auto& r : got) {
        for (float x : r) ASSERT_TRUE(std::isfinite(x));
    }
}

// Files the limite graph cannot compute with fail to load with a message.
TEST_F(ArchsJz4, LimiteUnusableFilesAreRefused) {
    auto l4 = [] { return make_limite(4); };
    auto with_taps = [](std::vector<int32_t> t) {
        // `t` is captured by value: the returned function runs later, inside expect_refused, when
        // the parameter of with_taps is long gone.
        return [t](arch_file& f) { f.akey_arr("mudd.tap_indices", t); };
    };
    // The tap array holds 4 layers of 4 entries, so layer l's tap k is entry 4·l + k. Entry 5 is
    // -1 in the first case, hence "layer 1: tap 1"; entry 10 is 3 in the second, hence "layer 2:
    // tap 2", as layer 2 can read no input later than its own. A whole row of -1, as for layer 3,
    // means no taps and is no reason to refuse. In the last case 4 * 130 = 520 goes past the limit
    // of 512.
    expect_refused({
        {l4, with_taps({0, 0, 0, 0, 0, -1, 0, 0, 0, 1, 2, 0, -1, -1, -1, -1}), "layer 1: tap 1 reads layer input -1"},
        {l4, with_taps({0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 3, 0, -1, -1, -1, -1}), "layer 2: tap 2 reads layer input 3"},
        {l4, [](arch_file& f) { f.akey("attention.xsa_epsilon", -1.0f); }, ".attention.xsa_epsilon has invalid value"},
        {l4, [](arch_file& f) { f.akey("attention.xsa_epsilon", NAN); }, ".attention.xsa_epsilon has invalid value"},
        {l4, [](arch_file& f) { f.akey("attention.sliding_window", uint32_t(0)); }, "a sliding window of 0 tokens"},
        {l4, [](arch_file& f) { f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 0, 1}); },
         "holds 3 entries for 4 layers"},
        {l4, [](arch_file& f) { f.akey("attention.scale", INFINITY); }, "the attention scale must be finite"},
        {l4, [](arch_file& f) { f.akey_arr("final_logit_sigmoid_capping", std::vector<float>{4.0f, NAN, 2.0f}); },
         "the logit cap holds nan"},
        {l4, [](arch_file& f) { f.akey("attention.head_count_kv", uint32_t(3)); },
         "4 heads are not a multiple of 3 KV heads"},
        {l4, [](arch_file& f) { f.akey("attention.value_length", uint32_t(4)); },
         "n_embd_head == hparams.n_embd_head_v() does not hold (8, 4)"},
        {l4, [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number"},
        {l4, [](arch_file& f) { f.akey("mudd.tap_count", uint32_t(130)); },
         "invalid limite mudd config: n_layer (4) * n_mudd_taps (130) exceeds MUREL_MAX_LAYERS (512)"},
    });
}

// The mixture weights over the stack: 2·il + 2 entries before layer il's
// feed-forward (the site named last in a layer), 2·L + 1 at the output; each
// token's weights are positive and sum to 1.
TEST_F(ArchsJz4, Zonos3MixesOverTheGrowingStack) {
    model_ptr m = load(make_zonos3());
    ASSERT_NE(m, nullptr);
    // The context holds a plain pointer to the tap. Declared before the context, the tap is
    // destroyed after it.
    runtest::tensor_tap tap;
    tap.names = {"attn_res_probs-0", "attn_res_probs-2", "attn_res_probs-3", "attn_res_probs"};
    murel_context_params p = runtest::ctx_params(false, 1, 16, OVRA_TYPE_F32);
    p.cb_eval = runtest::tensor_tap::callback;
    p.cb_eval_user_data = &tap;
    context_ptr ctx(murel_init_from_model(m.get(), p));
    ASSERT_NE(ctx, nullptr);
    // The three tokens go through in one call, so each captured tensor covers all of them.
    ASSERT_EQ(runtest::decode(ctx.get(), runtest::one_seq({3, 17, 5}), 3, 40).size(), 3u);
    // The formulas worked out for the 4 layers of this file: 2·0 + 2 = 2, 2·2 + 2 = 6, 2·3 + 2 =
    // 8, and 2·4 + 1 = 9 at the output, whose name has no layer suffix.
    const std::vector<std::pair<std::string, size_t>> want = {
        {"attn_res_probs-0", 2}, {"attn_res_probs-2", 6}, {"attn_res_probs-3", 8}, {"attn_res_probs", 9}};
    for (const auto& w : want) {
        SCOPED_TRACE(w.first);
        ASSERT_EQ(tap.got[w.first].size(), w.second * 3);
        for (size_t t = 0; t < 3; t++) {
            double s = 0;
            for (size_t j = 0; j < w.second; j++) {
                // The weights of one token lie next to each other, so token t starts at t times
                // the number of entries.
                const float v = tap.got[w.first][t * w.second + j];
                EXPECT_GT(v, 0.0f);
                s += v;
            }
            EXPECT_NEAR(s, 1.0, 1e-5);
        }
    }
}

// A batch of embedding rows has no token ids for the value embeddings: the
// request is refused and the context keeps serving token batches.
TEST_F(ArchsJz4, LimiteRefusesEmbeddingRowsAndStaysUsable) {
    model_ptr m = load(make_limite(4));
    ASSERT_NE(m, nullptr);
    context_ptr ctx = context(m.get());
    ASSERT_NE(ctx, nullptr);
    murel_batch b = murel_batch_init(2, 32, 1);
    for (int i = 0; i < 2; i++) {
        // Small finite values that differ within a row and between the two rows, so nothing about
        // the numbers themselves gives a reason to refuse the batch.
        for (int c = 0; c < 32; c++) b.embd[i * 32 + c] = 0.01f * float(c - i);
        b.pos[i] = i;
        b.n_seq_id[i] = 1;
        b.seq_id[i][0] = 0;
        b.logits[i] = 1;
    }
    b.n_tokens = 2;
    // The refusal has to arrive as a nonzero return value; an exception leaving the call would end
    // the test.
    EXPECT_NE(murel_decode(ctx.get(), b), 0);
    murel_batch_free(b);
    // The reference comes from a context that never saw the refused batch. Had that batch left
    // cache entries or positions behind in `ctx`, the two could differ.
    context_ptr fresh = context(m.get());
    const rows want = runtest::decode(fresh.get(), runtest::one_seq({3, 17, 5}), 3, 40);
    const rows got = runtest::decode(ctx.get(), runtest::one_seq({3, 17, 5}), 3, 40);
    ASSERT_EQ(got.size(), 3u);
    ASSERT_EQ(want.size(), 3u);
    EXPECT_LT(max_abs_diff(got[2], want[2]), 1e-5);
}

namespace {

// Gives the helpers a factory they can call with the number of sequences, the flash setting and
// the rollback slots each check needs. It captures the bare model pointer, so the model has to
// outlive the factory and the contexts it makes.
archsref::context_of raon1_contexts(murel_model* m, bool fused = true) {
    return [m, fused](uint32_t n_seq, bool flash, uint32_t n_rs_seq) {
        murel_context_params p = runtest::ctx_params(flash, n_seq, 16, OVRA_TYPE_F32);
        p.n_rs_seq = n_rs_seq;
        context_ptr c(murel_init_from_model(m, p));
        // A failed creation is passed on as a null context, so the flags are touched only when
        // there is one.
        if (c && !fused) {
            // the loops a device without the fused stream nodes runs
            murel_cparams& cp = const_cast<murel_cparams&>(c->get_cparams());
            cp.fused_hc_pre = cp.fused_hc_comb = cp.fused_hc_post = false;
            cp.auto_fused_hc = false;
        }
        return c;
    };
}

arch_file raon1_unbounded(uint32_t hc) {
    arch_file f = make_raon1(hc);
    // Leaving the key out is what selects the log-sigmoid decay; a bound of 0 is refused at load.
    // The name is erased with its "raon1." prefix, which akey() callers leave out.
    f.keys.erase("raon1.kda.gate_lower_bound");
    return f;
}

}  // namespace

// raon1 against NumPy with 2 and 4 streams, the bounded and the log-sigmoid
// decay, in one batch, token by token and in uneven micro-batches (the three
// convolution parts and the recurrence continue from their stored state),
// flash on and off; the fused stream nodes (on by default on this device)
// give what the loops give.
TEST_F(ArchsJz4, Raon1MatchesNumPyAcrossMicroBatches) {
    const std::vector<murel_token> ids = {3, 17, 5, 29, 11, 2, 38};
    struct raon1_case {
        const char* what;
        std::function<arch_file()> make;
        const char* ref_args;
    };
    // The stream count and the bound stand in both the file and ref_args, since the reference does
    // not read the file's keys. They have to be changed together; a missing bound is -np.inf on
    // the reference side.
    const std::vector<raon1_case> cases = {
        {"2 streams, bound -5", [] { return make_raon1(2); }, "hc=2"},
        {"4 streams, no bound", [] { return raon1_unbounded(4); }, "hc=4, bound=-np.inf"},
        {"3 streams, bound -5", [] { return make_raon1(3); }, "hc=3"},
    };
    for (const raon1_case& c : cases) {
        SCOPED_TRACE(c.what);
        const arch_file f = c.make();
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr) << refusal(f);
        const std::vector<double> want = numpy(f, std::string("R.raon1(W, ") + py_list(ids) + ", " + c.ref_args + ")");
        {
            // Confirms that a context has the fused nodes on by default. Without this the "fused"
            // pass below could quietly run the loops and compare the same path twice.
            context_ptr ctx = raon1_contexts(m.get())(1, false, 0);
            ASSERT_TRUE(ctx->get_cparams().fused_hc_pre && ctx->get_cparams().fused_hc_post);
        }
        // Both passes are held against the same reference values, which ties the two paths to each
        // other within the tolerance as well.
        for (bool fused : {true, false}) {
            SCOPED_TRACE(fused ? "fused" : "loops");
            // A fatal failure inside a helper only returns from the helper. The macro turns it
            // into a stop of the test.
            ASSERT_NO_FATAL_FAILURE(archsref::expect_splits_match(raon1_contexts(m.get(), fused), ids, want,
                                                                  int32_t(f.V), {{7}, {1}, {4, 3}, {2, 5}}, 1e-3,
                                                                  true));
        }
    }
}

// Two interleaved sequences decode as each alone; with rollback slots a
// token taken back continues as a direct decode of the kept tokens.
TEST_F(ArchsJz4, Raon1SequencesAndRollback) {
    for (uint32_t hc : {2u, 4u}) {
        SCOPED_TRACE(hc);
        model_ptr m = load(make_raon1(hc));
        ASSERT_NE(m, nullptr);
        // The interleaved check comes first and ends the test on a fatal failure, so the rollback
        // check runs only once plain decoding has got through.
        ASSERT_NO_FATAL_FAILURE(archsref::expect_interleaved_as_alone(raon1_contexts(m.get()), 40));
        archsref::expect_rollback_continues(raon1_contexts(m.get()), 40);
    }
}

// Every token's mixing matrix is positive with rows and columns summing to 1,
// also when the mixing values are large (the scales lifted by 20); the
// bounded decay stays within (-5, 0), the log-sigmoid one below 0.
TEST_F(ArchsJz4, Raon1MixingIsDoublyStochasticAndDecayBounded) {
    for (bool bounded : {true, false}) {
        arch_file f = bounded ? make_raon1(4) : raon1_unbounded(4);
        // The offset is set for all 4 layers, so both tapped matrices, of the first and the last
        // layer, come from large values.
        for (int i = 0; i < 4; i++) f.offsets["blk." + std::to_string(i) + ".hc_ffn_scale.weight"] = 20.0f;
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr) << refusal(f);
        runtest::tensor_tap tap;
        tap.names = {"hc_comb-0", "hc_comb-3", "rda_g1-2"};
        murel_context_params p = runtest::ctx_params(false, 1, 16, OVRA_TYPE_F32);
        p.cb_eval = runtest::tensor_tap::callback;
        p.cb_eval_user_data = &tap;
        context_ptr ctx(murel_init_from_model(m.get(), p));
        ASSERT_NE(ctx, nullptr);
        const size_t T = 5;
        ASSERT_EQ(runtest::decode(ctx.get(), runtest::one_seq({3, 17, 5, 29, 11}), T, 40).size(), T);
        for (const char* name : {"hc_comb-0", "hc_comb-3"}) {
            SCOPED_TRACE(name);
            const std::vector<float>& w = tap.got[name];
            // One 4 by 4 matrix for each token, 16 values, with the matrices stored one after
            // another.
            ASSERT_EQ(w.size(), 16 * T);
            for (size_t t = 0; t < T; t++) {
                for (size_t a = 0; a < 4; a++) {
                    double row = 0, col = 0;
                    for (size_t b = 0; b < 4; b++) {
                        EXPECT_GT(w[t * 16 + b * 4 + a], 0.0f);
                        // `row` walks in steps of 4 and `col` in steps of 1. For token 2 and a =
                        // 1, `row` adds the entries 33, 37, 41 and 45, and `col` adds 36 to 39.
                        // Over all a and b the first index visits each of the 16 entries, so the
                        // positivity check above misses none.
                        row += w[t * 16 + b * 4 + a];
                        col += w[t * 16 + a * 4 + b];
                    }
                    EXPECT_NEAR(row, 1.0, 1e-5);
                    EXPECT_NEAR(col, 1.0, 1e-5);
                }
            }
        }
        const std::vector<float>& g = tap.got["rda_g1-2"];
        ASSERT_EQ(g.size(), 64 * T);
        for (float v : g) {
            EXPECT_LT(v, 0.0f);
            // The log-sigmoid has no lower limit, so only the file with a bound can be held to
            // one.
            if (bounded) {
                EXPECT_GT(v, -5.0f);
            }
        }
    }
}

// Files the raon1 graph cannot compute with fail to load with a message.
TEST_F(ArchsJz4, Raon1UnusableFilesAreRefused) {
    const auto raon1 = [] { return make_raon1(2); };
    const char* const P = "invalid Raon-1 mini hyperparameters: ";
    auto with = [](const char* prefix, const char* text) { return std::string(prefix) + text; };
    // The cases below keep c_str() pointers into these strings, so the vector must be complete
    // before they are built and live until expect_refused returns. The order matters too: hp[i]
    // belongs to the i-th case. The NaN epsilon has no common prefix because it is refused as a
    // key's value.
    const std::vector<std::string> hp = {
        with(P, "hyper_connection.count 9 is not in [2, 8]"),
        with(P, "hyper_connection.count 1 is not in [2, 8]"),
        with(P, "ssm.conv_kernel 3 is not 4"),
        with(P, "ssm.time_step_rank is 0"),
        with(P, "q_lora_rank or kv_lora_rank is 0"),
        with(P, "the MLA value length 12 is not kv_lora_rank 16"),
        with(P, "the MLA key length 12 is not larger than the RoPE dimension 12"),
        with(P, "a normalization epsilon is not positive"),
        "raon1.hyper_connection.epsilon has invalid value nan",
        with(P, "hyper_connection.magnitude is not positive"),
        with(P, "a SiTU beta is not positive"),
        with(P, "leading_dense_block_count 5 is larger than block_count 4"),
        with(P, "RDA head dimension 96 is not 16, 32, 64 or 128"),
    };
    std::vector<refusal_case> cases = {
        {raon1, [](arch_file& f) { f.akey("hyper_connection.count", uint32_t(9)); }, hp[0].c_str()},
        {raon1, [](arch_file& f) { f.akey("hyper_connection.count", uint32_t(1)); }, hp[1].c_str()},
        {raon1, [](arch_file& f) { f.akey("ssm.conv_kernel", uint32_t(3)); }, hp[2].c_str()},
        {raon1, [](arch_file& f) { f.akey("ssm.time_step_rank", uint32_t(0)); }, hp[3].c_str()},
        {raon1, [](arch_file& f) { f.akey("attention.q_lora_rank", uint32_t(0)); }, hp[4].c_str()},
        {raon1, [](arch_file& f) { f.akey("attention.value_length", uint32_t(12)); }, hp[5].c_str()},
        {raon1, [](arch_file& f) { f.akey("rope.dimension_count", uint32_t(12)); }, hp[6].c_str()},
        {raon1, [](arch_file& f) { f.akey("attention.latent_norm_rms_epsilon", 0.0f); }, hp[7].c_str()},
        {raon1, [](arch_file& f) { f.akey("hyper_connection.epsilon", NAN); }, hp[8].c_str()},
        {raon1, [](arch_file& f) { f.akey("hyper_connection.magnitude", 0.0f); }, hp[9].c_str()},
        {raon1, [](arch_file& f) { f.akey("activation.situ_linear_beta", -1.0f); }, hp[10].c_str()},
        {raon1, [](arch_file& f) { f.akey("leading_dense_block_count", uint32_t(5)); }, hp[11].c_str()},
        {raon1, [](arch_file& f) { f.akey("kda.head_dim", uint32_t(96)); }, hp[12].c_str()},
        {raon1,
         [](arch_file& f) { f.akey_arr("attention.head_count_kv", std::vector<uint32_t>{1, 1, 1, 1}); },
         "Raon-1 mini needs both RDA and MLA layers, got 0 RDA of 4 layers"},
        {raon1,
         [](arch_file& f) { f.akey_arr("attention.head_count_kv", std::vector<uint32_t>{0, 0, 0, 0}); },
         "Raon-1 mini needs both RDA and MLA layers, got 4 RDA of 4 layers"},
        {raon1,
         [](arch_file& f) { f.akey_arr("attention.head_count_kv", std::vector<uint32_t>{0, 1, 0, 2}); },
         "Raon-1 mini MLA layers must have one KV head, layer 3 has 2"},
        // beyond the listed checks
        {raon1, [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number"},
        {raon1, [](arch_file& f) { f.akey("kda.gate_lower_bound", 0.0f); },
         "kda.gate_lower_bound must be negative, got 0"},
        {raon1, [](arch_file& f) { f.akey("kda.gate_lower_bound", NAN); }, "kda.gate_lower_bound must be negative"},
        {raon1,
         [](arch_file& f) {
             // The used count goes to 0 as well; a used count above the number of experts is
             // refused with a message of its own.
             f.akey("expert_count", uint32_t(0));
             f.akey("expert_used_count", uint32_t(0));
         },
         "n_expert must be > 0"},
        {raon1, [](arch_file& f) { f.akey("expert_used_count", uint32_t(0)); }, "invalid used-expert count 0"},
        {raon1, [](arch_file& f) { f.akey("expert_used_count", uint32_t(5)); }, "invalid used-expert count 5"},
        {raon1, [](arch_file& f) { f.akey("expert_gating_func", int32_t(0)); },
         "expert gating function must be 1 to 4, got 0"},
        {raon1,
         [](arch_file& f) {
             // The three projections are replaced by one joined tensor of width 3 * 64 = 192. The
             // weights are thus present, only in the joined form, and the message has to be about
             // the form and not about a missing tensor.
             for (const char* c : {"q", "k", "v"}) f.drop(std::string("blk.2.attn_") + c + ".weight");
             f.add("blk.2.attn_qkv.weight", {f.e, 3 * 64});
         },
         "layer 2: the delta-rule layers read separate attn_q, attn_k and attn_v"},
        {raon1, [](arch_file& f) { f.akey("attention.key_length", uint32_t(24)); },
         "layer 1: the latent cache needs 1 KV head of 20 values, got 1 of 24"},
        {raon1,
         [](arch_file& f) {
             // The key length is lowered together with the rotary part: 16 is the kv_lora_rank
             // alone. Left at its old value, the latent cache size would no longer fit and could
             // be refused first.
             f.akey("rope.dimension_count", uint32_t(0));
             f.akey("attention.key_length", uint32_t(16));
         },
         "the shared key part of 0 values"},
        {raon1, [](arch_file& f) { f.akey("attention.value_length_mla", uint32_t(0)); },
         "the MLA value head size is 0"},
        {raon1, [](arch_file& f) { f.drop("blk.1.attn_gate.weight"); }, "blk.1.attn_gate.weight"},
        {raon1, [](arch_file& f) { f.drop("blk.2.ffn_up_shexp.weight"); }, "blk.2.ffn_up_shexp.weight"},
        {raon1, [](arch_file& f) { f.drop("output.weight"); }, "output.weight"},
    };
    expect_refused(cases);
}

// With 25 layers the model reports its size label.
TEST_F(ArchsJz4, Raon1ModelType) {
    const arch_file z = make_raon1(2);
    arch_file f("raon1", 25);
    f.keys = z.keys;
    f.akey("block_count", uint32_t(25));
    std::vector<uint32_t> kv(25);
    // Even layers get 0 KV heads and are delta-rule layers, odd ones get 1 and are MLA layers: 13
    // and 12 of the 25. The array copied from the small file has one entry for each of its 4
    // layers, so it has to be replaced along with the block count.
    for (uint32_t i = 0; i < 25; i++) kv[i] = i % 2;
    f.akey_arr("attention.head_count_kv", kv);
    for (const auto& t : z.tensors) {
        if (t.first.rfind("blk.", 0) != 0) f.add(t.first, t.second);
    }
    for (uint32_t i = 0; i < 25; i++) {
        // The source has to be of the kind that kv[i] announces: odd layers copy layer 1, even
        // ones layer 2, and layer 0 keeps its own tensors.
        const uint32_t src = i == 0 ? 0 : (i % 2 == 1 ? 1 : 2);
        const std::string sp = "blk." + std::to_string(src) + ".", dp = "blk." + std::to_string(i) + ".";
        for (const auto& t : z.tensors) {
            if (t.first.rfind(sp, 0) == 0) f.add(dp + t.first.substr(sp.size()), t.second);
        }
    }
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr) << refusal(f);
    char desc[64];
    murel_model_desc(m.get(), desc, sizeof(desc));
    EXPECT_NE(std::string(desc).find("29B.A4B"), std::string::npos) << desc;
}
