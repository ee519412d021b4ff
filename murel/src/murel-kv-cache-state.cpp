// KV cache state: cell metadata then the K and V rows of the saved cells,
// written per stream; restore checks every count and size it reads against
// the cache before it uses it.
#include "murel-kv-cache.h"

#include "murel-impl.h"
#include "murel-model.h"

#include <stdexcept>

namespace {
using range_list = std::vector<std::pair<uint32_t, uint32_t>>;

// Writes the raw bytes of the value, so the state takes the machine's byte order and the width of
// T. Callers spell out T to pin that width, whatever type the argument has.
template <typename T>
void put(murel_state_writer& io, T v) {
    io.write(&v, sizeof(v));
}

// T must be the type that was put at this point of the stream; nothing in the state marks types,
// so a wrong width would shift all later reads.
template <typename T>
T get(murel_state_reader& io) {
    T v;
    io.read_to(&v, sizeof(v));
    return v;
}

// Maximal runs of consecutive cells, in list order.
range_list runs_of(const std::vector<uint32_t>& idxs) {
    range_list res;
    for (uint32_t c : idxs) {
        // The end of a run is exclusive. The list 3, 4, 5, 9, 2 gives [3,6), [9,10), [2,3): it is
        // not sorted, because the rows in a state follow the order of the list.
        if (!res.empty() && res.back().second == c) {
            res.back().second++;
        } else {
            res.emplace_back(c, c + 1);
        }
    }
    return res;
}
}  // namespace

// Tells whether each cell record carries x, y and token. The state does not record the answer, so
// the writing and the reading cache must agree on it.
bool murel_kv_cache::ext_in_state() const { return hparams.n_pos_per_embd() > 1 || hparams.ple_ngram_heads != 0; }

// Writes the stream count, then for each stream a cell count followed, if it is not zero, by cell
// records and tensor rows. A cache that shares another's cells writes nothing, nor does one
// without a window when only window state is asked for; state_read_mirrored returns early on the
// same two conditions, which keeps the reader aligned.
void murel_kv_cache::state_write(murel_state_writer& io, murel_seq_id seq_id, murel_state_seq_flags flags) const {
    if (share_src) return;
    if ((flags & MUREL_STATE_SEQ_FLAGS_SWA_ONLY) && swa_type == MUREL_SWA_TYPE_NONE) return;
    OVRA_ASSERT(seq_id == -1 || (seq_id >= 0 && (size_t) seq_id < seq_to_stream.size()));

    put<uint32_t>(io, n_stream);
    for (uint32_t s = 0; s < n_stream; s++) {
        const murel_kv_cells& cells = (*v_cells)[s];
        range_list ranges;
        uint32_t cell_count = 0;
        // The window is measured back from the newest position of the saved sequence. A
        // whole-cache save has no single newest position and does not use this value.
        const murel_pos pmax = seq_id >= 0 ? cells.seq_pos_max(seq_id) : -1;
        for (uint32_t i = 0; i < cells.size(); i++) {
            bool keep = !cells.is_empty(i);
            if (keep && seq_id >= 0) {
                // Saving one sequence leaves out cells that have already slid out of its window;
                // saving the whole cache keeps every cell in use.
                keep = cells.seq_has(i, seq_id) && !murel_kv_is_masked_swa(n_swa, swa_type, cells.pos_get(i), pmax);
            }
            if (!keep) continue;
            cell_count++;
            // Adjacent cells are merged so that their rows can be copied in one write: cells 0, 1,
            // 2 and 5 become [0,3) and [5,6).
            if (!ranges.empty() && ranges.back().second == i) {
                ranges.back().second++;
            } else {
                ranges.emplace_back(i, i + 1);
            }
        }
        // The reader sizes everything by cell_count while the writer copies by ranges, so the two
        // must agree before the count goes out.
        uint32_t cell_count_check = 0;
        for (const auto& r : ranges) cell_count_check += r.second - r.first;
        OVRA_ASSERT(cell_count == cell_count_check);
        put<uint32_t>(io, cell_count);
        // A zero count stands alone; the reader moves on to the next stream without expecting
        // records or rows.
        if (cell_count == 0) continue;
        state_write_meta(io, ranges, seq_id, s);
        state_write_data(io, ranges, s);
    }
}

