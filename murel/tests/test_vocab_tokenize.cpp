// Text to ids: special-token partitioning, the tokenize entry's special
// tokens and buffer rules, byte-pair merging, and the DNA and whitespace
// variants.
#include "vocab_test_util.h"

#include <gtest/gtest.h>

using namespace vocab_test;

namespace {

// Builds small vocabularies in memory, loads them, and compares the ids they give for a text with
// ids listed by hand or looked up by token text. Most vocabularies start with the byte tokens, so
// a byte's value is its id and raw_bytes can state the result for text that nothing merges;
// clearing the merges keeps that true. Tokens added later get the next ids in order, which is why
// several tests can write plain numbers. Some tests change a bpe_file between loads, so earlier
// settings carry over into the later vocabulary. ids_of turns expected token texts into ids and
// reports a text the vocabulary lacks.
std::vector<murel_token> ids_of(const murel_vocab& v, const std::vector<std::string>& texts) {
    std::vector<murel_token> out;
    for (const std::string& t : texts) {
        const murel_token id = v.text_to_token(t);
        // EXPECT reports the missing text and lets the loop go on. A fatal ASSERT would not
        // compile here, because it needs a function that returns void.
        EXPECT_NE(id, MUREL_TOKEN_NULL) << t;
        out.push_back(id);
    }
    return out;
}

// Byte-level vocabulary: ids 0..255 are the bytes themselves.
bpe_file byte_vocab(const std::string& pre = "gpt-2") {
    bpe_file b(pre);
    for (const std::string& t : byte_tokens()) b.add(t);
    return b;
}

// Adds the token text and the left-to-right merges that build it from its characters.
void add_word(bpe_file& b, const std::vector<std::string>& chars) {
    // The list must not be empty, and its single characters must already be tokens, because the
    // loop adds just the joined texts.
    std::string acc = chars[0];
    for (size_t i = 1; i < chars.size(); i++) {
        b.merges.push_back(acc + " " + chars[i]);
        acc += chars[i];
        // The merge above is recorded even when the joined text is already a token. The search
        // stops a second token with the same text, which would also shift the ids of everything
        // added after it.
        if (std::find(b.tokens.begin(), b.tokens.end(), acc) == b.tokens.end()) b.add(acc);
    }
}

std::vector<murel_token> raw_bytes(const std::string& s) {
    std::vector<murel_token> out;
    // The loop variable must be unsigned: where char is signed, a byte such as 0xC3 would become a
    // negative id instead of 195.
    for (unsigned char c : s) out.push_back(c);
    return out;
}

// ---- byte-pair merging ----

TEST(VocabBpe, MergesFollowRanksTiesAndStaleCandidates) {
    struct row {
        const char* name;
        std::vector<std::string> extra_tokens;
        std::vector<std::string> merges;
        std::string text;
        std::vector<std::string> expected;
    };
    // A merge's rank is its place in the list. In the last row b+c has rank 0 and fires first,
    // which leaves a, bc, d. The queued a+b no longer fits, bc+d (rank 2) beats a+bc (rank 3), and
    // the result is a, bcd, since no merge joins those two.
    const std::vector<row> rows = {
        {"lower rank first", {"ab", "bc"}, {"a b", "b c"}, "abc", {"ab", "c"}},
        {"then the merged pair's own rank", {"ab", "bc", "abc"}, {"a b", "b c", "ab c"}, "abc", {"abc"}},
        {"rank decides, not position", {"ab", "bc"}, {"b c", "a b"}, "abc", {"a", "bc"}},
        {"equal ranks merge leftmost first", {"aa"}, {"a a"}, "aaa", {"aa", "a"}},
        {"and again on the rest", {"aa"}, {"a a"}, "aaaa", {"aa", "aa"}},
        // After b+c the queued a+b candidate is stale: a+bc must wait for its own rank.
        {"stale candidates are skipped", {"ab", "bc", "bcd", "abc"}, {"b c", "a b", "bc d", "a bc"}, "abcd",
         {"a", "bcd"}},
    };
    for (const row& r : rows) {
        bpe_file b = byte_vocab();
        for (const std::string& t : r.extra_tokens) b.add(t);
        // Assigned, not appended, so that a row's first merge really has rank 0.
        b.merges = r.merges;
        auto v = load(b);
        EXPECT_EQ(v->tokenize_to_vector(r.text, false, false), ids_of(*v, r.expected)) << r.name;
    }
}

TEST(VocabBpe, IgnoreMergesEmitsAWordThatIsAToken) {
    for (const char* pre : {"gpt-2", "murel3"}) {
        bpe_file b = byte_vocab(pre);
        b.add("ab");
        b.add("abc");
        // No merge leads from "ab" and "c" to "abc", so the id of "abc" can appear only if the
        // whole word is looked up before merging.
        b.merges = {"a b"};
        auto v = load(b);
        const bool ignore = std::string(pre) == "murel3";
        EXPECT_EQ(v->get_ignore_merges(), ignore);
        EXPECT_EQ(v->tokenize_to_vector("abc", false, false),
                  ignore ? ids_of(*v, {"abc"}) : ids_of(*v, {"ab", "c"}))
            << pre;
    }
}

TEST(VocabBpe, SymbolsWithoutATokenFallBackToBytesOrVanish) {
    bpe_file b("gpt-2");
    b.add("a");
    b.add(bl(" "));
    b.merges = {};
    auto v = load(b);
    // "?" and both byte-level characters of "é" have no token: their bytes are dropped.
    EXPECT_EQ(v->tokenize_to_vector("a?\xC3\xA9 a", false, false), ids_of(*v, {"a", bl(" "), "a"}));
    EXPECT_TRUE(v->tokenize_to_vector("", false, false).empty());

    // Without byte encoding the fallback takes the <0xXX> tokens.
    bpe_file g("", "gemma4");
    g.add("<0xE4>");
    g.add("<0xB8>");
    g.add("<0x80>");
    g.add("a");
    g.add("<bos>", 3);
    // The number must match the place of "<bos>": the four tokens before it take ids 0 to 3, and
    // those are the ids expected below.
    g.set("tokenizer.ovra.bos_token_id", uint32_t(4));
    g.merges = {};
    auto gv = load(g);
    // The literal is split before "a" because a hex escape takes in every hex digit that follows;
    // "\x80a" would be read as one escape.
    EXPECT_EQ(gv->tokenize_to_vector("\xE4\xB8\x80" "a", false, false), (std::vector<murel_token>{0, 1, 2, 3}));
}

TEST(VocabBpe, AlwaysSchemeStartsEveryWordWithTheMarker) {
    const std::string m = murel_space_marker;
    bpe_file b("mmbert");
    // Both "\n" and "\n\n" are tokens, and no merge joins two line feeds, so the "\n\n" check
    // below fails if that word is cut into characters.
    for (const char* c : {"h", "e", "l", "o", "w", "r", "d", "\n", "\n\n"}) b.add(c);
    b.add(m);
    add_word(b, {m, "h", "e", "l", "l", "o"});
    add_word(b, {m, "w", "o", "r", "l", "d"});
    // Would fire first if the marker inside the word were left in place.
    b.add("o" + m);
    // Inserted at the front to get rank 0. At the end of the list, the merges of the first word
    // would use up its "o" before this one had a turn, and the test could no longer tell the two
    // cases apart.
    b.merges.insert(b.merges.begin(), "o " + m);
    auto v = load(b);
    EXPECT_EQ(v->get_metaspace_prepend_scheme(), 2);
    EXPECT_EQ(v->tokenize_to_vector("hello world", false, false), ids_of(*v, {m + "hello", m + "world"}));
    // Line feeds get no marker, and a line-feed word that is a token stays whole.
    EXPECT_EQ(v->tokenize_to_vector("\n\n", false, false), ids_of(*v, {"\n\n"}));
    EXPECT_EQ(v->tokenize_to_vector("\n", false, false), ids_of(*v, {"\n"}));
}

TEST(VocabBpe, TextPreparationOfSomeFamilies) {
    // SOPRANO: lower case, one space per white-space run, U+0130 as i + U+0307;
    // a symbol without a token becomes the unknown token.
    bpe_file sop("soprano");
    for (const char* t : {"a", "b", " ", "i", "\xCC\x87", "<unk>"}) sop.add(t);
    sop.merges = {};
    sop.set("tokenizer.ovra.unknown_token_id", uint32_t(5));
    auto sv = load(sop);
    // The prepared text is "a b i", U+0307, "z" without the gaps after "b". With ids in the order
    // of adding, that reads a=0, space=2, b=1, i=3, U+0307=4, and z has no token, so it gives 5.
    EXPECT_EQ(sv->tokenize_to_vector("A \t\n B\xC4\xB0z", false, false), (std::vector<murel_token>{0, 2, 1, 3, 4, 5}));
    sop.unset("tokenizer.ovra.unknown_token_id");
    EXPECT_EQ(load(sop)->tokenize_to_vector("az", false, false), (std::vector<murel_token>{0}));  // no unknown token

    // NEMOTRON drops the zero-width non-joiner after "[" and "<".
    bpe_file nem = byte_vocab("nemotron-3.5-embed");
    nem.merges = {};
    auto nv = load(nem);
    EXPECT_EQ(nv->tokenize_to_vector("[\xE2\x80\x8C" "a<\xE2\x80\x8C", false, false), raw_bytes("[a<"));
    // After any other character tried here, an "a", the joiner stays and its three bytes give
    // three ids.
    EXPECT_EQ(nv->tokenize_to_vector("a\xE2\x80\x8C", false, false), raw_bytes("a\xE2\x80\x8C"));

    // RAON composes to NFC first: e + U+0301 is U+00E9.
    bpe_file raon = byte_vocab("raon");
    raon.merges = {};
    // Composition gives the two ids 195 and 169; without it, "e" and the two bytes of the accent
    // would give three.
    EXPECT_EQ(load(raon)->tokenize_to_vector("e\xCC\x81", false, false), raw_bytes("\xC3\xA9"));
}

TEST(VocabBpe, RawSpacesLeftByThePreTokenizerAreNotMerged) {
    // The whitespace pre-tokenizer without byte encoding keeps runs of spaces as words.
    bpe_file b("whitespace", "gpt2");
    for (const char* t : {"a", " ", "b", "  "}) b.add(t);
    b.add("ab");
    b.merges = {"a b"};
    auto v = load(b);
    // The double space has its own token, id 3, yet id 1 comes out twice: no merge builds it, and
    // the word is not looked up whole. "a" and "b" stay apart despite their merge because the
    // spaces lie between them.
    EXPECT_EQ(v->tokenize_to_vector("a  b", false, false), (std::vector<murel_token>{0, 1, 1, 2}));
}

// ---- special-token partitioning ----

struct special_vocab {
    std::unique_ptr<murel_vocab> v;
    murel_token ctrl, user, shorter, longer;
};

special_vocab make_special_vocab() {
    bpe_file b = byte_vocab();
    b.merges = {};
    special_vocab s;
    // The second argument decides when the text is matched. As the rows of the next test show, a
    // token added with 3 needs parse_special, while the one added with 4 is found without it too.
    s.ctrl = b.add("<|c|>", 3);
    s.user = b.add("<u>", 4);
    s.shorter = b.add("<a>", 3);
    s.longer = b.add("<ab>", 3);
    s.v = load(b);
    return s;
}

TEST(VocabPartition, SpecialTextsBecomeTheirIds) {
    special_vocab s = make_special_vocab();
    auto cat = [](std::initializer_list<std::vector<murel_token>> parts) {
        std::vector<murel_token> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const murel_token C = s.ctrl;
    const murel_token U = s.user;
    struct row {
        std::string text;
        bool parse_special;
        std::vector<murel_token> expected;
    };
    // Text around a match is tokenized on its own: "ab<|c|>cd" gives 97, 98, the id of "<|c|>",
    // 99, 100. An unfinished "<|c|" matches nothing and gives its four bytes, and neighbouring
    // matches leave no empty piece between them.
    const std::vector<row> rows = {
        {"<|c|>", true, {C}},
        {"ab<|c|>cd", true, cat({raw_bytes("ab"), {C}, raw_bytes("cd")})},
        {"<|c|><|c|>", true, {C, C}},
        {"x<|c|>", true, cat({raw_bytes("x"), {C}})},
        {"<|c|>x<|c|>y<|c|>", true, cat({{C}, raw_bytes("x"), {C}, raw_bytes("y"), {C}})},
        {"ab<|c|>cd", false, raw_bytes("ab<|c|>cd")},
        {"a<u>b", false, cat({raw_bytes("a"), {U}, raw_bytes("b")})},
        {"<u><|c|>", true, {U, C}},
        {"<ab><a>", true, {s.longer, s.shorter}},
        {"<|c|", true, raw_bytes("<|c|")},
    };
    for (const row& r : rows) {
        EXPECT_EQ(s.v->tokenize_to_vector(r.text, false, r.parse_special), r.expected)
            << r.text << " parse_special=" << r.parse_special;
    }
}

TEST(VocabPartition, StripAttributesSwallowAsciiWhiteSpace) {
    special_vocab s = make_special_vocab();
    // The attributes are set on the loaded vocabulary, one side for each token, so each check
    // below shows which side loses its white space.
    s.v->pimpl->set_token_attr(s.ctrl, MUREL_TOKEN_ATTR_LSTRIP, true);
    s.v->pimpl->set_token_attr(s.user, MUREL_TOKEN_ATTR_RSTRIP, true);
    const murel_vocab& v = *s.v;
    auto cat = [](std::vector<murel_token> a, const std::vector<murel_token>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    EXPECT_EQ(v.tokenize_to_vector("x \t\n<|c|>", false, true), cat(raw_bytes("x"), {s.ctrl}));
    EXPECT_EQ(v.tokenize_to_vector("  <|c|>", false, true), (std::vector<murel_token>{s.ctrl}));
    // Stripping on the left leaves the right side alone, so the space before "y" keeps its id 32.
    EXPECT_EQ(v.tokenize_to_vector("<|c|> y", false, true), cat({s.ctrl}, raw_bytes(" y")));
    EXPECT_EQ(v.tokenize_to_vector("<u> \r\ny", false, true), cat({s.user}, raw_bytes("y")));
    EXPECT_EQ(v.tokenize_to_vector("<u>  ", false, true), (std::vector<murel_token>{s.user}));
    // U+00A0 is a space in Unicode but not in ASCII, so both its bytes remain.
    EXPECT_EQ(v.tokenize_to_vector("<u>\xC2\xA0y", false, true), cat({s.user}, raw_bytes("\xC2\xA0y")));
    // The stripped right part is searched again for the same token.
    EXPECT_EQ(v.tokenize_to_vector("<u> <u> z", false, true), cat({s.user, s.user}, raw_bytes("z")));
}

// ---- the tokenize entry ----

TEST(VocabTokenize, AddedSpecialTokensAndTheirDoubleWarnings) {
    bpe_file b = byte_vocab();
    b.merges = {};
    const murel_token s = b.add("<s>", 3);
    b.set("tokenizer.ovra.add_bos_token", true).set("tokenizer.ovra.add_eos_token", true);
    {
        auto v = load(b);  // BOS and EOS both 11 by default
        // Capturing starts after the load, so messages from loading are not counted. The inner
        // block ends this capture before the second one begins.
        murel_log_capture log;
        // With one id for both roles, the pair 11, 11 looks like a doubled BOS at the front and a
        // doubled EOS at the end, hence one warning for each.
        EXPECT_EQ(v->tokenize_to_vector("", true, true), (std::vector<murel_token>{11, 11}));
        EXPECT_EQ(log.count("llm_tokenizer_bpe_session::check_double_bos_eos: Added a BOS token"), 1u);
        EXPECT_EQ(log.count("llm_tokenizer_bpe_session::check_double_bos_eos: Added a EOS token"), 1u);
        EXPECT_TRUE(v->tokenize_to_vector("", false, true).empty());
    }
    b.set("tokenizer.ovra.bos_token_id", uint32_t(s));
    auto v = load(b);
    murel_log_capture log;
    EXPECT_EQ(v->tokenize_to_vector("", true, true), (std::vector<murel_token>{s, 11}));
    // This must come before the next call, which logs a warning: there the text brings its own
    // "<s>" after the added one.
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(v->tokenize_to_vector("<s>hi", true, true), (std::vector<murel_token>{s, s, 'h', 'i', 11}));
    EXPECT_EQ(log.count("Added a BOS token"), 1u);
}

TEST(VocabTokenize, BufferTooSmallReportsTheNeededCount) {
    bpe_file b = byte_vocab();
    b.merges = {};
    auto v = load(b);
    // The value -7 is no token id, so a slot that still holds it was not written.
    murel_token out[8] = {-7, -7, -7, -7, -7, -7, -7, -7};
    EXPECT_EQ(murel_tokenize(v.get(), "hello", 5, out, 0, false, true), -5);
    // Five ids do not fit in four slots: the result is the needed count, negated, and the first
    // slot is untouched. A caller can retry with that many slots, as the call with 5 does.
    EXPECT_EQ(murel_tokenize(v.get(), "hello", 5, out, 4, false, true), -5);
    EXPECT_EQ(out[0], -7);
    EXPECT_EQ(murel_tokenize(v.get(), "hello", 5, out, 5, false, true), 5);
    EXPECT_EQ(std::vector<murel_token>(out, out + 5), raw_bytes("hello"));
    EXPECT_EQ(out[5], -7);
    // The text need not end in a zero byte, and may hold one.
    EXPECT_EQ(murel_tokenize(v.get(), "a\0b", 3, out, 8, false, true), 3);
    // The earlier call left "e" in this slot, so a 0 proves that the zero byte became id 0 and did
    // not end the text.
    EXPECT_EQ(out[1], 0);
}

// ---- DNA and whitespace variants ----

struct dna_vocab {
    std::unique_ptr<murel_vocab> v;
    murel_token start, end, oov;
};

// UTF-8 for U+E000, a private-use character. The k-mer tokens are stored with it at the end, so a
// lookup by plain "ACGTAC" does not name them; the k helpers in the tests append it.
const std::string kmer_marker = "\xEE\x80\x80";

dna_vocab make_dna_vocab(bool auto_tags, bool n_pad = false) {
    bpe_file b("gpt-2", "hybriddna");
    for (const std::string& t : byte_tokens()) b.add(t);
    b.merges = {};
    dna_vocab d;
    d.start = b.add("<dna>", 3);
    d.end = b.add("</dna>", 3);
    d.oov = b.add("<oov>", 3);
    for (const char* k : {"ACGTAC", "GTACAA", "GTACNN", "GATTAC", "AAAAAA", "ACGTAA", "CCCCCC", "GGGGGG"}) {
        b.add(k + kmer_marker);
    }
    // Added last, so the other tokens have the same ids with and without it.
    // TaggedSequencesBecomeKmers relies on this when it uses an id from one vocabulary to check
    // the other.
    if (n_pad) b.add("ANNNNN" + kmer_marker);
    if (auto_tags) b.set("tokenizer.ovra.dna_auto_tags", true);
    d.v = load(b);
    return d;
}

TEST(VocabDna, TaggedSequencesBecomeKmers) {
    dna_vocab d = make_dna_vocab(false);
    const murel_vocab& v = *d.v;
    auto k = [&](const std::string& s) { return v.text_to_token(s + kmer_marker); };
    const murel_token acgtac = k("ACGTAC");
    const murel_token gtacaa = k("GTACAA");
    auto cat = [](std::vector<murel_token> a, const std::vector<murel_token>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct row {
        std::string text;
        std::vector<murel_token> expected;
    };
    // Sequences are cut into sixes and a short tail is filled with A: ACGTACGTAC gives ACGTAC and
    // GTAC, which becomes GTACAA. A missing end tag lets the sequence run to the end of the text,
    // and a missing start tag lets it begin at the start.
    const std::vector<row> rows = {
        {"<dna>ACGTACGTAC</dna>", {d.start, acgtac, gtacaa, d.end}},
        {"<dna> acgtacgtac\n</dna>", {d.start, acgtac, gtacaa, d.end}},
        {"<dna>ACGTNC</dna>", {d.start, d.oov, d.end}},
        {"<dna>ACG TAC</dna>", {d.start, d.oov, d.oov, d.end}},  // "ACG TA", then "C" padded
        {"<dna>TTTTTT</dna>", {d.start, d.oov, d.end}},  // no such k-mer token
        {"x<dna>ACGTAC", cat(raw_bytes("x"), {d.start, acgtac})},
        {"ACGTAC</dna>y", cat({acgtac, d.end}, raw_bytes("y"))},
        {"GATTACA", raw_bytes("GATTACA")},  // no auto tags
    };
    for (const row& r : rows) EXPECT_EQ(v.tokenize_to_vector(r.text, false, false), r.expected) << r.text;

    // "GTACNN" is in both vocabularies, so it is the presence of "ANNNNN" that switches the
    // filling from A to N.
    dna_vocab n = make_dna_vocab(false, true);
    EXPECT_EQ(n.v->tokenize_to_vector("<dna>ACGTACGTAC</dna>", false, false),
              (std::vector<murel_token>{n.start, acgtac, n.v->text_to_token("GTACNN" + kmer_marker), n.end}));
}

TEST(VocabDna, WithoutTagTokensTheTagsAreText) {
    bpe_file b("gpt-2", "hybriddna");
    for (const std::string& t : byte_tokens()) b.add(t);
    b.merges = {};
    b.add("<dna>", 3);
    b.add("</dna>", 3);  // no "<oov>"
    auto v = load(b);
    // The two tags alone do not turn on the k-mer path. With parse_special false they are also not
    // matched as special tokens, so the whole text comes out as bytes.
    EXPECT_EQ(v->tokenize_to_vector("<dna>ACGTAC</dna>", false, false), raw_bytes("<dna>ACGTAC</dna>"));
}

TEST(VocabDna, AutoTagsFindDnaRuns) {
    dna_vocab d = make_dna_vocab(true);
    const murel_vocab& v = *d.v;
    auto k = [&](const std::string& s) { return v.text_to_token(s + kmer_marker); };
    auto cat = [](std::initializer_list<std::vector<murel_token>> parts) {
        std::vector<murel_token> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const murel_token gattac = k("GATTAC");
    const murel_token a_pad = k("AAAAAA");
    struct row {
        std::string text;
        std::vector<murel_token> expected;
    };
    // GATTACA has seven bases: GATTAC, then A filled up to AAAAAA, with both tag ids added around
    // them. Three ambiguous letters in 15 pass, since 5 x 3 is not above 15; the pieces GTRYSA and
    // CGTAAA have no token and give the "<oov>" id. The groups of five are joined to 30 bases
    // first, so the third k-mer is CCCGGG, also unknown.
    const std::vector<row> rows = {
        {"x GATTACA.", cat({raw_bytes("x "), {d.start, gattac, a_pad, d.end}, raw_bytes(".")})},
        {"XGATTACAX", cat({raw_bytes("X"), {d.start, gattac, a_pad, d.end}, raw_bytes("X")})},
        {"ACGTA", raw_bytes("ACGTA")},
        {"ACGTRYSWACGT", raw_bytes("ACGTRYSWACGT")},  // 4 ambiguous in 12: 5 x 4 > 12
        {"ACGTACGTRYSACGT", {d.start, k("ACGTAC"), d.oov, d.oov, d.end}},  // 3 in 15
        {"CCCCC CCCCC CCCCC GGGGG GGGGG GGGGG",
         {d.start, k("CCCCCC"), k("CCCCCC"), d.oov, k("GGGGGG"), k("GGGGGG"), d.end}},
        {"A C G T A C", raw_bytes("A C G T A C")},
    };
    for (const row& r : rows) EXPECT_EQ(v.tokenize_to_vector(r.text, false, false), r.expected) << r.text;
    // Six groups of five become one run of 30, while "x" and "y" keep the spaces that set them
    // off. The two calls after it return their input unchanged: single letters are not joined, nor
    // are the groups when an "x" touches the first one.
    EXPECT_EQ(compact_spaced_dna("x ACGTA CGTAC GTACG TACGT ACGTA CGTAC y"), "x ACGTACGTACGTACGTACGTACGTACGTAC y");
    EXPECT_EQ(compact_spaced_dna("A C G T A C"), "A C G T A C");
    EXPECT_EQ(compact_spaced_dna("xACGT ACGT ACGT ACGT ACGT ACGT"), "xACGT ACGT ACGT ACGT ACGT ACGT");
}

TEST(VocabWhitespace, WordsBetweenWhiteSpaceAreTokenizedAlone) {
    for (bool lower : {true, false}) {
        bpe_file b("whitespace", "whitespace");
        // Upper-case "H" is a token but has no merge, so without lower-casing "Hi" stays as "H"
        // and "i".
        for (const char* c : {"h", "i", "H", "I", "y", "o"}) b.add(c);
        add_word(b, {"h", "i"});
        add_word(b, {"y", "o"});
        b.add("iy");
        b.merges.insert(b.merges.begin(), "i y");  // would join the words if the space were kept
        if (lower) b.set("tokenizer.ovra.normalizer.lowercase", true);
        auto v = load(b);
        // The ideographic space U+3000 separates words just like the blanks and the tab, and none
        // of them leaves an id.
        EXPECT_EQ(v->tokenize_to_vector("Hi  \t yo\xE3\x80\x80hi", false, false),
                  lower ? ids_of(*v, {"hi", "yo", "hi"}) : ids_of(*v, {"H", "i", "yo", "hi"}))
            << lower;
    }
}

}  // namespace
