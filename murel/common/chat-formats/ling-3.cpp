// Ling 3.0: "<role>...</role>" turns ended by "<|role_end|>", thinking in
// "<think>", and calls "<tool_call>" NAME "<arg_key>" K "</arg_key>"
// "<arg_value>" V "</arg_value>" ... "</tool_call>" with each value typed by
// the JSON kinds its schema admits.
#include "chat-handlers.h"
#include "chat-peg.h"

namespace {

// Sets up prompt, reply parser and grammar for a format whose argument values may be text or JSON.
// The init function prefills first, works out whether the turn starts inside thinking, and passes
// that to build_parser, which accepts a missing opening marker on that ground. build_parser
// creates one shared rule for string values and hands it through tool_rule to argument_value,
// which picks the value form from the schema's type mask.
const char* const ASSISTANT = "<role>ASSISTANT</role>";
const char* const THINK_OPEN = "<think>";
const char* const THINK_CLOSE = "</think>";
const char* const CALL_OPEN = "<tool_call>";
const char* const CALL_CLOSE = "</tool_call>";
const char* const KEY_OPEN = "<arg_key>";
const char* const KEY_CLOSE = "</arg_key>";
const char* const VALUE_OPEN = "<arg_value>";
const char* const VALUE_CLOSE = "</arg_value>";
const char* const ROLE_END = "<|role_end|>";

// Whether the assistant turn opens inside a thinking block.
bool thinking_forced_open(const common_chat_handler_inputs& in, const std::string& generation_prompt) {
    // A requested prefill settles the question alone; the generation prompt is searched when there
    // is none.
    if (in.prefill_requested()) return in.prefill_mode != 3;
    const size_t open = generation_prompt.rfind(THINK_OPEN);
    if (open == std::string::npos) return false;
    const size_t close = generation_prompt.rfind(THINK_CLOSE);
    // Compares the last markers of each kind. In "<think></think>" the close is at 7 and the open
    // at 0, so the block is closed and the result is false; in "</think><think>" the close at 0
    // lies before the open at 8, so it is true.
    return close == std::string::npos || close < open;
}

// Chooses among three value forms. Each of them also takes the closing "</arg_value>", so the
// caller adds the opening marker and nothing after the value.
common_peg_parser argument_value(common_chat_peg_builder& p, const std::string& name,
                                 const common_chat_schema_property& prop,
                                 const std::shared_ptr<const common_chat_schema_document>& doc,
                                 const common_peg_parser& string_value) {
    const uint32_t mask = common_chat_schema_type_mask(*prop.schema);
    if (schema_type_mask_only(mask, SCHEMA_TYPE_STRING)) return string_value;
    // The property's schema lives inside doc, which is why the shared pointer is passed along with
    // the raw one.
    const common_peg_parser typed =
        p.tool_arg_value(p.schema_node(p.json(), name + "-schema", doc, prop.schema.get())) +
        p.tool_arg_close(p.literal(VALUE_CLOSE));
    // For a schema that admits integer and string, "12" matches the typed form, while "12a" fails
    // at its closing marker and falls back to text.
    if (!schema_type_mask_has(mask, SCHEMA_TYPE_STRING)) return typed;
    // JSON where the text is one, else text; the grammar offers the text form only.
    return p.obnf(p.atomic(typed) | string_value, "ling3-arg-string");
}

common_peg_parser tool_rule(common_chat_peg_builder& p, size_t i, const common_json& function,
                            const common_peg_parser& string_value) {
    const std::string id = std::to_string(i);
    // Kept apart because required arguments are matched as a complete set and optional ones as a
    // free repetition.
    std::vector<common_peg_parser> required, optional;
    foreach_tool_parameter(function, [&](size_t j, const common_chat_schema_property& prop,
                                         const std::shared_ptr<const common_chat_schema_document>& doc) {
        const std::string name = "ling3-arg-" + id + "-" + std::to_string(j);
        const common_peg_parser key =
            p.tool_arg_open(p.literal(KEY_OPEN) + p.tool_arg_name(p.literal(prop.name)) + KEY_CLOSE);
        const common_peg_parser arg = p.rule(
            name,
            p.space() + p.tool_arg(key + p.space() + VALUE_OPEN + argument_value(p, name, prop, doc, string_value)));
        (prop.required ? required : optional).push_back(arg);
    });
    // Required arguments come first, in any order among themselves. Optional ones follow and may
    // repeat or be missing, so their place is after the last required one.
    common_peg_parser args = p.any_order("ling3-" + id + "-args", required);
    if (!optional.empty()) args += p.zero_or_more(p.choice(optional));
    const std::string name = function.at("name").get_string();
    return p.rule("ling3-tool-" + id,
                  p.tool(p.tool_open(p.literal(CALL_OPEN) + p.tool_name(p.literal(name)) + p.space()) +
                         p.tool_args(args) + p.tool_close(p.space() + CALL_CLOSE)));
}

common_peg_parser build_parser(common_chat_peg_builder& p, const common_chat_handler_inputs& in, bool forced_open,
                               bool has_schema) {
    const bool extract = chat_inputs_extract_reasoning(in);
    // A turn opened inside thinking may go straight to a call, so "plan<tool_call>" ends the
    // thinking at "plan". Otherwise a call marker within the block is part of the thought.
    const common_peg_parser text = forced_open ? p.until_one_of({THINK_CLOSE, CALL_OPEN}) : p.until(THINK_CLOSE);
    const common_peg_parser thought = chat_reasoning_text(p, extract, text);
    common_peg_parser root = p.optional(p.literal(ASSISTANT) + p.space());
    // With a schema the function returns here: both thinking markers are mandatory, the rest has
    // to be the structured answer, and no calls are looked for.
    if (has_schema) {
        return root + THINK_OPEN + thought + THINK_CLOSE + p.space() +
               chat_response_format(p, in, "response-format") + p.end();
    }
    // Only a turn that opened inside the block may leave out "<think>";
    // otherwise an answer without one is no thinking.
    const common_peg_parser open = p.literal(THINK_OPEN);
    root += p.optional((forced_open ? p.optional(open) : open) + thought + p.optional(p.literal(THINK_CLOSE)));
    const common_peg_parser tail = p.optional(p.content(p.until(ROLE_END))) + p.optional(p.literal(ROLE_END));
    if (!chat_inputs_tools_active(in)) return root + tail + p.end();

    // argument_value refers to this rule by its name as text, so the two spellings have to stay
    // equal.
    const common_peg_parser string_value = p.rule(
        "ling3-arg-string", p.tool_arg_string_value(p.until(VALUE_CLOSE)) + p.tool_arg_close(p.literal(VALUE_CLOSE)));
    common_peg_parser alternatives = p.choice_empty();
    foreach_tool_function(in.tools, [&](size_t i, const common_json& tool) {
        alternatives |= tool_rule(p, i, tool.at("function"), string_value);
    });
    common_peg_parser calls = alternatives;
    // Without parallel calls a second "<tool_call>" is not matched as a call; with them,
    // whitespace may stand between calls.
    if (in.parallel_tool_calls) calls += p.zero_or_more(p.space() + alternatives);
    // Text after the calls and the end marker belong to the triggered rule, so the model may still
    // add an answer once the calls are written.
    const common_peg_parser section =
        p.trigger_rule("ling3-tool-call",
                       calls + p.space() + p.optional(p.content(p.until(ROLE_END))) + p.optional(p.literal(ROLE_END)));
    root += p.optional(p.content(p.until(CALL_OPEN)));
    root += in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED ? section : p.optional(section);
    return root + tail + p.end();
}

}  // namespace

