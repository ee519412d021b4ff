// Which of the three tool-call formats a rendered call is written in, and the
// parts of the format the call text shows by itself.
#include "autoparser/analysis.h"
#include "chat.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace autoparser {

// Decides how a template writes tool calls and fills the format description from one rendered
// call. Quoting of the function and argument names selects the mode, after which either the JSON
// path reads field names and surrounding text from the parsed object, or the tagged path finds
// markers with probe parsers. With parallel calls, the JSON path then renders a second
// conversation to tell markers around each call from markers around the whole section, so it needs
// the section markers first.
static std::string without_first(const std::string& text, const std::string& marker) {
    if (marker.empty()) return text;
    const size_t at = text.find(marker);
    if (at == std::string::npos) return text;
    return text.substr(0, at) + text.substr(at + marker.size());
}

void analyze_tools::classify_tool_calls(const std::string& text, const std::string& fname, const std::string& aname,
                                        const analyze_reasoning& reasoning, bool parallel) {
    if (text.empty() || fname.empty() || aname.empty()) return;
    // The function name is tested first because a JSON call usually quotes the argument name as
    // well. {"name":"f"} selects JSON_NATIVE, while <f>{"first":1} quotes only the argument and
    // selects TAG_WITH_JSON.
    if (is_quoted_json_name(text, fname)) {
        format.mode = tool_mode::JSON_NATIVE;
    } else if (is_quoted_json_name(text, aname)) {
        format.mode = tool_mode::TAG_WITH_JSON;
    } else {
        format.mode = tool_mode::TAG_WITH_TAGGED;
    }
    // Reasoning markers may precede the call and would otherwise be taken for section or call
    // markers. Only the first occurrence of each is removed.
    const std::string w = without_first(without_first(text, reasoning.reasoning_start), reasoning.reasoning_end);
    if (format.mode == tool_mode::JSON_NATIVE) {
        analyze_json_native_calls(w, fname, aname);
        if (parallel) analyze_json_native_parallel_calls();
    } else {
        extract_tagged_call_markers(w, fname);
    }
    format.tool_section_end = trim_whitespace(format.tool_section_end);
    format.per_call_end = trim_whitespace(format.per_call_end);
}

void analyze_tools::analyze_json_native_calls(const std::string& text, const std::string& fname,
                                              const std::string& aname) {
    size_t a = text.find('{');
    if (a == std::string::npos) throw std::runtime_error("tool call text holds no JSON object: " + text);
    size_t b = text.rfind('}');
    // Without a "}" after the first "{", the range runs to the last character and the parse below
    // rejects it.
    if (b == std::string::npos || b < a) b = text.size() - 1;
    const std::string json_text = text.substr(a, b - a + 1);
    const common_json call = common_json::parse(json_text);  // invalid JSON ends the analysis

    // Assigns a field its role by its value, not its key: a long enough string with the probe id,
    // a string equal to the function name, or a value whose dump mentions the argument name. Only
    // for the remaining values does a key containing "id" count, as a generated id. Nested fields
    // get a dotted path, so "a" and "b" give "a.b".
    auto classify = [&](const std::string& prefix, const std::string& key, const common_json& value) {
        const std::string path = prefix.empty() ? key : prefix + "." + key;
        if (value.is_string() && value.get_string().size() >= 8 &&
            value.get_string().find("call0000") != std::string::npos) {
            format.id_field = path;
        } else if (value.is_string() && value.get_string() == fname) {
            format.name_field = path;
        } else if (value.dump().find(aname) == std::string::npos) {
            if (key.find("id") != std::string::npos) format.gen_id_field = path;
        } else {
            format.args_field = path;
        }
    };
    if (call.is_object()) {
        for (const common_json_item it : call) {
            const common_json& value = *it.value;
            // In the form {"f": {...}} the function name is itself the key. The continue keeps its
            // value from being classified as an arguments field.
            if (it.key == fname) {
                format.name_is_key = true;
                format.name_field.clear();
                format.args_field.clear();
                continue;
            }
            if (value.is_object() && value.dump().find(aname) == std::string::npos) {
                format.function_field = it.key;
                for (const common_json_item inner : value) classify(it.key, inner.key, *inner.value);
            }
            classify("", it.key, value);
        }
    }

    const chat_peg_parse_result arr = probe_parse(
        [&](common_chat_peg_builder& p) {
            return p.tag("pre", p.literal("[") + p.space()) + p.literal(json_text) +
                   p.tag("post", p.space() + p.literal("]"));
        },
        text);
    if (arr.success()) {
        format.calls_in_array = true;
        // Widens the range over the brackets so that they stay out of the section markers. In
        // <t>[{...}]</t> the object starts at 4 and "[" has length 1, so a becomes 3 and the
        // section start is "<t>".
        a -= std::min(a, capture(arr, "pre").size());
        b += capture(arr, "post").size();
    }

    std::vector<std::pair<size_t, std::string>> order;
    // Sorting pairs of position and name lists the fields in the order in which the call text
    // shows them.
    for (const std::string* f : {&format.name_field, &format.args_field, &format.id_field, &format.gen_id_field})
        if (!f->empty()) order.emplace_back(text.find(*f), *f);
    std::sort(order.begin(), order.end());
    for (const auto& o : order) format.parameter_order.push_back(o.second);

    format.tool_section_start = trim_leading_whitespace(text.substr(0, a));
    format.tool_section_end = trim_whitespace(b + 1 < text.size() ? text.substr(b + 1) : "");
    if (format.calls_in_array && format.tool_section_end == "]") format.tool_section_end.clear();
}

