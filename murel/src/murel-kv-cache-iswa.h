// A pair of KV caches for models that mix full and sliding-window
// attention: the full-attention layers in a cache sized for the context,
// the window layers in one sized for the window.
#pragma once

#include "murel-kv-cache.h"
#include "murel-memory.h"

#include <memory>
#include <vector>

struct murel_model;

class murel_kv_cache_iswa : public murel_memory_i {
public:
    murel_kv_cache_iswa(const murel_model& model, bool no_alloc, ovra_type type_k, ovra_type type_v, bool v_trans,
                        bool offload, bool swa_full, bool unified, uint32_t kv_size, uint32_t n_seq_max,
                        uint32_t n_ubatch, murel_kv_cache_iswa* share_src = nullptr,
                        const layer_filter_fn& filter = nullptr, const layer_reuse_fn& reuse = nullptr,
                        const layer_share_fn& share = nullptr);
    // Both caches read the given hyper-parameters, which must outlive the pair.
    murel_kv_cache_iswa(const murel_model& model, const murel_hparams& hparams, bool no_alloc, ovra_type type_k,
                        ovra_type type_v, bool v_trans, bool offload, bool swa_full, bool unified, uint32_t kv_size,
                        uint32_t n_seq_max, uint32_t n_ubatch, murel_kv_cache_iswa* share_src,
                        const layer_filter_fn& filter, const layer_reuse_fn& reuse, const layer_share_fn& share);
    ~murel_kv_cache_iswa() override;

    // Cells of the window cache for a context of kv_size cells.
    static uint32_t swa_size(bool swa_full, bool unified, uint32_t kv_size, uint32_t n_swa, uint32_t n_seq_max,
                             uint32_t n_ubatch);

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

    // Splits the batch so that both caches can place it; empty slot lists when no split fits.
    bool prepare_split(murel_batch_allocr& balloc, uint32_t n_ubatch, bool embd_all, std::vector<murel_ubatch>& ubatches,
                       slot_info_vec_t& sinfos_base, slot_info_vec_t& sinfos_swa);

    bool get_unified() const { return unified; }
    murel_kv_cache* get_base() const { return kv_base.get(); }
    murel_kv_cache* get_swa() const { return kv_swa.get(); }

private:
    const bool unified;
    std::unique_ptr<murel_kv_cache> kv_base;
    std::unique_ptr<murel_kv_cache> kv_swa;
};

// Two member contexts stepped in lock step over one list of micro-batches.
class murel_memory_pair_context : public murel_memory_context_i {
public:
    // status only: no members, no micro-batches
    explicit murel_memory_pair_context(murel_memory_status status);
    // status combined first member first
    murel_memory_pair_context(std::vector<murel_ubatch> ubatches, murel_memory_context_ptr first,
                              murel_memory_context_ptr second);
    ~murel_memory_pair_context() override;

    bool next() override;
    bool apply() override;
    const murel_ubatch& get_ubatch() const override;
    murel_memory_status get_status() const override { return status; }
    void set_update_env(const murel_kv_update_env& env) override {
        if (first) first->set_update_env(env);
        if (second) second->set_update_env(env);
    }

protected:
    size_t i_next = 0;
    std::vector<murel_ubatch> ubatches;
    murel_memory_context_ptr first;
    murel_memory_context_ptr second;
    murel_memory_status status;
};

class murel_kv_cache_iswa_context : public murel_memory_pair_context {
public:
    explicit murel_kv_cache_iswa_context(murel_memory_status status) : murel_memory_pair_context(status) {}
    // full
    explicit murel_kv_cache_iswa_context(murel_kv_cache_iswa* kv);
    // update
    murel_kv_cache_iswa_context(murel_kv_cache_iswa* kv, murel_context* lctx, bool optimize);
    // batch
    murel_kv_cache_iswa_context(murel_kv_cache_iswa* kv, slot_info_vec_t sinfos_base, slot_info_vec_t sinfos_swa,
                                std::vector<murel_ubatch> ubatches);

    murel_kv_cache_context* get_base() const { return static_cast<murel_kv_cache_context*>(first.get()); }
    murel_kv_cache_context* get_swa() const { return static_cast<murel_kv_cache_context*>(second.get()); }
};
