// The JSON value over the library's insertion-ordered value. Copies and
// comparisons recurse for the first levels and switch to explicit stacks
// below; printing always uses an explicit stack and lets the library write
// the scalars, so its text is the library's own.
#include "common-json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

using ojson = nlohmann::ordered_json;
using ojson_members = ojson::object_t::Container;

// The library value is built by placement new inside storage_, so both its size and its alignment
// must fit there. These checks stop the build when a library or platform gives a larger value,
// before anything could be written past the storage.
static_assert(sizeof(ojson) <= 16, "common_json's storage is too small for the library value");
static_assert(alignof(ojson) <= 8, "common_json's storage is not aligned for the library value");

// Containers nested below this many levels of copies or comparisons in
// progress go through explicit stacks.
static constexpr unsigned k_recursion_levels = 128;

// The one place that crosses between common_json and the library value. get views the storage as
// the library value constructed in it, and wrap goes the other way without a copy, which holds
// only while a common_json consists of nothing but that storage.
struct common_json_raw {
    static ojson& get(common_json& j) { return *std::launder(reinterpret_cast<ojson*>(j.storage_)); }
    static const ojson& get(const common_json& j) {
        return *std::launder(reinterpret_cast<const ojson*>(j.storage_));
    }
    // A library value inside a parent, seen as a common_json in place.
    static common_json& wrap(ojson& v) { return *reinterpret_cast<common_json*>(&v); }
    // A wrapped reference owns nothing. It refers to the element inside its parent, so it ends
    // when the parent is destroyed or moves its elements, for instance when an array grows.
    static const common_json& wrap(const ojson& v) { return *reinterpret_cast<const common_json*>(&v); }
};

namespace {

// Shared by deep_copy and deep_equal, so both draw on one recursion budget for each thread. It
// stays close to k_recursion_levels, which fits in the 8 bits; a much higher bound would make the
// counter wrap.
thread_local uint8_t t_nesting = 0;  // copies and comparisons of containers in progress on this thread

// Reads the counter on entry, increments it, and restores it on every exit.
struct nesting_scope {
    uint8_t entered;
    nesting_scope() : entered(t_nesting) { t_nesting = static_cast<uint8_t>(t_nesting + 1); }
    // Puts back the value read on entry, so the count is also right after an exception, such as a
    // failed allocation in the middle of a copy.
    ~nesting_scope() { t_nesting = entered; }
    nesting_scope(const nesting_scope&) = delete;
    nesting_scope& operator=(const nesting_scope&) = delete;
};

ojson& raw(common_json& j) { return common_json_raw::get(j); }
const ojson& raw(const common_json& j) { return common_json_raw::get(j); }

// Builds messages in the library's own format, so errors raised here read like those passed on by
// guarded. For example, type_error with id 302 gives "[json.exception.type_error.302] type must be
// number, but is string".
[[noreturn]] void fail(const std::string& category, int id, const std::string& text) {
    throw common_json_error("[json.exception." + category + "." + std::to_string(id) + "] " + text);
}

// Runs f and turns a library exception into common_json_error with the same text, so that callers
// need to know one error type. The return type is exactly that of f, so a lambda declared to
// return a reference passes it through; without that declaration the value would be copied.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const nlohmann::json::exception& e) {
        throw common_json_error(e.what());
    }
}

// Expects an array or an object; anything that is not an object gives an empty array.
ojson empty_like(const ojson& v) { return v.is_object() ? ojson::object() : ojson::array(); }

