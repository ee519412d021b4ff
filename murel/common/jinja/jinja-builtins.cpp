// The built-in tables: filters and methods by value type, global functions and tests.
#include "jinja/jinja-runtime.h"

#include "ovra-platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace jinja {

namespace {

using args_t = const func_args&;

// Flattens a string's parts into plain text. The input marks of the parts are lost on the way, so
// filters that compute on this text hand the result to new_string_from.
std::string text(const value& v) {
    return v->as_string().str();
}

// Wraps computed text and passes it the input marks of the value it was made from, so that a
// filter's result still tells template text from input.
value new_string_from(const std::string& s, const value& input) {
    string r(s);
    r.inherit_input(input->as_string());
    return make_string(std::move(r));
}

bool is_seq(const value& v) {
    return v->type_code == TYPE_ARRAY || v->type_code == TYPE_TUPLE;
}

// Keeps a tuple a tuple, so filters such as reverse or sort do not change the kind of their input.
value same_kind(const value& input, value_list v) {
    if (input->type_code == TYPE_TUPLE) return make_tuple(std::move(v));
    return make_array(std::move(v));
}

// The cast is unchecked: callers must first know that the value is an array or a tuple. The result
// refers to the live elements, so changing it changes the value for every holder.
value_list& elements(const value& v) {
    return static_cast<value_array_t&>(*v).val;
}

// ---- shared bodies ------------------------------------------------------------

value b_default(args_t a) {
    a.ensure_count(2, 3);
    value boolean = a.get_kwarg_or_pos("boolean", 2);
    bool use;
    // With boolean set, a false input is replaced as well; otherwise only undefined and none are,
    // so a 0 or an empty text stays.
    if (boolean->as_bool())
        use = !a.args[0]->as_bool();
    else
        use = a.args[0]->is_undefined() || a.args[0]->is_none();
    return use ? a.args[1] : a.args[0];
}

// This and the next few are fixed answers shared by the none and undefined tables. The arguments
// are not looked at, so even an unknown test name given to select goes unnoticed there.
value b_empty_array(args_t) {
    return make_array();
}
value b_zero(args_t) {
    return make_int(0);
}
value b_empty_string(args_t) {
    return make_empty_string();
}
// Unlike b_empty_string it still rejects extra arguments, as the string version of these filters
// does in s_case.
value b_checked_empty_string(args_t a) {
    a.ensure_kwargs({});
    a.ensure_count(1, 1);
    return make_empty_string();
}
value b_undefined(args_t) {
    return make_undefined();
}

// Takes the entries of an optional first argument, an object or a sequence of pairs, and then the
// kwargs in call order. An input of [("a", 1)] with b=2 gives the keys a and b.
value b_dict(args_t a) {
    value result = make_object();
    value first = a.get_pos_or(0, make_undefined());
    bool consumed = false;
    if (is_seq(first)) {
        consumed = true;
        for (const auto& e : elements(first)) {
            // Each entry must be an array or tuple of exactly two elements, because both are read
            // by position just below.
            if (!is_seq(e) || elements(e).size() != 2)
                throw raised_exception("namespace/dict() iterable argument must consist of tuples, not " +
                                       e->type_name());
            result->insert(elements(e)[0], elements(e)[1]);
        }
    } else if (first->type_code == TYPE_OBJECT) {
        consumed = true;
        for (const auto& m : static_cast<value_object_t&>(*first).val) result->insert(m.first, m.second);
    }
    // Starts at 0 because the first argument may itself be a kwarg; "consumed" lets a first
    // argument that was already unpacked pass. A positional argument after it throws.
    for (size_t i = 0; i < a.args.size(); ++i) {
        const value& v = a.args[i];
        if (v->type_code == TYPE_KWARG) {
            const auto& kw = static_cast<const value_kwarg_t&>(*v);
            result->insert_key(kw.key, kw.val);
        } else if (!(i == 0 && consumed)) {
            throw raised_exception("namespace/dict() arguments must be kwargs, dict and/or iterable of tuples, not " +
                                   v->type_name());
        }
    }
    return result;
}

value b_namespace(args_t a) {
    value r = b_dict(a);
    // get_builtins then answers with the empty table, so names such as "items" or "keys" find no
    // built-in on a namespace.
    static_cast<value_object_t&>(*r).has_builtins = false;
    return r;
}

// ---- slicing --------------------------------------------------------------------

struct slice_bounds {
    // Bounds already fitted to the length: start is included, stop is not. For a negative step
    // stop may be -1, which means that index 0 is still taken.
    int64_t start, stop, step;
};

// Reads the arguments after the input: one is stop, two are start and stop, three add the step.
// Callers must have made sure that there are one to three, since the counts are not checked here.
slice_bounds read_slice(args_t a, int64_t n) {
    size_t k = a.args.size() - 1;
    slice_bounds b{0, 0, 1};
    if (k == 1) {
        b.stop = a.args[1]->as_int();
    } else if (k == 2) {
        b.start = a.args[1]->as_int();
        b.stop = a.args[2]->as_int();
    } else {
        b.start = a.args[1]->as_int();
        b.stop = a.args[2]->as_int();
        b.step = a.args[3]->as_int();
        if (b.step == 0) throw raised_exception("slice step cannot be zero");
    }
    // Bounds far outside the range are clamped first so the arithmetic below cannot overflow.
    auto clamp = [](int64_t v) { return std::max<int64_t>(-(int64_t(1) << 62), std::min<int64_t>(v, int64_t(1) << 62)); };
    b.start = clamp(b.start);
    b.stop = clamp(b.stop);
    if (b.step > 0) {
        // Negative bounds count from the end and everything is held within 0 to n. With n = 5,
        // start -3 and stop 5 become 2 and 5, which selects the indexes 2, 3 and 4.
        b.start = b.start < 0 ? std::max<int64_t>(0, b.start + n) : std::min(b.start, n);
        b.stop = b.stop < 0 ? std::max<int64_t>(0, b.stop + n) : std::min(b.stop, n);
    } else {
        // Going backwards, start is at most the last index, and a stop of -1 keeps its meaning of
        // "before the first", hence the test against -1. With n = 5, bounds 4 and -1 and step -1
        // select 4, 3, 2, 1, 0; a stop of -2 becomes 3 and selects just 4.
        b.start = b.start < 0 ? std::max<int64_t>(0, b.start + n) : std::min(b.start, n - 1);
        b.stop = b.stop < -1 ? std::max<int64_t>(-1, b.stop + n) : std::min(b.stop, n - 1);
    }
    return b;
}

// Calls take for each selected index in order. Multiplying both sides by dir lets one comparison
// serve both directions.
template <class F>
void walk_slice(const slice_bounds& b, int64_t n, F take) {
    int64_t dir = b.step > 0 ? 1 : -1;
    for (int64_t i = b.start; i * dir < b.stop * dir;) {
        // Still needed after the bounds were fitted: for an empty sequence with bounds -1 and -1
        // and step -1, start becomes 0 and stop stays -1, so index 0 would be visited although it
        // does not exist.
        if (i >= 0 && i < n) take((size_t)i);
        // The step is not clamped as the bounds are, so adding a huge one may leave the int64
        // range; the walk is then over.
        if (__builtin_add_overflow(i, b.step, &i)) break;
    }
}

// ---- strings ----------------------------------------------------------------------

value s_case(args_t a, string (string::*fn)()) {
    a.ensure_kwargs({});
    a.ensure_count(1, 1);
    a.ensure_count(1, 999);
    a.ensure_string(a.args[0]);
    // Keeps the string with its parts instead of flat text, so the result needs no
    // new_string_from.
    string s = a.args[0]->as_string();
    return make_string((s.*fn)());
}

value s_strip_impl(args_t a, bool left, bool right) {
    value chars = a.get_kwarg_or_pos("chars", 1);
    // An empty optional leaves the choice of characters to string::strip, while a given text, even
    // an empty one, is passed on as the set. The callers check that the input is a string.
    std::optional<std::string> set;
    if (!chars->is_undefined()) set = text(chars);
    string s = a.args[0]->as_string();
    return make_string(s.strip(left, right, set));
}

// Cuts pieces off one end until no separator or no count is left. "a,b,c" with "," and a count of
// 1 gives "a" and "b,c" from the left, but "a,b" and "c" from the right.
value s_split(args_t a, bool from_right) {
    a.ensure_count(1, 3);
    if (a.args[0]->type_code != TYPE_STRING)
        throw raised_exception(std::string(from_right ? "rsplit" : "split") + "() first argument must be a string");
    // The default separator is one space, not a run of whitespace, so two spaces in a row give an
    // empty piece between them.
    std::string sep = a.args.size() < 2 ? " " : text(a.args[1]);
    // An empty separator would be found at once on every pass without shortening the text, and the
    // loops below would not end.
    if (sep.empty()) throw raised_exception("empty separator");
    // A count of -1 only moves further from zero as it is decremented, so it means no limit; 0
    // means no split at all.
    int64_t count = a.args.size() < 3 ? -1 : a.args[2]->as_int();
    std::string s = text(a.args[0]);
    value_list r;
    if (!from_right) {
        while (s.size() >= sep.size()) {
            size_t p = s.find(sep);
            if (p == std::string::npos || count == 0) break;
            r.push_back(make_string(s.substr(0, p)));
            s.erase(0, p + sep.size());
            --count;
        }
        // What remains is added even when empty, so "a," gives "a" and an empty piece, and the
        // result has at least one element.
        r.push_back(new_string_from(s, a.args[0]));
    } else {
        while (s.size() >= sep.size()) {
            size_t p = s.rfind(sep);
            if (p == std::string::npos || count == 0) break;
            r.push_back(make_string(s.substr(p + sep.size())));
            s.resize(p);
            --count;
        }
        r.push_back(new_string_from(s, a.args[0]));
        // The pieces were collected from the right end, so they are put back into reading order.
        std::reverse(r.begin(), r.end());
    }
    return make_array(std::move(r));
}

// Replaces from left to right in one pass. The size is checked while the result grows, so an
// oversized one is noticed before it is complete, and the final size is charged to the context.
value s_replace(args_t a) {
    a.ensure_count(3, 999);
    a.ensure_string(a.args[0]);
    a.ensure_string(a.args[1]);
    a.ensure_string(a.args[2]);
    std::string s = text(a.args[0]), old = text(a.args[1]), nw = text(a.args[2]);
    int64_t count = a.args.size() < 4 ? -1 : a.args[3]->as_int();
    if (count > 0) throw not_implemented_exception("String replace with count argument not implemented");
    if (old != nw) {
        if (!old.empty()) {
            std::string out;
            size_t from = 0;
            for (;;) {
                size_t p = s.find(old, from);
                if (p == std::string::npos) break;
                out.append(s, from, p - from);
                out += nw;
                check_text_size(out.size());
                // Goes on behind the match in the source text, so inserted text is not searched
                // again and replacing "a" with "aa" comes to an end.
                from = p + old.size();
            }
            out.append(s, from, std::string::npos);
            s = std::move(out);
        } else {
            // An empty search text matches before each char and at the end: "ab" with "-" gives
            // "-a-b-", 2 + 3 * 1 = 5 chars. The size is known in advance, so it is checked before
            // anything is built.
            check_text_size(s.size() + (s.size() + 1) * nw.size());
            std::string out = nw;
            for (char c : s) {
                out += c;
                out += nw;
            }
            s = std::move(out);
        }
    }
    charge_text(a.ctx, s.size());
    return new_string_from(s, a.args[0]);
}

// Builds the result part by part: literal text takes the mark of the format string, while each
// argument keeps its own parts. "a{}b" with "x" gives the parts "a", "x" and "b".
value s_format(args_t a) {
    value fmt = a.get_pos(0);
    if (fmt->type_code != TYPE_STRING) throw raised_exception("format() first argument must be a string");
    std::string t = text(fmt);
    bool m = fmt->as_string().all_input();
    string out;
    std::string buf;
    // Argument 0 is the format string itself, so the placeholders start with argument 1.
    size_t k = 1;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '{') {
            if (i + 1 < t.size() && t[i + 1] == '}') {
                // The literal text collected so far has to go out before the argument, or the
                // parts would change places.
                if (!buf.empty()) out.parts.push_back({m, buf});
                buf.clear();
                out.append(a.get_pos(k)->as_string());
                ++k;
                ++i;
                check_text_size(out.length());
                continue;
            }
            // Any "{" that is not directly followed by "}" ends here, which includes "{0}" and
            // "{{". A "}" on its own is copied as text.
            throw not_implemented_exception("format() only supports simple '{}' placeholders");
        }
        buf += t[i];
    }
    if (!buf.empty()) out.parts.push_back({m, buf});
    charge_text(a.ctx, out.length());
    return make_string(std::move(out));
}

