// Recurrent state slots: slot search, sharing after copies, rollback in
// snapshot and replay mode, the sequence operations and state save/restore.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "memory_test_util.h"
#include "murel-log-capture.h"
#include "murel-memory-recurrent.h"

using memtest::make_ubatch;
using memtest::vec_reader;
using memtest::vec_writer;

namespace {

// Drives the recurrent memory without running a graph: micro-batches are placed through
// find_slot(), or through the contexts of init_batch(), and the tests then inspect the
// bookkeeping. The cells array serves two purposes, since entry s stores in its tail the slot used
// by sequence s, while the slot's own data, such as position, sequence ids and source, sits in the
// entry the tail points to. A partial seq_rm() in snapshot mode only records how far to go back in
// rs_idx; s_copy() later turns this into a source column and resets it. Because no graph runs,
// state tensors keep the bytes that fill_states() or a restore put there.
bool has_line(const murel_log_capture& log, const char* text) {
    return std::any_of(log.lines.begin(), log.lines.end(),
                       [text](const std::string& l) { return l.find(text) != std::string::npos; });
}

struct rs_fixture {
    modeltest::stand_in_model model;
    std::unique_ptr<murel_memory_recurrent> mem;

    // By default no tensor data is allocated, which is enough for tests of slots and positions.
    // Tests that write, read or save state contents must pass alloc = true.
    explicit rs_fixture(uint32_t n_rs_seq = 0, bool replay = false, uint32_t n_seq_max = 4, bool alloc = false,
                        layer_filter_fn filter = nullptr, ovra_type type_r = OVRA_TYPE_F32) {
        memtest::set_recurrent_layers(model.hparams, 4);
        model.params.no_alloc = !alloc;
        if (!filter) {
            // The filter keeps a pointer into the model member. The model is declared before mem
            // and is therefore destroyed after it, so the pointer stays valid for as long as the
            // memory exists.
            const murel_hparams* hp = &model.hparams;
            filter = [hp](int32_t il) { return hp->is_recr(uint32_t(il)); };
        }
        mem = std::make_unique<murel_memory_recurrent>(model, !alloc, type_r, OVRA_TYPE_F32, false,
                                                       std::max<uint32_t>(1, n_seq_max), n_seq_max, n_rs_seq,
                                                       replay, filter);
    }

    // Places one micro-batch as a batch context's apply would.
    void decode(murel_seq_id s, murel_pos p0, uint32_t n) { ASSERT_TRUE(mem->find_slot(make_ubatch({{{s}, p0}}, n))); }
    // Takes two lookups: the tail of entry s, then the slot it names. For a sequence without a
    // slot the tail is -1 and the checked access throws, so tests ask tail() when a slot may be
    // missing.
    const murel_rs_cell& slot_of(murel_seq_id s) const { return mem->cells.at(size_t(mem->cells.at(size_t(s)).tail)); }
    int32_t tail(murel_seq_id s) const { return mem->cells.at(size_t(s)).tail; }
};

// Fills every state tensor with bytes that differ per layer, tensor and column.
void fill_states(murel_memory_recurrent& mem) {
    uint8_t salt = 1;
    for (uint32_t il = 0; il < mem.get_n_layer(); ++il) {
        for (ovra_tensor* t : {mem.r_l[il], mem.s_l[il], mem.ple_r_l[il], mem.spk_l[il], mem.spv_l[il],
                               mem.spgb_l[il]}) {
            // Layers without recurrent state, and tensors the current mode does not use, are null.
            if (!t) continue;
            std::vector<uint8_t> bytes(ovra_nbytes(t));
            // The quotient i / nb[1] is the column index, so a column read from the wrong slot or
            // block shows up as a byte difference. The sum wraps to 8 bits.
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(salt * 31 + i / t->nb[1] * 7 + i);
            ovra_backend_tensor_set(t, bytes.data(), 0, bytes.size());
            salt++;
        }
    }
}

// Reads the state of one slot in one snapshot block. Blocks follow each other, so callers pass
// slot + block * size as the column.
std::vector<uint8_t> column(const ovra_tensor* t, uint32_t col) {
    std::vector<uint8_t> out(t->nb[1]);
    ovra_backend_tensor_get(t, out.data(), t->nb[1] * col, t->nb[1]);
    return out;
}

}  // namespace

