// The hybrids of attention KV caches and recurrent state slots.
#include "murel-memory-hybrid.h"

#include "murel-impl.h"
#include "murel-model.h"

#include <algorithm>
#include <utility>

// ---- shared ----

murel_memory_hybrid_shared::murel_memory_hybrid_shared(const murel_model& model) : hparams(model.hparams) {}

// Drops the recurrent member before the attention one, which is also the reverse of the order in
// which the two are declared.
murel_memory_hybrid_shared::~murel_memory_hybrid_shared() {
    mem_recr.reset();
    mem_attn.reset();
}

// Returns the caller's filter when it holds a target, otherwise a lambda that accepts the layers
// not flagged as recurrent. The lambda keeps a bare pointer to the hparams, which belong to the
// model, so the model has to outlive every copy of the returned filter.
layer_filter_fn murel_memory_hybrid_shared::attn_filter(const layer_filter_fn& f) const {
    if (f) return f;
    const murel_hparams* hp = &hparams;
    return [hp](int32_t il) { return !hp->is_recr(uint32_t(il)); };
}

// The exact complement of the attn_filter default: with both filters absent, each layer lands in
// one member and in no more than one. The fallbacks are independent, so passing a custom filter
// for one member does not change which layers the other one takes.
layer_filter_fn murel_memory_hybrid_shared::recr_filter(const layer_filter_fn& f) const {
    if (f) return f;
    const murel_hparams* hp = &hparams;
    return [hp](int32_t il) { return hp->is_recr(uint32_t(il)); };
}

// Cuts the batch into ubatches until the allocator hands back an empty one, appending to the
// vector that the caller passes in. Both hybrids call this before either member prepares, so the
// two members are offered the same pieces in the same order.
bool murel_memory_hybrid_shared::split(murel_batch_allocr& balloc, uint32_t n_ubatch, bool embd_all, bool sequential,
                                       std::vector<murel_ubatch>& ubatches) const {
    balloc.split_reset();
    const uint32_t n_rs_seq = mem_recr->n_rs_seq;
    while (true) {
        // With embd_all the split goes by sequence, and neither the sequential flag nor the
        // rollback limit is used. Otherwise the last argument is n_rs_seq + 1 when the recurrent
        // member keeps rollback states, or 0 when it keeps none: n_rs_seq = 3 passes 4.
        murel_ubatch ubatch = embd_all ? balloc.split_seq(n_ubatch)
                                       : balloc.split_equal(n_ubatch, sequential, n_rs_seq > 0 ? n_rs_seq + 1 : 0);
        // The empty ubatch is the end marker and is not stored, so the members do not see a ubatch
        // without tokens.
        if (ubatch.n_tokens == 0) break;
        ubatches.push_back(std::move(ubatch));
    }
    // The loop also ends when the allocator can make no further piece out of tokens that remain,
    // so the used count decides success. With 10 tokens and 8 used the result is false, and
    // init_batch then reports a failed prepare.
    return balloc.get_n_used() >= balloc.get_n_tokens();
}

// The attention member alone decides this; seq_add and seq_div ask it before they move positions
// in either member.
bool murel_memory_hybrid_shared::get_can_shift() const { return mem_attn->get_can_shift(); }

void murel_memory_hybrid_shared::clear(bool data) {
    mem_attn->clear(data);
    mem_recr->clear(data);
}

// When the recurrent member refuses, the call returns before the attention cache is touched, so
// that refusal has removed nothing from it.
bool murel_memory_hybrid_shared::seq_rm(murel_seq_id seq_id, murel_pos p0, murel_pos p1) {
    // The attention cache must not lose positions the state still holds.
    if (!mem_recr->seq_rm(seq_id, p0, p1)) return false;
    return mem_attn->seq_rm(seq_id, p0, p1);
}

void murel_memory_hybrid_shared::seq_cp(murel_seq_id seq_id_src, murel_seq_id seq_id_dst, murel_pos p0,
                                        murel_pos p1) {
    mem_attn->seq_cp(seq_id_src, seq_id_dst, p0, p1);
    mem_recr->seq_cp(seq_id_src, seq_id_dst, p0, p1);
}

