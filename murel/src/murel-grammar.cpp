// The obnf grammar engine: text to rule table, rule preparation, parse stacks
// that follow accepted tokens and mask candidates, and lazy triggers.
#include "murel-grammar.h"

#include "murel-impl.h"
#include "ovra-platform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <stdexcept>

namespace {

// Shared by two checks: how deeply parentheses may nest in the text (parse_sequence) and how long
// a chain of leading rule references may be (murel_grammar_detect_left_recursion). Both walks are
// recursive functions, so the limit also bounds their call depth.
constexpr int k_max_nesting = 256;
// Caps a written repetition count and also the product of a repetition with the rules it would
// repeat, see handle_repetitions.
constexpr uint64_t k_max_repetitions = 2000;
// Stands for a missing upper bound, as in `x*` or `x{3,}`. It is tested by equality before any
// arithmetic is done on a maximum.
constexpr uint64_t k_unbounded = UINT64_MAX;

bool is_digit_char(char c) { return '0' <= c && c <= '9'; }

// Underscore is not a word character. generate_symbol_id relies on that: the names it builds
// contain one, so no name written in a grammar can collide with them.
bool is_word_char(char c) { return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || c == '-' || is_digit_char(c); }

// Returns the first position that is neither blank nor comment. With newline_ok false it stops at
// a line break, which is how a rule at top level ends; inside parentheses, after `::=` and after
// `|` the callers pass true, so a rule may continue on the next line.
const char* parse_space(const char* src, bool newline_ok) {
    const char* pos = src;
    while (*pos == ' ' || *pos == '\t' || *pos == '#' || (newline_ok && (*pos == '\r' || *pos == '\n'))) {
        // A comment runs up to the line break but does not consume it, so a trailing comment on a
        // rule still leaves the newline that ends the rule.
        if (*pos == '#') {
            while (*pos && *pos != '\r' && *pos != '\n') pos++;
        } else {
            pos++;
        }
    }
    return pos;
}

const char* parse_name(const char* src) {
    const char* pos = src;
    while (is_word_char(*pos)) pos++;
    if (pos == src) throw std::runtime_error(std::string("expecting name at ") + src);
    return pos;
}

const char* parse_int(const char* src) {
    const char* pos = src;
    while (is_digit_char(*pos)) pos++;
    if (pos == src) throw std::runtime_error(std::string("expecting integer at ") + src);
    return pos;
}

// Reads the digits in [begin, end) and throws once the value would pass limit. The caller must
// have checked the range with parse_int, since the characters are not tested here, and limit must
// be at least 9 so that limit - d cannot wrap.
uint64_t to_u64(const char* begin, const char* end, uint64_t limit, const char* what) {
    uint64_t v = 0;
    for (const char* p = begin; p < end; p++) {
        const uint64_t d = static_cast<uint64_t>(*p - '0');
        // Tests before multiplying, so v itself cannot overflow. With limit 4294967295 and v =
        // 429496729, the digit 5 gives (limit - 5) / 10 = 429496729 and passes, while 6 gives
        // 429496728 and throws.
        if (v > (limit - d) / 10) throw std::runtime_error(std::string(what) + " out of range at " + begin);
        v = v * 10 + d;
    }
    return v;
}

// Needs exactly `size` hex digits. The callers pass at most 8, which fills the 32 bits of value.
// The loop ends at a terminating zero as well, so a truncated escape is reported instead of being
// read past the end of the text.
std::pair<uint32_t, const char*> parse_hex(const char* src, int size) {
    const char* pos = src;
    const char* end = src + size;
    uint32_t value = 0;
    for (; pos < end && *pos; pos++) {
        value <<= 4;
        const char c = *pos;
        if ('a' <= c && c <= 'f') {
            value += static_cast<uint32_t>(c - 'a' + 10);
        } else if ('A' <= c && c <= 'F') {
            value += static_cast<uint32_t>(c - 'A' + 10);
        } else if ('0' <= c && c <= '9') {
            value += static_cast<uint32_t>(c - '0');
        } else {
            break;
        }
    }
    if (pos != end) {
        throw std::runtime_error("expecting " + std::to_string(size) + " hex chars at " + src);
    }
    return {value, pos};
}

std::pair<uint32_t, const char*> decode_one_utf8(const char* src) {
    static const int lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    const uint8_t first = static_cast<uint8_t>(*src);
    // The high four bits of the first byte give the sequence length: 0xC and 0xD mean 2 bytes, 0xE
    // means 3, 0xF means 4. For the bytes C3 A9, len is 2, value starts as 0xC3 & 0x3F = 3, and
    // the next byte makes it (3 << 6) + 0x29 = 0xE9.
    const int len = lookup[first >> 4];
    uint32_t value = first & ((1u << (8 - len)) - 1);
    const char* end = src + len;
    const char* pos = src + 1;
    for (; pos < end && *pos; pos++) value = (value << 6) + (static_cast<uint8_t>(*pos) & 0x3F);
    return {value, pos};
}

// Reads one character of a literal or class, plain or escaped, and returns it with the position
// after it. No range check is made here, so an escape can yield a surrogate or a value above
// U+10FFFF; parse_char is the entry that refuses those.
std::pair<uint32_t, const char*> parse_char_raw(const char* src) {
    if (*src == '\\') {
        switch (src[1]) {
            case 'x': return parse_hex(src + 2, 2);
            case 'u': return parse_hex(src + 2, 4);
            case 'U': return parse_hex(src + 2, 8);
            case 't': return {'\t', src + 2};
            case 'r': return {'\r', src + 2};
            case 'n': return {'\n', src + 2};
            case '\\':
            // A quote, bracket or dash after a backslash stands for itself. That lets a literal
            // contain its own closing quote and a class contain `]`, or a dash that would
            // otherwise form a range.
            case '"':
            case '[':
            case ']':
            case '-': return {static_cast<uint32_t>(static_cast<uint8_t>(src[1])), src + 2};
            default: throw std::runtime_error(std::string("unknown escape at ") + src);
        }
    }
    if (*src) return decode_one_utf8(src);
    throw std::runtime_error("unexpected end of input");
}

// UTF-8 carries no surrogate and nothing above U+10FFFF: a literal or a class
// bound there could only admit pieces after which no text can follow.
std::pair<uint32_t, const char*> parse_char(const char* src) {
    const auto c = parse_char_raw(src);
    if ((0xD800 <= c.first && c.first <= 0xDFFF) || c.first > 0x10FFFF) {
        char code[16];
        snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c.first));
        throw std::runtime_error("invalid code point " + std::string(code) + " (a surrogate or above U+10FFFF): '" +
                                 std::string(src, static_cast<size_t>(c.second - src)) + "' at " + src);
    }
    return c;
}

// In the flat rule encoding the alternatives lie one after another, separated by ALT, and the last
// is closed by END. Either one ends the sequence being read.
bool is_end_of_sequence(const murel_grammar_element* pos) {
    return pos->type == MUREL_GRETYPE_END || pos->type == MUREL_GRETYPE_ALT;
}

bool is_token_element(const murel_grammar_element* pos) {
    return pos->type == MUREL_GRETYPE_TOKEN || pos->type == MUREL_GRETYPE_TOKEN_NOT;
}

}  // namespace

// ---- parser ----

uint32_t murel_grammar_parser::get_symbol_id(const char* src, size_t len) {
    const uint32_t next_id = static_cast<uint32_t>(symbol_ids.size());
    auto result = symbol_ids.emplace(std::string(src, len), next_id);
    return result.first->second;
}

// Makes a name for a rule that the text does not spell out, such as a group or a repetition. The
// number appended is the new id, so two generated names with the same base differ.
uint32_t murel_grammar_parser::generate_symbol_id(const std::string& base_name) {
    const uint32_t next_id = static_cast<uint32_t>(symbol_ids.size());
    symbol_ids[base_name + '_' + std::to_string(next_id)] = next_id;
    return next_id;
}

void murel_grammar_parser::add_rule(uint32_t rule_id, const murel_grammar_rule& rule) {
    // References take ids before their rules exist, so a rule can arrive with an id past the end.
    // The slots in between stay empty until they are defined, and parse reports those that never
    // are. A second definition with the same id replaces the first.
    if (rules.size() <= rule_id) rules.resize(rule_id + 1);
    rules[rule_id] = rule;
}

// Appends one token set to out and returns the position after `>`. Two forms are read: `<[5-7,9]>`
// lists ids and becomes TOKEN 5, TOKEN_RNG_UPPER 7, TOKEN_ALT 9, while `<text>` is looked up
// through the vocabulary. With type TOKEN_NOT the same elements describe the complement.
const char* murel_grammar_parser::parse_token(const char* src, murel_gretype type, murel_grammar_rule& out) {
    const char* pos = src;
    if (*pos != '<') throw std::runtime_error(std::string("expecting '<' at ") + pos);
    pos++;
    if (*pos == '[') {
        pos++;
        const size_t start = out.size();
        while (true) {
            const char* end = parse_int(pos);
            const uint32_t id = static_cast<uint32_t>(to_u64(pos, end, UINT32_MAX, "token id"));
            pos = end;
            // The set's first element carries the type that decides between match and exclusion;
            // later ones are marked ALT, which is how match_token knows that they belong to the
            // same set.
            out.push_back({out.size() == start ? type : MUREL_GRETYPE_TOKEN_ALT, id});
            if (*pos == '-') {
                pos++;
                const char* end2 = parse_int(pos);
                const uint32_t hi = static_cast<uint32_t>(to_u64(pos, end2, UINT32_MAX, "token id"));
                if (hi < id) throw std::runtime_error(std::string("invalid token range at ") + pos);
                pos = end2;
                out.push_back({MUREL_GRETYPE_TOKEN_RNG_UPPER, hi});
            }
            if (*pos == ',') {
                pos++;
                continue;
            }
            if (*pos == ']') {
                pos++;
                if (*pos != '>') throw std::runtime_error(std::string("expecting '>' at ") + pos);
                return pos + 1;
            }
            throw std::runtime_error(std::string("expecting ']' at ") + pos);
        }
    }
    // The form with bare ids above needs no vocabulary; a token given by its text does.
    if (!vocab_ || !ops_) throw std::runtime_error(std::string("no vocab to parse token at ") + src);
    const char* end = strchr(pos, '>');
    if (!end) throw std::runtime_error(std::string("expecting '>' at ") + (pos + strlen(pos)));
    const std::string text(src, static_cast<size_t>(end + 1 - src));
    std::vector<murel_token> tokens;
    try {
        tokens = ops_->tokenize(vocab_, text, false, true);
    } catch (const murel_no_tokenizer_error&) {
        throw std::runtime_error(std::string("no vocab to parse token at ") + src);
    }
    // The text, angle brackets included, must come out as exactly one token. Otherwise no single
    // id could stand for it in the rule.
    if (tokens.size() != 1) throw std::runtime_error("invalid token '" + text + "'");
    out.push_back({type, static_cast<uint32_t>(tokens[0])});
    return end + 1;
}

