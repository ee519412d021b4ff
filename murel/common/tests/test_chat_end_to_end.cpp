// The whole road of a chat template without a handler: the analysis of the
// template text, applying a conversation with tools through the template set,
// the reply parser reading model outputs into messages, and the generated
// grammar accepting what the parser accepts, through the grammar engine.
#include "chat.h"
#include "chat_analysis_templates.h"
#include "chat_format_util.h"
#include "common_test_util.h"
#include "grammar_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Only city is required, so calls with and without days both fit the schema. Since days is an
// integer, a tagged value such as "three" has to be refused.
const char* const WEATHER_PARAMS =
    R"({"type":"object","properties":{"city":{"type":"string"},"days":{"type":"integer"}},"required":["city"]})";

// The order counts: a template that lists the tools writes get_weather before ping, and the prompt
// check for TAGGED compares that text. ping has no properties, so it covers calls without
// arguments.
std::vector<common_chat_tool> tools() {
    return {{"get_weather", "Weather of a city", WEATHER_PARAMS, false},
            {"ping", "Checks the line", R"({"type":"object","properties":{}})", false}};
}

common_chat_msg user(const std::string& text) {
    common_chat_msg m;
    m.role = "user";
    m.content = text;
    return m;
}

// The constructor lets a case be written as two or three strings in braces, and lets emplace_back
// build one from a parsed call. An id left out is an empty string, which check still compares.
struct call {
    call(std::string n, std::string a, std::string i = "") : name(std::move(n)), args(std::move(a)), id(std::move(i)) {}
    std::string name;
    std::string args;  // JSON text; empty: not compared
    std::string id;
};

// An aggregate, so the cases are brace lists in the order of these fields, and the two flags at
// the end may be left out. When ok is false, reasoning, content and calls are not compared as a
// message.
struct reading {
    std::string output;  // what the model writes after the generation prompt
    bool ok;
    std::string reasoning;
    std::string content;
    std::vector<call> calls;
    bool partial = false;
    bool grammar_only = false;  // the parser takes any JSON; only the grammar holds it to the schema
};

// Holds the template set beside the parameters made from it, so the set lives as long as a test
// uses them.
struct applied {
    common_chat_templates_ptr set;
    common_chat_params out;
};

// Builds a new template set from the text on each call, so no test depends on what another one
// applied. The defaults stand for the plainest request: one user message, no tools, reasoning left
// in place and a generation prompt at the end.
applied apply(const char* tmpl, bool with_tools, int32_t reasoning_format = COMMON_REASONING_FORMAT_NONE,
              int32_t choice = CHAT_TOOL_CHOICE_AUTO, bool parallel = true,
              const std::vector<common_chat_msg>& messages = {user("Hi")}, bool add_generation_prompt = true) {
    applied a;
    a.set = common_chat_templates_init(nullptr, tmpl);
    common_chat_apply_inputs in;
    in.messages = messages;
    in.add_generation_prompt = add_generation_prompt;
    // Without tools the list stays empty while tool_choice keeps its value, so the content tests
    // run with the choice still on auto.
    if (with_tools) in.tools = tools();
    in.tool_choice = choice;
    in.parallel_tool_calls = parallel;
    in.reasoning_format = reasoning_format;
    a.out = common_chat_templates_apply_jinja(a.set.get(), in);
    return a;
}

// Where the grammar of a lazy reply starts: the first trigger word.
size_t trigger_at(const common_chat_params& out, const std::string& text) {
    // npos is the largest size_t, so any real hit is smaller and a trigger that isn't found
    // changes nothing. With no triggers, or none in the text, npos comes back and the caller must
    // test for it before calling substr.
    size_t best = std::string::npos;
    for (const common_grammar_trigger& t : out.grammar_triggers) {
        // A trigger of type 1 is searched as a literal word; for any other type the first brace
        // stands in for it. With the trigger "<call>\n", the output "Sure\n<call>\n<fn=..." gives
        // 5, just behind the newline.
        const size_t at = t.type == 1 ? text.find(t.value) : text.find('{');
        if (at < best) best = at;
    }
    return best;
}