void murel_memory_hybrid_shared::seq_keep(murel_seq_id seq_id) {
    mem_attn->seq_keep(seq_id);
    mem_recr->seq_keep(seq_id);
}

void murel_memory_hybrid_shared::seq_add(murel_seq_id seq_id, murel_pos p0, murel_pos p1, murel_pos shift) {
    // The attention member refuses shifts it cannot make; moving the recurrent
    // positions alone would leave the two members disagreeing.
    if (shift != 0 && !mem_attn->get_can_shift()) {
        MUREL_LOG_ERROR("%s: this memory cannot shift positions; sequence %d left unchanged\n", "seq_add", seq_id);
        return;
    }
    mem_attn->seq_add(seq_id, p0, p1, shift);
    mem_recr->seq_add(seq_id, p0, p1, shift);
}

// Scales positions in both members or in neither. The two checks come before the first member call
// because there is no step that could undo a division already made in one member.
void murel_memory_hybrid_shared::seq_div(murel_seq_id seq_id, murel_pos p0, murel_pos p1, int d) {
    if (d == 0) {
        MUREL_LOG_ERROR("%s: refusing to divide positions by zero\n", "seq_div");
        return;
    }
    // A divisor of 1 changes no position, so it passes even when the attention member cannot
    // shift, just as a shift of 0 does in seq_add.
    if (d != 1 && !mem_attn->get_can_shift()) {
        MUREL_LOG_ERROR("%s: this memory cannot shift positions; sequence %d left unchanged\n", "seq_div", seq_id);
        return;
    }
    mem_attn->seq_div(seq_id, p0, p1, d);
    mem_recr->seq_div(seq_id, p0, p1, d);
}

// A position counts as held when both members have it, so the lower bound is the larger of the two
// minimums. If attention covers 0 to 9 and the recurrent state covers 7 to 9, the result is 7.
murel_pos murel_memory_hybrid_shared::seq_pos_min(murel_seq_id seq_id) const {
    return std::max(mem_attn->seq_pos_min(seq_id), mem_recr->seq_pos_min(seq_id));
}

// The mirror of seq_pos_min: the upper bound is the smaller maximum. If attention reaches 9 and
// the recurrent state reaches 8, the result is 8, the last position on which both agree.
murel_pos murel_memory_hybrid_shared::seq_pos_max(murel_seq_id seq_id) const {
    return std::min(mem_attn->seq_pos_max(seq_id), mem_recr->seq_pos_max(seq_id));
}

// Starts from the attention sizes and adds the recurrent ones by buffer type. A type that the
// attention member does not use is created at zero by the map's operator[] and then receives the
// recurrent size.
std::map<ovra_backend_buffer_type_t, size_t> murel_memory_hybrid_shared::memory_breakdown() const {
    std::map<ovra_backend_buffer_type_t, size_t> mb = mem_attn->memory_breakdown();
    for (const auto& kv : mem_recr->memory_breakdown()) mb[kv.first] += kv.second;
    return mb;
}

// Writes the attention part first and the recurrent part straight after it, with no marker between
// them. The state_read methods of both hybrids must consume the stream in this same order.
void murel_memory_hybrid_shared::state_write(murel_state_writer& io, murel_seq_id seq_id,
                                             murel_state_seq_flags flags) const {
    mem_attn->state_write(io, seq_id, flags);
    mem_recr->state_write(io, seq_id, flags);
}

// ---- plain hybrid ----

