// Fuzzes template text through the Jinja lexer and parser: every input must
// end in a syntax tree or a refusal, never in a crash or a hang.
#include "jinja/jinja-runtime.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const jinja::lexer lx;
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        jinja::lexer_result lexed = jinja::jinja_lexer_tokenize(lx, text);
        for (const auto& t : lexed.tokens)
            if (t.pos > lexed.source.size()) __builtin_trap();
        jinja::program prog = jinja::jinja_parse_program(lexed);
        (void)prog;
    } catch (const std::exception&) {
    }
    return 0;
}
