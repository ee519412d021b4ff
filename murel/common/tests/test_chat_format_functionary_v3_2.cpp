// The recipient-addressed format: prompt and prefill, the reply parser over a
// table of replies (text, calls, text followed by calls), and its grammar
// agreeing with it.
#include "chat_format_cases.h"

#include <gtest/gtest.h>

namespace {

using chattest::J;

// Each part of an assistant turn starts with ">>>", a recipient and a line feed; the recipient all
// addresses the user, and other names are tools. The generation prompt already ends in ">>>", so
// the model's first output is the bare recipient name.
const char* const TEMPLATE =
    "{%- if tools -%}{{ '<|start_header_id|>system<|end_header_id|>\\n\\nAddress every reply as "
    ">>>${recipient}\\n${content}; use >>>all for the user. Tools: ' + (tools | tojson) + '<|eot_id|>' }}"
    "{%- endif -%}"
    "{%- for m in messages -%}"
    "{%- if m.role == 'assistant' -%}{{ '<|start_header_id|>assistant<|end_header_id|>\\n\\n' }}"
    "{%- if m.content -%}{{ '>>>all\\n' + m.content }}{%- endif -%}"
    "{%- if m.tool_calls -%}{%- for c in m.tool_calls -%}"
    "{{ '>>>' + c.function.name + '\\n' + (c.function.arguments | tojson) }}{%- endfor -%}{%- endif -%}"
    "{{ '<|eot_id|>' }}"
    "{%- else -%}{{ '<|start_header_id|>' + m.role + '<|end_header_id|>\\n\\n' + m.content + '<|eot_id|>' }}"
    "{%- endif -%}"
    "{%- endfor -%}"
    "{%- if add_generation_prompt -%}{{ '<|start_header_id|>assistant<|end_header_id|>\\n\\n>>>' }}{%- endif -%}";

const char* const TOOLS = chattest::WEATHER_PING_TOOLS;

// Replies in the tests follow directly on this, so they begin with all or a tool name and no
// arrows; only later parts bring their own.
const std::string HEADER = "<|start_header_id|>assistant<|end_header_id|>\n\n>>>";

// Built on first use and shared by the tests in this file.
common_chat_template& tmpl() {
    static common_chat_template t(TEMPLATE, "", "");
    return t;
}

using chattest::request;

// Used both as the argument text in replies and as the arguments expected back.
const std::string OSLO = R"({"city": "Oslo"})";

TEST(ChatFormatFunctionaryV32, PromptAndRecord) {
    // the template is recognised as this family
    chattest::expect_detected(tmpl(), common_chat_params_init_functionary_v3_2);
    const common_chat_params p = common_chat_params_init_functionary_v3_2(tmpl(), request(TOOLS));
    const std::string prompt = chat_parts_join(p.prompt);
    // The parts are 19 characters for the start marker, 9 for assistant, 17 for the end marker, 2
    // line feeds and 3 arrows, which makes 50.
    EXPECT_EQ(HEADER.size(), 50u);
    EXPECT_EQ(p.generation_prompt, HEADER);
    EXPECT_EQ(prompt.substr(prompt.size() - HEADER.size()), HEADER);
    EXPECT_NE(prompt.find("Weather in Oslo?<|eot_id|>"), std::string::npos);
    EXPECT_EQ(p.format, COMMON_CHAT_FORMAT_PEG);
    EXPECT_EQ(p.preserved_tokens, std::vector<std::string>{">>>all"});
    // The format has no reasoning part, so the record names no reasoning ends.
    EXPECT_FALSE(p.supports_reasoning);
    EXPECT_TRUE(p.reasoning_ends.empty());
    EXPECT_TRUE(p.turn_markers.empty());
    EXPECT_TRUE(p.grammar_lazy);
    ASSERT_EQ(p.grammar_triggers.size(), 1u);
    EXPECT_EQ(p.grammar_triggers[0].type, 2);
    // The trigger is a pattern with a negative lookahead: ">>>get_weather" starts the grammar,
    // while ">>>all" leaves the text for the user unconstrained.
    EXPECT_EQ(p.grammar_triggers[0].value, ">>>(?!all)");

    // Three ways of having nothing to call, by a null list, an empty list or tool choice none,
    // must give the same record.
    for (const chat_template_params& in : {request(nullptr), request("[]"), request(TOOLS, CHAT_TOOL_CHOICE_NONE)}) {
        const common_chat_params q = common_chat_params_init_functionary_v3_2(tmpl(), in);
        EXPECT_TRUE(q.grammar.empty());
        EXPECT_TRUE(q.grammar_triggers.empty());
        EXPECT_FALSE(q.grammar_lazy);
        EXPECT_EQ(q.preserved_tokens, std::vector<std::string>{">>>all"});
        // Without tools, arrows inside the text mark no new part, so what looks like a call stays
        // in the content.
        const chattest::reading r = chattest::read(q, HEADER + "all\nhi>>>get_weather\n{}");
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.r.msg.content, "hi>>>get_weather\n{}");
    }
}

TEST(ChatFormatFunctionaryV32, Prefill) {
    // Both modes give the same result, since there is no reasoning for mode 2 to stop after.
    for (int32_t mode : {2, 3}) {
        chat_template_params in = request(nullptr);
        in.add_generation_prompt = false;
        in.prefill_mode = mode;
        in.prefill_message.role = "assistant";
        in.prefill_message.content = "It is";
        const common_chat_params p = common_chat_params_init_functionary_v3_2(tmpl(), in);
        // The prefilled text needs its own recipient, so the handler adds all and a line feed
        // before it.
        EXPECT_EQ(p.generation_prompt, HEADER + "all\nIt is");
        EXPECT_EQ((HEADER + "all\n").size(), 54u);
        const std::string prompt = chat_parts_join(p.prompt);
        EXPECT_EQ(prompt.substr(prompt.size() - p.generation_prompt.size()), p.generation_prompt);

        // Reasoning has no place in this format and is dropped. What remains is an open part
        // addressed to the user, with no text yet.
        in.prefill_message.content.clear();
        in.prefill_message.reasoning_content = "thinking";
        EXPECT_EQ(common_chat_params_init_functionary_v3_2(tmpl(), in).generation_prompt, HEADER + "all\n");
    }
}

