// Saving and restoring the recurrent state slots. A saved slot always holds
// the state after any pending rollback; restored rows go into block 0.
#include "murel-memory-recurrent.h"

#include "murel-impl.h"
#include "murel-model.h"

#include <stdexcept>
#include <utility>

namespace {

// State flag: tensor data moves straight between the stream and device memory.
constexpr murel_state_seq_flags state_flag_on_device = 2;

// Writes the raw bytes of the value in host layout, without a tag or a length. The reader must
// therefore ask for the same type at the same place, which is why some callers spell out the
// template argument.
template <typename T>
void write_val(murel_state_writer& io, const T& v) {
    io.write(&v, sizeof(v));
}

// The counterpart of write_val. The type named at the call decides how many bytes are consumed, so
// one wrong type shifts everything read after it.
template <typename T>
T read_val(murel_state_reader& io) {
    T v{};
    io.read_to(&v, sizeof(v));
    return v;
}

// Consecutive values as [first, first + count) ranges.
std::vector<std::pair<uint32_t, uint32_t>> to_ranges(const std::vector<uint32_t>& v) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t x : v) {
        // Extends the last range when x is the very next value, otherwise opens a new one. {2, 3,
        // 4, 7} becomes (2, 3) and (7, 1). The input order is kept, so {5, 3, 4} becomes (5, 1)
        // and (3, 2), and a repeated value gets a range of its own.
        if (!out.empty() && out.back().first + out.back().second == x) {
            out.back().second += 1;
        } else {
            out.emplace_back(x, 1);
        }
    }
    return out;
}

}  // namespace

// Collects the slots to save in two parallel lists: slots says whose metadata to write, columns
// says which tensor row holds the data. The two can differ, because a slot may still read from
// another row or from an earlier rollback block. A seq_id of -1 saves every slot in use.
void murel_memory_recurrent::state_write(murel_state_writer& io, murel_seq_id seq_id,
                                         murel_state_seq_flags flags) const {
    std::vector<uint32_t> slots;
    std::vector<uint32_t> columns;
    for (uint32_t i = 0; i < size; ++i) {
        const murel_rs_cell& c = cells[i];
        const bool saved = seq_id == -1 ? !c.is_empty() : c.has_seq_id(seq_id);
        if (!saved) continue;
        // k is the rollback block to save from. It stays 0 when the memory keeps no rollback
        // states.
        uint32_t k = 0;
        if (n_rs_seq > 0) {
            // A whole-memory save writes one row per slot, and a slot may be shared by several
            // sequences. One row can stand for all of them only if they point at the same block,
            // so a difference throws instead of saving the wrong state for some.
            if (seq_id == -1) {
                bool first = true;
                for (murel_seq_id s : c.seq_id) {
                    if (s < 0 || size_t(s) >= rs_idx.size()) {
                        throw std::runtime_error(murel_format("state_write: sequence %d out of range", s));
                    }
                    if (first) {
                        k = rs_idx[size_t(s)];
                        first = false;
                    } else if (rs_idx[size_t(s)] != k) {
                        throw std::runtime_error(
                            murel_format("state_write: sequences of slot %u differ in their pending rollback", i));
                    }
                }
            } else {
                if (seq_id < 0 || size_t(seq_id) >= rs_idx.size()) {
                    throw std::runtime_error(murel_format("state_write: sequence %d out of range", seq_id));
                }
                k = rs_idx[size_t(seq_id)];
            }
        }
        slots.push_back(i);
        // The data row is src when that is set, otherwise the slot's own index, moved on by k
        // blocks of size rows. With size 4, src 3 and k = 2 the row is 3 + 8 = 11.
        columns.push_back(uint32_t(c.src >= 0 ? c.src : int32_t(i)) + k * size);
    }

    const auto slot_ranges = to_ranges(slots);
    const auto data_ranges = to_ranges(columns);
    if ((flags & state_flag_on_device) && slot_ranges.size() > 1) {
        throw std::runtime_error("state_write: the saved slots must be contiguous for a device-memory state");
    }
    // Turning the lists into ranges must not lose or add entries: the reader takes a single count
    // for both metadata and rows, so both range lists have to add up to it.
    const uint32_t cell_count = uint32_t(slots.size());
    uint32_t cell_count_check = 0;
    for (const auto& r : slot_ranges) cell_count_check += r.second;
    OVRA_ASSERT(cell_count == cell_count_check);
    cell_count_check = 0;
    for (const auto& r : data_ranges) cell_count_check += r.second;
    OVRA_ASSERT(cell_count == cell_count_check);

    // The count goes first because the metadata and the tensor rows that follow can be measured
    // only with it. Nothing has been written before this point, so the exceptions thrown above
    // leave the stream untouched.
    write_val(io, cell_count);
    state_write_meta(io, slots, seq_id);
    state_write_data(io, data_ranges);
}

