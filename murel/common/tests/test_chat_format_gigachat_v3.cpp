// The role-separator format: prompt and prefill, the reply parser over a
// table of replies, and its grammar agreeing with it.
#include "chat_format_cases.h"

#include <gtest/gtest.h>

namespace {

using chattest::J;

// Every message renders as role, separator, body and end marker, and an assistant message renders
// just its first tool call, in a "function call" message of its own after the text. The doubled
// backslashes leave \n for the template engine to turn into a newline inside its own string
// literals, so the output holds the real newlines that START and CALL spell out.
const char* const TEMPLATE =
    "{%- if tools -%}{{ 'system<|role_sep|>\\nTools: ' + (tools | tojson) + '<|message_sep|>\\n\\n' }}{%- endif -%}"
    "{%- for m in messages -%}"
    "{%- if m.role == 'assistant' and m.tool_calls -%}"
    "{{ 'assistant<|role_sep|>\\n' + (m.content or '') + '<|message_sep|>\\n\\nfunction call<|role_sep|>\\n' + "
    "(m.tool_calls[0].function | tojson) + '<|message_sep|>\\n\\n' }}"
    "{%- elif m.role == 'tool' -%}{{ 'function result<|role_sep|>\\n' + m.content + '<|message_sep|>\\n\\n' }}"
    "{%- else -%}{{ m.role + '<|role_sep|>\\n' + m.content + '<|message_sep|>\\n\\n' }}{%- endif -%}"
    "{%- endfor -%}"
    "{%- if add_generation_prompt -%}{{ 'assistant<|role_sep|>\\n' }}{%- endif -%}";

const char* const TOOLS = chattest::WEATHER_DAYS_PING_TOOLS;

// Must match byte for byte what the template writes for add_generation_prompt, since the prompt's
// tail is compared with it. Replies are parsed with it in front, because the parser reads the
// generation prompt as well as the generated text.
const std::string START = "assistant<|role_sep|>\n";
// Closes the text message and opens the call message in one go, so the text before a call needs no
// end marker of its own. It is a std::string so that it can be joined to raw literals with +.
const std::string CALL = "<|message_sep|>\n\nfunction call<|role_sep|>\n";

// Built on the first call and then shared by all the tests here, so the template is parsed once
// and no test may depend on changing it.
common_chat_template& tmpl() {
    static common_chat_template t(TEMPLATE, "", "");
    return t;
}

using chattest::request;

TEST(ChatFormatGigaChatV3, PromptAndRecord) {
    // the template is recognised as this family
    chattest::expect_detected(tmpl(), common_chat_params_init_gigachat_v3);
    const common_chat_params p = common_chat_params_init_gigachat_v3(tmpl(), request(TOOLS));
    const std::string prompt = chat_parts_join(p.prompt);
    EXPECT_NE(prompt.find("user<|role_sep|>\nWeather in Oslo?<|message_sep|>\n\n"), std::string::npos);
    // If the prompt were shorter than START the unsigned subtraction would wrap and substr would
    // throw, so the test fails rather than comparing the wrong text.
    EXPECT_EQ(prompt.substr(prompt.size() - START.size()), START);
    EXPECT_EQ(p.generation_prompt, START);
    EXPECT_EQ(p.format, COMMON_CHAT_FORMAT_PEG);
    EXPECT_FALSE(p.supports_reasoning);
    EXPECT_EQ(p.preserved_tokens, (std::vector<std::string>{"<|message_sep|>\n\n", "<|role_sep|>\n"}));
    EXPECT_TRUE(p.grammar_lazy);
    // ASSERT, not EXPECT, because the lines below index element 0.
    ASSERT_EQ(p.grammar_triggers.size(), 1u);
    EXPECT_EQ(p.grammar_triggers[0].type, 1);
    // The trigger is the whole of CALL, so text such as "Sure" stays unconstrained and the grammar
    // takes over only once the call header has been written.
    EXPECT_EQ(p.grammar_triggers[0].value, CALL);
    EXPECT_EQ(p.grammar_triggers[0].token, -1);

    // required: not lazy, trigger kept; none and no tools: no grammar at all
    const common_chat_params req = common_chat_params_init_gigachat_v3(tmpl(), request(TOOLS, CHAT_TOOL_CHOICE_REQUIRED));
    EXPECT_FALSE(req.grammar_lazy);
    EXPECT_FALSE(req.grammar.empty());
    EXPECT_EQ(req.grammar_triggers.size(), 1u);
    // Two routes to the same result: tools declared but switched off, and an empty tool list. The
    // temporary list lives until the loop ends, so binding by reference is enough.
    for (const common_chat_params& q :
         {common_chat_params_init_gigachat_v3(tmpl(), request(TOOLS, CHAT_TOOL_CHOICE_NONE)),
          common_chat_params_init_gigachat_v3(tmpl(), request("[]"))}) {
        EXPECT_TRUE(q.grammar.empty());
        EXPECT_TRUE(q.grammar_triggers.empty());
        EXPECT_FALSE(q.grammar_lazy);
        const chattest::reading r = chattest::read(q, START + "Sure" + CALL + "{}");
        EXPECT_TRUE(r.complete);
        // Without tools the call header means nothing to the parser, so the markers and the "{}"
        // come back as plain content instead of ending the message.
        EXPECT_EQ(r.r.msg.content, "Sure" + CALL + "{}");
    }
    // a schema alone builds nothing either
    chat_template_params schema_only = request(nullptr);
    schema_only.json_schema = J(R"({"type":"object"})");
    EXPECT_TRUE(common_chat_params_init_gigachat_v3(tmpl(), schema_only).grammar.empty());
}

TEST(ChatFormatGigaChatV3, Prefill) {
    // Both modes must give the same text because this format has no place for reasoning: "unused"
    // appears nowhere, and the prefill is START followed by "x".
    for (int32_t mode : {2, 3}) {
        chat_template_params in = request(nullptr);
        in.add_generation_prompt = false;
        in.prefill_mode = mode;
        in.prefill_message.role = "assistant";
        in.prefill_message.content = "x";
        in.prefill_message.reasoning_content = "unused";
        const common_chat_params p = common_chat_params_init_gigachat_v3(tmpl(), in);
        EXPECT_EQ(p.generation_prompt, START + "x") << mode;
        const std::string prompt = chat_parts_join(p.prompt);
        // The template was told not to add a generation prompt, so START comes from the handler
        // here. The extra 1 is the length of "x".
        EXPECT_EQ(prompt.substr(prompt.size() - START.size() - 1), START + "x");
        EXPECT_FALSE(p.prompt.back().is_input);
    }
}

TEST(ChatFormatGigaChatV3, RepliesAuto) {
    const common_chat_params p = common_chat_params_init_gigachat_v3(tmpl(), request(TOOLS));
    // The string after the flag is the expected content. Arguments come back as compact JSON, so
    // {"city": "Oslo", "days": 2} is expected without its spaces. Once CALL has been read, a bad
    // call fails the reply; it does not fall back to content.
    chattest::check_replies(
        p, START,
        {
            {"Hello there.", true, "Hello there."},
            {"Sure" + CALL + R"({"name": "get_weather", "arguments": {"city": "Oslo", "days": 2}})", true, "Sure", "",
             {{"get_weather", R"({"city":"Oslo","days":2})"}}},
            {CALL + R"({"name":"ping","arguments":{}})", true, "", "", {{"ping", "{}"}}},
            // members in another order, an undeclared name, broken or schema-less JSON
            {CALL + R"({"arguments":{},"name":"ping"})", false},
            {CALL + R"({"name":"nope","arguments":{}})", false},
            {CALL + R"({"name":"get_weather","arguments":{"city":"Oslo",}})", false},
            {CALL + R"({"name":"get_weather","arguments":{"city":"Oslo"})", false},
            // at most one call
            {CALL + R"({"name":"ping","arguments":{}})" + CALL + R"({"name":"ping","arguments":{}})", false},
        });
}

TEST(ChatFormatGigaChatV3, RepliesRequiredAndPartial) {
    const common_chat_params p = common_chat_params_init_gigachat_v3(tmpl(), request(TOOLS, CHAT_TOOL_CHOICE_REQUIRED));
    // Text may still come before the call, but a reply of text alone is refused.
    chattest::check_replies(p, START,
                             {
                                 {"Hello there.", false},
                                 {"ok" + CALL + R"({"name":"ping","arguments":{}})", true, "ok", "", {{"ping", "{}"}}},
                             });
    // a call still arriving reads as far as it goes
    const chattest::reading r =
        chattest::read(p, START + "ok" + CALL + R"({"name":"get_weather","arguments":{"city":"Os)", true);
    // The input stops inside the string "Os, yet the call is already listed, since its name was
    // complete before the cut.
    EXPECT_TRUE(r.r.ok);
    EXPECT_EQ(r.r.msg.content, "ok");
    ASSERT_EQ(r.r.msg.tool_calls.size(), 1u);
    EXPECT_EQ(r.r.msg.tool_calls[0].name, "get_weather");
}

TEST(ChatFormatGigaChatV3, ToolEntryWithoutFunctionIsAnError) {
    // The entry names its type but has no "function" object, and the error must come while the
    // parameters are built, before any reply is read.
    EXPECT_THROW(common_chat_params_init_gigachat_v3(tmpl(), request(R"([{"type":"function"}])")), std::exception);
}

}  // namespace

namespace {

TEST(ChatFormatGigaChatV3, StreamedReply) {
    const common_chat_params p = common_chat_params_init_gigachat_v3(tmpl(), request(TOOLS));
    // The text runs through the generation prompt, plain content, the call header and the JSON
    // arguments, so a stream cut short can end in any of these.
    chattest::check_prefixes(p, START + "Sure" + CALL + R"({"name": "get_weather", "arguments": {"city": "Oslo"}})");
}

}  // namespace
