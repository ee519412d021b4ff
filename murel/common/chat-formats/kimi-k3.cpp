// Kimi K3: every message is an "<|open|>message role=...<|sep|>" ...
// "<|close|>message<|sep|>" block holding think, response and tools blocks
// of the same shape; each call carries one argument block per parameter with
// its value as plain text.
#include "chat-handlers.h"
#include "chat-peg.h"

namespace {

// Builds the chat parameters for one reply: the rendered prompt with its prefill, a PEG parser for
// the model's text and, when tools are active, a grammar for the calls. The init function at the
// end drives the rest: it lets build_parser assemble the reply from header, thinking, response and
// tools parts, and that function asks tool_rule for one alternative per tool. These marker strings
// are shared by parser, prefill and grammar trigger, so a changed marker changes all three
// together.
const char* const HEADER = "<|open|>message role=\"assistant\"<|sep|>";
const char* const THINK_OPEN = "<|open|>think<|sep|>";
const char* const THINK_CLOSE = "<|close|>think<|sep|>";
const char* const RESPONSE_OPEN = "<|open|>response<|sep|>";
const char* const RESPONSE_CLOSE = "<|close|>response<|sep|>";
const char* const TOOLS_OPEN = "<|open|>tools<|sep|>";
const char* const TOOLS_CLOSE = "<|close|>tools<|sep|>";
const char* const CALL_OPEN = "<|open|>call tool=\"";
const char* const CALL_CLOSE = "<|close|>call<|sep|>";
const char* const ARG_OPEN = "<|open|>argument key=\"";
const char* const ARG_CLOSE = "<|close|>argument<|sep|>";
const char* const SEP = "<|sep|>";
const char* const MESSAGE_CLOSE = "<|close|>message<|sep|>";
const char* const END_OF_MESSAGE = "<|end_of_msg|>";

// The declared "type" when it is one string; anything else reads as text.
std::string property_type(const common_json& schema) {
    // The tests run in this order because a lookup needs an object and get_string needs a string.
    // A schema such as {"type": ["integer", "null"]} or one with just an "enum" fails the last or
    // second test and is read as plain text.
    if (schema.is_object() && schema.contains("type") && schema.at("type").is_string()) {
        return schema.at("type").get_string();
    }
    return "string";
}

// Builds the rule for one call. The index i goes into the rule names, so two tools cannot collide:
// the third parameter of the second tool becomes "kimi-k3-arg-1-2".
common_peg_parser tool_rule(common_chat_peg_builder& p, size_t i, const common_json& function) {
    const std::string name = function.at("name").get_string();
    const std::string id = std::to_string(i);
    // Attributes after the name are read and dropped.
    const common_peg_parser attributes = p.literal("\"") + p.until(SEP) + SEP;
    const common_json params = normalize_tool_parameters(function);
    // A function without properties keeps this empty match, so its call has to close right after
    // the opening tag.
    common_peg_parser args = p.eps();
    if (params.is_object() && params.contains("properties") && params.at("properties").is_object() &&
        !params.at("properties").empty()) {
        common_peg_parser one = p.choice_empty();
        size_t j = 0;
        for (const common_json_item it : params.at("properties")) {
            // A typed value must be JSON, so the grammar never offers text a
            // caller could not read back as the declared kind.
            const common_peg_parser value = property_type(*it.value) == "string"
                                                ? p.tool_arg_string_value(p.until(ARG_CLOSE))
                                                : p.space() + p.tool_arg_value(p.json()) + p.space();
            one |= p.rule("kimi-k3-arg-" + id + "-" + std::to_string(j++),
                          p.tool_arg(p.tool_arg_open(p.literal(ARG_OPEN)) + p.tool_arg_name(p.literal(it.key)) +
                                     attributes + value + p.tool_arg_close(p.literal(ARG_CLOSE))));
        }
        // Arguments match in any order, may repeat and may be left out; the schema's required list
        // plays no part in this rule.
        args = p.zero_or_more(one);
    }
    // For a tool f, the opening <|open|>call tool="f" index="1"<|sep|> splits into CALL_OPEN, the
    // name f, and attributes, which takes the closing quote, the index and the separator.
    return p.rule("kimi-k3-tool-" + id,
                  p.tool(p.tool_open(p.literal(CALL_OPEN) + p.tool_name(p.literal(name)) + attributes) +
                         p.tool_args(args) + p.tool_close(p.literal(CALL_CLOSE))));
}

common_peg_parser build_parser(common_chat_peg_builder& p, const common_chat_handler_inputs& in) {
    const bool tools_active = chat_inputs_tools_active(in);
    // Without markers all text up to a response or tools block is thinking.
    std::vector<std::string> thinking_ends = {THINK_CLOSE, RESPONSE_OPEN};
    // With tools off, the tools marker does not end the thinking and stays part of its text.
    if (tools_active) thinking_ends.push_back(TOOLS_OPEN);
    const common_peg_parser thinking_text = p.until_one_of(thinking_ends);
    common_peg_parser root = p.optional(p.literal(HEADER));
    // Both markers are optional because thinking can also stop at another block:
    // "a<|open|>response<|sep|>b" gives the thinking "a", no close marker, and the content "b".
    root += p.optional(p.optional(p.literal(THINK_OPEN)) +
                       chat_reasoning_text(p, chat_inputs_extract_reasoning(in), thinking_text) +
                       p.optional(p.literal(THINK_CLOSE)));
    // MESSAGE_CLOSE is among the stops so that a response without its own close marker does not
    // take the end of the message into the content.
    root += p.optional(p.literal(RESPONSE_OPEN)) +
            p.content(p.until_one_of({RESPONSE_CLOSE, TOOLS_OPEN, MESSAGE_CLOSE})) +
            p.optional(p.literal(RESPONSE_CLOSE));
    if (tools_active) {
        common_peg_parser calls = p.choice_empty();
        foreach_tool_function(
            in.tools, [&](size_t i, const common_json& tool) { calls |= tool_rule(p, i, tool.at("function")); });
        // The rule takes the end of the message itself, so a reply with calls is complete inside
        // the triggered rule. The same two optional markers in the return below then match nothing
        // and serve replies without calls.
        const common_peg_parser block = p.trigger_rule(
            "kimi-k3-tool-call", p.literal(TOOLS_OPEN) + p.one_or_more(calls) + TOOLS_CLOSE +
                                     p.optional(p.literal(MESSAGE_CLOSE)) + p.optional(p.literal(END_OF_MESSAGE)));
        // A required choice makes the block mandatory, so a reply of plain content fails to parse.
        root += in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED ? block : p.optional(block);
    }
    return root + p.optional(p.literal(MESSAGE_CLOSE)) + p.optional(p.literal(END_OF_MESSAGE)) + p.end();
}

}  // namespace

