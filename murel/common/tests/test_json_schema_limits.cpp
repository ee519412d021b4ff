// Schemas at the converter's limits, through the grammar sampler over a
// vocabulary: large length and item bounds, member names JSON must escape,
// references to themselves, and the pattern dot.
#include "schema_sampler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Parsing and conversion both report trouble by throwing, and nothing is caught here. Tests that
// expect a refusal wrap the call themselves; elsewhere an exception ends the test as a failure.
std::string grammar_of(const std::string& schema) { return json_schema_to_grammar_entry(common_json::parse(schema)); }

std::string repeat(const std::string& unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += unit;
    return out;
}

// n counts the characters between the quotes, which is what minLength and maxLength measure, so
// string_of(0) is the empty JSON string "" and not an empty text.
std::string string_of(size_t n) { return "\"" + repeat("a", n) + "\""; }

// Writes compact JSON: array_of(3) is [1,1,1] and array_of(0) is []. The comma goes in front of
// every element but the first, and the elements are integers to meet the "items" schemas used
// below.
std::string array_of(size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; i++) out += i > 0 ? ",1" : "1";
    return out + "]";
}

// Values nested 100,000 levels deep inside a schema: under a keyword the
// reader ignores, before or after the type, and as a constant; nested
// members are refused at the nesting limit.
TEST(SchemaLimits, DeeplyNestedValues) {
    // The nesting is built as plain text, 200,000 brackets in balance, so the JSON reader has to
    // get through all the levels before the converter sees the schema.
    const std::string arrays = std::string(100000, '[') + std::string(100000, ']');
    // The braced list holds std::string temporaries that live as long as the loop, so binding them
    // by reference is fine.
    for (const std::string& schema : {"{\"description\": " + arrays + ", \"type\": \"string\"}",
                                      "{\"type\": \"string\", \"description\": " + arrays + "}"}) {
        const schema_sampler s(grammar_of(schema));
        ASSERT_TRUE(s.ok()) << s.error();
        EXPECT_TRUE(s.takes("\"abc\""));
        // An array is refused although the description is one, which shows that the ignored value
        // does not reach the grammar.
        EXPECT_FALSE(s.takes("[]"));
    }
    // Under "const" the value is no longer ignored but is what the grammar has to match, and it is
    // also fed to the sampler as a text of 6000 brackets.
    const std::string shallower = std::string(3000, '[') + std::string(3000, ']');
    const schema_sampler c(grammar_of("{\"const\": " + shallower + "}"));
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_TRUE(c.takes(shallower));
    // Without its first bracket the text has 2999 opening and 3000 closing ones, so it is out of
    // balance by one.
    EXPECT_FALSE(c.takes(shallower.substr(1)));

    // Each round of the first loop opens a schema object and its "properties", and each round of
    // the second closes both with "required" in between. The two counts must stay equal or the
    // text would fail as JSON before the nesting limit is reached.
    std::string members;
    for (int i = 0; i < 100000; i++) members += "{\"type\": \"object\", \"properties\": {\"p\": ";
    members += "{}";
    for (int i = 0; i < 100000; i++) members += "}, \"required\": [\"p\"]}";
    try {
        grammar_of(members);
        ADD_FAILURE() << "nested members converted";
    } catch (const std::invalid_argument& e) {
        // The whole message is compared, so a refusal for another reason, even one of the same
        // exception type, fails the test.
        EXPECT_STREQ(e.what(), "JSON schema is nested more than 128 levels deep");
    }
}

