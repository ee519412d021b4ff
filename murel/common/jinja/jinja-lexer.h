// The Jinja lexer: template text to tokens, with all whitespace control applied.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace jinja {

struct token {
    enum type_t : int32_t {
        none = 0,  // the parser's end marker; never produced
        text = 1,
        number = 2,
        string = 3,
        identifier = 4,
        assign = 5,
        lparen = 6,
        rparen = 7,
        block_open = 8,
        block_close = 9,
        expr_open = 10,
        expr_close = 11,
        lbracket = 12,
        rbracket = 13,
        lbrace = 14,
        rbrace = 15,
        comma = 16,
        dot = 17,
        colon = 18,
        pipe = 19,
        additive_op = 21,
        multiplicative_op = 22,
        power_op = 23,
        comparison_op = 24,
        comment = 25,
    };
    int32_t type = none;
    std::string value;
    size_t pos = 0;
};

struct lexer_result {
    std::vector<token> tokens;
    std::string source;  // the text with line endings normalised; positions count in it
};

class lexer_exception : public std::runtime_error {
public:
    explicit lexer_exception(const std::string& msg) : std::runtime_error(msg) {}
};

class lexer {
public:
    lexer();
    std::map<char, char> escapes;
    std::vector<std::pair<std::string, int32_t>> fixed_tokens;  // ORDER: longer before its prefixes
};

lexer_result jinja_lexer_tokenize(const lexer& lx, const std::string& text);

std::string source_context(const std::string& source, size_t pos, size_t width);
std::string error_with_context(const std::string& kind, const std::string& msg, const std::string& source, size_t pos);

}  // namespace jinja
