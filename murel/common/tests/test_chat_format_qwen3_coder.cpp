// Qwen3-Coder format: prompt and record values, the reply parser over a
// table of outputs, and grammar and parser agreeing.
#include "chat-handler-detect.h"
#include "chat_format_cases.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using chattest::whole_case;
using chattest::inputs;
using chattest::J;

// A template written for these tests in the family's style; THINK is
// replaced by a reasoning block (thinking template) or by nothing.
const std::string TEMPLATE_BASE = R"({%- if tools %}<|im_start|>system
You may call these tools:
<tools>{% for tool in tools %}
{{ tool | tojson }}{% endfor %}
</tools>
Write a call as <tool_call>
<function=NAME>
<parameter=NAME>
VALUE
</parameter>
</function>
</tool_call><|im_end|>
{% endif %}
{%- for message in messages %}
{%- if message.role == "assistant" %}<|im_start|>assistant
THINK{{ message.content }}
{%- if message.tool_calls %}{% for tc in message.tool_calls %}
<tool_call>
<function={{ tc.function.name }}>
{% for k, v in tc.function.arguments.items() %}<parameter={{ k }}>
{{ v }}
</parameter>
{% endfor %}</function>
</tool_call>{% endfor %}{% endif %}<|im_end|>
{% elif message.role == "tool" %}<|im_start|>user
<tool_response>
{{ message.content }}
</tool_response><|im_end|>
{% else %}<|im_start|>{{ message.role }}
{{ message.content }}<|im_end|>
{% endif %}
{%- endfor %}
{%- if add_generation_prompt %}<|im_start|>assistant
{% endif %})";

// Works on a copy of the base, so both variants can be made in one test. The 5 is the length of
// "THINK"; if the placeholder were missing, find would return npos and replace would throw
// std::out_of_range. The plain variant contains no "<think>" at all, and the handler's behaviour
// in the tests below depends on that.
std::string make_template(bool thinking) {
    std::string t = TEMPLATE_BASE;
    // The block is rendered only for messages that carry reasoning, so other assistant turns look
    // the same in both variants.
    const std::string think =
        thinking ? "{% if message.reasoning_content %}<think>\n{{ message.reasoning_content }}\n</think>\n\n{% endif %}"
                 : "";
    t.replace(t.find("THINK"), 5, think);
    return t;
}

// In get_weather only city is required, so days can be left out. In set both parameters are
// required, and value may be a string or an integer, which lets the tests show which reading wins.
const char* const TOOLS = R"([
  {"type":"function","function":{"name":"get_weather","description":"Weather of a city",
    "parameters":{"type":"object","properties":{"city":{"type":"string"},"days":{"type":"integer"}},
                  "required":["city"]}}},
  {"type":"function","function":{"name":"set","parameters":{"type":"object",
    "properties":{"value":{"type":["string","integer"]},"note":{"type":"string"}},"required":["value","note"]}}}
])";

// The past turn has reasoning as well as a call, but the reasoning appears only with the thinking
// template. The last message is a tool result, which the template wraps in a user turn.
const char* const CONVERSATION = R"([
  {"role":"system","content":"Be brief."},
  {"role":"user","content":"Weather in Paris?"},
  {"role":"assistant","content":"","reasoning_content":"look it up",
   "tool_calls":[{"type":"function","function":{"name":"get_weather","arguments":{"city":"Paris"}}}]},
  {"role":"tool","content":"sunny"}
])";

// The newline belongs to the header, so the table texts start at the first character of the reply.
const std::string OPEN = "<|im_start|>assistant\n";

// No newline follows the closing tag, so callers add the separator themselves, as in weather +
// "\n" + weather. The params text has to end with a newline, which param() provides.
std::string call(const std::string& name, const std::string& params) {
    return "<tool_call>\n<function=" + name + ">\n" + params + "</function>\n</tool_call>";
}
// The newline on each side of the value is markup and not part of it. For example "  Paris\nnorth"
// keeps its leading spaces and inner line break, and an empty value, written as two newlines in a
// row, reads back as "".
std::string param(const std::string& name, const std::string& value) {
    return "<parameter=" + name + ">\n" + value + "\n</parameter>\n";
}

// The flag picks the template variant, and run calls the handler directly, so the same inputs can
// be compared across both.
struct fixture {
    common_chat_template tmpl;
    explicit fixture(bool thinking) : tmpl(make_template(thinking), "", "") {}
    common_chat_params run(const common_chat_handler_inputs& in) { return common_chat_params_init_qwen3_coder(tmpl, in); }
};

