// Forward graphs of the classic and dense decoders, the BERT encoder and the
// parallel-block and gated-attention families from A to G, decoded from tiny
// random files through the library's entry points: against NumPy one family
// at a time, one batch against token by token, sequences side by side against
// each alone; the refusals of the load and of micro-batches.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../ovra/tests/numpy_ref.h"
#include "archs_ag_files.h"
#include "archs_ref_util.h"
#include "decode_run_util.h"
#include "loader_test_util.h"
#include "mtp_run_util.h"
#include "murel-context.h"
#include "murel-graph.h"

using namespace agtest;
using runtest::context_ptr;
using runtest::max_abs_diff;
using runtest::model_ptr;
using runtest::tok;

namespace {

using rows = std::vector<std::vector<float>>;

// The backend is started once for the whole suite, while GoogleTest builds a new fixture object
// for each test, so the scratch directory and the captured log lines are not shared between tests.
class ArchsAG : public ::testing::Test {
protected:
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"archs-ag"};
    // Captures the library's log for as long as the test runs. UnusableMicroBatchesAreRefused
    // searches these lines for the reason of a refusal, so the level must let errors through.
    murel_log_capture quiet{OVRA_LOG_LEVEL_ERROR};

    model_ptr load(const arch_file& f) { return runtest::load_file(dir, f); }

    // The NumPy value `out` after running `call` (an expression of W, the
    // weights by file name, and toks) from archs_ag_ref.
    static std::vector<double> numpy(const arch_file& f, const std::vector<murel_token>& toks,
                                     const std::string& call) {
        // Each call gets a Python session of its own, so no variable is left over from an earlier
        // reference. The script imports the reference module as R, defines W and toks, then
        // assigns the value of `call` to out, which comes back as one flat list of doubles. A call
        // that returns a tuple must pick its element itself, as the "[0]" and "[1]" at the ends of
        // some calls do.
        numpy_ref::session py;
        std::ostringstream body;
        body << archsref::import_ref("archs_ag_ref");
        archsref::put_weights(py, body, f, "W");
        // Python accepts the trailing comma the loop leaves. The explicit int64 keeps the ids
        // usable as indices; NumPy would make an empty list an array of floats.
        body << "toks = np.array([";
        for (murel_token t : toks) body << t << ",";
        body << "], dtype=np.int64)\nout = " << call << "\n";
        // EXPECT and not ASSERT, since GoogleTest's ASSERT macros return without a value and
        // cannot be used in a function that returns one.
        EXPECT_TRUE(py.run(body.str(), {"out"}));
        return py.out("out");
    }
};

// An encoder context: mean-pooled embeddings over the whole micro-batch.
context_ptr encoder_context(murel_model* m, uint32_t n_seq) {
    murel_context_params p = runtest::ctx_params(false, n_seq, 64, OVRA_TYPE_F32);
    p.embeddings = true;
    // With pooling the result is one row per sequence, which encode_seqs reads from embd_seq, and
    // not one row per token.
    p.pooling_type = 1;
    p.attention_type = 1;
    return context_ptr(murel_init_from_model(m, p));
}

// One encode of the sequences side by side; the pooled row of each, empty when it fails.
rows encode_seqs(murel_context* c, const std::vector<std::vector<tok>>& seqs) {
    // The sequences are joined into a single batch, so they are computed together; the sequence id
    // and position carried by each token are what keep them apart.
    std::vector<tok> all;
    for (const auto& s : seqs) all.insert(all.end(), s.begin(), s.end());
    murel_batch b = runtest::tok_batch(all, 0, all.size(), true);
    const int32_t r = murel_decode(c, b);
    murel_batch_free(b);
    // The batch is freed before this check, so a failed encode does not leak it. The refusal test
    // relies on the empty result to tell failure from success.
    if (r != 0) return {};
    rows out;
    // The row is found through the first token's sequence id. Each inner vector must therefore
    // hold at least one token, and all of its tokens must belong to one sequence with an id of its
    // own.
    for (const auto& s : seqs) out.push_back(c->embd_seq[s.front().seq]);
    return out;
}

// A decoder context of n_seq sequences over F32 caches.
context_ptr decoder_context(murel_model* m, uint32_t n_seq = 1, bool flash = false) {
    return context_ptr(murel_init_from_model(m, runtest::ctx_params(flash, n_seq, 16, OVRA_TYPE_F32)));
}

// The logits of every token, `chunk` tokens a decode, in a context of its own.
rows decode_fresh(murel_model* m, const std::vector<tok>& toks, size_t chunk, int32_t n_vocab, uint32_t n_seq = 1,
                  bool flash = false) {
    // A new context means an empty cache, so two runs over the same tokens cannot affect each
    // other and their rows can be compared directly. If creation fails the result is empty, which
    // is why callers check the row count before they index it.
    context_ptr c = decoder_context(m, n_seq, flash);
    EXPECT_NE(c, nullptr);
    return c ? runtest::decode(c.get(), toks, chunk, n_vocab) : rows{};
}

// The file with n layers, each shaped as layer 0.
void resize(arch_file& f, uint32_t n) {
    // The file is built anew from its architecture and replaces the old one, so edits made before
    // this call are lost. Resize first, then edit.
    arch_file g = make(f.a, n);
    f = g;
}

// One more glm4 layer holding the next-token block beside the main layer's tensors.
void add_glm4_nextn(arch_file& f) {
    // A glm4 file with one layer more is built just to borrow the tensors of its last layer. For a
    // file of two layers the prefix is "blk.2.", and its final dot keeps names such as "blk.20."
    // from matching.
    const arch_file g = make("glm4", f.L + 1);
    const std::string p = "blk." + std::to_string(f.L) + ".";
    for (const auto& t : g.tensors) {
        if (t.first.rfind(p, 0) == 0) f.add(t.first, t.second);
    }
    // The projection's input is twice as wide as its output: it takes two vectors side by side,
    // each as wide as one of the two norms below.
    f.add(p + "nextn.eh_proj.weight", {2 * int64_t(f.e), f.e});
    f.add(p + "nextn.enorm.weight", {f.e});
    f.add(p + "nextn.hnorm.weight", {f.e});
    // The prefix above used the old count as the new layer's index, so the count may grow only
    // now, and block_count must be written after it. With nextn_predict_layers at 1 the loader
    // takes the last layer out of the main ones: 3 blocks give n_layer() = 2.
    f.L += 1;
    f.akey("block_count", f.L);
    f.akey("nextn_predict_layers", uint32_t(1));
}

// Rows of V logits against the flattened NumPy values.
void expect_rows_near(const rows& got, const std::vector<double>& want, size_t V) {
    // Also guards the indexing below. An ASSERT in a helper ends only the helper: the test is
    // marked as failed, but its caller goes on.
    ASSERT_EQ(got.size() * V, want.size());
    for (size_t t = 0; t < got.size(); t++) {
        for (size_t v = 0; v < V; v++) {
            const double w = want[t * V + v];
            // The margin has a fixed and a relative part, so it suits values near zero as well as
            // large ones: for an expected 10 it is 5e-4 + 5e-3 = 5.5e-3.
            ASSERT_NEAR(got[t][v], w, 5e-4 + 5e-4 * std::fabs(w)) << "row " << t << " id " << v;
        }
    }
}

