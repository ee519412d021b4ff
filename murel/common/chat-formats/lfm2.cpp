// ChatML-style turns with reasoning between "<think>" and "</think>" and tool
// calls as a bracketed list of Python-style calls between
// "<|tool_call_start|>" and "<|tool_call_end|>". Two template forms share the
// handler; they differ only in the tool-list markers kept whole.
#include "chat-handlers.h"
#include "chat-peg.h"

namespace {

// Prepares prompt, parser and grammar for two template variants through one shared init function.
// History messages are first copied with their reasoning under the key the templates read, then
// rendered. After that the reply parser is put together from an optional thinking part and one of
// three answer forms: calls, schema output or plain text. The marker accessors feed the parser,
// the preserved tokens and the grammar trigger alike.
const std::string& ASSISTANT_OPEN() {
    // A function-local static is built on the first call, so it does not depend on the
    // initialization order of other files, and the returned reference stays valid until the
    // program ends.
    static const std::string v = "<|im_start|>assistant\n";
    return v;
}
const std::string& THINK_OPEN() {
    static const std::string v = "<think>";
    return v;
}
const std::string& THINK_CLOSE() {
    static const std::string v = "</think>";
    return v;
}
const std::string& CALL_START() {
    static const std::string v = "<|tool_call_start|>";
    return v;
}
const std::string& CALL_END() {
    static const std::string v = "<|tool_call_end|>";
    return v;
}

// The templates read an assistant turn's reasoning as "thinking".
common_json with_thinking(const common_json& messages) {
    common_json out = common_json::array();
    // Anything but an array yields an empty array, so the caller gets a list to render in each
    // case.
    if (!messages.is_array()) return out;
    for (size_t i = 0; i < messages.size(); i++) {
        const common_json& m = messages.at(i);
        common_json copy = m;
        // The original key stays beside the new one, and a "thinking" value already in the message
        // is replaced. A null reasoning_content is no string and is skipped.
        if (m.is_object() && m.contains("reasoning_content") && m.at("reasoning_content").is_string())
            copy["thinking"] = m.at("reasoning_content");
        out.push_back(copy);
    }
    return out;
}

}  // namespace

common_chat_params common_chat_params_init_lfm2(const common_chat_template& tmpl, const common_chat_handler_inputs& in,
                                                bool with_tool_list_tokens) {
    const common_json messages = with_thinking(in.messages);
    common_chat_params out = chat_params_begin(tmpl, in, THINK_OPEN(), {THINK_CLOSE()}, &messages);
    out.preserved_tokens = {CALL_START(), CALL_END(), THINK_OPEN(), THINK_CLOSE()};
    if (with_tool_list_tokens) {
        out.preserved_tokens.push_back("<|tool_list_start|>");
        out.preserved_tokens.push_back("<|tool_list_end|>");
    }

    chat_params_prefill(out, in, ASSISTANT_OPEN() + THINK_OPEN(), THINK_CLOSE());

    const bool has_tools = chat_inputs_has_tools(in);
    const bool has_schema = chat_inputs_has_schema(in);
    const bool tools_active = chat_inputs_tools_active(in);
    // A template whose source lacks "<think>" turns extraction off even if the caller asked for
    // it; think is then an empty match and such text stays in the answer.
    const bool extract_reasoning =
        chat_inputs_extract_reasoning(in) && tmpl.get_source().find(THINK_OPEN()) != std::string::npos;

    common_chat_peg_builder b;
    const common_peg_parser think =
        extract_reasoning ? b.optional(THINK_OPEN() + b.reasoning(b.until(THINK_CLOSE())) + THINK_CLOSE()) : b.eps();
    // The default for a reply with neither tools nor schema: all that is left is content.
    common_peg_parser answer = b.content(b.rest());
    if (tools_active) {
        const common_peg_parser calls =
            b.rule("tool-calls",
                   b.trigger_rule(
                       "tool-call",
                       CALL_START() + b.python_tool_calls(in.tools, in.parallel_tool_calls, true, true) + CALL_END()));
        // with the choice left to the model, a reply without calls is an answer too
        answer = b.content(b.until(CALL_START())) +
                 (in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED ? calls : b.optional(calls));
    } else if (has_schema) {
        answer = chat_response_format(b, in);
    }
    // The assistant marker is a plain literal here, not an optional one, so the parsed text has to
    // begin with it.
    b.set_root(ASSISTANT_OPEN() + think + answer + b.end());
    out.parser = b.build();

    if (has_schema || tools_active) {
        // With tools and an automatic choice this is !(false || (true && false)), so true: text is
        // free until CALL_START appears. A schema or a required call gives false, and the grammar
        // holds from the first token.
        const bool lazy = !(has_schema || (has_tools && in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED));
        chat_params_grammar(out, lazy, {{1, CALL_START(), MUREL_TOKEN_NULL}});
    }
    return out;
}

common_chat_params common_chat_params_init_lfm2_tool_list(const common_chat_template& tmpl,
                                                          const common_chat_handler_inputs& in) {
    // The flag changes nothing but the preserved tokens; parser and grammar are the same for both
    // variants.
    return common_chat_params_init_lfm2(tmpl, in, true);
}

common_chat_params common_chat_params_init_lfm2_5(const common_chat_template& tmpl,
                                                  const common_chat_handler_inputs& in) {
    return common_chat_params_init_lfm2(tmpl, in, false);
}
