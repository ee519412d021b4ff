// The Ling 3.0 format: record, thinking forced open by the generation prompt
// or the prefill, typed argument values, the schema answer, and the grammar
// against the parser.
#include "chat-handler-detect.h"
#include "chat-handlers.h"
#include "chat_format_cases.h"

#include <gtest/gtest.h>

using namespace chattest;

namespace {

// The last line decides what the tests call forced open: with enable_thinking the prompt stops
// inside "<think>\n", without it an empty closed block is written. The tags after those newlines
// are "{%" and not "{%-", because a minus there would strip the newline and the generation_prompt
// strings expected below would no longer match.
const char* const TEMPLATE =
    "{%- if tools -%}<role>SYSTEM</role>{{ tools | tojson }}<|role_end|>{%- endif -%}"
    "{%- for m in messages -%}"
    "{%- if m.role == 'user' -%}<role>HUMAN</role>{{ m.content }}<|role_end|>"
    "{%- elif m.role == 'assistant' -%}<role>ASSISTANT</role>"
    "{%- if m.reasoning_content -%}<think>{{ m.reasoning_content }}</think>{%- endif -%}{{ m.content or '' }}"
    "{%- for tc in m.tool_calls or [] -%}<tool_call>{{ tc.function.name }}"
    "{%- for k, v in tc.function.arguments.items() -%}<arg_key>{{ k }}</arg_key><arg_value>{{ v }}</arg_value>"
    "{%- endfor -%}</tool_call>{%- endfor -%}<|role_end|>"
    "{%- elif m.role == 'tool' -%}<role>OBSERVATION</role>{{ m.content }}<|role_end|>"
    "{%- endif -%}{%- endfor -%}"
    "{%- if add_generation_prompt -%}<role>ASSISTANT</role>"
    "{%- if enable_thinking -%}<think>\n{% else -%}<think>\n\n</think>\n\n{% endif -%}{%- endif -%}";

// The three tools cover different argument rules. get_weather has two required arguments and an
// optional one that may be string or integer, get_time declares no parameters at all, and wide has
// seven required strings to test a long required list.
const char* const TOOLS = R"([
    {"type":"function","function":{"name":"get_weather","parameters":{"type":"object",
        "properties":{"city":{"type":"string"},"days":{"type":"integer"},"unit":{"type":["string","integer"]}},
        "required":["city","days"]}}},
    {"type":"function","function":{"name":"get_time"}},
    {"type":"function","function":{"name":"wide","parameters":{"type":"object",
        "properties":{"a":{"type":"string"},"b":{"type":"string"},"c":{"type":"string"},"d":{"type":"string"},
                      "e":{"type":"string"},"f":{"type":"string"},"g":{"type":"string"}},
        "required":["a","b","c","d","e","f","g"]}}}
])";

// Replies are written both with this role header and without it, since the parser takes text that
// starts at the header as well as text that starts after the generation prompt.
const std::string A = "<role>ASSISTANT</role>";

// The value goes in raw, with no quoting or escaping. A string argument is therefore written bare,
// and quotes passed in become part of the value the parser must return.
std::string arg(const std::string& key, const std::string& value) {
    return "<arg_key>" + key + "</arg_key><arg_value>" + value + "</arg_value>";
}
// args is a run of arg() results joined by the caller, with any newlines between them added there.
// An empty string gives "<tool_call>get_time</tool_call>", which the parser reports with empty
// argument text, not "{}".
std::string call(const std::string& name, const std::string& args) {
    return "<tool_call>" + name + args + "</tool_call>";
}

// Calls the handler directly, so a test using it says nothing about detection; that is checked
// once through expect_detected. The template is local, so the returned record is used after the
// template is gone.
common_chat_params init(const chat_template_params& in) {
    common_chat_template tmpl(TEMPLATE, "", "");
    return common_chat_params_init_ling_3(tmpl, in);
}

