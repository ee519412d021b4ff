// Shapes that published schemas use, each reduced to its smallest form,
// through the grammar sampler over a byte vocabulary: references whose names
// sanitise alike, allOf parts that refine a member, a member named "*",
// string escapes of surrogates, patterns the engine must load, and allOf
// around a reference.
#include "schema_sampler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

std::string grammar_of(const std::string& schema) { return json_schema_to_grammar_entry(common_json::parse(schema)); }

struct value_case {
    const char* schema;
    std::vector<std::string> valid;
    std::vector<std::string> invalid;
};

void check_cases(const std::vector<value_case>& cases) {
    for (const value_case& c : cases) {
        std::string grammar;
        try {
            grammar = grammar_of(c.schema);
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.schema << ": " << e.what();
            continue;
        }
        const schema_sampler s(grammar);
        ASSERT_TRUE(s.ok()) << c.schema << "\n" << grammar << s.error();
        for (const std::string& v : c.valid) EXPECT_TRUE(s.takes(v)) << c.schema << "  refuses " << v << "\n" << grammar;
        for (const std::string& v : c.invalid) EXPECT_FALSE(s.takes(v)) << c.schema << "  takes " << v << "\n" << grammar;
    }
}

// Each reference keeps its own schema when the names sanitise alike, in
// letters outside ASCII too, and a recursive one still refers to itself.
TEST(SchemaProjects, ReferencesWhoseNamesSanitiseAlike) {
    check_cases({
        {R"({"type": "object", "properties": {"x": {"$ref": "#/$defs/a_b"}, "y": {"$ref": "#/$defs/a.b"},
             "z": {"$ref": "#/$defs/a-b"}}, "required": ["x", "y", "z"],
             "$defs": {"a_b": {"type": "object", "properties": {"v": {"type": "number"}}, "required": ["v"]},
                       "a.b": {"type": "object", "properties": {"v": {"type": "array"}}, "required": ["v"]},
                       "a-b": {"type": "object", "properties": {"v": {"type": "null"}}, "required": ["v"]}}})",
         {R"({"x":{"v":-7},"y":{"v":[1,2]},"z":{"v":null}})"},
         {R"({"x":{"v":[1,2]},"y":{"v":[1,2]},"z":{"v":null}})", R"({"x":{"v":-7},"y":{"v":-7},"z":{"v":null}})",
          R"({"x":{"v":-7},"y":{"v":[1,2]},"z":{"v":1}})"}},
        {R"({"type": "array", "prefixItems": [{"$ref": "#/$defs/\u03b1"}, {"$ref": "#/$defs/\u03b2"}],
             "$defs": {"\u03b1": {"type": "object", "properties": {"v": {"type": "string"}}, "required": ["v"]},
                       "\u03b2": {"type": "object", "properties": {"v": {"type": "boolean"}}, "required": ["v"]}}})",
         {R"([{"v":"s"},{"v":true}])"},
         {R"([{"v":"s"},{"v":"s"}])", R"([{"v":true},{"v":true}])"}},
        {R"({"type": "array", "prefixItems": [{"$ref": "#/$defs/n_1"}, {"$ref": "#/$defs/n.1"}],
             "$defs": {"n_1": {"type": "object", "properties": {"next": {"$ref": "#/$defs/n_1"}, "v": {"type": "integer"}},
                               "required": ["v"]},
                       "n.1": {"type": "object", "properties": {"next": {"$ref": "#/$defs/n.1"}, "v": {"type": "string"}},
                               "required": ["v"]}}})",
         {R"([{"v":1,"next":{"v":2}},{"v":"a","next":{"v":"b"}}])"},
         {R"([{"v":1,"next":{"v":"b"}},{"v":"a","next":{"v":"b"}}])",
          R"([{"v":1,"next":{"v":2}},{"v":"a","next":{"v":2}}])"}},
    });
}

// A member that several allOf parts declare is one member whose value meets
// every declaration.
TEST(SchemaProjects, AllOfPartsThatDeclareOneMember) {
    check_cases({
        {R"({"allOf": [{"properties": {"kind": {"type": "string"}, "id": {"type": "integer"}}},
                       {"properties": {"kind": {"const": "x"}}}]})",
         {R"({"kind":"x","id":1})"},
         {R"({"kind":"y","id":1})", R"({"kind":"x","id":1,"kind":"x"})", R"({"id":1})"}},
        {R"({"allOf": [{"properties": {"kind": {"type": "string", "maxLength": 3}}},
                       {"properties": {"kind": {"enum": ["ab", "abcd", 1]}}}]})",
         {R"({"kind":"ab"})"},
         {R"({"kind":"abcd"})", R"({"kind":1})", R"({"kind":"ab","kind":"ab"})"}},
        {R"({"allOf": [{"properties": {"o": {"properties": {"a": {"type": "string"}}}}},
                       {"properties": {"o": {"properties": {"b": {"type": "integer"}}}}}]})",
         {R"({"o":{"a":"s","b":1}})"},
         {R"({"o":{"a":"s"}})", R"({"o":{"b":1}})", R"({"o":{"a":"s","b":1},"o":{"a":"s","b":1}})"}},
        {R"({"allOf": [{"properties": {"n": {"type": "string", "minLength": 2}}},
                       {"properties": {"n": {"type": "string", "maxLength": 3}}}]})",
         {R"({"n":"ab"})", R"({"n":"abc"})"},
         {R"({"n":"a"})", R"({"n":"abcd"})"}},
        // an anyOf alternative's declaration holds only when it is taken: the
        // member keeps the declaration of the part outside anyOf, and one
        // that only alternatives declare takes any of theirs
        {R"({"allOf": [{"properties": {"kind": {"type": "string"}}},
                       {"anyOf": [{"properties": {"kind": {"const": "a"}}}, {"properties": {"kind": {"const": "b"}}}]}]})",
         {R"({"kind":"a"})", R"({"kind":"b"})"},
         {R"({"kind":1})", R"({"kind":"a","kind":"a"})", "{}"}},
        {R"({"allOf": [{"properties": {"id": {"type": "integer"}}},
                       {"anyOf": [{"properties": {"k": {"const": "a"}}}, {"properties": {"k": {"type": "integer"}}}]}]})",
         {R"({"id":1})", R"({"id":1,"k":"a"})", R"({"id":1,"k":7})"},
         {R"({"id":1,"k":"b"})", R"({"id":1,"k":"a","k":7})", R"({"k":"a"})"}},
        // the same definition reached through two parts
        {R"({"allOf": [{"$ref": "#/$defs/base"}, {"$ref": "#/$defs/base"}],
             "$defs": {"base": {"properties": {"id": {"type": "integer"}}}}})",
         {R"({"id":1})"},
         {R"({"id":1,"id":1})", R"({"id":"1"})"}},
    });
    // enumerations in anyOf alternatives hold only when their alternative is
    // taken: the anyOf admits their values together and what its other
    // alternatives admit
    check_cases({
        {R"({"allOf": [{"type": "string"}, {"anyOf": [{"enum": ["a"]}, {"enum": ["b"]}]}]})",
         {R"("a")", R"("b")"}, {R"("c")"}},
        {R"({"allOf": [{"enum": ["a", "b"]}, {"type": "string"}, {"anyOf": [{"enum": ["a"]}, {"type": "string"}]}]})",
         {R"("a")", R"("b")"}, {R"("c")"}},
    });
    // values that no declaration shares, and alternatives that cannot be judged here
    const std::pair<const char*, const char*> refused[] = {
        {R"({"allOf": [{"properties": {"k": {"type": "integer"}}}, {"properties": {"k": {"const": "x"}}}]})",
         "allOf parts have no value in common"},
        {R"({"allOf": [{"enum": ["a", "b"]}, {"anyOf": [{"enum": ["a"]}, {"type": "string", "pattern": "^b$"}]}]})",
         "allOf combines enumerations with other schemas, which cannot be merged"},
    };
    for (const auto& r : refused) {
        try {
            grammar_of(r.first);
            ADD_FAILURE() << r.first << ": converted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(r.second), std::string::npos) << r.first << ": " << e.what();
        }
    }
}

