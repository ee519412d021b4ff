// The compressed-history KV memory: per micro-batch plans that tell the graph
// which compressor ring rows to restore, snapshot, read and persist, and
// which compressed-cache rows the completed windows go to.
#pragma once

#include "murel-batch.h"

#include <cstdint>
#include <vector>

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
