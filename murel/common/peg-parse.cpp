// Matching a finished PEG arena against complete or still-arriving input:
// ordered choice, unlimited backtracking, no memoisation; rules and tags
// leave parse-tree nodes in the context.
#include "peg-parser.h"
#include "ovra-platform.h"

#include <algorithm>
#include <cstdio>

namespace {

// Limits how many activations of one rule may be open at once; each rule has its own count. It
// keeps deeply nested input from exhausting the call stack.
constexpr int32_t k_max_rule_activations = 64;

using result = common_peg_parse_result;

// The result has no nodes and no malformed spans, so returning a fresh one discards whatever was
// gathered before.
result make(common_peg_parse_status status, uint64_t start, uint64_t end) {
    result r;
    r.status = status;
    r.start = start;
    r.end = end;
    return r;
}

// Joins nodes and spans only; status and end are left to the caller.
void append(result& into, const result& from) {
    into.nodes.insert(into.nodes.end(), from.nodes.begin(), from.nodes.end());
    into.malformed_spans.insert(into.malformed_spans.end(), from.malformed_spans.begin(), from.malformed_spans.end());
}

// A fixed ASCII set, unlike `isspace`, which depends on the locale and is undefined for negative
// `char` values.
bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Recursive matcher over one arena and one context. Positions are byte offsets into the input.
// Matching changes the context: the work budget, the log depth, the rule counters and the tree all
// live there.
class matcher {
public:
    matcher(const common_peg_arena& arena, common_peg_parse_context& ctx) : a_(arena), ctx_(ctx) {}

