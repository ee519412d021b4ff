// The Kimi K3 format: prompt, markers and prefill, reply parsing with typed
// and text argument values, and the grammar against the parser.
#include "chat-handler-detect.h"
#include "chat-handlers.h"
#include "chat_format_cases.h"

#include <gtest/gtest.h>

using namespace chattest;

namespace {

// Checks a format in which the parts of a message are framed by open, close and sep markers, with
// call arguments written as bare text. The tests go through init(), which builds the template and
// runs the handler, and they compose replies from the marker constants and from arg() and call().
// The declared type of a parameter decides how its text is read, so the tool list and the expected
// arguments belong together. The same parser is then compared with the lazy grammar, which starts
// at the tools block, and with the full one, which covers the whole reply.
const char* const TEMPLATE =
    "{%- for m in messages -%}"
    "{%- if m.role == 'tool' -%}<|open|>message role=\"tool\" call=\"{{ m.tool_call_id }}\"<|sep|>"
    "{%- else -%}<|open|>message role=\"{{ m.role }}\"<|sep|>{%- endif -%}"
    "{%- if m.role == 'assistant' -%}"
    "{%- if m.reasoning_content -%}<|open|>think<|sep|>{{ m.reasoning_content }}<|close|>think<|sep|>{%- endif -%}"
    "{%- if m.content -%}<|open|>response<|sep|>{{ m.content }}<|close|>response<|sep|>{%- endif -%}"
    "{%- if m.tool_calls -%}<|open|>tools<|sep|>{%- for tc in m.tool_calls -%}"
    "<|open|>call tool=\"{{ tc.function.name }}\"<|sep|>"
    "{%- for k, v in tc.function.arguments.items() -%}<|open|>argument key=\"{{ k }}\"<|sep|>{{ v }}"
    "<|close|>argument<|sep|>{%- endfor -%}<|close|>call<|sep|>{%- endfor -%}<|close|>tools<|sep|>{%- endif -%}"
    "{%- else -%}{{ m.content }}{%- endif -%}"
    "<|close|>message<|sep|><|end_of_msg|>"
    "{%- endfor -%}"
    "{%- if add_generation_prompt -%}<|open|>message role=\"assistant\"<|sep|>{%- endif -%}";

// The properties cover the ways a value can be read: city is a plain string, days is typed as
// integer, tags allows string or null, and note has no type. get_time declares no properties, so
// an argument on it is an error.
const char* const TOOLS = R"([
    {"type":"function","function":{"name":"get_weather","parameters":{"type":"object",
        "properties":{"city":{"type":"string"},"days":{"type":"integer"},"tags":{"type":["string","null"]},
                      "note":{}},
        "required":["city"]}}},
    {"type":"function","function":{"name":"get_time","parameters":{"type":"object","properties":{}}}}
])";

const std::string H = "<|open|>message role=\"assistant\"<|sep|>";
const std::string RESP = "<|open|>response<|sep|>";
const std::string TOOLS_OPEN = "<|open|>tools<|sep|>";
const std::string TOOLS_CLOSE = "<|close|>tools<|sep|>";
// Closes the message and ends the turn. A finished reply may carry it or stop after the tools
// block, but nothing may follow it.
const std::string END = "<|close|>message<|sep|><|end_of_msg|>";

// The value goes in as it is, with no quoting or escaping, so quotes and line breaks reach the
// parser raw.
std::string arg(const std::string& key, const std::string& value) {
    return "<|open|>argument key=\"" + key + "\"<|sep|>" + value + "<|close|>argument<|sep|>";
}
// Takes arguments already framed by arg() and joined, or an empty string for a call without any.
std::string call(const std::string& name, const std::string& args) {
    return "<|open|>call tool=\"" + name + "\"<|sep|>" + args + "<|close|>call<|sep|>";
}

// The template lives only until this returns, so the parser and grammar in the result must work
// without it.
common_chat_params init(const chat_template_params& in) {
    common_chat_template tmpl(TEMPLATE, "", "");
    return common_chat_params_init_kimi_k3(tmpl, in);
}

