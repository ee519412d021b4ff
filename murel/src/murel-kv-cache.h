// The attention KV cache: per layer a K and a V tensor with one row per cell
// and one slice per stream, the cell bookkeeping of every stream, and the
// memory contexts through which batches are placed and updates applied.
#pragma once

#include "murel-batch.h"
#include "murel-graph.h"
#include "murel-kv-cells.h"
#include "murel-memory.h"
#include "murel-state.h"

#include "ovra-backend.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// Forward declarations are enough because this header uses the three types only through references
// and pointers. Code that reaches into their members must include the full definitions itself.
struct murel_model;
struct murel_hparams;
struct murel_cparams;

// Where one micro-batch goes: per token group the stream and the cells.
struct slot_info {
    // Both bounds default to 0, which is also a valid stream number, so test empty() and not these
    // fields to learn whether a slot has been filled in.
    uint32_t s0 = 0;  // first stream used
    uint32_t s1 = 0;  // last stream used
    std::vector<uint32_t> strm;               // stream of each token group
    // Runs parallel to strm: idxs[i] holds the cells for the tokens of group i, which live in
    // stream strm[i]. Entries must be added to both vectors together, since size() asserts equal
    // lengths.
    std::vector<std::vector<uint32_t>> idxs;  // cells of each token group

    // Tokens per group, read from the first group only, so it speaks for the others only while
    // every group has the same number of cells. With strm {0, 2} and idxs {{4, 5, 6}, {0, 1, 2}},
    // size() is 3 and n_stream() is 2, for 6 cells in total. An empty slot trips the assertion, so
    // check empty() first.
    uint32_t size() const {
        OVRA_ASSERT(idxs.size() == strm.size());
        OVRA_ASSERT(!idxs.empty());
        return uint32_t(idxs[0].size());
    }
    // Counts token groups, not the span from s0 to s1: streams 0 and 2 alone give 2, although s1 -
    // s0 + 1 would be 3.
    uint32_t n_stream() const { return uint32_t(strm.size()); }
    bool empty() const { return idxs.empty(); }
    void clear() {
        s0 = s1 = 0;
        strm.clear();
        idxs.clear();
    }
};

using slot_info_vec_t = std::vector<slot_info>;

// Whether a cell at p0 lies outside the attention window of a token at p1.
bool murel_kv_is_masked_swa(uint32_t n_swa, int32_t swa_type, murel_pos p0, murel_pos p1);

// The normalised Sylvester-Hadamard matrix of size n (row-major) written into
// an n x n tensor whose data the caller provides.
void murel_kv_fill_rotation(ovra_tensor* t);

// Holds plain pointers and has no destructor, so copying an entry copies the pointers and
// destroying one frees no tensor.
struct murel_kv_cache_layer {
    // This is the model's own numbering, not the position of the entry in the cache's layers
    // vector. The cache translates between the two through map_layer_ids.
    uint32_t il = 0;  // model layer index
    ovra_tensor* k = nullptr;
    ovra_tensor* v = nullptr;  // null in a K-only cache
    ovra_tensor* k_scale = nullptr;
    ovra_tensor* v_scale = nullptr;
    std::vector<ovra_tensor*> k_stream;  // 2-D view per stream
    std::vector<ovra_tensor*> v_stream;
    ovra_tensor* k_rot = nullptr;
    ovra_tensor* v_rot = nullptr;
};

// What a K-shift update needs of the inference context it runs in.
struct murel_kv_update_env {
    // The pointers here are borrowed: whatever they refer to must stay alive until the update has
    // run.
    ovra_backend_sched_t sched = nullptr;
    llm_graph_result* res = nullptr;  // the reservation result; the shift graph is built into it
    const murel_cparams* cparams = nullptr;
    // Starts out empty, as does synchronize. Calling an empty std::function throws
    // std::bad_function_call, so both need a target before they are called.
    std::function<bool(ovra_cgraph*)> compute;  // true on success
    std::function<void()> synchronize;
};

