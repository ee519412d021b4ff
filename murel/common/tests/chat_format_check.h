// Checks shared by the model-family format tests: requests filled by hand,
// replies read through a handler's parser, and the handler's grammar run over
// the same replies through the grammar engine.
#pragma once

#include "chat-handler-detect.h"
#include "chat-handlers.h"
#include "chat_format_util.h"
#include "grammar_engine.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace chatcheck {

inline common_json J(const std::string& s) { return common_json::parse(s); }

inline std::string prompt_text(const common_chat_params& p) { return chat_parts_join(p.prompt); }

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
    chattest::reply r;
    bool complete = false;
};

inline reading read(const common_chat_params& p, const std::string& text, bool partial = false,
                    const common_peg_special_tokens* tokens = nullptr) {
    common_peg_parse_context ctx(text, partial ? COMMON_PEG_PARSE_PARTIAL : 0);
    if (tokens != nullptr) ctx.token_alignment = token_alignment(text, *tokens);
    reading out;
    out.r = chattest::parse_reply(p.parser, ctx);
    out.complete = out.r.ok && out.r.end == text.size();
    return out;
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

// One reply of a table: whether it parses completely, and then what it reads as.
struct call {
    std::string name;
    std::string args;  // JSON
    std::string id = "";
};
struct expect {
    std::string text;
    bool ok;
    std::string content = "";
    std::string reasoning = "";
    std::vector<call> calls = {};
};

inline void expect_message(const chattest::reply& r, const expect& e) {
    EXPECT_EQ(r.msg.content, e.content) << e.text;
    EXPECT_EQ(r.msg.reasoning_content, e.reasoning) << e.text;
    ASSERT_EQ(r.msg.tool_calls.size(), e.calls.size()) << e.text;
    for (size_t i = 0; i < e.calls.size(); i++) {
        EXPECT_EQ(r.msg.tool_calls[i].name, e.calls[i].name) << e.text;
        EXPECT_TRUE(chattest::same_json(r.msg.tool_calls[i].arguments, e.calls[i].args))
            << e.text << "\n  got " << r.msg.tool_calls[i].arguments;
        EXPECT_EQ(r.msg.tool_calls[i].id, e.calls[i].id) << e.text;
    }
}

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
        if (rd.complete && e.ok) expect_message(rd.r, e);
        if (g) {
            EXPECT_EQ(grammar_admits(p, *g, text), e.ok) << "grammar: " << e.text;
        }
    }
}

}  // namespace chatcheck

namespace chatcheck {

// Every cut of a reply that parses, read as still arriving, is a reply that
// may yet parse (a stream is read after each token); the finished cuts are
// refused or read, never a crash.
inline void check_prefixes(const common_chat_params& p, const std::string& text,
                           const common_peg_special_tokens* tokens = nullptr) {
    ASSERT_TRUE(read(p, text, false, tokens).complete) << text;
    const std::vector<int32_t> al = tokens ? token_alignment(text, *tokens) : std::vector<int32_t>();
    for (size_t n = 0; n < text.size(); n++) {
        if (!al.empty() && al[n] == -1) continue;  // special tokens arrive whole
        const std::string cut = text.substr(0, n);
        EXPECT_TRUE(read(p, cut, true, tokens).r.ok) << "partial: " << cut;
        (void)read(p, cut, false, tokens);
    }
}

}  // namespace chatcheck
