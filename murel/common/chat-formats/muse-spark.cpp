// Muse Spark chat format: the assistant writes a run of messages, each
// "<|start|>assistant", an optional " to=RECIPIENT", "<|message|>" and a body
// closed by "<|eom|>" (the last may end with "<|eot|>"). Thinking goes to
// "self", a preamble to "commentary", the answer to "user" or nobody, and a
// tool call to any other recipient with an "<atem:function_calls>" body.
#include "chat-formats/xml-args.h"
#include "chat-handlers.h"
#include "chat-peg.h"

namespace {

// The role is part of this constant, which serves as the generation prompt and as the parser's
// "start" rule.
const char* const START = "<|start|>assistant";
const char* const ARG_CLOSE = "</atem:parameter>";

// Fires at an assistant message addressed to neither self, commentary nor user.
const char* const CALL_PATTERN =
    "<\\|start\\|>assistant( to=(?!self<\\|message\\|>)(?!commentary<\\|message\\|>)(?!user<\\|message\\|>)[^<]*?"
    "<\\|message\\|>)";

// Holds the builder together with the request flags. Parsers made here point back to b, so the
// struct must stay in place and alive until b.build() has run. It is filled by position, so a
// change in field order must be repeated where it is created.
struct muse_spark_parser {
    const common_chat_handler_inputs& in;
    bool extract, has_schema, tools_active, grammar_wanted;
    common_chat_peg_builder b;

    // COMMON_PEG_NONE means that the shared string parser has not been built yet.
    uint64_t string_id = COMMON_PEG_NONE;

    // One value parser shared by every parameter that can be a string.
    common_peg_parser string_value() {
        if (string_id == COMMON_PEG_NONE)
            string_id =
                b.through_one(b.tool_arg_string_value(b.until(ARG_CLOSE)), b.tool_arg_close(b.literal(ARG_CLOSE))).id;
        // The handle is made anew from the stored id, so each string parameter refers to the same
        // parser.
        return {string_id, &b};
    }

    common_peg_parser tool_rule(size_t i, const common_json& tool) {
        const std::string name = tool.at("function").at("name").get_string();
        const std::string prefix = "tool-" + std::to_string(i);
        auto args = xml_tool_args(b, tool.at("function"), prefix, "<atem:parameter name=\"", ARG_CLOSE,
                                  [&] { return string_value(); });
        // The recipient is matched as free text up to "<|message|>"; the recorded tool name comes
        // from the invoke element. The rule begins at " to=" because the caller has already
        // matched the start marker.
        auto open = b.tool_open(b.literal(" to=") + b.until("<|message|>") + "<|message|><atem:function_calls>" +
                                b.space() + "<atem:invoke name=\"" + b.tool_name(b.literal(name)) + "\">" + b.space());
        auto close = b.tool_close(b.literal("</atem:invoke>") << "</atem:function_calls>");
        return b.rule(prefix, b.tool(open + b.space() + b.tool_args(args) + b.space() + close));
    }

    common_peg_parser build_root() {
        auto start = b.rule("start", b.literal(START));
        // Without extraction or a grammar nothing needs telling apart, so the reply stays whole as
        // content, markers included.
        if (!extract && !grammar_wanted) return start + b.content(b.rest());

        auto think_text = b.until("<|eom|>");
        auto analysis =
            b.rule("analysis", " to=self<|message|>" + chat_reasoning_text(b, extract, think_text) +
                                   "<|eom|>");
        auto preamble = b.rule("preamble", " to=commentary<|message|>" + b.content(b.until("<|eom|>")) + "<|eom|>");
        auto aside = b.rule("aside", analysis | preamble);
        // The sequence ends with a start marker of its own, so every tail below begins at the
        // recipient. Thinking and preambles may alternate in any number before it.
        auto asides = b.zero_or_more(start + aside) + start;

        if (has_schema) {
            auto answer = chat_response_format(b, in);
            auto fenced = b.literal("```json") << answer << "```";
            return asides + b.rule("response-format", b.optional(b.literal(" to=user")) + "<|message|>" +
                                                          b.choice({fenced, answer}));
        }
        // Either end marker stops the answer and is left unread. The tool branch relies on this,
        // as it matches "<|eom|>" itself before a call that follows the answer.
        auto final_msg = b.rule("final", b.optional(b.literal(" to=user")) + "<|message|>" +
                                             b.content(b.until_one_of({"<|eot|>", "<|eom|>"})));
        if (!tools_active) return asides + final_msg;

        auto one_call = b.choice_empty();
        foreach_tool_function(in.tools, [&](size_t i, const common_json& tool) { one_call |= tool_rule(i, tool); });
        auto calls = one_call;
        // Each further call needs "<|eom|>" and a new start marker, because one_call covers
        // neither.
        if (in.parallel_tool_calls) calls = calls + b.zero_or_more("<|eom|>" + start + one_call);
        auto tool_call = b.trigger_rule("tool-call", calls);
        if (in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED) return asides + tool_call;
        // The call is tried first. A message to "user", or to nobody, lacks the function call
        // body, so it falls through to the final answer.
        return asides + b.choice({tool_call, final_msg + b.optional("<|eom|>" + start + tool_call)});
    }
};

}  // namespace

common_chat_params common_chat_params_init_muse_spark(const common_chat_template& tmpl,
                                                      const common_chat_handler_inputs& in) {
    common_chat_params out;
    const bool has_tools = chat_inputs_has_tools(in);
    const bool has_schema = chat_inputs_has_schema(in);
    const bool tools_active = chat_inputs_tools_active(in);
    const bool required = has_tools && in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED;
    const bool grammar_wanted = has_schema || tools_active;

    out.prompt = chat_template_render(tmpl, in);
    out.generation_prompt = START;
    out.format = COMMON_CHAT_FORMAT_PEG;
    out.supports_reasoning = true;
    out.preserved_tokens = {"<|start|>",        "<|message|>",      "<|eom|>",           "<|eot|>",
                            "<atem:function_calls>", "<atem:invoke", "<atem:parameter", "</atem:parameter>",
                            "</atem:invoke>",   "</atem:function_calls>"};
    out.turn_markers = {
        {CHAT_TURN_ASSISTANT, "<|start|>assistant", {}},
        {CHAT_TURN_USER, "<|start|>user", {}},
        {CHAT_TURN_SYSTEM, "<|start|>system", {}},
        {CHAT_TURN_TOOL, "<|start|>tool", {}},
    };

    chat_params_prefill(out, in, std::string(START) + " to=self<|message|>",
                        "<|eom|><|start|>assistant to=user<|message|>");

    // The values follow the order of the fields: request, four flags, an empty builder, and no
    // string parser yet.
    muse_spark_parser p{in, chat_inputs_extract_reasoning(in), has_schema, tools_active, grammar_wanted, {}, COMMON_PEG_NONE};
    p.b.set_root(p.build_root());
    out.parser = p.b.build();

    // A schema or a required call constrains the reply from its start; with automatic choice the
    // grammar waits for CALL_PATTERN. The lookaheads include "<|message|>", so "
    // to=self<|message|>" does not fire but " to=selfie<|message|>" does. The captured group
    // starts at " to=", exactly where the tool rules begin.
    if (grammar_wanted) chat_params_grammar(out, !(has_schema || required), {{2, CALL_PATTERN, MUREL_TOKEN_NULL}});
    return out;
}
