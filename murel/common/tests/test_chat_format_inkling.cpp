// The special-token message format: prompt with media placeholders split
// into blocks, prefill, replies through the parser (markers as tokens and as
// text), and the scanning grammar agreeing with the parser.
#include "chat-formats/inkling.h"
#include "chat_format_cases.h"

#include <gtest/gtest.h>

namespace {

using chattest::J;

// Markers and message text are written by separate expressions, and a content array yields one
// complete block per item, each with its own head and end marker. The template reads neither
// add_generation_prompt, reasoning nor tool calls, so anything the tests expect after the last
// message has to come from the handler.
const char* const TEMPLATE =
    "{%- if tools -%}{{ '<|message_system|><|content_text|>Tools: ' + (tools | tojson) + '<|end_message|>' }}"
    "{%- endif -%}"
    "{%- for m in messages -%}"
    "{%- if m.role == 'user' -%}{%- set head = '<|message_user|>' -%}"
    "{%- elif m.role == 'system' -%}{%- set head = '<|message_system|>' -%}"
    "{%- elif m.role == 'tool' -%}{%- set head = '<|message_tool|>' -%}"
    "{%- else -%}{%- set head = '<|message_model|>' -%}{%- endif -%}"
    "{%- if m.content is string -%}{{ head + '<|content_text|>' }}{{ m.content }}{{ '<|end_message|>' }}"
    "{%- else -%}{%- for c in m.content -%}"
    "{%- if c.type == 'image' -%}{{ head + '<|content_image|><|end_message|>' }}"
    "{%- else -%}{{ head + '<|content_text|>' }}{{ c.text }}{{ '<|end_message|>' }}{%- endif -%}"
    "{%- endfor -%}{%- endif -%}"
    "{%- endfor -%}";

// The second tool has no parameters and a name that needs JSON escaping: the raw string keeps the
// backslashes, so the parsed name is say "hi" with real quotes. This makes the reply tests cover
// quoting inside the generated grammar and parser.
const char* const TOOLS = R"([{"type":"function","function":{"name":"get_weather","parameters":{
    "type":"object","properties":{"city":{"type":"string"}},"required":["city"]}}},
    {"type":"function","function":{"name":"say \"hi\""}}])";

// A model block is MM, then one kind marker, then the body, then EM. The strings built from these
// further down rely on definition order, because globals in one translation unit are initialised
// from top to bottom.
const std::string MM = "<|message_model|>";
const std::string EM = "<|end_message|>";
const std::string CT = "<|content_thinking|>";
const std::string TX = "<|content_text|>";
const std::string INV = "<|content_invoke_tool_json|>";

// The template is built on the first call and then shared by reference between the tests, so a
// test must not change it.
common_chat_template& tmpl() {
    static common_chat_template t(TEMPLATE, "", "");
    return t;
}

// The qualified chattest::request matters: the unqualified name would find this function and
// recurse. Turning add_generation_prompt off makes the rendered prompt end at the last message
// unless a prefill is set.
chat_template_params request(const char* tools, int32_t choice = CHAT_TOOL_CHOICE_AUTO, bool parallel = true,
                             int32_t reasoning = COMMON_REASONING_FORMAT_AUTO) {
    chat_template_params in = chattest::request(tools, choice, parallel, reasoning);
    in.add_generation_prompt = false;
    return in;
}

// Takes the parts by value because the splitter edits its argument in place; the const case table
// below stays as written.
std::vector<chat_text_part> split(std::vector<chat_text_part> parts) {
    inkling_split_media_parts(parts);
    return parts;
}

// Flattens parts so one string comparison covers text, boundaries and the input flag: {"a ", true}
// followed by {EM, false} gives "[in:a ][t:<|end_message|>]".
std::string show(const std::vector<chat_text_part>& parts) {
    std::string out;
    for (const chat_text_part& p : parts) out += (p.is_input ? "[in:" : "[t:") + p.text + "]";
    return out;
}

TEST(ChatFormatInkling, MediaPlaceholdersGetBlocksOfTheirOwn) {
    const std::string head = "<|message_user|>" + TX;
    struct Case {
        std::vector<chat_text_part> in;
        std::string out;
    };
    // In the first case "a " stays in the block already open, which is then closed. The
    // placeholder follows a bare <|message_user|> without the text marker, and after its end
    // marker the full head is repeated for " b". Neighbouring template pieces are expected as one
    // part, so the end marker and the next head share a single [t:...].
    const Case cases[] = {
        {{{head, false}, {"a <__media_0__> b", true}, {EM, false}},
         "[t:" + head + "][in:a ][t:" + EM + "<|message_user|>][in:<__media_0__>][t:" + EM + head + "][in: b][t:" + EM +
             "]"},
        // at the very start the message opens with the media; two back to back
        {{{"x<|message_user|>" + TX, false}, {"<__media_0__><__media_1__>", true}, {EM + "more", false}},
         "[t:x<|message_user|>][in:<__media_0__>][t:" + EM + "<|message_user|>][in:<__media_1__>][t:" + EM +
             "more]"},
        // an unclosed placeholder is text
        {{{head, false}, {"a <__media_0 b", true}, {EM, false}}, "[t:" + head + "][in:a <__media_0 b][t:" + EM + "]"},
        // not after a text block opening, or not closed by the block end: unchanged
        {{{"<|message_tool|>", false}, {"<__media_0__>", true}, {EM, false}},
         "[t:<|message_tool|>][in:<__media_0__>][t:" + EM + "]"},
        {{{head, false}, {"<__media_0__>", true}}, "[t:" + head + "][in:<__media_0__>]"},
        {{{TX, false}, {"<__media_0__>", true}, {EM, false}}, "[t:" + TX + "][in:<__media_0__>][t:" + EM + "]"},
    };
    for (const Case& c : cases) EXPECT_EQ(show(split(c.in)), c.out);
}

