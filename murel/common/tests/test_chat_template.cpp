// Template sets from text and from model metadata, and rendering of
// conversations, checked against Python's jinja2 on the same variables.
#include "chat-autoparser.h"
#include "chat-handler-detect.h"
#include "chat.h"
#include "common_test_util.h"
#include "host-process.h"
#include "murel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

common_json J(const std::string& s) { return common_json::parse(s); }

// Role markers, a tools block, reasoning blocks, tool calls and results, and a
// generation prompt that closes an empty reasoning block when thinking is off.
const char* const TMPL_MARKERS = R"TMPL({%- if tools -%}
<|im_start|>system
{% if messages[0].role == 'system' %}{{ messages[0].content }}

{% endif %}# Tools
{% for tool in tools %}- {{ tool.function.name }}: {{ tool.function.description }}
{% endfor %}<|im_end|>
{% elif messages[0].role == 'system' -%}
<|im_start|>system
{{ messages[0].content }}<|im_end|>
{% endif -%}
{%- for message in messages -%}
{%- if message.role == 'user' -%}
<|im_start|>user
{{ message.content }}<|im_end|>
{% elif message.role == 'assistant' -%}
<|im_start|>assistant
{% if message.reasoning_content %}<think>
{{ message.reasoning_content }}
</think>
{% endif %}{{ message.content }}
{%- if message.tool_calls -%}
{%- for call in message.tool_calls %}
<tool_call>
{"name": "{{ call.function.name }}", "arguments": {{ call.function.arguments }}}
</tool_call>
{%- endfor -%}
{%- endif %}<|im_end|>
{% elif message.role == 'tool' -%}
<|im_start|>user
<tool_response>
{{ message.content }}
</tool_response><|im_end|>
{% endif -%}
{%- endfor -%}
{%- if add_generation_prompt -%}
<|im_start|>assistant
{% if enable_thinking is defined and not enable_thinking %}<think>

</think>

{% endif %}
{%- endif -%})TMPL";

// BOS in front, bracketed roles, EOS after assistant turns, no system role.
const char* const TMPL_BRACKETS =
    "{{ bos_token }}{% for message in messages %}"
    "{% if message['role'] == 'system' %}{{ raise_exception('System role not supported') }}{% endif %}"
    "[{{ message['role'] | upper }}] {{ message['content'] | trim }}"
    "{% if message['role'] == 'assistant' %}{{ eos_token }}{% else %}{{ '\\n' }}{% endif %}"
    "{% endfor %}{% if add_generation_prompt %}[ASSISTANT] {% endif %}";

// Typed content only: iterates the parts of each message.
const char* const TMPL_TYPED =
    "{% for message in messages %}<start_of_turn>{{ message['role'] }}\n"
    "{% for part in message['content'] %}{% if part['type'] == 'text' %}{{ part['text'] }}{% endif %}{% endfor %}"
    "<end_of_turn>\n{% endfor %}{% if add_generation_prompt %}<start_of_turn>model\n{% endif %}";

// One conversation with the settings it is rendered under. The same case feeds both renderers:
// params_of turns it into the arguments of our own render, and reference_context turns it into the
// variables jinja2 gets. A field added here has to reach both, or the two outputs stop being
// comparable.
struct render_case {
    std::string name;
    const char* tmpl;
    // JSON text, not a parsed value. It is parsed again for each use, so the render and the
    // reference context work on separate copies.
    std::string messages;
    std::string tools;  // empty: none
    // When false, the reference context leaves the variable out altogether instead of passing
    // false, which matters to a template that asks "is defined".
    bool add_generation_prompt;
    bool enable_thinking;
    // Written out by hand, so a mistake shared by both renderers would still show.
    std::string expected;
};

const std::string TOOLS =
    R"([{"type":"function","function":{"name":"get_weather","description":"Weather of a city","parameters":{"type":"object","properties":{"city":{"type":"string"}}}}}])";

