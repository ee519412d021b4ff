// The sampler wrapper: chains built from the settings against chains of the
// inference library's samplers, the refusals, grammar resampling, the ring
// buffer, one sampler a sequence at initialisation, and the reasoning budget.
#include "common-init.h"
#include "common_test_util.h"
#include "reasoning-budget.h"
#include "sampling.h"
#include "speculative-impl.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace commontest;

namespace {

// Builds samplers through common_sampler_init and holds them against chains assembled by hand from
// the library's samplers, first by name and then by the tokens and probabilities they give on the
// same logits. The fixture saves a tiny model file for each test and loads it; tests that need a
// context load the same file again through common_init_from_params and decode one token to get
// logits. Refused settings surface as exceptions, while a failed sample or initialisation shows in
// a null result and the log. The reasoning budget is driven alone by feeding it tokens with accept
// and reading its state, with forced_now as the probe of what it masks.
std::vector<std::string> chain_names(const murel_sampler* chain) {
    std::vector<std::string> out;
    murel_sampler* c = const_cast<murel_sampler*>(chain);
    for (int i = 0; i < murel_sampler_chain_n(c); i++) out.push_back(murel_sampler_name(murel_sampler_chain_get(c, i)));
    return out;
}

// Takes ownership of the sampler, so a freshly created one can be passed inline. The name is
// copied into a string before the free, since the sampler must not be touched afterwards.
std::string name_of(murel_sampler* s) {
    std::string n = murel_sampler_name(s);
    murel_sampler_free(s);
    return n;
}

struct CommonSampling : ::testing::Test {
    // The backend is set up once for all tests of the fixture, while the model below is loaded
    // anew for each test.
    static void SetUpTestSuite() {
        murel_backend_init();
        common_init();
    }
    static void TearDownTestSuite() { murel_backend_free(); }
    scratch_dir dir{"sampling"};
    murel_model* model = nullptr;
    // A failed ASSERT here skips the test body, so the tests may use model without checking it.
    void SetUp() override {
        tiny_model m;
        // Tests that build a context name this same file through dir.file, so the name must match
        // theirs.
        const std::string path = dir.file("tiny.okto");
        ASSERT_TRUE(m.save(path));
        model = murel_model_load_from_file(path.c_str(), murel_model_default_params());
        ASSERT_NE(model, nullptr);
    }
    void TearDown() override { murel_model_free(model); }
    const murel_vocab* vocab() const { return murel_model_get_vocab(model); }

