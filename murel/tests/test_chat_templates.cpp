// Built-in chat templates: detection by name and by marker, the layout of
// every kind for one conversation, and the public formatting entry.
#include "chat-templates.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Renders in the two steps a caller would use: ask for the length with no buffer, then allocate
// and render again. Both calls must return the same length, so every row that goes through here
// also tests that measuring and writing agree.
std::string apply(const char* tmpl, const std::vector<murel_chat_message>& chat, bool add_ass) {
    const int32_t n = murel_chat_apply_template(tmpl, chat.data(), chat.size(), add_ass, nullptr, 0);
    EXPECT_GE(n, 0) << (tmpl ? tmpl : "(null)");
    // EXPECT_GE records a failure but does not stop the function. Without this return a result of
    // -1 would go on to the cast and the buffer size below.
    if (n < 0) return "";
    // One byte more than the text, filled with x, so a byte that was never written would show up
    // in the comparison.
    std::vector<char> buf(static_cast<size_t>(n) + 1, 'x');
    EXPECT_EQ(murel_chat_apply_template(tmpl, chat.data(), chat.size(), add_ass, buf.data(),
                                        static_cast<int32_t>(buf.size())),
              n);
    // Built from the returned length, not by looking for a terminator, because the call guarantees
    // none when the text fills the buffer exactly.
    return std::string(buf.data(), static_cast<size_t>(n));
}

// The assistant's text has a space on both sides on purpose: it shows which kinds trim the content
// and which pass it through. The second user turn shows what a kind writes between an answer and
// the next question.
const std::vector<murel_chat_message> kChat = {
    {"system", "Be brief."}, {"user", "Hi"}, {"assistant", " Hello! "}, {"user", "Bye"}};

