// The analysis driver: reasoning, content and tool-call phases, the turn
// openers, the tokens to preserve, the patches and the printout.
#include "autoparser/analysis.h"
#include "chat.h"

#include <algorithm>

namespace autoparser {

// Compares three conversations that share one user message: a plain reply, a tool call with empty
// content, and empty content with reasoning. The plain reply is the base in both comparisons, so
// middle_a is what the reply wrote and the other turn did not. If either probe fails to render,
// the mode and both content markers keep their defaults.
analyze_content::analyze_content(const common_chat_template& t, const analyze_reasoning& reasoning) {
    tmpl = &t;
    analysis_log(ANALYSIS_COLOR_STEP, "Phase 2: Content analysis\n");
    const common_json reply = assistant_turn(ASSISTANT_MSG());
    const common_json tool_turn = assistant_turn(
        "", {make_tool_call("test_func", common_json::object_of({{"arg1", "value1"}}), CALL_ID_FIRST())});
    common_json thinking_turn = assistant_turn("");
    thinking_turn["reasoning_content"] = REASONING_MSG();

    auto with_turn = [](const common_json& turn) {
        return [turn](template_params& p) {
            p.messages = common_json::array();
            p.messages.push_back(USER_MESSAGE());
            p.messages.push_back(turn);
        };
    };
    const template_params base = tool_probe_params(reply);
    const std::optional<variant_comparison> tools_cmp = render_and_diff(t, base, with_turn(tool_turn));
    const std::optional<variant_comparison> thinking_cmp = render_and_diff(t, base, with_turn(thinking_turn));
    if (!tools_cmp || !thinking_cmp) {
        analysis_log(ANALYSIS_COLOR_STEP, "%s: Template application failed\n", "analyze_content");
        return;
    }

    const std::string& thinking_text = thinking_cmp->diff.middle_a;
    bool plain = false;
    // This holds only when the tool-call comparison isolates the bare message, with nothing but
    // whitespace around it. Text beside the message means it may be wrapped, and the extraction
    // further down decides.
    if (trim_whitespace(tools_cmp->diff.middle_a) == ASSISTANT_MSG()) {
        plain = probe_parse_once(
                    [&](common_chat_peg_builder& p) {
                        return p.space() + p.literal(thinking_text) + p.space() + p.optional(p.marker()) +
                               p.space() + p.end();
                    },
                    thinking_text)
                    .success();
        // Second chance for templates that write a reasoning block in the plain reply too: the
        // message directly after the closing reasoning marker still counts as unwrapped.
        if (!plain && reasoning.mode != NONE && !reasoning.reasoning_end.empty()) {
            plain = probe_parse(
                        [&](common_chat_peg_builder& p) {
                            return p.literal(reasoning.reasoning_end) + p.space() + p.literal(ASSISTANT_MSG());
                        },
                        thinking_text)
                        .success();
        }
    }
    if (!plain) {
        std::string s = thinking_text;
        // Drops everything through the closing reasoning marker so that it is not taken for a
        // content wrapper. With the message written as M, "<think></think><r>M</r>" becomes
        // "<r>M</r>", which gives "<r>" as the start and "</r>" as the end.
        if (!reasoning.reasoning_end.empty()) {
            const size_t at = s.find(reasoning.reasoning_end);
            if (at != std::string::npos) s = s.substr(at + reasoning.reasoning_end.size());
        }
        // Whichever text is longer is searched; on a tie the tool-call comparison wins.
        if (s.size() <= tools_cmp->diff.middle_a.size()) s = tools_cmp->diff.middle_a;
        const chat_peg_parse_result r = probe_parse(
            [](common_chat_peg_builder& p) {
                return p.tag("pre", p.marker() + p.space()) + p.literal(ASSISTANT_MSG()) + p.space() +
                       p.tag("post", p.marker() + p.space()) + p.rest();
            },
            s);
        content_start = capture(r, "pre");
        content_end = capture(r, "post");
    }
    // One marker is enough. When the parse failed, both captures are empty and the mode stays at
    // its default.
    if (!content_start.empty() || !content_end.empty()) mode = ALWAYS_WRAPPED;
}

// The steps depend on order. analyze_tool_calls settles format.mode first, because the mode
// decides which later steps run at all. From the record only the capabilities are read here, so
// they must be filled in before this constructor is called.
analyze_tools::analyze_tools(const common_chat_template& t, const autoparser& record,
                             const analyze_reasoning& reasoning) {
    tmpl = &t;
    analysis_log(ANALYSIS_COLOR_STEP, "Phase 3: Tool call analysis\n");
    analyze_tool_calls(reasoning, record.caps.supports_parallel_tool_calls);
    if (format.mode == tool_mode::NONE || format.mode == tool_mode::JSON_NATIVE) return;
    if (record.caps.supports_parallel_tool_calls) check_per_call_markers();
    analysis_log(ANALYSIS_COLOR_STEP, "Phase 3a: Function call analysis\n");
    extract_function_markers();
    analysis_log(ANALYSIS_COLOR_STEP, "Phase 3b: Argument analysis\n");
    // Only this mode runs the searches for argument name and value markers; the separator and the
    // outer argument markers are looked for in either case.
    if (format.mode == tool_mode::TAG_WITH_TAGGED) {
        extract_argument_name_markers();
        extract_argument_value_markers();
    }
    extract_argument_separator();
    extract_args_markers();
    analysis_log(ANALYSIS_COLOR_STEP, "Phase 3c: Call id analysis\n");
    extract_call_id_markers();
}

void autoparser::analyze_template(const common_chat_template& t) {
    // Every probe render and probe parse below spends this one budget, so a
    // hostile template ends the analysis with an error in bounded time.
    analysis_budget budget;
    // Declared after the budget, so it is destroyed first and the thread's pointer never outlives
    // the object it points to, even when a probe throws.
    analysis_budget_scope scope(budget);

    caps = t.get_caps();

    analysis_log(ANALYSIS_COLOR_BANNER, "=== Starting differential analysis ===\n");
    analysis_log(ANALYSIS_COLOR_STEP, "Phase 1: Reasoning analysis\n");
    analyze_reasoning r;
    r.tmpl = &t;
    // The presence check runs first because the thinking check mostly fills in only markers that
    // are still empty. The scope check comes last since it may replace both the mode and the
    // markers, and it needs tool calls to compare.
    r.compare_reasoning_presence();
    r.compare_thinking_enabled();
    if (caps.supports_tool_calls) r.compare_reasoning_scope();
    reasoning.tmpl = r.tmpl;
    reasoning.mode = r.mode;
    reasoning.reasoning_start = r.reasoning_start;
    reasoning.reasoning_end = r.reasoning_end;

    // Needs the finished reasoning result, whose end marker is used to separate reasoning from
    // content.
    const analyze_content c(t, reasoning);
    content.tmpl = c.tmpl;
    content.mode = c.mode;
    content.content_start = c.content_start;
    content.content_end = c.content_end;

    tools = caps.supports_tool_calls ? analyze_tools(t, *this, reasoning) : analyze_tools();

    // Reads the reasoning markers stored above to cut them off the opener, so it cannot move ahead
    // of that phase.
    assistant_msg_start = detect_assistant_start_marker(t);
    user_msg_start = detect_user_start_marker(t);

    const tool_format& f = tools.format;
    const function_format& fn = tools.function;
    const argument_format& ar = tools.arguments;
    for (const std::string* m : std::initializer_list<const std::string*>{
             &reasoning.reasoning_start, &reasoning.reasoning_end, &content.content_start, &content.content_end,
          &f.tool_section_start, &f.tool_section_end, &f.per_call_start, &f.per_call_end, &fn.func_name_prefix,
          &fn.func_name_suffix, &fn.func_args_separator, &fn.func_close, &ar.args_start, &ar.args_end,
          &ar.arg_name_prefix, &ar.arg_name_suffix, &ar.arg_separator, &ar.arg_value_prefix, &ar.arg_value_suffix,
          &tools.call_id_prefix, &tools.call_id_suffix}) {
        // Tokens are stored trimmed and without repeats, so "<think>\n" is listed as "<think>",
        // and a marker that serves two roles appears once.
        const std::string token = trim_whitespace(*m);
        if (!token.empty() && std::find(preserved_tokens.begin(), preserved_tokens.end(), token) == preserved_tokens.end())
            preserved_tokens.push_back(token);
    }

    // Patches run after detection and token collection because they overwrite detected values, and
    // some empty preserved_tokens to build their own list. Markers set by a patch are not
    // collected afterwards, so a patch has to append the tokens it needs.
    for (const template_patch& patch : template_patches()) patch(t, *this);

    log_description(*this);
    analysis_log(ANALYSIS_COLOR_BANNER, "=== Differential analysis complete ===\n");
    // Set last, so an analysis stopped by an exception does not mark the record as analyzed.
    analyzed = true;
}

}  // namespace autoparser
