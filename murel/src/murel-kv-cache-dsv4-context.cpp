// Batch preparation of the compressed-history memory and its contexts:
// coupled tokens are written once per sequence into the raw cache, the
// compressed caches are addressed per stream through the plans' indices.
#include "murel-kv-cache-dsv4.h"

#include "murel-impl.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace {

// A token is coupled when it carries more than one sequence id. One such token makes the whole
// micro-batch count as coupled.
bool has_coupled(const murel_ubatch& ub) {
    for (uint32_t t = 0; t < ub.n_tokens; t++) {
        if (ub.n_seq_id[t] > 1) return true;
    }
    return false;
}

// Covers streams 0 to n_stream - 1 with the single cell index 0 in each, for contexts that have no
// micro-batch to place. For 3 streams it gives s0 = 0, s1 = 2 and strm {0, 1, 2}. n_stream must be
// at least 1, since s1 is computed by an unsigned subtraction.
slot_info all_streams(uint32_t n_stream) {
    slot_info si;
    si.s0 = 0;
    si.s1 = n_stream - 1;
    for (uint32_t s = 0; s < n_stream; s++) {
        si.strm.push_back(s);
        si.idxs.push_back({0});
    }
    return si;
}

// A member context with nothing to do is not applied: its update step needs a graph environment.
bool apply_member(murel_memory_context_i* ctx) {
    // A missing member counts as success, so callers can combine results without testing which
    // members exist.
    if (!ctx) return true;
    if (ctx->get_status() == MUREL_MEMORY_STATUS_NO_UPDATE) return true;
    return ctx->apply();
}

void attach_env(murel_memory_context_i* ctx, const murel_kv_update_env& env) {
    if (ctx) ctx->set_update_env(env);
}

// The plan handed out when a context has none. It is built once on first use and lives until the
// program ends, so returning a reference is fine.
const murel_dsv4_comp_plan& empty_plan() {
    static const murel_dsv4_comp_plan plan = [] {
        murel_dsv4_comp_plan p;
        p.n_kv = 0;
        p.n_stream = 1;
        return p;
    }();
    return plan;
}

}  // namespace

// ---- batch rules ----

murel_ubatch dsv4_expand_write_ubatch(const murel_ubatch& ub) {
    // Without coupled tokens the micro-batch is returned as it is. Otherwise each token is
    // repeated once per sequence it belongs to, grouped by sequence: tokens A and B shared by
    // sequences 0 and 1 become the four rows A, B for 0 and then A, B for 1.
    if (!has_coupled(ub)) return ub;
    OVRA_ASSERT(!ub.is_mixed() && "mixed token/embd ubatch is not supported here");
    if (!ub.token) throw std::runtime_error("DSV4 coupled embedding ubatches are not supported");

    std::vector<uint32_t> counts(ub.n_seqs_unq, 0);
    for (uint32_t k = 0; k < ub.n_seqs_unq; k++) {
        for (uint32_t t = 0; t < ub.n_tokens; t++) {
            for (int32_t j = 0; j < ub.n_seq_id[t]; j++) {
                if (ub.seq_id[t][j] == ub.seq_id_unq[k]) counts[k]++;
            }
        }
    }
    // The result states one n_seq_tokens for all sequences, so unequal lengths cannot be expressed
    // and are refused.
    for (uint32_t c : counts) {
        if (c != counts[0]) throw std::runtime_error("DSV4 coupled raw writes require equal sequence lengths");
    }
    const uint32_t n_seq = ub.n_seqs_unq;
    const uint32_t per_seq = n_seq ? counts[0] : 0;
    const uint32_t n = per_seq * n_seq;
    const uint32_t n_pos = std::max<uint32_t>(1, ub.n_pos);

    // Owns the arrays that the raw pointers in the returned micro-batch refer to.
    auto d = std::make_shared<murel_ubatch::data_t>();
    d->token.reserve(n);
    // Positions lie plane by plane, one plane of n entries per position component. With n = 4,
    // component 1 of row 2 is at index 6. The source uses the same layout with its own token count
    // as stride.
    d->pos.assign(size_t(n) * n_pos, 0);
    d->n_seq_id.assign(n, 1);
    d->seq_id_data.reserve(n);
    // The expanded rows exist to be written into the cache, so none of them asks for an output.
    d->output.assign(n, 0);
    d->seq_idx.assign(MUREL_MAX_SEQ, -1);
    d->seq_id_unq.assign(ub.seq_id_unq, ub.seq_id_unq + n_seq);
    uint32_t j = 0;
    // Going through the sequences in the outer loop keeps the rows of one sequence together, as a
    // layout of n_seqs blocks of n_seq_tokens rows requires.
    for (uint32_t k = 0; k < n_seq; k++) {
        const murel_seq_id s = ub.seq_id_unq[k];
        if (s >= 0 && s < MUREL_MAX_SEQ) d->seq_idx[size_t(s)] = int32_t(k);
        for (uint32_t t = 0; t < ub.n_tokens; t++) {
            bool has = false;
            for (int32_t q = 0; q < ub.n_seq_id[t]; q++) has = has || ub.seq_id[t][q] == s;
            if (!has) continue;
            d->token.push_back(ub.token[t]);
            for (uint32_t c = 0; c < n_pos; c++) d->pos[size_t(c) * n + j] = ub.pos[size_t(c) * ub.n_tokens + t];
            d->seq_id_data.push_back(s);
            j++;
        }
    }
    // Takes addresses inside seq_id_data, so it has to wait until that vector is filled and will
    // not grow again.
    for (uint32_t i = 0; i < n; i++) d->seq_id.push_back(&d->seq_id_data[i]);

    murel_ubatch w;
    w.b_equal_seqs = 1;
    w.n_tokens = n;
    w.n_seq_tokens = per_seq;
    w.n_seqs = n_seq;
    w.n_seqs_unq = n_seq;
    w.n_pos = ub.n_pos;
    w.token = d->token.data();
    w.pos = d->pos.data();
    w.n_seq_id = d->n_seq_id.data();
    w.seq_id = d->seq_id.data();
    w.seq_id_unq = d->seq_id_unq.data();
    w.seq_idx = d->seq_idx.data();
    w.output = d->output.data();
    // Comes last because d is empty after the move. The pointers taken above stay valid, since
    // only ownership of the block changes hands and the block itself stays where it is.
    w.data = std::move(d);
    return w;
}

