// Block-diffusion drafters: the target's layer inputs are fed into the draft
// context after every target batch, and one decode of the last accepted
// token followed by mask tokens proposes a whole block. Variants: plain
// logits, the Markov-context head with its confidence and sampled rows, and
// the two candidate lattices.
#include "common-init.h"
#include "sampling.h"
#include "speculative-impl.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <stdexcept>

namespace {

// Empty when the lookup fails, which callers take as "use the default". The buffer starts zeroed
// and the result stops at the first zero byte, so buf_size must cover the longest value a caller
// compares against plus its terminator.
std::string meta_str(const murel_model* m, const char* key, size_t buf_size = 32) {
    std::vector<char> buf(buf_size, 0);
    if (murel_model_meta_val_str(m, key, buf.data(), buf.size()) < 0) return {};
    return std::string(buf.data());
}

// 53 bits of a uniform double in [0, 1) from two outputs of the generator.
double uniform53(std::mt19937& rng) {
    // b supplies the upper 32 bits (21 to 52) and the top 21 bits of a supply bits 0 to 20, giving
    // an integer below 2^53; the factor is 2^-53, so the largest result is 1 - 2^-53. The two
    // draws stay in this order, or the same seed would give other numbers.
    const uint64_t a = rng(), b = rng();
    return double((b << 21) | (a >> 11)) * (1.0 / 9007199254740992.0);
}

// Reseeds only when the seed differs from the one in `applied`, so successive drafts with one seed
// continue a single random stream. Seeds are widened to 64 bits so that -1 can mean "none applied
// yet" without colliding with a real seed.
void reseed(std::mt19937& rng, int64_t& applied, uint32_t seed) {
    if (int64_t(seed) == applied) return;
    applied = int64_t(seed);
    // A seed with all bits set asks for a nondeterministic start; other values give a repeatable
    // stream. Because `applied` records the all-ones value too, the random start is drawn once and
    // kept until `applied` is set back to -1.
    rng.seed(seed == 0xFFFFFFFFu ? std::random_device{}() : (seed ^ 0x85EBCA6Bu));
}

// What differs between the variants when impl_dflash::init() runs. n_block_max is the most tokens
// one block can propose, the two allow flags permit an optimisation that init() may still turn
// down, and nextn_masked is handed to the draft context's NextN output setting.
struct dflash_init_config {
    int32_t n_block_max;
    bool allow_backend_sampling;
    bool allow_device_features;
    bool nextn_masked;
};

// Shared base of the block drafters and itself the plain-logits variant. Construction has two
// stages: the constructor reads the model's metadata, and init() must follow before begin, process
// or draft, since it creates the batches and samplers. Derived constructors call init() last,
// after setting up their own state; the plain variant gets it from the factory.
class impl_dflash : public common_speculative_impl {
public:
    impl_dflash(const common_params_speculative& settings, uint32_t n_seq, int32_t type)
        : common_speculative_impl(type, n_seq, settings.draft.n_max), params(settings.draft) {
        const char* fn = "common_speculative_impl_draft_dflash";
        OVRA_ASSERT(params.ctx_tgt != nullptr && params.ctx_dft != nullptr);
        const murel_model* dm = murel_get_model(params.ctx_dft);
        const murel_model* tm = murel_get_model(params.ctx_tgt);
        target_layer_ids = murel_model_dflash_target_layer_ids(dm);
        n_extract = uint32_t(std::max(murel_model_dflash_n_target_layers(dm), 0));
        OVRA_ASSERT(n_extract > 0 && target_layer_ids != nullptr);
        n_embd_tgt = murel_model_n_embd(tm);
        n_embd_dec = murel_model_n_embd(dm);
        // One fed entry carries the inputs of the extracted target layers side by side: 3 layers
        // of width 2048 make a row of 6144 floats.
        feature_width = int32_t(n_extract) * n_embd_tgt;

        const std::string bs = meta_str(dm, "dflash.block_size");
        // A missing key means a block of 16. The block counts the last accepted token as well as
        // the masks.
        block_size = bs.empty() ? 16 : std::atoi(bs.c_str());
        causal = meta_str(dm, "dflash.attention.causal") == "true";

        // A draft with a vocabulary of its own must speak the target's.
        const murel_vocab* vd = murel_model_get_vocab(dm);
        // A draft whose vocabulary type is NONE has nothing to compare, so the check is passed
        // over for it.
        if (murel_vocab_type(vd) != MUREL_VOCAB_TYPE_NONE && !common_speculative_are_compatible(tm, dm)) {
            throw std::runtime_error("the draft model's vocabulary does not match the target model's");
        }
        mask_token_id = murel_vocab_mask(vd);
        if (mask_token_id < 0) {
            // The placeholder's id is never read by graphs with a mask embedding of their own.
            common_log_msg(2, OVRA_LOG_LEVEL_WARN, "%s: draft vocabulary has no mask token, using token 0\n", fn);
            mask_token_id = 0;
        }
        common_log_msg(3, OVRA_LOG_LEVEL_INFO, "%s: adding speculative implementation '%s'\n", fn,
                       common_speculative_type_to_str(type).c_str());
        common_log_msg(3, OVRA_LOG_LEVEL_INFO, "%s: - n_max=%d, n_min=%d, p_min=%.2f\n", fn, params.n_max,
                       params.n_min, double(params.p_min));
        common_log_msg(3, OVRA_LOG_LEVEL_INFO, "%s: - block_size=%d, mask_token_id=%d, n_extract=%u\n", fn, block_size,
                       mask_token_id, n_extract);
    }

