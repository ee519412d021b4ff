// The LLM-jp Harmony v1 format: message adaptation, the end-of-turn rewrite,
// triggers, reply parsing, and the grammar against the parser.
#include "chat-handler-detect.h"
#include "chat-handlers.h"
#include "chat_format_cases.h"

#include <gtest/gtest.h>

using namespace chattest;

namespace {

// The template reads thinking, not reasoning_content, and writes a final block whenever content is
// defined, even next to tool calls. The handler therefore has to adapt the messages before
// rendering. Each final block ends in "<|return|>", which the rewrite test relies on. The leading
// Jinja comment renders as nothing.
const char* const TEMPLATE =
    "{#- chat_format=llm-jp-harmony-v1 -#}"
    "{%- for m in messages -%}"
    "{%- if m.role == 'user' -%}<|start|>user<|message|>{{ m.content }}<|end|>"
    "{%- elif m.role == 'assistant' -%}"
    "{%- if m.thinking -%}<|start|>assistant<|channel|>analysis<|message|>{{ m.thinking }}<|end|>{%- endif -%}"
    "{%- if m.content is defined -%}<|start|>assistant<|channel|>final<|message|>{{ m.content }}<|return|>"
    "{%- endif -%}"
    "{%- for tc in m.tool_calls or [] -%}<|start|>assistant to=functions.{{ tc.function.name }}"
    "<|channel|>commentary json<|message|>{{ tc.function.arguments | tojson }}<|call|>{%- endfor -%}"
    "{%- elif m.role == 'tool' -%}<|start|>functions to=assistant<|channel|>commentary<|message|>{{ m.content }}"
    "<|end|>{%- endif -%}{%- endfor -%}"
    "{%- if add_generation_prompt -%}<|start|>assistant{%- endif -%}";

const char* const TOOLS = chattest::WEATHER_TIME_TOOLS;

// This is both the whole generation prompt and the start of each later assistant message within
// one reply, so the tests use it to join messages too.
const std::string S = "<|start|>assistant";
// ARGS has a space after the colon and OSLO has none. The model's text uses the first and the
// expected calls use the second, which shows that complete arguments are parsed and written out
// again.
const std::string ARGS = R"({"city": "Oslo"})";
const std::string OSLO = R"({"city":"Oslo"})";

// Runs the handler without going through detection, on a template built anew for each call, so no
// state carries over from one request to the next.
common_chat_params init(const chat_template_params& in) {
    common_chat_template tmpl(TEMPLATE, "", "");
    return common_chat_params_init_llm_jp_harmony_v1(tmpl, in);
}

TEST(ChatFormatLlmJpHarmonyV1, DetectedAndRecordFilled) {
    common_chat_template tmpl(TEMPLATE, "", "");
    chattest::expect_detected(tmpl, common_chat_params_init_llm_jp_harmony_v1);

    const common_chat_params p = init(request(TOOLS));
    EXPECT_EQ(chat_parts_join(p.prompt), "<|start|>user<|message|>Weather in Oslo?<|end|>" + S);
    EXPECT_EQ(p.generation_prompt, S);
    EXPECT_EQ(p.format, COMMON_CHAT_FORMAT_PEG);
    EXPECT_EQ(p.reasoning_start, "<|channel|>analysis<|message|>");
    // Reasoning sits in a message of its own here, so the general end-of-message marker closes it
    // and there is no separate closing tag.
    EXPECT_EQ(p.reasoning_ends, std::vector<std::string>{"<|end|>"});
    EXPECT_EQ(p.preserved_tokens,
              (std::vector<std::string>{"<|channel|>", "<|constrain|>", "<|message|>", "<|start|>", "<|end|>"}));
    // Developer and system messages share one kind but need a marker each, as their header text
    // differs. The loop compares by index, so the order of the list is checked as well.
    const std::vector<std::pair<int32_t, std::string>> markers = {
        {CHAT_TURN_ASSISTANT, "<|start|>assistant"}, {CHAT_TURN_USER, "<|start|>user"},
        {CHAT_TURN_SYSTEM, "<|start|>developer"},    {CHAT_TURN_SYSTEM, "<|start|>system"},
        {CHAT_TURN_TOOL, "<|start|>functions"}};
    ASSERT_EQ(p.turn_markers.size(), markers.size());
    for (size_t i = 0; i < markers.size(); i++) {
        EXPECT_EQ(p.turn_markers[i].kind, markers[i].first);
        EXPECT_EQ(p.turn_markers[i].text, markers[i].second);
        EXPECT_TRUE(p.turn_markers[i].tokens.empty());
    }
    EXPECT_TRUE(p.grammar_lazy);
    // The first two patterns are anchored at the start, for a call that directly continues the
    // generation prompt, such as " to" or "<|channel|>commentary to=functions". The other two find
    // a call in a later assistant message. Their group begins right after "assistant", which is
    // where the grammar's text begins too; a group starting earlier would feed it a header it does
    // not accept.
    const std::vector<std::string> patterns = {
        "^\\s+to$", "^<\\|channel\\|>\\s*(?:commentary|analysis)\\s+to=functions$",
        "<\\|start\\|>\\s*assistant(\\s+to)",
        "<\\|start\\|>\\s*assistant(<\\|channel\\|>\\s*(?:commentary|analysis)\\s+to)"};
    ASSERT_EQ(p.grammar_triggers.size(), patterns.size());
    for (size_t i = 0; i < patterns.size(); i++) {
        EXPECT_EQ(p.grammar_triggers[i].type, 2);
        EXPECT_EQ(p.grammar_triggers[i].value, patterns[i]);
        EXPECT_EQ(p.grammar_triggers[i].token, -1);
    }

    // A schema, even an empty one, makes the grammar full; no tools and no schema: none.
    chat_template_params in = request(TOOLS);
    in.json_schema = J("{}");
    EXPECT_FALSE(init(in).grammar_lazy);
    EXPECT_FALSE(init(in).grammar.empty());
    in = request(TOOLS);
    // A required call has to be enforced from the first character, so the grammar can't wait for a
    // trigger.
    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_REQUIRED;
    EXPECT_FALSE(init(in).grammar_lazy);
    // The tools are still in the request, yet choosing none removes both the grammar and its
    // triggers.
    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_NONE;
    EXPECT_TRUE(init(in).grammar.empty());
    EXPECT_TRUE(init(in).grammar_triggers.empty());
}

TEST(ChatFormatLlmJpHarmonyV1, MessagesAdaptedAndReturnRewritten) {
    chat_template_params in = request(TOOLS);
    // The end-of-turn rewrite applies only when no generation prompt is added, so it has to be off
    // for the first check.
    in.add_generation_prompt = false;
    // Each assistant message tests one rule: content next to a real tool call is dropped, an empty
    // tool_calls list does not count as a call and keeps its content, and reasoning that is not a
    // string (7) is ignored. The last user message holds a literal "<|return|>" as a trap for the
    // rewrite.
    in.messages = J(R"([{"role":"user","content":"Hi"},
        {"role":"assistant","reasoning_content":"r1","content":"dropped",
         "tool_calls":[{"type":"function","function":{"name":"get_time","arguments":{}}}]},
        {"role":"tool","content":"noon"},
        {"role":"assistant","reasoning_content":"r2","content":"kept","tool_calls":[]},
        {"role":"assistant","reasoning_content":7,"content":"Bye"},
        {"role":"user","content":"x<|return|>"}])");
    // Only the marker closing the last assistant answer changes, from "Bye<|return|>" to
    // "Bye<|end|>". The earlier "kept<|return|>" stays, and so does the one in the user's text,
    // which a plain search for the last "<|return|>" in the prompt would have hit instead.
    EXPECT_EQ(chat_parts_join(init(in).prompt),
              "<|start|>user<|message|>Hi<|end|>"
              "<|start|>assistant<|channel|>analysis<|message|>r1<|end|>"
              "<|start|>assistant to=functions.get_time<|channel|>commentary json<|message|>{}<|call|>"
              "<|start|>functions to=assistant<|channel|>commentary<|message|>noon<|end|>"
              "<|start|>assistant<|channel|>analysis<|message|>r2<|end|>"
              "<|start|>assistant<|channel|>final<|message|>kept<|return|>"
              "<|start|>assistant<|channel|>final<|message|>Bye<|end|>"
              "<|start|>user<|message|>x<|return|><|end|>");

