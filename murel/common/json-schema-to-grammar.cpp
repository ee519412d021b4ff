// The schema-to-grammar converter: rule store, built-in rules, the per-kind
// conversion, objects and allOf, integer ranges and the entry points. Regular
// expression patterns are in json-schema-to-grammar-pattern.cpp.
#include "json-schema-to-grammar.h"

#include "json-schema-to-grammar-impl.h"
#include "peg-trie.h"
#include "ovra-platform.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <unordered_map>

using namespace common_schema_grammar;

namespace {

const char* const SPACE_RULE = "| \" \" | \"\\n\"{1,2} [ \\t]{0,20}";

const std::unordered_map<std::string, builtin_rule>& primitive_rules() {
    static const std::unordered_map<std::string, builtin_rule> rules = {
        {"boolean", {"(\"true\" | \"false\")", {}}},
        {"decimal-part", {"[0-9]{1,16}", {}}},
        {"integral-part", {"[0] | [1-9] [0-9]{0,15}", {}}},
        {"number",
         {"(\"-\"? integral-part) (\".\" decimal-part)? ([eE] [-+]? integral-part)?", {"integral-part", "decimal-part"}}},
        {"integer", {"(\"-\"? integral-part)", {"integral-part"}}},
        {"value",
         {"object | array | string | number | boolean | null", {"object", "array", "string", "number", "boolean", "null"}}},
        {"object",
         {"\"{\" space ( string \":\" space value (\",\" space string \":\" space value)* )? space \"}\"",
          {"string", "value"}}},
        {"array", {"\"[\" space ( value (\",\" space value)* )? space \"]\"", {"value"}}},
        {"uuid",
         {"\"\\\"\" [0-9a-fA-F]{8} \"-\" [0-9a-fA-F]{4} \"-\" [0-9a-fA-F]{4} \"-\" [0-9a-fA-F]{4} \"-\" "
          "[0-9a-fA-F]{12} \"\\\"\"",
          {}}},
        {"char", {json_char_body, {}}},
        {"string", {"\"\\\"\" char* \"\\\"\"", {"char"}}},
        {"null", {"\"null\"", {}}},
    };
    return rules;
}

const std::unordered_map<std::string, builtin_rule>& string_format_rules() {
    static const std::unordered_map<std::string, builtin_rule> rules = {
        {"date",
         {"[0-9]{4} \"-\" ( \"0\" [1-9] | \"1\" [0-2] ) \"-\" ( \"0\" [1-9] | [1-2] [0-9] | \"3\" [0-1] )", {}}},
        {"time",
         {"([01] [0-9] | \"2\" [0-3]) \":\" [0-5] [0-9] \":\" [0-5] [0-9] ( \".\" [0-9]{3} )? ( \"Z\" | ( \"+\" | "
          "\"-\" ) ( [01] [0-9] | \"2\" [0-3] ) \":\" [0-5] [0-9] )",
          {}}},
        {"date-time", {"date \"T\" time", {"date", "time"}}},
        {"date-string", {"\"\\\"\" date \"\\\"\"", {"date"}}},
        {"time-string", {"\"\\\"\" time \"\\\"\"", {"time"}}},
        {"date-time-string", {"\"\\\"\" date-time \"\\\"\"", {"date-time"}}},
    };
    return rules;
}

const std::unordered_set<std::string>& reserved_rule_names() {
    static std::once_flag once;
    static std::unordered_set<std::string> names;
    std::call_once(once, [] {
        names.insert("root");
        for (const auto& r : primitive_rules()) names.insert(r.first);
        for (const auto& r : string_format_rules()) names.insert(r.first);
    });
    return names;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); i++) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

// The parts one allOf merge may reach, references followed included.
constexpr int64_t k_merge_parts_max = 1 << 20;

// Enumerations longer than this share the beginnings of their values.
constexpr size_t k_enum_plain_max = 256;

// The texts as alternatives that share their common beginnings, in the order of
// first appearance: a matcher then follows one parse stack per distinct next
// character instead of one per value. Values that branch more than the schema
// nesting limit deep keep the rest of their texts whole.
std::string shared_prefix_alternation(const std::vector<std::string>& texts) {
    struct node {
        std::vector<std::pair<std::string, size_t>> children;  // one code point's bytes, node
        bool end = false;
    };
    std::vector<node> nodes(1);
    std::unordered_map<std::string, size_t> child_of;  // parent node, a zero byte, the code point's bytes
    for (const std::string& text : texts) {
        size_t at = 0;
        for (size_t i = 0; i < text.size();) {
            const unsigned char lead = static_cast<unsigned char>(text[i]);
            size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            len = std::min(len, text.size() - i);
            const std::string sym = text.substr(i, len);
            i += len;
            const std::string key = std::to_string(at) + '\0' + sym;
            auto found = child_of.find(key);
            if (found == child_of.end()) {
                found = child_of.emplace(key, nodes.size()).first;
                nodes[at].children.emplace_back(sym, nodes.size());
                nodes.emplace_back();
            }
            at = found->second;
        }
        nodes[at].end = true;
    }
    // Every text below a node, whole, for the branches past the depth limit.
    std::function<void(size_t, const std::string&, std::vector<std::string>&)> texts_below =
        [&](size_t n, const std::string& prefix, std::vector<std::string>& out) {
            if (nodes[n].end) out.push_back(prefix);
            for (const auto& c : nodes[n].children) texts_below(c.second, prefix + c.first, out);
        };
    std::function<std::string(size_t, int32_t)> alternatives = [&](size_t n, int32_t depth) -> std::string {
        std::vector<std::string> alts;
        if (depth >= COMMON_CHAT_SCHEMA_MAX_DEPTH) {
            std::vector<std::string> rest;
            texts_below(n, "", rest);
            for (const std::string& t : rest) alts.push_back(obnf_format_literal(t));
            return join(alts, " | ");
        }
        if (nodes[n].end) alts.push_back("\"\"");
        for (const auto& c : nodes[n].children) {
            std::string chain = c.first;
            size_t at = c.second;
            while (!nodes[at].end && nodes[at].children.size() == 1) {
                chain += nodes[at].children[0].first;
                at = nodes[at].children[0].second;
            }
            std::string alt = obnf_format_literal(chain);
            if (!nodes[at].children.empty()) alt += " (" + alternatives(at, depth + 1) + ")";
            alts.push_back(alt);
        }
        return join(alts, " | ");
    };
    return alternatives(0, 0);
}

// Counts one more level for the life of the scope.
struct count_scope {
    int32_t& n;
    explicit count_scope(int32_t& n) : n(n) { ++n; }
    ~count_scope() { --n; }
    count_scope(const count_scope&) = delete;
    count_scope& operator=(const count_scope&) = delete;
};

[[noreturn]] void throw_nesting() {
    throw std::invalid_argument("JSON schema is nested more than " + std::to_string(COMMON_CHAT_SCHEMA_MAX_DEPTH) +
                                " levels deep");
}

// ---- integer ranges ----

void digit_range(std::ostream& out, char a, char b) {
    out << '[' << a;
    if (a != b) out << '-' << b;
    out << ']';
}

void more_digits(std::ostream& out, int32_t lo, int32_t hi) {
    out << "[0-9]";
    if (lo == hi && lo == 1) return;
    out << '{' << lo;
    if (hi != lo) {
        out << ',';
        if (hi != INT32_MAX) out << hi;
    }
    out << '}';
}

// Digit strings of one length from `from` to `to`, leading zeros included.
void uniform_range(std::ostream& out, const std::string& from, const std::string& to) {
    size_t i = 0;
    while (i < from.size() && i < to.size() && from[i] == to[i]) i++;
    if (i > 0) out << '"' << from.substr(0, i) << '"';
    if (i >= from.size() || i >= to.size()) return;
    if (i > 0) out << ' ';
    const size_t n = from.size() - i - 1;
    if (n == 0) {
        out << '[' << from[i] << '-' << to[i] << ']';
        return;
    }
    const std::string fs = from.substr(i + 1);
    const std::string ts = to.substr(i + 1);
    const std::string zeros(n, '0');
    const std::string nines(n, '9');
    bool to_reached = false;
    out << '(';
    if (fs == zeros) {
        digit_range(out, from[i], static_cast<char>(to[i] - 1));
        out << ' ';
        more_digits(out, static_cast<int32_t>(n), static_cast<int32_t>(n));
    } else {
        out << '[' << from[i] << "] (";
        uniform_range(out, fs, nines);
        out << ')';
        if (from[i] < to[i] - 1) {
            out << " | ";
            if (ts == nines) {
                digit_range(out, static_cast<char>(from[i] + 1), to[i]);
                to_reached = true;
            } else {
                digit_range(out, static_cast<char>(from[i] + 1), static_cast<char>(to[i] - 1));
            }
            out << ' ';
            more_digits(out, static_cast<int32_t>(n), static_cast<int32_t>(n));
        }
    }
    if (!to_reached) {
        out << " | ";
        digit_range(out, to[i], to[i]);
        out << ' ';
        uniform_range(out, zeros, ts);
    }
    out << ')';
}

// The numbers from ms to xs (decimal texts without sign, ms <= xs).
void nonneg_range(std::ostream& out, std::string ms, const std::string& xs) {
    for (size_t d = ms.size(); d < xs.size(); d++) {
        uniform_range(out, ms, std::string(d, '9'));
        ms = "1" + std::string(d, '0');
        out << " | ";
    }
    uniform_range(out, ms, xs);
}

// Digit strings at least s. At top level: numbers without a leading zero, of
// s's length and at least s, or longer, up to dl digits. Below it, the
// remaining digits of a number: strings of s's length at least s (leading
// zeros count), or longer.
void at_least(std::ostream& out, const std::string& s, int32_t dl, bool top) {
    const int32_t less = std::max(dl - 1, 1);
    const char start = top ? '1' : '0';
    const char c = s[0];
    const int32_t len = static_cast<int32_t>(s.size());
    std::vector<std::string> alts;
    if (len == 1) {
        if (c == '0') {
            std::ostringstream a;
            if (top) {
                a << "[0] | [1-9] ";
                more_digits(a, 0, less);
            } else {
                more_digits(a, 1, dl);
            }
            out << a.str();
            return;
        }
        if (start < c) {
            std::ostringstream a;
            digit_range(a, start, static_cast<char>(c - 1));
            a << ' ';
            more_digits(a, 1, less);
            alts.push_back(a.str());
        }
        std::ostringstream b;
        digit_range(b, c, '9');
        b << ' ';
        more_digits(b, 0, less);
        alts.push_back(b.str());
    } else {
        if (c > start && len <= less) {
            std::ostringstream a;
            digit_range(a, start, static_cast<char>(c - 1));
            a << ' ';
            more_digits(a, len, less);
            alts.push_back(a.str());
        }
        if (len - 1 <= less) {
            std::ostringstream b;
            digit_range(b, c, c);
            b << " (";
            at_least(b, s.substr(1), less, false);
            b << ')';
            alts.push_back(b.str());
            if (c < '9') {
                std::ostringstream d;
                digit_range(d, static_cast<char>(c + 1), '9');
                d << ' ';
                more_digits(d, len - 1, less);
                alts.push_back(d.str());
            }
        }
    }
    out << join(alts, " | ");
}

std::string magnitude(int64_t v) {
    std::string s = std::to_string(v);
    return s[0] == '-' ? s.substr(1) : s;
}

}  // namespace

// ---- JSON text of string contents ----

