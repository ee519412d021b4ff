// The grammar matcher and sampler token by token over a small vocabulary:
// allowed sets, split UTF-8, token elements, dead ends, lazy triggers, and the
// same through the model's vocabulary.
#include <gtest/gtest.h>

#include "murel-grammar.h"
#include "murel-impl.h"
#include "support/test-vocab.h"
#include "vocab_test_util.h"

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// ORDER: tests name tokens by these texts.
test_vocab make_vocab() {
    test_vocab v;
    v.pieces = {"a", "b", "c", "ab", "bc", "abc", "{", "}", "\"", ":", ",", " ", "1", "2", "x",
                "<eos>", "\xc3\xa9", "\xe2\x82", "\xac", "\x80", "", "<tool>", "key", "\"a\"", "y", "\xe2\x82\xac"};
    v.eog = {15};
    v.eos = 15;
    return v;
}

struct sampler_ptr {
    explicit sampler_ptr(murel_sampler* s) : s(s) {}
    ~sampler_ptr() { murel_sampler_free(s); }
    sampler_ptr(const sampler_ptr&) = delete;
    sampler_ptr& operator=(const sampler_ptr&) = delete;
    murel_sampler* s;
};

class GrammarMatch : public ::testing::Test {
protected:
    test_vocab v = make_vocab();

    murel_token id(const std::string& text) const { return v.id_of(text); }

    murel_sampler* make(const std::string& text, std::vector<std::string> patterns = {},
                        std::vector<murel_token> triggers = {}, bool lazy = false) {
        std::vector<const char*> p;
        for (auto& s : patterns) p.push_back(s.c_str());
        return murel_sampler_grammar_create(test_vocab::ops(), v.handle(), text.c_str(), "root", lazy, p.data(),
                                            p.size(), triggers.data(), triggers.size());
    }

    // Token texts the sampler leaves finite, over the whole vocabulary.
    std::set<std::string> allowed(murel_sampler* s) {
        std::vector<murel_token_data> data;
        for (size_t i = 0; i < v.pieces.size(); i++) data.push_back({static_cast<murel_token>(i), 0.0f, 0.0f});
        murel_token_data_array arr = {data.data(), data.size(), -1, false};
        murel_sampler_apply(s, &arr);
        std::set<std::string> out;
        for (const auto& d : data) {
            if (d.logit != -INFINITY) out.insert(v.pieces[static_cast<size_t>(d.id)]);
        }
        return out;
    }

    void accept(murel_sampler* s, const std::string& text) { murel_sampler_accept(s, id(text)); }
    static murel_grammar* grammar_of(murel_sampler* s) { return murel_sampler_grammar_get(s); }
};

using S = std::set<std::string>;

// Apply's answer for each piece, beside whether accepting it on a clone
// succeeds; an accept past the work limit does not succeed.
void expect_apply_matches_accept(murel_grammar* g, const test_vocab& v, const std::string& where) {
    std::vector<murel_token_data> data;
    for (size_t i = 0; i < v.pieces.size(); i++) data.push_back({static_cast<murel_token>(i), 0.0f, 0.0f});
    murel_token_data_array arr = {data.data(), data.size(), -1, false};
    try {
        murel_grammar_apply(g, &arr);
    } catch (const std::exception& e) {
        ADD_FAILURE() << where << ": apply threw " << e.what();
        return;
    }
    for (const murel_token_data& d : data) {
        murel_grammar* c = murel_grammar_clone(g);
        bool takes = true;
        try {
            murel_grammar_accept(c, d.id);
        } catch (const std::runtime_error&) {
            takes = false;
        }
        murel_grammar_free(c);
        EXPECT_EQ(d.logit != -INFINITY, takes) << where << ": '" << v.pieces[static_cast<size_t>(d.id)] << "'";
    }
}


TEST_F(GrammarMatch, LiteralTokenByToken) {
    sampler_ptr s(make("root ::= \"ab\""));
    ASSERT_NE(s.s, nullptr);
    EXPECT_STREQ(murel_sampler_name(s.s), "grammar");
    EXPECT_EQ(allowed(s.s), (S{"a", "ab"}));
    accept(s.s, "a");
    EXPECT_EQ(allowed(s.s), (S{"b"}));  // not bc, c or the end
    accept(s.s, "b");
    EXPECT_EQ(allowed(s.s), (S{"<eos>"}));
    accept(s.s, "<eos>");
    // a prefix of what is expected is admitted
    sampler_ptr p(make("root ::= \"abc\""));
    EXPECT_EQ(allowed(p.s), (S{"a", "ab", "abc"}));
}

