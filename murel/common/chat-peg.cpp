#include "chat-peg.h"

#include <unordered_map>

common_peg_parser common_chat_peg_builder::any_order(const std::string& name,
                                                     const std::vector<common_peg_parser>& items) {
    const size_t n = items.size();
    if (n == 0) return eps();
    if (n == 1 || n > 6) return sequence(items);

    std::unordered_map<uint32_t, common_peg_parser> memo;
    std::function<common_peg_parser(uint32_t)> build = [&](uint32_t mask) -> common_peg_parser {
        if (mask == 0) return eps();
        auto it = memo.find(mask);
        if (it != memo.end()) return it->second;
        common_peg_parser alts = choice_empty();
        for (size_t i = 0; i < n; i++) {
            if ((mask & (1u << i)) == 0) continue;
            common_peg_parser tail = build(mask & ~(1u << i));
            alts |= sequence({items[i], tail});
        }
        common_peg_parser r = rule(name + "-" + std::to_string(mask), alts);
        memo.emplace(mask, r);
        return r;
    };
    return build((1u << n) - 1);
}

common_peg_parser common_chat_peg_builder::literal_up_to(const std::string& text, const std::string& marker) {
    if (text.empty()) return eps();
    if (marker.empty()) return literal(text);
    const size_t at = text.find(marker);
    return literal(at == std::string::npos ? text : text.substr(0, at));
}

static bool ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

common_peg_parser common_chat_peg_builder::literal_optional_ws(const std::string& text) {
    size_t b = 0;
    while (b < text.size() && ascii_space(text[b])) b++;
    size_t e = text.size();
    while (e > b && ascii_space(text[e - 1])) e--;
    std::vector<common_peg_parser> parts;
    for (size_t i = 0; i < b; i++) parts.push_back(optional(literal(std::string(1, text[i]))));
    parts.push_back(literal(text.substr(b, e - b)));
    for (size_t i = e; i < text.size(); i++) parts.push_back(optional(literal(std::string(1, text[i]))));
    return sequence(parts);
}

common_peg_arena build_chat_peg_parser(const std::function<common_peg_parser(common_chat_peg_builder&)>& fn) {
    common_chat_peg_builder b;
    b.set_root(fn(b));  // an empty callback throws std::bad_function_call
    return b.build();
}

static void collect_tags(const common_peg_parse_context& ctx, chat_peg_parse_result& out) {
    ctx.ast.visit(out, [&](const common_peg_ast_node& node) {
        if (!node.tag.empty()) out.tags[node.tag] = node.text();
    });
}

chat_peg_parse_result chat_peg_parse_once(const common_peg_arena& arena, const std::string& text, int32_t flags,
                                          int64_t* work_left) {
    common_peg_parse_context ctx(text, flags);
    ctx.work_left = work_left;
    chat_peg_parse_result out;
    static_cast<common_peg_parse_result&>(out) = arena.parse(ctx, 0);
    collect_tags(ctx, out);
    return out;
}

chat_peg_parse_result chat_peg_parse(const common_peg_arena& arena, const std::string& text, int64_t* work_left) {
    if (text.empty()) return chat_peg_parse_once(arena, text, 0, work_left);
    // One context for every offset: copying the text for each try would make
    // a failing search quadratic in the text's length.
    common_peg_parse_context ctx(text, 0);
    ctx.work_left = work_left;
    for (size_t i = 0; i < text.size(); i++) {
        ctx.ast.nodes.clear();
        ctx.depth = 0;
        common_peg_parse_result r = arena.parse(ctx, i);
        if (r.success() || i + 1 == text.size()) {
            chat_peg_parse_result out;
            static_cast<common_peg_parse_result&>(out) = std::move(r);
            collect_tags(ctx, out);
            return out;
        }
    }
    return {};  // not reached
}
