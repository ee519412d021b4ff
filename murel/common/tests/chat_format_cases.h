// Checks shared by the model-family format tests: request inputs from JSON,
// replies read into messages (plain text or aligned to special tokens), reply
// tables, every cut of a streamed reply, and a format's grammar against its
// parser through the grammar engine.
#pragma once

#include "chat-handler-detect.h"
#include "chat-handlers.h"
#include "chat-peg.h"
#include "chat_format_util.h"
#include "grammar_engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace chattest {

inline common_json J(const std::string& s) { return common_json::parse(s); }

// The one user message most of the format tests ask about.
const char* const WEATHER = R"([{"role":"user","content":"Weather in Oslo?"}])";

// Tool lists several families' tests ask with: a weather tool (a city, with
// or without a count of days) and a tool without parameters.
const char* const WEATHER_PING_TOOLS = R"([
    {"type":"function","function":{"name":"get_weather","parameters":{"type":"object",
        "properties":{"city":{"type":"string"}},"required":["city"]}}},
    {"type":"function","function":{"name":"ping"}}
])";
const char* const WEATHER_DAYS_PING_TOOLS = R"([
    {"type":"function","function":{"name":"get_weather","parameters":{"type":"object",
        "properties":{"city":{"type":"string"},"days":{"type":"integer"}},"required":["city"]}}},
    {"type":"function","function":{"name":"ping"}}
])";
const char* const WEATHER_TIME_TOOLS = R"([
    {"type":"function","function":{"name":"get_weather","parameters":{"type":"object",
        "properties":{"city":{"type":"string"}},"required":["city"]}}},
    {"type":"function","function":{"name":"get_time"}}
])";

// A request for the model's next reply (no tools when null); what it leaves
// out stays as a caller leaves it.
inline common_chat_handler_inputs request(const char* tools, int32_t choice = CHAT_TOOL_CHOICE_AUTO,
                                          bool parallel = true, int32_t reasoning = COMMON_REASONING_FORMAT_AUTO,
                                          const char* messages = WEATHER) {
    common_chat_handler_inputs in;
    in.messages = J(messages);
    in.tools = tools ? J(tools) : common_json();
    in.tool_filter.tool_choice = choice;
    in.parallel_tool_calls = parallel;
    in.reasoning_format = reasoning;
    in.add_generation_prompt = true;
    return in;
}

// The same from JSON texts, one call at a time.
inline common_chat_handler_inputs inputs(const std::string& messages, const std::string& tools = "null") {
    common_chat_handler_inputs in =
        request(nullptr, CHAT_TOOL_CHOICE_AUTO, false, COMMON_REASONING_FORMAT_AUTO, messages.c_str());
    in.tools = J(tools);
    return in;
}

// The request continues an assistant message (prefill mode 2: its reasoning
// left open; 3: the whole message) instead of opening a new one.
inline void prefill(common_chat_handler_inputs& in, const std::string& reasoning, const std::string& content,
                    int32_t mode = 2) {
    in.add_generation_prompt = false;
    in.prefill_message.role = "assistant";
    in.prefill_message.reasoning_content = reasoning;
    in.prefill_message.content = content;
    in.prefill_mode = mode;
}

// The template is recognised as the family of `init`.
inline void expect_detected(const common_chat_template& tmpl,
                            common_chat_params (*init)(const common_chat_template&, const chat_template_params&)) {
    ASSERT_NE(tmpl.get_handler(), nullptr);
    EXPECT_EQ(tmpl.get_handler()->init, init);
}

struct expected_call {
    std::string name;
    std::string arguments;  // JSON text
    std::string id = "";
};

struct reply_case {
    std::string output;  // what the parser reads
    bool ok;             // matches all of it (or, partial, may still match)
    std::string reasoning;
    std::string content;
    std::vector<expected_call> calls;
    bool partial = false;
};

// Whether the parser matches the whole text (none of these parsers need an
// end of input).
inline bool parser_accepts(const common_peg_arena& parser, const std::string& text) {
    common_peg_parse_context ctx(text, 0);
    const common_peg_parse_result r = parser.parse(ctx, 0);
    return r.success() && r.end == text.size();
}

// How a table's ok column is judged.
struct reply_rules {
    std::string prefix;  // put before every output (the generation prompt the reply follows)
    // true: the parser reads all of the text; false: it matches (a row fails
    // where the parser fails, even when it would stop short of the end)
    bool whole = true;
    bool exact_args = false;  // argument text compared as it stands, not as a JSON value
};