ojson copy_iterative(const ojson& src) {
    ojson out = empty_like(src);
    std::vector<std::pair<const ojson*, ojson*>> todo = {{&src, &out}};
    while (!todo.empty()) {
        const ojson* s = todo.back().first;
        ojson* d = todo.back().second;
        todo.pop_back();
        if (s->is_array()) {
            const ojson::array_t& sv = s->get_ref<const ojson::array_t&>();
            ojson::array_t& dv = d->get_ref<ojson::array_t&>();
            // The full size is set before any address is taken: the pointers queued below refer to
            // elements of dv, and a later growth would leave them dangling.
            dv.resize(sv.size());
            for (size_t i = 0; i < sv.size(); i++) {
                if (sv[i].is_structured()) {
                    dv[i] = empty_like(sv[i]);
                    todo.emplace_back(&sv[i], &dv[i]);
                } else {
                    dv[i] = sv[i];
                }
            }
        } else {
            const ojson_members& sm = s->get_ref<const ojson::object_t&>();
            ojson_members& dm = d->get_ref<ojson::object_t&>();
            // Reserving serves the same purpose as the resize for arrays: the members must not
            // move once pointers to them are queued.
            dm.reserve(sm.size());
            for (const auto& kv : sm) dm.emplace_back(kv.first, kv.second.is_structured() ? empty_like(kv.second) : kv.second);
            for (size_t i = 0; i < sm.size(); i++) {
                if (sm[i].second.is_structured()) todo.emplace_back(&sm[i].second, &dm[i].second);
            }
        }
    }
    return out;
}

// Recursive copy for ordinary depths. The outermost container enters with a count of 0, and one
// that enters with 128 is handed to copy_iterative together with everything below it, which bounds
// the stack used for a deeply nested document.
ojson deep_copy(const ojson& src) {
    if (!src.is_structured()) return src;
    nesting_scope scope;
    if (scope.entered >= k_recursion_levels) return copy_iterative(src);
    if (src.is_array()) {
        ojson out = ojson::array();
        ojson::array_t& v = out.get_ref<ojson::array_t&>();
        const ojson::array_t& sv = src.get_ref<const ojson::array_t&>();
        v.reserve(sv.size());
        // The argument is a temporary, so it is moved into the array; pushing e itself would start
        // the library's own recursive copy.
        for (const ojson& e : sv) v.push_back(deep_copy(e));
        return out;
    }
    ojson out = ojson::object();
    ojson_members& m = out.get_ref<ojson::object_t&>();
    const ojson_members& sm = src.get_ref<const ojson::object_t&>();
    m.reserve(sm.size());
    for (const auto& kv : sm) m.emplace_back(kv.first, deep_copy(kv.second));
    return out;
}

// Scalars, and a container against anything of another kind: no recursion.
bool shallow_equal(const ojson& a, const ojson& b) { return a == b; }

// Compares kind and element count only. Both comparison routines rely on it before they walk two
// containers with one index, since that index is checked against one side alone.
bool same_shape(const ojson& a, const ojson& b) { return a.type() == b.type() && a.size() == b.size(); }

// Walks both containers in step, with one frame for each pair that is still open and i as the next
// child to compare. The first difference ends the whole comparison; an emptied stack means that no
// difference was found.
bool equal_iterative(const ojson& a, const ojson& b) {
    struct frame {
        const ojson* l;
        const ojson* r;
        size_t i;
    };
    if (!same_shape(a, b)) return false;
    std::vector<frame> todo = {{&a, &b, 0}};
    while (!todo.empty()) {
        frame& f = todo.back();
        if (f.i == f.l->size()) {
            todo.pop_back();
            continue;
        }
        const ojson* lc;
        const ojson* rc;
        if (f.l->is_array()) {
            lc = &(*f.l)[f.i];
            rc = &(*f.r)[f.i];
        } else {
            // The cast to the underlying member list selects access by position; the ordered
            // object's own operator[] looks up a key.
            const auto& lm = static_cast<const ojson_members&>(f.l->get_ref<const ojson::object_t&>())[f.i];
            const auto& rm = static_cast<const ojson_members&>(f.r->get_ref<const ojson::object_t&>())[f.i];
            if (lm.first != rm.first) return false;
            lc = &lm.second;
            rc = &rm.second;
        }
        // Must come before the push_back below, which may move the frames and leave f dangling.
        // Advancing first also makes this frame go on with the next child once the nested pair is
        // done.
        f.i++;
        if (lc->is_structured() && rc->is_structured()) {
            if (!same_shape(*lc, *rc)) return false;
            todo.push_back({lc, rc, 0});
        } else if (!shallow_equal(*lc, *rc)) {
            return false;
        }
    }
    return true;
}

