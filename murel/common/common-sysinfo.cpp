// System and build information, the tokenizer wrappers with their
// grow-and-retry protocol, and small environment helpers.
#include "common-init.h"
#include "common-string.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "ovra-platform.h"

#ifndef COMMON_BUILD_NUMBER
// These are fallbacks for a build that does not define the macros. The number must be a plain
// integer, since it goes through std::to_string and %d; the others must be string literals.
#define COMMON_BUILD_NUMBER 1
#endif
#ifndef COMMON_BUILD_COMMIT
#define COMMON_BUILD_COMMIT "unknown"
#endif
#ifndef COMMON_BUILD_COMPILER
#define COMMON_BUILD_COMPILER "unknown"
#endif
#ifndef COMMON_BUILD_TARGET
#define COMMON_BUILD_TARGET "unknown"
#endif
#ifndef COMMON_MODEL_ENDPOINT
// common_get_model_endpoint returns this value without adding a slash, so a replacement should end
// in one.
#define COMMON_MODEL_ENDPOINT "https://models.invalid/"
#endif

std::string common_params_get_system_info(const common_params& params) {
    std::ostringstream os;
    os << "system_info: n_threads = " << params.cpuparams.n_threads;
    // The batch count is shown when it was set on its own; -1 means it follows n_threads. With 8
    // and 16 threads the line starts "system_info: n_threads = 8 (n_threads_batch = 16)".
    if (params.cpuparams_batch.n_threads != -1) {
        os << " (n_threads_batch = " << params.cpuparams_batch.n_threads << ")";
    }
    os << " / " << ovra_plat_cpu_count_online() << " | " << murel_system_info();
    return os.str();
}

const char* common_build_version_string() {
    // The string is static so that the returned pointer stays valid after the call. With the
    // fallback macros it reads "b1-unknown".
    static const std::string version = "b" + std::to_string(COMMON_BUILD_NUMBER) + "-" + COMMON_BUILD_COMMIT;
    return version.c_str();
}

void common_print_build_info(const char* version, FILE* out) {
    const std::string text = string_format("version: %s (build %d, commit %s)\nbuilt with %s for %s\n", version,
                                           COMMON_BUILD_NUMBER, COMMON_BUILD_COMMIT, COMMON_BUILD_COMPILER,
                                           COMMON_BUILD_TARGET);
    // Standard error through the waiting writer, which a full non-blocking pipe does not make drop the lines.
    if (out == stderr) {
        ovra_plat_log_write(text.data(), text.size());
    } else {
        fputs(text.c_str(), out);
    }
}

std::vector<murel_token> common_tokenize(const murel_vocab* vocab, const std::string& text, bool add_special,
                                         bool parse_special) {
    // The first guess allows one token per byte plus two for special tokens: "hello" with
    // add_special gets room for 7.
    int32_t n_tokens = int32_t(text.size()) + 2 * int32_t(add_special);
    std::vector<murel_token> result(size_t(std::max(n_tokens, 0)));
    n_tokens = murel_tokenize(vocab, text.data(), int32_t(text.size()), result.data(), int32_t(result.size()),
                              add_special, parse_special);
    // This test must come before the negation below, because -INT32_MIN does not fit in an
    // int32_t.
    if (n_tokens == INT32_MIN) {
        throw std::runtime_error("Tokenization failed: input text too large, tokenization result exceeds int32_t limit");
    }
    // A negative result is the needed count with its sign flipped: -12 means the buffer must hold
    // 12 tokens. The second call has to return exactly that count.
    if (n_tokens < 0) {
        result.resize(size_t(-n_tokens));
        const int32_t check = murel_tokenize(vocab, text.data(), int32_t(text.size()), result.data(),
                                             int32_t(result.size()), add_special, parse_special);
        OVRA_ASSERT(check == -n_tokens);
    } else {
        result.resize(size_t(n_tokens));
    }
    return result;
}

