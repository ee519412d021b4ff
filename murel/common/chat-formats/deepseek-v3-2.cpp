// Three template dialects whose tool calls are a tag markup carrying the word
// "｜DSML｜": a block of invoke elements, each with parameter elements that
// say whether their value is raw text or JSON. Thinking sits between "<think>"
// and "</think>". The dialects differ in the block word, a blank after the
// DSML() word, the order tool results are rendered in, where tools may be
// declared and two template variables.
#include "chat-handlers.h"
#include "chat-peg.h"
#include "common-log.h"

#include <algorithm>
#include <map>

namespace {

const std::string& DSML() {
    // The literal is split because a hex escape takes in every hex digit that follows it: written
    // in one piece, the escape "\x9C" would run on into the D of DSML.
    static const std::string v =
        "\xEF\xBD\x9C"
        "DSML"
        "\xEF\xBD\x9C";
    return v;
}
const std::string& ASSISTANT() {
    // Split for the same reason as in DSML(): the A of Assistant is a hex digit.
    static const std::string v =
        "<\xEF\xBD\x9C"
        "Assistant"
        "\xEF\xBD\x9C>";
    return v;
}
const std::string& USER() {
    static const std::string v =
        "<\xEF\xBD\x9C"
        "User"
        "\xEF\xBD\x9C>";
    return v;
}
const std::string& THINK_OPEN() {
    static const std::string v = "<think>";
    return v;
}
const std::string& THINK_CLOSE() {
    static const std::string v = "</think>";
    return v;
}
const std::string& FENCE_OPEN() {
    static const std::string v = "```json";
    return v;
}
const std::string& FENCE_CLOSE() {
    static const std::string v = "```";
    return v;
}

enum class dialect { V3_2, V4, V4_1 };

// The tag strings of one dialect. The block opens with "<｜DSML｜function_calls>" for V3_2,
// "<｜DSML｜tool_calls>" for V4 and "<｜DSML｜ calls>" for V4_1. The two prefixes stop before the ">"
// because the attributes are added where the parser is built.
struct markup {
    std::string block_open, block_close, invoke_prefix, invoke_close, param_prefix, param_close;

    explicit markup(dialect d) {
        const std::string sep = d == dialect::V4_1 ? " " : "";
        const std::string word = d == dialect::V3_2 ? "function_calls" : d == dialect::V4_1 ? "calls" : "tool_calls";
        block_open = "<" + DSML() + sep + word + ">";
        block_close = "</" + DSML() + sep + word + ">";
        invoke_prefix = "<" + DSML() + sep + "invoke";
        invoke_close = "</" + DSML() + sep + "invoke>";
        param_prefix = "<" + DSML() + sep + "parameter";
        param_close = "</" + DSML() + sep + "parameter>";
    }
};

// A non-object, a missing key and a value of another type all give the empty string, so callers
// treat them alike.
std::string string_member(const common_json& j, const char* key) {
    return j.is_object() && j.contains(key) && j.at(key).is_string() ? j.at(key).get_string() : std::string();
}

// Tool results rendered in the order of the calls they answer: within each
// run of tool and user messages after an assistant message with call ids, the
// tool messages are sorted by their call's position; user messages keep
// their places.
common_json order_tool_results(const common_json& messages) {
    common_json out = messages;
    if (!out.is_array()) return out;
    // Kept across runs: an assistant message without calls leaves the earlier positions in force,
    // and the next one with calls replaces them.
    std::map<std::string, size_t> position;
    size_t i = 0;
    while (i < out.size()) {
        const std::string role = string_member(out.at(i), "role");
        if (role == "assistant") {
            const common_json& m = out.at(i);
            if (m.contains("tool_calls") && m.at("tool_calls").is_array() && !m.at("tool_calls").empty()) {
                position.clear();
                const common_json& calls = m.at("tool_calls");
                for (size_t j = 0; j < calls.size(); j++) {
                    const std::string id = string_member(calls.at(j), "id");
                    // Calls without an id get no entry but still use up an index, so the others
                    // keep their true place. With a duplicate id the later call's position wins.
                    if (!id.empty()) position[id] = j;
                }
            }
            i++;
            continue;
        }
        if (role != "user" && role != "tool") {
            i++;
            continue;
        }
        // Indexes of the tool messages in this run. User messages extend the run without getting a
        // slot, which is why they stay where they are.
        std::vector<size_t> slots;
        size_t k = i;
        for (; k < out.size(); k++) {
            const std::string r = string_member(out.at(k), "role");
            if (r == "tool") {
                slots.push_back(k);
            } else if (r != "user") {
                break;
            }
        }
        if (slots.size() >= 2 && !position.empty()) {
            // The results are gathered before anything is written back, since filling the slots
            // directly would overwrite messages not yet moved.
            std::vector<common_json> results;
            for (size_t s : slots) results.push_back(out.at(s));
            // An unknown id ranks 0, level with the first call, and the stable sort keeps equal
            // ranks in their given order. Example: calls a, b, c have positions 0, 1, 2; with c at
            // index 4, a user message at 5 and a at 6, the slots are {4, 6} and the ranks 2 and 0,
            // so a moves to 4 and c to 6.
            auto rank = [&](const common_json& m) {
                const auto it = position.find(string_member(m, "tool_call_id"));
                return it == position.end() ? size_t(0) : it->second;
            };
            std::stable_sort(results.begin(), results.end(),
                             [&](const common_json& a, const common_json& b) { return rank(a) < rank(b); });
            for (size_t s = 0; s < slots.size(); s++) out.at(slots[s]) = results[s];
        }
        // The message at i was itself a user or tool message, so k is past i and the loop
        // advances.
        i = k;
    }
    return out;
}

}  // namespace