    // Also runs when a derived constructor throws, because this base is complete by then; that is
    // how samplers made by a half-finished init() get released.
    ~impl_dflash() override {
        for (size_t s = 0; s < backend_samplers.size(); ++s) {
            if (!backend_samplers[s]) continue;
            // Detach before freeing, or the draft context would be left holding a pointer to a
            // freed chain.
            if (params.ctx_dft) murel_set_sampler(params.ctx_dft, murel_seq_id(s), nullptr);
            murel_sampler_free(backend_samplers[s]);
        }
        for (common_sampler* g : samplers) common_sampler_free(g);
    }

    // Lets the factory work out the plain variant's block limit before it calls init().
    int32_t trained_block_size() const { return block_size; }

    // Second construction stage: clamps the draft sizes, makes one CPU sampler for each sequence,
    // tries to offload sampling, and switches on the target's layer inputs and the draft's NextN
    // rows. Call it once; a second call would append another set of samplers.
    void init(const dflash_init_config& config) {
        const char* fn = "init";
        if (config.n_block_max < params.n_max || config.n_block_max < params.n_min) {
            common_log_msg(2, OVRA_LOG_LEVEL_WARN,
                           "%s: requested draft size (n_max=%d, n_min=%d) exceeds the trained block size %d -- "
                           "clamping to %d\n",
                           fn, params.n_max, params.n_min, block_size, config.n_block_max);
            // n_min is lowered along with n_max, since a minimum above the longest possible draft
            // would make drop_short() discard whatever is proposed. With a limit of 15, n_max=20
            // and n_min=18 both become 15.
            params.n_max = std::min(params.n_max, config.n_block_max);
            params.n_min = std::min(params.n_min, config.n_block_max);
        }
        // Keeps the inherited n_max equal to the clamped setting: the plain draft() reads this
        // one, the derived ones read params.n_max.
        n_max = params.n_max;
        batch = common_batch(params.ctx_dft);
        batch_features = common_batch(params.ctx_dft);

        common_params_sampling sp;
        sp.no_perf = false;
        sp.top_k = 10;
        sp.samplers = {COMMON_SAMPLER_TYPE_TOP_K};
        const murel_model* dm = murel_get_model(params.ctx_dft);
        samplers.reserve(n_seq);  // a push that could fail would lose the sampler just made
        for (uint32_t s = 0; s < n_seq; ++s) {
            // common_sampler_init takes its parameters by reference and may change them, so each
            // sequence starts from a fresh copy.
            common_params_sampling copy = sp;
            samplers.push_back(common_sampler_init(dm, copy));
            if (!samplers.back()) throw std::runtime_error("cannot create the draft sampler");
        }
        backend_samplers.assign(n_seq, nullptr);
        // Offloading is optional for each sequence. A null entry in backend_samplers means that
        // sequence has no chain attached and relies on its CPU sampler.
        if (params.backend_sampling && config.allow_backend_sampling) {
            for (uint32_t s = 0; s < n_seq; ++s) {
                murel_sampler_chain_params cp = murel_sampler_chain_default_params();
                cp.no_perf = true;
                murel_sampler* chain = murel_sampler_chain_init(cp);
                // Until the context accepts it, nothing else owns the chain, so a throw while
                // adding to it must free it here.
                try {
                    murel_sampler_chain_add(chain, murel_sampler_init_top_k(10));
                } catch (...) {
                    murel_sampler_free(chain);
                    throw;
                }
                // An accepted chain is still owned by this object, which detaches and frees it in
                // the destructor; a refused one is freed at once and the loop goes on with the
                // next sequence.
                if (murel_set_sampler(params.ctx_dft, murel_seq_id(s), chain)) {
                    backend_samplers[s] = chain;
                } else {
                    SPEC_LOG(2, OVRA_LOG_LEVEL_WARN, fn, "backend offload failed for seq_id=%d; using CPU sampler\n",
                             int(s));
                    murel_sampler_free(chain);
                }
            }
        }
        bool increasing = true;
        for (uint32_t j = 0; j < n_extract; ++j) {
            // Has the target context keep the input of this layer during its decodes; process()
            // reads those rows afterwards and aborts on the host path if one is missing.
            murel_set_embeddings_layer_inp(params.ctx_tgt, uint32_t(target_layer_ids[j]), true);
            // The device path is used only for strictly increasing layer ids: {2, 9, 17}
            // qualifies, {2, 9, 9} and {9, 2} fall back to host copies.
            if (j > 0 && target_layer_ids[j] <= target_layer_ids[j - 1]) increasing = false;
        }
        features_on_device = false;
        const char* env = std::getenv("MUREL_DFLASH_DEV");
        // The environment variable can only switch the device path off. Unset or a nonzero number
        // leaves it allowed; "0", or text that atoi reads as 0, forces host copies.
        if (config.allow_device_features && increasing && (!env || std::atoi(env) != 0)) {
            murel_set_embeddings_layer_inp_dev(params.ctx_tgt, true);
            // The target's device buffer is switched on first, then the draft context is asked
            // whether it can read rows from it. If it cannot, the switch is undone so that
            // process() finds host copies.
            features_on_device = murel_can_read_embd_rows(params.ctx_dft);
            if (!features_on_device) murel_set_embeddings_layer_inp_dev(params.ctx_tgt, false);
        }
        common_log_msg(3, OVRA_LOG_LEVEL_INFO, "%s: DFlash target features via %s\n", fn,
                       features_on_device ? "device buffer" : "host copies");
        murel_set_embeddings_nextn(params.ctx_dft, true, config.nextn_masked);
        murel_set_causal_attn(params.ctx_dft, causal);
    }

