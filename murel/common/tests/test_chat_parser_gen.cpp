// Reply parsers and grammars generated from hand-filled analysis records, one
// record for each tool-call format: prompt, grammar and triggers, and the
// readings of plain, reasoning, tool-call and partial replies, with the
// grammar engine accepting what the parser accepts.
#include "chat-autoparser.h"
#include "chat-peg.h"
#include "chat.h"
#include "chat_format_util.h"
#include "common_test_util.h"
#include "grammar_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace autoparser;
using record = autoparser::autoparser;

common_json J(const std::string& s) { return common_json::parse(s); }

// The tests depend on two switches here: tool names are written to a system section only when
// tools are given, and the generation prompt ends in an opened reasoning marker only when
// enable_thinking is set. Line feeds count, because rendered prompts are compared byte for byte.
const char* const TMPL = R"TMPL({%- if tools -%}
<|im_start|>system
{% for t in tools %}{{ t.function.name }}
{% endfor %}<|im_end|>
{% endif -%}
{%- for message in messages -%}
<|im_start|>{{ message.role }}
{% if message.reasoning_content %}<think>
{{ message.reasoning_content }}</think>
{% endif %}{{ message.content }}<|im_end|>
{% endfor -%}
{%- if add_generation_prompt -%}
<|im_start|>assistant
{% if enable_thinking %}<think>
{% endif %}{%- endif -%})TMPL";

// Has to equal what TMPL renders for add_generation_prompt with thinking on, the last line feed
// included. A change to the end of the template has to be repeated here.
const char* const GEN_PROMPT = "<|im_start|>assistant\n<think>\n";

// get_weather has one required and one optional parameter and ping has no parameters object at
// all, so the cases can cover required, optional, repeated and absent arguments.
const common_json TOOLS = J(R"([
    {"type":"function","function":{"name":"get_weather","parameters":{"type":"object",
        "properties":{"city":{"type":"string"},"days":{"type":"integer"}},"required":["city"]}}},
    {"type":"function","function":{"name":"ping"}}
])");

// Holds what the records share: reasoning markers and message starts that agree with TMPL, and no
// tool mode. Passed together with tools as it stands, it reaches the path where the tool format is
// unknown.
record base_record() {
    record a;
    // build_parser throws std::invalid_argument for a record without this flag, so a record filled
    // in by hand has to set it.
    a.analyzed = true;
    a.reasoning.mode = TAG_BASED;
    // The line feed belongs to the marker. It matches the end of GEN_PROMPT, so the reasoning that
    // is read back begins with the model's own first byte.
    a.reasoning.reasoning_start = "<think>\n";
    a.reasoning.reasoning_end = "</think>";
    a.user_msg_start = "<|im_start|>user\n";
    a.assistant_msg_start = "<|im_start|>assistant\n";
    return a;
}

// Calls are bare JSON objects such as {"name": "ping", "arguments": {}}. The field names stay at
// the defaults of the record, and tests add markers or an id field on top.
record json_native_record() {
    record a = base_record();
    a.tools.format.mode = tool_mode::JSON_NATIVE;
    return a;
}

// The name sits in a tag and the arguments are one JSON object, as in
// <tool_call><function=ping>{}</function></tool_call>.
record tag_json_record() {
    record a = base_record();
    tool_format& f = a.tools.format;
    f.mode = tool_mode::TAG_WITH_JSON;
    f.per_call_start = "<tool_call>";
    f.per_call_end = "</tool_call>";
    a.tools.function.func_name_prefix = "<function=";
    a.tools.function.func_name_suffix = ">";
    a.tools.function.func_close = "</function>";
    return a;
}

record tagged_record() {
    record a = base_record();
    tool_format& f = a.tools.format;
    f.mode = tool_mode::TAG_WITH_TAGGED;
    f.per_call_start = "<tool_call>";
    f.per_call_end = "</tool_call>";
    a.tools.function.func_name_prefix = "<function=";
    a.tools.function.func_name_suffix = ">";
    a.tools.function.func_close = "</function>";
    a.tools.arguments.arg_name_prefix = "<parameter=";
    a.tools.arguments.arg_name_suffix = ">";
    a.tools.arguments.arg_value_suffix = "</parameter>";
    return a;
}

