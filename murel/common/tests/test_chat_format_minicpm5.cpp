// MiniCPM5 format: prompt and record values, the reply parser over a table
// of outputs, and grammar and parser agreeing.
#include "chat-handler-detect.h"
#include "chat_format_cases.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using chattest::whole_case;
using chattest::inputs;
using chattest::J;

// A template written for these tests in the family's style.
const char* const TEMPLATE = R"(
{%- if tools %}<|im_start|>system
Tool usage guidelines: call a tool as <function name="NAME"><param name="ARG">VALUE</param></function>.
{% for tool in tools %}{{ tool | tojson }}
{% endfor %}<|im_end|>
{% endif %}
{%- for message in messages %}
{%- if message.role == "assistant" %}<|im_start|>assistant
{% if message.reasoning_content %}<think>
{{ message.reasoning_content }}
</think>

{% endif %}{{ message.content }}
{%- for tc in message.tool_calls %}<function name="{{ tc.function.name }}">
{%- for k, v in tc.function.arguments.items() %}<param name="{{ k }}">{{ v }}</param>{% endfor %}</function>{% endfor %}<|im_end|>
{% elif message.role == "tool" %}<|im_start|>user
<tool_response>{{ message.content }}</tool_response><|im_end|>
{% else %}<|im_start|>{{ message.role }}
{{ message.content }}<|im_end|>
{% endif %}
{%- endfor %}
{%- if add_generation_prompt %}<|im_start|>assistant
{% endif %})";

// text and count are marked required, but this format does not enforce that, as the tables below
// show. either allows two types, to pin down which one wins, and stop has no parameters.
const char* const TOOLS = R"([
  {"type":"function","function":{"name":"write","parameters":{"type":"object","properties":{
     "text":{"type":"string"},"count":{"type":"integer"},"either":{"type":["string","integer"]}},
     "required":["text","count"]}}},
  {"type":"function","function":{"name":"stop"}}
])";

// The assistant's content is empty so that its call directly follows the thinking block in the
// prompt. The conversation ends in a tool result, so the generation prompt opens a new turn.
const char* const CONVERSATION = R"([
  {"role":"user","content":"Write hi."},
  {"role":"assistant","content":"","reasoning_content":"write it",
   "tool_calls":[{"type":"function","function":{"name":"write","arguments":{"text":"hi","count":1}}}]},
  {"role":"tool","content":"ok"}
])";

const std::string OPEN = "<|im_start|>assistant\n";
// Parsing this block gives the reasoning "plan\n": the newline after "<think>" is dropped, the one
// before "</think>" is kept, and the blank line after the block does not reach the content.
const std::string THINK = "<think>\nplan\n</think>\n\n";

std::string fn(const std::string& name, const std::string& params) {
    return "<function name=\"" + name + "\">" + params + "</function>";
}
// The value is inserted untouched, so a caller who wants a CDATA section writes its wrapper into
// the value.
std::string prm(const std::string& name, const std::string& value) {
    return "<param name=\"" + name + "\">" + value + "</param>";
}

// Keeps one template for a whole test while the tests change a single input object between runs.
// Settings made for one run therefore stay in force for the later ones unless they are reset.
struct fixture {
    common_chat_template tmpl{TEMPLATE, "", ""};
    common_chat_params run(const common_chat_handler_inputs& in) { return common_chat_params_init_minicpm5(tmpl, in); }
};

TEST(ChatFormatMiniCPM5, DetectedAndPromptWithTools) {
    fixture f;
    chattest::expect_detected(f.tmpl, common_chat_params_init_minicpm5);
    common_chat_params p = f.run(inputs(CONVERSATION, TOOLS));
    const std::string prompt = chat_parts_join(p.prompt);
    EXPECT_NE(prompt.find("<think>\nwrite it\n</think>\n\n" + fn("write", prm("text", "hi") + prm("count", "1"))),
              std::string::npos)
        << prompt;
    EXPECT_EQ(prompt.substr(prompt.size() - OPEN.size()), OPEN);
    EXPECT_EQ(p.generation_prompt, OPEN);
    EXPECT_EQ(p.format, COMMON_CHAT_FORMAT_PEG);
    EXPECT_TRUE(p.supports_reasoning);
    EXPECT_EQ(p.reasoning_start, "<think>");
    EXPECT_EQ(p.reasoning_ends, std::vector<std::string>{"</think>"});
    EXPECT_EQ(p.preserved_tokens,
              (std::vector<std::string>{"<function", "<param", "</function>", "</param>", "<think>", "</think>"}));
    ASSERT_EQ(p.turn_markers.size(), 4u);
    // The marker of a tool result begins with the marker of a user turn, since results are sent as
    // user messages. The longer one stands first, so a search in list order does not take a tool
    // result for a user turn.
    EXPECT_EQ(p.turn_markers[1].text, "<|im_start|>user\n<tool_response>");
    EXPECT_EQ(p.turn_markers[2].text, "<|im_start|>user");
    EXPECT_TRUE(p.grammar_lazy);
    ASSERT_EQ(p.grammar_triggers.size(), 1u);
    EXPECT_EQ(p.grammar_triggers[0].type, 1);
    // The trigger stops before the name attribute, so one word serves for each tool.
    EXPECT_EQ(p.grammar_triggers[0].value, "<function");
    EXPECT_TRUE(p.additional_stops.empty());

    common_chat_handler_inputs in = inputs(CONVERSATION);
    in.json_schema = J("{}");  // counts as none
    p = f.run(in);
    EXPECT_TRUE(p.grammar.empty());
    EXPECT_EQ(chattest::parse_reply(p.parser, OPEN + THINK + "Hello").msg.content, "Hello");
}

