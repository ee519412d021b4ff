// The hybrid decoder over hyper-connection streams through the library's
// entry points: NumPy forward passes with and without the pooled-key sparse
// attention across micro-batches, interleaved sequences, rollback, and the
// files and requests it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../ovra/tests/numpy_ref.h"
#include "archs_ref_util.h"
#include "decode_run_util.h"
#include "loader_test_util.h"
#include "model_load_util.h"
#include "mtp_run_util.h"
#include "murel-context.h"
#include "murel-model.h"
#include "qwen4exp_files.h"

using namespace q4test;
using runtest::context_ptr;
using runtest::model_ptr;

namespace {

// GoogleTest builds a new fixture object for each test, so the scratch directory and the log
// capture belong to one test, while the backend is initialised once before the suite and freed
// after its last test.
class Qwen4exp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"qwen4exp"};
    murel_log_capture quiet{OVRA_LOG_LEVEL_ERROR};

    model_ptr load(const arch_file& f) { return runtest::load_file(dir, f); }
    // An empty string means that the file loaded; the table test below prints it as "loaded".
    std::string refusal(const arch_file& f) { return archsref::full_load_refusal(dir, f); }

    // Builds one Python script from the reference import as `R`, the file's weights as `W` and the
    // line `out = <call>`. `call` must therefore be a single expression over those two names.
    static std::vector<double> numpy(const arch_file& f, const std::string& call) {
        numpy_ref::session py;
        std::ostringstream body;
        body << archsref::import_ref("qwen4exp_ref");
        archsref::put_weights(py, body, f, "W");
        body << "out = " << call << "\n";
        // The function returns a value, so a fatal ASSERT cannot be used here. A failed script
        // marks the test as failed and control still goes on to the return.
        EXPECT_TRUE(py.run(body.str(), {"out"}));
        return py.out("out");
    }
};

// Contexts with the fused stream and top-k-mask nodes as the device resolves
// them, or with the loops forced.
archsref::context_of contexts(murel_model* m, bool fused = true) {
    // The closure holds the raw model pointer, so the caller's model_ptr has to outlive both the
    // factory and the contexts it makes.
    return [m, fused](uint32_t n_seq, bool flash, uint32_t n_rs_seq) {
        murel_context_params p = runtest::ctx_params(flash, n_seq, 16, OVRA_TYPE_F32);
        p.n_rs_seq = n_rs_seq;
        context_ptr c(murel_init_from_model(m, p));
        // A context that could not be made is passed on as null, so callers can assert on it.
        if (c && !fused) {
            // The parameter set passed to murel_init_from_model gets no fused setting here, so the
            // flags are cleared on the finished context. The auto flags are cleared along with the
            // resolved ones, leaving no request for the fused nodes.
            murel_cparams& cp = const_cast<murel_cparams&>(c->get_cparams());
            cp.fused_hc_pre = cp.fused_hc_post = false;
            cp.auto_fused_hc = false;
            cp.fused_top_k_mask = false;
            cp.auto_fused_top_k_mask = false;
        }
        return c;
    };
}

// Takes the file by value, so dropping the output matrix leaves the caller's copy whole.
arch_file tied(arch_file f) {
    f.drop("output.weight");
    return f;
}

}  // namespace

