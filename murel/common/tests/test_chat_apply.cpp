// Applying template sets to requests: the request's preparation, the three
// roads (pure content, handler, analysis) and their failures, the built-in
// formatter, template verification and reasoning-format names.
#include "chat-autoparser.h"
#include "chat-handler-detect.h"
#include "chat.h"
#include "chat_format_util.h"
#include "common_test_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Builds one request message; the reasoning is kept apart from the content, which the prefill
// tests depend on.
common_chat_msg msg(const std::string& role, const std::string& content, const std::string& reasoning = "") {
    common_chat_msg m;
    m.role = role;
    m.content = content;
    m.reasoning_content = reasoning;
    return m;
}

// The parameters are a JSON text, not a parsed value, so a broken schema is noticed only when the
// tools are converted.
common_chat_tool tool(const std::string& name, bool deferred = false) {
    return {name, "does " + name, R"({"type":"object","properties":{"x":{"type":"integer"}}})", deferred};
}

// Writes what the template sees: the tools variable, each message, the extra variables.
const char* const ECHO = R"TMPL({%- if tools is defined -%}tools:{% for t in tools %}{{ t.function.name }};{% endfor %}
{% endif -%}
{%- for m in messages -%}[{{ m.role }}:{{ m.content }}]{%- endfor -%}
{%- if flag is defined -%}flag={{ flag }};{%- endif -%}
{%- if datetime == 'then' -%}date=then;{%- endif -%}
{%- if add_generation_prompt -%}<|im_start|>assistant
{% endif -%})TMPL";

common_chat_templates_ptr make_set(const std::string& text) { return common_chat_templates_init(nullptr, text, "", ""); }

// Renders a request and returns the joined prompt. Forcing pure content keeps handlers and
// analysis out of the way, so the tests see just the preparation; the request is taken by value,
// so the caller's copy keeps its own setting.
std::string prompt_of(const common_chat_templates* set, common_chat_apply_inputs in) {
    in.force_pure_content = true;
    return chat_parts_join(common_chat_templates_apply_jinja(set, in).prompt);
}

TEST(ChatApply, ToolsToJson) {
    // No tools give null rather than an empty array.
    EXPECT_TRUE(common_chat_tools_to_json({}).is_null());
    const common_json j = common_chat_tools_to_json({tool("a"), tool("b", true)});
    ASSERT_EQ(j.size(), 2u);
    // The text is compared as a whole, so the order of the keys counts, and a tool that is not
    // deferred must have no "defer_loading" key.
    EXPECT_EQ(j.at(size_t(0)).dump(),
              R"({"type":"function","function":{"name":"a","description":"does a","parameters":{"type":"object",)"
              R"("properties":{"x":{"type":"integer"}}}}})");
    const common_json& deferred = j.at(size_t(1)).at("function");
    EXPECT_TRUE(deferred.at("defer_loading").get_bool());
    // The key has to come last in the function object: the searched ending is 22 characters long
    // and must start exactly 22 before the end.
    EXPECT_EQ(deferred.dump().rfind(R"(,"defer_loading":true})"), deferred.dump().size() - 22);
    // The parameters text is parsed during the conversion, and its error reaches the caller.
    EXPECT_THROW(common_chat_tools_to_json({{"bad", "", "{nope", false}}), common_json_error);
}

