// Gemma4: the argument value syntax and its schema-typed dictionaries, and
// the handler's prompt, reply parser and grammar.
#include "chat-formats/gemma4.h"
#include "chat-handler-detect.h"
#include "chat-handlers.h"
#include "chat_format_cases.h"
#include "common_test_util.h"
#include "grammar_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using chattest::J;

// The quote around string values is this whole marker, not a single character, so ordinary quotes
// may stand inside a string unescaped.
const std::string Q = "<|\"|>";

using chattest::parser_accepts;

// One tool's argument dictionary alone, for the whole text.
common_peg_arena args_parser(const common_json& parameters) {
    // The builder collects named rules, and build() turns them into the parser that is returned.
    // The value rules go in before the argument parser that works with them.
    common_chat_peg_builder b;
    gemma4_define_value_rules(b);
    common_json function = common_json::object();
    // Only the name and the parameters are filled in. The name shows up in the fallback warning,
    // and the 0 passed below becomes part of the rule names, as in tool-0-args-ref-0.
    function["name"] = "f";
    function["parameters"] = parameters;
    // Without the end match, a valid dictionary followed by further characters would still succeed
    // as a prefix.
    b.set_root(gemma4_tool_args_parser(b, 0, function, "f") + b.end());
    return b.build();
}

TEST(ChatFormatGemma4, ArgumentValuesTypedBySchema) {
    // One schema with the argument texts to try against it; the flag holds for the parser and for
    // the grammar alike.
    struct Case {
        const char* parameters;
        std::vector<std::pair<std::string, bool>> values;  // argument text, accepted
    };
    // A schema narrows keys and nesting, not scalar values, so {s:5} passes for a string property.
    // Whitespace may follow a comma or stand inside the braces, but not before a comma. Optional
    // keys may be left out, yet the sorted order stays: {A:1,c:3} passes and {b:2,A:1} does not.
    // Tuples need every item, which is why [1] fails for two prefixItems. In the union, {q:1} does
    // not fit the object but passes because the string alternative takes any value.
    const std::vector<Case> cases = {
        // the generic dictionary: any keys, every value kind, ws only in its places
        {R"({"type":"object"})",
         {{"{}", true},
          {"{ }", true},
          {"{k:" + Q + "v" + Q + ",'q':[1, true, null, " + Q + "x" + Q + "],\"r\":{s:-1.5e3}}", true},
          {"{" + Q + "a key" + Q + ": {}}", true},
          {"{a:1 ,b:2}", false},
          {"{a:1, b:2 }", true},
          {"{a:bare}", false},
          {"{a:" + Q + "open}", false},
          {"{a:[1,]}", false},
          {"{a:1", false}}},
        // keys in case-insensitive name order, whatever the declaration order
        {R"({"type":"object","properties":{"b":{},"A":{},"c":{}}})",
         {{"{A:1,b:2,c:3}", true}, {"{b:2,A:1}", false}, {"{}", true}, {"{ A:1, c:3 }", true}, {"{z:1}", false}}},
        {R"({"type":"object","properties":{"x":{},"y":{}},"required":["x","y"]})",
         {{"{x:1,y:2}", true}, {"{y:2}", false}, {"{y:2,x:1}", false}, {"{x:1}", false}}},
        {R"({"type":"object","properties":{"x":{},"y":{}},"required":["x"]})",
         {{"{x:1}", true}, {"{x:1,y:2}", true}, {"{y:2}", false}, {"{}", false}}},
        // extra pairs only after the named ones
        {R"({"type":"object","properties":{"a":{}},"required":["a"],"additionalProperties":true})",
         {{"{a:1,z:2,w:" + Q + "s" + Q + "}", true}, {"{z:2,a:1}", false}, {"{a:1}", true}}},
        // key forms by name
        {R"({"type":"object","properties":{"city":{}},"required":["city"]})",
         {{"{city:1}", true}, {"{\"city\":1}", false}, {"{" + Q + "city" + Q + ":1}", false}}},
        {R"({"type":"object","properties":{"my key":{}},"required":["my key"]})",
         {{"{my key:1}", true},
          {"{" + Q + "my key" + Q + ":1}", true},
          {"{'my key':1}", true},
          {"{\"my key\":1}", true}}},
        {R"({"type":"object","properties":{"a'b\"c":{}},"required":["a'b\"c"]})",
         {{"{a'b\"c:1}", true}, {"{" + Q + "a'b\"c" + Q + ":1}", true}, {"{'a'b\"c':1}", false}}},
        {R"({"type":"object","properties":{"1a":{}},"required":["1a"]})", {{"{1a:1}", true}, {"{\"1a\":1}", true}}},
        // scalars and enums are not narrowed
        {R"({"type":"object","properties":{"s":{"type":"string"},"e":{"enum":["x"]}},"required":["s"]})",
         {{"{e:5,s:" + Q + "hi" + Q + "}", true}, {"{s:5}", true}, {"{s:{k:[1]}}", true}, {"{s:hi}", false}}},
        // nested objects, arrays of objects, tuples
        {R"({"type":"object","properties":{"o":{"type":"object","properties":{"n":{"type":"integer"}},
             "required":["n"]}},"required":["o"]})",
         {{"{o:{n:1}}", true}, {"{o:{}}", false}, {"{o:1}", false}}},
        {R"({"type":"object","properties":{"l":{"type":"array","items":{"type":"object","properties":{"n":{}},
             "required":["n"]}}},"required":["l"]})",
         {{"{l:[{n:1}, {n:2}]}", true}, {"{l:[]}", true}, {"{l:[1]}", false}, {"{l:[{m:1}]}", false}}},
        {R"({"type":"object","properties":{"t":{"type":"array","prefixItems":[{"type":"integer"},
             {"type":"object","properties":{"k":{}},"required":["k"]}]}},"required":["t"]})",
         {{"{t:[1, {k:2}]}", true}, {"{t:[1]}", false}, {"{t:[1,{q:2}]}", false}}},
        // a union of an object and a string: the object, or any value
        {R"({"type":"object","properties":{"u":{"anyOf":[{"type":"object","properties":{"k":{}},"required":["k"]},
             {"type":"string"}]}},"required":["u"]})",
         {{"{u:{k:1}}", true}, {"{u:" + Q + "s" + Q + "}", true}, {"{u:{q:1}}", true}}},
        // a recursive schema through a reference
        {R"({"type":"object","$defs":{"node":{"type":"object","properties":{"child":{"$ref":"#/$defs/node"},
             "v":{"type":"integer"}}}},"properties":{"root":{"$ref":"#/$defs/node"}},"required":["root"]})",
         {{"{root:{child:{child:{v:1}},v:2}}", true}, {"{root:{}}", true}, {"{root:{child:{x:1}}}", false}}},
    };
    for (const Case& c : cases) {
        const common_peg_arena p = args_parser(J(c.parameters));
        // The grammar is generated from the parser itself, so a text that only one of them accepts
        // points to the conversion between the two.
        const grammar_engine g(chat_parser_grammar(p, false));
        // A grammar that did not compile would make every check below meaningless, so the test
        // stops here.
        ASSERT_TRUE(g.ok()) << c.parameters << "\n" << g.error();
        for (const auto& v : c.values) {
            EXPECT_EQ(parser_accepts(p, v.first), v.second) << c.parameters << "  " << v.first;
            EXPECT_EQ(g.accepts(v.first), v.second) << "grammar: " << c.parameters << "  " << v.first;
        }
    }
}