namespace common_schema_grammar {

// A \u escape of a surrogate only as the first of a pair: a lone one is no
// character, and the JSON reader refuses it.
const char* const json_char_body =
    "[^\"\\\\\\x7F\\x00-\\x1F] | [\\\\] ([\"\\\\bfnrt] | \"u\" ([0-9a-cA-CefEF] [0-9a-fA-F]{3} | [dD] [0-7] "
    "[0-9a-fA-F]{2} | [dD] [89abAB] [0-9a-fA-F]{2} \"\\\\u\" [dD] [c-fC-F] [0-9a-fA-F]{2}))";

bool json_char_needs_escape(uint32_t cp) { return cp < 0x20 || cp == '"' || cp == '\\' || cp == 0x7F; }

std::string json_escape_code_point(uint32_t cp) {
    switch (cp) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\b': return "\\b";
        case '\f': return "\\f";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", cp);
            return buf;
        }
    }
}

std::string utf8_encode(uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp <= 0x10FFFF) {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        throw std::invalid_argument("invalid codepoint");
    }
    return out;
}

std::string obnf_class_char(uint32_t cp) {
    if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9')) {
        return std::string(1, static_cast<char>(cp));
    }
    char buf[16];
    if (cp < 0x100) {
        snprintf(buf, sizeof(buf), "\\x%02X", cp);
    } else if (cp < 0x10000) {
        snprintf(buf, sizeof(buf), "\\u%04X", cp);
    } else {
        snprintf(buf, sizeof(buf), "\\U%08X", cp);
    }
    return buf;
}

}  // namespace common_schema_grammar

// ---- free functions ----

std::string sanitize_rule_name(const std::string& text) {
    std::string out;
    bool in_run = false;
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
            out += ch;
            in_run = false;
        } else if (!in_run) {
            out += '-';
            in_run = true;
        }
    }
    return out;
}