// The list is built on the first call and then shared, so its order is the same for each caller.
// The render test relies on that when it matches results to cases by index. As a worked case,
// "brackets" starts with <s>, trims " Hi " to "Hi" and upper-cases the role to give "[USER] Hi"
// and a line feed. The assistant turn ends in </s> with no line feed, so "[USER] Q" follows it
// directly, and the generation prompt adds "[ASSISTANT] ".
const std::vector<render_case>& render_cases() {
    static const std::vector<render_case> cases = {
        {"system_and_user", TMPL_MARKERS, R"([{"role":"system","content":"Be brief."},{"role":"user","content":"Hi"}])", "",
         true, true,
         "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n"},
        {"multi_turn_no_prompt", TMPL_MARKERS,
         R"([{"role":"user","content":"Hi"},{"role":"assistant","content":"Hello!"},{"role":"user","content":"Bye"}])", "",
         false, true,
         "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\nHello!<|im_end|>\n<|im_start|>user\nBye<|im_end|>\n"},
        {"thinking_off", TMPL_MARKERS, R"([{"role":"user","content":"Hi"}])", "", true, false,
         "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"},
        {"reasoning_content", TMPL_MARKERS,
         R"([{"role":"user","content":"2+2?"},{"role":"assistant","content":"4","reasoning_content":"Add them."}])", "",
         false, true,
         "<|im_start|>user\n2+2?<|im_end|>\n<|im_start|>assistant\n<think>\nAdd them.\n</think>\n4<|im_end|>\n"},
        {"tools_and_calls", TMPL_MARKERS,
         R"([{"role":"system","content":"Use tools."},{"role":"user","content":"Weather in Oslo?"},)"
         R"({"role":"assistant","content":"","tool_calls":[{"type":"function","function":{"name":"get_weather","arguments":"{\"city\": \"Oslo\"}"},"id":"c1"}]},)"
         R"({"role":"tool","content":"-3 C","name":"get_weather","tool_call_id":"c1"}])",
         TOOLS, true, true,
         "<|im_start|>system\nUse tools.\n\n# Tools\n- get_weather: Weather of a city\n<|im_end|>\n"
         "<|im_start|>user\nWeather in Oslo?<|im_end|>\n"
         "<|im_start|>assistant\n<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Oslo\"}}\n</tool_call><|im_end|>\n"
         "<|im_start|>user\n<tool_response>\n-3 C\n</tool_response><|im_end|>\n<|im_start|>assistant\n"},
        {"brackets", TMPL_BRACKETS,
         R"([{"role":"user","content":" Hi "},{"role":"assistant","content":"Yo"},{"role":"user","content":"Q"}])", "", true,
         true, "<s>[USER] Hi\n[ASSISTANT] Yo</s>[USER] Q\n[ASSISTANT] "},
        {"typed_content", TMPL_TYPED,
         R"([{"role":"user","content":"Hi"},{"role":"model","content":[{"type":"text","text":"Yo"}]}])", "", true, true,
         "<start_of_turn>user\nHi<end_of_turn>\n<start_of_turn>model\nYo<end_of_turn>\n<start_of_turn>model\n"},
        {"fallback", CHAT_TEMPLATE_FALLBACK, R"([{"role":"user","content":"Hi"},{"role":"assistant","content":"Yo"}])", "",
         true, true, "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\nYo<|im_end|>\n<|im_start|>assistant\n"},
    };
    return cases;
}

chat_template_params params_of(const render_case& c) {
    chat_template_params p;
    p.messages = J(c.messages);
    // A case without tools leaves the field at its default, since the empty text is not JSON that
    // could be parsed.
    if (!c.tools.empty()) p.tools = J(c.tools);
    p.add_generation_prompt = c.add_generation_prompt;
    p.enable_thinking = c.enable_thinking;
    return p;
}

