// Schemas to obnf grammars: the rule texts, naming and reuse, objects, allOf,
// integer ranges, patterns, the entry points and hostile schemas. Grammars
// whose text is not fixed here are run through the grammar engine.
#include "grammar_engine.h"
#include "json-schema-to-grammar.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

namespace {

// Blank text the grammars allow between tokens: nothing, one space, or one or two newlines
// followed by at most 20 spaces or tabs. Expected texts append it with a newline because the rule
// ends up in each grammar compared as a whole, even one whose builder callback adds nothing.
const std::string SPACE = "space ::= | \" \" | \"\\n\"{1,2} [ \\t]{0,20}";
const std::string CHAR =
    "char ::= [^\"\\\\\\x7F\\x00-\\x1F] | [\\\\] ([\"\\\\bfnrt] | \"u\" ([0-9a-cA-CefEF] [0-9a-fA-F]{3} | [dD] [0-7] "
    "[0-9a-fA-F]{2} | [dD] [89abAB] [0-9a-fA-F]{2} \"\\\\u\" [dD] [c-fC-F] [0-9a-fA-F]{2}))";

// Exceptions from parsing or converting pass straight through; failure_of relies on that to turn
// them into text.
std::string grammar_of(const std::string& schema) { return json_schema_to_grammar_entry(common_json::parse(schema)); }

// Splits a grammar into name and body. It expects one rule per line with " ::= " in it, and cuts
// at the first occurrence, the 5 being the length of that separator. The map drops the order of
// the rules, so a test that cares about order has to compare the whole text, as WholeGrammars
// does.
std::map<std::string, std::string> rules_of(const std::string& grammar) {
    std::map<std::string, std::string> rules;
    std::istringstream in(grammar);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find(" ::= ");
        rules[line.substr(0, eq)] = line.substr(eq + 5);
    }
    return rules;
}

// Converts the schema anew on each call and returns one rule body. A missing rule comes back as a
// readable placeholder, so the comparison fails with the name in its message, where at() would
// throw out of the test.
std::string rule(const std::string& schema, const std::string& name) {
    const auto rules = rules_of(grammar_of(schema));
    auto it = rules.find(name);
    return it == rules.end() ? "(no rule " + name + ")" : it->second;
}

// Reduces a conversion to one comparable string. Any exception other than std::invalid_argument
// gets a prefix, so a test that expects a bare message also pins the exception type.
std::string failure_of(const std::string& schema) {
    try {
        grammar_of(schema);
    } catch (const std::invalid_argument& e) {
        // This handler has to stand before the one for std::exception, its base class; in the
        // other order each message would carry the "other exception" prefix.
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other exception: ") + e.what();
    }
    return "(no error)";
}

// Compares complete texts, which fixes what the body-by-body tests can't see: the rules come
// sorted by name, each ends in a newline, and nothing unused is stored. A plain string schema, for
// instance, yields char, root and space but no string rule, because root holds the body itself.
TEST(SchemaGrammar, WholeGrammars) {
    struct grammar_case {
        const char* schema;
        std::string grammar;
    };
    // The array case shows how counts are split: the first item stands alone and the comma belongs
    // to the later ones, so minItems 1 and maxItems 3 become one integer plus {0,2} more. In the
    // last case the node refers to itself through next. That works because the reference becomes a
    // rule name derived from its path, and braces are consumed before the rule is entered again.
    const grammar_case cases[] = {
        {"{}",
         "array ::= \"[\" space ( value (\",\" space value)* )? space \"]\"\n"
         "boolean ::= (\"true\" | \"false\")\n" +
             CHAR +
             "\n"
             "decimal-part ::= [0-9]{1,16}\n"
             "integral-part ::= [0] | [1-9] [0-9]{0,15}\n"
             "null ::= \"null\"\n"
             "number ::= (\"-\"? integral-part) (\".\" decimal-part)? ([eE] [-+]? integral-part)?\n"
             "object ::= \"{\" space ( string \":\" space value (\",\" space string \":\" space value)* )? space \"}\"\n"
             "root ::= value\n" +
             SPACE +
             "\n"
             "string ::= \"\\\"\" char* \"\\\"\"\n"
             "value ::= object | array | string | number | boolean | null\n"},
        {R"({"type": "string"})", CHAR + "\nroot ::= \"\\\"\" char* \"\\\"\"\n" + SPACE + "\n"},
        {R"({"type": "array", "items": {"type": "integer"}, "minItems": 1, "maxItems": 3})",
         "integer ::= (\"-\"? integral-part)\n"
         "integral-part ::= [0] | [1-9] [0-9]{0,15}\n"
         "root ::= \"[\" space integer (\",\" space integer){0,2} space \"]\"\n" +
             SPACE + "\n"},
        {R"({"type": "object", "additionalProperties": false})", "root ::= \"{\" space \"}\"\n" + SPACE + "\n"},
        {R"({"$ref": "#/$defs/node", "$defs": {"node": {"type": "object", "properties": {"next": {"$ref": "#/$defs/node"}}}}})",
         "ref-defs-node ::= \"{\" space  (ref-defs-node-next-kv )? space \"}\"\n"
         "ref-defs-node-next ::= ref-defs-node\n"
         "ref-defs-node-next-kv ::= \"\\\"next\\\"\" space \":\" space ref-defs-node-next\n"
         "root ::= ref-defs-node\n" +
             SPACE + "\n"},
    };
    for (const grammar_case& c : cases) EXPECT_EQ(grammar_of(c.schema), c.grammar) << c.schema;

    // A callback that adds nothing still gives a grammar with the space rule. A null callback ends
    // in std::bad_function_call, the exception an empty std::function throws when it is called.
    std::string empty = build_grammar([](const common_grammar_builder&) {});
    EXPECT_EQ(empty, SPACE + "\n");
    EXPECT_THROW(build_grammar(nullptr), std::bad_function_call);
}

