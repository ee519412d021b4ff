// The hybrid memory with an indexer cache: the indexer cache takes the
// attention cache's cells, and every operation that moves or drops
// positions marks the pool bookkeeping stale from there.
#include "murel-memory-hybrid-idx.h"

#include "murel-impl.h"
#include "murel-model.h"

#include <algorithm>
#include <utility>

// Static and applied to a copy of the model's hyper-parameters, so the attention and recurrent
// caches keep their own. With pooling on, each row is indexer_hybrid_n_blocks key blocks wide: 3
// blocks of 128 give rows of 384, which get_idx_kv_split later cuts into token part and pooled
// part. With pooling off the row is a single block.
void murel_memory_hybrid_idx::patch_indexer_hparams(murel_hparams& hp) {
    const uint32_t mult = hp.indexer_kpool > 0 ? uint32_t(hp.indexer_hybrid_n_blocks) : 1u;
    for (uint32_t il = 0; il < MUREL_MAX_LAYERS; ++il) hp.n_head_kv_arr[il] = 1;
    hp.n_embd_head_k_impl = mult * hp.indexer_head_size;
    hp.n_embd_head_k_swa = hp.n_embd_head_k_impl;
    hp.rope_type = -1;
    // both latent head sizes set: the cache keeps K rows only
    hp.n_embd_head_k_mla_impl = hp.indexer_head_size;
    hp.n_embd_head_v_mla_impl = hp.indexer_head_size;
}

murel_memory_hybrid_idx::murel_memory_hybrid_idx(const murel_model& model, bool no_alloc, ovra_type type_k,
                                                 ovra_type type_v, bool v_trans, uint32_t kv_size, uint32_t n_swa,
                                                 int32_t swa_type, ovra_type type_r, ovra_type type_s,
                                                 uint32_t rs_size, uint32_t n_seq_max, uint32_t n_rs_seq,
                                                 bool rs_replay, bool offload, bool unified,
                                                 const layer_filter_fn& filter_attn,
                                                 const layer_filter_fn& filter_recr,
                                                 const layer_filter_fn& filter_idx)
    : murel_memory_hybrid(model, no_alloc, type_k, type_v, v_trans, kv_size, n_swa, swa_type, type_r, type_s,
                          rs_size, n_seq_max, n_rs_seq, rs_replay, offload, unified, filter_attn, filter_recr),
      hparams_idx(model.hparams) {
    // INT32_MAX means no stale position, and it is neutral under the std::min in kpool_mark, so
    // the first real mark wins.
    kpool_dirty.fill(INT32_MAX);
    kp.kpool = hparams_idx.indexer_kpool;
    kp.select_tail = hparams_idx.indexer_kpool_select_tail;
    kp.n_seq_max = n_seq_max;
    if (filter_idx) {
        // The patch has to come before the cache is built, because the cache takes its row widths
        // from hparams_idx.
        patch_indexer_hparams(hparams_idx);
        MUREL_LOG_INFO("%s: creating indexer KV cache, size = %u cells\n", "operator ()", kv_size);
        // Size, sequence count and the unified flag are the ones given to the base class, so a
        // cell index chosen by the attention cache is also a valid index here.
        mem_idx = std::make_unique<murel_kv_cache>(model, no_alloc, hparams_idx, type_k, type_v, v_trans, offload,
                                                   unified, kv_size, n_seq_max, n_swa, swa_type, nullptr, filter_idx,
                                                   nullptr, nullptr, "idx_", false);
    }
}

murel_memory_hybrid_idx::~murel_memory_hybrid_idx() {
    kpool_lay.reset();
    mem_idx.reset();
}

// Marks only ever move down until they are reset: 40 followed by 25 leaves 25, and a later 60
// changes nothing. A negative position, as in an open range, counts as 0.
void murel_memory_hybrid_idx::kpool_mark(murel_seq_id s, murel_pos p) {
    const int32_t from = std::max<int32_t>(p, 0);
    if (s < 0) {
        for (int32_t& d : kpool_dirty) d = std::min(d, from);
        return;
    }
    OVRA_ASSERT(s < (murel_seq_id) MUREL_MAX_SEQ);
    kpool_dirty[size_t(s)] = std::min(kpool_dirty[size_t(s)], from);
}