// Reads one alternative and appends its elements to out, stopping at the first character that
// starts no item, such as `|`, `)` or a line break; the caller decides whether that character is
// allowed. Groups and repetitions do not nest in out: they become rules of their own, and out
// receives a reference. is_nested says whether line breaks count as blanks.
const char* murel_grammar_parser::parse_sequence(const char* src, const std::string& rule_name,
                                                 murel_grammar_rule& out, bool is_nested, int depth) {
    // Start of the item a repetition operator would apply to. Beginning at out.size() means that
    // an operator directly after `|` finds no item and is refused, instead of taking the last item
    // of the previous alternative.
    size_t last_sym_start = out.size();
    // Estimates how many rules the last item stands for, so that nested or stacked repetitions are
    // judged by their product.
    uint64_t n_prev_rules = 1;
    const char* pos = src;

    // Rewrites the last item for a repetition. The required copies are written out in place and
    // the optional ones become chained rules. `x{2,5}` gives `x x r2` with r0 ::= x | (empty), r1
    // ::= x r0 | (empty), r2 ::= x r1 | (empty). `x*` gives r with r ::= x r | (empty), and `x+`
    // gives `x r`.
    auto handle_repetitions = [&](uint64_t min_times, uint64_t max_times) {
        // True when nothing precedes the operator, and also when the item before it left no
        // elements, such as an empty literal or an item already removed by `{0}`.
        if (last_sym_start == out.size()) {
            throw std::runtime_error(std::string("expecting preceding item to */+/?/{ at ") + pos);
        }
        const murel_grammar_rule prev(out.begin() + static_cast<std::ptrdiff_t>(last_sym_start), out.end());
        const uint64_t factor =
            (max_times != k_unbounded && max_times != 0) ? max_times : (min_times != 0 ? min_times : 1);
        // For `("a"{0,50}){0,50}` the group counts 51 rules, 50 for the inner repetition and one
        // for itself, so 50 * 51 = 2550 exceeds 2000 and the grammar is refused.
        if (factor * n_prev_rules > k_max_repetitions) {
            throw std::runtime_error(
                "number of rules that are going to be repeated multiplied by the new repetition exceeds sane "
                "defaults, please reduce the number of repetitions or rule complexity");
        }
        if (min_times == 0) {
            // With a minimum of 0 the item itself goes away and is reached through the optional
            // rule appended below. For `{0}` no optional rule follows, so nothing remains of it.
            out.resize(last_sym_start);
        } else {
            for (uint64_t i = 1; i < min_times; i++) out.insert(out.end(), prev.begin(), prev.end());
        }
        uint32_t last_rec_rule_id = 0;
        const uint64_t n_opt = max_times == k_unbounded ? 1 : max_times - min_times;
        murel_grammar_rule rec_rule(prev);
        for (uint64_t i = 0; i < n_opt; i++) {
            // Cuts the rule back to the repeated item, dropping the reference, ALT and END that
            // the previous round appended.
            rec_rule.resize(prev.size());
            const uint32_t rec_rule_id = generate_symbol_id(rule_name);
            if (i > 0 || max_times == k_unbounded) {
                // An unbounded repetition refers to itself. A bounded one refers to the rule made
                // in the round before, which allows one copy less.
                rec_rule.push_back({MUREL_GRETYPE_RULE_REF, max_times == k_unbounded ? rec_rule_id : last_rec_rule_id});
            }
            // The ALT directly followed by END is an empty alternative: it lets the repetition
            // stop here.
            rec_rule.push_back({MUREL_GRETYPE_ALT, 0});
            rec_rule.push_back({MUREL_GRETYPE_END, 0});
            add_rule(rec_rule_id, rec_rule);
            last_rec_rule_id = rec_rule_id;
        }
        if (n_opt > 0) out.push_back({MUREL_GRETYPE_RULE_REF, last_rec_rule_id});
        // Carries the cost on to a further operator on the same item: `"a"{0,50}{0,50}` reaches 50
        // after the first and is refused at 50 * 50 = 2500 by the second.
        n_prev_rules *= factor;
    };

    while (*pos) {
        if (*pos == '"') {
            pos++;
            // A whole literal is one item, so an operator after it repeats the full string:
            // `"ab"*` repeats ab, not b.
            last_sym_start = out.size();
            n_prev_rules = 1;
            while (*pos != '"') {
                if (!*pos) throw std::runtime_error("unexpected end of input");
                auto c = parse_char(pos);
                pos = c.second;
                out.push_back({MUREL_GRETYPE_CHAR, c.first});
            }
            pos = parse_space(pos + 1, is_nested);
        } else if (*pos == '[') {
            pos++;
            murel_gretype start_type = MUREL_GRETYPE_CHAR;
            if (*pos == '^') {
                pos++;
                start_type = MUREL_GRETYPE_CHAR_NOT;
            }
            last_sym_start = out.size();
            n_prev_rules = 1;
            while (*pos != ']') {
                if (!*pos) throw std::runtime_error("unexpected end of input");
                auto c = parse_char(pos);
                pos = c.second;
                // The first member of a class carries CHAR or CHAR_NOT and the others CHAR_ALT.
                // `[^a-z_]` becomes CHAR_NOT a, CHAR_RNG_UPPER z, CHAR_ALT _.
                out.push_back({last_sym_start < out.size() ? MUREL_GRETYPE_CHAR_ALT : start_type, c.first});
                // A dash right before the closing bracket is not a range: in `[a-]` it is left for
                // the next turn of the loop, which reads it as an ordinary character.
                if (pos[0] == '-' && pos[1] != ']') {
                    if (!pos[1]) throw std::runtime_error("unexpected end of input");
                    auto e = parse_char(pos + 1);
                    pos = e.second;
                    out.push_back({MUREL_GRETYPE_CHAR_RNG_UPPER, e.first});
                }
            }
            pos = parse_space(pos + 1, is_nested);
        } else if (*pos == '<' || *pos == '!') {
            murel_gretype type = MUREL_GRETYPE_TOKEN;
            if (*pos == '!') {
                type = MUREL_GRETYPE_TOKEN_NOT;
                pos++;
            }
            last_sym_start = out.size();
            n_prev_rules = 1;
            pos = parse_token(pos, type, out);
            pos = parse_space(pos, is_nested);
        } else if (is_word_char(*pos)) {
            const char* name_end = parse_name(pos);
            const uint32_t ref_id = get_symbol_id(pos, static_cast<size_t>(name_end - pos));
            pos = parse_space(name_end, is_nested);
            last_sym_start = out.size();
            n_prev_rules = 1;
            out.push_back({MUREL_GRETYPE_RULE_REF, ref_id});
        } else if (*pos == '(') {
            if (depth >= k_max_nesting) {
                throw std::runtime_error("grammar recursion depth limit exceeded (max " + std::to_string(k_max_nesting) +
                                         "), please reduce nesting depth");
            }
            pos = parse_space(pos + 1, true);
            // Counted before the group takes its own id, so the difference below covers the
            // group's rule plus whatever names and generated rules its body adds.
            const size_t n_symbols_before = symbol_ids.size();
            const uint32_t sub_rule_id = generate_symbol_id(rule_name);
            // The group's body goes into a separate rule under sub_rule_id, not into out; out gets
            // one reference to it, which a following operator can then repeat as a unit.
            pos = parse_alternates(pos, rule_name, sub_rule_id, true, depth + 1);
            n_prev_rules = std::max<uint64_t>(1, symbol_ids.size() - n_symbols_before);
            last_sym_start = out.size();
            out.push_back({MUREL_GRETYPE_RULE_REF, sub_rule_id});
            if (*pos != ')') throw std::runtime_error(std::string("expecting ')' at ") + pos);
            pos = parse_space(pos + 1, is_nested);
        } else if (*pos == '.') {
            last_sym_start = out.size();
            n_prev_rules = 1;
            out.push_back({MUREL_GRETYPE_CHAR_ANY, 0});
            pos = parse_space(pos + 1, is_nested);
        } else if (*pos == '*') {
            pos = parse_space(pos + 1, is_nested);
            handle_repetitions(0, k_unbounded);
        } else if (*pos == '+') {
            pos = parse_space(pos + 1, is_nested);
            handle_repetitions(1, k_unbounded);
        } else if (*pos == '?') {
            pos = parse_space(pos + 1, is_nested);
            handle_repetitions(0, 1);
        } else if (*pos == '{') {
            pos = parse_space(pos + 1, is_nested);
            if (!is_digit_char(*pos)) throw std::runtime_error(std::string("expecting an int at ") + pos);
            const char* int_end = parse_int(pos);
            const uint64_t min_times = to_u64(pos, int_end, UINT64_MAX, "number of repetitions");
            pos = parse_space(int_end, is_nested);
            uint64_t max_times = k_unbounded;
            if (*pos == '}') {
                max_times = min_times;
                pos = parse_space(pos + 1, is_nested);
            } else if (*pos == ',') {
                pos = parse_space(pos + 1, is_nested);
                if (is_digit_char(*pos)) {
                    int_end = parse_int(pos);
                    max_times = to_u64(pos, int_end, UINT64_MAX, "number of repetitions");
                    pos = parse_space(int_end, is_nested);
                }
                if (*pos != '}') throw std::runtime_error(std::string("expecting '}' at ") + pos);
                pos = parse_space(pos + 1, is_nested);
            } else {
                throw std::runtime_error(std::string("expecting ',' at ") + pos);
            }
            // A minimum past the cap is an error because its copies are written out one by one. A
            // maximum past the cap is relaxed to unbounded instead: `{1,5000}` is treated as
            // `{1,}`.
            if (min_times > k_max_repetitions) {
                throw std::runtime_error(
                    "number of repetitions exceeds sane defaults, please reduce the number of repetitions");
            }
            if (max_times != k_unbounded && max_times > k_max_repetitions) max_times = k_unbounded;
            if (max_times < min_times) throw std::runtime_error("incorrect number of repetitions");
            handle_repetitions(min_times, max_times);
        } else {
            break;
        }
    }
    return pos;
}

// Collects the alternatives of one rule or group into a single flat element list closed by END,
// and stores it under rule_id. It and parse_sequence call each other, once per level of
// parentheses; depth is counted there.
const char* murel_grammar_parser::parse_alternates(const char* src, const std::string& rule_name, uint32_t rule_id,
                                                   bool is_nested, int depth) {
    murel_grammar_rule rule;
    const char* pos = parse_sequence(src, rule_name, rule, is_nested, depth);
    while (*pos == '|') {
        rule.push_back({MUREL_GRETYPE_ALT, 0});
        pos = parse_space(pos + 1, true);
        pos = parse_sequence(pos, rule_name, rule, is_nested, depth);
    }
    rule.push_back({MUREL_GRETYPE_END, 0});
    add_rule(rule_id, rule);
    return pos;
}

