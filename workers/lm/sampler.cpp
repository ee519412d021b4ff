// Worker sampler. The order of offers, comparisons and sums is fixed: the
// driving process reproduces draws from the same seed.
#include "sampler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

struct penalised_logit {
    int32_t id;
    float logit;
};

using candidate = std::pair<float, int32_t>;  // (logit, id), compared lexicographically

// The largest (logit, id) pair of logits[lo..hi] into best (any: best holds
// one), as offering each id in turn gives it: the largest logit, its last id
// among equal ones (zeros of either sign alike); a NaN or +inf sets
// not_finite. A drafting round takes it for every row of its draft and its
// verifying batch, so the pass goes four vectors at a time.
void offer_top_of_range(const float* logits, int32_t lo, int32_t hi, candidate& best, bool& any, bool& not_finite) {
    int32_t i = lo;
    float top = -std::numeric_limits<float>::infinity();
    bool bad = false;
#if defined(__SSE2__)
    if (int64_t(hi) - lo + 1 >= 16) {
        const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
        __m128 m0 = _mm_set1_ps(top), m1 = m0, m2 = m0, m3 = m0, flags = _mm_setzero_ps();
        for (; int64_t(i) + 16 <= int64_t(hi) + 1; i += 16) {
            const __m128 a = _mm_loadu_ps(logits + i), b = _mm_loadu_ps(logits + i + 4);
            const __m128 c = _mm_loadu_ps(logits + i + 8), d = _mm_loadu_ps(logits + i + 12);
            m0 = _mm_max_ps(m0, a);
            m1 = _mm_max_ps(m1, b);
            m2 = _mm_max_ps(m2, c);
            m3 = _mm_max_ps(m3, d);
            flags = _mm_or_ps(flags, _mm_or_ps(_mm_cmpunord_ps(a, b), _mm_cmpunord_ps(c, d)));
            const __m128 ab = _mm_or_ps(_mm_cmpeq_ps(a, inf), _mm_cmpeq_ps(b, inf));
            flags = _mm_or_ps(flags, _mm_or_ps(ab, _mm_or_ps(_mm_cmpeq_ps(c, inf), _mm_cmpeq_ps(d, inf))));
        }
        float lanes[4];
        _mm_storeu_ps(lanes, _mm_max_ps(_mm_max_ps(m0, m1), _mm_max_ps(m2, m3)));
        for (float v : lanes) top = v > top ? v : top;
        bad = _mm_movemask_ps(flags) != 0;
    }
#endif
    for (; i <= hi; i++) {
        const float v = logits[i];
        bad = bad || std::isnan(v) || v == std::numeric_limits<float>::infinity();
        top = v > top ? v : top;
    }
    if (bad) {
        not_finite = true;
        return;
    }
    int32_t at = hi;
    while (at > lo && !(logits[at] == top)) at--;
    const candidate c{logits[at], at};
    if (!any || best < c) best = c;
    any = true;
}

// The id ranges a request offers, in order: the allowed range and the stop ids,
// or the whole vocabulary around the denied range.
template <typename Offer>
void for_each_offered_range(const lm_worker_sample_request& request, int32_t n_vocab, Offer&& offer) {
    if (request.allow_lo >= 0) {
        offer(request.allow_lo, request.allow_hi);
        for (int32_t id : request.stop_ids) offer(id, id);
    } else if (request.deny_lo < 0 || request.deny_lo > request.deny_hi) {
        // An inverted deny range holds no token: every id is offered, once.
        offer(0, n_vocab - 1);
    } else {
        offer(0, request.deny_lo - 1);
        // A deny range that reaches the end leaves nothing above it.
        if (request.deny_hi < n_vocab - 1) offer(request.deny_hi + 1, n_vocab - 1);
    }
}

// Min-heap of at most k candidates; its top is the smallest pair.
struct candidate_heap {
    std::vector<candidate> entries;
    size_t k;

    void push(candidate c) {
        entries.push_back(c);
        std::push_heap(entries.begin(), entries.end(), std::greater<candidate>());
    }
    void pop() {
        std::pop_heap(entries.begin(), entries.end(), std::greater<candidate>());
        entries.pop_back();
    }
    const candidate& top() const { return entries.front(); }
};

}  // namespace