// A member may be named "*" beside additional members.
TEST(SchemaProjects, MemberNamedStar) {
    check_cases({
        {R"({"type": "object", "properties": {"*": {"type": "integer"}}, "required": ["*"],
             "additionalProperties": {"type": "string"}})",
         {R"({"*":1})", R"({"*":1,"k":"v"})", R"({"*":1,"k":"v","l":"w"})"},
         {R"({"*":"s"})", "{}", R"({"k":"v"})", R"({"*":1,"*":1})"}},
        {R"({"type": "object", "properties": {"*": {"type": "integer"}, "a": {"type": "null"}},
             "additionalProperties": {"type": "string"}})",
         {"{}", R"({"*":1})", R"({"*":1,"a":null})", R"({"a":null,"k":"v"})", R"({"k":"v"})"},
         {R"({"*":"s"})", R"({"a":"s"})"}},
    });
}

// A \u escape of a surrogate only as a pair, high then low, as the JSON reader
// takes them, in strings and in the names of other members beside declared
// ones (plain, or sharing the high surrogate of a declared name); the reader
// judges every text.
TEST(SchemaProjects, SurrogateEscapes) {
    const char* const texts[] = {
        R"("\ud83d\ude00")", R"("\uD83D\uDE00")", R"("\uDBFF\uDFFF")", R"("\ud800\udc00x")", R"("\ud7ff")",
        R"("\ue000")",       R"("\uE000")",       R"("\u0041")",       R"("\ud800")",        R"("\udc00")",
        R"("\uDFFF")",       R"("\ud800\u0041")", R"("\ud800x")",      R"("\ud800\ud800")",  R"("\ude00\ud83d")",
        R"("a\udbff")",       R"("\ude00\ude00")", R"("\ud83d\ude01")", R"("\ud83d\ud83d")",  R"("\ude00")",
    };
    const schema_sampler strings(grammar_of(R"({"type": "string"})"));
    ASSERT_TRUE(strings.ok()) << strings.error();
    size_t refused = 0;
    for (const char* t : texts) {
        bool parses = true;
        try {
            common_json::parse(t);
        } catch (const common_json_error&) {
            parses = false;
        }
        refused += parses ? 0 : 1;
        EXPECT_EQ(strings.takes(t), parses) << t;
    }
    EXPECT_EQ(refused, 11u);
    for (const char* declared : {"a", "\xf0\x9f\x98\x80"}) {
        const std::string schema = std::string(R"({"properties": {")") + declared +
                                   R"(": {"type": "integer"}}, "additionalProperties": {"type": "integer"}})";
        const schema_sampler names(grammar_of(schema));
        ASSERT_TRUE(names.ok()) << names.error();
        for (const char* t : texts) {
            const std::string member = std::string("{") + t + ":1}";
            bool parses = true;
            try {
                // a declared name is written as the schema spells it, not in escapes
                if (common_json::parse(member).contains(declared)) continue;
            } catch (const common_json_error&) {
                parses = false;
            }
            EXPECT_EQ(names.takes(member), parses) << schema << "  " << member;
        }
    }
}