    // Takes the settings by value because common_sampler_init may change what it is given, such as
    // clearing backend_sampling. The names are strings of their own and outlive the sampler.
    std::vector<std::string> names_for(common_params_sampling s) {
        common_sampler* g = common_sampler_init(model, s);
        std::vector<std::string> n = chain_names(common_sampler_get(g));
        common_sampler_free(g);
        return n;
    }
};

TEST_F(CommonSampling, DefaultChainMatchesTheLibrarySamplers) {
    common_params_sampling s;
    const char* breakers[] = {"\n", ":", "\"", "*"};
    // The wanted names come from real library samplers, so no name is spelled out here. Order
    // matters: the vectors compare element by element, from penalties to the closing dist.
    const std::vector<std::string> want = {
        name_of(murel_sampler_init_penalties(N_VOCAB, 64, 1.0f, 0.0f, 0.0f)),
        name_of(murel_sampler_init_dry(vocab(), 0.0f, 1.75f, 2, 64, breakers, 4)),
        name_of(murel_sampler_init_top_n_sigma(-1.0f)),
        name_of(murel_sampler_init_top_k(40)),
        name_of(murel_sampler_init_typical(1.0f, 0)),
        name_of(murel_sampler_init_top_p(0.95f, 0)),
        name_of(murel_sampler_init_min_p(0.05f, 0)),
        name_of(murel_sampler_init_xtc(0.0f, 0.1f, 0, 1)),
        name_of(murel_sampler_init_temp_ext(0.8f, 0.0f, 1.0f)),
        name_of(murel_sampler_init_dist(1)),
    };
    EXPECT_EQ(names_for(s), want);

    // the same chain on fixed logits: equal choices and probabilities for one seed
    s.seed = 1234;
    // A bias puts one more sampler at the head of the chain, so the reference below has eleven
    // samplers where the default list above has ten.
    s.logit_bias = {{3, 2.0f}};
    common_sampler* g = common_sampler_init(model, s);
    // The reference chain must repeat the order and values of the default settings exactly, since
    // each sampler works on what the one before it left.
    murel_sampler* ref = murel_sampler_chain_init(murel_sampler_chain_default_params());
    const murel_logit_bias bias = {3, 2.0f};
    murel_sampler_chain_add(ref, murel_sampler_init_logit_bias(N_VOCAB, 1, &bias));
    murel_sampler_chain_add(ref, murel_sampler_init_penalties(N_VOCAB, 64, 1.0f, 0.0f, 0.0f));
    murel_sampler_chain_add(ref, murel_sampler_init_dry(vocab(), 0.0f, 1.75f, 2, 64, breakers, 4));
    murel_sampler_chain_add(ref, murel_sampler_init_top_n_sigma(-1.0f));
    murel_sampler_chain_add(ref, murel_sampler_init_top_k(40));
    murel_sampler_chain_add(ref, murel_sampler_init_typical(1.0f, 0));
    murel_sampler_chain_add(ref, murel_sampler_init_top_p(0.95f, 0));
    murel_sampler_chain_add(ref, murel_sampler_init_min_p(0.05f, 0));
    // Both xtc here and dist below take the seed of the settings, 1234; another seed could draw
    // another token and break the comparison.
    murel_sampler_chain_add(ref, murel_sampler_init_xtc(0.0f, 0.1f, 0, 1234));
    murel_sampler_chain_add(ref, murel_sampler_init_temp_ext(0.8f, 0.0f, 1.0f));
    murel_sampler_chain_add(ref, murel_sampler_init_dist(1234));
    // Several rounds on the same two chains check that they stay in step after accepting tokens
    // and drawing random numbers, not just on the first draw.
    for (int round = 0; round < 5; round++) {
        std::vector<murel_token_data> a(N_VOCAB), b;
        // The logits lie between -3 and 3 and shift with the round, so the candidates are ranked
        // differently from round to round.
        for (int i = 0; i < N_VOCAB; i++) a[size_t(i)] = {i, std::sin(float(i) * 0.37f + float(round)) * 3.0f, 0.0f};
        b = a;
        // Starting selected at -1 makes the check below prove that the chain picked a token. Each
        // array points into its own copy, as the samplers rewrite it in place.
        murel_token_data_array pa = {a.data(), a.size(), -1, false}, pb = {b.data(), b.size(), -1, false};
        murel_sampler_apply(common_sampler_get(g), &pa);
        murel_sampler_apply(ref, &pb);
        ASSERT_GE(pa.selected, 0);
        ASSERT_EQ(pa.size, pb.size);
        EXPECT_EQ(pa.data[pa.selected].id, pb.data[pb.selected].id);
        // The size is read after sampling, when the chain may have cut candidates, so this
        // compares the survivors only.
        for (size_t i = 0; i < pa.size; i++) EXPECT_FLOAT_EQ(pa.data[i].p, pb.data[i].p);
        // Each chain accepts its own choice before the next round, so samplers that keep a history
        // move on together.
        common_sampler_accept(g, pa.data[pa.selected].id, false);
        murel_sampler_accept(ref, pb.data[pb.selected].id);
    }
    murel_sampler_free(ref);
    common_sampler_free(g);
}

// Checks which sampler closes the chain. It is dist unless the settings leave nothing to draw, or
// name a sampler that does the choosing itself.
TEST_F(CommonSampling, ChainEndsFollowTheSettings) {
    const std::string greedy = name_of(murel_sampler_init_greedy());
    const std::string dist = name_of(murel_sampler_init_dist(1));
    const std::string adaptive = name_of(murel_sampler_init_adaptive_p(0.5f, 0.9f, 1));
    const std::string topk = name_of(murel_sampler_init_top_k(1));
    const std::string temp = name_of(murel_sampler_init_temp_ext(0.0f, 0.0f, 1.0f));

    common_params_sampling s;
    // The letters give top-k and then temperature, and the chain keeps that order. A temperature
    // of 0 closes it with greedy, 0.5 with dist.
    s.samplers = common_sampler_types_from_chars("kt");
    s.temp = 0.0f;
    EXPECT_EQ(names_for(s), (std::vector<std::string>{topk, temp, greedy}));
    s.temp = 0.5f;
    EXPECT_EQ(names_for(s).back(), dist);

    s.samplers = {COMMON_SAMPLER_TYPE_TOP_K};
    // One surviving candidate leaves nothing to draw, so greedy closes the chain even though temp
    // is still 0.5 from above.
    s.top_k = 1;
    EXPECT_EQ(names_for(s).back(), greedy);
    s.n_probs = 5;  // callers that want probabilities keep dist
    EXPECT_EQ(names_for(s).back(), dist);

    common_params_sampling a;
    // Adaptive-p is listed first yet ends up last, since it selects the token itself and takes the
    // place of greedy or dist.
    a.samplers = {COMMON_SAMPLER_TYPE_ADAPTIVE_P, COMMON_SAMPLER_TYPE_TOP_K};
    EXPECT_EQ(names_for(a), (std::vector<std::string>{topk, adaptive}));

    common_params_sampling e;
    // Even an empty list gets a dist, because a chain without a selecting sampler would leave
    // selected unset.
    e.samplers = {};
    EXPECT_EQ(names_for(e), std::vector<std::string>{dist});

    common_params_sampling m;
    // Mirostat replaces the configured list: the default settings would give ten samplers, here
    // there are two, and the last one is mirostat v2.
    m.mirostat = 2;
    EXPECT_EQ(names_for(m).size(), 2u);
    EXPECT_EQ(names_for(m).back(), name_of(murel_sampler_init_mirostat_v2(1, 5.0f, 0.1f)));
}

TEST_F(CommonSampling, RefusalsThrowBeforeAnythingIsCreated) {
    struct refusal {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*edit)(common_params_sampling&);
    };
    // The first fitting check decides the message, so each row changes only what its refusal
    // needs. The value 1e-45f is above zero but so small that its reciprocal overflows a float,
    // and it gets the same message as zero.
    const refusal cases[] = {
        {"penalty_repeat must be finite and greater than 0", [](common_params_sampling& s) { s.penalty_repeat = 0.0f; }},
        {"penalty_repeat must be finite and greater than 0", [](common_params_sampling& s) { s.penalty_repeat = NAN; }},
        {"penalty_repeat must be finite and greater than 0", [](common_params_sampling& s) { s.penalty_repeat = 1e-45f; }},
        {"penalty_freq must be finite", [](common_params_sampling& s) { s.penalty_freq = INFINITY; }},
        {"penalty_present must be finite", [](common_params_sampling& s) { s.penalty_present = NAN; }},
        {"EOG tokens cannot be banned when a grammar is set",
         [](common_params_sampling& s) {
             // The refusal needs both a grammar and a bias of minus infinity on an end token.
             // Banning an ordinary token beside a grammar is accepted at initialisation, as
             // AGrammarDeadEndFailsTheSample shows.
             s.grammar = {1, "root ::= \"a\""};
             s.logit_bias = {{TOKEN_EOS, -INFINITY}};
         }},
        {"failed to parse grammar: llguidance is not enabled",
         [](common_params_sampling& s) { s.grammar = {1, "%llguidance {}"}; }},
        {"unknown grammar trigger type: 7",
         [](common_params_sampling& s) { s.grammar_triggers = {{7, "x", MUREL_TOKEN_NULL}}; }},
        {"failed to parse grammar", [](common_params_sampling& s) { s.grammar = {1, "root ::= ("}; }},
    };
    for (const refusal& c : cases) {
        // Fresh settings for each row keep one edit from triggering the refusal of the next.
        common_params_sampling s;
        c.edit(s);
        try {
            // If the settings are wrongly accepted, the sampler is freed before the failure is
            // recorded. Otherwise the throw skips both lines.
            common_sampler* g = common_sampler_init(model, s);
            common_sampler_free(g);
            ADD_FAILURE() << "accepted: " << c.what;
        } catch (const std::exception& e) {
            // The whole text is compared, so a prefix or suffix added to a message breaks this
            // test.
            EXPECT_EQ(std::string(e.what()), c.what);
        }
    }
}

