// Recurrent state slots: construction, batch placement, the slot search,
// rollback and the sequence operations.
#include "murel-memory-recurrent.h"

#include "murel-impl.h"
#include "murel-model.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace {

// Buffer types are ordered by name, not by handle, so two handles with the same name land in one
// context, and the map is walked in name order whatever the pointer values.
struct buft_name_less {
    bool operator()(ovra_backend_buffer_type_t a, ovra_backend_buffer_type_t b) const {
        return std::strcmp(ovra_backend_buft_name(a), ovra_backend_buft_name(b)) < 0;
    }
};

// Negative bounds mean "from the start" and "to the end".
void clamp_range(murel_pos& p0, murel_pos& p1) {
    if (p0 < 0) p0 = 0;
    if (p1 < 0) p1 = std::numeric_limits<murel_pos>::max();
}

}  // namespace

// In the body the bare names n_rs_seq and rs_replay are the parameters, and this-> reaches the
// members. They can differ: the member rs_replay is false when there are no rollback steps, and
// both members may be switched off further down.
murel_memory_recurrent::murel_memory_recurrent(const murel_model& model, bool no_alloc, ovra_type type_r,
                                               ovra_type type_s, bool offload, uint32_t mem_size,
                                               uint32_t n_seq_max, uint32_t n_rs_seq, bool rs_replay,
                                               const layer_filter_fn& filter)
    : size(mem_size),
      n_rs_seq(n_rs_seq),
      rs_idx(n_seq_max, 0),
      rs_replay(rs_replay && n_rs_seq > 0),
      cells(mem_size),
      hparams(model.hparams),
      n_seq_max(n_seq_max),
      model(model),
      bufs(no_alloc) {
    const char* fn = "murel_memory_recurrent";
    const uint32_t n_layer = hparams.n_layer();
    r_l.assign(n_layer, nullptr);
    s_l.assign(n_layer, nullptr);
    ple_r_l.assign(n_layer, nullptr);
    spk_l.assign(n_layer, nullptr);
    spv_l.assign(n_layer, nullptr);
    spgb_l.assign(n_layer, nullptr);

    const uint32_t n_embd_r = hparams.n_embd_r();
    const uint32_t n_embd_s = hparams.n_embd_s();
    const uint32_t n_embd_ple = hparams.n_embd_conv_extra();
    // Without replay each slot owns n_rs_seq + 1 columns, the live one first, and column k * size
    // + slot holds snapshot k. With 4 slots and n_rs_seq 2 there are 12 columns, and slot 1 owns
    // 1, 5 and 9. Replay needs one column per slot.
    const int64_t cols = int64_t(mem_size) * (this->rs_replay ? 1 : int64_t(n_rs_seq) + 1);
    const int64_t steps = int64_t(n_rs_seq) + 1;

    // Replay widens the rolling states by the steps it must be able to replay.
    int64_t r_width = n_embd_r;
    int64_t ple_width = n_embd_ple;
    int64_t pk = 0, pv = 0, pg = 0;
    if (this->rs_replay) {
        const uint32_t d_conv = hparams.ssm_d_conv > 0 ? hparams.ssm_d_conv - 1 : 0;
        // Dividing by the kernel history gives the width of one step, which is then multiplied by
        // history plus steps. With ssm_d_conv 4, n_embd_r 4608 and n_rs_seq 3, that is 1536 * (3 +
        // 4) = 10752. The max with 1 avoids a division by zero when there is no history.
        r_width = int64_t(n_embd_r / std::max<uint32_t>(1, d_conv)) * (int64_t(d_conv) + steps);
        if (n_embd_ple != 0) {
            const uint32_t w = (hparams.ple_conv_kernel - 1) * hparams.ple_ngram_size;
            ple_width = int64_t(n_embd_ple / std::max<uint32_t>(1, w)) * (int64_t(w) + steps);
        }
        if (hparams.n_embd_head_kda != 0) {
            pk = pv = pg = int64_t(hparams.n_head(0)) * hparams.n_embd_head_kda;
        } else {
            pk = int64_t(hparams.ssm_n_group) * hparams.ssm_d_state;
            pv = hparams.ssm_d_inner;
            pg = hparams.ssm_dt_rank;
        }
    }

    std::map<ovra_backend_buffer_type_t, ovra_context*, buft_name_less> ctx_map;
    // Frees the contexts still in the map if anything below throws. It is declared after ctx_map,
    // so it runs before the map is destroyed.
    struct ctx_guard {
        std::map<ovra_backend_buffer_type_t, ovra_context*, buft_name_less>& m;
        ~ctx_guard() {
            for (auto& kv : m) ovra_free(kv.second);
        }
    } guard{ctx_map};

    for (uint32_t il = 0; il < n_layer; ++il) {
        // A skipped layer keeps the null tensors assigned above, so code that walks the layers has
        // to test for null.
        if (filter && !filter(int32_t(il))) {
            MUREL_LOG_DEBUG("%s: layer %3d: skipped\n", fn, il);
            continue;
        }
        ovra_backend_buffer_type_t buft;
        const char* dev_name = "CPU";
        if (offload) {
            ovra_backend_dev_t dev = model.dev_layer(int(il));
            buft = ovra_backend_dev_buffer_type(dev);
            dev_name = ovra_backend_dev_name(dev);
        } else {
            buft = ovra_backend_cpu_buffer_type();
        }
        MUREL_LOG_DEBUG("%s, layer %3d: dev = %s\n", fn, il, dev_name);

        auto it = ctx_map.find(buft);
        if (it == ctx_map.end()) {
            // Room for tensor headers only, counted as if every layer used this buffer type: r, s
            // and three replay tensors per layer, plus one more when the extra convolution state
            // exists. The data itself is allocated later by bufs.alloc.
            ovra_init_params params = {(n_embd_ple != 0 ? 6u : 5u) * n_layer * ovra_tensor_overhead(), nullptr,
                                       true};
            ovra_context* ctx = ovra_init(params);
            if (!ctx) throw std::runtime_error("failed to create ovra context for rs cache");
            // Until emplace succeeds the guard does not know this context, so a throw here has to
            // free it by hand.
            try {
                it = ctx_map.emplace(buft, ctx).first;
            } catch (...) {
                ovra_free(ctx);
                throw;
            }
        }
        ovra_context* ctx = it->second;

        r_l[il] = ovra_format_name(ovra_new_tensor_2d(ctx, type_r, r_width, cols), "cache_r_l%d", il);
        s_l[il] = ovra_format_name(ovra_new_tensor_2d(ctx, type_s, n_embd_s, cols), "cache_s_l%d", il);
        if (this->rs_replay) {
            // The pending tensors have one column per slot, each with room for n_rs_seq + 1
            // tokens, which is the longest micro-batch that find_slot marks as pending.
            spk_l[il] = ovra_format_name(ovra_new_tensor_2d(ctx, type_s, steps * pk, mem_size), "cache_spk_l%d", il);
            spv_l[il] = ovra_format_name(ovra_new_tensor_2d(ctx, type_s, steps * pv, mem_size), "cache_spv_l%d", il);
            spgb_l[il] =
                ovra_format_name(ovra_new_tensor_2d(ctx, type_s, 2 * steps * pg, mem_size), "cache_spgb_l%d", il);
        }
        if (n_embd_ple != 0 && hparams.is_ple(il)) {
            ple_r_l[il] = ovra_format_name(ovra_new_tensor_2d(ctx, type_r, ple_width, cols), "cache_ple_r_l%d", il);
        }
    }

    for (auto it = ctx_map.begin(); it != ctx_map.end();) {
        // Both values are copied out first because the erase below destroys the map node they come
        // from.
        ovra_backend_buffer_type_t buft = it->first;
        ovra_context* ctx = it->second;
        it = ctx_map.erase(it);  // the buffers own the context from here on, also when allocation throws
        ovra_backend_buffer_t buf = bufs.alloc(ctx, buft, "rs cache");
        MUREL_LOG_INFO("%s: %10s RS buffer size = %8.2f MiB\n", fn, ovra_backend_buffer_name(buf),
                       double(ovra_backend_buffer_get_size(buf)) / 1024.0 / 1024.0);
    }

    // No buffer exists when the filter rejected every layer. Rollback then only has to move
    // positions, which rollback() does without snapshots, and s_copy needs no column offset.
    if (bufs.size() == 0 && this->n_rs_seq > 0) {
        MUREL_LOG_INFO("%s: disabling rollback snapshots because the memory module is empty\n", fn);
        this->n_rs_seq = 0;
        this->rs_replay = false;
    }

    size_t bytes_r = 0, bytes_s = 0, bytes_p = 0;
    for (uint32_t il = 0; il < n_layer; ++il) {
        if (r_l[il]) bytes_r += ovra_nbytes(r_l[il]);
        for (ovra_tensor* t : {s_l[il], spk_l[il], spv_l[il], spgb_l[il]})
            if (t) bytes_s += ovra_nbytes(t);
        if (ple_r_l[il]) bytes_p += ovra_nbytes(ple_r_l[il]);
    }
    const double mib = 1.0 / (1024.0 * 1024.0);
    MUREL_LOG_INFO(
        "%s: size = %7.2f MiB (%6u cells, %3d layers, %2u seqs %2u rs_seq%s), R (%s): %7.2f MiB, S (%s): %7.2f MiB, "
        "P (%s): %7.2f MiB\n",
        fn, double(bytes_r + bytes_s + bytes_p) * mib, mem_size, int(n_layer), n_seq_max, this->n_rs_seq,
        this->rs_replay ? " replay" : "", ovra_type_name(type_r), double(bytes_r) * mib, ovra_type_name(type_s),
        double(bytes_s) * mib, ovra_type_name(type_r), double(bytes_p) * mib);
}