// Gives each micro-batch one slot entry that names the compressed streams it touches. The cell
// index is 0 throughout, since the plans' indices address the rows.
slot_info_vec_t dsv4_comp_sinfos(const std::vector<murel_ubatch>& ubatches, uint32_t n_stream) {
    slot_info_vec_t res;
    for (const murel_ubatch& ub : ubatches) {
        std::vector<int32_t> seqs;
        // With a single stream the sequence id does not matter: sequence 5 alone in a micro-batch
        // still uses stream 0. Two sequences would mix their histories there, hence the throw.
        if (n_stream < 2) {
            if (ub.n_seqs_unq > 1) {
                throw std::runtime_error("DSV4 single compressed stream cannot serve multiple sequences");
            }
            seqs.push_back(0);
        } else if (ub.n_seqs_unq <= 1 || has_coupled(ub)) {
            // A coupled micro-batch is addressed through the stream of its first sequence alone.
            seqs.push_back(ub.n_seqs_unq ? ub.seq_id_unq[0] : 0);
        } else {
            seqs.assign(ub.seq_id_unq, ub.seq_id_unq + ub.n_seqs_unq);
        }
        for (int32_t s : seqs) {
            if (s < 0 || uint32_t(s) >= std::max<uint32_t>(n_stream, 1)) {
                throw std::runtime_error("DSV4 sequence id out of stream range");
            }
        }
        const int32_t first = *std::min_element(seqs.begin(), seqs.end());
        const int32_t last = *std::max_element(seqs.begin(), seqs.end());
        // For distinct ids the span equals the count exactly when there is no gap. {1, 2, 3}
        // passes with 3 = 3, while {0, 2} spans 3 with 2 entries and throws. The order inside the
        // micro-batch is free, so {2, 1} passes too.
        if (n_stream >= 2 && size_t(last - first + 1) != seqs.size()) {
            throw std::runtime_error("DSV4 compressed streams are not contiguous in ubatch");
        }
        slot_info si;
        si.s0 = uint32_t(first);
        si.s1 = uint32_t(last);
        for (int32_t s : seqs) {
            si.strm.push_back(uint32_t(s));
            si.idxs.push_back({0});
        }
        res.push_back(std::move(si));
    }
    return res;
}