// Against NumPy in one batch, token by token and in uneven micro-batches
// (pools complete inside a call and across calls; early tokens' top pools
// include masked ones), flash on and off, fused nodes and loops; plain
// attention with fused and paired stream tensors, and the pooled attention.
TEST_F(Qwen4exp, MatchesNumPyAcrossMicroBatches) {
    // `what` labels the trace, and `ref_args` is pasted into the Python call after the weights and
    // the ids.
    struct q_case {
        const char* what;
        arch_file f;
        std::string ref_args;
        std::vector<murel_token> ids;
    };
    const std::vector<murel_token> short_ids = {3, 17, 5, 29, 11, 2, 38};
    // With pools of 4 these 14 tokens fill three pools and leave two tokens over.
    const std::vector<murel_token> long_ids = {3, 17, 5, 29, 11, 2, 38, 23, 9, 31, 14, 6, 27, 19};
    // This is short_ids with 5 and 2 swapped, so four more tokens follow token 2; the case using
    // it has an eos in its history.
    const std::vector<murel_token> eos_ids = {3, 17, 2, 29, 11, 5, 38};
    // The two four-entry lists fit together: each offset is the sum of the sizes before it (0, 50,
    // 100, 130), and 130 + 20 gives the 150 rows that the table check in UnusableFilesAreRefused
    // asks for. The tuple has to describe the same file that make_qwen4exp_ple builds.
    const char* ple = "ple=(0, 3, 2, [0x9E3779B97F4A7C15, 1000003, 0xC2B2AE3D27D4EB4F], [0, 50, 100, 130], "
                      "[50, 50, 30, 20], 2, 3)";
    // The reference arguments must repeat what the file was built with: make_qwen4exp(4, 2, true)
    // goes with hc=2 and kpool=4. A mismatch would make NumPy compute a different network from the
    // same weights.
    const std::vector<q_case> cases = {
        {"n-gram embeddings, an eos in the history", make_qwen4exp_ple(),
         std::string("hc=2, ") + ple, eos_ids},
        {"plain, 2 streams, fused tensors", make_qwen4exp(0, 2, true), "hc=2", short_ids},
        {"plain, 3 streams, paired tensors, tied head", tied(make_qwen4exp(0, 3, false)), "hc=3", short_ids},
        {"pools of 4, 2 streams", make_qwen4exp(4, 2, true), "hc=2, kpool=4", long_ids},
    };
    for (const q_case& c : cases) {
        SCOPED_TRACE(c.what);
        model_ptr m = load(c.f);
        // The message is evaluated only when the assertion fails, so the second load that finds
        // the reason costs nothing in a passing run.
        ASSERT_NE(m, nullptr) << refusal(c.f);
        const std::vector<double> want =
            numpy(c.f, std::string("R.qwen4exp(W, ") + archsref::py_list(c.ids) + ", " + c.ref_args + ")");
        {
            // Checks that the fused nodes are really on. If the device had resolved them off, both
            // passes of the loop below would run the plain loops and the fused ones would go
            // untested.
            context_ptr ctx = contexts(m.get())(1, false, 0);
            ASSERT_TRUE(ctx->get_cparams().fused_hc_pre && ctx->get_cparams().fused_hc_post);
            ASSERT_TRUE(ctx->get_cparams().fused_top_k_mask);
        }
        // One NumPy result serves both passes. With pools of 4, a first micro-batch of 6 tokens
        // completes one pool and leaves two tokens of the next, which a later call has to finish.
        for (bool fused : {true, false}) {
            SCOPED_TRACE(fused ? "fused" : "loops");
            ASSERT_NO_FATAL_FAILURE(archsref::expect_splits_match(contexts(m.get(), fused), c.ids, want,
                                                                  int32_t(c.f.V), {{c.ids.size()}, {1}, {6, 5}, {3}},
                                                                  1e-3, true));
        }
    }
}

// Two interleaved sequences decode as each alone; with rollback slots a
// token taken back continues as a direct decode of the kept tokens.
TEST_F(Qwen4exp, SequencesAndRollback) {
    for (uint32_t kpool : {0u, 4u, 5u}) {
        SCOPED_TRACE(kpool);
        // 5: pools of 4 and the n-gram embedding layer
        model_ptr m = load(kpool == 5 ? make_qwen4exp_ple(4) : make_qwen4exp(kpool));
        ASSERT_NE(m, nullptr);
        ASSERT_NO_FATAL_FAILURE(archsref::expect_interleaved_as_alone(contexts(m.get()), 40));
        // The factory makes new contexts here, so the rollback check inherits no state from the
        // interleaved one.
        archsref::expect_rollback_continues(contexts(m.get()), 40);
    }
}

