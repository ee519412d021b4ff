// The JSON and Python value parsers against Python's own readers (json and
// ast.literal_eval) on a corpus from peg_value_cases.py, and their edge cases.
#include "common-json.h"
#include "host-process.h"
#include "peg-parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using B = common_peg_parser_builder;

// Runs the case script and returns what it printed. A non-zero exit gives an empty text, which the
// caller reports as a failure instead of parsing it. It needs Python at the path given here.
std::string run_corpus() {
    std::string out;
    const int rc =
        host_process::run("/usr/bin/python3", {VELOTUNE_SOURCE_DIR "/murel/common/tests/peg_value_cases.py"}, &out);
    return rc == 0 ? out : "";
}

// Whole-text parse with the value parser that make() picks.
struct whole {
    common_peg_arena arena;
    // Appends end(), so success means that the whole text was read; without it "1." could pass as
    // the number 1 with a rest. The arena is built once and used for many texts, with a new
    // context for each.
    explicit whole(const std::function<common_peg_parser(B&)>& make)
        : arena(build_peg_parser([&](B& b) { return make(b) + b.end(); })) {}
    common_peg_parse_status status(const std::string& text, int32_t flags = 0) const {
        common_peg_parse_context ctx(text, flags);
        return arena.parse(ctx).status;
    }
};

TEST(PegValues, AgainstPython) {
    const std::string text = run_corpus();
    ASSERT_FALSE(text.empty()) << "peg_value_cases.py failed";
    const common_json corpus = common_json::parse(text);
    const whole json([](B& b) { return b.json(); });
    for (const common_json_item& c : corpus.at("json")) {
        const std::string t = c.value->at(size_t(0)).get_string();
        // For JSON the two must agree in both directions: what Python refuses, the parser must
        // refuse too.
        EXPECT_EQ(json.status(t) == COMMON_PEG_PARSE_SUCCESS, c.value->at(size_t(1)).get_bool()) << t;
    }
    // Python reads more than the parser does (tuples, sets, trailing commas,
    // other escapes): what the parser takes, Python must take too
    const whole python([](B& b) { return b.python_value(); });
    size_t accepted = 0;
    for (const common_json_item& c : corpus.at("python")) {
        const std::string t = c.value->at(size_t(0)).get_string();
        if (python.status(t) == COMMON_PEG_PARSE_SUCCESS) {
            accepted++;
            EXPECT_TRUE(c.value->at(size_t(1)).get_bool()) << t;
        }
    }
    // The loop above checks accepted texts, so a parser that took nothing would pass it. This
    // minimum rules that out.
    EXPECT_GE(accepted, 10u);
}