TEST(ChatFormatLing3, DetectedAndRecordFilled) {
    common_chat_template tmpl(TEMPLATE, "", "");
    chattest::expect_detected(tmpl, common_chat_params_init_ling_3);

    chat_template_params in = request(TOOLS);
    // Without tools the template writes no SYSTEM block and the handler builds no grammar, which
    // the exact prompt and the empty grammar below depend on.
    in.tools = common_json();
    in.messages = J(R"([{"role":"user","content":"Hi"},{"role":"assistant","reasoning_content":"r","content":"a"},
                        {"role":"user","content":"More"}])");
    common_chat_params p = init(in);
    // The earlier assistant turn keeps its reasoning "r" in a closed block, while the new turn at
    // the end is left open after "<think>\n".
    EXPECT_EQ(chat_parts_join(p.prompt), "<role>HUMAN</role>Hi<|role_end|>" + A +
                                             "<think>r</think>a<|role_end|><role>HUMAN</role>More<|role_end|>" + A +
                                             "<think>\n");
    EXPECT_EQ(p.generation_prompt, A + "<think>\n");
    EXPECT_EQ(p.preserved_tokens,
              (std::vector<std::string>{"<think>", "</think>", "<tool_call>", "</tool_call>", "<arg_key>",
                                        "</arg_key>", "<arg_value>", "</arg_value>", "<|role_end|>"}));
    // "<tool_call>" is listed next to "</think>" because a model may start a call without closing
    // its reasoning; the call then ends the reasoning.
    EXPECT_EQ(p.reasoning_ends, (std::vector<std::string>{"</think>", "<tool_call>"}));
    EXPECT_EQ(p.additional_stops, std::vector<std::string>{"<|role_end|>"});
    ASSERT_EQ(p.turn_markers.size(), 4u);
    EXPECT_EQ(p.turn_markers[2].kind, CHAT_TURN_TOOL);
    EXPECT_EQ(p.turn_markers[2].text, "<role>OBSERVATION</role>");
    EXPECT_TRUE(p.grammar.empty());

    p = init(request(TOOLS));
    // With tools and no forced choice the model may answer in plain text, so the grammar must stay
    // idle until "<tool_call>" appears.
    EXPECT_TRUE(p.grammar_lazy);
    ASSERT_EQ(p.grammar_triggers.size(), 1u);
    EXPECT_EQ(p.grammar_triggers[0].type, 1);
    EXPECT_EQ(p.grammar_triggers[0].value, "<tool_call>");

    // A schema wins over tools: full grammar, trigger still recorded; an empty schema is none.
    in = request(TOOLS);
    in.json_schema = J(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})");
    p = init(in);
    EXPECT_FALSE(p.grammar_lazy);
    ASSERT_EQ(p.grammar_triggers.size(), 1u);
    // A row holds the reply, whether it parses, then the expected reasoning, content and calls.
    // The newline after "<think>" stays in the reasoning, giving "\nhm", while the one between
    // "</think>" and the JSON is dropped. JSON with no thinking before it is refused, and so is a
    // tool call, although the tools are still in the request.
    expect_replies(p.parser, {
                                 {A + "<think>\nhm</think>\n{\"n\": 1}", true, "\nhm", "{\"n\": 1}", {}},
                                 {"{\"n\": 1}", false, "", "", {}},
                                 {A + "<think>hm</think>" + call("get_time", ""), false, "", "", {}},
                             });
    // The request still carries its tools, so dropping the schema brings back the lazy tool
    // grammar. Only when the tools are cleared as well is there nothing left to constrain.
    in.json_schema = J("{}");
    EXPECT_TRUE(init(in).grammar_lazy);
    in.tools = common_json();
    EXPECT_TRUE(init(in).grammar.empty());
}

TEST(ChatFormatLing3, ThinkingForcedOpen) {
    // The reply never closes its thinking. The same text is parsed under both settings below, so
    // the different results come from the request alone.
    const std::string reply = "<think>abc" + call("get_time", "");
    // The generation prompt ends inside "<think>": the call ends the reasoning.
    chat_template_params in = request(TOOLS);
    // The second row omits the header and "<think>", as a reply continuing the generation prompt
    // would. Its "abc" is still read as reasoning, because the parser starts inside the open
    // block.
    expect_replies(init(in).parser, {{A + reply, true, "abc", "", {{"get_time", "", ""}}},
                                     {"abc" + call("get_time", ""), true, "abc", "", {{"get_time", "", ""}}}});
    // An empty closed block is not forced open: reasoning runs to "</think>", and
    // an answer without "<think>" is no reasoning.
    in.enable_thinking = false;
    common_chat_params p = init(in);
    EXPECT_EQ(p.generation_prompt, A + "<think>\n\n</think>\n\n");
    // In the first row nothing closes the block, so the call text is swallowed into the reasoning
    // and no call is reported. In the second the prompt's own empty block is parsed too, and its
    // newlines are kept: "\n\n" as reasoning and "\n\nHi" as content.
    expect_replies(p.parser, {{A + reply, true, "abc" + call("get_time", ""), "", {}},
                              {p.generation_prompt + "Hi" + call("get_time", ""), true, "\n\n", "\n\nHi",
                               {{"get_time", "", ""}}},
                              {"Hi", true, "", "Hi", {}}});

    in = request(TOOLS);
    // Both a reasoning and a content prefill are given, but at first only "Let me" reaches the
    // generation prompt. It ends inside the thinking block, so a call directly after it ends the
    // reasoning, just as in the forced open case.
    chattest::prefill(in, "Let me", "It is");
    p = init(in);
    EXPECT_EQ(p.generation_prompt, A + "\n<think>Let me");
    expect_replies(p.parser,
                   {{p.generation_prompt + call("get_time", ""), true, "Let me", "", {{"get_time", "", ""}}}});
    // In this mode the prompt closes the reasoning and goes on with the content prefill "It is".
    // Thinking is then no longer forced open, so an unclosed "<think>a" takes the following call
    // in as reasoning.
    in.prefill_mode = 3;
    p = init(in);
    EXPECT_EQ(p.generation_prompt, A + "\n<think>Let me</think>It is");
    expect_replies(p.parser, {{"<think>a" + call("get_time", ""), true, "a" + call("get_time", ""), "", {}}});
}

