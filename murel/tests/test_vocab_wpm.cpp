// WordPiece vocabularies: cutting text into words, longest-match covering,
// unknown words and the special tokens around the result.
#include "vocab_test_util.h"

#include <gtest/gtest.h>

using namespace vocab_test;

namespace {

const std::string M = "\xE2\x96\x81";  // the space marker

// [PAD] [UNK] [CLS] [SEP], then the given tokens.
scored_file wpm(const std::vector<std::string>& tokens) {
    scored_file f("bert");
    f.add("[PAD]", 0.0f, 3);
    f.add("[UNK]", 0.0f, 2);
    f.add("[CLS]", 0.0f, 3);
    f.add("[SEP]", 0.0f, 3);
    for (const std::string& t : tokens) f.add(t);
    f.set("tokenizer.ovra.unknown_token_id", uint32_t(1));
    f.set("tokenizer.ovra.bos_token_id", uint32_t(2));
    f.set("tokenizer.ovra.seperator_token_id", uint32_t(3));
    return f;
}

TEST(VocabWpm, TextSplitsIntoWords) {
    struct row {
        std::string text;
        bool lowercase;
        bool strip_accents;
        std::vector<std::string> words;
    };
    const std::vector<row> rows = {
        {"Hello, world!", true, false, {"hello", ",", "world", "!"}},
        {"Hello", false, false, {"Hello"}},
        {"a$b", false, false, {"a", "$", "b"}},                         // ASCII symbol
        {"a\xE2\x82\xAC" "b", false, false, {"a\xE2\x82\xAC" "b"}},     // U+20AC: a symbol above 0x7F
        {"\xE4\xB8\xAD\xE6\x96\x87", false, false, {"\xE4\xB8\xAD", "\xE6\x96\x87"}},  // CJK ideographs
        {"\xED\x95\x9C\xEA\xB8\x80", false, false, {"\xED\x95\x9C\xEA\xB8\x80"}},      // Hangul stays together
        {"\xE3\x81\x82\xE3\x81\x84", false, false, {"\xE3\x81\x82\xE3\x81\x84"}},      // so does Hiragana
        {"caf\xC3\xA9", false, true, {"cafe"}},
        {"caf\xC3\xA9", false, false, {"caf\xC3\xA9"}},
        {"cafe\xCC\x81", false, true, {"cafe"}},  // a combining accent is dropped when stripping
        {"\t a\n\n  b  \r", false, false, {"a", "b"}},
        {"a\x01" "b\xFF" "c", false, false, {"abc"}},  // control characters and invalid bytes vanish
        {"", true, true, {}},
        {" \t\n", true, true, {}},
    };
    for (const row& r : rows) {
        EXPECT_EQ(wpm_preprocess(r.text, r.lowercase, r.strip_accents), r.words) << r.text;
    }
}

TEST(VocabWpm, WordsAreCoveredByLongestTokensOrBecomeUnknown) {
    auto v = load(wpm({M + "un", "aff", "able", "ab", M + "hello", M + ",", M + "a", "a", "aa"}));
    EXPECT_EQ(v->tokenize_to_vector("unaffable", false, false), ids_of(*v, {M + "un", "aff", "able"}));
    EXPECT_EQ(v->tokenize_to_vector("Hello, unaffable", false, false),
              ids_of(*v, {M + "hello", M + ",", M + "un", "aff", "able"}));
    // A word that cannot be covered to its end is one unknown token, whatever matched before.
    EXPECT_EQ(v->tokenize_to_vector("unaffablex hello zzz", false, false),
              (std::vector<murel_token>{1, v->text_to_token(M + "hello"), 1}));
    // Words far longer than any token are still covered, longest first.
    EXPECT_EQ(v->tokenize_to_vector("aaaaa", false, false), ids_of(*v, {M + "a", "aa", "aa"}));
    const std::string long_word(300, 'a');
    EXPECT_EQ(v->tokenize_to_vector(long_word, false, false).size(), 151u);
    EXPECT_TRUE(v->tokenize_to_vector(" \n", false, false).empty());

    // BOS and SEP come around the text whenever special tokens are asked for.
    EXPECT_EQ(v->tokenize_to_vector("hello", true, false),
              (std::vector<murel_token>{2, v->text_to_token(M + "hello"), 3}));
    EXPECT_EQ(v->tokenize_to_vector("", true, false), (std::vector<murel_token>{2, 3}));
}

TEST(VocabWpm, LookupsAreOnBytes) {
    // A token text that ends inside a UTF-8 sequence still covers those bytes.
    scored_file f = wpm({M + "x\xC3", "\xA9"});
    f.set("tokenizer.ovra.normalizer.strip_accents", false);
    auto v = load(f);
    EXPECT_EQ(v->tokenize_to_vector("X\xC3\xA9", false, false), ids_of(*v, {M + "x\xC3", "\xA9"}));
}

TEST(VocabWpm, VocabularyWithoutUnknownTokenDropsUncoverableWords) {
    scored_file f = wpm({M + "a"});
    f.set("tokenizer.ovra.unknown_token_id", uint32_t(99));  // out of range: disabled
    auto v = load(f);
    EXPECT_EQ(v->token_unk(), MUREL_TOKEN_NULL);
    EXPECT_EQ(v->tokenize_to_vector("a b a", false, false), ids_of(*v, {M + "a", M + "a"}));
}

}  // namespace