value s_int(args_t a) {
    value def = a.get_kwarg_or_pos("default", 1);
    value base_v = a.get_kwarg_or_pos("base", 2);
    // Base 0 lets strtoll read the base from the prefix, so "0x1f" gives 31. Other values outside
    // 2 to 36 are refused before the call.
    int base = base_v->is_undefined() ? 10 : (int)base_v->as_int();
    if (base != 0 && (base < 2 || base > 36)) throw raised_exception("int() base must be 0 or between 2 and 36");
    value s = a.get_pos(0);
    if (s->type_code != TYPE_STRING) throw raised_exception("int() first argument must be a string");
    std::string t = text(s);
    const char* begin = t.c_str();
    char* end = nullptr;
    // strtoll sets errno on failure but does not clear it on success, so an old ERANGE would
    // otherwise count as an overflow of this number.
    errno = 0;
    long long v = std::strtoll(begin, &end, base);
    // Values are 64-bit throughout, so the whole int64 range parses.
    if (end == begin || errno == ERANGE) return def->is_undefined() ? make_int(0) : make_int(def->as_int());
    return make_int(v);
}

value s_float(args_t a) {
    a.ensure_count(1, 999);
    a.ensure_string(a.args[0]);
    value def = a.get_kwarg_or_pos("default", 1);
    std::string t = text(a.args[0]);
    const char* begin = t.c_str();
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(begin, &end);
    // A number too large for a double, such as "1e999", also sets ERANGE and gives the default
    // instead of infinity. As with s_int, text after the number is ignored.
    if (end == begin || errno == ERANGE) return def->is_undefined() ? make_float(0.0) : make_float(def->as_float());
    return make_float(v);
}

