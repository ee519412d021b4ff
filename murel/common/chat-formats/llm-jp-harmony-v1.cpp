// LLM-jp Harmony v1: channel messages "<|start|>assistant<|channel|>NAME
// <|message|>TEXT<|end|>" with reasoning in "analysis", preambles in
// "commentary" and the answer in "final"; a call is a commentary or analysis
// message addressed " to=functions.NAME", before or after its channel header.
#include "chat-formats/channel.h"
#include "chat-handlers.h"
#include "chat-peg.h"

namespace {

// Parses a reply made of several channel messages and sets up the matching grammar. build_parser
// reads any number of reasoning and preamble messages as history, then exactly one closing part: a
// structured answer, a final answer or a run of calls. The history ends with the start marker of
// that last message, so each closing part begins right after "assistant". The grammar triggers in
// the init function are cut at the same point.
const char* const START = "<|start|>";
const char* const END = "<|end|>";
const char* const CHANNEL = "<|channel|>";
const char* const MESSAGE = "<|message|>";
const char* const CONSTRAIN = "<|constrain|>";
const char* const RECIPIENT = " to=functions.";

common_peg_parser build_parser(common_chat_peg_builder& p, const common_chat_handler_inputs& in) {
    const common_peg_parser spaces = p.chars("[ ]", 0, -1);
    auto channel = [&](const common_peg_parser& name) { return p.literal(CHANNEL) + spaces + name; };
    // At most one space after the marker is dropped; a second one stays in the message text.
    const common_peg_parser message_open = p.literal(MESSAGE) + p.chars("[ ]", 0, 1);
    // Accepts a content type with or without its marker, such as " <|constrain|>json" or " json",
    // and also none at all.
    const common_peg_parser constraint =
        p.optional(p.space() + p.optional(p.literal(CONSTRAIN) + spaces) + p.chars("[A-Za-z0-9_-]", 1, -1));
    const common_peg_parser start = p.rule("start", p.literal(START) + spaces + "assistant");
    const common_peg_parser end = p.rule("end", p.literal(END));
    const common_peg_parser text = p.rule("message-content", p.until(END));

    // The message marker has to follow the channel name directly. A call has " to=functions."
    // there, so it fails this rule and is left for the tool alternatives.
    const common_peg_parser analysis_open = channel(p.literal("analysis")) + message_open;
    // With extraction off the whole message, channel markers included, becomes content instead of
    // being dropped.
    const common_peg_parser analysis =
        p.rule("analysis", chat_inputs_extract_reasoning(in) ? analysis_open + p.reasoning(text) + end
                                                             : p.content(analysis_open + text + end));
    const common_peg_parser preamble =
        p.rule("preamble", channel(p.literal("commentary")) + message_open + p.content(text) + end);
    const common_peg_parser any = p.rule("any", preamble | analysis);

    // In schema mode just analysis messages may come before the answer; a commentary preamble does
    // not match.
    if (chat_inputs_has_schema(in)) {
        const common_peg_parser answer =
            p.rule("response-format", channel(p.literal("final")) + constraint + message_open +
                                          chat_response_format(p, in));
        return p.zero_or_more(start + analysis) + start + answer;
    }
    // The text stops before "<|end|>" and the marker itself is not taken.
    const common_peg_parser final_answer =
        p.rule("final", channel(p.literal("final")) + message_open + p.content(text));
    const common_peg_parser history = p.zero_or_more(start + any) + start;
    if (!chat_inputs_tools_active(in)) return history + final_answer;

    common_peg_parser alternatives = p.choice_empty();
    foreach_tool_function(in.tools, [&](size_t i, const common_json& tool) {
        const common_json& function = tool.at("function");
        const std::string name = function.at("name").get_string();
        const std::string id = "tool-" + std::to_string(i);
        const common_peg_parser kind = p.literal("commentary") | p.literal("analysis");
        const common_peg_parser args =
            p.tool_args(p.schema(p.json(), id + "-schema", normalize_tool_parameters(function)));
        // Matches " to=functions.f<|channel|>commentary json<|message|>{}", with the recipient
        // ahead of the channel. The next parser matches "<|channel|>commentary to=functions.f
        // json<|message|>{}". Both share args, so the schema check is the same.
        const common_peg_parser recipient_first = p.tool_open(p.literal(RECIPIENT) + p.tool_name(p.literal(name)) +
                                                              channel(kind) + constraint + message_open);
        const common_peg_parser channel_first =
            p.tool_open(channel(kind) + RECIPIENT + p.tool_name(p.literal(name)) + constraint + message_open);
        alternatives |= p.rule(id, p.tool(recipient_first + args) | p.tool(channel_first + args));
    });
    common_peg_parser calls = alternatives;
    // A further call is a new message, so it needs the end of the previous one and a fresh start
    // marker before it.
    if (in.parallel_tool_calls) calls += p.zero_or_more(end + start + alternatives);
    const common_peg_parser tool_call = p.trigger_rule("tool-call", calls);
    if (in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED) return history + tool_call;
    // Calls are tried before the final answer; the two differ in what follows "assistant", so the
    // order does not change which one fits.
    return history + (tool_call | final_answer);
}

}  // namespace

common_chat_params common_chat_params_init_llm_jp_harmony_v1(const common_chat_template& tmpl,
                                                             const common_chat_handler_inputs& in) {
    common_chat_params out;
    // out starts empty here, so rendering and frame setup come before the parser and grammar are
    // added to it.
    channel_render(out, tmpl, in);
    channel_set_frame(out, in);
    out.turn_markers = channel_turn_markers();

    common_chat_peg_builder p;
    p.set_root(build_parser(p, in));
    out.parser = p.build();

    const bool has_schema = chat_inputs_has_schema(in);
    if (has_schema || chat_inputs_tools_active(in)) {
        const bool lazy =
            !(has_schema || (chat_inputs_has_tools(in) && in.tool_filter.tool_choice == CHAT_TOOL_CHOICE_REQUIRED));
        // Two patterns per call form. The first two match a text that begins after "assistant";
        // the last two also see the start marker but keep it outside the capture group, because
        // the tool-call rule begins behind it.
        chat_params_grammar(out, lazy,
                            {
                                {2, "^\\s+to$", -1},
                                {2, "^<\\|channel\\|>\\s*(?:commentary|analysis)\\s+to=functions$", -1},
                                {2, "<\\|start\\|>\\s*assistant(\\s+to)", -1},
                                {2, "<\\|start\\|>\\s*assistant(<\\|channel\\|>\\s*(?:commentary|analysis)\\s+to)", -1},
                            });
    }
    return out;
}
