// Reading a model reply with a chat parser the way a caller would: the tagged
// pieces of the parse become one assistant message (reasoning, content and
// tool calls with their arguments as JSON text).
#pragma once

#include "chat.h"
#include "common-json.h"

#include <gtest/gtest.h>

#include <string>

namespace chattest {

struct reply {
    bool ok = false;  // the parser matched (or, partial, may still match)
    uint64_t end = 0;  // where the match ended (formats without an end-of-input element may stop short)
    common_chat_msg msg;
};

// Tagged argument pieces ("tool-arg-name" with "tool-arg-value" JSON or
// "tool-arg-string-value" raw text) are gathered into a JSON object; a call
// without them keeps its "tool-args" text as it stands.
// A call starts at a "tool" tag, or at a "tool-open" tag that no "tool" tag
// announced (formats whose calls carry no "tool" tag). The context may carry
// a special-token alignment; its flags say whether the reply is partial.
inline reply parse_reply(const common_peg_arena& parser, common_peg_parse_context& ctx) {
    const bool partial = (ctx.flags & COMMON_PEG_PARSE_PARTIAL) != 0;
    const common_peg_parse_result r = parser.parse(ctx, 0);
    reply out;
    out.ok = r.success() || (partial && r.status == COMMON_PEG_PARSE_NEED_MORE_INPUT);
    out.end = r.end;
    if (r.status == COMMON_PEG_PARSE_FAIL) return out;
    common_json args;
    bool tagged_args = false;
    std::string arg_name;
    bool announced = false;  // a "tool" tag opened the current call, its "tool-open" not seen yet
    auto close_call = [&]() {
        if (!out.msg.tool_calls.empty() && tagged_args) out.msg.tool_calls.back().arguments = args.dump();
        tagged_args = false;
        args = common_json::object();
    };
    ctx.ast.visit(r, [&](const common_peg_ast_node& n) {
        if (n.tag.empty()) return;
        const std::string t = n.text();
        if (n.tag == "reasoning") {
            out.msg.reasoning_content += t;
        } else if (n.tag == "content") {
            out.msg.content += t;
        } else if (n.tag == "tool") {
            close_call();
            out.msg.tool_calls.emplace_back();
            announced = true;
        } else if (n.tag == "tool-open" && !announced) {
            close_call();
            out.msg.tool_calls.emplace_back();
        } else if (n.tag == "tool-open") {
            announced = false;
        } else if (out.msg.tool_calls.empty()) {
            return;
        } else if (n.tag == "tool-name") {
            out.msg.tool_calls.back().name = t;
        } else if (n.tag == "tool-id") {
            out.msg.tool_calls.back().id = t;
        } else if (n.tag == "tool-args") {
            out.msg.tool_calls.back().arguments = t;
        } else if (n.tag == "tool-arg-name") {
            arg_name = t;
            tagged_args = true;
        } else if (n.tag == "tool-arg-value") {
            try {
                args[arg_name] = common_json::parse(t);
            } catch (const std::exception&) {
                args[arg_name] = t;  // a partial value
            }
            tagged_args = true;
        } else if (n.tag == "tool-arg-string-value") {
            args[arg_name] = t;
            tagged_args = true;
        }
    });
    close_call();
    return out;
}

inline reply parse_reply(const common_peg_arena& parser, const std::string& output, bool partial = false) {
    common_peg_parse_context ctx(output, partial ? COMMON_PEG_PARSE_PARTIAL : 0);
    return parse_reply(parser, ctx);
}

// Whether the two argument texts are the same JSON value.
inline bool same_json(const std::string& a, const std::string& b) {
    try {
        return common_json::parse(a).dump() == common_json::parse(b).dump();
    } catch (const std::exception&) {
        return a == b;
    }
}

}  // namespace chattest