// Passes the marks on without clearing them; a context's first next() does that. Until then a
// repeated rebuild starts again from the same positions. The layout object is created once and
// updated in place, so references to it see later rebuilds.
murel_kpool_layout& murel_memory_hybrid_idx::kpool_layout_rebuild() {
    OVRA_ASSERT(mem_idx != nullptr);
    if (!kpool_lay) kpool_lay = std::make_unique<murel_kpool_layout>();
    murel_kpool_layout_rebuild(*kpool_lay, *mem_idx, kp, kpool_dirty.data());
    return *kpool_lay;
}

// The steps run from split through recurrent to attention, and the first failure ends the batch
// with a context that carries only a status. Cells are chosen once, by the attention cache; the
// indexer cache is never asked to prepare its own.
murel_memory_context_ptr murel_memory_hybrid_idx::init_batch(murel_batch_allocr& balloc, uint32_t n_ubatch,
                                                             bool embd_all) {
    std::vector<murel_ubatch> ubatches;
    if (!split(balloc, n_ubatch, embd_all, get_mem_attn()->get_n_stream() != 1, ubatches)) {
        return std::make_unique<murel_memory_hybrid_idx_context>(MUREL_MEMORY_STATUS_FAILED_PREPARE);
    }
    if (!mem_recr->prepare(ubatches)) {
        MUREL_LOG_ERROR("%s: failed to prepare recurrent ubatches\n", "init_batch");
        return std::make_unique<murel_memory_hybrid_idx_context>(MUREL_MEMORY_STATUS_FAILED_PREPARE);
    }
    slot_info_vec_t sinfos = get_mem_attn()->prepare(ubatches);
    if (sinfos.empty()) {
        MUREL_LOG_ERROR("%s: failed to prepare attention ubatches\n", "init_batch");
        return std::make_unique<murel_memory_hybrid_idx_context>(MUREL_MEMORY_STATUS_FAILED_PREPARE);
    }
    // the indexer rows go where the attention rows go
    slot_info_vec_t sinfos_idx;
    // Must be copied before sinfos is moved into the context below. Without an indexer cache the
    // list stays empty.
    if (mem_idx) sinfos_idx = sinfos;
    return std::make_unique<murel_memory_hybrid_idx_context>(this, std::move(sinfos), std::move(sinfos_idx),
                                                             std::move(ubatches));
}

murel_memory_context_ptr murel_memory_hybrid_idx::init_full() {
    return std::make_unique<murel_memory_hybrid_idx_context>(this);
}

murel_memory_context_ptr murel_memory_hybrid_idx::init_update(murel_context* lctx, bool optimize) {
    return std::make_unique<murel_memory_hybrid_idx_context>(this, lctx, optimize);
}

// Every position disappears, so all sequences are marked from 0 and their pools are rebuilt from
// nothing.
void murel_memory_hybrid_idx::clear(bool data) {
    murel_memory_hybrid::clear(data);
    if (mem_idx) mem_idx->clear(data);
    kpool_mark(-1, 0);
}

// The recurrent state goes first because it can refuse. Returning at that point leaves both caches
// and the pool marks untouched, so the three members still hold the same positions.
bool murel_memory_hybrid_idx::seq_rm(murel_seq_id seq_id, murel_pos p0, murel_pos p1) {
    OVRA_ASSERT(seq_id < (murel_seq_id) MUREL_MAX_SEQ);
    // The attention and indexer caches must not lose positions the state still holds.
    if (!mem_recr->seq_rm(seq_id, p0, p1)) return false;
    if (mem_idx) {
        // Read before the removal, which may change the minimum. Pools are aligned to the
        // sequence's first position, so a cut that reaches it makes the whole layout stale. With
        // positions 10 to 50, p0 = 30 marks from 30, while p0 = 10 or -1 marks from 0. p1 plays no
        // part, since pools after the gap regroup too.
        const murel_pos m = (seq_id >= 0 && p0 > mem_idx->seq_pos_min(seq_id)) ? p0 : 0;
        mem_idx->seq_rm(seq_id, p0, p1);
        kpool_mark(seq_id, m);
    }
    return mem_attn->seq_rm(seq_id, p0, p1);
}

