// Regular-expression patterns of string schemas to rules. The pattern is
// matched against the string's value, so every character it admits is written
// as the JSON text spells it: quotes, backslashes and control characters as
// escapes, never raw.
#include "json-schema-to-grammar-impl.h"
#include "json-schema-to-grammar.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>

using namespace common_schema_grammar;

namespace {

using unsupported = common_chat_schema_converter::unsupported_pattern;
using invalid = common_chat_schema_converter::invalid_pattern;

// Turns a pattern anchored with ^ and $ into a grammar rule for the quoted JSON string.
// visit_pattern strips the anchors and runs a pattern_reader, a recursive descent over one shared
// cursor that makes an element of each piece; the join functions glue elements into rule text.
// Elements also carry whether they can be empty and how to write their non-empty rest, which loops
// need. Failures travel as two exceptions: an unsupported pattern becomes a warning and a looser
// string rule, an invalid one an error and an empty result. Rules added during a failed attempt
// are removed again.
const std::string REGEX_METACHARS = "^$.[](){}*+?|";

// The set holds the closing ] and } as well, but not the backslash, the hyphen or the quote, which
// are handled as escapes or plain characters.
bool is_metachar(char c) { return REGEX_METACHARS.find(c) != std::string::npos; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bytes of the supported escape starting at pos, or 0.
size_t escape_length(const std::string& s, size_t pos) {
    if (pos + 1 >= s.size() || s[pos] != '\\') return 0;
    const char c = s[pos + 1];
    if (c == '"' || c == '-' || c == '[' || c == '\\' || c == ']' || c == 'n' || c == 'r' || c == 't') return 2;
    size_t digits = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
    if (digits == 0 || pos + 2 + digits > s.size()) return 0;
    for (size_t k = 0; k < digits; k++) {
        if (!is_hex(s[pos + 2 + k])) return 0;
    }
    return 2 + digits;
}

uint32_t escape_code_point(const std::string& s, size_t pos, size_t n) {
    switch (s[pos + 1]) {
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        case 'x':
        case 'u':
        case 'U': return static_cast<uint32_t>(std::strtoul(s.substr(pos + 2, n - 2).c_str(), nullptr, 16));
        default: return static_cast<uint8_t>(s[pos + 1]);
    }
}

// One UTF-8 character at pos: code point and length; a malformed one is refused.
std::pair<uint32_t, size_t> utf8_unit(const std::string& s, size_t pos) {
    const uint8_t lead = static_cast<uint8_t>(s[pos]);
    // The lead byte fixes the length. 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could
    // only start overlong forms, and from 0xF5 on the value would pass U+10FFFF, so these get 0
    // and are refused.
    size_t n = lead < 0x80 ? 1 : (lead >= 0xC2 && lead <= 0xDF) ? 2 : (lead >= 0xE0 && lead <= 0xEF) ? 3
                                : (lead >= 0xF0 && lead <= 0xF4)                                  ? 4
                                                                                                  : 0;
    if (n == 0 || pos + n > s.size()) throw unsupported("unsupported character: " + s.substr(pos, 1));
    // The shifted mask keeps the payload bits of the lead: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. For the bytes C3 A9 this gives 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
    uint32_t cp = n == 1 ? lead : lead & (0x7F >> n);
    for (size_t k = 1; k < n; k++) {
        const uint8_t b = static_cast<uint8_t>(s[pos + k]);
        if ((b & 0xC0) != 0x80) throw unsupported("unsupported character: " + s.substr(pos, 1));
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, n};
}

// The inside of an obnf string literal that matches the JSON text of cp.
std::string json_literal_text(uint32_t cp) {
    // Two spellings are stacked: the character is first written as its JSON escape, and that
    // escape is then quoted for the grammar. The outer quotes come off so the text can be merged
    // with neighbouring literals.
    const std::string lit = obnf_format_literal(json_escape_code_point(cp));
    return lit.substr(1, lit.size() - 2);
}

// One piece of the translated pattern. For a literal, text is the inside of a grammar literal,
// already escaped but without quotes; otherwise it is finished rule text. An alternation bar also
// travels as an element, with the text | and is_literal false.
struct element {
    element(std::string t, bool literal, bool can_be_empty = false, std::function<std::string()> rest = {})
        : text(std::move(t)), is_literal(literal), nullable(can_be_empty), nonempty(std::move(rest)) {}

    std::string text;
    bool is_literal;
    // Whether the element matches the empty string; then `nonempty` writes the
    // rest of what it matches (no function: nothing else). The grammar engine
    // refuses a loop over a group with an empty alternative of its own
    // (`bare_empty`), so such loops are written over that rest instead.
    bool nullable = false;
    std::function<std::string()> nonempty;
    bool bare_empty = false;
};

// Adds the quotes only; the text must already be escaped, and escaping it here would do so twice.
std::string to_rule(const element& e) { return e.is_literal ? "\"" + e.text + "\"" : e.text; }

bool has_nonempty(const element& e) { return !e.nullable || static_cast<bool>(e.nonempty); }
// Call it only when has_nonempty holds: for a nullable element without a function the call would
// throw std::bad_function_call.
std::string nonempty_of(const element& e) { return e.nullable ? e.nonempty() : to_rule(e); }

// The rules the grammar engine makes for a body: one a group, one for each
// optional repetition, and one for each rule name it meets there first (a
// rule defined further down the grammar; counted whether or not it is). It
// refuses a quantified item that makes more than its limit of them.
uint64_t engine_rules(const std::string& text) {
    uint64_t n = 0;
    std::unordered_set<std::string> names;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            size_t end = i;
            while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-')) {
                end++;
            }
            // A name counts once per body, however often it occurs. In (dot | dot){2,5} the group
            // adds 1, dot adds 1 and the braces add 3, so the result is 5.
            if (names.insert(text.substr(i, end - i)).second) n++;
            i = end - 1;
        } else if (c == '"' || c == '[') {
            const char close = c == '"' ? '"' : ']';
            // Literals and classes are skipped whole, so a bracket or star inside them is not
            // counted; stepping over the byte after a backslash keeps an escaped quote from ending
            // the literal early.
            for (i++; i < text.size() && text[i] != close; i++) {
                if (text[i] == '\\') i++;
            }
        } else if (c == '(' || c == '*' || c == '+' || c == '?') {
            n++;
        } else if (c == '{') {
            const size_t close = text.find('}', i);
            if (close == std::string::npos) break;
            const std::string inside = text.substr(i + 1, close - i - 1);
            const size_t comma = inside.find(',');
            const uint64_t lo = std::strtoull(inside.c_str(), nullptr, 10);
            if (comma != std::string::npos) {
                const std::string upper = inside.substr(comma + 1);
                const uint64_t hi = upper.empty() ? 0 : std::strtoull(upper.c_str(), nullptr, 10);
                // Only the optional part of a repetition counts: {2,5} adds 3, an open {2,} adds 1
                // and a fixed {4} adds nothing. The unsigned subtraction needs hi not below lo,
                // and read_braces rejects reversed bounds before they are written.
                n += upper.empty() || hi > 2000 ? 1 : hi - lo;
            }
            i = close;
        }
    }
    return n;
}

