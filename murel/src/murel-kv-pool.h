// Pools of consecutive indexer cells per sequence: which cells form which
// pool, which pools a micro-batch makes new (their pooled key must be
// computed), and the host inputs of the pooled indexer graph.
#pragma once

#include "murel-batch.h"
#include "murel-kv-cache.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

// The pools of one sequence in the indexer cache.
struct murel_kpool_seq {
    int32_t first_pos = 0;  // alignment origin: smallest position at the last full rebuild (0 when empty)
    int32_t stream = 0;     // indexer cache stream of the sequence
    std::vector<std::pair<int32_t, uint32_t>> cells;  // (pos, cell), ascending by position, then cell
    std::vector<uint32_t> pools;  // per pool, index into `cells` of its first entry; kpool entries each
    size_t scan_from = 0;         // index into `cells` where the pool scan resumes

    void reset() {
        first_pos = 0;
        stream = 0;
        cells.clear();
        pools.clear();
        scan_from = 0;
    }
};

struct murel_kpool_layout {
    std::array<murel_kpool_seq, MUREL_MAX_SEQ> seqs;  // one record per sequence id
    int32_t n_pool_total = 0;                         // pools over all sequences
};

// Which pools the current micro-batch makes new.
struct murel_kpool_state {
    std::vector<int32_t> is_new;    // per layout pool in sequence order; == gen when new
    std::vector<int32_t> cell_gen;  // per indexer cell (stream * size + cell): last gen that marked its pool
    int32_t gen = 0;
    int32_t n_pool_real = 0;  // pools in the layout
    int32_t n_pool_ub = 0;    // pools of the micro-batch's sequences
    int32_t n_new = 0;        // pools marked new
    int32_t n_new_g = 1;      // new-pool slots the graph provides
};

// What the pool bookkeeping needs of the model and the indexer cache.
struct murel_kpool_params {
    uint32_t kpool = 0;
    bool select_tail = true;  // pools are runs of kpool cells by rank, not aligned position blocks
    uint32_t n_seq_max = 1;   // sequences of the indexer cache
};

// The smallest multiple of 64 above n: always one spare pool slot.
uint32_t murel_kpool_pad(uint32_t n);

// Brings the layout up to date with the indexer cache; `dirty` holds per
// sequence the lowest position from which the layout is stale (INT32_MAX: none).
void murel_kpool_layout_rebuild(murel_kpool_layout& lay, const murel_kv_cache& kv, const murel_kpool_params& kp,
                                const int32_t* dirty);

// Computes which pools micro-batch `ubatch` makes new. On the first
// micro-batch of a batch, pools at or after the `dirty` snapshot are new as
// well. `sinfo` (the cells chosen for the micro-batch) is needed with select-tail.
void murel_kpool_state_compute(murel_kpool_state& st, const murel_kpool_layout& lay, const murel_kv_cache& kv,
                               const murel_kpool_params& kp, const int32_t* dirty, bool first_ubatch,
                               const murel_ubatch& ubatch, const slot_info* sinfo);

// The host tensors of the pooled indexer graph; sel_mask and new_pool_pos may be null.
struct murel_kpool_inputs {
    ovra_tensor* pool_cells = nullptr;     // I32 [n_pool]
    ovra_tensor* pool_idxs = nullptr;      // I32 [kpool, n_pool]
    ovra_tensor* pool_mask = nullptr;      // F16 or F32 [n_pool, n_tokens]
    ovra_tensor* tail_idxs = nullptr;      // I32 [kpool - 1, n_tokens]
    ovra_tensor* sel_mask = nullptr;       // F32 [n_sel, 1, 1, n_tokens]
    ovra_tensor* new_pool_idxs = nullptr;  // I32 [kpool * n_new_g]
    ovra_tensor* new_pool_rep = nullptr;   // I64 [n_new_g]
    ovra_tensor* new_pool_pos = nullptr;   // I32 [4 * n_new_g]
};

// Fills the inputs for `ubatch` from the layout and the state computed for
// it; n_kv (the visible cell count) stands for "no cell".
void murel_kpool_set_input(const murel_kpool_inputs& in, const murel_kpool_state& st,
                           const murel_kpool_layout& lay, const murel_kv_cache& kv, const murel_kpool_params& kp,
                           const murel_ubatch& ubatch, const slot_info* sinfo, uint32_t n_kv);
