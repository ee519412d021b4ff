// Text to token ids: the tokenize entry with special-token partitioning, and
// the byte-pair tokenizer with its DNA and whitespace variants (the other
// families live in their own files).
#include "murel-vocab-impl.h"
#include "unicode-text.h"

#include <climits>
#include <forward_list>
#include <stdexcept>
#include <string_view>

// Turns text into token ids. impl::tokenize keeps the text as a list of fragments, lets
// tokenizer_st_partition cut special tokens out of it, and walks the list in order: token
// fragments are copied to the output, raw ones go to the tokenizer of the vocabulary's type, with
// BOS, EOS or SEP added where they apply. The byte-pair session splits a fragment into words by
// regular expressions, merges symbols within a word by rank and looks up the results. Fragments
// and symbols point into strings they do not own, so those strings must stay unchanged until the
// ids are written.
const std::string murel_space_marker = "\xE2\x96\x81";

// Builds a new string because a one-byte space grows into the three-byte marker: "a b" goes from 3
// bytes to 5. murel_unescape_whitespace is the inverse and steps over those same three bytes.
void murel_escape_whitespace(std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ') {
            out += murel_space_marker;
        } else {
            out += c;
        }
    }
    text.swap(out);
}

namespace {

// The pre-tokenizer expressions, byte for byte: the splitter picks its
// hand-written splitters by the exact text.
const char* const R1 = "[\\p{P}\\$\\+<=>\\^~\\|]+";
// A word, number or symbol run takes one space before it along. The last alternative leaves the
// final space of a run for what follows: "a   b" splits into "a", two spaces, and " b".
const char* const R2 = "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)";
const char* const R3 = "\\p{N}+";
const char* const R4 = "[0-9][0-9][0-9]";
// Digits are taken in threes from the left, so 12345 gives 123 and 45. The closing \s+ picks up
// whitespace that the alternative before it refuses, such as one tab in front of a digit.
const char* const R5 = "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
const char* const R6 = "[\x0D\x0A]";
const char* const R7 = "\\s?[A-Za-z\xC2\xB5\xC3\x80-\xC3\x96\xC3\x98-\xC3\xB6\xC3\xB8-\xC6\xBA\xC6\xBC-\xC6\xBF\xC7\x84-\xCA\x93\xCA\x95-\xCA\xAF\xCD\xB0-\xCD\xB3\xCD\xB6\xCD\xB7\xCD\xBB-\xCD\xBD\xCD\xBF\xCE\x86\xCE\x88-\xCE\x8A\xCE\x8C\xCE\x8E-\xCE\xA1\xCE\xA3-\xCF\xB5\xCF\xB7-\xD2\x81\xD2\x8A-\xD4\xAF\xD4\xB1-\xD5\x96\xE1\x82\xA0-\xE1\x83\x85\xE1\x8E\xA0-\xE1\x8F\xB5\xE1\x8F\xB8-\xE1\x8F\xBD\xE1\xB2\x90-\xE1\xB2\xBA\xE1\xB2\xBD-\xE1\xB2\xBF\xE1\xB4\x80-\xE1\xB4\xAB\xE1\xB5\xAB-\xE1\xB5\xB7\xE1\xB5\xB9-\xE1\xB6\x9A\xE1\xB8\x80-\xE1\xBC\x95\xE1\xBC\x98-\xE1\xBC\x9D\xE1\xBC\xA0-\xE1\xBD\x85\xE1\xBD\x88-\xE1\xBD\x8D\xE1\xBD\x90-\xE1\xBD\x97\xE1\xBD\x99\xE1\xBD\x9B\xE1\xBD\x9D\xE1\xBD\x9F-\xE1\xBD\xBD\xE1\xBE\x80-\xE1\xBE\xB4\xE1\xBE\xB6-\xE1\xBE\xBC\xE1\xBE\xBE\xE1\xBF\x82-\xE1\xBF\x84\xE1\xBF\x86-\xE1\xBF\x8C\xE1\xBF\x90-\xE1\xBF\x93\xE1\xBF\x96-\xE1\xBF\x9B\xE1\xBF\xA0-\xE1\xBF\xAC\xE1\xBF\xB2-\xE1\xBF\xB4\xE1\xBF\xB6-\xE1\xBF\xBC\xE2\x84\x82\xE2\x84\x87\xE2\x84\x8A-\xE2\x84\x93\xE2\x84\x95\xE2\x84\x99-\xE2\x84\x9D\xE2\x84\xA4\xE2\x84\xA6\xE2\x84\xA8\xE2\x84\xAA-\xE2\x84\xAD\xE2\x84\xAF-\xE2\x84\xB4\xE2\x84\xB9\xE2\x84\xBC-\xE2\x84\xBF\xE2\x85\x85-\xE2\x85\x89\xE2\x85\x8E\xE2\x86\x83\xE2\x86\x84\xE2\xB0\x80-\xE2\xB1\xBB\xE2\xB1\xBE-\xE2\xB3\xA4\xE2\xB3\xAB-\xE2\xB3\xAE\xE2\xB3\xB2\xE2\xB3\xB3\xEA\x99\x80-\xEA\x99\xAD\xEA\x9A\x80-\xEA\x9A\x9B\xEA\x9C\xA2-\xEA\x9D\xAF\xEA\x9D\xB1-\xEA\x9E\x87\xEA\x9E\x8B-\xEA\x9E\x8E\xEA\xAD\xB0-\xEA\xAE\xBF\xEF\xAC\x80-\xEF\xAC\x86\xEF\xAC\x93-\xEF\xAC\x97\xEF\xBC\xA1-\xEF\xBC\xBA\xEF\xBD\x81-\xEF\xBD\x9A\xF0\x90\x90\x80-\xF0\x90\x91\x8F\xF0\x90\x92\xB0-\xF0\x90\x93\x93\xF0\x90\x93\x98-\xF0\x90\x93\xBB\xF0\x90\xB2\x80-\xF0\x90\xB2\xB2\xF0\x90\xB3\x80-\xF0\x90\xB3\xB2\xF0\x91\xA2\xA0-\xF0\x91\xA3\x9F\xF0\x9E\xA4\x80-\xF0\x9E\xA5\x83]+";
const char* const R8 = "\\s?[!-/:-~\xEF\xBC\x81-\xEF\xBC\x8F\xEF\xBC\x9A-\xEF\xBD\x9E\xE2\x80\x98-\xE2\x80\x9F\xE3\x80\x80-\xE3\x80\x82]+";
const char* const R9 = "\\s+$";
const char* const R10 = "[\xE4\xB8\x80-\xE9\xBE\xA5\xE0\xA0\x80-\xE4\xB8\x80\xEA\xB0\x80-\xED\x9F\xBF]+";
const char* const R11 = "\\s?\\p{L}+";
const char* const R12 = "\\s?\\p{P}+";
const char* const R13 = "\\p{N}";
const char* const R14 = "[\\p{P}\\$\\+<=>\\^~\\|`]+";
const char* const R15 = "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
const char* const R16 = " ?[^(\\s|.,!?\xE2\x80\xA6\xE3\x80\x82\xEF\xBC\x8C\xE3\x80\x81\xE0\xA5\xA4\xDB\x94\xD8\x8C)]+";
// The lookaheads admit letters and marks, while the negated ranges part capitals from small
// letters, so helloWorld splits into hello and World.
const char* const R17 = "[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}\\p{M}])([^a-z]))*((?=[\\p{L}\\p{M}])([^A-Z]))+|[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}\\p{M}])([^a-z]))+((?=[\\p{L}\\p{M}])([^A-Z]))*|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
const char* const R18 = "<sentinel:[0-9]+>";
const char* const R19 = "(IMGIMG)((A|B|C|D|E|F|G|H|I){1,4})Z";
// Tabs and newlines are taken singly and spaces by four, then by two; the longer alternative has
// to stand first or four spaces would match as two pairs.
const char* const R20 = "([\\t\\n]|    |  )";
const char* const R21 = "[\\p{P}!-/:-@\\[-`{-~]";
const char* const R22 = "\\p{N}{1,3}";
const char* const R23 = "[\xE4\xB8\x80-\xE9\xBE\xA5\xE3\x81\x80-\xE3\x82\x9F\xE3\x82\xA0-\xE3\x83\xBF]+";
const char* const R24 = "[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+|[^\x0D\x0A\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+| ?[\\p{P}\\p{S}]+[\x0D\x0A]*|\\s*[\x0D\x0A]+|\\s+(?!\\S)|\\s+";
// Here an ending such as 't stays with its word, so "don't" is one piece, where an expression
// without the optional tail gives "don" and "'t".
const char* const R25 = "[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}\\p{M}])([^a-z]))*((?=[\\p{L}\\p{M}])([^A-Z]))+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}\\p{M}])([^a-z]))+((?=[\\p{L}\\p{M}])([^A-Z]))*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
// Matches no characters, just positions from which the remaining digits form whole groups of
// three. In 1234567 these lie before the 2 and before the 5.
const char* const R26 = "(?=(\\d{3})+(?!\\d))";
const char* const R27 = "'(?:[sSdDmMtT]|[lL][lL]|[vV][eE]|[rR][eE])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]|\\s+(?!\\S)|\\s+";
const char* const R28 = "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1}| ?[^\\s\\p{L}\\p{N}\\r\\n]+|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
const char* const R29 = "\\p{Han}+";
const char* const R30 = "\\p{AFMoE_digits}";
const char* const R31 = "[\xE4\xB8\x80-\xE9\xBF\xBF\xE3\x90\x80-\xE4\xB6\xBF\xE8\xB1\x88-\xEF\xAB\xBF\xE3\x81\x80-\xE3\x82\x9F\xE3\x82\xA0-\xE3\x83\xBF\xEF\xBD\xA5-\xEF\xBE\x9F\xE2\xBC\x80-\xE2\xBF\x9F\xE0\xB9\x80-\xE0\xB9\xBF\xE0\xBA\x80-\xE0\xBB\xBF\xE1\x9E\x80-\xE1\x9F\xBF\xE1\x80\x80-\xE1\x82\x9F\xEA\xA9\xA0-\xEA\xA9\xBF\xEA\xA7\xA0-\xEA\xA7\xBF\xEA\xB0\x80-\xED\x9E\xAF\xE1\x84\x80-\xE1\x87\xBF]+";
const char* const R32 = "[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+|[^\\r\\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+| ?[\\p{P}\\p{S}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
const char* const R33 = "[\xEA\xB0\x80-\xED\x9E\xA3\xE3\x84\xB1-\xE3\x86\x8E]+|[\xEF\xBC\x81\xE2\x80\xA6\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\x98\xE2\x80\x99\xE2\x80\x94\xEF\xBC\x9A\xEF\xBC\x9B\xEF\xBC\x8C\xE3\x80\x81-\xE3\x80\xBF\xEF\xB8\xB0-\xEF\xB9\x8F]+|[\xE3\x84\x85-\xE3\x84\xAF]+|[\xE4\xB8\x80-\xE9\xBE\xA5\xE3\x81\x80-\xE3\x82\x9F\xE3\x82\xA0-\xE3\x83\xBF]+";
const char* const R34 = "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
const char* const R35 = "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?(?:\\p{L}\\p{M}*(?: \\p{L}\\p{M}*)*)+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]?|\\s*[\\r\\n]|\\s+(?!\\S)|\\s+";
const char* const R36 = "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?[\\p{L}\\p{M}]+|\\p{N}| ?[^\\s\\p{L}\\p{M}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
// Groups digits from the right by backtracking: in 1234567 three or two digits leave a rest that
// is no multiple of three, so 1 is taken, then 234 and 567. The \b demands a word boundary after
// the number, so 1234abc does not match.
const char* const R37 = "\\d{1,3}(?=(?:\\d{3})*\\b)";
const char* const R38 = "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
// Long whitespace is cut into sizes that are powers of two. Seven spaces before a word give a
// piece of four and one of two, and the last space goes with the word.
const char* const R39 = "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s{512}(?!\\S)|\\s{256}(?!\\S)|\\s{128}(?!\\S)|\\s{64}(?!\\S)|\\s{32}(?!\\S)|\\s{16}(?!\\S)|\\s{8}(?!\\S)|\\s{4}(?!\\S)|\\s{1,2}(?!\\S)|\\s{1}";
// Cuts text into lines and runs of newlines, so spaces inside a line do not separate words.
const char* const R40 = "[^\\n]+|[\\n]+";
const char* const R41 = "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}+| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
const char* const R42 = "\\S+";
const char* const R43 = "[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+|[^\x0D\x0A\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+| ?[\\p{P}\\p{S}]+|[\x0D\x0A]|\\s+(?!\\S)|\\s+";
const char* const R44 = "[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
const char* const R45 = "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?(?:\\p{L}|\\p{M}|\\u200C|\\u200D)+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
const char* const R46 = "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?| ?[\\p{P}\\p{S}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
const char* const R47 = "\\s+|[\\p{L}\\p{N}_]+|[^\\p{L}\\p{N}_\\s]+";
// Groups digits from the right as well, but ends the number at the first character that is no
// digit rather than at a word boundary, so 1234abc gives 1 and 234 before the letters.
const char* const R48 = "[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}\\p{M}])([^a-z]))*((?=[\\p{L}\\p{M}])([^A-Z]))+|[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}\\p{M}])([^a-z]))+((?=[\\p{L}\\p{M}])([^A-Z]))*|\\p{N}{1,3}(?=(?:\\p{N}{3})*(?!\\p{N}))|\\p{N}{1,2}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
const char* const R49 = "\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]{2,}[\\r\\n/]*| +(?!\\S)";
const char* const R50 = " ?[\xE4\xB8\x80-\xE9\xBE\xA5\xE3\x81\x80-\xE3\x82\x9F\xE3\x82\xA0-\xE3\x83\xBF]+| ?(?:(?:(?![\xE4\xB8\x80-\xE9\xBE\xA5\xE3\x81\x80-\xE3\x82\x9F\xE3\x82\xA0-\xE3\x83\xBF])\\p{L})\\p{M}*)+(?: (?:(?:(?![\xE4\xB8\x80-\xE9\xBE\xA5\xE3\x81\x80-\xE3\x82\x9F\xE3\x82\xA0-\xE3\x83\xBF])\\p{L})\\p{M}*)+)*|\\p{N}{1,3}(?=(?:\\p{N}{3})*(?!\\p{N}))| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

bool is_whitespace_cpt(uint32_t cpt) {
    return unicode_cpt_flags_from_cpt(cpt).is_whitespace();
}

// Chooses the expressions for a pre-tokenizer type. The tokenizer stores the list and passes it to
// unicode_regex_split in the order written here, so the order is part of a type's definition. A
// type without a case gets the default list, so a new type that is forgotten here does not fail
// but splits by those rules.
std::vector<std::string> regex_exprs_for(murel_vocab_pre_type t) {
    switch (t) {
        case MUREL_VOCAB_PRE_TYPE_MUREL3:
        case MUREL_VOCAB_PRE_TYPE_DBRX:
        case MUREL_VOCAB_PRE_TYPE_SMAUG_BPE:
        case MUREL_VOCAB_PRE_TYPE_CHATGLM_BPE: return {R5};
        case MUREL_VOCAB_PRE_TYPE_DEEPSEEK_LLM: return {R6, R7, R8, R9, R10, R3};
        case MUREL_VOCAB_PRE_TYPE_DEEPSEEK_CODER: return {R6, R11, R12, R10, R13};
        case MUREL_VOCAB_PRE_TYPE_FALCON: return {R14, R2, R4};
        case MUREL_VOCAB_PRE_TYPE_MPT:
        case MUREL_VOCAB_PRE_TYPE_GPT_2:
        case MUREL_VOCAB_PRE_TYPE_OLMO:
        case MUREL_VOCAB_PRE_TYPE_JAIS:
        case MUREL_VOCAB_PRE_TYPE_TRILLION:
        case MUREL_VOCAB_PRE_TYPE_GRANITE_DOCLING: return {R2};
        case MUREL_VOCAB_PRE_TYPE_STARCODER:
        case MUREL_VOCAB_PRE_TYPE_REFACT:
        case MUREL_VOCAB_PRE_TYPE_COMMAND_R:
        case MUREL_VOCAB_PRE_TYPE_SMOLLM:
        case MUREL_VOCAB_PRE_TYPE_CODESHELL:
        case MUREL_VOCAB_PRE_TYPE_EXAONE:
        case MUREL_VOCAB_PRE_TYPE_MINERVA_7B:
        case MUREL_VOCAB_PRE_TYPE_MELLUM2: return {R13, R2};
        case MUREL_VOCAB_PRE_TYPE_STABLELM2:
        case MUREL_VOCAB_PRE_TYPE_QWEN2:
        case MUREL_VOCAB_PRE_TYPE_HUNYUAN:
        case MUREL_VOCAB_PRE_TYPE_GROK_2:
        case MUREL_VOCAB_PRE_TYPE_SOLAR_OPEN: return {R15};
        case MUREL_VOCAB_PRE_TYPE_PORO_CHAT:
        case MUREL_VOCAB_PRE_TYPE_BLOOM:
        case MUREL_VOCAB_PRE_TYPE_GPT3_FINNISH: return {R16};
        case MUREL_VOCAB_PRE_TYPE_VIKING: return {R16, R13};
        case MUREL_VOCAB_PRE_TYPE_TEKKEN:
        case MUREL_VOCAB_PRE_TYPE_NEMOTRON_3_5_EMBED: return {R17};
        case MUREL_VOCAB_PRE_TYPE_CHAMELEON: return {R18, R19, R20, R13, R21, R2};
        case MUREL_VOCAB_PRE_TYPE_DEEPSEEK_V3:
        case MUREL_VOCAB_PRE_TYPE_HUNYUAN_DENSE:
        case MUREL_VOCAB_PRE_TYPE_JOYAI_LLM:
        case MUREL_VOCAB_PRE_TYPE_HY_V4: return {R22, R23, R24};
        case MUREL_VOCAB_PRE_TYPE_GPT_4O:
        case MUREL_VOCAB_PRE_TYPE_MINIMAX_M2:
        case MUREL_VOCAB_PRE_TYPE_GRANITE_EMBED_MULTI_97M: return {R25};
        case MUREL_VOCAB_PRE_TYPE_SUPERBPE: return {R3, R26};
        case MUREL_VOCAB_PRE_TYPE_BAILINGMOE: return {R27};
        case MUREL_VOCAB_PRE_TYPE_SEED_CODER: return {R28};
        case MUREL_VOCAB_PRE_TYPE_KIMI_K2: return {R29};
        case MUREL_VOCAB_PRE_TYPE_AFMOE: return {R30, R31, R32};
        case MUREL_VOCAB_PRE_TYPE_YOUTU: return {R33, R34};
        case MUREL_VOCAB_PRE_TYPE_EXAONE_MOE: return {R35};
        case MUREL_VOCAB_PRE_TYPE_QWEN35: return {R36};
        case MUREL_VOCAB_PRE_TYPE_TINY_AYA: return {R37, R38};
        case MUREL_VOCAB_PRE_TYPE_JAIS_2: return {R39};
        case MUREL_VOCAB_PRE_TYPE_GEMMA4:
        case MUREL_VOCAB_PRE_TYPE_SARVAM_MOE:
        case MUREL_VOCAB_PRE_TYPE_MMBERT:
        case MUREL_VOCAB_PRE_TYPE_DOMYN_SMALL: return {R40};
        case MUREL_VOCAB_PRE_TYPE_MINICPM5: return {R22, R41};
        case MUREL_VOCAB_PRE_TYPE_WHITESPACE: return {R42};
        case MUREL_VOCAB_PRE_TYPE_LAGUNA: return {R40, R15};
        case MUREL_VOCAB_PRE_TYPE_SPARK2_5: return {R22, R23, R43, R13};
        case MUREL_VOCAB_PRE_TYPE_UFAKZEKA: return {R44};
        case MUREL_VOCAB_PRE_TYPE_K2_HORIZON: return {R45};
        case MUREL_VOCAB_PRE_TYPE_FLINT: return {R22, R23, R46};
        case MUREL_VOCAB_PRE_TYPE_SOPRANO: return {R13, R47};
        case MUREL_VOCAB_PRE_TYPE_TEKKEN_NUM3: return {R48};
        case MUREL_VOCAB_PRE_TYPE_ZONOS3: return {R49};
        case MUREL_VOCAB_PRE_TYPE_RAON: return {R50};
        default: return {R1, R2, R3, R4};
    }
}

enum fragment_kind { FRAGMENT_TOKEN = 0, FRAGMENT_RAW_TEXT = 1 };

// Either a finished token id or a stretch of raw text given by offset and length. A raw stretch
// has at least one byte, so code that cuts fragments must leave out empty remainders rather than
// insert them.
struct text_fragment {
    explicit text_fragment(murel_token t) : kind(FRAGMENT_TOKEN), token(t), raw_text(empty_text()) {}
    text_fragment(const std::string& text, int64_t off, int64_t len)
        : kind(FRAGMENT_RAW_TEXT), token(MUREL_TOKEN_NULL), raw_text(text), offset(off), length(len) {
        OVRA_ASSERT(off >= 0);
        OVRA_ASSERT(len >= 1);
        OVRA_ASSERT(offset + length <= static_cast<int64_t>(raw_text.length()));
    }