TEST_F(GrammarMatch, JsonLikeGrammar) {
    const std::string g = R"(root ::= "{" ws pair ("," ws pair)* ws "}"
pair ::= string ws ":" ws value
string ::= "\"" [^"\\]* "\""
value ::= [1-9] [0-9]{0,2} | string
ws ::= [ ]?
)";
    sampler_ptr s(make(g));
    ASSERT_NE(s.s, nullptr);
    EXPECT_EQ(allowed(s.s), (S{"{"}));
    for (const char* t : {"{", "\"", "key", "\"", ":", " ", "1", "2"}) accept(s.s, t);
    // up to three digits, then , or } (with an optional blank)
    EXPECT_EQ(allowed(s.s), (S{"1", "2", ",", "}", " "}));
    for (const char* t : {"2", ","}) accept(s.s, t);
    EXPECT_EQ(allowed(s.s), (S{" ", "\"", "\"a\""}));
    for (const char* t : {"\"a\"", ":", "\"", "\xc3\xa9", "\xe2\x82\xac"}) accept(s.s, t);
    S inside = allowed(s.s);
    EXPECT_TRUE(inside.count("abc") && inside.count("\"") && inside.count("\xe2\x82"));
    EXPECT_FALSE(inside.count("<eos>"));
    for (const char* t : {"\"", "}"}) accept(s.s, t);
    EXPECT_EQ(allowed(s.s), (S{"<eos>"}));
}

TEST_F(GrammarMatch, RepetitionBoundsAndClasses) {
    sampler_ptr s(make("root ::= \"x\"{2,3} [^a-bx]"));
    EXPECT_EQ(allowed(s.s), (S{"x"}));
    accept(s.s, "x");
    EXPECT_EQ(allowed(s.s), (S{"x"}));
    accept(s.s, "x");
    S after2 = allowed(s.s);
    EXPECT_TRUE(after2.count("x") && after2.count("c") && after2.count("1") && after2.count("y"));
    EXPECT_FALSE(after2.count("a") || after2.count("b") || after2.count("<eos>") || after2.count("ab"));
    accept(s.s, "x");
    S after3 = allowed(s.s);
    EXPECT_FALSE(after3.count("x"));
    EXPECT_TRUE(after3.count("c"));
}

TEST_F(GrammarMatch, SplitUtf8AndInvalidBytes) {
    sampler_ptr s(make("root ::= [\xe2\x82\xac] \"a\""));
    S start = allowed(s.s);
    EXPECT_EQ(start, (S{"\xe2\x82", "\xe2\x82\xac"}));  // the first two bytes pass the partial test
    accept(s.s, "\xe2\x82");
    EXPECT_EQ(grammar_of(s.s)->partial_utf8.n_remain, 1);
    EXPECT_EQ(allowed(s.s), (S{"\xac"}));
    accept(s.s, "\xac");
    EXPECT_EQ(allowed(s.s), (S{"a"}));

    // a lone continuation byte: rejected everywhere, and refused by accept
    sampler_ptr any(make("root ::= .*"));
    EXPECT_FALSE(allowed(any.s).count("\x80"));
    EXPECT_FALSE(allowed(any.s).count(""));  // empty pieces never pass
    murel_grammar* g = grammar_of(any.s);
    EXPECT_THROW(murel_grammar_accept(g, id("\x80")), std::runtime_error);
    try {
        murel_grammar_accept(g, id("\x80"));
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid UTF-8 continuation in piece: \x80 (19)");
    }
    EXPECT_TRUE(allowed(any.s).count("a"));  // unchanged by the refusal
}