// Rows leave out the assistant header, which is handed to the helper once here, so a table shows
// only what the model itself writes.
void check_replies(const common_peg_arena& parser, const std::vector<chattest::reply_case>& cases) {
    chattest::expect_replies(parser, cases, {OPEN, false});
}

TEST(ChatFormatMiniCPM5, Replies) {
    fixture f;
    common_chat_handler_inputs in = inputs(CONVERSATION, TOOLS);
    // Needed for the rows with two calls; the same kind of reply is refused further down once this
    // is off.
    in.parallel_tool_calls = true;
    const common_chat_params p = f.run(in);
    // String values keep their surrounding spaces and newlines, as " a\nb " does, while whitespace
    // between parameters is ignored. When a parameter repeats, the last value wins: count given as
    // 1 and then 2 yields {"count":2}.
    check_replies(p.parser, {
        // automatic tool choice: an answer without a call is plain content
        {THINK + "Just text.", true, "plan\n", "Just text.", {}},
        {THINK + "Writing. " + fn("write", prm("text", " a\nb ") + prm("count", "2")), true, "plan\n", "Writing. ",
         {{"write", R"({"text":" a\nb ","count":2})"}}},
        // CDATA lets a value hold "</param>"; string-or-integer is read as a string
        {THINK + fn("write", "\n" + prm("text", "<![CDATA[x</param>y]]>") + "\n" + prm("either", "5") + "\n"), true,
         "plan\n", "", {{"write", R"({"text":"x</param>y","either":"5"})"}}},
        // required parameters may be missing and parameters may repeat
        {THINK + fn("stop", "") + "\n" + fn("write", prm("count", "1") + prm("count", "2")), true, "plan\n", "",
         {{"stop", ""}, {"write", R"({"count":2})"}}},
        // the thinking block is required while reasoning is extracted
        {"Just text.", false, "", "", {}},
        // malformed: CDATA not followed by "</param>", bad integer, unknown tool, unclosed call, text after
        {THINK + fn("write", prm("text", "<![CDATA[x]]> ")), false, "", "", {}},
        {THINK + fn("write", prm("count", "two")), false, "", "", {}},
        {THINK + fn("other", ""), false, "", "", {}},
        {THINK + "<function name=\"write\">" + prm("text", "x"), false, "", "", {}},
        {THINK + fn("stop", "") + " then more", false, "", "", {}},
    });

    // Parallel off: one call only; reasoning format none: the block is content.
    in.parallel_tool_calls = false;
    EXPECT_FALSE(chattest::parse_reply(f.run(in).parser, OPEN + THINK + fn("stop", "") + fn("stop", "")).ok);
    in.reasoning_format = COMMON_REASONING_FORMAT_NONE;
    // With extraction off the thinking block is returned unchanged, tags and newlines included.
    // The temporary string behind c_str() lives until the end of this statement, which spans the
    // whole call.
    check_replies(f.run(in).parser, {{THINK + "x", true, "", (THINK + "x").c_str(), {}}});

    // Required: a call must follow.
    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_REQUIRED;
    // Reasoning extraction is still off from the step before, which is why a call without a
    // thinking block is accepted here.
    check_replies(f.run(in).parser, {{"text only", false, "", "", {}}, {fn("stop", ""), true, "", "", {{"stop", ""}}}});

    // Uses p, built before the settings were changed, so parallel calls and reasoning extraction
    // are both on and two calls in a row are valid.
    chattest::expect_prefixes_partial(
        p.parser, OPEN + THINK + "ok" + fn("write", prm("text", "<![CDATA[a]]>") + prm("count", "12")) + fn("stop", ""));
    // Truncated calls are partial results.
    for (const std::string& cut : {THINK + "<function name=\"wr", THINK + fn("write", prm("text", "<![CDATA[ab")),
                                   THINK + "<function name=\"write\"><param name=\"count\">1"}) {
        // The last argument asks for a partial parse. The cuts fall inside the tool name, inside
        // an open CDATA section and inside a number; a complete parse refuses an unclosed call, as
        // the table above shows.
        EXPECT_TRUE(chattest::parse_reply(p.parser, OPEN + cut, true).ok) << cut;
    }
}

