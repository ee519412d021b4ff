// The K2 Horizon format: thinking tags by effort, message adaptation and
// prefill, XML, typed XML and JSON call forms, and the grammar against the
// parser.
#include "chat-handler-detect.h"
#include "chat-handlers.h"
#include "chat_format_cases.h"

#include <gtest/gtest.h>

using namespace chattest;

namespace {

// An assistant turn gets a thinking pair only when reasoning_content is defined, even if it is
// empty. Past calls go through arguments.items(), so arguments must be an object here, not a JSON
// string. The mention of enable_thinking also matters to the tests, which switch it off.
const char* const TEMPLATE =
    "{%- if tools -%}<|ifm|im_start|>system\n{{ tools | tojson }}<|ifm|im_end|>\n{% endif -%}"
    "{%- for m in messages -%}<|ifm|im_start|>{{ m.role }}\n"
    "{% if m.role == 'assistant' -%}"
    "{%- if m.reasoning_content is defined -%}<ifm|think>{{ m.reasoning_content }}</ifm|think>{%- endif -%}"
    "{{ m.content or '' }}"
    "{%- if m.tool_calls -%}<ifm|tool_calls>{%- for tc in m.tool_calls -%}<ifm|tool_call>{{ tc.function.name }}\n"
    "{% for k, v in tc.function.arguments.items() -%}<ifm|arg_key>{{ k }}</ifm|arg_key><ifm|arg_value>{{ v }}"
    "</ifm|arg_value>{%- endfor -%}</ifm|tool_call>{%- endfor -%}</ifm|tool_calls>{%- endif -%}"
    "{%- else -%}{{ m.content }}{%- endif -%}<|ifm|im_end|>\n"
    "{% endfor -%}"
    "{%- if add_generation_prompt -%}<|ifm|im_start|>assistant\n"
    "{% if not enable_thinking -%}<ifm|think></ifm|think>{%- endif -%}{%- endif -%}";

// get_weather has two required parameters of different types and an optional unit that may be
// string or integer, the case where the type has to be chosen from the text. get_time declares no
// parameters at all.
const char* const TOOLS = R"([
    {"type":"function","function":{"name":"get_weather","parameters":{"type":"object",
        "properties":{"city":{"type":"string"},"days":{"type":"integer"},"unit":{"type":["string","integer"]}},
        "required":["city","days"]}}},
    {"type":"function","function":{"name":"get_time"}}
])";

// Replies in these tests start with this header because the parser reads it as part of the input.
const std::string A = "<|ifm|im_start|>assistant\n";

// Builds an argument without a type element. Tests that need <ifm|arg_type> write the argument out
// by hand, since it sits between the key and the value.
std::string arg(const std::string& key, const std::string& value) {
    return "<ifm|arg_key>" + key + "</ifm|arg_key><ifm|arg_value>" + value + "</ifm|arg_value>";
}
std::string call(const std::string& name, const std::string& args) {
    return "<ifm|tool_call>" + name + "\n" + args + "</ifm|tool_call>";
}
std::string block(const std::string& calls) { return "<ifm|tool_calls>" + calls + "</ifm|tool_calls>"; }

// The template lives only for this call, so the returned params must not depend on it afterwards.
common_chat_params init(const chat_template_params& in) {
    common_chat_template tmpl(TEMPLATE, "", "");
    return common_chat_params_init_k2_horizon(tmpl, in);
}

