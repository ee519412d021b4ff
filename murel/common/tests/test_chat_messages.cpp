// Chat text and tool helpers, messages and their JSON form, the analysis
// record's printout, the probe values and handler detection.
#include "chat-autoparser.h"
#include "chat-handler-detect.h"
#include "chat.h"
#include "common_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

common_json J(const std::string& s) { return common_json::parse(s); }

// The search runs from the last part backwards and passes over input parts. "tail" has no marker
// and the middle part is input, so the marker in the first part is replaced. Text that came in
// with the request must never be rewritten, even when it looks like a marker.
TEST(ChatText, ReplaceLastSkipsInputParts) {
    std::vector<chat_text_part> parts = {{"a<|return|>b", false}, {"<|return|>", true}, {"tail", false}};
    chat_parts_replace_last(parts, "<|return|>", "<|end|>");
    EXPECT_EQ(parts[0].text, "a<|end|>b");
    EXPECT_EQ(parts[1].text, "<|return|>");

    // With nothing but input parts there is no candidate, and the call changes nothing.
    std::vector<chat_text_part> only_input = {{"x<|return|>", true}};
    chat_parts_replace_last(only_input, "<|return|>", "<|end|>");
    EXPECT_EQ(only_input[0].text, "x<|return|>");

    std::vector<chat_text_part> two = {{"ab", false}, {"cd", false}};
    EXPECT_EQ(chat_parts_join(two), "abcd");
    EXPECT_EQ(chat_parts_join({}), "");
    chat_parts_replace_last(two, "", "!");  // an empty needle matches at the end
    EXPECT_EQ(two[1].text, "cd!");
}