// The context is defined before the cache because the cache takes its stream_copy_info type from
// inside it. The context itself needs only a pointer to the cache, so this declaration breaks the
// cycle.
class murel_kv_cache;

// One class serves four uses, and which members carry meaning depends on the constructor. Members
// a constructor leaves alone keep their defaults: a null kv, empty vectors and zero counts.
class murel_kv_cache_context : public murel_memory_context_i {
public:
    struct stream_copy_info {
        std::vector<uint32_t> ssrc;
        std::vector<uint32_t> sdst;
        // Looks at ssrc only, so an entry pushed to sdst without a partner in ssrc would go
        // unnoticed. Fill both lists in step.
        bool empty() const { return ssrc.empty(); }
    };

    // status-only
    explicit murel_kv_cache_context(murel_memory_status status);
    // full
    explicit murel_kv_cache_context(murel_kv_cache* kv);
    // update
    murel_kv_cache_context(murel_kv_cache* kv, murel_context* lctx, bool do_shift, stream_copy_info sc_info);
    // batch
    murel_kv_cache_context(murel_kv_cache* kv, slot_info_vec_t sinfos, std::vector<murel_ubatch> ubatches);

    bool next() override;
    bool apply() override;
    const murel_ubatch& get_ubatch() const override;
    murel_memory_status get_status() const override { return status; }

    // The inference context attaches what the update graph needs before apply.
    void set_update_env(const murel_kv_update_env& env) override;

    // Returns the stored member without asking the cache, whose own get_n_kv works from a slot. It
    // reads 0 until a value has been set.
    uint32_t get_n_kv() const { return n_kv; }
    uint32_t get_n_kv_rows() const { return n_kv_rows; }
    // Follows i_cur, so the answer changes as the context moves between micro-batches. The at()
    // call throws std::out_of_range when there is no slot at that index, as in a context that was
    // given no slots.
    const slot_info& get_sinfo() const { return sinfos.at(i_cur); }
    murel_kv_cache* get_kv() const { return kv; }
    bool get_do_shift() const { return do_shift; }
    murel_context* get_lctx() const { return lctx; }
    const stream_copy_info& get_sc_info() const { return sc_info; }
    size_t n_ubatches() const { return ubatches.size(); }

    // The cache's methods of the same name also need n_kv or a slot. Callers here pass neither, as
    // the context keeps both as its own state, so make sure it stands on the intended micro-batch
    // before building a graph.
    ovra_tensor* get_k(ovra_context* ctx, int32_t il) const;
    ovra_tensor* get_v(ovra_context* ctx, int32_t il) const;
    ovra_tensor* cpy_k(ovra_context* ctx, ovra_tensor* k_cur, ovra_tensor* k_idxs, int32_t il) const;
    ovra_tensor* cpy_v(ovra_context* ctx, ovra_tensor* v_cur, ovra_tensor* v_idxs, int32_t il) const;
    ovra_tensor* build_input_k_idxs(ovra_context* ctx, const murel_ubatch& ubatch) const;
    ovra_tensor* build_input_v_idxs(ovra_context* ctx, const murel_ubatch& ubatch) const;
    ovra_tensor* get_k_scale(int32_t il) const;
    ovra_tensor* get_v_scale(int32_t il) const;
    std::vector<ovra_tensor*> get_k_rot() const;
    std::vector<ovra_tensor*> get_v_rot() const;

