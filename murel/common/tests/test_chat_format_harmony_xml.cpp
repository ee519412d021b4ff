// The channel format with XML-like tool arguments: prompt and prefill, the
// reply parser over typed and raw elements, and its lazy grammar.
#include "chat-handler-detect.h"
#include "chat-handlers.h"
#include "chat_format_cases.h"
#include "grammar_engine.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

// Written for these tests in the family's style.
const char* const TEMPLATE = R"TPL(
{%- if tools -%}<|start|>developer<|message|>Call tools with <|constrain|>xml and rfl:parameter elements.
{%- for t in tools %}
{{ t.function.name }}
{%- endfor -%}<|end|>{%- endif -%}
{%- for m in messages -%}
{%- if m.role == 'user' -%}<|start|>user<|message|>{{ m.content }}<|end|>
{%- elif m.role == 'assistant' -%}
{%- if m.reasoning_content -%}<|start|>assistant<|channel|>analysis<|message|>{{ m.reasoning_content }}<|end|>{%- endif -%}
{%- if m.content -%}<|start|>assistant<|channel|>final<|message|>{{ m.content }}<|end|>{%- endif -%}
{%- endif -%}
{%- endfor -%}
{%- if add_generation_prompt -%}<|start|>assistant{%- endif -%})TPL";

using chattest::J;

// Each tool takes its values another way: raw text for city, an integer for days, text or a number
// for q, a JSON object for o, and any element at all for "free", which declares no parameters.
// Only city is required.
const char* const TOOLS = R"([
    {"type":"function","function":{"name":"get_weather","parameters":{"type":"object",
        "properties":{"city":{"type":"string"},"days":{"type":"integer"}},"required":["city"]}}},
    {"type":"function","function":{"name":"lookup","parameters":{"type":"object",
        "properties":{"q":{"type":["string","number"]}}}}},
    {"type":"function","function":{"name":"cfg","parameters":{"type":"object",
        "properties":{"o":{"type":"object"}}}}},
    {"type":"function","function":{"name":"free"}}
])";

// The header each assistant message opens with. AM and FM leave it out, so a full message is H +
// AM or H + FM plus its text.
const std::string H = "<|start|>assistant";
const std::string AM = "<|channel|>analysis<|message|>";
const std::string FM = "<|channel|>final<|message|>";

// The newline on each side of the value belongs to the element and not to the value: el("city",
// "Paris") must read back as "Paris". Newlines inside the value are kept.
std::string el(const std::string& name, const std::string& value) {
    return "<rfl:parameter name=\"" + name + "\">\n" + value + "\n</rfl:parameter>";
}
// Starts at the space before "to=", so it has to follow H. It writes no end marker; cases add
// "<|call|>" or "<|end|>" themselves, and those without one test an unfinished call.
std::string call(const std::string& name, const std::string& elements) {
    return " to=" + name + "<|channel|>analysis <|constrain|>xml<|message|>" + elements;
}

chat_template_params base_inputs() {
    return chattest::request(nullptr, CHAT_TOOL_CHOICE_AUTO, false, COMMON_REASONING_FORMAT_AUTO,
                             R"([{"role":"user","content":"hi"}])");
}

using chattest::parser_accepts;

// The whole text read, with at least one tool call (with optional calls
// anything else reads as content).
bool parser_reads_calls(const common_peg_arena& p, const std::string& text) {
    const chattest::reply r = chattest::parse_reply(p, text);
    return r.ok && parser_accepts(p, text) && !r.msg.tool_calls.empty();
}

