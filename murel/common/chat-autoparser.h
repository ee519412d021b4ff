// What the automatic analysis of a chat template learns about how it writes
// reasoning, content and tool calls, and the fixed probe values the analysis
// renders through a template.
#pragma once

#include "common-json.h"
#include "jinja/jinja-runtime.h"
#include "peg-parser.h"

#include <cstdint>
#include <string>
#include <vector>

class common_chat_template;
class common_chat_peg_builder;
struct chat_template_params;
struct common_chat_params;

namespace autoparser {

struct autoparser;
struct analyze_reasoning;
struct analyze_content;

// What the pieces of a reply parser see while one is built.
struct parser_build_context {
    common_chat_peg_builder& builder;
    const chat_template_params& params;
    common_peg_parser reasoning_parser;
    bool extract_reasoning = false;
    const analyze_reasoning* reasoning_analysis = nullptr;
    const analyze_content* content_analysis = nullptr;
};

enum reasoning_mode : int32_t { NONE = 0, TAG_BASED = 1, TOOLS_ONLY = 2 };
enum content_mode : int32_t { PLAIN = 0, ALWAYS_WRAPPED = 1, WRAPPED_WITH_REASONING = 2 };
enum class tool_mode : int32_t { NONE = 0, JSON_NATIVE = 1, TAG_WITH_JSON = 2, TAG_WITH_TAGGED = 3 };
enum class call_id_position : int32_t { NONE = 0, PRE_FUNC_NAME = 1, BETWEEN_FUNC_AND_ARGS = 2, POST_ARGS = 3 };

// Value names as the printout shows them; "UNKNOWN" outside the listed values.
const char* reasoning_mode_name(int32_t mode);
const char* content_mode_name(int32_t mode);
const char* tool_mode_name(tool_mode mode);
const char* call_id_position_name(call_id_position pos);

struct analyze_base {
    const common_chat_template* tmpl = nullptr;  // not owned
    virtual ~analyze_base() = default;
};

struct analyze_reasoning : analyze_base {
    reasoning_mode mode = NONE;
    std::string reasoning_start;
    std::string reasoning_end;

    // Optional reasoning between the markers; eps when not extracted.
    common_peg_parser build(parser_build_context& ctx) const;

    // Analysis steps (run in this order by the analysis driver).
    void compare_reasoning_presence();
    void compare_thinking_enabled();
    void compare_reasoning_scope();
};

struct analyze_content : analyze_base {
    content_mode mode = PLAIN;
    std::string content_start;
    std::string content_end;

    analyze_content() = default;
    // Runs the content analysis of the template.
    analyze_content(const common_chat_template& t, const analyze_reasoning& reasoning);

    // Wrapped for parser generation only with both markers known.
    bool is_wrapped() const { return mode == ALWAYS_WRAPPED && !content_start.empty() && !content_end.empty(); }

    // The whole reply without tool calls.
    common_peg_parser build(parser_build_context& ctx) const;
    common_peg_parser optional_wrapped_content(parser_build_context& ctx) const;
};

struct tool_format {
    tool_mode mode = tool_mode::NONE;
    std::string tool_section_start;
    std::string tool_section_end;
    std::string per_call_start;
    std::string per_call_end;
    bool name_is_key = false;
    bool calls_in_array = false;
    bool type_prefix = false;
    std::string function_field = "function";
    std::string name_field = "name";
    std::string args_field = "arguments";
    std::string id_field;
    std::string gen_id_field;
    std::vector<std::string> parameter_order;
};

struct function_format {
    std::string func_name_prefix;
    std::string func_name_suffix;
    std::string func_args_separator;
    std::string func_close;
};

struct argument_format {
    std::string args_start;
    std::string args_end;
    std::string arg_name_prefix;
    std::string arg_name_suffix;
    std::string arg_value_prefix;
    std::string arg_value_suffix;
    std::string arg_separator;
    bool space_before_call_end = false;
};

struct analyze_tools : analyze_base {
    tool_format format;
    function_format function;
    argument_format arguments;
    call_id_position call_id_pos = call_id_position::NONE;
    std::string call_id_prefix;
    std::string call_id_suffix;

