// PLaMo-2 and PLaMo-3 vocabularies: the suffix-table search against a plain
// dynamic program, byte tokens for uncovered characters, and the PLaMo-3
// segments.
#include "vocab_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace vocab_test;

namespace {

// <unk> <s> </s> <pad>, the 256 byte tokens, then the given tokens (text, score).
scored_file plamo(const std::vector<std::pair<std::string, float>>& tokens, const std::string& model = "plamo2",
                  int skip_byte = -1) {
    scored_file f(model);
    f.add("<unk>", 0.0f, 2);
    f.add("<s>", 0.0f, 3);
    f.add("</s>", 0.0f, 3);
    f.add("<pad>", 0.0f, 3);
    for (int b = 0; b < 256; b++) {
        if (b != skip_byte) f.add(murel_format("<0x%02X>", b), 0.0f, 6);
    }
    for (const auto& t : tokens) f.add(t.first, t.second);
    return f;
}

std::vector<murel_token> bytes_of(const murel_vocab& v, const std::string& s) {
    std::vector<murel_token> out;
    for (unsigned char c : s) out.push_back(v.text_to_token(murel_format("<0x%02X>", c)));
    return out;
}

TEST(VocabPlamo2, BestScoreLongestPieceFirstAndByteTokens) {
    auto v = load(plamo({{"a", -1.0f}, {"b", -1.0f}, {"ab", -1.5f}}));
    EXPECT_EQ(v->tokenize_to_vector("ab", false, false), ids_of(*v, {"ab"}));
    EXPECT_EQ(v->token_nl(), v->text_to_token("<0x0A>"));

    // Both splits total -2.5: the longer piece at the first position stays.
    auto tie = load(plamo({{"ab", -1.0f}, {"bc", -1.0f}, {"a", -1.5f}, {"c", -1.5f}}));
    EXPECT_EQ(tie->tokenize_to_vector("abc", false, false), ids_of(*tie, {"ab", "c"}));

    // Characters that no token covers become the byte tokens of their UTF-8 bytes.
    std::vector<murel_token> expected = ids_of(*v, {"a"});
    for (murel_token id : bytes_of(*v, "\xE4\xB8\x80")) expected.push_back(id);
    expected.push_back(v->text_to_token("b"));
    EXPECT_EQ(v->tokenize_to_vector("a\xE4\xB8\x80" "b", false, false), expected);
    EXPECT_EQ(v->tokenize_to_vector("\xF0\x9F\x98\x80", false, false), bytes_of(*v, "\xF0\x9F\x98\x80"));
    EXPECT_TRUE(v->tokenize_to_vector("", false, false).empty());
    // A leading byte-order mark is dropped.
    EXPECT_EQ(v->tokenize_to_vector("\xEF\xBB\xBF" "ab", false, false), ids_of(*v, {"ab"}));
    scored_file with_bos = plamo({{"ab", -1.0f}});
    with_bos.set("tokenizer.ovra.add_bos_token", true).set("tokenizer.ovra.add_eos_token", true);
    auto b = load(with_bos);
    EXPECT_EQ(b->tokenize_to_vector("ab", true, false), (std::vector<murel_token>{1, b->text_to_token("ab"), 2}));
}

// Scaled scores as the search compares them.
int64_t scaled(float s) { return static_cast<int64_t>(std::llround(static_cast<double>(s) * 10000.0)); }

TEST(VocabPlamo2, SearchFindsTheCheapestSegmentation) {
    // Random vocabularies over a few characters, one of them two bytes long;
    // the cost of what the search returns must equal the cheapest cost that a
    // plain dynamic program over all tokens finds.
    std::mt19937 rng(1234);
    const std::vector<std::string> chars = {"a", "b", "c", "\xC3\xA9"};
    for (int round = 0; round < 40; round++) {
        std::map<std::string, float> tokens;
        const int n_tokens = 3 + static_cast<int>(rng() % 10);
        while (static_cast<int>(tokens.size()) < n_tokens) {
            std::string t;
            const int len = 1 + static_cast<int>(rng() % 4);
            for (int i = 0; i < len; i++) t += chars[rng() % chars.size()];
            tokens[t] = -static_cast<float>(1 + rng() % 16) * 0.25f;
        }
        std::vector<std::pair<std::string, float>> list(tokens.begin(), tokens.end());
        auto v = load(plamo(list));

        for (int text_round = 0; text_round < 10; text_round++) {
            std::vector<std::string> text_chars;
            const int len = static_cast<int>(rng() % 12);
            for (int i = 0; i < len; i++) text_chars.push_back(chars[rng() % chars.size()]);
            std::string text;
            for (const std::string& c : text_chars) text += c;

            // Reference: cost[i] over character positions, unknown characters at 10,000,000.
            const size_t n = text_chars.size();
            std::vector<int64_t> cost(n + 1, INT64_MAX);
            cost[n] = 0;
            for (size_t i = n; i-- > 0;) {
                cost[i] = cost[i + 1] + 10000000;
                std::string piece;
                for (size_t j = i; j < n; j++) {
                    piece += text_chars[j];
                    auto it = tokens.find(piece);
                    if (it != tokens.end()) cost[i] = std::min(cost[i], cost[j + 1] - scaled(it->second));
                }
            }

            // Cost of the result: tokens by their scores, byte runs per character.
            const std::vector<murel_token> ids = v->tokenize_to_vector(text, false, false);
            int64_t got = 0;
            size_t at = 0;       // character position
            size_t k = 0;
            while (k < ids.size()) {
                ASSERT_LT(at, n) << text;
                const murel_vocab::token_data& td = v->token_get_data(ids[k]);
                if (td.attr & MUREL_TOKEN_ATTR_BYTE) {
                    got += 10000000;
                    k += text_chars[at].size();
                    at++;
                    continue;
                }
                got -= scaled(td.score);
                std::string rest = td.text;
                while (!rest.empty()) {
                    ASSERT_EQ(rest.compare(0, text_chars[at].size(), text_chars[at]), 0) << text;
                    rest.erase(0, text_chars[at].size());
                    at++;
                }
                k++;
            }
            EXPECT_EQ(at, n) << text;
            EXPECT_EQ(got, cost[0]) << text;
        }
    }
}

TEST(VocabPlamo2, Plamo3EncodesSegmentsOnTheirOwn) {
    const std::vector<std::pair<std::string, float>> tokens = {
        {"x", -1}, {"y", -1}, {"x<|plamo:fim_prefix|>", 5}, {"<|plamo:fim_prefix|>", 0}, {"b", -1}, {"a", -1},
        {"ba", 5},  {" ", -1}, {"a ", 5},  {"aaa", -1}};
    auto two = load(plamo(tokens, "plamo2"));
    auto three = load(plamo(tokens, "plamo3"));
    EXPECT_EQ(three->get_type(), MUREL_VOCAB_TYPE_PLAMO3);

    struct row {
        std::string text;
        std::vector<std::string> plamo2, plamo3;
    };
    const std::string marker = "<|plamo:fim_prefix|>";
    const std::vector<row> rows = {
        // The marker is a segment of its own: no token may reach across it.
        {"x" + marker + "y", {"x" + marker, "y"}, {"x", marker, "y"}},
        {"baaaa", {"ba", "aaa"}, {"b", "aaa", "a"}},  // a run of four is its own segment
        {"baaa", {"ba", "a", "a"}, {"ba", "a", "a"}},   // three is not
        {"a  b", {"a ", " ", "b"}, {"a", " ", " ", "b"}},  // two spaces are one
        {"a b", {"a ", "b"}, {"a ", "b"}},
    };
    for (const row& r : rows) {
        // Special tokens are not parsed here, so the marker is plain text.
        EXPECT_EQ(two->tokenize_to_vector(r.text, false, false), ids_of(*two, r.plamo2)) << r.text;
        EXPECT_EQ(three->tokenize_to_vector(r.text, false, false), ids_of(*three, r.plamo3)) << r.text;
    }
    // U+EE00 separates segments and yields nothing; a byte-order mark is kept.
    EXPECT_EQ(three->tokenize_to_vector("ba\xEE\xB8\x80" "ba", false, false), ids_of(*three, {"ba", "ba"}));
    std::vector<murel_token> bom = bytes_of(*three, "\xEF\xBB\xBF");
    bom.push_back(three->text_to_token("x"));
    EXPECT_EQ(three->tokenize_to_vector("\xEF\xBB\xBFx", false, false), bom);
}

TEST(VocabPlamo2, MissingByteTokenIsRefused) {
    EXPECT_EQ(load_error(plamo({{"a", -1}}, "plamo2", 0x41).build()), "Byte token for <0x41> is not set");
    EXPECT_EQ(load_error(plamo({{"a", -1}}, "plamo3", 0x00).build()), "Byte token for <0x00> is not set");
}

}  // namespace
