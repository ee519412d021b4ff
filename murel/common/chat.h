// The chat-template layer: messages and their JSON form, rendered text parts,
// tool helpers, the template set loaded from a model or a given text, and
// rendering a template over a request.
#pragma once

#include "common-json.h"
#include "common.h"
#include "jinja/jinja-runtime.h"
#include "peg-parser.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct murel_model;
namespace autoparser {
struct autoparser;
}

// ---- rendered text and small helpers ---------------------------------------

struct chat_text_part {
    std::string text;
    bool is_input = false;  // came from the JSON inputs while input marking was on
};

enum chat_tool_choice : int32_t {
    CHAT_TOOL_CHOICE_AUTO = 0,
    CHAT_TOOL_CHOICE_REQUIRED = 1,
    CHAT_TOOL_CHOICE_NONE = 2,
};

struct chat_tool_filter {
    int32_t tool_choice = CHAT_TOOL_CHOICE_AUTO;
    std::vector<std::string> allowed_tools;  // empty: all
};

std::string chat_parts_join(const std::vector<chat_text_part>& parts);
// Replaces the last occurrence of needle in the template-side parts.
void chat_parts_replace_last(std::vector<chat_text_part>& parts, const std::string& needle,
                             const std::string& replacement);
std::string trim_whitespace(const std::string& text);
std::string trim_leading_whitespace(const std::string& text);
std::string format_local_time(std::chrono::system_clock::time_point t, const std::string& format);
common_json chat_template_date_context();
// Typed content parts as one string, for templates that take only strings.
std::string chat_content_parts_text(const common_json& parts);
void chat_foreach_allowed_tool(const common_json& tools, const chat_tool_filter& filter,
                               const std::function<void(int64_t, const common_json&)>& fn);
common_json normalize_tool_parameters(const common_json& function);

// ---- messages --------------------------------------------------------------

struct common_chat_tool_call {
    std::string name;
    std::string arguments;  // JSON text
    std::string id;
};

struct common_chat_msg_content_part {
    std::string type;  // "text", "media_marker", "tool_reference", ...
    std::string text;
    std::string name;  // tool_reference
};

struct common_chat_msg {
    std::string role;
    std::string content;
    std::vector<common_chat_msg_content_part> content_parts;
    std::vector<common_chat_tool_call> tool_calls;
    std::string reasoning_content;
    std::string tool_name;
    std::string tool_call_id;
    std::string extra_json;  // JSON object text merged into the JSON form

    common_json to_json(bool concat_parts = false) const;
    std::string content_text(const std::string& separator) const;
    bool has_media_marker() const;
};

common_json render_message_to_json(const std::vector<common_chat_msg>& msgs, const jinja::caps& caps);
common_json messages_to_json_with_extras(const std::vector<common_chat_msg>& msgs, const jinja::caps& caps);
common_json adapt_content_to_caps(const jinja::caps& caps, const common_json& messages);
void parse_tool_call_arguments(common_json& messages);
void map_developer_role_to_system(common_json& messages);
void fill_empty_tool_call_content(common_json& messages);
void merge_system_prompt(common_json& messages);
void trim_messages(std::vector<common_chat_msg>& msgs);

// Messages and tool definitions from request JSON; wrong shapes throw
// std::invalid_argument naming the offending member.
std::vector<common_chat_msg> common_chat_msgs_parse_json(const common_json& messages);

// ---- templates ---------------------------------------------------------------

// The request as rendering and the reply-format builders see it.
struct chat_template_params {
    common_json messages;
    common_json tools;
    chat_tool_filter tool_filter;
    common_json json_schema;
    bool parallel_tool_calls = true;
    int32_t reasoning_format = COMMON_REASONING_FORMAT_AUTO;
    std::string grammar;
    bool add_generation_prompt = false;
    int32_t prefill_mode = 0;  // 2: continue the prefill message's reasoning, 3: its content
    common_chat_msg prefill_message;
    bool enable_thinking = true;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    common_json extra_context;
    bool add_bos = false;  // strip a leading BOS text from the prompt
    bool add_eos = false;  // strip a trailing EOS text
    bool for_inference = true;
    bool mark_input = true;
    common_peg_special_tokens special_tokens;

