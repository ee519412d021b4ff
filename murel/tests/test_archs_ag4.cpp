// The decoders arwkv7, granitehybrid, clover_moe, bailingmoe and bailingmoe2, decoded from
// tiny files with seeded random weights: one batch against token by token and
// uneven splits, two interleaved sequences against each alone, NumPy forward
// passes and the load-time refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "archs_dsv4_files.h"
#include "archs_mq_graph_util.h"
#include "decode_run_util.h"
#include "model_load_util.h"
#include "mtp_run_util.h"
#include "murel-context.h"

using mqgraph::tiny_file;
using runtest::context_ptr;
using runtest::model_ptr;
using runtest::tok;

namespace {

// The embedding width and vocabulary size shared by the tiny files built here. The token ids in
// seq_a and seq_b, and the id 4 swapped in later, stay below 24; a new id has to as well, or it
// has no embedding row.
constexpr uint32_t E = 16, V = 24;
// The same width as a signed 64-bit value, because tensor shapes are lists of int64_t and sizes
// such as 2 * e are computed from it.
constexpr int64_t e = E;

// Seven tokens, so chunks of 3 split as 3 + 3 + 1 and chunks of 4 as 4 + 3, which leaves a shorter
// last batch. No id repeats, and none also occurs in seq_b, so state leaking between two
// interleaved sequences would show in the logits.
const std::vector<murel_token> seq_a = {3, 17, 5, 9, 1, 22, 8};
// Must be as long as seq_a: the interleaving loop walks seq_a's indices and derives from them
// which seq_b tokens to add.
const std::vector<murel_token> seq_b = {21, 14, 6, 2, 19, 11, 4};

// Holds what the tests share: a scratch directory for the generated files, a log capture, and two
// ways to load a file. load() goes through the public loader and yields null on refusal, while
// refused() yields the text of the refusal. Tests loop over file_case tables, load each file, then
// hand the model to expect_state_carried or expect_numpy.
class ArchsAG4 : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, and its counterpart once after the last, so
    // models and contexts have to be released inside the tests. They are, because each is held by
    // a local smart pointer.
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"archs-ag4"};
    // Collects log lines from warning level up for the length of one test. The tests read it back
    // through quiet.lines and quiet.contains to check why a context was refused or to print the
    // reason for a failure.
    murel_log_capture quiet{OVRA_LOG_LEVEL_WARN};

    // Takes the file by value, so the caller's copy still holds the same weights afterwards and
    // can be passed to NumPy. EXPECT is used because a gtest ASSERT can't leave a function that
    // returns a value; callers check the result for null themselves.
    model_ptr load(tiny_file tf) {
        const std::string p = dir.file(tf.a + ".okto");
        EXPECT_TRUE(tf.save(p));
        return model_ptr(murel_model_load_from_file(p.c_str(), murel_model_default_params()));
    }
    // The message that refuses the file, empty when it loads.
    std::string refused(tiny_file tf) {
        // A name of its own keeps this file apart from those load() writes, so a test may call
        // both on the same tiny_file, as LoadRefusals does.
        const std::string p = dir.file("bad.okto");
        EXPECT_TRUE(tf.save(p));
        murel_model_params mp = murel_model_default_params();
        mp.load_mode = MUREL_LOAD_MODE_NONE;
        try {
            // This loader reports a refusal by throwing, and the exception text becomes the
            // result. An exception not derived from std::exception would pass through to gtest and
            // fail the test.
            modeltest::load_model(p, mp, {}, true);
        } catch (const std::exception& ex) {
            return ex.what();
        }
        return "";
    }
};

// Contexts of the recurrent architectures with state history keep n_rs_seq
// rollback slots a sequence, which switches their layers to replay mode.
uint32_t g_rs_seq = 0;

// Builds a context from the current g_rs_seq, so a replay_mode guard affects contexts created
// while it lives and not earlier ones. Flash attention is paired with the F16 type and plain
// attention with F32; the lower precision is why expect_state_carried allows the flash runs a
// wider tolerance. The result may be null, which callers check.
context_ptr context(murel_model* m, bool flash, uint32_t n_seq = 1) {
    murel_context_params p = runtest::ctx_params(flash, n_seq, 16, flash ? OVRA_TYPE_F16 : OVRA_TYPE_F32);
    p.n_rs_seq = g_rs_seq;
    return context_ptr(murel_init_from_model(m, p));
}

// A scope guard that turns replay mode on for contexts created after it. The destructor sets 0 and
// not the previous value, so guards can't be nested. It also runs when an ASSERT leaves the test
// early, which keeps the setting from reaching the next test.
struct replay_mode {
    explicit replay_mode(uint32_t n) { g_rs_seq = n; }
    ~replay_mode() { g_rs_seq = 0; }
};

// Decodes toks in batches of at most chunk tokens in a fresh context, so no state from an earlier
// run can help or disturb it. The result has one row of V logits per token. If the context can't
// be created the result is empty, and the callers' size checks then fail instead of indexing
// missing rows.
std::vector<std::vector<float>> run(murel_model* m, const std::vector<tok>& toks, size_t chunk, bool flash,
                                    uint32_t n_seq = 1) {
    context_ptr c = context(m, flash, n_seq);
    EXPECT_NE(c, nullptr);
    if (!c) return {};
    return runtest::decode(c.get(), toks, chunk, int32_t(V));
}

// Compares row by row against an absolute bound, so a failure names the first token at which two
// runs part. The size check comes first because the loop indexes b with a's indices. An ASSERT
// here leaves only this helper; the caller carries on with its next comparison.
void expect_rows_close(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b, double tol,
                       const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t t = 0; t < a.size(); t++) EXPECT_LT(runtest::max_abs_diff(a[t], b[t]), tol) << what << " row " << t;
}

// One batch, token by token and uneven splits agree; two interleaved sequences
// of different lengths decode as each alone; the logits are finite and follow
// the first token.
void expect_state_carried(murel_model* m, bool flash) {
    SCOPED_TRACE(flash ? "flash attention" : "plain attention");
    // Flash runs are allowed a hundred times the deviation of plain ones, because their context
    // uses F16 values and the plain ones F32.
    const double tol = flash ? 2e-2 : 2e-4;
    const std::vector<tok> a = runtest::one_seq(seq_a), b = runtest::one_seq(seq_b);
    // The whole sequence in one batch is the reference for all the later comparisons, so its size
    // and finiteness are settled first. A NaN in the reference would make the differences below
    // meaningless.
    const auto ref = run(m, a, a.size(), flash);
    ASSERT_EQ(ref.size(), a.size());
    for (const auto& r : ref)
        for (float x : r) ASSERT_TRUE(std::isfinite(x));
    // With one token a batch, everything a token knows of its predecessors must come from the
    // stored states or the cache. This catches a state that is right inside a batch but is written
    // back wrongly.
    expect_rows_close(run(m, a, 1, flash), ref, tol, "token by token");
    expect_rows_close(run(m, a, 3, flash), ref, tol, "chunks of 3");
    const auto ref_b = run(m, b, b.size(), flash);

    // sequence 1 stops two tokens early, so later micro-batches hold sequences of different lengths
    std::vector<tok> mixed;
    // Builds a0 b0 a1 b1 a2 b2 a3 b3 a4 b4 a5 a6, twelve entries: i + 2 < 7 admits sequence 1 for
    // i = 0 to 4 only. Each sequence counts its own positions from 0, as it would when decoded
    // alone.
    for (size_t i = 0; i < seq_a.size(); i++) {
        mixed.push_back({seq_a[i], murel_pos(i), 0});
        if (i + 2 < seq_b.size()) mixed.push_back({seq_b[i], murel_pos(i), 1});
    }
    // Chunks of 4 give a0 b0 a1 b1, a2 b2 a3 b3, then a4 b4 a5 a6, where sequence 0 has three
    // tokens and sequence 1 has one. Chunks of 3 cut between a token pair, for example a0 b0 a1
    // and then b1 a2 b2. The last size puts all twelve in one batch. The casts give the list a
    // single element type.
    for (size_t chunk : {size_t(4), size_t(3), mixed.size()}) {
        SCOPED_TRACE("interleaved in chunks of " + std::to_string(chunk));
        // Room for two sequences is needed here, while the references above came from contexts for
        // one. Agreement therefore also covers the per-sequence layout of the states.
        context_ptr c = context(m, flash, 2);
        ASSERT_NE(c, nullptr);
        const auto got = runtest::decode(c.get(), mixed, chunk, int32_t(V));
        ASSERT_EQ(got.size(), mixed.size());
        // Walks the output rows in the order in which the tokens were pushed, so this loop has to
        // mirror the one that built mixed, including its early end of sequence 1. ref_b is the run
        // of all seven tokens, of which the first five are compared; later tokens can't influence
        // them in a causal decoder.
        size_t at = 0;
        for (size_t i = 0; i < seq_a.size(); i++) {
            EXPECT_LT(runtest::max_abs_diff(got[at++], ref[i]), tol) << "sequence 0 token " << i;
            if (i + 2 < seq_b.size()) {
                EXPECT_LT(runtest::max_abs_diff(got[at++], ref_b[i]), tol) << "sequence 1 token " << i;
            }
        }
    }
    // Replaces the first token, 3, by 4 and leaves the rest alone. Every later row must move by
    // more than 1e-5, so information from position 0 does reach the end. Without this check a
    // graph that ignored its history would pass all the comparisons above, since its results
    // wouldn't depend on the split at all.
    std::vector<tok> other = a;
    other[0].id = 4;
    const auto changed = run(m, other, other.size(), flash);
    ASSERT_EQ(changed.size(), ref.size());
    for (size_t t = 0; t < ref.size(); t++) EXPECT_GT(runtest::max_abs_diff(ref[t], changed[t]), 1e-5) << t;
}

// Joins the rows in token order into one array, the layout in which the NumPy result is handed
// back: token 1's logits begin at index V.
std::vector<float> flat(const std::vector<std::vector<float>>& rows) {
    std::vector<float> v;
    for (const auto& r : rows) v.insert(v.end(), r.begin(), r.end());
    return v;
}

// The NumPy logits of `call` over seq_a against two micro-batches of the model.
void expect_numpy(murel_model* m, const tiny_file& tf, const std::string& call, double atol = 2e-4) {
    // Hands NumPy the same weights that were saved to the model file. The prelude rebuilds a
    // dictionary W from the global variables that start with w_, dropping that prefix and turning
    // each double underscore into a dot: w_blk__0__ffn_norm__weight becomes blk.0.ffn_norm.weight.
    // Single underscores stay, so a tensor name must not contain a double one.
    graphtest::numpy np;
    tf.put(np);
    np.put("toks", std::vector<int32_t>(seq_a.begin(), seq_a.end()), {int64_t(seq_a.size())});
    // The adjacent literals join with the source directory macro into one Python program, which
    // makes the reference module importable as R whatever the working directory is. The tokens
    // arrive as int32 and are widened to Python's default integer type.
    const std::string prelude =
        "W = {k[2:].replace('__', '.'): v for k, v in list(globals().items()) if k.startswith('w_')}\n"
        "import sys\nsys.path.insert(0, '" VELOTUNE_SOURCE_DIR
        "/murel/tests')\nimport archs_ag4_ref as R\ntoks = toks.astype(int)\n";
    const std::vector<double> want = np.run(prelude + "y = " + call + "\n", {"y"})["y"];
    // Seven tokens in chunks of 4 give batches of 4 and 3, so the comparison also crosses one
    // state hand-over. Plain attention is used because its tolerance is the tight one.
    const auto got = run(m, runtest::one_seq(seq_a), 4, false);
    ASSERT_EQ(got.size(), seq_a.size());
    graphtest::expect_close(flat(got), want, atol, 2e-3, call);
}

