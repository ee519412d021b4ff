// Tokenizing of template text: text runs with their trimming, tags, literals.
#include "jinja/jinja-lexer.h"

#include <cctype>

namespace jinja {

// Matching takes the first entry that fits, so each lexeme must stand before its own prefixes:
// "{%-" before "{%", "**" before "*", "<=" before "<". With "=" ahead of "==", a comparison would
// come out as two assign tokens.
lexer::lexer() {
    escapes = {{'n', '\n'}, {'t', '\t'}, {'r', '\r'}, {'b', '\b'}, {'f', '\f'},
               {'v', '\v'}, {'\\', '\\'}, {'\'', '\''}, {'"', '"'}};
    fixed_tokens = {
        {"{%-", token::block_open}, {"-%}", token::block_close}, {"{{-", token::expr_open},
        {"-}}", token::expr_close}, {"{%", token::block_open},   {"%}", token::block_close},
        {"{{", token::expr_open},   {"}}", token::expr_close},   {"(", token::lparen},
        {")", token::rparen},       {"{", token::lbrace},        {"}", token::rbrace},
        {"[", token::lbracket},     {"]", token::rbracket},      {",", token::comma},
        {".", token::dot},          {":", token::colon},         {"|", token::pipe},
        {"<=", token::comparison_op}, {">=", token::comparison_op}, {"==", token::comparison_op},
        {"!=", token::comparison_op}, {"<", token::comparison_op},  {">", token::comparison_op},
        {"+", token::additive_op},  {"-", token::additive_op},   {"~", token::additive_op},
        {"**", token::power_op},    {"*", token::multiplicative_op}, {"//", token::multiplicative_op},
        {"/", token::multiplicative_op}, {"%", token::multiplicative_op}, {"=", token::assign},
    };
}

// Cuts up to width characters on either side of pos and puts a caret line under them. A pos at or
// past the end is allowed, since both bounds are clamped to the source.
std::string source_context(const std::string& source, size_t pos, size_t width) {
    if (source.empty()) return "(no source available)";
    size_t start = pos < width ? 0 : pos - width;
    size_t end = std::min(source.size(), pos + width);
    std::string snippet;
    for (size_t i = start; i < end && i < source.size(); ++i) {
        // A newline is shown as a single visible mark, which keeps the excerpt on one line so that
        // the caret below still points at the right column.
        if (source[i] == '\n')
            snippet += "\xE2\x86\xB5";
        else
            snippet += source[i];
    }
    // The 3 allows for the leading dots. With width 40 and pos 50, start is 10 and the caret is
    // indented by 43 spaces; with pos 5, start is 0 and the indent is 8.
    return "..." + snippet + "...\n" + std::string(pos - start + 3, ' ') + "^";
}

std::string error_with_context(const std::string& kind, const std::string& msg, const std::string& source,
                               size_t pos) {
    return kind + ": " + msg + "\n" + source_context(source, pos, 40);
}

namespace {

// Newline is left out on purpose: stripping the indentation before a tag has to stop at the start
// of its line. The cast matters because isspace is undefined for negative char values.
bool is_blank(char c) {
    return c != '\n' && std::isspace((unsigned char)c);
}

// The set removed by a "-" marker. Unlike is_blank it includes newline, so this trimming runs
// across lines.
bool is_trim(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Handles one- and two-byte sequences, which is enough for the \xHH escapes that call it (at most
// 0xFF). For example 0xE9 becomes 0xC3 0xA9.
void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += (char)cp;
    } else {
        out += (char)(0xC0 | (cp >> 6));
        out += (char)(0x80 | (cp & 0x3F));
    }
}

struct scanner {
    const lexer& lx;
    const std::string& src;   // normalised
    const std::string& orig;  // as given, for error excerpts
    size_t pos = 0;

    [[noreturn]] void fail(const std::string& msg, size_t at) const {
        throw lexer_exception(error_with_context("lexer", msg, orig, at));
    }