// Runs one fixed conversation through all kinds and compares the whole text, so a change in any
// separator, space or line feed of a layout shows up here.
TEST(ChatTemplates, EveryKindRendersAConversation) {
    struct row {
        // The string does double duty: it is given to the detection, and it is passed to apply as
        // the template itself.
        const char* name;  // or the marker that detects a kind without name
        std::string text;  // with the assistant's opening asked for
    };
    // Points that are easy to misread: chatml keeps the spaces around Hello!, while gemma and
    // murel3 trim them. Two spaces, as in mistral-v1, are the layout's own space followed by the
    // one in the message. Kinds without a system turn, such as gemma, put the system text in front
    // of the first user text, and yandex leaves it out. In hunyuan-dense the assistant marker
    // appears twice because the user turn ends with it and the assistant turn begins with it. The
    // murel2 and mistral rows end at the closing instruction marker, as these layouts have no
    // separate opening for the assistant.
    const std::vector<row> rows = {
        {"chatml", "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n "
                   "Hello! <|im_end|>\n<|im_start|>user\nBye<|im_end|>\n<|im_start|>assistant\n"},
        {"murel2", "[INST] Be brief.\nHi [/INST] Hello! </s>[INST] Bye [/INST]"},
        {"murel2-sys", "[INST] <<SYS>>\nBe brief.\n<</SYS>>\n\nHi [/INST] Hello! </s>[INST] Bye [/INST]"},
        {"murel2-sys-bos", "[INST] <<SYS>>\nBe brief.\n<</SYS>>\n\nHi [/INST] Hello! </s><s>[INST] Bye [/INST]"},
        {"murel2-sys-strip", "[INST] <<SYS>>\nBe brief.\n<</SYS>>\n\nHi [/INST]Hello!</s>[INST] Bye [/INST]"},
        {"mistral-v1", " [INST] Be brief.\n\nHi [/INST]  Hello! </s> [INST] Bye [/INST]"},
        {"mistral-v3", "[INST] Be brief.\n\nHi[/INST] Hello!</s>[INST] Bye[/INST]"},
        {"mistral-v3-tekken", "[INST]Be brief.\n\nHi[/INST] Hello! </s>[INST]Bye[/INST]"},
        {"mistral-v7", "[SYSTEM_PROMPT] Be brief.[/SYSTEM_PROMPT][INST] Hi[/INST]  Hello! </s>[INST] Bye[/INST]"},
        {"mistral-v7-tekken", "[SYSTEM_PROMPT]Be brief.[/SYSTEM_PROMPT][INST]Hi[/INST] Hello! </s>[INST]Bye[/INST]"},
        {"phi3", "<|system|>\nBe brief.<|end|>\n<|user|>\nHi<|end|>\n<|assistant|>\n Hello! <|end|>\n<|user|>\nBye"
                 "<|end|>\n<|assistant|>\n"},
        {"phi4", "<|im_start|>system<|im_sep|>Be brief.<|im_end|><|im_start|>user<|im_sep|>Hi<|im_end|><|im_start|>"
                 "assistant<|im_sep|> Hello! <|im_end|><|im_start|>user<|im_sep|>Bye<|im_end|><|im_start|>assistant"
                 "<|im_sep|>"},
        {"falcon3", "<|system|>\nBe brief.\n<|user|>\nHi\n<|assistant|>\n Hello! \n<|user|>\nBye\n<|assistant|>\n"},
        {"zephyr", "<|system|>\nBe brief.<|endoftext|>\n<|user|>\nHi<|endoftext|>\n<|assistant|>\n Hello! "
                   "<|endoftext|>\n<|user|>\nBye<|endoftext|>\n<|assistant|>\n"},
        {"monarch", "system\nBe brief.</s>\n<s>user\nHi</s>\n<s>assistant\n Hello! </s>\n<s>user\nBye</s>\n"
                    "<s>assistant\n"},
        {"gemma", "<start_of_turn>user\nBe brief.\n\nHi<end_of_turn>\n<start_of_turn>model\nHello!<end_of_turn>\n"
                  "<start_of_turn>user\nBye<end_of_turn>\n<start_of_turn>model\n"},
        {"orion", "Human: Be brief.\n\nHi\n\nAssistant: </s> Hello! </s>Human: Bye\n\nAssistant: </s>"},
        {"openchat", "Be brief.<|end_of_turn|>GPT4 Correct User: Hi<|end_of_turn|>GPT4 Correct Assistant:  Hello! "
                     "<|end_of_turn|>GPT4 Correct User: Bye<|end_of_turn|>GPT4 Correct Assistant:"},
        {"vicuna", "Be brief.\n\nUSER: Hi\nASSISTANT:  Hello! </s>\nUSER: Bye\nASSISTANT:"},
        {"vicuna-orca", "SYSTEM: Be brief.\nUSER: Hi\nASSISTANT:  Hello! </s>\nUSER: Bye\nASSISTANT:"},
        {"deepseek", "Be brief.### Instruction:\nHi\n### Response:\n Hello! \n<|EOT|>\n### Instruction:\nBye\n"
                     "### Response:\n"},
        {"deepseek2", "Be brief.\n\nUser: Hi\n\nAssistant:  Hello! <｜end▁of▁sentence｜>User: Bye\n\nAssistant:"},
        {"deepseek3", "Be brief.\n\n<｜User｜>Hi<｜Assistant｜> Hello! <｜end▁of▁sentence｜><｜User｜>Bye<｜Assistant｜>"},
        {"deepseek-ocr", "Be brief.Hi Hello! Bye"},
        {"command-r", "<|START_OF_TURN_TOKEN|><|SYSTEM_TOKEN|>Be brief.<|END_OF_TURN_TOKEN|><|START_OF_TURN_TOKEN|>"
                      "<|USER_TOKEN|>Hi<|END_OF_TURN_TOKEN|><|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>Hello!"
                      "<|END_OF_TURN_TOKEN|><|START_OF_TURN_TOKEN|><|USER_TOKEN|>Bye<|END_OF_TURN_TOKEN|>"
                      "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>"},
        {"murel3", "<|start_header_id|>system<|end_header_id|>\n\nBe brief.<|eot_id|><|start_header_id|>user"
                   "<|end_header_id|>\n\nHi<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\nHello!<|eot_id|>"
                   "<|start_header_id|>user<|end_header_id|>\n\nBye<|eot_id|><|start_header_id|>assistant"
                   "<|end_header_id|>\n\n"},
        {"chatglm3", "[gMASK]sop<|system|>\n Be brief.<|user|>\n Hi<|assistant|>\n  Hello! <|user|>\n Bye<|assistant|>"},
        {"chatglm4", "[gMASK]<sop><|system|>\nBe brief.<|user|>\nHi<|assistant|>\n Hello! <|user|>\nBye"
                     "<|assistant|>\n"},
        {"glmedge", "<|system|>\nBe brief.<|user|>\nHi<|assistant|>\n Hello! <|user|>\nBye<|assistant|>"},
        {"minicpm", "Be brief.<用户>Hi<AI>Hello!<用户>Bye<AI>"},
        {"exaone3", "[|system|]Be brief.[|endofturn|]\n[|user|]Hi\n[|assistant|]Hello![|endofturn|]\n[|user|]Bye\n"
                    "[|assistant|]"},
        {"exaone4", "[|system|]Be brief.[|endofturn|]\n[|user|]Hi\n[|assistant|]Hello![|endofturn|]\n[|user|]Bye\n"
                    "[|assistant|]"},
        {"exaone-moe", "<|system|>\nBe brief.<|endofturn|>\n<|user|>\nHi<|endofturn|>\n<|assistant|>\nHello!"
                       "<|endofturn|>\n<|user|>\nBye<|endofturn|>\n<|assistant|>\n"},
        {"rwkv-world", "System: Be brief.\n\nUser: Hi\n\nAssistant: Hello!\n\nUser: Bye\n\nAssistant:"},
        {"granite", "<|start_of_role|>system<|end_of_role|>Be brief.<|end_of_text|>\n<|start_of_role|>user"
                    "<|end_of_role|>Hi<|end_of_text|>\n<|start_of_role|>assistant<|end_of_role|> Hello! <|end_of_text|>"
                    "\n<|start_of_role|>user<|end_of_role|>Bye<|end_of_text|>\n<|start_of_role|>assistant"
                    "<|end_of_role|>"},
        {"granite-4.0", "<|start_of_role|>system<|end_of_role|>Be brief.<|end_of_text|>\n<|start_of_role|>user"
                        "<|end_of_role|>Hi<|end_of_text|>\n<|start_of_role|>assistant<|end_of_role|> Hello! "
                        "<|end_of_text|>\n<|start_of_role|>user<|end_of_role|>Bye<|end_of_text|>\n"
                        "<|start_of_role|>assistant<|end_of_role|>"},
        {"granite-4.1", "<|start_of_role|>system<|end_of_role|>Be brief.<|end_of_text|>\n<|start_of_role|>user"
                        "<|end_of_role|>Hi<|end_of_text|>\n<|start_of_role|>assistant<|end_of_role|> Hello! "
                        "<|end_of_text|>\n<|start_of_role|>user<|end_of_role|>Bye<|end_of_text|>\n"
                        "<|start_of_role|>assistant<|end_of_role|>"},
        {"gigachat", "<s>Be brief.<|message_sep|>user<|role_sep|>Hi<|message_sep|>available functions<|role_sep|>[]"
                     "<|message_sep|>assistant<|role_sep|> Hello! <|message_sep|>user<|role_sep|>Bye<|message_sep|>"
                     "available functions<|role_sep|>[]<|message_sep|>assistant<|role_sep|>"},
        {"megrez", "<|role_start|>system<|role_end|>Be brief.<|turn_end|><|role_start|>user<|role_end|>Hi<|turn_end|>"
                   "<|role_start|>assistant<|role_end|> Hello! <|turn_end|><|role_start|>user<|role_end|>Bye"
                   "<|turn_end|><|role_start|>assistant<|role_end|>"},
        {"yandex", " Пользователь: Hi\n\n Ассистент:  Hello! \n\n Пользователь: Bye\n\n Ассистент:[SEP]"},
        {"bailing", "<role>SYSTEM</role>Be brief.<role>HUMAN</role>Hi<role>ASSISTANT</role> Hello! <role>HUMAN</role>"
                    "Bye<role>ASSISTANT</role>"},
        {"bailing-think", "<role>SYSTEM</role>Be brief.<role>HUMAN</role>Hi<role>ASSISTANT</role> Hello! "
                          "<role>HUMAN</role>Bye<role>ASSISTANT</role><think>"},
        {"bailing2", "<role>SYSTEM</role>Be brief.<|role_end|><role>HUMAN</role>Hi<|role_end|><role>ASSISTANT</role>"
                     " Hello! <|role_end|><role>HUMAN</role>Bye<|role_end|><role>ASSISTANT</role>"},
        {"murel4", "<|header_start|>system<|header_end|>\n\nBe brief.<|eot|><|header_start|>user<|header_end|>\n\nHi"
                   "<|eot|><|header_start|>assistant<|header_end|>\n\nHello!<|eot|><|header_start|>user<|header_end|>"
                   "\n\nBye<|eot|><|header_start|>assistant<|header_end|>\n\n"},
        {"smolvlm", "<|im_start|>Be brief.\n\nUser: Hi<end_of_utterance>\nAssistant:  Hello! <end_of_utterance>\n"
                    "User: Bye<end_of_utterance>\nAssistant:"},
        {"<|endofuserprompt|>", "<|system|>Be brief.<|endofsystem|><|userprompt|>Hi<|endofuserprompt|><|response|> "
                                "Hello! <|endofresponse|><|userprompt|>Bye<|endofuserprompt|><|response|>"},
        {"hunyuan-moe", "<|startoftext|>Be brief.<|extra_4|><|startoftext|>Hi<|extra_0|> Hello! <|eos|>"
                        "<|startoftext|>Bye<|extra_0|>"},
        {"gpt-oss", "<|start|>system<|message|>Be brief.<|end|><|start|>user<|message|>Hi<|end|><|start|>assistant"
                    "<|message|> Hello! <|return|><|start|>user<|message|>Bye<|end|><|start|>assistant"},
        {"hunyuan-dense", "Be brief.<｜hy_place▁holder▁no▁3｜><｜hy_User｜>Hi<｜hy_Assistant｜><｜hy_Assistant｜> Hello! "
                          "<｜hy_place▁holder▁no▁2｜><｜hy_User｜>Bye<｜hy_Assistant｜>"},
        {"hunyuan-vl", "<｜hy_begin▁of▁sentence｜>Be brief.<｜hy_place▁holder▁no▁3｜>Hi<｜hy_User｜> Hello! "
                       "<｜hy_Assistant｜>Bye<｜hy_User｜>"},
        {"kimi-k2", "<|im_system|>system<|im_middle|>Be brief.<|im_end|><|im_user|>user<|im_middle|>Hi<|im_end|>"
                    "<|im_assistant|>assistant<|im_middle|> Hello! <|im_end|><|im_user|>user<|im_middle|>Bye<|im_end|>"
                    "<|im_assistant|>assistant<|im_middle|>"},
        {"seed_oss", "<seed:bos>system\nBe brief.<seed:eos><seed:bos>user\nHi<seed:eos><seed:bos>assistant\nHello!"
                     "<seed:eos><seed:bos>user\nBye<seed:eos><seed:bos>assistant\n"},
        {"grok-2", "System: Be brief.<|separator|>\n\nHuman: Hi<|separator|>\n\nAssistant:  Hello! <|separator|>\n\n"
                   "Human: Bye<|separator|>\n\nAssistant:"},
        {"pangu-embedded", "[unused9]系统：Be brief.[unused10][unused9]用户：Hi[unused10][unused9]助手： Hello! "
                           "[unused10][unused9]用户：Bye[unused10][unused9]助手："},
        {"solar-open", "<|begin|>system<|content|>Be brief.<|end|><|begin|>user<|content|>Hi<|end|><|begin|>assistant"
                       "<|content|> Hello! <|end|><|begin|>user<|content|>Bye<|end|><|begin|>assistant"},
    };
    // Stops the test when a row is added or removed without updating the count, which together
    // with the seen flags shows that no kind is left out in favour of a repeated one.
    ASSERT_EQ(rows.size(), 55u);  // one row per kind
    // One flag per kind, indexed by the enum value. This relies on the unknown kind having a value
    // above all real ones.
    std::vector<bool> seen(LLM_CHAT_TEMPLATE_UNKNOWN, false);
    for (const row& r : rows) {
        const murel_chat_template_kind kind = murel_chat_detect_template(r.name);
        // Has to be an ASSERT: the unknown kind equals the size of seen, so going on would index
        // past its end.
        ASSERT_NE(kind, LLM_CHAT_TEMPLATE_UNKNOWN) << r.name;
        // Two rows that lead to the same kind are reported here, even if both render the expected
        // text.
        EXPECT_FALSE(seen[kind]) << r.name;
        seen[kind] = true;
        // The opening for the assistant is always requested here; layouts without it are among the
        // rows of EdgeLayouts.
        EXPECT_EQ(apply(r.name, kChat, true), r.text) << r.name;
    }
}

