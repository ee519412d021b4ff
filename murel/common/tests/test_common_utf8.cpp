// UTF-8 decoding on complete, truncated and invalid input, encoding, and the
// complete-character test.
#include "common-utf8.h"

#include <gtest/gtest.h>

namespace {

// The expected byte count means different things by status. With OK it is the length of the
// sequence, with INCOMPLETE the bytes present from the offset on (0 when the offset is at or past
// the end), and with INVALID the bytes read before the one that breaks the pattern, or 1 for a
// stray continuation byte. The code point stays 0 unless the status is OK.
TEST(CommonUtf8, ParseTable) {
    struct parse_case {
        std::string text;
        size_t offset;
        uint32_t cp;
        size_t bytes;
        int status;
    };
    // Literals such as "\xC3" "A" are split on purpose: a hex escape takes in every hex digit that
    // follows, so "\xC3A" would be read as one escape.
    const parse_case cases[] = {
        {"A", 0, 0x41, 1, UTF8_PARSE_OK},
        {"ab", 2, 0, 0, UTF8_PARSE_INCOMPLETE},
        {"ab", 9, 0, 0, UTF8_PARSE_INCOMPLETE},
        {"\x80", 0, 0, 1, UTF8_PARSE_INVALID},
        {"\xC3\xA9", 0, 0xE9, 2, UTF8_PARSE_OK},
        {"\xC3", 0, 0, 1, UTF8_PARSE_INCOMPLETE},
        {"\xC3" "A", 0, 0, 1, UTF8_PARSE_INVALID},
        {"\xE2\x82", 0, 0, 2, UTF8_PARSE_INCOMPLETE},
        {"\xE2" "A", 0, 0, 1, UTF8_PARSE_INVALID},
        {"\xE2\x82" "A", 0, 0, 2, UTF8_PARSE_INVALID},
        {"\xE2\x82\xAC", 0, 0x20AC, 3, UTF8_PARSE_OK},
        {"x\xE2\x82\xAC", 1, 0x20AC, 3, UTF8_PARSE_OK},
        {"\xF0\x9F\x98\x80", 0, 0x1F600, 4, UTF8_PARSE_OK},
        {"\xF0\x9F\x98", 0, 0, 3, UTF8_PARSE_INCOMPLETE},
        {"\xF0", 0, 0, 1, UTF8_PARSE_INCOMPLETE},
        {"\xF8\x80\x80\x80", 0, 0, 1, UTF8_PARSE_INVALID},
        {"\xED\xA0\x80", 0, 0xD800, 3, UTF8_PARSE_OK},  // surrogates follow the pattern
        {"\xC0\x80", 0, 0, 2, UTF8_PARSE_OK},           // so do overlong forms
    };
    for (const parse_case& c : cases) {
        const utf8_parse_result r = utf8_parse_code_point(c.text, c.offset);
        EXPECT_EQ(r.codepoint, c.cp) << testing::PrintToString(c.text);
        EXPECT_EQ(r.bytes, c.bytes) << testing::PrintToString(c.text);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.text);
    }
    // a truncated sequence inside a longer buffer never reads past the string's end
    const std::string whole = "\xF0\x9F\x98\x80";
    // The lead byte F0 asks for three more bytes and the copy holds one, so the answer must be
    // INCOMPLETE, not INVALID.
    EXPECT_EQ(utf8_parse_code_point(whole.substr(0, 2), 0).status, UTF8_PARSE_INCOMPLETE);
}

TEST(CommonUtf8, EncodeAndComplete) {
    EXPECT_EQ(utf8_encode_code_point(0x41), "A");
    EXPECT_EQ(utf8_encode_code_point(0xE9), "\xC3\xA9");
    EXPECT_EQ(utf8_encode_code_point(0x20AC), "\xE2\x82\xAC");
    EXPECT_EQ(utf8_encode_code_point(0x10FFFF), "\xF4\x8F\xBF\xBF");
    EXPECT_EQ(utf8_encode_code_point(0xD800), "\xED\xA0\x80");
    // 0x110000 is one past the highest code point. ADD_FAILURE marks the test failed if the call
    // returns normally.
    try {
        utf8_encode_code_point(0x110000);
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid codepoint");
    }
    // These are both ends of each encoded length: up to 0x7F one byte, 0x7FF two, 0xFFFF three,
    // 0x10FFFF four. Zero must come back as a string holding one NUL byte.
    for (uint32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
        const std::string s = utf8_encode_code_point(cp);
        const utf8_parse_result r = utf8_parse_code_point(s, 0);
        EXPECT_EQ(r.status, UTF8_PARSE_OK);
        EXPECT_EQ(r.codepoint, cp);
        EXPECT_EQ(r.bytes, s.size());
    }

    EXPECT_TRUE(utf8_is_complete(""));
    EXPECT_TRUE(utf8_is_complete("abc"));
    EXPECT_FALSE(utf8_is_complete("a\xC3"));
    EXPECT_TRUE(utf8_is_complete("a\xC3\xA9"));
    EXPECT_FALSE(utf8_is_complete("\xE2\x82"));
    EXPECT_TRUE(utf8_is_complete("\xE2\x82\xAC"));
    EXPECT_FALSE(utf8_is_complete("\xF0\x9F\x98"));
    EXPECT_TRUE(utf8_is_complete("\xF0\x9F\x98\x80"));
    // Continuation bytes with no lead byte count as not complete, however many there are.
    EXPECT_FALSE(utf8_is_complete("\x80\x80\x80\x80\x80"));
    EXPECT_FALSE(utf8_is_complete("\x80"));
}

}  // namespace
