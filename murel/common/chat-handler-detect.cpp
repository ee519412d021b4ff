/*
 * Maps the source text of a chat template to a model family by plain substring tests. An ordered
 * table pairs each family's entry with a predicate, and detection walks it from the top, stopping
 * at the first predicate that holds. The predicates read only the source and keep no state, so the
 * order of the table alone settles which of several matching families wins. The entry handed back
 * lives in the static table; null means that no predicate held.
 */
#include "chat-handler-detect.h"

#include "chat-handlers.h"

#include "common-log.h"

#include <initializer_list>

// A plain, case-sensitive substring search: a marker counts wherever it stands in the source, in a
// template comment or a string literal too.
static bool has(const std::string& s, const char* m) { return s.find(m) != std::string::npos; }

// Stops at the first marker missing; their order in the source plays no part. An empty list would
// hold for any source.
static bool has_all(const std::string& s, std::initializer_list<const char*> ms) {
    for (const char* m : ms)
        if (!has(s, m)) return false;
    return true;
}

// Needs both markers, while the LFM2.5 row below rules out the start marker alone. A source with
// the start but not the end marker therefore matches neither form.
bool chat_template_is_lfm2(const std::string& src) {
    return has_all(src, {"<|tool_list_start|>", "<|tool_list_end|>"});
}

// Also serves as the predicate of the last row, so a change here alters detection as well.
bool chat_template_is_inkling(const std::string& src) {
    return has_all(src, {"<|message_user|>", "<|content_image|>"});
}

namespace {
// The predicate is a plain function pointer, which a lambda converts to only while it captures
// nothing; the named functions above fit the same field.
struct row {
    chat_handler_entry entry;
    bool (*match)(const std::string&);
};
}  // namespace

