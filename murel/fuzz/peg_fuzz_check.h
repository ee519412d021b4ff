// The check the PEG fuzz targets share: every arena parses the input under
// each flag set, and must end in a result or the nesting error with the
// match and every tree node inside the input; anything else traps.
#pragma once

#include "peg-parser.h"

#include <initializer_list>
#include <string>
#include <vector>

inline void peg_fuzz_check(const std::vector<common_peg_arena>& arenas, const std::string& input,
                           std::initializer_list<int32_t> flag_sets) {
    for (const common_peg_arena& a : arenas) {
        for (int32_t flags : flag_sets) {
            common_peg_parse_context ctx(input, flags);
            common_peg_parse_result r;
            try {
                r = a.parse(ctx);
            } catch (const common_peg_recursion_error&) {
                continue;
            }
            if (r.status == COMMON_PEG_PARSE_SUCCESS && r.end > input.size()) __builtin_trap();
            ctx.ast.visit(r, [&](const common_peg_ast_node& n) {
                if (n.start > n.end || n.text_size > input.size()) __builtin_trap();
            });
        }
    }
}
