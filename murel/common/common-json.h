// The common library's JSON value: an insertion-ordered document type with
// literal helpers, one exception type and a nesting guard, so that documents
// nested thousands of levels deep copy, compare and print without deep
// recursion. Only common-json.cpp sees the JSON library underneath.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

// Every failing operation throws this; the text is the JSON library's own
// message ("[json.exception.<category>.<id>] ...").
class common_json_error : public std::runtime_error {
public:
    explicit common_json_error(const std::string& what) : std::runtime_error(what) {}
};

class common_json;
struct common_json_member;

// A tagged initialiser for literals: scalars, strings and nested values.
struct common_json_value_holder {
    enum kind_t : int32_t { NUL = 0, BOOL = 1, INT64 = 2, UINT64 = 3, DOUBLE = 4, STRING = 5, JSON = 6 };

    int32_t kind = NUL;
    union {
        bool b;
        int64_t i;
        uint64_t u;
        double d;
    } scalar = {};
    std::string str;
    std::shared_ptr<common_json> json;  // JSON: use count 1 means the value may be moved out

    common_json_value_holder() = default;
    common_json_value_holder(std::nullptr_t) {}
    common_json_value_holder(bool v) : kind(BOOL) { scalar.b = v; }
    template <typename T, typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value &&
                                                      std::is_signed<T>::value,
                                                  int>::type = 0>
    common_json_value_holder(T v) : kind(INT64) {
        scalar.i = static_cast<int64_t>(v);
    }
    template <typename T, typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value &&
                                                      std::is_unsigned<T>::value,
                                                  int>::type = 0>
    common_json_value_holder(T v) : kind(UINT64) {
        scalar.u = static_cast<uint64_t>(v);
    }
    common_json_value_holder(float v) : kind(DOUBLE) { scalar.d = v; }
    common_json_value_holder(double v) : kind(DOUBLE) { scalar.d = v; }
    common_json_value_holder(const char* s);  // null pointer: null
    common_json_value_holder(const std::string& s) : kind(STRING), str(s) {}
    common_json_value_holder(std::string&& s) : kind(STRING), str(std::move(s)) {}
    common_json_value_holder(const common_json& v);
    common_json_value_holder(common_json&& v);
    common_json_value_holder(std::initializer_list<common_json_member> members);
};

// One member of an object literal.
struct common_json_member {
    std::string key;
    common_json_value_holder value;

    template <typename V>
    common_json_member(std::string k, V&& v) : key(std::move(k)), value(std::forward<V>(v)) {}
    common_json_member(std::string k, std::initializer_list<common_json_member> members);
};

// What key-and-value iteration yields.
struct common_json_item {
    std::string key;     // member key, decimal index of an array element, or empty
    common_json* value;  // never null
};

// A position: container and index. Positions of one container compare by index.
class common_json_iterator {
public:
    common_json_iterator(common_json* container, size_t index) : container_(container), index_(index) {}

    common_json& value() const;
    common_json_item item() const;
    const std::string& key() const;  // fails outside objects

    common_json_item operator*() const { return item(); }
    common_json_iterator& operator++() {
        ++index_;
        return *this;
    }
    bool operator==(const common_json_iterator& o) const { return index_ == o.index_; }
    bool operator!=(const common_json_iterator& o) const { return index_ != o.index_; }

private:
    common_json* container_;
    size_t index_;
};

class common_json {
public:
    common_json();
    common_json(const common_json& other);
    common_json(common_json&& other) noexcept;
    common_json(const common_json_value_holder& holder);
    ~common_json();

    static common_json object();
    static common_json array();
    static common_json object_of(std::initializer_list<common_json_member> members);
    static common_json array_of(std::initializer_list<common_json_value_holder> values);
    // One whole document; comments are not allowed.
    static common_json parse(const std::string& text);

    common_json& operator=(common_json other);
    common_json& operator=(const common_json_value_holder& holder);
    common_json& operator=(const std::string& s);
    common_json& operator=(std::string&& s);
    common_json& operator=(const char* s);  // null pointer: null
    common_json& operator=(bool b);
    // Numbers (also a literal 0, which would otherwise also read as a null pointer).
    template <typename T, typename std::enable_if<std::is_arithmetic<T>::value && !std::is_same<T, bool>::value,
                                                  int>::type = 0>
    common_json& operator=(T v) {
        return *this = common_json_value_holder(v);
    }

    bool is_null() const;
    bool is_object() const;
    bool is_array() const;
    bool is_string() const;
    bool is_boolean() const;
    bool is_number() const;
    bool is_number_integer() const;   // signed or unsigned
    bool is_number_unsigned() const;  // read from text above the signed range or built unsigned
    bool is_number_float() const;

    size_t size() const;
    bool empty() const;
    bool contains(const std::string& key) const;

    bool get_bool() const;
    int get_int() const;
    int64_t get_int64() const;
    double get_double() const;
    std::string get_string() const;
    std::string value_string(const std::string& key, const std::string& def) const;

    common_json& at(const std::string& key);
    const common_json& at(const std::string& key) const;
    common_json& at(size_t index);
    const common_json& at(size_t index) const;
    common_json& operator[](const std::string& key);
    common_json& operator[](const char* key) { return (*this)[std::string(key)]; }
    common_json& operator[](size_t index);
    // A literal 0 would otherwise also read as a null key pointer.
    common_json& operator[](int index) { return (*this)[static_cast<size_t>(index)]; }
    common_json& front();

    void push_back(const common_json_value_holder& holder);
    void push_back(std::initializer_list<common_json_member> members);
    void append_all(const common_json& other);
    size_t erase(const std::string& key);
    void erase(size_t index);

    bool operator==(const common_json& other) const;
    bool operator!=(const common_json& other) const { return !(*this == other); }
    bool operator==(const common_json_value_holder& holder) const;
    bool operator!=(const common_json_value_holder& holder) const { return !(*this == holder); }

    common_json_iterator begin() const;
    common_json_iterator end() const;

    // indent < 0: compact; otherwise one member or element a line.
    std::string dump(int indent = -1) const;
    // Invalid UTF-8 is written as U+FFFD instead of failing.
    std::string dump_replace_invalid(int indent = -1) const;

    // The kind's name as the library's messages spell it.
    const char* type_name() const;

private:
    friend class common_json_iterator;
    friend struct common_json_raw;
    // Holds one library value; its size is checked where the library is visible.
    alignas(8) unsigned char storage_[16];
};
