// The channel-format handler: prompt adaptation, prefill, the reply parser
// over its message kinds and tool-call spellings, and its grammar.
#include "chat-handlers.h"
#include "chat_format_cases.h"
#include "grammar_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Written for these tests in the family's style: channels, recipients, and
// "<|return|>" after the last answer of a finished conversation.
const char* const TEMPLATE = R"TPL(
{%- if tools -%}<|start|>developer<|message|># Tools
{%- for t in tools %}
{{ t.function.name }}: {{ (t.function.parameters or {}) | tojson }}
{%- endfor -%}<|end|>{%- endif -%}
{%- for m in messages -%}
{%- if m.role == 'user' -%}<|start|>user<|message|>{{ m.content }}<|end|>
{%- elif m.role == 'assistant' -%}
{%- if m.thinking -%}<|start|>assistant<|channel|>analysis<|message|>{{ m.thinking }}<|end|>{%- endif -%}
{%- if m.tool_calls -%}
{%- for tc in m.tool_calls -%}<|start|>assistant to=functions.{{ tc.function.name }}<|channel|>commentary json<|message|>{{ tc.function.arguments | tojson }}<|call|>{%- endfor -%}
{%- endif -%}
{%- if m.content is defined -%}<|start|>assistant<|channel|>final<|message|>{{ m.content }}{%- if loop.last -%}<|return|>{%- else -%}<|end|>{%- endif -%}{%- endif -%}
{%- elif m.role == 'tool' -%}<|start|>functions to=assistant<|channel|>commentary<|message|>{{ m.content }}<|end|>
{%- endif -%}
{%- endfor -%}
{%- if add_generation_prompt -%}<|start|>assistant{%- endif -%})TPL";

using chattest::J;

// Declares get_weather, with city and days, and ping, which the cases call with an empty object. A
// name outside this list, such as "other" or "nope", must be refused.
const char* const TOOLS = chattest::WEATHER_DAYS_PING_TOOLS;

// One user turn, no tools, tool choice auto and reasoning split off. It returns by value, so each
// test changes its own copy.
chat_template_params base_inputs() {
    return chattest::request(nullptr, CHAT_TOOL_CHOICE_AUTO, false, COMMON_REASONING_FORMAT_AUTO,
                             R"([{"role":"user","content":"hi"}])");
}

// The size check must come first: for a shorter s the unsigned subtraction would wrap, and compare
// would throw instead of giving false.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

using chattest::parser_accepts;