// Reads each output with the parser and, for whole outputs, runs the grammar
// over the same text (a lazy grammar from its trigger on).
void check(const common_chat_params& out, const std::vector<reading>& cases) {
    // Stays null when the parameters carry no grammar; the readings then test the parser alone.
    std::unique_ptr<grammar_engine> g;
    if (!out.grammar.empty()) {
        g.reset(new grammar_engine(out.grammar));
        // A failed ASSERT returns from check only. The readings of this format are skipped, but
        // the calling test goes on with its next statement.
        ASSERT_TRUE(g->ok()) << g->error() << "\n" << out.grammar;
    }
    for (const reading& c : cases) {
        SCOPED_TRACE(c.output);
        // The generation prompt goes in front because it may already have opened a block: for
        // REASONING the parser sees "<|turn|>assistant<think>plan</think>Hello", where the output
        // alone would lack the opening marker.
        const chattest::reply r = chattest::parse_reply(out.parser, out.generation_prompt + c.output, c.partial);
        // A grammar_only case has ok false, yet the parser has to succeed on it; below, ok alone
        // is what the grammar is measured against.
        EXPECT_EQ(r.ok, c.ok || c.grammar_only);
        // A partial output has ok true although the reply is cut off, so ok says nothing about
        // whether the grammar accepts it as a whole text.
        if (g && !c.partial) {
            if (!out.grammar_lazy) {
                // A grammar that isn't lazy starts at the generation prompt, so it gets the same
                // text as the parser.
                EXPECT_EQ(g->accepts(out.generation_prompt + c.output), c.ok) << "grammar";
            } else if (!c.calls.empty() || !c.ok) {
                // Valid replies without calls don't get here, as a lazy grammar has nothing to say
                // about plain text. Refused outputs do, because a broken call must fail in the
                // grammar as well as in the parser.
                const size_t at = trigger_at(out, c.output);
                if (at != std::string::npos) {
                    // Only the text from the trigger to the end is given to the grammar; for
                    // "Sure<|calls|>[...]" that leaves out "Sure".
                    EXPECT_EQ(g->accepts(c.output.substr(at)), c.ok) << "lazy grammar";
                } else {
                    // Passes for a refused output that has no trigger. If the case expects a call,
                    // though, the grammar would never have been started for it, and that is an
                    // error in the triggers.
                    EXPECT_TRUE(c.calls.empty()) << "no trigger in front of a call";
                }
            }
        }
        // A wrong result was already reported by the first expectation, and after a refusal there
        // is no message to compare.
        if (!c.ok || !r.ok) continue;
        EXPECT_EQ(r.msg.reasoning_content, c.reasoning);
        EXPECT_EQ(r.msg.content, c.content);
        // Has to be an ASSERT, since the loop below uses the expected count to index the parsed
        // calls.
        ASSERT_EQ(r.msg.tool_calls.size(), c.calls.size());
        for (size_t i = 0; i < c.calls.size(); i++) {
            EXPECT_EQ(r.msg.tool_calls[i].name, c.calls[i].name);
            // Arguments are compared as JSON and not as strings, because a tagged reply holds no
            // JSON object of its own: the parser puts one together from the parameters.
            if (!c.calls[i].args.empty()) {
                EXPECT_TRUE(chattest::same_json(r.msg.tool_calls[i].arguments, c.calls[i].args))
                    << r.msg.tool_calls[i].arguments;
            }
            // Unlike the arguments, an empty id is compared too, so a parser that makes up an id
            // for a format without ids fails here.
            EXPECT_EQ(r.msg.tool_calls[i].id, c.calls[i].id);
        }
    }
}

// A call as the templates below write it.
const char* const OSLO = R"({"city": "Oslo"})";
// The 3 is a JSON number. A tagged format writes it as bare text between markers, so the parser
// has to use the schema's type and not return "3" as a string.
const char* const OSLO_3 = R"({"city": "Oslo", "days": 3})";

// trigger is the exact text expected for the single trigger word, with the newline where the
// template writes one behind its marker.
struct format_case {
    const char* name;
    const char* tmpl;
    const char* trigger;
    std::vector<reading> readings;
};