TEST(ChatText, Trim) {
    EXPECT_EQ(trim_whitespace(" \t\r\n "), "");
    EXPECT_EQ(trim_whitespace("\n a b \t"), "a b");
    EXPECT_EQ(trim_whitespace("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // no-break space is not ASCII space
    EXPECT_EQ(trim_leading_whitespace("  a "), "a ");
    EXPECT_EQ(trim_leading_whitespace("   "), "");
}

// Neighbouring texts are separated by a line feed, but a media marker joins directly to the text
// on both sides. Parts of other types, such as the bare image, add neither text nor a separator.
TEST(ChatText, ContentPartsJoin) {
    EXPECT_EQ(chat_content_parts_text(J(R"([{"type":"text","text":"a"},{"type":"media_marker","text":"M"},{"type":"text","text":"b"}])")),
              "aMb");
    EXPECT_EQ(chat_content_parts_text(J(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])")), "a\nb");
    EXPECT_EQ(chat_content_parts_text(J(R"([{"type":"media_marker","text":"M"},{"type":"image"},{"type":"text","text":"b"}])")),
              "Mb");
}

TEST(ChatText, DateContextAndLocalTime) {
    const common_json d = chat_template_date_context();
    ASSERT_TRUE(d.is_object());
    // Position 1 is directly after the opening brace of the dump, so this pins the member order.
    EXPECT_EQ(d.dump().find("\"datetime\""), 1u);  // first member
    // The values depend on the day the test runs, so the length is checked instead of the text.
    EXPECT_EQ(d.at("datetime").get_string().size(), 11u);
    EXPECT_EQ(d.at("date_string").get_string().size(), 11u);
    commontest::env_guard tz("TZ", "UTC");
    // The C library reads TZ again at this call; without it the zone set before might not take
    // effect.
    tzset();
    // 1970 has 365 days, so 86400 * 365 seconds after the epoch is midnight at the start of 1971
    // in UTC.
    EXPECT_EQ(format_local_time(std::chrono::system_clock::from_time_t(86400 * 365), "%Y-%m-%d %H"), "1971-01-01 00");
}

TEST(ChatTools, AllowedToolWalk) {
    const common_json tools = J(R"([{"function":{"name":"a"}},{"function":{"name":"b"}},{"function":{"name":"c"}}])");
    // Writes each visited tool as its index and name, so one string shows which tools were
    // visited, in what order and with which index.
    auto walk = [&](chat_tool_filter f) {
        std::string seen;
        chat_foreach_allowed_tool(tools, f, [&](int64_t i, const common_json& t) {
            seen += std::to_string(i) + t.at("function").at("name").get_string();
        });
        return seen;
    };
    // An empty name list places no restriction on the tools.
    EXPECT_EQ(walk({}), "0a1b2c");
    // The order is that of the declarations, not of the filter's list, and skipping "b" leaves the
    // index of "c" at 2.
    EXPECT_EQ(walk({CHAT_TOOL_CHOICE_REQUIRED, {"c", "a"}}), "0a2c");
    // The choice "none" wins over the name list, even when a listed tool exists.
    EXPECT_EQ(walk({CHAT_TOOL_CHOICE_NONE, {"a"}}), "");
    EXPECT_EQ(walk({CHAT_TOOL_CHOICE_NONE, {}}), "");
    // Malformed declarations are outside input: a JSON error, not a crash.
    EXPECT_THROW(chat_foreach_allowed_tool(J(R"([{"type":"function"}])"), {}, [](int64_t, const common_json&) {}),
                 common_json_error);
    EXPECT_THROW(chat_foreach_allowed_tool(J(R"([{"function":{"name":3}}])"), {}, [](int64_t, const common_json&) {}),
                 common_json_error);
}

// Empty, absent and null parameters all become the same object schema without properties. A schema
// that is already given comes back unchanged, down to the empty schema of "a".
TEST(ChatTools, NormalizeParameters) {
    const std::string empty_schema = R"({"type":"object","properties":{}})";
    EXPECT_EQ(normalize_tool_parameters(J(R"({"name":"f","parameters":{}})")).dump(), empty_schema);
    EXPECT_EQ(normalize_tool_parameters(J(R"({"name":"f"})")).dump(), empty_schema);
    EXPECT_EQ(normalize_tool_parameters(J(R"({"parameters":null})")).dump(), empty_schema);
    const std::string given = R"({"type":"object","properties":{"a":{}}})";
    EXPECT_EQ(normalize_tool_parameters(J(R"({"parameters":)" + given + "}")).dump(), given);
}

TEST(ChatMsg, ToJson) {
    common_chat_msg plain;
    plain.role = "user";
    plain.content = "hi";
    EXPECT_EQ(plain.to_json().dump(), R"({"role":"user","content":"hi"})");
    common_chat_msg bare;
    bare.role = "assistant";
    // The content member is written even when empty, while the other empty fields are left out.
    EXPECT_EQ(bare.to_json().dump(), R"({"role":"assistant","content":""})");

    common_chat_msg parts;
    parts.role = "user";
    // The three values are type, text and name. A tool reference is written with its name, the
    // text parts with their text.
    parts.content_parts = {{"text", "a", ""}, {"tool_reference", "", "lookup"}, {"text", "b", ""}};
    EXPECT_EQ(parts.to_json().dump(),
              R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"tool_reference","name":"lookup"},{"type":"text","text":"b"}]})");
    // The argument asks for one string in place of the array. The tool reference has no text and
    // leaves no extra line feed behind.
    EXPECT_EQ(parts.to_json(true).at("content").get_string(), "a\nb");
    EXPECT_EQ(parts.content_text("\n"), "a\nb");

    // A media marker forces the joined form, with no line feed around it.
    common_chat_msg media;
    media.role = "user";
    // The result is a string although none was asked for. The image part vanishes, and "a", "<m>"
    // and "b" are joined without separators.
    media.content_parts = {{"image", "", ""}, {"text", "a", ""}, {"media_marker", "<m>", ""}, {"text", "b", ""}};
    EXPECT_EQ(media.to_json().at("content").get_string(), "a<m>b");

    common_chat_msg calls;
    calls.role = "assistant";
    calls.reasoning_content = "think";
    // The values are name, arguments and id. The arguments are written as a JSON string, hence the
    // escaped quotes, and the empty id of the first call is left out.
    calls.tool_calls = {{"f", R"({"x":1})", ""}, {"g", "{}", "id7"}};
    EXPECT_EQ(calls.to_json().dump(),
              R"({"role":"assistant","content":"","reasoning_content":"think","tool_calls":[)"
              R"({"type":"function","function":{"name":"f","arguments":"{\"x\":1}"}},)"
              R"({"type":"function","function":{"name":"g","arguments":"{}"},"id":"id7"}]})");

    common_chat_msg tool;
    tool.role = "tool";
    tool.content = "42";
    tool.tool_name = "f";
    tool.tool_call_id = "id7";
    EXPECT_EQ(tool.to_json().dump(), R"({"role":"tool","content":"42","name":"f","tool_call_id":"id7"})");

    // Plain content and content parts exclude each other. Both functions that read them refuse
    // such a message instead of picking one.
    common_chat_msg both;
    both.content = "x";
    both.content_parts = {{"text", "y", ""}};
    EXPECT_THROW(both.to_json(), std::runtime_error);
    EXPECT_THROW(both.content_text(""), std::runtime_error);
}