// Reads one `name ::= alternatives` and the line break after it, and returns the start of the next
// rule. The alternatives are read with is_nested false, so the first line break outside
// parentheses ends the rule, unless it follows `::=` or `|`.
const char* murel_grammar_parser::parse_rule(const char* src) {
    const char* name_end = parse_name(src);
    const char* pos = parse_space(name_end, false);
    const size_t name_len = static_cast<size_t>(name_end - src);
    const uint32_t rule_id = get_symbol_id(src, name_len);
    const std::string name(src, name_len);
    if (!(pos[0] == ':' && pos[1] == ':' && pos[2] == '=')) {
        throw std::runtime_error(std::string("expecting ::= at ") + pos);
    }
    pos = parse_space(pos + 3, true);
    pos = parse_alternates(pos, name, rule_id, false, 0);
    if (*pos == '\r') {
        pos += pos[1] == '\n' ? 2 : 1;
    } else if (*pos == '\n') {
        pos++;
    } else if (*pos) {
        throw std::runtime_error(std::string("expecting newline or end at ") + pos);
    }
    return parse_space(pos, true);
}

// Reads the whole text, then checks the references, which can only be done at the end because a
// rule may be used before it is defined. Returns false on failure, with the error logged and rules
// emptied; symbol_ids keeps what was read.
bool murel_grammar_parser::parse(const char* src) {
    try {
        const char* pos = parse_space(src, true);
        while (*pos) pos = parse_rule(pos);
        for (const murel_grammar_rule& rule : rules) {
            if (rule.empty()) throw std::runtime_error("Undefined rule");
            for (const murel_grammar_element& elem : rule) {
                if (elem.type != MUREL_GRETYPE_RULE_REF) continue;
                // A name that was used but not defined has either an id past the table or an empty
                // slot in it, depending on whether a higher id was defined. The map is searched by
                // value just to put the name in the message.
                if (elem.value >= rules.size() || rules[elem.value].empty()) {
                    for (const auto& kv : symbol_ids) {
                        if (kv.second == elem.value) {
                            throw std::runtime_error("Undefined rule identifier '" + kv.first + "'");
                        }
                    }
                }
            }
        }
    } catch (const std::exception& err) {
        ovra_plat_log_printf("%s: error parsing grammar: %s\n\n%s\n", "parse", err.what(), src);
        rules.clear();
        return false;
    }
    return true;
}

// The pointers lead into the parser's own rules. They hold only as long as the parser lives and
// its rules are not changed.
std::vector<const murel_grammar_element*> murel_grammar_parser::c_rules() const {
    std::vector<const murel_grammar_element*> ret;
    ret.reserve(rules.size());
    for (const auto& rule : rules) ret.push_back(rule.data());
    return ret;
}

// ---- rule preparation ----

namespace {

struct alt_desc {
    size_t rule;
    size_t start;
    size_t end;  // index of the closing ALT or END
};

// Elements that extend the set begun before them. A rule must not be cut in front of one, or the
// part after the cut would begin in the middle of a set.
bool is_set_continuation(murel_gretype t) {
    return t == MUREL_GRETYPE_CHAR_ALT || t == MUREL_GRETYPE_CHAR_RNG_UPPER || t == MUREL_GRETYPE_TOKEN_ALT ||
           t == MUREL_GRETYPE_TOKEN_RNG_UPPER;
}

// Lists the alternatives of rule r as half-open index ranges into it. An empty alternative has
// start == end, and `end` then indexes the ALT or END that closes it.
std::vector<alt_desc> split_alternatives(const murel_grammar_rules& rules, size_t r) {
    std::vector<alt_desc> alts;
    const murel_grammar_rule& rule = rules[r];
    size_t start = 0;
    for (size_t i = 0; i < rule.size(); i++) {
        if (rule[i].type == MUREL_GRETYPE_ALT || rule[i].type == MUREL_GRETYPE_END) {
            alts.push_back({r, start, i});
            start = i + 1;
            if (rule[i].type == MUREL_GRETYPE_END) break;
        }
    }
    return alts;
}

// Index of the END when the rule has a single alternative, else SIZE_MAX.
size_t single_alternative_end(const murel_grammar_rule& rule) {
    for (size_t i = 0; i < rule.size(); i++) {
        if (rule[i].type == MUREL_GRETYPE_END) return i;
        if (rule[i].type == MUREL_GRETYPE_ALT) return SIZE_MAX;
    }
    return SIZE_MAX;
}

}  // namespace

// Pulls a common beginning out of rules with at least four alternatives, so the matcher follows
// one stack through the shared part instead of one per alternative. `"ab" | "ac" | "ad" | "ae"`
// becomes `"a" m` with m ::= "b" | "c" | "d" | "e". Existing rules keep their index and new ones
// are appended, so ids held elsewhere stay valid. Passes repeat until one changes nothing, which
// also factors the rules just added.
void murel_grammar_factor_rules(murel_grammar_rules& rules) {
    const size_t n_initial = rules.size();
    bool changed = true;
    while (changed) {
        changed = false;
        const size_t n_rules = rules.size();
        for (size_t r = 0; r < n_rules; r++) {
            std::vector<alt_desc> alts = split_alternatives(rules, r);
            if (alts.size() < 4) continue;
            // When every alternative is a lone reference to a rule with a single alternative, the
            // bodies of those rules are compared instead. If one alternative does not fit, bodies
            // stays shorter than alts and the rule's own alternatives are used. Rules appended by
            // this function are not looked through this way.
            if (r < n_initial) {
                std::vector<alt_desc> bodies;
                for (const alt_desc& a : alts) {
                    const murel_grammar_element& e = rules[r][a.start];
                    if (a.end - a.start != 1 || e.type != MUREL_GRETYPE_RULE_REF || e.value >= rules.size()) break;
                    const size_t end = single_alternative_end(rules[e.value]);
                    if (end == SIZE_MAX) break;
                    bodies.push_back({e.value, 0, end});
                }
                if (bodies.size() == alts.size()) alts = bodies;
            }
            size_t k = SIZE_MAX;
            // The common prefix can be no longer than the shortest alternative, which also keeps
            // the index start + j below inside each one.
            for (const alt_desc& a : alts) k = std::min(k, a.end - a.start);
            for (size_t j = 0; j < k; j++) {
                const murel_grammar_element& e0 = rules[alts[0].rule][alts[0].start + j];
                bool same = true;
                for (const alt_desc& a : alts) {
                    const murel_grammar_element& e = rules[a.rule][a.start + j];
                    if (e.type != e0.type || e.value != e0.value) {
                        same = false;
                        break;
                    }
                }
                if (!same) {
                    k = j;
                    break;
                }
            }
            // Moves the cut back to the start of a set. `[ab]` and `[ac]` agree on CHAR a and
            // differ at the CHAR_ALT, so k = 1 would split the class; it drops to 0. Once k has
            // been lowered the position lies in the shared prefix, where the alternatives agree,
            // so those already checked stay valid.
            for (const alt_desc& a : alts) {
                while (k > 0 && is_set_continuation(rules[a.rule][a.start + k].type)) k--;
            }
            if (k == 0) continue;
            murel_grammar_rule rest;
            for (size_t i = 0; i < alts.size(); i++) {
                if (i > 0) rest.push_back({MUREL_GRETYPE_ALT, 0});
                const murel_grammar_rule& src = rules[alts[i].rule];
                // An alternative that is used up by the prefix adds nothing here and so becomes an
                // empty alternative of the new rule.
                rest.insert(rest.end(), src.begin() + static_cast<std::ptrdiff_t>(alts[i].start + k),
                            src.begin() + static_cast<std::ptrdiff_t>(alts[i].end));
            }
            rest.push_back({MUREL_GRETYPE_END, 0});
            const uint32_t m = static_cast<uint32_t>(rules.size());
            const murel_grammar_rule& first = rules[alts[0].rule];
            // The head is copied before the new rule is pushed: push_back may move the table, and
            // `first` refers into it.
            murel_grammar_rule head(first.begin() + static_cast<std::ptrdiff_t>(alts[0].start),
                                    first.begin() + static_cast<std::ptrdiff_t>(alts[0].start + k));
            head.push_back({MUREL_GRETYPE_RULE_REF, m});
            head.push_back({MUREL_GRETYPE_END, 0});
            rules.push_back(std::move(rest));
            rules[r] = std::move(head);
            changed = true;
        }
    }
}

// Marks the rules that the start can reach and that lie on a cycle of leftmost references leaving
// something behind on each turn. `x ::= x "a" | "b"` is such a cycle: entering x again pushes "a"
// without reading input. A cycle whose references are all last in their alternative comes back to
// the same stack and is not marked.
std::vector<bool> murel_grammar_growing_cycles(const murel_grammar_rules& rules, const std::vector<bool>& nullable,
                                               size_t start) {
    // The leftmost references: expanding rule u enters rule v before consuming
    // input, and pushes what follows the reference when something does.
    struct edge {
        uint32_t to;
        bool grows;
    };
    const size_t n = rules.size();
    std::vector<std::vector<edge>> edges(n);
    for (size_t u = 0; u < n; u++) {
        bool leftmost = true;
        const murel_grammar_rule& rule = rules[u];
        for (size_t j = 0; j < rule.size(); j++) {
            if (is_end_of_sequence(&rule[j])) {
                leftmost = true;
            } else if (rule[j].type == MUREL_GRETYPE_RULE_REF && leftmost && rule[j].value < n) {
                // The edge grows when another element follows the reference in its alternative,
                // since that element would be pushed as a return position.
                edges[u].push_back({rule[j].value, j + 1 < rule.size() && !is_end_of_sequence(&rule[j + 1])});
                // What comes after a reference is still leftmost if the referenced rule can match
                // nothing.
                leftmost = nullable[rule[j].value];
            } else {
                leftmost = false;
            }
        }
    }
    // Strongly connected components (Tarjan's algorithm with an explicit stack):
    // a reference inside a component lies on a cycle.
    const uint32_t unseen = UINT32_MAX;
    std::vector<uint32_t> index(n, unseen), low(n, 0), component(n, unseen);
    std::vector<uint32_t> members;
    std::vector<bool> on_stack(n, false);
    std::vector<std::pair<uint32_t, size_t>> work;  // rule, next edge
    uint32_t counter = 0, n_components = 0;
    for (uint32_t root = 0; root < n; root++) {
        if (index[root] != unseen) continue;
        work.push_back({root, 0});
        while (!work.empty()) {
            const uint32_t u = work.back().first;
            size_t& e = work.back().second;
            // The edge index is 0 only on the first visit: it is advanced before a child is
            // pushed, so a rule returned to has at least 1, and a rule without edges is popped in
            // the same turn.
            if (e == 0) {
                index[u] = low[u] = counter++;
                members.push_back(u);
                on_stack[u] = true;
            }
            if (e < edges[u].size()) {
                // e refers into work, so it is advanced here, before the push_back below may move
                // that storage.
                const uint32_t v = edges[u][e++].to;
                if (index[v] == unseen) {
                    work.push_back({v, 0});
                } else if (on_stack[v]) {
                    low[u] = std::min(low[u], index[v]);
                }
                continue;
            }
            // No edge from u or its descendants leads to an older open rule, so u and whatever
            // sits above it in members form one component.
            if (low[u] == index[u]) {
                uint32_t w;
                do {
                    w = members.back();
                    members.pop_back();
                    on_stack[w] = false;
                    component[w] = n_components;
                } while (w != u);
                n_components++;
            }
            work.pop_back();
            if (!work.empty()) low[work.back().first] = std::min(low[work.back().first], low[u]);
        }
    }
    std::vector<bool> growing_component(n_components, false);
    for (size_t u = 0; u < n; u++) {
        for (const edge& e : edges[u]) {
            // Both ends in one component means that the edge lies on a cycle. A rule that is a
            // component by itself counts only if it refers to itself.
            if (e.grows && component[e.to] == component[u]) growing_component[component[u]] = true;
        }
    }
    // Only what the start reaches is ever expanded: a growing cycle elsewhere
    // costs nothing.
    std::vector<bool> reached(n, false);
    std::vector<uint32_t> todo;
    if (start < n) {
        reached[start] = true;
        todo.push_back(static_cast<uint32_t>(start));
    }
    while (!todo.empty()) {
        const uint32_t u = todo.back();
        todo.pop_back();
        // References at any place in a rule count here, not just leftmost ones, because the
        // matcher arrives at the later ones after reading input.
        for (const murel_grammar_element& e : rules[u]) {
            if (e.type == MUREL_GRETYPE_RULE_REF && e.value < n && !reached[e.value]) {
                reached[e.value] = true;
                todo.push_back(e.value);
            }
        }
    }
    std::vector<bool> growing(n, false);
    for (size_t u = 0; u < n; u++) growing[u] = reached[u] && growing_component[component[u]];
    return growing;
}