TEST(MemoryRecurrent, BuildsStatesForFilteredLayersOnly) {
    murel_log_capture log(OVRA_LOG_LEVEL_INFO);
    rs_fixture f(3, true, 2, true);
    for (uint32_t il = 0; il < 4; ++il) {
        const bool recr = il % 2 == 1;
        EXPECT_EQ(f.mem->r_l[il] != nullptr, recr) << il;
        EXPECT_EQ(f.mem->s_l[il] != nullptr, recr) << il;
        EXPECT_EQ(f.mem->spk_l[il] != nullptr, recr) << il;
    }
    const ovra_tensor* r = f.mem->r_l[1];
    // replay: 36 / 3 channels over 3 + 4 steps; one block of 2 slots
    EXPECT_EQ(r->ne[0], 12 * 7);
    EXPECT_EQ(r->ne[1], 2);
    EXPECT_STREQ(r->name, "cache_r_l1");
    EXPECT_EQ(f.mem->s_l[3]->ne[0], 16);
    EXPECT_EQ(f.mem->spk_l[1]->ne[0], 4 * 2);   // (n_rs_seq + 1) x n_group x d_state
    EXPECT_EQ(f.mem->spv_l[1]->ne[0], 4 * 8);   // (n_rs_seq + 1) x d_inner
    EXPECT_EQ(f.mem->spgb_l[1]->ne[0], 2 * 4 * 2);
    EXPECT_TRUE(has_line(log, " replay), R (f32)"));

    rs_fixture snap(3, false, 2, false);
    EXPECT_EQ(snap.mem->r_l[1]->ne[0], 36);
    // Snapshots add columns and leave the row width at 36: 2 slots times 3 + 1 blocks gives 8.
    // Replay does the opposite, with wider rows and a single block.
    EXPECT_EQ(snap.mem->r_l[1]->ne[1], 2 * 4);  // four column blocks
    EXPECT_EQ(snap.mem->spk_l[1], nullptr);
    EXPECT_FALSE(snap.mem->rs_replay);
}

TEST(MemoryRecurrent, SlotSearch) {
    {
        SCOPED_TRACE("a new sequence takes the first empty slot and starts from the zero slot");
        rs_fixture f;
        f.decode(0, 0, 2);
        EXPECT_EQ(f.tail(0), 0);
        EXPECT_EQ(f.mem->rs_z, 0);
        EXPECT_EQ(f.mem->cells[0].src0, 0);
        EXPECT_EQ(f.mem->cells[0].src, 0);
        EXPECT_EQ(f.mem->cells[0].n_rep, 0u);
        // A slot records the last position it has absorbed, so two tokens from 0 give 1.
        EXPECT_EQ(f.mem->cells[0].pos, 1);
        EXPECT_EQ(f.mem->used, 1u);
        EXPECT_EQ(f.mem->n, 1u);
        f.decode(1, 0, 1);
        EXPECT_EQ(f.tail(1), 1);
        // The head is left at the start of the range the last micro-batch used, and the next
        // search begins there.
        EXPECT_EQ(f.mem->head, 1u);
    }
    {
        SCOPED_TRACE("the search starts at the head, or at 0 once the head lies beyond used + 2 x sets");
        rs_fixture f;
        f.mem->head = 2;  // 2 > 0 + 2 is false
        f.decode(0, 0, 1);
        EXPECT_EQ(f.tail(0), 2);
        rs_fixture g;
        g.mem->head = 3;
        // With one set and nothing in use the limit is 0 + 2 * 1 = 2. A head of 3 lies beyond it,
        // so the search restarts at slot 0.
        g.decode(0, 0, 1);
        EXPECT_EQ(g.tail(0), 0);
    }
    {
        SCOPED_TRACE("several sets are gathered into one range in set order");
        rs_fixture f;
        f.decode(2, 0, 1);  // slot 0
        // Sequence 0 is new and sequence 2 continues from slot 0. Their slots must end up next to
        // each other in the order of the micro-batch, which may force a slot to move.
        ASSERT_TRUE(f.mem->find_slot(make_ubatch({{{0}, 0}, {{2}, 1}}, 2)));
        EXPECT_EQ(f.tail(0), int32_t(f.mem->head));
        EXPECT_EQ(f.tail(2), int32_t(f.mem->head) + 1);
        EXPECT_EQ(f.mem->n, 2u);
        EXPECT_EQ(f.slot_of(2).pos, 2);
        // Sequence 2 may now sit in another slot, but src0 still names slot 0, the place its state
        // has to be read from.
        EXPECT_EQ(f.slot_of(0).pos, 1);
        // the continuing sequence keeps its own state, wherever it moved
        EXPECT_EQ(f.slot_of(2).src0, 0);
    }
    {
        SCOPED_TRACE("a token carrying two ids makes the second give up its slot and share the first's");
        rs_fixture f;
        f.decode(0, 0, 1);
        f.decode(1, 0, 1);
        ASSERT_EQ(f.mem->used, 2u);
        // One token advances both sequences, so they can only have one common state afterwards.
        // Slot 1 must be emptied completely, including its position, or it would still look used.
        ASSERT_TRUE(f.mem->find_slot(make_ubatch({{{0, 1}, 1}}, 1)));
        EXPECT_EQ(f.tail(0), f.tail(1));
        EXPECT_EQ(f.slot_of(0).seq_id, (std::set<murel_seq_id>{0, 1}));
        EXPECT_EQ(f.mem->used, 1u);
        EXPECT_TRUE(f.mem->cells[1].is_empty());
        EXPECT_EQ(f.mem->cells[1].pos, -1);
    }
    {
        SCOPED_TRACE("an id equal to the slot count is refused");
        rs_fixture f;
        murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
        // Valid ids are 0..3 for four slots. The micro-batch must be refused and not merely
        // logged.
        EXPECT_FALSE(f.mem->find_slot(make_ubatch({{{4}, 0}}, 1)));
        EXPECT_TRUE(has_line(log, "find_slot: seq_id=4 >= n_seq_max=4 Try using a bigger --parallel value"));
    }
    {
        SCOPED_TRACE("skipping positions warns and goes on");
        rs_fixture f;
        f.decode(0, 0, 2);
        murel_log_capture log(OVRA_LOG_LEVEL_WARN);
        f.decode(0, 5, 2);
        // The message names the last position of the new micro-batch, 5 + 2 - 1 = 6, next to the
        // last stored one. The slot then carries on from 6.
        EXPECT_TRUE(has_line(log, "non-consecutive token position 6 after 1 for sequence 0 with 2 new tokens"));
        EXPECT_EQ(f.slot_of(0).pos, 6);
    }
}

