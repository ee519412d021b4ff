/*
 * Supplies the steps that the format handlers share, from reading the request to exporting the
 * grammar. The tool and parameter walks feed a callback, which lets a handler add its alternatives
 * to a parser one by one. The opening step fills a fresh result with the prompts and reasoning
 * markers, a prefill step may then rewrite the generation prompt and extend the prompt, and the
 * grammar step comes last because it exports the finished parser. No state is kept between calls;
 * everything passes through the arguments and the result.
 */
#include "chat-handlers.h"

#include "common-log.h"
#include "json-schema-to-grammar.h"

// Keeps neighbouring parts different in kind by merging text into a last part of the same kind.
// With parts [{"Hi", input}], appending "<a>" and then "b" as template text gives two parts, "Hi"
// and "<a>b". Empty text adds nothing, so no empty part arises here.
void chat_text_parts_append(std::vector<chat_text_part>& parts, const std::string& text, bool is_input) {
    if (text.empty()) return;
    if (!parts.empty() && parts.back().is_input == is_input) {
        parts.back().text += text;
        return;
    }
    parts.push_back({text, is_input});
}

static bool msg_is_empty(const common_chat_msg& m) {
    return m.content.empty() && m.content_parts.empty() && m.tool_calls.empty() && m.reasoning_content.empty() &&
           m.tool_name.empty() && m.tool_call_id.empty();
}

// A mode alone is not enough: a message whose text, parts, calls, reasoning and tool fields are
// all empty counts as no prefill.
bool chat_template_params::prefill_requested() const { return prefill_mode != 0 && !msg_is_empty(prefill_message); }

void foreach_tool_function(const common_json& tools, const std::function<void(size_t, const common_json&)>& fn) {
    if (!tools.is_array()) return;
    for (size_t i = 0; i < tools.size(); i++) {
        const common_json& tool = tools.at(i);
        // The tests run left to right, so a member is looked up only after the entry is known to
        // be an object that has it.
        const bool is_function = tool.is_object() && tool.contains("type") && tool.at("type").is_string() &&
                                 tool.at("type").get_string() == "function" && tool.contains("function");
        if (!is_function) {
            // Checked here as well so that the tool is not dumped to text when the line would not
            // be shown.
            if (common_log_verbosity_threshold >= 3)
                common_log_msg(3, OVRA_LOG_LEVEL_INFO, "Skipping tool without function: %s\n", tool.dump(2).c_str());
            continue;
        }
        // Passes the whole entry, not its "function" member. With a skipped entry at 0, the first
        // call gets index 1, so names built from the index still point into the original array.
        fn(i, tool);
    }
}

void foreach_tool_parameter(
    const common_json& function,
    const std::function<void(size_t, const common_chat_schema_property&,
                             const std::shared_ptr<const common_chat_schema_document>&)>& fn) {
    // Shared ownership lets a callback store the document in a parser that outlives this walk; a
    // local object would leave the property pointers dangling.
    auto doc = std::make_shared<const common_chat_schema_document>(
        schema_document_from_json(normalize_tool_parameters(function)));
    // The kind test is what makes the cast below valid. Any other root, or none, yields no calls
    // at all.
    if (!doc->root || doc->root->kind() != COMMON_CHAT_SCHEMA_OBJECT) return;
    const auto& obj = static_cast<const common_chat_schema_object&>(*doc->root);
    for (size_t i = 0; i < obj.properties.size(); i++) fn(i, obj.properties[i], doc);
}

// Strings have no alternative here, so a mask of string alone gives back the empty choice and the
// caller must treat strings itself.
common_peg_parser chat_json_kinds(common_peg_parser_builder& b, uint32_t mask) {
    common_peg_parser kinds = b.choice_empty();
    if (schema_type_mask_has(mask, SCHEMA_TYPE_OBJECT)) kinds |= b.json_object();
    if (schema_type_mask_has(mask, SCHEMA_TYPE_ARRAY)) kinds |= b.json_array();
    // Number and integer share one parser, added once even if both bits are set. A mask with bits
    // 2 and 3, which is 12, yields a single alternative.
    if (schema_type_mask_has(mask, SCHEMA_TYPE_NUMBER) || schema_type_mask_has(mask, SCHEMA_TYPE_INTEGER))
        kinds |= b.json_number();
    if (schema_type_mask_has(mask, SCHEMA_TYPE_BOOLEAN)) kinds |= b.json_bool();
    if (schema_type_mask_has(mask, SCHEMA_TYPE_NULL)) kinds |= b.json_null();
    return kinds;
}