void sample_distribution(int32_t n_vocab, const lm_worker_sample_request& request, const float* logits,
                         const std::vector<int32_t>& history, token_distribution& out) {
    out.clear();

    std::vector<penalised_logit> penalised;
    if (request.penalty_last_n > 0 && request.penalty_base != 1.0) {
        const size_t n = std::min(history.size(), static_cast<size_t>(request.penalty_last_n));
        const auto window_begin = history.end() - static_cast<std::ptrdiff_t>(n);
        for (auto it = window_begin; it != history.end(); ++it) {
            const int32_t tok = *it;
            bool seen = false;
            for (const penalised_logit& p : penalised) seen = seen || p.id == tok;
            if (seen) continue;
            const auto count = std::count(window_begin, history.end(), tok);
            const double factor = std::pow(request.penalty_base, static_cast<double>(count));
            const double l = logits[tok];
            penalised.push_back({tok, static_cast<float>(l < 0 ? l * factor : l / factor)});
        }
    }

    // A limit above the vocabulary keeps every candidate; it never sizes memory.
    const size_t k = request.top_k >= 1 && request.top_k < n_vocab ? static_cast<size_t>(request.top_k)
                                                                    : static_cast<size_t>(n_vocab);
    size_t n_offered = 0;
    for_each_offered_range(request, n_vocab, [&](int32_t lo, int32_t hi) {
        if (lo <= hi) n_offered += static_cast<size_t>(int64_t(hi) - lo + 1);
    });
    // A temperature or share that is not positive (or not a number) takes the top entry alone.
    const bool top_only = !(request.temperature > 0.0) || !(request.top_p > 0.0);
    std::vector<candidate> entries;
    if (k >= n_offered && top_only) {
        // The largest offered pair is the whole distribution: one pass over
        // the offers, none of them stored.
        std::vector<int32_t> pen_ids;
        pen_ids.reserve(penalised.size());
        for (const penalised_logit& p : penalised) pen_ids.push_back(p.id);
        std::sort(pen_ids.begin(), pen_ids.end());
        auto penalised_logit_of = [&](int32_t id) {
            for (const penalised_logit& p : penalised) {
                if (p.id == id) return p.logit;
            }
            return logits[id];
        };
        bool any = false, not_finite = false;
        candidate best;
        auto offer_range = [&](int32_t lo, int32_t hi) {
            auto pen = std::lower_bound(pen_ids.begin(), pen_ids.end(), lo);
            if (lo <= hi && (pen == pen_ids.end() || *pen > hi)) {
                // No penalised id in the range: its logits as they are.
                offer_top_of_range(logits, lo, hi, best, any, not_finite);
                return;
            }
            for (int32_t i = lo; i <= hi; i++) {
                float value = logits[i];
                if (pen != pen_ids.end() && *pen == i) {
                    value = penalised_logit_of(i);
                    ++pen;
                }
                if (std::isnan(value) || value == std::numeric_limits<float>::infinity()) not_finite = true;
                const candidate c{value, i};
                if (!any || best < c) best = c;
                any = true;
            }
        };
        for_each_offered_range(request, n_vocab, offer_range);
        if (not_finite) return;
        if (any) entries.push_back(best);
    } else if (k >= n_offered) {
        // Nothing can be evicted: the entries are every offered candidate and
        // their order is the sort's alone, so no heap is needed.
        entries.reserve(n_offered);
        auto offer_range = [&](int32_t lo, int32_t hi) {
            const size_t first = entries.size();
            for (int32_t i = lo; i <= hi; i++) entries.push_back({logits[i], i});
            for (const penalised_logit& p : penalised) {
                if (p.id >= lo && p.id <= hi) entries[first + static_cast<size_t>(p.id - lo)].first = p.logit;
            }
        };
        for_each_offered_range(request, n_vocab, offer_range);
        for (const candidate& c : entries) {
            if (std::isnan(c.first) || c.first == std::numeric_limits<float>::infinity()) return;
        }
    } else {
        candidate_heap heap;
        heap.k = k;
        heap.entries.reserve(k + 1);
        // A NaN would break the heap's ordering, so it never enters; one NaN or
        // +inf among the candidates leaves the distribution empty.
        bool not_finite = false;
        auto push_candidate = [&](int32_t i) {
            const float raw = logits[i];
            if (heap.entries.size() == k && raw <= heap.top().first) return;
            float value = raw;
            for (const penalised_logit& p : penalised) {
                if (p.id == i) {
                    value = p.logit;
                    break;
                }
            }
            if (std::isnan(value) || value == std::numeric_limits<float>::infinity()) {
                not_finite = true;
                return;
            }
            if (heap.entries.size() < k) {
                heap.push({value, i});
            } else if (heap.top().first < value) {
                heap.pop();
                heap.push({value, i});
            }
        };

        for_each_offered_range(request, n_vocab, [&](int32_t lo, int32_t hi) {
            for (int32_t i = lo; i <= hi; i++) push_candidate(i);
        });
        if (not_finite) return;
        entries = std::move(heap.entries);
    }
    if (entries.size() > 1) std::sort(entries.begin(), entries.end(), std::greater<candidate>());
    // With every candidate at -inf no weight can be formed.
    if (entries.empty() || std::isinf(entries[0].first)) return;

    // A temperature that is not positive (or not a number) would give 0/0
    // weights: the top entry is taken with certainty.
    if (top_only) {
        out.push_back({entries[0].second, 1.0});
        return;
    }

    const double l0 = entries[0].first;
    double sum = 0.0;
    out.reserve(entries.size());
    for (const candidate& c : entries) {
        // -inf is a masked token; an infinite temperature would make its weight NaN.
        const double w = std::isinf(c.first) ? 0.0 : std::exp((static_cast<double>(c.first) - l0) / request.temperature);
        out.push_back({c.second, w});
        sum += w;
    }

    // A share that is not positive (or not a number) keeps the first entry.
    size_t kept = 0;
    double total = 0.0;
    if (!(request.top_p > 0.0)) {
        kept = 1;
        total = out[0].p;
    } else {
        const double threshold = sum * request.top_p;
        while (total < threshold && kept < out.size()) total += out[kept++].p;
    }
    out.resize(kept);
    for (token_entry& e : out) e.p /= total;
}