TEST(ChatFormatKimiK3, DetectedAndRecordFilled) {
    common_chat_template tmpl(TEMPLATE, "", "");
    chattest::expect_detected(tmpl, common_chat_params_init_kimi_k3);

    chat_template_params in = request(TOOLS);
    in.messages = J(R"([{"role":"user","content":"Hi"},
        {"role":"assistant","reasoning_content":"r","content":"ok",
         "tool_calls":[{"id":"1","type":"function","function":{"name":"get_weather","arguments":{"city":"Oslo"}}}]},
        {"role":"tool","tool_call_id":"1","content":"sun"}])");
    const common_chat_params p = init(in);
    // The whole prompt can be compared because this template does not print the tools. The call
    // itself shows no id; "1" appears only in the header of the tool message that answers it.
    EXPECT_EQ(chat_parts_join(p.prompt),
              "<|open|>message role=\"user\"<|sep|>Hi" + END + H + "<|open|>think<|sep|>r<|close|>think<|sep|>" + RESP +
                  "ok<|close|>response<|sep|>" + TOOLS_OPEN + call("get_weather", arg("city", "Oslo")) + TOOLS_CLOSE +
                  END + "<|open|>message role=\"tool\" call=\"1\"<|sep|>sun" + END + H);
    EXPECT_EQ(p.generation_prompt, H);
    EXPECT_EQ(p.preserved_tokens, (std::vector<std::string>{"<|open|>", "<|close|>", "<|sep|>", "<|end_of_msg|>"}));
    EXPECT_EQ(p.reasoning_start, "<|open|>think<|sep|>");
    EXPECT_EQ(p.reasoning_ends, std::vector<std::string>{"<|close|>think<|sep|>"});
    // Compared by index, so the order is part of the check. The tool marker stops after the role
    // because the call attribute follows it, so a marker ending in <|sep|> would not match the
    // tool header.
    const std::vector<std::pair<int32_t, std::string>> markers = {
        {CHAT_TURN_ASSISTANT, H},
        {CHAT_TURN_USER, "<|open|>message role=\"user\"<|sep|>"},
        {CHAT_TURN_TOOL, "<|open|>message role=\"tool\""},
        {CHAT_TURN_SYSTEM, "<|open|>message role=\"system\""}};
    // Has to abort on a difference, since the loop indexes turn_markers with the size of the
    // expected list.
    ASSERT_EQ(p.turn_markers.size(), markers.size());
    for (size_t i = 0; i < markers.size(); i++) {
        EXPECT_EQ(p.turn_markers[i].kind, markers[i].first);
        EXPECT_EQ(p.turn_markers[i].text, markers[i].second);
    }
    EXPECT_TRUE(p.grammar_lazy);
    ASSERT_EQ(p.grammar_triggers.size(), 1u);
    EXPECT_EQ(p.grammar_triggers[0].type, 1);
    // The trigger is the full opening of the tools block, as <|open|> alone also begins a think or
    // response block.
    EXPECT_EQ(p.grammar_triggers[0].value, TOOLS_OPEN);

    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_NONE;
    const common_chat_params none = init(in);
    EXPECT_TRUE(none.grammar.empty());
    EXPECT_TRUE(none.grammar_triggers.empty());
    EXPECT_EQ(none.preserved_tokens.size(), 4u);
    EXPECT_EQ(none.turn_markers.size(), 4u);
}

TEST(ChatFormatKimiK3, Prefill) {
    chat_template_params in = request(TOOLS);
    chattest::prefill(in, "Let me", "It is");
    // Only the reasoning is continued, so the think block is left open and the content "It is"
    // does not appear.
    EXPECT_EQ(init(in).generation_prompt, H + "<|open|>think<|sep|>Let me");
    in.prefill_mode = 3;
    const common_chat_params p = init(in);
    // Mode 3 closes the think block and opens a response block, which stays open for the model to
    // go on with.
    EXPECT_EQ(p.generation_prompt, H + "<|open|>think<|sep|>Let me<|close|>think<|sep|>" + RESP + "It is");
    const std::string prompt = chat_parts_join(p.prompt);
    EXPECT_EQ(prompt, "<|open|>message role=\"user\"<|sep|>Weather in Oslo?" + END + p.generation_prompt);
}

