// Ministral/Magistral Large 3 format: message rewriting, prompt and record
// values, the reply parser over a table of outputs, and grammar and parser
// agreeing.
#include "chat-handler-detect.h"
#include "chat_format_cases.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using chattest::whole_case;
using chattest::inputs;
using chattest::J;

// A template written for these tests in the family's style.
const char* const TEMPLATE = R"({{ bos_token }}
{%- for message in messages %}
{%- if message.role == "system" %}[SYSTEM_PROMPT]{% for block in message.content %}{{ block.text }}{% endfor %}[/SYSTEM_PROMPT]
{%- if tools %}[AVAILABLE_TOOLS]{{ tools | tojson }}[/AVAILABLE_TOOLS]{% endif %}
{%- elif message.role == "user" %}[INST]{{ message.content }}[/INST]
{%- elif message.role == "assistant" %}
{%- for block in message.content %}{% if block.type == "thinking" %}[THINK]{{ block.thinking }}[/THINK]{% else %}{{ block.text }}{% endif %}{% endfor %}
{%- if message.tool_calls %}{% for tc in message.tool_calls %}[TOOL_CALLS]{{ tc.function.name }}[ARGS]{{ tc.function.arguments | tojson }}{% endfor %}{% endif %}{{ eos_token }}
{%- elif message.role == "tool" %}[TOOL_RESULTS]{{ message.content }}[/TOOL_RESULTS]
{%- endif %}
{%- endfor %})";

// Shows the messages as the template receives them.
const char* const ECHO_TEMPLATE = "[SYSTEM_PROMPT][TOOL_CALLS][ARGS]{{ messages | tojson }}";

// "add" requires both numbers, but the parser alone does not insist on it: the reply table accepts
// {"a":1}. "noop" has no parameters and is called with {}.
const char* const TOOLS = R"([
  {"type":"function","function":{"name":"add","parameters":{"type":"object",
    "properties":{"a":{"type":"integer"},"b":{"type":"integer"}},"required":["a","b"]}}},
  {"type":"function","function":{"name":"noop"}}
])";

// The assistant turn has empty content, so its rendered form goes straight from the closing think
// tag to the call.
const char* const CONVERSATION = R"([
  {"role":"system","content":"Be exact."},
  {"role":"user","content":"1+2?"},
  {"role":"assistant","content":"","reasoning_content":"add them",
   "tool_calls":[{"type":"function","function":{"name":"add","arguments":{"a":1,"b":2}}}]},
  {"role":"tool","content":"3"}
])";

struct fixture {
    // The begin and end tokens are given visible text here, so the expected prompts contain "<s>"
    // and "</s>" where the template prints them.
    common_chat_template tmpl{TEMPLATE, "<s>", "</s>"};
    common_chat_params run(const common_chat_handler_inputs& in) { return common_chat_params_init_ministral_3(tmpl, in); }
};

TEST(ChatFormatMinistral3, MessagesAreRewrittenIntoBlocks) {
    // The literal tags at the start of this template let it be detected as the same format, and
    // are cut off again before the echoed messages are parsed as JSON.
    common_chat_template echo(ECHO_TEMPLATE, "", "");
    chattest::expect_detected(echo, common_chat_params_init_ministral_3);
    const common_chat_params p = common_chat_params_init_ministral_3(echo, inputs(R"([
      {"role":"system","content":[{"type":"text","text":"S"}]},
      {"role":"system"},
      {"role":"user","content":"U","reasoning_content":"kept"},
      {"role":"assistant","content":"C","reasoning_content":"R","tool_calls":[]},
      {"role":"assistant","content":"D","reasoning_content":null},
      {"role":"tool","content":"T","tool_call_id":"1"}
    ])"));
    const std::string text = chat_parts_join(p.prompt);
    const std::string json = text.substr(std::string("[SYSTEM_PROMPT][TOOL_CALLS][ARGS]").size());
    // Rules shown by the pairs: a system message without content gets an empty block list; an
    // assistant's reasoning becomes a thinking block ahead of its text, and the reasoning_content
    // field goes away; null reasoning adds no block; user and tool messages pass unchanged, even
    // with a reasoning_content field. Both sides are parsed and dumped again, so spacing written
    // by tojson does not matter.
    EXPECT_EQ(J(json).dump(), J(R"([
      {"role":"system","content":[{"type":"text","text":"S"}]},
      {"role":"system","content":[]},
      {"role":"user","content":"U","reasoning_content":"kept"},
      {"role":"assistant","content":[{"type":"thinking","thinking":"R"},{"type":"text","text":"C"}],"tool_calls":[]},
      {"role":"assistant","content":[{"type":"text","text":"D"}]},
      {"role":"tool","content":"T","tool_call_id":"1"}
    ])").dump());
}

