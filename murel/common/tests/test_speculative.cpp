// The drafting state: type names, synthetic rates, drafter building and its
// refusals, draft parameters and loading, the vocabulary check, and block
// drafters proposing beside a tiny target under greedy verification.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "../../tests/archs_hy_files.h"
#include "../../tests/dflash_test_util.h"
#include "common-init.h"
#include "common_test_util.h"
#include "failing-new.h"
#include "speculative.h"

using namespace commontest;

namespace {

// Sets up the backend once for the whole suite, as tests here load models. The scratch directory
// is a member, so each test gets its own and file names may repeat between tests.
class Speculative : public ::testing::Test {
protected:
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }
    scratch_dir dir{"spec"};
};

// Returns the message of an exception of type E. Other types pass through and fail the test, so a
// refusal is checked for its type as well as its text.
template <typename E, typename F>
std::string thrown(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// Changes to apply to the common vocabulary, to make a draft differ from its target in one
// respect. The defaults change nothing.
struct vocab_edit {
    int32_t id = -1;  // token whose text is replaced by "zz"
    bool add_eos = false;
    uint32_t eos = TOKEN_EOS;
};

// Writes a vocabulary of 259 tokens: ids 0 to 255 are the single bytes in order, then come "<s>",
// "</s>" and the long token, which have the control type 3. As id and byte agree, the prompt 72,
// 101, 108, 108, 111 used below is "Hello". The merge list is empty, so no longer pieces are
// formed from bytes.
void add_byte_vocab(okto_writer::file& f, int32_t mask = -1, const vocab_edit& e = {}) {
    f.set("tokenizer.ovra.model", std::string("gpt2"));
    f.set("tokenizer.ovra.pre", std::string("gpt-2"));
    std::vector<std::string> tokens;
    std::vector<int32_t> types;
    for (int b = 0; b < 256; b++) {
        tokens.push_back(byte_token(uint8_t(b)));
        types.push_back(1);
    }
    for (const std::string& t : {std::string("<s>"), std::string("</s>"), long_token_text()}) {
        tokens.push_back(t);
        types.push_back(3);
    }
    if (e.id >= 0) tokens[size_t(e.id)] = "zz";
    f.set_arr("tokenizer.ovra.tokens", tokens);
    f.set_arr("tokenizer.ovra.token_type", types);
    f.set_arr("tokenizer.ovra.merges", std::vector<std::string>{});
    f.set("tokenizer.ovra.bos_token_id", uint32_t(TOKEN_BOS));
    f.set("tokenizer.ovra.eos_token_id", e.eos);
    if (e.add_eos) f.set("tokenizer.ovra.add_eos_token", true);
    // The mask token is written only on request; -1 leaves the key out of the file.
    if (mask >= 0) f.set("tokenizer.ovra.mask_token_id", uint32_t(mask));
}

// Wide enough for the sampled rows of the Markov head.
constexpr uint32_t k_width = 136;

// A block drafter over the target's vocabulary, tapping both target layers.
std::string save_draft(const scratch_dir& dir, const std::string& name, drafttest::draft_shape s,
                       std::set<std::string> drop = {}, const std::function<void(okto_writer::file&)>& more = nullptr) {
    s.n_vocab = N_VOCAB;
    s.n_embd = k_width;  // the target's
    s.head = 8;
    s.n_ff = 16;
    s.taps = {0, 1};
    const std::string path = dir.file(name);
    // The tokenizer model key goes into the drop set because add_byte_vocab writes that key
    // itself.
    drop.insert("tokenizer.ovra.model");
    auto f = drafttest::draft_file(s, drop, [&more](okto_writer::file& g) {
        // The long token serves as the mask token of the block drafters.
        add_byte_vocab(g, TOKEN_LONG);
        if (more) more(g);
    });
    EXPECT_TRUE(f.save(path));
    return path;
}

TEST(SpeculativeTypes, NamesAndLists) {
    EXPECT_EQ(common_speculative_type_to_str(5), "draft-dspark");
    // The valid numbers run from 0 to 12, in the order of the full list below. Both ends are
    // tested, as the number is used to look up a name.
    EXPECT_EQ(common_speculative_type_to_str(13), "unknown");
    EXPECT_EQ(common_speculative_type_to_str(-1), "unknown");
    EXPECT_EQ(common_speculative_types_to_str({8, 5}), "ngram-simple,draft-dspark");
    EXPECT_EQ(common_speculative_all_types_str(),
              "none,draft-simple,draft-eagle3,draft-mtp,draft-dflash,draft-dspark,draft-dflash2,draft-lilicorr,"
              "ngram-simple,ngram-map-k,ngram-map-k4v,ngram-mod,ngram-cache");
    // A "none" anywhere makes the whole list none, and then even an unknown name beside it is not
    // refused. Without it, names are matched by exact case and duplicates are kept.
    EXPECT_EQ(common_speculative_types_from_names({"ngram-mod", "none", "bogus"}), std::vector<int32_t>{0});
    EXPECT_EQ(common_speculative_types_from_names({"draft-mtp", "draft-mtp"}), (std::vector<int32_t>{3, 3}));
    EXPECT_EQ(thrown<std::invalid_argument>([] { common_speculative_types_from_names({"Draft-MTP"}); }),
              "unknown speculative type: Draft-MTP");
    EXPECT_EQ(common_speculative_device_names({nullptr}), "default");
}

// A synthetic length counts the target's own token plus the drafted ones accepted on average, so
// the rates for n drafted tokens add up to the length minus 1. For n = 3 a length of 1 gives zeros
// and 4 gives ones. At 2.5 the rates sum to 1.5, the second being the square of the first; if the
// third is the cube, the first is about 0.69.
TEST(SpeculativeTypes, SyntheticRates) {
    common_params_speculative p;
    EXPECT_TRUE(common_speculative_synth_rates(p, 3).empty());
    p.synth_len = 1.0;
    EXPECT_EQ(common_speculative_synth_rates(p, 3), (std::vector<double>{0, 0, 0}));
    p.synth_len = 4.0;
    EXPECT_EQ(common_speculative_synth_rates(p, 3), (std::vector<double>{1, 1, 1}));
    p.synth_len = 2.5;
    const std::vector<double> r = common_speculative_synth_rates(p, 3);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_NEAR(r[0] + r[1] + r[2], 1.5, 1e-6);
    EXPECT_NEAR(r[1], r[0] * r[0], 1e-12);

    struct bad {
        double len;
        std::vector<double> rates;
        int32_t n;
        const char* what;
    };
    // A length of -1 counts as not given, while NaN counts as given and so conflicts with rates.
    // The two rows with 0.9 and 0.95 fix the order of the checks: with n = 3 the wrong number of
    // values is reported before the rising order is.
    const bad cases[] = {
        {2.5, {0.5}, 1, "synthetic acceptance length and rates are mutually exclusive"},
        {std::nan(""), {0.5}, 1, "synthetic acceptance length and rates are mutually exclusive"},
        {-1.0, {0.9, 0.95}, 2, "synthetic acceptance rates must be monotonically non-increasing"},
        {-1.0, {0.9, 0.95}, 3, "synthetic acceptance rates must contain 3 values, got 2"},
        {-1.0, {1.5}, 1, "synthetic acceptance rates must be finite and within [0, 1]"},
        {5.0, {}, 3, "synthetic acceptance length must be finite and within [1, 4]"},
        {2.0, {}, 0, "synthetic acceptance requires at least one speculative token"},
    };
    for (const bad& c : cases) {
        // The same p serves all rows, so both fields are set each time to leave nothing from the
        // row before.
        p.synth_len = c.len;
        p.synth_rates = c.rates;
        EXPECT_EQ(thrown<std::invalid_argument>([&] { common_speculative_synth_rates(p, c.n); }), c.what) << c.what;
    }
}

TEST_F(Speculative, InitRefusalsAndSkips) {
    common_params_speculative p;
    EXPECT_EQ(common_speculative_init(p, 1), nullptr);  // [none]
    // There are no contexts in p, so this also shows that conflicting block drafters are refused
    // before missing contexts are considered.
    p.types = {5, 4};
    EXPECT_EQ(thrown<std::runtime_error>([&] { common_speculative_init(p, 1); }),
              "draft-dflash, draft-dflash2, draft-dspark and draft-lilicorr cannot be combined");
    p.types = {2, 3, 5};  // no draft context: skipped
    // Each of the three types is passed over and no drafter remains, which gives null as for an
    // empty configuration. The caller has to treat null as no speculation, not as an error.
    EXPECT_EQ(common_speculative_init(p, 1), nullptr);
}

// A block drafter needs an output for each position of its block and one more: with n_max 8 and
// one sequence that is 9. Whether one sequence may claim all 9 depends on backend sampling,
// switched on for the first half and off for the second.
TEST_F(Speculative, DraftParamsForBlockDrafters) {
    common_params p;
    p.n_parallel = 1;
    p.embedding = true;
    p.n_gpu_layers = 7;
    p.speculative.types = {5};
    p.speculative.draft.n_max = 8;
    p.speculative.draft.n_ubatch = 32;
    p.speculative.draft.cache_type_k = OVRA_TYPE_Q8_0;
    p.speculative.draft.backend_sampling = true;
    common_params d = common_speculative_make_draft_params(p);
    EXPECT_EQ(d.n_outputs_max, 9);
    EXPECT_EQ(d.n_outputs_max_per_seq, 9);
    // The target's embedding setting must not carry over, although the other settings start from
    // the target's.
    EXPECT_FALSE(d.embedding);
    EXPECT_EQ(d.n_ubatch, 32);
    EXPECT_EQ(d.cache_type_k, OVRA_TYPE_Q8_0);
    EXPECT_EQ(d.n_gpu_layers, 7);  // no draft model named: the target's
    p.speculative.draft.backend_sampling = false;
    p.speculative.draft.model.path = "d.okto";
    p.speculative.draft.n_gpu_layers = 3;
    p.speculative.draft.cpuparams.n_threads = 2;
    p.speculative.draft.cpuparams_batch.n_threads = -1;
    d = common_speculative_make_draft_params(p);
    EXPECT_EQ(d.n_outputs_max, 9);
    EXPECT_EQ(d.n_outputs_max_per_seq, 1);
    EXPECT_EQ(d.model.path, "d.okto");
    EXPECT_EQ(d.n_gpu_layers, 3);
    EXPECT_EQ(d.cpuparams.n_threads, 2);
    // The -1 is handed on as it is and is not replaced by the thread count set beside it.
    EXPECT_EQ(d.cpuparams_batch.n_threads, -1);
    p.speculative.types = {8};
    // Type 8 is an n-gram drafter without a block, so one output is enough, whatever n_max says.
    EXPECT_EQ(common_speculative_make_draft_params(p).n_outputs_max, 1);
}

TEST_F(Speculative, LoadingNothingAndAMissingFile) {
    common_params p;
    auto none = common_speculative_init_draft(common_speculative_make_draft_params(p), nullptr, nullptr);
    // The result object exists even when there is nothing to load or loading fails; its model and
    // context are null then. Callers must look at those and not at the pointer to the result.
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->model(), nullptr);
    EXPECT_EQ(none->context(), nullptr);
    p.speculative.types = {5};
    p.speculative.draft.model.path = dir.file("absent.okto");
    log_capture log(3);
    // A missing file is reported through the log and null members, not by an exception.
    auto missing = common_speculative_init_draft(common_speculative_make_draft_params(p), nullptr, nullptr);
    EXPECT_EQ(missing->model(), nullptr);
    EXPECT_TRUE(log.has("failed to load draft model"));
}

