// The mixture-of-experts and next-token-prediction decoders from J to Z
// through the library's entry points: batched, stepwise and interleaved
// decodes agree; the NextN graphs continue from exported hidden states and
// match NumPy; the files and requests that are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archs_jz3_files.h"
#include "decode_run_util.h"
#include "graph_test_util.h"
#include "loader_test_util.h"
#include "murel-batch.h"
#include "murel-context.h"
#include "murel-model.h"
#include "mtp_run_util.h"

using namespace jz3test;
using namespace mtptest;
using namespace runtest;

namespace {

// The function itself is handed to expect_consistent and expect_memoryless, so its signature has
// to stay as they expect it. It is also the base of the contexts made directly in these tests, MTP
// ones included, so a change to the two fixed arguments shifts them together.
murel_context_params params(bool flash, uint32_t n_seq) {
    return runtest::ctx_params(flash, n_seq, 16, OVRA_TYPE_F32);
}

// Lines are glued together with no separator, so a message that the logger hands over in several
// pieces can still be found as one string. It also serves as the text printed when an expectation
// fails.
std::string joined(const murel_log_capture& log) {
    std::string all;
    for (const std::string& l : log.lines) all += l;
    return all;
}

// The backend is started once before the first test of the suite and freed after the last one,
// while gtest builds a new fixture object for each test. The scratch directory and the captured
// log are therefore per test, but within one test the log keeps growing.
class ArchsJz3 : public ::testing::Test {
protected:
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"archs-jz3"};
    // Because lines pile up during a test, steps that look for one refusal message clear log.lines
    // just before the call that should produce it. Without that, an earlier identical message
    // would satisfy the check.
    murel_log_capture log{OVRA_LOG_LEVEL_WARN};

    // With mtp false the NextN block is skipped at load, and an MTP context on such a model is
    // refused with "MTP block missing nextn.eh_proj". Tests that draft have to pass true.
    model_ptr load(const arch_file& f, bool mtp = false) { return load_file(dir, f, mtp); }
    std::string load_error(const arch_file& f) { return load_refusal(dir, f); }

    // Returns null when the library refuses the request, which several tests expect, so callers
    // check the result. A bad head is not noticed here: the offset is only stored, and the refusal
    // comes at the first decode. With mimo2's two NextN layers, head 2 still gives a context, and
    // run_mtp then returns no logits.
    context_ptr mtp_context(murel_model* m, int32_t head = 0) {
        murel_context_params p = params(false, 1);
        // The type has to be in the parameters before the context is made, since the choice
        // between the main graph and the NextN graph is checked during creation.
        p.ctx_type = 1;
        context_ptr c(murel_init_from_model(m, p));
        // Turned on before the first decode so that the block's own hidden rows are exported too;
        // check_mtp compares them as mtp_out::h next to the logits.
        if (c) c->set_embeddings_nextn(true, false);
        // Head 0 makes no call and relies on a new context starting at the first NextN layer.
        if (c && head != 0) c->set_mtp_head(head);
        return c;
    }

    // Decodes toks in one batch with only the last row an output and the NextN
    // capture on: a hidden row for every token, the logits as without capture.
    std::vector<float> main_states(murel_model* m, murel_context* c, const std::vector<murel_token>& toks,
                                   uint32_t width, uint32_t V);
    // The NextN block of an MTP-loaded model: one batch as token by token, fed
    // from the main graph's state rows as from the same values given as state
    // embeddings; logits and chained hidden rows are returned for NumPy.
    mtp_out check_mtp(murel_model* m, const std::vector<murel_token>& toks, uint32_t width, uint32_t V,
                      int32_t head = 0);
    // An MTP micro-batch mixing a token and an embedding row fails with the
    // shared message and leaves the context decoding.
    void check_mixed_refused(murel_model* m, uint32_t width, uint32_t V);
    // The main graph's logits and NextN rows for toks, and the NextN block's
    // own (`a`, from check_mtp), against NumPy: `calls` sets y, h from the
    // main model and ml, mh from the block, given W, t (the tokens) and hs.
    void expect_drafting_as_numpy(murel_model* m, const arch_file& f, const std::vector<murel_token>& toks,
                                  const mtp_out& a, const std::string& calls);
};

// Runs the main graph again in a context of its own, with an output for each token, and compares
// four arrays in one NumPy call. The text in `calls` must assign y, h, ml and mh, because these
// names are read back. It returns void so that the ASSERT macros can be used, and they leave only
// this helper.
void ArchsJz3::expect_drafting_as_numpy(murel_model* m, const arch_file& f, const std::vector<murel_token>& toks,
                                        const mtp_out& a, const std::string& calls) {
    context_ptr main(murel_init_from_model(m, params(false, 1)));
    // The capture has to be on before the decode. The second argument, false, leaves it unmasked:
    // a row is kept for each token of the batch, not only for those marked as outputs.
    main->set_embeddings_nextn(true, false);
    // The prompt goes in with a batch size equal to its length, so that hidden row i read below
    // belongs to token i.
    const auto logits = decode(main.get(), one_seq(toks), toks.size(), int32_t(f.V));
    ASSERT_EQ(logits.size(), toks.size());
    std::vector<float> flat, hs;
    for (size_t i = 0; i < toks.size(); i++) {
        // Rows are laid end to end, so token i's logit for vocabulary entry v sits at i * V + v,
        // the row-major order of a NumPy array of shape (tokens, V).
        flat.insert(flat.end(), logits[i].begin(), logits[i].end());
        const float* h = murel_get_embeddings_nextn_ith(main.get(), int32_t(i));
        ASSERT_NE(h, nullptr);
        hs.insert(hs.end(), h, h + f.e);
    }
    graphtest::numpy np;
    put_weights(np, f);
    np.put("toks", std::vector<int32_t>(toks.begin(), toks.end()), {int64_t(toks.size())});
    // NumPy's NextN pass is fed the library's own hidden rows, not the h it computes itself. A
    // deviation in the main graph then shows up in the first two comparisons and does not leak
    // into the NextN ones.
    np.put("hs", hs, {int64_t(toks.size()), int64_t(f.e)});
    // The weights dictionary comes first because `calls` refers to W, and t is defined between
    // them as an integer array, since it is used to index.
    auto r = np.run(weights_dict() + "t = toks.astype(int)\n" + calls, {"y", "h", "ml", "mh"});
    graphtest::expect_close(flat, r["y"], 2e-3, 2e-3, "main logits");
    graphtest::expect_close(hs, r["h"], 2e-3, 2e-3, "main h_nextn");
    graphtest::expect_close(a.logits, r["ml"], 2e-3, 2e-3, "NextN logits");
    graphtest::expect_close(a.h, r["mh"], 2e-3, 2e-3, "NextN h_nextn");
}

// On failure this returns an empty or short vector, so callers compare the size with toks.size() *
// width before using it. EXPECT is used with explicit returns because gtest's ASSERT macros need a
// function that returns void.
std::vector<float> ArchsJz3::main_states(murel_model* m, murel_context* c, const std::vector<murel_token>& toks,
                                         uint32_t width, uint32_t V) {
    const size_t n = toks.size();
    std::vector<float> rows;
    // The batch is built with no outputs, and the next line marks just the last token. Hidden rows
    // are nevertheless read for each position below, which is what shows that the capture does not
    // depend on the output flags.
    murel_batch b = tok_batch(one_seq(toks), 0, n, false);
    b.logits[n - 1] = 1;
    const int32_t r = murel_decode(c, b);
    // Freed before the result is looked at, so that the early return below does not leak the
    // batch.
    murel_batch_free(b);
    EXPECT_EQ(r, 0);
    if (r != 0) return rows;
    for (size_t i = 0; i < n; i++) {
        const float* h = murel_get_embeddings_nextn_ith(c, int32_t(i));
        EXPECT_NE(h, nullptr) << i;
        // Gives up with nothing instead of a partial set of rows, so a caller's size check catches
        // it.
        if (!h) return {};
        rows.insert(rows.end(), h, h + width);
    }
    const float* l = murel_get_logits_ith(c, int32_t(n - 1));
    EXPECT_NE(l, nullptr);
    if (!l) return {};
    // A second context without the capture decodes the same tokens. Exporting hidden states must
    // not change the result, so its last row is compared with the one from the capturing context.
    context_ptr plain(murel_init_from_model(m, params(false, 1)));
    const auto want = decode(plain.get(), one_seq(toks), n, int32_t(V));
    EXPECT_EQ(want.size(), n);
    // An EXPECT does not stop the function, so the size is tested again before back() is called on
    // what might be an empty vector.
    if (want.size() == n) {
        EXPECT_LT(max_abs_diff(std::vector<float>(l, l + V), want.back()), 2e-3);
    }
    return rows;
}

