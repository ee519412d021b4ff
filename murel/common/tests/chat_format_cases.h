// Table checks shared by the model-family format tests: request inputs from
// JSON, replies read into messages, and a format's grammar against its parser
// through the grammar engine.
#pragma once

#include "chat-handlers.h"
#include "chat-peg.h"
#include "chat_format_util.h"
#include "grammar_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chattest {

inline common_json J(const std::string& s) { return common_json::parse(s); }

inline common_chat_handler_inputs inputs(const std::string& messages, const std::string& tools = "null") {
    common_chat_handler_inputs in;
    in.messages = J(messages);
    in.tools = J(tools);
    in.add_generation_prompt = true;
    in.reasoning_format = COMMON_REASONING_FORMAT_AUTO;
    in.parallel_tool_calls = false;
    return in;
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

inline bool parses_whole(const common_peg_arena& parser, const std::string& text) {
    return parser_accepts(parser, text);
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

// A reply cut at any byte, as it arrives while streaming, still reads as a
// partial reply, never a failure.
inline void expect_prefixes_partial(const common_peg_arena& parser, const std::string& output) {
    for (size_t n = 0; n <= output.size(); n++) {
        EXPECT_TRUE(parse_reply(parser, output.substr(0, n), true).ok) << "cut at " << n << ": " << output.substr(0, n);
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

// Each text is read in full by the parser and by the grammar engine; both
// must give the expected answer.
inline void expect_grammar_agrees(const common_chat_params& p, const std::vector<whole_case>& cases) {
    grammar_engine g(p.grammar);
    ASSERT_TRUE(g.ok()) << g.error() << "\n" << p.grammar;
    for (const whole_case& c : cases) {
        EXPECT_EQ(parses_whole(p.parser, c.text), c.accepted) << "parser: " << c.text;
        EXPECT_EQ(g.accepts(c.text), c.accepted) << "grammar: " << c.text << "\n" << p.grammar;
    }
}

inline std::string part_texts(const std::vector<chat_text_part>& parts) {
    std::string s;
    for (const chat_text_part& p : parts) s += p.text;
    return s;
}

}  // namespace chattest