    // Only a check, nothing is fed here. A prompt of N tokens occupies positions 0 to N-1, so with
    // N=100 a draft context that ends at 98 draws the warning, and drafting still goes ahead.
    void begin(int32_t seq_id, const std::vector<murel_token>& prompt) override {
        if (seq_id < 0 || uint32_t(seq_id) >= n_seq) return;
        const int32_t N = int32_t(prompt.size());
        if (N <= 0) return;
        const murel_pos pm = murel_memory_seq_pos_max(murel_get_memory(params.ctx_dft), seq_id);
        if (pm < N - 1) {
            common_log_msg(2, OVRA_LOG_LEVEL_WARN,
                           "%s: ctx_dft pos_max=%d < N-1=%d - process() did not run on every prefill ubatch. Drafts "
                           "may degrade.\n",
                           "begin", int(pm), N - 1);
        }
    }

    // Mirrors a decoded target batch into the draft context, one sequence at a time and in chunks
    // of at most the draft's micro-batch size. It must run while the target still holds the layer
    // inputs of exactly this batch, because entry i of `tb` is looked up as row i. False means a
    // chunk failed; the chunks fed before it remain in the draft context.
    bool process(const common_batch& tb) override {
        const char* fn = "process";
        if (tb.size() == 0) return true;
        const bool has_tok = tb[0].token != -1, has_embd = tb[0].embd.data != nullptr;
        // The first entry decides for the whole batch: it must carry either a token or an
        // embedding. With both or neither there is nothing to mirror, which counts as success.
        if (has_tok == has_embd) return true;
        const int32_t u = int32_t(std::max(murel_n_ubatch(params.ctx_dft), 1u));
        for (uint32_t s = 0; s < n_seq; ++s) {
            // Only this sequence's entries, whatever lies between them.
            std::vector<int32_t> idx;
            for (size_t i = 0; i < tb.size(); ++i) {
                if (tb[i].seq_id == murel_seq_id(s)) idx.push_back(int32_t(i));
            }
            if (idx.empty()) continue;
            const int32_t c = int32_t(idx.size());
            // Several embedding entries whose first and last positions coincide are left out for
            // this sequence, so the draft context receives no features for them.
            if (has_embd && c > 1 && tb[size_t(idx.front())].pos[0] == tb[size_t(idx.back())].pos[0]) continue;
            // With c=1300 entries and u=512 the chunks hold 512, 512 and 276 entries.
            for (int32_t o = 0; o < c; o += u) {
                const int32_t n = std::min(c - o, u);
                batch_features.clear();
                if (features_on_device) {
                    for (int32_t k = 0; k < n; ++k) {
                        const int32_t i = idx[size_t(o + k)];
                        const murel_pos p = tb[size_t(i)].pos[0];
                        const murel_pos pos[4] = {p, p, p, 0};
                        // Passes the row number in the target batch instead of floats, so the
                        // features need no trip through host memory. The number is i, the place in
                        // `tb`, and not k, the place in this chunk.
                        batch_features.add_embd_row(i, pos, murel_seq_id(s), false);
                    }
                } else {
                    // Host layout: layer j of chunk entry k starts at k * feature_width + j *
                    // n_embd_tgt. With a target width of 4 and 3 layers, layer 1 of entry 2 starts
                    // at 2 * 12 + 4 = 28.
                    features.assign(size_t(n) * size_t(feature_width), 0.0f);
                    for (uint32_t j = 0; j < n_extract; ++j) {
                        const float* rows = murel_get_embeddings_layer_inp(params.ctx_tgt, uint32_t(target_layer_ids[j]));
                        if (!rows) {
                            ovra_abort(__FILE__, __LINE__, "DFlash: target layer %d input not extracted.",
                                       target_layer_ids[j]);
                        }
                        for (int32_t k = 0; k < n; ++k) {
                            // The source is indexed by the entry's place in the target batch, the
                            // destination by its place in the chunk; they differ once sequences
                            // are interleaved or a second chunk starts.
                            std::memcpy(&features[size_t(k) * size_t(feature_width) + size_t(j) * size_t(n_embd_tgt)],
                                        rows + size_t(idx[size_t(o + k)]) * size_t(n_embd_tgt),
                                        sizeof(float) * size_t(n_embd_tgt));
                        }
                    }
                    for (int32_t k = 0; k < n; ++k) {
                        const murel_pos p = tb[size_t(idx[size_t(o + k)])].pos[0];
                        const murel_pos pos[4] = {p, p, p, 0};
                        batch_features.add_embd({features.data() + size_t(k) * size_t(feature_width), 1,
                                                 uint64_t(feature_width)},
                                                pos, murel_seq_id(s), false);
                    }
                }
                const int32_t rc = murel_process(params.ctx_dft, 1, batch_features.get_sub_batch(0, n));
                if (rc != 0) {
                    common_log_msg(1, OVRA_LOG_LEVEL_ERROR,
                                   "%s: murel_process(ctx_dft) failed rc=%d (n_tokens=%d, offset=%d)\n", fn, rc, n, o);
                    return false;
                }
                // Must be filled before capture_nextn(), whose overrides use these positions to
                // file the rows. The hook runs once per chunk because the next decode replaces the
                // NextN rows.
                first_pos.assign(size_t(n), 0);
                for (int32_t k = 0; k < n; ++k) first_pos[size_t(k)] = tb[size_t(idx[size_t(o + k)])].pos[0];
                capture_nextn(int32_t(s), n);
            }
        }
        return true;
    }