void murel_memory_recurrent::state_write_meta(murel_state_writer& io, const std::vector<uint32_t>& slots,
                                              murel_seq_id seq_id) const {
    for (uint32_t i : slots) {
        const murel_rs_cell& c = cells[i];
        write_val<int32_t>(io, c.pos);
        // A single-sequence state stores 0 ids, so it can be restored under a different sequence
        // id. state_read_meta depends on this: it rejects ids when restoring one sequence and
        // rejects their absence when restoring the whole memory.
        const uint32_t n_seq_id = seq_id == -1 ? uint32_t(c.seq_id.size()) : 0;
        write_val(io, n_seq_id);
        if (n_seq_id != 0) {
            for (murel_seq_id s : c.seq_id) write_val<int32_t>(io, s);
        }
        if (rs_replay) write_val<uint32_t>(io, c.n_pending);
    }
}

// Writes a small header, then the r tensors of all layers, each followed by its ple tensor if
// there is one, then the s tensors, then the pending tensors under replay. state_read_data walks
// the same order, so a change here needs the same change there.
void murel_memory_recurrent::state_write_data(murel_state_writer& io,
                                              const std::vector<std::pair<uint32_t, uint32_t>>& ranges) const {
    const uint32_t s_trans = 0;
    const uint32_t n_layer = get_n_layer();
    write_val(io, s_trans);
    write_val(io, n_layer);

    // Ranges are written back to back without their bounds, so the stream holds the rows packed
    // together and the reader can place them at other slots.
    auto write_rows = [&](const ovra_tensor* t, size_t row_size) {
        for (const auto& r : ranges) io.write_tensor(t, row_size * r.first, row_size * r.second);
    };

    for (uint32_t il = 0; il < n_layer; ++il) {
        const ovra_tensor* r = r_l[il];
        // A layer without this tensor leaves no trace in the stream. The reading memory must lack
        // it for the same layers, or its next read starts in the wrong place.
        if (!r) continue;
        const int32_t type = r->type;
        const uint64_t row_size = ovra_row_size(r->type, r->ne[0]);
        write_val(io, type);
        write_val(io, row_size);
        write_rows(r, size_t(row_size));
        if (const ovra_tensor* p = ple_r_l[il]) {
            const uint64_t p_row = ovra_row_size(p->type, p->ne[0]);
            write_val(io, p_row);
            write_rows(p, size_t(p_row));
        }
    }
    for (uint32_t il = 0; il < n_layer; ++il) {
        const ovra_tensor* s = s_l[il];
        if (!s) continue;
        const int32_t type = s->type;
        const uint64_t row_size = ovra_row_size(s->type, hparams.n_embd_s());
        write_val(io, type);
        write_val(io, row_size);
        write_rows(s, size_t(row_size));
    }
    if (rs_replay) {
        for (uint32_t il = 0; il < n_layer; ++il) {
            for (const ovra_tensor* t : {spk_l[il], spv_l[il], spgb_l[il]}) {
                if (!t) continue;
                const uint64_t row_size = ovra_row_size(t->type, t->ne[0]);
                write_val(io, row_size);
                write_rows(t, size_t(row_size));
            }
        }
    }
}