// The variables rendering gives the template, for the reference renderer.
common_json reference_context(const render_case& c, const common_chat_template& t) {
    common_json ctx = common_json::object();
    // jinja2 knows nothing of template capabilities, so the content must be put in the shape the
    // template expects before it is handed over. TMPL_TYPED loops over content parts: given the
    // plain string "Hi" it would walk the characters "H" and "i", find no part of type text and
    // print an empty turn.
    ctx["messages"] = adapt_content_to_caps(t.get_caps(), J(c.messages));
    ctx["bos_token"] = t.get_bos_token();
    ctx["eos_token"] = t.get_eos_token();
    // Set for true as well as false. TMPL_MARKERS tests both that the variable is defined and that
    // it is off, so only the false value prints the empty reasoning block.
    ctx["enable_thinking"] = c.enable_thinking;
    if (!c.tools.empty()) ctx["tools"] = J(c.tools);
    // Added only when on, to agree with our render, where a switched-off prompt leaves the
    // variable undefined; AbsentVariables checks that side with its "no-agp" text.
    if (c.add_generation_prompt) ctx["add_generation_prompt"] = true;
    return ctx;
}

// Runs the whole corpus through one Python process rather than one per case. The result is JSON
// text with one entry per corpus entry, in the same order, which the caller parses and checks.
std::string run_reference(const commontest::scratch_dir& dir, const common_json& corpus) {
    const std::string in = dir.file("corpus.json");
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A named
    // stream still open at the call below could leave the script reading an incomplete file.
    std::ofstream(in) << corpus.dump();
    std::string out;
    host_process::run("/usr/bin/python3",
                      {VELOTUNE_SOURCE_DIR "/murel/common/tests/jinja/jinja_reference.py", host_process::host_path(in)}, &out);
    return out;
}

// Each conversation is held against two answers: the expected text at once, inside the loop, and
// the jinja2 output afterwards, when the whole corpus has been collected. If the first check
// fails, the text is still recorded, so the second shows whether jinja2 sides with the render or
// with the expectation.
TEST(ChatTemplateRender, ConversationsMatchExpectedAndReference) {
    commontest::scratch_dir dir("chat-render");
    common_json corpus = common_json::array();
    std::vector<std::string> ours;
    for (const render_case& c : render_cases()) {
        common_chat_template t(c.tmpl, "<s>", "</s>");
        // Rendering yields a list of parts that know whether they came from the input; here only
        // the joined text counts, the marking has its own test below.
        const std::string text = chat_parts_join(chat_template_render(t, params_of(c)));
        EXPECT_EQ(text, c.expected) << c.name;
        ours.push_back(text);
        common_json entry = common_json::object();
        entry["name"] = c.name;
        entry["template"] = c.tmpl;
        // The context is built from the same template object that was just rendered, so the BOS
        // and EOS texts and the detected capabilities are the ones our render used.
        entry["context"] = reference_context(c, t);
        corpus.push_back(entry);
    }
    const common_json ref = J(run_reference(dir, corpus));
    // Results are matched by position from here on, so the sizes must agree before anything is
    // indexed.
    ASSERT_EQ(ref.size(), ours.size());
    for (size_t i = 0; i < ours.size(); i++) {
        // An entry without "output" has nothing to compare; the whole entry is printed, so that
        // whatever the script reported for it is visible.
        ASSERT_TRUE(ref.at(i).contains("output")) << ref.at(i).dump();
        EXPECT_EQ(ref.at(i).at("output").get_string(), ours[i]) << render_cases()[i].name;
    }
}