common_chat_params common_chat_params_init_kimi_k3(const common_chat_template& tmpl,
                                                   const common_chat_handler_inputs& in) {
    common_chat_params out = chat_params_begin(tmpl, in, THINK_OPEN, {THINK_CLOSE});
    out.preserved_tokens = {"<|open|>", "<|close|>", SEP, END_OF_MESSAGE};
    // The tool and system markers stop after the role, before "<|sep|>", so further attributes on
    // those turns do not matter to them.
    out.turn_markers = {
        {CHAT_TURN_ASSISTANT, HEADER, {}},
        {CHAT_TURN_USER, "<|open|>message role=\"user\"<|sep|>", {}},
        {CHAT_TURN_TOOL, "<|open|>message role=\"tool\"", {}},
        {CHAT_TURN_SYSTEM, "<|open|>message role=\"system\"", {}},
    };

    // The second string closes the thinking and opens the response in one step, the same order in
    // which build_parser expects the two markers.
    chat_params_prefill(out, in, std::string(HEADER) + THINK_OPEN, std::string(THINK_CLOSE) + RESPONSE_OPEN);

    common_chat_peg_builder p;
    p.set_root(build_parser(p, in));
    out.parser = p.build();

    if (chat_inputs_tools_active(in)) {
        // The second argument is true unless a call is required. In that case the grammar waits
        // for TOOLS_OPEN, the text that the trigger rule starts with, and leaves thinking and
        // response free.
        chat_params_grammar(out, in.tool_filter.tool_choice != CHAT_TOOL_CHOICE_REQUIRED, {{1, TOOLS_OPEN, -1}});
    }
    return out;
}