TEST(ChatFormatKimiK3, Replies) {
    const common_chat_params p = init(request(TOOLS));
    // The arguments are out of schema order on purpose, and city holds quotes and a line break to
    // show that raw text is taken as it stands.
    const std::string weather =
        call("get_weather",
             arg("days", "3") + arg("city", "Oslo \"old\"\ntown") + arg("tags", "null") + arg("note", "7"));
    // Only days is read as JSON and stays the number 3. The text null for tags and 7 for note
    // become the strings "null" and "7", because a type list that allows string, or a missing
    // type, means text. The order follows the reply.
    const std::string weather_args = R"({"days":3,"city":"Oslo \"old\"\ntown","tags":"null","note":"7"})";
    // The assistant header is optional here, and unmarked text counts as reasoning. A call without
    // arguments gives an empty string, not {}. When an argument repeats the last value wins: " 4 "
    // and then "5" give {"days":5}, accepted although the required city is missing. In the
    // incomplete row the open city value still yields closed JSON, {"city":"Os"}.
    expect_replies(p.parser,
                   {
                       {H + "<|open|>think<|sep|>hm<|close|>think<|sep|>" + RESP +
                            "Sunny.<|close|>response<|sep|>" + END,
                        true, "hm", "Sunny.", {}},
                       // No markers at all: thinking up to the tools block.
                       {H + "just text", true, "just text", "", {}},
                       {"plain" + TOOLS_OPEN + call("get_time", "") + TOOLS_CLOSE, true, "plain", "",
                        {{"get_time", "", ""}}},
                       {H + "<|open|>think<|sep|>hm<|close|>think<|sep|>" + RESP + "Checking.<|close|>response<|sep|>" +
                            TOOLS_OPEN + weather + call("get_time", "") + TOOLS_CLOSE + END,
                        true, "hm", "Checking.", {{"get_weather", weather_args, ""}, {"get_time", "", ""}}},
                       // Arguments may repeat and come in any order; extra header attributes are dropped.
                       {RESP + TOOLS_OPEN + "<|open|>call tool=\"get_weather\" id=\"9\"<|sep|>" + arg("days", " 4 ") +
                            arg("days", "5") + "<|close|>call<|sep|>" + TOOLS_CLOSE,
                        true, "", "", {{"get_weather", R"({"days":5})", ""}}},
                       {RESP + TOOLS_OPEN + "<|open|>call tool=\"get_weather\"<|sep|>" +
                            "<|open|>argument key=\"city\"<|sep|>Os",
                        true, "", "", {{"get_weather", R"({"city":"Os"})", ""}}, true},
                       // Undeclared tool, undeclared argument, a typed value that is no JSON, an
                       // argument on a call without parameters, an unclosed call.
                       {RESP + TOOLS_OPEN + call("get_news", "") + TOOLS_CLOSE, false, "", "", {}},
                       {RESP + TOOLS_OPEN + call("get_weather", arg("town", "x")) + TOOLS_CLOSE, false, "", "", {}},
                       {RESP + TOOLS_OPEN + call("get_weather", arg("days", "three")) + TOOLS_CLOSE, false, "", "", {}},
                       {RESP + TOOLS_OPEN + call("get_time", arg("city", "x")) + TOOLS_CLOSE, false, "", "", {}},
                       {RESP + TOOLS_OPEN + "<|open|>call tool=\"get_time\"<|sep|>" + TOOLS_CLOSE, false, "", "", {}},
                       {RESP + "a" + END + "b", false, "", "", {}},
                   });

    // The response block is not closed before the tools block opens, so the prefixes also run
    // through that shortcut.
    expect_prefixes_partial(p.parser, H + "<|open|>think<|sep|>hm<|close|>think<|sep|>" + RESP + "Ok." + TOOLS_OPEN +
                                          weather + call("get_time", "") + TOOLS_CLOSE + END);

    chat_template_params in = request(TOOLS);
    // Unlike a format with plain think tags, the markers are removed even with reasoning left
    // unparsed: "hm" and "A" are joined to the content "hmA".
    in.reasoning_format = COMMON_REASONING_FORMAT_NONE;
    in.tools = common_json();
    expect_replies(init(in).parser, {{H + "<|open|>think<|sep|>hm<|close|>think<|sep|>" + RESP + "A" + END, true, "",
                                      "hmA", {}}});

    in = request(TOOLS);
    // Text alone no longer makes a reply, yet the response block may be left out altogether.
    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_REQUIRED;
    expect_replies(init(in).parser, {
                                        {H + RESP + "Sunny." + END, false, "", "", {}},
                                        {H + TOOLS_OPEN + call("get_time", "") + TOOLS_CLOSE, true, "", "",
                                         {{"get_time", "", ""}}},
                                    });
}

TEST(ChatFormatKimiK3, GrammarAgreesWithParser) {
    const common_chat_params lazy = init(request(TOOLS));
    const std::string head =
        H + "<|open|>think<|sep|>hm<|close|>think<|sep|>" + RESP + "Checking.<|close|>response<|sep|>";
    // The grammar checks that a typed value is JSON but not that it has the declared type: days
    // takes [1] and refuses three. It also accepts get_weather with no arguments, though city is
    // required, and a "<" inside a text value, which must not be mistaken for the start of a
    // marker. A tools block needs at least one call.
    expect_grammar_agrees(lazy.grammar, lazy.parser,
                          {
                              {head, TOOLS_OPEN + call("get_weather", arg("city", "a<b") + arg("days", "[1]")) +
                                         call("get_time", "") + TOOLS_CLOSE + END,
                               true},
                              {head, TOOLS_OPEN + call("get_weather", "") + TOOLS_CLOSE, true},
                              {head, TOOLS_OPEN + TOOLS_CLOSE, false},
                              {head, TOOLS_OPEN + call("get_weather", arg("days", "three")) + TOOLS_CLOSE, false},
                              {head, TOOLS_OPEN + call("get_weather", arg("days", "{\"a\":}")) + TOOLS_CLOSE, false},
                              {head, TOOLS_OPEN + call("get_news", "") + TOOLS_CLOSE, false},
                              {head, TOOLS_OPEN + call("get_time", "") + TOOLS_CLOSE + "more", false},
                          });

    chat_template_params in = request(TOOLS);
    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_REQUIRED;
    const common_chat_params full = init(in);
    EXPECT_FALSE(full.grammar_lazy);
    // The grammar now covers the reply from its start, so the head moves into the text. The second
    // row shows that header and think markers may be missing here too, while a reply that ends
    // without a call is refused.
    expect_grammar_agrees(full.grammar, full.parser,
                          {
                              {"", head + TOOLS_OPEN + call("get_time", "") + TOOLS_CLOSE + END, true},
                              {"", "thinking" + TOOLS_OPEN + call("get_time", "") + TOOLS_CLOSE, true},
                              {"", head + END, false},
                              {"", head + TOOLS_OPEN + call("get_time", "") + TOOLS_CLOSE + END + "x", false},
                          });
}

}  // namespace