// Follows the references that can be entered from rule i before input is read, and returns true on
// left recursion. The vectors are shared by the calls for all rules. After a result of true,
// in_progress stays set along the path, so they cannot serve further calls; init gives up on the
// grammar at that point.
bool murel_grammar_detect_left_recursion(const murel_grammar_rules& rules, size_t i, std::vector<bool>* visited,
                                         std::vector<bool>* in_progress, std::vector<bool>* may_be_empty,
                                         std::vector<int>* below, const std::vector<bool>& growing, int depth) {
    // Back on the path through leading references to rules that have an empty
    // alternative of their own: left recursion.
    if ((*in_progress)[i]) return true;
    // Cycles through rules that are empty only through other rules are left to
    // the expansion, which ends them where the stack comes back unchanged;
    // those that grow the stack on every turn are refused here.
    if (growing[i]) return true;
    // A rule examined to its end leads to no left recursion: each rule is
    // examined once, or nested alternatives of one rule take exponential time.
    // The chain below it still counts towards the depth, whichever rule was
    // written first.
    const int reached = (*visited)[i] ? depth + (*below)[i] : depth;
    if (reached > k_max_nesting) {
        throw std::runtime_error("grammar rules are chained more than " + std::to_string(k_max_nesting) +
                                 " levels deep");
    }
    if ((*visited)[i]) return false;
    (*in_progress)[i] = true;
    const murel_grammar_rule& rule = rules[i];

    // Looks for an empty alternative, one where an ALT or END comes right at the start. This is
    // settled before the recursion below, because the callers read may_be_empty once this rule
    // returns.
    bool at_rule_start = true;
    for (size_t j = 0; j < rule.size(); j++) {
        if (is_end_of_sequence(&rule[j])) {
            if (at_rule_start) {
                (*may_be_empty)[i] = true;
                break;
            }
            at_rule_start = true;
        } else {
            at_rule_start = false;
        }
    }

    // Length of the longest chain of leading references below this rule. For a leading to b
    // leading to c, c gets 0, b gets 1 and a gets 2, so a visit to a at depth 255 is refused as
    // level 257.
    int deepest = 0;
    bool recurse_into_nonterminal = true;
    for (size_t j = 0; j < rule.size(); j++) {
        if (rule[j].type == MUREL_GRETYPE_RULE_REF && recurse_into_nonterminal) {
            if (murel_grammar_detect_left_recursion(rules, rule[j].value, visited, in_progress, may_be_empty, below,
                                                    growing, depth + 1)) {
                return true;
            }
            deepest = std::max(deepest, 1 + (*below)[rule[j].value]);
            // The next element is at the front as well only when the referenced rule can be
            // skipped through an empty alternative of its own.
            if (!(*may_be_empty)[rule[j].value]) recurse_into_nonterminal = false;
        } else if (is_end_of_sequence(&rule[j])) {
            recurse_into_nonterminal = true;
        } else {
            recurse_into_nonterminal = false;
        }
    }

    (*in_progress)[i] = false;
    (*visited)[i] = true;
    (*below)[i] = deepest;
    return false;
}

// Gathers the ids that the token elements name, as sorted ranges that neither overlap nor touch.
// Ids under TOKEN_NOT are included too: the list says which ids a grammar names, not which it
// admits. in_token_ranges depends on the order and on the gaps.
std::vector<std::pair<uint32_t, uint32_t>> murel_grammar_collect_token_ranges(const murel_grammar_rules& rules) {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (const murel_grammar_rule& rule : rules) {
        for (size_t j = 0; j < rule.size(); j++) {
            const murel_gretype t = rule[j].type;
            if (t != MUREL_GRETYPE_TOKEN && t != MUREL_GRETYPE_TOKEN_NOT && t != MUREL_GRETYPE_TOKEN_ALT) continue;
            uint32_t hi = rule[j].value;
            if (j + 1 < rule.size() && rule[j + 1].type == MUREL_GRETYPE_TOKEN_RNG_UPPER) hi = rule[j + 1].value;
            pairs.emplace_back(rule[j].value, hi);
        }
    }
    std::sort(pairs.begin(), pairs.end());
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    for (const auto& p : pairs) {
        // Ranges that touch are joined as well: (5,7) and (8,9) become (5,9). The sum is done in
        // 64 bits, since an upper bound of UINT32_MAX plus one would wrap to 0 in 32.
        if (!merged.empty() && static_cast<uint64_t>(merged.back().second) + 1 >= p.first) {
            merged.back().second = std::max(merged.back().second, p.second);
        } else {
            merged.push_back(p);
        }
    }
    return merged;
}

namespace {

// Rules that can match the empty string, also through references to such
// rules; cycles of leading references run through them.
std::vector<bool> nullable_rules(const murel_grammar_rules& rules) {
    std::vector<bool> nullable(rules.size(), false);
    // Repeats until nothing changes, because a rule may refer to one further down. With x ::= y
    // and y ::= "a" | (empty), the first pass marks y, the second marks x, and the third finds
    // nothing new.
    bool changed = true;
    while (changed) {
        changed = false;
        for (size_t i = 0; i < rules.size(); i++) {
            if (nullable[i]) continue;
            bool alt_ok = true;
            for (const murel_grammar_element& e : rules[i]) {
                if (e.type == MUREL_GRETYPE_ALT || e.type == MUREL_GRETYPE_END) {
                    if (alt_ok) {
                        nullable[i] = true;
                        changed = true;
                        break;
                    }
                    alt_ok = true;
                } else if (e.type != MUREL_GRETYPE_RULE_REF || e.value >= rules.size() || !nullable[e.value]) {
                    alt_ok = false;
                }
            }
        }
    }
    return nullable;
}

bool in_token_ranges(const std::vector<std::pair<uint32_t, uint32_t>>& ranges, murel_token id) {
    if (id < 0 || ranges.empty()) return false;
    const uint32_t v = static_cast<uint32_t>(id);
    // Finds the first range that begins after the id; the one before it is the sole range that
    // could hold it. With (5,9) and (20,20), id 12 stops at the second range, steps back to the
    // first and fails 12 <= 9.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), v,
                               [](uint32_t x, const std::pair<uint32_t, uint32_t>& r) { return x < r.first; });
    if (it == ranges.begin()) return false;
    --it;
    return v <= it->second;
}

}  // namespace

// ---- matcher ----