    // Matches one node at `pos`. Success ends after the consumed text; NEED_MORE_INPUT means that
    // the text so far fits but stops too early, and occurs with partial input. Without that flag,
    // running out of text is a failure.
    result match(uint64_t id, size_t pos) {
        spend(1);
        const common_peg_node& n = a_.node(id);
        const size_t size = ctx_.input.size();
        const bool partial = (ctx_.flags & COMMON_PEG_PARSE_PARTIAL) != 0;
        // a result that ends short: need more input when the text may go on
        auto short_of = [&](size_t reached) {
            return partial ? make(COMMON_PEG_PARSE_NEED_MORE_INPUT, pos, reached) : make(COMMON_PEG_PARSE_FAIL, pos, pos);
        };
        switch (n.kind) {
            case COMMON_PEG_EPSILON: return make(COMMON_PEG_PARSE_SUCCESS, pos, pos);
            // Tests the beginning of the whole input, not the offset at which the parse was
            // started.
            case COMMON_PEG_START: return make(pos == 0 ? COMMON_PEG_PARSE_SUCCESS : COMMON_PEG_PARSE_FAIL, pos, pos);
            case COMMON_PEG_END: return make(pos >= size ? COMMON_PEG_PARSE_SUCCESS : COMMON_PEG_PARSE_FAIL, pos, pos);
            case COMMON_PEG_LITERAL: {
                for (size_t i = 0; i < n.text.size(); i++) {
                    // With the literal "foo" and the input "fo", partial input needs more and ends
                    // at 2, while complete input fails. A differing character fails at once in
                    // both cases.
                    if (pos + i >= size) return short_of(pos + i);
                    if (ctx_.input[pos + i] != n.text[i]) return make(COMMON_PEG_PARSE_FAIL, pos, pos);
                }
                return make(COMMON_PEG_PARSE_SUCCESS, pos, pos + n.text.size());
            }
            case COMMON_PEG_TOKEN:
            case COMMON_PEG_TOKEN_NOT: {
                if (pos >= size) return short_of(pos);
                const std::vector<int32_t>& al = ctx_.token_alignment;
                // The alignment holds a token id at the byte where a token starts and -1 at the
                // bytes that continue it. Inside a token, or where no alignment is given, token
                // nodes fail.
                if (pos >= al.size() || al[pos] == -1) return make(COMMON_PEG_PARSE_FAIL, pos, pos);
                bool ok;
                if (n.kind == COMMON_PEG_TOKEN) {
                    ok = al[pos] == n.token_id;
                } else {
                    ok = std::find(n.token_ids.begin(), n.token_ids.end(), al[pos]) == n.token_ids.end();
                }
                if (!ok) return make(COMMON_PEG_PARSE_FAIL, pos, pos);
                // Takes the token's remaining bytes: with the alignment {5, -1, -1, 9}, token 5 at
                // 0 ends at 3. The result is capped in case the alignment is longer than the
                // input.
                size_t end = pos + 1;
                while (end < al.size() && al[end] == -1) end++;
                return make(COMMON_PEG_PARSE_SUCCESS, pos, std::min(end, size));
            }
            case COMMON_PEG_SEQUENCE: return sequence(n, pos);
            case COMMON_PEG_CHOICE: return choice(n, pos);
            case COMMON_PEG_REPETITION: return repetition(n, pos);
            case COMMON_PEG_AND: {
                const result r = match(n.child, pos);
                // Lookahead consumes nothing and drops the child's nodes; only the status is
                // passed on.
                return make(r.status, pos, pos);
            }
            case COMMON_PEG_NOT: {
                const result r = match(n.child, pos);
                // Success and failure swap, but an undecided child stays undecided: more text
                // could still turn it either way.
                const common_peg_parse_status s = r.status == COMMON_PEG_PARSE_SUCCESS ? COMMON_PEG_PARSE_FAIL
                                                  : r.status == COMMON_PEG_PARSE_FAIL  ? COMMON_PEG_PARSE_SUCCESS
                                                                                       : r.status;
                return make(s, pos, pos);
            }
            case COMMON_PEG_ANY: {
                const common_peg_utf8_result u = common_peg_decode_utf8(ctx_.input, pos);
                // Status 1 stands for a character that more input may complete, status 2 for
                // malformed bytes, which no further text can repair.
                if (u.status == 1) return short_of(pos);
                if (u.status == 2) return make(COMMON_PEG_PARSE_FAIL, pos, pos);
                return make(COMMON_PEG_PARSE_SUCCESS, pos, pos + u.length);
            }
            case COMMON_PEG_SPACE: {
                // Succeeds even without any whitespace. The bytes are charged to the budget after
                // the loop.
                size_t cur = pos;
                while (cur < size && is_c_space(ctx_.input[cur])) cur++;
                spend(int64_t(cur - pos));
                return make(COMMON_PEG_PARSE_SUCCESS, pos, cur);
            }
            case COMMON_PEG_CHAR_REPEAT: return char_repeat(n, pos);
            case COMMON_PEG_STRING: return string_body(n, pos);
            case COMMON_PEG_UNTIL: return n.through ? until_through(n, pos) : until_plain(n, pos);
            case COMMON_PEG_SCHEMA:
            // The schema or grammar text shapes the generated grammar only; parsing goes by the
            // child.
            case COMMON_PEG_OBNF: return match(n.child, pos);
            case COMMON_PEG_RULE:
            case COMMON_PEG_TAG: return rule_or_tag(n, pos);
            case COMMON_PEG_REF: return match(a_.resolve_ref(n), pos);
            case COMMON_PEG_ATOMIC: {
                result r = match(n.child, pos);
                // An unfinished atomic node shows no partial tree to the caller, though its status
                // and end are kept.
                if (r.status == COMMON_PEG_PARSE_NEED_MORE_INPUT) r.nodes.clear();
                return r;
            }
        }
        return make(COMMON_PEG_PARSE_FAIL, pos, pos);
    }

private:
    // Charges work to the budget, if there is one. With unlimited backtracking and no memoisation
    // the same text can be matched many times over, and this is what bounds the cost. A budget of
    // 10 allows exactly 10 units; the next one throws.
    void spend(int64_t units) {
        if (ctx_.work_left == nullptr) return;
        *ctx_.work_left -= units;
        if (*ctx_.work_left < 0) throw common_peg_work_exceeded("parse ran out of its work budget");
    }