murel_memory_context_ptr murel_memory_recurrent::init_batch(murel_batch_allocr& balloc, uint32_t n_ubatch,
                                                            bool embd_all) {
    balloc.split_reset();
    std::vector<murel_ubatch> ubatches;
    while (true) {
        // n_rs_seq + 1 is also the largest token count per sequence for which find_slot still
        // grants a rollback.
        murel_ubatch ubatch = embd_all ? balloc.split_seq(n_ubatch)
                                       : balloc.split_equal(n_ubatch, true, n_rs_seq > 0 ? n_rs_seq + 1 : 0);
        if (ubatch.n_tokens == 0) break;
        ubatches.push_back(std::move(ubatch));
    }
    // Tokens left over after the split, or a micro-batch without slots, give a context that
    // carries only the failure status. It has no memory pointer, and its apply() asserts.
    if (balloc.get_n_used() < balloc.get_n_tokens() || !prepare(ubatches)) {
        return std::make_unique<murel_memory_recurrent_context>(MUREL_MEMORY_STATUS_FAILED_PREPARE);
    }
    return std::make_unique<murel_memory_recurrent_context>(this, std::move(ubatches));
}

// The full context has no micro-batches, so its apply() moves nothing, and its getters report the
// whole slot range from 0 to size.
murel_memory_context_ptr murel_memory_recurrent::init_full() {
    return std::make_unique<murel_memory_recurrent_context>(this);
}

