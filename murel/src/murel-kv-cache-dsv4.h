// The compressed-history KV memory: per micro-batch plans that tell the graph
// which compressor ring rows to restore, snapshot, read and persist, and
// which compressed-cache rows the completed windows go to.
#pragma once

#include "murel-batch.h"
#include "murel-hparams.h"
#include "murel-kv-cache-iswa.h"
#include "murel-kv-cache.h"
#include "murel-memory.h"

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

struct murel_model;

struct murel_dsv4_comp_plan {
    std::vector<int32_t> state_pos;               // per token with position >= 0: position mod ratio
    std::vector<int32_t> state_persist_src_idxs;  // token whose fresh row is kept ...
    std::vector<int32_t> state_persist_dst_idxs;  // ... in this live ring row
    std::vector<int32_t> state_restore_src_idxs;  // snapshot-source row copied ...
    std::vector<int32_t> state_restore_dst_idxs;  // ... into this live ring row
    std::vector<int32_t> state_snapshot_src_idxs;
    std::vector<int32_t> state_snapshot_dst_idxs;
    std::vector<int32_t> state_read_idxs;   // ratio (overlapping: 2 * ratio) read-source rows per block
    std::vector<int64_t> state_write_idxs;  // per block: compressed-cache row
    std::vector<int32_t> state_write_pos;   // per block: first position of its window
    std::vector<int32_t> n_visible;         // per token: compressed rows it may attend to
    uint64_t n_stream = 1;
    int64_t n_kv = 256;
};

// The compressor of one cache as a plan sees it.
struct murel_dsv4_comp_params {
    uint32_t ratio = 1;
    bool overlap = false;
    bool per_sequence = false;  // one window sequence per sequence (else a single one)
    uint32_t rows = 1;          // ring rows per stream
    uint32_t cells = 1;         // compressed-cache cells per stream
    uint32_t n_stream = 1;      // state streams
    uint32_t n_rs_seq = 0;      // snapshot generations
};

// Throws a runtime error for a micro-batch the cache cannot serve.
murel_dsv4_comp_plan dsv4_build_comp_plan(const murel_ubatch& ubatch, uint32_t ratio, bool overlap, bool per_sequence,
                                          uint32_t rows, uint32_t cells, uint32_t n_stream, uint32_t n_rs_seq,
                                          const std::vector<uint32_t>& rollback);

// One plan per micro-batch, in order; a pending rollback of a sequence is
// applied by the first micro-batch that holds it.
std::vector<murel_dsv4_comp_plan> dsv4_build_comp_plans(const std::vector<murel_ubatch>& ubatches,
                                                        const murel_dsv4_comp_params& p,
                                                        const std::vector<uint32_t>& rollback);

// Worst-case sizes for graph reservation; every value is 0.
murel_dsv4_comp_plan dsv4_build_comp_plan_reserve(const murel_ubatch& ubatch, const murel_dsv4_comp_params& p);

// Ring buffers of the not yet compressed K/V projections and scores of one
// compressor, per layer and stream, with rollback snapshots as further
// generations of the third dimension: slice h is generation h / n_stream of
// stream h % n_stream.
class murel_dsv4_comp_state {
public:
    struct layer {
        int32_t il = -1;
        ovra_tensor* kv = nullptr;     // F32 [width, rows, (n_rs_seq + 1) * n_stream]
        ovra_tensor* score = nullptr;  // same shape
        std::vector<ovra_tensor*> kv_streams;  // live generation, [width, rows] per stream
        std::vector<ovra_tensor*> score_streams;
    };

    // Throws "failed to allocate buffer for DSV4 compressor state" when a buffer cannot be had.
    murel_dsv4_comp_state(const murel_model& model, bool no_alloc, bool offload, bool unified, uint32_t n_seq_max,
                          uint32_t ratio, uint32_t rows, uint32_t width, uint32_t n_rs_seq, const char* name,
                          const layer_filter_fn& filter);
    murel_dsv4_comp_state(const murel_dsv4_comp_state&) = delete;
    murel_dsv4_comp_state& operator=(const murel_dsv4_comp_state&) = delete;

    // All generations and streams of a layer as consecutive rows: [width, generations * n_stream * rows].
    ovra_tensor* get_state_kv(ovra_context* ctx, int32_t il) const;
    ovra_tensor* get_state_score(ovra_context* ctx, int32_t il) const;
    uint32_t get_generation_rows() const { return n_stream * rows; }
    ovra_tensor* cpy_state_kv(ovra_context* ctx, ovra_tensor* src, ovra_tensor* idxs, int32_t il) const;
    ovra_tensor* cpy_state_score(ovra_context* ctx, ovra_tensor* src, ovra_tensor* idxs, int32_t il) const;

