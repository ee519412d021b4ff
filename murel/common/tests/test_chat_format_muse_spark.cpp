// Muse Spark format: prompt and record values, the reply parser over a table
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
const char* const TEMPLATE = R"(<|start|>system<|message|>You are helpful.
{%- if tools %} Tools are called with a message to=commentary or to=NAME:
{% for tool in tools %}{{ tool.function.name }}: {{ tool | tojson }}
{% endfor %}{% endif %}<|eom|>
{%- for message in messages %}
{%- if message.role == "assistant" %}
{%- if message.reasoning_content %}<|start|>assistant to=self<|message|>{{ message.reasoning_content }}<|eom|>{% endif %}
{%- if message.tool_calls %}{% for tc in message.tool_calls %}<|start|>assistant to={{ tc.function.name }}<|message|><atem:function_calls>
<atem:invoke name="{{ tc.function.name }}">
{% for k, v in tc.function.arguments.items() %}<atem:parameter name="{{ k }}">{{ v }}</atem:parameter>
{% endfor %}</atem:invoke>
</atem:function_calls><|eom|>{% endfor %}
{%- else %}<|start|>assistant to=user<|message|>{{ message.content }}<|eot|>{% endif %}
{%- else %}<|start|>{{ message.role }}<|message|>{{ message.content }}<|eom|>{% endif %}
{%- endfor %}
{%- if add_generation_prompt %}<|start|>assistant{% endif %})";

// The limit parameter must be an integer while mixed may also be a string, which decides below
// whether a bad value is refused or kept as text. Only query is required, and now declares no
// parameters, so its calls give an empty argument string.
const char* const TOOLS = R"([
  {"type":"function","function":{"name":"search","parameters":{"type":"object",
    "properties":{"query":{"type":"string"},"limit":{"type":"integer"},"mixed":{"anyOf":[{"type":"string"},{"type":"number"}]}},
    "required":["query"]}}},
  {"type":"function","function":{"name":"now"}}
])";

// The past assistant turn has both reasoning and a call, so the template renders it as two
// messages, one to self and one to search. Its content is left out, because the template prints
// content only for turns without calls.
const char* const CONVERSATION = R"([
  {"role":"user","content":"Find cats."},
  {"role":"assistant","content":"","reasoning_content":"search it",
   "tool_calls":[{"type":"function","function":{"name":"search","arguments":{"query":"cats"}}}]},
  {"role":"tool","content":"3 results"}
])";

// START ends the rendered prompt and also opens each further message within a reply. The table
// texts begin right after the first one, so they start with " to=" or directly with the message
// marker.
const std::string START = "<|start|>assistant";
const std::string EOM = "<|eom|>";

// The closing EOM is left off so that callers can chain messages as call + EOM + START + call.
// Recipient and name are separate arguments because the two may differ, as in call("x", "now",
// "").
std::string call(const std::string& recipient, const std::string& name, const std::string& params) {
    return " to=" + recipient + "<|message|><atem:function_calls>\n<atem:invoke name=\"" + name + "\">\n" + params +
           "</atem:invoke>\n</atem:function_calls>";
}
// The value goes in raw, without escaping or added newlines around it, so param("query", " a
// <b>\nc") keeps its leading space, brackets and line break. The newline after the closing tag
// separates it from whatever follows.
std::string param(const std::string& name, const std::string& value) {
    return "<atem:parameter name=\"" + name + "\">" + value + "</atem:parameter>\n";
}

// The handler is called directly, so run works without detection; the first test checks detection
// separately. One fixture can serve several runs with changed inputs.
struct fixture {
    common_chat_template tmpl{TEMPLATE, "", ""};
    common_chat_params run(const common_chat_handler_inputs& in) { return common_chat_params_init_muse_spark(tmpl, in); }
};