std::string obnf_format_literal(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

// ---- rule store ----

common_chat_schema_converter::common_chat_schema_converter(bool dotall) : dotall_(dotall) {
    rules_["space"] = SPACE_RULE;
}

std::string common_chat_schema_converter::add_rule(const std::string& name, const std::string& body) {
    const std::string key = sanitize_rule_name(name);
    auto it = rules_.find(key);
    if (it == rules_.end() || it->second == body) {
        if (it == rules_.end()) {
            rules_.emplace(key, body);
            if (added_ != nullptr) added_->push_back(key);
        }
        return key;
    }
    for (uint64_t i = 0;; i++) {
        const std::string candidate = key + std::to_string(i);
        auto c = rules_.find(candidate);
        if (c == rules_.end() || c->second == body) {
            if (c == rules_.end()) {
                rules_.emplace(candidate, body);
                if (added_ != nullptr) added_->push_back(candidate);
            }
            return candidate;
        }
    }
}

std::string common_chat_schema_converter::add_primitive(const std::string& name, const builtin_rule& rule) {
    const std::string n = add_rule(name, rule.content);
    for (const std::string& d : rule.deps) {
        auto p = primitive_rules().find(d);
        const builtin_rule& dep = p != primitive_rules().end() ? p->second : string_format_rules().at(d);
        if (rules_.find(d) == rules_.end()) add_primitive(d, dep);
    }
    return n;
}

std::string common_chat_schema_converter::add_primitive_rule(const std::string& rule_name,
                                                             const std::string& primitive) {
    const builtin_rule& r = primitive_rules().at(primitive);
    if (rule_name == "root") return add_primitive("root", r);
    return add_primitive(primitive, r);
}

// ---- conversion ----

std::string common_chat_schema_converter::visit(const common_chat_schema& node, const std::string& name) {
    const count_scope scope(depth_);
    if (depth_ > COMMON_CHAT_SCHEMA_MAX_DEPTH) throw_nesting();

    const std::string rule_name =
        reserved_rule_names().count(name) > 0 ? name + "-" : (name.empty() ? std::string("root") : name);
    const std::string prefix = name.empty() ? std::string() : name + "-";

    switch (node.kind()) {
        case COMMON_CHAT_SCHEMA_ANY:
            return add_rule(rule_name, add_primitive("value", primitive_rules().at("value")));
        case COMMON_CHAT_SCHEMA_REF:
            return add_rule(rule_name, resolve_ref(static_cast<const common_chat_schema_ref&>(node)));
        case COMMON_CHAT_SCHEMA_ANY_OF: {
            auto merged = merged_parts_.find(&node);
            if (merged != merged_parts_.end()) return add_rule(rule_name, generate_union_rule(name, merged->second));
            return add_rule(rule_name,
                            generate_union_rule(name, static_cast<const common_chat_schema_any_of&>(node).schemas));
        }
        case COMMON_CHAT_SCHEMA_ALL_OF:
            return visit_all_of(static_cast<const common_chat_schema_all_of&>(node), name, rule_name);
        case COMMON_CHAT_SCHEMA_CONST:
            return add_rule(rule_name, generate_constant_rule(static_cast<const common_chat_schema_const&>(node).value));
        case COMMON_CHAT_SCHEMA_ENUM: {
            const auto& values = static_cast<const common_chat_schema_enum&>(node).values;
            if (values.size() > k_enum_plain_max) {
                std::vector<std::string> texts;
                for (const common_json& v : values) texts.push_back(v.dump());
                return add_rule(rule_name, "(" + shared_prefix_alternation(texts) + ")");
            }
            std::vector<std::string> alts;
            for (const common_json& v : values) alts.push_back(generate_constant_rule(v));
            return add_rule(rule_name, "(" + join(alts, " | ") + ")");
        }
        case COMMON_CHAT_SCHEMA_NULL: return add_primitive_rule(rule_name, "null");
        case COMMON_CHAT_SCHEMA_BOOLEAN: return add_primitive_rule(rule_name, "boolean");
        case COMMON_CHAT_SCHEMA_NUMBER: return add_primitive_rule(rule_name, "number");
        case COMMON_CHAT_SCHEMA_INTEGER: {
            const auto& n = static_cast<const common_chat_schema_integer&>(node);
            if (n.minimum == INT64_MIN && n.maximum == INT64_MAX) return add_primitive_rule(rule_name, "integer");
            if (n.minimum > n.maximum) {
                errors_.push_back("integer range is empty: minimum " + std::to_string(n.minimum) +
                                  " is above maximum " + std::to_string(n.maximum));
                return "";
            }
            std::ostringstream out;
            build_min_max_int(n.minimum, n.maximum, out);
            return add_rule(rule_name, "(" + out.str() + ")");
        }
        case COMMON_CHAT_SCHEMA_STRING: {
            const auto& n = static_cast<const common_chat_schema_string&>(node);
            if (!n.pattern.empty()) {
                if (n.min_length > 0 || n.max_length >= 0) return visit_bounded_pattern(n, rule_name);
                return visit_pattern(n.pattern, rule_name);
            }
            switch (n.format) {
                case common_chat_schema_format::uuid: return add_primitive_rule(rule_name, "uuid");
                case common_chat_schema_format::date:
                    return add_rule(rule_name, add_primitive("date-string", string_format_rules().at("date-string")));
                case common_chat_schema_format::time:
                    return add_rule(rule_name, add_primitive("time-string", string_format_rules().at("time-string")));
                case common_chat_schema_format::date_time:
                    return add_rule(rule_name,
                                    add_primitive("date-time-string", string_format_rules().at("date-time-string")));
                case common_chat_schema_format::none: break;
            }
            if (n.max_length >= 0 && n.min_length > n.max_length) {
                errors_.push_back("string length range is empty: minLength " + std::to_string(n.min_length) +
                                  " is above maxLength " + std::to_string(n.max_length));
                return "";
            }
            if (n.min_length < 1 && n.max_length < 0) return add_primitive_rule(rule_name, "string");
            const std::string c = add_primitive("char", primitive_rules().at("char"));
            return add_rule(rule_name, "\"\\\"\" " +
                                           repetition(c, n.min_length, n.max_length >= 0 ? n.max_length : INT32_MAX, "",
                                                      rule_name) +
                                           " \"\\\"\"");
        }
        case COMMON_CHAT_SCHEMA_ARRAY: {
            const auto& n = static_cast<const common_chat_schema_array&>(node);
            if (n.items->kind() == COMMON_CHAT_SCHEMA_ANY && n.min_items == 0 && n.max_items < 0) {
                return add_primitive_rule(rule_name, "array");
            }
            if (n.max_items >= 0 && n.min_items > n.max_items) {
                errors_.push_back("array length range is empty: minItems " + std::to_string(n.min_items) +
                                  " is above maxItems " + std::to_string(n.max_items));
                return "";
            }
            std::string item;
            {
                const count_scope inside(containers_);
                item = visit(*n.items, prefix + "item");
            }
            return add_rule(rule_name, "\"[\" space " +
                                           repetition(item, n.min_items, n.max_items >= 0 ? n.max_items : INT32_MAX,
                                                      "\",\" space", rule_name) +
                                           " space \"]\"");
        }
        case COMMON_CHAT_SCHEMA_TUPLE: {
            const auto& n = static_cast<const common_chat_schema_tuple&>(node);
            std::string body = "\"[\" space ";
            const count_scope inside(containers_);
            for (size_t i = 0; i < n.items.size(); i++) {
                if (i > 0) body += " \",\" space ";
                body += visit(*n.items[i], prefix + "tuple-" + std::to_string(i));
            }
            body += " space \"]\"";
            return add_rule(rule_name, body);
        }
        case COMMON_CHAT_SCHEMA_OBJECT: {
            const auto& n = static_cast<const common_chat_schema_object&>(node);
            // members and allOf beside them: one object that meets both; parts
            // that only describe leave the object as it stands
            std::set<std::string> required;
            if (n.all_of != nullptr) {
                const auto& all_of = static_cast<const common_chat_schema_all_of&>(*n.all_of);
                auto describes = [](const common_chat_schema_ptr& p) { return p->kind() == COMMON_CHAT_SCHEMA_ANY; };
                if (!std::all_of(all_of.schemas.begin(), all_of.schemas.end(), describes)) {
                    return merge_all_of({&n}, all_of.location, name, rule_name);
                }
                // parts that only require members the object declares
                for (const common_chat_schema_ptr& p : all_of.schemas) {
                    for (const std::string& member : static_cast<const common_chat_schema_any&>(*p).required) {
                        const bool declared = std::any_of(n.properties.begin(), n.properties.end(),
                                                          [&](const common_chat_schema_property& d) {
                                                              return d.name == member;
                                                          });
                        if (!declared) {
                            refuse_merge(all_of.location,
                                         "allOf requires the member \"" + member + "\", which no part declares", false);
                            return "";
                        }
                        required.insert(member);
                    }
                }
            }
            if (n.properties.empty() && n.additional_properties &&
                n.additional_properties->kind() == COMMON_CHAT_SCHEMA_ANY) {
                return add_rule(rule_name, add_primitive("object", primitive_rules().at("object")));
            }
            property_list props;
            for (const common_chat_schema_property& p : n.properties) {
                props.emplace_back(p.name, p.schema.get());
                if (p.required) required.insert(p.name);
            }
            return add_rule(rule_name, build_object_rule(props, required, name, n.additional_properties.get()));
        }
        default: errors_.push_back("unknown schema kind " + std::to_string(node.kind())); return "";
    }
}

std::string common_chat_schema_converter::resolve_ref(const common_chat_schema_ref& node) {
    const std::string& ref = node.ref;
    const size_t hash = ref.find('#');
    const std::string fragment = hash == std::string::npos ? ref : ref.substr(hash + 1);
    // A reference's rule is found by the reference, not by its name: "a_b" and
    // "a.b" both sanitise to "a-b", and the later one takes a numbered name.
    const auto key = std::make_pair(ref, node.target);
    auto known = ref_rules_.find(key);
    if (known != ref_rules_.end() && !known->second.empty()) return known->second;
    if (refers_to_itself(ref)) {
        refuse_cycle(ref);
        return known != ref_rules_.end() ? known->second : "ref" + sanitize_rule_name(fragment);
    }
    if (node.target == nullptr) {
        errors_.push_back("Unresolved $ref " + ref);
        return "";
    }
    auto named = ref_names_.find(key);
    if (named == ref_names_.end()) {
        const std::string base = "ref" + sanitize_rule_name(fragment);
        std::string chosen = base;
        for (uint64_t i = 0; ref_names_taken_.count(chosen) > 0 || rules_.count(chosen) > 0; i++) {
            chosen = base + std::to_string(i);
        }
        ref_names_taken_.insert(chosen);
        named = ref_names_.emplace(key, chosen).first;
    }
    // while the target is being converted, a reference to it names the rule
    // that the outer conversion stores afterwards
    if (refs_being_resolved_.count(ref) > 0) return named->second;
    refs_being_resolved_.emplace(ref, containers_);
    std::string result;
    try {
        result = visit(*node.target, named->second);
    } catch (...) {
        refs_being_resolved_.erase(ref);
        throw;
    }
    refs_being_resolved_.erase(ref);
    if (!result.empty()) ref_rules_[key] = result;
    return result;
}

bool common_chat_schema_converter::refers_to_itself(const std::string& ref) const {
    for (const auto* active : {&refs_being_resolved_, &refs_followed_}) {
        auto it = active->find(ref);
        if (it != active->end() && it->second == containers_) return true;
    }
    return false;
}

void common_chat_schema_converter::refuse_cycle(const std::string& ref) {
    const std::string message = "$ref " + ref + " refers to itself outside any object or array";
    if (std::find(errors_.begin(), errors_.end(), message) == errors_.end()) errors_.push_back(message);
}

std::string common_chat_schema_converter::generate_union_rule(const std::string& name,
                                                              const std::vector<common_chat_schema_ptr>& alternatives) {
    std::vector<const common_chat_schema*> nodes;
    for (const common_chat_schema_ptr& a : alternatives) nodes.push_back(a.get());
    return generate_union_rule(name, nodes);
}

std::string common_chat_schema_converter::generate_union_rule(
    const std::string& name, const std::vector<const common_chat_schema*>& alternatives) {
    std::vector<std::string> refs;
    for (size_t i = 0; i < alternatives.size(); i++) {
        refs.push_back(visit(*alternatives[i], name.empty() ? "alternative-" + std::to_string(i)
                                                            : name + "-" + std::to_string(i)));
    }
    return join(refs, " | ");
}

std::string common_chat_schema_converter::generate_constant_rule(const common_json& value) {
    return obnf_format_literal(value.dump());
}

std::string common_chat_schema_converter::build_repetition(const std::string& item, int32_t min, int32_t max,
                                                           const std::string& separator) {
    const bool unbounded = max == INT32_MAX;
    if (max == 0) return "";
    if (min == 0 && max == 1) return item + "?";
    if (separator.empty()) {
        if (min == 1 && unbounded) return item + "+";
        if (min == 0 && unbounded) return item + "*";
        return item + "{" + std::to_string(min) + "," + (unbounded ? std::string() : std::to_string(max)) + "}";
    }
    std::string r = item + " " +
                    build_repetition("(" + separator + " " + item + ")", min == 0 ? 0 : min - 1,
                                     unbounded ? max : max - 1, "");
    if (min == 0) r = "(" + r + ")?";
    return r;
}

namespace {

// The grammar engine's limits: no more than this many repetitions of an item,
// no bounded upper count above it, and no more than this many repeated rules
// (an item's count of rules times its repetitions).
constexpr int32_t k_engine_repetitions = 2000;
// Repetitions past the limits are written in blocks of this many.
constexpr int32_t k_repetition_block = 1000;

bool is_rule_name(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

std::string words(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) {
        if (p.empty()) continue;
        if (!out.empty()) out += " ";
        out += p;
    }
    return out;
}

}  // namespace

std::string common_chat_schema_converter::repeat_exactly(const std::string& item, int32_t n) {
    if (n <= k_repetition_block) {
        if (n <= 1) return n == 0 ? "" : item;
        return item + "{" + std::to_string(n) + "," + std::to_string(n) + "}";
    }
    const std::string block = add_rule(item + "-x" + std::to_string(k_repetition_block),
                                       repeat_exactly(item, k_repetition_block));
    return words({repeat_exactly(block, n / k_repetition_block), repeat_exactly(item, n % k_repetition_block)});
}

std::string common_chat_schema_converter::repeat_up_to(const std::string& item, int32_t n) {
    if (n <= k_repetition_block) return build_repetition(item, 0, n, "");
    // n = q blocks and r more: either fewer than q whole blocks and then fewer
    // than a block, or q blocks and then at most r
    const int32_t q = n / k_repetition_block;
    const int32_t r = n % k_repetition_block;
    const std::string block = add_rule(item + "-x" + std::to_string(k_repetition_block),
                                       repeat_exactly(item, k_repetition_block));
    const std::string fewer = words({repeat_up_to(block, q - 1), repeat_up_to(item, k_repetition_block - 1)});
    const std::string full = words({repeat_exactly(block, q), repeat_up_to(item, r)});
    return add_rule(item + "-upto" + std::to_string(n), fewer + " | " + full);
}

std::string common_chat_schema_converter::repetition(const std::string& item, int32_t min, int32_t max,
                                                     const std::string& separator, const std::string& base) {
    const bool unbounded = max == INT32_MAX;
    if (separator.empty()) {
        if (min <= k_engine_repetitions && (unbounded || max <= k_engine_repetitions)) {
            return build_repetition(item, min, max, separator);
        }
        const std::string x = is_rule_name(item) ? item : add_rule(base + "-item", item);
        return words({repeat_exactly(x, min), unbounded ? x + "*" : repeat_up_to(x, max - min)});
    }
    // item ("," item){min - 1, max - 1}; with min 0 the whole is optional, and
    // its group then counts the rules of the inner repetition too (up to three
    // more: itself, the inner group, and the item when the engine meets it there first)
    const int32_t lo = min == 0 ? 0 : min - 1;
    const bool fits = lo <= k_engine_repetitions &&
                      (unbounded || (min == 0 ? max <= k_engine_repetitions - 2 : max - 1 <= k_engine_repetitions));
    if (fits) return build_repetition(item, min, max, separator);
    const std::string next = add_rule(base + "-next", separator + " " + item);
    std::string r = words({item, repeat_exactly(next, lo), unbounded ? next + "*" : repeat_up_to(next, max - 1 - lo)});
    if (min == 0) r = "(" + r + ")?";
    return r;
}

// ---- objects ----

// Above this many optional members the alternatives become a balanced tree of
// rules: the chain of "-rest" rules would otherwise grow one level a member.
static constexpr size_t k_max_chained_optional = 32;

std::string common_chat_schema_converter::build_object_rule(const property_list& properties,
                                                            const std::set<std::string>& required,
                                                            const std::string& name,
                                                            const common_chat_schema* additional) {
    const std::string prefix = name.empty() ? std::string() : name + "-";
    const count_scope inside(containers_);
    std::unordered_map<std::string, std::string> kv_rule_names;
    std::vector<std::string> required_names;
    std::vector<std::string> optional_names;
    std::vector<std::string> all_names;
    std::string additional_kv;  // the additional members' rule; they come last and repeat

    for (const auto& prop : properties) {
        const std::string& member = prop.first;
        // a member named "" at the top would otherwise become the rule root
        const std::string sub = prefix.empty() && member.empty() ? std::string("-") : prefix + member;
        const std::string value = visit(*prop.second, sub);
        const std::string key = obnf_format_literal(common_json(member).dump());
        kv_rule_names[member] = add_rule(sub + "-kv", key + " space \":\" space " + value);
        (required.count(member) > 0 ? required_names : optional_names).push_back(member);
        all_names.push_back(member);
    }
    if (additional != nullptr) {
        const std::string base = prefix + "additional";
        const std::string value = additional->kind() == COMMON_CHAT_SCHEMA_ANY
                                      ? add_primitive("value", primitive_rules().at("value"))
                                      : visit(*additional, base + "-value");
        const std::string key = all_names.empty() ? add_primitive("string", primitive_rules().at("string"))
                                                  : add_rule(base + "-k", not_strings(all_names));
        additional_kv = add_rule(base + "-kv", key + " \":\" space " + value);
    }
    // a member may have any name, "*" too: the additional members are the one
    // optional entry past the names
    const size_t n_optional = optional_names.size() + (additional_kv.empty() ? 0 : 1);
    if (required_names.empty() && n_optional == 0) return "\"{\" space \"}\"";

    std::string body = "\"{\" space ";
    for (size_t i = 0; i < required_names.size(); i++) {
        if (i > 0) body += " \",\" space ";
        body += kv_rule_names.at(required_names[i]);
    }
    if (n_optional > 0) {
        body += " (";
        if (!required_names.empty()) body += " \",\" space ( ";
        auto is_star = [&](size_t i) { return i == optional_names.size(); };
        auto kv_of = [&](size_t i) { return is_star(i) ? additional_kv : kv_rule_names.at(optional_names[i]); };
        if (n_optional <= k_max_chained_optional) {
            std::function<std::string(size_t, bool)> recursive_refs = [&](size_t from, bool first_is_optional) {
                if (from >= n_optional) return std::string();
                const std::string kv = kv_of(from);
                const std::string comma = "( \",\" space " + kv + " )";
                std::string result;
                if (first_is_optional) {
                    result = comma + (is_star(from) ? "*" : "?");
                } else {
                    result = kv;
                    if (is_star(from)) result += " " + comma + "*";
                }
                if (from + 1 < n_optional) {
                    const std::string rest = recursive_refs(from + 1, true);
                    result += " " + add_rule(prefix + optional_names[from] + "-rest", rest);
                }
                return result;
            };
            for (size_t i = 0; i < n_optional; i++) {
                if (i > 0) body += " | ";
                body += recursive_refs(i, false);
            }
        } else {
            // first(l, r): a non-empty in-order choice of members l..r, no leading
            // comma; rest(l, r): a possibly empty one, each member after a comma.
            std::function<std::string(size_t, size_t)> rest = [&](size_t l, size_t r) -> std::string {
                if (l == r) return "( \",\" space " + kv_of(l) + " )" + (is_star(l) ? "*" : "?");
                const size_t m = (l + r) / 2;
                return add_rule(prefix + "opt-rest-" + std::to_string(l) + "-" + std::to_string(r),
                                rest(l, m) + " " + rest(m + 1, r));
            };
            std::function<std::string(size_t, size_t)> first = [&](size_t l, size_t r) -> std::string {
                if (l == r) return is_star(l) ? kv_of(l) + " ( \",\" space " + kv_of(l) + " )*" : kv_of(l);
                const size_t m = (l + r) / 2;
                return add_rule(prefix + "opt-first-" + std::to_string(l) + "-" + std::to_string(r),
                                first(l, m) + " " + rest(m + 1, r) + " | " + first(m + 1, r));
            };
            body += first(0, n_optional - 1);
        }
        if (!required_names.empty()) body += " )";
        body += " )?";
    }
    body += " space \"}\"";
    return body;
}

namespace {

// Member names are matched as the JSON text spells them: a character plainly
// where JSON allows it, as its short escape, or as \u and four hexadecimal
// digits of either case (characters past U+FFFF as two of them). The name
// that an object must avoid is then refused in every spelling, and every
// other name is taken in every spelling.

// A class of the hexadecimal digits given, letters of either case.
std::string hex_class(const std::vector<int>& digits) {
    std::string out;
    auto runs = [&](int from, int to, char base) {
        for (size_t i = 0; i < digits.size(); i++) {
            if (digits[i] < from || digits[i] > to) continue;
            size_t j = i;
            while (j + 1 < digits.size() && digits[j + 1] == digits[j] + 1 && digits[j + 1] <= to) j++;
            out += static_cast<char>(base + digits[i] - from);
            if (j > i + 1) out += "-";
            if (j > i) out += static_cast<char>(base + digits[j] - from);
            i = j;
        }
    };
    runs(0, 9, '0');
    runs(10, 15, 'a');
    runs(10, 15, 'A');
    return "[" + out + "]";
}

// The four digits of v, each of either case.
std::string hex4_rule(uint32_t v) {
    std::string out;
    for (int shift = 12; shift >= 0; shift -= 4) {
        if (!out.empty()) out += " ";
        out += hex_class({static_cast<int>((v >> shift) & 0xF)});
    }
    return out;
}

// The four hexadecimal digits, of either case, of the values from lo to hi but
// those given; "" when there is no such value. prefix holds the places above
// `shift`, already matched.
std::string hex4_other_rule(const std::set<uint32_t>& values, uint32_t lo, uint32_t hi, uint32_t prefix = 0,
                            int shift = 12) {
    std::vector<std::string> alts;
    std::vector<int> whole;  // digits below which every value is taken
    for (int d = 0; d < 16; d++) {
        const uint32_t first = prefix | (static_cast<uint32_t>(d) << shift);
        const uint32_t last = first | ((1u << shift) - 1);
        if (last < lo || first > hi) continue;
        const auto given = values.lower_bound(first);
        if (first >= lo && last <= hi && (given == values.end() || *given > last)) {
            whole.push_back(d);
        } else if (shift > 0) {
            const std::string rest = hex4_other_rule(values, lo, hi, first, shift - 4);
            if (!rest.empty()) alts.push_back(hex_class({d}) + " (" + rest + ")");
        }
    }
    if (!whole.empty()) {
        std::string alt = hex_class(whole);
        if (shift > 0) alt += " [0-9a-fA-F]" + (shift == 4 ? std::string() : "{" + std::to_string(shift / 4) + "}");
        alts.insert(alts.begin(), alt);
    }
    return join(alts, " | ");
}

// Any low surrogate's four digits.
const char* const hex4_low_any = "[dD] [c-fC-F] [0-9a-fA-F]{2}";

// The short escape letter of a character, or 0.
char short_escape(uint32_t cp) {
    switch (cp) {
        case '"': return '"';
        case '\\': return '\\';
        case '\b': return 'b';
        case '\f': return 'f';
        case '\n': return 'n';
        case '\r': return 'r';
        case '\t': return 't';
        default: return 0;
    }
}

// A character written plainly inside a class.
std::string plain_class_char(uint32_t cp) {
    const bool plain = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp >= 0x80;
    return plain ? utf8_encode(cp) : obnf_class_char(cp);
}

// One character of a JSON string in any spelling but the plain and short
// ones of the code points given and the \u ones of the values given.
std::string other_char_rule(const std::vector<uint32_t>& cps, const std::set<uint32_t>& escaped_out) {
    std::string plain = "[^\"\\\\\\x7F\\x00-\\x1F";
    std::string letters;
    for (uint32_t cp : cps) {
        if (!json_char_needs_escape(cp)) plain += plain_class_char(cp);
    }
    plain += "]";
    for (const char c : std::string("\"\\bfnrt")) {
        bool taken = false;
        for (uint32_t cp : cps) taken = taken || short_escape(cp) == c;
        if (!taken) letters += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    }
    std::vector<std::string> escapes;
    if (!letters.empty()) escapes.push_back("[" + letters + "]");
    // a \u escape of a surrogate only as a pair, high then low, as in strings
    std::vector<std::string> hex;
    for (const auto& range : {std::make_pair(0x0000u, 0xD7FFu), std::make_pair(0xE000u, 0xFFFFu)}) {
        const std::string part = hex4_other_rule(escaped_out, range.first, range.second);
        if (!part.empty()) hex.push_back(part);
    }
    const std::string high = hex4_other_rule(escaped_out, 0xD800, 0xDBFF);
    if (!high.empty()) hex.push_back("(" + high + ") \"\\\\u\" " + hex4_low_any);
    if (!hex.empty()) escapes.push_back("\"u\" (" + join(hex, " | ") + ")");
    if (escapes.empty()) return plain;
    return "(" + plain + " | [\\\\] (" + join(escapes, " | ") + "))";
}

}  // namespace

std::string common_chat_schema_converter::not_strings(const std::vector<std::string>& names) {
    common_peg_trie trie;
    for (const std::string& n : names) trie.insert(n);
    const std::string c = add_primitive("char", primitive_rules().at("char"));
    // An optional group: a large one as an alternation with nothing, which keeps
    // the engine's repetition count of the enclosing rules small.
    auto optional = [&](const std::string& group) {
        return trie.nodes.size() > 16 ? "( " + group + " | )" : "( " + group + " )?";
    };
    std::function<std::string(uint64_t, int32_t)> continuations;
    // What follows a child's character: a declared name ends there, so
    // something must follow, or the names that go on.
    auto after = [&](uint64_t child, int32_t depth) -> std::string {
        const auto& next = trie.nodes[child];
        if (next.children.empty()) return c + "+";
        const std::string inner = continuations(child, depth + 1);
        // A prefix that is no name itself may end here.
        return next.pattern_id < 0 ? optional(inner) : "(" + inner + ")";
    };
    // The non-empty continuations of a node's prefix that spell no declared name.
    continuations = [&](uint64_t node, int32_t depth) -> std::string {
        if (depth >= COMMON_CHAT_SCHEMA_MAX_DEPTH) {
            throw std::invalid_argument("JSON schema property name is longer than " +
                                        std::to_string(COMMON_CHAT_SCHEMA_MAX_DEPTH) + " chars");
        }
        const auto& children = trie.nodes[node].children;
        if (children.empty()) return c + "+";  // no name goes on from here
        std::vector<std::string> alts;
        std::vector<uint32_t> cps;
        std::set<uint32_t> escaped_out;                                   // \u values that lead into a name
        std::map<uint32_t, std::vector<std::pair<uint32_t, uint64_t>>> by_high;  // past U+FFFF: high -> (low, child)
        for (const auto& child : children) {
            const uint32_t cp = child.first.value;
            cps.push_back(cp);
            std::vector<std::string> spellings;
            if (!json_char_needs_escape(cp)) spellings.push_back("[" + plain_class_char(cp) + "]");
            if (short_escape(cp) != 0) spellings.push_back(obnf_format_literal(json_escape_code_point(cp)));
            if (cp <= 0xFFFF) {
                spellings.push_back("\"\\\\u\" " + hex4_rule(cp));
                escaped_out.insert(cp);
            } else {
                const uint32_t v = cp - 0x10000;
                by_high[0xD800 + (v >> 10)].emplace_back(0xDC00 + (v & 0x3FF), child.second);
                escaped_out.insert(0xD800 + (v >> 10));
            }
            const std::string spelled = spellings.size() == 1 ? spellings[0] : "(" + join(spellings, " | ") + ")";
            alts.push_back(spelled + " " + after(child.second, depth));
        }
        // a character past U+FFFF as two escapes: after the first, the second
        // of a name's character goes on into the name; another low surrogate
        // is another name
        for (const auto& high : by_high) {
            std::vector<std::string> lows;
            std::set<uint32_t> low_values;
            for (const auto& low : high.second) {
                lows.push_back("\"\\\\u\" " + hex4_rule(low.first) + " " + after(low.second, depth));
                low_values.insert(low.first);
            }
            const std::string other_low = hex4_other_rule(low_values, 0xDC00, 0xDFFF);
            if (!other_low.empty()) lows.push_back("\"\\\\u\" (" + other_low + ") " + c + "*");
            alts.push_back("\"\\\\u\" " + hex4_rule(high.first) + " (" + join(lows, " | ") + ")");
        }
        alts.push_back(other_char_rule(cps, escaped_out) + " " + c + "*");
        return join(alts, " | ");
    };
    const std::string body = continuations(0, 0);
    // The empty name is matched unless it is declared.
    return "[\"] " + (trie.nodes[0].pattern_id < 0 ? optional(body) : "( " + body + " )") + " [\"]";
}

// ---- allOf ----

namespace {

// A pattern that matches what `pattern` matches within the length bounds (in
// characters; max_len -1 for none): a pattern whose items are single
// characters (a literal, an escape, a class or the dot), each with its count,
// at most one of them repeated a varying number of times, gets that item's
// count narrowed. "!" when no length fits, "" for any other pattern.
std::string pattern_within_lengths(const std::string& pattern, int32_t min_len, int32_t max_len) {
    if (pattern.size() < 2 || pattern.front() != '^' || pattern.back() != '$') return "";
    const std::string body = pattern.substr(1, pattern.size() - 2);
    struct item {
        std::string atom;
        int64_t lo = 1, hi = 1;  // hi -1: unbounded
    };
    std::vector<item> items;
    auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    // \uD800 to \uDFFF: half of a pair, one character in two escapes or two classes
    auto surrogate_at = [&](size_t i) {
        return i + 3 < body.size() && body[i + 1] == 'u' && (body[i + 2] == 'd' || body[i + 2] == 'D') &&
               std::strchr("89abcdefABCDEF", body[i + 3]) != nullptr;
    };
    for (size_t i = 0; i < body.size();) {
        const char c = body[i];
        item it;
        if (c == '[') {
            const size_t start = i++;
            if (i < body.size() && body[i] == '^') i++;
            while (i < body.size() && body[i] != ']') {
                if (body[i] == '\\' && surrogate_at(i)) return "";
                i += body[i] == '\\' ? 2 : 1;
            }
            if (i >= body.size()) return "";
            it.atom = body.substr(start, ++i - start);
        } else if (c == '\\') {
            if (i + 1 >= body.size()) return "";
            const char k = body[i + 1];
            const size_t n = k == 'x' ? 4 : k == 'u' ? 6 : k == 'U' ? 10 : 2;
            if (i + n > body.size()) return "";
            for (size_t d = 2; d < n; d++) {
                if (!is_hex(body[i + d])) return "";
            }
            if (k == 'u' && surrogate_at(i)) return "";
            if (std::strchr("dDwWsSbB", k) != nullptr) return "";
            it.atom = body.substr(i, n);
            i += n;
        } else if (std::strchr("()|{}*+?^$]", c) != nullptr) {
            return "";
        } else {
            const unsigned char lead = static_cast<unsigned char>(c);
            const size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            it.atom = body.substr(i, n);
            i += n;
        }
        if (i < body.size() && (body[i] == '*' || body[i] == '+' || body[i] == '?')) {
            it.lo = body[i] == '+' ? 1 : 0;
            it.hi = body[i] == '?' ? 1 : -1;
            i++;
        } else if (i < body.size() && body[i] == '{') {
            const size_t close = body.find('}', i);
            if (close == std::string::npos) return "";
            const std::string inside = body.substr(i + 1, close - i - 1);
            const size_t comma = inside.find(',');
            auto number = [](const std::string& t, int64_t& out) {
                if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) return false;
                out = std::stoll(t);
                return true;
            };
            if (comma == std::string::npos) {
                if (!number(inside, it.lo)) return "";
                it.hi = it.lo;
            } else {
                const std::string a = inside.substr(0, comma);
                const std::string b = inside.substr(comma + 1);
                it.lo = 0;
                if (!a.empty() && !number(a, it.lo)) return "";
                if (!b.empty() && !number(b, it.hi)) return "";
                if (b.empty()) it.hi = -1;
                if (it.hi >= 0 && it.hi < it.lo) return "";
            }
            i = close + 1;
        }
        items.push_back(it);
    }
    size_t varying = items.size();
    int64_t fixed = 0;  // the characters of the other items
    for (size_t k = 0; k < items.size(); k++) {
        if (items[k].lo == items[k].hi) {
            fixed += items[k].lo;
        } else if (varying == items.size()) {
            varying = k;
        } else {
            return "";
        }
    }
    const int64_t max_total = max_len < 0 ? -1 : max_len;
    if (max_total >= 0 && fixed > max_total) return "!";
    if (varying == items.size()) {
        const bool fits = fixed >= min_len && (max_total < 0 || fixed <= max_total);
        return fits ? pattern : "!";
    }
    item& v = items[varying];
    int64_t lo = std::max<int64_t>(v.lo, min_len - fixed);
    int64_t hi = v.hi;
    if (max_total >= 0) hi = hi < 0 ? max_total - fixed : std::min(hi, max_total - fixed);
    if (hi >= 0 && hi < lo) return "!";
    std::string out = "^";
    for (size_t k = 0; k < items.size(); k++) {
        out += items[k].atom;
        if (k == varying) {
            out += "{" + std::to_string(lo) + "," + (hi < 0 ? std::string() : std::to_string(hi)) + "}";
        } else if (items[k].lo != 1) {
            out += "{" + std::to_string(items[k].lo) + "}";
        }
    }
    return out + "$";
}

// The fewest and most characters a string the pattern matches has (hi -1:
// no limit); false for a pattern outside the subset patterns are read in, or
// one with surrogate escapes, whose characters are not counted here.
bool pattern_length_range(const std::string& pattern, int64_t& lo, int64_t& hi) {
    if (pattern.size() < 2 || pattern.front() != '^' || pattern.back() != '$') return false;
    const std::string body = pattern.substr(1, pattern.size() - 2);
    size_t i = 0;
    const int64_t cap = INT32_MAX;  // counts past any length bound
    auto add = [&](int64_t a, int64_t b) { return a < 0 || b < 0 ? -1 : std::min(cap, a + b); };
    auto times = [&](int64_t a, int64_t n) { return a < 0 || n < 0 ? (a == 0 || n == 0 ? 0 : -1) : std::min(cap, a * n); };
    std::function<bool(int64_t&, int64_t&, int32_t)> alternation;
    auto count = [&](int64_t& n) {
        const size_t start = i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9' && i - start < 9) i++;
        if (i == start || (i < body.size() && body[i] >= '0' && body[i] <= '9')) return false;
        n = std::stoll(body.substr(start, i - start));
        return true;
    };
    // one atom and its quantifier
    auto atom = [&](int64_t& a_lo, int64_t& a_hi, int32_t depth) {
        const char c = body[i];
        if (c == '(') {
            i++;
            if (i < body.size() && body[i] == '?') {
                if (i + 1 >= body.size() || body[i + 1] != ':') return false;
                i += 2;
            }
            if (!alternation(a_lo, a_hi, depth + 1) || i >= body.size() || body[i] != ')') return false;
            i++;
        } else if (c == '[') {
            for (i++; i < body.size() && body[i] != ']'; i++) {
                if (body[i] == '\\') {
                    if (i + 1 >= body.size() || body[i + 1] == 'u' || body[i + 1] == 'U') return false;
                    i++;
                }
            }
            if (i >= body.size()) return false;
            i++;
            a_lo = a_hi = 1;
        } else if (c == '\\') {
            if (i + 1 >= body.size()) return false;
            const char k = body[i + 1];
            if (k == 'u' || k == 'U' || std::strchr("dDwWsSbB", k) != nullptr) return false;
            i += k == 'x' ? 4 : 2;
            if (i > body.size()) return false;
            a_lo = a_hi = 1;
        } else if (std::strchr(")|{}*+?^$]", c) != nullptr) {
            return false;
        } else {
            const unsigned char lead = static_cast<unsigned char>(c);
            i += lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            a_lo = a_hi = 1;
        }
        if (i < body.size() && (body[i] == '*' || body[i] == '+' || body[i] == '?')) {
            if (body[i] == '*') a_lo = 0;
            if (body[i] != '?') a_hi = a_hi == 0 ? 0 : -1;
            if (body[i] == '?') a_lo = 0;
            i++;
        } else if (i < body.size() && body[i] == '{') {
            i++;
            int64_t m = 0, n = -1;
            if (i < body.size() && body[i] != ',' && !count(m)) return false;
            if (i < body.size() && body[i] == ',') {
                i++;
                if (i < body.size() && body[i] != '}' && !count(n)) return false;
            } else {
                n = m;
            }
            if (i >= body.size() || body[i] != '}' || (n >= 0 && n < m)) return false;
            i++;
            a_lo = times(a_lo, m);
            a_hi = times(a_hi, n);
        }
        return true;
    };
    alternation = [&](int64_t& a_lo, int64_t& a_hi, int32_t depth) {
        if (depth > COMMON_CHAT_SCHEMA_MAX_DEPTH) return false;
        a_lo = -1;
        a_hi = 0;
        for (;;) {
            int64_t s_lo = 0, s_hi = 0;
            while (i < body.size() && body[i] != '|' && body[i] != ')') {
                int64_t x_lo = 0, x_hi = 0;
                if (!atom(x_lo, x_hi, depth)) return false;
                s_lo = add(s_lo, x_lo);
                s_hi = add(s_hi, x_hi);
            }
            a_lo = a_lo < 0 ? s_lo : std::min(a_lo, s_lo);
            a_hi = a_hi < 0 || s_hi < 0 ? -1 : std::max(a_hi, s_hi);
            if (i >= body.size() || body[i] != '|') return true;
            i++;
        }
    };
    return alternation(lo, hi, 0) && i == body.size();
}

// The JSON types the node admits, integers and other numbers taken together
// (an integer constant may be written 1.0).
uint32_t types_of(const common_chat_schema& n) {
    const uint32_t t = common_chat_schema_type_mask(n);
    return (t & 12u) != 0 ? t | 12u : t;
}

// Whether the value is one the node admits: 1 yes, 0 no, -1 not known here.
// budget bounds the nodes looked at: references that branch back into
// themselves would otherwise be walked once for every path through them.
int value_fits(const common_json& v, const common_chat_schema& n, int32_t depth, int64_t& budget) {
    if (depth >= COMMON_CHAT_SCHEMA_MAX_DEPTH || --budget < 0) return -1;
    switch (n.kind()) {
        case COMMON_CHAT_SCHEMA_REF: {
            const common_chat_schema* target = static_cast<const common_chat_schema_ref&>(n).target;
            return target == nullptr ? -1 : value_fits(v, *target, depth + 1, budget);
        }
        case COMMON_CHAT_SCHEMA_ANY_OF: {
            // one alternative that admits it is enough; one that cannot be judged leaves it open
            int result = 0;
            for (const auto& alt : static_cast<const common_chat_schema_any_of&>(n).schemas) {
                const int fits = value_fits(v, *alt, depth + 1, budget);
                if (fits > 0) return 1;
                if (fits < 0) result = -1;
            }
            return result;
        }
        case COMMON_CHAT_SCHEMA_ALL_OF: {
            int result = 1;
            for (const auto& part : static_cast<const common_chat_schema_all_of&>(n).schemas) {
                const int fits = value_fits(v, *part, depth + 1, budget);
                if (fits == 0) return 0;
                if (fits < 0) result = -1;
            }
            return result;
        }
        case COMMON_CHAT_SCHEMA_ANY: return 1;
        case COMMON_CHAT_SCHEMA_NULL: return v.is_null() ? 1 : 0;
        case COMMON_CHAT_SCHEMA_BOOLEAN: return v.is_boolean() ? 1 : 0;
        case COMMON_CHAT_SCHEMA_NUMBER: return v.is_number() ? 1 : 0;
        case COMMON_CHAT_SCHEMA_INTEGER: {
            if (!v.is_number_integer()) return v.is_number() ? -1 : 0;
            const auto& i = static_cast<const common_chat_schema_integer&>(n);
            // the reader keeps every integer from 0 up as unsigned; past the
            // signed range it is above any maximum but the largest, which
            // stands for none
            const int64_t x = v.get_int64();
            if (v.is_number_unsigned() && x < 0) return i.maximum == INT64_MAX ? 1 : 0;
            return x >= i.minimum && x <= i.maximum ? 1 : 0;
        }
        case COMMON_CHAT_SCHEMA_STRING: {
            if (!v.is_string()) return 0;
            const auto& str = static_cast<const common_chat_schema_string&>(n);
            if (!str.pattern.empty() || str.format != common_chat_schema_format::none) return -1;
            int64_t length = 0;  // in code points
            for (char c : v.get_string()) length += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            return length >= str.min_length && (str.max_length < 0 || length <= str.max_length) ? 1 : 0;
        }
        case COMMON_CHAT_SCHEMA_CONST: return v == static_cast<const common_chat_schema_const&>(n).value ? 1 : 0;
        case COMMON_CHAT_SCHEMA_OBJECT: return v.is_object() ? -1 : 0;
        case COMMON_CHAT_SCHEMA_ENUM:
            for (const common_json& e : static_cast<const common_chat_schema_enum&>(n).values) {
                if (v == e) return 1;
            }
            return 0;
        default: return -1;
    }
}

int value_fits(const common_json& v, const common_chat_schema& n) {
    int64_t budget = 1 << 16;
    return value_fits(v, n, 0, budget);
}

}  // namespace

