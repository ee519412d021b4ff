// Template text parts and the value classes: conversions, access, equality, hashing.
#include "jinja/jinja-value.h"

#include "jinja/jinja-runtime.h"

#include <cctype>
#include <cmath>
#include <cstring>

namespace jinja {

// ---- string -------------------------------------------------------------

void string::append(const string& other) {
    // Copies the parts as they are, with their is_input flags, and does not merge neighbours. The
    // origin of each piece of text therefore survives concatenation, at the price of a growing
    // part list.
    parts.insert(parts.end(), other.parts.begin(), other.parts.end());
}

// Joins the parts into one plain string. The is_input flags are lost here, so code that has to
// keep the origin of the text must work on the parts.
std::string string::str() const {
    std::string out;
    out.reserve(length());
    for (const auto& p : parts) out += p.val;
    return out;
}

size_t string::length() const {
    size_t n = 0;
    for (const auto& p : parts) n += p.val.size();
    return n;
}

// Walks the parts and subtracts the length of each one it passes. With parts "ab" and "cde", index
// 3 becomes 3 - 2 = 1 in the second part and gives 'd'. The index counts bytes, and one past the
// end gives no value.
std::optional<char> string::char_at(size_t index) const {
    for (const auto& p : parts) {
        if (index < p.val.size()) return p.val[index];
        index -= p.val.size();
    }
    return std::nullopt;
}

// Looks at the text, not at the number of parts, because a string can hold parts that are
// themselves empty.
bool string::empty() const {
    for (const auto& p : parts)
        if (!p.val.empty()) return false;
    return true;
}

// Compares the text regardless of how it is cut into parts or flagged. For "ab","cd" against
// "a","bcd", the runs compared are 1, 1 and 2 bytes long. oi and off mark the place in the other
// string and carry over from one part to the next.
bool string::same_text(const string& other) const {
    size_t oi = 0, off = 0;
    for (const auto& p : parts) {
        size_t pos = 0;
        while (pos < p.val.size()) {
            // A loop and not a single test, so that empty parts are passed over as well.
            // Afterwards at least one byte is left in the current part, so n is at least 1 and the
            // outer loop moves on.
            while (oi < other.parts.size() && off >= other.parts[oi].val.size()) {
                ++oi;
                off = 0;
            }
            if (oi >= other.parts.size()) return false;
            const std::string& o = other.parts[oi].val;
            size_t n = std::min(p.val.size() - pos, o.size() - off);
            if (std::memcmp(p.val.data() + pos, o.data() + off, n) != 0) return false;
            pos += n;
            off += n;
        }
    }
    // This text is used up, so what is left on the other side has to be empty. off applies to the
    // current part alone and goes back to 0 for the later ones, and trailing empty parts make no
    // difference.
    for (; oi < other.parts.size(); ++oi, off = 0)
        if (off < other.parts[oi].val.size()) return false;
    return true;
}

// Feeds in the bytes without any mark between parts. As the hasher gives the same result however
// the bytes are divided, strings that same_text calls equal hash alike.
void string::hash_into(value_hasher& h) const {
    for (const auto& p : parts) h.update(p.val.data(), p.val.size());
}

// A string without parts gives true, since there is no part that says otherwise.
bool string::all_input() const {
    for (const auto& p : parts)
        if (!p.is_input) return false;
    return true;
}

void string::mark_input() {
    for (auto& p : parts) p.is_input = true;
}

// For results built from a source string: they are marked as input if the whole source was. With
// even one template part in the source, the flags here stay as they were.
void string::inherit_input(const string& source) {
    if (source.all_input()) mark_input();
}

// Changes the parts in place and then returns a copy of the result, so the object it is called on
// is modified too. fn sees one part at a time and no state carries over between parts, while the
// flags and the part boundaries stay as they are.
string string::map_parts(const std::function<std::string(const std::string&)>& fn) {
    for (auto& p : parts) p.val = fn(p.val);
    return *this;
}

string string::upper() {
    return map_parts([](const std::string& s) {
        std::string r = s;
        // The cast to unsigned char is required: toupper is undefined for negative values other
        // than EOF, and bytes from 0x80 up are negative where char is signed.
        for (auto& c : r) c = (char)std::toupper((unsigned char)c);
        return r;
    });
}

string string::lower() {
    return map_parts([](const std::string& s) {
        std::string r = s;
        for (auto& c : r) c = (char)std::tolower((unsigned char)c);
        return r;
    });
}

string string::capitalize() {
    return map_parts([](const std::string& s) {
        std::string r = s;
        for (size_t i = 0; i < r.size(); ++i)
            r[i] = (char)(i == 0 ? std::toupper((unsigned char)r[i]) : std::tolower((unsigned char)r[i]));
        return r;
    });
}

string string::title() {
    return map_parts([](const std::string& s) {
        std::string r = s;
        // True until the first letter of a word has been handled. Whitespace alone sets it again,
        // so "don't-stop NOW" becomes "Don't-stop Now": neither the apostrophe nor the hyphen
        // begins a new word.
        bool start = true;
        for (auto& c : r) {
            if (std::isspace((unsigned char)c)) {
                start = true;
            } else if (start) {
                c = (char)std::toupper((unsigned char)c);
                start = false;
            } else {
                c = (char)std::tolower((unsigned char)c);
            }
        }
        return r;
    });
}

// Trims in place and returns a copy. chars is a set of single bytes, not a prefix or suffix: with
// "ab", the text "baXab" becomes "X". Without chars, whitespace is removed.
string string::strip(bool left, bool right, const std::optional<std::string>& chars) {
    auto strippable = [&](char c) {
        if (chars) return chars->find(c) != std::string::npos;
        return std::isspace((unsigned char)c) != 0;
    };
    if (left) {
        // A part that is stripped to nothing is dropped and the next one is tried, so whitespace
        // that spans several parts goes completely. The first part that keeps some text ends the
        // loop. For " " followed by " a", the first part is erased and the second becomes "a".
        while (!parts.empty()) {
            std::string& v = parts.front().val;
            size_t i = 0;
            while (i < v.size() && strippable(v[i])) ++i;
            v.erase(0, i);
            if (!v.empty()) break;
            parts.erase(parts.begin());
        }
    }
    // Works from the other end in the same way. If the left pass has removed all parts already,
    // the loop does not run.
    if (right) {
        while (!parts.empty()) {
            std::string& v = parts.back().val;
            size_t n = v.size();
            while (n > 0 && strippable(v[n - 1])) --n;
            v.resize(n);
            if (!v.empty()) break;
            parts.pop_back();
        }
    }
    return *this;
}

// Also true for text without any letters, such as "123", and for an empty string. has_no_lower
// gives true for those as well, so neither result proves that a letter of the other case is
// present.
bool string::has_no_upper() const {
    for (const auto& p : parts)
        for (char c : p.val)
            if (std::isupper((unsigned char)c)) return false;
    return true;
}

bool string::has_no_lower() const {
    for (const auto& p : parts)
        for (char c : p.val)
            if (std::islower((unsigned char)c)) return false;
    return true;
}

// ---- hashing ------------------------------------------------------------

namespace {

// Distinct per class; integers, booleans and integral floats share the first.
constexpr uint64_t HASH_INT = 0x1f3a9c0b5d7e2461ULL;
// Used just for floats that differ from their integer form, such as 2.5, and for infinities and
// NaN.
constexpr uint64_t HASH_FLOAT = 0x2e4b8d1c6f0a3572ULL;
constexpr uint64_t HASH_STRING = 0x3d5c7e2b0a1f4683ULL;
constexpr uint64_t HASH_ARRAY = 0x4c6d0f3a1b2e5794ULL;
constexpr uint64_t HASH_TUPLE = 0x5b7e1a4c2d3f68a5ULL;
constexpr uint64_t HASH_OBJECT = 0x6a8f2b5d3e4079b6ULL;
constexpr uint64_t HASH_NONE = 0x79a03c6e4f518ac7ULL;
constexpr uint64_t HASH_UNDEFINED = 0x88b14d7f50629bd8ULL;
constexpr uint64_t HASH_FUNC = 0x97c25e8061730ce9ULL;
constexpr uint64_t HASH_KWARG = 0xa6d36f9172841dfaULL;

// Goes from the last byte to the first, so byte 0 is shifted least and ends up lowest. The result
// for given bytes is the same whatever the byte order of the machine.
uint64_t load_le(const uint8_t* b) {
    uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = (w << 8) | b[i];
    return w;
}

// Hashes the integer and the floating form, the same two that the numeric equals_impl methods
// compare. The integer 1, true and 1.0 all arrive as the pair (1, 1.0) and so get one hash, which
// lets them find the same object key.
value_hasher hash_integer(int64_t i, double d) {
    value_hasher h(HASH_INT);
    h.update(&i, 8);
    h.update(&d, 8);
    return h;
}

// Called on entry by the functions that recurse through containers, so that a very deep value ends
// in an error and not in a stack overflow. Depth counts from 0, so max_nesting levels pass and the
// next one throws.
void check_depth(int depth) {
    if (depth >= max_nesting)
        throw std::runtime_error("value is nested more than " + std::to_string(max_nesting) + " levels deep");
}

}  // namespace

// Runs the id through update, so kinds of value start from different states. The id is exactly one
// word and leaves nothing pending.
value_hasher::value_hasher(uint64_t class_id) {
    update(&class_id, 8);
}

// Gathers bytes into words of 8 and keeps the rest for the next call, so the digest depends on the
// bytes and not on how calls split them. After 3 bytes, a call with 7 takes 5 to fill the word,
// mixes it and leaves 2 pending.
value_hasher& value_hasher::update(const void* bytes, size_t count) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    if (n_pending > 0) {
        size_t n = std::min(count, 8 - n_pending);
        std::memcpy(pending + n_pending, p, n);
        n_pending += n;
        p += n;
        count -= n;
        // The input ran out before the word was full, so it stays pending. Mixing it now would
        // make the result depend on the split.
        if (n_pending < 8) return *this;
        mix(load_le(pending));
        n_pending = 0;
    }
    for (; count >= 8; count -= 8, p += 8) mix(load_le(p));
    std::memcpy(pending, p, count);
    n_pending = count;
    return *this;
}