TEST(ChatApply, PreparesTheRequest) {
    const auto set = make_set(ECHO);
    common_chat_apply_inputs in;
    in.messages = {msg("developer", "rules"), msg("user", "Hi")};
    // The values are JSON texts: "true" arrives as a boolean and prints as True, while the string
    // needs its own inner quotes to arrive as then.
    in.template_kwargs = {{"flag", "true"}, {"datetime", "\"then\""}};
    // Developer roles become system, template variables arrive as JSON values.
    EXPECT_EQ(prompt_of(set.get(), in), "[system:rules][user:Hi]flag=True;date=then;<|im_start|>assistant\n");

    // No tools: no tools variable, and the default template even with a tool-use one.
    common_chat_templates two;
    // The set is put together by hand to hold two templates. The second starts with "TOOL-USE", so
    // the prompt shows which of them was chosen.
    two.template_default = std::make_unique<common_chat_template>(ECHO, "", "");
    two.template_tool_use = std::make_unique<common_chat_template>("TOOL-USE" + std::string(ECHO), "", "");
    common_chat_apply_inputs plain;
    plain.messages = {msg("user", "Hi")};
    EXPECT_EQ(prompt_of(&two, plain), "[user:Hi]<|im_start|>assistant\n");
    // With tools in the request the tool-use template takes over, and the tools variable is now
    // defined, in the order of the request.
    plain.tools = {tool("get"), tool("put")};
    EXPECT_EQ(prompt_of(&two, plain), "TOOL-USEtools:get;put;[user:Hi]<|im_start|>assistant\n");

    // A source with channel markers keeps developer roles.
    const auto channel = make_set(std::string("{#<|channel|>#}") + ECHO);
    common_chat_apply_inputs dev;
    dev.messages = {msg("developer", "rules")};
    EXPECT_EQ(prompt_of(channel.get(), dev), "[developer:rules]<|im_start|>assistant\n");

    common_chat_apply_inputs bad;
    bad.template_kwargs = {{"flag", "not json"}};
    EXPECT_THROW(prompt_of(set.get(), bad), common_json_error);
    // The bad variable has to go first, or it would throw again and the schema would not be what
    // is tested.
    bad.template_kwargs.clear();
    bad.json_schema = "{";
    EXPECT_THROW(prompt_of(set.get(), bad), common_json_error);
}

// A grammar of the caller and tools exclude each other, even with pure content forced. Tool choice
// "none" lifts the conflict although the tools are still listed.
TEST(ChatApply, GrammarWithTools) {
    const auto set = make_set(ECHO);
    common_chat_apply_inputs in;
    in.messages = {msg("user", "Hi")};
    in.tools = {tool("get")};
    in.grammar = "root ::= \"x\"";
    in.force_pure_content = true;
    try {
        common_chat_templates_apply_jinja(set.get(), in);
        FAIL();
    } catch (const std::runtime_error& e) {
        // EXPECT_STREQ compares the characters; comparing two C strings with EXPECT_EQ would
        // compare their addresses.
        EXPECT_STREQ(e.what(), "Cannot specify grammar with tools");
    }
    in.tool_choice = CHAT_TOOL_CHOICE_NONE;
    EXPECT_NO_THROW(common_chat_templates_apply_jinja(set.get(), in));
}

TEST(ChatApply, PureContentRoad) {
    const auto set = make_set(ECHO);
    common_chat_apply_inputs in;
    in.messages = {msg("user", "Hi")};
    in.force_pure_content = true;
    // The capture must be in place before the call that logs the message.
    commontest::log_capture log(2);
    const common_chat_params out = common_chat_templates_apply_jinja(set.get(), in);
    EXPECT_TRUE(log.has("Forcing pure content template, will not render reasoning or tools separately."));
    EXPECT_EQ(out.format, COMMON_CHAT_FORMAT_PEG);
    EXPECT_EQ(out.generation_prompt, "<|im_start|>assistant\n");
    EXPECT_TRUE(out.grammar.empty());
    // The parser expects the generation prompt in front of the reply. The white space before the
    // reply is dropped, and the reasoning tags stay in the content because this road does not
    // separate them.
    const chattest::reply r = chattest::parse_reply(out.parser, out.generation_prompt + "  <think>x</think> done");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.msg.content, "<think>x</think> done");
    // A text that does not begin with the generation prompt is rejected.
    EXPECT_FALSE(chattest::parse_reply(out.parser, "something else").ok);
}

