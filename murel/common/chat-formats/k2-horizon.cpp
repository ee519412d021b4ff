// K2 Horizon: "<|ifm|im_start|>" turns, a thinking block whose tag follows
// the reasoning effort, and one "<ifm|tool_calls>" block of calls whose
// arguments are key/value elements (optionally typed) or one JSON object.
#include "chat-handlers.h"
#include "chat-peg.h"

namespace {

// Ends with the newline after the role. The turn marker for the assistant further down leaves that
// newline out.
const char* const ASSISTANT_START = "<|ifm|im_start|>assistant\n";
const char* const CALLS_OPEN = "<ifm|tool_calls>";
const char* const CALLS_CLOSE = "</ifm|tool_calls>";
const char* const CALL_OPEN = "<ifm|tool_call>";
const char* const CALL_CLOSE = "</ifm|tool_call>";
const char* const KEY_OPEN = "<ifm|arg_key>";
const char* const KEY_CLOSE = "</ifm|arg_key>";
const char* const TYPE_OPEN = "<ifm|arg_type>";
const char* const TYPE_CLOSE = "</ifm|arg_type>";
const char* const VALUE_OPEN = "<ifm|arg_value>";
const char* const VALUE_CLOSE = "</ifm|arg_value>";
const char* const THINK_TAG = "ifm|think";

// The first entry of reasoning_ends is the close tag that matches reasoning_start, and the prefill
// relies on that position. A second entry, if present, is a close tag that is accepted as well.
struct horizon_format {
    std::string reasoning_start;
    std::vector<std::string> reasoning_ends;
    std::string tool_call_format;  // "json", "xml_typed" or anything else for plain XML
};

// The fallback also covers a request whose extra context is not an object.
std::string template_variable(const common_json& extra, const char* key, const char* fallback) {
    return extra.is_object() ? extra.value_string(key, fallback) : fallback;
}

horizon_format read_format(const common_chat_template& tmpl, const common_chat_handler_inputs& in) {
    const std::string effort = template_variable(in.extra_context, "reasoning_effort", "high");
    // An effort other than "medium" or "low", including the default "high", selects the plain tag.
    std::string tag = effort == "medium" ? "ifm|think_fast" : effort == "low" ? "ifm|think_faster" : THINK_TAG;
    // A template that switches thinking off uses the plain tag for its empty block.
    if (!in.enable_thinking && tmpl.get_source().find("enable_thinking") != std::string::npos) tag = THINK_TAG;
    horizon_format f;
    f.reasoning_start = "<" + tag + ">";
    f.reasoning_ends = {"</" + tag + ">"};
    // For effort "medium" the block opens with "<ifm|think_fast>" and may close with
    // "</ifm|think_fast>" or with the plain "</ifm|think>". With the plain tag the second entry
    // would be a duplicate, so it is left out.
    if (tag != THINK_TAG) f.reasoning_ends.push_back("</ifm|think>");
    f.tool_call_format = template_variable(in.extra_context, "tool_call_format", "xml");
    return f;
}

// Keeps references to the builder, the inputs and the format, so these must outlive the object.
// build() chooses the shape of the whole reply, and the private methods add their rules to the
// shared builder as they assemble the pieces.
class horizon_parser {
public:
    horizon_parser(common_chat_peg_builder& p, const common_chat_handler_inputs& in, const horizon_format& f)
        : p_(p), in_(in), f_(f) {}

    common_peg_parser build() {
        const bool extract = chat_inputs_extract_reasoning(in_);
        const common_peg_parser start = p_.literal(ASSISTANT_START);
        const common_peg_parser reasoning_block =
            extract ? thinking(p_.reasoning(p_.until_one_of(f_.reasoning_ends))) : p_.eps();
        // A schema takes precedence: with one present, the tool path is not built even if tools
        // are given.
        if (!chat_inputs_has_nonempty_schema(in_)) {
            if (chat_inputs_has_tools(in_) && in_.tool_filter.tool_choice != CHAT_TOOL_CHOICE_NONE) {
                return start + tool_answer(reasoning_block);
            }
            // Without extraction the reasoning block is empty, so a thinking block stays in the
            // content together with its tags.
            return start + (reasoning_block << p_.content(p_.rest()));
        }
        // Without extraction a leading thinking block is read and dropped.
        const common_peg_parser head = extract ? reasoning_block : thinking(p_.until_one_of(f_.reasoning_ends));
        return start + (head << chat_response_format(p_, in_, "response-format"));
    }

private:
    // Uses the same list that delimits the bodies passed to thinking(), so a body stops exactly
    // where one of these literals matches.
    common_peg_parser end_choice() {
        common_peg_parser c = p_.choice_empty();
        for (const std::string& e : f_.reasoning_ends) c |= p_.literal(e);
        return c;
    }