TEST(ChatFormatGemma4, ConversionRuleNames) {
    // Only the rule table of the built parser is needed, to see which schema parts received a rule
    // of their own.
    auto rules_of = [](const char* parameters) { return args_parser(J(parameters)).rules; };
    // The definition refers to itself, and the property refers to it as well. Both uses share one
    // numbered rule; a new rule for each use would never come to an end.
    auto recursive = rules_of(R"({"type":"object","$defs":{"n":{"type":"object","properties":{"c":{"$ref":"#/$defs/n"}}}},
        "properties":{"r":{"$ref":"#/$defs/n"}}})");
    EXPECT_EQ(recursive.count("tool-0-args-ref-0"), 1u);
    EXPECT_EQ(recursive.count("tool-0-args-ref-0-value"), 1u);
    EXPECT_EQ(recursive.count("tool-0-args-ref-1"), 0u);  // one rule a target
    auto either = rules_of(R"({"type":"object","properties":{"u":{"anyOf":[{"type":"object"},{"type":"string"},
        {"type":"array","items":{"type":"object","properties":{"k":{}}}}]}}})");
    // The name follows the path through the schema: property 0, then the index of the alternative.
    // Alternative 2 is the array and gets a rule for itself and one for its items. Alternative 1
    // is the plain string, which has no typed form and so gets none.
    EXPECT_EQ(either.count("tool-0-args-0"), 1u);
    EXPECT_EQ(either.count("tool-0-args-0-2"), 1u);
    EXPECT_EQ(either.count("tool-0-args-0-2-item"), 1u);
    EXPECT_EQ(either.count("tool-0-args-0-1"), 0u);
}

