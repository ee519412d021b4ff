// The automatic analysis of a chat template: probe renderings, the
// marker-aware difference of two renderings, the small probe parsers, the
// patches for known templates, and the bound on what one analysis may spend.
#pragma once

#include "chat-autoparser.h"
#include "chat-peg.h"
#include "common-json.h"
#include "common-log.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class common_chat_template;

namespace autoparser {

// ---- probe rendering and differencing ------------------------------------------

struct template_params {
    common_json messages;
    common_json tools;
    bool add_generation_prompt = false;
    bool enable_thinking = true;
    std::optional<common_json> extra_context;
};

using template_modifier = std::function<void(template_params&)>;

enum class segment_kind : int32_t { TEXT = 0, MARKER = 1 };

struct text_segment {
    segment_kind kind = segment_kind::TEXT;
    std::string text;
    bool operator==(const text_segment& o) const { return kind == o.kind && text == o.text; }
    bool operator!=(const text_segment& o) const { return !(*this == o); }
};

// head + middle_a + tail is a, head + middle_b + tail is b.
struct text_diff {
    std::string head;
    std::string tail;
    std::string middle_a;
    std::string middle_b;
};

struct variant_comparison {
    text_diff diff;
    std::string rendered_a;
    std::string rendered_b;
};

// The rendered text, or RENDER_ERROR() when the template fails.
std::string render_with_params(const common_chat_template& tmpl, const template_params& params);
// Renders base and the modified copy; absent when either render fails.
std::optional<variant_comparison> render_and_diff(const common_chat_template& tmpl, const template_params& base,
                                                  const template_modifier& modify);
text_diff diff_texts(const std::string& a, const std::string& b);
std::vector<text_segment> split_segments(const std::string& text);
std::vector<text_segment> drop_blank_segments(const std::vector<text_segment>& segments);
std::string join_segments(std::vector<text_segment>::const_iterator first, std::vector<text_segment>::const_iterator end,
                          const std::string& start);
std::string text_before_common_prefix(const std::string& text, const std::string& a, const std::string& b);
std::string text_after_common_suffix(const std::string& text, const std::string& a, const std::string& b);

// ---- probe parsers ----------------------------------------------------------------

using probe_builder = std::function<common_peg_parser(common_chat_peg_builder&)>;
// Runs a probe parser from successive offsets (parse) or once from 0
// (parse_once), spending the work budget of the analysis under way.
chat_peg_parse_result probe_parse(const probe_builder& build, const std::string& text);
chat_peg_parse_result probe_parse_once(const probe_builder& build, const std::string& text);
// The capture of a tag, empty when the run did not capture it.
std::string capture(const chat_peg_parse_result& r, const std::string& tag);
// One character at which no marker begins.
common_peg_parser non_marker_char(common_chat_peg_builder& p);

std::string first_marker(const std::string& text);
std::string last_marker(const std::string& text);
size_t count_occurrences(const std::string& text, const std::string& needle);
// The name stands as a JSON string right after "{" or ":" and optional white space.
bool is_quoted_json_name(const std::string& text, const std::string& name);

// ---- probe conversations ----------------------------------------------------------

// An assistant message: "role", "content" and, with calls, "tool_calls".
common_json assistant_turn(const common_json_value_holder& content, const std::vector<common_json>& calls = {});
// [USER_MESSAGE(), turn] with PROBE_TOOLS(), no generation prompt, thinking on.
template_params tool_probe_params(const common_json& turn);
// Renders the user message followed by base_turn, then by variant_turn.
std::optional<variant_comparison> compare_tool_turns(const common_chat_template& tmpl, const common_json& base_turn,
                                                     const common_json& variant_turn);

// ---- log lines of the analysis ---------------------------------------------------

constexpr int ANALYSIS_COLOR_BANNER = 126;
constexpr int ANALYSIS_COLOR_STEP = 214;
// A debug line in bold and the given colour; written at verbosity 5 and up.
void analysis_log(int color, const char* fmt, ...) OVRA_ATTRIBUTE_FORMAT(2, 3);

// ---- template patches ----------------------------------------------------------

using template_patch = std::function<void(const common_chat_template&, autoparser&)>;
const std::vector<template_patch>& template_patches();

// ---- the bound on one analysis ---------------------------------------------------

// A probe conversation is tiny: what a real template spends on all probes of
// one analysis stays far below these totals. A template that goes beyond them
// ends the analysis with an error instead of stalling the caller.
constexpr int64_t ANALYSIS_MAX_RENDER_STEPS = 1000000;
constexpr size_t ANALYSIS_MAX_RENDER_TEXT = size_t(16) << 20;
constexpr int64_t ANALYSIS_MAX_PARSE_WORK = 50000000;

struct analysis_budget {
    std::shared_ptr<jinja::render_budget> render;
    int64_t parse_work_left = ANALYSIS_MAX_PARSE_WORK;

    analysis_budget(int64_t max_steps = ANALYSIS_MAX_RENDER_STEPS, size_t max_text = ANALYSIS_MAX_RENDER_TEXT,
                    int64_t max_parse_work = ANALYSIS_MAX_PARSE_WORK);
};

// Makes a budget the one of the calling thread's analysis while it lives.
// The probes run deep inside helpers of fixed shape; this is how all of them
// find the one budget of the analysis they belong to.
class analysis_budget_scope {
public:
    explicit analysis_budget_scope(analysis_budget& budget);
    ~analysis_budget_scope();
    analysis_budget_scope(const analysis_budget_scope&) = delete;
    analysis_budget_scope& operator=(const analysis_budget_scope&) = delete;

private:
    analysis_budget* saved_;
};

// The budget of the analysis running on this thread, or null.
analysis_budget* current_analysis_budget();

}  // namespace autoparser