// ---- arwkv7: three layers, heads of 4, ranks 3 (decay), 2 (iclr), 4 (value mix), 5 (gate) ----

constexpr int64_t HS = 4, RFF = 24;

// Builds a small arwkv7 model. The gated flag controls three things that belong together: the gate
// rank key, the two gate matrices of each layer, and a sixth row in the fused mixing tensor.
// Changing one alone yields a file the loader refuses, as the cases in LoadRefusals show. Heads
// and KV heads are 0 because this architecture has no attention layers; its heads come from the
// head size, 16 / 4 = 4.
tiny_file arwkv7_file(bool gated = true) {
    constexpr int64_t RD = 3, RA = 2, RV = 4, RG = 5;
    tiny_file tf("arwkv7", 3, E, 0, 0, RFF, V);
    tf.key("wkv.head_size", uint32_t(HS));
    tf.key("attention.decay_lora_rank", uint32_t(RD));
    tf.key("attention.iclr_lora_rank", uint32_t(RA));
    tf.key("attention.value_residual_mix_lora_rank", uint32_t(RV));
    if (gated) tf.key("attention.gate_lora_rank", uint32_t(RG));
    tf.key("attention.layer_norm_rms_epsilon", 1e-5f);
    // The graph handles exactly one token shift; LoadRefusals checks that a value of 2 is turned
    // away.
    tf.key("token_shift_count", uint32_t(1));
    tf.w("token_embd.weight", {e, V}, 1.0f);
    tf.w("output_norm.weight", {e}, 0.2f, 1.0f);
    tf.w("output.weight", {e, V});
    for (int il = 0; il < 3; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // In layer 0 the value-mix matrices take the iclr rank, so their inner size is 2 there and
        // 4 in layers 1 and 2. Using one rank throughout would give layer 0 the wrong tensor
        // shapes.
        const int64_t R = il == 0 ? RA : RV;
        tf.w(p + "attn_norm.weight", {e}, 0.2f, 1.0f);
        if (il != 1) {  // layer 1 runs without the group norm
            tf.w(p + "time_mix_ln.weight", {e}, 0.2f, 1.0f);
            tf.w(p + "time_mix_ln.bias", {e}, 0.2f);
        }
        tf.w(p + "time_mix_w0.weight", {e}, 0.5f);
        tf.w(p + "time_mix_w1.weight", {e, RD});
        tf.w(p + "time_mix_w2.weight", {RD, e});
        tf.w(p + "time_mix_a0.weight", {e}, 0.5f);
        tf.w(p + "time_mix_a1.weight", {e, RA});
        tf.w(p + "time_mix_a2.weight", {RA, e});
        tf.w(p + "time_mix_v0.weight", {e}, 0.5f);
        tf.w(p + "time_mix_v1.weight", {e, R});
        tf.w(p + "time_mix_v2.weight", {R, e});
        if (gated) {
            tf.w(p + "time_mix_g1.weight", {e, RG});
            tf.w(p + "time_mix_g2.weight", {RG, e});
        }
        // The row count has to match the gates: 6 with them and 5 without. The loader compares the
        // two for each layer and names the layer on a mismatch.
        tf.w(p + "time_mix_lerp_fused.weight", {e, 1, 1, gated ? 6 : 5}, 0.5f, 0.5f);
        tf.w(p + "time_mix_k_k.weight", {e}, 0.5f, 1.0f);
        tf.w(p + "time_mix_k_a.weight", {e}, 0.5f, 1.0f);
        tf.w(p + "time_mix_r_k.weight", {e}, 0.5f);
        tf.w(p + "time_mix_key.weight", {e, e}, 0.5f);
        tf.w(p + "time_mix_value.weight", {e, e}, 0.5f);
        tf.w(p + "time_mix_receptance.weight", {e, e}, 0.5f);
        tf.w(p + "time_mix_output.weight", {e, e});
        tf.w(p + "ffn_norm.weight", {e}, 0.2f, 1.0f);
        tf.w(p + "ffn_gate.weight", {e, RFF});
        tf.w(p + "ffn_down.weight", {RFF, e});
        tf.w(p + "ffn_up.weight", {e, RFF});
    }
    return tf;
}

// One model to test: a label for the failure trace, the file, and the Python expression that
// computes the same logits in NumPy. The numbers in the expression repeat the sizes and constants
// written into the file, so both have to be edited together.
struct file_case {
    const char* what;
    tiny_file tf;
    std::string call;
};

// The arguments 3, 4 and 1e-5 are the layer count, head size and RMS epsilon written by
// arwkv7_file. Both entries use the same expression, so the reference can tell the gated model
// from the ungated one only by the weights it receives.
std::vector<file_case> arwkv7_cases() {
    return {
        {"six rows with gates", arwkv7_file(true), "R.arwkv7(W, toks, 3, 4, 1e-5)"},
        {"five rows without gates", arwkv7_file(false), "R.arwkv7(W, toks, 3, 4, 1e-5)"},
    };
}

// ---- granitehybrid: Mamba-2 layers 0 and 2, attention layers 1 (4 KV heads) and
// 3 (2 KV heads) of 4 heads; inner width 32 in 4 heads and 2 groups, state 8 ----

constexpr int64_t GH = 4, GFF = 24, GX = 4, GSH = 12, DI = 2 * e, DS = 8, DC = 4, DR = 4, NG = 2;

// Selects the feed-forward part of the granitehybrid layers: one dense block, four routed experts,
// or routed experts beside a shared one. The plain routed form also leaves out the output matrix,
// so the tied output head gets covered without a file of its own.
enum class granite_ffn { dense, routed, routed_shared };

tiny_file granite_hybrid_file(granite_ffn ffn = granite_ffn::dense) {
    tiny_file tf("granitehybrid", 4, E, GH, 0, GFF, V);
    // A 0 marks a Mamba-2 layer, any other entry an attention layer with that many KV heads. The
    // array has to agree with the tensors written below, where even layers get ssm tensors and odd
    // ones attention tensors.
    tf.key_arr("attention.head_count_kv", std::vector<uint32_t>{0, 4, 0, 2});
    tf.key("attention.layer_norm_rms_epsilon", 1e-5f);
    tf.key("ssm.conv_kernel", uint32_t(DC));
    tf.key("ssm.inner_size", uint32_t(DI));
    tf.key("ssm.state_size", uint32_t(DS));
    // For this architecture the key carries the number of Mamba-2 heads: LoadRefusals sets it to 5
    // and expects the complaint that the inner width doesn't divide by the heads. Here 32 / 4
    // leaves 8 values a head.
    tf.key("ssm.time_step_rank", uint32_t(DR));
    tf.key("ssm.group_count", uint32_t(NG));
    tf.key("embedding_scale", 1.5f);
    tf.key("residual_scale", 0.7f);
    tf.key("attention.scale", 0.3f);
    tf.key("logit_scale", 2.0f);
    if (ffn != granite_ffn::dense) {
        tf.key("expert_count", uint32_t(GX));
        tf.key("expert_used_count", uint32_t(2));
    }
    if (ffn == granite_ffn::routed_shared) tf.key("expert_shared_feed_forward_length", uint32_t(GSH));
    tf.w("token_embd.weight", {e, V}, 1.0f);
    tf.w("output_norm.weight", {e}, 0.2f, 1.0f);
    if (ffn != granite_ffn::routed) tf.w("output.weight", {e, V});  // routed: tied to the embedding
    for (uint32_t i = 0; i < 4; i++) {
        const std::string p = "blk." + std::to_string(i) + ".";
        tf.w(p + "attn_norm.weight", {e}, 0.2f, 1.0f);
        tf.w(p + "ffn_norm.weight", {e}, 0.2f, 1.0f);
        if (i % 2 == 0) {
            // The convolution runs over the inner values plus, for each of the 2 groups, two
            // vectors of the state size: 32 + 2 * 2 * 8 = 64. The input projection is wider, 2 *
            // 32 + 32 + 4 = 100: the 64 convolved values, 32 for the gate and one step size for
            // each of the 4 heads.
            const int64_t conv = DI + 2 * NG * DS;
            tf.w(p + "ssm_in.weight", {e, 2 * DI + 2 * NG * DS + DR});
            tf.w(p + "ssm_conv1d.weight", {DC, conv}, 0.5f);
            tf.w(p + "ssm_conv1d.bias", {conv}, 0.2f);
            tf.w(p + "ssm_dt.bias", {DR}, 0.5f);
            tf.w(p + "ssm_a", {1, DR}, 0.3f, -1.0f);
            tf.w(p + "ssm_d", {1, DR}, 0.3f, 1.0f);
            tf.w(p + "ssm_norm.weight", {DI / NG, NG}, 0.2f, 1.0f);
            tf.w(p + "ssm_out.weight", {DI, e});
        } else {
            // The head size is 16 / 4 = 4, so the key and value projections are 16 wide in layer 1
            // with 4 KV heads and 8 wide in layer 3 with 2. Unequal layers in one file catch a
            // graph that applies a single KV head count to the whole model.
            const int64_t kv = (i == 1 ? 4 : 2) * (e / GH);
            tf.w(p + "attn_q.weight", {e, e});
            tf.w(p + "attn_k.weight", {e, kv});
            tf.w(p + "attn_v.weight", {e, kv});
            tf.w(p + "attn_output.weight", {e, e});
            // The bias exists in one attention layer and not in the other, so a single file covers
            // both the present and the absent form of this optional tensor.
            if (i == 3) tf.w(p + "attn_output.bias", {e}, 0.2f);
        }
        if (ffn == granite_ffn::dense) {
            tf.w(p + "ffn_gate.weight", {e, GFF});
            tf.w(p + "ffn_up.weight", {e, GFF});
            tf.w(p + "ffn_down.weight", {GFF, e});
            // Again only one layer has the biases, so the dense block is run with and without them
            // in the same model.
            if (i == 1) {
                tf.w(p + "ffn_gate.bias", {GFF}, 0.2f);
                tf.w(p + "ffn_up.bias", {GFF}, 0.2f);
                tf.w(p + "ffn_down.bias", {e}, 0.2f);
            }
            // A dense layer is complete at this point; the tensors below belong to the routed
            // variants.
            continue;
        }
        tf.w(p + "ffn_gate_inp.weight", {e, GX}, 1.0f);
        tf.w(p + "ffn_gate_exps.weight", {e, GFF, GX});
        tf.w(p + "ffn_up_exps.weight", {e, GFF, GX});
        tf.w(p + "ffn_down_exps.weight", {GFF, e, GX});
        if (ffn == granite_ffn::routed_shared) {
            tf.w(p + "ffn_gate_shexp.weight", {e, GSH});
            tf.w(p + "ffn_up_shexp.weight", {e, GSH});
            tf.w(p + "ffn_down_shexp.weight", {GSH, e});
        }
    }
    return tf;
}

// Pairs each file with a matching reference call. args is left without its closing parenthesis so
// that an entry can end it or append a keyword first. Its lists repeat the file's KV heads per
// layer, the ssm sizes and the four scales 1.5, 0.7, 0.3 and 2.0.
std::vector<file_case> granite_hybrid_cases() {
    const std::string args = "R.granite_hybrid(W, toks, 4, [0, 4, 0, 2], 1e-5, (4, 32, 8, 4, 2), (1.5, 0.7, 0.3, 2.0)";
    tiny_file unrotated = granite_hybrid_file();
    // Turns rotation off in the file, which the entry below mirrors with rope_on=False.
    unrotated.key("rope.scaling.finetuned", false);
    tiny_file unscaled = granite_hybrid_file();
    // Removes the four scale keys so the model has to run without scaling; the reference receives
    // zeros in their place. Entries are stored under the full name with the architecture in front,
    // while key() is given the short name, so erasing has to spell out the prefix.
    for (const char* k : {"embedding_scale", "residual_scale", "attention.scale", "logit_scale"}) {
        unscaled.keys.erase(std::string("granitehybrid.") + k);
    }
    return {
        {"dense", granite_hybrid_file(), args + ")"},
        {"without rotation", unrotated, args + ", rope_on=False)"},
        {"without scales", unscaled,
         "R.granite_hybrid(W, toks, 4, [0, 4, 0, 2], 1e-5, (4, 32, 8, 4, 2), (0, 0, 0, 0))"},
        {"routed, tied head", granite_hybrid_file(granite_ffn::routed), args + ")"},
        {"routed with shared experts", granite_hybrid_file(granite_ffn::routed_shared), args + ")"},
    };
}

