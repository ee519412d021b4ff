// CPU-only samplers: typical, top-n-sigma, XTC, infill, Mirostat (both
// versions), adaptive-p, DRY and the grammar sampler.
#include "murel-grammar.h"
#include "murel-impl.h"
#include "murel-sampler.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <set>
#include <unordered_map>

namespace {

// Casts the untyped ctx pointer back to a sampler's own state type. Nothing checks the match at
// run time: T must be the type that the sampler's init function allocated, which holds as long as
// each interface table is paired with one state type.
template <typename T>
T* state_of(const murel_sampler* smpl) {
    return static_cast<T*>(smpl->ctx);
}

}  // namespace

// ---- typical ----

namespace {

// Fixed settings that carry nothing from one token to the next, which is why the interface table
// has no accept and no reset entry.
struct murel_sampler_typical_state {
    float p;
    size_t min_keep;
};

const char* typical_name(const murel_sampler*) { return "typical"; }

void typical_apply(murel_sampler* smpl, murel_token_data_array* cur_p) {
    const auto* st = state_of<murel_sampler_typical_state>(smpl);
    if (st->p >= 1.0f) return;
    murel_sampler_softmax_impl(cur_p, true);
    // A candidate of probability 0 (a masked one) adds nothing to the entropy;
    // 0 * log 0 would make it NaN and the kept set arbitrary.
    float entropy = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const float p = cur_p->data[i].p;
        if (p > 0.0f) entropy += -p * logf(p);
    }
    std::vector<float> scores(cur_p->size);
    // A candidate of probability 0 gets an infinite score here, so it sorts behind the finite
    // ones.
    for (size_t i = 0; i < cur_p->size; ++i) scores[i] = fabsf(-logf(cur_p->data[i].p) - entropy);
    // Sorting indices instead of the candidates leaves data in place, so scores[i] and data[i]
    // keep describing the same token while the set is chosen.
    std::vector<size_t> indices(cur_p->size);
    std::iota(indices.begin(), indices.end(), 0);
    std::sort(indices.begin(), indices.end(), [&](size_t a, size_t b) { return scores[a] < scores[b]; });
    float cum_sum = 0.0f;
    // Starts at the full size, so if rounding or a high p means the sum never passes the limit,
    // nothing is cut.
    size_t last_idx = indices.size();
    for (size_t j = 0; j < indices.size(); ++j) {
        cum_sum += cur_p->data[indices[j]].p;
        // The candidate that pushes the sum over the limit is itself kept. The test for min_keep
        // == 0 comes first because min_keep - 1 would wrap around to the largest size_t and block
        // the cut for good.
        if (cum_sum > st->p && (st->min_keep == 0 || j >= st->min_keep - 1)) {
            last_idx = j + 1;
            break;
        }
    }
    // The kept candidates go through a separate vector because their new order is arbitrary:
    // writing straight into data could overwrite an entry that a later index still has to read.
    std::vector<murel_token_data> kept;
    kept.reserve(last_idx);
    for (size_t j = 0; j < last_idx; ++j) kept.push_back(cur_p->data[indices[j]]);
    std::copy(kept.begin(), kept.end(), cur_p->data);
    cur_p->size = kept.size();
    // The survivors now stand in order of distance from the entropy, not of probability, so a
    // later step must not take the first one as the most likely.
    cur_p->sorted = false;
}

murel_sampler* typical_clone(const murel_sampler* smpl) {
    const auto* st = state_of<murel_sampler_typical_state>(smpl);
    return murel_sampler_init_typical(st->p, st->min_keep);
}
void typical_free(murel_sampler* smpl) { delete state_of<murel_sampler_typical_state>(smpl); }

// The entries are positional: name, accept, apply, reset, clone, free, then six slots unused here.
// A null in the accept or reset place stands for a sampler with nothing to do at that point.
const murel_sampler_i typical_i = {
    typical_name, nullptr, typical_apply, nullptr, typical_clone, typical_free,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

murel_sampler* murel_sampler_init_typical(float p, size_t min_keep) {
    if (p >= 1.0f) return murel_sampler_init_empty("?typical");
    return murel_sampler_init(&typical_i, new murel_sampler_typical_state{p, min_keep});
}

// ---- top-n-sigma ----

namespace {

struct murel_sampler_top_n_sigma_state {
    float n;
};

const char* top_n_sigma_name(const murel_sampler*) { return "top-n-sigma"; }

// Masks candidates whose logit lies more than n standard deviations below the highest one. For
// logits 10, 8 and 0 the mean is 6 and the deviation about 4.32, so n = 1 puts the cutoff near
// 5.68 and masks the 0. The array keeps its size and order; dropped entries are marked by a logit
// of -INFINITY.
void top_n_sigma_apply(murel_sampler* smpl, murel_token_data_array* cur_p) {
    const float n = state_of<murel_sampler_top_n_sigma_state>(smpl)->n;
    if (n <= 0.0f || cur_p->size <= 1) return;
    float max_l = cur_p->data[0].logit;
    float sum = 0.0f;
    size_t count = 0;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const float l = cur_p->data[i].logit;
        // Entries masked by an earlier sampler stay out of the count and both sums; one infinite
        // logit would make the mean infinite and the deviation useless.
        if (l == -INFINITY) continue;
        count++;
        sum += l;
        if (l > max_l) max_l = l;
    }
    // With no unmasked candidate, count is 0; the fallbacks here and for std_dev avoid 0/0, and
    // since no logit is below -INFINITY the last loop then changes nothing.
    const float mean = count ? sum / static_cast<float>(count) : 0.0f;
    float acc = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const float l = cur_p->data[i].logit;
        if (l == -INFINITY) continue;
        acc += static_cast<float>(pow(static_cast<double>(l - mean), 2));
    }
    const float std_dev = count ? sqrtf(acc / static_cast<float>(count)) : 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        if (cur_p->data[i].logit < max_l - n * std_dev) cur_p->data[i].logit = -INFINITY;
    }
}

murel_sampler* top_n_sigma_clone(const murel_sampler* smpl) {
    return murel_sampler_init_top_n_sigma(state_of<murel_sampler_top_n_sigma_state>(smpl)->n);
}
void top_n_sigma_free(murel_sampler* smpl) { delete state_of<murel_sampler_top_n_sigma_state>(smpl); }

