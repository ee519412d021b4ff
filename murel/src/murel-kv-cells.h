// Cell bookkeeping of one KV cache stream: position, sequence set, pending
// shift and extension record of every cell, with per-sequence indexes that
// keep min/max, range removal and cell listing proportional to what they touch.
#pragma once

#include "murel.h"
#include "ovra.h"

#include <bitset>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#define MUREL_KV_MAX_SEQ 256

// A set of sequence ids 0..255; every access checks the id.
struct murel_kv_seq_set {
    std::bitset<MUREL_KV_MAX_SEQ> bits;

    // The subscript operator of std::bitset has no range check, so set() and reset() would write
    // out of bounds on a bad id without this throw.
    static void check(int32_t s) {
        if (s < 0 || s >= MUREL_KV_MAX_SEQ) throw std::out_of_range("invalid bitset position");
    }
    bool test(int32_t s) const {
        check(s);
        return bits.test(size_t(s));
    }
    void set(int32_t s) {
        check(s);
        bits[size_t(s)] = true;
    }
    void reset(int32_t s) {
        check(s);
        bits[size_t(s)] = false;
    }
    void clear() { bits.reset(); }
    bool none() const { return bits.none(); }
    size_t count() const { return bits.count(); }
    bool operator==(const murel_kv_seq_set& o) const { return bits == o.bits; }
};

// Recorded with a cell: the second and third position component of
// multi-component positions and the token the cell was filled with.
struct murel_kv_cell_extra {
    int32_t x = 0;
    int32_t y = 0;
    int32_t token = -1;
};

// One sequence group of the kv-rows input: its sequences and the lowest
// position still visible (-1: no threshold).
struct murel_kv_seq_group {
    std::vector<murel_seq_id> seqs;
    int32_t threshold = -1;
};

// pos and seq hold the data; used_cells, seq_entries and seq_cells are indexes derived from them,
// so a change to a cell's position or sequence set must update them in step. The key in
// seq_entries contains the position, so entries are erased while the old position is still stored
// and inserted again after the new one is written.
class murel_kv_cells {
public:
    uint32_t size() const { return uint32_t(pos.size()); }
    uint32_t get_used() const { return uint32_t(used_cells.size()); }
    // used_cells is ordered, so its last element is the highest used cell: with cells 0 and 5 in
    // use the result is 6.
    uint32_t used_max_p1() const { return used_cells.empty() ? 0 : *used_cells.rbegin() + 1; }
    bool get_has_shift() const { return has_shift; }

    bool is_empty(uint32_t i) const { return pos.at(i) == -1; }
    murel_pos pos_get(uint32_t i) const { return pos.at(i); }
    bool pos_in(uint32_t i, murel_pos p0, murel_pos p1) const { return pos.at(i) >= p0 && pos[i] < p1; }
    int32_t get_shift(uint32_t i) const { return shift.at(i); }
    const murel_kv_cell_extra& extra_get(uint32_t i) const { return extra.at(i); }
    bool seq_has(uint32_t i, murel_seq_id s) const { return seq.at(i).test(s); }
    uint32_t seq_count(uint32_t i) const { return uint32_t(seq.at(i).count()); }
    const murel_kv_seq_set& seq_set_get(uint32_t i) const { return seq.at(i); }

    murel_seq_id seq_get(uint32_t i) const {
        const murel_kv_seq_set& ss = seq.at(i);
        if (ss.none()) return -1;
        for (int32_t s = 0; s < MUREL_KV_MAX_SEQ; s++) {
            if (ss.bits[size_t(s)]) return s;
        }
        return -1;
    }

