// The Jinja engine's building blocks: template strings with input marks, values,
// the lexer's tokens and whitespace control, JSON in and out, and the
// built-ins by table (results and error texts).
#include "common-json.h"
#include "jinja/jinja-runtime.h"
#include "jinja/render_helper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using jinja::make_int;
using jinja::make_string;
using jinja::value;

// Renders a template with the variables of a JSON object and turns an exception into text starting
// with "ERROR: ", so that one table column can hold results and failures alike.
std::string render(const std::string& tmpl, const std::string& vars = "{}") {
    try {
        return render_template(tmpl, common_json::parse(vars));
    } catch (const std::exception& e) {
        return std::string("ERROR: ") + e.what();
    }
}

// A string is a list of parts, each with a mark telling whether it came from input. The transforms
// must keep these marks, so the checks look at the parts as well as the joined text.
TEST(JinjaString, PartsMarksAndTransforms) {
    jinja::string s;
    s.parts = {{true, " "}, {false, "  a b "}, {true, " "}};
    // Stripping goes on across part borders. Both outer parts are blank and vanish, then the
    // middle one loses its own outer blanks, which leaves a single part still marked as template
    // text.
    jinja::string stripped = jinja::string(s).strip(true, true);
    ASSERT_EQ(stripped.parts.size(), 1u);
    EXPECT_EQ(stripped.parts[0].val, "a b");
    EXPECT_FALSE(stripped.parts[0].is_input);

    jinja::string ab;
    ab.parts = {{false, "ab"}, {false, "cd"}};
    // Positions count through the parts as if joined: 2 is the first character of "cd", and 4, the
    // total length, gives no character.
    EXPECT_EQ(*ab.char_at(2), 'c');
    EXPECT_FALSE(ab.char_at(4).has_value());
    EXPECT_TRUE(ab.same_text(jinja::string("abcd")));
    EXPECT_FALSE(ab.same_text(jinja::string("abc")));
    // The digest depends on the text and not on how it is cut into parts. Otherwise a string built
    // from pieces would miss an object key with the same text.
    EXPECT_EQ(make_string(ab)->hash().digest(), make_string("abcd")->hash().digest());

    jinja::string caps;
    caps.parts = {{false, "hELLO "}, {true, "wORLD"}};
    // Capitalizing works part by part, so "wORLD" becomes "World" although it stands in the middle
    // of the text. Its input mark survives.
    jinja::string c = jinja::string(caps).capitalize();
    EXPECT_EQ(c.parts[0].val, "Hello ");
    EXPECT_EQ(c.parts[1].val, "World");
    EXPECT_TRUE(c.parts[1].is_input);
    jinja::string t;
    t.parts = {{false, "foo"}, {false, "bar"}};
    // A part border also starts a new word for title(): "foo" and "bar" give "FooBar", where the
    // joined text would give "Foobar".
    EXPECT_EQ(jinja::string(t).title().str(), "FooBar");
    EXPECT_EQ(jinja::string("axx").strip(false, true, std::string("x")).str(), "a");
    // An empty set of characters strips nothing; it does not fall back to stripping blanks.
    EXPECT_EQ(jinja::string("axx").strip(false, true, std::string("")).str(), "axx");

    jinja::string empty_input("", true);
    EXPECT_TRUE(empty_input.empty());
    EXPECT_TRUE(empty_input.all_input());
    jinja::string target("x");
    // The source has one template part and one input part, so the target stays unmarked. It takes
    // the mark when the whole source is input, as in the next call.
    target.inherit_input(caps);
    EXPECT_FALSE(target.all_input());
    target.inherit_input(jinja::string("y", true));
    EXPECT_TRUE(target.all_input());
}