// Finds out from a model file which drafters it can serve. A draft model is recognised as type 4,
// a model with a next-token head as type 3, and a file that offers neither, is malformed or is
// absent gives an empty list.
TEST_F(Speculative, TypesFromTheFile) {
    drafttest::draft_shape ds;
    EXPECT_TRUE(drafttest::draft_file(ds).save(dir.file("dflash.okto")));
    EXPECT_EQ(common_speculative_types_from_okto(dir.file("dflash.okto")), std::vector<int32_t>{4});

    tiny_model plain;
    ASSERT_TRUE(plain.save(dir.file("plain.okto")));
    EXPECT_TRUE(common_speculative_types_from_okto(dir.file("plain.okto")).empty());

    tiny_model mtp;
    // One tensor of this name in block 1 is enough to turn the answer from none to 3. Its values
    // are zeros, so it is the name that decides.
    mtp.f.tensor("blk.1.nextn.eh_proj.weight", OVRA_TYPE_F32, {2, 2}, std::vector<float>(4, 0.0f));
    ASSERT_TRUE(mtp.save(dir.file("mtp.okto")));
    EXPECT_EQ(common_speculative_types_from_okto(dir.file("mtp.okto")), std::vector<int32_t>{3});

    // A block count of the wrong type, or none: no drafter, no abort.
    okto_writer::file f;
    f.set("general.architecture", std::string("foo"));
    f.set("foo.block_count", std::string("two"));
    ASSERT_TRUE(f.save(dir.file("bad.okto")));
    EXPECT_TRUE(common_speculative_types_from_okto(dir.file("bad.okto")).empty());
    okto_writer::file g;
    g.set("general.architecture", std::string("foo"));
    ASSERT_TRUE(g.save(dir.file("nocount.okto")));
    EXPECT_TRUE(common_speculative_types_from_okto(dir.file("nocount.okto")).empty());
    EXPECT_TRUE(common_speculative_types_from_okto(dir.file("absent.okto")).empty());
}

TEST_F(Speculative, VocabularyCheck) {
    struct variant {
        const char* name;
        vocab_edit edit;
        bool compatible;
    };
    // A different text is tolerated at id 3 but not at id 40, so the first few ids are exempt from
    // the comparison. A different end token does no harm while neither model adds one; a draft
    // that adds it when the target does not is refused.
    const variant cases[] = {
        {"same", {}, true},
        {"differs in id 3", {3, false, TOKEN_EOS}, true},
        {"differs in id 40", {40, false, TOKEN_EOS}, false},
        {"other eos, not added", {-1, false, uint32_t(TOKEN_LONG)}, true},
        {"adds eos", {-1, true, TOKEN_EOS}, false},
    };
    tiny_model target;
    ASSERT_TRUE(target.save(dir.file("tgt.okto")));
    murel_model* tm = murel_model_load_from_file(dir.file("tgt.okto").c_str(), murel_model_default_params());
    ASSERT_NE(tm, nullptr);
    for (const variant& c : cases) {
        drafttest::draft_shape ds;
        // The sizes must agree, so that the edit is the one difference being judged.
        ds.n_vocab = N_VOCAB;
        auto d = drafttest::draft_file(ds, {"tokenizer.ovra.model"},
                                       [&](okto_writer::file& g) { add_byte_vocab(g, -1, c.edit); });
        ASSERT_TRUE(d.save(dir.file("d.okto")));
        murel_model* dm = murel_model_load_from_file(dir.file("d.okto").c_str(), murel_model_default_params());
        ASSERT_NE(dm, nullptr) << c.name;
        EXPECT_EQ(common_speculative_are_compatible(tm, dm), c.compatible) << c.name;
        // Freed inside the round, as the next round writes its draft to the same path.
        murel_model_free(dm);
    }
    // A model without a vocabulary has another vocabulary type, which is refused before single
    // tokens are compared. The reason goes to the log, as the function itself returns just a bool.
    tiny_model novocab(2, false);
    ASSERT_TRUE(novocab.save(dir.file("nv.okto")));
    murel_model* nv = murel_model_load_from_file(dir.file("nv.okto").c_str(), murel_model_default_params());
    ASSERT_NE(nv, nullptr);
    log_capture log(2);
    EXPECT_FALSE(common_speculative_are_compatible(tm, nv));
    EXPECT_TRUE(log.has("draft model vocab type must match target model"));
    murel_model_free(nv);
    murel_model_free(tm);
}