// The template reads m.thinking, while these messages carry reasoning_content, so reasoning
// reaches the prompt only if the handler maps one to the other. The template also prints any
// defined content as a final message, so the content of a message with tool calls has to be
// removed before rendering.
TEST(ChatFormatGptOss, PromptAdaptsMessagesAndEndsTheHistoryForInference) {
    const common_chat_template tmpl(TEMPLATE, "", "");
    chat_template_params in = base_inputs();
    in.tools = J(TOOLS);
    in.add_generation_prompt = false;
    // The turns are chosen for their differences: a call that also has content, an empty
    // tool_calls list, and "<|return|>" typed as ordinary text by both the user and the assistant.
    in.messages = J(R"([
        {"role":"user","content":"weather?"},
        {"role":"assistant","reasoning_content":"look it up","content":"dropped",
         "tool_calls":[{"type":"function","function":{"name":"get_weather","arguments":{"city":"Oslo"}}}]},
        {"role":"tool","content":"sunny"},
        {"role":"assistant","reasoning_content":"done","content":"kept","tool_calls":[]},
        {"role":"user","content":"and <|return|>?"},
        {"role":"assistant","content":"fine <|return|>"}
    ])");
    common_chat_params p = common_chat_params_init_gpt_oss(tmpl, in);
    const std::string text = chat_parts_join(p.prompt);
    // The text checked runs on into "<|start|>functions", which proves that no final message
    // slipped in between the call and its result.
    EXPECT_NE(text.find("<|start|>assistant<|channel|>analysis<|message|>look it up<|end|>"
                        "<|start|>assistant to=functions.get_weather<|channel|>commentary json<|message|>"
                        "{\"city\": \"Oslo\"}<|call|><|start|>functions"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    // An empty tool_calls list counts as no calls, so this message keeps both its reasoning and
    // its content.
    EXPECT_NE(text.find("analysis<|message|>done<|end|><|start|>assistant<|channel|>final<|message|>kept<|end|>"),
              std::string::npos);
    // only the template's own closing "<|return|>" is replaced
    EXPECT_NE(text.find("and <|return|>?"), std::string::npos);
    // The template ends this prompt with "fine <|return|><|return|>": the first marker is message
    // text, the second closes the turn. For inference just the second becomes "<|end|>", as it
    // would after any earlier answer.
    EXPECT_TRUE(ends_with(text, "final<|message|>fine <|return|><|end|>")) << text;

    // With inference off the same messages keep the template's own closing marker, so both
    // "<|return|>" remain.
    in.for_inference = false;
    p = common_chat_params_init_gpt_oss(tmpl, in);
    EXPECT_TRUE(ends_with(chat_parts_join(p.prompt), "final<|message|>fine <|return|><|return|>"));

    EXPECT_EQ(p.format, COMMON_CHAT_FORMAT_PEG);
    EXPECT_TRUE(p.supports_reasoning);
    EXPECT_EQ(p.reasoning_start, "<|channel|>analysis<|message|>");
    EXPECT_EQ(p.reasoning_ends, std::vector<std::string>{"<|end|>"});
    EXPECT_EQ(p.preserved_tokens,
              (std::vector<std::string>{"<|channel|>", "<|constrain|>", "<|message|>", "<|start|>", "<|end|>"}));
    // The loop below indexes five entries, so a wrong count has to stop the test here.
    ASSERT_EQ(p.turn_markers.size(), 5u);
    // Runs parallel to texts, and the order is part of what is checked. Developer and system
    // headers both count as system turns, and a tool result is known by its "functions" header.
    const int32_t kinds[] = {CHAT_TURN_ASSISTANT, CHAT_TURN_USER, CHAT_TURN_SYSTEM, CHAT_TURN_SYSTEM, CHAT_TURN_TOOL};
    const char* texts[] = {"<|start|>assistant", "<|start|>user", "<|start|>developer", "<|start|>system",
                           "<|start|>functions"};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(p.turn_markers[i].kind, kinds[i]);
        EXPECT_EQ(p.turn_markers[i].text, texts[i]);
    }
    // Tools are declared here and still there is no trigger, because this format's grammar is not
    // lazy: it applies from the start of the reply.
    EXPECT_TRUE(p.grammar_triggers.empty());
    EXPECT_TRUE(p.additional_stops.empty());
}

TEST(ChatFormatGptOss, GenerationPromptAndPrefill) {
    const common_chat_template tmpl(TEMPLATE, "", "");
    chat_template_params in = base_inputs();
    common_chat_params p = common_chat_params_init_gpt_oss(tmpl, in);
    EXPECT_EQ(p.generation_prompt, "<|start|>assistant");
    EXPECT_EQ(chat_parts_join(p.prompt), "<|start|>user<|message|>hi<|end|><|start|>assistant");

    chattest::prefill(in, "abc", "x");
    p = common_chat_params_init_gpt_oss(tmpl, in);
    // In the mode that the helper sets, the prefill stops inside the open reasoning: "abc" is
    // there, while the content "x" is not used yet.
    EXPECT_EQ(p.generation_prompt, "<|start|>assistant<|channel|>analysis<|message|>abc");
    // The prompt is the user turn plus exactly the generation prompt, so the assistant header is
    // not written twice.
    EXPECT_EQ(chat_parts_join(p.prompt), "<|start|>user<|message|>hi<|end|>" + p.generation_prompt);
    // The prefilled text is the model's own turn, so the last part must not be marked as input.
    EXPECT_FALSE(p.prompt.back().is_input);

    in.prefill_mode = 3;
    p = common_chat_params_init_gpt_oss(tmpl, in);
    // This mode closes the reasoning with "<|end|>" and opens a final message, so the model
    // carries on after "x" in the answer.
    EXPECT_EQ(p.generation_prompt, "<|start|>assistant<|channel|>analysis<|message|>abc"
                                   "<|end|><|start|>assistant<|channel|>final<|message|>x");

    in.prefill_message = common_chat_msg();  // nothing to continue
    p = common_chat_params_init_gpt_oss(tmpl, in);
    // Not even a bare assistant header is added; the prompt stops at the end of the user turn.
    EXPECT_EQ(chat_parts_join(p.prompt), "<|start|>user<|message|>hi<|end|>");
}