// Patterns whose plain translation the grammar engine refuses: a quantified
// group past the engine's repetition limit, and loops over a group with an
// empty alternative. Each loads and matches what the pattern matches.
TEST(SchemaProjects, PatternsTheEngineLoads) {
    const std::string a2000 = "\"" + std::string(2000, 'a') + "\"";
    const std::string a2001 = "\"" + std::string(2001, 'a') + "\"";
    auto str = [](const std::string& p) { return std::string(R"({"type": "string", "pattern": ")") + p + "\"}"; };
    const std::vector<std::string> schemas = {str("^(a{0,2000})?$"), str("^(a|)+$"),        str("^(a{0})+$"),
                                              str("^(a?b?|)*$"),     str("^((a|)(b|)|)+c$"), str("^(x(a|)+)+$"),
                                              str("^(a{0,1500}b{0,1500})*$"), str("^(|a)*b$"),
                                              // rules the engine meets first inside the group count too
                                              str("^((b){2}x{0,1999})?$"), str("^((ab?){0,1999})?$"),
                                              R"({"type": "object", "properties": {"a": {"type": "string",
                                                  "pattern": "^(x{0,1999}.)?$"}}, "required": ["a"]})"};
    std::vector<value_case> cases = {
        {nullptr, {"\"\"", "\"a\"", a2000}, {a2001, "\"b\""}},
        {nullptr, {"\"\"", "\"a\"", "\"aaaa\""}, {"\"b\"", "\"ab\""}},
        {nullptr, {"\"\""}, {"\"a\""}},
        {nullptr, {"\"\"", "\"ab\"", "\"ba\"", "\"abba\"", "\"bbb\""}, {"\"c\"", "\"abc\""}},
        {nullptr, {"\"c\"", "\"abc\"", "\"bac\"", "\"aac\""}, {"\"\"", "\"ab\"", "\"cc\""}},
        {nullptr, {"\"x\"", "\"xa\"", "\"xaax\"", "\"xxa\""}, {"\"\"", "\"a\"", "\"ax\""}},
        {nullptr, {"\"\"", "\"ab\"", "\"" + std::string(3000, 'a') + "ba\""}, {"\"c\""}},
        {nullptr, {"\"b\"", "\"aab\""}, {"\"\"", "\"ba\""}},
        {nullptr, {"\"\"", "\"bb\"", "\"bb" + std::string(1999, 'x') + "\""},
         {"\"b\"", "\"bb" + std::string(2000, 'x') + "\""}},
        {nullptr, {"\"\"", "\"aab\"", "\"" + std::string(1999, 'a') + "\""}, {"\"b\"", "\"abb\""}},
        {nullptr, {R"({"a":""})", R"({"a":"y"})", "{\"a\":\"" + std::string(2000, 'x') + "\"}"},
         {"{\"a\":\"" + std::string(2001, 'x') + "\"}", "{}"}},
    };
    for (size_t i = 0; i < cases.size(); i++) cases[i].schema = schemas[i].c_str();
    check_cases(cases);
}

// Models whose fields refer to the next model through an allOf (with a
// description beside it), two fields a model, each level either the plain
// reference or merged with members of its own.
std::string described_models(int levels, bool with_members) {
    std::string defs;
    for (int i = 0; i < levels; i++) {
        const std::string next = i + 1 < levels ? "{\"$ref\": \"#/$defs/m" + std::to_string(i + 1) + "\"}" : "{}";
        const std::string field =
            "{\"description\": \"d\", \"allOf\": [" + next +
            (with_members ? ", {\"properties\": {\"tag" + std::to_string(i) + "\": {\"type\": \"integer\"}}}" : "") + "]}";
        defs += (i > 0 ? ", " : "") + std::string("\"m") + std::to_string(i) +
                "\": {\"type\": \"object\", \"properties\": {\"a\": " + field + ", \"b\": " + field +
                ", \"n\": {\"type\": \"string\", \"pattern\": \"^[a-z]{1,3}$\"}}}";
    }
    return "{\"$ref\": \"#/$defs/m0\", \"$defs\": {" + defs + "}}";
}

// An allOf of one reference is that reference: its members keep their own
// required flags, and the grammar grows with the schema, not with the number
// of paths through it.
TEST(SchemaProjects, AllOfAroundAReference) {
    check_cases({
        {R"({"type": "object", "properties": {"f": {"description": "d", "allOf": [{"$ref": "#/$defs/m"}]}},
             "required": ["f"], "$defs": {"m": {"type": "object", "properties": {"x": {"type": "integer"},
             "y": {"type": "string"}}, "required": ["y"]}}})",
         {R"({"f":{"y":"s"}})", R"({"f":{"y":"s","x":1}})"},
         {R"({"f":{"x":1}})", R"({"f":{}})", R"({"f":{"y":1}})"}},
    });
    const std::string plain = described_models(2, false);
    const std::string merged = described_models(2, true);
    check_cases({
        {plain.c_str(), {R"({"a":{"b":{},"n":"ab"},"n":"x"})", "{}"}, {R"({"a":{"n":"abcd"}})", R"({"a":{"c":1}})"}},
        {merged.c_str(),
         {R"({"a":{"a":{"tag1":1},"b":{"tag1":2},"n":"ab","tag0":5},"n":"x"})", "{}"},
         {R"({"a":{"a":{"tag1":1},"b":{"tag1":2},"n":"ab"}})", R"({"a":{"a":{"tag1":1},"b":{"tag1":2},"n":"ab","tag0":"5"}})",
          R"({"a":{"a":{},"b":{"tag1":2},"n":"ab","tag0":5}})"}},
    });
    for (bool with_members : {false, true}) {
        const size_t small = grammar_of(described_models(6, with_members)).size();
        const size_t large = grammar_of(described_models(12, with_members)).size();
        EXPECT_LT(large, 3 * small) << "members " << with_members << ": " << small << " then " << large << " bytes";
    }
}

}  // namespace

namespace {

void check_refused(const std::vector<std::pair<std::string, std::string>>& cases) {
    for (const auto& r : cases) {
        try {
            const std::string g = grammar_of(r.first);
            ADD_FAILURE() << r.first << ": converted\n" << g;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(r.second), std::string::npos) << r.first << ": " << e.what();
        }
    }
}