    // The caller decides through body what becomes of the text: captured as reasoning, kept as
    // content, or read and dropped. The block is optional, so a reply that starts directly with
    // its answer also matches.
    common_peg_parser thinking(const common_peg_parser& body) {
        return p_.optional(p_.literal(f_.reasoning_start) + p_.space() + p_.through_one(body, end_choice()));
    }

    // Joins three parts: thinking, free text before the calls, and the block of calls. Whether a
    // call is required changes all three.
    common_peg_parser tool_answer(const common_peg_parser& reasoning_block) {
        const bool required = in_.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED;
        common_peg_parser calls = p_.eps();
        if (f_.tool_call_format == "json") {
            // In this format a single parser covers all the tools. In the other formats each tool
            // adds its own alternative.
            calls = p_.json_tool_calls(CALL_OPEN, CALL_CLOSE, in_.tools, false, true, "name", "arguments");
        } else {
            calls = p_.choice_empty();
            foreach_tool_function(
                in_.tools, [&](size_t i, const common_json& tool) { calls |= xml_tool(i, tool.at("function")); });
        }
        common_peg_parser sequence = calls;
        // Parallel calls repeat inside the one block; the block itself is not repeated.
        if (in_.parallel_tool_calls) sequence += p_.zero_or_more(p_.space() + calls);
        const common_peg_parser block = (p_.literal(CALLS_OPEN) << sequence) << CALLS_CLOSE;
        // Exactly one block when a call is required, otherwise none or one.
        const common_peg_parser tool_calls = p_.trigger_rule("tool-calls", p_.repeat(block, required ? 1 : 0, 1));
        common_peg_parser head = reasoning_block;
        common_peg_parser middle = p_.eps();
        if (required) {
            // With a required call there is no free text in the middle to take up a thinking
            // block. If it is not extracted, it is therefore read here as content, tags included;
            // otherwise a reply that thinks first would not match.
            if (!chat_inputs_extract_reasoning(in_)) head = p_.content(thinking(p_.until_one_of(f_.reasoning_ends)));
        } else {
            // Takes everything up to the block of calls. Without extraction that includes the
            // thinking text.
            middle = p_.content(p_.until(CALLS_OPEN));
        }
        return (head << middle) << tool_calls;
    }

    // The rule is registered on first use and then reused, so all string arguments share one
    // "xml-arg-string" instead of defining the same name again. The text is taken literally up to
    // the close tag, including newlines.
    common_peg_parser xml_string() {
        if (!has_xml_string_) {
            xml_string_ = p_.rule("xml-arg-string", p_.through_one(p_.tool_arg_string_value(p_.until(VALUE_CLOSE)),
                                                                   p_.tool_arg_close(p_.literal(VALUE_CLOSE))));
            has_xml_string_ = true;
        }
        return xml_string_;
    }

    // The schema's types decide how the text is read. String alone gives raw text, so "42" stays a
    // string. Without string the text must be JSON that fits the schema. A mix of both tries JSON
    // first.
    common_peg_parser xml_value(const std::string& name, const common_chat_schema_property& prop,
                                const std::shared_ptr<const common_chat_schema_document>& doc) {
        const uint32_t mask = common_chat_schema_type_mask(*prop.schema);
        if (schema_type_mask_only(mask, SCHEMA_TYPE_STRING)) return xml_string();
        const common_peg_parser close = p_.tool_arg_close(p_.literal(VALUE_CLOSE));
        if (!schema_type_mask_has(mask, SCHEMA_TYPE_STRING)) {
            return p_.tool_arg_value(p_.schema_node(p_.json(), name + "-schema", doc, prop.schema.get())) + close;
        }
        // Text that reads as one of the other kinds is typed; the grammar offers the text form only.
        const common_peg_parser kinds = chat_json_kinds(p_, mask);
        // For a string or integer parameter, "42" before the close tag is read as JSON. With
        // "42px" the close tag does not follow the number, so the raw text is used. Calling
        // xml_string() here also makes sure that the rule named in the grammar text exists.
        return p_.obnf(p_.atomic(p_.tool_arg_value(kinds) + close) | xml_string(), "xml-arg-string");
    }