TEST(MemoryRecurrent, CopiesShareOneSlotUntilTheNextMicroBatch) {
    rs_fixture f(3);
    f.decode(0, 0, 3);  // pos 2, two positions can be taken back
    // The copy adds sequence 1 to the slot's id set and duplicates no state, which is why the
    // number of used slots stays at 1.
    f.mem->seq_cp(0, 1, -1, -1);
    EXPECT_EQ(f.tail(1), f.tail(0));
    EXPECT_EQ(f.mem->seq_pos_max(1), f.mem->seq_pos_max(0));
    EXPECT_EQ(f.mem->used, 1u);
    // Rolling back would change the state under sequence 1 as well, so the removal is refused
    // although two positions could otherwise be taken back.
    EXPECT_FALSE(f.mem->seq_rm(0, 2, -1));  // shared: no private state to roll back
    EXPECT_EQ(f.slot_of(0).pos, 2);

    // the next micro-batch of sequence 1 gives it a private copy of the shared state
    const int32_t shared = f.tail(0);
    f.decode(1, 3, 1);
    EXPECT_NE(f.tail(1), shared);
    EXPECT_EQ(f.slot_of(1).src0, shared);
    EXPECT_EQ(f.slot_of(0).seq_id, (std::set<murel_seq_id>{0}));
    EXPECT_EQ(f.mem->used, 2u);
    // Sequence 0 is the sole user of its slot again. Its rollback allowance survived the sharing,
    // so the same call that was refused above now succeeds.
    EXPECT_TRUE(f.mem->seq_rm(0, 2, -1));
    EXPECT_EQ(f.slot_of(0).pos, 1);

    // copying onto a sequence that holds a slot of its own frees that slot
    rs_fixture g;
    g.decode(0, 0, 1);
    g.decode(1, 0, 1);
    g.mem->seq_cp(0, 1, -1, -1);
    EXPECT_EQ(g.mem->used, 1u);
    EXPECT_TRUE(g.mem->cells[1].is_empty());
    EXPECT_EQ(g.mem->cells[1].pos, -1);
}