// The cases in this file spell out "<|start|>assistant" themselves, since a reply may hold several
// messages, each with its own header.
void check_replies(const common_peg_arena& parser, const std::vector<chattest::reply_case>& cases) {
    chattest::expect_replies(parser, cases, {"", false});
}

TEST(ChatFormatGptOss, RepliesWithoutTools) {
    const common_chat_template tmpl(TEMPLATE, "", "");
    chat_template_params in = base_inputs();
    in.reasoning_format = COMMON_REASONING_FORMAT_AUTO;
    common_chat_params p = common_chat_params_init_gpt_oss(tmpl, in);
    // Neither tools nor a schema is set, so nothing constrains the output, but the parser is still
    // built and used below.
    EXPECT_TRUE(p.grammar.empty());
    // After the flag come the expected reasoning, content and calls. Text from a commentary
    // preamble and from the final message is joined with nothing between, so "pre" and "ok" give
    // "preok". Text without a channel header is refused.
    check_replies(p.parser, {
        {"<|start|>assistant<|channel|>final<|message|>hi", true, "", "hi", {}},
        {"<|start|>assistant<|channel|>analysis<|message|>think<|end|>"
         "<|start|>assistant<|channel|>final<|message|>hi",
         true, "think", "hi", {}},
        // the assistant prefix before an analysis channel; a preamble; a constrained final
        {"<|start|>assistant<|channel|>commentary to=assistant<|channel|>analysis<|message|>a<|end|>"
         "<|start|>assistant<|channel|>commentary<|message|>pre<|end|>"
         "<|start|>assistant<|channel|>final <|constrain|>text<|message|>ok",
         true, "a", "preok", {}},
        // a message addressed elsewhere contributes nothing
        {"<|start|>assistant<|channel|>analysis<|message|>t<|end|>"
         "<|start|>assistant<|channel|>commentary to=browser.search<|message|>{}<|end|>",
         true, "t", "", {}},
        // partial reasoning (no end yet) is not a finished reply
        {"<|start|>assistant<|channel|>analysis<|message|>thin", false, "", "", {}},
        {"hello", false, "", "", {}},
    });

    in.reasoning_format = COMMON_REASONING_FORMAT_NONE;
    p = common_chat_params_init_gpt_oss(tmpl, in);
    // With reasoning extraction off, the analysis message stays in the content with its channel
    // markers and "<|end|>", while the assistant headers are still removed. That is why "hi"
    // follows directly after "<|end|>".
    check_replies(p.parser, {
        {"<|start|>assistant<|channel|>analysis<|message|>think<|end|>"
         "<|start|>assistant<|channel|>final<|message|>hi",
         true, "", "<|channel|>analysis<|message|>think<|end|>hi", {}},
    });

    // a reply still arriving reads as far as it goes
    in.reasoning_format = COMMON_REASONING_FORMAT_AUTO;
    p = common_chat_params_init_gpt_oss(tmpl, in);
    const chattest::reply r =
        chattest::parse_reply(p.parser, "<|start|>assistant<|channel|>analysis<|message|>thin", true);
    // The same text was refused above as a finished reply; read as partial, the open reasoning is
    // returned up to the cut.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.msg.reasoning_content, "thin");
}

