// Translation models whose template takes every user turn as one typed text
// block naming the source and target languages. No reasoning, no tools: the
// whole reply is the translation.
#include "chat-handlers.h"

#include "chat-peg.h"
#include "common-log.h"

namespace {

const char* const DEFAULT_CODE = "en-GB";

std::string lang_code(const common_json& extra, const char* key) {
    return extra.contains(key) ? extra.at(key).get_string() : DEFAULT_CODE;
}

// The text of a user message: a string as it is, the "text" members of a
// list joined by line breaks, anything else empty.
std::string user_text(const common_json& message) {
    if (!message.contains("content")) return "";
    const common_json& content = message.at("content");
    if (content.is_string()) return content.get_string();
    std::string text;
    if (!content.is_array()) return text;
    for (size_t i = 0; i < content.size(); i++) {
        if (!text.empty()) text += "\n";
        const common_json& part = content.at(i);
        if (part.contains("text")) text += part.at("text").get_string();
    }
    return text;
}

}  // namespace

common_chat_params common_chat_params_init_translategemma(const common_chat_template& tmpl,
                                                          const common_chat_handler_inputs& in) {
    const std::string source = lang_code(in.extra_context, "source_lang_code");
    const std::string target = lang_code(in.extra_context, "target_lang_code");
    for (const char* key : {"source_lang_code", "target_lang_code"}) {
        if (!in.extra_context.contains(key) && common_log_verbosity_threshold >= 2)
            common_log_msg(2, OVRA_LOG_LEVEL_WARN,
                           "TranslateGemma: %s not set in chat_template_kwargs, defaulting to en-GB\n", key);
    }

    common_json messages = common_json::array();
    if (in.messages.is_array()) {
        for (size_t i = 0; i < in.messages.size(); i++) {
            common_json m = in.messages.at(i);
            if (m.is_object() && m.contains("role") && m.at("role").is_string() &&
                m.at("role").get_string() == "user") {
                common_json block = common_json::object();
                block["type"] = "text";
                block["text"] = user_text(m);
                block["source_lang_code"] = source;
                block["target_lang_code"] = target;
                common_json content = common_json::array();
                content.push_back(block);
                m["content"] = content;
            }
            messages.push_back(m);
        }
    }

    common_chat_params data;
    data.prompt = chat_template_render(tmpl, in, &messages);
    data.generation_prompt = chat_template_generation_prompt(tmpl, in, &messages);
    data.format = COMMON_CHAT_FORMAT_PEG;
    chat_params_prefill_answer(data, in, "<start_of_turn>model\n");

    data.parser = build_chat_peg_parser([&](common_chat_peg_builder& b) {
        return b.literal(data.generation_prompt) << b.content(b.rest());
    });
    return data;
}
