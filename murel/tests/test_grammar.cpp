// obnf text to rule tables: shapes, error texts and limits; rule preparation
// (factoring, left recursion, token ranges).
#include <gtest/gtest.h>

#include "murel-grammar.h"
#include "murel-impl.h"

#include <random>
#include <string>
#include <vector>

namespace {

using E = murel_grammar_element;

struct parsed {
    bool ok;
    std::string err;  // the parser's report
    // Both arguments are null, so the parser has no vocabulary. Tokens can then be written by id,
    // as in <[3]>, while <text> is an error that the table below expects.
    murel_grammar_parser parser{nullptr, nullptr};
};

// The parser reports on stderr, so the stream is captured around the call and kept beside the
// result.
parsed parse(const std::string& text) {
    parsed p;
    testing::internal::CaptureStderr();
    p.ok = p.parser.parse(text.c_str());
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

// Cuts the bare message out of the report: the fixed head is removed and the text stops at the
// first blank line, after which the grammar is repeated. For "root ::= z" this leaves "Undefined
// rule identifier 'z'". It also checks that a failed parse leaves no rules behind.
std::string error_of(const std::string& text) {
    parsed p = parse(text);
    EXPECT_FALSE(p.ok) << text;
    EXPECT_TRUE(p.parser.rules.empty());
    const std::string head = "parse: error parsing grammar: ";
    // A report without the usual head is returned with a mark in front, so the comparison fails
    // and prints what the parser really wrote.
    if (p.err.compare(0, head.size(), head) != 0) return "(no report) " + p.err;
    return p.err.substr(head.size(), p.err.find("\n\n") - head.size());
}

// Compares the whole sequence, closing END included, so an element too many or too few is a
// difference.
bool same(const murel_grammar_rule& a, const std::vector<E>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].type != b[i].type || a[i].value != b[i].value) return false;
    }
    return true;
}

// Short names keep the expected tables readable. A rule is flat: ALT separates alternatives, END
// closes the rule, and an UPR or TUPR belongs to the element just before it.
constexpr murel_gretype END = MUREL_GRETYPE_END, ALT = MUREL_GRETYPE_ALT, REF = MUREL_GRETYPE_RULE_REF,
                        CHR = MUREL_GRETYPE_CHAR, NOT = MUREL_GRETYPE_CHAR_NOT, UPR = MUREL_GRETYPE_CHAR_RNG_UPPER,
                        CALT = MUREL_GRETYPE_CHAR_ALT, ANY = MUREL_GRETYPE_CHAR_ANY, TOK = MUREL_GRETYPE_TOKEN,
                        TNOT = MUREL_GRETYPE_TOKEN_NOT, TUPR = MUREL_GRETYPE_TOKEN_RNG_UPPER,
                        TALT = MUREL_GRETYPE_TOKEN_ALT;

// Compares rule 0, which is root in each of these texts. The token set <[1,2,5-7]> shows the
// layout: TOK opens the set with 1, TALT adds 2 and 5, and TUPR turns the 5 into the range 5 to 7.
// Further rows pin that a hyphen before the bracket is a literal, that an empty class adds
// nothing, that {0} removes its item, and that a second definition replaces the first.
TEST(GrammarParse, RuleShapes) {
    struct shape_case {
        const char* text;
        std::vector<E> rule0;
    };
    const shape_case cases[] = {
        {"root ::= \"a\" | \"b\"", {{CHR, 'a'}, {ALT, 0}, {CHR, 'b'}, {END, 0}}},
        {"root ::=\n  \"a\" |\n  \"b\"\n", {{CHR, 'a'}, {ALT, 0}, {CHR, 'b'}, {END, 0}}},
        {"root ::= <[1,2,5-7]>", {{TOK, 1}, {TALT, 2}, {TALT, 5}, {TUPR, 7}, {END, 0}}},
        {"root ::= !<[3]>", {{TNOT, 3}, {END, 0}}},
        {"root ::= [] \"x\"", {{CHR, 'x'}, {END, 0}}},
        {"root ::= [a-]", {{CHR, 'a'}, {CALT, '-'}, {END, 0}}},
        {"root ::= [^a-cx] .", {{NOT, 'a'}, {UPR, 'c'}, {CALT, 'x'}, {ANY, 0}, {END, 0}}},
        {"root ::= \"\\x41B\\n\\u00e9\\U0001F600\"", {{CHR, 'A'}, {CHR, 'B'}, {CHR, '\n'}, {CHR, 0xE9}, {CHR, 0x1F600}, {END, 0}}},
        {"root ::= \"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", {{CHR, 0xE9}, {CHR, 0x20AC}, {CHR, 0x1F600}, {END, 0}}},
        {"root ::= \"x\"{3}", {{CHR, 'x'}, {CHR, 'x'}, {CHR, 'x'}, {END, 0}}},
        {"root ::= \"x\"{0} \"y\"", {{CHR, 'y'}, {END, 0}}},
        {"root ::= \"a\" # comment\n# more\n", {{CHR, 'a'}, {END, 0}}},
        {"root ::= \"a\"\nroot ::= \"b\"", {{CHR, 'b'}, {END, 0}}},
    };
    for (const shape_case& c : cases) {
        parsed p = parse(c.text);
        // Has to stop the test, since rules[0] does not exist after a failed parse.
        ASSERT_TRUE(p.ok) << c.text << "\n" << p.err;
        EXPECT_TRUE(same(p.parser.rules[0], c.rule0)) << c.text;
    }
}

