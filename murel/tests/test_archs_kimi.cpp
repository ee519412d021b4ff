// Forward graphs of the Kimi-family hybrid decoders through the library's
// entry points: the delta-rule layers' convolution and recurrence state
// across micro-batches (one batch, token by token, uneven splits,
// interleaved sequences, rollback) and the latent attention, block residuals
// and SiTU experts against NumPy; the load-time refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../ovra/tests/numpy_ref.h"
#include "archs_kimi_files.h"
#include "archs_ref_util.h"
#include "decode_run_util.h"
#include "loader_test_util.h"
#include "model_load_util.h"
#include "murel-batch.h"
#include "murel-context.h"
#include "murel-model.h"

using namespace kimitest;
using runtest::context_ptr;
using runtest::max_abs_diff;
using runtest::model_ptr;
using runtest::tok;

namespace {

using archsref::expect_rows_near;
using archsref::py_list;
using archsref::rows;

// Each test has the same path: a builder makes a small model file in memory, the fixture writes
// and loads it through a scratch directory, and the logits are compared with a NumPy script that
// computes from the same weights. Decoding under different batch splits, sequence counts and
// rollback is left to the shared archsref helpers, which ask the fixture for contexts through a
// callback. A file that does not load is loaded again to fetch the error text, which serves as the
// failure message and as the subject of the refusal test. A variant's file edits and its reference
// arguments describe one model, so they have to change together.
class ArchsKimi : public ::testing::Test {
protected:
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    // googletest builds a new fixture object for every test, so the directory is not shared
    // between tests.
    scratch_dir dir{"archs-kimi"};
    murel_log_capture quiet{OVRA_LOG_LEVEL_ERROR};

    // Yields a null pointer when the load fails, so callers check the result before they use it.
    model_ptr load(const arch_file& f) { return runtest::load_file(dir, f); }
    // Runs a load of its own and returns the error text. An empty string means that the file
    // loaded, which is how the refusal test tells the two outcomes apart.
    std::string refusal(const arch_file& f) { return archsref::full_load_refusal(dir, f); }
    // The defaults describe the simplest context: one sequence, no flash attention, no rollback
    // slots. The slot count is set on the parameters afterwards because ctx_params does not take
    // it.
    static context_ptr context(murel_model* m, uint32_t n_seq = 1, bool flash = false, uint32_t n_rs_seq = 0) {
        murel_context_params p = runtest::ctx_params(flash, n_seq, 16, OVRA_TYPE_F32);
        p.n_rs_seq = n_rs_seq;
        return context_ptr(murel_init_from_model(m, p));
    }
    // Lets a helper create as many contexts as it needs, each with its own sequence count,
    // attention kind and rollback slots. The lambda holds the bare model pointer, so the caller's
    // model_ptr has to outlive the callback and every context made from it.
    static archsref::context_of contexts(murel_model* m) {
        return [m](uint32_t n_seq, bool flash, uint32_t n_rs_seq) { return context(m, n_seq, flash, n_rs_seq); };
    }
    static rows decode(murel_context* c, const std::vector<tok>& toks, const std::vector<size_t>& splits,
                       int32_t n_vocab) {
        return archsref::decode_splits(c, toks, splits, n_vocab);
    }
    // Starts a new Python session per call, so no weights or results carry over from an earlier
    // file. The call is plain Python text that can use the reference module as R and the file's
    // tensors as W.
    static std::vector<double> numpy(const arch_file& f, const std::string& call) {
        numpy_ref::session py;
        std::ostringstream body;
        // The order of the script matters: the import and the weights come before the line that
        // evaluates the call, since the call names both.
        body << archsref::import_ref("archs_kimi_ref");
        archsref::put_weights(py, body, f, "W");
        body << "out = " << call << "\n";
        // This has to be an EXPECT: the ASSERT macros return without a value, which does not
        // compile in a function that returns a vector.
        EXPECT_TRUE(py.run(body.str(), {"out"}));
        return py.out("out");
    }
};

// One variant of a model file together with what the reference needs to compute the same variant.
// An edit in make that changes the result needs its counterpart in ref_args, as erasing the gate
// bound goes with bound=-np.inf.
struct file_case {
    const char* what;
    std::function<arch_file()> make;
    const char* ref_args;  // of R.kimi_k3 after W and the tokens
};

const std::vector<file_case>& k3_cases() {
    // Built on the first call and kept, so the returned reference stays valid for the tests that
    // loop over it. The builders still run anew for each use, so no test sees another's file.
    static const std::vector<file_case> cases = {
        {"kimi-k3, residuals over blocks of 2, finite gate bound", make_k3, ""},
        {"kimi-k3 without residuals", make_k3_plain, "bsz=0"},
        {"kimi-k31", make_k31, "top_k=3"},
        // softplus decay, full-width experts without a shared one, queries without the low rank
        {"kimi-k3, unbounded gate, full-width experts, plain queries",
         [] {
             arch_file f = make_k3();
             // The keys map holds full names with the architecture prefix, while akey takes the
             // name without it. Without this key the gate has no lower bound, hence the minus
             // infinity in the reference arguments.
             f.keys.erase("kimi-k3.kda.gate_lower_bound");
             // Without a latent length the experts work on the full width. The projections into
             // and out of the latent space therefore have to go, and the expert tensors are added
             // below with f.e as their outer size.
             f.keys.erase("kimi-k3.expert_latent_length");
             for (const char* t : {"ffn_routed_down.weight", "ffn_routed_up.weight", "ffn_routed_norm.weight",
                                   "ffn_gate_shexp.weight", "ffn_down_shexp.weight", "ffn_up_shexp.weight"}) {
                 f.drop_blk(t);
             }
             // Starts at 1 because block 0 has no experts. The gate and up tensors lead from f.e
             // to 16 and the down tensor leads back, so its first two sizes are swapped.
             for (int i = 1; i < 4; i++) {
                 const std::string p = "blk." + std::to_string(i) + ".";
                 for (const char* t : {"ffn_gate_exps.weight", "ffn_up_exps.weight"}) f.add(p + t, {f.e, 16, 4});
                 f.add(p + "ffn_down_exps.weight", {16, f.e, 4});
             }
             // Blocks 1 and 3 are the latent attention layers. Their two-step query, with its
             // norm, gives way to a single matrix of 48 outputs: 4 heads of 12 values, the same
             // size the low-rank path ends in.
             for (const char* p : {"blk.1.", "blk.3."}) {
                 for (const char* t : {"attn_q_a_norm.weight", "attn_q_a.weight", "attn_q_b.weight",
                                       "attn_gate.weight"}) {
                     f.drop(std::string(p) + t);
                 }
                 f.add(std::string(p) + "attn_q.weight", {f.e, 48});
             }
             return f;
         },
         "bound=-np.inf"},
    };
    return cases;
}

}  // namespace