// Works on copies of the state and of the pending bytes, filled up with zeros to a whole word. The
// hasher itself does not change, so more data can be added after a digest was taken.
uint64_t value_hasher::digest() const {
    if (n_pending == 0) return state;
    uint8_t buf[8] = {};
    std::memcpy(buf, pending, n_pending);
    uint64_t s = state;
    s = (s ^ load_le(buf)) * 0x100000001b3ULL;
    return s;
}

// ---- base helpers -------------------------------------------------------

int64_t saturating_int(double d) {
    // NaN and out-of-range values are handled first because casting them to an integer is
    // undefined. The upper limit is written as 2^63 since INT64_MAX has no exact double; the
    // largest double below 2^63 still fits and goes through the cast.
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return (int64_t)d;
}

void value_t::throw_error(const std::string& msg) const {
    throw std::runtime_error(type_name() + " " + msg);
}

void value_t::insert_key(const std::string& key, const value& v) {
    insert(make_string(key), v);
}

// For the container types, a missing entry comes back as a null pointer and not as an undefined
// value, so callers have to test the result. Other types throw.
value value_t::get(const value& key) {
    if (type_code != TYPE_ARRAY && type_code != TYPE_TUPLE && type_code != TYPE_OBJECT)
        throw_error("is not an object value");
    return at_key_or(key, nullptr);
}