struct call {
    std::string name;
    // Compared as JSON, not as text. The cases expect an empty string for a tagged call without
    // parameters and {} where the format itself writes a JSON object.
    std::string args;
};

// One expected outcome, filled by position. When ok is false, check does not look at reasoning,
// content or calls, so such cases leave them empty.
struct reading {
    std::string output;  // what the model wrote after the generation prompt
    bool ok;
    std::string reasoning;
    std::string content;
    std::vector<call> calls;
    bool grammar_only = false;  // the parser takes any JSON; only the grammar holds it to the schema
};

class ParserGen : public ::testing::Test {
protected:
    // gtest runs this before each test body, so the template set is there when build dereferences
    // its default template.
    void SetUp() override { set = common_chat_templates_init(nullptr, TMPL, "", ""); }

    // One user message with the text Hi, and tools only on request. Everything not set here keeps
    // its default, and the tests count on the default reasoning format being one that extracts
    // reasoning.
    chat_template_params params(bool with_tools, int32_t choice = CHAT_TOOL_CHOICE_AUTO, bool parallel = true) const {
        chat_template_params p;
        p.messages = J(R"([{"role":"user","content":"Hi"}])");
        p.add_generation_prompt = true;
        if (with_tools) p.tools = TOOLS;
        p.tool_filter.tool_choice = choice;
        p.parallel_tool_calls = parallel;
        return p;
    }

    common_chat_params build(const chat_template_params& p, const record& a) const {
        return build_parser(*set->template_default, p, a);
    }

    // The parser reads the generation prompt and the output; a grammar, when
    // there is one, accepts the same texts (a lazy one from its trigger on).
    static void check(const common_chat_params& out, const std::vector<reading>& cases) {
        // Compiled once and used for all the cases. It stays null when the result has no grammar,
        // and then only the parser is checked.
        std::unique_ptr<grammar_engine> g;
        if (!out.grammar.empty()) {
            g.reset(new grammar_engine(out.grammar));
            // A fatal assertion returns from check alone. The calling test goes on with its next
            // statement, so one bad grammar does not hide later checks.
            ASSERT_TRUE(g->ok()) << g->error() << "\n" << out.grammar;
        }
        for (const reading& c : cases) {
            const chattest::reply r = chattest::parse_reply(out.parser, out.generation_prompt + c.output);
            // A case with grammar_only set has ok false, yet the parser is expected to succeed on
            // it. This line wants success from the parser while the grammar comparisons still want
            // a refusal.
            EXPECT_EQ(r.ok, c.ok || c.grammar_only) << c.output;
            if (g) {
                if (!out.grammar_lazy) {
                    // A grammar that is not lazy constrains the reply from its start, so it gets
                    // the generation prompt and the whole output, just as the parser does.
                    EXPECT_EQ(g->accepts(out.generation_prompt + c.output), c.ok) << "grammar: " << c.output;
                } else if (!c.calls.empty() || !c.ok) {
                    // Good replies without calls are left out, since a lazy grammar would not have
                    // started on them. For "r</think>Checking. <tool_call>..." the trigger is at
                    // byte 19, and the grammar gets the text from there on.
                    const size_t at = trigger_at(out, c.output);
                    // A refused reply may contain no trigger at all. Then there is no text for the
                    // grammar to judge, and the parser's refusal is the whole check.
                    if (at != std::string::npos) {
                        EXPECT_EQ(g->accepts(c.output.substr(at)), c.ok) << "lazy grammar: " << c.output.substr(at);
                    }
                }
            }
            // An unexpected parser failure has been reported by then, and comparing its
            // half-filled message would only add noise. Cases held back by the grammar alone leave
            // here too, as their ok is false.
            if (!c.ok || !r.ok) continue;
            EXPECT_EQ(r.msg.reasoning_content, c.reasoning) << c.output;
            EXPECT_EQ(r.msg.content, c.content) << c.output;
            // Fatal because the loop indexes both lists with the same i; with unequal sizes it
            // could read past the end of the parsed calls.
            ASSERT_EQ(r.msg.tool_calls.size(), c.calls.size()) << c.output;
            for (size_t i = 0; i < c.calls.size(); i++) {
                EXPECT_EQ(r.msg.tool_calls[i].name, c.calls[i].name) << c.output;
                // The replies write {"city": "Oslo"} and the cases expect {"city":"Oslo"}, so a
                // plain string comparison would fail on spacing alone.
                EXPECT_TRUE(chattest::same_json(r.msg.tool_calls[i].arguments, c.calls[i].args))
                    << c.output << " -> " << r.msg.tool_calls[i].arguments;
            }
        }
    }

