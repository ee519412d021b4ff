// Fuzz target: arbitrary bytes as an n-gram cache file. A refusal must be a
// std::runtime_error; a cache that loads is saved, loaded again (it must come
// back equal), merged into itself and drafted from as all three caches.
#include "ngram-cache.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

static void log_nothing(ovra_log_level, const char*, void*) {}

static std::string scratch;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    murel_log_set(log_nothing, nullptr);
    const char* tmp = std::getenv("TMPDIR");
    scratch = std::string(tmp && *tmp ? tmp : "/tmp") + "/ngram_cache_fuzz." + std::to_string(getpid());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    common_ngram_cache cache;
    try {
        cache = common_ngram_cache_parse(data, size, "input");
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (!common_ngram_cache_save(cache, scratch)) abort();
    const common_ngram_cache again = common_ngram_cache_load(scratch);
    std::remove(scratch.c_str());
    if (again != cache) abort();
    common_ngram_cache merged = cache;
    common_ngram_cache_merge(merged, again);

    // The first n-gram of the file (or a few bytes) as the text to draft after.
    std::vector<murel_token> tokens;
    for (size_t i = 0; i + 4 <= size && tokens.size() < 4; i += 4) {
        murel_token t;
        std::memcpy(&t, data + i, 4);
        if (t >= 0) tokens.push_back(t);
    }
    if (tokens.empty()) return 0;
    std::vector<murel_token> draft = {tokens.back()};
    common_ngram_cache_draft(tokens, draft, 8, 1, 4, cache, merged, cache);
    if (draft.size() > 9) abort();
    return 0;
}
