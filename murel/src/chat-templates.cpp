// Built-in chat templates: detection by name or marker text, the layouts of
// every kind, and the public formatting entry.
#include "chat-templates.h"

#include "murel-impl.h"

#include <climits>
#include <cstring>

namespace {

// Plain byte-for-byte, case-sensitive search: the marker is no pattern, so braces, quotes and
// brackets in it match only themselves.
bool contains(const std::string& text, const char* marker) { return text.find(marker) != std::string::npos; }

// The range from '\t' to '\r' covers tab, newline, vertical tab, form feed and carriage return.
// Unlike isspace, the test ignores the locale, and bytes of multi-byte UTF-8 characters never
// match it, so trimming can't cut into such a character.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Works on its own copy and changes only a to z, so "assistant_tool_call" becomes
// "ASSISTANT_TOOL_CALL" and other bytes pass through.
std::string ascii_upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

}  // namespace

// Narrows a half-open range from both ends and copies what is left. For "  hi \n" start stops at 2
// and end at 4, giving "hi". For text that is all whitespace start meets end at the size, where
// substr still returns an empty string.
std::string murel_trim(const std::string& text) {
    size_t start = 0;
    size_t end = text.size();
    while (start < end && is_ascii_space(text[start])) start++;
    while (end > start && is_ascii_space(text[end - 1])) end--;
    return text.substr(start, end - start);
}

