// PEG arenas exported as obnf grammars: rule texts, lazy and scanning forms,
// their refusals, and the exported grammars run through the grammar engine
// against the PEG parser on the same texts.
#include "grammar_engine.h"
#include "json-schema-to-grammar.h"
#include "peg-parser.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

using B = common_peg_parser_builder;

// Turns the exported grammar text into a map from rule name to rule body, relying on every rule
// standing on one line. Tests look rules up with at(), so a rule that was not exported throws and
// fails the test, while count() is used where absence is the point.
std::map<std::string, std::string> export_rules(const common_peg_arena& a, bool lazy = false) {
    const std::string g = build_grammar([&](const common_grammar_builder& b) { a.build_grammar(b, lazy); });
    std::map<std::string, std::string> rules;
    std::istringstream in(g);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find(" ::= ");
        // The separator is five characters long, so the body starts at eq + 5. It is kept to its
        // last character, trailing blank included: the row for x or nothing in NodeTexts expects
        // such a blank after the bar.
        rules[line.substr(0, eq)] = line.substr(eq + 5);
    }
    return rules;
}

std::string root_of(const std::function<common_peg_parser(B&)>& make) {
    return export_rules(build_peg_parser(make)).at("root");
}

// The fallback text differs from every message the tests expect, so a call that wrongly succeeds
// fails the comparison and shows why.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(PegGrammar, NodeTexts) {
    struct text_case {
        std::function<common_peg_parser(B&)> make;
        const char* text;
    };
    // Each row pairs a parser with the root body it must export. A negation leaves no text, and an
    // empty first alternative is dropped while an empty last one stays. An upper bound of -1 means
    // no limit, and bounds shorten where they can: 0 to 1 gives ?, 1 to 1 no suffix, 3 to 3 gives
    // {3}. A tag is inlined, so a repeated sequence in it needs parentheses, while a rule is
    // repeated by its name. Of the two schema rows, the string type exports the wrapped parser and
    // the integer type the schema's own rule.
    const text_case cases[] = {
        {[](B& b) { return b.literal("a") + b.negate(b.literal("x")) + (b.literal("b") | b.literal("c")); },
         "\"a\" (\"b\" | \"c\")"},
        {[](B& b) { return b.eps() | b.literal("x"); }, "\"x\""},
        {[](B& b) { return b.literal("x") | b.eps(); }, "\"x\" | "},
        {[](B& b) { return b.repeat(b.literal("x"), 0, 1); }, "\"x\"?"},
        {[](B& b) { return b.repeat(b.literal("x"), 0, -1); }, "\"x\"*"},
        {[](B& b) { return b.repeat(b.literal("x"), 1, -1); }, "\"x\"+"},
        {[](B& b) { return b.repeat(b.literal("x"), 2, -1); }, "\"x\"{2,}"},
        {[](B& b) { return b.repeat(b.literal("x"), 1, 1); }, "\"x\""},
        {[](B& b) { return b.repeat(b.literal("x"), 3, 3); }, "\"x\"{3}"},
        {[](B& b) { return b.repeat(b.literal("x"), 0, 0); }, "\"x\"{0}"},
        {[](B& b) { return b.repeat(b.literal("x"), 2, 5); }, "\"x\"{2,5}"},
        {[](B& b) { return b.chars("[a-z]", 1, -1); }, "[a-z]+"},
        {[](B& b) { return b.chars("a-z", 1, -1); }, "a-z+"},
        {[](B& b) { return b.zero_or_more(b.tag("t", b.literal("a") + "b")); }, "(\"a\" \"b\")*"},
        {[](B& b) { return b.zero_or_more(b.rule("r", b.literal("a") + "b")); }, "r*"},
        {[](B& b) { return b.rest(); }, ".*"},
        {[](B& b) { return b.any() + b.space(); }, ". space"},
        {[](B& b) { return b.obnf(b.literal("x"), "[xyz] | \"w\""); }, "[xyz] | \"w\""},
        {[](B& b) { return b.string_content('\''); },
         "( [^'\\\\] | \"\\\\\" ( ['\\\\/bfnrt] | \"u\" [0-9a-fA-F]{4} ) )*"},
        {[](B& b) { return b.schema(b.literal("x"), "arg", common_json::parse(R"({"type": "string"})"), true); },
         "\"x\""},
        {[](B& b) { return b.schema(b.literal("x"), "arg", common_json::parse(R"({"type": "integer"})"), true); },
         "integer"},
    };
    for (const text_case& c : cases) EXPECT_EQ(root_of(c.make), c.text);
}

