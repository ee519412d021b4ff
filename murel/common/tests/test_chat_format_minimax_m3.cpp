// MiniMax-M3 format: prompt and record values, the reply parser over a table
// of outputs (nested argument values rebuilt from their tags), and grammar
// and parser agreeing.
#include "chat-handler-detect.h"
#include "chat_format_cases.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using chattest::whole_case;
using chattest::inputs;
using chattest::J;

// A template written for these tests in the family's style.
const char* const TEMPLATE = R"(
{%- if tools %}]~b]system
Call tools inside ]<]minimax[>[<tool_call> with ]<]minimax[>[<invoke name="NAME"> elements:
{% for tool in tools %}{{ tool | tojson }}
{% endfor %}{% endif %}
{%- for message in messages %}
{%- if message.role == "assistant" %}]~b]ai
{% if message.reasoning_content %}<mm:think>{{ message.reasoning_content }}</mm:think>{% endif %}{{ message.content }}
{%- if message.tool_calls %}]<]minimax[>[<tool_call>{% for tc in message.tool_calls %}
]<]minimax[>[<invoke name="{{ tc.function.name }}">
{%- for k, v in tc.function.arguments.items() %}]<]minimax[>[<{{ k }}>{{ v }}]<]minimax[>[</{{ k }}>{% endfor -%}
]<]minimax[>[</invoke>{% endfor %}
]<]minimax[>[</tool_call>{% endif %}
{% else %}]~b]{{ message.role }}
{{ message.content }}
{% endif %}
{%- endfor %}
{%- if add_generation_prompt %}]~b]ai
{% if enable_thinking %}<mm:think>{% endif %}{% endif %})";

// Parameter kinds the tests rely on: "path" is the one required argument, "lines" is a typed
// array, "opts" is an object with a required field of its own, "id" may be a string or an integer,
// and "count" an integer or an array of strings. "ping" declares no parameters, so it is called
// with an empty body.
const char* const TOOLS = R"([
  {"type":"function","function":{"name":"edit","parameters":{"type":"object","properties":{
     "path":{"type":"string"},
     "lines":{"type":"array","items":{"type":"integer"}},
     "opts":{"type":"object","properties":{"force":{"type":"boolean"},"tag":{"type":"string"}},"required":["force"]},
     "id":{"anyOf":[{"type":"string"},{"type":"integer"}]},
     "count":{"anyOf":[{"type":"integer"},{"type":"array","items":{"type":"string"}}]}},
   "required":["path"]}}},
  {"type":"function","function":{"name":"ping"}}
])";

const char* const CONVERSATION = R"([
  {"role":"user","content":"Fix it."},
  {"role":"assistant","content":"On it.","reasoning_content":"edit file",
   "tool_calls":[{"type":"function","function":{"name":"edit","arguments":{"path":"a.txt"}}}]},
  {"role":"tool","content":"done"}
])";

// The marker goes in front of opening and closing tags alike, so a bare "<a>" inside a string
// argument stays ordinary text.
const std::string N = "]<]minimax[>[";
// With thinking enabled the prompt already ends inside an open think block. Outputs in the tables
// below therefore start with reasoning text and need just the closing tag.
const std::string GEN = "]~b]ai\n<mm:think>";

// The value is pasted in unescaped, so nested arguments are built by passing more arg() or item()
// text as the value: arg("opts", arg("force", "true")) is an object with one field.
std::string arg(const std::string& name, const std::string& value) {
    return N + "<" + name + ">" + value + N + "</" + name + ">";
}
std::string item(const std::string& value) { return N + "<item>" + value + N + "</item>"; }
std::string invoke(const std::string& name, const std::string& args) {
    return N + "<invoke name=\"" + name + "\">" + args + N + "</invoke>";
}
// Adds a newline inside both ends of the block. The test template renders none there, so text
// expected in a prompt has to be spelled out instead of built with this helper.
std::string block(const std::string& calls) { return N + "<tool_call>\n" + calls + "\n" + N + "</tool_call>"; }

// The argument value under a "tool-arg" or "tool-arg-item" node, from the
// format's own value tags.
common_json tagged_value(const common_peg_ast_arena& ast, const common_peg_ast_node& n);

