// Template values of the Jinja engine: text with input marks, the eleven value
// classes, the argument pack of built-ins and the built-in lookup entry points.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Gives the template engine one base type, value_t, whose conversions and container operations
// raise unless a subclass overrides them, so calling code can hold values through a shared pointer
// and ask without casting. Text carries its input marks part by part, from string into
// value_string_t. Built-ins are handlers kept in name tables; a call hands them a func_args pack,
// in which keyword arguments travel as values too. Equality and hashing go through equals_impl and
// hash_at, and objects index their members by key digest. The last declarations set the limits on
// text size, steps and cycles for code that builds values.
class common_json;

namespace jinja {

// Containers, hashing and text forms refuse to nest deeper than this.
constexpr int max_nesting = 128;

struct value_hasher;

// A run of template text, marked as caller data or as template text.
struct string_part {
    // The mark belongs to the part and not to the whole text, so joined text can hold caller data
    // and template text side by side with each origin still known.
    bool is_input = false;
    std::string val;
};

// Text as parts; the marks say which bytes came from the caller's data.
class string {
public:
    // A default-built string has no parts, while one built from an empty std::string has a single
    // part with empty text, so an empty list is not the same thing as empty text.
    std::vector<string_part> parts;

    string() = default;
    // Not explicit, so a bare std::string turns into a string silently and counts as template
    // text; caller data needs is_input set to true here or a mark set afterwards.
    string(const std::string& v, bool is_input = false) { parts.push_back({is_input, v}); }

    void append(const string& other);
    std::string str() const;
    size_t length() const;
    std::optional<char> char_at(size_t index) const;
    bool empty() const;
    bool same_text(const string& other) const;
    void hash_into(value_hasher& h) const;

    bool all_input() const;
    void mark_input();
    void inherit_input(const string& source);

    string map_parts(const std::function<std::string(const std::string&)>& fn);
    string upper();
    string lower();
    string capitalize();
    string title();
    // chars: null strips C-isspace bytes; a given set (even empty) strips only its bytes.
    string strip(bool left, bool right, const std::optional<std::string>& chars = std::nullopt);
    bool has_no_upper() const;
    bool has_no_lower() const;
};

// FNV-style state over 8-byte little-endian words.
struct value_hasher {
    uint8_t pending[8] = {};
    size_t n_pending = 0;
    uint64_t state = 0xcbf29ce484222325ULL;

    // There is no default constructor, so a hasher cannot be started without naming the class it
    // hashes for.
    explicit value_hasher(uint64_t class_id);
    value_hasher& update(const void* bytes, size_t count);
    // Const, so reading a digest leaves the state as it was and more bytes can still be added
    // afterwards.
    uint64_t digest() const;

private:
    // The xor comes before the multiplication, which makes the result depend on word order: a then
    // b gives ((s ^ a) * p ^ b) * p, not the same formula as b then a. The product wraps modulo
    // 2^64, which is defined for unsigned types.
    void mix(uint64_t w) { state = (state ^ w) * 0x100000001b3ULL; }
};

// The underlying type is fixed to int32_t because values store the code in a plain int32_t field
// and constructors take it as one.
enum type_code : int32_t {
    TYPE_INT = 0,
    TYPE_FLOAT = 1,
    TYPE_STRING = 2,
    TYPE_BOOL = 3,
    TYPE_ARRAY = 4,
    TYPE_TUPLE = 5,
    TYPE_OBJECT = 6,
    TYPE_NONE = 7,
    TYPE_UNDEFINED = 8,
    TYPE_FUNC = 9,
    TYPE_KWARG = 10,
};

struct value_t;
using value = std::shared_ptr<value_t>;
class context;
struct func_args;
using func_handler = std::function<value(const func_args&)>;
using builtin_table = std::map<std::string, func_handler>;
using value_list = std::vector<value>;
using member_list = std::vector<std::pair<value, value>>;

// "NotImplemented: " + message.
class not_implemented_exception : public std::runtime_error {
public:
    explicit not_implemented_exception(const std::string& msg) : std::runtime_error("NotImplemented: " + msg) {}
};

// Errors a template raises on purpose and missing or unexpected arguments.
class raised_exception : public std::exception {
public:
    // Derives from std::exception directly, unlike not_implemented_exception, so a handler for
    // std::runtime_error does not catch it.
    explicit raised_exception(std::string msg) : msg_(std::move(msg)) {}
    // The pointer leads into msg_ and is valid only as long as the exception object lives; copy
    // the text to keep it longer.
    const char* what() const noexcept override { return msg_.c_str(); }

private:
    std::string msg_;
};

// Base of the value classes. The as_ conversions and container calls raise here, so a subclass
// overrides just what it supports, and a new subclass has to supply at least hash_at and
// equals_impl.
struct value_t {
    // Inside the struct this field hides the enum of the same name, which is why the code is
    // passed around as int32_t.
    int32_t type_code;
    bool used = false;              // set while the render records usage
    std::set<std::string> ops;      // operations applied while recording

