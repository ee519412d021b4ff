// The schema reader: node shapes, reference resolution, every refusal with
// its location, the nesting limit, and the type walks.
#include "json-schema.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The parsed JSON is a temporary that is gone once this returns, so the document must own whatever
// it needs from it. Errors of either step pass through to the caller.
common_chat_schema_document read(const std::string& text) { return schema_document_from_json(common_json::parse(text)); }

// Checks the node's kind against T::KIND and names the actual kind on a mismatch. The result
// refers into the document, so the document has to outlive it.
template <typename T>
const T& as(const common_chat_schema& n) {
    EXPECT_EQ(n.kind(), T::KIND) << common_chat_schema_kind_name(n.kind());
    return static_cast<const T&>(n);
}

// Keeps the two exception types apart: refusals with a location arrive as runtime_error and are
// returned unchanged, while the nesting limit arrives as invalid_argument and gets a prefix.
// Neither type derives from the other, so the order of the handlers does not matter.
std::string error_of(const std::string& text) {
    try {
        read(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    }
    // Returned when the schema is accepted, so a missing refusal shows up as a readable mismatch.
    return "(no error)";
}

TEST(JsonSchema, NodeShapes) {
    EXPECT_EQ(read("true").root->kind(), COMMON_CHAT_SCHEMA_ANY);
    EXPECT_EQ(read("{}").root->kind(), COMMON_CHAT_SCHEMA_ANY);

    // A list of types is read as a union with one alternative per name, in the order listed.
    auto d = read(R"({"type": ["string", "null"]})");
    const auto& u = as<common_chat_schema_any_of>(*d.root);
    ASSERT_EQ(u.schemas.size(), 2u);
    EXPECT_EQ(u.schemas[0]->kind(), COMMON_CHAT_SCHEMA_STRING);
    EXPECT_EQ(u.schemas[1]->kind(), COMMON_CHAT_SCHEMA_NULL);

    // $ref takes precedence over its siblings: the node is a reference to the string schema and
    // the integer type next to it is ignored. Assigning d replaces the document that u refers
    // into, so u must not be used from here on.
    d = read(R"({"$ref": "#/$defs/s", "type": "integer", "$defs": {"s": {"type": "string"}}})");
    EXPECT_EQ(as<common_chat_schema_ref>(*d.root).target->kind(), COMMON_CHAT_SCHEMA_STRING);

    // oneOf wins over anyOf. The lists have one and two entries, so the size shows which was
    // taken.
    d = read(R"({"oneOf": [{"type": "null"}], "anyOf": [{"type": "string"}, {"type": "number"}]})");
    EXPECT_EQ(as<common_chat_schema_any_of>(*d.root).schemas.size(), 1u);

    // required may name unknown properties or hold values that are not strings; "zz" and 3 are
    // ignored and only b is marked.
    d = read(R"({"type": "object", "properties": {"a": {}, "b": {"type": "integer"}}, "required": ["b", "zz", 3]})");
    const auto& o = as<common_chat_schema_object>(*d.root);
    ASSERT_EQ(o.properties.size(), 2u);
    EXPECT_EQ(o.properties[0].name, "a");
    EXPECT_FALSE(o.properties[0].required);
    EXPECT_TRUE(o.properties[1].required);
    // Once properties are listed, an absent additionalProperties leaves this pointer null. A bare
    // object type gets an ANY schema instead, so code using the pointer has to allow for null.
    EXPECT_EQ(o.additional_properties, nullptr);
    EXPECT_EQ(as<common_chat_schema_object>(*read(R"({"type": "object"})").root).additional_properties->kind(),
              COMMON_CHAT_SCHEMA_ANY);
    // Without a type the kind is inferred from the keywords. additionalProperties: false is enough
    // to make an object, but true does not keep allOf from deciding the kind.
    EXPECT_EQ(read(R"({"properties": {"a": {}}})").root->kind(), COMMON_CHAT_SCHEMA_OBJECT);
    EXPECT_EQ(read(R"({"additionalProperties": false})").root->kind(), COMMON_CHAT_SCHEMA_OBJECT);
    EXPECT_EQ(read(R"({"additionalProperties": true, "allOf": [{}]})").root->kind(), COMMON_CHAT_SCHEMA_ALL_OF);

    // An array under items makes a tuple, and the negative minItems is not looked at there. For a
    // plain array the same kind of value is refused, as the Refusals table shows.
    d = read(R"({"items": [{"type": "string"}, {"type": "integer"}], "minItems": -5})");
    EXPECT_EQ(as<common_chat_schema_tuple>(*d.root).items.size(), 2u);
    EXPECT_TRUE(as<common_chat_schema_tuple>(*read(R"({"prefixItems": []})").root).items.empty());
    d = read(R"({"type": "array", "minItems": 2, "maxItems": 4})");
    const auto& a = as<common_chat_schema_array>(*d.root);
    EXPECT_EQ(a.items->kind(), COMMON_CHAT_SCHEMA_ANY);
    EXPECT_EQ(a.min_items, 2);
    EXPECT_EQ(a.max_items, 4);

    // A recognised format implies a string even without a type, and uuid4 maps to the same format
    // as uuid. An unrecognised one such as email implies nothing, so that schema stays ANY.
    d = read(R"({"format": "date-time"})");
    EXPECT_EQ(as<common_chat_schema_string>(*d.root).format, common_chat_schema_format::date_time);
    EXPECT_EQ(as<common_chat_schema_string>(*read(R"({"format": "uuid4", "type": "string"})").root).format,
              common_chat_schema_format::uuid);
    EXPECT_EQ(read(R"({"format": "email"})").root->kind(), COMMON_CHAT_SCHEMA_ANY);
    EXPECT_EQ(read(R"({"maxLength": 3})").root->kind(), COMMON_CHAT_SCHEMA_STRING);
    EXPECT_EQ(read(R"({"enum": [1, "a"]})").root->kind(), COMMON_CHAT_SCHEMA_ENUM);
    // const is chosen over enum, and it counts as present even when its value is null, so presence
    // has to be tested by key and not by value.
    EXPECT_EQ(read(R"({"const": null, "enum": [1]})").root->kind(), COMMON_CHAT_SCHEMA_CONST);
    EXPECT_EQ(read(R"({"type": "number", "minimum": 5})").root->kind(), COMMON_CHAT_SCHEMA_NUMBER);
}

TEST(JsonSchema, IntegerBounds) {
    // Expected bounds are inclusive at both ends, whichever keywords they came from; INT64_MIN and
    // INT64_MAX stand for no bound.
    struct bound_case {
        const char* schema;
        int64_t minimum, maximum;
    };
    const bound_case cases[] = {
        {R"({"type": "integer"})", INT64_MIN, INT64_MAX},
        {R"({"type": "integer", "minimum": 1.5, "exclusiveMaximum": 3})", 2, 2},
        {R"({"type": "integer", "exclusiveMinimum": 1.5, "maximum": 2.5})", 2, 2},
        {R"({"type": "integer", "exclusiveMinimum": 1, "exclusiveMaximum": 2.5})", 2, 2},
        {R"({"type": "integer", "minimum": 3, "exclusiveMinimum": 10})", 3, INT64_MAX},
        {R"({"type": "integer", "minimum": -9223372036854775808, "maximum": 9223372036854775807})", INT64_MIN,
         INT64_MAX},
        {R"({"type": "integer", "exclusiveMaximum": 9223372036854775808})", INT64_MIN, INT64_MAX},
        {R"({"type": "integer", "minimum": -1e3, "maximum": 1e3})", -1000, 1000},
    };
    // Fractions round inwards: minimum 1.5 becomes 2 and maximum 2.5 becomes 2. Exclusive whole
    // numbers move by one, so exclusiveMaximum 3 becomes 2, while exclusiveMinimum 1.5 is only
    // rounded up to 2. When minimum and exclusiveMinimum are both given, minimum is used: 3 and 10
    // give 3.
    for (const bound_case& c : cases) {
        auto d = read(c.schema);
        const auto& n = as<common_chat_schema_integer>(*d.root);
        EXPECT_EQ(n.minimum, c.minimum) << c.schema;
        EXPECT_EQ(n.maximum, c.maximum) << c.schema;
    }
}

TEST(JsonSchema, Refusals) {
    // message is the complete text, including the location of the schema at fault as a path from
    // #.
    struct refusal {
        const char* schema;
        const char* message;
    };
    // A bad keyword value is mostly reported at the schema holding it, a bad subschema at its own
    // path, and an unresolved $ref at the reference, not at the target. Counts must be written as
    // integers, so minItems 2.0 is refused although integer bounds accept 1e3. An exclusive bound
    // is judged after its step of one: exclusiveMinimum 9223372036854775807 would need 2^63,
    // whereas exclusiveMaximum 2^63 is accepted as INT64_MAX.
    const refusal cases[] = {
        {"false", "JSON schema error at #: false schema is not supported"},
        {"3", "JSON schema error at #: schema must be an object"},
        {R"({"type": ["string", 5]})", "JSON schema error at #/type/1: type must be a string or an array of strings"},
        {R"({"type": []})", "JSON schema error at #: type must not be empty"},
        {R"({"type": "str"})", "JSON schema error at #: unrecognized type str"},
        {R"({"enum": []})", "JSON schema error at #: enum must be a non-empty array"},
        {R"({"anyOf": {}})", "JSON schema error at #/anyOf: must be an array of schemas"},
        {R"({"allOf": []})", "JSON schema error at #/allOf: must not be empty"},
        {R"({"oneOf": [{}, false]})", "JSON schema error at #/oneOf/1: false schema is not supported"},
        {R"({"prefixItems": [{}], "items": false})", "JSON schema error at #/items: false schema is not supported"},
        {R"({"type": "integer", "minimum": "1"})", "JSON schema error at #: minimum must be a number"},
        {R"({"type": "string", "pattern": 1})", "JSON schema error at #: pattern must be a string"},
        {R"({"format": 1})", "JSON schema error at #: format must be a string"},
        {R"({"type": "array", "minItems": -1})", "JSON schema error at #: minItems must be a non-negative integer"},
        {R"({"type": "array", "minItems": 2.0})", "JSON schema error at #: minItems must be a non-negative integer"},
        // counts beyond 32 bits are refused, never wrapped (this one would read as 1)
        {R"({"type": "string", "maxLength": 4294967297})", "JSON schema error at #: maxLength must not exceed 2147483647"},
        {R"({"type": "object", "properties": []})", "JSON schema error at #: properties must be an object"},
        {R"({"type": "object", "additionalProperties": 1})",
         "JSON schema error at #: additionalProperties must be a boolean or a schema"},
        {R"({"properties": {"a": {"properties": {"b": 1}}}})", "JSON schema error at #/properties/a/properties/b: schema must be an object"},
        {R"({"$ref": 1})", "JSON schema error at #: $ref must be a string"},
        {R"({"$ref": "#anchor"})",
         "JSON schema error at #: unsupported $ref #anchor, only references into the same document are supported"},
        {R"({"$ref": "other.json#/a"})",
         "JSON schema error at #: unsupported $ref other.json#/a, only references into the same document are supported"},
        {R"({"properties": {"p": {"$ref": "#/$defs/missing"}}, "$defs": {}})",
         "JSON schema error at #/properties/p: cannot resolve $ref #/$defs/missing, missing not found"},
        {R"({"$ref": "#/$defs/x"})", "JSON schema error at #: cannot resolve $ref #/$defs/x, $defs not found"},
        {R"({"$ref": "#/l/2", "l": [{}, {}]})", "JSON schema error at #: cannot resolve $ref #/l/2, 2 is out of range"},
        {R"({"$ref": "#/l/x", "l": [{}]})", "JSON schema error at #: cannot resolve $ref #/l/x, x is out of range"},
        // integer bounds beyond 64 bits are refused, never wrapped
        {R"({"type": "integer", "minimum": 18446744073709551615})",
         "JSON schema error at #: minimum is outside the 64-bit integer range"},
        {R"({"type": "integer", "maximum": 1e30})", "JSON schema error at #: maximum is outside the 64-bit integer range"},
        {R"({"type": "integer", "exclusiveMinimum": 9223372036854775807})",
         "JSON schema error at #: exclusiveMinimum is outside the 64-bit integer range"},
        {R"({"type": "integer", "exclusiveMaximum": -9223372036854775808})",
         "JSON schema error at #: exclusiveMaximum is outside the 64-bit integer range"},
    };
    for (const refusal& c : cases) EXPECT_EQ(error_of(c.schema), c.message) << c.schema;
}

TEST(JsonSchema, References) {
    // a cycle through items: both reference nodes share the target, read once
    auto d = read(R"({"$ref": "#/$defs/n", "$defs": {"n": {"type": "array", "items": {"$ref": "#/$defs/n"}}}})");
    // refs is keyed by the reference text, so two nodes naming the same target produce one entry.
    // The entry has to exist before the target's own items are read, or the cycle would run into
    // the nesting limit.
    ASSERT_EQ(d.refs.size(), 1u);
    const auto& root = as<common_chat_schema_ref>(*d.root);
    const auto& target = as<common_chat_schema_array>(*root.target);
    EXPECT_EQ(as<common_chat_schema_ref>(*target.items).target, root.target);
    // Compares addresses, not content: the map holds the target node and the reference nodes only
    // point to it.
    EXPECT_EQ(d.refs.at("#/$defs/n").get(), root.target);

    // A path may pass through any member of the document, not just $defs, and a number selects a
    // list element counted from zero, here the boolean.
    d = read(R"({"$ref": "#/l/1", "l": [{"type": "null"}, {"type": "boolean"}]})");
    EXPECT_EQ(as<common_chat_schema_ref>(*d.root).target->kind(), COMMON_CHAT_SCHEMA_BOOLEAN);
    // a document outlives its reader and can be moved
    common_chat_schema_document moved = std::move(d);
    // Moving the document must not relocate its nodes, because reference nodes hold plain pointers
    // to them.
    EXPECT_EQ(as<common_chat_schema_ref>(*moved.root).target, moved.refs.at("#/l/1").get());
}

// Wraps an empty schema in the given number of items schemas, so the result is levels + 1 schemas
// deep.
std::string nested_items(int levels) {
    std::string s;
    for (int i = 0; i < levels; i++) s += "{\"items\": ";
    s += "{}";
    for (int i = 0; i < levels; i++) s += "}";
    return s;
}

TEST(JsonSchema, NestingLimit) {
    // 127 wrappers and the innermost schema make 128 levels, the deepest accepted; one more
    // wrapper is refused.
    EXPECT_EQ(error_of(nested_items(127)), "(no error)");
    const std::string nested = "invalid_argument: JSON schema is nested more than 128 levels deep";
    EXPECT_EQ(error_of(nested_items(128)), nested);
    // The JSON text is parsed completely before the schema reader starts, so the parser itself has
    // to get through 20001 nested objects for this message to appear.
    EXPECT_EQ(error_of(nested_items(20000)), nested);
    // a chain of references nests as well
    std::string defs = R"({"$ref": "#/$defs/d0", "$defs": {)";
    // In the text these definitions lie side by side; the depth comes only from following each
    // reference to the next, from d0 to d200.
    for (int i = 0; i < 200; i++) {
        defs += "\"d" + std::to_string(i) + "\": {\"$ref\": \"#/$defs/d" + std::to_string(i + 1) + "\"}, ";
    }
    // The last definition ends the chain with an empty schema and follows the comma left by the
    // loop. The remaining braces close $defs and the root.
    defs += "\"d200\": {}}}";
    EXPECT_EQ(error_of(defs), nested);
}

TEST(JsonSchema, TypeWalks) {
    // mask is a set of JSON types: 1 null, 2 boolean, 4 number with a fraction, 8 integer, 16
    // string, 32 array, 64 object. Type number covers both numeric bits, 4 + 8 = 12, and 127 is
    // every type.
    struct walk_case {
        const char* schema;
        uint32_t mask;
        bool accepts_string;
    };
    // anyOf joins the masks of its members and allOf intersects them, so string with an empty
    // schema gives 16 & 127 = 16. A reference met again during its own walk adds no types: the
    // anyOf cycle gives 0 | 1 = 1, the allOf cycle 0 & 16 = 0.
    const walk_case cases[] = {
        {R"({"type": "number"})", 12, false},
        {R"({"const": 3})", 8, false},
        {R"({"const": 3.5})", 4, false},
        {R"({"const": "x"})", 16, true},
        {R"({"enum": [null, true, [], {}]})", 1 | 2 | 32 | 64, false},
        {R"({"enum": [1, "a"]})", 8 | 16, true},
        {R"({"allOf": [{"type": "string"}, {}]})", 16, true},
        {R"({"allOf": [{}, {}]})", 127, false},
        {"{}", 127, false},
        {R"({"anyOf": [{"type": "null"}, {"type": "array"}]})", 33, false},
        {R"({"anyOf": [{"type": "null"}, {"type": "string", "pattern": "^a$"}]})", 17, true},
        {R"({"$ref": "#/$defs/a", "$defs": {"a": {"anyOf": [{"$ref": "#/$defs/a"}, {"type": "null"}]}}})", 1, false},
        {R"({"$ref": "#/$defs/a", "$defs": {"a": {"allOf": [{"$ref": "#/$defs/a"}, {"type": "string"}]}}})", 0, false},
    };
    for (const walk_case& c : cases) {
        auto d = read(c.schema);
        EXPECT_EQ(common_chat_schema_type_mask(*d.root), c.mask) << c.schema;
        // This cannot be derived from the mask: an empty schema has the string bit set within 127
        // but is expected to answer false.
        EXPECT_EQ(common_chat_schema_accepts_string(*d.root), c.accepts_string) << c.schema;
    }
    // Pins the end of the name table: 13 is the last number with a name and 14 falls back to "?".
    // Extending the kinds means updating this pair.
    EXPECT_STREQ(common_chat_schema_kind_name(13), "object");
    EXPECT_STREQ(common_chat_schema_kind_name(14), "?");
}

TEST(JsonSchema, SharedTargetsAreWalkedOnce) {
    // 60 levels, each naming the next twice: a walk that revisits shared
    // targets would take 2^60 steps
    std::string s = R"({"$ref": "#/$defs/d0", "$defs": {)";
    // With one reference and one anyOf per step, d60 is the 122nd schema on a path from the root,
    // so the input stays under the limit of 128 while the number of paths doubles at each step.
    for (int i = 0; i < 60; i++) {
        const std::string next = "{\"$ref\": \"#/$defs/d" + std::to_string(i + 1) + "\"}";
        s += "\"d" + std::to_string(i) + "\": {\"anyOf\": [" + next + ", " + next + "]}, ";
    }
    s += "\"d60\": {\"type\": \"string\"}}}";
    auto d = read(s);
    // Every path ends in the same string schema, so skipping a target already visited must not
    // lose its type: the result is still the string bit alone.
    EXPECT_EQ(common_chat_schema_type_mask(*d.root), 16u);
    EXPECT_TRUE(common_chat_schema_accepts_string(*d.root));
}

}  // namespace