namespace {

// Tests chr against the set at pos and returns the result with the position after the set. The
// walk does not stop at a hit, because that position is needed by pop_matched. For `[^a-z]` found
// is inverted by comparing it with is_positive_char. Reading pos[1] stays inside the rule, since a
// rule ends with END and pos is not on it.
std::pair<bool, const murel_grammar_element*> match_char(const murel_grammar_element* pos, uint32_t chr) {
    bool found = false;
    const bool is_positive_char = pos->type == MUREL_GRETYPE_CHAR || pos->type == MUREL_GRETYPE_CHAR_ANY;
    OVRA_ASSERT(is_positive_char || pos->type == MUREL_GRETYPE_CHAR_NOT);
    do {
        if (pos[1].type == MUREL_GRETYPE_CHAR_RNG_UPPER) {
            found = found || (pos->value <= chr && chr <= pos[1].value);
            pos += 2;
        } else if (pos->type == MUREL_GRETYPE_CHAR_ANY) {
            found = true;
            pos += 1;
        } else {
            found = found || pos->value == chr;
            pos += 1;
        }
    } while (pos->type == MUREL_GRETYPE_CHAR_ALT);
    return {found == is_positive_char, pos};
}

// The counterpart of match_char for token ids: the same walk over first element, range bounds and
// ALT entries, with the result inverted for TOKEN_NOT.
std::pair<bool, const murel_grammar_element*> match_token(const murel_grammar_element* pos, murel_token id) {
    bool found = false;
    const bool is_positive_token = pos->type == MUREL_GRETYPE_TOKEN;
    OVRA_ASSERT(is_positive_token || pos->type == MUREL_GRETYPE_TOKEN_NOT);
    const uint32_t v = static_cast<uint32_t>(id);
    do {
        if (pos[1].type == MUREL_GRETYPE_TOKEN_RNG_UPPER) {
            found = found || (pos->value <= v && v <= pos[1].value);
            pos += 2;
        } else {
            found = found || pos->value == v;
            pos += 1;
        }
    } while (pos->type == MUREL_GRETYPE_TOKEN_ALT);
    return {found == is_positive_token, pos};
}

// Judges a piece that ends in the middle of a UTF-8 sequence: the bits so far fix a range of
// possible code points, and the set is compared with that range. After the byte C3, value is 3
// with one byte to come, so the range is 0xC0 to 0xFF and `[é]` (0xE9) can still match. For a
// negated set, overlap with one of its entries refuses the piece.
bool match_partial_char(const murel_grammar_element* pos, murel_partial_utf8 partial_utf8) {
    const bool is_positive_char = pos->type == MUREL_GRETYPE_CHAR || pos->type == MUREL_GRETYPE_CHAR_ANY;
    OVRA_ASSERT(is_positive_char || pos->type == MUREL_GRETYPE_CHAR_NOT);
    const uint32_t partial_value = partial_utf8.value;
    const int n_remain = partial_utf8.n_remain;
    if (n_remain < 0 || (n_remain == 1 && partial_value < 2)) return false;
    uint32_t low = partial_value << (n_remain * 6);
    uint32_t high = low | ((1u << (n_remain * 6)) - 1);
    // Zero bits after a lead byte E0 or F0 cannot mean a low code point, as that would be an
    // overlong form. The range therefore starts at the smallest value needing the full length:
    // 0x800 for three bytes, 0x10000 for four.
    if (low == 0) {
        if (n_remain == 2) {
            low = 1u << 11;
        } else if (n_remain == 3) {
            low = 1u << 16;
        }
    }
    // The decoder's own limits: after ED no surrogate, after F4 nothing past
    // U+10FFFF.
    if (n_remain == 2 && partial_value == 0xD) high = 0xD7FF;
    high = std::min<uint32_t>(high, 0x10FFFF);
    do {
        if (pos[1].type == MUREL_GRETYPE_CHAR_RNG_UPPER) {
            if (pos->value <= high && low <= pos[1].value) return is_positive_char;
            pos += 2;
        } else if (pos->type == MUREL_GRETYPE_CHAR_ANY) {
            return true;
        } else {
            if (low <= pos->value && pos->value <= high) return is_positive_char;
            pos += 1;
        }
    } while (pos->type == MUREL_GRETYPE_CHAR_ALT);
    return !is_positive_char;
}

// Repetitions of repetitions ("x++", "((x*)*)*") make the number of parse
// positions grow exponentially with the text; past this many stacks the
// grammar is refused instead of running out of time or memory.
constexpr size_t k_max_stacks = 1 << 16;

// A stack is hashed and compared by the addresses of its elements, so two stacks are equal when
// they stand at the same places in the rule table, not when the elements there merely look alike.
struct stack_hash {
    size_t operator()(const murel_grammar_stack& s) const {
        size_t h = s.size();
        for (const murel_grammar_element* p : s) h = h * 1000003u ^ std::hash<const void*>()(p);
        return h;
    }
};

std::string too_many_stacks_message() {
    return "grammar too ambiguous: more than " + std::to_string(k_max_stacks) + " parse stacks";
}

// A type of its own, so that the candidate walk can turn an exceeded limit into the refusal of one
// candidate while other errors, including the limit on a whole apply in charge, still reach the
// caller.
struct too_ambiguous_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void throw_too_ambiguous() { throw too_ambiguous_error(too_many_stacks_message()); }

// Stack entries one token (its accept, or its walk in apply) may expand
// before the grammar is refused: each expansion copies its stack, so the
// bound holds both the work and the memory of deep stacks, where a count of
// stacks let a 250-level nesting copy hundreds of megabytes.
constexpr size_t k_max_token_work = size_t(1) << 22;

std::string token_work_message() {
    return "grammar too ambiguous: more than " + std::to_string(k_max_token_work) +
           " stack entries expanded for one token";
}

[[noreturn]] void throw_token_work() { throw too_ambiguous_error(token_work_message()); }

// One apply meets each distinct stack set and character class once, yet over
// a large vocabulary many of them; the whole apply is bounded too, so that a
// grammar fails at once instead of stalling every token for seconds.
constexpr size_t k_max_apply_work = size_t(1) << 24;

// Work allowance shared by the collectors that serve one token. The check comes before the
// subtraction, so left cannot wrap, and after a throw it still tells how much had been spent.
struct expansion_budget {
    size_t left = k_max_token_work;
    void spend(size_t n) {
        if (left < n) throw_token_work();
        left -= n;
    }
};

// Adds stacks to a set without duplicates, in constant time per stack. It also
// remembers every stack it expanded: the expansion depends on the stack alone
// and its results are already here, so a second visit adds nothing.
class stack_collector {
public:
    explicit stack_collector(murel_grammar_stacks& out) : stack_collector(out, own_budget_) {}
    stack_collector(murel_grammar_stacks& out, expansion_budget& budget)
        : out_(out), index_(out.begin(), out.end()), budget_(budget) {}
    void add(const murel_grammar_stack& s) {
        // The duplicate test comes before the size test: meeting a known stack again is no error
        // even when the set is full.
        if (!index_.insert(s).second) return;
        if (out_.size() >= k_max_stacks) throw_too_ambiguous();
        out_.push_back(s);
    }
    void spend(size_t n) { budget_.spend(n); }
    // False when the stack was expanded before.
    bool first_expansion(const murel_grammar_stack& s) { return expanded_.insert(s).second; }

private:
    murel_grammar_stacks& out_;
    std::unordered_set<murel_grammar_stack, stack_hash> index_;
    std::unordered_set<murel_grammar_stack, stack_hash> expanded_;
    expansion_budget own_budget_;
    expansion_budget& budget_;
};

void advance_stack_into(const murel_grammar_rules& rules, const murel_grammar_stack& stack, stack_collector& out);

// The stack after the set on its top was matched.
murel_grammar_stack pop_matched(const murel_grammar_stack& stack, const murel_grammar_element* after) {
    murel_grammar_stack next(stack.begin(), stack.end() - 1);
    if (!is_end_of_sequence(after)) next.push_back(after);
    return next;
}

// Moves one stack over one character. A finished stack, a stack waiting for a token and a stack
// whose set does not match all add nothing, which is how failed paths drop out.
void accept_chr(const murel_grammar_rules& rules, const murel_grammar_stack& stack, uint32_t chr,
                stack_collector& new_stacks) {
    if (stack.empty() || is_token_element(stack.back())) return;
    auto match = match_char(stack.back(), chr);
    if (match.first) advance_stack_into(rules, pop_matched(stack, match.second), new_stacks);
}

// Expands references on top of a stack until a character or token set is there, or the stack is
// empty, which means that the parse is complete. One reference yields a stack per alternative.
// With root ::= a "x" and a ::= "b" | (empty), the stack holding the reference to a becomes one
// with "b" above "x" and one with "x" alone. An explicit work list replaces recursion.
void advance_stack_into(const murel_grammar_rules& rules, const murel_grammar_stack& stack,
                        stack_collector& new_stacks) {
    std::vector<murel_grammar_stack> todo;
    todo.push_back(stack);
    while (!todo.empty()) {
        murel_grammar_stack curr = std::move(todo.back());
        todo.pop_back();
        // Charged by the size of the stack, as it is copied when expanded; the extra one makes an
        // empty stack cost something too.
        new_stacks.spend(curr.size() + 1);
        if (curr.empty()) {
            new_stacks.add(curr);
            continue;
        }
        const murel_grammar_element* pos = curr.back();
        switch (pos->type) {
            case MUREL_GRETYPE_RULE_REF: {
                // Only expansions are remembered: a stack with a set on top
                // goes to the result, which drops repeats itself.
                if (!new_stacks.first_expansion(curr)) break;
                const size_t rule_id = pos->value;
                const murel_grammar_element* subpos = rules[rule_id].data();
                do {
                    murel_grammar_stack next(curr.begin(), curr.end() - 1);
                    // The return position goes below the alternative's first element, so the
                    // alternative is finished first. It is left out when the reference ends its
                    // sequence. A repetition rule r ::= x r | (empty) thus replaces its own entry,
                    // and the stack does not deepen with the number of repeats.
                    if (!is_end_of_sequence(pos + 1)) next.push_back(pos + 1);
                    if (!is_end_of_sequence(subpos)) next.push_back(subpos);
                    todo.push_back(std::move(next));
                    while (!is_end_of_sequence(subpos)) subpos++;
                    if (subpos->type == MUREL_GRETYPE_ALT) {
                        subpos++;
                    } else {
                        break;
                    }
                } while (true);
                break;
            }
            case MUREL_GRETYPE_CHAR:
            case MUREL_GRETYPE_CHAR_NOT:
            case MUREL_GRETYPE_CHAR_ANY:
            case MUREL_GRETYPE_TOKEN:
            case MUREL_GRETYPE_TOKEN_NOT: new_stacks.add(curr); break;
            // Only the start of a set or a reference is pushed onto a stack, so an element of
            // another type on top means that the stack or the rules are corrupt.
            default: OVRA_ABORT("fatal error");
        }
    }
}

}  // namespace

// Adds to new_stacks and keeps what it already holds. The call has a budget to itself, unlike the
// steps of one accepted token, which share one.
void murel_grammar_advance_stack(const murel_grammar_rules& rules, const murel_grammar_stack& stack,
                                 murel_grammar_stacks& new_stacks) {
    stack_collector out(new_stacks);
    advance_stack_into(rules, stack, out);
}

namespace {

// Bytes after a lead byte: 0 for an ASCII byte, -1 for a byte that starts no
// sequence (continuations, the overlong leads C0 and C1, F5 to FF).
int utf8_remaining_after_lead(uint8_t b) {
    if (b < 0x80) return 0;
    if (b < 0xC2) return -1;
    if (b < 0xE0) return 1;
    if (b < 0xF0) return 2;
    if (b < 0xF5) return 3;
    return -1;
}

// Whether byte b continues a sequence whose bits so far are `value` with
// n_remain bytes to come. The first continuation after E0, ED, F0 and F4 is
// narrower (overlong forms, surrogates, values above U+10FFFF); those states
// are the only ones with these (value, n_remain) pairs.
bool utf8_continues(uint32_t value, int n_remain, uint8_t b) {
    if ((b >> 6) != 2) return false;
    // Some boundary cases: E0 A0 80 is U+0800, the first value that needs three bytes; ED A0 80
    // would be the surrogate U+D800; F0 90 80 80 is U+10000; F4 90 80 80 would be U+110000.
    if (n_remain == 2 && value == 0x0) return b >= 0xA0;
    if (n_remain == 2 && value == 0xD) return b < 0xA0;
    if (n_remain == 3 && value == 0x0) return b >= 0x90;
    if (n_remain == 3 && value == 0x4) return b < 0x90;
    return true;
}

}  // namespace

