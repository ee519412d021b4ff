// The chat PEG builder's tag and composite operations, and running chat
// parsers over text with their tag captures.
#include "chat-peg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Success alone is not enough, because a parser may match just the beginning of the text.
// Comparing the end offset with the size makes this a test of the whole text, also for parsers
// that have no end() of their own.
bool accepts(const common_peg_arena& a, const std::string& text) {
    common_peg_parse_context ctx(text);
    const common_peg_parse_result r = a.parse(ctx);
    return r.success() && r.end == text.size();
}

TEST(ChatPeg, AnyOrderSmallCases) {
    // An empty list matches the empty text and nothing else, so the end has to follow at once.
    const common_peg_arena none = build_chat_peg_parser([](common_chat_peg_builder& p) { return p.any_order("x", {}) + p.end(); });
    EXPECT_TRUE(accepts(none, ""));
    EXPECT_FALSE(accepts(none, "a"));

    const common_peg_arena one = build_chat_peg_parser([](common_chat_peg_builder& p) {
        return p.any_order("x", {p.literal("a")}) + p.end();
    });
    EXPECT_TRUE(accepts(one, "a"));
    // With one item there is no order to choose, so the item is used directly and no rule is
    // registered.
    EXPECT_TRUE(one.rules.empty());

    // Seven items fall back to the given order.
    const common_peg_arena seven = build_chat_peg_parser([](common_chat_peg_builder& p) {
        // Three items take 2^3 - 1 = 7 rules, one for each non-empty subset. Seven would take 127
        // by the same count, so here the items form a plain sequence and the rule table stays
        // empty.
        std::vector<common_peg_parser> items;
        for (char c = 'a'; c <= 'g'; c++) items.push_back(p.literal(std::string(1, c)));
        return p.any_order("x", items) + p.end();
    });
    EXPECT_TRUE(accepts(seven, "abcdefg"));
    EXPECT_FALSE(accepts(seven, "bacdefg"));
    EXPECT_TRUE(seven.rules.empty());
}

TEST(ChatPeg, AnyOrderOfThreeAcceptsEveryOrderThroughSevenRules) {
    uint64_t root_ref = 0;
    common_chat_peg_builder b;
    // Each number in a rule name is a bit mask of the items still to be read: a is 1, b is 2 and c
    // is 4. So items-6 reads b and c in either order, and items-7 is the start with nothing read
    // yet.
    const common_peg_parser ao = b.any_order("items", {b.literal("a"), b.literal("b"), b.literal("c")});
    root_ref = ao.id;
    b.set_root(ao + b.end());
    const common_peg_arena a = b.build();

    for (const char* t : {"abc", "acb", "bac", "bca", "cab", "cba"}) EXPECT_TRUE(accepts(a, t)) << t;
    // Each item has to occur exactly once: "ab" lacks c, "aabc" repeats a, and "abca" goes on
    // after the last item.
    for (const char* t : {"ab", "aabc", "abca", ""}) EXPECT_FALSE(accepts(a, t)) << t;

    ASSERT_EQ(a.rules.size(), 7u);
    for (int m = 1; m <= 7; m++) EXPECT_EQ(a.rules.count("items-" + std::to_string(m)), 1u) << m;
    // The handle refers to the rule of the full mask; rules register as the recursion finishes them.
    const common_peg_node& ref = a.node(root_ref);
    EXPECT_EQ(ref.kind, COMMON_PEG_REF);
    EXPECT_EQ(ref.text, "items-7");
    std::vector<uint64_t> order;
    // From 7, taking a leaves 6, which first needs 4 and then 2. Taking b leaves 5, which reuses 4
    // and adds 1. Taking c leaves 3, whose parts exist by then. A rule is registered after the
    // rules it refers to, so the node ids have to rise in the order 4, 2, 6, 1, 5, 3, 7.
    for (int m : {4, 2, 6, 1, 5, 3, 7}) order.push_back(a.rules.at("items-" + std::to_string(m)));
    for (size_t i = 1; i < order.size(); i++) EXPECT_LT(order[i - 1], order[i]);
}

TEST(ChatPeg, AtomicTagsWrapTheTag) {
    common_chat_peg_builder b;
    const common_peg_parser name = b.tool_name(b.literal("f"));
    const common_peg_node& outer = b.arena().node(name.id);
    // The nesting matters: the atomic node is outside and the tag is its child. Arguments get the
    // bare tag, without an atomic node around it.
    ASSERT_EQ(outer.kind, COMMON_PEG_ATOMIC);
    const common_peg_node& inner = b.arena().node(outer.child);
    EXPECT_EQ(inner.kind, COMMON_PEG_TAG);
    EXPECT_EQ(inner.text, "tool-name");
    const common_peg_parser args = b.tool_args(b.literal("x"));
    EXPECT_EQ(b.arena().node(args.id).kind, COMMON_PEG_TAG);
}