    int hexval(char c) const {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Collects characters from pos while pred accepts them and leaves pos on the first one
    // refused. Escapes are decoded only when pred accepts a backslash, which the string predicate
    // does and the digit and identifier predicates do not. An escaped quote is taken here without
    // being shown to pred, so it cannot end the string.
    template <class Pred>
    std::string consume_while(Pred pred) {
        std::string out;
        for (;;) {
            // Past the end pred is given '\0'. Digit and identifier predicates refuse it and stop
            // normally; the string predicate accepts it, and the check after the increment then
            // reports the unterminated literal.
            char c = pos < src.size() ? src[pos] : '\0';
            if (!pred(c)) break;
            if (c == '\\') {
                ++pos;
                if (pos >= src.size()) fail("unexpected end of input after escape character", pos);
                char e = src[pos++];
                if (e == 'x') {
                    if (pos + 2 > src.size()) fail("incomplete hexadecimal escape", pos);
                    int h = hexval(src[pos]), l = hexval(src[pos + 1]);
                    if (h < 0 || l < 0) fail("invalid hexadecimal escape", pos);
                    // The two digits name a code point, not a raw byte: \x41 gives 4 * 16 + 1 =
                    // 65, "A", while values from 0x80 up add two bytes to the output.
                    append_utf8(out, (unsigned)(h * 16 + l));
                    pos += 2;
                } else {
                    auto it = lx.escapes.find(e);
                    if (it == lx.escapes.end()) fail(std::string("unknown escape character \\") + e, pos);
                    out += it->second;
                }
                continue;
            }
            out += c;
            ++pos;
            if (pos > src.size()) fail("unexpected end of input during consume_while", pos);
        }
        return out;
    }
};

}  // namespace

lexer_result jinja_lexer_tokenize(const lexer& lx, const std::string& text) {
    lexer_result res;
    if (text.empty()) return res;
    std::string src;
    src.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both "\r\n" and a lone "\r" become one "\n", so the trimming rules below need to know
        // only one line ending.
        if (text[i] == '\r') {
            src += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            src += text[i];
        }
    }
    // Drops just one final newline; a template ending in two keeps the first.
    if (text.back() == '\n') src.pop_back();

    std::vector<token>& toks = res.tokens;
    scanner sc{lx, src, text};
    // An alias, not a copy: consume_while moves the same cursor that this loop reads.
    size_t& pos = sc.pos;
    int brace_depth = 0;
    // Needed when two tags touch, as in "{{ a }}{{ b }}". The empty run between them adds no
    // token, so the last token is still expr_close and text_mode would choose text again without
    // ever advancing.
    bool just_read_text = false;  // a text run is always followed by a tag
    auto text_mode = [&] {
        if (just_read_text) return false;
        if (toks.empty()) return true;
        int32_t t = toks.back().type;
        return t == token::block_close || t == token::expr_close || t == token::comment;
    };

