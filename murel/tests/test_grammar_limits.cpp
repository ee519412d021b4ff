// The work and memory limits of one accept and of one apply: grammars whose
// stacks multiply or deepen, over a small generated vocabulary whose distinct
// characters show how the work grows (counted, not timed).
#include <gtest/gtest.h>

#include "murel-grammar.h"
#include "support/test-vocab.h"

#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The limits the messages name.
constexpr size_t k_token_work = size_t(1) << 22;
constexpr size_t k_apply_work = size_t(1) << 24;

std::string utf8_of(uint32_t c) {
    std::string s;
    if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
    } else {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    s += static_cast<char>(0x80 | (c & 0x3F));
    return s;
}

// Runs of spaces, the letters b and c and words of them, ASCII letters, and
// n_wide pieces of one letter each from outside ASCII, every one distinct.
test_vocab make_vocab(size_t n_wide) {
    test_vocab v;
    for (size_t k = 1; k <= 16; k++) v.pieces.push_back(std::string(k, ' '));
    for (const char* p : {"b", "c", "bc", "cb", "bb", "cc", " b", " c", "bcb", "a", "aa", "x", "hello", " the"}) {
        v.pieces.push_back(p);
    }
    for (size_t i = 0; i < n_wide; i++) v.pieces.push_back(utf8_of(static_cast<uint32_t>(0x400 + i)));
    v.pieces.push_back("<eos>");
    v.eog = {static_cast<murel_token>(v.pieces.size() - 1)};
    return v;
}

struct grammar_ptr {
    explicit grammar_ptr(murel_grammar* g) : g(g) {}
    ~grammar_ptr() { murel_grammar_free(g); }
    grammar_ptr(const grammar_ptr&) = delete;
    grammar_ptr& operator=(const grammar_ptr&) = delete;
    murel_grammar* g;
};

murel_grammar* load(const test_vocab& v, const std::string& text) {
    return murel_grammar_init_impl(test_vocab::ops(), v.handle(), text.c_str(), "root", false, nullptr, 0, nullptr, 0);
}

// The rejection of apply over every piece but the end: the work it reports,
// and which pieces it admits.
struct verdict {
    size_t work = 0;
    std::set<murel_token> admitted;
};

verdict reject_all(const murel_grammar& g, const test_vocab& v) {
    std::vector<std::vector<uint32_t>> texts;
    std::vector<murel_grammar_candidate> cands;
    for (size_t i = 0; i + 1 < v.pieces.size(); i++) {
        auto d = murel_grammar_decode_utf8(v.pieces[i], g.partial_utf8);
        texts.push_back(std::move(d.first));
        cands.push_back({i, nullptr, d.second, static_cast<murel_token>(i), false});
    }
    for (size_t i = 0; i < cands.size(); i++) cands[i].code_points = texts[i].data();
    verdict out;
    const auto rejected = murel_grammar_reject_candidates(*g.rules, g.stacks, cands, nullptr, &out.work);
    for (const murel_grammar_candidate& c : cands) out.admitted.insert(c.id);
    for (const murel_grammar_candidate& c : rejected) out.admitted.erase(c.id);
    return out;
}

// Whether accepting the piece on a clone succeeds.
bool accept_takes(const murel_grammar* g, murel_token t, std::string* error = nullptr) {
    grammar_ptr c(murel_grammar_clone(g));
    try {
        murel_grammar_accept(c.g, t);
    } catch (const std::runtime_error& e) {
        if (error) *error = e.what();
        return false;
    }
    return true;
}

const char* const k_spaces = "root ::= r\nr ::= \" \" r \"b\" | \" \" r \"c\" | \" \"";

// Each space doubles the ways the b's and c's can close. The work of one
// apply follows the distinct stack sets and the classes of characters their
// tops tell apart, not the vocabulary's distinct characters: a thousand more
// letters that no top names add only their own walks.
TEST(GrammarLimits, OneApplyFollowsTheGrammarNotTheVocabularysLetters) {
    const test_vocab narrow = make_vocab(40);
    const test_vocab wide = make_vocab(1040);
    grammar_ptr gn(load(narrow, k_spaces));
    grammar_ptr gw(load(wide, k_spaces));
    ASSERT_NE(gn.g, nullptr);
    ASSERT_NE(gw.g, nullptr);
    for (int n = 1; n <= 14; n++) {
        murel_grammar_accept(gn.g, narrow.id_of(" "));
        murel_grammar_accept(gw.g, wide.id_of(" "));
        if (n % 4 != 2) continue;
        const verdict vn = reject_all(*gn.g, narrow);
        const verdict vw = reject_all(*gw.g, wide);
        // each further letter costs its lookup and its walk of one step
        EXPECT_LE(vw.work, vn.work + 2 * 1000) << n << " spaces";
        EXPECT_LT(vw.work, k_apply_work);
        EXPECT_EQ(vw.admitted.size(), vn.admitted.size()) << n << " spaces";
        if (n < 14) {
            for (size_t i = 0; i + 1 < narrow.pieces.size(); i++) {
                const murel_token t = static_cast<murel_token>(i);
                EXPECT_EQ(vn.admitted.count(t) > 0, accept_takes(gn.g, t))
                    << n << " spaces: '" << narrow.pieces[i] << "'";
            }
        }
    }
}