// Each record holds the position, the number of sequence ids, the optional extension and then the
// ids. When one sequence is saved, it is the only id listed even if others share the cell, because
// the single-sequence restore accepts exactly one id per cell.
void murel_kv_cache::state_write_meta(murel_state_writer& io, const range_list& ranges, murel_seq_id seq_id,
                                      uint32_t stream) const {
    const murel_kv_cells& cells = (*v_cells)[stream];
    const bool ext = ext_in_state();
    for (const auto& r : ranges) {
        for (uint32_t i = r.first; i < r.second; i++) {
            std::vector<int32_t> ids;
            if (seq_id >= 0) {
                ids.push_back(seq_id);
            } else {
                for (uint32_t q = 0; q < n_seq_max && q < MUREL_KV_MAX_SEQ; q++) {
                    if (cells.seq_has(i, int32_t(q))) ids.push_back(int32_t(q));
                }
            }
            put<int32_t>(io, cells.pos_get(i));
            put<uint32_t>(io, uint32_t(ids.size()));
            if (ext) {
                const murel_kv_cell_extra& e = cells.extra_get(i);
                put<int32_t>(io, e.x);
                put<int32_t>(io, e.y);
                put<int32_t>(io, e.token);
            }
            for (int32_t id : ids) put<int32_t>(io, id);
        }
    }
}

// Writes four header words, then the keys of all layers, then the values of all layers. The ranges
// themselves are not stored; the reader knows only the number of cells and their order, and may
// place them elsewhere.
void murel_kv_cache::state_write_data(murel_state_writer& io, const range_list& ranges, uint32_t stream) const {
    const uint32_t kv_size = (*v_cells)[stream].size();
    put<uint32_t>(io, v_trans ? 1 : 0);
    put<uint32_t>(io, uint32_t(layers.size()));
    put<uint32_t>(io, n_rot_k);
    put<uint32_t>(io, n_rot_v);
    for (const auto& l : layers) {
        ovra_tensor* k = l.k_stream[stream];
        const uint64_t row = ovra_row_size(k->type, hparams.n_embd_k_gqa(l.il));
        put<int32_t>(io, int32_t(k->type));
        put<uint64_t>(io, row);
        // Keys are stored one row per cell. With rows of 64 bytes, [0,3) and [5,6) become 192
        // bytes from offset 0 and 64 bytes from offset 320.
        for (const auto& r : ranges) io.write_tensor(k, r.first * row, (r.second - r.first) * row);
    }
    for (const auto& l : layers) {
        ovra_tensor* v = l.v_stream[stream];
        // A layer without a value tensor leaves no trace in the state; the reader skips it by the
        // same test on its own tensor.
        if (!v) continue;
        put<int32_t>(io, int32_t(v->type));
        if (!v_trans) {
            const uint64_t row = ovra_row_size(v->type, hparams.n_embd_v_gqa(l.il));
            put<uint64_t>(io, row);
            for (const auto& r : ranges) io.write_tensor(v, r.first * row, (r.second - r.first) * row);
        } else {
            const uint32_t el = uint32_t(ovra_type_size(v->type));
            const uint32_t n_embd_v = hparams.n_embd_v_gqa(l.il);
            put<uint32_t>(io, el);
            put<uint32_t>(io, n_embd_v);
            // Transposed values keep all cells of one component together, so each component needs
            // its own write per range. With 1024 cells of 2-byte elements, component 3 of range
            // [10,14) is 8 bytes at offset (3 * 1024 + 10) * 2 = 6164.
            for (uint32_t j = 0; j < n_embd_v; j++) {
                for (const auto& r : ranges) {
                    io.write_tensor(v, (size_t(j) * kv_size + r.first) * el, size_t(r.second - r.first) * el);
                }
            }
        }
    }
}