// Checks the body of root alone. Doubled blanks in the expected texts are meaningful: where a
// repetition or an optional part comes out empty, the blanks around it stay, as between the two
// quotes for maxLength 0.
TEST(SchemaGrammar, RootRules) {
    struct root_case {
        const char* schema;
        const char* body;
    };
    // Enum and const values are matched as their compact JSON text, so {"k": [1, 2]} is accepted
    // just as {"k":[1,2]}, without blanks. With optional members alone, each alternative names the
    // first member present and its rest rule covers those declared after it: for a, b, c that
    // gives a-kv a-rest, b-kv b-rest or c-kv. Parts of an allOf are merged before conversion, so
    // minimum 0 in one and maximum 10 in the other become the single range 0 to 10.
    const root_case cases[] = {
        {R"({"type": "string", "minLength": 2})", "\"\\\"\" char{2,} \"\\\"\""},
        {R"({"type": "string", "maxLength": 0})", "\"\\\"\"  \"\\\"\""},
        {R"({"type": "string", "minLength": 1, "maxLength": 1})", "\"\\\"\" char{1,1} \"\\\"\""},
        {R"({"type": "string", "format": "date"})", "date-string"},
        {R"({"type": "string", "format": "uuid"})",
         "\"\\\"\" [0-9a-fA-F]{8} \"-\" [0-9a-fA-F]{4} \"-\" [0-9a-fA-F]{4} \"-\" [0-9a-fA-F]{4} \"-\" "
         "[0-9a-fA-F]{12} \"\\\"\""},
        {R"({"enum": ["a", 1, null]})", "(\"\\\"a\\\"\" | \"1\" | \"null\")"},
        {R"({"const": "a"})", "\"\\\"a\\\"\""},
        {R"({"const": {"k": [1, 2]}})", "\"{\\\"k\\\":[1,2]}\""},
        {R"({"type": "array", "items": {"type": "string"}})", "\"[\" space (string (\",\" space string)*)? space \"]\""},
        {R"({"type": "array", "items": {"type": "string"}, "maxItems": 1})", "\"[\" space string? space \"]\""},
        {R"({"type": "array", "maxItems": 0})", "\"[\" space  space \"]\""},
        {R"({"prefixItems": [{"type": "string"}, {"type": "number"}]})", "\"[\" space string \",\" space number space \"]\""},
        {R"({"prefixItems": []})", "\"[\" space  space \"]\""},
        {R"({"anyOf": [{"type": "string"}, {"type": "null"}]})", "string | null"},
        {R"({"type": "boolean"})", "(\"true\" | \"false\")"},
        {R"({"type": "object"})", "object"},
        {R"({"properties": {"a": {"type": "string"}}, "required": ["a"]})", "\"{\" space a-kv space \"}\""},
        {R"({"properties": {"a": {}, "b": {}}, "required": ["a", "b"]})", "\"{\" space a-kv \",\" space b-kv space \"}\""},
        {R"({"properties": {"name": {"type": "string"}, "age": {"type": "integer", "minimum": 0}}, "required": ["name"]})",
         "\"{\" space name-kv ( \",\" space ( age-kv ) )? space \"}\""},
        {R"({"properties": {"a": {}, "b": {}, "c": {}}})", "\"{\" space  (a-kv a-rest | b-kv b-rest | c-kv )? space \"}\""},
        {R"({"properties": {"a": {"type": "string"}}, "additionalProperties": {"type": "number"}})",
         "\"{\" space  (a-kv a-rest | additional-kv ( \",\" space additional-kv )* )? space \"}\""},
        {R"({"type": "object", "additionalProperties": {"type": "string"}})",
         "\"{\" space  (additional-kv ( \",\" space additional-kv )* )? space \"}\""},
        {R"({"allOf": [{"properties": {"a": {"type": "string"}}}, {"properties": {"b": {"type": "integer"}}, "required": ["b"]}]})",
         "\"{\" space a-kv \",\" space b-kv space \"}\""},
        {R"({"allOf": [{"enum": ["b", "a", "c"]}, {"enum": ["a", "b"]}]})", "(\"\\\"a\\\"\" | \"\\\"b\\\"\")"},
        {R"({"allOf": [{"type": "integer", "minimum": 0}, {"type": "integer", "maximum": 10}]})", "([0-9] | \"10\")"},
        {R"({"allOf": [{"type": "string"}]})", "\"\\\"\" char* \"\\\"\""},
        {R"({"allOf": [{}, {}]})", "value"},
        {R"({"allOf": [{"anyOf": [{"type": "null"}, {"type": "boolean"}]}]})", "null | boolean"},
    };
    for (const root_case& c : cases) EXPECT_EQ(rule(c.schema, "root"), c.body) << c.schema;
}

// Looks at the rules below root and at how they are named. Names matter because rules refer to
// each other by name: two different bodies under one name would silently change what a schema
// accepts.
TEST(SchemaGrammar, SubRulesAndNames) {
    const auto date = rules_of(grammar_of(R"({"type": "string", "format": "date"})"));
    // The date rule checks month and day separately, months 01 to 12 and days 01 to 31, and does
    // not relate them: 2023-02-31 matches. The quotes are added by date-string, so date itself can
    // be used without them.
    EXPECT_EQ(date.at("date"), "[0-9]{4} \"-\" ( \"0\" [1-9] | \"1\" [0-2] ) \"-\" ( \"0\" [1-9] | [1-2] [0-9] | \"3\" [0-1] )");
    EXPECT_EQ(date.at("date-string"), "\"\\\"\" date \"\\\"\"");

    const auto add = rules_of(grammar_of(R"({"properties": {"a": {"type": "string"}}, "additionalProperties": {"type": "number"}})"));
    EXPECT_EQ(add.at("a-kv"), "\"\\\"a\\\"\" space \":\" space string");
    EXPECT_EQ(add.at("a-rest"), "( \",\" space additional-kv )*");
    // every spelling of a: plain, or \u with digits of either case; a
    // surrogate escape only as a pair
    EXPECT_EQ(add.at("additional-k"),
              "[\"] ( ([a] | \"\\\\u\" [0] [0] [6] [1]) char+ | ([^\"\\\\\\x7F\\x00-\\x1Fa] | [\\\\] ([\\\"\\\\bfnrt] | \"u\" "
              "([1-9a-cA-C] [0-9a-fA-F]{3} | [0] ([1-9a-fA-F] [0-9a-fA-F]{2} | [0] ([0-57-9a-fA-F] [0-9a-fA-F] | [6] "
              "([02-9a-fA-F]))) | [dD] ([0-7] [0-9a-fA-F]{2}) | [efEF] [0-9a-fA-F]{3} | ([dD] ([89abAB] [0-9a-fA-F]{2})) "
              "\"\\\\u\" [dD] [c-fC-F] [0-9a-fA-F]{2}))) char* )? [\"]");
    EXPECT_EQ(add.at("additional-kv"), "additional-k \":\" space number");
    // With no declared members there is no name to keep out, so the key is the plain string rule
    // and no additional-k is needed.
    EXPECT_EQ(rule(R"({"type": "object", "additionalProperties": {"type": "string"}})", "additional-kv"),
              "string \":\" space string");

    // Each rest rule makes the next member optional and then hands over to that member's rest. For
    // a member list of a and c, root takes a-kv a-rest, a-rest skips b, and b-rest matches the
    // comma and c. As c is last, it has no rest rule, and the order of declaration is kept by
    // construction.
    const auto three = rules_of(grammar_of(R"({"properties": {"a": {}, "b": {}, "c": {}}})"));
    EXPECT_EQ(three.at("a-rest"), "( \",\" space b-kv )? b-rest");
    EXPECT_EQ(three.at("b-rest"), "( \",\" space c-kv )?");

    const auto age = rules_of(grammar_of(R"({"properties": {"name": {"type": "string"}, "age": {"type": "integer", "minimum": 0}}})"));
    EXPECT_EQ(age.at("age"), "([0] | [1-9] [0-9]{0,15})");
    EXPECT_EQ(age.at("age-kv"), "\"\\\"age\\\"\" space \":\" space age");

    // sub-rules carry the whole path; reserved names get a "-"; primitives store nothing of their own
    const auto nested = rules_of(grammar_of(
        R"({"properties": {"p": {"properties": {"q": {"type": "integer", "maximum": 3}}, "required": ["q"]},
                           "number": {"type": "object", "additionalProperties": false}, "flag": {"type": "boolean"}}})"));
    // The member called number can't store its object under number, which is the name of the
    // primitive rule; it becomes number-. Its key-value rule needs no such change, since number-kv
    // clashes with nothing.
    for (const char* name : {"p", "p-kv", "p-q", "p-q-kv", "number-", "number-kv", "flag-kv"}) {
        EXPECT_EQ(nested.count(name), 1u) << name;
    }
    // A member whose schema is a bare primitive points straight at the shared rule, so flag-kv
    // refers to boolean and no flag rule exists.
    EXPECT_EQ(nested.count("flag"), 0u);
    EXPECT_EQ(nested.at("flag-kv"), "\"\\\"flag\\\"\" space \":\" space boolean");

    // a member named "" gets a rule of its own, not root
    const auto empty_name = rules_of(grammar_of(R"({"properties": {"": {"type": "integer", "minimum": 1}}, "required": [""]})"));
    // The empty name turns into "-", and its key-value rule into "--kv". If the name stayed empty,
    // the member's path would equal that of the schema around it and its body would compete for
    // root.
    EXPECT_EQ(empty_name.at("root"), "\"{\" space --kv space \"}\"");
    EXPECT_EQ(empty_name.at("-"), "([1-9] [0-9]{0,15})");

    // Collects the names the builder hands back. Callers must refer to a rule by the returned
    // name, since the requested one may have been altered.
    std::vector<std::string> names;
    const std::string g = build_grammar([&](const common_grammar_builder& b) {
        // The same name with a new body gets a number, a0 here, while the same name with the same
        // body is reused. Numbering works on the cleaned name: "a b", "a.b" and "a__b" all become
        // a-b, so the second and third turn into a-b0 and a-b1.
        names.push_back(b.add_rule("a", "x"));
        names.push_back(b.add_rule("a", "y"));
        names.push_back(b.add_rule("a", "x"));
        names.push_back(b.add_rule("a b", "1"));
        names.push_back(b.add_rule("a.b", "2"));
        names.push_back(b.add_rule("a__b", "3"));
        names.push_back(b.add_rule("_x_", "4"));
        const auto doc = schema_document_from_json(common_json::parse(R"({"type": "string"})"));
        // Adding a plain string schema under an ordinary name stores nothing under that name and
        // returns the shared rule, string. Root is the exception: it is stored under its own name
        // with the body in place, because the grammar starts there.
        names.push_back(b.add_schema("answer", *doc.root));
        names.push_back(b.add_schema("root", *doc.root));
    });
    EXPECT_EQ(names, (std::vector<std::string>{"a", "a0", "a", "a-b", "a-b0", "a-b1", "-x-", "string", "root"}));
    EXPECT_EQ(rules_of(g).at("root"), "\"\\\"\" char* \"\\\"\"");
    EXPECT_EQ(rules_of(g).count("answer"), 0u);
    // Carriage return, newline, quote and backslash are escaped in a grammar literal, while a tab
    // is left as it is.
    EXPECT_EQ(obnf_format_literal("a\r\n\"\\\t"), "\"a\\r\\n\\\"\\\\\t\"");
    // A run of unsuitable bytes becomes one dash: each é takes two UTF-8 bytes but leaves a single
    // "-".
    EXPECT_EQ(sanitize_rule_name("\xc3\xa9t\xc3\xa9"), "-t-");
}

