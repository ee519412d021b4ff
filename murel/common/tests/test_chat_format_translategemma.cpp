// The translation handler: user turns become one text block with the two
// language codes, and the whole reply is the answer.
#include "chat-handler-detect.h"
#include "chat-handlers.h"
#include "chat_format_cases.h"
#include "common_test_util.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Written for these tests in the family's style; the user content is shown
// as JSON so that the block's members and their order are visible.
const char* const TEMPLATE = R"TPL({{ bos_token }}
{%- for m in messages -%}
{%- if m.role == 'user' -%}<start_of_turn>user
{% for c in m.content %}[source_lang_code]{{ c.source_lang_code }}[target_lang_code]{{ c.target_lang_code }}
{% endfor %}{{ m.content | tojson }}<end_of_turn>
{% else -%}<start_of_turn>{{ m.role }}
{{ m.content | tojson }}<end_of_turn>
{% endif -%}
{%- endfor -%}
{%- if add_generation_prompt -%}<start_of_turn>model
{% endif -%})TPL";

using chattest::J;

// The request holds one user turn, "Hello". The first test replaces its messages, the other two
// keep them, and each test sets extra_context itself because the language codes come from there.
chat_template_params base_inputs() {
    return chattest::request(nullptr, CHAT_TOOL_CHOICE_AUTO, true, COMMON_REASONING_FORMAT_AUTO,
                             R"([{"role":"user","content":"Hello"}])");
}

// The whole prompt is compared as one string, so a change in member order, separators or turn
// order fails here. The same parameters are then used to parse a reply.
TEST(ChatFormatTranslateGemma, UserTurnsCarryTheLanguageCodes) {
    const common_chat_template tmpl(TEMPLATE, "<bos>", "");
    chattest::expect_detected(tmpl, common_chat_params_init_translategemma);

    chat_template_params in = base_inputs();
    in.extra_context = J(R"({"source_lang_code":"de-DE","target_lang_code":"fr-FR"})");
    in.tools = J(R"([{"type":"function","function":{"name":"f"}}])");  // ignored
    in.json_schema = J(R"({"type":"object"})");
    // The user turns cover a plain string, text parts around an image, an image before the text,
    // absent content and content of the wrong type. The other roles must come through unchanged,
    // typed parts included.
    in.messages = J(R"([
        {"role":"system","content":"Be exact."},
        {"role":"user","content":"Hallo"},
        {"role":"assistant","content":[{"type":"text","text":"x"}]},
        {"role":"user","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]},
        {"role":"user","content":[{"type":"image"},{"type":"text","text":"c"}]},
        {"role":"user"},
        {"role":"user","content":7,"name":"kept"},
        {"content":"no role"}
    ])");
    const common_chat_params p = common_chat_params_init_translategemma(tmpl, in);
    // Builds the expected user turn. The template prints the code line once per content part, so a
    // single such line shows that the parts were collapsed into one block. The text is pasted in
    // raw and must already be JSON-escaped by the caller.
    auto block = [](const std::string& text) {
        return "[source_lang_code]de-DE[target_lang_code]fr-FR\n[{\"type\": \"text\", \"text\": \"" + text +
               "\", \"source_lang_code\": \"de-DE\", \"target_lang_code\": \"fr-FR\"}]";
    };
    // Images are dropped and the remaining texts are joined by a blank line, so "a", image, "b"
    // gives "a\n\nb", while "c" after an image gets no leading separator. Absent content and the
    // number 7 both become an empty text, not an error. A message without a role keeps its place
    // and renders with an empty role.
    EXPECT_EQ(chat_parts_join(p.prompt),
              "<bos><start_of_turn>system\n\"Be exact.\"<end_of_turn>\n"
              "<start_of_turn>user\n" + block("Hallo") + "<end_of_turn>\n"
              "<start_of_turn>assistant\n[{\"type\": \"text\", \"text\": \"x\"}]<end_of_turn>\n"
              "<start_of_turn>user\n" + block("a\\n\\nb") + "<end_of_turn>\n"
              "<start_of_turn>user\n" + block("c") + "<end_of_turn>\n"
              "<start_of_turn>user\n" + block("") + "<end_of_turn>\n"
              "<start_of_turn>user\n" + block("") + "<end_of_turn>\n"
              "<start_of_turn>\n\"no role\"<end_of_turn>\n"
              "<start_of_turn>model\n");
    EXPECT_EQ(p.generation_prompt, "<start_of_turn>model\n");
    EXPECT_EQ(p.format, COMMON_CHAT_FORMAT_PEG);
    EXPECT_FALSE(p.supports_reasoning);
    // Tools and a schema were both set in the request, yet neither may lead to a grammar or
    // triggers: the output stays unconstrained.
    EXPECT_TRUE(p.grammar.empty());
    EXPECT_FALSE(p.grammar_lazy);
    EXPECT_TRUE(p.grammar_triggers.empty());
    EXPECT_TRUE(p.preserved_tokens.empty());
    EXPECT_TRUE(p.turn_markers.empty());

    // the whole reply after the generation prompt is content
    const chattest::reply r = chattest::parse_reply(p.parser, "<start_of_turn>model\n  Bonjour <b>\n");
    ASSERT_TRUE(r.ok);
    // The two spaces after the generation prompt are skipped, but the trailing line feed stays,
    // and "<b>" is ordinary text.
    EXPECT_EQ(r.msg.content, "Bonjour <b>\n");
    EXPECT_TRUE(r.msg.tool_calls.empty());
    // The parser expects the generation prompt in front of the reply, so the bare answer does not
    // match.
    EXPECT_FALSE(chattest::parse_reply(p.parser, "Bonjour").ok);

    // A code that is present but not a string is an error; the default is for absent codes.
    in.extra_context = J(R"({"source_lang_code":7})");
    EXPECT_THROW(common_chat_params_init_translategemma(tmpl, in), common_json_error);
}