TEST(ChatFormatMuseSpark, DetectedAndPromptWithTools) {
    fixture f;
    chattest::expect_detected(f.tmpl, common_chat_params_init_muse_spark);

    common_chat_params p = f.run(inputs(CONVERSATION, TOOLS));
    const std::string prompt = chat_parts_join(p.prompt);
    EXPECT_NE(prompt.find("<|start|>assistant to=self<|message|>search it<|eom|><|start|>assistant to=search"),
              std::string::npos)
        << prompt;
    EXPECT_NE(prompt.find("<atem:parameter name=\"query\">cats</atem:parameter>"), std::string::npos);
    // The prompt stops before any recipient, so the model itself picks self, user, commentary or a
    // tool.
    EXPECT_EQ(prompt.substr(prompt.size() - START.size()), START);
    EXPECT_EQ(p.generation_prompt, START);
    EXPECT_EQ(p.format, COMMON_CHAT_FORMAT_PEG);
    EXPECT_TRUE(p.supports_reasoning);
    EXPECT_TRUE(p.reasoning_start.empty());
    EXPECT_EQ(p.preserved_tokens.size(), 10u);
    EXPECT_EQ(p.preserved_tokens.back(), "</atem:function_calls>");
    // The assertion stops the test here if the count differs, because index 3 is read next.
    ASSERT_EQ(p.turn_markers.size(), 4u);
    EXPECT_EQ(p.turn_markers[3].kind, CHAT_TURN_TOOL);
    EXPECT_TRUE(p.grammar_lazy);
    ASSERT_EQ(p.grammar_triggers.size(), 1u);
    EXPECT_EQ(p.grammar_triggers[0].type, 2);
    // Each lookahead includes the message marker, so only the exact recipients self, commentary
    // and user are excluded; a tool called "user_info" would still match. The group opens after
    // "assistant", so for a call to functions.search it holds " to=functions.search<|message|>". A
    // message without a recipient does not match.
    EXPECT_EQ(p.grammar_triggers[0].value,
              "<\\|start\\|>assistant( to=(?!self<\\|message\\|>)(?!commentary<\\|message\\|>)(?!user<\\|message\\|>)"
              "[^<]*?<\\|message\\|>)");

    // Required or a schema: the same trigger, grammar not lazy.
    common_chat_handler_inputs in = inputs(CONVERSATION, TOOLS);
    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_REQUIRED;
    p = f.run(in);
    EXPECT_FALSE(p.grammar_lazy);
    EXPECT_EQ(p.grammar_triggers.size(), 1u);

    // Nothing asked: start and the rest as content, no grammar.
    in = inputs(R"([{"role":"user","content":"hi"}])");
    // Tools are absent here as well. With tools, the same reasoning format still strips the
    // markers from a thinking message, as the Replies test shows.
    in.reasoning_format = COMMON_REASONING_FORMAT_NONE;
    p = f.run(in);
    EXPECT_TRUE(p.grammar.empty());
    EXPECT_TRUE(p.grammar_triggers.empty());
    EXPECT_EQ(p.generation_prompt, START);
    EXPECT_EQ(p.preserved_tokens.size(), 10u);
    // The parser takes off START and hands back the rest unchanged, markers included.
    const chattest::reply r = chattest::parse_reply(p.parser, START + " to=self<|message|>x<|eom|>");
    EXPECT_EQ(r.msg.content, " to=self<|message|>x<|eom|>");
}

// START is handed over apart from the cases, which is why the table texts leave it out while
// direct calls to parse_reply include it.
void check_replies(const common_peg_arena& parser, const std::vector<chattest::reply_case>& cases) {
    chattest::expect_replies(parser, cases, {START});
}

