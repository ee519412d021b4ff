// A JSON schema read once into an immutable tree of typed nodes. The reader
// understands a fixed subset of keywords, resolves "$ref" inside the same
// document and refuses what it cannot represent with a message naming the
// place in the schema; every other keyword is ignored.
//
// Limits (schemas are outside input): reads nest at most 128 levels, integer
// bounds must lie within the signed 64-bit range (also after an exclusive
// bound's adjustment), and lengths and item counts within 0..2147483647.
#pragma once

#include "common-json.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// ORDER: kind codes are compared by consumers and named by common_chat_schema_kind_name.
enum common_chat_schema_kind : int32_t {
    COMMON_CHAT_SCHEMA_ANY = 0,
    COMMON_CHAT_SCHEMA_REF = 1,
    COMMON_CHAT_SCHEMA_ANY_OF = 2,
    COMMON_CHAT_SCHEMA_ALL_OF = 3,
    COMMON_CHAT_SCHEMA_CONST = 4,
    COMMON_CHAT_SCHEMA_ENUM = 5,
    COMMON_CHAT_SCHEMA_NULL = 6,
    COMMON_CHAT_SCHEMA_BOOLEAN = 7,
    COMMON_CHAT_SCHEMA_NUMBER = 8,
    COMMON_CHAT_SCHEMA_INTEGER = 9,
    COMMON_CHAT_SCHEMA_STRING = 10,
    COMMON_CHAT_SCHEMA_ARRAY = 11,
    COMMON_CHAT_SCHEMA_TUPLE = 12,
    COMMON_CHAT_SCHEMA_OBJECT = 13,
};

// Nesting limit of the reader, of the walks below and of the converter.
constexpr int32_t COMMON_CHAT_SCHEMA_MAX_DEPTH = 128;

struct common_chat_schema {
    virtual ~common_chat_schema() = default;
    virtual int32_t kind() const = 0;
};

using common_chat_schema_ptr = std::unique_ptr<common_chat_schema>;

template <int32_t K>
struct common_chat_schema_of_kind : common_chat_schema {
    static constexpr int32_t KIND = K;
    int32_t kind() const override { return K; }
};

struct common_chat_schema_any : common_chat_schema_of_kind<COMMON_CHAT_SCHEMA_ANY> {
    // the names of a "required" written with no keyword that constrains the
    // value: read by the allOf merge, where another part declares them
    std::vector<std::string> required;
};

struct common_chat_schema_ref : common_chat_schema_of_kind<COMMON_CHAT_SCHEMA_REF> {
    std::string ref;                             // as written, e.g. #/$defs/item
    const common_chat_schema* target = nullptr;  // owned by the document
};

struct common_chat_schema_any_of : common_chat_schema_of_kind<COMMON_CHAT_SCHEMA_ANY_OF> {
    std::vector<common_chat_schema_ptr> schemas;  // at least one
};

struct common_chat_schema_all_of : common_chat_schema_of_kind<COMMON_CHAT_SCHEMA_ALL_OF> {
    std::vector<common_chat_schema_ptr> schemas;  // at least one
    std::string location;                         // of the "allOf" key, for messages
};

struct common_chat_schema_const : common_chat_schema_of_kind<COMMON_CHAT_SCHEMA_CONST> {
    common_json value;
};

struct common_chat_schema_enum : common_chat_schema_of_kind<COMMON_CHAT_SCHEMA_ENUM> {
    std::vector<common_json> values;  // schema order, at least one
};

struct common_chat_schema_null : common_chat_schema_of_kind<COMMON_CHAT_SCHEMA_NULL> {};
struct common_chat_schema_boolean : common_chat_schema_of_kind<COMMON_CHAT_SCHEMA_BOOLEAN> {};
struct common_chat_schema_number : common_chat_schema_of_kind<COMMON_CHAT_SCHEMA_NUMBER> {};

struct common_chat_schema_integer : common_chat_schema_of_kind<COMMON_CHAT_SCHEMA_INTEGER> {
    int64_t minimum = INT64_MIN;  // inclusive; INT64_MIN: no lower bound
    int64_t maximum = INT64_MAX;  // inclusive; INT64_MAX: no upper bound
};

enum class common_chat_schema_format : int32_t { none = 0, uuid = 1, date = 2, time = 3, date_time = 4 };

struct common_chat_schema_string : common_chat_schema_of_kind<COMMON_CHAT_SCHEMA_STRING> {
    std::string pattern;  // empty: none
    common_chat_schema_format format = common_chat_schema_format::none;
    int32_t min_length = 0;
    int32_t max_length = -1;  // -1: no limit
};

struct common_chat_schema_array : common_chat_schema_of_kind<COMMON_CHAT_SCHEMA_ARRAY> {
    common_chat_schema_ptr items;  // any node when not given
    int32_t min_items = 0;
    int32_t max_items = -1;  // -1: no limit
};

struct common_chat_schema_tuple : common_chat_schema_of_kind<COMMON_CHAT_SCHEMA_TUPLE> {
    std::vector<common_chat_schema_ptr> items;  // one per position
};

struct common_chat_schema_property {
    std::string name;  // member key as written
    common_chat_schema_ptr schema;
    bool required = false;
};

struct common_chat_schema_object : common_chat_schema_of_kind<COMMON_CHAT_SCHEMA_OBJECT> {
    std::vector<common_chat_schema_property> properties;  // schema order
    // "required" names that properties does not declare: read by the allOf
    // merge, where another part may declare them
    std::vector<std::string> required_undeclared;
    common_chat_schema_ptr additional_properties;         // null: no other members allowed
    // allOf written beside the members (an all_of node), null when none: the
    // grammar converter merges the object with its parts
    common_chat_schema_ptr all_of;
    // "additionalProperties": false was written: beside all_of, members only
    // its parts declare are not allowed
    bool additional_false = false;
};

struct common_chat_schema_document {
    common_chat_schema_ptr root;
    std::map<std::string, common_chat_schema_ptr> refs;  // reference text -> the node read for it
};

// Throws std::runtime_error "JSON schema error at <location>: <reason>", or
// std::invalid_argument when the schema nests more than 128 levels.
common_chat_schema_document schema_document_from_json(const common_json& schema);

const char* common_chat_schema_kind_name(int32_t kind);

// Whether the node can stand for a JSON string.
bool common_chat_schema_accepts_string(const common_chat_schema& node);

// Bits of the JSON types the node admits: 1 null, 2 boolean, 4 number,
// 8 integer, 16 string, 32 array, 64 object.
uint32_t common_chat_schema_type_mask(const common_chat_schema& node);
