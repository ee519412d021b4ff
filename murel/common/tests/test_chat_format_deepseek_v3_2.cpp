// The DSML tag-markup format in its three dialects: markup texts, template
// variables, tool-result order, tools from system messages, prefill, replies
// through the parser and the grammar agreeing with it.
#include "chat_format_cases.h"

#include <gtest/gtest.h>

namespace {

using chattest::J;

// The marker strings below are built from this one. Globals in one source file are constructed
// from top to bottom, so it must stay above them.
const std::string BAR = "\xEF\xBD\x9C";
const std::string DSML = BAR + "DSML" + BAR;
const std::string ASSISTANT = "<" + BAR + "Assistant" + BAR + ">";
const std::string USER = "<" + BAR + "User" + BAR + ">";

// The values index DIALECTS, so a dialect added here needs its entry at the same position there.
enum { V3_2, V4, V4_1 };

// sep goes between the DSML marker and the tag name. It applies to the inner tags as well as to
// word, because tag() uses it too.
struct dialect_texts {
    std::string word, sep;
};
const dialect_texts DIALECTS[] = {{"function_calls", ""}, {"tool_calls", ""}, {"calls", " "}};

// For V4 the block opens with tool_calls directly after the marker; for V4_1 a space comes first
// and then calls.
std::string open_of(int d) { return "<" + DSML + DIALECTS[d].sep + DIALECTS[d].word + ">"; }
std::string close_of(int d) { return "</" + DSML + DIALECTS[d].sep + DIALECTS[d].word + ">"; }
// Returns the name without angle brackets, so the caller adds the bracket, the slash and any
// attributes.
std::string tag(int d, const std::string& t) { return DSML + DIALECTS[d].sep + t; }

// A template in the family's style for one dialect.
std::string template_text(int d) {
    // Each variable the handler may pass leaves a bracketed mark, such as [effort low], in a fixed
    // order: format, effort, tools, then the messages. A test can therefore tell from position 0
    // whether a variable arrived. The doubled backslashes leave an escape for the template engine
    // to turn into a line feed. The generation prompt ends with an opening or a closing think tag,
    // depending on enable_thinking.
    return "{%- set dsml_token = '" + DSML + "' -%}"
           "{%- if response_format -%}{{ '[format ' + (response_format | tojson) + ']' }}{%- endif -%}"
           "{%- if reasoning_effort -%}{{ '[effort ' + reasoning_effort + ']' }}{%- endif -%}"
           "{%- if tools -%}{{ '[tools ' + (tools | tojson) + ']' }}{%- endif -%}"
           "{%- for m in messages -%}"
           "{%- if m.role == 'system' -%}{{ m.content }}{%- if m.tools -%}{{ '[system tools]' }}{%- endif -%}"
           "{%- elif m.role == 'user' -%}{{ '" + USER + "' + m.content }}"
           "{%- elif m.role == 'tool' -%}{{ '[result ' + m.tool_call_id + ']' + m.content }}"
           "{%- else -%}{{ '" + ASSISTANT + "</think>' }}{%- if m.content -%}{{ m.content }}{%- endif -%}"
           "{%- if m.tool_calls -%}{{ '\\n\\n" + open_of(d) + "' }}{%- for c in m.tool_calls -%}"
           "{{ '\\n<" + tag(d, "invoke") + " name=\"' + c.function.name + '\">\\n</" + tag(d, "invoke") + ">' }}"
           "{%- endfor -%}{{ '\\n" + close_of(d) + "' }}{%- endif -%}{{ '<end>' }}"
           "{%- endif -%}"
           "{%- endfor -%}"
           "{%- if add_generation_prompt -%}{{ '" + ASSISTANT + "' }}"
           "{%- if enable_thinking -%}{{ '<think>' }}{%- else -%}{{ '</think>' }}{%- endif -%}{%- endif -%}";
}

// The templates are function statics, built on the first call and then shared by the tests here,
// so a test must not change one through the returned reference. A value other than V3_2 or V4
// gives the V4_1 template.
common_chat_template& tmpl(int d) {
    static common_chat_template t0(template_text(V3_2), "", "");
    static common_chat_template t1(template_text(V4), "", "");
    static common_chat_template t2(template_text(V4_1), "", "");
    return d == V3_2 ? t0 : d == V4 ? t1 : t2;
}

// city and days are required, unit and detail optional, and ping declares no parameters. The types
// cover a plain string, an integer, a string-or-number union and a boolean, so the reply tables
// can use both raw and JSON values.
const char* const TOOLS = R"([{"type":"function","function":{"name":"get_weather","parameters":{
    "type":"object","properties":{"city":{"type":"string"},"days":{"type":"integer"},
    "unit":{"type":["string","number"]},"detail":{"type":"boolean"}},"required":["city","days"]}}},
    {"type":"function","function":{"name":"ping"}}])";

