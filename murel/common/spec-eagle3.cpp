// The feature-row drafter: the inputs of three target layers, side by side,
// pass the draft model's encoder to give one hidden row a position; the draft
// decoder reads the next token with the hidden row of the position before it
// and drafts from the row of the last accepted position.
#include "common-init.h"
#include "sampling.h"
#include "speculative-impl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

// Turns target activations into draft tokens while keeping, for each sequence, the last position
// with a known hidden row (pos_last) and that row (g_last). After the target has run a batch,
// process() gathers its features, runs the encoder and feeds the draft decoder, and accept() then
// moves pos_last and g_last back to the last accepted row. draft() starts from that pair and
// extends each sequence by one token per decoder pass. The calls depend on this order: accept()
// picks from the rows of the latest process(), and draft() skips a sequence that has no position
// yet.
class impl_draft_eagle3 : public common_speculative_impl {
public:
    impl_draft_eagle3(const common_params_speculative& settings, uint32_t n_seq)
        : common_speculative_impl(COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3, n_seq, settings.draft.n_max),
          params(settings.draft) {
        const char* fn = "common_speculative_impl_draft_eagle3";
        SPEC_LOG(3, OVRA_LOG_LEVEL_INFO, fn, "%s", "adding speculative implementation 'draft-eagle3'\n");
        SPEC_LOG(3, OVRA_LOG_LEVEL_INFO, fn, "- n_max=%d, n_min=%d, p_min=%f, backend_sampling=%d\n", params.n_max,
                 params.n_min, double(params.p_min), int(params.backend_sampling));
        if (!params.ctx_tgt || !params.ctx_dft) throw std::runtime_error("EAGLE3 requires ctx_tgt and ctx_dft to be set");
        const murel_model* dm = murel_get_model(params.ctx_dft);
        const murel_model* tm = murel_get_model(params.ctx_tgt);
        const int32_t n_ids = murel_model_dflash_n_target_layers(dm);
        // Three is built into the feature width and the copy loops, so a model with another count
        // cannot be used.
        if (n_ids != 3) {
            throw std::runtime_error("draft model is not eagle3 (expected 3 extract layers, got " +
                                     std::to_string(n_ids) + ")");
        }
        const int32_t* ids = murel_model_dflash_target_layer_ids(dm);
        layer_ids.assign(ids, ids + 3);
        n_embd_tgt = murel_model_n_embd(tm);
        n_layer_tgt = murel_model_n_layer(tm);
        n_embd = murel_model_n_embd(dm);
        n_embd_feat = 3 * n_embd_tgt;
        // Refused before anything is attached to either context.
        for (int32_t id : layer_ids) {
            // An id equal to n_layer_tgt is allowed and selects the row read through the nextn
            // call instead of a layer input. With 32 layers, ids 0 to 31 are layer inputs and 32
            // is that extra case.
            if (id > n_layer_tgt || id < 0) {
                char msg[96];
                std::snprintf(msg, sizeof msg, "EAGLE3: target layer id %d exceeds target n_layer %d", id, n_layer_tgt);
                throw std::runtime_error(msg);
            }
        }
        batch = common_batch(params.ctx_dft);
        enc_batch = common_batch(params.ctx_dft);
        samplers.reserve(n_seq);  // a push that could fail would lose the sampler just made
        for (uint32_t s = 0; s < n_seq; ++s) {
            common_params_sampling sp;
            sp.no_perf = false;
            sp.top_k = 10;
            sp.samplers = {COMMON_SAMPLER_TYPE_TOP_K};
            samplers.push_back(common_sampler_init(dm, sp));
            if (!samplers.back()) throw std::runtime_error("cannot create the draft sampler");
        }
        // A null entry means that the sequence has no chain attached to the draft context; the
        // destructor skips it.
        backend_samplers.assign(n_seq, nullptr);
        if (params.backend_sampling) {
            for (uint32_t s = 0; s < n_seq; ++s) {
                murel_sampler_chain_params cp = murel_sampler_chain_default_params();
                murel_sampler* chain = murel_sampler_chain_init(cp);
                // The chain is not yet in backend_samplers here, so nothing else would free it if
                // the add throws.
                try {
                    murel_sampler_chain_add(chain, murel_sampler_init_top_k(10));
                } catch (...) {
                    murel_sampler_free(chain);
                    throw;
                }
                // The chain is recorded only once the context has taken it, and it is still freed
                // by this object. A refusal is not fatal: the chain is dropped and the sequence
                // keeps its CPU sampler.
                if (murel_set_sampler(params.ctx_dft, murel_seq_id(s), chain)) {
                    backend_samplers[s] = chain;
                } else {
                    SPEC_LOG(2, OVRA_LOG_LEVEL_WARN, fn, "backend offload failed for seq_id=%d; using CPU sampler\n",
                             int(s));
                    murel_sampler_free(chain);
                }
            }
        }
        for (int32_t id : layer_ids) {
            if (id < n_layer_tgt) {
                murel_set_embeddings_layer_inp(params.ctx_tgt, uint32_t(id), true);
            } else {
                murel_set_embeddings_nextn(params.ctx_tgt, true, false);
            }
        }
        // Both the encoder result in encode() and the hidden row after each drafted token are read
        // from the draft context through this output.
        murel_set_embeddings_nextn(params.ctx_dft, true, true);
        g_last.assign(n_seq, std::vector<float>(size_t(n_embd), 0.0f));
        // -1 marks a sequence without any hidden row yet; draft() and export_state() test for it.
        pos_last.assign(n_seq, -1);
        g_hist.assign(n_seq, {});
        pos_first.assign(n_seq, -1);
        n_hist.assign(n_seq, 0);
        recurrent_target = murel_model_is_recurrent(tm) || murel_model_is_hybrid(tm);
    }