    explicit value_t(int32_t code) : type_code(code) {}
    virtual ~value_t() = default;

    virtual std::string type_name() const { return ""; }
    // These bodies need no return statement because throw_error is marked noreturn; an override of
    // throw_error's contract that returned would leave the result undefined.
    virtual int64_t as_int() const { throw_error("is not an int value"); }
    virtual double as_float() const { throw_error("is not a float value"); }
    virtual string as_string() const { throw_error("is not a string value"); }
    virtual bool as_bool() const { throw_error("is not a bool value"); }
    virtual value_list& as_array() { throw_error("is not an array value"); }
    virtual member_list& as_object() { throw_error("is not an object value"); }
    virtual value invoke(const func_args&) const { throw_error("is not a function value"); }
    // The is_ tests answer false here instead of raising, so they may be asked of any value before
    // a conversion that could raise.
    virtual bool is_none() const { return false; }
    virtual bool is_undefined() const { return false; }
    virtual const builtin_table& get_builtins() const { throw_error("has no builtins"); }
    virtual value get(const value& key);
    virtual bool has_key(const value&) { throw_error("is not an object value"); }
    virtual void insert(const value&, const value&) { throw_error("is not an object value"); }
    virtual value at_index(int64_t) { throw_error("is not an array value"); }
    virtual value at_index_or(int64_t, const value&) { throw_error("is not an array value"); }
    virtual value at_name(const std::string&) { throw_error("is not an object value"); }
    virtual value at_name_or(const std::string&, const value&) { throw_error("is not an object value"); }
    virtual value at_key(const value&) { throw_error("is not an object value"); }
    virtual value at_key_or(const value&, const value&) { throw_error("is not an object value"); }
    virtual bool is_numeric() const { return false; }
    bool is_hashable() const { return hashable_at(0); }
    // Arrays and objects answer false, and a tuple turns the answer back to true although it
    // derives from the array class.
    virtual bool is_immutable() const { return true; }
    value_hasher hash() const { return hash_at(0); }
    bool equals(const value_t& other) const { return equals_impl(other); }
    // Defined as the negation of the same equals_impl call, so for a given pair exactly one of
    // equals and not_equals holds, NaN included.
    bool not_equals(const value_t& other) const { return !equals_impl(other); }
    // Goes through as_string, which raises for undefined, function and keyword values; those
    // classes therefore override this method. The input marks are lost in the result.
    virtual std::string display_string() const { return as_string().str(); }
    virtual bool equals_impl(const value_t& other) const = 0;

    // Depth-aware forms behind is_hashable and hash: a container reached at the
    // nesting limit raises instead of recursing further (a container may hold itself).
    virtual bool hashable_at(int) const { return false; }
    // Pure virtual, so even classes that report themselves as not hashable, such as undefined and
    // function values, must define it.
    virtual value_hasher hash_at(int depth) const = 0;