std::string common_chat_schema_converter::visit_all_of(const common_chat_schema_all_of& node, const std::string& name,
                                                       const std::string& rule_name) {
    // a member that several parts declare is an allOf of its declarations
    std::vector<const common_chat_schema*> parts;
    auto merged_member = merged_parts_.find(&node);
    if (merged_member != merged_parts_.end()) {
        parts = merged_member->second;
    } else {
        for (const common_chat_schema_ptr& p : node.schemas) parts.push_back(p.get());
    }
    if (parts.size() == 1 && parts[0]->kind() == COMMON_CHAT_SCHEMA_ANY_OF) {
        return visit(*parts[0], name);
    }
    // an allOf of one reference (how a described field refers to a model) is
    // that reference's rule, converted once for all its uses
    if (parts.size() == 1 && parts[0]->kind() == COMMON_CHAT_SCHEMA_REF &&
        static_cast<const common_chat_schema_ref&>(*parts[0]).target != nullptr) {
        return visit(*parts[0], name);
    }
    // the same parts, met again through another reference, give the same rule
    auto known = all_of_rules_.find(parts);
    if (known != all_of_rules_.end()) {
        return name.empty() ? add_rule(rule_name, known->second) : known->second;
    }
    const std::string result = merge_all_of(parts, node.location, name, rule_name);
    if (!result.empty()) all_of_rules_.emplace(parts, result);
    return result;
}