    // A reference member has to be bound to something. Token fragments have no text, so they share
    // this one static string, which lives as long as the program needs it.
    static const std::string& empty_text() {
        static const std::string e;
        return e;
    }

    fragment_kind kind;
    murel_token token;
    // A reference, not a copy: cutting a fragment makes new ranges over the same text. The string
    // passed to tokenize must therefore outlive the list, and a fragment cannot be assigned to, so
    // changes are made by inserting and erasing nodes.
    const std::string& raw_text;
    int64_t offset = 0;
    int64_t length = 0;
};

using fragment_list = std::forward_list<text_fragment>;

// Cuts every special token out of the raw fragments, longest text first.
void tokenizer_st_partition(const murel_vocab::impl& v, fragment_list& buffer, bool parse_special) {
    for (const murel_token special_id : v.cache_special_tokens) {
        const murel_vocab::token_data& data = v.vocab.token_get_data(special_id);
        // With parse_special off, the text of control and unknown tokens stays ordinary text.
        // Special tokens of other kinds are still cut out.
        if (!parse_special && (data.attr & (MUREL_TOKEN_ATTR_CONTROL | MUREL_TOKEN_ATTR_UNKNOWN))) continue;
        const std::string& text = data.text;
        const int64_t t = static_cast<int64_t>(text.size());

        // A forward list can insert and erase only behind a known node, so prev follows one step
        // behind it.
        auto prev = buffer.before_begin();
        for (auto it = buffer.begin(); it != buffer.end();) {
            if (it->kind != FRAGMENT_RAW_TEXT) {
                prev = it++;
                continue;
            }
            // This names the underlying text rather than part of the list node, so it stays valid
            // after erase_after removes the fragment.
            const std::string& raw = it->raw_text;
            int64_t base = it->offset;
            int64_t end = it->offset + it->length;
            auto fragment = it;        // the fragment being cut
            auto before = prev;        // its predecessor, for removal
            auto cursor = it;          // insertion point
            bool removed = false;
            // A remainder shorter than the special text cannot contain it. For the text "hi<s>you"
            // and the token <s>, base is 0, end is 8 and the match is at 2: the left part is bytes
            // 0 to 1, then comes the token, and the right part starts at 5 with 3 bytes.
            while (end - base >= t) {
                // Searched within the fragment only: a search to the end of the
                // text would cost the whole text for every fragment.
                const std::string_view stretch(raw.data() + base, static_cast<size_t>(end - base));
                const size_t found = stretch.find(text);
                if (found == std::string_view::npos) break;
                const int64_t match = base + static_cast<int64_t>(found);

                if (match > base) {
                    int64_t left_len = match - base;
                    if (data.attr & MUREL_TOKEN_ATTR_LSTRIP) {
                        // Whitespace before the token is swallowed: it is left out of the left
                        // part and belongs to no other fragment. If nothing else stood there, no
                        // left part is inserted.
                        while (left_len > 0 && murel_is_ascii_space(raw[static_cast<size_t>(base + left_len - 1)])) {
                            left_len--;
                        }
                    }
                    if (left_len > 0) cursor = buffer.emplace_after(cursor, raw, base, left_len);
                }
                cursor = buffer.emplace_after(cursor, special_id);
                auto token_pos = cursor;

                int64_t right = match + t;
                if (right >= end) {
                    // The left part and the token were inserted behind the old fragment, which is
                    // still the node right after before. Erasing there removes the old fragment
                    // and links the new nodes in its place.
                    buffer.erase_after(before);
                    removed = true;
                    prev = token_pos;
                    it = std::next(token_pos);
                    break;
                }
                int64_t right_len = end - right;
                if (data.attr & MUREL_TOKEN_ATTR_RSTRIP) {
                    // Swallows whitespace after the token by moving the start of the right part;
                    // if nothing remains, the walk continues behind the token.
                    while (right_len > 0 && murel_is_ascii_space(raw[static_cast<size_t>(right)])) {
                        right++;
                        right_len--;
                    }
                }
                buffer.erase_after(before);
                removed = true;
                if (right_len <= 0) {
                    prev = token_pos;
                    it = std::next(token_pos);
                    break;
                }
                // The right part is cut again in its turn.
                cursor = buffer.emplace_after(token_pos, raw, right, right_len);
                // The right part takes the role of the fragment being cut and the token that of
                // its predecessor. removed goes back to false because this new node is still in
                // the list.
                before = token_pos;
                fragment = cursor;
                base = right;
                end = right + right_len;
                removed = false;
            }
            // The last stretch holds no further match and stays in the list, so the walk goes on
            // behind it. In the other case prev and it were already set where the fragment was
            // erased.
            if (!removed) {
                prev = fragment;
                it = std::next(fragment);
            }
        }
    }
}

// A file may set add_bos_token or add_eos_token without the token, or be a
// WordPiece vocabulary without BOS or SEP: such a model serves every call that
// adds nothing, and only a call that asks for the missing token fails.
void require_special(murel_token id, const char* what) {
    if (id == MUREL_TOKEN_NULL) {
        throw std::runtime_error(murel_format("cannot add the %s token: the vocabulary has none", what));
    }
}

// Meaningful after BOS has been added at index 0, as index 1 is then the first token of the
// prompt. It just warns; both tokens stay in the output.
void check_double_bos(const murel_vocab::impl& v, const std::vector<murel_token>& out, const char* fn) {
    if (out.size() >= 2 && out[1] == v.special_bos_id) {
        MUREL_LOG_WARN("%s: Added a BOS token to the prompt as specified by the model but the prompt also starts "
                       "with a BOS token. So now the final prompt starts with 2 BOS tokens. Are you sure this is what "
                       "you want?\n",
                       fn);
    }
}

// The counterpart for the end: once EOS has been added, the token before it is the last one of the
// prompt.
void check_double_eos(const murel_vocab::impl& v, const std::vector<murel_token>& out, const char* fn) {
    if (out.size() >= 2 && out[out.size() - 2] == v.special_eos_id) {
        MUREL_LOG_WARN("%s: Added a EOS token to the prompt as specified by the model but the prompt also ends with "
                       "a EOS token. So now the final prompt ends with 2 EOS tokens. Are you sure this is what you "
                       "want?\n",
                       fn);
    }
}

}  // namespace