TEST(MemoryRecurrent, RollbackSnapshots) {
    struct row {
        uint32_t n_rs_seq;
        uint32_t n_tokens;  // of the last micro-batch, ending at position 20
        murel_pos p0;       // seq_rm(0, p0, -1)
        bool ok;
        murel_pos pos_after;
        uint32_t rs_idx_after;
    };
    const row rows[] = {
        {4, 3, 19, true, 18, 2},
        {4, 3, 18, false, 20, 0},  // 3 positions, only 2 can be taken back
        {3, 4, 18, true, 17, 3},
        {3, 5, 20, false, 20, 0},  // a longer micro-batch keeps no snapshots
        {0, 1, 20, false, 20, 0},  // no rollback configured
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "n_rs_seq " << r.n_rs_seq << ", " << r.n_tokens << " tokens, from "
                                        << r.p0);
        rs_fixture f(r.n_rs_seq);
        // The start is chosen so that the micro-batch ends at position 20: three tokens start at
        // 18.
        f.decode(0, 21 - murel_pos(r.n_tokens), r.n_tokens);
        // A micro-batch of n tokens can give back n - 1 positions, provided n is at most n_rs_seq
        // + 1. For 3 tokens and n_rs_seq 4 that is 2; for 5 tokens and n_rs_seq 3 it is 0.
        EXPECT_EQ(f.slot_of(0).n_rollback, r.n_tokens <= r.n_rs_seq + 1 ? r.n_tokens - 1 : 0);
        // In the first row, removing from 19 drops positions 19 and 20, so the slot ends at 18 and
        // rs_idx becomes 2, the snapshot block two positions back. A refused removal must leave
        // both values as they were.
        EXPECT_EQ(f.mem->seq_rm(0, r.p0, -1), r.ok);
        EXPECT_EQ(f.slot_of(0).pos, r.pos_after);
        if (r.n_rs_seq > 0) {
            EXPECT_EQ(f.mem->rs_idx[0], r.rs_idx_after);
        }
    }

    rs_fixture f(4);
    f.decode(0, 18, 3);
    ASSERT_TRUE(f.mem->seq_rm(0, 19, -1));
    EXPECT_FALSE(f.mem->seq_rm(0, 18, -1));  // the first rollback has not reached a graph yet
    const uint32_t head = f.mem->head;
    // The index passed in counts from the head. The pending rollback of 2 selects the third column
    // block, so with 4 slots the source lies 8 columns after src0.
    EXPECT_EQ(f.mem->s_copy(int(uint32_t(f.tail(0)) - head)), f.slot_of(0).src0 + 2 * int32_t(f.mem->size));
    // Reading the source consumes the rollback. The second call therefore returns plain src0, and
    // calling s_copy() twice for the same slot does not give the same answer.
    EXPECT_EQ(f.mem->rs_idx[0], 0u);
    EXPECT_EQ(f.mem->s_copy(int(uint32_t(f.tail(0)) - head)), f.slot_of(0).src0);
}

TEST(MemoryRecurrent, RollbackReplay) {
    rs_fixture f(3, true);
    f.decode(0, 0, 4);
    EXPECT_EQ(f.slot_of(0).n_pending, 4u);
    ASSERT_TRUE(f.mem->seq_rm(0, 3, -1));
    // Replay mode goes back by forgetting a recorded token instead of choosing a snapshot block: 4
    // pending tokens become 3, and rs_idx stays 0.
    EXPECT_EQ(f.slot_of(0).n_pending, 3u);
    EXPECT_EQ(f.slot_of(0).n_rollback, 0u);
    EXPECT_EQ(f.slot_of(0).pos, 2);
    EXPECT_EQ(f.mem->rs_idx[0], 0u);
    EXPECT_FALSE(f.mem->seq_rm(0, 2, -1));  // nothing left to take back
    f.decode(0, 3, 2);
    // The 3 tokens that survived the rollback have to be replayed ahead of the new ones, and the 2
    // new tokens become the pending ones for the next step.
    EXPECT_EQ(f.slot_of(0).n_rep, 3u);
    EXPECT_EQ(f.slot_of(0).n_pending, 2u);
}

TEST(MemoryRecurrent, EmptyMemoryRollsBackPositionsOnly) {
    murel_log_capture log(OVRA_LOG_LEVEL_INFO);
    // The filter rejects every layer, so there are no state tensors. Rollback depth and replay are
    // then switched off even though the fixture asks for both.
    rs_fixture f(3, true, 4, false, [](int32_t) { return false; });
    EXPECT_TRUE(has_line(log, "disabling rollback snapshots because the memory module is empty"));
    EXPECT_TRUE(has_line(log, " 0 rs_seq), R"));
    EXPECT_EQ(f.mem->n_rs_seq, 0u);
    EXPECT_FALSE(f.mem->rs_replay);
    f.decode(0, 0, 10);
    // With 10 tokens in one micro-batch and a depth of 3, a memory that holds state would refuse
    // this. Without state there is nothing to restore, so setting the position back to 2 is
    // enough.
    EXPECT_TRUE(f.mem->seq_rm(0, 3, -1));
    EXPECT_EQ(f.slot_of(0).pos, 2);
}

