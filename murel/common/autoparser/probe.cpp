// Probe renderings, their marker-aware difference, the probe-parser runner
// and the budget that bounds one analysis.
#include "autoparser/analysis.h"
#include "chat.h"
#include "common-log.h"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>

namespace autoparser {

// ---- the bound on one analysis ---------------------------------------------------

analysis_budget::analysis_budget(int64_t max_steps, size_t max_text, int64_t max_parse_work)
    : render(std::make_shared<jinja::render_budget>()), parse_work_left(max_parse_work) {
    // The limits sit in a shared object that is handed to every render of one analysis, so they
    // bound the renders together and not each one alone. Parse work is counted separately, in
    // parse_work_left.
    render->max_steps = max_steps;
    render->max_text = max_text;
}

// One pointer per thread, so analyses on different threads do not spend each other's budget. It is
// null while no scope is active.
static thread_local analysis_budget* g_current_budget = nullptr;

// Keeps the previous pointer so that scopes can nest. The budget is not copied and must outlive
// the scope.
analysis_budget_scope::analysis_budget_scope(analysis_budget& budget) : saved_(g_current_budget) {
    g_current_budget = &budget;
}

analysis_budget_scope::~analysis_budget_scope() { g_current_budget = saved_; }

analysis_budget* current_analysis_budget() { return g_current_budget; }

// ---- log lines ------------------------------------------------------------------

void analysis_log(int color, const char* fmt, ...) {
    // Leaves before any formatting, so the log calls cost little at lower verbosity.
    if (common_log_get_verbosity() < 5) return;
    va_list args;
    va_start(args, fmt);
    char buf[1024];
    std::string text;
    va_list copy;
    // The first vsnprintf uses up the argument list it is given. It gets the copy, so that args is
    // still unread if a second pass is needed.
    va_copy(copy, args);
    const int n = vsnprintf(buf, sizeof(buf), fmt, copy);
    va_end(copy);
    // vsnprintf returns the length without the terminating zero, so 1023 characters still fit in
    // the buffer and 1024 do not. A negative result means a formatting error and leaves the text
    // empty.
    if (n >= 0 && size_t(n) < sizeof(buf)) {
        text.assign(buf, size_t(n));
    } else if (n >= 0) {
        // Makes room for the terminating zero that vsnprintf writes; the second resize takes it
        // off again.
        text.resize(size_t(n) + 1);
        vsnprintf(&text[0], text.size(), fmt, args);
        text.resize(size_t(n));
    }
    va_end(args);
    common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, "\x1b[1m\x1b[38;5;%dm%s\x1b[0m", color, text.c_str());
}

// ---- probe rendering ------------------------------------------------------------

std::string render_with_params(const common_chat_template& tmpl, const template_params& params) {
    chat_template_params cp;
    cp.messages = params.messages;
    cp.tools = params.tools;
    cp.add_generation_prompt = params.add_generation_prompt;
    cp.enable_thinking = params.enable_thinking;
    if (params.extra_context) cp.extra_context = *params.extra_context;
    // Written after extra_context is copied, so the probe's own flag replaces an entry of the same
    // name there.
    cp.extra_context["enable_thinking"] = params.enable_thinking;  // a non-object throws the JSON error

    analysis_budget* budget = current_analysis_budget();
    try {
        return chat_parts_join(
            chat_template_render(tmpl, cp, nullptr, nullptr, nullptr, budget ? budget->render : nullptr));
    } catch (const std::exception& e) {
        // Running out of the analysis's budget is not a failed probe: it ends the analysis.
        if (budget != nullptr && budget->render->exhausted()) {
            throw std::runtime_error("template analysis stopped: the probe renderings took more than " +
                                     std::to_string(budget->render->max_steps) + " steps or " +
                                     std::to_string(budget->render->max_text) + " bytes of text (" + e.what() + ")");
        }
        if (common_log_get_verbosity() >= 5)
            common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, "Template application failed: %s\n", e.what());
        // A failed render is reported as this marker text, not as an exception. render_and_diff
        // turns it into an empty optional, which lets a step skip its check when the template
        // rejects the probe conversation.
        return RENDER_ERROR();
    }
}