// kimi-k3 against NumPy in one batch, token by token and in uneven
// micro-batches (the three convolution blocks and the recurrence continue
// from their stored state), with and without flash attention.
TEST_F(ArchsKimi, K3MatchesNumPyAcrossMicroBatches) {
    // Seven tokens, so the uneven splits below, 4 + 3 and 2 + 5, each cover the prompt exactly.
    const std::vector<murel_token> ids = {3, 17, 5, 29, 11, 2, 38};
    for (const file_case& c : k3_cases()) {
        SCOPED_TRACE(c.what);
        const arch_file f = c.make();
        model_ptr m = load(f);
        // The streamed part is evaluated only when the assertion fails, so the second load costs
        // nothing in a passing run and otherwise shows why the file was turned down.
        ASSERT_NE(m, nullptr) << refusal(f);
        // The separating comma is written only when there are extra arguments. For the variant
        // without residuals the text becomes R.kimi_k3(W, [3, 17, ...], bsz=0).
        const std::vector<double> want =
            numpy(f, std::string("R.kimi_k3(W, ") + py_list(ids) + (*c.ref_args ? ", " : "") + c.ref_args + ")");
        // One reference result serves all the splits, because how a prompt is cut into
        // micro-batches must not change its logits. The macro is needed since a fatal failure
        // inside a helper only leaves that helper; without it the loop would go on to the next
        // file.
        ASSERT_NO_FATAL_FAILURE(archsref::expect_splits_match(contexts(m.get()), ids, want, int32_t(f.V),
                                                              {{ids.size()}, {1}, {4, 3}, {2, 5}}, 1e-3, true));
    }
}

