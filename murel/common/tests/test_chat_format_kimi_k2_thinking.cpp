// The Kimi K2 Thinking format: prompt and prefill, reply parsing, and the
// grammar against the parser.
#include "chat-handler-detect.h"
#include "chat-handlers.h"
#include "chat_format_cases.h"

#include <gtest/gtest.h>

using namespace chattest;

namespace {

// Runs the handler on requests built from one template and compares what it returns: the rendered
// prompt, the generation prompt, the parser and the grammar. The tests share only constants;
// inside a test one request is changed step by step, so each check depends on the changes before
// it. The parser reads a reply from the assistant header H on, so H stands in front of the reply
// texts. A lazy grammar starts at the call marker and sees only the tail of a reply, while a full
// one covers the header too.
const char* const TEMPLATE =
    "{%- if tools -%}<|im_system|>tool_declare<|im_middle|>{{ tools | tojson }}<|im_end|>{%- endif -%}"
    "{%- for m in messages -%}"
    "{%- if m.role == 'user' -%}<|im_user|>user<|im_middle|>{{ m.content }}<|im_end|>"
    "{%- elif m.role == 'assistant' -%}<|im_assistant|>assistant<|im_middle|><think>{{ m.reasoning_content or '' }}"
    "</think>{{ m.content or '' }}"
    "{%- if m.tool_calls -%}<|tool_calls_section_begin|>{%- for tc in m.tool_calls -%}"
    "<|tool_call_begin|>{{ tc.id }}<|tool_call_argument_begin|>{{ tc.function.arguments | tojson }}<|tool_call_end|>"
    "{%- endfor -%}<|tool_calls_section_end|>{%- endif -%}<|im_end|>"
    "{%- elif m.role == 'tool' -%}<|im_system|>tool<|im_middle|>{{ m.content }}<|im_end|>"
    "{%- endif -%}{%- endfor -%}"
    "{%- if add_generation_prompt -%}<|im_assistant|>assistant<|im_middle|>{%- endif -%}";

const char* const TOOLS = chattest::WEATHER_TIME_TOOLS;

// The template writes this both before a past assistant turn and as the generation header, so the
// first test expects it twice in one prompt. A reply without it is refused, as the bare "Hello"
// row shows.
const std::string H = "<|im_assistant|>assistant<|im_middle|>";
// Stops before <|tool_call_end|>, so a case can add the end marker, leave it out or put another
// call straight after it.
const std::string CALL = "<|tool_call_begin|>functions.get_weather:0<|tool_call_argument_begin|>{\"city\": \"Oslo\"}";

TEST(ChatFormatKimiK2Thinking, DetectedAndPromptRendered) {
    common_chat_template tmpl(TEMPLATE, "", "");
    chattest::expect_detected(tmpl, common_chat_params_init_kimi_k2_thinking);

    chat_template_params in = request(TOOLS);
    // The turns go through the user, assistant and tool branches of the template. The empty
    // content is falsy in the template, so nothing stands between </think> and the section marker,
    // and the arguments object is printed as {}.
    in.messages = J(R"([{"role":"user","content":"Hi"},
        {"role":"assistant","reasoning_content":"r","content":"",
         "tool_calls":[{"id":"functions.get_time:0","type":"function","function":{"name":"get_time","arguments":{}}}]},
        {"role":"tool","tool_call_id":"functions.get_time:0","content":"noon"}])");
    const common_chat_params p = common_chat_params_init_kimi_k2_thinking(tmpl, in);
    const std::string prompt = chat_parts_join(p.prompt);
    // Comparing from the first user marker leaves out the tool declaration, whose JSON depends on
    // the shared tool list. Without that marker find gives npos and substr throws, which also
    // fails the test.
    EXPECT_EQ(prompt.substr(prompt.find("<|im_user|>")),
              "<|im_user|>user<|im_middle|>Hi<|im_end|>" + H +
                  "<think>r</think><|tool_calls_section_begin|><|tool_call_begin|>functions.get_time:0"
                  "<|tool_call_argument_begin|>{}<|tool_call_end|><|tool_calls_section_end|><|im_end|>"
                  "<|im_system|>tool<|im_middle|>noon<|im_end|>" + H);
    EXPECT_EQ(p.generation_prompt, H);
    EXPECT_EQ(p.format, COMMON_CHAT_FORMAT_PEG);
    EXPECT_TRUE(p.supports_reasoning);
    EXPECT_EQ(p.reasoning_start, "<think>");
    EXPECT_EQ(p.reasoning_ends, std::vector<std::string>{"</think>"});
    // Vectors compare element by element, so the order of the tokens counts as well as the set.
    EXPECT_EQ(p.preserved_tokens,
              (std::vector<std::string>{"<|tool_calls_section_begin|>", "<|tool_calls_section_end|>",
                                        "<|tool_call_begin|>", "<|tool_call_argument_begin|>", "<|tool_call_end|>",
                                        "<think>", "</think>"}));
    EXPECT_TRUE(p.grammar_lazy);
    ASSERT_EQ(p.grammar_triggers.size(), 1u);
    EXPECT_EQ(p.grammar_triggers[0].type, 1);
    // The trigger is the marker of a single call and not of the section, because replies may leave
    // the section markers out and must still start the grammar.
    EXPECT_EQ(p.grammar_triggers[0].value, "<|tool_call_begin|>");
    EXPECT_EQ(p.grammar_triggers[0].token, -1);

