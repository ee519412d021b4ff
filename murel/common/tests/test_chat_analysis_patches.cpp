// The corrections for known templates: each recognised by texts of the
// template source (here carried in a comment of a small template), each
// overwriting its fields after the analysis, and logging its name.
#include "autoparser/analysis.h"
#include "chat.h"
#include "chat_analysis_templates.h"
#include "common_test_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace autoparser;
using strings = std::vector<std::string>;

const std::string T4 =
    "set has_code_interpreter = tools | selectattr(\"type\", \"equalto\", \"code_interpreter\") | list | length > 0";
// The literal is split wherever a hex escape is followed by a letter from a to f, as in "\x9C"
// "Assistant". An escape takes in all hex digits that follow, so joining the pieces would change
// the bytes.
const std::string T5 = "{{'<\xEF\xBD\x9C" "Assistant\xEF\xBD\x9C><\xEF\xBD\x9Ctool\xE2\x96\x81" "calls\xE2\x96\x81"
                       "begin\xEF\xBD\x9C><\xEF\xBD\x9Ctool\xE2\x96\x81" "call\xE2\x96\x81" "begin\xEF\xBD\x9C>' + "
                       "tool['type'] + '<\xEF\xBD\x9Ctool\xE2\x96\x81sep\xEF\xBD\x9C>'";
// The doubled backslashes put a backslash and an "n" into the text, as a template source spells a
// line break; a real line break would not match.
const std::string T7 =
    "{%- set system_prompt = '<|start_header_id|>' + 'system' + '<|end_header_id|>\\n\\n' + message['content'] | trim + "
    "'\\n' + system_prompt_suffix + '<|eot_id|>' -%}";

// Keeps the template together with what was logged while it was made. The template owns the
// analysis, so a reference from a() lives as long as this object, and a() may be called only when
// an analysis exists.
struct patched_template {
    std::unique_ptr<common_chat_template> tmpl;
    std::string log;
    const autoparser::autoparser& a() const { return *tmpl->get_analysis(); }
};

// A template whose source carries the recognition texts in a comment.
patched_template make(const char* base, const std::string& texts) {
    // The capture has to start before the template is built, and its text is copied out before it
    // ends, so that patch lines from the analysis are not missed.
    commontest::log_capture log(5);
    patched_template out;
    // A template comment renders nothing, so the probes see just the base template and any changed
    // field comes from the recognition text. The texts must not contain "#}", which would end the
    // comment early.
    out.tmpl = std::make_unique<common_chat_template>(std::string(base) + "{# " + texts + " #}", "", "");
    EXPECT_NE(out.tmpl->get_analysis(), nullptr) << out.tmpl->get_analysis_error();
    out.log = log.text();
    return out;
}

// The whole logged line including its terminal colour sequences; the line break comes before the
// reset, so a change of order there fails the searches too.
std::string patch_line(const char* name) { return std::string("\x1b[1m\x1b[38;5;214m[Patch: ") + name + "]\n\x1b[0m"; }

// The sizes are bytes, not characters: "\xEF\xBD\x9C" is one character but counts three. A slip in
// the escapes above would otherwise show up later as a patch that is not recognised.
TEST(ChatAnalysisPatches, RecognitionTextsAreExact) {
    EXPECT_EQ(T4.size(), 104u);
    EXPECT_EQ(T5.size(), 114u);
    EXPECT_EQ(T7.size(), 159u);
}