// ---- the tokenize entry ----

std::vector<murel_token> murel_vocab::impl::tokenize(const std::string& raw_text, bool add_special,
                                                     bool parse_special) const {
    OVRA_ASSERT(tokenizer && "Tokenizer not initialized. Call murel_vocab::init_tokenizer() first.");

    std::vector<murel_token> output;
    fragment_list buffer;
    // An empty text makes no fragment, because a raw fragment needs at least one byte. The list is
    // then empty, but the special tokens at the start and end are still added below.
    if (!raw_text.empty()) {
        buffer.emplace_front(raw_text, 0, static_cast<int64_t>(raw_text.size()));
        tokenizer_st_partition(*this, buffer, parse_special);
    }

    switch (type) {
        case MUREL_VOCAB_TYPE_BPE: {
            // The cast is unchecked. It relies on the tokenizer object having been created for
            // this same vocabulary type; the casts in the other cases depend on that too.
            const llm_tokenizer_bpe& bpe = *static_cast<const llm_tokenizer_bpe*>(tokenizer.get());
            std::unique_ptr<llm_tokenizer_bpe_session> session;
            if (tokenizer_model == "hybriddna") {
                session = std::make_unique<llm_tokenizer_hybriddna_session>(vocab, bpe);
            } else if (tokenizer_model == "whitespace") {
                session = std::make_unique<llm_tokenizer_whitespace_session>(vocab, bpe);
            } else {
                session = std::make_unique<llm_tokenizer_bpe_session>(vocab, bpe);
            }
            if (add_special && add_bos) {
                require_special(vocab.token_bos(), "BOS");
                output.push_back(vocab.token_bos());
            }
            bool first = true;
            for (const text_fragment& f : buffer) {
                if (f.kind == FRAGMENT_RAW_TEXT) {
                    std::string text = f.raw_text.substr(static_cast<size_t>(f.offset), static_cast<size_t>(f.length));
                    if (escape_whitespaces) murel_escape_whitespace(text);
                    // Scheme 1 puts a marker before the first fragment, and only if that is raw
                    // text that does not begin with one. The escape has to run first, so that a
                    // leading space is already a marker when it is compared.
                    if (metaspace_prepend_scheme == 1 && first && text.compare(0, 3, murel_space_marker) != 0) {
                        text.insert(0, murel_space_marker);
                    }
                    session->tokenize(text, output);
                } else {
                    output.push_back(f.token);
                }
                // Cleared after a token fragment as well, so text that follows a leading special
                // token gets no marker.
                first = false;
            }
            if (add_special && add_eos) {
                require_special(vocab.token_eos(), "EOS");
                output.push_back(vocab.token_eos());
            }
            // Runs after both tokens are in place, since the two checks look at the second and the
            // second to last entry. Each is skipped if its token was not added.
            if (add_special) {
                if (add_bos) check_double_bos(*this, output, "llm_tokenizer_bpe_session::check_double_bos_eos");
                if (add_eos) check_double_eos(*this, output, "llm_tokenizer_bpe_session::check_double_bos_eos");
            }
            break;
        }
        case MUREL_VOCAB_TYPE_TEST: {
            const uint32_t n = static_cast<uint32_t>(id_to_token.size());
            size_t reserve = output.size();
            for (const text_fragment& f : buffer) {
                // Rounds up to whole chunks of five bytes: 12 bytes give (12 + 4) / 5 = 3 chunks,
                // of 5, 5 and 2 bytes. A token fragment counts as one.
                reserve += f.kind == FRAGMENT_RAW_TEXT ? static_cast<size_t>((f.length + 4) / 5) : 1;
            }
            output.reserve(reserve);
            for (const text_fragment& f : buffer) {
                if (f.kind != FRAGMENT_RAW_TEXT) {
                    output.push_back(f.token);
                    continue;
                }
                // Without tokens there is nothing to map a chunk to.
                if (n == 0) continue;
                for (int64_t off = 0; off < f.length; off += 5) {
                    uint64_t h = 0;
                    const int64_t stop = std::min<int64_t>(off + 5, f.length);
                    for (int64_t i = off; i < stop; i++) {
                        // A polynomial hash, reduced below to an existing id. For the chunk "ab"
                        // it is 97 * 31 + 98 = 3105, which in a vocabulary of 100 tokens gives id
                        // 5. Equal chunks get equal ids. This type adds no BOS or EOS, whatever
                        // add_special says.
                        h = h * 31 + static_cast<uint8_t>(f.raw_text[static_cast<size_t>(f.offset + i)]);
                    }
                    output.push_back(static_cast<murel_token>(h % n));
                }
            }
            break;
        }
        case MUREL_VOCAB_TYPE_SPM: {
            // The marker stands for the space that begins a word; after a
            // special token it comes back unless only the first word gets one.
            bool marker_pending = add_space_prefix;
            if (add_special && add_bos) {
                require_special(special_bos_id, "BOS");
                output.push_back(special_bos_id);
            }
            for (const text_fragment& f : buffer) {
                if (f.kind == FRAGMENT_RAW_TEXT) {
                    std::string text = f.raw_text.substr(static_cast<size_t>(f.offset), static_cast<size_t>(f.length));
                    murel_escape_whitespace(text);
                    // Under scheme 1 a text that already begins with a marker gets no second one;
                    // under the other schemes it does, so " hi" becomes two markers and "hi".
                    if (marker_pending &&
                        (metaspace_prepend_scheme != 1 || text.compare(0, 3, murel_space_marker) != 0)) {
                        text.insert(0, murel_space_marker);
                    }
                    // A new session per fragment, so no merge can reach across a special token.
                    llm_tokenizer_spm_session session(vocab);
                    session.tokenize(text, output);
                    marker_pending = false;
                } else {
                    output.push_back(f.token);
                    marker_pending = add_space_prefix && metaspace_prepend_scheme != 1;
                }
            }
            // Runs before EOS is appended, so the second entry, if there is one, comes from the
            // prompt.
            if (add_special && add_bos) check_double_bos(*this, output, "murel_vocab::impl::tokenize");
            if (add_special && add_eos) {
                require_special(special_eos_id, "EOS");
                output.push_back(special_eos_id);
            }
            break;
        }
        case MUREL_VOCAB_TYPE_WPM: {
            // This type is governed by add_special alone: BOS and SEP frame the text without a
            // look at add_bos or add_eos.
            if (add_special) {
                require_special(special_bos_id, "BOS");
                output.push_back(special_bos_id);
            }
            llm_tokenizer_wpm_session session(vocab);
            for (const text_fragment& f : buffer) {
                if (f.kind == FRAGMENT_RAW_TEXT) {
                    session.tokenize(
                        f.raw_text.substr(static_cast<size_t>(f.offset), static_cast<size_t>(f.length)), output);
                } else {
                    output.push_back(f.token);
                }
            }
            if (add_special) {
                require_special(special_sep_id, "SEP");
                output.push_back(special_sep_id);
            }
            break;
        }
        case MUREL_VOCAB_TYPE_UGM: {
            if (add_special && add_bos) {
                require_special(special_bos_id, "BOS");
                output.push_back(special_bos_id);
            }
            // One session serves the whole list, and its results are appended straight to output,
            // which keeps them in fragment order with the special tokens.
            llm_tokenizer_ugm_session session(vocab, *static_cast<const llm_tokenizer_ugm*>(tokenizer.get()));
            for (const text_fragment& f : buffer) {
                if (f.kind == FRAGMENT_RAW_TEXT) {
                    session.tokenize(
                        f.raw_text.substr(static_cast<size_t>(f.offset), static_cast<size_t>(f.length)), output);
                } else {
                    output.push_back(f.token);
                }
            }
            if (add_special && add_bos) check_double_bos(*this, output, "murel_vocab::impl::tokenize");
            if (add_special && add_eos) {
                require_special(special_eos_id, "EOS");
                output.push_back(special_eos_id);
            }
            break;
        }
        case MUREL_VOCAB_TYPE_RWKV: {
            // add_special is not consulted for this type, so the output holds just what the
            // fragments yield.
            llm_tokenizer_rwkv_session session(vocab, *static_cast<const llm_tokenizer_rwkv*>(tokenizer.get()));
            for (const text_fragment& f : buffer) {
                if (f.kind == FRAGMENT_RAW_TEXT) {
                    session.tokenize(
                        f.raw_text.substr(static_cast<size_t>(f.offset), static_cast<size_t>(f.length)), output);
                } else {
                    output.push_back(f.token);
                }
            }
            break;
        }
        case MUREL_VOCAB_TYPE_PLAMO2:
        case MUREL_VOCAB_TYPE_PLAMO3: {
            const llm_tokenizer_plamo2& plamo = *static_cast<const llm_tokenizer_plamo2*>(tokenizer.get());
            if (add_special && add_bos) {
                require_special(special_bos_id, "BOS");
                output.push_back(special_bos_id);
            }
            for (const text_fragment& f : buffer) {
                if (f.kind == FRAGMENT_RAW_TEXT) {
                    // encode returns a list of its own for the fragment rather than appending, so
                    // the ids are moved over in a second step.
                    const std::vector<murel_token> ids =
                        plamo.encode(f.raw_text.substr(static_cast<size_t>(f.offset), static_cast<size_t>(f.length)));
                    output.insert(output.end(), ids.begin(), ids.end());
                } else {
                    output.push_back(f.token);
                }
            }
            if (add_special && add_bos) check_double_bos(*this, output, "murel_vocab::impl::tokenize");
            if (add_special && add_eos) {
                require_special(special_eos_id, "EOS");
                output.push_back(special_eos_id);
            }
            break;
        }
        case MUREL_VOCAB_TYPE_NONE: OVRA_ABORT("fatal error");
        default: break;
    }
    return output;
}