    // For a limit of 7, a sequence contributes 8 rows: the last accepted token at n_past, then 7
    // masks at n_past+1 to n_past+7. The sequences share one decode, and their rows are found
    // again through the start index kept in `blocks`.
    void draft(std::vector<common_speculative_seq_params>& dparams) override {
        batch.clear();
        // Pairs of first batch row and row count; a start of -1 marks a sequence that takes no
        // part in this round.
        std::vector<std::pair<int32_t, int32_t>> blocks(n_seq, {-1, 0});
        for (uint32_t s = 0; s < n_seq && s < dparams.size(); ++s) {
            const common_speculative_seq_params& p = dparams[s];
            if (!p.drafting || n_max < 1) continue;
            common_sampler_reset(samplers[s]);
            blocks[s] = {int32_t(batch.size()), n_max + 1};
            for (int32_t k = 0; k <= n_max; ++k) {
                batch.add_token(k == 0 ? p.id_last : mask_token_id, p.n_past + k, murel_seq_id(s), true);
            }
        }
        if (!decode_block()) return;
        for (uint32_t s = 0; s < n_seq && s < dparams.size(); ++s) {
            if (blocks[s].first < 0) continue;
            common_speculative_seq_params& p = dparams[s];
            // Row 0 holds the token already known, so reading begins at row 1, whose pick is the
            // first proposal.
            for (int32_t k = 1; k < blocks[s].second; ++k) {
                const murel_token_data* best = sample_row(s, blocks[s].first + k, k - 1);
                // A weak or missing pick ends the draft instead of being skipped, as the proposals
                // must stay consecutive. The sampler has to take a token before it is pushed, so
                // its history matches the result.
                if (!best || params.p_min > best->p) break;
                if (!common_speculative_accept_drafted(samplers[s], best->id)) break;
                p.result->push_back(best->id);
            }
            drop_short(p);
        }
    }

protected:
    // Decodes `batch` in the draft context; false (with the warning) when there is nothing or it failed.
    bool decode_block() {
        if (batch.size() == 0) return false;
        const int32_t rc = murel_process(params.ctx_dft, 1, batch.get_sub_batch(0, int32_t(batch.size())));
        if (rc != 0) {
            common_log_msg(2, OVRA_LOG_LEVEL_WARN, "%s: murel_process returned %d\n", "draft", rc);
            return false;
        }
        return true;
    }

    // Greedy pick of row `row` for sequence s; null when the row has no candidates.
    const murel_token_data* sample_row(uint32_t s, int32_t row, int32_t pos) {
        if (!common_sampler_row_finite(params.ctx_dft, row)) {
            common_log_msg(2, OVRA_LOG_LEVEL_WARN, "%s: draft row %d is not finite; the draft ends there\n", "draft", row);
            return nullptr;
        }
        // The sampled token serves only as a check that something could be chosen; a negative
        // value is the null token. The actual pick is the head of the sorted candidates.
        if (common_sampler_sample(samplers[s], params.ctx_dft, row, true) < 0) return nullptr;
        const murel_token_data_array* cur = common_sampler_get_candidates(samplers[s], true);
        if (!cur || cur->size == 0) return nullptr;
        if (common_log_verbosity_threshold >= 5) {
            for (size_t r = 0; r < std::min<size_t>(3, cur->size); ++r) {
                common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, " - seq_id %d, draft candidate %3d, pos %3d: %6d (%8.3f) '%s'\n",
                               int(s), int(r), pos, cur->data[r].id, double(cur->data[r].p),
                               common_token_to_piece_ctx(params.ctx_dft, cur->data[r].id, true).c_str());
            }
        }
        // Points into the sampler's own candidate array, so use it before sampling this sequence
        // again.
        return &cur->data[0];
    }

    // Discards a draft below the minimum length: with n_min=3, two tokens are dropped and three
    // are kept.
    void drop_short(common_speculative_seq_params& p) const {
        if (!p.result->empty() && int32_t(p.result->size()) < params.n_min) p.result->clear();
    }

    // The NextN row i of the last draft decode, or null.
    const float* nextn_row(int32_t i) const {
        const float* rows = murel_get_embeddings_nextn(params.ctx_dft);
        return rows ? rows + size_t(i) * size_t(n_embd_dec) : nullptr;
    }

