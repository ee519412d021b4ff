// KV caches for sparse attention chosen by a learned indexer: the main
// cache and, cell for cell beside it, a cache of narrow indexer keys; and
// the same next to a sliding-window cache.
#pragma once

#include "murel-hparams.h"
#include "murel-kv-cache-iswa.h"
#include "murel-kv-cache.h"
#include "murel-memory.h"

#include <memory>
#include <vector>

// Holds the KV memory of sparse attention as several caches that act as one. murel_kv_cache_dsa
// owns a main and an indexer cache with the same number of cells, and murel_kv_cache_dsa_iswa adds
// a window cache to such a pair. Sequence operations, clears and state transfers are passed to the
// members in a fixed order, which keeps them in step. A batch enters through init_batch, which
// returns a context pairing the members' own contexts over the same micro-batches. When
// preparation fails, the context carries just a status.
struct murel_model;

class murel_kv_cache_dsa : public murel_memory_i {
public:
    // filter picks the layers of the main cache and filter_idx those of the indexer cache; reuse
    // applies to the main cache alone.
    murel_kv_cache_dsa(const murel_model& model, bool no_alloc, ovra_type type_k, ovra_type type_v, bool v_trans,
                       bool offload, bool unified, uint32_t kv_size, uint32_t n_seq_max, uint32_t n_swa,
                       int32_t swa_type, const layer_filter_fn& filter, const layer_filter_fn& filter_idx,
                       const layer_reuse_fn& reuse);
    ~murel_kv_cache_dsa() override;

    // The hyper-parameters the indexer cache is built over.
    static void patch_indexer_hparams(murel_hparams& hp);

    // embd_all is ignored. The result is not null even on failure, so its status has to be checked
    // before use.
    murel_memory_context_ptr init_batch(murel_batch_allocr& balloc, uint32_t n_ubatch, bool embd_all) override;
    murel_memory_context_ptr init_full() override;
    murel_memory_context_ptr init_update(murel_context* lctx, bool optimize) override;
    bool get_can_shift() const override;
    void clear(bool data) override;
    bool seq_rm(murel_seq_id seq_id, murel_pos p0, murel_pos p1) override;
    void seq_cp(murel_seq_id seq_id_src, murel_seq_id seq_id_dst, murel_pos p0, murel_pos p1) override;
    void seq_keep(murel_seq_id seq_id) override;
    void seq_add(murel_seq_id seq_id, murel_pos p0, murel_pos p1, murel_pos shift) override;
    void seq_div(murel_seq_id seq_id, murel_pos p0, murel_pos p1, int d) override;
    murel_pos seq_pos_min(murel_seq_id seq_id) const override;
    murel_pos seq_pos_max(murel_seq_id seq_id) const override;
    std::map<ovra_backend_buffer_type_t, size_t> memory_breakdown() const override;
    void state_write(murel_state_writer& io, murel_seq_id seq_id = -1, murel_state_seq_flags flags = 0) const override;
    void state_read(murel_state_reader& io, murel_seq_id seq_id = -1, murel_state_seq_flags flags = 0) override;

    // The cache pointers are borrowed and valid while this object lives.
    murel_kv_cache* get_main() const { return kv_main.get(); }
    murel_kv_cache* get_idx() const { return kv_idx.get(); }
    uint32_t get_n_stream() const { return n_stream; }
    const murel_hparams& get_hparams_idx() const { return hparams_idx; }

private:
    // The model's parameters after patch_indexer_hparams. Declared ahead of the caches, so it
    // exists before kv_idx is constructed from it and is destroyed after it.
    murel_hparams hparams_idx;
    // 1 when unified, else n_seq_max; init_batch chooses its way of splitting by it.
    const uint32_t n_stream;
    std::unique_ptr<murel_kv_cache> kv_main;
    std::unique_ptr<murel_kv_cache> kv_idx;
};

// Steps the main and indexer caches through one list of micro-batches. The constructor chosen sets
// the mode: status only, full, update or batch.
class murel_kv_cache_dsa_context : public murel_memory_pair_context {
public:
    explicit murel_kv_cache_dsa_context(murel_memory_status status) : murel_memory_pair_context(status) {}
    // full
    explicit murel_kv_cache_dsa_context(murel_kv_cache_dsa* kv);
    // update
    murel_kv_cache_dsa_context(murel_kv_cache_dsa* kv, murel_context* lctx, bool optimize);
    // batch
    murel_kv_cache_dsa_context(murel_kv_cache_dsa* kv, slot_info_vec_t sinfos_main, slot_info_vec_t sinfos_idx,
                               std::vector<murel_ubatch> ubatches);

