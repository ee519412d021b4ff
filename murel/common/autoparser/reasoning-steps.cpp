// Reasoning steps (does the template write reasoning, between which markers,
// and only in turns with tool calls?) and the user and assistant openers.
#include "autoparser/analysis.h"
#include "chat.h"

#include <cctype>

namespace autoparser {

static common_json user_alt() { return common_json::object_of({{"role", "user"}, {"content", USER_MSG_ALT()}}); }

// Puts the reasoning in a field of its own beside the content, which lets a probe see whether the
// template reads that field.
static common_json reasoning_turn(const common_json_value_holder& content) {
    common_json m = common_json::object();
    m["role"] = "assistant";
    m["content"] = content;
    m["reasoning_content"] = REASONING_MSG();
    return m;
}

static common_json messages_of(std::initializer_list<common_json> list) {
    common_json a = common_json::array();
    for (const common_json& m : list) a.push_back(m);
    return a;
}

// Leaves the tools and flags at their defaults; steps that need others set them on the result.
static template_params plain_params(const common_json& messages) {
    template_params p;
    p.messages = messages;
    return p;
}

static bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// marker space "pre", the reasoning text, space marker space "post".
static chat_peg_parse_result reasoning_between_markers(const std::string& text, bool with_rest) {
    return probe_parse(
        [&](common_chat_peg_builder& p) {
            // Whitespace next to the markers is captured with them, so the stored markers
            // reproduce the spacing of the template.
            common_peg_parser seq = p.tag("pre", p.marker() + p.space()) + p.literal(REASONING_MSG()) +
                                    p.tag("post", p.space() + p.marker() + p.space());
            return with_rest ? seq + p.rest() : seq;
        },
        text);
}

// Renders the same reply with and without reasoning_content. Any difference therefore comes from
// how the template treats that field.
void analyze_reasoning::compare_reasoning_presence() {
    const std::optional<variant_comparison> cmp = render_and_diff(
        *tmpl, plain_params(messages_of({USER_MESSAGE(), assistant_turn(ASSISTANT_MSG())})), [](template_params& p) {
            p.messages = messages_of({USER_MESSAGE(), reasoning_turn(ASSISTANT_MSG())});
        });
    if (!cmp) {
        analysis_log(ANALYSIS_COLOR_STEP, "%s: Template application failed, skipping reasoning detection\n",
                     "compare_reasoning_presence");
        return;
    }
    // The template ignores the reasoning field or drops it from this turn; the later checks may
    // still find reasoning.
    if (cmp->diff.middle_b.find(REASONING_MSG()) == std::string::npos) return;
    chat_peg_parse_result r = reasoning_between_markers(cmp->rendered_b, true);
    if (!r.success()) {
        // No marker stands directly before the reasoning, so only a closing one is looked for. The
        // "pre" tag is never set here, which leads to the branch that stores an end marker alone.
        r = probe_parse(
            [](common_chat_peg_builder& p) {
                return p.literal(REASONING_MSG()) + p.space() +
                       p.optional(p.tag("post", p.marker() + p.space()) + p.rest());
            },
            cmp->rendered_b);
    }
    const std::string pre = capture(r, "pre"), post = capture(r, "post");
    // Reasoning with no marker after it changes nothing, even if one stands before it, since its
    // end could not be recognised.
    if (!pre.empty() && !post.empty()) {
        mode = TAG_BASED;
        reasoning_start = pre;
        reasoning_end = post;
    } else if (!post.empty()) {
        mode = TAG_BASED;
        reasoning_end = post;
    }
}

// Compares the generation prompt with thinking off (A) and on (B). L and R are the parts found
// only in A and only in B, and which of them is blank tells whether the switch adds an opening
// marker or removes a closing one.
void analyze_reasoning::compare_thinking_enabled() {
    template_params base = plain_params(messages_of({USER_MESSAGE()}));
    base.add_generation_prompt = true;
    base.enable_thinking = false;
    const std::optional<variant_comparison> cmp =
        render_and_diff(*tmpl, base, [](template_params& p) { p.enable_thinking = true; });
    if (!cmp) {
        analysis_log(ANALYSIS_COLOR_STEP, "%s: Template application failed\n", "compare_thinking_enabled");
        return;
    }
    const std::string& A = cmp->rendered_a;
    const std::string& B = cmp->rendered_b;
    const std::string& L = cmp->diff.middle_a;
    const std::string& R = cmp->diff.middle_b;
    const std::string Lt = trim_whitespace(L), Rt = trim_whitespace(R);

    if (Lt.empty() && !R.empty()) {
        // Thinking on adds text at the very end of the prompt, so the model would continue inside
        // the reasoning block: that text is the opening marker.
        if (!Rt.empty() && ends_with(B, Rt) && reasoning_start.empty()) {
            reasoning_start = R;
            mode = TAG_BASED;
        }
    } else if (!Lt.empty() && Rt.empty()) {
        // Thinking off adds a closing marker at the end of the prompt. With A "<a><think></think>"
        // and B "<a><think>", L is "</think>" and the marker before it, "<think>", becomes the
        // start.
        if (ends_with(A, Lt) && reasoning_end.empty()) {
            const std::vector<text_segment> segs = drop_blank_segments(split_segments(A));
            if (segs.size() >= 2 && segs.back().text == Lt && segs[segs.size() - 2].kind == segment_kind::MARKER)
                reasoning_start = segs[segs.size() - 2].text;
            reasoning_end = L;
            mode = TAG_BASED;
        }
    } else if (!Lt.empty() && !Rt.empty()) {
        // What one prompt has after the other's ending: an opening and a closing marker.
        auto look = [&](const std::string& x, const std::string& y) {
            // The last 64 bytes, or the whole text if shorter, serve as the anchor, so the prompts
            // may differ earlier on and still be compared at their endings.
            const std::string last = x.size() > 64 ? x.substr(x.size() - 64) : x;
            const size_t at = y.rfind(last);
            if (at == std::string::npos || at + last.size() >= y.size()) return false;
            const std::string after = trim_whitespace(y.substr(at + last.size()));
            if (after.empty()) return false;
            const std::vector<text_segment> segs = drop_blank_segments(split_segments(after));
            // Exactly two markers are accepted, as in "<think></think>"; text between them or a
            // third marker rejects the match.
            if (segs.size() != 2 || segs[0].kind != segment_kind::MARKER || segs[1].kind != segment_kind::MARKER)
                return false;
            // Markers found by the presence check are kept; only the missing ones are filled in.
            if (reasoning_start.empty()) reasoning_start = segs[0].text;
            if (reasoning_end.empty()) reasoning_end = segs[1].text;
            mode = TAG_BASED;
            return true;
        };
        // Tries thinking off as the longer prompt first and swaps the roles only if that finds
        // nothing.
        if (!look(B, A)) look(A, B);
    }
    if (mode == NONE && reasoning_start.empty() && !reasoning_end.empty()) mode = TAG_BASED;
}

// Compares a plain reply with a tool-call turn, both carrying reasoning and both rendered with the
// tools offered, so the kind of turn is what differs.
void analyze_reasoning::compare_reasoning_scope() {
    template_params base = plain_params(messages_of({USER_MESSAGE(), reasoning_turn(ASSISTANT_MSG())}));
    base.tools = PROBE_TOOLS();
    const std::optional<variant_comparison> cmp = render_and_diff(*tmpl, base, [](template_params& p) {
        common_json args = common_json::object();
        args[ARG_FIRST()] = "VVVV";
        args[ARG_SECOND()] = "XXXX";
        common_json turn = reasoning_turn(common_json());
        common_json calls = common_json::array();
        calls.push_back(make_tool_call(FUN_FIRST(), args, CALL_ID_FIRST()));
        turn["tool_calls"] = calls;
        p.messages = messages_of({USER_MESSAGE(), turn});
    });
    if (!cmp) {
        analysis_log(ANALYSIS_COLOR_STEP, "%s: Template application failed\n", "compare_reasoning_scope");
        return;
    }
    // Reasoning must be missing from the plain reply and present with the tool call; any other
    // result keeps the mode found earlier.
    if (cmp->rendered_a.find(REASONING_MSG()) != std::string::npos ||
        cmp->rendered_b.find(REASONING_MSG()) == std::string::npos)
        return;
    mode = TOOLS_ONLY;
    analysis_log(ANALYSIS_COLOR_STEP, "%s: Detected TOOLS_ONLY reasoning mode\n", "compare_reasoning_scope");
    const chat_peg_parse_result r = reasoning_between_markers(cmp->rendered_b, false);
    if (r.success()) {
        reasoning_start = capture(r, "pre");
        reasoning_end = capture(r, "post");
        return;
    }
    const chat_peg_parse_result r2 = probe_parse(
        [](common_chat_peg_builder& p) {
            return p.literal(REASONING_MSG()) + p.space() + p.optional(p.tag("post", p.marker() + p.space()));
        },
        cmp->rendered_b);
    // Reached when no marker precedes the reasoning. The capture is empty if none follows it
    // either, and then an end marker found earlier is cleared.
    reasoning_end = capture(r2, "post");
}

// Adds a reply to a lone user message and takes what the added turn has before the reply's text.
// The reasoning markers must already be known, since they can stand between the opener and the
// reply.
std::string autoparser::detect_assistant_start_marker(const common_chat_template& t) const {
    const std::optional<variant_comparison> cmp =
        render_and_diff(t, plain_params(messages_of({USER_MESSAGE()})), [](template_params& p) {
            p.messages = messages_of({USER_MESSAGE(), assistant_turn(ASSISTANT_MSG())});
        });
    if (!cmp) {
        analysis_log(ANALYSIS_COLOR_STEP, "%s: Template application failed, skipping assistant start detection\n",
                     "detect_assistant_start_marker");
        return "";
    }
    const std::string& turn = cmp->diff.middle_b;
    const size_t at = turn.find(ASSISTANT_MSG());
    if (at == std::string::npos) {
        analysis_log(ANALYSIS_COLOR_STEP,
                     "%s: Did not find assistant message in assistant message block, skipping detection\n",
                     "detect_assistant_start_marker");
        return "";
    }
    std::string candidate = turn.substr(0, at);
    // Cuts at either marker, so a template with only a closing one is handled too. If the turn is
    // "<a><think></think>" followed by the reply, the candidate shrinks to "<a>".
    for (const std::string* m : {&reasoning.reasoning_start, &reasoning.reasoning_end}) {
        if (m->empty()) continue;
        const size_t cut = candidate.find(trim_whitespace(*m));
        if (cut != std::string::npos) candidate = candidate.substr(0, cut);
    }
    return trim_whitespace(candidate);
}

std::string autoparser::detect_user_start_marker(const common_chat_template& t) const {
    std::optional<variant_comparison> cmp = render_and_diff(
        t, plain_params(common_json::array()), [](template_params& p) { p.messages = messages_of({USER_MESSAGE()}); });
    if (!cmp) {
        analysis_log(ANALYSIS_COLOR_STEP,
                     "%s: Template application failed, unsupported empty messages? trying complex variant\n",
                     "detect_user_start_marker");
        // Templates that reject an empty conversation get a complete earlier exchange first. It
        // uses a different user text, so that the search for USER_MSG can find only the added
        // message.
        cmp = render_and_diff(
            t, plain_params(messages_of({user_alt(), assistant_turn(ASSISTANT_MSG())})), [](template_params& p) {
                p.messages = messages_of({user_alt(), assistant_turn(ASSISTANT_MSG()), USER_MESSAGE()});
            });
        if (!cmp) {
            analysis_log(ANALYSIS_COLOR_STEP, "%s: Template application failed for reserve variant, aborting\n",
                         "detect_user_start_marker");
            return "";
        }
    }
    std::string turn = cmp->diff.middle_b;
    if (turn.find(USER_MSG()) == std::string::npos) {
        analysis_log(ANALYSIS_COLOR_STEP, "%s: Did not find user message in user message block, aborting detection\n",
                     "detect_user_start_marker");
        return "";
    }
    // The difference may begin inside the earlier exchange; everything through its reply is cut so
    // that only text between the two turns remains.
    const size_t asst = turn.find(ASSISTANT_MSG());
    if (asst != std::string::npos) turn = turn.substr(asst + ASSISTANT_MSG().size());
    const std::string candidate = turn.substr(0, turn.find(USER_MSG()));

    std::string out;
    bool kept_marker = false;
    for (const text_segment& s : split_segments(candidate)) {
        if (!kept_marker && s.kind == segment_kind::MARKER) {
            std::string lower = s.text;
            // The cast matters because tolower is undefined for negative values, which bytes of
            // non-ASCII text can have where char is signed.
            for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
            // Skips closing markers only until a first marker has been kept. From
            // "<|im_end|>\n<|im_start|>user\n" this leaves "<|im_start|>user", while the second
            // marker of "<|start_header_id|>user<|end_header_id|>" stays despite containing "end".
            if ((lower.size() >= 3 && lower.find("end") != std::string::npos) ||
                (lower.size() >= 5 && lower.find("close") != std::string::npos))
                continue;  // closes the turn before
        }
        if (!kept_marker && s.kind == segment_kind::TEXT && trim_whitespace(s.text).empty()) continue;
        out += s.text;
        // Plain text does not set the flag, so a closing marker that follows it is still dropped.
        if (s.kind == segment_kind::MARKER) kept_marker = true;
    }
    return trim_whitespace(out);
}

}  // namespace autoparser