    // Proposals along the lattice rows b+1 .. b+L-1: each row holds K candidate ids and K score blocks.
    void walk_lattice(common_speculative_seq_params& p, int32_t b, int32_t L, int32_t K, double T, std::mt19937* rng) {
        OVRA_ASSERT(murel_get_embeddings_nextn(params.ctx_dft) != nullptr);
        // A row is K ids followed by K blocks of K scores, K * (K + 1) floats in total; K=10 needs
        // a width of at least 110.
        if (K <= 0 || size_t(K) * size_t(K + 1) > size_t(n_embd_dec)) return;  // a lattice the row cannot hold
        // Index of the candidate chosen in the previous row. It selects which score block of the
        // next row applies; the first row walked uses block 0.
        int32_t g = 0;
        std::vector<double> q(static_cast<size_t>(K));
        std::vector<int32_t> order(static_cast<size_t>(K));
        for (int32_t j = 1; j < L; ++j) {
            const float* h = nextn_row(b + j);
            // Skips the K ids and g score blocks. With K=4 and g=2 the scores are floats 12 to 15
            // of the row.
            const float* o = h + size_t(K) * size_t(1 + g);
            int32_t a = 0;
            for (int32_t k = 1; k < K; ++k) {
                // The strict comparison leaves ties with the lower index.
                if (o[k] > o[a]) a = k;
            }
            int32_t chosen = a;
            if (params.p_min > 0.0f || rng) {
                double S = 0.0;
                // Softmax relative to the best score: its own term is exp(0) = 1 and the others
                // are at most 1, so large scores cannot overflow. The best probability is
                // therefore 1/S. Scores 2, 1, 0 at T=1 give S of about 1.503 and a best of about
                // 0.665, so p_min=0.7 ends the draft before this row adds anything.
                for (int32_t k = 0; k < K; ++k) S += (q[size_t(k)] = std::exp((double(o[k]) - double(o[a])) / T));
                if (double(params.p_min) > 1.0 / S) break;
                for (double& v : q) v /= S;
            }
            if (rng) {
                std::iota(order.begin(), order.end(), 0);
                // The draw walks the candidates in ascending token id, whatever order the lattice
                // lists them in; the stable sort keeps lattice order between equal ids.
                std::stable_sort(order.begin(), order.end(), [h](int32_t x, int32_t y) { return h[x] < h[y]; });
                double u = uniform53(*rng);
                for (int32_t k : order) {
                    // Inverse-CDF draw. With probabilities 0.5, 0.3, 0.2 in id order and u=0.6, u
                    // falls to 0.1 and then to -0.2, which picks the second. If rounding leaves u
                    // at or above zero to the end, the best candidate stays chosen.
                    u -= q[size_t(k)];
                    if (u < 0.0) {
                        chosen = k;
                        break;
                    }
                }
                std::vector<common_speculative_candidate> list;
                // Recorded in lattice order with raw score and normalised probability, one list
                // for each token pushed below. A caller that passes a generator must therefore
                // also supply p.probs.
                for (int32_t k = 0; k < K; ++k) list.push_back({murel_token(h[k]), o[k], float(q[size_t(k)])});
                p.probs->push_back(std::move(list));
            }
            // Ids travel as floats, which represent whole numbers exactly up to 2^24.
            p.result->push_back(murel_token(h[chosen]));
            g = chosen;
        }
    }

    // A copy of the draft settings; init() lowers n_max and n_min in it, so read the limits here
    // and not from the caller's settings.
    common_params_speculative_draft params;
    common_batch batch;
    common_batch batch_features;
    // Host staging area for one chunk, refilled for the next; unused while features_on_device is
    // set.
    std::vector<float> features;
    std::vector<murel_pos> first_pos;  // first position of each entry of the last feature chunk
    std::vector<common_sampler*> samplers;
    std::vector<murel_sampler*> backend_samplers;
    int32_t n_embd_dec = 0;
    int32_t feature_width = 0;
    int32_t n_embd_tgt = 0;
    int32_t block_size = 16;
    murel_token mask_token_id = 0;
    bool causal = false;
    // Obtained from the draft model and not freed here; holds n_extract ids.
    const int32_t* target_layer_ids = nullptr;
    uint32_t n_extract = 0;
    bool features_on_device = false;
};

// Hidden rows of the positions last fed, kept in a ring of block_size + 1 slots a sequence.
struct markov_ring {
    uint64_t ring_size = 0;
    int32_t width = 0;
    std::vector<float> hidden;
    std::vector<murel_pos> pos;

    // Position -1 marks an empty slot, which no lookup can match because row() turns negative
    // positions away.
    void init(uint64_t size, uint32_t n_seq, int32_t w) {
        ring_size = size;
        width = w;
        hidden.assign(size * n_seq * size_t(w), 0.0f);
        pos.assign(size * n_seq, -1);
    }
    // Sequences have separate stretches of ring_size slots. With 17 slots, position 20 of sequence
    // 1 lands at 17 + 20 % 17 = 20. The position must not be negative, since it is converted to
    // unsigned.
    size_t slot(uint32_t s, murel_pos p) const { return size_t(ring_size * s + uint64_t(p) % ring_size); }
    // The row of position p of sequence s, or null when the ring does not hold it.
    const float* row(uint32_t s, murel_pos p) const {
        if (p < 0 || ring_size == 0) return nullptr;
        const size_t k = slot(s, p);
        // Positions a ring length apart share a slot, so the stored position decides: with 17
        // slots, once 20 has replaced 3, asking for 3 gives null and not the wrong row.
        return pos[k] == p ? hidden.data() + k * size_t(width) : nullptr;
    }
    void capture(uint32_t s, const float* rows, const std::vector<murel_pos>& first_pos, int32_t n, int32_t block) {
        if (!rows || n <= 0) return;
        // Only the last block + 1 positions fit, so older ones are skipped without copying. With a
        // block of 16 and a chunk ending at 99, lo is 83 and positions 83 to 99 fill the 17 slots.
        // first_pos must hold at least n entries, with the newest last.
        const murel_pos lo = std::max<murel_pos>(0, first_pos[size_t(n - 1)] - block);
        for (int32_t i = 0; i < n; ++i) {
            const murel_pos p = first_pos[size_t(i)];
            if (p < lo) continue;
            const size_t k = slot(s, p);
            std::memcpy(hidden.data() + k * size_t(width), rows + size_t(i) * size_t(width), sizeof(float) * size_t(width));
            pos[k] = p;
        }
    }
};