// Strict UTF-8: overlong forms, surrogates, values above U+10FFFF, bad leads
// and missing continuation bytes are refused whether the sequence lies in one
// piece or is split across two.
TEST(GrammarUtf8, InvalidSequencesAreRefusedHoweverSplit) {
    test_vocab v;
    v.pieces = {"<eos>", "a"};
    v.eog = {0};
    v.eos = 0;
    struct row {
        const char* what;
        std::string grammar, first, second;  // second empty: one piece
        bool valid;
    };
    const std::vector<row> rows = {
        {"overlong quote", "root ::= \"\\\"\"", "\xc0\xa2", "", false},
        {"overlong quote, split", "root ::= \"\\\"\"", "\xc0", "\xa2", false},
        {"raw quote as a continuation", "root ::= .*", "\xc3\x22", "", false},
        {"raw quote as a continuation, split", "root ::= .*", "\xc3", "\x22", false},
        {"surrogate", "root ::= .*", "\xed\xa0\x80", "", false},
        {"surrogate, split", "root ::= .*", "\xed", "\xa0\x80", false},
        {"above U+10FFFF", "root ::= .*", "\xf4\x90\x80\x80", "", false},
        {"above U+10FFFF, split", "root ::= .*", "\xf4", "\x90\x80\x80", false},
        {"overlong three bytes", "root ::= .*", "\xe0\x80\x80", "", false},
        {"overlong three bytes, split", "root ::= .*", "\xe0", "\x80\x80", false},
        {"overlong four bytes", "root ::= .*", "\xf0\x8f\xbf\xbf", "", false},
        {"lead F8", "root ::= .*", "\xf8\x88\x80\x80\x80", "", false},
        {"lead FF", "root ::= .*", "\xff", "", false},
        {"two leads", "root ::= .*", "\xe2\xe2\x82\xac", "", false},
        {"U+0800, split", "root ::= .*", "\xe0", "\xa0\x80", true},
        {"U+D7FF", "root ::= .*", "\xed\x9f\xbf", "", true},
        {"U+10000, split", "root ::= .*", "\xf0", "\x90\x80\x80", true},
        {"U+10FFFF", "root ::= [\\U0010FFFF]", "\xf4\x8f\xbf\xbf", "", true},
        {"U+0080", "root ::= [\\u0080]", "\xc2\x80", "", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        v.pieces.resize(2);
        v.pieces.push_back(r.first);
        if (!r.second.empty()) v.pieces.push_back(r.second);
        sampler_ptr s(murel_sampler_grammar_create(test_vocab::ops(), v.handle(), r.grammar.c_str(), "root", false,
                                                   nullptr, 0, nullptr, 0));
        ASSERT_NE(s.s, nullptr);
        murel_grammar* g = murel_sampler_grammar_get(s.s);
        // Offered and then taken piece by piece: the sampler's mask and accept agree.
        bool refused = false;
        for (murel_token t = 2; t < murel_token(v.pieces.size()) && !refused; t++) {
            std::vector<murel_token_data> data;
            for (size_t i = 0; i < v.pieces.size(); i++) data.push_back({murel_token(i), 0.0f, 0.0f});
            murel_token_data_array arr = {data.data(), data.size(), -1, false};
            murel_sampler_apply(s.s, &arr);
            if (data[size_t(t)].logit == -INFINITY) {
                refused = true;
                EXPECT_THROW(murel_grammar_accept(g, t), std::runtime_error);
            } else {
                murel_grammar_accept(g, t);
            }
        }
        EXPECT_EQ(refused, !r.valid);
    }
}

// A piece that ends inside a sequence is admitted only when some sequence the
// decoder takes completes it into the set: after ED none is a surrogate, after
// F4 none lies above U+10FFFF. The rules are built by hand, as the parser
// refuses such bounds.
TEST(GrammarUtf8, PartialCharactersFollowTheDecodersLimits) {
    struct partial_case {
        const char* piece;
        uint32_t lo, hi;
        bool admitted;
    };
    const partial_case cases[] = {
        {"\xed", 0xD800, 0xDFFF, false},   {"\xed", 0xD7FF, 0xD7FF, true},
        {"\xed", 0xE000, 0xE000, false},   {"\xed\x9f", 0xD7C0, 0xD7FF, true},
        {"\xf4", 0x110000, 0x1FFFFF, false}, {"\xf4", 0x10FFFF, 0x10FFFF, true},
        {"\xf4\x8f", 0x10F000, 0x10FFFF, true}, {"\xe0", 0x800, 0x800, true},
    };
    for (const partial_case& c : cases) {
        for (bool single : {true, false}) {
            murel_grammar_rules rules(1);
            if (single) {
                rules[0] = {{MUREL_GRETYPE_CHAR, c.hi}, {MUREL_GRETYPE_END, 0}};
                if (c.lo != c.hi) continue;
            } else {
                rules[0] = {{MUREL_GRETYPE_CHAR, c.lo}, {MUREL_GRETYPE_CHAR_RNG_UPPER, c.hi}, {MUREL_GRETYPE_END, 0}};
            }
            const murel_grammar_stacks stacks = {{rules[0].data()}};
            const auto decoded = murel_grammar_decode_utf8(c.piece, {0, 0});
            ASSERT_GT(decoded.second.n_remain, 0) << c.piece;
            const std::vector<murel_grammar_candidate> cands = {
                {0, decoded.first.data(), decoded.second, 1, false}};
            const bool rejected = murel_grammar_reject_candidates(rules, stacks, cands).size() == 1;
            EXPECT_EQ(!rejected, c.admitted) << std::hex << c.lo << "-" << c.hi << (single ? " single" : " range");
        }
    }
}

TEST_F(GrammarMatch, TokenElements) {
    const murel_token tool = id("<tool>");
    const std::string g = "root ::= \"a\" \"b\" | \"c\" <[" + std::to_string(id("b")) + "]> | <[" +
                          std::to_string(tool) + "]> \"x\"";
    sampler_ptr s(make(g));
    EXPECT_EQ(allowed(s.s), (S{"a", "ab", "c", "<tool>"}));
    accept(s.s, "a");
    EXPECT_EQ(allowed(s.s), S{});  // b is named as a token: its text never matches "b"
    sampler_ptr t(make(g));
    accept(t.s, "c");
    EXPECT_EQ(allowed(t.s), (S{"b"}));
    sampler_ptr u(make(g));
    accept(u.s, "<tool>");
    EXPECT_EQ(allowed(u.s), (S{"x"}));

    sampler_ptr n(make("root ::= !<[" + std::to_string(id("c")) + "]>"));
    S not_c = allowed(n.s);
    EXPECT_FALSE(not_c.count("c") || not_c.count("<eos>"));
    EXPECT_TRUE(not_c.count("a") && not_c.count("<tool>") && not_c.count("\xe2\x82"));
    EXPECT_EQ(not_c.size(), v.pieces.size() - 5);  // c, <eos>, the two lone continuation bytes, the empty piece
}

// A token element names an id, not text: a token with an empty piece is
// admitted where an element names it, as accept takes it, and refused where a
// character is expected.
TEST_F(GrammarMatch, NamedTokensWithEmptyPieces) {
    const murel_token empty = id("");
    const std::string g = "root ::= <[" + std::to_string(empty) + "]> \"a\" | \"b\" <[" + std::to_string(empty) + "]>";
    sampler_ptr s(make(g));
    ASSERT_NE(s.s, nullptr);
    EXPECT_EQ(allowed(s.s), (S{"", "b"}));
    murel_grammar* c = murel_grammar_clone(grammar_of(s.s));
    murel_grammar_accept(c, empty);  // accept takes it as apply admits it
    EXPECT_EQ(c->stacks.size(), 1u);
    murel_grammar_free(c);
    accept(s.s, "b");
    EXPECT_EQ(allowed(s.s), (S{""}));
    accept(s.s, "");
    EXPECT_EQ(allowed(s.s), (S{"<eos>"}));
    // an empty piece the grammar does not name stays masked
    sampler_ptr any(make("root ::= .* | <[" + std::to_string(id("x")) + "]>"));
    EXPECT_FALSE(allowed(any.s).count(""));
}

// The candidate rejection called directly with empty pieces: a token lead
// judges an empty piece by its id alone, at the first position as anywhere; a
// character lead lets an empty text through, as accept keeps that stack.
TEST(GrammarReject, EmptyPiecesAtTheFirstPosition) {
    test_vocab v;
    v.pieces = {"a", "", "", "<eos>"};
    v.eog = {3};
    const uint32_t none[] = {0};
    struct empty_case {
        const char* grammar;
        murel_token id;
        bool in_token_set;
        bool admitted;
    };
    const empty_case cases[] = {
        {"root ::= <[1]>", 2, false, false},  // a token lead that does not name it
        {"root ::= <[1]>", 1, true, true},    // one that does
        {"root ::= <[1]> | \"a\"", 2, false, true},  // the character lead keeps it
        {"root ::= <[1]> \"a\"", 2, false, false},
    };
    for (const empty_case& c : cases) {
        murel_grammar* g = murel_grammar_init_impl(test_vocab::ops(), v.handle(), c.grammar, "root", false, nullptr,
                                                   0, nullptr, 0);
        ASSERT_NE(g, nullptr) << c.grammar;
        const std::vector<murel_grammar_candidate> cands = {{0, none, {0, 0}, c.id, c.in_token_set}};
        const bool admitted = murel_grammar_reject_candidates(*g->rules, g->stacks, cands).empty();
        EXPECT_EQ(admitted, c.admitted) << c.grammar << " id " << c.id;
        murel_grammar* clone = murel_grammar_clone(g);
        bool takes = true;
        try {
            murel_grammar_accept_token(*clone, c.id, "");
        } catch (const std::runtime_error&) {
            takes = false;
        }
        EXPECT_EQ(takes, c.admitted) << c.grammar << " id " << c.id;
        murel_grammar_free(clone);
        murel_grammar_free(g);
    }
}

TEST_F(GrammarMatch, DeadEndsNeverAbort) {
    vocab_test::murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
    sampler_ptr s(make("root ::= \"ab\""));
    accept(s.s, "c");  // not admitted: reported, not thrown through the C entry point
    ASSERT_EQ(log.count("Unexpected empty grammar stack after accepting piece: c (2)"), 1u);
    EXPECT_EQ(allowed(s.s), S{});  // dead: nothing, not even the end, is admitted
    accept(s.s, "a");
    murel_sampler_reset(s.s);
    EXPECT_EQ(allowed(s.s), (S{"a", "ab"}));

    // the end of generation where the grammar does not offer it
    accept(s.s, "<eos>");
    EXPECT_EQ(log.count("Unexpected end-of-generation token 15"), 1u);
    EXPECT_EQ(allowed(s.s), (S{"a", "ab"}));

    // ids outside the vocabulary: the vocabulary's range error reaches the
    // caller of apply and of accept, and the grammar stays as it was
    for (murel_token bad : {-3, 999}) {
        std::vector<murel_token_data> data = {{0, 1.0f, 0}, {bad, 1.0f, 0}};
        murel_token_data_array arr = {data.data(), data.size(), -1, false};
        EXPECT_THROW(murel_grammar_apply(grammar_of(s.s), &arr), std::out_of_range) << bad;
        EXPECT_THROW(murel_grammar_accept(grammar_of(s.s), bad), std::out_of_range) << bad;
    }
    std::vector<murel_token_data> data = {{0, 1.0f, 0.5f}, {999, 1.0f, 0.5f}};
    murel_token_data_array arr = {data.data(), data.size(), -1, false};
    murel_sampler_apply(s.s, &arr);
    EXPECT_EQ(log.count("murel_sampler_apply: grammar: vector::_M_range_check"), 1u);
    EXPECT_EQ(data[0].logit, -INFINITY);
    EXPECT_EQ(allowed(s.s), (S{"a", "ab"}));

    // Behind the x only rules that begin no text: apply refuses the x, as
    // accept does, instead of finding no stack to go on with.
    sampler_ptr d(make("root ::= \"x\" a | \"y\"\na ::= n b\nb ::= n a\nn ::= m\nm ::= \"\""));
    ASSERT_NE(d.s, nullptr);
    EXPECT_EQ(allowed(d.s), (S{"y"}));
}

TEST_F(GrammarMatch, RunawayAmbiguityIsRefused) {
    // every further + doubles the ways to split a run of a's
    vocab_test::murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
    sampler_ptr s(make("root ::= \"a\"++++++++++++++++++++++ \"b\""));
    ASSERT_NE(s.s, nullptr);
    for (int i = 0; i < 40 && log.lines.empty(); i++) {
        allowed(s.s);
        if (log.lines.empty()) accept(s.s, "a");
    }
    EXPECT_EQ(log.count("grammar too ambiguous: more than 65536 parse stacks"), 1u);
    // a handful of repeats stays usable
    sampler_ptr fine(make("root ::= \"a\"+++ \"b\""));
    for (int i = 0; i < 10; i++) accept(fine.s, "a");
    EXPECT_EQ(allowed(fine.s), (S{"a", "ab", "b"}));
}

// Past its work limit the grammar cannot say which candidates it allows: the
// row is left with none, so a chain after it selects nothing, where the
// candidates used to stay unmasked and sampling went on without the grammar.
// Only the candidates that go on with more a's are offered: each of them
// passes the limit, so none is left and the grammar says why.
TEST_F(GrammarMatch, AGrammarPastItsWorkLimitLeavesNoCandidate) {
    vocab_test::murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
    murel_sampler* chain = murel_sampler_chain_init(murel_sampler_chain_default_params());
    murel_sampler_chain_add(chain, make("root ::= \"a\"++++++++++++++++++++++ \"b\""));
    murel_sampler_chain_add(chain, murel_sampler_init_greedy());
    sampler_ptr owner(chain);
    bool failed = false;
    for (int i = 0; i < 40 && !failed; i++) {
        std::vector<murel_token_data> data;
        for (const char* t : {"a", "ab", "abc", "c"}) data.push_back({id(t), 1.0f, 0.5f});
        murel_token_data_array arr = {data.data(), data.size(), -1, false};
        murel_sampler_apply(chain, &arr);
        failed = log.count("grammar too ambiguous") > 0;
        if (!failed) {
            ASSERT_GE(arr.selected, 0) << "step " << i;
            ASSERT_TRUE(log.lines.empty()) << "the limit fired while accepting, step " << i;
            murel_sampler_accept(chain, id("a"));
            continue;
        }
        EXPECT_EQ(arr.selected, -1);
        for (const murel_token_data& d : data) {
            EXPECT_EQ(d.logit, -INFINITY) << v.pieces[static_cast<size_t>(d.id)];
            EXPECT_EQ(d.p, 0.0f);
        }
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(log.count("murel_sampler_apply: chain: grammar too ambiguous: more than 65536 parse stacks"), 1u);
}

// The limit firing while a token is accepted spends the grammar: the stacks
// are not left one token behind the text, where the next apply would admit
// what followed the earlier text and a further token would be matched there.
TEST_F(GrammarMatch, AGrammarPastItsWorkLimitOnAcceptIsSpent) {
    vocab_test::murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
    murel_sampler* chain = murel_sampler_chain_init(murel_sampler_chain_default_params());
    murel_sampler_chain_add(chain, make("root ::= \"a\"++++++++++++++++++++++ \"b\""));
    murel_sampler_chain_add(chain, murel_sampler_init_greedy());
    sampler_ptr owner(chain);
    auto all = [&log]() {
        std::string s;
        for (const std::string& l : log.lines) s += l;
        return s;
    };
    int n = 0;
    while (n < 40 && log.lines.empty()) {
        murel_sampler_accept(chain, id("a"));
        n++;
    }
    ASSERT_EQ(log.count("murel_sampler_accept: chain: grammar too ambiguous: more than 65536 parse stacks after "
                        "accepting piece: a (0)"),
              1u)
        << all();
    ASSERT_GT(n, 1);
    EXPECT_TRUE(grammar_of(murel_sampler_chain_get(chain, 0))->stacks.empty());
    auto apply_leaves_none = [&]() {
        std::vector<murel_token_data> data;
        for (size_t t = 0; t < v.pieces.size(); t++) data.push_back({static_cast<murel_token>(t), 1.0f, 0.5f});
        murel_token_data_array arr = {data.data(), data.size(), -1, false};
        murel_sampler_apply(chain, &arr);
        EXPECT_EQ(arr.selected, -1);
        for (const murel_token_data& d : data) EXPECT_EQ(d.logit, -INFINITY) << v.pieces[static_cast<size_t>(d.id)];
    };
    apply_leaves_none();
    // the text's end no longer completes a parse that lags behind it
    murel_sampler_accept(chain, id("b"));
    EXPECT_EQ(log.count("Unexpected empty grammar stack after accepting piece: b (1)"), 1u) << all();
    apply_leaves_none();
    // a reset makes it whole again
    murel_sampler_reset(chain);
    EXPECT_EQ(allowed(chain), (S{"a", "ab"}));
}

// Long words that end in a character the grammar refuses: the same stacks are
// reached along two paths at every letter, and walking each path on its own to
// find that no path takes the piece doubled the work per letter and gave up.
TEST(GrammarApply, LongPiecesOfAWordListGrammar) {
    test_vocab v;
    v.pieces = {std::string(15, 'a') + ".", ".", std::string(24, 'b') + " ", std::string(20, 'a') + "c", "ab", "<eos>"};
    v.eog = {5};
    murel_grammar* g = murel_grammar_init_impl(test_vocab::ops(), v.handle(), "root ::= ( [ab]+ \" \"? )*", "root",
                                               false, nullptr, 0, nullptr, 0);
    ASSERT_NE(g, nullptr);
    expect_apply_matches_accept(g, v, "start");
    murel_grammar_accept(g, 2);
    expect_apply_matches_accept(g, v, "after a word");
    murel_grammar_free(g);
}

// Near the work limit: after "bbbba" the stacks are many, three-letter pieces
// grow them past what the per-path walk allowed though accept takes them, and
// "bbbb" passes the limit on accept; apply admits exactly what accept takes.
TEST(GrammarApply, AdmitsWhatAcceptTakesNearTheWorkLimit) {
    test_vocab v;
    for (const char* p : {"a", "b", "aa", "ab", "ba", "bb", "aaa", "aab", "aba", "abb", "baa", "bab", "bba", "bbb",
                          "aaaa", "abbb", "bbbb"}) {
        v.pieces.push_back(p);
    }
    v.pieces.push_back("<eos>");
    v.eog = {static_cast<murel_token>(v.pieces.size() - 1)};
    murel_grammar* g = murel_grammar_init_impl(test_vocab::ops(), v.handle(),
                                               "root ::= ra \"a\" | [ab] root root | ra ra\n"
                                               "ra ::= rb | \"b\" root\n"
                                               "rb ::= \"\" | \"a\"",
                                               "root", false, nullptr, 0, nullptr, 0);
    ASSERT_NE(g, nullptr);
    std::string text;
    for (const char* p : {"b", "b", "b", "b", "a"}) {
        murel_grammar_accept(g, v.id_of(p));
        text += p;
        if (text.size() >= 4) expect_apply_matches_accept(g, v, "after " + text);
    }
    murel_grammar_free(g);
}

TEST_F(GrammarMatch, NestedOptionalRepeatsMatchTheirPlainForm) {
    // nested optional a's reach the same stacks along many paths; the allowed
    // sets must be those of the plain count
    sampler_ptr nested(make("root ::= ((\"a\"?){3} {3} {12} .)"));
    sampler_ptr plain(make("root ::= \"a\"{0,108} ."));
    ASSERT_NE(nested.s, nullptr);
    ASSERT_NE(plain.s, nullptr);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(allowed(nested.s), allowed(plain.s)) << "after " << i << " a's";
        accept(nested.s, "a");
        accept(plain.s, "a");
    }
    accept(nested.s, "ab");
    accept(plain.s, "ab");
    EXPECT_EQ(allowed(nested.s), (S{"<eos>"}));
    EXPECT_EQ(allowed(plain.s), (S{"<eos>"}));
}

TEST_F(GrammarMatch, CloneFollowsThenDiverges) {
    sampler_ptr s(make("root ::= (\"a\" | \"b\")* \"c\""));
    accept(s.s, "a");
    sampler_ptr c(murel_sampler_clone(s.s));
    EXPECT_EQ(allowed(s.s), allowed(c.s));
    accept(s.s, "c");
    EXPECT_EQ(allowed(s.s), (S{"<eos>"}));
    EXPECT_TRUE(allowed(c.s).count("b"));
}

TEST_F(GrammarMatch, EmptyAndBrokenTexts) {
    sampler_ptr empty(murel_sampler_grammar_create(test_vocab::ops(), v.handle(), "", "root", false, nullptr, 0,
                                                   nullptr, 0));
    ASSERT_NE(empty.s, nullptr);
    EXPECT_EQ(allowed(empty.s).size(), v.pieces.size());
    accept(empty.s, "c");
    sampler_ptr ec(murel_sampler_clone(empty.s));
    murel_sampler_reset(ec.s);
    EXPECT_EQ(allowed(ec.s).size(), v.pieces.size());
    testing::internal::CaptureStderr();
    murel_sampler* bad = make("root ::= (");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(bad, nullptr);
    EXPECT_EQ(make("root ::= \"a\"", {"("}, {}, true), nullptr);  // invalid pattern: no sampler
}

// ---- lazy triggers ----

TEST_F(GrammarMatch, TriggerToken) {
    sampler_ptr s(make("root ::= \"<tool>\" \"x\" | <[21]> \"y\"", {}, {id("<tool>")}, true));
    EXPECT_EQ(allowed(s.s).size(), v.pieces.size());  // waiting: inert
    accept(s.s, "abc");
    accept(s.s, "<eos>");  // buffered, not tested
    EXPECT_EQ(allowed(s.s).size(), v.pieces.size());
    accept(s.s, "<tool>");
    EXPECT_EQ(allowed(s.s), (S{"y"}));
    // a reset waits again
    murel_sampler_reset(s.s);
    EXPECT_EQ(allowed(s.s).size(), v.pieces.size());
    EXPECT_TRUE(grammar_of(s.s)->awaiting_trigger);
}

TEST_F(GrammarMatch, TriggerPatterns) {
    const std::string g = "root ::= \"{\" [a-z\"]* \"}\"";
    // the capture group starts inside the buffered token "c{": only "{" is fed
    test_vocab w = make_vocab();
    w.pieces.push_back("c{");
    v = w;
    sampler_ptr s(make(g, {"[\\s\\S]*?(\\{)"}, {}, true));
    accept(s.s, "ab");
    accept(s.s, "c{");
    EXPECT_FALSE(grammar_of(s.s)->awaiting_trigger);
    EXPECT_TRUE(allowed(s.s).count("}"));
    EXPECT_FALSE(allowed(s.s).count("{"));

    // without groups the whole match is fed
    sampler_ptr m(make(g, {"\\{a"}, {}, true));
    accept(m.s, "b");
    accept(m.s, "{");
    EXPECT_TRUE(grammar_of(m.s)->awaiting_trigger);
    accept(m.s, "ab");  // "b{ab": match at 1, "{" then "ab"
    EXPECT_FALSE(grammar_of(m.s)->awaiting_trigger);
    EXPECT_TRUE(allowed(m.s).count("}"));

    // anchored on both ends: a match of a part does not fire
    sampler_ptr a(make(g, {"^\\{$"}, {}, true));
    accept(a.s, "b");
    accept(a.s, "{");
    EXPECT_TRUE(grammar_of(a.s)->awaiting_trigger);
}

TEST_F(GrammarMatch, TriggerPatternOrder) {
    const std::string g = "root ::= [a-z{]*";
    sampler_ptr f(make(g, {"(\\{)", "(b)"}, {}, true));
    accept(f.s, "a");
    EXPECT_TRUE(grammar_of(f.s)->awaiting_trigger);
    accept(f.s, "b");  // only the second pattern matches
    EXPECT_FALSE(grammar_of(f.s)->awaiting_trigger);
    // both match the same buffer: the first decides what is fed
    test_vocab w = make_vocab();
    w.pieces.push_back("c{");
    v = w;
    vocab_test::murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
    sampler_ptr first(make("root ::= \"{\" [a-z]*", {"(\\{)", "(c)"}, {}, true));
    accept(first.s, "c{");
    EXPECT_FALSE(grammar_of(first.s)->awaiting_trigger);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(allowed(first.s).count("a"));
    sampler_ptr second(make("root ::= \"{\" [a-z]*", {"(c)", "(\\{)"}, {}, true));
    accept(second.s, "c{");  // "c{" is fed and refused
    EXPECT_EQ(log.count("Unexpected empty grammar stack"), 1u);
}

// ---- over the model's vocabulary ----

TEST(GrammarModelVocab, SamplerOverALoadedVocabulary) {
    vocab_test::bpe_file b;
    for (const char* t : {"a", "b", "c", "ab"}) b.add(t);
    const int32_t tool = b.add("<|tool|>", 3);
    const int32_t end = b.add("<|end|>", 3);
    b.merges = {"a b"};
    b.set("tokenizer.ovra.eos_token_id", static_cast<uint32_t>(end));
    auto vocab = vocab_test::load(b);
    sampler_ptr s(murel_sampler_init_grammar(vocab.get(), "root ::= \"ab\"+ <|tool|>", "root"));
    ASSERT_NE(s.s, nullptr);
    auto allowed = [&]() {
        std::vector<murel_token_data> data;
        for (int32_t i = 0; i < murel_vocab_n_tokens(vocab.get()); i++) data.push_back({i, 0.0f, 0.0f});
        murel_token_data_array arr = {data.data(), data.size(), -1, false};
        murel_sampler_apply(s.s, &arr);
        std::set<murel_token> out;
        for (const auto& d : data) {
            if (d.logit != -INFINITY) out.insert(d.id);
        }
        return out;
    };
    EXPECT_EQ(allowed(), (std::set<murel_token>{0, 3}));
    murel_sampler_accept(s.s, 3);
    EXPECT_EQ(allowed(), (std::set<murel_token>{0, 3, tool}));
    murel_sampler_accept(s.s, tool);
    EXPECT_EQ(allowed(), (std::set<murel_token>{end}));  // done: only the end remains
    murel_sampler_accept(s.s, end);
    // a token written by text must be exactly one token
    testing::internal::CaptureStderr();
    EXPECT_EQ(murel_sampler_init_grammar(vocab.get(), "root ::= <abc>", "root"), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("invalid token '<abc>'"), std::string::npos);
}

}  // namespace