// Every bound converts, the sampler loads the grammar, a value at the bound
// is taken and the first one past it is refused.
TEST(SchemaLimits, LengthAndItemBounds) {
    // around the engine's limit of 2000, the blocks of 1000, and far past them
    const size_t bounds[] = {0, 1, 2, 1000, 1001, 1998, 1999, 2000, 2001, 2002, 3001, 10000};
    for (size_t n : bounds) {
        const std::string num = std::to_string(n);
        // The value is kept as a function and not as a text because the checks need several sizes
        // around the bound: n, n - 1 and n + 3 for a minimum, n, n + 1 and n / 2 for a maximum.
        struct bound_case {
            std::string schema;
            std::string (*value)(size_t);
            bool is_min;
        };
        const bound_case cases[] = {
            {"{\"type\": \"string\", \"minLength\": " + num + "}", string_of, true},
            {"{\"type\": \"string\", \"maxLength\": " + num + "}", string_of, false},
            {"{\"type\": \"array\", \"items\": {\"type\": \"integer\"}, \"minItems\": " + num + "}", array_of, true},
            {"{\"type\": \"array\", \"items\": {\"type\": \"integer\"}, \"maxItems\": " + num + "}", array_of, false},
        };
        for (const bound_case& c : cases) {
            std::string grammar;
            try {
                grammar = grammar_of(c.schema);
            } catch (const std::exception& e) {
                ADD_FAILURE() << c.schema << ": " << e.what();
                // A bound that does not convert is reported and skipped so that the remaining
                // bounds are still tried, whereas a grammar that does not load ends the test.
                continue;
            }
            const schema_sampler s(grammar);
            ASSERT_TRUE(s.ok()) << c.schema << "\n" << s.error();
            EXPECT_TRUE(s.takes(c.value(n))) << c.schema;
            if (c.is_min) {
                // n is unsigned, so at 0 the expression n - 1 would wrap round to the largest
                // size_t and ask for a value of that length. Nothing is shorter than 0 anyway.
                if (n > 0) {
                    EXPECT_FALSE(s.takes(c.value(n - 1))) << c.schema;
                }
                // A minimum must leave the upper side open: with minLength 1000 a string of 1003
                // characters is taken too.
                EXPECT_TRUE(s.takes(c.value(n + 3))) << c.schema;
            } else {
                EXPECT_FALSE(s.takes(c.value(n + 1))) << c.schema;
                // For the bounds 0 and 1 the half is 0, so the empty string or array is tried
                // there; for 10000 it is 5000, well inside the range.
                EXPECT_TRUE(s.takes(c.value(n / 2))) << c.schema;
            }
        }
    }
}

// Both bounds at once, beyond the engine's own repetition limit.
TEST(SchemaLimits, BoundsOnBothSides) {
    // lo and hi are inclusive and repeat the numbers in the schema text; the two have to be
    // changed together.
    struct range_case {
        const char* schema;
        std::string (*value)(size_t);
        size_t lo, hi;
    };
    const range_case cases[] = {
        {R"({"type": "string", "minLength": 2500, "maxLength": 7000})", string_of, 2500, 7000},
        {R"({"type": "string", "minLength": 2001, "maxLength": 2001})", string_of, 2001, 2001},
        {R"({"type": "array", "items": {"type": "integer"}, "minItems": 1500, "maxItems": 4500})", array_of, 1500, 4500},
        {R"({"type": "array", "items": {"type": "integer"}, "minItems": 3000, "maxItems": 3000})", array_of, 3000, 3000},
    };
    for (const range_case& c : cases) {
        const schema_sampler s(grammar_of(c.schema));
        ASSERT_TRUE(s.ok()) << c.schema << "\n" << s.error();
        EXPECT_TRUE(s.takes(c.value(c.lo))) << c.schema;
        EXPECT_TRUE(s.takes(c.value(c.hi))) << c.schema;
        // For 2500 to 7000 this tries 4750. Where lo equals hi it is the same length again, and
        // the two refusals below then leave exactly one length.
        EXPECT_TRUE(s.takes(c.value((c.lo + c.hi) / 2))) << c.schema;
        // No guard against wrapping is needed here as long as every lo is above zero; the smallest
        // in the table is 1500.
        EXPECT_FALSE(s.takes(c.value(c.lo - 1))) << c.schema;
        EXPECT_FALSE(s.takes(c.value(c.hi + 1))) << c.schema;
    }
}