murel_memory_hybrid::murel_memory_hybrid(const murel_model& model, bool no_alloc, ovra_type type_k, ovra_type type_v,
                                         bool v_trans, uint32_t kv_size, uint32_t n_swa, int32_t swa_type,
                                         ovra_type type_r, ovra_type type_s, uint32_t rs_size, uint32_t n_seq_max,
                                         uint32_t n_rs_seq, bool rs_replay, bool offload, bool unified,
                                         const layer_filter_fn& filter_attn, const layer_filter_fn& filter_recr)
    : murel_memory_hybrid_shared(model) {
    // The filter helper reads hparams, which the base constructor has already bound by the time
    // this body runs.
    mem_attn = std::make_unique<murel_kv_cache>(model, no_alloc, hparams, type_k, type_v, v_trans, offload, unified,
                                                kv_size, n_seq_max, n_swa, swa_type, nullptr,
                                                attn_filter(filter_attn), nullptr, nullptr, "", false);
    mem_recr = std::make_unique<murel_memory_recurrent>(model, no_alloc, type_r, type_s, offload, rs_size, n_seq_max,
                                                        n_rs_seq, rs_replay, recr_filter(filter_recr));
}

// Splits once, then prepares the recurrent member and after it the attention cache. A failure at
// any of the three steps returns a context that carries a status and no member contexts, so the
// caller must check get_status() before using it.
murel_memory_context_ptr murel_memory_hybrid::init_batch(murel_batch_allocr& balloc, uint32_t n_ubatch,
                                                         bool embd_all) {
    std::vector<murel_ubatch> ubatches;
    // A cache with more than one stream asks for a sequential split; with a single stream the flag
    // is false.
    if (!split(balloc, n_ubatch, embd_all, get_mem_attn()->get_n_stream() != 1, ubatches)) {
        return std::make_unique<murel_memory_hybrid_context>(MUREL_MEMORY_STATUS_FAILED_PREPARE);
    }
    if (!mem_recr->prepare(ubatches)) {
        MUREL_LOG_ERROR("%s: failed to prepare recurrent ubatches\n", "init_batch");
        return std::make_unique<murel_memory_hybrid_context>(MUREL_MEMORY_STATUS_FAILED_PREPARE);
    }
    slot_info_vec_t sinfos = get_mem_attn()->prepare(ubatches);
    // An empty slot list is how the attention cache reports that it could not place the ubatches.
    if (sinfos.empty()) {
        MUREL_LOG_ERROR("%s: failed to prepare attention ubatches\n", "init_batch");
        return std::make_unique<murel_memory_hybrid_context>(MUREL_MEMORY_STATUS_FAILED_PREPARE);
    }
    return std::make_unique<murel_memory_hybrid_context>(this, std::move(sinfos), std::move(ubatches));
}

murel_memory_context_ptr murel_memory_hybrid::init_full() { return std::make_unique<murel_memory_hybrid_context>(this); }

murel_memory_context_ptr murel_memory_hybrid::init_update(murel_context* lctx, bool optimize) {
    return std::make_unique<murel_memory_hybrid_context>(this, lctx, optimize);
}

// Restores the attention part first because state_write put it first. If that read throws, the
// exception leaves before the recurrent part is read; if the recurrent read throws, the attention
// part of the sequence is discarded and the same exception goes on to the caller.
void murel_memory_hybrid::state_read(murel_state_reader& io, murel_seq_id seq_id, murel_state_seq_flags flags) {
    mem_attn->state_read(io, seq_id, flags);
    try {
        mem_recr->state_read(io, seq_id, flags);
    } catch (...) {
        // Without its recurrent state the restored attention part is useless.
        get_mem_attn()->discard_seq(seq_id);
        throw;
    }
}

// ---- sliding-window hybrid ----

murel_memory_hybrid_iswa::murel_memory_hybrid_iswa(const murel_model& model, bool no_alloc, ovra_type type_k,
                                                   ovra_type type_v, bool v_trans, bool swa_full, uint32_t kv_size,
                                                   uint32_t n_ubatch, ovra_type type_r, ovra_type type_s,
                                                   uint32_t rs_size, uint32_t n_seq_max, uint32_t n_rs_seq,
                                                   bool offload, bool unified, const layer_filter_fn& filter_attn,
                                                   const layer_filter_fn& filter_recr)
    : murel_memory_hybrid_shared(model) {
    mem_attn = std::make_unique<murel_kv_cache_iswa>(model, no_alloc, type_k, type_v, v_trans, offload, swa_full,
                                                     unified, kv_size, n_seq_max, n_ubatch, nullptr,
                                                     attn_filter(filter_attn), nullptr, nullptr);
    // The fixed false is the replay switch, which the plain hybrid takes from its caller instead.
    mem_recr = std::make_unique<murel_memory_recurrent>(model, no_alloc, type_r, type_s, offload, rs_size, n_seq_max,
                                                        n_rs_seq, false, recr_filter(filter_recr));
}