// Covers where each piece of text came from, and how the BOS and EOS texts are treated when the
// caller says they will be added separately. The parameter object p is reused and changed from
// step to step, so the order of the blocks matters.
TEST(ChatTemplateRender, InputMarkingAndBosEos) {
    common_chat_template t(TMPL_BRACKETS, "<s>", "</s>");
    chat_template_params p;
    p.messages = J(R"([{"role":"user","content":"Hi"},{"role":"assistant","content":"Yo"}])");
    const std::vector<chat_text_part> parts = chat_template_render(t, p);
    // Fatal, because front() on an empty list would be undefined behaviour.
    ASSERT_GE(parts.size(), 3u);
    EXPECT_FALSE(parts.front().is_input);
    // Strings from the messages (content, and the role through a filter) stay marked as input.
    std::string inputs;
    for (const auto& part : parts)
        if (part.is_input) inputs += part.text + "|";
    // The template's own pieces, "[", "] ", the line feed, <s> and </s>, are missing from this
    // list. "USER" was "user" in the message, so the mark survives the upper filter, and "Hi" has
    // passed through trim.
    EXPECT_EQ(inputs, "USER|Hi|ASSISTANT|Yo|");
    // With marking off the text is still cut into parts, but none of them may claim to be input.
    p.mark_input = false;
    for (const auto& part : chat_template_render(t, p)) EXPECT_FALSE(part.is_input) << part.text;
    p.mark_input = true;

    // With both flags set, the template's BOS text is taken off the front and its EOS text off the
    // end. The full render is "<s>[USER] Hi", a line feed and "[ASSISTANT] Yo</s>"; what remains
    // lacks the <s> and the </s>, so a tokenizer that adds its own does not double them.
    p.add_bos = true;
    p.add_eos = true;
    EXPECT_EQ(chat_parts_join(chat_template_render(t, p)), "[USER] Hi\n[ASSISTANT] Yo");

    // A BOS text that comes from the input is not stripped; an empty BOS text strips nothing.
    common_chat_template echo("{{ messages[0].content }}", "<s>", "");
    chat_template_params q;
    q.add_bos = true;
    q.add_eos = true;
    // The message starts with the very characters of the BOS text. Stripping by text alone would
    // turn "<s>x" into "x"; the input mark is what tells the two apart.
    q.messages = J(R"([{"role":"user","content":"<s>x"}])");
    EXPECT_EQ(chat_parts_join(chat_template_render(echo, q)), "<s>x");

    // The template's own BOS text wins over one given as an extra variable.
    common_chat_template bos("{{ bos_token }}|{{ who }}", "<s>", "");
    chat_template_params r;
    r.messages = common_json::array();
    // One variable that clashes with a built-in one and one that does not: "FAKE" must lose while
    // "me" must come through, so the extra variables are merged and not simply dropped.
    r.extra_context = J(R"({"bos_token":"FAKE","who":"me"})");
    const std::vector<chat_text_part> bp = chat_template_render(bos, r);
    EXPECT_EQ(chat_parts_join(bp), "<s>|me");
    // The BOS text must also keep its standing as template text; a part marked as input would be
    // exempt from the stripping checked above.
    EXPECT_FALSE(bp.front().is_input);
}

// Pins when a variable is left undefined, which a template can tell from an empty or false value.
// The template reports on itself, so each expected string reads as the state of tools, of the
// generation prompt and of the extra variable.
TEST(ChatTemplateRender, AbsentVariables) {
    common_chat_template t(
        "{{ 'tools' if tools is defined else 'no-tools' }} {{ 'agp' if add_generation_prompt is defined else 'no-agp' }}"
        " {{ extra }}",
        "", "");
    chat_template_params p;
    p.messages = common_json::array();
    // An empty tool list in the parameters counts as no tools: the variable is not defined at all,
    // hence "no-tools".
    p.tools = common_json::array();
    const common_json add = J(R"({"extra":"E"})");
    EXPECT_EQ(chat_parts_join(chat_template_render(t, p, nullptr, nullptr, &add)), "no-tools no-agp E");
    p.tools = J(TOOLS);
    p.add_generation_prompt = true;
    EXPECT_EQ(chat_parts_join(chat_template_render(t, p, nullptr, nullptr, &add)), "tools agp E");
    const common_json none = common_json::array();
    p.tools = common_json();
    // The list given as the fourth argument is handled differently from the one in the parameters.
    // It is empty too, yet the template sees tools as defined. The "agp" comes from the flag set a
    // few lines up, which is still on.
    EXPECT_EQ(chat_parts_join(chat_template_render(t, p, nullptr, &none, &add)), "tools agp E");
}