// Accepts null. The value itself is marked in both modes; with deep set, the elements and both the
// keys and the values of objects are marked as well, up to the nesting limit.
void mark_used(const value& v, bool deep, int depth) {
    if (!v) return;
    v->used = true;
    if (!deep) return;
    if (v->type_code == TYPE_ARRAY || v->type_code == TYPE_TUPLE) {
        check_depth(depth);
        for (const auto& e : static_cast<value_array_t&>(*v).val) mark_used(e, true, depth + 1);
    } else if (v->type_code == TYPE_OBJECT) {
        check_depth(depth);
        for (const auto& m : static_cast<value_object_t&>(*v).val) {
            mark_used(m.first, true, depth + 1);
            mark_used(m.second, true, depth + 1);
        }
    }
}

// A text of exactly max_text_bytes still passes.
void check_text_size(size_t n) {
    if (n > max_text_bytes)
        throw std::runtime_error("string value would exceed " + std::to_string(max_text_bytes) + " bytes");
}

// ---- scalars ------------------------------------------------------------

value_int_t::value_int_t(int64_t v) : value_t(TYPE_INT), val(v) {
    // For 9007199254740993 (2^53 + 1), the nearest double is 9007199254740992, so converting back
    // does not match and fval becomes infinite. INT64_MAX needs its own test: it rounds up to
    // 2^63, which saturating_int turns back into INT64_MAX, so the comparison alone would take it
    // for exact.
    fval = (double)v;
    // An integer without an exact double gets an infinite floating form, so it
    // never compares or hashes equal to a neighbouring integer.
    if (saturating_int(fval) != v || (v == INT64_MAX)) fval = v < 0 ? -INFINITY : INFINITY;
}

value_hasher value_int_t::hash_at(int) const {
    return hash_integer(val, fval);
}

// Both forms have to match. This makes 1 equal to 1.0 and keeps an integer without an exact double
// apart from the float it would round to.
bool value_int_t::equals_impl(const value_t& o) const {
    if (!o.is_numeric()) return false;
    return o.as_int() == val && o.as_float() == fval;
}

value_float_t::value_float_t(double v) : value_t(TYPE_FLOAT), val(v) {
    // Infinities and NaN get 0 as their integer form. The floating form still tells them apart
    // from a real 0 in equality and hashing.
    ival = std::isfinite(v) ? saturating_int(v) : 0;
}

string value_float_t::as_string() const {
    // Large enough for any double: with %f the longest has a sign, 309 digits, the point and 6
    // decimals.
    char buf[512];
    std::snprintf(buf, sizeof(buf), "%f", val);
    std::string s = buf;
    // Drops trailing zeros but keeps one decimal: 1.500000 becomes "1.5", and 2.000000 is cut to
    // "2." and then completed to "2.0". The point stops the trimming, so 100.000000 keeps its
    // leading digits. Infinities and NaN have no decimals and are left alone.
    if (std::isfinite(val)) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s += '0';
    }
    return string(s);
}