// Collects the nearest tagged descendants in document order. Untagged nodes are looked through,
// but the walk stops at a tagged one, which keeps the fields of a nested object from showing up as
// fields of the outer one. The pointers refer into ast.nodes, so the arena must not grow while
// they are in use.
void tagged_children(const common_peg_ast_arena& ast, const common_peg_ast_node& n,
                     std::vector<const common_peg_ast_node*>& out) {
    for (uint64_t c : n.children) {
        const common_peg_ast_node& k = ast.nodes[c];
        if (!k.tag.empty()) {
            out.push_back(&k);
        } else {
            tagged_children(ast, k, out);
        }
    }
}

// Builds an object from the "tool-arg" nodes below n. It serves both a whole "tool" node and a
// nested "tool-arg-object", and calls back into tagged_value for each field, which is how nesting
// of any depth is rebuilt.
common_json object_of(const common_peg_ast_arena& ast, const common_peg_ast_node& n) {
    common_json obj = common_json::object();
    std::vector<const common_peg_ast_node*> kids;
    tagged_children(ast, n, kids);
    for (const common_peg_ast_node* k : kids) {
        // A "tool" node also has its "tool-open" among the tagged children, which is not an
        // argument.
        if (k->tag != "tool-arg") continue;
        std::vector<const common_peg_ast_node*> parts;
        tagged_children(ast, *k, parts);
        std::string name;
        for (const common_peg_ast_node* p : parts) {
            if (p->tag != "tool-arg-open") continue;
            std::vector<const common_peg_ast_node*> in;
            tagged_children(ast, *p, in);
            for (const common_peg_ast_node* x : in)
                if (x->tag == "tool-arg-name") name = x->text();
        }
        // Assignment means the last value wins for a repeated name: "count" sent first as ["a"]
        // and then as 3 ends up as 3.
        obj[name] = tagged_value(ast, *k);
    }
    return obj;
}

// The first child with a value tag decides the type; others, such as the opening tag, are passed
// over. The parser's choice of tag matters here: "7" for "id" arrives as a string value and stays
// "7", while "3" for "count" arrives as a JSON value and becomes the number 3.
common_json tagged_value(const common_peg_ast_arena& ast, const common_peg_ast_node& n) {
    std::vector<const common_peg_ast_node*> parts;
    tagged_children(ast, n, parts);
    for (const common_peg_ast_node* p : parts) {
        if (p->tag == "tool-arg-string-value") return common_json(p->text());
        if (p->tag == "tool-arg-value") return common_json::parse(p->text());
        if (p->tag == "tool-arg-object") return object_of(ast, *p);
        if (p->tag == "tool-arg-array") {
            common_json arr = common_json::array();
            std::vector<const common_peg_ast_node*> items;
            tagged_children(ast, *p, items);
            // Each tagged child of the array is a wrapper around one item, so it goes through
            // tagged_value again. An array without items leaves the loop idle and gives [].
            for (const common_peg_ast_node* it : items) arr.push_back(tagged_value(ast, *it));
            return arr;
        }
    }
    // No value node was found, so the result is a default-constructed value.
    return common_json();
}

// Arguments nest (objects and arrays of tagged values), so the reply is read
// from the tree here rather than by the flat shared reader.
chattest::reading read(const common_peg_arena& parser, const std::string& text) {
    common_peg_parse_context ctx(text, 0);
    const common_peg_parse_result r = parser.parse(ctx, 0);
    chattest::reading out;
    // A match that stops before the end of the text counts as incomplete, so trailing text cannot
    // slip through as a success.
    out.complete = out.r.ok = r.success() && r.end == text.size();
    // The tree is not read after a failed parse; the caller gets an empty message.
    if (!out.complete) return out;
    // Reasoning and content are appended because a reply can hold several such nodes. Each "tool"
    // node becomes one call, in the order of the visit.
    ctx.ast.visit(r, [&](const common_peg_ast_node& n) {
        if (n.tag == "reasoning") out.r.msg.reasoning_content += n.text();
        if (n.tag == "content") out.r.msg.content += n.text();
        if (n.tag != "tool") return;
        std::vector<const common_peg_ast_node*> parts;
        tagged_children(ctx.ast, n, parts);
        std::string name;
        for (const common_peg_ast_node* p : parts) {
            if (p->tag != "tool-open") continue;
            std::vector<const common_peg_ast_node*> in;
            tagged_children(ctx.ast, *p, in);
            for (const common_peg_ast_node* x : in)
                if (x->tag == "tool-name") name = x->text();
        }
        out.r.msg.tool_calls.emplace_back();
        out.r.msg.tool_calls.back().name = name;
        // The arguments are rebuilt as JSON text. A call without arguments gives "{}", which is
        // what the tables expect for "ping".
        out.r.msg.tool_calls.back().arguments = object_of(ctx.ast, n).dump();
    });
    return out;
}