// The cohere2moe file with its next-token block and none of the main layers' tensors.
void keep_only_nextn(arch_file& f) {
    // The file must have four main layers, because the added block is recognised by its prefix
    // "blk.4.". Tensors outside the blocks, such as the token embedding, stay.
    add_cohere2moe_nextn(f);
    for (auto it = f.tensors.begin(); it != f.tensors.end();) {
        const bool main_layer = it->first.rfind("blk.", 0) == 0 && it->first.rfind("blk.4.", 0) != 0;
        // erase returns the iterator after the removed element, so the loop header has no step of
        // its own. Advancing an erased iterator would be undefined.
        it = main_layer ? f.tensors.erase(it) : std::next(it);
    }
}

// A null edit means the file is used as make builds it; the loop tests for that before calling.
struct graph_case {
    const char* arch;
    const char* what;
    std::function<void(arch_file&)> edit;
};

}  // namespace

// Every decoder: one batch gives what token-by-token decodes give, two
// sequences interleaved in one batch give what each gives alone, flash
// attention gives the same, and the logits are finite and follow the input.
TEST_F(ArchsAG, DecodersAgreeAcrossBatchingAndFlash) {
    // Most edits here change a file setting or a tensor set so that the graph takes another
    // branch: a tied head, a different residual order, a layer count that selects the kind of
    // position, or an optional tensor that is left out.
    const std::vector<graph_case> cases = {
        {"gpt2", "", nullptr},
        {"gpt2", "tied head", [](arch_file& f) { f.drop("output.weight"); }},
        {"gptneox", "parallel residual", nullptr},
        {"gptneox", "sequential residual", [](arch_file& f) { f.key("gptneox.use_parallel_residual", false); }},
        {"bloom", "", nullptr},
        {"codeshell", "", nullptr},
        {"codeshell", "separate Q, K, V; embedding from the head",
         [](arch_file& f) {
             // Without its own embedding tensor the model has to read the embedding from
             // output.weight, so that one must stay. UnusableFilesAreRefused drops both and
             // expects the load to fail.
             f.drop("token_embd.weight");
             f.drop_blk("attn_qkv.weight");
             f.drop_blk("attn_qkv.bias");
             f.blk("attn_q.weight", {f.e, f.e});
             f.blk("attn_k.weight", {f.e, f.kv()});
             f.blk("attn_v.weight", {f.e, f.kv()});
         }},
        {"baichuan", "32 layers: rotary", [](arch_file& f) { resize(f, 32); }},
        {"baichuan", "40 layers: ALiBi", [](arch_file& f) { resize(f, 40); }},
        {"baichuan", "36 layers: neither", [](arch_file& f) { resize(f, 36); }},
        {"chatglm", "", nullptr},
        {"chatglm", "tied head", [](arch_file& f) { f.drop("output.weight"); }},
        {"glm4", "", nullptr},
        {"glm4", "multi-section RoPE",
         [](arch_file& f) { f.akey_arr("rope.dimension_sections", std::vector<int32_t>{2, 1, 1, 0}); }},
        {"glm4", "a trailing next-token layer, not run", [](arch_file& f) { add_glm4_nextn(f); }},
        {"chameleon", "pre-norm", nullptr},
        {"chameleon", "norm-after", [](arch_file& f) { f.key("chameleon.swin_norm", true); }},
        {"bitnet", "", nullptr},
        {"deci", "", nullptr},
        {"deci", "attention-free, linear and FFN-free layers", [](arch_file& f) { f = make_deci_irregular(); }},
        {"arcee", "", nullptr},
        {"apertus", "scalar xIELU keys", nullptr},
        {"apertus", "per-layer xIELU keys",
         [](arch_file& f) {
             // One value for each of the file's two layers. An array of three is refused in
             // UnusableFilesAreRefused.
             key_arr(f, "xielu.alpha_n", std::vector<float>{0.8f, 25.0f});
             key_arr(f, "xielu.beta", std::vector<float>{0.5f, 0.25f});
         }},
        {"command-r", "", nullptr},
        {"command-r", "63 layers, no Q/K norms", [](arch_file& f) { f = make("command-r", 63); }},
        {"command-r", "64 layers with Q/K norms",
         [](arch_file& f) {
             // make replaces the whole file, so the norms can be added only after it. From the
             // case above and this one, 63 layers load without Q/K norms; at 64 the loader asks
             // for them, and the refusal test loads 64 without them and expects an error naming
             // blk.0.attn_q_norm.weight.
             f = make("command-r", 64);
             f.blk("attn_q_norm.weight", {f.hd, f.h});
             f.blk("attn_k_norm.weight", {f.hd, f.g});
         }},
        {"cohere2", "default window pattern", [](arch_file& f) { f = make("cohere2", 4); }},
        {"cohere2moe", "", [](arch_file& f) { f = make("cohere2moe", 4); }},
        {"beam", "window and global layers", [](arch_file& f) { f = make("beam", 4); }},
        {"beam", "window layers only: no temperature input",
         [](arch_file& f) {
             // The pattern needs one entry per layer, hence three for three layers; a pattern of
             // another length is refused. With no global layer left, nothing in the graph uses the
             // temperature, and the decode must still run without that input.
             f = make("beam", 3);
             f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 1, 1});
         }},
        {"afmoe", "", [](arch_file& f) { f = make("afmoe", 5); }},
        {"afmoe", "two dense layers, no shared experts",
         [](arch_file& f) {
             // Two dense layers turn layer 1 from a routed layer into a dense one, so its tensors
             // must change along with the key. The routed tensors of block 1 go, the three dense
             // feed-forward tensors come in, and with a shared count of 0 the shared-expert
             // tensors go from all layers.
             f = make("afmoe", 5);
             f.akey("leading_dense_block_count", uint32_t(2));
             f.akey("expert_shared_count", uint32_t(0));
             for (auto it = f.tensors.begin(); it != f.tensors.end();) {
                 const bool shexp = it->first.find("_shexp") != std::string::npos;
                 // The three name tests are all needed: "exps" matches neither "gate_inp" nor
                 // "exp_probs_b". The condition holds for block 1 alone, as the later layers keep
                 // their routing.
                 const bool routed1 = it->first.rfind("blk.1.", 0) == 0 &&
                                      (it->first.find("exps") != std::string::npos ||
                                       it->first.find("gate_inp") != std::string::npos ||
                                       it->first.find("exp_probs_b") != std::string::npos);
                 it = shexp || routed1 ? f.tensors.erase(it) : std::next(it);
             }
             f.add("blk.1.ffn_gate.weight", {f.e, f.ff});
             f.add("blk.1.ffn_up.weight", {f.e, f.ff});
             f.add("blk.1.ffn_down.weight", {f.ff, f.e});
         }},
        {"cogvlm", "text micro-batches", nullptr},
        {"bitnet", "no scales",
         [](arch_file& f) {
             // The scale tensors are optional: without them in any block the file must still load
             // and pass the same comparisons.
             for (const char* n : {"attn_q", "attn_k", "attn_v", "attn_output", "ffn_gate", "ffn_up", "ffn_down"}) {
                 f.drop_blk(std::string(n) + ".scale");
             }
         }},
    };
    const std::vector<murel_token> a = {3, 17, 5, 29, 11, 2};
    // The two inputs differ only in their first token. A difference in the last row can then come
    // only from attention reaching back to position 0, which is what the check on other[5] uses.
    std::vector<murel_token> b = a;
    b[0] = 30;
    for (const graph_case& c : cases) {
        SCOPED_TRACE(std::string(c.arch) + " " + c.what);
        arch_file f = make(c.arch);
        if (c.edit) c.edit(f);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        const int32_t V = int32_t(f.V);
        // Four runs, each in a new context: the whole input at once, one token a decode so that
        // earlier tokens are read from the cache, the whole input with flash attention, and the
        // changed input.
        const rows batch = decode_fresh(m.get(), runtest::one_seq(a), a.size(), V);
        const rows step = decode_fresh(m.get(), runtest::one_seq(a), 1, V);
        const rows flash = decode_fresh(m.get(), runtest::one_seq(a), a.size(), V, 1, true);
        const rows other = decode_fresh(m.get(), runtest::one_seq(b), b.size(), V);
        ASSERT_EQ(batch.size(), a.size());
        ASSERT_EQ(step.size(), a.size());
        ASSERT_EQ(flash.size(), a.size());
        ASSERT_EQ(other.size(), b.size());
        for (size_t t = 0; t < a.size(); t++) {
            for (float x : batch[t]) ASSERT_TRUE(std::isfinite(x));
            // Batch and single steps compute the same operations, so the margin is narrow. Flash
            // attention takes another path through the kernels and is allowed ten times as much.
            EXPECT_LT(max_abs_diff(batch[t], step[t]), 2e-3) << "token " << t;
            EXPECT_LT(max_abs_diff(batch[t], flash[t]), 2e-2) << "flash, token " << t;
        }
        // Rules out a graph whose output ignores its input; such a graph would pass the
        // comparisons above with a difference of 0.
        EXPECT_GT(max_abs_diff(batch[0], batch[5]), 1e-3);
        EXPECT_GT(max_abs_diff(batch[5], other[5]), 1e-4) << "the last token does not see the first";
        // Both sequences interleaved, three tokens a decode.
        std::vector<tok> mixed;
        // Token t of the first sequence lands at index 2t and that of the second at 2t + 1. With
        // three tokens a decode the split is uneven on purpose of coverage: the first decode holds
        // a[0], b[0], a[1] and the next b[1], a[2], b[2], so each has two tokens of one sequence
        // and one of the other.
        for (size_t t = 0; t < a.size(); t++) {
            mixed.push_back({a[t], murel_pos(t), 0});
            mixed.push_back({b[t], murel_pos(t), 1});
        }
        const rows both = decode_fresh(m.get(), mixed, 3, V, 2);
        ASSERT_EQ(both.size(), mixed.size());
        for (size_t t = 0; t < a.size(); t++) {
            // Compared with the run of the same sequence alone. A mask that let one sequence read
            // the other's cache rows would shift these logits.
            EXPECT_LT(max_abs_diff(both[2 * t], batch[t]), 2e-3) << "sequence 0, token " << t;
            EXPECT_LT(max_abs_diff(both[2 * t + 1], other[t]), 2e-3) << "sequence 1, token " << t;
        }
    }
}

