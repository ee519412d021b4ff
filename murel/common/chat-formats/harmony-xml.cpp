// The channel format with XML-like tool arguments: a tool call is an
// assistant message " to=" + the tool on the analysis channel constrained to
// xml, whose body is a list of <rfl:parameter name="..."> elements holding
// raw text. Markers are matched as plain text, and messages and elements
// without their closing marker are still read.
#include "chat-formats/channel.h"
#include "chat-handlers.h"
#include "chat-peg.h"
#include "json-schema-to-grammar.h"

namespace {

// Read before each message the parser accepts. It is also a delimiter: a new header ends an
// analysis message or a tool call that was left without its end marker.
const char* const HEADER = "<|start|>assistant";
const char* const ANALYSIS_MARKER = "<|channel|>analysis<|message|>";
const char* const FINAL_MARKER = "<|channel|>final<|message|>";
const char* const END = "<|end|>";
// Takes in the newline after the opening tag, so an argument's text begins on the following line
// and that newline is not part of the value.
const char* const NAME_END = "\">\n";
const char* const TOOL_CHANNEL = "<|channel|>analysis <|constrain|>xml<|message|>";

// Built on the first call and shared afterwards. Callers get a reference and copy the list when
// they need to extend it.
const std::vector<std::string>& stop_list() {
    static const std::vector<std::string> stops = {"<|call|>",   "<|return|>",    "<|endoftext|>", "<|im_end|>",
                                                   "<|fim_pad|>", "<|repo_name|>", "<|file_sep|>"};
    return stops;
}

const std::string& parameter_open() {
    static const std::string text = "<rfl:parameter name=\"";
    return text;
}

const std::string& parameter_close() {
    static const std::string text = "\n</rfl:parameter>";
    return text;
}

// The texts followed by the stop list.
std::vector<std::string> harmony_stop_list_append(std::vector<std::string> texts) {
    // The begin and end iterators come from two separate calls, which is valid because stop_list
    // returns the same static object both times.
    texts.insert(texts.end(), stop_list().begin(), stop_list().end());
    return texts;
}

// The alternatives keep the order of the list. An empty list gives a choice without alternatives.
common_peg_parser literal_choice(common_chat_peg_builder& b, const std::vector<std::string>& texts) {
    common_peg_parser c = b.choice_empty();
    for (const std::string& t : texts) c |= b.literal(t);
    return c;
}

// Builds one of three shapes, tested in this order: a schema answer, a reply that may call tools,
// a plain reply. A schema therefore leaves no path for tool calls. All three begin with the header
// and the history of analysis messages.
common_peg_parser build_parser(common_chat_peg_builder& b, const common_chat_handler_inputs& in) {
    const bool has_schema = chat_inputs_has_schema(in);
    auto start = b.rule("start", b.literal(HEADER));
    auto stops = [&]() { return literal_choice(b, stop_list()); };
    // The constrain marker directly before a header is a delimiter of its own. For
    // "abc<|constrain|><|start|>assistant" the body is "abc"; with HEADER alone the stray marker
    // would end up in the reasoning. The end parser below then takes the marker and leaves the
    // header for the next message.
    auto analysis_body =
        b.until_one_of(harmony_stop_list_append({END, "<|constrain|><|start|>assistant", HEADER}));
    auto analysis_end = b.optional(b.literal(END) | b.literal("<|constrain|>") | stops());
    if (chat_inputs_extract_reasoning(in)) {
        b.rule("analysis", b.literal(ANALYSIS_MARKER) + b.reasoning(analysis_body) + analysis_end);
    } else {
        // Without extraction nothing is stripped: the channel marker, the body and the end marker
        // all go to the content.
        b.rule("analysis", b.atomic(b.content(b.literal(ANALYSIS_MARKER))) + b.content(analysis_body + analysis_end));
    }
    auto final_msg = b.rule("final", b.literal(FINAL_MARKER) +
                                         b.content(b.until_one_of(harmony_stop_list_append({END}))) +
                                         b.optional(b.literal(END) | stops()));
    // Each analysis message has to be followed by another header. After the history the position
    // is therefore just behind a header, where the alternatives below expect a channel marker or "
    // to=". The rule is referenced by name because either branch above may have defined it.
    auto history = b.zero_or_more(b.ref("analysis") + start);

    if (has_schema) {
        // Accepts an optional format name between channel and message marker, as in
        // "<|channel|>final <|constrain|>json<|message|>". The whole part may be missing, but if
        // present the name needs at least one character.
        auto constraint =
            b.optional(b.space() + b.optional(b.literal("<|constrain|>")) + b.chars("[A-Za-z0-9_-]", 1, -1));
        auto response = b.rule("response-format",
                               b.literal("<|channel|>final") + constraint + "<|message|>" +
                                   chat_response_format(b, in) +
                                   b.optional(b.literal(END) | stops()));
        return start + history + response;
    }

    if (chat_inputs_tools_active(in)) {
        // These texts show that the current argument is over even though its close tag is missing:
        // another element, the end marker or a stop text.
        const std::vector<std::string> param_delims = harmony_stop_list_append({parameter_open(), END});
        std::vector<std::string> value_delims = {parameter_close()};
        // The newline belongs to the delimiter, not to the value: "ls\n<|end|>" yields "ls". An
        // "<|end|>" in the middle of a line does not cut the value.
        for (const std::string& d : param_delims) value_delims.push_back("\n" + d);
        auto delim_choice = [&]() { return literal_choice(b, param_delims); };
        // An element ends at its close tag, or at a newline before the next
        // element or the end of the message; generation always writes the tag.
        const std::string close_grammar =
            obnf_format_literal("\n") + " " + obnf_format_literal("</rfl:parameter>") + "?";
        // Consumes one newline and only looks at what follows. In "5\n\n<rfl:parameter name=" the
        // first newline closes the value, the second is left for newline_gap, and the next element
        // stays unread.
        auto newline_before_next = [&]() {
            return b.literal("\n") + b.peek(b.optional(b.literal("\n")) + delim_choice());
        };
        auto soft_close = [&]() { return b.tool_arg_close(newline_before_next()); };
        auto arg_close = [&]() {
            return b.tool_arg_close(
                b.obnf(b.literal(parameter_close()) | newline_before_next(), close_grammar));
        };
        auto string_value = [&]() { return b.tool_arg_string_value(b.until_one_of(value_delims)); };
        // Registered up front under this name because the grammar texts below refer to it by name.
        // Renaming it means changing those texts too.
        b.rule("rfl-arg-string", b.through_one(string_value(), b.tool_arg_close(b.literal(parameter_close()))));
        // The parser tries the tagged form first and then the same text ended by a newline before
        // a delimiter. The grammar gets the tagged form alone, so reading is more lenient than
        // generating.
        auto raw_string = [&]() { return b.obnf(b.ref("rfl-arg-string") | (string_value() + soft_close()),
                                                "rfl-arg-string"); };
        auto newline_gap = [&]() { return b.optional(b.literal("\n")); };
        // Spells out the end marker and the stop texts as one optional group. It is optional
        // because message_end also accepts a following header, for which the message itself writes
        // nothing.
        std::string end_grammar = "(" + obnf_format_literal(END);
        for (const std::string& s : stop_list()) end_grammar += " | " + obnf_format_literal(s);
        end_grammar += ")?";
        auto message_end = [&]() {
            // The header is peeked at, not consumed, since a further parallel call reads it
            // through its own start.
            return b.obnf(b.literal(END) | stops() | b.peek(b.literal(HEADER)), end_grammar);
        };

        common_peg_parser tools = b.choice_empty();
        foreach_tool_function(in.tools, [&](size_t i, const common_json& tool) {
            const common_json& function = tool.at("function");
            const std::string name = function.at("name").get_string();
            // Rule names use the tool's index, so they stay distinct whatever characters the tool
            // names contain.
            const std::string id = "tool-" + std::to_string(i);
            std::vector<common_peg_parser> arg_rules;
            foreach_tool_parameter(function, [&](size_t p, const common_chat_schema_property& prop,
                                                 const std::shared_ptr<const common_chat_schema_document>& doc) {
                // The type mask picks how the text is read. Without string, objects and arrays are
                // read as general JSON and other kinds as JSON under the property's schema. With
                // string alone the text is raw. A mix with string tries JSON first.
                const uint32_t m = common_chat_schema_type_mask(*prop.schema);
                const std::string arg_id = id + "-arg-" + std::to_string(p);
                auto open = b.tool_arg_open(b.literal(parameter_open()) + b.tool_arg_name(b.literal(prop.name)) +
                                            NAME_END);
                common_peg_parser value{COMMON_PEG_NONE, &b};
                if (!schema_type_mask_has(m, SCHEMA_TYPE_STRING) &&
                    (schema_type_mask_has(m, SCHEMA_TYPE_OBJECT) || schema_type_mask_has(m, SCHEMA_TYPE_ARRAY))) {
                    value = b.tool_arg_value(b.json()) + arg_close();
                } else if (!schema_type_mask_has(m, SCHEMA_TYPE_STRING)) {
                    value = b.tool_arg_value(b.schema_node(b.json(), arg_id + "-schema", doc, prop.schema.get())) +
                            arg_close();
                } else if (schema_type_mask_only(m, SCHEMA_TYPE_STRING)) {
                    value = raw_string();
                } else {
                    // JSON of an allowed other kind when it is closed as such, else raw text
                    const common_peg_parser kinds = chat_json_kinds(b, m);
                    // For a parameter that may be a string or an integer, "42" followed by its
                    // close is read as JSON. With "42 apples" the close does not follow the
                    // number, so the atomic group fails as a whole and the raw form reads the full
                    // text.
                    value = b.obnf(b.atomic(b.tool_arg_value(kinds) + arg_close()) | raw_string(), "rfl-arg-string");
                }
                arg_rules.push_back(b.rule(arg_id, b.tool_arg(open + value)));
            });
            if (arg_rules.empty()) {
                // A function that declares no parameters accepts elements of any name, provided
                // the name is not empty and has no quote, newline or "<". The values are read as
                // raw text.
                auto open = b.tool_arg_open(b.literal(parameter_open()) +
                                            b.tool_arg_name(b.chars("[^\"\\n<]", 1, -1)) + NAME_END);
                arg_rules.push_back(b.rule(id + "-arg-any", b.tool_arg(open + raw_string())));
            }
            // Arguments may come in any order, and the loop itself does not check for repeated or
            // absent ones.
            auto args = b.zero_or_more(b.choice(arg_rules) + newline_gap());
            // The complete header has to match before the name counts. With a tool "get", the text
            // " to=get_time" matches the name literal but then fails on the channel marker, so
            // "get" is not taken as the tool.
            auto open = b.atomic(b.tool_open(b.literal(" to=") + b.tool_name(b.literal(name)) + TOOL_CHANNEL));
            tools |= b.rule(id, b.tool(open + b.tool_args(args) + b.tool_close(message_end())));
        });
        common_peg_parser calls = tools;
        // Each further call is a message of its own and needs its own header.
        if (in.parallel_tool_calls) calls = tools + b.zero_or_more(start + tools);
        auto tool_call = b.trigger_rule("tool-call", calls);
        // With a required call there is no alternative for a final message or loose text.
        if (in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED) return start + history + tool_call;
        // The content alternative accepts whatever is left, so it has to come last.
        return start + history + (tool_call | final_msg | b.content(b.rest()));
    }

    // A message to some recipient is dropped.
    auto unsolicited = b.rule("unsolicited", b.atomic(b.literal(" to=") + b.rest()));
    // The unsolicited rule must stand before the content alternative, which would otherwise show
    // the " to=" text to the user.
    return start + history + (final_msg | unsolicited | b.content(b.rest()));
}

}  // namespace

