// Code points and UTF-8, the byte map of byte-level vocabularies, category
// flags, case mapping, both normal forms and the pre-tokenizer text splitting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Category part (bits 0-7, exactly one set below 0x110000) and property bits.
struct unicode_cpt_flags {
    enum : uint16_t {
        UNDEFINED = 0x0001,
        NUMBER = 0x0002,
        LETTER = 0x0004,
        SEPARATOR = 0x0008,
        MARK = 0x0010,
        PUNCTUATION = 0x0020,
        SYMBOL = 0x0040,
        CONTROL = 0x0080,
        MASK_CATEGORIES = 0x00FF,
        WHITESPACE = 0x0100,
        LOWERCASE = 0x0200,
        UPPERCASE = 0x0400,
        NFD = 0x0800,
    };

    uint16_t bits = 0;

    constexpr unicode_cpt_flags() = default;
    constexpr explicit unicode_cpt_flags(uint16_t b) : bits(b) {}

    constexpr bool is_undefined() const { return bits & UNDEFINED; }
    constexpr bool is_number() const { return bits & NUMBER; }
    constexpr bool is_letter() const { return bits & LETTER; }
    constexpr bool is_separator() const { return bits & SEPARATOR; }
    constexpr bool is_mark() const { return bits & MARK; }
    constexpr bool is_punctuation() const { return bits & PUNCTUATION; }
    constexpr bool is_symbol() const { return bits & SYMBOL; }
    constexpr bool is_control() const { return bits & CONTROL; }
    constexpr bool is_whitespace() const { return bits & WHITESPACE; }
    constexpr bool is_lowercase() const { return bits & LOWERCASE; }
    constexpr bool is_uppercase() const { return bits & UPPERCASE; }
    constexpr bool is_nfd() const { return bits & NFD; }
    constexpr bool empty() const { return bits == 0; }
    constexpr uint16_t as_uint() const { return bits; }
    constexpr uint16_t category_flag() const { return bits & MASK_CATEGORIES; }
};

// UTF-8 and code points.
size_t unicode_len_utf8(uint8_t first_byte);
// Strict: throws std::invalid_argument on malformed input, offset then unchanged.
uint32_t unicode_cpt_from_utf8(const std::string& text, size_t& offset);
// Lenient: U+FFFD for every byte at which decoding fails.
std::vector<uint32_t> unicode_cpts_from_utf8(const std::string& text);
std::string unicode_cpt_to_utf8(uint32_t cpt);

// Byte map of byte-level vocabularies: each byte stands for one printable code point.
std::string unicode_byte_to_utf8(uint8_t byte);
// Throws std::out_of_range for a code point that stands for no byte.
uint8_t unicode_cpt_to_byte(uint32_t cpt);
std::vector<std::string> unicode_byte_to_utf8_map();
std::vector<int32_t> unicode_cpt_to_byte_map();

// Category flags (Unicode 15.1.0).
unicode_cpt_flags unicode_cpt_flags_from_cpt(uint32_t cpt);
std::vector<unicode_cpt_flags> unicode_cpt_flags_array();
bool unicode_cpt_is_cjk_ideograph(uint32_t cpt);

// Simple lower-case mapping (Unicode 15.1.0).
uint32_t unicode_tolower(uint32_t cpt);

// Each code point replaced by the first code point of its canonical decomposition.
std::vector<uint32_t> unicode_cpts_normalize_nfd(const std::vector<uint32_t>& cpts);

// Canonical composition (Unicode 16.0.0).
uint8_t unicode_cpt_combining_class(uint32_t cpt);
uint32_t unicode_cpt_compose(uint32_t first, uint32_t second);
// Appends the full canonical decomposition; `stack` is empty on entry and on return.
void unicode_cpt_decompose(uint32_t cpt, std::vector<uint32_t>& out, std::vector<uint32_t>& stack);
std::vector<uint32_t> unicode_cpts_normalize_nfc(const std::vector<uint32_t>& cpts);

// Pre-tokenizer splitting: each expression cuts the pieces of the previous ones further.
std::vector<std::string> unicode_regex_split(const std::string& text, const std::vector<std::string>& regex_exprs,
                                             bool byte_encode);
// Hand-written splitters for the known expressions; empty when `regex_expr` is none of them.
std::vector<size_t> unicode_regex_split_custom(const std::string& text, const std::string& regex_expr,
                                               const std::vector<size_t>& offsets);