element join_seq(const std::vector<element>& seq);

// Whether a sequence without alternation is nullable, and the rest of it:
// its first non-empty element, then the others as they are.
element join_alternative(const std::vector<element>& seq) {
    element out = join_seq(seq);
    // Starts out true, so a sequence with no elements, the empty alternative, counts as nullable.
    bool nullable = true;
    for (const element& e : seq) nullable = nullable && e.nullable;
    out.nullable = nullable;
    if (nullable) {
        std::vector<size_t> starts;
        for (size_t i = 0; i < seq.size(); i++) {
            if (has_nonempty(seq[i])) starts.push_back(i);
        }
        if (!starts.empty()) {
            // The lambda holds copies because it runs after this call has returned. It is deferred
            // on purpose: writing the rest of a group can add a rule, which should happen only
            // when a loop asks for it.
            out.nonempty = [seq, starts] {
                std::vector<std::string> alts;
                for (size_t i : starts) {
                    // The alternative for index i takes the elements before it as empty, makes
                    // element i non-empty and leaves the later ones as they are. For a?b? this
                    // writes "a" "b"? | "b".
                    std::vector<element> rest(seq.begin() + static_cast<std::ptrdiff_t>(i) + 1, seq.end());
                    const std::string tail = join_seq(rest).text;
                    alts.push_back(nonempty_of(seq[i]) + (tail.empty() ? std::string() : " " + tail));
                }
                std::string out_text;
                for (size_t k = 0; k < alts.size(); k++) out_text += (k > 0 ? " | " : "") + alts[k];
                return out_text;
            };
        }
    }
    return out;
}