// Schemas with no typed form fall back to the generic dictionary with one
// warning; the builder stays usable for the rest.
TEST(ChatFormatGemma4, UnconvertibleSchemasUseTheGenericDictionary) {
    // a chain of references nests deeper than the converter allows
    common_json defs = common_json::object();
    // Each definition requires a property n that refers to the next one, so d0 leads to d1 and so
    // on up to d79, which leads to d80.
    for (int i = 0; i < 80; i++) {
        defs["d" + std::to_string(i)] =
            J(R"({"type":"object","properties":{"n":{"$ref":"#/$defs/d)" + std::to_string(i + 1) + R"("}},"required":["n"]})");
    }
    // Ends the chain, so the schema is valid and finite, and its depth is the only obstacle.
    defs["d80"] = J(R"({"type":"integer"})");
    common_json deep = J(R"({"type":"object","properties":{"n":{"$ref":"#/$defs/d0"}},"required":["n"]})");
    deep["$defs"] = defs;
    // Here the obstacle is different: a type that is a number and not a name.
    const common_json unreadable = J(R"({"type":"object","properties":{"a":{"type":7}}})");
    for (const common_json& params : {deep, unreadable}) {
        // Opened before the parser is built, because the warning is written during the conversion.
        commontest::log_capture log(2);
        const common_peg_arena p = args_parser(params);
        // The typed form of the deep schema would insist on n, so accepting another key shows that
        // the generic dictionary is in use.
        EXPECT_TRUE(parser_accepts(p, "{anything:1}")) << params.dump();
        const std::string text = log.text();
        const std::string line = "operator (): tool f uses the generic argument parser: ";
        const size_t at = text.find(line);
        // The search below starts at at + 1, which would wrap round to 0 if the line had not been
        // found.
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;
        // The rules already added before the conversion gave up must not spoil the grammar, so it
        // has to compile and accept the same text.
        const grammar_engine g(chat_parser_grammar(p, false));
        EXPECT_TRUE(g.accepts("{anything:1}")) << g.error();
    }
}

// ---- the handler -------------------------------------------------------------------------

// Written for these tests in the family's style; "skip_model_turn" leaves the
// model's turn unopened, as some templates do.
const char* const TEMPLATE = R"TPL({{ bos_token }}
{%- if tools -%}<|turn>system
{%- for t in tools %}
declare:{{ t.function.name }}
{%- endfor %}<turn|>
{% endif -%}
{%- for m in messages -%}
{%- if m.role == 'assistant' -%}<|turn>model
{% for tc in m.tool_calls or [] %}{{ '<|tool_call>call:' }}{{ tc.function.name }}{}<tool_call|>{% endfor %}{{ m.content }}<turn|>
{% else %}<|turn>{{ m.role }}
{{ m.content }}<turn|>
{% endif -%}
{%- endfor -%}
{%- if add_generation_prompt and not skip_model_turn -%}<|turn>model
{% endif -%})TPL";

// f has a typed dictionary with one required key, while g declares no properties and takes the
// generic one. The name h is left undeclared for the failing cases.
const char* const TOOLS = R"([
    {"type":"function","function":{"name":"f","parameters":{"type":"object",
        "properties":{"a":{"type":"integer"}},"required":["a"]}}},
    {"type":"function","function":{"name":"g","parameters":{"type":"object"}}}
])";