value_hasher value_float_t::hash_at(int) const {
    // An integral float has to hash like the integer it equals: 2.0 has ival 2 and takes this
    // path. For 2.5, ival is 2 and 2.0 != 2.5, so it gets the float id below. NaN fails the test
    // too.
    if ((double)ival == val) return hash_integer(ival, val);
    value_hasher h(HASH_FLOAT);
    h.update(&ival, 8);
    h.update(&val, 8);
    return h;
}

// A NaN does not match here even against itself, because the floating comparison is false.
bool value_float_t::equals_impl(const value_t& o) const {
    if (!o.is_numeric()) return false;
    return o.as_int() == ival && o.as_float() == val;
}

value_hasher value_bool_t::hash_at(int) const {
    return hash_integer(val ? 1 : 0, val ? 1.0 : 0.0);
}

bool value_bool_t::equals_impl(const value_t& o) const {
    if (!o.is_numeric()) return false;
    return o.as_int() == (val ? 1 : 0) && o.as_float() == (val ? 1.0 : 0.0);
}

value_hasher value_string_t::hash_at(int) const {
    value_hasher h(HASH_STRING);
    val.hash_into(h);
    return h;
}

// Puts each part on a line of its own behind a label for its origin, and ends each with a newline.
// For the plain text use as_string, as element_repr does for strings.
std::string value_string_t::display_string() const {
    std::string out;
    for (const auto& p : val.parts) out += (p.is_input ? "INPUT: " : "TMPL:  ") + p.val + "\n";
    return out;
}

// Ignores parts and flags, so input text equals the same text from the template. The hash ignores
// them as well, which key lookup depends on.
bool value_string_t::equals_impl(const value_t& o) const {
    return o.type_code == TYPE_STRING && val.same_text(static_cast<const value_string_t&>(o).val);
}

value_hasher value_none_t::hash_at(int) const {
    return value_hasher(HASH_NONE);
}

value_hasher value_undefined_t::hash_at(int) const {
    return value_hasher(HASH_UNDEFINED);
}

// Works on a copy of the pack so that the caller's list is not changed. The bound value goes in
// front: with x bound and the argument a, fn sees x at position 0 and a at position 1, so
// built-ins count their receiver as the first argument.
value value_func_t::invoke(const func_args& args) const {
    func_args copy(name, args.ctx);
    copy.args.reserve(args.args.size() + 1);
    if (bound) copy.args.push_back(bound);
    copy.args.insert(copy.args.end(), args.args.begin(), args.args.end());
    return fn(copy);
}

// Feeds in a constant, so neither the name nor the bound value counts and all functions share one
// hash. Telling them apart is left to the equality test.
value_hasher value_func_t::hash_at(int) const {
    value_hasher h(HASH_FUNC);
    uint64_t z = 0;
    h.update(&z, 8);
    return h;
}

std::string value_func_t::display_string() const {
    return "Function<" + name + ">(" + (bound ? bound->display_string() : "") + ")";
}

// Continues from the hash of the wrapped value, then adds its own id and the key. The depth is
// passed on unchanged, so a keyword argument does not count as a nesting level.
value_hasher value_kwarg_t::hash_at(int depth) const {
    value_hasher h = val->hash_at(depth);
    uint64_t id = HASH_KWARG;
    h.update(&id, 8);
    h.update(key.data(), key.size());
    return h;
}

bool value_kwarg_t::equals_impl(const value_t& o) const {
    if (o.type_code != TYPE_KWARG) return false;
    const auto& k = static_cast<const value_kwarg_t&>(o);
    return k.key == key && k.val == val;
}

// ---- containers ---------------------------------------------------------

namespace {

// Breaks up chains of containers only this one holds, so that destroying a
// deeply nested value does not recurse once per level.
void release_children(value_list& work) {
    while (!work.empty()) {
        value v = std::move(work.back());
        work.pop_back();
        // A count above 1 means that something else still holds the value. Its children must stay
        // in place then, and dropping v just lowers the count.
        if (!v || v.use_count() != 1) continue;
        if (v->type_code == TYPE_ARRAY || v->type_code == TYPE_TUPLE) {
            auto& el = static_cast<value_array_t&>(*v).val;
            // The children move to the work list and the container is emptied, so when v is
            // destroyed at the end of this pass, its destructor finds nothing left to go down
            // into. The depth thus becomes list length instead of stack use.
            for (auto& e : el) work.push_back(std::move(e));
            el.clear();
        } else if (v->type_code == TYPE_OBJECT) {
            auto& mem = static_cast<value_object_t&>(*v).val;
            for (auto& m : mem) {
                work.push_back(std::move(m.first));
                work.push_back(std::move(m.second));
            }
            mem.clear();
        } else if (v->type_code == TYPE_KWARG) {
            work.push_back(std::move(static_cast<value_kwarg_t&>(*v).val));
        }
    }
}

string container_text(const value_t& v, int depth);

}  // namespace