    // The whole reply with tool calls, by tool mode.
    common_peg_parser build(parser_build_context& ctx) const;
    common_peg_parser build_json_native(parser_build_context& ctx) const;
    common_peg_parser build_tag_with_json(parser_build_context& ctx) const;
    common_peg_parser build_tag_with_tagged(parser_build_context& ctx) const;
    // One call of a tagged mode: name markers, id, arguments and closing.
    common_peg_parser build_call(common_chat_peg_builder& b, const std::string& name, const common_peg_parser& id,
                                 bool id_handled, const common_peg_parser& args,
                                 const common_peg_parser* lookahead) const;

    analyze_tools() = default;
    // Runs the tool-call analysis of the template (reads record.caps).
    analyze_tools(const common_chat_template& t, const autoparser& record, const analyze_reasoning& reasoning);

    // Analysis steps, in the order the constructor runs them.
    void analyze_tool_calls(const analyze_reasoning& reasoning, bool parallel);
    void classify_tool_calls(const std::string& text, const std::string& fname, const std::string& aname,
                             const analyze_reasoning& reasoning, bool parallel);
    void analyze_json_native_calls(const std::string& text, const std::string& fname, const std::string& aname);
    void analyze_json_native_parallel_calls();
    void extract_tagged_call_markers(const std::string& text, const std::string& fname);
    void check_per_call_markers();
    void extract_function_markers();
    void extract_argument_name_markers();
    void extract_argument_value_markers();
    void extract_argument_separator();
    void extract_args_markers();
    void extract_call_id_markers();
};

struct autoparser {
    jinja::caps caps;
    std::string user_msg_start;
    std::string assistant_msg_start;
    analyze_reasoning reasoning;
    analyze_content content;
    analyze_tools tools;
    bool analyzed = false;
    std::vector<std::string> preserved_tokens;
    std::vector<std::string> additional_stops;

    // Fills the record from probe renderings of the template; sets `analyzed`
    // last. Errors that end the analysis propagate.
    void analyze_template(const common_chat_template& t);
    std::string detect_assistant_start_marker(const common_chat_template& t) const;
    std::string detect_user_start_marker(const common_chat_template& t) const;
};

// The prompt, reply parser and grammar of a request from a finished
// analysis; throws std::invalid_argument for a record never analysed.
common_chat_params build_parser(const common_chat_template& tmpl, const chat_template_params& params,
                                const autoparser& analysis);
// The reply parser's root; gen_prompt is the generation prompt before any prefill.
common_peg_parser build_output_parser(common_chat_peg_builder& b, const chat_template_params& params,
                                      const autoparser& analysis, const std::string& gen_prompt);

// The debug printout of a finished record, one entry a log line.
std::vector<std::string> describe(const autoparser& a);
// Writes describe() to the common log at debug level (verbosity 5 and up).
void log_description(const autoparser& a);

// ---- probe values -------------------------------------------------------------

const std::string& ARG_FIRST();
const std::string& ARG_SECOND();
const std::string& ASSISTANT_MSG();
const std::string& CALL_ID_FIRST();
const std::string& CALL_ID_SECOND();
const std::string& CALL_ID_ALT();
const std::string& FUN_FIRST();
const std::string& FUN_SECOND();
const std::string& REASONING_MSG();
const std::string& USER_MSG();
const std::string& USER_MSG_ALT();
const std::string& RENDER_ERROR();  // what a failed probe render yields

common_json make_tool_call(const std::string& name, const common_json& arguments, const std::string& id);

const common_json& USER_MESSAGE();
const common_json& PARAMS_SCHEMA();
const common_json& PROBE_TOOLS();
const common_json& TOOL_CALL_BOTH();
const common_json& TOOL_CALL_BOTH_ALT_ID();
const common_json& TOOL_CALL_FIRST_ARG();
const common_json& TOOL_CALL_FIRST_ARG_Y();
const common_json& TOOL_CALL_SECOND_ARG();
const common_json& TOOL_CALL_NO_ARGS();
const common_json& TOOL_CALL_SECOND_FUN();

}  // namespace autoparser