    // Without data nothing happens; a negative sequence zeroes every buffer.
    void clear(murel_seq_id seq_id, bool data);
    // Zeroes dst and records the live copy for the next update context.
    void seq_cp(murel_seq_id seq_id_src, murel_seq_id seq_id_dst);
    // The pending copies (sources, destinations); the state's lists become empty.
    std::pair<std::vector<int32_t>, std::vector<int32_t>> take_copies();
    // Copies the live stream views of every recorded pair.
    static void perform_copies(const murel_dsv4_comp_state& st, const std::vector<int32_t>& src,
                               const std::vector<int32_t>& dst);
    void zero_all();

    std::map<ovra_backend_buffer_type_t, size_t> memory_breakdown() const { return bufs.memory_breakdown(); }

    // State records; `rollback` gives the pending rollback depth per sequence.
    void state_write(murel_state_writer& io, murel_seq_id seq_id, const std::vector<uint32_t>& rollback) const;
    void state_read(murel_state_reader& io, murel_seq_id seq_id);

    uint32_t get_ratio() const { return ratio; }
    uint32_t get_rows() const { return rows; }
    uint32_t get_width() const { return width; }
    uint32_t get_n_stream() const { return n_stream; }
    uint32_t get_n_rs_seq() const { return n_rs_seq; }
    bool is_overlapping() const { return rows == 2 * ratio; }
    const std::vector<layer>& get_layers() const { return layers; }
    bool has_layer(int32_t il) const { return layer_index.count(il) != 0; }
    const std::vector<int32_t>& get_copy_src() const { return copy_src; }
    const std::vector<int32_t>& get_copy_dst() const { return copy_dst; }

private:
    std::vector<int32_t> copy_src;
    std::vector<int32_t> copy_dst;
    const uint32_t ratio;
    const uint32_t rows;
    const uint32_t width;
    const uint32_t n_stream;
    const uint32_t n_rs_seq;
    murel_memory_buffers bufs;
    std::vector<layer> layers;
    std::unordered_map<int32_t, size_t> layer_index;

    const layer& layer_of(int32_t il) const { return layers[layer_index.at(il)]; }
};

class murel_kv_cache_dsv4;

// A compressed cache as the graph sees it for one batch: K views over every
// cell and the streams of the current micro-batch.
class murel_dsv4_comp_kv {
public:
    murel_dsv4_comp_kv(murel_kv_cache* kv, slot_info_vec_t sinfos, std::vector<murel_ubatch> ubatches);

    void next() { ++i_cur; }
    ovra_tensor* get_k(ovra_context* ctx, int32_t il) const;
    std::vector<ovra_tensor*> get_k_rot() const { return kv->get_k_rot(); }
    ovra_tensor* cpy_k(ovra_context* ctx, ovra_tensor* k_cur, ovra_tensor* k_idxs, int32_t il) const;

    murel_kv_cache* get_kv() const { return kv; }
    uint32_t get_n_kv() const { return n_kv; }
    const slot_info& get_sinfo() const { return sinfos.at(std::min<size_t>(i_cur, sinfos.size() - 1)); }

private:
    murel_kv_cache* kv;
    uint64_t i_cur = 0;
    slot_info_vec_t sinfos;
    std::vector<murel_ubatch> ubatches;
    uint32_t n_kv;
};

// The raw sliding-window cache of a batch, full or update step. Coupled
// tokens (several sequences) are written once per sequence.
class murel_kv_cache_dsv4_raw_context : public murel_memory_context_i {
public:
    // batch
    murel_kv_cache_dsv4_raw_context(murel_kv_cache* kv_swa, slot_info_vec_t sinfos_write, slot_info_vec_t sinfos_read,
                                    std::vector<murel_ubatch> ubatches, std::vector<murel_ubatch> ubatches_write,
                                    murel_memory_context_ptr ctx_base);
    // full
    explicit murel_kv_cache_dsv4_raw_context(murel_kv_cache* kv_swa);
    // update
    murel_kv_cache_dsv4_raw_context(murel_kv_cache* kv_swa, murel_memory_context_ptr ctx_base,
                                    murel_memory_context_ptr ctx_swa);

    bool next() override;
    bool apply() override;
    const murel_ubatch& get_ubatch() const override { return ubatches.at(i_cur); }
    murel_memory_status get_status() const override { return status; }