// A DSpark draft with the Markov context, sampling from the position after the anchor.
drafttest::draft_shape markov_dspark() {
    drafttest::draft_shape s;
    s.variant = "dspark";
    s.markov_ctx = true;
    s.ctx_mix = true;
    s.sample_from_anchor = "false";
    return s;
}

// A target and a block drafter loaded the way the worker does it.
struct rig {
    common_params params;
    common_init_result_ptr target;
    std::unique_ptr<common_speculative_init_result> draft;
    common_speculative* spec = nullptr;
    // The destructor body runs before the members are destroyed, so the speculative state is
    // released while both contexts it points to are still there. After that the draft goes before
    // the target, in reverse order of declaration; the draft was made with the target's model and
    // context and must not outlive them.
    ~rig() { common_speculative_free(spec); }

    murel_context* ctx() const { return target->context(); }
    murel_context* dctx() const { return draft->context(); }
};

// Loads the target, then the draft beside it, but does not create the speculative state: tests do
// that themselves, often after changing the parameters. If either load fails the rig comes back
// incomplete, so callers check ctx() or dctx() first. An empty draft path is used for models that
// carry their own next-token head.
std::unique_ptr<rig> load_rig(const std::string& tgt, const std::string& dft, std::vector<int32_t> types, int32_t n_max,
                              int32_t n_seq = 1) {
    auto r = std::make_unique<rig>();
    common_params& p = r->params;
    p.n_parallel = n_seq;
    p.kv_unified = n_seq > 1;  // 256 cells shared
    p.model.path = tgt;
    p.n_ctx = 256;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.cpuparams.n_threads = 2;
    p.cache_type_k = p.cache_type_v = OVRA_TYPE_F32;
    p.flash_attn_type = 0;
    p.warmup = false;
    p.fit_params = false;
    p.speculative.types = types;
    p.speculative.draft.model.path = dft;
    p.speculative.draft.n_max = n_max;
    p.speculative.draft.cache_type_k = p.speculative.draft.cache_type_v = OVRA_TYPE_F32;
    r->target = common_init_from_params(p);
    if (!r->target || !r->target->context()) return r;
    r->draft = common_speculative_init_draft(common_speculative_make_draft_params(p), r->target->model(), r->ctx());
    if (!r->draft->context()) return r;
    // The parameters hold plain pointers to contexts owned by the rig. common_speculative_init
    // finds them here, and tests replace them to provoke refusals.
    p.speculative.draft.ctx_tgt = r->ctx();
    p.speculative.draft.ctx_dft = r->dctx();
    return r;
}

// Ties go to the lowest id, because max_element returns the first of equal values. A target whose
// logits are all equal therefore picks token 0, which one case below depends on.
murel_token argmax(const float* l, int32_t n) {
    return murel_token(std::max_element(l, l + n) - l);
}

// Greedy speculative generation of n tokens after the prompt, checking each round.
std::vector<murel_token> speculate(rig& r, const std::vector<murel_token>& prompt, size_t n, size_t* n_drafted,
                                   size_t* n_accepted, int32_t n_vocab = N_VOCAB) {
    murel_context* ctx = r.ctx();
    murel_memory_t mem = murel_get_memory(ctx), dmem = murel_get_memory(r.dctx());
    common_batch pb = common_batch_from_tokens(ctx, prompt);
    EXPECT_EQ(murel_process(ctx, 1, pb.get_sub_batch(0, int32_t(pb.size()))), 0);
    // Has to follow the decode, because the drafter takes the target's rows for this batch from
    // the context. Begin comes after the prompt has been fed.
    EXPECT_TRUE(common_speculative_process(r.spec, pb));
    common_speculative_begin(r.spec, 0, prompt);
    murel_token id_last = argmax(murel_get_logits_ith(ctx, -1), n_vocab);
    std::vector<murel_token> history = prompt, out;
    *n_drafted = *n_accepted = 0;
    while (out.size() < n) {
        const murel_pos n_past = murel_pos(history.size());
        std::vector<murel_token> drafted;
        common_speculative_seq_params* sp = common_speculative_seq_params_get(r.spec, 0);
        sp->drafting = true;
        // -1 makes no request of its own, which leaves the drafter's limit in force.
        sp->n_max = -1;
        sp->n_past = n_past;
        sp->id_last = id_last;
        // History and result are passed by address and are read and written during
        // common_speculative_draft, so both must live until it returns.
        sp->prompt = &history;
        sp->result = &drafted;
        common_speculative_draft(r.spec);
        // The drafter clears the flag once it has served the sequence, so it has to be set again
        // for each round.
        EXPECT_FALSE(sp->drafting);
        // Drafting may have left entries in the draft's memory from n_past on. They are removed
        // before the drafter processes the target's batch, which covers the same positions.
        murel_memory_seq_rm(dmem, 0, n_past, -1);
        *n_drafted += drafted.size();

        // Row 0 holds id_last and row i + 1 holds drafted[i], each with an output. The logits of
        // row i therefore judge drafted[i], and the last row gives a further token when the whole
        // draft is accepted.
        common_batch tb(ctx);
        tb.add_token(id_last, n_past, 0, true);
        for (size_t i = 0; i < drafted.size(); ++i) tb.add_token(drafted[i], n_past + 1 + murel_pos(i), 0, true);
        EXPECT_EQ(murel_process(ctx, 1, tb.get_sub_batch(0, int32_t(tb.size()))), 0);
        EXPECT_TRUE(common_speculative_process(r.spec, tb));
        history.push_back(id_last);
        out.push_back(id_last);
        size_t acc = 0;
        murel_token next = argmax(murel_get_logits_ith(ctx, 0), n_vocab);
        // Stops at the first token the target would not have chosen, as the rows after it were
        // computed from a wrong text. At that point next is the target's own choice for the place.
        while (acc < drafted.size() && drafted[acc] == next && out.size() < n) {
            history.push_back(next);
            out.push_back(next);
            ++acc;
            next = argmax(murel_get_logits_ith(ctx, int32_t(acc)), n_vocab);
        }
        // Positions from here on hold rejected tokens and are removed from both memories. With 7
        // tokens of history, a draft of three and one accepted, the batch filled positions 7 to
        // 10; the history is now 9 long, so 9 and 10 go and 8 is the last one left.
        const murel_pos keep = murel_pos(history.size());
        murel_memory_seq_rm(mem, 0, keep, -1);
        murel_memory_seq_rm(dmem, 0, keep, -1);
        // The count leaves out id_last, which was not a proposal. It is reported even when it is
        // 0.
        common_speculative_accept(r.spec, 0, uint16_t(acc));
        *n_accepted += acc;
        // The target's memory holds exactly the accepted text.
        EXPECT_EQ(murel_memory_seq_pos_max(mem, 0), keep - 1);
        id_last = next;
    }
    out.resize(n);
    return out;
}

// The same continuation from the target alone, one token a decode.
std::vector<murel_token> plain_greedy(murel_context* ctx, const std::vector<murel_token>& prompt, size_t n,
                                      int32_t n_vocab = N_VOCAB) {
    // Empties sequence 0 first, so the context that speculation has just used can be used again.
    // This destroys the earlier state, so the comparison must run after the speculative one.
    murel_memory_seq_rm(murel_get_memory(ctx), 0, -1, -1);
    common_batch pb = common_batch_from_tokens(ctx, prompt);
    EXPECT_EQ(murel_process(ctx, 1, pb.get_sub_batch(0, int32_t(pb.size()))), 0);
    std::vector<murel_token> out;
    while (out.size() < n) {
        out.push_back(argmax(murel_get_logits_ith(ctx, -1), n_vocab));
        common_batch b = common_batch_from_tokens(ctx, {out.back()});
        EXPECT_EQ(murel_process(ctx, 1, b.get_sub_batch(0, 1)), 0);
    }
    return out;
}