void murel_memory_hybrid_idx::seq_cp(murel_seq_id seq_id_src, murel_seq_id seq_id_dst, murel_pos p0,
                                     murel_pos p1) {
    // Only whole sequences can be copied: the range has to start at or below 0 and have an open,
    // negative end.
    OVRA_ASSERT(p0 <= 0 && p1 < 0 && "partial seq_cp is not supported");
    OVRA_ASSERT(seq_id_src < (murel_seq_id) MUREL_MAX_SEQ && seq_id_dst < (murel_seq_id) MUREL_MAX_SEQ);
    murel_memory_hybrid::seq_cp(seq_id_src, seq_id_dst, p0, p1);
    if (mem_idx) {
        mem_idx->seq_cp(seq_id_src, seq_id_dst, p0, p1);
        // The source keeps its cells and positions, so only the destination's pools become stale.
        kpool_mark(seq_id_dst, 0);
    }
}

void murel_memory_hybrid_idx::seq_keep(murel_seq_id seq_id) {
    OVRA_ASSERT(seq_id < (murel_seq_id) MUREL_MAX_SEQ);
    murel_memory_hybrid::seq_keep(seq_id);
    if (mem_idx) {
        mem_idx->seq_keep(seq_id);
        // Every other sequence loses its cells, so all of them are marked, not just seq_id.
        kpool_mark(-1, 0);
    }
}

// The mark must cover both where positions were and where they land. For p0 = 100 and shift = -20
// it is 80, for shift = 20 it stays 100. If that is not above the sequence's smallest position, or
// all sequences are meant, everything is stale from 0.
void murel_memory_hybrid_idx::seq_add(murel_seq_id seq_id, murel_pos p0, murel_pos p1, murel_pos shift) {
    OVRA_ASSERT(seq_id < (murel_seq_id) MUREL_MAX_SEQ);
    murel_memory_hybrid::seq_add(seq_id, p0, p1, shift);
    if (mem_idx) {
        // a shift down moves positions below p0
        const murel_pos x = shift < 0 ? p0 + shift : p0;
        // Taken before the shift is applied, since the shift can change the smallest position.
        const murel_pos m = (seq_id >= 0 && x > mem_idx->seq_pos_min(seq_id)) ? x : 0;
        mem_idx->seq_add(seq_id, p0, p1, shift);
        kpool_mark(seq_id, m);
    }
}

void murel_memory_hybrid_idx::seq_div(murel_seq_id seq_id, murel_pos p0, murel_pos p1, int d) {
    OVRA_ASSERT(seq_id < (murel_seq_id) MUREL_MAX_SEQ);
    // Checked before any member is touched, so a refused call leaves the caches and the recurrent
    // state in step.
    if (d == 0) {
        MUREL_LOG_ERROR("%s: refusing to divide positions by zero\n", "seq_div");
        return;
    }
    murel_memory_hybrid::seq_div(seq_id, p0, p1, d);
    if (mem_idx) {
        mem_idx->seq_div(seq_id, p0, p1, d);
        // Division can move positions far below p0, for example 100 to 50 with d = 2, so the mark
        // goes to 0 and not to p0.
        kpool_mark(seq_id, 0);
    }
}

std::map<ovra_backend_buffer_type_t, size_t> murel_memory_hybrid_idx::memory_breakdown() const {
    std::map<ovra_backend_buffer_type_t, size_t> mb = murel_memory_hybrid::memory_breakdown();
    if (mem_idx) {
        // Added and not assigned, because the indexer cache may use a buffer type the base has
        // already counted.
        for (const auto& kv : mem_idx->memory_breakdown()) mb[kv.first] += kv.second;
    }
    return mb;
}