    // Gives the earliest place where a trigger would fire, or npos when none does. Patterns are
    // not run: for a trigger that is not a plain string the first opening brace stands for the
    // match, which fits because the only pattern used here begins with one. A case with an earlier
    // brace in its content would be cut in the wrong place.
    static size_t trigger_at(const common_chat_params& out, const std::string& text) {
        size_t best = std::string::npos;
        for (const common_grammar_trigger& t : out.grammar_triggers) {
            const size_t at = t.type == 1 ? text.find(t.value) : text.find('{');
            // npos is the largest size_t, so a trigger that is not found never replaces one that
            // is.
            if (at < best) best = at;
        }
        return best;
    }

    common_chat_templates_ptr set;
};

// Without tools or an answer schema there is nothing to constrain, so the grammar is empty and
// check exercises the parser alone.
TEST_F(ParserGen, PromptAndPlainReplies) {
    const common_chat_params out = build(params(false), base_record());
    EXPECT_EQ(out.format, COMMON_CHAT_FORMAT_PEG);
    EXPECT_EQ(chat_parts_join(out.prompt), std::string("<|im_start|>user\nHi<|im_end|>\n") + GEN_PROMPT);
    EXPECT_EQ(out.generation_prompt, GEN_PROMPT);
    EXPECT_TRUE(out.grammar.empty());
    EXPECT_TRUE(out.grammar_triggers.empty());
    // The generation prompt writes the reasoning start: the parser's prefix stops in front of it.
    check(out, {
                   {"hmm</think>Hello", true, "hmm", "Hello", {}},
                   {"hmm</think>\n\nHello", true, "hmm", "\n\nHello", {}},
                   {"", true, "", "<think>\n", {}},  // no reasoning end: all is content
               });
    // Reasoning cut short: the partial parse holds what was written so far.
    const chattest::reply part = chattest::parse_reply(out.parser, out.generation_prompt + "still thin", true);
    // The missing end marker may still come in a partial parse, so the text counts as reasoning.
    // In a complete parse without the end marker, the same place is read as content.
    EXPECT_TRUE(part.ok);
    EXPECT_EQ(part.msg.reasoning_content, "still thin");

    // Reasoning format none: no reasoning parser, the markers stay in the content.
    chat_template_params none = params(false);
    none.reasoning_format = COMMON_REASONING_FORMAT_NONE;
    check(build(none, base_record()), {{"hmm</think>Hello", true, "", "<think>\nhmm</think>Hello", {}}});

    record bare = base_record();
    // A default record clears the mode and both markers. The opened reasoning marker of the
    // generation prompt is then swallowed by the prefix and does not show up in the content, which
    // is just x.
    bare.reasoning = analyze_reasoning();
    // Without reasoning the whole generation prompt is the prefix.
    check(build(params(false), bare), {{"x", true, "", "x", {}}});
}

TEST_F(ParserGen, WrappedContent) {
    record a = base_record();
    // Both markers become mandatory and are stripped: <answer>Hi</answer> reads as Hi, while a
    // bare Hi after the reasoning makes the whole reply fail.
    a.content.mode = ALWAYS_WRAPPED;
    a.content.content_start = "<answer>";
    a.content.content_end = "</answer>";
    check(build(params(false), a), {
                                       {"r</think><answer>Hi</answer>", true, "r", "Hi", {}},
                                       {"r</think>Hi", false, "", "", {}},
                                   });
    // Without reasoning extraction, text in front of the start marker is content too.
    chat_template_params none = params(false);
    // The content is then joined from two pieces, the text before the start marker and the text
    // inside the markers, giving "<think>\nr</think>" followed by Hi.
    none.reasoning_format = COMMON_REASONING_FORMAT_NONE;
    check(build(none, a), {{"r</think><answer>Hi</answer>", true, "", "<think>\nr</think>Hi", {}}});
}