TEST(ChatTemplateRender, GenerationPrompt) {
    common_chat_template fb(CHAT_TEMPLATE_FALLBACK, "", "");
    chat_template_params p;
    p.messages = J(R"([{"role":"user","content":"Hi"}])");
    // Only the text the template appends after the last message is returned; the user turn itself
    // must not be part of it.
    EXPECT_EQ(chat_template_generation_prompt(fb, p), "<|im_start|>assistant\n");
    common_chat_template think(TMPL_MARKERS, "", "");
    // The closed, empty reasoning block belongs to the generation prompt, since the template
    // prints it after the assistant marker. A caller that looked for the marker alone would miss
    // it.
    p.enable_thinking = false;
    EXPECT_EQ(chat_template_generation_prompt(think, p), "<|im_start|>assistant\n<think>\n\n</think>\n\n");
}

TEST(ChatTemplateRender, RuntimeErrorsPropagate) {
    common_chat_template t(TMPL_BRACKETS, "", "");
    chat_template_params p;
    p.messages = J(R"([{"role":"system","content":"S"}])");
    // The template calls raise_exception on a system message, after it has already printed its BOS
    // text. The error must reach the caller instead of ending in a partly rendered prompt.
    EXPECT_ANY_THROW(chat_template_render(t, p));
}

TEST(ChatTemplateSet, FromText) {
    // Pins the built-in text by length, so an accidental edit, even of one white-space character,
    // is noticed here.
    EXPECT_EQ(std::string(CHAT_TEMPLATE_FALLBACK).size(), 208u);
    // The text "chatml" is taken as the name of the built-in template and not as template source,
    // which would just print the word.
    for (const char* text : {"chatml"}) {
        auto set = common_chat_templates_init(nullptr, text, "<s>", "</s>");
        // Asking for the built-in template by name counts as an explicit choice, although the
        // source is the same as the one used when there is nothing to choose from; compare
        // NoTemplateAndNoEos, where this flag is false.
        EXPECT_TRUE(set->has_explicit_template);
        EXPECT_EQ(set->template_default->get_source(), CHAT_TEMPLATE_FALLBACK);
        EXPECT_EQ(set->template_default->get_bos_token(), "<s>");
        EXPECT_FALSE(set->add_bos || set->add_eos);
        // Null and not an empty map: without a model there is no metadata to read dictionaries
        // from. With a model the map exists even when it has no entries.
        EXPECT_EQ(set->tts_dicts, nullptr);
        EXPECT_EQ(set->template_tool_use, nullptr);
    }
    // Both kinds of carriage return become a plain line feed: the pair after "a" turns into one
    // line feed, not two, and the lone one before "c" is replaced as well.
    auto crlf = common_chat_templates_init(nullptr, "a\r\nb{{ x }}\rc", "", "");
    EXPECT_EQ(crlf->template_default->get_source(), "a\nb{{ x }}\nc");
    // A template that no handler claims is analysed instead. The two are alternatives: the block
    // below checks the opposite pairing.
    EXPECT_EQ(crlf->template_default->get_handler(), nullptr);
    ASSERT_NE(crlf->template_default->get_analysis(), nullptr);
    EXPECT_TRUE(crlf->template_default->get_analysis()->analyzed);

    // The channel marker in the source is enough to select the dedicated handler, and the analysis
    // is then left out.
    auto handled = common_chat_templates_init(nullptr, "<|channel|>{{ messages }}", "", "");
    ASSERT_NE(handled->template_default->get_handler(), nullptr);
    EXPECT_EQ(handled->template_default->get_handler()->id, chat_handler_id::GPT_OSS);
    EXPECT_EQ(handled->template_default->get_analysis(), nullptr);
}