// Parsing and writing must give back an equal value. This holds for input already in the writer's
// form, so the assistant message spells out its empty content and passes its arguments as a
// string.
TEST(ChatMsg, JsonRoundTripAndBadInput) {
    const common_json in = J(R"([
        {"role":"system","content":"be brief"},
        {"role":"user","content":[{"type":"text","text":"hi"},{"type":"tool_reference","name":"f"}]},
        {"role":"assistant","content":"","reasoning_content":"r","tool_calls":[
            {"type":"function","function":{"name":"f","arguments":"{\"a\":1}"},"id":"c1"}]},
        {"role":"tool","content":"ok","name":"f","tool_call_id":"c1"}])");
    const std::vector<common_chat_msg> msgs = common_chat_msgs_parse_json(in);
    ASSERT_EQ(msgs.size(), 4u);
    common_json back = common_json::array();
    for (const auto& m : msgs) back.push_back(m.to_json());
    EXPECT_EQ(back, in);

    // Object arguments are taken as their JSON text.
    const auto obj_args = common_chat_msgs_parse_json(
        J(R"([{"role":"assistant","tool_calls":[{"function":{"name":"f","arguments":{"a":[1]}}}]}])"));
    EXPECT_EQ(obj_args[0].tool_calls[0].arguments, R"({"a":[1]})");

    // Each input breaks one rule: the list is not an array, a message is not an object, a role or
    // function name is absent, or a member has the wrong type. Callers get the same exception type
    // for all of them, not the JSON library's own error.
    for (const char* bad : {R"({"role":"user"})", R"([3])", R"([{"content":"x"}])", R"([{"role":"user","content":5}])",
                            R"([{"role":"user","content":[1]}])", R"([{"role":"user","content":[{"type":1}]}])",
                            R"([{"role":"assistant","tool_calls":{}}])",
                            R"([{"role":"assistant","tool_calls":[{"function":"f"}]}])",
                            R"([{"role":"assistant","tool_calls":[{"function":{"arguments":"{}"}}]}])",
                            R"([{"role":"tool","content":"x","tool_call_id":7}])"}) {
        EXPECT_THROW(common_chat_msgs_parse_json(J(bad)), std::invalid_argument) << bad;
    }
}

TEST(ChatMsg, AdaptContentToCaps) {
    // One message each with string content, typed content and no content at all.
    const common_json mixed = J(R"([{"role":"user","content":"s"},{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},{"role":"assistant"}])");
    jinja::caps both;
    both.supports_string_content = true;
    both.supports_typed_content = true;
    // A template that takes both forms gets the messages untouched.
    EXPECT_EQ(adapt_content_to_caps(both, mixed), mixed);

    jinja::caps str_only;  // the defaults: string content only
    // The typed parts are joined with a line feed, and the message without content does not gain
    // an empty one.
    EXPECT_EQ(adapt_content_to_caps(str_only, mixed).dump(),
              R"([{"role":"user","content":"s"},{"role":"user","content":"a\nb"},{"role":"assistant"}])");

    jinja::caps typed_only;
    typed_only.supports_string_content = false;
    typed_only.supports_typed_content = true;
    // The reverse direction wraps the string in a single text part.
    EXPECT_EQ(adapt_content_to_caps(typed_only, mixed).at(size_t(0)).dump(),
              R"({"role":"user","content":[{"type":"text","text":"s"}]})");
    // A value that is not an array is handed back as it is.
    EXPECT_EQ(adapt_content_to_caps(typed_only, J("{}")), J("{}"));
}