chat_template_params base_inputs() {
    // The starting point is one user message, no tools, automatic tool choice, single calls and
    // automatic reasoning; tests then change the fields they need.
    return chattest::request(nullptr, CHAT_TOOL_CHOICE_AUTO, false, COMMON_REASONING_FORMAT_AUTO,
                             R"([{"role":"user","content":"hi"}])");
}

TEST(ChatFormatGemma4, DetectionPromptAndFields) {
    // Only this test sets a start text, so the exact prompt comparisons also show that it is
    // written once.
    const common_chat_template tmpl(TEMPLATE, "<bos>", "");
    chattest::expect_detected(tmpl, common_chat_params_init_gemma4);

    chat_template_params in = base_inputs();
    common_chat_params p = common_chat_params_init_gemma4(tmpl, in);
    EXPECT_EQ(chat_parts_join(p.prompt), "<bos><|turn>user\nhi<turn|>\n<|turn>model\n");
    EXPECT_EQ(p.generation_prompt, "<|turn>model\n");
    EXPECT_EQ(p.format, COMMON_CHAT_FORMAT_GEMMA4);
    EXPECT_TRUE(p.supports_reasoning);
    EXPECT_EQ(p.reasoning_start, "<|channel>thought");
    // A call may follow the thinking directly, so the opening call marker ends the reasoning as
    // well as the closing channel marker.
    EXPECT_EQ(p.reasoning_ends, (std::vector<std::string>{"<channel|>", "<|tool_call>"}));
    EXPECT_EQ(p.preserved_tokens,
              (std::vector<std::string>{"<|channel>", "<channel|>", "<|tool_call>", "<tool_call|>", "<|turn>"}));
    ASSERT_EQ(p.turn_markers.size(), 2u);
    EXPECT_EQ(p.turn_markers[0].kind, CHAT_TURN_USER);
    EXPECT_EQ(p.turn_markers[0].text, "<|turn>user");
    EXPECT_EQ(p.turn_markers[1].kind, CHAT_TURN_ASSISTANT);
    EXPECT_EQ(p.turn_markers[1].text, "<|turn>model");
    // No tools and no schema leave nothing to constrain.
    EXPECT_TRUE(p.grammar.empty());

    // the model's turn is opened when the template left it closed
    in.extra_context = J(R"({"skip_model_turn":true})");
    p = common_chat_params_init_gemma4(tmpl, in);
    EXPECT_EQ(chat_parts_join(p.prompt), "<bos><|turn>user\nhi<turn|>\n<|turn>model\n");
    EXPECT_EQ(p.generation_prompt, "<|turn>model\n");
    // The opening added by the handler becomes the last prompt part and is marked as not being
    // input.
    EXPECT_FALSE(p.prompt.back().is_input);

    // continuing the final message
    in.extra_context = common_json();
    // The template opens the turn itself again, since the extra variable was cleared above.
    chattest::prefill(in, "hmm", "ans");
    p = common_chat_params_init_gemma4(tmpl, in);
    // The thought is left open for the model to continue, and "ans" is held back until mode 3
    // closes the channel and adds it.
    EXPECT_EQ(p.generation_prompt, "<|turn>model\n<|channel>thought\nhmm");
    EXPECT_EQ(chat_parts_join(p.prompt), "<bos><|turn>user\nhi<turn|>\n<|turn>model\n<|channel>thought\nhmm");
    in.prefill_mode = 3;
    p = common_chat_params_init_gemma4(tmpl, in);
    EXPECT_EQ(p.generation_prompt, "<|turn>model\n<|channel>thought\nhmm<channel|>ans");
}

