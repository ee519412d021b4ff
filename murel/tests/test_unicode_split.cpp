// Pre-tokenizer splitting: the hand-written splitters, the regular-expression
// path, and every pre-tokenizer list against the `regex` module of python3.
#include "unicode-text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host-process.h"

namespace {

using strings = std::vector<std::string>;

// The expressions of the byte-pair pre-tokenizers, index n holding R(n+1).
const char* const k_exprs[] = {
    /* R1 */ "[\\p{P}\\$\\+<=>\\^~\\|]+",
    /* R2 */ "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)",
    /* R3 */ "\\p{N}+",
    /* R4 */ "[0-9][0-9][0-9]",
    /* R5 */ "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* R6 */ "[\r\n]",
    /* R7 */ "\\s?[A-Za-zµÀ-ÖØ-öø-ƺƼ-ƿǄ-ʓʕ-ʯͰ-ͳͶͷͻ-ͽͿΆΈ-ΊΌΎ-ΡΣ-ϵϷ-ҁҊ-ԯԱ-ՖႠ-ჅᎠ-Ᏽᏸ-ᏽᲐ-ᲺᲽ-Ჿᴀ-ᴫᵫ-ᵷᵹ-ᶚḀ-ἕἘ-Ἕἠ-ὅὈ-Ὅὐ-ὗὙὛὝὟ-ώᾀ-ᾴᾶ-ᾼιῂ-ῄῆ-ῌῐ-ΐῖ-Ίῠ-Ῥῲ-ῴῶ-ῼℂℇℊ-ℓℕℙ-ℝℤΩℨK-ℭℯ-ℴℹℼ-ℿⅅ-ⅉⅎↃↄⰀ-ⱻⱾ-ⳤⳫ-ⳮⳲⳳꙀ-ꙭꚀ-ꚛꜢ-ꝯꝱ-ꞇꞋ-ꞎꭰ-ꮿﬀ-ﬆﬓ-ﬗＡ-Ｚａ-ｚ𐐀-𐑏𐒰-𐓓𐓘-𐓻𐲀-𐲲𐳀-𐳲𑢠-𑣟𞤀-𞥃]+",
    /* R8 */ "\\s?[!-/:-~！-／：-～‘-‟　-。]+",
    /* R9 */ "\\s+$",
    /* R10 */ "[一-龥ࠀ-一가-퟿]+",
    /* R11 */ "\\s?\\p{L}+",
    /* R12 */ "\\s?\\p{P}+",
    /* R13 */ "\\p{N}",
    /* R14 */ "[\\p{P}\\$\\+<=>\\^~\\|`]+",
    /* R15 */ "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* R16 */ " ?[^(\\s|.,!?…。，、।۔،)]+",
    /* R17 */ "[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}\\p{M}])([^a-z]))*((?=[\\p{L}\\p{M}])([^A-Z]))+|[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}\\p{M}])([^a-z]))+((?=[\\p{L}\\p{M}])([^A-Z]))*|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* R18 */ "<sentinel:[0-9]+>",
    /* R19 */ "(IMGIMG)((A|B|C|D|E|F|G|H|I){1,4})Z",
    /* R20 */ "([\\t\\n]|    |  )",
    /* R21 */ "[\\p{P}!-/:-@\\[-`{-~]",
    /* R22 */ "\\p{N}{1,3}",
    /* R23 */ "[一-龥぀-ゟ゠-ヿ]+",
    /* R24 */ "[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+|[^\r\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+| ?[\\p{P}\\p{S}]+[\r\n]*|\\s*[\r\n]+|\\s+(?!\\S)|\\s+",
    /* R25 */ "[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}\\p{M}])([^a-z]))*((?=[\\p{L}\\p{M}])([^A-Z]))+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}\\p{M}])([^a-z]))+((?=[\\p{L}\\p{M}])([^A-Z]))*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* R26 */ "(?=(\\d{3})+(?!\\d))",
    /* R27 */ "'(?:[sSdDmMtT]|[lL][lL]|[vV][eE]|[rR][eE])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]|\\s+(?!\\S)|\\s+",
    /* R28 */ "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1}| ?[^\\s\\p{L}\\p{N}\\r\\n]+|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* R29 */ "\\p{Han}+",
    /* R30 */ "\\p{AFMoE_digits}",
    /* R31 */ "[一-鿿㐀-䶿豈-﫿぀-ゟ゠-ヿ･-ﾟ⼀-⿟เ-๿຀-໿ក-៿က-႟ꩠ-ꩿꧠ-꧿가-힯ᄀ-ᇿ]+",
    /* R32 */ "[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+|[^\\r\\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+| ?[\\p{P}\\p{S}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* R33 */ "[가-힣ㄱ-ㆎ]+|[！…“”‘’—：；，、-〿︰-﹏]+|[ㄅ-ㄯ]+|[一-龥぀-ゟ゠-ヿ]+",
    /* R34 */ "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* R35 */ "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?(?:\\p{L}\\p{M}*(?: \\p{L}\\p{M}*)*)+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]?|\\s*[\\r\\n]|\\s+(?!\\S)|\\s+",
    /* R36 */ "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?[\\p{L}\\p{M}]+|\\p{N}| ?[^\\s\\p{L}\\p{M}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* R37 */ "\\d{1,3}(?=(?:\\d{3})*\\b)",
    /* R38 */ "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* R39 */ "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s{512}(?!\\S)|\\s{256}(?!\\S)|\\s{128}(?!\\S)|\\s{64}(?!\\S)|\\s{32}(?!\\S)|\\s{16}(?!\\S)|\\s{8}(?!\\S)|\\s{4}(?!\\S)|\\s{1,2}(?!\\S)|\\s{1}",
    /* R40 */ "[^\\n]+|[\\n]+",
    /* R41 */ "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}+| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* R42 */ "\\S+",
    /* R43 */ "[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+|[^\r\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+| ?[\\p{P}\\p{S}]+|[\r\n]|\\s+(?!\\S)|\\s+",
    /* R44 */ "[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* R45 */ "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?(?:\\p{L}|\\p{M}|\\u200C|\\u200D)+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* R46 */ "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?| ?[\\p{P}\\p{S}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* R47 */ "\\s+|[\\p{L}\\p{N}_]+|[^\\p{L}\\p{N}_\\s]+",
    /* R48 */ "[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}\\p{M}])([^a-z]))*((?=[\\p{L}\\p{M}])([^A-Z]))+|[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}\\p{M}])([^a-z]))+((?=[\\p{L}\\p{M}])([^A-Z]))*|\\p{N}{1,3}(?=(?:\\p{N}{3})*(?!\\p{N}))|\\p{N}{1,2}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* R49 */ "\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]{2,}[\\r\\n/]*| +(?!\\S)",
    /* R50 */ " ?[一-龥぀-ゟ゠-ヿ]+| ?(?:(?:(?![一-龥぀-ゟ゠-ヿ])\\p{L})\\p{M}*)+(?: (?:(?:(?![一-龥぀-ゟ゠-ヿ])\\p{L})\\p{M}*)+)*|\\p{N}{1,3}(?=(?:\\p{N}{3})*(?!\\p{N}))| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
};
// Fixes the table at fifty entries, so an expression added or dropped without updating the count
// stops the build. Swapping two entries still compiles, and then the numbers in k_lists and in the
// tests would point at other expressions.
static_assert(sizeof(k_exprs) / sizeof(k_exprs[0]) == 50, "R1 to R50");