// Covers what the common conversation cannot show: no messages at all, system text with no user
// turn after it, roles a kind does not know, and text that a layout adds by itself.
TEST(ChatTemplates, EdgeLayouts) {
    struct row {
        const char* name;
        std::vector<murel_chat_message> chat;
        // Some layouts ignore this flag. An empty murel2 conversation gives the same opening
        // bracket with false as murel2-sys-bos does with true.
        bool add_ass;
        std::string text;
    };
    // Several kinds hold system text back until a user turn arrives. In gemma, S1 and S2 are
    // trimmed, joined to S1S2 and placed before U; with only an assistant turn following, the text
    // is dropped. In rwkv-world the user turn itself ends with the assistant's label, even when no
    // opening is asked for. Both pangu-embedded and bailing2 add a system block when the
    // conversation does not start with one. A system message that comes late in gigachat is not
    // written. An unknown role may vanish, as the tool role does in exaone3, while exaone4 writes
    // it.
    const std::vector<row> rows = {
        {"murel2", {}, false, "[INST] "},
        {"murel2-sys-bos", {}, true, "[INST] "},
        {"chatglm3", {}, false, "[gMASK]sop"},
        {"smolvlm", {}, false, "<|im_start|>"},
        {"gigachat", {}, false, "<s>"},
        {"bailing2", {}, false, "<role>SYSTEM</role>detailed thinking off<|role_end|>"},
        {"hunyuan-vl", {}, false, "<｜hy_begin▁of▁sentence｜>"},
        {"chatml", {}, false, ""},
        {"mistral-v1", {}, false, ""},
        {"chatml", {}, true, "<|im_start|>assistant\n"},
        {"gemma", {{"system", " S1 "}, {"system", "S2"}, {"user", "U"}}, false,
         "<start_of_turn>user\nS1S2\n\nU<end_of_turn>\n"},
        {"gemma", {{"system", "S"}, {"assistant", "A"}}, false, "<start_of_turn>model\nA<end_of_turn>\n"},
        {"orion", {{"system", "S"}, {"user", "U"}}, true, "Human: S\n\nU\n\nAssistant: </s>"},
        {"rwkv-world", {{"user", "U"}}, false, "User: U\n\nAssistant:"},
        {"rwkv-world", {{"user", "U"}, {"assistant", "A"}}, true, "User: U\n\nAssistant: A\n\n"},
        {"openchat", {{"tool", "T"}}, false, "GPT4 Correct Tool: T<|end_of_turn|>"},
        {"pangu-embedded", {{"user", "U"}}, false, "[unused9]系统：[unused10][unused9]用户：U[unused10]"},
        {"bailing2", {{"user", "U"}}, false,
         "<role>SYSTEM</role>detailed thinking off<|role_end|><role>HUMAN</role>U<|role_end|>"},
        {"gigachat", {{"user", "U"}, {"system", "late"}}, false,
         "<s>user<|role_sep|>U<|message_sep|>available functions<|role_sep|>[]<|message_sep|>"},
        {"granite", {{"assistant_tool_call", "C"}}, false,
         "<|start_of_role|>assistant_tool_call<|end_of_role|><|tool_call|>C<|end_of_text|>\n"},
        {"granite-4.1", {{"assistant_tool_call", "C"}}, false,
         "<|start_of_role|>assistant<|end_of_role|><|tool_call|>C<|end_of_text|>\n"},
        {"exaone4", {{"tool", " T "}}, false, "[|tool|]T[|endofturn|]\n"},
        {"exaone3", {{"tool", "T"}}, false, ""},
        {"kimi-k2", {{"tool", "T"}, {"other", "O"}}, false, "<|im_system|>tool<|im_middle|>T<|im_end|>O<|im_end|>"},
        {"bailing", {{"tool-x", "T"}}, false, "<role>TOOL-X</role>T"},
        // Roles compare exactly: "User" is another role.
        {"vicuna", {{"User", "U"}}, false, ""},
        {"murel2", {{"system", "S"}, {"user", "U"}, {"assistant", "A"}, {"user", "V"}}, false,
         "[INST] S\nU [/INST]A</s>[INST] V [/INST]"},
    };
    // EXPECT is used so that one wrong layout does not hide the rows after it. Since several rows
    // share a name, the printed texts are needed to tell them apart.
    for (const row& r : rows) EXPECT_EQ(apply(r.name, r.chat, r.add_ass), r.text) << r.name;
    // A null template is not an error: it selects the chatml layout.
    EXPECT_EQ(apply(nullptr, {{"user", "U"}}, false), "<|im_start|>user\nU<|im_end|>\n");
}

