// RWKV vocabularies: greedy longest match over unescaped token texts, and
// texts where no token matches.
#include "vocab_test_util.h"

#include <gtest/gtest.h>

using namespace vocab_test;

namespace {

// <unk> and the line feed (stored escaped), then the given texts as stored.
scored_file rwkv(const std::vector<std::string>& tokens, bool with_unk = true) {
    scored_file f("rwkv");
    f.add("<unk>", 0.0f, 2);
    f.add("\\n");
    for (const std::string& t : tokens) f.add(t);
    if (with_unk) f.set("tokenizer.ovra.unknown_token_id", uint32_t(0));
    return f;
}

TEST(VocabRwkv, LongestMatchAndBytesWithoutToken) {
    auto v = load(rwkv({"a", "ab", "abc", "b", "xy", "\\x41", "\\\\"}));
    EXPECT_EQ(v->token_nl(), 1);
    struct row {
        const char* text;
        std::vector<murel_token> expected;
    };
    const murel_token ab = v->text_to_token("ab"), abc = v->text_to_token("abc"), b = v->text_to_token("b"),
                      xy = v->text_to_token("xy");
    const std::vector<row> rows = {
        {"abcd", {abc, 0}},         // "d" begins no token
        {"abab", {ab, ab}},
        {"abd", {ab, 0}},
        {"xy", {xy}},
        // "x" begins a token but is none: the walk records nothing and moves one byte on.
        {"xz", {0, 0}},
        {"xxy", {0, xy}},
        {"x", {0}},
        {"\nA\\", {1, v->text_to_token("\\x41"), v->text_to_token("\\\\")}},
        {"", {}},
    };
    for (const row& r : rows) EXPECT_EQ(v->tokenize_to_vector(r.text, false, false), r.expected) << r.text;
    // No special tokens are ever added for this family.
    EXPECT_EQ(v->tokenize_to_vector("b", true, false), (std::vector<murel_token>{b}));
}

TEST(VocabRwkv, WalkPassesATokenlessStepAndRestarts) {
    auto v = load(rwkv({"a", "abc", "b"}));
    EXPECT_EQ(v->tokenize_to_vector("abd", false, false), ids_of(*v, {"a", "b", "<unk>"}));
    EXPECT_EQ(v->tokenize_to_vector("abcab", false, false), ids_of(*v, {"abc", "a", "b"}));
}

TEST(VocabRwkv, WithoutUnknownTokenUnmatchedBytesAreDropped) {
    auto v = load(rwkv({"a"}, false));
    EXPECT_EQ(v->token_unk(), MUREL_TOKEN_NULL);
    EXPECT_EQ(v->tokenize_to_vector("qaq", false, false), ids_of(*v, {"a"}));
}

TEST(VocabRwkv, VeryLongTokenTextLoadsAndFrees) {
    // One trie level per byte: freeing it must not recurse that deep.
    const std::string long_text(300000, 'q');
    auto v = load(rwkv({long_text}));
    EXPECT_EQ(v->tokenize_to_vector(long_text + "q", false, false),
              (std::vector<murel_token>{v->text_to_token(long_text), 0}));
    v.reset();
}

TEST(VocabRwkv, VocabularyWithoutNewlineIsRefused) {
    scored_file f("rwkv");
    f.add("a");
    EXPECT_EQ(load_error(f.build()), "model vocab missing newline token");
}

}  // namespace