TEST(ChatFormatMuseSpark, Replies) {
    fixture f;
    common_chat_handler_inputs in = inputs(CONVERSATION, TOOLS);
    in.parallel_tool_calls = true;
    const common_chat_params p = f.run(in);
    // It ends with START so that the next message can be appended at its recipient: think + "
    // to=user..." forms two complete messages.
    const std::string think = " to=self<|message|>hmm<|eom|>" + START;
    const std::string search = call("functions.search", "search", param("query", " a <b>\nc") + param("limit", "5"));
    // A row gives the text after START, whether it is accepted, then reasoning, content and calls.
    // Acceptance needs the whole text to be read, so "Plain" with its EOM is refused. Values
    // follow the schema: limit "1" becomes the number 1, but mixed "2.5" stays a string because
    // its schema allows one.
    check_replies(p.parser, {
        // the answer's closing marker is left to the caller
        {think + " to=user<|message|>Hi there", true, "hmm", "Hi there", {}},
        {"<|message|>Plain<|eom|>", false, "", "", {}},
        // a preamble is content, even with reasoning extracted
        {think + " to=commentary<|message|>Looking.<|eom|>" + START + search, true, "hmm", "Looking.",
         {{"search", R"({"query":" a <b>\nc","limit":5})"}}},
        // the recipient need not be the tool's name; any order, repeats and gaps allowed
        {call("x", "search", param("limit", "1") + param("mixed", "2.5")), true, "", "",
         {{"search", R"({"limit":1,"mixed":"2.5"})"}}},
        {call("now", "now", ""), true, "", "", {{"now", ""}}},
        {search + EOM + START + call("now", "now", ""), true, "", "",
         {{"search", R"({"query":" a <b>\nc","limit":5})"}, {"now", ""}}},
        // an answer followed by a call
        {"<|message|>Wait.<|eom|>" + START + call("now", "now", ""), true, "", "Wait.", {{"now", ""}}},
        // malformed: unknown tool, bad integer, unclosed parameter or block
        {call("x", "other", ""), false, "", "", {}},
        {call("x", "search", param("limit", "five")), false, "", "", {}},
        {" to=x<|message|><atem:function_calls>\n<atem:invoke name=\"search\">\n<atem:parameter name=\"query\">q", false,
         "", "", {}},
        {" to=x<|message|><atem:function_calls>\n<atem:invoke name=\"now\">\n</atem:invoke>", false, "", "", {}},
    });

    // Parallel off: a second call message is left unread.
    in.parallel_tool_calls = false;
    // The first call is fine by itself; the text is refused because the EOM and second message
    // remain after it.
    EXPECT_FALSE(chattest::parser_accepts(f.run(in).parser, START + search + EOM + START + call("now", "now", "")));

    // Reasoning format none with tools: thinking messages are still recognised, as content.
    in.reasoning_format = COMMON_REASONING_FORMAT_NONE;
    // The thinking text "hmm" and the answer "ok" are joined with nothing between them, and their
    // markers are gone.
    check_replies(f.run(in).parser, {{think + "<|message|>ok", true, "", "hmmok", {}}});

    // Either closing marker ends the answer.
    for (const char* end : {"<|eot|>", "<|eom|>"}) {
        // Only the content is compared, since the closing marker itself stays unread. This uses p,
        // built before the input was changed, so parallel calls and reasoning extraction are still
        // on.
        const chattest::reply a = chattest::parse_reply(p.parser, START + "<|message|>Done" + end);
        EXPECT_EQ(a.msg.content, "Done") << end;
    }

    // The text runs through thinking, a preamble and two calls, so the cuts fall inside each kind
    // of message.
    chattest::expect_prefixes_partial(p.parser, START + think + " to=commentary<|message|>L<|eom|>" + START + search +
                                                    EOM + START + call("now", "now", ""));
    // Partial: a call cut inside a string value.
    const chattest::reply r =
        chattest::parse_reply(p.parser, START + " to=x<|message|><atem:function_calls><atem:invoke name=\"search\">"
                                                "<atem:parameter name=\"query\">ca", true);
    // The tags in this text follow each other without the newlines that call() writes, and the
    // tool name is known although the value stops after "ca".
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.msg.tool_calls.size(), 1u);
    EXPECT_EQ(r.msg.tool_calls[0].name, "search");
}

