// Drafters without a model: a backward scan of the history for its last
// n tokens, a key map per sequence, one hashed table shared by all sequences,
// and the three n-gram caches of a sequence (its own history, a
// dynamic file saved back at the end, a static file).
#include "ngram-cache.h"
#include "ngram-map.h"
#include "speculative-impl.h"

#include "ovra-platform.h"

#include <algorithm>
#include <cstdlib>
#include <ios>
#include <stdexcept>

// Gives the last n tokens as they will stand once sampled is appended. With n=3, history 5 6 7 8
// and sampled 9 the key is 7 8 9. It needs n >= 1 and at least n-1 tokens of history, because the
// iterator arithmetic is unchecked; the callers in this file test both first.
std::vector<murel_token> common_ngram_history_key(const std::vector<murel_token>& history, uint16_t n,
                                                  murel_token sampled) {
    std::vector<murel_token> key(history.end() - (n - 1), history.end());
    key.push_back(sampled);
    return key;
}

// Copies what followed the latest earlier occurrence of the key. With n=2, m=3, history 1 2 3 4 5
// 1 2 3 4 1 and sampled 2 the key is 1 2. The scan starts at position 7 and matches at 5, three
// tokens follow the match, and the draft is 3 4 1.
std::vector<murel_token> common_ngram_simple_draft(uint16_t n, uint16_t m, const std::vector<murel_token>& history,
                                                   murel_token sampled) {
    const size_t L = history.size();
    // Besides short histories this rules out n=0. It leaves L >= n+m+2, so the start position
    // below is at least 1 and the unsigned subtraction cannot wrap.
    if (n == 0 || size_t(n) + m + 1 >= L) return {};
    const std::vector<murel_token> pattern = common_ngram_history_key(history, n, sampled);
    size_t match = 0;
    // Begins with the newest window that still has a token after it, so the most recent match
    // wins. Position 0 is not tried, which leaves match=0 free to mean that nothing was found.
    for (size_t pos = L - n - 1; pos >= 1; --pos) {
        if (std::equal(pattern.begin(), pattern.end(), history.begin() + std::ptrdiff_t(pos))) {
            match = pos;
            break;
        }
    }
    if (match == 0) return {};
    const size_t length = std::min(L - match - n, size_t(m));
    // Fewer than n tokens to copy give no draft: with L=20 and n=3, a match at 15 leaves only 2.
    // As length is capped at m, a draft can come out only if m is at least n.
    if (length < n) return {};
    common_log_msg(5, OVRA_LOG_LEVEL_DEBUG,
                   "%s: #tokens = %zu: found matching pattern at pos %zu, length %zu, draft length %zu\n",
                   "common_ngram_simple_draft", L, match, size_t(n), length);
    return std::vector<murel_token>(history.begin() + std::ptrdiff_t(match + n),
                                    history.begin() + std::ptrdiff_t(match + n + length));
}

namespace {

// Keeps no state between calls: each draft searches the prompt anew, so begin() and accept() need
// no override here.
class impl_ngram_simple : public common_speculative_impl {
public:
    impl_ngram_simple(const common_params_speculative& p, uint32_t n_seq)
        : common_speculative_impl(COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE, n_seq, p.ngram_simple.size_m),
          sizes(p.ngram_simple) {
        const char* fn = "common_speculative_impl_ngram_simple";
        SPEC_LOG(4, OVRA_LOG_LEVEL_INFO, fn, "%s", "adding speculative implementation 'ngram-simple'\n");
        SPEC_LOG(4, OVRA_LOG_LEVEL_INFO, fn, "- size_n=%d, size_m=%d, min_hits=%d\n", sizes.size_n, sizes.size_m,
                 sizes.min_hits);
    }