TEST_F(ParserGen, JsonNativeWithoutMarkers) {
    const common_chat_params out = build(params(true), json_native_record());
    // rfind with position 0 can match only at the start, so the result 0 means that the prompt
    // begins with the system section listing both tools.
    EXPECT_EQ(chat_parts_join(out.prompt).rfind("<|im_start|>system\nget_weather\nping\n<|im_end|>", 0), 0u);
    EXPECT_TRUE(out.grammar_lazy);
    ASSERT_EQ(out.grammar_triggers.size(), 1u);
    EXPECT_EQ(out.grammar_triggers[0].type, 2);
    // Unescaped, the pattern is a brace, optional white space, "name" in quotes, optional white
    // space and a colon. It has to be a pattern because the model may put spaces or line feeds
    // between these parts.
    EXPECT_EQ(out.grammar_triggers[0].value, "\\{\\s*\"name\"\\s*:");
    EXPECT_EQ(out.grammar_triggers[0].token, -1);
    // Once an object opens like a call it has to be a valid one: the undeclared name nope and the
    // quote that ends "O" too early fail the reply and do not fall back to content. Content keeps
    // its trailing space, and a comma may separate two calls.
    check(out, {
                   {"ok</think>Just text", true, "ok", "Just text", {}},
                   {"ok</think>Let me check. {\"name\": \"get_weather\", \"arguments\": {\"city\": \"Oslo\"}}", true,
                    "ok", "Let me check. ", {{"get_weather", R"({"city":"Oslo"})"}}},
                   {"ok</think>{\"name\": \"ping\", \"arguments\": {}}, {\"name\": \"ping\", \"arguments\": {}}", true,
                    "ok", "", {{"ping", "{}"}, {"ping", "{}"}}},
                   {"ok</think>{\"name\": \"get_weather\", \"arguments\": {\"city\": \"O\"slo\"}}", false, "", "", {}},
                   // a raw line feed in a string is read; the schema's grammar keeps it out
                   {"ok</think>{\"name\": \"get_weather\", \"arguments\": {\"city\": \"O\nslo\"}}", false, "", "", {},
                    true},
                   {"ok</think>{\"name\": \"nope\", \"arguments\": {}}", false, "", "", {}},
               });

    record typed = json_native_record();
    // Calls may then begin with a type field, which the name pattern would not match, so a second
    // trigger with the literal opening is added after it.
    typed.tools.format.type_prefix = true;
    const common_chat_params t = build(params(true), typed);
    ASSERT_EQ(t.grammar_triggers.size(), 2u);
    EXPECT_EQ(t.grammar_triggers[1].type, 1);
    EXPECT_EQ(t.grammar_triggers[1].value, "{\"type\": \"function\",");
    // Counted out: brace 1, "type" 6, colon and space 2, "function" 10, comma 1, which makes 20
    // with no space after the comma.
    EXPECT_EQ(t.grammar_triggers[1].value.size(), 20u);

    // Calls keyed by name with no markers give no trigger, so no grammar.
    record keyed = json_native_record();
    // The function name becomes the key and the arguments its value, as in {"ping": {}}, so the
    // name and argument fields have no use and are emptied.
    keyed.tools.format.name_is_key = true;
    keyed.tools.format.name_field = "";
    keyed.tools.format.args_field = "";
    const common_chat_params k = build(params(true), keyed);
    EXPECT_TRUE(k.grammar.empty());
    EXPECT_FALSE(k.grammar_lazy);
    EXPECT_TRUE(k.grammar_triggers.empty());
    check(k, {{"x</think>{\"ping\": {}}", true, "x", "", {{"ping", "{}"}}}});
}