TEST(SchemaGrammar, Repetition) {
    using C = common_chat_schema_converter;
    // INT32_MAX as the maximum stands for no upper limit, which is why it yields "+", "*" or an
    // open brace. The last argument is the separator between items.
    EXPECT_EQ(C::build_repetition("x", 0, 0, ""), "");
    EXPECT_EQ(C::build_repetition("x", 0, 1, ""), "x?");
    EXPECT_EQ(C::build_repetition("x", 1, INT32_MAX, ""), "x+");
    EXPECT_EQ(C::build_repetition("x", 0, INT32_MAX, ""), "x*");
    EXPECT_EQ(C::build_repetition("x", 3, 3, ""), "x{3,3}");
    EXPECT_EQ(C::build_repetition("x", 2, INT32_MAX, ""), "x{2,}");
    // With a separator, one item is written first and the rest as a repetition of separator plus
    // item. For a count of exactly 1 that repetition is empty, leaving the blank after x.
    EXPECT_EQ(C::build_repetition("x", 1, 1, "\",\""), "x ");
    // From 0 to 3 items: one item plus {0,2} more, and the whole made optional so that zero items
    // leave no stray separator.
    EXPECT_EQ(C::build_repetition("x", 0, 3, "\",\""), "(x (\",\" x){0,2})?");

    // within the engine's limits the plain forms stay; past them, blocks
    EXPECT_EQ(rule(R"({"type": "string", "minLength": 2000, "maxLength": 2000})", "root"), "\"\\\"\" char{2000,2000} \"\\\"\"");
    // The counts in braces are one less than those in the schema, since the first item stands
    // outside: 1998 gives {0,1997}, and minItems 2001 gives {2000,}.
    EXPECT_EQ(rule(R"({"type": "array", "items": {"type": "integer"}, "maxItems": 1998})", "root"),
              "\"[\" space (integer (\",\" space integer){0,1997})? space \"]\"");
    EXPECT_EQ(rule(R"({"type": "array", "items": {"type": "integer"}, "minItems": 2001})", "root"),
              "\"[\" space integer (\",\" space integer){2000,} space \"]\"");
    // The 2500 required characters become two blocks of 1000 plus 500, and the remaining 7000 -
    // 2500 = 4500 are optional and go to a rule of their own.
    const auto split = rules_of(grammar_of(R"({"type": "string", "minLength": 2500, "maxLength": 7000})"));
    EXPECT_EQ(split.at("root"), "\"\\\"\" char-x1000{2,2} char{500,500} char-upto4500 \"\\\"\"");
    EXPECT_EQ(split.at("char-x1000"), "char{1000,1000}");
    // The two alternatives meet without gap or overlap: zero to three blocks plus up to 999 give 0
    // to 3999, and four blocks plus up to 500 give 4000 to 4500.
    EXPECT_EQ(split.at("char-upto4500"), "char-x1000{0,3} char{0,999} | char-x1000{4,4} char{0,500}");
    // The unit repeated here is a comma with an item, so it gets a rule, root-next, that the block
    // rule can name. Up to 999 of them, or one block of 1000 and up to 999 more, cover 0 to 1999;
    // with the first item that makes 2000.
    const auto items = rules_of(grammar_of(R"({"type": "array", "items": {"type": "integer"}, "maxItems": 2000})"));
    EXPECT_EQ(items.at("root"), "\"[\" space (integer root-next-upto1999)? space \"]\"");
    EXPECT_EQ(items.at("root-next"), "\",\" space integer");
    EXPECT_EQ(items.at("root-next-upto1999"), "root-next{0,999} | root-next-x1000 root-next{0,999}");
}

