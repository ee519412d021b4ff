// The multi-token-prediction drafter: the next-token heads of a model read a
// token with the target's hidden row of the position before it. The drafter
// carries the hidden row of each sequence's last accepted position and drafts
// token by token from it.
#include "common-init.h"
#include "sampling.h"
#include "speculative-impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace {

// Works between target batches in a fixed order. process() follows a target run: it feeds the same
// batch to the draft context through feed_draft(), unless that context shares the target, then
// stores the target's new rows in hist and the newest in h_last. accept() moves h_last to the row
// of the last accepted token. draft() pairs h_last with id_last and runs one round per drafted
// token, with a single head throughout or with head r in round r. A skipped or late call leaves
// draft() reading a row that does not belong to the position before id_last.
class impl_draft_mtp : public common_speculative_impl {
public:
    impl_draft_mtp(const common_params_speculative& settings, uint32_t n_seq)
        : common_speculative_impl(COMMON_SPECULATIVE_TYPE_DRAFT_MTP, n_seq, settings.draft.n_max),
          params(settings.draft) {
        const char* fn = "common_speculative_impl_draft_mtp";
        if (!params.ctx_tgt || !params.ctx_dft) throw std::runtime_error("MTP requires ctx_tgt and ctx_dft to be set");
        const murel_model* dm = murel_get_model(params.ctx_dft);
        n_embd = murel_model_n_embd_out(dm);
        // Target rows go into the draft batch unchanged, with n_embd as their width, so both
        // models have to agree on it.
        if (n_embd != murel_model_n_embd_out(murel_get_model(params.ctx_tgt))) {
            throw std::runtime_error("MTP input row width must match the target h_nextn width");
        }
        n_heads = std::max(1, murel_model_n_nextn_layers(dm));
        SPEC_LOG(3, OVRA_LOG_LEVEL_INFO, fn, "%s", "adding speculative implementation 'draft-mtp'\n");
        SPEC_LOG(3, OVRA_LOG_LEVEL_INFO, fn, "- n_max=%d, n_min=%d, p_min=%.2f, n_embd=%d, backend_sampling=%d\n",
                 params.n_max, params.n_min, double(params.p_min), n_embd, int(params.backend_sampling));
        SPEC_LOG(3, OVRA_LOG_LEVEL_INFO, fn,
                 "- gpu_layers=%d, cache_k=%s, cache_v=%s, ctx_tgt=%s, ctx_dft=%s, devices=[%s]\n",
                 params.n_gpu_layers, ovra_type_name(params.cache_type_k), ovra_type_name(params.cache_type_v), "yes",
                 "yes", common_speculative_device_names(params.devices).c_str());
        batch = common_batch(params.ctx_dft);
        samplers.reserve(n_seq);  // a push that could fail would lose the sampler just made
        for (uint32_t s = 0; s < n_seq; ++s) {
            common_params_sampling sp = common_speculative_draft_sampling();
            samplers.push_back(common_sampler_init(dm, sp));
            if (!samplers.back()) throw std::runtime_error("cannot create the draft sampler");
        }
        // A null entry means no backend chain is attached for that sequence; the destructor skips
        // it on that basis.
        backend_samplers.assign(n_seq, nullptr);
        if (params.backend_sampling) {
            for (uint32_t s = 0; s < n_seq; ++s) {
                murel_sampler_chain_params cp = murel_sampler_chain_default_params();
                cp.no_perf = true;
                // This local hides the member of the same name. The drafter owns the chain
                // throughout: it is freed here on either failure path, or by the destructor once
                // it is stored in backend_samplers.
                murel_sampler* chain = murel_sampler_chain_init(cp);
                try {
                    murel_sampler_chain_add(chain, murel_sampler_init_top_k(10));
                } catch (...) {
                    murel_sampler_free(chain);
                    throw;
                }
                if (murel_set_sampler(params.ctx_dft, murel_seq_id(s), chain)) {
                    backend_samplers[s] = chain;
                } else {
                    SPEC_LOG(2, OVRA_LOG_LEVEL_WARN, fn, "backend offload failed for seq_id=%d; using CPU sampler\n",
                             int(s));
                    murel_sampler_free(chain);
                }
            }
        }
        shares_target = murel_get_ctx_other(params.ctx_dft) == params.ctx_tgt;
        // A draft context tied to the target never switches heads, so the paths that cut its
        // memory back with murel_memory_seq_rm() are not taken for it.
        multi_head = n_heads >= 2 && !shares_target;
        // The last flag differs because the readers differ: feed_draft() indexes the target's rows
        // by batch position and needs one for each entry, while the shared case in process() reads
        // rows of output entries only.
        murel_set_embeddings_nextn(params.ctx_tgt, true, shares_target);
        murel_set_embeddings_nextn(params.ctx_dft, true, true);
        if (multi_head) {
            // Round r of draft() uses head r, so a draft cannot be longer than the number of
            // heads: with 3 heads and n_max=8 the limit becomes 3.
            params.n_max = std::min(n_heads, params.n_max);
            chain.resize(n_seq);
            // A chain starts with one row and gains one for each further round. The max() keeps a
            // negative n_max from turning into a huge size_t.
            for (std::vector<float>& c : chain) c.reserve(size_t(std::max(params.n_max, 0) + 1) * size_t(n_embd));
        }
        // The base class was built with the unclamped setting, so its n_max is brought in line
        // here.
        n_max = params.n_max;
        // Before the first batch there is no previous row, so the first token of a sequence is
        // read with zeros.
        h_last.assign(n_seq, std::vector<float>(size_t(n_embd), 0.0f));
        first_idx.assign(n_seq, -1);
        last_idx.assign(n_seq, -1);
        out_idx.assign(n_seq, -1);
        hist.assign(n_seq, {});
        n_hist.assign(n_seq, 0);
        // The hidden rows always travel through host memory here: the public
        // interface offers no device capture of the target's rows.
        SPEC_LOG(3, OVRA_LOG_LEVEL_INFO, fn, "- target h rows on the device: %s\n", "no");
    }