TEST(MemoryRecurrent, RemovalsThatCannotBeHonouredAreRefused) {
    rs_fixture f(4);
    f.decode(0, 18, 3);  // pos 20
    // A copy and not a reference, so that it keeps the values from before the removals.
    const murel_rs_cell before = f.slot_of(0);
    struct row {
        murel_pos p0, p1;
        bool ok;
    };
    // the earlier positions are folded into the state: cutting them out cannot be done
    const row rows[] = {{5, 10, false}, {0, 10, false}, {19, 20, false}, {21, 30, true}, {7, 7, true}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "[" << r.p0 << ", " << r.p1 << ")");
        // The ranges are half open. [19, 20) would cut out 19 and keep 20, which is refused even
        // though 19 is within rollback reach. [21, 30) starts after the last position and [7, 7)
        // is empty, so both succeed without doing anything.
        EXPECT_EQ(f.mem->seq_rm(0, r.p0, r.p1), r.ok);
        EXPECT_EQ(f.slot_of(0).pos, before.pos);
        EXPECT_EQ(f.slot_of(0).seq_id, before.seq_id);
        EXPECT_EQ(f.mem->rs_idx[0], 0u);
        EXPECT_EQ(f.mem->used, 1u);
    }
    {
        murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
        // Sequence -1 is not accepted as a wildcard here. The log uses the same wording for a
        // negative id as for one that is too large.
        EXPECT_FALSE(f.mem->seq_rm(-1, -1, -1));
        EXPECT_TRUE(has_line(log, "seq_rm: invalid seq_id (-1) - larger than n_seq_max (4)"));
        EXPECT_FALSE(f.mem->seq_rm(4, -1, -1));
    }
    // a whole removal frees the slot and drops a pending rollback
    ASSERT_TRUE(f.mem->seq_rm(0, 20, -1));
    ASSERT_EQ(f.mem->rs_idx[0], 1u);
    // The rollback recorded just before must not survive the removal; otherwise the next sequence
    // with id 0 would start from a snapshot block that is not its own.
    EXPECT_TRUE(f.mem->seq_rm(0, -1, -1));
    EXPECT_EQ(f.tail(0), -1);
    EXPECT_EQ(f.mem->used, 0u);
    EXPECT_EQ(f.mem->rs_idx[0], 0u);
    EXPECT_EQ(f.mem->seq_pos_max(0), -1);
    EXPECT_EQ(f.mem->seq_pos_min(0), -1);
}

TEST(MemoryRecurrent, PositionEditsKeepAndClear) {
    rs_fixture f;
    f.decode(0, 0, 8);  // pos 7
    // The slot knows only its last position, 7, and the range [0, 5) does not contain it, so
    // nothing moves. The next call has no upper end and takes it to 10.
    f.mem->seq_add(0, 0, 5, 3);
    EXPECT_EQ(f.slot_of(0).pos, 7);
    f.mem->seq_add(0, 0, -1, 3);
    EXPECT_EQ(f.slot_of(0).pos, 10);
    // Negative bounds cover the whole sequence: 10 - 3 = 7, and the division after it rounds down
    // to 3.
    f.mem->seq_add(0, -1, -1, -3);
    f.mem->seq_div(0, 0, -1, 2);
    EXPECT_EQ(f.slot_of(0).pos, 3);
    {
        murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
        f.mem->seq_div(0, 0, -1, 0);
        EXPECT_EQ(f.slot_of(0).pos, 3);
        EXPECT_TRUE(has_line(log, "seq_div: refusing to divide positions by zero"));
    }
    f.mem->seq_add(3, 0, -1, 5);  // a sequence without a slot: nothing happens
    EXPECT_EQ(f.mem->seq_pos_max(3), -1);

    f.decode(1, 0, 2);
    f.decode(2, 0, 3);
    f.mem->seq_cp(2, 3, -1, -1);
    // Sequence 3 shares the slot of sequence 2, so keeping 2 has to take 3 out of the id set
    // without freeing the slot. Sequences 0 and 1 lose theirs.
    f.mem->seq_keep(2);
    EXPECT_EQ(f.mem->used, 1u);
    EXPECT_EQ(f.tail(0), -1);
    EXPECT_EQ(f.tail(1), -1);
    EXPECT_EQ(f.tail(3), -1);
    EXPECT_EQ(f.slot_of(2).seq_id, (std::set<murel_seq_id>{2}));
    EXPECT_EQ(f.mem->seq_pos_max(2), 2);
    EXPECT_EQ(f.mem->head, 0u);
    f.decode(0, 0, 1);  // the freed slots are found again
    EXPECT_EQ(f.mem->used, 2u);

    f.mem->clear(false);
    EXPECT_EQ(f.mem->used, 0u);
    EXPECT_EQ(f.tail(2), -1);
    EXPECT_EQ(f.mem->seq_pos_max(2), -1);
}