    void draft(std::vector<common_speculative_seq_params>& dparams) override {
        for (auto& p : dparams) {
            // The assignment below replaces the result even when nothing matched, so tokens of an
            // older draft do not survive.
            if (!p.drafting || !p.prompt) continue;
            *p.result = common_ngram_simple_draft(sizes.size_n, sizes.size_m, *p.prompt, p.id_last);
        }
    }

private:
    common_ngram_sizes sizes;
};

// Types 9 (key only) and 10 (keys with values): one key map per sequence.
class impl_ngram_map_k : public common_speculative_impl {
public:
    impl_ngram_map_k(const common_params_speculative& p, uint32_t n_seq, int32_t type)
        : common_speculative_impl(type, n_seq, sizes_of(p, type).size_m) {
        const common_ngram_sizes& s = sizes_of(p, type);
        const bool key_only = type == COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K;
        const char* fn = "common_speculative_impl_ngram_map_k";
        SPEC_LOG(3, OVRA_LOG_LEVEL_INFO, fn, "adding speculative implementation '%s'\n",
                 common_speculative_type_to_str(type).c_str());
        SPEC_LOG(3, OVRA_LOG_LEVEL_INFO, fn, "- size_key=%d, size_value=%d, key_only=%d, min_hits=%d\n", s.size_n,
                 s.size_m, int(key_only), s.min_hits);
        config.reserve(n_seq);
        for (uint32_t i = 0; i < n_seq; ++i) config.emplace_back(s.size_n, s.size_m, key_only, s.min_hits);
    }

    // An id out of range trips the asserts here, while the cache and table drafters below ignore
    // it.
    void begin(int32_t seq_id, const std::vector<murel_token>& prompt) override {
        OVRA_ASSERT(seq_id >= 0);
        OVRA_ASSERT(seq_id < (murel_seq_id) n_seq);
        common_ngram_map_begin(config[size_t(seq_id)], prompt);
    }

    void draft(std::vector<common_speculative_seq_params>& dparams) override {
        // The index in dparams is the sequence id, so entry s works with map s; entries beyond the
        // maps get no draft.
        for (size_t s = 0; s < dparams.size() && s < config.size(); ++s) {
            common_speculative_seq_params& p = dparams[s];
            if (!p.drafting || !p.prompt) continue;
            common_ngram_map_draft(config[s], *p.prompt, p.id_last, *p.result);
        }
    }

    void accept(int32_t seq_id, uint16_t n_accepted, bool is_other) override {
        // The count then belongs to another drafter's tokens and would be credited to a draft this
        // map did not make.
        if (is_other) return;
        OVRA_ASSERT(seq_id >= 0);
        OVRA_ASSERT((seq_id < (murel_seq_id) config.size()));
        common_ngram_map_send_accepted(config[size_t(seq_id)], n_accepted);
    }

private:
    // Static, because the constructor calls it for the base class before the members of this
    // object exist. A type other than NGRAM_MAP_K gets the k4v sizes.
    static const common_ngram_sizes& sizes_of(const common_params_speculative& p, int32_t type) {
        return type == COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K ? p.ngram_map_k : p.ngram_map_k4v;
    }
    std::vector<common_ngram_map> config;
};

// Each sequence has its own three caches. draft() first brings nc_context up to date with the
// history and then consults the three together; the dynamic file is read in the constructor and
// written only in the destructor.
class impl_ngram_cache : public common_speculative_impl {
public:
    // The literal 8 passed to the base class has to equal n_draft: bases are initialised before
    // members, so n_draft cannot be read yet at that point.
    impl_ngram_cache(const common_params_speculative& p, uint32_t n_seq)
        : common_speculative_impl(COMMON_SPECULATIVE_TYPE_NGRAM_CACHE, n_seq, 8),
          lookup_cache_static(p.lookup_cache_static),
          lookup_cache_dynamic(p.lookup_cache_dynamic),
          seqs(n_seq) {
        const char* fn = "common_speculative_impl_ngram_cache";
        SPEC_LOG(3, OVRA_LOG_LEVEL_INFO, fn, "%s", "adding speculative implementation 'ngram-cache'\n");
        SPEC_LOG(3, OVRA_LOG_LEVEL_INFO, fn, "- n_draft=%d, cache_static=%s, cache_dynamic=%s\n", n_draft,
                 lookup_cache_static.empty() ? "none" : lookup_cache_static.c_str(),
                 lookup_cache_dynamic.empty() ? "none" : lookup_cache_dynamic.c_str());
        // A static file that is named has to load; a failure ends the construction. This is
        // stricter than the dynamic file below, which may be missing.
        if (!lookup_cache_static.empty()) {
            common_ngram_cache c;
            try {
                c = common_ngram_cache_load(lookup_cache_static);
            } catch (const std::ios_base::failure&) {
                SPEC_LOG(1, OVRA_LOG_LEVEL_ERROR, fn, "failed to open static lookup cache: %s\n",
                         lookup_cache_static.c_str());
                throw std::runtime_error("Couldn't read static lookup cache");
            }
            for (auto& s : seqs) s.nc_static = c;
        }
        if (!lookup_cache_dynamic.empty()) {
            common_ngram_cache c;
            try {
                c = common_ngram_cache_load(lookup_cache_dynamic);
            } catch (const std::ios_base::failure&) {
                // A file that is there (or whose status cannot be read) and
                // does not load is an error; a missing one starts empty.
                if (ovra_plat_path_kind(lookup_cache_dynamic.c_str()) != OVRA_PLAT_PATH_MISSING) {
                    SPEC_LOG(1, OVRA_LOG_LEVEL_ERROR, fn, "failed to open dynamic lookup cache: %s\n",
                             lookup_cache_dynamic.c_str());
                    throw std::runtime_error("Couldn't read dynamic lookup cache");
                }
                SPEC_LOG(2, OVRA_LOG_LEVEL_WARN, fn,
                         "dynamic lookup cache file does not exist: %s, starting with empty cache\n",
                         lookup_cache_dynamic.c_str());
            }
            // After a missing file c is still empty, since the load threw before anything was
            // assigned.
            for (auto& s : seqs) s.nc_dynamic = c;
        }
    }