// Templates with the channel marker can contain a check that rejects such markers inside message
// content. Loading replaces that exact opening tag by a condition that is never true. Only the tag
// changes, so the matching endif still closes it and the template stays well formed.
TEST(ChatTemplateSet, ChannelPatch) {
    const std::string guard =
        "{%- if \"<|channel|>analysis<|message|>\" in message.content or \"<|channel|>final<|message|>\" in "
        "message.content %}";
    // The search is for this exact text, so the copy in the test is pinned by length to catch a
    // slip in its spacing.
    EXPECT_EQ(guard.size(), 113u);
    const std::string body = "{%- for message in messages %}" + guard + "X{%- endif %}{%- endfor %}";
    // The body stands twice in the source, so the check that the guard is gone also proves that
    // every occurrence is replaced and not just the first.
    auto patched = common_chat_templates_init(nullptr, body + "<|channel|>" + body, "", "");
    const std::string src = patched->template_default->get_source();
    EXPECT_EQ(src.find(guard), std::string::npos);
    EXPECT_NE(src.find("{%- if false %}X"), std::string::npos);
    // Has the marker and a similar condition, but not the full text of the guard. It must come
    // through unchanged, which shows that near matches are left alone.
    const std::string lone = "{# <|channel|> #}{%- for message in messages %}{%- if \"<|channel|>final<|message|>\" in "
                             "message.content %}X{%- endif %}{%- endfor %}";
    auto unpatched = common_chat_templates_init(nullptr, lone, "", "");
    EXPECT_EQ(unpatched->template_default->get_source(), lone);
}

// The default template is the one that cannot be done without, so a syntax error in it is both
// logged and thrown. A broken tts template, by contrast, is logged and ignored, as a later test
// shows.
TEST(ChatTemplateSet, BrokenDefaultTemplateFailsWithLog) {
    commontest::log_capture log(3);
    EXPECT_ANY_THROW(common_chat_templates_init(nullptr, "{% for x in %}", "", ""));
    EXPECT_TRUE(log.has("common_chat_templates_init: failed to initialize chat template"));
    EXPECT_TRUE(log.has("please consider disabling jinja via --no-jinja"));
    // The first text fails on its grammar, this one on a string that never ends; both must surface
    // the same way.
    EXPECT_ANY_THROW(common_chat_templates_init(nullptr, "{{ 'unterminated", "", ""));
}

TEST(ChatTemplateSet, HostileTemplatesStayBounded) {
    // Runaway loops and deep recursion end as errors of the render, never a hang or a crash.
    for (const char* t : {"{% for i in range(1000000000) %}{% for j in range(1000000000) %}x{% endfor %}{% endfor %}",
                          "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}"}) {
        // Loading must succeed for both templates even though they can never finish a render: this
        // call is outside the expectation, so an exception here would fail the test. The loops ask
        // for 10^18 rounds, and the macro calls itself with f(1), f(2) and so on with no end
        // condition.
        auto set = common_chat_templates_init(nullptr, t, "", "");
        chat_template_params p;
        p.messages = J(R"([{"role":"user","content":"Hi"}])");
        EXPECT_ANY_THROW(chat_template_render(*set->template_default, p)) << t;
    }
}