    ~impl_draft_eagle3() override {
        for (size_t s = 0; s < backend_samplers.size(); ++s) {
            if (!backend_samplers[s]) continue;
            // Detach before freeing, or the context would keep a pointer to a dead chain. This
            // also means the draft context must still exist when the drafter is destroyed.
            murel_set_sampler(params.ctx_dft, murel_seq_id(s), nullptr);
            murel_sampler_free(backend_samplers[s]);
        }
        for (common_sampler* g : samplers) common_sampler_free(g);
    }

    void begin(int32_t seq_id, const std::vector<murel_token>& prompt) override {
        const int32_t n = int32_t(prompt.size());
        if (seq_id < 0 || n <= 0) return;
        const murel_pos pm = murel_memory_seq_pos_max(murel_get_memory(params.ctx_dft), seq_id);
        // The last prompt position has no following token yet, so process() leaves it out of the
        // decoder. A prompt of 10 tokens fills positions 0 to 9, and the draft memory should then
        // reach 8, which is N-2. A shortfall is only reported.
        if (pm < n - 2) {
            SPEC_LOG(2, OVRA_LOG_LEVEL_WARN, "begin",
                     "ctx_dft pos_max=%d < N-2=%d \xE2\x80\x94 process() did not run on every prefill ubatch. Drafts "
                     "may degrade.\n",
                     int(pm), n - 2);
        }
    }

