// n-gram caches: for every n-gram of 1 to 4 tokens seen, which token
// followed it how often; update, merge, draft, and their file.
#pragma once

#include "murel.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

constexpr int32_t COMMON_NGRAM_MAX = 4;

struct common_ngram {
    murel_token tokens[COMMON_NGRAM_MAX];

    common_ngram() {
        for (murel_token& t : tokens) t = -1;
    }
    // The n tokens from `input` (n <= 4), the other slots -1.
    common_ngram(const murel_token* input, int32_t n) : common_ngram() {
        for (int32_t i = 0; i < n && i < COMMON_NGRAM_MAX; ++i) tokens[i] = input[i];
    }
    bool operator==(const common_ngram& o) const {
        for (int32_t i = 0; i < COMMON_NGRAM_MAX; ++i) {
            if (tokens[i] != o.tokens[i]) return false;
        }
        return true;
    }
};

struct common_ngram_hash_function {
    size_t operator()(const common_ngram& ngram) const {
        uint64_t h = 0;
        for (murel_token t : ngram.tokens) h ^= uint64_t(int64_t(t)) * 0x9E3779B97F4A7C15ull;
        return size_t(h);
    }
};

using common_ngram_cache_part = std::unordered_map<murel_token, int32_t>;
using common_ngram_cache = std::unordered_map<common_ngram, common_ngram_cache_part, common_ngram_hash_function>;

// Counts the n-grams of sizes ngram_min..ngram_max that end before each of the last nnew tokens.
void common_ngram_cache_update(common_ngram_cache& cache, int32_t ngram_min, int32_t ngram_max,
                               const std::vector<murel_token>& tokens, int32_t nnew, bool print_progress);

// `draft` holds exactly one token on entry; up to n_draft tokens are appended.
void common_ngram_cache_draft(const std::vector<murel_token>& tokens, std::vector<murel_token>& draft, int32_t n_draft,
                              int32_t ngram_min, int32_t ngram_max, const common_ngram_cache& nc_context,
                              const common_ngram_cache& nc_dynamic, const common_ngram_cache& nc_static);

// False (with a logged reason) when the file could not be written.
bool common_ngram_cache_save(const common_ngram_cache& cache, const std::string& filename);
// Throws std::ios_base::failure ("Unable to open file ...") when the file cannot be
// opened and std::runtime_error when it is malformed.
common_ngram_cache common_ngram_cache_load(const std::string& filename);
// Same, over bytes in memory.
common_ngram_cache common_ngram_cache_parse(const uint8_t* data, size_t size, const std::string& name);

void common_ngram_cache_merge(common_ngram_cache& target, const common_ngram_cache& added);