// The probes share one budget: a template that spends it gets one warning that
// names the template and every probe left at its default answer.
TEST(ChatTemplateSet, SpentProbeBudgetIsReportedOnce) {
    auto count = [](const std::string& text, const std::string& needle) {
        size_t n = 0;
        // Moves on by one character after a hit, so overlapping matches would count too; the
        // needle used here cannot overlap itself.
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
        return n;
    };
    {  // the loop runs only once tools are offered: the first two probes are answered
        commontest::log_capture log(2);
        // The loops come to 2000 * 1000 = 2,000,000 rounds with an empty body, so it is the number
        // of steps that spends the budget, not the size of the output.
        auto set = common_chat_templates_init(nullptr,
                                              "{% if tools %}{% for i in range(2000) %}{% for j in range(1000) %}"
                                              "{% endfor %}{% endfor %}{% endif %}{{ messages[0].content }}",
                                              "", "");
        const std::string text = log.text();
        EXPECT_EQ(count(text, "capability-probe budget"), 1u) << text;
        // The exact list and its order are part of the check, and the closing line feed proves
        // that nothing follows the last name.
        EXPECT_NE(text.find("common_chat_templates_init: the default chat template spent its capability-probe "
                            "budget; probes left unanswered (taken as not supported): object arguments, string "
                            "arguments, parallel tool calls, preserve reasoning, reasoning effort\n"),
                  std::string::npos)
            << text;
        // Unanswered means unsupported here. The system role is still reported as supported,
        // because the probe for it offers no tools, skips the loops and finds the message content
        // printed.
        EXPECT_FALSE(set->template_default->get_caps().supports_tools);
        EXPECT_TRUE(set->template_default->get_caps().supports_system_role);
    }
    {  // a template within the budget says nothing
        commontest::log_capture log(2);
        auto set = common_chat_templates_init(nullptr, TMPL_MARKERS, "", "");
        EXPECT_EQ(count(log.text(), "capability-probe budget"), 0u);
        // Checked besides the silent log: an empty list says that the answers come from runs that
        // finished, not from defaults.
        EXPECT_TRUE(set->template_default->get_caps().unanswered_probes.empty());
    }
}

class ChatTemplateModel : public ::testing::Test {
protected:
    commontest::scratch_dir dir{"chat-model"};
    // Writes the model to disk and loads it back, so that the template metadata takes the same way
    // as in a real model file. The caller owns the returned model and has to free it. The file
    // name is fixed, so a second load in the same test overwrites the first file.
    murel_model* load(commontest::tiny_model& m) {
        const std::string path = dir.file("m.okto");
        // Not fatal, because the fatal form returns without a value and so does not compile in a
        // function that returns a pointer. The callers check the result for null instead.
        EXPECT_TRUE(m.save(path));
        murel_model_params mp = murel_model_default_params();
        mp.vocab_only = true;
        return murel_model_load_from_file(path.c_str(), mp);
    }
};

TEST_F(ChatTemplateModel, DefaultToolUseAndTts) {
    commontest::tiny_model m;
    m.f.set("tokenizer.chat_template", std::string("{{ bos_token }}{% for m in messages %}{{ m.content }}{% endfor %}"));
    m.f.set("tokenizer.chat_template.tool_use", std::string("T{{ eos_token }}"));
    m.f.set("tokenizer.chat_template.tts", std::string("{{ 'tts' }}"));
    // "phon" is listed twice on purpose, and "bad" has three keys for two values.
    m.f.set_arr("tokenizer.tts_dicts", std::vector<std::string>{"phon", "bad", "phon"});
    m.f.set_arr("tokenizer.tts_dict.phon.keys", std::vector<std::string>{"a", "b"});
    m.f.set_arr("tokenizer.tts_dict.phon.values", std::vector<std::string>{"1", "2"});
    m.f.set_arr("tokenizer.tts_dict.bad.keys", std::vector<std::string>{"a", "b", "c"});
    m.f.set_arr("tokenizer.tts_dict.bad.values", std::vector<std::string>{"1", "2"});
    murel_model* model = load(m);
    ASSERT_NE(model, nullptr);
    commontest::log_capture log(3);
    // The empty text means that the templates come from the model. The BOS and EOS texts passed in
    // are then unused, because the vocabulary supplies them.
    auto set = common_chat_templates_init(model, "", "IGNORED", "IGNORED");
    EXPECT_TRUE(set->has_explicit_template);
    EXPECT_EQ(set->template_default->get_bos_token(), "<s>");
    EXPECT_EQ(set->template_default->get_eos_token(), "</s>");
    ASSERT_NE(set->template_tool_use, nullptr);
    EXPECT_EQ(set->template_tool_use->get_source(), "T{{ eos_token }}");
    ASSERT_NE(set->template_tts, nullptr);
    ASSERT_NE(set->tts_dicts, nullptr);
    EXPECT_EQ(set->tts_dicts->count("bad"), 0u);
    ASSERT_EQ(set->tts_dicts->count("phon"), 1u);
    // A name listed twice has its entries appended twice, giving a, b, a, b; keys and values grow
    // together, so each key keeps its value at the same index.
    EXPECT_EQ(set->tts_dicts->at("phon").keys, (std::vector<std::string>{"a", "b", "a", "b"}));
    EXPECT_EQ(set->tts_dicts->at("phon").values, (std::vector<std::string>{"1", "2", "1", "2"}));
    EXPECT_TRUE(log.has("the tts dictionary 'bad' has no value for each of its keys"));
    EXPECT_FALSE(set->special_tokens.by_text.empty());

    chat_template_params p;
    p.messages = J(R"([{"role":"user","content":"Hi"}])");
    EXPECT_EQ(chat_parts_join(chat_template_render(*set->template_default, p)), "<s>Hi");
    p.add_bos = true;
    // The same strip as for a template given as text, this time with the BOS text taken from the
    // vocabulary.
    EXPECT_EQ(chat_parts_join(chat_template_render(*set->template_default, p)), "Hi");

    // A given text replaces the model's default and tool-use templates, not its tts one.
    auto given = common_chat_templates_init(model, "G", "", "");
    EXPECT_EQ(given->template_default->get_source(), "G");
    EXPECT_EQ(given->template_tool_use, nullptr);
    EXPECT_NE(given->template_tts, nullptr);
    murel_model_free(model);
}