TEST(ChatFormatHarmonyXml, DetectionPromptAndFields) {
    const common_chat_template tmpl(TEMPLATE, "", "");
    chattest::expect_detected(tmpl, common_chat_params_init_harmony_xml);

    chat_template_params in = base_inputs();
    // The "<|return|>" in the answer is message text. The template closes each turn with
    // "<|end|>", so the typed marker has to come through unchanged.
    in.messages = J(R"([{"role":"user","content":"hi"},{"role":"assistant","content":"a <|return|>"},
                        {"role":"user","content":"more"}])");
    common_chat_params p = common_chat_params_init_harmony_xml(tmpl, in);
    // The prompt ends in H because a generation prompt is asked for by default here.
    EXPECT_EQ(chat_parts_join(p.prompt), "<|start|>user<|message|>hi<|end|>" + H + FM +
                                             "a <|return|><|end|><|start|>user<|message|>more<|end|>" + H);
    EXPECT_EQ(p.generation_prompt, H);
    EXPECT_EQ(p.format, COMMON_CHAT_FORMAT_PEG);
    EXPECT_EQ(p.reasoning_start, AM);
    EXPECT_EQ(p.reasoning_ends, std::vector<std::string>{"<|end|>"});
    EXPECT_EQ(p.preserved_tokens,
              (std::vector<std::string>{"<|channel|>", "<|constrain|>", "<|message|>", "<|start|>", "<|end|>",
                                        "<|call|>", "<|return|>", "<|endoftext|>", "<|im_end|>", "<|fim_pad|>",
                                        "<|repo_name|>", "<|file_sep|>"}));
    // ASSERT guards the index below. Here the third marker is the developer header, and it counts
    // as a system turn.
    ASSERT_EQ(p.turn_markers.size(), 4u);
    EXPECT_EQ(p.turn_markers[2].kind, CHAT_TURN_SYSTEM);
    EXPECT_EQ(p.turn_markers[2].text, "<|start|>developer");
    EXPECT_TRUE(p.grammar.empty());

    in.messages = J(R"([{"role":"user","content":"hi"}])");
    chattest::prefill(in, "abc", "x");
    p = common_chat_params_init_harmony_xml(tmpl, in);
    EXPECT_EQ(p.generation_prompt, H + AM + "abc");
    // The prefill takes the place of the bare header, so H stands once after the user turn and the
    // prompt stops in the open reasoning.
    EXPECT_EQ(chat_parts_join(p.prompt), "<|start|>user<|message|>hi<|end|>" + H + AM + "abc");
    in.prefill_mode = 3;
    p = common_chat_params_init_harmony_xml(tmpl, in);
    // The reasoning is closed and a final message opened, so generation goes on after "x".
    EXPECT_EQ(p.generation_prompt, H + AM + "abc<|end|>" + H + FM + "x");
}

// H is handed over once for all cases, so their texts begin right after the assistant header,
// where the model starts to write.
void check_replies(const common_peg_arena& parser, const std::vector<chattest::reply_case>& cases) {
    chattest::expect_replies(parser, cases, {H, false});
}

TEST(ChatFormatHarmonyXml, RepliesWithoutTools) {
    const common_chat_template tmpl(TEMPLATE, "", "");
    chat_template_params in = base_inputs();
    common_chat_params p = common_chat_params_init_harmony_xml(tmpl, in);
    // A message may end with any of several markers, "<|constrain|>" among them, and none of these
    // reaches the text. Two analysis messages are joined, so "a" and "b" give "ab". Text with no
    // channel at all is taken as content.
    check_replies(p.parser, {
        {FM + "hi<|end|>", true, "", "hi", {}},
        {AM + "think<|end|>" + H + FM + "hi", true, "think", "hi", {}},
        {AM + "a<|constrain|>" + H + AM + "b<|call|>" + H + FM + "c<|return|>", true, "ab", "c", {}},
        {AM + "t<|end|>" + H + " to=browser<|channel|>commentary<|message|>{}", true, "t", "", {}},  // dropped
        {"plain", true, "", "plain", {}},
    });
    in.reasoning_format = COMMON_REASONING_FORMAT_NONE;
    p = common_chat_params_init_harmony_xml(tmpl, in);
    // The expected content is built from a temporary string that lives until the end of this
    // statement, which covers the whole check. Moving the cases into a named list could leave the
    // pointer dangling.
    check_replies(p.parser, {{AM + "think<|end|>" + H + FM + "hi", true, "", (AM + "think<|end|>hi").c_str(), {}}});
}