// Baichuan's positions follow its size: 32 layers rotate, 40 use ALiBi, 36
// neither; glm4 keeps the trailing next-token layer out of the main layers and
// runs the attention output and down products at precision 15.
TEST_F(ArchsAG, BaichuanPositionsAndGlm4Layers) {
    const struct {
        uint32_t n_layer;
        bool rope;
        float alibi;
    } sizes[] = {{32, true, 0.0f}, {40, false, 8.0f}, {36, false, 0.0f}};
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.n_layer);
        model_ptr m = load(make("baichuan", c.n_layer));
        ASSERT_NE(m, nullptr);
        // Layer 0 stands for the whole model here, and the maximum ALiBi bias is a single value
        // for all layers. A bias of 0 means ALiBi is off, so the 36-layer size has neither kind of
        // position.
        EXPECT_EQ(m->hparams.has_rope(0), c.rope);
        EXPECT_EQ(m->hparams.f_max_alibi_bias, c.alibi);
    }
    arch_file f = make("glm4");
    add_glm4_nextn(f);
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    // The file holds three blocks, of which the last is the next-token layer; only the other two
    // count as main layers.
    EXPECT_EQ(m->hparams.n_layer(), 2u);
    const murel_layer& l = m->layers[0];
    // The hints are keyed by weight tensor, and at() throws when a tensor has none, which fails
    // the test. The count of 0 for ffn_up shows that the hint is limited to certain products and
    // not given to the whole layer.
    EXPECT_EQ(m->precision_hints.at(l.wo), 15);
    EXPECT_EQ(m->precision_hints.at(l.ffn_down), 15);
    EXPECT_EQ(m->precision_hints.count(l.ffn_up), 0u);
}

// The RMS-norm decoders against NumPy: deci's irregular layers (no heads, a
// linear replacement, and a final layer without a feed-forward block, whose
// attention still reaches the residual and whose rows are still reduced).
TEST_F(ArchsAG, DeciMatchesNumPy) {
    arch_file f = make_deci_irregular();
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    const std::vector<murel_token> toks = {3, 17, 5, 38, 0, 22, 9};
    // The three lists give heads, KV heads and feed-forward width per layer and must match
    // make_deci_irregular. Layer 1 has 0 heads and 0 KV heads, so it has no attention; layer 2 has
    // 4 heads but 0 KV heads, which selects the linear replacement; layer 3 has a feed-forward
    // width of 0.
    const std::vector<double> want =
        numpy(f, toks, "R.deci(W, toks, [4, 0, 4, 2], [2, 0, 0, 1], [64, 48, 32, 0], 8, 1e-5, 10000.0)");
    // One batch computes all positions together, and a chunk of 1 goes through the cache seven
    // times. Both are held against the same reference, so an error common to the two runs shows as
    // well.
    for (size_t chunk : {toks.size(), size_t(1)}) {
        SCOPED_TRACE(chunk);
        expect_rows_near(decode_fresh(m.get(), runtest::one_seq(toks), chunk, int32_t(f.V)), want, f.V);
    }
    // Only the last token's logits: one output row.
    context_ptr c = decoder_context(m.get());
    murel_batch b = runtest::tok_batch(runtest::one_seq(toks), 0, toks.size(), false);
    // tok_batch was told to request no outputs, so this mark makes the last token the only one.
    // The graph then drops the other rows in its final layer, a path the runs above, which ask for
    // all rows, do not reach.
    b.logits[toks.size() - 1] = 1;
    ASSERT_EQ(murel_decode(c.get(), b), 0);
    murel_batch_free(b);
    // Index -1 counts from the end and gives the last output row, here the only one.
    const float* last = murel_get_logits_ith(c.get(), -1);
    ASSERT_NE(last, nullptr);
    // The reference holds seven rows one after another, so its final stretch of one row's length
    // belongs to the last token.
    expect_rows_near({std::vector<float>(last, last + f.V)},
                     std::vector<double>(want.end() - long(f.V), want.end()), f.V);
}