using chattest::request;

TEST(ChatFormatDeepseekV32, DialectsAndRecord) {
    for (int d : {V3_2, V4, V4_1}) {
        chattest::expect_detected(tmpl(d), common_chat_params_init_deepseek_v3_2);
        // No tool choice is given, so these checks describe the default: tools are offered, but
        // the model may also answer in plain text.
        const common_chat_params p = common_chat_params_init_deepseek_v3_2(tmpl(d), request(TOOLS));
        EXPECT_EQ(p.generation_prompt, ASSISTANT + "<think>") << d;
        EXPECT_EQ(p.reasoning_start, "<think>");
        // The block's opening tag ends the reasoning as well, because a model may go from thinking
        // into a call without closing the think tag.
        EXPECT_EQ(p.reasoning_ends, (std::vector<std::string>{"</think>", open_of(d)}));
        EXPECT_EQ(p.preserved_tokens, (std::vector<std::string>{DSML, "<think>", "</think>"}));
        ASSERT_EQ(p.turn_markers.size(), 2u);
        EXPECT_EQ(p.turn_markers[0].text, ASSISTANT);
        EXPECT_EQ(p.turn_markers[1].text, USER);
        // A lazy grammar leaves plain text free and takes hold at its trigger, the opening tag of
        // the dialect's own block.
        EXPECT_TRUE(p.grammar_lazy);
        ASSERT_EQ(p.grammar_triggers.size(), 1u);
        EXPECT_EQ(p.grammar_triggers[0].value, open_of(d));
        EXPECT_EQ(p.grammar_triggers[0].type, 1);
    }
    // Spelled out by hand, since the other expectations use open_of() themselves and would not
    // notice a lost space.
    EXPECT_EQ(open_of(V4_1), "<" + DSML + " calls>");
    // a V3.2 source that also holds the V4.1 block is V3.2
    common_chat_template both(template_text(V3_2) + "{#" + open_of(V4_1) + "#}", "", "");
    // The second block sits in a template comment and is never rendered, so the choice of dialect
    // has to come from the template's source text.
    EXPECT_EQ(common_chat_params_init_deepseek_v3_2(both, request(TOOLS)).grammar_triggers[0].value, open_of(V3_2));

    // With tool choice none the markup has no meaning: there is no grammar, and even an opening
    // tag without its end still reads as a complete reply.
    const common_chat_params none = common_chat_params_init_deepseek_v3_2(tmpl(V4), request(TOOLS, CHAT_TOOL_CHOICE_NONE));
    EXPECT_TRUE(none.grammar.empty());
    EXPECT_TRUE(none.grammar_triggers.empty());
    EXPECT_TRUE(chattest::read(none, ASSISTANT + "<think>a</think>b" + open_of(V4)).complete);
    // A required call cannot wait for a trigger, since a reply without the opening tag would then
    // go unconstrained.
    const common_chat_params req =
        common_chat_params_init_deepseek_v3_2(tmpl(V4), request(TOOLS, CHAT_TOOL_CHOICE_REQUIRED));
    EXPECT_FALSE(req.grammar_lazy);
}