    // Folds what the sequences gathered into the dynamic cache of sequence 0, which began with the
    // file's contents, and writes that one back. Without a file name nothing is merged or saved.
    ~impl_ngram_cache() override {
        if (lookup_cache_dynamic.empty() || seqs.empty()) return;
        for (const auto& s : seqs) common_ngram_cache_merge(seqs[0].nc_dynamic, s.nc_context);
        SPEC_LOG(3, OVRA_LOG_LEVEL_INFO, "~common_speculative_impl_ngram_cache", "saving dynamic lookup cache at %s\n",
                 lookup_cache_dynamic.c_str());
        common_ngram_cache_save(seqs[0].nc_dynamic, lookup_cache_dynamic);
    }

    // Makes the next draft() count the new history from its start. nc_context is kept, so it goes
    // on gathering over several prompts.
    void begin(int32_t seq_id, const std::vector<murel_token>& /*prompt*/) override {
        if (seq_id >= 0 && size_t(seq_id) < seqs.size()) seqs[size_t(seq_id)].n_done = 0;
    }

    void draft(std::vector<common_speculative_seq_params>& dparams) override {
        for (size_t s = 0; s < dparams.size() && s < seqs.size(); ++s) {
            common_speculative_seq_params& p = dparams[s];
            if (!p.drafting) continue;
            seq& q = seqs[s];
            // A copy is needed because id_last is not in the prompt yet, and the cache calls below
            // take one token list that ends in it.
            std::vector<murel_token> inp = p.prompt ? *p.prompt : std::vector<murel_token>();
            inp.push_back(p.id_last);
            // Only tokens not counted yet are passed as new: with 12 in inp and n_done=9, the last
            // 3. Without n_done each call would count the whole history again.
            if (q.n_done < inp.size()) {
                common_ngram_cache_update(q.nc_context, 1, 4, inp, int32_t(inp.size() - q.n_done), false);
                q.n_done = inp.size();
            }
            // The cache draft continues a list that already starts with id_last. The erase below
            // takes that token off again, since the caller has it.
            p.result->assign(1, p.id_last);
            common_ngram_cache_draft(inp, *p.result, n_draft, 1, 4, q.nc_context, q.nc_dynamic, q.nc_static);
            p.result->erase(p.result->begin());
        }
    }

private:
    struct seq {
        // Length of inp, with id_last included, up to which nc_context has been filled.
        size_t n_done = 0;
        common_ngram_cache nc_context, nc_dynamic, nc_static;
    };
    std::string lookup_cache_static, lookup_cache_dynamic;
    int32_t n_draft = 8;
    std::vector<seq> seqs;
};


// One hashed table shared by all sequences: the hash of n tokens -> the token that followed them.
class impl_ngram_mod : public common_speculative_impl {
public:
    impl_ngram_mod(const common_params_speculative& p, uint32_t n_seq)
        : common_speculative_impl(COMMON_SPECULATIVE_TYPE_NGRAM_MOD, n_seq, p.ngram_mod_n_max),
          n_match(p.ngram_mod_n_match),
          n_max_mod(p.ngram_mod_n_max),
          n_min_mod(p.ngram_mod_n_min),
          n(uint16_t(p.ngram_mod_n_match)),
          entries(k_size, k_empty),
          trace(std::getenv("MUREL_TRACE") != nullptr),
          seqs(n_seq) {
        const char* fn = "common_speculative_impl_ngram_mod";
        SPEC_LOG(3, OVRA_LOG_LEVEL_INFO, fn, "%s", "adding speculative implementation 'ngram-mod'\n");
        SPEC_LOG(3, OVRA_LOG_LEVEL_INFO, fn, "- n_match=%d, n_max=%d, n_min=%d\n", n_match, n_max_mod, n_min_mod);
        SPEC_LOG(3, OVRA_LOG_LEVEL_INFO, fn, "- mod size=%zu (%.3f MB)\n", entries.size(),
                 double(entries.size() * sizeof(int32_t)) / 1024.0 / 1024.0);
        if (n_match < 16) {
            SPEC_LOG(2, OVRA_LOG_LEVEL_WARN, fn,
                     "ngram_mod n_match=%d is too small - poor quality is possible, see: "
                     "the help of --spec-ngram-mod-n-match\n",
                     n_match);
        }
    }

