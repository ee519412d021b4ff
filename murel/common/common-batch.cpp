// The extended batch builder.
#include "common-batch.h"

#include <new>
#include <stdexcept>
#include <utility>

// Collects entries in a plain vector and turns contiguous ranges of them into the library's
// extended batch on demand. The add operations append an entry and return its index, which the
// setters then take to attach embeddings or state rows. Nothing reaches the library's batch until
// get_sub_batch clears it and replays the chosen range, so a long list can be handed over in
// pieces. That one library batch is allocated by the constructor, travels with the builder when it
// is moved and is freed by the destructor.
common_batch::common_batch(const murel_context* ctx) : batch(murel_batch_ext_init(ctx)) {
    // Refused here rather than kept: a builder without its batch would end
    // the process at its first get_sub_batch.
    if (batch == nullptr) {
        if (ctx == nullptr) throw std::invalid_argument("common_batch: no inference context");
        throw std::bad_alloc();  // with a context, only its allocation fails
    }
    // The model's rope type fixes how many position values an embedding entry takes from its
    // caller: four for the two multi-section types, one otherwise.
    const int32_t rope = murel_model_rope_type(murel_get_model(ctx));
    n_pos = (rope == MUREL_ROPE_TYPE_MROPE || rope == MUREL_ROPE_TYPE_IMROPE) ? 4 : 1;
}

common_batch::~common_batch() { murel_batch_ext_free(batch); }

common_batch::common_batch(common_batch&& other) noexcept
    : entries(std::move(other.entries)), batch(other.batch), n_pos(other.n_pos) {
    // The source must give up the pointer, or both destructors would free the same batch. A
    // moved-from builder then stops at the first assertion of get_sub_batch.
    other.batch = nullptr;
}

common_batch& common_batch::operator=(common_batch&& other) noexcept {
    // Without this test a self-move would free the very batch the builder goes on using.
    if (this != &other) {
        entries = std::move(other.entries);
        murel_batch_ext_free(batch);
        batch = other.batch;
        other.batch = nullptr;
        n_pos = other.n_pos;
    }
    return *this;
}

int32_t common_batch::add_token(murel_token token, murel_pos pos, murel_seq_id seq_id, bool output) {
    common_batch_entry e;
    e.token = token;
    // A token has a single position; the other three stay at zero, even when n_pos is 4.
    e.pos[0] = pos;
    e.seq_id = seq_id;
    e.output = output;
    entries.push_back(std::move(e));
    return int32_t(entries.size()) - 1;
}

int32_t common_batch::add_embd(murel_embd_rows embd, const murel_pos* pos, murel_seq_id seq_id, bool output) {
    common_batch_entry e;
    // A null pos leaves the positions at zero. Otherwise the caller must supply n_pos values, so
    // four for a multi-section model.
    for (int32_t k = 0; k < n_pos && pos; k++) e.pos[k] = pos[k];
    e.seq_id = seq_id;
    e.output = output;
    e.embd = embd;
    entries.push_back(std::move(e));
    return int32_t(entries.size()) - 1;
}

int32_t common_batch::add_embd_row(int32_t row, const murel_pos* pos, murel_seq_id seq_id, bool output) {
    common_batch_entry e;
    for (int32_t k = 0; k < n_pos && pos; k++) e.pos[k] = pos[k];
    e.seq_id = seq_id;
    e.output = output;
    // Just the row number is kept and embd.data stays null; get_sub_batch tells the two kinds of
    // embedding entry apart by embd_row being negative or not.
    e.embd_row = row;
    entries.push_back(std::move(e));
    return int32_t(entries.size()) - 1;
}

bool common_batch::set_embd(int32_t i, murel_embd_rows embd) {
    // Rows are attached once: an entry that already has embedding data is refused and keeps what
    // it has.
    if (!valid(i) || entries[size_t(i)].embd.data != nullptr) return false;
    entries[size_t(i)].embd = embd;
    return true;
}

bool common_batch::set_state(int32_t i, murel_embd_rows state) {
    if (!valid(i) || entries[size_t(i)].state.data != nullptr) return false;
    entries[size_t(i)].state = state;
    return true;
}

bool common_batch::set_state_row(int32_t i, int32_t row) {
    if (!valid(i) || row < 0) return false;
    common_batch_entry& e = entries[size_t(i)];
    if (e.state.data != nullptr || e.state_row >= 0) return false;
    e.state_row = row;
    return true;
}