TEST(ChatFormatDeepseekV32, TemplateVariables) {
    struct Case {
        int d;
        // Pasted as it stands into an object below, so strings bring their own quotes and 3 stays
        // a number.
        const char* effort;  // JSON
        const char* seen;    // what the template writes, or "" for nothing
    };
    // Only V4_1 translates the names: minimal becomes low, xhigh becomes max, and medium is left
    // out altogether. V4 and V3_2 pass the caller's word through unchanged, and a number passes
    // through even in V4_1.
    const Case cases[] = {
        {V4_1, "\"minimal\"", "[effort low]"}, {V4_1, "\"xhigh\"", "[effort max]"}, {V4_1, "\"medium\"", ""},
        {V4_1, "\"high\"", "[effort high]"},   {V4, "\"minimal\"", "[effort minimal]"},
        {V3_2, "\"xhigh\"", "[effort xhigh]"}, {V4_1, "3", "[effort 3]"},
    };
    for (const Case& c : cases) {
        chat_template_params in = request(nullptr);
        in.extra_context = J(std::string("{\"reasoning_effort\":") + c.effort + "}");
        const std::string prompt = chat_parts_join(common_chat_params_init_deepseek_v3_2(tmpl(c.d), in).prompt);
        // Position 0 is exact here: with no schema and no tools, the effort mark is the first
        // thing the template can write.
        if (*c.seen) {
            EXPECT_EQ(prompt.find(c.seen), 0u) << c.d << " " << c.effort << ": " << prompt;
        } else {
            EXPECT_EQ(prompt.find("[effort"), std::string::npos) << c.d << " " << c.effort;
        }
    }
    for (int d : {V3_2, V4, V4_1}) {
        chat_template_params in = request(nullptr);
        in.json_schema = J(R"({"type":"object"})");
        const std::string prompt = chat_parts_join(common_chat_params_init_deepseek_v3_2(tmpl(d), in).prompt);
        // Compares two truth values: V4 and V4_1 hand the schema to the template as
        // response_format, while V3_2 must not.
        EXPECT_EQ(prompt.find("[format {") == 0, d != V3_2) << d << ": " << prompt;
    }
}

TEST(ChatFormatDeepseekV32, ToolResultOrder) {
    // The calls are made in the order a, b, c, but the results arrive as c, x, a, b with a user
    // message after the first. No call has the id x.
    const char* const conversation = R"([
        {"role":"user","content":"q"},
        {"role":"assistant","tool_calls":[
            {"id":"a","type":"function","function":{"name":"f","arguments":"{}"}},
            {"id":"b","type":"function","function":{"name":"f","arguments":"{}"}},
            {"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},
        {"role":"tool","tool_call_id":"c","content":"3"},
        {"role":"user","content":"u"},
        {"role":"tool","tool_call_id":"x","content":"?"},
        {"role":"tool","tool_call_id":"a","content":"1"},
        {"role":"tool","tool_call_id":"b","content":"2"}])";
    chat_template_params in = request(nullptr);
    in.messages = J(conversation);
    // V4 sorts the results by the position of their call and puts them back into the slots that
    // held results. The ranks of c, x, a, b are 2, 0, 0, 1, so a stable sort gives x, a, b, c, and
    // the user message keeps its second place among them.
    const std::string v4 = chat_parts_join(common_chat_params_init_deepseek_v3_2(tmpl(V4), in).prompt);
    // an unknown id sorts with the first call, keeping its place before it; the user message stays
    EXPECT_NE(v4.find("[result x]?" + USER + "u[result a]1[result b]2[result c]3"), std::string::npos) << v4;
    // V3_2 does not sort, so the results come out as they were sent.
    const std::string v3 = chat_parts_join(common_chat_params_init_deepseek_v3_2(tmpl(V3_2), in).prompt);
    EXPECT_NE(v3.find("[result c]3" + USER + "u[result x]?[result a]1[result b]2"), std::string::npos) << v3;

    // one result, or calls without ids: untouched
    in.messages = J(R"([{"role":"assistant","tool_calls":[{"type":"function","function":{"name":"f","arguments":"{}"}}]},
        {"role":"tool","tool_call_id":"b","content":"2"},{"role":"tool","tool_call_id":"a","content":"1"}])");
    // V4 is used because it is the dialect that sorted above. Without an id on the call there is
    // nothing to rank by, and b stays ahead of a.
    EXPECT_NE(chat_parts_join(common_chat_params_init_deepseek_v3_2(tmpl(V4), in).prompt)
                  .find("[result b]2[result a]1"),
              std::string::npos);
}