// Takes the parser alone, not the whole record. The expected fields after the flag are reasoning
// first and then content, the reverse of the tables for the other formats.
void check_replies(const common_peg_arena& parser, const std::vector<chattest::reply_case>& cases) {
    chattest::expect_replies(parser, cases, {"", true, true});
}

TEST(ChatFormatGemma4, RepliesWithoutTools) {
    const common_chat_template tmpl(TEMPLATE, "", "");
    chat_template_params in = base_inputs();
    common_chat_params p = common_chat_params_init_gemma4(tmpl, in);
    // The marker that opens the model's turn is optional in a reply, and no part of it or of the
    // channel markers reaches the content.
    check_replies(p.parser, {
        {"Hello there.", true, "", "Hello there.", {}},
        {"<|turn>model\nHello", true, "", "Hello", {}},
        {"<|channel>thought\nlet me see<channel|>The answer.", true, "let me see", "The answer.", {}},
        {"<|channel><|channel>thought ok<channel|>x", true, "ok", "x", {}},  // a stray channel open
    });
    // With reasoning extraction off the channel is not taken apart, so the markers and the thought
    // stay in the content as written.
    in.reasoning_format = COMMON_REASONING_FORMAT_NONE;
    p = common_chat_params_init_gemma4(tmpl, in);
    check_replies(p.parser, {
        {"<|channel>thought\nlet me see<channel|>The answer.", true, "", "<|channel>thought\nlet me see<channel|>The answer.",
         {}},
    });
}

