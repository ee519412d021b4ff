// The channel format: assistant messages are "<|start|>assistant", a channel
// (analysis for reasoning, commentary for preambles and tool calls, final for
// the answer), an optional recipient and constraint, then "<|message|>", the
// body and "<|end|>".
#include "chat-formats/channel.h"
#include "chat-handlers.h"
#include "chat-peg.h"

namespace {

// Reads a reply as a run of finished messages followed by one closing piece: the schema's
// response, a tool call, a final answer or a message to some other recipient. Which of these are
// allowed depends on the schema first and on the tools second.
common_peg_parser build_parser(common_chat_peg_builder& b, const common_chat_handler_inputs& in, bool has_schema,
                               bool extract_reasoning) {
    auto header = [&]() { return b.token("<|start|>") + "assistant"; };
    auto start = b.rule("start", header());
    auto end = b.rule("end", b.token("<|end|>"));
    auto message_content = b.rule("message-content", b.until_parser(b.token("<|end|>")));
    auto channel_kind = [&]() { return b.token("<|channel|>") + (b.literal("commentary") | b.literal("analysis")); };
    auto constraint = [&]() {
        return b.optional(b.chars("[ ]") + b.optional(b.token("<|constrain|>")) + b.chars("[A-Za-z0-9_-]"));
    };
    // Covers a commentary channel that is opened and then followed directly by another channel
    // header. The preamble rule starts with the same tokens but needs the message token next, so
    // the two do not collide.
    auto assistant_prefix = [&]() {
        return b.optional(b.token("<|channel|>") + "commentary" + b.optional(b.literal(" to=assistant")));
    };

    // With extraction only the body becomes reasoning. Otherwise the whole message, channel
    // markers included, is kept as content.
    if (extract_reasoning) {
        b.rule("analysis", assistant_prefix() + b.token("<|channel|>") + "analysis" + b.token("<|message|>") +
                               b.reasoning(message_content) + end);
    } else {
        b.rule("analysis", b.content(assistant_prefix() + b.token("<|channel|>") + "analysis" +
                                     b.token("<|message|>") + message_content + end));
    }
    auto preamble = b.rule("preamble", b.token("<|channel|>") + "commentary" + b.token("<|message|>") +
                                           b.content(message_content) + end);
    // The closing end token is not part of this rule: the body stops in front of it or at the end
    // of the text.
    auto final_msg = b.rule("final", assistant_prefix() + b.token("<|channel|>") + "final" + constraint() +
                                         b.token("<|message|>") + b.content(message_content));
    auto unsolicited =
        b.rule("unsolicited", b.atomic(b.optional(channel_kind()) + " to=" + message_content + end));
    auto any = b.rule("any", preamble | b.ref("analysis"));

    if (has_schema) {
        auto response = b.rule("response-format", b.token("<|channel|>") + "final" + constraint() +
                                                      b.token("<|message|>") +
                                                      chat_response_format(b, in));
        // Only analysis messages may come before the response here; a preamble is not accepted.
        return b.zero_or_more(start + b.ref("analysis")) + start + response;
    }

    if (chat_inputs_tools_active(in)) {
        auto in_role = b.choice_empty();
        auto in_channel = b.choice_empty();
        foreach_tool_function(in.tools, [&](size_t i, const common_json& tool) {
            const common_json& function = tool.at("function");
            const std::string name = function.at("name").get_string();
            const common_json params = normalize_tool_parameters(function);
            const std::string id = "tool-" + std::to_string(i);
            auto name_p = b.tool_name(b.literal(name));
            auto args = [&]() { return b.tool_args(b.schema(b.json(), id + "-schema", params)); };
            // The recipient can stand in two places. In the role it reads "
            // to=functions.NAME<|channel|>commentary<|message|>{...}", so the channel follows the
            // name. In the channel it reads "<|channel|>commentary
            // to=functions.NAME<|message|>{...}", so the channel was already read before the name.
            // Because the message token must follow, a tool named get does not match a call of
            // get_time.
            in_role |= b.rule(id + "-in-role",
                              b.atomic(name_p + channel_kind() + constraint() + b.token("<|message|>")) + args());
            in_channel |=
                b.rule(id + "-in-channel", b.atomic(name_p + constraint() + b.token("<|message|>")) + args());
        });
        auto recipient = [&]() { return b.tool_open(b.literal(" to=functions.")); };
        auto call_in_role = b.trigger_rule_with_start("tool-call-in-role", header() + recipient(), in_role);
        auto call_in_channel =
            b.trigger_rule_with_start("tool-call-in-channel", header() + channel_kind() + recipient(), in_channel);
        // Each call is one "tool", as in every other family's tool branch.
        auto tool_call = b.tool(b.choice({call_in_role, call_in_channel}));
        auto history = b.zero_or_more(start + any);
        // A required choice leaves no way to end in a final message. Both forms of the return
        // admit a single call, which comes last.
        if (in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED) return history + tool_call;
        return history + (tool_call | (start + final_msg));
    }

    // Without active tools a message addressed to a recipient is still parsed, but its text is not
    // tagged as content or as a tool call.
    return b.zero_or_more(start + any) + start + (final_msg | unsolicited);
}

}  // namespace

common_chat_params common_chat_params_init_gpt_oss(const common_chat_template& tmpl,
                                                   const common_chat_handler_inputs& in) {
    common_chat_params data;
    channel_render(data, tmpl, in);
    channel_set_frame(data, in);
    data.turn_markers = channel_turn_markers();

    const bool has_tools = chat_inputs_has_tools(in);
    const bool has_schema = chat_inputs_has_schema(in);
    const bool extract_reasoning = chat_inputs_extract_reasoning(in);
    // The parser is built for every request, as it also splits plain replies into reasoning and
    // content. The grammar is made only when a schema or usable tools constrain the output.
    const bool build = has_schema || (has_tools && in.tool_filter.tool_choice != CHAT_TOOL_CHOICE_NONE);

    common_chat_peg_builder b(in.special_tokens);
    b.set_root(build_parser(b, in, has_schema, extract_reasoning));
    data.parser = b.build();

    if (build) {
        data.grammar_lazy = false;
        // With optional tools the grammar scans free text up to a call's start.
        data.grammar = chat_parser_grammar(data.parser, chat_grammar_lazy(in, has_schema));
    }
    return data;
}
