// KV caches for sparse attention that the graph addresses by sequence
// position: a main cache and a narrow indexer cache, both windowed, and
// the host fills that translate between cells and positions.
#pragma once

#include "murel-hparams.h"
#include "murel-kv-cache-iswa.h"
#include "murel-kv-cache.h"
#include "murel-memory.h"

#include <memory>
#include <vector>

struct murel_model;

class murel_kv_cache_msa : public murel_memory_i {
public:
    murel_kv_cache_msa(const murel_model& model, bool no_alloc, ovra_type type_k, ovra_type type_v, bool v_trans,
                       bool offload, bool unified, uint32_t kv_size, uint32_t n_seq_max, uint32_t n_swa,
                       int32_t swa_type, const layer_filter_fn& filter, const layer_filter_fn& filter_idx,
                       const layer_reuse_fn& reuse);
    ~murel_kv_cache_msa() override;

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

    murel_kv_cache* get_main() const { return kv_main.get(); }
    murel_kv_cache* get_idx() const { return kv_idx.get(); }
    const murel_hparams& get_hparams_idx() const { return hparams_idx; }
    uint32_t get_n_seq_max() const { return n_seq_max; }
    uint32_t get_n_swa() const { return n_swa; }
    int32_t get_swa_type() const { return swa_type; }

private:
    murel_hparams hparams_idx;
    const uint32_t n_stream;
    const uint32_t n_seq_max;
    const uint32_t n_swa;
    const int32_t swa_type;
    std::unique_ptr<murel_kv_cache> kv_main;
    std::unique_ptr<murel_kv_cache> kv_idx;
};

class murel_kv_cache_msa_context : public murel_memory_pair_context {
public:
    explicit murel_kv_cache_msa_context(murel_memory_status status) : murel_memory_pair_context(status) {}
    // full
    explicit murel_kv_cache_msa_context(murel_kv_cache_msa* kv);
    // update
    murel_kv_cache_msa_context(murel_kv_cache_msa* kv, murel_context* lctx, bool optimize);
    // batch
    murel_kv_cache_msa_context(murel_kv_cache_msa* kv, slot_info_vec_t sinfos_main, slot_info_vec_t sinfos_idx,
                               std::vector<murel_ubatch> ubatches);

    murel_kv_cache_context* get_main() const { return static_cast<murel_kv_cache_context*>(first.get()); }
    murel_kv_cache_context* get_idx() const { return static_cast<murel_kv_cache_context*>(second.get()); }

    // One past the largest position held, rounded up to a multiple of 256 (at least 256).
    uint32_t get_n_pos_padded() const;
    // I32 [cells, stream groups]: the position / div of each cell of the group's sequence, else 0.
    void set_input_cell_pos(ovra_tensor* dst, const murel_ubatch* ubatch, int32_t div) const;
    // F32 [padded positions, tokens]: 0 where a visible cell of the token's sequence holds that position.
    void set_input_mask(ovra_tensor* dst, const murel_ubatch* ubatch) const;
    // I32 or F32 [padded positions, stream groups]: the cell holding each position of the group's sequence, else 0.
    void set_input_seq_cells(ovra_tensor* dst, const murel_ubatch* ubatch) const;

private:
    murel_kv_cache_msa* mem = nullptr;
};
