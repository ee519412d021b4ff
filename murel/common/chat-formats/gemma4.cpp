// Gemma4: turns, the thought channel and tool calls are special tokens of the
// vocabulary; tool-call arguments are written in Gemma4's own value syntax
// rather than JSON.
#include "chat-formats/gemma4.h"

#include "chat-handlers.h"
#include "common-log.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace {

const char* const QUOTE = "<|\"|>";
const char* const MODEL_TURN = "<|turn>model\n";
const char* const TURN_END = "<turn|>\n";

// The length test has to come first: the subtraction is unsigned, so for a string shorter than
// `tail` it would wrap to a huge position and make compare throw.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Restores the depth counter however the conversion leaves.
struct depth_guard {
    int32_t& depth;
    explicit depth_guard(int32_t& d) : depth(d) {
        // The destructor does not run for an object whose constructor throws, so the count is
        // taken back here before the throw. Without that, the converter's depth would stay one too
        // high.
        if (++depth > COMMON_CHAT_SCHEMA_MAX_DEPTH) {
            --depth;
            throw std::invalid_argument("JSON schema is nested more than " +
                                        std::to_string(COMMON_CHAT_SCHEMA_MAX_DEPTH) + " levels deep");
        }
    }
    ~depth_guard() { --depth; }
    depth_guard(const depth_guard&) = delete;
    depth_guard& operator=(const depth_guard&) = delete;
};

// "{" ws then "}" or items joined by "," ws, then ws "}" (and likewise "[" "]").
common_peg_parser delimited_list(common_chat_peg_builder& b, const char* open, const char* close,
                                 const common_peg_parser& item) {
    // Each comma must be followed by an item, so "[1, 2 ]" fits and "[1,]" does not. The empty
    // form is tried first, after the opening whitespace, so "{ }" is accepted as well as "{}".
    return b.literal(open) + b.space() +
           (b.literal(close) | (item + b.zero_or_more(b.literal(",") + b.space() + item) + b.space() + close));
}

}  // namespace

// ---- the value syntax ----------------------------------------------------------------

void gemma4_define_value_rules(common_chat_peg_builder& b) {
    auto quote = [&]() { return b.token(QUOTE); };
    auto tagged_rule = [&](const std::string& name, const common_peg_parser& body) {
        return b.rule(name, b.tag(name, body));
    };
    // The text between the quotes carries its own tag, so a reader of the result gets it without
    // the delimiters. There is no escape form: the content runs to the next quote token whatever
    // lies between.
    tagged_rule("gemma4-string",
                quote() + b.tag("gemma4-string-content", b.until_parser(quote())) + quote());
    tagged_rule("gemma4-bool", b.json_bool());
    tagged_rule("gemma4-null", b.json_null());
    tagged_rule("gemma4-number", b.json_number());
    auto key_name = [&](const common_peg_parser& p) { return b.tag("gemma4-dict-key-name", p); };
    // The bare form must stay last. Its character class also admits quote characters, so if it
    // were tried first on 'a:b': it would stop at the inner colon and take 'a as the key. The tag
    // covers only the name, which makes all four spellings yield the same key text.
    auto key_form = b.choice({
        quote() + key_name(b.until_parser(quote())) + quote(),
        b.literal("\"") + key_name(b.chars("[^\"]", 1, -1)) + "\"",
        b.literal("'") + key_name(b.chars("[^']", 1, -1)) + "'",
        key_name(b.chars("[^:}]", 1, -1)),
    });
    tagged_rule("gemma4-dict-key", key_form + ":");
    tagged_rule("gemma4-dict-kv", b.ref("gemma4-dict-key") + b.space() + b.ref("gemma4-value"));
    // A dictionary holds pairs, a pair holds a value, and a value may again be a dictionary or an
    // array. References by name and lazily built bodies let this circle be defined although
    // gemma4-value comes last.
    b.rule_lazy("gemma4-dict", [&]() {
        return b.tag("gemma4-dict", delimited_list(b, "{", "}", b.ref("gemma4-dict-kv")));
    });
    b.rule_lazy("gemma4-array", [&]() {
        return b.tag("gemma4-array", delimited_list(b, "[", "]", b.ref("gemma4-value")));
    });
    b.rule_lazy("gemma4-value", [&]() {
        return b.choice({b.ref("gemma4-string"), b.ref("gemma4-dict"), b.ref("gemma4-array"),
                         b.ref("gemma4-number"), b.ref("gemma4-bool"), b.ref("gemma4-null")});
    });
}