// ---- clover_moe: four layers of 4 heads of 4 over 2 KV heads, delta-nets of
// 2 value and 2 key heads of 4, a kernel of 4, 4 experts of 8 (2 used) ----

constexpr int64_t CH = 4, CG = 2, CD = 4, CS = 4, CHV = 2, CHK = 2, CK = 4, CX = 4, CFF = 8, CSH = 6;

// recr: the per-layer array, or empty for an interval of 2 (layers 1 and 3 attend).
tiny_file clover_file(bool shared = true, std::vector<uint32_t> recr = {}) {
    // Builds a clover_moe model in one of two styles. Without an array the layer kinds follow from
    // an interval and all experts have one width; with an array both the kinds and the expert
    // widths are stored per layer. A given array needs four entries, since recr is indexed for
    // each of the four layers. Leaving out the shared expert also drops the output matrix.
    tiny_file tf("clover_moe", 4, E, CH, CG, 0, V);
    tf.key("attention.key_length", uint32_t(CD));
    tf.key("attention.value_length", uint32_t(CD));
    tf.key("attention.layer_norm_rms_epsilon", 1e-5f);
    tf.key("expert_count", uint32_t(CX));
    tf.key("expert_used_count", uint32_t(2));
    tf.key("expert_shared_count", uint32_t(shared ? 1 : 0));
    if (shared) tf.key("expert_shared_feed_forward_length", uint32_t(CSH));
    tf.key("ssm.conv_kernel", uint32_t(CK));
    // The inner size must be the number of value heads times the head size, 2 * 4 = 8;
    // LoadRefusals sets 12 and expects a refusal. The next keys reuse ssm names for the head size,
    // the value heads and the key heads.
    tf.key("ssm.inner_size", uint32_t(CHV * CS));
    tf.key("ssm.state_size", uint32_t(CS));
    tf.key("ssm.time_step_rank", uint32_t(CHV));
    tf.key("ssm.group_count", uint32_t(CHK));
    if (recr.empty()) {
        // An interval of 2 makes each second layer attend. recr is then filled in with the pattern
        // the loader derives from that interval, so that the loop below writes the right tensors
        // for each layer.
        tf.key("full_attention_interval", uint32_t(2));
        tf.key("expert_feed_forward_length", uint32_t(CFF));
        recr = {1, 0, 1, 0};
    } else {
        tf.key_arr("attention.recurrent_layers", recr);
        tf.key_arr("expert_feed_forward_length", std::vector<uint32_t>{8, 6, 8, 6});
    }
    tf.w("token_embd.weight", {e, V}, 1.0f);
    tf.w("output_norm.weight", {e}, 0.2f, 1.0f);
    if (shared) tf.w("output.weight", {e, V});  // without shared experts the head is tied
    for (uint32_t i = 0; i < 4; i++) {
        const std::string p = "blk." + std::to_string(i) + ".";
        // Expert width of this layer. recr has four entries by now in either style, so the stored
        // array key is what decides: with it, odd layers have experts of 6 and even ones of 8,
        // matching the array 8, 6, 8, 6 written above; without it all have 8.
        const int64_t ff = recr.size() == 4 && i % 2 == 1 && tf.keys.count("clover_moe.attention.recurrent_layers")
                               ? 6
                               : CFF;
        tf.w(p + "attn_norm.weight", {e}, 0.2f, 1.0f);
        tf.w(p + "post_attention_norm.weight", {e}, 0.2f, 1.0f);
        if (recr[i]) {
            // One fused projection feeds the delta-net: 2 * 4 = 8 values plus 2 * 2 * 4 = 16 for
            // queries and keys, 24 together. The convolution has to cover the same 24 channels.
            const int64_t C = CHV * CS + 2 * CHK * CS;
            tf.w(p + "attn_qkv.weight", {e, C}, 0.5f);
            tf.w(p + "attn_gate.weight", {e, CHV * CS});
            tf.w(p + "ssm_conv1d.weight", {CK, C}, 0.5f);
            tf.w(p + "ssm_dt.bias", {CHV}, 0.5f);
            tf.w(p + "ssm_a", {CHV}, 0.3f, -1.0f);
            tf.w(p + "ssm_beta.weight", {e, CHV});
            tf.w(p + "ssm_alpha.weight", {e, CHV});
            tf.w(p + "ssm_norm.weight", {CS}, 0.2f, 1.0f);
            tf.w(p + "ssm_out.weight", {CHV * CS, e});
        } else {
            // The query projection is 32 wide, twice the 4 * 4 = 16 values that attn_output takes
            // in. Keys and values are 2 * 4 = 8 wide, because two query heads share one KV head.
            tf.w(p + "attn_q.weight", {e, 2 * CH * CD});
            tf.w(p + "attn_k.weight", {e, CG * CD});
            tf.w(p + "attn_v.weight", {e, CG * CD});
            tf.w(p + "attn_output.weight", {CH * CD, e});
            tf.w(p + "attn_q_norm.weight", {CD}, 0.2f, 1.0f);
            tf.w(p + "attn_k_norm.weight", {CD}, 0.2f, 1.0f);
        }
        tf.w(p + "ffn_gate_inp.weight", {e, CX}, 1.0f);
        tf.w(p + "ffn_gate_exps.weight", {e, ff, CX});
        tf.w(p + "ffn_up_exps.weight", {e, ff, CX});
        tf.w(p + "ffn_down_exps.weight", {ff, e, CX});
        // These four tensors go together: LoadRefusals drops the first of them from one layer and
        // expects the loader to name that layer.
        if (shared) {
            tf.w(p + "ffn_gate_inp_shexp.weight", {e}, 1.0f);
            tf.w(p + "ffn_gate_shexp.weight", {e, CSH});
            tf.w(p + "ffn_up_shexp.weight", {e, CSH});
            tf.w(p + "ffn_down_shexp.weight", {CSH, e});
        }
    }
    return tf;
}

// The second entry puts two recurrent layers in a row and leaves layer 2 as the only attention
// layer, a pattern no interval could express. It also runs with the tied head and with experts of
// two widths. tail carries the sizes common to both calls and closes them.
std::vector<file_case> clover_cases() {
    const std::string tail = ", 4, 2, 4, 1e-5, (4, 2, 2, 4))";
    return {
        {"an interval of 2 with a shared expert", clover_file(), "R.clover_moe(W, toks, [1, 0, 1, 0]" + tail},
        {"a per-layer array without shared experts", clover_file(false, {1, 1, 0, 1}),
         "R.clover_moe(W, toks, [1, 1, 0, 1]" + tail},
    };
}

// ---- bailingmoe and bailingmoe2: 4 heads of 4 over 2 KV heads, 4 experts of 8 (2 used) ----

constexpr int64_t BH = 4, BG = 2, BD = 4, BX = 4, BFF = 8, BDENSE = 12;

// Writes the attention tensors and both norms of one layer. The fused form packs queries, keys and
// values into one matrix of (4 + 2 * 2) * 4 = 32 outputs, which equals the separate widths 16 + 8
// + 8. bailingmoe uses the separate form and bailingmoe2 the fused one.
void bailing_attn(tiny_file& tf, const std::string& p, bool fused) {
    tf.w(p + "attn_norm.weight", {e}, 0.2f, 1.0f);
    if (fused) {
        tf.w(p + "attn_qkv.weight", {e, (BH + 2 * BG) * BD});
    } else {
        tf.w(p + "attn_q.weight", {e, BH * BD});
        tf.w(p + "attn_k.weight", {e, BG * BD});
        tf.w(p + "attn_v.weight", {e, BG * BD});
    }
    tf.w(p + "attn_output.weight", {BH * BD, e});
    tf.w(p + "ffn_norm.weight", {e}, 0.2f, 1.0f);
}

// Writes the router, four experts and the shared expert of one layer. Several shared experts are
// stored as a single block, so shared_w is their combined width: the bailingmoe2 files pass 12 for
// two experts of 6.
void bailing_experts(tiny_file& tf, const std::string& p, int64_t shared_w) {
    tf.w(p + "ffn_gate_inp.weight", {e, BX}, 1.0f);
    tf.w(p + "ffn_gate_exps.weight", {e, BFF, BX});
    tf.w(p + "ffn_down_exps.weight", {BFF, e, BX});
    tf.w(p + "ffn_up_exps.weight", {e, BFF, BX});
    tf.w(p + "ffn_gate_shexp.weight", {e, shared_w});
    tf.w(p + "ffn_down_shexp.weight", {shared_w, e});
    tf.w(p + "ffn_up_shexp.weight", {e, shared_w});
}

// Writes the keys and the three tensors outside the layers that bailingmoe and bailingmoe2 have in
// common. Whatever differs between them, such as shared experts, gating and weight scaling, is
// added by the callers.
void bailing_keys(tiny_file& tf) {
    tf.key("attention.layer_norm_rms_epsilon", 1e-5f);
    tf.key("expert_count", uint32_t(BX));
    tf.key("expert_used_count", uint32_t(2));
    tf.key("expert_feed_forward_length", uint32_t(BFF));
    tf.w("token_embd.weight", {e, V}, 1.0f);
    tf.w("output_norm.weight", {e}, 0.2f, 1.0f);
    tf.w("output.weight", {e, V});
}

// Two layers, one shared expert of the expert width; weights normalised and scaled.
tiny_file bailingmoe_file() {
    tiny_file tf("bailingmoe", 2, E, BH, BG, 0, V);
    bailing_keys(tf);
    // The file gives no width for its one shared expert, so the tensors below use the expert width
    // of 8. The two weight keys that follow have their counterparts in the reference call,
    // norm_w=True and w_scale=1.5.
    tf.key("expert_shared_count", uint32_t(1));
    tf.key("expert_weights_norm", true);
    tf.key("expert_weights_scale", 1.5f);
    for (int il = 0; il < 2; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        bailing_attn(tf, p, false);
        bailing_experts(tf, p, BFF);
    }
    return tf;
}