// A coupled token is evaluated once for its sequences, so the n_hist tokens before it must be the
// same in each of them. Returns false at the first difference and true when there is nothing to
// compare, such as a batch without tokens or with no coupled one.
bool dsv41_shared_history_ok(const murel_batch& batch, const murel_kv_cache* kv, uint32_t n_hist) {
    if (n_hist == 0 || !batch.token || !batch.n_seq_id || !batch.seq_id || !batch.pos || batch.n_tokens <= 0) {
        return true;
    }
    bool any = false;
    for (int32_t t = 0; t < batch.n_tokens; t++) any = any || batch.n_seq_id[t] > 1;
    if (!any) return true;

    // Maps sequence to position to token for the whole batch before anything is compared, so the
    // order of tokens in the batch does not matter. If a sequence has a position twice, the later
    // token wins.
    std::map<murel_seq_id, std::map<murel_pos, murel_token>> at;
    for (int32_t t = 0; t < batch.n_tokens; t++) {
        for (int32_t k = 0; k < batch.n_seq_id[t]; k++) at[batch.seq_id[t][k]][batch.pos[t]] = batch.token[t];
    }
    // Finds the newest token of s at or before p, first in the batch and then in the cache, or -1
    // when neither has one. With batch positions 5 and 8 and p = 7, upper_bound lands on 8 and the
    // step back gives 5; with p = 4 the batch has nothing and the cache is asked.
    auto history = [&](murel_seq_id s, murel_pos p) -> int32_t {
        auto it = at.find(s);
        if (it != at.end()) {
            auto q = it->second.upper_bound(p);
            if (q != it->second.begin()) return (--q)->second;
        }
        // The range test has to come before get_seq_cells, as s is taken from the batch and may
        // have no stream in this cache.
        if (kv && s >= 0 && size_t(s) < kv->get_seq_to_stream().size()) {
            const murel_kv_cells& cells = kv->get_seq_cells(s);
            uint32_t cell = 0;
            if (cells.seq_find_at_or_before(s, p, cell)) return cells.extra_get(cell).token;
        }
        return -1;
    };
    for (int32_t t = 0; t < batch.n_tokens; t++) {
        if (batch.n_seq_id[t] <= 1) continue;
        const murel_seq_id s0 = batch.seq_id[t][0];
        // Walks backwards: at position 10 with n_hist 2 it compares positions 9 and 8. Once p is
        // negative the remaining ones are too, so the loop can end.
        for (uint32_t k = 1; k <= n_hist; k++) {
            const murel_pos p = batch.pos[t] - murel_pos(k);
            if (p < 0) break;
            const int32_t h0 = history(s0, p);
            for (int32_t j = 1; j < batch.n_seq_id[t]; j++) {
                const murel_seq_id s = batch.seq_id[t][j];
                // Comparing with the first sequence is enough, because equality with it makes the
                // others equal among themselves. Two missing histories are both -1 and count as
                // equal.
                const int32_t hs = history(s, p);
                if (hs != h0) {
                    MUREL_LOG_ERROR("%s: token %d at pos %d is shared by seq %d and seq %d, whose Engram n-gram "
                                    "histories differ at pos %d (%d vs %d); decode such tokens per sequence\n",
                                    "dsv41_shared_history_ok", t, batch.pos[t], s0, s, p, h0, hs);
                    return false;
                }
            }
        }
    }
    return true;
}

// ---- memory interface: contexts ----