// Runs the block up to three ways over the same hidden rows: as one batch, one token at a time,
// and with the rows read straight from the main context. The one-batch result is returned as the
// reference for NumPy. Failures are recorded with EXPECT and may return an empty mtp_out, so
// callers test HasFailure() before comparing.
mtp_out ArchsJz3::check_mtp(murel_model* m, const std::vector<murel_token>& toks, uint32_t width, uint32_t V,
                            int32_t head) {
    context_ptr main(murel_init_from_model(m, params(false, 1)));
    EXPECT_NE(main, nullptr);
    if (!main) return {};
    main->set_embeddings_nextn(true, false);
    // state rows are read from a device buffer: the CPU backend keeps none
    const bool rows_on_device = main->set_embeddings_nextn_dev(true);
    const std::vector<float> hs = main_states(m, main.get(), toks, width, V);
    // main_states has already recorded why it failed; going on would pass run_mtp fewer state
    // values than the tokens need.
    if (hs.size() != toks.size() * width) return {};

    // Two contexts, because each run fills its context's cache from the first position. Reusing
    // one would put the second pass on top of the first.
    context_ptr one = mtp_context(m, head), step = mtp_context(m, head);
    EXPECT_TRUE(one && step);
    if (!one || !step) return {};
    const mtp_out a = run_mtp(one.get(), toks, hs, toks.size(), width, V);
    // A batch size of 1 makes each token depend on what the cache kept from the previous decodes,
    // whereas the run above sees the tokens together. Agreement within 2e-3 shows that the cache
    // and the in-batch attention give the same result.
    const mtp_out s = run_mtp(step.get(), toks, hs, 1, width, V);
    EXPECT_EQ(a.logits.size(), toks.size() * V);
    EXPECT_EQ(a.h.size(), toks.size() * width);
    // Two runs could go wrong in the same way and still match, so the values themselves are
    // checked as well.
    for (float x : a.logits) EXPECT_TRUE(std::isfinite(x));
    EXPECT_LT(max_abs_diff(a.logits, s.logits), 2e-3);
    EXPECT_LT(max_abs_diff(a.h, s.h), 2e-3);

    // Without a device buffer there are no state rows to read from, so the check ends with the two
    // runs that passed the rows as embeddings.
    if (!rows_on_device) return a;
    // The same rows read from the main context's state buffer.
    context_ptr rows = mtp_context(m, head);
    // The link has to be made before the batch is processed. The rows come from main's last
    // decode, the one in main_states, so main must not decode anything else in between. Since rows
    // is declared after main, it is also destroyed before the context it reads from.
    EXPECT_TRUE(murel_set_ctx_state_src(rows.get(), main.get()));
    murel_batch_ext* b = murel_batch_ext_init(rows.get());
    // Token i is given position i and state row i, so it continues from the hidden state that the
    // main graph produced for the same token. An offset between the two would pair tokens with the
    // wrong states.
    for (size_t i = 0; i < toks.size(); i++) {
        // The returned index names the entry in the three setters below; a negative one means the
        // entry was not added.
        const int32_t at = murel_batch_ext_add_token(b, 0, toks[i]);
        EXPECT_GE(at, 0);
        const murel_pos pos = murel_pos(i);
        EXPECT_TRUE(murel_batch_ext_set_pos(b, at, &pos));
        EXPECT_TRUE(murel_batch_ext_set_state_row(b, at, int32_t(i)));
        EXPECT_TRUE(murel_batch_ext_set_output(b, at, true));
    }
    EXPECT_EQ(murel_process(rows.get(), 1, b), 0);
    murel_batch_ext_free(b);
    std::vector<float> got;
    for (size_t i = 0; i < toks.size(); i++) {
        const float* l = murel_get_logits_ith(rows.get(), int32_t(i));
        if (l) got.insert(got.end(), l, l + V);
    }
    // The limit is tighter than the 2e-3 used above because here the batch has the same shape and
    // the same input values, and only the route by which the states arrive differs.
    EXPECT_LT(max_abs_diff(got, a.logits), 1e-4);
    return a;
}

// Tests the refusal at two levels, through murel_process and by asking the graph builder directly,
// then reuses the same context for an ordinary batch. It uses head 0 and expects `width` to be the
// model's embedding width.
void ArchsJz3::check_mixed_refused(murel_model* m, uint32_t width, uint32_t V) {
    context_ptr c = mtp_context(m);
    ASSERT_NE(c, nullptr);
    // The contents play no part, since the batch is meant to be refused; only the widths have to
    // be right, so that the entries are accepted into the batch.
    const std::vector<float> state(width, 0.25f), embd(width, 0.1f);
    murel_batch_ext* b = murel_batch_ext_init(c.get());
    const int32_t t = murel_batch_ext_add_token(b, 0, 3);
    const int32_t e = murel_batch_ext_add_embd(b, 0, embd.data(), 1, width);
    ASSERT_GE(t, 0);
    ASSERT_GE(e, 0);
    // Both entries get a position, a state and an output flag, which leaves the mix of kinds as
    // the difference from a batch that would run. The entry index doubles as the position.
    for (int32_t i : {t, e}) {
        const murel_pos pos = murel_pos(i);
        EXPECT_TRUE(murel_batch_ext_set_pos(b, i, &pos));
        EXPECT_TRUE(murel_batch_ext_set_embd_state(b, i, state.data(), 1, width));
        EXPECT_TRUE(murel_batch_ext_set_output(b, i, true));
    }
    EXPECT_NE(murel_process(c.get(), 1, b), 0);
    murel_batch_ext_free(b);
    // The batch check refuses it before any micro-batch; the graph builder refuses one too.
    EXPECT_TRUE(log.contains("does not support batches mixing token and embedding entries")) << joined(log);
    // The model object also implements the graph builder interface. The cast reaches the
    // micro-batch check directly, which murel_process does not get to here because the batch is
    // turned down earlier.
    const auto* builder = dynamic_cast<const llm_graph_builder_i*>(m);
    ASSERT_NE(builder, nullptr);
    murel_ubatch ub;
    // One entry of each kind: 0 for the token and 1 for the embedding. The array lives on the
    // stack and ub only points at it, so it has to outlive the two calls.
    int8_t types[2] = {0, 1};
    float rows[2] = {0.0f, 0.0f};
    ub.n_tokens = 2;
    ub.type = types;
    ub.embd_state = rows;
    std::string why;
    EXPECT_FALSE(builder->accepts_ubatch(ub, why));
    EXPECT_EQ(why, "mixed token/embd ubatch is not supported here");
    // The same micro-batch without a type array is accepted, which shows that the per-entry types
    // caused the refusal and not the count or the state pointer.
    ub.type = nullptr;
    EXPECT_TRUE(builder->accepts_ubatch(ub, why));
    const std::vector<float> hs(2 * width, 0.3f);
    // Two plain tokens on the context that refused the mixed batch must give two full rows of
    // logits, so the refusal has left no half-written state that blocks later decodes.
    EXPECT_EQ(run_mtp(c.get(), {3, 5}, hs, 2, width, V).logits.size(), 2u * V);
}

}  // namespace

// Loaded without the NextN block, since only the main graph is exercised. The two variants take
// different attention paths: with the window, layers 0 to 2 are windowed and layer 3 sees the
// whole context.
TEST_F(ArchsJz3, MellumDecodesConsistently) {
    for (bool window : {false, true}) {
        const arch_file f = mellum(window);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->hparams.swa_type, window ? MUREL_SWA_TYPE_STANDARD : MUREL_SWA_TYPE_NONE);
        if (window) {
            for (uint32_t il = 0; il < 4; il++) EXPECT_EQ(m->hparams.is_swa(il), il != 3) << il;
        }
        for (bool flash : {false, true}) {
            SCOPED_TRACE(std::string(window ? "window" : "no window") + (flash ? ", flash" : ""));
            // Passes the params function rather than a context, so the helper can make as many
            // contexts as it needs for batched, stepwise and interleaved decoding.
            expect_consistent(m.get(), int32_t(f.V), flash, params);
        }
    }
}