TEST(ChatTemplates, DetectionByNameAndMarker) {
    // Every name gives its own kind.
    const char* names[60];
    // There are 54 names for 55 kinds, because one kind can be reached only by its marker
    // <|endofuserprompt|>. The array has room to spare, and the ASSERT protects the loop, which
    // reads exactly 54 entries.
    ASSERT_EQ(murel_chat_builtin_templates(names, 60), 54);
    for (int i = 0; i < 54; i++) {
        // at() throws for a name that the listing returns but the table does not have, so the
        // listing and the table are held together as well.
        EXPECT_EQ(murel_chat_detect_template(names[i]), murel_chat_template_names().at(names[i])) << names[i];
    }

    struct row {
        // Either a short name or a piece of template source. Markers are looked up in the source
        // as it is written, before any rendering, which is why quotes, operators and escaped line
        // feeds appear in the rows.
        std::string text;
        murel_chat_template_kind kind;
    };
    // Many rows contain the markers of more than one kind, and these fix the order of precedence.
    // With <|im_start|> alone the answer is chatml; adding <end_of_utterance> makes it smolvlm,
    // and adding <|im_sep|> as well makes it phi4. In the same way [INST] is refined by <<SYS>>,
    // by a strip call or by a bos_token. Names are matched by exact case, so Gemma is unknown, yet
    // mistral-v9 still gives the murel2 kind. Moving one test in the detection before another can
    // change the answer for several of these rows.
    const std::vector<row> rows = {
        {"", LLM_CHAT_TEMPLATE_UNKNOWN},
        {"Gemma", LLM_CHAT_TEMPLATE_UNKNOWN},
        {"{{ '<|im_start|>' }}", LLM_CHAT_TEMPLATE_CHATML},
        {"<|im_start|> [INST]", LLM_CHAT_TEMPLATE_CHATML},
        {"<|im_start|><|im_sep|><end_of_utterance>", LLM_CHAT_TEMPLATE_PHI4},
        {"<|im_start|><end_of_utterance>", LLM_CHAT_TEMPLATE_SMOLVLM},
        {"mistral", LLM_CHAT_TEMPLATE_MUREL2},
        {"mistral-v9", LLM_CHAT_TEMPLATE_MUREL2},
        {"[INST] [SYSTEM_PROMPT]", LLM_CHAT_TEMPLATE_MISTRAL_V7},
        {"' [INST] ' + system_message", LLM_CHAT_TEMPLATE_MISTRAL_V1},
        {"[AVAILABLE_TOOLS]\"[INST]\"", LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN},
        {"[AVAILABLE_TOOLS][INST]", LLM_CHAT_TEMPLATE_MISTRAL_V3},
        {"[INST] content.strip() <<SYS>>", LLM_CHAT_TEMPLATE_MUREL2_SYS_STRIP},
        {"bos_token + '[INST] <<SYS>>", LLM_CHAT_TEMPLATE_MUREL2_SYS_BOS},
        {"[INST]<<SYS>>", LLM_CHAT_TEMPLATE_MUREL2_SYS},
        {"<|assistant|><|end|><|user|>", LLM_CHAT_TEMPLATE_PHI3},
        {"[gMASK]<sop>", LLM_CHAT_TEMPLATE_CHATGLM4},
        {"<|assistant|><|user|><|tool_declare|></s>", LLM_CHAT_TEMPLATE_EXAONE_MOE},
        {"<|assistant|><|user|></s>", LLM_CHAT_TEMPLATE_FALCON3},
        {"<|assistant|><|user|>", LLM_CHAT_TEMPLATE_GLMEDGE},
        {"<|{{ item['role'] }}|><|begin_of_image|>", LLM_CHAT_TEMPLATE_GLMEDGE},
        {"<|user|><|endoftext|>", LLM_CHAT_TEMPLATE_ZEPHYR},
        {"bos_token + message['role']", LLM_CHAT_TEMPLATE_MONARCH},
        {"<start_of_turn>", LLM_CHAT_TEMPLATE_GEMMA},
        {"'\\n\\nAssistant: ' + eos_token", LLM_CHAT_TEMPLATE_ORION},
        {"'\n\nAssistant: ' + eos_token", LLM_CHAT_TEMPLATE_UNKNOWN},  // real line feeds are not the marker
        {"GPT4 Correct ", LLM_CHAT_TEMPLATE_OPENCHAT},
        {"USER: ASSISTANT: SYSTEM: ", LLM_CHAT_TEMPLATE_VICUNA_ORCA},
        {"USER: ASSISTANT: ", LLM_CHAT_TEMPLATE_VICUNA},
        {"### Instruction:<|EOT|>", LLM_CHAT_TEMPLATE_DEEPSEEK},
        {"<|START_OF_TURN_TOKEN|><|USER_TOKEN|>", LLM_CHAT_TEMPLATE_COMMAND_R},
        {"<|start_header_id|><|end_header_id|>", LLM_CHAT_TEMPLATE_MUREL3},
        {"[gMASK]sop", LLM_CHAT_TEMPLATE_CHATGLM3},
        {"<用户>", LLM_CHAT_TEMPLATE_MINICPM},
        {"'Assistant: ' + message['content'] + eos_token", LLM_CHAT_TEMPLATE_DEEPSEEK2},
        {"<｜Assistant｜><｜User｜><｜end▁of▁sentence｜>", LLM_CHAT_TEMPLATE_DEEPSEEK3},
        {"[|system|][|assistant|][|endofturn|][|tool|]", LLM_CHAT_TEMPLATE_EXAONE4},
        {"[|system|][|assistant|][|endofturn|]", LLM_CHAT_TEMPLATE_EXAONE3},
        {"{{- 'User: ' + message['content']|trim + '\\n\\n' -}}", LLM_CHAT_TEMPLATE_RWKV_WORLD},
        {"<|start_of_role|>", LLM_CHAT_TEMPLATE_GRANITE},
        {"<|start_of_role|><tools>", LLM_CHAT_TEMPLATE_GRANITE_4_1},
        {"<|start_of_role|><tool_call>g4_default_system_message", LLM_CHAT_TEMPLATE_GRANITE_4_0},
        {"message['role'] + additional_special_tokens[0] + message['content'] + additional_special_tokens[1]",
         LLM_CHAT_TEMPLATE_GIGACHAT},
        {"<|role_start|>", LLM_CHAT_TEMPLATE_MEGREZ},
        {" Ассистент:", LLM_CHAT_TEMPLATE_YANDEX},
        {"Ассистент:", LLM_CHAT_TEMPLATE_UNKNOWN},
        {"<role>ASSISTANT</role>'HUMAN'", LLM_CHAT_TEMPLATE_BAILING},
        {"<role>ASSISTANT</role>\"HUMAN\"<think>", LLM_CHAT_TEMPLATE_BAILING_THINK},
        {"<role>ASSISTANT</role><role>HUMAN</role><|role_end|>", LLM_CHAT_TEMPLATE_BAILING2},
        {"<role>ASSISTANT</role>\"HUMAN\"<|extra_0|><|extra_4|>", LLM_CHAT_TEMPLATE_HUNYUAN_MOE},
        {"<|header_start|><|header_end|>", LLM_CHAT_TEMPLATE_MUREL4},
        {"<|endofuserprompt|>", LLM_CHAT_TEMPLATE_ENDOFUSERPROMPT},
        {"<|start|><|channel|>", LLM_CHAT_TEMPLATE_GPT_OSS},
        {"<｜hy_Assistant｜><｜hy_begin▁of▁sentence｜><｜hy_place▁holder▁no▁3｜>", LLM_CHAT_TEMPLATE_HUNYUAN_VL},
        {"<｜hy_Assistant｜><｜hy_place▁holder▁no▁3｜>", LLM_CHAT_TEMPLATE_HUNYUAN_DENSE},
        {"<|im_assistant|>assistant<|im_middle|>", LLM_CHAT_TEMPLATE_KIMI_K2},
        {"<seed:bos>", LLM_CHAT_TEMPLATE_SEED_OSS},
        {"'Assistant: '  + message['content'] + '<|separator|>", LLM_CHAT_TEMPLATE_GROK_2},
        {"[unused9]系统：[unused10]", LLM_CHAT_TEMPLATE_PANGU_EMBEDDED},
        {"<|begin|><|end|><|content|>", LLM_CHAT_TEMPLATE_SOLAR_OPEN},
        {"<|begin|><|end|>", LLM_CHAT_TEMPLATE_UNKNOWN},
    };
    // The text of the row is printed on failure, since a kind alone would be shown only as a
    // number.
    for (const row& r : rows) EXPECT_EQ(murel_chat_detect_template(r.text), r.kind) << r.text;
}

