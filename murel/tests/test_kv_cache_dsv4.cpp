// Compression plans of the compressed-history cache: worked prompts and
// decode steps, filler blocks, multi-stream layouts, rollback restore and
// snapshot lists, refusals and reservation sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "murel-kv-cache-dsv4.h"

namespace {

struct tok {
    int32_t pos;
    std::vector<murel_seq_id> seqs;
};

// A micro-batch over its own storage.
struct ubatch_of {
    std::vector<murel_pos> pos;
    std::vector<int32_t> n_seq_id;
    std::vector<std::vector<murel_seq_id>> seq_store;
    std::vector<murel_seq_id*> seq_id;
    std::vector<murel_seq_id> unq;
    murel_ubatch ub;

    ubatch_of(const std::vector<tok>& toks, uint32_t n_seq_tokens = 0) {
        for (const tok& t : toks) {
            pos.push_back(t.pos);
            n_seq_id.push_back(int32_t(t.seqs.size()));
            seq_store.push_back(t.seqs);
            for (murel_seq_id s : t.seqs) {
                if (std::find(unq.begin(), unq.end(), s) == unq.end()) unq.push_back(s);
            }
        }
        std::sort(unq.begin(), unq.end());
        for (auto& s : seq_store) seq_id.push_back(s.data());
        ub.n_tokens = uint32_t(toks.size());
        ub.n_seqs_unq = uint32_t(unq.size());
        ub.n_seqs = ub.n_seqs_unq;
        ub.n_seq_tokens = n_seq_tokens ? n_seq_tokens : (ub.n_seqs ? ub.n_tokens / ub.n_seqs : 0);
        ub.n_pos = 1;
        ub.pos = pos.data();
        ub.n_seq_id = n_seq_id.data();
        ub.seq_id = seq_id.data();
        ub.seq_id_unq = unq.data();
    }
    ubatch_of(const ubatch_of&) = delete;
    ubatch_of& operator=(const ubatch_of&) = delete;
};

std::vector<int32_t> iota(int32_t from, int32_t n) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    std::iota(v.begin(), v.end(), from);
    return v;
}

std::vector<tok> seq0(std::initializer_list<int32_t> ps) {
    std::vector<tok> v;
    for (int32_t p : ps) v.push_back({p, {0}});
    return v;
}

