// Drafters without a model: a backward scan of the history for its last
// n tokens, and the three n-gram caches of a sequence (its own history, a
// dynamic file saved back at the end, a static file).
#include "ngram-cache.h"
#include "speculative-impl.h"

#include <filesystem>
#include <ios>
#include <stdexcept>

std::vector<murel_token> common_ngram_simple_draft(uint16_t n, uint16_t m, const std::vector<murel_token>& history,
                                                   murel_token sampled) {
    const size_t L = history.size();
    if (n == 0 || size_t(n) + m + 1 >= L) return {};
    std::vector<murel_token> pattern(history.end() - (n - 1), history.end());
    pattern.push_back(sampled);
    size_t match = 0;
    for (size_t pos = L - n - 1; pos >= 1; --pos) {
        if (std::equal(pattern.begin(), pattern.end(), history.begin() + std::ptrdiff_t(pos))) {
            match = pos;
            break;
        }
    }
    if (match == 0) return {};
    const size_t length = std::min(L - match - n, size_t(m));
    if (length < n) return {};
    common_log_msg(5, OVRA_LOG_LEVEL_DEBUG,
                   "%s: #tokens = %zu: found matching pattern at pos %zu, length %zu, draft length %zu\n",
                   "common_ngram_simple_draft", L, match, size_t(n), length);
    return std::vector<murel_token>(history.begin() + std::ptrdiff_t(match + n),
                                    history.begin() + std::ptrdiff_t(match + n + length));
}

namespace {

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
            if (!p.drafting || !p.prompt) continue;
            *p.result = common_ngram_simple_draft(sizes.size_n, sizes.size_m, *p.prompt, p.id_last);
        }
    }

private:
    common_ngram_sizes sizes;
};

class impl_ngram_cache : public common_speculative_impl {
public:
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
                std::error_code ec;
                const bool exists = std::filesystem::exists(lookup_cache_dynamic, ec);
                if (exists || ec) {
                    SPEC_LOG(1, OVRA_LOG_LEVEL_ERROR, fn, "failed to open dynamic lookup cache: %s\n",
                             lookup_cache_dynamic.c_str());
                    throw std::runtime_error("Couldn't read dynamic lookup cache");
                }
                SPEC_LOG(2, OVRA_LOG_LEVEL_WARN, fn,
                         "dynamic lookup cache file does not exist: %s, starting with empty cache\n",
                         lookup_cache_dynamic.c_str());
            }
            for (auto& s : seqs) s.nc_dynamic = c;
        }
    }

    ~impl_ngram_cache() override {
        if (lookup_cache_dynamic.empty() || seqs.empty()) return;
        for (const auto& s : seqs) common_ngram_cache_merge(seqs[0].nc_dynamic, s.nc_context);
        SPEC_LOG(3, OVRA_LOG_LEVEL_INFO, "~common_speculative_impl_ngram_cache", "saving dynamic lookup cache at %s\n",
                 lookup_cache_dynamic.c_str());
        common_ngram_cache_save(seqs[0].nc_dynamic, lookup_cache_dynamic);
    }

    void begin(int32_t seq_id, const std::vector<murel_token>& /*prompt*/) override {
        if (seq_id >= 0 && size_t(seq_id) < seqs.size()) seqs[size_t(seq_id)].n_done = 0;
    }

    void draft(std::vector<common_speculative_seq_params>& dparams) override {
        for (size_t s = 0; s < dparams.size() && s < seqs.size(); ++s) {
            common_speculative_seq_params& p = dparams[s];
            if (!p.drafting) continue;
            seq& q = seqs[s];
            std::vector<murel_token> inp = p.prompt ? *p.prompt : std::vector<murel_token>();
            inp.push_back(p.id_last);
            if (q.n_done < inp.size()) {
                common_ngram_cache_update(q.nc_context, 1, 4, inp, int32_t(inp.size() - q.n_done), false);
                q.n_done = inp.size();
            }
            p.result->assign(1, p.id_last);
            common_ngram_cache_draft(inp, *p.result, n_draft, 1, 4, q.nc_context, q.nc_dynamic, q.nc_static);
            p.result->erase(p.result->begin());
        }
    }

private:
    struct seq {
        size_t n_done = 0;
        common_ngram_cache nc_context, nc_dynamic, nc_static;
    };
    std::string lookup_cache_static, lookup_cache_dynamic;
    int32_t n_draft = 8;
    std::vector<seq> seqs;
};

}  // namespace

std::unique_ptr<common_speculative_impl> common_speculative_make_history_drafter(const common_params_speculative& params,
                                                                                 uint32_t n_seq, int32_t type) {
    switch (type) {
        case COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE: return std::make_unique<impl_ngram_simple>(params, n_seq);
        case COMMON_SPECULATIVE_TYPE_NGRAM_CACHE: return std::make_unique<impl_ngram_cache>(params, n_seq);
        default: return nullptr;
    }
}