// Runs each kind of block drafter beside the same target. The drafters have made-up weights and
// propose mostly by chance, so what must hold is that the result equals plain greedy decoding, not
// that much is accepted.
TEST_F(Speculative, BlockDraftersKeepTheTargetsGreedyChoice) {
    tiny_model t(2, true, 256, k_width);
    ASSERT_TRUE(t.save(dir.file("t.okto")));
    struct variant {
        const char* name;
        drafttest::draft_shape shape;
        int32_t type;
    };
    auto dspark = [](bool markov, const char* anchor) {
        drafttest::draft_shape s;
        s.variant = "dspark";
        s.markov_ctx = markov;
        s.ctx_mix = markov;
        s.sample_from_anchor = anchor;
        return s;
    };
    drafttest::draft_shape plain;
    drafttest::draft_shape d2;
    d2.variant = "dflash2";
    drafttest::draft_shape ll;
    ll.variant = "lilicorr";
    // A draft over one token that maps to target token 0, the only choice of the flat target below.
    drafttest::draft_shape only0 = dspark(false, nullptr);
    only0.d2t = {0};
    const variant cases[] = {
        {"dspark", dspark(false, nullptr), 5},
        {"dspark markov, not from anchor", dspark(true, "false"), 5},
        {"dflash", plain, 4},
        {"dflash2", d2, 6},
        {"lilicorr", ll, 7},
        {"dspark, always accepted", only0, 5},
    };
    const std::vector<murel_token> prompt = {72, 101, 108, 108, 111, 32, 119};
    for (const variant& c : cases) {
        SCOPED_TRACE(c.name);
        // The one shape with a token map is the one meant for the flat target; the others leave
        // the map empty.
        const bool flat = !c.shape.d2t.empty();
        tiny_model ft(2, true, 256, k_width);
        // With the embeddings scaled to zero the target's logits come out equal, and argmax then
        // picks token 0 at each step. The drafter for this case can propose nothing else, so
        // acceptance is certain.
        ft.embd_scale = 0.0f;
        if (flat) {
            ASSERT_TRUE(ft.save(dir.file("flat.okto")));
        }
        const std::string dpath = save_draft(dir, std::string(c.name) + ".okto", c.shape);
        auto r = load_rig(dir.file(flat ? "flat.okto" : "t.okto"), dpath, {c.type}, 3);
        ASSERT_TRUE(r->target && r->ctx());
        ASSERT_NE(r->dctx(), nullptr);
        r->spec = common_speculative_init(r->params.speculative, 1);
        ASSERT_NE(r->spec, nullptr);
        ASSERT_EQ(common_speculative_impls(r->spec).size(), 1u);
        EXPECT_EQ(common_speculative_impls(r->spec)[0]->type, c.type);
        size_t drafted = 0, accepted = 0;
        const std::vector<murel_token> got = speculate(*r, prompt, 12, &drafted, &accepted);
        // Without a single drafted token the comparison below would hold trivially.
        EXPECT_GT(drafted, 0u);
        if (flat) {
            // The 12 tokens come in rounds of one id_last and three accepted proposals, so 9 of
            // them were drafted.
            EXPECT_EQ(accepted, 9u);  // three rounds of 1 + 3
        }
        EXPECT_EQ(got, plain_greedy(r->ctx(), prompt, 12));
    }
}

TEST_F(Speculative, SeparateDraftModelKeepsTheTargetsGreedyChoice) {
    tiny_model t(2, true, 256, k_width);
    ASSERT_TRUE(t.save(dir.file("t.okto")));
    // One layer instead of two, with the same width and vocabulary, so it is compatible but
    // chooses differently.
    tiny_model other(1, true, 256, k_width);  // other weights
    ASSERT_TRUE(other.save(dir.file("other.okto")));
    struct variant {
        const char* name;
        std::string draft;
        bool all_accepted;
    };
    // A model drafting for itself makes the same greedy choices as the target, so the whole draft
    // must be accepted: 9 of 12 tokens, as for the flat target above.
    const variant cases[] = {
        {"the target itself", dir.file("t.okto"), true},
        {"another model", dir.file("other.okto"), false},
    };
    const std::vector<murel_token> prompt = {72, 101, 108, 108, 111, 32, 119};
    for (const variant& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = load_rig(dir.file("t.okto"), c.draft, {1}, 3);
        ASSERT_TRUE(r->target && r->ctx());
        ASSERT_NE(r->dctx(), nullptr);
        r->spec = common_speculative_init(r->params.speculative, 1);
        ASSERT_NE(r->spec, nullptr);
        EXPECT_EQ(common_speculative_impls(r->spec)[0]->type, 1);
        size_t drafted = 0, accepted = 0;
        const std::vector<murel_token> got = speculate(*r, prompt, 12, &drafted, &accepted);
        EXPECT_EQ(got, plain_greedy(r->ctx(), prompt, 12));
        if (c.all_accepted) {
            EXPECT_EQ(accepted, 9u);
        }
    }
}

TEST_F(Speculative, SeparateDraftModelRefusals) {
    common_params_speculative p;
    p.types = {1};
    // A missing draft context is an error for type 1, unlike for types 2, 3 and 5, which are
    // passed over.
    EXPECT_EQ(thrown<std::runtime_error>([&] { common_speculative_init(p, 1); }),
              "draft-simple requires a draft context");

    tiny_model t(2, true, 256, k_width);
    ASSERT_TRUE(t.save(dir.file("t.okto")));
    tiny_model nv(2, false, 256, k_width);
    ASSERT_TRUE(nv.save(dir.file("nv.okto")));
    auto r = load_rig(dir.file("t.okto"), dir.file("nv.okto"), {1}, 3);
    ASSERT_NE(r->dctx(), nullptr);
    log_capture log(2);
    EXPECT_EQ(thrown<std::runtime_error>([&] { common_speculative_init(r->params.speculative, 1); }),
              "draft model vocab type must match target model to use speculation");
    EXPECT_TRUE(log.has("the target and draft vocabs are not compatible"));
    // Two sequences against a draft context made for one.
    r->params.speculative.draft.ctx_dft = r->ctx();
    // The target's context stands in as the draft: it passes the vocabulary check against itself,
    // which leaves the number of sequences to be refused. load_rig made it for one.
    EXPECT_EQ(thrown<std::runtime_error>([&] { common_speculative_init(r->params.speculative, 2); }),
              "the draft model number of sequences is incompatible with the speculative n_seq");
}