TEST(ChatFormatGptOss, ToolCallsInBothSpellings) {
    const common_chat_template tmpl(TEMPLATE, "", "");
    chat_template_params in = base_inputs();
    in.tools = J(TOOLS);
    in.reasoning_format = COMMON_REASONING_FORMAT_AUTO;
    const common_chat_params p = common_chat_params_init_gpt_oss(tmpl, in);
    EXPECT_FALSE(p.grammar.empty());
    // Tool choice is auto, yet the grammar is active from the first token, so it has to allow a
    // plain final answer too.
    EXPECT_FALSE(p.grammar_lazy);
    EXPECT_TRUE(p.grammar_triggers.empty());
    // The recipient may stand in the role header or after the channel name, and both give the same
    // call with the "functions." prefix removed. Arguments are returned as compact JSON: {"city":
    // "Rome", "days": 2} loses its spaces. A bad call is refused outright and not returned as
    // text.
    check_replies(p.parser, {
        {"<|start|>assistant<|channel|>final<|message|>hi", true, "", "hi", {}},
        {"<|start|>assistant to=functions.get_weather<|channel|>commentary json<|message|>{\"city\":\"Oslo\"}",
         true, "", "", {{"get_weather", R"({"city":"Oslo"})"}}},
        {"<|start|>assistant<|channel|>analysis<|message|>need data<|end|>"
         "<|start|>assistant<|channel|>commentary<|message|>checking<|end|>"
         "<|start|>assistant<|channel|>commentary to=functions.get_weather <|constrain|>json<|message|>"
         "{\"city\": \"Rome\", \"days\": 2}",
         true, "need data", "checking", {{"get_weather", R"({"city":"Rome","days":2})"}}},
        {"<|start|>assistant to=functions.ping<|channel|>analysis<|message|>{}", true, "", "", {{"ping", "{}"}}},
        // an undeclared tool, truncated or malformed arguments
        {"<|start|>assistant to=functions.other<|channel|>commentary<|message|>{}", false, "", "", {}},
        {"<|start|>assistant to=functions.get_weather<|channel|>commentary<|message|>{\"city\":", false, "", "", {}},
        {"<|start|>assistant to=functions.get_weather<|channel|>commentary<|message|>{city: 1}", false, "", "", {}},
        {"<|start|>assistant to=functions.get_weather<|channel|>commentary<|message|>", false, "", "", {}},
    });
    // arguments nested past the parser's limit give its error, not a stack overflow
    std::string deep = "<|start|>assistant to=functions.ping<|channel|>commentary<|message|>";
    for (int i = 0; i < 5000; i++) deep += "[";
    // Each bracket opens one more nested array. The exact exception type matters: an ordinary
    // refusal of the malformed JSON would not throw, and would fail this check.
    EXPECT_THROW(chattest::parse_reply(p.parser, deep), common_peg_recursion_error);

    // a truncated call reads as a partial call
    const chattest::reply r = chattest::parse_reply(
        p.parser, "<|start|>assistant to=functions.get_weather<|channel|>commentary<|message|>{\"city\":\"Os", true);
    // The function name stands in the header, so it is known even though the arguments break off
    // inside "Os.
    EXPECT_TRUE(r.ok);
    ASSERT_EQ(r.msg.tool_calls.size(), 1u);
    EXPECT_EQ(r.msg.tool_calls[0].name, "get_weather");
}