TEST(ChatMsg, ExtrasMerge) {
    common_chat_msg m;
    m.role = "assistant";
    m.tool_calls = {{"f", "{}", "c1"}};
    // At the top level the message's own fields win, so "role" is ignored and "channel" added. The
    // tool call extras are matched to the calls by position and do overwrite: the name "f" becomes
    // "g", "strict" and "index" are added, and the arguments and id stay. The second entry has no
    // call to go with and is dropped.
    m.extra_json = R"({"role":"ignored","channel":"final","__tool_call_extras":[{"function":{"strict":true,"name":"g"},"index":0},{"surplus":1}]})";
    const common_json out = messages_to_json_with_extras({m}, jinja::caps());
    const common_json& msg = out.at(size_t(0));
    EXPECT_EQ(msg.at("role").get_string(), "assistant");
    EXPECT_EQ(msg.at("channel").get_string(), "final");
    EXPECT_EQ(msg.at("tool_calls").dump(),
              R"([{"type":"function","function":{"name":"g","arguments":"{}","strict":true},"id":"c1","index":0}])");

    common_chat_msg media;
    media.role = "user";
    media.content_parts = {{"media_marker", "<img>", ""}, {"text", "what", ""}};
    jinja::caps typed;
    typed.supports_string_content = false;
    typed.supports_typed_content = true;
    // For a template with typed content alone, the marker turns into a text part of its own
    // instead of being joined with the text.
    EXPECT_EQ(messages_to_json_with_extras({media}, typed).at(size_t(0)).at("content").dump(),
              R"([{"type":"text","text":"<img>"},{"type":"text","text":"what"}])");

    common_chat_msg broken;
    broken.role = "user";
    // Extra JSON that does not parse is reported to the caller, not dropped.
    broken.extra_json = "{oops";
    EXPECT_THROW(messages_to_json_with_extras({broken}, jinja::caps()), common_json_error);
}

