// The ready-made tool-call parsers: JSON call sections in their three object
// layouts, Python-style call lists and the mixed Python/JSON value grammar,
// each read through the chat reply reader and, where a grammar is exported,
// through the grammar engine.
#include "chat-handlers.h"
#include "chat-peg.h"
#include "chat_format_util.h"
#include "grammar_engine.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

common_json J(const std::string& s) { return common_json::parse(s); }

// A tool call as the reader should report it. The arguments are compared as JSON, so spacing may
// differ; an empty id stands for a call that came without one.
struct call {
    std::string name;
    std::string args;  // JSON text
    std::string id;
};

// One input text with the verdict expected from the reader and from the grammar. The calls matter
// only when ok is true.
struct out_case {
    std::string text;
    bool ok;
    std::vector<call> calls;
    // The parser takes any JSON for the arguments; only the grammar holds them to the schema.
    bool grammar_refuses_only = false;
};

// The parser with an end anchor, and the grammar exported from it.
struct harness {
    common_peg_arena arena;
    std::string grammar;

    // Builds both sides from one definition, so they cannot drift apart. The order matters, as the
    // grammar is exported from the finished arena.
    explicit harness(const std::function<common_peg_parser(common_chat_peg_builder&)>& make) {
        // Without the end anchor a parser could stop after a valid beginning and report success,
        // and the refused cases with trailing text would pass unnoticed.
        arena = build_chat_peg_parser([&](common_chat_peg_builder& p) { return make(p) + p.end(); });
        grammar = chat_parser_grammar(arena, false);
    }

    // Runs each text through the grammar and the reader. The fatal checks leave this function but
    // not the test that called it, so after one of them the remaining cases of this list are
    // skipped while later lists still run.
    void check(const std::vector<out_case>& cases) const {
        grammar_engine g(grammar);
        ASSERT_TRUE(g.ok()) << g.error() << "\n" << grammar;
        for (const out_case& c : cases) {
            const chattest::reply r = chattest::parse_reply(arena, c.text);
            EXPECT_EQ(g.accepts(c.text), c.ok) << "grammar: " << c.text;
            // The two sides are meant to disagree here, so the reader's verdict is tested for
            // success and the calls are not compared.
            if (c.grammar_refuses_only) {
                EXPECT_TRUE(r.ok) << c.text;
                continue;
            }
            EXPECT_EQ(r.ok, c.ok) << c.text;
            // Nothing to compare for a refused text, nor after a wrong verdict that has already
            // been reported.
            if (!c.ok || !r.ok) continue;
            // Fatal, since the loop indexes both lists by the expected size.
            ASSERT_EQ(r.msg.tool_calls.size(), c.calls.size()) << c.text;
            for (size_t i = 0; i < c.calls.size(); i++) {
                EXPECT_EQ(r.msg.tool_calls[i].name, c.calls[i].name) << c.text;
                EXPECT_TRUE(chattest::same_json(r.msg.tool_calls[i].arguments, c.calls[i].args))
                    << c.text << " -> " << r.msg.tool_calls[i].arguments;
                EXPECT_EQ(r.msg.tool_calls[i].id, c.calls[i].id) << c.text;
            }
        }
    }
};

// Names of the grammar rules that took part in a successful parse, each once. A failed parse gives
// an empty set, so a count of 0 alone does not prove that another rule was taken; pair it with a
// rule that must be present.
std::set<std::string> rules_matched(const common_peg_arena& a, const std::string& text) {
    common_peg_parse_context ctx(text);
    const common_peg_parse_result r = a.parse(ctx, 0);
    std::set<std::string> out;
    if (!r.success()) return out;
    ctx.ast.visit(r, [&](const common_peg_ast_node& n) {
        if (!n.rule.empty()) out.insert(n.rule);
    });
    return out;
}

// The order fixes the rule names: get_weather is tool-0 and ping is tool-1. The first has a
// required and an optional argument, the second declares no parameters at all.
const common_json WEATHER_TOOLS = J(R"([
    {"type":"function","function":{"name":"get_weather","parameters":{"type":"object",
        "properties":{"city":{"type":"string"},"days":{"type":"integer"}},"required":["city"]}}},
    {"type":"function","function":{"name":"ping"}}
])");

