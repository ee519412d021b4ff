// A trie over symbols (code points and special-token ids): the shared store
// of delimiter sets and of the member names an object rule must avoid.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct common_peg_symbol {
    uint8_t kind = 0;  // 0 a Unicode code point, 1 a special token id
    uint32_t value = 0;

    bool operator<(const common_peg_symbol& o) const { return kind != o.kind ? kind < o.kind : value < o.value; }
    bool operator==(const common_peg_symbol& o) const { return kind == o.kind && value == o.value; }
};

class common_peg_trie {
public:
    struct node {
        std::map<common_peg_symbol, uint64_t> children;  // child node indices, ordered by symbol
        int32_t pattern_id = -1;                         // id of the string ending here, or -1
    };

    common_peg_trie() : nodes(1) {}

    // The child of state for symbol, created when missing.
    uint64_t child(uint64_t state, const common_peg_symbol& symbol);
    // A string ending at an existing end keeps its id; a new one takes next_pattern.
    void insert(const std::vector<common_peg_symbol>& symbols);
    // UTF-8 read as code points, stopping at the first incomplete or malformed
    // sequence; returns the end node's id.
    int32_t insert(const std::string& text);
    int32_t set_pattern(uint64_t state, int32_t id);

    std::vector<node> nodes;  // 0 is the root
    std::set<int32_t> token_ids;
    int32_t next_pattern = 0;
};