// Turns the one-based number used throughout the tests into the zero-based index, so R(1) reads
// k_exprs[0]. There is no range check: n must lie in 1 to 50.
std::string R(int n) { return k_exprs[n - 1]; }

// Lets the cases name characters by number, which keeps combining marks, joiners and odd spaces
// visible in the source.
std::string U(uint32_t c) { return unicode_cpt_to_utf8(c); }

// Splits with one expression on a piece list given as texts.
strings custom(const std::string& expr, const strings& pieces) {
    std::string text;
    // Holds the length of each piece in code points, not running positions: the pieces "ab " and "
    // 12" give {3, 4}.
    std::vector<size_t> offsets;
    for (const std::string& p : pieces) {
        text += p;
        offsets.push_back(unicode_cpts_from_utf8(p).size());
    }
    // The answer uses the same unit as offsets. For "a   b" under R2 it is {1, 2, 2}, which the
    // loop below turns back into "a", two spaces and " b".
    const std::vector<size_t> out = unicode_regex_split_custom(text, expr, offsets);
    // The lengths count code points, so the text is decoded before it is cut. Cutting the UTF-8
    // bytes by these numbers would break multi-byte characters apart.
    const std::vector<uint32_t> cpts = unicode_cpts_from_utf8(text);
    strings result;
    size_t start = 0;
    for (size_t n : out) {
        std::string s;
        for (size_t i = start; i < start + n; ++i) s += unicode_cpt_to_utf8(cpts[i]);
        result.push_back(s);
        start += n;
    }
    // An expression without a splitter yields no lengths, which leaves start at 0 and fails here
    // for any non-empty text. It has to be EXPECT, because the ASSERT macros return without a
    // value and this function returns one.
    EXPECT_EQ(start, cpts.size()) << "pieces must tile the text";
    return result;
}

