// The automatic analysis of chat templates: for each way of writing tool
// calls, reasoning and content, a small template written for the test and
// the markers the analysis must find in it; the steps on their own where the
// whole analysis cannot reach a case; the printout; and hostile templates
// that must end the analysis with an error instead of stalling it.
#include "autoparser/analysis.h"
#include "chat.h"
#include "chat_analysis_templates.h"
#include "common_test_util.h"
#include "jinja/jinja-lexer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace autoparser;

struct expected_markers {
    const char* name;
    const char* tmpl;
    reasoning_mode reasoning;
    const char* reasoning_start;
    const char* reasoning_end;
    content_mode content;
    const char* content_start;
    const char* content_end;
    tool_mode tools;
    const char* section_start;
    const char* section_end;
    const char* call_start;
    const char* call_end;
    const char* name_prefix;
    const char* name_suffix;
    const char* func_close;
    const char* arg_name_prefix;
    const char* arg_name_suffix;
    const char* arg_value_suffix;
};

TEST(ChatAnalysis, FindsTheMarkersOfEachFormat) {
    using namespace analysis_templates;
    const expected_markers cases[] = {
        {"json native", JSON_NATIVE, NONE, "", "", PLAIN, "", "", tool_mode::JSON_NATIVE, "", "", "<call>\n", "</call>",
         "", "", "", "", "", ""},
        {"json array", JSON_ARRAY, NONE, "", "", PLAIN, "", "", tool_mode::JSON_NATIVE, "<|calls|>", "", "", "", "", "",
         "", "", "", ""},
        {"tag with json", TAG_WITH_JSON, NONE, "", "", PLAIN, "", "", tool_mode::TAG_WITH_JSON, "<|calls|>",
         "<|/calls|>", "", "", "<fn=", ">", "</fn>", "", "", ""},
        {"tagged", TAGGED, NONE, "", "", PLAIN, "", "", tool_mode::TAG_WITH_TAGGED, "", "", "<call>\n", "</call>",
         "<fn=", ">", "</fn>\n", "<param=", ">\n", "\n</param>"},
        {"no tools", NO_TOOLS, NONE, "", "", PLAIN, "", "", tool_mode::NONE, "", "", "", "", "", "", "", "", "", ""},
        {"reasoning", REASONING, TAG_BASED, "<think>\n", "\n</think>\n\n", PLAIN, "", "", tool_mode::NONE, "", "", "",
         "", "", "", "", "", "", ""},
        {"tools-only reasoning", TOOLS_ONLY_REASONING, TOOLS_ONLY, "<think>", "</think>", PLAIN, "", "",
         tool_mode::JSON_NATIVE, "", "", "<call>\n", "</call>", "", "", "", "", "", ""},
        {"wrapped content", WRAPPED, NONE, "", "", ALWAYS_WRAPPED, "<answer>", "</answer>", tool_mode::NONE, "", "", "",
         "", "", "", "", "", "", ""},
    };
    for (const expected_markers& c : cases) {
        SCOPED_TRACE(c.name);
        common_chat_template t(c.tmpl, "", "");
        ASSERT_NE(t.get_analysis(), nullptr) << t.get_analysis_error();
        const autoparser::autoparser& a = *t.get_analysis();
        EXPECT_TRUE(a.analyzed);
        EXPECT_EQ(a.reasoning.mode, c.reasoning);
        EXPECT_EQ(a.reasoning.reasoning_start, c.reasoning_start);
        EXPECT_EQ(a.reasoning.reasoning_end, c.reasoning_end);
        EXPECT_EQ(a.content.mode, c.content);
        EXPECT_EQ(a.content.content_start, c.content_start);
        EXPECT_EQ(a.content.content_end, c.content_end);
        EXPECT_EQ(a.tools.format.mode, c.tools);
        EXPECT_EQ(a.tools.format.tool_section_start, c.section_start);
        EXPECT_EQ(a.tools.format.tool_section_end, c.section_end);
        EXPECT_EQ(a.tools.format.per_call_start, c.call_start);
        EXPECT_EQ(a.tools.format.per_call_end, c.call_end);
        EXPECT_EQ(a.tools.function.func_name_prefix, c.name_prefix);
        EXPECT_EQ(a.tools.function.func_name_suffix, c.name_suffix);
        EXPECT_EQ(a.tools.function.func_args_separator, "");
        EXPECT_EQ(a.tools.function.func_close, c.func_close);
        EXPECT_EQ(a.tools.arguments.arg_name_prefix, c.arg_name_prefix);
        EXPECT_EQ(a.tools.arguments.arg_name_suffix, c.arg_name_suffix);
        EXPECT_EQ(a.tools.arguments.arg_value_prefix, "");
        EXPECT_EQ(a.tools.arguments.arg_value_suffix, c.arg_value_suffix);
        EXPECT_EQ(a.tools.arguments.arg_separator, "");
        EXPECT_EQ(a.tools.arguments.args_start, "");
        EXPECT_EQ(a.tools.arguments.args_end, "");
        EXPECT_EQ(a.user_msg_start, "<|turn|>user");
        // The opener is the text before the content, wrapping marker included.
        EXPECT_EQ(a.assistant_msg_start, c.content == ALWAYS_WRAPPED ? "<|turn|>assistant<answer>" : "<|turn|>assistant");
    }
}