// Strings appear in single quotes, ab as 'ab', unless they contain a single quote themselves;
// those are written by value_to_json. Nested containers go back to container_text with the depth
// they were given, and other types use their display text.
std::string element_repr(const value& v, int depth) {
    if (v->type_code == TYPE_STRING) {
        std::string t = v->as_string().str();
        if (t.find('\'') != std::string::npos) return value_to_json(v, -1, ", ", ": ", false);
        return "'" + t + "'";
    }
    if (v->type_code == TYPE_ARRAY || v->type_code == TYPE_TUPLE || v->type_code == TYPE_OBJECT)
        return container_text(*v, depth).str();
    return v->display_string();
}

namespace {

string container_text(const value_t& v, int depth) {
    // container_text and element_repr call each other, once per level, so the check here is what
    // ends the recursion for very deep values.
    check_depth(depth);
    std::string out;
    if (v.type_code == TYPE_OBJECT) {
        out = "{";
        bool first = true;
        for (const auto& m : static_cast<const value_object_t&>(v).val) {
            if (!first) out += ", ";
            first = false;
            out += element_repr(m.first, depth + 1) + ": " + element_repr(m.second, depth + 1);
            // Checked after each pair, so an oversized text is given up while it grows and not
            // after it has been built in full.
            check_text_size(out.size());
        }
        out += "}";
    } else {
        const auto& el = static_cast<const value_array_t&>(v).val;
        bool tuple = v.type_code == TYPE_TUPLE;
        out = tuple ? "(" : "[";
        for (size_t i = 0; i < el.size(); ++i) {
            if (i) out += ", ";
            out += element_repr(el[i], depth + 1);
            check_text_size(out.size());
        }
        // A tuple with one element needs the trailing comma, as in "(1,)", to differ from an
        // expression in parentheses. An empty tuple stays "()".
        if (tuple && el.size() == 1) out += ",";
        out += tuple ? ")" : "]";
    }
    return string(out);
}

}  // namespace

value_array_t::~value_array_t() {
    release_children(val);
}

string value_array_t::as_string() const {
    return container_text(*this, 0);
}

value value_array_t::at_index(int64_t i) {
    int64_t n = (int64_t)val.size();
    // Negative indexes count from the end: with 3 elements, -1 becomes 2. An index of -4 becomes
    // -1, is still out of range and throws; the message shows the shifted number.
    if (i < 0) i += n;
    if (i >= 0 && i < n) return val[(size_t)i];
    throw std::runtime_error("Index " + std::to_string(i) + " out of bounds for array of size " + std::to_string(n));
}

value value_array_t::at_index_or(int64_t i, const value& def) {
    int64_t n = (int64_t)val.size();
    if (i < 0) i += n;
    if (i >= 0 && i < n) return val[(size_t)i];
    return def;
}

value value_array_t::at_key_or(const value& key, const value& def) {
    // Just integers and booleans work as an index, so true selects element 1. Any other key type,
    // and a null key, gives the default instead of an error.
    if (!key || (key->type_code != TYPE_INT && key->type_code != TYPE_BOOL)) return def;
    return at_index_or(key->as_int(), def);
}

// An array is hashable if its elements are immutable and hashable all the way down. One mutable
// element would let the hash change after the value was used as a key. An empty array passes.
bool value_array_t::hashable_at(int depth) const {
    check_depth(depth);
    for (const auto& e : val)
        if (!e->is_immutable() || !e->hashable_at(depth + 1)) return false;
    return true;
}

value_hasher value_array_t::hash_at(int depth) const {
    check_depth(depth);
    // Tuples and arrays get different ids, in line with equals_impl, which does not treat them as
    // equal even when their elements match.
    value_hasher h(type_code == TYPE_TUPLE ? HASH_TUPLE : HASH_ARRAY);
    for (const auto& e : val) {
        // Each element adds its finished digest, a fixed 8 bytes, and not its raw data. The border
        // between elements therefore counts, and ["ab", "c"] does not feed in the same bytes as
        // ["a", "bc"].
        uint64_t d = e->hash_at(depth + 1).digest();
        h.update(&d, 8);
    }
    return h;
}

bool value_array_t::equals_impl(const value_t& o) const {
    if (o.type_code != type_code || !is_hashable() || !o.is_hashable()) return false;
    const auto& other = static_cast<const value_array_t&>(o).val;
    if (other.size() != val.size()) return false;
    for (size_t i = 0; i < val.size(); ++i)
        if (!val[i]->equals(*other[i])) return false;
    return true;
}

value_object_t::~value_object_t() {
    // The pairs are first flattened into one list, as release_children works on single values. The
    // index holds just positions and needs no such care.
    value_list work;
    for (auto& m : val) {
        work.push_back(std::move(m.first));
        work.push_back(std::move(m.second));
    }
    val.clear();
    release_children(work);
}

