// The hybrid of a KV cache and recurrent state slots: layer routing, one
// split for both members, sequence operations in member order and state
// save/restore with cleanup of a failed recurrent part.
#include <gtest/gtest.h>

#include <algorithm>

#include "memory_test_util.h"
#include "murel-log-capture.h"
#include "murel-memory-hybrid.h"

using memtest::decode;
using memtest::make_batch;

namespace {

// True if a captured line contains the text, so the tests need not repeat prefixes or the rest of
// a message.
bool has_line(const murel_log_capture& log, const char* text) {
    return std::any_of(log.lines.begin(), log.lines.end(),
                       [text](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The model is declared before the memory built from it, so it is constructed first and destroyed
// last. By default there are 32 attention cells, two sequences and up to 4 positions that the
// recurrent state can take back.
struct hybrid_fixture {
    modeltest::stand_in_model model;
    std::unique_ptr<murel_memory_hybrid> mem;

    explicit hybrid_fixture(uint32_t n_rs_seq = 4, uint32_t kv_size = 32, uint32_t n_seq_max = 2,
                            const layer_filter_fn& attn = nullptr, const layer_filter_fn& recr = nullptr) {
        memtest::set_recurrent_layers(model.hparams, 4);
        model.arch = LLM_ARCH_QWEN35;
        mem = std::make_unique<murel_memory_hybrid>(model, false, OVRA_TYPE_F16, OVRA_TYPE_F16, false, kv_size, 0,
                                                    MUREL_SWA_TYPE_NONE, OVRA_TYPE_F32, OVRA_TYPE_F32,
                                                    std::max<uint32_t>(1, n_seq_max), n_seq_max, n_rs_seq, false,
                                                    false, true, attn, recr);
    }
    murel_kv_cache& attn() { return *mem->get_mem_attn(); }
    murel_memory_recurrent& recr() { return *mem->get_mem_recr(); }
};

}  // namespace

TEST(MemoryHybrid, RoutesEachLayerToOneMember) {
    {
        hybrid_fixture f;
        EXPECT_EQ(f.attn().get_layer_ids(), (std::vector<uint32_t>{0, 2}));
        for (uint32_t il = 0; il < 4; ++il) {
            // A layer that is not recurrent has null state tensors. In this model the odd layers
            // are recurrent and the even ones use attention.
            EXPECT_EQ(f.recr().r_l[il] != nullptr, il % 2 == 1) << il;
            EXPECT_EQ(f.recr().s_l[il] != nullptr, il % 2 == 1) << il;
        }
        const auto mb = f.mem->memory_breakdown();
        ASSERT_EQ(mb.size(), 1u);
        const auto a = f.attn().memory_breakdown();
        const auto r = f.recr().memory_breakdown();
        // Reading the first entry is enough because the assertion above found a single buffer
        // type.
        EXPECT_EQ(mb.begin()->second, a.begin()->second + r.begin()->second);
    }
    {
        // Explicit filters replace the routing by layer kind and are applied independently: layer
        // 2 passes both and gets storage in both members.
        hybrid_fixture f(0, 32, 2, [](int32_t il) { return il < 3; }, [](int32_t il) { return il >= 2; });
        EXPECT_EQ(f.attn().get_layer_ids(), (std::vector<uint32_t>{0, 1, 2}));
        for (uint32_t il = 0; il < 4; ++il) EXPECT_EQ(f.recr().r_l[il] != nullptr, il >= 2) << il;
    }
}

TEST(MemoryHybrid, OneSplitPlacesBothMembers) {
    hybrid_fixture f;
    // Six tokens for each of two sequences, so both end at position 5.
    ASSERT_EQ(decode(*f.mem, make_batch({0, 1}, 6), 16), MUREL_MEMORY_STATUS_SUCCESS);
    for (murel_seq_id s : {0, 1}) {
        EXPECT_EQ(f.attn().seq_pos_min(s), 0);
        EXPECT_EQ(f.attn().seq_pos_max(s), 5);
        EXPECT_EQ(f.recr().seq_pos_max(s), 5);
        // the state holds only its last position; the hybrid reports what both hold
        EXPECT_EQ(f.mem->seq_pos_min(s), 5);
        EXPECT_EQ(f.mem->seq_pos_max(s), 5);
    }
    EXPECT_EQ(f.mem->seq_pos_max(3), -1);

    // the split keeps the last n_rs_seq + 1 tokens apart, so they can be taken back
    ASSERT_EQ(decode(*f.mem, make_batch({0}, 12, 6), 8), MUREL_MEMORY_STATUS_SUCCESS);
    // Positions 6 to 17 were added, so removing from 14 takes back 4 of them, exactly the n_rs_seq
    // of this fixture. One more would exceed what the state can undo.
    EXPECT_TRUE(f.mem->seq_rm(0, 14, -1));
    EXPECT_EQ(f.recr().seq_pos_max(0), 13);
    EXPECT_EQ(f.attn().seq_pos_max(0), 13);

    {
        murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
        // Id 2 is outside the two sequences of the fixture. The recurrent member is prepared first
        // and its failure ends the attempt, so no attention message may appear.
        EXPECT_EQ(decode(*f.mem, make_batch({2}, 2), 16), MUREL_MEMORY_STATUS_FAILED_PREPARE);
        EXPECT_TRUE(has_line(log, "init_batch: failed to prepare recurrent ubatches"));
        EXPECT_FALSE(has_line(log, "attention"));
    }
    {
        murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
        // Sequence 0 holds 14 cells and sequence 1 holds 6, which leaves 12 of 32 free for 20
        // tokens. The recurrent member has accepted the batch by then, so its preparation must
        // leave no trace.
        EXPECT_EQ(decode(*f.mem, make_batch({1}, 20, 6), 32), MUREL_MEMORY_STATUS_FAILED_PREPARE);
        EXPECT_TRUE(has_line(log, "init_batch: failed to prepare attention ubatches"));
    }
    // neither refusal placed anything
    EXPECT_EQ(f.attn().seq_pos_max(1), 5);
    EXPECT_EQ(f.recr().seq_pos_max(1), 5);

    EXPECT_EQ(f.mem->init_full()->get_status(), MUREL_MEMORY_STATUS_SUCCESS);
    EXPECT_EQ(f.mem->init_update(nullptr, false)->get_status(), MUREL_MEMORY_STATUS_NO_UPDATE);
}

TEST(MemoryHybrid, SequenceOperationsReachBothMembers) {
    hybrid_fixture f;
    ASSERT_EQ(decode(*f.mem, make_batch({0}, 3), 16), MUREL_MEMORY_STATUS_SUCCESS);

    // a removal the state cannot honour leaves the attention cache untouched
    EXPECT_FALSE(f.mem->seq_rm(0, 0, 1));
    EXPECT_EQ(f.attn().seq_pos_min(0), 0);
    EXPECT_FALSE(f.mem->seq_rm(0, 0, 2));  // more than the 2 positions that can be taken back
    EXPECT_EQ(f.attn().seq_pos_max(0), 2);

    // copies share the state slot and the attention cells
    f.mem->seq_cp(0, 1, -1, -1);
    // One slot lists both ids, so the copy duplicates no state.
    EXPECT_EQ(f.recr().cells[0].seq_id, (std::set<murel_seq_id>{0, 1}));
    EXPECT_EQ(f.attn().seq_pos_max(1), 2);
    EXPECT_EQ(f.mem->seq_pos_max(1), 2);
    EXPECT_FALSE(f.mem->seq_rm(1, 2, -1));  // the shared state cannot be rolled back
    EXPECT_EQ(f.attn().seq_pos_max(1), 2);

    // Dropping sequence 0 leaves the slot to sequence 1 alone, which is what allows the rollback
    // below that was refused before.
    f.mem->seq_keep(1);
    EXPECT_EQ(f.mem->seq_pos_max(0), -1);
    EXPECT_EQ(f.attn().seq_pos_max(0), -1);
    EXPECT_EQ(f.mem->seq_pos_max(1), 2);
    EXPECT_TRUE(f.mem->seq_rm(1, 2, -1));  // now private: the last position goes from both
    EXPECT_EQ(f.attn().seq_pos_max(1), 1);
    EXPECT_EQ(f.recr().seq_pos_max(1), 1);

    // Positions 0 and 1 become 4 and 5 in the attention cache, and the state's single position
    // moves from 1 to 5 with them.
    f.mem->seq_add(1, 0, -1, 4);
    EXPECT_EQ(f.recr().seq_pos_max(1), 5);
    EXPECT_EQ(f.attn().seq_pos_max(1), 5);
    {
        murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
        // A zero divisor is logged and ignored; the checks below find positions 4 and 5 unchanged.
        f.mem->seq_div(1, 0, -1, 0);
        EXPECT_TRUE(has_line(log, "refusing to divide positions by zero"));
    }
    EXPECT_EQ(f.attn().seq_pos_max(1), 5);
    EXPECT_EQ(f.attn().seq_pos_min(1), 4);
    // Integer division sends both 4 and 5 to position 2, so the members agree again.
    f.mem->seq_div(1, 0, -1, 2);
    EXPECT_EQ(f.recr().seq_pos_max(1), 2);
    EXPECT_EQ(f.attn().seq_pos_max(1), 2);

    f.mem->clear(true);
    EXPECT_EQ(f.mem->seq_pos_max(1), -1);
    EXPECT_EQ(f.attn().seq_pos_max(1), -1);
    EXPECT_EQ(f.recr().used, 0u);
}

TEST(MemoryHybrid, StateRoundTripAndCleanupOfADamagedRecurrentPart) {
    hybrid_fixture f;
    ASSERT_EQ(decode(*f.mem, make_batch({0, 1}, 5), 16), MUREL_MEMORY_STATUS_SUCCESS);
    memtest::vec_writer whole;
    f.mem->state_write(whole, -1, 0);
    hybrid_fixture g;
    memtest::vec_reader r(whole.buf);
    g.mem->state_read(r, -1, 0);
    // The reader must end exactly at the end, which shows that both sections were consumed in
    // full.
    EXPECT_EQ(r.at, whole.buf.size());
    EXPECT_EQ(g.mem->seq_pos_max(1), 4);
    EXPECT_EQ(g.attn().seq_pos_min(1), 0);
    memtest::vec_writer again;
    g.mem->state_write(again, -1, 0);
    EXPECT_EQ(again.buf, whole.buf);

    // the stream is the attention section followed by the recurrent one
    memtest::vec_writer single, recr_only;
    f.mem->state_write(single, 1, 0);
    f.recr().state_write(recr_only, 1, 0);
    ASSERT_LT(recr_only.buf.size(), single.buf.size());
    // Comparing from the end fixes the order of the sections and lets the next step find the
    // recurrent one by its size.
    EXPECT_TRUE(std::equal(recr_only.buf.begin(), recr_only.buf.end(),
                           single.buf.end() - std::ptrdiff_t(recr_only.buf.size())));

    std::vector<uint8_t> damaged = single.buf;
    // The layer count lies 16 bytes into the recurrent section. Changing its low byte on a
    // little-endian host turns 4 into 9 and leaves the attention section intact.
    const size_t layer_count_at = single.buf.size() - recr_only.buf.size() + 4 + 8 + 4;
    damaged[layer_count_at] = 9;
    hybrid_fixture h;
    // Sequence 0 is there to show that the cleanup is limited to the sequence being restored.
    ASSERT_EQ(decode(*h.mem, make_batch({0}, 2), 16), MUREL_MEMORY_STATUS_SUCCESS);
    murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
    memtest::vec_reader rd(damaged);
    // The attention section comes first and restores without error, so it has to be taken back
    // when the recurrent one fails; otherwise sequence 1 would have cells but no state.
    EXPECT_THROW(h.mem->state_read(rd, 1, 0), std::runtime_error);
    EXPECT_TRUE(has_line(log, "mismatched layer count (9 instead of 4)"));
    EXPECT_EQ(h.attn().seq_pos_max(1), -1);
    EXPECT_EQ(h.recr().seq_pos_max(1), -1);
    EXPECT_EQ(h.mem->seq_pos_max(0), 1);  // the other sequence is untouched

    // The undamaged state then goes into the same object, so the failure left no slot or cell
    // behind that would block it.
    memtest::vec_reader ok(single.buf);
    h.mem->state_read(ok, 1, 0);
    EXPECT_EQ(h.mem->seq_pos_max(1), 4);
    EXPECT_EQ(h.attn().seq_pos_min(1), 0);
}
