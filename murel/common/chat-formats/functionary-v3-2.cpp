// Recipient-addressed assistant turns: every piece of the turn follows ">>>"
// and a recipient on its own line. "all" is text for the user; any other
// recipient is a tool, and the piece is its arguments as one JSON object.
#include "chat-handlers.h"
#include "chat-peg.h"

namespace {

const std::string& HEADER_OPEN() {
    static const std::string v = "<|start_header_id|>assistant<|end_header_id|>\n\n";
    return v;
}
const std::string& RECIPIENT() {
    static const std::string v = ">>>";
    return v;
}
const std::string& PREFILL_HEAD() {
    static const std::string v = HEADER_OPEN() + ">>>all\n";
    return v;
}

}  // namespace

common_chat_params common_chat_params_init_functionary_v3_2(const common_chat_template& tmpl,
                                                            const common_chat_handler_inputs& in) {
    common_chat_params out;
    out.prompt = chat_template_render(tmpl, in);
    out.generation_prompt = chat_template_generation_prompt(tmpl, in);
    out.format = COMMON_CHAT_FORMAT_PEG;
    out.preserved_tokens = {">>>all"};

    chat_params_prefill_answer(out, in, PREFILL_HEAD());

    const bool tools_active = chat_inputs_tools_active(in);
    const int32_t choice = in.tool_filter.tool_choice;

    // Every piece, the first included, is read from its own ">>>" on: the
    // header's last three characters open the first piece, and a call after
    // text or after another call is introduced the same way, which is also
    // where the lazy grammar's trigger puts its start.
    common_chat_peg_builder b;
    const common_peg_parser content_to_end = b.literal(RECIPIENT() + "all\n") + b.content(b.rest());
    common_peg_parser answer = content_to_end;
    if (tools_active) {
        common_peg_parser call = b.choice_empty();
        foreach_tool_function(in.tools, [&](size_t i, const common_json& tool) {
            const common_json& function = tool.at("function");
            const std::string name = function.at("name").get_string();
            const std::string prefix = "tool-" + std::to_string(i);
            call |= b.rule(prefix, b.tool(b.tool_open(b.tool_name(b.literal(name)) + "\n") +
                                          b.tool_args(b.schema(b.json(), prefix + "-schema",
                                                               normalize_tool_parameters(function)))));
        });
        const common_peg_parser one = RECIPIENT() + call;
        const common_peg_parser tools =
            b.trigger_rule("tools", in.parallel_tool_calls ? b.one_or_more(one) : one);
        const common_peg_parser content_block = b.literal(RECIPIENT() + "all\n") + b.content(b.until(RECIPIENT()));
        answer = choice == CHAT_TOOL_CHOICE_REQUIRED ? b.choice({content_block + tools, tools})
                                                     : b.choice({content_block + tools, content_to_end, tools});
    }
    b.set_root(HEADER_OPEN() + answer + b.end());
    out.parser = b.build();

    if (tools_active) chat_params_grammar(out, chat_grammar_lazy(in, false), {{2, ">>>(?!all)", MUREL_TOKEN_NULL}});
    return out;
}