// Enumerations narrowed by allOf parts: each part admits its values once,
// whether it writes them as one enumeration, as a type list beside one, or
// as alternatives; a part that only annotates narrows nothing; integers of
// either sign are judged against integer parts; lengths count characters
// and their bounds are inclusive.
TEST(SchemaProjects, AllOfEnumerationsNarrowedByParts) {
    const std::string nullable = R"({"type": ["string", "null"], "enum": ["a", "b", null]})";
    const std::string twice = "{\"allOf\": [" + nullable + ", " + nullable + "]}";
    check_cases({
        {R"({"allOf": [{"type": ["string", "null"], "enum": ["a", "b", null]}, {"type": "string", "enum": ["a"]}]})",
         {R"("a")"}, {R"("b")", "null"}},
        {twice.c_str(), {R"("a")", R"("b")", "null"}, {R"("c")", "1"}},
        // a refinement of a nullable enumeration that a model declares once
        {R"({"type": "object", "properties": {"state": {"allOf": [{"$ref": "#/$defs/Status"},
             {"enum": ["open", "closed"]}]}}, "required": ["state"],
             "$defs": {"Status": {"type": ["string", "null"], "enum": ["open", "closed", "merged", null]}}})",
         {R"({"state":"open"})", R"({"state":"closed"})"}, {R"({"state":"merged"})", R"({"state":null})"}},
        // two alternatives that share a value do not make it pass the other part
        {R"({"allOf": [{"anyOf": [{"enum": ["a", "b"]}, {"enum": ["b", "c"]}]}, {"enum": ["a"]}]})",
         {R"("a")"}, {R"("b")", R"("c")"}},
        {R"({"allOf": [{"anyOf": [{"enum": ["a", "b"]}, {}]}, {"enum": ["a", "c"]}]})", {R"("a")", R"("c")"}, {R"("b")"}},
        {R"({"allOf": [{"enum": ["red", "blue", 1]}, {"type": ["string", "null"]}]})", {R"("red")", R"("blue")"}, {"1"}},
        // parts that only describe
        {R"({"allOf": [{"$ref": "#/$defs/Color"}, {"default": "red"}], "$defs": {"Color": {"enum": ["red", "green"]}}})",
         {R"("red")", R"("green")"}, {R"("blue")"}},
        {R"({"allOf": [{"enum": ["a", "b"]}, {}]})", {R"("a")", R"("b")"}, {R"("c")"}},
        {R"({"allOf": [{"enum": ["a", "b"]}, {"title": "t", "description": "d"}, {"enum": ["b", "c"]}]})",
         {R"("b")"}, {R"("a")", R"("c")"}},
        // integers from 0 up, and one past the signed range
        {R"({"allOf": [{"enum": [1, 2, 3]}, {"type": "integer", "minimum": 2}]})", {"2", "3"}, {"1"}},
        {R"({"allOf": [{"const": 5}, {"type": "integer"}]})", {"5"}, {"6", "-5"}},
        {R"({"allOf": [{"const": 0}, {"type": "integer", "maximum": 0}]})", {"0"}, {"1"}},
        {R"({"allOf": [{"enum": [18446744073709551615, 7, -7]}, {"type": "integer", "minimum": -7}]})",
         {"18446744073709551615", "7", "-7"}, {"8"}},
        {R"({"allOf": [{"enum": [18446744073709551615, 7]}, {"type": "integer", "maximum": 9223372036854775806}]})",
         {"7"}, {"18446744073709551615"}},
        {R"({"allOf": [{"properties": {"n": {"type": "integer"}}}, {"properties": {"n": {"enum": [1, 2]}}}]})",
         {R"({"n":1})", R"({"n":2})"}, {R"({"n":3})"}},
        // a base with an integer code and a refinement that pins it
        {R"({"allOf": [{"$ref": "#/$defs/Error"}, {"properties": {"code": {"const": 404}}}],
             "$defs": {"Error": {"type": "object", "properties": {"code": {"type": "integer", "minimum": 100,
             "maximum": 599}, "message": {"type": "string"}}, "required": ["code", "message"]}}})",
         {R"({"code":404,"message":"gone"})"}, {R"({"code":500,"message":"gone"})", R"({"code":404})"}},
        // length bounds are inclusive and count characters, not bytes
        {R"({"allOf": [{"enum": ["ab", "abc", "abcd", "\u00e9\u00e9\u00e9"]}, {"type": "string", "maxLength": 3}]})",
         {R"("ab")", R"("abc")", "\"\xc3\xa9\xc3\xa9\xc3\xa9\""}, {R"("abcd")"}},
        {R"({"allOf": [{"enum": ["a", "ab", "\u00e9", "abc"]}, {"type": "string", "minLength": 2}]})",
         {R"("ab")", R"("abc")"}, {R"("a")", "\"\xc3\xa9\""}},
        // alternatives that are choices, allOf or references themselves
        {R"({"allOf": [{"enum": ["a", 1, 5, null]}, {"anyOf": [{"anyOf": [{"$ref": "#/$defs/One"}, {"type": "null"}]},
             {"allOf": [{"type": "integer", "minimum": 4}]}, {"enum": ["x"]}]}], "$defs": {"One": {"const": 1}}})",
         {"1", "5", "null"}, {R"("a")"}},
        // one alternative that admits the value is enough, though another cannot be judged
        {R"({"allOf": [{"enum": ["ab", "b"]}, {"anyOf": [{"type": "string", "pattern": "^a.$"},
             {"type": "string", "maxLength": 2}, {"enum": ["x"]}]}]})",
         {R"("ab")", R"("b")"}, {R"("x")"}},
        // an allOf alone beside parts that describe is converted as it stands
        {R"({"allOf": [{"description": "d"}, {"allOf": [{"type": "integer", "minimum": 1}, {"type": "integer", "maximum": 3}]}]})",
         {"1", "3"}, {"0", "4"}},
    });
    check_refused({
        {R"({"allOf": [{"enum": [1, 2]}, {"type": ["string", "null"], "enum": ["a", null]}]})",
         "allOf enumerations have no value in common"},
        {R"({"allOf": [{"anyOf": [{"enum": ["a"]}, {"enum": ["b"]}]}, {"type": "object"}]})",
         "allOf enumerations have no value in common"},
        // alternatives that admit objects beside the values
        {R"({"allOf": [{"anyOf": [{"type": "object"}, {"enum": ["a"]}]}, {"anyOf": [{"type": "object"}, {"enum": ["a"]}]}]})",
         "allOf combines enumerations with other schemas, which cannot be merged"},
        // values that cannot be judged here: an object against an object
        // schema, a pattern inside an allOf, a reference that only leads to itself
        {R"({"allOf": [{"enum": [{"k": 1}]}, {"type": "object"}]})",
         "allOf combines enumerations with other schemas, which cannot be merged"},
        {R"({"allOf": [{"enum": ["a"]}, {"anyOf": [{"allOf": [{"type": "string", "pattern": "^a$"}]}, {"type": "null"}]}]})",
         "allOf combines enumerations with other schemas, which cannot be merged"},
        {R"({"allOf": [{"enum": ["a", null]}, {"$ref": "#/$defs/N"}],
             "$defs": {"N": {"anyOf": [{"$ref": "#/$defs/N"}, {"type": "null"}]}}})",
         "allOf combines enumerations with other schemas, which cannot be merged"},
    });
}

