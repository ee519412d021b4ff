// Chatbot turns with an optional thinking block, then either a text answer or
// an action holding a JSON list of tool calls, each with "tool_call_id",
// "tool_name" and "parameters". Every marker is matched as plain text.
#include "chat-handlers.h"
#include "chat-peg.h"

namespace {

const std::string& TURN_START() {
    static const std::string v = "<|START_OF_TURN_TOKEN|>";
    return v;
}
const std::string& TURN_END() {
    static const std::string v = "<|END_OF_TURN_TOKEN|>";
    return v;
}
const std::string& CHATBOT() {
    static const std::string v = "<|CHATBOT_TOKEN|>";
    return v;
}
const std::string& USER() {
    static const std::string v = "<|USER_TOKEN|>";
    return v;
}
const std::string& SYSTEM() {
    static const std::string v = "<|SYSTEM_TOKEN|>";
    return v;
}
const std::string& THINK_OPEN() {
    static const std::string v = "<|START_THINKING|>";
    return v;
}
const std::string& THINK_CLOSE() {
    static const std::string v = "<|END_THINKING|>";
    return v;
}
const std::string& TEXT_OPEN() {
    static const std::string v = "<|START_TEXT|>";
    return v;
}
const std::string& TEXT_CLOSE() {
    static const std::string v = "<|END_TEXT|>";
    return v;
}
const std::string& ACTION_OPEN() {
    static const std::string v = "<|START_ACTION|>";
    return v;
}
const std::string& ACTION_CLOSE() {
    static const std::string v = "<|END_ACTION|>";
    return v;
}
const std::string& RESULT_OPEN() {
    static const std::string v = "<|START_TOOL_RESULT|>";
    return v;
}
const std::string& RESULT_CLOSE() {
    static const std::string v = "<|END_TOOL_RESULT|>";
    return v;
}

}  // namespace

common_chat_params common_chat_params_init_cohere2_moe(const common_chat_template& tmpl,
                                                       const common_chat_handler_inputs& in) {
    common_chat_params out = chat_params_begin(tmpl, in, THINK_OPEN(), {THINK_CLOSE()});
    out.preserved_tokens = {TURN_START(),   TURN_END(),    CHATBOT(),     USER(),       SYSTEM(),
                            THINK_OPEN(),   THINK_CLOSE(), TEXT_OPEN(),   TEXT_CLOSE(), ACTION_OPEN(),
                            ACTION_CLOSE(), RESULT_OPEN(), RESULT_CLOSE()};
    // The system marker is a prefix of the tool marker, so the longer one is listed first; a
    // first-match search in the other order would take tool results for system turns.
    out.turn_markers = {{CHAT_TURN_ASSISTANT, TURN_START() + CHATBOT(), {}},
                        {CHAT_TURN_USER, TURN_START() + USER(), {}},
                        {CHAT_TURN_TOOL, TURN_START() + SYSTEM() + RESULT_OPEN(), {}},
                        {CHAT_TURN_SYSTEM, TURN_START() + SYSTEM(), {}}};

    chat_params_prefill(out, in, TURN_START() + CHATBOT() + THINK_OPEN(), THINK_CLOSE() + TEXT_OPEN());

    const bool has_tools = chat_inputs_has_tools(in);
    // an empty schema object asks for nothing
    const bool has_schema = chat_inputs_has_nonempty_schema(in);
    const bool extract_reasoning = chat_inputs_extract_reasoning(in);
    const int32_t choice = in.tool_filter.tool_choice;
    // A tool choice of none turns calls off even when the request lists tools; the parser then
    // accepts a text answer alone.
    const bool calls_allowed = has_tools && choice != CHAT_TOOL_CHOICE_NONE;

    common_chat_peg_builder b;
    // Thinking also stops where an answer or action opens, because the closing marker may be
    // missing. In "<|START_THINKING|>plan<|START_ACTION|>[...]" the thinking is "plan", the
    // optional close matches nothing, and the action is left for the answer parser.
    const common_peg_parser think_text = b.until_one_of({THINK_CLOSE(), TEXT_OPEN(), ACTION_OPEN()});
    // Without extraction the block is kept as content, its markers included, so no text of the
    // reply is dropped.
    const common_peg_parser thinking =
        extract_reasoning ? b.optional(THINK_OPEN() + b.reasoning(think_text) + b.optional(b.literal(THINK_CLOSE())))
                          : b.optional(b.content(THINK_OPEN() + think_text + b.optional(b.literal(THINK_CLOSE()))));
    // A schema replaces the free text between the text markers; it does not apply to an action.
    const common_peg_parser text_body = has_schema ? chat_response_format(b, in) : b.content(b.until(TEXT_CLOSE()));
    const common_peg_parser text = TEXT_OPEN() + text_body + b.optional(b.literal(TEXT_CLOSE()));
    common_peg_parser answer = text;
    if (calls_allowed) {
        const common_peg_parser action = b.json_tool_calls(
            ACTION_OPEN(), ACTION_CLOSE(), in.tools, in.parallel_tool_calls, true, "tool_name", "parameters", true,
            false, "tool_call_id", "", {"tool_call_id", "tool_name", "parameters"});
        // A required choice removes the text alternative, so a plain answer no longer parses.
        // Otherwise either form is accepted, even when a schema is set.
        answer = choice == CHAT_TOOL_CHOICE_REQUIRED ? action : b.choice({action, text});
    }
    // The root starts at the turn header, so the text given to this parser must include that
    // header and not begin at the model's first new token.
    b.set_root(TURN_START() + CHATBOT() + thinking + answer + b.optional(b.literal(TURN_END())) + b.end());
    out.parser = b.build();

    // A reply with neither a schema nor calls has nothing to constrain and gets no grammar.
    if (has_schema || calls_allowed) {
        chat_params_grammar(out, chat_grammar_lazy(in, has_schema), {{1, ACTION_OPEN(), MUREL_TOKEN_NULL}});
    }
    return out;
}