// Members are compared by position, so order counts: {"a":1,"b":2} and {"b":2,"a":1} are
// different. Scalars follow the library's rules, by which the integer 1 equals the float 1.0.
bool deep_equal(const ojson& a, const ojson& b) {
    if (!a.is_structured() || !b.is_structured()) return shallow_equal(a, b);
    if (!same_shape(a, b)) return false;
    // Tested before the scope is opened, so the containers at this depth go straight to the
    // explicit stack.
    if (t_nesting >= k_recursion_levels) return equal_iterative(a, b);
    nesting_scope scope;
    if (a.is_array()) {
        const ojson::array_t& av = a.get_ref<const ojson::array_t&>();
        const ojson::array_t& bv = b.get_ref<const ojson::array_t&>();
        for (size_t i = 0; i < av.size(); i++) {
            if (!deep_equal(av[i], bv[i])) return false;
        }
        return true;
    }
    const ojson_members& am = a.get_ref<const ojson::object_t&>();
    const ojson_members& bm = b.get_ref<const ojson::object_t&>();
    for (size_t i = 0; i < am.size(); i++) {
        if (am[i].first != bm[i].first || !deep_equal(am[i].second, bm[i].second)) return false;
    }
    return true;
}

std::string dump_scalar(const ojson& v, ojson::error_handler_t handler) { return v.dump(-1, ' ', false, handler); }

// Writes exactly what the library's recursive serializer writes.
std::string dump_value(const ojson& v, int indent, ojson::error_handler_t handler) {
    // Only a scalar at the top gets here, so the library call can't recurse.
    if (!v.is_structured()) return v.dump(indent, ' ', false, handler);
    // Empty containers are printed without a line break even when indenting. Non-empty ones can
    // then write their opening bracket at once and rely on at least one child following.
    if (v.empty()) return v.is_object() ? "{}" : "[]";
    // An indent of 0 still puts each element on its own line, only without leading spaces; a
    // negative indent gives the compact form.
    const bool pretty = indent >= 0;
    struct frame {
        const ojson* c;
        size_t i;
        size_t level;
    };
    std::string out(1, v.is_object() ? '{' : '[');
    std::vector<frame> todo = {{&v, 0, 0}};
    while (!todo.empty()) {
        frame& f = todo.back();
        // All children are written, so the container is closed at its own level, one step left of
        // its children. With indent 2, {"a":[1]} puts "a" after 2 spaces, the 1 after 4, the "]"
        // after 2 and the final "}" after none.
        if (f.i == f.c->size()) {
            if (pretty) {
                out += '\n';
                out.append(f.level * static_cast<size_t>(indent), ' ');
            }
            out += f.c->is_object() ? '}' : ']';
            todo.pop_back();
            continue;
        }
        if (f.i > 0) out += ',';
        if (pretty) {
            out += '\n';
            out.append((f.level + 1) * static_cast<size_t>(indent), ' ');
        }
        const ojson* child;
        if (f.c->is_object()) {
            const auto& m = static_cast<const ojson_members&>(f.c->get_ref<const ojson::object_t&>())[f.i];
            // The key goes through the library as a string value, so it is quoted, escaped and
            // checked for valid UTF-8 in the same way as string values.
            out += dump_scalar(ojson(m.first), handler);
            out += pretty ? ": " : ":";
            child = &m.second;
        } else {
            child = &(*f.c)[f.i];
        }
        f.i++;
        // Read from f before the push_back below can move the frames.
        const size_t level = f.level + 1;
        if (child->is_structured() && !child->empty()) {
            out += child->is_object() ? '{' : '[';
            todo.push_back({child, 0, level});  // f is not used after this
        } else if (child->is_structured()) {
            out += child->is_object() ? "{}" : "[]";
        } else {
            out += dump_scalar(*child, handler);
        }
    }
    return out;
}

