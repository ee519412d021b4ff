// The ChatML-style format with Python-style call lists, in both template
// forms: prompt with the reasoning copied for the template, prefill, replies
// through the parser and the grammar agreeing with it.
#include "chat_format_cases.h"

#include <gtest/gtest.h>

namespace {

using chattest::J;

// Runs the two handlers of this format on templates that differ only in whether the tool list is
// wrapped in list markers, and compares prompt, parser and grammar. The template text is made
// here, kept as two objects by tmpl() and combined with requests over one fixed conversation. Most
// checks use the form with list markers; the other is held against it. Replies are read after the
// assistant header OPEN, and argument values come back as the source text of the Python-style
// call.
std::string template_text(bool tool_list) {
    // Holds a template expression and not plain text, because it is spliced between two plus signs
    // in the system line below.
    const std::string tools = tool_list ? "'<|tool_list_start|>' + (tools | tojson) + '<|tool_list_end|>'"
                                        : "(tools | tojson)";
    return "{%- if tools -%}{{ '<|im_start|>system\\nList of tools: ' + " + tools +
           " + '<|im_end|>\\n' }}{%- endif -%}"
           "{%- for m in messages -%}{{ '<|im_start|>' + m.role + '\\n' }}"
           "{%- if m.thinking -%}{{ '<think>' + m.thinking + '</think>' }}{%- endif -%}"
           "{{ m.content + '<|im_end|>\\n' }}{%- endfor -%}"
           "{%- if add_generation_prompt -%}{{ '<|im_start|>assistant\\n' }}{%- endif -%}";
}

// Both templates are built on the first call, whichever is asked for, and live until the program
// ends, so the returned reference stays valid across tests.
common_chat_template& tmpl(bool tool_list = true) {
    static common_chat_template with(template_text(true), "", "");
    static common_chat_template without(template_text(false), "", "");
    return tool_list ? with : without;
}

const char* const TOOLS = chattest::WEATHER_DAYS_PING_TOOLS;

const std::string OPEN = "<|im_start|>assistant\n";
const std::string CS = "<|tool_call_start|>";
const std::string CE = "<|tool_call_end|>";

// The second user turn has a number as reasoning_content, to show that only text is passed on to
// the template.
const char* const CONVERSATION = R"([{"role":"user","content":"Weather in Oslo?"},
    {"role":"assistant","content":"Which days?","reasoning_content":"Ask."},
    {"role":"user","content":"Two.","reasoning_content":5}])";

// Fixes the reasoning format and the conversation, so a test names only what it varies; a null
// tools pointer asks for no tools.
chat_template_params request(const char* tools, int32_t choice = CHAT_TOOL_CHOICE_AUTO, bool parallel = true) {
    return chattest::request(tools, choice, parallel, COMMON_REASONING_FORMAT_AUTO, CONVERSATION);
}

TEST(ChatFormatLfm2, PromptAndBothForms) {
    // the templates are recognised as the two forms
    chattest::expect_detected(tmpl(true), common_chat_params_init_lfm2_tool_list);
    chattest::expect_detected(tmpl(false), common_chat_params_init_lfm2_5);
    const common_chat_params p = common_chat_params_init_lfm2_tool_list(tmpl(), request(TOOLS));
    const std::string prompt = chat_parts_join(p.prompt);
    // Position 0 ties the system block to the very start of the prompt.
    EXPECT_EQ(prompt.find("<|im_start|>system\nList of tools: <|tool_list_start|>[{"), 0u);
    // reasoning reaches the template as "thinking"; a number is not copied
    EXPECT_NE(prompt.find("<|im_start|>assistant\n<think>Ask.</think>Which days?<|im_end|>\n"), std::string::npos);
    // The content directly follows the role line, so the numeric reasoning left no think block
    // behind.
    EXPECT_NE(prompt.find("<|im_start|>user\nTwo.<|im_end|>\n<|im_start|>assistant\n"), std::string::npos);
    EXPECT_EQ(p.generation_prompt, OPEN);
    EXPECT_TRUE(p.supports_reasoning);
    EXPECT_EQ(p.reasoning_start, "<think>");
    EXPECT_EQ(p.reasoning_ends, std::vector<std::string>{"</think>"});
    EXPECT_EQ(p.preserved_tokens, (std::vector<std::string>{CS, CE, "<think>", "</think>", "<|tool_list_start|>",
                                                            "<|tool_list_end|>"}));
    EXPECT_TRUE(p.grammar_lazy);
    ASSERT_EQ(p.grammar_triggers.size(), 1u);
    EXPECT_EQ(p.grammar_triggers[0].value, CS);
    EXPECT_EQ(p.grammar_triggers[0].type, 1);

    const common_chat_params q = common_chat_params_init_lfm2_5(tmpl(false), request(TOOLS));
    EXPECT_EQ(q.preserved_tokens, (std::vector<std::string>{CS, CE, "<think>", "</think>"}));
    // The tool list markers belong to the prompt alone: they change the preserved tokens but must
    // leave the grammar the same.
    EXPECT_EQ(q.grammar, p.grammar);
    EXPECT_EQ(q.generation_prompt, p.generation_prompt);

    // required: same trigger, not lazy; none without a schema: no grammar
    const common_chat_params r = common_chat_params_init_lfm2_tool_list(tmpl(), request(TOOLS, CHAT_TOOL_CHOICE_REQUIRED));
    EXPECT_FALSE(r.grammar_lazy);
    EXPECT_EQ(r.grammar_triggers.size(), 1u);
    const common_chat_params n = common_chat_params_init_lfm2_tool_list(tmpl(), request(TOOLS, CHAT_TOOL_CHOICE_NONE));
    EXPECT_TRUE(n.grammar.empty());
    EXPECT_TRUE(n.grammar_triggers.empty());
}