    // Entries sort by position first, so the two ends of the set give min and max without a scan;
    // -1 stands for a sequence with no cells.
    murel_pos seq_pos_min(murel_seq_id s) const {
        murel_kv_seq_set::check(s);
        const auto& e = seq_entries[size_t(s)];
        return e.empty() ? -1 : e.begin()->first;
    }
    murel_pos seq_pos_max(murel_seq_id s) const {
        murel_kv_seq_set::check(s);
        const auto& e = seq_entries[size_t(s)];
        return e.empty() ? -1 : e.rbegin()->first;
    }
    // Cell of the last (position, cell) entry of s at or before p; false when none.
    bool seq_find_at_or_before(murel_seq_id s, murel_pos p, uint32_t& cell) const {
        murel_kv_seq_set::check(s);
        const auto& e = seq_entries[size_t(s)];
        // Pairing p with the largest cell number lands past the entries at p itself, and one step
        // back gives the answer. With entries (3,7), (5,1), (5,9), p = 5 yields cell 9, p = 4
        // yields cell 7 and p = 2 finds nothing.
        auto it = e.upper_bound({p, UINT32_MAX});
        if (it == e.begin()) return false;
        --it;
        cell = it->second;
        return true;
    }
    // Number of entries of s at or above position p.
    size_t seq_count_from(murel_seq_id s, murel_pos p) const {
        murel_kv_seq_set::check(s);
        const auto& e = seq_entries[size_t(s)];
        if (p <= INT32_MIN) return e.size();
        return size_t(std::distance(e.lower_bound({p, 0}), e.end()));
    }
    const std::set<std::pair<murel_pos, uint32_t>>& seq_entries_get(murel_seq_id s) const {
        murel_kv_seq_set::check(s);
        return seq_entries[size_t(s)];
    }
    size_t seq_cells_words(murel_seq_id s) const {
        murel_kv_seq_set::check(s);
        return seq_cells[size_t(s)].size();
    }

    void resize(uint32_t n) {
        pos.resize(n);
        extra.resize(n);
        shift.resize(n);
        seq.resize(n);
        // The word count of a bitmap follows the cell count, so old bitmaps are dropped here and
        // bitmap_set allocates them anew on first use.
        for (auto& b : seq_cells) b.clear();
        reset();
    }

    void reset() {
        for (uint32_t i = 0; i < size(); i++) {
            pos[i] = -1;
            extra[i] = {};
            shift[i] = 0;
            seq[i].clear();
        }
        has_shift = false;
        used_cells.clear();
        for (auto& e : seq_entries) e.clear();
        for (auto& b : seq_cells) std::fill(b.begin(), b.end(), 0);
    }

    void reset_shift() {
        has_shift = false;
        std::fill(shift.begin(), shift.end(), 0);
    }

    // Fills an empty cell. It must run before seq_add, which needs the position to build the index
    // key.
    void pos_set(uint32_t i, murel_pos p) {
        OVRA_ASSERT(i < size());
        OVRA_ASSERT(pos[i] == -1);
        OVRA_ASSERT(p >= 0);
        pos[i] = p;
        used_cells.insert(i);
    }

    void extra_set(uint32_t i, const murel_kv_cell_extra& e) { extra.at(i) = e; }

    void seq_add(uint32_t i, murel_seq_id s) {
        OVRA_ASSERT(i < size());
        OVRA_ASSERT(pos[i] != -1);
        seq[i].set(s);
        seq_pos_add(s, i);
    }

    void rm(uint32_t i) {
        OVRA_ASSERT(i < size());
        OVRA_ASSERT(pos[i] != -1);
        seq_pos_rm(i);
        seq[i].clear();
        make_empty(i);
    }

    // Removes s from every cell in [p0, p1); the lowest cell that became
    // empty, or size() when none did.
    uint32_t seq_rm_range(murel_seq_id s, murel_pos p0, murel_pos p1) {
        murel_kv_seq_set::check(s);
        uint32_t result = size();
        auto& e = seq_entries[size_t(s)];
        auto it = e.lower_bound({p0, 0});
        while (it != e.end() && it->first < p1) {
            const uint32_t c = it->second;
            // Erasing through the iterator yields the next entry; going through seq_pos_rm would
            // invalidate it. make_empty below leaves seq_entries alone, so the walk can go on.
            it = e.erase(it);
            seq[c].reset(s);
            bitmap_clear(s, c);
            if (seq[c].none()) {
                make_empty(c);
                // Entries come in position order, not cell order, so the lowest cell needs a
                // running minimum.
                result = std::min(result, c);
            }
        }
        return result;
    }