    // Must run while the target context still holds the outputs of this same batch, since the
    // features are read straight from its buffers by row index.
    bool process(const common_batch& tb) override {
        const size_t n = tb.size();
        // An empty batch, or one whose first row carries no token or brings its own embedding, is
        // passed over as a success and leaves the per-sequence state as it was.
        if (n == 0 || tb[0].token == -1 || tb[0].embd.data) return true;
        std::vector<int32_t> first(n_seq, -1), last(n_seq, -1);
        for (size_t i = 0; i < n; ++i) {
            const murel_seq_id s = tb[i].seq_id;
            // A row with a sequence id out of range gets no decoder entry, but it still takes its
            // place in feats and g_enc, so row indices stay equal to batch indices.
            if (s < 0 || uint32_t(s) >= n_seq) continue;
            last[size_t(s)] = int32_t(i);
            if (first[size_t(s)] < 0) first[size_t(s)] = int32_t(i);
        }
        feats.assign(n * size_t(n_embd_feat), 0.0f);
        for (size_t c = 0; c < 3; ++c) {
            const float* rows = layer_ids[c] < n_layer_tgt
                                    ? murel_get_embeddings_layer_inp(params.ctx_tgt, uint32_t(layer_ids[c]))
                                    : murel_get_embeddings_nextn(params.ctx_tgt);
            if (!rows) {
                SPEC_LOG(1, OVRA_LOG_LEVEL_ERROR, "process", "EAGLE3: target layer %d input not extracted.\n",
                         layer_ids[c]);
                return false;
            }
            for (size_t e = 0; e < n; ++e) {
                // Each feature row is three target rows end to end, in the order of layer_ids.
                // With n_embd_tgt = 4 a feature row is 12 floats, and layer slot 1 of row 2 starts
                // at 2*12 + 1*4 = 28.
                std::memcpy(feats.data() + e * size_t(n_embd_feat) + c * size_t(n_embd_tgt),
                            rows + e * size_t(n_embd_tgt), size_t(n_embd_tgt) * sizeof(float));
            }
        }
        if (!encode(n)) return false;
        batch.clear();
        murel_memory_t mem = murel_get_memory(params.ctx_dft);
        for (uint32_t s = 0; s < n_seq; ++s) {
            // Everything from f to l is taken as this sequence, so its rows must stand together in
            // the batch and have consecutive positions.
            const int32_t f = first[s], l = last[s];
            if (f < 0) continue;
            // The previous batch ended at pos_last without a following token, and the first token
            // here supplies it if the positions join up. If the draft memory already reaches
            // pos_last, as it can after draft(), the position is not added a second time.
            if (pos_last[s] >= 0 && pos_last[s] + 1 == tb[size_t(f)].pos[0] &&
                murel_memory_seq_pos_max(mem, murel_seq_id(s)) < pos_last[s]) {
                const int32_t k = batch.add_token(tb[size_t(f)].token, pos_last[s], murel_seq_id(s), false);
                batch.set_embd(k, row_of(g_last[s].data()));
            }
            // Pairs the token of row k+1 with the position and hidden row of k. For positions 10
            // to 13 this adds the tokens of 11, 12 and 13 at positions 10, 11 and 12; row 13 has
            // to wait for its successor.
            for (int32_t k = f; k < l; ++k) {
                const int32_t j = batch.add_token(tb[size_t(k) + 1].token, tb[size_t(k)].pos[0], murel_seq_id(s), false);
                batch.set_embd(j, row_of(g_enc.data() + size_t(k) * size_t(n_embd)));
            }
            pos_first[s] = tb[size_t(f)].pos[0];
            pos_last[s] = tb[size_t(l)].pos[0];
            n_hist[s] = l - f + 1;
            // All rows of the batch are kept, because how many of them survive is known only when
            // accept() is called. Row m of the history belongs to position pos_first + m.
            g_hist[s].assign(g_enc.begin() + ptrdiff_t(f) * n_embd, g_enc.begin() + ptrdiff_t(l + 1) * n_embd);
            std::copy(g_enc.begin() + ptrdiff_t(l) * n_embd, g_enc.begin() + ptrdiff_t(l + 1) * n_embd,
                      g_last[s].begin());
        }
        // A single-token batch may leave nothing to decode, which is not an error: its row has
        // been stored for later.
        if (batch.size() == 0) return true;
        const int32_t rc = murel_process(params.ctx_dft, 1, batch.get_sub_batch(0, int32_t(batch.size())));
        if (rc != 0) {
            SPEC_LOG(1, OVRA_LOG_LEVEL_ERROR, "process", "murel_process(ctx_dft) failed rc=%d (n_tokens=%d, ubatch_pos[0]=%d)\n",
                     rc, int(batch.size()), int(tb[0].pos[0]));
            return false;
        }
        return true;
    }

    void accept(int32_t seq_id, uint16_t n_accepted, bool /*is_other*/) override {
        if (!valid(seq_id) || n_hist[size_t(seq_id)] <= 0) return;
        const size_t s = size_t(seq_id);
        // Row 0 is the token that was already certain and row m the m-th accepted draft token. If
        // the batch covered positions 20 to 24 and 2 tokens were accepted, m is 2 and pos_last
        // becomes 22. The cap keeps the index inside the stored rows when the count is larger.
        const int32_t m = std::min(n_hist[s] - 1, int32_t(n_accepted));
        pos_last[s] = pos_first[s] + m;
        std::copy(g_hist[s].begin() + ptrdiff_t(m) * n_embd, g_hist[s].begin() + ptrdiff_t(m + 1) * n_embd,
                  g_last[s].begin());
    }