// kimi-k31's sparse attention against NumPy: layer 1 picks 3 cells a query
// with its indexer and layer 3 reuses the pick, across micro-batches (the
// indexer keys are cached beside the latent rows), flash on and off;
// rollback and two sequences as for kimi-k3.
TEST_F(ArchsKimi, K31SparseAttentionMatchesNumPy) {
    const std::vector<murel_token> ids = {3, 17, 5, 29, 11, 2, 38};
    const arch_file f = make_k31();
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr) << refusal(f);
    const std::vector<double> want = numpy(f, "R.kimi_k3(W, " + py_list(ids) + ", top_k=3)");
    // The same weights without the pick. A causal query at the first three positions sees at most
    // 3 cells, so picking 3 can change the result only from the fourth token on.
    const std::vector<double> dense = numpy(f, "R.kimi_k3(W, " + py_list(ids) + ")");
    double differs = 0;
    for (size_t i = 0; i < want.size(); i++) differs = std::max(differs, std::fabs(want[i] - dense[i]));
    // Guards the test itself: if the sparse and the dense result agreed, a graph that ignored the
    // indexer would pass as well. The largest gap has to exceed the 1e-3 that is also given to the
    // comparison below.
    EXPECT_GT(differs, 1e-3) << "the pick leaves out cells that matter";
    ASSERT_NO_FATAL_FAILURE(
        archsref::expect_splits_match(contexts(m.get()), ids, want, 40, {{7}, {1}, {4, 3}}, 1e-3, false));
    // The 40 is the vocabulary size, passed as f.V in the test above. A builder that changes its
    // vocabulary needs the literals in these tests changed too.
    archsref::expect_rollback_continues(contexts(m.get()), 40);
}

// Two sequences whose tokens alternate keep apart states; each gets what it gets alone.
TEST_F(ArchsKimi, K3InterleavedSequencesDecodeAsAlone) {
    // No NumPy here: the model is compared with itself, so the reference arguments of the cases
    // are not used.
    for (const file_case& c : k3_cases()) {
        SCOPED_TRACE(c.what);
        model_ptr m = load(c.make());
        ASSERT_NE(m, nullptr);
        ASSERT_NO_FATAL_FAILURE(archsref::expect_interleaved_as_alone(contexts(m.get()), 40));
    }
}

// With rollback slots, decoding a draft and taking one token back continues
// exactly as a direct decode of the kept tokens.
TEST_F(ArchsKimi, K3RollbackContinuesFromTheKeptTokens) {
    model_ptr m = load(make_k3());
    ASSERT_NE(m, nullptr);
    archsref::expect_rollback_continues(contexts(m.get()), 40);
}

// kimi-linear against NumPy in the absorbed and the expanded attention forms
// and with fused projections, over uneven micro-batches, flash on and off;
// two interleaved sequences decode as each alone.
TEST_F(ArchsKimi, LinearMatchesNumPyAcrossMicroBatches) {
    const std::vector<murel_token> ids = {3, 17, 5, 29, 11, 2, 38};
    // The lambdas are needed because make_linear takes parameters. Default arguments are not part
    // of a function's type, so it cannot be stored directly as a function without parameters.
    const std::vector<file_case> cases = {
        {"absorbed", [] { return make_linear(false); }, ""},
        {"expanded", [] { return make_linear(true); }, ""},
        {"absorbed, fused projections", [] { return make_linear(false, true); }, ""},
    };
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.what);
        const arch_file f = c.make();
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr) << refusal(f);
        // The same call serves all three files, so the reference has to tell the attention form
        // and the fused projections from the weights alone.
        const std::vector<double> want = numpy(f, "R.kimi_linear(W, " + py_list(ids) + ")");
        ASSERT_NO_FATAL_FAILURE(
            archsref::expect_splits_match(contexts(m.get()), ids, want, 40, {{7}, {1}, {4, 3}, {2, 5}}, 1e-3, true));
        ASSERT_NO_FATAL_FAILURE(archsref::expect_interleaved_as_alone(contexts(m.get()), 40));
    }
    // no rollback: the context keeps no rollback slots for it
    model_ptr m = load(make_linear());
    // Asks for 2 rollback slots on purpose. The context is still created and reports 0, so a
    // caller has to read the count back instead of relying on what it asked for.
    context_ptr c = context(m.get(), 1, false, 2);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->get_cparams().n_rs_seq, 0u);
}

