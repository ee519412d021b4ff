// JSON text of template values, the shortest float text, and JSON documents as values.
#include "common-json.h"
#include "jinja/jinja-runtime.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace jinja {

// Finds the shortest digits that read back as the same double, then lays them out as Python's repr
// does. Zero gives 0.0, and the sign is taken from the sign bit, so negative zero gives -0.0.
std::string float_repr(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    double m = std::fabs(x);
    int e2 = 0;
    bool pow2 = m != 0 && std::frexp(m, &e2) == 0.5;
    // A normal double preserves any decimal of up to 15 significant digits, so starting at 15 (p
    // is 14) still finds shorter forms, padded with zeros that are trimmed later. Subnormal
    // numbers have less precision and must start from one digit.
    int p = m < 2.2250738585072014e-308 ? 0 : 14;
    std::string digits;
    int exp10 = 0;
    for (;; ++p) {
        char buf[64];
        std::snprintf(buf, sizeof(buf), "%.*e", p, m);
        const char* e = std::strchr(buf, 'e');
        std::string d;
        for (const char* c = buf; c < e; ++c)
            if (*c != '.') d += *c;
        int ex = std::atoi(e + 1);
        auto reads_back = [&](const std::string& dd) {
            // The digits are read as a whole number, so the exponent drops by p. For 0.1 the text
            // is 1 followed by 14 zeros, then e-15.
            std::string t = dd + "e" + std::to_string(ex - p);
            return std::strtod(t.c_str(), nullptr) == m;
        };
        // Seventeen significant digits identify every double, so p equal to 16 ends the loop
        // without a test.
        if (p == 16 || reads_back(d)) {
            digits = d;
            exp10 = ex;
            break;
        }
        // Below a power of two, doubles lie closer together than above it, so the nearest decimal
        // of this length may fail to read back while the next one up succeeds. A final 9 is
        // skipped because raising it would need a carry.
        if (pow2 && d.back() != '9') {
            std::string d2 = d;
            d2.back() = (char)(d2.back() + 1);
            if (reads_back(d2)) {
                digits = d2;
                exp10 = ex;
                break;
            }
        }
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int n = (int)digits.size();
    std::string sign = std::signbit(x) ? "-" : "";
    std::string out;
    // Exponents from -4 to 15 use plain notation: 0.0001 stays as it is, while 0.00001 becomes
    // 1e-05, and 1e16 becomes 1e+16.
    if (exp10 < -4 || exp10 > 15) {
        out = digits.substr(0, 1);
        if (n > 1) out += "." + digits.substr(1);
        char eb[16];
        std::snprintf(eb, sizeof(eb), "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
        out += eb;
    } else if (exp10 >= 0) {
        // For 12.5 the digits are 125 and exp10 is 1, so the point goes after two digits. For 100
        // the digits are just 1, so two zeros and .0 are appended.
        if (exp10 + 1 < n)
            out = digits.substr(0, (size_t)exp10 + 1) + "." + digits.substr((size_t)exp10 + 1);
        else
            out = digits + std::string((size_t)(exp10 + 1 - n), '0') + ".0";
    } else {
        out = "0." + std::string((size_t)(-exp10 - 1), '0') + digits;
    }
    return sign + out;
}

// Handles the non-finite values before float_repr, whose spellings nan and inf differ from the
// ones wanted here. These names follow Python's json module and are not part of standard JSON.
std::string json_float_text(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
    return float_repr(x);
}

namespace {

void write_json_string(std::string& out, const std::string& s) {
    out += '"';
    // The unsigned type matters: as negative chars, UTF-8 bytes from 0x80 up would pass the test
    // for control characters and be escaped. As it is, they are copied unchanged.
    for (unsigned char c : s) {
        switch (c) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20) {
                char b[8];
                std::snprintf(b, sizeof(b), "\\u%04x", c);
                out += b;
            } else {
                out += (char)c;
            }
        }
    }
    out += '"';
}

// Holds the separators by reference, so the strings must outlive the writer. The order of the
// fields matters too, since value_to_json initialises them by position.
struct json_writer {
    std::string out;
    int indent;
    const std::string& item_sep;
    const std::string& key_sep;
    bool sort_keys;

    std::string pad(int k) const {
        if (indent <= 0) return "";
        // The size is checked before the padding is allocated, so a large indent at great depth is
        // caught before it takes memory.
        check_text_size(out.size() + (size_t)k * (size_t)indent);
        return std::string((size_t)k * (size_t)indent, ' ');
    }

    void write(const value& v, int depth) {
        check_text_size(out.size());
        switch (v->type_code) {
        case TYPE_NONE:
        case TYPE_UNDEFINED: out += "null"; return;
        case TYPE_BOOL: out += v->as_bool() ? "true" : "false"; return;
        case TYPE_INT: out += std::to_string(v->as_int()); return;
        case TYPE_FLOAT: out += json_float_text(v->as_float()); return;
        case TYPE_STRING: write_json_string(out, v->as_string().str()); return;
        case TYPE_ARRAY:
        case TYPE_TUPLE:
        case TYPE_OBJECT: break;
        default: out += "null"; return;
        }
        // Only containers reach this test, so scalars are accepted one level deeper. It also ends
        // the recursion for a container that holds itself.
        if (depth >= max_nesting)
            throw std::runtime_error("value is nested more than " + std::to_string(max_nesting) + " levels deep");
        // A negative indent writes everything on one line, zero gives line breaks without spaces,
        // and a positive value gives both. With indent 2, a list holding 1 becomes a bracket, a
        // line with two spaces and 1, then the closing bracket; empty containers stay on one line.
        std::string nl = indent >= 0 ? "\n" : "";
        std::string unit = indent >= 1 ? std::string((size_t)indent, ' ') : "";
        if (v->type_code != TYPE_OBJECT) {
            const auto& el = static_cast<value_array_t&>(*v).val;
            out += "[";
            if (!el.empty()) {
                out += nl;
                for (size_t i = 0; i < el.size(); ++i) {
                    out += pad(depth) + unit;
                    write(el[i], depth + 1);
                    if (i + 1 < el.size()) out += item_sep;
                    out += nl;
                }
                out += pad(depth);
            }
            out += "]";
            return;
        }
        // Keys are turned into text first, so sorting compares that text byte by byte. Keys that
        // end up with the same text are all written, and the stable sort keeps their original
        // order.
        std::vector<std::pair<std::string, value>> members;
        for (const auto& m : static_cast<value_object_t&>(*v).val) {
            std::string key =
                m.first->type_code == TYPE_FLOAT ? json_float_text(m.first->as_float()) : m.first->as_string().str();
            members.emplace_back(key, m.second);
        }
        if (sort_keys)
            std::stable_sort(members.begin(), members.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
        out += "{";
        if (!members.empty()) {
            out += nl;
            for (size_t i = 0; i < members.size(); ++i) {
                out += pad(depth) + unit;
                write_json_string(out, members[i].first);
                out += key_sep;
                write(members[i].second, depth + 1);
                if (i + 1 < members.size()) out += item_sep;
                out += nl;
            }
            out += pad(depth);
        }
        out += "}";
    }
};

// One UTF-8 sequence at s[i]; false for a bad lead, a missing continuation or the end.
bool utf8_decode(const std::string& s, size_t i, uint32_t& cp, size_t& len) {
    // The index i must be inside s. The lead byte gives the length and the top bits, and each
    // continuation byte adds six more: C3 A9 starts as 3 and becomes 0xE9. Use cp and len only
    // when the result is true.
    unsigned char c = (unsigned char)s[i];
    if (c < 0x80) {
        cp = c;
        len = 1;
        return true;
    }
    if ((c & 0xE0) == 0xC0) {
        cp = c & 0x1F;
        len = 2;
    } else if ((c & 0xF0) == 0xE0) {
        cp = c & 0x0F;
        len = 3;
    } else if ((c & 0xF8) == 0xF0) {
        cp = c & 0x07;
        len = 4;
    } else {
        return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
        unsigned char cc = (unsigned char)s[i + k];
        if ((cc & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (cc & 0x3F);
    }
    return true;
}

}  // namespace

std::string value_to_json(const value& v, int indent, const std::string& item_sep, const std::string& key_sep,
                          bool sort_keys) {
    json_writer w{std::string(), indent, item_sep, key_sep, sort_keys};
    w.write(v, 0);
    // The writer checks the size as it starts each value, so this last check covers what was
    // appended after the final one.
    check_text_size(w.out.size());
    return std::move(w.out);
}

// Works on finished JSON text and changes only what lies inside strings. The escaped flag makes a
// backslash protect the next byte, so an escaped quote does not end the string.
std::string json_ensure_ascii(const std::string& text) {
    std::string out;
    bool in_string = false, escaped = false;
    auto esc = [&](uint32_t u) {
        char b[8];
        std::snprintf(b, sizeof(b), "\\u%04x", (unsigned)u);
        out += b;
    };
    for (size_t i = 0; i < text.size();) {
        unsigned char c = (unsigned char)text[i];
        if (!in_string) {
            out += (char)c;
            if (c == '"') in_string = true;
            ++i;
            continue;
        }
        if (escaped) {
            out += (char)c;
            escaped = false;
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += (char)c;
            if (c == '\\') escaped = true;
            if (c == '"') in_string = false;
            ++i;
            continue;
        }
        uint32_t cp = 0;
        size_t len = 0;
        if (!utf8_decode(text, i, cp, len)) {
            // An undecodable byte becomes one replacement character, and the scan moves on by a
            // single byte so that a valid character right after it is still found.
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (cp <= 0xFFFF) {
            esc(cp);
        } else {
            // Code points above 0xFFFF need a surrogate pair. For U+1F600, subtracting 0x10000
            // leaves 0xF600, whose upper bits are 0x3D, giving d83d; the low ten bits are 0x200,
            // giving de00.
            esc(0xD800 | (((cp - 0x10000) >> 10) & 0x3FF));
            esc(0xDC00 | (cp & 0x3FF));
        }
        i += len;
    }
    return out;
}

value builtin_tojson(const func_args& args) {
    args.ensure_count(1, 5);
    value ascii = args.get_kwarg_or_pos("ensure_ascii", 1);
    value ind = args.get_kwarg_or_pos("indent", 2);
    value seps = args.get_kwarg_or_pos("separators", 3);
    value sort = args.get_kwarg_or_pos("sort_keys", 4);
    // While usage is being recorded, a value that the template merely serialises counts as used,
    // which the capability probes depend on.
    if (args.recording()) mark_used(args.args[0], true);
    // Anything but an integer, including a boolean, selects single-line output. The size check
    // comes before the narrowing to int.
    int64_t wanted = ind->type_code == TYPE_INT ? ind->as_int() : -1;
    check_text_size(wanted > 0 ? (size_t)wanted : 0);
    int indent = wanted < 0 ? -1 : (int)wanted;
    bool sort_keys = sort->as_bool();
    bool ensure_ascii = ascii->as_bool();
    // Indented output drops the space after the comma, since it would trail at the end of each
    // line. A separators list with one element replaces only the item separator.
    std::string item_sep = indent < 0 ? ", " : ",", key_sep = ": ";
    if (seps->type_code == TYPE_ARRAY || seps->type_code == TYPE_TUPLE) {
        const auto& el = static_cast<value_array_t&>(*seps).val;
        if (el.size() >= 1) item_sep = el[0]->as_string().str();
        if (el.size() >= 2) key_sep = el[1]->as_string().str();
    }
    std::string text = value_to_json(args.args[0], indent, item_sep, key_sep, sort_keys);
    if (ensure_ascii) text = json_ensure_ascii(text);
    // The charge follows the ASCII step because escaping lengthens the text: a two-byte character
    // becomes six bytes.
    charge_text(args.ctx, text.size());
    return make_string(text);
}

// Converts recursively, with depth counting the enclosing containers. Only string values receive
// the input mark; object keys are inserted without it.
value value_from_json(const common_json& j, bool mark_input, int depth) {
    if (j.is_null()) return make_none();
    if (j.is_boolean()) return make_bool(j.get_bool());
    if (j.is_number_integer()) return make_int(j.get_int64());
    if (j.is_number_float()) return make_float(j.get_double());
    if (j.is_string()) {
        string s(j.get_string());
        if (mark_input) s.mark_input();
        return make_string(std::move(s));
    }
    if (j.is_array() || j.is_object()) {
        if (depth >= max_nesting)
            throw std::invalid_argument("JSON is nested more than " + std::to_string(max_nesting) + " levels deep");
        if (j.is_array()) {
            value a = make_array();
            for (size_t i = 0; i < j.size(); ++i) a->as_array().push_back(value_from_json(j.at(i), mark_input, depth + 1));
            return a;
        }
        value o = make_object();
        for (auto it = j.begin(); it != j.end(); ++it)
            o->insert_key(it.key(), value_from_json(it.value(), mark_input, depth + 1));
        return o;
    }
    throw std::runtime_error("Unsupported JSON value type");
}

}  // namespace jinja

void global_from_json(jinja::context& ctx, const common_json& j, bool mark_input) {
    if (j.is_null() || !j.is_object()) throw std::runtime_error("global_from_json: input JSON value must be an object");
    // Each member becomes a global variable with its depth counted from 0, so the outer object
    // does not use up a nesting level. If a member fails to convert, those before it are already
    // set.
    for (auto it = j.begin(); it != j.end(); ++it)
        ctx.variables->insert_key(it.key(), jinja::value_from_json(it.value(), mark_input, 0));
}
