// Builder of the inference library's extended batches: entries of tokens,
// embedding rows, row references and state rows, handed to the context in
// contiguous ranges.
#pragma once

#include "murel.h"

#include <cstdint>
#include <vector>

// A borrowed block of float rows; the floats must stay valid until the entry
// has been handed over by get_sub_batch, which copies them.
struct murel_embd_rows {
    const float* data = nullptr;  // null: no rows
    uint64_t rows = 0;
    uint64_t width = 0;  // floats per row
};

struct common_batch_entry {
    murel_token token = -1;       // -1: an embedding entry
    murel_pos pos[4] = {0, 0, 0, 0};
    murel_seq_id seq_id = 0;
    bool output = false;
    murel_embd_rows embd;         // embedding rows, or none
    murel_embd_rows state;        // state rows, or none
    std::vector<murel_seq_id> seq_ids;  // further sequences
    int32_t type = 0;
    int32_t decision_group = 0;
    int32_t embd_row = -1;        // row of the context's captured layer inputs, -1: none
    int32_t state_row = -1;       // row of the context's next-token hidden states, -1: none
};

class common_batch {
public:
    // A builder without a context is only a placeholder until one made with a context is moved into it.
    common_batch() = default;
    // Throws std::bad_alloc when the extended batch cannot be allocated.
    explicit common_batch(const murel_context* ctx);
    ~common_batch();
    common_batch(common_batch&& other) noexcept;
    common_batch& operator=(common_batch&& other) noexcept;
    common_batch(const common_batch&) = delete;
    common_batch& operator=(const common_batch&) = delete;

    // The add operations return the new entry's index; the extended batch checks the values.
    int32_t add_token(murel_token token, murel_pos pos, murel_seq_id seq_id, bool output);
    int32_t add_embd(murel_embd_rows embd, const murel_pos* pos, murel_seq_id seq_id, bool output);
    int32_t add_embd_row(int32_t row, const murel_pos* pos, murel_seq_id seq_id, bool output);
    bool set_embd(int32_t i, murel_embd_rows embd);
    bool set_state(int32_t i, murel_embd_rows state);
    bool set_state_row(int32_t i, int32_t row);
    // Gives every entry without state rows one zero row of the model's output
    // width, held in `storage`, which must outlive the next get_sub_batch.
    void set_state_all_default(const murel_model* model, std::vector<float>& storage);
    void clear() { entries.clear(); }
    size_t size() const { return entries.size(); }
    const common_batch_entry& operator[](size_t i) const { return entries[i]; }

    // The builder's own extended batch filled from entries [off, off + n);
    // valid until the next call. A refusal of the extended batch ends the process.
    murel_batch_ext* get_sub_batch(int32_t off, int32_t n);

private:
    bool valid(int32_t i) const { return i >= 0 && size_t(i) < entries.size(); }

    std::vector<common_batch_entry> entries;
    murel_batch_ext* batch = nullptr;
    int32_t n_pos = 1;  // 4 for multi-section RoPE
};

// Tokens at the positions after sequence 0's last one, only the last with output.
common_batch common_batch_from_tokens(const murel_context* ctx, const std::vector<murel_token>& tokens);