// Room for one more member, made by moving the members: the library's own
// growth copies them (a member's key is const), which copies every nested
// value recursively, once for each time the list grows.
void reserve_member(ojson_members& m) {
    // With spare capacity the next member is added in place and nothing has to move.
    if (m.size() < m.capacity()) return;
    ojson_members grown;
    // Doubling keeps the total cost of adding members one by one linear; the capacities run 4, 8,
    // 16 and so on for an object that starts empty.
    grown.reserve(std::max<size_t>(4, m.size() * 2));
    for (auto& kv : m) {
        // The key is const inside the pair and is therefore copied, while the value is moved, so
        // that a large nested value changes hands without being duplicated.
        grown.emplace_back(std::piecewise_construct, std::forward_as_tuple(kv.first),
                           std::forward_as_tuple(std::move(kv.second)));
    }
    m.swap(grown);
}

// The value of a member of an object (or of null, which becomes one), made
// at the end when the key is new.
ojson& member_slot(ojson& obj, const std::string& key) {
    if (obj.is_null()) obj = ojson::object();
    // Room is made only for a key that is not there yet, so asking for an existing member never
    // moves the others and references to them stay good.
    if (obj.find(key) == obj.end()) reserve_member(obj.get_ref<ojson::object_t&>());
    return obj[key];
}

// Builds the parsed document from the parser's events. Each container is
// gathered apart and moved into its parent when it ends, so that nothing is
// copied and nothing recurses however deep the document is.
class document_builder {
public:
    // The result is written only when the outermost value is complete, and it must outlive the
    // builder, which keeps a reference to it.
    explicit document_builder(ojson& result) : result_(result) {}

    bool null() { return value(ojson(nullptr)); }
    bool boolean(bool v) { return value(ojson(v)); }
    bool number_integer(ojson::number_integer_t v) { return value(ojson(v)); }
    bool number_unsigned(ojson::number_unsigned_t v) { return value(ojson(v)); }
    bool number_float(ojson::number_float_t v, const ojson::string_t&) { return value(ojson(v)); }
    bool string(ojson::string_t& v) { return value(ojson(std::move(v))); }
    bool binary(ojson::binary_t& v) { return value(ojson::binary(std::move(v))); }

    bool start_object(size_t) {
        open_.emplace_back(true);
        return true;
    }
    bool start_array(size_t) {
        open_.emplace_back(false);
        return true;
    }
    // Picks the slot that the next value event fills. A new key gets a null placeholder at the
    // end, so its place in the order is fixed before its value, perhaps a whole nested container,
    // has been read.
    bool key(ojson::string_t& k) {
        container& c = open_.back();
        // a repeated key keeps its first place and takes the last value
        if (c.members.size() >= k_index_from && c.index.empty()) {
            // Built once, when a key arrives and 16 members are already there. Smaller objects are
            // searched linearly, which avoids a hash map for each of them. The index holds
            // positions rather than pointers because members may still be reallocated.
            for (size_t i = 0; i < c.members.size(); i++) c.index.emplace(c.members[i].first, i);
        }
        if (!c.index.empty() || c.members.size() >= k_index_from) {
            auto found = c.index.find(k);
            if (found != c.index.end()) {
                c.slot = found->second;
                return true;
            }
            // Has to copy the key before the emplace_back below moves it away; the stored position
            // is the one the new member is about to take.
            c.index.emplace(k, c.members.size());
        } else {
            for (size_t i = 0; i < c.members.size(); i++) {
                if (c.members[i].first == k) {
                    c.slot = i;
                    return true;
                }
            }
        }
        c.slot = c.members.size();
        c.members.emplace_back(std::move(k), ojson());
        return true;
    }
    bool end_object() {
        // The finished container is taken off the stack first, so that the value call at the end
        // stores the object in its parent, or as the result when nothing else is open.
        container c = std::move(open_.back());
        open_.pop_back();
        ojson out = ojson::object();
        ojson_members& m = out.get_ref<ojson::object_t&>();
        m.reserve(c.members.size());
        for (auto& kv : c.members) {
            // Constructs the pair in place so that both key and value are moved, and the reserve
            // above ensures that no growth copies them again.
            m.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(kv.first)),
                           std::forward_as_tuple(std::move(kv.second)));
        }
        return value(std::move(out));
    }
    bool end_array() {
        container c = std::move(open_.back());
        open_.pop_back();
        ojson out = ojson::array();
        out.get_ref<ojson::array_t&>() = std::move(c.elements);
        return value(std::move(out));
    }

    template <class Exception>
    bool parse_error(size_t, const std::string&, const Exception& ex) {
        // Leaves the parser by exception; common_json::parse catches it and passes the text on.
        throw ex;
    }