std::string common_chat_schema_converter::alternative_parts_text() {
    return "allOf alternatives of the schema reach more than " + std::to_string(k_alternative_parts) +
           " parts in all, which are not merged";
}

void common_chat_schema_converter::refuse_merge(const std::string& location, const std::string& text, bool no_value) {
    errors_.push_back("JSON schema error at " + location + ": " + text);
    if (no_value) merge_found_no_value_ = true;
}

std::string common_chat_schema_converter::visit_bounded_pattern(const common_chat_schema_string& node,
                                                                const std::string& rule_name) {
    const std::string& pattern = node.pattern;
    const std::string bounds = "minLength " + std::to_string(node.min_length) +
                               (node.max_length >= 0 ? ", maxLength " + std::to_string(node.max_length) : "");
    if (node.max_length >= 0 && node.min_length > node.max_length) {
        errors_.push_back("string length range is empty: minLength " + std::to_string(node.min_length) +
                          " is above maxLength " + std::to_string(node.max_length));
        return "";
    }
    int64_t lo = 0, hi = -1;
    const bool counted = pattern_length_range(pattern, lo, hi);
    // bounds the pattern meets anyway change nothing (the counts take an
    // escape in a class for one character, read or not)
    if (counted && lo >= node.min_length && (node.max_length < 0 || (hi >= 0 && hi <= node.max_length))) {
        return visit_pattern(pattern, rule_name, &node);
    }
    const std::string bounded = pattern_within_lengths(pattern, node.min_length, node.max_length);
    if (bounded == "!" || (counted && ((hi >= 0 && hi < node.min_length) ||
                                       (node.max_length >= 0 && lo > node.max_length)))) {
        errors_.push_back("pattern " + pattern + " matches no string of the length bounds (" + bounds + ")");
        return "";
    }
    if (!bounded.empty()) return visit_pattern(bounded, rule_name, &node);
    // a pattern the converter does not read is accepted as any string of the bounds
    const std::map<std::string, std::string> saved = rules_;
    const size_t warned = warnings_.size();
    visit_pattern(pattern, rule_name);
    rules_ = saved;
    if (warnings_.size() > warned) {
        common_chat_schema_string lengths;
        lengths.min_length = node.min_length;
        lengths.max_length = node.max_length;
        return visit(lengths, rule_name == "root" ? std::string() : rule_name);
    }
    if (errors_.empty() || errors_.back().compare(0, 16, "Invalid pattern ") != 0) {
        errors_.push_back("pattern " + pattern + " cannot be bounded by " + bounds +
                          ": only patterns of single characters with at most one repeated are bounded");
    }
    return "";
}