    void set_input_k_idxs(ovra_tensor* dst, const murel_ubatch* ubatch) const;
    void set_input_v_idxs(ovra_tensor* dst, const murel_ubatch* ubatch) const;
    void set_input_kq_mask(const murel_kv_attn_mask& mask, const murel_ubatch* ubatch, bool causal_attn) const;
    void set_input_pos_bucket(ovra_tensor* dst, const murel_ubatch* ubatch) const;
    void set_input_rel_pos(ovra_tensor* dst, const murel_ubatch* ubatch, int32_t limit) const;
    void set_input_pool_masks(ovra_tensor* pool_idxs, ovra_tensor* pool_pos, ovra_tensor* pool_mask,
                              ovra_tensor* tail_idxs, const murel_ubatch* ubatch, uint32_t kpool) const;
    void get_token_history(const murel_ubatch& ubatch, uint32_t n, std::vector<int32_t>& out) const;

private:
    // Has no default value, unlike the plain members below it, so each constructor must set it
    // before get_status() is called.
    murel_memory_status status;
    // Not owned. The cache must outlive every context that points to it, and the same holds for
    // lctx.
    murel_kv_cache* kv = nullptr;
    murel_context* lctx = nullptr;
    bool do_shift = false;
    stream_copy_info sc_info;
    // Position of the current micro-batch. get_sinfo() uses it to index sinfos while n_ubatches()
    // reports the length of ubatches, so the two vectors must match in length and order.
    size_t i_cur = 0;
    slot_info_vec_t sinfos;
    std::vector<murel_ubatch> ubatches;
    uint32_t n_kv = 0;
    uint32_t n_kv_rows = 0;
    // Null until an environment is attached, which tells "none attached" apart from one with empty
    // fields. The unique_ptr also makes the context non-copyable.
    std::unique_ptr<murel_kv_update_env> env;
};

class murel_kv_cache : public murel_memory_i {
public:
    using stream_copy_info = murel_kv_cache_context::stream_copy_info;

    // Several neighbouring parameters share a type: v_trans, offload and unified are all bool, and
    // kv_size, n_seq_max and n_swa are all uint32_t. Swapping two of them compiles without
    // complaint, so check the order at each call.
    murel_kv_cache(const murel_model& model, bool no_alloc, const murel_hparams& hparams, ovra_type type_k,
                   ovra_type type_v, bool v_trans, bool offload, bool unified, uint32_t kv_size, uint32_t n_seq_max,
                   uint32_t n_swa, int32_t swa_type, murel_kv_cache* share_src, const layer_filter_fn& filter,
                   const layer_reuse_fn& reuse, const layer_share_fn& share, const std::string& name_prefix,
                   bool indexer_rope);
    ~murel_kv_cache() override;

    // memory interface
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
    // Default arguments are picked by the static type at the call, not by the override that runs.
    // Keep these in line with the interface's declaration, or calls through a base pointer will
    // behave differently.
    void state_write(murel_state_writer& io, murel_seq_id seq_id = -1, murel_state_seq_flags flags = 0) const override;
    void state_read(murel_state_reader& io, murel_seq_id seq_id = -1, murel_state_seq_flags flags = 0) override;

    // placement
    slot_info_vec_t prepare(const std::vector<murel_ubatch>& ubatches);
    // Being const, it cannot move v_heads and hands the chosen cells back by value. Recording them
    // is left to apply_ubatch, which takes such a slot and is not const.
    slot_info find_slot(const murel_ubatch& ubatch, bool cont) const;
    void apply_ubatch(const slot_info& sinfo, const murel_ubatch& ubatch);
    uint32_t get_n_kv(const slot_info& sinfo) const;
    uint32_t get_n_kv_rows(const murel_ubatch& ubatch) const;
    std::vector<murel_kv_seq_group> seq_groups(const murel_ubatch& ubatch, uint32_t g) const;
    void get_token_history(const murel_ubatch& ubatch, uint32_t n, std::vector<int32_t>& out) const;

