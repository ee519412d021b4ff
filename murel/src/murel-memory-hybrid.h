// A KV cache for the attention layers and recurrent state slots for the
// recurrent layers, driven as one memory: one split of every batch serves
// both, and every sequence operation reaches both.
#pragma once

#include "murel-kv-cache-iswa.h"
#include "murel-kv-cache.h"
#include "murel-memory-recurrent.h"
#include "murel-memory.h"

#include <memory>
#include <vector>

struct murel_model;
struct murel_hparams;

// What both hybrids share: every sequence operation goes to the attention
// member, then to the recurrent one; the recurrent member decides removals.
class murel_memory_hybrid_shared : public murel_memory_i {
public:
    ~murel_memory_hybrid_shared() override;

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

    murel_memory_recurrent* get_mem_recr() const { return mem_recr.get(); }

protected:
    explicit murel_memory_hybrid_shared(const murel_model& model);
    // The default split of the layers by the recurrent-layer flag.
    layer_filter_fn attn_filter(const layer_filter_fn& f) const;
    layer_filter_fn recr_filter(const layer_filter_fn& f) const;
    // The one split both members accept; false when no split covers the batch.
    bool split(murel_batch_allocr& balloc, uint32_t n_ubatch, bool embd_all, bool sequential,
               std::vector<murel_ubatch>& ubatches) const;

    const murel_hparams& hparams;
    murel_memory_ptr mem_attn;
    std::unique_ptr<murel_memory_recurrent> mem_recr;
};

class murel_memory_hybrid : public murel_memory_hybrid_shared {
public:
    // Absent filters split the layers by the recurrent-layer flag.
    murel_memory_hybrid(const murel_model& model, bool no_alloc,
                        // attention
                        ovra_type type_k, ovra_type type_v, bool v_trans, uint32_t kv_size, uint32_t n_swa,
                        int32_t swa_type,
                        // recurrent
                        ovra_type type_r, ovra_type type_s, uint32_t rs_size,
                        // common
                        uint32_t n_seq_max, uint32_t n_rs_seq, bool rs_replay, bool offload, bool unified,
                        const layer_filter_fn& filter_attn = nullptr, const layer_filter_fn& filter_recr = nullptr);

    murel_memory_context_ptr init_batch(murel_batch_allocr& balloc, uint32_t n_ubatch, bool embd_all) override;
    murel_memory_context_ptr init_full() override;
    murel_memory_context_ptr init_update(murel_context* lctx, bool optimize) override;
    void state_read(murel_state_reader& io, murel_seq_id seq_id = -1, murel_state_seq_flags flags = 0) override;

    murel_kv_cache* get_mem_attn() const { return static_cast<murel_kv_cache*>(mem_attn.get()); }
};

// The sliding-window pair with recurrent state slots; its recurrent member never replays.
class murel_memory_hybrid_iswa : public murel_memory_hybrid_shared {
public:
    murel_memory_hybrid_iswa(const murel_model& model, bool no_alloc,
                             // attention
                             ovra_type type_k, ovra_type type_v, bool v_trans, bool swa_full, uint32_t kv_size,
                             uint32_t n_ubatch,
                             // recurrent
                             ovra_type type_r, ovra_type type_s, uint32_t rs_size,
                             // common
                             uint32_t n_seq_max, uint32_t n_rs_seq, bool offload, bool unified,
                             const layer_filter_fn& filter_attn = nullptr,
                             const layer_filter_fn& filter_recr = nullptr);

    murel_memory_context_ptr init_batch(murel_batch_allocr& balloc, uint32_t n_ubatch, bool embd_all) override;
    murel_memory_context_ptr init_full() override;
    murel_memory_context_ptr init_update(murel_context* lctx, bool optimize) override;
    void state_read(murel_state_reader& io, murel_seq_id seq_id = -1, murel_state_seq_flags flags = 0) override;

    murel_kv_cache_iswa* get_mem_attn() const { return static_cast<murel_kv_cache_iswa*>(mem_attn.get()); }
};

class murel_memory_hybrid_context : public murel_memory_context_i {
public:
    // status only
    explicit murel_memory_hybrid_context(murel_memory_status status);
    // full
    explicit murel_memory_hybrid_context(murel_memory_hybrid* mem);
    // update
    murel_memory_hybrid_context(murel_memory_hybrid* mem, murel_context* lctx, bool optimize);
    // batch
    murel_memory_hybrid_context(murel_memory_hybrid* mem, slot_info_vec_t sinfos_attn,
                                std::vector<murel_ubatch> ubatches);
    ~murel_memory_hybrid_context() override;

    bool next() override;
    bool apply() override;
    const murel_ubatch& get_ubatch() const override;
    murel_memory_status get_status() const override { return status; }
    // Only the attention member shifts keys.
    void set_update_env(const murel_kv_update_env& env) override {
        if (ctx_attn) ctx_attn->set_update_env(env);
    }

    murel_kv_cache_context* get_attn() const { return static_cast<murel_kv_cache_context*>(ctx_attn.get()); }
    murel_memory_recurrent_context* get_recr() const {
        return static_cast<murel_memory_recurrent_context*>(ctx_recr.get());
    }

protected:
    // From member contexts built by the caller.
    murel_memory_hybrid_context(std::vector<murel_ubatch> ubatches, murel_memory_context_ptr ctx_attn,
                                murel_memory_context_ptr ctx_recr);

    size_t i_next = 0;
    std::vector<murel_ubatch> ubatches;
    murel_memory_context_ptr ctx_attn;
    murel_memory_context_ptr ctx_recr;
    murel_memory_status status;
};

class murel_memory_hybrid_iswa_context : public murel_memory_hybrid_context {
public:
    explicit murel_memory_hybrid_iswa_context(murel_memory_status status) : murel_memory_hybrid_context(status) {}
    // full
    explicit murel_memory_hybrid_iswa_context(murel_memory_hybrid_iswa* mem);
    // update
    murel_memory_hybrid_iswa_context(murel_memory_hybrid_iswa* mem, murel_context* lctx, bool optimize);
    // batch
    murel_memory_hybrid_iswa_context(murel_memory_hybrid_iswa* mem, slot_info_vec_t sinfos_base,
                                     slot_info_vec_t sinfos_swa, std::vector<murel_ubatch> ubatches);

    murel_kv_cache_iswa_context* get_attn() const {
        return static_cast<murel_kv_cache_iswa_context*>(ctx_attn.get());
    }
};