TEST(ChatAnalysisPatches, ThinkingTemplates) {
    using namespace analysis_templates;
    // The base has no reasoning for the analysis to find, so the mode, both tags and the preserved
    // tokens come from the patch.
    const patched_template old = make(NO_TOOLS, "content.split('</think>')");
    EXPECT_NE(old.log.find(patch_line("old Qwen/Deepseek thinking template")), std::string::npos);
    EXPECT_EQ(old.a().reasoning.mode, TAG_BASED);
    EXPECT_EQ(old.a().reasoning.reasoning_start, "<think>");
    EXPECT_EQ(old.a().reasoning.reasoning_end, "</think>");
    EXPECT_EQ(old.a().preserved_tokens, (strings{"<think>", "</think>"}));
    // Not when the template writes reasoning_content, nor when reasoning was found.
    for (const patched_template& p :
         {make(NO_TOOLS, "content.split('</think>') reasoning_content"), make(REASONING, "content.split('</think>')")}) {
        // The search is for the common start of all patch lines, so no other patch may have
        // stepped in either.
        EXPECT_EQ(p.log.find("[Patch: "), std::string::npos);
    }

    // The base already has reasoning, so the analysis fills the reasoning fields and its two
    // preserved tokens first, and the patch then adds the response wrapping.
    const patched_template granite = make(
        REASONING, "Write your thoughts between <think></think> and write your response between <response></response>");
    EXPECT_NE(granite.log.find(patch_line("Granite 3.3")), std::string::npos);
    EXPECT_EQ(granite.a().reasoning.reasoning_start, "<think>");
    EXPECT_EQ(granite.a().content.mode, WRAPPED_WITH_REASONING);
    EXPECT_EQ(granite.a().content.content_start, "<response>");
    EXPECT_EQ(granite.a().content.content_end, "</response>");
    // Appended without looking: "<think>" is listed twice.
    EXPECT_EQ(granite.a().preserved_tokens, (strings{"<think>", "</think>", "<think>", "</think>", "<response>",
                                                     "</response>"}));

    // One word in the source is enough here. Besides the reasoning tags the patch sets a flag on
    // the tool arguments and an additional stop.
    const patched_template laguna = make(REASONING, "laguna_glm_thinking");
    EXPECT_EQ(laguna.a().reasoning.reasoning_start, "<think>");
    EXPECT_EQ(laguna.a().reasoning.reasoning_end, "</think>");
    EXPECT_TRUE(laguna.a().tools.arguments.space_before_call_end);
    EXPECT_EQ(laguna.a().additional_stops, (strings{"</assistant>"}));
    EXPECT_NE(laguna.log.find(patch_line("Laguna")), std::string::npos);
}

TEST(ChatAnalysisPatches, ContentAndOpeners) {
    using namespace analysis_templates;
    // The user opener expected below does not occur in the recognition text; the patch brings it
    // along as a fixed value.
    const patched_template cmd = make(NO_TOOLS, "<|CHATBOT_TOKEN|> <|END_OF_TURN_TOKEN|>");
    EXPECT_EQ(cmd.a().content.mode, ALWAYS_WRAPPED);
    EXPECT_EQ(cmd.a().content.content_start, "<|CHATBOT_TOKEN|>");
    EXPECT_EQ(cmd.a().content.content_end, "<|END_OF_TURN_TOKEN|>");
    EXPECT_EQ(cmd.a().user_msg_start, "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>");
    EXPECT_NE(cmd.log.find(patch_line("Cohere Command R+")), std::string::npos);
    // A content start found by the analysis keeps the template unpatched.
    const patched_template wrapped = make(WRAPPED, "<|CHATBOT_TOKEN|> <|END_OF_TURN_TOKEN|>");
    EXPECT_EQ(wrapped.a().content.content_start, "<answer>");
    EXPECT_EQ(wrapped.log.find("[Patch: "), std::string::npos);

    // Patches checked for their message openers. The expected values are again fixed texts:
    // "<|turn|>user" appears nowhere in the text that recognises Solar Open.
    struct opener_case {
        std::string text;
        const char* patch;
        const char* user;
        const char* assistant;
    } openers[] = {
        {T7, "Fireworks v2", "<|start_header_id|>user<|end_header_id|>",
         "<|start_header_id|>assistant<|end_header_id|>"},
        {"<|begin|>assistant<|think|><|end|>", "Solar Open", "<|turn|>user", "<|begin|>assistant"},
        {"if not loop.last and '[BEGIN FINAL RESPONSE]' in asst_text", "Apriel 1.6", "<|begin_user|>",
         "<|begin_assistant|>"},
    };
    // Each row gets a fresh template, and the log line is checked as well, so that the openers are
    // known to come from the named patch.
    for (const opener_case& c : openers) {
        const patched_template p = make(NO_TOOLS, c.text);
        EXPECT_NE(p.log.find(patch_line(c.patch)), std::string::npos) << c.patch;
        EXPECT_EQ(p.a().user_msg_start, c.user) << c.patch;
        EXPECT_EQ(p.a().assistant_msg_start, c.assistant) << c.patch;
    }
}