TEST(ChatFormatDeepseekV32, ToolsFromSystemMessages) {
    // The request itself has no tools; the only declarations are those inside the system message.
    chat_template_params in = request(nullptr);
    in.messages = J(std::string(R"([{"role":"system","content":"sys","tools":)") + TOOLS +
                    R"(},{"role":"user","content":"q"}])");
    const common_chat_params p = common_chat_params_init_deepseek_v3_2(tmpl(V4_1), in);
    const std::string prompt = chat_parts_join(p.prompt);
    // Had the handler passed these tools on as the tools variable, the template would have written
    // its tools mark ahead of the system text.
    EXPECT_EQ(prompt.find("sys[system tools]"), 0u);  // no tools argument rendered
    // The declarations still count for the grammar and the parser, so the ping call below is read
    // as a call.
    EXPECT_FALSE(p.grammar.empty());
    const std::string call = open_of(V4_1) + "\n<" + tag(V4_1, "invoke") + " name=\"ping\">\n</" + tag(V4_1, "invoke") +
                             ">\n" + close_of(V4_1);
    EXPECT_EQ(chattest::read(p, ASSISTANT + "<think>hm</think>" + call).r.msg.tool_calls.size(), 1u);
    // V4 takes no tools from there
    EXPECT_TRUE(common_chat_params_init_deepseek_v3_2(tmpl(V4), in).grammar.empty());
}

TEST(ChatFormatDeepseekV32, Prefill) {
    struct Case {
        int d;
        int32_t mode;
        const char* reasoning;
        std::string expect;
    };
    // Mode 2 stops after the reasoning, so the content is held back; mode 3 goes on to the
    // content. Without reasoning, V4 writes just the closing think tag, while V3_2 writes an empty
    // pair. With reasoning, mode 2 leaves the block open for the model to continue, and mode 3
    // closes it before the content.
    const Case cases[] = {
        {V4, 3, "", ASSISTANT + "</think>It"},
        {V4, 2, "", ASSISTANT + "</think>"},
        {V3_2, 3, "", ASSISTANT + "<think></think>It"},
        {V4_1, 2, "Hm", ASSISTANT + "<think>Hm"},
        {V4_1, 3, "Hm", ASSISTANT + "<think>Hm</think>It"},
    };
    for (const Case& c : cases) {
        chat_template_params in = request(nullptr);
        // The template must not open the assistant's turn, because the handler appends the opening
        // together with the prefill.
        in.add_generation_prompt = false;
        in.prefill_mode = c.mode;
        in.prefill_message.role = "assistant";
        in.prefill_message.content = "It";
        in.prefill_message.reasoning_content = c.reasoning;
        const common_chat_params p = common_chat_params_init_deepseek_v3_2(tmpl(c.d), in);
        EXPECT_EQ(p.generation_prompt, c.expect) << c.d << " " << c.mode;
        // What was prefilled has to end the prompt and also be the generation prompt, so that the
        // parser later sees the turn from its start.
        EXPECT_EQ(chat_parts_join(p.prompt), USER + "Weather in Oslo?" + c.expect);
    }
}