    // Tools off: no grammar, no trigger, the tokens stay.
    for (const char* tools : {"null", "[]"}) {
        // JSON null and an empty array both have to count as having no tools.
        in.tools = J(tools);
        const common_chat_params q = common_chat_params_init_kimi_k2_thinking(tmpl, in);
        EXPECT_TRUE(q.grammar.empty());
        EXPECT_TRUE(q.grammar_triggers.empty());
        EXPECT_FALSE(q.grammar_lazy);
        EXPECT_EQ(q.preserved_tokens.size(), 7u);
    }
    // The loop left an empty tool list behind. Without real tools here the grammar would be empty
    // for that reason, and the check of the tool choice would prove nothing.
    in.tools = J(TOOLS);
    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_NONE;
    EXPECT_TRUE(common_chat_params_init_kimi_k2_thinking(tmpl, in).grammar.empty());
}

TEST(ChatFormatKimiK2Thinking, Prefill) {
    common_chat_template tmpl(TEMPLATE, "", "");
    chat_template_params in = request(TOOLS);
    // The first text becomes reasoning and the second content. In the mode set here only the
    // reasoning is continued: the think block stays open and "It is" is not written.
    chattest::prefill(in, "Let me", "It is");
    common_chat_params p = common_chat_params_init_kimi_k2_thinking(tmpl, in);
    EXPECT_EQ(p.generation_prompt, H + "<think>Let me");
    std::string prompt = chat_parts_join(p.prompt);
    // The prefilled text has to end the prompt exactly as generation_prompt gives it, or the
    // parser would start from other text than the model continued.
    EXPECT_EQ(prompt.substr(prompt.size() - p.generation_prompt.size()), p.generation_prompt);
    EXPECT_FALSE(p.prompt.back().is_input);

    // Mode 3 continues the content instead, so the think block is closed first and "It is" follows
    // it.
    in.prefill_mode = 3;
    p = common_chat_params_init_kimi_k2_thinking(tmpl, in);
    EXPECT_EQ(p.generation_prompt, H + "<think>Let me</think>It is");

    // Content and content_parts exclude each other, so the string is emptied before the parts are
    // set. Setting it again below, with the parts still there, is what makes the handler throw.
    in.prefill_message.content.clear();
    // The text of the media_marker part, x, does not reach the prefill; the two text parts come
    // out as "a", two newlines and "b".
    in.prefill_message.content_parts = {{"text", "a", ""}, {"media_marker", "x", ""}, {"text", "b", ""}};
    EXPECT_EQ(common_chat_params_init_kimi_k2_thinking(tmpl, in).generation_prompt,
              H + "<think>Let me</think>a\n\nb");
    in.prefill_message.content = "c";
    EXPECT_THROW(common_chat_params_init_kimi_k2_thinking(tmpl, in), std::runtime_error);

    // An empty final message asks for no prefill.
    in.prefill_message = common_chat_msg();
    // Here the two results part: generation_prompt is still the bare header, while the rendered
    // prompt holds no assistant header.
    p = common_chat_params_init_kimi_k2_thinking(tmpl, in);
    EXPECT_EQ(p.generation_prompt, H);
    EXPECT_EQ(chat_parts_join(p.prompt).find(H), std::string::npos);
}