TEST(ChatAnalysisPatches, ToolCallTemplates) {
    using namespace analysis_templates;
    // The patch moves the opening "<function=" into the per-call start and clears the section
    // start, name prefix and function close. The name suffix ">" is left as the analysis found it.
    const patched_template fn = make(TAGGED, T4);
    EXPECT_NE(fn.log.find(patch_line("Functionary 3.1")), std::string::npos);
    const tool_format& f = fn.a().tools.format;
    EXPECT_EQ(f.per_call_start, "<function=");
    EXPECT_EQ(f.per_call_end, "</function>");
    EXPECT_EQ(f.tool_section_start, "");
    EXPECT_EQ(fn.a().tools.function.func_name_prefix, "");
    EXPECT_EQ(fn.a().tools.function.func_close, "");
    EXPECT_EQ(fn.a().tools.function.func_name_suffix, ">");  // not touched
    // Whatever the analysis collected, only the patch's tokens remain.
    EXPECT_EQ(fn.a().preserved_tokens, (strings{"<|eot_id|>", "<|eom_id|>", "<function=", ">", "</function>"}));

    // T5 writes the call marker, then tool['type'], then the separator. The patch has the fixed
    // word "function" in the place of the type, so it belongs to the per-call start, and the
    // separator becomes the name prefix.
    const patched_template ds = make(TAG_WITH_JSON, T5);
    EXPECT_NE(ds.log.find(patch_line("DeepSeek-R1-Distill-Qwen")), std::string::npos);
    EXPECT_EQ(ds.a().tools.format.mode, tool_mode::TAG_WITH_JSON);
    EXPECT_EQ(ds.a().tools.format.tool_section_start, "<\xEF\xBD\x9Ctool\xE2\x96\x81" "calls\xE2\x96\x81" "begin\xEF\xBD\x9C>");
    EXPECT_EQ(ds.a().tools.format.per_call_start,
              "<\xEF\xBD\x9Ctool\xE2\x96\x81" "call\xE2\x96\x81" "begin\xEF\xBD\x9C>function");
    EXPECT_EQ(ds.a().tools.function.func_name_prefix, "<\xEF\xBD\x9Ctool\xE2\x96\x81sep\xEF\xBD\x9C>");
    EXPECT_EQ(ds.a().tools.function.func_close, "```");

    // The base is analysed as tagged calls, and the patch turns even the mode around, to native
    // JSON with the calls in an array. The exact token list shows that the tokens of the analysis
    // are replaced, not extended.
    const patched_template nano = make(TAGGED, "<SPECIAL_10> <SPECIAL_11> <SPECIAL_12> <TOOL_RESPONSE>");
    EXPECT_NE(nano.log.find(patch_line("Nemotron Nano v2")), std::string::npos);
    const tool_format& n = nano.a().tools.format;
    EXPECT_EQ(n.mode, tool_mode::JSON_NATIVE);
    EXPECT_TRUE(n.calls_in_array);
    EXPECT_EQ(n.per_call_start, "<TOOLCALL>");
    EXPECT_EQ(nano.a().reasoning.reasoning_start, "<think>\n");
    EXPECT_EQ(nano.a().assistant_msg_start, "<SPECIAL_11>Assistant");
    EXPECT_EQ(nano.a().preserved_tokens, (strings{"<SPECIAL_11>", "</think>", "<TOOLCALL>", "</TOOLCALL>"}));

    // Both phrases must be in the source. The second template lacks "Do not use variables." and so
    // keeps type_prefix off and logs no patch.
    const patched_template json = make(JSON_NATIVE, "Respond in the format {\"name\": function name Do not use variables.");
    EXPECT_TRUE(json.a().tools.format.type_prefix);
    const patched_template half = make(JSON_NATIVE, "Respond in the format {\"name\": function name");
    EXPECT_FALSE(half.a().tools.format.type_prefix);
    EXPECT_EQ(half.log.find("[Patch: "), std::string::npos);

    // The same base without a patch, checked below, gives "\n</param>" as the value suffix; this
    // patch drops the line break and allows a space before the call's end.
    const patched_template bailing = make(TAGGED, "Bailing V3 chat template");
    EXPECT_EQ(bailing.a().tools.arguments.arg_value_suffix, "</param>");
    EXPECT_TRUE(bailing.a().tools.arguments.space_before_call_end);
    EXPECT_NE(bailing.log.find(patch_line("Bailing V3")), std::string::npos);

    // Nothing recognised: the record is the analysis's own.
    const patched_template plain = make(TAGGED, "nothing known");
    EXPECT_EQ(plain.a().tools.arguments.arg_value_suffix, "\n</param>");
    EXPECT_FALSE(plain.a().tools.arguments.space_before_call_end);
    EXPECT_EQ(plain.log.find("[Patch: "), std::string::npos);
}

}  // namespace
