// The MSA main and indexer caches and their position-indexed inputs.
#include "murel-kv-cache-msa.h"

#include "murel-impl.h"
#include "murel-model.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

// Keeps two KV caches of equal cell count side by side, a main one and one with a single narrow
// key head, and turns cell metadata into graph inputs indexed by position. Batches are split once
// and both caches are prepared from the same micro-batches; sequence edits, clears and state go to
// the main cache first, then the indexer. The context built for each batch, full pass or update
// wraps one member context per cache. Position queries and the three input fills read the main
// cache alone, so they reflect its cells as they stand at the time of the call.
murel_kv_cache_msa::murel_kv_cache_msa(const murel_model& model, bool no_alloc, ovra_type type_k, ovra_type type_v,
                                       bool v_trans, bool offload, bool unified, uint32_t kv_size, uint32_t n_seq_max,
                                       uint32_t n_swa, int32_t swa_type, const layer_filter_fn& filter,
                                       const layer_filter_fn& filter_idx, const layer_reuse_fn& reuse)
    : hparams_idx(model.hparams),
      n_stream(unified ? 1 : n_seq_max),
      n_seq_max(n_seq_max),
      n_swa(n_swa),
      swa_type(swa_type) {
    const char* fn = "murel_kv_cache_msa";
    MUREL_LOG_INFO("%s: creating main KV cache, size = %u cells\n", fn, kv_size);
    kv_main = std::make_unique<murel_kv_cache>(model, no_alloc, model.hparams, type_k, type_v, v_trans, offload,
                                               unified, kv_size, n_seq_max, n_swa, swa_type, nullptr, filter, reuse,
                                               nullptr, "", false);
    // The private copy of the hyper-parameters is narrowed before the indexer cache is built from
    // it: one KV head per layer, with keys indexer_head_size wide on full and window layers alike.
    // The model's own parameters stay unchanged for the main cache.
    hparams_idx.n_head_kv_arr.fill(1);
    hparams_idx.n_embd_head_k_impl = hparams_idx.indexer_head_size;
    hparams_idx.n_embd_head_k_swa = hparams_idx.indexer_head_size;
    MUREL_LOG_INFO("%s: creating indexer KV cache, size = %u cells\n", fn, kv_size);
    kv_idx = std::make_unique<murel_kv_cache>(model, no_alloc, hparams_idx, type_k, type_v, v_trans, offload, unified,
                                              kv_size, n_seq_max, n_swa, swa_type, nullptr, filter_idx, reuse,
                                              nullptr, "", false);
}

// Both caches go while hparams_idx, which the indexer was built from, still exists.
murel_kv_cache_msa::~murel_kv_cache_msa() {
    kv_idx.reset();
    kv_main.reset();
}

// Splits the whole batch before either cache looks for room, so a failure to split is reported
// without calling prepare. One stream takes simple splits; several streams need equal splits so
// that each stream gets the same share of tokens.
murel_memory_context_ptr murel_kv_cache_msa::init_batch(murel_batch_allocr& balloc, uint32_t n_ubatch, bool) {
    balloc.split_reset();
    std::vector<murel_ubatch> ubatches;
    while (true) {
        murel_ubatch ub = n_stream == 1 ? balloc.split_simple(n_ubatch) : balloc.split_equal(n_ubatch, true, 0);
        if (ub.n_tokens == 0) break;
        ubatches.push_back(std::move(ub));
    }
    // An empty micro-batch ends the loop both when the batch is used up and when no further split
    // is possible; the token count tells the two apart.
    if (balloc.get_n_used() < balloc.get_n_tokens()) {
        return std::make_unique<murel_kv_cache_msa_context>(MUREL_MEMORY_STATUS_FAILED_PREPARE);
    }
    // An empty slot list is how prepare reports that the micro-batches do not fit. Both caches
    // must accept them before a usable context is returned.
    slot_info_vec_t sinfos_main = kv_main->prepare(ubatches);
    if (sinfos_main.empty()) return std::make_unique<murel_kv_cache_msa_context>(MUREL_MEMORY_STATUS_FAILED_PREPARE);
    slot_info_vec_t sinfos_idx = kv_idx->prepare(ubatches);
    if (sinfos_idx.empty()) return std::make_unique<murel_kv_cache_msa_context>(MUREL_MEMORY_STATUS_FAILED_PREPARE);
    return std::make_unique<murel_kv_cache_msa_context>(this, std::move(sinfos_main), std::move(sinfos_idx),
                                                        std::move(ubatches));
}

