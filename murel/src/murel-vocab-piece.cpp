// Token ids to text: the piece of one token, the piece cache and
// detokenization with its space rules.
#include "murel-vocab-impl.h"
#include "unicode-text.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

// Turns token ids back into text at three levels: the bytes of one token, a cached piece, and a
// whole sequence. token_to_piece filters by attribute, answers from the cache once that is filled,
// and otherwise decodes the stored text by vocabulary type. detokenize runs it token after token
// over one buffer and then tidies spaces in place. The calls that write into a buffer share one
// convention: zero or more is the number of bytes written, a negative result is the size needed,
// negated, so the caller can enlarge the buffer and repeat. No terminating zero is appended.
void murel_unescape_whitespace(std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (size_t hit; (hit = text.find(murel_space_marker, pos)) != std::string::npos; pos = hit + 3) {
        out.append(text, pos, hit - pos);
        out += ' ';
    }
    out.append(text, pos, std::string::npos);
    text.swap(out);
}

// Undoes the byte mapping one code point at a time. A code point outside the mapping throws
// std::out_of_range, which is caught inside the loop, so a placeholder goes into the output and
// decoding carries on with the next code point.
std::string murel_decode_byte_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (uint32_t cpt : unicode_cpts_from_utf8(text)) {
        try {
            out += static_cast<char>(unicode_cpt_to_byte(cpt));
        } catch (const std::out_of_range&) {
            out += "[UNK_BYTE_0x";
            for (char c : unicode_cpt_to_utf8(cpt)) out += murel_format("%02x", static_cast<uint8_t>(c));
            out += text + "]";
        }
    }
    return out;
}

// State machine over the characters: a backslash arms escaping, the next character picks the
// escape, and x claims the two characters after it as hex digits. The seven characters a\x4f\n
// give three bytes: a, 0x4F and a newline. An escape cut off by the end of the text adds nothing.
std::string murel_unescape_rwkv_token(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool escaping = false;
    int hex_remaining = 0;
    uint8_t hex_acc = 0;
    for (char c : text) {
        if (hex_remaining != 0) {
            // 'a' is 97, so 97 - 87 = 10, and '0' is 48, so 48 - 48 = 0. For the digits 4f the
            // accumulator is 0x04 first, then 0x40 + 15 = 0x4F.
            const uint8_t value = static_cast<uint8_t>(c >= 'a' ? c - 87 : c - 48);
            hex_acc = static_cast<uint8_t>((hex_acc << 4) + value);
            if (--hex_remaining == 0) {
                out += static_cast<char>(hex_acc);
                hex_acc = 0;
            }
            continue;
        }
        if (escaping) {
            switch (c) {
                case 't': out += '\t'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 'x': hex_remaining = 2; break;
                // Other characters stand for themselves, which is how a doubled backslash gives
                // one and an escaped quote gives a quote.
                default: out += c; break;
            }
            escaping = false;
            continue;
        }
        if (c == '\\') {
            escaping = true;
            continue;
        }
        out += c;
    }
    return out;
}