    // Saves the position in 4 bytes followed by the n_embd floats of g_last, and only for
    // recurrent or hybrid targets. Returns false without touching out when there is nothing to
    // save.
    bool export_state(int32_t seq_id, std::vector<uint8_t>& out) override {
        if (!recurrent_target || !valid(seq_id) || pos_last[size_t(seq_id)] < 0) return false;
        out.resize(4 + size_t(n_embd) * sizeof(float));
        std::memcpy(out.data(), &pos_last[size_t(seq_id)], 4);
        std::memcpy(out.data() + 4, g_last[size_t(seq_id)].data(), size_t(n_embd) * sizeof(float));
        return true;
    }

    void import_state(int32_t seq_id, const std::vector<uint8_t>& in) override {
        // The exact size check rejects state from a draft model with another row width and an
        // empty buffer; the current state then stays in place.
        if (!recurrent_target || !valid(seq_id) || in.size() != 4 + size_t(n_embd) * sizeof(float)) return;
        std::memcpy(&pos_last[size_t(seq_id)], in.data(), 4);
        std::memcpy(g_last[size_t(seq_id)].data(), in.data() + 4, size_t(n_embd) * sizeof(float));
    }

    // Works on all drafting sequences together, one decoder pass per token depth. pos_last and
    // g_last are only read, so the verified state is the same afterwards.
    void draft(std::vector<common_speculative_seq_params>& dparams) override {
        batch.clear();
        murel_memory_t mem = murel_get_memory(params.ctx_dft);
        std::vector<bool> active(n_seq, false);
        for (uint32_t s = 0; s < n_seq && s < dparams.size(); ++s) {
            common_speculative_seq_params& p = dparams[s];
            if (!p.drafting || pos_last[s] < 0) continue;
            active[s] = true;
            common_sampler_reset(samplers[s]);
            // Clears pos_last and everything after it. With pos_last = 22 after the acceptance of
            // 2 tokens, process() had decoded position 22 with a token that was then rejected; it
            // is decoded again below with id_last.
            murel_memory_seq_rm(mem, murel_seq_id(s), pos_last[s], -1);
            const int32_t k = batch.add_token(p.id_last, pos_last[s], murel_seq_id(s), true);
            batch.set_embd(k, row_of(g_last[s].data()));
        }
        if (batch.size() == 0) return;
        int32_t rc = murel_process(params.ctx_dft, 1, batch.get_sub_batch(0, int32_t(batch.size())));
        if (rc != 0) {
            SPEC_LOG(1, OVRA_LOG_LEVEL_ERROR, "draft", "murel_process returned %d\n", rc);
            return;
        }
        // Hidden rows the next round's batch borrows until it is run.
        std::vector<std::vector<float>> h_next(n_seq);
        // Has no limit of its own: it ends when no sequence adds a token for the next pass, or
        // when a pass fails.
        for (int32_t i = 0;; ++i) {
            batch.clear();
            int32_t k = 0;
            for (uint32_t s = 0; s < n_seq; ++s) {
                if (!active[s]) continue;
                common_speculative_seq_params& p = dparams[s];
                // Outputs are numbered in the order in which the sequences were added, so k
                // advances even for a sequence that stops in this round. If 0, 2 and 3 are active
                // they own outputs 0, 1 and 2; once 2 has stopped, 3 owns output 1 in the next
                // round.
                const int32_t out = k++;
                const float* h = murel_get_embeddings_nextn_ith(params.ctx_dft, out);
                const murel_token id =
                    common_speculative_draft_step(samplers[s], params.ctx_dft, out, params.p_min, i, s, p, false);
                if (id < 0) {
                    active[s] = false;
                    continue;
                }
                if (int32_t(p.result->size()) < params.n_max && h) {
                    // Copied because h points into the draft context, whose output is replaced by
                    // the next pass.
                    h_next[s].assign(h, h + n_embd);
                    // id_last was decoded at pos_last, so the token drafted in round 0 goes to
                    // pos_last + 1, the next to pos_last + 2, and so on.
                    const int32_t j = batch.add_token(id, pos_last[s] + i + 1, murel_seq_id(s), true);
                    batch.set_embd(j, row_of(h_next[s].data()));
                } else {
                    active[s] = false;
                }
            }
            if (batch.size() == 0) break;
            rc = murel_process(params.ctx_dft, 1, batch.get_sub_batch(0, int32_t(batch.size())));
            if (rc != 0) {
                SPEC_LOG(1, OVRA_LOG_LEVEL_ERROR, "draft", "murel_process[%d] returned %d\n", i, rc);
                break;
            }
        }
        // Also reached when a later pass fails, so earlier rounds still count; a failure of the
        // first pass returns before this point.
        common_speculative_drop_short(dparams, n_seq, params.n_min);
    }

private:
    // Wraps one draft-width row without copying it; the floats stay with the vector they came
    // from.
    murel_embd_rows row_of(const float* h) const { return {h, 1, uint64_t(n_embd)}; }
    bool valid(int32_t seq_id) const { return seq_id >= 0 && uint32_t(seq_id) < n_seq; }