// The parallel block against NumPy: cohere2moe over windows with a dense
// layer, routed experts and halved shared experts, one batch and token by
// token; then its next-token block fed with the main graph's hidden states
// through a draft context, a chunk against one token at a time.
TEST_F(ArchsAG, Cohere2moeAndItsNextTokenBlockMatchNumPy) {
    // The next-token block is in the file from the start, so the comparisons of the main graph
    // also show that its presence does not change the main logits.
    arch_file f = make("cohere2moe", 4);
    add_cohere2moe_nextn(f);
    model_ptr m = runtest::load_file(dir, f, true);
    ASSERT_NE(m, nullptr);
    const std::vector<murel_token> toks = {3, 17, 5, 38, 0, 22, 9};
    const std::string common = "4, 2, 8, 1e-5, 10000.0";
    // The reference returns the logits as element 0 and the hidden states as element 1. numpy
    // hands back a single value, so the same call is run twice, once for each; the arguments of
    // both must stay the same.
    const std::vector<double> want =
        numpy(f, toks, "R.cohere2moe(W, toks, 4, " + common + ", [0, 1, 0, 1], 3, 1, 2, 0.5, True)[0]");
    const std::vector<double> want_h =
        numpy(f, toks, "R.cohere2moe(W, toks, 4, " + common + ", [0, 1, 0, 1], 3, 1, 2, 0.5, True)[1]");
    for (size_t chunk : {toks.size(), size_t(1)}) {
        SCOPED_TRACE(chunk);
        expect_rows_near(decode_fresh(m.get(), runtest::one_seq(toks), chunk, int32_t(f.V)), want, f.V);
    }
    // The hidden states of every token with only the last one an output.
    context_ptr main = decoder_context(m.get());
    ASSERT_NE(main, nullptr);
    // Must come before the decode, which is when the hidden states are stored.
    main->set_embeddings_nextn(true, false);
    murel_batch b = runtest::tok_batch(runtest::one_seq(toks), 0, toks.size(), false);
    b.logits[toks.size() - 1] = 1;
    ASSERT_EQ(murel_decode(main.get(), b), 0);
    murel_batch_free(b);
    std::vector<float> hs;
    for (size_t i = 0; i < toks.size(); i++) {
        // The index is that of the token in the batch, not of an output row: seven states are read
        // although just one token was marked as an output.
        const float* h = murel_get_embeddings_nextn_ith(main.get(), int32_t(i));
        ASSERT_NE(h, nullptr) << i;
        hs.insert(hs.end(), h, h + f.e);
    }
    ASSERT_EQ(hs.size(), want_h.size());
    for (size_t i = 0; i < hs.size(); i++) ASSERT_NEAR(hs[i], want_h[i], 5e-4 + 5e-4 * std::fabs(want_h[i])) << i;
    // Each next token with the state of the token before it.
    const std::vector<murel_token> next(toks.begin() + 1, toks.end());
    // Drops the last state, which has no following token. Seven tokens leave six pairs: next[0] is
    // toks[1] and goes with the state of toks[0], and so on up to next[5] with the state of
    // toks[5].
    hs.resize(next.size() * f.e);
    std::ostringstream call;
    call << "R.cohere2moe_nextn(W, toks, np.array([";
    // The stream writes six significant digits by default, so the reference gets slightly rounded
    // states. The comparison margin below is far wider than that rounding.
    for (float x : hs) call << x << ",";
    call << "]).reshape(" << next.size() << ", " << f.e << "), 4, " << common << ", 2, 0.5, True)[0]";
    const std::vector<double> want_mtp = numpy(f, next, call.str());
    for (size_t chunk : {next.size(), size_t(1)}) {
        SCOPED_TRACE(chunk);
        murel_context_params p = runtest::ctx_params(false, 1, 16, OVRA_TYPE_F32);
        // Type 1 asks for the next-token graph in place of the main one; the default context above
        // runs the main layers of the same model.
        p.ctx_type = 1;
        context_ptr c(murel_init_from_model(m.get(), p));
        ASSERT_NE(c, nullptr);
        c->set_embeddings_nextn(true, false);
        if (chunk == 1) {
            // Tokens without the hidden states they continue from are refused; the context goes on.
            EXPECT_TRUE(runtest::decode(c.get(), runtest::one_seq(next), next.size(), int32_t(f.V)).empty());
        }
        // Each token is fed together with its hidden state; only then does the block have both
        // halves of its projection's input.
        const mtptest::mtp_out o = mtptest::run_mtp(c.get(), next, hs, chunk, f.e, f.V);
        ASSERT_EQ(o.logits.size(), want_mtp.size());
        for (size_t i = 0; i < o.logits.size(); i++) {
            ASSERT_NEAR(o.logits[i], want_mtp[i], 5e-4 + 5e-4 * std::fabs(want_mtp[i])) << i;
        }
    }
}

// The gated-attention family against NumPy: beam with depth-weighted residual
// mixing, the position temperature in its global layers, the per-head gate
// bias, biased sigmoid routing and soft-capped logits; afmoe with scaled
// embeddings, RoPE skipped in layer 3 and shared experts added in.
TEST_F(ArchsAG, GatedAttentionMoeMatchesNumPy) {
    // args is pasted into the Python call behind the layer count and the values shared by both
    // models. It has to describe the file that make builds, as nothing else ties the two together.
    struct ref_case {
        const char* arch;
        uint32_t n_layer;
        const char* args;
    };
    const std::vector<ref_case> cases = {
        {"beam", 4, "[1, 0, 1, 0], 3, [1, 0, 1, 0], 2, 2, True, 2.0, mix=True, temp=(0.5, 4.0), softcap=2.0"},
        {"afmoe", 5, "[1, 1, 1, 0, 1], 3, [1, 1, 1, 0, 1], 2, 2, True, 0.0, embd_scale=True"},
    };
    // Ids 38 and 0 and an order without pattern keep rows from agreeing by chance; the same seven
    // tokens serve the other NumPy comparisons of decoders in this file.
    const std::vector<murel_token> toks = {3, 17, 5, 38, 0, 22, 9};
    for (const ref_case& c : cases) {
        SCOPED_TRACE(c.arch);
        arch_file f = make(c.arch, c.n_layer);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        const std::vector<double> want =
            numpy(f, toks, std::string("R.gated_moe(W, toks, ") + std::to_string(c.n_layer) +
                               ", 4, 2, 8, 1e-5, 10000.0, " + c.args + ")");
        for (size_t chunk : {toks.size(), size_t(1)}) {
            SCOPED_TRACE(chunk);
            expect_rows_near(decode_fresh(m.get(), runtest::one_seq(toks), chunk, int32_t(f.V)), want, f.V);
        }
    }
}

