// PEG parsers: the builder and its refusals, matching complete and partial
// input, parse trees, the nesting limit, descriptions, and the symbol trie
// and matcher against a brute-force search.
#include "peg-parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using B = common_peg_parser_builder;

// Both fields are plain values, so they stay usable after parse_with has destroyed the arena and
// the context they came from.
struct run {
    common_peg_parse_status status;
    uint64_t end;
};

// Builds a new arena and context for one parse. Both are locals, so only the status and the end
// are copied out; the trees of the result are read through ctx.ast and could not be used after the
// return. Flags of 0 mean the input is complete.
run parse_with(const std::function<common_peg_parser(B&)>& make, const std::string& input, int32_t flags = 0) {
    const common_peg_arena a = build_peg_parser(make);
    common_peg_parse_context ctx(input, flags);
    const common_peg_parse_result r = a.parse(ctx);
    return {r.status, r.end};
}

// Turns the outcome of f into text, so that refusals and successes can share one EXPECT_EQ. A
// normal return gives "(no error)". Something thrown that is not a std::exception passes through
// to the test framework.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

constexpr int32_t P = COMMON_PEG_PARSE_PARTIAL;
constexpr common_peg_parse_status FAIL = COMMON_PEG_PARSE_FAIL, OK = COMMON_PEG_PARSE_SUCCESS,
                                  MORE = COMMON_PEG_PARSE_NEED_MORE_INPUT;