// The whole of a group's inside, alternation included.
element join_group(const std::vector<element>& seq) {
    element out = join_seq(seq);
    std::vector<element> alts;
    std::vector<element> current;
    for (const element& e : seq) {
        // The is_literal test keeps an escaped bar, which is a literal with the same text, from
        // splitting the group.
        if (!e.is_literal && e.text == "|") {
            alts.push_back(join_alternative(current));
            current.clear();
        } else {
            current.push_back(e);
        }
    }
    // Also runs when nothing follows the last bar, so (a|) gets an empty second alternative and ()
    // a single empty one.
    alts.push_back(join_alternative(current));
    std::vector<element> with_rest;
    for (const element& a : alts) {
        out.nullable = out.nullable || a.nullable;
        out.bare_empty = out.bare_empty || a.text.empty();
        // Alternatives that match only the empty string are left out of the rest. The rest of
        // (a|b?) is "a" | "b", and that of (a|) is just "a".
        if (has_nonempty(a)) with_rest.push_back(a);
    }
    if (out.nullable && !with_rest.empty()) {
        out.nonempty = [with_rest] {
            std::string t;
            for (size_t k = 0; k < with_rest.size(); k++) t += (k > 0 ? " | " : "") + nonempty_of(with_rest[k]);
            return t;
        };
    }
    return out;
}

element join_seq(const std::vector<element>& seq) {
    std::vector<std::string> out;
    std::string pending;
    bool has_pending = false;
    for (const element& e : seq) {
        if (e.is_literal) {
            // Neighbouring literals are merged into one quoted literal, so a, b and dot give "ab"
            // dot. A quantified element is no longer a literal, so merging cannot put it under a
            // neighbour's quantifier or the reverse.
            pending += e.text;
            has_pending = true;
            continue;
        }
        if (has_pending) out.push_back(to_rule({pending, true}));
        pending.clear();
        has_pending = false;
        out.push_back(e.text);
    }
    if (has_pending) out.push_back(to_rule({pending, true}));
    std::string text;
    for (size_t i = 0; i < out.size(); i++) {
        if (i > 0) text += " ";
        text += out[i];
    }
    // The emptiness marks are not set here; join_alternative and join_group work them out for
    // their own sequence.
    return {text, false};
}

// A character class of the pattern over the characters of the JSON text:
// plain characters in a class, the rest as their escapes.
std::string class_rule(std::vector<std::pair<uint32_t, uint32_t>> ranges, bool negated) {
    // Listed in ascending order, which the carving loop further down relies on.
    static const std::vector<std::pair<uint32_t, uint32_t>> specials = {{0x00, 0x1F}, {0x22, 0x22}, {0x5C, 0x5C},
                                                                        {0x7F, 0x7F}};
    auto in_ranges = [&](uint32_t cp) {
        for (const auto& r : ranges) {
            if (cp >= r.first && cp <= r.second) return true;
        }
        return false;
    };
    auto write_range = [](std::string& out, uint32_t lo, uint32_t hi) {
        out += obnf_class_char(lo);
        if (hi != lo) out += "-" + obnf_class_char(hi);
    };
    std::vector<std::string> alts;
    std::vector<uint32_t> escaped;
    for (const auto& s : specials) {
        for (uint32_t cp = s.first; cp <= s.second; cp++) {
            // True when the class admits the character, negated or not. [^a] admits each of these,
            // so they follow as escapes beside the class of plain characters.
            if (in_ranges(cp) != negated) escaped.push_back(cp);
        }
    }
    if (negated) {
        std::string cls = "[^";
        for (const auto& r : ranges) write_range(cls, r.first, r.second);
        // The raw forms of the special characters are excluded as well, because a raw quote would
        // end the JSON string; the admitted ones come back through the escaped list.
        cls += "\\x22\\x5C\\x7F\\x00-\\x1F]";
        alts.push_back(cls);
    } else {
        // the ranges without the characters that need escapes
        std::sort(ranges.begin(), ranges.end());
        std::string cls;
        for (const auto& r : ranges) {
            uint32_t lo = r.first;
            for (const auto& s : specials) {
                if (lo > r.second) break;
                if (s.second < lo || s.first > r.second) continue;
                // Writes the stretch before the special character and goes on behind it. The range
                // 0x20 to 0x7E loses 0x22 and 0x5C and becomes 0x20-0x21, 0x23-0x5B and 0x5D-0x7E.
                if (s.first > lo) write_range(cls, lo, s.first - 1);
                lo = s.second + 1;
            }
            if (lo <= r.second) write_range(cls, lo, r.second);
        }
        if (!cls.empty()) alts.push_back("[" + cls + "]");
    }
    for (uint32_t cp : escaped) alts.push_back(obnf_format_literal(json_escape_code_point(cp)));
    // Reached for the empty class [], which has no ranges and is not negated.
    if (alts.empty()) return "[^\\x00-\\U0010FFFF]";  // matches nothing
    if (alts.size() == 1) return alts[0];
    // Several alternatives need the group, or a quantifier or neighbour would bind to the last or
    // first of them alone.
    std::string out = "(";
    for (size_t i = 0; i < alts.size(); i++) out += (i > 0 ? " | " : "") + alts[i];
    return out + ")";
}