namespace {

// Appends the code points of `src` and a terminating 0 to `out`.
murel_partial_utf8 decode_utf8_into(const std::string& src, murel_partial_utf8 partial_start,
                                    std::vector<uint32_t>& out) {
    // Reading ends at the first zero byte, so whatever follows one inside a piece is not decoded.
    // This keeps 0 free to mark the end in `out`.
    const char* pos = src.c_str();
    const size_t first = out.size();
    // Strict decoding: a sequence is refused the same way whether it lies
    // inside one piece or is split across pieces.
    auto invalid = [&out, first]() {
        // Removes what this piece added and leaves a lone terminator, so that earlier pieces in a
        // shared buffer are untouched and this one still has a readable, empty entry. An n_remain
        // of -1 tells the callers that the bytes were refused.
        out.resize(first);
        out.push_back(0);
        return murel_partial_utf8{0, -1};
    };
    uint32_t value = partial_start.value;
    int n_remain = partial_start.n_remain;
    // Continues the character that the previous piece left unfinished. If this piece ends before
    // the character does, the loop below has nothing to read and the longer partial state is
    // returned.
    while (*pos != 0 && n_remain > 0) {
        const uint8_t next_byte = static_cast<uint8_t>(*pos);
        if (!utf8_continues(value, n_remain, next_byte)) return invalid();
        value = (value << 6) + (next_byte & 0x3F);
        ++pos;
        --n_remain;
    }
    if (partial_start.n_remain > 0 && n_remain == 0) out.push_back(value);
    while (*pos != 0) {
        const uint8_t first_byte = static_cast<uint8_t>(*pos);
        n_remain = utf8_remaining_after_lead(first_byte);
        if (n_remain < 0) return invalid();
        // Removes the length bits of the lead byte: the mask is 0x7F for one byte, then 0x3F, 0x1F
        // and 0x0F for two to four.
        value = first_byte & ((1u << (7 - n_remain)) - 1);
        ++pos;
        while (*pos != 0 && n_remain > 0) {
            const uint8_t next_byte = static_cast<uint8_t>(*pos);
            if (!utf8_continues(value, n_remain, next_byte)) return invalid();
            value = (value << 6) + (next_byte & 0x3F);
            ++pos;
            --n_remain;
        }
        if (n_remain == 0) out.push_back(value);
    }
    out.push_back(0);
    return murel_partial_utf8{value, n_remain};
}

}  // namespace

std::pair<std::vector<uint32_t>, murel_partial_utf8> murel_grammar_decode_utf8(const std::string& src,
                                                                               murel_partial_utf8 partial_start) {
    std::vector<uint32_t> code_points;
    code_points.reserve(src.size() + 1);
    const murel_partial_utf8 end = decode_utf8_into(src, partial_start, code_points);
    return {std::move(code_points), end};
}

namespace {

// std::less gives a total order on pointers even between different rules' element arrays, where a
// plain `<` would not be defined.
bool stack_less(const murel_grammar_stack& a, const murel_grammar_stack& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        std::less<const murel_grammar_element*>());
}

// The result depends on the order of the stacks, as does the equality of the sets, so sets must be
// sorted before they are looked up; intern does that.
struct stack_set_hash {
    size_t operator()(const murel_grammar_stacks& set) const {
        size_t h = set.size();
        for (const murel_grammar_stack& s : set) h = h * 31u + stack_hash()(s);
        return h;
    }
};

// The distinct stack sets one apply meets, each kept once, and the step each
// takes on a character, computed once: the candidates' prefixes, and many
// prefixes alike (every letter inside a word), lead to the same few sets. A
// step is built and charged exactly as the same step of accept, so the work
// limit judges a candidate as accepting it would.
class candidate_walk {
public:
    static constexpr uint32_t k_over = UINT32_MAX;         // the step alone passed the limit
    static constexpr uint32_t k_unknown = UINT32_MAX - 1;  // not computed yet
    struct step {
        uint32_t set;
        size_t spent;  // past the limit: 1 when the stacks were too many, 0 for the work
    };

    explicit candidate_walk(const murel_grammar_rules& rules) : rules_(rules) {}

    // Returns the id of a stack set, equal sets getting the same id. The order in which the stacks
    // were found is sorted away first. sets_ keeps a pointer to the key inside the map, which
    // stays valid when the map rehashes.
    uint32_t intern(murel_grammar_stacks set) {
        std::sort(set.begin(), set.end(), stack_less);
        auto it = ids_.find(set);
        if (it != ids_.end()) return it->second;
        const uint32_t id = static_cast<uint32_t>(sets_.size());
        sets_.push_back({&ids_.emplace(std::move(set), id).first->first, nullptr, {}, false});
        return id;
    }

    const murel_grammar_stacks& stacks(uint32_t id) const { return *sets_[id].stacks; }

    step next(uint32_t set, uint32_t chr) {
        // ASCII steps sit in a table per set: most characters of most pieces
        if (chr < 128) {
            if (!sets_[set].ascii) {
                sets_[set].ascii.reset(new step[128]);
                std::fill_n(sets_[set].ascii.get(), 128, step{k_unknown, 0});
            }
            if (sets_[set].ascii[chr].set == k_unknown) {
                const step st = by_class(set, chr);
                sets_[set].ascii[chr] = st;  // the step may have moved sets_
            }
            return sets_[set].ascii[chr];
        }
        // Beyond ASCII there is no table per character; the step is looked up by class each time.
        return by_class(set, chr);
    }

    // Work charged to this apply so far.
    size_t work() const { return work_; }

    // The exception is a plain runtime_error, so the handlers here that catch too_ambiguous_error
    // cannot mistake it for the failure of one candidate.
    void charge(size_t n) {
        work_ += n;
        if (work_ > k_max_apply_work) {
            throw std::runtime_error("grammar too ambiguous: more than " + std::to_string(k_max_apply_work) +
                                     " stack entries examined in one apply");
        }
    }

private:
    // Characters between two bounds of the sets on a set's tops match the
    // same tops, and so take the same step: one step per such class, however
    // many characters of the vocabulary fall into it.
    step by_class(uint32_t set, uint32_t chr) {
        // The bounds of a set are gathered on the first character that needs them and kept. Stacks
        // that are finished or wait for a token do not react to characters and give no bounds.
        if (!sets_[set].bounded) {
            std::vector<uint32_t> bounds;
            size_t scanned = 0;
            for (const murel_grammar_stack& s : stacks(set)) {
                scanned++;
                if (s.empty() || is_token_element(s.back())) continue;
                for (const murel_grammar_element* pos = s.back();; ) {
                    scanned++;
                    // This element matches whatever character comes, so it separates no classes.
                    if (pos->type == MUREL_GRETYPE_CHAR_ANY) {
                        pos++;
                    } else if (pos[1].type == MUREL_GRETYPE_CHAR_RNG_UPPER) {
                        bounds.push_back(pos->value);
                        // Stored as the first value past the range, so that a bound marks where
                        // the answer changes. Code points from the grammar text end at U+10FFFF,
                        // so adding one cannot wrap.
                        bounds.push_back(pos[1].value + 1);
                        pos += 2;
                    } else {
                        bounds.push_back(pos->value);
                        bounds.push_back(pos->value + 1);
                        pos++;
                    }
                    if (pos->type != MUREL_GRETYPE_CHAR_ALT) break;
                }
            }
            charge(scanned);
            std::sort(bounds.begin(), bounds.end());
            bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
            sets_[set].bounds = std::move(bounds);
            sets_[set].bounded = true;
        }
        const std::vector<uint32_t>& b = sets_[set].bounds;
        // The class is the number of bounds at or below chr. With tops `[a-z]` and `_` the bounds
        // are 95, 96, 97 and 123: the letters m and q both give class 3, `_` gives 1 and `~` gives
        // 4.
        const uint64_t cls = static_cast<uint64_t>(std::upper_bound(b.begin(), b.end(), chr) - b.begin());
        const uint64_t key = (static_cast<uint64_t>(set) << 32) | cls;
        auto it = steps_.find(key);
        if (it != steps_.end()) return it->second;
        // compute can add a set and so move the entries of sets_, which leaves b dangling; it is
        // not read after this call.
        const step st = compute(set, chr);
        steps_.emplace(key, st);
        return st;
    }

    // Takes one step from a set on a fresh budget, as if it were a token by itself. The caller
    // adds up the `spent` of the steps and compares the sum with the limit for one token.
    step compute(uint32_t set, uint32_t chr) {
        murel_grammar_stacks out;
        expansion_budget budget;
        bool over = false;
        bool too_many = false;
        try {
            stack_collector collect(out, budget);
            for (const murel_grammar_stack& s : stacks(set)) accept_chr(rules_, s, chr, collect);
        } catch (const too_ambiguous_error& e) {
            over = true;
            // The two limits share an exception type and differ in their text, so the text decides
            // which one was met.
            too_many = e.what() == too_many_stacks_message();
        }
        const size_t spent = k_max_token_work - budget.left;
        // Charged on failure as well, and with the size of the set, so steps in which no stack
        // matches still count towards the apply limit.
        charge(stacks(set).size() + spent);
        if (over) return {k_over, too_many ? size_t(1) : size_t(0)};
        return {intern(std::move(out)), spent};
    }

    // What is known about one set. The stacks belong to the key in ids_; the table and the bounds
    // are filled on first use.
    struct set_entry {
        const murel_grammar_stacks* stacks;
        std::unique_ptr<step[]> ascii;
        std::vector<uint32_t> bounds;  // sorted: where the tops' sets begin and end
        bool bounded;
    };
    const murel_grammar_rules& rules_;
    std::unordered_map<murel_grammar_stacks, uint32_t, stack_set_hash> ids_;
    std::vector<set_entry> sets_;
    std::unordered_map<uint64_t, step> steps_;
    size_t work_ = 0;
};

