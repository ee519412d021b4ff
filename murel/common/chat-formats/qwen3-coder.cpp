// Qwen3-Coder chat format: "<|im_start|>" turns, an optional "<think>" block,
// and tool calls as "<tool_call>" blocks holding one "<function=NAME>" element
// with one "<parameter=NAME>" element per argument. Argument values are raw
// text for string parameters and JSON otherwise.
//
// A template without "<think>" also gets calls whose "<tool_call>" was left
// out, each through a trigger rule that starts at the function element.
#include "chat-handlers.h"
#include "chat-peg.h"

#include <set>
#include <stdexcept>

namespace {

// The parser matches this text first, so its input has to begin with the generation prompt and not
// with the model's first token.
const char* const ASSISTANT_OPEN = "<|im_start|>assistant\n";
const char* const ARG_CLOSE = "\n</parameter>\n";

// Builds the parser for one request. It keeps a reference to the inputs, which must outlive it.
// The flag thinking tells what the template supports, while extract tells whether the caller wants
// the reasoning split off.
struct qwen3_coder_parser {
    const common_chat_handler_inputs& in;
    bool thinking;
    bool extract;
    bool has_schema;
    bool tools_active;
    common_chat_peg_builder b;

    qwen3_coder_parser(const common_chat_handler_inputs& inputs, bool thinking_template, bool schema, bool active)
        : in(inputs),
          thinking(thinking_template),
          extract(chat_inputs_extract_reasoning(inputs)),
          has_schema(schema),
          tools_active(active),
          b(inputs.special_tokens) {}

    common_peg_parser closer() { return b.tool_arg_close(b.literal(ARG_CLOSE)); }

    common_peg_parser xml_arg_string() {
        // The rule is named, so all string parameters of all tools share one definition.
        return b.rule_lazy("xml-arg-string", [&]() {
            return b.through_one(b.tool_arg_string_value(b.until(ARG_CLOSE)), closer());
        });
    }

    // Optional "<think>" block, ended by "</think>" or (not consumed) by a call.
    common_peg_parser thinking_block(bool tagged) {
        // The form with the line break comes first, and the text stops at the earliest match, so
        // "a\n</think>" gives the reasoning "a" without a trailing line break.
        auto think_end = b.choice({b.literal("\n") + b.token("</think>"), b.token("</think>")});
        auto text = b.until_parser(b.choice({think_end, b.token("<tool_call>")}));
        auto close = b.choice({think_end, b.peek(b.token("<tool_call>"))});
        // When tagged is false the block is still matched, but its text is not marked as
        // reasoning.
        return b.optional(b.token("<think>") << (tagged ? b.reasoning(text) : text) + close);
    }

    common_peg_parser arg_value(const std::string& name, const common_chat_schema& s,
                                const std::shared_ptr<const common_chat_schema_document>& doc) {
        // The mask picks one of three forms: string alone is raw text, string beside other types
        // is a choice, and no string at all is JSON checked against the schema.
        const uint32_t mask = common_chat_schema_type_mask(s);
        if (schema_type_mask_only(mask, SCHEMA_TYPE_STRING)) return xml_arg_string();
        // The closing tag is part of the typed alternative. For a string or integer parameter, "5"
        // is read as a number, while "5 apples" fails at the closing tag after the 5 and is then
        // taken as a string.
        if (schema_type_mask_has(mask, SCHEMA_TYPE_STRING)) {
            const common_peg_parser kinds = chat_json_kinds(b, mask);
            // The grammar lets any text through as a string; parsing prefers the typed value.
            return b.obnf(b.choice({b.atomic(b.tool_arg_value(kinds) + closer()), xml_arg_string()}),
                          "xml-arg-string");
        }
        return b.tool_arg_value(b.schema_node(b.json(), name + "-schema", doc, &s)) + closer();
    }

    // The parts are kept separate because tool_section() puts them together twice: as a whole call
    // inside "<tool_call>", and as a call whose trigger is the function element.
    struct tool_parts {
        std::string name;
        common_peg_parser open, args, close;
    };