    common_peg_parser xml_tool(size_t i, const common_json& function) {
        const std::string id = "tool-" + std::to_string(i);
        // The type element may be absent, and its text is skipped: how a value is read depends on
        // the schema, not on the type the model wrote.
        const common_peg_parser type_part =
            f_.tool_call_format == "xml_typed"
                ? p_.optional(p_.literal(TYPE_OPEN) + p_.until(TYPE_CLOSE) + TYPE_CLOSE + p_.space())
                : p_.eps();
        // Two lists, because the required arguments are parsed as one group ahead of the optional
        // ones.
        std::vector<common_peg_parser> required, optional;
        foreach_tool_parameter(function, [&](size_t j, const common_chat_schema_property& prop,
                                             const std::shared_ptr<const common_chat_schema_document>& doc) {
            const std::string name = id + "-arg-" + std::to_string(j);
            const common_peg_parser key =
                p_.tool_arg_open(p_.literal(KEY_OPEN) + p_.tool_arg_name(p_.literal(prop.name)) + KEY_CLOSE);
            const common_peg_parser arg =
                p_.rule(name, p_.space() + p_.tool_arg(key << (type_part + VALUE_OPEN + xml_value(name, prop, doc))));
            (prop.required ? required : optional).push_back(arg);
        });
        // The optional arguments follow the required group, in any order and number. A tool
        // without optional ones gets no loop, which would otherwise be built on an empty choice.
        common_peg_parser args = p_.any_order(id + "-args", required);
        if (!optional.empty()) args += p_.zero_or_more(p_.choice(optional));
        // The newline ends the name, so a tool "get" does not match a call of "get_time".
        const common_peg_parser open =
            p_.tool_open(p_.literal(CALL_OPEN) + p_.tool_name(p_.literal(function.at("name").get_string())) + "\n");
        return p_.rule(id, p_.tool((open + p_.tool_args(args)) << p_.tool_close(p_.literal(CALL_CLOSE))));
    }

    common_chat_peg_builder& p_;
    const common_chat_handler_inputs& in_;
    const horizon_format& f_;
    common_peg_parser xml_string_{COMMON_PEG_NONE, nullptr};
    bool has_xml_string_ = false;
};

// A copy in which every assistant message has a "reasoning_content".
common_json adapt_messages(const common_json& messages) {
    common_json out = common_json::array();
    if (!messages.is_array()) return out;
    for (size_t i = 0; i < messages.size(); i++) {
        common_json m = messages.at(i);
        if (m.is_object() && m.contains("role") && m.at("role").is_string() &&
            m.at("role").get_string() == "assistant" && !m.contains("reasoning_content")) {
            m["reasoning_content"] = "";
        }
        out.push_back(m);
    }
    return out;
}

}  // namespace

common_chat_params common_chat_params_init_k2_horizon(const common_chat_template& tmpl,
                                                      const common_chat_handler_inputs& in) {
    // Read first, because the tags it chooses go into the frame, the preserved tokens, the prefill
    // and the parser. It stays alive to the end of the function, as the parser object refers to
    // it.
    const horizon_format f = read_format(tmpl, in);
    const common_json messages = adapt_messages(in.messages);
    common_chat_params out = chat_params_begin(tmpl, in, f.reasoning_start, f.reasoning_ends, &messages);
    out.preserved_tokens = f.reasoning_ends;
    // The list needs a single element type, so the start tag is passed as a C string like the
    // constants. The pointer stays valid because f is not changed.
    for (const char* t : {f.reasoning_start.c_str(), CALLS_OPEN, CALLS_CLOSE, CALL_OPEN, CALL_CLOSE, KEY_OPEN,
                          KEY_CLOSE, TYPE_OPEN, TYPE_CLOSE, VALUE_OPEN, VALUE_CLOSE}) {
        out.preserved_tokens.push_back(t);
    }
    out.turn_markers = {
        {CHAT_TURN_ASSISTANT, "<|ifm|im_start|>assistant", {}},
        {CHAT_TURN_USER, "<|ifm|im_start|>user", {}},
        {CHAT_TURN_TOOL, "<|ifm|im_start|>tool", {}},
        {CHAT_TURN_SYSTEM, "<|ifm|im_start|>system", {}},
    };

    // Starts with the same header the parser expects first, followed by the thinking tag chosen
    // for this request and its matching close tag.
    chat_params_prefill(out, in, ASSISTANT_START + f.reasoning_start + "\n", f.reasoning_ends.front());

    common_chat_peg_builder p;
    horizon_parser parser(p, in, f);
    p.set_root(parser.build());
    out.parser = p.build();

    const bool has_schema = chat_inputs_has_nonempty_schema(in);
    // The same schema test as in horizon_parser::build(). The two have to agree, so that the
    // grammar is made for the replies the parser was built to read.
    if (has_schema || (chat_inputs_has_tools(in) && in.tool_filter.tool_choice != CHAT_TOOL_CHOICE_NONE)) {
        // With a schema or a required call the grammar applies from the start and has no triggers.
        // If calls are optional, it waits until the opening tag of the call block appears.
        const bool lazy = !(has_schema || in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED);
        chat_params_grammar(out, lazy,
                            lazy ? std::vector<common_grammar_trigger>{{1, CALLS_OPEN, -1}}
                                 : std::vector<common_grammar_trigger>{});
    }
    return out;
}