TEST(ChatFormatInkling, PromptRecordAndPrefill) {
    // the template is recognised as this family
    chattest::expect_detected(tmpl(), common_chat_params_init_inkling);
    chat_template_params in = request(TOOLS);
    in.messages = J(R"([{"role":"user","content":"Look <__media_0__> here"}])");
    common_chat_params p = common_chat_params_init_inkling(tmpl(), in);
    // Searches instead of comparing the whole prompt, since the tools message is rendered ahead of
    // the user turn. The spaces around the placeholder survive: "Look " keeps its trailing one and
    // " here" its leading one.
    EXPECT_NE(chat_parts_join(p.prompt).find("<|message_user|>" + TX + "Look " + EM + "<|message_user|><__media_0__>" +
                                             EM + "<|message_user|>" + TX + " here" + EM),
              std::string::npos)
        << show(p.prompt);
    EXPECT_EQ(p.preserved_tokens, (std::vector<std::string>{MM, CT, TX, INV, EM}));
    EXPECT_EQ(p.reasoning_start, CT);
    EXPECT_EQ(p.reasoning_ends, std::vector<std::string>{EM});
    // ASSERT stops the test here on a wrong size, so the indexing below can't run past the end.
    ASSERT_EQ(p.turn_markers.size(), 4u);
    EXPECT_EQ(p.turn_markers[1].kind, CHAT_TURN_USER);
    EXPECT_EQ(p.turn_markers[1].text, "<|message_user|>");
    // the grammar finds its own start: never lazy, no trigger
    EXPECT_FALSE(p.grammar.empty());
    EXPECT_FALSE(p.grammar_lazy);
    EXPECT_TRUE(p.grammar_triggers.empty());
    EXPECT_TRUE(common_chat_params_init_inkling(tmpl(), request(nullptr)).grammar.empty());

    in = request(nullptr);
    in.prefill_message.role = "assistant";
    in.prefill_message.content = "It";
    // With content but no reasoning, mode 2 adds nothing and the prompt ends after the user turn,
    // whereas mode 3 opens a text block and leaves "It" unfinished. Once reasoning is set, mode 2
    // stops inside the open thinking block after "Hm", and mode 3 closes that block before opening
    // the text one.
    in.prefill_mode = 2;
    p = common_chat_params_init_inkling(tmpl(), in);
    EXPECT_EQ(p.generation_prompt, "");
    // The question is the default message of chattest::request; this request sets no messages of
    // its own.
    EXPECT_EQ(chat_parts_join(p.prompt), "<|message_user|>" + TX + "Weather in Oslo?" + EM);
    in.prefill_mode = 3;
    EXPECT_EQ(common_chat_params_init_inkling(tmpl(), in).generation_prompt, MM + TX + "It");
    in.prefill_message.reasoning_content = "Hm";
    p = common_chat_params_init_inkling(tmpl(), in);
    EXPECT_EQ(p.generation_prompt, MM + CT + "Hm" + EM + MM + TX + "It");
    // The prefill is also the tail of the prompt, so generation_prompt repeats text that the
    // prompt already holds.
    EXPECT_EQ(chat_parts_join(p.prompt), "<|message_user|>" + TX + "Weather in Oslo?" + EM + p.generation_prompt);
    in.prefill_mode = 2;
    EXPECT_EQ(common_chat_params_init_inkling(tmpl(), in).generation_prompt, MM + CT + "Hm");
}

const std::string CALL = MM + INV + R"({"name": "get_weather", "args": {"city": "Oslo"}})" + EM;
const std::string THINK = MM + CT + "Look it up." + EM;

