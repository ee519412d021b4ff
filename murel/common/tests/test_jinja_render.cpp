// Template rendering end to end: a corpus checked against Python's jinja2,
// the places where this engine deliberately renders otherwise, error reports
// with their positions, hostile templates, and capability probing.
#include "common-json.h"
#include "host-process.h"
#include "jinja/jinja-runtime.h"
#include "jinja/render_helper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Folds success and failure into one value, so the table loops below can test either without a try
// block of their own.
struct outcome {
    bool ok = false;
    std::string text;  // the output, or the error message
};

// An exception derived from std::exception becomes ok = false with its message in text; anything
// else leaves the helper. Without vars the template runs against an empty object, so the names it
// reads are undefined unless it sets them itself or the engine supplies them.
outcome render(const std::string& tmpl, const common_json& vars = common_json::object()) {
    try {
        return {true, render_template(tmpl, vars)};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

// A file that cannot be opened yields an empty string rather than an exception, so the caller
// notices only through what it does with the text.
std::string read_file(const std::string& path) {
    // Binary mode keeps line endings as stored, which matters because template output is compared
    // byte for byte.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// VELOTUNE_SOURCE_DIR has to be defined by the build as a string. The reference script and the
// corpus are both located from it.
const std::string corpus_dir = std::string(VELOTUNE_SOURCE_DIR) + "/murel/common/tests/jinja";

// The reference renders the corpus with jinja2 (Debian's python3-jinja2, installed by scripts/setup.sh).
TEST(JinjaRender, CorpusMatchesReference) {
    std::string out;
    // The script gets the same corpus file that is parsed below, so both engines see identical
    // templates and contexts. A failed run stops the test here, since out would hold nothing worth
    // comparing.
    ASSERT_EQ(host_process::run("/usr/bin/python3", {corpus_dir + "/jinja_reference.py", corpus_dir + "/corpus.json"}, &out),
              0)
        << "the jinja2 reference failed; is python3-jinja2 installed?";
    const common_json ref = common_json::parse(out);
    const common_json corpus = common_json::parse(read_file(corpus_dir + "/corpus.json"));
    // Results are paired with corpus entries by index alone, so the reference must give exactly
    // one result per entry, in corpus order.
    ASSERT_EQ(ref.size(), corpus.size());
    // Guards against a truncated corpus, with which the loop would pass having checked little or
    // nothing.
    ASSERT_GT(corpus.size(), 50u);
    for (size_t i = 0; i < corpus.size(); ++i) {
        const common_json& c = corpus.at(i);
        const std::string name = c.at("name").get_string();
        outcome got = render(c.at("template").get_string(), c.at("context"));
        const common_json& r = ref.at(i);
        // A reference entry carries either an error or an output. For errors only the refusal has
        // to agree; the wording of the two engines is not compared.
        if (r.contains("error")) {
            EXPECT_FALSE(got.ok) << name << ": jinja2 refuses it, we rendered [" << got.text << "]";
        } else {
            EXPECT_TRUE(got.ok) << name << ": " << got.text;
            EXPECT_EQ(got.text, r.at("output").get_string()) << name;
        }
    }
}

// Where this engine renders otherwise than jinja2, on purpose.
TEST(JinjaRender, DeparturesFromReference) {
    // expected is the whole output, not a fragment, so several cases can share a row when
    // separated by literal text.
    struct row {
        const char* tmpl;
        const char* expected;
    } rows[] = {
        {"[{{ none }}]", "[]"},                                   // none prints nothing
        {"{{ [1, 2] }}|{{ (1, 'a') }}", "12|1a"},                 // sequences print their elements' text
        {"[{{ {'a': 1} }}]", "[]"},                               // objects print nothing
        {"{{ 0.1 + 0.2 }} {{ 0.0000001 + 0 }}", "0.3 0.0"},            // six decimals, trailing zeros cut
        {"{{ (0.1 + 0.2) | string }}", "0.30000000000000004"},   // while the string filter is shortest round trip
        {"[{{ x.y }}][{{ x[0] }}]", "[][]"},                      // member access on undefined stays undefined
        {"{{ {'b': 1, 'a': [true, none]} | tojson }}", "{\"b\": 1, \"a\": [true, null]}"},  // no key sorting
        {"{{ '<&>' | tojson }}", "\"<&>\""},                     // no HTML escaping
        {"{{ [1, 'a'] | string }}", "[1, 'a']"},
        {"{{ 'a,b,c'.rsplit(',', 1) | join('|') }}", "a,b|c"},
        {"{{ '2147483648' | int }} {{ 9007199254740993 + 0 }}", "2147483648 9007199254740993"},
        {"{{ 10 is lt '9' }} {{ none is eq none }}", "True False"},
        {"{{ 5 % 0 }} {{ 1 / 0 }}", "0 inf"},
        {"{{ 1 is sameas 1 }} {{ 1000 is sameas 1000 }}", "True False"},
    };
    // Two rows traced: 0.0000001 at six decimals is 0.000000, and cutting zeros leaves one after
    // the point, hence 0.0. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the row
    // passes only if integer addition stays in 64-bit integers.
    for (const auto& r : rows) {
        outcome got = render(r.tmpl);
        EXPECT_TRUE(got.ok) << r.tmpl << ": " << got.text;
        EXPECT_EQ(got.text, r.expected) << r.tmpl;
    }
    // A missing macro argument is an error here (jinja2 binds undefined).
    outcome m = render("{% macro m(a) %}{% endmacro %}{{ m() }}");
    // The macro body is empty and never reads a, so the error has to come from binding the
    // arguments, not from using the missing one.
    EXPECT_FALSE(m.ok);
    EXPECT_NE(m.text.find("Not enough arguments provided to 'm'"), std::string::npos) << m.text;
}

// Checks that text coming from the variables stays distinguishable from text written in the
// template, even after a filter or a concatenation has produced a new string.
TEST(JinjaRender, InputMarksSurviveToTheResult) {
    jinja::lexer lx;
    jinja::lexer_result lexed = jinja::jinja_lexer_tokenize(lx, "[{{ a }}|{{ a | upper }}|{{ a ~ 'x' }}]");
    jinja::program prog = jinja::jinja_parse_program(lexed);
    jinja::context ctx(lexed.source);
    // The variables must be in the context before the program is executed. The final true is what
    // the expected I(...) parts below depend on.
    global_from_json(ctx, common_json::parse("{\"a\": \"hi\"}"), true);
    jinja::runtime rt(ctx);
    // Executing the program gives the pieces of output; gathering them makes one string value
    // whose parts still carry their marks.
    jinja::value out = jinja::gather_string_parts(rt.execute(prog));
    // The cast relies on gather_string_parts returning a string value. parts refers into the
    // object held by out, so out has to stay alive until the loop is done.
    const auto& parts = static_cast<jinja::value_string_t&>(*out).val.parts;
    std::string shape;
    // Writes each part as I(...) for input or T(...) for template text, so content, order and
    // boundaries are compared in one string. In the last expression, a ~ 'x' gives I(hi) followed
    // by x, and that x joins the literal ] into the single part T(x]).
    for (const auto& p : parts) shape += (p.is_input ? "I(" : "T(") + p.val + ")";
    EXPECT_EQ(shape, "T([)I(hi)T(|)I(HI)T(|)I(hi)T(x])");
}

TEST(JinjaRender, ErrorsNameTheFailingNodeAndPlace) {
    // needle is a fragment of the message. In the first row the reported column 6 is the + sign in
    // "{{ x + 1 }}", counted from one, so a binary expression is located by its operator and not
    // by its left operand.
    struct row {
        const char* tmpl;
        const char* needle;
    } rows[] = {
        {"ab\n{{ x + 1 }}", "While executing BinaryExpression at line 2, column 6"},
        {"{{ x + 1 }}", "Error: Cannot perform operation + on undefined values"},
        {"{{ 'ab' ~ none }}{{ none ~ none }}", "Cannot perform operation on null values"},
        {"{{ 10 < '9' }}", "Unknown operator \"<\" between Integer and String"},
        {"{{ 1 ~ 2 }}", "Unknown operator \"~\" between Integer and Integer"},
        {"{{ 7 // 0 }}", "integer division by zero"},
        {"{{ true + 1 }}", "Unknown operator \"+\" between Boolean and Integer"},
        {"{% for c in 'abc' %}{% endfor %}", "Expected iterable or object type in for loop: got String"},
        {"{% for a, b in [[1, 2, 3]] %}{% endfor %}", "Too many items to unpack"},
        {"{% for a, b in [[1]] %}{% endfor %}", "Too few items to unpack"},
        {"{% set a, b = [1] %}", "Too few items to unpack in set"},
        {"{% set x[0] = 1 %}", "Cannot assign to computed member"},
        {"{{ x() }}", "Callee is not a function: got Undefined (hint: 'x')"},
        {"{{ f(*5) }}", "Argument after * must be an array, got Integer"},
        {"{{ 1 is foo }}", "Unknown test 'foo'"},
        {"{{ 1 | nosuch }}", "Unknown (built-in) filter 'nosuch' for type Integer"},
        {"{{ 'a' | e }}", "Unknown (built-in) filter 'escape' for type String"},
        {"{{ raise_exception('Roles must alternate') }}", "Jinja Exception: Roles must alternate"},
        {"{{ [1].join(',') if false else 'a'.join(',') }}", "NotImplemented: String join builtin not implemented"},
        {"{% if true %}x", "Unexpected token type"},
        {"{% endif %}", "Unknown statement: endif"},
        {"{% for a.b in c %}{% endfor %}", "Expected 'in'"},
        {"{{ a ** b }}", "parser: Parser Error: Expected }} (Got **)"},
        {"{% macro m(*a) %}{% endmacro %}", "Unexpected token: * of type 22"},
        {"{{ 'abc' ? }}", "lexer: unexpected character: ?"},
        {"{{ 'abc }}", "unexpected end of input during consume_while"},
        {"{# open", "missing end of comment tag"},
        {"{{ 'a\\q' }}", "unknown escape character \\q"},
        {"{{ 1 +", "Parser Error: Unexpected EOF"},
    };
    // Some rows also fix an order of work. In f(*5) the name f is undefined, yet the message is
    // about the argument, so arguments are unpacked before the callee is checked. The filter e is
    // reported as escape, so the alias is resolved before the lookup fails.
    for (const auto& r : rows) {
        outcome got = render(r.tmpl);
        EXPECT_FALSE(got.ok) << r.tmpl;
        // A substring search leaves room for the position and context that surround the message.
        EXPECT_NE(got.text.find(r.needle), std::string::npos) << r.tmpl << "\n  got: " << got.text;
    }
}

TEST(JinjaRender, HostileTemplatesEndWithAnError) {
    // Each needle names the particular limit that must stop the template, so a row fails if
    // another limit or error gets there first.
    struct row {
        const char* tmpl;
        const char* needle;
    } rows[] = {
        {"{% set a = [] %}{% set b = [a] %}{% set _ = a.append(b) %}", "a Array cannot hold itself"},
        {"{% set ns = namespace(x=1) %}{% set ns.me = {'k': [ns]} %}", "a Object cannot hold itself"},
        {"{% set ns = namespace(l=[]) %}{% for i in range(200) %}{% set ns.l = [ns.l] %}{% endfor %}{{ ns.l | tojson }}",
         "nested more than 128 levels deep"},
        {"{% set ns = namespace(l=[]) %}{% for i in range(200) %}{% set ns.l = [ns.l] %}{% endfor %}{{ ns.l | string }}",
         "nested more than 128 levels deep"},
        {"{% set ns = namespace(l=[]) %}{% for i in range(200) %}{% set ns.l = [ns.l] %}{% endfor %}{{ ns.l }}",
         "nested more than 128 levels deep"},
        {"{{ range(100000000) | length }}", "range() would give more than"},
        {"{{ 'x' * 100000000000 }}", "would exceed"},
        {"{% set ns = namespace(s='x' * 16) %}{% for i in range(40) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
         "would exceed"},
        {"{{ 'a\nb' | indent(100000000000) }}", "would exceed"},
        {"{{ [1] | tojson(indent=100000000000) }}", "would exceed"},
        {"{% macro m() %}{{ m() }}{% endmacro %}{{ m() }}", "macro calls are nested more than 128 levels deep"},
        {"{% for i in range(1000000) %}{% for j in range(1000000) %}{% endfor %}{% endfor %}", "steps"},
        {"{{ 9223372036854775807 + 1 }}", "integer overflow"},
        {"{{ [9223372036854775807, 1] | sum }}", "integer overflow"},
    };
    // Some sizes behind the rows: doubling 16 characters 40 times would give 2^44 of them, and the
    // two nested loops would run 10^12 times. The 200-fold nested list may be built, but turning
    // it into text is refused. Cycles are refused earlier, at the append or set that would close
    // them.
    for (const auto& r : rows) {
        outcome got = render(r.tmpl);
        EXPECT_FALSE(got.ok) << r.tmpl;
        // The whole message is searched, but only its first 400 characters are printed, because
        // errors from deep nesting can be long.
        EXPECT_NE(got.text.find(r.needle), std::string::npos) << r.tmpl << "\n  got: " << got.text.substr(0, 400);
    }
    // Deep expressions inside recursive macros stop at the evaluation depth limit.
    std::string sum = "m(n - 1)";
    // Wraps the call in 120 pending additions, few enough for the parser's limit of 128 levels.
    // The macro has no end condition, so each call adds another 120 levels of evaluation.
    for (int i = 0; i < 120; ++i) sum = "1 + (" + sum + ")";
    outcome deep_eval = render("{% macro m(n) %}{{ " + sum + " }}{% endmacro %}{{ m(100) }}");
    EXPECT_FALSE(deep_eval.ok);
    // The evaluation limit has to trigger before the macro limit does, that is, before 128 calls
    // with 120 additions each, or 15360, are pending.
    EXPECT_NE(deep_eval.text.find("template evaluation is nested more than"), std::string::npos)
        << deep_eval.text.substr(0, 300);

    // 128 nested parenthesised levels parse, 129 do not.
    std::string ok = "{{ " + std::string(126, '(') + "1" + std::string(126, ')') + " }}";
    // Two levels are used up outside the parentheses: 126 pairs make 128 levels and 127 pairs make
    // 129. Changing what the parser counts as a level shifts both numbers.
    std::string deep = "{{ " + std::string(127, '(') + "1" + std::string(127, ')') + " }}";
    EXPECT_TRUE(render(ok).ok);
    outcome d = render(deep);
    EXPECT_FALSE(d.ok);
    EXPECT_NE(d.text.find("template is nested more than 128 levels deep"), std::string::npos);
    // 128 nested macro calls are allowed.
    outcome m = render("{% macro m(n) %}{% if n > 0 %}{{ m(n - 1) }}{% else %}end{% endif %}{% endmacro %}{{ m(127) }}");
    // n runs from 127 down to 0, which is 128 calls, exactly the limit. Only the innermost one
    // prints text and the others pass it on, hence a single "end".
    EXPECT_TRUE(m.ok) << m.text.substr(0, 300);
    EXPECT_EQ(m.text, "end");
}

// Lexes and parses as for rendering, but hands the program to the capability checks instead of
// executing it here. Unlike render it catches nothing, so a template that does not parse ends the
// test with an exception.
jinja::caps probe(const std::string& tmpl) {
    jinja::lexer lx;
    jinja::lexer_result lexed = jinja::jinja_lexer_tokenize(lx, tmpl);
    jinja::program prog = jinja::jinja_parse_program(lexed);
    return jinja::run_capability_checks(prog);
}

TEST(JinjaProbe, ConstantTemplateSupportsNothing) {
    jinja::caps c = probe("hello");
    EXPECT_FALSE(c.supports_tools);
    EXPECT_FALSE(c.supports_tool_calls);
    EXPECT_FALSE(c.supports_system_role);
    EXPECT_FALSE(c.supports_parallel_tool_calls);
    EXPECT_FALSE(c.supports_preserve_reasoning);
    EXPECT_FALSE(c.supports_reasoning_effort);
    // Plain string content counts as supported although this template reads no message at all. A
    // template that always raises loses this flag, as FailingTemplateAndReasoningRetry expects.
    EXPECT_TRUE(c.supports_string_content);
    EXPECT_FALSE(c.supports_typed_content);
    EXPECT_FALSE(c.supports_object_arguments);
    EXPECT_TRUE(c.reasoning_effort_levels.empty());
}

TEST(JinjaProbe, FullFeaturedTemplate) {
    // Each fragment serves one or more flags: the tools loop, the string and list branches for
    // content, the reasoning block, the loop over tool calls with serialised arguments, and the
    // comparisons with reasoning_effort.
    const char* tmpl =
        "{% for t in tools %}{{ t.function.name }}{% endfor %}"
        "{% for m in messages %}"
        "{% if m.content is string %}{{ m.content }}{% else %}{% for p in m.content %}{{ p.text }}{% endfor %}{% endif %}"
        "{% if m.reasoning_content %}<think>{{ m.reasoning_content }}</think>{% endif %}"
        "{% for tc in m.tool_calls %}{{ tc.function.name }}{{ tc.function.arguments | tojson }}{% endfor %}"
        "{% endfor %}"
        "{% if reasoning_effort == 'high' %}H{% elif reasoning_effort == 'max' %}M{% endif %}";
    jinja::caps c = probe(tmpl);
    EXPECT_TRUE(c.supports_tools);
    EXPECT_TRUE(c.supports_tool_calls);
    // The template never tests a role; reading the content of every message is enough for the
    // system role to count as supported.
    EXPECT_TRUE(c.supports_system_role);
    EXPECT_TRUE(c.supports_parallel_tool_calls);
    EXPECT_TRUE(c.supports_preserve_reasoning);
    EXPECT_TRUE(c.supports_reasoning_effort);
    EXPECT_TRUE(c.supports_string_content);
    EXPECT_TRUE(c.supports_typed_content);
    EXPECT_TRUE(c.supports_object_arguments);
    // Just the two names the template compares with are expected, in this order, as the vector
    // comparison is ordered.
    EXPECT_EQ(c.reasoning_effort_levels, (std::vector<std::string>{"high", "max"}));
    EXPECT_TRUE(c.failed_reasoning_effort_levels.empty());
}

TEST(JinjaProbe, FailingTemplateAndReasoningRetry) {
    // The exception is raised after the loop, so every message has been read by the time the
    // render fails. That separates flags that need a successful render from those that need only
    // the access.
    jinja::caps c = probe("{% for m in messages %}{{ m.content }}{% endfor %}{{ raise_exception('no') }}");
    EXPECT_FALSE(c.supports_string_content);
    EXPECT_FALSE(c.supports_tools);
    EXPECT_FALSE(c.supports_tool_calls);
    EXPECT_FALSE(c.supports_parallel_tool_calls);
    EXPECT_TRUE(c.supports_system_role);  // read before failing

    // Fails unless every assistant message has reasoning_content: succeeds on the retry.
    jinja::lexer lx;
    jinja::program prog = jinja::jinja_parse_program(jinja::jinja_lexer_tokenize(
        lx, "{% for m in messages %}{% if m.role == 'assistant' and m.reasoning_content is not defined %}"
            "{{ raise_exception('x') }}{% endif %}{{ m.role }}{% endfor %}"));
    // These are captured by reference and written in the callback, so the checks after
    // render_probe can see what it reported.
    bool ok = false;
    std::string output;
    int calls = 0;
    // On the first attempt the assistant message has no reasoning_content and the template raises.
    // The number 5 in the list makes sure that adding the field copes with an entry that is not an
    // object; its role prints nothing.
    jinja::render_probe(
        prog, [] { return common_json::parse("[{\"role\":\"user\"},{\"role\":\"assistant\"},5]"); }, nullptr,
        nullptr, [&](jinja::context&, bool success, jinja::value& msgs, jinja::value&, const std::string& out) {
            ++calls;
            ok = success;
            output = out;
            // Index 1 is the assistant message. The retry gives it an empty string, which counts
            // as defined for the template's test while adding no reasoning text.
            jinja::value a = msgs->at_index(1);
            EXPECT_TRUE(a->at_name("reasoning_content")->as_string().str().empty());
        });
    // The callback reports only the final attempt; a second call would mean that the failed first
    // one was reported too.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(ok);
    EXPECT_EQ(output, "userassistant");
}

TEST(JinjaProbe, ReasoningVariablesShareOneValue) {
    jinja::context ctx;
    // Has to be on before the template runs, since the used flag checked below depends on reads
    // being recorded.
    ctx.record_usage = true;
    jinja::set_reasoning_effort_kwargs(ctx, "high");
    jinja::set_thinking_history_kwargs(ctx, false);
    jinja::lexer lx;
    jinja::program prog = jinja::jinja_parse_program(jinja::jinja_lexer_tokenize(lx, "{{ reasoning_strength }}"));
    jinja::runtime rt(ctx);
    EXPECT_EQ(jinja::gather_string_parts(rt.execute(prog))->as_string().str(), "high");
    // The template read only reasoning_strength, yet reasoning_effort is marked as used as well.
    // That holds because both names refer to one value; separate copies would leave this flag
    // unset.
    EXPECT_TRUE(jinja::lookup_variable(ctx, "reasoning_effort")->used);
    // One false argument sets two variables of opposite sense: preserve_thinking becomes false and
    // drop_thinking true.
    EXPECT_FALSE(jinja::lookup_variable(ctx, "preserve_thinking")->as_bool());
    EXPECT_TRUE(jinja::lookup_variable(ctx, "drop_thinking")->as_bool());
}

}  // namespace