// Three main layers (layer 0 dense), sigmoid routing with a selection bias on
// layer 2, two shared experts of 6; with nextn a fourth, NextN layer.
tiny_file bailingmoe2_file(bool nextn = false) {
    // The stored layer count includes the NextN layer: 4 with it, 3 without. The
    // nextn_predict_layers key tells the loader how many of them, counted from the end, aren't
    // part of the main stack.
    tiny_file tf("bailingmoe2", nextn ? 4 : 3, E, BH, BG, BDENSE, V);
    bailing_keys(tf);
    tf.key("leading_dense_block_count", uint32_t(1));
    tf.key("expert_shared_count", uint32_t(2));
    tf.key("expert_shared_feed_forward_length", uint32_t(6));
    // Selects sigmoid routing. This architecture needs the key: LoadRefusals expects a missing
    // one, a 0 and a 5 to be refused.
    tf.key("expert_gating_func", uint32_t(2));
    tf.key("expert_weights_norm", true);
    if (nextn) tf.key("nextn_predict_layers", uint32_t(1));
    for (int il = 0; il < (nextn ? 4 : 3); il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        bailing_attn(tf, p, true);
        tf.w(p + "attn_q_norm.weight", {BD}, 0.2f, 1.0f);
        tf.w(p + "attn_k_norm.weight", {BD}, 0.2f, 1.0f);
        // Layer 0 is dense because leading_dense_block_count is 1. It must not receive expert
        // tensors, hence the early continue.
        if (il == 0) {
            tf.w(p + "ffn_gate.weight", {e, BDENSE});
            tf.w(p + "ffn_down.weight", {BDENSE, e});
            tf.w(p + "ffn_up.weight", {e, BDENSE});
            continue;
        }
        bailing_experts(tf, p, 12);
        // The bias is given to layer 2 and left out of layer 1, so one file covers routing with
        // and without it. It shifts which experts are picked.
        if (il == 2) tf.w(p + "exp_probs_b.bias", {BX}, 0.5f);
        if (il == 3) {
            // The projection takes 32 inputs, a token embedding and a hidden state of 16 each, and
            // brings them back to the model width. The norms that follow are one for each of these
            // inputs and one for the block's result.
            tf.w(p + "nextn.eh_proj.weight", {2 * e, e});
            tf.w(p + "nextn.enorm.weight", {e}, 0.2f, 1.0f);
            tf.w(p + "nextn.hnorm.weight", {e}, 0.2f, 1.0f);
            tf.w(p + "layer_output_norm.weight", {e}, 0.2f, 1.0f);
        }
    }
    return tf;
}

// The last two entries share a reference call for three layers although the second file counts
// four. The extra NextN layer must leave the main logits as they are.
std::vector<file_case> bailing_cases() {
    return {
        {"bailingmoe", bailingmoe_file(),
         "R.bailing(W, toks, 2, 4, 2, 4, 1e-5, False, False, norm_w=True, w_scale=1.5)"},
        {"bailingmoe2", bailingmoe2_file(), "R.bailing(W, toks, 3, 4, 2, 4, 1e-5, True, True, gating=2, norm_w=True)"},
        {"bailingmoe2 with a NextN layer", bailingmoe2_file(true),
         "R.bailing(W, toks, 3, 4, 2, 4, 1e-5, True, True, gating=2, norm_w=True)"},
    };
}

// ---- bailingmoe3: KDA layers 0 and 2 (4 heads of 4, kernel 3), latent attention layers 1 and 3
// (key heads of 8 with 4 rotated, values of 4, latent of 8), layer 0 dense, 4 experts of 8 ----

constexpr int64_t B3H = 4, B3S = 4, B3K = 3, B3DK = 8, B3R = 4, B3DV = 4, B3L = 8, B3Q = 8;

// Writes one latent attention layer without its norms. The query is either direct, 16 to 4 * 8 =
// 32, or goes through a low rank of 8 with a norm in between. LoadRefusals relies on the rotated
// part being smaller than the key head: with 8 of 8 rotated, nothing would be left to derive from
// the latent.
void bailing3_attn(tiny_file& tf, const std::string& p, bool low_rank_q) {
    if (low_rank_q) {
        tf.w(p + "attn_q_a.weight", {e, B3Q});
        tf.w(p + "attn_q_a_norm.weight", {B3Q}, 0.2f, 1.0f);
        tf.w(p + "attn_q_b.weight", {B3Q, B3H * B3DK});
    } else {
        tf.w(p + "attn_q.weight", {e, B3H * B3DK});
    }
    // The output is 4 + 8 = 12 wide: the rotated key part, shared by the heads, followed by the
    // latent from which the rest is expanded.
    tf.w(p + "attn_kv_a_mqa.weight", {e, B3R + B3L});
    tf.w(p + "attn_kv_a_norm.weight", {B3L}, 0.2f, 1.0f);
    // Expands the latent into the unrotated 8 - 4 = 4 values of each key head. The latent size is
    // the second dimension here but the first in the value matrix below, so the two are stored in
    // opposite orientation.
    tf.w(p + "attn_k_b.weight", {B3DK - B3R, B3L, B3H});
    tf.w(p + "attn_v_b.weight", {B3L, B3DV, B3H});
    tf.w(p + "attn_gate.weight", {e, B3H});
    tf.w(p + "attn_output.weight", {B3H * B3DV, e});
}

// n_shared shared experts (their width derived from the expert width); with
// nextn a fifth, NextN layer.
tiny_file bailingmoe3_file(bool low_rank_q = true, uint32_t n_shared = 1, bool nextn = false) {
    const uint32_t n_all = nextn ? 5 : 4;
    tiny_file tf("bailingmoe3", n_all, E, B3H, 0, BDENSE, V);
    tf.key("attention.layer_norm_rms_epsilon", 1e-5f);
    // As in granitehybrid, a 0 marks a recurrent layer, here KDA, and a 1 a latent attention
    // layer. The array needs an entry for every stored layer, so the NextN layer adds one.
    std::vector<uint32_t> kv = {0, 1, 0, 1};
    if (nextn) kv.push_back(1);
    tf.key_arr("attention.head_count_kv", kv);
    // The plain length keys describe what the cache has to hold, the latent plus the rotated part,
    // 12, and the latent alone, 8. The true head sizes of 8 and 4 go into the keys ending in _mla.
    tf.key("attention.key_length", uint32_t(B3L + B3R));
    tf.key("attention.value_length", uint32_t(B3L));
    tf.key("rope.dimension_count", uint32_t(B3R));
    tf.key("attention.key_length_mla", uint32_t(B3DK));
    tf.key("attention.value_length_mla", uint32_t(B3DV));
    tf.key("attention.kv_lora_rank", uint32_t(B3L));
    if (low_rank_q) tf.key("attention.q_lora_rank", uint32_t(B3Q));
    tf.key("ssm.conv_kernel", uint32_t(B3K));
    tf.key("kda.head_dim", uint32_t(B3S));
    // This architecture requires the bound and requires it below 0: LoadRefusals checks that 0, 2
    // and a missing key are all refused.
    tf.key("kda.gate_lower_bound", -5.0f);
    tf.key("expert_count", uint32_t(BX));
    tf.key("expert_used_count", uint32_t(2));
    tf.key("expert_feed_forward_length", uint32_t(BFF));
    tf.key("expert_shared_count", n_shared);
    tf.key("leading_dense_block_count", uint32_t(1));
    tf.key("expert_gating_func", uint32_t(2));
    tf.key("expert_weights_norm", true);
    if (nextn) tf.key("nextn_predict_layers", uint32_t(1));
    tf.w("token_embd.weight", {e, V}, 1.0f);
    tf.w("output_norm.weight", {e}, 0.2f, 1.0f);
    tf.w("output.weight", {e, V});
    // The width of the shared block isn't stored but follows from the expert width: 8 for one
    // shared expert and 4 * 8 = 32 for four. C is the width of a KDA layer, 4 heads of 4.
    const int64_t C = B3H * B3S, SH = BFF * (n_shared >= 2 ? n_shared : 1);
    for (uint32_t i = 0; i < n_all; i++) {
        const std::string p = "blk." + std::to_string(i) + ".";
        tf.w(p + "attn_norm.weight", {e}, 0.2f, 1.0f);
        tf.w(p + "ffn_norm.weight", {e}, 0.2f, 1.0f);
        // Even layers are KDA layers, but the NextN layer has index 4 and uses latent attention.
        // The second condition keeps it out of this branch, in line with the 1 pushed onto kv.
        if (i % 2 == 0 && i < 4) {
            for (const char* c : {"q", "k", "v"}) {
                tf.w(p + "ssm_conv1d_" + c + ".weight", {B3K, 1, C, 1}, 0.5f);
                tf.w(p + "attn_" + c + ".weight", {e, C}, 0.5f);
            }
            tf.w(p + "ssm_f_a.weight", {e, C});
            tf.w(p + "ssm_beta.weight", {e, B3H});
            tf.w(p + "ssm_a", {1, B3H}, 0.3f, 1.0f);
            tf.w(p + "ssm_dt.bias", {C}, 0.5f);
            tf.w(p + "ssm_g_a.weight", {e, C});
            tf.w(p + "ssm_norm.weight", {B3S}, 0.2f, 1.0f);
            tf.w(p + "attn_output.weight", {C, e});
        } else {
            bailing3_attn(tf, p, low_rank_q);
        }
        if (i == 0) {
            tf.w(p + "ffn_gate.weight", {e, BDENSE});
            tf.w(p + "ffn_down.weight", {BDENSE, e});
            tf.w(p + "ffn_up.weight", {e, BDENSE});
            continue;
        }
        bailing_experts(tf, p, SH);
        // Written for every routed layer, because here the selection bias isn't optional:
        // LoadRefusals removes the one of layer 2 and expects the loader to name it.
        tf.w(p + "exp_probs_b.bias", {BX}, 0.5f);
        if (i == 4) {
            tf.w(p + "nextn.eh_proj.weight", {2 * e, e});
            tf.w(p + "nextn.enorm.weight", {e}, 0.2f, 1.0f);
            tf.w(p + "nextn.hnorm.weight", {e}, 0.2f, 1.0f);
            tf.w(p + "layer_output_norm.weight", {e}, 0.2f, 1.0f);
        }
    }
    return tf;
}

// The SwiGLU limits of the experts and, when above 0, of the shared expert and dense block.
tiny_file clamped(tiny_file tf, float exp, float shexp) {
    // Works on its own copy, so the builder's result can be passed straight in. The limits change
    // only keys and no tensor, which means the reference has to be told about them through its
    // clamp argument.
    tf.key("swiglu_clamp_exp", exp);
    if (shexp > 0.0f) tf.key("swiglu_clamp_shexp", shexp);
    return tf;
}

// The low-rank, plain and NextN files share one call, since the reference can see which tensors
// are present in W. The numbers repeat the constants above: 4 layers, 4 heads of 4, a kernel of 3,
// and so on to the gate bound of -5. The clamped entry passes the same 0.4 and 0.3 that were
// written to the file.
std::vector<file_case> bailing3_cases() {
    const std::string call = "R.bailingmoe3(W, toks, 4, 4, 4, 3, 8, 4, 8, 4, 1e-5, -5.0)";
    return {
        {"bailingmoe3, low-rank query, one shared expert", bailingmoe3_file(), call},
        {"bailingmoe3, plain query, four shared experts", bailingmoe3_file(false, 4), call},
        {"bailingmoe3 with a NextN layer", bailingmoe3_file(true, 1, true), call},
        {"bailingmoe3 with clamped SwiGLU", clamped(bailingmoe3_file(), 0.4f, 0.3f),
         "R.bailingmoe3(W, toks, 4, 4, 4, 3, 8, 4, 8, 4, 1e-5, -5.0, clamp=(0.4, 0.3))"},
    };
}

// ---- glm5-next: KDA layers 0 and 2 (4 heads of 4, kernel 3), latent attention layers 1 (full indexer)
// and 3 (shared), key heads of 8 without rotation, values of 4, latent of 8; an indexer of 2 heads of 4
// over pools of 2; four streams; layer 0 dense, 4 experts of 8 with one shared ----

constexpr int64_t G5IH = 2, G5IC = 4, G5KP = 2;

