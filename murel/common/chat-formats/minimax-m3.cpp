// MiniMax-M3 chat format: every structural marker of a reply is preceded by
// the namespace marker "]<]minimax[>[". Tool calls sit in a "<tool_call>"
// block of "<invoke name=...>" elements; each argument is an element named
// after its parameter whose value follows the parameter's schema: raw text
// for strings, "<item>" elements for arrays, nested argument elements for
// objects and JSON for everything else. Thinking is "<mm:think>" ...
// "</mm:think>".
//
// Values are tagged "tool-arg-object", "tool-arg-array" and "tool-arg-item"
// besides the usual argument tags, so a reader can rebuild nested values.
#include "chat-handlers.h"
#include "chat-peg.h"

namespace {

// Translates each tool's JSON schema into nested element parsers and wraps them in a parser for
// the whole reply. value and object_args call each other, so objects and arrays can nest as deep
// as the schema does, with rule names that grow along the path. build_root puts generation prompt,
// thinking and one answer form in order. The init function renders the prompt, runs the builder
// and adds a grammar if a schema or tools are in play.
const std::string NS = "]<]minimax[>[";

// Holds the inputs by reference, so they have to outlive the object. All parsers made by the
// methods belong to the one builder b, which is why the rule names must be unique across tools.
struct minimax_m3_parser {
    const common_chat_handler_inputs& in;
    common_chat_peg_builder b;

    common_peg_parser closer(const std::string& c) { return b.tool_arg_close(b.literal(c)); }

    // Here r is the prefix for rule names and c the closing text of the enclosing element. Each
    // branch takes c itself, so callers do not add it.
    common_peg_parser value(const common_chat_schema& s, const std::string& r, const std::string& c,
                            const std::shared_ptr<const common_chat_schema_document>& doc) {
        // This test comes first: a schema that accepts strings is read as raw text up to c,
        // whatever else it accepts. A 12 for such a parameter therefore arrives as text.
        if (common_chat_schema_accepts_string(s)) return b.through_one(b.tool_arg_string_value(b.until(c)), closer(c));
        if (s.kind() == COMMON_CHAT_SCHEMA_ANY_OF) {
            const auto& any = static_cast<const common_chat_schema_any_of&>(s);
            auto alts = b.choice_empty();
            // Each alternative gets its own suffix, such as "-0" and "-1", so rules made inside
            // two branches do not share a name. The closing text is the same for all.
            for (size_t k = 0; k < any.schemas.size(); k++)
                alts |= value(*any.schemas[k], r + "-" + std::to_string(k), c, doc);
            return alts;
        }
        // An object without declared properties has no element names to match, so it goes on to
        // the JSON case at the end.
        if (s.kind() == COMMON_CHAT_SCHEMA_OBJECT &&
            !static_cast<const common_chat_schema_object&>(s).properties.empty()) {
            return b.tag("tool-arg-object", object_args(static_cast<const common_chat_schema_object&>(s), r, doc)) <<
                   closer(c);
        }
        if (s.kind() == COMMON_CHAT_SCHEMA_ARRAY) {
            const auto& arr = static_cast<const common_chat_schema_array&>(s);
            const std::string ir = r + "-item";
            // Items are closed by their own "</item>" and the array by c. Because of zero_or_more,
            // an array with no items matches as well.
            auto item = b.rule(ir, b.tag("tool-arg-item", b.literal(NS + "<item>") +
                                                              value(*arr.items, ir, NS + "</item>", doc)));
            return b.tag("tool-arg-array", b.zero_or_more(b.space() + item)) << closer(c);
        }
        // s points into the document, so doc is handed over with it to keep the schema alive.
        return b.tool_arg_value(b.schema_node(b.json(), r + "-schema", doc, &s)) + closer(c);
    }

    // Required arguments in declared order, then optional ones in any order (repeats allowed).
    common_peg_parser object_args(const common_chat_schema_object& obj, const std::string& prefix,
                                  const std::shared_ptr<const common_chat_schema_document>& doc) {
        std::vector<common_peg_parser> required;
        auto optional = b.choice_empty();
        bool has_optional = false;
        for (size_t j = 0; j < obj.properties.size(); j++) {
            const common_chat_schema_property& p = obj.properties[j];
            // The names follow the path: with prefix "tool-0-arg" the second property is
            // "tool-0-arg-1", and the first property of an object inside it is "tool-0-arg-1-0".
            const std::string r = prefix + "-" + std::to_string(j);
            // The property name is the element name, so "city" is read between the prefixed
            // "<city>" and "</city>".
            auto open = b.tool_arg_open(b.literal(NS + "<") + b.tool_arg_name(b.literal(p.name)) + ">");
            auto arg = b.rule(r, b.tool_arg(open + value(*p.schema, r, NS + "</" + p.name + ">", doc)));
            if (p.required) {
                required.push_back(arg);
            } else {
                optional |= arg;
                has_optional = true;
            }
        }
        auto out = b.eps();
        // The first required argument replaces the empty match and later ones are chained to it:
        // for a and b the result is a, then a << b. With none, the empty match stays.
        for (size_t k = 0; k < required.size(); k++) out = k == 0 ? required[0] : (out << required[k]);
        // The flag avoids repeating an empty choice when the object has no optional property.
        if (has_optional) out = out + b.zero_or_more(b.space() + optional);
        return out;
    }