TEST(ChatFormatInkling, RepliesAuto) {
    const common_chat_params p = common_chat_params_init_inkling(tmpl(), request(TOOLS));
    // Row fields are the reply, whether it is accepted, content, reasoning and calls. The quoted
    // tool is expected under its escaped spelling, backslashes included. The rejected rows show
    // that name must come before args and that no third member may follow.
    chattest::check_replies(
        p, "",
        {
            {MM + TX + "Sunny." + EM, true, "Sunny."},
            {THINK + MM + TX + "Sunny." + EM, true, "Sunny.", "Look it up."},
            {THINK + CALL, true, "", "Look it up.", {{"get_weather", R"({"city":"Oslo"})"}}},
            {MM + TX + "Checking." + EM + CALL + MM + INV + R"({"name":"say \"hi\"","args":{}})" + EM, true,
             "Checking.", "", {{"get_weather", R"({"city":"Oslo"})"}, {"say \\\"hi\\\"", "{}"}}},
            // members in another order or extra, broken JSON, no end token
            {MM + INV + R"({"args": {}, "name": "get_weather"})" + EM, false},
            {MM + INV + R"({"name": "get_weather", "args": {}, "id": 1})" + EM, false},
            {MM + INV + R"({"name": "get_weather", "args": {"city": }})" + EM, false},
            {MM + INV + R"({"name": "get_weather", "args": {}})", false},
        });
}

TEST(ChatFormatInkling, RepliesRequiredSingleAndSchema) {
    // The last argument turns parallel calls off, which is why CALL + CALL is refused below
    // although each call is valid alone.
    common_chat_params p = common_chat_params_init_inkling(tmpl(), request(TOOLS, CHAT_TOOL_CHOICE_REQUIRED, false));
    chattest::check_replies(
        p, "",
        {
            {MM + TX + "Sunny." + EM, false},
            {THINK + CALL, true, "", "Look it up.", {{"get_weather", R"({"city":"Oslo"})"}}},
            // the name may come before the invoke token; it must be a declared one
            {MM + "get_weather" + INV + R"({"name": "get_weather", "args": {}})" + EM, true, "", "",
             {{"get_weather", "{}"}}},
            {MM + INV + R"({"name": "nope", "args": {}})" + EM, false},
            {CALL + CALL, false},
        });

    chat_template_params in = request(TOOLS, CHAT_TOOL_CHOICE_AUTO, true, COMMON_REASONING_FORMAT_NONE);
    // A schema takes the place of the tools: CALL is refused even though TOOLS is still in the
    // request. In the thinking row the content begins at CT, because the MM that opens the message
    // is not part of it.
    in.json_schema = J(R"({"type":"object","properties":{"t":{"type":"integer"}},"required":["t"]})");
    p = common_chat_params_init_inkling(tmpl(), in);
    chattest::check_replies(p, "",
                             {
                                 {MM + TX + "{\"t\": 1}" + EM, true, "{\"t\": 1}"},
                                 // unextracted thinking stays content, markers included
                                 {THINK + MM + TX + "{\"t\": 1}" + EM, true, CT + "Look it up." + EM + "{\"t\": 1}"},
                                 {CALL, false},
                                 {MM + TX + "{\"t\": 1" + EM, false},
                             });
}

TEST(ChatFormatInkling, MarkersAsSpecialTokens) {
    const common_peg_special_tokens table = chattest::special_tokens({MM, EM, CT, TX, INV});
    chat_template_params in = request(TOOLS);
    in.special_tokens = table;
    const common_chat_params p = common_chat_params_init_inkling(tmpl(), in);
    // EM.substr(0, 5) is "<|end", a fragment of the marker that must pass through as ordinary
    // content. The table given to read is the one the params were built with.
    const chattest::reading r =
        chattest::read(p, MM + TX + "quote " + EM.substr(0, 5) + " text" + EM + CALL, false, &table);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.r.msg.content, "quote " + EM.substr(0, 5) + " text");
    ASSERT_EQ(r.r.msg.tool_calls.size(), 1u);
    // marker text that is not the token does not end a block
    EXPECT_FALSE(chattest::read(p, MM + TX + "a" + EM, false, nullptr).complete);
    // The reply stops inside the tool name, at "get_wea". It must still parse as partial input,
    // with the finished thinking block already delivered.
    const chattest::reading part = chattest::read(p, THINK + MM + INV + R"({"name": "get_wea)", true, &table);
    EXPECT_TRUE(part.r.ok);
    EXPECT_EQ(part.r.msg.reasoning_content, "Look it up.");
}

}  // namespace

namespace {

TEST(ChatFormatInkling, StreamedReply) {
    const common_peg_special_tokens table = chattest::special_tokens({MM, EM, CT, TX, INV});
    // Both choices get the same reply: thinking, text, then two calls. The second call relies on
    // request leaving parallel calls on by default.
    for (int32_t choice : {CHAT_TOOL_CHOICE_AUTO, CHAT_TOOL_CHOICE_REQUIRED}) {
        chat_template_params in = request(TOOLS, choice);
        in.special_tokens = table;
        const common_chat_params p = common_chat_params_init_inkling(tmpl(), in);
        chattest::check_prefixes(p, THINK + MM + TX + "Checking." + EM + CALL + CALL, &table);
    }
}

}  // namespace