namespace {

// A model file without tokenizer data holds placeholder tokens: each has an
// empty piece, so apply masks them as any empty piece, accept takes those
// that a token element names, and DRY and penalties run over them.
TEST(GrammarModelVocab, PlaceholderTokensHaveEmptyPieces) {
    okto_writer::file f;
    f.set("general.architecture", "murel").set("tokenizer.ovra.model", "none").set("murel.vocab_size", uint32_t(16));
    auto vocab = vocab_test::load(f);
    ASSERT_EQ(murel_vocab_n_tokens(vocab.get()), 16);
    vocab_test::murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
    sampler_ptr s(murel_sampler_init_grammar(vocab.get(), "root ::= <[5]> \"x\"", "root"));
    ASSERT_NE(s.s, nullptr);
    std::vector<murel_token_data> data;
    auto admitted = [&](murel_sampler* smp) {
        data.clear();
        for (int32_t i = 0; i < 16; i++) data.push_back({i, 1.0f, 0.0f});
        murel_token_data_array a = {data.data(), data.size(), -1, false};
        murel_sampler_apply(smp, &a);
        std::set<murel_token> out;
        for (const murel_token_data& d : data) {
            if (d.logit != -INFINITY) out.insert(d.id);
        }
        return out;
    };
    EXPECT_EQ(admitted(s.s), std::set<murel_token>{5});  // named: its empty piece does not mask it
    murel_sampler_accept(s.s, 5);
    EXPECT_EQ(admitted(s.s), std::set<murel_token>{});  // the x: no placeholder has text
    murel_sampler_accept(s.s, 6);  // no text: the x is still to come
    EXPECT_TRUE(log.lines.empty()) << log.lines.front();
    const murel_grammar* g = murel_sampler_grammar_get(s.s);
    ASSERT_EQ(g->stacks.size(), 1u);
    ASSERT_FALSE(g->stacks[0].empty());
    EXPECT_EQ(g->stacks[0].back()->type, MUREL_GRETYPE_CHAR);
    EXPECT_EQ(g->stacks[0].back()->value, uint32_t('x'));
    murel_sampler_reset(s.s);
    murel_sampler_accept(s.s, 7);  // not the token the grammar names
    EXPECT_EQ(log.count("Unexpected empty grammar stack after accepting piece:  (7)"), 1u);

    // apply admits what accept takes, token elements in a row
    sampler_ptr two(murel_sampler_init_grammar(vocab.get(), "root ::= <[5]> <[7-9]>", "root"));
    ASSERT_NE(two.s, nullptr);
    EXPECT_EQ(admitted(two.s), std::set<murel_token>{5});
    murel_sampler_accept(two.s, 5);
    EXPECT_EQ(admitted(two.s), (std::set<murel_token>{7, 8, 9}));
    murel_sampler_accept(two.s, 8);
    EXPECT_TRUE(log.lines.size() == 1) << log.lines.back();

    // a token written by its text needs a tokenizer: refused, not ended
    for (const char* model : {"none", "no_vocab"}) {
        okto_writer::file pf;
        pf.set("general.architecture", "murel").set("tokenizer.ovra.model", model);
        if (std::string(model) == "none") pf.set("murel.vocab_size", uint32_t(1000));
        auto pv = vocab_test::load(pf);
        testing::internal::CaptureStderr();
        EXPECT_EQ(murel_sampler_init_grammar(pv.get(), "root ::= <foo>", "root"), nullptr) << model;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("no vocab to parse token at <foo>"), std::string::npos) << model << ": " << err;
    }

