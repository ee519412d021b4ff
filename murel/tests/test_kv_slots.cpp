// Slot search and micro-batch placement: where tokens go, what a trial
// leaves behind, and batches split and placed through the batch allocator.
#include <gtest/gtest.h>

#include <set>

#include "kv_test_util.h"

using namespace kvtest;

namespace {

// Checks which cells tokens are given and what stays behind when placement fails. find_slot
// proposes cells without taking them, apply_ubatch takes them and moves the head, and prepare
// tries a list of micro-batches and rolls the trial back. Whole batches pass through the batch
// allocator and init_batch; the context returned is then applied and advanced one micro-batch at a
// time. The caches are small enough for the expected cell numbers to be worked out by hand.
struct cache_fixture {
    kv_model m;
    std::unique_ptr<murel_kv_cache> kv;
    explicit cache_fixture(const kv_opts& o) : m(o) { kv = m.cache(o); }
};

kv_opts sized(uint32_t kv_size, uint32_t n_seq_max = 1) {
    kv_opts o;
    o.kv_size = kv_size;
    o.n_seq_max = n_seq_max;
    return o;
}

TEST(KvSlots, DenseFillAndHead) {
    cache_fixture f(sized(8));
    murel_kv_cache& kv = *f.kv;
    slot_info si = kv.find_slot(seq_run(0, 0, 3), false);
    ASSERT_FALSE(si.empty());
    EXPECT_EQ(si.idxs[0], (std::vector<uint32_t>{0, 1, 2}));
    kv.apply_ubatch(si, seq_run(0, 0, 3));
    // The head moves to the cell after the last one taken.
    EXPECT_EQ(kv.get_head(0), 3u);
    EXPECT_EQ(kv.get_n_kv(si), 8u);
}

TEST(KvSlots, FreedCellsAreTakenFromTheHead) {
    cache_fixture f(sized(16));
    murel_kv_cache& kv = *f.kv;
    place(kv, seq_run(0, 0, 10));
    // Ranges exclude their end, so the three calls free cells 7, 5, and 2 with 3. The head ends at
    // the lowest freed cell.
    kv.seq_rm(0, 7, 8);
    kv.seq_rm(0, 5, 6);
    kv.seq_rm(0, 2, 4);
    EXPECT_EQ(kv.get_head(0), 2u);
    // A slot need not be contiguous: cell 4 is in use and is skipped. The head then follows cell
    // 5, although cell 7 is free as well.
    EXPECT_EQ(place(kv, seq_run(1, 0, 3)), (std::vector<uint32_t>{2, 3, 5}));
    EXPECT_EQ(kv.get_head(0), 6u);
}

TEST(KvSlots, MicroBatchLargerThanTheStream) {
    cache_fixture f(sized(4));
    murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
    // A run longer than the stream gives an empty slot and a logged error, even with all cells
    // free.
    EXPECT_TRUE(f.kv->find_slot(seq_run(0, 0, 5), false).empty());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "find_slot: n_tokens = 5 > size = 4\n");
}

TEST(KvSlots, WindowExpiredCellsAreReused) {
    kv_opts o = sized(8);
    o.n_swa = 4;
    o.swa_type = MUREL_SWA_TYPE_STANDARD;
    {
        cache_fixture f(o);
        murel_kv_cache& kv = *f.kv;
        place(kv, seq_run(0, 0, 8));
        murel_log_capture log(OVRA_LOG_LEVEL_DEBUG);
        // The stream is full, but position 0 is 8 back from position 8 and outside the window of
        // 4, so its cell can be taken over.
        EXPECT_EQ(place(kv, seq_run(0, 8, 1)), (std::vector<uint32_t>{0}));
        // Cell 0 held the lowest position, so no older ones are left behind and nothing else has
        // to go.
        EXPECT_FALSE(has_line(log.lines, "purging"));
        EXPECT_EQ(kv.seq_pos_min(0), 1);
        EXPECT_EQ(kv.seq_pos_max(0), 8);
    }
    {
        cache_fixture f(o);
        murel_kv_cache& kv = *f.kv;
        ubatch_spec s;
        // Puts position 3 in cell 0, ahead of the older positions 0 to 2.
        s.pos = {3, 0, 1, 2};
        s.seqs = {{0}, {0}, {0}, {0}};
        place(kv, make_ubatch(s));
        place(kv, seq_run(0, 4, 4));
        kv.seq_rm(0, 100, 101);  // no change; head stays
        // head 8 wraps to 0: cell 0 holds position 3, expired for position 8
        murel_log_capture log(OVRA_LOG_LEVEL_DEBUG);
        EXPECT_EQ(place(kv, seq_run(0, 8, 1)), (std::vector<uint32_t>{0}));
        // Taking over position 3 would leave 0 to 2 behind with a gap after them, so the whole
        // range up to 3 is dropped.
        EXPECT_TRUE(has_line(log.lines, "purging positions [0, 3] of sequence 0"));
        EXPECT_EQ(kv.seq_pos_min(0), 4);
        EXPECT_EQ(kv.seq_pos_max(0), 8);
        // Positions 4 to 7 and the new 8.
        EXPECT_EQ(kv.get_stream_cells(0).get_used(), 5u);
    }
    {
        // a cell of two sequences is never reused by the window rule
        cache_fixture f(o);
        murel_kv_cache& kv = *f.kv;
        ubatch_spec s;
        for (int i = 0; i < 8; i++) {
            s.pos.push_back(i);
            s.seqs.push_back({0, 1});
        }
        place(kv, make_ubatch(s));
        // Position 20 is far past the window of all eight cells, yet no slot is found.
        EXPECT_TRUE(kv.find_slot(seq_run(0, 20, 1), false).empty());
    }
}