// Picks single bytes: "hello" with 1 and 3 gives "el", the indexes 1 and 2. The two count checks
// together ask for one to three bounds, as read_slice needs.
value s_slice(args_t a) {
    a.ensure_count(1, 4);
    a.ensure_count(2, 999);
    a.ensure_string(a.args[0]);
    a.ensure_int(a.args[1]);
    std::string s = text(a.args[0]);
    slice_bounds b = read_slice(a, (int64_t)s.size());
    std::string out;
    walk_slice(b, (int64_t)s.size(), [&](size_t i) { out += s[i]; });
    return new_string_from(out, a.args[0]);
}

// Splits the text into lines and joins them again with the indent in front. The first line is
// indented only with "first", empty lines only with "blank": "a\n\nb" with width 2 gives "a\n\n
// b".
value s_indent(args_t a) {
    a.ensure_count(1, 4);
    value width = a.get_kwarg_or_pos("width", 1);
    bool first = a.get_kwarg_or_pos("first", 2)->as_bool();
    bool blank = a.get_kwarg_or_pos("blank", 3)->as_bool();
    value s = a.get_pos(0);
    if (s->type_code != TYPE_STRING) throw raised_exception("indent() first argument must be a string");
    // Used when width is neither an integer nor a string, which includes a call without it.
    std::string ind = "    ";
    if (width->type_code == TYPE_INT) {
        int64_t w = width->as_int();
        // Checked before the cast to size_t, which would turn a negative width into a huge one;
        // the size check after it comes before the allocation.
        if (w < 0) throw std::length_error("indent() width must not be negative");
        check_text_size((size_t)w);
        ind = std::string((size_t)w, ' ');
    } else if (width->type_code == TYPE_STRING) {
        ind = text(width);
    }
    std::string t = text(s);
    std::vector<std::string> lines;
    size_t from = 0;
    // A final newline adds no empty last line to the list; it is put back after the loop.
    while (from < t.size()) {
        size_t p = t.find('\n', from);
        if (p == std::string::npos) p = t.size();
        lines.push_back(t.substr(from, p - from));
        from = p + 1;
    }
    std::string r;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == 0) {
            if (first) r += ind;
        } else {
            r += "\n";
            if (!lines[i].empty() || blank) r += ind;
        }
        r += lines[i];
        check_text_size(r.size());
    }
    // Restores the final newline that the splitting dropped. The line after it is empty, so it
    // gets the indent only with "blank".
    if (!t.empty() && t.back() == '\n') {
        r += "\n";
        if (blank) r += ind;
    }
    charge_text(a.ctx, r.size());
    return new_string_from(r, s);
}

const builtin_table& string_table() {
    // Built once on the first call and then shared by all string values. The handlers receive the
    // filtered value as argument 0 and do their own checks, so a new entry has to check its
    // arguments before it casts or compares them.
    static const builtin_table t = {
        {"default", b_default},
        {"upper", [](args_t a) { return s_case(a, &string::upper); }},
        {"lower", [](args_t a) { return s_case(a, &string::lower); }},
        {"title", [](args_t a) { return s_case(a, &string::title); }},
        {"capitalize", [](args_t a) { return s_case(a, &string::capitalize); }},
        {"strip",
         [](args_t a) {
             a.ensure_kwargs({"chars"});
             a.ensure_count(1, 2);
             if (a.args[0]->type_code != TYPE_STRING) throw raised_exception("strip() first argument must be a string");
             return s_strip_impl(a, true, true);
         }},
        {"rstrip",
         [](args_t a) {
             a.ensure_count(1, 999);
             a.ensure_string(a.args[0]);
             return s_strip_impl(a, false, true);
         }},
        {"lstrip",
         [](args_t a) {
             a.ensure_count(1, 999);
             a.ensure_string(a.args[0]);
             return s_strip_impl(a, true, false);
         }},
        {"length",
         [](args_t a) {
             a.ensure_count(1, 999);
             a.ensure_string(a.args[0]);
             return make_int((int64_t)a.args[0]->as_string().length());
         }},
        {"startswith",
         [](args_t a) {
             a.ensure_count(2, 999);
             a.ensure_string(a.args[0]);
             a.ensure_string(a.args[1]);
             std::string s = text(a.args[0]), p = text(a.args[1]);
             return make_bool(s.size() >= p.size() && s.compare(0, p.size(), p) == 0);
         }},
        {"endswith",
         [](args_t a) {
             a.ensure_count(2, 999);
             a.ensure_string(a.args[0]);
             a.ensure_string(a.args[1]);
             std::string s = text(a.args[0]), p = text(a.args[1]);
             // The length test comes first because the unsigned subtraction would wrap for a
             // suffix longer than the text, and compare would throw.
             return make_bool(s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0);
         }},
        {"split", [](args_t a) { return s_split(a, false); }},
        {"rsplit", [](args_t a) { return s_split(a, true); }},
        {"replace", s_replace},
        {"format", s_format},
        {"int", s_int},
        {"float", s_float},
        {"string",
         [](args_t a) {
             a.ensure_count(1, 999);
             a.ensure_string(a.args[0]);
             return make_string(a.args[0]->as_string());
         }},
        {"slice", s_slice},
        {"safe",
         [](args_t a) {
             a.ensure_count(1, 999);
             a.ensure_string(a.args[0]);
             // Hands back the value it was given, not a new string.
             return a.args[0];
         }},
        {"tojson", builtin_tojson},
        {"indent", s_indent},
        {"join", [](args_t) -> value { throw not_implemented_exception("String join builtin not implemented"); }},
    };
    return t;
}

// ---- numbers, booleans, none -----------------------------------------------------------

const builtin_table& int_table() {
    // Three names share builtin_tojson, so for an integer the filters string, safe and tojson give
    // the same text.
    static const builtin_table t = {
        {"default", b_default},
        {"abs",
         [](args_t a) {
             a.ensure_count(1, 999);
             a.ensure_int(a.args[0]);
             int64_t v = a.args[0]->as_int();
             // Negating the lowest int64 directly would overflow, which is undefined in C++. Taken
             // through uint64 it wraps, and that one value comes back unchanged.
             return make_int(v < 0 ? (int64_t)(0 - (uint64_t)v) : v);
         }},
        {"int",
         [](args_t a) {
             a.ensure_count(1, 999);
             a.ensure_int(a.args[0]);
             return make_int(a.args[0]->as_int());
         }},
        {"float",
         [](args_t a) {
             a.ensure_count(1, 999);
             a.ensure_int(a.args[0]);
             return make_float((double)a.args[0]->as_int());
         }},
        {"safe", builtin_tojson},
        {"string", builtin_tojson},
        {"tojson", builtin_tojson},
    };
    return t;
}

// Serves string and safe, while tojson has its own path; a change to float_repr reaches templates
// through the first two.
value f_string(args_t a) {
    a.ensure_first_float(true);
    return make_string(float_repr(a.args[0]->as_float()));
}

const builtin_table& float_table() {
    static const builtin_table t = {
        {"default", b_default},
        {"abs",
         [](args_t a) {
             a.ensure_first_float(true);
             return make_float(std::fabs(a.args[0]->as_float()));
         }},
        {"int",
         [](args_t a) {
             a.ensure_first_float(true);
             // Casting NaN or a double outside the int64 range to an integer is undefined in C++,
             // so the conversion goes through the helper instead of a cast.
             return make_int(saturating_int(a.args[0]->as_float()));
         }},
        {"float",
         [](args_t a) {
             a.ensure_first_float(true);
             return make_float(a.args[0]->as_float());
         }},
        {"safe", f_string},
        {"string", f_string},
        {"tojson", builtin_tojson},
    };
    return t;
}