// Table test: each row builds one parser, runs it on one input and states the status and end
// offset. A failed row ends at its start, 0. A row that needs more input ends where the match so
// far stops: "[to" against "[tool]" gives 3 with the partial flag, but plain failure at 0 without
// it.
TEST(PegParse, NodeKinds) {
    struct parse_case {
        const char* what;
        // A function and not a finished parser, because a parser is an id into the arena of the
        // builder that made it, and parse_with makes a new builder for each row.
        std::function<common_peg_parser(B&)> make;
        std::string input;
        int32_t flags;
        common_peg_parse_status status;
        // An offset in bytes, not characters: the one character of "chars escape" takes two bytes
        // and ends at 2.
        uint64_t end;
    };
    const parse_case cases[] = {
        {"literal on empty", [](B& b) { return b.literal("a"); }, "", 0, FAIL, 0},
        {"end on empty", [](B& b) { return b.end(); }, "", 0, OK, 0},
        {"repeat 0 on empty", [](B& b) { return b.zero_or_more(b.literal("a")); }, "", 0, OK, 0},
        {"any on empty", [](B& b) { return b.any(); }, "", 0, FAIL, 0},
        {"literal partial", [](B& b) { return b.literal("a"); }, "", P, MORE, 0},
        {"any partial", [](B& b) { return b.any(); }, "", P, MORE, 0},
        {"string partial", [](B& b) { return b.string_content('"'); }, "", P, MORE, 0},
        {"end partial", [](B& b) { return b.end(); }, "", P, OK, 0},
        {"space partial", [](B& b) { return b.space(); }, "", P, OK, 0},
        {"repeat 1 partial", [](B& b) { return b.one_or_more(b.literal("a")); }, "", P, MORE, 0},
        {"prefix partial", [](B& b) { return b.literal("[tool]"); }, "[to", P, MORE, 3},
        {"prefix complete", [](B& b) { return b.literal("[tool]"); }, "[to", 0, FAIL, 0},
        {"first choice needs more",
         [](B& b) { return b.choice({b.literal("abc"), b.literal("a")}); }, "ab", P, MORE, 2},
        {"empty repetition", [](B& b) { return b.zero_or_more(b.eps()); }, "x", 0, OK, 0},
        {"not of need-more", [](B& b) { return b.negate(b.literal("ab")); }, "a", P, MORE, 0},
        {"and keeps position", [](B& b) { return b.peek(b.literal("ab")); }, "ab", 0, OK, 0},
        {"string escapes", [](B& b) { return b.string_content('"'); }, "ab\\\"c\"", 0, OK, 5},
        {"string bad escape", [](B& b) { return b.string_content('"'); }, "ab\\q\"", 0, FAIL, 0},
        {"string cut escape", [](B& b) { return b.string_content('"'); }, "ab\\u12", P, MORE, 2},
        // raw control characters belong to a quoted string
        {"string raw newline", [](B& b) { return b.string_content('"'); }, "a\nb\t\x01\"", 0, OK, 5},
        {"string malformed", [](B& b) { return b.string_content('"'); }, "a\xff\"", 0, FAIL, 0},
        {"until delimiter prefix", [](B& b) { return b.until("[/a]"); }, "xy[/", P, OK, 2},
        {"until prefix as content", [](B& b) { return b.until("[/a]"); }, "xy[/",
         P | COMMON_PEG_PARSE_UNTIL_PARTIAL_DELIMITER_AS_CONTENT, MORE, 4},
        {"until complete", [](B& b) { return b.until("[/a]"); }, "xy", 0, OK, 2},
        {"until found", [](B& b) { return b.until_one_of({"ab", "c"}); }, "xxcab", 0, OK, 2},
        {"rest", [](B& b) { return b.rest(); }, "anything", 0, OK, 8},
        {"chars", [](B& b) { return b.chars("[a-z0-9_-]", 1, -1); }, "ab_9-Z", 0, OK, 5},
        {"chars negated", [](B& b) { return b.chars("[^\"]", 0, -1); }, "ab\"", 0, OK, 2},
        {"chars escape", [](B& b) { return b.chars("[\\u00e9]", 1, 1); }, "\xc3\xa9", 0, OK, 2},
        {"chars bytes", [](B& b) { return b.chars("[\xc3\xa9]", 1, 1); }, "\xc3\xa9", 0, FAIL, 0},
        {"chars minimum partial", [](B& b) { return b.chars("[0-9]", 3, 3); }, "12", P, MORE, 2},
        {"space then literal", [](B& b) { return b.literal("a") << "b"; }, "a \n\tb", 0, OK, 5},
        {"through", [](B& b) { return b.through_one(b.literal("x"), b.literal("y")); }, "xy", 0, OK, 2},
        {"through optional at end",
         [](B& b) { return b.through(b.literal("x"), {{b.literal("y").id, COMMON_PEG_NONE}}, true); }, "x", P, MORE, 1},
        {"through with rest",
         [](B& b) { return b.through(b.literal("x"), {{b.literal("y").id, b.literal("z").id}}, false); }, "xyz", 0, OK,
         3},
    };
    for (const parse_case& c : cases) {
        // The checks below are EXPECT and not ASSERT, so one wrong row does not hide the rows
        // after it; what names the row in the message.
        const run r = parse_with(c.make, c.input, c.flags);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.end, c.end) << c.what;
    }
}

// An until steps over a byte that is not UTF-8 and records where it was, while string content
// fails on such a byte. Here the bad byte sits at offset 2 and the delimiter at offset 4, so the
// parse succeeds with one span of length 1.
TEST(PegParse, MalformedInputInUntil) {
    const common_peg_arena a = build_peg_parser([](B& b) { return b.until("!"); });
    // The literal is split because a hex escape takes as many hex digits as follow: written in one
    // piece, the c would become part of the escape.
    common_peg_parse_context ctx("ab\xff" "c!");
    const common_peg_parse_result r = a.parse(ctx);
    EXPECT_EQ(r.status, OK);
    EXPECT_EQ(r.end, 4u);
    ASSERT_EQ(r.malformed_spans.size(), 1u);
    EXPECT_EQ(r.malformed_spans[0].offset, 2u);
    EXPECT_EQ(r.malformed_spans[0].length, 1u);
}