// With neither an output layout nor a mirror, this cache chooses the cells by itself.
void murel_kv_cache::state_read(murel_state_reader& io, murel_seq_id seq_id, murel_state_seq_flags flags) {
    state_read_mirrored(io, seq_id, flags, nullptr, nullptr);
}

// Restores what state_write produced and throws on failure. If out is given, it receives the cells
// used in each stream; passed as mirror to a second cache, that layout makes a single-sequence
// restore take the same cell indices there. The early returns leave out as it was.
void murel_kv_cache::state_read_mirrored(murel_state_reader& io, murel_seq_id seq_id, murel_state_seq_flags flags,
                                         slot_info_vec_t* out, const slot_info_vec_t* mirror) {
    if (share_src) return;
    if ((flags & MUREL_STATE_SEQ_FLAGS_SWA_ONLY) && swa_type == MUREL_SWA_TYPE_NONE) return;
    OVRA_ASSERT(seq_id == -1 || (seq_id >= 0 && (size_t) seq_id < seq_to_stream.size()));

    if (out) out->assign(n_stream, slot_info{});
    if (mirror && mirror->size() != n_stream) {
        throw std::runtime_error("failed to restore kv cache: mirrored slot layout has the wrong stream count");
    }
    // A stream that fails mid-way throws after discarding what it restored;
    // a short state anywhere leaves the sequence (or the cache) empty, never half-written.
    // Nothing is touched before the stream count matches.
    const uint32_t n_stream_read = get<uint32_t>(io);
    if (n_stream_read != n_stream) throw std::runtime_error("n_stream mismatch");
    // A whole restore fills cells from index 0 and adds sequence ids without removing old ones, so
    // the cache has to be empty first.
    if (seq_id == -1) clear(true);

    for (uint32_t s = 0; s < n_stream; s++) {
        uint32_t cell_count = 0;
        bool have_count = true;
        // The count is read in its own try block so that a state ending here is still discarded
        // before the throw. No cells are known yet, so sinfo is empty.
        try {
            cell_count = get<uint32_t>(io);
        } catch (...) {
            have_count = false;
        }
        // A whole restore keeps the stream numbers. A single sequence goes to the stream it is
        // mapped to in this cache, whichever stream it was saved from.
        const uint32_t strm = seq_id == -1 ? s : seq_to_stream[size_t(seq_id)];
        slot_info sinfo;
        if (!have_count) {
            discard_restored(seq_id, strm, sinfo);
            throw std::runtime_error("failed to restore kv cache");
        }
        if (cell_count == 0) {
            // Two caches restored to one layout must hold cells in the same streams, so an empty
            // stream here cannot match a filled one in the mirror.
            if (mirror && !(*mirror)[s].empty() && !(*mirror)[s].idxs[0].empty()) {
                throw std::runtime_error("failed to restore kv cache: mirrored cache holds cells this one does not");
            }
            continue;
        }
        bool ok = false;
        try {
            // The records come first because they settle which cells are used; state_read_data
            // needs sinfo to know where the rows go. A false result and an exception both end in
            // the discard below.
            ok = state_read_meta(io, strm, cell_count, sinfo, seq_id, mirror ? &(*mirror)[s] : nullptr);
            if (ok) ok = state_read_data(io, strm, cell_count, sinfo);
        } catch (const std::exception& e) {
            MUREL_LOG_ERROR("%s: %s\n", "state_read", e.what());
            ok = false;
        }
        if (ok) {
            // The layout is handed out only once records and rows have both been restored.
            if (out) (*out)[s] = sinfo;
            continue;
        }
        discard_restored(seq_id, strm, sinfo);
        throw std::runtime_error("failed to restore kv cache");
    }
}