strings custom(const std::string& expr, const std::string& text) { return custom(expr, strings{text}); }

TEST(UnicodeSplitCustom, KeysAreRecognisedByExactText) {
    // These ten numbers are the expressions that have a hand-written splitter. The 3 passed along
    // is the length of "a b" as a single piece.
    for (int n : {2, 5, 15, 36, 45, 29, 30, 40, 37, 50}) {
        EXPECT_FALSE(unicode_regex_split_custom("a b", R(n), {3}).empty()) << "R" << n;
    }
    // Same length as a key, other bytes: the engine serves it.
    EXPECT_EQ(R(28).size(), R(15).size());
    // R28 adds {1} (3 characters) and \r\n inside a class (4), and drops the 7 characters of
    // [\r\n]*, so it is exactly as long as R15. An empty result means that no splitter took the
    // expression, so a lookup by length alone would fail here.
    EXPECT_TRUE(unicode_regex_split_custom("a b", R(28), {3}).empty());
    EXPECT_TRUE(unicode_regex_split_custom("a b", "\\p{L}+", {3}).empty());
}

// Calls the splitters directly through custom(), with each text as one piece, so the engine plays
// no part. Several texts recur under different expressions to pin down where the splitters differ:
// "12345" becomes "123", "45" under R5, single digits under R15, and "12", "345" under R50, which
// groups from the right.
TEST(UnicodeSplitCustom, Cases) {
    const std::string lf = "\n";
    // In the R2 row "a   b", \s+(?!\S) first takes three spaces, then gives one back because a
    // letter follows. The last space goes to the word, which leaves two spaces and " b". In "I'M",
    // R2 knows lower-case contractions only, so the apostrophe and the M part, while R5 keeps "'M"
    // together.
    struct row {
        // R30 and R37 cut where the number of digits left in the run is a multiple of three, zero
        // included. In "ab12345cd" that is before "345" and after it, giving "ab12", "345", "cd".
        // A run of two digits is therefore still cut at its end, as the row with U+0663 and U+0664
        // shows.
        int expr;
        // R29 separates Han runs from other words but leaves a contraction inside its word, hence
        // "abc's" as one piece. R50 joins words across single spaces, so "hello world foo" stays
        // whole, whereas the double space in "hello  world" ends the first group.
        std::string text;
        strings want;
    } rows[] = {
        {2, "Hello world's 123!!", {"Hello", " world", "'s", " 123", "!!"}},
        {2, "a   b", {"a", "  ", " b"}},
        {2, "I'M", {"I", "'", "M"}},
        {5, "I'M", {"I", "'M"}},
        {5, "12345", {"123", "45"}},
        {15, "12345", {"1", "2", "3", "4", "5"}},
        {5, " hello", {" hello"}},
        {5, "\thello", {"\thello"}},
        {5, "\nhello", {"\n", "hello"}},
        {5, "x!!\n\ny", {"x", "!!\n\n", "y"}},
        {5, "a \n\n b", {"a", " \n\n", " b"}},
        {5, "a 12", {"a", " ", "12"}},
        {5, "we'LL'Re", {"we", "'LL", "'Re"}},
        {36, "e" + U(0x301), {"e" + U(0x301)}},
        {5, "e" + U(0x301), {"e", U(0x301)}},
        {45, "a" + U(0x200D) + "b", {"a" + U(0x200D) + "b"}},
        {45, "x'" + U(0x17F), {"x", "'" + U(0x17F)}},
        {5, "x'" + U(0x17F), {"x", "'" + U(0x17F)}},
        {29, U(0x4E2D) + U(0x6587) + "abc's 123", {U(0x4E2D) + U(0x6587), "abc's", " ", "123"}},
        {29, "hello" + U(0x4E2D), {"hello", U(0x4E2D)}},
        {29, "'hello", {"'hello"}},
        {29, "1234 !\n\nx", {"123", "4", " !\n\n", "x"}},
        {30, "1234567", {"1", "234", "567"}},
        {30, "ab12345cd", {"ab12", "345", "cd"}},
        {37, "ab12345cd", {"ab12", "345", "cd"}},
        {30, "no digits", {"no digits"}},
        {30, "x" + U(0x663) + U(0x664) + "y", {"x" + U(0x663) + U(0x664), "y"}},
        {50, "hello world foo", {"hello world foo"}},
        {50, "hello  world", {"hello", " ", " world"}},
        {50, " " + U(0x3042) + U(0x3044), {" " + U(0x3042) + U(0x3044)}},
        {50, "12345", {"12", "345"}},
        {50, "!\n/x", {"!\n/", "x"}},
        {40, "a\n\nb\r\n", {"a", "\n\n", "b\r", "\n"}},
    };
    // EXPECT lets the remaining rows run after a failure, and the message names the expression and
    // the text.
    for (const row& r : rows) EXPECT_EQ(custom(R(r.expr), r.text), r.want) << "R" << r.expr << " on " << r.text;
}

