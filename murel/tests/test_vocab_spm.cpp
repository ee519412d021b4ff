// SentencePiece vocabularies: score-ordered merges, ties, stale candidates,
// the byte fallback and the space-marker rules of the tokenize entry.
#include "vocab_test_util.h"

#include <gtest/gtest.h>

using namespace vocab_test;

namespace {

const std::string M = "\xE2\x96\x81";  // the space marker

// <unk> <s> </s>, then the given tokens (text, score); no space prefix unless asked.
scored_file spm(const std::vector<std::pair<std::string, float>>& tokens, bool space_prefix = false) {
    scored_file f("murel");
    f.add("<unk>", 0.0f, 2);
    f.add("<s>", 0.0f, 3);
    f.add("</s>", 0.0f, 3);
    for (const auto& t : tokens) f.add(t.first, t.second);
    f.set("tokenizer.ovra.add_space_prefix", space_prefix);
    return f;
}

void add_byte_tokens(scored_file& f, std::initializer_list<int> bytes) {
    for (int b : bytes) f.add(murel_format("<0x%02X>", b), 0.0f, 6);
}

TEST(VocabSpm, MergesByScoreLeftmostOnTiesAndSkipsStaleCandidates) {
    struct row {
        const char* name;
        std::vector<std::pair<std::string, float>> tokens;
        std::string text;
        std::vector<std::string> expected;
    };
    const std::vector<row> rows = {
        // The marker pair scores best, then the merged pair forms the whole word.
        {"best score first", {{M, -5}, {"a", -5}, {"b", -5}, {M + "a", -1}, {"ab", -2}, {M + "ab", -3}}, M + "ab",
         {M + "ab"}},
        {"equal scores merge leftmost", {{"a", -1}, {"aa", -1}}, "aaa", {"aa", "a"}},
        {"and again on the rest", {{"a", -1}, {"aa", -1}}, "aaaa", {"aa", "aa"}},
        // b+c wins; the queued a+b is stale afterwards and a+bc is no token.
        {"stale candidates are skipped", {{"a", -5}, {"b", -5}, {"c", -5}, {"ab", -2}, {"bc", -1}}, "abc",
         {"a", "bc"}},
        {"higher score beats position", {{"a", -5}, {"b", -5}, {"c", -5}, {"ab", -2}, {"bc", -1}, {"abc", -9}}, "abc",
         {"abc"}},
    };
    for (const row& r : rows) {
        auto v = load(spm(r.tokens));
        EXPECT_EQ(v->tokenize_to_vector(r.text, false, false), ids_of(*v, r.expected)) << r.name;
    }
}

TEST(VocabSpm, CharactersWithoutTokenFallBackToByteTokens) {
    scored_file f = spm({{"a", -1}});
    add_byte_tokens(f, {0x0A, 0xE4, 0xB8, 0x80});
    auto v = load(f);
    EXPECT_EQ(v->token_nl(), v->text_to_token("<0x0A>"));
    EXPECT_EQ(v->tokenize_to_vector("a\xE4\xB8\x80", false, false),
              ids_of(*v, {"a", "<0xE4>", "<0xB8>", "<0x80>"}));
    // An incomplete sequence at the end is one short symbol of its bytes.
    EXPECT_EQ(v->tokenize_to_vector("a\xE4\xB8", false, false), ids_of(*v, {"a", "<0xE4>", "<0xB8>"}));
    EXPECT_TRUE(v->tokenize_to_vector("", false, false).empty());

    // A byte without byte token is an error of the call, not a stop.
    EXPECT_THROW(v->tokenize_to_vector("z", false, false), std::out_of_range);
    murel_token out[8];
    EXPECT_EQ(murel_tokenize(v.get(), "z", 1, out, 8, false, false), MUREL_TEXT_FAILED);
}

TEST(VocabSpm, SpacePrefixAndSchemeAroundSpecialTokens) {
    scored_file f = spm({{M, -9}, {"h", -9}, {"i", -9}, {M + "hi", -1}, {"hi", -2}}, true);
    const int32_t ctl = f.add("<c>", 0.0f, 3);
    auto never = load(f);
    // Spaces become markers and every raw fragment gets one in front.
    EXPECT_EQ(never->tokenize_to_vector("hi<c>hi", false, true),
              (std::vector<murel_token>{never->text_to_token(M + "hi"), ctl, never->text_to_token(M + "hi")}));
    EXPECT_EQ(never->tokenize_to_vector(" hi", false, true), ids_of(*never, {M, M + "hi"}));
    // BOS is added by default for this family; the text's own BOS is warned about.
    {
        murel_log_capture log;
        EXPECT_EQ(never->tokenize_to_vector("<s>hi", true, true),
                  (std::vector<murel_token>{1, 1, never->text_to_token(M + "hi")}));
        EXPECT_EQ(log.count("murel_vocab::impl::tokenize: Added a BOS token"), 1u);
    }

    f.set("tokenizer.ovra.metaspace.prepend_scheme", "first");
    auto first = load(f);
    EXPECT_EQ(first->tokenize_to_vector("hi<c>hi", false, true),
              (std::vector<murel_token>{first->text_to_token(M + "hi"), ctl, first->text_to_token("hi")}));
    EXPECT_EQ(first->tokenize_to_vector(" hi", false, true), ids_of(*first, {M + "hi"}));
}

}  // namespace