murel_memory_context_ptr murel_memory_recurrent::init_update(murel_context*, bool) {
    return std::make_unique<murel_memory_recurrent_context>(MUREL_MEMORY_STATUS_NO_UPDATE);
}

std::map<ovra_backend_buffer_type_t, size_t> murel_memory_recurrent::memory_breakdown() const {
    return bufs.memory_breakdown();
}

// Runs the real slot search on the live cells, in batch order because each placement depends on
// the one before, and then puts cells, used and head back. n and rs_z are not restored; apply()
// sets them again when it repeats the search.
bool murel_memory_recurrent::prepare(const std::vector<murel_ubatch>& ubatches) {
    const std::vector<murel_rs_cell> org_cells = cells;
    const uint32_t org_used = used;
    const uint32_t org_head = head;
    bool ok = true;
    for (const murel_ubatch& ubatch : ubatches) {
        if (!find_slot(ubatch)) {
            ok = false;
            break;
        }
    }
    cells = org_cells;
    used = org_used;
    head = org_head;
    return ok;
}

// Works in stages: detach the secondary sequences, give each set a private slot, gather those
// slots, record the new positions, then stage the copy sources. A false return can leave the cells
// partly changed, which prepare() undoes.
bool murel_memory_recurrent::find_slot(const murel_ubatch& ubatch) {
    const uint32_t n_seq_tokens = ubatch.n_seq_tokens;
    const uint32_t n_seqs = ubatch.n_seqs;

    // Enough free slots lie before the head to search from the start.
    if (head > used + 2 * n_seqs) head = 0;

    // Equal token counts per set are what make s * n_seq_tokens the index of the first token of
    // set s throughout this function.
    OVRA_ASSERT(ubatch.equal_seqs());
    if (size == 0) return false;

    // The bounds start inverted so that the first slot found sets both.
    int32_t min = int32_t(size) - 1;
    int32_t max = 0;

    for (uint32_t s = 0; s < n_seqs; ++s) {
        const uint32_t i = s * n_seq_tokens;
        for (int32_t j = 0; j < ubatch.n_seq_id[i]; ++j) {
            const murel_seq_id seq_id = ubatch.seq_id[i][j];
            // The limit is size because cells[seq_id] is also the record of that sequence.
            if (seq_id < 0 || uint32_t(seq_id) >= size) {
                MUREL_LOG_ERROR("%s: seq_id=%d >= n_seq_max=%u Try using a bigger --parallel value\n", "find_slot",
                                seq_id, n_seq_max);
                return false;
            }
            // The first id of a set keeps its state and stands for the whole set. The others drop
            // their old slot here and join the main slot in the recording loop below.
            if (j > 0) {
                // This sequence will share the main sequence's slot.
                murel_rs_cell& seq = cells[size_t(seq_id)];
                if (seq.tail >= 0) {
                    murel_rs_cell& cell = cells[size_t(seq.tail)];
                    cell.seq_id.erase(seq_id);
                    seq.tail = -1;
                    if (cell.seq_id.empty()) {
                        cell.pos = -1;
                        cell.src = -1;
                        used -= 1;
                    }
                }
            }
        }
    }

    // The first empty slot at or after the head, wrapping around.
    auto find_empty = [this](uint32_t c) {
        // Gives up after size steps and then returns a slot that may be occupied, so the caller
        // asserts that the result is empty.
        for (uint32_t k = 0; k < size && !cells[c].is_empty(); ++k) c = c + 1 >= size ? 0 : c + 1;
        return c;
    };
    uint32_t next_empty = find_empty(head < size ? head : 0);
    for (uint32_t s = 0; s < n_seqs; ++s) {
        const murel_seq_id seq_id = ubatch.seq_id[s * n_seq_tokens][0];
        murel_rs_cell& seq_meta = cells[size_t(seq_id)];
        bool has_cell = false;
        if (seq_meta.tail >= 0) {
            const murel_rs_cell& cell = cells[size_t(seq_meta.tail)];
            OVRA_ASSERT(cell.has_seq_id(seq_id));
            // Only a slot with a single owner may be overwritten in place; writing to a shared one
            // would change the state of the other sequences.
            if (cell.seq_id.size() == 1) has_cell = true;
        }
        if (!has_cell) {
            murel_rs_cell& empty_cell = cells[next_empty];
            OVRA_ASSERT(empty_cell.is_empty());
            if (seq_meta.tail >= 0) {
                // A shared slot: the sequence takes a private copy of its state.
                murel_rs_cell& orig_cell = cells[size_t(seq_meta.tail)];
                // No tensor data moves here. Taking over src makes the graph read the original's
                // state: if sequences 0 and 1 share slot 0 and sequence 1 moves to slot 1, slot 1
                // gets src 0 and is filled from there.
                empty_cell.pos = orig_cell.pos;
                empty_cell.src = orig_cell.src;
                empty_cell.n_pending = orig_cell.n_pending;
                orig_cell.seq_id.erase(seq_id);
                empty_cell.seq_id.insert(seq_id);
                OVRA_ASSERT(!orig_cell.is_empty());
            }
            // A new sequence has no tail and nothing to copy. Its empty slot still has src -1 from
            // when it was cleared, which later selects the zero slot.
            seq_meta.tail = int32_t(next_empty);
            // The slot of a new sequence gets its owner only in the recording loop, so it still
            // looks empty and the search has to resume one past it.
            if (s + 1 < n_seqs) next_empty = find_empty(next_empty + 1 >= size ? 0 : next_empty + 1);
        }
        min = std::min(min, seq_meta.tail);
        max = std::max(max, seq_meta.tail);
    }

    // Gather the slots of this micro-batch into one range, in set order.
    for (uint32_t s = 0; s < n_seqs; ++s) {
        // Example: two sets with tails 5 and 2 give min 2 and max 5. Set 0 swaps from slot 5 to 2,
        // then set 1, now at 5, swaps into 3. The range stays 2 to 5, so displaced records are
        // carried along by the same graph.
        const int32_t dst_id = int32_t(s) + min;
        const int32_t src_id = cells[size_t(ubatch.seq_id[s * n_seq_tokens][0])].tail;
        if (dst_id == src_id) continue;
        murel_rs_cell& dst = cells[size_t(dst_id)];
        murel_rs_cell& src = cells[size_t(src_id)];
        std::swap(dst.pos, src.pos);
        // src travels with the record and still names the slot where the data lies, so the swap
        // turns into a copy when the graph runs.
        std::swap(dst.src, src.src);
        std::swap(dst.n_rollback, src.n_rollback);
        std::swap(dst.n_pending, src.n_pending);
        std::swap(dst.seq_id, src.seq_id);
        // The displaced record's snapshots stay behind in its old columns.
        if (!rs_replay) src.n_rollback = 0;
        // Every record is checked because several sequences can share either slot. The else keeps
        // a tail that was just redirected from being turned back.
        for (murel_rs_cell& c : cells) {
            if (c.tail == src_id) {
                c.tail = dst_id;
            } else if (c.tail == dst_id) {
                c.tail = src_id;
            }
        }
    }

    for (uint32_t s = 0; s < n_seqs; ++s) {
        const uint32_t i = s * n_seq_tokens;
        const int32_t cell_id = int32_t(s) + min;
        murel_rs_cell& cell = cells[size_t(cell_id)];
        const murel_pos last_pos = ubatch.pos[i + n_seq_tokens - 1];
        // A gap only logs a warning and placement goes on. With the state at 9 and 4 new tokens,
        // the last position is expected to be 13.
        if (ubatch.n_pos == 1 && cell.pos >= 0 && last_pos != cell.pos + murel_pos(n_seq_tokens)) {
            MUREL_LOG_WARN("%s: non-consecutive token position %d after %d for sequence %d with %u new tokens\n",
                           "find_slot", last_pos, cell.pos, ubatch.seq_id[i][0], n_seq_tokens);
        }
        cell.pos = last_pos;
        // Rollback reaches back only within this micro-batch, and not past its first token. With
        // n_rs_seq 3, 4 tokens allow 3 positions, 1 token allows none, and 5 tokens are too many
        // and also allow none.
        cell.n_rollback = n_seq_tokens <= n_rs_seq + 1 ? n_seq_tokens - 1 : 0;
        if (rs_replay) {
            // n_rep must be read before n_pending is overwritten: it counts the previous
            // micro-batch's tokens still to be folded in, while n_pending starts counting the
            // current ones. A slot without a source has nothing to replay.
            cell.n_rep = cell.src >= 0 ? cell.n_pending : 0;
            cell.n_pending = cell.n_rollback != 0 ? n_seq_tokens : 0;
        }
        // The owners are rebuilt from the batch, and every id of the set gets its tail pointed
        // here, which is how the secondary sequences detached above are attached again.
        cell.seq_id.clear();
        for (int32_t j = 0; j < ubatch.n_seq_id[i]; ++j) {
            const murel_seq_id id = ubatch.seq_id[i][j];
            cell.seq_id.insert(id);
            cells[size_t(id)].tail = cell_id;
        }
    }

    // The graph zeroes slot rs_z first; new sequences are filled from it.
    std::vector<int32_t> refcounts(size, 0);
    // A slot that some record still copies from must not be zeroed, so the zero slot has to be one
    // in the range that nobody reads. rs_z stays -1 if there is none.
    for (const murel_rs_cell& c : cells) {
        if (c.src >= 0) refcounts[size_t(c.src)] += 1;
    }
    rs_z = -1;
    for (int32_t i = min; i <= max; ++i) {
        if (refcounts[size_t(i)] == 0) {
            rs_z = i;
            break;
        }
    }
    // src0 keeps the source for this graph, while src is reset to the slot itself so that the next
    // micro-batch does not repeat the move. A record moved from 5 to 2 ends with src0 5 and src 2.
    for (int32_t i = min; i <= max; ++i) {
        murel_rs_cell& c = cells[size_t(i)];
        if (c.src < 0) {
            OVRA_ASSERT(rs_z >= 0);
            c.src0 = rs_z;
        } else {
            c.src0 = c.src;
        }
        c.src = i;  // moved or cleared only once
    }

    head = uint32_t(min);
    n = uint32_t(max - min + 1);
    // A full recount is needed because slots filled above were never added to used; only removals
    // were subtracted.
    used = uint32_t(std::count_if(cells.begin(), cells.end(), [](const murel_rs_cell& c) { return !c.is_empty(); }));
    return n >= n_seqs;
}