bool chat_inputs_has_tools(const common_chat_handler_inputs& in) { return in.tools.is_array() && !in.tools.empty(); }

bool chat_inputs_has_schema(const common_chat_handler_inputs& in) { return in.json_schema.is_object(); }

bool chat_inputs_has_nonempty_schema(const common_chat_handler_inputs& in) {
    return in.json_schema.is_object() && !in.json_schema.empty();
}

// Tools that are listed but switched off by the tool choice count as inactive.
bool chat_inputs_tools_active(const common_chat_handler_inputs& in) {
    return chat_inputs_has_tools(in) && in.tool_filter.tool_choice != CHAT_TOOL_CHOICE_NONE;
}

bool chat_inputs_extract_reasoning(const common_chat_handler_inputs& in) {
    return in.reasoning_format != COMMON_REASONING_FORMAT_NONE;
}

common_chat_params chat_params_begin(const common_chat_template& tmpl, const common_chat_handler_inputs& in,
                                     const std::string& reasoning_start, std::vector<std::string> reasoning_ends,
                                     const common_json* messages) {
    common_chat_params out;
    // Both renders take the same `messages`, which keeps the generation prompt in step with the
    // prompt it belongs to.
    out.prompt = chat_template_render(tmpl, in, messages);
    out.generation_prompt = chat_template_generation_prompt(tmpl, in, messages);
    out.format = COMMON_CHAT_FORMAT_PEG;
    out.supports_reasoning = true;
    out.reasoning_start = reasoning_start;
    out.reasoning_ends = std::move(reasoning_ends);
    return out;
}

common_peg_parser chat_reasoning_text(common_chat_peg_builder& b, bool extract, const common_peg_parser& text) {
    return extract ? b.reasoning(text) : b.content(text);
}

common_peg_parser chat_response_format(common_chat_peg_builder& b, const common_chat_handler_inputs& in,
                                       const std::string& rule) {
    return b.content(b.schema(b.json(), rule, in.json_schema));
}

void chat_params_prefill(common_chat_params& out, const common_chat_handler_inputs& in, const std::string& open,
                         const std::string& close) {
    // Without a prefill both prompts stay as rendered. With one, the generation prompt is
    // replaced, so `open` has to carry whatever must stand before the reasoning.
    if (!in.prefill_requested()) return;
    out.generation_prompt = open + in.prefill_message.reasoning_content;
    // In the other mode `close` is left out and the reasoning block stays open for the model to
    // continue.
    if (in.prefill_mode == COMMON_CHAT_PREFILL_CONTENT)
        out.generation_prompt += close + in.prefill_message.content_text("\n\n");
    chat_text_parts_append(out.prompt, out.generation_prompt, false);
}

void chat_params_prefill_answer(common_chat_params& out, const common_chat_handler_inputs& in,
                                const std::string& open) {
    if (!in.prefill_requested()) return;
    out.generation_prompt = open + in.prefill_message.content_text("\n\n");
    chat_text_parts_append(out.prompt, out.generation_prompt, false);
}

std::string chat_parser_grammar(const common_peg_arena& parser, bool lazy) {
    return build_grammar([&](const common_grammar_builder& b) { parser.build_grammar(b, lazy); });
}

// A schema wins over the tool choice: with a schema and the choice AUTO the grammar still applies
// from the first token.
bool chat_grammar_lazy(const common_chat_handler_inputs& in, bool has_schema) {
    return !has_schema && in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_AUTO;
}

// Call it only once `out.parser` is built, as the grammar is exported from it. Triggers already
// present are kept and the new ones follow them.
void chat_params_grammar(common_chat_params& out, bool lazy, const std::vector<common_grammar_trigger>& triggers) {
    out.grammar_lazy = lazy;
    out.grammar = chat_parser_grammar(out.parser, lazy);
    out.grammar_triggers.insert(out.grammar_triggers.end(), triggers.begin(), triggers.end());
}
