// The per-sequence key map of the key-map n-gram drafters.
#include "ngram-map.h"

#include "speculative-impl.h"

#include <algorithm>
#include <string>

namespace {

// Stopping at the limit keeps a counter from wrapping to 0, which would put a frequent key back
// below min_hits or make a dominant value look rare.
uint16_t saturating_inc(uint16_t v) { return v < common_ngram_map::k_count_max ? uint16_t(v + 1) : v; }

// The n tokens at history[at] equal `want` (false when they would run past the end).
bool same_at(const std::vector<murel_token>& h, uint64_t at, const murel_token* want, size_t n) {
    // The first test has to come before the subtraction, which is unsigned and would wrap for a
    // position past the end.
    if (at > h.size() || h.size() - at < n) return false;
    return std::equal(want, want + n, h.begin() + std::ptrdiff_t(at));
}

// Checks the run at b here, because same_at only bounds the run at a and reads the other one
// through a bare pointer. The two runs may overlap.
bool same_runs(const std::vector<murel_token>& h, uint64_t a, uint64_t b, size_t n) {
    if (b > h.size() || h.size() - b < n) return false;
    return same_at(h, a, h.data() + b, n);
}

// Positions not yet offered to the key map, in the order they are searched and
// indexed: what the prompt at the last begin held, then what came after it.
template <typename F>
void for_new_positions(const common_ngram_map& map, uint64_t L, F&& f) {
    // Both ranges run from the newest position down to a floor of at least 1. Position 0 is thus
    // not offered, which leaves 0 free to mean an empty slot, and the unsigned p stops before it
    // could wrap. With n 2, m 3, size_last_begin 20, key_map_last_idx 0 and 30 tokens, f gets 14
    // down to 1, then 24 down to 21.
    const uint64_t n = map.size_key, m = map.size_value;
    const uint64_t floor1 = uint64_t(map.key_map_last_idx) + 1;
    if (n + m + 1 < map.size_last_begin) {
        for (uint64_t p = map.size_last_begin - m - n - 1; p >= floor1; --p) f(p);
    }
    const uint64_t floor2 = std::max<uint64_t>(map.size_last_begin, map.key_map_last_idx) + 1;
    // Needs L of at least m + n + 1, or the start wraps to a huge position; the length test at the
    // top of common_ngram_map_draft guarantees it.
    for (uint64_t p = L - m - n - 1; p >= floor2; --p) f(p);
}

std::string value_text(const std::vector<murel_token>& h, uint64_t at, size_t m) {
    std::string out = "[";
    for (size_t j = 0; j < m && at + j < h.size(); ++j) out += (j ? ", " : "") + std::to_string(h[at + j]);
    return out + "]";
}

}  // namespace

// Maps n tokens to a slot with 32-bit arithmetic that wraps. Different keys can share a slot, so a
// position found through the map must be compared token by token. Indexing and lookup must both
// use this function, or stored positions are not found.
size_t common_ngram_map_slot(const murel_token* t, uint16_t n) {
    uint32_t h = 0;
    for (uint16_t i = 0; i < n; ++i) h = uint32_t(t[i]) + h * 2654435761u;
    return size_t(h) % common_ngram_map::k_key_map_size;
}