    // The cast is unchecked. The batch constructor stores this type, and init_full and init_update
    // of murel_kv_cache have to return it too.
    murel_kv_cache_context* get_main() const { return static_cast<murel_kv_cache_context*>(first.get()); }
    murel_kv_cache_context* get_idx() const { return static_cast<murel_kv_cache_context*>(second.get()); }
};

// Adds a window cache to the pair. Layers for which is_swa holds go to kv_swa and the others to
// the pair's main cache, so a layer's rows are in one of the two.
class murel_kv_cache_dsa_iswa : public murel_memory_i {
public:
    murel_kv_cache_dsa_iswa(const murel_model& model, bool no_alloc, ovra_type type_k, ovra_type type_v,
                            bool v_trans, bool offload, bool swa_full, bool unified, uint32_t kv_size,
                            uint32_t n_seq_max, uint32_t n_ubatch, const layer_filter_fn& filter,
                            const layer_filter_fn& filter_idx, const layer_reuse_fn& reuse);
    ~murel_kv_cache_dsa_iswa() override;

    murel_memory_context_ptr init_batch(murel_batch_allocr& balloc, uint32_t n_ubatch, bool embd_all) override;
    murel_memory_context_ptr init_full() override;
    murel_memory_context_ptr init_update(murel_context* lctx, bool optimize) override;
    bool get_can_shift() const override;
    void clear(bool data) override;
    bool seq_rm(murel_seq_id seq_id, murel_pos p0, murel_pos p1) override;
    void seq_cp(murel_seq_id seq_id_src, murel_seq_id seq_id_dst, murel_pos p0, murel_pos p1) override;
    void seq_keep(murel_seq_id seq_id) override;
    void seq_add(murel_seq_id seq_id, murel_pos p0, murel_pos p1, murel_pos shift) override;
    void seq_div(murel_seq_id seq_id, murel_pos p0, murel_pos p1, int d) override;
    // Position queries go to the window cache, unlike in murel_kv_cache_dsa.
    murel_pos seq_pos_min(murel_seq_id seq_id) const override;
    murel_pos seq_pos_max(murel_seq_id seq_id) const override;
    std::map<ovra_backend_buffer_type_t, size_t> memory_breakdown() const override;
    void state_write(murel_state_writer& io, murel_seq_id seq_id = -1, murel_state_seq_flags flags = 0) const override;
    void state_read(murel_state_reader& io, murel_seq_id seq_id = -1, murel_state_seq_flags flags = 0) override;

    murel_kv_cache_dsa* get_base() const { return kv_dsa.get(); }
    murel_kv_cache* get_swa() const { return kv_swa.get(); }

private:
    // Decides whether init_batch tries a simple split before the equal one.
    const bool unified;
    std::unique_ptr<murel_kv_cache_dsa> kv_dsa;
    std::unique_ptr<murel_kv_cache> kv_swa;
};

// The first member is itself a pair, so the main and indexer contexts are reached through
// get_base.
class murel_kv_cache_dsa_iswa_context : public murel_memory_pair_context {
public:
    explicit murel_kv_cache_dsa_iswa_context(murel_memory_status status) : murel_memory_pair_context(status) {}
    // full
    explicit murel_kv_cache_dsa_iswa_context(murel_kv_cache_dsa_iswa* kv);
    // update
    murel_kv_cache_dsa_iswa_context(murel_kv_cache_dsa_iswa* kv, murel_context* lctx, bool optimize);
    // batch
    murel_kv_cache_dsa_iswa_context(murel_kv_cache_dsa_iswa* kv, slot_info_vec_t sinfos_main,
                                    slot_info_vec_t sinfos_idx, slot_info_vec_t sinfos_swa,
                                    std::vector<murel_ubatch> ubatches);

    murel_kv_cache_dsa_context* get_base() const { return static_cast<murel_kv_cache_dsa_context*>(first.get()); }
    murel_kv_cache_context* get_swa() const { return static_cast<murel_kv_cache_context*>(second.get()); }
};
