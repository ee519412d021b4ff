// Probe renderings and the marker-aware difference of two renderings, with
// the text helpers the analysis steps share.
#include "autoparser/analysis.h"
#include "chat.h"
#include "common_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace autoparser;

// Each row holds two texts and the four parts expected from diff_texts(): the shared head, the two
// differing middles and the shared tail. Markers are compared whole and plain text by characters,
// so "<a>" and "<b>" share nothing while "world" and "there" still share the "Hello " before them.
TEST(ChatAnalysisDiff, DiffTexts) {
    struct diff_case {
        const char* a;
        const char* b;
        const char* head;
        const char* middle_a;
        const char* middle_b;
        const char* tail;
    } cases[] = {
        {"<a>x", "<a>x", "<a>x", "", "", ""},
        {"Hi", "Hi<tool_call>x</tool_call>", "Hi", "", "<tool_call>x</tool_call>", ""},
        {"<tool_call>X</tool_call>", "<tool_call>Y</tool_call>", "<tool_call>", "X", "Y", "</tool_call>"},
        // markers stay whole although they share '<' and '>'
        {"<a>x", "<b>x", "", "<a>", "<b>", "x"},
        {"Hello world", "Hello there", "Hello ", "world", "there", ""},
        {"<a><b>", "<a><b><b>", "<a><b>", "", "<b>", ""},
        {"<tc>X</tc>", "<tc>X</tc><tc>Y</tc>", "<tc>X</tc>", "", "<tc>Y</tc>", ""},
        // b a prefix of a is not normalised
        {"xy", "x", "x", "y", "", ""},
        {"", "<b>", "", "", "<b>", ""},
        {"<a>", "", "", "<a>", "", ""},
        // the suffix is taken before the prefix
        {"<m>ab", "<m>aab", "<m>", "", "a", "ab"},
        // a lone marker against several segments: the back is tried first
        {"<x>", "<y>t<x>", "", "", "<y>t", "<x>"},
        {"<y>t<x>", "<x>", "", "<y>t", "", "<x>"},
    };
    for (const diff_case& c : cases) {
        const text_diff d = diff_texts(c.a, c.b);
        EXPECT_EQ(d.head, c.head) << c.a << " | " << c.b;
        EXPECT_EQ(d.middle_a, c.middle_a) << c.a << " | " << c.b;
        EXPECT_EQ(d.middle_b, c.middle_b) << c.a << " | " << c.b;
        EXPECT_EQ(d.tail, c.tail) << c.a << " | " << c.b;
        // Whatever the split, the parts must rebuild both inputs. This catches text that is lost
        // or claimed twice, for instance if head and tail both took the one "<b>" of "<a><b>".
        EXPECT_EQ(d.head + d.middle_a + d.tail, c.a);
        EXPECT_EQ(d.head + d.middle_b + d.tail, c.b);
    }
}

// A marker needs the closer that matches its opener: "<a[b>" is one marker, while "[a>" stays
// text. In "a<b" the unclosed "<" starts a text segment of its own, so two text segments can stand
// side by side.
TEST(ChatAnalysisDiff, Segments) {
    using K = segment_kind;
    struct split_case {
        const char* text;
        std::vector<text_segment> segments;
    } cases[] = {
        {"x[TOOL_CALLS]y", {{K::TEXT, "x"}, {K::MARKER, "[TOOL_CALLS]"}, {K::TEXT, "y"}}},
        {"<a[b>", {{K::MARKER, "<a[b>"}}},
        {"[a>", {{K::TEXT, "[a>"}}},
        {"a<b", {{K::TEXT, "a"}, {K::TEXT, "<b"}}},
        {"", {}},
        {"<a><b>c", {{K::MARKER, "<a>"}, {K::MARKER, "<b>"}, {K::TEXT, "c"}}},
    };
    for (const split_case& c : cases) EXPECT_EQ(split_segments(c.text), c.segments) << c.text;

    // The white space between the markers is a segment of its own. drop_blank_segments() leaves it
    // out of its result, and s still holds it for the join.
    const std::vector<text_segment> s = split_segments("<a> \n<b>x");
    EXPECT_EQ(drop_blank_segments(s), (std::vector<text_segment>{{K::MARKER, "<a>"}, {K::MARKER, "<b>"}, {K::TEXT, "x"}}));
    // The join starts at the second segment, and ">>" goes once in front of the result, not
    // between segments.
    EXPECT_EQ(join_segments(s.begin() + 1, s.end(), ">>"), ">> \n<b>x");
}

