// The main and indexer KV caches of sparse attention, alone or next to a
// sliding-window cache.
#include "murel-kv-cache-dsa.h"

#include "murel-impl.h"
#include "murel-model.h"

#include <utility>

namespace {

// Both caches must place every micro-batch; empty lists when one cannot.
bool split_and_prepare(murel_batch_allocr& balloc, std::vector<murel_ubatch>& ubatches, bool simple,
                       uint32_t n_ubatch, bool sequential, const std::vector<murel_kv_cache*>& caches,
                       std::vector<slot_info_vec_t>& sinfos) {
    // murel_kv_cache_dsa_iswa::init_batch may call this twice on the same lists, with a simple
    // split and then an equal one, so leftovers of a failed try are cleared and splitting starts
    // again from the first token.
    balloc.split_reset();
    ubatches.clear();
    sinfos.clear();
    while (true) {
        murel_ubatch ub = simple ? balloc.split_simple(n_ubatch) : balloc.split_equal(n_ubatch, sequential, 0);
        if (ub.n_tokens == 0) break;
        ubatches.push_back(std::move(ub));
    }
    // The splitter can return an empty micro-batch while tokens remain. Part of a batch must not
    // pass for the whole, so that counts as failure.
    if (balloc.get_n_used() < balloc.get_n_tokens()) return false;
    for (murel_kv_cache* kv : caches) {
        // Results follow the order of caches, and callers rely on it when they pick sinfos[0],
        // sinfos[1] and sinfos[2]. Once one cache returns an empty result, the later ones are not
        // asked.
        sinfos.push_back(kv->prepare(ubatches));
        if (sinfos.back().empty()) return false;
    }
    return true;
}

// Copies the first map and adds the second to it. operator[] starts a missing buffer type at zero,
// so {A: 100} and {A: 20, B: 5} give {A: 120, B: 5}.
template <typename M>
std::map<ovra_backend_buffer_type_t, size_t> sum_breakdown(const M& a, const M& b) {
    auto mb = a;
    for (const auto& kv : b) mb[kv.first] += kv.second;
    return mb;
}

}  // namespace

// Rewrites the parameters in place, so the constructor passes its own copy and not the model's.
// The result has one KV head per layer, with rows indexer_head_size wide, or twice that when
// indexer_kpool is above zero: a head size of 128 gives 256 with indexer_kpool 4 and 128 with 0.
void murel_kv_cache_dsa::patch_indexer_hparams(murel_hparams& hp) {
    const uint32_t head = hp.indexer_head_size * (hp.indexer_kpool > 0 ? 2 : 1);
    for (uint32_t il = 0; il < MUREL_MAX_LAYERS; ++il) {
        hp.n_head_kv_arr[il] = 1;
        hp.kv_source_arr[il] = int32_t(il);  // no layer borrows another layer's indexer rows
        if (hp.indexer_kpool > 0) hp.rope_pattern[il] = 0;
    }
    // Both widths get the same value, so indexer rows are equally wide for window layers and the
    // others.
    hp.n_embd_head_k_impl = head;
    hp.n_embd_head_k_swa = head;
}

// Both caches get the same kv_size, n_seq_max, unified flag and window settings, which lets a cell
// of one stand beside the same cell of the other. They differ in layer filter and
// hyper-parameters, and the indexer cache gets no reuse function. With n_seq_max 4, n_stream is 1
// when unified and 4 otherwise.
murel_kv_cache_dsa::murel_kv_cache_dsa(const murel_model& model, bool no_alloc, ovra_type type_k, ovra_type type_v,
                                       bool v_trans, bool offload, bool unified, uint32_t kv_size, uint32_t n_seq_max,
                                       uint32_t n_swa, int32_t swa_type, const layer_filter_fn& filter,
                                       const layer_filter_fn& filter_idx, const layer_reuse_fn& reuse)
    : hparams_idx(model.hparams), n_stream(unified ? 1 : n_seq_max) {
    const char* fn = "murel_kv_cache_dsa";
    MUREL_LOG_INFO("%s: creating main KV cache, size = %u cells\n", fn, kv_size);
    kv_main = std::make_unique<murel_kv_cache>(model, no_alloc, model.hparams, type_k, type_v, v_trans, offload,
                                               unified, kv_size, n_seq_max, n_swa, swa_type, nullptr, filter, reuse,
                                               nullptr, "", false);
    // hparams_idx is still a plain copy of the model's parameters here. It has to be patched
    // before kv_idx is built from it, or the indexer cache would be laid out for main-cache keys.
    patch_indexer_hparams(hparams_idx);
    MUREL_LOG_INFO("%s: creating indexer KV cache, size = %u cells\n", fn, kv_size);
    kv_idx = std::make_unique<murel_kv_cache>(model, no_alloc, hparams_idx, type_k, type_v, v_trans, offload, unified,
                                              kv_size, n_seq_max, n_swa, swa_type, nullptr, filter_idx, nullptr,
                                              nullptr, "", true);
}