// Gives the capitalised Python spelling for printing. The tojson entry goes through builtin_tojson
// instead, so the two texts must not be mixed up.
value bool_string(args_t a) {
    a.ensure_first_bool(true);
    return make_string(a.args[0]->as_bool() ? "True" : "False");
}

const builtin_table& bool_table() {
    static const builtin_table t = {
        {"default", b_default},
        {"int",
         [](args_t a) {
             a.ensure_first_bool(true);
             return make_int(a.args[0]->as_bool() ? 1 : 0);
         }},
        {"float",
         [](args_t a) {
             a.ensure_first_bool(true);
             return make_float(a.args[0]->as_bool() ? 1.0 : 0.0);
         }},
        {"safe", bool_string},
        {"string", bool_string},
        {"tojson", builtin_tojson},
    };
    return t;
}

const builtin_table& none_table() {
    // Filters that expect a list treat none as an empty one, so a loop over the result runs zero
    // times. As text none gives "None", unlike undefined, which gives an empty string.
    static const builtin_table t = {
        {"default", b_default},
        {"tojson", builtin_tojson},
        {"string", [](args_t) { return make_string("None"); }},
        {"safe", [](args_t) { return make_string("None"); }},
        {"items", b_empty_array},
        {"map", b_empty_array},
        {"reject", b_empty_array},
        {"rejectattr", b_empty_array},
        {"select", b_empty_array},
        {"selectattr", b_empty_array},
        {"unique", b_empty_array},
    };
    return t;
}

// ---- arrays -------------------------------------------------------------------------------

void seq_input(args_t a, size_t min = 1, size_t max = 999) {
    // Run before elements(), whose cast needs the type checked. The count goes first because the
    // type check reads argument 0.
    a.ensure_count(min, max);
    a.ensure_array(a.args[0]);
}

// Without an attribute the element is its own key. One that the element lacks gives undefined
// instead of an error, and the caller decides what that means.
value key_of(const value& e, const value& attribute) {
    if (attribute->is_undefined()) return e;
    return get_attr(e, attribute, make_undefined());
}

// A strict weak order over mixed keys for sorting: numbers (NaN after them)
// and strings keep their pairwise order; when strings and numbers meet in one
// list every one of them compares by its text, as single comparisons do;
// keys that never compare come last and count as equal among themselves.
struct sort_order {
    // Set when the keys hold both numbers and strings. The keys 9, 10 and "a" then sort as "10",
    // "9", "a", because the texts are compared.
    bool by_text = false;
    bool reverse = false;

    // Groups that do not mix in the result: 0 for strings and ordinary numbers, 1 for NaN, 2 for
    // everything else, such as booleans, none and containers. The lower rank comes first.
    static int rank(const value& v) {
        if (v->type_code == TYPE_INT || v->type_code == TYPE_FLOAT) return std::isnan(v->as_float()) ? 1 : 0;
        if (v->type_code == TYPE_STRING) return 0;
        return 2;
    }

    // Looks at all the keys before the sort begins, since the mode must be the same for every
    // pair.
    explicit sort_order(const value_list& keys, bool rev) : reverse(rev) {
        bool nums = false, strs = false;
        int bools = 0;
        for (const auto& k : keys) {
            nums = nums || k->type_code == TYPE_INT || k->type_code == TYPE_FLOAT;
            strs = strs || k->type_code == TYPE_STRING;
            bools += k->type_code == TYPE_BOOL;
        }
        // Two or more booleans would have to be compared with each other, which is refused here; a
        // single one passes and goes to the end with rank 2.
        if (bools >= 2) throw std::runtime_error("Unsupported comparison operator for bool type");
        // Choosing text or number pair by pair would give cycles: 9 < 10 as numbers, 10 < "5" as
        // text and "5" < 9 as text. A sort given such an order has undefined behaviour.
        by_text = nums && strs;
    }

    bool less(const value& a, const value& b) const {
        // In text mode NaN has a text like the other numbers, so it loses its separate rank and is
        // compared along with them.
        int ra = by_text && a->type_code != TYPE_STRING && rank(a) == 1 ? 0 : rank(a);
        int rb = by_text && b->type_code != TYPE_STRING && rank(b) == 1 ? 0 : rank(b);
        // Decided before the direction is looked at, so NaN and keys that do not compare stay last
        // in a reversed sort too.
        if (ra != rb) return ra < rb;
        // Two keys of rank 1 or 2 count as equal, and the stable sort then leaves them in input
        // order.
        if (ra != 0) return false;
        bool r;
        if (by_text) {
            int c = a->as_string().str().compare(b->as_string().str());
            // Turning the comparison round, instead of reversing the finished list, keeps equal
            // keys in their input order in both directions.
            r = reverse ? c > 0 : c < 0;
        } else {
            r = compare_values(a, b, reverse ? CMP_GT : CMP_LT);
        }
        return r;
    }
};

// Works as s_slice does, on elements. Five elements with 4, -1 and -1 give a reversed copy, and a
// tuple gives a tuple.
value a_slice(args_t a) {
    a.ensure_count(1, 4);
    a.ensure_count(2, 999);
    a.ensure_array(a.args[0]);
    a.ensure_int(a.args[1]);
    const value_list& el = elements(a.args[0]);
    slice_bounds b = read_slice(a, (int64_t)el.size());
    value_list out;
    walk_slice(b, (int64_t)el.size(), [&](size_t i) { out.push_back(el[i]); });
    return same_kind(a.args[0], std::move(out));
}

// One body for four filters: attr says whether an attribute of the element is tested instead of
// the element, keep_true separates select from reject. The result is an array even for a tuple.
value a_select(args_t a, bool attr, bool keep_true) {
    if (attr) {
        seq_input(a, 2);
        a.ensure_string(a.args[1]);
    } else {
        seq_input(a, 1);
    }
    // With an attribute the arguments are input, attribute, test name, test arguments; without one
    // the test name moves up a place.
    size_t name_at = attr ? 2 : 1;
    func_handler test;
    if (a.args.size() > name_at) {
        a.ensure_string(a.args[name_at]);
        std::string name = text(a.args[name_at]);
        const builtin_table& g = register_jinja_globals();
        // Tests live in the table of globals under a prefix. A selectattr call with "role",
        // "equalto" and "user" finds "test_is_equalto" and calls it with the role's value and
        // "user".
        auto it = g.find("test_is_" + name);
        if (it == g.end()) throw raised_exception(a.func_name + ": unknown test '" + name + "'");
        test = it->second;
    }
    // The loop runs over a copy of the element list, so its iterators hold even if the array
    // changes while a test runs.
    value_list snapshot = elements(a.args[0]);
    value_list out;
    for (const auto& e : snapshot) {
        value v = attr ? get_attr(e, a.args[1], make_undefined()) : e;
        bool verdict;
        // Without a named test the value's own truth decides.
        if (!test) {
            verdict = v->as_bool();
        } else {
            func_args ta("", a.ctx);
            ta.push_back(v);
            for (size_t i = name_at + 1; i < a.args.size(); ++i) ta.push_back(a.args[i]);
            verdict = test(ta)->as_bool();
        }
        // The whole element is kept, not the attribute that was tested.
        if (verdict == keep_true) out.push_back(e);
    }
    return make_array(std::move(out));
}

