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

// One decoded code point: status 0 ok, 1 incomplete (also at or past the end),
// 2 invalid; length is the bytes consumed or examined.
struct common_peg_utf8_result {
    uint32_t code_point;
    size_t length;
    int status;
};
common_peg_utf8_result common_peg_decode_utf8(const std::string& text, size_t offset);

struct common_peg_next_symbol {
    int status;  // as common_peg_utf8_result
    common_peg_symbol symbol;
    size_t length;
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

    // The symbol at offset: a special token the trie knows that the alignment
    // (one token id or -1 per input byte) starts there, else one code point.
    common_peg_next_symbol next_symbol(const std::string& input, const std::vector<int32_t>& alignment,
                                       size_t offset) const;
    // 2: a stored string starts at offset; 1: the input ends inside one; 0: neither.
    int match_at(const std::string& input, const std::vector<int32_t>& alignment, size_t offset) const;

    std::vector<node> nodes;  // 0 is the root
    std::set<int32_t> token_ids;
    int32_t next_pattern = 0;
};

// Aho-Corasick automaton over a trie, for scanning a stream symbol by symbol.
class common_peg_matcher {
public:
    explicit common_peg_matcher(common_peg_trie t);
    uint64_t advance(uint64_t state, const common_peg_symbol& symbol) const;

    common_peg_trie trie;
    std::vector<uint64_t> fail;   // failure link per node, 0 the root
    std::vector<uint64_t> order;  // nodes in breadth-first order
    std::vector<int32_t> out;     // pattern recognised in each node, or -1
    std::set<common_peg_symbol> alphabet;
};