// Accepts either a template's name or its full source text. An exact name wins; otherwise the text
// is searched for telltale markers and the first matching test decides. Many markers occur in
// several families, so the order of the tests is part of the logic: a new test must go before any
// broader one that would also match.
murel_chat_template_kind murel_chat_detect_template(const std::string& tmpl) {
    // The iterator is compared with end() from a second call, so murel_chat_template_names must
    // hand out the same container each time.
    auto named = murel_chat_template_names().find(tmpl);
    if (named != murel_chat_template_names().end()) return named->second;

    auto has = [&tmpl](const char* marker) { return contains(tmpl, marker); };
    // The templates of this group share the ChatML opening marker, so the narrower markers are
    // tried first and plain ChatML is the fallback.
    if (has("<|im_start|>")) {
        if (has("<|im_sep|>")) return LLM_CHAT_TEMPLATE_PHI4;
        if (has("<end_of_utterance>")) return LLM_CHAT_TEMPLATE_SMOLVLM;
        return LLM_CHAT_TEMPLATE_CHATML;
    }
    // compare with these bounds is a prefix test and also copes with text shorter than seven
    // characters. Strings that start with "mistral" but are not in the name table thus enter this
    // branch without any [INST] marker.
    if (tmpl.compare(0, 7, "mistral") == 0 || has("[INST]")) {
        // The marker search yields only the plain V7 kind. LLM_CHAT_TEMPLATE_MISTRAL_V7_TEKKEN is
        // never returned from here on, so it has to come from the name table or straight from a
        // caller of murel_chat_render.
        if (has("[SYSTEM_PROMPT]")) return LLM_CHAT_TEMPLATE_MISTRAL_V7;
        if (has("' [INST] ' + system_message") || has("[AVAILABLE_TOOLS]")) {
            // Spacing around [INST] separates the versions. The system_message marker above
            // contains " [INST]" itself, so a text that got in through it ends as V1; the two V3
            // results are reached through [AVAILABLE_TOOLS] alone.
            if (has(" [INST]")) return LLM_CHAT_TEMPLATE_MISTRAL_V1;
            if (has("\"[INST]\"")) return LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN;
            return LLM_CHAT_TEMPLATE_MISTRAL_V3;
        }
        // These kinds differ in trimming, in a repeated "<s>" and in the <<SYS>> wrapper. A text
        // that has both content.strip() and <<SYS>> counts as the strip kind, which writes the
        // wrapper too.
        if (has("content.strip()")) return LLM_CHAT_TEMPLATE_MUREL2_SYS_STRIP;
        if (has("bos_token + '[INST]")) return LLM_CHAT_TEMPLATE_MUREL2_SYS_BOS;
        if (has("<<SYS>>")) return LLM_CHAT_TEMPLATE_MUREL2_SYS;
        return LLM_CHAT_TEMPLATE_MUREL2;
    }
    // Must precede the <|assistant|> and <|user|> pair below, which would otherwise claim a text
    // that holds all three markers.
    if (has("<|assistant|>") && has("<|end|>")) return LLM_CHAT_TEMPLATE_PHI3;
    if (has("[gMASK]<sop>")) return LLM_CHAT_TEMPLATE_CHATGLM4;
    if (has("<|assistant|>") && has("<|user|>")) {
        if (has("<|tool_declare|>")) return LLM_CHAT_TEMPLATE_EXAONE_MOE;
        if (has("</s>")) return LLM_CHAT_TEMPLATE_FALCON3;
        return LLM_CHAT_TEMPLATE_GLMEDGE;
    }
    if (has("<|{{ item['role'] }}|>") && has("<|begin_of_image|>")) return LLM_CHAT_TEMPLATE_GLMEDGE;
    // A text with both <|user|> and <|assistant|> has already returned above, so this is reached
    // only when the literal <|assistant|> is absent, for example because the template builds that
    // tag from the role.
    if (has("<|user|>") && has("<|endoftext|>")) return LLM_CHAT_TEMPLATE_ZEPHYR;
    if (has("bos_token + message['role']")) return LLM_CHAT_TEMPLATE_MONARCH;
    if (has("<start_of_turn>")) return LLM_CHAT_TEMPLATE_GEMMA;
    // The doubled backslashes match a backslash followed by n, as spelled in the template's
    // source, not a real line break. The RWKV test below does the same.
    if (has("'\\n\\nAssistant: ' + eos_token")) return LLM_CHAT_TEMPLATE_ORION;
    if (has("GPT4 Correct ")) return LLM_CHAT_TEMPLATE_OPENCHAT;
    // Both layouts share the USER and ASSISTANT labels; only the one with a labelled system line
    // contains "SYSTEM: ".
    if (has("USER: ") && has("ASSISTANT: ")) {
        return has("SYSTEM: ") ? LLM_CHAT_TEMPLATE_VICUNA_ORCA : LLM_CHAT_TEMPLATE_VICUNA;
    }
    if (has("### Instruction:") && has("<|EOT|>")) return LLM_CHAT_TEMPLATE_DEEPSEEK;
    if (has("<|START_OF_TURN_TOKEN|>") && has("<|USER_TOKEN|>")) return LLM_CHAT_TEMPLATE_COMMAND_R;
    if (has("<|start_header_id|>") && has("<|end_header_id|>")) return LLM_CHAT_TEMPLATE_MUREL3;
    // Differs from the ChatGLM4 marker tested earlier only by the angle brackets around sop, so
    // neither string contains the other.
    if (has("[gMASK]sop")) return LLM_CHAT_TEMPLATE_CHATGLM3;
    if (has("<用户>")) return LLM_CHAT_TEMPLATE_MINICPM;
    if (has("'Assistant: ' + message['content'] + eos_token")) return LLM_CHAT_TEMPLATE_DEEPSEEK2;
    if (has("<｜Assistant｜>") && has("<｜User｜>") && has("<｜end▁of▁sentence｜>")) return LLM_CHAT_TEMPLATE_DEEPSEEK3;
    if (has("[|system|]") && has("[|assistant|]") && has("[|endofturn|]")) {
        return has("[|tool|]") ? LLM_CHAT_TEMPLATE_EXAONE4 : LLM_CHAT_TEMPLATE_EXAONE3;
    }
    if (has("rwkv-world") || has("{{- 'User: ' + message['content']|trim + '\\n\\n' -}}")) {
        return LLM_CHAT_TEMPLATE_RWKV_WORLD;
    }
    // Tool tags split the older layout from the two 4.x kinds. Those two are told apart here, yet
    // render_simple and generation_prompt treat them alike.
    if (has("<|start_of_role|>")) {
        if (!has("<tool_call>") && !has("<tools>")) return LLM_CHAT_TEMPLATE_GRANITE;
        return has("g4_default_system_message") ? LLM_CHAT_TEMPLATE_GRANITE_4_0 : LLM_CHAT_TEMPLATE_GRANITE_4_1;
    }
    if (has("message['role'] + additional_special_tokens[0] + message['content'] + additional_special_tokens[1]")) {
        return LLM_CHAT_TEMPLATE_GIGACHAT;
    }
    if (has("<|role_start|>")) return LLM_CHAT_TEMPLATE_MEGREZ;
    if (has(" Ассистент:")) return LLM_CHAT_TEMPLATE_YANDEX;
    // The quote style around HUMAN is what tells these apart: single quotes give the plain kind,
    // double quotes together with <think> the thinking kind. The third variant spells out the
    // whole human tag and closes its turns with <|role_end|>.
    if (has("<role>ASSISTANT</role>") && has("'HUMAN'")) return LLM_CHAT_TEMPLATE_BAILING;
    if (has("<role>ASSISTANT</role>") && has("\"HUMAN\"") && has("<think>")) return LLM_CHAT_TEMPLATE_BAILING_THINK;
    if (has("<role>ASSISTANT</role>") && has("<role>HUMAN</role>") && has("<|role_end|>")) {
        return LLM_CHAT_TEMPLATE_BAILING2;
    }
    if (has("<|header_start|>") && has("<|header_end|>")) return LLM_CHAT_TEMPLATE_MUREL4;
    if (has("<|endofuserprompt|>")) return LLM_CHAT_TEMPLATE_ENDOFUSERPROMPT;
    if (has("<|extra_0|>") && has("<|extra_4|>")) return LLM_CHAT_TEMPLATE_HUNYUAN_MOE;
    if (has("<|start|>") && has("<|channel|>")) return LLM_CHAT_TEMPLATE_GPT_OSS;
    // Both Hunyuan kinds here share the assistant marker, so the begin-of-sentence marker is
    // checked first; a text that holds it never reaches the dense kind.
    if (has("<｜hy_Assistant｜>") && has("<｜hy_begin▁of▁sentence｜>")) return LLM_CHAT_TEMPLATE_HUNYUAN_VL;
    if (has("<｜hy_Assistant｜>") && has("<｜hy_place▁holder▁no▁3｜>")) return LLM_CHAT_TEMPLATE_HUNYUAN_DENSE;
    if (has("<|im_assistant|>assistant<|im_middle|>")) return LLM_CHAT_TEMPLATE_KIMI_K2;
    if (has("<seed:bos>")) return LLM_CHAT_TEMPLATE_SEED_OSS;
    if (has("'Assistant: '  + message['content'] + '<|separator|>")) return LLM_CHAT_TEMPLATE_GROK_2;
    if (has("[unused9]系统：[unused10]")) return LLM_CHAT_TEMPLATE_PANGU_EMBEDDED;
    if (has("<|begin|>") && has("<|end|>") && has("<|content|>")) return LLM_CHAT_TEMPLATE_SOLAR_OPEN;
    // Callers have to test for this value: murel_chat_render rejects it with -1.
    return LLM_CHAT_TEMPLATE_UNKNOWN;
}

