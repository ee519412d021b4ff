// PLaMo-2 and PLaMo-3 tokenizing: the best-scoring segmentation over code
// points, searched backwards through a table of all token-text suffixes.
#include "murel-vocab-impl.h"
#include "unicode-text.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Capped by the bytes left, so a character cut off at the end of s does not lead past it.
size_t char_len(const std::string& s, size_t offset) {
    return std::min(static_cast<size_t>(unicode_len_utf8(static_cast<uint8_t>(s[offset]))), s.size() - offset);
}

// Byte ends of the 1, 2, ... character prefixes of s.
std::vector<size_t> prefix_ends(const std::string& s) {
    std::vector<size_t> ends;
    for (size_t i = 0; i < s.size();) {
        i += char_len(s, i);
        ends.push_back(i);
    }
    return ends;
}

int32_t scaled_score(float score) {
    // NaN marks a suffix that is no token of its own; it becomes invalid_score, which the search
    // skips.
    if (!std::isfinite(score)) return llm_tokenizer_plamo2::invalid_score;
    // Scores become fixed-point integers so that path costs add up exactly: -1.23456 gives
    // -12345.6, rounded to -12346. Values outside int32_t are caught below, since casting them
    // would be undefined.
    const double v = std::round(static_cast<double>(score) * 10000.0);
    if (v < static_cast<double>(INT32_MIN) || v > static_cast<double>(INT32_MAX)) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// UTF-8 bytes of a code point by range, as many as the search counted for it.
int utf8_bytes(uint32_t c, uint8_t out[4]) {
    // Worked example for U+20AC: the top four bits give 0xE2, the middle six 0x82 and the low six
    // 0xAC, three bytes in all.
    if (c < 0x80) {
        out[0] = static_cast<uint8_t>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
        out[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
        out[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<uint8_t>(0xF0 | ((c >> 18) & 0x07));
    out[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 4;
}

// Packs the code point into the high half and the suffix id into the low half. Going through
// uint32_t keeps a sign extension of the id from overwriting the code point.
int64_t piece_code(uint32_t cpt, int32_t suffix_id) {
    return static_cast<int64_t>((static_cast<uint64_t>(cpt) << 32) | static_cast<uint32_t>(suffix_id));
}

}  // namespace

llm_tokenizer_plamo2::llm_tokenizer_plamo2(const murel_vocab& vocab, int32_t plamo3) : is_plamo3(plamo3) {
    build(vocab);
}

// Builds the suffix automaton for the backward search. A suffix's id is the index of its first row
// in table, and its block lists the known prefixes of that suffix, longest first, closed by a
// sentinel. With the tokens a and ab the suffixes "", a, b and ab get the ids 0, 1, 3 and 5, and
// the table has 8 rows. suffix_map leads from a character and the id of the rest to the longer
// suffix, here from a and 3 to 5.
void llm_tokenizer_plamo2::build(const murel_vocab& vocab) {
    std::fill(std::begin(byte_tokens), std::end(byte_tokens), 0);
    suffix_map.clear();
    table.clear();

    const uint32_t n_tokens = vocab.n_tokens();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::unordered_map<std::string, float> suffix_to_score;
    std::unordered_map<std::string, murel_token> token_to_id;
    suffix_to_score.reserve(static_cast<size_t>(n_tokens) * 4);
    token_to_id.reserve(n_tokens);

    for (uint32_t i = 0; i < n_tokens; i++) {
        const murel_vocab::token_data& td = vocab.token_get_data(static_cast<murel_token>(i));
        const std::string& t = td.text;
        // If two tokens share a text, the later id replaces the earlier one.
        token_to_id[t] = static_cast<murel_token>(i);
        if (vocab.pimpl->is_byte(static_cast<murel_token>(i))) {
            if (t.size() == 6 && t.compare(0, 3, "<0x") == 0 && t[5] == '>' && hex_value(t[3]) >= 0 &&
                hex_value(t[4]) >= 0) {
                byte_tokens[hex_value(t[3]) * 16 + hex_value(t[4])] = static_cast<murel_token>(i);
            }
            // Byte tokens stay out of the suffixes; they are reached through byte_tokens when no
            // piece covers a character.
            continue;
        }
        suffix_to_score[t] = td.score;
        for (size_t b = t.empty() ? 0 : char_len(t, 0); b < t.size(); b += char_len(t, b)) {
            // emplace leaves an existing entry alone, so NaN cannot overwrite a real score, while
            // the assignment above replaces a NaN left by a longer token.
            suffix_to_score.emplace(t.substr(b), nan);
        }
    }

    for (int b = 0; b < 256; b++) {
        // 0 doubles as "not set", so id 0 cannot serve as a byte token. Complete coverage is
        // needed because the fallback looks bytes up without a test.
        if (byte_tokens[b] == 0) throw std::runtime_error(murel_format("Byte token for <0x%02X> is not set", b));
    }

    // Suffixes ordered by their reversed bytes: a suffix's own suffixes come first.
    std::vector<std::pair<std::string, std::string>> order;  // reversed, suffix
    order.reserve(suffix_to_score.size() + 1);
    order.emplace_back(std::string(), std::string());
    for (const auto& kv : suffix_to_score) order.emplace_back(std::string(kv.first.rbegin(), kv.first.rend()), kv.first);
    std::sort(order.begin(), order.end());

    std::unordered_map<std::string, int32_t> suffix_to_id;
    suffix_to_id.reserve(order.size());
    int32_t count = 0;
    for (const auto& entry : order) {
        const std::string& s = entry.second;
        suffix_to_id[s] = count;
        if (s.empty()) {
            count++;
            continue;
        }
        const size_t first = char_len(s, 0);
        const uint32_t c = unicode_cpts_from_utf8(s.substr(0, first))[0];
        // The sort put shorter suffixes first, so the id of the rest is already assigned here.
        auto rest = suffix_to_id.find(s.substr(first));
        suffix_map[piece_code(c, rest == suffix_to_id.end() ? 0 : rest->second)] = count;
        int32_t prefixes = 0;
        for (size_t e : prefix_ends(s)) prefixes += suffix_to_score.count(s.substr(0, e)) ? 1 : 0;
        // Reserves the block: one row per known prefix and one for the sentinel. The second loop
        // must push exactly these rows in this order, or the ids would point into the wrong
        // blocks; the assert below checks the total.
        count += 1 + prefixes;
    }

    table.reserve(static_cast<size_t>(count));
    for (const auto& entry : order) {
        const std::string& s = entry.second;
        const std::vector<size_t> ends = prefix_ends(s);
        for (size_t k = ends.size(); k-- > 0;) {
            const std::string p = s.substr(0, ends[k]);
            auto score = suffix_to_score.find(p);
            if (score == suffix_to_score.end()) continue;
            auto id = token_to_id.find(p);
            // piece_length counts characters, not bytes, to match the code point indexing of the
            // search.
            table.push_back(row{static_cast<int32_t>(k + 1), id == token_to_id.end() ? -1 : id->second,
                                scaled_score(score->second), suffix_to_id[p]});
        }
        table.push_back(row{1, -1, unknown_score, 0});
    }
    OVRA_ASSERT(table.size() == static_cast<size_t>(count));
}

// Works from the last character to the first. best[i] is the lowest cost of covering everything
// from i to the end, cost being the negated score, and path[i] is the first piece of that cover.
// The ids are then read off forwards from path[0].
std::vector<murel_token> llm_tokenizer_plamo2::encode_codepoints(const std::vector<uint32_t>& cpts) const {
    const size_t n = cpts.size();
    if (n == 0) return {};

    struct path_entry {
        int32_t token_length;
        murel_token token_id;
        int32_t token_count;
    };
    std::vector<int64_t> best(n + 1, int64_t(1) << 60);
    best[n] = 0;
    std::vector<path_entry> path(n + 1, path_entry{0, 0, 0});
    // The sentinel closes every block; a piece that is no token never scores the unknown score.
    auto is_sentinel = [](const row& r) { return r.token_id < 0 && r.score == unknown_score; };

    int32_t suffix_id = 0;
    for (size_t i = n; i-- > 0;) {
        const uint32_t x = cpts[i];
        // Finds the longest known suffix string that starts at i. The current block offers ever
        // shorter prefixes p of the previous match, and the first for which x followed by p is
        // known wins. The sentinel's piece_id 0 tries x alone, and a miss falls back to block 0,
        // which holds just the sentinel.
        for (size_t r = static_cast<size_t>(suffix_id); r < table.size(); r++) {
            auto it = suffix_map.find(piece_code(x, table[r].piece_id));
            suffix_id = it == suffix_map.end() ? 0 : it->second;
            if (suffix_id > 0 || is_sentinel(table[r])) break;
        }
        for (size_t r = static_cast<size_t>(suffix_id); r < table.size(); r++) {
            const row& piece = table[r];
            if (piece.score > invalid_score) {
                const int64_t total = best[i + static_cast<size_t>(piece.piece_length)] - piece.score;
                // The strict comparison keeps the first of equal costs, which is the longer piece,
                // as blocks run from long to short.
                if (total < best[i]) {
                    best[i] = total;
                    int32_t count = path[i + static_cast<size_t>(piece.piece_length)].token_count + 1;
                    // An unknown character is written as its UTF-8 bytes, so it counts 1 to 4
                    // tokens; U+20AC passes two of the three tests and counts 3. The count serves
                    // to reserve the output.
                    if (is_sentinel(piece)) count += (x >= 0x80) + (x >= 0x800) + (x >= 0x10000);
                    path[i] = path_entry{piece.piece_length, piece.token_id, count};
                }
            }
            if (is_sentinel(piece)) break;
        }
    }

    std::vector<murel_token> out;
    out.reserve(static_cast<size_t>(std::max(path[0].token_count, 0)));
    for (size_t pos = 0; pos < n;) {
        if (path[pos].token_id >= 0) {
            out.push_back(path[pos].token_id);
        } else {
            uint8_t bytes[4];
            const int nb = utf8_bytes(cpts[pos], bytes);
            for (int b = 0; b < nb; b++) out.push_back(byte_tokens[bytes[b]]);
        }
        // The lower bound of 1 keeps the walk moving forward.
        pos += static_cast<size_t>(std::max(path[pos].token_length, 1));
    }
    return out;
}

std::vector<murel_token> llm_tokenizer_plamo2::encode(const std::string& text) const {
    std::vector<uint32_t> cpts = unicode_cpts_from_utf8(text);
    if (!is_plamo3) {
        if (!cpts.empty() && cpts[0] == 0xFEFF) cpts.erase(cpts.begin());
        return encode_codepoints(cpts);
    }

    const size_t n = cpts.size();
    // boundary[k] means that a segment starts or ends before code point k; the extra entry at n
    // lets a segment close at the end of the text.
    std::vector<bool> boundary(n + 1, false);

    // Markers "<|plamo:...|>" are segments of their own.
    static const char marker[] = "<|plamo:";
    for (size_t c = 0; c + 8 <= n;) {
        if (!std::equal(marker, marker + 8, cpts.begin() + static_cast<std::ptrdiff_t>(c),
                        [](char m, uint32_t cp) { return static_cast<uint32_t>(m) == cp; })) {
            c++;
            continue;
        }
        size_t j = c + 8;
        // Up to 64 characters may stand between the prefix and the closing |>. In <|plamo:bos|>
        // the scan starts at 8 and stops at 11, so the boundaries are 0 and 13.
        for (int taken = 0; taken < 64 && j < n; taken++, j++) {
            const uint32_t cp = cpts[j];
            if (cp == '|' || (cp >= 0x1C && cp <= 0x1F) || unicode_cpt_flags_from_cpt(cp).is_whitespace()) break;
        }
        if (j + 1 < n && cpts[j] == '|' && cpts[j + 1] == '>') {
            boundary[c] = true;
            boundary[j + 2] = true;
            c = j + 2;
        } else {
            c++;
        }
    }

    // Long runs of one character, and runs of spaces, too.
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && cpts[j] == cpts[i] && !boundary[j]) j++;
        const size_t len = j - i;
        // In "x    y" the four spaces lie between boundaries 1 and 5. Newlines are exempt at any
        // length, and two or three equal letters stay with their neighbours.
        if ((len >= 4 && cpts[i] != 0x0A) || (cpts[i] == 0x20 && len >= 2)) {
            boundary[i] = true;
            boundary[j] = true;
        }
        i = j;
    }

    std::vector<murel_token> out;
    size_t start = 0;
    for (size_t j = 0; j <= n; j++) {
        // U+EE00 ends a segment and is itself dropped, since start moves past it. Segments are
        // encoded separately, so no token spans a cut; j == n flushes the last one.
        const bool separator = j < n && cpts[j] == 0xEE00;
        if (j != n && !separator && !boundary[j]) continue;
        if (start < j) {
            const std::vector<uint32_t> segment(cpts.begin() + static_cast<std::ptrdiff_t>(start),
                                                cpts.begin() + static_cast<std::ptrdiff_t>(j));
            const std::vector<murel_token> ids = encode_codepoints(segment);
            out.insert(out.end(), ids.begin(), ids.end());
        }
        start = separator ? j + 1 : j;
    }
    return out;
}