TEST_F(CommonSampling, GrammarResamplesAndTurnsBackendSamplingOff) {
    common_params_sampling s;
    s.samplers = {COMMON_SAMPLER_TYPE_TOP_K};
    s.top_k = 1;  // greedy: the chain takes the best logit, which the grammar will not allow
    s.grammar = {1, "root ::= \"A\""};
    s.backend_sampling = true;
    // The capture has to exist before the initialisation that writes the message.
    log_capture log(2);
    common_sampler* g = common_sampler_init(model, s);
    // The caller's own settings are changed, so code that reads backend_sampling after the call
    // sees the value in force.
    EXPECT_FALSE(s.backend_sampling);
    EXPECT_TRUE(log.has("common_sampler_init: backend sampling is not compatible with grammar, disabling"));

    common_params p;
    p.model.path = dir.file("tiny.okto");
    p.n_ctx = 64;
    p.n_batch = p.n_ubatch = 16;
    p.cpuparams.n_threads = 2;
    p.warmup = false;
    auto r = common_init_from_params(p);
    ASSERT_NE(r->context(), nullptr);
    // A batch of one token, 66, at position 0 of sequence 0. The logits flag requests output for
    // it, which the calls below read at index 0.
    murel_batch b = murel_batch_init(1, 0, 1);
    b.n_tokens = 1;
    b.token[0] = 66;
    b.pos[0] = 0;
    b.n_seq_id[0] = 1;
    b.seq_id[0][0] = 0;
    b.logits[0] = 1;
    ASSERT_EQ(murel_decode(r->context(), b), 0);
    murel_batch_free(b);
    const float* logits = murel_get_logits_ith(r->context(), 0);
    int32_t best = 0;
    for (int32_t i = 1; i < N_VOCAB; i++) if (logits[i] > logits[best]) best = i;
    // With top_k at 1 only this token survives the chain. If it were 65, the grammar would accept
    // it at once and the second pass would go untested.
    ASSERT_NE(best, 65) << "the fixture must make the grammar reject the chain's choice";

    // With false the chain chooses first, the grammar rejects the choice and the sampler tries
    // again under the grammar; with true the grammar filters first. Both give 65, the letter A,
    // and the second call can still do so because sampling does not advance the grammar; only
    // accept does.
    EXPECT_EQ(common_sampler_sample(g, r->context(), 0, false), 65);
    EXPECT_EQ(common_sampler_sample(g, r->context(), 0, true), 65);
    common_sampler_accept(g, 65, true);
    // The candidates of the last sample stay readable after accept. Sorting moves the entries, so
    // selected has to follow its token, which the id check below proves.
    murel_token_data_array* cands = common_sampler_get_candidates(g, true);
    EXPECT_TRUE(cands->sorted);
    ASSERT_GE(cands->selected, 0);
    EXPECT_EQ(cands->data[cands->selected].id, 65);
    common_sampler_free(g);
}

