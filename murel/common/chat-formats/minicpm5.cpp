// MiniCPM5 chat format: "<|im_start|>" turns, thinking in "<think>" ...
// "</think>", and each tool call an XML-like element
// <function name="NAME"><param name="ARG">VALUE</param>...</function>, where
// a string value may be wrapped in "<![CDATA[" ... "]]>".
#include "chat-formats/xml-args.h"
#include "chat-handlers.h"
#include "chat-peg.h"

namespace {

const char* const ASSISTANT_OPEN = "<|im_start|>assistant\n";

struct minicpm5_parser {
    const common_chat_handler_inputs& in;
    common_chat_peg_builder b;
    uint64_t string_id = COMMON_PEG_NONE;

    common_peg_parser close() { return b.tool_arg_close(b.literal("</param>")); }

    // Shared by every parameter that can be a string: CDATA-wrapped (so the
    // text may hold "</param>") or plain up to "</param>". The plain form's
    // look-ahead has no grammar counterpart, so the grammar also admits a
    // plain value that begins with "<![CDATA[" (the parser refuses it).
    common_peg_parser string_value() {
        if (string_id == COMMON_PEG_NONE) {
            auto cdata = "<![CDATA[" + b.through_one(b.tool_arg_string_value(b.until("]]>")), b.literal("]]>")) +
                         close();
            auto plain = b.negate(b.literal("<![CDATA[")) +
                         b.through_one(b.tool_arg_string_value(b.until("</param>")), close());
            string_id = b.choice({cdata, plain}).id;
        }
        return {string_id, &b};
    }

    common_peg_parser tool_rule(size_t i, const common_json& tool) {
        const common_json& function = tool.at("function");
        const std::string name = function.at("name").get_string();
        const std::string prefix = "tool-" + std::to_string(i);
        auto args = xml_tool_args(b, function, prefix, "<param name=\"", "</param>", [&] { return string_value(); });
        auto open = b.tool_open(b.literal("<function name=\"") + b.tool_name(b.literal(name)) + "\">");
        return b.rule(prefix, b.tool(open + b.space() + b.tool_args(args) + b.space() +
                                     b.tool_close(b.literal("</function>"))));
    }

    common_peg_parser build_root(bool has_schema, bool tools_active) {
        auto root = b.literal(ASSISTANT_OPEN);
        if (chat_inputs_extract_reasoning(in))
            root = root + ((b.literal("<think>") << b.reasoning(b.until("</think>")) << "</think>") + b.space());
        if (has_schema) return root + chat_response_format(b, in, "response-format");
        if (!tools_active) return root + b.content(b.rest()) + b.end();

        auto one_call = b.choice_empty();
        foreach_tool_function(in.tools, [&](size_t i, const common_json& tool) { one_call |= tool_rule(i, tool); });
        auto calls = b.trigger_rule("tool-call", b.repeat(one_call + b.space(), 1, in.parallel_tool_calls ? -1 : 1));
        // Only a required tool choice makes a call obligatory; in automatic
        // mode an answer without "<function" is plain content.
        const bool required = in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED;
        return root + b.content(b.until("<function")) + (required ? calls : b.optional(calls)) + b.end();
    }
};

}  // namespace

common_chat_params common_chat_params_init_minicpm5(const common_chat_template& tmpl,
                                                    const common_chat_handler_inputs& in) {
    const bool has_tools = chat_inputs_has_tools(in);
    const bool has_schema = chat_inputs_has_nonempty_schema(in);
    const bool tools_active = chat_inputs_tools_active(in);

    common_chat_params out = chat_params_begin(tmpl, in, "<think>", {"</think>"});
    out.preserved_tokens = {"<function", "<param", "</function>", "</param>", "<think>", "</think>"};
    out.turn_markers = {
        {CHAT_TURN_ASSISTANT, "<|im_start|>assistant", {}},
        {CHAT_TURN_TOOL, "<|im_start|>user\n<tool_response>", {}},
        {CHAT_TURN_USER, "<|im_start|>user", {}},
        {CHAT_TURN_SYSTEM, "<|im_start|>system", {}},
    };

    chat_params_prefill(out, in, std::string(ASSISTANT_OPEN) + "<think>\n", "\n</think>\n\n");

    minicpm5_parser p{in, {}};
    p.b.set_root(p.build_root(has_schema, tools_active));
    out.parser = p.b.build();

    if (has_schema || tools_active) {
        const bool lazy = !(has_schema || (has_tools && in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED));
        chat_params_grammar(out, lazy, {{1, "<function", MUREL_TOKEN_NULL}});
    }
    return out;
}
