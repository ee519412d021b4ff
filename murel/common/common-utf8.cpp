// UTF-8 decoding and encoding by byte pattern.
#include "common-utf8.h"

#include <stdexcept>

namespace {
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

// Decodes by the lead byte's high bits, which give the number of continuation bytes and the first
// payload bits. An offset at or past the end returns incomplete with 0 bytes, so a loop that
// advances by bytes must stop there itself.
utf8_parse_result utf8_parse_code_point(const std::string& text, size_t offset) {
    utf8_parse_result r;
    if (offset >= text.size()) return r;
    const unsigned char b = static_cast<unsigned char>(text[offset]);
    size_t need;
    uint32_t cp;
    if (b < 0x80) {
        r.codepoint = b;
        r.bytes = 1;
        r.status = UTF8_PARSE_OK;
        return r;
    } else if (is_continuation(b)) {
        r.bytes = 1;
        r.status = UTF8_PARSE_INVALID;
        return r;
    } else if ((b & 0xE0) == 0xC0) {
        need = 1;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        need = 2;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        need = 3;
        cp = b & 0x07;
    } else {
        r.bytes = 1;
        r.status = UTF8_PARSE_INVALID;
        return r;
    }
    for (size_t i = 1; i <= need; i++) {
        if (offset + i >= text.size()) {
            // The count covers the lead byte and the continuations found so far, so a caller can
            // keep these bytes until more arrive.
            r.bytes = i;
            r.status = UTF8_PARSE_INCOMPLETE;
            return r;
        }
        const unsigned char c = static_cast<unsigned char>(text[offset + i]);
        if (!is_continuation(c)) {
            // The offending byte is not counted, so decoding can resume at it; it may start a
            // character.
            r.bytes = i;
            r.status = UTF8_PARSE_INVALID;
            return r;
        }
        // Each continuation byte adds six bits. For E2 82 AC, cp goes from 2 to 130 to 8364, which
        // is U+20AC.
        cp = (cp << 6) | (c & 0x3F);
    }
    r.codepoint = cp;
    r.bytes = need + 1;
    r.status = UTF8_PARSE_OK;
    return r;
}

std::string utf8_encode_code_point(uint32_t cp) {
    std::string out;
    if (cp <= 0x7F) {
        out += char(cp);
    } else if (cp <= 0x7FF) {
        // U+00E9 becomes C3 A9: the upper bits 3 go into the lead byte, the lower six bits 0x29
        // into the second.
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp <= 0xFFFF) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp <= 0x10FFFF) {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        throw std::invalid_argument("invalid codepoint");
    }
    return out;
}

// Walks back over at most four bytes to the last lead byte and compares the length it announces
// with the bytes present. A text ending in E2 82 finds E2 at j = 2, needs 3, and is incomplete.
bool utf8_is_complete(const std::string& text) {
    if (text.empty()) return true;
    const size_t n = text.size() < 4 ? text.size() : 4;
    for (size_t j = 1; j <= n; j++) {
        const unsigned char c = static_cast<unsigned char>(text[text.size() - j]);
        if (is_continuation(c)) continue;
        size_t len = 1;
        if (c >= 0xF0) len = 4;
        else if ((c & 0xF0) == 0xE0) len = 3;
        else if ((c & 0xE0) == 0xC0) len = 2;
        return j >= len;
    }
    // Reached when the bytes examined were all continuations, with no lead byte among them.
    return false;
}