// Tells whether a typed parser would accept less than gemma4-value does. Scalars give false
// because convert does not narrow them. A union counts as soon as one alternative is structured,
// and an allOf counts only when it has a single member, since several members are not merged.
bool gemma4_schema_is_structured(const common_chat_schema& node) {
    switch (node.kind()) {
        case COMMON_CHAT_SCHEMA_ARRAY:
        case COMMON_CHAT_SCHEMA_TUPLE:
        case COMMON_CHAT_SCHEMA_OBJECT: return true;
        // A resolved reference counts as structured without looking at its target. Following it
        // could loop without end on a schema that refers to itself.
        case COMMON_CHAT_SCHEMA_REF: return static_cast<const common_chat_schema_ref&>(node).target != nullptr;
        case COMMON_CHAT_SCHEMA_ANY_OF: {
            const auto& any = static_cast<const common_chat_schema_any_of&>(node);
            return std::any_of(any.schemas.begin(), any.schemas.end(),
                               [](const common_chat_schema_ptr& s) { return gemma4_schema_is_structured(*s); });
        }
        case COMMON_CHAT_SCHEMA_ALL_OF: {
            const auto& all = static_cast<const common_chat_schema_all_of&>(node);
            return all.schemas.size() == 1 && gemma4_schema_is_structured(*all.schemas[0]);
        }
        default: return false;
    }
}

// Every nested call passes through the guard, so a schema that is too deep ends in an exception,
// which gemma4_tool_args_parser turns into the generic dictionary. A returned parser may be a
// shared rule, in which case `rule_name` stays unused.
common_peg_parser gemma4_schema_converter::convert(const common_chat_schema& node, const std::string& rule_name) {
    const depth_guard guard(depth_);
    switch (node.kind()) {
        case COMMON_CHAT_SCHEMA_REF: {
            const common_chat_schema* target = static_cast<const common_chat_schema_ref&>(node).target;
            if (target == nullptr) return b_.ref("gemma4-value");
            // Targets are keyed by node address, so two references to one definition share a rule,
            // and a cycle ends here at its second visit. The schema document must therefore
            // outlive the converter.
            const auto found = ref_rules_.find(target);
            if (found != ref_rules_.end()) return b_.ref(found->second);
            // The number is the map's size before the insertion: with base "tool-0-args" the first
            // target becomes "tool-0-args-ref-0" and the next distinct one "tool-0-args-ref-1".
            const std::string name = base_ + "-ref-" + std::to_string(ref_rules_.size());
            ref_rules_[target] = name;
            // registered before its body, so a recursive schema refers back to it
            return b_.rule_lazy(name, [&]() { return convert(*target, name + "-value"); });
        }
        case COMMON_CHAT_SCHEMA_ANY_OF: {
            const auto& any = static_cast<const common_chat_schema_any_of&>(node);
            if (!gemma4_schema_is_structured(node)) return b_.ref("gemma4-value");
            if (any.schemas.size() == 1) return convert(*any.schemas[0], rule_name);
            common_peg_parser choice = b_.choice_empty();
            bool generic = false;
            // Unstructured alternatives are folded into one generic value, which is added last
            // because it also matches any dictionary or array and would otherwise hide the typed
            // alternatives. For anyOf of string, object and null the result is the object's rule,
            // suffixed "-1" after its position, followed by gemma4-value.
            for (size_t i = 0; i < any.schemas.size(); i++) {
                if (gemma4_schema_is_structured(*any.schemas[i])) {
                    choice |= convert(*any.schemas[i], rule_name + "-" + std::to_string(i));
                } else {
                    generic = true;
                }
            }
            if (generic) choice |= b_.ref("gemma4-value");
            return b_.rule(rule_name, choice);
        }
        case COMMON_CHAT_SCHEMA_ALL_OF: {
            const auto& all = static_cast<const common_chat_schema_all_of&>(node);
            if (all.schemas.size() == 1) return convert(*all.schemas[0], rule_name);
            return b_.ref("gemma4-value");
        }
        case COMMON_CHAT_SCHEMA_ARRAY: {
            const auto& arr = static_cast<const common_chat_schema_array&>(node);
            // A missing item schema and a scalar one both lead to the generic value, so an array
            // of numbers also accepts strings. Only the item type is used here; no length limit is
            // applied.
            const common_peg_parser item = arr.items && gemma4_schema_is_structured(*arr.items)
                                               ? convert(*arr.items, rule_name + "-item")
                                               : b_.ref("gemma4-value");
            return b_.rule(rule_name, b_.tag("gemma4-array", delimited_list(b_, "[", "]", item)));
        }
        case COMMON_CHAT_SCHEMA_TUPLE: {
            const auto& tuple = static_cast<const common_chat_schema_tuple&>(node);
            common_peg_parser body = b_.literal("[") + b_.space();
            // All items are mandatory and in schema order. Two items give "[" item0 "," item1 "]",
            // with whitespace allowed after the bracket, after the comma and before the end.
            for (size_t i = 0; i < tuple.items.size(); i++) {
                const common_peg_parser item = convert(*tuple.items[i], rule_name + "-" + std::to_string(i));
                body = i == 0 ? body + item : body + "," + b_.space() + item;
            }
            return b_.rule(rule_name, b_.tag("gemma4-array", body + b_.space() + "]"));
        }
        case COMMON_CHAT_SCHEMA_OBJECT:
            return convert_object(static_cast<const common_chat_schema_object&>(node), rule_name);
        default: return b_.ref("gemma4-value");  // scalars, enums and consts are not narrowed
    }
}