    common_peg_parser tool_rule(size_t i, const common_json& tool) {
        const common_json& function = tool.at("function");
        const std::string name = function.at("name").get_string();
        const std::string prefix = "tool-" + std::to_string(i);
        // The document is shared because the parsers built from it keep pointers into its schemas
        // after this method returns.
        auto doc = std::make_shared<const common_chat_schema_document>(
            schema_document_from_json(normalize_tool_parameters(function)));
        auto args = b.eps();
        // If the parameters do not form an object schema, args stays empty and the call is an
        // invoke element without arguments.
        if (doc->root && doc->root->kind() == COMMON_CHAT_SCHEMA_OBJECT)
            args = object_args(static_cast<const common_chat_schema_object&>(*doc->root), prefix + "-arg", doc);
        auto open = b.tool_open(b.literal(NS + "<invoke name=\"") + b.tool_name(b.literal(name)) + "\">");
        return b.rule(prefix, b.tool(open << args << b.tool_close(b.literal(NS + "</invoke>"))));
    }

    common_peg_parser build_root(const std::string& generation_prompt, bool has_schema, bool tools_active) {
        // Matches the generation prompt up to the thinking marker, so a prompt that already opens
        // the block leaves that marker for the block parser below.
        auto root = b.literal_up_to(generation_prompt, "<mm:think>");
        if (chat_inputs_extract_reasoning(in)) {
            auto text = b.until("</mm:think>");
            // With thinking disabled the block is still consumed, but its text is not tagged as
            // reasoning.
            auto block = b.literal("<mm:think>") + (in.enable_thinking ? b.space() : b.eps()) +
                         b.through_one(in.enable_thinking ? b.reasoning(text) : text, b.literal("</mm:think>"));
            // A closing marker on its own is taken too, so it does not end up in the content.
            root = root + b.optional(b.choice({block, b.literal("</mm:think>")}));
        }
        // The schema is tested before the tools, so a reply with both is parsed as one fenced JSON
        // answer and no calls.
        if (has_schema) {
            root = root + b.rule("response-format",
                                 b.literal("```json") <<
                                     chat_response_format(b, in) << "```");
        } else if (tools_active) {
            auto one_call = b.choice_empty();
            foreach_tool_function(in.tools, [&](size_t i, const common_json& tool) { one_call |= tool_rule(i, tool); });
            auto calls = in.parallel_tool_calls ? (one_call + b.zero_or_more(b.space() + one_call)) : one_call;
            auto block = b.trigger_rule("tool-call", b.literal(NS + "<tool_call>") << calls << NS + "</tool_call>");
            const bool required = in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED;
            // Text before the block is content. With a required choice the block has to follow;
            // otherwise the reply may end there.
            root = root + b.content(b.until(NS + "<tool_call>")) + (required ? block : b.optional(block));
        } else {
            root = root + b.content(b.rest());
        }
        return root + b.end();
    }
};

}  // namespace

common_chat_params common_chat_params_init_minimax_m3(const common_chat_template& tmpl,
                                                      const common_chat_handler_inputs& in) {
    common_chat_params out;
    const bool has_schema = chat_inputs_has_schema(in);
    const bool tools_active = chat_inputs_tools_active(in);

    out.prompt = chat_template_render(tmpl, in);
    out.generation_prompt = chat_template_generation_prompt(tmpl, in);
    // Copied before the prefill step is given out, because build_root has to match the prompt as
    // the template rendered it.
    const std::string rendered_generation_prompt = out.generation_prompt;
    out.format = COMMON_CHAT_FORMAT_MINIMAX_M3;
    out.supports_reasoning = true;
    out.reasoning_start = "<mm:think>";
    out.reasoning_ends = {"</mm:think>"};
    // The namespace marker is listed apart from the tags, since it stands in front of many
    // different ones.
    out.preserved_tokens = {NS, "<tool_call>", "</tool_call>", "<mm:think>", "</mm:think>"};
    // The system role is listed twice because both "developer" and "system" turns count as system
    // turns.
    out.turn_markers = {
        {CHAT_TURN_ASSISTANT, "]~b]ai", {}},     {CHAT_TURN_USER, "]~b]user", {}},
        {CHAT_TURN_TOOL, "]~b]tool", {}},        {CHAT_TURN_SYSTEM, "]~b]developer", {}},
        {CHAT_TURN_SYSTEM, "]~b]system", {}},
    };

    chat_params_prefill(out, in, rendered_generation_prompt + "<mm:think>", "</mm:think>");

    // Lives just for this function; the finished parser is moved to out by build before the inputs
    // reference goes away.
    minimax_m3_parser p{in, {}};
    p.b.set_root(p.build_root(rendered_generation_prompt, has_schema, tools_active));
    out.parser = p.b.build();

    if (has_schema || tools_active) {
        const bool lazy = !(has_schema || in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED);
        // The trigger is the exact text that opens the tool-call rule, so a lazy grammar starts
        // where the rule does. With a schema or a required call, lazy is false and the grammar
        // applies from the beginning.
        chat_params_grammar(out, lazy, {{1, NS + "<tool_call>", MUREL_TOKEN_NULL}});
    }
    return out;
}