// The output is parsed behind the generation prompt because the parser reads the reply from there,
// including an already opened think block. For a case expected to fail, just the failure is
// checked and its other fields are ignored. A case that fails unexpectedly is reported once,
// without follow-up mismatches.
void check_replies(const common_chat_params& p, const std::vector<chattest::reply_case>& cases) {
    for (const chattest::reply_case& c : cases) {
        const chattest::reading r = read(p.parser, p.generation_prompt + c.output);
        EXPECT_EQ(r.complete, c.ok) << c.output;
        if (!c.ok || !r.complete) continue;
        chattest::expect_message(r.r, c.reasoning, c.content, c.calls, c.output);
    }
}

struct fixture {
    common_chat_template tmpl{TEMPLATE, "", ""};
    // Calls the handler directly, so detection plays no part in these tests except where
    // expect_detected checks it.
    common_chat_params run(const common_chat_handler_inputs& in) { return common_chat_params_init_minimax_m3(tmpl, in); }
};

TEST(ChatFormatMiniMaxM3, DetectedAndPromptWithTools) {
    fixture f;
    chattest::expect_detected(f.tmpl, common_chat_params_init_minimax_m3);

    common_chat_params p = f.run(inputs(CONVERSATION, TOOLS));
    const std::string prompt = chat_parts_join(p.prompt);
    EXPECT_NE(prompt.find("<mm:think>edit file</mm:think>On it." + N + "<tool_call>" + N +
                          "<invoke name=\"edit\">" + arg("path", "a.txt") + N + "</invoke>"),
              std::string::npos)
        << prompt;
    EXPECT_EQ(p.generation_prompt, GEN);
    // The prompt must end with exactly the generation prompt, since the parser is later given that
    // same text in front of the model's output.
    EXPECT_EQ(prompt.substr(prompt.size() - GEN.size()), GEN);
    EXPECT_EQ(p.format, COMMON_CHAT_FORMAT_MINIMAX_M3);
    EXPECT_EQ(p.reasoning_start, "<mm:think>");
    EXPECT_EQ(p.reasoning_ends, std::vector<std::string>{"</mm:think>"});
    EXPECT_EQ(p.preserved_tokens, (std::vector<std::string>{N, "<tool_call>", "</tool_call>", "<mm:think>", "</mm:think>"}));
    // ASSERT rather than EXPECT, because the indexing below would run past the end of a shorter
    // list.
    ASSERT_EQ(p.turn_markers.size(), 5u);
    EXPECT_EQ(p.turn_markers[0].text, "]~b]ai");
    EXPECT_EQ(p.turn_markers[3].text, "]~b]developer");
    EXPECT_TRUE(p.grammar_lazy);
    ASSERT_EQ(p.grammar_triggers.size(), 1u);
    EXPECT_EQ(p.grammar_triggers[0].type, 1);
    EXPECT_EQ(p.grammar_triggers[0].value, N + "<tool_call>");

    // Tool choice none and no schema: no grammar, the rest is content; markers still set.
    common_chat_handler_inputs in = inputs(CONVERSATION, TOOLS);
    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_NONE;
    p = f.run(in);
    EXPECT_TRUE(p.grammar.empty());
    EXPECT_TRUE(p.grammar_triggers.empty());
    EXPECT_FALSE(p.grammar_lazy);
    EXPECT_EQ(p.format, COMMON_CHAT_FORMAT_MINIMAX_M3);
    // The call block comes back word for word as content. The temporary behind c_str() lives until
    // the end of this full expression, so it outlasts the check; moving the pointer into a
    // variable first would leave it dangling.
    check_replies(p, {{"r</mm:think>" + block(invoke("ping", "")), true, "r", block(invoke("ping", "")).c_str(), {}}});
    EXPECT_EQ(read(p.parser, p.generation_prompt + "r</mm:think>x").r.msg.content, "x");
}