// Whether a candidate whose text ends at `depth` with the stacks `set` is
// admitted there; token leads at depth 0 are judged by the caller.
bool admitted_at_end(const murel_grammar_stacks& set, size_t depth, murel_partial_utf8 partial) {
    for (const murel_grammar_stack& s : set) {
        // An empty stack accepts the end of the text but not half a character, as nothing may
        // follow it. A stack waiting for a token is reached properly if the text led up to it,
        // hence depth > 0; at depth 0 the candidate's text has moved nothing.
        if (s.empty() || is_token_element(s.back())) {
            if (partial.n_remain == 0 && (s.empty() || depth > 0)) return true;
        } else if (partial.n_remain == 0 || match_partial_char(s.back(), partial)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Each candidate's characters move one deduplicated stack set, as accept
// moves its stacks, and sets met before are not built again: the cost follows
// the text and the distinct stacks, where following every stack path on its
// own grows with the number of paths.
std::vector<murel_grammar_candidate> murel_grammar_reject_candidates(
    const murel_grammar_rules& rules, const murel_grammar_stacks& stacks,
    const std::vector<murel_grammar_candidate>& candidates, std::string* limit_hit, size_t* work) {
    OVRA_ASSERT(!stacks.empty());
    const size_t n = candidates.size();
    const size_t budget_total = k_max_token_work;
    candidate_walk walk(rules);
    const uint32_t root = walk.intern(stacks);

    std::vector<const murel_grammar_stack*> token_stacks;
    bool root_has_empty = false;
    for (const murel_grammar_stack& s : stacks) {
        if (s.empty()) {
            root_has_empty = true;
        } else if (is_token_element(s.back())) {
            token_stacks.push_back(&s);
        }
    }

    // What each candidate's characters do, from the walk below.
    struct char_result {
        bool walked = false;
        bool ok = false;
        bool over = false;
        bool too_many = false;  // past the limit of stacks, not of work
        size_t spent = 0;
        uint32_t set = candidate_walk::k_over;  // stacks after the whole text
    };
    std::vector<char_result> chars(n);

    for (size_t c = 0; c < n; c++) {
        const murel_grammar_candidate& cand = candidates[c];
        // A token named by the grammar is judged by its id alone, and one with refused UTF-8 is
        // judged by neither way, so it ends up rejected; accept would throw on it.
        if (cand.in_token_set || cand.partial_utf8.n_remain < 0) continue;
        char_result& r = chars[c];
        r.walked = true;
        const uint32_t* cp = cand.code_points;
        uint32_t set = root;
        size_t spent = 0;
        size_t d = 0;
        for (; cp[d] != 0 && !walk.stacks(set).empty(); d++) {
            const candidate_walk::step st = walk.next(set, cp[d]);
            if (st.set == candidate_walk::k_over) {
                r.too_many = st.spent == 1;
                break;
            }
            spent += st.spent;
            if (spent > budget_total) break;
            set = st.set;
        }
        // Both breaks above leave d on an unread character while the set still has stacks. The
        // loop's normal exits fail one of these conditions: the text is finished, or no stack
        // survived.
        if (cp[d] != 0 && !walk.stacks(set).empty()) {
            r.over = true;
            continue;
        }
        r.spent = spent;
        r.set = set;
        r.ok = cp[d] == 0 && admitted_at_end(walk.stacks(set), d, cand.partial_utf8);
    }

    bool over_any = false;
    bool too_many_any = false;
    std::vector<murel_grammar_candidate> rejected;
    struct token_move {
        murel_grammar_stacks after;
        size_t spent = 0;
        bool over = false;
        bool too_many = false;
    };
    std::map<std::vector<uint32_t>, token_move> token_moves;  // by the leads that admit the id
    std::vector<uint32_t> matched;
    expansion_budget own_budget;
    for (size_t c = 0; c < n; c++) {
        const murel_grammar_candidate& cand = candidates[c];
        const char_result& r = chars[c];
        bool ok = r.ok;
        bool over = r.over;
        bool too_many = r.too_many;
        bool by_token = false;
        matched.clear();
        if (!over && cand.partial_utf8.n_remain >= 0) {
            for (uint32_t t = 0; t < token_stacks.size(); t++) {
                // Collects the indices of the token stacks that admit this id. The list is in
                // ascending order, so equal selections make equal map keys.
                if (match_token(token_stacks[t]->back(), cand.id).first) matched.push_back(t);
            }
            walk.charge(token_stacks.size());
            by_token = !matched.empty();
        }
        if (by_token) {
            // Token leads move first on accept, charged to the same budget,
            // and end in one set with the stacks the characters reach. The
            // move depends only on which leads admit the id: made once.
            ok = true;
            auto it = token_moves.find(matched);
            if (it == token_moves.end()) {
                token_move tm;
                expansion_budget budget;
                try {
                    stack_collector collect(tm.after, budget);
                    for (uint32_t t : matched) {
                        const murel_grammar_stack& s = *token_stacks[t];
                        advance_stack_into(rules, pop_matched(s, match_token(s.back(), cand.id).second), collect);
                    }
                } catch (const too_ambiguous_error& e) {
                    tm.over = true;
                    tm.too_many = e.what() == too_many_stacks_message();
                }
                tm.spent = budget_total - budget.left;
                walk.charge(tm.spent);
                it = token_moves.emplace(matched, std::move(tm)).first;
            }
            const token_move& tm = it->second;
            // A move that hit a limit counts as one past the budget, so the comparison below fails
            // whatever the characters cost.
            const size_t token_spent = tm.over ? budget_total + 1 : tm.spent;
            over = token_spent + r.spent > budget_total;
            too_many = tm.too_many;
            // The sum of the sizes is a quick upper bound. Only when it passes the cap is the
            // union built to count without duplicates: 40000 and 30000 stacks may share 10000 and
            // still fit under 65536.
            if (!over && r.walked && tm.after.size() + walk.stacks(r.set).size() > k_max_stacks) {
                murel_grammar_stacks both = tm.after;
                try {
                    stack_collector collect(both, own_budget);
                    for (const murel_grammar_stack& s : walk.stacks(r.set)) collect.add(s);
                } catch (const too_ambiguous_error&) {
                    over = true;
                    too_many = true;
                }
                walk.charge(both.size());
            }
        }
        // A named token never matches through its text, an empty one included.
        if (!r.walked && !cand.in_token_set && cand.code_points[0] == 0 && cand.partial_utf8.n_remain == 0 &&
            root_has_empty) {
            ok = true;
        }
        // A candidate past a limit is refused even if a token stack admits it, because accepting
        // it would throw.
        if (over) {
            over_any = true;
            too_many_any = too_many_any || too_many;
            ok = false;
        }
        if (!ok) rejected.push_back(cand);
    }
    // When both limits were met by different candidates, the message about the number of stacks is
    // the one reported.
    if (limit_hit != nullptr) {
        *limit_hit = !over_any ? std::string() : too_many_any ? too_many_stacks_message() : token_work_message();
    }
    if (work != nullptr) *work = walk.work();
    return rejected;
}

// Moves the grammar over one token, by its id and by its text. The new stacks are built aside and
// stored at the end. A piece with broken UTF-8 throws before anything has changed; a failure after
// that leaves the grammar without stacks.
void murel_grammar_accept_token(murel_grammar& grammar, murel_token token, const std::string& piece) {
    const auto decoded = murel_grammar_decode_utf8(piece, grammar.partial_utf8);
    if (decoded.second.n_remain < 0) {
        throw std::runtime_error("Invalid UTF-8 continuation in piece: " + piece + " (" + std::to_string(token) + ")");
    }
    // As in apply, a token that the grammar names moves just the stacks waiting for a token, not
    // those waiting for characters.
    const bool in_set = in_token_ranges(grammar.token_ranges, token);
    const murel_grammar_rules& rules = *grammar.rules;
    murel_grammar_stacks new_stacks;
    try {
        new_stacks.reserve(grammar.stacks.size());
        expansion_budget budget;
        stack_collector collect(new_stacks, budget);
        // The piece's characters move all character stacks together, one
        // character at a time, so that stacks the parse reaches along several
        // paths are expanded once.
        murel_grammar_stacks cur;
        for (const murel_grammar_stack& stack : grammar.stacks) {
            // A finished parse cannot take more text, so its stack is not carried over.
            if (stack.empty()) continue;
            const murel_grammar_element* top = stack.back();
            if (is_token_element(top)) {
                auto m = match_token(top, token);
                if (m.first) advance_stack_into(rules, pop_matched(stack, m.second), collect);
            } else if (!in_set) {
                cur.push_back(stack);
            }
        }
        // The decoded text ends with a 0 that is not part of it; the bound i + 1 leaves it out.
        for (size_t i = 0; i + 1 < decoded.first.size() && !cur.empty(); i++) {
            murel_grammar_stacks next;
            stack_collector collect_next(next, budget);
            for (const murel_grammar_stack& s : cur) accept_chr(rules, s, decoded.first[i], collect_next);
            cur = std::move(next);
        }
        // The stacks that the characters reached join those that the token id reached, without
        // duplicates. With an empty piece the loop does not run, and cur is carried over
        // unchanged.
        for (const murel_grammar_stack& s : cur) collect.add(s);
    } catch (const std::runtime_error& e) {
        // Past the work limit the stacks would stay one token behind the text
        // and constrain the wrong position: the grammar is spent instead, so
        // the next apply leaves no candidate.
        grammar.stacks.clear();
        throw std::runtime_error(std::string(e.what()) + " after accepting piece: " + piece + " (" +
                                 std::to_string(token) + ")");
    } catch (...) {
        grammar.stacks.clear();
        throw;
    }
    // Stored before the emptiness check, so a piece that fits nowhere leaves the grammar without
    // stacks, and apply then masks each candidate until it is replaced.
    grammar.stacks = std::move(new_stacks);
    grammar.partial_utf8 = decoded.second;
    if (grammar.stacks.empty()) {
        throw std::runtime_error("Unexpected empty grammar stack after accepting piece: " + piece + " (" +
                                 std::to_string(token) + ")");
    }
}

// ---- triggers ----

size_t murel_grammar_trigger_pattern::find(const std::string& text) const {
    auto start_of = [](const std::smatch& m) -> size_t {
        for (size_t g = 1; g < m.size(); g++) {
            if (m[g].matched && m[g].length() > 0) return static_cast<size_t>(m.position(g));
        }
        return static_cast<size_t>(m.position(0));
    };
    std::smatch m;
    if (!pattern.empty() && pattern.front() == '^' && pattern.back() == '$') {
        if (std::regex_match(text, m, *regex)) return start_of(m);
        return std::string::npos;
    }
    if (std::regex_search(text, m, *regex)) return start_of(m);
    return std::string::npos;
}

namespace {

// Handles a token while a lazy grammar still sleeps. A trigger token wakes it, discards the text
// so far and is itself the first thing parsed. Other tokens are buffered and the patterns tried in
// order; the first hit wakes the grammar, which then replays the buffered tokens from the match
// onwards.
void accept_awaiting(murel_grammar& grammar, murel_token token, const std::string& piece) {
    if (std::find(grammar.trigger_tokens.begin(), grammar.trigger_tokens.end(), token) !=
        grammar.trigger_tokens.end()) {
        grammar.awaiting_trigger = false;
        grammar.trigger_buffer.clear();
        grammar.trigger_buffer_positions.clear();
        murel_grammar_accept_token(grammar, token, piece);
        MUREL_LOG_DEBUG("Grammar triggered on token %u (`%s`)", static_cast<unsigned>(token), piece.c_str());
        return;
    }
    const size_t start = grammar.trigger_buffer.size();
    // Records which bytes of the buffer came from which token, so that the replay can pass each
    // piece with its own id.
    grammar.trigger_buffer_positions.push_back({token, start, start + piece.size()});
    grammar.trigger_buffer += piece;
    for (size_t i = 0; i < grammar.trigger_patterns.size(); i++) {
        murel_trigger_scan& scan = grammar.trigger_scans[i];
        size_t s;
        // An active scan has been fed the earlier pieces and gets just the new one; without one
        // the regex runs over the full buffer again.
        if (scan.active()) {
            scan.feed(piece);
            s = scan.find();
        } else {
            s = grammar.trigger_patterns[i].find(grammar.trigger_buffer);
        }
        if (s == std::string::npos) continue;
        grammar.awaiting_trigger = false;
        for (const murel_grammar_trigger_position& p : grammar.trigger_buffer_positions) {
            // With pieces "ab", "cd<" and "x" at [0,2), [2,5) and [5,6) and a match at 4, the
            // first is skipped, the second is cut to "<" and the third is passed whole.
            if (p.end <= s) continue;
            const size_t from = std::max(p.start, s);
            murel_grammar_accept_token(grammar, p.token, grammar.trigger_buffer.substr(from, p.end - from));
        }
        const std::string constrained = grammar.trigger_buffer.substr(s);
        grammar.trigger_buffer.clear();
        grammar.trigger_buffer_positions.clear();
        MUREL_LOG_DEBUG("Grammar triggered on regex: '%s'\n", constrained.c_str());
        return;
    }
    MUREL_LOG_DEBUG("Grammar still awaiting trigger after token %d (`%s`)\n", token, piece.c_str());
}

}  // namespace

// ---- grammar lifecycle ----

murel_grammar* murel_grammar_init_impl(const murel_vocab_ops* ops, const murel_vocab* vocab, const char* text,
                                       const char* root, bool lazy, const char** trigger_patterns,
                                       size_t n_trigger_patterns, const murel_token* trigger_tokens,
                                       size_t n_trigger_tokens) {
    murel_grammar_parser parser(ops, vocab);
    if (!parser.parse(text) || parser.rules.empty()) {
        MUREL_LOG_ERROR("failed to parse grammar\n");
        return nullptr;
    }
    auto root_it = parser.symbol_ids.find(root);
    // A name only referenced from a rule that a later definition replaced has
    // an id but no rule: no more a start than a name never written.
    if (root_it == parser.symbol_ids.end() || root_it->second >= parser.rules.size()) {
        MUREL_LOG_ERROR("grammar does not contain a '%s' symbol\n", root);
        return nullptr;
    }
    const size_t start_rule = root_it->second;

    auto rules = std::make_shared<murel_grammar_rules>();
    rules->reserve(parser.rules.size());
    for (const murel_grammar_rule& rule : parser.rules) {
        murel_grammar_rule copy;
        for (const murel_grammar_element& e : rule) {
            copy.push_back(e);
            if (e.type == MUREL_GRETYPE_END) break;
        }
        rules->push_back(std::move(copy));
    }
    // Has to run before stacks are made, as they point into the rules and this step replaces and
    // moves them. The start index survives, since existing rules keep their place; the table may
    // be longer afterwards, so its size is read below.
    murel_grammar_factor_rules(*rules);

    const size_t n_rules = rules->size();
    std::vector<bool> visited(n_rules, false);
    std::vector<bool> in_progress(n_rules, false);
    std::vector<bool> may_be_empty(n_rules, false);
    std::vector<int> below(n_rules, 0);
    const std::vector<bool> growing = murel_grammar_growing_cycles(*rules, nullable_rules(*rules), start_rule);
    // Each rule is a starting point, not just the start rule, so recursion through an empty
    // alternative is refused even in rules that the start does not use.
    for (size_t i = 0; i < n_rules; i++) {
        if (visited[i]) continue;
        bool recursive;
        try {
            recursive = murel_grammar_detect_left_recursion(*rules, i, &visited, &in_progress, &may_be_empty, &below,
                                                            growing, 0);
        } catch (const std::exception& e) {
            MUREL_LOG_ERROR("unsupported grammar: %s\n", e.what());
            return nullptr;
        }
        if (recursive) {
            MUREL_LOG_ERROR("unsupported grammar, left recursion detected for nonterminal at index %zu\n", i);
            return nullptr;
        }
    }

    murel_grammar_stacks stacks;
    try {
        stack_collector collect(stacks);
        const murel_grammar_element* pos = (*rules)[start_rule].data();
        while (true) {
            murel_grammar_stack stack;
            // One stack is expanded per alternative of the start rule. An empty alternative gives
            // an empty stack, which means that the grammar may end right away.
            if (!is_end_of_sequence(pos)) stack.push_back(pos);
            advance_stack_into(*rules, stack, collect);
            while (!is_end_of_sequence(pos)) pos++;
            if (pos->type == MUREL_GRETYPE_ALT) {
                pos++;
            } else {
                break;
            }
        }
    } catch (const std::runtime_error& e) {
        MUREL_LOG_ERROR("unsupported grammar: %s\n", e.what());
        return nullptr;
    }
    // Only rules that reach nothing but cycles of references: no text can
    // begin, and a grammar without stacks could not even be applied.
    if (stacks.empty()) {
        MUREL_LOG_ERROR("unsupported grammar: the start rule matches no text\n");
        return nullptr;
    }

    std::vector<murel_token> tokens;
    if (n_trigger_tokens > 0) {
        OVRA_ASSERT(trigger_tokens != nullptr);
        tokens.assign(trigger_tokens, trigger_tokens + n_trigger_tokens);
    }
    std::vector<murel_grammar_trigger_pattern> patterns;
    if (n_trigger_patterns > 0) OVRA_ASSERT(trigger_patterns != nullptr);
    for (size_t i = 0; i < n_trigger_patterns; i++) {
        murel_grammar_trigger_pattern tp;
        tp.pattern = trigger_patterns[i];
        // Patterns are compiled before the grammar object is allocated, so an exception from the
        // regex constructor leaks nothing.
        tp.regex = std::make_shared<const std::regex>(tp.pattern);
        tp.program = murel_trigger_program_compile(tp.pattern);
        patterns.push_back(std::move(tp));
    }

    auto* grammar = new murel_grammar();
    grammar->vocab = vocab;
    grammar->ops = ops;
    // Read from the local table before the next line moves the pointer away.
    grammar->token_ranges = murel_grammar_collect_token_ranges(*rules);
    grammar->rules = std::move(rules);
    // These stacks hold addresses inside the rule table. Moving the shared pointer above does not
    // move the table, so they stay valid.
    grammar->stacks = std::move(stacks);
    grammar->partial_utf8 = {0, 0};
    grammar->lazy = lazy;
    grammar->awaiting_trigger = lazy;
    grammar->trigger_tokens = std::move(tokens);
    for (const murel_grammar_trigger_pattern& tp : patterns) {
        // One scan per pattern, at the same index, since accept_awaiting looks both up together. A
        // pattern without a program gets an inactive scan and falls back to its regex.
        grammar->trigger_scans.push_back(tp.program ? murel_trigger_scan(tp.program) : murel_trigger_scan());
    }
    grammar->trigger_patterns = std::move(patterns);
    return grammar;
}

void murel_grammar_free(murel_grammar* grammar) { delete grammar; }

// The copied stacks keep pointing at the original rule table, so that table must stay shared
// between the copies and must not be changed after init.
murel_grammar* murel_grammar_clone(const murel_grammar* grammar) { return new murel_grammar(*grammar); }

// Sets the logit of each candidate that the grammar cannot take next to -INFINITY and leaves the
// others as they are. The grammar itself does not change. While a lazy grammar waits for its
// trigger, nothing is masked.
void murel_grammar_apply(murel_grammar* grammar, murel_token_data_array* cur_p) {
    OVRA_ASSERT(grammar->vocab != nullptr);
    if (grammar->awaiting_trigger) return;
    if (grammar->stacks.empty()) {
        // A failed accept left no way to continue: nothing is admitted, not
        // even the end of generation, until the grammar is reset.
        for (size_t i = 0; i < cur_p->size; ++i) cur_p->data[i].logit = -INFINITY;
        return;
    }
    // An empty stack means that the text so far is a complete parse, the one state in which
    // generation may end.
    bool allow_eog = false;
    for (const murel_grammar_stack& s : grammar->stacks) {
        if (s.empty()) {
            allow_eog = true;
            break;
        }
    }
    bool eog_kept = false;
    // All code points in one buffer; the candidates point into it once it is full.
    std::vector<uint32_t> decoded;
    // Offsets are kept instead of pointers, because the buffer could still move while it grows.
    std::vector<size_t> starts;
    std::vector<murel_grammar_candidate> candidates;
    candidates.reserve(cur_p->size);
    starts.reserve(cur_p->size);
    std::vector<const std::string*> pieces(cur_p->size);
    size_t n_bytes = 0;
    for (size_t i = 0; i < cur_p->size; ++i) {
        // An id outside the vocabulary throws here, to the caller.
        pieces[i] = &grammar->ops->piece(grammar->vocab, cur_p->data[i].id);
        // The terminator takes one place, and the characters of a piece are at most as many as its
        // bytes.
        n_bytes += pieces[i]->size() + 1;
    }
    decoded.reserve(n_bytes);
    for (size_t i = 0; i < cur_p->size; ++i) {
        const murel_token id = cur_p->data[i].id;
        const std::string& piece = *pieces[i];
        if (grammar->ops->is_eog(grammar->vocab, id)) {
            if (allow_eog) {
                eog_kept = true;
            } else {
                cur_p->data[i].logit = -INFINITY;
            }
        } else if (in_token_ranges(grammar->token_ranges, id)) {
            // A token element names an id, not text: an empty piece is
            // judged by the token elements as any other.
            starts.push_back(decoded.size());
            const murel_partial_utf8 end = decode_utf8_into(piece, grammar->partial_utf8, decoded);
            candidates.push_back({i, nullptr, end, id, true});
        } else if (piece.empty() || piece[0] == 0) {
            cur_p->data[i].logit = -INFINITY;
        } else {
            starts.push_back(decoded.size());
            const murel_partial_utf8 end = decode_utf8_into(piece, grammar->partial_utf8, decoded);
            candidates.push_back({i, nullptr, end, id, false});
        }
    }
    for (size_t c = 0; c < candidates.size(); c++) candidates[c].code_points = decoded.data() + starts[c];
    std::string limit_hit;
    const std::vector<murel_grammar_candidate> rejected =
        murel_grammar_reject_candidates(*grammar->rules, grammar->stacks, candidates, &limit_hit);
    // Candidates past the work limit are left out as accept would refuse
    // them; only when nothing is left is the grammar itself too ambiguous.
    if (!limit_hit.empty() && !eog_kept && rejected.size() == candidates.size()) {
        throw too_ambiguous_error(limit_hit);
    }
    for (const murel_grammar_candidate& r : rejected) cur_p->data[r.index].logit = -INFINITY;
}

// Advances the grammar by the token that was chosen. An end token is consumed without changing
// state when the parse is complete and refused otherwise.
void murel_grammar_accept(murel_grammar* grammar, murel_token token) {
    OVRA_ASSERT(grammar->vocab != nullptr);
    const std::string& piece = grammar->ops->piece(grammar->vocab, token);
    // This comes before the check for end tokens, so while the grammar waits for its trigger an
    // end token is buffered like others and does not throw.
    if (grammar->awaiting_trigger) {
        accept_awaiting(*grammar, token, piece);
        return;
    }
    if (grammar->ops->is_eog(grammar->vocab, token)) {
        for (const murel_grammar_stack& s : grammar->stacks) {
            if (s.empty()) return;
        }
        // The grammar did not offer the end here; refusing leaves it usable.
        throw std::runtime_error("Unexpected end-of-generation token " + std::to_string(token) +
                                 ": the grammar is not complete");
    }
    murel_grammar_accept_token(*grammar, token, piece);
}