// With nextn a fifth, NextN layer with its own indexer and head.
tiny_file glm5_file(uint32_t top_k = 4, bool bound = true, bool tail = true, bool nextn = false) {
    // Builds a glm5-next model. top_k must be a multiple of the pool size 2; bound leaves the gate
    // bound out when false; tail has to stay true for the file to load. The optional NextN layer
    // is counted in n_all, as in the bailingmoe3 file.
    const uint32_t n_all = nextn ? 5 : 4;
    tiny_file tf("glm5-next", n_all, E, B3H, 0, BDENSE, V);
    tf.key("attention.layer_norm_rms_epsilon", 1e-5f);
    tf.key("attention.layer_norm_epsilon", 1e-6f);
    std::vector<uint32_t> kv = {0, 1, 0, 1};
    if (nextn) kv.push_back(1);
    tf.key_arr("attention.head_count_kv", kv);
    if (nextn) tf.key("nextn_predict_layers", uint32_t(1));
    // Without rotation the cache needs room for the latent only, so both lengths are 8, where
    // bailingmoe3 adds its rotated part to the key length. The loader refuses rotary dimensions
    // above 0 for this architecture.
    tf.key("attention.key_length", uint32_t(B3L));
    tf.key("attention.value_length", uint32_t(B3L));
    tf.key("rope.dimension_count", uint32_t(0));
    tf.key("attention.key_length_mla", uint32_t(B3DK));
    tf.key("attention.value_length_mla", uint32_t(B3DV));
    tf.key("attention.q_lora_rank", uint32_t(B3Q));
    tf.key("attention.kv_lora_rank", uint32_t(B3L));
    tf.key("ssm.conv_kernel", uint32_t(B3K));
    tf.key("kda.head_dim", uint32_t(B3S));
    // Unlike in bailingmoe3 the key may be missing, and the gate then has no lower bound; the
    // reference call expresses that as -np.inf.
    if (bound) tf.key("kda.gate_lower_bound", -5.0f);
    // No gating id is written among the expert keys. glm5-next loads without one and also accepts
    // a stored 0 as sigmoid, whereas bailingmoe2 refuses both.
    tf.key("expert_count", uint32_t(BX));
    tf.key("expert_used_count", uint32_t(2));
    tf.key("expert_feed_forward_length", uint32_t(BFF));
    tf.key("expert_shared_count", uint32_t(1));
    tf.key("leading_dense_block_count", uint32_t(1));
    tf.key("attention.indexer.head_count", uint32_t(G5IH));
    tf.key("attention.indexer.key_length", uint32_t(G5IC));
    // The limit counts cells, not pools: 4 cells in pools of 2 make two pools. LoadRefusals covers
    // 5, which isn't a multiple of the pool, and 0.
    tf.key("attention.indexer.top_k", top_k);
    tf.key("attention.indexer.kpool", uint32_t(G5KP));
    tf.key("attention.indexer.kpool_select_tail", tail);
    // For an attention layer 1 means it has its own indexer and 0 that it reuses an earlier one.
    // Layer 1 is full and layer 3 shares. A shared layer before any full one is refused, which
    // LoadRefusals provokes by making layer 1 the shared one.
    tf.key_arr("attention.indexer.types", std::vector<uint32_t>{1, 1, 1, 0});
    tf.key("hyper_connection.count", uint32_t(4));
    tf.key("hyper_connection.sinkhorn_iterations", uint32_t(3));
    tf.key("hyper_connection.epsilon", 0.01f);
    tf.w("token_embd.weight", {e, V}, 1.0f);
    tf.w("output_norm.weight", {e}, 0.2f, 1.0f);
    tf.w("output.weight", {e, V});
    const int64_t C = B3H * B3S;
    for (uint32_t i = 0; i < n_all; i++) {
        const std::string p = "blk." + std::to_string(i) + ".";
        tf.w(p + "attn_norm.weight", {e}, 0.2f, 1.0f);
        tf.w(p + "ffn_norm.weight", {e}, 0.2f, 1.0f);
        if (i == 4) {
            tf.w(p + "nextn.eh_proj.weight", {2 * e, e});
            tf.w(p + "nextn.enorm.weight", {e}, 0.2f, 1.0f);
            tf.w(p + "nextn.hnorm.weight", {e}, 0.2f, 1.0f);
            tf.w(p + "nextn.shared_head_norm.weight", {e}, 0.2f, 1.0f);
        }
        for (const char* half : {"attn", "ffn"}) {
            // The NextN layer doesn't take part in the four streams, so it gets none of these
            // tensors. For the main layers they come in two sets, one around the attention and one
            // around the feed-forward part. The first matrix reads all four streams side by side,
            // 4 * 16 = 64 values.
            if (i == 4) break;
            tf.w(p + "hc_" + half + "_fn.weight", {4 * e, 24}, 0.5f);
            tf.w(p + "hc_" + half + "_base.weight", {24}, 0.5f);
            tf.w(p + "hc_" + half + "_scale.weight", {3}, 0.5f, 1.0f);
        }
        if (i % 2 == 0 && i < 4) {
            for (const char* c : {"q", "k", "v"}) {
                tf.w(p + "ssm_conv1d_" + c + ".weight", {B3K, 1, C}, 0.5f);
                tf.w(p + "attn_" + c + ".weight", {e, C}, 0.5f);
            }
            // The two KDA projections f and g are stored here as low-rank pairs, 16 to 4 to 16,
            // where bailingmoe3 has one full matrix for each.
            tf.w(p + "ssm_f_a.weight", {e, B3S});
            tf.w(p + "ssm_f_b.weight", {B3S, C});
            tf.w(p + "ssm_beta.weight", {e, B3H});
            tf.w(p + "ssm_a", {B3H}, 0.3f, 1.0f);
            tf.w(p + "ssm_dt.bias", {C}, 0.5f);
            tf.w(p + "ssm_g_a.weight", {e, B3S});
            tf.w(p + "ssm_g_b.weight", {B3S, C});
            tf.w(p + "ssm_norm.weight", {B3S}, 0.2f, 1.0f);
            tf.w(p + "attn_output.weight", {C, e});
        } else {
            tf.w(p + "attn_q_a_norm.weight", {B3Q}, 0.2f, 1.0f);
            tf.w(p + "attn_kv_a_norm.weight", {B3L}, 0.2f, 1.0f);
            tf.w(p + "attn_q_a.weight", {e, B3Q});
            tf.w(p + "attn_q_b.weight", {B3Q, B3DK * B3H});
            // The projection yields only the latent of 8, and the key matrix below expands it to
            // the whole head of 8, since no part of the key is set aside for rotation.
            tf.w(p + "attn_kv_a_mqa.weight", {e, B3L});
            tf.w(p + "attn_k_b.weight", {B3DK, B3L, B3H});
            tf.w(p + "attn_v_b.weight", {B3L, B3DV, B3H});
            tf.w(p + "attn_output.weight", {B3DV * B3H, e});
            // Layer 3 shares the indexer of layer 1 and therefore has no such tensors, while the
            // NextN layer 4 brings its own. The indexer's query projection starts from the
            // low-rank query of 8 values, so this architecture's files always use the low-rank
            // query path. The last tensor has one column for each of the 2 places in a pool.
            if (i == 1 || i == 4) {
                tf.w(p + "indexer.k_norm.weight", {G5IC}, 0.2f, 1.0f);
                tf.w(p + "indexer.k_norm.bias", {G5IC}, 0.2f);
                tf.w(p + "indexer.proj.weight", {e, G5IH}, 1.0f);
                tf.w(p + "indexer.attn_k.weight", {e, G5IC}, 1.0f);
                tf.w(p + "indexer.attn_q_b.weight", {B3Q, G5IC * G5IH}, 1.0f);
                tf.w(p + "indexer_compressor_gate.weight", {e, G5IC}, 1.0f);
                tf.w(p + "indexer_compressor_ape.weight", {G5IC, G5KP}, 1.0f);
            }
        }
        if (i == 0) {
            tf.w(p + "ffn_gate.weight", {e, BDENSE});
            tf.w(p + "ffn_down.weight", {BDENSE, e});
            tf.w(p + "ffn_up.weight", {e, BDENSE});
            continue;
        }
        bailing_experts(tf, p, BFF);
        tf.w(p + "exp_probs_b.bias", {BX}, 0.5f);
    }
    return tf;
}

// The numbers after head are the gate bound, the pool size and the top-k. With top_k = 400 the
// indexer asks for 200 pools, far more than seven tokens can fill, so the selection has to cope
// with fewer candidates than wanted.
std::vector<file_case> glm5_cases() {
    const std::string head = "R.glm5_next(W, toks, 4, 4, 4, 3, 8, 4, 8, 1e-5, ";
    return {
        {"glm5-next, a gate bound, two pools of the tail", glm5_file(), head + "-5.0, 2, 4)"},
        {"glm5-next, softplus gate, more pools wanted than exist", glm5_file(400, false),
         head + "-np.inf, 2, 400)"},
        // without its own key the shared expert's limit is the experts'
        {"glm5-next with clamped SwiGLU", clamped(glm5_file(), 0.4f, 0.0f), head + "-5.0, 2, 4, clamp=0.4)"},
    };
}

}  // namespace

// Only plain mode runs, because arwkv7 has no attention layers that flash attention could change.
// An ASSERT in the loop ends the whole test, so a file that doesn't load also hides the cases
// after it.
TEST_F(ArchsAG4, Arwkv7CarriesItsStates) {
    for (file_case& c : arwkv7_cases()) {
        SCOPED_TRACE(c.what);
        model_ptr m = load(c.tf);
        ASSERT_NE(m, nullptr);
        expect_state_carried(m.get(), false);
    }
}

// c.tf is used twice, once for the model file and once for NumPy. Building the file anew for the
// second use would only work if it came out with the very same weights.
TEST_F(ArchsAG4, Arwkv7MatchesNumPy) {
    for (file_case& c : arwkv7_cases()) {
        SCOPED_TRACE(c.what);
        model_ptr m = load(c.tf);
        ASSERT_NE(m, nullptr);
        expect_numpy(m.get(), c.tf, c.call);
    }
}

// One loaded model serves both attention modes, since the choice is made per context. The plain
// pass checks the hybrid states tightly and the flash pass adds the other attention path.
TEST_F(ArchsAG4, GraniteHybridCarriesItsStates) {
    for (file_case& c : granite_hybrid_cases()) {
        SCOPED_TRACE(c.what);
        model_ptr m = load(c.tf);
        ASSERT_NE(m, nullptr);
        for (bool flash : {false, true}) expect_state_carried(m.get(), flash);
    }
}

TEST_F(ArchsAG4, GraniteHybridMatchesNumPy) {
    for (file_case& c : granite_hybrid_cases()) {
        SCOPED_TRACE(c.what);
        model_ptr m = load(c.tf);
        ASSERT_NE(m, nullptr);
        expect_numpy(m.get(), c.tf, c.call);
    }
}

TEST_F(ArchsAG4, CloverMoeCarriesItsStates) {
    for (file_case& c : clover_cases()) {
        SCOPED_TRACE(c.what);
        model_ptr m = load(c.tf);
        ASSERT_NE(m, nullptr);
        for (bool flash : {false, true}) expect_state_carried(m.get(), flash);
        // The guard comes after the ordinary runs, so those use contexts without rollback slots.
        // It lives to the end of the loop body and is gone before the next case starts. The model
        // isn't loaded again, because the slots are a property of the context.
        replay_mode replay(2);
        expect_state_carried(m.get(), false);
    }
}

// Plain and replay mode against the same NumPy pass, and against each other.
TEST_F(ArchsAG4, CloverMoeMatchesNumPy) {
    for (file_case& c : clover_cases()) {
        SCOPED_TRACE(c.what);
        model_ptr m = load(c.tf);
        ASSERT_NE(m, nullptr);
        expect_numpy(m.get(), c.tf, c.call);
        // Has to run before the guard below is created, or it would be a replay run as well. The
        // direct comparison at 1e-4 is stricter than what follows from both modes matching NumPy,
        // where each may deviate by 2e-4 or more.
        const auto plain = run(m.get(), runtest::one_seq(seq_a), 3, false);
        replay_mode replay(2);
        SCOPED_TRACE("replay mode");
        expect_numpy(m.get(), c.tf, c.call);
        expect_rows_close(run(m.get(), runtest::one_seq(seq_a), 3, false), plain, 1e-4, "replay against plain");
    }
}