    ~impl_draft_mtp() override {
        for (size_t s = 0; s < backend_samplers.size(); ++s) {
            if (!backend_samplers[s]) continue;
            // The context has to let go of the chain before it is freed, or it would be left with
            // a dangling pointer.
            murel_set_sampler(params.ctx_dft, murel_seq_id(s), nullptr);
            murel_sampler_free(backend_samplers[s]);
        }
        for (common_sampler* g : samplers) common_sampler_free(g);
    }

    void begin(int32_t seq_id, const std::vector<murel_token>& prompt) override {
        if (!valid(seq_id)) return;
        common_sampler_reset(samplers[size_t(seq_id)]);
        const int32_t n = int32_t(prompt.size());
        if (n > 0 && !shares_target) {
            const murel_pos pm = murel_memory_seq_pos_max(murel_get_memory(params.ctx_dft), seq_id);
            // The prompt's last token sits at position n-1, so a prompt of 10 tokens needs a draft
            // memory that reaches 9. A shorter one is only reported and drafting goes on.
            if (pm < n - 1) {
                SPEC_LOG(2, OVRA_LOG_LEVEL_WARN, "begin",
                         "ctx_dft pos_max=%d < N-1=%d - process() hook may not have run on every prefill ubatch "
                         "(need_embd / output flag on every prompt position?). Drafts may degrade.\n",
                         int(pm), n - 1);
            }
        }
    }