private:
    // Objects with more members than this find repeated keys through an index.
    static constexpr size_t k_index_from = 16;

    struct container {
        explicit container(bool object) : is_object(object) {}
        bool is_object;
        std::vector<std::pair<std::string, ojson>> members;
        std::unordered_map<std::string, size_t> index;  // key -> member, for large objects
        size_t slot = 0;                                // the member whose value comes next
        ojson::array_t elements;
    };

    // Single destination for scalars and finished containers alike: the document itself when
    // nothing is open, the slot chosen by key in an object, or the end of an array.
    bool value(ojson&& v) {
        if (open_.empty()) {
            result_ = std::move(v);
        } else if (open_.back().is_object) {
            open_.back().members[open_.back().slot].second = std::move(v);
        } else {
            open_.back().elements.push_back(std::move(v));
        }
        return true;
    }

    ojson& result_;
    std::vector<container> open_;
};

// Makes the library value for a holder. A null document pointer and an unknown kind both give
// null.
ojson convert(const common_json_value_holder& h) {
    switch (h.kind) {
        case common_json_value_holder::NUL: return ojson();
        case common_json_value_holder::BOOL: return ojson(h.scalar.b);
        case common_json_value_holder::INT64: return ojson(h.scalar.i);
        case common_json_value_holder::UINT64: return ojson(h.scalar.u);
        case common_json_value_holder::DOUBLE: return ojson(h.scalar.d);
        case common_json_value_holder::STRING: return ojson(h.str);
        case common_json_value_holder::JSON:
            if (!h.json) return ojson();
            // A holder that is the sole owner gives its document away instead of copying it,
            // although the holder is const; the held value is null afterwards, so a second
            // conversion would not see the content again. When copies of the holder share the
            // document, the count is above 1 and a deep copy leaves it intact.
            if (h.json.use_count() == 1) return std::move(raw(*h.json));
            return deep_copy(raw(*h.json));
        default: return ojson();
    }
}

[[noreturn]] void fail_number(const ojson& v) { fail("type_error", 302, std::string("type must be number, but is ") + v.type_name()); }