// Builds well-formed markup for one dialect, from the inside out: param, then invoke, then block.
struct dsml {
    int d;
    // params is empty or a run of param() results. Each of those ends in a line feed, which puts
    // the closing tag on its own line.
    std::string invoke(const std::string& name, const std::string& params) const {
        return "<" + tag(d, "invoke") + " name=\"" + name + "\">\n" + params + "</" + tag(d, "invoke") + ">";
    }
    // raw marks the value as literal text with string="true"; otherwise the value is read as JSON.
    // The city Oslo is raw, while days is the JSON number 2.
    std::string param(const std::string& name, bool raw, const std::string& value) const {
        return "<" + tag(d, "parameter") + " name=\"" + name + "\" string=\"" + (raw ? "true" : "false") + "\">" + value +
               "</" + tag(d, "parameter") + ">\n";
    }
    // body carries no final line feed, and several invokes are joined with one by the caller.
    std::string block(const std::string& body) const { return open_of(d) + "\n" + body + "\n" + close_of(d); }
};

TEST(ChatFormatDeepseekV32, RepliesAuto) {
    for (int d : {V3_2, V4_1}) {
        const dsml m{d};
        const common_chat_params p = common_chat_params_init_deepseek_v3_2(tmpl(d), request(TOOLS));
        // Both texts are reused in several cases, and city must come before days, the order in
        // which they are required.
        const std::string city = m.param("city", true, "Oslo"), days = m.param("days", false, "2");
        const std::string weather = R"({"city":"Oslo","days":2})";
        // The expected fields after the flag are content, reasoning and calls. The line feeds
        // between text and block do not belong to the content. A call to ping has empty arguments,
        // not an empty object. In the repeated case detail is first true and then false, and the
        // later value is the one kept.
        chattest::check_replies(
            p, ASSISTANT + "<think>",
            {
                {"Hm.</think>Sunny.", true, "Sunny.", "Hm."},
                {"Hm.</think>Let me look.\n\n" + m.block(m.invoke("get_weather", city + days)), true, "Let me look.",
                 "Hm.", {{"get_weather", weather}}},
                // straight from the thinking into the calls
                {"Hm." + m.block(m.invoke("ping", "")), true, "", "Hm.", {{"ping", ""}}},
                // optional parameters in any order, repeated; string-or-number is raw text
                {"</think>" + m.block(m.invoke("get_weather", city + days + m.param("detail", false, "true") +
                                                                  m.param("unit", true, "C") +
                                                                  m.param("detail", false, "false")) +
                                      "\n" + m.invoke("ping", "")),
                 true, "", "", {{"get_weather", R"({"city":"Oslo","days":2,"detail":false,"unit":"C"})"}, {"ping", ""}}},
                // required ones out of order or missing, wrong attribute, bad JSON, unclosed block
                {"</think>" + m.block(m.invoke("get_weather", days + city)), false},
                {"</think>" + m.block(m.invoke("get_weather", city)), false},
                {"</think>" + m.block(m.invoke("get_weather", m.param("city", false, "\"Oslo\"") + days)), false},
                {"</think>" + m.block(m.invoke("get_weather", city + m.param("days", false, "two"))), false},
                {"</think>" + open_of(d) + "\n" + m.invoke("ping", ""), false},
                {"</think>" + m.block(m.invoke("nope", "")), false},
            });
    }
}