// Pins how groups and repetitions become extra rules. The group is met first and becomes root_1;
// the star then makes root_2, which is the group followed by itself, or nothing. Numbers follow
// the order of creation, so the outermost construct has the highest one.
TEST(GrammarParse, GeneratedRulesAndSymbols) {
    parsed p = parse("root ::= (\"a\" | \"b\")*");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.parser.symbol_ids.at("root"), 0u);
    EXPECT_EQ(p.parser.symbol_ids.at("root_1"), 1u);
    EXPECT_EQ(p.parser.symbol_ids.at("root_2"), 2u);
    EXPECT_TRUE(same(p.parser.rules[0], {{REF, 2}, {END, 0}}));
    EXPECT_TRUE(same(p.parser.rules[1], {{CHR, 'a'}, {ALT, 0}, {CHR, 'b'}, {END, 0}}));
    EXPECT_TRUE(same(p.parser.rules[2], {{REF, 1}, {REF, 2}, {ALT, 0}, {END, 0}}));

    // A plus writes the item once and lets a generated rule supply the rest, so at least one is
    // required.
    parsed plus = parse("root ::= \"x\"+");
    EXPECT_TRUE(same(plus.parser.rules[0], {{CHR, 'x'}, {REF, 1}, {END, 0}}));
    EXPECT_TRUE(same(plus.parser.rules[1], {{CHR, 'x'}, {REF, 1}, {ALT, 0}, {END, 0}}));
    parsed opt = parse("root ::= \"x\"?");
    EXPECT_TRUE(same(opt.parser.rules[1], {{CHR, 'x'}, {ALT, 0}, {END, 0}}));
    // The minimum of two is written out. The two optional copies are nested: rule 2 is an x
    // followed by rule 1 or nothing, and rule 1 is an x or nothing, which allows two, three or
    // four in all.
    parsed bounded = parse("root ::= \"x\"{2,4}");
    EXPECT_TRUE(same(bounded.parser.rules[0], {{CHR, 'x'}, {CHR, 'x'}, {REF, 2}, {END, 0}}));
    EXPECT_TRUE(same(bounded.parser.rules[1], {{CHR, 'x'}, {ALT, 0}, {END, 0}}));
    EXPECT_TRUE(same(bounded.parser.rules[2], {{CHR, 'x'}, {REF, 1}, {ALT, 0}, {END, 0}}));
    // Without an upper bound the generated rule refers to itself, just as for a star, after the
    // two required copies.
    parsed open = parse("root ::= \"x\"{2,}");
    EXPECT_TRUE(same(open.parser.rules[0], {{CHR, 'x'}, {CHR, 'x'}, {REF, 1}, {END, 0}}));
    // more than 2000 as a bound means unbounded
    parsed wide = parse("root ::= \"a\"{0,2001}");
    // An upper bound of 2001 gives the same two rules as a star. As a minimum, in {2001}, the same
    // number is an error.
    EXPECT_TRUE(same(wide.parser.rules[0], {{REF, 1}, {END, 0}}));
    EXPECT_TRUE(same(wide.parser.rules[1], {{CHR, 'a'}, {REF, 1}, {ALT, 0}, {END, 0}}));
}