TEST(ChatTemplates, ListingReportsAllNamesInByteOrder) {
    // With no array the call only counts, so a caller can ask for the size first and allocate
    // afterwards.
    EXPECT_EQ(murel_chat_builtin_templates(nullptr, 0), 54);
    const char* three[3] = {};
    // The return value is the total, not the number copied. A caller with three slots sees 54 and
    // knows that the list was cut.
    EXPECT_EQ(murel_chat_builtin_templates(three, 3), 54);
    EXPECT_STREQ(three[0], "bailing");
    // Byte order, not dictionary order: the hyphen is 0x2D and the digit 2 is 0x32, so
    // bailing-think comes before bailing2. The plain name is a prefix of both and comes first.
    EXPECT_STREQ(three[1], "bailing-think");
    EXPECT_STREQ(three[2], "bailing2");
    std::vector<const char*> all(100, nullptr);
    EXPECT_EQ(murel_chat_builtin_templates(all.data(), all.size()), 54);
    EXPECT_STREQ(all[53], "zephyr");
    // The slot after the last name keeps its null, so nothing is written beyond the 54 entries
    // even when the array is larger.
    EXPECT_EQ(all[54], nullptr);
    // Strictly smaller, so this rules out repeated names as well as a wrong order.
    for (int i = 1; i < 54; i++) EXPECT_LT(strcmp(all[i - 1], all[i]), 0);
}