// Reads the count, the metadata and then the rows, and undoes the restore if a step fails. Callers
// see failure as an exception; a normal return means that everything was read.
void murel_memory_recurrent::state_read(murel_state_reader& io, murel_seq_id seq_id, murel_state_seq_flags) {
    const uint32_t cell_count = read_val<uint32_t>(io);

    bool meta_ok = false;
    try {
        meta_ok = state_read_meta(io, cell_count, seq_id);
    } catch (...) {
        // A broken stream must not leave half-restored slots behind.
        state_read_discard(seq_id, head, 0);
        throw;
    }
    // On success state_read_meta leaves head at the first restored slot. The value is kept so that
    // a cleanup after failed data clears the rows this restore was writing.
    const uint32_t restored_head = head;
    bool data_ok = false;
    if (meta_ok) {
        // An exception from the data step is logged and then treated like a false return, so both
        // take the cleanup below.
        try {
            data_ok = state_read_data(io, cell_count);
        } catch (const std::exception& e) {
            MUREL_LOG_ERROR("%s: %s\n", "state_read", e.what());
        }
    }
    if (!data_ok) {
        // Rows are wiped only if the metadata was accepted; before that no tensor data has been
        // written, and a count of 0 skips the wipe.
        state_read_discard(seq_id, restored_head, meta_ok ? cell_count : 0);
        throw std::runtime_error("failed to restore kv cache");
    }
    // The rows were loaded into block 0, so the rollback index must point there. An index left
    // over from before the restore would select a block that this state did not fill.
    if (n_rs_seq > 0) set_rs_idx(seq_id, 0);
}