TEST(MemoryRecurrent, InitBatchPreparesWithoutCommitting) {
    rs_fixture f(4);
    murel_batch_ext b;
    b.header.n_batch = 64;
    // The batch limit is above the memory's 4 sequences, so that id 6 further down passes the
    // batch check and is refused by the memory itself.
    b.header.n_seq_max = 8;
    b.header.n_vocab = 10;
    b.header.n_embd_inp = 4;
    for (murel_seq_id s : {0, 1}) {
        for (int i = 0; i < 6; ++i) {
            murel_batch_ext_entry e;
            e.token = 1;
            e.seq_ids = {s};
            e.pos[0] = i;
            e.output = i == 5;
            b.entries.push_back(e);
        }
    }
    murel_batch_allocr balloc(1, false);
    ASSERT_TRUE(balloc.init(b, nullptr, false));
    // init_batch() finds out whether the micro-batches fit and then puts the memory back as it
    // was. Slots are taken only when apply() runs.
    murel_memory_context_ptr ctx = f.mem->init_batch(balloc, 16, false);
    ASSERT_EQ(ctx->get_status(), MUREL_MEMORY_STATUS_SUCCESS);
    EXPECT_EQ(f.mem->used, 0u);  // nothing placed before apply
    uint32_t n_tokens = 0;
    do {
        // Each micro-batch must be applied before next() moves on. The token count confirms that
        // the split neither lost nor repeated any of the 12.
        ASSERT_TRUE(ctx->apply());
        n_tokens += ctx->get_ubatch().n_tokens;
    } while (ctx->next());
    EXPECT_EQ(n_tokens, 12u);
    EXPECT_EQ(f.mem->used, 2u);
    EXPECT_EQ(f.mem->seq_pos_max(0), 5);
    EXPECT_EQ(f.mem->seq_pos_max(1), 5);
    // a whole micro-batch of 6 tokens per sequence leaves nothing to take back
    EXPECT_FALSE(f.mem->seq_rm(1, 5, -1));

    // longer batches keep a last micro-batch of n_rs_seq + 1 tokens, which can be taken back
    murel_batch_ext longer = b;
    longer.entries.clear();
    for (int i = 0; i < 12; ++i) {
        murel_batch_ext_entry e;
        e.token = 1;
        e.seq_ids = {2};
        e.pos[0] = i;
        e.output = i == 11;
        longer.entries.push_back(e);
    }
    murel_batch_allocr balloc_long(1, false);
    ASSERT_TRUE(balloc_long.init(longer, nullptr, false));
    ctx = f.mem->init_batch(balloc_long, 8, false);
    ASSERT_EQ(ctx->get_status(), MUREL_MEMORY_STATUS_SUCCESS);
    do ASSERT_TRUE(ctx->apply());
    while (ctx->next());
    EXPECT_EQ(f.mem->seq_pos_max(2), 11);
    // The last micro-batch holds 5 tokens, positions 7..11, so 4 can be taken back. Removing 8..11
    // uses exactly that allowance and leaves 7.
    EXPECT_TRUE(f.mem->seq_rm(2, 8, -1));
    EXPECT_EQ(f.mem->seq_pos_max(2), 7);

    // a sequence id the memory has no slot for fails the whole batch and changes nothing
    murel_batch_ext bad = longer;
    for (auto& e : bad.entries) e.seq_ids = {6};
    murel_batch_allocr balloc2(1, false);
    ASSERT_TRUE(balloc2.init(bad, nullptr, false));
    murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
    EXPECT_EQ(f.mem->init_batch(balloc2, 16, false)->get_status(), MUREL_MEMORY_STATUS_FAILED_PREPARE);
    EXPECT_TRUE(has_line(log, "seq_id=6 >= n_seq_max=4"));
    // The three sequences placed earlier keep their slots. A failed preparation must not leave
    // traces of its trial placement.
    EXPECT_EQ(f.mem->used, 3u);
    EXPECT_EQ(f.mem->seq_pos_max(0), 5);
    EXPECT_EQ(f.mem->init_update(nullptr, false)->get_status(), MUREL_MEMORY_STATUS_NO_UPDATE);

    auto full = f.mem->init_full();
    auto* rctx = static_cast<murel_memory_recurrent_context*>(full.get());
    // The full context stands for the largest possible case, with all slots from 0 on, whatever
    // range the last micro-batch used.
    EXPECT_EQ(rctx->get_n_rs(), f.mem->size);
    EXPECT_EQ(rctx->get_head(), 0u);
    EXPECT_EQ(rctx->get_rs_z(), 0);
}