// Keeps two totals, one in doubles and one in int64, and picks at the end: 1, 2 and 0.5 give 3.5,
// while 1 and 2 with a start of 10 give the integer 13. An empty list gives the start, or 0
// without one.
value a_sum(args_t a) {
    a.ensure_kwargs({"attribute", "start"});
    a.ensure_count(1, 3);
    seq_input(a);
    value attribute = a.get_kwarg_or_pos("attribute", 1);
    value start = a.get_kwarg_or_pos("start", 2);
    // Integers are summed exactly; a float term or start switches to doubles.
    bool is_float = start->type_code == TYPE_FLOAT;
    double acc = start->is_undefined() ? 0.0 : start->as_float();
    // A double cannot hold every integer beyond 2 to the power of 53, so the integer total is kept
    // on its own and not converted back from acc.
    int64_t iacc = 0;
    bool exact = !is_float && (start->is_undefined() || start->type_code == TYPE_INT || start->type_code == TYPE_BOOL);
    if (exact && !start->is_undefined()) iacc = start->as_int();
    for (const auto& e : elements(a.args[0])) {
        value v = key_of(e, attribute);
        // The attribute was asked for but the element lacks it. This comes before the general type
        // error so that the message can name the attribute.
        if (v->is_undefined() && !attribute->is_undefined())
            throw raised_exception("sum: " + e->type_name() + " has no attribute '" + text(attribute) + "'");
        // A boolean element is refused, although a boolean is accepted as the start.
        if (v->type_code != TYPE_INT && v->type_code != TYPE_FLOAT)
            throw raised_exception("sum: unsupported operand type " + v->type_name());
        if (v->type_code == TYPE_FLOAT) is_float = true;
        acc += v->as_float();
        if (exact && v->type_code == TYPE_INT && __builtin_add_overflow(iacc, v->as_int(), &iacc))
            throw std::runtime_error("integer overflow in sum");
    }
    if (is_float) return make_float(acc);
    return make_int(iacc);
}

// Joins the texts of the elements or of one attribute of each. Integers and floats are allowed
// besides strings; a boolean, none or an element without the attribute throws. An empty list gives
// an empty string.
value a_join(args_t a) {
    a.ensure_kwargs({"d", "attribute"});
    a.ensure_count(1, 3);
    if (!is_seq(a.args[0])) throw raised_exception("join() first argument must be an array");
    value d = a.get_kwarg_or_pos("d", 1);
    value attribute = a.get_kwarg_or_pos("attribute", 2);
    std::string sep = d->is_undefined() ? "" : text(d);
    std::string out;
    const value_list& el = elements(a.args[0]);
    for (size_t i = 0; i < el.size(); ++i) {
        value v = key_of(el[i], attribute);
        if (v->type_code != TYPE_STRING && v->type_code != TYPE_INT && v->type_code != TYPE_FLOAT)
            throw raised_exception("join() can only join arrays of strings or numerics");
        out += text(v);
        // The separator goes between elements only, so there is none after the last.
        if (i + 1 < el.size()) out += sep;
        check_text_size(out.size());
    }
    charge_text(a.ctx, out.size());
    return make_string(out);
}

value container_string(args_t a) {
    // The text shows what the container holds, so while recording it is marked as used before it
    // is printed.
    if (a.recording()) mark_used(a.args[0], true);
    return make_string(a.args[0]->as_string());
}

// Has two forms, told apart by the type of the second argument: a kwarg means reading an attribute
// from each element, a string means applying the filter of that name.
value a_map(args_t a) {
    a.ensure_count(2, 999);
    if (!is_seq(a.args[0])) throw raised_exception("map: first argument must be an array");
    value_list out;
    // A copy of the list, since a filter applied below may run while the original array changes.
    const value_list el = elements(a.args[0]);
    if (a.args[1]->type_code == TYPE_KWARG) {
        value attribute = a.get_kwarg("attribute", make_undefined());
        value def = a.get_kwarg("default", make_undefined());
        for (const auto& e : el) out.push_back(get_attr(e, attribute, def));
    } else {
        if (a.args[1]->type_code != TYPE_STRING) throw raised_exception("map: filter name must be a string");
        std::string name = text(a.args[1]);
        // Holds just the arguments after the filter name and is built once for all elements;
        // apply_jinja_filter receives the element separately and binds it to the filter.
        func_args fa("", a.ctx);
        for (size_t i = 2; i < a.args.size(); ++i) fa.push_back(a.args[i]);
        for (const auto& e : el) out.push_back(apply_jinja_filter(a.ctx, name, e, fa));
    }
    return same_kind(a.args[0], std::move(out));
}

// Removes the element from the array itself, so other holders of the array see it shrink. Without
// an index the last element goes.
value a_pop(args_t a) {
    a.ensure_count(1, 2);
    seq_input(a);
    int64_t idx = a.args.size() == 2 ? a.args[1]->as_int() : -1;
    if (a.args[0]->is_immutable()) throw std::runtime_error("Attempting to modify immutable type");
    value_list& el = elements(a.args[0]);
    int64_t n = (int64_t)el.size();
    // A negative index counts from the end: with three elements -1 becomes 2, while -4 becomes -1
    // and throws. For an empty array every index fails the test below. The message shows the index
    // after this step.
    if (idx < 0) idx += n;
    if (idx < 0 || idx >= n)
        throw std::runtime_error("Index " + std::to_string(idx) + " out of bounds for array of size " +
                                 std::to_string(n));
    // Taken before the erase, which removes the array's own hold on the element.
    value v = el[(size_t)idx];
    el.erase(el.begin() + idx);
    return v;
}

// Returns a sorted copy and leaves the input as it was. Each key is read once and stored beside
// its element, so the comparisons do not look attributes up again.
value a_sort(args_t a) {
    a.ensure_count(1, 4);
    if (!is_seq(a.args[0])) throw raised_exception("sort: first argument must be an array");
    bool reverse = a.get_kwarg_or_pos("reverse", 1)->as_bool();
    a.get_kwarg_or_pos("case_sensitive", 2);
    value attribute = a.get_kwarg_or_pos("attribute", 3);
    std::vector<std::pair<value, value>> keyed;
    value_list keys;
    for (const auto& e : elements(a.args[0])) {
        keyed.emplace_back(key_of(e, attribute), e);
        keys.push_back(keyed.back().first);
    }
    // Needs the complete list of keys, because it settles for the whole sort how they are
    // compared.
    sort_order order(keys, reverse);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [&](const auto& x, const auto& y) { return order.less(x.first, y.first); });
    value_list out;
    for (auto& k : keyed) out.push_back(k.second);
    return same_kind(a.args[0], std::move(out));
}

value a_minmax(args_t a, bool is_max) {
    a.ensure_count(1, 4);
    seq_input(a);
    a.get_kwarg_or_pos("case_sensitive", 1);
    value attribute = a.get_kwarg_or_pos("attribute", 2);
    const value_list& el = elements(a.args[0]);
    // There is no element to start from, so an empty list gives undefined and not an error.
    if (el.empty()) return make_undefined();
    // The comparison below is strict, so the first of several equal elements wins. The result is
    // the element, not the key it was compared by.
    value best = el[0];
    for (const auto& e : el)
        if (compare_values(key_of(e, attribute), key_of(best, attribute), is_max ? CMP_GT : CMP_LT)) best = e;
    return best;
}