TEST(UnicodeSplitCustom, PiecesAreNeverCrossed) {
    // An apostrophe that ends its piece is no contraction, whatever follows.
    EXPECT_EQ(custom(R(5), strings{"it'", "s"}), (strings{"it", "'", "s"}));
    EXPECT_EQ(custom(R(2), strings{"it'", "s"}), (strings{"it", "'", "s"}));
    // Within one piece R29 would keep "it's" whole, so here the boundary alone accounts for both
    // cuts.
    EXPECT_EQ(custom(R(29), strings{"it'", "s"}), (strings{"it", "'", "s"}));
    for (int n : {2, 5, 15, 36, 45, 29, 30, 40, 37, 50}) {
        // Joined, these read "ab   1234 x's\n\n". The boundaries fall inside a run of spaces, a
        // number, a contraction and a run of newlines, which are places where a splitter that
        // looked past its piece would join text.
        const strings pieces = {"ab ", "  12", "34 x", "'s\n", "\n"};
        const strings out = custom(R(n), pieces);
        // Every output piece lies inside one input piece.
        size_t in = 0, used = 0;
        // Walks both lists together: in is the current input piece and used counts the bytes of it
        // already covered. The inner loop moves on once a piece is used up.
        for (const std::string& o : out) {
            while (in < pieces.size() && used == pieces[in].size()) ++in, used = 0;
            ASSERT_LT(in, pieces.size()) << "R" << n;
            // compare() clamps its range to the end of the input piece. If an output "1234"
            // started at the "12" of the second piece, "12" would be compared with "1234" and the
            // check would fail, so crossing a boundary shows up as a mismatch.
            ASSERT_EQ(pieces[in].compare(used, o.size(), o), 0) << "R" << n << " piece " << o;
            used += o.size();
        }
    }
}