// Prepares the map for a new prompt of B tokens. If B lies below the length seen by the last
// draft, whatever was learned from position c on may no longer match the text and is dropped;
// otherwise the map is kept as it is. Both marks are then set to B.
void common_ngram_map_begin(common_ngram_map& map, const std::vector<murel_token>& prompt) {
    const char* fn = "common_ngram_map_begin";
    const uint64_t B = prompt.size(), n = map.size_key, m = map.size_value;
    common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, "%s: begin, idx_last_draft=%zu, new begin=%zu, #keys=%zu\n", fn,
                   size_t(map.idx_last_check), size_t(B), map.keys.size());
    uint64_t c = map.size_last_begin;
    if (B < map.size_last_begin) {
        // With n 2, m 3 and a prompt shrunk from 40 to 25 tokens, c is 20: a key kept at 19 has
        // its value end at 23, inside the new prompt. A prompt no longer than n + m gives 0 and
        // clears everything.
        c = n + m < B ? B - m - n : 0;
        common_log_msg(3, OVRA_LOG_LEVEL_INFO, "%s: shrink cleanup begin: %zu -> %zu\n", fn,
                       size_t(map.size_last_begin), size_t(c));
    }
    if (B < map.idx_last_check) {
        if (map.show_key_map_stats) {
            size_t entries = 0;
            uint32_t lo = UINT32_MAX, hi = 0;
            for (uint32_t p : map.key_map) {
                if (p == 0) continue;
                ++entries;
                lo = std::min(lo, p);
                hi = std::max(hi, p);
            }
            common_log_msg(3, OVRA_LOG_LEVEL_INFO,
                           "%s: key_map stats: entries=%zu, min_idx=%u, max_idx=%u, key_map_last_idx=%u\n", fn, entries,
                           entries ? lo : 0u, hi, map.key_map_last_idx);
        }
        size_t hashes = 0, keys_del = 0, values_del = 0;
        const size_t keys_checked = map.keys.size();
        for (uint32_t& p : map.key_map) {
            if (p != 0 && p >= c) {
                p = 0;
                ++hashes;
            }
        }
        // The next draft resumes indexing at key_map_last_idx + 1, so the positions just cleared
        // are offered again with their new tokens.
        map.key_map_last_idx = c == 0 ? 0 : uint32_t(c - 1);
        // Walks backwards so that an erase shifts only keys already checked.
        for (size_t i = map.keys.size(); i-- > 0;) {
            common_ngram_map_key& k = map.keys[i];
            if (k.key_idx >= c) {
                common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, "%s: delete key %d at index %zu (>= idx_begin_cleanup=%zu)\n",
                               fn, int(i), size_t(k.key_idx), size_t(c));
                map.keys.erase(map.keys.begin() + std::ptrdiff_t(i));
                ++keys_del;
                continue;
            }
            // In this mode the draft returns before it records value positions, so the test for
            // keys without values below would delete every one of them.
            if (map.key_only) continue;
            // Closes the gap left by a dropped value, so used slots stay together at the front.
            // Drafting fills the first empty slot and the test below looks only at slot 0. Going
            // from 3 down to 0, the values shifted in have been checked already.
            for (int v = 3; v >= 0; --v) {
                if (k.values[v].value_idx == 0 || k.values[v].value_idx < c) continue;
                for (int w = v; w < 3; ++w) k.values[w] = k.values[w + 1];
                k.values[3] = common_ngram_map_value{};
                ++values_del;
            }
            if (k.values[0].value_idx == 0) {
                common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, "%s: delete key %d at index %zu (no values left)\n", fn,
                               int(i), size_t(k.key_idx));
                map.keys.erase(map.keys.begin() + std::ptrdiff_t(i));
                ++keys_del;
            }
        }
        common_log_msg(3, OVRA_LOG_LEVEL_INFO,
                       "%s: refresh map: idx_last_draft=%zu, new begin=%zu, #keys_checked=%zu, #keys_del=%zu, "
                       "#values_del=%zu, #hashes_upd=%zu\n",
                       fn, size_t(map.idx_last_check), size_t(B), keys_checked, keys_del, values_del, hashes);
    }
    map.idx_last_check = map.size_last_begin = B;
}

