// UTF-8 byte patterns: decoding one code point without throwing, encoding
// one, and testing whether a text ends on a whole character. Overlong forms
// and surrogates are not rejected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum utf8_parse_status : int {
    UTF8_PARSE_OK = 0,
    UTF8_PARSE_INCOMPLETE = 1,
    UTF8_PARSE_INVALID = 2,
};

struct utf8_parse_result {
    uint32_t codepoint = 0;  // 0 unless status is ok
    size_t bytes = 0;        // bytes the result covers
    int status = UTF8_PARSE_INCOMPLETE;
};

// The code point starting at offset; never reads at or past the end of text.
utf8_parse_result utf8_parse_code_point(const std::string& text, size_t offset);
// One to four bytes; throws std::invalid_argument "invalid codepoint" above U+10FFFF.
std::string utf8_encode_code_point(uint32_t cp);
// Whether the text ends with a complete character (an empty text does).
bool utf8_is_complete(const std::string& text);
