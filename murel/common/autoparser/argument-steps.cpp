// Argument steps: the markers around argument names and values, the text
// between two arguments and the markers around the whole argument block.
#include "autoparser/analysis.h"
#include "chat.h"

namespace autoparser {

// Learns what a chat template writes around tool-call arguments by rendering pairs of probe
// conversations that differ in one detail and reading the shared head, the shared tail and the two
// differing middles. The results go into the arguments member, and a pair that fails to render is
// logged and leaves the fields of its step unchanged. The order of the steps matters: the value
// step searches for the name suffix that the name step found, and the value and block steps cut
// their text at the function and format markers, so those must be set beforehand.
static common_json call_turn(const common_json& call) { return assistant_turn("", {call}); }

// The last marker of a text together with everything after it.
static chat_peg_parse_result last_marker_onwards(const std::string& text, const char* tag) {
    // The negated check stops the skipping at the first position where a single marker and then
    // plain text reach the end, which is the last marker. Text without a marker makes the parse
    // fail, so callers need a fallback.
    return probe_parse_once(
        [&](common_chat_peg_builder& p) {
            const common_peg_parser tail_check = p.marker() + p.zero_or_more(non_marker_char(p)) + p.end();
            return p.zero_or_more(p.negate(tail_check) + p.any()) + p.tag(tag, tail_check);
        },
        text);
}

void analyze_tools::extract_argument_name_markers() {
    const std::optional<variant_comparison> cmp =
        compare_tool_turns(*tmpl, call_turn(TOOL_CALL_FIRST_ARG()), call_turn(TOOL_CALL_SECOND_ARG()));
    if (!cmp) {
        analysis_log(ANALYSIS_COLOR_STEP, "%s: Template application failed\n", "extract_argument_name_markers");
        return;
    }
    const text_diff& d = cmp->diff;
    if (d.middle_a.empty() || d.middle_b.empty()) return;

    // Splits one middle at the argument name: "pre" is the text before it, "suffix" the text after
    // it up to a quote or the first letter of the probe value. A middle <p=first>XXXX gives "<p="
    // and ">".
    auto around = [](const std::string& text, const std::string& name, const char* value_letter) {
        return probe_parse(
            [&](common_chat_peg_builder& p) {
                return p.tag("pre", p.until(name)) + p.literal(name) +
                       p.tag("suffix", p.until_one_of({"\"", value_letter}));
            },
            text);
    };
    const chat_peg_parse_result a = around(d.middle_a, ARG_FIRST(), "X");
    const chat_peg_parse_result b = around(d.middle_b, ARG_SECOND(), "Y");
    // Both renderings must agree, since text that changes with the argument is not a fixed marker.
    // An empty prefix means the name opens the middle, which the next case handles.
    if (a.success() && b.success() && !capture(a, "pre").empty() && capture(a, "pre") == capture(b, "pre") &&
        capture(a, "suffix") == capture(b, "suffix")) {
        arguments.arg_name_prefix = capture(a, "pre");
        arguments.arg_name_suffix = capture(a, "suffix");
        return;
    }
    // Here the differing parts begin with the names themselves, so the prefix has to come from the
    // shared head before them.
    if (d.middle_a.compare(0, ARG_FIRST().size(), ARG_FIRST()) == 0 &&
        d.middle_b.compare(0, ARG_SECOND().size(), ARG_SECOND()) == 0) {
        const chat_peg_parse_result pre = last_marker_onwards(d.head, "name_prefix");
        arguments.arg_name_prefix = pre.success() ? capture(pre, "name_prefix") : d.head;
        // The tail is appended because the marker after the name may be common to both renderings
        // and so lie outside the middle.
        const std::string name_rest = d.middle_a.substr(ARG_FIRST().size()) + d.tail;
        const chat_peg_parse_result suf = probe_parse(
            [](common_chat_peg_builder& p) {
                return p.tag("suffix", p.zero_or_more(non_marker_char(p)) + p.marker() + p.space());
            },
            name_rest);
        if (suf.success()) arguments.arg_name_suffix = capture(suf, "suffix");
    }
}

void analyze_tools::extract_argument_value_markers() {
    const std::optional<variant_comparison> cmp =
        compare_tool_turns(*tmpl, call_turn(TOOL_CALL_FIRST_ARG()), call_turn(TOOL_CALL_FIRST_ARG_Y()));
    if (!cmp) {
        analysis_log(ANALYSIS_COLOR_STEP, "%s: Template application failed\n", "extract_argument_value_markers");
        return;
    }
    const text_diff& d = cmp->diff;
    // Unless the middles are exactly the two probe values, the head and tail do not border on the
    // value and cannot be read as its markers.
    if (d.middle_a != "XXXX" || d.middle_b != "YYYY") return;

    const std::string key = ARG_FIRST() + arguments.arg_name_suffix;
    // The last occurrence counts, because the head may contain the same text earlier. If there is
    // none, the whole head is searched for the prefix.
    const size_t at = d.head.rfind(key);
    const std::string prefix_text = at == std::string::npos ? d.head : d.head.substr(at + key.size());
    if (!prefix_text.empty()) {
        const chat_peg_parse_result r = last_marker_onwards(prefix_text, "val_prefix");
        arguments.arg_value_prefix = r.success() ? capture(r, "val_prefix") : prefix_text;
    }

    std::string suffix_text = d.tail;
    // The tail runs on to the end of the conversation, so it is cut at the nearest known closing
    // marker: that of the function, else of the call, else of the section. A marker that is not
    // found leaves the tail whole.
    if (!function.func_close.empty()) {
        suffix_text = suffix_text.substr(0, suffix_text.find(function.func_close));
    } else {
        const std::string& end_marker = !format.per_call_end.empty() ? format.per_call_end : format.tool_section_end;
        if (!end_marker.empty()) suffix_text = suffix_text.substr(0, suffix_text.find(end_marker));
    }
    // A suffix of white space alone is dropped, but any other is stored untrimmed.
    if (!trim_whitespace(suffix_text).empty()) arguments.arg_value_suffix = suffix_text;
}

void analyze_tools::extract_argument_separator() {
    const std::optional<variant_comparison> cmp =
        compare_tool_turns(*tmpl, call_turn(TOOL_CALL_FIRST_ARG()), call_turn(TOOL_CALL_BOTH()));
    if (!cmp) {
        analysis_log(ANALYSIS_COLOR_STEP, "%s: Template application failed\n", "extract_argument_separator");
        return;
    }
    // The two probe names share no leading byte, so this stays empty; reply
    // parsers accept arguments with or without a separator between them.
    if (!cmp->diff.middle_b.empty())
        arguments.arg_separator = text_before_common_prefix(cmp->diff.middle_b, ARG_FIRST(), ARG_SECOND());
}

void analyze_tools::extract_args_markers() {
    const std::optional<variant_comparison> cmp =
        compare_tool_turns(*tmpl, call_turn(TOOL_CALL_NO_ARGS()), call_turn(TOOL_CALL_FIRST_ARG()));
    if (!cmp) {
        analysis_log(ANALYSIS_COLOR_STEP, "%s: Template application failed\n", "extract_args_markers");
        return;
    }
    // Only JSON-native calls carry markers around a separate argument block;
    // in the tagged modes the function markers already enclose the arguments.
    if (format.mode != tool_mode::JSON_NATIVE) return;
    const text_diff& d = cmp->diff;
    const std::string& start = !format.tool_section_start.empty() ? format.tool_section_start : format.per_call_start;
    const std::string& end = !format.tool_section_end.empty() ? format.tool_section_end : format.per_call_end;
    std::string opening = d.head;
    if (!start.empty()) {
        // Takes the last start marker, so that earlier text of the conversation does not become
        // part of the opening.
        const size_t at = d.head.rfind(start);
        if (at != std::string::npos) opening = d.head.substr(at + start.size());
    }
    std::string closing = d.tail;
    if (!end.empty()) closing = d.tail.substr(0, d.tail.find(end));
    // "{}" and {"first": share only "{", so the candidate is what precedes the brace; the end
    // candidate is likewise what follows the shared "}".
    std::string start_candidate = text_before_common_prefix(opening, "{}", "{\"first\":");
    const std::string end_candidate = text_after_common_suffix(closing, "{}", "\"XXXX\"}");
    if (start_candidate.empty() && end_candidate.empty()) return;
    // The function name and call id belong to the probe call, so everything through them is cut
    // off. An id that stands before the name already goes with the first cut.
    size_t at = start_candidate.find(FUN_FIRST());
    if (at != std::string::npos) start_candidate = start_candidate.substr(at + FUN_FIRST().size());
    at = start_candidate.find(CALL_ID_FIRST());
    if (at != std::string::npos) start_candidate = start_candidate.substr(at + CALL_ID_FIRST().size());
    arguments.args_start = start_candidate;
    arguments.args_end = end_candidate;
}

}  // namespace autoparser