// A new format needs only a row in the table: the loop at the end applies the template, checks the
// trigger and hands the readings to check.
TEST(ChatEndToEnd, EachToolCallFormat) {
    using namespace analysis_templates;
    // The quote inside O"slo closes the string early and leaves slo outside it, so the JSON is
    // broken in the middle of a call whose markers are all in place.
    const std::string bad_json = R"({"name": "get_weather", "arguments": {"city": "O"slo"}})";
    // White space before a call depends on what precedes it. A newline alone at the start is
    // dropped, so "\n<call>" gives empty content; after text it is kept, as in "Let me look.\n";
    // and after a closed reasoning block it becomes the content "\n".
    const format_case cases[] = {
        {"json native", JSON_NATIVE, "<call>\n",
         {
             {"Hello there", true, "", "Hello there", {}},
             {"Let me look.\n<call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Oslo\"}, \"id\": \"c1\"}\n</call>",
              true, "", "Let me look.\n", {{"get_weather", OSLO, "c1"}}},
             {"\n<call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Oslo\", \"days\": 3}}\n</call>\n"
              "<call>\n{\"name\": \"ping\", \"arguments\": {}}\n</call>",
              true, "", "", {{"get_weather", OSLO_3}, {"ping", "{}"}}},
             {"<call>\n" + bad_json + "\n</call>", false, "", "", {}},
             {"<call>\n{\"name\": \"nope\", \"arguments\": {}}\n</call>", false, "", "", {}},
             {"<call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Os", true, "", "", {{"get_weather", ""}},
              true},
         }},
        {"json array", JSON_ARRAY, "<|calls|>",
         {
             {"Hello there", true, "", "Hello there", {}},
             {"Sure<|calls|>[{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Oslo\"}}]", true, "", "Sure",
              {{"get_weather", OSLO}}},
             {"<|calls|>[{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Oslo\", \"days\": 3}}, "
              "{\"name\": \"ping\", \"arguments\": {}}]",
              true, "", "", {{"get_weather", OSLO_3}, {"ping", "{}"}}},
             {"<|calls|>[" + bad_json + "]", false, "", "", {}},
             {"<|calls|>[{\"name\": \"ping\", \"argum", true, "", "", {{"ping", ""}}, true},
         }},
        {"tag with json", TAG_WITH_JSON, "<|calls|>",
         {
             {"Hello there", true, "", "Hello there", {}},
             {"Sure<|calls|><fn=get_weather>{\"city\": \"Oslo\"}</fn><|/calls|>", true, "", "Sure",
              {{"get_weather", OSLO}}},
             {"<|calls|><fn=get_weather>{\"city\": \"O\"slo\"}</fn><|/calls|>", false, "", "", {}},
             {"<|calls|><fn=get_weather>{\"city\": \"Os", true, "", "", {{"get_weather", ""}}, true},
         }},
        {"tagged", TAGGED, "<call>\n",
         {
             {"Hello there", true, "", "Hello there", {}},
             {"Sure\n<call>\n<fn=get_weather>\n<param=city>\nOslo\n</param>\n</fn>\n</call>", true, "", "Sure\n",
              {{"get_weather", OSLO}}},
             {"\n<call>\n<fn=get_weather>\n<param=city>\nOslo\n</param>\n<param=days>\n3\n</param>\n</fn>\n</call>"
              "\n<call>\n<fn=ping>\n</fn>\n</call>",
              true, "", "", {{"get_weather", OSLO_3}, {"ping", ""}}},  // a tagged call without arguments has no argument text
             {"\n<call>\n<fn=get_weather>\n<param=days>\nthree\n</param>\n</fn>\n</call>", false, "", "", {}},
             {"\n<call>\n<fn=get_weather>\n<param=city>\nOs", true, "", "", {{"get_weather", R"({"city":"Os"})"}},
              true},
         }},
        {"name and value marker pairs", KEY_VALUE_ARGS, "<call>\n",
         {
             {"<call>\n<fn=get_weather><key>city</key>\n<val>Oslo</val></fn>\n</call>", true, "", "",
              {{"get_weather", OSLO}}},
             {"<call>\n<fn=get_weather><key>city</key>\n<val>Oslo</val><key>days</key>\n<val>3</val></fn>\n</call>",
              true, "", "", {{"get_weather", OSLO_3}}},
         }},
        {"name as key", NAME_IS_KEY, "<call>",
         {
             {"\n<call>{\"get_weather\": {\"city\": \"Oslo\"}}</call>", true, "", "", {{"get_weather", OSLO}}},
             {"\n<call>{\"get_weather\": {\"city\": \"O\"slo\"}}</call>", false, "", "", {}},
         }},
        {"calls in a section", CALLS_IN_SECTION, "<tools>",
         {
             {"<tools><call><fn=get_weather>{\"city\": \"Oslo\"}</call><call><fn=ping>{}</call></tools>", true, "", "",
              {{"get_weather", OSLO}, {"ping", "{}"}}},
         }},
        {"group closed once", GROUP_CLOSE, "<tools>",
         {
             {"<tools><call><fn=get_weather>{\"city\": \"Oslo\"}<call><fn=ping>{}</end></tools>", true, "", "",
              {{"get_weather", OSLO}, {"ping", "{}"}}},
         }},
        {"id between name and arguments", ID_BETWEEN, "<call>",
         {
             {"<call><fn=get_weather><id>c7</id>{\"city\": \"Oslo\"}</fn></call>", true, "", "",
              {{"get_weather", OSLO, "c7"}}},
         }},
        {"reasoning with tool calls only", TOOLS_ONLY_REASONING, "<call>\n",
         {
             {"<think>plan</think>\n<call>\n{\"name\": \"ping\", \"arguments\": {}}\n</call>", true, "plan", "\n",
              {{"ping", "{}"}}},
             {"Hello there", true, "", "Hello there", {}},
         }},
    };
    for (const format_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reasoning is extracted in every row, also for templates without any, so that the row
        // with "<think>plan</think>" can expect "plan" apart from the content.
        const applied a = apply(c.tmpl, true, COMMON_REASONING_FORMAT_DEEPSEEK);
        EXPECT_EQ(a.out.format, COMMON_CHAT_FORMAT_PEG);
        EXPECT_EQ(a.out.generation_prompt, "<|turn|>assistant");
        EXPECT_TRUE(a.out.grammar_lazy);
        // Guards the two index accesses below. A failure leaves the whole test, so the formats
        // after this one aren't run.
        ASSERT_EQ(a.out.grammar_triggers.size(), 1u);
        EXPECT_EQ(a.out.grammar_triggers[0].type, 1);
        EXPECT_EQ(a.out.grammar_triggers[0].value, c.trigger);
        check(a.out, c.readings);
    }
}