    uint32_t get_n_stream() const { return n_stream; }
    uint32_t get_size() const;
    bool get_v_trans() const { return v_trans; }
    uint32_t get_n_swa() const { return n_swa; }
    int32_t get_swa_type() const { return swa_type; }
    uint32_t get_n_rot_k() const { return n_rot_k; }
    uint32_t get_n_rot_v() const { return n_rot_v; }
    int32_t get_n_embd_head_k_all() const { return n_embd_head_k_all; }
    int32_t get_n_embd_head_v_all() const { return n_embd_head_v_all; }
    bool has_rot_host(int32_t n) const { return rot_host.count(n) != 0; }
    const murel_kv_cache* get_share_src() const { return share_src; }
    const std::vector<murel_kv_cache_layer>& get_layers() const { return layers; }
    const std::unordered_map<int32_t, int32_t>& get_map_layer_ids() const { return map_layer_ids; }
    const std::vector<uint32_t>& get_seq_to_stream() const { return seq_to_stream; }
    const murel_kv_cells& get_seq_cells(murel_seq_id seq_id) const;
    uint32_t get_seq_stream(murel_seq_id seq_id) const;
    // Dereferences v_cells directly, so the pointer must be set. A stream number outside the
    // vector throws std::out_of_range.
    const murel_kv_cells& get_stream_cells(uint32_t s) const { return (*v_cells).at(s); }
    uint32_t get_head(uint32_t s) const { return v_heads.at(s); }
    // A reference to the live list. Code that needs the copies to survive later changes to the
    // cache must take its own copy, as the update context does by receiving its list by value.
    const stream_copy_info& get_pending_sc_info() const { return sc_info; }
    const murel_memory_buffers& get_kv_bufs() const { return kv_bufs; }
    const murel_memory_buffers& get_rot_bufs() const { return rot_bufs; }

    // views and writes
    ovra_tensor* get_k(ovra_context* ctx, int32_t il, uint32_t n_kv, const slot_info& sinfo) const;
    ovra_tensor* get_v(ovra_context* ctx, int32_t il, uint32_t n_kv, const slot_info& sinfo) const;
    ovra_tensor* cpy_k(ovra_context* ctx, ovra_tensor* k_cur, ovra_tensor* k_idxs, int32_t il,
                       const slot_info& sinfo) const;
    ovra_tensor* cpy_v(ovra_context* ctx, ovra_tensor* v_cur, ovra_tensor* v_idxs, int32_t il,
                       const slot_info& sinfo) const;
    ovra_tensor* build_input_k_idxs(ovra_context* ctx, const murel_ubatch& ubatch) const;
    ovra_tensor* build_input_v_idxs(ovra_context* ctx, const murel_ubatch& ubatch) const;
    ovra_tensor* get_k_scale(int32_t il) const;
    ovra_tensor* get_v_scale(int32_t il) const;
    std::vector<ovra_tensor*> get_k_rot() const;
    std::vector<ovra_tensor*> get_v_rot() const;
    ovra_tensor* get_layer_k(int32_t il) const;
    std::vector<uint32_t> get_layer_ids() const;

    // graph inputs
    void set_input_k_idxs(ovra_tensor* dst, const murel_ubatch* ubatch, const slot_info& sinfo) const;
    void set_input_v_idxs(ovra_tensor* dst, const murel_ubatch* ubatch, const slot_info& sinfo) const;
    void set_input_k_shift(ovra_tensor* dst) const;
    void set_input_kq_mask(const murel_kv_attn_mask& mask, const murel_ubatch* ubatch, bool causal_attn) const;
    void set_input_rel_pos(ovra_tensor* dst, const murel_ubatch* ubatch, int32_t limit) const;
    void set_input_pos_bucket(ovra_tensor* dst, const murel_ubatch* ubatch) const;
    void set_input_pool_masks(ovra_tensor* pool_idxs, ovra_tensor* pool_pos, ovra_tensor* pool_mask,
                              ovra_tensor* tail_idxs, const murel_ubatch* ubatch, uint32_t kpool,
                              const slot_info& sinfo, uint32_t n_kv) const;