// A grammar that allows no candidate (here the request bans its one token) is
// the request's fault: the sample fails with a message instead of ending the
// process, whether the chain ends in greedy or in dist.
TEST_F(CommonSampling, AGrammarDeadEndFailsTheSample) {
    common_params p;
    p.model.path = dir.file("tiny.okto");
    p.n_ctx = 64;
    p.n_batch = p.n_ubatch = 16;
    p.cpuparams.n_threads = 2;
    p.warmup = false;
    auto r = common_init_from_params(p);
    ASSERT_NE(r->context(), nullptr);
    murel_batch b = murel_batch_init(1, 0, 1);
    b.n_tokens = 1;
    b.token[0] = 66;
    b.pos[0] = 0;
    b.n_seq_id[0] = 1;
    b.seq_id[0][0] = 0;
    // Output is requested for this token, since the samples below read index 0.
    b.logits[0] = 1;
    ASSERT_EQ(murel_decode(r->context(), b), 0);
    murel_batch_free(b);

    // A top_k of 1 closes the chain with greedy and 40 with dist, so both endings meet the dead
    // end.
    for (int32_t top_k : {1, 40}) {
        common_params_sampling s;
        s.samplers = {COMMON_SAMPLER_TYPE_TOP_K};
        s.top_k = top_k;
        s.grammar = {1, "root ::= \"A\""};
        // Token 65 is the letter A, the one thing the grammar allows, so the bias and the grammar
        // together leave no candidate.
        s.logit_bias = {{65, -INFINITY}};
        common_sampler* g = common_sampler_init(model, s);
        ASSERT_NE(g, nullptr);
        // The same sampler serves both orders, so a failed sample must leave it fit for another.
        // The capture is renewed for each, so the message has to be logged every time.
        for (bool grammar_first : {false, true}) {
            log_capture log(1);
            EXPECT_EQ(common_sampler_sample(g, r->context(), 0, grammar_first), MUREL_TOKEN_NULL)
                << "top_k " << top_k << " grammar_first " << grammar_first;
            EXPECT_TRUE(log.has("common_sampler_sample: no token left to sample"));
            // The candidates also show that nothing was chosen; using selected as an index without
            // this check would read outside the array.
            EXPECT_EQ(common_sampler_get_candidates(g, false)->selected, -1);
        }
        common_sampler_free(g);
    }
}