TEST(ChatFormatGemma4, ToolCalls) {
    const common_chat_template tmpl(TEMPLATE, "", "");
    chat_template_params in = base_inputs();
    in.tools = J(TOOLS);
    const std::string call_f = "<|tool_call>call:f{a:1}<tool_call|>";
    common_chat_params p = common_chat_params_init_gemma4(tmpl, in);
    EXPECT_FALSE(p.grammar.empty());
    // Even with the automatic choice the grammar holds from the start, so it has to allow plain
    // text itself and needs no trigger.
    EXPECT_FALSE(p.grammar_lazy);
    EXPECT_TRUE(p.grammar_triggers.empty());
    // Arguments come back in the model's own syntax, {a:1}, and are not turned into JSON here. The
    // failing cases are a second call, an undeclared tool, a space before the dictionary, a key f
    // does not have, and calls that were cut off.
    check_replies(p.parser, {
        {"Let me check." + call_f, true, "", "Let me check.", {{"f", "{a:1}"}}},
        {"<|channel>thought\nneed f" + call_f, true, "need f", "", {{"f", "{a:1}"}}},
        {"<|tool_call>call:g{x:" + Q + "y" + Q + "}<tool_call|>", true, "", "", {{"g", "{x:" + Q + "y" + Q + "}"}}},
        {"Just text.", true, "", "Just text.", {}},
        {call_f + call_f, false, "", "", {}},  // one call only
        {"<|tool_call>call:h{}<tool_call|>", false, "", "", {}},
        {"<|tool_call>call:f {a:1}<tool_call|>", false, "", "", {}},
        {"<|tool_call>call:f{b:1}<tool_call|>", false, "", "", {}},
        {"<|tool_call>call:f{a:1}", false, "", "", {}},
        {"<|tool_call>call:f{a:", false, "", "", {}},
    });
    // a call still arriving reads as a partial call
    const chattest::reply r = chattest::parse_reply(p.parser, "x<|tool_call>call:f{a:", true);
    EXPECT_TRUE(r.ok);
    ASSERT_EQ(r.msg.tool_calls.size(), 1u);
    EXPECT_EQ(r.msg.tool_calls[0].name, "f");

    // arguments nested past the parser's limit give its error, not a stack overflow
    std::string deep = "<|tool_call>call:g{k:";
    for (int i = 0; i < 5000; i++) deep += "[";
    EXPECT_THROW(parser_accepts(p.parser, deep), common_peg_recursion_error);

    // The same two calls in a row that failed above are accepted once parallel calls are on.
    in.parallel_tool_calls = true;
    p = common_chat_params_init_gemma4(tmpl, in);
    check_replies(p.parser, {{call_f + "<|tool_call>call:g{}<tool_call|>", true, "", "", {{"f", "{a:1}"}, {"g", "{}"}}}});

    in.parallel_tool_calls = false;
    // A required call may follow a thought but not visible text, so "Text first." fails even
    // though a valid call comes after it.
    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_REQUIRED;
    p = common_chat_params_init_gemma4(tmpl, in);
    check_replies(p.parser, {
        {call_f, true, "", "", {{"f", "{a:1}"}}},
        {"<|channel>thought\nx<channel|>" + call_f, true, "x", "", {{"f", "{a:1}"}}},
        {"Text first." + call_f, false, "", "", {}},
        {"Only text.", false, "", "", {}},
    });

    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_NONE;
    p = common_chat_params_init_gemma4(tmpl, in);
    EXPECT_TRUE(p.grammar.empty());
    // With tool choice none the call markup is ordinary content, returned with its markers. call_f
    // outlives the table, so the pointer taken from it stays valid.
    check_replies(p.parser, {{call_f, true, "", call_f.c_str(), {}}});
}

TEST(ChatFormatGemma4, GrammarAcceptsWhatTheParserAccepts) {
    const common_chat_template tmpl(TEMPLATE, "", "");
    chat_template_params in = base_inputs();
    in.tools = J(TOOLS);
    const std::string call_f = "<|tool_call>call:f{a:1}<tool_call|>";
    // The first flag is for the automatic choice and the second for a required call. They differ
    // only where visible text appears: alone or before a call it passes the first and fails the
    // second. Text after a call fails both, as does f without its required a.
    const std::vector<chattest::choice_case> cases = {
        {call_f, true, true},
        {"<|tool_call>call:f{ a:-2 }<tool_call|>", true, true},
        {"<|tool_call>call:g{x:[1, {y:" + Q + "z" + Q + "}]}<tool_call|>", true, true},
        {"<|channel>thought\nneed it<channel|>" + call_f, true, true},
        {"Some text." + call_f, true, false},
        {"Some text.", true, false},
        {call_f + call_f, false, false},
        {call_f + "after", false, false},
        {"<|tool_call>call:h{}<tool_call|>", false, false},
        {"<|tool_call>call:f{a:1,}<tool_call|>", false, false},
        {"<|tool_call>call:f{a:1}", false, false},
        {"<|tool_call>call:f{}<tool_call|>", false, false},
    };
    // Runs the table for both choices from the same inputs, which is why the tool choice is left
    // unset here.
    chattest::expect_grammar_agrees_by_choice(common_chat_params_init_gemma4, tmpl, in, cases);
}