// Adds three things to the plain variant: reading may start at row 0, the block can be conditioned
// on the hidden row of the position before it, and rows can be drawn inside the graph from random
// numbers supplied here. process() fills the ring through capture_nextn(), and draft() reads it.
class impl_dspark : public impl_dflash {
public:
    impl_dspark(const common_params_speculative& settings, uint32_t n_seq) : impl_dflash(settings, n_seq, 5) {
        const murel_model* dm = murel_get_model(params.ctx_dft);
        const std::string sfa = meta_str(dm, "dflash.sample_from_anchor");
        // A missing key counts as true here, while has_markov_context needs an explicit "true".
        sample_from_anchor = sfa.empty() || sfa == "true";
        has_markov_context = meta_str(dm, "dflash.has_markov_context") == "true";
        if (has_markov_context) {
            ring.init(uint64_t(block_size) + 1, n_seq, n_embd_dec);
            // Room for a full block of state rows for each sequence. draft() hands out pointers
            // into this buffer, so it must not grow past this reserve.
            block_state.reserve(size_t(n_seq) * size_t(std::max(block_size, 1)) * size_t(n_embd_dec));
            rngs.assign(n_seq, std::mt19937());
            rng_seeds.assign(n_seq, -1);
        }
        const std::string conf = meta_str(dm, "dflash.has_confidence_head", 16);
        // Without the head there would be no confidence to hold p_min against. Only a key that is
        // present and not "true" is refused; a missing key passes.
        if (params.p_min > 0.0f && !conf.empty() && conf != "true") {
            throw std::runtime_error("DSpark draft has no confidence head: please set --spec-draft-p-min 0");
        }
        common_log_msg(3, OVRA_LOG_LEVEL_INFO, "%s: - sample_from_anchor=%s, has_markov_context=%s\n",
                       "common_speculative_impl_draft_dspark", sample_from_anchor ? "true" : "false",
                       has_markov_context ? "true" : "false");
        // If row 0 proposes a token, a block of 16 yields up to 16 proposals, otherwise 15. With a
        // Markov context the NextN output is left unmasked, as the ring reads one row for each
        // entry fed.
        init({sample_from_anchor ? block_size : block_size - 1, true, true, !has_markov_context});
    }

    // Forgets the applied seed so the next sampled draft seeds afresh; a new prompt with the same
    // fixed seed then repeats the same draws.
    void begin(int32_t seq_id, const std::vector<murel_token>& prompt) override {
        if (has_markov_context && seq_id >= 0 && uint32_t(seq_id) < n_seq) rng_seeds[size_t(seq_id)] = -1;
        impl_dflash::begin(seq_id, prompt);
    }

    void capture_nextn(int32_t s, int32_t n) override {
        if (has_markov_context) ring.capture(uint32_t(s), murel_get_embeddings_nextn(params.ctx_dft), first_pos, n, block_size);
    }