TEST(ChatFormatMuseSpark, SchemaAnswer) {
    fixture f;
    common_chat_handler_inputs in = inputs(CONVERSATION, TOOLS);
    in.json_schema = J(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})");
    const common_chat_params p = f.run(in);
    // A lazy grammar would not constrain this answer: the trigger excludes messages to user and
    // needs a recipient, so it would not fire.
    EXPECT_FALSE(p.grammar_lazy);
    EXPECT_EQ(p.grammar_triggers.size(), 1u);
    // A code fence around the JSON is dropped from the content, while the JSON keeps its own
    // spacing: {"n": 1} is not rewritten.
    check_replies(p.parser, {
        {" to=self<|message|>r<|eom|>" + START + " to=user<|message|>```json\n{\"n\": 1}\n```", true, "r",
         "{\"n\": 1}", {}},
        {"<|message|>{\"n\":2}", true, "", "{\"n\":2}", {}},
        {call("x", "now", ""), false, "", "", {}},  // tools are ignored
    });
    // The fence may be separated by spaces instead of newlines, but once opened it must be closed.
    // JSON that is cut short is refused too.
    chattest::expect_grammar_agrees(p, {
        {START + "<|message|>{\"n\":2}", true},
        {START + " to=user<|message|>```json {\"n\":2} ```", true},
        {START + "<|message|>{\"n\":", false},
        {START + "<|message|>```json\n{\"n\":2}", false},
    });
}

TEST(ChatFormatMuseSpark, GrammarAgreesWithParser) {
    fixture f;
    common_chat_handler_inputs in = inputs(CONVERSATION, TOOLS);
    in.parallel_tool_calls = true;
    // Lazy: the grammar runs from the trigger's group on, i.e. the call message.
    const common_chat_params lazy = f.run(in);
    ASSERT_TRUE(lazy.grammar_lazy);
    const std::string search = call("functions.search", "search", param("query", "q") + param("limit", "5"));
    // A call fails on a value that cannot be an integer, such as "5x" or "[1,", and on an
    // undeclared tool. A trailing EOM fails because it has to lead into another call message.
    const std::vector<whole_case> calls = {
        {search, true},
        {call("x", "now", ""), true},
        {search + EOM + START + call("now", "now", ""), true},
        {call("x", "search", param("limit", "5x")), false},
        {call("x", "search", param("limit", "[1,")), false},
        {call("x", "search", param("mixed", "{not json")), true},  // can be a string
        {call("x", "other", ""), false},
        {search + EOM, false},
    };
    chattest::expect_grammar_agrees(lazy, START, calls);

    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_REQUIRED;
    const common_chat_params required = f.run(in);
    std::vector<whole_case> whole;
    // A grammar that is not lazy covers the reply from its beginning, so START is put in front of
    // each text and the verdicts stay the same.
    for (const whole_case& c : calls) whole.push_back({START + c.text, c.accepted});
    // Thinking may come before the required call, but an answer without a call is refused.
    whole.push_back({START + " to=self<|message|>plan<|eom|>" + START + search, true});
    whole.push_back({START + "<|message|>no call<|eom|>", false});
    chattest::expect_grammar_agrees(required, whole);
}

TEST(ChatFormatMuseSpark, Prefill) {
    fixture f;
    common_chat_handler_inputs in = inputs(R"([{"role":"user","content":"hi"}])");
    chattest::prefill(in, "R", "C");
    common_chat_params p = f.run(in);
    // At first only the reasoning is prefilled and its message stays open, so the model goes on
    // thinking after "R".
    EXPECT_EQ(p.generation_prompt, START + " to=self<|message|>R");
    in.prefill_mode = 3;
    p = f.run(in);
    // Now the thinking message is closed and an answer to user is opened, ending in "C" without a
    // closing marker.
    EXPECT_EQ(p.generation_prompt, START + " to=self<|message|>R<|eom|><|start|>assistant to=user<|message|>C");
    const std::string prompt = chat_parts_join(p.prompt);
    // The generation prompt is the exact tail of the prompt. The parser is given that tail plus
    // the new text, so prefilled "C" and generated "D" come back together as "CD".
    EXPECT_EQ(prompt.substr(prompt.size() - p.generation_prompt.size()), p.generation_prompt);
    // The reply continues the answer message.
    const chattest::reply r = chattest::parse_reply(p.parser, p.generation_prompt + "D<|eot|>");
    EXPECT_EQ(r.msg.reasoning_content, "R");
    EXPECT_EQ(r.msg.content, "CD");
}

}  // namespace