// Checks which nodes a parse leaves behind and in which order a visit meets them. Tags and rules
// make nodes; the bare "=" between them makes none.
TEST(PegParse, ParseTrees) {
    // A sequence needing more input keeps the trees gathered so far
    const common_peg_arena a = build_peg_parser([](B& b) {
        return b.rule("pair", b.tag("key", b.chars("[a-z]", 1, -1)) + "=" + b.tag("value", b.literal("long")));
    });
    common_peg_parse_context ctx("ab=lo", P);
    const common_peg_parse_result r = a.parse(ctx);
    EXPECT_EQ(r.status, MORE);
    // One root, the rule, with both tags below it. This is an ASSERT because the visit would have
    // nothing sensible to walk otherwise.
    ASSERT_EQ(r.nodes.size(), 1u);
    std::vector<std::string> seen;
    // Writes each node as name, text and a star when it is incomplete, taking the tag where there
    // is no rule name. The star on the last child also shows on its parent: "lo" is only the start
    // of "long", so both value and pair are partial, while key is complete.
    ctx.ast.visit(r, [&](const common_peg_ast_node& n) {
        seen.push_back((n.rule.empty() ? n.tag : n.rule) + ":" + n.text() + (n.is_partial ? "*" : ""));
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"pair:ab=lo*", "key:ab", "value:lo*"}));

    // an atomic piece that is incomplete contributes no tree
    const common_peg_arena at = build_peg_parser([](B& b) { return b.atomic(b.tag("t", b.literal("abc"))); });
    common_peg_parse_context c2("ab", P);
    EXPECT_TRUE(at.parse(c2).nodes.empty());

    // visiting [A, B] where A holds C and D gives A, C, D, B
    const common_peg_arena v = build_peg_parser([](B& b) {
        return b.tag("A", b.tag("C", b.literal("c")) + b.tag("D", b.literal("d"))) + b.tag("B", b.literal("b"));
    });
    common_peg_parse_context c3("cdb");
    const common_peg_parse_result rv = v.parse(c3);
    std::string order;
    c3.ast.visit(rv, [&](const common_peg_ast_node& n) { order += n.tag; });
    EXPECT_EQ(order, "ACDB");

    // An arena that did not come from a builder has no root. Parsing with it is a mistake of the
    // caller and is reported by an exception, not by a FAIL status that would look like an
    // ordinary mismatch.
    common_peg_arena empty;
    common_peg_parse_context c4("x");
    EXPECT_EQ(error_of([&] { empty.parse(c4); }), "No root parser set");
}

// Rules may call themselves, so the parser bounds how deep they go. The three parts cover
// recursion that consumes nothing, recursion driven by the input, and long input that must not
// count as depth.
TEST(PegParse, NestingLimit) {
    // a rule calling itself at the same position
    const common_peg_arena loop = build_peg_parser([](B& b) { return b.rule("r", b.ref("r") | b.literal("x")); });
    common_peg_parse_context ctx("x");
    EXPECT_EQ(error_of([&] { loop.parse(ctx); }), "input is nested more than 64 levels deep");

    // nested brackets: 63 levels parse, thousands end with the error, not a stack overflow
    const common_peg_arena nest = build_peg_parser([](B& b) {
        return b.rule("n", b.literal("(") + b.optional(b.ref("n")) + ")") + b.end();
    });
    // With 63 pairs the rule is entered 64 times: once for each "(", and once more by the
    // innermost optional, which fails on the first ")" and is skipped. That is just within the
    // limit of 64.
    common_peg_parse_context ok(std::string(63, '(') + std::string(63, ')'));
    EXPECT_EQ(nest.parse(ok).status, OK);
    common_peg_parse_context deep(std::string(100000, '(') + std::string(100000, ')'));
    EXPECT_THROW(nest.parse(deep), common_peg_recursion_error);

    // long input through repetitions, scans and strings stays flat
    const common_peg_arena flat = build_peg_parser([](B& b) {
        // The input below gives the repetition 400000 bytes, the until 200000 and the string
        // another 200000. An implementation that recursed for each repetition or byte would meet
        // the nesting limit or run out of stack here.
        return b.zero_or_more(b.literal("ab")) + b.until("!") + "!" + b.string_content('"') + "\"" + b.end();
    });
    std::string input;
    for (int i = 0; i < 200000; i++) input += "ab";
    input += std::string(200000, 'c') + "!" + std::string(200000, 'd') + "\"";
    common_peg_parse_context big(input);
    EXPECT_EQ(flat.parse(big).status, OK);
}

