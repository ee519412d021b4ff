// Tool-call steps: the call text, per-call against section markers, the
// markers around the function name, and where the call id stands.
#include "autoparser/analysis.h"
#include "chat.h"

namespace autoparser {

// Renders a turn with plain content and a turn with one tool call; middle_b holds what the
// template writes only for the call. A failed render or an empty difference returns with the
// format unchanged.
void analyze_tools::analyze_tool_calls(const analyze_reasoning& reasoning, bool parallel) {
    const std::optional<variant_comparison> cmp =
        compare_tool_turns(*tmpl, assistant_turn(ASSISTANT_MSG()), assistant_turn("", {TOOL_CALL_BOTH()}));
    if (!cmp) {
        analysis_log(ANALYSIS_COLOR_STEP, "%s: Template application failed\n", "analyze_tool_calls");
        return;
    }
    const std::string& call_text = cmp->diff.middle_b;
    if (call_text.empty()) return;
    classify_tool_calls(call_text, FUN_FIRST(), ARG_FIRST(), reasoning, parallel);
}

// Tells markers of a single call from markers of the whole group by rendering one call, then two.
// Text that repeats with the second call belongs to the call. The section and per-call fields must
// be filled in beforehand, and extract_function_markers reads what is left in them.
void analyze_tools::check_per_call_markers() {
    const std::optional<variant_comparison> cmp = compare_tool_turns(
        *tmpl, assistant_turn("", {TOOL_CALL_BOTH()}), assistant_turn("", {TOOL_CALL_BOTH(), TOOL_CALL_SECOND_FUN()}));
    if (!cmp) {
        analysis_log(ANALYSIS_COLOR_STEP, "%s: Generating double tool call comparison failed\n",
                     "check_per_call_markers");
        return;
    }
    const std::string second = trim_leading_whitespace(diff_texts(cmp->diff.tail, cmp->diff.middle_b).middle_b);
    // The added call opens with the section start, so that marker is written per call: with [CALL]
    // as the start and [CALL]SSS_SECOND_FUN_S added, find gives 0 and both markers move. The empty
    // test is needed because find of an empty string also gives 0.
    if (!format.tool_section_start.empty() && second.find(format.tool_section_start) == 0) {
        format.per_call_start = format.tool_section_start;
        format.per_call_end = format.tool_section_end;
        format.tool_section_start.clear();
        format.tool_section_end.clear();
    }
    // A start may repeat while its end is written once, so a marker moved just above is checked
    // too. Counts of 1 and 2 keep the per-call end; 1 and 1 make it the section end.
    if (!format.per_call_end.empty()) {
        const size_t in_a = count_occurrences(cmp->rendered_a, format.per_call_end);
        const size_t in_b = count_occurrences(cmp->rendered_b, format.per_call_end);
        // Without in_a >= 1 a marker absent from both renders would pass as 0 == 0, and the
        // position taken below would be npos.
        if (in_a >= 1 && in_a == in_b) {
            // A section end found after it still follows it: the group closes
            // with both, as the template writes them.
            std::string end = format.per_call_end;
            const size_t at = cmp->rendered_a.find(format.per_call_end);
            if (!format.tool_section_end.empty()) {
                const size_t sec = cmp->rendered_a.find(format.tool_section_end, at + format.per_call_end.size());
                const size_t gap = at + format.per_call_end.size();
                // Only whitespace may separate the two ends. With at 100 and a per-call end of 7
                // characters, gap is 107; a section end of 8 characters at 108 makes end 108 + 8 -
                // 100 = 16 characters long.
                if (sec != std::string::npos && trim_whitespace(cmp->rendered_a.substr(gap, sec - gap)).empty())
                    end = cmp->rendered_a.substr(at, sec + format.tool_section_end.size() - at);
            }
            format.tool_section_end = end;
            format.per_call_end.clear();
        }
    }
}

// Renders the same arguments under two function names and reads the text around the name: the
// prefix from head and middle, the suffix from middle and tail. The mode and the section and
// per-call markers steer the search, so they must be settled first.
void analyze_tools::extract_function_markers() {
    const std::optional<variant_comparison> cmp =
        compare_tool_turns(*tmpl, assistant_turn("", {TOOL_CALL_BOTH()}), assistant_turn("", {TOOL_CALL_SECOND_FUN()}));
    if (!cmp) {
        analysis_log(ANALYSIS_COLOR_STEP, "%s: Template application failed\n", "extract_function_markers");
        return;
    }
    const text_diff& d = cmp->diff;
    if (d.middle_a.find(FUN_FIRST()) == std::string::npos || d.middle_b.find(FUN_SECOND()) == std::string::npos) return;

    const std::string& opening = !format.per_call_start.empty() ? format.per_call_start : format.tool_section_start;
    if (!opening.empty()) {
        const size_t at = d.head.rfind(opening);
        if (at != std::string::npos) function.func_name_prefix = d.head.substr(at + opening.size());
    }

    const chat_peg_parse_result name = probe_parse_once(
        [](common_chat_peg_builder& p) {
            return p.tag("pre", p.until(FUN_FIRST())) + p.literal(FUN_FIRST()) +
                   p.tag("post", p.zero_or_more(non_marker_char(p)));
        },
        d.middle_a);
    if (name.success()) {
        // Appended to the part taken from the head. With an id ahead of the name, call00001 and
        // call00002 share call0000, which can land in the head while the middle starts with 1;
        // joining them restores the id that extract_call_id_markers searches for.
        function.func_name_prefix += capture(name, "pre");
        function.func_name_suffix = capture(name, "post");
    }

    if (format.mode == tool_mode::TAG_WITH_JSON) {
        const chat_peg_parse_result ext = probe_parse_once(
            [](common_chat_peg_builder& p) {
                const common_peg_parser not_json_start =
                    p.negate(p.literal("{")) + p.negate(p.literal("[")) + p.any();
                // Takes what stands between the name and the JSON arguments. The marker is tried
                // first, so one that itself starts with a bracket is taken whole, while a bare {
                // or [ ends the loop.
                return p.tag("ext", p.zero_or_more(p.choice({p.marker(), not_json_start}))) +
                       p.zero_or_more(non_marker_char(p)) + p.marker();
            },
            d.tail);
        if (ext.success()) function.func_name_suffix += capture(ext, "ext");
    } else {
        const chat_peg_parse_result ext = probe_parse_once(
            [](common_chat_peg_builder& p) { return p.tag("ext", p.zero_or_more(non_marker_char(p))); }, d.tail);
        if (ext.success()) {
            const std::string e = capture(ext, "ext");
            function.func_name_suffix += e;
            // The separator runs up to the first marker directly followed by an argument name.
            // With [ARGS] and [KEY] as markers, [ARGS][KEY]AA_ARG_FST_AA gives [ARGS], because a
            // marker and not a name follows it.
            const chat_peg_parse_result sep = probe_parse_once(
                [](common_chat_peg_builder& p) {
                    const common_peg_parser opener =
                        p.marker() + p.space() + p.choice({p.literal(ARG_FIRST()), p.literal(ARG_SECOND())});
                    return p.tag("sep", p.zero_or_more(p.negate(opener) + p.any())) + opener;
                },
                d.tail.substr(e.size()));
            if (sep.success()) function.func_args_separator = trim_whitespace(capture(sep, "sep"));
        }
    }

    const std::string& end_marker = !format.per_call_end.empty() ? format.per_call_end : format.tool_section_end;
    std::string closing;
    if (!end_marker.empty()) {
        closing = d.tail.substr(0, d.tail.find(end_marker));
    } else {
        const std::optional<variant_comparison> back =
            compare_tool_turns(*tmpl, assistant_turn("", {TOOL_CALL_BOTH()}), assistant_turn(ASSISTANT_MSG()));
        if (back) {
            const size_t at = back->diff.middle_a.find("YYYY");
            if (at != std::string::npos) closing = back->diff.middle_a.substr(at + 4);
        }
    }

    if (!closing.empty()) {
        if (format.mode == tool_mode::TAG_WITH_TAGGED) {
            const chat_peg_parse_result close = probe_parse_once(
                [](common_chat_peg_builder& p) {
                    // The marker right after YYYY closes the last argument value, so it is skipped
                    // and the rest closes the function: YYYY[/ARG][/FN] gives [/FN].
                    return p.until("YYYY") + p.literal("YYYY") + p.space() + p.marker() + p.space() +
                           p.tag("close", p.rest());
                },
                closing);
            if (close.success()) function.func_close = capture(close, "close");
        } else if (format.mode == tool_mode::TAG_WITH_JSON) {
            const chat_peg_parse_result close = probe_parse_once(
                [](common_chat_peg_builder& p) {
                    return p.until("YYYY") + p.literal("YYYY") + p.tag("post_val", p.rest());
                },
                closing);
            const std::string post = close.success() ? capture(close, "post_val") : "";
            if (!post.empty()) {
                // The JSON closers follow the value, so the closing text of the function starts
                // past the last } or ]. For "}}END that is END; a text that ends with the closer
                // leaves func_close alone.
                const size_t at = post.find_last_of("}]");
                if (at != std::string::npos && at + 1 < post.size())
                    function.func_close = trim_leading_whitespace(post.substr(at + 1));
            }
        }
    }
    function.func_close = trim_leading_whitespace(function.func_close);
}

// Renders one call twice with only the id changed, so whatever differs is the id; equal renders
// mean the template does not print it. The last part takes id text out of the name markers and
// drops markers the arguments already hold, so it has to run after extract_function_markers and
// once the argument markers are known.
void analyze_tools::extract_call_id_markers() {
    const std::optional<variant_comparison> cmp = compare_tool_turns(*tmpl, assistant_turn("", {TOOL_CALL_BOTH()}),
                                                                     assistant_turn("", {TOOL_CALL_BOTH_ALT_ID()}));
    if (!cmp) {
        analysis_log(ANALYSIS_COLOR_STEP, "%s: Template application failed for call_id detection\n",
                     "extract_call_id_markers");
        return;
    }
    const text_diff& d = cmp->diff;
    if (d.middle_a.empty() && d.middle_b.empty()) return;

    // call00001 and call99999 agree on 4 characters, so stem is call, the part of the id that can
    // stand in the head.
    size_t n = 0;
    while (n < CALL_ID_FIRST().size() && n < CALL_ID_ALT().size() && CALL_ID_FIRST()[n] == CALL_ID_ALT()[n]) n++;
    const std::string stem = CALL_ID_FIRST().substr(0, n);
    const size_t o = d.head.rfind(FUN_FIRST());
    const size_t t = d.tail.find(FUN_FIRST());

    if (o == std::string::npos && t != std::string::npos) {
        call_id_pos = call_id_position::PRE_FUNC_NAME;
        call_id_prefix = last_marker(d.head);
        call_id_suffix = first_marker(d.tail.substr(0, t));
    } else if (o != std::string::npos && t == std::string::npos) {
        // A { between name and id means the arguments have begun, so the id comes after them. With
        // none there but one in the tail, the id stands between: head FFF_FIRST_FUN_F[ID]call and
        // tail [ARGS]{ give prefix [ID] and suffix [ARGS].
        const size_t s = d.head.find('{', o);
        if (s == std::string::npos && !d.tail.empty() && d.tail.find('{') != std::string::npos) {
            call_id_pos = call_id_position::BETWEEN_FUNC_AND_ARGS;
            const std::string name_rest = d.head.substr(o + FUN_FIRST().size());
            const chat_peg_parse_result pre = probe_parse(
                [&](common_chat_peg_builder& p) {
                    return p.tag("prefix", p.marker()) +
                           p.zero_or_more(p.negate(p.choice({p.marker(), p.literal(stem)})) + p.any()) +
                           p.literal(stem);
                },
                name_rest);
            call_id_prefix = pre.success() ? capture(pre, "prefix") : last_marker(name_rest);
            const chat_peg_parse_result suf = probe_parse(
                [](common_chat_peg_builder& p) {
                    return p.zero_or_more(p.negate(p.choice({p.marker(), p.literal("{")})) + p.any()) +
                           p.tag("suffix", p.marker());
                },
                d.tail);
            if (suf.success()) call_id_suffix = capture(suf, "suffix");
        } else if (s != std::string::npos) {
            call_id_pos = call_id_position::POST_ARGS;
            const std::string args = d.head.substr(s);
            const size_t close = args.rfind('}');
            if (close != std::string::npos) call_id_prefix = last_marker(args.substr(close + 1));
            call_id_suffix = first_marker(d.tail);
        }
    }

    // The function step compares calls that differ in their ids too, so it
    // may take id text into the name markers: the id with its markers before
    // the name, the marker after the id (id between name and arguments) or
    // the JSON arguments up to the id (id after them). None belongs to the name.
    std::string& name_prefix = function.func_name_prefix;
    // In the prefix [ID]call00001[/ID]fn: the id is at 4 and the id suffix [/ID] at 13; cutting at
    // 13 + 5 leaves fn: as the prefix.
    if (call_id_pos == call_id_position::PRE_FUNC_NAME && !call_id_suffix.empty()) {
        const size_t id = name_prefix.find(CALL_ID_FIRST());
        const size_t close = id == std::string::npos ? id : name_prefix.find(call_id_suffix, id);
        if (close != std::string::npos) name_prefix = name_prefix.substr(close + call_id_suffix.size());
    }
    std::string& name_suffix = function.func_name_suffix;
    if (call_id_pos == call_id_position::BETWEEN_FUNC_AND_ARGS && !call_id_suffix.empty() &&
        name_suffix.size() > call_id_suffix.size() &&
        name_suffix.compare(name_suffix.size() - call_id_suffix.size(), call_id_suffix.size(), call_id_suffix) == 0)
        name_suffix.resize(name_suffix.size() - call_id_suffix.size());
    if (call_id_pos == call_id_position::POST_ARGS && format.mode == tool_mode::TAG_WITH_JSON)
        name_suffix = name_suffix.substr(0, name_suffix.find('{'));

    // An id next to the arguments can touch their marker, as [ARGS] in the example above. The
    // marker stays with the arguments and is dropped here, so that it is not recorded twice.
    if (call_id_prefix == arguments.args_end) call_id_prefix.clear();
    if (call_id_suffix == arguments.args_start) call_id_suffix.clear();
    // The compare is a starts-with test, which an empty suffix would pass for any per-call end.
    // The empty check therefore has to see the suffix after the clearing just above.
    if (call_id_pos != call_id_position::NONE && !call_id_suffix.empty() &&
        format.per_call_end.compare(0, call_id_suffix.size(), call_id_suffix) == 0)
        format.per_call_end.clear();
}

}  // namespace autoparser
