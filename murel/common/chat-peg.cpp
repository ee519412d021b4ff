/*
 * Builds grammars that recognise reasoning, content and tool calls in a model's reply, and runs
 * them over text. The builder methods only compose parsers and named rules; no reply is read until
 * a finished arena is run. build_chat_peg_parser hands a builder to a callback and turns the
 * returned root into an arena, which is then matched either at offset 0 or by searching forward.
 * Both ways end by flattening the tagged nodes of the syntax tree into a map from tag to text. The
 * JSON and the Python tool parsers both name their rules "tool-" plus an index and "tool-call", so
 * using both in one builder yields the same names twice.
 */
#include "chat-peg.h"

#include <algorithm>
#include <unordered_map>

// Works on a bit mask in which bit i means that items[i] is still to be matched. Each mask becomes
// a choice over its set bits, followed by the rule for the mask without that bit. With three items
// and the text B A C, the path is mask 7, then 5 after B, 4 after A, and 0 after C, which matches
// nothing more. Rule names depend only on name and mask, so each set of items needs its own name.
common_peg_parser common_chat_peg_builder::any_order(const std::string& name,
                                                     const std::vector<common_peg_parser>& items) {
    const size_t n = items.size();
    if (n == 0) return eps();
    // One item has only one order. Above six the items must come in the order given, which caps
    // the rules at 63 per call, one for each non-empty subset of six items.
    if (n == 1 || n > 6) return sequence(items);

    // Different orders reach the same remaining subset, so each subset is built once and reused.
    // Without this, three items would build mask 4 twice, once by way of 6 and once by way of 5.
    std::unordered_map<uint32_t, common_peg_parser> memo;
    std::function<common_peg_parser(uint32_t)> build = [&](uint32_t mask) -> common_peg_parser {
        if (mask == 0) return eps();
        auto it = memo.find(mask);
        if (it != memo.end()) return it->second;
        common_peg_parser alts = choice_empty();
        // Lower indexes are tried first, since a PEG choice takes its first alternative that
        // matches.
        for (size_t i = 0; i < n; i++) {
            if ((mask & (1u << i)) == 0) continue;
            common_peg_parser tail = build(mask & ~(1u << i));
            alts |= sequence({items[i], tail});
        }
        common_peg_parser r = rule(name + "-" + std::to_string(mask), alts);
        memo.emplace(mask, r);
        return r;
    };
    return build((1u << n) - 1);
}

common_peg_parser common_chat_peg_builder::literal_up_to(const std::string& text, const std::string& marker) {
    if (text.empty()) return eps();
    // Searching for an empty marker would find it at position 0 and cut the text down to nothing,
    // so the whole text is kept here.
    if (marker.empty()) return literal(text);
    const size_t at = text.find(marker);
    return literal(at == std::string::npos ? text : text.substr(0, at));
}

// Compares plain characters so that the result does not depend on the locale and bytes of
// multi-byte UTF-8 characters never count as space.
static bool ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits the text into a leading run, a core and a trailing run. For "\n <a> " b is 2 and e is 5,
// giving an optional newline, an optional space, the required "<a>" and an optional space. The
// optional characters keep their order, so "\n<a>" matches but " \n<a>" does not.
common_peg_parser common_chat_peg_builder::literal_optional_ws(const std::string& text) {
    size_t b = 0;
    while (b < text.size() && ascii_space(text[b])) b++;
    // Stopping at b keeps the two runs from overlapping. For text that is all white space, e ends
    // equal to b, the core is an empty literal and each character is made optional once.
    size_t e = text.size();
    while (e > b && ascii_space(text[e - 1])) e--;
    std::vector<common_peg_parser> parts;
    for (size_t i = 0; i < b; i++) parts.push_back(optional(literal(std::string(1, text[i]))));
    parts.push_back(literal(text.substr(b, e - b)));
    for (size_t i = e; i < text.size(); i++) parts.push_back(optional(literal(std::string(1, text[i]))));
    return sequence(parts);
}

// The callback has to build its parsers with the builder it is given, because the rules it names
// are kept there and go into the arena from there.
common_peg_arena build_chat_peg_parser(const std::function<common_peg_parser(common_chat_peg_builder&)>& fn) {
    common_chat_peg_builder b;
    b.set_root(fn(b));  // an empty callback throws std::bad_function_call
    return b.build();
}