TEST(ChatFormatMiniMaxM3, Replies) {
    fixture f;
    common_chat_handler_inputs in = inputs(CONVERSATION, TOOLS);
    in.parallel_tool_calls = true;
    const common_chat_params p = f.run(in);
    // Whitespace is treated differently by place: the newline before "think" is dropped, newlines
    // between arguments or items are ignored, but " <a>\n b " inside a string argument is kept
    // exactly. A "lines" value of one space is an empty array. The failing rows leave their
    // remaining fields blank because they are not compared.
    check_replies(p, {
        {"\nthink</mm:think>Answer.", true, "think", "Answer.", {}},
        {"</mm:think>Answer.", true, "", "Answer.", {}},
        {"t</mm:think>Edit:" + block(invoke("edit", "\n" + arg("path", " <a>\n b ") + "\n")), true, "t", "Edit:",
         {{"edit", R"({"path":" <a>\n b "})"}}},
        {"t</mm:think>" + block(invoke("edit", arg("path", "p") + arg("lines", "\n" + item("1") + "\n" + item("-2") + "\n") +
                                                   arg("opts", arg("force", "true") + arg("tag", "x")) +
                                                   arg("id", "7") + arg("count", item("a")) + arg("count", "3"))),
         true, "t", "",
         {{"edit", R"({"path":"p","lines":[1,-2],"opts":{"force":true,"tag":"x"},"id":"7","count":3})"}}},
        {"t</mm:think>" + block(invoke("edit", arg("path", "p") + arg("lines", " ")) + "\n" + invoke("ping", "")), true,
         "t", "", {{"edit", R"({"path":"p","lines":[]})"}, {"ping", "{}"}}},
        // a required parameter after an optional one; a bad typed value; an unknown tool; no block close
        {"t</mm:think>" + block(invoke("edit", arg("id", "1") + arg("path", "p"))), false, "", "", {}},
        {"t</mm:think>" + block(invoke("edit", arg("path", "p") + arg("lines", item("x")))), false, "", "", {}},
        {"t</mm:think>" + block(invoke("edit", arg("path", "p") + arg("opts", arg("tag", "x")))), false, "", "", {}},
        {"t</mm:think>" + block(invoke("nope", "")), false, "", "", {}},
        {"t</mm:think>" + N + "<tool_call>" + invoke("ping", ""), false, "", "", {}},
        {"t</mm:think>done" + block(invoke("ping", "")) + "more", false, "", "", {}},
    });

    // Parallel calls off: one call in the block.
    in.parallel_tool_calls = false;
    // The settings in "in" accumulate from here to the end of the test, so parallel calls stay off
    // below. The earlier p is a separate value and keeps its own parser.
    EXPECT_FALSE(read(f.run(in).parser, GEN + "</mm:think>" + block(invoke("ping", "") + invoke("ping", ""))).complete);

    // enable_thinking off: the block is read but not tagged; reasoning format none: it is content.
    in.enable_thinking = false;
    common_chat_params q = f.run(in);
    // The template opens no think block now, so the reply has to carry the opening tag itself. The
    // reasoning "r" is then consumed without appearing in the message.
    EXPECT_EQ(q.generation_prompt, "]~b]ai\n");
    check_replies(q, {{"<mm:think>r</mm:think>x", true, "", "x", {}}});
    in.enable_thinking = true;
    in.reasoning_format = COMMON_REASONING_FORMAT_NONE;
    q = f.run(in);
    // The expected content starts with "<mm:think>" although the output does not: the tag comes
    // from the generation prompt, which is part of the parsed text.
    check_replies(q, {{"r</mm:think>x", true, "", "<mm:think>r</mm:think>x", {}}});

    // A call cut short reads as a partial result, never an error.
    chattest::expect_prefixes_partial(
        p.parser, GEN + "t</mm:think>ok" +
                      block(invoke("edit", arg("path", "p") + arg("lines", item("1")) + arg("opts", arg("force", "true")))));
}

