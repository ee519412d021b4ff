// The message-sequence format on special tokens: record and prefill, replies
// through the parser (with markers as text and as single tokens), and the
// whole-reply grammar agreeing with the parser.
#include "chat_format_cases.h"

#include <gtest/gtest.h>

namespace {

using chattest::J;

// In this family's style: each message opens with <|start|>, is addressed
// with " to=", and its body follows <|message|>.
const char* const TEMPLATE =
    "{%- if tools -%}{{ '<|start|>system<|message|>Call tools as <atem:function_calls> blocks. Tools: ' + "
    "(tools | tojson) + '<|eom|>' }}{%- endif -%}"
    "{%- for m in messages -%}"
    "{%- if m.role == 'assistant' -%}"
    "{%- if m.reasoning_content -%}{{ '<|start|>assistant to=self<|message|>' + m.reasoning_content + "
    "'<|eom|>' }}{%- endif -%}"
    "{{ '<|start|>assistant to=user<|message|>' + m.content + '<|eom|>' }}"
    "{%- else -%}{{ '<|start|>' + m.role + '<|message|>' + m.content + '<|eom|>' }}{%- endif -%}"
    "{%- endfor -%}"
    "{%- if add_generation_prompt -%}{{ '<|start|>assistant' }}{%- endif -%}";

const char* const TOOLS = R"([{"type":"function","function":{"name":"get_weather","parameters":{
    "type":"object","properties":{"city":{"type":"string"},"days":{"type":"integer"},
    "unit":{"anyOf":[{"type":"string"},{"type":"number"}]}},"required":["city"]}}},
    {"type":"function","function":{"name":"ping"}}])";

const std::string GEN = "<|start|>assistant";

common_chat_template& tmpl() {
    static common_chat_template t(TEMPLATE, "", "");
    return t;
}

using chattest::request;

std::string call(const std::string& name, const std::string& params) {
    return "<|start|>assistant to=" + name + "<|message|><atem:function_calls>\n<atem:invoke name=\"" + name +
           "\">\n" + params + "</atem:invoke>\n</atem:function_calls>";
}
std::string param(const std::string& name, const std::string& value) {
    return "<atem:parameter name=\"" + name + "\">" + value + "</atem:parameter>\n";
}
const std::string THINK = "<|start|>assistant to=self<|message|>Look it up.<|eom|>";

TEST(ChatFormatMuseGlimmer, RecordAndPrefill) {
    // the template is recognised as this family
    chattest::expect_detected(tmpl(), common_chat_params_init_muse_glimmer);
    chat_template_params in = request(nullptr, 0, true, COMMON_REASONING_FORMAT_NONE);
    common_chat_params p = common_chat_params_init_muse_glimmer(tmpl(), in);
    EXPECT_EQ(chat_parts_join(p.prompt), "<|start|>user<|message|>Weather in Oslo?<|eom|><|start|>assistant");
    EXPECT_EQ(p.generation_prompt, GEN);
    EXPECT_TRUE(p.supports_reasoning);
    EXPECT_TRUE(p.reasoning_start.empty());
    EXPECT_EQ(p.preserved_tokens.size(), 9u);
    EXPECT_EQ(p.preserved_tokens.front(), "<|start|>");
    EXPECT_EQ(p.preserved_tokens.back(), "</atem:function_calls>");
    ASSERT_EQ(p.turn_markers.size(), 4u);
    EXPECT_EQ(p.turn_markers[0].kind, CHAT_TURN_ASSISTANT);
    EXPECT_EQ(p.turn_markers[3].text, "<|start|>tool");
    EXPECT_TRUE(p.grammar.empty());
    // no reasoning, no grammar: everything after the opening is content
    const chattest::reading r = chattest::read(p, GEN + " to=self<|message|>hm<|eom|>");
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.r.msg.content, " to=self<|message|>hm<|eom|>");

    // tools: a grammar over the whole reply, never lazy, no trigger
    p = common_chat_params_init_muse_glimmer(tmpl(), request(TOOLS));
    EXPECT_FALSE(p.grammar.empty());
    EXPECT_FALSE(p.grammar_lazy);
    EXPECT_TRUE(p.grammar_triggers.empty());

    chattest::prefill(in, "So", "It is");
    p = common_chat_params_init_muse_glimmer(tmpl(), in);
    EXPECT_EQ(p.generation_prompt, "<|start|>assistant to=self<|message|>So");
    in.prefill_mode = 3;
    p = common_chat_params_init_muse_glimmer(tmpl(), in);
    EXPECT_EQ(p.generation_prompt,
              "<|start|>assistant to=self<|message|>So<|eom|><|start|>assistant to=user<|message|>It is");
    EXPECT_EQ(chat_parts_join(p.prompt),
              "<|start|>user<|message|>Weather in Oslo?<|eom|>" + p.generation_prompt);
}