// Keeps the first element for each key, in input order. Every key is compared with all those kept
// so far, so the cost grows with the square of the number of distinct keys.
value a_unique(args_t a) {
    a.ensure_count(1, 3);
    seq_input(a);
    a.get_kwarg_or_pos("case_sensitive", 1);
    value attribute = a.get_kwarg_or_pos("attribute", 2);
    value_list out, seen;
    for (const auto& e : elements(a.args[0])) {
        value k = key_of(e, attribute);
        bool dup = false;
        for (const auto& s : seen) dup = dup || compare_values(k, s, CMP_EQ);
        if (dup) continue;
        out.push_back(e);
        seen.push_back(k);
    }
    return make_array(std::move(out));
}

const builtin_table& array_table() {
    // Tuples use this table as well, since they share value_array_t; entries that change the array
    // therefore ask is_immutable first.
    static const builtin_table t = {
        {"default", b_default},
        {"list",
         [](args_t a) {
             seq_input(a);
             // Makes a new array of the same elements, so appending to it leaves the original
             // alone.
             return make_array(elements(a.args[0]));
         }},
        {"first",
         [](args_t a) {
             seq_input(a);
             const auto& el = elements(a.args[0]);
             // An empty sequence gives undefined; front() on an empty vector would be undefined
             // behaviour.
             return el.empty() ? make_undefined() : el.front();
         }},
        {"last",
         [](args_t a) {
             seq_input(a);
             const auto& el = elements(a.args[0]);
             return el.empty() ? make_undefined() : el.back();
         }},
        {"length",
         [](args_t a) {
             seq_input(a);
             return make_int((int64_t)elements(a.args[0]).size());
         }},
        {"slice", a_slice},
        {"selectattr", [](args_t a) { return a_select(a, true, true); }},
        {"select", [](args_t a) { return a_select(a, false, true); }},
        {"rejectattr", [](args_t a) { return a_select(a, true, false); }},
        {"reject", [](args_t a) { return a_select(a, false, false); }},
        {"sum", a_sum},
        {"join", a_join},
        {"string",
         [](args_t a) {
             seq_input(a);
             return container_string(a);
         }},
        {"tojson", builtin_tojson},
        {"map", a_map},
        {"append",
         [](args_t a) {
             a.ensure_count(2, 999);
             if (!is_seq(a.args[0])) throw raised_exception("append: first argument must be an array");
             if (a.args[0]->is_immutable()) throw std::runtime_error("Attempting to modify immutable type");
             // An array that contains itself would send any walk over its contents into endless
             // recursion. The check comes before the push, so a refused append leaves the array
             // unchanged.
             check_no_cycle(*a.args[0], a.args[1]);
             elements(a.args[0]).push_back(a.args[1]);
             // Returns the same array, not a copy, so the calls can be chained.
             return a.args[0];
         }},
        {"pop", a_pop},
        {"sort", a_sort},
        {"reverse",
         [](args_t a) {
             seq_input(a);
             // Reverses a copy; the array in the template keeps its order.
             value_list v = elements(a.args[0]);
             std::reverse(v.begin(), v.end());
             return same_kind(a.args[0], std::move(v));
         }},
        {"min", [](args_t a) { return a_minmax(a, false); }},
        {"max", [](args_t a) { return a_minmax(a, true); }},
        {"unique", a_unique},
    };
    return t;
}

// ---- objects and undefined ----------------------------------------------------------------------

value o_dictsort(args_t a) {
    a.get_kwarg_or_pos("case_sensitive", 1);
    value by = a.get_kwarg_or_pos("by", 2);
    bool reverse = a.get_kwarg_or_pos("reverse", 3)->as_bool();
    // Only the text "value" selects sorting by value; anything else, or no argument, sorts by key.
    bool by_value = by->type_code == TYPE_STRING && text(by) == "value";
    if (a.args.empty() || a.args[0]->type_code != TYPE_OBJECT) a.ensure_first_object(true);
    auto out = std::make_shared<value_object_t>();
    // Sorts a copy of the members, so the object in the template keeps its own order.
    out->val = static_cast<value_object_t&>(*a.args[0]).val;
    value_list keys;
    for (const auto& m : out->val) keys.push_back(by_value ? m.second : m.first);
    sort_order order(keys, reverse);
    std::stable_sort(out->val.begin(), out->val.end(), [&](const auto& x, const auto& y) {
        return order.less(by_value ? x.second : x.first, by_value ? y.second : y.first);
    });
    // The sort has moved the members, so the lookup index must be built again before the object is
    // handed out, or key lookups would rely on the old positions.
    out->rebuild_index();
    return out;
}

// Also serves as "list", so turning an object into a list gives its keys, in the order the object
// stores them.
value o_keys(args_t a) {
    a.ensure_first_object(true);
    value_list v;
    for (const auto& m : static_cast<value_object_t&>(*a.args[0]).val) v.push_back(m.first);
    return make_array(std::move(v));
}

const builtin_table& object_table() {
    static const builtin_table t = {
        {"get",
         [](args_t a) {
             a.ensure_count(2, 3);
             if (a.args[0]->type_code != TYPE_OBJECT) throw raised_exception("get: first argument must be an object");
             if (a.args[1]->type_code != TYPE_STRING)
                 throw raised_exception("get: second argument must be a string (key)");
             // Without a third argument an absent key gives none, not undefined, which matters to
             // a test such as "is defined" on the result.
             value def = a.args.size() > 2 ? a.args[2] : make_none();
             return a.args[0]->at_key_or(a.args[1], def);
         }},
        {"keys", o_keys},
        {"list", o_keys},
        {"values",
         [](args_t a) {
             a.ensure_first_object(true);
             value_list v;
             for (const auto& m : static_cast<value_object_t&>(*a.args[0]).val) v.push_back(m.second);
             return make_array(std::move(v));
         }},
        {"items",
         [](args_t a) {
             a.ensure_first_object(true);
             value_list v;
             // Each member becomes a tuple of key and value, which a template loop can unpack into
             // two names.
             for (const auto& m : static_cast<value_object_t&>(*a.args[0]).val)
                 v.push_back(make_tuple({m.first, m.second}));
             return make_array(std::move(v));
         }},
        {"tojson", builtin_tojson},
        {"string",
         [](args_t a) {
             a.ensure_first_object(true);
             return container_string(a);
         }},
        {"length",
         [](args_t a) {
             a.ensure_first_object(true);
             return make_int((int64_t)static_cast<value_object_t&>(*a.args[0]).val.size());
         }},
        {"dictsort", o_dictsort},
        {"join", [](args_t) -> value { throw not_implemented_exception("object join not implemented"); }},
    };
    return t;
}