TEST(ChatAnalysis, JsonCallFields) {
    using namespace analysis_templates;
    common_chat_template native(JSON_NATIVE, "", "");
    const tool_format& f = native.get_analysis()->tools.format;
    EXPECT_EQ(f.name_field, "name");
    EXPECT_EQ(f.args_field, "arguments");
    EXPECT_EQ(f.id_field, "id");
    EXPECT_EQ(f.gen_id_field, "");
    EXPECT_EQ(f.parameter_order, (std::vector<std::string>{"name", "arguments", "id"}));
    EXPECT_FALSE(f.calls_in_array || f.name_is_key);

    common_chat_template array(JSON_ARRAY, "", "");
    EXPECT_TRUE(array.get_analysis()->tools.format.calls_in_array);
    EXPECT_EQ(array.get_analysis()->tools.format.parameter_order, (std::vector<std::string>{"name", "arguments"}));

    common_chat_template key(NAME_IS_KEY, "", "");
    const tool_format& k = key.get_analysis()->tools.format;
    EXPECT_EQ(k.mode, tool_mode::JSON_NATIVE);
    EXPECT_TRUE(k.name_is_key);
    EXPECT_EQ(k.name_field, "");
    EXPECT_EQ(k.args_field, "");
    EXPECT_EQ(k.per_call_start, "<call>");
}

TEST(ChatAnalysis, CallIdPositions) {
    using namespace analysis_templates;
    struct id_case {
        const char* tmpl;
        call_id_position pos;
    } cases[] = {{ID_BEFORE_NAME, call_id_position::PRE_FUNC_NAME},
                 {ID_BETWEEN, call_id_position::BETWEEN_FUNC_AND_ARGS},
                 {ID_AFTER_ARGS, call_id_position::POST_ARGS}};
    for (const id_case& c : cases) {
        common_chat_template t(c.tmpl, "", "");
        const analyze_tools& tools = t.get_analysis()->tools;
        EXPECT_EQ(tools.format.mode, tool_mode::TAG_WITH_JSON) << call_id_position_name(c.pos);
        EXPECT_EQ(tools.call_id_pos, c.pos);
        EXPECT_EQ(tools.call_id_prefix, "<id>") << call_id_position_name(c.pos);
        EXPECT_EQ(tools.call_id_suffix, "</id>") << call_id_position_name(c.pos);
        EXPECT_EQ(tools.format.per_call_end, "</call>");
        // The id's markers stay out of the name's.
        EXPECT_EQ(tools.function.func_name_prefix, "<fn=") << call_id_position_name(c.pos);
        EXPECT_EQ(tools.function.func_name_suffix, ">") << call_id_position_name(c.pos);
    }
    // Ids the template does not write leave the position unset.
    common_chat_template none(analysis_templates::TAG_WITH_JSON, "", "");
    EXPECT_EQ(none.get_analysis()->tools.call_id_pos, call_id_position::NONE);
    EXPECT_EQ(none.get_analysis()->tools.call_id_prefix, "");
}