TEST(ChatFormatKimiK2Thinking, Replies) {
    common_chat_template tmpl(TEMPLATE, "", "");
    chat_template_params in = request(TOOLS);
    const common_chat_params auto_mode = common_chat_params_init_kimi_k2_thinking(tmpl, in);
    // Complete arguments are expected in this compact form although CALL has a space after the
    // colon. In the row cut inside the arguments the space stays, as that text is not yet whole
    // JSON.
    const std::string oslo = R"({"city":"Oslo"})";
    // A row gives the reply, whether it is accepted, the reasoning, the content and the calls; a
    // last true marks a reply that is still incomplete. A call lists name, arguments and id:
    // functions.get_time:12 gives the name get_time and keeps the whole string as id.
    expect_replies(auto_mode.parser,
                   {
                       {H + "Hello", true, "", "Hello", {}},
                       {H + "<think>hmm</think>Answer", true, "hmm", "Answer", {}},
                       {H + "<think>t</think>Checking.<|tool_calls_section_begin|>" + CALL +
                            "<|tool_call_end|><|tool_calls_section_end|>",
                        true, "t", "Checking.", {{"get_weather", oslo, "functions.get_weather:0"}}},
                       // No section markers, no call end, an unclosed block cut by the call.
                       {H + "<think>t" + CALL +
                            "<|tool_call_begin|>functions.get_time:12<|tool_call_argument_begin|>{}",
                        true, "t", "",
                        {{"get_weather", oslo, "functions.get_weather:0"},
                         {"get_time", "{}", "functions.get_time:12"}}},
                       // Cut short inside the arguments.
                       {H + "<|tool_call_begin|>functions.get_weather:0<|tool_call_argument_begin|>{\"city\": \"Os",
                        true, "", "", {{"get_weather", "{\"city\": \"Os", "functions.get_weather:0"}}, true},
                       {H + "<think>still", true, "still", "", {}, true},
                       // Undeclared tool, id without digits, broken or missing arguments, text after a call.
                       {H + "<|tool_call_begin|>functions.get_news:0<|tool_call_argument_begin|>{}", false, "", "", {}},
                       {H + "<|tool_call_begin|>functions.get_time:<|tool_call_argument_begin|>{}", false, "", "", {}},
                       {H + "<|tool_call_begin|>functions.get_time:0<|tool_call_argument_begin|>{\"a\":}", false, "",
                        "", {}},
                       {H + "<|tool_call_begin|>functions.get_time:0<|tool_call_argument_begin|>", false, "", "", {}},
                       {H + CALL + "<|tool_call_end|>trailing", false, "", "", {}},
                       {"Hello", false, "", "", {}},
                   });

    // This text passes through each marker of the format and has one call with its end marker and
    // one without, so cuts fall on both sides of each optional piece.
    expect_prefixes_partial(auto_mode.parser, H + "<think>t</think>Checking.<|tool_calls_section_begin|>" + CALL +
                                                  "<|tool_call_end|>" + CALL + "<|tool_calls_section_end|>");

    // With reasoning left unparsed and no tools, none of the markers after the header means
    // anything: think tags and call marker come back as content.
    in.reasoning_format = COMMON_REASONING_FORMAT_NONE;
    in.tools = common_json();
    expect_replies(common_chat_params_init_kimi_k2_thinking(tmpl, in).parser,
                   {{H + "<think>hmm</think>Answer<|tool_call_begin|>x", true, "",
                     "<think>hmm</think>Answer<|tool_call_begin|>x", {}}});

    in = request(TOOLS);
    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_REQUIRED;
    // Without parallel calls a second call makes the whole reply fail; it is not dropped or cut
    // off. The request was built anew above, so the earlier changes do not reach these rows.
    in.parallel_tool_calls = false;
    expect_replies(common_chat_params_init_kimi_k2_thinking(tmpl, in).parser,
                   {
                       {H + "Hello", false, "", "", {}},
                       {H + CALL, true, "", "", {{"get_weather", oslo, "functions.get_weather:0"}}},
                       {H + CALL + CALL, false, "", "", {}},
                   });
}