TEST(ChatFormatQwen3Coder, DetectedAndPromptWithTools) {
    fixture f(false);
    chattest::expect_detected(f.tmpl, common_chat_params_init_qwen3_coder);

    const common_chat_params p = f.run(inputs(CONVERSATION, TOOLS));
    const std::string prompt = chat_parts_join(p.prompt);
    // The space after the colon comes from the template's tojson filter, so the check depends on
    // that spacing.
    EXPECT_NE(prompt.find("{\"type\": \"function\""), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n</function>"),
              std::string::npos)
        << prompt;
    EXPECT_NE(prompt.find("<|im_start|>user\n<tool_response>\nsunny"), std::string::npos);
    EXPECT_EQ(prompt.substr(prompt.size() - OPEN.size()), OPEN);
    EXPECT_EQ(p.generation_prompt, OPEN);
    EXPECT_EQ(p.format, COMMON_CHAT_FORMAT_PEG);
    // This template has no "<think>", so the reasoning fields stay empty and only the two call
    // tags are preserved.
    EXPECT_FALSE(p.supports_reasoning);
    EXPECT_TRUE(p.reasoning_start.empty());
    EXPECT_TRUE(p.reasoning_ends.empty());
    EXPECT_EQ(p.preserved_tokens, (std::vector<std::string>{"<tool_call>", "</tool_call>"}));
    // Entries 1 and 4 are read next, so a different count has to stop the test here.
    ASSERT_EQ(p.turn_markers.size(), 5u);
    EXPECT_EQ(p.turn_markers[1].kind, CHAT_TURN_TOOL);
    // Tool results sit in user turns, so this marker needs the "<tool_response>" line to tell them
    // apart from a real user message.
    EXPECT_EQ(p.turn_markers[1].text, "<|im_start|>user\n<tool_response>");
    EXPECT_EQ(p.turn_markers[4].text, "<|im_start|>system");
    // Tool choice auto: lazily exported, scanning grammar; no trigger, not lazy.
    EXPECT_FALSE(p.grammar.empty());
    // Since the grammar applies from the start, it must itself accept plain text; "Text only." in
    // the agreement test checks that.
    EXPECT_FALSE(p.grammar_lazy);
    EXPECT_TRUE(p.grammar_triggers.empty());
    EXPECT_TRUE(p.additional_stops.empty());

    fixture t(true);
    const common_chat_params q = t.run(inputs(CONVERSATION, TOOLS));
    EXPECT_NE(chat_parts_join(q.prompt).find("<think>\nlook it up\n</think>\n\n"), std::string::npos);
    EXPECT_TRUE(q.supports_reasoning);
    EXPECT_EQ(q.reasoning_start, "<think>");
    // The form with a leading newline keeps that newline out of the reasoning, so "plan\n</think>"
    // gives "plan". The call tag is listed because a call may follow the reasoning without a
    // closing tag.
    EXPECT_EQ(q.reasoning_ends, (std::vector<std::string>{"\n</think>", "</think>", "<tool_call>"}));
    EXPECT_EQ(q.preserved_tokens.size(), 4u);
}

TEST(ChatFormatQwen3Coder, NoToolsOrEmptySchemaIsPlainContent) {
    fixture f(false);
    common_chat_handler_inputs in = inputs(R"([{"role":"user","content":"hi"}])");
    // An empty schema object asks for nothing, so it counts like no schema and yields no grammar.
    in.json_schema = J("{}");
    const common_chat_params p = f.run(in);
    EXPECT_TRUE(p.grammar.empty());
    // With no tools there are no calls to look for, so the tag is ordinary text and stays in the
    // content.
    const chattest::reply r = chattest::parse_reply(p.parser, OPEN + "Hello <tool_call> there");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.msg.content, "Hello <tool_call> there");

    in.tools = J(TOOLS);
    // Declared tools with choice none give no grammar either, just as if they had not been passed.
    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_NONE;
    EXPECT_TRUE(f.run(in).grammar.empty());
}

// OPEN is handed over apart from the cases, which is why the table texts leave it out.
void check_replies(const common_peg_arena& parser, const std::vector<chattest::reply_case>& cases) {
    chattest::expect_replies(parser, cases, {OPEN});
}