TEST(KvSlots, TrialPlacementIsUndone) {
    cache_fixture f(sized(10, 2));
    murel_kv_cache& kv = *f.kv;
    place(kv, seq_run(0, 0, 3));
    // A copy, not a reference, since it has to keep the state from before the trials.
    const murel_kv_cells before = kv.get_stream_cells(0);
    const uint32_t head = kv.get_head(0);
    // 3 + 3 fit, a third of 3 does not
    std::vector<murel_ubatch> ubs = {seq_run(1, 0, 3), seq_run(1, 3, 3)};
    // Each micro-batch is tried on top of the ones before it, which keeps their cells apart.
    slot_info_vec_t ok = kv.prepare(ubs);
    ASSERT_EQ(ok.size(), 2u);
    std::set<uint32_t> used;
    for (const auto& si : ok) {
        for (uint32_t c : si.idxs[0]) EXPECT_TRUE(used.insert(c).second) << "cell " << c << " placed twice";
    }
    EXPECT_EQ(used, (std::set<uint32_t>{3, 4, 5, 6, 7, 8}));
    ubs.push_back(seq_run(1, 6, 3));
    // Nine of the ten cells would be taken, leaving one for three tokens. One failure empties the
    // whole result, although the first two micro-batches fit.
    EXPECT_TRUE(kv.prepare(ubs).empty());
    const murel_kv_cells& after = kv.get_stream_cells(0);
    for (uint32_t i = 0; i < 10; i++) {
        EXPECT_EQ(after.pos_get(i), before.pos_get(i));
        EXPECT_TRUE(after.seq_set_get(i) == before.seq_set_get(i));
    }
    EXPECT_EQ(after.get_used(), before.get_used());
    // -1 means that the sequence has no cells, so nothing of the trial remains.
    EXPECT_EQ(kv.seq_pos_max(1), -1);
    EXPECT_EQ(kv.get_head(0), head);
}

// Builds a batch with one entry per pair of sequence and position, each asking for output.
murel_batch_ext batch_of(murel_memory_i* mem, const std::vector<std::pair<murel_seq_id, murel_pos>>& toks) {
    murel_batch_ext b;
    b.header.n_batch = 512;
    b.header.n_embd_inp = 4;
    b.header.n_embd_inp_ext = 4;
    b.header.n_seq_max = 4;
    b.header.memory = mem;
    b.header.n_vocab = 1000;
    b.header.n_pos_per_embd = 1;
    for (size_t i = 0; i < toks.size(); i++) {
        murel_batch_ext_entry e;
        // Distinct ids from 10 up, which stay below n_vocab for the short lists used here.
        e.token = murel_token(10 + i);
        e.seq_ids = {toks[i].first};
        e.pos[0] = toks[i].second;
        e.output = true;
        b.entries.push_back(e);
    }
    return b;
}

TEST(KvSlots, BatchIsSplitAndPlacedWithoutOverlap) {
    cache_fixture f(sized(16, 4));
    murel_kv_cache& kv = *f.kv;
    std::vector<std::pair<murel_seq_id, murel_pos>> toks;
    // The sequences alternate, each with positions 0 to 4.
    for (int i = 0; i < 10; i++) toks.push_back({murel_seq_id(i % 2), murel_pos(i / 2)});
    murel_batch_allocr balloc(1, false);
    ASSERT_TRUE(balloc.init(batch_of(&kv, toks), nullptr, true));
    auto ctx = kv.init_batch(balloc, 4, false);
    ASSERT_EQ(ctx->get_status(), MUREL_MEMORY_STATUS_OK);
    EXPECT_EQ(kv.get_stream_cells(0).get_used(), 0u);  // nothing kept before apply
    std::set<uint32_t> cells;
    size_t n_ub = 0;
    // The context starts at the first micro-batch, so apply comes before next. Ten tokens in parts
    // of at most 4 make three rounds.
    do {
        ASSERT_TRUE(ctx->apply());
        auto* kctx = static_cast<murel_kv_cache_context*>(ctx.get());
        const murel_ubatch& ub = ctx->get_ubatch();
        const slot_info& si = kctx->get_sinfo();
        for (uint32_t j = 0; j < ub.n_tokens; j++) {
            const uint32_t c = si.idxs[0][j];
            EXPECT_TRUE(cells.insert(c).second);
            EXPECT_EQ(kv.get_stream_cells(0).pos_get(c), ub.pos[j]);
            EXPECT_TRUE(kv.get_stream_cells(0).seq_has(c, ub.seq_id[j][0]));
        }
        EXPECT_EQ(kctx->get_n_kv(), 16u);
        n_ub++;
    } while (ctx->next());
    EXPECT_EQ(n_ub, 3u);
    EXPECT_FALSE(ctx->next());
    EXPECT_EQ(kv.seq_pos_max(0), 4);
    EXPECT_EQ(kv.seq_pos_max(1), 4);

    // seven more tokens do not fit in the six free cells
    toks.clear();
    for (int i = 0; i < 7; i++) toks.push_back({0, murel_pos(5 + i)});
    ASSERT_TRUE(balloc.init(batch_of(&kv, toks), nullptr, true));
    auto full = kv.init_batch(balloc, 4, false);
    // The failure is reported by the status of a context that still exists, and the ten cells in
    // use are untouched.
    EXPECT_EQ(full->get_status(), MUREL_MEMORY_STATUS_PREPARE_FAILED);
    EXPECT_FALSE(full->next());
    EXPECT_EQ(kv.get_stream_cells(0).get_used(), 10u);

    // A context for the whole cache without a batch: its slot is a placeholder with the single
    // cell 0.
    auto whole = kv.init_full();
    auto* kfull = static_cast<murel_kv_cache_context*>(whole.get());
    EXPECT_EQ(whole->get_status(), MUREL_MEMORY_STATUS_OK);
    EXPECT_EQ(kfull->get_n_kv(), 16u);
    EXPECT_EQ(kfull->get_n_kv_rows(), 16u);
    EXPECT_EQ(kfull->get_sinfo().idxs, (std::vector<std::vector<uint32_t>>{{0}}));
}