    // Not for inference, or with the generation prompt: left as rendered.
    in.for_inference = false;
    EXPECT_NE(chat_parts_join(init(in).prompt).find("Bye<|return|>"), std::string::npos);
    // Inference is switched back on before the generation prompt is, so that each check has just
    // one reason for leaving the marker alone.
    in.for_inference = true;
    in.add_generation_prompt = true;
    EXPECT_NE(chat_parts_join(init(in).prompt).find("Bye<|return|>"), std::string::npos);
}

TEST(ChatFormatLlmJpHarmonyV1, Prefill) {
    chat_template_params in = request(TOOLS);
    chattest::prefill(in, "Let me", "It is");
    common_chat_params p = init(in);
    // By default only the reasoning prefill is used. The analysis message stays open so that the
    // model continues after "Let me", and "It is" does not appear.
    EXPECT_EQ(p.generation_prompt, "<|start|>assistant<|channel|>analysis<|message|>Let me");
    // The prefilled header takes the place of the bare assistant start and is not added after it,
    // so the start marker occurs once.
    EXPECT_EQ(chat_parts_join(p.prompt), "<|start|>user<|message|>Weather in Oslo?<|end|>" + p.generation_prompt);
    // This mode ends the analysis message with "<|end|>" and opens a final one, because reasoning
    // and answer can't share a message in this format.
    in.prefill_mode = 3;
    p = init(in);
    EXPECT_EQ(p.generation_prompt, "<|start|>assistant<|channel|>analysis<|message|>Let me<|end|>"
                                   "<|start|>assistant<|channel|>final<|message|>It is");
    // The parser reads the prefilled turn and what follows it.
    expect_replies(p.parser, {{p.generation_prompt + " sunny", true, "Let me", "It is sunny", {}}});
}