// The NextN block continues from the main graph's hidden rows, as state rows
// or as state embeddings, and matches a NumPy pass of the block.
TEST_F(ArchsJz3, MellumNextNBlock) {
    for (bool window : {false, true}) {
        SCOPED_TRACE(window ? "window" : "no window");
        const arch_file f = mellum(window);
        model_ptr m = load(f, true);
        ASSERT_NE(m, nullptr);
        const std::vector<murel_token> toks = {3, 17, 5, 29, 11, 2};
        const mtp_out a = check_mtp(m.get(), toks, f.e, f.V);
        // check_mtp returns an empty result when it fails, and comparing that with NumPy would
        // only add misleading errors. HasFailure looks at the whole test, so a failure in the
        // first variant also ends the loop.
        if (HasFailure()) return;
        // check_mtp does not hand back the hidden rows it used, so they are produced again here by
        // a new context. The comparison relies on both runs giving the same rows within the
        // tolerance.
        context_ptr main(murel_init_from_model(m.get(), params(false, 1)));
        main->set_embeddings_nextn(true, false);
        const std::vector<float> hs = main_states(m.get(), main.get(), toks, f.e, f.V);
        graphtest::numpy np;
        put_weights(np, f);
        np.put("toks", std::vector<int32_t>(toks.begin(), toks.end()), {int64_t(toks.size())});
        np.put("hs", hs, {int64_t(toks.size()), int64_t(f.e)});
        // The NextN block attends over its own cache: no window applies to layer 4.
        auto r = np.run(weights_dict() + "logits, h = R.mellum_mtp(W, toks.astype(int), hs, 4, 4, 2, 2)\n",
                        {"logits", "h"});
        graphtest::expect_close(a.logits, r["logits"], 2e-3, 2e-3, "logits");
        graphtest::expect_close(a.h, r["h"], 2e-3, 2e-3, "h_nextn");
        // Kept as the last step of the round because it makes its own context and feeds made-up
        // states, which have nothing to do with the values compared above.
        check_mixed_refused(m.get(), f.e, f.V);
    }
}

// Requests the graphs cannot serve are refused when the context is made,
// with their message; the other graph of the model still serves.
TEST_F(ArchsJz3, MellumRefusedRequests) {
    const std::vector<murel_token> toks = {3, 17, 5};
    // One row of 32 values per token. The width is passed to run_mtp as 32 again in `serves`, so
    // the two have to change together. The values are arbitrary, because only the number of logits
    // is checked.
    const std::vector<float> hs(toks.size() * 32, 0.2f);
    // The log is cleared before the context is created, so the message found has to come from this
    // request and not from loading the model or an earlier case.
    const auto refused = [&](murel_model* m, bool mtp, const char* message) {
        log.lines.clear();
        context_ptr c = mtp ? mtp_context(m) : context_ptr(murel_init_from_model(m, params(false, 1)));
        EXPECT_EQ(c, nullptr);
        EXPECT_NE(joined(log).find(message), std::string::npos) << joined(log);
    };
    // An ASSERT inside a lambda returns from the lambda alone, so a failure here does not stop the
    // remaining cases.
    const auto serves = [&](murel_model* m, bool mtp, uint32_t V) {
        if (mtp) {
            context_ptr c = mtp_context(m);
            ASSERT_NE(c, nullptr) << joined(log);
            EXPECT_EQ(run_mtp(c.get(), toks, hs, 3, 32, V).logits.size(), 3u * V);
        } else {
            context_ptr c(murel_init_from_model(m, params(false, 1)));
            ASSERT_NE(c, nullptr) << joined(log);
            EXPECT_EQ(decode(c.get(), one_seq(toks), 3, int32_t(V)).size(), 3u);
        }
    };
    // load_mtp says whether the NextN tensors are loaded, and mtp says which kind of request must
    // be refused; the opposite kind must then work on the same model. For "block skipped at load"
    // (false, true), an MTP context is null, while a main context decodes three tokens into three
    // rows.
    struct request_case {
        const char* what;
        std::function<arch_file()> file;
        bool load_mtp, mtp;
        const char* message;
    };
    // Returns a function that builds the file only when the case runs. The names are captured by
    // value because the argument is gone by then. An empty list leaves the file whole, and in that
    // case the block is absent because of load_mtp.
    const auto drop = [](std::vector<std::string> names) {
        return [names] {
            arch_file f = mellum(false);
            for (const std::string& n : names) f.drop(n);
            return f;
        };
    };
    const auto nextn_only = [] {
        arch_file f = mellum(false);
        for (auto it = f.tensors.begin(); it != f.tensors.end();) {
            // rfind with position 0 tests for a prefix. Names starting with "blk." are main layers
            // unless they start with "blk.4.", the NextN block: blk.0 to blk.3 go, while blk.4 and
            // tensors outside the blocks stay.
            const bool main = it->first.rfind("blk.", 0) == 0 && it->first.rfind("blk.4.", 0) != 0;
            // erase returns the iterator after the removed element; advancing the erased one
            // instead would be undefined, which is why the loop header has no increment.
            it = main ? f.tensors.erase(it) : std::next(it);
        }
        return f;
    };
    const std::vector<request_case> cases = {
        {"two NextN blocks", [] { return mellum(false, 2); }, true, true,
         "MELLUM MTP currently only supports a single MTP block"},
        {"block skipped at load", drop({}), false, true, "MTP block missing nextn.eh_proj"},
        {"block missing", drop({"blk.4.nextn.eh_proj.weight", "blk.4.nextn.hnorm.weight"}), true, true,
         "MTP block missing nextn.eh_proj"},
        {"NextN block alone", nextn_only, true, false,
         "mellum: the file holds only the NextN block; only MTP requests are served"},
    };
    for (const request_case& rc : cases) {
        SCOPED_TRACE(rc.what);
        const arch_file f = rc.file();
        model_ptr m = load(f, rc.load_mtp);
        ASSERT_NE(m, nullptr);
        refused(m.get(), rc.mtp, rc.message);
        // Uses the model that has just refused a request, so this also checks that a failed
        // context creation leaves the model usable.
        serves(m.get(), !rc.mtp, f.V);
    }
}

// Besides the usual agreement of decodes, this shows that the clamp key has an effect, by loading
// the same file a second time with the clamp switched off.
TEST_F(ArchsJz3, MapleDecodesConsistently) {
    const arch_file f = maple();
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    // Layer 3 is the exception in both respects: it has neither a sliding window nor rotary
    // positions.
    for (uint32_t il = 0; il < 4; il++) {
        EXPECT_EQ(m->hparams.is_swa(il), il != 3) << il;
        EXPECT_EQ(m->hparams.has_rope(il), il != 3) << il;
    }
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "plain");
        expect_consistent(m.get(), int32_t(f.V), flash, params);
    }
    // The clamp limits the expert products: without it the logits move.
    arch_file open = f;
    // One zero per layer, and zero means no clamp. The copy differs from f in this key alone, so a
    // change in the logits can be put down to the clamp.
    open.akey_arr("swiglu_clamp_exp", std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f});
    model_ptr u = load(open);
    ASSERT_NE(u, nullptr);
    context_ptr a(murel_init_from_model(m.get(), params(false, 1)));
    context_ptr b(murel_init_from_model(u.get(), params(false, 1)));
    const auto la = decode(a.get(), one_seq({3, 17, 5}), 3, int32_t(f.V));
    const auto lb = decode(b.get(), one_seq({3, 17, 5}), 3, int32_t(f.V));
    ASSERT_EQ(la.size(), 3u);
    ASSERT_EQ(lb.size(), 3u);
    // This is a lower bound: the third token's logits must differ by more than 1e-4. The fixture's
    // weights have to stay large enough for the expert products to reach the clamp, or the test
    // fails although the graph is right.
    EXPECT_GT(max_abs_diff(la[2], lb[2]), 1e-4);
}

