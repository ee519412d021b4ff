// The action-block format: record and prefill, replies (text, thinking, call
// lists) through the parser, and the grammar agreeing with it.
#include "chat_format_cases.h"

#include <gtest/gtest.h>

namespace {

using chattest::J;

// The order of the branches matters: user and tool roles are tested first, then calls, and
// whatever is left is written as a chatbot text turn. Tool results go out under the system token,
// and the tools turn appears only if there are tools.
const char* const TEMPLATE =
    "{%- if tools -%}{{ '<|START_OF_TURN_TOKEN|><|SYSTEM_TOKEN|>Answer in <|START_TEXT|> or act in "
    "<|START_ACTION|>. Tools: ' + (tools | tojson) + '<|END_OF_TURN_TOKEN|>' }}{%- endif -%}"
    "{%- for m in messages -%}"
    "{%- if m.role == 'user' -%}{{ '<|START_OF_TURN_TOKEN|><|USER_TOKEN|>' + m.content + '<|END_OF_TURN_TOKEN|>' }}"
    "{%- elif m.role == 'tool' -%}{{ '<|START_OF_TURN_TOKEN|><|SYSTEM_TOKEN|><|START_TOOL_RESULT|>' + m.content + "
    "'<|END_TOOL_RESULT|><|END_OF_TURN_TOKEN|>' }}"
    "{%- elif m.tool_calls -%}{{ '<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|><|START_ACTION|>' + (m.tool_calls | tojson) + "
    "'<|END_ACTION|><|END_OF_TURN_TOKEN|>' }}"
    "{%- else -%}{{ '<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|><|START_TEXT|>' + m.content + "
    "'<|END_TEXT|><|END_OF_TURN_TOKEN|>' }}{%- endif -%}"
    "{%- endfor -%}"
    "{%- if add_generation_prompt -%}{{ '<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>' }}{%- endif -%}";

const char* const TOOLS = chattest::WEATHER_PING_TOOLS;

// Serves both as the expected generation prompt and as the start of each text given to the parser,
// so it must match the last branch of the template.
const std::string OPEN = "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>";
const std::string AO = "<|START_ACTION|>";
const std::string AC = "<|END_ACTION|>";

// Built at the first call and then shared by the tests in this program. The reference isn't const,
// so a test that changed the template would affect those running after it.
common_chat_template& tmpl() {
    static common_chat_template t(TEMPLATE, "", "");
    return t;
}

using chattest::request;

TEST(ChatFormatCohere2Moe, RecordAndPrefill) {
    // the template is recognised as this family
    chattest::expect_detected(tmpl(), common_chat_params_init_cohere2_moe);
    common_chat_params p = common_chat_params_init_cohere2_moe(tmpl(), request(TOOLS));
    const std::string prompt = chat_parts_join(p.prompt);
    // Searching for the user turn and OPEN as one string also shows that nothing is written
    // between them.
    EXPECT_NE(prompt.find("<|USER_TOKEN|>Weather in Oslo?<|END_OF_TURN_TOKEN|>" + OPEN), std::string::npos);
    EXPECT_EQ(p.generation_prompt, OPEN);
    EXPECT_EQ(p.reasoning_start, "<|START_THINKING|>");
    EXPECT_EQ(p.reasoning_ends, std::vector<std::string>{"<|END_THINKING|>"});
    // The count is an ASSERT because index 9 is read next. Both pin the order of the list, so a
    // token added in front of the action marker shows up here.
    ASSERT_EQ(p.preserved_tokens.size(), 13u);
    EXPECT_EQ(p.preserved_tokens[9], AO);
    ASSERT_EQ(p.turn_markers.size(), 4u);
    // Tool results and system text open with the same two tokens in the template. The tool marker
    // is told apart by <|START_TOOL_RESULT|> and stands ahead of the system one.
    EXPECT_EQ(p.turn_markers[2].kind, CHAT_TURN_TOOL);
    EXPECT_EQ(p.turn_markers[2].text, "<|START_OF_TURN_TOKEN|><|SYSTEM_TOKEN|><|START_TOOL_RESULT|>");
    EXPECT_EQ(p.turn_markers[3].kind, CHAT_TURN_SYSTEM);
    EXPECT_TRUE(p.grammar_lazy);
    ASSERT_EQ(p.grammar_triggers.size(), 1u);
    EXPECT_EQ(p.grammar_triggers[0].value, AO);

    // an empty schema asks for nothing
    chat_template_params in = request(nullptr);
    in.json_schema = J("{}");
    EXPECT_TRUE(common_chat_params_init_cohere2_moe(tmpl(), in).grammar.empty());
    // Tools alone don't bring a grammar: with the choice NONE there is no call to constrain.
    EXPECT_TRUE(common_chat_params_init_cohere2_moe(tmpl(), request(TOOLS, CHAT_TOOL_CHOICE_NONE)).grammar.empty());

    // The same prefill is read in two modes. First the prompt stops inside the open thinking
    // block, after "Hm"; with mode 3 the block is closed, the text block opened and "It" added.
    chattest::prefill(in, "Hm", "It");
    EXPECT_EQ(common_chat_params_init_cohere2_moe(tmpl(), in).generation_prompt, OPEN + "<|START_THINKING|>Hm");
    in.prefill_mode = 3;
    p = common_chat_params_init_cohere2_moe(tmpl(), in);
    EXPECT_EQ(p.generation_prompt, OPEN + "<|START_THINKING|>Hm<|END_THINKING|><|START_TEXT|>It");
    // Compares the whole prompt. The request has no tools, so there is no system turn, and the
    // prefill must be its very end.
    EXPECT_EQ(chat_parts_join(p.prompt),
              "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>Weather in Oslo?<|END_OF_TURN_TOKEN|>" + p.generation_prompt);
}

TEST(ChatFormatCohere2Moe, RepliesAuto) {
    const common_chat_params p = common_chat_params_init_cohere2_moe(tmpl(), request(TOOLS));
    const std::string think = "<|START_THINKING|>Look it up.<|END_THINKING|>";
    // The closing markers of a text answer may be missing, as in the third row, but an action
    // needs its own. Calls may have white space around them and may lack an id; an id written as
    // the number 7 is read as the string "7".
    chattest::check_replies(
        p, OPEN,
        {
            {"<|START_TEXT|>Sunny.<|END_TEXT|><|END_OF_TURN_TOKEN|>", true, "Sunny."},
            {think + "<|START_TEXT|>Sunny.<|END_TEXT|>", true, "Sunny.", "Look it up."},
            // thinking left open ends at the answer
            {"<|START_THINKING|>Hm<|START_TEXT|>Sunny.", true, "Sunny.", "Hm"},
            {think + AO + R"([{"tool_call_id": "0", "tool_name": "get_weather", "parameters": {"city": "Oslo"}}])" + AC,
             true, "", "Look it up.", {{"get_weather", R"({"city":"Oslo"})", "0"}}},
            {AO + R"( [ {"tool_name":"ping","parameters":{}}, {"tool_call_id":7,"tool_name":"ping","parameters":{}} ] )" +
                 AC,
             true, "", "", {{"ping", "{}"}, {"ping", "{}", "7"}}},
            // members out of order, an unknown tool, broken JSON, no list, no closing marker
            {AO + R"([{"tool_name":"ping","tool_call_id":"0","parameters":{}}])" + AC, false},
            {AO + R"([{"tool_name":"nope","parameters":{}}])" + AC, false},
            {AO + R"([{"tool_name":"get_weather","parameters":{"city":}}])" + AC, false},
            {AO + R"({"tool_name":"ping","parameters":{}})" + AC, false},
            {AO + R"([{"tool_name":"ping","parameters":{}}])", false},
        });
    // free text before any action is the lazy grammar's to allow, not the parser's
    EXPECT_FALSE(chattest::read(p, OPEN + "Sunny.").r.ok);
}

TEST(ChatFormatCohere2Moe, RepliesRequiredSingleAndUnextracted) {
    // The last argument turns parallel calls off, so the list may hold one call: [ping] passes and
    // [ping,ping] is refused.
    common_chat_params p =
        common_chat_params_init_cohere2_moe(tmpl(), request(TOOLS, CHAT_TOOL_CHOICE_REQUIRED, false));
    // A required call must bind the reply from its start, which is why the plain text answer is
    // refused below.
    EXPECT_FALSE(p.grammar_lazy);
    const std::string ping = R"({"tool_name":"ping","parameters":{}})";
    chattest::check_replies(p, OPEN,
                             {
                                 {"<|START_TEXT|>Sunny.<|END_TEXT|>", false},
                                 {AO + "[" + ping + "]" + AC, true, "", "", {{"ping", "{}"}}},
                                 {AO + "[" + ping + "," + ping + "]" + AC, false},
                             });

    // reasoning not extracted: the thinking block, markers included, is content
    p = common_chat_params_init_cohere2_moe(tmpl(), request(nullptr, 0, true, COMMON_REASONING_FORMAT_NONE));
    const chattest::reading r = chattest::read(p, OPEN + "<|START_THINKING|>Hm<|END_THINKING|><|START_TEXT|>Yes.");
    EXPECT_TRUE(r.complete);
    // Only the thinking markers are kept. <|START_TEXT|> is still taken as structure, so "Yes."
    // follows the closing thinking marker directly.
    EXPECT_EQ(r.r.msg.content, "<|START_THINKING|>Hm<|END_THINKING|>Yes.");

    // a schema: the text answer is one JSON value
    chat_template_params in = request(nullptr);
    in.json_schema = J(R"({"type":"object","properties":{"t":{"type":"integer"}},"required":["t"]})");
    p = common_chat_params_init_cohere2_moe(tmpl(), in);
    EXPECT_FALSE(p.grammar_lazy);
    // The text markers stay outside the JSON value. The second row differs only by the comma after
    // 2, which JSON doesn't allow.
    chattest::check_replies(p, OPEN,
                             {{"<|START_TEXT|>{\"t\": 2}<|END_TEXT|>", true, "{\"t\": 2}"},
                              {"<|START_TEXT|>{\"t\": 2,}<|END_TEXT|>", false}});
}

TEST(ChatFormatCohere2Moe, BrokenToolEntryAndPartialCall) {
    // The entry has a type but no function, and it is refused while the parameters are built,
    // before there is any reply to parse.
    EXPECT_THROW(common_chat_params_init_cohere2_moe(tmpl(), request(R"([{"type":"function"}])")), std::exception);
    const common_chat_params p = common_chat_params_init_cohere2_moe(tmpl(), request(TOOLS));
    // The text stops inside the key "ci", after the name was closed. In partial mode the parser
    // must already report the call; its unfinished arguments aren't checked.
    const chattest::reading r =
        chattest::read(p, OPEN + AO + R"([{"tool_name": "get_weather", "parameters": {"ci)", true);
    EXPECT_TRUE(r.r.ok);
    // Guards the index below, which would be out of range if the unfinished call were dropped.
    ASSERT_EQ(r.r.msg.tool_calls.size(), 1u);
    EXPECT_EQ(r.r.msg.tool_calls[0].name, "get_weather");
}

}  // namespace

namespace {

TEST(ChatFormatCohere2Moe, StreamedReply) {
    const common_chat_params p = common_chat_params_init_cohere2_moe(tmpl(), request(TOOLS));
    // The streamed text takes in thinking, a call with an id and one without, so cuts can fall in
    // each of these.
    chattest::check_prefixes(
        p, OPEN + "<|START_THINKING|>Hm<|END_THINKING|>" + AO +
               R"([{"tool_call_id": "0", "tool_name": "get_weather", "parameters": {"city": "Oslo"}}, {"tool_name": "ping", "parameters": {}}])" +
               AC + "<|END_OF_TURN_TOKEN|>");
    // The text road is streamed as well, here without the marker that ends the turn.
    chattest::check_prefixes(p, OPEN + "<|START_THINKING|>Hm<|END_THINKING|><|START_TEXT|>Sunny.<|END_TEXT|>");
}

}  // namespace