// Runs the whole pipeline, in which each expression further splits the pieces left by the one
// before. Text between matches is kept as pieces of its own. The last argument selects the
// byte-encoded output form.
TEST(UnicodeSplit, EngineCases) {
    EXPECT_TRUE(unicode_regex_split("", {R(2)}, true).empty());
    EXPECT_TRUE(unicode_regex_split("", {}, false).empty());
    // The literal is in two parts because \xFFb would be read as one hexadecimal escape. The byte
    // 0xFF cannot occur in UTF-8 and comes back as U+FFFD; with no expressions the text stays one
    // piece.
    EXPECT_EQ(unicode_regex_split("a\xFF" "b", {}, false), (strings{"a" + U(0xFFFD) + "b"}));
    // The first expression yields "ab  " and "cd". The second then splits off the two spaces,
    // which shows that $ matches at the end of a piece and not just at the end of the text.
    EXPECT_EQ(unicode_regex_split("ab  cd", {"[a-z]+ *", "\\s+$"}, false), (strings{"ab", "  ", "cd"}));
    // R26 is a bare lookahead, so its matches are empty. They occur where six and three digits
    // remain, and each one leaves a zero-length piece between the groups.
    EXPECT_EQ(unicode_regex_split("1234567", {R(26)}, false), (strings{"1", "", "234", "", "567"}));
    // A later expression that cannot match empty drops the zero-length pieces.
    EXPECT_EQ(unicode_regex_split("1234567", {R(26), "[0-9]+"}, false), (strings{"1", "234", "567"}));
    // A gap between matches stays in one piece, so " ABC " would come back whole if the class
    // passed over capitals. The expected pieces show that it matches them too, although it lists
    // no upper-case category.
    EXPECT_EQ(unicode_regex_split("abc ABC " + U(0xE9), {"[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+"}, false),
              (strings{"abc", " ", "ABC", " ", U(0xE9)}));
    EXPECT_EQ(unicode_regex_split("a" + U(0x3000) + "b", {"\\s"}, false), (strings{"a", U(0x3000), "b"}));
    EXPECT_EQ(unicode_regex_split(U(0x663) + "1", {"\\p{N}"}, false), (strings{U(0x663), "1"}));
    EXPECT_EQ(unicode_regex_split(U(0x663) + "1", {"\\d|\\p{L}"}, false), (strings{U(0x663), "1"}));
    // Wide path: code points above U+FFFF are seen as their low 16 bits.
    EXPECT_EQ(unicode_regex_split("a" + U(0x24E00) + "b", {R(23)}, false), (strings{"a", U(0x24E00), "b"}));
    EXPECT_EQ(unicode_regex_split(U(0x1F600), {"[\\uF600]"}, false), (strings{U(0x1F600)}));
    // A literal such as the underscore keeps its meaning inside a class that also names
    // categories.
    EXPECT_EQ(unicode_regex_split("a_1 b", {"[\\p{L}\\p{N}_]+"}, false), (strings{"a_1", " ", "b"}));
    // With the flag set, a space is written as U+0120 and a newline as U+010A, while printable
    // ASCII stays as it is.
    EXPECT_EQ(unicode_regex_split("a b\n", {"\\S+"}, true), (strings{"a", U(0x120), "b", U(0x10A)}));
    EXPECT_EQ(unicode_regex_split("[x]", {"\\[|\\]"}, false), (strings{"[", "x", "]"}));
}

TEST(UnicodeSplit, EngineErrors) {
    // Written out instead of using EXPECT_THROW because the message text is checked as well as the
    // type.
    try {
        unicode_regex_split("abc", {"\\p{L}|" + U(0xE9)}, false);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Regex includes both unicode categories and non-ASCII characters - not supported");
    }
    // The one key with both is served by its splitter.
    EXPECT_NO_THROW(unicode_regex_split("abc", {R(50)}, false));
    // A malformed expression reaches the caller as the library's own std::regex_error.
    EXPECT_THROW(unicode_regex_split("abc", {"(unclosed"}, false), std::regex_error);
}