// The number of tokens drafted is bounded by the request, by the drafter's own maximum and by two
// minimums. The target decodes nothing here: the draft model needs just the tokens of the prompt,
// which common_speculative_process passes on to it.
TEST_F(Speculative, SeparateDraftModelLimitsAndMinimum) {
    tiny_model t(2, true, 256, k_width);
    ASSERT_TRUE(t.save(dir.file("t.okto")));
    auto r = load_rig(dir.file("t.okto"), dir.file("t.okto"), {1}, 8);
    ASSERT_NE(r->dctx(), nullptr);
    struct row {
        int32_t req_n_max;
        int32_t n_min;
        float p_min;
        size_t want;
    };
    // A request limit of 0 or below means none, so the drafter's 8 applies. A minimum of 9 cannot
    // be reached with 8 tokens, so the whole draft is dropped instead of being returned short. A
    // probability floor above 1 rejects the first candidate already.
    const row rows[] = {
        {2, 0, 0.0f, 2},  // the request's limit
        {0, 0, 0.0f, 8},  // the drafter's
        {-1, 0, 0.0f, 8},
        {-1, 9, 0.0f, 0},   // shorter than the minimum: dropped
        {-1, 0, 1.1f, 0},  // no candidate is that probable
    };
    const std::vector<murel_token> prompt = {72, 101, 108};
    for (const row& w : rows) {
        r->params.speculative.draft.n_min = w.n_min;
        r->params.speculative.draft.p_min = w.p_min;
        // Created anew for each row, after the limits above have been changed in the parameters.
        common_speculative* spec = common_speculative_init(r->params.speculative, 1);
        ASSERT_NE(spec, nullptr);
        // The rows share one draft context, so the last row's tokens must go before the prompt can
        // take positions 0 to 2 again.
        murel_memory_seq_rm(murel_get_memory(r->dctx()), 0, -1, -1);
        common_batch pb = common_batch_from_tokens(r->dctx(), prompt);
        ASSERT_TRUE(common_speculative_process(spec, pb));
        std::vector<murel_token> drafted, hist = prompt;
        std::vector<std::vector<common_speculative_candidate>> probs(1);
        common_speculative_seq_params* sp = common_speculative_seq_params_get(spec, 0);
        sp->drafting = true;
        sp->n_max = w.req_n_max;
        sp->n_past = 3;
        sp->id_last = 111;
        sp->prompt = &hist;
        sp->result = &drafted;
        // Candidate lists are asked for on purpose, to see the drafter turn the request down by
        // clearing the pointer.
        sp->probs = &probs;
        common_speculative_draft(spec);
        EXPECT_EQ(drafted.size(), w.want) << w.req_n_max << " " << w.n_min << " " << w.p_min;
        EXPECT_EQ(sp->probs, nullptr);  // greedy drafting hands out no candidate lists
        common_speculative_free(spec);
    }
}

// Two sequences fed in one target batch, entries interleaved or one after the
// other: each sequence's draft is the same either way.
TEST_F(Speculative, InterleavedSequencesFeedTheirOwnRows) {
    tiny_model t(2, true, 256, k_width);
    ASSERT_TRUE(t.save(dir.file("t.okto")));
    drafttest::draft_shape s;
    s.variant = "dspark";
    const std::string dpath = save_draft(dir, "ds2.okto", s);
    const std::vector<std::vector<murel_token>> prompts = {{72, 101, 108, 108}, {200, 13, 99, 7}};
    // Loads a new rig for each order, so nothing remains from the other run. The drafts can be
    // compared because the tokens and positions of each sequence are the same both times; just
    // their places in the batch differ.
    auto drafts = [&](bool interleaved) {
        auto r = load_rig(dir.file("t.okto"), dpath, {5}, 3, 2);
        EXPECT_NE(r->dctx(), nullptr);
        std::vector<std::vector<murel_token>> out(2);
        if (!r->dctx()) return out;
        r->spec = common_speculative_init(r->params.speculative, 2);
        EXPECT_NE(r->spec, nullptr);
        common_batch b(r->ctx());
        for (int32_t k = 0; k < 8; ++k) {
            // For k = 5 the interleaved order gives sequence 1 at position 2, the other order
            // sequence 1 at position 1. An output is requested at position 3, the last of each
            // prompt.
            const int32_t seq = interleaved ? k % 2 : k / 4, pos = interleaved ? k / 2 : k % 4;
            b.add_token(prompts[size_t(seq)][size_t(pos)], pos, seq, pos == 3);
        }
        EXPECT_EQ(murel_process(r->ctx(), 1, b.get_sub_batch(0, 8)), 0);
        EXPECT_TRUE(common_speculative_process(r->spec, b));
        std::vector<murel_token> hist;
        for (int32_t seq = 0; seq < 2; ++seq) {
            common_speculative_seq_params* sp = common_speculative_seq_params_get(r->spec, seq);
            // Both sequences are marked before the single draft call, which serves them together.
            sp->drafting = true;
            sp->n_past = 4;
            sp->id_last = 5;
            sp->prompt = &hist;
            sp->result = &out[size_t(seq)];
        }
        common_speculative_draft(r->spec);
        for (int32_t seq = 0; seq < 2; ++seq) {
            EXPECT_EQ(murel_memory_seq_pos_max(murel_get_memory(r->dctx()), seq), 4 + 3 - 1);  // a block of n_max from the anchor
        }
        return out;
    };
    const auto apart = drafts(false);
    EXPECT_EQ(apart[0].size(), 3u);
    EXPECT_EQ(apart[1].size(), 3u);
    EXPECT_EQ(drafts(true), apart);
}

// Sampled drafting: each proposal is a token of the candidate list it was drawn
// from, the list a distribution over its scores; one seed after begin repeats
// the draft, without begin it goes on.
TEST_F(Speculative, SampledDraftsFollowTheirSeed) {
    tiny_model t(2, true, 256, k_width);
    ASSERT_TRUE(t.save(dir.file("t.okto")));
    drafttest::draft_shape d2;
    d2.variant = "dflash2";
    struct variant {
        const char* name;
        drafttest::draft_shape shape;
        int32_t type;
        bool logit_is_log_p;  // else a score, the list holding all of the probability
    };
    const variant cases[] = {
        {"dspark with the Markov context", markov_dspark(), 5, true},
        {"dflash2", d2, 6, false},
    };
    for (const variant& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = load_rig(dir.file("t.okto"), save_draft(dir, std::string(c.name) + ".okto", c.shape), {c.type}, 3);
        ASSERT_NE(r->dctx(), nullptr);
        // Sampling has to be switched on before the state is created, since init is given these
        // parameters.
        r->params.speculative.draft.probabilistic = true;
        r->spec = common_speculative_init(r->params.speculative, 1);
        ASSERT_NE(r->spec, nullptr);
        const std::vector<murel_token> prompt = {72, 101, 108};
        common_batch pb = common_batch_from_tokens(r->ctx(), prompt);
        ASSERT_EQ(murel_process(r->ctx(), 1, pb.get_sub_batch(0, 3)), 0);
        ASSERT_TRUE(common_speculative_process(r->spec, pb));
        // Drafts once from the same place with the same seed. What differs between two calls is
        // therefore the state of the drafter's random generator.
        auto sampled = [&](std::vector<std::vector<common_speculative_candidate>>& probs) {
            std::vector<murel_token> drafted;
            common_speculative_seq_params* sp = common_speculative_seq_params_get(r->spec, 0);
            sp->drafting = true;
            sp->n_max = -1;
            sp->n_past = 3;
            sp->id_last = 5;
            sp->prompt = &prompt;
            sp->result = &drafted;
            sp->probs = &probs;
            sp->temp = 1.0f;
            sp->seed = 42;
            common_speculative_draft(r->spec);
            // Removes the drafted block from the draft's memory, so that the next call starts
            // again at position 3.
            murel_memory_seq_rm(murel_get_memory(r->dctx()), 0, 3, -1);
            return drafted;
        };
        common_speculative_begin(r->spec, 0, prompt);
        std::vector<std::vector<common_speculative_candidate>> p1, p3;
        const std::vector<murel_token> first = sampled(p1);
        ASSERT_EQ(first.size(), 3u);
        ASSERT_EQ(p1.size(), 3u);
        for (size_t i = 0; i < p1.size(); ++i) {
            ASSERT_FALSE(p1[i].empty());
            double sum = 0.0;
            bool drawn_listed = false;
            // Both kinds of list are normalised from scores, so log p minus the score is one
            // constant for the whole list. It is taken from the first candidate; where the score
            // is already log p, it has to be 0.
            const double offset = std::log(p1[i][0].p) - p1[i][0].logit;
            for (const auto& cand : p1[i]) {
                sum += cand.p;
                drawn_listed |= cand.id == first[i];
                // Probabilities follow the scores: p is exp(logit) up to one factor.
                EXPECT_NEAR(std::log(cand.p) - cand.logit, c.logit_is_log_p ? 0.0 : offset, 1e-4);
            }
            // A list of log probabilities may leave out part of the vocabulary, so its sum can
            // fall below 1. A list that holds the whole probability must add up to 1.
            if (c.logit_is_log_p) {
                EXPECT_LE(sum, 1.0 + 1e-4);
            } else {
                EXPECT_NEAR(sum, 1.0, 1e-5);
            }
            EXPECT_TRUE(drawn_listed) << i;
        }
        std::vector<std::vector<murel_token>> more;
        // One sampled draft can equal the first by chance, so six more are drawn and a single
        // different one is enough.
        for (int k = 0; k < 6; ++k) {
            std::vector<std::vector<common_speculative_candidate>> pk;
            more.push_back(sampled(pk));
        }
        bool moved_on = false;
        for (const auto& m : more) moved_on |= m != first;
        EXPECT_TRUE(moved_on);  // the generator goes on between requests of one seed
        // Begin resets the generator, and the unchanged seed must then give the first draft again.
        common_speculative_begin(r->spec, 0, prompt);
        EXPECT_EQ(sampled(p3), first);  // and restarts after begin
    }
}