murel_memory_context_ptr murel_kv_cache_dsv4::init_batch(murel_batch_allocr& balloc, uint32_t n_ubatch,
                                                         bool embd_all) {
    (void)embd_all;
    // Preparation failures are reported through the status of a context, while impossible sequence
    // layouts throw from the helpers.
    auto failed = [] { return std::make_unique<murel_kv_cache_dsv4_context>(MUREL_MEMORY_STATUS_FAILED_PREPARE); };
    murel_kv_cache* base = kv_raw->get_base();
    murel_kv_cache* swa = kv_raw->get_swa();

    // An n-gram of size 3 looks back at 2 tokens, hence the minus one, which the test for a size
    // above zero keeps from wrapping. The check runs before the batch is split or a cache is asked
    // to place anything.
    if (hparams_raw.ple_ngram_heads != 0 && hparams_raw.ple_ngram_size > 0 &&
        !dsv41_shared_history_ok(balloc.get_batch(), swa, hparams_raw.ple_ngram_size - 1)) {
        return failed();
    }
    const murel_batch& b = balloc.get_batch();
    bool coupled = false;
    if (b.n_seq_id) {
        for (int32_t t = 0; t < b.n_tokens; t++) coupled = coupled || b.n_seq_id[t] > 1;
    }

    const bool sequential = base->get_n_stream() != 1 || state_csa->get_n_stream() > base->get_n_stream();
    // Passed to split_equal as the tail to keep: 0 when n_rs_seq is 0, and 5 when it is 4.
    const uint32_t n_keep_tail = n_rs_seq > 0 ? n_rs_seq + 1 : 0;
    balloc.split_reset();
    std::vector<murel_ubatch> ubatches;
    while (true) {
        murel_ubatch ub = coupled ? balloc.split_seq(n_ubatch) : balloc.split_equal(n_ubatch, sequential, n_keep_tail);
        if (ub.n_tokens == 0) break;
        ubatches.push_back(std::move(ub));
    }
    // Tokens left over and a batch that yields no micro-batch at all both count as failure.
    if (balloc.get_n_used() < balloc.get_n_tokens() || ubatches.empty()) return failed();

    // Entry i here belongs to entry i of ubatches. The raw caches place these expanded lists,
    // while the plans and compressed views work on the unexpanded ones.
    std::vector<murel_ubatch> ubatches_write;
    for (const murel_ubatch& ub : ubatches) ubatches_write.push_back(dsv4_expand_write_ubatch(ub));
    slot_info_vec_t sinfos_base = base->prepare(ubatches_write);
    if (sinfos_base.empty()) return failed();
    slot_info_vec_t sinfos_write = swa->prepare(ubatches_write);
    if (sinfos_write.empty()) return failed();

    // Reads use the write slots unless the micro-batch is coupled. A coupled one is computed once,
    // so it reads from a single stream, that of the first sequence of its first token.
    slot_info_vec_t sinfos_read;
    for (size_t i = 0; i < ubatches.size(); i++) {
        const slot_info& w = sinfos_write[i];
        if (!has_coupled(ubatches[i])) {
            sinfos_read.push_back(w);
            continue;
        }
        const murel_seq_id s = ubatches[i].seq_id[0][0];
        // Looks for the sequence id among the stream numbers, so a coupled read needs a raw cache
        // where the two are the same. For strm {0, 1, 2} and sequence 1, k is 1 and the cells come
        // from idxs[1].
        auto it = std::find(w.strm.begin(), w.strm.end(), uint32_t(s));
        if (s < 0 || it == w.strm.end()) throw std::runtime_error("DSV4 raw write stream not found for coupled read");
        const size_t k = size_t(it - w.strm.begin());
        slot_info r;
        r.s0 = r.s1 = w.strm[k];
        r.strm = {w.strm[k]};
        r.idxs = {w.idxs[k]};
        sinfos_read.push_back(std::move(r));
    }
    return std::make_unique<murel_kv_cache_dsv4_context>(this, std::move(ubatches), std::move(ubatches_write),
                                                         std::move(sinfos_base), std::move(sinfos_write),
                                                         std::move(sinfos_read));
}

murel_memory_context_ptr murel_kv_cache_dsv4::init_full() {
    return std::make_unique<murel_kv_cache_dsv4_context>(this);
}

murel_memory_context_ptr murel_kv_cache_dsv4::init_update(murel_context* lctx, bool optimize) {
    return std::make_unique<murel_kv_cache_dsv4_context>(this, lctx, optimize);
}

// ---- compressed views ----

murel_dsv4_comp_kv::murel_dsv4_comp_kv(murel_kv_cache* kv, slot_info_vec_t sinfos, std::vector<murel_ubatch> ubatches)
    : kv(kv), sinfos(std::move(sinfos)), ubatches(std::move(ubatches)), n_kv(kv->get_size()) {}

// Uses the full size of the cache as n_kv, unlike the raw context, which narrows it in apply.
ovra_tensor* murel_dsv4_comp_kv::get_k(ovra_context* ctx, int32_t il) const {
    return kv->get_k(ctx, il, n_kv, get_sinfo());
}

ovra_tensor* murel_dsv4_comp_kv::cpy_k(ovra_context* ctx, ovra_tensor* k_cur, ovra_tensor* k_idxs, int32_t il) const {
    return kv->cpy_k(ctx, k_cur, k_idxs, il, get_sinfo());
}

// ---- raw context ----