// Truncates toward zero, saturating where the target cannot hold the value.
template <typename I>
I truncate_double(double d) {
    // NaN fails every comparison, so it would pass both bounds below and reach a cast that is
    // undefined for it.
    if (std::isnan(d)) return 0;
    if (d <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
    // The comparison includes equality because the largest int64_t is not exact as a double: it
    // rounds up to 2^63, which no longer fits. For int, 3e9 gives 2147483647, and -2.7 simply
    // becomes -2.
    if (d >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
    return static_cast<I>(d);
}

}  // namespace

// ---- holders and members ----

common_json_value_holder::common_json_value_holder(const char* s) {
    // A null pointer is accepted and leaves the holder's kind at its default.
    if (s != nullptr) {
        kind = STRING;
        str = s;
    }
}

// Copies the whole document into the holder, so later changes to v don't show in it; the overload
// for temporaries moves instead.
common_json_value_holder::common_json_value_holder(const common_json& v)
    : kind(JSON), json(std::make_shared<common_json>(v)) {}

common_json_value_holder::common_json_value_holder(common_json&& v)
    : kind(JSON), json(std::make_shared<common_json>(std::move(v))) {}

common_json_value_holder::common_json_value_holder(std::initializer_list<common_json_member> members)
    : kind(JSON), json(std::make_shared<common_json>(common_json::object_of(members))) {}

// Lets a nested member list stand as a value: the list goes to the holder's constructor, which
// makes an object of it.
common_json_member::common_json_member(std::string k, std::initializer_list<common_json_member> members)
    : key(std::move(k)), value(members) {}

// ---- construction ----

common_json::common_json() { new (storage_) ojson(); }
common_json::common_json(const common_json& other) { new (storage_) ojson(deep_copy(raw(other))); }
// The source is left as null, still a constructed value that its own destructor must end.
common_json::common_json(common_json&& other) noexcept { new (storage_) ojson(std::move(raw(other))); }
common_json::common_json(const common_json_value_holder& holder) { new (storage_) ojson(convert(holder)); }
// Empties the containers of a value from the leaves up, so that destroying
// it allocates nothing: the JSON library's own destruction moves nested values
// onto a heap stack, which fails (and ends the process) when memory is short,
// at exit too. Past the recursion bound the rest is left to that destruction.
static void release_nested(ojson& j, unsigned depth) noexcept {
    if (!j.is_structured() || depth >= k_recursion_levels) return;
    if (j.is_array()) {
        ojson::array_t& v = j.get_ref<ojson::array_t&>();
        // Children are emptied before their parent, so the clear that follows destroys only
        // scalars and empty containers, down to the recursion bound.
        for (ojson& e : v) release_nested(e, depth + 1);
        v.clear();
        return;
    }
    ojson_members& m = j.get_ref<ojson::object_t&>();
    for (auto& kv : m) release_nested(kv.second, depth + 1);
    m.clear();
}

common_json::~common_json() {
    release_nested(raw(*this), 0);
    // The value was made with placement new in plain storage, so nothing else would run its
    // destructor.
    raw(*this).~ojson();
}

common_json common_json::object() {
    common_json j;
    raw(j) = ojson::object();
    return j;
}

common_json common_json::array() {
    common_json j;
    raw(j) = ojson::array();
    return j;
}

common_json common_json::object_of(std::initializer_list<common_json_member> members) {
    common_json j = object();
    // A repeated key keeps its first place and takes the last value, the same rule as in parsing.
    for (const common_json_member& m : members) member_slot(raw(j), m.key) = convert(m.value);
    return j;
}

common_json common_json::array_of(std::initializer_list<common_json_value_holder> values) {
    common_json j = array();
    for (const common_json_value_holder& v : values) raw(j).push_back(convert(v));
    return j;
}

common_json common_json::parse(const std::string& text) {
    common_json j;
    try {
        ojson parsed;
        document_builder builder(parsed);
        // The two flags require the text to end after one value, so "1 2" is an error, and reject
        // comments. The parser reports to the builder, whose result is moved into place only after
        // the whole text was read.
        ojson::sax_parse(text, &builder, ojson::input_format_t::json, true, false);
        raw(j) = std::move(parsed);
    } catch (const std::exception& e) {
        throw common_json_error(e.what());
    }
    return j;
}

// The parameter is taken by value, so the copy or move is complete before the old content goes.
// This makes it possible to assign a value from inside the document to the document itself.
common_json& common_json::operator=(common_json other) {
    raw(*this) = std::move(raw(other));
    return *this;
}

common_json& common_json::operator=(const common_json_value_holder& holder) {
    // Converted before the assignment, so a failing conversion leaves the old value unchanged.
    ojson v = convert(holder);
    raw(*this) = std::move(v);
    return *this;
}

common_json& common_json::operator=(const std::string& s) {
    raw(*this) = s;
    return *this;
}

common_json& common_json::operator=(std::string&& s) {
    raw(*this) = std::move(s);
    return *this;
}

common_json& common_json::operator=(const char* s) {
    if (s == nullptr) {
        raw(*this) = nullptr;
    } else {
        raw(*this) = std::string(s);
    }
    return *this;
}

common_json& common_json::operator=(bool b) {
    raw(*this) = b;
    return *this;
}

// ---- inspection ----

bool common_json::is_null() const { return raw(*this).is_null(); }
bool common_json::is_object() const { return raw(*this).is_object(); }
bool common_json::is_array() const { return raw(*this).is_array(); }
bool common_json::is_string() const { return raw(*this).is_string(); }
bool common_json::is_boolean() const { return raw(*this).is_boolean(); }
bool common_json::is_number() const { return raw(*this).is_number(); }
bool common_json::is_number_integer() const { return raw(*this).is_number_integer(); }
bool common_json::is_number_unsigned() const { return raw(*this).is_number_unsigned(); }
bool common_json::is_number_float() const { return raw(*this).is_number_float(); }
size_t common_json::size() const { return raw(*this).size(); }
bool common_json::empty() const { return raw(*this).empty(); }
const char* common_json::type_name() const { return raw(*this).type_name(); }

bool common_json::contains(const std::string& key) const {
    const ojson& v = raw(*this);
    // False for anything but an object, so callers can ask without checking the kind first.
    return v.is_object() && v.find(key) != v.end();
}

bool common_json::get_bool() const {
    return guarded([&] { return raw(*this).get<bool>(); });
}

// Booleans count as 0 and 1 here, unlike in get_int64 and get_double. Integers keep their low 32
// bits, so 4294967297 gives 1, while floats are truncated and saturate.
int common_json::get_int() const {
    const ojson& v = raw(*this);
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    // The unsigned test comes first because is_number_integer is true for unsigned values as well.
    if (v.is_number_unsigned()) return static_cast<int>(static_cast<uint32_t>(v.get<uint64_t>()));
    if (v.is_number_integer()) return static_cast<int>(static_cast<uint32_t>(v.get<int64_t>()));
    if (v.is_number_float()) return truncate_double<int>(v.get<double>());
    fail_number(v);
}

int64_t common_json::get_int64() const {
    const ojson& v = raw(*this);
    if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) return truncate_double<int64_t>(v.get<double>());
    fail_number(v);
}