// Reading the offset clears it, so this should be called once per row for each graph. With size 4,
// src0 1 and an offset of 2 the result is column 9; a second call would give 1.
int32_t murel_memory_recurrent::s_copy(int i) {
    const murel_rs_cell& cell = cells.at(head + uint32_t(i));
    if (n_rs_seq == 0) return cell.src0;
    uint32_t k = 0;
    if (!cell.seq_id.empty()) {
        // The set is ordered, so a shared slot uses the offset of its lowest sequence id.
        const murel_seq_id m = *cell.seq_id.begin();
        if (m >= 0 && size_t(m) < rs_idx.size()) {
            k = rs_idx[size_t(m)];
            rs_idx[size_t(m)] = 0;  // a rollback offset is applied once
        }
    }
    return cell.src0 + int32_t(k * size);
}

// A negative id resets the offsets of all sequences and ignores idx.
void murel_memory_recurrent::set_rs_idx(murel_seq_id seq_id, uint32_t idx) {
    if (seq_id < 0) {
        std::fill(rs_idx.begin(), rs_idx.end(), 0);
        return;
    }
    OVRA_ASSERT((uint32_t) seq_id < n_seq_max);
    OVRA_ASSERT(idx <= n_rs_seq);
    rs_idx[size_t(seq_id)] = idx;
}