TEST(ChatFormatGemma4, ResponseSchemaWinsOverTools) {
    const common_chat_template tmpl(TEMPLATE, "", "");
    chat_template_params in = base_inputs();
    in.tools = J(TOOLS);
    // Both tools and a schema are set, and the schema has to decide: the call to f, valid in the
    // tests above, fails below.
    in.json_schema = J(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})");
    const common_chat_params p = common_chat_params_init_gemma4(tmpl, in);
    // The line feeds inside the fence are optional, but both fence markers are needed, and a
    // thought may come first.
    const std::vector<chattest::whole_case> cases = {
        {"```json\n{\"n\": 1}\n```", true},
        {"<|channel>thought\nok<channel|>```json{\"n\":1}```", true},
        {"{\"n\": 1}", false},
        {"```json\n{\"n\": 1}", false},
        {"<|tool_call>call:f{a:1}<tool_call|>", false},
    };
    chattest::expect_grammar_agrees(p, cases);
    // The fenced JSON comes back without its fence and with its spacing untouched.
    const chattest::reply r = chattest::parse_reply(p.parser, cases[1].text);
    EXPECT_EQ(r.msg.reasoning_content, "ok");
    EXPECT_EQ(r.msg.content, "{\"n\":1}");
}

// With the vocabulary's special tokens the markers match only as tokens.
TEST(ChatFormatGemma4, MarkersAreSpecialTokens) {
    const common_chat_template tmpl(TEMPLATE, "", "");
    chat_template_params in = base_inputs();
    in.tools = J(TOOLS);
    // The position decides the token id, 100 plus the index, so the call opener at index 3 is
    // token 103. The grammar check below relies on that number, so reordering this list would
    // break it.
    const std::vector<std::string> specials = {"<|turn>", "<|channel>", "<channel|>", "<|tool_call>", "<tool_call|>", Q};
    for (size_t i = 0; i < specials.size(); i++) {
        // Filled in both directions, from text to id and from id to text, so that the two tables
        // agree.
        in.special_tokens.by_text[specials[i]] = static_cast<int32_t>(100 + i);
        in.special_tokens.by_id[static_cast<int32_t>(100 + i)] = {specials[i], 0};
    }
    const common_chat_params p = common_chat_params_init_gemma4(tmpl, in);
    EXPECT_NE(p.grammar.find("<[103]>"), std::string::npos);  // the call opens on its token

    const std::string text = "hi<|tool_call>call:g{k:" + Q + "v" + Q + "}<tool_call|>";
    // Parses the same text twice, with or without the markers marked as tokens. Returns the number
    // of calls found, or -1 if the parser failed or stopped early, so that a failure is not
    // mistaken for no calls.
    auto aligned = [&](bool as_tokens) {
        common_peg_parse_context ctx(text);
        // one plain token (id 0) a byte; a special token's id on its first byte, -1 on the rest
        ctx.token_alignment.assign(text.size(), 0);
        if (as_tokens) {
            for (size_t i = 0; i < specials.size(); i++) {
                // Finds each occurrence, since the string quote appears twice in the text.
                for (size_t at = text.find(specials[i]); at != std::string::npos;
                     at = text.find(specials[i], at + 1)) {
                    // The fill covers the first byte of the marker too, so the id has to be
                    // written after it.
                    std::fill(ctx.token_alignment.begin() + static_cast<std::ptrdiff_t>(at),
                              ctx.token_alignment.begin() + static_cast<std::ptrdiff_t>(at + specials[i].size()), -1);
                    ctx.token_alignment[at] = static_cast<int32_t>(100 + i);
                }
            }
        }
        const common_peg_parse_result r = p.parser.parse(ctx, 0);
        if (!r.success() || r.end != text.size()) return -1;
        int calls = 0;
        // Each call has one node tagged as the tool's name, so counting those counts the calls.
        ctx.ast.visit(r, [&](const common_peg_ast_node& n) { calls += n.tag == "tool-name"; });
        return calls;
    };
    EXPECT_EQ(aligned(true), 1);
    // A result of 0 and not -1 shows that the text was still read through to its end.
    EXPECT_EQ(aligned(false), 0);  // the same characters typed as plain text are content
}

}  // namespace