// llada, llada-moe and rnd1 keep nothing between decodes and attend both ways;
// llada-moe's logits match NumPy.
TEST_F(ArchsJz3, MemorylessDecoders) {
    const std::vector<murel_token> toks = {3, 17, 5, 29, 11};
    // The three architectures run the same checks, but only llada-moe goes on to NumPy. The name
    // is wrapped in std::string before comparing, since == on two char pointers compares
    // addresses.
    for (const char* a : {"llada", "llada-moe", "rnd1"}) {
        SCOPED_TRACE(a);
        const arch_file f = std::string(a) == "llada" ? llada() : memoryless_moe(a);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        EXPECT_FALSE(m->hparams.causal_attn);
        // Filled by the first pass, which has flash off, and used as the reference for the second.
        // The order false, true in the loop matters.
        std::vector<std::vector<float>> plain;
        for (bool flash : {false, true}) {
            SCOPED_TRACE(flash ? "flash" : "plain");
            const auto got = expect_memoryless(m.get(), int32_t(f.V), flash, params, toks);
            if (!flash) {
                plain = got;
            } else {
                // The sizes are asserted first because the loop below indexes plain by positions
                // of got.
                ASSERT_EQ(got.size(), plain.size());
                for (size_t t = 0; t < got.size(); t++) EXPECT_LT(max_abs_diff(got[t], plain[t]), 2e-3) << t;
            }
        }
        if (std::string(a) != "llada-moe") continue;
        graphtest::numpy np;
        put_weights(np, f);
        np.put("toks", std::vector<int32_t>(toks.begin(), toks.end()), {int64_t(toks.size())});
        auto r = np.run(weights_dict() + "y = R.llada_moe(W, toks.astype(int), 2, 4, 2, 2)\n", {"y"});
        // The rows from the pass without flash attention are the ones compared with NumPy; the
        // flash pass has already been tied to them within 2e-3.
        std::vector<float> flat;
        for (const auto& row : plain) flat.insert(flat.end(), row.begin(), row.end());
        graphtest::expect_close(flat, r["y"], 2e-3, 2e-3, "llada-moe logits");
    }
}

TEST_F(ArchsJz3, Mimo2DecodesConsistently) {
    const arch_file f = mimo2();
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    // The file also carries NextN layers, stored as blocks 4 and 5, and n_layer() leaves them out.
    EXPECT_EQ(m->hparams.n_layer(), 4u);
    EXPECT_FLOAT_EQ(m->hparams.f_attn_value_scale, 0.5f);
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "plain");
        expect_consistent(m.get(), int32_t(f.V), flash, params);
    }
    // A value scale of exactly 1 is no scale.
    arch_file one = f;
    one.akey("attention.value_scale", 1.0f);
    model_ptr u = load(one);
    ASSERT_NE(u, nullptr);
    // The loaded value is 0, not 1: zero stands for "no scale" in the hyperparameters. It is
    // assigned rather than computed, so exact equality is right.
    EXPECT_EQ(u->hparams.f_attn_value_scale, 0.0f);
}

// mimo2 records its final hidden state as the input of layer n_layer: every
// row of the batch, the rows the unmasked NextN capture exports.
TEST_F(ArchsJz3, Mimo2CapturesTheFinalHiddenState) {
    const arch_file f = mimo2();
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    const std::vector<murel_token> toks = {3, 17, 5, 29};
    // Two contexts with one capture each, so that the two ways of exporting the final hidden state
    // are tested independently of each other.
    context_ptr cap(murel_init_from_model(m.get(), params(false, 1)));
    context_ptr nxt(murel_init_from_model(m.get(), params(false, 1)));
    ASSERT_TRUE(cap && nxt);
    // Layers are numbered 0 to 3, so index 4 is the input that a layer after the last one would
    // get, which is the output of layer 3. It has to be requested before the decode.
    ASSERT_TRUE(cap->set_embeddings_layer_inp(4, true));
    nxt->set_embeddings_nextn(true, false);
    const std::vector<float> rows = main_states(m.get(), nxt.get(), toks, f.e, f.V);
    // The later comparison reads rows.size() floats from the library's buffer, so this size must
    // be known to be tokens times width first.
    ASSERT_EQ(rows.size(), toks.size() * f.e);
    murel_batch b = tok_batch(one_seq(toks), 0, toks.size(), false);
    // Only the last token is an output, as in main_states, yet the captured buffer must still hold
    // four rows.
    b.logits[toks.size() - 1] = 1;
    ASSERT_EQ(murel_decode(cap.get(), b), 0);
    murel_batch_free(b);
    const float* got = murel_get_embeddings_layer_inp(cap.get(), 4);
    ASSERT_NE(got, nullptr);
    EXPECT_LT(max_abs_diff(std::vector<float>(got, got + rows.size()), rows), 1e-4);
}

// Both NextN layers, chosen by the context's head offset, continue from the
// main graph's rows and match NumPy; an offset past them and a NextN layer
// without a dense block are refused.
TEST_F(ArchsJz3, Mimo2NextNLayers) {
    const arch_file f = mimo2();
    model_ptr m = load(f, true);
    ASSERT_NE(m, nullptr);
    const std::vector<murel_token> toks = {3, 17, 5, 29, 11, 2};
    // The offset counts from the first NextN layer, so head 0 is block 4 and head 1 is block 5.
    // NumPy is given the absolute number, 4 + head.
    for (int32_t head : {0, 1}) {
        SCOPED_TRACE(head);
        const mtp_out a = check_mtp(m.get(), toks, f.e, f.V, head);
        if (HasFailure()) return;
        context_ptr main(murel_init_from_model(m.get(), params(false, 1)));
        main->set_embeddings_nextn(true, false);
        const std::vector<float> hs = main_states(m.get(), main.get(), toks, f.e, f.V);
        graphtest::numpy np;
        put_weights(np, f);
        np.put("toks", std::vector<int32_t>(toks.begin(), toks.end()), {int64_t(toks.size())});
        np.put("hs", hs, {int64_t(toks.size()), int64_t(f.e)});
        // The trailing 0.5 is the same value scale that the loader reports for this file in
        // f_attn_value_scale; changing it in the fixture means changing it here.
        const std::string call = "logits, h = R.mimo2_mtp(W, toks.astype(int), hs, " + std::to_string(4 + head) +
                                 ", 4, 2, 8, 0.5)\n";
        auto r = np.run(weights_dict() + call,
                        {"logits", "h"});
        graphtest::expect_close(a.logits, r["logits"], 2e-3, 2e-3, "logits");
        graphtest::expect_close(a.h, r["h"], 2e-3, 2e-3, "h_nextn");
    }
    check_mixed_refused(m.get(), f.e, f.V);
    // A refused request leaves the context decoding with a head it has.
    const std::vector<float> hs(toks.size() * f.e, 0.2f);
    // Works with heads that are refused at decode time, not at creation: the context must exist,
    // the first run must give no logits, and after switching the head the same context must give a
    // full set.
    const auto refused_then_served = [&](murel_model* model, int32_t bad, int32_t good, const char* message) {
        context_ptr c = mtp_context(model, bad);
        ASSERT_NE(c, nullptr) << joined(log);
        // Cleared after the context is made, so that the message has to come from the decode
        // itself.
        log.lines.clear();
        EXPECT_TRUE(run_mtp(c.get(), toks, hs, toks.size(), f.e, f.V).logits.empty());
        EXPECT_TRUE(log.contains(message)) << joined(log);
        c->set_mtp_head(good);
        EXPECT_EQ(run_mtp(c.get(), toks, hs, toks.size(), f.e, f.V).logits.size(), toks.size() * f.V);
    };
    // With two NextN layers the valid offsets are 0 and 1, so 2 is the first one out of range and
    // 1 the last that works.
    refused_then_served(m.get(), 2, 1, "nextn_layer_offset out of range [0, n_layer_nextn)");
    // Experts in a NextN layer load; its MTP requests are refused.
    arch_file moe = f;
    // Block 5 is the second NextN layer. Its dense feed-forward tensors are replaced by an expert
    // block, while block 4 stays dense, so head 1 is refused and head 0 still runs on the same
    // model.
    for (const char* t : {"ffn_gate.weight", "ffn_up.weight", "ffn_down.weight"}) moe.drop(std::string("blk.5.") + t);
    expert_block(moe, 5);
    model_ptr e = load(moe, true);
    ASSERT_NE(e, nullptr);
    refused_then_served(e.get(), 1, 0, "MIMO2 MTP requires dense FFN tensors");
}