    // tb must be the batch the target has just run, since rows are fetched from ctx_tgt by index
    // into tb. The result is false when the draft context fails or a row is missing; sequences
    // handled before the missing row keep their new state.
    bool process(const common_batch& tb) override {
        if (tb.size() == 0 || (tb[0].token == -1 && !tb[0].embd.data)) return true;
        // -1 marks a sequence without an entry in this batch; its h_last and hist stay as they
        // were.
        std::fill(first_idx.begin(), first_idx.end(), -1);
        std::fill(last_idx.begin(), last_idx.end(), -1);
        for (size_t i = 0; i < tb.size(); ++i) {
            const murel_seq_id s = tb[i].seq_id;
            if (s < 0 || uint32_t(s) >= n_seq) continue;
            last_idx[size_t(s)] = int32_t(i);
            if (first_idx[size_t(s)] < 0) first_idx[size_t(s)] = int32_t(i);
        }
        // Has to come before the loop below: the first entry of each sequence is fed with h_last,
        // which still holds the row from the earlier batch and is overwritten further down.
        if (!shares_target && !feed_draft(tb)) return false;
        for (uint32_t s = 0; s < n_seq; ++s) {
            if (last_idx[s] < 0) continue;
            int32_t start = first_idx[s], count = last_idx[s] - first_idx[s] + 1;
            if (shares_target) {
                // Without an output on the last entry there is no row to carry on from. Nothing is
                // stored, and n_hist=0 makes accept() leave h_last alone.
                if (!tb[size_t(last_idx[s])].output) {
                    n_hist[s] = 0;
                    continue;
                }
                bool all = true;
                for (int32_t i = first_idx[s]; i <= last_idx[s] && all; ++i) {
                    if (tb[size_t(i)].seq_id == murel_seq_id(s) && !tb[size_t(i)].output) all = false;
                }
                // With a gap in the outputs, row m would no longer belong to the m-th entry, so
                // only the last row is kept and accept() is clamped to it.
                if (!all) {
                    start = last_idx[s];
                    count = 1;
                }
            }
            // Only the rows of this sequence are kept, in batch order.
            std::vector<float>& h = hist[s];
            h.clear();
            int32_t kept = 0;
            for (int32_t i = start; i < start + count; ++i) {
                if (tb[size_t(i)].seq_id != murel_seq_id(s)) continue;
                const float* row = murel_get_embeddings_nextn_ith(params.ctx_tgt, i);
                if (!row) {
                    SPEC_LOG(1, OVRA_LOG_LEVEL_ERROR, "process", "no h_nextn row for batch index %d\n", i);
                    n_hist[s] = 0;
                    return false;
                }
                h.insert(h.end(), row, row + n_embd);
                ++kept;
            }
            n_hist[s] = kept;
            // Takes the whole batch as accepted for now; accept() steps back when part of a draft
            // was rejected.
            if (kept > 0) std::copy(h.end() - n_embd, h.end(), h_last[s].begin());
        }
        return true;
    }

    // Row 0 belongs to the token before the draft, row k to the k-th drafted one. After a batch of
    // one token plus 3 drafted ones with n_accepted=2, m is min(3, 2)=2, the row of the second
    // drafted token. The clamp covers a history cut to one row. The last argument is ignored
    // because h_last has to follow the sequence no matter which drafter proposed the tokens.
    void accept(int32_t seq_id, uint16_t n_accepted, bool /*is_other*/) override {
        if (!valid(seq_id) || n_hist[size_t(seq_id)] <= 0) return;
        const int32_t m = std::min(n_hist[size_t(seq_id)] - 1, int32_t(n_accepted));
        const float* row = hist[size_t(seq_id)].data() + size_t(m) * size_t(n_embd);
        std::copy(row, row + n_embd, h_last[size_t(seq_id)].begin());
    }

    // The state is the raw bytes of h_last, so its size is fixed by n_embd; hist is not part of
    // it.
    bool export_state(int32_t seq_id, std::vector<uint8_t>& out) override {
        if (!valid(seq_id)) return false;
        const std::vector<float>& h = h_last[size_t(seq_id)];
        out.resize(h.size() * sizeof(float));
        std::memcpy(out.data(), h.data(), out.size());
        return true;
    }

    // Data of another size, such as that of a model with a different width, is ignored and the old
    // row stays.
    void import_state(int32_t seq_id, const std::vector<uint8_t>& in) override {
        if (!valid(seq_id) || in.size() != size_t(n_embd) * sizeof(float)) return;
        std::memcpy(h_last[size_t(seq_id)].data(), in.data(), in.size());
    }