TEST(ChatApply, HandlerRoad) {
    // A family's handler runs when it is built in; until then the road names the family.
    const std::string src = std::string("{#<|START_TEXT|><|START_ACTION|>#}") + ECHO;
    // Detection looks at the source, so markers in a comment are enough to select the family.
    const chat_handler_entry* h = chat_specialized_template_detect(src);
    ASSERT_NE(h, nullptr);
    const auto set = make_set(src);
    common_chat_apply_inputs in;
    in.messages = {msg("user", "Hi")};
    // Both states of the entry are accepted: without an init function the error must name the
    // family, and with one the request must go through.
    if (h->init == nullptr) {
        try {
            common_chat_templates_apply_jinja(set.get(), in);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(h->family), std::string::npos) << e.what();
        }
    } else {
        EXPECT_NO_THROW(common_chat_templates_apply_jinja(set.get(), in));
    }
}

// Fixture for the analysis road: a template that no handler claims, with an analysis written by
// hand, so the expected results do not depend on what the probing finds.
class ChatApplyAnalysis : public ::testing::Test {
protected:
    void SetUp() override {
        set = make_set(R"TMPL({%- for m in messages -%}<|im_start|>{{ m.role }}
{{ m.content }}<|im_end|>
{% endfor -%}
{%- if add_generation_prompt -%}<|im_start|>assistant
{% if enable_thinking %}<think>
{% endif %}{% endif -%})TMPL");
        // A handler would take the request before the analysis is looked at. A fatal failure here
        // keeps the test body from running.
        ASSERT_EQ(set->template_default->get_handler(), nullptr);
    }

    // Replaces the template's analysis and hands over its ownership. The reasoning markers carry
    // white space on purpose: the tests check where it is trimmed and where it is written out.
    // With analyzed false the record is present but not usable for a parser.
    void analyse(bool analyzed) {
        auto a = std::make_unique<autoparser::autoparser>();
        a->analyzed = analyzed;
        a->reasoning.mode = autoparser::TAG_BASED;
        a->reasoning.reasoning_start = "<think>\n";
        a->reasoning.reasoning_end = " </think>\n";
        a->user_msg_start = "<|im_start|>user\n";
        a->assistant_msg_start = "<|im_start|>assistant\n";
        set->template_default->set_analysis(std::move(a));
    }

    common_chat_templates_ptr set;
};

TEST_F(ChatApplyAnalysis, ResultOfTheAnalysisRoad) {
    analyse(true);
    common_chat_apply_inputs in;
    in.messages = {msg("user", "Hi")};
    in.reasoning_format = COMMON_REASONING_FORMAT_DEEPSEEK;
    const common_chat_params out = common_chat_templates_apply_jinja(set.get(), in);
    // Thinking is on by default, so the prompt already ends inside the reasoning block.
    EXPECT_EQ(chat_parts_join(out.prompt), "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<think>\n");
    // The entries are read by index below, so a wrong count has to stop the test. The assistant's
    // marker comes first and keeps its line break.
    ASSERT_EQ(out.turn_markers.size(), 2u);
    EXPECT_EQ(out.turn_markers[0].kind, CHAT_TURN_ASSISTANT);
    EXPECT_EQ(out.turn_markers[0].text, "<|im_start|>assistant\n");
    EXPECT_EQ(out.turn_markers[1].kind, CHAT_TURN_USER);
    EXPECT_TRUE(out.turn_markers[1].tokens.empty());
    EXPECT_TRUE(out.supports_reasoning);
    // The markers are reported without their white space: "<think>\n" becomes "<think>", and "
    // </think>\n" becomes "</think>".
    EXPECT_EQ(out.reasoning_start, "<think>");
    EXPECT_EQ(out.reasoning_ends, std::vector<std::string>{"</think>"});
    // The generation prompt has opened the reasoning, so the reply starts in the middle of it and
    // needs no start marker of its own.
    const chattest::reply r = chattest::parse_reply(out.parser, out.generation_prompt + "hm </think>\nYes");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.msg.reasoning_content, "hm ");  // the end marker's white space is optional around it
    EXPECT_EQ(r.msg.content, "Yes");
}