TEST_F(ArchsJz3, Step35MatchesNumPy) {
    const arch_file f = step35();
    model_ptr m = load(f, true);
    ASSERT_NE(m, nullptr);
    // The number of rotary dimensions depends on the layer. Layer 1 is the one without a window in
    // the pattern [1, 0, 1] given to NumPy below, and it rotates 4 dimensions where the windowed
    // layer 0 rotates 8.
    EXPECT_EQ(m->hparams.n_rot(1), 4u);
    EXPECT_EQ(m->hparams.n_rot(0), 8u);
    EXPECT_EQ(m->hparams.expert_gating_func, LLM_EXPERT_GATING_FUNC_SIGMOID);
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "plain");
        expect_consistent(m.get(), int32_t(f.V), flash, params);
    }
    const std::vector<murel_token> toks = {3, 17, 5, 29, 11, 2};
    // Loading with the NextN block does not disturb the main graph checks above, so one model
    // serves both parts. The block is number 3, right after the main layers 0 to 2.
    const mtp_out a = check_mtp(m.get(), toks, f.e, f.V);
    if (HasFailure()) return;
    expect_drafting_as_numpy(m.get(), f, toks, a,
                             "y, h = R.step35(W, t, [1, 0, 1], 4, 2, 8, 8, 3, 2, True, 2.0, base_swa=5000.0)\n"
                             "ml, mh = R.step35_mtp(W, t, hs, 3, 4, 2, 8, 8, 2, True, 2.0)\n");
    check_mixed_refused(m.get(), f.e, f.V);
}

// The step35 requests its graphs cannot serve; the context or the other graph still serves.
TEST_F(ArchsJz3, Step35RefusedRequests) {
    const std::vector<murel_token> toks = {3, 17, 5};
    const std::vector<float> hs(toks.size() * 32, 0.2f);
    {
        const arch_file f = step35();
        model_ptr m = load(f, true);
        ASSERT_NE(m, nullptr);
        // There is a single NextN layer, so offset 1 is already out of range. As with mimo2,
        // creating the context succeeds and the decode is what fails.
        context_ptr c = mtp_context(m.get(), 1);
        ASSERT_NE(c, nullptr) << joined(log);
        log.lines.clear();
        EXPECT_TRUE(run_mtp(c.get(), toks, hs, 3, f.e, f.V).logits.empty());
        EXPECT_TRUE(log.contains("nextn_layer_offset out of range [0, n_layer_nextn)")) << joined(log);
        c->set_mtp_head(0);
        EXPECT_EQ(run_mtp(c.get(), toks, hs, 3, f.e, f.V).logits.size(), 3u * f.V);
    }
    {
        // The block skipped at load: MTP refused, the main graph serves.
        const arch_file f = step35();
        model_ptr m = load(f, false);
        ASSERT_NE(m, nullptr);
        log.lines.clear();
        // The refusal comes at creation this time, since the missing tensors are known before any
        // decode. The main context made next from the same model must work.
        EXPECT_EQ(mtp_context(m.get()), nullptr);
        EXPECT_TRUE(log.contains("MTP block missing nextn.eh_proj")) << joined(log);
        context_ptr c(murel_init_from_model(m.get(), params(false, 1)));
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(decode(c.get(), one_seq(toks), 3, int32_t(f.V)).size(), 3u);
    }
    {
        // The NextN block alone: main requests refused, MTP served.
        arch_file f = step35();
        for (auto it = f.tensors.begin(); it != f.tensors.end();) {
            // Removes blocks 0 to 2 and also the output matrix; names outside the blocks, other
            // than output.weight, are kept.
            const bool main = (it->first.rfind("blk.", 0) == 0 && it->first.rfind("blk.3.", 0) != 0) ||
                              it->first == "output.weight";
            it = main ? f.tensors.erase(it) : std::next(it);
        }
        // With output.weight gone the block has to bring its own output matrix, of shape embedding
        // width by vocabulary, or it would have nothing to turn its hidden rows into logits.
        f.add("blk.3.nextn.shared_head_head.weight", {f.e, f.V});
        model_ptr m = load(f, true);
        ASSERT_NE(m, nullptr) << joined(log);
        log.lines.clear();
        EXPECT_EQ(context_ptr(murel_init_from_model(m.get(), params(false, 1))), nullptr);
        EXPECT_TRUE(log.contains("step35: the file holds only the NextN block; only MTP requests are served"))
            << joined(log);
        context_ptr c = mtp_context(m.get());
        ASSERT_NE(c, nullptr) << joined(log);
        EXPECT_EQ(run_mtp(c.get(), toks, hs, 3, f.e, f.V).logits.size(), 3u * f.V);
    }
}

// Runs the same agreement check over variants that differ in window use and, for laguna, in gate
// width, then checks which layers the loader marked as windowed.
TEST_F(ArchsJz3, SlidingWindowRoutedDecodersDecodeConsistently) {
    // The file is kept as a function so that it is built when its case runs.
    struct graph_case {
        const char* what;
        std::function<arch_file()> file;
    };
    const std::vector<graph_case> cases = {
        {"smallthinker", [] { return smallthinker(false); }},
        {"smallthinker window", [] { return smallthinker(true); }},
        {"kolibri1", [] { return kolibri1(); }},
        {"laguna per head", [] { return laguna(false, false); }},
        {"laguna per element", [] { return laguna(true, false); }},
        {"laguna window", [] { return laguna(false, true); }},
    };
    for (const graph_case& c : cases) {
        const arch_file f = c.file();
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr) << c.what;
        for (bool flash : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (flash ? ", flash" : ""));
            expect_consistent(m.get(), int32_t(f.V), flash, params);
        }
    }
    model_ptr st = load(smallthinker(true));
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->hparams.n_swa, 4096u);
    // Here the exception is layer 0, without window and without rotary positions, whereas in maple
    // it is the last layer.
    for (uint32_t il = 0; il < 4; il++) {
        EXPECT_EQ(st->hparams.is_swa(il), il != 0) << il;
        EXPECT_EQ(st->hparams.has_rope(il), il != 0) << il;
    }
    model_ptr lw = load(laguna(false, true));
    ASSERT_NE(lw, nullptr);
    // Three layers only, and again layer 0 is the one without a window.
    for (uint32_t il = 0; il < 3; il++) EXPECT_EQ(lw->hparams.is_swa(il), il != 0) << il;
}

// The smallthinker router reads the layer input: two files that differ only in
// ffn_norm route identically while their feed-forward inputs differ.
TEST_F(ArchsJz3, SmallthinkerRoutesOnTheLayerInput) {
    // b is a full copy, and the offset set below moves the values of a single tensor, so any
    // difference in the tapped values comes from layer 0's ffn_norm weight.
    arch_file a = smallthinker(false), b = a;
    b.offsets["blk.0.ffn_norm.weight"] = 1.0f;
    std::map<std::string, std::vector<float>> got[2];
    int n = 0;
    for (const arch_file* f : {&a, &b}) {
        model_ptr m = load(*f);
        ASSERT_NE(m, nullptr);
        // The context keeps only a pointer to the tap and calls it during the decode. The tap is
        // declared before the context, so it is destroyed after it.
        tensor_tap tap;
        // The suffix -0 picks layer 0. There both files have the same layer input; from layer 1
        // on, the inputs would already differ because of the changed feed-forward result.
        tap.names = {"ffn_moe_probs-0", "ffn_norm-0"};
        murel_context_params p = params(false, 1);
        p.cb_eval = tensor_tap::callback;
        p.cb_eval_user_data = &tap;
        context_ptr c(murel_init_from_model(m.get(), p));
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(decode(c.get(), one_seq({3, 17, 5, 29}), 4, int32_t(f->V)).size(), 4u);
        // Copied out because the tap goes away at the end of each round.
        got[n++] = tap.got;
    }
    // operator[] on a map creates an empty entry for a missing name, and two empty vectors could
    // pass as equal. The count check makes sure the router's output was really seen.
    ASSERT_EQ(got[0].count("ffn_moe_probs-0"), 1u);
    ASSERT_EQ(got[1].count("ffn_moe_probs-0"), 1u);
    // Exactly zero, not a tolerance: the router must do the same arithmetic on the same input in
    // both runs.
    EXPECT_EQ(max_abs_diff(got[0]["ffn_moe_probs-0"], got[1]["ffn_moe_probs-0"]), 0.0);
    // The counterpart of the check above: the offset does change the feed-forward input, so
    // identical routing is not merely the result of an edit without effect.
    EXPECT_GT(max_abs_diff(got[0]["ffn_norm-0"], got[1]["ffn_norm-0"]), 1e-2);
}