murel_kv_cache_dsv4_raw_context::murel_kv_cache_dsv4_raw_context(murel_kv_cache* kv_swa, slot_info_vec_t sinfos_write,
                                                                 slot_info_vec_t sinfos_read,
                                                                 std::vector<murel_ubatch> ubatches,
                                                                 std::vector<murel_ubatch> ubatches_write,
                                                                 murel_memory_context_ptr ctx_base)
    : kv_swa(kv_swa),
      sinfos_write(std::move(sinfos_write)),
      sinfos_read(std::move(sinfos_read)),
      ubatches(std::move(ubatches)),
      ubatches_write(std::move(ubatches_write)),
      ctx_base(std::move(ctx_base)),
      n_kv(kv_swa->get_size()) {}

// Full mode: every stream is covered, n_kv is the whole cache and there are no micro-batches, so
// apply and next have nothing to step through.
murel_kv_cache_dsv4_raw_context::murel_kv_cache_dsv4_raw_context(murel_kv_cache* kv_swa)
    : kv_swa(kv_swa), n_kv(kv_swa->get_size()) {
    sinfos_write.push_back(all_streams(kv_swa->get_n_stream()));
    sinfos_read = sinfos_write;
}

// Update mode. Both contexts must be non-null because their statuses are read here. The slot lists
// stay empty, so get_k and cpy_k, which use at(), would throw in this mode.
murel_kv_cache_dsv4_raw_context::murel_kv_cache_dsv4_raw_context(murel_kv_cache* kv_swa,
                                                                 murel_memory_context_ptr ctx_base_in,
                                                                 murel_memory_context_ptr ctx_swa_in)
    : kv_swa(kv_swa), ctx_base(std::move(ctx_base_in)), ctx_swa(std::move(ctx_swa_in)), n_kv(kv_swa->get_size()) {
    status = murel_memory_status_combine(ctx_base->get_status(), ctx_swa->get_status());
}

// Without micro-batches nothing moves and the result is true. Otherwise the base context advances
// in the same step, so both raw caches stay at one index.
bool murel_kv_cache_dsv4_raw_context::next() {
    if (ubatches.empty()) return true;
    if (ctx_base) ctx_base->next();
    ++i_cur;
    return i_cur < ubatches.size();
}

bool murel_kv_cache_dsv4_raw_context::apply() {
    bool r = apply_member(ctx_base.get());
    // apply_member stands left of && so that the window update runs even if the base one failed.
    r = apply_member(ctx_swa.get()) && r;
    if (!ubatches_write.empty()) {
        kv_swa->apply_ubatch(sinfos_write.at(i_cur), ubatches_write[i_cur]);
        // Has to follow apply_ubatch, since the cells just written can raise the count. It is
        // taken over the read streams because get_k builds its view from those.
        n_kv = kv_swa->get_n_kv(sinfos_read.at(i_cur));
    }
    return r;
}

void murel_kv_cache_dsv4_raw_context::set_update_env(const murel_kv_update_env& env) {
    attach_env(ctx_base.get(), env);
    attach_env(ctx_swa.get(), env);
}

ovra_tensor* murel_kv_cache_dsv4_raw_context::get_k(ovra_context* ctx, int32_t il) const {
    return kv_swa->get_k(ctx, il, n_kv, sinfos_read.at(i_cur));
}

// Counts rows to write, not tokens decoded: two tokens shared by two sequences give 4. It is 0 in
// full and update mode.
uint32_t murel_kv_cache_dsv4_raw_context::get_n_tokens() const {
    return ubatches_write.empty() ? 0 : ubatches_write.at(i_cur).n_tokens;
}

void murel_kv_cache_dsv4_raw_context::get_token_history(const murel_ubatch& ubatch, uint32_t n,
                                                        std::vector<int32_t>& out) const {
    OVRA_ASSERT(kv_swa != nullptr);
    kv_swa->get_token_history(ubatch, n, out);
}

// Sized by the expanded micro-batch, so a coupled one gets an index per token and sequence. In
// full mode there is no expanded list, and the given micro-batch sets the size.
ovra_tensor* murel_kv_cache_dsv4_raw_context::build_input_k_idxs(ovra_context* ctx, const murel_ubatch& ubatch) const {
    const int64_t n = ubatches_write.empty() ? ubatch.n_tokens : ubatches_write.at(i_cur).n_tokens;
    ovra_tensor* t = ovra_new_tensor_1d(ctx, OVRA_TYPE_I64, n);
    ovra_set_input(t);
    return t;
}

// Must be filled from the expanded micro-batch and the write slots, to match the length chosen in
// build_input_k_idxs.
void murel_kv_cache_dsv4_raw_context::set_input_k_idxs(ovra_tensor* dst) const {
    kv_swa->set_input_k_idxs(dst, &ubatches_write.at(i_cur), sinfos_write.at(i_cur));
}