    tool_parts tool_rule_parts(size_t i, const common_json& tool) {
        const std::string name = tool.at("function").at("name").get_string();
        const std::string prefix = "tool-" + std::to_string(i);
        std::vector<common_peg_parser> required, optional;
        foreach_tool_parameter(tool.at("function"), [&](size_t j, const common_chat_schema_property& p,
                                                        const std::shared_ptr<const common_chat_schema_document>& doc) {
            const std::string rn = prefix + "-arg-" + std::to_string(j);
            auto open = b.tool_arg_open(b.literal("<parameter=") + b.tool_arg_name(b.literal(p.name)) + ">\n");
            auto arg = b.rule(rn, b.tool_arg(open + arg_value(rn, *p.schema, doc)));
            (p.required ? required : optional).push_back(arg);
        });
        // Required parameters come first, in any order among themselves; optional ones follow in
        // any order. The check for an empty list avoids repeating a choice with no alternatives.
        auto args = b.any_order(prefix + "-args", required);
        if (!optional.empty()) args = args + b.zero_or_more(b.choice(optional));
        return {name, b.tool_open(b.literal("<function=") + b.tool_name(b.literal(name)) + ">"), b.tool_args(args),
                b.tool_close(b.literal("</function>\n"))};
    }

    common_peg_parser tool_section() {
        std::vector<tool_parts> tools;
        auto one_tool = b.choice_empty();
        foreach_tool_function(in.tools, [&](size_t i, const common_json& tool) {
            tool_parts t = tool_rule_parts(i, tool);
            one_tool |= b.rule("tool-" + std::to_string(i), b.tool(t.open + "\n" + t.args + t.close));
            tools.push_back(t);
        });
        auto body = one_tool + b.token("</tool_call>") + b.space();
        // The returned parser is not needed, since the rule is registered under its name and used
        // through b.ref("tool-call") on the next line.
        b.rule("tool-call", b.token("<tool_call>") + "\n" + body);
        auto more = in.parallel_tool_calls ? b.zero_or_more(b.ref("tool-call")) : b.eps();
        auto section = b.choice_empty();
        // The opening token is passed apart from the rest because it is the start at which the
        // trigger fires.
        section |= b.trigger_rule_with_start("tool-calls", b.token("<tool_call>"), "\n" + body + more);

        auto opener = b.choice_empty();
        opener |= b.token("<tool_call>");
        // A bare call leaves out only the opening tag: "</tool_call>" is still required at its
        // end, and any further call needs the full "<tool_call>" form.
        if (!thinking) {
            size_t k = 0;
            foreach_tool_function(in.tools, [&](size_t i, const common_json&) {
                // The counter k follows the order in which the first loop filled the list, so both
                // loops must visit the same tools in the same order.
                const tool_parts& t = tools[k++];
                opener |= b.literal("<function=" + t.name + ">");
                section |= b.trigger_rule_with_start("tool-calls-" + std::to_string(i), t.open,
                                                     "\n" + t.args + t.close + b.token("</tool_call>") + b.space() +
                                                         more);
            });
        }
        // Up to two line breaks before a call are kept out of the content. "Hi\n\n<tool_call>"
        // gives "Hi", and with three line breaks the first one stays in the content.
        auto call_start = b.choice({b.literal("\n\n") + opener, b.literal("\n") + opener, opener});
        // The upper limit is 1 even with parallel calls, because a section already carries the
        // further calls in more.
        const int32_t min = in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED ? 1 : 0;
        return b.content(b.until_parser(call_start)) << b.repeat(section, min, 1);
    }

    common_peg_parser body() {
        if (has_schema) {
            // A schema answer cannot contain a thinking block, so the block is matched here even
            // if it is not extracted. Without a schema and without extraction it simply stays in
            // the content.
            auto t = thinking ? thinking_block(extract) : b.eps();
            return t << chat_response_format(b, in, "response-format");
        }
        auto t = thinking && extract ? thinking_block(true) : b.eps();
        if (tools_active) return t << tool_section();
        return t << b.content(b.rest());
    }