std::string common_chat_schema_converter::merge_alternatives(
    const std::vector<const common_chat_schema*>& parts, const std::vector<std::vector<const common_chat_schema*>>& choices,
    const std::string& location, const std::string& name, const std::string& rule_name) {
    constexpr size_t k_max_combinations = 64;
    size_t combinations = 1;
    for (const auto& c : choices) {
        combinations *= c.size();
        if (combinations > k_max_combinations) {
            refuse_merge(location,
                         "allOf has more than " + std::to_string(k_max_combinations) +
                             " combinations of alternatives, which are not merged",
                         false);
            return "";
        }
    }
    if (alternative_merges_left_ < static_cast<int64_t>(combinations)) {
        refuse_merge(location,
                     "allOf alternatives of the schema make more than " + std::to_string(k_alternative_merges) +
                         " combinations, which are not merged",
                     false);
        return "";
    }
    // each combination reaches at least its own parts
    const int64_t parts_merged = static_cast<int64_t>(combinations) * static_cast<int64_t>(parts.size() + choices.size());
    if (alternative_parts_left_ < parts_merged) {
        refuse_merge(location, alternative_parts_text(), false);
        return "";
    }
    alternative_merges_left_ -= static_cast<int64_t>(combinations);
    struct counting_scope {
        int32_t& level;
        explicit counting_scope(int32_t& l) : level(l) { level++; }
        ~counting_scope() { level--; }
    } counting(alternatives_open_);
    std::vector<std::string> kept;
    bool refused = false;
    std::vector<size_t> at(choices.size(), 0);
    for (size_t k = 0; k < combinations; k++) {
        std::vector<const common_chat_schema*> combined = parts;
        for (size_t c = 0; c < choices.size(); c++) combined.push_back(choices[c][at[c]]);
        for (size_t c = choices.size(); c-- > 0;) {
            if (++at[c] < choices[c].size()) break;
            at[c] = 0;
        }
        uint32_t types = 127;
        for (const common_chat_schema* p : combined) types &= types_of(*p);
        if (types == 0) continue;  // alternatives of different types
        auto node = std::make_unique<common_chat_schema_all_of>();
        node->location = location;
        merged_parts_[node.get()] = combined;
        const common_chat_schema& merged = *node;
        merged_nodes_.push_back(std::move(node));
        const size_t errors_before = errors_.size();
        merge_found_no_value_ = false;
        const std::string ref =
            visit(merged, name.empty() ? "alternative-" + std::to_string(kept.size())
                                       : name + "-" + std::to_string(kept.size()));
        if (!ref.empty()) {
            kept.push_back(ref);
        } else if (merge_found_no_value_) {
            errors_.resize(errors_before);  // a combination no value meets is left out
        } else {
            refused = true;  // one combination that cannot be merged refuses them all
            break;
        }
    }
    merge_found_no_value_ = false;
    if (refused) return "";
    if (kept.empty()) {
        refuse_merge(location, "allOf parts have no value in common: no alternative meets the other parts", true);
        return "";
    }
    return add_rule(rule_name, join(kept, " | "));
}