class pattern_reader {
public:
    pattern_reader(common_chat_schema_converter& conv, std::string sub, std::string rule_name, bool dotall)
        : conv_(conv), sub_(std::move(sub)), rule_name_(std::move(rule_name)), dotall_(dotall) {}

    // Counts the groups open at the cursor, across the recursive calls. Input that ends inside a
    // group returns normally from transform, so the caller has to check that this is back at 0.
    int32_t depth = 0;

    element transform() {
        std::vector<element> seq;
        while (i_ < sub_.size()) {
            const char c = sub_[i_];
            // The outer anchors are already gone when the reader starts, so one met here is in the
            // middle; escaped ones are taken by read_literal and never get here.
            if (c == '^' || c == '$') throw unsupported("anchor inside the pattern");
            if (c == '(') {
                i_++;
                // Capturing groups and (?: groups are treated alike, since only the matched text
                // matters. Other forms starting with (? are refused.
                if (i_ < sub_.size() && sub_[i_] == '?') {
                    if (!(i_ + 1 < sub_.size() && sub_[i_ + 1] == ':')) throw unsupported("unsupported group syntax");
                    i_ += 2;
                }
                // Each open group is one more call of transform, so the limit also bounds the
                // stack.
                if (++depth > COMMON_CHAT_SCHEMA_MAX_DEPTH) throw unsupported("pattern nesting too deep");
                const element inner = transform();
                element group("(" + to_rule(inner) + ")", false, inner.nullable);
                group.bare_empty = inner.bare_empty;
                if (inner.nonempty) {
                    // written once, as a rule, however many loops around it use it
                    const auto rest = inner.nonempty;
                    // Shared between copies of the element, so that whichever copy asks first
                    // stores the rule name and the others reuse it. The lambda keeps this, so
                    // elements must not outlive the reader; visit_pattern turns them into text
                    // while it still exists.
                    auto written = std::make_shared<std::string>();
                    group.nonempty = [this, rest, written] {
                        if (written->empty()) *written = sub_rule("(" + rest() + ")");
                        return *written;
                    };
                }
                seq.push_back(group);
            } else if (c == ')') {
                i_++;
                if (depth == 0) throw invalid("unbalanced parentheses");
                depth--;
                return join_group(seq);
            } else if (c == '*' || c == '+' || c == '?') {
                // Each call of transform has its own sequence, so a quantifier right after an
                // opening parenthesis fails like one at the start of the pattern.
                if (seq.empty()) throw invalid("nothing to repeat");
                quantify(seq.back(), c);
                i_++;
            } else if (c == '.') {
                // control characters but the line ends and DEL as their escapes, as classes write them
                const std::string body =
                    dotall_ ? std::string(json_char_body)
                            : "[^\"\\\\\\x7F\\x00-\\x1F] | [\\\\] ([\"\\\\/bft] | "
                              "\"u00\" ([0] [0-9bcefBCEF] | [1] [0-9a-fA-F] | \"7\" [fF]))";
                seq.push_back({conv_.add_rule("dot", body), false});
                i_++;
            } else if (c == '[') {
                seq.push_back({read_class(), false});
            } else if (c == '{') {
                read_braces(seq);
            } else if (c == '|') {
                // Kept as a marker in the sequence; join_group splits at it once the whole group
                // has been read.
                seq.push_back({"|", false});
                i_++;
            } else {
                seq.push_back(read_literal());
            }
        }
        return join_group(seq);
    }

private:
    // The rule holding an element's text, one for each distinct text.
    std::string sub_rule(const std::string& text) {
        std::string& id = sub_rule_ids_[text];
        // The map entry exists before size() is read, so numbering starts at 1. The reference
        // stays valid because unordered_map does not move its elements when it grows.
        if (id.empty()) id = conv_.add_rule(rule_name_ + "-" + std::to_string(sub_rule_ids_.size()), text);
        return id;
    }