// Other members beside declared ones: every spelling of another name is
// taken, escapes included, and no spelling of a declared name; a surrogate
// escape only as a pair, as the JSON reader takes it.
TEST(SchemaLimits, OtherMemberNamesInEverySpelling) {
    struct names_case {
        const char* schema;
        std::vector<const char*> taken;
        std::vector<const char*> refused;
    };
    const names_case cases[] = {
        {R"({"properties": {"a": {"type": "string"}}, "additionalProperties": {"type": "integer"}})",
         {R"({"\\x":1})", R"({"\"q":1})", R"({"\tq":1})", R"({"\u0001":1})", R"({"\u0062":1})", R"({"\u0041":1})",
          R"({"\u0061b":1})", R"({"a\u0062":1})", R"({"":1})", R"({"\u00e9":1})", R"({"a":"x","\\":2})",
          R"({"\ud83d\ude00":1})", R"({"\uDBFF\uDFFFa":1})", R"({"a\ud800\udc00":1})", R"({"\ud7ff\ue000":1})"},
         {R"({"a":1})", R"({"\u0061":1})", R"({"\u0061":"x"})", R"({"\q":1})", "{\"\tq\":1}", R"({"\ud83d":1})",
          R"({"\ude00":1})", R"({"\ud83dx":1})", R"({"\ud83d\ud83d":1})", R"({"b\udbff":1})", R"({"\ude00\ud83d":1})"}},
        // declared names JSON must escape, and one past U+FFFF
        {R"({"properties": {"\"q": {"type": "string"}, "\\": {"type": "string"}, "\ud83d\ude00": {"type": "string"}},)"
         R"( "additionalProperties": {"type": "integer"}})",
         {R"({"\u0022Q":1})", R"({"\"":1})", R"({"\\\\":1})", R"({"\ud83d\ude01":1})", R"({"\uD83D\uDE00x":1})",
          "{\"\xf0\x9f\x98\x81\":1}", R"({"\ud83d\ude01\ud83d\ude00":1})"},
         {R"({"\"q":1})", R"({"\u0022q":1})", R"({"\u0022\u0071":1})", R"({"\\":1})", R"({"\u005C":1})",
          R"({"\ud83d\ude00":1})", R"({"\uD83D\uDE00":1})", "{\"\xf0\x9f\x98\x80\":1}", R"({"\ud83d":1})",
          R"({"\ud83dx":1})", R"({"\ud83d\ude00\ud83d":1})", R"({"\ud83d\ude01\ude00":1})"}},
        // a declared name's beginning is another name
        {R"({"properties": {"ab": {"type": "string"}}, "additionalProperties": {"type": "integer"}})",
         {R"({"a":1})", R"({"\u0061":1})", R"({"abc":1})", R"({"ab":"x"})"}, {R"({"ab":1})", R"({"a\u0062":1})"}},
    };
    for (const names_case& c : cases) {
        const schema_sampler s(grammar_of(c.schema));
        ASSERT_TRUE(s.ok()) << c.schema << "\n" << s.error();
        for (const char* t : c.taken) EXPECT_TRUE(s.takes(t)) << c.schema << "  " << t;
        for (const char* t : c.refused) EXPECT_FALSE(s.takes(t)) << c.schema << "  " << t;
    }
}

// The pattern dot takes any character but a line end, a control character
// or DEL as its escape too.
TEST(SchemaLimits, PatternDotTakesEscapedControls) {
    // The anchors leave room for exactly one character, and an escape of six bytes counts as one.
    const schema_sampler s(grammar_of(R"({"type": "string", "pattern": "^.$"})"));
    ASSERT_TRUE(s.ok()) << s.error();
    for (const char* t : {"\"\\u0001\"", "\"\\u007f\"", "\"\\u007F\"", "\"\\u001F\"", "\"\\u0000\"", "\"\\u000b\"",
                          "\"\\t\"", "\"\\b\"", "\"\\\"\"", "\"x\"", "\"\xc3\xa9\""}) {
        EXPECT_TRUE(s.takes(t)) << t;
    }
    for (const char* t : {"\"\\u000a\"", "\"\\u000D\"", "\"\\n\"", "\"\x01\"", "\"\x7f\"", "\"\\u00011\"", "\"\\u0x01\""}) {
        EXPECT_FALSE(s.takes(t)) << t;
    }
    const schema_sampler run(grammar_of(R"({"type": "string", "pattern": "^a.+b$"})"));
    ASSERT_TRUE(run.ok()) << run.error();
    // The dot covers 251 characters here. The refused text differs only in the last of them, a
    // line feed, so the exclusion has to hold at the far end of a long run as well.
    EXPECT_TRUE(run.takes("\"a" + repeat("\\u0001", 250) + "\\u007fb\""));
    EXPECT_FALSE(run.takes("\"a" + repeat("\\u0001", 250) + "\\u000ab\""));
}