    // Drafts for the sequences together, one batch per round. A sequence that ends is left out of
    // later batches while the others go on.
    void draft(std::vector<common_speculative_seq_params>& dparams) override {
        batch.clear();
        murel_memory_t mem = murel_get_memory(params.ctx_dft);
        std::vector<bool> active(n_seq, false);
        // States of the next round's inputs; the batch borrows them until it is run.
        std::vector<std::vector<float>> h_new(n_seq);
        int32_t n_active = 0;
        for (uint32_t s = 0; s < n_seq && s < dparams.size(); ++s) {
            common_speculative_seq_params& p = dparams[s];
            if (!p.drafting) continue;
            active[s] = true;
            ++n_active;
            // Changes the caller's struct: with the pointer cleared, the plain sampler reset below
            // is chosen and the draft step gets no place for probabilities either.
            if (!params.probabilistic) p.probs = nullptr;
            if (p.probs) {
                common_speculative_refresh_sampler(murel_get_model(params.ctx_dft), samplers, sampler_params, s,
                                                   p.temp, p.seed);
            } else {
                common_sampler_reset(samplers[s]);
            }
            // The token at n_past is read with the row of position n_past-1, which is what h_last
            // holds.
            out_idx[s] = batch.add_token(p.id_last, p.n_past, murel_seq_id(s), true);
            batch.set_state(out_idx[s], row_of(h_last[s].data()));
            if (multi_head) chain[s] = h_last[s];
        }
        // Runs until no sequence is active. r serves as the head number and as the position offset
        // of the round.
        for (int32_t r = 0; n_active > 0 && batch.size() > 0; ++r) {
            if (multi_head) {
                for (uint32_t s = 0; s < n_seq; ++s) {
                    // Each head reads the sequence from n_past again, so the cells written there
                    // by the previous head have to go first.
                    if (active[s]) murel_memory_seq_rm(mem, murel_seq_id(s), dparams[s].n_past, -1);
                }
                murel_set_mtp_head(params.ctx_dft, r);
            }
            const int32_t rc = murel_process(params.ctx_dft, 1, batch.get_sub_batch(0, int32_t(batch.size())));
            if (rc != 0) {
                SPEC_LOG(1, OVRA_LOG_LEVEL_ERROR, "draft", "murel_process[%d] returned %d\n", r, rc);
                break;
            }
            // Emptied only after the run, because its entries point into h_last, h_new or chain,
            // and the last two are rewritten below.
            batch.clear();
            for (uint32_t s = 0; s < n_seq; ++s) {
                if (!active[s]) continue;
                common_speculative_seq_params& p = dparams[s];
                const float* h = murel_get_embeddings_nextn_ith(params.ctx_dft, out_idx[s]);
                const murel_token id =
                    common_speculative_draft_step(samplers[s], params.ctx_dft, out_idx[s], params.p_min, r, s, p, true);
                if (id < 0) {
                    active[s] = false;
                    --n_active;
                    continue;
                }
                const int32_t n = int32_t(p.result->size());
                // The token just drafted stays in the result; only further rounds are given up.
                // Without h the next round would have no input state.
                if (n >= params.n_max || !h) {
                    active[s] = false;
                    --n_active;
                    continue;
                }
                if (multi_head) {
                    chain[s].insert(chain[s].end(), h, h + n_embd);
                    // The whole draft is fed again for the next head. With n_past=20 and one
                    // drafted token, n is 1: id_last goes to 20 with chain row 0, the drafted
                    // token to 21 with the row just appended. Only the last entry asks for output,
                    // and out_idx ends on it. This counts on the draft step having appended id to
                    // p.result.
                    for (int32_t e = 0; e <= n; ++e) {
                        const murel_token t = e == 0 ? p.id_last : (*p.result)[size_t(e - 1)];
                        const int32_t k = batch.add_token(t, p.n_past + e, murel_seq_id(s), e == n);
                        batch.set_state(k, row_of(chain[s].data() + size_t(e) * size_t(n_embd)));
                        out_idx[s] = k;
                    }
                } else {
                    // Copied because h points into the draft context, whose rows the next run may
                    // replace.
                    h_new[s].assign(h, h + n_embd);
                    // With its own memory, the token drafted in round 0 at n_past=20 goes to 21
                    // and the next to 22. In the shared case each round stays at n_past.
                    const murel_pos pos = shares_target ? p.n_past : p.n_past + r + 1;
                    out_idx[s] = batch.add_token(id, pos, murel_seq_id(s), true);
                    batch.set_state(out_idx[s], row_of(h_new[s].data()));
                }
            }
        }
        // Also reached after a failed round, so the context is not left on a later head.
        if (multi_head) murel_set_mtp_head(params.ctx_dft, 0);
        common_speculative_drop_short(dparams, n_seq, params.n_min);
    }

private:
    // A view, not a copy: the floats at h have to stay in place until the batch has been run.
    static murel_embd_rows row_of(const float* h, int32_t width) { return {h, 1, uint64_t(width)}; }
    murel_embd_rows row_of(const float* h) const { return row_of(h, n_embd); }
    bool valid(int32_t seq_id) const { return seq_id >= 0 && uint32_t(seq_id) < n_seq; }