    // The feature rows of the batch through the encoder, one micro-batch at a time.
    bool encode(size_t n) {
        g_enc.assign(n * size_t(n_embd), 0.0f);
        // The lower bound of 1 keeps the loop advancing. With a chunk of 512, 1200 rows run as
        // 512, 512 and 176.
        const size_t chunk = std::max<size_t>(1, murel_n_ubatch(params.ctx_dft));
        murel_memory_t mem = murel_get_memory(params.ctx_dft);
        for (size_t off = 0; off < n; off += chunk) {
            const size_t m = std::min(chunk, n - off);
            enc_batch.clear();
            // All rows go through as sequence 0, whatever sequence they belong to, numbered on
            // from the highest position the draft memory holds for it. The result is matched back
            // by row index alone.
            murel_pos pos[4] = {murel_memory_seq_pos_max(mem, 0) + 1, 0, 0, 0};
            for (size_t r = 0; r < m; ++r) {
                enc_batch.add_embd({feats.data() + (off + r) * size_t(n_embd_feat), 1, uint64_t(n_embd_feat)}, pos, 0,
                                   true);
                ++pos[0];
            }
            const int32_t rc = murel_process(params.ctx_dft, 0, enc_batch.get_sub_batch(0, int32_t(m)));
            if (rc != 0) {
                SPEC_LOG(1, OVRA_LOG_LEVEL_ERROR, "process",
                         "murel_process(ctx_dft) failed rc=%d (n_tokens=%d, offset=%d)\n", rc, int(m), int(off));
                return false;
            }
            const float* g = murel_get_embeddings_nextn(params.ctx_dft);
            if (!g) {
                SPEC_LOG(1, OVRA_LOG_LEVEL_ERROR, "process", "%s", "EAGLE3 encoder produced no output.\n");
                return false;
            }
            // Each pass gives only its own m rows, starting at 0, so they are moved to their
            // offset in the whole batch before the next pass replaces them.
            std::copy(g, g + m * size_t(n_embd), g_enc.begin() + ptrdiff_t(off) * n_embd);
        }
        return true;
    }

    common_params_speculative_draft params;
    common_batch batch;
    common_batch enc_batch;
    std::vector<common_sampler*> samplers;
    std::vector<murel_sampler*> backend_samplers;
    int32_t n_embd = 0;
    int32_t n_embd_feat = 0;
    int32_t n_embd_tgt = 0;
    int32_t n_layer_tgt = 0;
    std::vector<int32_t> layer_ids;
    std::vector<std::vector<float>> g_last;
    std::vector<int32_t> pos_last;
    // Encoder rows of the latest batch, n_hist of them with n_embd floats each, starting at
    // position pos_first.
    std::vector<std::vector<float>> g_hist;
    std::vector<int32_t> pos_first;
    std::vector<int32_t> n_hist;
    // Scratch for one process() call: n rows of n_embd_feat floats going into the encoder, with
    // g_enc holding the n rows of n_embd floats that come out.
    std::vector<float> feats;
    std::vector<float> g_enc;
    bool recurrent_target = false;
};

}  // namespace

// The class is local to this file, so other code creates the drafter here. Exceptions from the
// constructor, such as for a wrong layer count, pass through to the caller.
std::unique_ptr<common_speculative_impl> common_speculative_make_eagle3_drafter(const common_params_speculative& params,
                                                                                uint32_t n_seq) {
    return std::make_unique<impl_draft_eagle3>(params, n_seq);
}