TEST(PegGrammar, UntilRules) {
    B b;
    const common_peg_parser u = b.until("</a>");
    b.set_root(u);
    // The scan rules are named after the parser's id, so the expected name has to be derived from
    // u.
    const std::string p = "until-" + std::to_string(u.id);
    const auto rules = export_rules(b.build());
    EXPECT_EQ(rules.at("root"), p);
    // The rules form a matching automaton: p has matched nothing of the delimiter, p-01 has seen
    // "<", p-02 "</" and p-03 "</a". Each starts with an empty alternative, so the scan may stop
    // in any state.
    EXPECT_EQ(rules.at(p), "| [<] " + p + "-01 | [^<] " + p);
    // Another "<" stays in p-01 because it may itself open the delimiter. Sending it back to p
    // would let "<</a>" slip through unnoticed.
    EXPECT_EQ(rules.at(p + "-01"), "| [<] " + p + "-01 | [/] " + p + "-02 | [^/<] " + p);
    EXPECT_EQ(rules.at(p + "-02"), "| [<] " + p + "-01 | [a] " + p + "-03 | [^<a] " + p);
    // Here ">" would complete the delimiter, so it is excluded and has no alternative. That is why
    // no p-04 exists.
    EXPECT_EQ(rules.at(p + "-03"), "| [<] " + p + "-01 | [^<>] " + p);
    EXPECT_EQ(rules.count(p + "-04"), 0u);

    // the scan never produces the delimiter
    const grammar_engine g(build_grammar([&](const common_grammar_builder& gb) {
        common_peg_parser_builder c;
        c.set_root(c.until("</a>") + "</a>");
        c.build().build_grammar(gb, false);
    }));
    ASSERT_TRUE(g.ok()) << g.error();
    // The scan takes "x</b><" and stops in p-01 through the empty alternative, leaving "</a>" to
    // the literal. In the next text it would have to run over the first "</a>", which no state
    // allows.
    EXPECT_TRUE(g.accepts("x</b><</a>"));
    EXPECT_FALSE(g.accepts("x</a></a>"));

    // through: a delimiter with a rest parser continues there, one without ends the scan
    B t;
    // The first delimiter is paired with the parser for "r", exported as a rule of its own ending
    // in -rest-0. The second has no partner.
    const common_peg_parser th = t.through(t.literal("x"), {{t.literal("</a>").id, t.literal("r").id}, {t.literal("</b>").id}}, false);
    t.set_root(th);
    const auto tr = export_rules(t.build());
    const std::string tp = "until-" + std::to_string(th.id);
    EXPECT_EQ(tr.at(tp + "-rest-0"), "\"r\"");
    // The two endings are searched for in all rules, so the test does not depend on how the states
    // of the two delimiters are numbered. A body opening with "[>] | " has nothing after the
    // bracket, which means the scan is over there.
    bool rest_offered = false, end_offered = false;
    for (const auto& r : tr) {
        if (r.second.find("[>] " + tp + "-rest-0") != std::string::npos) rest_offered = true;
        if (r.second.compare(0, 6, "[>] | ") == 0) end_offered = true;
    }
    EXPECT_TRUE(rest_offered);
    EXPECT_TRUE(end_offered);

    EXPECT_EQ(root_of([](B& c) { return c.until("x"); }).substr(0, 6), "until-");
    const common_peg_arena one = build_peg_parser([](B& c) { return c.until("x"); });
    const auto ur = export_rules(one);
    // A one-character delimiter needs only the start state, which loops on every other character.
    EXPECT_EQ(ur.at(ur.at("root")), "| [^x] " + ur.at("root"));
}