TEST(JinjaValue, EqualityHashingAndText) {
    // The integer 1, the float 1.0 and true compare equal, so their digests must agree too; object
    // lookup below relies on finding an entry by any of the three.
    value i1 = make_int(1), f1 = jinja::make_float(1.0), t = jinja::make_bool(true);
    EXPECT_TRUE(i1->equals(*f1));
    EXPECT_TRUE(t->equals(*i1));
    EXPECT_FALSE(jinja::make_float(1.5)->equals(*i1));
    // NaN differs from NaN, as usual for floating point. Text and numbers do not compare equal,
    // nor do none and undefined.
    EXPECT_FALSE(jinja::make_float(NAN)->equals(*jinja::make_float(NAN)));
    EXPECT_FALSE(make_string("1")->equals(*i1));
    EXPECT_FALSE(jinja::make_none()->equals(*jinja::make_undefined()));
    EXPECT_EQ(i1->hash().digest(), f1->hash().digest());
    EXPECT_EQ(i1->hash().digest(), t->hash().digest());

    value obj = jinja::make_object();
    obj->insert(i1, make_string("one"));
    EXPECT_EQ(obj->at_key(f1)->as_string().str(), "one");
    EXPECT_EQ(obj->at_key(t)->as_string().str(), "one");
    obj->insert_key("b", make_int(2));
    // The key 1.0 equals the key 1 already there, so the value is replaced in slot 0 and no entry
    // is added behind "b".
    obj->insert(jinja::make_float(1.0), make_string("uno"));
    EXPECT_EQ(obj->as_object()[0].second->as_string().str(), "uno");  // kept its place
    // The try blocks here check the exact message, which EXPECT_THROW cannot do; ADD_FAILURE
    // reports a call that does not throw.
    try {
        obj->insert(jinja::make_array(), i1);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Object key of unhashable type: Array");
    }
    try {
        obj->at_key(make_string("x"));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Key 'x' not found in value of type Object");
    }

    value arr = jinja::make_array({make_int(1), make_int(2), make_int(3)});
    EXPECT_EQ(arr->at_index(-1)->as_int(), 3);
    try {
        // The message shows the index after the size has been added: -5 + 3 = -2.
        arr->at_index(-5);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Index -2 out of bounds for array of size 3");
    }
    // A boolean key on an array works as an index, so true picks element 1, which is 2.
    EXPECT_EQ(arr->at_key_or(t, nullptr)->as_int(), 2);
    EXPECT_FALSE(arr->equals(*jinja::make_tuple({make_int(1), make_int(2), make_int(3)})));
    // Both inner arrays hold the very same i1, yet the outer arrays are unequal: they contain two
    // distinct inner arrays. Equality of nested arrays does not follow from equal content.
    value nested = jinja::make_array({jinja::make_array({i1})});
    EXPECT_FALSE(nested->equals(*jinja::make_array({jinja::make_array({i1})})));

    // Plain text of values. Floats appear in fixed notation, so 1e-7 shrinks to "0.0" and 1e20 is
    // written out in full. A string stands bare on its own but is quoted inside a container, with
    // double quotes when it holds an apostrophe. A tuple of one keeps its trailing comma.
    struct row {
        value v;
        const char* text;
    } texts[] = {
        {jinja::make_float(3.0), "3.0"},     {jinja::make_float(1e-7), "0.0"},
        {jinja::make_float(-0.0), "-0.0"},   {jinja::make_float(1e20), "100000000000000000000.0"},
        {jinja::make_tuple({make_string("a")}), "('a',)"},
        {jinja::make_tuple({}), "()"},       {jinja::make_array(), "[]"},
        {jinja::make_object(), "{}"},        {t, "True"},
        {jinja::make_none(), "None"},        {make_string("it's"), "it's"},
        {jinja::make_array({make_string("it's"), jinja::make_none()}), "[\"it's\", None]"},
    };
    for (const auto& r : texts) EXPECT_EQ(r.v->as_string().str(), r.text);

    EXPECT_EQ(jinja::make_undefined("user")->type_name(), "Undefined (hint: 'user')");
    jinja::string shown;
    shown.parts = {{true, "hi"}, {false, "!"}};
    // The display form writes one line for each part with its origin in front, so input and
    // template text can be told apart.
    EXPECT_EQ(make_string(shown)->display_string(), "INPUT: hi\nTMPL:  !\n");
    EXPECT_FALSE(make_string("")->as_bool());
    EXPECT_TRUE(make_string(" ")->as_bool());
    // Truth follows Python: NaN and a string of one blank are true, the empty string is false. A
    // function has no truth value and throws.
    EXPECT_TRUE(jinja::make_float(NAN)->as_bool());
    auto fn = std::make_shared<jinja::value_func_t>("f", [](const jinja::func_args&) { return jinja::make_none(); });
    EXPECT_THROW(fn->as_bool(), std::runtime_error);

    // Integers beyond a double's exact range keep their identity.
    value big = make_int(9007199254740993);
    // The number is 2^53 + 1, which a double cannot hold. Conversion gives infinity instead of
    // rounding to 9007199254740992, and the next check makes sure that the two neighbours do not
    // compare equal.
    EXPECT_TRUE(std::isinf(big->as_float()));
    EXPECT_FALSE(big->equals(*make_int(9007199254740992)));
    // Float to integer saturates at the limits and maps NaN to 0. A bare C++ cast would be
    // undefined for both values.
    EXPECT_EQ(jinja::make_float(1e300)->as_int(), INT64_MAX);
    EXPECT_EQ(jinja::make_float(NAN)->as_int(), 0);
}

