// Applying a template set to a request: through the template engine (pure
// content, a model-family handler or the analysis), or through the built-in
// formatter; verifying a user's template; reasoning-format names.
#include "chat-autoparser.h"
#include "chat-handler-detect.h"
#include "chat-peg.h"
#include "chat.h"
#include "common-log.h"
#include "json-schema-to-grammar.h"
#include "murel.h"
#include "ovra.h"

#include <exception>
#include <stdexcept>

#define APPLY_WRN(...) common_log_msg(2, OVRA_LOG_LEVEL_WARN, __VA_ARGS__)
#define APPLY_DBG(...) common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, __VA_ARGS__)

// Opens the message of both failures: no analysis for the template, and an analysis from which no
// parser could be built.
static const char* const UNABLE_TO_GENERATE =
    "Unable to generate parser for this template. Automatic parser generation failed: ";

// Wraps each tool as a function entry. No tools give a default JSON value, not an empty array, and
// common_chat_templates_apply_jinja relies on that: it tests is_array() to learn whether the
// request has tools.
common_json common_chat_tools_to_json(const std::vector<common_chat_tool>& tools) {
    if (tools.empty()) return common_json();
    common_json out = common_json::array();
    for (const common_chat_tool& t : tools) {
        common_json fn = common_json::object();
        fn["name"] = t.name;
        fn["description"] = t.description;
        fn["parameters"] = common_json::parse(t.parameters);
        if (t.defer_loading) fn["defer_loading"] = true;
        common_json tool = common_json::object();
        tool["type"] = "function";
        tool["function"] = fn;
        out.push_back(tool);
    }
    return out;
}

// Treats the whole reply as content. Reasoning format none applies to the prompt only; the
// generation prompt is made from the unchanged parameters. The parser expects the generation
// prompt first and takes the rest as content, tool calls and reasoning tags included.
static common_chat_params apply_pure_content(const common_chat_template& tmpl, const chat_template_params& params) {
    APPLY_WRN("Forcing pure content template, will not render reasoning or tools separately.");
    common_chat_params out;
    chat_template_params plain = params;
    plain.reasoning_format = COMMON_REASONING_FORMAT_NONE;
    out.prompt = chat_template_render(tmpl, plain);
    out.generation_prompt = chat_template_generation_prompt(tmpl, params);
    out.format = COMMON_CHAT_FORMAT_PEG;
    const std::string gp = out.generation_prompt;
    out.parser = build_chat_peg_parser([&](common_chat_peg_builder& b) { return b.literal(gp) << b.content(b.rest()); });
    return out;
}

// Builds the parser from a finished analysis, then adds the turn and reasoning markers it found,
// leaving out empty turn starts and an empty reasoning end. A std::exception on the way leaves as
// std::invalid_argument with the common text in front.
static common_chat_params apply_analysis(const common_chat_template& tmpl, const chat_template_params& params,
                                         const autoparser::autoparser& analysis) {
    APPLY_DBG("%s: using differential autoparser\n", "common_chat_templates_apply_jinja");
    try {
        common_chat_params out = autoparser::build_parser(tmpl, params, analysis);
        if (!analysis.assistant_msg_start.empty())
            out.turn_markers.push_back({CHAT_TURN_ASSISTANT, analysis.assistant_msg_start, {}});
        if (!analysis.user_msg_start.empty()) out.turn_markers.push_back({CHAT_TURN_USER, analysis.user_msg_start, {}});
        out.supports_reasoning = analysis.reasoning.mode != autoparser::NONE;
        if (out.supports_reasoning) {
            out.reasoning_start = trim_whitespace(analysis.reasoning.reasoning_start);
            const std::string end = trim_whitespace(analysis.reasoning.reasoning_end);
            if (!end.empty()) out.reasoning_ends = {end};
        }
        // Arguments are evaluated before common_log_msg can drop the message, so this test keeps
        // dump from running for nothing.
        if (common_log_verbosity_threshold >= 5) {
            APPLY_DBG("%s: generated parser:\n%s\n\nparser generation prompt: %s\n", "common_chat_templates_apply_jinja",
                      out.parser.dump(out.parser.root).c_str(), out.generation_prompt.c_str());
        }
        return out;
    } catch (const std::exception& e) {
        throw std::invalid_argument(std::string(UNABLE_TO_GENERATE) + e.what());
    }
}