// Takes back the last k positions, or returns false and changes nothing. seq_rm has already
// checked the id and made sure the slot has one owner.
bool murel_memory_recurrent::rollback(murel_seq_id seq_id, murel_rs_cell& cell, uint32_t k) {
    if (bufs.size() == 0) {
        cell.pos -= murel_pos(k);
        return true;
    }
    if (rs_idx[size_t(seq_id)] != 0) return false;  // the last rollback has not reached a graph yet
    // The allowance comes from the last find_slot, so it covers that micro-batch only.
    if (k > cell.n_rollback) return false;
    if (rs_replay) {
        // The taken-back tokens are simply never replayed into the state.
        cell.n_pending -= k;
        cell.pos -= murel_pos(k);
        cell.n_rollback = 0;
        return true;
    }
    set_rs_idx(seq_id, k);
    cell.pos -= murel_pos(k);
    return true;
}

// With data false the tensors keep their old contents. New sequences still start from zeros,
// because src -1 sends them to the zero slot.
void murel_memory_recurrent::clear(bool data) {
    for (murel_rs_cell& c : cells) {
        c.pos = -1;
        c.seq_id.clear();
        c.src = -1;
        c.tail = -1;
        c.n_rollback = 0;
        c.n_pending = 0;
        c.n_rep = 0;
    }
    head = 0;
    used = 0;
    if (data) {
        for (size_t i = 0; i < bufs.size(); ++i) ovra_backend_buffer_clear(bufs.buffer(i), 0);
    }
    std::fill(rs_idx.begin(), rs_idx.end(), 0);
}