// The indexer rows come last; state_read relies on this order, as it needs the attention cells
// before it can place them.
void murel_memory_hybrid_idx::state_write(murel_state_writer& io, murel_seq_id seq_id,
                                          murel_state_seq_flags flags) const {
    murel_memory_hybrid::state_write(io, seq_id, flags);
    if (mem_idx) mem_idx->state_write(io, seq_id, flags);
}

void murel_memory_hybrid_idx::state_read(murel_state_reader& io, murel_seq_id seq_id, murel_state_seq_flags flags) {
    slot_info_vec_t sinfos;
    try {
        if (mem_idx) {
            // Records in sinfos which cells the attention rows were restored to, for the mirrored
            // indexer read further down.
            get_mem_attn()->state_read_mirrored(io, seq_id, flags, &sinfos, nullptr);
        } else {
            mem_attn->state_read(io, seq_id, flags);
        }
        mem_recr->state_read(io, seq_id, flags);
        if (mem_idx) {
            // the indexer rows go exactly into the cells the attention rows took
            mem_idx->state_read_mirrored(io, seq_id, flags, nullptr, &sinfos);
            // If no cell was restored, the positions are unchanged and the layout stays valid.
            const bool any = std::any_of(sinfos.begin(), sinfos.end(), [](const slot_info& s) { return !s.empty(); });
            if (any) kpool_mark(seq_id, 0);
        }
    } catch (...) {
        // A sequence missing from one member is useless in the others.
        if (seq_id < 0) {
            // A failed read of all sequences cannot be undone one by one, so everything is
            // dropped; clear also marks every pool stale.
            clear(true);
        } else {
            // Only the failed sequence is removed, from all three members, and its pools are
            // marked. The others keep their contents, and the exception still reaches the caller.
            get_mem_attn()->discard_seq(seq_id);
            mem_recr->seq_rm(seq_id, -1, -1);
            if (mem_idx) mem_idx->discard_seq(seq_id);
            kpool_mark(seq_id, 0);
        }
        throw;
    }
}

// ---- context ----

murel_memory_hybrid_idx_context::murel_memory_hybrid_idx_context(murel_memory_status status)
    : murel_memory_hybrid_context(status) {
    kpool_dirty.fill(INT32_MAX);
}

// Stands for the largest graph that may be needed, so it fills in pool counts without looking at a
// micro-batch. The per-pool and per-cell vectors of the state stay empty.
murel_memory_hybrid_idx_context::murel_memory_hybrid_idx_context(murel_memory_hybrid_idx* m)
    : murel_memory_hybrid_context(m), mem(m) {
    kpool_dirty.fill(INT32_MAX);
    murel_kv_cache* idx = mem->get_mem_idx();
    if (!idx) return;
    ubatch_streams.push_back(idx->get_n_stream());
    ctx_idx = std::make_unique<murel_kv_cache_context>(idx);
    const murel_kpool_params kp = mem->get_kpool_params();
    if (kp.kpool == 0) return;
    const murel_kpool_layout& lay = mem->kpool_layout_rebuild();
    // Each sequence can fill at most size / kpool whole pools: 4096 cells, kpool 8 and 4 sequences
    // give 512 * 4 = 2048. The product is formed in 64 bits so that it cannot wrap.
    const uint64_t n_pool_max = uint64_t(idx->get_size() / kp.kpool) * kp.n_seq_max;
    // Leaves room for murel_kpool_pad, which adds up to 64.
    OVRA_ASSERT(n_pool_max <= UINT32_MAX - 64);
    const uint64_t c = std::max<uint64_t>(uint64_t(lay.n_pool_total), n_pool_max);
    kpool_st = std::make_unique<murel_kpool_state>();
    kpool_st->n_pool_real = int32_t(c);
    kpool_st->n_pool_ub = int32_t(c);
    kpool_st->n_new = int32_t(c);
    // The graph keeps at least one new-pool slot, even when there are no pools.
    kpool_st->n_new_g = int32_t(std::max<uint64_t>(c, 1));
    // Equals i_cur at the start, so the pool queries work on a full context without a computed
    // micro-batch.
    i_kpool = 0;
}