TEST(ChatEndToEnd, ContentAndReasoning) {
    using namespace analysis_templates;
    // The generation prompt opens the reasoning; the parser leaves that marker to the reasoning parser.
    const applied r = apply(REASONING, false, COMMON_REASONING_FORMAT_DEEPSEEK);
    EXPECT_EQ(chat_parts_join(r.out.prompt), "<|turn|>userHi<|/turn|><|turn|>assistant<think>");
    EXPECT_EQ(r.out.generation_prompt, "<|turn|>assistant<think>");
    EXPECT_TRUE(r.out.supports_reasoning);
    EXPECT_EQ(r.out.reasoning_start, "<think>");
    EXPECT_EQ(r.out.reasoning_ends, std::vector<std::string>{"</think>"});
    // Neither tools nor a schema were given, so nothing constrains the reply and the readings
    // below test the parser alone.
    EXPECT_TRUE(r.out.grammar.empty());
    // White space at the markers is not treated alike. In "\nplan\n</think>\n\nHello" the newline
    // before plan and the two after the closing marker are dropped, while the one behind plan
    // stays, giving "plan\n" and "Hello".
    check(r.out, {
                     {"\nplan\n</think>\n\nHello", true, "plan\n", "Hello", {}},
                     {"plan</think>Hello", true, "plan", "Hello", {}},
                     {"\nstill thin", true, "still thin", "", {}, true},
                 });
    // Reasoning not extracted: the markers stay in the content.
    check(apply(REASONING, false).out, {{"\nplan\n</think>\n\nHello", true, "", "<think>\nplan\n</think>\n\nHello", {}}});

    // A JSON answer after the reasoning, bare or fenced; the grammar holds it to the schema.
    {
        // Set up by hand because apply takes no schema.
        const auto set = common_chat_templates_init(nullptr, REASONING);
        common_chat_apply_inputs in;
        in.messages = {user("Hi")};
        in.reasoning_format = COMMON_REASONING_FORMAT_DEEPSEEK;
        in.json_schema = R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})";
        const common_chat_params out = common_chat_templates_apply_jinja(set.get(), in);
        // A schema binds the answer from its first character, so the grammar can't wait for a
        // trigger.
        EXPECT_FALSE(out.grammar_lazy);
        // The fence is not part of the content. {"n": "one"} is valid JSON, so the parser takes it
        // and only the grammar refuses the string; "Hello" is no JSON and fails in both.
        check(out, {
                       {"plan</think>{\"n\": 1}", true, "plan", "{\"n\": 1}", {}},
                       {"plan</think>```json\n{\"n\": 2}\n```", true, "plan", "{\"n\": 2}", {}},
                       {"plan</think>{\"n\": \"one\"}", false, "", "", {}, false, true},
                       {"plan</think>Hello", false, "", "", {}},
                   });
    }

    // Content between markers of its own; text outside them is no reply.
    const applied w = apply(WRAPPED, false, COMMON_REASONING_FORMAT_DEEPSEEK);
    EXPECT_FALSE(w.out.supports_reasoning);
    check(w.out, {
                     {"<answer>Hello</answer>", true, "", "Hello", {}},
                     {"Hello", false, "", "", {}},
                 });

    // Tools given to a template that writes no calls: the content road, no grammar.
    const applied n = apply(NO_TOOLS, true, COMMON_REASONING_FORMAT_DEEPSEEK);
    EXPECT_TRUE(n.out.grammar.empty());
    // Text that looks like a call marker stays content, although tools were given.
    check(n.out, {{"Hello <call>", true, "", "Hello <call>", {}}});
}