TEST(ChatFormatHarmonyXml, ToolCallElements) {
    const common_chat_template tmpl(TEMPLATE, "", "");
    chat_template_params in = base_inputs();
    in.tools = J(TOOLS);
    common_chat_params p = common_chat_params_init_harmony_xml(tmpl, in);
    // The declared type decides how a value is read: days "3" becomes the number 3, and city stays
    // text even with markup in it. For q, "42" is valid JSON and becomes a number, while "42
    // apples" is not and stays a string. Arguments keep the order in which they were written, so
    // days can come before city.
    check_replies(p.parser, {
        {call("get_weather", el("city", "Paris") + "\n" + el("days", "3") + "\n<|call|>"), true, "", "",
         {{"get_weather", R"({"city":"Paris","days":3})"}}},
        // a raw string keeps its lines and markup
        {call("get_weather", el("city", "New\nYork <b>")) + "<|call|>", true, "", "",
         {{"get_weather", R"({"city":"New\nYork <b>"})"}}},
        // string or number: JSON when it is one
        {call("lookup", el("q", "42")) + "<|call|>", true, "", "", {{"lookup", R"({"q":42})"}}},
        {call("lookup", el("q", "42 apples")) + "<|call|>", true, "", "", {{"lookup", R"({"q":"42 apples"})"}}},
        {call("cfg", el("o", R"({"k": [1]})")) + "<|end|>", true, "", "", {{"cfg", R"({"o":{"k":[1]}})"}}},
        // any element name for a function without parameters
        {call("free", el("a b", "x") + el("c", "y") + "<|end|>"), true, "", "", {{"free", R"({"a b":"x","c":"y"})"}}},
        // a missing close tag before the next element or the end
        {call("get_weather", el("days", "2") + "\n<rfl:parameter name=\"city\">\nRome\n<|call|>"), true, "", "",
         {{"get_weather", R"({"days":2,"city":"Rome"})"}}},
        // after reasoning; plain text is content
        {AM + "need weather<|end|>" + H + call("get_weather", el("city", "Paris")) + "<|call|>", true, "need weather",
         "",
         {{"get_weather", R"({"city":"Paris"})"}}},
        {AM + "t<|end|>" + H + "just text", true, "t", "just text", {}},
        {FM + "answer<|end|>", true, "", "answer", {}},
    });
    // one call unless parallel calls are on
    const std::string two = call("lookup", el("q", "a")) + "<|call|>" + H + call("cfg", el("o", "{}")) + "<|call|>";
    // The same text is refused here and accepted below with just parallel_tool_calls changed. The
    // parameters are built again in between because the parser is fixed once built.
    EXPECT_FALSE(parser_accepts(p.parser, H + two));
    in.parallel_tool_calls = true;
    p = common_chat_params_init_harmony_xml(tmpl, in);
    check_replies(p.parser, {{two, true, "", "", {{"lookup", R"({"q":"a"})"}, {"cfg", R"({"o":{}})"}}}});

    // malformed calls: not a call (auto reads them as text), refused when a call is required
    in.parallel_tool_calls = false;
    // In order: text where an integer is declared, JSON with an unquoted key, an undeclared tool,
    // and an element cut off inside its value.
    const std::string bad[] = {
        call("get_weather", el("days", "x")),
        call("cfg", el("o", "{k:1}")),
        call("nope", el("a", "b")),
        call("get_weather", "<rfl:parameter name=\"city\">\nPar"),
    };
    p = common_chat_params_init_harmony_xml(tmpl, in);
    for (const std::string& b : bad) {
        const chattest::reply r = chattest::parse_reply(p.parser, H + b);
        ASSERT_TRUE(r.ok) << b;
        EXPECT_TRUE(r.msg.tool_calls.empty()) << b;
        // The content is the whole of b, with the " to=" header and the elements; just H is gone.
        // Nothing the model wrote is lost when a call cannot be read.
        EXPECT_EQ(r.msg.content, b);
    }
    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_REQUIRED;
    p = common_chat_params_init_harmony_xml(tmpl, in);
    // With a call required there is no falling back to text, so the same four replies fail.
    for (const std::string& b : bad) EXPECT_FALSE(parser_accepts(p.parser, H + b)) << b;
    // a call still arriving reads as a partial call
    const chattest::reply r =
        chattest::parse_reply(p.parser, H + call("get_weather", "<rfl:parameter name=\"city\">\nPar"), true);
    // The text is the last of the bad replies above. Refused as a finished reply, it is a valid
    // beginning when read as partial.
    EXPECT_TRUE(r.ok);
    ASSERT_EQ(r.msg.tool_calls.size(), 1u);
    EXPECT_EQ(r.msg.tool_calls[0].name, "get_weather");
}