TEST_F(ParserGen, JsonNativeWithCallMarkers) {
    record a = json_native_record();
    // The line feeds are part of the markers, and the trigger repeats the start marker with its
    // line feed.
    a.tools.format.per_call_start = "<tool_call>\n";
    a.tools.format.per_call_end = "\n</tool_call>";
    // The id may be left out: c1 carries one after its arguments, c2 has none, and both are read.
    // The readings have no place for an id, so check does not compare it.
    a.tools.format.id_field = "id";
    const common_chat_params out = build(params(true), a);
    EXPECT_TRUE(out.grammar_lazy);
    ASSERT_EQ(out.grammar_triggers.size(), 1u);
    EXPECT_EQ(out.grammar_triggers[0].type, 1);
    EXPECT_EQ(out.grammar_triggers[0].value, "<tool_call>\n");
    const std::string c1 = "<tool_call>\n{\"name\": \"ping\", \"arguments\": {}, \"id\": \"a\"}\n</tool_call>";
    const std::string c2 = "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"x\", \"days\": 2}}\n</tool_call>";
    check(out, {
                   // No call at all: an optional run of call sections, not a run of optional ones.
                   {"x</think>plain", true, "x", "plain", {}},
                   {"x</think>Sure.\n" + c1, true, "x", "Sure.\n", {{"ping", "{}"}}},
                   {"x</think>" + c1 + "\n" + c2 + "\n", true, "x", "", {{"ping", "{}"}, {"get_weather", R"({"city":"x","days":2})"}}},
                   {"x</think><tool_call>\n{\"name\": \"ping\"}\n</tool_call>", false, "", "", {}},
               });
    const chattest::reply part = chattest::parse_reply(
        out.parser, out.generation_prompt + "x</think><tool_call>\n{\"name\": \"get_weather\", \"argum", true);
    // The cut falls inside the key "arguments", after the name's closing quote. The call is
    // therefore already reported with its full name, which a client can show before the arguments
    // arrive.
    EXPECT_TRUE(part.ok);
    ASSERT_EQ(part.msg.tool_calls.size(), 1u);
    EXPECT_EQ(part.msg.tool_calls[0].name, "get_weather");

    // Calls required: the grammar is not lazy, and a reply without calls is refused.
    const common_chat_params req = build(params(true, CHAT_TOOL_CHOICE_REQUIRED), a);
    EXPECT_FALSE(req.grammar_lazy);
    EXPECT_TRUE(req.grammar_triggers.empty());
    check(req, {
                   {"x</think>plain", false, "", "", {}},
                   {"x</think>" + c1, true, "x", "", {{"ping", "{}"}}},
               });
}

TEST_F(ParserGen, TagWithJson) {
    const common_chat_params out = build(params(true), tag_json_record());
    EXPECT_TRUE(out.grammar_lazy);
    ASSERT_EQ(out.grammar_triggers.size(), 1u);
    // The per-call start comes before the function tag in the text, so it is the trigger. Starting
    // at the function tag would leave the opening marker unconstrained.
    EXPECT_EQ(out.grammar_triggers[0].value, "<tool_call>");
    const std::string c1 = "<tool_call><function=get_weather>{\"city\": \"Oslo\"}</function></tool_call>";
    // The line feeds around {} show that white space is accepted on both sides of the arguments;
    // the cases also put a line feed and a space between two calls.
    const std::string c2 = "<tool_call><function=ping>\n{}\n</function></tool_call>";
    check(out, {
                   {"r</think>Hello", true, "r", "Hello", {}},
                   {"r</think>Checking. " + c1, true, "r", "Checking. ", {{"get_weather", R"({"city":"Oslo"})"}}},
                   {"r</think>" + c1 + "\n " + c2, true, "r", "", {{"get_weather", R"({"city":"Oslo"})"}, {"ping", "{}"}}},
                   // a raw control character likewise
                   {"r</think><tool_call><function=get_weather>{\"city\": \"a\x02\"}</function></tool_call>", false,
                    "", "", {}, true},
                   {"r</think><tool_call><function=other>{}</function></tool_call>", false, "", "", {}},
               });

    // Not parallel: a second call is not part of the reply.
    const common_chat_params one = build(params(true, CHAT_TOOL_CHOICE_AUTO, false), tag_json_record());
    // The second case contains the trigger, so the grammar is run from the first call on and has
    // to refuse the extra call just as the parser does.
    check(one, {
                   {"r</think>" + c1, true, "r", "", {{"get_weather", R"({"city":"Oslo"})"}}},
                   {"r</think>" + c1 + "\n" + c2, false, "", "", {}},
               });

    // Calls required: no lazy grammar, and the call part is not optional.
    const common_chat_params req = build(params(true, CHAT_TOOL_CHOICE_REQUIRED), tag_json_record());
    EXPECT_FALSE(req.grammar_lazy);
    EXPECT_TRUE(req.grammar_triggers.empty());
    // Required calls do not forbid content in front of them: "On it." is still read, and the
    // grammar has to accept it too.
    check(req, {
                   {"r</think>Hello", false, "", "", {}},
                   {"r</think>On it." + c1, true, "r", "On it.", {{"get_weather", R"({"city":"Oslo"})"}}},
               });

    // Tool choice none: the content parser and no grammar.
    const common_chat_params off = build(params(true, CHAT_TOOL_CHOICE_NONE), tag_json_record());
    EXPECT_TRUE(off.grammar.empty());
    // The call text comes back unchanged as content, markers included, and the list of calls is
    // empty.
    check(off, {{"r</think>" + c1, true, "r", c1, {}}});
}