// Restores the cell records and fills sinfo with the destination of each saved cell, in saved
// order. A whole restore packs the cells from index 0, so saved cells 0, 1, 2 and 5 land in 0 to
// 3. A single sequence is placed through a micro-batch instead, because other sequences may occupy
// cells. On false, the caller cleans up.
bool murel_kv_cache::state_read_meta(murel_state_reader& io, uint32_t strm, uint32_t cell_count, slot_info& sinfo,
                                     murel_seq_id dest_seq_id, const slot_info* mirror) {
    const char* fn = "state_read_meta";
    murel_kv_cells& cells = (*v_cells)[strm];
    const bool ext = ext_in_state();
    // Checked before the count is used to index cells or to size the micro-batch.
    if (cell_count > cells.size()) {
        MUREL_LOG_ERROR("%s: not enough cells in kv cache\n", fn);
        return false;
    }
    auto mirror_cells = [](const slot_info* m) -> int {
        return (m && m->idxs.size() == 1) ? int(m->idxs[0].size()) : 0;
    };

    if (dest_seq_id == -1) {
        // Only the number of cells is compared, since a whole restore uses cells 0 to cell_count -
        // 1 in any case.
        if (mirror && (mirror->idxs.size() != 1 || mirror->idxs[0].size() != cell_count)) {
            MUREL_LOG_ERROR("%s: mirrored slot layout holds %d cells, this cache restores %d\n", fn,
                            mirror_cells(mirror), int(cell_count));
            return false;
        }
        sinfo.s0 = sinfo.s1 = strm;
        sinfo.strm = {strm};
        sinfo.idxs = {{}};
        for (uint32_t i = 0; i < cell_count; i++) {
            const murel_pos pos = get<int32_t>(io);
            const uint32_t n_seq_id = get<uint32_t>(io);
            if (!murel_state_pos_valid(pos)) {
                MUREL_LOG_ERROR("%s: invalid position %d\n", fn, pos);
                return false;
            }
            // Bounds the id loop below before any id is read; an id count equal to n_seq_max is
            // still accepted.
            if (n_seq_id > n_seq_max) {
                MUREL_LOG_ERROR("%s: invalid seq_id count %u for %u sequences\n", fn, n_seq_id, n_seq_max);
                return false;
            }
            cells.pos_set(i, pos);
            sinfo.idxs[0].push_back(i);
            if (ext) {
                murel_kv_cell_extra e;
                e.x = get<int32_t>(io);
                e.y = get<int32_t>(io);
                e.token = get<int32_t>(io);
                cells.extra_set(i, e);
            }
            for (uint32_t k = 0; k < n_seq_id; k++) {
                const murel_seq_id id = get<int32_t>(io);
                // Ids must lie below n_seq_max; with 4 sequences, 3 passes and 4 is refused. The
                // cells filled so far are cleared by the caller.
                if (id < 0 || uint32_t(id) >= n_seq_max) {
                    MUREL_LOG_ERROR("%s: invalid seq_id, %d is out of range [0, %u)\n", fn, id, n_seq_max);
                    return false;
                }
                cells.seq_add(i, id);
            }
        }
        v_heads[strm] = 0;
        return true;
    }

    // The sequence's old cells are released before a slot is sought, so the restored cells may
    // take their place.
    seq_rm(dest_seq_id, -1, -1);
    murel_batch_allocr balloc(hparams.n_pos_per_embd(), false);
    murel_ubatch ubatch = balloc.ubatch_reserve(cell_count, 1);
    ubatch.token = nullptr;  // restored cells carry no token unless the state holds their extension
    ubatch.data->seq_id_data.assign(cell_count, dest_seq_id);
    // Each token's id list points into seq_id_data. The vector gets its full size first, as
    // growing it later would leave these pointers dangling.
    for (uint32_t i = 0; i < cell_count; i++) ubatch.seq_id[i] = &ubatch.data->seq_id_data[i];
    std::vector<murel_kv_cell_extra> extras;
    for (uint32_t i = 0; i < cell_count; i++) {
        const murel_pos pos = get<int32_t>(io);
        const uint32_t n_seq_id = get<uint32_t>(io);
        // A state of the whole cache can hold cells with several ids or none; such a cell cannot
        // be restored into one sequence.
        if (n_seq_id != 1) {
            MUREL_LOG_ERROR("%s: invalid seq_id-agnostic kv cell\n", fn);
            return false;
        }
        if (!murel_state_pos_valid(pos)) {
            MUREL_LOG_ERROR("%s: invalid position %d\n", fn, pos);
            return false;
        }
        ubatch.pos[i] = pos;
        if (ext) {
            murel_kv_cell_extra e;
            e.x = get<int32_t>(io);
            e.y = get<int32_t>(io);
            e.token = get<int32_t>(io);
            // The extensions wait here because the destination cells are not chosen yet.
            extras.push_back(e);
            // Positions are laid out in sections of cell_count entries: position, then y, then x.
            // With 4 cells, cell 1 uses entries 1, 5 and 9.
            if (hparams.n_pos_per_embd() > 1) {
                ubatch.pos[i + cell_count] = e.y;
                ubatch.pos[i + 2 * cell_count] = e.x;
            }
        }
        (void)get<int32_t>(io);  // the stored id; the cells go to dest_seq_id
        ubatch.n_seq_id[i] = 1;
        ubatch.seq_id[i][0] = dest_seq_id;
    }
    ubatch.seq_id_unq[0] = dest_seq_id;

    if (mirror) {
        if (mirror->idxs.size() != 1 || mirror->idxs[0].size() != cell_count) {
            MUREL_LOG_ERROR("%s: mirrored slot layout holds %d cells, this cache restores %d\n", fn,
                            mirror_cells(mirror), int(cell_count));
            return false;
        }
        // Each cell is checked for range and use before the first one is filled, so an occupied
        // cell is never overwritten. On failure sinfo names no cells, which keeps discard_restored
        // from zeroing rows that belong to others.
        for (uint32_t c : mirror->idxs[0]) {
            if (c >= cells.size() || !cells.is_empty(c)) {
                MUREL_LOG_ERROR("%s: cell %u of the mirrored slot layout is not free\n", fn, c);
                sinfo.clear();
                return false;
            }
        }
        sinfo = *mirror;
        // The cell indices come from the mirror, but the stream is the one this cache uses for the
        // sequence.
        sinfo.s0 = sinfo.s1 = strm;
        sinfo.strm = {strm};
    } else {
        sinfo = find_slot(ubatch, false);
        if (sinfo.empty()) {
            MUREL_LOG_ERROR("%s: failed to find %d available cells in kv cache\n", fn, int(cell_count));
            return false;
        }
    }
    // Marks the chosen cells with their positions and sequence. The extensions follow afterwards,
    // since the micro-batch carries no tokens to fill them from.
    apply_ubatch(sinfo, ubatch);
    for (size_t i = 0; i < extras.size(); i++) cells.extra_set(sinfo.idxs[0][i], extras[i]);

    MUREL_LOG_DEBUG("%s: cell_count = %d, dest_seq_id = %d\n", fn, int(cell_count), dest_seq_id);
    OVRA_ASSERT(sinfo.n_stream() == 1);
    OVRA_ASSERT(sinfo.idxs[0].size() == cell_count);
    // Confirms that saved cell i now sits at idxs[0][i]. The rows are read in that order, so a
    // mismatch would pair data with the wrong positions.
    for (uint32_t i = 0; i < cell_count; i++) {
        const uint32_t idx = sinfo.idxs[0][i];
        OVRA_ASSERT(cells.pos_get(idx) == ubatch.pos[i]);
        OVRA_ASSERT(cells.seq_has(idx, dest_seq_id));
    }
    return true;
}