// cogvlm runs its vision expert on micro-batches of embedding rows and its
// language expert on token ids, over one cache: rows equal to the token
// embeddings give other logits than the tokens, an image micro-batch gives
// the same whether split or not, and the text after it reads its cache rows;
// the RoPE settings of the context do not change the logits.
TEST_F(ArchsAG, CogvlmExpertsShareOneCache) {
    const arch_file f = make("cogvlm");
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    // Taken from the file's own embedding weights, so an embedding row fed in place of a token
    // holds the same numbers the token lookup would give. A difference in the logits then comes
    // from the expert and not from the input.
    const std::vector<float> table = f.values().at("token_embd.weight");
    const int32_t V = int32_t(f.V);
    // Text 3 17, then tokens 5 and 9 as embedding rows, then text 11.
    const auto run = [&](murel_context* c, size_t image_chunk, bool image_as_text) {
        // Positions are fixed by hand and have to continue over the three parts: text at 0 and 1,
        // the image at 2 and 3, text again at 4. The result has five rows in that order, so rows 2
        // and 3 are the image and row 4 is the text that follows it.
        rows out = runtest::decode(c, {{3, 0, 0}, {17, 1, 0}}, 2, V);
        const std::vector<murel_token> img = {5, 9};
        for (size_t at = 0; at < img.size(); at += image_chunk) {
            // The last piece may be shorter than the chunk. With the sizes used here, 2 gives one
            // micro-batch and 1 gives two.
            const size_t n = std::min(image_chunk, img.size() - at);
            // The control run: the same two ids at the same positions, but as tokens, so they take
            // the language expert.
            if (image_as_text) {
                std::vector<tok> t;
                for (size_t i = 0; i < n; i++) t.push_back({img[at + i], murel_pos(2 + at + i), 0});
                const rows r = runtest::decode(c, t, n, V);
                out.insert(out.end(), r.begin(), r.end());
                continue;
            }
            // A non-zero embedding width makes this a batch of embedding rows rather than of token
            // ids. Position, sequence and output mark must then be filled in by hand for each row.
            murel_batch b = murel_batch_init(int32_t(n), int32_t(f.e), 1);
            for (size_t i = 0; i < n; i++) {
                // Row id of the table starts at id times the row width, so id 5 is copied from the
                // stretch between 5 and 6 widths.
                std::copy(table.begin() + long(img[at + i] * f.e), table.begin() + long((img[at + i] + 1) * f.e),
                          b.embd + i * f.e);
                b.pos[i] = murel_pos(2 + at + i);
                b.n_seq_id[i] = 1;
                b.seq_id[i][0] = 0;
                b.logits[i] = 1;
            }
            b.n_tokens = int32_t(n);
            EXPECT_EQ(murel_decode(c, b), 0);
            murel_batch_free(b);
            for (size_t i = 0; i < n; i++) {
                const float* l = murel_get_logits_ith(c, int32_t(i));
                // Copies the row at once, since the pointer refers to the context's own output
                // buffer, which the next decode reuses.
                out.emplace_back(l, l + V);
            }
        }
        const rows r = runtest::decode(c, {{11, 4, 0}}, 1, V);
        out.insert(out.end(), r.begin(), r.end());
        return out;
    };
    // The temporary context lives until the end of the full expression, so the raw pointer stays
    // valid during run, and each run starts from an empty cache.
    const rows whole = run(decoder_context(m.get()).get(), 2, false);
    const rows split = run(decoder_context(m.get()).get(), 1, false);
    const rows text = run(decoder_context(m.get()).get(), 2, true);
    ASSERT_EQ(whole.size(), 5u);
    ASSERT_EQ(split.size(), 5u);
    ASSERT_EQ(text.size(), 5u);
    for (size_t t = 0; t < 5; t++) {
        for (float x : whole[t]) ASSERT_TRUE(std::isfinite(x));
        EXPECT_LT(max_abs_diff(whole[t], split[t]), 2e-3) << t;
    }
    // Up to this row both runs have done exactly the same work, so the margin is much tighter than
    // for the rows after the image.
    EXPECT_LT(max_abs_diff(whole[1], text[1]), 1e-6);
    EXPECT_GT(max_abs_diff(whole[2], text[2]), 1e-3) << "the image rows went through the language expert";
    EXPECT_GT(max_abs_diff(whole[4], text[4]), 1e-3) << "the text after the image does not read its rows";
    // Both values are changed from those of the other runs. The rows must still agree with them,
    // including row 4, which attends to all earlier positions.
    murel_context_params p = runtest::ctx_params(false, 1, 16, OVRA_TYPE_F32);
    p.rope_freq_base = 500.0f;
    p.rope_freq_scale = 0.5f;
    context_ptr other(murel_init_from_model(m.get(), p));
    const rows moved = run(other.get(), 2, false);
    ASSERT_EQ(moved.size(), 5u);
    for (size_t t = 0; t < 5; t++) EXPECT_LT(max_abs_diff(whole[t], moved[t]), 1e-5) << t;
    // A micro-batch of token ids and embedding rows together is refused before any graph is built.
    std::vector<murel_token> ids = {3, 0};
    // The micro-batch is built by hand and given straight to the builder's check. In type, 0
    // stands for the row that is a token and 1 for the one that is an embedding, which together
    // make the mixture.
    std::vector<murel_pos> pos = {0, 1};
    std::vector<int8_t> type = {0, 1};
    murel_ubatch ub;
    ub.n_tokens = 2;
    ub.token = ids.data();
    ub.pos = pos.data();
    ub.type = type.data();
    std::string why;
    // Casting to a reference throws std::bad_cast if the model is not a graph builder, so a wrong
    // type fails the test instead of giving a null pointer.
    EXPECT_FALSE(dynamic_cast<const llm_graph_builder_i&>(*m).accepts_ubatch(ub, why));
    EXPECT_EQ(why, "mixed token/embd ubatch is not supported here");
}

// Chameleon's image ids 4..8195 hold the lowest float in every output row,
// whatever the row's place in the batch; the other ids keep their logits.
TEST_F(ArchsAG, ChameleonSuppressesImageIdsInEveryRow) {
    // The suppression has to hold with either order of the norms, so both values of the key are
    // tried.
    for (bool swin : {false, true}) {
        SCOPED_TRACE(swin);
        arch_file f = make("chameleon");
        f.key("chameleon.swin_norm", swin);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        std::vector<tok> two;
        // Sequence 0 gets the ids 3, 4, 5 and sequence 1 the ids 8197, 8196, 8195, each starting
        // just outside the image range and moving into it. Interleaving them puts rows of both
        // sequences at all places in the batch.
        for (murel_pos p = 0; p < 3; p++) {
            two.push_back({murel_token(3 + p), p, 0});
            two.push_back({murel_token(8197 - p), p, 1});
        }
        const rows got = decode_fresh(m.get(), two, two.size(), int32_t(f.V), 2);
        ASSERT_EQ(got.size(), two.size());
        for (size_t r = 0; r < got.size(); r++) {
            for (size_t v = 0; v < f.V; v++) {
                // Ids 4 to 8195 are 8192 in number, and both ends are tested: 3 and 8196 must keep
                // ordinary logits.
                if (v >= 4 && v < 8196) {
                    ASSERT_EQ(got[r][v], -FLT_MAX) << "row " << r << " id " << v;
                } else {
                    ASSERT_TRUE(std::isfinite(got[r][v]));
                    // The lowest float is itself finite, so isfinite alone would not notice an id
                    // suppressed by mistake; this bound does.
                    ASSERT_GT(got[r][v], -1e3f) << "row " << r << " id " << v;
                }
            }
        }
        // An id outside the image range differs between two rows of different input, so the
        // suppression did not overwrite the rows with shared values.
        EXPECT_NE(got[0][8196], got[1][8196]);
    }
}

// The classic layer-norm decoders against NumPy: gptneox with the parallel
// and the sequential residual, and with partial rotation.
TEST_F(ArchsAG, GptneoxMatchesNumPy) {
    struct ref_case {
        const char* what;
        std::function<void(arch_file&)> edit;
        const char* args;
    };
    // Each args string repeats in Python what its edit does to the file. With 4 of 8 dimensions
    // rotating the file still loads, unlike codeshell, which refuses that same setting.
    const std::vector<ref_case> cases = {
        {"parallel", nullptr, "True"},
        {"sequential", [](arch_file& f) { f.key("gptneox.use_parallel_residual", false); }, "False"},
        {"parallel, 4 of 8 dimensions rotate", [](arch_file& f) { f.akey("rope.dimension_count", uint32_t(4)); },
         "True, n_rot=4"},
    };
    const std::vector<murel_token> toks = {3, 17, 5, 38, 0, 22, 9};
    for (const ref_case& c : cases) {
        SCOPED_TRACE(c.what);
        arch_file f = make("gptneox");
        if (c.edit) c.edit(f);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        const std::vector<double> want =
            numpy(f, toks, std::string("R.gptneox(W, toks, 2, 4, 2, 8, 1e-5, 10000.0, ") + c.args + ")");
        for (size_t chunk : {toks.size(), size_t(1)}) {
            SCOPED_TRACE(chunk);
            expect_rows_near(decode_fresh(m.get(), runtest::one_seq(toks), chunk, int32_t(f.V)), want, f.V);
        }
    }
}