TEST(ChatFormatLfm2, Prefill) {
    chat_template_params in = request(nullptr);
    // The prefill brings the assistant header itself, so the template must not add a second one.
    in.add_generation_prompt = false;
    in.prefill_message.role = "assistant";
    in.prefill_mode = 2;
    in.prefill_message.content = "It";
    // Mode 2 continues the reasoning. There is none yet, so the think block is opened empty and
    // the content "It" is held back.
    EXPECT_EQ(common_chat_params_init_lfm2_tool_list(tmpl(), in).generation_prompt, OPEN + "<think>");
    in.prefill_message.reasoning_content = "Hm";
    in.prefill_mode = 3;
    const common_chat_params p = common_chat_params_init_lfm2_tool_list(tmpl(), in);
    EXPECT_EQ(p.generation_prompt, OPEN + "<think>Hm</think>It");
    const std::string prompt = chat_parts_join(p.prompt);
    // 15 is the length of "Two.<|im_end|>" plus its newline: 4 + 10 + 1. Looking that far back
    // shows that the header follows the user turn directly and is not doubled.
    EXPECT_EQ(prompt.substr(prompt.size() - p.generation_prompt.size() - 15), "Two.<|im_end|>\n" + p.generation_prompt);
}

TEST(ChatFormatLfm2, RepliesAuto) {
    const common_chat_params p = common_chat_params_init_lfm2_tool_list(tmpl(), request(TOOLS));
    const std::string call = CS + "[get_weather(city=\"Oslo\", days=2)]" + CE;
    // In these rows the content comes before the reasoning, the reverse of the order
    // expect_replies uses. String values keep their Python quotes: city="Oslo" gives a JSON string
    // that includes the double quotes, and 'Oslo' one with single quotes, while days=2 becomes the
    // number 2. Arguments keep the order of the reply. The brackets and the closing marker are
    // both required, and nothing may follow the section.
    chattest::check_replies(
        p, OPEN,
        {
            {"It is sunny.", true, "It is sunny."},
            {"<think>Check.</think>It is sunny.", true, "It is sunny.", "Check."},
            {"<think>Check.</think>Let me look." + call, true, "Let me look.", "Check.",
             {{"get_weather", R"({"city":"\"Oslo\"","days":2})"}}},
            {CS + "[ping(), get_weather(days=1, city='Oslo')]" + CE, true, "", "",
             {{"ping", ""}, {"get_weather", R"({"days":1,"city":"'Oslo'"})"}}},
            // undeclared tools (module paths too) take any Python or JSON values (read here as their text)
            {CS + "[os.path.join(a=[1, 'x'], b=None, c={\"k\": True})]" + CE, true, "", "",
             {{"os.path.join", R"({"a":"[1, 'x']","b":"None","c":"{\"k\": True}"})"}}},
            // a declared string given a number only matches as an undeclared call
            {CS + "[get_weather(city=3)]" + CE, true, "", "", {{"get_weather", R"({"city":3})"}}},
            // malformed or truncated sections
            {CS + "[get_weather(city=\"Oslo\")" + CE, false},
            {CS + "[get_weather(city=\"Oslo\")]", false},
            {CS + "get_weather(city=\"Oslo\")" + CE, false},
            {CS + "[1bad()]" + CE, false},
            {call + " trailing", false},
        });
}

TEST(ChatFormatLfm2, RepliesSingleRequiredAndSchema) {
    common_chat_params p =
        common_chat_params_init_lfm2_tool_list(tmpl(), request(TOOLS, CHAT_TOOL_CHOICE_REQUIRED, false));
    // One call is both demanded and the limit: plain text fails, and so does a list of two calls.
    chattest::check_replies(p, OPEN,
                             {
                                 {"It is sunny.", false},
                                 {CS + "[ping()]" + CE, true, "", "", {{"ping", ""}}},
                                 {CS + "[ping(), ping()]" + CE, false},
                             });

    // tools and a schema: the tool branch, not lazy
    chat_template_params in = request(TOOLS);
    in.json_schema = J(R"({"type":"object"})");
    p = common_chat_params_init_lfm2_tool_list(tmpl(), in);
    EXPECT_FALSE(p.grammar_lazy);
    // The call is read as usual even though ping() is no JSON object, so the schema does not apply
    // to it.
    EXPECT_TRUE(chattest::read(p, OPEN + CS + "[ping()]" + CE).complete);

    // a schema alone: one JSON value the grammar holds to the schema
    in = request(nullptr);
    in.json_schema = J(R"({"type":"object","properties":{"t":{"type":"integer"}},"required":["t"]})");
    p = common_chat_params_init_lfm2_tool_list(tmpl(), in);
    EXPECT_FALSE(p.grammar_lazy);
    // The JSON is returned as content exactly as written, space included; an unclosed object or
    // plain words are refused.
    chattest::check_replies(p, OPEN, {{"{\"t\": 1}", true, "{\"t\": 1}"}, {"{\"t\": 1", false}, {"sure", false}});
    // Not being lazy, the grammar also has to match the header, so OPEN is part of the text. The
    // object is well formed and has the right key; only the string in place of an integer rules it
    // out.
    EXPECT_FALSE(grammar_engine(p.grammar).accepts(OPEN + "{\"t\": \"x\"}"));
}

TEST(ChatFormatLfm2, ReasoningNeedsThinkInTheTemplate) {
    // This template prints the tool list label but has no think tag anywhere. The handler then
    // leaves the tags of a reply in the content, even though the request asks for reasoning to be
    // parsed.
    common_chat_template plain("{%- for m in messages -%}{{ '<|im_start|>' + m.role + '\\n' + m.content + "
                               "'<|im_end|>\\n' }}{%- endfor -%}List of tools: "
                               "{%- if add_generation_prompt -%}{{ '<|im_start|>assistant\\n' }}{%- endif -%}",
                               "", "");
    const common_chat_params p = common_chat_params_init_lfm2_5(plain, request(nullptr));
    const chattest::reading r = chattest::read(p, OPEN + "<think>a</think>b");
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.r.msg.content, "<think>a</think>b");
    EXPECT_TRUE(r.r.msg.reasoning_content.empty());
}

TEST(ChatFormatLfm2, PartialCall) {
    const common_chat_params p = common_chat_params_init_lfm2_tool_list(tmpl(), request(TOOLS));
    // The last argument marks the reply as incomplete. The cut falls inside a string value, and
    // the content before the call and the name of the tool must already be there.
    const chattest::reading r = chattest::read(p, OPEN + "Ok." + CS + "[get_weather(city=\"Os", true);
    EXPECT_TRUE(r.r.ok);
    EXPECT_EQ(r.r.msg.content, "Ok.");
    ASSERT_EQ(r.r.msg.tool_calls.size(), 1u);
    // Only the name is checked, as the arguments are still growing at this point.
    EXPECT_EQ(r.r.msg.tool_calls[0].name, "get_weather");
}

}  // namespace

namespace {

TEST(ChatFormatLfm2, StreamedReply) {
    const common_chat_params p = common_chat_params_init_lfm2_tool_list(tmpl(), request(TOOLS));
    // One list joins a declared call with an undeclared one whose value nests a list in a dict, so
    // the prefixes stop inside both kinds of call and inside open brackets and quotes.
    chattest::check_prefixes(p, OPEN + "<think>Check.</think>Ok." + CS +
                                     "[get_weather(city=\"Oslo\", days=2), os.getcwd(a={'k': [1, None]})]" + CE);
}

}  // namespace