TEST(ChatAnalysis, GroupOrPerCallMarkers) {
    using namespace analysis_templates;
    // A closing marker written once after all calls closes the group.
    common_chat_template group(GROUP_CLOSE, "", "");
    const tool_format& g = group.get_analysis()->tools.format;
    EXPECT_EQ(g.mode, tool_mode::TAG_WITH_JSON);
    EXPECT_EQ(g.tool_section_start, "<tools>");
    EXPECT_EQ(g.per_call_start, "<call>");
    EXPECT_EQ(g.per_call_end, "");
    EXPECT_EQ(g.tool_section_end, "</end></tools>");  // the section's own end still follows
    // One written after each call stays a per-call marker.
    common_chat_template each(CALLS_IN_SECTION, "", "");
    const tool_format& e = each.get_analysis()->tools.format;
    EXPECT_EQ(e.tool_section_start, "<tools>");
    EXPECT_EQ(e.per_call_start, "<call>");
    EXPECT_EQ(e.per_call_end, "</call>");
    EXPECT_EQ(e.tool_section_end, "</tools>");
}

TEST(ChatAnalysis, NameAndValueMarkerPairs) {
    // The renderings differ from the name on: the name prefix is the head's
    // last marker, the suffix runs through the marker after the name.
    common_chat_template t(analysis_templates::KEY_VALUE_ARGS, "", "");
    const analyze_tools& tools = t.get_analysis()->tools;
    EXPECT_EQ(tools.format.mode, tool_mode::TAG_WITH_TAGGED);
    EXPECT_EQ(tools.arguments.arg_name_prefix, "<key>");
    EXPECT_EQ(tools.arguments.arg_name_suffix, "</key>\n");
    EXPECT_EQ(tools.arguments.arg_value_prefix, "<val>");
    EXPECT_EQ(tools.arguments.arg_value_suffix, "</val>");
    EXPECT_EQ(tools.function.func_close, "</fn>\n");
}

TEST(ChatAnalysis, ThinkingSwitchAndTurnOpeners) {
    using namespace analysis_templates;
    // Thinking on appends the opening marker to the generation prompt.
    common_chat_template opens(THINK_OPENS_PROMPT, "", "");
    EXPECT_EQ(opens.get_analysis()->reasoning.mode, TAG_BASED);
    EXPECT_EQ(opens.get_analysis()->reasoning.reasoning_start, "<think>");
    EXPECT_EQ(opens.get_analysis()->reasoning.reasoning_end, "");
    // Thinking off closes an empty block after the shared opening marker.
    common_chat_template closes(THINK_OFF_CLOSES, "", "");
    EXPECT_EQ(closes.get_analysis()->reasoning.reasoning_start, "<think>");
    EXPECT_EQ(closes.get_analysis()->reasoning.reasoning_end, "</think>");
    // A template refusing the empty conversation: the second try finds the
    // user opener, skipping the end marker of the turn before.
    common_chat_template refuses(REFUSES_EMPTY, "", "");
    EXPECT_EQ(refuses.get_analysis()->user_msg_start, "<|im_start|>user");
    EXPECT_EQ(refuses.get_analysis()->assistant_msg_start, "<|im_start|>assistant");
    // A template that always fails still completes the analysis, with defaults.
    common_chat_template fails(ALWAYS_FAILS, "", "");
    ASSERT_NE(fails.get_analysis(), nullptr);
    EXPECT_TRUE(fails.get_analysis()->analyzed);
    EXPECT_EQ(fails.get_analysis()->user_msg_start, "");
    EXPECT_EQ(fails.get_analysis()->tools.format.mode, tool_mode::NONE);
}

