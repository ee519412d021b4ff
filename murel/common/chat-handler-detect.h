// Picks the hand-written model-family handler for a template source by its
// marker texts.
#pragma once

#include <string>

enum class chat_handler_id : int {
    MINISTRAL_3,
    LLM_JP_HARMONY_V1,
    HARMONY_XML,
    GPT_OSS,
    MUSE_SPARK,
    MUSE_GLIMMER,
    FUNCTIONARY_V3_2,
    KIMI_K2_THINKING,
    KIMI_K3,
    K2_HORIZON,
    LING_3,
    COHERE2_MOE,
    LFM2_TOOL_LIST,  // the LFM2 handler with the tool-list markers
    LFM2_5,          // the LFM2 handler with the "List of tools: " form
    GIGACHAT_V3,
    MINIMAX_M3,
    DEEPSEEK_V3_2,
    GEMMA4,
    MINICPM5,
    TRANSLATEGEMMA,
    QWEN3_CODER,
    INKLING,
};

struct common_chat_params;
struct chat_template_params;
class common_chat_template;

struct chat_handler_entry {
    chat_handler_id id;
    const char* family;  // as the debug line names it
    // The family's handler; null while a family has none in this build.
    common_chat_params (*init)(const common_chat_template&, const chat_template_params&) = nullptr;
};

bool chat_template_is_lfm2(const std::string& src);
bool chat_template_is_inkling(const std::string& src);

// The first family whose markers the source holds, or null.
const chat_handler_entry* chat_specialized_template_detect(const std::string& src);
