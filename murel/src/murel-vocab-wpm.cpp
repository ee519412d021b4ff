// WordPiece tokenizing: words cut by white space and punctuation, each covered
// from the left by the longest tokens, or the unknown token as a whole.
#include "murel-vocab-impl.h"
#include "unicode-text.h"

namespace {

bool is_cjk_word_char(uint32_t c) {
    // The ranges cover ideographs only. Kana and Hangul lie outside them and therefore stay joined
    // in words.
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x2F800 && c <= 0x2FA1F);
}

}  // namespace

std::vector<std::string> wpm_preprocess(const std::string& text, bool lowercase, bool strip_accents) {
    std::vector<uint32_t> cpts = unicode_cpts_from_utf8(text);
    if (strip_accents) cpts = unicode_cpts_normalize_nfd(cpts);

    // The last entry is the word being built and may be empty. A new one is opened only after a
    // non-empty one, so runs of blanks leave no empty words.
    std::vector<std::string> words(1);
    for (const uint32_t c : cpts) {
        const unicode_cpt_flags f = unicode_cpt_flags_from_cpt(c);
        if (f.is_whitespace()) {
            if (!words.back().empty()) words.emplace_back();
            continue;
        }
        // Dropped characters do not cut a word: "a", U+0000, "b" gives "ab". Accents go this way
        // too, since the decomposition above has split them off as marks.
        if (c == 0 || c == 0xFFFD || f.is_control() || (strip_accents && f.is_mark())) continue;
        const std::string s = unicode_cpt_to_utf8(lowercase ? unicode_tolower(c) : c);
        // A cutting character becomes a word of its own, so "don't" gives "don", "'" and "t".
        // Symbols cut only below 0x7F.
        if (f.is_punctuation() || (c < 0x7F && f.is_symbol()) || is_cjk_word_char(c)) {
            if (!words.back().empty()) words.emplace_back();
            words.back() = s;
            words.emplace_back();
        } else {
            words.back() += s;
        }
    }
    if (words.back().empty()) words.pop_back();
    return words;
}

void llm_tokenizer_wpm_session::tokenize(const std::string& text, std::vector<murel_token>& output) {
    const murel_vocab::impl& v = *vocab_.pimpl;
    for (const std::string& word : wpm_preprocess(text, v.normalizer_lowercase, v.normalizer_strip_accents)) {
        if (word.empty()) continue;
        // The marker makes pieces at the start of a word differ from those that continue it.
        const std::string w = murel_space_marker + word;
        const size_t n = w.size();
        const size_t mark = output.size();
        size_t i = 0;
        while (i < n) {
            bool matched = false;
            // Lengths are tried downwards, so the first hit is the longest; the cap avoids lookups
            // that no token text could satisfy.
            for (size_t len = std::min(static_cast<size_t>(v.max_token_len) + 1, n - i); len > 0; len--) {
                const murel_token id = vocab_.text_to_token(w.substr(i, len));
                if (id != MUREL_TOKEN_NULL) {
                    output.push_back(id);
                    i += len;
                    matched = true;
                    break;
                }
            }
            if (!matched) {
                // One uncovered position discards the pieces already pushed for this word, so the
                // size test below sees it as unmatched.
                output.resize(mark);
                break;
            }
        }
        // A vocabulary without unknown token has nothing to stand for the word.
        if (output.size() == mark && v.special_unk_id != MUREL_TOKEN_NULL) output.push_back(v.special_unk_id);
    }
}