double common_json::get_double() const {
    const ojson& v = raw(*this);
    if (!v.is_number()) fail_number(v);
    return v.get<double>();
}

std::string common_json::get_string() const {
    return guarded([&] { return raw(*this).get<std::string>(); });
}

std::string common_json::value_string(const std::string& key, const std::string& def) const {
    // The default covers a missing key and a value that is not an object. A key that is present
    // with another kind, null included, makes get_string throw.
    if (!contains(key)) return def;
    return at(key).get_string();
}

// ---- access and modification ----

common_json& common_json::at(const std::string& key) {
    return guarded([&]() -> common_json& { return common_json_raw::wrap(raw(*this).at(key)); });
}

const common_json& common_json::at(const std::string& key) const {
    return guarded([&]() -> const common_json& { return common_json_raw::wrap(raw(*this).at(key)); });
}

common_json& common_json::at(size_t index) {
    return guarded([&]() -> common_json& { return common_json_raw::wrap(raw(*this).at(index)); });
}

const common_json& common_json::at(size_t index) const {
    return guarded([&]() -> const common_json& { return common_json_raw::wrap(raw(*this).at(index)); });
}

// A null value turns into an object and an unknown key is added with null, so reading through this
// operator can change the document; at throws instead. Adding another member later may move the
// members and end the returned reference.
common_json& common_json::operator[](const std::string& key) {
    ojson& v = raw(*this);
    if (!v.is_null() && !v.is_object()) {
        fail("type_error", 305, std::string("cannot use operator[] with a string argument with ") + v.type_name());
    }
    return common_json_raw::wrap(member_slot(v, key));
}

common_json& common_json::operator[](size_t index) {
    // The library makes an array of a null value and fills up with nulls to reach an index past
    // the end: index 4 on an array of 2 leaves 5 elements.
    return guarded([&]() -> common_json& { return common_json_raw::wrap(raw(*this)[index]); });
}

common_json& common_json::front() {
    ojson& v = raw(*this);
    if (v.is_null() || (v.is_structured() && v.empty())) fail("invalid_iterator", 214, "cannot get value");
    // A scalar counts as its own first element; for an object the result is the value of the first
    // member.
    if (!v.is_structured()) return *this;
    return common_json_raw::wrap(v.front());
}