// Returns the message of a refused conversion. The text for a conversion that succeeds matches no
// expected message, so a comparison with it fails and shows what happened. Exceptions of other
// types pass through to the test.
std::string failure_of(const std::string& schema) {
    try {
        grammar_of(schema);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(no error)";
}

// A reference that reaches itself with no object or array in between has no
// grammar: refused at conversion, naming it. Recursion through a container
// converts, loads and keeps to the schema.
TEST(SchemaLimits, ReferencesToThemselves) {
    const std::string prefix = "JSON schema conversion failed:\n$ref ";
    const std::string suffix = " refers to itself outside any object or array";
    struct cycle_case {
        const char* schema;
        const char* ref;
    };
    // The reference named is the one reached a second time: from a to b and back to a gives
    // "#/$defs/a". In the last case the array lies outside the loop, since "items" leads to a and
    // a then reaches itself through "anyOf" alone, so that array does not make the recursion
    // acceptable.
    const cycle_case cycles[] = {
        {R"({"$ref": "#/$defs/a", "$defs": {"a": {"$ref": "#/$defs/a"}}})", "#/$defs/a"},
        {R"({"$ref": "#/$defs/a", "$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}}})", "#/$defs/a"},
        {R"({"$ref": "#/$defs/a", "$defs": {"a": {"anyOf": [{"type": "null"}, {"$ref": "#/$defs/a"}]}}})", "#/$defs/a"},
        {R"({"$ref": "#/$defs/a", "$defs": {"a": {"oneOf": [{"$ref": "#/$defs/b"}]}, "b": {"type": ["null", "string"], "anyOf": [{"$ref": "#/$defs/a"}]}}})",
         "#/$defs/a"},
        {R"({"allOf": [{"$ref": "#/$defs/a"}], "$defs": {"a": {"$ref": "#/$defs/a"}}})", "#/$defs/a"},
        {R"({"allOf": [{"$ref": "#/$defs/a"}], "$defs": {"a": {"allOf": [{"$ref": "#/$defs/a"}]}}})", "#/$defs/a"},
        {R"({"$ref": "#/$defs/a", "$defs": {"a": {"allOf": [{"$ref": "#/$defs/a"}]}}})", "#/$defs/a"},
        {R"({"type": "array", "items": {"$ref": "#/$defs/a"}, "$defs": {"a": {"anyOf": [{"$ref": "#/$defs/a"}]}}})", "#/$defs/a"},
    };
    for (const cycle_case& c : cycles) EXPECT_EQ(failure_of(c.schema), prefix + c.ref + suffix) << c.schema;

    struct recursion_case {
        const char* schema;
        std::vector<const char*> taken;
        std::vector<const char*> refused;
    };
    // Each refused value breaks the schema below the top level or in its shape: {"next":{"x":{}}}
    // has an undeclared member one level down, and "[1,[2]" is only the beginning of a valid
    // value, so a text must also be complete. The tuple in the last case needs its one element,
    // which rules out [] as well as [null,null].
    const recursion_case recursions[] = {
        {R"({"$ref": "#/$defs/n", "$defs": {"n": {"type": "object", "properties": {"next": {"$ref": "#/$defs/n"}}}}})",
         {"{}", "{\"next\":{\"next\":{}}}"}, {"{\"next\":1}", "{\"next\":{\"x\":{}}}"}},
        {R"({"$ref": "#/$defs/l", "$defs": {"l": {"type": "array", "items": {"anyOf": [{"type": "integer"}, {"$ref": "#/$defs/l"}]}}}})",
         {"[1,[2,[[]]],3]"}, {"[1,[2]", "[\"a\"]"}},
        {R"({"allOf": [{"$ref": "#/$defs/l"}], "$defs": {"l": {"type": "array", "items": {"$ref": "#/$defs/l"}}}})",
         {"[]", "[[],[[]]]"}, {"[1]"}},
        {R"({"$ref": "#/$defs/t", "$defs": {"t": {"anyOf": [{"type": "null"}, {"prefixItems": [{"$ref": "#/$defs/t"}]}]}}})",
         {"null", "[[null]]"}, {"[]", "[null,null]"}},
    };
    for (const recursion_case& c : recursions) {
        std::string grammar;
        try {
            grammar = grammar_of(c.schema);
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.schema << ": " << e.what();
            continue;
        }
        const schema_sampler s(grammar);
        ASSERT_TRUE(s.ok()) << c.schema << "\n" << s.error();
        for (const char* t : c.taken) EXPECT_TRUE(s.takes(t)) << c.schema << " " << t;
        for (const char* t : c.refused) EXPECT_FALSE(s.takes(t)) << c.schema << " " << t;
    }
}

}  // namespace