// A greedy DSpark draft stops at the first position whose confidence is below
// p_min; a draft file that says it has no confidence head refuses p_min.
TEST_F(Speculative, ConfidenceHeadEndsAGreedyDraft) {
    tiny_model t(2, true, 256, k_width);
    ASSERT_TRUE(t.save(dir.file("t.okto")));
    drafttest::draft_shape s;
    s.variant = "dspark";
    s.conf = true;
    s.seed = 5;  // confidences that fall along the block, so each threshold cuts elsewhere
    auto r = load_rig(dir.file("t.okto"), save_draft(dir, "conf.okto", s), {5}, 3);
    ASSERT_NE(r->dctx(), nullptr);
    const std::vector<murel_token> prompt = {72, 101, 108};
    std::vector<float> conf;  // of the rows of the first draft
    // Runs one complete draft under the given p_min, with a new state and both memories emptied,
    // so that calls differ in the threshold alone. The first call also keeps the confidences,
    // which the later calls are judged by.
    auto draft_with = [&](float p_min) {
        r->params.speculative.draft.p_min = p_min;
        common_speculative* spec = common_speculative_init(r->params.speculative, 1);
        EXPECT_NE(spec, nullptr);
        if (!spec) return std::vector<murel_token>();
        murel_memory_seq_rm(murel_get_memory(r->ctx()), 0, -1, -1);
        murel_memory_seq_rm(murel_get_memory(r->dctx()), 0, -1, -1);
        common_batch pb = common_batch_from_tokens(r->ctx(), prompt);
        EXPECT_EQ(murel_process(r->ctx(), 1, pb.get_sub_batch(0, 3)), 0);
        EXPECT_TRUE(common_speculative_process(spec, pb));
        std::vector<murel_token> drafted, hist = prompt;
        common_speculative_seq_params* sp = common_speculative_seq_params_get(spec, 0);
        sp->drafting = true;
        sp->n_past = 3;
        sp->id_last = 5;
        sp->prompt = &hist;
        sp->result = &drafted;
        common_speculative_draft(spec);
        if (conf.empty()) {
            for (int32_t u = 0; u < 3; ++u) {
                // The confidence is the first value of the draft context's row for each of the
                // three block positions. A missing row is noted as -1, which the range check below
                // rejects.
                const float* h = murel_get_embeddings_nextn_ith(r->dctx(), u);
                conf.push_back(h ? h[0] : -1.0f);
            }
        }
        common_speculative_free(spec);
        return drafted;
    };
    // A threshold above 0 keeps the confidence check in use, but it is so small that it cuts
    // nothing, which gives the full draft of three.
    const std::vector<murel_token> full = draft_with(1e-30f);
    ASSERT_EQ(full.size(), 3u);
    ASSERT_EQ(conf.size(), 3u);
    for (float c : conf) ASSERT_TRUE(c > 0.0f && c < 1.0f) << c;
    // The confidences must fall strictly, or two thresholds could cut at the same place and the
    // cases below would not tell the positions apart.
    ASSERT_TRUE(conf[0] > conf[1] && conf[1] > conf[2]);
    // A confidence equal to p_min is kept and a lower one ends the draft. With p_min = conf[1]
    // positions 0 and 1 stay and 2 is cut, so two tokens are expected. conf[0] gives one and
    // conf[2] three. The next float above conf[0] gives none, as does 1.0.
    std::vector<float> thresholds = {conf[0], conf[1], conf[2], std::nextafter(conf[0], 1.0f), 1.0f};
    for (float p_min : thresholds) {
        size_t want = 0;
        while (want < conf.size() && !(p_min > conf[want])) ++want;
        const std::vector<murel_token> got = draft_with(p_min);
        // A shorter draft has to be the beginning of the full one: the threshold ends the block
        // and does not change its tokens.
        EXPECT_EQ(got, std::vector<murel_token>(full.begin(), full.begin() + std::ptrdiff_t(want))) << p_min;
    }

    auto no_head = load_rig(dir.file("t.okto"),
                            save_draft(dir, "noconf.okto", s, {},
                                       [](okto_writer::file& f) { f.set("dflash.has_confidence_head", std::string("false")); }),
                            {5}, 3);
    ASSERT_NE(no_head->dctx(), nullptr);
    // Loading the model works without the head; the refusal comes when a state is created with a
    // threshold that nothing could be compared to.
    no_head->params.speculative.draft.p_min = 0.5f;
    EXPECT_EQ(thrown<std::runtime_error>([&] { common_speculative_init(no_head->params.speculative, 1); }),
              "DSpark draft has no confidence head: please set --spec-draft-p-min 0");
}

// The draft file states its variant, and the requested type is checked against it when the state
// is created. A mismatch names the type to use instead; type 4 accepts the variants and becomes
// the one found in the file.
TEST_F(Speculative, DrafterTypeMustMatchTheDraftModel) {
    tiny_model t(2, true, 256, k_width);
    ASSERT_TRUE(t.save(dir.file("t.okto")));
    drafttest::draft_shape s;
    s.variant = "dspark";
    const std::string dpath = save_draft(dir, "ds.okto", s);
    auto r = load_rig(dir.file("t.okto"), dpath, {6}, 8);
    ASSERT_NE(r->dctx(), nullptr);
    EXPECT_EQ(thrown<std::runtime_error>([&] { common_speculative_init(r->params.speculative, 1); }),
              "--spec-type draft-dflash2 does not match the draft model: use draft-dspark");
    // draft-dflash takes the model's own variant; the block of 4 clamps n_max 8 to 4 from the anchor.
    r->params.speculative.types = {4};
    // The init above threw, so r->spec is still null and nothing is lost by this assignment.
    r->spec = common_speculative_init(r->params.speculative, 1);
    ASSERT_NE(r->spec, nullptr);
    EXPECT_EQ(common_speculative_impls(r->spec)[0]->type, 5);
    EXPECT_EQ(common_speculative_impls(r->spec)[0]->n_max, 4);

    // A plain model as the draft is no block drafter.
    r->params.speculative.draft.ctx_dft = r->ctx();
    EXPECT_EQ(thrown<std::runtime_error>([&] { common_speculative_init(r->params.speculative, 1); }),
              "--spec-type draft-dflash requires a DFlash draft model");
}