bool murel_memory_recurrent::seq_rm(murel_seq_id seq_id, murel_pos p0, murel_pos p1) {
    // The unsigned cast turns a negative id into a huge value, so it is rejected here as well and
    // does not mean all sequences.
    if (uint32_t(seq_id) >= n_seq_max) {
        MUREL_LOG_ERROR("%s: invalid seq_id (%d) - larger than n_seq_max (%d)\n", "seq_rm", seq_id, int(n_seq_max));
        return false;
    }
    clamp_range(p0, p1);
    const bool whole = p0 == 0 && p1 == std::numeric_limits<murel_pos>::max();
    // Removing the whole sequence also drops a rollback that no graph has consumed, so it cannot
    // shift the column read by a later sequence with this id.
    if (whole) set_rs_idx(seq_id, 0);
    if (uint32_t(seq_id) >= size) return false;

    const int32_t tail = cells[size_t(seq_id)].tail;
    if (tail >= 0 && p0 < p1) {
        murel_rs_cell& cell = cells[size_t(tail)];
        if (p0 <= cell.pos && cell.pos < p1) {
            if (p0 > 0) {
                // Only the tail end of a state can be taken back, and only from a private slot.
                if (cell.seq_id.size() > 1) return false;
                // Both ends count: with the state at 9, removing from 8 takes back positions 8 and
                // 9, so k is 2.
                return rollback(seq_id, cell, uint32_t(cell.pos - p0 + 1));
            }
            // The range covers the whole state, so only the tail is cut here; the loop below
            // removes the id from the slot and frees the slot if no owner is left.
            cells[size_t(seq_id)].tail = -1;
        } else if (p1 <= cell.pos) {
            // The earlier positions are folded into the state and cannot be taken out of it.
            return false;
        }
    }

    int32_t new_head = -1;
    for (uint32_t i = 0; i < size; ++i) {
        murel_rs_cell& c = cells[i];
        if (c.pos >= p0 && c.pos < p1 && c.has_seq_id(seq_id)) {
            c.seq_id.erase(seq_id);
            if (c.seq_id.empty()) {
                if (c.pos >= 0) used -= 1;
                c.pos = -1;
                c.src = -1;
                if (new_head < 0) new_head = int32_t(i);
            }
        }
    }
    // The head only moves down, so that the next search starts no later than the first slot freed
    // here.
    if (new_head >= 0 && uint32_t(new_head) < head) head = uint32_t(new_head);
    return true;
}