    bool debug() const { return (ctx_.flags & COMMON_PEG_PARSE_DEBUG) != 0; }
    std::string indent() const { return std::string(2 * static_cast<size_t>(std::max(ctx_.depth, 0)), ' '); }

    // Raises the log depth for one scope and restores it on every way out, exceptions included.
    struct depth_scope {
        int32_t& d;
        explicit depth_scope(int32_t& d) : d(d) { ++d; }
        ~depth_scope() { --d; }
    };

    // Matches the children one after the other, each from where the last one ended. A failing
    // child fails the whole sequence and drops the nodes of those before it.
    result sequence(const common_peg_node& n, size_t pos) {
        // (the sequence's start line belongs to the common logger, at its most verbose level)
        depth_scope scope(ctx_.depth);
        result out = make(COMMON_PEG_PARSE_SUCCESS, pos, pos);
        size_t cur = pos;
        for (size_t i = 0; i < n.children.size(); i++) {
            if (debug()) ovra_plat_log_printf("%sSEQ child %zu: %s\n", indent().c_str(), i, a_.dump(n.children[i]).c_str());
            const result r = match(n.children[i], cur);
            if (debug()) {
                ovra_plat_log_printf("%sSEQ child %zu: %s at %zu->%zu\n", indent().c_str(), i,
                        common_peg_parse_status_name(r.status), static_cast<size_t>(r.start),
                        static_cast<size_t>(r.end));
            }
            if (r.status == COMMON_PEG_PARSE_FAIL) {
                if (debug()) ovra_plat_log_printf("%sSEQ -> FAIL\n", outer().c_str());
                return make(COMMON_PEG_PARSE_FAIL, pos, r.end);
            }
            append(out, r);
            // Keeps the nodes of the finished children together with the unfinished one, so a
            // caller can show what has arrived so far.
            if (r.status == COMMON_PEG_PARSE_NEED_MORE_INPUT) {
                out.status = COMMON_PEG_PARSE_NEED_MORE_INPUT;
                out.end = r.end;
                if (debug()) ovra_plat_log_printf("%sSEQ -> NEED_MORE\n", outer().c_str());
                return out;
            }
            cur = r.end;
        }
        out.end = cur;
        if (debug()) ovra_plat_log_printf("%sSEQ -> SUCCESS at %zu->%zu\n", outer().c_str(), pos, cur);
        return out;
    }

    // The indentation outside the current depth_scope, which lines closing messages up with the
    // level of the caller.
    std::string outer() const { return std::string(2 * static_cast<size_t>(std::max(ctx_.depth - 1, 0)), ' '); }

    // Returns the first option that does not fail.
    result choice(const common_peg_node& n, size_t pos) {
        if (debug()) {
            ovra_plat_log_printf("%sCHOICE start at %zu '%s' (%zu options)\n", indent().c_str(), pos,
                    common_peg_input_preview(ctx_, pos, 60).c_str(), n.children.size());
        }
        depth_scope scope(ctx_.depth);
        for (size_t i = 0; i < n.children.size(); i++) {
            if (debug()) ovra_plat_log_printf("%sCHOICE option %zu: %s\n", indent().c_str(), i, a_.dump(n.children[i]).c_str());
            result r = match(n.children[i], pos);
            if (debug()) {
                ovra_plat_log_printf("%sCHOICE option %zu: %s\n", indent().c_str(), i, common_peg_parse_status_name(r.status));
            }
            // An option that needs more input wins too, and later ones are not tried. With the
            // options "abc" and "ab" and the partial input "ab", the result is NEED_MORE_INPUT; if
            // the input is complete, the first fails and the second matches.
            if (r.status != COMMON_PEG_PARSE_FAIL) {
                if (debug()) {
                    ovra_plat_log_printf("%sCHOICE -> %s (option %zu)\n", outer().c_str(),
                            common_peg_parse_status_name(r.status), i);
                }
                return r;
            }
        }
        if (debug()) ovra_plat_log_printf("%sCHOICE -> FAIL (no options matched)\n", outer().c_str());
        return make(COMMON_PEG_PARSE_FAIL, pos, pos);
    }