murel_kv_cache_dsa::~murel_kv_cache_dsa() {
    kv_idx.reset();
    kv_main.reset();
}

// Splits the batch once and uses the same micro-batches for both caches. One stream takes the
// simple split, several take the equal split with sequential set. On failure the caller gets a
// context carrying the failed status, not a null pointer.
murel_memory_context_ptr murel_kv_cache_dsa::init_batch(murel_batch_allocr& balloc, uint32_t n_ubatch, bool) {
    std::vector<murel_ubatch> ubatches;
    std::vector<slot_info_vec_t> sinfos;
    if (!split_and_prepare(balloc, ubatches, n_stream == 1, n_ubatch, true, {kv_main.get(), kv_idx.get()}, sinfos)) {
        return std::make_unique<murel_kv_cache_dsa_context>(MUREL_MEMORY_STATUS_FAILED_PREPARE);
    }
    return std::make_unique<murel_kv_cache_dsa_context>(this, std::move(sinfos[0]), std::move(sinfos[1]),
                                                        std::move(ubatches));
}

murel_memory_context_ptr murel_kv_cache_dsa::init_full() { return std::make_unique<murel_kv_cache_dsa_context>(this); }

murel_memory_context_ptr murel_kv_cache_dsa::init_update(murel_context* lctx, bool optimize) {
    return std::make_unique<murel_kv_cache_dsa_context>(this, lctx, optimize);
}

// Besides support in both caches, this needs equal sizes, since the cells are paired one to one.
bool murel_kv_cache_dsa::get_can_shift() const {
    return kv_main->get_can_shift() && kv_idx->get_can_shift() && kv_main->get_size() == kv_idx->get_size();
}

void murel_kv_cache_dsa::clear(bool data) {
    kv_main->clear(data);
    kv_idx->clear(data);
}

// The indexer call stands left of && so that it runs even when the main cache returned false. With
// res first, short-circuiting would skip it and the two caches would no longer hold the same
// cells.
bool murel_kv_cache_dsa::seq_rm(murel_seq_id seq_id, murel_pos p0, murel_pos p1) {
    bool res = kv_main->seq_rm(seq_id, p0, p1);
    res = kv_idx->seq_rm(seq_id, p0, p1) && res;
    return res;
}

void murel_kv_cache_dsa::seq_cp(murel_seq_id seq_id_src, murel_seq_id seq_id_dst, murel_pos p0, murel_pos p1) {
    kv_main->seq_cp(seq_id_src, seq_id_dst, p0, p1);
    kv_idx->seq_cp(seq_id_src, seq_id_dst, p0, p1);
}

void murel_kv_cache_dsa::seq_keep(murel_seq_id seq_id) {
    kv_main->seq_keep(seq_id);
    kv_idx->seq_keep(seq_id);
}

void murel_kv_cache_dsa::seq_add(murel_seq_id seq_id, murel_pos p0, murel_pos p1, murel_pos shift) {
    kv_main->seq_add(seq_id, p0, p1, shift);
    kv_idx->seq_add(seq_id, p0, p1, shift);
}

// Zero is turned away before either cache is touched, so positions stay as they were. The log is
// the only sign of it, as nothing is returned.
void murel_kv_cache_dsa::seq_div(murel_seq_id seq_id, murel_pos p0, murel_pos p1, int d) {
    if (d == 0) {
        MUREL_LOG_ERROR("%s: refusing to divide positions by zero\n", "seq_div");
        return;
    }
    kv_main->seq_div(seq_id, p0, p1, d);
    kv_idx->seq_div(seq_id, p0, p1, d);
}