common_chat_params common_chat_params_init_deepseek_v3_2(const common_chat_template& tmpl,
                                                         const common_chat_handler_inputs& in) {
    const std::string& src = tmpl.get_source();
    // The order decides: a template that mentions "function_calls" is V3_2 whatever else it holds,
    // and one with neither string is taken as V4. This choice sets the tags, so it must agree with
    // what the template renders.
    const dialect d = src.find("function_calls") != std::string::npos     ? dialect::V3_2
                      : src.find(DSML() + " calls>") != std::string::npos ? dialect::V4_1
                                                                          : dialect::V4;
    const bool v3_2 = d == dialect::V3_2;
    const markup mk(d);

    common_json tools = in.tools;
    // Tools given in the request take precedence; system messages are searched when the request
    // brings none.
    if (d == dialect::V4_1 && !(tools.is_array() && !tools.empty()) && in.messages.is_array() &&
        !in.messages.empty()) {
        // tools declared in system messages: the template renders them itself
        if (!tools.is_array()) tools = common_json::array();
        for (size_t i = 0; i < in.messages.size(); i++) {
            const common_json& m = in.messages.at(i);
            // The role test comes first because a match also proves that m is an object, which the
            // lookups after it need.
            if (string_member(m, "role") != "system" || !m.contains("tools") || !m.at("tools").is_array()) continue;
            tools.append_all(m.at("tools"));
        }
    }
    // Counted from the local list, so tools found in system messages enable call parsing just as
    // request tools do.
    const bool has_tools = tools.is_array() && !tools.empty();
    const bool has_schema = chat_inputs_has_schema(in);
    const bool extract_reasoning = chat_inputs_extract_reasoning(in);
    const bool tools_active = has_tools && in.tool_filter.tool_choice != CHAT_TOOL_CHOICE_NONE;
    const bool required = in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED;

    // Stays a non-object unless an override is needed, and the renders then receive a null pointer
    // instead of an empty set of variables.
    common_json extra;
    if (!v3_2 && has_schema) {
        extra = common_json::object();
        extra["response_format"] = in.json_schema;
    }
    if (d == dialect::V4_1 && in.extra_context.is_object() && in.extra_context.contains("reasoning_effort") &&
        in.extra_context.at("reasoning_effort").is_string()) {
        const std::string effort = in.extra_context.at("reasoning_effort").get_string();
        // "minimal" becomes "low" and "xhigh" becomes "max"; "medium" is overridden with a null
        // value. Any other word, such as "high", adds no override here.
        const char* mapped = effort == "minimal" ? "low" : effort == "xhigh" ? "max" : nullptr;
        if (mapped != nullptr || effort == "medium") {
            if (!extra.is_object()) extra = common_json::object();
            if (mapped != nullptr) {
                extra["reasoning_effort"] = mapped;
            } else {
                extra["reasoning_effort"] = common_json();  // the template's own default
            }
            if (common_log_verbosity_threshold >= 5)
                common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, "%s: DeepSeek V4.1 reasoning_effort '%s' -> %s\n",
                               "common_chat_params_init_deepseek_v3_2", effort.c_str(),
                               mapped != nullptr ? mapped : "unset (template default)");
        }
    }
    const common_json* extra_vars = extra.is_object() ? &extra : nullptr;

    common_chat_params out;
    out.turn_markers = {{CHAT_TURN_ASSISTANT, ASSISTANT(), {}}, {CHAT_TURN_USER, USER(), {}}};
    if (v3_2) {
        out.prompt = chat_template_render(tmpl, in, nullptr, nullptr, extra_vars);
        out.generation_prompt = chat_template_generation_prompt(tmpl, in, nullptr, nullptr, extra_vars);
    } else {
        const common_json messages = order_tool_results(in.messages);
        out.prompt = chat_template_render(tmpl, in, &messages, nullptr, extra_vars);
        out.generation_prompt = chat_template_generation_prompt(tmpl, in, &messages, nullptr, extra_vars);
    }
    out.format = COMMON_CHAT_FORMAT_PEG;
    out.supports_reasoning = true;
    out.reasoning_start = THINK_OPEN();
    // The block opening also ends reasoning, matching the early_call parser below, which accepts a
    // call inside unclosed thinking.
    out.reasoning_ends = {THINK_CLOSE(), mk.block_open};
    out.preserved_tokens = {DSML(), THINK_OPEN(), THINK_CLOSE()};

    if (in.prefill_requested()) {
        const common_chat_msg& m = in.prefill_message;
        // V3_2 takes this path even without reasoning text; the other dialects need some reasoning
        // to continue.
        if (v3_2 || !m.reasoning_content.empty()) {
            chat_params_prefill(out, in, ASSISTANT() + THINK_OPEN(), THINK_CLOSE());
        } else {
            // no reasoning to continue: the block is closed before the answer
            out.generation_prompt = ASSISTANT() + THINK_CLOSE();
            if (in.prefill_mode == 3) out.generation_prompt += m.content_text("\n\n");
            // Has to follow the line above, so that any continued content reaches the prompt as
            // well as the generation prompt.
            chat_text_parts_append(out.prompt, out.generation_prompt, false);
        }
    }

    common_chat_peg_builder b;
    const common_peg_parser ws = b.space();
    // Without active tools this choice stays empty. The call rules below are still built from it,
    // but the root chosen at the end leaves them out.
    common_peg_parser alternatives = b.choice_empty();
    if (tools_active) {
        foreach_tool_function(tools, [&](size_t i, const common_json& tool) {
            const common_json& function = tool.at("function");
            const std::string name = function.at("name").get_string();
            // Rule names carry the tool and parameter index, so equal parameter names in different
            // tools do not clash: the second parameter of the first tool is "tool-0-arg-1".
            const std::string prefix = "tool-" + std::to_string(i);
            std::vector<common_peg_parser> required_args, optional_args;
            foreach_tool_parameter(function, [&](size_t j, const common_chat_schema_property& prop,
                                                 const std::shared_ptr<const common_chat_schema_document>& doc) {
                const std::string rule = prefix + "-arg-" + std::to_string(j);
                // Parameters whose schema accepts a string are read raw up to the closing tag, as
                // in string="true">Paris, with no quotes or escapes. The rest are marked
                // string="false" and parsed as JSON against their schema, as in string="false">3.
                const bool raw = common_chat_schema_accepts_string(*prop.schema);
                const common_peg_parser open =
                    b.tool_arg_open(mk.param_prefix + " name=\"" + b.tool_arg_name(b.literal(prop.name)) +
                                    (raw ? "\" string=\"true\">" : "\" string=\"false\">"));
                const common_peg_parser value =
                    raw ? b.tool_arg_string_value(b.until(mk.param_close))
                        : b.tool_arg_value(b.schema_node(b.json(), rule + "-schema", doc, prop.schema.get()));
                const common_peg_parser arg =
                    b.rule(rule, b.tool_arg(open + value + b.tool_arg_close(b.literal(mk.param_close))));
                (prop.required ? required_args : optional_args).push_back(arg);
            });
            // Required arguments come first and in declared order; optional ones follow in any
            // order and number. With a and b required and c optional this gives a, b, then zero or
            // more c. A tool without parameters keeps the empty parser.
            common_peg_parser args = b.eps();
            for (size_t k = 0; k < required_args.size(); k++) args = k == 0 ? required_args[k] : args + ws + required_args[k];
            if (!optional_args.empty()) args = args + b.zero_or_more(ws + b.choice(optional_args));
            // The newline after the opening tag is a fixed part of the markup here, while the
            // other gaps go through ws.
            alternatives |= b.rule(
                prefix, b.tool(b.tool_open(mk.invoke_prefix + " name=\"" + b.tool_name(b.literal(name)) + "\">\n") +
                               args + ws + b.tool_close(b.literal(mk.invoke_close))));
        });
    }
    // With parallel calls off a block holds exactly one invoke element.
    const common_peg_parser more = in.parallel_tool_calls ? b.zero_or_more(ws + alternatives) : b.eps();
    const common_peg_parser tool_call =
        b.trigger_rule("tool-call", mk.block_open + ws + alternatives + more + ws + mk.block_close);
    const common_peg_parser block = required ? tool_call : b.optional(tool_call);

    // Reasoning is captured when the request both extracts it and enables thinking; the other
    // combinations are handled below.
    const bool thinking = extract_reasoning && in.enable_thinking;
    common_peg_parser reasoning = b.eps();
    common_peg_parser early_call = b.eps();
    if (thinking) {
        const common_peg_parser closed = THINK_OPEN() + b.reasoning(b.until(THINK_CLOSE())) + THINK_CLOSE();
        // V4_1 may also begin with a bare closing tag, which then yields no reasoning.
        reasoning = b.optional(d == dialect::V4_1 ? b.choice({closed, b.literal(THINK_CLOSE())}) : closed);
        // a call block written before the thinking was closed
        early_call = THINK_OPEN() +
                     b.reasoning(b.until_one_of({"\n\n" + mk.block_open, mk.block_open, THINK_CLOSE()})) + ws +
                     tool_call;
    } else if (extract_reasoning) {
        // Thinking is off but extraction is on: the tags are consumed without a capture. V3_2 may
        // drop a whole block, the others a lone closing tag.
        reasoning = v3_2 ? b.optional(THINK_OPEN() + b.until(THINK_CLOSE()) + THINK_CLOSE())
                         : b.optional(b.literal(THINK_CLOSE()));
    }

    common_peg_parser root;
    // The schema is tested first, so when tools are active too the root accepts the fenced JSON
    // answer and no call block.
    if (has_schema) {
        const common_peg_parser answer =
            b.rule("response-format", FENCE_OPEN() + ws + chat_response_format(b, in) + ws + FENCE_CLOSE());
        root = ASSISTANT() + reasoning + answer + b.end();
    } else if (tools_active) {
        // The negation keeps a thinking block that the reasoning parser did not take from passing
        // as answer text. Content ends before the blank lines in front of a call block, and ws
        // consumes them.
        const common_peg_parser content =
            b.negate(b.literal(THINK_OPEN())) + b.content(b.until_one_of({"\n\n" + mk.block_open, mk.block_open})) + ws;
        // For "<think>plan</think>Hi" the early call fails at the closing tag, and the second
        // alternative yields reasoning "plan" and content "Hi".
        root = thinking ? ASSISTANT() + b.choice({early_call, reasoning + content + block}) + b.end()
                        : ASSISTANT() + reasoning + content + block + b.end();
    } else {
        root = ASSISTANT() + reasoning + b.content(b.rest()) + b.end();
    }
    b.set_root(root);
    out.parser = b.build();

    if (has_schema || tools_active) {
        // The grammar is lazy when calls are optional, leaving text free until the block opening
        // appears. A schema or a required call must hold from the start, so neither is lazy.
        chat_params_grammar(out, !has_schema && !required, {{1, mk.block_open, MUREL_TOKEN_NULL}});
    }
    return out;
}
