// Cell table of one KV stream: the listed cases and a random walk of edits
// checked against a plain model of (position, sequences) per cell.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "murel-kv-cells.h"

namespace {

// A resized table starts empty, with -1 standing for "no sequence" and "no position". Sequence ids
// out of range are different: 256 and -1 throw instead of reading as empty.
TEST(KvCells, FreshTable) {
    murel_kv_cells c;
    c.resize(8);
    EXPECT_EQ(c.size(), 8u);
    EXPECT_EQ(c.get_used(), 0u);
    EXPECT_EQ(c.used_max_p1(), 0u);
    EXPECT_EQ(c.seq_pos_min(0), -1);
    EXPECT_EQ(c.seq_pos_max(0), -1);
    for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(c.seq_get(i), -1);
    EXPECT_THROW(c.seq_pos_min(256), std::out_of_range);
    EXPECT_THROW(c.seq_has(0, -1), std::out_of_range);
}

TEST(KvCells, RepeatedPositionsAndRangeRemoval) {
    murel_kv_cells c;
    c.resize(8);
    // Two cells share position 10 in sequence 2. Both must be kept as entries, so the per-sequence
    // index cannot be keyed by position alone.
    for (uint32_t i : {3u, 5u}) {
        c.pos_set(i, 10);
        c.seq_add(i, 2);
    }
    EXPECT_EQ(c.seq_entries_get(2).size(), 2u);
    uint32_t cell = 0;
    // On equal positions the higher cell index wins, so 5 is found rather than 3.
    ASSERT_TRUE(c.seq_find_at_or_before(2, 10, cell));
    EXPECT_EQ(cell, 5u);
    EXPECT_FALSE(c.seq_find_at_or_before(2, 9, cell));
    // The range is half-open, so 10 to 11 covers only position 10. The result is the lowest cell
    // that became empty, here 3.
    EXPECT_EQ(c.seq_rm_range(2, 10, 11), 3u);
    EXPECT_TRUE(c.is_empty(3));
    EXPECT_TRUE(c.is_empty(5));
    EXPECT_EQ(c.get_used(), 0u);

    c.pos_set(1, 4);
    c.seq_add(1, 0);
    c.seq_add(1, 1);
    // Cell 1 loses sequence 0 but is still held by sequence 1, so no cell is freed and the result
    // is the table size, 8.
    EXPECT_EQ(c.seq_rm_range(0, 0, 100), 8u);
    EXPECT_FALSE(c.is_empty(1));
    EXPECT_EQ(c.seq_get(1), 1);
}

TEST(KvCells, ShiftAndDivide) {
    murel_kv_cells c;
    c.resize(4);
    c.pos_set(0, 3);
    c.seq_add(0, 0);
    c.pos_set(1, 7);
    c.seq_add(1, 0);
    // 3 - 5 = -2 is below zero, so the cell is freed, pos_add returns true and the cell's shift
    // reads 0 again instead of -5.
    EXPECT_TRUE(c.pos_add(0, -5));
    EXPECT_TRUE(c.is_empty(0));
    EXPECT_EQ(c.get_shift(0), 0);
    EXPECT_FALSE(c.pos_add(1, -5));
    EXPECT_EQ(c.pos_get(1), 2);
    EXPECT_EQ(c.get_shift(1), -5);
    EXPECT_TRUE(c.get_has_shift());
    EXPECT_EQ(c.seq_pos_min(0), 2);

    c.reset_shift();
    c.rm(1);
    c.pos_set(2, 7);
    c.seq_add(2, 0);
    // Division truncates: 7 / 2 = 3, and the shift records the change in position, 3 - 7 = -4.
    c.pos_div(2, 2);
    EXPECT_EQ(c.pos_get(2), 3);
    EXPECT_EQ(c.get_shift(2), -4);
    EXPECT_EQ(c.seq_pos_max(0), 3);
}

TEST(KvCells, CopyAndSetRestoreExactly) {
    murel_kv_cells c;
    c.resize(70);
    c.pos_set(2, 5);
    c.seq_add(2, 0);
    c.seq_add(2, 3);
    c.extra_set(2, {1, 2, 42});
    c.pos_set(66, 9);
    c.seq_add(66, 3);
    // The list mixes two occupied cells with empty cell 4, since restoring must also bring back
    // emptiness.
    const std::vector<uint32_t> idxs = {2, 4, 66};
    murel_kv_cells saved = c.cp(idxs);
    c.rm(2);
    c.pos_set(4, 1);
    c.seq_add(4, 1);
    // Cell 66 does not hold sequence 1, so keeping only that sequence empties it.
    c.seq_keep(66, 1);
    c.set(idxs, saved);
    EXPECT_EQ(c.get_used(), 2u);
    EXPECT_EQ(c.used_max_p1(), 67u);
    EXPECT_EQ(c.pos_get(2), 5);
    EXPECT_EQ(c.extra_get(2).token, 42);
    EXPECT_TRUE(c.seq_has(2, 0) && c.seq_has(2, 3));
    EXPECT_TRUE(c.is_empty(4));
    // Sequence 1 was added to cell 4 after the copy, so set must also remove it from the
    // per-sequence index.
    EXPECT_EQ(c.seq_pos_min(1), -1);
    EXPECT_EQ(c.seq_pos_min(3), 5);
    EXPECT_EQ(c.seq_pos_max(3), 9);
    EXPECT_EQ(c.seq_pos_max(0), 5);
}

TEST(KvCells, FillSeqRowsListsGroupCellsOnce) {
    murel_kv_cells c;
    c.resize(80);
    c.pos_set(2, 10);
    c.seq_add(2, 0);
    c.seq_add(2, 1);
    c.pos_set(4, 1);
    c.seq_add(4, 1);
    c.pos_set(9, 12);
    c.seq_add(9, 0);
    c.pos_set(70, 20);
    c.seq_add(70, 2);
    std::vector<murel_kv_seq_group> groups(2);
    groups[0].seqs = {0, 1};
    // Cell 4 at position 1 falls below this threshold and is left out, although sequence 1 holds
    // it.
    groups[0].threshold = 5;
    groups[1].seqs = {2};
    // Seeding with 7 shows that the unused tail of each row of 4 is really overwritten with -1.
    std::vector<int32_t> rows(8, 7);
    c.fill_seq_rows(groups, rows.data(), 4);
    EXPECT_EQ(rows, (std::vector<int32_t>{2, 9, -1, -1, 70, -1, -1, -1}));
}

TEST(KvCells, ResetKeepsBitmapWordsResizeDropsThem) {
    murel_kv_cells c;
    c.resize(130);
    c.pos_set(0, 0);
    c.seq_add(0, 4);
    // 130 cells need three words at 64 cells per word. reset empties the sequence but keeps these
    // words, while resize drops them until the next seq_add, which then needs one word for 10
    // cells.
    EXPECT_EQ(c.seq_cells_words(4), 3u);
    c.reset();
    EXPECT_EQ(c.seq_cells_words(4), 3u);
    EXPECT_EQ(c.seq_pos_min(4), -1);
    c.resize(10);
    EXPECT_EQ(c.seq_cells_words(4), 0u);
    c.pos_set(9, 1);
    c.seq_add(9, 4);
    EXPECT_EQ(c.seq_cells_words(4), 1u);
}

// Plain model: per cell a position (-1 empty) and a set of sequences.
struct naive_cells {
    std::vector<int32_t> pos;
    std::vector<std::set<int32_t>> seq;
    // Running sum of position changes since the cell was last emptied.
    std::vector<int32_t> shift;
    explicit naive_cells(uint32_t n) : pos(n, -1), seq(n), shift(n, 0) {}
    void empty(uint32_t i) {
        pos[i] = -1;
        seq[i].clear();
        shift[i] = 0;
    }
};

// Recomputes every summary by full scan, so a stale index in the table shows up. A failed ASSERT
// only returns from this function, so the caller has to check for it.
void expect_same(const murel_kv_cells& c, const naive_cells& m, int step) {
    SCOPED_TRACE(step);
    uint32_t used = 0, max_p1 = 0;
    for (uint32_t i = 0; i < c.size(); i++) {
        ASSERT_EQ(c.pos_get(i), m.pos[i]) << "cell " << i;
        if (m.pos[i] >= 0) {
            used++;
            max_p1 = i + 1;
        }
        // Equal counts plus membership of each modelled sequence prove the two sets are equal.
        ASSERT_EQ(c.seq_count(i), m.seq[i].size()) << "cell " << i;
        for (int32_t q : m.seq[i]) ASSERT_TRUE(c.seq_has(i, q));
        ASSERT_EQ(c.get_shift(i), m.shift[i]);
    }
    ASSERT_EQ(c.get_used(), used);
    ASSERT_EQ(c.used_max_p1(), max_p1);
    for (int32_t q = 0; q < 4; q++) {
        int32_t lo = -1, hi = -1;
        size_t n = 0;
        for (uint32_t i = 0; i < c.size(); i++) {
            if (!m.seq[i].count(q)) continue;
            n++;
            // A negative lo means nothing was found yet; a plain min would stay stuck at -1.
            lo = lo < 0 ? m.pos[i] : std::min(lo, m.pos[i]);
            hi = std::max(hi, m.pos[i]);
        }
        ASSERT_EQ(c.seq_pos_min(q), lo);
        ASSERT_EQ(c.seq_pos_max(q), hi);
        ASSERT_EQ(c.seq_entries_get(q).size(), n);
        // last (pos, cell) at or before a probe position
        for (int32_t p : {0, 5, 17, 40}) {
            int64_t best = -1;
            int32_t best_pos = -1;
            for (uint32_t i = 0; i < c.size(); i++) {
                if (!m.seq[i].count(q) || m.pos[i] > p) continue;
                if (m.pos[i] > best_pos || (m.pos[i] == best_pos && int64_t(i) > best)) {
                    best_pos = m.pos[i];
                    best = i;
                }
            }
            uint32_t cell = 0;
            const bool found = c.seq_find_at_or_before(q, p, cell);
            ASSERT_EQ(found, best >= 0);
            if (found) {
                ASSERT_EQ(int64_t(cell), best);
            }
        }
    }
}

TEST(KvCells, RandomEditsMatchPlainModel) {
    // The fixed seed makes a failing step repeatable with the same standard library.
    std::mt19937 rng(1234);
    const uint32_t n = 100;
    murel_kv_cells c;
    c.resize(n);
    naive_cells m(n);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int step = 0; step < 3000; step++) {
        const int op = rnd(0, 7);
        const uint32_t i = uint32_t(rnd(0, int(n) - 1));
        const int32_t q = rnd(0, 3);
        if (op <= 1) {
            // An occupied cell keeps its position and only gains a sequence; pos_set is called on
            // empty cells alone.
            if (m.pos[i] < 0) {
                const int32_t p = rnd(0, 40);
                c.pos_set(i, p);
                m.pos[i] = p;
            }
            c.seq_add(i, q);
            m.seq[i].insert(q);
        } else if (op == 2) {
            // p1 may equal p0, an empty range that must remove nothing and return n.
            const int32_t p0 = rnd(0, 40), p1 = p0 + rnd(0, 10);
            uint32_t expect = n;
            for (uint32_t k = 0; k < n; k++) {
                // The order of these tests matters: erase runs only for positions in range, and
                // the emptiness check must see the set after it. A cell that keeps another
                // sequence does not lower expect.
                if (m.pos[k] >= p0 && m.pos[k] < p1 && m.seq[k].erase(q) && m.seq[k].empty()) {
                    m.empty(k);
                    expect = std::min(expect, k);
                }
            }
            ASSERT_EQ(c.seq_rm_range(q, p0, p1), expect);
        } else if (op == 3 && m.pos[i] >= 0) {
            c.rm(i);
            m.empty(i);
        } else if (op == 4 && m.pos[i] >= 0) {
            const int32_t d = rnd(-6, 6);
            const bool gone = c.pos_add(i, d);
            m.pos[i] += d;
            m.shift[i] += d;
            ASSERT_EQ(gone, m.pos[i] < 0);
            if (m.pos[i] < 0) m.empty(i);
        } else if (op == 5 && m.pos[i] >= 0) {
            const int d = rnd(2, 3);
            // The old position is needed for the shift: 7 divided by 3 gives 2 and adds -5.
            const int32_t old = m.pos[i];
            c.pos_div(i, d);
            m.pos[i] = old / d;
            m.shift[i] += m.pos[i] - old;
        } else if (op == 6) {
            const bool emptied = c.seq_keep(i, q);
            bool want = false;
            // Three cases: a cell holding q keeps just q, a cell holding only others is emptied
            // and reports true, and an already empty cell reports false.
            if (m.seq[i].count(q)) {
                m.seq[i] = {q};
            } else if (!m.seq[i].empty()) {
                m.empty(i);
                want = true;
            }
            ASSERT_EQ(emptied, want);
        } else if (op == 7) {
            // trial placement undone: cp, overwrite, set
            std::vector<uint32_t> idxs = {i, uint32_t(rnd(0, int(n) - 1))};
            // Equal draws are reduced to one, so cp and set see each index once.
            if (idxs[0] == idxs[1]) idxs.pop_back();
            murel_kv_cells saved = c.cp(idxs);
            // The model is left untouched here, so expect_same fails if set leaves any trace of
            // position 99 or the added sequence 3.
            for (uint32_t k : idxs) {
                if (!c.is_empty(k)) c.rm(k);
                c.pos_set(k, 99);
                c.seq_add(k, 3);
            }
            c.set(idxs, saved);
        }
        // A cell with a position and no sequence only arises from a bare pos_set; keep the model in step.
        for (uint32_t k = 0; k < n; k++) {
            if (m.pos[k] >= 0 && m.seq[k].empty() && c.seq_count(k) == 0 && !c.is_empty(k)) {
                c.rm(k);
                m.empty(k);
            }
        }
        expect_same(c, m, step);
        // Stops at the first mismatch, as later steps would only repeat it.
        if (HasFatalFailure()) return;
    }
}

}  // namespace
