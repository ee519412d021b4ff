// Ministral/Magistral Large 3 chat format: bracket tokens. Thinking is
// "[THINK]" ... "[/THINK]" and every tool call is "[TOOL_CALLS]" NAME "[ARGS]"
// followed by the arguments as one JSON object. The template takes system
// and assistant texts as lists of typed content blocks, so those messages are
// rewritten before rendering.
#include "chat-handlers.h"
#include "chat-peg.h"

namespace {

// System and assistant messages get their reasoning and text as content
// blocks; other messages pass unchanged.
common_json ministral_3_messages(const common_json& messages) {
    // A value that is not an array gives an empty array, so the template render below is always
    // handed an array.
    common_json out = common_json::array();
    if (!messages.is_array()) return out;
    for (size_t i = 0; i < messages.size(); i++) {
        const common_json& m = messages.at(i);
        // The checks run left to right, so at("role") is reached only on an object that has the
        // key. A message with a missing or non-string role gets an empty role and passes through
        // unchanged.
        const std::string role = m.is_object() && m.contains("role") && m.at("role").is_string()
                                     ? m.at("role").get_string()
                                     : std::string();
        if (role != "system" && role != "assistant") {
            out.push_back(m);
            continue;
        }
        // Reasoning is pushed before text, so an assistant message with reasoning_content "R" and
        // content "T" ends up with a "thinking" block holding "R", then a "text" block holding
        // "T".
        common_json blocks = common_json::array();
        if (m.contains("reasoning_content") && m.at("reasoning_content").is_string()) {
            common_json b = common_json::object();
            b["type"] = "thinking";
            b["thinking"] = m.at("reasoning_content");
            blocks.push_back(b);
        }
        // A string becomes one text block, even when it is empty, and a list keeps its blocks as
        // they are. Null or missing content adds nothing, so a message that only carries tool
        // calls gets an empty list.
        if (m.contains("content")) {
            const common_json& c = m.at("content");
            if (c.is_string()) {
                common_json b = common_json::object();
                b["type"] = "text";
                b["text"] = c;
                blocks.push_back(b);
            } else if (c.is_array()) {
                blocks.append_all(c);
            }
        }
        // The copy keeps every other key, such as tool_calls. reasoning_content is erased because
        // its text now sits in a block; a value that is not a string is dropped here.
        common_json copy = m;
        copy["content"] = blocks;
        copy.erase("reasoning_content");
        out.push_back(copy);
    }
    return out;
}

}  // namespace

common_chat_params common_chat_params_init_ministral_3(const common_chat_template& tmpl,
                                                       const common_chat_handler_inputs& in) {
    common_chat_params out;
    const bool has_tools = chat_inputs_has_tools(in);
    const bool has_schema = chat_inputs_has_nonempty_schema(in);
    const bool tools_active = chat_inputs_tools_active(in);
    const bool extract = chat_inputs_extract_reasoning(in);

    out.supports_reasoning = true;
    out.reasoning_start = "[THINK]";
    // A tool call also ends the reasoning, which matches the two endings the parser accepts below.
    // Keep both places in step.
    out.reasoning_ends = {"[/THINK]", "[TOOL_CALLS]"};

    const common_json messages = ministral_3_messages(in.messages);
    out.prompt = chat_template_render(tmpl, in, &messages);
    out.generation_prompt = chat_template_generation_prompt(tmpl, in, &messages);
    out.format = COMMON_CHAT_FORMAT_PEG;
    out.preserved_tokens = {"[THINK]", "[/THINK]", "[TOOL_CALLS]", "[ARGS]"};

    chat_params_prefill(out, in, "[THINK]", "[/THINK]");

    bool grammar_wanted = true;
    common_chat_peg_builder b;
    auto root = b.eps();
    if (extract) {
        // The peek leaves "[TOOL_CALLS]" unread, so that the call rule can still match it. In
        // "[THINK]a[TOOL_CALLS]f[ARGS]{}" the reasoning is "a" and the call to f is parsed as
        // usual.
        auto end = b.choice({b.literal("[/THINK]"), b.peek(b.literal("[TOOL_CALLS]"))});
        root = root + b.optional("[THINK]" + b.reasoning(b.until_one_of({"[/THINK]", "[TOOL_CALLS]"})) + end);
    }
    if (has_schema) {
        root = root << (b.literal("```json") << chat_response_format(b, in, "response-format")
                                             << "```");
    } else if (tools_active) {
        auto one_call = b.choice_empty();
        foreach_tool_function(in.tools, [&](size_t i, const common_json& tool) {
            const common_json& function = tool.at("function");
            const std::string prefix = "tool-" + std::to_string(i);
            auto open = b.tool_open(b.tool_name(b.literal(function.at("name").get_string())) + "[ARGS]");
            auto args = b.tool_args(b.schema(b.json(), prefix + "-schema", normalize_tool_parameters(function)));
            one_call |= b.rule(prefix, open + args);
        });
        // Required choice without parallel calls means exactly one call; automatic choice with
        // parallel calls means zero or more, as -1 sets no upper limit.
        const int32_t min = in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED ? 1 : 0;
        const int32_t max = in.parallel_tool_calls ? -1 : 1;
        auto calls = b.trigger_rule("tool-call", b.repeat("[TOOL_CALLS]" + one_call, min, max));
        root = root << (b.content(b.until("[TOOL_CALLS]")) << calls);
    } else {
        root = root << b.content(b.rest());
        grammar_wanted = false;
    }
    b.set_root(root);
    out.parser = b.build();

    if (grammar_wanted) {
        chat_params_grammar(out, has_tools && chat_grammar_lazy(in, has_schema),
                            {{1, "[TOOL_CALLS]", MUREL_TOKEN_NULL}});
    }
    return out;
}
