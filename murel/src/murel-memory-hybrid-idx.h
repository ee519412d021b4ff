// The hybrid memory of models whose attention layers also run a sparse
// indexer: beside the attention cache and the recurrent slots, an indexer
// cache that mirrors the attention cache cell for cell, and the pool
// bookkeeping of the pooled indexer.
#pragma once

#include "murel-hparams.h"
#include "murel-kv-cache.h"
#include "murel-kv-pool.h"
#include "murel-memory-hybrid.h"

#include <array>
#include <memory>
#include <vector>

struct murel_model;

// A layer's indexer rows cut in two: the leading per-token part and the
// trailing pooled-key part, both over every cell of every stream.
struct murel_idx_kv_split {
    ovra_tensor* head = nullptr;
    ovra_tensor* tail = nullptr;

    ovra_tensor* get_rows_head(ovra_context* ctx, ovra_tensor* idxs) const { return ovra_get_rows(ctx, head, idxs); }
    ovra_tensor* get_rows_tail(ovra_context* ctx, ovra_tensor* idxs) const { return ovra_get_rows(ctx, tail, idxs); }
    ovra_tensor* set_rows_tail(ovra_context* ctx, ovra_tensor* rows, ovra_tensor* idxs) const {
        return ovra_set_rows(ctx, tail, rows, idxs);
    }
};

class murel_memory_hybrid_idx : public murel_memory_hybrid {
public:
    // Without filter_idx there is no indexer cache and the memory is the plain hybrid.
    murel_memory_hybrid_idx(const murel_model& model, bool no_alloc,
                            // attention
                            ovra_type type_k, ovra_type type_v, bool v_trans, uint32_t kv_size, uint32_t n_swa,
                            int32_t swa_type,
                            // recurrent
                            ovra_type type_r, ovra_type type_s, uint32_t rs_size,
                            // common
                            uint32_t n_seq_max, uint32_t n_rs_seq, bool rs_replay, bool offload, bool unified,
                            const layer_filter_fn& filter_attn, const layer_filter_fn& filter_recr,
                            const layer_filter_fn& filter_idx);
    ~murel_memory_hybrid_idx() override;

    // The hyper-parameters the indexer cache is built over: one K-only head
    // per layer, wide enough for the token key and the pooled keys, no RoPE.
    static void patch_indexer_hparams(murel_hparams& hp);

    murel_memory_context_ptr init_batch(murel_batch_allocr& balloc, uint32_t n_ubatch, bool embd_all) override;
    murel_memory_context_ptr init_full() override;
    murel_memory_context_ptr init_update(murel_context* lctx, bool optimize) override;
    void clear(bool data) override;
    bool seq_rm(murel_seq_id seq_id, murel_pos p0, murel_pos p1) override;
    void seq_cp(murel_seq_id seq_id_src, murel_seq_id seq_id_dst, murel_pos p0, murel_pos p1) override;
    void seq_keep(murel_seq_id seq_id) override;
    void seq_add(murel_seq_id seq_id, murel_pos p0, murel_pos p1, murel_pos shift) override;
    void seq_div(murel_seq_id seq_id, murel_pos p0, murel_pos p1, int d) override;
    std::map<ovra_backend_buffer_type_t, size_t> memory_breakdown() const override;
    void state_write(murel_state_writer& io, murel_seq_id seq_id = -1, murel_state_seq_flags flags = 0) const override;
    void state_read(murel_state_reader& io, murel_seq_id seq_id = -1, murel_state_seq_flags flags = 0) override;

    murel_kv_cache* get_mem_idx() const { return mem_idx.get(); }
    const murel_hparams& get_hparams_idx() const { return hparams_idx; }
    murel_kpool_params get_kpool_params() const { return kp; }

    // Pool bookkeeping: the layout is created on first use.
    murel_kpool_layout& kpool_layout_rebuild();
    const murel_kpool_layout* get_kpool_layout() const { return kpool_lay.get(); }
    const std::array<int32_t, MUREL_MAX_SEQ>& get_kpool_dirty() const { return kpool_dirty; }
    void kpool_dirty_reset() { kpool_dirty.fill(INT32_MAX); }

private:
    // Marks the pools of s (every sequence when s < 0) stale from position p.
    void kpool_mark(murel_seq_id s, murel_pos p);

    murel_hparams hparams_idx;
    std::unique_ptr<murel_kv_cache> mem_idx;
    std::unique_ptr<murel_kpool_layout> kpool_lay;
    std::array<int32_t, MUREL_MAX_SEQ> kpool_dirty;  // per sequence, lowest stale position; INT32_MAX: none
    murel_kpool_params kp;
};

class murel_memory_hybrid_idx_context : public murel_memory_hybrid_context {
public:
    // status only
    explicit murel_memory_hybrid_idx_context(murel_memory_status status);
    // full: with pooling, a worst-case pool state for graph reservation
    explicit murel_memory_hybrid_idx_context(murel_memory_hybrid_idx* mem);
    // update
    murel_memory_hybrid_idx_context(murel_memory_hybrid_idx* mem, murel_context* lctx, bool optimize);
    // batch
    murel_memory_hybrid_idx_context(murel_memory_hybrid_idx* mem, slot_info_vec_t sinfos_attn,
                                    slot_info_vec_t sinfos_idx, std::vector<murel_ubatch> ubatches);
    ~murel_memory_hybrid_idx_context() override;

    bool next() override;
    bool apply() override;
    void set_update_env(const murel_kv_update_env& env) override {
        murel_memory_hybrid_context::set_update_env(env);
        if (ctx_idx) ctx_idx->set_update_env(env);
    }

    murel_kv_cache_context* get_idx() const { return ctx_idx.get(); }
    murel_idx_kv_split get_idx_kv_split(ovra_context* ctx, int32_t il, int64_t n_embd) const;

    // Pool queries; valid once the current micro-batch was applied.
    uint32_t get_kpool_n_padded() const;
    uint32_t get_kpool_size() const;
    const murel_kpool_state& get_kpool_state() const;
    const murel_kpool_layout& get_kpool_layout() const;

    void set_input_kpool(ovra_tensor* pool_cells, ovra_tensor* pool_idxs, ovra_tensor* pool_mask,
                         ovra_tensor* tail_idxs, ovra_tensor* sel_mask, ovra_tensor* new_pool_idxs,
                         ovra_tensor* new_pool_rep, const murel_ubatch* ubatch, ovra_tensor* new_pool_pos) const;

private:
    void require_kpool_state() const;

    murel_memory_hybrid_idx* mem = nullptr;
    std::vector<uint32_t> ubatch_streams;  // per micro-batch, the streams of its indexer slot info
    slot_info_vec_t idx_sinfos;            // kept with select-tail: each token's cell
    std::unique_ptr<murel_kv_cache_context> ctx_idx;
    size_t i_cur = 0;  // next() calls so far
    std::unique_ptr<murel_kpool_state> kpool_st;
    int64_t i_kpool = -1;  // i_cur when kpool_st was computed; -1 never
    std::array<int32_t, MUREL_MAX_SEQ> kpool_dirty;  // the memory's marks when the context was made
};