// bert against NumPy (learned positions, the type-0 row, biases everywhere,
// post-norms), mean-pooled; two sequences in one batch give what each gives
// alone, and a sequence placed at later positions reads later table rows.
TEST_F(ArchsAG, BertEncodesAsNumPyAndPerSequence) {
    arch_file f = make("bert");
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    const std::vector<murel_token> a = {3, 17, 5, 29, 11, 2}, b = {8, 1, 33, 4};
    // Element 1 of the reference's result is the pooled row, the same thing encode_seqs returns
    // for a sequence.
    const std::vector<double> want =
        numpy(f, a, "R.encoder(W, toks, 2, 4, 2, 8, 1e-5, 0.0, rotary=False)[1]");
    // One context serves all encodes of this test. An encode that left something behind would show
    // in the later comparisons.
    context_ptr one = encoder_context(m.get(), 2);
    ASSERT_NE(one, nullptr);
    const rows alone_a = encode_seqs(one.get(), {runtest::one_seq(a)});
    ASSERT_EQ(alone_a.size(), 1u);
    ASSERT_EQ(alone_a[0].size(), want.size());
    for (size_t i = 0; i < want.size(); i++) EXPECT_NEAR(alone_a[0][i], want[i], 2e-4 + 2e-4 * std::fabs(want[i]));
    // The 1 is the sequence id. It is the same id as in the joint batch below, so the row is read
    // from the same place both times.
    const rows alone_b = encode_seqs(one.get(), {runtest::one_seq(b, 1)});
    ASSERT_EQ(alone_b.size(), 1u);
    const rows both = encode_seqs(one.get(), {runtest::one_seq(a), runtest::one_seq(b, 1)});
    ASSERT_EQ(both.size(), 2u);
    for (float x : both[1]) ASSERT_TRUE(std::isfinite(x));
    EXPECT_LT(max_abs_diff(both[0], alone_a[0]), 1e-4);
    EXPECT_LT(max_abs_diff(both[1], alone_b[0]), 1e-4);
    // Without this, a pooling that averaged over the whole batch and gave both sequences one row
    // could be mistaken for a right one in a looser test.
    EXPECT_GT(max_abs_diff(both[0], both[1]), 1e-3);
    // Positions 10.. of the table.
    std::vector<tok> late = runtest::one_seq(a);
    std::vector<murel_pos> pos;
    // Moves the token in place and records its new position in one step: 0 to 5 become 10 to 15.
    // The batch and the reference thus use the same positions.
    for (tok& t : late) pos.push_back(t.pos += 10);
    std::ostringstream call;
    call << "R.encoder(W, toks, 2, 4, 2, 8, 1e-5, 0.0, rotary=False, pos=[";
    for (murel_pos p : pos) call << p << ",";
    call << "])[1]";
    const std::vector<double> want_late = numpy(f, a, call.str());
    const rows got_late = encode_seqs(one.get(), {late});
    ASSERT_EQ(got_late.size(), 1u);
    ASSERT_EQ(got_late[0].size(), want_late.size());
    for (size_t i = 0; i < want_late.size(); i++) {
        EXPECT_NEAR(got_late[0][i], want_late[i], 2e-4 + 2e-4 * std::fabs(want_late[i]));
    }
}

