// Batches: the extended batch callers fill entry by entry, the allocator that
// validates and lays it out, and the micro-batches the memories cut from it.
#pragma once

#include "murel.h"

#include <bitset>
#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#define MUREL_MAX_SEQ 256

struct murel_memory_i;
struct murel_vocab;

// One micro-batch; copies share `data`, which owns every array.
struct murel_ubatch {
    bool equal_seqs() const { return b_equal_seqs != 0; }
    bool is_mixed() const { return type != nullptr; }
    // Rows holding token ids: all of them unless the micro-batch is mixed.
    int64_t n_token_entries() const {
        if (!is_mixed()) return n_tokens;
        int64_t n = 0;
        for (uint32_t i = 0; i < n_tokens; ++i) n += type[i] == 0;
        return n;
    }
    int64_t n_token_rows() const { return n_token_entries(); }
    // Number of equal-length single-sequence token runs, 1 without that shape.
    uint32_t n_seq_groups() const;

    uint32_t b_equal_seqs = 0;
    uint32_t n_tokens = 0;      // 0 marks the end of a split loop
    uint32_t n_seq_tokens = 0;  // n_tokens / n_seqs
    uint32_t n_seqs = 0;
    uint32_t n_seqs_unq = 0;
    uint32_t n_pos = 0;         // position components per token

    murel_token* token = nullptr;
    float* embd = nullptr;
    float* embd_state = nullptr;
    int32_t* embd_row = nullptr;
    murel_pos* pos = nullptr;   // component-major: component k of token i at k*n_tokens + i
    int32_t* n_seq_id = nullptr;
    murel_seq_id** seq_id = nullptr;
    murel_seq_id* seq_id_unq = nullptr;
    int32_t* seq_idx = nullptr;  // 256 slots, -1 when absent
    int8_t* output = nullptr;
    int8_t* type = nullptr;      // set only for a micro-batch mixing tokens and embeddings
    int32_t* entry_type = nullptr;
    int32_t* decision_group = nullptr;

    struct data_t {
        std::vector<murel_token> token;
        std::vector<float> embd;
        std::vector<float> embd_state;
        std::vector<int32_t> embd_row;
        std::vector<int32_t> embd_state_row;
        std::vector<murel_pos> pos;
        std::vector<int32_t> n_seq_id;
        std::vector<murel_seq_id*> seq_id;
        std::vector<murel_seq_id> seq_id_unq;
        std::vector<int32_t> seq_idx;
        std::vector<int8_t> output;
        std::vector<int8_t> type;
        std::vector<int32_t> batch_idxs;
        std::vector<int32_t> entry_type;
        std::vector<int32_t> decision_group;
        std::vector<murel_seq_id> seq_id_data;
    };
    std::shared_ptr<data_t> data;
};

// One entry of an extended batch.
struct murel_batch_ext_entry {
    murel_token token = -1;
    bool has_embd = false;
    uint64_t embd_offset = 0;
    bool has_state = false;
    uint64_t state_offset = 0;
    int32_t embd_row = -1;
    int32_t state_row = -1;
    bool output = false;
    int32_t type = 0;
    int32_t decision_group = 0;
    std::vector<murel_seq_id> seq_ids;  // without duplicates, in order of addition
    murel_pos pos[4] = {0, 0, 0, 0};
};

// Limits an extended batch takes from its context.
struct murel_batch_ext_header {
    uint64_t n_batch = 0;
    uint64_t n_embd_inp = 0;
    uint64_t n_embd_inp_ext = 0;
    uint64_t n_embd_state = 0;
    int32_t n_seq_max = 1;
    murel_memory_i* memory = nullptr;
    int32_t n_vocab = 0;
    uint64_t n_pos_per_embd = 1;
};

struct murel_batch_ext {
    murel_batch_ext_header header;
    uint64_t n_embd = 0;  // width of the stored embeddings; 0 until the first is set
    std::vector<murel_batch_ext_entry> entries;
    std::vector<float> embd_data;
    std::vector<float> state_data;
};

// A plain batch converted entry by entry; width 0 means the decoder's input width.
std::unique_ptr<murel_batch_ext> murel_batch_ext_from_batch_impl(const murel_batch_ext_header& header,
                                                                 const murel_batch& batch, uint64_t width);

// Validates a batch and lays it out as per-token arrays; the memories split it
// into micro-batches.
class murel_batch_allocr {
public:
    murel_batch_allocr(uint32_t n_pos_per_embd, bool allow_mixed);

    // False after logging why the batch cannot be decoded.
    bool init(const murel_batch_ext& batch, const murel_vocab* vocab, bool output_all);
    void clear();

    uint32_t get_n_tokens() const { return static_cast<uint32_t>(batch.n_tokens); }
    uint32_t get_n_outputs() const { return n_outputs; }
    uint32_t get_n_used() const { return n_used; }
    std::vector<int32_t>& get_out_ids() { return out_ids; }
    const murel_batch& get_batch() const { return batch; }

    murel_pos seq_pos_min(murel_seq_id s) const;
    murel_pos seq_pos_max(murel_seq_id s) const;

    void split_reset();
    murel_ubatch split_simple(uint32_t n_ubatch);
    murel_ubatch split_seq(uint32_t n_ubatch);
    murel_ubatch split_equal(uint32_t n_ubatch, bool sequential, uint32_t n_keep_tail = 0);
    // A placeholder micro-batch of the given shape, for graph reservation and state restore.
    murel_ubatch ubatch_reserve(uint32_t n_seq_tokens, uint32_t n_seqs);

    void ubatch_print(const murel_ubatch& ubatch, int debug_level) const;

    bool has_embd_row() const { return !embd_row.empty(); }
    bool has_embd_state_row() const { return !embd_state_row.empty(); }
    uint32_t get_n_embd() const { return n_embd; }

private:
    using seq_set_t = std::bitset<MUREL_MAX_SEQ>;

    murel_ubatch ubatch_add(const std::vector<int32_t>& idxs, uint32_t n_seqs, bool equal_seqs);

    murel_batch batch{};
    const murel_vocab* vocab = nullptr;
    const uint32_t n_pos_per_embd;
    const bool allow_mixed;
    uint32_t n_embd = 0;
    uint32_t n_embd_state = 0;
    uint32_t n_seq_max = 0;
    uint32_t n_outputs = 0;

    std::vector<murel_token> token;
    std::vector<float> embd;
    std::vector<int8_t> type;
    std::vector<float> embd_state;
    std::vector<int32_t> embd_row;
    std::vector<int32_t> embd_state_row;
    std::vector<murel_seq_id> seq_id_data;
    std::vector<murel_pos> pos;
    std::vector<int32_t> n_seq_id;
    std::vector<murel_seq_id*> seq_id;
    std::vector<murel_seq_id> seq_id_unq;
    std::vector<int32_t> seq_idx;
    std::vector<int8_t> output;
    std::vector<int32_t> entry_type;
    std::vector<int32_t> decision_group;

    bool has_cpl = false;
    std::vector<std::set<murel_pos>> seq_pos;
    std::vector<std::vector<bool>> seq_cpl;
    std::vector<seq_set_t> seq_set;
    std::unordered_map<seq_set_t, std::vector<int32_t>> seq_set_map;

    std::vector<int32_t> out_ids;
    uint32_t n_used = 0;
    std::vector<bool> used;

    int debug = 0;
};
