// Messages as sequences of special tokens: a role token opens a turn, each
// block opens with a content-kind token and closes with "<|end_message|>". A
// tool call is a block holding one JSON object with "name" and "args". The
// parser matches the markers as single tokens of the vocabulary.
#include "chat-formats/inkling.h"

#include "chat-handlers.h"
#include "chat-peg.h"

namespace {

const std::string& MODEL() {
    static const std::string v = "<|message_model|>";
    return v;
}
const std::string& USER() {
    static const std::string v = "<|message_user|>";
    return v;
}
const std::string& SYSTEM() {
    static const std::string v = "<|message_system|>";
    return v;
}
const std::string& TOOL() {
    static const std::string v = "<|message_tool|>";
    return v;
}
const std::string& THINKING() {
    static const std::string v = "<|content_thinking|>";
    return v;
}
const std::string& TEXT() {
    static const std::string v = "<|content_text|>";
    return v;
}
const std::string& INVOKE() {
    static const std::string v = "<|content_invoke_tool_json|>";
    return v;
}
const std::string& END() {
    static const std::string v = "<|end_message|>";
    return v;
}
// The beginning shared by the four role tokens. Searching backwards for it finds the start of the
// latest message header, whatever its role.
const std::string& HEADER_SEARCH() {
    static const std::string v = "<|message_";
    return v;
}
const std::string& MEDIA_OPEN() {
    static const std::string v = "<__media_";
    return v;
}
const std::string& MEDIA_CLOSE() {
    static const std::string v = "__>";
    return v;
}

// The size test comes first because the subtraction would wrap around for a text shorter than the
// tail.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A text shorter than the head simply compares unequal, so no size test is needed.
bool starts_with(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }

// A placeholder whose opening at `at` has a closing after it.
bool closed_media_at(const std::string& text, size_t at) {
    return text.compare(at, MEDIA_OPEN().size(), MEDIA_OPEN()) == 0 &&
           text.find(MEDIA_CLOSE(), at + MEDIA_OPEN().size()) != std::string::npos;
}

// Cuts a text into placeholders and the text between them; an opening with
// no closing after it stays in the text.
std::vector<std::pair<std::string, bool>> media_pieces(const std::string& text) {
    std::vector<std::pair<std::string, bool>> out;
    size_t pos = 0;
    while (pos < text.size()) {
        if (closed_media_at(text, pos)) {
            // The closing is known to exist from the test above, so adding its size to the result
            // of find cannot start from npos.
            const size_t end = text.find(MEDIA_CLOSE(), pos + MEDIA_OPEN().size()) + MEDIA_CLOSE().size();
            out.emplace_back(text.substr(pos, end - pos), true);
            pos = end;
            continue;
        }
        // The search starts one character further on because the current position may itself hold
        // an unclosed opening. This also guarantees that the loop advances.
        size_t next = text.find(MEDIA_OPEN(), pos + 1);
        // If this opening has no closing after it, no later one can have one either, so the rest
        // of the text is a single piece.
        if (next != std::string::npos && !closed_media_at(text, next)) next = std::string::npos;
        const size_t end = next == std::string::npos ? text.size() : next;
        out.emplace_back(text.substr(pos, end - pos), false);
        pos = end;
    }
    return out;
}

}  // namespace

// Builds a new list and replaces the old one at the end, because the loop still reads the current
// and the next part from the old one. Parts that do not fit the pattern are copied unchanged.
void inkling_split_media_parts(std::vector<chat_text_part>& parts) {
    std::vector<chat_text_part> out;
    out.reserve(parts.size());
    for (size_t i = 0; i < parts.size(); i++) {
        const chat_text_part& part = parts[i];
        // Splits an input part only when it is the whole text block: the template text before it
        // ends with the text token and contains a role token, and the template text after it
        // begins with the end token. The last test keeps the header search below from failing.
        const bool splits = part.is_input && part.text.find(MEDIA_OPEN()) != std::string::npos && !out.empty() &&
                            !out.back().is_input && ends_with(out.back().text, TEXT()) && i + 1 < parts.size() &&
                            !parts[i + 1].is_input && starts_with(parts[i + 1].text, END()) &&
                            out.back().text.rfind(HEADER_SEARCH()) != std::string::npos;
        if (!splits) {
            out.push_back(part);
            continue;
        }
        const std::string& last = out.back().text;
        const size_t from = last.rfind(HEADER_SEARCH());
        const size_t text_at = last.size() - TEXT().size();
        // The header runs from the last role token up to the text token: "<|message_user|>" for
        // "<|message_user|><|content_text|>". It is a copy because the loop below changes and may
        // move the string that last refers to.
        const std::string header = from <= text_at ? last.substr(from, text_at - from) : std::string();
        // There is at least one piece, since the text contains an opening. If that opening is
        // unclosed there is exactly one text piece, and the result equals the original parts.
        const std::vector<std::pair<std::string, bool>> pieces = media_pieces(part.text);
        for (size_t k = 0; k < pieces.size(); k++) {
            const bool media = pieces[k].second;
            if (k == 0) {
                // the message opens directly with the media
                if (media) out.back().text.erase(out.back().text.size() - TEXT().size());
            } else {
                // Closes the previous block and opens the next with the same header. For a user
                // text "hi <__media_1__>" this adds "<|end_message|><|message_user|>" between "hi
                // " and the placeholder. The last block is closed by the end token that begins the
                // next template part.
                out.push_back({END() + header + (media ? "" : TEXT()), false});
            }
            // The piece keeps its input flag, while the markers around it are added as template
            // text.
            out.push_back({pieces[k].first, true});
        }
    }
    parts = std::move(out);
}