// Fourteen spaces in one piece take what fourteen single spaces take: the
// state holds 57,344 stacks, and the limit counts the entries expanded, not
// the expansions, so a shallow state is not refused for a limit it is far
// from. Past the stacks' own limit the message names that limit.
TEST(GrammarLimits, AcceptNamesTheLimitItReached) {
    test_vocab v = make_vocab(0);
    v.pieces.insert(v.pieces.end() - 1, {std::string(14, ' '), std::string(40, ' ')});
    v.eog = {static_cast<murel_token>(v.pieces.size() - 1)};
    grammar_ptr start(load(v, k_spaces));
    ASSERT_NE(start.g, nullptr);
    grammar_ptr one(murel_grammar_clone(start.g));  // clones share the rules: their stacks compare
    grammar_ptr singly(murel_grammar_clone(start.g));
    murel_grammar_accept(one.g, v.id_of(std::string(14, ' ')));
    for (int i = 0; i < 14; i++) murel_grammar_accept(singly.g, v.id_of(" "));
    EXPECT_EQ(std::set<murel_grammar_stack>(one.g->stacks.begin(), one.g->stacks.end()),
              std::set<murel_grammar_stack>(singly.g->stacks.begin(), singly.g->stacks.end()));
    EXPECT_EQ(one.g->stacks.size(), 57344u);

    std::string err;
    EXPECT_FALSE(accept_takes(one.g, v.id_of(std::string(40, ' ')), &err));
    EXPECT_EQ(err, "grammar too ambiguous: more than 65536 parse stacks after accepting piece: " +
                       std::string(40, ' ') + " (" + std::to_string(v.id_of(std::string(40, ' '))) + ")");
    EXPECT_FALSE(reject_all(*one.g, v).admitted.count(v.id_of(std::string(40, ' '))));
}

std::string nested(int levels) {
    std::string g = "\"a\"";
    for (int i = 0; i < levels; i++) g = "( " + g + " )+";
    return "root ::= " + g;
}

// Nested repetitions: each level adds a stack, and each stack a level, so an
// accept's expansion copies about levels^3 / 2 entries. That is the work and
// the memory the token limit bounds; past it the grammar is refused by
// accept and by apply alike, with the limit's message.
TEST(GrammarLimits, DeepStacksAreBoundedByTheirEntries) {
    const test_vocab v = make_vocab(8);
    const murel_token a = v.id_of("a");
    const murel_token aa = v.id_of("aa");
    size_t last = 0;
    for (int levels : {10, 40, 80, 160, 250}) {
        grammar_ptr g(load(v, nested(levels)));
        ASSERT_NE(g.g, nullptr) << levels;
        std::string err;
        const bool takes = accept_takes(g.g, a, &err);
        const verdict r = reject_all(*g.g, v);
        EXPECT_EQ(r.admitted.count(a) > 0, takes) << levels;
        EXPECT_LE(r.work, k_apply_work) << levels;
        EXPECT_EQ(takes, levels < 250) << levels;  // 250 levels copy about 7.8 million entries
        if (takes) {
            EXPECT_GT(r.work, last) << levels << " levels";
            last = r.work;
            grammar_ptr after(murel_grammar_clone(g.g));
            murel_grammar_accept(after.g, a);
            size_t entries = 0;
            for (const murel_grammar_stack& s : after.g->stacks) entries += s.size();
            EXPECT_LE(entries, k_token_work) << levels;
            EXPECT_EQ(reject_all(*after.g, v).admitted.count(aa) > 0, accept_takes(after.g, aa)) << levels;
        } else {
            EXPECT_EQ(err, "grammar too ambiguous: more than 4194304 stack entries expanded for one token after "
                           "accepting piece: a (" + std::to_string(a) + ")")
                << levels;
            // nothing is left: apply names the same limit
            std::vector<murel_token_data> data;
            for (size_t i = 0; i < v.pieces.size(); i++) data.push_back({static_cast<murel_token>(i), 0.0f, 0.0f});
            murel_token_data_array arr = {data.data(), data.size(), -1, false};
            std::string apply_err;
            try {
                murel_grammar_apply(g.g, &arr);
            } catch (const std::runtime_error& e) {
                apply_err = e.what();
            }
            EXPECT_EQ(apply_err, "grammar too ambiguous: more than 4194304 stack entries expanded for one token");
        }
        std::printf("%d levels: apply work %zu, accept %s\n", levels, r.work, takes ? "takes a" : err.c_str());
    }
}