    void draft(std::vector<common_speculative_seq_params>& dparams) override {
        batch.clear();
        block_state.clear();
        struct block {
            int32_t start = -1, len = 0;
            bool prob = false;
        };
        std::vector<block> blocks(n_seq);
        // One row more is decoded when row 0 only holds the last token and proposes nothing.
        const int32_t extra = sample_from_anchor ? 0 : 1;
        const uint32_t n_ctx_seq = murel_n_ctx_seq(params.ctx_dft);
        // State rows are attached by pointer; `block_state` never reallocates within its reserve.
        std::vector<std::pair<int32_t, size_t>> state_of;
        for (uint32_t s = 0; s < n_seq && s < dparams.size(); ++s) {
            common_speculative_seq_params& p = dparams[s];
            if (!p.drafting) continue;
            const float* mrow = nullptr;
            if (has_markov_context) {
                // The block is conditioned on the position just before it. If the ring no longer
                // holds that row, or never did, the sequence proposes nothing this round.
                mrow = ring.row(s, p.n_past - 1);
                if (!mrow) continue;
            }
            // Requiring a positive temperature also keeps the 1 / temp below finite in practice
            // and sends greedy requests down the other path.
            const bool prob = mrow && params.probabilistic && p.probs && p.temp > 0.0f;
            if (prob) reseed(rngs[s], rng_seeds[s], p.seed);
            common_sampler_reset(samplers[s]);
            const int32_t L = params.n_max + extra;
            // Leaves out a sequence with n_max below 1 or a block that would run past the draft's
            // context; the sum is taken in 64 bits so it cannot overflow. init() limits n_max so
            // that L stays within block_size, which the reserve of block_state counts on.
            if (L < 1 + extra || p.n_past < 0 || int64_t(p.n_past) + L > int64_t(n_ctx_seq)) continue;
            blocks[s] = {int32_t(batch.size()), L, prob};
            for (int32_t k = 0; k < L; ++k) {
                const int32_t i = batch.add_token(k == 0 ? p.id_last : mask_token_id, p.n_past + k, murel_seq_id(s), true);
                if (!mrow) continue;
                OVRA_ASSERT(block_state.size() + size_t(n_embd_dec) <= block_state.capacity());
                const size_t off = block_state.size();
                block_state.resize(off + size_t(n_embd_dec), 0.0f);
                // Row 0 carries the hidden state. In sampled mode a mask row carries its uniform
                // draw in float 0 and the inverse temperature in float 1; in greedy mode its state
                // stays zero.
                if (k == 0) {
                    std::memcpy(block_state.data() + off, mrow, sizeof(float) * size_t(n_embd_dec));
                } else if (prob) {
                    // A double just under 1 can round up to 1.0f, so the draw is capped at the
                    // largest float below 1 to stay inside [0, 1).
                    block_state[off] = float(std::min(double(std::nextafter(1.0f, 0.0f)), uniform53(rngs[s])));
                    if (n_embd_dec > 1) block_state[off + 1] = 1.0f / p.temp;
                }
                state_of.push_back({i, off});
            }
        }
        for (const auto& so : state_of) {
            // The views point into block_state, which must stay unchanged until the decode below
            // has finished.
            batch.set_state(so.first, {block_state.data() + so.second, 1, uint64_t(n_embd_dec)});
        }
        if (!decode_block()) return;
        const int32_t U0 = sample_from_anchor ? 0 : 1;
        // Needs no check against dparams.size(): a start is set only for sequences that were
        // within it.
        for (uint32_t s = 0; s < n_seq; ++s) {
            const block& bl = blocks[s];
            if (bl.start < 0) continue;
            common_speculative_seq_params& p = dparams[s];
            if (bl.prob) {
                OVRA_ASSERT(murel_get_embeddings_nextn(params.ctx_dft) != nullptr);
                for (int32_t U = U0; U < bl.len; ++U) {
                    const float* h = murel_get_embeddings_nextn_ith(params.ctx_dft, bl.start + U);
                    if (!h) break;
                    // Layout of a sampled row: the drawn token, the count c, c ids, then c
                    // probabilities, 2 + 2c floats in all. With c=3 the ids are floats 2 to 4 and
                    // the probabilities 5 to 7.
                    const int32_t c = int32_t(h[1]);
                    if (c < 0 || 2 + 2 * size_t(c) > size_t(n_embd_dec)) break;  // a row that cannot hold c candidates
                    std::vector<common_speculative_candidate> list;
                    for (int32_t k = 0; k < c; ++k) {
                        const float q = h[2 + c + k];
                        list.push_back({murel_token(h[2 + k]), std::log(q), q});
                    }
                    p.probs->push_back(std::move(list));
                    p.result->push_back(murel_token(h[0]));
                }
                // Tokens and candidate lists are cleared together, because entry i of one
                // describes entry i of the other.
                if (int32_t(p.result->size()) < params.n_min) {
                    p.result->clear();
                    p.probs->clear();
                }
                continue;
            }
            const bool conf = params.p_min > 0.0f;
            for (int32_t U = U0; U < bl.len; ++U) {
                if (conf) {
                    const float* h = murel_get_embeddings_nextn_ith(params.ctx_dft, bl.start + U);
                    // In greedy mode float 0 of the row is the confidence, whereas a sampled row
                    // keeps its token there. The draft ends at the first row below p_min; a row
                    // that cannot be fetched skips this test and is judged by its logits alone.
                    if (h && params.p_min > h[0]) break;
                }
                const murel_token_data* best = sample_row(s, bl.start + U, U);
                if (!best) break;
                if (!common_speculative_accept_drafted(samplers[s], best->id)) break;
                p.result->push_back(best->id);
            }
            drop_short(p);
        }
    }

private:
    bool sample_from_anchor = true;
    bool has_markov_context = false;
    markov_ring ring;
    std::vector<float> block_state;
    std::vector<std::mt19937> rngs;
    std::vector<int64_t> rng_seeds;
};

// Takes its proposals from the candidate lattice in the NextN rows instead of from logits, which
// is why init() is told not to offload sampling. The random state is kept per sequence and used
// only when the caller wants candidate probabilities.
class impl_dflash2 : public impl_dflash {
public:
    impl_dflash2(const common_params_speculative& settings, uint32_t n_seq) : impl_dflash(settings, n_seq, 6) {
        selector_size = murel_model_dflash_selector_size(murel_get_model(params.ctx_dft));
        rngs.assign(n_seq, std::mt19937());
        rng_seeds.assign(n_seq, -1);
        init({block_size - 1, false, true, false});
    }

    // As in the other sampled variant, a new prompt drops the applied seed so a fixed seed starts
    // its stream again.
    void begin(int32_t seq_id, const std::vector<murel_token>& prompt) override {
        if (seq_id >= 0 && uint32_t(seq_id) < n_seq) rng_seeds[size_t(seq_id)] = -1;
        impl_dflash::begin(seq_id, prompt);
    }

