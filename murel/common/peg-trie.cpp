/*
 * Stores strings as paths of symbols in a trie and finds them again, either at one offset of a
 * text or symbol by symbol in a stream. Inserting makes nodes by index from root 0 and marks the
 * end of a path with a pattern id. next_symbol turns input into the same kind of symbols, trying a
 * known special token before a code point, and match_at walks them. The matcher takes over a
 * finished trie and works out its failure links and outputs once, so that trie must not change
 * afterwards.
 */
#include "peg-trie.h"

#include <deque>

namespace {

// Code point and byte length of the sequence at i, or length 0 when it is
// incomplete or malformed.
std::pair<uint32_t, size_t> decode_utf8_at(const std::string& s, size_t i) {
    const uint8_t lead = static_cast<uint8_t>(s[i]);
    size_t n;
    uint32_t cp;
    if (lead < 0x80) return {lead, 1};
    if (lead >= 0xC0 && lead <= 0xDF) {
        n = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
        n = 4;
        cp = lead & 0x07;
    } else {
        return {0, 0};
    }
    if (i + n > s.size()) return {0, 0};
    for (size_t k = 1; k < n; k++) {
        const uint8_t b = static_cast<uint8_t>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {0, 0};
        // Each continuation byte adds its low six bits: 0xC3 0xA9 starts as 3 and becomes 3 * 64 +
        // 41 = 233, U+00E9.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, n};
}

}  // namespace

uint64_t common_peg_trie::child(uint64_t state, const common_peg_symbol& symbol) {
    auto it = nodes[state].children.find(symbol);
    if (it != nodes[state].children.end()) return it->second;
    const uint64_t id = nodes.size();
    nodes.emplace_back();
    // Indexed afresh because emplace_back may have moved the nodes; a reference taken before it
    // could dangle.
    nodes[state].children[symbol] = id;
    // next_symbol accepts only token ids found in this set, so a token edge missing from it could
    // not be followed.
    if (symbol.kind == 1) token_ids.insert(static_cast<int32_t>(symbol.value));
    return id;
}

// The first id given to a node stays. A returned id other than the one passed in tells the caller
// that the string was already there.
int32_t common_peg_trie::set_pattern(uint64_t state, int32_t id) {
    if (nodes[state].pattern_id >= 0) return nodes[state].pattern_id;
    nodes[state].pattern_id = id;
    return id;
}

void common_peg_trie::insert(const std::vector<common_peg_symbol>& symbols) {
    uint64_t state = 0;
    for (const common_peg_symbol& s : symbols) state = child(state, s);
    if (nodes[state].pattern_id < 0) nodes[state].pattern_id = next_pattern++;
}

int32_t common_peg_trie::insert(const std::string& text) {
    std::vector<common_peg_symbol> symbols;
    for (size_t i = 0; i < text.size();) {
        const auto cp = decode_utf8_at(text, i);
        if (cp.second == 0) break;
        symbols.push_back({0, cp.first});
        i += cp.second;
    }
    insert(symbols);
    // The symbol overload returns nothing, so the path is walked again for its id; at() finds each
    // edge because that call has just made it.
    uint64_t state = 0;
    for (const common_peg_symbol& s : symbols) state = nodes[state].children.at(s);
    return nodes[state].pattern_id;
}

common_peg_utf8_result common_peg_decode_utf8(const std::string& text, size_t offset) {
    if (offset >= text.size()) return {0, 0, 1};
    const uint8_t lead = static_cast<uint8_t>(text[offset]);
    if (lead < 0x80) return {lead, 1, 0};
    size_t n;
    uint32_t cp;
    if (lead >= 0xC0 && lead <= 0xDF) {
        n = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
        n = 4;
        cp = lead & 0x07;
    } else {
        return {0, 1, 2};
    }
    for (size_t k = 1; k < n; k++) {
        if (offset + k >= text.size()) return {0, k, 1};
        const uint8_t b = static_cast<uint8_t>(text[offset + k]);
        // The byte that broke the sequence is not counted, so it can begin the next character:
        // 0xE2 0x41 gives length 1, and the A is read next.
        if ((b & 0xC0) != 0x80) return {0, k, 2};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, n, 0};
}

common_peg_next_symbol common_peg_trie::next_symbol(const std::string& input, const std::vector<int32_t>& alignment,
                                                    size_t offset) const {
    if (!token_ids.empty() && offset < alignment.size() && alignment[offset] != -1 &&
        token_ids.count(alignment[offset]) > 0) {
        size_t end = offset + 1;
        while (end < alignment.size() && alignment[end] == -1) end++;
        return {0, {1, static_cast<uint32_t>(alignment[offset])}, end - offset};
    }
    const common_peg_utf8_result r = common_peg_decode_utf8(input, offset);
    return {r.status, {0, r.code_point}, r.length};
}

int common_peg_trie::match_at(const std::string& input, const std::vector<int32_t>& alignment, size_t offset) const {
    uint64_t state = 0;
    size_t pos = offset;
    while (pos < input.size()) {
        const common_peg_next_symbol s = next_symbol(input, alignment, pos);
        if (s.status != 0) break;
        auto it = nodes[state].children.find(s.symbol);
        if (it == nodes[state].children.end()) return 0;
        state = it->second;
        pos += s.length;
        // The shortest stored string decides: with "ab" and "abc" stored, the input "abc" returns
        // here after "ab".
        if (nodes[state].pattern_id >= 0) return 2;
    }
    return state != 0 ? 1 : 0;
}

common_peg_matcher::common_peg_matcher(common_peg_trie t) : trie(std::move(t)) {
    fail.assign(trie.nodes.size(), 0);
    out.assign(trie.nodes.size(), -1);
    std::deque<uint64_t> queue = {0};
    while (!queue.empty()) {
        const uint64_t e = queue.front();
        queue.pop_front();
        order.push_back(e);
        for (const auto& edge : trie.nodes[e].children) {
            const uint64_t c = edge.second;
            alphabet.insert(edge.first);
            if (e != 0) {
                // The parent's link is already final, since nodes are taken breadth first and
                // links lead to shallower nodes. With "ab" and "bc" stored, node "ab" links to
                // node "b".
                uint64_t l = fail[e];
                while (l != 0 && trie.nodes[l].children.count(edge.first) == 0) l = fail[l];
                auto it = trie.nodes[l].children.find(edge.first);
                fail[c] = it != trie.nodes[l].children.end() && it->second != c ? it->second : 0;
            }
            queue.push_back(c);
        }
    }
    for (uint64_t d : order) {
        if (trie.nodes[d].pattern_id >= 0) {
            out[d] = trie.nodes[d].pattern_id;
        } else {
            // A node that ends no string inherits from its link, which comes earlier in the order.
            // With "abc" and "b" stored, node "ab" reports "b".
            out[d] = d == 0 ? -1 : out[fail[d]];
        }
    }
}

// Falls back to shorter suffixes until one has an edge for the symbol, else ends at the root. With
// "ab" and "bc" stored, c in node "ab" goes by way of "b" to "bc".
uint64_t common_peg_matcher::advance(uint64_t state, const common_peg_symbol& symbol) const {
    while (state != 0 && trie.nodes[state].children.count(symbol) == 0) state = fail[state];
    auto it = trie.nodes[state].children.find(symbol);
    return it == trie.nodes[state].children.end() ? 0 : it->second;
}
