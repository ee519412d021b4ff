// The separate draft-model drafter: a smaller model of the same vocabulary,
// kept in step with every target batch, drafts token by token for all
// drafting sequences together, one draft decode a position.
#include "common-init.h"
#include "sampling.h"
#include "speculative-impl.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

// Samplers freed even when the constructor that fills the list throws.
struct sampler_list {
    // The list owns these pointers and its destructor frees them, so a sampler swapped in through
    // operator[] needs its predecessor freed by whoever swaps it.
    std::vector<common_sampler*> v;
    sampler_list() = default;
    // Copying is deleted because two lists holding the same pointers would free each sampler
    // twice.
    sampler_list(const sampler_list&) = delete;
    sampler_list& operator=(const sampler_list&) = delete;
    ~sampler_list() {
        for (common_sampler* g : v) common_sampler_free(g);
    }
    common_sampler*& operator[](size_t i) { return v[i]; }
    size_t size() const { return v.size(); }
};

// Keeps a draft context in step through process(), which replays the target's batch, and extends
// the sequences together in draft(). Both fill the same batch member, so each clears it first.
// Sequence ids double as sampler indices and as sequence ids of the draft context, hence the
// constructor's demand that the counts match.
class impl_draft_simple : public common_speculative_impl {
public:
    impl_draft_simple(const common_params_speculative& settings, uint32_t n_seq)
        : common_speculative_impl(COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE, n_seq, settings.draft.n_max),
          params(settings.draft) {
        const char* fn = "common_speculative_impl_draft_simple";
        if (!params.ctx_dft) throw std::runtime_error("draft-simple requires a draft context");
        const murel_model* dm = murel_get_model(params.ctx_dft);
        // Stands in for embedding rows the draft model can't take. The clamp to 0 keeps a negative
        // width from turning into a huge size_t.
        zero_row.assign(size_t(std::max(murel_model_n_embd_inp(dm), 0)), 0.0f);
        SPEC_LOG(3, OVRA_LOG_LEVEL_INFO, fn, "%s", "adding speculative implementation 'draft-simple'\n");
        SPEC_LOG(3, OVRA_LOG_LEVEL_INFO, fn, "- n_max=%d, n_min=%d, p_min=%f\n", params.n_max, params.n_min,
                 double(params.p_min));
        SPEC_LOG(3, OVRA_LOG_LEVEL_INFO, fn, "- gpu_layers=%d, cache_k=%s, cache_v=%s, ctx_tgt=%s, ctx_dft=%s, devices=[%s]\n",
                 params.n_gpu_layers, ovra_type_name(params.cache_type_k), ovra_type_name(params.cache_type_v),
                 params.ctx_tgt ? "yes" : "no", "yes", common_speculative_device_names(params.devices).c_str());
        batch = common_batch(params.ctx_dft);
        samplers.v.reserve(n_seq);  // a push that could fail would lose the sampler just made
        for (uint32_t s = 0; s < n_seq; ++s) {
            common_params_sampling sp = common_speculative_draft_sampling();
            samplers.v.push_back(common_sampler_init(dm, sp));
            // The null is already in the list when this throws. The samplers made before it are
            // freed by the list's destructor, since this class's own destructor doesn't run after
            // a failed constructor.
            if (!samplers.v.back()) throw std::runtime_error("cannot create the draft sampler");
        }
        // Without a target there is nothing to check the vocabulary against.
        const bool ok = !params.ctx_tgt || common_speculative_are_compatible(murel_get_model(params.ctx_tgt), dm);
        SPEC_LOG(5, OVRA_LOG_LEVEL_DEBUG, fn, "vocab_cmpt = %d\n", int(ok));
        if (!ok) {
            SPEC_LOG(1, OVRA_LOG_LEVEL_ERROR, fn, "%s", "the target and draft vocabs are not compatible\n");
            throw std::runtime_error("draft model vocab type must match target model to use speculation");
        }
        // Draft and target share sequence numbers without a mapping, so the draft context must
        // have been made for exactly n_seq sequences.
        if (murel_n_seq_max(params.ctx_dft) != n_seq) {
            SPEC_LOG(1, OVRA_LOG_LEVEL_ERROR, fn, "n_seq mismatch: %d != %d\n", int(n_seq),
                     int(murel_n_seq_max(params.ctx_dft)));
            throw std::runtime_error("the draft model number of sequences is incompatible with the speculative n_seq");
        }
    }

    void begin(int32_t seq_id, const std::vector<murel_token>& /*prompt*/) override {
        if (seq_id >= 0 && size_t(seq_id) < samplers.size()) common_sampler_reset(samplers[size_t(seq_id)]);
    }