string value_object_t::as_string() const {
    return container_text(*this, 0);
}

namespace {

// Has to run before find_key or a hash is taken. A key that could change later would no longer be
// found under its old digest. The key must not be null.
void check_key(const value& key) {
    if (!key->is_immutable() || !key->is_hashable())
        throw std::runtime_error("Object key of unhashable type: " + key->type_name());
}

// The digest just narrows the search. Different keys can share one, so each candidate is compared
// with equals before its position in val is returned.
std::optional<size_t> find_key(const value_object_t& obj, const value& key) {
    uint64_t d = key->hash().digest();
    auto range = obj.index.equal_range(d);
    for (auto it = range.first; it != range.second; ++it)
        if (obj.val[it->second].first->equals(*key)) return it->second;
    return std::nullopt;
}

}  // namespace

// Gives code outside this file access to the lookup. It does not run check_key, so the caller has
// to pass a key that can be hashed.
std::optional<size_t> object_index_find(const value_object_t& obj, const value& key) {
    return find_key(obj, key);
}

bool value_object_t::has_key(const value& key) {
    check_key(key);
    return find_key(*this, key).has_value();
}

void value_object_t::insert(const value& key, const value& v) {
    if (is_immutable()) throw std::runtime_error("Attempting to modify immutable type");
    check_key(key);
    // For a key that is already present, just the value is replaced; the pair keeps its position
    // and its first key. Inserting 1 and then true leaves one pair, with the key 1 and the newer
    // value.
    if (auto pos = find_key(*this, key)) {
        val[*pos].second = v;
        return;
    }
    // The index entry has to be made before the pair is added, because val.size() is then still
    // the position the new pair will get: 2 for the third key.
    index.emplace(key->hash().digest(), val.size());
    val.emplace_back(key, v);
}

value value_object_t::at_name(const std::string& name) {
    return at_key(make_string(name));
}

value value_object_t::at_name_or(const std::string& name, const value& def) {
    return at_key_or(make_string(name), def);
}

value value_object_t::at_key(const value& key) {
    check_key(key);
    if (auto pos = find_key(*this, key)) return val[*pos].second;
    throw std::runtime_error("Key '" + key->as_string().str() + "' not found in value of type " + type_name());
}

// Unlike at_key, a missing key is no error here and gives def. A key that cannot be hashed still
// throws.
value value_object_t::at_key_or(const value& key, const value& def) {
    check_key(key);
    if (auto pos = find_key(*this, key)) return val[*pos].second;
    return def;
}

bool value_object_t::hashable_at(int depth) const {
    check_depth(depth);
    // Just the values are tested, since insert lets in no key that is mutable or unhashable.
    for (const auto& m : val)
        if (!m.second->is_immutable() || !m.second->hashable_at(depth + 1)) return false;
    return true;
}

// Takes in the pairs in insertion order, so the order of the keys affects the hash.
value_hasher value_object_t::hash_at(int depth) const {
    check_depth(depth);
    value_hasher h(HASH_OBJECT);
    for (const auto& m : val) {
        uint64_t k = m.first->hash_at(depth + 1).digest();
        uint64_t v = m.second->hash_at(depth + 1).digest();
        h.update(&k, 8);
        h.update(&v, 8);
    }
    return h;
}

// Compares pair by pair at the same position, so two objects with the same content inserted in a
// different order are not equal. This agrees with hash_at.
bool value_object_t::equals_impl(const value_t& o) const {
    if (o.type_code != TYPE_OBJECT || !is_hashable() || !o.is_hashable()) return false;
    const auto& other = static_cast<const value_object_t&>(o).val;
    if (other.size() != val.size()) return false;
    for (size_t i = 0; i < val.size(); ++i)
        if (!val[i].first->equals(*other[i].first) || !val[i].second->equals(*other[i].second)) return false;
    return true;
}

// Has to be called after val was reordered or had pairs removed directly, because the stored
// positions are then out of date. It does not merge equal keys.
void value_object_t::rebuild_index() {
    index.clear();
    for (size_t i = 0; i < val.size(); ++i) index.emplace(val[i].first->hash().digest(), i);
}

// ---- make helpers -------------------------------------------------------

value make_array(value_list v) {
    return std::make_shared<value_array_t>(std::move(v));
}
value make_object() {
    return std::make_shared<value_object_t>();
}
value make_bool(bool b) {
    return std::make_shared<value_bool_t>(b);
}
value make_none() {
    return std::make_shared<value_none_t>();
}
value make_int(int64_t i) {
    return std::make_shared<value_int_t>(i);
}
value make_float(double d) {
    return std::make_shared<value_float_t>(d);
}
value make_string(const std::string& s) {
    return std::make_shared<value_string_t>(string(s));
}
value make_string(string s) {
    return std::make_shared<value_string_t>(std::move(s));
}
value make_empty_string() {
    return std::make_shared<value_string_t>(string());
}
value make_undefined(const std::string& hint) {
    return std::make_shared<value_undefined_t>(hint);
}
value make_tuple(value_list v) {
    // The tuple keeps its elements in the same val list as an array, which is why code in this
    // file casts both type codes to value_array_t.
    return std::make_shared<value_tuple_t>(std::move(v));
}