// Turns a request into template parameters and hands them to one of three paths: pure content, the
// family handler or the analysis. The messages are converted, relieved of a prefill message and
// rewritten for the template's capabilities before that choice, so the three paths receive the
// same parameters.
common_chat_params common_chat_templates_apply_jinja(const common_chat_templates* tmpls,
                                                     const common_chat_apply_inputs& inputs) {
    chat_template_params params;
    params.tools = common_chat_tools_to_json(inputs.tools);
    const common_chat_template& tmpl = params.tools.is_array() && tmpls->template_tool_use
                                           ? *tmpls->template_tool_use
                                           : *tmpls->template_default;
    const jinja::caps caps = tmpl.get_caps();
    const std::string& src = tmpl.get_source();

    std::vector<common_chat_msg> trimmed;
    // These templates are known by a sentence in their source. The request is const, so trimming
    // works on a copy, which is declared outside the branch because msgs may refer to it.
    const bool trim = src.find("You have access to the following functions in JSONSchema format") != std::string::npos;
    if (trim) {
        trimmed = inputs.messages;
        trim_messages(trimmed);
    }
    const std::vector<common_chat_msg>& msgs = trim ? trimmed : inputs.messages;
    // The literal is split before DSML because D is a hex digit and would be read as part of the
    // escape in front of it.
    params.messages = src.find("\xEF\xBD\x9C" "DSML" "\xEF\xBD\x9C calls>") != std::string::npos
                          ? messages_to_json_with_extras(msgs, caps)
                          : render_message_to_json(msgs, caps);

    params.tool_filter.tool_choice = inputs.tool_choice;
    params.tool_filter.allowed_tools = inputs.allowed_tools;
    params.reasoning_format = inputs.reasoning_format;
    params.enable_thinking = inputs.enable_thinking;
    params.grammar = inputs.grammar;
    params.now = inputs.now;
    params.add_generation_prompt = inputs.add_generation_prompt;
    params.add_bos = tmpls->add_bos;
    params.add_eos = tmpls->add_eos;
    params.special_tokens = tmpls->special_tokens;

    params.prefill_mode = inputs.prefill_mode;
    // The last message is to be continued, so it leaves the history and travels as
    // prefill_message, and no generation prompt is added. It is removed before the rewrites below,
    // while the JSON list still follows the request's messages.
    if (inputs.prefill_mode != COMMON_CHAT_PREFILL_OFF) {
        params.add_generation_prompt = false;
        if (!inputs.messages.empty()) {
            params.prefill_message = inputs.messages.back();
            if (params.messages.is_array() && !params.messages.empty()) params.messages.erase(params.messages.size() - 1);
        }
        // A last message with reasoning but no content resolves to REASONING; one with content or
        // parts, or with nothing at all, to CONTENT. AUTO remains only when there are no messages.
        if (inputs.prefill_mode == COMMON_CHAT_PREFILL_AUTO && !inputs.messages.empty()) {
            const common_chat_msg& last = inputs.messages.back();
            const bool reasoning_only =
                !last.reasoning_content.empty() && last.content.empty() && last.content_parts.empty();
            params.prefill_mode = reasoning_only ? COMMON_CHAT_PREFILL_REASONING : COMMON_CHAT_PREFILL_CONTENT;
        }
    }

    // Developer messages become system messages first, so that the merge on the next line covers
    // them too when the template has no system role.
    if (src.find("<|channel|>") == std::string::npos) map_developer_role_to_system(params.messages);
    if (!caps.supports_system_role) merge_system_prompt(params.messages);
    if (caps.supports_tool_calls) fill_empty_tool_call_content(params.messages);
    if (caps.supports_object_arguments) parse_tool_call_arguments(params.messages);

    params.extra_context = chat_template_date_context();
    // Request values are written after the date context and so replace its keys. Each is JSON
    // text: true is a boolean, while a string needs its own quotes.
    for (const auto& kv : inputs.template_kwargs) params.extra_context[kv.first] = common_json::parse(kv.second);

    if (!inputs.json_schema.empty()) params.json_schema = common_json::parse(inputs.json_schema);
    params.parallel_tool_calls = inputs.parallel_tool_calls;

    if (params.tools.is_array()) {
        if (params.tool_filter.tool_choice != CHAT_TOOL_CHOICE_NONE && !params.grammar.empty())
            throw std::runtime_error("Cannot specify grammar with tools");
        if (caps.supports_tool_calls && !caps.supports_tools) {
            APPLY_WRN("Template supports tool calls but does not natively describe tools. The fallback behaviour used "
                      "may produce bad results, inspect prompt w/ --verbose & consider overriding the template.\n");
        }
    }

    // The order is a priority: forced pure content passes over the handler, and a handler passes
    // over the analysis. A recognised family without an init function is an error and does not
    // fall back to the analysis.
    if (inputs.force_pure_content) return apply_pure_content(tmpl, params);
    if (const chat_handler_entry* h = tmpl.get_handler()) {
        if (h->init == nullptr)
            throw std::runtime_error(std::string("The chat format handler of the ") + h->family +
                                     " family is not available in this build");
        return h->init(tmpl, params);
    }
    if (tmpl.get_analysis() == nullptr) throw std::invalid_argument(UNABLE_TO_GENERATE + tmpl.get_analysis_error());
    return apply_analysis(tmpl, params, *tmpl.get_analysis());
}