    ovra_tensor* get_k(ovra_context* ctx, int32_t il) const;
    std::vector<ovra_tensor*> get_k_rot() const { return kv_swa->get_k_rot(); }
    uint32_t get_n_kv() const { return n_kv; }
    uint32_t get_n_tokens() const;
    void get_token_history(const murel_ubatch& ubatch, uint32_t n, std::vector<int32_t>& out) const;
    ovra_tensor* build_input_k_idxs(ovra_context* ctx, const murel_ubatch& ubatch) const;
    void set_input_k_idxs(ovra_tensor* dst) const;
    void set_input_kq_mask(const murel_kv_attn_mask& mask, const murel_ubatch* ubatch, bool causal_attn) const;
    ovra_tensor* cpy_k(ovra_context* ctx, ovra_tensor* k_cur, ovra_tensor* k_idxs, int32_t il) const;

    murel_kv_cache* get_kv_swa() const { return kv_swa; }
    const slot_info& get_sinfo_write() const { return sinfos_write.at(i_cur); }
    const slot_info& get_sinfo_read() const { return sinfos_read.at(i_cur); }
    const murel_ubatch& get_ubatch_write() const { return ubatches_write.at(i_cur); }
    void set_update_env(const murel_kv_update_env& env) override;

private:
    uint64_t i_cur = 0;
    murel_kv_cache* kv_swa;
    slot_info_vec_t sinfos_write;
    slot_info_vec_t sinfos_read;
    std::vector<murel_ubatch> ubatches;
    std::vector<murel_ubatch> ubatches_write;
    murel_memory_context_ptr ctx_base;
    murel_memory_context_ptr ctx_swa;
    uint32_t n_kv = 0;
    murel_memory_status status = MUREL_MEMORY_STATUS_SUCCESS;
};

class murel_kv_cache_dsv4_context : public murel_memory_context_i {
public:
    using copy_list = std::pair<std::vector<int32_t>, std::vector<int32_t>>;

    explicit murel_kv_cache_dsv4_context(murel_memory_status status);
    // batch
    murel_kv_cache_dsv4_context(murel_kv_cache_dsv4* cache, std::vector<murel_ubatch> ubatches,
                                std::vector<murel_ubatch> ubatches_write, slot_info_vec_t sinfos_base,
                                slot_info_vec_t sinfos_write, slot_info_vec_t sinfos_read);
    // full
    explicit murel_kv_cache_dsv4_context(murel_kv_cache_dsv4* cache);
    // update
    murel_kv_cache_dsv4_context(murel_kv_cache_dsv4* cache, murel_context* lctx, bool optimize);
    ~murel_kv_cache_dsv4_context() override;

    bool next() override;
    bool apply() override;
    const murel_ubatch& get_ubatch() const override { return ubatches.at(i_cur); }
    murel_memory_status get_status() const override { return status; }

    murel_kv_cache_dsv4_raw_context* get_raw() const { return ctx_raw.get(); }
    const murel_dsv4_comp_kv* get_csa() const { return view_csa.get(); }
    const murel_dsv4_comp_kv* get_hca() const { return view_hca.get(); }
    const murel_dsv4_comp_kv* get_lid() const { return view_lid.get(); }
    const murel_dsv4_comp_state* get_csa_state() const { return state_csa; }
    const murel_dsv4_comp_state* get_hca_state() const { return state_hca; }
    const murel_dsv4_comp_state* get_lid_state() const { return state_lid; }
    const murel_dsv4_comp_plan& get_csa_plan(const murel_ubatch& ubatch) const;
    const murel_dsv4_comp_plan& get_hca_plan(const murel_ubatch& ubatch) const;
    const murel_dsv4_comp_plan& get_lid_plan(const murel_ubatch& ubatch) const;
    int32_t get_layer_owner(int32_t il) const;
    bool get_is_full() const { return is_full; }
    size_t n_ubatches() const { return ubatches.size(); }
    const copy_list& get_copies_csa() const { return copies_csa; }

    // The inference context hands its graph environment to the member caches' update steps.
    void set_update_env(const murel_kv_update_env& env) override;

private:
    const murel_dsv4_comp_plan& plan_of(int which, const murel_ubatch& ubatch) const;

    uint64_t i_cur = 0;
    std::vector<murel_ubatch> ubatches;
    std::vector<murel_dsv4_comp_plan> plans_csa, plans_hca, plans_lid;
    std::unique_ptr<murel_kv_cache_dsv4_raw_context> ctx_raw;
    murel_memory_context_ptr ctx_csa, ctx_hca, ctx_lid;
    std::unique_ptr<murel_dsv4_comp_kv> view_csa, view_hca, view_lid;
    const murel_dsv4_comp_state* state_csa = nullptr;
    const murel_dsv4_comp_state* state_hca = nullptr;
    const murel_dsv4_comp_state* state_lid = nullptr;
    copy_list copies_csa, copies_hca, copies_lid;
    bool is_full = false;
    mutable murel_dsv4_comp_plan plan_full_csa, plan_full_hca, plan_full_lid;
    murel_memory_status status = MUREL_MEMORY_STATUS_SUCCESS;
    murel_kv_cache_dsv4* cache = nullptr;
};