TEST(ChatMsg, JsonPreparationSteps) {
    // The first assistant message has calls but no content, and gets an empty string. The second
    // has an empty call list, so its null content stays. Arguments given as a string are parsed
    // into an object; those that are an object already are left alone.
    common_json msgs = J(R"([{"role":"developer","content":"sys"},{"role":"assistant","tool_calls":[{"function":{"name":"f","arguments":"{\"a\":1}"}},{"function":{"name":"g","arguments":{"b":2}}}]},{"role":"assistant","content":null,"tool_calls":[]}])");
    map_developer_role_to_system(msgs);
    fill_empty_tool_call_content(msgs);
    parse_tool_call_arguments(msgs);
    EXPECT_EQ(msgs.dump(),
              R"([{"role":"system","content":"sys"},{"role":"assistant","tool_calls":[{"function":{"name":"f","arguments":{"a":1}}},{"function":{"name":"g","arguments":{"b":2}}}],"content":""},{"role":"assistant","content":null,"tool_calls":[]}])");

    common_json bad = J(R"([{"role":"assistant","tool_calls":[{"function":{"name":"f","arguments":"{"}}]}])");
    // A try block is used because the text of the message matters too, not just the exception
    // type.
    try {
        parse_tool_call_arguments(bad);
        FAIL();
    } catch (const std::runtime_error& e) {
        // rfind with position 0 can match just at the start, which makes this a prefix test.
        // Whatever detail follows the prefix is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to parse tool call arguments as JSON: ", 0), 0u);
    }

    // The system text goes in front of the next message's content with a line feed between, and
    // the system message is removed.
    common_json two = J(R"([{"role":"system","content":"S"},{"role":"user","content":"U"}])");
    merge_system_prompt(two);
    EXPECT_EQ(two.dump(), R"([{"role":"user","content":"S\nU"}])");
    // With no message after it, the system text is lost and the list ends up empty.
    common_json lone = J(R"([{"role":"system","content":"S"}])");
    merge_system_prompt(lone);
    EXPECT_EQ(lone.dump(), "[]");
    // Merging needs string content, so a typed system message is an error even when its list is
    // empty.
    common_json typed = J(R"([{"role":"system","content":[]},{"role":"user","content":"U"}])");
    EXPECT_THROW(merge_system_prompt(typed), common_json_error);

    // Outer whitespace is removed from the content, the reasoning and the text parts. Media
    // markers and the names in tool calls must keep theirs.
    std::vector<common_chat_msg> t(1);
    t[0].content = "  c \n";
    t[0].reasoning_content = "\tr ";
    t[0].content_parts = {{"text", " x ", ""}, {"media_marker", " m ", ""}};
    t[0].tool_calls = {{" f ", " {} ", ""}};
    trim_messages(t);
    EXPECT_EQ(t[0].content, "c");
    EXPECT_EQ(t[0].reasoning_content, "r");
    EXPECT_EQ(t[0].content_parts[0].text, "x");
    EXPECT_EQ(t[0].content_parts[1].text, " m ");
    EXPECT_EQ(t[0].tool_calls[0].name, " f ");
}

TEST(Autoparser, DescribeFreshAndFilled) {
    autoparser::autoparser a;
    const std::vector<std::string> lines = autoparser::describe(a);
    // The checks below address lines by position, so adding or moving a line in the printout means
    // renumbering them. The size is asserted first to keep the indexes in range.
    ASSERT_EQ(lines.size(), 35u);
    EXPECT_EQ(lines[0], "\n--- Reasoning & Content Structure ---\n");
    EXPECT_EQ(lines[3], "reasoning_mode: NONE\n");
    EXPECT_EQ(lines[6], "content_mode: PLAIN\n");
    EXPECT_EQ(lines[10], "tool_mode: NONE\n");
    EXPECT_EQ(lines[11], "supports_tools: true\n");
    EXPECT_EQ(lines[23], "call_id_pos: 'NONE'\n");
    EXPECT_EQ(lines[30], "name_field: 'name'\n");
    EXPECT_EQ(lines[31], "args_field: 'arguments'\n");
    EXPECT_EQ(lines[32], "id_field: ''\n");
    EXPECT_EQ(lines[34], "parameter_order: ''\n");

    a.tools.format.parameter_order = {"name", "arguments"};
    a.reasoning.mode = autoparser::TAG_BASED;
    a.reasoning.reasoning_start = "<think>";
    // A value the printout has no name for must give a readable word instead of failing.
    a.tools.call_id_pos = static_cast<autoparser::call_id_position>(9);
    const std::vector<std::string> filled = autoparser::describe(a);
    EXPECT_EQ(filled[34], "parameter_order: 'name, arguments'\n");
    EXPECT_EQ(filled[3], "reasoning_mode: TAG_BASED\n");
    EXPECT_EQ(filled[4], "reasoning_start: '<think>'\n");
    EXPECT_EQ(filled[23], "call_id_pos: 'UNKNOWN'\n");

    // Capturing at level 4 must miss the description; the next test sees it at level 5.
    commontest::log_capture quiet(4);
    autoparser::log_description(a);
    EXPECT_FALSE(quiet.has("Tool Call Structure"));
}

TEST(Autoparser, LogsOnlyAtDebugVerbosity) {
    commontest::log_capture log(5);
    autoparser::log_description(autoparser::autoparser());
    EXPECT_TRUE(log.has("--- Tool Call Structure ---"));
    EXPECT_TRUE(log.has("gen_id_field: ''"));
}