TEST(ChatFormatLlmJpHarmonyV1, Replies) {
    const common_chat_params p = init(request(TOOLS));
    // The recipient may stand before the channel or after it. Both spellings are built here, and
    // the table expects the same call from either one.
    const std::string weather_after =
        " to=functions.get_weather<|channel|>commentary <|constrain|>json<|message|>" + ARGS;
    const std::string weather_before =
        "<|channel|>commentary to=functions.get_weather <|constrain|>json<|message|>" + ARGS;
    // What a message becomes depends on its recipient before its channel: an analysis message
    // addressed to get_time is a call, not reasoning, while commentary without a recipient is
    // content. Arguments that are cut off come back raw, as {"city": "Os with its space and no
    // closing quote. An undeclared tool, broken JSON or empty arguments fail the whole parse and
    // do not fall back to text.
    expect_replies(p.parser,
                   {
                       {S + "<|channel|>final<|message|>Sunny.", true, "", "Sunny.", {}},
                       {S + "<|channel|>analysis<|message|>Look it up.<|end|>" + S +
                            "<|channel|>commentary<|message|>Checking.<|end|>" + S + weather_after,
                        true, "Look it up.", "Checking.", {{"get_weather", OSLO, ""}}},
                       {S + weather_before, true, "", "", {{"get_weather", OSLO, ""}}},
                       {S + "<|channel|>analysis to=functions.get_time<|message|>{}<|end|>" + S + weather_after, true,
                        "", "", {{"get_time", "{}", ""}, {"get_weather", OSLO, ""}}},
                       {S + "<|channel|>commentary to=functions.get_weather json<|message|>{\"city\": \"Os", true, "",
                        "", {{"get_weather", "{\"city\": \"Os", ""}}, true},
                       {S + "<|channel|>analysis<|message|>still", true, "still", "", {}, true},
                       {S + "<|channel|>commentary to=functions.get_news<|message|>{}", false, "", "", {}},
                       {S + "<|channel|>commentary to=functions.get_time<|message|>{\"a\":}", false, "", "", {}},
                       {S + "<|channel|>commentary to=functions.get_time<|message|>", false, "", "", {}},
                       {"<|channel|>final<|message|>no start", false, "", "", {}},
                   });

    // The reply places one call of each header spelling after an analysis message, so partial
    // parsing is exercised on both.
    expect_prefixes_partial(p.parser, S + "<|channel|>analysis<|message|>Look.<|end|>" + S + weather_after +
                                          "<|end|>" + S + weather_before);

    chat_template_params in = request(TOOLS);
    in.reasoning_format = COMMON_REASONING_FORMAT_NONE;
    in.tools = common_json();
    // Without reasoning extraction the analysis message is kept in the content with its own
    // markers, from "<|channel|>" to "<|end|>". The assistant start and the header of the final
    // message are still removed, which leaves a bare "A" at the end.
    expect_replies(init(in).parser, {{S + "<|channel|>analysis<|message|>hm<|end|>" + S +
                                          "<|channel|>final<|message|>A",
                                      true, "", "<|channel|>analysis<|message|>hm<|end|>A", {}}});

    in = request(TOOLS);
    in.json_schema = J(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})");
    // Reasoning may still come first under a schema, and the JSON label in the final header is
    // optional for the parser. An answer that is not JSON fails and is not returned as text.
    expect_replies(init(in).parser,
                   {
                       {S + "<|channel|>analysis<|message|>hm<|end|>" + S +
                            "<|channel|>final <|constrain|>json<|message|>{\"n\": 1}",
                        true, "hm", "{\"n\": 1}", {}},
                       {S + "<|channel|>final<|message|>not json", false, "", "", {}},
                   });

    in = request(TOOLS);
    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_REQUIRED;
    expect_replies(init(in).parser, {{S + "<|channel|>final<|message|>Sunny.", false, "", "", {}}});
}

