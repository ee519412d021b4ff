// The full-attention and sliding-window KV cache pair.
#include "murel-kv-cache-iswa.h"

#include "murel-impl.h"
#include "murel-model.h"

#include <algorithm>
#include <utility>

// Runs two KV caches as one: layers without a sliding window use the base cache, windowed layers a
// second one that can be much smaller. Sequence edits and state transfer go to both halves so that
// they stay in step. A batch is split once, and both halves must find slots for the same ubatches
// before a usable context is returned. That context wraps one context per half and moves them
// together through apply and next with a single ubatch index.
uint32_t murel_kv_cache_iswa::swa_size(bool swa_full, bool unified, uint32_t kv_size, uint32_t n_swa,
                                       uint32_t n_seq_max, uint32_t n_ubatch) {
    if (swa_full) return kv_size;
    // In a unified cache all sequences share the cells, so each needs its own window; otherwise
    // one window per stream is enough. The ubatch is added because its cells are needed beside the
    // window. The 64-bit product cannot overflow.
    const uint64_t need = uint64_t(n_swa) * (unified ? n_seq_max : 1) + n_ubatch;
    const uint64_t size = std::min<uint64_t>(kv_size, need);
    // Rounds up to a multiple of 256, after the cap, so the result can exceed kv_size: a kv_size
    // of 1000 can give 1024. With n_swa 512, 4 unified sequences and a ubatch of 512, the need is
    // 2560, already a multiple.
    return uint32_t((size + 255) / 256 * 256);
}

// Uses the model's own hparams; the other constructor lets the caller supply different ones.
murel_kv_cache_iswa::murel_kv_cache_iswa(const murel_model& model, bool no_alloc, ovra_type type_k,
                                         ovra_type type_v, bool v_trans, bool offload, bool swa_full, bool unified,
                                         uint32_t kv_size, uint32_t n_seq_max, uint32_t n_ubatch,
                                         murel_kv_cache_iswa* share_src, const layer_filter_fn& filter,
                                         const layer_reuse_fn& reuse, const layer_share_fn& share)
    : murel_kv_cache_iswa(model, model.hparams, no_alloc, type_k, type_v, v_trans, offload, swa_full, unified,
                          kv_size, n_seq_max, n_ubatch, share_src, filter, reuse, share) {}

murel_kv_cache_iswa::murel_kv_cache_iswa(const murel_model& model, const murel_hparams& hparams, bool no_alloc,
                                         ovra_type type_k, ovra_type type_v, bool v_trans, bool offload,
                                         bool swa_full, bool unified, uint32_t kv_size, uint32_t n_seq_max,
                                         uint32_t n_ubatch, murel_kv_cache_iswa* share_src,
                                         const layer_filter_fn& filter, const layer_reuse_fn& reuse,
                                         const layer_share_fn& share)
    : unified(unified) {
    const char* fn = "murel_kv_cache_iswa";
    const murel_hparams* hp = &hparams;
    // The two filters split the layers by is_swa, so a layer accepted by the caller's filter lands
    // in exactly one cache. An empty filter accepts every layer. The lambdas hold a pointer to
    // hparams, which must therefore outlive them.
    layer_filter_fn filter_base = [hp, filter](int32_t il) {
        return (!filter || filter(il)) && !hp->is_swa(uint32_t(il));
    };
    layer_filter_fn filter_swa = [hp, filter](int32_t il) {
        return (!filter || filter(il)) && hp->is_swa(uint32_t(il));
    };

    const uint32_t size_base = kv_size;
    if (swa_full) {
        MUREL_LOG_WARN("%s: using full-size SWA cache (ref: %s)\n", fn,
                       "a window cache as large as the context keeps every position and can be shifted");
    }
    // swa_full changes the size alone: the cache below still gets n_swa and the window type, so
    // its mask still hides cells outside the window.
    const uint32_t size_swa = swa_size(swa_full, unified, kv_size, hp->n_swa, n_seq_max, n_ubatch);

    MUREL_LOG_INFO("%s: creating non-SWA KV cache, size = %u cells\n", fn, size_base);
    // A window of 0 with type NONE turns off window masking here. When sharing, each half is
    // paired with the same half of share_src.
    kv_base = std::make_unique<murel_kv_cache>(model, no_alloc, hparams, type_k, type_v, v_trans, offload,
                                               unified, size_base, n_seq_max, 0, MUREL_SWA_TYPE_NONE,
                                               share_src ? share_src->get_base() : nullptr, filter_base, reuse, share,
                                               "", false);
    MUREL_LOG_INFO("%s: creating     SWA KV cache, size = %u cells\n", fn, size_swa);
    kv_swa = std::make_unique<murel_kv_cache>(model, no_alloc, hparams, type_k, type_v, v_trans, offload,
                                              unified, size_swa, n_seq_max, hp->n_swa, hp->swa_type,
                                              share_src ? share_src->get_swa() : nullptr, filter_swa, reuse, share,
                                              "", false);
}