    // Greedy: it takes as many matches as it can and never gives one back for the sake of what
    // follows.
    result repetition(const common_peg_node& n, size_t pos) {
        const size_t size = ctx_.input.size();
        const bool partial = (ctx_.flags & COMMON_PEG_PARSE_PARTIAL) != 0;
        if (debug()) {
            ovra_plat_log_printf("%sREPEAT start at %zu '%s' (min=%d, max=%d)\n", indent().c_str(), pos,
                    common_peg_input_preview(ctx_, pos, 60).c_str(), n.min_count, n.max_count);
        }
        depth_scope scope(ctx_.depth);
        result out = make(COMMON_PEG_PARSE_SUCCESS, pos, pos);
        int32_t count = 0;
        size_t cur = pos;
        while (n.max_count == -1 || count < n.max_count) {
            // Stopping before the child is tried matters for partial input: a child at the end
            // would ask for more although enough matches may already be there.
            if (cur >= size) {
                if (debug()) ovra_plat_log_printf("%sREPEAT: at end of input, count=%d\n", indent().c_str(), count);
                break;
            }
            const result r = match(n.child, cur);
            if (debug()) {
                ovra_plat_log_printf("%sREPEAT iter %d: %s at %zu->%zu, nodes=%zu\n", indent().c_str(), count,
                        common_peg_parse_status_name(r.status), static_cast<size_t>(r.start),
                        static_cast<size_t>(r.end), r.nodes.size());
                ovra_plat_log_printf("%sREPEAT CHILD: %s\n", indent().c_str(), a_.dump(n.child).c_str());
            }
            if (r.status == COMMON_PEG_PARSE_SUCCESS) {
                // A child that consumes nothing would match at the same place again and, with no
                // maximum, loop forever.
                if (r.end == cur) {
                    if (debug()) ovra_plat_log_printf("%s  REPEAT: empty match, stopping\n", indent().c_str());
                    break;
                }
                append(out, r);
                cur = r.end;
                count++;
            } else if (r.status == COMMON_PEG_PARSE_NEED_MORE_INPUT) {
                append(out, r);
                out.status = COMMON_PEG_PARSE_NEED_MORE_INPUT;
                out.end = r.end;
                if (debug()) {
                    ovra_plat_log_printf("%sREPEAT -> NEED_MORE (count=%d, nodes=%zu)\n", outer().c_str(), count,
                            out.nodes.size());
                }
                return out;
            } else {
                if (debug()) ovra_plat_log_printf("%sREPEAT: child failed, stopping\n", indent().c_str());
                break;
            }
        }
        // Too few matches are undecided only if the partial input ran out; if the child refused
        // text that is there, the repetition fails.
        if (n.min_count > 0 && count < n.min_count) {
            const bool more = cur >= size && partial;
            if (debug()) {
                ovra_plat_log_printf("%sREPEAT -> %s (not enough matches: %d < %d)\n", outer().c_str(),
                        more ? "NEED_MORE" : "FAIL", count, n.min_count);
            }
            return make(more ? COMMON_PEG_PARSE_NEED_MORE_INPUT : COMMON_PEG_PARSE_FAIL, pos, cur);
        }
        out.end = cur;
        if (debug()) ovra_plat_log_printf("%sREPEAT -> SUCCESS (count=%d, nodes=%zu)\n", outer().c_str(), count, out.nodes.size());
        return out;
    }