// Wrapping needs the mode ALWAYS_WRAPPED and a complete pair of markers. The start marker alone is
// not enough, and with the other mode even the full pair does not count.
TEST(Autoparser, ContentWrapping) {
    autoparser::analyze_content c;
    c.mode = autoparser::ALWAYS_WRAPPED;
    c.content_start = "<answer>";
    EXPECT_FALSE(c.is_wrapped());
    c.content_end = "</answer>";
    EXPECT_TRUE(c.is_wrapped());
    c.mode = autoparser::WRAPPED_WITH_REASONING;
    EXPECT_FALSE(c.is_wrapped());
}

TEST(ProbeFixtures, ValuesAndMemberOrder) {
    using namespace autoparser;
    // Comparing the dumped text, not the parsed value, fixes the order of the members as well.
    EXPECT_EQ(TOOL_CALL_BOTH().dump(),
              R"({"id":"call00001","type":"function","function":{"name":"FFF_FIRST_FUN_F","arguments":{"AA_ARG_FST_AA":"XXXX","BB_ARG_SND_BB":"YYYY"}}})");
    EXPECT_EQ(PARAMS_SCHEMA().dump(),
              R"({"type":"object","properties":{"AA_ARG_FST_AA":{"type":"string","description":"First argument"},)"
              R"("BB_ARG_SND_BB":{"type":"string","description":"Second argument"}},"required":[]})");
    EXPECT_EQ(PROBE_TOOLS().size(), 2u);
    EXPECT_EQ(PROBE_TOOLS().at(size_t(1)).at("function").at("name").get_string(), FUN_SECOND());
    EXPECT_EQ(PROBE_TOOLS().at(size_t(1)).at("function").at("description").get_string(), "Test function bar");
    EXPECT_EQ(USER_MESSAGE().dump(), R"({"role":"user","content":"U_USER_MSG Hello END_U"})");
    EXPECT_EQ(TOOL_CALL_NO_ARGS().at("function").at("arguments").dump(), "{}");
    EXPECT_EQ(TOOL_CALL_SECOND_FUN().at("id").get_string(), "call00002");
    EXPECT_EQ(TOOL_CALL_FIRST_ARG_Y().at("function").at("arguments").dump(), R"({"AA_ARG_FST_AA":"YYYY"})");
    EXPECT_EQ(TOOL_CALL_SECOND_ARG().at("function").at("arguments").dump(), R"({"BB_ARG_SND_BB":"YYYY"})");
    EXPECT_EQ(TOOL_CALL_BOTH_ALT_ID().at("id").get_string(), CALL_ID_ALT());
    // The two regular ids share the prefix "call0000" and differ after it, as in call00001 and
    // call00002. The alternative id must not start that way.
    for (const std::string& id : {CALL_ID_FIRST(), CALL_ID_SECOND()}) EXPECT_EQ(id.rfind("call0000", 0), 0u);
    EXPECT_NE(CALL_ID_ALT().rfind("call0000", 0), 0u);
    EXPECT_EQ(RENDER_ERROR().size(), 11u);
}