// These two architectures consist of attention layers only, so there is no recurrent state to
// replay and no replay_mode pass; what the splits test is the KV cache.
TEST_F(ArchsAG4, BailingDecodesConsistently) {
    for (file_case& c : bailing_cases()) {
        SCOPED_TRACE(c.what);
        model_ptr m = load(c.tf);
        ASSERT_NE(m, nullptr);
        for (bool flash : {false, true}) expect_state_carried(m.get(), flash);
    }
}

// The NextN layer's tensors load but the graph never reads them.
TEST_F(ArchsAG4, BailingMatchesNumPy) {
    for (file_case& c : bailing_cases()) {
        SCOPED_TRACE(c.what);
        model_ptr m = load(c.tf);
        ASSERT_NE(m, nullptr);
        expect_numpy(m.get(), c.tf, c.call);
    }
}

TEST_F(ArchsAG4, Bailing3CarriesItsStates) {
    for (file_case& c : bailing3_cases()) {
        SCOPED_TRACE(c.what);
        model_ptr m = load(c.tf);
        ASSERT_NE(m, nullptr);
        for (bool flash : {false, true}) expect_state_carried(m.get(), flash);
        // Also in this test the replay pass follows the ordinary ones and uses plain attention, so
        // the tight tolerance applies to it.
        replay_mode replay(2);
        expect_state_carried(m.get(), false);
    }
}

// Plain and replay mode against the same NumPy pass, and against each other.
TEST_F(ArchsAG4, Bailing3MatchesNumPy) {
    for (file_case& c : bailing3_cases()) {
        SCOPED_TRACE(c.what);
        model_ptr m = load(c.tf);
        ASSERT_NE(m, nullptr);
        expect_numpy(m.get(), c.tf, c.call);
        const auto plain = run(m.get(), runtest::one_seq(seq_a), 3, false);
        replay_mode replay(2);
        SCOPED_TRACE("replay mode");
        expect_numpy(m.get(), c.tf, c.call);
        expect_rows_close(run(m.get(), runtest::one_seq(seq_a), 3, false), plain, 1e-4, "replay against plain");
    }
}

TEST_F(ArchsAG4, Glm5NextCarriesItsStates) {
    for (file_case& c : glm5_cases()) {
        SCOPED_TRACE(c.what);
        model_ptr m = load(c.tf);
        // load() gives no reason when it returns null. The streamed call runs only if the
        // assertion fails, and loads the file a second time to put the refusal text into the
        // report.
        ASSERT_NE(m, nullptr) << refused(c.tf);
        for (bool flash : {false, true}) expect_state_carried(m.get(), flash);
        replay_mode replay(2);
        expect_state_carried(m.get(), false);
    }
}

TEST_F(ArchsAG4, Glm5NextMatchesNumPy) {
    for (file_case& c : glm5_cases()) {
        SCOPED_TRACE(c.what);
        model_ptr m = load(c.tf);
        ASSERT_NE(m, nullptr) << refused(c.tf);
        expect_numpy(m.get(), c.tf, c.call);
        const auto plain = run(m.get(), runtest::one_seq(seq_a), 3, false);
        replay_mode replay(2);
        SCOPED_TRACE("replay mode");
        expect_numpy(m.get(), c.tf, c.call);
        expect_rows_close(run(m.get(), runtest::one_seq(seq_a), 3, false), plain, 1e-4, "replay against plain");
    }
}

// The NextN block of tf fed with the main graph's hidden states: those states
// against NumPy's h (every token captured, only the last an output), then the
// MTP context against NumPy's y in one chunk and token by token. `ref` sets h
// and y from W and toks.
void expect_nextn_matches(const scratch_dir& dir, tiny_file tf, const std::string& ref) {
    // A free function, so the scratch directory is passed in. It can't use the class's load(),
    // which keeps the default parameters: the NextN tensors are needed here, and load_mtp has to
    // be set before loading.
    const std::string p = dir.file("mtp.okto");
    ASSERT_TRUE(tf.save(p));
    murel_model_params mp = murel_model_default_params();
    mp.load_mtp = true;
    model_ptr m(murel_model_load_from_file(p.c_str(), mp));
    ASSERT_NE(m, nullptr);
    graphtest::numpy np;
    tf.put(np);
    np.put("toks", std::vector<int32_t>(seq_a.begin(), seq_a.end()), {int64_t(seq_a.size())});
    const std::string prelude =
        "W = {k[2:].replace('__', '.'): v for k, v in list(globals().items()) if k.startswith('w_')}\n"
        "import sys\nsys.path.insert(0, '" VELOTUNE_SOURCE_DIR
        "/murel/tests')\nimport archs_ag4_ref as R\ntoks = toks.astype(int)\n";
    // ref is a block of Python statements and not an expression as in expect_numpy. It must assign
    // both h, the hidden states of the main graph, and y, the logits of the NextN block.
    auto res = np.run(prelude + ref, {"h", "y"});
    const std::vector<double>& want_h = res["h"];
    const std::vector<double>& want_mtp = res["y"];

    context_ptr main = context(m.get(), false);
    ASSERT_NE(main, nullptr);
    // The capture has to be switched on before the decode, because the hidden states are collected
    // while the graph runs.
    main->set_embeddings_nextn(true, false);
    murel_batch b = runtest::tok_batch(runtest::one_seq(seq_a), 0, seq_a.size(), false);
    // Marks the last token as the only one with logits, while the loop below reads a hidden state
    // for each of the seven. The capture therefore must not depend on the output flags, and the
    // index is the token's place in the batch.
    b.logits[seq_a.size() - 1] = 1;
    ASSERT_EQ(murel_decode(main.get(), b), 0);
    murel_batch_free(b);
    std::vector<float> hs;
    for (size_t i = 0; i < seq_a.size(); i++) {
        const float* h = murel_get_embeddings_nextn_ith(main.get(), int32_t(i));
        ASSERT_NE(h, nullptr) << i;
        // Copied out of the context's buffer token by token into one array of 7 * 16 = 112 floats,
        // which the MTP contexts below are then fed with.
        hs.insert(hs.end(), h, h + E);
    }
    graphtest::expect_close(hs, want_h, 2e-4, 2e-3, "main hidden states");

    // Pairs each token with the hidden state of the token before it: tokens 1 to 6 go with states
    // 0 to 5. The resize drops the last state and leaves 6 * 16 = 96 floats. This is the toks[1:]
    // and h[:-1] of the reference calls.
    const std::vector<murel_token> next(seq_a.begin() + 1, seq_a.end());
    hs.resize(next.size() * E);
    for (size_t chunk : {next.size(), size_t(1)}) {
        SCOPED_TRACE(chunk);
        murel_context_params cp = runtest::ctx_params(false, 1, 16, OVRA_TYPE_F32);
        // Asks for a context that runs the NextN block instead of the main layers; the same model
        // object serves both kinds.
        cp.ctx_type = 1;
        context_ptr c(murel_init_from_model(m.get(), cp));
        ASSERT_NE(c, nullptr);
        c->set_embeddings_nextn(true, false);
        if (chunk == 1) {
            // tokens without the hidden states they continue from are refused; the context goes on
            EXPECT_TRUE(runtest::decode(c.get(), runtest::one_seq(next), next.size(), int32_t(V)).empty());
        }
        // In the token-by-token pass the refused decode above used this same context, so matching
        // logits also show that it left no cells or positions behind.
        const mtptest::mtp_out o = mtptest::run_mtp(c.get(), next, hs, chunk, E, V);
        graphtest::expect_close(o.logits, want_mtp, 2e-4, 2e-3, "next-token logits");
    }
}

TEST_F(ArchsAG4, Bailing3NextTokenBlockMatchesNumPy) {
    // The first statement runs the main graph for its hidden states, the second feeds them,
    // shifted by one token, to the block. The file and both calls must describe the same sizes.
    expect_nextn_matches(dir, bailingmoe3_file(true, 1, true),
                         "_, h = R.bailingmoe3(W, toks, 4, 4, 4, 3, 8, 4, 8, 4, 1e-5, -5.0, return_h=True)\n"
                         "y, _ = R.bailingmoe3_nextn(W, toks[1:], h[:-1], 4, 4, 8, 4, 8, 4, 1e-5)\n");
    // a file without the block has no MTP context
    model_ptr plain = load(bailingmoe3_file());
    ASSERT_NE(plain, nullptr);
    murel_context_params cp = runtest::ctx_params(false, 1, 16, OVRA_TYPE_F32);
    cp.ctx_type = 1;
    // Creation has to fail cleanly with null and a warning, which the log capture picks up,
    // although the model itself loaded without trouble.
    context_ptr none(murel_init_from_model(plain.get(), cp));
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(quiet.contains("model doesn't contain MTP layers")) << graphtest::joined(quiet.lines);
}

// The NextN block selects its cells with its own indexer over the drafted tokens.
TEST_F(ArchsAG4, Glm5NextTokenBlockMatchesNumPy) {
    // Uses the same top-k of 4, bound and tail as the first glm5 case and adds the fifth layer.
    expect_nextn_matches(dir, glm5_file(4, true, true, true),
                         "_, h = R.glm5_next(W, toks, 4, 4, 4, 3, 8, 4, 8, 1e-5, -5.0, 2, 4, return_h=True)\n"
                         "y, _ = R.glm5_next_nextn(W, toks[1:], h[:-1], 4, 4, 8, 4, 8, 1e-5, 2, 4)\n");
}

namespace {

// Whether a tensor name belongs to one of the first n_main layers.
bool in_main_layers(const std::string& name, uint32_t n_main) {
    // The prefix test accepts a match at position 0 only. The number after blk. is then parsed up
    // to the next dot, so with n_main = 4 blk.0.ssm_a is a main layer, blk.4.nextn.eh_proj.weight
    // isn't, and blk.10. reads as 10 and not as 1. Names outside the layers, such as
    // token_embd.weight, give false and are kept.
    return name.rfind("blk.", 0) == 0 && std::strtoul(name.c_str() + 4, nullptr, 10) < n_main;
}

}  // namespace

