// Shared pieces of the model-family format tests: request inputs from JSON,
// whole-text parses, and the check that a handler's grammar admits exactly
// the texts its parser reads in full.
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

// The parser matched the whole text (none of these parsers need an end of input).
inline bool parses_whole(const common_peg_arena& parser, const std::string& text) {
    common_peg_parse_context ctx(text, 0);
    const common_peg_parse_result r = parser.parse(ctx, 0);
    return r.success() && r.end == text.size();
}

struct agree_case {
    std::string text;
    bool accepted;  // by both the parser (whole text) and the grammar
};

// Each text is read by the parser and by the grammar engine; both must give
// the expected answer.
inline void expect_grammar_agrees(const common_chat_params& p, const std::vector<agree_case>& cases) {
    grammar_engine g(p.grammar);
    ASSERT_TRUE(g.ok()) << g.error() << "\n" << p.grammar;
    for (const agree_case& c : cases) {
        EXPECT_EQ(parses_whole(p.parser, c.text), c.accepted) << "parser: " << c.text;
        EXPECT_EQ(g.accepts(c.text), c.accepted) << "grammar: " << c.text << "\n" << p.grammar;
    }
}

// Every cut of a reply the parser reads in full is a partial result, never
// a failure (the text stands for a reply still being generated).
inline void expect_prefixes_partial(const common_peg_arena& parser, const std::string& text) {
    ASSERT_TRUE(parses_whole(parser, text)) << text;
    for (size_t n = 0; n < text.size(); n++) {
        common_peg_parse_context ctx(text.substr(0, n), COMMON_PEG_PARSE_PARTIAL);
        const common_peg_parse_result r = parser.parse(ctx, 0);
        EXPECT_NE(r.status, COMMON_PEG_PARSE_FAIL) << "cut at " << n << ": " << text.substr(0, n);
    }
}

inline std::string part_texts(const std::vector<chat_text_part>& parts) {
    std::string s;
    for (const chat_text_part& p : parts) s += p.text;
    return s;
}

}  // namespace chattest