murel_memory_hybrid_idx_context::murel_memory_hybrid_idx_context(murel_memory_hybrid_idx* m, murel_context* lctx,
                                                                 bool optimize)
    : murel_memory_hybrid_context(m, lctx, optimize), mem(m) {
    kpool_dirty.fill(INT32_MAX);
    if (murel_kv_cache* idx = mem->get_mem_idx()) {
        murel_memory_context_ptr u = idx->init_update(lctx, optimize);
        // Ownership passes from the generic pointer to the typed one. The cast relies on the
        // cache's init_update returning its own context type.
        ctx_idx.reset(static_cast<murel_kv_cache_context*>(u.release()));
    }
}

murel_memory_hybrid_idx_context::murel_memory_hybrid_idx_context(murel_memory_hybrid_idx* m,
                                                                 slot_info_vec_t sinfos_attn,
                                                                 slot_info_vec_t sinfos_idx,
                                                                 std::vector<murel_ubatch> ubatches_in)
    : murel_memory_hybrid_context(m, std::move(sinfos_attn), ubatches_in), mem(m), kpool_dirty(m->get_kpool_dirty()) {
    murel_kv_cache* idx = mem->get_mem_idx();
    if (!idx) return;
    // Read here because sinfos_idx is moved away at the end of the constructor; the copy for
    // select-tail has to be taken before that too.
    for (const slot_info& si : sinfos_idx) ubatch_streams.push_back(si.n_stream());
    const murel_kpool_params kp = mem->get_kpool_params();
    if (kp.kpool > 0 && kp.select_tail) idx_sinfos = sinfos_idx;
    ctx_idx = std::make_unique<murel_kv_cache_context>(idx, std::move(sinfos_idx), std::move(ubatches_in));
}

murel_memory_hybrid_idx_context::~murel_memory_hybrid_idx_context() {
    kpool_st.reset();
    ctx_idx.reset();
}

bool murel_memory_hybrid_idx_context::next() {
    // the layout rebuilt by the first apply consumed the memory's marks
    if (i_cur == 0 && mem) mem->kpool_dirty_reset();
    if (ctx_idx) ctx_idx->next();
    i_cur++;
    return murel_memory_hybrid_context::next();
}

bool murel_memory_hybrid_idx_context::apply() {
    bool res = murel_memory_hybrid_context::apply();
    // The indexer context is applied even if the base failed, since it stands on the left of the
    // &&; swapping the operands would skip it and let the two drift apart.
    if (ctx_idx) res = ctx_idx->apply() && res;
    if (!res) return false;
    if (!mem || !mem->get_mem_idx() || mem->get_kpool_params().kpool == 0 || ubatch_streams.empty()) return true;
    // full contexts describe, they place no micro-batch
    if (ubatches.empty()) return true;
    const murel_kpool_params kp = mem->get_kpool_params();
    // Comes after both caches were applied, because the layout is built from the cells the indexer
    // cache holds at this moment.
    const murel_kpool_layout& lay = mem->kpool_layout_rebuild();
    if (!kpool_st) kpool_st = std::make_unique<murel_kpool_state>();
    const slot_info* sinfo = kp.select_tail ? &idx_sinfos.at(i_cur) : nullptr;
    // The snapshot counts only for the first micro-batch; later ones pass false, so pools made
    // stale before the batch are not marked new again on that account.
    murel_kpool_state_compute(*kpool_st, lay, *mem->get_mem_idx(), kp, kpool_dirty.data(), i_cur == 0,
                              ubatches.at(i_next), sinfo);
    // Ties the state to this step. After next() the numbers differ, and the queries assert until
    // apply() has run again.
    i_kpool = int64_t(i_cur);
    return true;
}