// Python and JSON spellings may be mixed within one value: the first case has True, null and None,
// and both kinds of quotes. Trailing white space is accepted, but a trailing comma or a key
// without quotes is not, although Python allows the comma.
TEST(ChatToolCalls, PythonOrJsonValue) {
    const harness h([](common_chat_peg_builder& p) { return p.python_or_json_value(); });
    h.check({
        {R"({"a": [True, null, {'b': None}], 'c': false} )", true, {}},
        {R"([1, -2.5e3, "x", 'y', []])", true, {}},
        {"{}", true, {}},
        {"[1, 2,]", false, {}},
        {R"({"a": 1,})", false, {}},
        {"{a: 1}", false, {}},
        {"nil", false, {}},
    });
}

TEST(ChatToolCalls, PythonCallsOfDeclaredTools) {
    // The three flags are, in order, several calls in one list, JSON literals beside the Python
    // ones, and calls of tools that were not declared. The cases here and in the next test show
    // each of them on and off.
    const harness h([](common_chat_peg_builder& p) { return p.python_tool_calls(WEATHER_TOOLS, true, false, false); });
    // Argument order is free, and a required argument may be missing, as in
    // get_weather(days=True), but an empty argument list is refused for a tool that declares
    // parameters. No space is allowed before "(" or "=". A string value is reported with its
    // quotes, so city="Oslo" arrives as the six characters of "Oslo" including both quotes, while
    // days=3 stays a number.
    h.check({
        {R"([get_weather(city="Oslo", days=3)])", true, {{"get_weather", R"({"city":"\"Oslo\"","days":3})", ""}}},
        {R"([ get_weather(days=3,city='Oslo') ])", true, {{"get_weather", R"({"days":3,"city":"'Oslo'"})", ""}}},
        {R"([get_weather(city="a"), ping()])", true, {{"get_weather", R"({"city":"\"a\""})", ""}, {"ping", "", ""}}},
        {"[get_weather(days=True)]", true, {{"get_weather", R"({"days":"True"})", ""}}},  // Python text kept
        {"[get_weather()]", false, {}},
        {R"([get_weather(city ="Oslo")])", false, {}},
        {R"([get_weather (city="Oslo")])", false, {}},
        {"[ping(x=1)]", false, {}},
        {"[get_weather(days=true)]", false, {}},  // JSON literals need the JSON flag
        {R"([get_weather(city="a"),])", false, {}},
        {R"([get_weather(city="a\"b")])", true, {{"get_weather", R"({"city":"\"a\\\"b\""})", ""}}},
        {"[get_weather(city=\"a\nb\")]", true, {{"get_weather", R"({"city":"\"a\nb\""})", ""}}},  // raw line feed
        {"[other()]", false, {}},
        {"get_weather(days=1)", false, {}},
    });

    // The string value keeps its quotes under its own tag; the number is a plain value.
    const chat_peg_parse_result r = chat_peg_parse_once(h.arena, R"([get_weather(city='Oslo', days=3)])");
    // Fatal, because at() below would throw for a tag that was never set.
    ASSERT_TRUE(r.success());
    EXPECT_EQ(r.tags.at("tool-arg-string-value"), "'Oslo'");
    EXPECT_EQ(r.tags.at("tool-arg-value"), "3");
    // The opening tag spans the name and the bracket, which is why a space between them is refused
    // above.
    EXPECT_EQ(r.tags.at("tool-open"), "get_weather(");

    // The flags reversed: one call only, JSON literals on. Now days=true is read as a real
    // boolean, where True in the list above became the text "True".
    const harness single([](common_chat_peg_builder& p) { return p.python_tool_calls(WEATHER_TOOLS, false, true, false); });
    single.check({
        {"[get_weather(days=true)]", true, {{"get_weather", R"({"days":true})", ""}}},
        {"[ping(), ping()]", false, {}},
    });

    // Partial output: the call read so far, the parse waiting for more.
    const chattest::reply part = chattest::parse_reply(h.arena, R"([get_weather(city="Os)", true);
    // The text stops inside a string, yet it counts as a success because the input is declared to
    // be partial. The call is already reported by name, so a stream can show it before its
    // arguments are complete.
    EXPECT_TRUE(part.ok);
    ASSERT_EQ(part.msg.tool_calls.size(), 1u);
    EXPECT_EQ(part.msg.tool_calls[0].name, "get_weather");
}

TEST(ChatToolCalls, PythonCallsOfUndeclaredTools) {
    // With the last flag on, any name of the right form is accepted: dots and underscores may
    // occur, but it cannot start with a digit. The value of y_2 mixes None and null and is
    // therefore kept as text, whereas x=1 is passed on as a number.
    const harness h([](common_chat_peg_builder& p) { return p.python_tool_calls(WEATHER_TOOLS, true, true, true); });
    h.check({
        {"[other()]", true, {{"other", "", ""}}},
        {R"([a.b_c(x=1, y_2={"k": [None, null]})])", true, {{"a.b_c", R"({"x":1,"y_2":"{\"k\": [None, null]}"})", ""}}},
        {"[1abc()]", false, {}},
        {"[other(x=)]", false, {}},
    });
    // Declared tools are tried first: a call with no arguments falls to the undeclared rule.
    EXPECT_EQ(rules_matched(h.arena, R"([get_weather(city="x")])").count("tool-0"), 1u);
    const std::set<std::string> undeclared = rules_matched(h.arena, "[get_weather()]");
    // Both counts are needed: the first proves that the text was parsed at all, the second that
    // the rule of the declared tool was not the one that matched.
    EXPECT_EQ(undeclared.count("tool-undeclared"), 1u);
    EXPECT_EQ(undeclared.count("tool-0"), 0u);

    // Entries without a function are skipped but still counted in the rule names.
    const common_peg_arena skipped = build_chat_peg_parser([](common_chat_peg_builder& p) {
        return p.python_tool_calls(J(R"([{"type":"retrieval"},{"function":{"name":"ping"}}])"), false, false, false);
    });
    EXPECT_EQ(rules_matched(skipped, "[ping()]").count("tool-1"), 1u);

    common_chat_peg_builder b;
    // With no tools the builder returns the node that matches nothing, even though undeclared
    // calls are allowed here; a missing list is treated like an empty one.
    EXPECT_EQ(b.arena().node(b.python_tool_calls(common_json::array(), true, true, true).id).kind, COMMON_PEG_EPSILON);
    EXPECT_EQ(b.arena().node(b.python_tool_calls(common_json(), true, true, true).id).kind, COMMON_PEG_EPSILON);
}

TEST(ChatToolCalls, JsonFlatLayout) {
    const harness h([](common_chat_peg_builder& p) {
        // The two flags allow several calls in one section and make the section required; the
        // latter is why an empty pair of markers is refused below.
        return p.json_tool_calls("<tool_call>", "</tool_call>", WEATHER_TOOLS, true, true);
    });
    // Objects are separated by a comma, with white space allowed around it and inside the markers.
    // The key order is fixed, so "arguments" before "name" fails, and so does an extra "type" key.
    // In "O"slo" the second quote ends the string, which leaves slo where a comma or brace must
    // stand.
    h.check({
        {R"(<tool_call>{"name": "get_weather", "arguments": {"city": "Oslo"}}</tool_call>)", true,
         {{"get_weather", R"({"city":"Oslo"})", ""}}},
        {"<tool_call>\n{\"name\":\"ping\",\"arguments\":{}} , {\"name\":\"get_weather\",\"arguments\":{\"city\":\"a\",\"days\":2}}\n</tool_call>",
         true, {{"ping", "{}", ""}, {"get_weather", R"({"city":"a","days":2})", ""}}},
        {R"(<tool_call>{"arguments": {"city": "Oslo"}, "name": "get_weather"}</tool_call>)", false, {}},
        {R"(<tool_call>{"name": "unknown", "arguments": {}}</tool_call>)", false, {}},
        {R"(<tool_call>{"name": "get_weather", "arguments": {"city": "O"slo"}}</tool_call>)", false, {}},
        // A raw control character in a string is read; only the schema's grammar keeps it out.
        {"<tool_call>{\"name\": \"get_weather\", \"arguments\": {\"city\": \"O\x01slo\"}}</tool_call>", false, {}, true},
        {"<tool_call>{\"name\": \"get_weather\", \"arguments\": {\"city\": \"O\nslo\"}}</tool_call>", false, {}, true},
        {R"(<tool_call>{"type": "function", "name": "ping", "arguments": {}}</tool_call>)", false, {}},
        {R"(<tool_call></tool_call>)", false, {}},
        // Valid JSON, but not what the tool's schema allows.
        {R"(<tool_call>{"name": "get_weather", "arguments": {"city": 7}}</tool_call>)", false, {}, true},
        {R"(<tool_call>{"name": "get_weather", "arguments": {"days": 1}}</tool_call>)", false, {}, true},
    });

    const harness typed([](common_chat_peg_builder& p) {
        // The last flag admits a "type" member in front. It is optional, but if present its value
        // must be "function". Several calls are switched off, so the pair of objects is refused.
        return p.json_tool_calls("", "", WEATHER_TOOLS, false, true, "", "", false, false, "", "", {}, true);
    });
    typed.check({
        {R"({"type": "function", "name": "ping", "arguments": {}})", true, {{"ping", "{}", ""}}},
        {R"({"name": "ping", "arguments": {}})", true, {{"ping", "{}", ""}}},
        {R"({"type": "tool", "name": "ping", "arguments": {}})", false, {}},
        {R"({"name": "ping", "arguments": {}}, {"name": "ping", "arguments": {}})", false, {}},
    });

    // A literal line feed and tab inside an argument, as a model writes them without a grammar.
    const chattest::reply raw = chattest::parse_reply(
        h.arena, "<tool_call>{\"name\": \"get_weather\", \"arguments\": {\"city\": \"O\ns\tlo\"}}</tool_call>");
    ASSERT_TRUE(raw.ok);
    ASSERT_EQ(raw.msg.tool_calls.size(), 1u);
    EXPECT_EQ(raw.msg.tool_calls[0].name, "get_weather");
    // Compared as text and not as JSON, because a raw line feed inside a string is not valid JSON.
    // The arguments are passed on exactly as written, with nothing escaped or repaired.
    EXPECT_EQ(raw.msg.tool_calls[0].arguments, "{\"city\": \"O\ns\tlo\"}");

    // Partial output inside the arguments.
    const chattest::reply part =
        chattest::parse_reply(h.arena, R"(<tool_call>{"name": "get_weather", "arguments": {"city": "Os)", true);
    // Cut off inside the string "Os". The name is complete by then, so the call is already
    // reported.
    EXPECT_TRUE(part.ok);
    ASSERT_EQ(part.msg.tool_calls.size(), 1u);
    EXPECT_EQ(part.msg.tool_calls[0].name, "get_weather");
}

TEST(ChatToolCalls, JsonFlatLayoutWithIdsAndKeyOrder) {
    // Bracketed, id keys, members in the caller's order; the id is left out with its comma.
    const harness h([](common_chat_peg_builder& p) {
        // The objects sit in an array, and the last list sets the order of the members. The id may
        // be a string or a number, with 12 reported as "12". Its comma belongs to the optional
        // part, so an object without an id starts directly with tool_name and a leftover comma is
        // refused. An object outside an array does not match.
        return p.json_tool_calls("<|A|>", "<|/A|>", WEATHER_TOOLS, true, true, "tool_name", "parameters", true, false,
                                 "tool_call_id", "", {"tool_call_id", "tool_name", "parameters"});
    });
    h.check({
        {R"(<|A|>[{"tool_call_id": "0", "tool_name": "ping", "parameters": {}}]<|/A|>)", true, {{"ping", "{}", "0"}}},
        {R"(<|A|> [ {"tool_call_id": 12, "tool_name": "ping", "parameters": {}}, {"tool_name": "ping", "parameters": {}} ] <|/A|>)",
         true, {{"ping", "{}", "12"}, {"ping", "{}", ""}}},
        {R"(<|A|>[{, "tool_name": "ping", "parameters": {}}]<|/A|>)", false, {}},
        {R"(<|A|>{"tool_name": "ping", "parameters": {}}<|/A|>)", false, {}},
    });

    // An id after the arguments: left out, it takes its comma with it.
    const harness after([](common_chat_peg_builder& p) {
        // Here the optional part is the comma before the id followed by the id itself. A comma
        // with no id after it fails, and so does an id without the comma.
        return p.json_tool_calls("", "", WEATHER_TOOLS, false, true, "", "", false, false, "id", "", {"name", "arguments", "id"});
    });
    after.check({
        {R"({"name": "ping", "arguments": {}, "id": "call_1"})", true, {{"ping", "{}", "call_1"}}},
        {R"({"name": "ping", "arguments": {}})", true, {{"ping", "{}", ""}}},
        {R"({"name": "ping", "arguments": {}, })", false, {}},
        {R"({"name": "ping", "arguments": {} "id": "x"})", false, {}},
    });
}

TEST(ChatToolCalls, JsonNestedAndNameKeyedLayouts) {
    const harness nested([](common_chat_peg_builder& p) {
        // A dot in a key means nesting: function.name is the member "name" of the object under
        // "function". Both keys share that outer object, while the id stays beside it on the outer
        // level. The flat form and a swapped inner order are refused.
        return p.json_tool_calls("", "", WEATHER_TOOLS, false, true, "function.name", "function.arguments", false,
                                 false, "id");
    });
    nested.check({
        {R"({"id": "c1", "function": {"name": "ping", "arguments": {}}})", true, {{"ping", "{}", "c1"}}},
        {R"({"function": {"name": "get_weather", "arguments": {"city": "x"}}})", true,
         {{"get_weather", R"({"city":"x"})", ""}}},
        {R"({"name": "ping", "arguments": {}})", false, {}},
        {R"({"function": {"arguments": {}, "name": "ping"}})", false, {}},
    });

    const harness keyed([](common_chat_peg_builder& p) {
        // The tool name is itself the key, and the value is the arguments object with no further
        // wrapping. So in the third case the reader takes {"arguments": {}} as the arguments of
        // ping, and the grammar refuses it because ping declares no such member.
        return p.json_tool_calls("", "", WEATHER_TOOLS, true, true, "", "", true, true);
    });
    keyed.check({
        {R"([{"ping": {}}])", true, {{"ping", "{}", ""}}},
        {R"([{"get_weather": {"city": "x"}}, {"ping": {}}])", true, {{"get_weather", R"({"city":"x"})", ""}, {"ping", "{}", ""}}},
        {R"([{"ping": {"arguments": {}}}])", false, {}, true},
        {R"([{"name": "ping"}])", false, {}},
    });

    const harness keyed_args([](common_chat_peg_builder& p) {
        // With a key for the arguments, the value under the tool name becomes a wrapper that holds
        // the optional id and the arguments. The wrapper may not be empty, since "args" is
        // required.
        return p.json_tool_calls("", "", WEATHER_TOOLS, false, true, "", "args", false, true, "id");
    });
    keyed_args.check({
        {R"({"ping": {"id": "7", "args": {}}})", true, {{"ping", "{}", "7"}}},
        {R"({"ping": {"args": {}}})", true, {{"ping", "{}", ""}}},
        {R"({"ping": {}})", false, {}},
    });
}

TEST(ChatToolCalls, JsonSectionOptionalFilteredOrAbsent) {
    // Not required: an empty reply matches; not parallel: a second call is not part of the section.
    const common_peg_arena a = build_chat_peg_parser([](common_chat_peg_builder& p) {
        // The content parts on both sides make it visible where text goes when the section does
        // not match: the first stops before the marker, and the last takes everything that is
        // left, marker included.
        return p.content(p.until("<tc>")) +
               p.json_tool_calls("<tc>", "</tc>", WEATHER_TOOLS, false, false) + p.content(p.rest()) + p.end();
    });
    const chattest::reply plain = chattest::parse_reply(a, "just text");
    EXPECT_TRUE(plain.ok);
    EXPECT_EQ(plain.msg.content, "just text");
    EXPECT_TRUE(plain.msg.tool_calls.empty());
    const chattest::reply two =
        chattest::parse_reply(a, R"(<tc>{"name": "ping", "arguments": {}}, {"name": "ping", "arguments": {}}</tc>)");
    // The reply as a whole still succeeds. The second call keeps the section from reaching its end
    // marker, the optional section then matches nothing, and not even the first call is reported.
    EXPECT_TRUE(two.ok);
    EXPECT_TRUE(two.msg.tool_calls.empty());  // the section did not match, all is content

    // The filter: only allowed names; tool choice none admits nothing. Rule indices count every tool.
    chat_tool_filter only;
    only.allowed_tools = {"ping"};
    // The filter is captured by reference, which works because the harness runs the builder inside
    // its constructor and does not keep it.
    const harness filtered([&](common_chat_peg_builder& p) {
        return p.json_tool_calls("", "", WEATHER_TOOLS, false, true, "", "", false, false, "", "", {}, false, only);
    });
    filtered.check({
        {R"({"name": "ping", "arguments": {}})", true, {{"ping", "{}", ""}}},
        {R"({"name": "get_weather", "arguments": {"city": "x"}})", false, {}},
    });
    // ping keeps the number 1 although it is the only tool let through, so the name of a rule does
    // not depend on the filter.
    EXPECT_EQ(filtered.arena.rules.count("tool-1"), 1u);
    EXPECT_EQ(filtered.arena.rules.count("tool-0"), 0u);
    EXPECT_TRUE(filtered.arena.node(filtered.arena.rules.at("tool-call")).trigger);

    // A section end that starts with white space still matches after the white space before it.
    const harness spaced([](common_chat_peg_builder& p) {
        // White space before the end marker is consumed first, and the marker then matches without
        // its leading line feed, so the end works with or without one. The start marker gets no
        // such treatment: the line feed after <tool_call> is part of it and must be there.
        return p.json_tool_calls("<tool_call>\n", "\n</tool_call>", WEATHER_TOOLS, true, true);
    });
    spaced.check({
        {"<tool_call>\n{\"name\": \"ping\", \"arguments\": {}}\n</tool_call>", true, {{"ping", "{}", ""}}},
        {"<tool_call>\n{\"name\": \"ping\", \"arguments\": {}}</tool_call>", true, {{"ping", "{}", ""}}},
        {"<tool_call>{\"name\": \"ping\", \"arguments\": {}}\n</tool_call>", false, {}},
        {"<tool_call>\n{\"name\": \"ping\", \"arguments\": {}}\n</tool_call", false, {}},
    });

    common_chat_peg_builder b;
    // Even a required section vanishes when there are no tools, and no tool-call rule is left
    // behind in the arena.
    EXPECT_EQ(b.arena().node(b.json_tool_calls("<a>", "</a>", common_json::array(), true, true).id).kind,
              COMMON_PEG_EPSILON);
    EXPECT_EQ(b.arena().rules.count("tool-call"), 0u);
    // A function entry without its function object, or with a name that is not a string, is an
    // error while the parser is built, before any reply is read.
    EXPECT_THROW(b.json_tool_calls("", "", J(R"([{"type":"function"}])"), true, true), common_json_error);
    EXPECT_THROW(b.json_tool_calls("", "", J(R"([{"function":{"name":3}}])"), true, true), common_json_error);
}

// A whole reply: generation prompt, reasoning, content and a Python-style call list between
// markers. The same parameters are changed step by step to reach the branches for calls, for plain
// content and for JSON output.
TEST(ChatToolCalls, PythonCallsReply) {
    chat_template_params params;
    params.tools = WEATHER_TOOLS;
    params.parallel_tool_calls = true;
    // Reads params by reference, so each call sees the settings of that moment. The filter and the
    // schema set further down affect only the parsers made after them.
    auto make = [&](bool tools, bool schema) {
        return build_chat_peg_parser([&](common_chat_peg_builder& p) {
            return p.python_calls_reply("<|im_start|>assistant\n", true, "<think>", "</think>", tools, params, schema,
                                        "<|tool_call_start|>", "<|tool_call_end|>");
        });
    };
    const common_peg_arena calls = make(true, false);
    const chattest::reply r = chattest::parse_reply(
        calls, "<|im_start|>assistant\n<think>hm</think>Sure.<|tool_call_start|>[ping(), x(a=1)]<|tool_call_end|>");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.msg.reasoning_content, "hm");
    EXPECT_EQ(r.msg.content, "Sure.");
    ASSERT_EQ(r.msg.tool_calls.size(), 2u);
    // x is not among the declared tools, so this kind of reply accepts undeclared calls.
    EXPECT_EQ(r.msg.tool_calls[1].name, "x");
    // The section is required in this branch.
    EXPECT_FALSE(chattest::parse_reply(calls, "<|im_start|>assistant\nno calls").ok);
    EXPECT_TRUE(calls.node(calls.rules.at("tool-call")).trigger);
    EXPECT_EQ(calls.rules.count("tool-calls"), 1u);

    // Tool choice none: the rest is content.
    params.tool_filter.tool_choice = CHAT_TOOL_CHOICE_NONE;
    // Built with the same arguments as the first parser; only the tool choice differs. The
    // bracketed text is now ordinary content and the section is no longer required.
    const chattest::reply none = chattest::parse_reply(make(true, false), "<|im_start|>assistant\nplain [ping()]");
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.msg.content, "plain [ping()]");

    params.json_schema = J(R"({"type":"object","properties":{"a":{"type":"integer"}}})");
    const common_peg_arena schema = make(false, true);
    const chattest::reply s = chattest::parse_reply(schema, "<|im_start|>assistant\n{\"a\": 1}");
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.msg.content, "{\"a\": 1}");
    // The reader wants JSON in this branch and refuses free text. Whether the JSON fits the schema
    // is checked on the grammar below, which takes the number 1 for "a" but not the string "x".
    EXPECT_FALSE(chattest::parse_reply(schema, "<|im_start|>assistant\nnot json").ok);
    grammar_engine g(chat_parser_grammar(schema, false));
    ASSERT_TRUE(g.ok()) << g.error();
    EXPECT_TRUE(g.accepts("<|im_start|>assistant\n{\"a\": 1}"));
    EXPECT_FALSE(g.accepts("<|im_start|>assistant\n{\"a\": \"x\"}"));
}

}  // namespace