// A token the grammar refuses on accept reaches the caller with the
// grammar's own message, where it was only logged and the generation went on
// with a spent grammar: from common_sampler_accept, from the prefill of a
// schema grammar, and a drafter ends its draft with it.
TEST_F(CommonSampling, AGrammarRefusalOnAcceptReachesTheCaller) {
    const std::string refused = "Unexpected empty grammar stack after accepting piece: B (66)";
    // Returns the message of a thrown exception, or an empty string when the call went through, so
    // comparing with "" means that nothing was thrown.
    auto error_of = [](auto&& f) -> std::string {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    };
    common_params_sampling s;
    s.grammar = {1, "root ::= \"A\""};
    common_sampler* g = common_sampler_init(model, s);
    ASSERT_NE(g, nullptr);
    // Accepting A completes the grammar and leaves it nothing more to match, which is why the B
    // that follows is refused.
    EXPECT_EQ(error_of([&] { common_sampler_accept(g, 65, true); }), "");
    EXPECT_EQ(error_of([&] { common_sampler_accept(g, 66, true); }), refused);
    // The throw from accept does not release the sampler; the caller still has to free it.
    common_sampler_free(g);

    common_params_sampling schema = s;
    schema.grammar.type = 2;
    // The prefill is fed to the grammar during initialisation. B does not match the A that the
    // grammar demands, so the refusal comes before any sampling.
    schema.prefill = "B";
    {
        log_capture log(1);
        // The free runs only if initialisation returns a sampler. When it throws, the caller has
        // received nothing to free.
        EXPECT_EQ(error_of([&] { common_sampler_free(common_sampler_init(model, schema)); }), refused);
        EXPECT_TRUE(log.has("common_sampler_init: error initializing grammar sampler for grammar:"));
    }

    // A new sampler is needed, since the first one had spent its grammar and is freed.
    g = common_sampler_init(model, s);
    ASSERT_NE(g, nullptr);
    {
        log_capture log(1);
        EXPECT_TRUE(common_speculative_accept_drafted(g, 65));
        // Here the refusal comes back as false with a log line rather than as an exception, so a
        // drafter can stop and keep the tokens accepted so far.
        EXPECT_FALSE(common_speculative_accept_drafted(g, 66));
        EXPECT_TRUE(log.has(refused + "; the draft ends there"));
    }
    common_sampler_free(g);
}