// Three separate matters share this test: special tokens matched through an alignment, the text of
// the debug trace, and what copying and moving an arena does to its contents.
TEST(PegParse, TokensTraceAndCopies) {
    common_peg_special_tokens tokens;
    // The two maps must describe the same tokens: one leads from text to id, the other from id to
    // text and attributes.
    tokens.by_text["<eot>"] = 7;
    tokens.by_id[7] = {"<eot>", 0x08};
    // The builder is made by hand to hand it the token table, so setting the root and calling
    // build are also done by hand here.
    common_peg_parser_builder b(tokens);
    b.set_root(b.until_parser(b.token("<eot>")) + b.token("<eot>") + b.end());
    const common_peg_arena a = b.build();
    // the token matches where the alignment marks it, not where its text is spelled out
    common_peg_parse_context marked("ab<eot>");
    // One entry for each of the 7 bytes of the input. The entry at 2, where "<eot>" begins, holds
    // the token's id; -1 marks bytes where no token starts.
    marked.token_alignment = {-1, -1, 7, -1, -1, -1, -1};
    EXPECT_EQ(a.parse(marked).status, OK);
    // No alignment is set, so the same bytes are ordinary text: the until finds no delimiter in
    // them, and the token that has to follow it fails.
    common_peg_parse_context spelled("ab<eot>");
    EXPECT_EQ(a.parse(spelled).status, FAIL);

    // the debug trace goes to stderr
    const common_peg_arena t = build_peg_parser([](B& c) { return c.zero_or_more(c.literal("a") | c.literal("b")); });
    common_peg_parse_context traced("ab", COMMON_PEG_PARSE_DEBUG);
    // Capturing must begin before the parse and be closed after it, since the trace is written
    // while parsing.
    testing::internal::CaptureStderr();
    t.parse(traced);
    const std::string trace = testing::internal::GetCapturedStderr();
    // Trace lines are indented by two spaces for each level. The repetition prints its unbounded
    // maximum as -1, and nodes=0 follows from a grammar without tags or rules.
    EXPECT_NE(trace.find("REPEAT start at 0 'ab' (min=0, max=-1)\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("  CHOICE start at 1 'b' (2 options)\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("REPEAT -> SUCCESS (count=2, nodes=0)\n"), std::string::npos) << trace;

    // copies share schema documents and outlive their source
    common_peg_arena copy;
    {
        const common_peg_arena s = build_peg_parser([](B& c) {
            return c.schema(c.json(), "args", common_json::parse(R"({"type": "integer"})"));
        });
        copy = s;
        // Compares the two pointers, not the contents: the copy holds the same schema document as
        // its source. It has to be checked inside the block, while s still exists.
        EXPECT_EQ(copy.node(copy.root).document, s.node(s.root).document);
    }
    // By now the source arena is gone. The dump still has to reach the schema, as the "integer"
    // looked for below is read from it.
    EXPECT_EQ(copy.dump(copy.root).substr(0, 33), "Schema(Rule(json-value, Choice(Ru");
    EXPECT_NE(copy.dump(copy.root).find(", integer)"), std::string::npos);
    common_peg_arena moved = std::move(copy);
    // The old arena must be reset as a whole. A plain move of the members would empty the node
    // list but leave the old root index in place, pointing at a node that is no longer there.
    EXPECT_TRUE(copy.nodes.empty());
    EXPECT_EQ(copy.root, COMMON_PEG_NONE);
}

TEST(PegBuilder, ShapesAndRefusals) {
    B b;
    const common_peg_parser x = b.literal("x"), y = b.literal("y"), z = b.literal("z");
    // Adding to a sequence extends it instead of nesting, so (x + y) + z has three children and
    // not two. The choice below flattens the same way.
    const common_peg_parser seq = (x + y) + z;
    EXPECT_EQ(b.arena().node(seq.id).children.size(), 3u);
    const common_peg_parser alt = (x | y) | z;
    EXPECT_EQ(b.arena().node(alt.id).children.size(), 3u);
    // The << operator puts a space node between its operands, which makes three children with the
    // space at index 1.
    const common_peg_parser spaced = x << y;
    ASSERT_EQ(b.arena().node(spaced.id).children.size(), 3u);
    EXPECT_EQ(b.arena().node(b.arena().node(spaced.id).children[1]).kind, COMMON_PEG_SPACE);
    // This builder has no token table, so token() falls back to a literal of the same text.
    EXPECT_EQ(b.arena().node(b.token("<tool>").id).kind, COMMON_PEG_LITERAL);

    // The class gives four ranges: a-z, 0-9, "_" alone and "-" alone. The last "-" has nothing
    // after it to form a range with and stands for itself.
    const common_peg_parser cls = b.chars("[a-z0-9_-]", 1, -1);
    const auto& ranges = b.arena().node(cls.id).ranges;
    ASSERT_EQ(ranges.size(), 4u);
    EXPECT_EQ(ranges[0].first, 'a');
    EXPECT_EQ(ranges[1].last, '9');
    EXPECT_EQ(ranges[2].first, '_');
    EXPECT_EQ(ranges[3].first, '-');

    struct refusal {
        std::function<void(B&)> op;
        const char* message;
    };
    const char* delimiter_kinds =
        "a delimiter may only be a sequence of literals, tokens, and choices of them, possibly wrapped in tags and "
        "atomics";
    // Repeating a delimiter inside one branch is accepted, but two branches may not share one,
    // since it would then be undecided which of them follows. An until stops on delimiters looked
    // up as fixed strings, hence the refusal of empty ones and of optionals and repetitions.
    const refusal cases[] = {
        {[](B& c) { c.until_one_of({"a", ""}); }, "delimiter must not match the empty string"},
        {[](B& c) { c.until_one_of({"a", "a"}); }, "(no error)"},
        {[](B& c) { c.rest(); }, "(no error)"},
        {[](B& c) { c.through(c.literal("x"), {{c.literal("a").id}, {c.literal("a").id}}, false); },
         "until branches 0 and 1 must not share a delimiter"},
        {[](B& c) { c.through(c.literal("x"), {}, false); }, "through requires at least one branch"},
        {[](B& c) { c.trigger_rule_with_start("t", c.literal(""), c.literal("b")); },
         "trigger start must not match the empty string"},
        {[](B& c) { c.trigger_rule_with_start("t", c.optional(c.literal("a")), c.literal("b")); }, delimiter_kinds},
        {[](B& c) { c.until_parser(c.zero_or_more(c.literal("a"))); }, delimiter_kinds},
    };
    for (const refusal& c : cases) {
        // A new builder for each case, so that nodes added before a refusal cannot influence the
        // next one.
        B fresh;
        EXPECT_EQ(error_of([&] { c.op(fresh); }), c.message);
    }

    // names are sanitised; a reference by the raw name is not found at build time
    B named;
    named.rule("tool call", named.literal("x"));
    named.set_root(named.ref("tool call"));
    // The lookup happens in build and not in ref. That is also what allows a rule to be referred
    // to before it is defined, as the next parser does.
    EXPECT_EQ(error_of([&] { named.build(); }), "Rule not found: tool call");

    // a rule defined twice resolves to the second definition; rules may be used before they are defined
    const common_peg_arena twice = build_peg_parser([](B& c) {
        const common_peg_parser r = c.ref("r") + c.end();
        c.rule("r", c.literal("a"));
        c.rule("r", c.literal("b"));
        return r;
    });
    common_peg_parse_context ctx("b");
    EXPECT_EQ(twice.parse(ctx).status, OK);

    // a lazy rule that refers to itself is made once and recurses
    int calls = 0;
    const common_peg_arena lazy = build_peg_parser([&](B& c) {
        // Declared first and assigned afterwards, because the lambda captures the variable by
        // reference and passes it on to its own inner rule_lazy call.
        std::function<common_peg_parser()> body;
        body = [&]() -> common_peg_parser {
            // Counts how often the body runs. rule_lazy has to know the name before it runs the
            // body; otherwise the inner call would run the body again, without end.
            calls++;
            return c.literal("(") + c.optional(c.rule_lazy("p", body)) + ")";
        };
        return c.rule_lazy("p", body) + c.end();
    });
    EXPECT_EQ(calls, 1);
    common_peg_parse_context nested("((()))");
    EXPECT_EQ(lazy.parse(nested).status, OK);
}

TEST(PegBuilder, Descriptions) {
    B b;
    EXPECT_EQ(b.arena().dump(b.repeat(b.literal("x"), 0, -1).id), "Repetition(Literal(x), 0, unbounded)");
    EXPECT_EQ(b.arena().dump(b.repeat(b.literal("x"), 2, 5).id), "Repetition(Literal(x), 2, 5)");
    // The same node is used twice. "[cycle]" stands for a node already written in this dump, so it
    // appears for plain sharing as well as for recursion.
    const common_peg_parser s = b.space();
    const common_peg_parser twice = b.sequence({s, b.literal("a"), s});
    EXPECT_EQ(b.arena().dump(twice.id), "Sequence(Space, Literal(a), [cycle])");
    const common_peg_parser d = b.literal("d");
    EXPECT_EQ(b.arena().dump(b.through_one(d, d).id), "Until([cycle], Literal(d))");
    // A schema node may be made without a document; it must be described as null and not be
    // dereferenced.
    EXPECT_EQ(b.arena().dump(b.schema_node(b.any(), "s", nullptr, nullptr).id), "Schema(Any, null)");
    EXPECT_EQ(b.arena().dump(b.tag("t", b.chars("[a]", 1, 2)).id), "Tag(t, CharRepeat([a], 1, 2))");
    EXPECT_EQ(b.arena().dump(b.until_one_of({"a", "b"}).id), "Until(Literal(a) | Literal(b))");
    const common_peg_arena j = build_peg_parser([](B& c) { return c.json(); });
    const std::string desc = j.dump(j.root);
    EXPECT_EQ(desc.compare(0, 30, "Rule(json-value, Choice(Rule(j"), 0) << desc;
    // A JSON value contains further JSON values, so its dump ends only because repeated nodes are
    // cut off.
    EXPECT_NE(desc.find("[cycle]"), std::string::npos);
}

TEST(PegTrie, InsertAndMatch) {
    common_peg_trie t;
    // Inserting returns the pattern's id, counted from 0 in order of first insertion. A repeated
    // string gives back its old id and takes no new one, so next_pattern is 2 after three inserts.
    EXPECT_EQ(t.insert(std::string("ab")), 0);
    EXPECT_EQ(t.insert(std::string("a")), 1);
    EXPECT_EQ(t.insert(std::string("ab")), 0);
    EXPECT_EQ(t.next_pattern, 2);
    common_peg_trie m;
    m.insert(std::string("ab"));
    m.insert(std::string("abc"));
    // The answers are 0 for no match, 1 when the text ends inside a pattern and 2 for a complete
    // pattern. "ab" is complete here, and the longer "abc" does not turn that into a wait for
    // more.
    EXPECT_EQ(m.match_at("abc", {}, 0), 2);
    common_peg_trie one;
    one.insert(std::string("ab"));
    EXPECT_EQ(one.match_at("a", {}, 0), 1);
    EXPECT_EQ(one.match_at("x", {}, 0), 0);
    // At the end of the text there is nothing that could begin a pattern, so the answer is 0 and
    // not 1.
    EXPECT_EQ(one.match_at("ab", {}, 2), 0);

    // a string ending in a special token matches only where the alignment marks it
    common_peg_trie tok;
    // A symbol is a pair of kind and value: kind 0 is a byte, kind 1 a token id. One token symbol
    // covers the three bytes of "<t>" in the text below, found through the entry 7 at index 1.
    tok.insert({{0, 'x'}, {1, 7}});
    EXPECT_EQ(tok.match_at("x<t>", {-1, 7, -1, -1}, 0), 2);
    EXPECT_EQ(tok.match_at("x<t>", {}, 0), 0);

    common_peg_trie hs;
    // The ids follow the order of the list: he 0, she 1, his 2, hers 3. After "ushe" both she and
    // he end at the same place, and out gives the longer one.
    for (const char* w : {"he", "she", "his", "hers"}) hs.insert(std::string(w));
    const common_peg_matcher ac(hs);
    uint64_t state = 0;
    std::vector<int32_t> outs;
    for (char c : std::string("ushers")) {
        state = ac.advance(state, {0, static_cast<uint8_t>(c)});
        outs.push_back(ac.out[state]);
    }
    EXPECT_EQ(outs[3], 1);  // after the first e: she
    EXPECT_EQ(outs[5], 3);  // after the final s: hers
}

// The matcher finds, at every position of random texts, exactly the stored
// strings that a brute-force search finds ending there.
TEST(PegTrie, MatcherAgainstBruteForce) {
    // A fixed seed repeats the same rounds on each run. Three letters and words of one to four
    // letters make shared prefixes, suffixes and duplicates frequent.
    std::mt19937 rng(45);
    for (int round = 0; round < 200; round++) {
        std::vector<std::string> words;
        common_peg_trie t;
        const int n = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < n; i++) {
            std::string w;
            const int len = 1 + static_cast<int>(rng() % 4);
            for (int k = 0; k < len; k++) w += static_cast<char>('a' + rng() % 3);
            // A new word gets an id equal to the number of words so far; a duplicate gets a
            // smaller one and is not added. This keeps words[id] the text of pattern id, which the
            // comparison below relies on.
            if (t.insert(w) == static_cast<int32_t>(words.size())) words.push_back(w);
        }
        const common_peg_matcher ac(t);
        std::string text;
        for (int k = 0; k < 40; k++) text += static_cast<char>('a' + rng() % 3);
        uint64_t state = 0;
        for (size_t i = 0; i < text.size(); i++) {
            state = ac.advance(state, {0, static_cast<uint8_t>(text[i])});
            // every pattern ending here, by following the failure chain
            std::set<int32_t> found;
            // The failure links lead from a state to its longest proper suffix that is also in the
            // trie. Walking them to the root, state 0, meets all patterns that end at this
            // position.
            for (uint64_t s = state; s != 0; s = ac.fail[s]) {
                if (ac.trie.nodes[s].pattern_id >= 0) found.insert(ac.trie.nodes[s].pattern_id);
            }
            std::set<int32_t> expected;
            for (size_t w = 0; w < words.size(); w++) {
                const std::string& word = words[w];
                // The length test has to come first: for a word longer than the i + 1 letters read
                // so far, the unsigned subtraction would wrap around.
                if (word.size() <= i + 1 && text.compare(i + 1 - word.size(), word.size(), word) == 0) {
                    expected.insert(static_cast<int32_t>(w));
                }
            }
            ASSERT_EQ(found, expected) << text.substr(0, i + 1);
            // out names one of them, or none when there are none
            if (expected.empty()) {
                EXPECT_EQ(ac.out[state], -1);
            } else {
                EXPECT_EQ(expected.count(ac.out[state]), 1u);
            }
        }
        // match_at agrees with a brute-force prefix test
        for (size_t i = 0; i <= text.size(); i++) {
            // Uses the answers of match_at: 2 if some word starts at i, else 1 if the rest of the
            // text is a proper beginning of some word, else 0. With "ab" left and the word "abc"
            // the answer is 1.
            int expected = 0;
            size_t best = SIZE_MAX;
            for (const std::string& w : words) {
                if (text.compare(i, w.size(), w) == 0 && i + w.size() <= text.size()) best = std::min(best, w.size());
            }
            if (best != SIZE_MAX) {
                expected = 2;
            } else {
                for (const std::string& w : words) {
                    // The empty rest at i == text.size() is excluded, in line with match_at giving
                    // 0 there although an empty string begins any word.
                    if (i < text.size() && w.size() > text.size() - i && w.compare(0, text.size() - i, text, i) == 0) {
                        expected = 1;
                    }
                }
            }
            EXPECT_EQ(t.match_at(text, {}, i), expected) << text << " at " << i;
        }
    }
}

}  // namespace