TEST(ChatAnalysis, StepsOnTheirOwn) {
    // A template that renders no call: the call text is empty and nothing changes.
    common_chat_template ignores("{% for m in messages %}{{ m.content }}|{% endfor %}", "", "");
    analyze_tools t;
    t.tmpl = &ignores;
    t.analyze_tool_calls(analyze_reasoning(), true);
    EXPECT_EQ(t.format.mode, tool_mode::NONE);

    // The function markers stay when the names do not both occur.
    t.function.func_name_prefix = "kept";
    t.extract_function_markers();
    EXPECT_EQ(t.function.func_name_prefix, "kept");

    // Classification of a call text on its own.
    analyze_tools c;
    c.classify_tool_calls("<x>{\"k\": \"AA_ARG_FST_AA\"}", FUN_FIRST(), ARG_FIRST(), analyze_reasoning(), false);
    EXPECT_EQ(c.format.mode, tool_mode::TAG_WITH_JSON);
    analyze_tools tagged;
    tagged.classify_tool_calls("<x>FFF_FIRST_FUN_F</x>", FUN_FIRST(), ARG_FIRST(), analyze_reasoning(), false);
    EXPECT_EQ(tagged.format.mode, tool_mode::TAG_WITH_TAGGED);
    analyze_tools empty;
    empty.classify_tool_calls("", FUN_FIRST(), ARG_FIRST(), analyze_reasoning(), false);
    EXPECT_EQ(empty.format.mode, tool_mode::NONE);
}

TEST(ChatAnalysis, JsonNativeCallText) {
    analyze_reasoning r;
    r.reasoning_start = "<think>";
    r.reasoning_end = "</think>";
    analyze_tools a;
    a.classify_tool_calls(
        "<think></think> <tc>\n[ {\"name\": \"FFF_FIRST_FUN_F\", \"arguments\": {\"AA_ARG_FST_AA\": \"XXXX\"}, "
        "\"id\": \"call00001\", \"call_id\": 7} ]\n</tc> ",
        FUN_FIRST(), ARG_FIRST(), r, false);
    EXPECT_EQ(a.format.mode, tool_mode::JSON_NATIVE);
    EXPECT_TRUE(a.format.calls_in_array);
    // The reasoning markers and the brackets belong to no section marker.
    EXPECT_EQ(a.format.tool_section_start, "<tc>\n");
    EXPECT_EQ(a.format.tool_section_end, "</tc>");
    EXPECT_EQ(a.format.id_field, "id");
    EXPECT_EQ(a.format.gen_id_field, "call_id");
    EXPECT_EQ(a.format.parameter_order, (std::vector<std::string>{"name", "arguments", "id", "call_id"}));

    // Members nested under a key that holds no arguments.
    analyze_tools n;
    n.analyze_json_native_calls("{\"function\": {\"name\": \"FFF_FIRST_FUN_F\"}, \"parameters\": {\"AA_ARG_FST_AA\": 1}}",
                                FUN_FIRST(), ARG_FIRST());
    EXPECT_EQ(n.format.function_field, "function");
    EXPECT_EQ(n.format.name_field, "function.name");
    EXPECT_EQ(n.format.args_field, "parameters");

    // No object, or no valid one, ends the analysis.
    analyze_tools bad;
    EXPECT_ANY_THROW(bad.analyze_json_native_calls("no object here", FUN_FIRST(), ARG_FIRST()));
    EXPECT_THROW(bad.analyze_json_native_calls("{\"name\": \"x\",}", FUN_FIRST(), ARG_FIRST()), common_json_error);
}

TEST(ChatAnalysis, PrintoutAndPhases) {
    const std::string bold = "\x1b[1m\x1b[38;5;";
    {
        commontest::log_capture log(5);
        common_chat_template t(analysis_templates::TAGGED, "", "");
        EXPECT_TRUE(log.has(bold + "126m=== Starting differential analysis ===\n\x1b[0m"));
        EXPECT_TRUE(log.has(bold + "214mPhase 1: Reasoning analysis\n\x1b[0m"));
        EXPECT_TRUE(log.has(bold + "214mPhase 3b: Argument analysis\n\x1b[0m"));
        EXPECT_TRUE(log.has("tool_mode: TAG_WITH_TAGGED\n"));
        EXPECT_TRUE(log.has("arg_name_prefix: '<param='\n"));
        EXPECT_TRUE(log.has("call_id_pos: 'NONE'\n"));
        EXPECT_TRUE(log.has(bold + "126m=== Differential analysis complete ===\n\x1b[0m"));
        EXPECT_FALSE(log.has("[Patch: "));
        // Markers found twice (the ">" after names of functions and arguments) are kept once.
        EXPECT_EQ(t.get_analysis()->preserved_tokens,
                  (std::vector<std::string>{"<call>", "</call>", "<fn=", ">", "</fn>", "<param=", "</param>"}));
    }
    {
        commontest::log_capture log(5);
        common_chat_template t(analysis_templates::NO_TOOLS, "", "");
        EXPECT_TRUE(log.has("Phase 2: Content analysis"));
        EXPECT_FALSE(log.has("Phase 3"));
        EXPECT_EQ(t.get_analysis()->tools.tmpl, nullptr);
    }
    {
        // Below the debug threshold the analysis writes nothing.
        commontest::log_capture log(4);
        common_chat_template t(analysis_templates::TAGGED, "", "");
        EXPECT_FALSE(log.has("differential analysis"));
        EXPECT_FALSE(log.has("tool_mode"));
    }
}