// k2-horizon against NumPy with value experts (K = 1 and K = 2, softmax and
// sigmoid routers) and without, and a plain variant (one norm group, no
// gate, no head norms, a tied head), over uneven micro-batches; two
// interleaved sequences decode as each alone.
TEST_F(ArchsKimi, HorizonMatchesNumPyAcrossMicroBatches) {
    const std::vector<murel_token> ids = {3, 17, 5, 29, 11, 2, 38};
    const std::vector<file_case> cases = {
        {"two value experts", [] { return make_horizon(2); }, "nv_used=2"},
        {"one value expert", [] { return make_horizon(1); }, "nv_used=1"},
        {"two value experts, softmax routers",
         [] {
             arch_file f = make_horizon(2);
             // 1 selects softmax. The reference does not see the file's keys, so it is told the
             // same through gating=1.
             f.akey("expert_gating_func", int32_t(1));
             return f;
         },
         "nv_used=2, gating=1"},
        {"no value experts", [] { return make_horizon(0); }, "nv_used=0"},
        {"one group, no gate, no head norms, tied head",
         [] {
             // Only the group count is passed to the reference for this file. The missing gate,
             // head norms and output matrix show in the weights, and without an output matrix the
             // head uses the token embedding.
             arch_file f = make_horizon(2);
             f.keys.erase("k2-horizon.attention.group_norm_groups");
             f.drop_blk("attn_gate.weight");
             f.drop_blk("attn_q_norm.weight");
             f.drop_blk("attn_k_norm.weight");
             f.drop("output.weight");
             return f;
         },
         "groups=1"},
    };
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.what);
        const arch_file f = c.make();
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr) << refusal(f);
        const std::vector<double> want = numpy(f, "R.k2_horizon(W, " + py_list(ids) + ", " + c.ref_args + ")");
        ASSERT_NO_FATAL_FAILURE(
            archsref::expect_splits_match(contexts(m.get()), ids, want, 40, {{7}, {1}, {4, 3}}, 1e-3, true));
        ASSERT_NO_FATAL_FAILURE(archsref::expect_interleaved_as_alone(contexts(m.get()), 40));
    }
}