TEST_F(ParserGen, TagWithJsonCallIds) {
    // An id between the name and the arguments, in brackets: the closing bracket stays even without an id.
    record a = tag_json_record();
    // With an empty suffix the name runs straight into the bracket, as in ping[c7]{}, and the
    // bracket alone separates the name from what follows.
    a.tools.function.func_name_suffix = "";
    a.tools.function.func_name_prefix = "<function=";
    a.tools.call_id_pos = call_id_position::BETWEEN_FUNC_AND_ARGS;
    a.tools.call_id_prefix = "[";
    a.tools.call_id_suffix = "]";
    const common_chat_params out = build(params(true), a);
    // Parsed by hand because a reading cannot hold a call id. The id is expected without its
    // brackets.
    const chattest::reply r =
        chattest::parse_reply(out.parser, out.generation_prompt + "</think><tool_call><function=ping[c7]{}</function></tool_call>");
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.msg.tool_calls.size(), 1u);
    EXPECT_EQ(r.msg.tool_calls[0].id, "c7");
    // The opening bracket and the id are optional together, the closing bracket is not: "ping]{}"
    // is read and "ping{}" is refused.
    check(out, {
                   {"</think><tool_call><function=ping]{}</function></tool_call>", true, "", "", {{"ping", "{}"}}},
                   {"</think><tool_call><function=ping{}</function></tool_call>", false, "", "", {}},
               });

    // For tagged arguments the brackets and the id are optional as one unit, the opposite of the
    // JSON case: a bare name is read, and a lone closing bracket is refused.
    record t = tagged_record();
    t.tools.function.func_name_suffix = "";
    t.tools.call_id_pos = call_id_position::BETWEEN_FUNC_AND_ARGS;
    t.tools.call_id_prefix = "[";
    t.tools.call_id_suffix = "]";
    check(build(params(true), t),
          {
              {"</think><tool_call><function=ping</function></tool_call>", true, "", "", {{"ping", ""}}},
              {"</think><tool_call><function=ping[c1]</function></tool_call>", true, "", "", {{"ping", ""}}},
              {"</think><tool_call><function=ping]</function></tool_call>", false, "", "", {}},
          });
}

