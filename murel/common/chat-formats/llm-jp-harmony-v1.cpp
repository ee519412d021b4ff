// LLM-jp Harmony v1: channel messages "<|start|>assistant<|channel|>NAME
// <|message|>TEXT<|end|>" with reasoning in "analysis", preambles in
// "commentary" and the answer in "final"; a call is a commentary or analysis
// message addressed " to=functions.NAME", before or after its channel header.
#include "chat-handlers.h"
#include "chat-peg.h"

namespace {

const char* const START = "<|start|>";
const char* const END = "<|end|>";
const char* const CHANNEL = "<|channel|>";
const char* const MESSAGE = "<|message|>";
const char* const CONSTRAIN = "<|constrain|>";
const char* const RECIPIENT = " to=functions.";

// A copy with "thinking" beside every string "reasoning_content"; a message
// that also calls tools loses its content.
common_json adapt_messages(const common_json& messages) {
    common_json out = common_json::array();
    if (!messages.is_array()) return out;
    for (size_t i = 0; i < messages.size(); i++) {
        common_json m = messages.at(i);
        if (m.is_object() && m.contains("reasoning_content") && m.at("reasoning_content").is_string()) {
            m["thinking"] = m.at("reasoning_content");
            if (m.contains("tool_calls") && m.at("tool_calls").is_array() && !m.at("tool_calls").empty()) {
                m.erase("content");
            }
        }
        out.push_back(m);
    }
    return out;
}

common_peg_parser build_parser(common_chat_peg_builder& p, const common_chat_handler_inputs& in) {
    const common_peg_parser spaces = p.chars("[ ]", 0, -1);
    auto channel = [&](const common_peg_parser& name) { return p.literal(CHANNEL) + spaces + name; };
    const common_peg_parser message_open = p.literal(MESSAGE) + p.chars("[ ]", 0, 1);
    const common_peg_parser constraint =
        p.optional(p.space() + p.optional(p.literal(CONSTRAIN) + spaces) + p.chars("[A-Za-z0-9_-]", 1, -1));
    const common_peg_parser start = p.rule("start", p.literal(START) + spaces + "assistant");
    const common_peg_parser end = p.rule("end", p.literal(END));
    const common_peg_parser text = p.rule("message-content", p.until(END));

    const common_peg_parser analysis_open = channel(p.literal("analysis")) + message_open;
    const common_peg_parser analysis =
        p.rule("analysis", chat_inputs_extract_reasoning(in) ? analysis_open + p.reasoning(text) + end
                                                             : p.content(analysis_open + text + end));
    const common_peg_parser preamble =
        p.rule("preamble", channel(p.literal("commentary")) + message_open + p.content(text) + end);
    const common_peg_parser any = p.rule("any", preamble | analysis);

    if (chat_inputs_has_schema(in)) {
        const common_peg_parser answer =
            p.rule("response-format", channel(p.literal("final")) + constraint + message_open +
                                          p.content(p.schema(p.json(), "response-format-schema", in.json_schema)));
        return p.zero_or_more(start + analysis) + start + answer;
    }
    const common_peg_parser final_answer =
        p.rule("final", channel(p.literal("final")) + message_open + p.content(text));
    const common_peg_parser history = p.zero_or_more(start + any) + start;
    if (!chat_inputs_tools_active(in)) return history + final_answer;

    common_peg_parser alternatives = p.choice_empty();
    foreach_tool_function(in.tools, [&](size_t i, const common_json& tool) {
        const common_json& function = tool.at("function");
        const std::string name = function.at("name").get_string();
        const std::string id = "tool-" + std::to_string(i);
        const common_peg_parser kind = p.literal("commentary") | p.literal("analysis");
        const common_peg_parser args =
            p.tool_args(p.schema(p.json(), id + "-schema", normalize_tool_parameters(function)));
        const common_peg_parser recipient_first = p.tool_open(p.literal(RECIPIENT) + p.tool_name(p.literal(name)) +
                                                              channel(kind) + constraint + message_open);
        const common_peg_parser channel_first =
            p.tool_open(channel(kind) + RECIPIENT + p.tool_name(p.literal(name)) + constraint + message_open);
        alternatives |= p.rule(id, p.tool(recipient_first + args) | p.tool(channel_first + args));
    });
    common_peg_parser calls = alternatives;
    if (in.parallel_tool_calls) calls += p.zero_or_more(end + start + alternatives);
    const common_peg_parser tool_call = p.trigger_rule("tool-call", calls);
    if (in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED) return history + tool_call;
    return history + (tool_call | final_answer);
}

}  // namespace

common_chat_params common_chat_params_init_llm_jp_harmony_v1(const common_chat_template& tmpl,
                                                             const common_chat_handler_inputs& in) {
    common_chat_params out;
    const common_json messages = adapt_messages(in.messages);
    out.prompt = chat_template_render(tmpl, in, &messages);
    if (in.for_inference && !in.add_generation_prompt) chat_parts_replace_last(out.prompt, "<|return|>", END);
    out.generation_prompt = chat_template_generation_prompt(tmpl, in, &messages);
    out.turn_markers = {
        {CHAT_TURN_ASSISTANT, "<|start|>assistant", {}}, {CHAT_TURN_USER, "<|start|>user", {}},
        {CHAT_TURN_SYSTEM, "<|start|>developer", {}},    {CHAT_TURN_SYSTEM, "<|start|>system", {}},
        {CHAT_TURN_TOOL, "<|start|>functions", {}},
    };
    out.format = COMMON_CHAT_FORMAT_PEG;
    out.supports_reasoning = true;
    out.reasoning_start = "<|channel|>analysis<|message|>";
    out.reasoning_ends = {END};
    out.preserved_tokens = {CHANNEL, CONSTRAIN, MESSAGE, START, END};

    chat_params_prefill(out, in, "<|start|>assistant<|channel|>analysis<|message|>",
                        "<|end|><|start|>assistant<|channel|>final<|message|>");

    common_chat_peg_builder p;
    p.set_root(build_parser(p, in));
    out.parser = p.build();

    const bool has_schema = chat_inputs_has_schema(in);
    if (has_schema || chat_inputs_tools_active(in)) {
        const bool lazy =
            !(has_schema || (chat_inputs_has_tools(in) && in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED));
        chat_params_grammar(out, lazy,
                            {
                                {2, "^\\s+to$", -1},
                                {2, "^<\\|channel\\|>\\s*(?:commentary|analysis)\\s+to=functions$", -1},
                                {2, "<\\|start\\|>\\s*assistant(\\s+to)", -1},
                                {2, "<\\|start\\|>\\s*assistant(<\\|channel\\|>\\s*(?:commentary|analysis)\\s+to)", -1},
                            });
    }
    return out;
}