// A document built by hand may hold a reference without a target: a value
// cannot be judged against it.
TEST(SchemaProjects, AllOfValuesAgainstAnUnresolvedReference) {
    auto root = std::make_unique<common_chat_schema_all_of>();
    auto values = std::make_unique<common_chat_schema_enum>();
    values->values = {common_json("a"), common_json(nullptr)};
    auto inner = std::make_unique<common_chat_schema_any_of>();
    auto ref = std::make_unique<common_chat_schema_ref>();
    ref->ref = "#/$defs/gone";
    inner->schemas.push_back(std::move(ref));
    inner->schemas.push_back(std::make_unique<common_chat_schema_null>());
    auto choice = std::make_unique<common_chat_schema_any_of>();
    choice->schemas.push_back(std::move(inner));
    choice->schemas.push_back(std::make_unique<common_chat_schema_boolean>());
    root->schemas.push_back(std::move(values));
    root->schemas.push_back(std::move(choice));
    try {
        build_grammar([&](const common_grammar_builder& b) { b.add_schema("root", *root); });
        ADD_FAILURE() << "converted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("allOf combines enumerations with other schemas"), std::string::npos)
            << e.what();
    }
}

// allOf parts that are allOf themselves, through references, three levels of
// models deep; and members written beside an allOf, which the object merges
// with its parts (its own members keep their required flags).
TEST(SchemaProjects, NestedAllOfAndMembersBesideAllOf) {
    check_cases({
        {R"({"$ref": "#/$defs/C", "$defs": {
             "A": {"type": "object", "properties": {"a": {"type": "string"}}, "required": ["a"]},
             "B": {"allOf": [{"$ref": "#/$defs/A"}, {"properties": {"b": {"type": "integer"}}}]},
             "C": {"allOf": [{"$ref": "#/$defs/B"}, {"properties": {"c": {"type": "boolean"}}}]}}})",
         {R"({"a":"x","b":1,"c":true})"},
         {R"({"a":"x","b":1})", R"({"a":"x","c":true})", R"({"b":1,"c":true})", R"({"a":"x","b":"1","c":true})"}},
        {R"({"allOf": [{"allOf": [{"enum": ["a", "b", "c"]}, {"enum": ["b", "c"]}]}, {"enum": ["c", "d"]}]})",
         {R"("c")"}, {R"("b")", R"("d")"}},
        {R"({"type": "object", "properties": {"kind": {"type": "string"}}, "required": ["kind"],
             "allOf": [{"properties": {"id": {"type": "integer"}}, "required": ["id"]}]})",
         {R"({"kind":"k","id":1})"}, {R"({"kind":"k"})", R"({"id":1})"}},
        {R"({"properties": {"kind": {"type": "string"}, "note": {"type": "string"}}, "required": ["kind"],
             "allOf": [{"$ref": "#/$defs/Base"}, {"description": "d"}],
             "$defs": {"Base": {"properties": {"id": {"type": "integer"}}}}})",
         {R"({"kind":"k","id":1})", R"({"kind":"k","id":1,"note":"n"})"}, {R"({"note":"n","id":1})", R"({"kind":"k"})"}},
        // an object that allows no other members keeps out those only its
        // parts declare; parts that only describe leave the object as it stands
        {R"({"type": "object", "properties": {"kind": {"type": "string"}}, "required": ["kind"],
             "additionalProperties": false,
             "allOf": [{"properties": {"kind": {"const": "a"}, "id": {"type": "integer"}}}]})",
         {R"({"kind":"a"})"}, {R"({"kind":"b"})", R"({"kind":"a","id":1})"}},
        {R"({"type": "object", "additionalProperties": {"type": "string"}, "allOf": [{"description": "d"}]})",
         {R"({"a":"x","b":"y"})", "{}"}, {R"({"a":1})"}},
    });
    check_cases({
        // an anyOf alternative with members beside an allOf: all of them are its members
        {R"({"allOf": [{"properties": {"id": {"type": "integer"}}}, {"anyOf": [{"properties": {"k": {"const": "a"}},
             "allOf": [{"properties": {"m": {"type": "null"}}}]}, {"type": "null"}]}]})",
         {R"({"id":1})", R"({"id":1,"m":null})", R"({"id":1,"k":"a","m":null})"}, {R"({"id":1,"m":1})", "{}"}},
    });
    check_refused({
        {R"({"type": "object", "properties": {"kind": {"type": "string"}}, "allOf": [{"type": "string"}]})",
         "allOf parts have no value in common"},
        // the allOf beside members is read, and checked, like any other
        {R"({"properties": {"a": {}}, "allOf": [false]})", "JSON schema error at #/allOf/0: false schema is not supported"},
        {R"({"properties": {"a": {}}, "additionalProperties": false,
             "allOf": [{"properties": {"id": {"type": "integer"}}, "required": ["id"]}]})",
         "allOf requires the member \"id\", which \"additionalProperties\": false beside it does not allow"},
        {R"({"$ref": "#/$defs/N", "$defs": {"N": {"properties": {"a": {}}, "allOf": [{"$ref": "#/$defs/N"}]}}})",
         "$ref #/$defs/N refers to itself outside any object or array"},
    });
}