// Twenty-six letters at the foot of 160 nested repetitions: each letter is a
// class of its own, each step expands about two million entries, within the
// limit of one token, but together past the limit of one apply. Apply then
// refuses the grammar at once, with that limit's message, where it used to
// spend seconds; over four letters it admits what accept takes.
TEST(GrammarLimits, OneApplyPastItsLimitIsRefusedAtOnce) {
    std::string letters = "\"a\"";
    for (char c = 'b'; c <= 'z'; c++) letters += std::string(" | \"") + c + "\"";
    std::string g = "( " + letters + " )";
    for (int i = 0; i < 160; i++) g = "( " + g + " )+";
    test_vocab v;
    for (char c = 'a'; c <= 'z'; c++) v.pieces.push_back(std::string(1, c));
    v.pieces.push_back("<eos>");
    v.eog = {26};
    grammar_ptr all(load(v, "root ::= " + g));
    ASSERT_NE(all.g, nullptr);
    std::vector<murel_token_data> data;
    for (int32_t i = 0; i < 27; i++) data.push_back({i, 0.0f, 0.0f});
    murel_token_data_array arr = {data.data(), data.size(), -1, false};
    std::string err;
    try {
        murel_grammar_apply(all.g, &arr);
    } catch (const std::runtime_error& e) {
        err = e.what();
    }
    EXPECT_EQ(err, "grammar too ambiguous: more than 16777216 stack entries examined in one apply");
    EXPECT_TRUE(accept_takes(all.g, 0));  // each letter alone is within the limit of a token

    test_vocab four;
    four.pieces = {"a", "b", "c", "d", "<eos>"};
    four.eog = {4};
    grammar_ptr few(load(four, "root ::= " + g));
    ASSERT_NE(few.g, nullptr);
    const verdict r = reject_all(*few.g, four);
    EXPECT_EQ(r.admitted, (std::set<murel_token>{0, 1, 2, 3}));
    EXPECT_GT(r.work, k_apply_work / 4);
    EXPECT_LE(r.work, k_apply_work);
}

// A negated token element admits pieces that are no token of the grammar, so
// one candidate can move both a token lead and its characters: on accept both
// moves spend one token's limit. Each of the two deep closings below fits in
// it alone (about 2.8 million entries each); together they pass it, and apply
// then refuses what accept refuses.
TEST(GrammarLimits, TokenAndCharacterMovesShareOneTokensLimit) {
    test_vocab v;
    v.pieces = {"b", "c", "x", "<eos>"};
    v.eog = {3};
    const std::string token_path = "tok ::= " + nested(200).substr(9);
    std::string tok = token_path;
    tok.replace(tok.find("\"a\""), 3, "!<[2]>");
    const std::string chr = "chr ::= " + nested(200).substr(9);
    std::string chr_b = chr;
    chr_b.replace(chr_b.find("\"a\""), 3, "\"b\"");
    struct limit_case {
        std::string root;
        std::set<murel_token> admitted;
    };
    const limit_case cases[] = {
        {"root ::= tok", {0, 1}},        // b and c by the token lead alone
        {"root ::= chr", {0}},           // b by its characters alone
        {"root ::= tok | chr", {1}},     // b by both: past the limit; c by the token lead
    };
    for (const limit_case& c : cases) {
        grammar_ptr g(load(v, c.root + "\n" + tok + "\n" + chr_b));
        ASSERT_NE(g.g, nullptr) << c.root;
        const verdict r = reject_all(*g.g, v);
        EXPECT_EQ(r.admitted, c.admitted) << c.root;
        for (murel_token t : {0, 1, 2}) {
            std::string err;
            EXPECT_EQ(accept_takes(g.g, t, &err), c.admitted.count(t) > 0) << c.root << ": " << v.pieces[t];
            if (c.admitted.count(t) == 0 && t == 0) {
                EXPECT_NE(err.find("stack entries expanded for one token"), std::string::npos) << err;
            }
        }
    }
}

}  // namespace