// Reduces the tokens to type and text, so that expectations can be written as plain pairs.
// Positions are left out and checked separately below.
std::vector<std::pair<int, std::string>> lex(const std::string& text) {
    jinja::lexer lx;
    std::vector<std::pair<int, std::string>> out;
    for (const auto& t : jinja::jinja_lexer_tokenize(lx, text).tokens) out.emplace_back(t.type, t.value);
    return out;
}

TEST(JinjaLexer, TokensAndWhitespaceControl) {
    using T = jinja::token;
    using tl = std::vector<std::pair<int, std::string>>;
    // Index 3 is the first token after a tag of three tokens: the opening, one name and the
    // closing. The line feed after "%}" is dropped, while the one before the next tag stays.
    EXPECT_EQ(lex("{% if %}\n  word\n{% endif %}")[3], (std::pair<int, std::string>{T::text, "  word\n"}));
    EXPECT_EQ(lex("{{ x }}\nword")[3].second, "\nword");
    // Blanks between two tags on one line are kept, since they do not begin the line.
    EXPECT_EQ(lex("{% a %}  {% b %}")[3].second, "  ");
    EXPECT_EQ(lex("x{% a %}")[0], (std::pair<int, std::string>{T::text, "x"}));
    EXPECT_EQ(lex("\n{% a %}")[0].second, "\n");
    // Blanks between the start of a line and a block tag are removed. Nothing is left of the text
    // here, so no text token is made and the block opening comes first.
    EXPECT_EQ(lex("  {% a %}")[0].first, T::block_open);
    EXPECT_EQ(lex("word  {{- x }}")[0].second, "word");
    EXPECT_EQ(lex("{{ x -}}  \n word")[3].second, "word");
    tl c = lex("{#- note -#}  \n b");
    // A comment token keeps the dashes of its delimiters in its text, although they also control
    // the blanks around it.
    EXPECT_EQ(c[0], (std::pair<int, std::string>{T::comment, "- note -"}));
    EXPECT_EQ(c[1].second, "b");
    // Each closing form before a line feed: "%}" and "#}" drop that one line
    // feed, a "-" close every blank after it, and "}}" keeps it.
    struct {
        const char* src;
        const char* after;
    } closes[] = {
        {"{% a %}\n\nb", "\nb"},     {"{# a #}\n\nb", "\nb"}, {"{% a -%}\n \nb", "b"},
        {"{# a -#}\n \nb", "b"},      {"{{ a }}\n\nb", "\n\nb"}, {"{{ a -}}\n \nb", "b"},
        {"{# a #} \nb", " \nb"},
    };
    // The text after the closing form is the last token, so back() finds it however many tokens
    // the tag itself gives.
    for (const auto& cl : closes) EXPECT_EQ(lex(cl.src).back(), (std::pair<int, std::string>{T::text, cl.after})) << cl.src;
    // The first brace of "}}}" ends the open object and the other two close the expression. With
    // no object open, as in the next check, the first two close it and the third is text.
    EXPECT_EQ(lex("{{ {'a': 1}}}"),
              (tl{{T::expr_open, "{{"}, {T::lbrace, "{"}, {T::string, "a"}, {T::colon, ":"}, {T::number, "1"},
                  {T::rbrace, "}"}, {T::expr_close, "}}"}}));
    EXPECT_EQ(lex("{{ x }}}").back(), (std::pair<int, std::string>{T::text, "}"}));
    // A dot joins a number when a digit follows: "1.5" is one token, "1.x" is three. The minus
    // after the name x is an operator apart from the 1.
    EXPECT_EQ(lex("{{ 1.5 1.x -1 }}"),
              (tl{{T::expr_open, "{{"}, {T::number, "1.5"}, {T::number, "1"}, {T::dot, "."}, {T::identifier, "x"},
                  {T::additive_op, "-"}, {T::number, "1"}, {T::expr_close, "}}"}}));
    EXPECT_EQ(lex("{{ 'a\\'b' '\\x41' '\\xe9' '\\v' }}")[1].second, "a'b");
    EXPECT_EQ(lex("{{ '\\x41' }}")[1].second, "A");
    // The escape \xe9 names a code point, not a raw byte, so it comes out as the two UTF-8 bytes
    // of U+00E9.
    EXPECT_EQ(lex("{{ '\\xe9' }}")[1].second, "\xC3\xA9");
    EXPECT_EQ(lex("{{ '\\v' }}")[1].second, "\v");
    EXPECT_EQ(lex("{%- x -%}")[0], (std::pair<int, std::string>{T::block_open, "{%-"}));

    jinja::lexer lx;
    jinja::lexer_result r = jinja::jinja_lexer_tokenize(lx, "a\r\nb\rc{{ x }}");
    EXPECT_EQ(r.source, "a\nb\nc{{ x }}");
    // Positions refer to the source after line ends are normalized. The expression begins at 5
    // there, while in the text passed in it begins at 6, behind a two-byte line end.
    EXPECT_EQ(r.tokens[1].pos, 5u);
    // One final line feed is dropped, no more. A final carriage return is not taken for one: it is
    // turned into a line feed and stays.
    EXPECT_EQ(jinja::jinja_lexer_tokenize(lx, "a\n").source, "a");
    EXPECT_EQ(jinja::jinja_lexer_tokenize(lx, "a\n\n").source, "a\n");
    EXPECT_EQ(jinja::jinja_lexer_tokenize(lx, "a\r").source, "a\n");

    const std::string src(100, 'x');
    // The window reaches 40 characters to either side of the position and is cut at the ends of
    // the source. At 10 it covers 0 to 50 with the caret at 3 + 10 = 13; at 60 it covers 20 to 100
    // with the caret at 3 + 40 = 43. The 3 is the leading "...", present even when the window
    // starts at 0.
    EXPECT_EQ(jinja::source_context(src, 10, 40), "..." + src.substr(0, 50) + "...\n" + std::string(13, ' ') + "^");
    EXPECT_EQ(jinja::source_context(src, 60, 40), "..." + src.substr(20, 80) + "...\n" + std::string(43, ' ') + "^");
    EXPECT_EQ(jinja::source_context("", 0, 40), "(no source available)");
    // The escape has one hex digit where two are needed. Searching backwards from position 0 makes
    // this a test of the beginning, so any text after it does not matter.
    EXPECT_EQ(render("{{ 'x\\x4' }}").rfind("ERROR: lexer: invalid hexadecimal escape", 0), 0u);
}