std::optional<variant_comparison> render_and_diff(const common_chat_template& tmpl, const template_params& base,
                                                  const template_modifier& modify) {
    // The change is made on a copy, so the caller's base parameters can serve several comparisons.
    template_params changed = base;
    if (modify) modify(changed);
    variant_comparison out;
    out.rendered_a = render_with_params(tmpl, base);
    out.rendered_b = render_with_params(tmpl, changed);
    if (out.rendered_a == RENDER_ERROR() || out.rendered_b == RENDER_ERROR()) return std::nullopt;
    // Side a is always the base and side b the changed rendering; callers rely on this when they
    // pick middle_a or middle_b.
    out.diff = diff_texts(out.rendered_a, out.rendered_b);
    return out;
}

// ---- segments and differences ----------------------------------------------------

std::vector<text_segment> split_segments(const std::string& text) {
    // The segments cover the input without gaps, so joining them gives the text back. "hi<b>x"
    // yields TEXT "hi", MARKER "<b>" and TEXT "x".
    std::vector<text_segment> out;
    size_t start = 0;
    char close = 0;  // the byte that closes the open marker, 0 outside one
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (close == 0) {
            // Openers are looked at only outside a marker, and only the matching byte closes one,
            // so "<a[b]>" is a single marker.
            if (c == '<' || c == '[') {
                if (i > start) out.push_back({segment_kind::TEXT, text.substr(start, i - start)});
                start = i;
                close = c == '<' ? '>' : ']';
            }
        } else if (c == close) {
            out.push_back({segment_kind::MARKER, text.substr(start, i + 1 - start)});
            start = i + 1;
            close = 0;
        }
    }
    // A marker that never closes ends up as text: "a<b" gives the two text segments "a" and "<b".
    if (start < text.size()) out.push_back({segment_kind::TEXT, text.substr(start)});
    return out;
}

// Drops whitespace-only segments, so neighbours in the result need not touch in the original. The
// segments that stay keep their own whitespace.
std::vector<text_segment> drop_blank_segments(const std::vector<text_segment>& segments) {
    std::vector<text_segment> out;
    for (const text_segment& s : segments)
        if (!trim_whitespace(s.text).empty()) out.push_back(s);
    return out;
}

std::string join_segments(std::vector<text_segment>::const_iterator first, std::vector<text_segment>::const_iterator end,
                          const std::string& start) {
    std::string out = start;
    for (auto it = first; it != end; ++it) out += it->text;
    return out;
}

// The lengths are passed separately so that the caller can keep the search out of a suffix it has
// already claimed.
static size_t common_prefix_len(const std::string& a, size_t na, const std::string& b, size_t nb) {
    size_t n = 0;
    while (n < na && n < nb && a[n] == b[n]) n++;
    return n;
}

static size_t common_suffix_len(const std::string& a, const std::string& b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n]) n++;
    return n;
}

