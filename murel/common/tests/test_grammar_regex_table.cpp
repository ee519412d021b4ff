// Grammars whose rules repeat groups that may match nothing, against an
// outside reference: grammar_regex_cases.py has Python's re.fullmatch mark
// each text, and each whole text goes through the grammar engine character by
// character. Hand-written grammars and string-schema patterns alike; those
// that would grow the parse stacks without end, or that reach themselves
// behind a rule with an empty alternative, must be refused.
#include "grammar_engine.h"
#include "json-schema-to-grammar.h"
#include "host-process.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string run_generator() {
    std::string out;
    const int rc =
        host_process::run("/usr/bin/python3", {VELOTUNE_SOURCE_DIR "/murel/common/tests/grammar_regex_cases.py"}, &out);
    return rc == 0 ? out : "";
}

TEST(GrammarRegexTable, LoadsAndMatchesAsPythonRe) {
    const std::string text = run_generator();
    ASSERT_FALSE(text.empty()) << "grammar_regex_cases.py failed";
    const common_json cases = common_json::parse(text);
    ASSERT_FALSE(cases.empty());
    for (const common_json_item& c : cases) {
        const common_json& row = *c.value;
        const bool is_schema = row.contains("pattern");
        std::string grammar;
        if (is_schema) {
            common_json schema = common_json::parse("{\"type\": \"string\"}");
            schema["pattern"] = row.at("pattern");
            try {
                grammar = json_schema_to_grammar_entry(schema);
            } catch (const std::exception& e) {
                ADD_FAILURE() << schema.dump() << ": " << e.what();
                continue;
            }
        } else {
            grammar = row.at("obnf").get_string();
        }
        const std::string name = is_schema ? row.at("pattern").get_string() : grammar;
        const grammar_engine g(grammar);
        if (!row.at("loads").get_bool()) {
            EXPECT_FALSE(g.ok()) << name << " loads";
            EXPECT_NE(g.error().find("left recursion detected"), std::string::npos) << name << ": " << g.error();
            continue;
        }
        if (!g.ok()) {
            ADD_FAILURE() << name << " is refused\n" << grammar << "\n" << g.error();
            continue;
        }
        for (const common_json_item& t : row.at("texts")) {
            const std::string s = t.value->at("text").get_string();
            const std::string input = is_schema ? "\"" + s + "\"" : s;
            const bool match = t.value->at("match").get_bool();
            EXPECT_EQ(g.accepts(input), match) << name << " on '" << s << "'";
            // The whole text as one long piece: apply admits what accept takes,
            // a match among it.
            bool admitted = false;
            try {
                admitted = g.admits_as_one_piece(input);
            } catch (const std::exception& e) {
                ADD_FAILURE() << name << " on '" << s << "' as one piece: " << e.what();
                continue;
            }
            EXPECT_EQ(admitted, g.takes_as_one_piece(input)) << name << " on '" << s << "' as one piece";
            if (match) {
                EXPECT_TRUE(admitted) << name << " on '" << s << "' as one piece";
            }
        }
    }
}

}  // namespace
