// allOf parts that are lists of alternatives, length bounds beside patterns,
// references with escapes and the README's schema subset, through the
// grammar sampler's mask: schema_merge_cases.py has the jsonschema package
// mark the values, and merges that cannot be made name their place.
#include "host-process.h"
#include "schema_sampler.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// The unnamed namespace gives this helper internal linkage, so another test source can have one of
// the same name without a clash when they are linked together.
std::string grammar_of(const std::string& schema) { return json_schema_to_grammar_entry(common_json::parse(schema)); }

// A failed run gives the same empty text as a run that printed nothing, so the caller needs one
// check for both. The script path is joined to the source directory macro at compile time, which
// means that macro must be a string literal and the current directory does not matter.
std::string generated_cases() {
    std::string out;
    const int rc = host_process::run("/usr/bin/python3",
                                     {VELOTUNE_SOURCE_DIR "/murel/common/tests/schema_merge_cases.py"}, &out);
    return rc == 0 ? out : "";
}

TEST(SchemaMerges, ValuesAgainstJsonschema) {
    const std::string text = generated_cases();
    ASSERT_FALSE(text.empty()) << "schema_merge_cases.py failed (python3-jsonschema comes with scripts/setup.sh)";
    const common_json cases = common_json::parse(text);
    // Without a floor on the count, an empty list would let the loop pass with nothing checked.
    ASSERT_GT(cases.size(), 30u);
    for (const common_json_item& c : cases) {
        const common_json& schema = c.value->at("schema");
        std::string grammar;
        try {
            // The schema is already parsed as part of the case list, so it goes to the converter
            // directly and not through grammar_of, which starts from text.
            grammar = json_schema_to_grammar_entry(schema);
        } catch (const std::exception& e) {
            ADD_FAILURE() << schema.dump() << ": " << e.what();
            continue;
        }
        const schema_sampler s(grammar);
        ASSERT_TRUE(s.ok()) << schema.dump() << "\n" << grammar << s.error();
        for (const common_json_item& v : c.value->at("values")) {
            // The value is stored as a string that holds JSON text, so the sampler gets the very
            // spelling the script chose and not one written anew from a parsed value.
            const std::string t = v.value->at("text").get_string();
            // The comparison works in both directions: a valid value that is refused and an
            // invalid one that is taken both fail.
            EXPECT_EQ(s.takes(t), v.value->at("takes").get_bool()) << schema.dump() << "  value " << t << "\n"
                                                                  << grammar;
        }
    }
}

// Length bounds beside patterns of every kind of atom, and integer bounds,
// in one schema and spread over allOf parts: schema_bound_cases.py has the
// jsonschema package mark the values, and both forms take exactly the valid
// ones, or both are refused as meeting no value or as bounds the pattern
// cannot carry.
TEST(SchemaMerges, BoundsInOneSchemaAndAcrossParts) {
    std::string text;
    const int rc = host_process::run("/usr/bin/python3",
                                     {VELOTUNE_SOURCE_DIR "/murel/common/tests/schema_bound_cases.py"}, &text);
    ASSERT_EQ(rc, 0) << "schema_bound_cases.py failed (python3-jsonschema comes with scripts/setup.sh)";
    const common_json cases = common_json::parse(text);
    ASSERT_GT(cases.size(), 50u);
    // Fragments of the messages that mean no value is left. They are searched for inside the full
    // message, since that also carries the place or the pattern: "pattern ^ab*c$ matches no string
    // of the length bounds" is recognised by "matches no string".
    const std::vector<std::string> no_value = {"matches no string", "no value in common", "range is empty",
                                               "empty numeric range"};
    // Fragments for the other kind of refusal, where values may exist but the converter cannot
    // express the combination.
    const std::vector<std::string> unbounded = {"cannot be bounded", "cannot be merged"};
    auto names_one_of = [](const std::string& what, const std::vector<std::string>& texts) {
        for (const std::string& t : texts) {
            if (what.find(t) != std::string::npos) return true;
        }
        return false;
    };
    for (const common_json_item& c : cases) {
        const std::string outcome = c.value->at("outcome").get_string();
        // The outcome and the list of values belong to the case and not to a form, so every form
        // of a schema is held to the same answers.
        for (const common_json_item& form : c.value->at("schemas")) {
            const common_json& schema = *form.value;
            std::string grammar;
            try {
                grammar = json_schema_to_grammar_entry(schema);
            } catch (const std::invalid_argument& e) {
                // A refusal is right only if the case expects one, and then its message must be of
                // the expected kind: "none" looks in the first list, any other outcome in the
                // second. Either way there is no grammar to sample, hence the continue below.
                if (outcome == "takes") {
                    ADD_FAILURE() << schema.dump() << ": " << e.what();
                } else {
                    EXPECT_TRUE(names_one_of(e.what(), outcome == "none" ? no_value : unbounded))
                        << schema.dump() << " (" << outcome << "): " << e.what();
                }
                continue;
            }
            // The converter accepted a schema that should have been refused. The values are not
            // tried, because they are meant for cases whose outcome is "takes".
            if (outcome != "takes") {
                ADD_FAILURE() << schema.dump() << " (" << outcome << "): converted\n" << grammar;
                continue;
            }
            const schema_sampler s(grammar);
            ASSERT_TRUE(s.ok()) << schema.dump() << "\n" << grammar << s.error();
            for (const common_json_item& v : c.value->at("values")) {
                const std::string t = v.value->at("text").get_string();
                EXPECT_EQ(s.takes(t), v.value->at("valid").get_bool()) << schema.dump() << "  value " << t << "\n"
                                                                      << grammar;
            }
        }
    }
}