TEST(ChatFormatGptOss, GrammarAcceptsWhatTheParserAccepts) {
    const common_chat_template tmpl(TEMPLATE, "", "");
    chat_template_params in = base_inputs();
    in.tools = J(TOOLS);
    // The two spellings also differ in the word "json" before the message marker, which shows that
    // it may be left out.
    const std::string call_role = "<|start|>assistant to=functions.get_weather<|channel|>commentary json<|message|>";
    const std::string call_channel = "<|start|>assistant<|channel|>commentary to=functions.get_weather<|message|>";
    const std::string analysis = "<|start|>assistant<|channel|>analysis<|message|>t<|end|>";
    // The two flags part ways in the last row alone: an answer without a call passes while calls
    // are optional and fails when one is required. The other rows are right or wrong under both.
    const std::vector<chattest::choice_case> cases = {
        {call_role + R"({"city":"Oslo"})", true, true},
        {call_channel + R"({"city":"Oslo","days":3})", true, true},
        {analysis + call_role + R"({"city":"Oslo"})", true, true},
        {call_role + R"({"city":"Oslo"})" + "<|end|>", false, false},  // nothing after the arguments
        {call_role + R"({"city":"Oslo")", false, false},
        {call_role + R"({"city":"Oslo",})", false, false},
        {call_role + R"({'city':'Oslo'})", false, false},
        {"<|start|>assistant to=functions.nope<|channel|>commentary<|message|>{}", false, false},
        {"<|start|>assistant to=functions.ping<|channel|>commentary<|message|>{}", true, true},
        {"<|start|>assistant<|channel|>final<|message|>no call", true, false},
    };
    // The handler itself is passed, not its result, because the tool choice shapes the parser and
    // grammar it builds, and they must be built anew for each choice.
    chattest::expect_grammar_agrees_by_choice(common_chat_params_init_gpt_oss, tmpl, in, cases);
    // tool choice none: the parser stays, the grammar goes
    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_NONE;
    const common_chat_params p = common_chat_params_init_gpt_oss(tmpl, in);
    EXPECT_TRUE(p.grammar.empty());
    // A reply still arrives in channel format when tools are off, so the parser has to go on
    // splitting it.
    EXPECT_TRUE(parser_accepts(p.parser, "<|start|>assistant<|channel|>final<|message|>hi"));
}

TEST(ChatFormatGptOss, ResponseSchema) {
    const common_chat_template tmpl(TEMPLATE, "", "");
    chat_template_params in = base_inputs();
    in.tools = J(TOOLS);  // the schema wins
    in.reasoning_format = COMMON_REASONING_FORMAT_AUTO;
    // "n" is required and an integer, so neither plain text nor a cut object can satisfy it.
    in.json_schema = J(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})");
    const common_chat_params p = common_chat_params_init_gpt_oss(tmpl, in);
    // The answer has to fit the schema from its first character, so there is nothing to wait for
    // before the grammar applies.
    EXPECT_FALSE(p.grammar_lazy);
    const std::string analysis = "<|start|>assistant<|channel|>analysis<|message|>t<|end|>";
    // Reasoning may come first because it is kept apart from the content. A preamble may not: its
    // text would be joined to the answer, and "p" followed by {"n":1} is no longer JSON.
    const std::vector<chattest::whole_case> cases = {
        {"<|start|>assistant<|channel|>final<|message|>{\"n\":1}", true},
        {analysis + "<|start|>assistant<|channel|>final <|constrain|>json<|message|>{\"n\": 2}", true},
        {"<|start|>assistant<|channel|>commentary<|message|>p<|end|><|start|>assistant<|channel|>final<|message|>{\"n\":1}",
         false},  // no preamble before the answer
        {"<|start|>assistant<|channel|>final<|message|>{\"n\":", false},
        {"<|start|>assistant<|channel|>final<|message|>hi", false},
    };
    chattest::expect_grammar_agrees(p, cases);
    // Uses the first case again as the answer after the reasoning, so that row must stay first and
    // stay valid.
    const chattest::reply r = chattest::parse_reply(p.parser, analysis + cases[0].text);
    EXPECT_EQ(r.msg.reasoning_content, "t");
    // The answer comes back as the JSON text itself, with no reasoning mixed in.
    EXPECT_EQ(r.msg.content, "{\"n\":1}");
}

}  // namespace