std::string common_token_to_piece(const murel_vocab* vocab, murel_token token, bool special) {
    // The first try has room for 15 bytes; a longer piece takes a second call.
    std::string piece(15, '\0');
    const int32_t n_chars = murel_token_to_piece(vocab, token, &piece[0], int32_t(piece.size()), 0, special);
    // A negative count is the size needed, as in common_tokenize, but MUREL_TEXT_FAILED is an
    // error code and must not be taken for a size.
    if (n_chars < 0 && n_chars != MUREL_TEXT_FAILED) {
        piece.resize(size_t(-n_chars));
        const int32_t check = murel_token_to_piece(vocab, token, &piece[0], int32_t(piece.size()), 0, special);
        OVRA_ASSERT(check == -n_chars);
    } else {
        // A failed lookup renders as nothing.
        piece.resize(n_chars < 0 ? 0 : size_t(n_chars));
    }
    return piece;
}

std::string common_token_to_piece_ctx(const murel_context* ctx, murel_token token, bool special) {
    return common_token_to_piece(murel_model_get_vocab(murel_get_model(ctx)), token, special);
}

std::string common_getenv_string(const char* name) {
    // Through the layer: UTF-8 on every platform, and on Windows every
    // character the process's environment holds.
    for (;;) {
        // The first call asks only for the length; a negative answer means the variable is not
        // set.
        const int64_t n = ovra_plat_getenv(name, nullptr, 0);
        if (n < 0) return std::string();
        // One byte more than the length is reserved for the terminator and cut off again before
        // returning.
        std::string v(size_t(n) + 1, '\0');
        // Another thread may change the variable between the two calls. A differing length shows
        // that, and the measuring starts over.
        if (ovra_plat_getenv(name, &v[0], v.size()) != n) continue;  // changed meanwhile
        v.resize(size_t(n));
        return v;
    }
}

// A variable set to an empty value counts as set here, whereas common_getenv_string returns an
// empty string in both cases.
bool common_getenv_is_set(const char* name) { return ovra_plat_getenv(name, nullptr, 0) >= 0; }

std::string common_get_model_endpoint() {
    // MODEL_ENDPOINT takes precedence over HF_ENDPOINT. A variable that is set but empty is passed
    // over like an unset one.
    std::string endpoint = common_getenv_string("MODEL_ENDPOINT");
    if (endpoint.empty()) endpoint = common_getenv_string("HF_ENDPOINT");
    if (endpoint.empty()) return COMMON_MODEL_ENDPOINT;
    if (endpoint.back() != '/') endpoint += '/';
    return endpoint;
}

bool common_file_is_tty(FILE* stream) { return ovra_plat_is_terminal(stream); }

// The codes are those of common_params::optimizer. Case is ignored, and a null or unrecognised
// name gives 2, so callers must check for it.
int32_t common_optimizer_from_name(const char* name) {
    std::string n(name ? name : "");
    // The cast keeps bytes above 0x7F from reaching tolower as negative values, for which its
    // behaviour is undefined.
    for (char& c : n) c = char(tolower(static_cast<unsigned char>(c)));
    if (n == "adamw") return 0;
    if (n == "sgd") return 1;
    return 2;
}

// Estimates cores from the logical processor count, where 0 means the count is unknown. Above 4,
// two logical processors per core are assumed: 16 gives 8, while 4 stays 4.
int32_t common_cpu_fallback_cores(unsigned int hardware_threads) {
    if (hardware_threads == 0) return 4;
    if (hardware_threads > 4) return int32_t(hardware_threads / 2);
    return int32_t(hardware_threads);
}

int32_t common_cpu_get_num_physical_cores() {
    const int32_t n = ovra_plat_physical_core_count();
    // The estimate is used when the platform layer reports no positive count.
    return n > 0 ? n : common_cpu_fallback_cores(std::thread::hardware_concurrency());
}