    // Rebuilds the target batch entry by entry with the same positions and sequence ids, then
    // decodes it on the draft context. Only the last entry is flagged for output, as nothing here
    // samples from the result. Returns false when the decode fails.
    bool process(const common_batch& tb) override {
        batch.clear();
        for (size_t i = 0; i < tb.size(); ++i) {
            const common_batch_entry& e = tb[i];
            const bool out = i + 1 == tb.size();
            // A token of -1 marks an entry that carries only embeddings. Token entries pass their
            // first position, and take their embedding rows along when they have some.
            if (e.token != -1) {
                const int32_t k = batch.add_token(e.token, e.pos[0], e.seq_id, out);
                if (e.embd.data) batch.set_embd(k, e.embd);
                continue;
            }
            murel_embd_rows rows = e.embd;
            // The test is on the total number of floats, rows times width. A mismatch replaces the
            // data with one zero row at the same position, so the draft context still gets an
            // entry there and later positions stay aligned with the target.
            if (!rows.data || rows.rows * rows.width != zero_row.size()) {
                if (!warned_embd_width) {
                    SPEC_LOG(2, OVRA_LOG_LEVEL_WARN, "process",
                             "target embeddings of size %zu do not fit the draft input width %zu, the draft receives "
                             "zero rows for them and drafts after multimodal input will be poor\n",
                             size_t(rows.rows * rows.width), zero_row.size());
                    warned_embd_width = true;
                }
                rows = {zero_row.data(), 1, uint64_t(zero_row.size())};
            }
            batch.add_embd(rows, e.pos, e.seq_id, out);
        }
        if (batch.size() == 0) return true;
        const int32_t rc = murel_process(params.ctx_dft, 1, batch.get_sub_batch(0, int32_t(batch.size())));
        if (rc != 0) {
            SPEC_LOG(1, OVRA_LOG_LEVEL_ERROR, "process", "failed to decode draft batch, ret = %d\n", rc);
            return false;
        }
        return true;
    }

    // Works in rounds: each decode yields one output row per sequence still drafting, and each row
    // yields at most one token, which goes into the next batch. A sequence leaves the rounds when
    // its step returns -1 or its draft is long enough.
    void draft(std::vector<common_speculative_seq_params>& dparams) override {
        batch.clear();
        std::vector<bool> active(n_seq, false);
        int32_t n_active = 0;
        for (uint32_t s = 0; s < n_seq && s < dparams.size(); ++s) {
            common_speculative_seq_params& p = dparams[s];
            if (!p.drafting) continue;
            active[s] = true;
            ++n_active;
            // Without probabilistic drafting the candidate list request is dropped here, which
            // also makes the draft step take the best candidate instead of the sampled one.
            if (!params.probabilistic) p.probs = nullptr;
            if (p.probs) {
                common_speculative_refresh_sampler(murel_get_model(params.ctx_dft), samplers.v, sampler_params, s,
                                                   p.temp, p.seed);
            } else {
                common_sampler_reset(samplers[s]);
            }
            // The last accepted token goes in at n_past, so the first drafted one lands at n_past
            // + 1.
            batch.add_token(p.id_last, p.n_past, murel_seq_id(s), true);
        }
        if (batch.size() == 0) return;
        int32_t rc = murel_process(params.ctx_dft, 1, batch.get_sub_batch(0, int32_t(batch.size())));
        if (rc != 0) {
            SPEC_LOG(1, OVRA_LOG_LEVEL_ERROR, "draft", "murel_process returned %d\n", rc);
            // The drafts are still empty at this point, so a later drafter in the list can try
            // these sequences.
            return;
        }
        for (int32_t i = 0; n_active > 0; ++i) {
            batch.clear();
            int32_t k = 0;
            for (uint32_t s = 0; s < n_seq; ++s) {
                if (!active[s]) continue;
                common_speculative_seq_params& p = dparams[s];
                // Rows follow the order in which sequences were added to the previous batch, so k
                // advances for every sequence that was in it, including one that stops in this
                // round. With sequences 0, 2 and 3 active, they read rows 0, 1 and 2.
                const murel_token id =
                    common_speculative_draft_step(samplers[s], params.ctx_dft, k++, params.p_min, i, s, p, true);
                if (id < 0) {
                    active[s] = false;
                    --n_active;
                    continue;
                }
                const int32_t n = int32_t(p.result->size());
                // The size already counts the token just drafted. With params.n_max at 3, tokens
                // one and two are decoded further and the third ends the draft without a decode. A
                // request limit below 1 means no limit of its own.
                if (n < params.n_max && (p.n_max < 1 || n < p.n_max)) {
                    batch.add_token(id, p.n_past + i + 1, murel_seq_id(s), true);
                } else {
                    active[s] = false;
                    --n_active;
                }
            }
            if (batch.size() == 0) break;
            rc = murel_process(params.ctx_dft, 1, batch.get_sub_batch(0, int32_t(batch.size())));
            if (rc != 0) {
                SPEC_LOG(1, OVRA_LOG_LEVEL_ERROR, "draft", "murel_process[%d] returned %d\n", i, rc);
                // Tokens drafted before the failure are kept, subject to the minimum length below.
                break;
            }
        }
        common_speculative_drop_short(dparams, n_seq, params.n_min);
    }

private:

    common_params_speculative_draft params;
    common_batch batch;
    std::vector<float> zero_row;
    bool warned_embd_width = false;
    sampler_list samplers;
    // What each sampler was last built with; stays empty until the first draft that asks for
    // candidates.
    std::vector<common_params_sampling> sampler_params;
};

}  // namespace