const murel_sampler_i top_n_sigma_i = {
    top_n_sigma_name, nullptr, top_n_sigma_apply, nullptr, top_n_sigma_clone, top_n_sigma_free,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

murel_sampler* murel_sampler_init_top_n_sigma(float n) {
    if (n <= 0.0f) return murel_sampler_init_empty("?top-n-sigma");
    return murel_sampler_init(&top_n_sigma_i, new murel_sampler_top_n_sigma_state{n});
}

// ---- XTC ----

namespace {

// seed is the value the caller asked for and is kept so that reset and clone can resolve it again;
// seed_cur is the concrete value the generator was last seeded with.
struct murel_sampler_xtc_state {
    float probability;
    float threshold;
    size_t min_keep;
    uint32_t seed;
    uint32_t seed_cur;
    std::mt19937 rng;
};

const char* xtc_name(const murel_sampler*) { return "xtc"; }

// With the given probability, removes the top candidates that reach the threshold except the least
// likely of them. For 0.5, 0.3, 0.15, 0.05 and a threshold of 0.1, last becomes 2, so the first
// two go and 0.15 leads the rest.
void xtc_apply(murel_sampler* smpl, murel_token_data_array* cur_p) {
    auto* st = state_of<murel_sampler_xtc_state>(smpl);
    // Above a threshold of 0.5 at most one candidate can qualify, so there would be nothing to
    // remove. These exits come before the draw and so leave the random stream untouched.
    if (st->probability <= 0.0f || st->threshold > 0.5f || cur_p->size < 2) return;
    // Uses the top 24 of the generator's 32 bits, which a float holds exactly, and divides by
    // 2^24. The result lies in [0, 1) and cannot round up to 1.
    const float chance = static_cast<float>(st->rng() >> 8) * (1.0f / 16777216.0f);
    if (chance > st->probability) return;
    murel_sampler_softmax_impl(cur_p, true);
    size_t last = 0;
    // Stopping at the first candidate under the threshold is right only because the softmax call
    // was asked to sort in descending order.
    for (size_t i = 0; i < cur_p->size; ++i) {
        if (cur_p->data[i].p < st->threshold) break;
        last = i;
    }
    // last is also the number of entries to drop. A value of 0 means none or one qualified, and
    // then the list stays whole; it also stays whole if fewer than min_keep would be left.
    if (cur_p->size - last >= st->min_keep && last > 0) {
        // Drops the front by moving the pointer, not by copying. After this, data may no longer
        // point at the start of the buffer, so whoever owns that memory has to release it through
        // its own pointer.
        cur_p->data += last;
        cur_p->size -= last;
    }
}

void xtc_reset(murel_sampler* smpl) {
    auto* st = state_of<murel_sampler_xtc_state>(smpl);
    st->seed_cur = murel_sampler_resolve_seed(st->seed);
    st->rng.seed(st->seed_cur);
}

murel_sampler* xtc_clone(const murel_sampler* smpl) {
    const auto* st = state_of<murel_sampler_xtc_state>(smpl);
    murel_sampler* res = murel_sampler_init_xtc(st->probability, st->threshold, st->min_keep, st->seed);
    // The init call has seeded a new generator; overwriting it with a copy of the source's makes
    // the clone continue at the same point of the random stream.
    state_of<murel_sampler_xtc_state>(res)->rng = st->rng;
    return res;
}
void xtc_free(murel_sampler* smpl) { delete state_of<murel_sampler_xtc_state>(smpl); }

const murel_sampler_i xtc_i = {
    xtc_name, nullptr, xtc_apply, xtc_reset, xtc_clone, xtc_free,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

murel_sampler* murel_sampler_init_xtc(float p, float t, size_t min_keep, uint32_t seed) {
    if (p <= 0.0f || t > 0.5f) return murel_sampler_init_empty("?xtc");
    const uint32_t seed_cur = murel_sampler_resolve_seed(seed);
    return murel_sampler_init(&xtc_i, new murel_sampler_xtc_state{p, t, min_keep, seed, seed_cur, std::mt19937(seed_cur)});
}

// ---- infill ----

namespace {

// ops and vocab are borrowed: infill_free releases the state but neither of these. The two buffers
// are scratch space for comparing a pair of token texts, kept here so that they are not allocated
// for each pair.
struct murel_sampler_infill_state {
    const murel_vocab_ops* ops;
    const murel_vocab* vocab;
    std::vector<char> buf0 = std::vector<char>(512);
    std::vector<char> buf1 = std::vector<char>(512);
};

const char* infill_name(const murel_sampler*) { return "infill"; }

// Writes the token's text into buf and returns its length. A negative result is taken as the size
// needed, so the buffer grows to that size and the call is repeated; the larger buffer then serves
// later tokens as well. The text is not null-terminated by this function, so callers must go by
// the returned length.
int32_t render(const murel_sampler_infill_state* st, murel_token id, std::vector<char>& buf) {
    int32_t n = st->ops->token_to_piece(st->vocab, id, buf.data(), static_cast<int32_t>(buf.size()), 0, false);
    if (n < 0) {
        buf.resize(static_cast<size_t>(-n));
        n = st->ops->token_to_piece(st->vocab, id, buf.data(), static_cast<int32_t>(buf.size()), 0, false);
    }
    return n;
}

// Keeps candidates with p >= threshold and every end-of-generation one;
// returns the number of kept text candidates.
size_t infill_keep(const murel_sampler_infill_state* st, murel_token_data_array* cur_p, float threshold,
                   float* p_sum) {
    size_t n_combined = 0;
    size_t n_text = 0;
    float sum = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const bool eog = st->ops->is_eog(st->vocab, cur_p->data[i].id);
        if (cur_p->data[i].p < threshold && !eog) continue;
        if (!eog) n_text++;
        sum += cur_p->data[i].p;
        // Compacts in place. n_combined never runs ahead of i, so no entry is overwritten before
        // it has been read, and the relative order is kept.
        cur_p->data[n_combined++] = cur_p->data[i];
    }
    cur_p->size = n_combined;
    *p_sum = sum;
    return n_text;
}

// Decides between ending the generation and going on with text. It first weighs end tokens against
// text, then merges text pieces that begin alike, then filters twice: with a fixed threshold and
// with one that depends on how many text candidates are left.
void infill_apply(murel_sampler* smpl, murel_token_data_array* cur_p) {
    auto* st = state_of<murel_sampler_infill_state>(smpl);
    murel_sampler_softmax_impl(cur_p, true);
    float p_txt_sum = 0.0f;
    float p_eog_sum = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        if (st->ops->is_eog(st->vocab, cur_p->data[i].id)) {
            p_eog_sum += cur_p->data[i].p;
        } else {
            p_txt_sum += cur_p->data[i].p;
        }
    }
    // Scaling by the candidate count lets a small end probability win over a long, spread-out
    // list. With 10 candidates and 0.04 on end tokens, 3 * 0.04 * 10 = 1.2 exceeds 0.96 and only
    // end tokens stay; with 0.03 it is 0.9 against 0.97 and text goes on. Passing the test needs
    // p_eog_sum above 0, so the division by sum below has a nonzero divisor.
    if (3 * p_eog_sum * static_cast<float>(cur_p->size) > p_txt_sum) {
        size_t n = 0;
        for (size_t i = 0; i < cur_p->size; ++i) {
            if (st->ops->is_eog(st->vocab, cur_p->data[i].id)) cur_p->data[n++] = cur_p->data[i];
        }
        cur_p->size = n;
        float sum = 0.0f;
        for (size_t i = 0; i < n; ++i) sum += cur_p->data[i].p;
        for (size_t i = 0; i < n; ++i) cur_p->data[i].p /= sum;
        return;
    }
    // Pools the probability of pieces where one is a prefix of the other, so that variants of the
    // same continuation do not split their weight and both fail the threshold. The work grows with
    // the square of the candidate count, as both texts are rendered for each pair compared.
    for (size_t i0 = 0; i0 < cur_p->size; ++i0) {
        for (size_t i1 = 0; i1 < cur_p->size; ++i1) {
            // This test sits inside the inner loop because i0 itself can be merged away halfway
            // through; from then on it must not absorb anything more.
            if (cur_p->data[i0].logit == -INFINITY) break;
            if (i0 == i1 || cur_p->data[i1].logit == -INFINITY) continue;
            const int32_t len0 = render(st, cur_p->data[i0].id, st->buf0);
            const int32_t len1 = render(st, cur_p->data[i1].id, st->buf1);
            // Piece i0 has to be a prefix of i1 or equal to it. Empty pieces are excluded, since
            // they would count as a prefix of everything.
            if (len0 > 0 && len0 <= len1 && memcmp(st->buf0.data(), st->buf1.data(), static_cast<size_t>(len0)) == 0) {
                size_t dst = i0;
                size_t src = i1;
                // The likelier of the two survives and takes over the sum; on a tie it is the
                // prefix. With "re" at 0.1 and "return" at 0.3, "return" ends at 0.4 and "re" is
                // masked.
                if (cur_p->data[i1].p > cur_p->data[i0].p) std::swap(dst, src);
                cur_p->data[dst].p += cur_p->data[src].p;
                cur_p->data[src].logit = -INFINITY;
                cur_p->data[src].p = 0.0f;
            }
        }
    }
    float p_sum = 0.0f;
    // The probability 0 given to merged entries above makes them fail this threshold, which is how
    // they leave the array, unless they are end tokens.
    const size_t n_text = infill_keep(st, cur_p, 0.2f, &p_sum);
    if (n_text == 0) {
        // No text is likely enough, so the result is forced to one end token: end-of-turn if the
        // vocabulary has it, otherwise end-of-sequence.
        murel_token id = st->ops->eot(st->vocab);
        if (id == MUREL_TOKEN_NULL) id = st->ops->eos(st->vocab);
        if (id == MUREL_TOKEN_NULL) {
            // Without an end token there is nothing valid to steer to: keep the
            // end-of-generation candidates that survived, if any.
            MUREL_LOG_WARN("%s: the vocabulary has no end-of-turn or end-of-sequence token\n", __func__);
            if (cur_p->size > 0) {
                for (size_t i = 0; i < cur_p->size; ++i) cur_p->data[i].p /= p_sum;
            }
            return;
        }
        cur_p->size = 1;
        cur_p->data[0].id = id;
        // With a single candidate, a softmax yields 1 for any finite logit, so the exact value
        // here does not matter.
        cur_p->data[0].logit = 1.0f;
        return;
    }
    for (size_t i = 0; i < cur_p->size; ++i) cur_p->data[i].p /= p_sum;
    // The second threshold sits a little below an even share. If 0.5 and 0.2 survive the first
    // pass, they become 0.714 and 0.286 after rescaling; with two text candidates the limit is
    // 1/3, so the second one falls and the first is rescaled to 1.
    const float thold = static_cast<float>(1.0 / (static_cast<double>(n_text) + 1.0));
    infill_keep(st, cur_p, thold, &p_sum);
    for (size_t i = 0; i < cur_p->size; ++i) cur_p->data[i].p /= p_sum;
}

murel_sampler* infill_clone(const murel_sampler* smpl) {
    const auto* st = state_of<murel_sampler_infill_state>(smpl);
    return murel_sampler_init_infill_impl(st->ops, st->vocab);
}
void infill_free(murel_sampler* smpl) { delete state_of<murel_sampler_infill_state>(smpl); }

const murel_sampler_i infill_i = {
    infill_name, nullptr, infill_apply, nullptr, infill_clone, infill_free,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

murel_sampler* murel_sampler_init_infill_impl(const murel_vocab_ops* ops, const murel_vocab* vocab) {
    auto* st = new murel_sampler_infill_state();
    st->ops = ops;
    st->vocab = vocab;
    return murel_sampler_init(&infill_i, st);
}

// ---- Mirostat ----

namespace {

using mirostat_state = murel_sampler_mirostat_state;
using mirostat_v2_state = murel_sampler_mirostat_v2_state;

const char* mirostat_name(const murel_sampler*) { return "mirostat"; }
const char* mirostat_v2_name(const murel_sampler*) { return "mirostat-v2"; }

// Converting a NaN or an out-of-range float to int is undefined in C++, so both are caught first.
// The condition is written as a negated range because a NaN fails both comparisons and so lands in
// the INT32_MIN branch, which mirostat_apply then raises to 1.
int32_t float_to_int_checked(float v) {
    if (!(v >= -2147483648.0f && v < 2147483648.0f)) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Estimates how steeply the probabilities fall with rank, derives from that and from mu how many
// candidates to keep, draws one, and corrects mu by the surprise seen. The draw and the feedback
// both happen in apply, not on accept, so each call moves the generator and mu on, and calling it
// twice for one token counts twice.
void mirostat_apply(murel_sampler* smpl, murel_token_data_array* cur_p) {
    auto* st = state_of<mirostat_state>(smpl);
    murel_sampler_softmax_impl(cur_p, true);
    float sum_ti_bi = 0.0f;
    float sum_ti_sq = 0.0f;
    // An m of 100 allows 99 neighbouring pairs. An m of 0 turns into a huge unsigned bound, which
    // leaves the candidate count as the limit.
    const uint64_t bound = static_cast<uint64_t>(static_cast<int64_t>(st->m) - 1);
    for (size_t i = 0; i < bound && i + 1 < cur_p->size; ++i) {
        const float t_i = logf(static_cast<float>(i + 2) / static_cast<float>(i + 1));
        const float b_i = logf(cur_p->data[i].p / cur_p->data[i + 1].p);
        sum_ti_bi += t_i * b_i;
        sum_ti_sq += t_i * t_i;
    }
    // Slope of a least-squares line through the origin, log probability drop against log rank. A
    // pair of 0.6 and 0.15 gives ln 4 / ln 2 = 2. With a single candidate both sums are 0, the
    // slope is NaN, and k ends up as 1.
    const float s_hat = sum_ti_bi / sum_ti_sq;
    const float epsilon_hat = s_hat - 1;
    // For a slope of 2, a mu of 10 and 32000 tokens this is the square root of 1024 / (1 -
    // 1/32000), about 32.0005, so k becomes 32 before it is limited to the number of candidates.
    const float k_f = powf((epsilon_hat * powf(2, st->mu)) / (1 - powf(static_cast<float>(st->n_vocab), -epsilon_hat)),
                           1 / s_hat);
    int32_t k = float_to_int_checked(k_f);
    k = std::max(k, 1);
    k = std::min(k, static_cast<int32_t>(cur_p->size));
    if (!cur_p->sorted) murel_token_data_array_partial_sort_inplace(cur_p, k);
    cur_p->size = static_cast<size_t>(k);
    // Probabilities have to be computed again over the shortened list, because both the draw and
    // the surprise below refer to the kept set.
    murel_sampler_softmax_impl(cur_p, true);
    const int64_t idx = murel_sampler_draw_index(cur_p, st->rng);
    cur_p->selected = idx;
    const float observed = -log2f(cur_p->data[idx].p);
    // Feedback step: a choice less surprising than tau raises mu and lets more candidates in next
    // time, a more surprising one lowers it. With tau 5, eta 0.1 and a drawn probability of 0.25,
    // observed is 2 bits and mu rises by 0.3.
    st->mu = st->mu - st->eta * (observed - st->tau);
}

void mirostat_reset(murel_sampler* smpl) {
    auto* st = state_of<mirostat_state>(smpl);
    // Returns mu to the starting value that the init function uses, so what was learned from the
    // previous text does not carry over.
    st->mu = 2.0f * st->tau;
    st->seed_cur = murel_sampler_resolve_seed(st->seed);
    st->rng.seed(st->seed_cur);
}

murel_sampler* mirostat_clone(const murel_sampler* smpl) {
    const auto* st = state_of<mirostat_state>(smpl);
    murel_sampler* res = murel_sampler_init_mirostat(st->n_vocab, st->seed, st->tau, st->eta, st->m);
    auto* dst = state_of<mirostat_state>(res);
    // mu and the generator are what the sampler has built up while running; without copying them
    // the clone would start again from 2 * tau and a new random stream.
    dst->mu = st->mu;
    dst->rng = st->rng;
    return res;
}
void mirostat_free(murel_sampler* smpl) { delete state_of<mirostat_state>(smpl); }

// Simpler variant that needs no slope estimate: candidates with a surprise above mu are cut
// directly. With mu 3, probabilities 0.5, 0.3 and 0.1 have 1, 1.74 and 3.32 bits, so two remain.
// The feedback on mu is the same as in mirostat_apply.
void mirostat_v2_apply(murel_sampler* smpl, murel_token_data_array* cur_p) {
    auto* st = state_of<mirostat_v2_state>(smpl);
    murel_sampler_softmax_impl(cur_p, true);
    // Counts the leading candidates within the limit, which relies on the descending order asked
    // of the softmax call above.
    size_t n = 0;
    while (n < cur_p->size && !(-log2f(cur_p->data[n].p) > st->mu)) n++;
    // If mu has dropped so low that even the top candidate exceeds it, that one is still kept so
    // there is something to draw.
    cur_p->size = std::max<size_t>(n, 1);
    murel_sampler_softmax_impl(cur_p, true);
    const int64_t idx = murel_sampler_draw_index(cur_p, st->rng);
    cur_p->selected = idx;
    const float observed = -log2f(cur_p->data[idx].p);
    st->mu = st->mu - st->eta * (observed - st->tau);
}

void mirostat_v2_reset(murel_sampler* smpl) {
    auto* st = state_of<mirostat_v2_state>(smpl);
    st->mu = 2.0f * st->tau;
    st->seed_cur = murel_sampler_resolve_seed(st->seed);
    st->rng.seed(st->seed_cur);
}

murel_sampler* mirostat_v2_clone(const murel_sampler* smpl) {
    const auto* st = state_of<mirostat_v2_state>(smpl);
    murel_sampler* res = murel_sampler_init_mirostat_v2(st->seed, st->tau, st->eta);
    auto* dst = state_of<mirostat_v2_state>(res);
    dst->mu = st->mu;
    dst->rng = st->rng;
    return res;
}
void mirostat_v2_free(murel_sampler* smpl) { delete state_of<mirostat_v2_state>(smpl); }

}  // namespace

const murel_sampler_i murel_sampler_mirostat_i = {
    mirostat_name, nullptr, mirostat_apply, mirostat_reset, mirostat_clone, mirostat_free,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

const murel_sampler_i murel_sampler_mirostat_v2_i = {
    mirostat_v2_name, nullptr, mirostat_v2_apply, mirostat_v2_reset, mirostat_v2_clone, mirostat_v2_free,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

murel_sampler* murel_sampler_init_mirostat(int32_t n_vocab, uint32_t seed, float tau, float eta, int32_t m) {
    const uint32_t seed_cur = murel_sampler_resolve_seed(seed);
    return murel_sampler_init(&murel_sampler_mirostat_i,
                              new mirostat_state{n_vocab, seed, seed_cur, tau, eta, m, 2.0f * tau,
                                                 std::mt19937(seed_cur)});
}

murel_sampler* murel_sampler_init_mirostat_v2(uint32_t seed, float tau, float eta) {
    const uint32_t seed_cur = murel_sampler_resolve_seed(seed);
    return murel_sampler_init(&murel_sampler_mirostat_v2_i,
                              new mirostat_v2_state{seed, seed_cur, tau, eta, 2.0f * tau, std::mt19937(seed_cur)});
}

// ---- adaptive-p ----

namespace {

using adaptive_p_state = murel_sampler_adaptive_p_state;

const char* adaptive_p_name(const murel_sampler*) { return "adaptive-p"; }

// Steers the long-run average probability of the chosen tokens towards target. It reshapes the
// logits to favour candidates near an aim point, draws one and notes it as pending;
// adaptive_p_accept later feeds its original probability into the running average.
void adaptive_p_apply(murel_sampler* smpl, murel_token_data_array* cur_p) {
    auto* st = state_of<adaptive_p_state>(smpl);
    murel_sampler_softmax_impl(cur_p, false);
    // A negative target switches the steering off: this is then a plain draw, and no pending token
    // is noted for accept.
    if (st->target < 0.0f) {
        cur_p->selected = murel_sampler_draw_index(cur_p, st->rng);
        return;
    }
    // Saved before the logits are reshaped, because the average must follow the model's own
    // probabilities, not the ones produced by the steering.
    st->saved_probs.resize(cur_p->size);
    for (size_t i = 0; i < cur_p->size; ++i) st->saved_probs[i] = cur_p->data[i].p;
    float a = std::min(std::max(st->target, 0.0f), 1.0f);
    // Aims as far beyond the target as the average is off on the other side. With target 0.3 and
    // an average of 0.4 the aim is 0.6 - 0.4 = 0.2. The result can leave the range of a
    // probability, hence the second clamp.
    if (st->total_weight != 0.0f) a = 2.0f * a - st->weighted_sum / st->total_weight;
    a = std::min(std::max(a, 0.0f), 1.0f);
    for (size_t i = 0; i < cur_p->size; ++i) {
        if (cur_p->data[i].logit == -INFINITY) continue;
        const float d = fabsf(cur_p->data[i].p - a) * 3.3333333f;
        // Peaks at 5 where the probability equals the aim. A distance of 0.3 makes d about 1 and
        // the logit about 0; a distance of 0.6 makes d about 2 and the logit about -8.3. For large
        // d the fall is close to linear.
        cur_p->data[i].logit = 5.0f - (10.0f * d * d) / (d + 1.0f);
    }
    murel_sampler_softmax_impl(cur_p, false);
    const int64_t idx = murel_sampler_draw_index(cur_p, st->rng);
    cur_p->selected = idx;
    st->pending_token_id = cur_p->data[idx].id;
    st->pending_token_idx = static_cast<int32_t>(idx);
}

// Updates the decayed average only if the accepted token is the one last drawn here; a token
// chosen elsewhere leaves the average alone. The pending fields are cleared either way, so one
// draw counts at most once.
void adaptive_p_accept(murel_sampler* smpl, murel_token token) {
    auto* st = state_of<adaptive_p_state>(smpl);
    if (token == st->pending_token_id) {
        OVRA_ASSERT(st->pending_token_id != MUREL_TOKEN_NULL);
        OVRA_ASSERT(st->pending_token_idx != -1);
        // A clone carries the pending index but not the probabilities it indexes.
        if (static_cast<size_t>(st->pending_token_idx) < st->saved_probs.size()) {
            st->weighted_sum = st->decay * st->weighted_sum + st->saved_probs[static_cast<size_t>(st->pending_token_idx)];
            st->total_weight = st->decay * st->total_weight + 1.0f;
        }
    }
    st->pending_token_id = MUREL_TOKEN_NULL;
    st->pending_token_idx = -1;
}

// The sum and weight start as if the target had been met for a long time, so the first aim is the
// target itself. With decay 0.9 the weight is 10 and stays there, since 0.9 * 10 + 1 = 10. With
// target 0.3 the sum is 3; accepting a 0.6 makes it 3.3, the average 0.33 and the next aim 0.27.
void adaptive_p_reset(murel_sampler* smpl) {
    auto* st = state_of<adaptive_p_state>(smpl);
    st->weighted_sum = st->target / (1.0f - st->decay);
    st->total_weight = 1.0f / (1.0f - st->decay);
    st->pending_token_id = MUREL_TOKEN_NULL;
    st->pending_token_idx = -1;
    st->seed_cur = murel_sampler_resolve_seed(st->seed);
    st->rng.seed(st->seed_cur);
}

murel_sampler* adaptive_p_clone(const murel_sampler* smpl) {
    const auto* st = state_of<adaptive_p_state>(smpl);
    murel_sampler* res = murel_sampler_init_adaptive_p(st->target, st->decay, st->seed);
    auto* dst = state_of<adaptive_p_state>(res);
    dst->weighted_sum = st->weighted_sum;
    dst->total_weight = st->total_weight;
    dst->pending_token_id = st->pending_token_id;
    dst->pending_token_idx = st->pending_token_idx;
    return res;
}
void adaptive_p_free(murel_sampler* smpl) { delete state_of<adaptive_p_state>(smpl); }

const murel_sampler_i adaptive_p_i = {
    adaptive_p_name, adaptive_p_accept, adaptive_p_apply, adaptive_p_reset, adaptive_p_clone, adaptive_p_free,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

murel_sampler* murel_sampler_init_adaptive_p(float target, float decay, uint32_t seed) {
    // The upper limit keeps 1 - decay away from zero, so the starting weight is at most about 100.
    decay = std::min(std::max(decay, 0.0f), 0.99f);
    auto* st = new adaptive_p_state();
    st->target = target;
    st->decay = decay;
    st->seed = seed;
    st->seed_cur = murel_sampler_resolve_seed(seed);
    st->rng.seed(st->seed_cur);
    st->weighted_sum = target / (1.0f - decay);
    st->total_weight = 1.0f / (1.0f - decay);
    return murel_sampler_init(&adaptive_p_i, st);
}

// ---- DRY ----

namespace {

// These limits bound the set-up work and the size of the breaker map: the length of a breaker
// text, the number of distinct breakers, and the tokens stored after a head token.
constexpr size_t k_dry_max_breaker_len = 40;
constexpr size_t k_dry_max_breakers = 64;
constexpr size_t k_dry_max_tail = 20;

// dry_processed_breakers is built once and stays unchanged by reset. dry_repeat_count and
// dry_max_token_repeat are scratch that dry_apply fills anew; they live here to reuse their
// memory. last_tokens is the history, written by dry_accept and created with the window as its
// size.
struct murel_sampler_dry_state {
    float dry_multiplier;
    float dry_base;
    int32_t dry_allowed_length;
    int32_t dry_penalty_last_n;
    std::unordered_multimap<murel_token, std::vector<murel_token>> dry_processed_breakers;
    std::vector<int32_t> dry_repeat_count;
    std::unordered_map<murel_token, int32_t> dry_max_token_repeat;
    ring_buffer<murel_token> last_tokens;
};

const char* dry_name(const murel_sampler*) { return "dry"; }

// A head token can have several tails, so the whole range for that key is searched. dry_apply also
// calls this with an empty tail to ask whether the token contains a complete breaker by itself.
bool has_tail(const std::unordered_multimap<murel_token, std::vector<murel_token>>& m, murel_token head,
              const std::vector<murel_token>& tail) {
    auto range = m.equal_range(head);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == tail) return true;
    }
    return false;
}

// Finds each way a breaker text can begin inside a vocabulary token and stores it as that token
// plus the tokens of the remaining text. For breaker "abc", a token "xabcx" is stored with an
// empty tail, while "xab" matches two characters and is stored with the tokens of "c".
void dry_add_breaker(const murel_vocab_ops* ops, const murel_vocab* vocab, const std::vector<std::string>& texts,
                     const std::string& b, std::unordered_multimap<murel_token, std::vector<murel_token>>& out) {
    const size_t len = b.size();
    // Keyed by the number of breaker characters already matched. The remainder depends on nothing
    // else, so it is tokenized once per length instead of once per matching vocabulary token.
    std::map<size_t, std::vector<murel_token>> rest_cache;
    for (size_t d = 0; d < texts.size(); ++d) {
        const std::string& w = texts[d];
        const murel_token id = static_cast<murel_token>(d);
        if (w.size() >= len && w.find(b) != std::string::npos) {
            out.emplace(id, std::vector<murel_token>());
            continue;
        }
        for (size_t pos = w.find(b[0]); pos != std::string::npos; pos = w.find(b[0], pos + 1)) {
            bool match = true;
            size_t j = 1;
            // Runs until the token's text ends. Whole matches were handled above, so on a match j
            // is less than len and some breaker text is left to tokenize.
            for (; j < len && pos + j < w.size(); ++j) {
                if (w[pos + j] != b[j]) {
                    match = false;
                    break;
                }
            }
            if (!match) continue;
            auto it = rest_cache.find(j);
            if (it == rest_cache.end()) {
                std::vector<murel_token> toks = ops->tokenize(vocab, b.substr(j), false, false);
                if (toks.size() > k_dry_max_tail) toks.resize(k_dry_max_tail);
                it = rest_cache.emplace(j, std::move(toks)).first;
            }
            if (!has_tail(out, id, it->second)) out.emplace(id, it->second);
        }
    }
}

void dry_process_breakers(const murel_vocab_ops* ops, const murel_vocab* vocab, const char** seq_breakers,
                          size_t num_breakers,
                          std::unordered_multimap<murel_token, std::vector<murel_token>>& out) {
    const int32_t n = ops->n_tokens(vocab);
    std::vector<std::string> texts(static_cast<size_t>(std::max(n, 0)));
    // Each token's text is produced once here and shared by the breakers, as the search below goes
    // through the full vocabulary for each of them.
    for (int32_t i = 0; i < n; ++i) texts[static_cast<size_t>(i)] = ops->detokenize(vocab, {i}, true);
    std::set<std::string> seen;
    for (size_t i = 0; i < num_breakers; ++i) {
        // Empty breakers have to be dropped here, because dry_add_breaker reads the first
        // character to find its starting points.
        if (!seq_breakers[i] || !seq_breakers[i][0]) {
            MUREL_LOG_WARN("skipping null or empty DRY sequence breaker at index %zu\n", i);
            continue;
        }
        std::string b = seq_breakers[i];
        if (b.size() > k_dry_max_breaker_len) {
            MUREL_LOG_WARN("truncating DRY sequence breaker to %d characters\n", static_cast<int>(k_dry_max_breaker_len));
            b.resize(k_dry_max_breaker_len);
        }
        // Checked after truncation, so two long breakers that agree in their first 40 characters
        // count as one. Repeats are skipped before the limit is tested and do not use it up.
        if (!seen.insert(b).second) continue;
        if (seen.size() > k_dry_max_breakers) {
            MUREL_LOG_WARN("ignoring DRY sequence breaker at index %zu: more than %d distinct breakers\n", i,
                           static_cast<int>(k_dry_max_breakers));
            break;
        }
        dry_add_breaker(ops, vocab, texts, b, out);
    }
}

void dry_accept(murel_sampler* smpl, murel_token token) {
    auto* st = state_of<murel_sampler_dry_state>(smpl);
    if (st->dry_multiplier == 0.0f || st->dry_base < 1.0f || st->dry_penalty_last_n == 0) return;
    st->last_tokens.push_back(token);
}

// Lowers the logit of tokens that would extend a repetition. It reads the recent tokens newest
// first, finds how far back a breaker allows a repeat to reach, measures how long a match with the
// present ending exists at each earlier position, and penalises the token that followed that
// earlier match.
void dry_apply(murel_sampler* smpl, murel_token_data_array* cur_p) {
    auto* st = state_of<murel_sampler_dry_state>(smpl);
    if (st->dry_multiplier == 0.0f || st->dry_base < 1.0f || st->dry_penalty_last_n == 0) return;
    const int32_t n = static_cast<int32_t>(
        std::min<size_t>(static_cast<size_t>(st->dry_penalty_last_n), st->last_tokens.size()));
    if (n <= st->dry_allowed_length) return;
    auto t = [&](int32_t i) { return st->last_tokens.back_at(static_cast<size_t>(i)); };

    st->dry_repeat_count.assign(static_cast<size_t>(n), 0);
    st->dry_max_token_repeat.clear();

    // Finds the nearest breaker, walking back from the newest token, and caps repeats at the
    // tokens that came after it. With the head at i = 5 and a one-token tail at 4, longest is 1
    // and the cap is 4, for positions 0 to 3.
    int32_t rep_limit = n;
    for (int32_t i = 0; i < n; ++i) {
        auto range = st->dry_processed_breakers.equal_range(t(i));
        if (range.first == range.second) continue;
        int32_t longest = -1;
        for (auto it = range.first; it != range.second; ++it) {
            const int32_t len = static_cast<int32_t>(it->second.size());
            // A tail lies on the newer side of its head, and there are just i newer tokens, so
            // longer tails cannot fit. Starting longest at -1 lets an empty tail match; among
            // several matches the longest gives the tightest cap.
            if (len > longest && len <= i) {
                bool match = true;
                for (int32_t j = 0; j < len; ++j) {
                    if (it->second[static_cast<size_t>(j)] != t(i - 1 - j)) {
                        match = false;
                        break;
                    }
                }
                if (match) longest = len;
            }
        }
        if (longest >= 0) {
            rep_limit = i - longest;
            break;
        }
    }
    if (rep_limit < st->dry_allowed_length) return;

    // Z-algorithm over the window read newest first.
    auto& rc = st->dry_repeat_count;
    // lt and rt bound the matched stretch that reaches furthest back. They hold uncapped
    // positions, although the stored lengths are capped at rep_limit. The entry for distance k is
    // rc[n - 1 - k]; distance 0 would compare the text with itself and is left at 0.
    int32_t lt = 0;
    int32_t rt = 0;
    for (int32_t k = 1; k < n; ++k) {
        if (k > rt) {
            int32_t m = 0;
            while (m + k < n && t(m) == t(m + k)) ++m;
            rc[static_cast<size_t>(n - 1 - k)] = std::min(m, rep_limit);
            if (m > 0) {
                lt = k;
                rt = k + m - 1;
            }
        } else {
            // Inside the known stretch the text repeats its own beginning, so the entry at
            // distance k - lt already tells the length. That entry may have been capped, but then
            // the true length is at least rep_limit too, and the minimum comes out the same.
            const int32_t v = rc[static_cast<size_t>(n - 1 - (k - lt))];
            if (v < rt - k + 1) {
                rc[static_cast<size_t>(n - 1 - k)] = std::min(v, rep_limit);
            } else {
                // The known match reaches the edge of the stretch, so comparison resumes just past
                // it. As rt only moves forward, the whole pass stays linear in the window size.
                int32_t i = rt + 1;
                while (i < n && t(i) == t(i - k)) ++i;
                rc[static_cast<size_t>(n - 1 - k)] = std::min(i - k, rep_limit);
                lt = k;
                rt = i - 1;
            }
        }
    }

    // Turns match lengths into tokens to penalise. For the history A B C A B, the ending "A B"
    // also occurs at the start, so rc[1] is 2, and t(5 - 2 - 1) = t(2) is C, the token that
    // followed it. If a token followed several matches, the longest counts.
    for (int32_t i = 0; i + 1 < n; ++i) {
        const int32_t r = rc[static_cast<size_t>(i)];
        if (r < st->dry_allowed_length) continue;
        const murel_token tok = t(n - 2 - i);
        auto it = st->dry_max_token_repeat.find(tok);
        if (it == st->dry_max_token_repeat.end()) {
            st->dry_max_token_repeat.emplace(tok, r);
        } else if (it->second < r) {
            it->second = r;
        }
    }

    int32_t max_exponent = 0;
    // Keeps the power from growing without bound: a base of 1.75 allows an exponent up to 88.72 /
    // 0.5596, cut to 158. A base practically equal to 1 leaves max_exponent at 0, which means no
    // cap below, and avoids dividing by a logarithm close to zero.
    if (st->dry_base > 1.000001f) max_exponent = static_cast<int32_t>(88.7228391f / logf(st->dry_base));
    for (size_t i = 0; i < cur_p->size; ++i) {
        auto it = st->dry_max_token_repeat.find(cur_p->data[i].id);
        if (it == st->dry_max_token_repeat.end()) continue;
        // A token that contains a whole breaker ends a repetition rather than extending it, so it
        // is exempt.
        if (has_tail(st->dry_processed_breakers, cur_p->data[i].id, {})) continue;
        // A repeat of exactly the allowed length already costs the multiplier, as the exponent is
        // 0. With multiplier 0.8, base 1.75, allowed length 2 and a repeat of 4, the penalty is
        // 0.8 * 1.75^2 = 2.45.
        int32_t e = it->second - st->dry_allowed_length;
        if (max_exponent > 0 && e > max_exponent) e = max_exponent;
        const float penalty = static_cast<float>(st->dry_multiplier * pow(st->dry_base, e));
        cur_p->data[i].logit -= penalty;
    }
    cur_p->sorted = false;
}

void dry_reset(murel_sampler* smpl) {
    auto* st = state_of<murel_sampler_dry_state>(smpl);
    st->last_tokens.clear();
    st->dry_repeat_count.clear();
    st->dry_max_token_repeat.clear();
}

// Passes no vocabulary and no breakers, so the costly scan is skipped, and copies the finished map
// instead. The cast of the new state holds because these settings already passed the checks in the
// init function; settings that fail them yield an empty sampler with no DRY state.
murel_sampler* dry_clone(const murel_sampler* smpl) {
    const auto* st = state_of<murel_sampler_dry_state>(smpl);
    murel_sampler* res = murel_sampler_init_dry_impl(nullptr, nullptr, st->dry_multiplier, st->dry_base,
                                                     st->dry_allowed_length, st->dry_penalty_last_n, nullptr, 0);
    auto* dst = state_of<murel_sampler_dry_state>(res);
    dst->dry_processed_breakers = st->dry_processed_breakers;
    dst->dry_repeat_count = st->dry_repeat_count;
    dst->dry_max_token_repeat = st->dry_max_token_repeat;
    dst->last_tokens = st->last_tokens;
    return res;
}
void dry_free(murel_sampler* smpl) { delete state_of<murel_sampler_dry_state>(smpl); }

const murel_sampler_i dry_i = {
    dry_name, dry_accept, dry_apply, dry_reset, dry_clone, dry_free,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

murel_sampler* murel_sampler_init_dry_impl(const murel_vocab_ops* ops, const murel_vocab* vocab,
                                           float dry_multiplier, float dry_base, int32_t dry_allowed_length,
                                           int32_t dry_penalty_last_n, const char** seq_breakers,
                                           size_t num_breakers) {
    // A zero or negative window turns the sampler off, so a stored dry_penalty_last_n is positive
    // and can be cast to size_t. The base test is negated so that a NaN is rejected as well.
    const int32_t window = std::max(dry_penalty_last_n, 0);
    if (dry_multiplier == 0.0f || !(dry_base >= 1.0f) || window == 0) return murel_sampler_init_empty("?dry");
    std::unordered_multimap<murel_token, std::vector<murel_token>> breakers;
    if (seq_breakers && num_breakers != 0 && ops) dry_process_breakers(ops, vocab, seq_breakers, num_breakers, breakers);
    auto* st = new murel_sampler_dry_state{dry_multiplier, dry_base, dry_allowed_length, window, std::move(breakers),
                                           std::vector<int32_t>(static_cast<size_t>(window), 0), {},
                                           ring_buffer<murel_token>(static_cast<size_t>(window))};
    return murel_sampler_init(&dry_i, st);
}

// ---- grammar sampler ----

namespace {

// Owns grammar, which may be null; accept and apply then do nothing. The text and root name are
// kept because reset parses the grammar again from them. ops and vocab are borrowed.
struct murel_sampler_grammar_state {
    const murel_vocab_ops* ops;
    const murel_vocab* vocab;
    std::string grammar_text;
    std::string root_name;
    murel_grammar* grammar = nullptr;
};

const char* grammar_name(const murel_sampler*) { return "grammar"; }

void grammar_accept(murel_sampler* smpl, murel_token token) {
    auto* st = state_of<murel_sampler_grammar_state>(smpl);
    if (st->grammar) murel_grammar_accept(st->grammar, token);
}

void grammar_apply(murel_sampler* smpl, murel_token_data_array* cur_p) {
    auto* st = state_of<murel_sampler_grammar_state>(smpl);
    if (st->grammar) murel_grammar_apply(st->grammar, cur_p);
}

// Goes back to the start of the grammar by building a new one from the stored text with the same
// triggers. If that throws, the error is logged and the sampler goes on without a grammar.
void grammar_reset(murel_sampler* smpl) {
    auto* st = state_of<murel_sampler_grammar_state>(smpl);
    if (!st->grammar) return;
    std::vector<const char*> patterns;
    // These pointers, like the tokens reference below, refer to memory inside the old grammar, so
    // it must not be freed until the new one has been built.
    for (const auto& tp : st->grammar->trigger_patterns) patterns.push_back(tp.pattern.c_str());
    const std::vector<murel_token>& tokens = st->grammar->trigger_tokens;
    murel_grammar* fresh = nullptr;
    try {
        fresh = murel_grammar_init_impl(st->ops, st->grammar->vocab, st->grammar_text.c_str(), st->root_name.c_str(),
                                        st->grammar->lazy, patterns.data(), patterns.size(), tokens.data(),
                                        tokens.size());
    } catch (const std::exception& e) {
        MUREL_LOG_ERROR("%s: %s\n", __func__, e.what());
    }
    murel_grammar_free(st->grammar);
    st->grammar = fresh;
}

// Creates a sampler without a grammar, which needs no parsing, and then copies the live grammar
// into it, so the clone continues from the present parse position instead of the beginning.
murel_sampler* grammar_clone(const murel_sampler* smpl) {
    const auto* st = state_of<murel_sampler_grammar_state>(smpl);
    murel_sampler* result =
        murel_sampler_grammar_create(st->ops, st->vocab, nullptr, nullptr, false, nullptr, 0, nullptr, 0);
    OVRA_ASSERT(result);
    if (st->grammar) {
        auto* dst = state_of<murel_sampler_grammar_state>(result);
        dst->grammar_text = st->grammar_text;
        dst->root_name = st->root_name;
        dst->grammar = murel_grammar_clone(st->grammar);
    }
    return result;
}

void grammar_free(murel_sampler* smpl) {
    auto* st = state_of<murel_sampler_grammar_state>(smpl);
    murel_grammar_free(st->grammar);
    delete st;
}

const murel_sampler_i grammar_i = {
    grammar_name, grammar_accept, grammar_apply, grammar_reset, grammar_clone, grammar_free,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// A null or empty grammar text is valid and gives a sampler that lets everything through. A text
// without a root name, or one that fails to parse, returns null after the half-built state is
// released, so callers have to check the result.
murel_sampler* murel_sampler_grammar_create(const murel_vocab_ops* ops, const murel_vocab* vocab,
                                            const char* grammar_str, const char* grammar_root, bool lazy,
                                            const char** trigger_patterns, size_t num_trigger_patterns,
                                            const murel_token* trigger_tokens, size_t num_trigger_tokens) {
    auto* st = new murel_sampler_grammar_state();
    st->ops = ops;
    st->vocab = vocab;
    if (grammar_str && grammar_str[0] != 0) {
        if (!grammar_root) {
            MUREL_LOG_ERROR("%s: no root rule name given\n", __func__);
            delete st;
            return nullptr;
        }
        try {
            st->grammar = murel_grammar_init_impl(ops, vocab, grammar_str, grammar_root, lazy, trigger_patterns,
                                                  num_trigger_patterns, trigger_tokens, num_trigger_tokens);
        } catch (const std::exception& e) {
            MUREL_LOG_ERROR("%s: %s\n", __func__, e.what());
            st->grammar = nullptr;
        }
        if (!st->grammar) {
            delete st;
            return nullptr;
        }
        st->grammar_text = grammar_str;
        st->root_name = grammar_root;
    }
    return murel_sampler_init(&grammar_i, st);
}

// Recognises a grammar sampler by the address of its interface table, which makes the cast valid;
// other samplers and null give null. The grammar remains owned by the sampler, and a reset frees
// it, so the returned pointer should not be kept across one.
murel_grammar* murel_sampler_grammar_get(const murel_sampler* smpl) {
    if (!smpl || smpl->iface != &grammar_i) return nullptr;
    return state_of<murel_sampler_grammar_state>(smpl)->grammar;
}