// The main cache answers for both, which holds as long as sequence operations are applied to the
// two alike.
murel_pos murel_kv_cache_dsa::seq_pos_min(murel_seq_id seq_id) const { return kv_main->seq_pos_min(seq_id); }

murel_pos murel_kv_cache_dsa::seq_pos_max(murel_seq_id seq_id) const { return kv_main->seq_pos_max(seq_id); }

std::map<ovra_backend_buffer_type_t, size_t> murel_kv_cache_dsa::memory_breakdown() const {
    return sum_breakdown(kv_main->memory_breakdown(), kv_idx->memory_breakdown());
}

// Main rows come first and indexer rows second, with no marker written between them here, so
// state_read must keep this order.
void murel_kv_cache_dsa::state_write(murel_state_writer& io, murel_seq_id seq_id, murel_state_seq_flags flags) const {
    kv_main->state_write(io, seq_id, flags);
    kv_idx->state_write(io, seq_id, flags);
}

void murel_kv_cache_dsa::state_read(murel_state_reader& io, murel_seq_id seq_id, murel_state_seq_flags flags) {
    kv_main->state_read(io, seq_id, flags);
    // Only the second read is guarded. If the first one throws, the indexer cache has not been
    // touched; if the second throws, the main cache has already taken rows that must be dropped
    // before the error is passed on.
    try {
        kv_idx->state_read(io, seq_id, flags);
    } catch (...) {
        // Main rows without their indexer keys cannot be attended sparsely.
        kv_main->discard_seq(seq_id);
        throw;
    }
}

// The pair's first member is the main cache's context and the second the indexer's; get_main and
// get_idx cast on that basis. The empty list means there are no micro-batches to step through.
murel_kv_cache_dsa_context::murel_kv_cache_dsa_context(murel_kv_cache_dsa* kv)
    : murel_memory_pair_context({}, kv->get_main()->init_full(), kv->get_idx()->init_full()) {}

murel_kv_cache_dsa_context::murel_kv_cache_dsa_context(murel_kv_cache_dsa* kv, murel_context* lctx, bool optimize)
    : murel_memory_pair_context({}, kv->get_main()->init_update(lctx, optimize),
                                kv->get_idx()->init_update(lctx, optimize)) {}

// ubatches is copied for each of its three uses. The order in which arguments are evaluated is not
// fixed, so moving it into one could leave another with an empty list. Each slot list has a single
// user and can be moved.
murel_kv_cache_dsa_context::murel_kv_cache_dsa_context(murel_kv_cache_dsa* kv, slot_info_vec_t sinfos_main,
                                                       slot_info_vec_t sinfos_idx, std::vector<murel_ubatch> ubatches)
    : murel_memory_pair_context(
          ubatches, std::make_unique<murel_kv_cache_context>(kv->get_main(), std::move(sinfos_main), ubatches),
          std::make_unique<murel_kv_cache_context>(kv->get_idx(), std::move(sinfos_idx), ubatches)) {}

// ---- with a sliding-window cache ----

