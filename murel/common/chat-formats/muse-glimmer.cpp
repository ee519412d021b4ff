// Assistant turns as a sequence of messages on special tokens: thinking
// addressed " to=self", the answer " to=user" (or unaddressed), and tool calls
// addressed to the tool, each an "<atem:function_calls>" block with one invoke
// element. The generation prompt is fixed, and the grammar always constrains
// the whole reply.
#include "chat-handlers.h"
#include "chat-peg.h"

namespace {

const std::string& START() {
    // A function-local static is built once, on the first call, and the returned reference stays
    // valid until the program ends.
    static const std::string v = "<|start|>";
    return v;
}
const std::string& MESSAGE() {
    static const std::string v = "<|message|>";
    return v;
}
const std::string& EOM() {
    static const std::string v = "<|eom|>";
    return v;
}
const std::string& PARAM_CLOSE() {
    // String arguments use this text both as the point where the raw value stops and as the
    // literal that closes it, so the two cannot drift apart.
    static const std::string v = "</atem:parameter>";
    return v;
}
const std::string& FENCE_OPEN() {
    static const std::string v = "```json";
    return v;
}
const std::string& FENCE_CLOSE() {
    static const std::string v = "```";
    return v;
}

}  // namespace

common_chat_params common_chat_params_init_muse_glimmer(const common_chat_template& tmpl,
                                                        const common_chat_handler_inputs& in) {
    common_chat_params out;
    out.prompt = chat_template_render(tmpl, in);
    // The prompt stops before the recipient, so the model itself writes " to=self", " to=user", a
    // tool name or nothing. The "start" rule matches this same text, so the two must change
    // together.
    out.generation_prompt = START() + "assistant";
    out.format = COMMON_CHAT_FORMAT_PEG;
    out.supports_reasoning = true;
    out.preserved_tokens = {START(),
                            MESSAGE(),
                            EOM(),
                            "<atem:function_calls>",
                            "<atem:invoke",
                            "<atem:parameter",
                            PARAM_CLOSE(),
                            "</atem:invoke>",
                            "</atem:function_calls>"};
    out.turn_markers = {{CHAT_TURN_ASSISTANT, START() + "assistant", {}},
                        {CHAT_TURN_USER, START() + "user", {}},
                        {CHAT_TURN_SYSTEM, START() + "system", {}},
                        {CHAT_TURN_TOOL, START() + "tool", {}}};

    // These are the opening of a thinking message and the switch from thinking to the answer. The
    // switch has to close one message and open another, because the two have different recipients.
    chat_params_prefill(out, in, START() + "assistant to=self" + MESSAGE(),
                        EOM() + START() + "assistant to=user" + MESSAGE());

    const bool has_schema = chat_inputs_has_schema(in);
    const bool tools_active = chat_inputs_tools_active(in);
    const bool extract_reasoning = chat_inputs_extract_reasoning(in);
    const bool grammar_wanted = has_schema || tools_active;

    common_chat_peg_builder b(in.special_tokens);
    const common_peg_parser start = b.rule("start", b.token(START()) + "assistant");
    // The text stops in front of the end marker without taking it. The "analysis" rule matches the
    // marker itself, and the tool branch needs it unread after a final answer to join on a call.
    const common_peg_parser up_to_eom = b.until_parser(b.token(EOM()));
    const common_peg_parser thinking = chat_reasoning_text(b, extract_reasoning, up_to_eom);
    const common_peg_parser analysis = b.rule("analysis", " to=self" + b.token(MESSAGE()) + thinking + b.token(EOM()));
    // A repetition succeeds only if " to=self" follows the start marker. Otherwise the marker is
    // given back, which is why each branch below matches its own start marker again.
    const common_peg_parser thoughts = b.zero_or_more(start + analysis);

    common_peg_parser root;
    // With no extraction and no grammar, everything after the start marker is content, including
    // the markers of any thinking message.
    if (!extract_reasoning && !grammar_wanted) {
        // The schema is tested before the tools, so a request with both gets a parser for the
        // schema answer alone.
        root = start + b.content(b.rest());
    } else if (has_schema) {
        const common_peg_parser answer =
            chat_response_format(b, in);
        // The fenced form is tried first; a reply without the opening fence falls through to the
        // bare answer.
        const common_peg_parser body = b.choice({FENCE_OPEN() << answer << FENCE_CLOSE(), answer});
        root =
            thoughts + start + b.rule("response-format", b.optional(b.literal(" to=user")) + b.token(MESSAGE()) + body);
    } else if (tools_active) {
        common_peg_parser one = b.choice_empty();
        foreach_tool_function(in.tools, [&](size_t i, const common_json& tool) {
            const common_json& function = tool.at("function");
            const std::string name = function.at("name").get_string();
            const std::string prefix = "tool-" + std::to_string(i);

            // The parameters are alternatives in one choice that is repeated below, so they may
            // come in any order.
            common_peg_parser element = b.choice_empty();
            bool has_params = false;
            common_peg_parser string_value;  // shared by every string parameter of the tool
            bool have_string_value = false;
            foreach_tool_parameter(function, [&](size_t j, const common_chat_schema_property& prop,
                                                 const std::shared_ptr<const common_chat_schema_document>& doc) {
                has_params = true;
                const common_peg_parser open = b.tool_arg_open("<atem:parameter name=\"" +
                                                               b.tool_arg_name(b.literal(prop.name)) + "\">");
                common_peg_parser value;
                // A schema that accepts a string is read as raw text up to the closing tag, with
                // no JSON quoting. For parameters path (string), line (integer) and text (string),
                // path builds the shared parser, line gets its own JSON rule and text reuses the
                // one from path.
                if (common_chat_schema_accepts_string(*prop.schema)) {
                    if (!have_string_value) {
                        string_value = b.through_one(b.tool_arg_string_value(b.until(PARAM_CLOSE())),
                                                     b.tool_arg_close(b.literal(PARAM_CLOSE())));
                        have_string_value = true;
                    }
                    value = string_value;
                } else {
                    // Both indexes go into the rule name to keep it unique: parameter 2 of tool 1
                    // gives "tool-1-arg-2-schema".
                    value = b.tool_arg_value(b.schema_node(b.json(), prefix + "-arg-" + std::to_string(j) + "-schema",
                                                           doc, prop.schema.get())) +
                            b.tool_arg_close(b.literal(PARAM_CLOSE()));
                }
                element |= b.tool_arg(open + value);
            });
            // A tool without parameters would leave an empty choice to repeat, so it gets the
            // empty parser instead.
            const common_peg_parser args = has_params ? b.zero_or_more(element + b.space()) : b.eps();
            const common_peg_parser call =
                b.literal("<atem:function_calls>") << ("<atem:invoke name=\"" + name + "\">") << b.tool_args(args)
                                                   << b.tool_close(b.literal("</atem:invoke>"))
                                                   << "</atem:function_calls>";
            // The tool name is recorded from the recipient and must appear again in the invoke
            // element, since both are built from the same name. A message sent to one tool that
            // invokes another does not match.
            one |= b.tool_open(b.token(START()) + "assistant to=" + b.tool_name(b.literal(name)) + b.token(MESSAGE())) +
                   b.rule(prefix, call);
        });
        // The end marker stands between calls and is not matched after the last one.
        const common_peg_parser calls =
            b.rule("tool-calls", in.parallel_tool_calls ? one + b.zero_or_more(b.token(EOM()) + one) : one);
        const common_peg_parser final_ =
            b.rule("final", b.optional(b.literal(" to=user")) + b.token(MESSAGE()) + b.content(up_to_eom));
        // Required choice leaves calls as the only thing that may follow the thinking. Otherwise
        // the reply is either calls at once, or an answer with optional calls after it, as in
        // "<|message|>Hi<|eom|><|start|>assistant to=f" and so on.
        root = in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED
                   ? thoughts + calls
                   : thoughts + b.choice({calls, start + final_ + b.optional(b.token(EOM()) + calls)});
    } else {
        const common_peg_parser final_ =
            b.rule("final", b.optional(b.literal(" to=user")) + b.token(MESSAGE()) + b.content(up_to_eom));
        root = thoughts + start + final_;
    }
    b.set_root(root);
    out.parser = b.build();

    // The false turns lazy mode off, so the grammar holds from the first token and no trigger is
    // needed.
    if (grammar_wanted) out.grammar = chat_parser_grammar(out.parser, false);
    return out;
}
