// The drafting state: type names, synthetic rates, drafter building and its
// refusals, draft parameters and loading, the vocabulary check, and block
// drafters proposing beside a tiny target under greedy verification.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "../../tests/dflash_test_util.h"
#include "common-init.h"
#include "common_test_util.h"
#include "speculative.h"

using namespace commontest;

namespace {

class Speculative : public ::testing::Test {
protected:
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }
    scratch_dir dir{"spec"};
};

template <typename E, typename F>
std::string thrown(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

struct vocab_edit {
    int32_t id = -1;  // token whose text is replaced by "zz"
    bool add_eos = false;
    uint32_t eos = TOKEN_EOS;
};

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
    if (mask >= 0) f.set("tokenizer.ovra.mask_token_id", uint32_t(mask));
}

// Wide enough for the sampled rows of the Markov head.
constexpr uint32_t k_width = 136;

// A block drafter over the target's vocabulary, tapping both target layers.
std::string save_draft(const scratch_dir& dir, const std::string& name, drafttest::draft_shape s) {
    s.n_vocab = N_VOCAB;
    s.n_embd = k_width;  // the target's
    s.head = 8;
    s.n_ff = 16;
    s.taps = {0, 1};
    const std::string path = dir.file(name);
    auto f = drafttest::draft_file(s, {"tokenizer.ovra.model"}, [](okto_writer::file& g) { add_byte_vocab(g, TOKEN_LONG); });
    EXPECT_TRUE(f.save(path));
    return path;
}

TEST(SpeculativeTypes, NamesAndLists) {
    EXPECT_EQ(common_speculative_type_to_str(5), "draft-dspark");
    EXPECT_EQ(common_speculative_type_to_str(13), "unknown");
    EXPECT_EQ(common_speculative_type_to_str(-1), "unknown");
    EXPECT_EQ(common_speculative_types_to_str({8, 5}), "ngram-simple,draft-dspark");
    EXPECT_EQ(common_speculative_all_types_str(),
              "none,draft-simple,draft-eagle3,draft-mtp,draft-dflash,draft-dspark,draft-dflash2,draft-lilicorr,"
              "ngram-simple,ngram-map-k,ngram-map-k4v,ngram-mod,ngram-cache");
    EXPECT_EQ(common_speculative_types_from_names({"ngram-mod", "none", "bogus"}), std::vector<int32_t>{0});
    EXPECT_EQ(common_speculative_types_from_names({"draft-mtp", "draft-mtp"}), (std::vector<int32_t>{3, 3}));
    EXPECT_EQ(thrown<std::invalid_argument>([] { common_speculative_types_from_names({"Draft-MTP"}); }),
              "unknown speculative type: Draft-MTP");
    EXPECT_EQ(common_speculative_device_names({nullptr}), "default");
}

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
        p.synth_len = c.len;
        p.synth_rates = c.rates;
        EXPECT_EQ(thrown<std::invalid_argument>([&] { common_speculative_synth_rates(p, c.n); }), c.what) << c.what;
    }
}

TEST_F(Speculative, InitRefusalsAndSkips) {
    common_params_speculative p;
    EXPECT_EQ(common_speculative_init(p, 1), nullptr);  // [none]
    p.types = {5, 4};
    EXPECT_EQ(thrown<std::runtime_error>([&] { common_speculative_init(p, 1); }),
              "draft-dflash, draft-dflash2, draft-dspark and draft-lilicorr cannot be combined");
    p.types = {2, 3, 5};  // no draft context: skipped
    EXPECT_EQ(common_speculative_init(p, 1), nullptr);
}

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
    EXPECT_EQ(d.cpuparams_batch.n_threads, -1);
    p.speculative.types = {8};
    EXPECT_EQ(common_speculative_make_draft_params(p).n_outputs_max, 1);
}

TEST_F(Speculative, LoadingNothingAndAMissingFile) {
    common_params p;
    auto none = common_speculative_init_draft(common_speculative_make_draft_params(p), nullptr, nullptr);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->model(), nullptr);
    EXPECT_EQ(none->context(), nullptr);
    p.speculative.types = {5};
    p.speculative.draft.model.path = dir.file("absent.okto");
    log_capture log(3);
    auto missing = common_speculative_init_draft(common_speculative_make_draft_params(p), nullptr, nullptr);
    EXPECT_EQ(missing->model(), nullptr);
    EXPECT_TRUE(log.has("failed to load draft model"));
}