TEST(PegValues, EdgeCases) {
    const whole json([](B& b) { return b.json(); });
    const whole python([](B& b) { return b.python_value(); });
    const whole number([](B& b) { return b.json_number(); });
    EXPECT_EQ(json.status("[1 , 2]"), COMMON_PEG_PARSE_SUCCESS);
    EXPECT_EQ(python.status("[1 , 2]"), COMMON_PEG_PARSE_FAIL);
    EXPECT_EQ(python.status("[1, 2]  "), COMMON_PEG_PARSE_SUCCESS);
    EXPECT_EQ(python.status("'it\\'s'"), COMMON_PEG_PARSE_SUCCESS);
    EXPECT_EQ(python.status("'say \\\"hi\\\"'"), COMMON_PEG_PARSE_FAIL);
    for (const char* bad : {"01", "1.", ".5", "+1", "1e"}) EXPECT_EQ(number.status(bad), COMMON_PEG_PARSE_FAIL) << bad;
    for (const char* good : {"-0", "0.0", "1E-7"}) EXPECT_EQ(number.status(good), COMMON_PEG_PARSE_SUCCESS) << good;
    // With partial input both could go on: "12" may get another digit and "1e" its exponent. As
    // complete input "1e" fails, as tested above.
    for (const char* more : {"12", "1e"}) {
        EXPECT_EQ(number.status(more, COMMON_PEG_PARSE_PARTIAL), COMMON_PEG_PARSE_NEED_MORE_INPUT) << more;
    }

    // Parses without end() and returns how far the match reached, or -1 if it did not succeed. It
    // shows where a value stops inside longer text: "12abc" gives 2.
    auto prefix_end = [](const std::function<common_peg_parser(B&)>& make, const std::string& text) {
        const common_peg_arena a = build_peg_parser(make);
        common_peg_parse_context ctx(text);
        const common_peg_parse_result r = a.parse(ctx);
        return r.status == COMMON_PEG_PARSE_SUCCESS ? static_cast<int64_t>(r.end) : -1;
    };
    EXPECT_EQ(prefix_end([](B& b) { return b.json_number(); }, "12abc"), 2);
    EXPECT_EQ(prefix_end([](B& b) { return b.json_bool(); }, "trueish"), 4);
    EXPECT_EQ(prefix_end([](B& b) { return b.json_member("name", b.json()); }, "\"name\" : 5"), 10);
    EXPECT_EQ(prefix_end([](B& b) { return b.json_member("name", b.json()); }, "\"name\":5"), 8);
    EXPECT_EQ(prefix_end([](B& b) { return b.marker(); }, "<tool_call>"), 11);
    EXPECT_EQ(prefix_end([](B& b) { return b.marker(); }, "[TOOL_CALLS]"), 12);
    // A marker opened by "<" runs to ">", so the "]" in between does not close it.
    EXPECT_EQ(prefix_end([](B& b) { return b.marker(); }, "<a]>"), 4);
    // raw line feeds and control characters are accepted, unknown escapes are not
    EXPECT_EQ(prefix_end([](B& b) { return b.json_string(); }, "\"a\nb\""), 5);
    EXPECT_EQ(prefix_end([](B& b) { return b.json_string(); }, "\"a\x01\""), 4);
    EXPECT_EQ(prefix_end([](B& b) { return b.json_string(); }, "\"\\x41\""), -1);

    // one rule per name and builder
    B b;
    // The rules of a value are registered on its first use; the second call reuses them by name
    // and adds a single reference node.
    const common_peg_parser j1 = b.json();
    const size_t after_first = b.arena().nodes.size();
    const common_peg_parser j2 = b.json();
    EXPECT_EQ(b.arena().nodes.size(), after_first + 1);  // just another reference
    EXPECT_EQ(b.arena().node(j1.id).text, b.arena().node(j2.id).text);
    const size_t rules = b.arena().rules.size();
    b.python_value();
    EXPECT_EQ(b.arena().rules.size(), rules + 8);  // json-number is shared
}

TEST(PegValues, Nesting) {
    const whole json([](B& b) { return b.json(); });
    // Depth counts values: 63 arrays and the number inside them make 64, and so do 64 arrays with
    // the innermost empty. A number inside 64 arrays makes 65 and throws.
    EXPECT_EQ(json.status(std::string(63, '[') + "1" + std::string(63, ']')), COMMON_PEG_PARSE_SUCCESS);
    EXPECT_EQ(json.status(std::string(64, '[') + std::string(64, ']')), COMMON_PEG_PARSE_SUCCESS);
    EXPECT_THROW(json.status(std::string(64, '[') + "1" + std::string(64, ']')), common_peg_recursion_error);
    EXPECT_THROW(json.status(std::string(50000, '[')), common_peg_recursion_error);
    // long flat documents
    std::string arr = "[";
    // The elements of one array lie side by side, so 100000 of them must add no depth.
    for (int i = 0; i < 100000; i++) arr += (i > 0 ? ", " : "") + std::to_string(i);
    arr += "]";
    EXPECT_EQ(json.status(arr), COMMON_PEG_PARSE_SUCCESS);
    EXPECT_EQ(json.status("\"" + std::string(1000000, 'x') + "\""), COMMON_PEG_PARSE_SUCCESS);
}

}  // namespace