// Splits both texts into a shared head, a shared tail and the two middles that differ. Whole
// segments are matched from both ends first, then single characters. "<u>hi</u>" against
// "<u>yo</u>" gives head "<u>", tail "</u>" and the middles "hi" and "yo".
text_diff diff_texts(const std::string& a, const std::string& b) {
    text_diff d;
    const std::vector<text_segment> sa = split_segments(a);
    const std::vector<text_segment> sb = split_segments(b);
    if (sa.empty()) {
        d.middle_b = b;
        return d;
    }
    if (sb.empty()) {
        d.middle_a = a;
        return d;
    }

    // Ranges [af, ab) and [bf, bb): whole segments shared at the front go to
    // head, at the back to tail.
    size_t af = 0, ab = sa.size(), bf = 0, bb = sb.size();
    std::string head, tail;
    while (true) {
        const size_t na = ab - af, nb = bb - bf;
        if (na == 0 || nb == 0) break;
        if (na >= 2 && nb >= 2) {
            bool matched = false;
            if (sa[af] == sb[bf]) {
                head += sa[af].text;
                af++;
                bf++;
                matched = true;
            }
            if (ab > af && bb > bf && sa[ab - 1] == sb[bb - 1]) {
                tail = sa[ab - 1].text + tail;
                ab--;
                bb--;
                matched = true;
            }
            if (matched) continue;
            break;
        }
        if (na == 1) {
            if (nb == 1) {
                // Equal text segments are left for the character comparison below, which moves
                // them out of the middles; equal markers have to be moved here because that step
                // skips markers.
                if (sa[af] == sb[bf] && sa[af].kind == segment_kind::MARKER) {
                    head += sa[af].text;
                    af = ab;
                    bf = bb;
                }
            } else if (sa[af] == sb[bb - 1]) {
                tail = sa[af].text + tail;
                bb--;
                af = ab;
            } else if (sa[af] == sb[bf]) {
                head += sa[af].text;
                bf++;
                af = ab;
            }
            break;
        }
        // b's range holds one segment, a's more
        if (sa[ab - 1] == sb[bf]) {
            tail = sb[bf].text + tail;
            ab--;
            bf = bb;
        } else if (sa[af] == sb[bf]) {
            head += sb[bf].text;
            af++;
            bf = bb;
        }
        break;
    }

    // Shared characters leave the middles only where both begin or end with
    // plain text, so a marker is never split.
    const std::string ma = join_segments(sa.begin() + long(af), sa.begin() + long(ab), "");
    const std::string mb = join_segments(sb.begin() + long(bf), sb.begin() + long(bb), "");
    size_t s = 0, p = 0;
    if (!ma.empty() && !mb.empty()) {
        // The suffix is taken first and the prefix may use only what it leaves, so no character is
        // counted twice. For "aa" and "aaa" the suffix takes 2, leaving a prefix of 0 and the
        // middles "" and "a".
        if (sa[ab - 1].kind == segment_kind::TEXT && sb[bb - 1].kind == segment_kind::TEXT) s = common_suffix_len(ma, mb);
        if (sa[af].kind == segment_kind::TEXT && sb[bf].kind == segment_kind::TEXT)
            p = common_prefix_len(ma, ma.size() - s, mb, mb.size() - s);
    }
    d.head = head + ma.substr(0, p);
    d.tail = ma.substr(ma.size() - s) + tail;
    d.middle_a = ma.substr(p, ma.size() - s - p);
    d.middle_b = mb.substr(p, mb.size() - s - p);

    // Nothing differs, so the whole text is reported as head.
    if (d.middle_a.empty() && d.middle_b.empty()) {
        d.head = a;
        d.tail.clear();
    } else if (d.middle_a.empty() && a.size() <= b.size() && b.compare(0, a.size(), a) == 0) {
        d.head = a;
        d.tail.clear();
        d.middle_b = b.substr(a.size());
    }
    return d;
}

std::string text_before_common_prefix(const std::string& text, const std::string& a, const std::string& b) {
    // Finds the first place in the text where the shared beginning of a and b occurs and returns
    // what precedes it. With "xxabc", "abc1" and "abc2" the result is "xx". No shared beginning,
    // or none found in the text, gives an empty string.
    const size_t n = common_prefix_len(a, a.size(), b, b.size());
    if (n == 0) return "";
    const size_t at = text.find(a.substr(0, n));
    return at == std::string::npos ? "" : text.substr(0, at);
}

std::string text_after_common_suffix(const std::string& text, const std::string& a, const std::string& b) {
    // The mirror case searches from the back: the last occurrence of the shared ending counts, and
    // what follows it is returned.
    const size_t n = common_suffix_len(a, b);
    if (n == 0) return "";
    const size_t at = text.rfind(a.substr(a.size() - n));
    return at == std::string::npos ? "" : text.substr(at + n);
}

// ---- probe parsers ----------------------------------------------------------------

static int64_t* work_counter() {
    // Points into the active budget, so successive probe parses draw on the same counter. Outside
    // an analysis it is null.
    analysis_budget* b = current_analysis_budget();
    return b ? &b->parse_work_left : nullptr;
}

chat_peg_parse_result probe_parse(const probe_builder& build, const std::string& text) {
    return chat_peg_parse(build_chat_peg_parser(build), text, work_counter());
}