TEST_F(Speculative, TypesFromTheFile) {
    drafttest::draft_shape ds;
    EXPECT_TRUE(drafttest::draft_file(ds).save(dir.file("dflash.okto")));
    EXPECT_EQ(common_speculative_types_from_okto(dir.file("dflash.okto")), std::vector<int32_t>{4});

    tiny_model plain;
    ASSERT_TRUE(plain.save(dir.file("plain.okto")));
    EXPECT_TRUE(common_speculative_types_from_okto(dir.file("plain.okto")).empty());

    tiny_model mtp;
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
        ds.n_vocab = N_VOCAB;
        auto d = drafttest::draft_file(ds, {"tokenizer.ovra.model"},
                                       [&](okto_writer::file& g) { add_byte_vocab(g, -1, c.edit); });
        ASSERT_TRUE(d.save(dir.file("d.okto")));
        murel_model* dm = murel_model_load_from_file(dir.file("d.okto").c_str(), murel_model_default_params());
        ASSERT_NE(dm, nullptr) << c.name;
        EXPECT_EQ(common_speculative_are_compatible(tm, dm), c.compatible) << c.name;
        murel_model_free(dm);
    }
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

// A target and a block drafter loaded the way the worker does it.
struct rig {
    common_params params;
    common_init_result_ptr target;
    std::unique_ptr<common_speculative_init_result> draft;
    common_speculative* spec = nullptr;
    ~rig() { common_speculative_free(spec); }

    murel_context* ctx() const { return target->context(); }
    murel_context* dctx() const { return draft->context(); }
};

std::unique_ptr<rig> load_rig(const std::string& tgt, const std::string& dft, std::vector<int32_t> types, int32_t n_max) {
    auto r = std::make_unique<rig>();
    common_params& p = r->params;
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
    p.speculative.draft.ctx_tgt = r->ctx();
    p.speculative.draft.ctx_dft = r->dctx();
    return r;
}

murel_token argmax(const float* l, int32_t n) {
    return murel_token(std::max_element(l, l + n) - l);
}

