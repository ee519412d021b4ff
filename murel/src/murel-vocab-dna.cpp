// The byte-pair variants: DNA k-mers inside mixed text, and words between
// white space.
#include "murel-vocab-impl.h"
#include "unicode-text.h"

namespace {

// U+E000 ends every k-mer token text.
const std::string k_kmer_marker = "\xEE\x80\x80";

char upper_ascii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Case-insensitive; the loop stops at the terminating zero, so a NUL byte never matches.
bool is_iupac(char c) {
    c = upper_ascii(c);
    for (const char* p = "ACGTRYSWKMBDHVN"; *p; p++) {
        if (*p == c) return true;
    }
    return false;
}

// Uppercase only: callers that accept lowercase must fold the letter first.
bool is_acgt(char c) {
    return c == 'A' || c == 'C' || c == 'G' || c == 'T';
}

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_whitespace_cpt(uint32_t cpt) {
    return unicode_cpt_flags_from_cpt(cpt).is_whitespace();
}

}  // namespace

// Looks for at least six blank-separated groups of one to five uppercase A, C, G or T, starting
// where no ASCII letter precedes. Everything else, newlines included, is copied unchanged.
std::string compact_spaced_dna(const std::string& text) {
    std::string out;
    const size_t n = text.size();
    size_t pos = 0;
    while (pos < n) {
        if (is_acgt(text[pos]) && (pos == 0 || !is_ascii_letter(text[pos - 1]))) {
            size_t g = pos;
            size_t count = 1;
            size_t end_mark = std::string::npos;
            while (g < n) {
                // A group stops at five letters. With a sixth letter there is no blank after the
                // fifth, so the scan breaks off below and leaves longer runs alone.
                size_t e = g;
                while (e < n && e - g < 5 && is_acgt(text[e])) e++;
                if (e == g) break;
                // Remembers the last group that ends cleanly. In "AC GT AC GT AC GT Cat" the
                // seventh group "C" runs into "a", so the mark stays after the sixth and " Cat" is
                // kept as it was.
                if (count >= 6 && (e == n || !is_ascii_letter(text[e]))) end_mark = e;
                if (e == n) break;
                size_t s = e;
                while (s < n && (text[s] == ' ' || text[s] == '\t')) s++;
                if (s == e) break;
                count++;
                g = s;
            }
            if (end_mark != std::string::npos) {
                std::string collected;
                for (size_t i = pos; i < end_mark; i++) {
                    if (text[i] != ' ' && text[i] != '\t') collected += text[i];
                }
                // Six groups can still be too little evidence: "A C G T A C" has 6 letters and
                // keeps its spaces, while "AC GT AC GT AC GT" has 12 and becomes "ACGTACGTACGT".
                if (collected.size() < 12) {
                    out.append(text, pos, end_mark - pos);
                } else {
                    out += collected;
                }
                pos = end_mark;
                continue;
            }
        }
        out += text[pos];
        pos++;
    }
    return out;
}

// The range must hold at most kmer_size code points, or the padding length below would wrap
// around. Ambiguity letters such as N give oov_id here, although is_iupac accepts them.
murel_token llm_tokenizer_hybriddna_session::kmer_to_token(const std::vector<uint32_t>& cpts, size_t begin,
                                                           size_t end) const {
    std::string kmer;
    for (size_t i = begin; i < end; i++) {
        uint32_t c = cpts[i];
        // Must precede the cast to char, which could otherwise cut U+0141 down to "A".
        if (c >= 128) return oov_id;
        if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
        if (!is_acgt(static_cast<char>(c))) return oov_id;
        kmer += static_cast<char>(c);
    }
    // A short tail is filled up: "ACG" is looked up as "ACGAAA" or "ACGNNN", depending on
    // pad_char, plus the marker.
    kmer.append(kmer_size - kmer.size(), pad_char);
    kmer += k_kmer_marker;
    const murel_token id = vocab_.text_to_token(kmer);
    return id == MUREL_TOKEN_NULL ? oov_id : id;
}

// Trims white space at both ends only; any left inside takes up a k-mer position and turns that
// k-mer into oov_id. An empty body yields just the requested tags.
void llm_tokenizer_hybriddna_session::tokenize_dna_segment(const std::string& text, bool add_start, bool add_end,
                                                           std::vector<murel_token>& output) {
    if (add_start) output.push_back(dna_start_id);
    const std::vector<uint32_t> cpts = unicode_cpts_from_utf8(text);
    size_t first = 0;
    while (first < cpts.size() && is_whitespace_cpt(cpts[first])) first++;
    size_t last = cpts.size();
    if (first < cpts.size()) {
        while (last - 1 > first && is_whitespace_cpt(cpts[last - 1])) last--;
    }
    size_t c = first;
    // Eight letters give one full k-mer and a padded tail of two.
    while (last >= c && last - c >= kmer_size) {
        output.push_back(kmer_to_token(cpts, c, c + kmer_size));
        c += kmer_size;
    }
    if (c < last) output.push_back(kmer_to_token(cpts, c, last));
    if (add_end) output.push_back(dna_end_id);
}