    // A loop that may match nothing: over the rest of an element that can be
    // empty (x* is then (rest of x)*), or nothing at all.
    element loop_over_rest(const element& last) {
        // An element that matches only the empty string gives a loop that does the same, so the
        // loop is dropped and empty text is left.
        if (!last.nonempty) return element("", false, true);
        std::string rest = "(" + last.nonempty() + ")";
        if (engine_rules(rest) > 2000) rest = sub_rule(rest);
        return element(rest + "*", false, true, [rest] { return rest + "+"; });
    }

    void quantify(element& last, char c) {
        // A plus is handled like a star here, because repeating something that may be empty one or
        // more times can also match nothing. For (a|)* the loop runs over the rule for "a" instead
        // of the group with its empty alternative.
        if ((c == '*' || c == '+') && (last.bare_empty || (!last.is_literal && last.text.empty()))) {
            last = loop_over_rest(last);
            return;
        }
        // a group whose inside makes more rules than the engine repeats is
        // written as a rule of its own
        std::string item = to_rule(last);
        if (!last.is_literal && engine_rules(item) > 2000) item = sub_rule(item);
        element out(item + c, false, c != '+' || last.nullable);
        if (c == '*') {
            out.nonempty = [item] { return item + "+"; };
        } else if (c == '?') {
            // The rest of x? is x itself, or the rest of x when x can already be empty.
            if (!last.nullable) {
                out.nonempty = [item] { return item; };
            } else if (last.nonempty) {
                out.nonempty = last.nonempty;
            }
        }
        last = out;
    }

    // One character of a class or its upper bound.
    uint32_t class_item() {
        if (sub_[i_] == '\\') {
            // an escaped metacharacter is that character, as outside a class
            if (i_ + 1 < sub_.size() && is_metachar(sub_[i_ + 1])) {
                i_ += 2;
                // The cursor has already moved past both bytes, so the escaped character is the
                // one just behind it.
                return static_cast<uint8_t>(sub_[i_ - 1]);
            }
            const size_t n = escape_length(sub_, i_);
            // Shorthands such as \d and \w end here; they refuse the whole pattern and do not make
            // it invalid.
            if (n == 0) throw unsupported("unsupported escape in character class: " + sub_.substr(i_, 2));
            const uint32_t cp = escape_code_point(sub_, i_, n);
            i_ += n;
            const uint32_t low = cp >= 0xD800 && cp <= 0xDBFF ? low_surrogate_at(i_) : 0;
            // A surrogate without its partner is passed on as it is; read_class decides whether
            // the class as a whole can use it.
            if (low == 0) return cp;
            i_ += 6;
            return pair_code_point(cp, low);
        }
        const auto u = utf8_unit(sub_, i_);
        i_ += u.second;
        return u.first;
    }