TEST(ChatEndToEnd, ToolChoiceAndParallelCalls) {
    using namespace analysis_templates;
    const std::string one = "\n<call>\n<fn=ping>\n</fn>\n</call>";
    // Both calls begin with a newline, so text put in front of them ends up with that newline in
    // its content.
    const std::string two = one + "\n<call>\n<fn=get_weather>\n<param=city>\nOslo\n</param>\n</fn>\n</call>";

    // The prompt of the conversation, and the markers kept whole by the tokenizer, white space trimmed.
    const applied tagged = apply(TAGGED, true);
    EXPECT_EQ(chat_parts_join(tagged.out.prompt),
              "<|turn|>system\nget_weather\nping\n<|/turn|><|turn|>user\nHi<|/turn|><|turn|>assistant");
    // The markers are listed without the newline that the trigger "<call>\n" carries, and "<fn="
    // stops before the name, which differs from call to call.
    for (const char* marker : {"<call>", "</call>", "<fn=", "</fn>", "<param=", "</param>"}) {
        EXPECT_NE(std::find(tagged.out.preserved_tokens.begin(), tagged.out.preserved_tokens.end(), marker),
                  tagged.out.preserved_tokens.end())
            << marker;
    }

    // Required calls: the grammar is not lazy and covers the whole reply, plain text included.
    const applied req = apply(TAGGED, true, COMMON_REASONING_FORMAT_DEEPSEEK, CHAT_TOOL_CHOICE_REQUIRED);
    EXPECT_FALSE(req.out.grammar_lazy);
    EXPECT_TRUE(req.out.grammar_triggers.empty());
    // The plain reply is refused because no call follows. Text in front of the calls is still
    // allowed: "Sure" + two gives the content "Sure\n" and both calls.
    check(req.out, {
                       {one, true, "", "", {{"ping", ""}}},
                       {"Hello there", false, "", "", {}},
                       {"Sure" + two, true, "", "Sure\n", {{"ping", ""}, {"get_weather", OSLO}}},
                   });

    // One call at most without parallel calls.
    const applied single = apply(TAGGED, true, COMMON_REASONING_FORMAT_DEEPSEEK, CHAT_TOOL_CHOICE_AUTO, false);
    // The grammar reads from the first trigger to the end of the output, so the second call lies
    // inside its text and must make it fail, as it does the parser.
    check(single.out, {
                          {one, true, "", "", {{"ping", ""}}},
                          {two, false, "", "", {}},
                      });

    // No calls at all: the content road, no grammar.
    const applied none = apply(TAGGED, true, COMMON_REASONING_FORMAT_DEEPSEEK, CHAT_TOOL_CHOICE_NONE);
    EXPECT_TRUE(none.out.grammar.empty());
    // With the choice NONE the same text that was a call above comes back unchanged as content,
    // leading newline included.
    check(none.out, {{one, true, "", one, {}}});
}