// Greedy speculative generation of n tokens after the prompt, checking each round.
std::vector<murel_token> speculate(rig& r, const std::vector<murel_token>& prompt, size_t n, size_t* n_drafted,
                                   size_t* n_accepted) {
    murel_context* ctx = r.ctx();
    murel_memory_t mem = murel_get_memory(ctx), dmem = murel_get_memory(r.dctx());
    common_batch pb = common_batch_from_tokens(ctx, prompt);
    EXPECT_EQ(murel_process(ctx, 1, pb.get_sub_batch(0, int32_t(pb.size()))), 0);
    EXPECT_TRUE(common_speculative_process(r.spec, pb));
    common_speculative_begin(r.spec, 0, prompt);
    murel_token id_last = argmax(murel_get_logits_ith(ctx, -1), N_VOCAB);
    std::vector<murel_token> history = prompt, out;
    *n_drafted = *n_accepted = 0;
    while (out.size() < n) {
        const murel_pos n_past = murel_pos(history.size());
        std::vector<murel_token> drafted;
        common_speculative_seq_params* sp = common_speculative_seq_params_get(r.spec, 0);
        sp->drafting = true;
        sp->n_max = -1;
        sp->n_past = n_past;
        sp->id_last = id_last;
        sp->prompt = &history;
        sp->result = &drafted;
        common_speculative_draft(r.spec);
        EXPECT_FALSE(sp->drafting);
        murel_memory_seq_rm(dmem, 0, n_past, -1);
        *n_drafted += drafted.size();

        common_batch tb(ctx);
        tb.add_token(id_last, n_past, 0, true);
        for (size_t i = 0; i < drafted.size(); ++i) tb.add_token(drafted[i], n_past + 1 + murel_pos(i), 0, true);
        EXPECT_EQ(murel_process(ctx, 1, tb.get_sub_batch(0, int32_t(tb.size()))), 0);
        EXPECT_TRUE(common_speculative_process(r.spec, tb));
        history.push_back(id_last);
        out.push_back(id_last);
        size_t acc = 0;
        murel_token next = argmax(murel_get_logits_ith(ctx, 0), N_VOCAB);
        while (acc < drafted.size() && drafted[acc] == next && out.size() < n) {
            history.push_back(next);
            out.push_back(next);
            ++acc;
            next = argmax(murel_get_logits_ith(ctx, int32_t(acc)), N_VOCAB);
        }
        const murel_pos keep = murel_pos(history.size());
        murel_memory_seq_rm(mem, 0, keep, -1);
        murel_memory_seq_rm(dmem, 0, keep, -1);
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
std::vector<murel_token> plain_greedy(murel_context* ctx, const std::vector<murel_token>& prompt, size_t n) {
    murel_memory_seq_rm(murel_get_memory(ctx), 0, -1, -1);
    common_batch pb = common_batch_from_tokens(ctx, prompt);
    EXPECT_EQ(murel_process(ctx, 1, pb.get_sub_batch(0, int32_t(pb.size()))), 0);
    std::vector<murel_token> out;
    while (out.size() < n) {
        out.push_back(argmax(murel_get_logits_ith(ctx, -1), N_VOCAB));
        common_batch b = common_batch_from_tokens(ctx, {out.back()});
        EXPECT_EQ(murel_process(ctx, 1, b.get_sub_batch(0, 1)), 0);
    }
    return out;
}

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
    // A draft over one token that maps to target token 0, the only choice of the flat target below.
    drafttest::draft_shape only0 = dspark(false, nullptr);
    only0.d2t = {0};
    const variant cases[] = {
        {"dspark", dspark(false, nullptr), 5},
        {"dspark markov, not from anchor", dspark(true, "false"), 5},
        {"dflash", plain, 4},
        {"dflash2", d2, 6},
        {"dspark, always accepted", only0, 5},
    };
    const std::vector<murel_token> prompt = {72, 101, 108, 108, 111, 32, 119};
    for (const variant& c : cases) {
        SCOPED_TRACE(c.name);
        const bool flat = !c.shape.d2t.empty();
        tiny_model ft(2, true, 256, k_width);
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
        EXPECT_GT(drafted, 0u);
        if (flat) {
            EXPECT_EQ(accepted, 9u);  // three rounds of 1 + 3
        }
        EXPECT_EQ(got, plain_greedy(r->ctx(), prompt, 12));
    }
}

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
    r->spec = common_speculative_init(r->params.speculative, 1);
    ASSERT_NE(r->spec, nullptr);
    EXPECT_EQ(common_speculative_impls(r->spec)[0]->type, 5);
    EXPECT_EQ(common_speculative_impls(r->spec)[0]->n_max, 4);

    // A plain model as the draft is no block drafter.
    r->params.speculative.draft.ctx_dft = r->ctx();
    EXPECT_EQ(thrown<std::runtime_error>([&] { common_speculative_init(r->params.speculative, 1); }),
              "--spec-type draft-dflash requires a DFlash draft model");
}

TEST_F(Speculative, MarkovDrafterWithoutAFedPositionGivesNoDraft) {
    tiny_model t(2, true, 256, k_width);
    ASSERT_TRUE(t.save(dir.file("t.okto")));
    drafttest::draft_shape s;
    s.variant = "dspark";
    s.markov_ctx = true;
    s.ctx_mix = true;
    s.sample_from_anchor = "false";
    const std::string dpath = save_draft(dir, "dsm.okto", s);
    auto r = load_rig(dir.file("t.okto"), dpath, {5}, 3);
    ASSERT_NE(r->dctx(), nullptr);
    r->spec = common_speculative_init(r->params.speculative, 1);
    ASSERT_NE(r->spec, nullptr);
    for (murel_pos n_past : {0, 9}) {  // nothing before the block, a position never fed
        std::vector<murel_token> drafted, hist;
        common_speculative_seq_params* sp = common_speculative_seq_params_get(r->spec, 0);
        sp->drafting = true;
        sp->n_past = n_past;
        sp->id_last = 5;
        sp->prompt = &hist;
        sp->result = &drafted;
        common_speculative_draft(r->spec);
        EXPECT_TRUE(drafted.empty()) << n_past;
    }
    common_speculative_accept(r->spec, 0, 0);  // no draft yet: nothing to tell
}

}  // namespace