murel_kv_cache_dsa_iswa::murel_kv_cache_dsa_iswa(const murel_model& model, bool no_alloc, ovra_type type_k,
                                                 ovra_type type_v, bool v_trans, bool offload, bool swa_full,
                                                 bool unified, uint32_t kv_size, uint32_t n_seq_max,
                                                 uint32_t n_ubatch, const layer_filter_fn& filter,
                                                 const layer_filter_fn& filter_idx, const layer_reuse_fn& reuse)
    : unified(unified) {
    const char* fn = "murel_kv_cache_dsa_iswa";
    // The two filters below capture this pointer and not a copy, so they may be called only while
    // the model is alive.
    const murel_hparams* hp = &model.hparams;
    if (swa_full) {
        MUREL_LOG_WARN("%s: using full-size SWA cache (ref: %s)\n", fn,
                       "a window cache as large as the context keeps every position and can be shifted");
    }
    const uint32_t size_swa = murel_kv_cache_iswa::swa_size(swa_full, unified, kv_size, hp->n_swa, n_seq_max, n_ubatch);
    // An empty filter accepts every layer. The two filters divide the accepted layers between
    // them: with no filter and is_swa(3) true, layer 3 goes to kv_swa and not to the main cache.
    layer_filter_fn filter_base = [hp, filter](int32_t il) {
        return (!filter || filter(il)) && !hp->is_swa(uint32_t(il));
    };
    layer_filter_fn filter_swa = [hp, filter](int32_t il) {
        return (!filter || filter(il)) && hp->is_swa(uint32_t(il));
    };
    MUREL_LOG_INFO("%s: creating DSA KV cache, size = %u cells\n", fn, kv_size);
    // The pair is built without a window (0 and MUREL_SWA_TYPE_NONE) because window layers live in
    // kv_swa. filter_idx is passed on without the is_swa test, so the caller alone decides which
    // layers get indexer rows.
    kv_dsa = std::make_unique<murel_kv_cache_dsa>(model, no_alloc, type_k, type_v, v_trans, offload, unified, kv_size,
                                                  n_seq_max, 0, MUREL_SWA_TYPE_NONE, filter_base, filter_idx, reuse);
    MUREL_LOG_INFO("%s: creating SWA KV cache, size = %u cells\n", fn, size_swa);
    kv_swa = std::make_unique<murel_kv_cache>(model, no_alloc, model.hparams, type_k, type_v, v_trans, offload,
                                              unified, size_swa, n_seq_max, hp->n_swa, hp->swa_type, nullptr,
                                              filter_swa, reuse, nullptr, "", false);
}

murel_kv_cache_dsa_iswa::~murel_kv_cache_dsa_iswa() {
    kv_swa.reset();
    kv_dsa.reset();
}

murel_memory_context_ptr murel_kv_cache_dsa_iswa::init_batch(murel_batch_allocr& balloc, uint32_t n_ubatch, bool) {
    std::vector<murel_ubatch> ubatches;
    std::vector<slot_info_vec_t> sinfos;
    const std::vector<murel_kv_cache*> caches = {kv_dsa->get_main(), kv_dsa->get_idx(), kv_swa.get()};
    // A unified cache tries the simple split first and, if that cannot be placed, an equal split
    // that is not sequential. Separate streams go straight to the equal split with sequential set.
    const bool ok = (unified && split_and_prepare(balloc, ubatches, true, n_ubatch, false, caches, sinfos)) ||
                    split_and_prepare(balloc, ubatches, false, n_ubatch, !unified, caches, sinfos);
    if (!ok) return std::make_unique<murel_kv_cache_dsa_iswa_context>(MUREL_MEMORY_STATUS_FAILED_PREPARE);
    return std::make_unique<murel_kv_cache_dsa_iswa_context>(this, std::move(sinfos[0]), std::move(sinfos[1]),
                                                             std::move(sinfos[2]), std::move(ubatches));
}

murel_memory_context_ptr murel_kv_cache_dsa_iswa::init_full() {
    return std::make_unique<murel_kv_cache_dsa_iswa_context>(this);
}

murel_memory_context_ptr murel_kv_cache_dsa_iswa::init_update(murel_context* lctx, bool optimize) {
    return std::make_unique<murel_kv_cache_dsa_iswa_context>(this, lctx, optimize);
}

// kv_dsa already compares main with indexer, so comparing main with the window cache covers all
// three. With 4096 main cells and 1024 window cells the answer is false.
bool murel_kv_cache_dsa_iswa::get_can_shift() const {
    return kv_dsa->get_can_shift() && kv_swa->get_can_shift() && kv_dsa->get_main()->get_size() == kv_swa->get_size();
}

void murel_kv_cache_dsa_iswa::clear(bool data) {
    kv_dsa->clear(data);
    kv_swa->clear(data);
}

bool murel_kv_cache_dsa_iswa::seq_rm(murel_seq_id seq_id, murel_pos p0, murel_pos p1) {
    bool res = kv_dsa->seq_rm(seq_id, p0, p1);
    res = kv_swa->seq_rm(seq_id, p0, p1) && res;
    return res;
}

