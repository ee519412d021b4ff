// Generated grammars against an outside reference: schema_cases.py has the
// jsonschema package mark instance texts valid or invalid, and each whole
// text goes through the grammar engine character by character.
#include "grammar_engine.h"
#include "json-schema-to-grammar.h"
#include "host-process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// A nonzero exit code drops whatever the script had written, so the caller needs only one check,
// for empty text.
std::string run_generator() {
    std::string out;
    const int rc = host_process::run("/usr/bin/python3", {VELOTUNE_SOURCE_DIR "/murel/common/tests/schema_cases.py"}, &out);
    return rc == 0 ? out : "";
}

TEST(SchemaGrammarTable, MatchesJsonschema) {
    const std::string text = run_generator();
    ASSERT_FALSE(text.empty()) << "schema_cases.py failed (python3-jsonschema comes with scripts/setup.sh)";
    const common_json cases = common_json::parse(text);
    // Without a floor on the count, an empty table would skip the loop and pass.
    ASSERT_GT(cases.size(), 50u);
    for (const common_json_item& c : cases) {
        const common_json& schema = c.value->at("schema");
        std::string grammar;
        try {
            grammar = json_schema_to_grammar_entry(schema);
        } catch (const std::exception& e) {
            // This failure doesn't end the test, so one run reports each schema the converter
            // throws on; a grammar the engine can't load stops the run below.
            ADD_FAILURE() << schema.dump() << ": " << e.what();
            continue;
        }
        const grammar_engine g(grammar);
        ASSERT_TRUE(g.ok()) << schema.dump() << "\n" << grammar << g.error();
        for (const common_json_item& inst : c.value->at("instances")) {
            const std::string t = inst.value->at("text").get_string();
            const bool valid = inst.value->at("valid").get_bool();
            const bool accepted = g.accepts(t);
            // An exact instance must match in both directions. With exact false, a valid text may
            // be refused: valid true and accepted false passes here, but would fail if exact were
            // true.
            if (inst.value->at("exact").get_bool()) {
                EXPECT_EQ(accepted, valid) << schema.dump() << "  instance " << t << "\n" << grammar;
            } else {
                // Only valid texts may be marked inexact.
                EXPECT_TRUE(valid);
            }
            if (accepted) {
                EXPECT_TRUE(valid) << schema.dump() << " accepts the invalid " << t << "\n" << grammar;
            }
        }
    }
}

}  // namespace