TEST(CommonRingBuffer, OverwritesTheOldest) {
    ring_buffer<int> r(3);
    EXPECT_THROW(r.front(), std::runtime_error);
    EXPECT_THROW(r.rat(0), std::runtime_error);
    // Four values go into three slots, so 1 is overwritten and 2, 3, 4 remain. front gives the
    // oldest, 2, and rat counts back from the newest: rat(0) is 4, rat(2) is 2, and rat(3) throws
    // because the size is 3.
    for (int v : {1, 2, 3, 4}) r.push_back(v);
    EXPECT_EQ(r.size(), 3u);
    EXPECT_EQ(r.front(), 2);
    EXPECT_EQ(r.rat(0), 4);
    EXPECT_EQ(r.rat(2), 2);
    EXPECT_THROW(r.rat(3), std::runtime_error);
    r.clear();
    EXPECT_EQ(r.size(), 0u);
    // A capacity of zero can be constructed; it is the first push that throws.
    ring_buffer<int> zero(0);
    EXPECT_THROW(zero.push_back(1), std::runtime_error);
}

TEST_F(CommonSampling, OneSamplerPerSequenceAtInitialisation) {
    common_params p;
    p.model.path = dir.file("tiny.okto");
    p.n_ctx = 64;
    p.n_batch = p.n_ubatch = 16;
    p.cpuparams.n_threads = 2;
    // This replaces the 64 set above: 768 over three sequences is 256 each.
    p.n_ctx = 768;  // each sequence needs a padded share of its own
    p.n_parallel = 3;
    auto r = common_init_from_params(p);
    ASSERT_NE(r->context(), nullptr);
    ASSERT_EQ(r->samplers().size(), 3u);
    EXPECT_NE(r->sampler(2), nullptr);
    // Valid indices run from 0 to 2; one past the end gives null rather than an exception.
    EXPECT_EQ(r->sampler(3), nullptr);
    EXPECT_NE(r->sampler(0), r->sampler(1));

    common_params bad = p;
    bad.sampling.penalty_repeat = -1.0f;
    log_capture log(1);
    auto rb = common_init_from_params(bad);
    // A sampler that cannot be created is not thrown to the caller: the result still holds the
    // model but has no context, so callers must check context() before using it.
    EXPECT_NE(rb->model(), nullptr);
    EXPECT_EQ(rb->context(), nullptr);
    EXPECT_TRUE(log.has("failed to create the sampler: penalty_repeat must be finite and greater than 0"));
}

// ---- the reasoning budget ----

using seqs = std::vector<std::vector<murel_token>>;