    // Mirrors the target batch into the draft context, each entry with the
    // target's hidden row of the position before it, once a head.
    bool feed_draft(const common_batch& tb) {
        batch.clear();
        const float* rows = murel_get_embeddings_nextn(params.ctx_tgt);
        for (size_t i = 0; i < tb.size(); ++i) {
            const common_batch_entry& e = tb[i];
            if (e.seq_id < 0 || uint32_t(e.seq_id) >= n_seq) continue;
            // No output is requested, since this run only fills the draft memory; sampling happens
            // in draft().
            const int32_t k = e.token != -1 ? batch.add_token(e.token, e.pos[0], e.seq_id, false)
                                            : batch.add_embd(e.embd, e.pos, e.seq_id, false);
            const size_t s = size_t(e.seq_id);
            const float* h = nullptr;
            // The predecessor of this entry lies in an earlier batch, so its row comes from
            // h_last.
            if (int32_t(i) == first_idx[s]) {
                h = h_last[s].data();
            } else if (rows) {
                // The previous entry of this sequence.
                size_t j = i;
                while (j > 0 && tb[j - 1].seq_id != e.seq_id) --j;
                // j has stopped just behind the predecessor. For entries of sequences 0, 1, 0 and
                // i=2, j goes from 2 to 1 and row 0 is used. The walk cannot run off the front,
                // because an entry that is not the first of its sequence has an earlier one.
                h = rows + (j - 1) * size_t(n_embd);
            }
            if (!h) {
                SPEC_LOG(1, OVRA_LOG_LEVEL_ERROR, "process", "%s", "the target kept no h_nextn rows\n");
                return false;
            }
            batch.set_state(k, row_of(h));
        }
        if (batch.size() == 0) return true;
        murel_memory_t mem = murel_get_memory(params.ctx_dft);
        // Each head runs over the same batch so that it has seen the same positions. Without
        // multi_head n_heads is 1 here, which makes this one plain run.
        for (int32_t j = 0; j < n_heads; ++j) {
            if (multi_head) {
                for (uint32_t s = 0; s < n_seq; ++s) {
                    // Clears the positions from the batch's first one on: leftovers of an earlier
                    // draft in the first pass, the previous head's cells in later ones.
                    if (first_idx[s] >= 0) murel_memory_seq_rm(mem, murel_seq_id(s), tb[size_t(first_idx[s])].pos[0], -1);
                }
                murel_set_mtp_head(params.ctx_dft, j);
            }
            const int32_t rc = murel_process(params.ctx_dft, 1, batch.get_sub_batch(0, int32_t(batch.size())));
            if (rc != 0) {
                SPEC_LOG(1, OVRA_LOG_LEVEL_ERROR, "process", "murel_process(ctx_dft) head=%d failed rc=%d (pos=%d)\n",
                         j, rc, int(tb[0].pos[0]));
                if (multi_head) murel_set_mtp_head(params.ctx_dft, 0);
                return false;
            }
        }
        if (multi_head) murel_set_mtp_head(params.ctx_dft, 0);
        return true;
    }


    common_params_speculative_draft params;
    // Used by both feed_draft() and draft(), and each clears it first. Its entries may point to
    // rows that are gone by the next call, so nothing may be read from it in between.
    common_batch batch;
    std::vector<common_sampler*> samplers;
    std::vector<common_params_sampling> sampler_params;
    std::vector<murel_sampler*> backend_samplers;
    int32_t n_embd = 0;
    int32_t n_heads = 1;
    bool shares_target = false;
    bool multi_head = false;
    // Per sequence, the row that goes with the next id_last; n_embd floats at all times.
    std::vector<std::vector<float>> h_last;
    // Batch indices from the latest process() call. Entries of other sequences may lie between the
    // two, so loops over the range check seq_id.
    std::vector<int32_t> first_idx, last_idx;
    // Rows of the sequence's latest batch, packed without gaps. n_hist counts the usable ones and
    // may be 0 while old floats are still here.
    std::vector<std::vector<float>> hist;
    std::vector<int32_t> n_hist;
    // Index in batch of the one entry per sequence whose output draft() reads after a run.
    std::vector<int32_t> out_idx;
    // Used with multi_head only: row e is the input state of entry e in the growing draft.
    std::vector<std::vector<float>> chain;
};

}  // namespace

// Gives a ready drafter or passes on the constructor's exception, but never returns null.
std::unique_ptr<common_speculative_impl> common_speculative_make_mtp_drafter(const common_params_speculative& params,
                                                                             uint32_t n_seq) {
    return std::make_unique<impl_draft_mtp>(params, n_seq);
}