// ---- argument pack ------------------------------------------------------

void func_args::ensure_count(size_t min, size_t max) const {
    // Both limits are inclusive. The count covers everything in the pack, so keyword arguments and
    // the receiver that invoke put in front are included.
    size_t n = args.size();
    if (n < min || n > max)
        throw std::runtime_error("Function '" + func_name + "' expected between " + std::to_string(min) + " and " +
                                 std::to_string(max) + " arguments, got " + std::to_string(n));
}

void func_args::ensure_kwargs(std::initializer_list<const char*> allowed) const {
    for (const auto& a : args) {
        // Positional arguments are skipped. With an empty allowed list, any keyword argument is
        // rejected.
        if (a->type_code != TYPE_KWARG) continue;
        const std::string& k = static_cast<const value_kwarg_t&>(*a).key;
        bool ok = false;
        for (const char* name : allowed) ok = ok || k == name;
        if (!ok)
            throw raised_exception("Function '" + func_name + "' got an unexpected keyword argument '" + k + "'");
    }
}

// The first match wins if a name was given more than once. The wrapped value is returned, not the
// keyword argument around it.
value func_args::get_kwarg(const std::string& name, const value& def) const {
    for (const auto& a : args)
        if (a->type_code == TYPE_KWARG && static_cast<const value_kwarg_t&>(*a).key == name)
            return static_cast<const value_kwarg_t&>(*a).val;
    return def;
}

// The keyword form comes first and the position is the fallback, also when the keyword was given
// an undefined value. A keyword argument that happens to sit at that position is not taken for a
// positional one. If neither form is there, the result is undefined, not null.
value func_args::get_kwarg_or_pos(const std::string& name, size_t index) const {
    value v = get_kwarg(name, make_undefined());
    if (v->is_undefined() && index < args.size() && args[index]->type_code != TYPE_KWARG) return args[index];
    return v;
}

// Returns the entry as it is in the pack, which can be a keyword argument. For a missing entry,
// the message gives the count needed: index 1 reports at least 2.
value func_args::get_pos(size_t index) const {
    if (index < args.size()) return args[index];
    throw raised_exception("Function '" + func_name + "' expected at least " + std::to_string(index + 1) +
                           " arguments, got " + std::to_string(args.size()));
}

value func_args::get_pos_or(size_t index, const value& def) const {
    return index < args.size() ? args[index] : def;
}

namespace {

[[noreturn]] void type_error(const std::string& fn, const char* expected, const value& v) {
    throw std::runtime_error("Function '" + fn + "' expected value of type " + expected + ", got " + v->type_name());
}

}  // namespace

void func_args::ensure_array(const value& v) const {
    // Tuples are accepted as well, since they share the array's element storage.
    if (v->type_code != TYPE_ARRAY && v->type_code != TYPE_TUPLE)
        type_error(func_name, "std::shared_ptr<jinja::value_array_t>", v);
}

void func_args::ensure_int(const value& v) const {
    // Matches the exact type, so booleans and floats are refused even where they equal an integer.
    if (v->type_code != TYPE_INT) type_error(func_name, "std::shared_ptr<jinja::value_int_t>", v);
}

void func_args::ensure_string(const value& v) const {
    if (v->type_code != TYPE_STRING) type_error(func_name, "std::shared_ptr<jinja::value_string_t>", v);
}

void func_args::ensure_first_bool(bool required) const {
    // The count check comes first because it guarantees that args[0] exists when the argument is
    // required. If it is not required, the type is not looked at, even when an argument was given.
    ensure_count(required ? 1 : 0, 999);
    if (required && args[0]->type_code != TYPE_BOOL)
        type_error(func_name, "std::shared_ptr<jinja::value_bool_t>", args[0]);
}

void func_args::ensure_first_float(bool required) const {
    ensure_count(required ? 1 : 0, 999);
    // An integer does not pass, not even one with an exact floating form.
    if (required && args[0]->type_code != TYPE_FLOAT)
        type_error(func_name, "std::shared_ptr<jinja::value_float_t>", args[0]);
}

void func_args::ensure_first_object(bool required) const {
    ensure_count(required ? 1 : 0, 999);
    if (required && args[0]->type_code != TYPE_OBJECT)
        type_error(func_name, "std::shared_ptr<jinja::value_object_t>", args[0]);
}

void func_args::ensure_first_string(bool required) const {
    ensure_count(required ? 1 : 0, 999);
    if (required && args[0]->type_code != TYPE_STRING)
        type_error(func_name, "std::shared_ptr<jinja::value_string_t>", args[0]);
}