// Accepts the declared properties in one fixed order, sorted by name without regard to ASCII case.
// Required ones must be present, optional ones may be skipped, and additional pairs can follow
// only after the declared ones. Their values use the generic syntax, not the schema given for
// additional properties.
common_peg_parser gemma4_schema_converter::convert_object(const common_chat_schema_object& node,
                                                          const std::string& rule_name) {
    std::vector<const common_chat_schema_property*> props;
    for (const common_chat_schema_property& p : node.properties) props.push_back(&p);
    auto lower = [](const std::string& s) {
        std::string out = s;
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    };
    // The sort is stable so that names differing only in case, such as "Id" and "id", keep their
    // declared order and the resulting rules stay the same from run to run.
    std::stable_sort(props.begin(), props.end(), [&](const common_chat_schema_property* x,
                                                     const common_chat_schema_property* y) {
        return lower(x->name) < lower(y->name);
    });
    const bool extra = node.additional_properties != nullptr;
    if (props.empty()) {
        if (extra) return b_.ref("gemma4-dict");
        return b_.rule(rule_name, b_.tag("gemma4-dict", b_.literal("{") + b_.space() + "}"));
    }

    // Built from the last property back: `rest` is what may follow the
    // property in hand, `start` what may open the dictionary from it on.
    bool have = extra;
    common_peg_parser rest{COMMON_PEG_NONE, &b_};
    common_peg_parser start{COMMON_PEG_NONE, &b_};
    if (extra) {
        rest = b_.zero_or_more(b_.literal(",") + b_.space() + b_.ref("gemma4-dict-kv"));
        start = b_.optional(b_.ref("gemma4-dict-kv") + rest);
    }
    common_peg_parser first{COMMON_PEG_NONE, &b_};
    // Example with optional a and b and no extras: for b, `first` is an optional b and `rest` an
    // optional ",b". For a, `first` becomes a followed by that rest, or else the optional b. This
    // accepts {}, {a}, {b} and {a,b} without a leading or doubled comma. If a were required, the
    // second branch would be missing and a could not be skipped.
    for (size_t k = props.size(); k-- > 0;) {
        const common_chat_schema_property& p = *props[k];
        const common_peg_parser pair =
            b_.tag("gemma4-dict-kv",
                   dict_key_parser(p.name) + b_.space() + convert(*p.schema, rule_name + "-" + std::to_string(k)));
        common_peg_parser cont = b_.literal(",") + b_.space() + pair;
        if (!p.required) cont = b_.optional(cont);
        if (have) cont = cont + rest;
        first = have ? pair + rest : pair;
        if (!p.required) first = have ? (first | start) : b_.optional(first);
        if (k == 0) break;
        // The tail is used twice for the property before it, in `cont` and in `first`. As a named
        // rule it is written once and referred to from both places.
        rest = b_.rule(rule_name + "-rest-" + std::to_string(k), cont);
        start = first;
        have = true;
    }
    return b_.rule(rule_name, b_.tag("gemma4-dict", b_.literal("{") + b_.space() + first + b_.space() + "}"));
}