static void collect_tags(const common_peg_parse_context& ctx, chat_peg_parse_result& out) {
    ctx.ast.visit(out, [&](const common_peg_ast_node& node) {
        // A later node overwrites an earlier one with the same tag, so after two tool calls
        // "tool-name" holds a single name. Code that needs each call has to walk the tree itself.
        if (!node.tag.empty()) out.tags[node.tag] = node.text();
    });
}

// Tries offset 0 only, so text in front of the match makes it fail. The tags are copied into
// strings of their own and stay valid after the local context is gone.
chat_peg_parse_result chat_peg_parse_once(const common_peg_arena& arena, const std::string& text, int32_t flags,
                                          int64_t* work_left) {
    common_peg_parse_context ctx(text, flags);
    ctx.work_left = work_left;
    chat_peg_parse_result out;
    // Assigns just the base part of the result; the tags are filled in by the next step.
    static_cast<common_peg_parse_result&>(out) = arena.parse(ctx, 0);
    collect_tags(ctx, out);
    return out;
}

chat_peg_parse_result chat_peg_parse(const common_peg_arena& arena, const std::string& text, int64_t* work_left) {
    // The loop below would not run at all for empty text, yet a grammar may well match nothing, so
    // that case gets one try at offset 0.
    if (text.empty()) return chat_peg_parse_once(arena, text, 0, work_left);
    // One context for every offset: copying the text for each try would make
    // a failing search quadratic in the text's length.
    common_peg_parse_context ctx(text, 0);
    // The counter is set once and not refilled between offsets, so the whole search draws on one
    // budget.
    ctx.work_left = work_left;
    for (size_t i = 0; i < text.size(); i++) {
        // Nodes left by a failed try would otherwise be visited by collect_tags and mix their tags
        // into those of the match.
        ctx.ast.nodes.clear();
        ctx.depth = 0;
        common_peg_parse_result r = arena.parse(ctx, i);
        // The last offset returns its result whether it matched or not, so a failed search reports
        // the outcome of its final try. For "abc" the offsets are 0, 1 and 2; the position after
        // the last byte is not tried.
        if (r.success() || i + 1 == text.size()) {
            chat_peg_parse_result out;
            static_cast<common_peg_parse_result&>(out) = std::move(r);
            collect_tags(ctx, out);
            return out;
        }
    }
    return {};  // not reached
}

// ---- ready-made tool-call parsers ------------------------------------------------

common_peg_parser common_chat_peg_builder::python_or_json_value() {
    // Values nest, so the dict and array bodies call this method again. The named lazy rule is
    // what ends that recursion: inner uses refer to the rule instead of building it anew.
    return rule_lazy("python-or-json-value", [this] {
        const common_peg_parser dict = rule_lazy("python-or-json-dict", [this] {
            const common_peg_parser s = space();
            const common_peg_parser member = sequence({python_string(), s, literal(":"), s, python_or_json_value()});
            // A comma must be followed by another member, so {"a": 1,} is not matched. The empty
            // dict is handled by the first alternative of the choice below.
            const common_peg_parser members = sequence({member, zero_or_more(sequence({s, literal(","), s, member}))});
            return sequence({literal("{"), s, choice({literal("}"), sequence({members, s, literal("}")})}), s});
        });
        const common_peg_parser array = rule_lazy("python-or-json-array", [this] {
            const common_peg_parser s = space();
            const common_peg_parser v = python_or_json_value();
            const common_peg_parser items = sequence({v, zero_or_more(sequence({s, literal(","), s, v}))});
            return sequence({literal("["), s, choice({literal("]"), sequence({items, s, literal("]")})}), s});
        });
        return choice({dict, array, python_string(), python_number(), python_bool(), python_none(), json_bool(),
                       json_null()});
    });
}