// The message read against what a row expects; `what` names the row.
inline void expect_message(const reply& r, const std::string& reasoning, const std::string& content,
                           const std::vector<expected_call>& calls, const std::string& what, bool exact_args = false) {
    EXPECT_EQ(r.msg.reasoning_content, reasoning) << what;
    EXPECT_EQ(r.msg.content, content) << what;
    ASSERT_EQ(r.msg.tool_calls.size(), calls.size()) << what;
    for (size_t i = 0; i < calls.size(); i++) {
        EXPECT_EQ(r.msg.tool_calls[i].name, calls[i].name) << what;
        EXPECT_EQ(r.msg.tool_calls[i].id, calls[i].id) << what;
        if (exact_args) {
            EXPECT_EQ(r.msg.tool_calls[i].arguments, calls[i].arguments) << what;
        } else {
            EXPECT_TRUE(same_json(r.msg.tool_calls[i].arguments, calls[i].arguments))
                << what << "\n  got " << r.msg.tool_calls[i].arguments << " vs " << calls[i].arguments;
        }
    }
}

inline void expect_replies(const common_peg_arena& parser, const std::vector<reply_case>& cases,
                           const reply_rules& rules = {}) {
    for (const reply_case& c : cases) {
        const std::string text = rules.prefix + c.output;
        SCOPED_TRACE(text);
        const reply r = parse_reply(parser, text, c.partial);
        // A finished reply counts only when the parser read all of it.
        const bool ok = r.ok && (c.partial || !rules.whole || parser_accepts(parser, text));
        EXPECT_EQ(ok, c.ok);
        if (!c.ok || !ok) continue;
        expect_message(r, c.reasoning, c.content, c.calls, c.output, rules.exact_args);
    }
}

// A special-token table for parsers that match markers as single tokens.
inline common_peg_special_tokens special_tokens(const std::vector<std::string>& texts) {
    common_peg_special_tokens t;
    int32_t id = 1000;
    for (const std::string& s : texts) {
        t.by_id[id] = {s, 0x08};
        t.by_text[s] = id;
        id++;
    }
    return t;
}

// The alignment a tokenizer would give: each special token of the table at
// its start, every other byte a plain token of its own.
inline std::vector<int32_t> token_alignment(const std::string& text, const common_peg_special_tokens& table) {
    std::vector<int32_t> al(text.size(), 7);
    for (size_t i = 0; i < text.size();) {
        size_t best = 0;
        int32_t id = -1;
        for (const auto& e : table.by_text) {
            if (e.first.size() > best && text.compare(i, e.first.size(), e.first) == 0) {
                best = e.first.size();
                id = e.second;
            }
        }
        if (id < 0) {
            i++;
            continue;
        }
        al[i] = id;
        for (size_t k = 1; k < best; k++) al[i + k] = -1;
        i += best;
    }
    return al;
}

// The reply read through the parser; `complete` when the match spans all of it.
struct reading {
    reply r;
    bool complete = false;
};

inline reading read(const common_peg_arena& parser, const std::string& text, bool partial = false,
                    const common_peg_special_tokens* tokens = nullptr) {
    common_peg_parse_context ctx(text, partial ? COMMON_PEG_PARSE_PARTIAL : 0);
    if (tokens != nullptr) ctx.token_alignment = token_alignment(text, *tokens);
    reading out;
    out.r = parse_reply(parser, ctx);
    out.complete = out.r.ok && out.r.end == text.size();
    return out;
}

inline reading read(const common_chat_params& p, const std::string& text, bool partial = false,
                    const common_peg_special_tokens* tokens = nullptr) {
    return read(p.parser, text, partial, tokens);
}

// A reply cut at any byte (special tokens arrive whole), read as still
// arriving as a stream is after each token, may yet parse, never a failure;
// read as finished, the cut is refused or read, never a crash.
inline void expect_prefixes_partial(const common_peg_arena& parser, const std::string& output,
                                    const common_peg_special_tokens* tokens = nullptr) {
    const std::vector<int32_t> al = tokens ? token_alignment(output, *tokens) : std::vector<int32_t>();
    for (size_t n = 0; n <= output.size(); n++) {
        if (n < al.size() && al[n] == -1) continue;
        const std::string cut = output.substr(0, n);
        EXPECT_TRUE(read(parser, cut, true, tokens).r.ok) << "cut at " << n << ": " << cut;
        (void)read(parser, cut, false, tokens);
    }
}

// The same for a reply that parses in full.
inline void check_prefixes(const common_chat_params& p, const std::string& text,
                           const common_peg_special_tokens* tokens = nullptr) {
    ASSERT_TRUE(read(p, text, false, tokens).complete) << text;
    expect_prefixes_partial(p.parser, text, tokens);
}