murel_memory_context_ptr murel_kv_cache_msa::init_full() { return std::make_unique<murel_kv_cache_msa_context>(this); }

murel_memory_context_ptr murel_kv_cache_msa::init_update(murel_context* lctx, bool optimize) {
    return std::make_unique<murel_kv_cache_msa_context>(this, lctx, optimize);
}

// Shifting needs the consent of both caches and equal cell counts.
bool murel_kv_cache_msa::get_can_shift() const {
    return kv_main->get_can_shift() && kv_idx->get_can_shift() && kv_main->get_size() == kv_idx->get_size();
}

void murel_kv_cache_msa::clear(bool data) {
    kv_main->clear(data);
    kv_idx->clear(data);
}

bool murel_kv_cache_msa::seq_rm(murel_seq_id seq_id, murel_pos p0, murel_pos p1) {
    bool res = kv_main->seq_rm(seq_id, p0, p1);
    // The indexer call stands to the left of &&, so it runs even when the main cache refused. With
    // the operands swapped, a refusal would skip the indexer.
    res = kv_idx->seq_rm(seq_id, p0, p1) && res;
    return res;
}

void murel_kv_cache_msa::seq_cp(murel_seq_id seq_id_src, murel_seq_id seq_id_dst, murel_pos p0, murel_pos p1) {
    kv_main->seq_cp(seq_id_src, seq_id_dst, p0, p1);
    kv_idx->seq_cp(seq_id_src, seq_id_dst, p0, p1);
}

void murel_kv_cache_msa::seq_keep(murel_seq_id seq_id) {
    kv_main->seq_keep(seq_id);
    kv_idx->seq_keep(seq_id);
}

void murel_kv_cache_msa::seq_add(murel_seq_id seq_id, murel_pos p0, murel_pos p1, murel_pos shift) {
    kv_main->seq_add(seq_id, p0, p1, shift);
    kv_idx->seq_add(seq_id, p0, p1, shift);
}

void murel_kv_cache_msa::seq_div(murel_seq_id seq_id, murel_pos p0, murel_pos p1, int d) {
    // Rejected here, before either cache has changed any position.
    if (d == 0) {
        MUREL_LOG_ERROR("%s: refusing to divide positions by zero\n", "seq_div");
        return;
    }
    kv_main->seq_div(seq_id, p0, p1, d);
    kv_idx->seq_div(seq_id, p0, p1, d);
}

murel_pos murel_kv_cache_msa::seq_pos_min(murel_seq_id seq_id) const { return kv_main->seq_pos_min(seq_id); }

murel_pos murel_kv_cache_msa::seq_pos_max(murel_seq_id seq_id) const { return kv_main->seq_pos_max(seq_id); }

std::map<ovra_backend_buffer_type_t, size_t> murel_kv_cache_msa::memory_breakdown() const {
    std::map<ovra_backend_buffer_type_t, size_t> mb = kv_main->memory_breakdown();
    // Sizes are summed per buffer type; a type that only the indexer uses starts from the zero
    // that operator[] inserts.
    for (const auto& kv : kv_idx->memory_breakdown()) mb[kv.first] += kv.second;
    return mb;
}

// The two states follow each other with no marker between them, so state_read must consume them in
// this same order.
void murel_kv_cache_msa::state_write(murel_state_writer& io, murel_seq_id seq_id, murel_state_seq_flags flags) const {
    kv_main->state_write(io, seq_id, flags);
    kv_idx->state_write(io, seq_id, flags);
}

void murel_kv_cache_msa::state_read(murel_state_reader& io, murel_seq_id seq_id, murel_state_seq_flags flags) {
    kv_main->state_read(io, seq_id, flags);
    kv_idx->state_read(io, seq_id, flags);
}