// Uses the built-in formatter, which takes pairs of role and text, so each message is flattened to
// one string first. Tools, prefill and template arguments are not read on this path.
common_chat_params common_chat_templates_apply_legacy(const common_chat_templates* tmpls,
                                                      const common_chat_apply_inputs& inputs) {
    std::vector<std::string> texts;
    texts.reserve(inputs.messages.size());
    size_t size = 0;
    for (const common_chat_msg& m : inputs.messages) {
        std::string text = m.content;
        for (const common_chat_msg_content_part& part : m.content_parts) {
            if (part.type == "text" || part.type == "media_marker") {
                if (!text.empty()) text += "\n";
                text += part.text;
            } else {
                APPLY_WRN("Ignoring non-text content part: %s\n", part.type.c_str());
            }
        }
        // A guess with a quarter added for the template's own text: role user and 16 bytes of text
        // give 20 + 5 = 25. A guess that is too small is made good by the second call below.
        const size_t n = m.role.size() + text.size();
        size += n + n / 4;
        texts.push_back(std::move(text));
    }
    std::vector<murel_chat_message> chat;
    chat.reserve(texts.size());
    // The entries hold pointers into texts and the request, so texts must be complete before this
    // loop and both must outlive the formatter calls.
    for (size_t i = 0; i < texts.size(); i++) chat.push_back({inputs.messages[i].role.c_str(), texts[i].c_str()});

    const char* src = tmpls->template_default->get_source().c_str();
    std::vector<char> buf(size, 0);
    int32_t res = murel_chat_apply_template(src, chat.data(), chat.size(), inputs.add_generation_prompt, buf.data(),
                                            static_cast<int32_t>(buf.size()));
    if (res < 0) throw std::runtime_error("this custom template is not supported, try using --jinja");
    // The copy is cut at the buffer's size and not terminated: a buffer of the
    // text's length holds it whole, and the text is taken by its length.
    if (static_cast<size_t>(res) > buf.size()) {
        buf.assign(static_cast<size_t>(res), 0);
        res = murel_chat_apply_template(src, chat.data(), chat.size(), inputs.add_generation_prompt, buf.data(),
                                        static_cast<int32_t>(buf.size()));
        // Checked again because the copy below reads res bytes from buf; a larger result would run
        // past its end.
        if (res < 0 || static_cast<size_t>(res) > buf.size())
            throw std::runtime_error("failed to apply chat template, try using --jinja");
    }

    common_chat_params out;
    chat_text_parts_append(out.prompt, std::string(buf.data(), static_cast<size_t>(res)), false);
    out.grammar = inputs.json_schema.empty() ? inputs.grammar
                                             : json_schema_to_grammar_entry(common_json::parse(inputs.json_schema));
    return out;
}

common_chat_params common_chat_templates_apply(const common_chat_templates* tmpls,
                                               const common_chat_apply_inputs& inputs) {
    OVRA_ASSERT(tmpls != nullptr);
    return inputs.use_jinja ? common_chat_templates_apply_jinja(tmpls, inputs)
                            : common_chat_templates_apply_legacy(tmpls, inputs);
}

// Tries the template on a single user message. The jinja path builds a template set and applies
// it, the other asks the built-in formatter; a std::exception becomes a logged false.
bool common_chat_verify_template(const std::string& tmpl, bool use_jinja) {
    try {
        common_chat_msg probe;
        probe.role = "user";
        probe.content = "test";
        if (use_jinja) {
            const common_chat_templates_ptr set = common_chat_templates_init(nullptr, tmpl, "", "");
            common_chat_apply_inputs inputs;
            inputs.messages = {probe};
            common_chat_templates_apply(set.get(), inputs);
            return true;
        }
        const murel_chat_message chat[] = {{probe.role.c_str(), probe.content.c_str()}};
        // No buffer is given, as only the sign of the result counts: negative means the template
        // is not supported.
        return murel_chat_apply_template(tmpl.c_str(), chat, 1, true, nullptr, 0) >= 0;
    } catch (const std::exception& e) {
        common_log_msg(1, OVRA_LOG_LEVEL_ERROR, "%s: failed to apply template: %s\n", "common_chat_verify_template",
                       e.what());
        return false;
    }
}

// Names match exactly, case included, so Auto throws; there is no fallback to a default.
common_reasoning_format reasoning_format_from_name(const std::string& name) {
    if (name == "none") return COMMON_REASONING_FORMAT_NONE;
    if (name == "auto") return COMMON_REASONING_FORMAT_AUTO;
    if (name == "deepseek") return COMMON_REASONING_FORMAT_DEEPSEEK;
    if (name == "deepseek-legacy") return COMMON_REASONING_FORMAT_DEEPSEEK_LEGACY;
    throw std::runtime_error("Unknown reasoning format: " + name);
}