// With no default template in the metadata, the tool-use one serves as the default too and is
// still available in its own place. The broken tts template must not stop the load.
TEST_F(ChatTemplateModel, ToolUseOnlyAndBrokenOptionalTemplates) {
    commontest::tiny_model m;
    m.f.set("tokenizer.chat_template.tool_use", std::string("TU"));
    m.f.set("tokenizer.chat_template.tts", std::string("{% if %}"));
    murel_model* model = load(m);
    ASSERT_NE(model, nullptr);
    commontest::log_capture log(3);
    auto set = common_chat_templates_init(model, "", "", "");
    EXPECT_TRUE(set->has_explicit_template);
    EXPECT_EQ(set->template_default->get_source(), "TU");
    ASSERT_NE(set->template_tool_use, nullptr);
    EXPECT_EQ(set->template_tts, nullptr);
    EXPECT_TRUE(log.has("failed to parse the tts chat template (ignoring it)"));
    // Present but empty, since there is a model but it lists no dictionaries.
    ASSERT_NE(set->tts_dicts, nullptr);
    EXPECT_TRUE(set->tts_dicts->empty());
    murel_model_free(model);
}

TEST_F(ChatTemplateModel, NoTemplateAndNoEos) {
    commontest::tiny_model m(2, false);  // no vocabulary: no BOS or EOS token
    murel_model* model = load(m);
    ASSERT_NE(model, nullptr);
    {
        commontest::log_capture log(3);
        auto set = common_chat_templates_init(model, "", "x", "y");
        EXPECT_FALSE(set->has_explicit_template);
        EXPECT_EQ(set->template_default->get_source(), CHAT_TEMPLATE_FALLBACK);
        // Not "x": once a model is given, the passed texts are not used, even when its vocabulary
        // has no such token.
        EXPECT_EQ(set->template_default->get_bos_token(), "");
        EXPECT_EQ(set->template_default->get_eos_token(), "");
        EXPECT_FALSE(log.has("vocab does not have"));
    }
    {
        commontest::log_capture log(3);
        // The warning is tied to what the template mentions: this one prints the EOS text, so only
        // that token is reported missing, while the built-in template above caused no warning at
        // all.
        auto set = common_chat_templates_init(model, "{{ eos_token }}", "", "");
        EXPECT_TRUE(log.has("vocab does not have a EOS token"));
        EXPECT_FALSE(log.has("vocab does not have a BOS token"));
    }
    murel_model_free(model);
}

}  // namespace