// Releases the halves in the reverse order of their creation.
murel_kv_cache_iswa::~murel_kv_cache_iswa() {
    kv_swa.reset();
    kv_base.reset();
}

// Tries to split the batch so that both caches can place every ubatch. On failure all three output
// vectors are empty, so no half-made plan reaches the caller.
bool murel_kv_cache_iswa::prepare_split(murel_batch_allocr& balloc, uint32_t n_ubatch, bool embd_all,
                                        std::vector<murel_ubatch>& ubatches, slot_info_vec_t& sinfos_base,
                                        slot_info_vec_t& sinfos_swa) {
    auto attempt = [&](bool simple) {
        // Each attempt starts over, because an earlier one may have consumed the batch and left
        // ubatches behind.
        balloc.split_reset();
        ubatches.clear();
        while (true) {
            murel_ubatch ub = simple     ? balloc.split_simple(n_ubatch)
                              : embd_all ? balloc.split_seq(n_ubatch)
                                         : balloc.split_equal(n_ubatch, !unified, 0);
            if (ub.n_tokens == 0) break;
            ubatches.push_back(std::move(ub));
        }
        // Splitting can stop with tokens left over; going on would silently drop them from the
        // batch.
        if (balloc.get_n_used() < balloc.get_n_tokens()) return false;
        sinfos_base = kv_base->prepare(ubatches);
        if (sinfos_base.empty()) return false;
        // Both halves prepare the same ubatches, so entry i of either slot list belongs to ubatch
        // i. An empty list counts as failure.
        sinfos_swa = kv_swa->prepare(ubatches);
        return !sinfos_swa.empty();
    };
    // The simple split is tried first, and just for a unified cache. If it fails, the
    // sequence-aware split gets a turn before giving up.
    if (unified && attempt(true)) return true;
    if (attempt(false)) return true;
    ubatches.clear();
    sinfos_base.clear();
    sinfos_swa.clear();
    return false;
}

murel_memory_context_ptr murel_kv_cache_iswa::init_batch(murel_batch_allocr& balloc, uint32_t n_ubatch,
                                                         bool embd_all) {
    std::vector<murel_ubatch> ubatches;
    slot_info_vec_t sinfos_base, sinfos_swa;
    if (!prepare_split(balloc, n_ubatch, embd_all, ubatches, sinfos_base, sinfos_swa)) {
        // Failure is reported through the status of a context, not by a null pointer, so callers
        // must check get_status().
        return std::make_unique<murel_kv_cache_iswa_context>(MUREL_MEMORY_STATUS_FAILED_PREPARE);
    }
    return std::make_unique<murel_kv_cache_iswa_context>(this, std::move(sinfos_base), std::move(sinfos_swa),
                                                         std::move(ubatches));
}

murel_memory_context_ptr murel_kv_cache_iswa::init_full() {
    return std::make_unique<murel_kv_cache_iswa_context>(this);
}

murel_memory_context_ptr murel_kv_cache_iswa::init_update(murel_context* lctx, bool optimize) {
    return std::make_unique<murel_kv_cache_iswa_context>(this, lctx, optimize);
}

bool murel_kv_cache_iswa::get_can_shift() const {
    // The sizes must match too. A window cache smaller than the base, or one rounded up past it,
    // rules out shifting.
    return kv_base->get_can_shift() && kv_swa->get_can_shift() && kv_base->get_size() == kv_swa->get_size();
}

void murel_kv_cache_iswa::clear(bool data) {
    kv_base->clear(data);
    kv_swa->clear(data);
}

bool murel_kv_cache_iswa::seq_rm(murel_seq_id seq_id, murel_pos p0, murel_pos p1) {
    bool res = kv_base->seq_rm(seq_id, p0, p1);
    // The call stands before && res so that the window cache is edited even when the base cache
    // returned false.
    res = kv_swa->seq_rm(seq_id, p0, p1) && res;
    return res;
}

void murel_kv_cache_iswa::seq_cp(murel_seq_id seq_id_src, murel_seq_id seq_id_dst, murel_pos p0, murel_pos p1) {
    kv_base->seq_cp(seq_id_src, seq_id_dst, p0, p1);
    kv_swa->seq_cp(seq_id_src, seq_id_dst, p0, p1);
}

void murel_kv_cache_iswa::seq_keep(murel_seq_id seq_id) {
    kv_base->seq_keep(seq_id);
    kv_swa->seq_keep(seq_id);
}

void murel_kv_cache_iswa::seq_add(murel_seq_id seq_id, murel_pos p0, murel_pos p1, murel_pos shift) {
    kv_base->seq_add(seq_id, p0, p1, shift);
    kv_swa->seq_add(seq_id, p0, p1, shift);
}