// Takes the same path as the plain hybrid, except that the attention side consists of two caches,
// base and swa, and each prepares its own slots for the shared ubatches. The context needs both
// slot lists, so a failure of either one fails the batch.
murel_memory_context_ptr murel_memory_hybrid_iswa::init_batch(murel_batch_allocr& balloc, uint32_t n_ubatch,
                                                              bool embd_all) {
    std::vector<murel_ubatch> ubatches;
    // The stream count is taken from the base cache and decides the split for the swa cache as
    // well.
    if (!split(balloc, n_ubatch, embd_all, get_mem_attn()->get_base()->get_n_stream() != 1, ubatches)) {
        return std::make_unique<murel_memory_hybrid_iswa_context>(MUREL_MEMORY_STATUS_FAILED_PREPARE);
    }
    if (!mem_recr->prepare(ubatches)) {
        MUREL_LOG_ERROR("%s: failed to prepare recurrent ubatches\n", "init_batch");
        return std::make_unique<murel_memory_hybrid_iswa_context>(MUREL_MEMORY_STATUS_FAILED_PREPARE);
    }
    slot_info_vec_t sinfos_base = get_mem_attn()->get_base()->prepare(ubatches);
    if (sinfos_base.empty()) {
        MUREL_LOG_ERROR("%s: failed to prepare attention base ubatches\n", "init_batch");
        return std::make_unique<murel_memory_hybrid_iswa_context>(MUREL_MEMORY_STATUS_FAILED_PREPARE);
    }
    slot_info_vec_t sinfos_swa = get_mem_attn()->get_swa()->prepare(ubatches);
    if (sinfos_swa.empty()) {
        MUREL_LOG_ERROR("%s: failed to prepare attention swa ubatches\n", "init_batch");
        return std::make_unique<murel_memory_hybrid_iswa_context>(MUREL_MEMORY_STATUS_FAILED_PREPARE);
    }
    return std::make_unique<murel_memory_hybrid_iswa_context>(this, std::move(sinfos_base), std::move(sinfos_swa),
                                                              std::move(ubatches));
}

murel_memory_context_ptr murel_memory_hybrid_iswa::init_full() {
    return std::make_unique<murel_memory_hybrid_iswa_context>(this);
}

murel_memory_context_ptr murel_memory_hybrid_iswa::init_update(murel_context* lctx, bool optimize) {
    return std::make_unique<murel_memory_hybrid_iswa_context>(this, lctx, optimize);
}

void murel_memory_hybrid_iswa::state_read(murel_state_reader& io, murel_seq_id seq_id, murel_state_seq_flags flags) {
    mem_attn->state_read(io, seq_id, flags);
    mem_recr->state_read(io, seq_id, flags);
}

// ---- contexts ----

murel_memory_hybrid_context::murel_memory_hybrid_context(murel_memory_status status) : status(status) {}

// The other constructors that have member contexts end up here. The status initializer reads
// ctx_attn and ctx_recr, not the moved-from parameters, and this works because status is declared
// after both: members are initialized in declaration order, so moving status up in the class would
// read null pointers.
murel_memory_hybrid_context::murel_memory_hybrid_context(std::vector<murel_ubatch> ubatches_in,
                                                         murel_memory_context_ptr attn, murel_memory_context_ptr recr)
    : ubatches(std::move(ubatches_in)),
      ctx_attn(std::move(attn)),
      ctx_recr(std::move(recr)),
      status(murel_memory_status_combine(ctx_attn->get_status(), ctx_recr->get_status())) {}