void llm_tokenizer_hybriddna_session::tokenize_text_segment(const std::string& text,
                                                            std::vector<murel_token>& output) {
    if (!vocab_.get_dna_auto_tags()) {
        if (!text.empty()) llm_tokenizer_bpe_session::tokenize(text, output);
        return;
    }
    // All offsets below refer to this compacted copy, not to the argument.
    const std::string t = compact_spaced_dna(text);
    size_t emitted = 0;
    size_t off = 0;
    while (off < t.size()) {
        if (!is_iupac(t[off])) {
            off++;
            continue;
        }
        size_t end = off;
        size_t ambiguous = 0;
        while (end < t.size() && is_iupac(t[end])) {
            if (!is_acgt(upper_ascii(t[end]))) ambiguous++;
            end++;
        }
        const size_t len = end - off;
        // Pure runs need 6 letters; runs with ambiguity letters need 12 and at most one such
        // letter in five. Of 12 letters, 2 may be ambiguous (10 <= 12) but not 3 (15 > 12).
        const bool dna = (ambiguous == 0 && len >= 6) || (ambiguous > 0 && len >= 12 && len >= 5 * ambiguous);
        if (!dna) {
            // emitted stays behind, so the rejected run is tokenized together with the text around
            // it and merges can cross its edges.
            off = end;
            continue;
        }
        // Pending text goes out before the run to keep the output in input order.
        if (off > emitted) llm_tokenizer_bpe_session::tokenize(t.substr(emitted, off - emitted), output);
        tokenize_dna_segment(t.substr(off, len), true, true, output);
        emitted = off = end;
    }
    if (emitted < t.size()) llm_tokenizer_bpe_session::tokenize(t.substr(emitted), output);
}

void llm_tokenizer_hybriddna_session::tokenize(const std::string& text, std::vector<murel_token>& output) {
    dna_start_id = vocab_.text_to_token(dna_start_tag);
    dna_end_id = vocab_.text_to_token(dna_end_tag);
    oov_id = vocab_.text_to_token("<oov>");
    // Without all three tokens the DNA path has nothing to emit, so the whole text, tags included,
    // is tokenized as ordinary text.
    if (dna_start_id == MUREL_TOKEN_NULL || dna_end_id == MUREL_TOKEN_NULL || oov_id == MUREL_TOKEN_NULL) {
        llm_tokenizer_bpe_session::tokenize(text, output);
        return;
    }
    // Probes for "ANNNNN" plus the marker to learn which padding letter this vocabulary's k-mers
    // use.
    pad_char = vocab_.text_to_token("A" + std::string(kmer_size - 1, 'N') + k_kmer_marker) != MUREL_TOKEN_NULL ? 'N'
                                                                                                             : 'A';
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t s = text.find(dna_start_tag, pos);
        const size_t e = text.find(dna_end_tag, pos);
        if (s == std::string::npos && e == std::string::npos) break;
        // The start tag comes first: text before it is ordinary, and the body runs to the nearest
        // end tag.
        if (s != std::string::npos && (e == std::string::npos || e > s)) {
            tokenize_text_segment(text.substr(pos, s - pos), output);
            const size_t body = s + dna_start_tag.size();
            // An unclosed tag makes the rest of the text DNA, with no end token added.
            if (e == std::string::npos) {
                tokenize_dna_segment(text.substr(body), true, false, output);
                return;
            }
            tokenize_dna_segment(text.substr(body, e - body), true, true, output);
            pos = e + dna_end_tag.size();
        } else {
            // An end tag with no start tag before it: everything since pos counts as DNA, and no
            // start token is made up.
            tokenize_dna_segment(text.substr(pos, e - pos), false, true, output);
            pos = e + dna_end_tag.size();
        }
    }
    if (pos < text.size()) tokenize_text_segment(text.substr(pos), output);
}

// White space is dropped and yields no token; since each word is tokenized separately, no merge
// spans two words.
void llm_tokenizer_whitespace_session::tokenize(const std::string& text, std::vector<murel_token>& output) {
    const bool lower = vocab_.get_normalizer_lowercase();
    std::string word;
    for (uint32_t cpt : unicode_cpts_from_utf8(text)) {
        if (is_whitespace_cpt(cpt)) {
            // Leading or repeated white space leaves the word empty, so nothing is emitted for it.
            if (!word.empty()) {
                llm_tokenizer_bpe_session::tokenize(word, output);
                word.clear();
            }
            continue;
        }
        word += unicode_cpt_to_utf8(lower ? unicode_tolower(cpt) : cpt);
    }
    // The last word has no white space after it to trigger the flush in the loop.
    if (!word.empty()) llm_tokenizer_bpe_session::tokenize(word, output);
}