std::string common_chat_schema_converter::merge_all_of(const std::vector<const common_chat_schema*>& parts,
                                                       const std::string& location, const std::string& name,
                                                       const std::string& rule_name) {
    property_list properties;
    std::vector<bool> declared_by_required;  // for each of properties: from a part outside anyOf
    std::set<std::string> required;
    std::vector<const common_chat_schema*> others;
    bool constrained = false;  // a part other than "any" was seen
    std::map<std::string, common_json> enum_values;  // literal text -> its value

    // Enumerated values are counted by unit: a part outside anyOf, each
    // alternative of a part that is an anyOf taken together, and each part
    // of a nested allOf. A unit counts each of its values once, however many
    // alternatives spell it (a type list beside an enumeration repeats it in
    // every branch).
    struct unit_state {
        std::set<std::string> values;                 // texts of its enumerated values
        std::vector<const common_chat_schema*> open;  // alternatives that admit values not enumerated
        bool has_enum = false;
        bool admits_all = false;  // an alternative admits every value: the unit narrows nothing
        const common_chat_schema* source = nullptr;  // the anyOf of a part that is one
    };
    unit_state unit;
    // the allOf of alternatives' objects that the unit has read, each read once
    std::set<const common_chat_schema*> alternative_all_of;
    std::map<std::string, size_t> enum_counts;  // over the closed units
    size_t closed_units = 0;                    // units whose every alternative is an enumeration
    std::vector<unit_state> open_units;         // units of alternatives that are not all enumerations
    auto finish_unit = [&] {
        if (!unit.admits_all && unit.has_enum && unit.open.empty()) {
            closed_units += 1;
            for (const std::string& v : unit.values) enum_counts[v] += 1;
        } else if (!unit.admits_all && !unit.open.empty()) {
            open_units.push_back(unit);
        }
        unit = unit_state();
        alternative_all_of.clear();
    };
    std::vector<const common_chat_schema*> object_parts;  // objects outside anyOf, members or not
    // objects beside allOf that allow no other members, and the names the parts list in "required"
    std::vector<const common_chat_schema_object*> closed_carriers;
    std::set<std::string> listed_required;
    // names that parts require without declaring them, and those parts
    std::vector<std::string> required_only;
    std::vector<const common_chat_schema*> requiring_parts;
    bool nested_all_of = false;                           // a part is itself an allOf
    bool flatten = false;                                 // whether such parts are merged with the others

    // The references followed to reach the parts: while the parts are
    // converted below, a part that leads back to one of them is a cycle.
    std::unordered_map<std::string, int32_t> followed;
    std::vector<std::string> chain;  // references on the way to the current part
    // Each allOf is walked once, so the parts a merge reaches grow with the
    // schema; the bound keeps a walk that goes wrong from taking the memory.
    int64_t parts_left = 0;
    std::function<void(const common_chat_schema_all_of&, int32_t)> add_parts;
    std::function<void(const common_chat_schema&, bool, int32_t)> add_component = [&](const common_chat_schema& n,
                                                                                       bool is_required,
                                                                                       int32_t depth) {
        if (depth >= COMMON_CHAT_SCHEMA_MAX_DEPTH) throw_nesting();
        if (--parts_left < 0) {
            throw std::invalid_argument("allOf reaches more than " + std::to_string(k_merge_parts_max) +
                                        " parts to merge");
        }
        if (alternatives_open_ > 0 && --alternative_parts_left_ < 0) {
            throw std::invalid_argument("JSON schema conversion failed:\nJSON schema error at " + location + ": " +
                                        alternative_parts_text());
        }
        switch (n.kind()) {
            case COMMON_CHAT_SCHEMA_REF: {
                const auto& r = static_cast<const common_chat_schema_ref&>(n);
                if (r.target == nullptr) return;
                if (std::find(chain.begin(), chain.end(), r.ref) != chain.end() || refers_to_itself(r.ref)) {
                    refuse_cycle(r.ref);
                    return;
                }
                followed.emplace(r.ref, containers_);
                chain.push_back(r.ref);
                add_component(*r.target, is_required, depth + 1);
                chain.pop_back();
                return;
            }
            case COMMON_CHAT_SCHEMA_OBJECT: {
                constrained = true;
                const auto& o = static_cast<const common_chat_schema_object&>(n);
                // an object written with allOf beside its members keeps its
                // own required flags; the members of a part are all required
                const bool carrier = is_required && o.all_of != nullptr;
                (is_required ? object_parts : unit.open).push_back(&n);
                for (const common_chat_schema_property& p : o.properties) {
                    properties.emplace_back(p.name, p.schema.get());
                    declared_by_required.push_back(is_required);
                    if (is_required && (!carrier || p.required)) required.insert(p.name);
                    if (is_required && p.required) listed_required.insert(p.name);
                }
                if (is_required) {
                    required_only.insert(required_only.end(), o.required_undeclared.begin(), o.required_undeclared.end());
                }
                if (carrier && o.additional_false) closed_carriers.push_back(&o);
                if (carrier) {
                    add_parts(static_cast<const common_chat_schema_all_of&>(*o.all_of), depth);
                } else if (o.all_of != nullptr && alternative_all_of.insert(o.all_of.get()).second) {
                    // an alternative's own allOf declares members of that alternative
                    for (const auto& part : static_cast<const common_chat_schema_all_of&>(*o.all_of).schemas) {
                        add_component(*part, false, depth + 1);
                    }
                }
                return;
            }
            case COMMON_CHAT_SCHEMA_ENUM:
                constrained = true;
                unit.has_enum = true;
                for (const common_json& v : static_cast<const common_chat_schema_enum&>(n).values) {
                    const std::string text = generate_constant_rule(v);
                    unit.values.insert(text);
                    enum_values.emplace(text, v);
                }
                return;
            case COMMON_CHAT_SCHEMA_ANY: {
                const auto& required_names = static_cast<const common_chat_schema_any&>(n).required;
                if (!is_required) {
                    unit.admits_all = true;
                } else if (!required_names.empty()) {
                    required_only.insert(required_only.end(), required_names.begin(), required_names.end());
                    requiring_parts.push_back(&n);
                }
                return;
            }
            case COMMON_CHAT_SCHEMA_ANY_OF:
                if (is_required) {
                    // a part of alternatives, written in place or reached
                    // through a reference, is read as if written in place:
                    // an alternative may lead back to the reference
                    unit.source = &n;
                    std::vector<std::string> outer;
                    outer.swap(chain);
                    for (const auto& alt : static_cast<const common_chat_schema_any_of&>(n).schemas) {
                        add_component(*alt, false, depth);
                    }
                    chain.swap(outer);
                } else {
                    constrained = true;
                    unit.open.push_back(&n);
                }
                return;
            case COMMON_CHAT_SCHEMA_ALL_OF:
                constrained = true;
                if (is_required && flatten) {
                    add_parts(static_cast<const common_chat_schema_all_of&>(n), depth);
                } else if (is_required) {
                    nested_all_of = true;
                    others.push_back(&n);
                } else {
                    unit.open.push_back(&n);
                }
                return;
            default:
                constrained = true;
                if (is_required) {
                    others.push_back(&n);
                } else {
                    unit.open.push_back(&n);
                }
                return;
        }
    };
    // The parts of an allOf inside the merge, each a unit of its own. An
    // allOf reached again (two parts refer to one model) adds nothing more:
    // walking it once for every path to it grows with the paths, not the schema.
    std::set<const common_chat_schema_all_of*> flattened;
    add_parts = [&](const common_chat_schema_all_of& n, int32_t depth) {
        if (!flattened.insert(&n).second) return;
        for (const common_chat_schema_ptr& p : n.schemas) {
            finish_unit();
            add_component(*p, true, depth + 1);
            finish_unit();
        }
    };
    auto collect = [&] {
        properties.clear();
        declared_by_required.clear();
        required.clear();
        others.clear();
        object_parts.clear();
        closed_carriers.clear();
        listed_required.clear();
        constrained = false;
        enum_values.clear();
        unit = unit_state();
        alternative_all_of.clear();
        enum_counts.clear();
        closed_units = 0;
        open_units.clear();
        followed.clear();
        flattened.clear();
        parts_left = k_merge_parts_max;
        required_only.clear();
        requiring_parts.clear();
        for (const common_chat_schema* component : parts) {
            add_component(*component, true, 0);
            finish_unit();
        }
    };
    auto has_enum = [&] {
        bool any = closed_units > 0;
        for (const unit_state& u : open_units) any = any || u.has_enum;
        return any;
    };
    collect();
    // A part that is an allOf is merged with the others; beside nothing
    // else that constrains the values, it is converted as it stands.
    if (nested_all_of) {
        std::set<const common_chat_schema*> distinct(others.begin(), others.end());
        if (!properties.empty() || has_enum() || !open_units.empty() || distinct.size() > 1) {
            flatten = true;
            collect();
        }
    }

    struct followed_scope {
        std::unordered_map<std::string, int32_t>& active;
        std::vector<std::string> added;
        ~followed_scope() {
            for (const std::string& r : added) active.erase(r);
        }
    } marked{refs_followed_, {}};
    for (const auto& f : followed) {
        if (refs_followed_.emplace(f.first, f.second).second) marked.added.push_back(f.first);
    }

    // The values a set of constants keeps when every other part must admit
    // them too; false when some part cannot be judged here.
    auto narrow = [&](std::vector<std::pair<std::string, const common_json*>> values, std::string& body) {
        std::vector<const common_chat_schema*> judged = others;
        judged.insert(judged.end(), object_parts.begin(), object_parts.end());
        for (const common_chat_schema* o : judged) {
            std::vector<std::pair<std::string, const common_json*>> kept;
            for (const auto& v : values) {
                const int fits = value_fits(*v.second, *o);
                if (fits < 0) return false;
                if (fits > 0) kept.push_back(v);
            }
            values = kept;
        }
        // a unit of alternatives admits its own values and those another alternative admits
        for (const unit_state& u : open_units) {
            std::vector<std::pair<std::string, const common_json*>> kept;
            for (const auto& v : values) {
                int fits = u.values.count(v.first) > 0 ? 1 : 0;
                for (size_t k = 0; fits <= 0 && k < u.open.size(); k++) {
                    const int f = value_fits(*v.second, *u.open[k]);
                    fits = f > 0 ? 1 : std::min(fits, f);
                }
                if (fits < 0) return false;
                if (fits > 0) kept.push_back(v);
            }
            values = kept;
        }
        std::vector<std::string> texts;
        for (const auto& v : values) texts.push_back(v.first);
        body = texts.empty() ? std::string() : "(" + join(texts, " | ") + ")";
        return true;
    };
    // The first constant among parts that every other part can be judged
    // against, visited into *out (refused when no value is left); false when
    // no constant can be judged.
    auto visit_judged_constant = [&](const std::vector<const common_chat_schema*>& list, std::string* out) {
        for (const common_chat_schema* o : list) {
            if (o->kind() != COMMON_CHAT_SCHEMA_CONST) continue;
            const common_json& value = static_cast<const common_chat_schema_const&>(*o).value;
            std::string body;
            if (!narrow({{generate_constant_rule(value), &value}}, body)) continue;
            if (body.empty()) {
                refuse_merge(location, "allOf parts have no value in common", true);
                *out = "";
            } else {
                *out = visit(*o, name);
            }
            return true;
        }
        return false;
    };
    if (has_enum()) {
        if (properties.empty() && closed_units > 0) {
            std::vector<std::pair<std::string, const common_json*>> values;
            for (const auto& e : enum_counts) {
                if (e.second == closed_units) values.emplace_back(e.first, &enum_values.at(e.first));
            }
            std::string body;
            if (narrow(values, body)) {
                if (body.empty()) {
                    refuse_merge(location, "allOf enumerations have no value in common", true);
                    return "";
                }
                return add_rule(rule_name, body);
            }
        }
        refuse_merge(location, "allOf combines enumerations with other schemas, which cannot be merged", false);
        return "";
    }
    // The JSON types every part outside anyOf admits (integers and other
    // numbers taken together), and for each part of alternatives those of
    // its alternatives that admit one of them.
    uint32_t types = 127;
    uint32_t exact_types = 127;  // integers and other numbers apart
    for (const auto* list : {&others, &object_parts}) {
        for (const common_chat_schema* o : *list) {
            types &= types_of(*o);
            exact_types &= common_chat_schema_type_mask(*o);
        }
    }
    // members that only alternatives of other types declare leave them out
    const bool object_merge = !properties.empty() && (types & 64u) != 0;
    if (object_merge) types &= 64u;
    if (types == 0) {
        refuse_merge(location, "allOf parts have no value in common: they admit no type in common", true);
        return "";
    }
    // An alternative that admits every value the parts outside anyOf admit
    // narrows nothing: one of a type alone, or one whose integer range or
    // string lengths hold all theirs.
    int64_t int_lo = INT64_MIN, int_hi = INT64_MAX;
    int64_t len_lo = 0, len_hi = -1;
    for (const common_chat_schema* o : others) {
        if (o->kind() == COMMON_CHAT_SCHEMA_INTEGER) {
            const auto& i = static_cast<const common_chat_schema_integer&>(*o);
            int_lo = std::max(int_lo, i.minimum);
            int_hi = std::min(int_hi, i.maximum);
        } else if (o->kind() == COMMON_CHAT_SCHEMA_STRING) {
            const auto& str = static_cast<const common_chat_schema_string&>(*o);
            len_lo = std::max<int64_t>(len_lo, str.min_length);
            if (str.max_length >= 0) len_hi = len_hi < 0 ? str.max_length : std::min<int64_t>(len_hi, str.max_length);
        }
    }
    auto implied_by_parts = [&](const common_chat_schema& n) {
        switch (n.kind()) {
            case COMMON_CHAT_SCHEMA_NULL: return (exact_types & ~1u) == 0;
            case COMMON_CHAT_SCHEMA_BOOLEAN: return (exact_types & ~2u) == 0;
            case COMMON_CHAT_SCHEMA_NUMBER: return (exact_types & ~12u) == 0;
            case COMMON_CHAT_SCHEMA_INTEGER: {
                const auto& i = static_cast<const common_chat_schema_integer&>(n);
                return (exact_types & ~8u) == 0 && i.minimum <= int_lo && i.maximum >= int_hi;
            }
            case COMMON_CHAT_SCHEMA_STRING: {
                const auto& str = static_cast<const common_chat_schema_string&>(n);
                return (exact_types & ~16u) == 0 && str.pattern.empty() && str.format == common_chat_schema_format::none &&
                       str.min_length <= len_lo && (str.max_length < 0 || (len_hi >= 0 && len_hi <= str.max_length));
            }
            default: return false;
        }
    };
    std::vector<std::vector<const common_chat_schema*>> choices;
    const common_chat_schema* only_source = nullptr;  // the one part of alternatives, when it is the only part
    {
        std::set<std::vector<const common_chat_schema*>> seen;
        for (const unit_state& u : open_units) {
            if (!seen.insert(u.open).second) continue;  // the same part reached twice
            std::vector<const common_chat_schema*> kept;
            bool implied = false;
            for (const common_chat_schema* alt : u.open) {
                if ((types_of(*alt) & types) == 0) continue;
                implied = implied || implied_by_parts(*alt);
                kept.push_back(alt);
            }
            if (kept.empty()) {
                refuse_merge(location, "allOf parts have no value in common: no alternative admits a type the other parts admit",
                             true);
                return "";
            }
            if (implied) continue;
            choices.push_back(kept);
            only_source = kept.size() == u.open.size() ? u.source : nullptr;
        }
    }
    if (object_merge) {
        if (!others.empty()) {
            refuse_merge(location, "allOf combines objects with other types, which cannot be merged", false);
            return "";
        }
        // One member for each name, in the order of first declaration. The
        // parts outside anyOf all hold, so their declarations merge; one of an
        // anyOf alternative holds only when that alternative is taken, so it
        // counts only for a member no other part declares, as one of its
        // choices.
        property_list members;
        std::vector<std::vector<const common_chat_schema*>> declarations;  // by parts outside anyOf
        std::vector<std::vector<const common_chat_schema*>> alternatives;  // by anyOf alternatives
        std::unordered_map<std::string, size_t> index_of;
        for (size_t k = 0; k < properties.size(); k++) {
            const auto& p = properties[k];
            auto at = index_of.emplace(p.first, members.size());
            if (at.second) {
                members.push_back(p);
                declarations.emplace_back();
                alternatives.emplace_back();
            }
            auto& list = (declared_by_required[k] ? declarations : alternatives)[at.first->second];
            if (std::find(list.begin(), list.end(), p.second) == list.end()) list.push_back(p.second);
        }
        // an object that allows no other members keeps out the members only
        // the parts beside it declare
        for (const common_chat_schema_object* c : closed_carriers) {
            property_list kept;
            std::vector<std::vector<const common_chat_schema*>> kept_declarations, kept_alternatives;
            for (size_t i = 0; i < members.size(); i++) {
                const std::string& member = members[i].first;
                const bool own = std::any_of(c->properties.begin(), c->properties.end(),
                                             [&](const common_chat_schema_property& p) { return p.name == member; });
                if (own) {
                    kept.push_back(members[i]);
                    kept_declarations.push_back(declarations[i]);
                    kept_alternatives.push_back(alternatives[i]);
                } else if (listed_required.count(member) > 0 ||
                           std::find(required_only.begin(), required_only.end(), member) != required_only.end()) {
                    refuse_merge(location,
                                 "allOf requires the member \"" + member +
                                     "\", which \"additionalProperties\": false beside it does not allow",
                                 false);
                    return "";
                } else {
                    required.erase(member);
                }
            }
            members = kept;
            declarations = kept_declarations;
            alternatives = kept_alternatives;
        }
        // a part that only requires members makes those declared elsewhere required
        for (const std::string& member : required_only) {
            if (index_of.count(member) == 0) {
                refuse_merge(location, "allOf requires the member \"" + member + "\", which no part declares", false);
                return "";
            }
            required.insert(member);
        }
        for (size_t i = 0; i < members.size(); i++) {
            const bool all_hold = !declarations[i].empty();
            const auto& list = all_hold ? declarations[i] : alternatives[i];
            if (list.size() < 2) {
                members[i].second = list[0];
                continue;
            }
            std::unique_ptr<common_chat_schema> merged;
            if (all_hold) {
                merged.reset(new common_chat_schema_all_of());
            } else {
                merged.reset(new common_chat_schema_any_of());
            }
            if (all_hold) {
                static_cast<common_chat_schema_all_of&>(*merged).location =
                    location + ", member \"" + members[i].first + "\"";
            }
            merged_parts_[merged.get()] = list;
            members[i].second = merged.get();
            merged_nodes_.push_back(std::move(merged));
        }
        return add_rule(rule_name, build_object_rule(members, required, name, nullptr));
    }
    // a constant is narrowed by every part below, its alternatives included
    const bool has_const = std::any_of(others.begin(), others.end(), [](const common_chat_schema* o) {
        return o->kind() == COMMON_CHAT_SCHEMA_CONST;
    });
    if (!choices.empty() && has_const) {
        std::string judged;
        if (visit_judged_constant(others, &judged)) return judged;
        refuse_merge(location, "allOf combines a constant with alternatives it cannot be judged against here", false);
        return "";
    }
    if (!choices.empty()) {
        if (others.empty() && object_parts.empty() && requiring_parts.empty() && choices.size() == 1 &&
            only_source != nullptr) {
            return visit(*only_source, name);
        }
        std::vector<const common_chat_schema*> beside;
        for (const auto* list : {&others, &object_parts, &requiring_parts}) {
            for (const common_chat_schema* o : *list) {
                if (std::find(beside.begin(), beside.end(), o) == beside.end()) beside.push_back(o);
            }
        }
        for (const common_chat_schema* o : object_parts) {
            if (static_cast<const common_chat_schema_object&>(*o).all_of != nullptr) {
                refuse_merge(location, "allOf combines alternatives with an object beside allOf, which cannot be merged",
                             false);
                return "";
            }
        }
        if (std::all_of(choices.begin(), choices.end(), [](const auto& c) { return c.size() == 1; })) {
            // one alternative holds: it is one more part
            for (const auto& c : choices) beside.push_back(c[0]);
            return merge_all_of(beside, location, name, rule_name);
        }
        return merge_alternatives(beside, choices, location, name, rule_name);
    }
    if (!others.empty()) {
        if (others.size() == 1) return visit(*others[0], name);
        int64_t lo = INT64_MIN;
        int64_t hi = INT64_MAX;
        bool integer_seen = false;
        bool all_numeric = true;
        for (const common_chat_schema* o : others) {
            if (o->kind() == COMMON_CHAT_SCHEMA_INTEGER) {
                const auto& i = static_cast<const common_chat_schema_integer&>(*o);
                lo = std::max(lo, i.minimum);
                hi = std::min(hi, i.maximum);
                integer_seen = true;
            } else if (o->kind() != COMMON_CHAT_SCHEMA_NUMBER) {
                all_numeric = false;
            }
        }
        if (!all_numeric) {
            // a constant narrowed by the other parts; strings with their
            // length bounds met together; the same schema reached twice
            std::vector<const common_chat_schema*> distinct;
            for (const common_chat_schema* o : others) {
                if (std::find(distinct.begin(), distinct.end(), o) == distinct.end()) distinct.push_back(o);
            }
            if (distinct.size() == 1) return visit(*distinct[0], name);
            std::string judged;
            if (visit_judged_constant(distinct, &judged)) return judged;
            bool all_strings = true;
            bool same_kind = true;
            common_chat_schema_string merged;
            merged.max_length = -1;
            const common_chat_schema_string* shaped = nullptr;  // the one part with a pattern or format
            bool mergeable = true;
            for (const common_chat_schema* o : distinct) {
                same_kind = same_kind && o->kind() == distinct[0]->kind();
                if (o->kind() != COMMON_CHAT_SCHEMA_STRING) {
                    all_strings = false;
                    continue;
                }
                const auto& str = static_cast<const common_chat_schema_string&>(*o);
                if (!str.pattern.empty() || str.format != common_chat_schema_format::none) {
                    mergeable = mergeable && shaped == nullptr;
                    shaped = &str;
                }
                merged.min_length = std::max(merged.min_length, str.min_length);
                if (str.max_length >= 0) {
                    merged.max_length = merged.max_length < 0 ? str.max_length : std::min(merged.max_length, str.max_length);
                }
            }
            if (all_strings && mergeable) {
                if (merged.max_length >= 0 && merged.min_length > merged.max_length) {
                    refuse_merge(location,
                                 "allOf parts have no value in common: minLength " + std::to_string(merged.min_length) +
                                     " is above maxLength " + std::to_string(merged.max_length),
                                 true);
                    return "";
                }
                if (shaped == nullptr) return visit(merged, name);
                if (shaped->min_length >= merged.min_length &&
                    (merged.max_length < 0 || (shaped->max_length >= 0 && shaped->max_length <= merged.max_length))) {
                    return visit(*shaped, name);
                }
                if (!shaped->pattern.empty()) {
                    // the bounds become the repetition limits of the pattern
                    common_chat_schema_string bounded;
                    bounded.pattern = pattern_within_lengths(shaped->pattern, merged.min_length, merged.max_length);
                    // beside a pattern the converter does not read they still hold
                    bounded.min_length = merged.min_length;
                    bounded.max_length = merged.max_length;
                    int64_t lo_chars = 0, hi_chars = -1;
                    const bool counted = pattern_length_range(shaped->pattern, lo_chars, hi_chars);
                    if (bounded.pattern == "!" ||
                        (counted && ((hi_chars >= 0 && hi_chars < merged.min_length) ||
                                     (merged.max_length >= 0 && lo_chars > merged.max_length)))) {
                        refuse_merge(location,
                                     "allOf parts have no value in common: pattern " + shaped->pattern +
                                         " matches no string of the length bounds",
                                     true);
                        return "";
                    }
                    if (bounded.pattern.empty() && counted && lo_chars >= merged.min_length &&
                        (merged.max_length < 0 || (hi_chars >= 0 && hi_chars <= merged.max_length))) {
                        bounded.pattern = shaped->pattern;  // the bounds hold for every string it matches
                    }
                    if (bounded.pattern.empty()) {
                        refuse_merge(location,
                                     "allOf combines the pattern " + shaped->pattern +
                                         " with length bounds, which cannot be merged: only patterns of single "
                                         "characters with at most one repeated are bounded",
                                     false);
                        return "";
                    }
                    return visit(bounded, name);
                }
            }
            if (same_kind && (distinct[0]->kind() == COMMON_CHAT_SCHEMA_BOOLEAN ||
                              distinct[0]->kind() == COMMON_CHAT_SCHEMA_NULL)) {
                return visit(*distinct[0], name);
            }
            refuse_merge(location, "allOf combines schemas that cannot be merged", false);
            return "";
        }
        if (hi < lo) {
            refuse_merge(location, "allOf has an empty numeric range", true);
            return "";
        }
        if (!integer_seen) return visit(*others[0], name);
        common_chat_schema_integer merged;
        merged.minimum = lo;
        merged.maximum = hi;
        return visit(merged, name);
    }
    if (!constrained) return add_rule(rule_name, add_primitive("value", primitive_rules().at("value")));
    refuse_merge(location, "allOf cannot be merged into one schema", false);
    return "";
}