TEST(KvSlots, StreamsPerSequence) {
    kv_opts o = sized(8, 2);
    o.unified = false;
    cache_fixture f(o);
    murel_kv_cache& kv = *f.kv;
    std::vector<std::pair<murel_seq_id, murel_pos>> toks;
    for (int i = 0; i < 3; i++) toks.push_back({0, i});
    for (int i = 0; i < 3; i++) toks.push_back({1, i});
    murel_batch_allocr balloc(1, false);
    ASSERT_TRUE(balloc.init(batch_of(&kv, toks), nullptr, true));
    // The limit of 16 exceeds the six tokens, so one micro-batch holds both sequences and its slot
    // covers both streams.
    auto ctx = kv.init_batch(balloc, 16, false);
    ASSERT_EQ(ctx->get_status(), MUREL_MEMORY_STATUS_OK);
    ASSERT_TRUE(ctx->apply());
    const slot_info& si = static_cast<murel_kv_cache_context*>(ctx.get())->get_sinfo();
    EXPECT_EQ(si.strm, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(si.s0, 0u);
    EXPECT_EQ(si.s1, 1u);
    EXPECT_EQ(si.idxs[0], (std::vector<uint32_t>{0, 1, 2}));
    // Cells are numbered from 0 within each stream.
    EXPECT_EQ(si.idxs[1], (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(kv.get_stream_cells(1).seq_pos_max(1), 2);
    EXPECT_EQ(kv.get_stream_cells(0).seq_pos_max(1), -1);
    EXPECT_EQ(kv.get_n_kv_rows(ctx->get_ubatch()), 0u);
}

TEST(KvSlots, TokenHistory) {
    cache_fixture f(sized(16));
    murel_kv_cache& kv = *f.kv;
    place(kv, seq_run(0, 0, 5));  // tokens 100..104 at positions 0..4
    std::vector<int32_t> out;
    kv.get_token_history(seq_run(0, 0, 1), 3, out);
    // Nothing comes before position 0, so the places are filled with -1, although the cache holds
    // later tokens.
    EXPECT_EQ(out, (std::vector<int32_t>{-1, -1, -1}));
    murel_ubatch next = seq_run(0, 5, 1);
    kv.get_token_history(next, 3, out);
    // The three tokens before position 5, oldest first.
    EXPECT_EQ(out, (std::vector<int32_t>{102, 103, 104}));
    kv.get_token_history(next, 0, out);
    EXPECT_TRUE(out.empty());
}

TEST(KvSlots, KvRowsCountTheWindow) {
    kv_opts o = sized(1024);
    o.n_swa = 4;
    o.swa_type = MUREL_SWA_TYPE_STANDARD;
    cache_fixture f(o);
    murel_kv_cache& kv = *f.kv;
    place(kv, seq_run(0, 0, 300));
    murel_ubatch ub = seq_run(0, 300, 1);
    const auto groups = kv.seq_groups(ub, 1);
    ASSERT_EQ(groups.size(), 1u);
    // The oldest position still in the window: 300 - 4 + 1 = 297.
    EXPECT_EQ(groups[0].threshold, 297);
    // The window leaves only positions 297 to 299, and the count is rounded up to 256.
    EXPECT_EQ(kv.get_n_kv_rows(ub), 256u);
    kv_opts n = sized(1024);
    cache_fixture g(n);
    place(*g.kv, seq_run(0, 0, 300));
    // Without a window all 300 cells count, which rounds up to 512.
    EXPECT_EQ(g.kv->get_n_kv_rows(seq_run(0, 300, 1)), 512u);
}

}  // namespace