// A pattern beside length bounds: the pattern's language within the bounds.
TEST(SchemaProjects, AllOfPatternWithLengthBounds) {
    check_cases({
        {R"({"allOf": [{"type": "string", "pattern": "^[a-z]+$"}, {"type": "string", "maxLength": 3}]})",
         {R"("a")", R"("abc")"}, {R"("abcd")", R"("AB")", R"("")"}},
        {R"({"allOf": [{"type": "string", "pattern": "^x-[0-9]*\\.$"}, {"type": "string", "minLength": 5},
             {"type": "string", "maxLength": 6}]})",
         {R"("x-12.")", R"("x-123.")"}, {R"("x-1.")", R"("x-1234.")", R"("y-12.")"}},
        {R"({"allOf": [{"type": "string", "pattern": "^a{2}$"}, {"type": "string", "minLength": 2}]})",
         {R"("aa")"}, {R"("a")", R"("aaa")"}},
    });
    // each kind of item: the counts of the fixed ones stay, the varying one is narrowed
    struct bounded_case {
        const char* pattern;
        int min, max;
        std::vector<std::string> valid, invalid;
    };
    const bounded_case items[] = {
        {"^[^0-9]?\\x41\\u00e9\\.$", 3, 3, {"\"A\xc3\xa9.\""}, {"\"xA\xc3\xa9.\"", "\"Ax.\""}},
        {"^\xc3\xa9.{2,}-$", 0, 4, {"\"\xc3\xa9" "ab-\""}, {"\"\xc3\xa9" "abc-\"", "\"\xc3\xa9" "a-\""}},
        {"^a{,5}\\U0001F600$", 2, 3, {"\"a\xf0\x9f\x98\x80\"", "\"aa\xf0\x9f\x98\x80\""}, {"\"\xf0\x9f\x98\x80\"", "\"aaa\xf0\x9f\x98\x80\""}},
        {"^b*a{0}c$", 2, 2, {"\"bc\""}, {"\"c\"", "\"bbc\""}},
        {"^x{1,9}$", 3, -1, {"\"xxx\"", "\"xxxxxxxxx\""}, {"\"xx\"", "\"xxxxxxxxxx\""}},
    };
    for (const bounded_case& c : items) {
        std::string schema = "{\"allOf\": [{\"type\": \"string\", \"pattern\": " + common_json(c.pattern).dump() +
                             "}, {\"type\": \"string\", \"minLength\": " + std::to_string(c.min) +
                             (c.max >= 0 ? ", \"maxLength\": " + std::to_string(c.max) : std::string()) + "}]}";
        check_cases({{schema.c_str(), c.valid, c.invalid}});
    }
    // patterns that are not single characters with counts
    for (const char* p : {"^[a-z]+[0-9]*$", "^(ab)+$", "^\\d+$", "^\\uD83D\\uDE00+$",
                          "^[\\uD800-\\uDBFF][\\uDC00-\\uDFFF]$", "^a{2,1}$", "^a{x}$", "^[a-z+$", "^a+\\$", "^a{3", "a+"}) {
        const std::string schema = "{\"allOf\": [{\"type\": \"string\", \"pattern\": " + common_json(p).dump() +
                                   "}, {\"type\": \"string\", \"maxLength\": 3}]}";
        check_refused({{schema, std::string("allOf combines the pattern ") + p + " with length bounds"}});
    }
    check_refused({
        {R"({"allOf": [{"type": "string", "pattern": "^[a-z]{5}$"}, {"type": "string", "maxLength": 3}]})",
         "allOf parts have no value in common: pattern ^[a-z]{5}$ matches no string of the length bounds"},
        {R"({"allOf": [{"type": "string", "pattern": "^[a-z]+[0-9]*$"}, {"type": "string", "maxLength": 3}]})",
         "allOf combines the pattern ^[a-z]+[0-9]*$ with length bounds, which cannot be merged"},
        {R"({"allOf": [{"type": "string", "pattern": "^(ab)+$"}, {"type": "string", "maxLength": 3}]})",
         "allOf combines the pattern ^(ab)+$ with length bounds, which cannot be merged"},
    });
}

// Merges at their edges: a pattern exactly as long as the bound, a value that
// an enumeration alternative of an anyOf part names, a nested allOf beside an
// object that carries an allOf of its own, and two nested allOf side by side.
TEST(SchemaProjects, AllOfMergesAtTheirEdges) {
    check_cases({
        {R"({"allOf": [{"type": "string", "pattern": "^[A-Z]{2}$"}, {"type": "string", "maxLength": 2}]})",
         {R"("US")"}, {R"("USA")", R"("U")", R"("us")"}},
        {R"({"allOf": [{"type": "string", "pattern": "^[A-Z]{2}$"}, {"type": "string", "minLength": 2}]})",
         {R"("US")"}, {R"("USA")", R"("U")"}},
        {R"({"allOf": [{"enum": ["auto", "x"]}, {"anyOf": [{"enum": ["auto"]}, {"type": "integer"}]}]})",
         {R"("auto")"}, {R"("x")", "1"}},
        {R"({"allOf": [{"enum": ["auto", "x", 3]}, {"anyOf": [{"enum": ["auto"]}, {"type": "integer"}]}]})",
         {R"("auto")", "3"}, {R"("x")", "1"}},
        {R"({"allOf": [{"$ref": "#/$defs/M"}, {"properties": {"k": {"type": "string"}}, "required": ["k"],
             "allOf": [{"properties": {"m": {"type": "integer"}}, "required": ["m"]}]}],
             "$defs": {"M": {"allOf": [{"properties": {"id": {"type": "integer"}}, "required": ["id"]}]}}})",
         {R"({"id":1,"k":"x","m":2})"}, {R"({"id":1,"k":"x"})", R"({"id":1,"k":"x","m":"2"})", R"({"k":"x","m":2})"}},
        {R"({"allOf": [{"$ref": "#/$defs/Dog"}, {"$ref": "#/$defs/Pet"}], "$defs": {
             "Base": {"type": "object", "properties": {"id": {"type": "integer"}}, "required": ["id"]},
             "Dog": {"allOf": [{"$ref": "#/$defs/Base"}, {"properties": {"bark": {"type": "boolean"}}, "required": ["bark"]}]},
             "Pet": {"allOf": [{"$ref": "#/$defs/Base"}, {"properties": {"name": {"type": "string"}}, "required": ["name"]}]}}})",
         {R"({"id":1,"bark":true,"name":"rex"})"},
         {R"({"id":1,"bark":true})", R"({"id":1,"name":"rex"})", R"({"bark":true,"name":"rex"})"}},
    });
}