// ---- context ----

murel_kv_cache_msa_context::murel_kv_cache_msa_context(murel_kv_cache_msa* kv)
    : murel_memory_pair_context({}, kv->get_main()->init_full(), kv->get_idx()->init_full()), mem(kv) {}

// The micro-batch list is empty here, since an update has no tokens to place; the work lies in the
// two member contexts.
murel_kv_cache_msa_context::murel_kv_cache_msa_context(murel_kv_cache_msa* kv, murel_context* lctx, bool optimize)
    : murel_memory_pair_context({}, kv->get_main()->init_update(lctx, optimize),
                                kv->get_idx()->init_update(lctx, optimize)),
      mem(kv) {}

// The micro-batch list is passed three times without a move. The order in which the arguments are
// evaluated is unspecified, so a move in one could leave another with an empty list.
murel_kv_cache_msa_context::murel_kv_cache_msa_context(murel_kv_cache_msa* kv, slot_info_vec_t sinfos_main,
                                                       slot_info_vec_t sinfos_idx, std::vector<murel_ubatch> ubatches)
    : murel_memory_pair_context(
          ubatches, std::make_unique<murel_kv_cache_context>(kv->get_main(), std::move(sinfos_main), ubatches),
          std::make_unique<murel_kv_cache_context>(kv->get_idx(), std::move(sinfos_idx), ubatches)),
      mem(kv) {}

uint32_t murel_kv_cache_msa_context::get_n_pos_padded() const {
    murel_pos p_max = -1;
    for (uint32_t s = 0; s < mem->get_n_seq_max(); ++s) p_max = std::max(p_max, mem->seq_pos_max(murel_seq_id(s)));
    // Widened before adding one, so the largest 32-bit position cannot overflow. With no
    // positions, p_max is -1, n is 0 and the result is the floor of 256; p_max 255 also gives 256,
    // and p_max 256 gives 512.
    const uint64_t n = uint64_t(int64_t(p_max) + 1);
    return uint32_t(std::max<uint64_t>(256, (n + 255) / 256 * 256));
}

void murel_kv_cache_msa_context::set_input_cell_pos(ovra_tensor* dst, const murel_ubatch* ubatch, int32_t div) const {
    OVRA_ASSERT(ovra_backend_buffer_is_host(dst->buffer));
    OVRA_ASSERT(dst->type == OVRA_TYPE_I32);
    OVRA_ASSERT(div > 0);
    const uint32_t n_tokens = ubatch->n_tokens;
    const uint32_t n_stream_ub = uint32_t(dst->ne[1]);
    OVRA_ASSERT(n_tokens % n_stream_ub == 0);
    const uint32_t n_cells = uint32_t(dst->ne[0]);
    // Tokens lie group after group, and the first token of a group names its sequence. With 8
    // tokens in 2 groups, the groups start at tokens 0 and 4.
    const uint32_t per_group = n_tokens / n_stream_ub;
    int32_t* data = static_cast<int32_t*>(dst->data);
    for (uint32_t g = 0; g < n_stream_ub; ++g) {
        const murel_seq_id s = ubatch->seq_id[g * per_group][0];
        const murel_kv_cells& cells = mem->get_main()->get_seq_cells(s);
        OVRA_ASSERT(n_cells <= cells.size());
        for (uint32_t j = 0; j < n_cells; ++j) {
            const murel_pos q = cells.pos_get(j);
            // With div 4, position 10 becomes 2. An empty or foreign cell yields 0, the same as
            // positions 0 to 3, so this tensor alone cannot tell them apart.
            data[size_t(g) * n_cells + j] = q != -1 && cells.seq_has(j, s) ? q / div : 0;
        }
    }
}