TEST(JinjaJson, WritingAndReading) {
    // Keys keep their insertion order unless sort_keys is set. A separators list of one replaces
    // the item separator and leaves ": " alone, and an indent that is no number is ignored. In the
    // last row true equals the key 1, so "b" replaces "a" under the key written as "1".
    struct row {
        const char* tmpl;
        const char* expected;
    } rows[] = {
        {"{{ o | tojson }}", "{\"b\": 1, \"a\": [true, null, 1.5, \"x\"]}"},
        {"{{ o | tojson(sort_keys=true) }}", "{\"a\": [true, null, 1.5, \"x\"], \"b\": 1}"},
        {"{{ o | tojson(indent=2) }}", "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null,\n    1.5,\n    \"x\"\n  ]\n}"},
        {"{{ o | tojson(separators=(',', ':')) }}", "{\"b\":1,\"a\":[true,null,1.5,\"x\"]}"},
        {"{{ o | tojson(separators=[';']) }}", "{\"b\": 1;\"a\": [true;null;1.5;\"x\"]}"},
        {"{{ o | tojson(indent='x') }}", "{\"b\": 1, \"a\": [true, null, 1.5, \"x\"]}"},
        {"{{ [] | tojson(indent=2) }}{{ {} | tojson(indent=2) }}", "[]{}"},
        {"{{ 1.0 | tojson }} {{ 10000000000000000.0 | tojson }} {{ -7 | tojson }}", "1.0 1e+16 -7"},
        {"{{ s | tojson }}", "\"\\t\\\"\\\\\\u0001\xC3\xA9\""},
        {"{{ s | tojson(ensure_ascii=true) }}", "\"\\t\\\"\\\\\\u0001\\u00e9\""},
        {"{{ '\xF0\x9F\x98\x80' | tojson(ensure_ascii=true) }}", "\"\\ud83d\\ude00\""},
        {"{{ {1: 'a', true: 'b', 2.5: 'c'} | tojson }}", "{\"1\": \"b\", \"2.5\": \"c\"}"},
    };
    // The string s holds a tab, a quote, a backslash, a control character and a two-byte letter.
    // With ensure_ascii the letter becomes an escape too, and U+1F600, beyond 16 bits, a surrogate
    // pair: 0xF600 splits into 0x3D and 0x200, giving d83d and de00.
    const char* vars = "{\"o\": {\"b\": 1, \"a\": [true, null, 1.5, \"x\"]}, \"s\": \"\\t\\\"\\\\\\u0001\xC3\xA9\"}";
    for (const auto& r : rows) EXPECT_EQ(render(r.tmpl, vars), r.expected) << r.tmpl;

    // The shortest digits that read back as the same double, in the layout of Python's repr: fixed
    // notation from 0.0001 up to below 1e16, an exponent of at least two digits outside that
    // range.
    struct frow {
        double x;
        const char* text;
    } floats[] = {{1.0, "1.0"},        {0.5, "0.5"},       {100.0, "100.0"},
                  {0.1, "0.1"},        {0.1 + 0.2, "0.30000000000000004"},
                  {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {1.5e-5, "1.5e-05"},
                  {0.0001, "0.0001"},  {-0.0, "-0.0"},     {5e-324, "5e-324"}};
    for (const auto& f : floats) EXPECT_EQ(jinja::float_repr(f.x), f.text);
    EXPECT_EQ(jinja::json_float_text(NAN), "NaN");
    EXPECT_EQ(jinja::json_float_text(-INFINITY), "-Infinity");
    // A byte that is not valid UTF-8 becomes the replacement character instead of an error.
    EXPECT_EQ(jinja::json_ensure_ascii("\"\xFF\""), "\"\\ufffd\"");

    std::string deep128, deep129;
    for (int i = 0; i < 128; ++i) deep128 += "[";
    // The copy must be taken before the closing brackets are added to deep128, so that both
    // strings end up balanced, at 128 and 129 levels.
    deep129 = deep128 + "[";
    deep128 += std::string(128, ']');
    deep129 += std::string(129, ']');
    EXPECT_NO_THROW(jinja::value_from_json(common_json::parse(deep128), false));
    EXPECT_THROW(jinja::value_from_json(common_json::parse(deep129), false), std::invalid_argument);
    // The object around the variables does not count towards the depth limit: the value of v may
    // use all 128 levels. Empty nested arrays contain no separators, so the output equals the
    // input text.
    EXPECT_EQ(render("{{ v | tojson }}", "{\"v\": " + deep128 + "}"), deep128);

    jinja::context ctx;
    EXPECT_THROW(global_from_json(ctx, common_json::parse("[1]"), false), std::runtime_error);
    // A fresh context already has "true" in its first slot, so the new value must land there. The
    // last argument marks strings as input, which the check on "m" confirms.
    global_from_json(ctx, common_json::parse("{\"true\": 5, \"m\": \"x\"}"), true);
    EXPECT_EQ(ctx.variables->as_object()[0].second->as_int(), 5);  // replaced in place
    EXPECT_TRUE(jinja::lookup_variable(ctx, "m")->as_string().all_input());
}

// Results of built-ins as a template prints them, and their error texts.
TEST(JinjaBuiltins, TablesOfCases) {
    // Rows run without variables, so x is undefined in them unless a loop or set defines it. Most
    // built-ins treat it as empty, but wrong argument names and counts still fail. The value
    // before the pipe or dot counts as the first argument: default(1, 2, 3) on a value reports
    // four. String length counts bytes, so a five-letter word with one two-byte letter gives 6.
    struct row {
        // A filter binds tighter than a minus between two operands: in the row with
        // -9223372036854775807 - 1, abs applies to the 1 alone and the result stays negative. A
        // single slice argument is the stop, not the start. With (-1, -6, -1) on "hello" the
        // bounds become 4 and -1, so the walk goes from the last letter to the first.
        const char* tmpl;
        // Sorting values of mixed types follows their text, which puts 10 before 3 and both before
        // the letters. Sorting by attribute keeps equal items in their order, x before z, and puts
        // the item without the attribute last. A row with an error expects the error alone, since
        // output written before it is lost.
        const char* expected;
    } rows[] = {
        // aliases, coercion, shared bodies
        {"{{ 'abc' | count }} {{ x | d('x') }} {{ 5 | upper }} {{ none | lower }}", "3 x 5 none"},
        {"{{ 5 | wordcount }}", "ERROR: Unknown (built-in) filter 'wordcount' for type String"},
        {"[{{ x | upper }}]", "[]"},
        {"{{ [1] | foo }}", "ERROR: Unknown (built-in) filter 'foo' for type Array"},
        {"{{ 1 | default(1, 2, 3) }}", "ERROR: Function 'default' expected between 2 and 3 arguments, got 4"},
        {"{{ [1, 2] | join(foo=1) }}", "ERROR: Function 'join' got an unexpected keyword argument 'foo'"},
        {"{{ 'a'.upper(x=1) }}", "ERROR: Function 'upper' got an unexpected keyword argument 'x'"},
        {"{{ 'a'.upper(1) }}", "ERROR: Function 'upper' expected between 1 and 1 arguments, got 2"},
        {"{{ {} | join }}", "ERROR: NotImplemented: object join not implemented"},
        {"{{ 42 | string }} {{ 2.5 | string }} {{ 10000000000000000.0 | string }} {{ true | string }} {{ none | string }}",
         "42 2.5 1e+16 True None"},
        {"{{ 0 | default(5) }} {{ 0 | default(5, true) }} {{ 1 | default(5, boolean=true) }}", "0 5 1"},
        // dict and namespace
        {"{{ dict(a=1, b=2) | tojson }} {{ dict([('a', 1), ('b', 2)]) | tojson }} {{ dict() | list | length }}",
         "{\"a\": 1, \"b\": 2} {\"a\": 1, \"b\": 2} 0"},
        {"{{ dict({'a': 1, 'b': 2}, a=9) | tojson }}", "{\"a\": 9, \"b\": 2}"},
        {"{{ dict([(1, 2, 3)]) }}",
         "ERROR: namespace/dict() iterable argument must consist of tuples, not Tuple"},
        {"{{ dict({}, {}) }}", "ERROR: namespace/dict() arguments must be kwargs, dict and/or iterable of tuples, not Object"},
        {"{% set ns = namespace(a=1) %}{{ ns.a }}[{{ ns.keys }}]", "1[]"},
        // strings
        {"{{ 'h\xC3\xA9llo' | length }} {{ 'abc'.startswith('ab') }} {{ 'a'.startswith('ab') }}", "6 True False"},
        {"{{ 'abc'.endswith(1) }}",
         "ERROR: Function 'endswith' expected value of type std::shared_ptr<jinja::value_string_t>, got Integer"},
        {"{{ 'a  b'.split() | tojson }} {{ ''.split(',') | tojson }} {{ 'a,b,c'.split(',', 1) | tojson }}",
         "[\"a\", \"\", \"b\"] [\"\"] [\"a\", \"b,c\"]"},
        {"{{ 'a,b,c'.split(',', 0) | tojson }} {{ 'a,b,c'.split(',', -2) | tojson }}",
         "[\"a,b,c\"] [\"a\", \"b\", \"c\"]"},
        {"{{ 'a'.split('') }}", "ERROR: empty separator"},
        {"{{ 'aaaa'.replace('aa', 'a') }} {{ 'ab'.replace('', '-') }} {{ 'a'.replace('a', 'b', -1) }}", "aa -a-b- b"},
        {"{{ 'a'.replace('a', 'b', 1) }}", "ERROR: NotImplemented: String replace with count argument not implemented"},
        {"{{ '{} {}'.format(1, true) }} {{ 'a } b'.format() }} {{ '{}'.format(0.1 + 0.2) }}", "1 True a } b 0.3"},
        {"{{ '{}'.format() }}", "ERROR: Function 'format' expected at least 2 arguments, got 1"},
        {"{{ '{0}'.format(1) }}", "ERROR: NotImplemented: format() only supports simple '{}' placeholders"},
        {"{{ ' -7 ' | int }} {{ '12abc' | int }} {{ 'ff' | int(base=16) }} {{ '0x1A' | int(base=0) }}", "-7 12 255 26"},
        {"{{ '1' | int(base=1) }}", "ERROR: int() base must be 0 or between 2 and 36"},
        {"{{ '1e3' | float }} {{ 'abc' | float(1.5) }} {{ '1e999' | float }}", "1000.0 1.5 0.0"},
        {"{{ 'hello'.slice(1) }} {{ 'hello'.slice(1, 3) }} {{ 'hello'.slice(0, 5, 2) }} {{ 'hello'.slice(-1, -6, -1) }}",
         "h el hlo olleh"},
        {"{{ 'hello'.slice(0, 1, 0) }}", "ERROR: slice step cannot be zero"},
        {"{{ 'a\n\nb' | indent(blank=true) }}|{{ 'a\n' | indent }}|{{ 'a\n' | indent(blank=true) }}|{{ 'a\nb' | indent('--') }}",
         "a\n    \n    b|a\n|a\n    |a\n--b"},
        {"{{ 'a\nb' | indent(2.5) }}|{{ '' | indent }}|", "a\n    b||"},
        // numbers and tests
        {"{{ -9223372036854775807 - 1 | abs }} {{ -3.99 | int }}", "-9223372036854775808 -3"},
        {"{{ true | abs }}", "ERROR: Unknown (built-in) filter 'abs' for type Boolean"},
        {"{{ range(5, 2) | length }} {{ range(-3) | length }} {{ range(1, 3.7) | join }}", "0 0 12"},
        {"{{ range(1, 2, 0) }}", "ERROR: range() step argument must not be zero"},
        {"{{ range(2.5) }}",
         "ERROR: Function 'range' expected value of type std::shared_ptr<jinja::value_int_t>, got Float"},
        {"{{ -3 is odd }} {{ 0 is even }} {{ -9 is divisibleby 3 }} {{ '123' is lower }} {{ '' is upper }}",
         "True True True True True"},
        {"{{ 3.0 is odd }}",
         "ERROR: Function '' expected value of type std::shared_ptr<jinja::value_int_t>, got Float"},
        {"{{ 10 is divisibleby 0 }}", "ERROR: divisibleby: division by zero"},
        {"{{ x is iterable }} {{ 5 is iterable }} {{ true is number }} {{ 1.0 is integer }} {{ 'odd' is test }} {{ 'le' is test }}",
         "True False False False True False"},
        {"{{ 1 is eq }}", "ERROR: Function '' expected between 2 and 2 arguments, got 1"},
        {"{{ 1 is in 'abc' }}",
         "ERROR: 'in' test expects args[1] as string when args[0] is string, got args[1] as Integer"},
        {"{{ 1 is in 5 }}", "ERROR: 'in' test expects iterable as first argument, got Integer"},
        {"{{ true is lt false }}", "ERROR: Unsupported comparison operator for bool type"},
        {"{{ 1 is escaped }}", "ERROR: NotImplemented: escaped test not implemented"},
        {"{{ strftime_now('') }}", "ERROR: strftime_now: failed to format time"},
        {"{{ raise_exception(1) }}",
         "ERROR: Function 'raise_exception' expected value of type std::shared_ptr<jinja::value_string_t>, got Integer"},
        // arrays
        {"{{ (1, 2) | list | tojson }} {{ [] | first is undefined }} {{ [0, 1, 2, 3][-2:] | tojson }}",
         "[1, 2] True [2, 3]"},
        {"{{ [0, 1, 2, 3].slice(2) | tojson }} {{ (0, 1, 2).slice(1, 3) | string }}", "[0, 1] (1, 2)"},
        {"{{ [0, '', 'a', 1] | select | tojson }} {{ [] | select('foo') }}",
         "ERROR: select: unknown test 'foo'"},
        {"{{ [1, 2.5] | sum }} {{ [1, 2] | sum(start=0.0) }}", "3.5 3.0"},
        {"{{ ['a'] | sum }}", "ERROR: sum: unsupported operand type String"},
        {"{{ [{'a': 1}, {}] | sum(attribute='a') }}", "ERROR: sum: Object has no attribute 'a'"},
        {"{{ ['a', 1, 2.5] | join('-') }}", "a-1-2.5"},
        {"{{ [true] | join }}", "ERROR: join() can only join arrays of strings or numerics"},
        {"{{ [3, 1, 3] | min }} {{ [] | max is undefined }} {{ [1, 2, 1, 3] | unique | join }} {{ ['a', 'A'] | unique | join }} {{ [1, '1'] | unique | length }}",
         "1 True 123 aA 1"},
        {"{% set a = [1] %}{{ a.append(4) | join }}{{ a | length }}", "142"},
        {"{{ (1, 2).append(3) }}", "ERROR: Attempting to modify immutable type"},
        {"{% set a = [1, 2, 3] %}{{ a.pop() }}{{ a | join }}", "312"},
        {"{{ [1].pop(5) }}", "ERROR: Index 5 out of bounds for array of size 1"},
        {"{{ [1, 2].pop(-3) }}", "ERROR: Index -1 out of bounds for array of size 2"},
        {"{{ [{'x': 1}, {}] | map(attribute='x', default=0) | join }}", "10"},
        {"{{ (3, 1) | sort | string }} {{ [3, 'b', 'a', 10] | sort | join(',') }}", "(1, 3) 10,3,a,b"},
        {"{{ [none, 2, [1], 1] | sort | tojson }}", "[1, 2, null, [1]]"},
        {"{{ [{'n': 'x', 'a': 1}, {'n': 'y', 'a': 0}, {'n': 'z', 'a': 1}, {'n': 'w'}] | sort(attribute='a') | map(attribute='n') | join }}",
         "yxzw"},
        {"{{ [true, false] | sort }}", "ERROR: Unsupported comparison operator for bool type"},
        // objects and undefined
        {"{{ {'a': 1}.get('b') is none }} {{ {'a': 1}.get('b', 0) }} {{ {'b': 1, 'a': 2}.items() | list | string }}",
         "True 0 [('b', 1), ('a', 2)]"},
        {"{{ {'a': 1}.get(1) }}", "ERROR: get: second argument must be a string (key)"},
        {"{{ ({'b': 1, 'a': 2} | dictsort(reverse=true)).a }} {{ {'b': 1, 'a': 2} | dictsort | list | join }}", "2 ab"},
        {"{{ x | length }}{{ x | sum }}{{ x | list | length }}{{ x | first is undefined }}[{{ x | string }}]", "000True[]"},
        {"{{ x | join(sep=1) }}", "ERROR: Function 'join' got an unexpected keyword argument 'sep'"},
        {"[{{ x | strip(chars='a') }}]", "[]"},
        {"{{ x.upper(1) }}", "ERROR: Function 'upper' expected between 1 and 1 arguments, got 2"},
        {"{{ none | items | length }}{{ none | select | length }}", "00"},
    };
    for (const auto& r : rows) {
        std::string got = render(r.tmpl);
        std::string want = r.expected;
        // An expected error is looked up within the result, without its prefix of seven
        // characters, because the message can come with more text around it. Other rows must match
        // in full.
        if (want.rfind("ERROR: ", 0) == 0) {
            EXPECT_NE(got.find(want.substr(7)), std::string::npos) << r.tmpl << "\n  got: " << got;
        } else {
            EXPECT_EQ(got, want) << r.tmpl;
        }
    }
}

TEST(JinjaProgram, RootAndParseShapes) {
    jinja::lexer lx;
    // An empty template gives an empty array, not none or undefined.
    jinja::program empty = jinja::jinja_parse_program(jinja::jinja_lexer_tokenize(lx, ""));
    jinja::context ctx;
    jinja::runtime rt(ctx);
    EXPECT_EQ(rt.execute(empty)->as_array().size(), 0u);
    jinja::program three = jinja::jinja_parse_program(jinja::jinja_lexer_tokenize(lx, "a{{ 1 }}{% set x = 2 %}"));
    value out = rt.execute(three);
    // The root yields one result for each statement in order, even for a set, which prints nothing
    // and gives undefined. Callers can thus match results to statements by index.
    ASSERT_EQ(out->as_array().size(), 3u);
    EXPECT_EQ(out->as_array()[1]->as_int(), 1);
    EXPECT_TRUE(out->as_array()[2]->is_undefined());
    // A program cannot be run as a statement of its own; execution has to go through the runtime.
    EXPECT_THROW(three.execute_impl(ctx), std::runtime_error);

    // Precedence and associativity, seen through results.
    EXPECT_EQ(render("{{ 1 + 2 * 3 }} {{ 10 - 3 - 2 }} {{ 'a' ~ 'b' | upper }} {{ -3 | abs }}"), "7 5 aB 3");
    // The test binds tighter than the product: "3 is odd" gives true first, and the multiplication
    // then fails on an integer and a boolean. Read the other way, 6 is odd would give False
    // without an error.
    EXPECT_NE(render("{{ 2 * 3 is odd }}").find("between Integer and Boolean"), std::string::npos);
    // "not" applies to the whole comparison, and a second "if" belongs to the else branch of the
    // first, so two false conditions lead to 'c'.
    EXPECT_EQ(render("{{ not 1 == 2 }} {{ 1 not in [2] }} {{ 'a' if false else 'b' if false else 'c' }}"),
              "True True c");
    EXPECT_EQ(render("{{ x is defined and true }} {{ none is not none }}"), "False False");
    // A literal evaluates to its one shared constant unless usage is recorded.
    jinja::program lit = jinja::jinja_parse_program(jinja::jinja_lexer_tokenize(lx, "{{ 7 }}"));
    // Comparing the shared pointers checks identity, not equal content. Both runs must hand out
    // the same object here, and two different ones once usage is recorded.
    EXPECT_EQ(lit.body[0]->execute(ctx), lit.body[0]->execute(ctx));
    ctx.record_usage = true;
    EXPECT_NE(lit.body[0]->execute(ctx), lit.body[0]->execute(ctx));
}

}  // namespace
