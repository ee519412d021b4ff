// Corrections of the analysis for known templates whose markers the probes
// cannot find (or find wrongly); each recognises its template by literal
// texts of the template source.
#include "autoparser/analysis.h"
#include "chat.h"

#include <initializer_list>

namespace autoparser {

// Looks in the template's source, not in rendered text, so the wanted text must match the source
// byte for byte, including spaces and quotes.
static bool has(const common_chat_template& t, const char* text) {
    return t.get_source().find(text) != std::string::npos;
}

// Stops at the first text that is absent; an empty list counts as a match.
static bool has_all(const common_chat_template& t, std::initializer_list<const char*> texts) {
    for (const char* s : texts)
        if (!has(t, s)) return false;
    return true;
}

static void patched(const char* name) { analysis_log(ANALYSIS_COLOR_STEP, "[Patch: %s]\n", name); }

// Adds without looking for duplicates, unlike the token collection in analyze_template, so a token
// already in the list appears twice.
static void append(std::vector<std::string>& list, std::initializer_list<const char*> texts) {
    for (const char* s : texts) list.push_back(s);
}

static const char* const TOOL_CODE_INTERPRETER_SET =
    "set has_code_interpreter = tools | selectattr(\"type\", \"equalto\", \"code_interpreter\") | list | length > 0";
// The literals are split after some hex escapes because a C++ hex escape takes in every hex digit
// that follows. Written as one literal, "\x81" followed by "calls" would swallow the "ca" as well.
// No split is needed before "tool" or "sep", as t and s are not hex digits.
static const char* const TOOL_CALLS_BEGIN_LINE =
    "{{'<\xEF\xBD\x9C" "Assistant\xEF\xBD\x9C><\xEF\xBD\x9Ctool\xE2\x96\x81" "calls\xE2\x96\x81" "begin\xEF\xBD\x9C>"
    "<\xEF\xBD\x9Ctool\xE2\x96\x81" "call\xE2\x96\x81" "begin\xEF\xBD\x9C>' + tool['type'] + "
    "'<\xEF\xBD\x9Ctool\xE2\x96\x81sep\xEF\xBD\x9C>'";
// The doubled backslashes match a backslash followed by n, as the template source spells it, not a
// real line break.
static const char* const HEADER_SYSTEM_PROMPT_SET =
    "{%- set system_prompt = '<|start_header_id|>' + 'system' + '<|end_header_id|>\\n\\n' + message['content'] | "
    "trim + '\\n' + system_prompt_suffix + '<|eot_id|>' -%}";

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. Every entry is called for every template, in table order, and must return without
// changes when its texts are absent. If two entries match, the later one sees and may overwrite
// what the earlier one wrote.
const std::vector<template_patch>& template_patches() {
    static const std::vector<template_patch> table = {
        [](const common_chat_template& t, autoparser& a) {
            // Applies only where the probes found no reasoning. A source that names
            // reasoning_content is left to the probes, which pass reasoning in that field. A
            // source with "<SPECIAL_12>" is skipped too; an entry further down tests for that text
            // and sets its own reasoning markers.
            if (!has(t, "content.split('</think>')") || has(t, "reasoning_content") || has(t, "<SPECIAL_12>") ||
                a.reasoning.mode != NONE)
                return;
            a.reasoning.mode = TAG_BASED;
            a.reasoning.reasoning_start = "<think>";
            a.reasoning.reasoning_end = "</think>";
            append(a.preserved_tokens, {"<think>", "</think>"});
            patched("old Qwen/Deepseek thinking template");
        },
        [](const common_chat_template& t, autoparser& a) {
            if (!has(t, "Write your thoughts between <think></think> and write your response between "
                        "<response></response>"))
                return;
            // Replaces whatever the reasoning probes found, without testing the mode first.
            a.reasoning.mode = TAG_BASED;
            a.reasoning.reasoning_start = "<think>";
            a.reasoning.reasoning_end = "</think>";
            append(a.preserved_tokens, {"<think>", "</think>"});
            // This mode differs from the ALWAYS_WRAPPED that the content probe sets: here the
            // wrapper is tied to the reasoning block.
            a.content.mode = WRAPPED_WITH_REASONING;
            a.content.content_start = "<response>";
            a.content.content_end = "</response>";
            append(a.preserved_tokens, {"<response>", "</response>"});
            patched("Granite 3.3");
        },
        [](const common_chat_template& t, autoparser& a) {
            // A content start found by the probes wins, and then the user opener below is left as
            // detected too.
            if (!has_all(t, {"<|CHATBOT_TOKEN|>", "<|END_OF_TURN_TOKEN|>"}) || !a.content.content_start.empty()) return;
            a.content.mode = ALWAYS_WRAPPED;
            a.content.content_start = "<|CHATBOT_TOKEN|>";
            a.content.content_end = "<|END_OF_TURN_TOKEN|>";
            append(a.preserved_tokens, {"<|CHATBOT_TOKEN|>", "<|END_OF_TURN_TOKEN|>"});
            a.user_msg_start = "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>";
            patched("Cohere Command R+");
        },
        [](const common_chat_template& t, autoparser& a) {
            if (!has(t, TOOL_CODE_INTERPRETER_SET)) return;
            a.content.mode = PLAIN;
            a.content.content_end.clear();
            // The name prefix is emptied because per_call_start already ends right where the name
            // begins: "<function=" followed by the name. The closing text likewise moves to
            // per_call_end, so func_close is emptied to avoid expecting it twice.
            a.tools.function.func_name_prefix.clear();
            a.tools.format.tool_section_start.clear();
            a.tools.format.tool_section_end.clear();
            a.tools.format.per_call_start = "<function=";
            a.tools.format.per_call_end = "</function>";
            a.tools.function.func_close.clear();
            // The list still holds tokens from the markers just replaced, so it is emptied before
            // the new ones go in.
            a.preserved_tokens.clear();
            append(a.preserved_tokens, {"<|eot_id|>", "<|eom_id|>", "<function=", ">", "</function>"});
            patched("Functionary 3.1");
        },
        [](const common_chat_template& t, autoparser& a) {
            if (!has(t, TOOL_CALLS_BEGIN_LINE)) return;
            a.tools.format.tool_section_start = "<\xEF\xBD\x9Ctool\xE2\x96\x81" "calls\xE2\x96\x81" "begin\xEF\xBD\x9C>";
            a.tools.format.tool_section_end = "<\xEF\xBD\x9Ctool\xE2\x96\x81" "calls\xE2\x96\x81" "end\xEF\xBD\x9C>";
            // The matched source line writes tool['type'] between the call opener and the
            // separator. The opener here therefore ends in the fixed word "function", and the
            // separator becomes the prefix of the function name.
            a.tools.format.per_call_start =
                "<\xEF\xBD\x9Ctool\xE2\x96\x81" "call\xE2\x96\x81" "begin\xEF\xBD\x9C>function";
            a.tools.function.func_name_prefix = "<\xEF\xBD\x9Ctool\xE2\x96\x81sep\xEF\xBD\x9C>";
            a.tools.format.per_call_end = "<\xEF\xBD\x9Ctool\xE2\x96\x81" "call\xE2\x96\x81" "end\xEF\xBD\x9C>";
            a.tools.function.func_close = "```";
            patched("DeepSeek-R1-Distill-Qwen");
        },
        [](const common_chat_template& t, autoparser& a) {
            // All four texts are required, since this entry rewrites the format, content,
            // reasoning and both openers in one go.
            if (!has_all(t, {"<SPECIAL_10>", "<SPECIAL_11>", "<SPECIAL_12>", "<TOOL_RESPONSE>"})) return;
            tool_format& f = a.tools.format;
            // With the section markers empty, the per-call pair encloses a JSON array of calls, in
            // the form "<TOOLCALL>[...]</TOOLCALL>"; calls_in_array records that the array is
            // there.
            f.mode = tool_mode::JSON_NATIVE;
            f.tool_section_start.clear();
            f.tool_section_end.clear();
            f.per_call_start = "<TOOLCALL>";
            f.per_call_end = "</TOOLCALL>";
            f.calls_in_array = true;
            a.content.mode = PLAIN;
            a.content.content_start.clear();
            a.content.content_end.clear();
            a.reasoning.mode = TAG_BASED;
            a.reasoning.reasoning_start = "<think>\n";
            a.reasoning.reasoning_end = "</think>";
            a.assistant_msg_start = "<SPECIAL_11>Assistant";
            a.user_msg_start = "<SPECIAL_11>User";
            // Must come before the append, otherwise tokens of the discarded markers would stay
            // preserved.
            a.preserved_tokens.clear();
            append(a.preserved_tokens, {"<SPECIAL_11>", "</think>", "<TOOLCALL>", "</TOOLCALL>"});
            patched("Nemotron Nano v2");
        },
        [](const common_chat_template& t, autoparser& a) {
            // Only the two turn openers are replaced; the reasoning, content and tool results of
            // the probes stand.
            if (!has(t, HEADER_SYSTEM_PROMPT_SET)) return;
            a.assistant_msg_start = "<|start_header_id|>assistant<|end_header_id|>";
            a.user_msg_start = "<|start_header_id|>user<|end_header_id|>";
            patched("Fireworks v2");
        },
        [](const common_chat_template& t, autoparser& a) {
            if (!has(t, "<|begin|>assistant<|think|><|end|>")) return;
            // Shorter than the text that identifies the template: the reasoning marker after the
            // role is not part of the opener.
            a.assistant_msg_start = "<|begin|>assistant";
            patched("Solar Open");
        },
        [](const common_chat_template& t, autoparser& a) {
            if (!has(t, "if not loop.last and '[BEGIN FINAL RESPONSE]' in asst_text")) return;
            a.user_msg_start = "<|begin_user|>";
            a.assistant_msg_start = "<|begin_assistant|>";
            patched("Apriel 1.6");
        },
        [](const common_chat_template& t, autoparser& a) {
            // Both phrases must be present; one alone does not select this entry.
            if (!has_all(t, {"Respond in the format {\"name\": function name", "Do not use variables."})) return;
            a.tools.format.type_prefix = true;
            patched("JSON name/parameters tool instruction");
        },
        [](const common_chat_template& t, autoparser& a) {
            if (!has(t, "laguna_glm_thinking")) return;
            // Trims the markers in place, so whitespace around them is no longer part of what is
            // expected: "\n</think>\n" would become "</think>". The preserved tokens need no
            // update, because they were trimmed when collected.
            for (std::string* s : {&a.reasoning.reasoning_start, &a.reasoning.reasoning_end,
                                   &a.tools.arguments.arg_value_prefix, &a.tools.arguments.arg_value_suffix,
                                   &a.tools.arguments.arg_separator})
                *s = trim_whitespace(*s);
            a.tools.arguments.space_before_call_end = true;
            a.additional_stops.push_back("</assistant>");
            patched("Laguna");
        },
        [](const common_chat_template& t, autoparser& a) {
            if (!has(t, "Bailing V3 chat template")) return;
            // Only the value suffix is trimmed here; the value prefix and the argument separator
            // keep the whitespace the probes found.
            a.tools.arguments.arg_value_suffix = trim_whitespace(a.tools.arguments.arg_value_suffix);
            a.tools.arguments.space_before_call_end = true;
            patched("Bailing V3");
        },
    };
    return table;
}

}  // namespace autoparser