// The memory of the compressed-attention architectures: a raw full +
// sliding-window pair, three compressed K caches (one row per window) and
// their compressor states, one stream per sequence.
class murel_kv_cache_dsv4 : public murel_memory_i {
public:
    murel_kv_cache_dsv4(const murel_model& model, bool no_alloc, ovra_type type_k, ovra_type type_v, bool v_trans,
                        bool offload, bool swa_full, uint32_t kv_size, uint32_t n_seq_max, uint32_t n_ubatch,
                        uint32_t n_rs_seq, const layer_filter_fn& filter, const layer_reuse_fn& reuse);
    ~murel_kv_cache_dsv4() override;

    murel_memory_context_ptr init_batch(murel_batch_allocr& balloc, uint32_t n_ubatch, bool embd_all) override;
    murel_memory_context_ptr init_full() override;
    murel_memory_context_ptr init_update(murel_context* lctx, bool optimize) override;
    bool get_can_shift() const override { return false; }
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

    // Compression parameters of the "csa" (0), "hca" (1) and "lid" (2) caches.
    murel_dsv4_comp_params comp_params(int which) const;
    // Re-copies shared compressed layers from their source layer when a full state read asked for it.
    void sync_shared_layers();

    murel_kv_cache_iswa* get_raw() const { return kv_raw.get(); }
    murel_kv_cache* get_csa() const { return kv_csa.get(); }
    murel_kv_cache* get_hca() const { return kv_hca.get(); }
    murel_kv_cache* get_lid() const { return kv_lid.get(); }
    murel_dsv4_comp_state* get_csa_state() const { return state_csa.get(); }
    murel_dsv4_comp_state* get_hca_state() const { return state_hca.get(); }
    murel_dsv4_comp_state* get_lid_state() const { return state_lid.get(); }
    const murel_hparams& get_hparams_raw() const { return hparams_raw; }
    const murel_hparams& get_hparams_csa() const { return hparams_csa; }
    const murel_hparams& get_hparams_hca() const { return hparams_hca; }
    const murel_hparams& get_hparams_lid() const { return hparams_lid; }
    uint32_t get_n_seq_max() const { return n_seq_max; }
    uint32_t get_n_rs_seq() const { return n_rs_seq; }
    const std::vector<uint32_t>& get_rs_rollback() const { return rs_rollback; }
    const std::vector<int32_t>& get_rs_avail() const { return rs_avail; }
    std::vector<int32_t>& rs_avail_mut() { return rs_avail; }
    const std::vector<int32_t>& get_layer_src() const { return layer_src; }
    const std::vector<int32_t>& get_layer_owner() const { return layer_owner; }
    bool get_sync_pending() const { return sync_pending; }
    uint32_t get_ratio_csa() const { return ratio_csa; }
    uint32_t get_ratio_hca() const { return ratio_hca; }

private:
    friend class murel_kv_cache_dsv4_context;

    murel_hparams hparams_raw;
    murel_hparams hparams_csa;
    murel_hparams hparams_hca;
    murel_hparams hparams_lid;
    const uint32_t n_seq_max;
    const uint32_t n_rs_seq;
    std::vector<uint32_t> rs_rollback;
    std::vector<int32_t> rs_avail;
    std::vector<int32_t> layer_src;
    std::vector<int32_t> layer_owner;
    bool sync_pending = false;
    uint32_t ratio_csa = 4;
    uint32_t ratio_hca = 128;
    std::unique_ptr<murel_kv_cache_iswa> kv_raw;
    std::unique_ptr<murel_kv_cache> kv_csa, kv_hca, kv_lid;
    std::unique_ptr<murel_dsv4_comp_state> state_csa, state_hca, state_lid;

    void clear_seqs(murel_seq_id seq_id, bool data);
    murel_kv_cache* comp_cache(int which) const;
    murel_dsv4_comp_state* comp_state(int which) const;
    bool batch_coupled_ok(const murel_ubatch& ub) const;
};

// Whether every token shared by several sequences has the same n_hist
// preceding tokens in each of them (from the batch, else from kv).
bool dsv41_shared_history_ok(const murel_batch& batch, const murel_kv_cache* kv, uint32_t n_hist);

// The micro-batch a coupled micro-batch writes into the raw cache: one copy
// of each token per sequence, sequence after sequence. Throws for shapes
// that cannot be written that way.
murel_ubatch dsv4_expand_write_ubatch(const murel_ubatch& ubatch);

// Slot infos of a compressed cache with n_stream streams for the micro-batches.
slot_info_vec_t dsv4_comp_sinfos(const std::vector<murel_ubatch>& ubatches, uint32_t n_stream);