    // Counts code points, not bytes, against the limits. Reaching the end or malformed bytes after
    // enough characters is a success up to that point.
    result char_repeat(const common_peg_node& n, size_t pos) {
        const size_t size = ctx_.input.size();
        const bool partial = (ctx_.flags & COMMON_PEG_PARSE_PARTIAL) != 0;
        int32_t count = 0;
        size_t cur = pos;
        while (n.max_count == -1 || count < n.max_count) {
            const common_peg_utf8_result u = common_peg_decode_utf8(ctx_.input, cur);
            if (u.status == 1) {
                // The character at `cur` is not complete yet. It matters only while the minimum
                // has not been reached; otherwise the run ends before it.
                if (count < n.min_count) {
                    return partial ? make(COMMON_PEG_PARSE_NEED_MORE_INPUT, pos, cur) : make(COMMON_PEG_PARSE_FAIL, pos, pos);
                }
                return make(COMMON_PEG_PARSE_SUCCESS, pos, cur);
            }
            if (u.status == 2) {
                return count < n.min_count ? make(COMMON_PEG_PARSE_FAIL, pos, pos) : make(COMMON_PEG_PARSE_SUCCESS, pos, cur);
            }
            bool in = false;
            for (const common_peg_char_range& r : n.ranges) {
                if (r.first <= u.code_point && u.code_point <= r.last) {
                    in = true;
                    break;
                }
            }
            // Stops at the first character outside the class. For `[^a-z]` and 'b', `in` and
            // `negated` are both true, so the run ends.
            if (in == n.negated) break;
            spend(1);
            count++;
            cur += u.length;
        }
        if (count < n.min_count) {
            return cur >= size && partial ? make(COMMON_PEG_PARSE_NEED_MORE_INPUT, pos, cur)
                                          : make(COMMON_PEG_PARSE_FAIL, pos, cur);
        }
        return make(COMMON_PEG_PARSE_SUCCESS, pos, cur);
    }

    // The body of a quoted string. Raw control characters and line feeds belong to it, as models write
    // them into tool arguments; only malformed UTF-8 and unknown escapes end it.
    result string_body(const common_peg_node& n, size_t pos) {
        const std::string& in = ctx_.input;
        const size_t size = in.size();
        const bool partial = (ctx_.flags & COMMON_PEG_PARSE_PARTIAL) != 0;
        // The text stopped inside the string. Callers pass the start of the unfinished character
        // or escape, so the partial span does not include half of it.
        auto cut = [&](size_t at) {
            return partial ? make(COMMON_PEG_PARSE_NEED_MORE_INPUT, pos, at) : make(COMMON_PEG_PARSE_FAIL, pos, pos);
        };
        size_t cur = pos;
        while (true) {
            spend(1);
            if (cur >= size) return cut(cur);
            const char c = in[cur];
            // The closing quote is not consumed; the node after this one has to match it.
            if (c == n.quote) return make(COMMON_PEG_PARSE_SUCCESS, pos, cur);
            if (c == '\\') {
                // For the partial input `ab\` the span ends at 2, before the backslash, as its
                // meaning is still open.
                if (cur + 1 >= size) return cut(cur);
                const char e = in[cur + 1];
                if (e == n.quote || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
                    cur += 2;
                    continue;
                }
                if (e != 'u') return make(COMMON_PEG_PARSE_FAIL, pos, pos);
                for (size_t k = 0; k < 4; k++) {
                    if (cur + 2 + k >= size) return cut(cur);
                    if (!is_hex(in[cur + 2 + k])) return make(COMMON_PEG_PARSE_FAIL, pos, pos);
                }
                // Six bytes: the backslash, the `u` and four hex digits.
                cur += 6;
                continue;
            }
            const common_peg_utf8_result u = common_peg_decode_utf8(in, cur);
            if (u.status == 1) return cut(cur);
            if (u.status == 2) return make(COMMON_PEG_PARSE_FAIL, pos, pos);
            cur += u.length;
        }
    }