// Schemas that no value can satisfy, or that can't be read, must end in an error. Comparing the
// full message also fixes the location it reports, such as # or #/allOf.
TEST(SchemaGrammar, Failures) {
    struct failure_case {
        const char* schema;
        const char* message;
    };
    // Exclusive bounds are turned into inclusive ones before the check: above 4 and below 5 is
    // reported as minimum 5 over maximum 4. In the allOf of properties and string, the first part
    // names no type, yet its properties make it an object, so the two have no type in common.
    const failure_case cases[] = {
        {"3", "JSON schema conversion failed:\nJSON schema error at #: schema must be an object"},
        {R"({"type": "string", "pattern": "^(ab$"})",
         "JSON schema conversion failed:\nInvalid pattern ^(ab$: unbalanced parentheses"},
        {R"({"allOf": [{"type": "integer", "minimum": 5}, {"type": "integer", "maximum": 4}]})",
         "JSON schema conversion failed:\nJSON schema error at #/allOf: allOf has an empty numeric range"},
        // an allOf that cannot be merged is refused rather than read as {}
        {R"({"allOf": [{"enum": ["a"]}, {"enum": ["b"]}]})",
         "JSON schema conversion failed:\nJSON schema error at #/allOf: allOf enumerations have no value in common"},
        {R"({"allOf": [{"type": "string"}, {"type": "integer"}]})",
         "JSON schema conversion failed:\nJSON schema error at #/allOf: allOf parts have no value in common: they admit "
         "no type in common"},
        {R"({"allOf": [{"properties": {"a": {}}}, {"type": "string"}]})",
         "JSON schema conversion failed:\nJSON schema error at #/allOf: allOf parts have no value in common: they admit "
         "no type in common"},
        // a pattern is not matched against the values here
        {R"({"allOf": [{"enum": ["a"]}, {"type": "string", "pattern": "^a$"}]})",
         "JSON schema conversion failed:\nJSON schema error at #/allOf: allOf combines enumerations with other "
         "schemas, which cannot be merged"},
        {R"({"type": "integer", "minimum": 5, "maximum": 4})",
         "JSON schema conversion failed:\ninteger range is empty: minimum 5 is above maximum 4"},
        {R"({"type": "integer", "exclusiveMinimum": 4, "exclusiveMaximum": 5})",
         "JSON schema conversion failed:\ninteger range is empty: minimum 5 is above maximum 4"},
        // bounds that nothing meets: no grammar rather than one that accepts what the schema refuses
        {R"({"type": "array", "minItems": 3, "maxItems": 1})",
         "JSON schema conversion failed:\narray length range is empty: minItems 3 is above maxItems 1"},
        {R"({"type": "array", "items": {"type": "integer"}, "minItems": 1, "maxItems": 0})",
         "JSON schema conversion failed:\narray length range is empty: minItems 1 is above maxItems 0"},
        {R"({"type": "string", "minLength": 3, "maxLength": 2})",
         "JSON schema conversion failed:\nstring length range is empty: minLength 3 is above maxLength 2"},
        {R"({"type": "object", "minProperties": 2, "maxProperties": 1})",
         "JSON schema conversion failed:\nJSON schema error at #: object size range is empty: minProperties 2 is "
         "above maxProperties 1"},
    };
    // Each message has to come from std::invalid_argument, otherwise failure_of would have put its
    // prefix in front.
    for (const failure_case& c : cases) EXPECT_EQ(failure_of(c.schema), c.message) << c.schema;

    // a chain of visits 128 deep converts; one more is refused
    auto nested = [](int levels) {
        // Wraps an object in the given number of arrays. The object is itself a visit, so n levels
        // make a chain of n + 1: 127 reaches the limit of 128 exactly and 128 goes past it.
        std::string s;
        for (int i = 0; i < levels; i++) s += "{\"type\": \"array\", \"items\": ";
        s += "{\"type\": \"object\", \"additionalProperties\": false}";
        for (int i = 0; i < levels; i++) s += "}";
        return s;
    };
    EXPECT_EQ(failure_of(nested(127)), "(no error)");
    EXPECT_EQ(failure_of(nested(128)), "JSON schema is nested more than 128 levels deep");

    // 129 characters is one too many, and substr(1) below gives the longest name accepted, 128.
    // Both schemas allow other members, the case where a declared name must also be kept out of
    // the rule for additional names.
    std::string long_name(129, 'n');
    EXPECT_EQ(failure_of("{\"properties\": {\"" + long_name + "\": {}}, \"additionalProperties\": true}"),
              "JSON schema property name is longer than 128 chars");
    EXPECT_EQ(failure_of("{\"properties\": {\"" + long_name.substr(1) + "\": {}}, \"additionalProperties\": true}"),
              "(no error)");
}

// An enumeration of 100,000 numbers converts, is taken by the engine (whose
// stack limit is 65,536) and matches exactly its values.
TEST(SchemaGrammar, LargeEnumerations) {
    std::string schema = "{\"enum\": [";
    for (int i = 0; i < 100000; i++) schema += (i ? "," : "") + std::to_string(i);
    schema += "]}";
    // The engine is built from the generated text, and ok() is asserted first, because the answers
    // of accepts() mean little for a grammar that was not taken.
    const grammar_engine g(grammar_of(schema));
    ASSERT_TRUE(g.ok()) << g.error();
    for (const char* in : {"0", "7", "10", "65536", "99999", "12345"}) EXPECT_TRUE(g.accepts(in)) << in;
    // Near misses, one per way of going wrong: one past the last value, a leading zero, a sign,
    // empty input, one digit too many, and a fraction whose beginning is a listed value.
    for (const char* out : {"100000", "01", "-1", "", "123456", "1.0"}) EXPECT_FALSE(g.accepts(out)) << out;

    // Strings sharing their beginnings, and values that repeat.
    std::string words = "{\"enum\": [";
    // The remainder by 1000 makes each word appear twice among the 2000. The words also share
    // beginnings (w1, w10, w100) and all end in é, a character of two bytes, so a conversion that
    // groups values by their common text has to keep whole characters and the right endings
    // together.
    for (int i = 0; i < 2000; i++) words += (i ? ",\"w" : "\"w") + std::to_string(i % 1000) + "\u00e9\"";
    words += ", null, \"\"]}";
    const grammar_engine w(grammar_of(words));
    ASSERT_TRUE(w.ok()) << w.error();
    for (const char* in : {"\"w0\u00e9\"", "\"w999\u00e9\"", "\"w10\u00e9\"", "null", "\"\""}) {
        EXPECT_TRUE(w.accepts(in)) << in;
    }
    // Refused are a number past the last one, a listed word without its ending, the shared
    // beginning without a number, and the ending alone. Each would pass if beginnings and endings
    // were combined too freely.
    for (const char* out : {"\"w1000\u00e9\"", "\"w1\"", "\"w\u00e9\"", "\"\u00e9\""}) {
        EXPECT_FALSE(w.accepts(out)) << out;
    }
    // A short enumeration keeps its values whole, in their order.
    EXPECT_EQ(rule(R"({"enum": ["ab", "ac", 1]})", "root"), "(\"\\\"ab\\\"\" | \"\\\"ac\\\"\" | \"1\")");
}

// ---- integer ranges ----

std::string int_range(int64_t min, int64_t max) {
    // Runs the static range builder on a fresh stream and returns the body it wrote. INT64_MIN and
    // INT64_MAX mean no bound on that side.
    std::ostringstream out;
    common_chat_schema_converter::build_min_max_int(min, max, out);
    return out.str();
}

// Fixes the exact texts. Open ranges work digit by digit against the bound, closed ones are split
// by the number of digits: 1 to 100 becomes 1-9, then 10-99, then "100".
TEST(SchemaGrammar, IntegerRangeTexts) {
    struct range_case {
        int64_t min, max;
        const char* text;
    };
    // For a minimum of 25, a number starting with 1 needs two more digits, one starting with 2
    // needs either a second digit of 5 or more or a third digit, and one starting with 3 to 9
    // needs just one more. So 24 fails, while 25, 30, 137 and 240 pass. Negative ranges are
    // written as a sign followed by the range of magnitudes, which for a minimum of -5 is 0 to 5.
    const range_case cases[] = {
        {0, INT64_MAX, "[0] | [1-9] [0-9]{0,15}"},
        {1, INT64_MAX, "[1-9] [0-9]{0,15}"},
        {5, INT64_MAX, "[1-4] [0-9]{1,15} | [5-9] [0-9]{0,15}"},
        {10, INT64_MAX, "[1] ([0-9]{1,15}) | [2-9] [0-9]{1,15}"},
        {25, INT64_MAX, "[1] [0-9]{2,15} | [2] ([0-4] [0-9]{1,14} | [5-9] [0-9]{0,14}) | [3-9] [0-9]{1,15}"},
        {-5, INT64_MAX, "\"-\" ([0-5]) | [0] | [1-9] [0-9]{0,15}"},
        {INT64_MIN, 10, "\"-\" [1-9] [0-9]{0,15} | [0-9] | \"10\""},
        // a whole magnitude follows the sign: no leading zero
        {INT64_MIN, -1, "\"-\" ([1-9] [0-9]{0,15})"},
        {0, 10, "[0-9] | \"10\""},
        {1, 100, "[1-9] | ([1-8] [0-9] | [9] [0-9]) | \"100\""},
        {-10, 10, "\"-\" ([0-9] | \"10\") | [0-9] | \"10\""},
        {-10, -1, "\"-\" ([1-9] | \"10\")"},
        {7, 7, "\"7\""},
        {42, 42, "\"42\""},
        // the digits after the first keep their count
        {100, INT64_MAX, "[1] ([0] ([0-9]{1,14}) | [1-9] [0-9]{1,14}) | [2-9] [0-9]{2,15}"},
    };
    for (const range_case& c : cases) EXPECT_EQ(int_range(c.min, c.max), c.text) << c.min << " " << c.max;
    // With no bound on either side there is nothing to build from, and the call throws instead of
    // writing a text.
    EXPECT_THROW(int_range(INT64_MIN, INT64_MAX), std::runtime_error);
}

// Decimal text of a 128-bit integer, for which std::to_string has no overload. The remainder takes
// the sign of the dividend, so each digit is negated on its own: -12 gives -2, then -1, and the
// text "-12". Negating v as a whole could overflow for the lowest value.
std::string i128_text(__int128 v) {
    if (v == 0) return "0";
    std::string s;
    const bool neg = v < 0;
    while (v != 0) {
        const int d = static_cast<int>(v % 10);
        s.insert(s.begin(), static_cast<char>('0' + (d < 0 ? -d : d)));
        v /= 10;
    }
    return neg ? "-" + s : s;
}

// Every integer text the grammar engine admits for a range must be a JSON
// integer in the range, and every such integer up to 16 digits is admitted.
TEST(SchemaGrammar, IntegerRangesThroughTheEngine) {
    struct range {
        int64_t min, max;
    };
    // The two ends of the type double as the marks for an open side in the tables below.
    const int64_t lo = INT64_MIN, hi = INT64_MAX;
    const range small[] = {
        {0, hi},    {1, hi},     {5, hi},    {9, hi},    {10, hi},    {19, hi},    {25, hi},    {99, hi},
        {100, hi},  {101, hi},   {105, hi},  {110, hi},  {115, hi},   {190, hi},   {999, hi},   {1000, hi},
        {-1, hi},   {-5, hi},    {-10, hi},  {-99, hi},  {-100, hi},  {-105, hi},  {lo, 0},     {lo, 9},
        {lo, 10},   {lo, 105},   {lo, -1},   {lo, -9},   {lo, -10},   {lo, -100},  {lo, -105},  {lo, -1000},
        {0, 0},     {0, 10},     {1, 100},   {7, 7},     {-10, 10},   {-10, -1},   {-100, -100}, {-105, 95},
        {-1000, 1000}, {3, 998}, {10, 19},   {-19, -10}, {100, 1000}, {99, 101},
    };
    // The reference answer the grammar is compared with. An open side admits anything, even a
    // value beyond int64, which is why v is taken as __int128.
    auto in_range = [](const range& r, __int128 v) {
        return (r.min == INT64_MIN || v >= r.min) && (r.max == INT64_MAX || v <= r.max);
    };
    for (const range& r : small) {
        std::ostringstream body;
        common_chat_schema_converter::build_min_max_int(r.min, r.max, body);
        // The body becomes the single rule of a grammar, so it also has to be complete in itself:
        // a reference to any other rule would have nothing to refer to.
        const grammar_engine g("root ::= (" + body.str() + ")\n");
        ASSERT_TRUE(g.ok()) << r.min << " " << r.max << ": " << g.error();
        // No finite bound in the table exceeds 1000 in magnitude, so this sweep crosses each of
        // them and goes on for 200 values beyond the largest.
        for (int v = -1200; v <= 1200; v++) {
            const std::string text = std::to_string(v);
            EXPECT_EQ(g.accepts(text), in_range(r, v)) << "[" << r.min << ", " << r.max << "] " << text;
        }
        // texts that are not JSON integers
        for (const char* text : {"-00", "00", "01", "-01", "007", "-007", "0100", "-0100", "", "-", "+1", "1-"}) {
            EXPECT_FALSE(g.accepts(text)) << "[" << r.min << ", " << r.max << "] " << text;
        }
        // "-0" is a valid JSON integer with the value zero, so it may be accepted where zero is in
        // the range but need not be: the text for a minimum of -5 admits it, the one for a maximum
        // of 10 with no minimum does not.
        if (g.accepts("-0")) {
            EXPECT_TRUE(in_range(r, 0)) << "[" << r.min << ", " << r.max << "]";
        }
    }

    // long bounds: the values next to them and the powers of ten around them
    const range large[] = {
        {1234567890123456, hi},  {1000000000000000, hi},     {9999999999999999, hi},
        {100000000000000000, hi}, {lo, -1234567890123456},   {lo, -100000000000000000},
        {-9223372036854775807, hi}, {lo, -9223372036854775807 - 1}, {-1234567890123456789, 1234567890123456789},
        {999999999999999, 1000000000000001},
    };
    for (const range& r : large) {
        std::ostringstream body;
        common_chat_schema_converter::build_min_max_int(r.min, r.max, body);
        const grammar_engine g("root ::= (" + body.str() + ")\n");
        ASSERT_TRUE(g.ok()) << r.min << " " << r.max << ": " << g.error();
        // Probes are 128 bits wide because a bound at the end of int64, plus or minus 2, would
        // overflow the narrower type.
        std::vector<__int128> probes;
        for (__int128 b : {static_cast<__int128>(r.min), static_cast<__int128>(r.max)}) {
            for (int d = -2; d <= 2; d++) probes.push_back(b + d);
        }
        __int128 p = 1;
        // Powers of ten are where the number of digits changes: 999, 1000 and 1001 take different
        // branches of the generated text. The last step leaves p at 10^19, which is past int64 but
        // fits here.
        for (int k = 0; k <= 18; k++, p *= 10) {
            for (__int128 q : {p - 1, p, p + 1}) {
                probes.push_back(q);
                probes.push_back(-q);
            }
        }
        for (__int128 v : probes) {
            const std::string text = i128_text(v);
            // Counts digits without the sign, since the limit on an open side concerns the
            // magnitude.
            const size_t digits = text.size() - (v < 0 ? 1 : 0);
            // The side that matters is the one v lies towards: the minimum for a negative value,
            // the maximum for zero and above.
            const bool bounded_side = v < 0 ? r.min != INT64_MIN : r.max != INT64_MAX;
            // an unbounded side admits 16 digits, or as many as a bound of the same sign has
            size_t cap = 16;
            // A bound of the same sign can be longer than 16 digits and then raises the limit. For
            // a minimum of 100000000000000000 the limit is 18, so values of that length are still
            // checked.
            if (v >= 0 && r.min > 0) cap = std::max(cap, std::to_string(r.min).size());
            // The text of a negative bound includes the sign, which is taken off to compare digits
            // with digits.
            if (v < 0 && r.max < 0) cap = std::max(cap, std::to_string(r.max).size() - 1);
            // Longer values on an open side are in the range mathematically but are not promised
            // by the grammar, so neither answer is tested. On a bounded side nothing is skipped
            // here.
            if (!bounded_side && digits > cap) continue;
            if (v < INT64_MIN || v > INT64_MAX) continue;
            EXPECT_EQ(g.accepts(text), in_range(r, v)) << "[" << r.min << ", " << r.max << "] " << text;
        }
    }
}

// ---- patterns ----

std::string pattern_root(const std::string& pattern) {
    // dump() quotes the pattern and escapes its backslashes, so the converter gets it back exactly
    // as written in the table.
    return rule("{\"type\": \"string\", \"pattern\": " + common_json(pattern).dump() + "}", "root");
}

// Checks how each construct is written. Neighbouring plain characters merge into one literal, but
// a quantifier splits off the last one: ab+ becomes "a" followed by "b"+, since a repeated "ab"
// would mean something else.
TEST(SchemaGrammar, PatternTexts) {
    struct pattern_case {
        const char* pattern;
        const char* body;
    };
    // A quantified character class gets a rule, root-1, and both uses of [0-9] share it. In [^a]
    // the quote, backslash, DEL and control characters may not stand raw in a JSON string, so they
    // leave the class and return as escape alternatives. In [a"-] the quote moves out likewise,
    // and the dash is written \x2D so that it can't be taken for a range.
    const pattern_case cases[] = {
        {"^abc$", "\"\\\"\" (\"abc\") \"\\\"\""},
        {"^ab+$", "\"\\\"\" (\"a\" \"b\"+) \"\\\"\""},
        {"^a.b$", "\"\\\"\" (\"a\" dot \"b\") \"\\\"\""},
        {"^[0-9]{3}-[0-9]{4}$", "\"\\\"\" (root-1{3,3} \"-\" root-1{4,4}) \"\\\"\""},
        {"^(a|b)$", "\"\\\"\" ((\"a\" | \"b\")) \"\\\"\""},
        {"^(?:a)$", "\"\\\"\" ((\"a\")) \"\\\"\""},
        {"^a|bc$", "\"\\\"\" (\"a\" | \"bc\") \"\\\"\""},
        {"^a{2,}$", "\"\\\"\" (\"a\"{2,}) \"\\\"\""},
        {"^a{,3}$", "\"\\\"\" (\"a\"{0,3}) \"\\\"\""},
        {"^a{0,1}$", "\"\\\"\" (\"a\"?) \"\\\"\""},
        {"^a{,}$", "\"\\\"\" (\"a\"*) \"\\\"\""},
        {"^a{0}$", "\"\\\"\" () \"\\\"\""},
        {"^$", "\"\\\"\" () \"\\\"\""},
        {"^a\\.b$", "\"\\\"\" (\"a.b\") \"\\\"\""},
        {"^a\\x41$", "\"\\\"\" (\"a\\x41\") \"\\\"\""},
        // a quote, a backslash or a control character stands in the JSON text as its escape
        {"^a\\\"b$", "\"\\\"\" (\"a\\\\\\\"b\") \"\\\"\""},
        {"^a\"b$", "\"\\\"\" (\"a\\\\\\\"b\") \"\\\"\""},
        {"^a\\\\b$", "\"\\\"\" (\"a\\\\\\\\b\") \"\\\"\""},
        {"^\\n\\x01$", "\"\\\"\" (\"\\\\n\\\\u0001\") \"\\\"\""},
        // a quantifier takes the whole character before it
        {"^\xc3\xa9+$", "\"\\\"\" (\"\xc3\xa9\"+) \"\\\"\""},
        {"^a\\x41+$", "\"\\\"\" (\"a\" \"\\x41\"+) \"\\\"\""},
        {"^[^a]$", "\"\\\"\" (([^a\\x22\\x5C\\x7F\\x00-\\x1F] | \"\\\\u0000\" | \"\\\\u0001\" | \"\\\\u0002\" | "
                   "\"\\\\u0003\" | \"\\\\u0004\" | \"\\\\u0005\" | \"\\\\u0006\" | \"\\\\u0007\" | \"\\\\b\" | "
                   "\"\\\\t\" | \"\\\\n\" | \"\\\\u000b\" | \"\\\\f\" | \"\\\\r\" | \"\\\\u000e\" | \"\\\\u000f\" | "
                   "\"\\\\u0010\" | \"\\\\u0011\" | \"\\\\u0012\" | \"\\\\u0013\" | \"\\\\u0014\" | \"\\\\u0015\" | "
                   "\"\\\\u0016\" | \"\\\\u0017\" | \"\\\\u0018\" | \"\\\\u0019\" | \"\\\\u001a\" | \"\\\\u001b\" | "
                   "\"\\\\u001c\" | \"\\\\u001d\" | \"\\\\u001e\" | \"\\\\u001f\" | \"\\\\\\\"\" | \"\\\\\\\\\" | "
                   "\"\\\\u007f\")) \"\\\"\""},
        {"^[a\"-]$", "\"\\\"\" (([\\x2Da] | \"\\\\\\\"\")) \"\\\"\""},
    };
    for (const pattern_case& c : cases) EXPECT_EQ(pattern_root(c.pattern), c.body) << c.pattern;
    const std::string g = grammar_of(R"({"type": "string", "pattern": "^[0-9]{3}-[0-9]{4}$"})");
    EXPECT_EQ(rules_of(g).at("root-1"), "[0-9]");
}

// Patterns fail in two ways. One that is well formed but not supported falls back to any string
// with a warning on stderr; a malformed one stops the conversion with an exception.
TEST(SchemaGrammar, PatternRefusals) {
    struct refusal {
        const char* pattern;
        const char* reason;
    };
    const refusal unsupported[] = {
        {"abc", "not anchored with '^' and '$'"}, {"^\\d+$", "unsupported escape: \\d"},
        {"^[\\w]$", "unsupported escape in character class: \\w"}, {"^(?=a)$", "unsupported group syntax"},
        {"^a]$", "unsupported character: ]"},    {"^a^b$", "anchor inside the pattern"},
        {"^a{}$", "invalid number in curly brackets"}, {"^a{1,2,3}$", "wrong number of values in curly brackets"},
        {"^a{2$", "unterminated curly brackets"},
    };
    for (const refusal& c : unsupported) {
        // Capturing has to start before the conversion and end with the Get call, which also
        // restores stderr. The comparison is for equality, so a second warning would fail the test
        // as well.
        testing::internal::CaptureStderr();
        const std::string g = grammar_of("{\"type\": \"string\", \"pattern\": " + common_json(c.pattern).dump() + "}");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, std::string("WARNING: JSON schema conversion was incomplete: pattern ") + c.pattern +
                           " is not supported (" + c.reason + "), accepting any string\n");
        // The fallback refers to the shared string rule, which therefore must also be stored; a
        // root naming an absent rule would make the grammar unusable.
        EXPECT_EQ(rules_of(g).at("root"), "string");
        EXPECT_EQ(rules_of(g).count("string"), 1u);
    }
    // rules stored while trying are dropped
    testing::internal::CaptureStderr();
    // The dot in this pattern is read before the stray bracket that leads to the refusal, so its
    // rule has already been needed once when the pattern is given up.
    EXPECT_EQ(rules_of(grammar_of(R"({"type": "string", "pattern": "^a.b]$"})")).count("dot"), 0u);
    testing::internal::GetCapturedStderr();

    const refusal invalid[] = {
        {"^(ab$", "unbalanced parentheses"}, {"^ab)$", "unbalanced parentheses"}, {"^*a$", "nothing to repeat"},
        {"^[ab$", "unterminated character class"}, {"^ab\\$", "trailing backslash"},
        {"^{2}$", "nothing to repeat"},
    };
    for (const refusal& c : invalid) {
        EXPECT_EQ(failure_of("{\"type\": \"string\", \"pattern\": " + common_json(c.pattern).dump() + "}"),
                  std::string("JSON schema conversion failed:\nInvalid pattern ") + c.pattern + ": " + c.reason);
    }

    // 128 nested groups still convert and match; one more counts as unsupported and not as
    // malformed, so it gives a warning and no exception.
    std::string groups_ok = "^" + std::string(128, '(') + "a" + std::string(128, ')') + "$";
    std::string groups_deep = "^" + std::string(129, '(') + "a" + std::string(129, ')') + "$";
    const grammar_engine deep_ok(grammar_of("{\"type\": \"string\", \"pattern\": \"" + groups_ok + "\"}"));
    EXPECT_TRUE(deep_ok.accepts("\"a\""));
    testing::internal::CaptureStderr();
    grammar_of("{\"type\": \"string\", \"pattern\": \"" + groups_deep + "\"}");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("pattern nesting too deep"), std::string::npos);
}