TEST(ChatFormatLlmJpHarmonyV1, GrammarAgreesWithParser) {
    const common_chat_params lazy = init(request(TOOLS));
    // Ends with the assistant start, so the second part of each row begins just where the trigger
    // patterns place the start of the grammar.
    const std::string head = S + "<|channel|>analysis<|message|>hm<|end|>" + S;
    const std::string time_call = "<|channel|>analysis to=functions.get_time<|message|>{}";
    // A second call needs "<|end|>" and a new assistant start in front of it. A recipient is
    // accepted on the commentary and analysis channels but not on final, even for a declared tool.
    expect_grammar_agrees(
        lazy.grammar, lazy.parser,
        {
            {head, " to=functions.get_weather<|channel|>commentary json<|message|>" + ARGS, true},
            {head, "<|channel|>commentary to=functions.get_weather <|constrain|>json<|message|>" + ARGS, true},
            {head, time_call + "<|end|>" + S + time_call, true},
            {head, "<|channel|>commentary to=functions.get_news<|message|>{}", false},
            {head, "<|channel|>commentary to=functions.get_time<|message|>{\"a\":}", false},
            {head, "<|channel|>final to=functions.get_time<|message|>{}", false},
        });
    // Only the grammar is asked here. An empty object is fine for get_time above but not for
    // get_weather, so the grammar must carry each tool's own parameter schema.
    EXPECT_FALSE(grammar_engine(lazy.grammar).accepts(" to=functions.get_weather<|channel|>commentary<|message|>{}"));

    chat_template_params in = request(TOOLS);
    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_REQUIRED;
    in.parallel_tool_calls = false;
    const common_chat_params required = init(in);
    // The grammar now covers the whole reply, so nothing is passed ahead of it. A commentary
    // message may precede the call, but with parallel calls off a second call is refused, and a
    // final answer can't stand in for the call.
    expect_grammar_agrees(required.grammar, required.parser,
                          {
                              {"", head + time_call, true},
                              {"", S + "<|channel|>commentary<|message|>Checking.<|end|>" + S + time_call, true},
                              {"", head + time_call + "<|end|>" + S + time_call, false},
                              {"", head + "<|channel|>final<|message|>Sunny.", false},
                          });

    in = request(TOOLS);
    in.json_schema = J(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})");
    const common_chat_params schema = init(in);
    // The JSON must arrive on the final channel: the same object on commentary is refused.
    // Thinking may be left out, and the JSON label may be present or not.
    expect_grammar_agrees(schema.grammar, schema.parser,
                          {
                              {"", head + "<|channel|>final<|constrain|>json<|message|>{\"n\": 1}", true},
                              {"", S + "<|channel|>final<|message|>{\"n\": 1}", true},
                              {"", head + "<|channel|>final<|message|>{\"n\": ", false},
                              {"", head + "<|channel|>commentary<|message|>{\"n\": 1}", false},
                          });
    // Valid JSON with a string where the schema wants an integer, so only a grammar built from the
    // schema itself can refuse it.
    EXPECT_FALSE(grammar_engine(schema.grammar).accepts(S + "<|channel|>final<|message|>{\"n\": \"x\"}"));
}

}  // namespace