    // Puts the prompt into the shared table so that the first draft can already use it. n_low is
    // left alone, so a streak of poor drafts runs on across prompts.
    void begin(int32_t seq_id, const std::vector<murel_token>& prompt) override {
        if (seq_id < 0 || size_t(seq_id) >= seqs.size()) return;
        seq& q = seqs[size_t(seq_id)];
        q.i_last = 0;
        q.n_draft_last = 0;
        if (n == 0 || prompt.size() < n) return;
        // Stops one window early because add() also reads the token after the n it hashes. A
        // prompt of 20 tokens with n=16 gives i=0 to 3, and i_last becomes 4, the first window not
        // yet added.
        for (size_t i = 0; i + n < prompt.size(); ++i) add(prompt.data() + i);
        q.i_last = prompt.size() - n;
        const double occupancy = double(used) / double(entries.size());
        SPEC_LOG(3, OVRA_LOG_LEVEL_INFO, "begin", "ngram_mod occupancy = %zu/%zu (%.2f)\n", size_t(used),
                 entries.size(), occupancy);
        // The fuller the table, the more keys fall on a taken slot. The limit is 1048576 of the
        // 4194304 slots. The reset also drops the entries of the other sequences and of the prompt
        // just added.
        if (occupancy > 0.25) {
            SPEC_LOG(2, OVRA_LOG_LEVEL_WARN, "begin", "ngram_mod occupancy %.2f exceeds threshold (%.2f) - resetting\n",
                     occupancy, 0.25);
            reset();
        }
    }

    void draft(std::vector<common_speculative_seq_params>& dparams) override {
        for (size_t s = 0; s < dparams.size() && s < seqs.size(); ++s) {
            common_speculative_seq_params& p = dparams[s];
            if (!p.drafting || !p.prompt) continue;
            seq& q = seqs[s];
            const std::vector<murel_token>& H = *p.prompt;
            // Stays 0 on the early exits below, so accept() does not judge an older draft.
            q.n_draft_last = 0;
            if (n == 0 || H.size() < n) continue;
            // New history is added in bulk, not token by token. With n=16 and 100 tokens i_last is
            // 84, so the next update waits until there are 117. With n above 32 the test holds on
            // each call.
            if (q.i_last + 32 < H.size()) {
                for (size_t i = q.i_last; i + n < H.size(); ++i) add(H.data() + i);
                q.i_last = H.size() - n;
            }
            std::vector<murel_token> work = common_ngram_history_key(H, n, p.id_last);
            bool keep = true;
            for (int32_t j = 0; j < n_max_mod; ++j) {
                // The window slides by one: the key at j covers tokens j to j+n-1 of work, so from
                // j=1 on it includes drafted tokens. data() is called again each time because
                // push_back() may move the buffer.
                const int32_t t = entries[slot(work.data() + j)];
                if (t == k_empty) {
                    // A miss ends the draft, which is kept only if it has reached the minimum:
                    // with n_min_mod=2 a miss at j=1 drops it, while a miss at j=2 keeps two
                    // tokens.
                    keep = j >= n_min_mod;
                    break;
                }
                work.push_back(t);
            }
            if (!keep) continue;
            // The first n tokens of work are the key and not part of the draft.
            p.result->assign(work.begin() + n, work.end());
            q.n_draft_last = p.result->size();
        }
    }