// Reads the rows into the cells of sinfo. Type, layout and size must equal this cache's own, as
// nothing is converted. A failure in a later layer leaves earlier layers written, which the caller
// then discards.
bool murel_kv_cache::state_read_data(murel_state_reader& io, uint32_t strm, uint32_t cell_count,
                                     const slot_info& sinfo) {
    const char* fn = "state_read_data";
    const uint32_t kv_size = (*v_cells)[strm].size();
    // The runs are those of the destination, not of the writer. Four rows saved from [0,3) and
    // [5,6) can be read in one piece into [7,11), since only their order and total matter.
    const range_list ranges = runs_of(sinfo.idxs.at(0));

    const uint32_t v_trans_read = get<uint32_t>(io);
    const uint32_t n_layer = get<uint32_t>(io);
    const uint32_t n_rot_k_read = get<uint32_t>(io);
    const uint32_t n_rot_v_read = get<uint32_t>(io);
    if (n_layer != layers.size()) {
        MUREL_LOG_ERROR("%s: mismatched layer count (%u instead of %u)\n", fn, n_layer, uint32_t(layers.size()));
        return false;
    }
    if (cell_count > kv_size) {
        MUREL_LOG_ERROR("%s: not enough cells in kv cache to restore state (%u > %u)\n", fn, cell_count, kv_size);
        return false;
    }
    // The two layouts order the same bytes differently, so rows from one cannot be copied into the
    // other.
    if (bool(v_trans_read) != v_trans) {
        MUREL_LOG_ERROR("%s: incompatible V transposition\n", fn);
        return false;
    }
    if (n_rot_k_read != n_rot_k) {
        MUREL_LOG_ERROR("%s: incompatible key rotation (%u instead of %u)\n", fn, n_rot_k_read, n_rot_k);
        return false;
    }
    if (n_rot_v_read != n_rot_v) {
        MUREL_LOG_ERROR("%s: incompatible value rotation (%u instead of %u)\n", fn, n_rot_v_read, n_rot_v);
        return false;
    }

    for (const auto& l : layers) {
        ovra_tensor* k = l.k_stream[strm];
        const int32_t type = get<int32_t>(io);
        if (type != int32_t(k->type)) {
            MUREL_LOG_ERROR("%s: mismatched key type (%d != %d, layer %d)\n", fn, int(k->type), type, int(l.il));
            return false;
        }
        // The stored row size also catches a key width that differs although the type is equal.
        const uint64_t row_read = get<uint64_t>(io);
        const size_t row = ovra_row_size(k->type, hparams.n_embd_k_gqa(l.il));
        if (row_read != row) {
            MUREL_LOG_ERROR("%s: mismatched key row size (%zu != %zu, layer %d)\n", fn, row, size_t(row_read),
                            int(l.il));
            return false;
        }
        for (const auto& r : ranges) io.read_to_tensor(k, r.first * row, (r.second - r.first) * row);
    }
    for (const auto& l : layers) {
        ovra_tensor* v = l.v_stream[strm];
        // Must skip exactly the layers that the writer skipped, or the next type field would be
        // read from the wrong place.
        if (!v) continue;
        const int32_t type = get<int32_t>(io);
        if (type != int32_t(v->type)) {
            MUREL_LOG_ERROR("%s: mismatched value type (%d != %d, layer %d)\n", fn, int(v->type), type, int(l.il));
            return false;
        }
        if (!v_trans) {
            const uint64_t row_read = get<uint64_t>(io);
            const size_t row = ovra_row_size(v->type, hparams.n_embd_v_gqa(l.il));
            if (row_read != row) {
                MUREL_LOG_ERROR("%s: mismatched value row size (%zu != %zu, layer %d)\n", fn, row, size_t(row_read),
                                int(l.il));
                return false;
            }
            for (const auto& r : ranges) io.read_to_tensor(v, r.first * row, (r.second - r.first) * row);
        } else {
            const uint32_t el_read = get<uint32_t>(io);
            const size_t el = ovra_type_size(v->type);
            if (el_read != el) {
                MUREL_LOG_ERROR("%s: mismatched value element size (%zu != %zu, layer %d)\n", fn, el,
                                size_t(el_read), int(l.il));
                return false;
            }
            const uint32_t n_embd_read = get<uint32_t>(io);
            const uint32_t n_embd_v = hparams.n_embd_v_gqa(l.il);
            if (n_embd_read != n_embd_v) {
                MUREL_LOG_ERROR("%s: mismatched GQA embedding size (%u != %u, layer %d)\n", fn, n_embd_v, n_embd_read,
                                int(l.il));
                return false;
            }
            // Components outside and runs inside, as in the writer. The stride is this cache's
            // kv_size; it may differ from the writer's, because the state holds only the saved
            // cells and no gaps.
            for (uint32_t j = 0; j < n_embd_v; j++) {
                for (const auto& r : ranges) {
                    io.read_to_tensor(v, (size_t(j) * kv_size + r.first) * el, size_t(r.second - r.first) * el);
                }
            }
        }
    }
    return true;
}