void murel_kv_cache_dsv4_raw_context::set_input_kq_mask(const murel_kv_attn_mask& mask, const murel_ubatch* ubatch,
                                                        bool causal_attn) const {
    kv_swa->set_input_kq_mask(mask, ubatch, causal_attn);
}

// With as many indices as K rows, one copy does the work. More indices mean a coupled micro-batch,
// where k_cur holds each row once and k_idxs holds one block of indices per stream: 3 rows and 2
// streams make 6 indices.
ovra_tensor* murel_kv_cache_dsv4_raw_context::cpy_k(ovra_context* ctx, ovra_tensor* k_cur, ovra_tensor* k_idxs,
                                                    int32_t il) const {
    const slot_info& w = sinfos_write.at(i_cur);
    if (k_idxs->ne[0] == k_cur->ne[2]) return kv_swa->cpy_k(ctx, k_cur, k_idxs, il, w);
    // a coupled micro-batch: every K row goes to each of its sequences' streams
    OVRA_ASSERT(w.n_stream() > 1);
    OVRA_ASSERT(k_cur->ne[2] == (int64_t) w.size());
    const int64_t n_fanout = int64_t(w.n_stream()) * w.size();
    OVRA_ASSERT(k_idxs->ne[0] == n_fanout);
    ovra_tensor* res = nullptr;
    for (uint32_t i = 0; i < w.n_stream(); i++) {
        // The offset is in bytes. For the second stream with 3 rows and 8-byte indices it is 24,
        // the start of the second block.
        ovra_tensor* idx = ovra_view_1d(ctx, k_idxs, w.size(), size_t(i) * w.size() * k_idxs->nb[0]);
        ovra_tensor* wi = kv_swa->cpy_k(ctx, k_cur, idx, il, w);
        // The returned tensor is what the caller can add to the graph, so later copies must be
        // reachable from it. Adding wi - wi creates that dependency and contributes zero for
        // finite values; without it only the first stream's copy would hang on the result.
        res = res ? ovra_add(ctx, res, ovra_sub(ctx, wi, wi)) : wi;
    }
    return res;
}

// ---- the memory context ----

murel_kv_cache_dsv4_context::murel_kv_cache_dsv4_context(murel_memory_status status) : status(status) {}

murel_kv_cache_dsv4_context::murel_kv_cache_dsv4_context(murel_kv_cache_dsv4* cache, std::vector<murel_ubatch> ubs,
                                                         std::vector<murel_ubatch> ubatches_write,
                                                         slot_info_vec_t sinfos_base, slot_info_vec_t sinfos_write,
                                                         slot_info_vec_t sinfos_read)
    : ubatches(std::move(ubs)),
      state_csa(cache->state_csa.get()),
      state_hca(cache->state_hca.get()),
      state_lid(cache->state_lid.get()),
      cache(cache) {
    // The plans read rs_rollback, which the loop at the end of this constructor sets back to 0, so
    // they must be built first. The arguments 0, 1 and 2 stand for csa, hca and lid, as in
    // plan_of.
    plans_csa = dsv4_build_comp_plans(ubatches, cache->comp_params(0), cache->rs_rollback);
    plans_hca = dsv4_build_comp_plans(ubatches, cache->comp_params(1), cache->rs_rollback);
    plans_lid = dsv4_build_comp_plans(ubatches, cache->comp_params(2), cache->rs_rollback);

    murel_kv_cache* base = cache->kv_raw->get_base();
    murel_kv_cache* swa = cache->kv_raw->get_swa();
    // ubatches_write is copied here and moved in the next statement; swapping the two would leave
    // the base context with an empty list.
    murel_memory_context_ptr ctx_base =
        std::make_unique<murel_kv_cache_context>(base, std::move(sinfos_base), ubatches_write);
    ctx_raw = std::make_unique<murel_kv_cache_dsv4_raw_context>(swa, std::move(sinfos_write), std::move(sinfos_read),
                                                                ubatches, std::move(ubatches_write),
                                                                std::move(ctx_base));
    view_csa = std::make_unique<murel_dsv4_comp_kv>(cache->kv_csa.get(),
                                                    dsv4_comp_sinfos(ubatches, cache->kv_csa->get_n_stream()), ubatches);
    view_hca = std::make_unique<murel_dsv4_comp_kv>(cache->kv_hca.get(),
                                                    dsv4_comp_sinfos(ubatches, cache->kv_hca->get_n_stream()), ubatches);
    view_lid = std::make_unique<murel_dsv4_comp_kv>(cache->kv_lid.get(),
                                                    dsv4_comp_sinfos(ubatches, cache->kv_lid->get_n_stream()), ubatches);
    status = ctx_raw->get_status();

    if (cache->n_rs_seq > 0) {
        for (const murel_ubatch& ub : ubatches) {
            // Counts tokens per sequence in this micro-batch, with a coupled token counting for
            // each of its sequences.
            std::vector<int32_t> count(cache->n_seq_max, 0);
            for (uint32_t t = 0; t < ub.n_tokens; t++) {
                for (int32_t k = 0; k < ub.n_seq_id[t]; k++) {
                    const murel_seq_id s = ub.seq_id[t][k];
                    if (s >= 0 && uint32_t(s) < cache->n_seq_max) count[size_t(s)]++;
                }
            }
            for (uint32_t s = 0; s < cache->n_seq_max; s++) {
                if (count[s] == 0) continue;
                // Sequences absent from the micro-batch keep their values. A later micro-batch
                // overwrites an earlier one: with n_rs_seq 4 and 7 then 2 tokens, rs_avail goes to
                // 4 and ends at 2.
                cache->rs_rollback[s] = 0;
                cache->rs_avail[s] = std::min<int32_t>(int32_t(cache->n_rs_seq), count[s]);
            }
        }
    }
}