common_chat_params common_chat_params_init_ling_3(const common_chat_template& tmpl,
                                                  const common_chat_handler_inputs& in) {
    // CALL_OPEN counts as an end of reasoning here to agree with the stops build_parser uses for a
    // turn opened inside thinking.
    common_chat_params out = chat_params_begin(tmpl, in, THINK_OPEN, {THINK_CLOSE, CALL_OPEN});
    out.preserved_tokens = {THINK_OPEN, THINK_CLOSE, CALL_OPEN,   CALL_CLOSE, KEY_OPEN,
                            KEY_CLOSE,  VALUE_OPEN,  VALUE_CLOSE, ROLE_END};
    out.turn_markers = {
        {CHAT_TURN_ASSISTANT, ASSISTANT, {}},
        {CHAT_TURN_USER, "<role>HUMAN</role>", {}},
        {CHAT_TURN_TOOL, "<role>OBSERVATION</role>", {}},
        {CHAT_TURN_SYSTEM, "<role>SYSTEM</role>", {}},
    };
    // Generation stops at this marker, and the parser takes it as optional, so the reply parses
    // whether or not the marker is part of the text.
    out.additional_stops = {ROLE_END};

    chat_params_prefill(out, in, std::string(ASSISTANT) + "\n" + THINK_OPEN, THINK_CLOSE);
    // Has to follow chat_params_begin and the prefill, since it reads the generation prompt they
    // leave in out.
    const bool forced_open = thinking_forced_open(in, out.generation_prompt);
    const bool has_schema = chat_inputs_has_nonempty_schema(in);

    common_chat_peg_builder p;
    p.set_root(build_parser(p, in, forced_open, has_schema));
    out.parser = p.build();

    if (has_schema || chat_inputs_tools_active(in)) {
        // The grammar is lazy when calls are possible but not demanded; it then starts at
        // CALL_OPEN. A schema or a required call makes it hold from the start.
        const bool lazy = !(has_schema || in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED);
        chat_params_grammar(out, lazy, {{1, CALL_OPEN, -1}});
    }
    return out;
}