TEST_F(Speculative, DraftersWithoutAFedPositionGiveNoDraft) {
    tiny_model t(2, true, 256, k_width);
    ASSERT_TRUE(t.save(dir.file("t.okto")));
    drafttest::draft_shape ll;
    ll.variant = "lilicorr";
    struct variant {
        const char* name;
        std::string path;
        int32_t type;
    };
    const variant cases[] = {
        {"dspark with the Markov context", save_draft(dir, "dsm.okto", markov_dspark()), 5},
        {"lilicorr", save_draft(dir, "ll.okto", ll), 7},
    };
    for (const variant& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = load_rig(dir.file("t.okto"), c.path, {c.type}, 3);
        ASSERT_NE(r->dctx(), nullptr);
        r->spec = common_speculative_init(r->params.speculative, 1);
        ASSERT_NE(r->spec, nullptr);
        // Feed positions 0 .. 2, so that only a block after position 3 has its state row.
        common_batch pb = common_batch_from_tokens(r->ctx(), {72, 101, 108});
        ASSERT_EQ(murel_process(r->ctx(), 1, pb.get_sub_batch(0, 3)), 0);
        ASSERT_TRUE(common_speculative_process(r->spec, pb));
        // The block needs the state row of the position before it: there is none before 0, and
        // position 8 was not fed, so both give an empty draft and not an error. The case that
        // works comes last, which also shows that the refused ones leave the drafter usable.
        for (murel_pos n_past : {0, 9, 3}) {  // nothing before the block, a position never fed, a fed one
            std::vector<murel_token> drafted, hist;
            common_speculative_seq_params* sp = common_speculative_seq_params_get(r->spec, 0);
            sp->drafting = true;
            sp->n_past = n_past;
            sp->id_last = 5;
            sp->prompt = &hist;
            sp->result = &drafted;
            common_speculative_draft(r->spec);
            murel_memory_seq_rm(murel_get_memory(r->dctx()), 0, 3, -1);
            EXPECT_EQ(drafted.empty(), n_past != 3) << n_past;
        }
        // Accepting nothing must be possible after a draft, as it is the normal result of a first
        // token that does not fit.
        common_speculative_accept(r->spec, 0, 0);
    }
}

}  // namespace

// The prediction heads are part of the target's own file, so the draft path is empty and the draft
// context comes from that same file. A single head is applied again for each further token, so
// n_max 3 stands. With several heads each one serves a single place in the draft, so two heads
// allow two tokens.
TEST_F(Speculative, MultiTokenPredictionKeepsTheTargetsGreedyChoice) {
    // The same target with one next-token head and with two; two heads cap the draft at two tokens.
    archsmq::arch_file two = hytest::hy_v3();
    two.akey("block_count", uint32_t(4));
    two.akey("nextn_predict_layers", uint32_t(2));
    // Walks a copy of the tensor map, because adding to the map while iterating over it would also
    // visit the new entries. A name such as "blk.2.x" becomes "blk.3.x" with the same shape, which
    // makes a second head matching the raised block and head counts above.
    for (const auto& t : std::map<std::string, std::vector<int64_t>>(two.tensors)) {
        if (t.first.rfind("blk.2.", 0) == 0) two.add("blk.3." + t.first.substr(6), t.second);
    }
    struct variant {
        const char* name;
        archsmq::arch_file file;
        int32_t limit;
    };
    const variant cases[] = {{"one head", hytest::hy_v3(), 3}, {"two heads", two, 2}};
    const std::vector<murel_token> prompt = {3, 17, 5, 29, 11, 2, 8};
    for (const variant& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.file.save(dir.file("mtp.okto")));
        auto r = load_rig(dir.file("mtp.okto"), "", {3}, 3);
        ASSERT_TRUE(r->target && r->ctx());
        ASSERT_NE(r->dctx(), nullptr);
        r->spec = common_speculative_init(r->params.speculative, 1);
        ASSERT_NE(r->spec, nullptr);
        ASSERT_EQ(common_speculative_impls(r->spec).size(), 1u);
        EXPECT_EQ(common_speculative_impls(r->spec)[0]->type, 3);
        EXPECT_EQ(common_speculative_impls(r->spec)[0]->n_max, c.limit);
        size_t drafted = 0, accepted = 0;
        // This model has its own vocabulary size, so argmax must scan that many logits and not
        // N_VOCAB.
        const std::vector<murel_token> got = speculate(*r, prompt, 12, &drafted, &accepted, int32_t(c.file.V));
        EXPECT_GT(drafted, 0u);
        EXPECT_EQ(got, plain_greedy(r->ctx(), prompt, 12, int32_t(c.file.V)));
    }
}

TEST_F(Speculative, MultiTokenPredictionRefusalAndCarriedRow) {
    const archsmq::arch_file f = hytest::hy_v3();
    ASSERT_TRUE(f.save(dir.file("mtp.okto")));
    auto r = load_rig(dir.file("mtp.okto"), "", {3}, 3);
    ASSERT_TRUE(r->target && r->ctx());
    ASSERT_NE(r->dctx(), nullptr);
    common_params_speculative no_target = r->params.speculative;
    no_target.draft.ctx_tgt = nullptr;
    EXPECT_EQ(thrown<std::runtime_error>([&] { common_speculative_init(no_target, 1); }),
              "MTP requires ctx_tgt and ctx_dft to be set");
    r->spec = common_speculative_init(r->params.speculative, 1);
    ASSERT_NE(r->spec, nullptr);
    // The drafter itself, for its carried row and the accepts of a draft it made.
    auto* impl = const_cast<common_speculative_impl*>(common_speculative_impls(r->spec)[0]);
    std::vector<uint8_t> blob;
    ASSERT_TRUE(impl->export_state(0, blob));
    // One row of f.e floats in four bytes each. Sequence 1, asked for below, does not exist in a
    // state made for one sequence, so its export is refused.
    EXPECT_EQ(blob, std::vector<uint8_t>(4 * f.e, 0));  // zeros before anything was processed
    EXPECT_FALSE(impl->export_state(1, blob));

    common_batch tb(r->ctx());
    for (int i = 0; i < 4; ++i) tb.add_token(murel_token(5 + i), i, 0, true);
    ASSERT_EQ(murel_process(r->ctx(), 1, tb.get_sub_batch(0, 4)), 0);
    ASSERT_TRUE(common_speculative_process(r->spec, tb));
    // Copies the target's row at batch index i as raw bytes, to compare with what the drafter
    // exports. The copy stays valid after the context is used again.
    const auto row = [&](int32_t i) {
        const float* h = murel_get_embeddings_nextn_ith(r->ctx(), i);
        std::vector<uint8_t> b(4 * f.e);
        std::memcpy(b.data(), h, b.size());
        return b;
    };
    ASSERT_TRUE(impl->export_state(0, blob));
    EXPECT_EQ(blob, row(3));  // the last processed position until an accept says otherwise
    // Row 0 of the batch is the token the draft began from, so accepting one token makes row 1 the
    // row to continue from. The next draft must not start from row 3, which belongs to rejected
    // text.
    impl->accept(0, 1, false);
    ASSERT_TRUE(impl->export_state(0, blob));
    EXPECT_EQ(blob, row(1));
    impl->accept(0, 100, false);  // clamped to the rows there are
    ASSERT_TRUE(impl->export_state(0, blob));
    EXPECT_EQ(blob, row(3));

    const std::vector<uint8_t> saved = row(1);
    impl->import_state(0, std::vector<uint8_t>(saved.begin(), saved.end() - 1));  // wrong size: ignored
    ASSERT_TRUE(impl->export_state(0, blob));
    EXPECT_EQ(blob, row(3));
    // A blob of the right size replaces the carried row. This lets a sequence's state be saved and
    // put back.
    impl->import_state(0, saved);
    ASSERT_TRUE(impl->export_state(0, blob));
    EXPECT_EQ(blob, saved);
}