namespace {

// Copies text into buf after dropping up to lstrip leading spaces.
int32_t copy_piece(const char* text, size_t size, char* buf, int32_t length, int32_t lstrip) {
    // Keeps n and its negation within int32_t, since -n is the answer for a short buffer.
    if (size >= static_cast<size_t>(INT32_MAX)) OVRA_ABORT("invalid token size: %zu exceeds int32_t limit", size);
    size_t start = 0;
    while (lstrip > 0 && start < size && text[start] == ' ') {
        start++;
        lstrip--;
    }
    const int32_t n = static_cast<int32_t>(size - start);
    // Room is compared after the strip, so -n asks for the stripped size. Nothing has been written
    // at this point, and an empty piece fits even a length of 0.
    if (length < n) return -n;
    if (n > 0) memcpy(buf, text + start, static_cast<size_t>(n));
    return n;
}

int32_t copy_piece(const std::string& s, char* buf, int32_t length, int32_t lstrip) {
    return copy_piece(s.data(), s.size(), buf, length, lstrip);
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Reads the byte out of the token's text: in <0x41> the characters at index 3 and 4 are 4 and 1,
// so value becomes 4 and then 4 * 16 + 1 = 65. The id must be a byte token, and a type without a
// case here aborts.
uint8_t murel_vocab::impl::token_to_byte(murel_token id) const {
    OVRA_ASSERT(vocab.get_type() != MUREL_VOCAB_TYPE_NONE);
    OVRA_ASSERT(vocab.is_byte(id));
    const token_data& td = id_to_token.at(static_cast<size_t>(id));
    switch (type) {
        case MUREL_VOCAB_TYPE_SPM:
        case MUREL_VOCAB_TYPE_UGM:
        case MUREL_VOCAB_TYPE_BPE: {
            if (td.text.size() < 3) throw std::out_of_range("invalid string position");
            const std::string digits = td.text.substr(3, 2);
            unsigned value = 0;
            for (char c : digits) {
                if (!is_hex_digit(c)) break;
                // Setting bit 0x20 turns an ASCII capital into its small letter, so A and a both
                // give 10.
                value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
            }
            return static_cast<uint8_t>(value & 0xFF);
        }
        default: OVRA_ABORT("fatal error");
    }
}

int32_t murel_vocab::impl::token_to_piece(murel_token id, char* buf, int32_t length, int32_t lstrip,
                                          bool special) const {
    const int32_t attr = vocab.token_get_attr(id);
    // This comes before the cache lookup, so a filled cache cannot bring back control or unknown
    // tokens that the caller wants left out.
    if (!special && (attr & (MUREL_TOKEN_ATTR_UNKNOWN | MUREL_TOKEN_ATTR_CONTROL))) return 0;

    if (!cache_token_to_piece.empty()) {
        return copy_piece(cache_token_to_piece.at(static_cast<size_t>(id)), buf, length, lstrip);
    }

    const std::string& text = id_to_token[static_cast<size_t>(id)].text;
    // Tokens of these kinds are written as stored, with no marker turned into a space and no byte
    // mapping undone.
    const int32_t verbatim = MUREL_TOKEN_ATTR_UNKNOWN | MUREL_TOKEN_ATTR_CONTROL | MUREL_TOKEN_ATTR_USER_DEFINED;
    switch (type) {
        case MUREL_VOCAB_TYPE_SPM:
        case MUREL_VOCAB_TYPE_WPM:
        case MUREL_VOCAB_TYPE_UGM: {
            if (attr & verbatim) return copy_piece(text, buf, length, lstrip);
            if (attr & MUREL_TOKEN_ATTR_NORMAL) {
                std::string result = text;
                murel_unescape_whitespace(result);
                return copy_piece(result, buf, length, lstrip);
            }
            if (attr & MUREL_TOKEN_ATTR_BYTE) {
                // The single byte may be part of a longer UTF-8 character, so a piece taken alone
                // need not be valid UTF-8; joining the neighbouring pieces completes it.
                const char ch = static_cast<char>(token_to_byte(id));
                return copy_piece(&ch, 1, buf, length, lstrip);
            }
            return 0;
        }
        case MUREL_VOCAB_TYPE_BPE: {
            if (attr & verbatim) return copy_piece(text, buf, length, lstrip);
            if (attr & MUREL_TOKEN_ATTR_NORMAL) {
                // llm_tokenizer_bpe switches byte_encode off for this type, so its token texts are
                // plain and have no byte mapping to undo.
                if (pre_type == MUREL_VOCAB_PRE_TYPE_SOPRANO) return copy_piece(text, buf, length, lstrip);
                if (escape_whitespaces) {
                    std::string result = text;
                    murel_unescape_whitespace(result);
                    return copy_piece(result, buf, length, lstrip);
                }
                return copy_piece(murel_decode_byte_text(text), buf, length, lstrip);
            }
            if (attr & MUREL_TOKEN_ATTR_BYTE) {
                const char ch = static_cast<char>(token_to_byte(id));
                return copy_piece(&ch, 1, buf, length, lstrip);
            }
            return 0;
        }
        case MUREL_VOCAB_TYPE_RWKV: {
            const std::string result = murel_unescape_rwkv_token(text);
            const int32_t n = static_cast<int32_t>(result.size());
            // This family writes to the buffer directly, so lstrip has no effect on it.
            if (n > length) return -n;
            if (n > 0) memcpy(buf, result.data(), static_cast<size_t>(n));
            return n;
        }
        case MUREL_VOCAB_TYPE_PLAMO2:
        case MUREL_VOCAB_TYPE_PLAMO3: {
            // The whole <0xHH> shape is checked before std::stoi sees the digits, so the
            // conversion cannot throw; a byte token of another shape falls through to the plain
            // copy.
            if (vocab.is_byte(id) && text.size() == 6 && text.compare(0, 3, "<0x") == 0 && text[5] == '>' &&
                is_hex_digit(text[3]) && is_hex_digit(text[4])) {
                if (length < 1) return -1;
                buf[0] = static_cast<char>(std::stoi(text.substr(3, 2), nullptr, 16));
                return 1;
            }
            return copy_piece(text, buf, length, lstrip);
        }
        case MUREL_VOCAB_TYPE_TEST:
            return copy_piece(murel_format("%x", static_cast<unsigned>(id)), buf, length, lstrip);
        default: OVRA_ABORT("fatal error");
    }
}

// Tries 15 bytes first. A 20-byte piece answers -20, the string grows to 20 and the second call
// must return exactly 20. lstrip is 0, so the leading space stays in the piece and can be stripped
// per call later.
std::string murel_vocab::impl::piece_for_cache(murel_token id, bool special) const {
    std::string piece(15, '\0');
    const int32_t n_chars = token_to_piece(id, &piece[0], static_cast<int32_t>(piece.size()), 0, special);
    if (n_chars < 0) {
        piece.resize(static_cast<size_t>(-n_chars));
        const int32_t check = token_to_piece(id, &piece[0], static_cast<int32_t>(piece.size()), 0, special);
        OVRA_ASSERT(check == -n_chars);
    } else {
        piece.resize(static_cast<size_t>(n_chars));
    }
    return piece;
}

int32_t murel_vocab::impl::detokenize(const murel_token* tokens, int32_t n_tokens, char* text, int32_t text_len_max,
                                      bool remove_special, bool unparse_special) const {
    if (type == MUREL_VOCAB_TYPE_NONE) return 0;
    OVRA_ASSERT(tokenizer && "Tokenizer not initialized. Call murel_vocab::init_tokenizer() first.");

    int32_t avail = text_len_max;
    int64_t total = 0;
    // The strip for the added prefix space is spent on the first token, whichever it is. If BOS is
    // dropped here it would have been that token, so the flag is cleared and the word after BOS
    // keeps its space, just as when BOS is rendered.
    bool remove_space = add_space_prefix;
    if (remove_special && add_bos && n_tokens > 0 && tokens[0] == special_bos_id) {
        remove_space = false;
        n_tokens--;
        tokens++;
    }
    if (remove_special && add_eos && n_tokens > 0 && tokens[n_tokens - 1] == special_eos_id) n_tokens--;

    // Unlike remove_space, this flag survives leading control or unknown tokens that render
    // nothing, so the strip still reaches the first token that is rendered.
    bool strip_first = (type == MUREL_VOCAB_TYPE_SPM || type == MUREL_VOCAB_TYPE_BPE) && metaspace_prepend_scheme == 1;
    char* pos = text;
    for (int32_t i = 0; i < n_tokens; i++) {
        OVRA_ASSERT(avail >= 0);
        const int32_t n = token_to_piece(tokens[i], pos, avail, (remove_space || strip_first) ? 1 : 0, unparse_special);
        remove_space = false;
        const int32_t attr = vocab.token_get_attr(tokens[i]);
        if (unparse_special || !(attr & (MUREL_TOKEN_ATTR_UNKNOWN | MUREL_TOKEN_ATTR_CONTROL))) {
            strip_first = false;
        }
        if (n < 0) {
            // With avail at 0, later non-empty pieces report their size too, so total sums up the
            // full need. Room for 4 bytes and pieces of 3, 2 and 5 give 3, -2 and -5, a total of
            // 10 and the answer -10.
            avail = 0;
            total -= n;
        } else if (n > 0) {
            avail -= n;
            pos += n;
            total += n;
        }
    }
    // The size reported here is taken before the clean-up, so it can exceed the length that a
    // repeated call returns. INT32_MIN marks a total that int32_t cannot hold.
    if (total > text_len_max) return total > INT32_MAX ? INT32_MIN : -static_cast<int32_t>(total);

    if (clean_spaces && total > 0) {
        // Undo the spaces that word-level tokenizers put before punctuation.
        int64_t len = total;
        // The three passes compact in place: i reads, out writes and does not get ahead of i, and
        // starting at 1 gives text[i - 1] a valid index. This pass turns "Hi , you ." into "Hi,
        // you." by stepping out back over the space just written.
        int64_t out = 1;
        for (int64_t i = 1; i < len; i++) {
            const char x = text[i];
            if (text[i - 1] == ' ' && (x == '?' || x == '!' || x == '.' || x == ',')) out--;
            text[out++] = x;
        }
        len = out;

        out = 1;
        for (int64_t i = 1; i < len; i++) {
            const char x = text[i];
            if (x == '\'' && i + 1 < len && text[i - 1] == ' ' && text[i + 1] == ' ') {
                text[--out] = x;
                out++;
                // Wipes the space that was consumed after the apostrophe, so it cannot also count
                // as the space before a following one: "a ' ' b" becomes "a'' b".
                text[++i] = '\0';
                continue;
            }
            text[out++] = x;
        }
        len = out;

        out = 1;
        for (int64_t i = 1; i < len; i++) {
            const char x = text[i];
            // Joins the endings 's, 'm, 're and 've to the word before them, so "we 're" becomes
            // "we're"; other endings keep their space.
            if (text[i - 1] == ' ' && x == '\'' && i + 1 < len) {
                const char x1 = text[i + 1];
                if (x1 == 't' || x1 == 'd') {
                    // keep the space
                } else if (x1 == 's' || x1 == 'm') {
                    out--;
                } else if (i + 2 < len) {
                    const char x2 = text[i + 2];
                    if ((x1 == 'r' || x1 == 'v') && x2 == 'e') out--;
                }
            }
            text[out++] = x;
        }
        total = out;
    }
    return static_cast<int32_t>(total);
}

// ---- the public forms ----

int32_t murel_vocab::token_to_piece(murel_token id, char* buf, int32_t length, int32_t lstrip, bool special) const {
    return pimpl->token_to_piece(id, buf, length, lstrip, special);
}

const std::string& murel_vocab::token_to_piece(murel_token id) const {
    // at() throws std::out_of_range when the cache has no entry for the id, a negative one
    // included. The caller gets a reference into the cache, not a copy.
    return pimpl->cache_token_to_piece.at(static_cast<size_t>(id));
}

int32_t murel_vocab::detokenize(const murel_token* tokens, int32_t n_tokens, char* text, int32_t text_len_max,
                                bool remove_special, bool unparse_special) const {
    return pimpl->detokenize(tokens, n_tokens, text, text_len_max, remove_special, unparse_special);
}

std::string murel_vocab::detokenize(const std::vector<murel_token>& tokens, bool special) const {
    // The first guess is one byte per token and at least 15; a short guess costs one repeat with
    // the exact size.
    std::string text(std::max<size_t>(15, tokens.size()), '\0');
    int32_t n_chars = detokenize(tokens.data(), static_cast<int32_t>(tokens.size()), &text[0],
                                 static_cast<int32_t>(text.size()), false, special);
    if (n_chars < 0) {
        text.resize(static_cast<size_t>(-n_chars));
        n_chars = detokenize(tokens.data(), static_cast<int32_t>(tokens.size()), &text[0],
                             static_cast<int32_t>(text.size()), false, special);
        // The comparison is <= because the clean-up can make the repeated result shorter than the
        // size asked for; the resize below then cuts the tail.
        OVRA_ASSERT(n_chars <= (int32_t)text.size());
    }
    text.resize(static_cast<size_t>(n_chars));
    return text;
}