common_chat_params common_chat_params_init_harmony_xml(const common_chat_template& tmpl,
                                                       const common_chat_handler_inputs& in) {
    common_chat_params data;
    data.prompt = chat_template_render(tmpl, in);
    data.generation_prompt = chat_template_generation_prompt(tmpl, in);
    channel_set_frame(data, in);
    // Adds to the tokens data already holds instead of replacing them, so this has to stay after
    // the frame is set.
    data.preserved_tokens = harmony_stop_list_append(data.preserved_tokens);
    // tool results have no marker of their own here
    data.turn_markers = {
        {CHAT_TURN_ASSISTANT, "<|start|>assistant", {}},
        {CHAT_TURN_USER, "<|start|>user", {}},
        {CHAT_TURN_SYSTEM, "<|start|>developer", {}},
        {CHAT_TURN_SYSTEM, "<|start|>system", {}},
    };

    common_chat_peg_builder b;
    b.set_root(build_parser(b, in));
    data.parser = b.build();

    const bool has_schema = chat_inputs_has_schema(in);
    const bool has_tools = chat_inputs_has_tools(in);
    if (has_schema || (has_tools && in.tool_filter.tool_choice != CHAT_TOOL_CHOICE_NONE)) {
        // A schema or a required call constrains the output from the start, without triggers.
        // Otherwise the grammar waits for a call: the first pattern matches output made up of just
        // whitespace and "to", the second finds the same after a later header and captures the
        // part behind that header.
        const bool lazy = !(has_schema || (has_tools && in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED));
        // a call right after the generation prompt, or after a later header
        chat_params_grammar(data, lazy,
                            lazy ? std::vector<common_grammar_trigger>{{2, R"(^\s+to$)", -1},
                                                                       {2, R"(<\|start\|>assistant(\s+to))", -1}}
                                 : std::vector<common_grammar_trigger>{});
    }
    return data;
}