void analyze_tools::analyze_json_native_parallel_calls() {
    const common_json one = assistant_turn("", {TOOL_CALL_BOTH()});
    const common_json two = assistant_turn("", {TOOL_CALL_BOTH(), TOOL_CALL_SECOND_FUN()});
    const std::optional<variant_comparison> cmp = compare_tool_turns(*tmpl, one, two);
    if (!cmp) {
        analysis_log(ANALYSIS_COLOR_STEP, "%s: Template application failed\n", "analyze_json_native_parallel_calls");
        return;
    }
    // If the second call brings the start marker again, as in <c>{...}</c><c>{...}</c>, the
    // markers enclose each call and not the section, so they move to the per-call fields.
    if (!format.tool_section_start.empty() && cmp->diff.middle_b.find(format.tool_section_start) != std::string::npos) {
        format.per_call_start = format.tool_section_start;
        format.per_call_end = format.tool_section_end;
        format.tool_section_start.clear();
        format.tool_section_end.clear();
    }
}

void analyze_tools::extract_tagged_call_markers(const std::string& text, const std::string& fname) {
    const chat_peg_parse_result name = probe_parse(
        [&](common_chat_peg_builder& p) {
            // For <function=f> this captures "<function=" and ">" around the name. The negated
            // check rejects a name directly followed by another tag, as it is then not inside this
            // one.
            const common_peg_parser angle =
                p.tag("fun_pre", p.literal("<") + p.until_one_of({">", fname})) + p.literal(fname) +
                p.tag("fun_post", p.negate(p.space() + p.literal("<")) + p.until(">") + p.literal(">")) + p.space();
            // The negated check consumes nothing, so "fun_post" is empty here and the marker ends
            // with the name: [f(x) gives "[f".
            const common_peg_parser square =
                p.tag("fun_pre", p.literal("[") + p.until_one_of({"]", fname})) + p.literal(fname) +
                p.tag("fun_post",
                      p.negate(p.space() + p.literal("[") + p.until("]") + p.literal("]") + p.space()));
            return p.tag("fun_marker", p.choice({angle, square}));
        },
        text);
    // When no bracketed form matches, the bare name serves as the anchor for the probes below.
    const std::string m = name.success() ? capture(name, "fun_marker") : fname;

    const chat_peg_parse_result start = probe_parse(
        [&](common_chat_peg_builder& p) {
            // Two markers in a row before the name are read as section start and call start. If
            // that fails, the second attempt wants one marker directly before the name and takes
            // it as the section start.
            return p.tag("sec_start", p.marker() + p.space()) + p.tag("call_start", p.marker() + p.space()) +
                   p.tag("fun_pre", p.until(m)) + p.literal(m) + p.tag("rest", p.rest());
        },
        text);
    chat_peg_parse_result first, last;
    if (start.success()) {
        first = start;
        last = probe_parse(
            [](common_chat_peg_builder& p) {
                // Anchoring at the end makes the search settle on the last two markers. A rest
                // that closes with a single marker does not match, and both end markers stay
                // empty.
                return p.tag("call_end", p.marker() + p.space()) + p.tag("sec_end", p.marker() + p.space()) + p.end();
            },
            capture(start, "rest"));
        function.func_name_prefix = (name.success() ? capture(name, "fun_pre") : "") + function.func_name_prefix;
    } else {
        first = probe_parse(
            [&](common_chat_peg_builder& p) {
                return p.tag("sec_start", p.marker() + p.space()) + p.literal(m) + p.tag("rest", p.rest());
            },
            text);
        if (first.success()) {
            last = probe_parse(
                [](common_chat_peg_builder& p) { return p.tag("sec_end", p.marker() + p.space()) + p.end(); },
                capture(first, "rest"));
        }
    }
    // A probe that did not match yields empty text, so all four markers are overwritten in either
    // case.
    auto got = [](const chat_peg_parse_result& r, const char* tag) { return r.success() ? capture(r, tag) : ""; };
    format.per_call_start = got(first, "call_start");
    format.per_call_end = got(last, "call_end");
    format.tool_section_start = got(first, "sec_start");
    format.tool_section_end = got(last, "sec_end");
}

}  // namespace autoparser