// Undoes a restore that failed part way. For one sequence it removes the cell metadata and then
// zeroes the key and value bytes of the cells in sinfo, so partly read rows do not stay behind.
void murel_kv_cache::discard_restored(murel_seq_id seq_id, uint32_t strm, const slot_info& sinfo) {
    if (seq_id == -1) {
        clear(true);
        return;
    }
    seq_rm(seq_id, -1, -1);
    // No cells were placed, so there are no rows to zero.
    if (sinfo.idxs.empty() || sinfo.idxs[0].empty()) return;
    const uint32_t kv_size = (*v_cells)[strm].size();
    const range_list ranges = runs_of(sinfo.idxs[0]);
    for (const auto& l : layers) {
        ovra_tensor* k = l.k_stream[strm];
        const size_t krow = ovra_row_size(k->type, hparams.n_embd_k_gqa(l.il));
        for (const auto& r : ranges) ovra_backend_tensor_memset(k, 0, r.first * krow, (r.second - r.first) * krow);
        ovra_tensor* v = l.v_stream[strm];
        if (!v) continue;
        if (!v_trans) {
            const size_t vrow = ovra_row_size(v->type, hparams.n_embd_v_gqa(l.il));
            for (const auto& r : ranges) ovra_backend_tensor_memset(v, 0, r.first * vrow, (r.second - r.first) * vrow);
        } else {
            const size_t el = ovra_type_size(v->type);
            // A run of transposed cells is contiguous only within one component, hence one fill
            // per component and run.
            for (uint32_t j = 0; j < hparams.n_embd_v_gqa(l.il); j++) {
                for (const auto& r : ranges) {
                    ovra_backend_tensor_memset(v, 0, (size_t(j) * kv_size + r.first) * el,
                                               size_t(r.second - r.first) * el);
                }
            }
        }
    }
}

// Drops a sequence together with its tensor data, using the cleanup of a failed restore. The list
// of cells has to be gathered first, because discard_restored begins by removing the sequence that
// identifies them.
void murel_kv_cache::discard_seq(murel_seq_id seq_id) {
    if (seq_id == -1) {
        clear(true);
        return;
    }
    OVRA_ASSERT(seq_id >= 0 && (size_t) seq_id < seq_to_stream.size());
    const uint32_t stream = seq_to_stream[size_t(seq_id)];
    const murel_kv_cells& cells = (*v_cells)[stream];
    slot_info sinfo;
    sinfo.s0 = sinfo.s1 = stream;
    sinfo.strm = {stream};
    sinfo.idxs = {{}};
    for (uint32_t i = 0; i < cells.size(); i++) {
        // Only cells held by this sequence alone are listed. A cell shared with another sequence
        // loses this id but keeps its rows, which the other still needs.
        if (!cells.is_empty(i) && cells.seq_count(i) == 1 && cells.seq_has(i, seq_id)) sinfo.idxs[0].push_back(i);
    }
    discard_restored(seq_id, stream, sinfo);
}