TEST(ChatPeg, LiteralUpToAndRest) {
    struct c {
        std::string text, marker, accepted;
    };
    // The literal is cut in front of the marker, so "<tool>{" with "{" leaves "<tool>". Without
    // the marker the text stays whole. The empty marker is a case of its own, since searching for
    // an empty string succeeds at position 0 and would cut everything away.
    for (const c& k : std::vector<c>{{"<tool>{", "{", "<tool>"},
                                     {"<tool>", "{", "<tool>"},
                                     {"abc", "", "abc"},
                                     {"", "x", ""}}) {
        const common_peg_arena a = build_chat_peg_parser([&](common_chat_peg_builder& p) {
            return p.literal_up_to(k.text, k.marker) + p.end();
        });
        EXPECT_TRUE(accepts(a, k.accepted)) << k.text;
    }
    const common_peg_arena rest = build_chat_peg_parser([](common_chat_peg_builder& p) { return "a" + p.rest(); });
    EXPECT_TRUE(accepts(rest, "a"));
    // There is no end() here, so the test passes only if rest() runs to the last byte, the line
    // feed included.
    EXPECT_TRUE(accepts(rest, "a tail\n"));
}

TEST(ChatPeg, LiteralOptionalWhitespace) {
    const common_peg_arena a = build_chat_peg_parser([](common_chat_peg_builder& p) {
        return p.literal_optional_ws("\n<tool_call>\n") + p.end();
    });
    // The line feed at each end is optional independently of the other, which gives four accepted
    // forms.
    for (const char* t : {"<tool_call>", "\n<tool_call>", "<tool_call>\n", "\n<tool_call>\n"})
        EXPECT_TRUE(accepts(a, t)) << t;
    // Only white space that the literal itself has is optional: a leading space or a second line
    // feed is refused.
    for (const char* t : {" <tool_call>", "\n\n<tool_call>", "<tool_call>x", "<tool"}) EXPECT_FALSE(accepts(a, t)) << t;

    const common_peg_arena empty = build_chat_peg_parser([](common_chat_peg_builder& p) {
        return p.literal_optional_ws("") + p.end();
    });
    EXPECT_TRUE(accepts(empty, ""));
    EXPECT_FALSE(accepts(empty, " "));
}

TEST(ChatPegParse, CapturesLastVisitedTag) {
    // Two sibling tool names: the second wins; nested content: the inner wins.
    const common_peg_arena a = build_chat_peg_parser([](common_chat_peg_builder& p) {
        return p.tool_name(p.literal("one")) + "," + p.tool_name(p.literal("two")) + ";" +
               p.content(p.literal("<") + p.content(p.literal("in")) + p.literal(">"));
    });
    const chat_peg_parse_result r = chat_peg_parse_once(a, "one,two;<in>");
    ASSERT_TRUE(r.success());
    // The map keeps one value for each tag name, and a later visit overwrites an earlier one. A
    // parent is visited before its child, so the inner "in" replaces the outer "<in>".
    EXPECT_EQ(r.tags.at("tool-name"), "two");
    EXPECT_EQ(r.tags.at("content"), "in");
}

TEST(ChatPegParse, SuccessiveOffsets) {
    const common_peg_arena a = build_chat_peg_parser([](common_chat_peg_builder& p) {
        return p.literal("<think>") + p.reasoning(p.until("</think>")) + "</think>";
    });
    // The marker starts at byte 10; the run stops at the first success.
    const std::string text = "0123456789<think>abc</think> <think>more</think>";
    // Offsets 0 to 9 fail on the digits, and the attempt at 10 succeeds. The second reasoning
    // block is not read, so the capture stays "abc".
    const chat_peg_parse_result r = chat_peg_parse(a, text);
    ASSERT_TRUE(r.success());
    EXPECT_EQ(r.start, 10u);
    EXPECT_EQ(r.tags.at("reasoning"), "abc");

    // No offset matches: the last byte's attempt, and only its captures.
    const common_peg_arena b = build_chat_peg_parser([](common_chat_peg_builder& p) {
        return p.content(p.chars("[a-z]", 1, -1)) + "!";
    });
    const chat_peg_parse_result miss = chat_peg_parse(b, "abc xyz");
    EXPECT_FALSE(miss.success());
    // The test leaves open whether a failed attempt keeps its captures. If it does, they have to
    // be those of the attempt at offset 6, which sees only z; "abc" would be left over from offset
    // 0.
    if (miss.tags.count("content")) {
        EXPECT_EQ(miss.tags.at("content"), "z");
    }

    // Empty and one-byte texts are parsed once, from offset 0.
    const common_peg_arena e = build_chat_peg_parser([](common_chat_peg_builder& p) { return p.content(p.rest()); });
    const chat_peg_parse_result er = chat_peg_parse(e, "");
    EXPECT_TRUE(er.success());
    EXPECT_EQ(er.tags.at("content"), "");
    const chat_peg_parse_result one = chat_peg_parse(b, "q");
    // The letter matches but the "!" is missing, and with a single byte there is no further offset
    // to try.
    EXPECT_FALSE(one.success());
    EXPECT_EQ(one.start, 0u);
}