namespace {

// A feature-row draft of one layer over the target's vocabulary, tapping target layers `taps`.
std::string save_eagle3(const scratch_dir& dir, const std::string& name, uint32_t e,
                        std::vector<int32_t> taps = {0, 2, 1}) {
    okto_writer::file f;
    const std::string a = "eagle3.";
    f.set("general.architecture", std::string("eagle3"));
    f.set("general.name", std::string("tiny"));
    f.set("general.file_type", uint32_t(0));
    f.set(a + "context_length", uint32_t(256));
    f.set(a + "embedding_length", e);
    f.set(a + "block_count", uint32_t(1));
    f.set(a + "feed_forward_length", uint32_t(16));
    f.set(a + "attention.head_count", uint32_t(2));
    f.set(a + "attention.head_count_kv", uint32_t(1));
    f.set(a + "attention.layer_norm_rms_epsilon", 1e-6f);
    f.set(a + "vocab_size", uint32_t(N_VOCAB));
    f.set_arr(a + "target_layers", taps);
    f.set(a + "target_hidden_size", e);
    f.set(a + "norm_before_residual", false);
    f.set(a + "norm_before_fc", false);
    add_byte_vocab(f);
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-0.3f, 0.3f);
    // Two query heads share one key and value head, so keys and values have half the width: for e
    // = 8 the query is 8 wide and the keys and values 4.
    const int64_t w = e, q = e, kv = e / 2, ff = 16;
    // Adds one tensor of the given shape with values from -0.3 to 0.3 around the offset. The calls
    // draw from one generator, so changing their order or shapes changes the weights of those that
    // follow. Norm weights use an offset of 1 and stay between 0.7 and 1.3, which keeps them from
    // wiping out or flipping a row.
    auto t = [&](const std::string& n, std::vector<int64_t> ne, float offset = 0.0f) {
        size_t k = 1;
        for (int64_t d : ne) k *= size_t(d);
        std::vector<float> v(k);
        for (float& x : v) x = u(rng) + offset;
        f.tensor(n, OVRA_TYPE_F32, ne, v);
    };
    // The rows of the three tapped layers are joined, 24 values for e = 8, and reduced to one row
    // of the model's width.
    t("fc.weight", {3 * w, w});
    t("output_norm.weight", {w}, 1.0f);
    t("blk.0.attn_norm.weight", {w}, 1.0f);
    t("blk.0.attn_norm_2.weight", {w}, 1.0f);
    // The attention reads rows of double width, 16 for e = 8, while its output returns to the
    // single width.
    t("blk.0.attn_q.weight", {2 * w, q});
    t("blk.0.attn_k.weight", {2 * w, kv});
    t("blk.0.attn_v.weight", {2 * w, kv});
    t("blk.0.attn_output.weight", {q, w});
    t("blk.0.ffn_norm.weight", {w}, 1.0f);
    t("blk.0.ffn_gate.weight", {w, ff});
    t("blk.0.ffn_up.weight", {w, ff});
    t("blk.0.ffn_down.weight", {ff, w});
    const std::string path = dir.file(name);
    EXPECT_TRUE(f.save(path));
    return path;
}

}  // namespace

// Taps of inner layers, and of the final hidden rows (a tap at the layer count).
TEST_F(Speculative, FeatureRowDraftKeepsTheTargetsGreedyChoice) {
    tiny_model t(3, true, 256, 8);
    ASSERT_TRUE(t.save(dir.file("t3.okto")));
    // The first list is not in ascending order, and the last entry of the second equals the
    // target's three layers. The last entries differ, so they can name the draft file and the
    // trace.
    for (const std::vector<int32_t>& taps : {std::vector<int32_t>{0, 2, 1}, std::vector<int32_t>{0, 1, 3}}) {
        SCOPED_TRACE(taps.back());
        const std::string dp = save_eagle3(dir, "e3-" + std::to_string(taps.back()) + ".okto", 8, taps);
        auto r = load_rig(dir.file("t3.okto"), dp, {2}, 3);
        ASSERT_TRUE(r->target && r->ctx());
        ASSERT_NE(r->dctx(), nullptr);
        r->spec = common_speculative_init(r->params.speculative, 1);
        ASSERT_NE(r->spec, nullptr);
        ASSERT_EQ(common_speculative_impls(r->spec).size(), 1u);
        EXPECT_EQ(common_speculative_impls(r->spec)[0]->type, 2);
        const std::vector<murel_token> prompt = {72, 101, 108, 108, 111, 32, 119};
        size_t drafted = 0, accepted = 0;
        const std::vector<murel_token> got = speculate(*r, prompt, 12, &drafted, &accepted);
        EXPECT_GT(drafted, 0u);
        EXPECT_EQ(got, plain_greedy(r->ctx(), prompt, 12));
    }
}

TEST_F(Speculative, FeatureRowDraftRefusalsAndUnfedSequences) {
    tiny_model t(3, true, 256, 8);
    ASSERT_TRUE(t.save(dir.file("t3.okto")));
    {
        // Kept in a block of its own, so this rig with its contexts is gone before the next one is
        // loaded.
        auto r = load_rig(dir.file("t3.okto"), save_eagle3(dir, "e3.okto", 8), {2}, 3);
        ASSERT_NE(r->dctx(), nullptr);
        common_params_speculative no_target = r->params.speculative;
        no_target.draft.ctx_tgt = nullptr;
        EXPECT_EQ(thrown<std::runtime_error>([&] { common_speculative_init(no_target, 1); }),
                  "EAGLE3 requires ctx_tgt and ctx_dft to be set");
        // Nothing processed yet: no position to draft from.
        r->spec = common_speculative_init(r->params.speculative, 1);
        ASSERT_NE(r->spec, nullptr);
        std::vector<murel_token> history = {72, 101}, drafted;
        common_speculative_seq_params* sp = common_speculative_seq_params_get(r->spec, 0);
        sp->drafting = true;
        sp->n_past = 2;
        sp->id_last = 108;
        sp->prompt = &history;
        sp->result = &drafted;
        common_speculative_draft(r->spec);
        // A prompt in the history is not enough: the drafter works from the target's rows, and
        // none have been processed.
        EXPECT_TRUE(drafted.empty());
    }
    auto r = load_rig(dir.file("t3.okto"), save_eagle3(dir, "far.okto", 8, {0, 1, 5}), {2}, 3);
    ASSERT_NE(r->dctx(), nullptr);
    // A tap equal to the layer count is allowed, as the test above uses 3, so 5 is the kind of
    // value that is refused. The file loads; the error comes when the state is created and the
    // target is known.
    EXPECT_EQ(thrown<std::runtime_error>([&] { common_speculative_init(r->params.speculative, 1); }),
              "EAGLE3: target layer id 5 exceeds target n_layer 3");
}

namespace {

// A block drafter refused for want of memory keeps nothing it made.
TEST_F(Speculative, ABlockDrafterRefusedForWantOfMemoryKeepsNothing) {
    tiny_model t(2, true, 256, k_width);
    ASSERT_TRUE(t.save(dir.file("t.okto")));
    const std::string dpath = save_draft(dir, "short.okto", drafttest::draft_shape());
    auto r = load_rig(dir.file("t.okto"), dpath, {4}, 3);
    ASSERT_TRUE(r->target && r->ctx());
    ASSERT_NE(r->dctx(), nullptr);
    // One state is made and freed in advance, because things built on first use stay allocated and
    // would otherwise count as blocks kept by a refused attempt.
    common_speculative_free(common_speculative_init(r->params.speculative, 1));  // what is built on first use
    int refused = 0;
    for (long n = 1;; n++) {
        const long held = failing_new::live().load();
        failing_new::fail_nth(n);
        common_speculative* s = nullptr;
        try {
            s = common_speculative_init(r->params.speculative, 1);
        } catch (const std::exception&) {
            refused++;
        }
        // Asks whether the chosen allocation was reached before failing is switched off. It must
        // be off before the checks below, which allocate memory themselves.
        const bool hit = failing_new::failed();
        failing_new::never();
        // A drafter that is made may have moved the target to host copies of its rows, which it keeps.
        if (s == nullptr) {
            EXPECT_EQ(failing_new::live().load(), held) << "allocation " << n << " failing kept blocks";
        }
        common_speculative_free(s);
        // No hit means that creation needs fewer than n allocations, so all of them have been
        // tried. A failed check also ends the loop, which would otherwise repeat the same message
        // many times.
        if (!hit || HasFailure()) break;
    }
    // Shows that failing allocations did surface as exceptions, so the loop has really tested
    // refusals.
    EXPECT_GT(refused, 0);
}

}  // namespace