TEST(ChatFormatTranslateGemma, MissingCodesDefaultWithAWarning) {
    const common_chat_template tmpl(TEMPLATE, "", "");
    chat_template_params in = base_inputs();
    struct Case {
        const char* kwargs;
        const char* codes;  // as rendered
        // Listed in the order in which the warnings must appear in the log.
        std::vector<std::string> warned;
    };
    const Case cases[] = {
        {"null", "[source_lang_code]en-GB[target_lang_code]en-GB", {"source_lang_code", "target_lang_code"}},
        {R"({"target_lang_code":"ja-JP"})", "[source_lang_code]en-GB[target_lang_code]ja-JP", {"source_lang_code"}},
        {R"({"source_lang_code":"it-IT","target_lang_code":"ja-JP"})",
         "[source_lang_code]it-IT[target_lang_code]ja-JP", {}},
    };
    for (const Case& c : cases) {
        in.extra_context = J(c.kwargs);
        // A fresh capture for each case, made before the handler runs, keeps warnings of earlier
        // cases out of the text.
        commontest::log_capture log(2);
        const common_chat_params p = common_chat_params_init_translategemma(tmpl, in);
        EXPECT_NE(chat_parts_join(p.prompt).find(c.codes), std::string::npos) << c.kwargs;
        const std::string text = log.text();
        size_t at = 0;
        for (const std::string& k : c.warned) {
            // Each search starts where the last one matched, which checks the order as well. After
            // a miss, at is npos and any later search fails too.
            at = text.find("TranslateGemma: " + k + " not set in chat_template_kwargs, defaulting to en-GB", at);
            EXPECT_NE(at, std::string::npos) << c.kwargs << "\n" << text;
        }
        if (c.warned.empty()) {
            EXPECT_EQ(text.find("TranslateGemma"), std::string::npos) << text;
        }
        // The one case with a single warning sets the target code, so a warning about the target
        // would be wrong.
        if (c.warned.size() == 1) {
            EXPECT_EQ(text.find("target_lang_code not set"), std::string::npos) << text;
        }
    }
}

TEST(ChatFormatTranslateGemma, ContinuingTheFinalMessage) {
    const common_chat_template tmpl(TEMPLATE, "", "");
    chat_template_params in = base_inputs();
    in.extra_context = J(R"({"source_lang_code":"en-GB","target_lang_code":"fr-FR"})");
    // Even with this off, the prompt must end with the opening of a model turn, because the final
    // message is being continued.
    in.add_generation_prompt = false;
    in.prefill_mode = 2;
    in.prefill_message.role = "assistant";
    // None of this text may show up: the generation prompt below is just the bare turn opening.
    in.prefill_message.reasoning_content = "not used";
    common_chat_params p = common_chat_params_init_translategemma(tmpl, in);
    EXPECT_EQ(p.generation_prompt, "<start_of_turn>model\n");
    const std::string prompt = chat_parts_join(p.prompt);
    const std::string tail = "Hello\", \"source_lang_code\": \"en-GB\", \"target_lang_code\": \"fr-FR\"}]<end_of_turn>\n"
                             "<start_of_turn>model\n";
    // Guards the subtraction below, which would wrap round if the prompt were shorter than the
    // tail.
    ASSERT_GE(prompt.size(), tail.size());
    EXPECT_EQ(prompt.substr(prompt.size() - tail.size()), tail);

    in.prefill_mode = 3;
    // The parts are joined by a blank line, as in user turns, and end up in the generation prompt:
    // "Bon\n\njour".
    in.prefill_message.content_parts = {{"text", "Bon", ""}, {"text", "jour", ""}};
    p = common_chat_params_init_translategemma(tmpl, in);
    EXPECT_EQ(p.generation_prompt, "<start_of_turn>model\nBon\n\njour");
    // The prefilled text is part of what the parser consumes first, so the content holds just the
    // new text, without its leading space.
    const chattest::reply r = chattest::parse_reply(p.parser, p.generation_prompt + " le monde");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.msg.content, "le monde");
}

}  // namespace