// Files the graphs cannot compute with fail to load with a message, and no model is created.
TEST_F(ArchsKimi, UnusableFilesAreRefused) {
    // Each case starts from a file that loads and breaks it in one respect. The message is
    // searched for as a part of the error text, so a case may leave out a layer prefix or a
    // printed value.
    struct refusal_case {
        std::function<arch_file()> make;
        std::function<void(arch_file&)> edit;
        const char* message;
    };
    // Several expected texts are the source text of the failed condition, such as
    // hparams.n_value_expert_used > 0. Renaming a field in such a check therefore breaks its case
    // here even though the file is still refused.
    const std::vector<refusal_case> cases = {
        {make_k3, [](arch_file& f) { f.akey("ssm.conv_kernel", uint32_t(0)); }, "ssm.conv_kernel must be at least 1"},
        {make_k3, [](arch_file& f) { f.akey("kda.head_dim", uint32_t(0)); }, "kda.head_dim must be at least 1"},
        {make_k3, [](arch_file& f) { f.akey("kda.gate_lower_bound", 0.0f); },
         "kda.gate_lower_bound must be negative, got 0"},
        {make_k3, [](arch_file& f) { f.akey("kda.gate_lower_bound", NAN); }, "kda.gate_lower_bound must be negative"},
        {make_k3, [](arch_file& f) { f.akey("activation.situ_beta", 0.0f); },
         "activation.situ_beta must be a finite number above 0"},
        {make_k3, [](arch_file& f) { f.akey("activation.situ_beta", INFINITY); },
         "activation.situ_beta must be a finite number above 0"},
        {make_k3, [](arch_file& f) { f.akey("activation.situ_linear_beta", NAN); },
         "activation.situ_linear_beta must be finite"},
        {make_k3, [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number"},
        {make_k3, [](arch_file& f) { f.akey("expert_gating_func", int32_t(7)); },
         "expert gating function must be 1 to 4, got 7"},
        {make_k3,
         [](arch_file& f) {
             f.akey("expert_count", uint32_t(0));
             f.akey("expert_used_count", uint32_t(0));
         },
         "n_expert must be > 0"},
        {make_k3,
         [](arch_file& f) {
             // The three separate tensors are removed before the fused one is added, so the layer
             // has one form only and the refusal is about that form.
             for (const char* c : {"q", "k", "v"}) f.drop(std::string("blk.0.attn_") + c + ".weight");
             f.add("blk.0.attn_qkv.weight", {f.e, 96});
         },
         "layer 0: the delta-rule layers read separate attn_q, attn_k and attn_v"},
        {make_k3,
         [](arch_file& f) {
             // The expanded form keeps keys and values in one matrix: 4 heads times 8 key plus 8
             // value outputs, 64 in all, from a latent of 16. The other 4 values of a 12-value key
             // head are the shared part, which does not come from this matrix.
             f.drop("blk.3.attn_k_b.weight");
             f.drop("blk.3.attn_v_b.weight");
             f.add("blk.3.attn_kv_b.weight", {16, 4 * (8 + 8)});
         },
         "layer 3 stores the expanded latent attention, which needs the K/V cache"},
        {make_k3,
         [](arch_file& f) {
             // Both keys have to move together. The cached row is the latent of 16 plus the shared
             // key part, normally 16 + 4 = 20. With a shared part of 12 it is 28, and a key length
             // left at 20 would break the cache size rule that the next case tests.
             f.akey("rope.dimension_count", uint32_t(12));
             f.akey("attention.key_length", uint32_t(28));
         },
         "the shared key part of 12 values must leave part of the 12-value key heads"},
        {make_k3, [](arch_file& f) { f.akey("attention.key_length", uint32_t(24)); },
         "layer 1: the latent cache needs 1 KV head of 20 values, got 1 of 24"},
        {make_k3, [](arch_file& f) { f.drop("blk.2.ffn_up_shexp.weight"); }, "layer 2 has an incomplete shared expert"},
        {make_k3, [](arch_file& f) { f.drop("blk.1.attn_res_score.weight"); }, "blk.1.attn_res_score.weight"},
        {make_k31, [](arch_file& f) { f.akey("attention.indexer.head_count", uint32_t(0)); },
         "hparams.indexer_n_head > 0 && hparams.indexer_head_size > 0"},
        {make_k31, [](arch_file& f) { f.akey("attention.q_lora_rank", uint32_t(0)); },
         "the indexer queries come from the MLA q latent"},
        {make_k31,
         [](arch_file& f) {
             // The same kind of change is valid for kimi-k3, where a variant with plain queries is
             // compared with NumPy. It is refused here because the indexer takes its queries from
             // the low-rank query latent.
             for (const char* t : {"attn_q_a_norm.weight", "attn_q_a.weight", "attn_q_b.weight"}) {
                 f.drop(std::string("blk.3.") + t);
             }
             f.add("blk.3.attn_q.weight", {f.e, 48});
         },
         "layer 3: K3.1 MLA is served from the q latent"},
        {make_k31,
         [](arch_file& f) {
             // The same edit as for kimi-k3 above, but another check catches it, so the expected
             // text differs.
             f.drop("blk.3.attn_k_b.weight");
             f.drop("blk.3.attn_v_b.weight");
             f.add("blk.3.attn_kv_b.weight", {16, 4 * (8 + 8)});
         },
         "layer 3: layer.wk_b && layer.wv_b does not hold"},
        {make_k31,
         [](arch_file& f) { f.akey_arr("attention.indexer.types", std::vector<uint32_t>{1, 0, 1, 1}); },
         "layer 1: shared indexer layer must follow a full indexer layer"},
        {make_k31, [](arch_file& f) { f.akey("attention.indexer.top_k", uint32_t(0)); },
         "layer 1: shared indexer layer must follow a full indexer layer"},
        {make_k31,
         [](arch_file& f) {
             for (const char* c : {"q", "k", "v"}) f.drop(std::string("blk.2.attn_") + c + ".weight");
             f.add("blk.2.attn_qkv.weight", {f.e, 96});
         },
         "layer 2: the delta-rule layers read separate attn_q, attn_k and attn_v"},
        {make_k31, [](arch_file& f) { f.akey("activation.situ_beta", -1.0f); },
         "activation.situ_beta must be a finite number above 0"},
        {[] { return make_linear(); }, [](arch_file& f) { f.akey("ssm.conv_kernel", uint32_t(0)); },
         "ssm.conv_kernel must be at least 1"},
        {[] { return make_linear(); }, [](arch_file& f) { f.akey("kda.head_dim", uint32_t(0)); },
         "kda.head_dim must be at least 1"},
        {[] { return make_linear(); },
         [](arch_file& f) {
             // Layer 1 stays absorbed, so the file mixes both forms. One cache layout serves all
             // the latent layers, and the next case tests the opposite mix.
             f.drop("blk.3.attn_k_b.weight");
             f.drop("blk.3.attn_v_b.weight");
             f.add("blk.3.attn_kv_b.weight", {16, 4 * (8 + 8)});
         },
         "layer 3 stores the expanded latent attention, which needs the K/V cache"},
        {[] { return make_linear(true); },
         [](arch_file& f) {
             f.drop("blk.1.attn_kv_b.weight");
             // The absorbed form has one matrix per head, 4 in all. The key matrix is stored with
             // 8 before 16 and the value matrix with 16 before 8, because the first takes the
             // query into the latent space and the second takes the latent to the value.
             f.add("blk.1.attn_k_b.weight", {8, 16, 4});
             f.add("blk.1.attn_v_b.weight", {16, 8, 4});
         },
         "layer 1 stores the absorbed latent attention, which needs the K-only cache"},
        {[] { return make_linear(); },
         [](arch_file& f) {
             // All three tensors go, so the shared expert is absent and not just incomplete. For
             // kimi-k3 a file without any of them loads, and only a partial set is refused.
             for (const char* t : {"ffn_gate_shexp.weight", "ffn_down_shexp.weight", "ffn_up_shexp.weight"}) {
                 f.drop(std::string("blk.2.") + t);
             }
         },
         "expert layer 2 lacks its shared expert"},
        {[] { return make_linear(true); }, [](arch_file& f) { f.akey("rope.dimension_count", uint32_t(12)); },
         "the shared key part of 12 values must leave part of the 12-value key heads"},
        {[] { return make_linear(); }, [](arch_file& f) { f.akey("expert_gating_func", int32_t(3)); },
         "expert gating function must be 1 (softmax) or 2 (sigmoid), got 3"},
        {[] { return make_linear(); }, [](arch_file& f) { f.keys.erase("kimi-linear.expert_gating_func"); },
         "kimi-linear.expert_gating_func"},
        {[] { return make_linear(); }, [](arch_file& f) { f.akey("expert_used_count", uint32_t(5)); },
         "invalid used-expert count 5"},
        {[] { return make_linear(); }, [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", INFINITY); },
         ".attention.layer_norm_rms_epsilon has invalid value"},
        {[] { return make_horizon(); }, [](arch_file& f) { f.akey("attention.value_expert_count", uint32_t(1025)); },
         "hparams.n_value_expert <= MUREL_MAX_EXPERTS"},
        {[] { return make_horizon(); }, [](arch_file& f) { f.akey("attention.value_expert_used_count", uint32_t(0)); },
         "hparams.n_value_expert_used > 0"},
        {[] { return make_horizon(); }, [](arch_file& f) { f.akey("attention.value_expert_used_count", uint32_t(5)); },
         "hparams.n_value_expert_used <= hparams.n_value_expert"},
        {[] { return make_horizon(0); }, [](arch_file& f) { f.akey("attention.value_expert_used_count", uint32_t(1)); },
         "hparams.n_value_expert_used == 0"},
        {[] { return make_horizon(); }, [](arch_file& f) { f.akey("attention.value_length", uint32_t(4)); },
         "n_embd_head == hparams.n_embd_head_k()"},
        {[] { return make_horizon(); }, [](arch_file& f) { f.akey("attention.group_norm_groups", uint32_t(5)); },
         "n_groups > 0 && cur->ne[0] % n_groups == 0"},
        {[] { return make_horizon(); }, [](arch_file& f) { f.akey("expert_gating_func", int32_t(3)); },
         "unsupported K2 Horizon value-router gating function"},
        {[] { return make_horizon(); }, [](arch_file& f) { f.akey("expert_gating_func", int32_t(6)); },
         "expert gating function must be 1 to 4, got 6"},
        {[] { return make_horizon(); }, [](arch_file& f) { f.akey("expert_feed_forward_length", uint32_t(0)); },
         "K2 Horizon MoE layer requires expert_feed_forward_length"},
        {[] { return make_horizon(); }, [](arch_file& f) { f.akey("expert_used_count", uint32_t(5)); },
         "invalid used-expert count 5"},
        {[] { return make_horizon(); }, [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number"},
    };
    for (const refusal_case& c : cases) {
        // A fresh file per case keeps one edit from reaching the next.
        arch_file f = c.make();
        c.edit(f);
        const std::string got = refusal(f);
        // A file that loads gives an empty text, in which no message is found, so the case fails
        // and prints "loaded". EXPECT lets the remaining cases run after a mismatch.
        EXPECT_NE(got.find(c.message), std::string::npos) << c.message << ": " << (got.empty() ? "loaded" : got);
    }
}
