// Reply parsers and grammars from a template analysis: the prompt with its
// prefill, the parser of reasoning, content, tool calls or a JSON answer, and
// the grammar with the triggers that start it lazily.
#include "chat-autoparser.h"
#include "chat-handlers.h"
#include "chat-peg.h"
#include "chat.h"
#include "common-log.h"
#include "common-string.h"

#include <stdexcept>

namespace autoparser {

namespace {

bool has_tools(const chat_template_params& p) { return p.tools.is_array() && !p.tools.empty(); }
// An empty schema object counts as none, so such a request goes on to the tool or the content
// parser.
bool has_schema(const chat_template_params& p) { return p.json_schema.is_object() && !p.json_schema.empty(); }

// The call id between the function name and its arguments, when the
// analysis found one the parser can delimit.
struct id_piece {
    common_peg_parser parser;
    // False means that `parser` matches nothing and the id gives no help in telling where the
    // function name ends.
    bool handled = false;
};

// Returns an unhandled piece unless the id lies between name and arguments, has a prefix, and is
// followed by a suffix or an arguments start. Without one of those two there would be no text at
// which to stop reading the id.
id_piece call_id_piece(common_chat_peg_builder& b, const analyze_tools& t, bool json_args) {
    id_piece out{b.eps(), false};
    const std::string& args_start = t.arguments.args_start;
    if (t.call_id_pos != call_id_position::BETWEEN_FUNC_AND_ARGS || t.call_id_prefix.empty() ||
        (t.call_id_suffix.empty() && args_start.empty())) {
        return out;
    }
    if (!t.call_id_suffix.empty()) {
        // With prefix "[ID]" and suffix "[ARGS]", JSON arguments accept "[ID]x[ARGS]" as well as a
        // bare "[ARGS]", while tagged arguments accept the whole piece or nothing.
        const common_peg_parser head = b.literal(t.call_id_prefix) + b.tool_id(b.until(t.call_id_suffix));
        // With JSON arguments the suffix stays even when the id is left out.
        out.parser = json_args ? b.optional(head) + b.literal(t.call_id_suffix)
                               : b.optional(head + b.literal(t.call_id_suffix));
    } else {
        // The id ends in front of the arguments start, which is not consumed here because the
        // argument parser still has to read it.
        out.parser = b.optional(b.literal(t.call_id_prefix) + b.tool_id(b.until(args_start)));
    }
    out.handled = true;
    return out;
}

// Either marker may be empty and then leaves the parser on its side unchanged.
common_peg_parser wrap_args(common_chat_peg_builder& b, const argument_format& f, common_peg_parser args) {
    if (!f.args_start.empty()) args = b.literal(f.args_start) + args;
    if (!f.args_end.empty()) args = args + b.literal(f.args_end);
    return args;
}

// Adds one alternative to `choice`, a rule "tool-<index>" whose arguments are a single JSON value
// under the function's normalised parameter schema. The index keeps the rule names of different
// tools apart.
void add_tool_rule_json_args(common_chat_peg_builder& b, const analyze_tools& t, common_peg_parser& choice,
                             int64_t index, const common_json& tool) {
    const common_json& fn = tool.at("function");
    const std::string name = fn.at("name").get_string();
    const id_piece id = call_id_piece(b, t, true);
    const std::string rule_name = "tool-" + std::to_string(index);
    common_peg_parser args = b.tool_args(b.schema(b.json(), rule_name + "-schema", normalize_tool_parameters(fn), false));
    args = wrap_args(b, t.arguments, args);
    common_peg_parser look = b.eps();
    const bool has_look = !t.arguments.args_start.empty();
    // Looks at the arguments start without consuming it, since `args` begins with the same
    // literal. Without such a marker build_call gets a null pointer and has to settle the end of
    // the name in another way.
    if (has_look) look = b.peek(b.literal(t.arguments.args_start));
    choice |= b.rule(rule_name, b.tool(t.build_call(b, name, id.parser, id.handled, args, has_look ? &look : nullptr)));
}

// Adds one alternative whose arguments are separate tagged elements. Required parameters must come
// first and in schema order; optional ones follow in any order and number. Each element is a rule
// of its own, "tool-<index>-arg-<j>", where j is the position among all properties, not within its
// group.
void add_tool_rule_tagged_args(common_chat_peg_builder& b, const analyze_tools& t, common_peg_parser& choice,
                               const common_peg_parser& until_suffix, int64_t index, const common_json& tool) {
    const common_json& fn = tool.at("function");
    const std::string name = fn.at("name").get_string();
    const id_piece id = call_id_piece(b, t, false);
    const argument_format& f = t.arguments;
    const std::string prefix = "tool-" + std::to_string(index);

    std::vector<common_peg_parser> required, optional;
    foreach_tool_parameter(fn, [&](size_t j, const common_chat_schema_property& prop,
                                   const std::shared_ptr<const common_chat_schema_document>& doc) {
        const std::string rule_name = prefix + "-arg-" + std::to_string(j);
        // The value prefix lies outside the open tag.
        const common_peg_parser open =
            b.tool_arg_open(b.literal(f.arg_name_prefix) + b.tool_arg_name(b.literal(prop.name)) +
                            b.literal(f.arg_name_suffix)) +
            b.literal(f.arg_value_prefix);
        common_peg_parser value = b.eps();
        // A string is read raw up to the value suffix, so it needs no quotes or escapes. That
        // works only with a suffix to stop at; without one, a string parameter is read as a JSON
        // value too, whose own syntax shows where it ends.
        if (!f.arg_value_suffix.empty() && common_chat_schema_accepts_string(*prop.schema)) {
            value = b.through_one(b.tool_arg_string_value(until_suffix), b.tool_arg_close(b.literal(f.arg_value_suffix)));
        } else {
            value = b.tool_arg_value(b.schema_node(b.json(), rule_name + "-schema", doc, prop.schema.get(), false)) +
                    b.tool_arg_close(b.literal(f.arg_value_suffix));
        }
        const common_peg_parser r = b.rule(rule_name, b.tool_arg(open + value));
        (prop.required ? required : optional).push_back(r);
    });

    common_peg_parser args = b.eps();
    // White space is allowed between the required arguments but not before the first. Required a
    // and b with optional c and d give a, space, b, then any run of space and c or d.
    for (size_t k = 0; k < required.size(); k++) args = k == 0 ? args + required[k] : args + b.space() + required[k];
    if (!optional.empty()) {
        common_peg_parser any = b.choice_empty();
        for (const common_peg_parser& r : optional) any |= r;
        args = args + b.zero_or_more(b.space() + any);
    }
    args = wrap_args(b, f, args);
    common_peg_parser look = b.eps();
    // Only a required argument makes the look-ahead sound. When all are optional the call may have
    // none, and demanding an argument prefix would refuse it.
    const bool has_look = !f.arg_name_prefix.empty() && !required.empty();
    if (has_look) look = b.peek(b.literal(f.arg_name_prefix));
    choice |= b.rule(prefix, b.tool(t.build_call(b, name, id.parser, id.handled, args, has_look ? &look : nullptr)));
}

// The name and arguments keys of a JSON call: the analysis writes nested
// fields as dotted paths already; a wrapper found without them prefixes both.
// Empty keys stay empty: the call parser reads them as its defaults, or (keyed
// by name) as arguments written without a key.
std::pair<std::string, std::string> json_call_keys(const tool_format& f) {
    const bool dotted = f.name_field.find('.') != std::string::npos || f.args_field.find('.') != std::string::npos;
    // In these cases the keys already describe the full path or no wrapper is involved, so they
    // are handed on untouched.
    if (f.name_is_key || dotted || f.function_field.empty() || f.function_field == "function")
        return {f.name_field, f.args_field};
    // Defaults are filled in here because a prefix on an empty key would end in a bare dot. A
    // function field "fn" with both keys empty gives "fn.name" and "fn.arguments".
    const std::string name = f.name_field.empty() ? "name" : f.name_field;
    const std::string args = f.args_field.empty() ? "arguments" : f.args_field;
    return {f.function_field + "." + name, f.function_field + "." + args};
}

// A marker that follows optional white space: that white space has taken any
// the marker starts with, so only the rest is matched.
common_peg_parser after_space(common_chat_peg_builder& b, const std::string& marker) {
    // For the marker "\n</call>" the space parser in front has already eaten the line break, so
    // the full marker could no longer match and "</call>" is what remains.
    return b.literal(trim_leading_whitespace(marker));
}

}  // namespace

// Yields an optional reasoning block, or a parser that matches nothing. It runs before the other
// builders, which put its result at the front of theirs through the context.
common_peg_parser analyze_reasoning::build(parser_build_context& ctx) const {
    common_chat_peg_builder& b = ctx.builder;
    // Without extraction the block is not consumed here, so its markers and text are left to the
    // parsers that follow.
    if (!ctx.extract_reasoning) return b.eps();
    // An end marker is indispensable: without it nothing would divide the reasoning from the
    // answer.
    if ((mode != TAG_BASED && mode != TOOLS_ONLY) || reasoning_end.empty()) return b.eps();
    // Searching for the trimmed marker finds the end even where the white space around it differs
    // from the template's.
    const common_peg_parser body =
        b.reasoning(b.until(trim_whitespace(reasoning_end))) + b.literal_optional_ws(reasoning_end);
    if (!reasoning_start.empty()) return b.optional(b.literal_optional_ws(reasoning_start) + body);
    // With no start marker the end marker alone identifies the block. Being optional, it lets a
    // reply without reasoning go straight on to the content.
    return b.optional(body);
}

// Parses a reply without calls to its very end. Wrapped content must have both markers, and the
// end marker must be the last thing in the reply.
common_peg_parser analyze_content::build(parser_build_context& ctx) const {
    common_chat_peg_builder& b = ctx.builder;
    if (is_wrapped()) {
        const common_peg_parser wrapped =
            b.literal(content_start) + b.content(b.until(content_end)) + b.literal(content_end) + b.end();
        // With extraction the start marker has to follow the reasoning directly.
        if (ctx.extract_reasoning) return ctx.reasoning_parser + wrapped;
        // Text in front of the start marker is content too.
        return b.content(b.until(content_start)) + wrapped;
    }
    return ctx.reasoning_parser + b.content(b.rest()) + b.end();
}

// The variant for use in front of tool calls: it neither demands the wrapper nor the end of the
// reply, because calls may come next. Content without markers gives a parser that matches nothing.
common_peg_parser analyze_content::optional_wrapped_content(parser_build_context& ctx) const {
    common_chat_peg_builder& b = ctx.builder;
    if (!is_wrapped()) return b.eps();
    return b.optional(b.literal(content_start) + b.content(b.until(content_end)) + b.literal(content_end));
}

// Chooses the builder by the call format the analysis found. A mode without a builder is logged as
// an error and yields a parser that matches nothing, so the request goes on without an exception.
common_peg_parser analyze_tools::build(parser_build_context& ctx) const {
    switch (format.mode) {
        case tool_mode::JSON_NATIVE: return build_json_native(ctx);
        case tool_mode::TAG_WITH_JSON: return build_tag_with_json(ctx);
        case tool_mode::TAG_WITH_TAGGED: return build_tag_with_tagged(ctx);
        default: break;
    }
    if (common_log_verbosity_threshold >= 1) {
        common_log_msg(1, OVRA_LOG_LEVEL_ERROR,
                       "[ERROR] Template seems to support tool calls, but failed to determine tool format. Tool "
                       "calling will not work properly. Check for a fixed template for your model in the "
                       "models/templates directory of your murelkit installation or report an issue at %s\n",
                       "https://issues.velotune.invalid/");
    }
    return ctx.builder.eps();
}

// Handles calls written as JSON objects, either in one section or each between its own markers,
// with content allowed in front. The end of the reply must follow the calls.
common_peg_parser analyze_tools::build_json_native(parser_build_context& ctx) const {
    common_chat_peg_builder& b = ctx.builder;
    const chat_template_params& p = ctx.params;
    const auto keys = json_call_keys(format);
    const bool required = p.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED;
    // Whether the section may be missing is a parameter, because the repeated form below always
    // needs it present and makes the whole run optional instead.
    auto section = [&](const std::string& start, const std::string& end, bool req) {
        return b.json_tool_calls(start, end, p.tools, p.parallel_tool_calls, req, keys.first, keys.second,
                                 format.calls_in_array, format.name_is_key, format.id_field, format.gen_id_field,
                                 format.parameter_order, format.type_prefix, p.tool_filter);
    };
    common_peg_parser calls = b.eps();
    // A single section also covers the case with no markers at all, where both section texts are
    // empty.
    if (!format.tool_section_start.empty() || format.per_call_start.empty()) {
        calls = section(format.tool_section_start, format.tool_section_end, required);
    } else {
        // Each repeated call section is required, the run of them optional unless
        // calls are: a repetition of optional sections would refuse a reply without any.
        calls = b.trigger_rule("tool-calls",
                               b.one_or_more(section(format.per_call_start, format.per_call_end, true) + b.space()));
        if (!required) calls = b.optional(calls);
    }
    if (ctx.content_analysis != nullptr && ctx.content_analysis->is_wrapped()) {
        return ctx.reasoning_parser + ctx.content_analysis->optional_wrapped_content(ctx) + calls + b.end();
    }
    std::string before = !format.tool_section_start.empty() ? format.tool_section_start : format.per_call_start;
    // Without any marker the content stops at the first brace: in "Sure. {\"name\": ..." the
    // content is "Sure. " and the object goes to the call parser.
    if (before.empty()) before = "{";
    return ctx.reasoning_parser + b.optional(b.content(b.until(before))) + calls + b.end();
}

namespace {

// Shared by both tag formats. It collects one alternative for each allowed tool, wraps them in the
// markers the analysis found, and puts reasoning and optional content in front. `tagged` selects
// how arguments are read and also makes the parser lenient about white space around the markers.
common_peg_parser tagged_reply(parser_build_context& ctx, const analyze_tools& t, bool tagged) {
    common_chat_peg_builder& b = ctx.builder;
    const chat_template_params& p = ctx.params;
    const tool_format& f = t.format;
    const common_peg_parser sp = b.space();
    common_peg_parser until_suffix = b.eps();
    // One rule for all string arguments, built once here and passed to every tool, so the grammar
    // does not repeat it for each parameter.
    if (tagged && !t.arguments.arg_value_suffix.empty())
        until_suffix = b.rule("until-suffix", b.until(t.arguments.arg_value_suffix));

    common_peg_parser choice = b.choice_empty();
    // Tools that the filter excludes get no alternative, so a call to one of them does not parse.
    chat_foreach_allowed_tool(p.tools, p.tool_filter, [&](int64_t index, const common_json& tool) {
        if (tagged) {
            add_tool_rule_tagged_args(b, t, choice, until_suffix, index, tool);
        } else {
            add_tool_rule_json_args(b, t, choice, index, tool);
        }
    });

    const std::string& P = f.per_call_start;
    const std::string& Q = f.per_call_end;
    const std::string& S = f.tool_section_start;
    const std::string& T = f.tool_section_end;
    const bool parallel = p.parallel_tool_calls;
    common_peg_parser calls = b.eps();
    if (!P.empty()) {
        // JSON calls must follow the start marker at once and be followed directly by the end
        // marker; tagged calls may have white space on both sides.
        const common_peg_parser one =
            tagged ? b.literal(P) + sp + choice + sp + after_space(b, Q) : b.literal(P) + choice + b.literal(Q);
        // Without parallel calls exactly one call is accepted, so a second one fails at the end of
        // the reply.
        common_peg_parser body = parallel ? one + b.zero_or_more(sp + one) : one;
        if (tagged) body = body + sp;
        calls = b.trigger_rule("tool-call", body);
        // When both kinds of marker exist, the section encloses the per-call markers and gets a
        // trigger rule of its own, since its start is what the reply shows first.
        if (!S.empty()) {
            // A section without an end marker is closed by the end of the reply.
            common_peg_parser close = b.end();
            if (!T.empty()) close = tagged ? after_space(b, T) + sp : after_space(b, T);
            calls = b.trigger_rule("tool-calls", b.literal(S) + sp + calls + sp + close);
        }
    } else {
        // Templates write such calls side by side as often as with ", " between them.
        const common_peg_parser list =
            parallel ? choice + b.zero_or_more(b.optional(b.literal(", ")) + choice) : choice;
        // Without per-call markers the section markers wrap the bare calls. In parallel mode both
        // "A, B" and "AB" are accepted between them, A and B being calls.
        calls = b.trigger_rule("tool-call", tagged ? b.literal(S) + sp + list + sp + after_space(b, T)
                                                   : b.literal(S) + list + b.literal(T));
    }
    // Only a required tool choice makes a reply without calls fail; otherwise the content may
    // stand alone.
    if (p.tool_filter.tool_choice != CHAT_TOOL_CHOICE_REQUIRED) calls = b.optional(calls);

    // Content ends at the outermost marker, so the section start goes before the per-call one.
    // With neither marker no text is accepted in front of a call.
    const std::string& B = !S.empty() ? S : P;
    const common_peg_parser before = B.empty() ? b.eps() : b.until(B);
    return ctx.reasoning_parser + b.optional(b.content(before)) + calls + b.end();
}

}  // namespace

// Reads the arguments of each call as one JSON value.
common_peg_parser analyze_tools::build_tag_with_json(parser_build_context& ctx) const {
    return tagged_reply(ctx, *this, false);
}

// Reads the arguments of each call as separate tagged elements.
common_peg_parser analyze_tools::build_tag_with_tagged(parser_build_context& ctx) const {
    return tagged_reply(ctx, *this, true);
}

// Joins name, id, arguments and closing into one call. The difficulty is the end of the name: the
// literal "get" also fits the start of "get_all". The branches use the first evidence available,
// in the order name suffix, id, look-ahead, whole call, and group the opening atomically with it.
// `lookahead` may be null and is read only during this call.
common_peg_parser analyze_tools::build_call(common_chat_peg_builder& b, const std::string& name,
                                            const common_peg_parser& id, bool id_handled,
                                            const common_peg_parser& args,
                                            const common_peg_parser* lookahead) const {
    const common_peg_parser sp = b.space();
    common_peg_parser opening = b.tool_open(b.literal(function.func_name_prefix) + b.tool_name(b.literal(name)) +
                                            b.literal(function.func_name_suffix));
    if (!function.func_args_separator.empty()) opening = opening + sp + b.literal(function.func_args_separator);

    bool atomic_whole = false;
    common_peg_parser call = b.eps();
    // The suffix is part of the opening and already ends the name, so no grouping is needed.
    if (!function.func_name_suffix.empty()) {
        call = opening + id + sp + args;
    } else if (id_handled) {
        call = b.atomic(opening + id) + sp + args;
    } else if (lookahead != nullptr) {
        // The look-ahead consumes nothing, so the arguments still start at their own marker.
        call = b.atomic(opening + id + sp + *lookahead) + args;
    } else {
        call = opening + id + sp + args;
        // Nothing marks the end of the name here, so the call has to hold as a whole, closing
        // included.
        atomic_whole = true;
    }

    if (!function.func_close.empty()) {
        call = call + sp + b.tool_close(after_space(b, function.func_close));
    } else if (!format.per_call_end.empty()) {
        // Only looked at: the per-call wrapper consumes the end marker.
        const common_peg_parser end_marker = arguments.space_before_call_end
                                                 ? sp + after_space(b, format.per_call_end)
                                                 : b.literal(format.per_call_end);
        // A second read of the marker would fail if it were consumed here, because tagged_reply
        // appends it after the call.
        call = call + b.tool_close(b.peek(end_marker));
    } else {
        // With no closing text known, optional white space closes the call.
        call = call + b.tool_close(sp);
    }
    return atomic_whole ? b.atomic(call) : call;
}

// Chooses one of three reply forms: a JSON answer if there is a schema, tool calls if they are
// usable, else plain content. A schema therefore takes precedence over tools. The text of
// `gen_prompt` is read in front of whichever form is chosen.
common_peg_parser build_output_parser(common_chat_peg_builder& b, const chat_template_params& params,
                                      const autoparser& analysis, const std::string& gen_prompt) {
    // The reasoning parser starts as a placeholder, since building the real one needs this
    // context; the next statement replaces it before any other builder reads it.
    parser_build_context ctx{b,
                             params,
                             b.eps(),
                             params.reasoning_format != COMMON_REASONING_FORMAT_NONE && analysis.reasoning.mode != NONE,
                             &analysis.reasoning,
                             &analysis.content};
    ctx.reasoning_parser = analysis.reasoning.build(ctx);

    const common_peg_parser sp = b.space();
    common_peg_parser main = b.eps();
    bool join_space = true;
    if (has_schema(params)) {
        const common_peg_parser answer =
            b.rule("response-format",
                   b.content(b.schema(b.json(), "response-format-schema", params.json_schema, false)));
        // The answer may stand in a Markdown code fence. The fence and its language tag stay
        // outside the tagged answer, so the content is the bare JSON in either form.
        const common_peg_parser fenced = b.literal("```json") + sp + answer + sp + b.literal("```");
        main = ctx.reasoning_parser + sp + b.choice({fenced, sp + answer + sp}) + b.end();
    } else if (has_tools(params) && params.tool_filter.tool_choice != CHAT_TOOL_CHOICE_NONE &&
               analysis.caps.supports_tool_calls) {
        main = analysis.tools.build(ctx);
    } else {
        main = analysis.content.build(ctx);
        // For plain content without a reasoning mode, leading white space belongs to the answer
        // and must not be skipped.
        join_space = analysis.reasoning.mode != NONE;
    }
    // A reasoning start marker the generation prompt writes is left for the reasoning parser.
    const common_peg_parser prefix = b.literal_up_to(gen_prompt, trim_whitespace(analysis.reasoning.reasoning_start));
    // With the generation prompt "<a><think>" and the reasoning start "<think>", the prefix covers
    // "<a>" and the reasoning parser still finds its marker.
    return join_space ? prefix + sp + main : prefix + main;
}

// Assembles the full result in a fixed order: prompts, prefill, reply parser, then the grammar
// exported from that parser and its triggers. Throws std::invalid_argument if the analysis has not
// been performed.
common_chat_params build_parser(const common_chat_template& tmpl, const chat_template_params& params,
                                const autoparser& analysis) {
    common_chat_params out;
    out.prompt = chat_template_render(tmpl, params);
    out.generation_prompt = chat_template_generation_prompt(tmpl, params);
    out.format = COMMON_CHAT_FORMAT_PEG;
    out.preserved_tokens = analysis.preserved_tokens;
    out.additional_stops.insert(out.additional_stops.end(), analysis.additional_stops.begin(),
                                analysis.additional_stops.end());

    // The reply parser starts from the generation prompt as it was before any prefill.
    const std::string gen_prompt = out.generation_prompt;
    if (params.prefill_requested()) {
        const analyze_reasoning& r = analysis.reasoning;
        // A reference to the result's own string, so the edits below change the output;
        // `gen_prompt` is a copy for that reason.
        std::string& gp = out.generation_prompt;
        if (!r.reasoning_start.empty()) {
            // Cutting at the start marker avoids writing it twice. Both "A<think>" and "A" become
            // "A<think>x" for the reasoning "x"; text after the marker is dropped.
            const size_t at = gp.find(r.reasoning_start);
            gp = (at == std::string::npos ? gp : gp.substr(0, at)) + r.reasoning_start +
                 params.prefill_message.reasoning_content;
            // The block is closed only if answer text follows; otherwise the model continues the
            // reasoning.
            if (params.prefill_mode == COMMON_CHAT_PREFILL_CONTENT) gp += r.reasoning_end;
        }
        if (params.prefill_mode == COMMON_CHAT_PREFILL_CONTENT) gp += params.prefill_message.content_text("\n\n");
        chat_text_parts_append(out.prompt, gp, false);
    }

    if (!analysis.analyzed) {
        throw std::invalid_argument(
            "Cannot call build_parser on autoparser without performing analysis first, call analyze_template(...)");
    }

    common_chat_peg_builder b(params.special_tokens);
    b.set_root(build_output_parser(b, params, analysis, gen_prompt));
    out.parser = b.build();

    const tool_format& f = analysis.tools.format;
    const bool tool_grammar = f.mode != tool_mode::NONE && has_tools(params);
    // The section start is preferred because it comes before any per-call marker and so starts the
    // grammar early enough to cover the section.
    const std::string& word = !f.tool_section_start.empty() ? f.tool_section_start : f.per_call_start;
    std::string pattern;
    // A pattern is needed only for calls without markers. Arrays, calls keyed by name, and wrapped
    // or dotted names are left out, since such a call does not open with a brace and the name key.
    if (word.empty() && f.mode == tool_mode::JSON_NATIVE && !f.name_is_key && !f.calls_in_array &&
        (f.function_field.empty() || f.function_field == "function") &&
        f.name_field.find('.') == std::string::npos) {
        // The start of a flat call object: a brace, then the name key and its colon.
        pattern = "\\{\\s*\"" + regex_escape(f.name_field) + "\"\\s*:";
    }

    bool make = false;
    bool lazy = false;
    // A schema binds the entire reply, so its grammar is made at once and `lazy` stays false.
    if (has_schema(params)) {
        make = true;
    } else if (tool_grammar) {
        if (params.tool_filter.tool_choice == CHAT_TOOL_CHOICE_AUTO) {
            // Optional calls get a grammar only if some text can start it. With neither a marker
            // nor a pattern none is made, and the reply is parsed but not constrained.
            make = lazy = !word.empty() || !pattern.empty();
        } else if (params.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED) {
            // A required call binds the reply from the start, so no trigger is needed.
            make = true;
        }
    }
    if (make) {
        out.grammar_lazy = lazy;
        out.grammar = chat_parser_grammar(out.parser, lazy);
    }
    if (lazy) {
        // Being lazy implies that the marker or the pattern is set, so the other branch never
        // pushes an empty pattern.
        if (!word.empty()) {
            out.grammar_triggers.push_back({1, word, -1});
        } else {
            out.grammar_triggers.push_back({2, pattern, -1});
        }
        // A call that opens with the type key does not begin with the name key, so the pattern
        // above would not catch its start.
        if (f.type_prefix) out.grammar_triggers.push_back({1, "{\"type\": \"function\",", -1});
    }
    return out;
}

}  // namespace autoparser