TEST(ChatFormatK2Horizon, DetectedAndThinkingTagByEffort) {
    common_chat_template tmpl(TEMPLATE, "", "");
    chattest::expect_detected(tmpl, common_chat_params_init_k2_horizon);

    chat_template_params in = request(TOOLS);
    common_chat_params p = init(in);
    EXPECT_EQ(p.reasoning_start, "<ifm|think>");
    EXPECT_EQ(p.reasoning_ends, std::vector<std::string>{"</ifm|think>"});
    EXPECT_EQ(p.preserved_tokens,
              (std::vector<std::string>{"</ifm|think>", "<ifm|think>", "<ifm|tool_calls>", "</ifm|tool_calls>",
                                        "<ifm|tool_call>", "</ifm|tool_call>", "<ifm|arg_key>", "</ifm|arg_key>",
                                        "<ifm|arg_type>", "</ifm|arg_type>", "<ifm|arg_value>", "</ifm|arg_value>"}));
    ASSERT_EQ(p.turn_markers.size(), 4u);
    EXPECT_EQ(p.turn_markers[0].kind, CHAT_TURN_ASSISTANT);
    EXPECT_EQ(p.turn_markers[0].text, "<|ifm|im_start|>assistant");
    EXPECT_EQ(p.turn_markers[3].kind, CHAT_TURN_SYSTEM);
    EXPECT_EQ(p.turn_markers[3].text, "<|ifm|im_start|>system");
    EXPECT_TRUE(p.additional_stops.empty());
    // With an automatic tool choice the grammar stays idle until the opening tag of the calls
    // block appears, leaving plain answers unconstrained.
    EXPECT_TRUE(p.grammar_lazy);
    ASSERT_EQ(p.grammar_triggers.size(), 1u);
    EXPECT_EQ(p.grammar_triggers[0].type, 1);
    EXPECT_EQ(p.grammar_triggers[0].value, "<ifm|tool_calls>");

    // Medium effort changes the opening tag, but the plain closing tag still ends the reasoning
    // alongside the matching one. The preserved list grows from twelve entries to thirteen, with
    // the new opener at index 2.
    in.extra_context = J(R"({"reasoning_effort":"medium"})");
    p = init(in);
    EXPECT_EQ(p.reasoning_start, "<ifm|think_fast>");
    EXPECT_EQ(p.reasoning_ends, (std::vector<std::string>{"</ifm|think_fast>", "</ifm|think>"}));
    EXPECT_EQ(p.preserved_tokens.size(), 13u);
    EXPECT_EQ(p.preserved_tokens[2], "<ifm|think_fast>");
    in.extra_context = J(R"({"reasoning_effort":"low"})");
    EXPECT_EQ(init(in).reasoning_start, "<ifm|think_faster>");
    // The effort is still "low" from the lines above, so this shows that switching thinking off
    // overrides it and brings back the plain tag.
    in.enable_thinking = false;  // the template mentions the switch
    EXPECT_EQ(init(in).reasoning_start, "<ifm|think>");
    // The effort must be a string. The throw is expected even though thinking is still off, so the
    // value is checked before or regardless of that switch.
    in.extra_context = J(R"({"reasoning_effort":3})");
    EXPECT_THROW(init(in), std::runtime_error);

    // Grammar: full with a required call or a schema; none for an empty schema without tools.
    in = request(TOOLS);
    // A required call leaves no room for a free answer, so the grammar applies from the start and
    // needs no trigger.
    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_REQUIRED;
    EXPECT_FALSE(init(in).grammar_lazy);
    EXPECT_TRUE(init(in).grammar_triggers.empty());
    in = request(TOOLS);
    in.tools = common_json();
    // An empty schema constrains nothing and gives no grammar, while the integer schema below
    // gives one that is active from the start.
    in.json_schema = J("{}");
    EXPECT_TRUE(init(in).grammar.empty());
    in.json_schema = J(R"({"type":"integer"})");
    EXPECT_FALSE(init(in).grammar.empty());
    EXPECT_FALSE(init(in).grammar_lazy);
}