    // True when cell i was emptied.
    bool seq_keep(uint32_t i, murel_seq_id s) {
        if (seq.at(i).test(s)) {
            seq_pos_rm(i);
            seq[i].clear();
            seq[i].set(s);
            seq_pos_add(s, i);
            return false;
        }
        if (!seq[i].none()) {
            rm(i);
            return true;
        }
        return false;
    }

    // True when the cell fell below position 0 and became empty.
    bool pos_add(uint32_t i, murel_pos d) {
        OVRA_ASSERT(i < size());
        OVRA_ASSERT(pos[i] != -1);
        seq_pos_rm(i);
        pos[i] += d;
        // Deltas add up until reset_shift: +5 followed by -2 leaves 3 pending.
        shift[i] += d;
        has_shift = true;
        // Position 3 with d = -5 gives -2, so the cell is dropped. Its index entries are already
        // gone, and make_empty also discards the pending shift.
        if (pos[i] < 0) {
            seq[i].clear();
            make_empty(i);
            return true;
        }
        seq_pos_add(i);
        return false;
    }

    void pos_div(uint32_t i, int d) {
        OVRA_ASSERT(i < size());
        OVRA_ASSERT(pos[i] != -1);
        OVRA_ASSERT(d != 0);
        const murel_pos p_old = pos[i];
        seq_pos_rm(i);
        pos[i] = p_old / d;
        // Integer division truncates: position 7 with d = 2 becomes 3 and adds -4 to the shift.
        // Cells that collapse onto one position stay distinct in the index through their cell
        // number.
        shift[i] += pos[i] - p_old;
        seq_pos_add(i);
        has_shift = true;
    }

    // Positions, extensions, sequence sets and pending shifts of the listed
    // cells; read back only by set(). The shift travels too, so that undoing a
    // trial placement over a shifted cell keeps its pending re-rotation.
    murel_kv_cells cp(const std::vector<uint32_t>& idxs) const {
        // Slot j of the copy belongs to idxs[j], not to cell j; used_cells and the sequence
        // indexes of the copy stay empty.
        murel_kv_cells res;
        res.pos.resize(idxs.size());
        res.extra.resize(idxs.size());
        res.shift.resize(idxs.size());
        res.seq.resize(idxs.size());
        for (size_t j = 0; j < idxs.size(); j++) {
            res.pos[j] = pos.at(idxs[j]);
            res.extra[j] = extra[idxs[j]];
            res.shift[j] = shift[idxs[j]];
            res.seq[j] = seq[idxs[j]];
        }
        return res;
    }

    void set(const std::vector<uint32_t>& idxs, const murel_kv_cells& other) {
        OVRA_ASSERT(idxs.size() == other.pos.size());
        for (size_t j = 0; j < other.pos.size(); j++) {
            const uint32_t c = idxs[j];
            OVRA_ASSERT(c < size());
            // The checks down to seq_pos_rm compare or use the old state, so they run before
            // pos[c] and seq[c] are overwritten.
            if (pos[c] == -1 && other.pos[j] != -1) used_cells.insert(c);
            if (pos[c] != -1 && other.pos[j] == -1) used_cells.erase(c);
            if (pos[c] != -1) seq_pos_rm(c);
            pos[c] = other.pos[j];
            extra[c] = other.extra[j];
            seq[c] = other.seq[j];
            shift[c] = pos[c] != -1 ? other.shift[j] : 0;
            if (pos[c] != -1) seq_pos_add(c);
        }
    }