TEST(MemoryRecurrent, StateRoundTripsByteForByte) {
    for (bool replay : {false, true}) {
        SCOPED_TRACE(replay ? "replay" : "snapshots");
        rs_fixture f(3, replay, 4, true);
        fill_states(*f.mem);
        f.decode(0, 0, 3);
        f.decode(2, 0, 2);
        // Adds a slot with two owners, so that the saved record has to carry an id list with more
        // than one entry.
        f.mem->seq_cp(2, 3, -1, -1);
        vec_writer w;
        f.mem->state_write(w, -1, 0);

        rs_fixture g(3, replay, 4, true);
        vec_reader r(w.buf);
        g.mem->state_read(r, -1, 0);
        EXPECT_EQ(r.at, w.buf.size());
        EXPECT_EQ(g.mem->used, 2u);
        EXPECT_EQ(g.tail(0), 0);
        // Restored slots are packed from 0 in the order they were written: sequence 0 in slot 0,
        // sequences 2 and 3 together in slot 1.
        EXPECT_EQ(g.tail(2), 1);
        EXPECT_EQ(g.tail(3), 1);
        EXPECT_EQ(g.mem->cells[1].seq_id, (std::set<murel_seq_id>{2, 3}));
        EXPECT_EQ(g.mem->seq_pos_max(0), 2);
        EXPECT_EQ(g.mem->seq_pos_max(3), 1);
        if (replay) {
            // The tokens waiting for replay are part of the state. Without the count, the next
            // micro-batch would continue from a state that lacks them.
            EXPECT_EQ(g.mem->cells[0].n_pending, 3u);
        }
        vec_writer w2;
        g.mem->state_write(w2, -1, 0);
        EXPECT_EQ(w2.buf, w.buf);
    }
}

TEST(MemoryRecurrent, SingleSequenceStateCarriesTheRolledBackState) {
    rs_fixture f(3, false, 4, true);
    // Sequence 1 goes first, so that sequence 0 gets a slot other than 0 and a mix-up between slot
    // and sequence number would show.
    f.decode(1, 0, 1);
    f.decode(0, 0, 4);
    fill_states(*f.mem);
    ASSERT_TRUE(f.mem->seq_rm(0, 2, -1));  // back 2 positions: block 2
    const uint32_t slot = uint32_t(f.tail(0));
    // The rollback has not been consumed, so the valid state is still in block 2, 8 columns after
    // the slot's own. The writer has to save this column and not the one in block 0.
    const auto want_r = column(f.mem->r_l[1], slot + 2 * f.mem->size);
    const auto want_s = column(f.mem->s_l[3], slot + 2 * f.mem->size);
    vec_writer w;
    f.mem->state_write(w, 0, 0);

    rs_fixture g(3, false, 4, true);
    // Another sequence occupies the first slot, so the restore has to find a free one and leave
    // sequence 2 as it is.
    g.decode(2, 0, 1);
    vec_reader r(w.buf);
    // A single-sequence section carries no sequence ids, so what was saved from sequence 0 can be
    // loaded as sequence 1.
    g.mem->state_read(r, 1, 0);
    ASSERT_GE(g.tail(1), 0);
    EXPECT_EQ(g.mem->seq_pos_max(1), 1);
    EXPECT_EQ(g.mem->seq_pos_max(2), 0);
    // The restored state lies in the slot's own column in block 0. The slot is its own source, and
    // there are no older snapshots to go back to.
    EXPECT_EQ(g.slot_of(1).src, g.tail(1));
    EXPECT_EQ(g.slot_of(1).n_rollback, 0u);
    EXPECT_EQ(column(g.mem->r_l[1], uint32_t(g.tail(1))), want_r);
    EXPECT_EQ(column(g.mem->s_l[3], uint32_t(g.tail(1))), want_s);
    EXPECT_EQ(g.mem->rs_idx[1], 0u);

    // an empty section removes the sequence
    vec_writer empty;
    // Sequence 3 holds no slot, so the section has no cells. Reading it must clear sequence 1 and
    // leave sequence 2 in place.
    g.mem->state_write(empty, 3, 0);
    vec_reader re(empty.buf);
    g.mem->state_read(re, 1, 0);
    EXPECT_EQ(g.mem->seq_pos_max(1), -1);
    EXPECT_EQ(g.mem->seq_pos_max(2), 0);
}