TEST(ChatFormatFunctionaryV32, RepliesAutoParallel) {
    const common_chat_params p = common_chat_params_init_functionary_v3_2(tmpl(), request(TOOLS));
    // HEADER is put before each reply. The text ends where the arrows and a declared tool name
    // begin, so "Let me check." comes back without them. An unknown recipient in first place
    // fails, because there is no text part that could absorb it.
    chattest::check_replies(
        p, HEADER,
        {
            {"all\nIt is sunny.", true, "It is sunny."},
            {"get_weather\n" + OSLO, true, "", "", {{"get_weather", OSLO}}},
            // a call after text, and several calls, each after its own ">>>"
            {"all\nLet me check.>>>get_weather\n" + OSLO, true, "Let me check.", "", {{"get_weather", OSLO}}},
            {"get_weather\n" + OSLO + ">>>ping\n{}", true, "", "", {{"get_weather", OSLO}, {"ping", "{}"}}},
            {"all\nChecking.>>>ping\n{}>>>get_weather\n" + OSLO, true, "Checking.", "",
             {{"ping", "{}"}, {"get_weather", OSLO}}},
            // malformed: broken JSON, a missing line feed, text after the arguments, a stray ">>>"
            {"get_weather\n{\"city\": }", false},
            {"get_weather{}", false},
            {"ping\n{} and more", false},
            {"ping\n{}>>>", false},
            {"nope\n{}", false},
        });
}

TEST(ChatFormatFunctionaryV32, UndeclaredToolAfterTextIsText) {
    // the parser reads it as text; the lazy grammar, triggered by the ">>>",
    // would not have let the model write it
    const common_chat_params p = common_chat_params_init_functionary_v3_2(tmpl(), request(TOOLS, 0, false));
    // Only declared names end a text part, and nope is not one, so the text runs on to the end.
    const chattest::reading r = chattest::read(p, HEADER + "all\nhi>>>nope\n{}");
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.r.msg.content, "hi>>>nope\n{}");
    EXPECT_TRUE(r.r.msg.tool_calls.empty());
    // Here the parser and the grammar differ, so the case is checked by hand and kept out of the
    // reply tables.
    EXPECT_FALSE(chattest::grammar_admits(p, grammar_engine(p.grammar), HEADER + "all\nhi>>>nope\n{}"));
}

TEST(ChatFormatFunctionaryV32, RepliesRequiredSingle) {
    const common_chat_params p =
        common_chat_params_init_functionary_v3_2(tmpl(), request(TOOLS, CHAT_TOOL_CHOICE_REQUIRED, false));
    // Waiting for a trigger would let a text-only reply through, so the grammar applies from the
    // first token.
    EXPECT_FALSE(p.grammar_lazy);
    // Text is still allowed ahead of the call, but not instead of it, and a second call fails
    // because parallel calls are off.
    chattest::check_replies(p, HEADER,
                             {
                                 {"all\nIt is sunny.", false},
                                 {"ping\n{}", true, "", "", {{"ping", "{}"}}},
                                 {"all\nOne moment.>>>ping\n{}", true, "One moment.", "", {{"ping", "{}"}}},
                                 {"ping\n{}>>>ping\n{}", false},
                             });
}

TEST(ChatFormatFunctionaryV32, TruncatedCallReadsAsFarAsItGoes) {
    const common_chat_params p = common_chat_params_init_functionary_v3_2(tmpl(), request(TOOLS));
    // Read as partial, the open argument string still counts as a call, and the text before it is
    // already split off.
    const chattest::reading r = chattest::read(p, HEADER + "all\nSure.>>>get_weather\n{\"city\": \"Os", true);
    EXPECT_TRUE(r.r.ok);
    EXPECT_EQ(r.r.msg.content, "Sure.");
    ASSERT_EQ(r.r.msg.tool_calls.size(), 1u);
    EXPECT_EQ(r.r.msg.tool_calls[0].name, "get_weather");
    // finished that way, the text alternative takes it all (and the grammar would not have allowed it)
    const chattest::reading done = chattest::read(p, HEADER + "all\nSure.>>>get_weather\n{\"city\": \"Os");
    // The same characters read as a finished reply cannot be a call, since the JSON never closes.
    // The parser then falls back to text from all to the end.
    EXPECT_TRUE(done.complete);
    EXPECT_EQ(done.r.msg.content, "Sure.>>>get_weather\n{\"city\": \"Os");
    EXPECT_TRUE(done.r.msg.tool_calls.empty());
}

}  // namespace

namespace {

TEST(ChatFormatFunctionaryV32, StreamedReply) {
    // The required choice must also handle text before calls and two calls in a row, since the
    // request leaves parallel calls at their default.
    for (int32_t choice : {CHAT_TOOL_CHOICE_AUTO, CHAT_TOOL_CHOICE_REQUIRED}) {
        const common_chat_params p = common_chat_params_init_functionary_v3_2(tmpl(), request(TOOLS, choice));
        chattest::check_prefixes(p, HEADER + "all\nLet me check.>>>get_weather\n" + OSLO + ">>>ping\n{}");
    }
}

}  // namespace