TEST(ChatAnalysisDiff, TextHelpers) {
    // The variants are compared first: "<x>1" and "<x>2" share "<x>", and the text before it in
    // the first argument is returned. Variants that share nothing, or a prefix that the text
    // lacks, give an empty result.
    EXPECT_EQ(text_before_common_prefix("pre<x>post", "<x>1", "<x>2"), "pre");
    EXPECT_EQ(text_before_common_prefix("pre<x>post", "a<x>", "b<x>"), "");
    EXPECT_EQ(text_before_common_prefix("none here", "<x>1", "<x>2"), "");
    // The shared suffix "}" is searched from the end, since its first place would give "b}c".
    EXPECT_EQ(text_after_common_suffix("a}b}c", "1}", "2}"), "c");
    EXPECT_EQ(text_after_common_suffix("a}b}c", "}1", "}2"), "");

    EXPECT_EQ(count_occurrences("ababab", "ab"), 3u);
    // Matches do not overlap: the count goes on behind each hit, so "aaaa" holds two of "aa", not
    // three.
    EXPECT_EQ(count_occurrences("aaaa", "aa"), 2u);
    EXPECT_EQ(count_occurrences("abc", "x"), 0u);

    EXPECT_EQ(first_marker("text <a> and [b]"), "<a>");
    EXPECT_EQ(last_marker("text <a> and [b] tail"), "[b]");
    // The unclosed "<b" is no marker, so the search falls back to "<a>".
    EXPECT_EQ(last_marker("<a> x <b"), "<a>");
    EXPECT_EQ(first_marker("no markers"), "");
    EXPECT_EQ(last_marker("no markers <"), "");

    // The name counts when it is a key or a string value of an object; standing in a tag or in a
    // bare array is not enough.
    EXPECT_TRUE(is_quoted_json_name("{\"FN\": 1}", "FN"));
    EXPECT_TRUE(is_quoted_json_name("{\"name\":  \"FN\"}", "FN"));
    EXPECT_FALSE(is_quoted_json_name("<fn=FN>{\"a\": 1}", "FN"));
    EXPECT_FALSE(is_quoted_json_name("[\"FN\"]", "FN"));

    analyze_content c;
    c.mode = ALWAYS_WRAPPED;
    c.content_start = "<a>";
    // Wrapping needs both markers as well as the mode, so a start without an end is not enough.
    EXPECT_FALSE(c.is_wrapped());
    c.content_end = "</a>";
    EXPECT_TRUE(c.is_wrapped());
    c.mode = WRAPPED_WITH_REASONING;
    EXPECT_FALSE(c.is_wrapped());
}

TEST(ChatAnalysisDiff, ProbeRendering) {
    // The template writes each parameter at a place of its own, so a wrong one shows in the text.
    // It raises an error for more than one message, which the failing variant below relies on.
    common_chat_template t(
        "{% for m in messages %}[{{ m.role }}]{{ m.content }}{% endfor %}"
        "{% if tools %}T{% endif %}{% if add_generation_prompt %}>{% endif %}|{{ enable_thinking }}|{{ extra or '' }}"
        "{% if messages | length > 1 %}{{ raise_exception('too many') }}{% endif %}",
        "", "");
    template_params p;
    p.messages = common_json::array();
    p.messages.push_back(USER_MESSAGE());
    EXPECT_EQ(render_with_params(t, p), "[user]U_USER_MSG Hello END_U|True|");
    p.tools = PROBE_TOOLS();
    p.add_generation_prompt = true;
    p.enable_thinking = false;
    p.extra_context = common_json::object_of({{"extra", "E"}, {"enable_thinking", true}});
    EXPECT_EQ(render_with_params(t, p), "[user]U_USER_MSG Hello END_UT>|False|E");  // the flag wins over extra
    p.extra_context = common_json("not an object");
    // A bad extra context throws out of render_with_params(), unlike an error raised by the
    // template, which comes back as RENDER_ERROR() at the end of this test.
    EXPECT_ANY_THROW(render_with_params(t, p));
    p.extra_context.reset();

    // Equal renderings: the whole text is the head.
    for (const template_modifier& m : {template_modifier(), template_modifier([](template_params&) {})}) {
        const std::optional<variant_comparison> same = render_and_diff(t, p, m);
        ASSERT_TRUE(same.has_value());
        EXPECT_EQ(same->rendered_a, same->rendered_b);
        EXPECT_EQ(same->diff.head, same->rendered_a);
        EXPECT_TRUE(same->diff.tail.empty() && same->diff.middle_a.empty() && same->diff.middle_b.empty());
    }
    // Here p has thinking off, so the renderings end in "|False|" and "|True|". The suffix "e|" is
    // taken off first, which leaves "Fals" and "Tru".
    const std::optional<variant_comparison> off =
        render_and_diff(t, p, [](template_params& v) { v.enable_thinking = true; });
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(off->diff.middle_a, "Fals");  // the shared "e" went to the tail
    EXPECT_EQ(off->diff.middle_b, "Tru");

    // A variant that fails gives no comparison; the failure is logged at debug level only.
    commontest::log_capture log(5);
    // The second message makes only the variant raise, and one failed side is enough to return no
    // comparison.
    EXPECT_FALSE(render_and_diff(t, p, [](template_params& v) { v.messages.push_back(USER_MESSAGE()); }).has_value());
    EXPECT_TRUE(log.has("Template application failed: "));
    EXPECT_TRUE(log.has("too many"));
    template_params two = p;
    two.messages.push_back(USER_MESSAGE());
    EXPECT_EQ(render_with_params(t, two), RENDER_ERROR());
}

}  // namespace