TEST(ChatFormatK2Horizon, MessagesAdaptedAndPrefill) {
    chat_template_params in = request(TOOLS);
    in.tools = common_json();
    in.add_generation_prompt = false;
    // The first assistant message has no reasoning, yet its rendering is expected to hold an empty
    // thinking pair. The template writes the pair only for a defined field, so the handler has to
    // supply an empty one.
    in.messages = J(R"([{"role":"user","content":"Hi"},{"role":"assistant","content":"a"},
                        {"role":"assistant","reasoning_content":"r","content":"b"}])");
    EXPECT_EQ(chat_parts_join(init(in).prompt),
              "<|ifm|im_start|>user\nHi<|ifm|im_end|>\n" + A + "<ifm|think></ifm|think>a<|ifm|im_end|>\n" + A +
                  "<ifm|think>r</ifm|think>b<|ifm|im_end|>\n");

    in.messages = J(R"([{"role":"user","content":"Hi"}])");
    in.prefill_message.role = "assistant";
    in.prefill_message.reasoning_content = "Let me";
    in.prefill_message.content = "It is";
    // Mode 2 leaves the thinking block open after "Let me" and omits the content "It is". The
    // prefill puts a newline after the opening tag, unlike the template's rendering of past turns.
    in.prefill_mode = 2;
    EXPECT_EQ(init(in).generation_prompt, A + "<ifm|think>\nLet me");
    // Mode 3 closes the reasoning and appends the content. The closing tag must match the opener
    // chosen by effort, here think_faster on both sides.
    in.prefill_mode = 3;
    in.extra_context = J(R"({"reasoning_effort":"low"})");
    const common_chat_params p = init(in);
    EXPECT_EQ(p.generation_prompt, A + "<ifm|think_faster>\nLet me</ifm|think_faster>It is");
    // The assistant header is present even though add_generation_prompt is false, so a prefill
    // opens the turn by itself.
    EXPECT_EQ(chat_parts_join(p.prompt), "<|ifm|im_start|>user\nHi<|ifm|im_end|>\n" + p.generation_prompt);
}