// Each message ends with the text at which the parser stood, so the expected strings also pin how
// far it had read. In "my_rule" the name ends before the underscore, and the complaint starts
// there.
TEST(GrammarParse, ErrorsAndLimits) {
    struct error_case {
        std::string text;
        std::string message;
    };
    // Expected where the size of the repeated item times the count gets too large. The cases fit a
    // bound of 2000: {3}{700} makes 2100 and is refused, {3}{600} makes 1800 and is taken. The
    // optional group counts double, so 1000 of them pass and 1001 do not.
    const std::string rep_rules =
        "number of rules that are going to be repeated multiplied by the new repetition exceeds sane defaults, please "
        "reduce the number of repetitions or rule complexity";
    const error_case cases[] = {
        {"my_rule ::= \"x\"", "expecting ::= at _rule ::= \"x\""},
        {"root ::= *", "expecting preceding item to */+/?/{ at "},
        {"root ::= \"\"* \"a\"", "expecting preceding item to */+/?/{ at \"a\""},
        {"root ::= \"a\"{2001}", "number of repetitions exceeds sane defaults, please reduce the number of repetitions"},
        {"root ::= \"a\"{3,2}", "incorrect number of repetitions"},
        {"root ::= (\"a\"?){1001}", rep_rules},
        {"root ::= \"a\"{3}{700}", rep_rules},
        {"root ::= \"a\"{99999999999999999999}", "number of repetitions out of range at 99999999999999999999}"},
        {"root ::= \"a\"{x}", "expecting an int at x}"},
        {"root ::= \"a\"{2;}", "expecting ',' at ;}"},
        {"root ::= \"a\"{2,3", "expecting '}' at "},
        {"root ::= <[10-5]>", "invalid token range at 5]>"},
        {"root ::= <[]>", "expecting integer at ]>"},
        {"root ::= <[4294967296]>", "token id out of range at 4294967296]>"},
        {"root ::= <[1;]>", "expecting ']' at ;]>"},
        {"root ::= <[1]x", "expecting '>' at x"},
        {"root ::= <text>", "no vocab to parse token at <text>"},
        {"root ::= ! <[1]>", "expecting '<' at  <[1]>"},
        {"root ::= z", "Undefined rule identifier 'z'"},
        {"root ::= z*", "Undefined rule"},
        {"root ::= \"a\"\n| \"b\"", "expecting name at | \"b\""},
        {"root ::= \"a\"\n\"b\"", "expecting name at \"b\""},
        {"root ::= \"a\" )", "expecting newline or end at )"},
        {"root ::= (\"a\"", "expecting ')' at "},
        {"root ::= \"ab", "unexpected end of input"},
        {"root ::= [ab", "unexpected end of input"},
        {"root ::= [a-", "unexpected end of input"},
        {"root ::= \"\\q\"", "unknown escape at \\q\""},
        {"root ::= \"\\x4\"", "expecting 2 hex chars at 4\""},
        {"root ::= \"\\u12G4\"", "expecting 4 hex chars at 12G4\""},
        {"root ::= \"\\", "unknown escape at \\"},
        // code points UTF-8 cannot carry, as a literal or as either bound
        {"root ::= \"a\" [\\uD800-\\uDFFF]?",
         "invalid code point U+D800 (a surrogate or above U+10FFFF): '\\uD800' at \\uD800-\\uDFFF]?"},
        {"root ::= [\\uD000-\\uDFFF]",
         "invalid code point U+DFFF (a surrogate or above U+10FFFF): '\\uDFFF' at \\uDFFF]"},
        {"root ::= \"\\U00110000\"",
         "invalid code point U+110000 (a surrogate or above U+10FFFF): '\\U00110000' at \\U00110000\""},
        {"root ::= \"\\UFFFFFFFF\"",
         "invalid code point U+FFFFFFFF (a surrogate or above U+10FFFF): '\\UFFFFFFFF' at \\UFFFFFFFF\""},
        {"root ::= [^\\uDC00]", "invalid code point U+DC00 (a surrogate or above U+10FFFF): '\\uDC00' at \\uDC00]"},
        {"root ::= \"\xed\xa0\x80\"",
         "invalid code point U+D800 (a surrogate or above U+10FFFF): '\xed\xa0\x80' at \xed\xa0\x80\""},
    };
    for (const error_case& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;

    // the last scalar values on either side of the surrogates, and the last of all
    EXPECT_TRUE(parse("root ::= [\\uD7FF\\uE000-\\U0010FFFF] \"\\U0010FFFF\"").ok);
    // The accepted neighbours of the refused cases above; a refusal without its neighbour would
    // not show where the limit lies.
    EXPECT_TRUE(parse("root ::= (\"a\"?){1000}").ok);
    EXPECT_TRUE(parse("root ::= \"a\"{3}{600}").ok);
    EXPECT_TRUE(parse("root ::= \"a\"{2000}").ok);
    // Exactly 256 open brackets are taken. One more must give an error message, not an exhausted
    // call stack.
    std::string nest256 = "root ::= " + std::string(256, '(') + "\"a\"" + std::string(256, ')');
    EXPECT_TRUE(parse(nest256).ok);
    std::string nest257 = "root ::= " + std::string(257, '(') + "\"a\"" + std::string(257, ')');
    EXPECT_EQ(error_of(nest257), "grammar recursion depth limit exceeded (max 256), please reduce nesting depth");
    // the report carries the whole text after the message
    parsed p = parse("root ::= z");
    // The helper error_of cuts this part off, so it is checked here on the raw report.
    EXPECT_NE(p.err.find("\n\nroot ::= z\n"), std::string::npos);
    // only blanks and comments: no rules, no error
    parsed blank = parse("  # nothing\n\n");
    // Parsing succeeds with an empty table. It is the later initialisation that refuses such a
    // text, as the "# empty" case shows.
    EXPECT_TRUE(blank.ok);
    EXPECT_TRUE(blank.parser.rules.empty());
}

// ---- preparation ----

murel_grammar_rules rules_of(const std::string& text) {
    parsed p = parse(text);
    // On failure the returned table is empty, so p.err is printed here, where the parser's reason
    // is still at hand.
    EXPECT_TRUE(p.ok) << p.err;
    return p.parser.rules;
}

// Factoring pulls a shared beginning out of a rule's alternatives. The four that start with 'a'
// become a single 'a' followed by a reference, and the remainders form a new rule appended at the
// end, so existing indices stay valid.
TEST(GrammarPrepare, Factoring) {
    murel_grammar_rules r = rules_of("root ::= \"ab\" | \"ac\" | \"ad\" | \"ae\"");
    murel_grammar_factor_rules(r);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(same(r[0], {{CHR, 'a'}, {REF, 1}, {END, 0}}));
    EXPECT_TRUE(same(r[1], {{CHR, 'b'}, {ALT, 0}, {CHR, 'c'}, {ALT, 0}, {CHR, 'd'}, {ALT, 0}, {CHR, 'e'}, {END, 0}}));

    // Texts that must come out untouched: three alternatives are too few, and four different first
    // characters share nothing. The classes and token sets agree in their first element only;
    // pulling that out would tear a range or set apart, so a set counts as equal only as a whole.
    const char* unchanged[] = {
        "root ::= \"ab\" | \"ac\" | \"ad\"",
        "root ::= \"a\" | \"b\" | \"c\" | \"d\"",
        "root ::= [a-c] \"x\" | [a-d] \"y\" | [a-e] \"z\" | [a-f] \"w\"",
        "root ::= <[1,2]> \"a\" | <[1,3]> \"b\" | <[1,4]> \"c\" | <[1,5]> \"d\"",
        // one target has two alternatives: the four different references share nothing
        "root ::= p | q | s | t\np ::= \"xa\"\nq ::= \"xb\"\ns ::= \"xc\"\nt ::= \"xd\" | \"y\"",
    };
    for (const char* text : unchanged) {
        murel_grammar_rules u = rules_of(text);
        // Copied before the call because factoring changes the table in place.
        const murel_grammar_rules before = u;
        murel_grammar_factor_rules(u);
        ASSERT_EQ(u.size(), before.size()) << text;
        for (size_t i = 0; i < u.size(); i++) EXPECT_TRUE(same(u[i], before[i])) << text;
    }

    // When whole alternatives are equal the remainders are empty. The new rule then holds four
    // empty alternatives, which are kept as they are, not merged into one.
    murel_grammar_rules same4 = rules_of("root ::= \"xy\" | \"xy\" | \"xy\" | \"xy\"");
    murel_grammar_factor_rules(same4);
    EXPECT_TRUE(same(same4[1], {{ALT, 0}, {ALT, 0}, {ALT, 0}, {END, 0}}));

    // References are looked through when each target has a single alternative. All four bodies
    // begin with 'x', so root becomes 'x' and a reference to the new rule. Root and the four named
    // rules occupy 0 to 4, hence index 5.
    murel_grammar_rules bodies = rules_of("root ::= p | q | s | t\np ::= \"xa\"\nq ::= \"xb\"\ns ::= \"xc\"\nt ::= \"xd\"");
    murel_grammar_factor_rules(bodies);
    EXPECT_TRUE(same(bodies[0], {{CHR, 'x'}, {REF, 5}, {END, 0}}));
    EXPECT_TRUE(same(bodies[5], {{CHR, 'a'}, {ALT, 0}, {CHR, 'b'}, {ALT, 0}, {CHR, 'c'}, {ALT, 0}, {CHR, 'd'}, {END, 0}}));
}

// Collects error lines while it lives. The constructor registers the object's own address with the
// log, so it must stay in place; the destructor restores the default before that address becomes
// invalid.
struct log_lines {
    log_lines() { murel_log_set(on_log, this); }
    ~log_lines() { murel_log_set(nullptr, nullptr); }
    static void on_log(ovra_log_level level, const char* text, void* ud) {
        if (level == OVRA_LOG_LEVEL_ERROR) static_cast<log_lines*>(ud)->lines.push_back(text);
    }
    std::string all() const {
        std::string s;
        for (const auto& l : lines) s += l;
        return s;
    }
    std::vector<std::string> lines;
};

// Initialises a grammar without vocabulary; returns the error log when it fails.
std::string init_error(const std::string& text, const char* root = "root") {
    // Installed before the grammar is initialised, because the reasons for a refusal go to the log
    // and not into the return value. The parser's separate stderr report is captured and
    // discarded.
    log_lines log;
    testing::internal::CaptureStderr();
    murel_grammar* g = murel_grammar_init_impl(nullptr, nullptr, text.c_str(), root, false, nullptr, 0, nullptr, 0);
    testing::internal::GetCapturedStderr();
    if (g) {
        murel_grammar_free(g);
        return "";
    }
    return log.all();
}

// Covers what initialisation refuses after a successful parse: left recursion, chains of
// references that are too deep, and a missing start symbol.
TEST(GrammarPrepare, LeftRecursionAndChains) {
    // The index in the message is the rule from which the recursion was found, not the one that
    // recurs: a is rule 1, but it is reached from root, rule 0.
    EXPECT_EQ(init_error("root ::= a\na ::= a \"x\" | \"y\""),
              "unsupported grammar, left recursion detected for nonterminal at index 0\n");
    // Here b always consumes a "z" before a comes up again, so the recursion is on the right and
    // is accepted.
    EXPECT_EQ(init_error("root ::= a\na ::= b a\nb ::= \"z\""), "");
    // b may be empty, so a reaches itself before consuming anything
    EXPECT_EQ(init_error("root ::= a\na ::= b a | \"y\"\nb ::= \"\" | \"z\""),
              "unsupported grammar, left recursion detected for nonterminal at index 0\n");
    // recursion behind a rule that is empty only through another rule: without
    // refusing it, expanding the stacks would never end
    EXPECT_NE(init_error("root ::= b root \"z\" | \"x\"\nb ::= c\nc ::= \"\" | \"y\"").find("left recursion"),
              std::string::npos);
    std::string chain = "root ::= r0\n";
    // Each rule begins with the next one, so none of the 300 references can be resolved by
    // consuming a character first.
    for (int i = 0; i < 300; i++) chain += "r" + std::to_string(i) + " ::= r" + std::to_string(i + 1) + " \"x\"\n";
    chain += "r300 ::= \"y\"\n";
    EXPECT_EQ(init_error(chain), "unsupported grammar: grammar rules are chained more than 256 levels deep\n");
    // The limit holds whichever rule was written first: a chain written from
    // its bottom up runs through rules already examined. 256 levels below the
    // start are taken, 257 are not; the deeper branch of each rule counts.
    const std::string too_deep = "unsupported grammar: grammar rules are chained more than 256 levels deep\n";
    for (bool bottom_up : {false, true}) {
        for (int n : {255, 256}) {
            // The rule s is a shallow first alternative in every link. A depth taken from the
            // first branch, or from the last one examined, could come out too small; the largest
            // has to count.
            std::vector<std::string> lines = {"s ::= \"q\"\n", "a0 ::= \"x\"\n"};
            // With n = 255 the rules a255 down to a0 are 256 levels below root and pass. With n =
            // 256 there are 257.
            for (int i = 1; i <= n; i++) {
                lines.push_back("a" + std::to_string(i) + " ::= s | a" + std::to_string(i - 1) + "\n");
            }
            lines.push_back("root ::= a" + std::to_string(n) + "\n");
            std::string text;
            if (bottom_up) {
                for (const std::string& l : lines) text += l;
            } else {
                // Walking the lines backwards puts root first, so the same rules are met from the
                // top. The result must not depend on the order of writing.
                for (auto it = lines.rbegin(); it != lines.rend(); ++it) text += *it;
            }
            EXPECT_EQ(init_error(text), n == 255 ? "" : too_deep) << n << (bottom_up ? " bottom-up" : " top-down");
        }
    }
    // Alternatives that name the same rule twice, forty levels deep: each rule
    // is examined once, so this initialises at once instead of in 2^40 steps.
    std::string doubled = "root ::= r0\n";
    for (int i = 0; i < 40; i++) {
        doubled += "r" + std::to_string(i) + " ::= r" + std::to_string(i + 1) + " | r" + std::to_string(i + 1) + "\n";
    }
    EXPECT_EQ(init_error(doubled + "r40 ::= \"z\"\n"), "");
    // The same doubled structure closed into a loop: examining each rule once must not hide a
    // cycle that appears only at the far end.
    EXPECT_NE(init_error(doubled + "r40 ::= r0 \"z\"\n").find("left recursion"), std::string::npos);
    EXPECT_EQ(init_error("root ::= \"a\"", "start"), "grammar does not contain a 'start' symbol\n");
    // the start named only in a definition replaced by a later one
    EXPECT_EQ(init_error("x ::= root\nx ::= \"a\""), "grammar does not contain a 'root' symbol\n");
    EXPECT_EQ(init_error("# empty"), "failed to parse grammar\n");
    EXPECT_EQ(init_error("root ::= ("), "failed to parse grammar\n");
}

// Whether a grammar takes the whole text, one byte at a time.
bool matches(const std::string& grammar, const std::string& text) {
    // Keeps the parser's report on a refused grammar out of the test output.
    testing::internal::CaptureStderr();
    murel_grammar* g =
        murel_grammar_init_impl(nullptr, nullptr, grammar.c_str(), "root", false, nullptr, 0, nullptr, 0);
    testing::internal::GetCapturedStderr();
    // A refused grammar counts as matching nothing. Callers that expect a mismatch must first make
    // sure that the grammar initialises, as the table loop does with init_error.
    if (g == nullptr) return false;
    bool ok = true;
    for (char c : text) {
        try {
            // Without a vocabulary the token id is irrelevant, so 0 is passed and the one-byte
            // piece does the work. A byte that no stack can take raises the runtime_error caught
            // below.
            murel_grammar_accept_token(*g, 0, std::string(1, c));
        } catch (const std::runtime_error&) {
            ok = false;
            break;
        }
    }
    bool complete = false;
    // The text is complete once any stack is empty, meaning that some way through the grammar has
    // nothing left to match. Others may still be open, as with a star that could go on.
    for (const murel_grammar_stack& st : g->stacks) complete = complete || st.empty();
    murel_grammar_free(g);
    return ok && complete;
}

// Repetitions of groups that are empty only through other rules come back to
// the stack they started from and are taken; a rule that reaches itself again
// behind references to rules with an empty alternative, or that can reach
// itself again with more of its alternative still to come, is refused.
TEST(GrammarPrepare, NullableRepetitionsAndLeftRecursion) {
    // in lists texts taken as a whole and out texts that are not. An out text may fail in two
    // ways: a byte is refused, as in "ba", or the text ends too early, as with "a" when "b" must
    // still follow.
    struct row {
        const char* grammar;
        std::vector<const char*> in, out;
    };
    // The groups can match nothing, so a repetition may return to the stack it came from without
    // progress. Such a stack must be recognised as already present, or the expansion would not
    // end; the texts confirm that nothing is lost by it.
    const row rows[] = {
        {"root ::= ( [a]* )* \"b\"", {"b", "ab", "aaab"}, {"", "a", "ba"}},
        {"root ::= ( [a]? )+ \"b\"", {"b", "ab", "aaab"}, {"a", "bb"}},
        {"root ::= ( ( [a] | [b]? )* [c] )*", {"", "c", "abcc", "bbc"}, {"ab", "cd"}},
        {"root ::= ( [a]* )? \"b\"", {"b", "ab", "aaab"}, {"", "a", "ba"}},
        {"root ::= ( [a]? )? [b]* \"c\"", {"c", "ac", "abbc"}, {"a", "aac", "cb"}},
        {"root ::= ( [a]+ )* \"b\"", {"b", "ab", "aaab"}, {"a", "bb"}},
        {"root ::= ( ( [a] | [b]? ) [c] )*", {"", "c", "acbc", "bccc"}, {"ab", "cd"}},
        // a tail reference behind a rule that is empty only through another rule
        {"root ::= x \"!\"\nx ::= n x | \"y\"\nn ::= m\nm ::= \"\" | \"z\"", {"y!", "zzy!"}, {"z!", "y", "yy!"}},
        // a rule that begins no text beside one that does
        {"root ::= a | \"x\"\na ::= n b\nb ::= n a\nn ::= m\nm ::= \"\"", {"x"}, {"", "xx"}},
        {"root ::= \"x\" a | \"y\"\na ::= n b\nb ::= n a\nn ::= m\nm ::= \"\"", {"y"}, {"", "x", "xy"}},
        // a growing cycle that the start never reaches
        {"root ::= \"y\"\nunused ::= n unused \"k\" | \"y\"\nn ::= m\nm ::= \"\"", {"y"}, {"", "yk"}},
    };
    for (const row& r : rows) {
        // Checked first, because matches() returns false for a refused grammar and the out texts
        // would then pass for the wrong reason.
        EXPECT_EQ(init_error(r.grammar), "") << r.grammar;
        for (const char* t : r.in) EXPECT_TRUE(matches(r.grammar, t)) << r.grammar << " on " << t;
        for (const char* t : r.out) EXPECT_FALSE(matches(r.grammar, t)) << r.grammar << " on " << t;
    }
    // Only the words "left recursion" are sought, because the index in the message differs with
    // the rule from which the cycle is found.
    for (const char* refused : {
             // behind rules with an empty alternative
             "root ::= ( | [a] )* \"b\"",
             "root ::= a\na ::= b a | \"y\"\nb ::= \"\" | \"z\"",
             "root ::= a\na ::= a \"x\" | \"y\"",
             "root ::= ( [a]* root \"b\" )* \"c\"",
             "root ::= p\np ::= q \"x\" | \"y\"\nq ::= r\nr ::= p | \"z\"",
             "root ::= p\np ::= q | \"y\"\nq ::= s p \"x\" | s\ns ::= \"\" | \"z\"",
             // growing on every turn behind rules empty only through other rules
             "root ::= b root \"z\" | \"x\"\nb ::= c\nc ::= \"\" | \"y\"",
             "root ::= ( [a]* ) root \"b\" | \"c\"",
             // reached only behind a first character
             "root ::= \"a\" u\nu ::= n u \"k\" | \"y\"\nn ::= m\nm ::= \"\"",
         }) {
        EXPECT_NE(init_error(refused).find("left recursion"), std::string::npos) << refused;
    }
    EXPECT_EQ(init_error("root ::= a\na ::= a"),
              "unsupported grammar, left recursion detected for nonterminal at index 0\n");
    // Here root consumes "x" before it reaches a, so the cycle is not found from root. It is found
    // from a, and the message names index 1.
    EXPECT_EQ(init_error("root ::= \"x\" a\na ::= b\nb ::= a | c\nc ::= a"),
              "unsupported grammar, left recursion detected for nonterminal at index 1\n");
    // A start that reaches only cycles of references begins no text: without
    // a stack the grammar could not even be applied.
    for (const char* none : {"root ::= a\na ::= n a\nn ::= m\nm ::= \"\"",
                             "root ::= a\na ::= n b\nb ::= n a\nn ::= m\nm ::= \"\""}) {
        EXPECT_EQ(init_error(none), "unsupported grammar: the start rule matches no text\n") << none;
    }
}

// Gathers the token ids mentioned anywhere in the rules into sorted, merged ranges. The ids 5, 6
// and 7 to 9 stand in three rules, the last one negated, and still join into 5 to 9. The ids 7 and
// 5 come out sorted but apart, since 6 is missing.
TEST(GrammarPrepare, TokenRanges) {
    using R = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(murel_grammar_collect_token_ranges(rules_of("root ::= <[5]> a b\na ::= <[6]>\nb ::= !<[7-9]>")),
              (R{{5, 9}}));
    EXPECT_EQ(murel_grammar_collect_token_ranges(rules_of("root ::= <[7]> <[5]>")), (R{{5, 5}, {7, 7}}));
    // The largest 32-bit id: adding 1 to it when looking for a neighbour would wrap to 0, and 0 is
    // in the set as well. The two ends must stay separate ranges.
    EXPECT_EQ(murel_grammar_collect_token_ranges(rules_of("root ::= <[4294967295,0,4294967294]>")),
              (R{{0, 0}, {4294967294u, 4294967295u}}));
}

}  // namespace