TEST(ChatFormatQwen3Coder, RepliesWithoutThinking) {
    fixture f(false);
    common_chat_handler_inputs in = inputs(CONVERSATION, TOOLS);
    // The row with two calls needs this; the end of the test turns it off again.
    in.parallel_tool_calls = true;
    const common_chat_params p = f.run(in);
    const std::string weather = call("get_weather", param("city", "  Paris\nnorth") + param("days", "3"));
    // The blank lines between text and call are dropped, so "Let me check.\n\n" gives "Let me
    // check.". Arguments keep the order in which they were written, here note before value. For
    // value, "42" becomes the number 42, while "4x2" falls back to a string; days has no such
    // fallback, so "3.5x" makes the call fail.
    check_replies(p.parser, {
        {"Just text.", true, "", "Just text.", {}},
        {"Let me check.\n\n" + weather, true, "", "Let me check.",
         {{"get_weather", R"({"city":"  Paris\nnorth","days":3})"}}},
        {weather + "\n" + call("set", param("note", "n") + param("value", "42")), true, "", "",
         {{"get_weather", R"({"city":"  Paris\nnorth","days":3})"}, {"set", R"({"note":"n","value":42})"}}},
        // typed value preferred; other text is a string
        {call("set", param("value", "4x2") + param("note", "")), true, "", "", {{"set", R"({"value":"4x2","note":""})"}}},
        // a required parameter twice, or one missing
        {call("set", param("value", "1") + param("value", "2") + param("note", "n")), false, "", "", {}},
        {call("set", param("value", "1")), false, "", "", {}},
        // undeclared tool, unclosed block, broken markup: not read as calls
        {call("other", param("city", "x")), false, "", "", {}},
        {"<tool_call>\n<function=get_weather>\n" + param("city", "x") + "</function>\n", false, "", "", {}},
        {"<tool_call>\n<function=get_weather>\n<parameter=city>x</parameter>\n</function>\n</tool_call>", false, "",
         "", {}},
        {call("get_weather", param("city", "x") + param("days", "3.5x")), false, "", "", {}},
        // a think block is content in a template without "<think>"
        {"<think>hm</think>ok", true, "", "<think>hm</think>ok", {}},
    });

    // A call whose "<tool_call>" was left out: content stops before it; the
    // call itself is read by its tool-name tag.
    const std::string bare = "Sure.\n<function=get_weather>\n" + param("city", "Rome") + "</function>\n</tool_call>";
    EXPECT_TRUE(chattest::parser_accepts(p.parser, OPEN + bare));
    // The tags are read directly from the parse result; at() throws if one is missing, which also
    // fails the test. The newline before the bare call is not part of the content.
    const chat_peg_parse_result r = chat_peg_parse_once(p.parser, OPEN + bare);
    EXPECT_EQ(r.tags.at("content"), "Sure.");
    EXPECT_EQ(r.tags.at("tool-name"), "get_weather");
    EXPECT_EQ(r.tags.at("tool-arg-string-value"), "Rome");

    // Parallel calls off: one block only.
    in.parallel_tool_calls = false;
    // The setting takes effect when the parser is built, so a new one is needed; p still allows
    // several calls.
    const common_chat_params one = f.run(in);
    EXPECT_TRUE(chattest::parser_accepts(one.parser, OPEN + weather));
    EXPECT_FALSE(chattest::parser_accepts(one.parser, OPEN + weather + "\n" + weather));
}

TEST(ChatFormatQwen3Coder, PartialReply) {
    fixture f(false);
    const common_chat_params p = f.run(inputs(CONVERSATION, TOOLS));
    // The cuts fall inside a parameter value, inside the tool name, and inside the opening tag
    // after some text.
    for (const std::string& cut : {std::string("<tool_call>\n<function=get_weather>\n<parameter=city>\nPar"),
                                   std::string("<tool_call>\n<function=get_wea"), std::string("Hi\n\n<tool_")}) {
        const chattest::reply r = chattest::parse_reply(p.parser, OPEN + cut, true);
        // Only success is checked here, because a cut such as "get_wea" does not yet name a
        // declared tool.
        EXPECT_TRUE(r.ok) << cut;
    }
    // The line break in "a\nb" could be the start of the closing tag until the next character
    // arrives, so cuts there are the hard ones. The JSON-like text for value is legal as a string.
    chattest::expect_prefixes_partial(
        p.parser, OPEN + "Hi.\n\n" + call("set", param("note", "a\nb") + param("value", "{\"k\": [1]}")));
    const chattest::reply r =
        chattest::parse_reply(p.parser, OPEN + "<tool_call>\n<function=get_weather>\n<parameter=city>\nPar", true);
    ASSERT_EQ(r.msg.tool_calls.size(), 1u);
    EXPECT_EQ(r.msg.tool_calls[0].name, "get_weather");
    // The unfinished string is already closed, so the arguments of a partial call can be parsed as
    // JSON: "Par" gives {"city":"Par"}.
    EXPECT_TRUE(chattest::same_json(r.msg.tool_calls[0].arguments, R"({"city":"Par"})"))
        << r.msg.tool_calls[0].arguments;
}