// Files the graphs cannot run, or whose settings would compute NaN, fail to
// load with a message instead of aborting.
TEST_F(ArchsAG, UnusableFilesAreRefused) {
    // Each edit spoils one thing in a file that loads as it is, so the message can be traced to
    // that one change.
    struct refusal_case {
        const char* arch;
        std::function<void(arch_file&)> edit;
        const char* message;  // a part of the load's error
    };
    // A bad epsilon can be stopped at two points. Negative, infinite and NaN values are refused as
    // the key is read, with "has invalid value"; 0 passes there, because for some models it is
    // meaningful, and is refused later by the check for a positive number.
    const std::vector<refusal_case> cases = {
        {"bert", [](arch_file& f) { f.akey("attention.layer_norm_epsilon", 0.0f); },
         "the layer norm epsilon must be a positive number"},
        {"bert", [](arch_file& f) { f.akey("attention.layer_norm_epsilon", INFINITY); },
         ".attention.layer_norm_epsilon has invalid value"},
        {"bert", [](arch_file& f) { f.keys.erase("tokenizer.ovra.token_type_count"); },
         "bert model needs to define token type count"},
        {"bert", [](arch_file& f) { f.akey("attention.head_count_kv", uint32_t(3)); },
         "4 heads are not a multiple of 3 KV heads"},
        {"bert", [](arch_file& f) { f.akey("attention.head_count", uint32_t(0)); }, "heads"},
        {"gpt2", [](arch_file& f) { f.akey("attention.layer_norm_epsilon", -1e-5f); },
         ".attention.layer_norm_epsilon has invalid value"},
        {"gptneox", [](arch_file& f) { f.keys.erase("gptneox.use_parallel_residual"); },
         "gptneox.use_parallel_residual"},
        {"gptneox", [](arch_file& f) { f.drop("output.weight"); }, "output.weight"},
        {"bloom", [](arch_file& f) { f.akey("attention.layer_norm_epsilon", NAN); },
         ".attention.layer_norm_epsilon has invalid value"},
        {"codeshell", [](arch_file& f) { f.akey("rope.dimension_count", uint32_t(4)); },
         "n_embd_head == n_rot does not hold (8, 4)"},
        {"codeshell", [](arch_file& f) { f.akey("attention.value_length", uint32_t(16)); },
         "n_embd_head == hparams.n_embd_head_k() does not hold"},
        {"baichuan", [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number"},
        {"baichuan", [](arch_file& f) { f.drop("output.weight"); }, "output.weight"},
        {"baichuan", [](arch_file& f) { f.akey("rope.dimension_count", uint32_t(4)); },
         "n_embd_head == n_rot does not hold (8, 4)"},
        {"chatglm", [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", -1.0f); },
         ".attention.layer_norm_rms_epsilon has invalid value"},
        {"chatglm", [](arch_file& f) { f.akey("attention.value_length", uint32_t(16)); },
         "n_embd_head == hparams.n_embd_head_k() does not hold"},
        {"glm4", [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", NAN); },
         ".attention.layer_norm_rms_epsilon has invalid value"},
        {"glm4", [](arch_file& f) { f.akey("attention.head_count_kv", uint32_t(0)); }, "0 KV heads"},
        {"chameleon",
         [](arch_file& f) {
             // Image ids reach up to 8195, so 8196 ids are the least that will do and 8195 is one
             // too few. Both tensors are resized with the key, so that the shapes agree and the
             // vocabulary check is the one that fails.
             f.V = 8195;
             f.akey("vocab_size", f.V);
             f.add("token_embd.weight", {f.e, f.V});
             f.add("output.weight", {f.e, f.V});
         },
         "the vocabulary of 8195 ids does not hold the 8192 image ids from id 4"},
        {"chameleon", [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number"},
        {"chameleon", [](arch_file& f) { f.akey("rope.dimension_count", uint32_t(6)); },
         "n_embd_head == n_rot does not hold (8, 6)"},
        {"bitnet", [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number"},
        {"bitnet", [](arch_file& f) { f.akey("attention.head_count_kv", uint32_t(3)); },
         "4 heads are not a multiple of 3 KV heads"},
        {"deci", [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number"},
        {"deci", [](arch_file& f) { f.akey_arr("attention.head_count_kv", std::vector<uint32_t>{2, 3}); },
         "layer 1: 4 heads are not a multiple of 3 KV heads"},
        {"deci",
         [](arch_file& f) {
             // The KV head count stays at 2 in both layers. A layer without heads is allowed only
             // with 0 KV heads too, as in make_deci_irregular.
             f.akey_arr("attention.head_count", std::vector<uint32_t>{4, 0});
         },
         "layer 1 has 0 heads and 2 KV heads"},
        {"arcee", [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number"},
        {"arcee", [](arch_file& f) { f.akey("rope.dimension_count", uint32_t(4)); },
         "n_embd_head == n_rot does not hold (8, 4)"},
        {"apertus", [](arch_file& f) { f.drop("output.weight"); }, "output.weight"},
        {"apertus", [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", INFINITY); },
         ".attention.layer_norm_rms_epsilon has invalid value"},
        {"apertus", [](arch_file& f) { key_arr(f, "xielu.beta", std::vector<float>{0.5f, 0.5f, 0.5f}); },
         "xielu.beta"},
        {"apertus", [](arch_file& f) { f.keys.erase("xielu.eps"); }, "xielu.eps"},
        {"apertus", [](arch_file& f) { f.key("xielu.alpha_p", NAN); }, "non-finite xIELU parameter"},
        {"command-r", [](arch_file& f) { f.akey("attention.layer_norm_epsilon", 0.0f); },
         "the layer norm epsilon must be a positive number"},
        {"command-r", [](arch_file& f) { f = make("command-r", 64); }, "blk.0.attn_q_norm.weight"},
        {"cohere2", [](arch_file& f) { f.akey("attention.sliding_window", uint32_t(0)); },
         "a sliding window of 0 tokens"},
        {"cohere2", [](arch_file& f) { f.keys.erase("cohere2.logit_scale"); }, "cohere2.logit_scale"},
        {"cohere2", [](arch_file& f) { f.akey("attention.sliding_window_pattern", uint32_t(1)); },
         "the sliding-window pattern marks no layer"},
        {"cohere2", [](arch_file& f) { f.akey("attention.layer_norm_epsilon", -1.0f); },
         ".attention.layer_norm_epsilon has invalid value"},
        {"cohere2moe", [](arch_file& f) { f.akey("attention.sliding_window", uint32_t(0)); },
         "a sliding window of 0 tokens"},
        {"cohere2moe", [](arch_file& f) { f.keys.erase("cohere2moe.attention.layer_norm_rms_epsilon"); },
         "missing Cohere2 MoE norm epsilon"},
        // An RMS epsilon of 0 selects layer norms, whose epsilon the file lacks.
        {"cohere2moe", [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the layer norm epsilon must be a positive number"},
        {"cohere2moe", [](arch_file& f) { f.akey("expert_gating_func", uint32_t(5)); },
         "expert gating function must be 1 to 4, got 5"},
        {"cohere2moe", [](arch_file& f) { f.akey("expert_count", uint32_t(0)); }, "the model has 0 experts"},
        {"cohere2moe", [](arch_file& f) { f.akey("expert_used_count", uint32_t(0)); },
         "invalid used-expert count 0"},
        {"cohere2moe", [](arch_file& f) { f.akey("expert_used_count", uint32_t(5)); },
         "invalid used-expert count 5: the model has 4 experts"},
        {"beam", [](arch_file& f) { f.akey("expert_gating_func", uint32_t(7)); },
         "expert gating function must be 1 to 4, got 7"},
        {"beam", [](arch_file& f) { f.akey("expert_count", uint32_t(0)); }, "the model has 0 experts"},
        {"beam", [](arch_file& f) { f.akey("expert_used_count", uint32_t(6)); },
         "invalid used-expert count 6: the model has 4 experts"},
        {"beam", [](arch_file& f) { f.akey("final_logit_softcapping", INFINITY); },
         "the final logit soft-cap must be a finite positive number or 0"},
        {"beam", [](arch_file& f) { f.akey("leading_dense_block_count", uint32_t(3)); },
         "beam: leading_dense_block_count exceeds the layer count"},
        {"beam", [](arch_file& f) { f.akey("attention.sliding_window", uint32_t(0)); },
         "beam: requires a positive sliding window and a sliding window pattern for each layer"},
        {"beam", [](arch_file& f) { f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1}); },
         "beam: requires a positive sliding window and a sliding window pattern for each layer"},
        {"beam", [](arch_file& f) { f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{0, 0}); },
         "beam: sliding window pattern has no sliding window layer"},
        {"beam", [](arch_file& f) { f.akey("attention.temperature_scale", 0.0f); },
         "beam: attention.temperature_scale must be nonzero"},
        {"beam", [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number"},
        {"afmoe", [](arch_file& f) { f.keys.erase("afmoe.attention.sliding_window"); },
         "a sliding window of at least one position is required"},
        {"afmoe", [](arch_file& f) { f.akey("expert_gating_func", uint32_t(5)); },
         "expert gating function must be 1 to 4, got 5"},
        {"afmoe", [](arch_file& f) { f.akey("expert_used_count", uint32_t(0)); }, "invalid used-expert count 0"},
        {"afmoe", [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", -1.0f); },
         ".attention.layer_norm_rms_epsilon has invalid value"},
        {"cogvlm",
         [](arch_file& f) {
             f.akey("attention.head_count_kv", uint32_t(2));
         },
         "the fused QKV needs as many KV heads as heads (2, 4)"},
        {"cogvlm", [](arch_file& f) { f.akey("attention.key_length", uint32_t(4)); },
         "n_embd 32 is not divisible into 4 heads of 4"},
        {"cogvlm", [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number"},
        {"cogvlm", [](arch_file& f) { f.drop("blk.1.vis_up.weight"); }, "blk.1.vis_up.weight"},
        // The graphs that rotate whole heads, and K and V heads of unequal size.
        {"cohere2moe", [](arch_file& f) { f.akey("rope.dimension_count", uint32_t(4)); },
         "n_embd_head == n_rot does not hold (8, 4)"},
        {"deci", [](arch_file& f) { f.akey("rope.dimension_count", uint32_t(4)); }, "invalid n_rot: 4, expected 8"},
        {"apertus", [](arch_file& f) { f.akey("rope.dimension_count", uint32_t(4)); },
         "n_embd_head == n_rot does not hold (8, 4)"},
        {"cogvlm", [](arch_file& f) { f.akey("rope.dimension_count", uint32_t(4)); },
         "n_embd_head == n_rot does not hold (8, 4)"},
        {"beam", [](arch_file& f) { f.akey("attention.value_length", uint32_t(16)); },
         "n_embd_head == hparams.n_embd_head_k() does not hold"},
        {"gpt2", [](arch_file& f) { f.akey("attention.value_length", uint32_t(16)); },
         "n_embd_head == hparams.n_embd_head_k() does not hold"},
        {"codeshell",
         [](arch_file& f) {
             // With only the embedding gone the head takes its place, as the decoder cases show;
             // with both gone nothing is left to read, and the error names the head.
             f.drop("token_embd.weight");
             f.drop("output.weight");
         },
         "output.weight"},
    };
    for (const refusal_case& c : cases) {
        // A new file for each case, so no edit carries over into the next.
        arch_file f = make(c.arch);
        c.edit(f);
        SCOPED_TRACE(std::string(c.arch) + ": " + c.message);
        const std::string why = runtest::load_refusal(dir, f);
        // Only a part of the message is compared; on a mismatch the whole error text is printed.
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }
}

// Next-token graphs a cohere2moe file cannot run fail to create their
// context with the message; a file holding only the next-token block builds
// that graph and refuses a main context.
TEST_F(ArchsAG, Cohere2moeNextTokenContextsAreRefused) {
    // Each case fixes three things: the file, the kind of context asked for and the outcome. An
    // empty message stands for success.
    struct mtp_case {
        const char* what;
        std::function<void(arch_file&)> edit;
        bool mtp;              // a next-token context, else a main one
        const char* message;   // empty: the context is created
    };
    const std::vector<mtp_case> cases = {
        {"no next-token layer", nullptr, true, "model doesn't contain MTP layers"},
        {"the block without its projection",
         [](arch_file& f) {
             add_cohere2moe_nextn(f);
             // The file still loads without this tensor; the lack comes to light only when a
             // next-token context is created.
             f.drop("blk.4.nextn.eh_proj.weight");
         },
         true, "MTP block missing nextn.eh_proj"},
        {"two next-token layers",
         [](arch_file& f) {
             add_cohere2moe_nextn(f);
             add_cohere2moe_nextn(f);
             // Written after both calls, so that 2 is the count the file ends up with.
             f.akey("nextn_predict_layers", uint32_t(2));
         },
         true, "COHERE2MOE MTP currently only supports a single MTP block"},
        {"only the block, next-token context", [](arch_file& f) { keep_only_nextn(f); }, true, ""},
        {"only the block, main context", [](arch_file& f) { keep_only_nextn(f); }, false,
         "the file holds only the next-token-prediction block"},
    };
    for (const mtp_case& c : cases) {
        SCOPED_TRACE(c.what);
        arch_file f = make("cohere2moe", 4);
        if (c.edit) c.edit(f);
        model_ptr m = runtest::load_file(dir, f, true);
        // All five files must load, the incomplete ones included. The refusals tested here belong
        // to the creation of the context, not to the load.
        ASSERT_NE(m, nullptr);
        murel_context_params p = runtest::ctx_params(false, 1, 16, OVRA_TYPE_F32);
        p.ctx_type = c.mtp ? 1 : 0;
        // Created after the load, so the load's lines are not in it, and before the context, whose
        // refusal it has to catch. Its level also takes in warnings, which the fixture's own
        // capture leaves out.
        murel_log_capture all(OVRA_LOG_LEVEL_WARN);
        context_ptr ctx(murel_init_from_model(m.get(), p));
        std::string log;
        for (const std::string& line : all.lines) log += line;
        if (c.message[0] == '\0') {
            EXPECT_NE(ctx, nullptr) << log;
        } else {
            EXPECT_EQ(ctx, nullptr);
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
        }
    }
}

// Micro-batches a graph cannot compute are refused with a message; the
// context computes the next good batch as before.
TEST_F(ArchsAG, UnusableMicroBatchesAreRefused) {
    struct ubatch_case {
        const char* arch;
        bool encoder;
        // The learned table has rows 0 to 63, so positions 62 and 63 must work and 64 must not. In
        // bert's refused batch two of the three positions are good, yet the batch is refused as a
        // whole.
        std::vector<tok> edge;  // accepted: just inside what the graph can compute
        std::vector<tok> toks;  // refused
        const char* message;     // a part of the refusal's log line
        bool embd_rows = false;  // the refused batch carries embedding rows in place of its tokens
    };
    // The learned tables have n_ctx_train (64) rows.
    const std::vector<ubatch_case> cases = {
        {"bert", true, {{3, 62, 0}, {4, 63, 0}}, {{3, 62, 0}, {4, 63, 0}, {5, 64, 0}},
         "position 64 has no row in the learned position table of 64 rows"},
        {"gpt2", false, {{3, 62, 1}, {4, 63, 1}}, {{5, 64, 1}},
         "position 64 has no row in the learned position table of 64 rows"},
        {"glm4", false, {{3, 0, 1}}, {{3, 1, 1}, {4, 2, 1}},
         "This OKTO does not support multimodal. Please reconvert it.", true},
    };
    for (const ubatch_case& c : cases) {
        SCOPED_TRACE(c.arch);
        arch_file f = make(c.arch);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        // Room for two sequences: the decoders put the edge and the refused tokens into sequence
        // 1, so sequence 0 can be continued afterwards and compared.
        context_ptr ctx = c.encoder ? encoder_context(m.get(), 2) : decoder_context(m.get(), 2);
        ASSERT_NE(ctx, nullptr);
        auto run = [&](const std::vector<tok>& toks) {
            return c.encoder ? encode_seqs(ctx.get(), {toks})
                             : runtest::decode(ctx.get(), toks, toks.size(), int32_t(f.V));
        };
        // Fills positions 0 to 2 of sequence 0. For a decoder this is the cache content that must
        // survive the refusal.
        const rows good = run(runtest::one_seq({3, 4, 5}));
        ASSERT_FALSE(good.empty());
        EXPECT_FALSE(run(c.edge).empty());
        // runtest::decode takes token ids, so a batch of embedding rows has to be built here by
        // hand. The numbers in it do not matter, since it is to be refused for its kind.
        if (c.embd_rows) {
            murel_batch b = murel_batch_init(int32_t(c.toks.size()), int32_t(f.e), 1);
            for (size_t i = 0; i < c.toks.size(); i++) {
                for (uint32_t k = 0; k < f.e; k++) b.embd[i * f.e + k] = 0.01f * float(k + i);
                b.pos[i] = c.toks[i].pos;
                b.n_seq_id[i] = 1;
                b.seq_id[i][0] = c.toks[i].seq;
                b.logits[i] = 1;
            }
            b.n_tokens = int32_t(c.toks.size());
            EXPECT_NE(murel_decode(ctx.get(), b), 0);
            murel_batch_free(b);
        } else {
            EXPECT_TRUE(run(c.toks).empty());
        }
        bool logged = false;
        for (const std::string& line : quiet.lines) logged = logged || line.find(c.message) != std::string::npos;
        std::string all;
        for (const std::string& line : quiet.lines) all += line;
        EXPECT_TRUE(logged) << c.message << "\n" << all;
        // Position 3 follows directly on the three tokens of the first run, so a decoder computes
        // this token from their cache rows.
        const rows again = run({{6, 3, 0}});
        ASSERT_FALSE(again.empty());
        if (!c.encoder) {
            // The refused batch left nothing in the cache: sequence 0 continues as if it never came.
            context_ptr ref = decoder_context(m.get(), 2);
            // The reference decodes the same four tokens at once in a new context that never saw
            // the refused batch. Its last row must match the single row of the continued one. An
            // encoder skips this, as each of its batches is computed on its own.
            const rows want = runtest::decode(ref.get(), runtest::one_seq({3, 4, 5, 6}), 4, int32_t(f.V));
            ASSERT_EQ(want.size(), 4u);
            EXPECT_LT(max_abs_diff(again.back(), want.back()), 1e-4);
        }
    }
}