TEST(ChatTemplates, CopiesIntoTheCallersBufferAsStrncpyDoes) {
    const std::vector<murel_chat_message> chat = {{"user", "U"}};
    // The text has 29 bytes: 12 for the start marker, 5 for the role with its line feed, 1 for the
    // content, 10 for the end marker and 1 for the last line feed.
    const std::string whole = "<|im_start|>user\nU<|im_end|>\n";
    const int32_t n = static_cast<int32_t>(whole.size());
    EXPECT_EQ(murel_chat_apply_template("chatml", chat.data(), 1, false, nullptr, 0), n);

    // At most length bytes and no terminating zero: too small cuts the text
    // short, and a buffer of exactly the returned length holds it whole.
    for (int32_t len : {1, 8, n}) {
        // Four extra bytes behind the length given to the call act as a guard; a write past the
        // end would replace the first #.
        std::vector<char> buf(static_cast<size_t>(len) + 4, '#');
        // The full length is returned even when the text was cut, so a result larger than the
        // buffer tells the caller to try again with more room.
        EXPECT_EQ(murel_chat_apply_template("chatml", chat.data(), 1, false, buf.data(), len), n);
        EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(len)), whole.substr(0, static_cast<size_t>(len))) << len;
        EXPECT_EQ(buf[static_cast<size_t>(len)], '#') << "nothing past the buffer";
    }
    // A larger buffer is padded with zeros.
    std::vector<char> big(static_cast<size_t>(n) + 5, '#');
    EXPECT_EQ(murel_chat_apply_template("chatml", chat.data(), 1, false, big.data(), n + 5), n);
    // Reads up to the first zero byte, which works only because the five bytes left over are
    // padded; with a buffer of exactly n there would be no terminator to find.
    EXPECT_EQ(std::string(big.data()), whole);
    for (size_t i = static_cast<size_t>(n); i < big.size(); i++) EXPECT_EQ(big[i], '\0');
    // A negative length copies nothing.
    char keep[4] = {'k', 'k', 'k', 'k'};
    // A negative length must not be turned into a huge unsigned one. It acts as if no buffer had
    // been given, and the length needed is still returned.
    EXPECT_EQ(murel_chat_apply_template("chatml", chat.data(), 1, false, keep, -3), n);
    EXPECT_EQ(keep[0], 'k');
}