    std::string read_class() {
        bool negated = false;
        std::vector<std::pair<uint32_t, uint32_t>> ranges = read_class_ranges(negated);
        bool surrogates = false;
        // An overlap test: a range that merely crosses the surrogate block counts as well, not
        // only one that starts in it.
        for (const auto& r : ranges) surrogates = surrogates || (r.first <= 0xDFFF && r.second >= 0xD800);
        if (!surrogates) return class_rule(ranges, negated);
        // a class of high surrogates and then one of low surrogates: the
        // characters past U+FFFF that the pairs spell
        if (negated || !within(ranges, 0xD800, 0xDBFF) || i_ >= sub_.size() || sub_[i_] != '[') {
            throw invalid("surrogate in a character class that no class of low surrogates follows");
        }
        bool low_negated = false;
        // The second class is read with the same cursor, so the two become one element and a
        // quantifier after them repeats the complete character.
        const std::vector<std::pair<uint32_t, uint32_t>> lows = read_class_ranges(low_negated);
        if (low_negated || !within(lows, 0xDC00, 0xDFFF)) {
            throw invalid("a class of high surrogates followed by a class that is not of low surrogates");
        }
        return class_rule(astral_ranges(ranges, lows), false);
    }

    static bool within(const std::vector<std::pair<uint32_t, uint32_t>>& ranges, uint32_t lo, uint32_t hi) {
        for (const auto& r : ranges) {
            if (r.first < lo || r.second > hi) return false;
        }
        // An empty set is not within anything, so [] cannot stand for a half of a surrogate pair.
        return !ranges.empty();
    }

    static uint32_t pair_code_point(uint32_t high, uint32_t low) {
        // Each half gives ten bits. For D83D and DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
    }

