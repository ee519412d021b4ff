// Builds small precompiled character maps for tests and fuzz seeds: each trie
// node with children or a value gets a 256-unit block of its own, so child
// slots never collide and the layout stays easy to corrupt on purpose.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace charsmap_builder {

// Map bytes for the given entries (input bytes to replacement bytes).
inline std::vector<uint8_t> build(const std::map<std::string, std::string>& entries) {
    struct node {
        std::map<uint8_t, size_t> children;
        bool leaf = false;
        uint32_t value = 0;
    };
    std::vector<node> nodes(1);
    std::string strings;
    for (const auto& e : entries) {
        size_t at = 0;
        for (unsigned char c : e.first) {
            auto it = nodes[at].children.find(c);
            if (it == nodes[at].children.end()) {
                nodes.emplace_back();
                it = nodes[at].children.emplace(c, nodes.size() - 1).first;
            }
            at = it->second;
        }
        nodes[at].leaf = true;
        nodes[at].value = static_cast<uint32_t>(strings.size());
        strings += e.second;
        strings += '\0';
    }

    std::vector<uint32_t> units(256, 0);
    // Places the children of node n, whose own unit sits at pos with label.
    struct frame {
        size_t n;
        size_t pos;
        uint8_t label;
    };
    std::vector<frame> todo{{0, 0, 0}};
    while (!todo.empty()) {
        const frame f = todo.back();
        todo.pop_back();
        const node& nd = nodes[f.n];
        const size_t base = units.size();
        units.resize(base + 256, 0);
        const uint32_t offset = static_cast<uint32_t>(base ^ f.pos);
        units[f.pos] = f.label | (nd.leaf ? 1u << 8 : 0u) | (offset << 10);
        if (nd.leaf) units[base] = (1u << 31) | nd.value;
        for (const auto& c : nd.children) todo.push_back({c.second, base ^ c.first, c.first});
    }

    std::vector<uint8_t> out(4 + units.size() * 4);
    const uint32_t blob = static_cast<uint32_t>(units.size() * 4);
    memcpy(out.data(), &blob, 4);
    memcpy(out.data() + 4, units.data(), units.size() * 4);
    out.insert(out.end(), strings.begin(), strings.end());
    if (strings.empty()) out.push_back(0);  // the string area is never empty
    return out;
}

}  // namespace charsmap_builder