namespace {

// One message of a kind whose layout depends on nothing but the message (and
// its position); appends its text.
void render_simple(murel_chat_template_kind kind, size_t i, const std::string& role, const std::string& content,
                   std::string& ss) {
    // Roles are compared exactly and case-sensitively. For a role such as "tool" all three flags
    // are false, and the layout then decides: an else branch treats the message like some other
    // role, while a chain without one drops it silently.
    const bool system = role == "system";
    const bool user = role == "user";
    const bool assistant = role == "assistant";
    switch (kind) {
        case LLM_CHAT_TEMPLATE_CHATML: ss += "<|im_start|>" + role + "\n" + content + "<|im_end|>\n"; break;
        case LLM_CHAT_TEMPLATE_PHI3: ss += "<|" + role + "|>\n" + content + "<|end|>\n"; break;
        case LLM_CHAT_TEMPLATE_PHI4: ss += "<|im_start|>" + role + "<|im_sep|>" + content + "<|im_end|>"; break;
        case LLM_CHAT_TEMPLATE_FALCON3: ss += "<|" + role + "|>\n" + content + "\n"; break;
        case LLM_CHAT_TEMPLATE_ZEPHYR: ss += "<|" + role + "|>\n" + content + "<|endoftext|>\n"; break;
        case LLM_CHAT_TEMPLATE_MONARCH:
            // The first message goes without "<s>". System "A" and user "B" give
            // "system\nA</s>\n<s>user\nB</s>\n".
            ss += (i == 0 ? "" : "<s>") + role + "\n" + content + "</s>\n";
            break;
        // The role is not written at all, so the messages simply run together.
        case LLM_CHAT_TEMPLATE_DEEPSEEK_OCR: ss += content; break;
        case LLM_CHAT_TEMPLATE_MUREL3:
            ss += "<|start_header_id|>" + role + "<|end_header_id|>\n\n" + murel_trim(content) + "<|eot_id|>";
            break;
        case LLM_CHAT_TEMPLATE_CHATGLM3: ss += "<|" + role + "|>\n " + content; break;
        case LLM_CHAT_TEMPLATE_CHATGLM4:
        case LLM_CHAT_TEMPLATE_GLMEDGE: ss += "<|" + role + "|>\n" + content; break;
        case LLM_CHAT_TEMPLATE_GRANITE:
            ss += "<|start_of_role|>" + role + "<|end_of_role|>";
            // This kind keeps the role name assistant_tool_call in the header and adds the call
            // marker after it. The 4.x kinds below write the header as plain assistant instead.
            if (role == "assistant_tool_call") ss += "<|tool_call|>";
            ss += content + "<|end_of_text|>\n";
            break;
        case LLM_CHAT_TEMPLATE_GRANITE_4_0:
        case LLM_CHAT_TEMPLATE_GRANITE_4_1:
            if (role == "assistant_tool_call") {
                ss += "<|start_of_role|>assistant<|end_of_role|><|tool_call|>";
            } else {
                ss += "<|start_of_role|>" + role + "<|end_of_role|>";
            }
            ss += content + "<|end_of_text|>\n";
            break;
        case LLM_CHAT_TEMPLATE_MEGREZ:
            ss += "<|role_start|>" + role + "<|role_end|>" + content + "<|turn_end|>";
            break;
        case LLM_CHAT_TEMPLATE_BAILING:
        case LLM_CHAT_TEMPLATE_BAILING_THINK:
            // A user turn is labelled HUMAN, other roles are upper-cased. No closing marker
            // follows the content; the next <role> tag is the only boundary.
            ss += "<role>" + (user ? std::string("HUMAN") : ascii_upper(role)) + "</role>" + content;
            break;
        case LLM_CHAT_TEMPLATE_MUREL4:
            ss += "<|header_start|>" + role + "<|header_end|>\n\n" + murel_trim(content) + "<|eot|>";
            break;
        case LLM_CHAT_TEMPLATE_GPT_OSS:
            // An assistant message closes with its own marker, other roles with <|end|>.
            ss += "<|start|>" + role + "<|message|>" + content + (assistant ? "<|return|>" : "<|end|>");
            break;
        case LLM_CHAT_TEMPLATE_SEED_OSS:
            // Only assistant text is trimmed; the other roles keep their whitespace exactly.
            ss += "<seed:bos>" + role + "\n" + (assistant ? murel_trim(content) : content) + "<seed:eos>";
            break;
        case LLM_CHAT_TEMPLATE_SOLAR_OPEN: ss += "<|begin|>" + role + "<|content|>" + content + "<|end|>"; break;

        case LLM_CHAT_TEMPLATE_MISTRAL_V7:
        case LLM_CHAT_TEMPLATE_MISTRAL_V7_TEKKEN: {
            // The two kinds differ in this one space: user "hi" gives "[INST] hi[/INST]" for V7
            // and "[INST]hi[/INST]" for the Tekken kind.
            const std::string s = kind == LLM_CHAT_TEMPLATE_MISTRAL_V7 ? " " : "";
            if (system) {
                ss += "[SYSTEM_PROMPT]" + s + content + "[/SYSTEM_PROMPT]";
            } else if (user) {
                ss += "[INST]" + s + content + "[/INST]";
            } else {
                ss += s + content + "</s>";
            }
            break;
        }
        case LLM_CHAT_TEMPLATE_OPENCHAT:
            if (system) {
                ss += content + "<|end_of_turn|>";
            } else {
                // Capitalises the first letter of a copy of the role, so user "hi" becomes "GPT4
                // Correct User: hi<|end_of_turn|>". The check for an empty role comes first
                // because r[0] is tested next.
                std::string r = role;
                if (!r.empty() && r[0] >= 'a' && r[0] <= 'z') r[0] = static_cast<char>(r[0] - 'a' + 'A');
                ss += "GPT4 Correct " + r + ": " + content + "<|end_of_turn|>";
            }
            break;
        case LLM_CHAT_TEMPLATE_VICUNA:
        case LLM_CHAT_TEMPLATE_VICUNA_ORCA:
            if (system) {
                // The + binds tighter than the conditional, so each arm is a complete system
                // block: "SYSTEM: " and one newline for Orca, bare text and a blank line for the
                // plain kind.
                ss += kind == LLM_CHAT_TEMPLATE_VICUNA_ORCA ? "SYSTEM: " + content + "\n" : content + "\n\n";
            } else if (user) {
                ss += "USER: " + content + "\n";
            } else if (assistant) {
                ss += "ASSISTANT: " + content + "</s>\n";
            }
            break;
        case LLM_CHAT_TEMPLATE_DEEPSEEK:
            if (system) {
                ss += content;
            } else if (user) {
                ss += "### Instruction:\n" + content + "\n";
            } else if (assistant) {
                ss += "### Response:\n" + content + "\n<|EOT|>\n";
            }
            break;
        case LLM_CHAT_TEMPLATE_DEEPSEEK2:
            if (system) {
                ss += content + "\n\n";
            } else if (user) {
                ss += "User: " + content + "\n\n";
            } else if (assistant) {
                ss += "Assistant: " + content + "<｜end▁of▁sentence｜>";
            }
            break;
        case LLM_CHAT_TEMPLATE_DEEPSEEK3:
            if (system) {
                ss += content + "\n\n";
            } else if (user) {
                ss += "<｜User｜>" + content;
            } else if (assistant) {
                ss += "<｜Assistant｜>" + content + "<｜end▁of▁sentence｜>";
            }
            break;
        case LLM_CHAT_TEMPLATE_COMMAND_R: {
            const char* head = system      ? "<|START_OF_TURN_TOKEN|><|SYSTEM_TOKEN|>"
                               : user      ? "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>"
                               : assistant ? "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>"
                                           : nullptr;
            // A null head marks a role this layout doesn't know, and the whole message is left
            // out.
            if (head) ss += head + murel_trim(content) + "<|END_OF_TURN_TOKEN|>";
            break;
        }
        case LLM_CHAT_TEMPLATE_MINICPM:
            // Only a user turn is wrapped. Its closing <AI> already opens the reply, which is why
            // generation_prompt has no entry for this kind.
            ss += user ? "<用户>" + murel_trim(content) + "<AI>" : murel_trim(content);
            break;
        case LLM_CHAT_TEMPLATE_EXAONE3:
        case LLM_CHAT_TEMPLATE_EXAONE4:
            if (system) {
                ss += "[|system|]" + murel_trim(content) + "[|endofturn|]\n";
            } else if (user) {
                // A user turn ends with a newline alone, while the other roles close with
                // [|endofturn|].
                ss += "[|user|]" + murel_trim(content) + "\n";
            } else if (assistant) {
                ss += "[|assistant|]" + murel_trim(content) + "[|endofturn|]\n";
            } else if (role == "tool" && kind == LLM_CHAT_TEMPLATE_EXAONE4) {
                ss += "[|tool|]" + murel_trim(content) + "[|endofturn|]\n";
            }
            break;
        case LLM_CHAT_TEMPLATE_EXAONE_MOE: {
            const char* head = system      ? "<|system|>\n"
                               : user      ? "<|user|>\n"
                               : assistant ? "<|assistant|>\n"
                               : role == "tool" ? "<|tool|>\n"
                                                : nullptr;
            if (head) ss += head + murel_trim(content) + "<|endofturn|>\n";
            break;
        }
        case LLM_CHAT_TEMPLATE_YANDEX:
            // There is no branch for system messages, so they leave no trace in the output.
            if (user) {
                ss += " Пользователь: " + content + "\n\n";
            } else if (assistant) {
                ss += " Ассистент: " + content + "\n\n";
            }
            break;
        case LLM_CHAT_TEMPLATE_SMOLVLM:
            if (system) {
                ss += content + "\n\n";
            } else if (user) {
                // No turn carries <|im_start|> here, as murel_chat_render writes it once before
                // the first message. Any role other than system or user is labelled Assistant.
                ss += "User: " + content + "<end_of_utterance>\n";
            } else {
                ss += "Assistant: " + content + "<end_of_utterance>\n";
            }
            break;
        case LLM_CHAT_TEMPLATE_ENDOFUSERPROMPT:
            if (system) {
                ss += "<|system|>" + content + "<|endofsystem|>";
            } else if (user) {
                ss += "<|userprompt|>" + content + "<|endofuserprompt|>";
            } else {
                ss += "<|response|>" + content + "<|endofresponse|>";
            }
            break;
        case LLM_CHAT_TEMPLATE_HUNYUAN_MOE:
            if (system) {
                ss += "<|startoftext|>" + content + "<|extra_4|>";
            } else if (assistant) {
                ss += content + "<|eos|>";
            } else {
                // Besides user messages this takes every other role that is neither system nor
                // assistant.
                ss += "<|startoftext|>" + content + "<|extra_0|>";
            }
            break;
        case LLM_CHAT_TEMPLATE_KIMI_K2:
            if (system) {
                ss += "<|im_system|>system<|im_middle|>";
            } else if (user) {
                ss += "<|im_user|>user<|im_middle|>";
            } else if (assistant) {
                ss += "<|im_assistant|>assistant<|im_middle|>";
            } else if (role == "tool") {
                ss += "<|im_system|>tool<|im_middle|>";
            }
            ss += content + "<|im_end|>";
            break;
        case LLM_CHAT_TEMPLATE_GROK_2:
            if (system) {
                ss += "System: " + murel_trim(content) + "<|separator|>\n\n";
            } else if (user) {
                ss += "Human: " + murel_trim(content) + "<|separator|>\n\n";
            } else if (assistant) {
                // Unlike the system and human turns, the assistant's text is kept untrimmed.
                ss += "Assistant: " + content + "<|separator|>\n\n";
            }
            break;
        // A kind without a case above adds nothing for its messages and raises no error, so a new
        // kind needs either a case here or its own loop in murel_chat_render.
        default: break;
    }
}

// The opening of the assistant's next turn; null for kinds without one.
const char* generation_prompt(murel_chat_template_kind kind) {
    // Each string must agree with how the kind's history opens an assistant turn, including the
    // trailing newline or its absence. A change to a header in render_simple usually needs the
    // same change here.
    switch (kind) {
        case LLM_CHAT_TEMPLATE_CHATML: return "<|im_start|>assistant\n";
        case LLM_CHAT_TEMPLATE_PHI3:
        case LLM_CHAT_TEMPLATE_FALCON3:
        case LLM_CHAT_TEMPLATE_ZEPHYR:
        case LLM_CHAT_TEMPLATE_CHATGLM4:
        case LLM_CHAT_TEMPLATE_EXAONE_MOE: return "<|assistant|>\n";
        case LLM_CHAT_TEMPLATE_PHI4: return "<|im_start|>assistant<|im_sep|>";
        case LLM_CHAT_TEMPLATE_MONARCH: return "<s>assistant\n";
        case LLM_CHAT_TEMPLATE_MUREL3: return "<|start_header_id|>assistant<|end_header_id|>\n\n";
        case LLM_CHAT_TEMPLATE_CHATGLM3:
        case LLM_CHAT_TEMPLATE_GLMEDGE: return "<|assistant|>";
        case LLM_CHAT_TEMPLATE_GRANITE:
        case LLM_CHAT_TEMPLATE_GRANITE_4_0:
        case LLM_CHAT_TEMPLATE_GRANITE_4_1: return "<|start_of_role|>assistant<|end_of_role|>";
        case LLM_CHAT_TEMPLATE_MEGREZ: return "<|role_start|>assistant<|role_end|>";
        case LLM_CHAT_TEMPLATE_BAILING:
        case LLM_CHAT_TEMPLATE_BAILING2: return "<role>ASSISTANT</role>";
        // Opens the reasoning section as well, so the generated text starts inside <think>.
        case LLM_CHAT_TEMPLATE_BAILING_THINK: return "<role>ASSISTANT</role><think>";
        case LLM_CHAT_TEMPLATE_MUREL4: return "<|header_start|>assistant<|header_end|>\n\n";
        // Stops before <|message|>, though the history writes it straight after the role; the
        // model itself continues the header from here. The <|begin|>assistant entry below likewise
        // leaves out <|content|>.
        case LLM_CHAT_TEMPLATE_GPT_OSS: return "<|start|>assistant";
        case LLM_CHAT_TEMPLATE_SEED_OSS: return "<seed:bos>assistant\n";
        case LLM_CHAT_TEMPLATE_SOLAR_OPEN: return "<|begin|>assistant";
        case LLM_CHAT_TEMPLATE_OPENCHAT: return "GPT4 Correct Assistant:";
        case LLM_CHAT_TEMPLATE_VICUNA:
        case LLM_CHAT_TEMPLATE_VICUNA_ORCA: return "ASSISTANT:";
        case LLM_CHAT_TEMPLATE_DEEPSEEK: return "### Response:\n";
        case LLM_CHAT_TEMPLATE_DEEPSEEK2:
        case LLM_CHAT_TEMPLATE_SMOLVLM:
        case LLM_CHAT_TEMPLATE_GROK_2: return "Assistant:";
        case LLM_CHAT_TEMPLATE_DEEPSEEK3: return "<｜Assistant｜>";
        case LLM_CHAT_TEMPLATE_COMMAND_R: return "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>";
        case LLM_CHAT_TEMPLATE_EXAONE3:
        case LLM_CHAT_TEMPLATE_EXAONE4: return "[|assistant|]";
        case LLM_CHAT_TEMPLATE_YANDEX: return " Ассистент:[SEP]";
        case LLM_CHAT_TEMPLATE_ENDOFUSERPROMPT: return "<|response|>";
        case LLM_CHAT_TEMPLATE_KIMI_K2: return "<|im_assistant|>assistant<|im_middle|>";
        case LLM_CHAT_TEMPLATE_GEMMA: return "<start_of_turn>model\n";
        case LLM_CHAT_TEMPLATE_GIGACHAT: return "assistant<|role_sep|>";
        case LLM_CHAT_TEMPLATE_PANGU_EMBEDDED: return "[unused9]助手：";
        // Reached by kinds such as the [INST] families, Orion, RWKV and MiniCPM, whose user turns
        // already end at the point where the reply begins. For them add_assistant changes nothing.
        default: return nullptr;
    }
}

}  // namespace