    // Row g of dst (n entries): the cells of group g's sequences at or above its
    // threshold, ascending, then -1.
    void fill_seq_rows(const std::vector<murel_kv_seq_group>& groups, int32_t* dst, uint32_t n) const {
        // Rounds up to whole words, so 70 cells need 2; words past the highest used cell need no
        // look.
        const size_t words = (size_t(used_max_p1()) + 63) / 64;
        for (size_t g = 0; g < groups.size(); g++) {
            int32_t* row = dst + g * n;
            int32_t* out = row;
            int32_t* end = row + n;
            for (size_t k = 0; k < words; k++) {
                uint64_t w = 0;
                // OR-ing the bitmaps makes a cell shared by several sequences of the group appear
                // once in the row.
                for (murel_seq_id s : groups[g].seqs) {
                    murel_kv_seq_set::check(s);
                    const auto& b = seq_cells[size_t(s)];
                    // A bitmap is still empty when its sequence has received no cell since the
                    // last resize.
                    if (k < b.size()) w |= b[k];
                }
                while (w != 0) {
                    // Takes the lowest set bit, which the next line clears, so cells come out
                    // ascending; bit 2 of word 1 is cell 66.
                    const int b = __builtin_ctzll(w);
                    w &= w - 1;
                    const uint32_t c = uint32_t(64 * k + size_t(b));
                    if (pos[c] >= groups[g].threshold) {
                        // A row that is too short stops here instead of running into the next
                        // group's row.
                        OVRA_ASSERT(out < end && "dst < end");
                        *out++ = int32_t(c);
                    }
                }
            }
            while (out < end) *out++ = -1;
        }
    }

private:
    bool has_shift = false;
    std::set<uint32_t> used_cells;
    std::vector<murel_pos> pos;
    std::vector<murel_kv_cell_extra> extra;
    // Sum of the position changes since the last reset_shift; 0 for an empty cell.
    std::vector<int32_t> shift;
    std::vector<murel_kv_seq_set> seq;
    // Pairs of position and cell for the cells whose set holds the sequence; the position must
    // equal pos[cell].
    std::set<std::pair<murel_pos, uint32_t>> seq_entries[MUREL_KV_MAX_SEQ];
    // Same membership as seq_entries, as one bit per cell, for the row fill.
    std::vector<uint64_t> seq_cells[MUREL_KV_MAX_SEQ];

    // Leaves seq and the sequence indexes to the caller, who must have cleaned them first.
    void make_empty(uint32_t i) {
        pos[i] = -1;
        extra[i] = {};
        shift[i] = 0;
        used_cells.erase(i);
    }
    void bitmap_set(murel_seq_id s, uint32_t i) {
        auto& b = seq_cells[size_t(s)];
        if (b.empty()) b.assign((size_t(size()) + 63) / 64, 0);
        b[i / 64] |= uint64_t(1) << (i % 64);
    }
    void bitmap_clear(murel_seq_id s, uint32_t i) {
        auto& b = seq_cells[size_t(s)];
        if (i / 64 < b.size()) b[i / 64] &= ~(uint64_t(1) << (i % 64));
    }
    void seq_pos_add(murel_seq_id s, uint32_t i) {
        seq_entries[size_t(s)].insert({pos[i], i});
        bitmap_set(s, i);
    }
    // pos[i] must still be the value the entry was inserted with; otherwise the erase finds
    // nothing and a stale entry stays.
    void seq_pos_rm(murel_seq_id s, uint32_t i) {
        seq_entries[size_t(s)].erase({pos[i], i});
        bitmap_clear(s, i);
    }
    void seq_pos_add(uint32_t i) {
        for (int32_t s = 0; s < MUREL_KV_MAX_SEQ; s++) {
            if (seq[i].bits[size_t(s)]) seq_pos_add(s, i);
        }
    }
    void seq_pos_rm(uint32_t i) {
        for (int32_t s = 0; s < MUREL_KV_MAX_SEQ; s++) {
            if (seq[i].bits[size_t(s)]) seq_pos_rm(s, i);
        }
    }
};