// Merges no value meets, and merges that cannot be made exactly, are errors
// that name the allOf they come from.
TEST(SchemaMerges, RefusalsNameTheirPlace) {
    // The second text is a fragment that the message must contain, so some entries stop before the
    // bounds. The place is where the failing allOf is written: the member x that refers to
    // #/$defs/a gets the path of the definition. For the patterns, ^ab*c$ needs at least the two
    // characters a and c, so maxLength 1 leaves nothing; ^(foo|bar)$ has length 3 throughout, so
    // minLength 4 leaves nothing. ^(ab)+$ with maxLength 3 is different: "ab" would fit, yet the
    // schema is refused as one that cannot be bounded.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"allOf": [{"type": "integer", "minimum": 0}, {"type": ["string", "null"]}]})",
         "JSON schema error at #/allOf: allOf parts have no value in common"},
        {R"({"allOf": [{"type": "string", "pattern": "^[a-z]+$"}, {"type": "string", "maxLength": 3},
                       {"type": ["integer", "null"]}]})",
         "JSON schema error at #/allOf: allOf parts have no value in common"},
        {R"({"allOf": [{"type": "string"}, {"type": "object"}]})",
         "JSON schema error at #/allOf: allOf parts have no value in common"},
        {R"({"properties": {"m": {"allOf": [{"type": "string", "maxLength": 1},
                                            {"oneOf": [{"const": "ab"}, {"const": "cd"}]}]}}})",
         "JSON schema error at #/properties/m/allOf: allOf parts have no value in common"},
        {R"({"allOf": [{"type": "integer", "maximum": 3}, {"anyOf": [{"type": "integer", "minimum": 5},
                                                                     {"type": "integer", "minimum": 9}]}]})",
         "JSON schema error at #/allOf: allOf parts have no value in common: no alternative meets the other parts"},
        {R"({"$defs": {"a": {"allOf": [{"type": "string"}, {"type": "integer"}]}},
             "properties": {"x": {"$ref": "#/$defs/a"}}})",
         "JSON schema error at #/$defs/a/allOf: allOf parts have no value in common"},
        {R"({"allOf": [{"properties": {"k": {"type": "integer"}}}, {"properties": {"k": {"const": "x"}}}]})",
         "JSON schema error at #/allOf, member \"k\": allOf parts have no value in common"},
        {R"({"allOf": [{"type": "integer", "minimum": 5}, {"type": "integer", "maximum": 4}]})",
         "JSON schema error at #/allOf: allOf has an empty numeric range"},
        {R"({"allOf": [{"enum": ["a"]}, {"enum": ["b"]}]})",
         "JSON schema error at #/allOf: allOf enumerations have no value in common"},
        // a constant is not matched against a pattern here
        {R"({"allOf": [{"type": "string", "pattern": "^[a-z]+$"}, {"oneOf": [{"const": "a"}, {"const": "b"}]}]})",
         "JSON schema error at #/allOf: allOf combines schemas that cannot be merged"},
        {R"({"allOf": [{"type": "array"}, {"anyOf": [{"type": "array", "maxItems": 1}, {"type": "null"},
                                                     {"type": "array", "minItems": 3}]}]})",
         "JSON schema error at #/allOf: allOf combines schemas that cannot be merged"},
        // members that a part requires and nothing declares
        {R"({"type": "object", "properties": {"c": {}}, "allOf": [{"required": ["d"]}]})",
         "JSON schema error at #/allOf: allOf requires the member \"d\", which no part declares"},
        {R"({"allOf": [{"properties": {"a": {}}}, {"type": "object", "required": ["b"]}]})",
         "JSON schema error at #/allOf: allOf requires the member \"b\", which no part declares"},
        {R"({"properties": {"a": {}}, "additionalProperties": false, "allOf": [{"properties": {"b": {}}},
                                                                             {"required": ["b"]}]})",
         "JSON schema error at #/allOf: allOf requires the member \"b\", which \"additionalProperties\": false"},
        // a bound below the pattern's own characters
        {R"({"type": "string", "pattern": "^ab*c$", "maxLength": 1})",
         "pattern ^ab*c$ matches no string of the length bounds (minLength 0, maxLength 1)"},
        {R"({"type": "string", "pattern": "^[^,]{2}b?$", "maxLength": 1})",
         "pattern ^[^,]{2}b?$ matches no string of the length bounds"},
        {R"({"allOf": [{"type": "string", "pattern": "^ab*c$"}, {"maxLength": 1}]})",
         "JSON schema error at #/allOf: allOf parts have no value in common: pattern ^ab*c$ matches no string"},
        {R"({"allOf": [{"type": "string", "pattern": "^[^,]{2}b?$"}, {"type": "string", "maxLength": 1}]})",
         "JSON schema error at #/allOf: allOf parts have no value in common: pattern ^[^,]{2}b?$ matches no string"},
        {R"({"type": "string", "pattern": "^(foo|bar)$", "minLength": 4})",
         "pattern ^(foo|bar)$ matches no string of the length bounds (minLength 4)"},
        // lengths a pattern of this shape cannot carry
        {R"({"type": "string", "pattern": "^(ab)+$", "maxLength": 3})",
         "pattern ^(ab)+$ cannot be bounded by minLength 0, maxLength 3"},
        {R"({"type": "string", "pattern": "^(ab$", "maxLength": 3})", "Invalid pattern ^(ab$: unbalanced parentheses"},
    };
    for (const auto& c : cases) {
        try {
            const std::string g = grammar_of(c.first);
            // Printing the grammar shows what the converter made of a schema it should have
            // refused.
            ADD_FAILURE() << c.first << ": converted\n" << g;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.second), std::string::npos) << c.first << ": " << e.what();
        }
    }
    // every combination is a rule: past a bound the merge is refused
    std::string many = R"({"allOf": [{"type": "integer"})";
    for (int i = 0; i < 7; i++) {
        many += R"(, {"anyOf": [{"type": "integer", "maximum": )" + std::to_string(i) +
                R"(}, {"type": "integer", "minimum": )" + std::to_string(100 + i) + "}]}";
    }
    many += "]}";
    try {
        grammar_of(many);
        ADD_FAILURE() << many << ": converted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("JSON schema error at #/allOf: allOf has more than 64 combinations"),
                  std::string::npos)
            << e.what();
    }
    // and past a bound for the whole schema: members of four combinations each
    std::string members = R"({"type": "object", "properties": {)";
    for (int i = 0; i < 4200; i++) {
        // The std::string in the middle is needed because the operands beside it are plain
        // character pointers, which cannot be added to each other.
        members += (i > 0 ? ", " : "") + std::string("\"m") + std::to_string(i) +
                   R"(": {"allOf": [{"type": "integer"}, {"anyOf": [{"type": "integer", "maximum": 3},
                   {"type": "integer", "minimum": 8}]}, {"anyOf": [{"type": "integer", "maximum": 5},
                   {"type": "integer", "minimum": 1}]}]})";
    }
    members += "}}";
    try {
        grammar_of(members);
        ADD_FAILURE() << "converted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("JSON schema error at #/properties/m4096/allOf: allOf alternatives of "
                                             "the schema make more than 16384 combinations"),
                  std::string::npos)
            << std::string(e.what()).substr(0, 400);
    }
    // and past a bound on the parts those combinations reach in all: beside
    // many parts, and through alternatives that each reach many
    for (const bool beside : {true, false}) {
        // The "$defs" object stays open after "big" so that the loop can append d0 to d19 as its
        // neighbours; it is closed where the schema is put together.
        std::string big = R"({"$defs": {"big": {"allOf": [{"type": "string"})";
        for (int i = 0; i < 1000; i++) big += R"(, {"type": "string", "maxLength": )" + std::to_string(1000 + i) + "}";
        big += "]}";
        std::string props;
        for (int d = 0; d < 20; d++) {
            std::string alts;
            for (int j = 0; j < 64; j++) {
                // This piece has its closing brace but not its opening one, which both branches
                // below supply. The lengths run from 1 to 2 up to 64 to 65, all under the maximums
                // of the other parts, so no combination is empty.
                const std::string lengths = R"("type": "string", "minLength": )" + std::to_string(j + 1) +
                                            R"(, "maxLength": )" + std::to_string(j + 2) + "}";
                // The conditional binds more loosely than +, so the final "]}" belongs to the
                // second branch alone, where it closes the inner allOf.
                alts += (j > 0 ? ", " : "") +
                        (beside ? "{" + lengths : R"({"allOf": [{"$ref": "#/$defs/big"}, {)" + lengths + "]}");
            }
            const std::string first = beside ? R"({"$ref": "#/$defs/big"})" : R"({"type": "string", "maxLength": 500})";
            // Each definition is used by a property of its own, p0 for d0 and so on, so that all
            // 20 are reached from the schema's root.
            big += ", \"d" + std::to_string(d) + "\": {\"allOf\": [" + first + R"(, {"anyOf": [)" + alts + "]}]}";
            props += (d > 0 ? ", " : "") + std::string("\"p") + std::to_string(d) + R"(": {"$ref": "#/$defs/d)" +
                     std::to_string(d) + "\"}";
        }
        const std::string schema = big + R"(}, "type": "object", "properties": {)" + props + "}}";
        try {
            grammar_of(schema);
            ADD_FAILURE() << "converted";
        } catch (const std::invalid_argument& e) {
            // The fragment starts at "/allOf", leaving open which definition crosses the limit,
            // since that depends on how the parts are counted.
            EXPECT_NE(std::string(e.what()).find("/allOf: allOf alternatives of the schema reach more than 1048576 "
                                                 "parts in all"),
                      std::string::npos)
                << std::string(e.what()).substr(0, 400);
        }
    }
}

// A part of alternatives through a reference converts as the same part
// written in place; the other types of a type list beside bounds and the
// bounds an alternative holds anyway leave the grammar as it was.
TEST(SchemaMerges, AlternativesThatChangeNothing) {
    for (const char* part : {R"({"anyOf": [{"required": ["a"]}, {"description": "y"}]})",
                             R"({"anyOf": [{"type": "object", "properties": {"b": {"type": "integer"}}}, {"type": "null"}]})"}) {
        const std::string members = R"("type": "object", "properties": {"a": {"type": "string"}}, )";
        // Both schemas keep the second part with the description, so the allOf has two parts in
        // each and the reference is the one difference between them.
        const std::string through_ref = grammar_of("{\"$defs\": {\"x\": " + std::string(part) + "}, " + members +
                                                   R"("allOf": [{"$ref": "#/$defs/x"}, {"description": "d"}]})");
        const std::string in_place =
            grammar_of("{" + members + "\"allOf\": [" + std::string(part) + R"(, {"description": "d"}]})");
        // Equal text is a stricter test than taking the same values: rule names and their order
        // have to agree too.
        EXPECT_EQ(through_ref, in_place) << part;
    }
    // In each pair the left schema adds something without effect. The null alternatives fall away
    // because the other part allows only a string or an integer; of the constants a and b only a
    // meets the constant beside them; + already asks for one character, so minLength 1 adds
    // nothing; and foo and bar both have length 3, so bounds of 3 and 3 exclude neither.
    const std::pair<const char*, const char*> same[] = {
        {R"({"allOf": [{"type": "string", "maxLength": 3}, {"type": ["string", "null"]}]})",
         R"({"type": "string", "maxLength": 3})"},
        {R"({"allOf": [{"type": "integer", "minimum": 0, "maximum": 9}, {"anyOf": [{"type": "integer", "minimum": 0}, {"type": "null"}]}]})",
         R"({"type": "integer", "minimum": 0, "maximum": 9})"},
        {R"({"allOf": [{"const": "a"}, {"oneOf": [{"const": "a"}, {"const": "b"}]}]})", R"({"const": "a"})"},
        {R"({"type": "string", "pattern": "^[a-z]+$", "minLength": 1})", R"({"type": "string", "pattern": "^[a-z]+$"})"},
        {R"({"type": "string", "pattern": "^(foo|bar)$", "minLength": 3, "maxLength": 3})",
         R"({"type": "string", "pattern": "^(foo|bar)$"})"},
    };
    for (const auto& s : same) EXPECT_EQ(grammar_of(s.first), grammar_of(s.second)) << s.first;
}

// What each format takes, as the README states it, at every place where it
// departs from RFC 3339: any day from 01 to 31 in any month, no leap second,
// a fraction of exactly three digits, upper-case T and Z, an offset always.
TEST(SchemaMerges, FormatValues) {
    struct format_case {
        const char* format;
        std::vector<std::string> taken, refused;
    };
    // The refused values mostly differ from a valid one in a single respect, so a failure points
    // at one rule: month 13 or 00, day 00 or 32, a one-digit month, hour 24, an offset of +24:00
    // or one without its colon. For uuid, hex digits of either case are taken, but the hyphens
    // must be there, braces are not allowed, and a final g is no hex digit.
    const format_case cases[] = {
        {"date",
         {"2020-01-01", "0000-12-31", "2020-02-30", "2021-04-31", "9999-09-19"},
         {"2020-13-01", "2020-00-10", "2020-01-00", "2020-01-32", "20-01-01", "2020-1-01", "2020-01-01T00:00:00Z"}},
        {"time",
         {"00:00:00Z", "23:59:59Z", "12:30:00.123Z", "12:30:00+01:00", "12:30:00-23:59"},
         {"24:00:00Z", "23:60:00Z", "23:59:60Z", "12:30:00", "12:30:00z", "12:30:00.1Z", "12:30:00.5Z", "12:30:00.123456Z",
          "12:30:00+24:00", "12:30:00+0100", "12:30Z"}},
        {"date-time",
         {"2020-02-30T23:59:59Z", "2020-01-01T00:00:00.000+05:30"},
         {"2020-01-01t00:00:00Z", "2020-01-01T00:00:00z", "2020-01-01 00:00:00Z", "2020-01-01T00:00:00",
          "2016-12-31T23:59:60Z", "2020-01-01T00:00:00.5Z", "2020-01-01t00:00:00z"}},
        {"uuid",
         {"123e4567-e89b-12d3-a456-426614174000", "123E4567-E89B-12D3-A456-426614174000"},
         {"123e4567e89b12d3a456426614174000", "{123e4567-e89b-12d3-a456-426614174000}",
          "123e4567-e89b-12d3-a456-42661417400g"}},
    };
    for (const format_case& c : cases) {
        const std::string schema = std::string(R"({"type": "string", "format": ")") + c.format + "\"}";
        const schema_sampler s(grammar_of(schema));
        ASSERT_TRUE(s.ok()) << schema << s.error();
        // The table holds bare values; the quotes are added here because the sampler takes JSON
        // text, where a string without them would be refused whatever the format.
        for (const std::string& v : c.taken) EXPECT_TRUE(s.takes("\"" + v + "\"")) << c.format << " refuses " << v;
        for (const std::string& v : c.refused) EXPECT_FALSE(s.takes("\"" + v + "\"")) << c.format << " takes " << v;
    }
}

// Where the README says the subset departs from the schema and the validator
// cannot be asked: a draft-04 boolean exclusiveMaximum is not read.
TEST(SchemaMerges, DraftFourExclusiveBound) {
    const schema_sampler s(grammar_of(R"({"type": "integer", "maximum": 5, "exclusiveMaximum": true})"));
    ASSERT_TRUE(s.ok());
    // The bound itself is taken, so the boolean has no effect: reading it as draft-04 does would
    // exclude 5. The refusal of 6 shows that "maximum" still holds beside it.
    EXPECT_TRUE(s.takes("5"));
    EXPECT_FALSE(s.takes("6"));
}

}  // namespace
