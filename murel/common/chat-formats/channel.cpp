/*
 * Prepares requests for templates that write channel messages. The history is reshaped once and
 * that one copy feeds both the prompt and the generation prompt, so the two are rendered from the
 * same messages. A separate step writes the reasoning delimiters and prefill strings into the same
 * params record.
 */
#include "chat-formats/channel.h"

common_json channel_adapt_messages(const common_json& messages) {
    common_json out = common_json::array();
    // A value that is not an array gives an empty array, so callers can rely on getting a list.
    if (!messages.is_array()) return out;
    for (size_t i = 0; i < messages.size(); i++) {
        common_json m = messages.at(i);
        if (m.is_object() && m.contains("reasoning_content") && m.at("reasoning_content").is_string()) {
            m["thinking"] = m.at("reasoning_content");
            // Nested in the reasoning test, so a calling message without string reasoning keeps
            // its content.
            if (m.contains("tool_calls") && m.at("tool_calls").is_array() && !m.at("tool_calls").empty())
                m.erase("content");
        }
        out.push_back(m);
    }
    return out;
}

void channel_render(common_chat_params& out, const common_chat_template& tmpl, const common_chat_handler_inputs& in) {
    const common_json messages = channel_adapt_messages(in.messages);
    out.prompt = chat_template_render(tmpl, in, &messages);
    if (in.for_inference && !in.add_generation_prompt) chat_parts_replace_last(out.prompt, "<|return|>", "<|end|>");
    out.generation_prompt = chat_template_generation_prompt(tmpl, in, &messages);
}

void channel_set_frame(common_chat_params& out, const common_chat_handler_inputs& in) {
    out.format = COMMON_CHAT_FORMAT_PEG;
    out.supports_reasoning = true;
    out.reasoning_start = "<|channel|>analysis<|message|>";
    out.reasoning_ends = {"<|end|>"};
    out.preserved_tokens = {"<|channel|>", "<|constrain|>", "<|message|>", "<|start|>", "<|end|>"};
    chat_params_prefill(out, in, "<|start|>assistant<|channel|>analysis<|message|>",
                        "<|end|><|start|>assistant<|channel|>final<|message|>");
}

std::vector<chat_turn_marker> channel_turn_markers() {
    // Developer and system headers both count as system turns.
    return {
        {CHAT_TURN_ASSISTANT, "<|start|>assistant", {}}, {CHAT_TURN_USER, "<|start|>user", {}},
        {CHAT_TURN_SYSTEM, "<|start|>developer", {}},    {CHAT_TURN_SYSTEM, "<|start|>system", {}},
        {CHAT_TURN_TOOL, "<|start|>functions", {}},
    };
}