// Rebuilds the slot bookkeeping from the stream. A single sequence goes through find_slot into
// whichever slot that picks, while a whole-memory restore clears everything and packs the saved
// slots from index 0. On success the restored slots are head to head + cell_count - 1, which is
// where state_read_data puts the rows.
bool murel_memory_recurrent::state_read_meta(murel_state_reader& io, uint32_t cell_count,
                                             murel_seq_id dest_seq_id) {
    const char* fn = "state_read_meta";
    if (cell_count > size) {
        MUREL_LOG_ERROR("%s: not enough cells in kv cache\n", fn);
        return false;
    }
    // Without replay the writer stores no count, so nothing is read and the caller's value stays
    // as it is. With n_rs_seq = 3 a count of 4 is accepted and 5 is rejected.
    auto read_pending = [&](uint32_t& n_pending) {
        if (!rs_replay) return true;
        n_pending = read_val<uint32_t>(io);
        // The pending tensors hold at most n_rs_seq + 1 tokens per slot.
        if (n_pending > n_rs_seq + 1) {
            MUREL_LOG_ERROR("%s: invalid pending token count %u (at most %u)\n", fn, n_pending, n_rs_seq + 1);
            return false;
        }
        return true;
    };

    if (dest_seq_id != -1) {
        if (dest_seq_id < 0 || uint32_t(dest_seq_id) >= n_seq_max || uint32_t(dest_seq_id) >= size) {
            MUREL_LOG_ERROR("%s: invalid seq_id (%d) for a memory of %u sequences\n", fn, dest_seq_id, n_seq_max);
            return false;
        }
        // A sequence owns one slot.
        if (cell_count > 1) {
            MUREL_LOG_ERROR("%s: a single sequence cannot hold %u cells\n", fn, cell_count);
            return false;
        }
        // The old contents of the sequence go before the new slot is looked for. A saved state
        // with no cells therefore succeeds and leaves the sequence empty.
        seq_rm(dest_seq_id, -1, -1);
        if (cell_count == 0) return true;

        // find_slot works on ubatches, so a one-token ubatch with the saved position is built to
        // claim a slot in the ordinary way.
        murel_batch_allocr balloc(hparams.n_pos_per_embd(), false);
        murel_ubatch ubatch = balloc.ubatch_reserve(cell_count, 1);
        std::vector<uint32_t> pending(cell_count, 0);
        for (uint32_t i = 0; i < cell_count; ++i) {
            const murel_pos pos = read_val<int32_t>(io);
            const uint32_t n_seq_id = read_val<uint32_t>(io);
            if (n_seq_id != 0) {
                MUREL_LOG_ERROR("%s: invalid seq_id-agnostic kv cell\n", fn);
                return false;
            }
            if (!read_pending(pending[i])) return false;
            if (!murel_state_pos_valid(pos)) {
                MUREL_LOG_ERROR("%s: invalid position %d\n", fn, pos);
                return false;
            }
            ubatch.pos[i] = pos;
        }
        murel_seq_id seq = dest_seq_id;
        murel_seq_id* seq_ptr = &seq;
        ubatch.n_seq_id[0] = 1;
        ubatch.seq_id[0] = seq_ptr;
        const bool found = find_slot(ubatch);
        // seq_ptr is a local variable, so the pointer to it is taken out of the ubatch before this
        // scope ends, whether or not a slot was found.
        ubatch.seq_id[0] = nullptr;
        if (!found) {
            MUREL_LOG_ERROR("%s: failed to find available cells in kv cache\n", fn);
            return false;
        }
        OVRA_ASSERT(head + cell_count <= size);
        OVRA_ASSERT(cells[head].pos == ubatch.pos[0]);
        OVRA_ASSERT(cells[head + cell_count - 1].pos == ubatch.pos[cell_count - 1]);
        OVRA_ASSERT(cells[head].has_seq_id(dest_seq_id));
        OVRA_ASSERT(cells[head + cell_count - 1].has_seq_id(dest_seq_id));
        // Set after find_slot, which does the placing, so that the slot ends with the saved
        // pending count and no rollback outstanding.
        for (uint32_t i = 0; i < cell_count; ++i) {
            cells[head + i].n_pending = pending[i];
            cells[head + i].n_rollback = 0;
        }
    } else {
        clear(true);
        // Saved slots are renumbered by their order in the stream: slots 2 and 5 of the saving
        // memory become 0 and 1 here.
        for (uint32_t i = 0; i < cell_count; ++i) {
            murel_rs_cell& cell = cells[i];
            cell.pos = read_val<int32_t>(io);
            const uint32_t n_seq_id = read_val<uint32_t>(io);
            // A saved slot holds at least one and at most every sequence.
            if (n_seq_id == 0 || n_seq_id > n_seq_max || !murel_state_pos_valid(cell.pos)) {
                MUREL_LOG_ERROR("%s: invalid cell %u (position %d, %u sequences)\n", fn, i, cell.pos, n_seq_id);
                return false;
            }
            for (uint32_t j = 0; j < n_seq_id; ++j) {
                const murel_seq_id s = read_val<int32_t>(io);
                if (s < 0 || uint32_t(s) >= n_seq_max) {
                    MUREL_LOG_ERROR("%s: invalid seq_id, %d is out of range [0, %u)\n", fn, s, n_seq_max);
                    return false;
                }
                // The id is also used as an index into cells for the tail below, so it must be
                // smaller than size as well as n_seq_max.
                if (uint32_t(s) >= size) {
                    MUREL_LOG_ERROR("%s: invalid seq_id, %d is out of range [0, %u)\n", fn, s, size);
                    return false;
                }
                cell.seq_id.insert(s);
                // The tail of sequence s is kept in cells[s], whatever slot the sequence occupies.
                // If slot 0 holds sequences 2 and 3, then cells[2].tail and cells[3].tail are both
                // 0. A tail that is already set means the stream lists the sequence twice, in two
                // slots or within one.
                const int32_t tail = cells[size_t(s)].tail;
                if (tail != -1) {
                    MUREL_LOG_ERROR("%s: duplicate tail for seq_id %d in cell %d and %d\n", fn, s, int(i), tail);
                    return false;
                }
                cells[size_t(s)].tail = int32_t(i);
            }
            if (!read_pending(cell.n_pending)) return false;
        }
        head = 0;
        used = cell_count;
    }

    // Each restored slot reads from its own row, because that is where its data is about to be
    // loaded.
    for (uint32_t j = head; j < head + cell_count; ++j) cells[j].src = int32_t(j);
    return true;
}