common_peg_parser gemma4_schema_converter::dict_key_parser(const std::string& name) {
    auto key_name = [&]() { return b_.tag("gemma4-dict-key-name", name.empty() ? b_.eps() : b_.literal(name)); };
    const bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9') &&
                       std::all_of(name.begin(), name.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                  c == '_';
                       });
    // An identifier-like name is accepted in its bare form only. Other names, such as "user-id" or
    // "2fa", get a choice of spellings below.
    if (plain) return b_.tag("gemma4-dict-key", key_name() + ":");
    auto has = [&](char c) { return name.find(c) != std::string::npos; };
    common_peg_parser forms = b_.choice_empty();
    // A bare spelling is left out where it would be ambiguous: a colon or brace would end the key
    // early, and a leading quote or "<" looks like the start of a quoted form. An empty name thus
    // has quoted spellings only.
    if (!name.empty() && !has(':') && !has('}') && name[0] != '\'' && name[0] != '"' && name[0] != '<')
        forms |= key_name();
    forms |= b_.token(QUOTE) + key_name() + b_.token(QUOTE);
    if (!has('\'')) forms |= b_.literal("'") + key_name() + "'";
    if (!has('"')) forms |= b_.literal("\"") + key_name() + "\"";
    return b_.tag("gemma4-dict-key", forms + ":");
}

common_peg_parser gemma4_tool_args_parser(common_chat_peg_builder& b, size_t tool_index, const common_json& function,
                                          const std::string& tool_name) {
    // The generic dictionary is the starting value and is replaced only after a complete
    // conversion, so a schema that throws midway or whose root is not an object still leaves a
    // usable parser.
    common_peg_parser result = b.ref("gemma4-dict");
    try {
        const common_chat_schema_document doc = schema_document_from_json(normalize_tool_parameters(function));
        if (doc.root && doc.root->kind() == COMMON_CHAT_SCHEMA_OBJECT) {
            const std::string base = "tool-" + std::to_string(tool_index) + "-args";
            gemma4_schema_converter conv(b, base);
            result = conv.convert(*doc.root, base);
        }
    } catch (const std::exception& e) {
        // Rules a failed conversion left behind are unreachable from the root.
        if (common_log_verbosity_threshold >= 2)
            common_log_msg(2, OVRA_LOG_LEVEL_WARN, "%s: tool %s uses the generic argument parser: %s\n",
                           "operator ()", tool_name.c_str(), e.what());
    }
    return result;
}

// ---- the handler ---------------------------------------------------------------------