void murel_kv_cache_dsa_iswa::seq_cp(murel_seq_id seq_id_src, murel_seq_id seq_id_dst, murel_pos p0, murel_pos p1) {
    kv_dsa->seq_cp(seq_id_src, seq_id_dst, p0, p1);
    kv_swa->seq_cp(seq_id_src, seq_id_dst, p0, p1);
}

void murel_kv_cache_dsa_iswa::seq_keep(murel_seq_id seq_id) {
    kv_dsa->seq_keep(seq_id);
    kv_swa->seq_keep(seq_id);
}

void murel_kv_cache_dsa_iswa::seq_add(murel_seq_id seq_id, murel_pos p0, murel_pos p1, murel_pos shift) {
    kv_dsa->seq_add(seq_id, p0, p1, shift);
    kv_swa->seq_add(seq_id, p0, p1, shift);
}

// The pair refuses zero by itself, but kv_swa is called directly, so the test has to stand ahead
// of both calls.
void murel_kv_cache_dsa_iswa::seq_div(murel_seq_id seq_id, murel_pos p0, murel_pos p1, int d) {
    if (d == 0) {
        MUREL_LOG_ERROR("%s: refusing to divide positions by zero\n", "seq_div");
        return;
    }
    kv_dsa->seq_div(seq_id, p0, p1, d);
    kv_swa->seq_div(seq_id, p0, p1, d);
}

// The window cache answers because it may have dropped old positions that the pair still holds.
murel_pos murel_kv_cache_dsa_iswa::seq_pos_min(murel_seq_id seq_id) const { return kv_swa->seq_pos_min(seq_id); }

murel_pos murel_kv_cache_dsa_iswa::seq_pos_max(murel_seq_id seq_id) const { return kv_swa->seq_pos_max(seq_id); }

std::map<ovra_backend_buffer_type_t, size_t> murel_kv_cache_dsa_iswa::memory_breakdown() const {
    return sum_breakdown(kv_dsa->memory_breakdown(), kv_swa->memory_breakdown());
}

void murel_kv_cache_dsa_iswa::state_write(murel_state_writer& io, murel_seq_id seq_id,
                                          murel_state_seq_flags flags) const {
    kv_dsa->state_write(io, seq_id, flags);
    kv_swa->state_write(io, seq_id, flags);
}

void murel_kv_cache_dsa_iswa::state_read(murel_state_reader& io, murel_seq_id seq_id, murel_state_seq_flags flags) {
    kv_dsa->state_read(io, seq_id, flags);
    kv_swa->state_read(io, seq_id, flags);
}

murel_kv_cache_dsa_iswa_context::murel_kv_cache_dsa_iswa_context(murel_kv_cache_dsa_iswa* kv)
    : murel_memory_pair_context({}, kv->get_base()->init_full(), kv->get_swa()->init_full()) {}

murel_kv_cache_dsa_iswa_context::murel_kv_cache_dsa_iswa_context(murel_kv_cache_dsa_iswa* kv, murel_context* lctx,
                                                                 bool optimize)
    : murel_memory_pair_context({}, kv->get_base()->init_update(lctx, optimize),
                                kv->get_swa()->init_update(lctx, optimize)) {}

// Builds a pair inside a pair: main and indexer slots go to the inner context, window slots to the
// second member. The micro-batches are copied at each level, so the members walk equal lists and
// must advance together.
murel_kv_cache_dsa_iswa_context::murel_kv_cache_dsa_iswa_context(murel_kv_cache_dsa_iswa* kv,
                                                                 slot_info_vec_t sinfos_main,
                                                                 slot_info_vec_t sinfos_idx,
                                                                 slot_info_vec_t sinfos_swa,
                                                                 std::vector<murel_ubatch> ubatches)
    : murel_memory_pair_context(ubatches,
                                std::make_unique<murel_kv_cache_dsa_context>(kv->get_base(), std::move(sinfos_main),
                                                                             std::move(sinfos_idx), ubatches),
                                std::make_unique<murel_kv_cache_context>(kv->get_swa(), std::move(sinfos_swa),
                                                                         ubatches)) {}
