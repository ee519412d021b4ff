// String and text helpers, and the metadata-override parser.
#include "common-string.h"
#include "common-log.h"

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>

// Formats in two passes: the first measures the text, the second writes it into a buffer of
// exactly that size plus the terminator.
std::string string_format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The first vsnprintf uses up ap, so the second pass needs its own copy, taken before either
    // runs.
    va_copy(ap2, ap);
    const int size = vsnprintf(nullptr, 0, fmt, ap);
    // A negative size reports a formatting error.
    OVRA_ASSERT(size >= 0 && size < INT_MAX);
    std::vector<char> buf(size_t(size) + 1, 0);
    const int size2 = vsnprintf(buf.data(), size_t(size) + 1, fmt, ap2);
    OVRA_ASSERT(size2 == size);
    va_end(ap2);
    va_end(ap);
    // The explicit length keeps zero bytes that a %c argument may have put into the text.
    return std::string(buf.data(), size_t(size));
}

std::string string_join(const std::vector<std::string>& values, const std::string& separator) {
    std::ostringstream out;
    for (size_t i = 0; i < values.size(); i++) {
        if (i > 0) out << separator;
        out << values[i];
    }
    return out.str();
}

// The piece after the last separator is added outside the loop, so the result has at least one
// entry: "a,,b" gives "a", "", "b", and an empty text gives one empty piece.
std::vector<std::string> string_split_by_char(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end = text.find(separator); end != std::string::npos; end = text.find(separator, start)) {
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

std::vector<std::string> string_split_by_string(const std::string& text, const std::string& delimiter) {
    // An empty delimiter would be found at every position without moving start forward, and the
    // loop would never end.
    if (delimiter.empty()) return {text};
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end = text.find(delimiter); end != std::string::npos; end = text.find(delimiter, start)) {
        parts.push_back(text.substr(start, end - start));
        start = end + delimiter.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

namespace {
// The fixed set does not depend on the current locale and is well defined for bytes above 0x7F,
// which isspace is not when char is signed.
bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

// Text made up of white space alone brings start up to end, which yields an empty string.
std::string string_strip(const std::string& text) {
    size_t start = 0, end = text.size();
    while (start < end && is_c_space(text[start])) start++;
    while (end > start && is_c_space(text[end - 1])) end--;
    return text.substr(start, end - start);
}

std::string string_repeat(const std::string& text, uint64_t count) {
    std::string out;
    if (count == 0 || text.empty()) return out;
    out.reserve(size_t(text.size() * count));
    for (uint64_t i = 0; i < count; i++) out += text;
    return out;
}

// Searching resumes behind each match in the untouched original while the result grows separately.
// Replacing "a" by "aa" therefore ends, and "aa" by "b" in "aaa" gives "ba".
void string_replace_all(std::string& text, const std::string& search, const std::string& replace) {
    if (search.empty()) return;
    std::string out;
    out.reserve(text.size());
    size_t last = 0;
    for (size_t pos = text.find(search); pos != std::string::npos; pos = text.find(search, last)) {
        out.append(text, last, pos - last);
        out += replace;
        last = pos + search.size();
    }
    out.append(text, last, std::string::npos);
    text = std::move(out);
}

// Rewrites the text in place. This works because no escape writes more bytes than it reads, so out
// never overtakes in; the final resize drops the leftover tail.
void string_process_escapes(std::string& text) {
    const size_t n = text.size();
    size_t out = 0;
    for (size_t in = 0; in < n; in++) {
        // A backslash that is the last character has nothing to escape and is copied as it is.
        if (text[in] != '\\' || in + 1 >= n) {
            text[out++] = text[in];
            continue;
        }
        const char c = text[++in];
        switch (c) {
            case 'n': text[out++] = '\n'; break;
            case 'r': text[out++] = '\r'; break;
            case 't': text[out++] = '\t'; break;
            case '\'': text[out++] = '\''; break;
            case '"': text[out++] = '"'; break;
            case '\\': text[out++] = '\\'; break;
            case 'x':
                // Here in stands on the x, so both following characters must exist. "\x41" reads
                // as 65 and turns four characters into "A".
                if (in + 2 < n) {
                    const char hex[3] = {text[in + 1], text[in + 2], 0};
                    char* end = nullptr;
                    const unsigned long v = strtoul(hex, &end, 16);
                    // Both characters must have been consumed as a number. Otherwise, as in
                    // "\x4g", control falls to the default case, which writes the backslash and x;
                    // the rest is then copied as ordinary text.
                    if (end == hex + 2) {
                        in += 2;
                        text[out++] = char(v);
                        break;
                    }
                }
                // fall through
            default:
                text[out++] = '\\';
                text[out++] = c;
        }
    }
    text.resize(out);
}

std::string regex_escape(const std::string& text) {
    static const std::regex special(R"([.^$|()*+?\[\]{}\\])");
    // In the replacement, $& stands for the matched character, so "a.b" becomes "a\.b".
    return std::regex_replace(text, special, "\\$&");
}

// Builds the override in a local record and appends it at the very end, which is why a failing
// return leaves the list as it was.
bool string_parse_kv_override(const char* data, std::vector<murel_metadata_override>& overrides) {
    static const char* const fn = "string_parse_kv_override";
    const char* sep = strchr(data, '=');
    // The first '=' ends the key, so a string value may itself contain '='. The key may have at
    // most 127 characters, leaving room for its terminator.
    if (sep == nullptr || sep - data >= 128) {
        common_log_fn(1, OVRA_LOG_LEVEL_ERROR, fn, "%s: malformed KV override '%s'\n", fn, data);
        return false;
    }
    murel_metadata_override kvo;
    memset(&kvo, 0, sizeof kvo);
    memcpy(kvo.key, data, size_t(sep - data));
    kvo.key[sep - data] = 0;
    const char* v = sep + 1;

    if (strncmp(v, "int:", 4) == 0) {
        kvo.kind = MUREL_KV_OVERRIDE_TYPE_INT;
        // A 32-bit reading, as the target platform's atol gives: values beyond it saturate.
        const long long x = strtoll(v + 4, nullptr, 10);
        // For example, "int:3000000000" is stored as 2147483647.
        kvo.val_i64 = x > INT32_MAX ? INT32_MAX : x < INT32_MIN ? INT32_MIN : x;
    } else if (strncmp(v, "float:", 6) == 0) {
        kvo.kind = MUREL_KV_OVERRIDE_TYPE_FLOAT;
        kvo.val_f64 = atof(v + 6);
    } else if (strncmp(v, "bool:", 5) == 0) {
        kvo.kind = MUREL_KV_OVERRIDE_TYPE_BOOL;
        // The match is exact and case-sensitive: "True" or "1" is refused.
        if (strcmp(v + 5, "true") == 0) {
            kvo.val_bool = true;
        } else if (strcmp(v + 5, "false") == 0) {
            kvo.val_bool = false;
        } else {
            common_log_fn(1, OVRA_LOG_LEVEL_ERROR, fn, "%s: invalid boolean value for KV override '%s'\n", fn, data);
            return false;
        }
    } else if (strncmp(v, "str:", 4) == 0) {
        kvo.kind = MUREL_KV_OVERRIDE_TYPE_STR;
        v += 4;
        if (strlen(v) > 127) {
            common_log_fn(1, OVRA_LOG_LEVEL_ERROR, fn, "%s: malformed KV override '%s', value cannot exceed 127 chars\n",
                          fn, data);
            return false;
        }
        strncpy(kvo.val_str, v, 127);
        // strncpy writes no terminator when the value fills all 127 characters, so it is set here.
        kvo.val_str[127] = 0;
    } else {
        common_log_fn(1, OVRA_LOG_LEVEL_ERROR, fn, "%s: invalid type for KV override '%s'\n", fn, data);
        return false;
    }
    overrides.push_back(kvo);
    return true;
}