// Whether the sampler, constrained by the handler's grammar, could produce
// the text: a lazy grammar applies from the first trigger on (no trigger:
// unconstrained), any other from the first byte.
inline bool grammar_admits(const common_chat_params& p, const grammar_engine& g, const std::string& text) {
    if (!p.grammar_lazy) return g.accepts(text);
    size_t at = std::string::npos;
    for (const common_grammar_trigger& t : p.grammar_triggers) {
        size_t pos = std::string::npos;
        if (t.type == 1) {
            pos = text.find(t.value);
        } else if (t.type == 2) {
            std::smatch m;
            if (std::regex_search(text, m, std::regex(t.value))) pos = static_cast<size_t>(m.position(0));
        }
        if (pos < at) at = pos;
    }
    return at == std::string::npos || g.accepts(text.substr(at));
}

// A row of a table checked against both the parser and the grammar: whether
// the reply parses completely, and then what it reads as.
struct expect {
    std::string text;
    bool ok;
    std::string content = "";
    std::string reasoning = "";
    std::vector<expected_call> calls = {};
};

// Each reply (prefix + text) through the parser and, when the handler built
// one, the grammar: both accept exactly the replies marked ok.
inline void check_replies(const common_chat_params& p, const std::string& prefix, const std::vector<expect>& table,
                          const common_peg_special_tokens* tokens = nullptr) {
    std::unique_ptr<grammar_engine> g;
    if (!p.grammar.empty()) {
        g.reset(new grammar_engine(p.grammar));
        ASSERT_TRUE(g->ok()) << g->error() << "\n" << p.grammar;
    }
    for (const expect& e : table) {
        const std::string text = prefix + e.text;
        const reading rd = read(p, text, false, tokens);
        EXPECT_EQ(rd.complete, e.ok) << "parser: " << e.text;
        if (rd.complete && e.ok) expect_message(rd.r, e.reasoning, e.content, e.calls, e.text);
        if (g) {
            EXPECT_EQ(grammar_admits(p, *g, text), e.ok) << "grammar: " << e.text;
        }
    }
}

// The parser reads head + tail, the grammar only tail (for a lazy grammar the
// text from its trigger on; for a full one head is empty).
struct agree_case {
    std::string head;
    std::string tail;
    bool accepted;
};

inline void expect_grammar_agrees(const std::string& grammar, const common_peg_arena& parser,
                                  const std::vector<agree_case>& cases) {
    grammar_engine g(grammar);
    ASSERT_TRUE(g.ok()) << g.error() << "\n" << grammar;
    for (const agree_case& c : cases) {
        SCOPED_TRACE(c.head + c.tail);
        EXPECT_EQ(parser_accepts(parser, c.head + c.tail), c.accepted);
        EXPECT_EQ(g.accepts(c.tail), c.accepted);
    }
}

struct whole_case {
    std::string text;
    bool accepted;  // by both the parser (whole text) and the grammar
};

// A lazy grammar from its trigger on: the parser reads head + text, the
// grammar the text alone.
inline void expect_grammar_agrees(const common_chat_params& p, const std::string& head,
                                  const std::vector<whole_case>& cases) {
    std::vector<agree_case> cut;
    for (const whole_case& c : cases) cut.push_back({head, c.text, c.accepted});
    expect_grammar_agrees(p.grammar, p.parser, cut);
}

// Each text is read in full by the parser and by the grammar engine; both
// must give the expected answer.
inline void expect_grammar_agrees(const common_chat_params& p, const std::vector<whole_case>& cases) {
    grammar_engine g(p.grammar);
    ASSERT_TRUE(g.ok()) << g.error() << "\n" << p.grammar;
    for (const whole_case& c : cases) {
        EXPECT_EQ(parser_accepts(p.parser, c.text), c.accepted) << "parser: " << c.text;
        EXPECT_EQ(g.accepts(c.text), c.accepted) << "grammar: " << c.text << "\n" << p.grammar;
    }
}

// A row judged under tool choice auto and under required.
struct choice_case {
    std::string text;
    bool auto_ok;
    bool required_ok;
};

// The handler asked with each tool choice; parser and grammar agree on every row.
inline void expect_grammar_agrees_by_choice(
    common_chat_params (*init)(const common_chat_template&, const chat_template_params&),
    const common_chat_template& tmpl, chat_template_params in, const std::vector<choice_case>& cases) {
    for (int32_t choice : {CHAT_TOOL_CHOICE_AUTO, CHAT_TOOL_CHOICE_REQUIRED}) {
        SCOPED_TRACE(choice == CHAT_TOOL_CHOICE_AUTO ? "tool choice auto" : "tool choice required");
        in.tool_filter.tool_choice = choice;
        std::vector<whole_case> rows;
        for (const choice_case& c : cases) {
            rows.push_back({c.text, choice == CHAT_TOOL_CHOICE_AUTO ? c.auto_ok : c.required_ok});
        }
        expect_grammar_agrees(init(tmpl, in), rows);
    }
}

}  // namespace chattest