common_peg_parser common_chat_peg_builder::python_tool_calls(const common_json& tools, bool parallel, bool allow_json,
                                                             bool allow_undeclared) {
    // This test comes before allow_undeclared is looked at, so an empty tool list yields eps even
    // when undeclared names are allowed.
    if (!tools.is_array() || tools.empty()) return eps();
    auto any_value = [&]() { return allow_json ? python_or_json_value() : python_value(); };

    common_peg_parser calls = choice_empty();
    for (size_t i = 0; i < tools.size(); i++) {
        const common_json& entry = tools.at(i);
        if (!entry.contains("function")) continue;
        const common_json& fn = entry.at("function");
        const std::string name = fn.at("name").get_string();
        const common_json params = normalize_tool_parameters(fn);

        common_peg_parser args = eps();
        if (params.contains("properties") && params.at("properties").is_object() && !params.at("properties").empty()) {
            common_peg_parser one = choice_empty();
            for (const common_json_item prop : params.at("properties")) {
                const common_json& ps = *prop.value;
                // Only a plain "type": "string" counts. A list of types such as ["string", "null"]
                // takes the general value parser instead.
                const bool is_string = ps.is_object() && ps.contains("type") && ps.at("type").is_string() &&
                                       ps.at("type").get_string() == "string";
                // The quotes lie inside the tag, so the captured text of a string argument still
                // has them and its reader must strip them.
                common_peg_parser value =
                    is_string ? tool_arg_string_value(choice({sequence({literal("\""), string_content('"'), literal("\"")}),
                                                              sequence({literal("'"), string_content('\''), literal("'")})}))
                              : tool_arg_value(any_value());
                // The "=" belongs to the opening part, so a property named "a" does not take the
                // start of "ab=1": the "=" fails and the next property is tried. Python arguments
                // have no closing token, so the close tag wraps an empty match.
                one |= tool_arg(sequence({tool_arg_open(sequence({tool_arg_name(literal(prop.key)), literal("=")})),
                                          value, tool_arg_close(eps())}));
            }
            // Each position tries every property, so arguments may come in any order. Whether
            // required ones are present or one is repeated is not checked here.
            args = sequence({one, zero_or_more(sequence({literal(","), space(), one}))});
        }
        // As with arguments, the "(" after the name keeps a tool called "get" from matching the
        // start of "get_time(".
        const common_peg_parser call =
            tool(sequence({tool_open(sequence({tool_name(literal(name)), literal("(")})), space(), tool_args(args),
                           space(), tool_close(literal(")"))}));
        calls |= rule("tool-" + std::to_string(i), call);
    }

    // Added last, so declared tools get the first try. A declared name also ends up here when its
    // arguments do not fit, for example when it is called with a property it does not have.
    if (allow_undeclared) {
        // Dots are allowed after the first character, so a name like math.sqrt is taken whole. The
        // same rule serves argument names.
        const common_peg_parser ident =
            rule("tool-undeclared-ident", sequence({chars("[a-zA-Z_]", 1, 1), chars("[a-zA-Z0-9_.]", 0, -1)}));
        const common_peg_parser arg = tool_arg(sequence({tool_arg_open(sequence({tool_arg_name(ident), literal("=")})),
                                                         tool_arg_value(any_value()), tool_arg_close(eps())}));
        const common_peg_parser args = optional(sequence({arg, zero_or_more(sequence({literal(","), space(), arg}))}));
        const common_peg_parser call =
            tool(sequence({tool_open(sequence({tool_name(ident), literal("(")})), space(), tool_args(args), space(),
                           tool_close(literal(")"))}));
        calls |= rule("tool-undeclared", call);
    }

    const common_peg_parser list =
        parallel ? sequence({calls, zero_or_more(sequence({literal(","), space(), calls}))}) : calls;
    return sequence({literal("["), space(), list, space(), literal("]")});
}

namespace {

std::string quoted(const std::string& key) { return "\"" + key + "\""; }

// Splits "prefix.field" at its first dot; a key without one is all field.
std::pair<std::string, std::string> split_key(const std::string& key) {
    const size_t dot = key.find('.');
    if (dot == std::string::npos) return {"", key};
    return {key.substr(0, dot), key.substr(dot + 1)};
}

}  // namespace

