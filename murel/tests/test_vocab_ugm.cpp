// Unigram vocabularies: the normaliser with its precompiled character map,
// the best-scoring segmentation, unknown runs, and refused maps.
#include "charsmap_builder.h"
#include "vocab_test_util.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace vocab_test;

namespace {

const std::string M = "\xE2\x96\x81";  // the space marker

// <pad> </s> <unk>, then the given normal tokens (text, score); a space in
// front of the text, as these vocabularies ask for.
scored_file ugm(const std::vector<std::pair<std::string, float>>& tokens) {
    scored_file f("t5");
    f.set("tokenizer.ovra.add_space_prefix", true);
    f.add("<pad>", 0.0f, 3);
    f.add("</s>", 0.0f, 3);
    f.add("<unk>", 0.0f, 2);
    for (const auto& t : tokens) f.add(t.first, t.second);
    return f;
}

std::string normalized(const murel_vocab& v, const std::string& text) {
    llm_tokenizer_ugm_session session(v, *static_cast<const llm_tokenizer_ugm*>(v.pimpl->tokenizer.get()));
    std::string out;
    session.normalize(text, out);
    return out;
}

const std::map<std::string, std::string> kMap = {
    {"\xEF\xAC\x81", "fi"},       // U+FB01 ligature
    {"\xEF\xBC\xA1", "A"},        // U+FF21 fullwidth A
    {"\xE3\x80\x80", " "},        // U+3000 ideographic space
    {"ab", "X"},                  // the longest entry wins ...
    {"a", "Y"},                   // ... over its prefix
    {"<", "("},
};

TEST(VocabUgm, NormaliserSpacesAndCharacterMap) {
    scored_file f = ugm({{"a", -1}});
    auto plain = load(f);
    EXPECT_EQ(normalized(*plain, "Hello world"), M + "Hello" + M + "world");
    EXPECT_EQ(normalized(*plain, "  a   b  "), M + M + M + "a" + M + M + M + "b" + M + M);
    EXPECT_EQ(normalized(*plain, "a b"), M + "a" + M + "b");
    EXPECT_EQ(normalized(*plain, "\xEF\xAC\x81x"), M + "\xEF\xAC\x81x");  // no map: unchanged
    EXPECT_EQ(normalized(*plain, "a\xFF"), M + "a\xEF\xBF\xBD");          // one invalid byte, one U+FFFD
    EXPECT_EQ(normalized(*plain, ""), "");

    f.set("tokenizer.ovra.remove_extra_whitespaces", true);
    EXPECT_EQ(normalized(*load(f), "  a   b  "), M + "a" + M + "b");

    f.set_arr("tokenizer.ovra.precompiled_charsmap", charsmap_builder::build(kMap));
    f.unset("tokenizer.ovra.remove_extra_whitespaces");
    auto mapped = load(f);
    EXPECT_EQ(normalized(*mapped, "\xEF\xAC\x81x"), M + "fix");
    EXPECT_EQ(normalized(*mapped, "\xEF\xBC\xA1" "\xE3\x80\x80" "b"), M + "A" + M + "b");
    EXPECT_EQ(normalized(*mapped, "abc ac"), M + "Xc" + M + "Yc");
    EXPECT_EQ(normalized(*mapped, "<z"), M + "(z");
}

TEST(VocabUgm, UserDefinedTokensAndTheirPrefixesPassTheNormaliser) {
    scored_file f = ugm({{"a", -1}});
    const int32_t extra = f.add("<extra_id_0>", 0.0f, 4);
    f.set_arr("tokenizer.ovra.precompiled_charsmap", charsmap_builder::build(kMap));
    auto v = load(f);
    EXPECT_EQ(normalized(*v, "<extra_id_0>"), M + "<extra_id_0>");
    EXPECT_EQ(normalized(*v, "<ex!"), M + "<ex!");
    EXPECT_EQ(normalized(*v, "<z"), M + "<z");  // "<" alone begins the token too
    EXPECT_EQ(normalized(*v, "z<"), M + "z<");
    EXPECT_EQ(normalized(*v, "zab"), M + "zX");
    // Scored 0, the user-defined token beats the characters it is made of.
    EXPECT_EQ(v->tokenize_to_vector("<extra_id_0>", false, false), (std::vector<murel_token>{extra}));
}

TEST(VocabUgm, BestSegmentationAndUnknownRuns) {
    auto v = load(ugm({{M, -2}, {M + "a", -1}, {"b", -1}, {M + "ab", -3}, {"c", -12}, {"cd", -2.5f}, {"d", -1}}));
    const auto& ugm_tok = *static_cast<const llm_tokenizer_ugm*>(v->pimpl->tokenizer.get());
    EXPECT_FLOAT_EQ(ugm_tok.unknown_score, -22.0f);
    // -1 + -1 beats the single -3 token.
    EXPECT_EQ(v->tokenize_to_vector("ab", false, false), ids_of(*v, {M + "a", "b"}));
    // Equal totals (-2.5): the candidate found first, with the earliest start, stays.
    EXPECT_EQ(v->tokenize_to_vector("acd", false, false), ids_of(*v, {M + "a", "cd"}));
    // Characters no token covers: each run is one unknown token.
    EXPECT_EQ(v->tokenize_to_vector("a\xE4\xB8\x80\xE4\xB8\x81z b", false, false),
              (std::vector<murel_token>{v->text_to_token(M + "a"), 2, v->text_to_token(M), v->text_to_token("b")}));
    EXPECT_TRUE(v->tokenize_to_vector("", false, false).empty());
    // The family adds EOS by default, and no BOS.
    EXPECT_EQ(v->tokenize_to_vector("b", true, false), (std::vector<murel_token>{v->text_to_token(M), 3 + 2, 1}));
}

// Equal totals, exact in binary: the segmentation found first (the earliest
// start at that end) stays, against a later token and against an unknown.
TEST(VocabUgm, EqualTotalsKeepTheEarliestStart) {
    auto v = load(ugm({{M + "a", -1}, {"b", -1}, {M + "ab", -2}, {"c", -12}}));
    EXPECT_EQ(v->tokenize_to_vector("ab", false, false), ids_of(*v, {M + "ab"}));  // -2 either way
    // The unknown score is the lowest score less 10: -22; 10 + -22 ties with -12.
    auto u = load(ugm({{M + "a", 10}, {M + "ay", -12}, {"c", -12}}));
    EXPECT_EQ(u->tokenize_to_vector("ay", false, false), ids_of(*u, {M + "ay"}));
}

TEST(VocabUgm, NfcComposesBeforeNormalising) {
    scored_file f = ugm({{M + "\xC3\xA9", -1}, {M, -5}, {"e", -5}, {"\xCC\x81", -5}});
    auto decomposed = load(f);
    EXPECT_EQ(decomposed->tokenize_to_vector("e\xCC\x81", false, false), ids_of(*decomposed, {M, "e", "\xCC\x81"}));
    f.set("tokenizer.ovra.normalizer.nfc", true);
    auto composed = load(f);
    EXPECT_EQ(composed->tokenize_to_vector("e\xCC\x81", false, false), ids_of(*composed, {M + "\xC3\xA9"}));
}

// Map bytes edited after building: a 32-bit field at a byte offset.
std::vector<uint8_t> with_u32(std::vector<uint8_t> map, size_t at, uint32_t value) {
    memcpy(map.data() + at, &value, 4);
    return map;
}

TEST(VocabUgm, BadCharacterMapsAreRefused) {
    const std::vector<uint8_t> good = charsmap_builder::build({{"\xEF\xAC\x81", "fi"}});
    uint32_t blob = 0;
    memcpy(&blob, good.data(), 4);
    uint32_t root = 0;
    memcpy(&root, good.data() + 4, 4);
    const size_t strings_at = 4 + blob;

    // Units of the one entry: root block at 256, then one block per byte and one for the value.
    auto unit_at = [&](size_t index) { return 4 + index * 4; };
    uint32_t first = 0;  // the unit of byte EF below the root
    memcpy(&first, good.data() + unit_at(256 ^ 0xEF), 4);
    const size_t value_unit = [&] {
        size_t node = (root >> 10) ^ 0xEF;
        for (uint8_t b : {0xACu, 0x81u}) {
            uint32_t u = 0;
            memcpy(&u, good.data() + unit_at(node), 4);
            node ^= u >> 10;
            node ^= b;
        }
        uint32_t u = 0;
        memcpy(&u, good.data() + unit_at(node), 4);
        return node ^ (u >> 10);
    }();

    struct refusal {
        const char* name;
        std::vector<uint8_t> map;
        std::string load_message;   // "" when the map loads
        std::string tokenize_message;  // for the text that reaches the broken entry
    };
    std::vector<uint8_t> unterminated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(strings_at));
    unterminated.push_back('f');
    unterminated.push_back('i');
    const std::vector<refusal> cases = {
        {"empty map", {}, "precompiled_charsmap too small for xcda_blob_size header!", ""},
        {"header cut short", {1, 0, 0}, "precompiled_charsmap too small for xcda_blob_size header!", ""},
        {"units past the end", with_u32(good, 0, blob + static_cast<uint32_t>(good.size())),
         "Index out of array bounds in precompiled charsmap!", ""},
        {"no string area", with_u32(good, 0, static_cast<uint32_t>(good.size() - 4)),
         "Index out of array bounds in precompiled charsmap!", ""},
        // 0xFFFFFFFC + 4 wraps to 0 in 32 bits.
        {"size that wraps", with_u32(good, 0, 0xFFFFFFFCu), "Index out of array bounds in precompiled charsmap!", ""},
        // Every byte walks from the root, the load's own newline included.
        {"root outside the units", with_u32(good, 4, 0x1FFFFFu << 10), "Index out of array bounds in XCDA array!",
         ""},
        {"child outside the units", with_u32(good, unit_at(256 ^ 0xEF), (first & 0x3FF) | (0x1FFFFFu << 10)), "",
         "Index out of array bounds in XCDA array!"},
        {"value past the strings", with_u32(good, unit_at(value_unit), (1u << 31) | 100u), "",
         "Index out of array bounds in precompiled charsmap!"},
        {"unterminated string", unterminated, "", "Unterminated string in precompiled charsmap!"},
    };
    for (const refusal& c : cases) {
        scored_file f = ugm({{M + "a", -1}});
        f.set_arr("tokenizer.ovra.precompiled_charsmap", c.map);
        EXPECT_EQ(load_error(f.build()), c.load_message) << c.name;
        if (!c.load_message.empty()) continue;
        auto v = load(f);
        EXPECT_EQ(v->tokenize_to_vector("a", false, false), ids_of(*v, {M + "a"})) << c.name;  // other bytes work
        try {
            v->tokenize_to_vector("x\xEF\xAC\x81", false, false);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.tokenize_message) << c.name;
        }
        murel_token out[8];
        EXPECT_EQ(murel_tokenize(v.get(), "\xEF\xAC\x81", 3, out, 8, false, false), MUREL_TEXT_FAILED) << c.name;
    }

    scored_file wrong_type = ugm({{"a", -1}});
    wrong_type.set_arr("tokenizer.ovra.precompiled_charsmap", std::vector<int32_t>{1, 2, 3});
    EXPECT_EQ(load_error(wrong_type.build()), "invalid okto type for tokenizer.ovra.precompiled_charsmap");
}

}  // namespace