// The candidate the budget leaves with a finite logit when it forces, or -1.
murel_token forced_now(murel_sampler* b) {
    // Ten candidates with ids 0 to 9 and equal logits, so a logit that is no longer finite was
    // masked by the budget.
    std::vector<murel_token_data> d(10);
    for (int i = 0; i < 10; i++) d[size_t(i)] = {i, 0.0f, 0.0f};
    murel_token_data_array a = {d.data(), d.size(), -1, false};
    murel_sampler_apply(b, &a);
    int32_t finite = 0;
    murel_token last = -1;
    for (const murel_token_data& t : d) {
        if (std::isfinite(t.logit)) {
            finite++;
            last = t.id;
        }
    }
    // A budget that is not forcing leaves all ten finite, and a forced token with an id above 9
    // leaves none; both give -1.
    return finite == 1 ? last : -1;
}

TEST(CommonReasoningBudget, CountsForcesAndReopens) {
    const murel_token A = 1, B = 2, E = 3, X = 4, F1 = 5, F2 = 6;
    // The start tag is A B, the end tag E, the forced text F1 F2 and the budget two tokens.
    murel_sampler* b = common_reasoning_budget_init(nullptr, {{A, B}}, {{E}}, {F1, F2}, 2, REASONING_BUDGET_IDLE);
    EXPECT_EQ(std::string(murel_sampler_name(b)), "reasoning-budget");
    murel_sampler_accept(b, A);
    murel_sampler_accept(b, A);  // the repeated A keeps the partial match
    EXPECT_EQ(common_reasoning_budget_get_state(b), REASONING_BUDGET_IDLE);
    // Completing the start tag opens the count but uses none of the budget: it takes two further X
    // tokens to reach forcing.
    murel_sampler_accept(b, B);
    EXPECT_EQ(common_reasoning_budget_get_state(b), REASONING_BUDGET_COUNTING);
    EXPECT_EQ(forced_now(b), -1);
    murel_sampler_accept(b, X);
    EXPECT_EQ(common_reasoning_budget_get_state(b), REASONING_BUDGET_COUNTING);
    murel_sampler_accept(b, X);
    EXPECT_EQ(common_reasoning_budget_get_state(b), REASONING_BUDGET_FORCING);
    EXPECT_EQ(forced_now(b), F1);
    // Accepting a forced token moves the mask on to the next one. After F2, the last, the state is
    // done.
    murel_sampler_accept(b, F1);
    EXPECT_EQ(forced_now(b), F2);
    murel_sampler_accept(b, F2);
    EXPECT_EQ(common_reasoning_budget_get_state(b), REASONING_BUDGET_DONE);
    EXPECT_EQ(common_reasoning_budget_matched_end(b), nullptr);  // forcing ended without an end tag
    // a second start tag opens a new section with the full budget
    murel_sampler_accept(b, A);
    // This completes the tag begun by the A above, so a finished budget still watches for start
    // tags.
    murel_sampler_accept(b, B);
    EXPECT_EQ(common_reasoning_budget_get_state(b), REASONING_BUDGET_COUNTING);
    murel_sampler_accept(b, X);
    // One X has used one of the two tokens, so the end tag arrives before forcing, and this time
    // the matched tag is recorded.
    murel_sampler_accept(b, E);  // the model closes it itself
    EXPECT_EQ(common_reasoning_budget_get_state(b), REASONING_BUDGET_DONE);
    ASSERT_NE(common_reasoning_budget_matched_end(b), nullptr);
    EXPECT_EQ(*common_reasoning_budget_matched_end(b), std::vector<murel_token>{E});

    // A clone starts with the state of its source but is independent: resetting b returns it to
    // idle while c stays done.
    murel_sampler* c = murel_sampler_clone(b);
    EXPECT_EQ(common_reasoning_budget_get_state(c), REASONING_BUDGET_DONE);
    murel_sampler_reset(b);
    EXPECT_EQ(common_reasoning_budget_get_state(b), REASONING_BUDGET_IDLE);
    EXPECT_EQ(common_reasoning_budget_get_state(c), REASONING_BUDGET_DONE);
    murel_sampler_free(c);
    murel_sampler_free(b);
    // Asking without a sampler counts as idle, so callers need no check of their own.
    EXPECT_EQ(common_reasoning_budget_get_state(nullptr), REASONING_BUDGET_IDLE);
}