    [[noreturn]] void throw_error(const std::string& msg) const;
    void insert_key(const std::string& key, const value& v);
};

// Marks v used; recursively through containers when deep (nesting limit applies).
void mark_used(const value& v, bool deep, int depth = 0);
int64_t saturating_int(double d);

struct value_int_t : value_t {
    int64_t val;
    // The number is held in both forms, so as_float is a plain read. Code that writes val directly
    // must renew fval as well. A double cannot hold every int64_t: 9007199254740993 has no exact
    // double, so exact work should use val.
    double fval;
    explicit value_int_t(int64_t v);
    std::string type_name() const override { return "Integer"; }
    int64_t as_int() const override { return val; }
    double as_float() const override { return fval; }
    string as_string() const override { return string(std::to_string(val)); }
    bool as_bool() const override { return val != 0; }
    const builtin_table& get_builtins() const override;
    bool is_numeric() const override { return true; }
    bool hashable_at(int) const override { return true; }
    value_hasher hash_at(int) const override;
    bool equals_impl(const value_t& o) const override;
};

struct value_float_t : value_t {
    int64_t ival;
    double val;
    explicit value_float_t(double v);
    std::string type_name() const override { return "Float"; }
    int64_t as_int() const override { return ival; }
    double as_float() const override { return val; }
    string as_string() const override;
    // Written as a negated comparison with zero: 0.0 and -0.0 are false, while NaN, which equals
    // nothing, comes out true.
    bool as_bool() const override { return !(val == 0.0); }
    const builtin_table& get_builtins() const override;
    bool is_numeric() const override { return true; }
    bool hashable_at(int) const override { return true; }
    value_hasher hash_at(int) const override;
    bool equals_impl(const value_t& o) const override;
};

struct value_bool_t : value_t {
    bool val;
    explicit value_bool_t(bool v) : value_t(TYPE_BOOL), val(v) {}
    std::string type_name() const override { return "Boolean"; }
    int64_t as_int() const override { return val ? 1 : 0; }
    double as_float() const override { return val ? 1.0 : 0.0; }
    string as_string() const override { return string(val ? "True" : "False"); }
    bool as_bool() const override { return val; }
    const builtin_table& get_builtins() const override;
    // Booleans count as numbers, with 1 and 0 as their values, so a numeric test alone does not
    // tell true from 1; compare type_code where the difference matters.
    bool is_numeric() const override { return true; }
    bool hashable_at(int) const override { return true; }
    value_hasher hash_at(int) const override;
    bool equals_impl(const value_t& o) const override;
};

struct value_string_t : value_t {
    string val;
    explicit value_string_t(string v) : value_t(TYPE_STRING), val(std::move(v)) {}
    std::string type_name() const override { return "String"; }
    string as_string() const override { return val; }
    bool as_bool() const override { return !val.empty(); }
    const builtin_table& get_builtins() const override;
    bool hashable_at(int) const override { return true; }
    value_hasher hash_at(int) const override;
    std::string display_string() const override;
    bool equals_impl(const value_t& o) const override;
};

struct value_array_t : value_t {
    value_list val;
    value_array_t() : value_t(TYPE_ARRAY) {}
    // The code parameter is there for value_tuple_t, which reuses this storage under its own type
    // code.
    explicit value_array_t(value_list v, int32_t code = TYPE_ARRAY) : value_t(code), val(std::move(v)) {}
    ~value_array_t() override;
    std::string type_name() const override { return "Array"; }
    string as_string() const override;
    bool as_bool() const override { return !val.empty(); }
    // Hands out the live list, not a copy: writes through the reference change the value for each
    // holder of the shared pointer.
    value_list& as_array() override { return val; }
    const builtin_table& get_builtins() const override;
    value at_index(int64_t i) override;
    value at_index_or(int64_t i, const value& def) override;
    value at_key_or(const value& key, const value& def) override;
    bool hashable_at(int depth) const override;
    bool is_immutable() const override { return false; }
    value_hasher hash_at(int depth) const override;
    bool equals_impl(const value_t& o) const override;
};

// A tuple is an array with another code, name and mutability, so as_array and the index methods
// work on it and a cast to value_array_t succeeds. Code that must tell the two apart has to look
// at type_code or is_immutable.
struct value_tuple_t : value_array_t {
    explicit value_tuple_t(value_list v) : value_array_t(std::move(v), TYPE_TUPLE) {}
    std::string type_name() const override { return "Tuple"; }
    bool is_immutable() const override { return true; }
};

struct value_object_t : value_t {
    member_list val;
    // A multimap, because different keys can share a digest; a hit is only a candidate until the
    // keys themselves are compared. The stored positions go stale when members are removed or
    // reordered directly in val, and then rebuild_index is needed before the next lookup.
    std::unordered_multimap<uint64_t, size_t> index;  // key digest -> member position
    bool has_builtins = true;
    value_object_t() : value_t(TYPE_OBJECT) {}
    ~value_object_t() override;
    std::string type_name() const override { return "Object"; }
    string as_string() const override;
    bool as_bool() const override { return !val.empty(); }
    // Gives direct access to the members and so bypasses insert and the index it goes with.
    // Changing a member's value in place keeps positions right; changing keys or their order does
    // not.
    member_list& as_object() override { return val; }
    const builtin_table& get_builtins() const override;
    bool has_key(const value& key) override;
    void insert(const value& key, const value& v) override;
    value at_name(const std::string& name) override;
    value at_name_or(const std::string& name, const value& def) override;
    value at_key(const value& key) override;
    value at_key_or(const value& key, const value& def) override;
    bool hashable_at(int depth) const override;
    bool is_immutable() const override { return false; }
    value_hasher hash_at(int depth) const override;
    bool equals_impl(const value_t& o) const override;
    void rebuild_index();
};

struct value_none_t : value_t {
    value_none_t() : value_t(TYPE_NONE) {}
    std::string type_name() const override { return "None"; }
    string as_string() const override { return string("None"); }
    bool as_bool() const override { return false; }
    bool is_none() const override { return true; }
    const builtin_table& get_builtins() const override;
    // None can serve as a key, whereas value_undefined_t keeps the base answer and cannot.
    bool hashable_at(int) const override { return true; }
    value_hasher hash_at(int) const override;
    std::string display_string() const override { return type_name(); }
    bool equals_impl(const value_t& o) const override { return o.type_code == TYPE_NONE; }
};

struct value_undefined_t : value_t {
    std::string hint;
    explicit value_undefined_t(std::string h = "") : value_t(TYPE_UNDEFINED), hint(std::move(h)) {}
    // The hint becomes part of the name: a hint of x gives Undefined (hint: 'x'). Tests for
    // undefined should therefore use is_undefined or type_code, not this text.
    std::string type_name() const override {
        return hint.empty() ? "Undefined" : "Undefined (hint: '" + hint + "')";
    }
    // An undefined value can be tested for truth without an error, but as_string is not
    // overridden, so asking for its text raises.
    bool as_bool() const override { return false; }
    bool is_undefined() const override { return true; }
    const builtin_table& get_builtins() const override;
    value_hasher hash_at(int) const override;
    std::string display_string() const override { return type_name(); }
    bool equals_impl(const value_t& o) const override { return o.type_code == TYPE_UNDEFINED; }
};

struct value_func_t : value_t {
    func_handler fn;
    std::string name;
    // Null when the function was made without a bound value, so it has to be tested before it is
    // used.
    value bound;
    value_func_t(std::string n, func_handler f, value b = nullptr)
        : value_t(TYPE_FUNC), fn(std::move(f)), name(std::move(n)), bound(std::move(b)) {}
    std::string type_name() const override { return "Function"; }
    value invoke(const func_args& args) const override;
    value_hasher hash_at(int) const override;
    std::string display_string() const override;
    bool equals_impl(const value_t& o) const override { return o.type_code == TYPE_FUNC; }
};

// Wraps one name=value argument so that it fits in the same list as positional ones. Conversions
// such as as_int or as_bool are left to the base and raise, so a handler must unwrap val first.
struct value_kwarg_t : value_t {
    std::string key;
    value val;
    value_kwarg_t(std::string k, value v) : value_t(TYPE_KWARG), key(std::move(k)), val(std::move(v)) {}
    std::string type_name() const override { return "KwArg"; }
    bool hashable_at(int) const override { return true; }
    value_hasher hash_at(int depth) const override;
    std::string display_string() const override { return type_name(); }
    bool equals_impl(const value_t& o) const override;
};

// Position 0 is a valid hit, so test whether the optional holds something and not whether the
// number is zero.
std::optional<size_t> object_index_find(const value_object_t& obj, const value& key);

value make_array(value_list v = {});
value make_object();
value make_bool(bool b);
value make_none();
value make_int(int64_t i);
value make_float(double d);
value make_string(const std::string& s);
// A string keeps its marks through this overload; passing str() instead picks the one above and
// drops them.
value make_string(string s);
value make_empty_string();
value make_undefined(const std::string& hint = "");
value make_tuple(value_list v);

// Argument pack of every call; keyword arguments are value_kwarg_t entries in args.
struct func_args {
    std::string func_name;
    // A plain pointer that the pack does not own, and null in a default-built pack.
    context* ctx = nullptr;
    value_list args;