// A file holding only its next-token block loads with null main layers: the
// default context is refused with a message (in a child: a graph built over
// the null layers would end the process), and an MTP context runs the block.
TEST_F(ArchsAG4, NextNOnlyFilesServeOnlyMtpContexts) {
    // In this style gtest starts the test program afresh for the child and runs this test up to
    // the death assertion. The child thus writes and loads its files itself, and doesn't inherit a
    // process forked while other threads were running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Saving is a function because the architectures use different file classes: two edit a
    // tiny_file and the third a dsv4_file.
    struct nextn_only_case {
        const char* arch;
        std::function<bool(const std::string&)> save;  // the file without its main layers
    };
    const std::vector<nextn_only_case> cases = {
        {"bailingmoe3",
         [](const std::string& p) {
             tiny_file tf = bailingmoe3_file(true, 1, true);
             // erase returns the iterator after the removed entry, so the loop advances only when
             // it keeps one. Layers 0 to 3 go; layer 4 and the tensors outside the layers stay.
             // The keys still announce five layers.
             for (auto it = tf.weights.begin(); it != tf.weights.end();) {
                 it = in_main_layers(it->first, 4) ? tf.weights.erase(it) : std::next(it);
             }
             return tf.save(p);
         }},
        {"glm5-next",
         [](const std::string& p) {
             tiny_file tf = glm5_file(4, true, true, true);
             for (auto it = tf.weights.begin(); it != tf.weights.end();) {
                 it = in_main_layers(it->first, 4) ? tf.weights.erase(it) : std::next(it);
             }
             return tf.save(p);
         }},
        {"deepseek4",
         [](const std::string& p) {
             dsv4test::dsv4_file f = dsv4test::deepseek4_mtp();
             for (auto it = f.tensors.begin(); it != f.tensors.end();) {
                 it = in_main_layers(it->first, 2) ? f.tensors.erase(it) : std::next(it);
             }
             // This file class keeps its tensors in two containers, so both need the same
             // filtering; a leftover in either would be a piece of a main layer.
             for (auto it = f.ints.begin(); it != f.ints.end();) {
                 it = in_main_layers(it->first, 2) ? f.ints.erase(it) : std::next(it);
             }
             return f.save(p);
         }},
    };
    for (const nextn_only_case& c : cases) {
        SCOPED_TRACE(c.arch);
        const std::string p = dir.file(std::string(c.arch) + "-nextn-only.okto");
        ASSERT_TRUE(c.save(p));
        murel_model_params mp = murel_model_default_params();
        mp.load_mtp = true;
        model_ptr m(murel_model_load_from_file(p.c_str(), mp));
        ASSERT_NE(m, nullptr) << graphtest::joined(quiet.lines);
        // Makes sure the block was recognised, since otherwise the refusal checked next could have
        // another cause.
        ASSERT_EQ(m->hparams.n_layer_nextn, 1u);
        const std::string message = std::string(c.arch) +
                                    ": the file holds only the next-token-prediction block; only its MTP graph can "
                                    "be built";
        // The child drops the messages logged while loading, so the expected text can only come
        // from creating the context. It exits with 0 if the context is null and the message
        // appeared. A crash while building the graph ends it with a signal, which doesn't count as
        // exit code 0. std::_Exit skips destructors and exit handlers, and the empty pattern
        // accepts any output.
        EXPECT_EXIT(
            {
                quiet.lines.clear();
                context_ptr main = context(m.get(), false);
                std::_Exit(main == nullptr && quiet.contains(message) ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");

        murel_context_params cp = runtest::ctx_params(false, 1, 16, OVRA_TYPE_F32);
        cp.ctx_type = 1;
        context_ptr mtp(murel_init_from_model(m.get(), cp));
        ASSERT_NE(mtp, nullptr) << graphtest::joined(quiet.lines);
        mtp->set_embeddings_nextn(true, false);
        // Width and vocabulary are read from the model instead of taken from E and V, so the same
        // steps work for whatever sizes the deepseek4 file has.
        const uint32_t width = m->hparams.n_embd_out(), n_vocab = uint32_t(m->vocab.n_tokens());
        const std::vector<murel_token> next(seq_a.begin() + 1, seq_a.end());
        std::vector<float> hs(next.size() * width);
        // There is no main graph to produce hidden states, so fixed, varied values stand in for
        // them. Without a reference result, the checks that follow are limited to the number of
        // logits and their finiteness.
        for (size_t i = 0; i < hs.size(); i++) hs[i] = float(std::sin(0.37 * double(i) + 0.2));
        const mtptest::mtp_out o = mtptest::run_mtp(mtp.get(), next, hs, next.size(), width, n_vocab);
        ASSERT_EQ(o.logits.size(), next.size() * n_vocab);
        for (float x : o.logits) ASSERT_TRUE(std::isfinite(x));
    }
}

// Files the graphs could not run, refused at load with a message naming the fault.
TEST_F(ArchsAG4, LoadRefusals) {
    using edit_fn = std::function<void(tiny_file&)>;
    // One row of the table: build a valid file, apply one edit, and look for the message as a part
    // of the loader's text. The rows labelled as written have an empty edit and show that the
    // unedited file loads, so a refusal in the others comes from the edit.
    struct refusal {
        const char* what;
        std::function<tiny_file()> make;
        edit_fn edit;
        const char* message;  // empty: the file loads
    };
    // The builders have default parameters, which a std::function<tiny_file()> can't supply when
    // it wraps the function itself, so small lambdas make the calls.
    auto arwkv7 = [] { return arwkv7_file(true); };
    auto arwkv7_plain = [] { return arwkv7_file(false); };
    auto granite = [] { return granite_hybrid_file(); };
    auto clover = [] { return clover_file(); };
    auto bailing = [] { return bailingmoe_file(); };
    auto bailing2 = [] { return bailingmoe2_file(); };
    auto routed = [] { return granite_hybrid_file(granite_ffn::routed_shared); };
    auto bailing3 = [] { return bailingmoe3_file(); };
    auto glm5 = [] { return glm5_file(); };
    // Setting a key again replaces the value the builder wrote; erasing one needs the full name
    // with the architecture. The numbers in the messages follow from the edit: a top-k of 0 gives
    // 0, 2 and 4 for top-k, heads and key length. For arwkv7 a missing RMS epsilon is reported as
    // 0, while a negative or NaN one is rejected as an invalid value.
    const std::vector<refusal> cases = {
        {"glm5-next as written", glm5, [](tiny_file&) {}, ""},
        {"glm5-next without an indexer norm epsilon (1e-6)", glm5,
         [](tiny_file& t) { t.keys.erase("glm5-next.attention.layer_norm_epsilon"); }, ""},
        {"glm5-next with an indexer norm epsilon of 0", glm5,
         [](tiny_file& t) { t.key("attention.layer_norm_epsilon", 0.0f); },
         "the indexer key norm epsilon must be a positive number, got 0"},
        {"glm5-next with pools of 1", glm5, [](tiny_file& t) { t.key("attention.indexer.kpool", uint32_t(1)); },
         "hparams.indexer_kpool > 1 && hparams.indexer_top_k % hparams.indexer_kpool == 0"},
        {"glm5-next with a top-k that is not a multiple of the pool", glm5,
         [](tiny_file& t) { t.key("attention.indexer.top_k", uint32_t(5)); },
         "hparams.indexer_kpool > 1 && hparams.indexer_top_k % hparams.indexer_kpool == 0"},
        {"glm5-next with a top-k of 0", glm5, [](tiny_file& t) { t.key("attention.indexer.top_k", uint32_t(0)); },
         "the indexer needs a top-k, heads and a key length above 0, got 0, 2 and 4"},
        {"glm5-next with no indexer heads", glm5,
         [](tiny_file& t) { t.key("attention.indexer.head_count", uint32_t(0)); },
         "the indexer needs a top-k, heads and a key length above 0, got 4, 0 and 4"},
        {"glm5-next with an indexer key length of 0", glm5,
         [](tiny_file& t) { t.key("attention.indexer.key_length", uint32_t(0)); },
         "the indexer needs a top-k, heads and a key length above 0, got 4, 2 and 0"},
        {"glm5-next without the tail", glm5,
         [](tiny_file& t) { t.key("attention.indexer.kpool_select_tail", false); },
         "kpool_select_tail false leaves the first tokens of a sequence no cell to attend"},
        {"glm5-next with three streams", glm5, [](tiny_file& t) { t.key("hyper_connection.count", uint32_t(3)); },
         "mHC with hc_mult != 4 is not supported"},
        {"glm5-next with rotary dimensions", glm5, [](tiny_file& t) { t.key("rope.dimension_count", uint32_t(4)); },
         "GLM5-Next MLA is nope-only"},
        {"glm5-next with a shared indexer layer first", glm5,
         [](tiny_file& t) { t.key_arr("attention.indexer.types", std::vector<uint32_t>{1, 0, 1, 1}); },
         "shared indexer layer must follow a full indexer layer: attention layer 1"},
        {"glm5-next with a KDA head size of 0", glm5, [](tiny_file& t) { t.key("kda.head_dim", uint32_t(0)); },
         "kda.head_dim must be at least 1"},
        {"glm5-next with a kernel of 0", glm5, [](tiny_file& t) { t.key("ssm.conv_kernel", uint32_t(0)); },
         "ssm.conv_kernel must be at least 1"},
        {"glm5-next with a fused projection on a KDA layer", glm5,
         [](tiny_file& t) {
             // The three separate projections are removed first, so the layer holds only the fused
             // one.
             for (const char* w : {"attn_q", "attn_k", "attn_v"}) {
                 t.weights.erase(std::string("blk.0.") + w + ".weight");
             }
             // The width is 3 * 4 * 4 = 48, exactly the sum of the separate projections. The
             // tensor's shape is therefore plausible, and the refusal has to be about the fusion
             // itself.
             t.w("blk.0.attn_qkv.weight", {e, 3 * B3H * B3S});
         },
         "KDA layer 0 stores a fused attn_qkv"},
        {"glm5-next with a gating id of 5", glm5, [](tiny_file& t) { t.key("expert_gating_func", uint32_t(5)); },
         "expert gating function must be 1 to 4, got 5"},
        {"glm5-next with a stored gating id of 0 (sigmoid)", glm5,
         [](tiny_file& t) { t.key("expert_gating_func", uint32_t(0)); }, ""},
        {"glm5-next using no experts", glm5, [](tiny_file& t) { t.key("expert_used_count", uint32_t(0)); },
         "invalid used-expert count 0"},
        {"glm5-next with an RMS epsilon of 0", glm5,
         [](tiny_file& t) { t.key("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number, got 0"},
        {"bailingmoe3 as written", bailing3, [](tiny_file&) {}, ""},
        {"bailingmoe3 with the safe gate on", bailing3, [](tiny_file& t) { t.key("kda.safe_gate", true); }, ""},
        {"bailingmoe3 with the safe gate off", bailing3, [](tiny_file& t) { t.key("kda.safe_gate", false); },
         "hparams.kda_safe_gate"},
        {"bailingmoe3 with a gate bound of 0", bailing3, [](tiny_file& t) { t.key("kda.gate_lower_bound", 0.0f); },
         "hparams.kda_gate_lower_bound < 0.0f"},
        {"bailingmoe3 with a positive gate bound", bailing3,
         [](tiny_file& t) { t.key("kda.gate_lower_bound", 2.0f); }, "hparams.kda_gate_lower_bound < 0.0f"},
        {"bailingmoe3 without a gate bound", bailing3,
         [](tiny_file& t) { t.keys.erase("bailingmoe3.kda.gate_lower_bound"); }, "kda.gate_lower_bound"},
        {"bailingmoe3 with an RMS epsilon of 0", bailing3,
         [](tiny_file& t) { t.key("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number, got 0"},
        {"bailingmoe3 with a KDA head size of 0", bailing3, [](tiny_file& t) { t.key("kda.head_dim", uint32_t(0)); },
         "kda.head_dim must be at least 1"},
        {"bailingmoe3 with a kernel of 0", bailing3, [](tiny_file& t) { t.key("ssm.conv_kernel", uint32_t(0)); },
         "ssm.conv_kernel must be at least 1"},
        {"bailingmoe3 rotating the whole key head", bailing3,
         [](tiny_file& t) { t.key("rope.dimension_count", uint32_t(B3DK)); },
         "the shared key part of 8 values must leave part of the 8-value key heads"},
        {"bailingmoe3 with no query heads", bailing3, [](tiny_file& t) { t.key("attention.head_count", uint32_t(0)); },
         "layer 1 has 0 heads and 1 KV heads"},
        {"bailingmoe3 with a gating id of 5", bailing3, [](tiny_file& t) { t.key("expert_gating_func", uint32_t(5)); },
         "expert gating function must be 1 to 4, got 5"},
        {"bailingmoe3 using no experts", bailing3, [](tiny_file& t) { t.key("expert_used_count", uint32_t(0)); },
         "invalid used-expert count 0"},
        {"bailingmoe3 using more experts than it has", bailing3,
         [](tiny_file& t) { t.key("expert_used_count", uint32_t(5)); }, "invalid used-expert count 5"},
        {"bailingmoe3 without the selection bias", bailing3,
         [](tiny_file& t) { t.weights.erase("blk.2.exp_probs_b.bias"); }, "blk.2.exp_probs_b.bias"},
        {"bailingmoe3 with a fused projection on a KDA layer", bailing3,
         [](tiny_file& t) {
             // The same edit on layer 2, the second KDA layer, with layer 0 left intact: the
             // loader must check each KDA layer and not just the first.
             for (const char* w : {"attn_q", "attn_k", "attn_v"}) {
                 t.weights.erase(std::string("blk.2.") + w + ".weight");
             }
             t.w("blk.2.attn_qkv.weight", {e, 3 * B3H * B3S});
         },
         "KDA layer 2 stores a fused attn_qkv"},
        {"arwkv7 as written", arwkv7, [](tiny_file&) {}, ""},
        {"arwkv7 without gates as written", arwkv7_plain, [](tiny_file&) {}, ""},
        {"arwkv7 without an RMS epsilon", arwkv7,
         [](tiny_file& t) { t.keys.erase("arwkv7.attention.layer_norm_rms_epsilon"); },
         "the RMS norm epsilon must be a positive number, got 0"},
        {"arwkv7 with a negative RMS epsilon", arwkv7,
         [](tiny_file& t) { t.key("attention.layer_norm_rms_epsilon", -1e-5f); },
         ".attention.layer_norm_rms_epsilon has invalid value"},
        {"arwkv7 with two token shifts", arwkv7, [](tiny_file& t) { t.key("token_shift_count", uint32_t(2)); },
         "token_shift_count is 2, the graph needs 1"},
        {"arwkv7 with a head size of 0", arwkv7, [](tiny_file& t) { t.key("wkv.head_size", uint32_t(0)); },
         "n_embd 16 is not divisible into heads of 0"},
        {"arwkv7 with a head size that does not divide n_embd", arwkv7,
         [](tiny_file& t) { t.key("wkv.head_size", uint32_t(5)); }, "n_embd 16 is not divisible into heads of 5"},
        {"arwkv7 with five rows and gates", arwkv7,
         [](tiny_file& t) { t.w("blk.1.time_mix_lerp_fused.weight", {e, 1, 1, 5}); },
         "layer 1: time_mix_lerp_fused has 5 rows, the time mix with a gate needs 6"},
        {"arwkv7 with six rows and no gates", arwkv7_plain,
         [](tiny_file& t) { t.w("blk.2.time_mix_lerp_fused.weight", {e, 1, 1, 6}); },
         "layer 2: time_mix_lerp_fused has 6 rows, the time mix without a gate needs 5"},
        {"arwkv7 with one gate matrix", arwkv7, [](tiny_file& t) { t.weights.erase("blk.0.time_mix_g2.weight"); },
         "layer 0 holds only one of time_mix_g1 and time_mix_g2"},
        {"clover_moe as written", clover, [](tiny_file&) {}, ""},
        {"clover_moe with unequal key and value heads", clover,
         [](tiny_file& t) { t.key("attention.value_length", uint32_t(2)); },
         "Clover requires equal key and value head sizes"},
        {"clover_moe with an interval of 0", clover,
         [](tiny_file& t) { t.key("full_attention_interval", uint32_t(0)); },
         "Clover requires a positive full attention interval"},
        {"clover_moe with an interval of 1", clover,
         [](tiny_file& t) { t.key("full_attention_interval", uint32_t(1)); },
         "Clover requires both full and linear attention layers"},
        {"clover_moe with an interval past the layers", clover,
         [](tiny_file& t) { t.key("full_attention_interval", uint32_t(5)); },
         "Clover requires both full and linear attention layers"},
        {"clover_moe with an inner size that is not heads x state", clover,
         [](tiny_file& t) { t.key("ssm.inner_size", uint32_t(12)); }, "Clover has invalid gated delta net dimensions"},
        {"clover_moe with a kernel of 0", clover, [](tiny_file& t) { t.key("ssm.conv_kernel", uint32_t(0)); },
         "Clover has invalid gated delta net dimensions"},
        {"clover_moe without an RMS epsilon", clover,
         [](tiny_file& t) { t.key("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number, got 0"},
        {"clover_moe with KV heads that do not group", clover,
         [](tiny_file& t) { t.key("attention.head_count_kv", uint32_t(3)); },
         "layer 0: 4 heads are not a multiple of 3 KV heads"},
        {"clover_moe with no heads", clover, [](tiny_file& t) { t.key("attention.head_count", uint32_t(0)); },
         "layer 0 has 0 heads and 2 KV heads"},
        {"clover_moe using more experts than it has", clover,
         [](tiny_file& t) { t.key("expert_used_count", uint32_t(5)); },
         "invalid used-expert count 5: the model has 4 experts"},
        {"clover_moe with a shared expert missing a tensor", clover,
         [](tiny_file& t) { t.weights.erase("blk.2.ffn_gate_inp_shexp.weight"); },
         "layer 2 lacks one of the shared expert's four tensors"},
        {"bailingmoe as written", bailing, [](tiny_file&) {}, ""},
        {"bailingmoe2 as written", bailing2, [](tiny_file&) {}, ""},
        {"bailingmoe with an RMS epsilon of 0", bailing,
         [](tiny_file& t) { t.key("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number, got 0"},
        {"bailingmoe2 with a NaN RMS epsilon", bailing2,
         [](tiny_file& t) { t.key("attention.layer_norm_rms_epsilon", std::nanf("")); },
         ".attention.layer_norm_rms_epsilon has invalid value"},
        {"bailingmoe with no rotary dimensions", bailing,
         [](tiny_file& t) { t.key("rope.dimension_count", uint32_t(0)); },
         "n_embd_head == n_rot does not hold (4, 0)"},
        {"bailingmoe with rotary dimensions other than the head size", bailing,
         [](tiny_file& t) { t.key("rope.dimension_count", uint32_t(2)); }, "n_embd_head == n_rot does not hold (4, 2)"},
        {"bailingmoe with KV heads that do not group", bailing,
         [](tiny_file& t) { t.key("attention.head_count_kv", uint32_t(3)); },
         "layer 0: 4 heads are not a multiple of 3 KV heads"},
        {"bailingmoe2 with a query width that is not heads x head size", bailing2,
         [](tiny_file& t) { t.key("attention.key_length", uint32_t(2)); },
         "n_embd 16 is not divisible into 4 heads of 2"},
        {"bailingmoe2 with no KV heads", bailing2, [](tiny_file& t) { t.key("attention.head_count_kv", uint32_t(0)); },
         "layer 0 has 4 heads and 0 KV heads"},
        {"bailingmoe2 with a gating id of 0", bailing2, [](tiny_file& t) { t.key("expert_gating_func", uint32_t(0)); },
         "expert gating function must be 1 to 4, got 0"},
        {"bailingmoe2 with a gating id of 5", bailing2, [](tiny_file& t) { t.key("expert_gating_func", uint32_t(5)); },
         "expert gating function must be 1 to 4, got 5"},
        {"bailingmoe2 without a gating id", bailing2,
         [](tiny_file& t) { t.keys.erase("bailingmoe2.expert_gating_func"); }, "expert_gating_func"},
        {"bailingmoe2 without experts", bailing2,
         [](tiny_file& t) {
             // Both counts are cleared together. With the used count left at 2 the file would hold
             // a second fault, more experts used than there are, and that message could come
             // first.
             t.key("expert_count", uint32_t(0));
             t.key("expert_used_count", uint32_t(0));
         },
         "n_expert must be > 0 for bailingmoe2"},
        {"bailingmoe without experts", bailing,
         [](tiny_file& t) {
             // Cleared in pairs here too, for the same reason.
             t.key("expert_count", uint32_t(0));
             t.key("expert_used_count", uint32_t(0));
         },
         "n_expert must be > 0"},
        {"bailingmoe2 using no experts", bailing2, [](tiny_file& t) { t.key("expert_used_count", uint32_t(0)); },
         "invalid used-expert count 0"},
        {"bailingmoe2 using more experts than it has", bailing2,
         [](tiny_file& t) { t.key("expert_used_count", uint32_t(5)); }, "invalid used-expert count 5"},
        {"granitehybrid as written", granite, [](tiny_file&) {}, ""},
        {"granitehybrid without an RMS epsilon", granite,
         [](tiny_file& t) { t.key("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number, got 0"},
        {"granitehybrid with an inner width other than 2 * n_embd", granite,
         [](tiny_file& t) {
             // 24 still divides by the 2 heads set below and by the 2 groups, so the rule under
             // test is the only size rule broken: 2 * 16 is 32, not 24.
             t.key("ssm.inner_size", uint32_t(24));
             t.key("ssm.time_step_rank", uint32_t(2));
         },
         "2 * n_embd == d_inner does not hold (n_embd 16, d_inner 24)"},
        {"granitehybrid with a kernel of 0", granite, [](tiny_file& t) { t.key("ssm.conv_kernel", uint32_t(0)); },
         "ssm sizes must be > 0: conv kernel 0"},
        {"granitehybrid with a state of 0", granite, [](tiny_file& t) { t.key("ssm.state_size", uint32_t(0)); },
         "state size 0"},
        {"granitehybrid with no groups", granite, [](tiny_file& t) { t.key("ssm.group_count", uint32_t(0)); },
         "ssm group count must be > 0"},
        {"granitehybrid with heads that do not split the inner width", granite,
         [](tiny_file& t) { t.key("ssm.time_step_rank", uint32_t(5)); }, "d_inner % n_head == 0 does not hold"},
        {"granitehybrid with groups that do not split the inner width", granite,
         [](tiny_file& t) { t.key("ssm.group_count", uint32_t(3)); }, "d_inner % n_group == 0 does not hold"},
        {"granitehybrid with KV heads that do not group", granite,
         [](tiny_file& t) { t.key_arr("attention.head_count_kv", std::vector<uint32_t>{0, 3, 0, 2}); },
         "layer 1: 4 heads are not a multiple of 3 KV heads"},
        {"granitehybrid with no query heads", granite,
         [](tiny_file& t) { t.key("attention.head_count", uint32_t(0)); }, "layer 1 has 0 heads and 4 KV heads"},
        {"granitehybrid with values of another head size", granite,
         [](tiny_file& t) { t.key("attention.value_length", uint32_t(2)); },
         "n_embd_head == hparams.n_embd_head_k() does not hold"},
        {"granitehybrid with a fused query of the wrong width", granite,
         [](tiny_file& t) {
             // Replaces the three projections of attention layer 1 by a fused one. Fusing is not
             // the fault in this case, the width is.
             for (const char* w : {"attn_q", "attn_k", "attn_v"}) {
                 t.weights.erase(std::string("blk.1.") + w + ".weight");
             }
             // Layer 1 has 4 query and 4 KV heads of 4, so the fused tensor would need 16 + 16 +
             // 16 = 48 outputs; 40 doesn't fit, and the message has to name the tensor.
             t.w("blk.1.attn_qkv.weight", {e, 40});
         },
         "attn_qkv"},
        {"granitehybrid using no experts", routed, [](tiny_file& t) { t.key("expert_used_count", uint32_t(0)); },
         "invalid used-expert count 0: the model has experts"},
        {"granitehybrid using more experts than it has", routed,
         [](tiny_file& t) { t.key("expert_used_count", uint32_t(5)); },
         "invalid used-expert count 5: the model has 4 experts"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        // Every row starts from a newly built file, so edits can't add up. The checks below are
        // EXPECTs, which lets the remaining rows run after a failure.
        tiny_file tf = c.make();
        c.edit(tf);
        const std::string got = refused(tf);
        // For a file that should load, the comparison with the empty string prints the refusal
        // text if there is one.
        if (std::string(c.message).empty()) {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_NE(got.find(c.message), std::string::npos) << got;
            // Repeats the attempt through the public loader, which has to answer the same fault
            // with null instead of an exception.
            EXPECT_EQ(load(tf), nullptr);
        }
    }
}