    // A prefill mode with a non-empty final message to continue.
    bool prefill_requested() const;
};

// What a model-family handler receives.
using common_chat_handler_inputs = chat_template_params;

struct chat_handler_entry;

class common_chat_template {
public:
    // Lexes, parses and probes the text; lexer and parser errors propagate.
    common_chat_template(const std::string& text, const std::string& bos_token, const std::string& eos_token);
    ~common_chat_template();
    common_chat_template(const common_chat_template&) = delete;
    common_chat_template& operator=(const common_chat_template&) = delete;

    const std::string& get_source() const { return source_; }
    const std::string& get_bos_token() const { return bos_token_; }
    const std::string& get_eos_token() const { return eos_token_; }
    jinja::caps get_caps() const { return caps_; }
    const jinja::program& get_program() const { return program_; }
    const chat_handler_entry* get_handler() const { return handler_; }
    const autoparser::autoparser* get_analysis() const { return analysis_.get(); }
    const std::string& get_analysis_error() const { return analysis_error_; }
    // Replaces the analysis record and its error text (tests set records up by hand).
    void set_analysis(std::unique_ptr<autoparser::autoparser> analysis, const std::string& error = "");

private:
    jinja::program program_;
    std::string bos_token_;
    std::string eos_token_;
    std::string source_;
    jinja::caps caps_;
    const chat_handler_entry* handler_ = nullptr;
    std::unique_ptr<autoparser::autoparser> analysis_;
    std::string analysis_error_;
};

struct common_tts_dict {
    std::vector<std::string> keys;
    std::vector<std::string> values;
};

struct common_chat_templates {
    bool add_bos = false;
    bool add_eos = false;
    bool has_explicit_template = false;
    common_peg_special_tokens special_tokens;
    std::unique_ptr<common_chat_template> template_default;
    std::unique_ptr<common_chat_template> template_tool_use;
    std::unique_ptr<common_chat_template> template_tts;
    std::shared_ptr<std::map<std::string, common_tts_dict>> tts_dicts;  // with a model only
};

struct common_chat_templates_deleter {
    void operator()(common_chat_templates* t) const { delete t; }
};
using common_chat_templates_ptr = std::unique_ptr<common_chat_templates, common_chat_templates_deleter>;

// The fallback used when no usable default template exists.
extern const char* const CHAT_TEMPLATE_FALLBACK;

// From the given text, or (text empty) the model's templates; the BOS and EOS
// texts count only without a model. Throws when the default template fails.
common_chat_templates_ptr common_chat_templates_init(const murel_model* model, const std::string& template_text,
                                                     const std::string& bos_token = "",
                                                     const std::string& eos_token = "");

// ---- applying a template set -------------------------------------------------

enum common_chat_format : int32_t {
    COMMON_CHAT_FORMAT_CONTENT_ONLY = 0,
    COMMON_CHAT_FORMAT_PEG = 2,        // the reply is read with common_chat_params::parser
    COMMON_CHAT_FORMAT_GEMMA4 = 3,     // Gemma4's own argument values
    COMMON_CHAT_FORMAT_MINIMAX_M3 = 4,
};

enum chat_turn_kind : int32_t {
    CHAT_TURN_SYSTEM = 1,
    CHAT_TURN_ASSISTANT = 2,
    CHAT_TURN_USER = 3,
    CHAT_TURN_TOOL = 4,
};

// The text that opens a turn of one kind.
struct chat_turn_marker {
    int32_t kind = CHAT_TURN_ASSISTANT;
    std::string text;
    std::vector<int32_t> tokens;  // left empty by the template layer
};