void murel_kv_cache_msa_context::set_input_mask(ovra_tensor* dst, const murel_ubatch* ubatch) const {
    OVRA_ASSERT(ovra_backend_buffer_is_host(dst->buffer));
    OVRA_ASSERT(dst->type == OVRA_TYPE_F32);
    const uint32_t n_tokens = ubatch->n_tokens;
    OVRA_ASSERT(dst->ne[1] == n_tokens);
    const int64_t n_pos_pad = dst->ne[0];
    float* data = static_cast<float*>(dst->data);
    // Everything starts blocked, so a position that no cell holds stays at minus infinity.
    std::fill(data, data + size_t(n_pos_pad) * n_tokens, -std::numeric_limits<float>::infinity());
    const int64_t n = mem->get_n_swa();
    for (uint32_t i = 0; i < n_tokens; ++i) {
        const murel_seq_id s = ubatch->seq_id[i][0];
        const int64_t p = ubatch->pos[i];
        const murel_kv_cells& cells = mem->get_main()->get_seq_cells(s);
        for (uint32_t k = 0; k < cells.size(); ++k) {
            const int64_t q = cells.pos_get(k);
            // Drops empty cells, cells of other sequences, positions beyond the tensor's width and
            // positions later than the token's own.
            if (q == -1 || !cells.seq_has(k, s) || q < 0 || q >= n_pos_pad || q > p) continue;
            bool visible = true;
            // For n = 4 and a token at p = 10, the standard window opens positions 7 to 10, the
            // chunked one 8 to 10 (the chunk starts at 4 * (10 / 4)), and the symmetric one 8 to
            // 10, later positions being gone already. Other types keep the plain causal rule.
            switch (mem->get_swa_type()) {
                case MUREL_SWA_TYPE_STANDARD: visible = p - q < n; break;
                // A zero chunk size would divide by zero; such a window keeps the plain causal rule.
                case MUREL_SWA_TYPE_CHUNKED: visible = n == 0 || q >= n * (p / n); break;
                case MUREL_SWA_TYPE_SYMMETRIC: visible = -(n / 2) <= p - q && p - q <= n / 2; break;
                default: break;
            }
            if (visible) data[size_t(i) * size_t(n_pos_pad) + size_t(q)] = 0.0f;
        }
    }
}

// The inverse of set_input_cell_pos: it maps a position to a cell index. A position without a cell
// gets 0, which is also a real index, so the reader needs the mask to tell them apart.
void murel_kv_cache_msa_context::set_input_seq_cells(ovra_tensor* dst, const murel_ubatch* ubatch) const {
    OVRA_ASSERT(ovra_backend_buffer_is_host(dst->buffer));
    OVRA_ASSERT(dst->type == OVRA_TYPE_I32 || dst->type == OVRA_TYPE_F32);
    const uint32_t n_tokens = ubatch->n_tokens;
    const uint32_t n_stream_ub = uint32_t(dst->ne[1]);
    OVRA_ASSERT(n_tokens % n_stream_ub == 0);
    const int64_t n_pos_pad = dst->ne[0];
    const uint32_t per_group = n_tokens / n_stream_ub;
    std::vector<int32_t> row(static_cast<size_t>(n_pos_pad));
    for (uint32_t g = 0; g < n_stream_ub; ++g) {
        const murel_seq_id s = ubatch->seq_id[g * per_group][0];
        const murel_kv_cells& cells = mem->get_main()->get_seq_cells(s);
        // The row is reused between groups and must be reset, or a group would inherit cells of
        // the previous one.
        std::fill(row.begin(), row.end(), 0);
        for (uint32_t j = 0; j < cells.size(); ++j) {
            const int64_t q = cells.pos_get(j);
            if (q == -1 || !cells.seq_has(j, s) || q < 0 || q >= n_pos_pad) continue;
            // If two cells of the sequence hold the same position, the higher index wins.
            row[size_t(q)] = int32_t(j);
        }
        if (dst->type == OVRA_TYPE_I32) {
            std::memcpy(static_cast<int32_t*>(dst->data) + size_t(g) * size_t(n_pos_pad), row.data(),
                        row.size() * sizeof(int32_t));
        } else {
            float* out = static_cast<float*>(dst->data) + size_t(g) * size_t(n_pos_pad);
            // A float holds whole numbers exactly up to 16777216, so cell indices up to there
            // survive the conversion.
            for (size_t q = 0; q < row.size(); ++q) out[q] = float(row[q]);
        }
    }
}