TEST(ChatFormatK2Horizon, XmlReplies) {
    const common_chat_params p = init(request(TOOLS));
    // Puts days before city, as required arguments may come in either order, and uses a value
    // holding a newline and "<b>" to show that neither ends the value early.
    const std::string weather = call("get_weather", arg("days", "3") + arg("city", "Oslo\n<b>"));
    // Reasoning comes before content in these rows, and a trailing true marks a reply that is cut
    // off. A repeated key keeps its last value: unit "5" then "C" gives "C", while "5" alone
    // becomes the number 5. In the cut row the unfinished "Os" is already returned inside closed
    // JSON. A call without arguments yields an empty string, not "{}".
    expect_replies(
        p.parser,
        {
            {A + "Sunny.", true, "", "Sunny.", {}},
            {A + "<ifm|think>\nhm</ifm|think>\nChecking." + block(weather), true, "hm", "Checking.",
             {{"get_weather", R"({"days":3,"city":"Oslo\n<b>"})", ""}}},
            // Typed where the text reads as a number, text otherwise; parallel calls.
            {A + block(call("get_weather", arg("city", "a") + arg("days", "1") + arg("unit", "5") + arg("unit", "C")) +
                       "\n" + call("get_time", "")),
             true, "", "", {{"get_weather", R"({"city":"a","days":1,"unit":"C"})", ""}, {"get_time", "", ""}}},
            {A + block(call("get_weather", arg("city", "a") + arg("days", "1") + arg("unit", "5"))), true, "", "",
             {{"get_weather", R"({"city":"a","days":1,"unit":5})", ""}}},
            {A + "<ifm|tool_calls><ifm|tool_call>get_weather\n<ifm|arg_key>city</ifm|arg_key><ifm|arg_value>Os", true,
             "", "", {{"get_weather", R"({"city":"Os"})", ""}}, true},
            // Optional before required, a required one missing, no number, a type element, unknown tool.
            {A + block(call("get_weather", arg("unit", "C") + arg("city", "a") + arg("days", "1"))), false, "", "", {}},
            {A + block(call("get_weather", arg("city", "a"))), false, "", "", {}},
            {A + block(call("get_weather", arg("city", "a") + arg("days", "three"))), false, "", "", {}},
            {A + block(call("get_weather", "<ifm|arg_key>days</ifm|arg_key><ifm|arg_type>int</ifm|arg_type>"
                                           "<ifm|arg_value>1</ifm|arg_value>" + arg("city", "a"))),
             false, "", "", {}},
            {A + block(call("get_news", "")), false, "", "", {}},
        });

    // One reply with reasoning, text and three calls, so that the cuts fall in each kind of
    // section, including an optional argument and a call with none.
    expect_prefixes_partial(p.parser, A + "<ifm|think>\nhm</ifm|think>\nOk." +
                                          block(weather + call("get_weather", arg("city", "a") + arg("days", "1") +
                                                                                  arg("unit", "5")) +
                                                call("get_time", "")));

    chat_template_params in = request(TOOLS);
    // This format admits the type element that the default form rejects above. The element stays
    // optional, as city comes without one, and a newline may stand between the type and the value.
    in.extra_context = J(R"({"tool_call_format":"xml_typed"})");
    expect_replies(init(in).parser,
                   {{A + block(call("get_weather", "<ifm|arg_key>days</ifm|arg_key><ifm|arg_type>int</ifm|arg_type>\n"
                                                   "<ifm|arg_value>2</ifm|arg_value>" + arg("city", "x"))),
                     true, "", "", {{"get_weather", R"({"days":2,"city":"x"})", ""}}}});

    // Reasoning off: the thinking block is content; with a schema it is dropped.
    in = request(TOOLS);
    in.reasoning_format = COMMON_REASONING_FORMAT_NONE;
    in.tools = common_json();
    expect_replies(init(in).parser, {{A + "<ifm|think>hm</ifm|think>Hi", true, "", "<ifm|think>hm</ifm|think>Hi", {}}});
    // The second row shows that the schema governs the whole answer once the thinking block is out
    // of the way: plain text is refused.
    in.json_schema = J(R"({"type":"object","properties":{"n":{"type":"integer"}}})");
    expect_replies(init(in).parser, {{A + "<ifm|think>hm</ifm|think>\n{\"n\": 1}", true, "", "{\"n\": 1}", {}},
                                     {A + "not json", false, "", "", {}}});

    // A required call: no text between the thinking block and the calls.
    in = request(TOOLS);
    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_REQUIRED;
    expect_replies(init(in).parser, {{A + "<ifm|think>hm</ifm|think>" + block(call("get_time", "")), true, "hm", "",
                                      {{"get_time", "", ""}}},
                                     {A + "<ifm|think>hm</ifm|think>text" + block(call("get_time", "")), false, "", "",
                                      {}},
                                     {A + "Sunny.", false, "", "", {}}});
}

TEST(ChatFormatK2Horizon, JsonReplies) {
    chat_template_params in = request(TOOLS);
    in.extra_context = J(R"({"tool_call_format":"json"})");
    const common_chat_params p = init(in);
    const std::string weather =
        R"(<ifm|tool_call>{"name": "get_weather", "arguments": {"city": "Oslo", "days": 2}}</ifm|tool_call>)";
    // Arguments are passed on as written, spaces included, and a cut reply returns the raw
    // fragment {"city": without closing it, unlike the XML form. The arguments member is mandatory
    // even for get_time, which takes no parameters; the grammar rows below use {} for it.
    expect_replies(p.parser,
                   {
                       {A + "Checking." + block(weather), true, "", "Checking.",
                        {{"get_weather", R"({"city": "Oslo", "days": 2})", ""}}},
                       {A + R"(<ifm|tool_calls><ifm|tool_call>{"name": "get_weather", "arguments": {"city": )", true,
                        "", "", {{"get_weather", R"({"city": )", ""}}, true},
                       {A + block(R"(<ifm|tool_call>{"name": "get_news", "arguments": {}}</ifm|tool_call>)"), false,
                        "", "", {}},
                       {A + block(R"(<ifm|tool_call>{"name": "get_time"}</ifm|tool_call>)"), false, "", "", {}},
                   });
    // Each row gives the text before the calls, the calls block and the shared verdict. The {]}
    // row checks that arguments must be well-formed JSON even for a tool without a parameter
    // schema.
    expect_grammar_agrees(p.grammar, p.parser,
                          {
                              {A + "Checking.", block(weather), true},
                              {A, block(R"(<ifm|tool_call>{"name": "get_time", "arguments": {}}</ifm|tool_call>)"),
                               true},
                              {A, block(R"(<ifm|tool_call>{"name": "get_time", "arguments": {]}</ifm|tool_call>)"),
                               false},
                              {A, block(R"(<ifm|tool_call>{"name": "get_news", "arguments": {}}</ifm|tool_call>)"),
                               false},
                          });
}