TEST(ChatFormatMiniCPM5, GrammarAgreesWithParser) {
    fixture f;
    common_chat_handler_inputs in = inputs(CONVERSATION, TOOLS);
    in.parallel_tool_calls = true;
    const common_chat_params lazy = f.run(in);
    // Lazy: the grammar runs from the trigger word on.
    const std::vector<whole_case> calls = {
        {fn("write", prm("text", "a") + prm("count", "3")), true},
        {fn("write", prm("text", "<![CDATA[a</param>]]>")) + "\n" + fn("stop", ""), true},
        {fn("write", prm("either", "x y")), true},
        {fn("write", prm("count", "3.")), false},
        {fn("write", prm("count", "\"3\"x")), false},
        {fn("nope", ""), false},
        {fn("stop", "") + "text", false},
    };
    // The leading text is passed apart from the calls because the lazy grammar never sees it.
    // Required parameters may be absent on both sides, but a value must fit its type, so "3." is
    // no integer, and no text may follow the last call.
    chattest::expect_grammar_agrees(lazy, OPEN + THINK + "Hi ", calls);

    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_REQUIRED;
    const common_chat_params required = f.run(in);
    EXPECT_FALSE(required.grammar_lazy);
    // The grammar now includes the header and the thinking block, and a reply without that block
    // is refused even if its call is good. The block needs no newlines inside, and whitespace may
    // separate or follow calls.
    chattest::expect_grammar_agrees(required, {
        {OPEN + THINK + "ok " + fn("stop", ""), true},
        {OPEN + "<think>x</think>" + fn("stop", "") + " " + fn("stop", "") + "\n", true},
        {OPEN + THINK + "ok", false},
        {OPEN + fn("stop", ""), false},
    });

    // The tools and the required choice are still set on this input, so the refused call below
    // shows that a schema overrides both of them.
    in.json_schema = J(R"({"type":"object","properties":{"v":{"type":"string"}},"required":["v"]})");
    const common_chat_params schema = f.run(in);
    EXPECT_FALSE(schema.grammar_lazy);
    EXPECT_EQ(chattest::parse_reply(schema.parser, OPEN + THINK + "{\"v\": \"x\"}").msg.content, "{\"v\": \"x\"}");
    chattest::expect_grammar_agrees(schema, {
        {OPEN + THINK + "{\"v\": \"x\"}", true},
        {OPEN + THINK + "{\"v\": \"x\"", false},
        {OPEN + THINK + fn("stop", ""), false},
    });
}

TEST(ChatFormatMiniCPM5, Prefill) {
    fixture f;
    common_chat_handler_inputs in = inputs(R"([{"role":"user","content":"hi"}])");
    chattest::prefill(in, "R", "C");
    // Only the reasoning prefill is used by default; "C" is left out and the thinking block stays
    // open after "R".
    EXPECT_EQ(f.run(in).generation_prompt, OPEN + "<think>\nR");
    in.prefill_mode = 3;
    const common_chat_params p = f.run(in);
    // The block is closed with the same newline layout the template uses for earlier turns, and
    // the content prefill follows it.
    EXPECT_EQ(p.generation_prompt, OPEN + "<think>\nR\n</think>\n\nC");
    EXPECT_EQ(chat_parts_join(p.prompt), "<|im_start|>user\nhi<|im_end|>\n" + p.generation_prompt);
    // The parser is given the prefilled text together with the new output, so the message holds
    // both: "C" from the prompt and "D" from the model give "CD", and the reasoning keeps the
    // newline before its closing tag.
    const chattest::reply r = chattest::parse_reply(p.parser, p.generation_prompt + "D");
    EXPECT_EQ(r.msg.reasoning_content, "R\n");
    EXPECT_EQ(r.msg.content, "CD");
}

}  // namespace