TEST(ChatFormatLing3, Replies) {
    const common_chat_params p = init(request(TOOLS));
    // The arguments stand in their declared order. That matters for this tool: the required-choice
    // table below swaps a and b and expects a refusal.
    const std::string wide_args = arg("a", "1") + arg("b", "2") + arg("c", "3") + arg("d", "4") + arg("e", "5") +
                                  arg("f", "6") + arg("g", "7");
    // Arguments come back in the order the model wrote them, so days precedes city in the second
    // row. There the integer "3" becomes 3, while the string keeps its quotes and newline as plain
    // characters, and the newlines around arguments and after the call vanish. The row ending in
    // an extra true is cut off inside a value, and its arguments are still closed into valid JSON:
    // {"city":"Os"}.
    expect_replies(
        p.parser,
        {
            {A + "<think>\nhm</think>\n\nSunny.", true, "\nhm", "\n\nSunny.", {}},
            {A + "<think>hm</think>Checking.\n" +
                 call("get_weather", "\n" + arg("days", "3") + "\n" + arg("city", "\"Oslo\"\nold")) + "\n<|role_end|>",
             true, "hm", "Checking.\n", {{"get_weather", R"({"days":3,"city":"\"Oslo\"\nold"})", ""}}},
            // String-or-integer: typed where it reads as JSON, text otherwise.
            {A + call("get_weather", arg("city", "a") + arg("days", "1") + arg("unit", "5")), true, "", "",
             {{"get_weather", R"({"city":"a","days":1,"unit":5})", ""}}},
            {A + call("get_weather", arg("city", "a") + arg("days", "1") + arg("unit", "C")) + call("get_time", ""),
             true, "", "", {{"get_weather", R"({"city":"a","days":1,"unit":"C"})", ""}, {"get_time", "", ""}}},
            {A + call("wide", wide_args), true, "", "",
             {{"wide", R"({"a":"1","b":"2","c":"3","d":"4","e":"5","f":"6","g":"7"})", ""}}},
            {A + "<tool_call>get_weather<arg_key>city</arg_key><arg_value>Os", true, "", "",
             {{"get_weather", R"({"city":"Os"})", ""}}, true},
            // A call that does not parse stays text of the answer.
            {A + "<think>hm</think>Hi" + call("get_news", ""), true, "hm", "Hi" + call("get_news", ""), {}},
        });

    // One reply combines reasoning, content, an integer, a string, the string-or-integer argument,
    // a second call and the end marker, so that cutting it short touches each of these constructs.
    expect_prefixes_partial(p.parser, A + "<think>hm</think>Ok." +
                                          call("get_weather", arg("days", "3") + arg("city", "a") + arg("unit", "5")) +
                                          "\n" + call("get_time", "") + "<|role_end|>");

    // With parallel calls off only one call is reported, and it is the last one. The first of two
    // get_time calls is returned as content, exactly as it was written.
    chat_template_params in = request(TOOLS);
    in.parallel_tool_calls = false;
    expect_replies(init(in).parser,
                   {{A + call("get_time", "") + call("get_time", "") + "<|role_end|>", true, "", call("get_time", ""),
                     {{"get_time", "", ""}}}});
    // A required call must parse: not a number, a required argument missing, seven
    // out of order, an undeclared tool.
    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_REQUIRED;
    // Under automatic choice an undeclared tool was merely answer text; here the whole parse
    // fails. The wide row has only a and b swapped, whereas get_weather's two required arguments
    // were accepted above with days before city.
    expect_replies(init(in).parser,
                   {
                       {A + "Sunny.", false, "", "", {}},
                       {A + call("get_weather", arg("city", "a") + arg("days", "x")), false, "", "", {}},
                       {A + call("get_weather", arg("days", "1")), false, "", "", {}},
                       {A + call("wide", arg("b", "2") + arg("a", "1") + arg("c", "3") + arg("d", "4") +
                                             arg("e", "5") + arg("f", "6") + arg("g", "7")),
                        false, "", "", {}},
                       {A + call("get_news", ""), false, "", "", {}},
                   });
    // A required choice has no effect once there are no tools, so "Sunny." parses again. Thinking
    // is off so that plain text counts as answer and not as reasoning. The end marker may close
    // the reply, but text after it fails the parse.
    in.tools = common_json();
    in.enable_thinking = false;
    expect_replies(init(in).parser, {{A + "Sunny.<|role_end|>", true, "", "Sunny.", {}},
                                     {A + "a<|role_end|>b", false, "", "", {}}});
    in = request(TOOLS);
    // When reasoning is not extracted, the think tags are dropped but the text between them is
    // kept, so "hm" and "Hi" join into "hmHi".
    in.reasoning_format = COMMON_REASONING_FORMAT_NONE;
    expect_replies(init(in).parser, {{"<think>hm</think>Hi", true, "", "hmHi", {}}});
}

TEST(ChatFormatLing3, GrammarAgreesWithParser) {
    const common_chat_params lazy = init(request(TOOLS));
    const std::string head = A + "<think>hm</think>Checking.";
    // The lazy grammar takes over only at the trigger, so a row splits the reply into the text
    // before the call, which only the parser has to read, and the text from the call on. Plain
    // text such as "done" may follow the calls, and a value may hold newlines and angle brackets,
    // as "a\n<b>" does.
    expect_grammar_agrees(lazy.grammar, lazy.parser,
                          {
                              {head, call("get_weather", arg("days", "3") + arg("city", "a\n<b>")) + "<|role_end|>",
                               true},
                              {head, call("get_weather", arg("city", "a") + arg("days", "3") + arg("unit", "C")) +
                                         "\n" + call("get_time", "") + "done<|role_end|>",
                               true},
                          });
    // The grammar refuses malformed calls (which the parser reads as answer text).
    const grammar_engine g(lazy.grammar);
    // The grammar is asked alone because the two sides differ on purpose here. The four strings
    // lack the required days, give it as "x", give it as broken JSON, and name an undeclared tool.
    for (const std::string& bad :
         {call("get_weather", arg("city", "a")), call("get_weather", arg("city", "a") + arg("days", "x")),
          call("get_weather", arg("city", "a") + arg("days", "{\"a\":}")), call("get_news", "")}) {
        EXPECT_FALSE(g.accepts(bad)) << bad;
    }

    chat_template_params in = request(TOOLS);
    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_REQUIRED;
    const common_chat_params full = init(in);
    // A full grammar governs the reply from its first character, so the leading part of each row
    // is empty. The row starting with "hm" has no "<think>", because the generation prompt has
    // already opened it.
    expect_grammar_agrees(full.grammar, full.parser,
                          {
                              {"", A + "<think>\nhm</think>" + call("get_time", ""), true},
                              {"", "hm" + call("get_time", ""), true},
                              {"", A + "<think>\nhm</think>Sunny.", false},
                              {"", A + "<think>\nhm</think>" + call("get_weather", arg("city", "a") + arg("days", "x")),
                               false},
                              {"", A + "<think>\nhm</think>" + call("get_news", ""), false},
                          });

    in = request(TOOLS);
    in.json_schema = J(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})");
    const common_chat_params schema = init(in);
    // The thinking block may be empty but not absent: "<think></think>" before the JSON passes,
    // and JSON straight after the role header does not. JSON that is cut off is refused as well.
    expect_grammar_agrees(schema.grammar, schema.parser,
                          {
                              {"", A + "<think>\nhm</think>\n{\"n\": 1}", true},
                              {"", "<think></think>{\"n\": 1}", true},
                              {"", A + "{\"n\": 1}", false},
                              {"", A + "<think>hm</think>{\"n\": ", false},
                          });
    // The text is well-formed JSON, so the refusal shows that the schema's integer type for n is
    // built into the grammar and not just the JSON syntax.
    EXPECT_FALSE(grammar_engine(schema.grammar).accepts("<think></think>{\"n\": \"x\"}"));
}

}  // namespace