    // The characters of every high surrogate of one set with every low one of the other.
    static std::vector<std::pair<uint32_t, uint32_t>> astral_ranges(
        const std::vector<std::pair<uint32_t, uint32_t>>& highs, const std::vector<std::pair<uint32_t, uint32_t>>& lows) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const auto& h : highs) {
            for (const auto& l : lows) {
                if (l.first == 0xDC00 && l.second == 0xDFFF) {
                    // With the full low half, consecutive high surrogates cover code points
                    // without a gap, so one range is enough: D83C to D83E give 0x1F000 to 0x1FBFF.
                    // A partial low half leaves gaps, hence one range for each high surrogate
                    // below.
                    out.emplace_back(pair_code_point(h.first, 0xDC00), pair_code_point(h.second, 0xDFFF));
                    continue;
                }
                for (uint32_t high = h.first; high <= h.second; high++) {
                    out.emplace_back(pair_code_point(high, l.first), pair_code_point(high, l.second));
                }
            }
        }
        return out;
    }

    // The value of a \u escape of a low surrogate at pos, or 0.
    uint32_t low_surrogate_at(size_t pos) const {
        if (pos + 1 >= sub_.size() || sub_[pos + 1] != 'u' || escape_length(sub_, pos) != 6) return 0;
        const uint32_t cp = escape_code_point(sub_, pos, 6);
        return cp >= 0xDC00 && cp <= 0xDFFF ? cp : 0;
    }

    std::vector<std::pair<uint32_t, uint32_t>> read_class_ranges(bool& negated) {
        i_++;
        negated = false;
        if (i_ < sub_.size() && sub_[i_] == '^') {
            negated = true;
            i_++;
        }
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        // The first unescaped ] closes the class, even directly after [ or [^, which leaves the
        // list empty.
        while (i_ < sub_.size() && sub_[i_] != ']') {
            const uint32_t lo = class_item();
            uint32_t hi = lo;
            // A hyphen makes a range only when something other than ] follows it, so [a-] holds a
            // and the hyphen.
            if (i_ + 1 < sub_.size() && sub_[i_] == '-' && sub_[i_ + 1] != ']') {
                i_++;
                hi = class_item();
                if (hi < lo) throw invalid("range out of order in character class");
            }
            ranges.emplace_back(lo, hi);
        }
        if (i_ >= sub_.size()) throw invalid("unterminated character class");
        i_++;
        return ranges;
    }

    static bool read_int(const std::string& text, int32_t& out) {
        const char* begin = text.c_str();
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(begin, &end, 10);
        if (end == begin || errno == ERANGE || v < 0 || v > INT32_MAX) return false;
        out = static_cast<int32_t>(v);
        return true;
    }

    void read_braces(std::vector<element>& seq) {
        const size_t close = sub_.find('}', i_ + 1);
        if (close == std::string::npos) throw unsupported("unterminated curly brackets");
        const std::string inside = sub_.substr(i_ + 1, close - i_ - 1);
        i_ = close + 1;
        std::vector<std::string> parts;
        size_t from = 0;
        while (true) {
            const size_t comma = inside.find(',', from);
            // Empty parts are kept: {2,} gives 2 and an empty upper bound, which stays at
            // INT32_MAX, and {,5} keeps the minimum of 0. {} gives one empty part and is refused
            // as an invalid number.
            parts.push_back(inside.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
        int32_t min = 0;
        int32_t max = INT32_MAX;
        if (parts.size() == 1) {
            if (!read_int(parts[0], min)) throw unsupported("invalid number in curly brackets");
            max = min;
        } else if (parts.size() == 2) {
            if (!parts[0].empty() && !read_int(parts[0], min)) throw unsupported("invalid number in curly brackets");
            if (!parts[1].empty() && !read_int(parts[1], max)) throw unsupported("invalid number in curly brackets");
        } else {
            throw unsupported("wrong number of values in curly brackets");
        }
        if (max < min) throw invalid("repetition bounds out of order");
        if (seq.empty()) throw invalid("nothing to repeat");
        // A copy, because the element in the sequence is replaced below while the lambda still
        // needs the old one.
        const element last = seq.back();
        const std::string item = last.is_literal ? "\"" + last.text + "\"" : sub_rule(last.text);
        // a group repeated from a rule of its own: the engine takes that rule
        // even when it may be empty
        element out(conv_.repetition(item, min, max, "", rule_name_), false, min == 0 || max == 0 || last.nullable);
        if (out.nullable && max > 0 && has_nonempty(last)) {
            out.nonempty = [this, last, max] {
                const std::string rest = last.nullable ? sub_rule("(" + last.nonempty() + ")")
                                         : last.is_literal ? "\"" + last.text + "\""
                                                           : sub_rule(last.text);
                // The non-empty matches of a repetition are 1 to max non-empty items, since items
                // that match nothing can be dropped: for [ab]{0,3} this writes one to three.
                return conv_.repetition(rest, 1, max, "", rule_name_);
            };
        }
        seq.back() = out;
    }

    // A run of literal characters; a character followed by a quantifier ends
    // the run before it, so the quantifier applies to it alone.
    element read_literal() {
        const size_t start = i_;
        std::string lit;
        while (i_ < sub_.size()) {
            const char c = sub_[i_];
            if (is_metachar(c)) break;
            size_t n;
            std::string text;
            if (c == '\\') {
                if (i_ + 1 >= sub_.size()) throw invalid("trailing backslash");
                if (is_metachar(sub_[i_ + 1])) {
                    n = 2;
                    // The backslash is dropped. The quote and the backslash are not in the
                    // metacharacter set, so this path does not have to escape anything for JSON.
                    text = std::string(1, sub_[i_ + 1]);
                } else {
                    n = escape_length(sub_, i_);
                    if (n == 0) throw unsupported("unsupported escape: " + sub_.substr(i_, 2));
                    uint32_t cp = escape_code_point(sub_, i_, n);
                    const char kind = sub_[i_ + 1];
                    if (cp >= 0xD800 && cp <= 0xDFFF) {
                        // a high surrogate and a low one spell one character past U+FFFF
                        const uint32_t low = cp <= 0xDBFF ? low_surrogate_at(i_ + n) : 0;
                        if (low == 0 && cp <= 0xDBFF && i_ + n < sub_.size() && sub_[i_ + n] == '[') {
                            // The cursor has not moved yet, so the next call starts at this
                            // surrogate with an empty run and takes the branch below.
                            if (!lit.empty()) break;  // the pair with a class after it is an element of its own
                            i_ += n;
                            bool negated = false;
                            const auto lows = read_class_ranges(negated);
                            if (negated || !within(lows, 0xDC00, 0xDFFF)) {
                                throw invalid("a high surrogate followed by a class that is not of low surrogates");
                            }
                            return {class_rule(astral_ranges({{cp, cp}}, lows), false), false};
                        }
                        if (low == 0) throw invalid("lone surrogate " + sub_.substr(i_, n));
                        cp = pair_code_point(cp, low);
                        // The pair's second escape is consumed too, so the quantifier check below
                        // looks behind the whole character.
                        n += 6;
                        text = utf8_encode(cp);
                    } else if (json_char_needs_escape(cp)) {
                        text = json_literal_text(cp);
                    } else if (kind == 'x' || kind == 'u' || kind == 'U') {
                        text = sub_.substr(i_, n);
                    } else {
                        text = std::string(1, static_cast<char>(cp));
                    }
                }
            } else {
                const auto u = utf8_unit(sub_, i_);
                n = u.second;
                text = json_char_needs_escape(u.first) ? json_literal_text(u.first) : sub_.substr(i_, n);
            }
            const size_t next = i_ + n;
            // Stops before any metacharacter but the dot, not just quantifiers. In ab* the run
            // ends after a, and the next call returns b alone for the star. In (ab) the split is
            // needless but harmless, as join_seq merges the literals again. An empty run skips the
            // test, so each call makes progress.
            if (!lit.empty() && next < sub_.size() && sub_[next] != '.' && is_metachar(sub_[next])) break;
            lit += text;
            i_ = next;
        }
        // Reached when the first byte is a metacharacter that transform has no case for, such as a
        // stray ] or }.
        if (lit.empty()) throw unsupported("unsupported character: " + sub_.substr(start, 1));
        return {lit, true};
    }

    common_chat_schema_converter& conv_;
    const std::string sub_;
    const std::string rule_name_;
    const bool dotall_;
    // The one cursor that all reading methods advance; each leaves it just past what it consumed.
    size_t i_ = 0;
    std::unordered_map<std::string, std::string> sub_rule_ids_;  // repeated element text -> its rule
};

}  // namespace