TEST(PegGrammar, ClassCharactersAndTokens) {
    // The delimiter is five code points in eleven bytes: "-", "]", U+00E9, U+2028 and U+1F600.
    // States advance by code point, so p-04 is the last one. In a class "-" and "]" need a
    // backslash, since bare they would be read as a range or as the end of the class.
    const auto rules = export_rules(build_peg_parser([](B& b) { return b.until("-]\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80"); }));
    const std::string p = rules.at("root");
    EXPECT_EQ(rules.at(p), "| [\\-] " + p + "-01 | [^\\-] " + p);
    bool escapes = false;
    for (const auto& r : rules) {
        if (r.second.find("[\\]]") != std::string::npos) escapes = true;
    }
    EXPECT_TRUE(escapes);
    EXPECT_NE(rules.at(p + "-02").find("[\\xE9]"), std::string::npos);
    EXPECT_NE(rules.at(p + "-03").find("[\\u2028]"), std::string::npos);
    // The last state excludes both the code point that would complete the delimiter and "-", which
    // has its own alternative back to p-01.
    EXPECT_NE(rules.at(p + "-04").find("[^\\-\\U0001F600]"), std::string::npos);

    common_peg_special_tokens tokens;
    // Id 8 is left out so that the token set further down shows both a range and a gap.
    for (int32_t id : {5, 6, 7, 9}) tokens.by_text["<t" + std::to_string(id) + ">"] = id;
    // an alphabet of tokens only: free text is a negated token set
    common_peg_parser_builder tb(tokens);
    tb.set_root(tb.until_parser(tb.token("<t5>")));
    const auto tr = export_rules(tb.build());
    EXPECT_EQ(tr.at(tr.at("root")), "| !<[5]> " + tr.at("root"));
    // characters, with other reachable tokens leading nowhere
    common_peg_parser_builder mb(tokens);
    mb.set_root(mb.sequence({mb.token("<t7>"), mb.token("<t6>"), mb.token("<t5>"), mb.token("<t9>"), mb.until("x")}));
    const auto mr = export_rules(mb.build());
    const std::string root = mr.at("root");
    // Four token references of six characters each, blanks included, make the 24 characters
    // skipped to reach the name of the scan rule.
    EXPECT_EQ(root.substr(0, 24), "<[7]> <[6]> <[5]> <[9]> ");
    const std::string up = root.substr(24);
    // The tokens were used in the order 7, 6, 5, 9, yet the set is sorted and neighbours are
    // joined: 5, 6 and 7 become 5-7, and 9 stands alone.
    EXPECT_EQ(mr.at(up), "| ([^x] | <[5-7,9]>) " + up);
}

TEST(PegGrammar, LazyAndScanning) {
    B b;
    b.rule("unused", b.literal("u"));
    b.rule("helper", b.literal("h"));
    b.set_root(b.rule("tool-call", b.ref("helper") + "!"));
    const auto plain = export_rules(b.build());
    EXPECT_EQ(plain.at("root"), "tool-call");
    EXPECT_EQ(plain.at("tool-call"), "helper \"!\"");
    // Only rules reached from the root are exported; helper gets in through the reference in
    // tool-call.
    EXPECT_EQ(plain.count("unused"), 0u);
    EXPECT_EQ(export_rules(common_peg_arena()).size(), 1u);  // the space rule alone

    B l;
    l.trigger_rule("b-call", l.literal("B"));
    l.trigger_rule("a-call", l.literal("A") + l.rule("arg", l.literal("x")));
    l.set_root(l.literal("ignored"));
    const auto lazy = export_rules(l.build(), true);
    // A lazy export takes its root from the trigger rules, in name order and not in order of
    // registration, and disregards the root that was set. Rules they refer to, such as arg, come
    // along.
    EXPECT_EQ(lazy.at("root"), "a-call | b-call");
    EXPECT_EQ(lazy.count("arg"), 1u);

    B mixed;
    mixed.trigger_rule_with_start("a", mixed.literal("<a>"), mixed.literal("x"));
    mixed.trigger_rule("b", mixed.literal("y"));
    const common_peg_arena ma = mixed.build();
    // One trigger rule with a start makes the whole lazy export a scanning one, and then each
    // trigger rule needs a start to be found by.
    EXPECT_EQ(error_of([&] { export_rules(ma, true); }), "trigger rule without a start in a scanning grammar: b");

    B shared;
    shared.trigger_rule_with_start("second", shared.literal("<s>"), shared.literal("x"));
    shared.trigger_rule_with_start("first", shared.literal("<s>"), shared.literal("y"));
    const common_peg_arena sa = shared.build();
    // After a common "<s>" the scan could not tell which rest must follow, so the export refuses.
    // The message names the rules in name order too.
    EXPECT_EQ(error_of([&] { export_rules(sa, true); }), "trigger rules first and second must not share a start");

    B scan;
    scan.trigger_rule_with_start("call", scan.literal("<c>"), scan.literal("go") + scan.end());
    scan.trigger_rule_with_start("other", scan.literal("<o>"), scan.literal("no"));
    const common_peg_arena sc = scan.build();
    const auto sr = export_rules(sc, true);
    // The scan for the starts begins in trigger, and a completed start leads to the -rest rule of
    // its trigger. The end() in call adds no text to that rule.
    EXPECT_EQ(sr.at("root"), "trigger");
    EXPECT_EQ(sr.at("call-rest"), "\"go\"");
    EXPECT_EQ(sr.at("other-rest"), "\"no\"");
    for (const auto& r : sr) {
        if (r.first.compare(0, 7, "trigger") == 0) {
            // The empty alternative in every scan state lets the output end without a call, even
            // in the middle of a start.
            EXPECT_EQ(r.second.substr(0, 2), "| ") << r.first;
        }
    }
    const grammar_engine g(build_grammar([&](const common_grammar_builder& gb) { sc.build_grammar(gb, true); }));
    ASSERT_TRUE(g.ok()) << g.error();
    EXPECT_TRUE(g.accepts("free text <c>go"));
    EXPECT_TRUE(g.accepts("free <o>no"));
    EXPECT_TRUE(g.accepts("only text"));
    // Once "<c>" is complete only "go" may follow; "no" belongs to "<o>".
    EXPECT_FALSE(g.accepts("text <c>no"));
}