std::vector<murel_token> murel_vocab::tokenize_to_vector(const std::string& raw_text, bool add_special,
                                                         bool parse_special) const {
    return pimpl->tokenize(raw_text, add_special, parse_special);
}

// Fills the caller's buffer and returns the count, or writes nothing and returns the negated count
// if the buffer is too small: 7 ids with room for 5 give -7. A caller can thus ask for the size
// with n_tokens_max 0 and then call again.
int32_t murel_vocab::tokenize(const char* text, int32_t text_len, murel_token* tokens, int32_t n_tokens_max,
                              bool add_special, bool parse_special) const {
    // Tested before the cast to size_t, which would turn a negative length into a huge one.
    if (text_len < 0) throw std::invalid_argument(murel_format("negative text length %d", text_len));
    const std::string raw(text, static_cast<size_t>(text_len));
    const std::vector<murel_token> res = pimpl->tokenize(raw, add_special, parse_special);
    // Counts from INT32_MAX on are turned away here, so -n below stays above INT32_MIN and the two
    // negative answers cannot be confused.
    if (res.size() >= static_cast<size_t>(INT32_MAX)) {
        MUREL_LOG_ERROR("%s: tokenization result size %zu exceeds int32_t limit\n", "tokenize", res.size());
        return INT32_MIN;
    }
    const int32_t n = static_cast<int32_t>(res.size());
    if (n_tokens_max < n) return -n;
    for (int32_t i = 0; i < n; i++) tokens[i] = res[static_cast<size_t>(i)];
    return n;
}