// Everything a chat turn needs: prompt, reply format and parser, grammar with
// its lazy triggers, tokens kept whole and extra stops.
struct common_chat_params {
    int32_t format = COMMON_CHAT_FORMAT_CONTENT_ONLY;
    std::vector<chat_text_part> prompt;
    std::string grammar;
    bool grammar_lazy = false;
    std::string generation_prompt;
    bool supports_reasoning = false;
    std::string reasoning_start;
    std::vector<std::string> reasoning_ends;
    std::vector<common_grammar_trigger> grammar_triggers;
    std::vector<std::string> preserved_tokens;
    std::vector<std::string> additional_stops;
    common_peg_arena parser;
    std::vector<chat_turn_marker> turn_markers;
};

// Appends text to the parts, merging it into the last part when that has the
// same origin; an empty text adds nothing.
void chat_text_parts_append(std::vector<chat_text_part>& parts, const std::string& text, bool is_input);

// A given budget is shared with other renders (its limits then bound them all);
// without one the render gets a fresh budget with the engine's own limits.
std::vector<chat_text_part> chat_template_render(const common_chat_template& tmpl, const chat_template_params& params,
                                                 const common_json* messages_override = nullptr,
                                                 const common_json* tools_override = nullptr,
                                                 const common_json* additional_vars = nullptr,
                                                 const std::shared_ptr<jinja::render_budget>& budget = nullptr);
// What add_generation_prompt adds to the rendered prompt.
std::string chat_template_generation_prompt(const common_chat_template& tmpl, const chat_template_params& params,
                                            const common_json* messages_override = nullptr,
                                            const common_json* tools_override = nullptr,
                                            const common_json* additional_vars = nullptr);

// ---- the request and its application -----------------------------------------

struct common_chat_tool {
    std::string name;
    std::string description;
    std::string parameters;  // JSON-schema text of the arguments
    bool defer_loading = false;
};

enum common_chat_prefill_mode : int32_t {
    COMMON_CHAT_PREFILL_OFF = 0,
    COMMON_CHAT_PREFILL_AUTO = 1,  // resolved into reasoning or content from the final message
    COMMON_CHAT_PREFILL_REASONING = 2,
    COMMON_CHAT_PREFILL_CONTENT = 3,
};

struct common_chat_apply_inputs {
    std::vector<common_chat_msg> messages;
    std::string grammar;
    std::string json_schema;  // JSON text
    bool add_generation_prompt = true;
    int32_t prefill_mode = COMMON_CHAT_PREFILL_OFF;
    bool use_jinja = true;
    std::vector<common_chat_tool> tools;
    int32_t tool_choice = CHAT_TOOL_CHOICE_AUTO;
    std::vector<std::string> allowed_tools;
    bool parallel_tool_calls = false;
    int32_t reasoning_format = COMMON_REASONING_FORMAT_NONE;
    bool enable_thinking = true;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    std::map<std::string, std::string> template_kwargs;  // name -> JSON text
    bool force_pure_content = false;
};

// JSON null for no tools, else the array of {"type":"function","function":{...}}.
common_json common_chat_tools_to_json(const std::vector<common_chat_tool>& tools);

// Through the template engine: the pure-content road, the template's handler,
// or parser generation from its analysis. Throws on failure.
common_chat_params common_chat_templates_apply_jinja(const common_chat_templates* tmpls,
                                                     const common_chat_apply_inputs& inputs);
// Through the built-in formatter of the inference library.
common_chat_params common_chat_templates_apply_legacy(const common_chat_templates* tmpls,
                                                      const common_chat_apply_inputs& inputs);
// The engine or the built-in formatter, as the request's use_jinja says.
common_chat_params common_chat_templates_apply(const common_chat_templates* tmpls,
                                               const common_chat_apply_inputs& inputs);

// Whether the template applies to a one-message probe conversation; the
// reason of a failure is logged.
bool common_chat_verify_template(const std::string& tmpl, bool use_jinja);

// "none", "auto", "deepseek", "deepseek-legacy"; anything else throws.
common_reasoning_format reasoning_format_from_name(const std::string& name);