// The default interval places the attention layers; 48 layers name the size.
TEST_F(Qwen4exp, LayoutAndModelType) {
    struct layout_case {
        uint32_t n_layer, interval;
        const char* label;
    };
    for (const layout_case& c : {layout_case{48, 4, "A3B"}, layout_case{5, 1, "?B"}}) {
        arch_file f = make_qwen4exp(0, 2, true, c.n_layer, c.interval);
        // The key is removed, so the loader has to supply 4 by itself; the expectation below still
        // counts with 4.
        if (c.interval == 4) f.keys.erase("qwen4exp.full_attention_interval");
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr) << refusal(f);
        for (uint32_t i = 0; i < c.n_layer; i++) {
            // The last layer of every interval is attention and the others are recurrent: with
            // interval 4 the layers 3, 7 and so on up to 47 are attention, and with interval 1 no
            // layer is recurrent.
            EXPECT_EQ(m->hparams.is_recr(i), (i + 1) % c.interval != 0) << i;
        }
        // The output width counts both streams of the file, hence twice the embedding width.
        EXPECT_EQ(m->hparams.n_embd_out(), 2 * m->hparams.n_embd);
        char desc[64];
        murel_model_desc(m.get(), desc, sizeof(desc));
        EXPECT_NE(std::string(desc).find(c.label), std::string::npos) << desc;
    }
}