// ---- byte-pair ----

llm_tokenizer_bpe::llm_tokenizer_bpe(const murel_vocab& vocab) {
    OVRA_ASSERT(vocab.get_type() == MUREL_VOCAB_TYPE_BPE);
    const murel_vocab_pre_type t = vocab.get_pre_type();
    regex_exprs = regex_exprs_for(t);
    // These types work on plain text. The flag has two uses that must agree: it tells
    // unicode_regex_split whether to map bytes, and it selects the form of the key in the byte
    // fallback of the session.
    byte_encode = !(t == MUREL_VOCAB_PRE_TYPE_GEMMA4 || t == MUREL_VOCAB_PRE_TYPE_SARVAM_MOE ||
                    t == MUREL_VOCAB_PRE_TYPE_WHITESPACE || t == MUREL_VOCAB_PRE_TYPE_MMBERT ||
                    t == MUREL_VOCAB_PRE_TYPE_DOMYN_SMALL || t == MUREL_VOCAB_PRE_TYPE_SOPRANO);
}

// Queues a neighbouring pair if the merge table has a rank for it. An index of -1 stands for the
// missing neighbour at either end of a word, so callers need no test of their own.
void llm_tokenizer_bpe_session::queue_merge_candidate(int32_t left, int32_t right) {
    if (left == -1 || right == -1) return;
    const bpe_symbol& l = word_symbols_[static_cast<size_t>(left)];
    const bpe_symbol& r = word_symbols_[static_cast<size_t>(right)];
    const std::string_view token_left(l.text, l.n);
    const std::string_view token_right(r.text, r.n);
    // Pre-tokenizing replaces raw spaces before merging; a file whose settings
    // leave some (a byte-pair model with the whitespace pre-tokenizer keeps
    // runs of spaces as words) gets those symbols unmerged, not a stop.
    if (token_left.find(' ') != std::string_view::npos || token_right.find(' ') != std::string_view::npos) return;
    const int32_t rank = vocab_.pimpl->find_bpe_rank(token_left, token_right);
    // A negative rank means that there is no merge rule for this pair.
    if (rank < 0) return;
    // The joined size is stored because queue entries are not removed when their symbols change;
    // tokenize compares it later to tell whether the entry is still current.
    merge_queue_.push(bpe_bigram{left, right, rank, l.n + r.n});
}