// Characters past U+FFFF written in a pattern as surrogate escapes: a pair is
// the character it spells, a class of high surrogates before one of low ones
// the characters of their pairs; a lone one is refused, naming the pattern.
TEST(SchemaProjects, PatternSurrogateEscapes) {
    const std::string grin = "\"\xf0\x9f\x98\x80\"";      // U+1F600
    const std::string beam = "\"\xf0\x9f\x98\x81\"";      // U+1F601
    const std::string pray = "\"\xf0\x9f\x99\x8f\"";      // U+1F64F
    const std::string past = "\"\xf0\x9f\x99\x90\"";      // U+1F650
    const std::string first = "\"\xf0\x90\x80\x80\"";     // U+10000
    const std::string last = "\"\xf4\x8f\xbf\xbf\"";      // U+10FFFF
    const std::string below_last = "\"\xf4\x8f\xbf\xbe\"";  // U+10FFFE
    check_cases({
        {R"({"type": "string", "pattern": "^[\\uD800-\\uDBFF][\\uDC00-\\uDFFF]$"})",
         {grin, first, last}, {R"("a")", "\"\xef\xbf\xbf\"", grin.substr(0, 5) + grin.substr(1)}},
        {R"({"type": "string", "pattern": "^\\uD83D\\uDE00$"})", {grin}, {beam, R"("a")"}},
        {R"({"type": "string", "pattern": "^a\\ud83d\\ude00+$"})", {"\"a" + grin.substr(1, 4) + grin.substr(1)},
         {grin, R"("a")"}},
        {R"({"type": "string", "pattern": "^\\uD83D[\\uDE00-\\uDE4F]$"})", {grin, pray}, {past, R"("a")"}},
        {R"({"type": "string", "pattern": "^[\\uD83D\\uDE00-\\uD83D\\uDE4F]$"})", {grin, pray}, {past}},
        {R"({"type": "string", "pattern": "^a\\uD83D[\\uDE00-\\uDE4F]$"})", {"\"a" + grin.substr(1)}, {grin}},
        // the pair of the last character, written in each form
        {R"({"type": "string", "pattern": "^\\uDBFF\\uDFFF$"})", {last}, {below_last, R"("a")"}},
        {R"({"type": "string", "pattern": "^[\\uDBFF\\uDFFF]$"})", {last}, {below_last}},
        {R"({"type": "string", "pattern": "^\\uDBFF[\\uDFFE-\\uDFFF]$"})", {last, below_last}, {"\"\xf4\x8f\xbf\xbd\""}},
    });
    check_refused({
        {R"({"type": "string", "pattern": "^\\uD800$"})", "Invalid pattern ^\\uD800$: lone surrogate \\uD800"},
        {R"({"type": "string", "pattern": "^a\\uDE00$"})", "Invalid pattern ^a\\uDE00$: lone surrogate \\uDE00"},
        {R"({"type": "string", "pattern": "^[\\uDC00-\\uDFFF]$"})", "Invalid pattern ^[\\uDC00-\\uDFFF]$: surrogate"},
        {R"({"type": "string", "pattern": "^[\\uD800-\\uDBFF]a$"})", "Invalid pattern ^[\\uD800-\\uDBFF]a$: surrogate"},
        {R"({"type": "string", "pattern": "^[\\uD800-\\uDBFF][a]$"})",
         "Invalid pattern ^[\\uD800-\\uDBFF][a]$: a class of high surrogates followed by a class that is not of low"},
        {R"({"type": "string", "pattern": "^\\uD83D[^\\uDE00]$"})",
         "Invalid pattern ^\\uD83D[^\\uDE00]$: a high surrogate followed by a class that is not of low surrogates"},
    });
}