TEST(ChatAnalysis, HostileTemplatesEndWithAnError) {
    // Each would stall start-up for minutes with only the per-render limits;
    // the budget of the analysis ends them with an error, whatever the speed
    // of the machine.
    const std::string flood = "{{ '<' * 40000 }}>x";
    struct hostile_case {
        std::string tmpl;
        const char* error;
    } cases[] = {
        // endless loops in every render
        {"{% for i in range(900000) %}{% for j in range(900000) %}{{ m }}{% endfor %}{% endfor %}",
         "template analysis stopped"},
        // slowly growing work in every render
        {"{% for i in range(1000) %}{% for j in range(1000) %}{% set x = j %}{% endfor %}{% endfor %}",
         "template analysis stopped"},
        // renders that make the probe parsers search a text for ever
        {flood + "{% for m in messages %}{{ m.reasoning_content or '' }}{{ m.content }}{% endfor %}",
         "parse ran out of its work budget"},
    };
    for (const hostile_case& c : cases) {
        common_chat_template t(c.tmpl, "", "");
        EXPECT_EQ(t.get_analysis(), nullptr) << c.tmpl;
        EXPECT_NE(t.get_analysis_error().find(c.error), std::string::npos) << t.get_analysis_error();
    }
}

TEST(ChatAnalysis, BudgetsBoundTheirWork) {
    // One budget shared by all capability probes: once spent, it stays spent.
    jinja::lexer lx;
    const jinja::program prog = jinja::jinja_parse_program(
        jinja_lexer_tokenize(lx, "{% for i in range(5000) %}{{ messages[0].content }}{% endfor %}"));
    auto shared = std::make_shared<jinja::render_budget>();
    shared->max_steps = 20000;
    jinja::run_capability_checks(prog, shared);
    EXPECT_TRUE(shared->exhausted());
    EXPECT_LE(shared->steps, shared->max_steps + 10000);  // one range() call past the limit at most

    // range() charges the items it makes and refuses too many before making any.
    common_chat_template t("{% set x = range(5000) %}ok", "", "");
    auto small = std::make_shared<jinja::render_budget>();
    small->max_steps = 1000;
    chat_template_params p;
    EXPECT_THROW(chat_template_render(t, p, nullptr, nullptr, nullptr, small), std::exception);
    EXPECT_EQ(chat_parts_join(chat_template_render(t, p)), "ok");
    common_chat_template huge("{% set x = range(-9223372036854775807, 9223372036854775807) %}ok", "", "");
    EXPECT_THROW(chat_template_render(huge, p), std::exception);

    // A parse spends the work counter and stops when it runs out, the same
    // parse succeeding with enough of it.
    const common_peg_arena arena = build_chat_peg_parser(
        [](common_chat_peg_builder& b) { return b.tag("m", b.marker()) + b.end(); });
    const std::string text = std::string(300, '<') + ">y<a>";
    int64_t little = 1000;
    EXPECT_THROW(chat_peg_parse(arena, text, &little), common_peg_work_exceeded);
    int64_t plenty = 10000000;
    const chat_peg_parse_result r = chat_peg_parse(arena, text, &plenty);
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.tags.at("m"), "<a>");
    EXPECT_LT(plenty, 10000000);
}

}  // namespace