// The positions are ignored because a state cannot be split. The copy only adds an owner to the
// source slot, so used does not change, and find_slot separates the two when one of them is next
// written.
void murel_memory_recurrent::seq_cp(murel_seq_id seq_id_src, murel_seq_id seq_id_dst, murel_pos, murel_pos) {
    if (seq_id_src == seq_id_dst) return;
    if (uint32_t(seq_id_src) >= size || uint32_t(seq_id_dst) >= size) return;

    murel_rs_cell& tail_src = cells[size_t(seq_id_src)];
    murel_rs_cell& tail_dst = cells[size_t(seq_id_dst)];
    // The destination loses its old state first, and ends up empty if the source has none. If both
    // already share a slot, the source still owns it, so it is not cleared before the id is added
    // again.
    if (tail_dst.tail >= 0) {
        murel_rs_cell& cell_dst = cells[size_t(tail_dst.tail)];
        cell_dst.seq_id.erase(seq_id_dst);
        tail_dst.tail = -1;
        if (cell_dst.seq_id.empty()) {
            cell_dst.pos = -1;
            cell_dst.src = -1;
            used -= 1;
        }
    }
    if (tail_src.tail >= 0) {
        cells[size_t(tail_src.tail)].seq_id.insert(seq_id_dst);
        tail_dst.tail = tail_src.tail;
    }
}

void murel_memory_recurrent::seq_keep(murel_seq_id seq_id) {
    int32_t new_head = -1;
    for (uint32_t i = 0; i < size; ++i) {
        murel_rs_cell& c = cells[i];
        // Here i is a sequence id, while the lines below treat the same record as a slot. The two
        // roles are independent: the kept sequence may live in another record.
        if (murel_seq_id(i) != seq_id) c.tail = -1;
        if (!c.has_seq_id(seq_id)) {
            // Slots that were already empty have pos -1 and were not counted in used.
            if (c.pos >= 0) used -= 1;
            c.pos = -1;
            c.src = -1;
            c.seq_id.clear();
            if (new_head < 0) new_head = int32_t(i);
        } else {
            c.seq_id.clear();
            c.seq_id.insert(seq_id);
        }
    }
    if (new_head >= 0 && uint32_t(new_head) < head) head = uint32_t(new_head);
}

// Only the recorded last position moves; the state data is untouched. The position belongs to the
// slot, so sequences sharing it shift together.
void murel_memory_recurrent::seq_add(murel_seq_id seq_id, murel_pos p0, murel_pos p1, murel_pos shift) {
    if (shift == 0) return;
    clamp_range(p0, p1);
    if (p0 == p1 || uint32_t(seq_id) >= size) return;
    const int32_t tail = cells[size_t(seq_id)].tail;
    if (tail < 0) return;
    murel_rs_cell& cell = cells[size_t(tail)];
    if (!cell.has_seq_id(seq_id)) return;
    if (cell.pos >= p0 && cell.pos < p1) cell.pos += shift;
}