// Whatever a pattern says, only valid JSON strings get through.
TEST(SchemaGrammar, PatternsAdmitOnlyJsonStrings) {
    // accepted and refused hold complete JSON texts including their quotes, since the grammar
    // describes the string as it stands in the JSON and not its decoded value.
    struct json_case {
        const char* pattern;
        std::vector<const char*> accepted;
        std::vector<const char*> refused;
    };
    // For "^.$" an escaped quote, backslash or tab counts as one character. Refused are a raw
    // quote, a backslash that swallows the closing quote, a raw newline, and the escape \n,
    // because the dot does not match a newline by default. The é+x case refuses a loose second
    // byte: the plus repeats the whole character.
    const json_case cases[] = {
        {"^a\\\"b$", {"\"a\\\"b\""}, {"\"a\"b\""}},
        {"^a\"b$", {"\"a\\\"b\""}, {"\"a\"b\""}},
        {"^.$", {"\"x\"", "\"\\\"\"", "\"\\\\\"", "\"\\t\"", "\"\xc3\xa9\""}, {"\"\"\"", "\"\\\"", "\"\n\"", "\"\\n\""}},
        {"^.+$", {"\"ab\\\\c\""}, {"\"a\"b\"", "\"a\\\"", "\"\\q\""}},
        {"^[^a]+$", {"\"bc\"", "\"\\\"\"", "\"\\n\""}, {"\"a\"", "\"b\"c\"", "\"\\\"", "\"\x01\""}},
        {"^[\\x00-\\x7F]*$", {"\"ab\"", "\"\\u0001\"", "\"\\\\\""}, {"\"\x01\"", "\"a\"b\""}},
        {"^\\\\d$", {"\"\\\\d\""}, {"\"\\d\""}},
        {"^\xc3\xa9+x$", {"\"\xc3\xa9\xc3\xa9x\""}, {"\"\xc3\xa9\xa9x\""}},
        {"^(\"|a){2}$", {"\"\\\"a\""}, {"\"\"a\""}},
    };
    for (const json_case& c : cases) {
        const grammar_engine g(grammar_of("{\"type\": \"string\", \"pattern\": " + common_json(c.pattern).dump() + "}"));
        ASSERT_TRUE(g.ok()) << c.pattern << ": " << g.error();
        for (const char* t : c.accepted) EXPECT_TRUE(g.accepts(t)) << c.pattern << " " << t;
        for (const char* t : c.refused) EXPECT_FALSE(g.accepts(t)) << c.pattern << " " << t;
    }
    // With dotall the dot also takes a newline, but still in its escaped form alone; a raw newline
    // is not valid inside a JSON string under either setting.
    common_grammar_options dotall;
    dotall.dotall = true;
    const std::string g = build_grammar(
        [](const common_grammar_builder& b) {
            const auto doc = schema_document_from_json(common_json::parse(R"({"type": "string", "pattern": "^.$"})"));
            b.add_schema("root", *doc.root);
        },
        dotall);
    const grammar_engine all(g);
    EXPECT_TRUE(all.accepts("\"\\n\""));
    EXPECT_FALSE(all.accepts("\"\n\""));
}