    void draft(std::vector<common_speculative_seq_params>& dparams) override {
        batch.clear();
        std::vector<int32_t> start(n_seq, -1);
        for (uint32_t s = 0; s < n_seq && s < dparams.size(); ++s) {
            const common_speculative_seq_params& p = dparams[s];
            if (!p.drafting || params.n_max < 1) continue;
            common_sampler_reset(samplers[s]);
            start[s] = int32_t(batch.size());
            for (int32_t k = 0; k <= params.n_max; ++k) {
                batch.add_token(k == 0 ? p.id_last : mask_token_id, p.n_past + k, murel_seq_id(s), false);
            }
        }
        if (!decode_block()) return;
        for (uint32_t s = 0; s < n_seq; ++s) {
            if (start[s] < 0) continue;
            common_speculative_seq_params& p = dparams[s];
            const bool prob = params.probabilistic && p.probs;
            if (prob) reseed(rngs[s], rng_seeds[s], p.seed);
            // The length counts row 0, which the walk skips, so at most n_max tokens come back.
            // Without probabilities the walk is greedy at temperature 1, which then affects only
            // the p_min test.
            walk_lattice(p, start[s], params.n_max + 1, selector_size, prob ? double(p.temp) : 1.0,
                         prob ? &rngs[s] : nullptr);
            // Does the work of drop_short() and also clears the candidate lists, keeping them in
            // step with the tokens.
            if (!p.result->empty() && int32_t(p.result->size()) < params.n_min) {
                p.result->clear();
                if (prob) p.probs->clear();
            }
        }
    }

private:
    int32_t selector_size = 0;
    std::vector<std::mt19937> rngs;
    std::vector<int64_t> rng_seeds;
};

// Greedy lattice variant in which the whole block is conditioned on the hidden row of the position
// before it. process() must have fed that position, as the ring is the only source of the row.
class impl_lilicorr : public impl_dflash {
public:
    impl_lilicorr(const common_params_speculative& settings, uint32_t n_seq) : impl_dflash(settings, n_seq, 7) {
        const std::string k = meta_str(murel_get_model(params.ctx_dft), "lilicorr.candidate_topk");
        // A missing key gives 0, and draft() then proposes nothing.
        candidate_topk = k.empty() ? 0 : std::atoi(k.c_str());
        ring.init(uint64_t(std::max(block_size, 0)) + 1, n_seq, n_embd_dec);
        init({block_size - 1, false, false, false});
    }

    void capture_nextn(int32_t s, int32_t n) override {
        ring.capture(uint32_t(s), murel_get_embeddings_nextn(params.ctx_dft), first_pos, n, block_size);
    }

    void draft(std::vector<common_speculative_seq_params>& dparams) override {
        batch.clear();
        std::vector<int32_t> start(n_seq, -1);
        for (uint32_t s = 0; s < n_seq && s < dparams.size(); ++s) {
            const common_speculative_seq_params& p = dparams[s];
            // Without candidates or a fed position before the block there is nothing to score from.
            if (!p.drafting || candidate_topk <= 0 || params.n_max < 1 || block_size < 2) continue;
            const float* mrow = ring.row(s, p.n_past - 1);
            if (!mrow) continue;
            common_sampler_reset(samplers[s]);
            start[s] = int32_t(batch.size());
            // Decodes the full trained block even when fewer tokens are wanted; the limit is
            // applied when the lattice is read. With a block of 16 and n_max=5, 16 rows are
            // decoded and rows 1 to 5 are walked.
            for (int32_t k = 0; k < block_size; ++k) {
                const int32_t i = batch.add_token(k == 0 ? p.id_last : mask_token_id, p.n_past + k, murel_seq_id(s), false);
                // The rows of the block share one view into the ring's storage, so the ring must
                // not be written before the decode; captures happen only in process().
                batch.set_state(i, {mrow, 1, uint64_t(n_embd_dec)});
            }
        }
        if (!decode_block()) return;
        for (uint32_t s = 0; s < n_seq; ++s) {
            if (start[s] < 0) continue;
            common_speculative_seq_params& p = dparams[s];
            walk_lattice(p, start[s], std::min(params.n_max, block_size - 1) + 1, candidate_topk, 1.0, nullptr);
            drop_short(p);
        }
    }

private:
    int32_t candidate_topk = 0;
    markov_ring ring;
};

}  // namespace

// Returns a drafter that is ready for use. Types other than 5, 6 and 7 get the plain variant,
// which reports itself as type 4.
std::unique_ptr<common_speculative_impl> common_speculative_make_block_drafter(const common_params_speculative& params,
                                                                               uint32_t n_seq, int32_t type) {
    switch (type) {
        case 5: return std::make_unique<impl_dspark>(params, n_seq);
        case 6: return std::make_unique<impl_dflash2>(params, n_seq);
        case 7: return std::make_unique<impl_lilicorr>(params, n_seq);
        default: {
            auto d = std::make_unique<impl_dflash>(params, n_seq, 4);
            // The plain class cannot call init() in its constructor, because the derived classes
            // run that same constructor and then pass a configuration of their own. The limit is
            // one below the block size as row 0 proposes nothing: a block of 16 gives 15 tokens.
            d->init({d->trained_block_size() - 1, true, true, true});
            return d;
        }
    }
}