const builtin_table& undefined_table() {
    // Gives an undefined value neutral results so that a chain of filters can go on: map gives an
    // empty array, and join on that gives an empty string. Entries that check arguments still
    // throw on a wrong call.
    static const builtin_table t = {
        {"default", b_default},
        {"capitalize", b_checked_empty_string},
        {"first", b_undefined},
        {"items", b_empty_array},
        {"join",
         [](args_t a) {
             a.ensure_kwargs({"d", "attribute"});
             a.ensure_count(1, 3);
             return make_empty_string();
         }},
        {"last", b_undefined},
        {"length", b_zero},
        {"list", b_empty_array},
        {"lower", b_checked_empty_string},
        {"map", b_empty_array},
        {"max", b_undefined},
        {"min", b_undefined},
        {"reject", b_empty_array},
        {"rejectattr", b_empty_array},
        {"replace", b_empty_string},
        {"reverse", b_empty_array},
        {"safe", b_empty_string},
        {"select", b_empty_array},
        {"selectattr", b_empty_array},
        {"sort", b_empty_array},
        {"string", b_empty_string},
        {"strip",
         [](args_t a) {
             a.ensure_kwargs({"chars"});
             a.ensure_count(1, 2);
             return make_empty_string();
         }},
        {"sum", b_zero},
        {"title", b_checked_empty_string},
        {"truncate", b_empty_string},
        {"unique", b_empty_array},
        {"upper", b_checked_empty_string},
        {"wordcount", b_zero},
    };
    return t;
}

// Used for objects whose has_builtins is off, which b_namespace arranges.
const builtin_table& empty_table() {
    static const builtin_table t;
    return t;
}

// ---- globals and tests ----------------------------------------------------------------------------

value g_range(args_t a) {
    // One argument is the stop, two are start and stop, and a third is the step, as with
    // read_slice. The stop itself is not included.
    a.ensure_count(1, 3);
    a.ensure_count(1, 999);
    a.ensure_int(a.args[0]);
    int64_t start = 0, stop, step = 1;
    if (a.args.size() == 1) {
        stop = a.args[0]->as_int();
    } else {
        start = a.args[0]->as_int();
        stop = a.args[1]->as_int();
        if (a.args.size() == 3) step = a.args[2]->as_int();
    }
    if (step == 0) throw raised_exception("range() step argument must not be zero");
    // Too many items fail before any is made; the items made count as steps.
    const long double span = step > 0 ? (long double)stop - (long double)start : (long double)start - (long double)stop;
    // The distance is taken in long double because stop minus start may not fit into an int64, for
    // example from the lowest value to the highest.
    const long double astep = step > 0 ? (long double)step : -(long double)step;
    // Rounded up, as a last partial step still gives an item: 0 to 10 in steps of 3 gives ceil(10
    // / 3) = 4 items, 0, 3, 6 and 9. A stop on the wrong side of the start gives none.
    const long double count = span <= 0 ? 0 : std::ceil(span / astep);
    if (count > (long double)max_range_items)
        throw std::runtime_error("range() would give more than " + std::to_string(max_range_items) + " items");
    // Charged before the loop, so the cost is counted before memory is spent on the items.
    charge_steps(a.ctx, (int64_t)count);
    value_list out;
    int64_t i = start;
    while (step > 0 ? i < stop : i > stop) {
        // Counts the items really made, which holds the limit even where long double is no wider
        // than double and the estimate above was rounded.
        if ((int64_t)out.size() >= max_range_items)
            throw std::runtime_error("range() would give more than " + std::to_string(max_range_items) + " items");
        out.push_back(make_int(i));
        // Near the end of the int64 range the next item may not exist; stopping here keeps the
        // value from wrapping round and the loop from starting over.
        if (__builtin_add_overflow(i, step, &i)) break;
    }
    return make_array(std::move(out));
}

value g_strftime(args_t a) {
    a.ensure_count(1, 999);
    a.ensure_string(a.args[0]);
    std::string f = text(a.args[0]);
    // With a context its start time is used, so repeated calls in one run agree with each other;
    // the clock is read only without one.
    std::time_t t = a.ctx ? (std::time_t)a.ctx->start_time : std::time(nullptr);
    std::tm tm{};
    ovra_plat_localtime(t, &tm);
    // The limit includes the closing zero, which leaves 99 characters of result. strftime returns
    // 0 when the text does not fit, and also when it is empty, so an empty format ends in the same
    // exception.
    char buf[100];
    size_t n = std::strftime(buf, sizeof(buf), f.c_str(), &tm);
    if (n == 0) throw raised_exception("strftime_now: failed to format time");
    return make_string(std::string(buf, n));
}

// Compares the type code with a short list. Arguments beyond the first are accepted and ignored.
value type_test(args_t a, std::initializer_list<int32_t> codes) {
    a.ensure_count(1, 999);
    for (int32_t c : codes)
        if (a.args[0]->type_code == c) return make_bool(true);
    return make_bool(false);
}

// Shared by the comparison tests, which differ only in op. How values of different types compare
// is left to compare_values.
value cmp_test(args_t a, int op) {
    a.ensure_count(2, 2);
    return make_bool(compare_values(a.args[0], a.args[1], op));
}

// The meaning depends on the container: an equal element for arrays and tuples, a piece of the
// text for strings ("ell" is in "hello"), a key for objects. An undefined container holds nothing
// and gives false, while other types throw.
value t_in(args_t a) {
    a.ensure_count(2, 999);
    const value& x = a.args[0];
    const value& c = a.args[1];
    switch (c->type_code) {
    case TYPE_UNDEFINED: return make_bool(false);
    case TYPE_ARRAY:
    case TYPE_TUPLE:
        for (const auto& e : elements(c))
            if (x->equals(*e)) return make_bool(true);
        return make_bool(false);
    case TYPE_STRING:
        if (x->type_code != TYPE_STRING)
            throw raised_exception("'in' test expects args[1] as string when args[0] is string, got args[1] as " +
                                   x->type_name());
        return make_bool(text(c).find(text(x)) != std::string::npos);
    case TYPE_OBJECT: return make_bool(c->has_key(x));
    default: throw raised_exception("'in' test expects iterable as first argument, got " + c->type_name());
    }
}

// Follows Python's "is", which asks for the same object and not for an equal one.
value t_sameas(args_t a) {
    a.ensure_count(2, 999);
    const value& x = a.args[0];
    const value& y = a.args[1];
    if (x->is_undefined() || y->is_undefined()) return make_bool(false);
    if (x->is_none() && y->is_none()) return make_bool(true);
    if (x->type_code == TYPE_BOOL && y->type_code == TYPE_BOOL) return make_bool(x->as_bool() == y->as_bool());
    if (x->type_code == TYPE_INT && y->type_code == TYPE_INT) {
        int64_t v = x->as_int();
        // CPython keeps single shared objects for the integers from -5 to 256, so 256 is the same
        // as 256, but for 257 the answer is false.
        return make_bool(v >= -5 && v <= 256 && v == y->as_int());
    }
    // Compares the pointers, so two strings of equal text in separate values are not the same.
    return make_bool(x == y);
}

value t_divisible(args_t a) {
    a.ensure_count(2, 999);
    a.ensure_int(a.args[0]);
    a.ensure_int(a.args[1]);
    int64_t x = a.args[0]->as_int(), d = a.args[1]->as_int();
    if (d == 0) throw std::runtime_error("divisibleby: division by zero");
    // The lowest int64 divided by -1 overflows, and the remainder is undefined with it. Every
    // integer is divisible by -1, so the answer needs no division.
    if (d == -1) return make_bool(true);
    return make_bool(x % d == 0);
}

}  // namespace

// ---- tables by type -----------------------------------------------------------------------------------