namespace {

// Chooses one of three reply shapes, and a response schema wins over tools. All begin with an
// optional turn header and an optional thought.
common_peg_parser build_parser(common_chat_peg_builder& b, const common_chat_handler_inputs& in) {
    const bool extract_reasoning = chat_inputs_extract_reasoning(in);
    auto tok = [&](const char* t) { return b.token(t); };

    auto start = b.rule("start", b.repeat(tok("<|turn>") + "model\n", 0, 1));
    auto thought_stop = [&]() { return tok("<channel|>") | tok("<|tool_call>"); };
    // The channel's closing token is consumed, but a tool call's opening token is only peeked at.
    // It ends the thought and must remain in the input for the call rule that follows.
    auto thought_end = tok("<channel|>") | b.peek(tok("<|tool_call>"));
    auto thoughts = b.until_parser(thought_stop());
    common_peg_parser thought{COMMON_PEG_NONE, &b};
    if (extract_reasoning) {
        thought = b.rule("thought", tok("<|channel>") + "thought" + b.space() + b.reasoning(thoughts) + thought_end);
    } else {
        thought = b.rule("thought", b.content(tok("<|channel>") + "thought" + b.space() + thoughts + thought_end));
    }
    // A channel opened without "thought" is dropped; generation never makes one.
    auto stray = b.obnf(b.zero_or_more(tok("<|channel>") + b.negate(b.literal("thought"))), "");
    // The negated branch keeps a malformed thought from passing as no thought: once a channel
    // token is next, the first branch has to match.
    auto opt_thought = (b.peek(tok("<|channel>")) + stray + thought) | b.negate(tok("<|channel>"));

    if (chat_inputs_has_schema(in)) {
        return start + opt_thought + "```json" + b.space() +
               chat_response_format(b, in) + b.space() + "```";
    }

    if (chat_inputs_tools_active(in)) {
        gemma4_define_value_rules(b);
        common_peg_parser tools = b.choice_empty();
        foreach_tool_function(in.tools, [&](size_t i, const common_json& tool) {
            const common_json& function = tool.at("function");
            const std::string name = function.at("name").get_string();
            // The lookahead for "{" separates names that share a prefix. With tools get and
            // get_time, the input "call:get_time{" matches the literal get, fails the lookahead
            // and goes on to the next tool.
            auto open = b.tool_open(b.tool_name(b.literal(name)) + b.peek(b.literal("{")));
            tools |= b.rule("tool-" + std::to_string(i),
                            b.tool(open + b.tool_args(gemma4_tool_args_parser(b, i, function, name))));
        });
        auto call_body = [&]() { return b.literal("call:") + tools + tok("<tool_call|>"); };
        b.rule("tool-call", tok("<|tool_call>") + call_body());
        common_peg_parser calls_body = call_body();
        if (in.parallel_tool_calls) calls_body = calls_body + b.zero_or_more(b.ref("tool-call"));
        auto calls = b.trigger_rule_with_start("tool-calls", tok("<|tool_call>"), calls_body);
        if (in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED) return start + opt_thought + calls;
        auto content = b.rule(
            "content", b.content(b.until_parser(tok("<|channel>") | tok("<channel|>") | tok("<|tool_call>"))));
        auto message = b.rule("message", opt_thought + content);
        auto scan = b.rule("scan-to-toolcall", b.until_parser(tok("<|tool_call>")));
        // Messages stop at a lone closing channel token, which neither a thought nor content can
        // take. The scan steps over such leftovers, without tagging them as content, up to the
        // first call.
        return start + b.zero_or_more(message) + scan + b.optional(calls);
    }

    auto content = b.rule("content", b.content(b.until_parser(tok("<|channel>") | tok("<channel|>"))));
    auto message = b.rule("message", opt_thought + content);
    return start + b.one_or_more(message);
}

}  // namespace

common_chat_params common_chat_params_init_gemma4(const common_chat_template& tmpl,
                                                  const common_chat_handler_inputs& in) {
    common_chat_params data;
    data.prompt = chat_template_render(tmpl, in);
    data.generation_prompt = chat_template_generation_prompt(tmpl, in);
    // Some templates close the last turn without opening the model's.
    if (in.add_generation_prompt && ends_with(chat_parts_join(data.prompt), TURN_END)) {
        // The same text goes into both fields so that the prompt really ends with the recorded
        // generation prompt.
        data.generation_prompt = MODEL_TURN;
        chat_text_parts_append(data.prompt, data.generation_prompt, false);
    }

    data.turn_markers = {{CHAT_TURN_USER, "<|turn>user", {}}, {CHAT_TURN_ASSISTANT, "<|turn>model", {}}};
    data.format = COMMON_CHAT_FORMAT_GEMMA4;
    data.supports_reasoning = true;
    data.reasoning_start = "<|channel>thought";
    data.reasoning_ends = {"<channel|>", "<|tool_call>"};
    data.preserved_tokens = {"<|channel>", "<channel|>", "<|tool_call>", "<tool_call|>", "<|turn>"};

    if (in.prefill_requested()) {
        // After the step above, the prompt can still end with a closed turn only when no
        // generation prompt was requested. The model's turn is then opened here, ahead of the
        // thought channel.
        const std::string open = ends_with(chat_parts_join(data.prompt), TURN_END) ? MODEL_TURN : "";
        chat_params_prefill(data, in, open + "<|channel>thought\n", "<channel|>");
    }

    common_chat_peg_builder b(in.special_tokens);
    b.set_root(build_parser(b, in));
    data.parser = b.build();

    const bool has_schema = chat_inputs_has_schema(in);
    // Plain chat gets a parser but no grammar. A schema or a required call constrains the reply
    // from its start.
    if (has_schema || chat_inputs_tools_active(in)) {
        // Optional tools: the grammar itself lets free text through up to a call.
        const bool scanning =
            !(has_schema || (chat_inputs_has_tools(in) && in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED));
        data.grammar = chat_parser_grammar(data.parser, scanning);
    }
    return data;
}