// The pooled key takes the last n_embd values of a row, the token part all before it. A row of 384
// with n_embd = 128 splits into values 0 to 255 and 256 to 383. A row with no room for a token
// part fails the assertion.
murel_idx_kv_split murel_memory_hybrid_idx_context::get_idx_kv_split(ovra_context* ctx, int32_t il,
                                                                     int64_t n_embd) const {
    OVRA_ASSERT(mem != nullptr && mem->get_mem_idx() != nullptr);
    ovra_tensor* k = mem->get_mem_idx()->get_layer_k(il);
    const int64_t n_tok = k->ne[0] - n_embd;
    OVRA_ASSERT(n_tok > 0 && n_tok % n_embd == 0);
    // Streams are laid end to end, so a row index is stream * size + cell.
    const int64_t n_rows = k->ne[1] * k->ne[2];
    murel_idx_kv_split sp;
    sp.head = ovra_view_2d(ctx, k, n_tok, n_rows, k->nb[1], 0);
    // Same row stride as the head view, but starting n_tok values into the row; the offset is in
    // bytes and so depends on the tensor's type.
    sp.tail = ovra_view_2d(ctx, k, n_embd, n_rows, k->nb[1], ovra_row_size(k->type, n_tok));
    return sp;
}

void murel_memory_hybrid_idx_context::require_kpool_state() const {
    OVRA_ASSERT(kpool_st != nullptr && i_kpool == (int64_t) i_cur && "k-pool state read before apply()");
}

// Counts the pools of this micro-batch's sequences, not of the whole layout, rounded up with at
// least one spare slot: 63 gives 64, 64 gives 128.
uint32_t murel_memory_hybrid_idx_context::get_kpool_n_padded() const {
    require_kpool_state();
    return murel_kpool_pad(uint32_t(kpool_st->n_pool_ub));
}

// Returns the number of new-pool slots in the graph, which is neither the cells per pool nor the
// number of pools marked new.
uint32_t murel_memory_hybrid_idx_context::get_kpool_size() const {
    require_kpool_state();
    return uint32_t(kpool_st->n_new_g);
}

const murel_kpool_state& murel_memory_hybrid_idx_context::get_kpool_state() const {
    require_kpool_state();
    return *kpool_st;
}

// Returns the memory's live layout and not a snapshot, so a later rebuild changes what the
// reference shows.
const murel_kpool_layout& murel_memory_hybrid_idx_context::get_kpool_layout() const {
    OVRA_ASSERT(mem != nullptr);
    const murel_kpool_layout* kpool_lay = mem->get_kpool_layout();
    OVRA_ASSERT(kpool_lay != nullptr);
    return *kpool_lay;
}

// ubatch must be the micro-batch last applied, because the pool state and the slot info both
// belong to step i_cur. With select-tail this needs a batch context: the others keep no slot
// infos, and at() would throw.
void murel_memory_hybrid_idx_context::set_input_kpool(ovra_tensor* pool_cells, ovra_tensor* pool_idxs,
                                                      ovra_tensor* pool_mask, ovra_tensor* tail_idxs,
                                                      ovra_tensor* sel_mask, ovra_tensor* new_pool_idxs,
                                                      ovra_tensor* new_pool_rep, const murel_ubatch* ubatch,
                                                      ovra_tensor* new_pool_pos) const {
    OVRA_ASSERT(mem != nullptr && mem->get_mem_idx() != nullptr);
    require_kpool_state();
    const murel_kpool_params kp = mem->get_kpool_params();
    murel_kpool_inputs in;
    in.pool_cells = pool_cells;
    in.pool_idxs = pool_idxs;
    in.pool_mask = pool_mask;
    in.tail_idxs = tail_idxs;
    in.sel_mask = sel_mask;
    in.new_pool_idxs = new_pool_idxs;
    in.new_pool_rep = new_pool_rep;
    in.new_pool_pos = new_pool_pos;
    const slot_info* sinfo = kp.select_tail ? &idx_sinfos.at(i_cur) : nullptr;
    murel_kpool_set_input(in, *kpool_st, get_kpool_layout(), *mem->get_mem_idx(), kp, *ubatch, sinfo,
                          ctx_idx->get_n_kv());
}