TEST(ChatFormatMiniMaxM3, GrammarAgreesWithParser) {
    fixture f;
    common_chat_handler_inputs in = inputs(CONVERSATION, TOOLS);
    const common_chat_params lazy = f.run(in);
    // Lazy: the grammar runs from the trigger word on; the parser reads the whole reply.
    const std::vector<whole_case> blocks = {
        {block(invoke("ping", "")), true},
        {block(invoke("edit", arg("path", "p") + arg("lines", item("1") + item("2")) + arg("opts", arg("force", "false")))),
         true},
        {block(invoke("edit", arg("path", "p") + arg("count", item("x") + item("y")))), true},
        {block(invoke("edit", arg("path", "p") + arg("count", "12") + arg("id", "{oops"))), true},
        {block(invoke("edit", arg("path", "p") + arg("lines", item("1.5x")))), false},
        {block(invoke("edit", arg("path", "p") + arg("opts", arg("force", "yes")))), false},
        {block(invoke("edit", arg("lines", item("1")))), false},
        {block(invoke("ping", "") + invoke("ping", "")), false},
        {block(invoke("other", "")), false},
    };
    // The second argument is the text before the trigger, which the parser needs and the grammar
    // does not see. Among the blocks, "{oops" is fine for "id" because a string is taken raw,
    // whereas "1.5x" is no integer and "yes" no boolean. Two calls are refused because parallel
    // calls were not turned on.
    chattest::expect_grammar_agrees(lazy, GEN + "</mm:think>Sure.", blocks);

    in.tool_filter.tool_choice = CHAT_TOOL_CHOICE_REQUIRED;
    in.parallel_tool_calls = true;
    const common_chat_params required = f.run(in);
    // With a call required the grammar covers the whole reply from its start, so plain text
    // without a call can be refused; a lazy grammar would never be triggered by it.
    EXPECT_FALSE(required.grammar_lazy);
    chattest::expect_grammar_agrees(required, {
        {GEN + "r</mm:think>text" + block(invoke("ping", "") + "\n" + invoke("ping", "")), true},
        {GEN + "r</mm:think>text", false},
        {GEN + "r</mm:think>" + block(invoke("edit", arg("path", "p") + arg("lines", item("[")))), false},
    });

    // A schema wins over tools: a fenced JSON answer, grammar not lazy, the trigger kept.
    in.json_schema = J(R"({"type":"object","properties":{"ok":{"type":"boolean"}},"required":["ok"]})");
    // Tool choice is still "required" here, yet a tool call is refused below, which shows the
    // schema taking precedence.
    const common_chat_params schema = f.run(in);
    EXPECT_FALSE(schema.grammar_lazy);
    EXPECT_EQ(schema.grammar_triggers.size(), 1u);
    // The fence and the newlines next to it are not part of the content; the JSON between them is
    // kept as written.
    check_replies(schema, {{"r</mm:think>```json\n{\"ok\": true}\n```", true, "r", "{\"ok\": true}", {}}});
    chattest::expect_grammar_agrees(schema, {
        {GEN + "r</mm:think>```json\n{\"ok\": true}\n```", true},
        {GEN + "r</mm:think>```json{\"ok\":tru}```", false},
        {GEN + "r</mm:think>{\"ok\":true}", false},
        {GEN + "r</mm:think>" + block(invoke("ping", "")), false},
    });
}

TEST(ChatFormatMiniMaxM3, PrefillAndBadTools) {
    fixture f;
    common_chat_handler_inputs in = inputs(R"([{"role":"user","content":"hi"}])");
    // The template must not open an assistant turn of its own, as the handler adds one together
    // with the prefilled text.
    in.add_generation_prompt = false;
    in.prefill_mode = 3;
    in.prefill_message.role = "assistant";
    in.prefill_message.reasoning_content = "R";
    in.prefill_message.content = "C";
    in.enable_thinking = false;  // the test template then opens no thinking itself
    common_chat_params p = f.run(in);
    // Mode 3 closes the reasoning and continues in the content; mode 2, checked below, leaves the
    // think block open after "R" and ignores the content that is still set.
    EXPECT_EQ(p.generation_prompt, "]~b]ai\n<mm:think>R</mm:think>C");
    const std::string prompt = chat_parts_join(p.prompt);
    EXPECT_EQ(prompt, "]~b]user\nhi\n" + p.generation_prompt);
    // The prefilled "C" is parsed along with the model's "D", so the message holds both.
    EXPECT_EQ(read(p.parser, p.generation_prompt + "D").r.msg.content, "CD");
    in.prefill_mode = 2;
    EXPECT_EQ(f.run(in).generation_prompt, "]~b]ai\n<mm:think>R");

    // Both inputs() and the handler run inside the macro, so a throw from either one satisfies the
    // check. The first tool has no name, the second gives a parameter a number as its type.
    EXPECT_THROW(f.run(inputs(CONVERSATION, R"([{"type":"function","function":{}}])")), std::exception);
    EXPECT_THROW(f.run(inputs(CONVERSATION, R"([{"type":"function","function":{"name":"f","parameters":
        {"type":"object","properties":{"a":{"type":7}}}}}])")),
                 std::runtime_error);
}

}  // namespace