murel_kv_cache_dsv4_context::murel_kv_cache_dsv4_context(murel_kv_cache_dsv4* cache)
    : state_csa(cache->state_csa.get()),
      state_hca(cache->state_hca.get()),
      state_lid(cache->state_lid.get()),
      is_full(true),
      cache(cache) {
    ctx_raw = std::make_unique<murel_kv_cache_dsv4_raw_context>(cache->kv_raw->get_swa());
    ctx_csa = cache->kv_csa->init_full();
    ctx_hca = cache->kv_hca->init_full();
    ctx_lid = cache->kv_lid->init_full();
    // comp_cache uses the same numbering as plan_of, so the view picked below has to match it.
    for (int w = 0; w < 3; w++) {
        murel_kv_cache* kv = cache->comp_cache(w);
        auto view = std::make_unique<murel_dsv4_comp_kv>(kv, slot_info_vec_t{all_streams(kv->get_n_stream())},
                                                         std::vector<murel_ubatch>{});
        (w == 0 ? view_csa : w == 1 ? view_hca : view_lid) = std::move(view);
    }
    status = murel_memory_status_combine(murel_memory_status_combine(ctx_raw->get_status(), ctx_csa->get_status()),
                                         murel_memory_status_combine(ctx_hca->get_status(), ctx_lid->get_status()));
}

murel_kv_cache_dsv4_context::murel_kv_cache_dsv4_context(murel_kv_cache_dsv4* cache, murel_context* lctx,
                                                         bool optimize)
    : state_csa(cache->state_csa.get()),
      state_hca(cache->state_hca.get()),
      state_lid(cache->state_lid.get()),
      cache(cache) {
    murel_kv_cache_iswa* raw = cache->kv_raw.get();
    ctx_raw = std::make_unique<murel_kv_cache_dsv4_raw_context>(
        raw->get_swa(), raw->get_base()->init_update(lctx, optimize), raw->get_swa()->init_update(lctx, optimize));
    ctx_csa = cache->kv_csa->init_update(lctx, optimize);
    ctx_hca = cache->kv_hca->init_update(lctx, optimize);
    ctx_lid = cache->kv_lid->init_update(lctx, optimize);
    // Takes over the pending state copies, which are carried out in apply.
    copies_csa = cache->state_csa->take_copies();
    copies_hca = cache->state_hca->take_copies();
    copies_lid = cache->state_lid->take_copies();
    const bool no_copies = copies_csa.first.empty() && copies_hca.first.empty() && copies_lid.first.empty();
    // Pending copies count as work of their own, next to whatever the caches report for their
    // updates.
    const murel_memory_status c = no_copies ? MUREL_MEMORY_STATUS_NO_UPDATE : MUREL_MEMORY_STATUS_SUCCESS;
    status = murel_memory_status_combine(
        murel_memory_status_combine(murel_memory_status_combine(ctx_raw->get_status(), ctx_csa->get_status()),
                                    murel_memory_status_combine(ctx_hca->get_status(), ctx_lid->get_status())),
        c);
}