// No ubatches are involved, so the list stays empty and get_ubatch() on such a context would throw
// from at().
murel_memory_hybrid_context::murel_memory_hybrid_context(murel_memory_hybrid* mem)
    : murel_memory_hybrid_context({}, mem->get_mem_attn()->init_full(), mem->get_mem_recr()->init_full()) {}

murel_memory_hybrid_context::murel_memory_hybrid_context(murel_memory_hybrid* mem, murel_context* lctx,
                                                         bool optimize)
    : murel_memory_hybrid_context({}, mem->get_mem_attn()->init_update(lctx, optimize),
                                  mem->get_mem_recr()->init_update(lctx, optimize)) {}

// The ubatches are copied into each of the three arguments on purpose. The order in which
// arguments are evaluated is unspecified, so moving the vector in one of them could leave the
// others with an empty list. The slot list is used once and can be moved.
murel_memory_hybrid_context::murel_memory_hybrid_context(murel_memory_hybrid* mem, slot_info_vec_t sinfos_attn,
                                                         std::vector<murel_ubatch> ubatches)
    : murel_memory_hybrid_context(
          ubatches, std::make_unique<murel_kv_cache_context>(mem->get_mem_attn(), std::move(sinfos_attn), ubatches),
          std::make_unique<murel_memory_recurrent_context>(mem->get_mem_recr(), ubatches)) {}

murel_memory_hybrid_context::~murel_memory_hybrid_context() {
    ctx_recr.reset();
    ctx_attn.reset();
}

// Advances both member contexts together with i_next, so the three stay on the same ubatch. With 2
// ubatches the first call returns true and the second false; after that there is no current
// ubatch.
bool murel_memory_hybrid_context::next() {
    OVRA_ASSERT(status == MUREL_MEMORY_STATUS_SUCCESS);
    ctx_attn->next();
    ctx_recr->next();
    return ++i_next < ubatches.size();
}

// Accepts any status but the two failures, so an update context with nothing to do may still be
// applied.
bool murel_memory_hybrid_context::apply() {
    OVRA_ASSERT(status != MUREL_MEMORY_STATUS_FAILED_PREPARE && status != MUREL_MEMORY_STATUS_FAILED_COMPUTE);
    bool res = true;
    // The member call stands to the left of && so that it runs whatever res holds. Written the
    // other way round, a failed attention apply would skip the recurrent one.
    res = ctx_attn->apply() && res;
    res = ctx_recr->apply() && res;
    return res;
}

// The reference points into this context's own vector and is valid as long as the context lives.
const murel_ubatch& murel_memory_hybrid_context::get_ubatch() const {
    OVRA_ASSERT(status == MUREL_MEMORY_STATUS_SUCCESS);
    return ubatches.at(i_next);
}

murel_memory_hybrid_iswa_context::murel_memory_hybrid_iswa_context(murel_memory_hybrid_iswa* mem)
    : murel_memory_hybrid_context({}, mem->get_mem_attn()->init_full(), mem->get_mem_recr()->init_full()) {}

murel_memory_hybrid_iswa_context::murel_memory_hybrid_iswa_context(murel_memory_hybrid_iswa* mem,
                                                                   murel_context* lctx, bool optimize)
    : murel_memory_hybrid_context({}, mem->get_mem_attn()->init_update(lctx, optimize),
                                  mem->get_mem_recr()->init_update(lctx, optimize)) {}

// Copies the ubatches for the same reason as the plain batch constructor, while each slot list
// goes to the one attention context that uses it.
murel_memory_hybrid_iswa_context::murel_memory_hybrid_iswa_context(murel_memory_hybrid_iswa* mem,
                                                                   slot_info_vec_t sinfos_base,
                                                                   slot_info_vec_t sinfos_swa,
                                                                   std::vector<murel_ubatch> ubatches)
    : murel_memory_hybrid_context(ubatches,
                                  std::make_unique<murel_kv_cache_iswa_context>(
                                      mem->get_mem_attn(), std::move(sinfos_base), std::move(sinfos_swa), ubatches),
                                  std::make_unique<murel_memory_recurrent_context>(mem->get_mem_recr(), ubatches)) {}