    const char* breakers[] = {"\n", ":"};
    murel_sampler* chain = murel_sampler_chain_init(murel_sampler_chain_default_params());
    murel_sampler_chain_add(chain, murel_sampler_init_penalties(16, 64, 1.0f, 0.0f, 0.5f));
    murel_sampler_chain_add(chain, murel_sampler_init_dry(vocab.get(), 1.0f, 2.0f, 2, 32, breakers, 2));
    sampler_ptr owner(chain);
    for (murel_token t : {0, 1, 2, 0, 1, 2}) murel_sampler_accept(chain, t);
    data.clear();
    for (int32_t i = 0; i < 16; i++) data.push_back({i, 0.0f, 0.0f});
    murel_token_data_array arr = {data.data(), data.size(), -1, false};
    murel_sampler_apply(chain, &arr);
    EXPECT_FLOAT_EQ(data[0].logit, -2.5f);  // presence 0.5, and 2^(3 - 2) for repeating 0 1 2 0
    EXPECT_FLOAT_EQ(data[1].logit, -0.5f);
    EXPECT_EQ(data[3].logit, 0.0f);
}

TEST(GrammarModelVocab, DryBreakersAndInfillOverALoadedVocabulary) {
    vocab_test::bpe_file b;
    const int32_t a = b.add("a");
    const int32_t bb = b.add("b");
    const int32_t colon = b.add(":");
    const int32_t nl = b.add(vocab_test::bl("\n"));
    const int32_t end = b.add("<|end|>", 3);
    b.set("tokenizer.ovra.eos_token_id", static_cast<uint32_t>(end));
    auto vocab = vocab_test::load(b);
    const char* breakers[] = {":\n"};
    sampler_ptr dry(murel_sampler_init_dry(vocab.get(), 1.0f, 2.0f, 2, 32, breakers, 1));
    ASSERT_STREQ(murel_sampler_name(dry.s), "dry");
    auto run = [&](std::initializer_list<murel_token> hist) {
        murel_sampler_reset(dry.s);
        for (murel_token t : hist) murel_sampler_accept(dry.s, t);
        std::vector<murel_token_data> data;
        for (int32_t i = 0; i < murel_vocab_n_tokens(vocab.get()); i++) data.push_back({i, 0.0f, 0.0f});
        murel_token_data_array arr = {data.data(), data.size(), -1, false};
        murel_sampler_apply(dry.s, &arr);
        return data[static_cast<size_t>(a)].logit;
    };
    EXPECT_EQ(run({a, bb, colon, nl, a, bb, colon, nl}), 0.0f);  // ends with the breaker ":" "\n"
    EXPECT_FLOAT_EQ(run({a, bb, colon, a, bb, colon}), -2.0f);

    sampler_ptr infill(murel_sampler_init_infill(vocab.get()));
    std::vector<murel_token_data> data = {{a, 0.0f, 0}, {bb, -9.0f, 0}, {end, 2.0f, 0}};
    murel_token_data_array arr = {data.data(), data.size(), -1, false};
    murel_sampler_apply(infill.s, &arr);
    ASSERT_EQ(arr.size, 1u);  // a strong end of generation
    EXPECT_EQ(arr.data[0].id, end);
}

}  // namespace