TEST_F(ParserGen, TagWithTagged) {
    const common_chat_params out = build(params(true), tagged_record());
    EXPECT_TRUE(out.grammar_lazy);
    // The quotes inside the city value are raw text and have to come out escaped in the JSON
    // arguments, while days is declared an integer and has to come out as the number 3, not as the
    // string "3".
    const std::string c1 =
        "<tool_call>\n<function=get_weather>\n<parameter=city>Oslo \"north\"</parameter>\n"
        "<parameter=days>3</parameter>\n</function>\n</tool_call>";
    const std::string c2 = "<tool_call>\n<function=ping>\n</function>\n</tool_call>";
    // A repeated optional argument counts with its last value, so days given as 1 and then 2
    // compares equal to 2. The value x for days is refused because the schema asks for an integer.
    check(out, {
                   {"r</think>Hello", true, "r", "Hello", {}},
                   {"r</think>Sure. " + c1, true, "r", "Sure. ",
                    {{"get_weather", R"({"city":"Oslo \"north\"","days":3})"}}},
                   {"r</think>" + c2 + "\n" + c1, true, "r", "", {{"ping", ""}, {"get_weather", R"({"city":"Oslo \"north\"","days":3})"}}},
                   // The optional argument may come again; the required one must come first.
                   {"r</think><tool_call><function=get_weather><parameter=city>a</parameter><parameter=days>1</parameter>"
                    "<parameter=days>2</parameter></function></tool_call>", true, "r", "",
                    {{"get_weather", R"({"city":"a","days":2})"}}},
                   {"r</think><tool_call><function=get_weather><parameter=days>1</parameter><parameter=city>a</parameter>"
                    "</function></tool_call>", false, "", "", {}},
                   {"r</think><tool_call><function=get_weather><parameter=city>a</parameter><parameter=days>x</parameter>"
                    "</function></tool_call>", false, "", "", {}},
               });
    const chattest::reply part = chattest::parse_reply(
        out.parser, out.generation_prompt + "r</think><tool_call>\n<function=get_weather>\n<parameter=city>Os", true);
    // The text ends inside the city value. Only the name is checked, so the test does not fix how
    // much of an unfinished value is reported.
    EXPECT_TRUE(part.ok);
    ASSERT_EQ(part.msg.tool_calls.size(), 1u);
    EXPECT_EQ(part.msg.tool_calls[0].name, "get_weather");

    // Argument markers around the whole list: a tool without properties takes nothing between them.
    record wrapped = tagged_record();
    wrapped.tools.arguments.args_start = "<args>";
    wrapped.tools.arguments.args_end = "</args>";
    check(build(params(true), wrapped),
          {
              {"r</think><tool_call><function=ping><args></args></function></tool_call>", true, "r", "", {{"ping", ""}}},
              {"r</think><tool_call><function=ping><args> </args></function></tool_call>", false, "", "", {}},
              {"r</think><tool_call><function=get_weather><args><parameter=city>z</parameter></args></function>"
               "</tool_call>", true, "r", "", {{"get_weather", R"({"city":"z"})"}}},
          });

    // Without a value suffix string values are JSON strings, not raw text.
    record j = tagged_record();
    // Nothing then marks where raw text would end, so the value has to mark its own end: "a" stops
    // at its closing quote, and a bare a is refused.
    j.tools.arguments.arg_value_suffix = "";
    j.tools.arguments.arg_name_suffix = ">";
    check(build(params(true), j),
          {
              {"r</think><tool_call><function=get_weather><parameter=city>\"a\"</function></tool_call>", true, "r", "",
               {{"get_weather", R"({"city":"a"})"}}},
              {"r</think><tool_call><function=get_weather><parameter=city>a</function></tool_call>", false, "", "", {}},
          });
}

TEST_F(ParserGen, TagWithTaggedSectionAndSpaceBeforeEnd) {
    record a = tagged_record();
    a.tools.format.tool_section_start = "<calls>";
    a.tools.format.tool_section_end = "</calls>";
    a.tools.format.per_call_start = "<call>";
    a.tools.format.per_call_end = "</call>";
    // With no closing tag for the function, the call end marker alone finishes a call.
    a.tools.function.func_close = "";
    // Lets white space stand between the last argument, or the name, and the call end marker; the
    // cases have a space after ping and a line feed after the city.
    a.tools.arguments.space_before_call_end = true;
    const common_chat_params out = build(params(true), a);
    ASSERT_EQ(out.grammar_triggers.size(), 1u);
    // The section start is the outermost marker, so it is the trigger and not the per-call start.
    EXPECT_EQ(out.grammar_triggers[0].value, "<calls>");
    check(out, {
                   {"</think>x<calls><call><function=ping> </call><call><function=get_weather><parameter=city>q</parameter>\n</call></calls>",
                    true, "", "x", {{"ping", ""}, {"get_weather", R"({"city":"q"})"}}},
                   // Calls outside the section are plain content.
                   {"</think><call><function=ping></call>", true, "", "<call><function=ping></call>", {}},
               });
}

TEST_F(ParserGen, JsonAnswer) {
    chat_template_params p = params(true);
    // The answer schema takes precedence although tools are given as well: the grammar applies
    // from the start, without triggers, and replies are read as one JSON answer.
    p.json_schema = J(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})");
    const common_chat_params out = build(p, tag_json_record());
    EXPECT_FALSE(out.grammar_lazy);
    EXPECT_TRUE(out.grammar_triggers.empty());
    // The answer may be fenced or bare, and the content holds only the JSON. White space after
    // bare JSON is accepted, but a line feed after the closing fence is not. The string "one"
    // passes the parser and is stopped by the grammar, which wants an integer.
    check(out, {
                   {"r</think>```json\n{\"n\": 1}\n```", true, "r", "{\"n\": 1}", {}},
                   {"r</think>\n{\"n\": 1}\n", true, "r", "{\"n\": 1}", {}},
                   {"r</think>```json\n{\"n\": 1}\n```\n", false, "", "", {}},
                   {"r</think>{\"n\": \"one\"}", false, "", "", {}, true},
                   {"r</think>{\"n\": 1} trailing", false, "", "", {}},
               });
}

TEST_F(ParserGen, PrefillContinuesTheFinalMessage) {
    chat_template_params p = params(false);
    // The prompt still ends in an opened assistant message, because the prefill brings the
    // generation prompt with it and then continues it.
    p.add_generation_prompt = false;
    p.prefill_mode = 3;
    p.prefill_message.role = "assistant";
    p.prefill_message.reasoning_content = "plan";
    p.prefill_message.content = "The answer";
    const common_chat_params out = build(p, base_record());
    EXPECT_EQ(out.generation_prompt, "<|im_start|>assistant\n<think>\nplan</think>The answer");
    EXPECT_EQ(chat_parts_join(out.prompt), "<|im_start|>user\nHi<|im_end|>\n" + out.generation_prompt);
    // The reply parser starts from the generation prompt as it was before the prefill.
    const chattest::reply r = chattest::parse_reply(out.parser, std::string(GEN_PROMPT) + "plan</think>The answer is 4");
    EXPECT_TRUE(r.ok);
    // The content includes the prefilled words, so a caller gets the whole message and not only
    // the new " is 4".
    EXPECT_EQ(r.msg.content, "The answer is 4");

    // Mode 3 wrote the reasoning, its end marker and the content. Mode 2 stops after the reasoning
    // and leaves it open, so the model goes on thinking from "plan".
    p.prefill_mode = 2;
    EXPECT_EQ(build(p, base_record()).generation_prompt, "<|im_start|>assistant\n<think>\nplan");
}

TEST_F(ParserGen, FailuresAndUnknownToolMode) {
    record a = base_record();
    a.analyzed = false;
    // A try block and not EXPECT_THROW, because the message is compared too. FAIL is reached only
    // if build returns normally.
    try {
        build(params(false), a);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "Cannot call build_parser on autoparser without performing analysis first, call analyze_template(...)");
    }

    // Tools the analysis could not classify: an error line, and no tool-call branch.
    commontest::log_capture log(1);
    // The log capture has to exist before this call, since the error line is written while the
    // parser is being built.
    const common_chat_params out = build(params(true), base_record());
    EXPECT_TRUE(log.has("[ERROR] Template seems to support tool calls, but failed to determine tool format."));
    EXPECT_TRUE(out.grammar.empty());
    // The input stops before the reasoning marker and still parses, so the prefix ends there and
    // both reasoning and content may be missing.
    EXPECT_TRUE(chattest::parse_reply(out.parser, "<|im_start|>assistant\n").ok);

    // A tool without a string name fails parser generation.
    chat_template_params bad = params(true);
    bad.tools = J(R"([{"type":"function","function":{"name":5}}])");
    // The exception leaves build itself, so a malformed tool definition is noticed before any
    // reply is parsed.
    EXPECT_THROW(build(bad, tag_json_record()), common_json_error);
}

}  // namespace