// Builds the text for a known kind and returns its length in bytes, or -1. Kinds that need state
// across messages or special treatment of the first or last one have their own loops; the rest go
// message by message through render_simple. Every entry of chat must point to a message with
// non-null, terminated role and content, since nothing is checked here.
int32_t murel_chat_render(murel_chat_template_kind kind, const std::vector<const murel_chat_message*>& chat,
                          std::string& output, bool add_assistant) {
    // UNKNOWN serves as the upper bound, so a new kind has to be declared before it in the enum or
    // it will be refused here.
    if (kind < 0 || kind >= LLM_CHAT_TEMPLATE_UNKNOWN) return -1;
    std::string ss;
    const size_t n = chat.size();
    // Both helpers build a fresh std::string on each call, which a null pointer would make
    // undefined behaviour; murel_chat_apply_template filters those out beforehand.
    auto role_of = [&chat](size_t i) { return std::string(chat[i]->role); };
    auto content_of = [&chat](size_t i) { return std::string(chat[i]->content); };

    switch (kind) {
        case LLM_CHAT_TEMPLATE_MUREL2:
        case LLM_CHAT_TEMPLATE_MUREL2_SYS:
        case LLM_CHAT_TEMPLATE_MUREL2_SYS_BOS:
        case LLM_CHAT_TEMPLATE_MUREL2_SYS_STRIP: {
            // The first bracket is written before the loop, so even an empty chat yields "[INST]
            // ".
            ss += "[INST] ";
            // True while an instruction block is already open, which lets a system message and the
            // user message after it share one. With the <<SYS>> kind, S, U, reply A and user V
            // give "[INST] <<SYS>>\nS\n<</SYS>>\n\nU [/INST]A</s>[INST] V [/INST]".
            bool open = true;
            for (size_t i = 0; i < n; i++) {
                const std::string role = role_of(i);
                const std::string c =
                    kind == LLM_CHAT_TEMPLATE_MUREL2_SYS_STRIP ? murel_trim(content_of(i)) : content_of(i);
                if (!open) {
                    // Only blocks after a reply get "<s>"; the opening block above is written
                    // without it for this kind too.
                    ss += kind == LLM_CHAT_TEMPLATE_MUREL2_SYS_BOS ? "<s>[INST] " : "[INST] ";
                    open = true;
                }
                if (role == "system") {
                    ss += kind == LLM_CHAT_TEMPLATE_MUREL2 ? c + "\n" : "<<SYS>>\n" + c + "\n<</SYS>>\n\n";
                } else if (role == "user") {
                    ss += c + " [/INST]";
                } else {
                    ss += c + "</s>";
                    open = false;
                }
            }
            break;
        }
        case LLM_CHAT_TEMPLATE_MISTRAL_V1:
        case LLM_CHAT_TEMPLATE_MISTRAL_V3:
        case LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN: {
            // lead goes before either bracket, trail after [INST] and before a reply. User "hi"
            // gives " [INST] hi [/INST]" for V1, "[INST] hi[/INST]" for V3 and "[INST]hi[/INST]"
            // for the Tekken kind.
            const std::string lead = kind == LLM_CHAT_TEMPLATE_MISTRAL_V1 ? " " : "";
            const std::string trail = kind == LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN ? "" : " ";
            // Starts closed, unlike the loop above, so an empty chat stays empty here.
            bool open = false;
            for (size_t i = 0; i < n; i++) {
                const std::string role = role_of(i);
                const std::string content = content_of(i);
                if (!open) {
                    ss += lead + "[INST]" + trail;
                    open = true;
                }
                if (role == "system") {
                    ss += content + "\n\n";
                } else if (role == "user") {
                    ss += content + lead + "[/INST]";
                } else {
                    // Trimming in the V3 kind keeps trail the only space before the reply: " ok "
                    // comes out as " ok</s>".
                    ss += trail + (kind == LLM_CHAT_TEMPLATE_MISTRAL_V3 ? murel_trim(content) : content) + "</s>";
                    open = false;
                }
            }
            break;
        }
        case LLM_CHAT_TEMPLATE_GEMMA: {
            // The layout has no system turn, so system text waits here and is put at the head of
            // the next turn that isn't the model's. System "S" and user "U" give
            // "<start_of_turn>user\nS\n\nU<end_of_turn>\n". Several system messages are joined
            // without a separator, and text with no such turn after it never reaches the output.
            std::string system_prompt;
            for (size_t i = 0; i < n; i++) {
                std::string role = role_of(i);
                if (role == "system") {
                    system_prompt += murel_trim(content_of(i));
                    continue;
                }
                // Has to come before the test below, which compares with the renamed role.
                if (role == "assistant") role = "model";
                ss += "<start_of_turn>" + role + "\n";
                if (!system_prompt.empty() && role != "model") {
                    ss += system_prompt + "\n\n";
                    // Without this the same system text would be repeated in every later user
                    // turn.
                    system_prompt.clear();
                }
                ss += murel_trim(content_of(i)) + "<end_of_turn>\n";
            }
            break;
        }
        case LLM_CHAT_TEMPLATE_ORION: {
            // Held back as in the Gemma case, but untrimmed and released by user turns only.
            std::string system_prompt;
            for (size_t i = 0; i < n; i++) {
                const std::string role = role_of(i);
                if (role == "system") {
                    system_prompt += content_of(i);
                } else if (role == "user") {
                    ss += "Human: ";
                    if (!system_prompt.empty()) {
                        ss += system_prompt + "\n\n";
                        system_prompt.clear();
                    }
                    // The user turn already opens the reply, so an assistant message adds just its
                    // content and "</s>": S, U and A give "Human: S\n\nU\n\nAssistant: </s>A</s>".
                    ss += content_of(i) + "\n\nAssistant: </s>";
                } else {
                    ss += content_of(i) + "</s>";
                }
            }
            break;
        }
        case LLM_CHAT_TEMPLATE_RWKV_WORLD:
            for (size_t i = 0; i < n; i++) {
                const std::string role = role_of(i);
                if (role == "system") {
                    ss += "System: " + murel_trim(content_of(i)) + "\n\n";
                } else if (role == "user") {
                    ss += "User: " + murel_trim(content_of(i)) + "\n\n";
                    // A chat that ends with a user message gets the opening whatever add_assistant
                    // says. generation_prompt returns null for this kind, so it isn't written
                    // twice.
                    if (i == n - 1) ss += "Assistant:";
                } else if (role == "assistant") {
                    ss += "Assistant: " + murel_trim(content_of(i)) + "\n\n";
                }
            }
            break;
        case LLM_CHAT_TEMPLATE_GIGACHAT: {
            size_t i = 0;
            // A leading system message is joined to "<s>" without a role header, and the loop then
            // starts at 1 so as not to visit it again. System messages further on match no branch
            // and are skipped. The size test must stay first, because role_of(0) reads the first
            // element.
            if (n > 0 && role_of(0) == "system") {
                ss += "<s>" + content_of(0) + "<|message_sep|>";
                i = 1;
            } else {
                ss += "<s>";
            }
            for (; i < n; i++) {
                const std::string role = role_of(i);
                if (role == "user") {
                    // Every user message is followed by an empty list of available functions.
                    ss += "user<|role_sep|>" + content_of(i) + "<|message_sep|>" +
                          "available functions<|role_sep|>[]<|message_sep|>";
                } else if (role == "assistant") {
                    ss += "assistant<|role_sep|>" + content_of(i) + "<|message_sep|>";
                }
            }
            break;
        }
        case LLM_CHAT_TEMPLATE_BAILING2:
            // A chat without a leading system message, the empty one included, receives this
            // default block; a leading system message replaces it.
            if (n == 0 || role_of(0) != "system") ss += "<role>SYSTEM</role>detailed thinking off<|role_end|>";
            for (size_t i = 0; i < n; i++) {
                const std::string role = role_of(i);
                ss += "<role>" + (role == "user" ? std::string("HUMAN") : ascii_upper(role)) + "</role>" +
                      content_of(i) + "<|role_end|>";
            }
            break;
        case LLM_CHAT_TEMPLATE_HUNYUAN_DENSE:
            for (size_t i = 0; i < n; i++) {
                const std::string role = role_of(i);
                // System text counts only as the first message; further on, the role matches no
                // branch and is dropped.
                if (i == 0 && role == "system") {
                    ss += content_of(i) + "<｜hy_place▁holder▁no▁3｜>";
                } else if (role == "assistant") {
                    ss += "<｜hy_Assistant｜>" + content_of(i) + "<｜hy_place▁holder▁no▁2｜>";
                } else if (role == "user") {
                    ss += "<｜hy_User｜>" + content_of(i) + "<｜hy_Assistant｜>";
                }
            }
            break;
        case LLM_CHAT_TEMPLATE_HUNYUAN_VL:
            ss += "<｜hy_begin▁of▁sentence｜>";
            for (size_t i = 0; i < n; i++) {
                const std::string role = role_of(i);
                if (i == 0 && role == "system") {
                    ss += content_of(i) + "<｜hy_place▁holder▁no▁3｜>";
                } else if (role == "user") {
                    // Here the role marker follows the content instead of leading it: user "hi"
                    // gives "hi<｜hy_User｜>".
                    ss += content_of(i) + "<｜hy_User｜>";
                } else if (role == "assistant") {
                    ss += content_of(i) + "<｜hy_Assistant｜>";
                }
            }
            break;
        case LLM_CHAT_TEMPLATE_PANGU_EMBEDDED:
            for (size_t i = 0; i < n; i++) {
                const std::string role = role_of(i);
                // Guarantees that a non-empty chat begins with a system block, an empty one if the
                // caller supplied none. This is written even when the first message's own role is
                // unknown and its text is then skipped.
                if (i == 0 && role != "system") ss += "[unused9]系统：[unused10]";
                const char* head = role == "system"      ? "[unused9]系统："
                                   : role == "user"      ? "[unused9]用户："
                                   : role == "assistant" ? "[unused9]助手："
                                   : role == "tool"      ? "[unused9]工具："
                                   : role == "function"  ? "[unused9]方法："
                                                         : nullptr;
                if (head) ss += head + content_of(i) + "[unused10]";
            }
            break;
        default:
            // Kinds with a prefix for the whole conversation write it once, before the loop, since
            // render_simple sees one message at a time. It appears for an empty chat as well.
            if (kind == LLM_CHAT_TEMPLATE_CHATGLM3) ss += "[gMASK]sop";
            if (kind == LLM_CHAT_TEMPLATE_CHATGLM4) ss += "[gMASK]<sop>";
            if (kind == LLM_CHAT_TEMPLATE_SMOLVLM) ss += "<|im_start|>";
            for (size_t i = 0; i < n; i++) render_simple(kind, i, role_of(i), content_of(i), ss);
            break;
    }

    if (add_assistant) {
        const char* prompt = generation_prompt(kind);
        if (prompt) ss += prompt;
    }
    // The length travels as a 32-bit count.
    if (ss.size() > static_cast<size_t>(INT32_MAX)) return -1;
    // The caller's string is replaced, not appended to, and only once everything has succeeded;
    // after a -1 it still holds its old contents.
    output = std::move(ss);
    return static_cast<int32_t>(output.size());
}