    // Takes text up to the first delimiter, without consuming it. If no delimiter comes, complete
    // input succeeds with all the text, and partial input needs more.
    result until_plain(const common_peg_node& n, size_t pos) {
        const size_t size = ctx_.input.size();
        const bool partial = (ctx_.flags & COMMON_PEG_PARSE_PARTIAL) != 0;
        result out = make(COMMON_PEG_PARSE_SUCCESS, pos, pos);
        size_t cur = pos;
        while (cur < size) {
            spend(1);
            const common_peg_next_symbol s = n.trie.next_symbol(ctx_.input, ctx_.token_alignment, cur);
            // The last character is still arriving, so the scan ends before it and does not report
            // it as malformed.
            if (s.status == 1 && partial) {
                out.status = COMMON_PEG_PARSE_NEED_MORE_INPUT;
                out.end = cur;
                return out;
            }
            if (s.status != 0) {
                // Malformed bytes are recorded and kept as content. At least one byte is skipped
                // each time, or the loop would not advance.
                const size_t len = std::max<size_t>(s.length, 1);
                out.malformed_spans.push_back({cur, len});
                cur += len;
                continue;
            }
            const int m = n.trie.match_at(ctx_.input, ctx_.token_alignment, cur);
            // Result 2 is a whole delimiter, 1 one that is cut off by the end of input. By default
            // the cut one ends the scan too, so a half delimiter is not shown as content: with
            // "</x>" and the input "hi</", the match ends at 2. With the flag set, the "</" counts
            // as content.
            if (m == 2 || (m == 1 && (ctx_.flags & COMMON_PEG_PARSE_UNTIL_PARTIAL_DELIMITER_AS_CONTENT) == 0)) {
                out.end = cur;
                return out;
            }
            cur += s.length;
        }
        out.end = cur;
        if (partial) out.status = COMMON_PEG_PARSE_NEED_MORE_INPUT;
        return out;
    }

    // Matches the content, then the branches in order at the content's end, each a delimiter with
    // an optional rest. If the content was cut before a half delimiter, the branch is what then
    // asks for more input.
    result until_through(const common_peg_node& n, size_t pos) {
        const result content = match(n.content, pos);
        if (content.status != COMMON_PEG_PARSE_SUCCESS) return content;
        const size_t c = content.end;
        for (const common_peg_until_branch& b : n.branches) {
            // Each branch starts from a new copy of the content, so nodes of a branch whose rest
            // failed do not carry over.
            result out = content;
            out.start = pos;
            const result d = match(b.delimiter, c);
            if (d.status == COMMON_PEG_PARSE_FAIL) continue;
            append(out, d);
            out.end = d.end;
            if (d.status == COMMON_PEG_PARSE_NEED_MORE_INPUT) {
                out.status = COMMON_PEG_PARSE_NEED_MORE_INPUT;
                return out;
            }
            if (b.rest != COMMON_PEG_NONE) {
                const result r = match(b.rest, d.end);
                // A delimiter alone does not settle the choice; if its rest fails, a later branch
                // may still fit.
                if (r.status == COMMON_PEG_PARSE_FAIL) continue;
                append(out, r);
                out.end = r.end;
                out.status = r.status;
            }
            return out;
        }
        // The delimiter may be absent only where the text ends. With partial input it could still
        // arrive, so the result stays open.
        if (n.optional && c == ctx_.input.size()) {
            result out = content;
            out.start = pos;
            out.end = c;
            out.status = (ctx_.flags & COMMON_PEG_PARSE_PARTIAL) != 0 ? COMMON_PEG_PARSE_NEED_MORE_INPUT
                                                                      : COMMON_PEG_PARSE_SUCCESS;
            return out;
        }
        return make(COMMON_PEG_PARSE_FAIL, pos, c);
    }