void llm_tokenizer_bpe_session::tokenize(const std::string& text, std::vector<murel_token>& output) {
    const murel_vocab::impl& v = *vocab_.pimpl;
    static const std::string zwnj = "\xE2\x80\x8C";
    const std::string& marker = murel_space_marker;

    // 1. pre-tokenize
    std::vector<std::string> words;
    switch (v.pre_type) {
        case MUREL_VOCAB_PRE_TYPE_NEMOTRON_3_5_EMBED: {
            std::string t = text;
            // Removes a zero-width non-joiner that directly follows [ or <, while one elsewhere in
            // the text stays. Each pass over the text handles one of the two brackets, and the
            // second works on the result of the first.
            for (const char* lead : {"[", "<"}) {
                const std::string from = std::string(lead) + zwnj;
                std::string out;
                size_t pos = 0;
                for (size_t hit; (hit = t.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
                    out.append(t, pos, hit - pos);
                    out += lead;
                }
                out.append(t, pos, std::string::npos);
                t.swap(out);
            }
            words = unicode_regex_split(t, tokenizer_.regex_exprs, tokenizer_.byte_encode);
            break;
        }
        case MUREL_VOCAB_PRE_TYPE_SOPRANO: {
            std::string t;
            bool prev_space = false;
            // Lowercases the text and reduces a run of whitespace of any kind to one space, so a
            // tab followed by two newlines becomes a single space.
            for (uint32_t cpt : unicode_cpts_from_utf8(text)) {
                const bool space = is_whitespace_cpt(cpt);
                if (space) {
                    if (!prev_space) t += ' ';
                } else if (cpt == 0x0130) {
                    // U+0130 lowercases to two code points, i and the combining dot above (U+0307,
                    // bytes CC 87), which the one-to-one unicode_tolower cannot return.
                    t += "i\xCC\x87";
                } else {
                    t += unicode_cpt_to_utf8(unicode_tolower(cpt));
                }
                prev_space = space;
            }
            words = unicode_regex_split(t, tokenizer_.regex_exprs, tokenizer_.byte_encode);
            break;
        }
        case MUREL_VOCAB_PRE_TYPE_RAON: {
            std::string t;
            // Composes characters first, so e followed by a combining acute accent reaches the
            // splitter as the single code point U+00E9 and is looked up in that form.
            for (uint32_t cpt : unicode_cpts_normalize_nfc(unicode_cpts_from_utf8(text))) t += unicode_cpt_to_utf8(cpt);
            words = unicode_regex_split(t, tokenizer_.regex_exprs, tokenizer_.byte_encode);
            break;
        }
        default: words = unicode_regex_split(text, tokenizer_.regex_exprs, tokenizer_.byte_encode); break;
    }

    // 2. fresh output chain for this call
    output_symbols_.clear();
    int32_t last_output = -1;

    // 3. scheme "always": every word starts with the marker and holds no other
    if (v.metaspace_prepend_scheme == 2) {
        std::vector<std::string> split;
        for (std::string& w : words) {
            // Words made of newlines, and empty ones, pass through without a marker.
            if (w.empty() || w.find_first_not_of('\n') == std::string::npos) {
                split.push_back(std::move(w));
                continue;
            }
            if (w.compare(0, marker.size(), marker) != 0) w.insert(0, marker);
            size_t start = 0;
            while (start < w.size()) {
                // The search begins behind the marker at start, so each part keeps its leading
                // marker and holds at least that. With _ for the marker, the word a_b first
                // becomes _a_b and is then cut into _a and _b.
                size_t next = w.find(marker, start + marker.size());
                if (next == std::string::npos) next = w.size();
                split.push_back(w.substr(start, next - start));
                start = next;
            }
        }
        // The words must be final before the merging below, because symbols keep pointers into
        // these strings until the ids are written.
        words.swap(split);
    }

    // 4. merge each word
    for (const std::string& word : words) {
        // Queue entries are indices into word_symbols_, so leftovers from the previous word would
        // refer to the wrong symbols.
        merge_queue_ = decltype(merge_queue_)();
        word_symbols_.clear();

        const bool only_newlines = !word.empty() && word.find_first_not_of('\n') == std::string::npos;
        // Such a word is taken as one symbol and not merged: either the vocabulary ignores merges
        // and knows the word, or it is a run of newlines that is a token, under the two types
        // named here. A word without an id takes the normal path.
        const bool whole =
            (v.ignore_merges && vocab_.text_to_token(word) != MUREL_TOKEN_NULL) ||
            ((v.pre_type == MUREL_VOCAB_PRE_TYPE_GEMMA4 || v.pre_type == MUREL_VOCAB_PRE_TYPE_MMBERT) &&
             only_newlines && vocab_.text_to_token(word) != MUREL_TOKEN_NULL);
        if (whole) {
            word_symbols_.push_back(bpe_symbol{-1, -1, word.data(), word.size()});
        } else {
            size_t offset = 0;
            int32_t index = 0;
            while (offset < word.size()) {
                const size_t n = std::min(static_cast<size_t>(unicode_len_utf8(static_cast<uint8_t>(word[offset]))), word.size() - offset);
                const bool last = offset + n == word.size();
                // Symbols start as single characters, chained by index. An index stays valid
                // throughout, because merging empties a symbol but does not remove it from the
                // vector.
                word_symbols_.push_back(bpe_symbol{index - 1, last ? -1 : index + 1, word.data() + offset, n});
                offset += n;
                index++;
            }
            for (int32_t i = 1; i < static_cast<int32_t>(word_symbols_.size()); i++) queue_merge_candidate(i - 1, i);

            while (!merge_queue_.empty()) {
                const bpe_bigram bigram = merge_queue_.top();
                merge_queue_.pop();
                bpe_symbol& left = word_symbols_[static_cast<size_t>(bigram.left)];
                bpe_symbol& right = word_symbols_[static_cast<size_t>(bigram.right)];
                // Drops outdated entries. In abc the pairs a, b and b, c are queued with size 2.
                // After a and b merge, b has n = 0, so b, c is skipped, and the pair ab, c of size
                // 3 has taken its place if it has a rank.
                if (left.n == 0 || right.n == 0 || left.n + right.n != bigram.size) continue;
                // Neighbouring symbols are contiguous in the word, so the left one covers both
                // texts by growing; no bytes are copied.
                left.n += right.n;
                right.n = 0;
                left.next = right.next;
                // Repairs the backward link too, or a later merge to the right would pair with the
                // emptied symbol.
                if (right.next >= 0) word_symbols_[static_cast<size_t>(right.next)].prev = bigram.left;
                const int32_t left_prev = left.prev;
                const int32_t left_next = left.next;
                queue_merge_candidate(left_prev, bigram.left);
                queue_merge_candidate(bigram.left, left_next);
            }
        }

        // Collects the survivors of this word and links them behind those of the words before it.
        // Position in the vector and order in the text agree, because a merge leaves its result in
        // the left slot.
        for (const bpe_symbol& sym : word_symbols_) {
            if (sym.n == 0) continue;
            const int32_t idx = static_cast<int32_t>(output_symbols_.size());
            output_symbols_.push_back(bpe_symbol{last_output, -1, sym.text, sym.n});
            if (last_output != -1) output_symbols_[static_cast<size_t>(last_output)].next = idx;
            last_output = idx;
        }
    }

    // 5-6. symbols to ids, with a byte fallback
    word_symbols_ = output_symbols_;
    if (word_symbols_.empty()) return;
    for (int32_t i = 0; i != -1; i = word_symbols_[static_cast<size_t>(i)].next) {
        const bpe_symbol& sym = word_symbols_[static_cast<size_t>(i)];
        if (sym.n == 0) continue;
        const std::string str(sym.text, sym.n);
        const murel_token id = vocab_.text_to_token(str);
        if (id != MUREL_TOKEN_NULL) {
            output.push_back(id);
        } else if (v.pre_type == MUREL_VOCAB_PRE_TYPE_SOPRANO) {
            // An unknown token that the vocabulary lacks would be no id at all.
            if (v.special_unk_id != MUREL_TOKEN_NULL) output.push_back(v.special_unk_id);
        } else {
            static const char* hex = "0123456789ABCDEF";
            // Without an id the symbol is spelled out byte by byte. With byte_encode the key is
            // the byte itself as a string; otherwise it is the hex name, so a newline, 0x0A, takes
            // hex[0] and hex[10] and gives <0x0A>.
            for (char c : str) {
                const uint8_t b = static_cast<uint8_t>(c);
                const std::string key = tokenizer_.byte_encode
                                            ? std::string(1, c)
                                            : std::string{'<', '0', 'x', hex[b >> 4], hex[b & 15], '>'};
                const murel_token bid = vocab_.text_to_token(key);
                // A byte whose key is not in the vocabulary adds nothing, so the output can be
                // shorter than the symbol's byte count.
                if (bid != MUREL_TOKEN_NULL) output.push_back(bid);
            }
        }
    }
}