TEST_F(ChatApplyAnalysis, PrefillResolvesFromTheFinalMessage) {
    analyse(true);
    common_chat_apply_inputs in;
    in.prefill_mode = COMMON_CHAT_PREFILL_AUTO;
    in.messages = {msg("user", "Hi"), msg("assistant", "", "plan")};
    // Reasoning only: continue the reasoning; the message leaves the rendered conversation.
    common_chat_params out = common_chat_templates_apply_jinja(set.get(), in);
    // The start marker is written in full, with its line break, and no end marker follows, so the
    // model goes on within "plan".
    EXPECT_EQ(out.generation_prompt, "<|im_start|>assistant\n<think>\nplan");
    // The final message appears once, through the generation prompt; if it also stayed in the
    // rendered conversation, it would be there twice.
    EXPECT_EQ(chat_parts_join(out.prompt), "<|im_start|>user\nHi<|im_end|>\n" + out.generation_prompt);

    // With content present the reasoning is finished, so "plan" is followed by the whole end
    // marker " </think>\n" and then "So", where the model continues.
    in.messages.back().content = "So";
    out = common_chat_templates_apply_jinja(set.get(), in);
    EXPECT_EQ(out.generation_prompt, "<|im_start|>assistant\n<think>\nplan </think>\nSo");

    // Auto prefill without messages has no effect beyond dropping the generation prompt from the render.
    in.messages.clear();
    out = common_chat_templates_apply_jinja(set.get(), in);
    EXPECT_EQ(chat_parts_join(out.prompt), "");
}

TEST_F(ChatApplyAnalysis, FailuresCarryTheAnalysisMessage) {
    common_chat_apply_inputs in;
    in.messages = {msg("user", "Hi")};
    const std::string prefix = "Unable to generate parser for this template. Automatic parser generation failed: ";
    struct c {
        bool present, analyzed;
        std::string error, expected;
    };
    // Both failures share the prefix and the exception type. What follows is either the error
    // stored with the missing analysis or the message for a record that was not analysed.
    for (const c& k : std::vector<c>{
             {false, false, "probe render failed", prefix + "probe render failed"},
             {true, false, "",
              prefix + "Cannot call build_parser on autoparser without performing analysis first, call "
                       "analyze_template(...)"},
         }) {
        // Each round sets the state anew, since both work on the same template set.
        if (k.present) {
            analyse(k.analyzed);
        } else {
            set->template_default->set_analysis(nullptr, k.error);
        }
        try {
            common_chat_templates_apply_jinja(set.get(), in);
            FAIL();
        } catch (const std::invalid_argument& e) {
            // One side is a std::string, so the texts are compared and not the pointers.
            EXPECT_EQ(e.what(), k.expected);
        }
    }
}

TEST(ChatApplyLegacy, BuiltInFormatter) {
    const auto set = make_set(ECHO);  // holds "<|im_start|>": the built-in chatml form
    common_chat_apply_inputs in;
    common_chat_msg m = msg("user", "A");
    // The content comes first, then the usable parts, each on a new line: "A", "B", "C". The media
    // marker counts as text, while the image part is skipped with a log line.
    m.content_parts = {{"text", "B", ""}, {"image_url", "ignored", ""}, {"media_marker", "C", ""}};
    in.messages = {m};
    commontest::log_capture log(2);
    common_chat_params out = common_chat_templates_apply_legacy(set.get(), in);
    EXPECT_EQ(chat_parts_join(out.prompt), "<|im_start|>user\nA\nB\nC<|im_end|>\n<|im_start|>assistant\n");
    EXPECT_EQ(out.format, COMMON_CHAT_FORMAT_CONTENT_ONLY);
    EXPECT_TRUE(log.has("Ignoring non-text content part: image_url"));
    EXPECT_TRUE(out.grammar.empty());

    // No messages: a buffer of size 0 grows to what the formatter needs.
    common_chat_apply_inputs empty;
    empty.grammar = "root ::= \"x\"";
    // Here the general entry point is used, and use_jinja set to false leads it to the built-in
    // formatter. The lambda changes a copy, so the request can be used again below.
    out = common_chat_templates_apply(set.get(), [&] {
        common_chat_apply_inputs e = empty;
        e.use_jinja = false;
        return e;
    }());
    EXPECT_EQ(chat_parts_join(out.prompt), "<|im_start|>assistant\n");
    // A grammar given by the caller is passed on unchanged.
    EXPECT_EQ(out.grammar, "root ::= \"x\"");

    empty.json_schema = R"({"type":"integer"})";
    EXPECT_NE(common_chat_templates_apply_legacy(set.get(), empty).grammar.find("root ::="), std::string::npos);

    // The source has none of the marks that a built-in form is known by, so there is nothing to
    // format with, and the error points to the other road.
    const auto unknown = make_set("{{ messages[0].content }}");
    try {
        common_chat_templates_apply_legacy(unknown.get(), in);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "this custom template is not supported, try using --jinja");
    }
}