TEST(MemoryRecurrent, DamagedStatesAreRefused) {
    rs_fixture src(3, true, 4, true);
    src.decode(0, 0, 2);
    src.decode(1, 0, 3);
    vec_writer whole, single;
    src.mem->state_write(whole, -1, 0);
    src.mem->state_write(single, 0, 0);
    // whole layout: u32 count, per slot {i32 pos, u32 n_ids, ids, u32 n_pending}, then the data
    const size_t slot1 = 4 + 4 + 4 + 4 + 4;
    const size_t data_whole = slot1 + 16;
    // A single-sequence record has an id count of 0 and no ids, so its data starts at 16 and not
    // at 36.
    const size_t data_single = 4 + 4 + 4 + 4;

    // Takes the bytes by value, so the good buffers stay intact and each case differs from them in
    // one 32-bit field.
    auto patch = [](std::vector<uint8_t> b, size_t at, uint32_t v) {
        std::memcpy(b.data() + at, &v, 4);
        return b;
    };
    struct row {
        const char* what;
        std::vector<uint8_t> bytes;
        murel_seq_id seq_id;
        const char* says;
    };
    // The offsets follow the layout above. Byte 12 is the id in slot 0, where 4 is one past the
    // last valid id; slot1 + 8 is the id in slot 1, and setting it to 0 makes two slots claim
    // sequence 0. Byte 16 is the pending count, which may be at most n_rs_seq + 1 = 4.
    std::vector<row> rows = {
        {"too many cells", patch(whole.buf, 0, 5), -1, "not enough cells in kv cache"},
        {"sequence out of range", patch(whole.buf, 12, 4), -1, "invalid seq_id, 4 is out of range [0, 4)"},
        {"duplicate tail", patch(whole.buf, slot1 + 8, 0), -1, "duplicate tail for seq_id 0 in cell 1 and 0"},
        {"slot without sequences", patch(whole.buf, 8, 0), -1, "invalid cell 0"},
        {"sequence count beyond the memory", patch(whole.buf, 8, 9), -1, "invalid cell 0"},
        {"largest position", patch(whole.buf, 4, 0x7fffffffu), -1, "invalid cell 0 (position 2147483647"},
        {"largest position in a single-sequence section", patch(single.buf, 4, 0x7fffffffu), 2,
         "invalid position 2147483647"},
        {"pending beyond the replay window", patch(whole.buf, 16, 5), -1, "invalid pending token count 5"},
        {"layer count", patch(whole.buf, data_whole + 4, 3), -1, "mismatched layer count (3 instead of 4)"},
        {"transposed", patch(whole.buf, data_whole, 1), -1, "incompatible s transposition"},
        {"r type", patch(whole.buf, data_whole + 8, 1), -1, "mismatched r type (0 != 1, layer 1)"},
        {"r row size", patch(whole.buf, data_whole + 12, 8), -1, "mismatched r row size"},
        {"sequence ids in a single-sequence section", patch(single.buf, 8, 1), 2,
         "invalid seq_id-agnostic kv cell"},
        {"several cells for one sequence", patch(single.buf, 0, 2), 2, "a single sequence cannot hold 2 cells"},
        {"single layer count", patch(single.buf, data_single + 4, 7), 2, "mismatched layer count"},
        {"truncated data", std::vector<uint8_t>(whole.buf.begin(), whole.buf.end() - 3), -1,
         "state stream ended early"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        rs_fixture f(3, true, 4, true);
        // The memory holds sequence 2 before the read, so the checks after the failure can show
        // what happens to existing contents.
        f.decode(2, 0, 1);
        fill_states(*f.mem);
        murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
        vec_reader rd(r.bytes);
        try {
            f.mem->state_read(rd, r.seq_id, 0);
            // Reached only if state_read() returns normally, which means that damaged bytes were
            // accepted.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // The exception text is the same for each case; the precise reason appears only in the
            // log.
            EXPECT_STREQ(e.what(), "failed to restore kv cache");
        }
        EXPECT_TRUE(has_line(log, r.says)) << (log.lines.empty() ? "" : log.lines[0]);
        if (r.seq_id == -1) {
            // A failed whole restore leaves the memory empty. A failed single-sequence restore
            // removes the target sequence, and neither may keep a half-read slot.
            EXPECT_EQ(f.mem->used, 0u);
            for (murel_seq_id s = 0; s < 4; ++s) EXPECT_EQ(f.tail(s), -1);
        } else {
            EXPECT_EQ(f.mem->seq_pos_max(r.seq_id), -1);
            EXPECT_EQ(f.mem->seq_pos_max(2), -1);  // restoring into 2 replaced what it held
            EXPECT_EQ(f.mem->used, 0u);
        }
    }

    // a stream that ends inside the slot records throws the stream's error and leaves no half slots
    rs_fixture f(3, true, 4, true);
    // Ten bytes cover the count, the first position and half of the id count, so the stream ends
    // before the first slot is complete.
    vec_reader cut(std::vector<uint8_t>(whole.buf.begin(), whole.buf.begin() + 10));
    EXPECT_THROW(f.mem->state_read(cut, -1, 0), std::runtime_error);
    EXPECT_EQ(f.mem->used, 0u);
    EXPECT_EQ(f.tail(0), -1);
    EXPECT_EQ(f.mem->seq_pos_max(0), -1);
}