// The exported value grammars accept, through the engine, exactly the texts
// the PEG parser accepts whole.
TEST(PegGrammar, ValueGrammarsAgreeWithTheParser) {
    const common_peg_arena json = build_peg_parser([](B& b) { return b.json(); });
    const auto rules = export_rules(json);
    EXPECT_EQ(rules.at("root"), "json-value");
    EXPECT_EQ(rules.at("json-value"), "json-object | json-array | json-string | json-number | json-bool | json-null");
    EXPECT_EQ(rules.at("json-array"), "\"[\" space (\"]\" | json-value (space \",\" space json-value)* space \"]\")");
    EXPECT_EQ(rules.at("json-object"),
              "\"{\" space (\"}\" | json-string space \":\" space json-value (space \",\" space json-string space \":\" "
              "space json-value)* space \"}\")");
    // A leading zero stands alone and a point needs a digit after it, so this rule takes "-0" and
    // "1E-7" but not "01", "1." or ".5".
    EXPECT_EQ(rules.at("json-number"), "\"-\"? (\"0\" | [1-9] [0-9]*) (\".\" [0-9]+)? ((\"e\" | \"E\") [+-]? [0-9]+)?");
    EXPECT_EQ(rules.at("json-string"),
              "\"\\\"\" ( [^\"\\\\] | \"\\\\\" ( [\"\\\\/bfnrt] | \"u\" [0-9a-fA-F]{4} ) )* \"\\\"\"");
    const common_peg_arena python = build_peg_parser([](B& b) { return b.python_value(); });
    const auto prules = export_rules(python);
    // Unlike json-array, the array takes the blanks after its closing bracket itself, and no space
    // stands between a value and the comma.
    EXPECT_EQ(prules.at("python-array"),
              "\"[\" space (\"]\" | python-value (\",\" space python-value)* space \"]\") space");
    EXPECT_EQ(prules.at("python-string"), "double-quoted-string | single-quoted-string");

    // The parser gets an explicit end because it could otherwise succeed on a prefix, such as the
    // 0 of "01", while the engine judges the whole text.
    const common_peg_arena whole = build_peg_parser([](B& b) { return b.json() + b.end(); });
    const grammar_engine g(build_grammar([&](const common_grammar_builder& gb) { json.build_grammar(gb, false); }));
    ASSERT_TRUE(g.ok()) << g.error();
    const char* texts[] = {
        "{\"a\": [1, -2.5e+3, true, null], \"b\": \"x\\u00e9\\n\"}", "[1 , 2]", "[]", "{ }", "\"\"", "\"a\\\"b\"",
        "\"raw\nline\"", "\"ctl\x01\"", "\"bad \\x41\"", "01", "-0", "1.", ".5", "1e5", "1E-7", "[1,]", "{\"a\" 1}",
        "true", "nul", "[[[{}]]]", "{\"k\":{\"k\":[\"v\", 0.5]}}", "\"\xc3\xa9\"", "[1 2]", "1 ",
    };
    for (const char* t : texts) {
        common_peg_parse_context ctx(t);
        // Valid and invalid texts are mixed and only agreement is checked, so both sides being
        // wrong alike would pass. The next loop therefore states its verdict outright.
        EXPECT_EQ(g.accepts(t), whole.parse(ctx).status == COMMON_PEG_PARSE_SUCCESS) << t;
    }
    // raw line feeds, tabs and other control characters belong to a string in both
    for (const char* t : {"\"raw\nline\"", "{\"a\": \"tab\there\"}", "\"ctl\x01\x1f\""}) {
        common_peg_parse_context ctx(t);
        EXPECT_TRUE(g.accepts(t)) << t;
        EXPECT_EQ(whole.parse(ctx).status, COMMON_PEG_PARSE_SUCCESS) << t;
    }
    const common_peg_arena marker = build_peg_parser([](B& b) { return b.marker(); });
    const grammar_engine m(build_grammar([&](const common_grammar_builder& gb) { marker.build_grammar(gb, false); }));
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_TRUE(m.accepts("<tool_call>"));
    EXPECT_TRUE(m.accepts("[TOOL_CALLS]"));
    // The marker would need a ">" inside it to cover this text.
    EXPECT_FALSE(m.accepts("<a>b>"));
}

}  // namespace