    // Matches the child and wraps its nodes in one new tree node. Rules also count their open
    // activations, which tags do not.
    result rule_or_tag(const common_peg_node& n, size_t pos) {
        result r;
        if (n.kind == COMMON_PEG_TAG) {
            if (debug()) ovra_plat_log_printf("%sTAG: %s\n", indent().c_str(), n.text.c_str());
            r = match(n.child, pos);
        } else {
            // parse_at() can be called without parse(), in which case the counters have not been
            // sized yet.
            if (ctx_.counters.size() < a_.nodes.size()) ctx_.counters.resize(a_.nodes.size(), 0);
            int32_t& counter = ctx_.counters[n.child];
            const int32_t k = counter;
            // The 65th nested activation of the same rule throws. Matches that follow one another
            // do not add up, because the count is restored after each.
            if (k >= k_max_rule_activations) {
                throw common_peg_recursion_error("input is nested more than " + std::to_string(k_max_rule_activations) +
                                                 " levels deep");
            }
            counter = k + 1;
            r = match(n.child, pos);
            ctx_.counters[n.child] = k;
        }
        if (r.status == COMMON_PEG_PARSE_FAIL) return r;
        common_peg_ast_node node;
        if (n.kind == COMMON_PEG_RULE) {
            node.rule = n.text;
        } else {
            node.tag = n.text;
        }
        node.start = r.start;
        node.end = r.end;
        const size_t size = ctx_.input.size();
        if (r.start < size) {
            // The text is not copied: it points into the context's input, so the node's text is
            // valid only as long as that string stays unchanged and in place. A node that starts
            // at the end of input keeps the default text fields.
            node.text_data = ctx_.input.data() + r.start;
            node.text_size = static_cast<size_t>(std::min<uint64_t>(r.end, size) - r.start);
        }
        // The new node takes over the child's nodes and then stands for them in the result.
        // Children are added before their parent and so have smaller ids. Nodes of attempts that
        // fail later stay in the arena, but no result refers to them.
        node.children = r.nodes;
        node.is_partial = r.status == COMMON_PEG_PARSE_NEED_MORE_INPUT;
        node.malformed_spans = r.malformed_spans;
        r.nodes = {ctx_.ast.add(std::move(node))};
        return r;
    }

    const common_peg_arena& a_;
    common_peg_parse_context& ctx_;
};

}  // namespace

const char* common_peg_parse_status_name(int32_t status) {
    switch (status) {
        case COMMON_PEG_PARSE_FAIL: return "fail";
        case COMMON_PEG_PARSE_SUCCESS: return "success";
        case COMMON_PEG_PARSE_NEED_MORE_INPUT: return "need_more_input";
        default: return "unknown";
    }
}

// Shows up to `n` bytes for the log with line breaks and tabs escaped, and adds "..." if more
// follows. It counts bytes, so a multi-byte character can be cut at the end.
std::string common_peg_input_preview(const common_peg_parse_context& ctx, size_t offset, size_t n) {
    if (offset >= ctx.input.size()) return "<EOF>";
    const size_t len = std::min(n, ctx.input.size() - offset);
    std::string out;
    for (size_t i = 0; i < len; i++) {
        const char c = ctx.input[offset + i];
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    if (offset + n < ctx.input.size()) out += "...";
    return out;
}

// The id equals the index in `nodes`, so nodes must not be removed or reordered while ids are in
// use.
uint64_t common_peg_ast_arena::add(common_peg_ast_node node) {
    node.id = static_cast<int64_t>(nodes.size());
    nodes.push_back(std::move(node));
    return nodes.size() - 1;
}

// Visits parents before children, from left to right, with its own stack instead of recursion. The
// visitor must not add nodes to this arena: `n` refers into the vector and is used again after the
// call.
void common_peg_ast_arena::visit(const common_peg_parse_result& result,
                                 const std::function<void(const common_peg_ast_node&)>& visitor) const {
    for (uint64_t top : result.nodes) {
        std::vector<uint64_t> todo = {top};
        while (!todo.empty()) {
            const uint64_t id = todo.back();
            todo.pop_back();
            if (id == COMMON_PEG_NONE) continue;
            const common_peg_ast_node& n = nodes.at(id);
            visitor(n);
            // Pushed in reverse, so that the leftmost child is taken off the stack first.
            for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) todo.push_back(*it);
        }
    }
}

// Parses from the root node, which must be set. The tree is added to the context, and the result
// holds the ids of its topmost nodes.
common_peg_parse_result common_peg_arena::parse(common_peg_parse_context& ctx, size_t start) const {
    if (root == COMMON_PEG_NONE) throw std::runtime_error("No root parser set");
    ctx.counters.resize(nodes.size(), 0);
    return parse_at(root, ctx, start);
}

// Parses from any node, so a single rule can be matched without a root.
common_peg_parse_result common_peg_arena::parse_at(uint64_t id, common_peg_parse_context& ctx, size_t pos) const {
    matcher m(*this, ctx);
    return m.match(id, pos);
}
