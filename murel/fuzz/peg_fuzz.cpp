// Fuzzes the PEG matcher with the JSON and Python value parsers and a parser
// of tagged, delimited text, over complete and partial input: every input
// must end in a result or the nesting error, and every tree node must lie
// inside the input.
#include "peg-parser.h"
#include "peg_fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

std::vector<common_peg_arena> make_arenas() {
    std::vector<common_peg_arena> out;
    out.push_back(build_peg_parser([](common_peg_parser_builder& b) { return b.json() + b.end(); }));
    out.push_back(build_peg_parser([](common_peg_parser_builder& b) { return b.python_value() + b.end(); }));
    out.push_back(build_peg_parser([](common_peg_parser_builder& b) {
        const common_peg_parser call = b.rule("call", b.marker() << b.tag("args", b.json()) << "</call>");
        const common_peg_parser text = b.tag("text", b.until_one_of({"<call>", "[call]"}));
        const common_peg_parser thought =
            b.tag("thought", b.through(b.literal("<think>"), {{b.literal("</think>").id}}, true));
        return b.optional(thought) + text + b.zero_or_more(call) + b.rest();
    }));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<common_peg_arena> arenas = make_arenas();
    const std::string input(reinterpret_cast<const char*>(data), size);
    peg_fuzz_check(arenas, input,
                   {int32_t(0), int32_t(COMMON_PEG_PARSE_PARTIAL),
                    int32_t(COMMON_PEG_PARSE_PARTIAL | COMMON_PEG_PARSE_UNTIL_PARTIAL_DELIMITER_AS_CONTENT)});
    return 0;
}