TEST_F(ArchsJz3, Kolibri1MatchesNumPy) {
    arch_file f = kolibri1();
    // a bias that overrides the logits: the selection follows it, the weights do not
    f.offsets["blk.1.exp_probs_b.bias"] = 3.0f;
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    // Layer 3 has no rotary positions, which corresponds to the 0 at the end of the list [1, 1, 1,
    // 0] passed to the NumPy pass.
    for (uint32_t il = 0; il < 4; il++) EXPECT_EQ(m->hparams.has_rope(il), il != 3) << il;
    const std::vector<murel_token> toks = {3, 17, 5, 29, 11, 2};
    context_ptr c(murel_init_from_model(m.get(), params(false, 1)));
    const auto logits = decode(c.get(), one_seq(toks), toks.size(), int32_t(f.V));
    ASSERT_EQ(logits.size(), toks.size());
    // Collected from the per-token rows into one run of tokens times V values, the layout in which
    // NumPy's result is compared.
    std::vector<float> flat;
    for (const auto& r : logits) flat.insert(flat.end(), r.begin(), r.end());
    graphtest::numpy np;
    put_weights(np, f);
    np.put("toks", std::vector<int32_t>(toks.begin(), toks.end()), {int64_t(toks.size())});
    auto r = np.run(weights_dict() + "y = R.kolibri1(W, toks.astype(int), [1, 1, 1, 0], 4, 2, 8, 3, 2, True)\n", {"y"});
    graphtest::expect_close(flat, r["y"], 2e-3, 2e-3, "kolibri1 logits");
}

TEST_F(ArchsJz3, Xing40DecodesAndDrafts) {
    const arch_file f = xing4_0();
    // Loaded with the NextN block, so the main graph is checked for consistency and drafts are
    // made from one and the same model.
    model_ptr m = load(f, true);
    ASSERT_NE(m, nullptr) << joined(log);
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "plain");
        expect_consistent(m.get(), int32_t(f.V), flash, params);
    }
    const std::vector<murel_token> toks = {3, 17, 5, 29, 11, 2};
    const mtp_out a = check_mtp(m.get(), toks, f.e, f.V);
    // Stops here if the block's result may be empty, before it is compared with NumPy.
    if (HasFailure()) return;
    // The main graph with its four streams and the NextN block against NumPy.
    expect_drafting_as_numpy(m.get(), f, toks, a,
                             "y, h = R.xing4_0(W, t, 2, 4, 12, 8, 4, 16, 2)\n"
                             "ml, mh = R.xing4_0_mtp(W, t, hs, 2, 4, 12, 8, 4, 16, 2)\n");
    check_mixed_refused(m.get(), f.e, f.V);
}

// The xing4_0 requests its graphs cannot serve: two NextN blocks, a dense
// lead that covers the block, a negative YaRN factor.
TEST_F(ArchsJz3, Xing40RefusedRequests) {
    const std::vector<murel_token> toks = {3, 17, 5};
    const std::vector<float> hs(toks.size() * 32, 0.2f);
    struct request_case {
        const char* what;
        std::function<arch_file()> file;
        const char* message;
    };
    // In both cases the file itself loads and the main graph decodes; it is the request for an MTP
    // context that is refused. That is why the loop checks a main context after each refusal.
    const std::vector<request_case> cases = {
        {"two NextN blocks", [] { return xing4_0(2); }, "xing4_0 MTP currently only supports a single MTP block"},
        {"dense NextN block",
         [] {
             arch_file f = xing4_0();
             // A lead of 3 makes layers 0, 1 and 2 dense, and layer 2 is the NextN block. Layers 1
             // and 2 held expert tensors, so these are exchanged for dense ones below to keep the
             // file loadable.
             f.akey("leading_dense_block_count", uint32_t(3));
             for (const char* t : {"ffn_gate_inp.weight", "exp_probs_b.bias", "ffn_gate_exps.weight",
                                   "ffn_up_exps.weight", "ffn_down_exps.weight", "ffn_gate_shexp.weight",
                                   "ffn_up_shexp.weight", "ffn_down_shexp.weight"}) {
                 f.drop(std::string("blk.1.") + t);
                 f.drop(std::string("blk.2.") + t);
             }
             for (const char* b : {"blk.1.", "blk.2."}) {
                 // The gate and up matrices go from the embedding width to the feed-forward width,
                 // and down goes back, hence the swapped dimensions in the third call.
                 f.add(std::string(b) + "ffn_gate.weight", {f.e, f.ff});
                 f.add(std::string(b) + "ffn_up.weight", {f.e, f.ff});
                 f.add(std::string(b) + "ffn_down.weight", {f.ff, f.e});
             }
             return f;
         },
         "xing4_0 MTP block expected to use MoE FFN"},
    };
    for (const request_case& rc : cases) {
        SCOPED_TRACE(rc.what);
        const arch_file f = rc.file();
        model_ptr m = load(f, true);
        ASSERT_NE(m, nullptr) << joined(log);
        log.lines.clear();
        EXPECT_EQ(mtp_context(m.get()), nullptr);
        EXPECT_TRUE(log.contains(rc.message)) << joined(log);
        context_ptr c(murel_init_from_model(m.get(), params(false, 1)));
        ASSERT_NE(c, nullptr) << joined(log);
        EXPECT_EQ(decode(c.get(), one_seq(toks), 3, int32_t(f.V)).size(), 3u);
    }
    const arch_file f = xing4_0();
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    // A negative factor asks for the model's own value at creation; one that
    // reaches the graph anyway is refused by the graph.
    context_ptr c(murel_init_from_model(m.get(), params(false, 1)));
    ASSERT_NE(c, nullptr);
    // Writing to the live context's parameters bypasses creation, which would have replaced a
    // negative factor. This is the way to get such a value as far as the graph.
    murel_cparams& cp = const_cast<murel_cparams&>(c->get_cparams());
    // Saved so that the last decode can show that the same context works again once the factor is
    // restored.
    const float kept = cp.yarn_ext_factor;
    cp.yarn_ext_factor = -0.5f;
    log.lines.clear();
    // decode gives back an empty result when the library refuses, so no separate status is needed.
    EXPECT_TRUE(decode(c.get(), one_seq(toks), 3, int32_t(f.V)).empty());
    EXPECT_TRUE(log.contains("the YaRN extrapolation factor must not be negative")) << joined(log);
    cp.yarn_ext_factor = kept;
    EXPECT_EQ(decode(c.get(), one_seq(toks), 3, int32_t(f.V)).size(), 3u);
}

// Files of the NextN blocks alone: main requests refused, MTP requests served.
TEST_F(ArchsJz3, NextNOnlyFilesServeMtpOnly) {
    struct only_case {
        const char* arch;
        std::function<arch_file()> file;
        // Blocks numbered below this belong to the main graph and are removed: 0 to 3 for mimo2, 0
        // and 1 for xing4_0.
        uint32_t first_nextn;
    };
    const std::vector<only_case> cases = {{"mimo2", [] { return mimo2(); }, 4},
                                          {"xing4_0", [] { return xing4_0(); }, 2}};
    const std::vector<murel_token> toks = {3, 17, 5};
    for (const only_case& oc : cases) {
        SCOPED_TRACE(oc.arch);
        arch_file f = oc.file();
        for (auto it = f.tensors.begin(); it != f.tensors.end();) {
            bool main = false;
            for (uint32_t i = 0; i < oc.first_nextn; i++) {
                // The dot after the number keeps "blk.1." from matching a block such as blk.10.
                // Tensors outside the blocks, the output matrix among them, stay in the file.
                main |= it->first.rfind("blk." + std::to_string(i) + ".", 0) == 0;
            }
            it = main ? f.tensors.erase(it) : std::next(it);
        }
        model_ptr m = load(f, true);
        ASSERT_NE(m, nullptr) << joined(log);
        log.lines.clear();
        EXPECT_EQ(context_ptr(murel_init_from_model(m.get(), params(false, 1))), nullptr);
        // The message starts with the architecture's name, so the check also shows that the right
        // loader produced it.
        EXPECT_TRUE(log.contains(std::string(oc.arch) + ": the file holds only the NextN block")) << joined(log);
        context_ptr c = mtp_context(m.get());
        ASSERT_NE(c, nullptr) << joined(log);
        const std::vector<float> hs(toks.size() * f.e, 0.2f);
        EXPECT_EQ(run_mtp(c.get(), toks, hs, 3, f.e, f.V).logits.size(), 3u * f.V);
    }
    // A file without NextN blocks has no MTP graph.
    arch_file f = step35();
    // Removing the block takes four edits that have to agree: no NextN layers, three blocks in
    // all, no blk.3 tensors, and a window pattern with three entries. A pattern of another length
    // would be refused at load, before the request this part is about.
    f.akey("nextn_predict_layers", uint32_t(0));
    f.akey("block_count", uint32_t(3));
    for (auto it = f.tensors.begin(); it != f.tensors.end();) {
        it = it->first.rfind("blk.3.", 0) == 0 ? f.tensors.erase(it) : std::next(it);
    }
    f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 0, 1});
    // NextN loading is asked for although there is nothing to load; that alone must not be an
    // error, and only the MTP context is refused.
    model_ptr m = load(f, true);
    ASSERT_NE(m, nullptr) << joined(log);
    log.lines.clear();
    EXPECT_EQ(mtp_context(m.get()), nullptr);
    context_ptr c(murel_init_from_model(m.get(), params(false, 1)));
    EXPECT_NE(c, nullptr);
}