TEST(ChatVerify, TemplatesAndFailureLines) {
    commontest::log_capture log(1);
    // The first template already fails to parse, the second parses but raises while rendering.
    // Both end as false with a log line, not as an exception.
    EXPECT_FALSE(common_chat_verify_template("{% for x in %}", true));
    EXPECT_TRUE(log.has("common_chat_verify_template: failed to apply template: "));
    EXPECT_FALSE(common_chat_verify_template("{{ raise_exception('no') }}", true));
    const std::string lines = log.text();
    // The first and the last place of the text differ only if it was logged more than once, so the
    // second failure has its own line.
    EXPECT_NE(lines.find("failed to apply template: "), lines.rfind("failed to apply template: "));

    // Rendered fine, but no handler and no finished analysis.
    auto set = make_set(ECHO);
    ASSERT_EQ(set->template_default->get_handler(), nullptr);
    // Whether the analysis of this template finishes is not fixed here; the verification must
    // agree with the outcome either way.
    if (!set->template_default->get_analysis() || !set->template_default->get_analysis()->analyzed) {
        EXPECT_FALSE(common_chat_verify_template(ECHO, true));
        EXPECT_TRUE(log.has("failed to apply template: Unable to generate parser for this template."));
    } else {
        EXPECT_TRUE(common_chat_verify_template(ECHO, true));
    }

    // The capture also holds the earlier failures, so the built-in road is checked against a
    // snapshot and not against an empty log.
    const std::string before = log.text();
    EXPECT_FALSE(common_chat_verify_template("{{ messages }}", false));
    EXPECT_EQ(log.text(), before);  // the built-in road fails without a line
    // The built-in road accepts the name of a form as well as a template source that it
    // recognises.
    EXPECT_TRUE(common_chat_verify_template("chatml", false));
    EXPECT_TRUE(common_chat_verify_template(ECHO, false));
}

// Names must match exactly: a capital letter or an underscore in place of the hyphen is refused,
// with no fallback to a default, and the error repeats the name as it was given.
TEST(ChatReasoningFormat, Names) {
    EXPECT_EQ(reasoning_format_from_name("none"), COMMON_REASONING_FORMAT_NONE);
    EXPECT_EQ(reasoning_format_from_name("auto"), COMMON_REASONING_FORMAT_AUTO);
    EXPECT_EQ(reasoning_format_from_name("deepseek"), COMMON_REASONING_FORMAT_DEEPSEEK);
    EXPECT_EQ(reasoning_format_from_name("deepseek-legacy"), COMMON_REASONING_FORMAT_DEEPSEEK_LEGACY);
    for (const char* bad : {"Deepseek", "", "deepseek_legacy"}) {
        try {
            reasoning_format_from_name(bad);
            FAIL() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), std::string("Unknown reasoning format: ") + bad);
        }
    }
}

}  // namespace