    // shift and update
    bool update(const murel_kv_update_env& env, bool do_shift, const stream_copy_info& sc_info);
    ovra_cgraph* build_graph_shift(llm_graph_result* res, const murel_cparams& cparams) const;
    ovra_tensor* build_rope_shift(const murel_cparams& cparams, ovra_context* ctx, ovra_tensor* k,
                                  ovra_tensor* k_shift, ovra_tensor* k_rot, int32_t il) const;

    // state
    void state_read_mirrored(murel_state_reader& io, murel_seq_id seq_id, murel_state_seq_flags flags,
                             slot_info_vec_t* out, const slot_info_vec_t* mirror);
    void discard_restored(murel_seq_id seq_id, uint32_t strm, const slot_info& sinfo);
    void discard_seq(murel_seq_id seq_id);

private:
    // The model and hparams are held by reference, not copied, so both must outlive the cache.
    const murel_model& model;
    const murel_hparams& hparams;
    const bool v_trans;
    const uint32_t n_seq_max;
    // Members are initialised in the order declared here, whatever order the constructor's list
    // uses. An initialiser for this field may read n_seq_max above it but not v_heads or v_cells
    // below.
    const uint32_t n_stream;
    const uint32_t n_swa;
    const bool indexer_rope;
    uint32_t n_rot_k = 0;
    uint32_t n_rot_v = 0;
    int32_t n_embd_head_k_all = 0;
    int32_t n_embd_head_v_all = 0;
    // Growing the map does not move its elements, so a pointer into the data of one entry stays
    // valid when entries for other sizes are added, as long as that vector itself is not resized.
    std::unordered_map<int32_t, std::vector<float>> rot_host;
    murel_memory_buffers rot_bufs;
    int debug = 0;
    const int32_t swa_type;
    murel_memory_buffers kv_bufs;
    // Indexed by stream, like v_cells, so the two need an entry for the same streams.
    std::vector<uint32_t> v_heads;
    murel_kv_cache* share_src = nullptr;
    // Shared ownership lets several caches use one set of cells, and a change made through one is
    // then seen by all of them. The const on a method does not reach through the pointer, so the
    // compiler will not stop a const method from altering cells.
    std::shared_ptr<std::vector<murel_kv_cells>> v_cells;
    std::vector<uint32_t> seq_to_stream;
    stream_copy_info sc_info;
    std::vector<murel_kv_cache_layer> layers;
    // Maps a model layer index to a position in layers. Removing or reordering entries in layers
    // would leave these positions wrong.
    std::unordered_map<int32_t, int32_t> map_layer_ids;

    // With the map {0: 0, 2: 1}, layer_of(2) yields layers[1], while layer_of(1) throws
    // std::out_of_range. A negative stored position would become a huge size_t and be rejected by
    // the second at().
    const murel_kv_cache_layer& layer_of(int32_t il) const { return layers.at(size_t(map_layer_ids.at(il))); }
    void head_back(uint32_t stream, uint32_t f);
    void init_rotation(const std::string& prefix);
    bool ext_in_state() const;

    void state_write_meta(murel_state_writer& io, const std::vector<std::pair<uint32_t, uint32_t>>& ranges,
                          murel_seq_id seq_id, uint32_t stream) const;
    // Receives no sequence id, so the choice of cells rests wholly on ranges. Pass the same ranges
    // and stream as to state_write_meta, or the data will not match the metadata.
    void state_write_data(murel_state_writer& io, const std::vector<std::pair<uint32_t, uint32_t>>& ranges,
                          uint32_t stream) const;
    // Takes sinfo by mutable reference, so it can fill in the destination cells. state_read_data
    // takes the slot as const and needs it complete, so the metadata has to be read first.
    bool state_read_meta(murel_state_reader& io, uint32_t strm, uint32_t cell_count, slot_info& sinfo,
                         murel_seq_id dest_seq_id, const slot_info* mirror);
    bool state_read_data(murel_state_reader& io, uint32_t strm, uint32_t cell_count, const slot_info& sinfo);
};