TEST(ChatFormatMuseGlimmer, RepliesWithTools) {
    const common_chat_params p = common_chat_params_init_muse_glimmer(tmpl(), request(TOOLS));
    const std::string oslo = param("city", "Oslo");
    chattest::check_replies(
        p, "",
        {
            {GEN + " to=user<|message|>Sunny.", true, "Sunny."},
            {GEN + "<|message|>Sunny.", true, "Sunny."},
            {THINK + GEN + " to=user<|message|>Sunny.", true, "Sunny.", "Look it up."},
            {call("get_weather", oslo), true, "", "", {{"get_weather", R"({"city":"Oslo"})"}}},
            // parameters in any order, repeated, typed by their schema; a string-or-number is raw text
            {THINK + call("get_weather", param("days", "3") + param("unit", "12") + oslo), true, "", "Look it up.",
             {{"get_weather", R"({"days":3,"unit":"12","city":"Oslo"})"}}},
            {call("ping", "") + "<|eom|>" + call("get_weather", oslo), true, "", "",
             {{"ping", ""}, {"get_weather", R"({"city":"Oslo"})"}}},
            {GEN + " to=user<|message|>Checking.<|eom|>" + call("ping", ""), true, "Checking.", "", {{"ping", ""}}},
            // malformed: a non-integer for an integer, an unknown parameter or tool, an unclosed block
            {call("get_weather", param("days", "three")), false},
            {call("get_weather", param("town", "Oslo")), false},
            {call("nope", ""), false},
            {"<|start|>assistant to=ping<|message|><atem:function_calls>\n<atem:invoke name=\"ping\">\n", false},
        });
}

TEST(ChatFormatMuseGlimmer, RequiredSingleAndSchema) {
    common_chat_params p =
        common_chat_params_init_muse_glimmer(tmpl(), request(TOOLS, CHAT_TOOL_CHOICE_REQUIRED, false));
    chattest::check_replies(p, "",
                             {
                                 {GEN + " to=user<|message|>Sunny.", false},
                                 {THINK + call("ping", ""), true, "", "Look it up.", {{"ping", ""}}},
                                 {call("ping", "") + "<|eom|>" + call("ping", ""), false},
                             });

    // a schema answers with one JSON value, fenced or not; tools are then ignored
    chat_template_params in = request(TOOLS, CHAT_TOOL_CHOICE_AUTO, true, COMMON_REASONING_FORMAT_NONE);
    in.json_schema = J(R"({"type":"object","properties":{"t":{"type":"integer"}},"required":["t"]})");
    p = common_chat_params_init_muse_glimmer(tmpl(), in);
    chattest::check_replies(p, "",
                             {
                                 {GEN + "<|message|>{\"t\": 3}", true, "{\"t\": 3}"},
                                 {GEN + " to=user<|message|>```json\n{\"t\": 3}\n```", true, "{\"t\": 3}"},
                                 // thinking kept as content when reasoning is not extracted
                                 {THINK + GEN + "<|message|>{\"t\":1}", true, "Look it up.{\"t\":1}"},
                                 {GEN + "<|message|>{\"t\": 3,}", false},
                                 {call("ping", ""), false},
                             });
    // the parser reads any JSON value there; the grammar holds it to the schema
    EXPECT_FALSE(grammar_engine(p.grammar).accepts(GEN + "<|message|>{\"t\": \"x\"}"));
}

TEST(ChatFormatMuseGlimmer, MarkersAsSpecialTokens) {
    chat_template_params in = request(TOOLS);
    const common_peg_special_tokens table = chattest::special_tokens({"<|start|>", "<|message|>", "<|eom|>"});
    in.special_tokens = table;
    const common_chat_params p = common_chat_params_init_muse_glimmer(tmpl(), in);
    const std::string reply = THINK + call("get_weather", param("city", "Oslo <|eom|> text"));
    const chattest::reading tok = chattest::read(p, reply, false, &table);
    ASSERT_TRUE(tok.complete);
    EXPECT_EQ(tok.r.msg.reasoning_content, "Look it up.");
    ASSERT_EQ(tok.r.msg.tool_calls.size(), 1u);
    EXPECT_TRUE(chattest::same_json(tok.r.msg.tool_calls[0].arguments, R"({"city":"Oslo <|eom|> text"})"));
    // the same markers typed as plain text are not the tokens
    EXPECT_FALSE(chattest::read(p, reply).r.ok);
    // a partial call reads as far as it goes
    const chattest::reading part =
        chattest::read(p, THINK + "<|start|>assistant to=get_weather<|message|><atem:function_calls>", true, &table);
    EXPECT_TRUE(part.r.ok);
    EXPECT_EQ(part.r.msg.reasoning_content, "Look it up.");
}

}  // namespace

namespace {

TEST(ChatFormatMuseGlimmer, StreamedReply) {
    const common_peg_special_tokens table = chattest::special_tokens({"<|start|>", "<|message|>", "<|eom|>"});
    for (bool with_table : {false, true}) {
        chat_template_params in = request(TOOLS);
        if (with_table) in.special_tokens = table;
        const common_chat_params p = common_chat_params_init_muse_glimmer(tmpl(), in);
        chattest::check_prefixes(p,
                                  THINK + GEN + " to=user<|message|>Checking.<|eom|>" +
                                      call("get_weather", param("days", "3") + param("city", "Oslo")),
                                  with_table ? &table : nullptr);
    }
}

}  // namespace
