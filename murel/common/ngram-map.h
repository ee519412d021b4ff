// The key map of one sequence: where each n-token key of the history occurred,
// how often it was found, and (with values) which m-token continuations
// followed it, so that the continuation of the latest earlier occurrence can be
// proposed, its length adapted to how much of the last proposal was accepted.
#pragma once

#include "murel.h"

#include <cstdint>
#include <vector>

struct common_ngram_map_value {
    uint64_t value_idx = 0;    // history position of the value's tokens; 0: free slot
    uint16_t value_occur = 0;  // occurrences of this value
    uint16_t value_num = 0;    // how many tokens to draft from it
};

struct common_ngram_map_key {
    uint64_t key_idx = 0;   // history position where the key starts
    uint64_t stat_idx = 0;  // position up to which value statistics were gathered
    uint16_t key_num = 0;   // how often the key was found
    common_ngram_map_value values[4];
};

struct common_ngram_map {
    static constexpr size_t k_key_map_size = size_t(1) << 18;
    static constexpr uint16_t k_count_max = 16380;  // counters saturate here

    uint16_t size_key;    // n
    uint16_t size_value;  // m: the longest draft
    bool key_only;
    std::vector<common_ngram_map_key> keys;
    uint16_t min_hits;  // hits a key needs before a draft with values
    bool show_key_map_stats = false;
    uint64_t size_last_begin = 0;
    bool last_draft_created = false;
    uint64_t last_draft_key_idx = 0;
    uint16_t last_draft_value_idx = 0;
    uint64_t idx_last_check = 0;
    std::vector<uint32_t> key_map;  // slot -> history position of a key; 0: empty
    uint32_t key_map_last_idx = 0;  // positions up to here have been offered to key_map

    common_ngram_map(uint16_t size_key, uint16_t size_value, bool key_only, uint16_t min_hits)
        : size_key(size_key), size_value(size_value), key_only(key_only), min_hits(min_hits),
          key_map(k_key_map_size, 0) {}
};

// The key map's slot of the n tokens at `t`.
size_t common_ngram_map_slot(const murel_token* t, uint16_t n);

// Drops what a history shorter than the one drafted from last may have invalidated.
void common_ngram_map_begin(common_ngram_map& map, const std::vector<murel_token>& prompt);

// Appends to `draft` the tokens that followed the latest indexed occurrence of
// the history's last n - 1 tokens and `sampled`. A history of 2^32 - 1 tokens or
// more, or one shorter than at the last call without a begin in between, ends
// the program.
void common_ngram_map_draft(common_ngram_map& map, const std::vector<murel_token>& history, murel_token sampled,
                            std::vector<murel_token>& draft);

// The next draft from the value of the last draft holds at most n_accepted tokens.
void common_ngram_map_send_accepted(common_ngram_map& map, uint16_t n_accepted);