    void accept(int32_t seq_id, uint16_t n_accepted, bool is_other) override {
        if (is_other || seq_id < 0 || size_t(seq_id) >= seqs.size()) return;
        seq& q = seqs[size_t(seq_id)];
        // Nothing was drafted, so the streak stays as it is; this also keeps the divisor below
        // from being zero.
        if (q.n_draft_last == 0) return;
        // With 8 drafted tokens, 1 accepted gives 0.125 and counts as poor, while 2 give exactly
        // 0.25 and do not. Five poor drafts in a row empty the table; a better one in between ends
        // the streak.
        if (double(n_accepted) / double(q.n_draft_last) < 0.25) {
            if (++q.n_low >= 5) {
                if (trace) {
                    SPEC_LOG(3, OVRA_LOG_LEVEL_INFO, "accept", "low acceptance streak (%d) - resetting ngram_mod\n", q.n_low);
                }
                reset();
                // Going back to the start lets a later draft() put this sequence's history into
                // the emptied table again, once it has more than 32 tokens.
                q.i_last = 0;
                q.n_low = 0;
            }
        } else {
            q.n_low = 0;
        }
    }

private:
    // 4194304 slots of 4 bytes, 16 MiB in total, allocated at once in the constructor whatever the
    // number of sequences.
    static constexpr size_t k_size = size_t(1) << 22;
    // Marks a free slot, so -1 cannot be stored as a following token.
    static constexpr int32_t k_empty = -1;

    // Hashes n tokens in order; the overflow wraps, which is well defined for unsigned types. The
    // key itself is not stored, so two keys that share a slot cannot be told apart and draft()
    // takes whatever token is there.
    size_t slot(const murel_token* t) const {
        uint64_t h = 0;
        for (uint16_t i = 0; i < n; ++i) h = h * 6364136223846793005ull + uint64_t(int64_t(t[i]));
        return size_t(h % entries.size());
    }
    // t must have n+1 readable tokens, the last being the one to remember. A taken slot is
    // overwritten, so the newest follower wins, and used grows only when a free slot is filled.
    void add(const murel_token* t) {
        int32_t& e = entries[slot(t)];
        if (e == k_empty) ++used;
        e = t[n];
    }
    // Leaves the fields of the sequences alone; a caller that wants history added again has to set
    // i_last back itself.
    void reset() {
        std::fill(entries.begin(), entries.end(), k_empty);
        used = 0;
    }

    struct seq {
        // Start of the first window of the history that is not in the table yet.
        size_t i_last = 0;
        // Size of the latest draft, against which accept() measures; 0 means there was none.
        size_t n_draft_last = 0;
        int32_t n_low = 0;
    };
    int32_t n_match, n_max_mod, n_min_mod;
    uint16_t n;
    std::vector<int32_t> entries;
    uint64_t used = 0;
    // Set if MUREL_TRACE exists in the environment, whatever its value. It is read once, at
    // construction, and affects only the message in accept().
    bool trace;
    std::vector<seq> seqs;
};

}  // namespace

// Both map types share one class, which picks its sizes by the type passed on. A type not listed
// aborts, so the caller has to send only history-based types here.
std::unique_ptr<common_speculative_impl> common_speculative_make_history_drafter(const common_params_speculative& params,
                                                                                 uint32_t n_seq, int32_t type) {
    switch (type) {
        case COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE: return std::make_unique<impl_ngram_simple>(params, n_seq);
        case COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K:
        case COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K4V: return std::make_unique<impl_ngram_map_k>(params, n_seq, type);
        case COMMON_SPECULATIVE_TYPE_NGRAM_MOD: return std::make_unique<impl_ngram_mod>(params, n_seq);
        case COMMON_SPECULATIVE_TYPE_NGRAM_CACHE: return std::make_unique<impl_ngram_cache>(params, n_seq);
        default: OVRA_ABORT("no token-history drafter of type %d", type);
    }
}