// ---- integer ranges ----

void common_chat_schema_converter::build_min_max_int(int64_t min, int64_t max, std::ostream& out,
                                                     int32_t decimals_left, bool top_level) {
    const bool has_min = min != INT64_MIN;
    const bool has_max = max != INT64_MAX;
    const int32_t less = std::max(decimals_left - 1, 1);
    if (has_min && has_max) {
        if (min > max) throw std::invalid_argument("integer range is empty");
        if (min < 0) {
            out << "\"-\" (";
            if (max < 0) {
                nonneg_range(out, magnitude(max), magnitude(min));
                out << ")";
                return;
            }
            nonneg_range(out, "0", magnitude(min));
            out << ") | ";
            min = 0;
        }
        nonneg_range(out, std::to_string(min), std::to_string(max));
        return;
    }
    if (has_min) {
        if (min < 0) {
            out << "\"-\" (";
            nonneg_range(out, "0", magnitude(min));
            out << ") | [0] | [1-9] ";
            more_digits(out, 0, decimals_left - 1);
            return;
        }
        const std::string s = std::to_string(min);
        at_least(out, s, top_level ? std::max<int32_t>(decimals_left, static_cast<int32_t>(s.size())) : decimals_left,
                 top_level);
        return;
    }
    if (has_max) {
        if (max >= 0) {
            if (top_level) {
                out << "\"-\" [1-9] ";
                more_digits(out, 0, less);
                out << " | ";
            }
            nonneg_range(out, "0", std::to_string(max));
            return;
        }
        // a whole magnitude follows the sign: no leading zeros
        const std::string s = magnitude(max);
        out << "\"-\" (";
        at_least(out, s, std::max<int32_t>(decimals_left, static_cast<int32_t>(s.size())), true);
        out << ")";
        return;
    }
    throw std::runtime_error("At least one of min_value or max_value must be set");
}

// ---- results ----

void common_chat_schema_converter::check_errors() const {
    if (!errors_.empty()) throw std::invalid_argument("JSON schema conversion failed:\n" + join(errors_, "\n"));
    if (!warnings_.empty()) {
        ovra_plat_log_printf("WARNING: JSON schema conversion was incomplete: %s\n", join(warnings_, "; ").c_str());
    }
}

std::string common_chat_schema_converter::format_grammar() const {
    std::string out;
    for (const auto& r : rules_) out += r.first + " ::= " + r.second + "\n";
    return out;
}

// ---- entry points ----

std::string build_grammar(const std::function<void(const common_grammar_builder&)>& callback,
                          const common_grammar_options& options) {
    if (!callback) throw std::bad_function_call();
    common_chat_schema_converter converter(options.dotall);
    common_grammar_builder builder;
    builder.add_rule = [&converter](const std::string& name, const std::string& body) {
        return converter.add_rule(name, body);
    };
    builder.add_schema = [&converter](const std::string& name, const common_chat_schema& schema) {
        return converter.visit(schema, name == "root" ? std::string() : name);
    };
    callback(builder);
    converter.check_errors();
    return converter.format_grammar();
}

std::string json_schema_to_grammar(const common_chat_schema_document& document) {
    common_chat_schema_converter converter(false);
    converter.visit(*document.root, "");
    converter.check_errors();
    return converter.format_grammar();
}

std::string json_schema_to_grammar_entry(const common_json& schema) {
    try {
        const common_chat_schema_document doc = schema_document_from_json(schema);
        return json_schema_to_grammar(doc);
    } catch (const std::invalid_argument&) {
        throw;
    } catch (const std::out_of_range&) {
        throw;
    } catch (const std::runtime_error& e) {
        throw std::invalid_argument(std::string("JSON schema conversion failed:\n") + e.what());
    }
}