int32_t pick_token(const token_distribution& distribution, double u) {
    if (distribution.empty()) return -1;
    for (const token_entry& e : distribution) {
        u -= e.p;
        if (u < 0) return e.id;
    }
    return distribution.back().id;
}

std::string lm_no_distribution_reason(int32_t n_vocab, const lm_worker_sample_request& request, const float* logits,
                                      size_t position) {
    bool finite = true;
    for_each_offered_range(request, n_vocab, [&](int32_t lo, int32_t hi) {
        for (int32_t i = lo; i <= hi && finite; i++) finite = std::isfinite(logits[i]);
    });
    const std::string at = " at position " + std::to_string(position);
    if (!finite) return "logits are not finite" + at;
    char base[32];
    snprintf(base, sizeof(base), "%g", request.penalty_base);
    std::string offered;
    if (request.allow_lo >= 0) {
        offered = "allow range " + std::to_string(request.allow_lo) + ".." + std::to_string(request.allow_hi);
        if (!request.stop_ids.empty()) offered += " and the stop ids";
    } else if (request.deny_lo >= 0 && request.deny_lo <= request.deny_hi) {
        offered = "every token outside the deny range " + std::to_string(request.deny_lo) + ".." +
                  std::to_string(request.deny_hi);
    } else {
        offered = "the whole vocabulary of " + std::to_string(n_vocab) + " tokens";
    }
    return "every allowed token was penalised to -inf" + at + " (penalty_base " + base + " over the last " +
           std::to_string(request.penalty_last_n) + " tokens, " + offered + ")";
}

double uniform_draw(std::mt19937_64& rng) {
    return static_cast<double>(rng() >> 11) * (1.0 / 9007199254740992.0);
}

lm_logit_window lm_request_logit_window(int32_t n_vocab, const lm_worker_sample_request& request) {
    if (request.allow_lo >= 0) {
        int32_t first = request.allow_lo;
        int32_t last = request.allow_hi;
        for (int32_t id : request.stop_ids) {
            first = std::min(first, id);
            last = std::max(last, id);
        }
        // An inverted allow range offers only the stop ids; its upper end may
        // lie past the vocabulary, which the output head does not have.
        last = std::min(last, n_vocab - 1);
        return {first, last - first + 1};
    }
    if (request.deny_lo >= 0 && request.deny_lo <= request.deny_hi && request.deny_hi == n_vocab - 1) {
        return {0, request.deny_lo};
    }
    return {0, 0};
}