    common_peg_arena build() {
        b.set_root(b.literal(ASSISTANT_OPEN) + body());
        return b.build();
    }
};

// Without "<think>", each tool's bare-call rule starts at its function
// element; two tools of one name would give two such rules one start, which
// the scanning grammar cannot tell apart.
void check_unique_tool_names(const common_json& tools) {
    // insert() reports false in second when the name is already in the set, so the second tool of
    // that name throws.
    std::set<std::string> seen;
    foreach_tool_function(tools, [&](size_t, const common_json& tool) {
        const std::string name = tool.at("function").at("name").get_string();
        if (!seen.insert(name).second)
            throw std::invalid_argument("Qwen3-Coder format: more than one tool is named \"" + name +
                                        "\"; tool names must be unique");
    });
}

}  // namespace

common_chat_params common_chat_params_init_qwen3_coder(const common_chat_template& tmpl,
                                                       const common_chat_handler_inputs& in) {
    common_chat_params out;
    // The template's source text alone decides whether the thinking rules, tokens and prefill are
    // used.
    const bool thinking = tmpl.get_source().find("<think>") != std::string::npos;
    const bool has_schema = chat_inputs_has_nonempty_schema(in);
    const bool tools_active = chat_inputs_tools_active(in);

    out.prompt = chat_template_render(tmpl, in);
    out.generation_prompt = chat_template_generation_prompt(tmpl, in);
    out.format = COMMON_CHAT_FORMAT_PEG;
    out.supports_reasoning = thinking;
    out.preserved_tokens = {"<tool_call>", "</tool_call>"};
    if (thinking) {
        out.preserved_tokens.push_back("<think>");
        out.preserved_tokens.push_back("</think>");
        out.reasoning_start = "<think>";
        // These are the same three endings that thinking_block() stops at, the one with the line
        // break ahead of the shorter one.
        out.reasoning_ends = {"\n</think>", "</think>", "<tool_call>"};
    }
    // The first tool marker is the user marker with "\n<tool_response>" added, so a tool result
    // also begins like a user turn; the longer marker is listed first.
    out.turn_markers = {
        {CHAT_TURN_ASSISTANT, "<|im_start|>assistant", {}},
        {CHAT_TURN_TOOL, "<|im_start|>user\n<tool_response>", {}},
        {CHAT_TURN_TOOL, "<|im_start|>tool_response", {}},
        {CHAT_TURN_USER, "<|im_start|>user", {}},
        {CHAT_TURN_SYSTEM, "<|im_start|>system", {}},
    };

    if (thinking) {
        chat_params_prefill(out, in, std::string(ASSISTANT_OPEN) + "<think>\n", "\n</think>\n\n");
    } else if (in.prefill_requested()) {
        // without thinking only the answer is continued
        out.generation_prompt = ASSISTANT_OPEN;
        if (in.prefill_mode == 3) out.generation_prompt += in.prefill_message.content_text("\n\n");
        chat_text_parts_append(out.prompt, out.generation_prompt, false);
    }

    qwen3_coder_parser p(in, thinking, has_schema, tools_active);
    out.parser = p.build();

    if (has_schema || tools_active) {
        const bool lazy = chat_grammar_lazy(in, has_schema);
        // Only a template without thinking has the bare-call rules, so repeated tool names are
        // refused just in that case, before the grammar is generated.
        if (lazy && tools_active && !thinking) check_unique_tool_names(in.tools);
        // Laziness is passed to chat_parser_grammar() and built into the grammar, so this flag
        // stays false even when lazy is true.
        out.grammar_lazy = false;  // the scanning grammar finds the call markers itself
        out.grammar = chat_parser_grammar(out.parser, lazy);
    }
    return out;
}