// A reply parser in the shape the reply formats take: optional reasoning,
// content, then tool calls with a JSON argument object.
common_peg_arena reply_parser() {
    return build_chat_peg_parser([](common_chat_peg_builder& p) {
        // White space after the reasoning end belongs to this group, so the line feed before
        // "Answer" does not get into the content.
        const common_peg_parser think =
            p.optional(p.literal("<think>") + p.reasoning(p.until("</think>")) + p.literal("</think>") + p.space());
        const common_peg_parser call = p.tool(p.tool_open(p.literal("<tool_call>")) + p.space() + "{\"name\": \"" +
                                              p.tool_name(p.chars("[a-z_]", 1, -1)) + "\", \"arguments\": " +
                                              p.tool_args(p.json()) + "}" + p.space() +
                                              p.tool_close(p.literal("</tool_call>")));
        // Content stops in front of the first call marker, or takes all the text when there is
        // none. If a call is malformed, the repetition matches nothing and end() fails at the
        // marker, so the reply is refused and not read as content.
        return think + p.content(p.until("<tool_call>")) + p.zero_or_more(call + p.space()) + p.end();
    });
}

TEST(ChatPegParse, ModelReplies) {
    const common_peg_arena a = reply_parser();
    struct c {
        std::string text;
        int32_t flags;
        int32_t status;
        std::map<std::string, std::string> tags;
    };
    const std::vector<c> cases = {
        {"Just text.", 0, COMMON_PEG_PARSE_SUCCESS, {{"content", "Just text."}}},
        {"<think>hmm</think>\nAnswer", 0, COMMON_PEG_PARSE_SUCCESS, {{"reasoning", "hmm"}, {"content", "Answer"}}},
        {"Checking.<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Oslo\"}}\n</tool_call>", 0,
         COMMON_PEG_PARSE_SUCCESS,
         {{"content", "Checking."},
          {"tool-open", "<tool_call>"},
          {"tool-name", "get_weather"},
          {"tool-args", "{\"city\": \"Oslo\"}"},
          {"tool-close", "</tool_call>"}}},
        // Cut short inside the arguments: more input is needed, and what was read so far is tagged.
        {"<tool_call>{\"name\": \"f\", \"arguments\": {\"a\": 1", COMMON_PEG_PARSE_PARTIAL,
         COMMON_PEG_PARSE_NEED_MORE_INPUT, {{"content", ""}, {"tool-name", "f"}}},
        {"<think>still thinking", COMMON_PEG_PARSE_PARTIAL, COMMON_PEG_PARSE_NEED_MORE_INPUT, {}},
        {"<tool_call>{\"name\": 7}</tool_call>", 0, COMMON_PEG_PARSE_FAIL, {}},
    };
    for (const c& k : cases) {
        const chat_peg_parse_result r = chat_peg_parse_once(a, k.text, k.flags);
        EXPECT_EQ(r.status, k.status) << k.text;
        // Only the listed tags are compared, and further captures do not fail a case. An empty
        // list therefore checks nothing but the status.
        for (const auto& t : k.tags) {
            ASSERT_EQ(r.tags.count(t.first), 1u) << k.text << " " << t.first;
            EXPECT_EQ(r.tags.at(t.first), t.second) << k.text;
        }
    }
}

TEST(ChatPegParse, EmptyCallbackThrows) {
    std::function<common_peg_parser(common_chat_peg_builder&)> none;
    // std::function itself throws this when it is called empty, so the exception has to pass
    // through the builder unchanged.
    EXPECT_THROW(build_chat_peg_parser(none), std::bad_function_call);
}

}  // namespace