// Builds one rule per allowed tool in one of three shapes. The flat one is {"name": "f",
// "arguments": {}}, the nested one {"function": {"name": "f", "arguments": {}}} and the one keyed
// by name {"f": {}}. name_as_key wins over keys with dots.
common_peg_parser common_chat_peg_builder::json_tool_calls(
    const std::string& section_start, const std::string& section_end, const common_json& tools, bool parallel,
    bool required, const std::string& name_key_in, const std::string& args_key_in, bool array_wrapped,
    bool name_as_key, const std::string& id_key, const std::string& gen_id_key,
    const std::vector<std::string>& key_order, bool type_prefix, const chat_tool_filter& filter) {
    if (!tools.is_array() || tools.empty()) return eps();
    const std::string name_key = name_key_in.empty() ? "name" : name_key_in;
    // The form keyed by name looks at args_key_in instead, because there an empty key means that
    // no arguments key is expected, not the default one.
    const std::string args_key = args_key_in.empty() ? "arguments" : args_key_in;
    const bool nested = !name_as_key && (name_key.find('.') != std::string::npos ||
                                         args_key.find('.') != std::string::npos);

    const common_peg_parser sp = space();
    const common_peg_parser comma = sequence({sp, literal(","), sp});
    // The white space in front of the section end has taken any the marker starts with.
    const std::string end_marker = trim_leading_whitespace(section_end);
    auto key_colon = [&](const std::string& key) { return sequence({literal(quoted(key)), sp, literal(":"), sp}); };
    // The tag covers only the text between the quotes, so a captured id comes without them.
    auto quoted_content = [&]() { return sequence({literal("\""), tool_id(string_content('"')), literal("\"")}); };
    auto string_id = [&](const std::string& key) { return sequence({key_colon(key), quoted_content()}); };
    auto any_id = [&](const std::string& key) {
        return sequence({key_colon(key), choice({quoted_content(), tool_id(json_number())})});
    };

    common_peg_parser calls = choice_empty();
    chat_foreach_allowed_tool(tools, filter, [&](int64_t index, const common_json& entry) {
        const common_json& fn = entry.at("function");
        const std::string name = fn.at("name").get_string();
        const std::string rule_name = "tool-" + std::to_string(index);
        const common_peg_parser args_value =
            tool_args(schema(json(), rule_name + "-schema", normalize_tool_parameters(fn), false));
        // The closing quote is part of the match, so a name that is only a prefix of the one in
        // the reply fails.
        const common_peg_parser quoted_name = sequence({literal("\""), tool_name(literal(name)), literal("\"")});

        common_peg_parser call = eps();
        if (name_as_key) {
            std::vector<common_peg_parser> members;
            if (!id_key.empty())
                members.push_back(optional(sequence({atomic(string_id(id_key)), sp, optional(sequence({literal(","), sp}))})));
            if (!gen_id_key.empty())
                members.push_back(optional(sequence({atomic(any_id(gen_id_key)), sp, optional(sequence({literal(","), sp}))})));
            members.push_back(args_key_in.empty() ? args_value : sequence({key_colon(args_key_in), args_value}));
            // With neither an arguments key nor id keys, the value after the function name is the
            // arguments object itself, as in {"f": {"x": 1}}.
            common_peg_parser body = args_value;
            if (!args_key_in.empty() || members.size() > 1) {
                std::vector<common_peg_parser> seq{literal("{"), sp};
                for (size_t m = 0; m < members.size(); m++) {
                    if (m > 0) seq.push_back(sp);
                    seq.push_back(members[m]);
                }
                seq.push_back(sp);
                seq.push_back(literal("}"));
                body = sequence(seq);
            }
            call = tool(sequence({tool_open(literal("{")), sp, quoted_name, sp, literal(":"), sp, body, sp,
                                  tool_close(literal("}"))}));
        } else if (nested) {
            // For "function.name" and "function.arguments" the wrapper is "function" and the inner
            // keys are "name" and "arguments". The prefix of the name key decides; that of the
            // arguments key is used only when the name key has none.
            const auto n = split_key(name_key);
            const auto a = split_key(args_key);
            const std::string wrapper = !n.first.empty() ? n.first : a.first;
            // The order is fixed here, name before arguments; key_order has no effect on this
            // form.
            const common_peg_parser inner =
                sequence({literal("{"), sp, key_colon(n.second), atomic(quoted_name), comma, key_colon(a.second),
                          args_value, sp, literal("}")});
            std::vector<common_peg_parser> seq{tool_open(literal("{")), sp};
            // Ids stand beside the wrapper, in front of it, so only keys without a dot are used.
            if (!id_key.empty() && id_key.find('.') == std::string::npos)
                seq.push_back(optional(sequence({atomic(string_id(id_key)), comma})));
            if (!gen_id_key.empty() && gen_id_key.find('.') == std::string::npos)
                seq.push_back(optional(sequence({atomic(any_id(gen_id_key)), comma})));
            seq.push_back(key_colon(wrapper));
            seq.push_back(inner);
            seq.push_back(sp);
            seq.push_back(tool_close(literal("}")));
            call = tool(sequence(seq));
        } else {
            struct member {
                std::string key;
                common_peg_parser p;
                bool optional;
            };
            std::vector<member> members;
            members.push_back({name_key, sequence({key_colon(name_key), atomic(quoted_name)}), false});
            members.push_back({args_key, sequence({key_colon(args_key), args_value}), false});
            if (!id_key.empty()) members.push_back({id_key, atomic(any_id(id_key)), true});
            if (!gen_id_key.empty()) members.push_back({gen_id_key, atomic(any_id(gen_id_key)), true});
            // Keys not listed in key_order get its size as rank and sort behind the listed ones.
            // The stable sort then keeps the order of insertion among them, so an empty key_order
            // leaves name, arguments, id and generated id.
            auto rank = [&](const std::string& key) {
                for (size_t k = 0; k < key_order.size(); k++)
                    if (key_order[k] == key) return k;
                return key_order.size();
            };
            std::stable_sort(members.begin(), members.end(),
                             [&](const member& x, const member& y) { return rank(x.key) < rank(y.key); });
            std::vector<common_peg_parser> seq{tool_open(literal("{")), sp};
            if (type_prefix)
                seq.push_back(optional(sequence({key_colon("type"), literal(quoted("function")), comma})));
            // A left-out id takes its comma with it, so the object stays valid JSON: the
            // comma goes after an id in front of the first required member, before it otherwise.
            bool after_required = false;
            // For the order id, name, arguments this gives [id ,] name , arguments; for name, id,
            // arguments it gives name [, id] , arguments, with the brackets marking what may be
            // left out.
            for (const member& m : members) {
                if (!m.optional) {
                    if (after_required) seq.push_back(comma);
                    seq.push_back(m.p);
                    after_required = true;
                } else {
                    seq.push_back(optional(after_required ? sequence({comma, m.p}) : sequence({m.p, comma})));
                }
            }
            seq.push_back(sp);
            seq.push_back(tool_close(literal("}")));
            call = tool(sequence(seq));
        }
        calls |= rule(rule_name, call);
    });

    common_peg_parser seq = parallel ? sequence({calls, zero_or_more(sequence({comma, calls}))}) : calls;
    if (array_wrapped) seq = sequence({literal("["), sp, seq, sp, literal("]")});
    const common_peg_parser section =
        trigger_rule("tool-call", sequence({literal(section_start), sp, seq, sp, literal(end_marker)}));
    return required ? section : optional(section);
}