bool func_args::recording() const {
    return ctx && ctx->record_usage;
}

// ---- lookup helpers -----------------------------------------------------

value bind_builtin(context* ctx, const std::string& name, const value& v) {
    // The name is noted before the table is searched, so requests for a built-in the type does not
    // have are recorded too. The mark is shallow and leaves the elements of a container alone.
    if (ctx && ctx->record_usage) {
        mark_used(v, false);
        v->ops.insert(name);
    }
    const builtin_table& table = v->get_builtins();
    auto it = table.find(name);
    // Null tells the caller that the type has no such built-in. Otherwise v is stored in the
    // function as its bound value, and invoke later passes it as the first argument.
    if (it == table.end()) return nullptr;
    return std::make_shared<value_func_t>(name, it->second, v);
}

// Turns the null from bind_builtin into one of two outcomes: an undefined value that carries the
// name as its hint, or an error that names the type.
value builtin_member(context* ctx, const std::string& name, const value& v, bool tolerant) {
    if (value f = bind_builtin(ctx, name, v)) return f;
    if (tolerant) return make_undefined(name);
    throw std::runtime_error("Unknown (built-in) filter '" + name + "' for type " + v->type_name());
}

value get_attr(const value& item, const value& key, const value& def) {
    // A null item or an undefined key gives the default, so chains of lookups can pass through
    // missing values without an error.
    if (!item || !key || key->is_undefined()) return def;
    if (item->type_code == TYPE_ARRAY || item->type_code == TYPE_TUPLE) {
        value k = key;
        // Lets text of digits select an element: "2" works like 2. "-1" contains a character that
        // is no digit, stays a string and so gives the default.
        if (key->type_code == TYPE_STRING) {
            std::string t = key->as_string().str();
            bool digits = !t.empty();
            for (char c : t) digits = digits && c >= '0' && c <= '9';
            if (digits) {
                // stoll throws when the digits do not fit in 64 bits. The error is dropped on
                // purpose: k is still the string key, and the lookup then ends in the default.
                try {
                    k = make_int(std::stoll(t, nullptr, 10));
                } catch (const std::exception&) {
                }
            }
        }
        return item->at_key_or(k, def);
    }
    // Objects take the key unchanged, so "2" and 2 are different keys here. A key that cannot be
    // hashed throws.
    if (item->type_code == TYPE_OBJECT) return item->at_key_or(key, def);
    return def;
}

bool compare_values(const value& left, const value& right, int op) {
    if (!left || !right) return false;
    // Booleans do not count as numbers here, so true against 1 does not reach the numeric branch,
    // although equals treats the two as equal.
    auto num = [](const value& v) { return v->type_code == TYPE_INT || v->type_code == TYPE_FLOAT; };
    if (num(left) && num(right)) {
        // Two integers compare exactly, also beyond the double's exact range.
        if (left->type_code == TYPE_INT && right->type_code == TYPE_INT) {
            int64_t a = left->as_int(), b = right->as_int();
            switch (op) {
            case CMP_EQ: return a == b;
            case CMP_GE: return a >= b;
            case CMP_GT: return a > b;
            case CMP_LT: return a < b;
            case CMP_NE: return a != b;
            default: throw std::runtime_error("Unsupported comparison operator for numeric types");
            }
        }
        // At least one side is a float, so both are compared as doubles.
        double a = left->as_float(), b = right->as_float();
        switch (op) {
        case CMP_EQ: return a == b;
        case CMP_GE: return a >= b;
        case CMP_GT: return a > b;
        case CMP_LT: return a < b;
        case CMP_NE: return a != b;
        default: throw std::runtime_error("Unsupported comparison operator for numeric types");
        }
    }
    bool ls = left->type_code == TYPE_STRING, rs = right->type_code == TYPE_STRING;
    // A number next to a string is compared by its text, byte by byte. 10 against "9" compares
    // "10" with "9", and '1' comes before '9', so 10 counts as less.
    if ((num(left) && rs) || (ls && (num(right) || rs))) {
        int c = left->as_string().str().compare(right->as_string().str());
        switch (op) {
        case CMP_EQ: return c == 0;
        case CMP_GE: return c >= 0;
        case CMP_GT: return c > 0;
        case CMP_LT: return c < 0;
        case CMP_NE: return c != 0;
        default: throw std::runtime_error("Unsupported comparison operator for string/number types");
        }
    }
    // Booleans can be tested for equality but have no order, so any other operator throws.
    if (left->type_code == TYPE_BOOL && right->type_code == TYPE_BOOL) {
        if (op == CMP_EQ) return left->as_bool() == right->as_bool();
        if (op == CMP_NE) return left->as_bool() != right->as_bool();
        throw std::runtime_error("Unsupported comparison operator for bool type");
    }
    return false;
}

}  // namespace jinja