murel_kv_cache_dsv4_context::~murel_kv_cache_dsv4_context() {
    view_lid.reset();
    view_hca.reset();
    view_csa.reset();
    ctx_lid.reset();
    ctx_hca.reset();
    ctx_csa.reset();
    ctx_raw.reset();
}

// The raw context's result is ignored; this context's own list decides. In full and update mode
// that list is empty, so the first call already returns false.
bool murel_kv_cache_dsv4_context::next() {
    if (!ctx_raw) return false;  // status only
    ctx_raw->next();
    for (murel_dsv4_comp_kv* v : {view_csa.get(), view_hca.get(), view_lid.get()}) {
        if (v) v->next();
    }
    ++i_cur;
    return i_cur < ubatches.size();
}

bool murel_kv_cache_dsv4_context::apply() {
    // MUREL_MEMORY_STATUS_NO_UPDATE is allowed here, as apply_member skips members that have
    // nothing to do.
    OVRA_ASSERT(status != MUREL_MEMORY_STATUS_FAILED_PREPARE && status != MUREL_MEMORY_STATUS_FAILED_COMPUTE);
    bool r = ctx_raw->apply();
    // A batch context has no member contexts for the compressed caches, just views, so this part
    // runs in full and update mode.
    if (ctx_csa) {
        r = apply_member(ctx_csa.get()) && r;
        r = apply_member(ctx_hca.get()) && r;
        r = apply_member(ctx_lid.get()) && r;
    }
    // Without micro-batches this is full or update mode. The lists are filled by the update
    // constructor alone, so full mode passes empty ones.
    if (ubatches.empty()) {
        murel_dsv4_comp_state::perform_copies(*state_csa, copies_csa.first, copies_csa.second);
        murel_dsv4_comp_state::perform_copies(*state_hca, copies_hca.first, copies_hca.second);
        murel_dsv4_comp_state::perform_copies(*state_lid, copies_lid.first, copies_lid.second);
    }
    // Runs on each apply, after the raw cells and the state copies are in place.
    cache->sync_shared_layers();
    return r;
}

void murel_kv_cache_dsv4_context::set_update_env(const murel_kv_update_env& env) {
    if (ctx_raw) ctx_raw->set_update_env(env);
    attach_env(ctx_csa.get(), env);
    attach_env(ctx_hca.get(), env);
    attach_env(ctx_lid.get(), env);
}

const murel_dsv4_comp_plan& murel_kv_cache_dsv4_context::plan_of(int which, const murel_ubatch& ubatch) const {
    // In full mode the plan is rebuilt from the given micro-batch on each call and kept in a slot
    // of its own per cache. The returned reference therefore holds the new content after the next
    // call with the same which.
    if (is_full) {
        murel_dsv4_comp_plan& p = which == 0 ? plan_full_csa : which == 1 ? plan_full_hca : plan_full_lid;
        p = dsv4_build_comp_plan_reserve(ubatch, cache->comp_params(which));
        return p;
    }
    const std::vector<murel_dsv4_comp_plan>& plans = which == 0 ? plans_csa : which == 1 ? plans_hca : plans_lid;
    if (plans.empty()) return empty_plan();
    // Outside full mode ubatch is not looked at; the current index selects the plan. After the
    // last next() the index equals the number of plans, so it is held at the last one: with 3
    // plans, index 3 gives plan 2.
    return plans.at(std::min<size_t>(i_cur, plans.size() - 1));
}

const murel_dsv4_comp_plan& murel_kv_cache_dsv4_context::get_csa_plan(const murel_ubatch& ubatch) const {
    return plan_of(0, ubatch);
}
const murel_dsv4_comp_plan& murel_kv_cache_dsv4_context::get_hca_plan(const murel_ubatch& ubatch) const {
    return plan_of(1, ubatch);
}
const murel_dsv4_comp_plan& murel_kv_cache_dsv4_context::get_lid_plan(const murel_ubatch& ubatch) const {
    return plan_of(2, ubatch);
}

// Gives -1 for a negative layer or one past the end of the table, so callers must test for it
// before using the result as an index.
int32_t murel_kv_cache_dsv4_context::get_layer_owner(int32_t il) const {
    const std::vector<int32_t>& o = cache->get_layer_owner();
    return il >= 0 && size_t(il) < o.size() ? o[size_t(il)] : -1;
}