// Looks for an earlier occurrence of the current key, through the slot map first and then among
// positions not yet indexed, and appends what followed it to draft. Outside key_only mode, it
// tallies up to four different continuations per key and proposes one only if it clearly
// dominates. Finding nothing leaves draft untouched.
void common_ngram_map_draft(common_ngram_map& map, const std::vector<murel_token>& history, murel_token sampled,
                            std::vector<murel_token>& draft) {
    const char* fn = "common_ngram_map_draft";
    // Cleared before any early return, so that common_ngram_map_send_accepted does not credit an
    // older draft when this call makes none.
    map.last_draft_created = false;
    map.last_draft_key_idx = 0;
    map.last_draft_value_idx = 0;
    const uint64_t L = history.size(), n = map.size_key, m = map.size_value;
    // Keeps the unsigned position arithmetic below from wrapping. With n 2 and m 3 the shortest
    // history is 7 tokens, and last is then 1, the lowest position that can be indexed.
    if (n == 0 || L < 2 * n + m) return;
    // Positions are stored as uint32_t in key_map, so the history has to stay below that limit.
    if (L >= UINT32_MAX) OVRA_ABORT("%s: cur_len exceeds UINT32_MAX: %zu", fn, size_t(L));
    // A history shorter than either mark means it was cut back without a matching
    // common_ngram_map_begin, and stored positions could point past its end.
    if (map.idx_last_check > L) {
        OVRA_ABORT("%s: map.idx_last_check > cur_len: %zu > %zu", fn, size_t(map.idx_last_check), size_t(L));
    }
    if (map.size_last_begin > L) {
        OVRA_ABORT("%s: map.size_last_begin > cur_len: %zu > %zu", fn, size_t(map.size_last_begin), size_t(L));
    }
    map.idx_last_check = L;

    const std::vector<murel_token> key = common_ngram_history_key(history, map.size_key, sampled);
    const uint64_t last = L - m - n - 1;  // the latest position whose value lies before the end
    uint64_t match_pos = 0;
    const size_t key_slot = common_ngram_map_slot(key.data(), map.size_key);
    const uint64_t p = map.key_map[key_slot];
    if (p != 0 && p < last) {
        const bool same = same_at(history, p, key.data(), n);
        common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, "%s: key hash %x -> idx_key %d: match %d\n", fn, unsigned(key_slot),
                       int(p), int(same));
        if (same) match_pos = p;
    }
    // One walk over the positions not yet indexed: the search stops at its first
    // match, the indexing goes on (a slot keeps its first writer).
    bool searching = match_pos == 0;
    for_new_positions(map, L, [&](uint64_t q) {
        if (searching && same_at(history, q, key.data(), n)) {
            match_pos = q;
            searching = false;
        }
        // The walk runs from new to old, so among the positions of one walk the latest takes an
        // empty slot. Later walks do not replace it until common_ngram_map_begin clears it.
        uint32_t& e = map.key_map[common_ngram_map_slot(history.data() + q, map.size_key)];
        if (e == 0) e = uint32_t(q);
    });
    map.key_map_last_idx = std::max(map.key_map_last_idx, uint32_t(last));
    // Returns only after the walk, so the history is indexed even when the key has no match.
    if (match_pos == 0) return;
    common_log_msg(5, OVRA_LOG_LEVEL_DEBUG,
                   "%s: cur_len = %zu, n = %d, m = %d, sz_tkns = %zu, sampled = %d, match_pos = %zu\n", fn, size_t(L),
                   int(n), int(m), size_t(L), sampled, size_t(match_pos));

    size_t ki = 0;
    while (ki < map.keys.size() && !same_at(history, map.keys[ki].key_idx, key.data(), n)) ++ki;
    if (ki == map.keys.size()) {
        common_ngram_map_key k;
        k.key_idx = match_pos;
        for (common_ngram_map_value& v : k.values) v.value_num = map.size_value;
        map.keys.push_back(k);
    }
    // Taken after the push_back, which may move the vector's elements; nothing below adds a key,
    // so the reference stays valid.
    common_ngram_map_key& k = map.keys[ki];
    // Counts the draft calls that found this key, not its occurrences in the text.
    k.key_num = saturating_inc(k.key_num);

    // Drafts from `from` (bounded by the history: a value kept across a begin
    // may reach past a shorter one).
    auto emit = [&](uint16_t slot, uint64_t from) {
        // A value whose last draft had 3 tokens accepted is proposed with at most 3 next time,
        // even if m is 8.
        const uint64_t count = std::min<uint64_t>(k.values[slot].value_num, m);
        for (uint64_t j = 0; j < count && from + j < L; ++j) draft.push_back(history[from + j]);
        map.last_draft_created = true;
        map.last_draft_key_idx = ki;
        map.last_draft_value_idx = slot;
    };
    if (map.key_only) {
        emit(0, match_pos + n);
        common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, "%s: key_idx = %zu, key_offset = %zu, key_num = %d, draft.size = %zu\n",
                       fn, ki, size_t(match_pos), int(k.key_num), draft.size());
        return;
    }
    // Leaves before the tally and without moving stat_idx, so the first call that reaches min_hits
    // also counts the occurrences passed over until then.
    if (k.key_num < map.min_hits) {
        common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, "%s: key_offset = %zu, key_num = %d, min_hits = %d, no draft\n", fn,
                       size_t(match_pos), int(k.key_num), int(map.min_hits));
        return;
    }
    for (uint64_t q = k.stat_idx; q <= match_pos; ++q) {
        if (!same_at(history, q, key.data(), n)) continue;
        // Each occurrence goes to the slot whose m tokens equal its continuation, or else to the
        // first empty slot. Once four different values are held, a fifth is not counted. A stored
        // index is at least n, so it cannot be mistaken for the empty mark 0.
        for (common_ngram_map_value& v : k.values) {
            if (v.value_idx == 0) {
                v.value_idx = q + n;
                v.value_occur = 0;
                v.value_num = map.size_value;
            } else if (!same_runs(history, v.value_idx, q + n, m)) {
                continue;
            }
            v.value_occur = saturating_inc(v.value_occur);
            break;
        }
    }
    k.stat_idx = match_pos;

    uint16_t slot_max = 0;
    for (uint16_t s = 1; s < 4; ++s) {
        // The strict comparison leaves a tie with the lower slot.
        if (k.values[s].value_occur > k.values[slot_max].value_occur) slot_max = s;
    }
    const int max_occur = k.values[slot_max].value_occur;
    int sum_occur = 0;
    // Adds up the rivals of the leading value. Counts 6, 2, 1, 0 give 6 against a sum of 3, which
    // is just twice as much, and a draft is made; 5, 2, 1, 0 falls short and gives none.
    for (uint16_t s = 0; s < 4; ++s) sum_occur += s == slot_max ? 0 : k.values[s].value_occur;
    const common_ngram_map_value* v = k.values;
    common_log_msg(5, OVRA_LOG_LEVEL_DEBUG,
                   "%s: key_offset = %zu, max_occur = %d, sum_occur = %d, slot_max = %d [%zu/%d, %zu/%d, %zu/%d, "
                   "%zu/%d]\n",
                   fn, size_t(match_pos), max_occur, sum_occur, int(slot_max), size_t(v[0].value_idx),
                   int(v[0].value_occur), size_t(v[1].value_idx), int(v[1].value_occur), size_t(v[2].value_idx),
                   int(v[2].value_occur), size_t(v[3].value_idx), int(v[3].value_occur));
    for (int s = 0; s < 4; ++s) {
        if (v[s].value_idx == 0) continue;
        common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, "%s: value[%d] = %s\n", fn, s,
                       value_text(history, v[s].value_idx, size_t(m)).c_str());
    }
    // The value that dominates is proposed, not necessarily the one that
    // followed the latest occurrence; its length is what was accepted of it last.
    if (sum_occur == 0 || max_occur >= 2 * sum_occur) {
        emit(slot_max, v[slot_max].value_idx);
        common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, "%s: key_offset = %zu, slot_max = %d, key_num = %d, draft.size = %zu\n",
                       fn, size_t(match_pos), int(slot_max), int(k.key_num), draft.size());
    }
}

// Belongs after the draft it reports on and before the next one, which resets the remembered key
// and slot. The index is checked against the number of keys because common_ngram_map_begin may
// have erased some since.
void common_ngram_map_send_accepted(common_ngram_map& map, uint16_t n_accepted) {
    if (!map.last_draft_created || map.last_draft_key_idx >= map.keys.size()) return;
    common_ngram_map_value& v = map.keys[size_t(map.last_draft_key_idx)].values[map.last_draft_value_idx];
    common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, "common_ngram_map_send_accepted: n_accepted = %d, prev value_num = %d\n",
                   int(n_accepted), int(v.value_num));
    v.value_num = n_accepted;
}