std::string common_chat_schema_converter::visit_pattern(const std::string& pattern, const std::string& rule_name,
                                                        const common_chat_schema_string* bounds) {
    // rules stored while trying are dropped when the pattern is refused (a
    // copy of the whole table would cost its size at every pattern)
    std::vector<std::string> added;
    // Clears the converter's log pointer on each way out, including exceptions not caught below;
    // it would otherwise point at the local vector after it is gone.
    struct log_scope {
        std::vector<std::string>*& slot;
        ~log_scope() { slot = nullptr; }
    } logging{added_};
    added_ = &added;
    auto drop_added = [&] {
        for (const std::string& name : added) rules_.erase(name);
    };
    try {
        // The size test comes first because front and back need a non-empty string, and a lone ^
        // or $ cannot be both anchors.
        if (pattern.size() < 2 || pattern.front() != '^' || pattern.back() != '$') {
            throw unsupported("not anchored with '^' and '$'");
        }
        pattern_reader reader(*this, pattern.substr(1, pattern.size() - 2), rule_name, dotall_);
        const std::string body = to_rule(reader.transform());
        if (reader.depth != 0) throw invalid("unbalanced parentheses");
        // Adds the JSON string's own quotes around the body, so ^ab$ becomes "\"" ("ab") "\"". The
        // parentheses keep a top-level alternation from taking one of the quotes into its
        // branches.
        return add_rule(rule_name, "\"\\\"\" (" + body + ") \"\\\"\"");
    } catch (const unsupported& e) {
        // Logging stops before the fallback is built, so its rules are not recorded as part of the
        // failed attempt. Dropping the old ones first also keeps the fallback's rules from being
        // erased under a reused name.
        added_ = nullptr;
        drop_added();
        warnings_.push_back("pattern " + pattern + " is not supported (" + e.what() + "), accepting any string");
        if (bounds != nullptr) {
            // Only the two length bounds are carried over into a fresh schema, so the fallback
            // still respects them but no longer asks for the pattern.
            common_chat_schema_string lengths;
            lengths.min_length = bounds->min_length;
            lengths.max_length = bounds->max_length;
            return visit(lengths, rule_name == "root" ? std::string() : rule_name);
        }
        return add_rule(rule_name, add_primitive_rule("", "string"));
    } catch (const invalid& e) {
        added_ = nullptr;
        drop_added();
        errors_.push_back("Invalid pattern " + pattern + ": " + e.what());
        // No fallback here: the empty result and the entry in errors_ are what tell the caller
        // that the pattern failed.
        return "";
    }
}