TEST(ChatFormatMinistral3, PromptAndRecord) {
    fixture f;
    common_chat_params p = f.run(inputs(CONVERSATION, TOOLS));
    const std::string prompt = chat_parts_join(p.prompt);
    // The system content was given as a plain string, while the template loops over blocks. The
    // text appears here because the handler turned the string into a block first.
    EXPECT_NE(prompt.find("[SYSTEM_PROMPT]Be exact.[/SYSTEM_PROMPT][AVAILABLE_TOOLS]"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("[THINK]add them[/THINK][TOOL_CALLS]add[ARGS]{\"a\": 1, \"b\": 2}</s>"), std::string::npos)
        << prompt;
    // The template has no branch for a generation prompt, so the reply begins with the model's own
    // output, and the tables below parse outputs without a prefix.
    EXPECT_EQ(p.generation_prompt, "");
    EXPECT_EQ(p.format, COMMON_CHAT_FORMAT_PEG);
    EXPECT_TRUE(p.supports_reasoning);
    EXPECT_EQ(p.reasoning_start, "[THINK]");
    // Reasoning has two possible ends because a call may follow it directly, without a closing
    // think tag.
    EXPECT_EQ(p.reasoning_ends, (std::vector<std::string>{"[/THINK]", "[TOOL_CALLS]"}));
    EXPECT_EQ(p.preserved_tokens, (std::vector<std::string>{"[THINK]", "[/THINK]", "[TOOL_CALLS]", "[ARGS]"}));
    EXPECT_TRUE(p.turn_markers.empty());
    EXPECT_TRUE(p.additional_stops.empty());
    EXPECT_TRUE(p.grammar_lazy);
    ASSERT_EQ(p.grammar_triggers.size(), 1u);
    EXPECT_EQ(p.grammar_triggers[0].type, 1);
    EXPECT_EQ(p.grammar_triggers[0].value, "[TOOL_CALLS]");

    // No tools, and an empty schema: plain content, no grammar.
    common_chat_handler_inputs in = inputs(CONVERSATION);
    // An empty schema object counts as no schema, otherwise a grammar would be built.
    in.json_schema = J("{}");
    p = f.run(in);
    EXPECT_TRUE(p.grammar.empty());
    EXPECT_TRUE(p.grammar_triggers.empty());
    EXPECT_FALSE(p.grammar_lazy);
    EXPECT_EQ(p.reasoning_ends.size(), 2u);
    // Without tools the call tag has no special meaning and stays in the content. The newline
    // right after the closing think tag is dropped.
    const chattest::reply r = chattest::parse_reply(p.parser, "[THINK]a[/THINK]\nb[TOOL_CALLS]x");
    EXPECT_EQ(r.msg.reasoning_content, "a");
    EXPECT_EQ(r.msg.content, "b[TOOL_CALLS]x");
}

TEST(ChatFormatMinistral3, Replies) {
    fixture f;
    common_chat_handler_inputs in = inputs(CONVERSATION, TOOLS);
    in.parallel_tool_calls = true;
    // The rows fix where separators are allowed: a newline after the closing think tag is
    // swallowed, but a single space between two calls makes the reply fail. Argument text must be
    // complete JSON, and the name must be a known tool followed by the [ARGS] tag.
    const std::vector<chattest::reply_case> cases = {
        {"[THINK]sum[/THINK]\nThree.", true, "sum", "Three.", {}},
        {"Three.", true, "", "Three.", {}},
        {"[THINK]sum[/THINK]Calling.[TOOL_CALLS]add[ARGS]{\"a\": 1, \"b\": 2}", true, "sum", "Calling.",
         {{"add", "{\"a\": 1, \"b\": 2}"}}},
        // reasoning ended by the calls themselves; calls follow one another directly
        {"[THINK]sum[TOOL_CALLS]add[ARGS]{\"a\":1,\"b\":2}[TOOL_CALLS]noop[ARGS]{}", true, "sum", "",
         {{"add", "{\"a\":1,\"b\":2}"}, {"noop", "{}"}}},
        {"[TOOL_CALLS]add[ARGS]{\"a\":1}[TOOL_CALLS]noop[ARGS]{}", true, "", "", {{"add", "{\"a\":1}"}, {"noop", "{}"}}},
        // malformed or truncated
        {"[TOOL_CALLS]add[ARGS]{\"a\":1", false, "", "", {}},
        {"[TOOL_CALLS]add{\"a\":1}", false, "", "", {}},
        {"[TOOL_CALLS]mul[ARGS]{}", false, "", "", {}},
        {"[TOOL_CALLS]noop[ARGS]{} [TOOL_CALLS]noop[ARGS]{}", false, "", "", {}},
    };
    const common_chat_params p = f.run(in);
    // Calls carry no "tool" tag: each opening names a call; argument text is kept as it stands.
    chattest::expect_replies(p.parser, cases, {"", true, true});

    // Parallel off: at most one call; reasoning format none: the think block is content.
    in.parallel_tool_calls = false;
    // The changes to "in" add up, so the checks after this one also run with parallel calls off,
    // and later with reasoning left in the content.
    EXPECT_FALSE(chattest::read(f.run(in).parser, "[TOOL_CALLS]noop[ARGS]{}[TOOL_CALLS]noop[ARGS]{}").complete);
    in.reasoning_format = COMMON_REASONING_FORMAT_NONE;
    const chattest::reading r = chattest::read(f.run(in).parser, "[THINK]a[/THINK]b[TOOL_CALLS]noop[ARGS]{}");
    ASSERT_TRUE(r.complete);
    // The think tags themselves are kept, so the content is the reply exactly as written up to the
    // call.
    EXPECT_EQ(r.r.msg.content, "[THINK]a[/THINK]b");

    chattest::expect_prefixes_partial(f.run(in).parser, "[THINK]t[/THINK]ok[TOOL_CALLS]add[ARGS]{\"a\": 1, \"b\": 22}");
    // A truncated call is a partial result.
    common_peg_parse_context ctx("[TOOL_CALLS]add[ARGS]{\"a\":", COMMON_PEG_PARSE_PARTIAL);
    // The text stops after "a": with its value still to come. With the partial flag the parser
    // asks for more input; the table above shows a similar cut counted as a failure when the text
    // is taken as whole.
    EXPECT_EQ(f.run(in).parser.parse(ctx, 0).status, COMMON_PEG_PARSE_NEED_MORE_INPUT);
}

TEST(ChatFormatMinistral3, GrammarAgreesWithParser) {
    fixture f;
    common_chat_handler_inputs in = inputs(CONVERSATION, TOOLS);
    const common_chat_params lazy = f.run(in);
    // Lazy: the grammar runs from the trigger word on.
    const std::vector<whole_case> calls = {
        {"[TOOL_CALLS]add[ARGS]{\"a\": 1, \"b\": 2}", true},
        {"[TOOL_CALLS]noop[ARGS]{}", true},
        {"[TOOL_CALLS]add[ARGS]{\"a\": 1, \"b\": 2", false},
        {"[TOOL_CALLS]add[ARGS]{\"a\": 1, \"b\": 2,}", false},
        {"[TOOL_CALLS]add {\"a\": 1, \"b\": 2}", false},
        {"[TOOL_CALLS]sub[ARGS]{}", false},
        {"[TOOL_CALLS]noop[ARGS]{}[TOOL_CALLS]noop[ARGS]{}", false},
    };
    // "Sure. " stands before the trigger, so it is given to the parser and not to the grammar. The
    // last row is refused because parallel calls were left at their default.
    chattest::expect_grammar_agrees(lazy, "Sure. ", calls);

    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_REQUIRED;
    in.parallel_tool_calls = true;
    const common_chat_params required = f.run(in);
    // A required call makes the grammar start at the first character, so it must also allow the
    // reasoning and text before the call, and it can refuse "no call".
    EXPECT_FALSE(required.grammar_lazy);
    chattest::expect_grammar_agrees(required, {
        {"[THINK]x[/THINK] ok [TOOL_CALLS]noop[ARGS]{}[TOOL_CALLS]add[ARGS]{\"a\":1,\"b\":2}", true},
        {"[THINK]x[TOOL_CALLS]noop[ARGS]{}", true},
        {"no call", false},
        {"[TOOL_CALLS]add[ARGS]{\"a\":1,\"b\":[}", false},
    });

    in.json_schema = J(R"({"type":"array","items":{"type":"integer"}})");
    // Tool choice is still "required", but the schema takes over and a call is refused. The JSON
    // must stand in a fence: "```json[]```" passes without newlines, while a bare [1, 2] does not.
    const common_chat_params schema = f.run(in);
    EXPECT_FALSE(schema.grammar_lazy);
    EXPECT_EQ(schema.grammar_triggers.size(), 1u);
    chattest::expect_grammar_agrees(schema, {
        {"[THINK]x[/THINK]```json\n[1, 2]\n```", true},
        {"```json[]```", true},
        {"[1, 2]", false},
        {"```json\n[1, 2\n```", false},
        {"[TOOL_CALLS]noop[ARGS]{}", false},
    });
    // The fence serves the grammar and parser only; the message content is the JSON inside it.
    EXPECT_EQ(chattest::parse_reply(schema.parser, "```json\n[1, 2]\n```").msg.content, "[1, 2]");
}

TEST(ChatFormatMinistral3, Prefill) {
    fixture f;
    common_chat_handler_inputs in = inputs(R"([{"role":"user","content":"hi"}])");
    in.add_generation_prompt = false;
    in.prefill_mode = 2;
    in.prefill_message.role = "assistant";
    in.prefill_message.reasoning_content = "R";
    common_chat_params p = f.run(in);
    // Mode 2 leaves the think block open, so the model goes on reasoning after "R".
    EXPECT_EQ(p.generation_prompt, "[THINK]R");
    EXPECT_EQ(chat_parts_join(p.prompt), "<s>[INST]hi[/INST][THINK]R");
    in.prefill_mode = 3;
    // Text parts are joined with a blank line and the image part is skipped, so "A", image, "B"
    // becomes "A\n\nB". Mode 3 first closes the reasoning, then appends this text.
    in.prefill_message.content_parts = {{"text", "A", ""}, {"image", "x", ""}, {"text", "B", ""}};
    p = f.run(in);
    EXPECT_EQ(p.generation_prompt, "[THINK]R[/THINK]A\n\nB");
    // The parser has to see the prefilled text too. It yields "R" as reasoning, and the model's
    // "C" continues the last text part.
    const chattest::reply r = chattest::parse_reply(p.parser, p.generation_prompt + "C");
    EXPECT_EQ(r.msg.reasoning_content, "R");
    EXPECT_EQ(r.msg.content, "A\n\nBC");
}

}  // namespace