// The branches are tried in a fixed order: tools win over a schema, and a schema over free text.
// Each one finishes with end(), so text left over after the answer makes the match fail.
common_peg_parser common_chat_peg_builder::python_calls_reply(const std::string& prefix, bool reasoning_on,
                                                              const std::string& reasoning_start,
                                                              const std::string& reasoning_end, bool has_tools,
                                                              const chat_template_params& params, bool has_schema,
                                                              const std::string& call_start,
                                                              const std::string& call_end) {
    const common_peg_parser start = literal(prefix);
    // The reasoning block is optional even when switched on, so a reply that starts without the
    // marker goes straight on to content.
    const common_peg_parser think =
        reasoning_on ? optional(sequence({literal(reasoning_start), reasoning(until(reasoning_end)),
                                          literal(reasoning_end)}))
                     : eps();
    // With tool choice none the declared tools are ignored and the reply is read as a schema
    // answer or as plain content.
    if (has_tools && params.tool_filter.tool_choice != CHAT_TOOL_CHOICE_NONE) {
        const common_peg_parser section = trigger_rule(
            "tool-call", sequence({literal(call_start),
                                   python_tool_calls(params.tools, params.parallel_tool_calls, true, true),
                                   literal(call_end)}));
        const common_peg_parser calls = rule("tool-calls", section);
        // Content stops at the first call_start, and the calls must follow, so in this branch a
        // reply without any call does not match.
        return sequence({start, think, content(until(call_start)), calls, end()});
    }
    if (has_schema) {
        return sequence({start, think, content(schema(json(), "response-format-schema", params.json_schema, false)),
                         end()});
    }
    return sequence({start, think, content(rest()), end()});
}