// The "csa" compressor: ratio 4, 8 overlapping ring rows, one stream, no snapshots.
murel_dsv4_comp_plan csa(const murel_ubatch& ub, uint32_t n_stream = 1, uint32_t n_rs_seq = 0,
                         std::vector<uint32_t> rollback = {}, uint32_t cells = 1024) {
    return dsv4_build_comp_plan(ub, 4, true, true, 8, cells, n_stream, n_rs_seq, rollback);
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(Dsv4CompPlan, PromptThenDecodeStepsOfOneSequence) {
    {
        ubatch_of u(seq0({0, 1, 2, 3, 4, 5, 6, 7}));
        const murel_dsv4_comp_plan p = csa(u.ub);
        EXPECT_EQ(p.state_pos, (std::vector<int32_t>{0, 1, 2, 3, 0, 1, 2, 3}));
        EXPECT_EQ(p.n_visible, (std::vector<int32_t>{0, 0, 0, 1, 1, 1, 1, 2}));
        EXPECT_EQ(p.n_kv, 256);
        EXPECT_EQ(p.n_stream, 1u);
        EXPECT_EQ(p.state_write_idxs, (std::vector<int64_t>{0, 1}));
        EXPECT_EQ(p.state_write_pos, (std::vector<int32_t>{0, 4}));
        EXPECT_EQ(p.state_read_idxs,
                  (std::vector<int32_t>{16, 16, 16, 16, 8, 9, 10, 11, 8, 9, 10, 11, 12, 13, 14, 15}));
        EXPECT_EQ(p.state_persist_src_idxs, iota(0, 8));
        EXPECT_EQ(p.state_persist_dst_idxs, iota(0, 8));
        EXPECT_TRUE(p.state_restore_src_idxs.empty());
        EXPECT_TRUE(p.state_snapshot_src_idxs.empty());
    }
    {
        // No window closes: one filler block into the stream's last cell.
        ubatch_of u(seq0({8}));
        const murel_dsv4_comp_plan p = csa(u.ub);
        EXPECT_EQ(p.state_write_idxs, (std::vector<int64_t>{1023}));
        EXPECT_EQ(p.state_write_pos, (std::vector<int32_t>{0}));
        EXPECT_EQ(p.state_read_idxs, std::vector<int32_t>(8, 8));
        EXPECT_EQ(p.n_visible, (std::vector<int32_t>{2}));
        EXPECT_EQ(p.state_persist_src_idxs, (std::vector<int32_t>{0}));
        EXPECT_EQ(p.state_persist_dst_idxs, (std::vector<int32_t>{0}));
    }
    {
        // Positions 9 and 10 are in the ring already.
        ubatch_of u(seq0({11}));
        const murel_dsv4_comp_plan p = csa(u.ub);
        EXPECT_EQ(p.state_write_idxs, (std::vector<int64_t>{2}));
        EXPECT_EQ(p.state_write_pos, (std::vector<int32_t>{8}));
        EXPECT_EQ(p.state_read_idxs, (std::vector<int32_t>{4, 5, 6, 7, 0, 1, 2, 8}));
        EXPECT_EQ(p.state_persist_dst_idxs, (std::vector<int32_t>{3}));
    }
    {
        // "hca": ratio = rows = 128, not overlapping, single mode.
        ubatch_of u(seq0({5}));
        const murel_dsv4_comp_plan p = dsv4_build_comp_plan(u.ub, 128, false, false, 128, 64, 1, 0, {});
        EXPECT_EQ(p.state_read_idxs, std::vector<int32_t>(128, 128));
        EXPECT_EQ(p.state_write_idxs, (std::vector<int64_t>{63}));
        EXPECT_EQ(p.n_visible, (std::vector<int32_t>{0}));
    }
    {
        // n_kv rounds the widest view up to 256 steps.
        ubatch_of u(seq0({1027}));
        EXPECT_EQ(csa(u.ub, 1, 0, {}, 2048).n_kv, 512);
    }
}

TEST(Dsv4CompPlan, TwoStreamsKeepEqualBlockCountsWithFillers) {
    // Sequence 0 closes a window, sequence 1 does not and gets a filler.
    ubatch_of u({{2, {0}}, {3, {0}}, {4, {1}}, {5, {1}}}, 2);
    const murel_dsv4_comp_plan p = csa(u.ub, 2, 0, {}, 16);
    EXPECT_EQ(p.n_stream, 2u);
    EXPECT_EQ(p.state_pos, (std::vector<int32_t>{2, 3, 0, 1}));
    EXPECT_EQ(p.n_visible, (std::vector<int32_t>{0, 1, 1, 1}));
    EXPECT_EQ(p.state_write_idxs, (std::vector<int64_t>{0, 31}));
    EXPECT_EQ(p.state_write_pos, (std::vector<int32_t>{0, 0}));
    // K = 16 live rows, fresh rows from 16, the before-0 row at 20.
    EXPECT_EQ(p.state_read_idxs,
              (std::vector<int32_t>{20, 20, 20, 20, 18, 18, 18, 18, 0, 1, 16, 17, 18, 18, 18, 18}));
    EXPECT_EQ(p.state_persist_src_idxs, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(p.state_persist_dst_idxs, (std::vector<int32_t>{2, 3, 12, 13}));

    // A token of two sequences makes one shared stream view.
    ubatch_of shared({{0, {0, 1}}, {1, {0, 1}}});
    EXPECT_EQ(csa(shared.ub, 2, 0, {}, 16).n_stream, 1u);
}

TEST(Dsv4CompPlan, LaterTokensOfTheSamePositionWin) {
    // Two tokens at position 3 of one sequence: reads and the kept ring row take the later one.
    ubatch_of u(seq0({0, 1, 2, 3, 3}), 4);
    const murel_dsv4_comp_plan p = dsv4_build_comp_plan(u.ub, 4, false, true, 8, 64, 1, 0, {});
    EXPECT_EQ(p.state_write_idxs, (std::vector<int64_t>{0, 0}));
    EXPECT_EQ(p.state_read_idxs, (std::vector<int32_t>{8, 9, 10, 12, 8, 9, 10, 12}));
    // Equal positions keep the earlier token's persist candidate.
    EXPECT_EQ(p.state_persist_src_idxs, (std::vector<int32_t>{0, 1, 2, 3}));
}

TEST(Dsv4CompPlan, Refusals) {
    ubatch_of two({{0, {0}}, {0, {1}}});
    EXPECT_EQ(error_of([&] { csa(two.ub); }), "DSV4 single compressed stream cannot serve multiple sequences");
    ubatch_of far({{0, {0}}, {0, {2}}});
    EXPECT_EQ(error_of([&] { csa(far.ub, 2); }), "DSV4 sequence id out of stream range");
    ubatch_of gaps(seq0({0, 2, 4, 6, 8, 10, 12, 14}), 8);
    EXPECT_EQ(error_of([&] { csa(gaps.ub); }), "DSV4 CSA sequence positions are not contiguous");
    // The same gaps in single mode take one filler instead.
    EXPECT_EQ(error_of([&] { dsv4_build_comp_plan(gaps.ub, 4, true, false, 8, 64, 1, 0, {}); }), "");
}

TEST(Dsv4CompPlan, RollbackRestoresAGenerationAndSnapshotsKeepTheEarlierTokens) {
    {
        ubatch_of u(seq0({8}));
        const murel_dsv4_comp_plan p = csa(u.ub, 1, 2, {1});
        EXPECT_EQ(p.state_restore_src_idxs, iota(8, 8));
        EXPECT_EQ(p.state_restore_dst_idxs, iota(0, 8));
        // Beyond the snapshot count, or for another sequence: identity.
        EXPECT_EQ(csa(u.ub, 1, 2, {3}).state_restore_src_idxs, iota(0, 8));
        EXPECT_EQ(csa(u.ub, 1, 2, {}).state_restore_src_idxs, iota(0, 8));
    }
    {
        // Three tokens: snapshot 1 holds the ring after the first two, snapshot 2 after the first.
        ubatch_of u(seq0({8, 9, 10}));
        const murel_dsv4_comp_plan p = csa(u.ub, 1, 2, {});
        const std::vector<int32_t> g1 = {24, 25, 2, 3, 4, 5, 6, 7};
        const std::vector<int32_t> g2 = {24, 1, 2, 3, 4, 5, 6, 7};
        std::vector<int32_t> want = g1;
        want.insert(want.end(), g2.begin(), g2.end());
        EXPECT_EQ(p.state_snapshot_src_idxs, want);
        EXPECT_EQ(p.state_snapshot_dst_idxs, iota(8, 16));
    }
    {
        // Two streams: a stream without its sequence keeps its snapshots.
        ubatch_of u(std::vector<tok>{{0, {1}}});
        const murel_dsv4_comp_plan p = csa(u.ub, 2, 1, {0, 1}, 16);
        EXPECT_EQ(p.state_restore_src_idxs.size(), 16u);
        EXPECT_EQ(std::vector<int32_t>(p.state_restore_src_idxs.begin(), p.state_restore_src_idxs.begin() + 8),
                  iota(0, 8));
        EXPECT_EQ(std::vector<int32_t>(p.state_restore_src_idxs.begin() + 8, p.state_restore_src_idxs.end()),
                  iota(16 + 8, 8));
        EXPECT_EQ(std::vector<int32_t>(p.state_snapshot_src_idxs.begin(), p.state_snapshot_src_idxs.begin() + 8),
                  iota(16, 8));
        // Stream 1 with a single token: snapshot 1 is the ring before it.
        EXPECT_EQ(std::vector<int32_t>(p.state_snapshot_src_idxs.begin() + 8, p.state_snapshot_src_idxs.end()),
                  iota(8, 8));
    }
}

TEST(Dsv4CompPlan, BatchPlansApplyAPendingRollbackOnce) {
    ubatch_of a(seq0({8}));
    ubatch_of b(seq0({9}));
    std::vector<murel_ubatch> ubs = {a.ub, b.ub};
    murel_dsv4_comp_params cp;
    cp.ratio = 4;
    cp.overlap = true;
    cp.per_sequence = true;
    cp.rows = 8;
    cp.cells = 1024;
    cp.n_stream = 1;
    cp.n_rs_seq = 2;
    const std::vector<uint32_t> rollback = {2};
    const auto plans = dsv4_build_comp_plans(ubs, cp, rollback);
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[0].state_restore_src_idxs, iota(16, 8));
    EXPECT_EQ(plans[1].state_restore_src_idxs, iota(0, 8));
    EXPECT_EQ(rollback[0], 2u);  // the cache's own record is untouched

    // Reservation sizes: 8 tokens, 3 blocks.
    ubatch_of r(seq0({0, 0, 0, 0, 0, 0, 0, 0}));
    const murel_dsv4_comp_plan p = dsv4_build_comp_plan_reserve(r.ub, cp);
    EXPECT_EQ(p.n_kv, 1024);
    EXPECT_EQ(p.state_pos.size(), 8u);
    EXPECT_EQ(p.state_persist_src_idxs.size(), 8u);
    EXPECT_EQ(p.state_restore_src_idxs.size(), 8u);
    EXPECT_EQ(p.state_snapshot_src_idxs.size(), 16u);
    EXPECT_EQ(p.state_write_idxs.size(), 3u);
    EXPECT_EQ(p.state_read_idxs.size(), 24u);
    ubatch_of none(std::vector<tok>{});
    const murel_dsv4_comp_plan q = dsv4_build_comp_plan_reserve(none.ub, cp);
    EXPECT_TRUE(q.state_pos.empty() && q.state_read_idxs.empty() && q.n_visible.empty());
}
