// Ids to text: token pieces by vocabulary type, the piece cache, and
// detokenization with its special-token and space rules.
#include "vocab_test_util.h"

#include <gtest/gtest.h>

using namespace vocab_test;

namespace {

// Turns each byte into the token id of the same value. This fits vocabularies that add
// byte_tokens() first, where id 0x2C renders as ",". The unsigned loop variable keeps bytes from
// 0x80 up from becoming negative ids.
std::vector<murel_token> raw_bytes(const std::string& s) {
    std::vector<murel_token> out;
    for (unsigned char c : s) out.push_back(c);
    return out;
}

// Renders one id through a 64-byte buffer. The string is built from the returned length, not from
// a terminator. A negative result fails the expectation and is clamped to 0, as it would otherwise
// convert to a huge size_t.
std::string piece(const murel_vocab& v, murel_token id, int32_t lstrip, bool special) {
    char buf[64];
    const int32_t n = v.token_to_piece(id, buf, sizeof(buf), lstrip, special);
    EXPECT_GE(n, 0);
    return std::string(buf, static_cast<size_t>(std::max(n, 0)));
}

// A record filled by hand, for the types whose tokenizers need no data here.
std::unique_ptr<murel_vocab> hand_vocab(int32_t type, const std::vector<std::pair<std::string, int32_t>>& tokens) {
    auto v = std::make_unique<murel_vocab>();
    auto& im = *v->pimpl;
    im.type = type;
    for (const auto& t : tokens) {
        // The id is the list position, so it has to be read from the size before the push_back
        // below: the first entry gets 0, the second 1.
        im.token_to_id[t.first] = static_cast<murel_token>(im.id_to_token.size());
        im.id_to_token.push_back({t.first, 0.0f, t.second});
    }
    // This record does not pass through load(), so a test that needs special ids or add flags sets
    // them on pimpl itself.
    im.tokenizer = std::make_unique<llm_tokenizer>();
    return v;
}

// Owns the vocabulary together with the ids of its added tokens; the ids mean something only for
// this v.
struct mixed_vocab {
    std::unique_ptr<murel_vocab> v;
    murel_token ctrl, user, unk, undef, hi, three_spaces, euro;
};

mixed_vocab make_mixed() {
    bpe_file b("gpt-2");
    // The byte tokens must come first: the tests use '\t' and the numbers 0 to 255 directly as
    // ids.
    for (const std::string& t : byte_tokens()) b.add(t);
    b.merges = {};
    mixed_vocab m;
    m.ctrl = b.add("<s>", 3);
    // The text is given raw, without bl(), because a token of this type renders its text as it
    // stands. The normal tokens below are stored in byte-level form and mapped back when rendered.
    m.user = b.add(" <u>", 4);
    m.unk = b.add("<unk>", 2);
    m.undef = b.add("<undef>", 0);
    m.hi = b.add(bl(" hi"));
    m.three_spaces = b.add(bl("   a"));
    m.euro = b.add("a\xE2\x82\xAC");  // U+20AC stands for no byte
    m.v = load(b);
    return m;
}

TEST(VocabPiece, RenderingBySpecialFlagBufferAndStrip) {
    mixed_vocab m = make_mixed();
    const murel_vocab& v = *m.v;
    char buf[16];
    // The '#' filling makes an untouched buffer visible: a hidden control token must return 0 and
    // also write nothing.
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(v.token_to_piece(m.ctrl, buf, sizeof(buf), 0, false), 0);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(murel_token_to_piece(m.v.get(), m.ctrl, buf, sizeof(buf), 0, false), 0);
    EXPECT_EQ(piece(v, m.ctrl, 0, true), "<s>");
    EXPECT_EQ(piece(v, m.unk, 0, false), "");
    EXPECT_EQ(piece(v, m.user, 0, false), " <u>");
    EXPECT_EQ(piece(v, m.user, 1, false), "<u>");
    // Asking for special tokens does not bring this one out, unlike "<s>" above.
    EXPECT_EQ(piece(v, m.undef, 0, true), "");
    EXPECT_EQ(piece(v, m.hi, 0, false), " hi");
    EXPECT_EQ(piece(v, m.three_spaces, 2, false), " a");
    // lstrip is an upper limit. With 9 allowed, the three spaces go and stripping ends at "a";
    // with 2 allowed, one space is left.
    EXPECT_EQ(piece(v, m.three_spaces, 9, false), "a");
    EXPECT_EQ(piece(v, '\t', 1, false), "\t");  // only spaces are stripped
    // "a" maps back to its byte, but U+20AC does not. In its place comes the marker with the
    // character's UTF-8 bytes in hex, e282ac, followed by the whole token text "a\xE2\x82\xAC" and
    // "]".
    EXPECT_EQ(piece(v, m.euro, 0, false), "a[UNK_BYTE_0xe282aca\xE2\x82\xAC]");
    // The expected string is built with an explicit length of 1, so that id 0 is compared as one
    // NUL byte and not as an empty string.
    for (int b = 0; b < 256; b++) EXPECT_EQ(piece(v, b, 0, false), std::string(1, static_cast<char>(b))) << b;

    // A buffer as long as the piece takes it whole; one byte less takes nothing.
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(v.token_to_piece(m.hi, buf, 3, 0, false), 3);
    EXPECT_EQ(std::string(buf, 3), " hi");
    memset(buf, '#', sizeof(buf));
    // The negative result carries the length needed, here 3 for " hi", so a caller can retry with
    // a buffer of that size.
    EXPECT_EQ(v.token_to_piece(m.hi, buf, 2, 0, false), -3);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(murel_token_to_piece(m.v.get(), m.hi, buf, 2, 0, false), -3);
}

TEST(VocabPiece, CacheEqualsUncachedRendering) {
    for (const char* pre : {"gpt-2", "gemma4"}) {
        bpe_file b(pre);
        for (const std::string& t : byte_tokens()) b.add(t);
        b.add("<s>", 3);
        b.add("<u>", 4);
        b.add("<unk>", 2);
        b.add("<0x41>", 6);
        b.add("<x>", 5);
        b.add("\xE2\x96\x81" "a\xE2\x96\x81" "b");
        b.add(bl("  x"));
        // "<s>" is the first token after the 256 byte tokens, hence id 256.
        b.set("tokenizer.ovra.bos_token_id", uint32_t(256));
        b.merges = {};
        auto v = load(b);
        // Pieces are collected while the cache is in place, six per id. The comparison loops below
        // must nest in the same order, since k only counts up: id 2 with lstrip 1 and special true
        // is entry 2*6 + 1*2 + 1 = 15.
        std::vector<std::string> cached;
        for (uint32_t id = 0; id < v->n_tokens(); id++) {
            for (int32_t lstrip : {0, 1, 2}) {
                for (bool special : {false, true}) cached.push_back(piece(*v, static_cast<murel_token>(id), lstrip, special));
            }
        }
        std::vector<std::string> cache;
        // Swapping with an empty vector takes the cache away from the vocabulary, so the calls
        // below have to render each piece anew. The local copy stays available for the
        // entry-by-entry check.
        std::swap(cache, v->pimpl->cache_token_to_piece);
        size_t k = 0;
        for (uint32_t id = 0; id < v->n_tokens(); id++) {
            // Cache entries hold the form with special tokens written out, which is why the flag
            // is true here.
            EXPECT_EQ(cache[id], v->pimpl->piece_for_cache(static_cast<murel_token>(id), true)) << pre << " " << id;
            for (int32_t lstrip : {0, 1, 2}) {
                for (bool special : {false, true}) {
                    EXPECT_EQ(cached[k++], piece(*v, static_cast<murel_token>(id), lstrip, special))
                        << pre << " id " << id << " lstrip " << lstrip << " special " << special;
                }
            }
        }
        // The cache goes back before the last check. That check looks at the second-to-last token,
        // the one with two U+2581 marks. "gemma4" turns each mark into a space; for "gpt-2" the
        // mark stands for no byte, so each one yields an UNK_BYTE marker that repeats the whole
        // token text.
        std::swap(cache, v->pimpl->cache_token_to_piece);
        EXPECT_EQ(v->token_to_piece(static_cast<murel_token>(v->n_tokens() - 2)),
                  std::string(pre) == "gemma4"
                      ? " a b"
                      : "[UNK_BYTE_0xe29681\xE2\x96\x81" "a\xE2\x96\x81" "b]a[UNK_BYTE_0xe29681\xE2\x96\x81" "a\xE2\x96\x81" "b]b");
    }
}

TEST(VocabPiece, RulesOfTheOtherVocabularyTypes) {
    const int32_t N = MUREL_TOKEN_ATTR_NORMAL;
    const int32_t B = MUREL_TOKEN_ATTR_BYTE;
    auto spm = hand_vocab(MUREL_VOCAB_TYPE_SPM,
                          {{"\xE2\x96\x81the", N}, {"<0x0A>", B}, {"<0x20>", B}, {"<s>", MUREL_TOKEN_ATTR_CONTROL}});
    EXPECT_EQ(piece(*spm, 0, 0, false), " the");
    EXPECT_EQ(piece(*spm, 1, 0, false), "\n");
    // The byte token renders as one space, which lstrip 1 then removes, leaving an empty piece.
    EXPECT_EQ(piece(*spm, 2, 1, false), "");
    EXPECT_EQ(piece(*spm, 3, 0, true), "<s>");
    EXPECT_EQ(spm->pimpl->token_to_byte(1), 0x0A);

    // The stored texts contain literal backslashes: a\x41\n becomes "a", "A" and a line feed. The
    // last entry is a hex escape cut short after one digit and renders as nothing.
    auto rwkv = hand_vocab(MUREL_VOCAB_TYPE_RWKV, {{"a\\x41\\n", N}, {"  b\\\\", N}, {"\\x4", N}});
    EXPECT_EQ(piece(*rwkv, 0, 0, false), "aA\n");
    EXPECT_EQ(piece(*rwkv, 1, 1, false), "  b\\");  // no stripping in RWKV rendering
    EXPECT_EQ(piece(*rwkv, 2, 0, false), "");
    // An unknown escape yields the character after the backslash, so \q gives "q", and a lone
    // backslash at the end yields nothing.
    EXPECT_EQ(murel_unescape_rwkv_token("\\t\\r\\q\\"), "\t\rq");

    auto plamo = hand_vocab(MUREL_VOCAB_TYPE_PLAMO2, {{"<0x41>", B}, {"<0xZZ>", B}, {"<0x4a>", B}});
    EXPECT_EQ(piece(*plamo, 0, 0, false), "A");
    char buf[1];
    // A capacity of 0 still reports the size needed: one byte, as -1.
    EXPECT_EQ(plamo->token_to_piece(0, buf, 0, 0, false), -1);
    // Text that does not parse as a hex byte is rendered unchanged; lower-case digits do parse, so
    // <0x4a> gives "J".
    EXPECT_EQ(piece(*plamo, 1, 0, false), "<0xZZ>");
    EXPECT_EQ(piece(*plamo, 2, 0, false), "J");
}

TEST(VocabDetokenize, SpecialTokensAndLeadingSpace) {
    const int32_t N = MUREL_TOKEN_ATTR_NORMAL;
    const int32_t C = MUREL_TOKEN_ATTR_CONTROL;
    auto v = hand_vocab(MUREL_VOCAB_TYPE_SPM, {{"<s>", C}, {"</s>", C}, {"\xE2\x96\x81hi", N}, {"\xE2\x96\x81you", N}});
    auto& im = *v->pimpl;
    im.special_bos_id = 0;
    im.special_eos_id = 1;
    im.add_space_prefix = true;
    auto detok = [&](std::vector<murel_token> ids, bool remove, bool unparse) {
        char buf[64];
        const int32_t n = v->detokenize(ids.data(), static_cast<int32_t>(ids.size()), buf, sizeof(buf), remove, unparse);
        EXPECT_GE(n, 0);
        return std::string(buf, static_cast<size_t>(std::max(n, 0)));
    };
    // The pieces are " hi" and " you". With add_space_prefix set, the space of the first piece is
    // taken off and the later one stays.
    EXPECT_EQ(detok({2, 3}, false, false), "hi you");
    EXPECT_EQ(detok({0, 2, 1}, false, true), "<s> hi</s>");
    EXPECT_EQ(detok({0, 2, 1}, true, true), "<s> hi</s>");  // neither add flag set
    // Removal of BOS and EOS depends on these two flags, so the same ids now lose both tokens.
    im.add_bos = true;
    im.add_eos = true;
    EXPECT_EQ(detok({0, 2, 1}, true, true), " hi");  // the dropped BOS keeps the space
    EXPECT_EQ(detok({2, 1}, true, true), "hi");
    EXPECT_EQ(detok({}, true, true), "");
    char none[1] = {'#'};
    // No tokens and no capacity is a valid call: the result is 0 and nothing is written.
    EXPECT_EQ(v->detokenize(nullptr, 0, none, 0, false, false), 0);
    EXPECT_EQ(none[0], '#');
}

TEST(VocabDetokenize, FirstSchemeStripsAfterLeadingControlTokens) {
    bpe_file b("gpt-2");
    for (const std::string& t : byte_tokens()) b.add(t);
    b.merges = {};
    const murel_token bos = b.add("<s>", 3);
    const murel_token hi = b.add(bl(" hi"));
    b.set("tokenizer.ovra.bos_token_id", uint32_t(bos));
    b.set("tokenizer.ovra.metaspace.prepend_scheme", "first");
    auto v = load(b);
    // Under this scheme the hidden BOS does not use up the strip, so the space of the next token
    // goes. Once BOS is written as text, the space stays.
    EXPECT_EQ(v->detokenize({bos, hi}, false), "hi");
    EXPECT_EQ(v->detokenize({bos, hi}, true), "<s> hi");
    EXPECT_EQ(v->detokenize({hi, hi}, false), "hi hi");
}

TEST(VocabDetokenize, CleanSpacesRules) {
    bpe_file b("gpt-2");
    for (const std::string& t : byte_tokens()) b.add(t);
    b.merges = {};
    auto v = load(b);
    // The rows below mean something only while cleaning is on for this pre-tokenizer.
    ASSERT_TRUE(v->get_clean_spaces());
    // The space goes before punctuation and before 's, 'm, 're and 've, but not before 't, 'll or
    // 'd. An apostrophe between two spaces loses both. In " ' ' " the first match uses up the
    // middle space, so the second apostrophe has none in front and keeps the one behind it: "'' ".
    const std::pair<const char*, const char*> rows[] = {
        {"Hello , world .", "Hello, world."}, {"what ?!", "what?!"},   {"it 's", "it's"},   {"I 'm", "I'm"},
        {"we 're", "we're"},                  {"they 've", "they've"}, {"don 't", "don 't"}, {"I 'll", "I 'll"},
        {"he 'd", "he 'd"},                   {" ' ", "'"},            {" ' ' ", "'' "},  {"a 'x", "a 'x"},
        {"ok", "ok"},                         {",", ","},              {"", ""},
    };
    for (const auto& r : rows) {
        // Each byte is a token of its own, so a space and the comma after it come from different
        // pieces and the rules must work on the joined text.
        EXPECT_EQ(v->detokenize(raw_bytes(r.first), false), r.second) << r.first;
    }

    bpe_file q("qwen2");  // clean_spaces off
    for (const std::string& t : byte_tokens()) q.add(t);
    q.merges = {};
    EXPECT_EQ(load(q)->detokenize(raw_bytes("Hello , it 's"), false), "Hello , it 's");
}

TEST(VocabDetokenize, TooSmallBufferReportsTheExactSize) {
    bpe_file b("qwen2");
    for (const std::string& t : byte_tokens()) b.add(t);
    b.merges = {};
    const murel_token word = b.add(bl("0123456789abcdef"));
    auto v = load(b);
    const std::vector<murel_token> ids = {word, 'x', word};
    char buf[40];
    // The total is 16 + 1 + 16 = 33. The first word and "x" fit into 20 bytes and the last word
    // does not, yet the full size is reported, so counting continues after the buffer is too
    // small.
    EXPECT_EQ(murel_detokenize(v.get(), ids.data(), 3, buf, 20, false, false), -33);
    EXPECT_EQ(murel_detokenize(v.get(), ids.data(), 3, buf, 33, false, false), 33);
    EXPECT_EQ(std::string(buf, 33), "0123456789abcdefx0123456789abcdef");
    // The string form grows its buffer once.
    const std::string s = v->detokenize(ids, false);
    EXPECT_EQ(s.size(), 33u);
    EXPECT_EQ(s, "0123456789abcdefx0123456789abcdef");
}

}  // namespace