void murel_kv_cache_iswa::seq_div(murel_seq_id seq_id, murel_pos p0, murel_pos p1, int d) {
    // Rejected before either half is touched, so both keep their positions.
    if (d == 0) {
        MUREL_LOG_ERROR("%s: refusing to divide positions by zero\n", "seq_div");
        return;
    }
    kv_base->seq_div(seq_id, p0, p1, d);
    kv_swa->seq_div(seq_id, p0, p1, d);
}

// Both bounds come from the window cache: it can be the smaller one, and a position is of use to
// the model just when both halves still hold it.
murel_pos murel_kv_cache_iswa::seq_pos_min(murel_seq_id seq_id) const { return kv_swa->seq_pos_min(seq_id); }

murel_pos murel_kv_cache_iswa::seq_pos_max(murel_seq_id seq_id) const { return kv_swa->seq_pos_max(seq_id); }

std::map<ovra_backend_buffer_type_t, size_t> murel_kv_cache_iswa::memory_breakdown() const {
    std::map<ovra_backend_buffer_type_t, size_t> mb = kv_base->memory_breakdown();
    // A buffer type used by the window cache alone starts from the zero that operator[] inserts;
    // shared types are summed.
    for (const auto& kv : kv_swa->memory_breakdown()) mb[kv.first] += kv.second;
    return mb;
}

void murel_kv_cache_iswa::state_write(murel_state_writer& io, murel_seq_id seq_id, murel_state_seq_flags flags) const {
    kv_base->state_write(io, seq_id, flags);
    kv_swa->state_write(io, seq_id, flags);
}

// Has to read in the order state_write wrote, base then window, since nothing written here marks
// where one half ends.
void murel_kv_cache_iswa::state_read(murel_state_reader& io, murel_seq_id seq_id, murel_state_seq_flags flags) {
    kv_base->state_read(io, seq_id, flags);
    kv_swa->state_read(io, seq_id, flags);
}

// ---- contexts ----

murel_memory_pair_context::murel_memory_pair_context(murel_memory_status status) : status(status) {}

// Both contexts must be non-null. The status is taken from the members, as the parameters have
// been moved from, so first and second must be declared before status in the class.
murel_memory_pair_context::murel_memory_pair_context(std::vector<murel_ubatch> ubatches_in,
                                                     murel_memory_context_ptr first_in,
                                                     murel_memory_context_ptr second_in)
    : ubatches(std::move(ubatches_in)),
      first(std::move(first_in)),
      second(std::move(second_in)),
      status(murel_memory_status_combine(first->get_status(), second->get_status())) {}

murel_memory_pair_context::~murel_memory_pair_context() {
    second.reset();
    first.reset();
}

// Both halves advance on each call, and their results are ignored because the shared index
// decides. With 3 ubatches it returns true, true, then false.
bool murel_memory_pair_context::next() {
    OVRA_ASSERT(status == MUREL_MEMORY_STATUS_SUCCESS);
    first->next();
    second->next();
    return ++i_next < ubatches.size();
}

// Accepts any status but the two failures, so it is less strict than next and get_ubatch. The
// second half is applied even if the first one returns false.
bool murel_memory_pair_context::apply() {
    OVRA_ASSERT(status != MUREL_MEMORY_STATUS_FAILED_PREPARE && status != MUREL_MEMORY_STATUS_FAILED_COMPUTE);
    bool res = true;
    res = first->apply() && res;
    res = second->apply() && res;
    return res;
}

const murel_ubatch& murel_memory_pair_context::get_ubatch() const {
    OVRA_ASSERT(status == MUREL_MEMORY_STATUS_SUCCESS);
    // Contexts made by init_full or init_update carry no ubatches, so at() would throw for them.
    return ubatches.at(i_next);
}

// Covers both caches as a whole, with an empty ubatch list.
murel_kv_cache_iswa_context::murel_kv_cache_iswa_context(murel_kv_cache_iswa* kv)
    : murel_memory_pair_context({}, kv->get_base()->init_full(), kv->get_swa()->init_full()) {}

murel_kv_cache_iswa_context::murel_kv_cache_iswa_context(murel_kv_cache_iswa* kv, murel_context* lctx,
                                                         bool optimize)
    : murel_memory_pair_context({}, kv->get_base()->init_update(lctx, optimize),
                                kv->get_swa()->init_update(lctx, optimize)) {}

murel_kv_cache_iswa_context::murel_kv_cache_iswa_context(murel_kv_cache_iswa* kv, slot_info_vec_t sinfos_base,
                                                         slot_info_vec_t sinfos_swa,
                                                         std::vector<murel_ubatch> ubatches)
    : murel_memory_pair_context(
          ubatches, std::make_unique<murel_kv_cache_context>(kv->get_base(), std::move(sinfos_base), ubatches),
          std::make_unique<murel_kv_cache_context>(kv->get_swa(), std::move(sinfos_swa), ubatches)) {}