// Order matters where markers overlap (Harmony XML before GPT-OSS, the two
// LFM2 forms split by the tool-list marker).
static const row ROWS[] = {
    {{chat_handler_id::MINISTRAL_3, "Ministral/Magistral Large 3", common_chat_params_init_ministral_3},
     [](const std::string& s) {
         // The excluded marker keeps out sources that carry a call id: one with all four texts
         // fails here and is offered to the later rows.
         return has_all(s, {"[SYSTEM_PROMPT]", "[TOOL_CALLS]", "[ARGS]"}) && !has(s, "[CALL_ID]");
     }},
    {{chat_handler_id::LLM_JP_HARMONY_V1, "LLM-jp Harmony v1", common_chat_params_init_llm_jp_harmony_v1},
     [](const std::string& s) { return has(s, "chat_format=llm-jp-harmony-v1"); }},
    {{chat_handler_id::HARMONY_XML, "Harmony XML", common_chat_params_init_harmony_xml},
     [](const std::string& s) { return has_all(s, {"<|channel|>", "<|constrain|>xml", "rfl:parameter"}); }},
    {{chat_handler_id::GPT_OSS, "GPT-OSS", common_chat_params_init_gpt_oss}, [](const std::string& s) { return has(s, "<|channel|>"); }},
    {{chat_handler_id::MUSE_SPARK, "Muse Spark", common_chat_params_init_muse_spark},
     [](const std::string& s) { return has_all(s, {"to=commentary", "<|eom|>"}); }},
    {{chat_handler_id::MUSE_GLIMMER, "Muse Glimmer", common_chat_params_init_muse_glimmer},
     [](const std::string& s) { return has_all(s, {"<atem:function_calls>", "<|eom|>"}); }},
    {{chat_handler_id::FUNCTIONARY_V3_2, "Functionary v3.2", common_chat_params_init_functionary_v3_2},
     [](const std::string& s) { return has_all(s, {">>>all", ">>>${recipient}"}); }},
    {{chat_handler_id::KIMI_K2_THINKING, "Kimi K2 Thinking", common_chat_params_init_kimi_k2_thinking},
     [](const std::string& s) { return has_all(s, {"<|tool_calls_section_begin|>", "<|tool_call_begin|>"}); }},
    {{chat_handler_id::KIMI_K3, "Kimi K3", common_chat_params_init_kimi_k3},
     [](const std::string& s) { return has_all(s, {"<|open|>", "<|close|>", "<|end_of_msg|>"}); }},
    {{chat_handler_id::K2_HORIZON, "K2 Horizon", common_chat_params_init_k2_horizon},
     [](const std::string& s) { return has_all(s, {"<|ifm|im_start|>", "<ifm|tool_calls>"}); }},
    {{chat_handler_id::LING_3, "Ling 3.0 (Bailing V3)", common_chat_params_init_ling_3},
     [](const std::string& s) { return has_all(s, {"<role>ASSISTANT</role>", "<arg_key>"}); }},
    {{chat_handler_id::COHERE2_MOE, "Cohere2 MoE", common_chat_params_init_cohere2_moe},
     [](const std::string& s) { return has_all(s, {"<|START_TEXT|>", "<|START_ACTION|>"}); }},
    {{chat_handler_id::LFM2_TOOL_LIST, "LFM2", common_chat_params_init_lfm2_tool_list}, chat_template_is_lfm2},
    {{chat_handler_id::LFM2_5, "LFM2.5", common_chat_params_init_lfm2_5},
     [](const std::string& s) { return has(s, "List of tools: ") && !has(s, "<|tool_list_start|>"); }},
    {{chat_handler_id::GIGACHAT_V3, "GigaChatV3", common_chat_params_init_gigachat_v3},
     [](const std::string& s) {
         // Both separators are required and the function call marker must be absent, so a source
         // that has all three is left to the rows below.
         return has_all(s, {"<|role_sep|>", "<|message_sep|>"}) && !has(s, "<|function_call|>");
     }},
    {{chat_handler_id::MINIMAX_M3, "MiniMax-M3", common_chat_params_init_minimax_m3},
     [](const std::string& s) { return has_all(s, {"]<]minimax[>[", "<tool_call>", "<invoke name="}); }},
    {{chat_handler_id::DEEPSEEK_V3_2, "DeepSeek V3.2/V4/V4.1", common_chat_params_init_deepseek_v3_2},
     [](const std::string& s) {
         // Either section name will do, since both spellings go to the same handler. The next row
         // gives that handler a second way in, for sources that write the marker out instead of
         // building it from a token variable.
         return has_all(s, {"dsml_token", "DSML"}) && (has(s, "function_calls") || has(s, "tool_calls"));
     }},
    {{chat_handler_id::DEEPSEEK_V3_2, "DeepSeek V3.2/V4/V4.1", common_chat_params_init_deepseek_v3_2},
     [](const std::string& s) { return has(s, "\xEF\xBD\x9C" "DSML" "\xEF\xBD\x9C calls>"); }},
    {{chat_handler_id::GEMMA4, "Gemma4", common_chat_params_init_gemma4}, [](const std::string& s) { return has(s, "'<|tool_call>call:'"); }},
    {{chat_handler_id::MINICPM5, "MiniCPM5", common_chat_params_init_minicpm5},
     [](const std::string& s) {
         return has_all(s, {"Tool usage guidelines:", "<function name=\"", "<param name=\""});
     }},
    {{chat_handler_id::TRANSLATEGEMMA, "TranslateGemma", common_chat_params_init_translategemma},
     [](const std::string& s) { return has_all(s, {"[source_lang_code]", "[target_lang_code]"}); }},
    {{chat_handler_id::QWEN3_CODER, "Qwen3-Coder", common_chat_params_init_qwen3_coder},
     [](const std::string& s) {
         // The quoted text is a template expression that joins the tag and the name in one string.
         // A source that writes calls this way is turned down even though it holds all three tags.
         return has_all(s, {"<tool_call>", "<function=", "<parameter="}) &&
                !has(s, "'<tool_call><function=' ~ tool_call.name ~ '>'");
     }},
    {{chat_handler_id::INKLING, "Inkling", common_chat_params_init_inkling}, chat_template_is_inkling},
};

// The pointer refers into the static table: it stays valid for the whole run and the caller must
// not free it.
const chat_handler_entry* chat_specialized_template_detect(const std::string& src) {
    for (const row& r : ROWS) {
        // The first match ends the walk. A source with "<|channel|>", "<|constrain|>xml" and
        // "rfl:parameter" satisfies both the Harmony XML and the GPT-OSS predicate and gets the
        // former, because its row comes first.
        if (!r.match(src)) continue;
        common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, "Using specialized template: %s\n", r.entry.family);
        return &r.entry;
    }
    return nullptr;
}