TEST(ChatFormatHarmonyXml, GrammarAndTriggers) {
    const common_chat_template tmpl(TEMPLATE, "", "");
    chat_template_params in = base_inputs();
    in.tools = J(TOOLS);
    struct Case {
        std::string output;  // from the trigger on
        bool ok;
    };
    // The last row holds two calls, which fails because parallel calls are off. The second row is
    // used again further down through its index, so it must keep its place and stay valid.
    const Case cases[] = {
        {call("get_weather", el("city", "Paris") + "\n" + el("days", "3") + "\n<|call|>"), true},
        {call("get_weather", el("city", "Paris") + "<|end|>"), true},
        {call("lookup", el("q", "42")) + "<|call|>", true},
        {call("lookup", el("q", "42 apples")) + "<|call|>", true},
        {call("cfg", el("o", R"({"k": [1]})") + "<|end|>"), true},
        {call("free", el("any", "x")) + "<|call|>", true},
        {call("get_weather", el("days", "x")) + "<|call|>", false},
        {call("cfg", el("o", "{k:1}")) + "<|call|>", false},
        {call("cfg", el("o", R"({"k": 1)")) + "<|call|>", false},
        {call("nope", el("a", "b")) + "<|call|>", false},
        {call("lookup", el("q", "a")) + "<|call|>" + H + call("cfg", "") + "<|call|>", false},
    };
    // what the parser tolerates but generation never writes: an element without its close tag
    const std::string unclosed = call("get_weather", "<rfl:parameter name=\"city\">\nRome\n<|call|>");

    common_chat_params p = common_chat_params_init_harmony_xml(tmpl, in);
    EXPECT_TRUE(p.grammar_lazy);
    // The patterns are indexed below, so their number and order matter: first a call that opens
    // the reply, then one that follows an earlier message.
    ASSERT_EQ(p.grammar_triggers.size(), 2u);
    for (const common_grammar_trigger& t : p.grammar_triggers) {
        EXPECT_EQ(t.type, 2);
        EXPECT_EQ(t.token, -1);
    }
    // Whitespace may come before "to" at the start of the output, but other text may not, so an
    // ordinary "to" within a sentence does not set off the grammar.
    EXPECT_TRUE(std::regex_search(" \n to", std::regex(p.grammar_triggers[0].value)));
    EXPECT_FALSE(std::regex_search("x to", std::regex(p.grammar_triggers[0].value)));
    std::smatch m;
    // Has to be a named string: the match results point into it and are read after the search.
    const std::string later = "<|channel|>analysis<|message|>t<|end|><|start|>assistant to=";
    ASSERT_TRUE(std::regex_search(later, m, std::regex(p.grammar_triggers[1].value)));
    // The first group marks where the grammar takes over. It begins at the space before "to",
    // which is also where the outputs in the cases begin.
    EXPECT_EQ(m[1].str(), " to");
    {
        // Its own scope, because p and the engine are both made again below for the required
        // choice.
        const grammar_engine g(p.grammar);
        ASSERT_TRUE(g.ok()) << g.error() << p.grammar;
        for (const Case& c : cases) {
            // The parser needs the header in front, while the lazy grammar sees only what follows
            // from the trigger on. Counting calls matters here, since under auto a bad call would
            // still be accepted as text.
            EXPECT_EQ(parser_reads_calls(p.parser, H + c.output), c.ok) << c.output;
            EXPECT_EQ(g.accepts(c.output), c.ok) << c.output;
        }
        // The one place where the two may differ: the parser is more forgiving than the grammar,
        // never the reverse in these cases.
        EXPECT_TRUE(parser_reads_calls(p.parser, H + unclosed));
        EXPECT_FALSE(g.accepts(unclosed));
    }

    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_REQUIRED;
    p = common_chat_params_init_harmony_xml(tmpl, in);
    EXPECT_FALSE(p.grammar_lazy);
    // There is no free text to wait through when a call is required, so nothing needs to trigger
    // the grammar.
    EXPECT_TRUE(p.grammar_triggers.empty());
    const grammar_engine g(p.grammar);
    ASSERT_TRUE(g.ok()) << g.error();
    for (const Case& c : cases) {
        EXPECT_EQ(parser_accepts(p.parser, H + c.output), c.ok) << c.output;
        // Now the grammar covers the reply from its very start, so it is given H as well. Plain
        // acceptance is enough for the parser, as text alone can no longer pass.
        EXPECT_EQ(g.accepts(H + c.output), c.ok) << c.output;
    }
    // Reasoning may still come before a required call, and both the parser and the grammar have to
    // allow it.
    const std::string with_analysis = H + AM + "t<|end|>" + H + cases[1].output;
    EXPECT_TRUE(parser_accepts(p.parser, with_analysis));
    EXPECT_TRUE(g.accepts(with_analysis));
    EXPECT_FALSE(parser_accepts(p.parser, H + FM + "no call"));
    EXPECT_FALSE(g.accepts(H + FM + "no call"));

    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_NONE;
    p = common_chat_params_init_harmony_xml(tmpl, in);
    EXPECT_TRUE(p.grammar.empty());
}

TEST(ChatFormatHarmonyXml, ResponseSchema) {
    const common_chat_template tmpl(TEMPLATE, "", "");
    chat_template_params in = base_inputs();
    in.json_schema = J(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})");
    const common_chat_params p = common_chat_params_init_harmony_xml(tmpl, in);
    EXPECT_FALSE(p.grammar_lazy);
    // The closing "<|end|>" is optional: the first case stops without it and the second has it.
    // Reasoning and a "<|constrain|>json" note are allowed, but the body must be complete JSON
    // that fits the schema. The texts carry H themselves, as the grammar starts at the header.
    const std::vector<chattest::whole_case> cases = {
        {H + "<|channel|>final<|message|>{\"n\":1}", true},
        {H + AM + "t<|end|>" + H + "<|channel|>final <|constrain|>json<|message|>{\"n\": 2}<|end|>", true},
        {H + "<|channel|>final<|message|>{\"n\":", false},
        {H + "<|channel|>final<|message|>plain", false},
    };
    chattest::expect_grammar_agrees(p, cases);
}

}  // namespace