    while (pos < src.size()) {
        if (text_mode()) {
            // Both flags come from the characters just before pos, since the tokens do not show
            // which spelling of the closing tag was used. One newline directly after "%}" or "#}"
            // is dropped, but not after "}}"; a "-" in the closing tag drops all leading
            // whitespace.
            bool newline_flag = false, lstrip_flag = false;
            if (pos >= 2) {
                std::string two = src.substr(pos - 2, 2);
                newline_flag = two == "%}" || two == "#}";
            }
            if (pos >= 3) {
                std::string three = src.substr(pos - 3, 3);
                lstrip_flag = three == "-%}" || three == "-}}" || three == "-#}";
            }
            size_t i = pos;
            while (i < src.size() &&
                   !(src[i] == '{' && i + 1 < src.size() && (src[i + 1] == '%' || src[i + 1] == '{' || src[i + 1] == '#')))
                ++i;
            size_t end = i;
            // Indentation before a block tag or comment is removed when nothing else precedes it
            // on its line: "a\n  {% if x %}" yields "a\n", while "a  {% if x %}" keeps its two
            // spaces. Expression tags are exempt because their output belongs to the line.
            if (i < src.size() && (src[i + 1] == '%' || src[i + 1] == '#') && i > pos) {
                size_t j = i;
                while (j > pos && is_blank(src[j - 1])) --j;
                if ((j > pos && src[j - 1] == '\n') || j == 0) end = j;
            }
            std::string t = src.substr(pos, end - pos);
            if (newline_flag && !t.empty() && t[0] == '\n') t.erase(0, 1);
            if (lstrip_flag) {
                size_t k = 0;
                while (k < t.size() && is_trim(t[k])) ++k;
                t.erase(0, k);
            }
            // A "-" right after the opening pair, as in "{{-", strips the end of this run,
            // newlines included.
            if (i + 2 < src.size() && src[i + 2] == '-') {
                while (!t.empty() && is_trim(t.back())) t.pop_back();
            }
            if (!t.empty()) toks.push_back({token::text, t, pos});
            pos = i;
            just_read_text = true;
            continue;
        }
        just_read_text = false;

        if (src.compare(pos, 2, "{#") == 0) {
            size_t start = pos;
            std::string body;
            size_t j = pos + 2;
            for (;;) {
                // Comment text is taken raw, with no escapes or nesting, up to the first "#}".
                // Dashes of "{#-" and "-#}" stay in the body; their trimming is done by the
                // neighbouring text runs.
                if (j < src.size() && src[j] == '#' && j + 1 < src.size() && src[j + 1] == '}') break;
                if (j + 2 >= src.size()) sc.fail("missing end of comment tag", j);
                body += src[j];
                ++j;
            }
            toks.push_back({token::comment, body, start});
            pos = j + 2;
            continue;
        }
        if (src[pos] == '-' && !toks.empty() &&
            (toks.back().type == token::block_open || toks.back().type == token::expr_open)) {
            ++pos;
            if (pos >= src.size()) break;
        }
        while (pos < src.size() && std::isspace((unsigned char)src[pos])) ++pos;
        // Input may end inside a tag. The tokens read so far are returned, and the parser reports
        // what is missing.
        if (pos >= src.size()) break;

        bool matched = false;
        for (const auto& ft : lx.fixed_tokens) {
            // Inside a dict literal "}}" must be read as two closing braces. In "{{ {'a': {'b':
            // 1}} }}" the depth is 2 at the first pair, so it gives two rbrace tokens, and the
            // last pair, at depth 0, closes the expression.
            if (ft.first == "}}" && brace_depth != 0) continue;
            if (src.compare(pos, ft.first.size(), ft.first) != 0) continue;
            toks.push_back({ft.second, ft.first, pos});
            if (ft.second == token::expr_open) brace_depth = 0;
            if (ft.second == token::lbrace) ++brace_depth;
            if (ft.second == token::rbrace) --brace_depth;
            pos += ft.first.size();
            matched = true;
            break;
        }
        if (matched) continue;

        char c = src[pos];
        size_t start = pos;
        if (c == '\'' || c == '"') {
            ++pos;
            std::string v = sc.consume_while([c](char b) { return b != c; });
            ++pos;
            toks.push_back({token::string, v, start});
        } else if (std::isdigit((unsigned char)c)) {
            auto digit = [](char b) { return std::isdigit((unsigned char)b) != 0; };
            std::string v = sc.consume_while(digit);
            // The dot joins the number only if a digit follows, so "1.5" is one token but "1.x" is
            // number, dot, identifier. A sign is never part of the number; the parser applies it
            // as a unary operator.
            if (pos + 1 < src.size() && src[pos] == '.' && std::isdigit((unsigned char)src[pos + 1])) {
                ++pos;
                v += "." + sc.consume_while(digit);
            }
            toks.push_back({token::number, v, start});
        } else if (std::isalnum((unsigned char)c) || c == '_') {
            // Keywords get no type of their own: "if", "in" and "not" are identifiers that the
            // parser recognises by value. Digits were handled above, so an identifier cannot start
            // with one.
            std::string v = sc.consume_while([](char b) { return std::isalnum((unsigned char)b) || b == '_'; });
            toks.push_back({token::identifier, v, start});
        } else {
            sc.fail(std::string("unexpected character: ") + c, pos);
        }
    }
    // Moved only after scanning is over, because the scanner holds a reference to src. Token
    // positions index this string.
    res.source = std::move(src);
    return res;
}

}  // namespace jinja