    func_args() = default;
    func_args(std::string name, context* c) : func_name(std::move(name)), ctx(c) {}

    // Counts keyword entries too: the pack for f(1, k=2) has a count of 2, though only one
    // argument is positional.
    size_t count() const { return args.size(); }
    void push_back(value v) { args.push_back(std::move(v)); }
    void ensure_count(size_t min, size_t max) const;
    void ensure_kwargs(std::initializer_list<const char*> allowed) const;
    value get_kwarg(const std::string& name, const value& def) const;
    value get_kwarg_or_pos(const std::string& name, size_t index) const;
    value get_pos(size_t index) const;
    value get_pos_or(size_t index, const value& def) const;
    void ensure_array(const value& v) const;
    void ensure_int(const value& v) const;
    void ensure_string(const value& v) const;
    void ensure_first_bool(bool required) const;
    void ensure_first_float(bool required) const;
    void ensure_first_object(bool required) const;
    void ensure_first_string(bool required) const;
    bool recording() const;
};

// There is no code for less-or-equal; a <= b can be asked as b >= a by swapping the operands and
// using CMP_GE.
enum compare_op { CMP_EQ = 0, CMP_GE = 1, CMP_GT = 2, CMP_LT = 3, CMP_NE = 4 };

value bind_builtin(context* ctx, const std::string& name, const value& v);
value builtin_member(context* ctx, const std::string& name, const value& v, bool tolerant);
value get_attr(const value& item, const value& key, const value& def);
bool compare_values(const value& left, const value& right, int op);

// JSON text of values, JSON documents as values.
std::string value_to_json(const value& v, int indent, const std::string& item_sep, const std::string& key_sep,
                          bool sort_keys);
std::string json_float_text(double x);
std::string float_repr(double x);
std::string json_ensure_ascii(const std::string& text);
// The depth argument is for the recursion into nested values. Outside callers leave it at 0, since
// a higher start uses up part of max_nesting.
std::string element_repr(const value& v, int depth = 0);
value value_from_json(const common_json& j, bool mark_input, int depth = 0);
value builtin_tojson(const func_args& args);

// Bounds every render keeps to, whatever the template asks for.
constexpr size_t max_text_bytes = size_t(64) << 20;  // one string value
constexpr int64_t max_range_items = 1000000;
// Raises when a string value of n bytes would pass max_text_bytes.
void check_text_size(size_t n);
// Values are shared, not collected: refuses to store v in target when v reaches target.
void check_no_cycle(const value_t& target, const value& v);
// check_text_size, and counts n bytes against the render's total.
void charge_text(context* ctx, size_t n);
// Charges n steps of built-in work (items made by range(), say) to the render's budget.
void charge_steps(context* ctx, int64_t n);

}  // namespace jinja

const jinja::builtin_table& register_jinja_globals();
jinja::value apply_jinja_filter(jinja::context* ctx, std::string name, jinja::value input, const jinja::func_args& args);
void global_from_json(jinja::context& ctx, const common_json& j, bool mark_input);