// ---- objects and hostile schemas ----

TEST(SchemaGrammar, MemberNamesAndTheirSpellings) {
    // One declared name contains a quote, and the types differ: a is a string, a"b an integer,
    // extra members numbers. A declared name that got through as an extra would thus be visible by
    // the type of its value.
    const grammar_engine g(grammar_of(
        R"({"properties": {"a": {"type": "string"}, "a\"b": {"type": "integer"}}, "additionalProperties": {"type": "number"}})"));
    ASSERT_TRUE(g.ok()) << g.error();
    struct spelling {
        const char* text;
        bool accepted;
    };
    // {"a":1} fails although extra members may be numbers, because a is declared as a string.
    // {"ab":1} passes since ab merely begins like a declared name. A raw quote or the unknown
    // escape \q in a name is refused whatever the value.
    const spelling cases[] = {
        {R"({"a":"x"})", true},
        {R"({"a\"b":1})", true},
        {R"({"ab":1})", true},
        {R"({"b":1})", true},
        {R"({"\u0061":1})", false},  // a spelled with an escape must not pass as an extra member
        {R"({"a":1})", false},
        {R"({"a"b":1})", false},
        {R"({"\"":1})", true},  // another name, spelled with an escape
        {R"({"x\q":1})", false},
        {R"({"a\"b":1,"zz":2})", true},
    };
    for (const spelling& c : cases) EXPECT_EQ(g.accepts(c.text), c.accepted) << c.text;
}

