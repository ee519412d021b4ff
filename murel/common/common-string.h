// Text routines of the common library on byte strings (UTF-8 is treated as
// bytes), and the KEY=TYPE:VALUE metadata-override parser.
#pragma once

#include "murel.h"

#include <cstdint>
#include <string>
#include <vector>

std::string string_format(const char* fmt, ...) OVRA_ATTRIBUTE_FORMAT(1, 2);
std::string string_join(const std::vector<std::string>& values, const std::string& separator);
// n separators give n + 1 pieces, empty ones included.
std::vector<std::string> string_split_by_char(const std::string& text, char separator);
// Non-overlapping delimiters from left to right; an empty delimiter gives the text as one piece.
std::vector<std::string> string_split_by_string(const std::string& text, const std::string& delimiter);
// Without leading and trailing C-locale white space.
std::string string_strip(const std::string& text);
std::string string_repeat(const std::string& text, uint64_t count);
// Replaced text is never searched again; an empty search string changes nothing.
void string_replace_all(std::string& text, const std::string& search, const std::string& replace);
// \n \r \t \' \" \\ and \xHH; any other escape is kept as it stands.
void string_process_escapes(std::string& text);
// Every character of . ^ $ | ( ) * + ? [ ] { } \ preceded by a backslash.
std::string regex_escape(const std::string& text);

// Parses one KEY=TYPE:VALUE text (TYPE int, float, bool or str) and appends
// the override; false, after logging why, leaves the list unchanged.
bool string_parse_kv_override(const char* data, std::vector<murel_metadata_override>& overrides);