TEST(ChatFormatQwen3Coder, RepliesWithThinking) {
    fixture f(true);
    common_chat_handler_inputs in = inputs(CONVERSATION, TOOLS);
    const common_chat_params p = f.run(in);
    const std::string weather = call("get_weather", param("city", "Oslo"));
    // One line break next to each think tag is removed with the tag, so both spellings give
    // "plan". When a call ends the reasoning there is no closing tag to take the line break along,
    // and "plan\n" keeps it.
    check_replies(p.parser, {
        {"<think>\nplan\n</think>\n\nDone.", true, "plan", "Done.", {}},
        {"<think>plan</think>Done.", true, "plan", "Done.", {}},
        {"No thinking.", true, "", "No thinking.", {}},
        // reasoning ended by the call itself
        {"<think>\nplan\n" + weather, true, "plan\n", "", {{"get_weather", R"({"city":"Oslo"})"}}},
        {"<think>\nplan\n</think>\n\n" + weather, true, "plan", "", {{"get_weather", R"({"city":"Oslo"})"}}},
        // with "<think>" in the template a bare call is plain content
        {"<function=get_weather>\n" + param("city", "x") + "</function>\n</tool_call>", true, "",
         "<function=get_weather>\n<parameter=city>\nx\n</parameter>\n</function>\n</tool_call>", {}},
    });

    // Reasoning format none: the block stays in the content; with a schema it is consumed untagged.
    in.reasoning_format = COMMON_REASONING_FORMAT_NONE;
    check_replies(f.run(in).parser, {{"<think>\nplan\n</think>\n\nDone.", true, "", "<think>\nplan\n</think>\n\nDone.", {}}});
    // With a schema the content has to be the JSON alone, so the think block is dropped from it
    // instead of being kept as in the case above.
    in.json_schema = J(R"({"type":"object","properties":{"a":{"type":"integer"}}})");
    check_replies(f.run(in).parser, {{"<think>\nplan\n</think>\n\n{\"a\": 1}", true, "", "{\"a\": 1}", {}}});
}

TEST(ChatFormatQwen3Coder, GrammarAgreesWithParser) {
    const std::string weather = call("get_weather", param("city", "Oslo") + param("days", "2"));
    // These cases hold for both templates. The refused ones lack a required parameter, carry a
    // value that is no integer for days, name an undeclared tool, or have something after the
    // single allowed call.
    const std::vector<whole_case> tool_cases = {
        {OPEN + "Text only.", true},
        {OPEN + "Text.\n\n" + weather, true},
        {OPEN + weather, true},
        {OPEN + call("set", param("note", "a\nb") + param("value", "-7")), true},
        {OPEN + call("set", param("value", "x")), false},
        {OPEN + call("get_weather", param("days", "2")), false},
        {OPEN + call("get_weather", param("city", "x") + param("days", "2x")), false},
        {OPEN + call("get_weather", param("city", "x") + param("days", "{\"a\":")), false},
        {OPEN + call("nope", ""), false},
        {OPEN + weather + "trailing", false},
        {OPEN + weather + weather, false},  // parallel calls off
    };
    for (bool thinking : {false, true}) {
        SCOPED_TRACE(thinking ? "thinking" : "plain");
        fixture f(thinking);
        common_chat_handler_inputs in = inputs(CONVERSATION, TOOLS);
        // The name refers to tool choice auto; the first test expects grammar_lazy to be false for
        // these inputs, so the grammar is compared over whole replies.
        const common_chat_params lazy = f.run(in);
        std::vector<whole_case> cases = tool_cases;
        // a bare call: a call without "<think>" in the template, else content
        cases.push_back({OPEN + "<function=get_weather>\n" + param("city", "x") + "</function>\n</tool_call>", true});
        // Reasoning ended by a call instead of a closing tag must be accepted by the grammar as
        // well as by the parser.
        if (thinking) cases.push_back({OPEN + "<think>\nhm\n" + weather, true});
        chattest::expect_grammar_agrees(lazy, cases);

        in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_REQUIRED;
        in.parallel_tool_calls = true;
        const common_chat_params required = f.run(in);
        // Text by itself no longer passes, but text in front of a call does. Two calls pass
        // because parallel calls were switched on above.
        chattest::expect_grammar_agrees(required, {
            {OPEN + "Text only.", false},
            {OPEN + weather, true},
            {OPEN + "Text.\n" + weather + "\n" + weather, true},
            {OPEN + call("get_weather", param("city", "x") + param("days", "[1")), false},
        });
    }

    fixture f(true);
    common_chat_handler_inputs in = inputs(CONVERSATION, TOOLS);
    in.json_schema = J(R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a"]})");
    // The think block is optional before the JSON, but free text and JSON without its closing
    // brace are refused.
    chattest::expect_grammar_agrees(f.run(in), {
        {OPEN + "<think>\nhm\n</think>\n\n{\"a\": 1}", true},
        {OPEN + "{\"a\":1}", true},
        {OPEN + "{\"a\":1", false},
        {OPEN + "text", false},
    });
}