TEST(SchemaGrammar, LargeObjects) {
    // hundreds of optional members: a shallow tree of rules the engine takes
    std::string props;
    // Builds m0 to m399, each an optional integer; the text is reused for the schema with a
    // required member below.
    for (int i = 0; i < 400; i++) props += std::string(i > 0 ? ", " : "") + "\"m" + std::to_string(i) + "\": {\"type\": \"integer\"}";
    for (const char* additional : {"false", "{\"type\": \"boolean\"}"}) {
        const std::string schema = "{\"properties\": {" + props + "}, \"additionalProperties\": " + additional + "}";
        const grammar_engine g(grammar_of(schema));
        ASSERT_TRUE(g.ok()) << g.error();
        EXPECT_TRUE(g.accepts("{}"));
        EXPECT_TRUE(g.accepts("{\"m0\":1}"));
        EXPECT_TRUE(g.accepts("{\"m399\":1}"));
        EXPECT_TRUE(g.accepts("{\"m3\":1,\"m200\":2,\"m201\":3,\"m399\":4}"));
        // Declared members must come in the order of the schema, so the same pair reversed fails.
        EXPECT_FALSE(g.accepts("{\"m200\":1,\"m3\":2}"));  // declaration order
        EXPECT_FALSE(g.accepts("{\"m3\":1,\"m3\":2}"));
        EXPECT_FALSE(g.accepts("{\"m3\":1,}"));
        // Extra members are accepted, in any order among themselves, when the schema allows them.
        // The check after this one shows that they must follow the declared ones in either case.
        EXPECT_EQ(g.accepts("{\"m3\":1,\"zz\":true,\"zy\":false}"), std::string(additional) != "false");
        EXPECT_FALSE(g.accepts("{\"zz\":true,\"m3\":1}"));
    }
    // a required member before them
    const grammar_engine r(grammar_of("{\"properties\": {\"id\": {\"type\": \"null\"}, " + props + "}, \"required\": [\"id\"]}"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r.accepts("{\"id\":null}"));
    EXPECT_TRUE(r.accepts("{\"id\":null,\"m7\":1,\"m8\":2}"));
    // Without the required id the object is refused, though its other member is valid.
    EXPECT_FALSE(r.accepts("{\"m7\":1}"));

    // thousands of declared names with other members allowed
    std::string many;
    for (int i = 0; i < 3000; i++) many += std::string(i > 0 ? ", " : "") + "\"name" + std::to_string(i) + "\": {\"type\": \"integer\"}";
    // name0 is required, so the inputs below begin with it, and extra members are strings while
    // declared ones are integers.
    const grammar_engine m(grammar_of("{\"properties\": {" + many + "}, \"required\": [\"name0\"], \"additionalProperties\": {\"type\": \"string\"}}"));
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_TRUE(m.accepts("{\"name0\":1,\"name2999\":5,\"other\":\"x\"}"));
    // name3000 is not declared but begins like name300, so excluding the declared names must not
    // exclude their longer relatives.
    EXPECT_TRUE(m.accepts("{\"name0\":1,\"name3000\":\"x\"}"));
    EXPECT_FALSE(m.accepts("{\"name0\":1,\"name12\":\"x\"}"));
    EXPECT_FALSE(m.accepts("{\"name0\":1,\"nam\\u0065\\u0031\\u0032\":\"x\"}"));  // name12
    // Decoded, this is "name": the common beginning of all declared names but not one of them. It
    // passes, which shows that escapes are judged by the name they spell and not refused as such.
    EXPECT_TRUE(m.accepts("{\"name0\":1,\"nam\\u0065\":\"x\"}"));
}

TEST(SchemaGrammar, HostileSchemas) {
    // a reference to itself with nothing in between: refused, not a hang
    EXPECT_EQ(failure_of(R"({"$ref": "#/$defs/a", "$defs": {"a": {"$ref": "#/$defs/a"}}})"),
              "JSON schema conversion failed:\n$ref #/$defs/a refers to itself outside any object or array");
    // a recursive list is fine
    const grammar_engine list(grammar_of(
        R"({"$ref": "#/$defs/l", "$defs": {"l": {"type": "array", "items": {"anyOf": [{"type": "integer"}, {"$ref": "#/$defs/l"}]}}}})"));
    // The reference goes through the brackets of the array, so each turn consumes input; the
    // self-reference above has nothing to consume.
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_TRUE(list.accepts("[1,[2,[[]]],3]"));
    EXPECT_FALSE(list.accepts("[1,[2]"));

    // huge counts stay a short grammar text that the engine takes
    for (const char* schema : {R"({"type": "array", "minItems": 2147483647})",
                               R"({"type": "array", "maxItems": 2147483646, "items": {"type": "null"}})",
                               R"({"type": "string", "minLength": 2147483000, "maxLength": 2147483646})",
                               R"({"type": "string", "pattern": "^a{2147483647}$"})"}) {
        // The counts are near the top of the 32-bit range. Writing the items out would be
        // hopeless, and the size check makes sure that nested blocks keep the text short.
        const std::string g = grammar_of(schema);
        EXPECT_LT(g.size(), 2000u) << schema;
        grammar_engine e(g);
        EXPECT_TRUE(e.ok()) << schema << "\n" << e.error();
    }
    const grammar_engine nulls(grammar_of(R"({"type": "array", "maxItems": 2147483646, "items": {"type": "null"}})"));
    EXPECT_TRUE(nulls.accepts("[null,null]"));

    // schemas nested thousands of levels deep end with the nesting error
    std::string deep;
    for (int i = 0; i < 5000; i++) deep += "{\"anyOf\": [";
    deep += "{}";
    for (int i = 0; i < 5000; i++) deep += "]}";
    // The message equals the one for the array chain in Failures: the limit counts levels
    // whichever keyword, anyOf, properties or items, leads to them.
    EXPECT_EQ(failure_of(deep), "JSON schema is nested more than 128 levels deep");
    std::string deep_props;
    for (int i = 0; i < 5000; i++) deep_props += "{\"properties\": {\"p\": ";
    deep_props += "{}";
    for (int i = 0; i < 5000; i++) deep_props += "}}";
    EXPECT_EQ(failure_of(deep_props), "JSON schema is nested more than 128 levels deep");

    // 100,000 levels: a deep value under an ignored keyword, before or after
    // the type, and nested members refused
    const std::string arrays = std::string(100000, '[') + std::string(100000, ']');
    // Both orders are tried because the value under description may be met before or after the
    // type is known, and it has to be passed over without a nesting error in either case.
    EXPECT_EQ(rule("{\"description\": " + arrays + ", \"type\": \"string\"}", "root"), "\"\\\"\" char* \"\\\"\"");
    EXPECT_EQ(rule("{\"type\": \"string\", \"description\": " + arrays + "}", "root"), "\"\\\"\" char* \"\\\"\"");
    std::string deeper;
    // Each level here is an ordinary subschema under a keyword that counts, so unlike the ignored
    // description it must end in the nesting error.
    for (int i = 0; i < 100000; i++) deeper += "{\"type\": \"object\", \"properties\": {\"p\": ";
    deeper += "{}";
    for (int i = 0; i < 100000; i++) deeper += "}, \"required\": [\"p\"]}";
    EXPECT_EQ(failure_of(deeper), "JSON schema is nested more than 128 levels deep");

    // type lists whose branches share a subschema: 60 levels would be read
    // 2^60 times; refused once the reading outgrows the document
    std::string shared;
    for (int i = 0; i < 60; i++) shared += R"({"type": ["object", "string"], "allOf": [)";
    shared += "{}";
    for (int i = 0; i < 60; i++) shared += "]}";
    const std::string refused = failure_of(shared);
    // rfind with position 0 tests that the message starts with this text. The rest of the path,
    // which says where the reading was stopped, is left open.
    EXPECT_EQ(refused.rfind("JSON schema conversion failed:\nJSON schema error at #/type/", 0), 0u) << refused;
    EXPECT_NE(refused.find("its type lists expand the schema past 8 subschemas for each value it holds"),
              std::string::npos)
        << refused;
    // a list on every level whose branches read apart keeps converting
    std::string apart;
    // items concerns the array branch alone and the null branch has nothing below it, so the
    // levels add up instead of doubling, and 50 of them stay within the limits.
    for (int i = 0; i < 50; i++) apart += R"({"type": ["array", "null"], "items": )";
    apart += R"({"type": "integer"})";
    for (int i = 0; i < 50; i++) apart += "}";
    const grammar_engine nested(grammar_of(apart));
    ASSERT_TRUE(nested.ok()) << nested.error();
    EXPECT_TRUE(nested.accepts(std::string(50, '[') + "1" + std::string(50, ']')));
    // Null may stand at any level with a type list. Inside 49 brackets it takes the place of the
    // innermost array; inside 50 the place belongs to the integer.
    EXPECT_TRUE(nested.accepts(std::string(49, '[') + "null" + std::string(49, ']')));
    EXPECT_FALSE(nested.accepts(std::string(51, '[') + "1" + std::string(51, ']')));
    EXPECT_TRUE(nested.accepts("null"));
}

}  // namespace