void murel_memory_recurrent::seq_div(murel_seq_id seq_id, murel_pos p0, murel_pos p1, int d) {
    if (d == 0) {
        MUREL_LOG_ERROR("%s: refusing to divide positions by zero\n", "seq_div");
        return;
    }
    if (d == 1) return;
    clamp_range(p0, p1);
    if (p0 == p1 || uint32_t(seq_id) >= size) return;
    const int32_t tail = cells[size_t(seq_id)].tail;
    if (tail < 0) return;
    murel_rs_cell& cell = cells[size_t(tail)];
    if (!cell.has_seq_id(seq_id)) return;
    // Integer division drops the remainder: position 9 divided by 2 becomes 4.
    if (cell.pos >= p0 && cell.pos < p1) cell.pos /= d;
}

// A slot records only its last position, so this is not the earliest position a rollback could
// reach. A sequence without a slot gives -1.
murel_pos murel_memory_recurrent::seq_pos_min(murel_seq_id seq_id) const {
    murel_pos result = std::numeric_limits<murel_pos>::max();
    for (const murel_rs_cell& c : cells) {
        if (c.has_seq_id(seq_id)) result = std::min(result, c.pos);
    }
    return result == std::numeric_limits<murel_pos>::max() ? -1 : result;
}

murel_pos murel_memory_recurrent::seq_pos_max(murel_seq_id seq_id) const {
    murel_pos result = -1;
    for (const murel_rs_cell& c : cells) {
        if (c.has_seq_id(seq_id)) result = std::max(result, c.pos);
    }
    return result;
}

// ---- context ----

murel_memory_recurrent_context::murel_memory_recurrent_context(murel_memory_status status) : status(status) {}

murel_memory_recurrent_context::murel_memory_recurrent_context(murel_memory_recurrent* mem)
    : status(MUREL_MEMORY_STATUS_SUCCESS), mem(mem), is_full(true) {}

murel_memory_recurrent_context::murel_memory_recurrent_context(murel_memory_recurrent* mem,
                                                               std::vector<murel_ubatch> ubatches)
    : status(MUREL_MEMORY_STATUS_SUCCESS), mem(mem), ubatches(std::move(ubatches)) {}

// Returns false once the last micro-batch is passed. The index then equals the count, and
// get_ubatch() would throw, so callers have to stop there.
bool murel_memory_recurrent_context::next() {
    if (i_next >= ubatches.size()) return false;
    return ++i_next < ubatches.size();
}

bool murel_memory_recurrent_context::slots_in_place(uint32_t n_seqs) const {
    if (is_full || mem == nullptr) return false;
    // rollback without replay reads its state from a snapshot column
    if (mem->n_rs_seq != 0 && !mem->rs_replay) return false;
    // A range wider than n_seqs means displaced records are moved by the same graph.
    if (n_seqs == 0 || mem->n != n_seqs) return false;
    const int64_t head = mem->head, rs_z = mem->rs_z;
    // Zeroing a slot in the range could wipe a state that another sequence uses. A single new
    // sequence may be its own zero slot, so that case passes.
    if (n_seqs > 1 && rs_z >= head && rs_z < head + int64_t(n_seqs)) return false;
    for (uint32_t i = 0; i < n_seqs; ++i) {
        if (mem->cells.at(mem->head + i).src0 != int32_t(head + i)) return false;
    }
    return true;
}

bool murel_memory_recurrent_context::apply() {
    // Repeats the placement that prepare() undid, this time for good. It has to run before head,
    // n, rs_z or s_copy are read for this micro-batch.
    OVRA_ASSERT(status != MUREL_MEMORY_STATUS_FAILED_PREPARE && status != MUREL_MEMORY_STATUS_FAILED_COMPUTE);
    // The slot search cannot fail here: prepare proved it on the same slots.
    if (!ubatches.empty()) mem->find_slot(ubatches[i_next]);
    return true;
}

const murel_ubatch& murel_memory_recurrent_context::get_ubatch() const {
    OVRA_ASSERT(!ubatches.empty());
    return ubatches.at(i_next);
}