TEST(ChatFormatQwen3Coder, DuplicateToolNamesFailClearly) {
    const std::string dup = R"([{"type":"function","function":{"name":"f"}},{"type":"function","function":{"name":"f"}}])";
    fixture f(false);
    // A try block is used instead of EXPECT_THROW so that the message can be checked for the
    // clashing name. An exception of another type would not be caught here and would fail the
    // test.
    try {
        f.run(inputs(CONVERSATION, dup));
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("more than one tool is named \"f\""), std::string::npos) << e.what();
    }
    // Fully exported or with a thinking template the grammar has no such clash.
    common_chat_handler_inputs in = inputs(CONVERSATION, dup);
    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_REQUIRED;
    EXPECT_NO_THROW(f.run(in));
    fixture t(true);
    EXPECT_NO_THROW(t.run(inputs(CONVERSATION, dup)));
    // A tool without a string name is a JSON access error.
    EXPECT_THROW(f.run(inputs(CONVERSATION, R"([{"type":"function","function":{"name":3}}])")), std::exception);
}

TEST(ChatFormatQwen3Coder, MarkersAreSpecialTokensWhenTheVocabularyHasThem) {
    fixture f(true);
    common_chat_handler_inputs in = inputs(CONVERSATION, TOOLS);
    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_REQUIRED;
    // The position gives the id: 100 and 101 are the opening and closing call tags, 102 and 103
    // the think tags. The ids searched for in the grammar below rely on this order.
    const char* const names[] = {"<tool_call>", "</tool_call>", "<think>", "</think>"};
    for (int32_t i = 0; i < 4; i++) {
        // Both maps are filled with the same pairs, so looking up by text and by id gives matching
        // results.
        in.special_tokens.by_text[names[i]] = 100 + i;
        in.special_tokens.by_id[100 + i] = {names[i], 0x08};
    }
    const common_chat_params p = f.run(in);
    for (const char* id : {"<[100]>", "<[101]>", "<[102]>", "<[103]>"})
        EXPECT_NE(p.grammar.find(id), std::string::npos) << id << "\n" << p.grammar;
    // The quoted text must be gone as well; otherwise the grammar would still allow the marker to
    // be spelled out in ordinary characters.
    EXPECT_EQ(p.grammar.find("\"<tool_call>\""), std::string::npos) << p.grammar;
    // Spelled out, the markers are no longer calls.
    EXPECT_FALSE(chattest::parser_accepts(p.parser, OPEN + call("get_weather", param("city", "x"))));
}

TEST(ChatFormatQwen3Coder, Prefill) {
    fixture plain(false), thinking(true);
    common_chat_handler_inputs in = inputs(R"([{"role":"user","content":"hi"}])");
    chattest::prefill(in, "R", "C");
    common_chat_params p = plain.run(in);
    // The plain template has no think block to continue, so the reasoning "R" is left out and the
    // prompt ends at the bare header.
    EXPECT_EQ(p.generation_prompt, OPEN);
    EXPECT_EQ(chat_parts_join(p.prompt), "<|im_start|>user\nhi<|im_end|>\n" + OPEN);

    p = thinking.run(in);
    // The block is opened but not closed, so the model goes on reasoning after "R".
    EXPECT_EQ(p.generation_prompt, OPEN + "<think>\nR");
    in.prefill_mode = 3;
    p = thinking.run(in);
    // Now the reasoning is closed, with the same blank line that the template writes, and the
    // answer begins with "C". The plain template gets only the "C".
    EXPECT_EQ(p.generation_prompt, OPEN + "<think>\nR\n</think>\n\nC");
    EXPECT_EQ(plain.run(in).generation_prompt, OPEN + "C");

    // Adding a content part to the message already prefilled makes run throw std::runtime_error, a
    // different type from the std::invalid_argument for duplicate tool names.
    in.prefill_message.content_parts.push_back({"text", "D", ""});
    EXPECT_THROW(thinking.run(in), std::runtime_error);
}

}  // namespace