TEST(CommonReasoningBudget, ZeroBudgetAndForcedEndTag) {
    const murel_token S = 1, E1 = 7, E2 = 8;
    // the forced tokens contain the end tag: forcing stops there
    murel_sampler* b = common_reasoning_budget_init(nullptr, {{S}}, {{E1, E2}}, {E1, E2, 9}, 0, REASONING_BUDGET_IDLE);
    // With a budget of zero the start tag leads straight to forcing, with no counting in between.
    murel_sampler_accept(b, S);
    EXPECT_EQ(common_reasoning_budget_get_state(b), REASONING_BUDGET_FORCING);
    EXPECT_EQ(forced_now(b), E1);
    murel_sampler_accept(b, E1);
    // E1 and E2 complete the end tag, so the third forced token, 9, is not demanded. Unlike
    // forcing that runs out without a tag, this leaves a matched end.
    murel_sampler_accept(b, E2);
    EXPECT_EQ(common_reasoning_budget_get_state(b), REASONING_BUDGET_DONE);
    ASSERT_NE(common_reasoning_budget_matched_end(b), nullptr);
    murel_sampler_free(b);

    // The initial state is adjusted at creation: counting with nothing to count becomes forcing
    // before any token is accepted.
    murel_sampler* c = common_reasoning_budget_init(nullptr, {{S}}, {{E1}}, {E1}, 0, REASONING_BUDGET_COUNTING);
    EXPECT_EQ(common_reasoning_budget_get_state(c), REASONING_BUDGET_FORCING);  // counting with no budget
    murel_sampler_free(c);
}

TEST_F(CommonSampling, BudgetWaitsForAWholeCharacter) {
    // byte tokens: 0xC3 opens a two-byte character that 0xA9 completes
    murel_sampler* b = common_reasoning_budget_init(vocab(), {{TOKEN_BOS}}, {{TOKEN_EOS}}, {TOKEN_EOS}, 1,
                                                    REASONING_BUDGET_IDLE);
    murel_sampler_accept(b, TOKEN_BOS);
    // This byte uses up the budget of one, but forcing now would cut a character in half, so the
    // budget waits and, as the probe below shows, masks nothing meanwhile.
    murel_sampler_accept(b, 0xC3);
    EXPECT_EQ(common_reasoning_budget_get_state(b), REASONING_BUDGET_WAITING_UTF8);
    EXPECT_EQ(forced_now(b), -1);
    murel_sampler_accept(b, 0xA9);  // each piece is judged alone: a lone continuation byte is no whole character
    EXPECT_EQ(common_reasoning_budget_get_state(b), REASONING_BUDGET_WAITING_UTF8);
    // A piece that is whole by itself ends the wait, and forcing starts after it.
    murel_sampler_accept(b, 'x');
    EXPECT_EQ(common_reasoning_budget_get_state(b), REASONING_BUDGET_FORCING);
    EXPECT_EQ(forced_now(b), -1);  // the forced token lies outside the ten candidates of the probe
    murel_sampler_free(b);

    // through the wrapper: the budget masks the chain's candidates
    common_params_sampling s;
    s.reasoning_start_tokens = {TOKEN_BOS};
    s.reasoning_end_tokens = {TOKEN_EOS};
    s.reasoning_forced_tokens = {TOKEN_EOS};
    s.reasoning_budget = 0;
    s.backend_sampling = true;
    log_capture log(2);
    common_sampler* g = common_sampler_init(model, s);
    // As with a grammar, the caller's settings are changed by the initialisation itself.
    EXPECT_FALSE(s.backend_sampling);
    EXPECT_TRUE(log.has("backend sampling is not compatible with reasoning budget, disabling"));
    common_sampler_accept(g, TOKEN_BOS, true);
    common_sampler_free(g);
}

}  // namespace