// A corpus of scripts, digits, contractions, white-space runs and emoji.
strings make_corpus() {
    // The fragments are chosen to interact when joined: " 42" followed by "1,000" makes a longer
    // number, "'re" may follow a word or a space, and white space may meet more white space.
    const strings frags = {
        "Hello", " world", "don't", " I'M", " we'LL", "it's", "'re", "'ve", "'d", "O'Neil", "1234567", " 42",
        "3.14", "1,000", U(0x663) + U(0x664) + U(0x665), U(0xFF11) + U(0xFF12), U(0x4E2D) + U(0x6587),
        U(0x65E5) + U(0x672C) + U(0x8A9E), U(0x3072) + U(0x3089) + U(0x304C) + U(0x306A),
        U(0x30AB) + U(0x30BF) + U(0x30AB) + U(0x30CA), U(0xD55C) + U(0xAD6D) + U(0xC5B4),
        U(0x41F) + U(0x440) + U(0x438) + U(0x432) + U(0x435) + U(0x442), U(0x3A9) + U(0x3BC) + U(0x3AD) + U(0x3B3) + U(0x3B1),
        U(0x928) + U(0x92E) + U(0x938) + U(0x94D) + U(0x924) + U(0x947), U(0xE20) + U(0xE32) + U(0xE29) + U(0xE32),
        U(0x645) + U(0x631) + U(0x62D) + U(0x628) + U(0x627), "caf" + U(0xE9), "e" + U(0x301), "na" + U(0x308) + "ive",
        U(0x1F600), U(0x1F44D) + U(0x1F3FD), U(0x1F468) + U(0x200D) + U(0x1F469) + U(0x200D) + U(0x1F467),
        U(0x2764) + U(0xFE0F), " ", "  ", "   ", "\t", "\n", "\r\n", "\n\n", " \n ", U(0x3000), U(0xA0), U(0x2003),
        "!!", "...", "?!", U(0x2014), U(0x201C) + "q" + U(0x201D), "(x)", "/", "$", "+", "<=>", U(0x20AC), U(0x2211),
        "HelloWorld", "ABCdef", "camelCase", "<sentinel:12>", "IMGIMGABZ", "a_b", "x=y", "#tag", "@me", "\\",
        U(0x3002), U(0xFF0C), U(0x2026), "A" + U(0x200C) + "B", U(0x2160) + U(0x2161), U(0xBD), U(0x2460),
        U(0x10400) + U(0x10428), U(0x1D400), U(0x5F), U(0xE000), U(0x200B), U(0x2F800), U(0x20000),
    };
    strings corpus = frags;
    // A small generator with a fixed seed gives the same corpus on every run and platform, so a
    // failing text can be reproduced. The unsigned arithmetic wraps modulo 2^32 by definition, and
    // next() returns bits 16 to 30, a value from 0 to 32767.
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    for (int i = 0; i < 200; ++i) {
        std::string s;
        // Joins one to eight fragments, so the string is not empty.
        const int n = 1 + next() % 8;
        for (int k = 0; k < n; ++k) s += frags[next() % frags.size()];
        corpus.push_back(s);
    }
    return corpus;
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    char buf[16];
    auto unit = [&](uint32_t u) {
        snprintf(buf, sizeof buf, "\\u%04x", u);
        out += buf;
    };
    for (uint32_t c : unicode_cpts_from_utf8(s)) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else if (c < 0x10000) {
            unit(c);
        } else {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    return out + "\"";
}

std::vector<size_t> piece_lengths(const strings& pieces) {
    std::vector<size_t> out;
    for (const std::string& p : pieces) out.push_back(unicode_cpts_from_utf8(p).size());
    return out;
}

// The lists of the pre-tokenizer types. The digit-group and Han splitters are
// no regular expressions (or, for R37, deliberately differ from one), so their
// lists are compared from the next expression on.
const std::vector<std::vector<int>> k_lists = {
    {1, 2, 3, 4}, {5}, {6, 7, 8, 9, 10, 3}, {6, 11, 12, 10, 13}, {14, 2, 4}, {2}, {13, 2}, {15}, {16},
    {16, 13}, {17}, {18, 19, 20, 13, 21, 2}, {22, 23, 24}, {25}, {3, 26}, {27}, {28}, {31, 32}, {33, 34},
    {35}, {36}, {38}, {39}, {40}, {22, 41}, {42}, {40, 15}, {22, 23, 43, 13}, {44}, {45}, {22, 23, 46},
    {13, 47}, {48}, {49}, {50},
};

// The parameter is an index into k_lists, which both the test body and the name generator look up.
class UnicodeSplitList : public testing::TestWithParam<size_t> {};

TEST_P(UnicodeSplitList, MatchesPythonRegex) {
    const std::vector<int>& list = k_lists[GetParam()];
    strings exprs;
    for (int n : list) exprs.push_back(R(n));
    strings corpus = make_corpus();
    // U+017F after an apostrophe is a contraction only to the joiner splitter.
    if (list != std::vector<int>{45}) corpus.push_back("it'" + U(0x17F));

    // The process id and the list index keep test processes that run side by side from overwriting
    // each other's files.
    const std::string in = testing::TempDir() + "/split_ref_" + std::to_string(host_process::process_id()) + "_" +
                           std::to_string(GetParam()) + ".json";
    const std::string out = in + ".out";
    {
        // The enclosing block closes the stream, so the data is on disk before the script starts.
        std::ofstream f(in);
        f << "{\"lists\": [[";
        for (size_t k = 0; k < exprs.size(); ++k) f << (k ? ", " : "") << json_string(exprs[k]);
        f << "]], \"texts\": [";
        for (size_t i = 0; i < corpus.size(); ++i) f << (i ? ", " : "") << json_string(corpus[i]);
        f << "]}\n";
    }
    const std::string script = host_process::host_path(VELOTUNE_SOURCE_DIR "/murel/tests/split_ref.py");
    // A missing interpreter or module fails the test instead of skipping it, since nothing could
    // be compared without the reference.
    ASSERT_EQ(host_process::run("/usr/bin/python3", {script, host_process::host_path(in), host_process::host_path(out)}), 0)
        << "needs /usr/bin/python3 with the regex module: " << script;
    std::ifstream f(out);
    int mismatches = 0;
    for (const std::string& text : corpus) {
        std::string line;
        // The script must write one line per text, in corpus order. A short file stops the test
        // here.
        ASSERT_TRUE(std::getline(f, line));
        std::vector<size_t> want;
        std::istringstream ls(line);
        for (size_t n; ls >> n;) want.push_back(n);
        // Byte encoding stays off because it would turn one multi-byte character into several code
        // points, and the lengths would no longer be comparable.
        const std::vector<size_t> got = piece_lengths(unicode_regex_split(text, exprs, false));
        // The counter advances on every mismatch, but just the first ten are printed; the check
        // after the loop reports the total.
        if (got != want && ++mismatches <= 10) {
            ADD_FAILURE() << "on '" << text << "': got " << testing::PrintToString(got) << ", regex module "
                          << testing::PrintToString(want);
        }
    }
    EXPECT_EQ(mismatches, 0);
    // Reached when no ASSERT has returned early, so after such a failure the files remain for
    // inspection.
    remove(in.c_str());
    remove(out.c_str());
}

// Range excludes its end, so a list appended to k_lists becomes a test without further changes
// here.
INSTANTIATE_TEST_SUITE_P(PreTokenizers, UnicodeSplitList, testing::Range(size_t(0), k_lists.size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                             std::string name = "R";
                             for (int n : k_lists[info.param]) name += std::to_string(n) + "_";
                             // Drops the trailing underscore: {1, 2, 3, 4} becomes "R1_2_3_4".
                             // Test names may hold only letters, digits and underscores, and must
                             // be unique.
                             name.pop_back();
                             return name;
                         });

class UnicodeSplitKey : public testing::TestWithParam<int> {};

TEST_P(UnicodeSplitKey, SplitterEqualsItsExpressionOnTheEngine) {
    // Wrapping a key in a group keeps its meaning but sends it to the engine.
    // (R45 and R50 cannot run there: U+200C/U+200D collapse, and R50 mixes
    // categories with non-ASCII text; the Python comparison covers them.)
    const std::string key = R(GetParam());
    const std::string wrapped = "(?:" + key + ")";
    // Guards the comparison: if the wrapped form were also taken by a splitter, the test would
    // compare that splitter with itself.
    ASSERT_TRUE(unicode_regex_split_custom("x", wrapped, {1}).empty());
    for (const std::string& text : make_corpus()) {
        EXPECT_EQ(unicode_regex_split(text, {key}, false), unicode_regex_split(text, {wrapped}, false)) << text;
    }
}

// The keys 29, 30 and 37 are absent because their splitters do not reproduce a regular expression
// that could be wrapped.
INSTANTIATE_TEST_SUITE_P(Keys, UnicodeSplitKey, testing::Values(2, 5, 15, 36, 40),
                         [](const testing::TestParamInfo<int>& info) { return "R" + std::to_string(info.param); });

TEST(UnicodeSplit, ArbitraryBytesSplitIntoTheirReplacementText) {
    // Whatever the bytes, the pieces tile the leniently decoded text.
    uint32_t seed = 99;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    // Eight lists go straight to one splitter. The last two chain several expressions, so pieces
    // also pass through the engine.
    const std::vector<strings> lists = {{R(2)}, {R(5)}, {R(36)}, {R(45)}, {R(29)}, {R(30)}, {R(40)}, {R(50)},
                                        {R(1), R(2), R(3), R(4)}, {R(6), R(7), R(8), R(9), R(10), R(3)}};
    for (int i = 0; i < 200; ++i) {
        std::string text;
        // Zero is possible, so the empty text is covered too.
        const int n = next() % 24;
        for (int k = 0; k < n; ++k) {
            // One draw decides both the kind of byte and its value. A multiple of 4 can leave any
            // remainder modulo 5, so all five ASCII characters can still occur.
            const uint32_t r = next();
            // Mostly bytes that start or continue multi-byte sequences.
            text.push_back(static_cast<char>(r % 4 == 0 ? " a1'\n"[r % 5] : 0x80 + r % 0x80));
        }
        std::string want;
        // Invalid bytes decode to U+FFFD, so the pieces are compared with the text after a round
        // trip and not with the raw input.
        for (uint32_t c : unicode_cpts_from_utf8(text)) want += unicode_cpt_to_utf8(c);
        for (const strings& list : lists) {
            std::string joined;
            for (const std::string& p : unicode_regex_split(text, list, false)) joined += p;
            ASSERT_EQ(joined, want) << list[0] << " on " << testing::PrintToString(text);
        }
    }
}

// Each run is 1,048,576 characters long, which would expose recursion or repeated rescanning that
// grows with the length of a run.
TEST(UnicodeSplit, LongRunsTokenizeWithTheSplitters) {
    const std::string letters(1 << 20, 'a');
    const std::string spaces(1 << 20, ' ');
    EXPECT_EQ(unicode_regex_split(letters, {R(5)}, true).size(), 1u);
    EXPECT_EQ(unicode_regex_split(spaces, {R(2)}, false).size(), 1u);
    // \s+(?!\S) leaves the last space to the letter, giving 1,048,575 spaces and then " a".
    EXPECT_EQ(unicode_regex_split(spaces + "a", {R(36)}, false).size(), 2u);
}

TEST(UnicodeSplit, LongRunsTokenizeOnTheEngine) {
    // One match as long as the input, on both paths.
    const std::string letters(1 << 20, 'a');
    const std::string spaces(1 << 20, ' ');
    // R11 names a category and R9 below does not, which is what sends them down different paths.
    const strings l = unicode_regex_split(letters, {R(11)}, false);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].size(), letters.size());
    const strings w = unicode_regex_split(spaces, {R(9)}, false);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].size(), spaces.size());
    // Here the long run is the gap before the first match, and it too must come back as a single
    // piece.
    const strings ws = unicode_regex_split(spaces + "ab", {R(42)}, false);
    EXPECT_EQ(ws, (strings{spaces, "ab"}));
}

}  // namespace