// Surrogate escapes and UTF-8 at their edges, in the pattern converter and in
// a pattern bounded by lengths: a class of low surrogates that is not all of
// them pairs each high one with its own part; a high surrogate before an
// escape that is no low one, a low one before a class, and classes that are
// not of high then low surrogates are refused; characters of three and four
// bytes, the last lead bytes included, are one character each.
TEST(SchemaProjects, PatternSurrogatesAndUtf8AtTheirEdges) {
    auto q = [](const char* utf8) { return "\"" + std::string(utf8) + "\""; };
    const char* const u1f600 = "\xf0\x9f\x98\x80";
    const char* const u1fbff = "\xf0\x9f\xaf\xbf";
    const char* const u1f7ff = "\xf0\x9f\x9f\xbf";
    const char* const u1f400 = "\xf0\x9f\x90\x80";
    const char* const u1f800 = "\xf0\x9f\xa0\x80";
    const char* const u1f9ff = "\xf0\x9f\xa7\xbf";
    const char* const u1f5ff = "\xf0\x9f\x97\xbf";
    const std::string euro = "\xe2\x82\xac", fffd = "\xef\xbf\xbd", last = "\xf4\x8f\xbf\xbf";
    check_cases({
        {R"({"type": "string", "pattern": "^[\\uD83D-\\uD83E][\\uDE00-\\uDFFF]$"})",
         {q(u1f600), q(u1fbff), q(u1f7ff)}, {q(u1f400), q(u1f800), q(u1f9ff)}},
        {R"({"type": "string", "pattern": "^\\uD83D[\\uDE00-\\uDFFF]$"})", {q(u1f600), q(u1f7ff)},
         {q(u1f400), q(u1f5ff)}},
        {"{\"type\": \"string\", \"pattern\": \"^\xef\xbf\xbd+\xf4\x8f\xbf\xbf$\"}", {q((fffd + last).c_str()),
         q((fffd + fffd + last).c_str())}, {q(last.c_str()), q(fffd.c_str())}},
    });
    const std::string bounded = "{\"allOf\": [{\"type\": \"string\", \"pattern\": \"^" + euro + u1f600 +
                                "+$\"}, {\"type\": \"string\", \"maxLength\": 3}]}";
    const std::string bounded_last = "{\"allOf\": [{\"type\": \"string\", \"pattern\": \"^" + fffd + last +
                                     "?$\"}, {\"type\": \"string\", \"minLength\": 2}]}";
    check_cases({
        {bounded.c_str(), {q((euro + u1f600).c_str()), q((euro + u1f600 + u1f600).c_str())},
         {q((euro + u1f600 + u1f600 + u1f600).c_str()), q(euro.c_str())}},
        {bounded_last.c_str(), {q((fffd + last).c_str())}, {q(fffd.c_str())}},
        {R"({"allOf": [{"type": "string", "pattern": "^\\xdf+$"}, {"type": "string", "maxLength": 2}]})",
         {"\"\xc3\x9f\"", "\"\xc3\x9f\xc3\x9f\""}, {"\"\xc3\x9f\xc3\x9f\xc3\x9f\""}},
    });
    check_refused({
        {R"({"type": "string", "pattern": "^\\uD83D\\u0041$"})", "Invalid pattern ^\\uD83D\\u0041$: lone surrogate \\uD83D"},
        {R"({"type": "string", "pattern": "^\\uDE00[\\uDE00-\\uDE4F]$"})",
         "Invalid pattern ^\\uDE00[\\uDE00-\\uDE4F]$: lone surrogate \\uDE00"},
        {R"({"type": "string", "pattern": "^[\\uDC00\\uDC01]$"})",
         "Invalid pattern ^[\\uDC00\\uDC01]$: surrogate in a character class that no class of low surrogates follows"},
        {R"({"type": "string", "pattern": "^[^\\uD800-\\uDBFF][\\uDC00-\\uDFFF]$"})",
         "Invalid pattern ^[^\\uD800-\\uDBFF][\\uDC00-\\uDFFF]$: surrogate in a character class that no class of low "
         "surrogates follows"},
        {R"({"type": "string", "pattern": "^[\\uD800-\\uDBFF][^\\uDC00]$"})",
         "Invalid pattern ^[\\uD800-\\uDBFF][^\\uDC00]$: a class of high surrogates followed by a class that is not "
         "of low surrogates"},
    });
}

// A value over anyOf alternatives: one that cannot be judged, then one that
// refuses it, leaves the value open; it is never dropped as refused.
TEST(SchemaProjects, AllOfValuesOverAlternativesThatCannotAllBeJudged) {
    const value_case cases[] = {
        {R"({"allOf": [{"enum": ["ab", "x"]}, {"anyOf": [{"type": "string", "pattern": "^a.$"}, {"type": "integer"},
             {"enum": ["x"]}]}]})",
         {R"("ab")", R"("x")"}, {R"("y")", R"("a")"}},
        {R"({"allOf": [{"enum": ["ab", "x"]}, {"$ref": "#/$defs/S"}], "$defs": {"S": {"anyOf": [
             {"type": "string", "pattern": "^a.$"}, {"type": "null"}, {"const": "x"}]}}})",
         {R"("ab")", R"("x")"}, {R"("y")", "null"}},
    };
    for (const value_case& c : cases) {
        // refused as beyond what is judged here, or converted with every value it admits
        try {
            grammar_of(c.schema);
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("cannot be merged"), std::string::npos) << c.schema << ": " << e.what();
            continue;
        }
        check_cases({c});
    }
}

// Models that reach one model along many paths (each level refers twice to
// the next) are read once each, not once for every path (a walk along every
// path meets the converter's bound on the parts of a merge, and fails here in
// a few megabytes); a reference that branches back into itself is judged
// within a bound.
TEST(SchemaProjects, AllOfThroughSharedReferences) {
    const int levels = 40;
    auto chain = [&](const std::string& level) {
        std::string defs;
        for (int i = 0; i < levels; i++) {
            const std::string next = "{\"$ref\": \"#/$defs/D" + std::to_string(i + 1) + "\"}";
            defs += "\"D" + std::to_string(i) + "\": {" + level + "\"allOf\": [" + next + ", " + next + "]}, ";
        }
        return defs + "\"D" + std::to_string(levels) +
               "\": {\"type\": \"object\", \"properties\": {\"z\": {\"type\": \"integer\"}}, \"required\": [\"z\"]}";
    };
    const std::string parts =
        "{\"allOf\": [{\"$ref\": \"#/$defs/D0\"}, {\"properties\": {\"x\": {\"type\": \"string\"}}}], \"$defs\": {" +
        chain("") + "}}";
    const std::string alternatives =
        "{\"allOf\": [{\"properties\": {\"x\": {\"type\": \"string\"}}}, {\"anyOf\": [{\"$ref\": \"#/$defs/D0\"}, "
        "{\"type\": \"null\"}]}], \"$defs\": {" + chain("\"properties\": {\"p\": {\"type\": \"integer\"}}, ") + "}}";
    check_cases({
        {parts.c_str(), {R"({"z":1,"x":"a"})"}, {R"({"x":"a"})", R"({"z":"1","x":"a"})"}},
        {alternatives.c_str(), {R"({"x":"a","z":1})", R"({"x":"a","p":1,"z":1})"}, {R"({"x":"a","z":"1"})"}},
    });
    check_refused({
        {R"({"allOf": [{"enum": ["a", null]}, {"$ref": "#/$defs/N"}],
             "$defs": {"N": {"anyOf": [{"$ref": "#/$defs/N"}, {"$ref": "#/$defs/N"}, {"type": "null"}]}}})",
         "allOf combines enumerations with other schemas, which cannot be merged"},
    });
}

}  // namespace