void common_json::push_back(const common_json_value_holder& holder) {
    ojson& v = raw(*this);
    // Checked before the conversion, so a refused call does not take the holder's content. A null
    // value passes and becomes an array.
    if (!v.is_null() && !v.is_array()) fail("type_error", 308, std::string("cannot use push_back() with ") + v.type_name());
    v.push_back(convert(holder));
}

void common_json::push_back(std::initializer_list<common_json_member> members) {
    ojson& v = raw(*this);
    if (!v.is_null() && !v.is_array()) fail("type_error", 308, std::string("cannot use push_back() with ") + v.type_name());
    // The list becomes one object and is appended as a single element: {{"a", 1}} adds {"a":1}.
    common_json o = object_of(members);
    v.push_back(std::move(raw(o)));
}

void common_json::append_all(const common_json& other) {
    ojson& v = raw(*this);
    if (!v.is_array()) fail("type_error", 309, std::string("cannot use insert() with ") + v.type_name());
    // Appending to the array being read could reallocate it under the loop, so appending a value
    // to itself is refused.
    if (&other == this) fail("invalid_iterator", 211, "passed iterators may not belong to container");
    const ojson& o = raw(other);
    // Another value that is not an array adds nothing and raises no error.
    if (!o.is_array()) return;
    for (const ojson& e : o.get_ref<const ojson::array_t&>()) v.push_back(deep_copy(e));
}

// Returns the number of members removed, 0 when the key is absent; a value that is not an object
// raises an error.
size_t common_json::erase(const std::string& key) {
    return guarded([&] { return raw(*this).erase(key); });
}

void common_json::erase(size_t index) {
    guarded([&] { raw(*this).erase(index); });
}

// ---- comparison ----

bool common_json::operator==(const common_json& other) const { return deep_equal(raw(*this), raw(other)); }

bool common_json::operator==(const common_json_value_holder& holder) const {
    // Compares with the held document directly, because convert could move the content out of the
    // holder and a comparison must not consume it.
    if (holder.kind == common_json_value_holder::JSON && holder.json) return *this == *holder.json;
    return deep_equal(raw(*this), convert(holder));
}

// ---- iteration ----

common_json_iterator common_json::begin() const { return {const_cast<common_json*>(this), 0}; }
// The size of a scalar is 1 and that of null is 0, so a loop visits a scalar once, as itself, and
// null not at all.
common_json_iterator common_json::end() const { return {const_cast<common_json*>(this), size()}; }

common_json& common_json_iterator::value() const {
    ojson& c = raw(*container_);
    if (c.is_object()) {
        ojson_members& m = c.get_ref<ojson::object_t&>();
        if (index_ >= m.size()) fail("invalid_iterator", 214, "cannot get value");
        return common_json_raw::wrap(m[index_].second);
    }
    if (c.is_array()) return (*container_)[index_];
    return *container_;
}

const std::string& common_json_iterator::key() const {
    ojson& c = raw(*container_);
    if (!c.is_object()) fail("invalid_iterator", 207, "cannot use key() for non-object iterators");
    ojson_members& m = c.get_ref<ojson::object_t&>();
    if (index_ >= m.size()) fail("invalid_iterator", 214, "cannot get value");
    return m[index_].first;
}

// The key is the member's name for an object, the position as text for an array, such as "0", and
// empty for a scalar. It is a copy, while the value is a pointer into the container and lasts only
// as long as the element stays where it is.
common_json_item common_json_iterator::item() const {
    const ojson& c = raw(*container_);
    std::string k;
    if (c.is_object()) {
        k = key();
    } else if (c.is_array()) {
        k = std::to_string(index_);
    }
    return {std::move(k), &value()};
}

// ---- serialisation ----

std::string common_json::dump(int indent) const {
    // Strict handling makes the library throw on a string that is not valid UTF-8, which guarded
    // turns into common_json_error.
    return guarded([&] { return dump_value(raw(*this), indent, ojson::error_handler_t::strict); });
}

std::string common_json::dump_replace_invalid(int indent) const {
    // Invalid UTF-8 is written as the replacement character U+FFFD instead of raising an error,
    // which suits text of unknown origin.
    return dump_value(raw(*this), indent, ojson::error_handler_t::replace);
}
