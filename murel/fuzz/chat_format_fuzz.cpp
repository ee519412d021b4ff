// Fuzzes the reply parsers of the chat format handlers with model outputs,
// complete and partial: every output must end in a result or the nesting
// error, and every tagged piece must lie inside the output.
#include "chat-handlers.h"
#include "peg_fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

const char* const TOOLS = R"([
    {"type":"function","function":{"name":"get_weather","parameters":{"type":"object",
        "properties":{"city":{"type":"string"},"days":{"type":"integer"},"opts":{"type":"object"},
        "q":{"type":["string","number","null"]}},"required":["city"]}}},
    {"type":"function","function":{"name":"free"}}
])";

std::vector<common_peg_arena> make_parsers() {
    std::vector<common_peg_arena> out;
    const common_chat_template tmpl("{% for m in messages %}{{ m.content }}{% endfor %}", "", "");
    for (int32_t choice : {CHAT_TOOL_CHOICE_AUTO, CHAT_TOOL_CHOICE_REQUIRED}) {
        for (bool parallel : {false, true}) {
            chat_template_params in;
            in.messages = common_json::parse(R"([{"role":"user","content":"hi"}])");
            in.tools = common_json::parse(TOOLS);
            in.tool_filter.tool_choice = choice;
            in.parallel_tool_calls = parallel;
            in.reasoning_format = parallel ? COMMON_REASONING_FORMAT_AUTO : COMMON_REASONING_FORMAT_NONE;
            out.push_back(common_chat_params_init_gpt_oss(tmpl, in).parser);
            out.push_back(common_chat_params_init_gemma4(tmpl, in).parser);
            out.push_back(common_chat_params_init_harmony_xml(tmpl, in).parser);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<common_peg_arena> parsers = make_parsers();
    const std::string input(reinterpret_cast<const char*>(data), size);
    peg_fuzz_check(parsers, input, {int32_t(0), int32_t(COMMON_PEG_PARSE_PARTIAL)});
    return 0;
}