// Files the graph cannot compute with fail to load with a message naming the value.
TEST_F(Qwen4exp, UnusableFilesAreRefused) {
    // `make` is a function, so every case edits a file of its own and no edit leaks into the next
    // case.
    struct refusal_case {
        std::function<arch_file()> make;
        std::function<void(arch_file&)> edit;
        const char* message;
    };
    const auto plain = [] { return make_qwen4exp(0); };
    const auto pooled = [] { return make_qwen4exp(4); };
    const auto with_ple = [] { return make_qwen4exp_ple(); };
    // Returns an edit that sets one key. The closure keeps only the pointer `k`, which is enough
    // because the keys passed in are string literals.
    const auto u32 = [](const char* k, uint32_t v) { return [k, v](arch_file& f) { f.akey(k, v); }; };
    // Some of the numbers: 8 x 4 = 32 differs from the inner size 24; 4 heads of 4 values give 16,
    // not 32; an offset of 2147483640 plus the 20 rows of head 3 passes the int32 maximum
    // 2147483647. The n-gram size 4 is within range but needs a fourth multiplier.
    const std::vector<refusal_case> cases = {
        {plain, u32("hyper_connection.count", 1), "qwen4exp.hyper_connection.count must be greater than one, got 1"},
        {plain, u32("hyper_connection.low_rank", 0),
         "qwen4exp.hyper_connection.low_rank must be greater than zero, got 0"},
        {plain, u32("ssm.conv_kernel", 0), "qwen4exp.ssm.conv_kernel must be greater than zero, got 0"},
        {plain, u32("ssm.group_count", 0), "qwen4exp.ssm.group_count must be greater than zero, got 0"},
        {plain, u32("attention.indexer.top_k", 0), "qwen4exp.attention.indexer.top_k must be greater than zero, got 0"},
        {plain, u32("ssm.inner_size", 24), "head_v_dim * num_v_heads == d_inner does not hold (8 x 4, 24)"},
        {plain, u32("ssm.group_count", 3), "4 value heads are not a multiple of 3 key heads"},
        {plain, u32("attention.value_length", 4), "n_embd_head == hparams.n_embd_head_k() does not hold"},
        {plain, [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number, got 0"},
        {plain, [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", NAN); },
         ".attention.layer_norm_rms_epsilon has invalid value"},
        // the shared loader's expert checks come first
        {plain, u32("expert_count", 0), "invalid used-expert count 2: the model has 0 experts"},
        {plain, u32("expert_used_count", 0), "invalid used-expert count 0: the model has experts"},
        {plain, u32("expert_used_count", 5), "invalid used-expert count 5: the model has 4 experts"},
        {plain,
         [](arch_file& f) { f.akey_arr("attention.compress_ratios", std::vector<uint32_t>{0, 4, 0, 8}); },
         "QSA layers must share one compress ratio, got 4 and 8"},
        {plain,
         [](arch_file& f) { f.akey_arr("attention.compress_ratios", std::vector<uint32_t>{0, 1, 0, 1}); },
         "QSA needs a compress ratio above 1 that divides the budget, got 1 and 8"},
        {pooled, u32("attention.indexer.top_k", 30),
         "QSA needs a compress ratio above 1 that divides the budget, got 4 and 30"},
        {plain,
         [](arch_file& f) {
             // The separate tensors go first, so the fused one, 2 * 8 * 4 + 2 * 16 = 96 wide, is
             // the only source of queries, keys and values in the layer.
             for (const char* t : {"attn_q", "attn_k", "attn_v"}) f.drop(std::string("blk.1.") + t + ".weight");
             f.add("blk.1.attn_qkv.weight", {f.e, 2 * 8 * 4 + 2 * 16});
         },
         "layer 1: the gated attention reads separate attn_q, attn_k and attn_v, not a fused attn_qkv"},
        {with_ple, [](arch_file& f) { f.akey_arr("ple.layers", std::vector<uint32_t>{0, 2}); },
         "qwen4exp.ple.layers lists 2 layers, but only one PLE layer is supported"},
        {with_ple, [](arch_file& f) { f.akey_arr("ple.layers", std::vector<uint32_t>{4}); },
         "PLE layer 4 is out of range"},
        {with_ple, [](arch_file& f) { f.akey_arr("ple.layers", std::vector<uint32_t>{1}); },
         "PLE layer 1 is not a linear attention layer"},
        {with_ple, u32("ple.conv_kernel", 0), "qwen4exp.ple.conv_kernel must be greater than zero, got 0"},
        {with_ple, u32("ple.ngram_size", 9), "PLE n-gram size 9 is out of range"},
        {with_ple, u32("ple.heads_per_ngram", 0), "PLE head count 0 is out of range"},
        {with_ple, u32("ple.ngram_size", 4),
         "qwen4exp.ple.layer_multipliers has 3 entries, but at least 4 are required"},
        {with_ple,
         [](arch_file& f) { f.akey_arr("ple.head_vocab_sizes", std::vector<uint64_t>{50, 50, 30, 0}); },
         "PLE head 3 range does not fit the int32 row index"},
        {with_ple,
         [](arch_file& f) { f.akey_arr("ple.head_offsets", std::vector<uint64_t>{0, 50, 100, 2147483640}); },
         "PLE head 3 range does not fit the int32 row index"},
        {with_ple, [](arch_file& f) { f.add("per_layer_token_embd.weight", {8, 149}); },
         "per_layer_token_embd.weight has 149 rows, too few for the PLE head ranges (150)"},
        {with_ple, u32("embedding_length_per_layer_input", 4),
         "4 PLE heads of 4 values do not make the embedding width 32"},
    };
    for (const refusal_case& c : cases) {
        arch_file f = c.make();
        c.edit(f);
        const std::string got = refusal(f);
        // A file that loads gives an empty string, which contains no message, so the case fails.
        // EXPECT lets the remaining cases run.
        EXPECT_NE(got.find(c.message), std::string::npos) << c.message << ": " << (got.empty() ? "loaded" : got);
    }
    // a table with more rows than the heads need is used whole
    arch_file f = make_qwen4exp_ple();
    f.add("per_layer_token_embd.weight", {8, 200});
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr) << refusal(f);
    EXPECT_EQ(m->per_layer_tok_embd->ne[1], 200);
}

// The streams of every token ("h_nextn") match NumPy; the next-token block fed
// each next token with the streams of the token before it matches NumPy in
// one call and token by token, and its own states are returned; plain and
// pooled attention in the block.
TEST_F(Qwen4exp, MtpBlockMatchesNumPy) {
    for (uint32_t kpool : {0u, 4u}) {
        SCOPED_TRACE(kpool);
        const arch_file f = make_qwen4exp(kpool, 2, true, 4, 2, true);
        model_ptr m = runtest::load_file(dir, f, true);
        ASSERT_NE(m, nullptr) << refusal(f);
        // with pools, 13 next tokens make 3 pools of which 2 are selected
        std::vector<murel_token> toks = {3, 17, 5, 38, 0, 22, 9};
        if (kpool) toks.insert(toks.end(), {23, 9, 31, 14, 6, 27, 19});
        // A token's state is its two streams side by side, so with an embedding width of 32 a row
        // holds 64 floats.
        const uint32_t W = 2 * f.e;
        const std::string kp = ", kpool=" + std::to_string(kpool);
        const std::vector<double> want_h =
            numpy(f, "R.qwen4exp(W, " + archsref::py_list(toks) + ", hc=2, states=True" + kp + ")");
        context_ptr main = contexts(m.get())(1, false, 0);
        ASSERT_NE(main, nullptr);
        main->set_embeddings_nextn(true, false);
        murel_batch b = runtest::tok_batch(runtest::one_seq(toks), 0, toks.size(), false);
        // Only the last token asks for logits, yet the loop below reads the streams of every
        // token: they do not depend on the logits flag.
        b.logits[toks.size() - 1] = 1;
        ASSERT_EQ(murel_decode(main.get(), b), 0);
        murel_batch_free(b);
        std::vector<float> hs;
        for (size_t i = 0; i < toks.size(); i++) {
            const float* h = murel_get_embeddings_nextn_ith(main.get(), int32_t(i));
            ASSERT_NE(h, nullptr) << i;
            hs.insert(hs.end(), h, h + W);
        }
        ASSERT_EQ(hs.size(), want_h.size());
        // The tolerance is absolute near zero and relative for large values: a wanted value of 2
        // may be off by 0.003.
        for (size_t i = 0; i < hs.size(); i++) ASSERT_NEAR(hs[i], want_h[i], 1e-3 + 1e-3 * std::fabs(want_h[i])) << i;

        const std::vector<murel_token> next(toks.begin() + 1, toks.end());
        // Row i of hs belongs to toks[i] and is paired with next[i], which is toks[i + 1]. The
        // last row has no next token and is cut off, so 7 tokens give 6 pairs.
        hs.resize(next.size() * W);
        std::ostringstream call;
        call << "R.qwen4exp_mtp(W, " << archsref::py_list(next) << ", np.array([";
        // The reference gets the streams the library produced, not NumPy's own, so errors of the
        // main graph do not add to those of the block. They are printed with the default six
        // significant digits, a rounding far below the tolerance.
        for (float x : hs) call << x << ",";
        call << "]).reshape(" << next.size() << ", " << W << "), 4" << kp << ")";
        const std::vector<double> want = numpy(f, call.str());
        for (size_t chunk : {next.size(), size_t(1)}) {
            SCOPED_TRACE(chunk);
            murel_context_params p = runtest::ctx_params(false, 1, 16, OVRA_TYPE_F32);
            // Asks for a context that runs the next-token block instead of the main graph.
            p.ctx_type = 1;
            // A new context for each chunk size keeps the second pass from continuing after the
            // positions of the first.
            context_ptr c(murel_init_from_model(m.get(), p));
            ASSERT_NE(c, nullptr);
            c->set_embeddings_nextn(true, false);
            const mtptest::mtp_out o = mtptest::run_mtp(c.get(), next, hs, chunk, W, f.V);
            ASSERT_EQ(o.logits.size(), want.size());
            for (size_t i = 0; i < o.logits.size(); i++) {
                ASSERT_NEAR(o.logits[i], want[i], 1e-3 + 1e-3 * std::fabs(want[i])) << i;
            }
            ASSERT_EQ(o.h.size(), next.size() * W);
            // The returned states are checked for size and for being finite, not against reference
            // values.
            for (float x : o.h) ASSERT_TRUE(std::isfinite(x));
        }
    }
}

// Requests the graphs cannot serve fail with a status (the context is not
// made), and what the model can still do keeps working: the next-token block of a model loaded without it
// or of a file with two NextN blocks, and the main graph of a file holding
// only the next-token block.
TEST_F(Qwen4exp, UnservableRequestsAreRefused) {
    const uint32_t V = 40;
    const std::vector<murel_token> toks = {3, 17, 5};
    const auto mtp_context = [](murel_model* m) {
        murel_context_params p = runtest::ctx_params(false, 1, 16, OVRA_TYPE_F32);
        p.ctx_type = 1;
        return context_ptr(murel_init_from_model(m, p));
    };
    // Answers false both when the context is not made and when the run returns too few logits. The
    // states are a constant 0.25 because only the number of logits counts here.
    const auto mtp_serves = [&](murel_model* m, uint32_t width) {
        context_ptr c = mtp_context(m);
        if (!c) return false;
        c->set_embeddings_nextn(true, false);
        const std::vector<float> hs(toks.size() * width, 0.25f);
        return mtptest::run_mtp(c.get(), toks, hs, toks.size(), width, V).logits.size() == toks.size() * V;
    };
    const auto main_serves = [&](murel_model* m) {
        context_ptr c = contexts(m)(1, false, 0);
        // A null context ends the expression early, so nothing is decoded on it.
        return c && runtest::decode(c.get(), runtest::one_seq(toks), toks.size(), int32_t(V)).size() == toks.size();
    };
    const arch_file with_mtp = make_qwen4exp(0, 2, true, 4, 2, true);
    {
        SCOPED_TRACE("loaded without the next-token block");
        // The file contains the block; the last argument makes the load leave it out.
        model_ptr m = runtest::load_file(dir, with_mtp, false);
        ASSERT_NE(m, nullptr);
        EXPECT_FALSE(mtp_serves(m.get(), 64));
        EXPECT_TRUE(main_serves(m.get()));
    }
    {
        SCOPED_TRACE("two NextN blocks");
        arch_file f = with_mtp;
        // Only the key changes, and the tensors still hold one block. The load has to succeed,
        // since the main graph does not need the block.
        f.akey("nextn_predict_layers", uint32_t(2));
        model_ptr m = runtest::load_file(dir, f, true);
        ASSERT_NE(m, nullptr) << refusal(f);
        EXPECT_FALSE(mtp_serves(m.get(), 64));
        EXPECT_TRUE(main_serves(m.get()));
    }
    {
        SCOPED_TRACE("only the next-token block");
        arch_file f = with_mtp;
        // The names come from a file built without the block, so they are the main graph's. Its
        // output_hc_ tensors and its layers are dropped, and other names stay. Looping over this
        // second file leaves f free to change inside the loop; the range-for keeps the temporary
        // alive.
        for (const auto& t : make_qwen4exp(0, 2, true).tensors) {
            if (t.first.rfind("blk.4.", 0) != 0 && t.first.rfind("output_hc_", 0) == 0) f.drop(t.first);
            if (t.first.rfind("blk.", 0) == 0 && t.first.rfind("blk.4.", 0) != 0) f.drop(t.first);
        }
        model_ptr m = runtest::load_file(dir, f, true);
        ASSERT_NE(m, nullptr) << refusal(f);
        EXPECT_FALSE(main_serves(m.get()));
        EXPECT_TRUE(mtp_serves(m.get(), 64));
    }
}

// With n-gram embeddings a token shared by two sequences is refused before
// any graph runs; the context then decodes as if it had not been asked.
TEST_F(Qwen4exp, SharedTokensAreRefusedWithNgramEmbeddings) {
    model_ptr m = load(make_qwen4exp_ple());
    ASSERT_NE(m, nullptr);
    context_ptr c = contexts(m.get())(2, false, 0);
    ASSERT_NE(c, nullptr);
    // Room for one token, no embeddings and up to two sequence ids per token.
    murel_batch b = murel_batch_init(1, 0, 2);
    b.n_tokens = 1;
    b.token[0] = 3;
    b.pos[0] = 0;
    b.n_seq_id[0] = 2;
    b.seq_id[0][0] = 0;
    b.seq_id[0][1] = 1;
    b.logits[0] = 1;
    EXPECT_NE(murel_decode(c.get(), b), 0);
    murel_batch_free(b);
    const std::vector<murel_token> ids = {3, 17, 5};
    // The ids start at position 0 again, so anything the refused batch had left in the context
    // would change the result.
    const auto got = runtest::decode(c.get(), runtest::one_seq(ids), ids.size(), 40);
    context_ptr fresh = contexts(m.get())(2, false, 0);
    const auto want = runtest::decode(fresh.get(), runtest::one_seq(ids), ids.size(), 40);
    ASSERT_EQ(got.size(), 3u);
    ASSERT_EQ(want.size(), 3u);
    // The last row is enough, because it depends on all three tokens.
    EXPECT_LT(runtest::max_abs_diff(got[2], want[2]), 1e-6);
}