TEST(ChatEndToEnd, AnalysedTemplatesVerify) {
    using namespace analysis_templates;
    for (const char* t : {JSON_NATIVE, JSON_ARRAY, TAG_WITH_JSON, TAGGED, REASONING, WRAPPED}) {
        EXPECT_TRUE(common_chat_verify_template(t, true)) << t;
    }
    // A template whose analysis ran out of its budget: the set is made, applying it names the cause.
    const char* const endless =
        "{% for i in range(900000) %}{% for j in range(900000) %}{{ m }}{% endfor %}{% endfor %}";
    // The loops would run 900000 * 900000 = 810 billion times, so the analysis can end only by its
    // budget. Making the set must not throw; the error is kept until the template is applied.
    const auto set = common_chat_templates_init(nullptr, endless);
    common_chat_apply_inputs in;
    in.messages = {user("Hi")};
    try {
        common_chat_templates_apply_jinja(set.get(), in);
        // FAIL returns from the test without throwing, so the handler below doesn't see it. An
        // exception of another type isn't caught here and fails the test as well.
        FAIL();
    } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        // rfind with position 0 can match only at the start, so the result 0 means that the
        // message begins with this text.
        EXPECT_EQ(what.rfind("Unable to generate parser for this template. Automatic parser generation failed: ", 0), 0u);
        EXPECT_NE(what.find("template analysis stopped"), std::string::npos) << what;
    }
    commontest::log_capture log(1);
    // Verifying reports by its return value what applying reports by an exception.
    EXPECT_FALSE(common_chat_verify_template(endless, true));
}

// What a template writes for an assistant turn with calls is what its parser reads back.
TEST(ChatEndToEnd, ParsersReadWhatTheirTemplatesWrite) {
    using namespace analysis_templates;
    common_chat_msg turn;
    turn.role = "assistant";
    // Both calls carry ids whatever the template does with them; the ids flag in the table decides
    // whether they are expected back.
    turn.tool_calls = {{"get_weather", OSLO_3, "c1"}, {"ping", "{}", "c2"}};
    struct round_trip {
        const char* name;
        const char* tmpl;
        size_t calls;
        bool ids;  // the template writes the ids and the parser reads them
    } cases[] = {
        {"json native", JSON_NATIVE, 2, true},
        {"json array", JSON_ARRAY, 2, false},
        {"tag with json", TAG_WITH_JSON, 2, false},  // calls side by side, no ", " between them
        {"tagged", TAGGED, 2, false},
        {"name and value marker pairs", KEY_VALUE_ARGS, 2, false},
        {"name as key", NAME_IS_KEY, 2, false},
        {"calls in a section", CALLS_IN_SECTION, 2, false},
        {"group closed once", GROUP_CLOSE, 2, false},
        {"id between name and arguments", ID_BETWEEN, 2, true},
    };
    for (const round_trip& c : cases) {
        SCOPED_TRACE(c.name);
        common_chat_msg written = turn;
        // Keeps the first calls of the turn, so a row with 1 would test get_weather alone.
        written.tool_calls.resize(c.calls);
        const applied asked = apply(c.tmpl, true, COMMON_REASONING_FORMAT_DEEPSEEK);
        // The same conversation with the assistant turn added and no generation prompt. What it
        // has beyond the first prompt is the turn as the model would have written it.
        const applied done = apply(c.tmpl, true, COMMON_REASONING_FORMAT_DEEPSEEK, CHAT_TOOL_CHOICE_AUTO, true,
                                   {user("Hi"), written}, false);
        const std::string before = chat_parts_join(asked.out.prompt);
        std::string output = chat_parts_join(done.out.prompt);
        // Unless the longer prompt starts with the shorter one, cutting by length would give text
        // from the wrong place.
        ASSERT_EQ(output.rfind(before, 0), 0u) << output;
        output = output.substr(before.size());
        // The closing marker "<|/turn|>" has 9 characters. On a shorter text size() - 9 would wrap
        // around to a huge position, and substr would throw.
        ASSERT_GE(output.size(), 9u);
        ASSERT_EQ(output.substr(output.size() - 9), "<|/turn|>") << output;
        output.resize(output.size() - 9);

        std::vector<call> calls;
        for (const common_chat_tool_call& k : written.tool_calls) calls.emplace_back(k.name, k.arguments, c.ids ? k.id : "");
        // A tagged call without arguments has no argument text.
        if (std::string(c.tmpl) == TAGGED || std::string(c.tmpl) == KEY_VALUE_ARGS) calls.back().args.clear();
        // The parameters come from the request that ended in the generation prompt, as check puts
        // that prompt back in front of the output.
        check(asked.out, {{output, true, "", "", calls}});
    }
}

}  // namespace