std::unique_ptr<common_speculative_impl> common_speculative_make_model_drafter(const common_params_speculative& params,
                                                                               uint32_t n_seq) {
    return std::make_unique<impl_draft_simple>(params, n_seq);
}

common_params_sampling common_speculative_draft_sampling() {
    common_params_sampling sp;
    sp.no_perf = false;
    sp.top_k = 10;
    sp.samplers = {COMMON_SAMPLER_TYPE_TOP_K};
    return sp;
}

void common_speculative_refresh_sampler(const murel_model* draft, std::vector<common_sampler*>& samplers,
                                        std::vector<common_params_sampling>& records, uint32_t s, float temp,
                                        uint32_t seed) {
    // A NaN temperature compares unequal to everything, so a new record forces a build on its
    // first use, whatever the request asks for.
    if (records.size() != samplers.size()) {
        common_params_sampling fresh;
        fresh.temp = std::nanf("");
        records.resize(samplers.size(), fresh);
    }
    common_params_sampling& sp = records[s];
    if (!(sp.temp == temp) || sp.seed != seed) {
        sp = common_speculative_draft_sampling();
        sp.samplers = {COMMON_SAMPLER_TYPE_TOP_K, COMMON_SAMPLER_TYPE_TEMPERATURE};
        sp.temp = temp;
        // The draft sampler gets a seed derived from the request's, except that 0xFFFFFFFF is
        // passed through unchanged.
        sp.seed = seed == 0xFFFFFFFFu ? seed : (seed ^ 0x85EBCA6Bu);
        common_params_sampling build = sp;
        // The replacement is made before the old sampler is freed, so samplers[s] holds a usable
        // sampler even when the build fails.
        common_sampler* g = common_sampler_init(draft, build);
        if (!g) return;  // keep the sampler there is
        common_sampler_free(samplers[s]);
        samplers[s] = g;
        sp.seed = seed;  // compared against the request's own seed next time
    }
}

bool common_speculative_accept_drafted(common_sampler* smpl, murel_token id) {
    try {
        common_sampler_accept(smpl, id, true);
    } catch (const std::exception& e) {
        SPEC_LOG(1, OVRA_LOG_LEVEL_ERROR, "draft", "%s; the draft ends there\n", e.what());
        return false;
    }
    return true;
}

murel_token common_speculative_draft_step(common_sampler* smpl, murel_context* ctx, int32_t row, float p_min,
                                          int32_t pos, uint32_t s, common_speculative_seq_params& p,
                                          bool use_probs) {
    if (!common_sampler_row_finite(ctx, row)) {
        SPEC_LOG(2, OVRA_LOG_LEVEL_WARN, "draft", "draft row %d is not finite; the draft ends there\n", row);
        return -1;
    }
    const murel_token sampled = common_sampler_sample(smpl, ctx, row, true);
    if (sampled < 0) return -1;  // nothing left to sample: the draft ends there
    const murel_token_data_array* cur = common_sampler_get_candidates(smpl, true);
    // Guarded here so that the token text isn't built for messages below the threshold.
    if (common_log_verbosity_threshold >= 5) {
        for (size_t c = 0; c < std::min<size_t>(3, cur->size); ++c) {
            SPEC_LOG(5, OVRA_LOG_LEVEL_DEBUG, "draft", " - seq_id %d, draft candidate %3d, pos %3d: %6d (%8.3f) '%s'\n",
                     int(s), int(c), pos, cur->data[c].id, double(cur->data[c].p),
                     common_token_to_piece_ctx(ctx, cur->data[c].id, true).c_str());
        }
    }
    // The best candidate decides, even when another one was sampled: with p_min 0.8 and a best
    // probability of 0.75 the draft ends.
    if (cur->size == 0 || p_min > cur->data[0].p) return -1;
    const bool keep = use_probs && p.probs;
    const murel_token id = keep ? sampled : cur->data[0].id;
    // Acceptance comes before the append, so a refused token reaches neither the draft nor the
    // candidate lists.
    if (!common_speculative_accept_drafted(smpl, id)) return -1;
    p.result->push_back(id);
    if (keep) {
        std::vector<common_speculative_candidate> list;
        // Copied out of the sampler's array, one list per drafted token, so that list i belongs to
        // token i.
        for (size_t c = 0; c < cur->size; ++c) list.push_back({cur->data[c].id, cur->data[c].logit, cur->data[c].p});
        p.probs->push_back(std::move(list));
    }
    return id;
}

void common_speculative_drop_short(std::vector<common_speculative_seq_params>& dparams, uint32_t n_seq,
                                   int32_t n_min) {
    for (uint32_t s = 0; s < n_seq && s < dparams.size(); ++s) {
        common_speculative_seq_params& p = dparams[s];
        // With n_min 3, a draft of two tokens is emptied and one of three stays. An emptied draft
        // counts as none, which leaves the sequence open to the next drafter.
        if (p.drafting && !p.result->empty() && int32_t(p.result->size()) < n_min) p.result->clear();
    }
}
