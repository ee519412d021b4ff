// Templates that separate a message's role from its text with "<|role_sep|>"
// and messages from each other with "<|message_sep|>". The answer runs up to
// the first separator; at most one tool call follows, as a message of the role
// "function call" holding one JSON object with "name" and "arguments".
#include "chat-handlers.h"
#include "chat-peg.h"

namespace {

const std::string& ASSISTANT_START() {
    static const std::string v = "assistant<|role_sep|>\n";
    return v;
}
const std::string& MESSAGE_SEP() {
    static const std::string v = "<|message_sep|>\n\n";
    return v;
}
const std::string& TOOL_CALL_START() {
    static const std::string v = "<|message_sep|>\n\nfunction call<|role_sep|>\n";
    return v;
}

}  // namespace

common_chat_params common_chat_params_init_gigachat_v3(const common_chat_template& tmpl,
                                                       const common_chat_handler_inputs& in) {
    common_chat_params out;
    out.prompt = chat_template_render(tmpl, in);
    out.generation_prompt = chat_template_generation_prompt(tmpl, in);
    out.format = COMMON_CHAT_FORMAT_PEG;
    out.preserved_tokens = {"<|message_sep|>\n\n", "<|role_sep|>\n"};

    chat_params_prefill_answer(out, in, ASSISTANT_START());

    const int32_t choice = in.tool_filter.tool_choice;
    const bool with_tools = chat_inputs_has_tools(in) && choice != CHAT_TOOL_CHOICE_NONE;

    common_chat_peg_builder b;
    common_peg_parser body = b.content(b.rest());
    if (with_tools) {
        common_peg_parser tools = b.choice_empty();
        // every entry is read: an entry without "function" or "name" is a request error here
        for (size_t i = 0; i < in.tools.size(); i++) {
            const common_json& function = in.tools.at(i).at("function");
            const std::string name = function.at("name").get_string();
            const std::string prefix = "tool-" + std::to_string(i);
            const common_peg_parser name_member = b.json_member("name", "\"" + b.tool_name(b.literal(name)) + "\"");
            const common_peg_parser args_member = b.json_member(
                "arguments", b.tool_args(b.schema(b.json(), prefix + "-schema", normalize_tool_parameters(function))));
            tools |= b.rule(prefix, b.tool_open("{" << name_member) << "," << args_member << "}");
        }
        const common_peg_parser call = b.rule("tool-call", TOOL_CALL_START() + tools);
        const common_peg_parser calls =
            b.trigger_rule("tool-call-root", b.repeat(call, choice == CHAT_TOOL_CHOICE_REQUIRED ? 1 : 0, 1));
        body = b.content(b.until(MESSAGE_SEP())) << calls;
    }
    b.set_root(ASSISTANT_START() + body);
    out.parser = b.build();

    if (with_tools) chat_params_grammar(out, chat_grammar_lazy(in, false), {{1, TOOL_CALL_START(), MUREL_TOKEN_NULL}});
    return out;
}