TEST(ChatFormatK2Horizon, GrammarAgreesWithParser) {
    const common_chat_params lazy = init(request(TOOLS));
    const std::string head = A + "<ifm|think>hm</ifm|think>Checking.";
    // The grammar is lazy, so each reply is split where the trigger tag begins: the head comes
    // before the grammar wakes, and the block is what it must match. Whitespace may separate
    // calls, but an empty calls block is refused. The days value {"a":} is there to catch an
    // integer argument being let through as broken JSON.
    expect_grammar_agrees(
        lazy.grammar, lazy.parser,
        {
            {head, block(call("get_weather", arg("days", "3") + arg("city", "a\n<b>"))), true},
            {head, block(call("get_weather", arg("city", "a") + arg("days", "3") + arg("unit", "C")) + " " +
                         call("get_time", "")),
             true},
            {head, block(call("get_weather", arg("city", "a"))), false},
            {head, block(call("get_weather", arg("city", "a") + arg("days", "x"))), false},
            {head, block(call("get_weather", arg("city", "a") + arg("days", "{\"a\":}"))), false},
            {head, block(call("get_news", "")), false},
            {head, block(""), false},
        });

    // Required, single and typed together: the grammar must demand exactly one call, refuse text
    // ahead of it and still allow the thinking block to be left out.
    chat_template_params in = request(TOOLS);
    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_REQUIRED;
    in.parallel_tool_calls = false;
    in.extra_context = J(R"({"tool_call_format":"xml_typed"})");
    const common_chat_params full = init(in);
    const std::string typed = "<ifm|arg_key>days</ifm|arg_key><ifm|arg_type>int</ifm|arg_type><ifm|arg_value>2"
                              "</ifm|arg_value>";
    // The first string is empty because this grammar is active from the start and has to match the
    // assistant header too. Thinking with no call after it is refused, since the required call is
    // still missing.
    expect_grammar_agrees(full.grammar, full.parser,
                          {
                              {"", A + "<ifm|think>hm</ifm|think>" +
                                       block(call("get_weather", typed + arg("city", "x"))),
                               true},
                              {"", A + block(call("get_time", "")), true},
                              {"", A + block(call("get_time", "") + call("get_time", "")), false},
                              {"", A + "text" + block(call("get_time", "")), false},
                              {"", A + "<ifm|think>hm</ifm|think>", false},
                          });

    in = request(TOOLS);
    in.tools = common_json();
    in.json_schema = J(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})");
    const common_chat_params schema = init(in);
    // The thinking block is optional before the JSON, so the same object is accepted with and
    // without it.
    expect_grammar_agrees(schema.grammar, schema.parser,
                          {
                              {"", A + "<ifm|think>hm</ifm|think>{\"n\": 1}", true},
                              {"", A + "{\"n\": 1}", true},
                              {"", A + "{\"n\": }", false},
                          });
    // Only the grammar is asked here: it must enforce the property type and refuse a string for n.
    // The check says nothing about what the parser does with the same text.
    EXPECT_FALSE(grammar_engine(schema.grammar).accepts(A + "{\"n\": \"x\"}"));
}

}  // namespace