// Loads the rows into the slots chosen by state_read_meta, which must have run first and set head.
// Types and row sizes are compared with this memory's tensors before each load, but earlier
// tensors may already be overwritten when a later check fails; state_read then wipes them.
bool murel_memory_recurrent::state_read_data(murel_state_reader& io, uint32_t cell_count) {
    const char* fn = "state_read_data";
    const uint32_t s_trans = read_val<uint32_t>(io);
    const uint32_t n_layer = read_val<uint32_t>(io);
    if (n_layer != get_n_layer()) {
        MUREL_LOG_ERROR("%s: mismatched layer count (%u instead of %u)\n", fn, n_layer, get_n_layer());
        return false;
    }
    if (cell_count > size || head + cell_count > size) {
        MUREL_LOG_ERROR("%s: not enough cells in kv cache to restore state (%u > %u)\n", fn, cell_count, size);
        return false;
    }
    if (s_trans != 0) {
        MUREL_LOG_ERROR("%s: incompatible s transposition\n", fn);
        return false;
    }

    // The packed rows go to consecutive slots from head on, in block 0. With head 2, 1 cell and
    // rows of 64 bytes, bytes 128 to 191 are written. With no cells the headers are still read and
    // checked, but no tensor is touched.
    auto read_rows = [&](ovra_tensor* t, size_t row_size) {
        if (cell_count > 0) io.read_to_tensor(t, row_size * head, row_size * cell_count);
    };
    // Rows are copied as raw bytes with no conversion, so a state saved with another tensor type
    // is refused.
    auto check_type = [&](const ovra_tensor* t, const char* what, uint32_t il) {
        const int32_t type = read_val<int32_t>(io);
        if (type != int32_t(t->type)) {
            MUREL_LOG_ERROR("%s: mismatched %s type (%d != %d, layer %d)\n", fn, what, int(t->type), type, int(il));
            return false;
        }
        return true;
    };
    auto check_row = [&](size_t expected, const char* what, uint32_t il) {
        const uint64_t row_size = read_val<uint64_t>(io);
        if (row_size != expected) {
            MUREL_LOG_ERROR("%s: mismatched %s row size (%zu != %zu, layer %d)\n", fn, what, expected,
                            size_t(row_size), int(il));
            return false;
        }
        return true;
    };

    for (uint32_t il = 0; il < n_layer; ++il) {
        ovra_tensor* r = r_l[il];
        if (!r) continue;
        if (!check_type(r, "r", il)) return false;
        const size_t r_row = ovra_row_size(r->type, r->ne[0]);
        if (!check_row(r_row, "r", il)) return false;
        read_rows(r, r_row);
        // The ple rows have a row size but no type in the stream, so the size is the one check
        // made on them.
        if (ovra_tensor* p = ple_r_l[il]) {
            const size_t p_row = ovra_row_size(p->type, p->ne[0]);
            if (!check_row(p_row, "ple", il)) return false;
            read_rows(p, p_row);
        }
    }
    for (uint32_t il = 0; il < n_layer; ++il) {
        ovra_tensor* s = s_l[il];
        if (!s) continue;
        if (!check_type(s, "s", il)) return false;
        const size_t s_row = ovra_row_size(s->type, hparams.n_embd_s());
        if (!check_row(s_row, "s", il)) return false;
        read_rows(s, s_row);
    }
    // The stream does not record whether it was saved with replay. Saving and reading memories
    // must agree on rs_replay, since it adds both a count per slot and these tensors.
    if (rs_replay) {
        for (uint32_t il = 0; il < n_layer; ++il) {
            for (ovra_tensor* t : {spk_l[il], spv_l[il], spgb_l[il]}) {
                if (!t) continue;
                const size_t row = ovra_row_size(t->type, t->ne[0]);
                if (!check_row(row, "pending", il)) return false;
                read_rows(t, row);
            }
        }
    }
    return true;
}

// Undoes a failed restore. For the whole memory clear(true) is enough; for one sequence the slot
// is released and, when count is not 0, its possibly half-written rows are zeroed.
void murel_memory_recurrent::state_read_discard(murel_seq_id seq_id, uint32_t from, uint32_t count) {
    if (seq_id == -1) {
        clear(true);
        return;
    }
    seq_rm(seq_id, -1, -1);
    // Without allocated buffers there is no tensor memory to zero.
    if (count == 0 || bufs.get_no_alloc()) return;
    if (from + count > size) return;
    // The offsets are those of read_rows, row * from for row * count bytes, so the rows of other
    // slots keep their contents.
    for (uint32_t il = 0; il < get_n_layer(); ++il) {
        if (ovra_tensor* r = r_l[il]) {
            const size_t row = ovra_row_size(r->type, r->ne[0]);
            ovra_backend_tensor_memset(r, 0, row * from, row * count);
        }
        if (ovra_tensor* s = s_l[il]) {
            const size_t row = ovra_row_size(s->type, hparams.n_embd_s());
            ovra_backend_tensor_memset(s, 0, row * from, row * count);
        }
        if (ovra_tensor* p = ple_r_l[il]) {
            const size_t row = ovra_row_size(p->type, p->ne[0]);
            ovra_backend_tensor_memset(p, 0, row * from, row * count);
        }
    }
}