void common_batch::set_state_all_default(const murel_model* model, std::vector<float>& storage) {
    // A negative width is raised to zero before the conversion to size_t, which would turn it into
    // a huge size.
    storage.assign(size_t(std::max(murel_model_n_embd_out(model), 0)), 0.0f);
    for (common_batch_entry& e : entries) {
        // These entries share the single row and hold a bare pointer to it, so resizing storage
        // before the hand-over would leave them dangling.
        if (e.state.data == nullptr) e.state = {storage.data(), 1, storage.size()};
    }
}

murel_batch_ext* common_batch::get_sub_batch(int32_t off, int32_t n) {
    static const char* const fn = "get_sub_batch";
    OVRA_ASSERT(batch != nullptr && "common_batch was not initialized with a context");
    // The sum is formed in size_t so that a large off and n cannot overflow int32_t and slip past
    // the check.
    OVRA_ASSERT(off >= 0 && n >= 0 && size_t(off) + size_t(n) <= size());
    // Starting from an empty batch makes its indices count from zero, which the assertion on idx
    // further down relies on. With off 4 and n 3, entries 4, 5 and 6 must come back as 0, 1 and 2.
    murel_batch_ext_clear(batch);
    for (int32_t i = off; i < off + n; i++) {
        const common_batch_entry& e = entries[size_t(i)];
        int32_t idx;
        if (e.token == -1) {
            if (e.embd_row < 0) {
                idx = murel_batch_ext_add_embd(batch, e.seq_id, e.embd.data, size_t(e.embd.rows),
                                               size_t(e.embd.width));
                if (idx < 0) OVRA_ABORT("%s: failed to add embedding at index %d (error %d, n = %d)\n", fn, i, idx, n);
            } else {
                idx = murel_batch_ext_add_embd_row(batch, e.seq_id, e.embd_row);
                if (idx < 0) {
                    OVRA_ABORT("%s: failed to add embd row %d at index %d (error %d, n = %d)\n", fn, e.embd_row, i, idx,
                               n);
                }
            }
            murel_batch_ext_set_pos(batch, idx, e.pos);
        } else {
            idx = murel_batch_ext_add_token(batch, e.seq_id, e.token);
            if (idx < 0) OVRA_ABORT("%s: failed to add token %d at index %d (error %d, n = %d)\n", fn, e.token, i, idx, n);
            murel_batch_ext_set_pos(batch, idx, e.pos);
            // A token entry may carry embedding rows besides its token; they are added to the same
            // index.
            if (e.embd.data != nullptr &&
                !murel_batch_ext_set_embd(batch, idx, e.embd.data, size_t(e.embd.rows), size_t(e.embd.width))) {
                OVRA_ABORT("%s: failed to set the embedding of token %d at index %d\n", fn, e.token, i);
            }
        }
        OVRA_ASSERT(idx == i - off);
        for (murel_seq_id s : e.seq_ids) {
            if (!murel_batch_ext_add_seq(batch, idx, s)) OVRA_ABORT("%s: failed to add seq %d to the entry at index %d\n", fn, s, i);
        }
        if (e.output) murel_batch_ext_set_output(batch, idx, true);
        if (e.state.data != nullptr) {
            murel_batch_ext_set_embd_state(batch, idx, e.state.data, size_t(e.state.rows), size_t(e.state.width));
        }
        if (e.state_row >= 0 && !murel_batch_ext_set_state_row(batch, idx, e.state_row)) {
            OVRA_ABORT("%s: failed to set the state row of the entry at index %d\n", fn, i);
        }
        if (e.type != 0) murel_batch_ext_set_type(batch, idx, e.type);
        if (e.decision_group != 0 && !murel_batch_ext_set_decision_group(batch, idx, e.decision_group)) {
            OVRA_ABORT("%s: failed to set the decision group of the entry at index %d\n", fn, i);
        }
    }
    return batch;
}

common_batch common_batch_from_tokens(const murel_context* ctx, const std::vector<murel_token>& tokens) {
    common_batch b(ctx);
    // Continues after what sequence 0 already holds. If its last position is 9, three tokens go to
    // 10, 11 and 12, and the one at 12 has output set.
    const murel_pos first = murel_memory_seq_pos_max(murel_get_memory(ctx), 0) + 1;
    for (size_t i = 0; i < tokens.size(); i++) {
        b.add_token(tokens[i], first + murel_pos(i), 0, i + 1 == tokens.size());
    }
    return b;
}