// Tries the parser at the start of the text only, for probes that must describe the text from its
// first byte.
chat_peg_parse_result probe_parse_once(const probe_builder& build, const std::string& text) {
    return chat_peg_parse_once(build_chat_peg_parser(build), text, 0, work_counter());
}

// Gives an empty string when the tag was not captured, so callers can read tags from a failed
// parse, but cannot tell a missing tag from one that matched nothing.
std::string capture(const chat_peg_parse_result& r, const std::string& tag) {
    auto it = r.tags.find(tag);
    return it == r.tags.end() ? "" : it->second;
}

// Consumes one character, provided no marker begins at it; the negated check itself consumes
// nothing.
common_peg_parser non_marker_char(common_chat_peg_builder& p) { return p.negate(p.marker()) + p.any(); }

std::string first_marker(const std::string& text) {
    const chat_peg_parse_result r = probe_parse([](common_chat_peg_builder& p) { return p.tag("m", p.marker()); }, text);
    return r.success() ? capture(r, "m") : "";
}

// Whether some marker is complete in the text; without one every marker
// search fails, so it need not be run from every offset.
static bool has_marker(const std::string& text) {
    // Testing the first opener of each kind is enough: if any marker is complete, its closer also
    // lies after the first opener of that kind.
    const size_t lt = text.find('<');
    const size_t sq = text.find('[');
    return (lt != std::string::npos && text.find('>', lt + 1) != std::string::npos) ||
           (sq != std::string::npos && text.find(']', sq + 1) != std::string::npos);
}

std::string last_marker(const std::string& text) {
    if (!has_marker(text)) return "";
    const chat_peg_parse_result r = probe_parse(
        [](common_chat_peg_builder& p) {
            // Describes the last marker: after it come only characters that start no marker, up to
            // the end. The parser steps forward until this holds and then captures, so "<a>x<b>y"
            // gives "<b>".
            const common_peg_parser rest_check = p.marker() + p.zero_or_more(non_marker_char(p)) + p.end();
            return p.zero_or_more(p.negate(rest_check) + p.any()) + p.tag("m", p.marker());
        },
        text);
    return r.success() ? capture(r, "m") : "";
}

size_t count_occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // Continues after each hit, so occurrences do not overlap: "aa" is counted twice in "aaaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) n++;
    return n;
}

bool is_quoted_json_name(const std::string& text, const std::string& name) {
    return probe_parse(
               [&](common_chat_peg_builder& p) {
                   // The quoted name counts only after "{" or ":", with optional space between, so
                   // { "f" matches while a quoted name after a comma does not.
                   return p.choice({p.literal("{"), p.literal(":")}) + p.space() +
                          p.tag("dq", p.literal("\"") + p.literal(name) + p.literal("\""));
               },
               text)
        .success();
}

}  // namespace autoparser

namespace autoparser {

common_json assistant_turn(const common_json_value_holder& content, const std::vector<common_json>& calls) {
    common_json m = common_json::object();
    m["role"] = "assistant";
    m["content"] = content;
    // Without calls the tool_calls key is left out entirely instead of being an empty list,
    // because templates can branch on the key being present.
    if (!calls.empty()) {
        common_json list = common_json::array();
        for (const common_json& c : calls) list.push_back(c);
        m["tool_calls"] = list;
    }
    return m;
}

template_params tool_probe_params(const common_json& turn) {
    template_params p;
    p.messages = common_json::array();
    p.messages.push_back(USER_MESSAGE());
    p.messages.push_back(turn);
    p.tools = PROBE_TOOLS();
    return p;
}

std::optional<variant_comparison> compare_tool_turns(const common_chat_template& tmpl, const common_json& base_turn,
                                                     const common_json& variant_turn) {
    // Replaces only the messages. The tools come from the base on both sides, so the tool listing
    // in the prompt does not show up as a difference.
    return render_and_diff(tmpl, tool_probe_params(base_turn), [&](template_params& p) {
        p.messages = common_json::array();
        p.messages.push_back(USER_MESSAGE());
        p.messages.push_back(variant_turn);
    });
}

}  // namespace autoparser