TEST(ChatFormatKimiK2Thinking, GrammarAgreesWithParser) {
    common_chat_template tmpl(TEMPLATE, "", "");
    chat_template_params in = request(TOOLS);
    const common_chat_params lazy = common_chat_params_init_kimi_k2_thinking(tmpl, in);
    // The part of a reply before the trigger. The lazy grammar is held against the second string
    // of a row only, which therefore begins with the call marker.
    const std::string head = H + "<think>t</think>Checking.<|tool_calls_section_begin|>";
    const std::string time = "<|tool_call_begin|>functions.get_time:3<|tool_call_argument_begin|>{}";
    expect_grammar_agrees(lazy.grammar, lazy.parser,
                          {
                              {head, CALL + "<|tool_call_end|>", true},
                              {head, CALL + time, true},
                              {head, "<|tool_call_begin|>functions.get_news:0<|tool_call_argument_begin|>{}", false},
                              {head, "<|tool_call_begin|>functions.get_time:x<|tool_call_argument_begin|>{}", false},
                              {head, "<|tool_call_begin|>functions.get_time:0<|tool_call_argument_begin|>{\"a\":}",
                               false},
                              {head, "<|tool_call_begin|>functions.get_time:0<|tool_call_argument_begin|>", false},
                          });
    // The grammar also holds the arguments to the declared schema.
    grammar_engine g(lazy.grammar);
    // The texts start at the call marker with no head, as the lazy grammar expects. Both are
    // well-formed JSON, so only the schema can refuse them: one has the wrong key, the other a
    // number for a string.
    EXPECT_FALSE(g.accepts("<|tool_call_begin|>functions.get_weather:0<|tool_call_argument_begin|>{\"town\": \"x\"}"));
    EXPECT_FALSE(g.accepts("<|tool_call_begin|>functions.get_weather:0<|tool_call_argument_begin|>{\"city\": 3}"));

    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_REQUIRED;
    in.parallel_tool_calls = false;
    const common_chat_params full = common_chat_params_init_kimi_k2_thinking(tmpl, in);
    EXPECT_FALSE(full.grammar_lazy);
    // The head is empty because a full grammar has to match from the header on; "b" with no header
    // fails. The first row closes a section it never opened, and the third opens one without
    // closing it, so the two section markers are optional independently. A reply without a call,
    // or with two, is refused.
    expect_grammar_agrees(full.grammar, full.parser,
                          {
                              {"", H + "<think>a</think>b" + CALL + "<|tool_call_end|><|tool_calls_section_end|>",
                               true},
                              {"", H + "<think>a" + CALL, true},
                              {"", H + "b<|tool_calls_section_begin|>" + time, true},
                              {"", H + "<think>a</think>b", false},
                              {"", H + CALL + time, false},
                              {"", "b" + CALL, false},
                          });
}

}  // namespace
