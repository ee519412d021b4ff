#include "peg-trie.h"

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
    nodes[state].children[symbol] = id;
    if (symbol.kind == 1) token_ids.insert(static_cast<int32_t>(symbol.value));
    return id;
}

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
    uint64_t state = 0;
    for (const common_peg_symbol& s : symbols) state = nodes[state].children.at(s);
    return nodes[state].pattern_id;
}