namespace {

// ---- incremental trigger search ----

TEST(GrammarTrigger, IncrementalSearchAgreesWithFullSearch) {
    // Patterns the incremental matcher has to support: greedy and lazy repetition, optional and
    // empty groups, anchors, classes and escapes. In "a|ab|abc" and the nested choices the order
    // of the alternatives decides what matches, so the agreement covers priority too.
    const char* patterns[] = {
        "[\\s\\S]*?(<tool_call>)[\\s\\S]*", "^[\\s\\S]*?(<tool_call>)[\\s\\S]*$", "\\{\"name\"", "(\\{)", "a|ab|abc",
        "(a+)(b*)c", "x(?:yz)+", "(<)?tool", "[^a-c]{2,3}d", "^abc", "abc$", "a.c", "(\\d+)\\s*\\w", "ab??c",
        "a{2,}?b", "(?:a|(b))c", "^(?:ab|a)(c|bc)$", "[a-c-]z", "\\x61\\u0062", "()a", "(b|)c", "^$", "c(d)?",
    };
    // Small fragments of what the patterns look for, so random strings often come close to a match
    // and split it between pieces. The last one is a two-byte UTF-8 character.
    const char* pieces[] = {"a", "b", "c", "d", "ab", "bc", " ", "\n", "<", ">", "tool", "_call", "{", "\"", "name",
                            "1", "23", "x", "yz", "-", "z", "\xc3\xa9"};
    // The fixed seed repeats the same buffers on every run, so a failure can be reproduced.
    std::mt19937 rng(17);
    for (const char* p : patterns) {
        SCOPED_TRACE(p);
        auto prog = murel_trigger_program_compile(p);
        ASSERT_NE(prog, nullptr);
        // The yardstick: it holds a std::regex and a null third member, and gets the whole buffer
        // again after each piece.
        murel_grammar_trigger_pattern full{p, std::make_shared<const std::regex>(p), nullptr};
        for (int trial = 0; trial < 150; trial++) {
            // A new scan for every trial, since it carries its state from piece to piece and has
            // no knowledge of the buffer beyond what it was fed.
            murel_trigger_scan scan(prog);
            std::string buffer;
            const int n = 1 + static_cast<int>(rng() % 14);
            for (int i = 0; i < n; i++) {
                const std::string piece = pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
                buffer += piece;
                scan.feed(piece);
                const size_t want = full.find(buffer);
                // Compared after every piece, not just at the end: the scan must report a match at
                // the same piece and the same position as the full search, and nothing before
                // that.
                ASSERT_EQ(scan.find(), want) << "buffer '" << buffer << "'";
                if (want != std::string::npos) break;  // a lazy grammar stops here
            }
        }
    }
    // outside the subset: the full search stays in charge
    for (const char* p : {"(a)\\1", "a(?=b)", "\\bword", "(?:(a)|b)+", "(a|b)*c", "[\\x80-\\xff]"}) {
        EXPECT_EQ(murel_trigger_program_compile(p), nullptr) << p;
    }
}

}  // namespace
