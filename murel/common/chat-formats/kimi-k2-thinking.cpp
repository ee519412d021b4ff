// Kimi K2 Thinking: a fixed assistant header, an optional "<think>" block,
// the answer, then an optional section of calls whose ids are
// "functions." + name + ":" + digits and whose arguments are one JSON object.
#include "chat-handlers.h"
#include "chat-peg.h"

namespace {

const char* const HEADER = "<|im_assistant|>assistant<|im_middle|>";
const char* const THINK_OPEN = "<think>";
const char* const THINK_CLOSE = "</think>";
const char* const SECTION_BEGIN = "<|tool_calls_section_begin|>";
const char* const SECTION_END = "<|tool_calls_section_end|>";
const char* const CALL_BEGIN = "<|tool_call_begin|>";
const char* const ARGS_BEGIN = "<|tool_call_argument_begin|>";
const char* const CALL_END = "<|tool_call_end|>";

// The root is extended step by step: header, thinking, answer, calls. Both return paths end with
// p.end(), so leftover text is not silently ignored.
common_peg_parser build_parser(common_chat_peg_builder& p, const common_chat_handler_inputs& in) {
    const bool tools_active = chat_inputs_tools_active(in);
    common_peg_parser root = p.literal(HEADER);
    // Without extraction this step is skipped, and a thinking block goes to the content below
    // together with its tags.
    if (chat_inputs_extract_reasoning(in)) {
        // An unclosed block ends where the calls begin.
        root +=
            p.optional(p.literal(THINK_OPEN) + p.reasoning(p.until_one_of({THINK_CLOSE, SECTION_BEGIN, CALL_BEGIN})) +
                       p.optional(p.literal(THINK_CLOSE)));
    }
    if (!tools_active) return root + p.content(p.rest()) + p.end();

    // Either marker ends the answer, because the section marker may be missing and a call may
    // start directly.
    root += p.content(p.until_one_of({SECTION_BEGIN, CALL_BEGIN}));
    common_peg_parser alternatives = p.choice_empty();
    foreach_tool_function(in.tools, [&](size_t i, const common_json& tool) {
        const common_json& function = tool.at("function");
        const std::string name = function.at("name").get_string();
        const std::string id = "tool-" + std::to_string(i);
        // For "functions.get_time:0" the whole text is the id and "get_time" the name. The colon
        // makes the name match exactly, so a tool "get" does not fit here.
        const common_peg_parser call_id =
            p.tool_id(p.literal("functions.") + p.tool_name(p.literal(name)) + ":" + p.chars("[0-9]", 1, -1));
        const common_peg_parser args =
            p.tool_args(p.schema(p.json(), id + "-schema", normalize_tool_parameters(function)));
        alternatives |= p.rule(
            id, p.tool(p.tool_open(call_id + ARGS_BEGIN) + args + p.tool_close(p.optional(p.literal(CALL_END)))));
    });
    const bool required = in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED;
    // At least one call when required, otherwise possibly none; without parallel calls at most
    // one.
    const common_peg_parser calls = p.trigger_rule(
        "tool-call", p.repeat(p.literal(CALL_BEGIN) + alternatives, required ? 1 : 0, in.parallel_tool_calls ? -1 : 1));
    // The section markers stay outside the trigger rule, which begins with the call marker, the
    // same text that triggers the grammar below. Since all parts are optional when no call is
    // required, a plain answer also matches.
    root += p.rule("tool-calls", p.optional(p.literal(SECTION_BEGIN)) + calls + p.optional(p.literal(SECTION_END)));
    return root + p.end();
}

}  // namespace

common_chat_params common_chat_params_init_kimi_k2_thinking(const common_chat_template& tmpl,
                                                            const common_chat_handler_inputs& in) {
    common_chat_params out = chat_params_begin(tmpl, in, THINK_OPEN, {THINK_CLOSE});
    out.preserved_tokens = {SECTION_BEGIN, SECTION_END, CALL_BEGIN, ARGS_BEGIN, CALL_END, THINK_OPEN, THINK_CLOSE};

    // The prefix repeats the header because the parser expects it at the start of its input.
    chat_params_prefill(out, in, std::string(HEADER) + THINK_OPEN, THINK_CLOSE);

    common_chat_peg_builder p;
    p.set_root(build_parser(p, in));
    out.parser = p.build();

    // Without active tools no grammar is set, and the reply is read as free text.
    if (chat_inputs_tools_active(in)) chat_params_grammar(out, chat_grammar_lazy(in, false), {{1, CALL_BEGIN, -1}});
    return out;
}