common_chat_params common_chat_params_init_inkling(const common_chat_template& tmpl,
                                                   const common_chat_handler_inputs& in) {
    common_chat_params out = chat_params_begin(tmpl, in, THINKING(), {END()});
    // Runs before the prefill is appended, so it sees the rendered conversation alone.
    inkling_split_media_parts(out.prompt);
    out.preserved_tokens = {MODEL(), THINKING(), TEXT(), INVOKE(), END()};
    out.turn_markers = {{CHAT_TURN_ASSISTANT, MODEL(), {}},
                        {CHAT_TURN_USER, USER(), {}},
                        {CHAT_TURN_SYSTEM, SYSTEM(), {}},
                        {CHAT_TURN_TOOL, TOOL(), {}}};

    if (in.prefill_requested()) {
        // The prefill replaces the generation prompt and leaves its last block open for the model
        // to continue. With reasoning "r" and content "c" in mode 3 it is
        // "<|message_model|><|content_thinking|>r<|end_message|><|message_model|><|content_text|>c".
        // Without reasoning and outside mode 3 it stays empty.
        out.generation_prompt.clear();
        if (!in.prefill_message.reasoning_content.empty())
            out.generation_prompt = MODEL() + THINKING() + in.prefill_message.reasoning_content;
        if (in.prefill_mode == 3) {
            if (!out.generation_prompt.empty()) out.generation_prompt += END();
            out.generation_prompt += MODEL() + TEXT() + in.prefill_message.content_text("\n\n");
        }
        chat_text_parts_append(out.prompt, out.generation_prompt, false);
    }

    const bool has_schema = chat_inputs_has_schema(in);
    const bool tools_active = chat_inputs_tools_active(in);
    const bool extract_reasoning = chat_inputs_extract_reasoning(in);
    const int32_t choice = in.tool_filter.tool_choice;

    common_chat_peg_builder b(in.special_tokens);
    const common_peg_parser mm = b.token(MODEL());
    const common_peg_parser em = b.token(END());
    const common_peg_parser ct = b.token(THINKING());
    const common_peg_parser tx = b.token(TEXT());
    const common_peg_parser inv = b.token(INVOKE());
    const common_peg_parser to_end = b.until_parser(em);

    // With extraction the markers are dropped and the body becomes reasoning. Without it the
    // thinking token, the body and the end token all go to the content.
    const common_peg_parser thinking =
        b.rule("thinking", extract_reasoning ? ct + b.reasoning(to_end) + em
                                             : b.content(b.atomic(ct)) + b.content(to_end + em));
    const common_peg_parser text = b.rule("text", tx + b.content(to_end) + em);
    // Each block needs its own model token. At a model token followed by a call the loop stops
    // before that token, which is why the call parsers below read it again.
    const common_peg_parser messages = b.zero_or_more(mm + b.choice({thinking, text}));

    // The call object: exactly "name" then "args", closed by the end token.
    auto call_object = [&](const common_peg_parser& name) {
        const common_peg_parser ws = b.space();
        return b.tool_open(b.literal("{")) + ws + "\"name\"" + ws + ":" + ws + "\"" + b.tool_name(name) + "\"" + ws +
               "," + ws + "\"args\"" + ws + ":" + ws + b.tool_args(b.json()) + ws + b.tool_close(b.literal("}")) + em;
    };

    common_peg_parser root;
    if (has_schema) {
        const common_peg_parser answer =
            b.rule("response-format", chat_response_format(b, in));
        // Thinking blocks may come first, then exactly one text block holding the answer. Since
        // the schema is tested first, tools play no part here.
        root = b.zero_or_more(mm + thinking) + mm + tx + answer + em;
    } else if (!tools_active) {
        root = messages;
    } else if (choice == CHAT_TOOL_CHOICE_REQUIRED) {
        common_peg_parser calls = b.choice_empty();
        foreach_tool_function(in.tools, [&](size_t i, const common_json& tool) {
            const std::string name = tool.at("function").at("name").get_string();
            // Inside the object the name appears in its JSON form, so it is dumped and the outer
            // quotes are cut off: a"b becomes a\"b. In front of the invoke token the name is
            // matched unescaped, and may be absent.
            const std::string quoted = common_json(name).dump();
            const std::string escaped = quoted.substr(1, quoted.size() - 2);
            calls |= b.rule("tool-" + std::to_string(i),
                            b.tool(b.optional(b.literal(name)) + inv + call_object(b.literal(escaped))));
        });
        const common_peg_parser c = calls;
        root = messages + mm + (in.parallel_tool_calls ? c + b.zero_or_more(mm + c) : c);
    } else {
        // When a call is optional the name is read as a general JSON string and is not compared
        // with the list of tools.
        const common_peg_parser name = b.string_content('"');
        const common_peg_parser later =
            b.rule("tool-call", mm + b.tool(b.until_parser(inv) + inv + call_object(name)));
        const common_peg_parser more = in.parallel_tool_calls ? b.zero_or_more(later) : b.eps();
        const common_peg_parser calls = b.trigger_rule_with_start("tool-calls", inv, call_object(name) + more);
        // The call section as a whole is optional, so a reply of plain messages also matches. Text
        // between the model token and the invoke token is read without being captured.
        root = messages + b.optional(mm + b.until_parser(inv) + calls);
    }
    b.set_root(root);
    out.parser = b.build();

    // the scanning export finds the invoke token itself, so the grammar applies from the first token
    if (has_schema || tools_active)
        out.grammar = chat_parser_grammar(out.parser, chat_grammar_lazy(in, has_schema));
    return out;
}
