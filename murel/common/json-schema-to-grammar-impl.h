// Helpers shared by the converter's source files: how string contents are
// spelled in JSON text and written into rule bodies.
#pragma once

#include <cstdint>
#include <string>

namespace common_schema_grammar {

// Body of the `char` rule: one character of a JSON string's text.
extern const char* const json_char_body;

// Characters a JSON string cannot hold unescaped (and DEL, which `char` leaves out).
bool json_char_needs_escape(uint32_t cp);
// The JSON escape of such a character: \" \\ \b \f \n \r \t or \u00XX.
std::string json_escape_code_point(uint32_t cp);
// Throws std::invalid_argument "invalid codepoint" above U+10FFFF.
std::string utf8_encode(uint32_t cp);
// A code point written inside an obnf character class: letters and digits as
// they are, everything else as an escape.
std::string obnf_class_char(uint32_t cp);

}  // namespace common_schema_grammar