const builtin_table& value_int_t::get_builtins() const {
    return int_table();
}
const builtin_table& value_float_t::get_builtins() const {
    return float_table();
}
const builtin_table& value_bool_t::get_builtins() const {
    return bool_table();
}
const builtin_table& value_string_t::get_builtins() const {
    return string_table();
}
// Tuples come here too, as they are stored as value_array_t.
const builtin_table& value_array_t::get_builtins() const {
    return array_table();
}
const builtin_table& value_object_t::get_builtins() const {
    // The flag is per object, so a namespace and a plain dict of the same class answer
    // differently.
    return has_builtins ? object_table() : empty_table();
}
const builtin_table& value_none_t::get_builtins() const {
    return none_table();
}
const builtin_table& value_undefined_t::get_builtins() const {
    return undefined_table();
}

}  // namespace jinja

using namespace jinja;

const builtin_table& register_jinja_globals() {
    // Holds two kinds of entries in one map: plain names are global functions, names starting with
    // "test_is_" are tests. a_select and the test named "test" build the prefixed name themselves,
    // so the prefix must stay the same in all three places.
    static const builtin_table t = {
        {"raise_exception",
         [](args_t a) -> value {
             a.ensure_first_string(true);
             // Lets a template stop the rendering with its own message.
             throw raised_exception("Jinja Exception: " + text(a.args[0]));
         }},
        {"dict", b_dict},
        {"namespace", b_namespace},
        {"strftime_now", g_strftime},
        {"range", g_range},
        {"tojson", builtin_tojson},
        {"test_is_boolean", [](args_t a) { return type_test(a, {TYPE_BOOL}); }},
        {"test_is_callable", [](args_t a) { return type_test(a, {TYPE_FUNC}); }},
        {"test_is_odd",
         [](args_t a) {
             a.ensure_count(1, 999);
             a.ensure_int(a.args[0]);
             // The lowest bit tells odd from even for negative numbers as well: -3 & 1 is 1,
             // whereas -3 % 2 is -1 in C++.
             return make_bool((a.args[0]->as_int() & 1) != 0);
         }},
        {"test_is_even",
         [](args_t a) {
             a.ensure_count(1, 999);
             a.ensure_int(a.args[0]);
             return make_bool((a.args[0]->as_int() & 1) == 0);
         }},
        {"test_is_false",
         [](args_t a) {
             a.ensure_count(1, 999);
             // Asks for a real boolean, so 0, an empty string and none are not "false" here
             // although they may count as false in a condition.
             return make_bool(a.args[0]->type_code == TYPE_BOOL && !a.args[0]->as_bool());
         }},
        {"test_is_true",
         [](args_t a) {
             a.ensure_count(1, 999);
             return make_bool(a.args[0]->type_code == TYPE_BOOL && a.args[0]->as_bool());
         }},
        {"test_is_divisibleby", t_divisible},
        {"test_is_string", [](args_t a) { return type_test(a, {TYPE_STRING}); }},
        {"test_is_integer", [](args_t a) { return type_test(a, {TYPE_INT}); }},
        {"test_is_float", [](args_t a) { return type_test(a, {TYPE_FLOAT}); }},
        {"test_is_number", [](args_t a) { return type_test(a, {TYPE_INT, TYPE_FLOAT}); }},
        {"test_is_iterable",
         [](args_t a) { return type_test(a, {TYPE_OBJECT, TYPE_ARRAY, TYPE_TUPLE, TYPE_STRING, TYPE_UNDEFINED}); }},
        {"test_is_sequence",
         [](args_t a) { return type_test(a, {TYPE_OBJECT, TYPE_ARRAY, TYPE_TUPLE, TYPE_STRING, TYPE_UNDEFINED}); }},
        {"test_is_mapping", [](args_t a) { return type_test(a, {TYPE_OBJECT}); }},
        {"test_is_lower",
         [](args_t a) {
             a.ensure_count(1, 999);
             a.ensure_string(a.args[0]);
             return make_bool(a.args[0]->as_string().has_no_upper());
         }},
        {"test_is_upper",
         [](args_t a) {
             a.ensure_count(1, 999);
             a.ensure_string(a.args[0]);
             return make_bool(a.args[0]->as_string().has_no_lower());
         }},
        {"test_is_none", [](args_t a) { return type_test(a, {TYPE_NONE}); }},
        {"test_is_defined",
         [](args_t a) {
             a.ensure_count(1, 999);
             return make_bool(!a.args[0]->is_undefined());
         }},
        {"test_is_undefined", [](args_t a) { return type_test(a, {TYPE_UNDEFINED}); }},
        {"test_is_eq", [](args_t a) { return cmp_test(a, CMP_EQ); }},
        {"test_is_equalto", [](args_t a) { return cmp_test(a, CMP_EQ); }},
        {"test_is_ge", [](args_t a) { return cmp_test(a, CMP_GE); }},
        {"test_is_gt", [](args_t a) { return cmp_test(a, CMP_GT); }},
        {"test_is_greaterthan", [](args_t a) { return cmp_test(a, CMP_GT); }},
        {"test_is_lt", [](args_t a) { return cmp_test(a, CMP_LT); }},
        {"test_is_lessthan", [](args_t a) { return cmp_test(a, CMP_LT); }},
        {"test_is_ne", [](args_t a) { return cmp_test(a, CMP_NE); }},
        {"test_is_in", t_in},
        {"test_is_test",
         [](args_t a) {
             a.ensure_count(1, 999);
             a.ensure_string(a.args[0]);
             // Reads the table it is stored in. That works because the handler runs only when a
             // template calls it, after the table has been built; a call during the table's own
             // initialisation would enter it again.
             return make_bool(register_jinja_globals().count("test_is_" + text(a.args[0])) > 0);
         }},
        {"test_is_sameas", t_sameas},
        {"test_is_escaped", [](args_t) -> value { throw not_implemented_exception("escaped test not implemented"); }},
        {"test_is_filter", [](args_t) -> value { throw not_implemented_exception("filter test not implemented"); }},
    };
    return t;
}

// Applies one filter by name: short names are replaced first, then some inputs are turned into
// text, then the built-in is looked up for the input's type. The args must not contain the input,
// because bind_builtin attaches it.
value apply_jinja_filter(context* ctx, std::string name, value input, const func_args& args) {
    // Short names are mapped before the lookup, so the tables need an entry for the full name
    // only.
    if (name == "count") name = "length";
    if (name == "d") name = "default";
    if (name == "e") name = "escape";
    if (name == "trim") name = "strip";
    // String filters that also accept other types. The number 42 with replace("4", "5") is first
    // turned into "42" and gives "52"; without this step the integer table would be asked for a
    // replace it does not have.
    static const char* coerced[] = {"capitalize", "lower", "replace", "strip", "title", "upper", "wordcount"};
    // Undefined is left as it is, because its own table answers these names with empty results.
    if (!input->is_undefined() && input->type_code != TYPE_STRING) {
        for (const char* c : coerced)
            if (name == c) {
                input = make_string(input->as_string());
                break;
            }
    }
    value f = bind_builtin(ctx, name, input);
    // The lookup depends on the type, so a filter known for strings can still be unknown for an
    // integer; the message names both the filter and the type.
    if (!f) throw std::runtime_error("Unknown (built-in) filter '" + name + "' for type " + input->type_name());
    return f->invoke(args);
}