TEST(HandlerDetect, PerFamily) {
    struct c {
        std::string src;
        // Holds the handler's enum value as a plain int, so that "no handler" can be listed beside
        // the others.
        int id;  // -1: none
    };
    using H = chat_handler_id;
    // Kept apart from the text it surrounds because a hex escape takes in all hex digits that
    // follow, and the D of "DSML" is one.
    const std::string dsml_bar = "\xEF\xBD\x9C";
    // Many rows differ from a neighbour by one marker, to pin both the conditions and their
    // precedence. "<|channel|>" alone is enough for GPT_OSS, so the narrower HARMONY_XML and
    // LLM_JP_HARMONY_V1 rows must win over it. Some markers rule a family out: adding [CALL_ID] to
    // the MINISTRAL_3 row leaves no match. Exact spelling counts too, as with the space after
    // "List of tools:" or the quotes around the function name for MINICPM5.
    const std::vector<c> cases = {
        {"", -1},
        {"{{ messages }}<|im_start|>", -1},
        {"[SYSTEM_PROMPT][TOOL_CALLS][ARGS]", int(H::MINISTRAL_3)},
        {"[SYSTEM_PROMPT][TOOL_CALLS][ARGS][CALL_ID]", -1},
        {"[SYSTEM_PROMPT][TOOL_CALLS][ARGS][CALL_ID]<|channel|>", int(H::GPT_OSS)},
        {"{# chat_format=llm-jp-harmony-v1 #}<|channel|>", int(H::LLM_JP_HARMONY_V1)},
        {"<|channel|><|constrain|>xml rfl:parameter", int(H::HARMONY_XML)},
        {"<|channel|><|constrain|>xml", int(H::GPT_OSS)},
        {"to=commentary<|eom|>", int(H::MUSE_SPARK)},
        {"<atem:function_calls><|eom|>", int(H::MUSE_GLIMMER)},
        {">>>all >>>${recipient}", int(H::FUNCTIONARY_V3_2)},
        {"<|tool_calls_section_begin|><|tool_call_begin|>", int(H::KIMI_K2_THINKING)},
        {"<|open|><|close|><|end_of_msg|>", int(H::KIMI_K3)},
        {"<|ifm|im_start|><ifm|tool_calls>", int(H::K2_HORIZON)},
        {"<role>ASSISTANT</role><arg_key>", int(H::LING_3)},
        {"<|START_TEXT|><|START_ACTION|>", int(H::COHERE2_MOE)},
        {"<|tool_list_start|>List of tools: <|tool_list_end|>", int(H::LFM2_TOOL_LIST)},
        {"List of tools: ", int(H::LFM2_5)},
        {"List of tools:", -1},
        {"<|tool_list_start|>List of tools: ", -1},
        {"<|role_sep|><|message_sep|>", int(H::GIGACHAT_V3)},
        {"<|role_sep|><|message_sep|><|function_call|>", -1},
        {"]<]minimax[>[<tool_call><invoke name=", int(H::MINIMAX_M3)},
        {"dsml_token DSML tool_calls", int(H::DEEPSEEK_V3_2)},
        {"dsml_token DSML", -1},
        {"dsml_token " + dsml_bar + "DSML" + dsml_bar + " calls>", int(H::DEEPSEEK_V3_2)},
        {"{{ '<|tool_call>call:' }}", int(H::GEMMA4)},
        {"Tool usage guidelines: <function name=\"x\"><param name=\"y\">", int(H::MINICPM5)},
        {"Tool usage guidelines: <function name=x><param name=y>", -1},
        {"[source_lang_code][target_lang_code]", int(H::TRANSLATEGEMMA)},
        {"<tool_call><function=x><parameter=y>", int(H::QWEN3_CODER)},
        {"{{ '<tool_call><function=' ~ tool_call.name ~ '>' }}<parameter=", -1},
        {"<|message_user|><|content_image|>", int(H::INKLING)},
    };
    for (const c& k : cases) {
        // The result is null when no family matches, which is mapped to -1 to compare with the
        // table.
        const chat_handler_entry* e = chat_specialized_template_detect(k.src);
        EXPECT_EQ(e ? int(e->id) : -1, k.id) << k.src;
    }
}

TEST(HandlerDetect, LogsOnlyAMatch) {
    commontest::log_capture log(5);
    // An empty source gives no handler and must leave no trace in the log.
    EXPECT_EQ(chat_specialized_template_detect(""), nullptr);
    EXPECT_FALSE(log.has("Using specialized template"));
    ASSERT_NE(chat_specialized_template_detect("<|channel|>"), nullptr);
    const std::string text = log.text();
    EXPECT_NE(text.find("Using specialized template: GPT-OSS\n"), std::string::npos);
    // Searching again from one character past the first match shows that the line was logged just
    // once.
    EXPECT_EQ(text.find("Using specialized template", text.find("Using specialized template") + 1), std::string::npos);
}

}  // namespace