// Goes through the inputs that give -1 and makes sure that neither the caller's buffer nor the
// output string is changed by a refusal.
TEST(ChatTemplates, RefusalsLeaveTheBufferAlone) {
    std::vector<std::string> errors;
    // The callback is a plain function pointer, so the lambda cannot capture anything. The vector
    // travels through the user pointer instead.
    murel_log_set([](ovra_log_level, const char* text, void* user) {
        static_cast<std::vector<std::string>*>(user)->emplace_back(text);
    }, &errors);
    const std::vector<murel_chat_message> chat = {{"user", "U"}};
    char buf[8] = {'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k'};
    EXPECT_EQ(murel_chat_apply_template("{{ unknown }}", chat.data(), 1, true, buf, 8), -1);
    // Two messages are announced but the array is null, so the call has to stop before reading the
    // first one.
    EXPECT_EQ(murel_chat_apply_template("chatml", nullptr, 2, true, buf, 8), -1);
    // Role and content are both required. A null in either is refused before any text is written,
    // which the two calls below show separately.
    const murel_chat_message no_role[] = {{nullptr, "U"}};
    EXPECT_EQ(murel_chat_apply_template("chatml", no_role, 1, true, buf, 8), -1);
    const murel_chat_message no_content[] = {{"user", nullptr}};
    EXPECT_EQ(murel_chat_apply_template("chatml", no_content, 1, true, buf, 8), -1);
    // Puts the logger back before errors goes out of scope; otherwise a later message would be
    // written to a vector that no longer exists.
    murel_log_set(nullptr, nullptr);
    // The length is given because buf holds eight letters and no terminating zero.
    EXPECT_EQ(std::string(buf, 8), "kkkkkkkk");
    // The three are the null array, the null role and the null content.
    ASSERT_EQ(errors.size(), 3u);  // an unknown template is an answer, not an error
    EXPECT_EQ(errors[0], "murel_chat_apply_template: 2 messages but no message array\n");
    // A null array is allowed when the count is 0. What remains is the assistant's opening alone:
    // 12 bytes of marker, 9 for the role and 1 line feed make 22.
    EXPECT_EQ(murel_chat_apply_template("chatml", nullptr, 0, true, nullptr, 0), 22);

    // Starts with some text, so that a renderer that clears or extends its output before refusing
    // would be noticed.
    std::string out = "before";
    const murel_chat_message m{"user", "U"};
    // Numbers outside the real kinds, above and below, cast to the enum. The renderer must answer
    // them with -1 and not fall through to some layout.
    for (int kind : {55, 56, -1}) {
        EXPECT_EQ(murel_chat_render(static_cast<murel_chat_template_kind>(kind), {&m}, out, true), -1);
        EXPECT_EQ(out, "before");
    }
}

TEST(ChatTemplates, TrimRemovesAsciiWhiteSpaceOnly) {
    // All six ASCII white space characters are taken from both ends, while the space between a and
    // b stays.
    EXPECT_EQ(murel_trim(" \t\n\v\f\ra b\r\n"), "a b");
    // With nothing but white space the search from both ends meets no other character, and the
    // result must be empty.
    EXPECT_EQ(murel_trim(" \t "), "");
    EXPECT_EQ(murel_trim(""), "");
    // C2 A0 is the no-break space in UTF-8. Looking at single bytes and removing A0 from the end
    // would leave a lone C2, which is broken text. The literal works because x is not a hex digit
    // and so ends the escape before it.
    EXPECT_EQ(murel_trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
}

}  // namespace