// ---- public functions ----

int32_t murel_chat_apply_template(const char* tmpl, const struct murel_chat_message* chat, size_t n_msg,
                                  bool add_ass, char* buf, int32_t length) {
    // String and vector growth can throw, so all the work sits inside the try and a failure
    // reaches the caller as -1, not as an exception.
    try {
        // A null array is accepted as long as the count is zero.
        if (n_msg > 0 && chat == nullptr) {
            MUREL_LOG_ERROR("%s: %zu messages but no message array\n", __func__, n_msg);
            return -1;
        }
        std::vector<const murel_chat_message*> messages;
        messages.reserve(n_msg);
        for (size_t i = 0; i < n_msg; i++) {
            if (chat[i].role == nullptr || chat[i].content == nullptr) {
                MUREL_LOG_ERROR("%s: message %zu has no role or no content\n", __func__, i);
                return -1;
            }
            // Stores pointers into the caller's array, which therefore has to stay unchanged until
            // rendering is done.
            messages.push_back(&chat[i]);
        }
        // A null template means ChatML by name. A string that is neither a known name nor holds a
        // known marker ends in the -1 below, without a log entry.
        const murel_chat_template_kind kind = murel_chat_detect_template(tmpl ? tmpl : "chatml");
        if (kind == LLM_CHAT_TEMPLATE_UNKNOWN) return -1;
        std::string text;
        const int32_t res = murel_chat_render(kind, messages, text, add_ass);
        if (res < 0) return res;
        // With no buffer, or a length of zero or less, nothing is written but the full size is
        // still returned, so a caller can ask for the size first and allocate afterwards.
        if (buf != nullptr && length > 0) {
            // strncpy's contract: a buffer of the returned length holds the
            // whole text, unterminated; a larger one is padded with zeros.
            const size_t n = std::min(text.size(), static_cast<size_t>(length));
            // For a 10-byte text, a length of 16 gives the text and 6 zeros, and a length of 4
            // gives just its first 4 bytes. The cut counts bytes, so it may fall inside a
            // multi-byte character.
            memcpy(buf, text.data(), n);
            memset(buf + n, 0, static_cast<size_t>(length) - n);
        }
        // This is the length of the whole text, not of the part copied: a result greater than
        // length tells the caller that the output was cut.
        return res;
    } catch (const std::exception& e) {
        MUREL_LOG_ERROR("%s: %s\n", __func__, e.what());
    } catch (...) {
        MUREL_LOG_ERROR("%s: unknown error\n", __func__);
    }
    return -1;
}

// Fills at most len entries, in the table's iteration order, and returns the total number of
// names. A null output makes it a pure count query, so the usual pattern is to call once for the
// size and again with an array.
int32_t murel_chat_builtin_templates(const char** output, size_t len) {
    // With len at zero the loop stops before its first write, so the null pointer is never used.
    if (output == nullptr) len = 0;
    size_t i = 0;
    for (const auto& entry : murel_chat_template_names()) {
        if (i >= len) break;
        // Hands out pointers into the table's own keys, not copies: the caller must not free them,
        // and they hold only while the table keeps those entries.
        output[i++] = entry.first.c_str();
    }
    // May exceed len; in that case the array received just the first len names.
    return static_cast<int32_t>(murel_chat_template_names().size());
}
