// Fixed-size state slots for recurrent mixers (state-space, delta-net,
// linear attention, token shift): one slot per sequence, shared after a
// copy until the next micro-batch splits it, and a short rollback of the
// last positions for speculative decoding.
#pragma once

#include "murel-batch.h"
#include "murel-memory.h"
#include "murel-state.h"

#include "ovra-backend.h"

#include <map>
#include <set>
#include <vector>

struct murel_model;
struct murel_hparams;

// One state slot; record i is also the per-sequence record of sequence i
// (only `tail` is used in that role).
struct murel_rs_cell {
    murel_pos pos = -1;     // last position folded into the state; -1 empty
    int32_t src = -1;       // slot to fill this one from before its next use; -1 the zero slot
    int32_t src0 = -1;      // `src` as staged by the last slot search
    int32_t tail = -1;      // as a sequence record: the slot holding the sequence
    uint32_t n_rollback = 0;  // positions that can still be taken back
    uint32_t n_pending = 0;   // replay: tokens of the last micro-batch held in the pending tensors
    uint32_t n_rep = 0;       // replay: pending tokens the current micro-batch folds in first
    std::set<murel_seq_id> seq_id;

    bool has_seq_id(murel_seq_id id) const { return seq_id.find(id) != seq_id.end(); }
    bool is_empty() const { return seq_id.empty(); }
};

class murel_memory_recurrent : public murel_memory_i {
public:
    murel_memory_recurrent(const murel_model& model, bool no_alloc, ovra_type type_r, ovra_type type_s, bool offload,
                           uint32_t mem_size, uint32_t n_seq_max, uint32_t n_rs_seq, bool rs_replay,
                           const layer_filter_fn& filter);
    ~murel_memory_recurrent() override = default;

    murel_memory_context_ptr init_batch(murel_batch_allocr& balloc, uint32_t n_ubatch, bool embd_all) override;
    murel_memory_context_ptr init_full() override;
    murel_memory_context_ptr init_update(murel_context* lctx, bool optimize) override;
    bool get_can_shift() const override { return true; }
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

    // Proves on a copy of the slots that every micro-batch finds its slots.
    bool prepare(const std::vector<murel_ubatch>& ubatches);
    // Places a micro-batch: one slot per sequence set, gathered into
    // [head, head + n_seqs), with the copy sources staged in `src0`.
    bool find_slot(const murel_ubatch& ubatch);
    // Source column of state row i of the current range; consumes a pending rollback offset.
    int32_t s_copy(int i);
    void set_rs_idx(murel_seq_id seq_id, uint32_t idx);

    uint32_t head = 0;
    uint32_t size = 0;
    uint32_t used = 0;
    uint32_t n_rs_seq = 0;
    std::vector<uint32_t> rs_idx;
    bool rs_replay = false;
    uint32_t n = 0;
    int32_t rs_z = -1;
    std::vector<murel_rs_cell> cells;

    std::vector<ovra_tensor*> r_l;
    std::vector<ovra_tensor*> s_l;
    std::vector<ovra_tensor*> ple_r_l;
    std::vector<ovra_tensor*> spk_l;
    std::vector<ovra_tensor*> spv_l;
    std::vector<ovra_tensor*> spgb_l;

    const murel_hparams& hparams;
    const uint32_t n_seq_max;

    uint32_t get_n_layer() const { return uint32_t(r_l.size()); }
    bool has_buffers() const { return bufs.size() != 0; }

private:
    const murel_model& model;
    murel_memory_buffers bufs;

    bool rollback(murel_seq_id seq_id, murel_rs_cell& cell, uint32_t k);

    void state_write_meta(murel_state_writer& io, const std::vector<uint32_t>& slots, murel_seq_id seq_id) const;
    void state_write_data(murel_state_writer& io, const std::vector<std::pair<uint32_t, uint32_t>>& ranges) const;
    bool state_read_meta(murel_state_reader& io, uint32_t cell_count, murel_seq_id dest_seq_id);
    bool state_read_data(murel_state_reader& io, uint32_t cell_count);
    void state_read_discard(murel_seq_id seq_id, uint32_t from, uint32_t count);
};

class murel_memory_recurrent_context : public murel_memory_context_i {
public:
    // status only
    explicit murel_memory_recurrent_context(murel_memory_status status);
    // full
    explicit murel_memory_recurrent_context(murel_memory_recurrent* mem);
    // batch
    murel_memory_recurrent_context(murel_memory_recurrent* mem, std::vector<murel_ubatch> ubatches);

    bool next() override;
    bool apply() override;
    const murel_ubatch& get_ubatch() const override;
    murel_memory_status get_status() const override { return status; }

    uint32_t get_head() const { return is_full ? 0 : mem->head; }
    uint32_t get_n_rs() const { return is_full ? mem->size : mem->n; }
    int32_t get_rs_z() const { return is_full ? 0 : mem->rs_z; }
    uint32_t get_size() const { return mem->size; }
    ovra_tensor* get_r_l(int32_t il) const { return mem->r_l.at(size_t(il)); }
    ovra_tensor* get_s_l(int32_t il) const { return mem->s_l.at(size_t(il)); }
    ovra_tensor* get_ple_r_l(int32_t il) const { return mem->ple_r_l.at(size_t(il)); }
    ovra_tensor* get_spk_l(int32_t il) const { return mem->spk_l.at(size_t(il)); }
    ovra_tensor* get_spv_l(int32_t il) const { return mem->spv_l.at(size_t(il)); }
    ovra_tensor* get_spgb_l(int32_t il) const { return mem->spgb_l.at(size_t(il)); }
    uint32_t get_n_rep(int i) const { return is_full ? 0 : mem->cells.at(mem->head + uint32_t(i)).n_rep; }
    bool has_rs_replay() const { return mem->rs_replay; }
    int32_t s_copy(int i) const { return mem->s_copy(i); }
    // Whether each of the n_seqs sequences reads its state from its own slot
    // head + i and no other slot moves (no snapshot columns, no copies, no
    // clearing among several): then the states may be updated where they lie
    // (with replay, the pending inputs and the column history too).
    bool slots_in_place(uint32_t n_seqs) const;

private:
    murel_memory_status status;
    murel_memory_recurrent* mem = nullptr;
    size_t i_next = 0;
    std::vector<murel_ubatch> ubatches;
    bool is_full = false;
};
