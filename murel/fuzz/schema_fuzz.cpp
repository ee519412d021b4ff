// Fuzzes JSON text through the common JSON value (parse, copy, compare,
// print) and, when it parses, as a JSON schema through the grammar converter
// and the grammar engine: every input must end in a result or a refusal,
// never in a crash or a hang.
#include "common-json.h"
#include "json-schema-to-grammar.h"
#include "murel-grammar.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

void log_silent(ovra_log_level, const char*, void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (murel_log_set(log_silent, nullptr), true);
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    common_json j;
    try {
        j = common_json::parse(text);
    } catch (const common_json_error&) {
        return 0;
    }
    const common_json copy = j;
    if (copy != j && j == j) __builtin_trap();  // NaN aside, a copy equals its source
    try {
        if (common_json::parse(j.dump()) != j && j == j) __builtin_trap();
    } catch (const common_json_error&) {
    }
    j.dump_replace_invalid(1);

    std::string grammar;
    try {
        grammar = json_schema_to_grammar_entry(j);
    } catch (const std::exception&) {
        return 0;
    }
    murel_grammar* g = murel_grammar_init_impl(nullptr, nullptr, grammar.c_str(), "root", false, nullptr, 0, nullptr, 0);
    if (g) {
        try {
            murel_grammar_accept_token(*g, 0, "{");
        } catch (const std::runtime_error&) {
        }
        murel_grammar_free(g);
    }
    return 0;
}