// The files the loaders refuse, each with the message that names the fault.
TEST_F(ArchsJz3, RefusedFiles) {
    // `message` is searched for as a part of the error text, so some cases give the full sentence
    // and others only the stretch that identifies the reason.
    struct bad_case {
        std::function<arch_file()> file;
        const char* message;
    };
    // Combines a fixture with one change into a function that runs later. Both parts are captured
    // by value because they must outlive this call. Each case starts from a newly built file, so
    // changes do not add up from case to case.
    const auto edit = [](std::function<arch_file()> make, std::function<void(arch_file&)> change) {
        return [make, change] {
            arch_file f = make();
            change(f);
            return f;
        };
    };
    // The window variant is chosen for mellum, smallthinker and laguna, so the window keys belong
    // to the file under test.
    const auto mel = [] { return mellum(true); };
    const auto map = [] { return maple(); };
    const auto lmoe = [] { return memoryless_moe("llada-moe"); };
    const auto mim = [] { return mimo2(); };
    const auto s35 = [] { return step35(); };
    const auto sth = [] { return smallthinker(true); };
    const auto kol = [] { return kolibri1(); };
    const auto lag = [] { return laguna(false, true); };
    const auto xg = [] { return xing4_0(); };
    // Numbers in the messages follow from the changed key. With 4 heads and head_count_kv set to
    // 3, 4 % 3 leaves 1, hence "not a multiple". For xing4_0 a key length equal to the 4 rotary
    // dimensions leaves 4 - 4 = 0 others, and at least 1 is needed.
    const std::vector<bad_case> cases = {
        {edit(mel,
              [](arch_file& f) {
                  // Both counts go to zero together, which describes a model without experts. A
                  // zero used count beside a positive expert count is a separate case with its own
                  // message.
                  f.akey("expert_count", uint32_t(0));
                  f.akey("expert_used_count", uint32_t(0));
              }),
         "n_expert must be > 0 for Mellum"},
        {edit(mel, [](arch_file& f) { f.akey("expert_used_count", uint32_t(0)); }),
         "invalid used-expert count 0: the model has experts"},
        {edit(mel, [](arch_file& f) { f.akey("expert_used_count", uint32_t(5)); }),
         "invalid used-expert count 5: the model has 4 experts"},
        {edit(mel, [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); }),
         "mellum: the RMS norm epsilon must be a positive number, got 0"},
        {edit(mel, [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", NAN); }),
         "mellum.attention.layer_norm_rms_epsilon has invalid value"},
        {edit(mel, [](arch_file& f) { f.akey("attention.head_count_kv", uint32_t(3)); }),
         "mellum: layer 0: 4 heads are not a multiple of 3 KV heads"},
        {edit(mel, [](arch_file& f) { f.akey("attention.value_length", uint32_t(4)); }),
         "mellum: n_embd_head == hparams.n_embd_head_k() does not hold (4, 8)"},
        {edit(mel, [](arch_file& f) { f.akey("rope.dimension_count", uint32_t(4)); }),
         "mellum: n_embd_head == n_rot does not hold (8, 4)"},
        {edit(mel, [](arch_file& f) { f.akey("expert_gating_func", uint32_t(9)); }),
         "mellum: expert gating function must be 1 to 4, got 9"},
        {edit(mel, [](arch_file& f) { f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 1}); }),
         "holds 2 entries for 4 layers"},
        {edit(map, [](arch_file& f) { f.akey("attention.value_length", uint32_t(4)); }),
         "maple: n_embd_head == hparams.n_embd_head_v() does not hold (8, 4)"},
        {edit(map,
              [](arch_file& f) {
                  // One entry short: the pattern is an array per layer, and the message gives both
                  // its length and the layer count.
                  f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 1, 1});
              }),
         "maple: maple.attention.sliding_window_pattern holds 3 entries for 4 layers"},
        {edit(map, [](arch_file& f) { f.akey("attention.sliding_window", uint32_t(0)); }),
         "maple: a sliding window of 0 tokens"},
        {edit(map, [](arch_file& f) { f.keys.erase("maple.swiglu_clamp_exp"); }),
         "key not found in model: maple.swiglu_clamp_exp"},
        {edit(map, [](arch_file& f) { f.drop("output.weight"); }), "output.weight"},
        {edit(map,
              [](arch_file& f) {
                  f.akey("expert_count", uint32_t(0));
                  f.akey("expert_used_count", uint32_t(0));
              }),
         "n_expert must be > 0 for Maple"},
        {edit(map, [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", INFINITY); }),
         "maple.attention.layer_norm_rms_epsilon has invalid value"},
        {edit(lmoe,
              [](arch_file& f) {
                  f.akey("expert_count", uint32_t(0));
                  f.akey("expert_used_count", uint32_t(0));
              }),
         "n_expert must be > 0 for llada-moe"},
        {edit(lmoe, [](arch_file& f) { f.drop("output.weight"); }), "output.weight"},
        {edit(lmoe, [](arch_file& f) { f.akey("rope.dimension_count", uint32_t(4)); }),
         "llada-moe: n_embd_head == n_rot does not hold (8, 4)"},
        {edit(lmoe, [](arch_file& f) { f.akey("attention.head_count_kv", uint32_t(3)); }),
         "llada-moe: layer 0: 4 heads are not a multiple of 3 KV heads"},
        {edit([] { return llada(); }, [](arch_file& f) { f.akey("attention.key_length", uint32_t(4)); }),
         "llada: n_embd_head == hparams.n_embd_head_k() does not hold (8, 4)"},
        {edit([] { return llada(); }, [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); }),
         "llada: the RMS norm epsilon must be a positive number, got 0"},
        {edit([] { return memoryless_moe("rnd1"); }, [](arch_file& f) { f.akey("rope.dimension_count", uint32_t(6)); }),
         "rnd1: n_embd_head == n_rot does not hold (8, 6)"},
        {edit([] { return memoryless_moe("rnd1"); },
              [](arch_file& f) {
                  // The expected text names QWEN3MOE although the file is rnd1, so the case must
                  // be found by that wording.
                  f.akey("expert_count", uint32_t(0));
                  f.akey("expert_used_count", uint32_t(0));
              }),
         "n_expert must be > 0 for QWEN3MOE"},
        {edit(mim, [](arch_file& f) { f.akey("attention.value_scale", NAN); }),
         "mimo2: mimo2.attention.value_scale must be finite, got nan"},
        {edit(mim, [](arch_file& f) { f.akey("attention.value_scale", INFINITY); }),
         "mimo2: mimo2.attention.value_scale must be finite, got inf"},
        {edit(mim, [](arch_file& f) { f.drop("blk.2.ffn_up_exps.weight"); }),
         "mimo2: layer 2 has a router but no ffn_up_exps"},
        {edit(mim, [](arch_file& f) { f.drop("blk.0.ffn_down.weight"); }),
         "mimo2: layer 0 has no router and no ffn_down"},
        {edit(mim,
              [](arch_file& f) {
                  // Six entries, for the four main layers and the two NextN layers. The third is
                  // 0, so layer 2's two heads would have to be divided over no KV heads.
                  f.akey_arr("attention.head_count_kv", std::vector<uint32_t>{2, 2, 0, 1, 2, 2});
              }),
         "mimo2: layer 2: 2 heads cannot be grouped over 0 KV heads"},
        {edit(mim,
              [](arch_file& f) {
                  // Index 4 is the first NextN layer, so the grouping of heads is checked past the
                  // four main layers too; 4 heads do not divide over 3.
                  f.akey_arr("attention.head_count_kv", std::vector<uint32_t>{2, 2, 1, 1, 3, 2});
              }),
         "mimo2: layer 4: 4 heads cannot be grouped over 3 KV heads"},
        {edit(mim,
              [](arch_file& f) {
                  // The window pattern is measured against the four main layers, unlike the head
                  // counts above, which have an entry for each NextN layer as well.
                  f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 0, 1});
              }),
         "holds 3 entries for 4 layers"},
        {edit(mim, [](arch_file& f) { f.akey("attention.sliding_window", uint32_t(0)); }),
         "mimo2: a sliding window of 0 tokens"},
        {edit(mim, [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", -1.0f); }),
         "mimo2.attention.layer_norm_rms_epsilon has invalid value"},
        {edit(s35, [](arch_file& f) { f.drop("blk.1.ffn_up_shexp.weight"); }),
         "step35: layer 1 has a router but no ffn_up_shexp"},
        {edit(s35, [](arch_file& f) { f.drop("blk.2.ffn_gate_exps.weight"); }),
         "step35: layer 2 has a router but no ffn_gate_exps"},
        {edit(s35, [](arch_file& f) { f.drop("blk.0.ffn_gate.weight"); }),
         "step35: layer 0 has no router and no ffn_gate"},
        {edit(s35, [](arch_file& f) { f.akey("expert_gating_func", uint32_t(7)); }),
         "step35: expert gating function must be 1 to 4, got 7"},
        {edit(s35,
              [](arch_file& f) {
                  // The expert count is set explicitly, so it is certain to be positive and the
                  // zero used count is what gets refused.
                  f.akey("expert_count", uint32_t(4));
                  f.akey("expert_used_count", uint32_t(0));
              }),
         "invalid used-expert count 0: the model has experts"},
        {edit(s35, [](arch_file& f) { f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 0}); }),
         "holds 2 entries for 3 layers"},
        {edit(s35, [](arch_file& f) { f.akey("attention.sliding_window", uint32_t(0)); }),
         "step35: a sliding window of 0 tokens"},
        {edit(s35, [](arch_file& f) { f.akey("attention.head_count_kv", uint32_t(3)); }),
         "step35: layer 0: 4 heads are not a multiple of 3 KV heads"},
        {edit(s35, [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); }),
         "step35: the RMS norm epsilon must be a positive number, got 0"},
        {edit(sth, [](arch_file& f) { f.keys.erase("smallthinker.expert_gating_func"); }),
         "smallthinker: smallthinker.expert_gating_func is missing: the router needs a gating function"},
        {edit(sth, [](arch_file& f) { f.akey("expert_gating_func", uint32_t(5)); }),
         "smallthinker: expert gating function must be 1 to 4, got 5"},
        {edit(sth,
              [](arch_file& f) {
                  f.akey("expert_count", uint32_t(0));
                  f.akey("expert_used_count", uint32_t(0));
              }),
         "n_expert must be > 0 for SMALLTHINKER"},
        {edit(sth, [](arch_file& f) { f.akey("rope.dimension_count", uint32_t(4)); }),
         "smallthinker: n_embd_head == n_rot does not hold (8, 4)"},
        {edit(sth, [](arch_file& f) { f.akey("attention.head_count_kv", uint32_t(3)); }),
         "smallthinker: layer 0: 4 heads are not a multiple of 3 KV heads"},
        {edit(sth, [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", NAN); }),
         "smallthinker.attention.layer_norm_rms_epsilon has invalid value"},
        {edit(kol, [](arch_file& f) { f.akey("expert_shared_count", uint32_t(2)); }),
         "Kolibri-1: invalid sliding window or shared expert configuration"},
        {edit(kol, [](arch_file& f) { f.akey("attention.sliding_window", uint32_t(0)); }),
         "Kolibri-1: invalid sliding window or shared expert configuration"},
        {edit(kol, [](arch_file& f) { f.akey("expert_gating_func", uint32_t(0)); }),
         "kolibri1: expert gating function must be 1 to 4, got 0"},
        {edit(kol, [](arch_file& f) { f.akey("attention.value_length", uint32_t(4)); }),
         "kolibri1: n_embd_head == hparams.n_embd_head_k() does not hold (4, 8)"},
        {edit(kol, [](arch_file& f) { f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 1}); }),
         "holds 2 entries for 4 layers"},
        {edit(kol, [](arch_file& f) { f.akey("expert_used_count", uint32_t(7)); }),
         "invalid used-expert count 7: the model has 4 experts"},
        {edit(lag, [](arch_file& f) { f.add("blk.1.attn_gate.weight", {f.e, 7}); }),
         "Laguna: unexpected attention gate width 7 at layer 1 (expected 2 per-head or 16 per-element)"},
        {edit(lag, [](arch_file& f) { f.akey_arr("attention.head_count_kv", std::vector<uint32_t>{2, 0, 1}); }),
         "laguna: layer 1 has 2 heads and 0 KV heads"},
        {edit(lag, [](arch_file& f) { f.akey_arr("attention.head_count_kv", std::vector<uint32_t>{2, 1, 3}); }),
         "laguna: layer 2: 4 heads are not a multiple of 3 KV heads"},
        {edit(lag, [](arch_file& f) { f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{0, 1}); }),
         "holds 2 entries for 3 layers"},
        {edit(lag, [](arch_file& f) { f.akey("attention.value_length", uint32_t(4)); }),
         "laguna: n_embd_head == hparams.n_embd_head_k() does not hold (4, 8)"},
        {edit(lag, [](arch_file& f) { f.akey("expert_gating_func", uint32_t(6)); }),
         "laguna: expert gating function must be 1 to 4, got 6"},
        {edit(lag,
              [](arch_file& f) {
                  f.akey("expert_count", uint32_t(0));
                  f.akey("expert_used_count", uint32_t(0));
              }),
         "n_expert must be > 0"},
        {edit(xg, [](arch_file& f) { f.akey("hyper_connection.count", uint32_t(3)); }),
         "xing4_0: xing4_0 requires 4 residual streams"},
        {edit(xg, [](arch_file& f) { f.keys.erase("xing4_0.attention.key_length_mla"); }),
         "xing4_0: xing4_0 requires MLA"},
        {edit(xg, [](arch_file& f) { f.akey("attention.q_lora_rank", uint32_t(0)); }),
         "xing4_0: xing4_0 requires q_lora_rank"},
        {edit(xg, [](arch_file& f) { f.akey("attention.key_length_mla", uint32_t(X_ROT)); }),
         "xing4_0: n_embd_head_qk_nope >= 1 does not hold: 4 rotary dimensions of a 4-wide key head"},
        {edit(xg, [](arch_file& f) { f.akey("hyper_connection.sinkhorn_iterations", uint32_t(0)); }),
         "xing4_0: the Sinkhorn iteration count must be at least 1"},
        {edit(xg, [](arch_file& f) { f.akey("hyper_connection.epsilon", -0.5f); }),
         "xing4_0.hyper_connection.epsilon has invalid value"},
        {edit(xg, [](arch_file& f) { f.akey("hyper_connection.epsilon", NAN); }),
         "xing4_0.hyper_connection.epsilon has invalid value"},
        {edit(xg, [](arch_file& f) { f.akey("expert_gating_func", uint32_t(8)); }),
         "xing4_0: expert gating function must be 1 to 4, got 8"},
        {edit(xg, [](arch_file& f) { f.akey("attention.key_length", uint32_t(X_KVLAT)); }),
         "xing4_0: layer 0: the latent cache needs 4 heads over 1 KV head of 20 values, got 4 over 1 of 16"},
        {edit(xg, [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); }),
         "xing4_0: the RMS norm epsilon must be a positive number, got 0"},
    };
    // Failures are recorded with EXPECT, so one wrong message does not hide the cases after it.
    // SCOPED_TRACE prints the expected text, and the text actually received is added on a
    // mismatch.
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string got = load_error(c.file());
        EXPECT_NE(got.find(c.message), std::string::npos) << got;
    }
}