TEST(ChatFormatDeepseekV32, RepliesRequiredSingleSchemaAndNoThinking) {
    const dsml m{V4};
    // The last argument turns parallel calls off, so the reply needs exactly one call: plain text
    // and a second ping both fail.
    common_chat_params p =
        common_chat_params_init_deepseek_v3_2(tmpl(V4), request(TOOLS, CHAT_TOOL_CHOICE_REQUIRED, false));
    const std::string ping = m.invoke("ping", "");
    chattest::check_replies(p, ASSISTANT + "<think>",
                             {
                                 {"Hm.</think>Sunny.", false},
                                 {"Hm.</think>" + m.block(ping), true, "", "Hm.", {{"ping", ""}}},
                                 {"Hm.</think>" + m.block(ping + "\n" + ping), false},
                             });

    // a schema wins over tools: one fenced JSON value
    chat_template_params in = request(TOOLS);
    in.json_schema = J(R"({"type":"object","properties":{"t":{"type":"integer"}},"required":["t"]})");
    p = common_chat_params_init_deepseek_v3_2(tmpl(V3_2), in);
    // The whole reply is bound to the schema, so the grammar has to apply from the start even
    // though the tool choice was left at its default.
    EXPECT_FALSE(p.grammar_lazy);
    // The fence is required but is not part of the content, and reasoning may still come first.
    // JSON without a fence fails, as does a block of calls.
    chattest::check_replies(p, ASSISTANT + "<think>",
                             {
                                 {"Hm.</think>```json\n{\"t\": 1}\n```", true, "{\"t\": 1}", "Hm."},
                                 {"Hm.</think>{\"t\": 1}", false},
                                 {"Hm.</think>" + m.block(ping), false},
                             });

    // thinking switched off: a V4 reply may open with a lone "</think>"; V3.2 skips a whole block untagged
    in = request(nullptr);
    in.enable_thinking = false;
    p = common_chat_params_init_deepseek_v3_2(tmpl(V4), in);
    EXPECT_EQ(p.generation_prompt, ASSISTANT + "</think>");
    // The text read starts with the generation prompt, so the closing tag here is the one the
    // prompt already wrote.
    chattest::reply r = chattest::read(p, ASSISTANT + "</think>Sunny.").r;
    EXPECT_EQ(r.msg.content, "Sunny.");
    r = chattest::read(common_chat_params_init_deepseek_v3_2(tmpl(V3_2), in), ASSISTANT + "<think>x</think>Sunny.").r;
    EXPECT_EQ(r.msg.content, "Sunny.");
    // The skipped block is dropped entirely: its x appears neither in the content nor in the
    // reasoning.
    EXPECT_TRUE(r.msg.reasoning_content.empty());
}

TEST(ChatFormatDeepseekV32, PartialAndBrokenEntries) {
    const common_chat_params p = common_chat_params_init_deepseek_v3_2(tmpl(V4), request(TOOLS));
    // The final true reads the text as still arriving. It stops in the middle of the city value,
    // with the parameter, the invoke and the block all unclosed.
    const chattest::reading r = chattest::read(
        p, ASSISTANT + "<think>Hm.</think>" + open_of(V4) + "\n<" + tag(V4, "invoke") + " name=\"get_weather\">\n" +
               "<" + tag(V4, "parameter") + " name=\"city\" string=\"true\">Os",
        true);
    EXPECT_TRUE(r.r.ok);
    // The call is reported once its name is known, before its arguments are complete.
    ASSERT_EQ(r.r.msg.tool_calls.size(), 1u);
    EXPECT_EQ(r.r.msg.tool_calls[0].name, "get_weather");
    // A function entry without a name is an error in the request and throws, unlike an entry of
    // another type.
    EXPECT_THROW(common_chat_params_init_deepseek_v3_2(tmpl(V4), request(R"([{"type":"function","function":{}}])")),
                 common_json_error);
    // entries that are not functions are skipped
    EXPECT_TRUE(common_chat_params_init_deepseek_v3_2(tmpl(V4), request(R"([{"type":"code"}])")).grammar_lazy);
}

}  // namespace

namespace {

TEST(ChatFormatDeepseekV32, StreamedReply) {
    const dsml m{V4};
    const common_chat_params p = common_chat_params_init_deepseek_v3_2(tmpl(V4), request(TOOLS));
    // This reply goes through reasoning, text and two calls, with a raw string, a JSON number and
    // the string-or-number parameter among the arguments.
    chattest::check_prefixes(
        p, ASSISTANT + "<think>Hm.</think>Let me look.\n\n" +
               m.block(m.invoke("get_weather", m.param("city", true, "Oslo") + m.param("days", false, "2") +
                                                   m.param("unit", true, "C")) +
                       "\n" + m.invoke("ping", "")));
    // the early call, straight from the thinking
    chattest::check_prefixes(p, ASSISTANT + "<think>Hm." + m.block(m.invoke("ping", "")));
}

}  // namespace
