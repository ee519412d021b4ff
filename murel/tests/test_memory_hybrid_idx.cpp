// The hybrid memory with an indexer cache: layer routing, the indexer cache
// mirroring the attention cells, sequence operations and the stale-pool
// marks they leave, state save/restore with cleanup, and the pool layout,
// pool state and pooled-indexer inputs against hand-built expectations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "kv_test_util.h"
#include "memory_test_util.h"
#include "murel-log-capture.h"
#include "murel-memory-hybrid-idx.h"

#include "ovra-alloc.h"

using memtest::make_batch;

namespace {

// A stale-pool mark holds the lowest position from which a sequence's pools must be rebuilt. The
// largest int32 lies above every position, so it reads as "nothing stale", and taking the minimum
// with a new position just works.
constexpr int32_t CLEAN = INT32_MAX;

// The defaults give pools of 4 cells, indexer rows of 8 x 3 = 24 values and one stream of 32
// cells. A test changes only the fields it is about, so altering a default shifts the expected
// numbers in many tests below.
struct idx_opts {
    uint32_t kpool = 4;
    int32_t mult = 3;
    bool select_tail = true;
    bool with_idx = true;
    uint32_t kv_size = 32;
    uint32_t n_rs_seq = 4;
    bool unified = true;
};

// Four layers: 0 and 2 attention, 1 and 3 recurrent; the indexer covers layer 2.
struct idx_fixture {
    // Declared before the memory, so it is destroyed after it: the memory is built from this
    // model.
    modeltest::stand_in_model model;
    std::unique_ptr<murel_memory_hybrid_idx> mem;

    // The hyperparameters must all be set before the memory is constructed at the end, because the
    // layer split and the indexer row width come from them.
    explicit idx_fixture(const idx_opts& o = {}) {
        memtest::set_recurrent_layers(model.hparams, 4);
        model.arch = LLM_ARCH_QWEN35;
        model.hparams.indexer_head_size = 8;
        model.hparams.indexer_kpool = o.kpool;
        model.hparams.indexer_hybrid_n_blocks = o.mult;
        model.hparams.indexer_kpool_select_tail = o.select_tail;
        // A null filter leaves the memory without an indexer cache; otherwise only layer 2, one of
        // the two attention layers, gets indexer rows.
        layer_filter_fn idx = nullptr;
        if (o.with_idx) idx = [](int32_t il) { return il == 2; };
        mem = std::make_unique<murel_memory_hybrid_idx>(model, false, OVRA_TYPE_F16, OVRA_TYPE_F16, false, o.kv_size,
                                                        0, MUREL_SWA_TYPE_NONE, OVRA_TYPE_F32, OVRA_TYPE_F32, 2, 2,
                                                        o.n_rs_seq, false, false, o.unified, nullptr, nullptr, idx);
    }
    murel_kv_cache& attn() { return *mem->get_mem_attn(); }
    // Dereferences the pointer, which is null when the fixture was built with with_idx off. Such
    // tests have to ask mem->get_mem_idx() instead.
    murel_kv_cache& idx() { return *mem->get_mem_idx(); }
    murel_memory_recurrent& recr() { return *mem->get_mem_recr(); }

    // Places a batch micro-batch by micro-batch, calling `each` after every apply.
    murel_memory_status decode(const murel_batch_ext& b, uint32_t n_ubatch,
                               const std::function<void(murel_memory_hybrid_idx_context&)>& each = nullptr) {
        // Has to outlive the context made from it two lines down, as the context is created from
        // this allocator's batch.
        murel_batch_allocr balloc(1, false);
        if (!balloc.init(b, nullptr, false)) return MUREL_MEMORY_STATUS_FAILED_PREPARE;
        murel_memory_context_ptr ctx = mem->init_batch(balloc, n_ubatch, false);
        // The cast below relies on a successful status, so a failed context is handed back as its
        // status before anything touches it.
        if (ctx->get_status() != MUREL_MEMORY_STATUS_SUCCESS) return ctx->get_status();
        auto& c = static_cast<murel_memory_hybrid_idx_context&>(*ctx);
        // The callback sits between apply() and next() because pool queries are answered only for
        // the micro-batch applied last. After next() the context already stands on another one,
        // and the queries would abort.
        do {
            if (!c.apply()) return MUREL_MEMORY_STATUS_FAILED_COMPUTE;
            if (each) each(c);
        } while (c.next());
        return MUREL_MEMORY_STATUS_SUCCESS;
    }

    using entries = std::set<std::pair<murel_pos, uint32_t>>;
    // Pairs of position and cell index. Comparing this set with the one from idx_cells() shows
    // that each position sits in the same cell in both caches, not just that the counts agree.
    // With several streams the cell index counts within the sequence's own stream.
    entries attn_cells(murel_seq_id s) { return attn().get_seq_cells(s).seq_entries_get(s); }
    entries idx_cells(murel_seq_id s) { return idx().get_seq_cells(s).seq_entries_get(s); }
    // The cell holding position p of sequence s.
    uint32_t cell_of(murel_seq_id s, murel_pos p) {
        // Reads the indexer cache, which the tests show to mirror the attention cells. A miss
        // records a failure but lets the test go on; the returned value becomes -1 once cast to
        // int32_t and so matches no real cell.
        for (const auto& e : idx_cells(s)) {
            if (e.first == p) return e.second;
        }
        ADD_FAILURE() << "no cell for position " << p;
        return UINT32_MAX;
    }
};

// Host tensors of the pooled-indexer inputs.
struct kpool_tensors {
    // Holds the tensor headers only; the data lives in the backend buffer below. Both are owned
    // here and released in the destructor.
    ovra_context* ctx = nullptr;
    ovra_backend_buffer_t buf = nullptr;
    murel_kpool_inputs in;

    kpool_tensors(uint32_t kpool, uint32_t n_pool, uint32_t n_tokens, uint32_t n_new_g, uint32_t n_sel,
                  ovra_type mask_type = OVRA_TYPE_F32) {
        // Room for 16 tensor headers, while at most 8 are created. The last member turns off data
        // allocation in the context, so the backend buffer can provide it afterwards.
        ovra_init_params p = {16 * ovra_tensor_overhead(), nullptr, true};
        ctx = ovra_init(p);
        in.pool_cells = ovra_new_tensor_1d(ctx, OVRA_TYPE_I32, n_pool);
        in.pool_idxs = ovra_new_tensor_2d(ctx, OVRA_TYPE_I32, kpool, n_pool);
        in.pool_mask = ovra_new_tensor_2d(ctx, mask_type, n_pool, n_tokens);
        // One slot fewer than a pool, because a token's unfinished pool can hold at most kpool - 1
        // cells: with kpool 4, a fourth cell would complete it.
        in.tail_idxs = ovra_new_tensor_2d(ctx, OVRA_TYPE_I32, kpool - 1, n_tokens);
        // Stays null when n_sel is 0, and fill() then passes null for it. Its width is the cells
        // of the selected pools plus the tail, so two pools of 4 and a tail of 3 need 11.
        if (n_sel) in.sel_mask = ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, n_sel, 1, 1, n_tokens);
        in.new_pool_idxs = ovra_new_tensor_1d(ctx, OVRA_TYPE_I32, int64_t(kpool) * n_new_g);
        in.new_pool_rep = ovra_new_tensor_1d(ctx, OVRA_TYPE_I64, n_new_g);
        // Four position values for each new pool; the pool 8..11, for instance, is expected as 8,
        // 0, 0, 8.
        in.new_pool_pos = ovra_new_tensor_1d(ctx, OVRA_TYPE_I32, 4 * int64_t(n_new_g));
        // Must come after the last tensor is created, since it allocates the tensors that exist in
        // the context at this moment.
        buf = ovra_backend_alloc_ctx_tensors_from_buft(ctx, ovra_backend_cpu_buffer_type());
    }
    ~kpool_tensors() {
        ovra_backend_buffer_free(buf);
        ovra_free(ctx);
    }
    // Call this from a decode() callback, with the context's current micro-batch, and with tensors
    // sized for that micro-batch: the pool state it reads belongs to the last apply(). Note that
    // the positions go in last, after the micro-batch.
    void fill(const murel_memory_hybrid_idx_context& c, const murel_ubatch& ub) const {
        c.set_input_kpool(in.pool_cells, in.pool_idxs, in.pool_mask, in.tail_idxs, in.sel_mask, in.new_pool_idxs,
                          in.new_pool_rep, &ub, in.new_pool_pos);
    }
    // Gives one float form for both mask types, so the same expectations serve either. The two
    // values a mask holds, 0 and minus infinity, are exact in half precision and lose nothing on
    // the way.
    std::vector<float> mask() const {
        if (in.pool_mask->type == OVRA_TYPE_F32) return get<float>(in.pool_mask);
        std::vector<float> out;
        for (uint16_t h : get<uint16_t>(in.pool_mask)) out.push_back(ovra_fp16_to_fp32(h));
        return out;
    }
    // T must have the size of the tensor's element type, because the byte count is computed from T
    // and not from the tensor.
    template <typename T>
    static std::vector<T> get(const ovra_tensor* t) {
        std::vector<T> v(size_t(ovra_nelements(t)));
        ovra_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(T));
        return v;
    }
};

// Positions of the mask row that are open (0), in order.
std::vector<int> open_cols(const std::vector<float>& m, size_t row, size_t width) {
    // Rows lie one after another, so row 1 of a mask 64 wide starts at element 64. A value that is
    // neither 0 nor minus infinity fails the test, which keeps a half-open mask from passing as
    // closed.
    std::vector<int> out;
    for (size_t k = 0; k < width; k++) {
        const float v = m[row * width + k];
        if (v == 0.0f) {
            out.push_back(int(k));
        } else {
            EXPECT_TRUE(std::isinf(v) && v < 0) << "row " << row << " col " << k << " = " << v;
        }
    }
    return out;
}

}  // namespace

// The width follows from the head size of 8: with pooling it is 8 x mult, giving 24 and 16, and
// with a pool size of 0 the multiplier has no effect and the row is 8 wide. The second half
// repeats the setup without an indexer.
TEST(MemoryHybridIdx, RoutesLayersAndShapesTheIndexerRows) {
    struct row {
        uint32_t kpool;
        int32_t mult;
        int64_t width;
    };
    for (const row& r : {row{4, 3, 24}, row{4, 2, 16}, row{0, 3, 8}}) {
        idx_opts o;
        o.kpool = r.kpool;
        o.mult = r.mult;
        idx_fixture f(o);
        EXPECT_EQ(f.attn().get_layer_ids(), (std::vector<uint32_t>{0, 2}));
        // An ASSERT, since the layer list is read at index 0 just below and must not be empty.
        ASSERT_EQ(f.idx().get_layer_ids(), (std::vector<uint32_t>{2}));
        // Odd layers are recurrent and must have state; even ones must have none, so no layer is
        // served by both caches.
        for (uint32_t il = 0; il < 4; ++il) EXPECT_EQ(f.recr().r_l[il] != nullptr, il % 2 == 1) << il;
        const murel_kv_cache_layer& l = f.idx().get_layers().at(0);
        EXPECT_EQ(l.k->ne[0], r.width) << r.kpool << "," << r.mult;
        EXPECT_EQ(l.v, nullptr);  // K rows only
        EXPECT_STREQ(ovra_get_name(l.k), "cache_idx_k_l2");
        EXPECT_EQ(f.mem->get_hparams_idx().rope_type, -1);
        // The indexer cache works on its own copy of the hyperparameters, and changes made for it
        // must not leak into the model that the attention cache also uses.
        EXPECT_EQ(f.model.hparams.n_head_kv(2), 4u);  // the model's own record is not patched

        // The combined breakdown has to count each of the three caches exactly once. All of them
        // are in one buffer type here, so a single entry carries the whole sum.
        size_t sum = 0;
        for (auto m : {f.attn().memory_breakdown(), f.recr().memory_breakdown(), f.idx().memory_breakdown()}) {
            for (const auto& kv : m) sum += kv.second;
        }
        const auto mb = f.mem->memory_breakdown();
        ASSERT_EQ(mb.size(), 1u);
        EXPECT_EQ(mb.begin()->second, sum);
    }

    // no indexer filter: the plain hybrid, and no pool work on apply
    idx_opts o;
    o.with_idx = false;
    idx_fixture f(o);
    EXPECT_EQ(f.mem->get_mem_idx(), nullptr);
    // The expectations inside the callback count for nothing if it is never run; this flag proves
    // that it was.
    bool seen = false;
    ASSERT_EQ(f.decode(make_batch({0}, 6), 16,
                       [&](murel_memory_hybrid_idx_context& c) {
                           seen = true;
                           EXPECT_EQ(c.get_idx(), nullptr);
                           EXPECT_NE(c.get_attn(), nullptr);
                       }),
              MUREL_MEMORY_STATUS_SUCCESS);
    EXPECT_TRUE(seen);
    EXPECT_EQ(f.mem->get_kpool_layout(), nullptr);
    EXPECT_EQ(f.mem->seq_pos_max(0), 5);
}

// An indexer row is found by the cell number of the attention cache, so the two caches must give
// each token the same cell, also after cells were freed and taken again.
TEST(MemoryHybridIdx, IndexerRowsLiveInTheAttentionCells) {
    idx_fixture f;
    ASSERT_EQ(f.decode(make_batch({0, 1}, 5), 16), MUREL_MEMORY_STATUS_SUCCESS);
    ASSERT_EQ(f.decode(make_batch({1}, 3, 5), 16), MUREL_MEMORY_STATUS_SUCCESS);
    // Frees the five cells of sequence 0 while sequence 1 keeps its eight. The next seven tokens
    // are then placed in a cache with holes, where two independent searches could easily disagree.
    f.mem->seq_rm(0, -1, -1);
    ASSERT_EQ(f.decode(make_batch({0}, 7), 16), MUREL_MEMORY_STATUS_SUCCESS);
    for (murel_seq_id s : {0, 1}) {
        // Two empty sets would also be equal, so the comparison below needs this check to mean
        // something.
        EXPECT_FALSE(f.attn_cells(s).empty());
        EXPECT_EQ(f.idx_cells(s), f.attn_cells(s)) << s;
    }

    // the views of one layer's indexer rows: token keys first, pooled keys last
    murel_memory_context_ptr full = f.mem->init_full();
    auto& c = static_cast<murel_memory_hybrid_idx_context&>(*full);
    ovra_init_params p = {8 * ovra_tensor_overhead(), nullptr, true};
    ovra_context* ctx = ovra_init(p);
    // A row of 24 with keys 8 wide splits into 16 values for the token keys and 8 for the pooled
    // key.
    const murel_idx_kv_split sp = c.get_idx_kv_split(ctx, 2, 8);
    const ovra_tensor* k = f.idx().get_layer_k(2);
    EXPECT_EQ(sp.head->ne[0], 16);
    EXPECT_EQ(sp.tail->ne[0], 8);
    EXPECT_EQ(sp.head->ne[1], 32);
    // The tail view keeps the stride of the full row. Its rows are therefore not contiguous: each
    // step skips over the token keys of the next cell.
    EXPECT_EQ(sp.tail->nb[1], k->nb[1]);
    // The rows are half precision, so the 16 token values in front take 32 bytes.
    EXPECT_EQ(sp.tail->view_offs, 16 * sizeof(uint16_t));
    EXPECT_EQ(sp.head->view_offs, 0u);
    // Keys 10 wide do not divide a row of 24 into whole keys. The death check runs in a child
    // process, so the context is still usable here and is freed afterwards.
    EXPECT_DEATH(c.get_idx_kv_split(ctx, 2, 10), "n_tok > 0 && n_tok % n_embd == 0");
    ovra_free(ctx);
}

// Each row runs one operation on a fresh memory and then checks three things: the marks, that both
// caches still hold the same cells, and, for refused operations, that nothing moved at all.
TEST(MemoryHybridIdx, SequenceOperationsKeepTheCachesInStepAndMarkPools) {
    using op_fn = std::function<void(murel_memory_hybrid_idx&)>;
    struct row {
        const char* what;
        op_fn op;
        // The mark is the lowest position touched, before or after the move: shifting 20.. down by
        // 4 lands on 16, so 16 is expected. A copy marks only the destination, from 0. Dividing
        // from 8 marks the whole sequence from 0, and keep and clear mark even the unused sequence
        // 5.
        int32_t mark0, mark1, mark5;  // expected marks of sequences 0, 1 and an unused one
    };
    // seq 0: positions 0..17, the last ones placed apart so they can be taken back; seq 1: positions 0..23
    const row rows[] = {
        {"rollback from 14", [](murel_memory_hybrid_idx& m) { EXPECT_TRUE(m.seq_rm(0, 14, -1)); }, 14, CLEAN, CLEAN},
        {"whole removal", [](murel_memory_hybrid_idx& m) { EXPECT_TRUE(m.seq_rm(1, 0, -1)); }, CLEAN, 0, CLEAN},
        {"middle removal refused", [](murel_memory_hybrid_idx& m) { EXPECT_FALSE(m.seq_rm(0, 3, 5)); }, CLEAN,
         CLEAN, CLEAN},
        {"every sequence refused", [](murel_memory_hybrid_idx& m) { EXPECT_FALSE(m.seq_rm(-1, 8, -1)); }, CLEAN,
         CLEAN, CLEAN},
        {"shift down", [](murel_memory_hybrid_idx& m) { m.seq_add(1, 20, -1, -4); }, CLEAN, 16, CLEAN},
        {"shift up from the start", [](murel_memory_hybrid_idx& m) { m.seq_add(1, 0, -1, 3); }, CLEAN, 0, CLEAN},
        {"copy", [](murel_memory_hybrid_idx& m) { m.seq_cp(1, 0, -1, -1); }, 0, CLEAN, CLEAN},
        {"keep", [](murel_memory_hybrid_idx& m) { m.seq_keep(1); }, 0, 0, 0},
        {"divide", [](murel_memory_hybrid_idx& m) { m.seq_div(1, 8, -1, 2); }, CLEAN, 0, CLEAN},
        {"divide by zero refused", [](murel_memory_hybrid_idx& m) { m.seq_div(1, 8, -1, 0); }, CLEAN, CLEAN, CLEAN},
        {"clear", [](murel_memory_hybrid_idx& m) { m.clear(false); }, 0, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        idx_opts o;
        // The two sequences need 18 + 24 = 42 cells, more than the default 32.
        o.kv_size = 64;
        idx_fixture f(o);
        ASSERT_EQ(f.decode(make_batch({0}, 6), 16), MUREL_MEMORY_STATUS_SUCCESS);
        // Twelve tokens with a limit of 8 cannot go into one micro-batch, so the last positions
        // are placed apart from the earlier ones, as the rollback row needs.
        ASSERT_EQ(f.decode(make_batch({0}, 12, 6), 8), MUREL_MEMORY_STATUS_SUCCESS);
        ASSERT_EQ(f.decode(make_batch({1}, 24), 32), MUREL_MEMORY_STATUS_SUCCESS);
        // Applying a micro-batch consumes the marks, so all are clean at this point and any mark
        // seen later comes from the operation under test.
        for (murel_seq_id s = 0; s < MUREL_MAX_SEQ; s++) ASSERT_EQ(f.mem->get_kpool_dirty()[size_t(s)], CLEAN);
        const auto before0 = f.attn_cells(0);
        const auto before1 = f.attn_cells(1);

        murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
        r.op(*f.mem);
        EXPECT_EQ(f.mem->get_kpool_dirty()[0], r.mark0);
        EXPECT_EQ(f.mem->get_kpool_dirty()[1], r.mark1);
        EXPECT_EQ(f.mem->get_kpool_dirty()[5], r.mark5);
        for (murel_seq_id s : {0, 1}) EXPECT_EQ(f.idx_cells(s), f.attn_cells(s)) << s;
        // Every accepted operation in the table marks sequence 0 or 1, so two clean marks identify
        // the refused ones. The recurrent state is checked too, because a refusal must come before
        // any of the three caches has been changed.
        if (r.mark0 == CLEAN && r.mark1 == CLEAN) {
            // a refused operation changes no member
            EXPECT_EQ(f.attn_cells(0), before0);
            EXPECT_EQ(f.attn_cells(1), before1);
            EXPECT_EQ(f.recr().seq_pos_max(0), 17);
            EXPECT_EQ(f.recr().seq_pos_max(1), 23);
        }
    }
}

// Each abort happens in a child process, so the memory in this process keeps its state and serves
// the next check.
TEST(MemoryHybridIdxDeathTest, RefusedCallingContracts) {
    idx_fixture f;
    ASSERT_EQ(f.decode(make_batch({0}, 4), 16), MUREL_MEMORY_STATUS_SUCCESS);
    EXPECT_DEATH(f.mem->seq_cp(0, 1, 2, -1), "partial seq_cp is not supported");
    // Marks are kept per sequence id, and 256 is already past the last valid one.
    EXPECT_DEATH(f.mem->seq_add(256, 0, -1, 1), "seq_id < \\(murel_seq_id\\) MUREL_MAX_SEQ");

    // pool queries need the state of the applied micro-batch
    murel_memory_context_ptr upd = f.mem->init_update(nullptr, false);
    auto& u = static_cast<murel_memory_hybrid_idx_context&>(*upd);
    // An update context does know the indexer cache, yet it has no pool state, because no
    // micro-batch was applied through it.
    EXPECT_NE(u.get_idx(), nullptr);
    EXPECT_DEATH(u.get_kpool_size(), "k-pool state read before apply\\(\\)");
    murel_batch_allocr balloc(1, false);
    ASSERT_TRUE(balloc.init(make_batch({0}, 2, 4), nullptr, false));
    murel_memory_context_ptr ctx = f.mem->init_batch(balloc, 16, false);
    ASSERT_EQ(ctx->get_status(), MUREL_MEMORY_STATUS_SUCCESS);
    // Preparing the batch succeeded, but apply() has not run. Reading the padded pool count now
    // must abort instead of returning numbers of another micro-batch.
    EXPECT_DEATH(static_cast<murel_memory_hybrid_idx_context&>(*ctx).get_kpool_n_padded(),
                 "kpool_st != nullptr && i_kpool == \\(int64_t\\) i_cur");
}

// Writes a memory, reads it into another and writes that again; equal bytes mean that nothing was
// lost or reordered. The same is then done for a single sequence that has to land in different
// cells.
TEST(MemoryHybridIdx, StateRoundTripsByteForByte) {
    idx_fixture f;
    ASSERT_EQ(f.decode(make_batch({0, 1}, 5), 16), MUREL_MEMORY_STATUS_SUCCESS);
    ASSERT_EQ(f.decode(make_batch({1}, 4, 5), 16), MUREL_MEMORY_STATUS_SUCCESS);
    // distinct rows, so that a restore into other cells shows whether the rows moved with them
    ovra_tensor* k = f.idx().get_layer_k(2);
    std::vector<uint16_t> pattern(size_t(ovra_nelements(k)));
    // The tensor has 24 x 32 = 768 values, fewer than 977, so no value occurs twice. Whole numbers
    // up to 2048 are exact in half precision, so none collapse in the conversion either.
    for (size_t i = 0; i < pattern.size(); i++) pattern[i] = ovra_fp32_to_fp16(float(i % 977));
    ovra_backend_tensor_set(k, pattern.data(), 0, pattern.size() * sizeof(uint16_t));

    memtest::vec_writer whole;
    f.mem->state_write(whole, -1, 0);
    idx_fixture g;
    memtest::vec_reader r(whole.buf);
    g.mem->state_read(r, -1, 0);
    // The reader must have used up the buffer to its last byte; a remainder would mean that
    // reading and writing disagree on the layout.
    EXPECT_EQ(r.at, whole.buf.size());
    memtest::vec_writer again;
    g.mem->state_write(again, -1, 0);
    EXPECT_EQ(again.buf, whole.buf);
    for (murel_seq_id s : {0, 1}) EXPECT_EQ(g.idx_cells(s), g.attn_cells(s));
    // A restored sequence is marked from 0, so all its pools count as stale and get recomputed.
    EXPECT_EQ(g.mem->get_kpool_dirty()[0], 0);

    // one sequence into a memory whose cells are laid out differently
    memtest::vec_writer one;
    f.mem->state_write(one, 1, 0);
    idx_fixture h;
    // Sequence 0 occupies seven cells first, which forces the restored sequence into cells other
    // than those it had when saved.
    ASSERT_EQ(h.decode(make_batch({0}, 7), 16), MUREL_MEMORY_STATUS_SUCCESS);
    memtest::vec_reader r1(one.buf);
    h.mem->state_read(r1, 1, 0);
    // Five positions from the first batch and four from the second end at 8.
    EXPECT_EQ(h.mem->seq_pos_max(1), 8);
    EXPECT_EQ(h.idx_cells(1), h.attn_cells(1));
    EXPECT_NE(h.attn_cells(1), f.attn_cells(1));
    EXPECT_EQ(h.mem->get_kpool_dirty()[1], 0);
    memtest::vec_writer one_again;
    h.mem->state_write(one_again, 1, 0);
    // Equal bytes although the cells differ: the saved form does not depend on cell numbers, and
    // the rows followed their tokens.
    EXPECT_EQ(one_again.buf, one.buf);

    // the indexer section follows the hybrid's
    memtest::vec_writer idx_only;
    f.idx().state_write(idx_only, 1, 0);
    // Stops the test before the subtraction below could point in front of the buffer.
    ASSERT_LT(idx_only.buf.size(), one.buf.size());
    EXPECT_TRUE(std::equal(idx_only.buf.begin(), idx_only.buf.end(),
                           one.buf.end() - std::ptrdiff_t(idx_only.buf.size())));
}

// The indexer section is read last, when the attention and recurrent sections of the sequence are
// already in place. A failure there must undo those as well, or the caches would no longer agree.
TEST(MemoryHybridIdx, BadStatesAreRefusedAndLeaveNoHalfSequence) {
    idx_fixture f;
    ASSERT_EQ(f.decode(make_batch({0, 1}, 5), 16), MUREL_MEMORY_STATUS_SUCCESS);
    memtest::vec_writer hybrid_part;  // attention and recurrent sections of sequence 1
    f.attn().state_write(hybrid_part, 1, 0);
    f.recr().state_write(hybrid_part, 1, 0);

    // Builds a state whose first two sections are valid and whose indexer section comes from
    // another memory, so the failure can only arise in the last section.
    auto with_idx_of = [&](murel_kv_cache& other) {
        memtest::vec_writer w;
        w.buf = hybrid_part.buf;
        other.state_write(w, 1, 0);
        return w.buf;
    };
    idx_opts narrow;
    narrow.mult = 2;
    idx_fixture g(narrow);  // indexer rows 16 wide instead of 24
    ASSERT_EQ(g.decode(make_batch({0, 1}, 5), 16), MUREL_MEMORY_STATUS_SUCCESS);
    idx_fixture longer;  // sequence 1 holds more cells than the attention section restores
    ASSERT_EQ(longer.decode(make_batch({0, 1}, 6), 16), MUREL_MEMORY_STATUS_SUCCESS);
    memtest::vec_writer whole;
    f.mem->state_write(whole, 1, 0);
    // Three bytes less make the reader run out inside the indexer section, as that one ends the
    // state.
    std::vector<uint8_t> truncated(whole.buf.begin(), whole.buf.end() - 3);

    struct row {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const row rows[] = {
        {"row size differs", with_idx_of(g.idx())},
        {"cell count differs", with_idx_of(longer.idx())},
        {"indexer section cut short", truncated},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        idx_fixture h;
        // Sequence 0 is there beforehand to show that the cleanup is limited to the sequence being
        // restored.
        ASSERT_EQ(h.decode(make_batch({0}, 3), 16), MUREL_MEMORY_STATUS_SUCCESS);
        murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
        memtest::vec_reader rd(r.bytes);
        EXPECT_THROW(h.mem->state_read(rd, 1, 0), std::runtime_error);
        // A maximum position of -1 means that the sequence holds nothing. It has to be gone from
        // all three caches, not only from the one that failed.
        EXPECT_EQ(h.attn().seq_pos_max(1), -1);
        EXPECT_EQ(h.recr().seq_pos_max(1), -1);
        EXPECT_EQ(h.idx().seq_pos_max(1), -1);
        // The half-restored sequence stays marked from 0, so no pooled key from before the attempt
        // is taken as current.
        EXPECT_EQ(h.mem->get_kpool_dirty()[1], 0);
        EXPECT_EQ(h.mem->seq_pos_max(0), 2);  // the other sequence is untouched
        EXPECT_EQ(h.idx_cells(0), h.attn_cells(0));

    }

    // a whole-memory restore that fails leaves the memory empty
    idx_fixture e;
    ASSERT_EQ(e.decode(make_batch({0}, 3), 16), MUREL_MEMORY_STATUS_SUCCESS);
    memtest::vec_writer all;
    f.attn().state_write(all, -1, 0);
    f.recr().state_write(all, -1, 0);
    const uint32_t bad_n_stream = 7;
    // These four bytes stand where the indexer section would begin, after two complete sections,
    // so the failure again comes last.
    all.write(&bad_n_stream, sizeof(bad_n_stream));
    murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
    memtest::vec_reader ra(all.buf);
    EXPECT_THROW(e.mem->state_read(ra, -1, 0), std::runtime_error);
    // Unlike the single-sequence case, sequence 0 is also lost, although it was held before the
    // attempt: a whole restore replaces everything.
    for (murel_seq_id s : {0, 1}) {
        EXPECT_EQ(e.attn().seq_pos_max(s), -1);
        EXPECT_EQ(e.recr().seq_pos_max(s), -1);
        EXPECT_EQ(e.idx().seq_pos_max(s), -1);
    }
}

// ---- pool layout ----

TEST(KPool, PaddedSizes) {
    // The result is the next multiple of 64 strictly above the count, so 63 gives 64 but 64 gives
    // 128. At least one padding slot is therefore left after the real pools.
    const std::pair<uint32_t, uint32_t> rows[] = {{0, 64}, {1, 64}, {63, 64}, {64, 128}, {127, 128}, {128, 192}};
    for (const auto& r : rows) EXPECT_EQ(murel_kpool_pad(r.first), r.second) << r.first;
}

namespace {

// First position of each pool of sequence 0.
std::vector<int32_t> pool_starts(const murel_kpool_layout& lay) {
    std::vector<int32_t> out;
    const murel_kpool_seq& sq = lay.seqs[0];
    // A pool is stored as the index of its first entry in the sequence's cell list, and each entry
    // is a pair of position and cell, so the position needs this second lookup.
    for (uint32_t a : sq.pools) out.push_back(sq.cells[a].first);
    return out;
}

// Places one micro-batch of sequence 0 straight into a bare cache. No hybrid memory is involved,
// so no marks are set, and the tests have to supply them by hand.
void place_positions(murel_kv_cache& kv, const std::vector<murel_pos>& pos) {
    kvtest::ubatch_spec s;
    for (murel_pos p : pos) {
        s.pos.push_back(p);
        s.seqs.push_back({0});
        s.tokens.push_back(1);
    }
    kvtest::place(kv, kvtest::make_ubatch(s));
}

// The end is exclusive. Positions here start at 0 or above, so the default skip of -1 leaves
// nothing out; range(0, 14, 7) gives 13 positions.
std::vector<murel_pos> range(murel_pos a, murel_pos b, murel_pos skip = -1) {
    std::vector<murel_pos> v;
    for (murel_pos p = a; p < b; p++) {
        if (p != skip) v.push_back(p);
    }
    return v;
}

// Includes scan_from, the entry at which the next update resumes. Two layouts with the same pools
// but different resume points would drift apart later.
bool same_record(const murel_kpool_seq& a, const murel_kpool_seq& b) {
    return a.first_pos == b.first_pos && a.cells == b.cells && a.pools == b.pools && a.scan_from == b.scan_from;
}

}  // namespace

// By position, pools are fixed windows of 4 counted from the first position, and a window with a
// gap yields no pool: without 7, the window 4..7 is dropped and 8..11 stays. By rank, the cells
// present are taken four at a time: 0..3, then 4, 5, 6, 8, then 9..12.
TEST(KPool, LayoutFindsPoolsByPositionOrByRank) {
    struct row {
        const char* what;
        std::vector<murel_pos> pos;
        bool select_tail;
        std::vector<int32_t> starts;
    };
    const row rows[] = {
        {"0..9 by position", range(0, 10), false, {0, 4}},
        {"0..9 by rank", range(0, 10), true, {0, 4}},
        {"7 missing, by position", range(0, 14, 7), false, {0, 8}},
        {"7 missing, by rank", range(0, 14, 7), true, {0, 4, 9}},
        {"aligned to the first position", range(2, 12), false, {2, 6}},
        {"shorter than a pool", range(0, 3), true, {}},
    };
    std::array<int32_t, MUREL_MAX_SEQ> clean;
    clean.fill(CLEAN);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        kvtest::kv_model m;
        auto kv = m.cache(kvtest::kv_opts{});
        place_positions(*kv, r.pos);
        murel_kpool_layout lay;
        murel_kpool_layout_rebuild(lay, *kv, {4, r.select_tail, 1}, clean.data());
        EXPECT_EQ(pool_starts(lay), r.starts);
        EXPECT_EQ(lay.n_pool_total, int32_t(r.starts.size()));
        // The cell list keeps every position, including those that belong to no pool.
        EXPECT_EQ(lay.seqs[0].cells.size(), r.pos.size());
    }
}

TEST(KPool, LayoutExtendsAndCutsBackIncrementally) {
    for (bool select_tail : {false, true}) {
        SCOPED_TRACE(select_tail);
        const murel_kpool_params kp{4, select_tail, 1};
        std::array<int32_t, MUREL_MAX_SEQ> marks;
        marks.fill(CLEAN);
        kvtest::kv_model m;
        auto kv = m.cache(kvtest::kv_opts{});
        place_positions(*kv, range(0, 10));
        murel_kpool_layout lay;
        murel_kpool_layout_rebuild(lay, *kv, kp, marks.data());

        place_positions(*kv, range(10, 12));
        // Positions 10 and 11 complete the pool 8..11. The update may start from where the last
        // scan stopped, yet it must equal the layout built from nothing just below.
        murel_kpool_layout_rebuild(lay, *kv, kp, marks.data());
        EXPECT_EQ(pool_starts(lay), (std::vector<int32_t>{0, 4, 8}));
        murel_kpool_layout fresh;
        murel_kpool_layout_rebuild(fresh, *kv, kp, marks.data());
        EXPECT_TRUE(same_record(lay.seqs[0], fresh.seqs[0]));

        // removing 6.. drops the pool 4..7 and keeps 0..3
        kv->seq_rm(0, 6, -1);
        // The removal went directly to the cache, so the mark is set by hand. It falls inside the
        // pool 4..7, which therefore goes as a whole.
        marks[0] = 6;
        murel_kpool_layout_rebuild(lay, *kv, kp, marks.data());
        EXPECT_EQ(pool_starts(lay), (std::vector<int32_t>{0}));
        EXPECT_EQ(lay.seqs[0].cells.size(), 6u);
        // Six cells remain, 0..5, and the scan resumes at entry 4, the first one outside a pool,
        // so that cells 4 and 5 can still become part of a new pool.
        EXPECT_EQ(lay.seqs[0].scan_from, 4u);
        EXPECT_EQ(lay.n_pool_total, 1);

        // In the hybrid memory the first applied micro-batch resets the mark; here the test has to
        // do it.
        marks[0] = CLEAN;
        place_positions(*kv, range(6, 12));
        murel_kpool_layout_rebuild(lay, *kv, kp, marks.data());
        murel_kpool_layout_rebuild(fresh, *kv, kp, marks.data());
        EXPECT_EQ(pool_starts(lay), (std::vector<int32_t>{0, 4, 8}));
        EXPECT_TRUE(same_record(lay.seqs[0], fresh.seqs[0]));

        // a removal of the first positions moves the alignment origin: rebuilt from scratch
        kv->seq_rm(0, 0, 1);
        // The mark is still clean, so the rebuild has to notice the new first position from the
        // cells themselves. Windows now start at 1: 1..4 and 5..8 are pools, and 9..11 is too
        // short.
        murel_kpool_layout_rebuild(lay, *kv, kp, marks.data());
        EXPECT_EQ(lay.seqs[0].first_pos, 1);
        EXPECT_EQ(pool_starts(lay), (std::vector<int32_t>{1, 5}));
    }
}

// ---- pool state and inputs through the memory ----

TEST(KPool, InputsOfATokenInsideAnIncompletePool) {
    for (bool select_tail : {true, false}) {
        SCOPED_TRACE(select_tail);
        idx_opts o;
        o.select_tail = select_tail;
        o.n_rs_seq = 0;
        idx_fixture f(o);
        ASSERT_EQ(f.decode(make_batch({0}, 9), 16), MUREL_MEMORY_STATUS_SUCCESS);
        bool seen = false;
        ASSERT_EQ(f.decode(make_batch({0}, 1, 9), 16,
                           [&](murel_memory_hybrid_idx_context& c) {
                               seen = true;
                               const murel_kpool_state& st = c.get_kpool_state();
                               EXPECT_EQ(st.n_pool_real, 2);
                               EXPECT_EQ(st.n_pool_ub, 2);
                               EXPECT_EQ(st.n_new, 0);
                               // One slot is reported even with no new pool, so the input tensors
                               // are never empty.
                               ASSERT_EQ(c.get_kpool_size(), 1u);
                               ASSERT_EQ(c.get_kpool_n_padded(), 64u);
                               const uint32_t n_kv = c.get_idx()->get_n_kv();
                               EXPECT_EQ(n_kv, 32u);
                               // the mask in either float width
                               kpool_tensors t(4, 64, 1, 1, 11, select_tail ? OVRA_TYPE_F32 : OVRA_TYPE_F16);
                               t.fill(c, c.get_ubatch());

                               auto cells = kpool_tensors::get<int32_t>(t.in.pool_cells);
                               // A pool is represented by the cell of its last member, here
                               // positions 3 and 7.
                               EXPECT_EQ(cells[0], int32_t(f.cell_of(0, 3)));
                               EXPECT_EQ(cells[1], int32_t(f.cell_of(0, 7)));
                               // Padding slots name the cell of position 9, which represents no
                               // pool.
                               for (size_t l = 2; l < 64; l++) ASSERT_EQ(cells[l], int32_t(f.cell_of(0, 9))) << l;
                               auto idxs = kpool_tensors::get<int32_t>(t.in.pool_idxs);
                               for (int j = 0; j < 4; j++) {
                                   EXPECT_EQ(idxs[size_t(j)], int32_t(f.cell_of(0, j)));
                                   EXPECT_EQ(idxs[size_t(4 + j)], int32_t(f.cell_of(0, 4 + j)));
                                   // Members of padding pools point to n_kv, one past the last
                                   // cell; the tail uses the same value for a missing entry.
                                   EXPECT_EQ(idxs[size_t(8 + j)], int32_t(n_kv));
                               }
                               EXPECT_EQ(open_cols(t.mask(), 0, 64), (std::vector<int>{0, 1}));
                               // The tail runs from the token itself backwards: 9, then 8, then
                               // nothing.
                               EXPECT_EQ(kpool_tensors::get<int32_t>(t.in.tail_idxs),
                                         (std::vector<int32_t>{int32_t(f.cell_of(0, 9)), int32_t(f.cell_of(0, 8)),
                                                               int32_t(n_kv)}));
                               // two pools of 4 open, then the tail: two found, one not
                               EXPECT_EQ(open_cols(kpool_tensors::get<float>(t.in.sel_mask), 0, 11),
                                         (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
                               // no new pool: the one slot points at the lowest cell that no pool reads
                               const int32_t pad = 0;
                               // Members and representative both name this cell, so the unused
                               // slot keeps away from the cells of positions 3 and 7, which carry
                               // the pooled keys.
                               EXPECT_EQ(kpool_tensors::get<int32_t>(t.in.new_pool_idxs),
                                         (std::vector<int32_t>{pad, pad, pad, pad}));
                               EXPECT_EQ(kpool_tensors::get<int64_t>(t.in.new_pool_rep), (std::vector<int64_t>{pad}));
                           }),
                  MUREL_MEMORY_STATUS_SUCCESS);
        EXPECT_TRUE(seen);
    }
}

TEST(KPool, CompletedAndShiftedPoolsAreNew) {
    idx_opts o;
    o.n_rs_seq = 0;
    idx_fixture f(o);
    ASSERT_EQ(f.decode(make_batch({0}, 10), 16), MUREL_MEMORY_STATUS_SUCCESS);

    // tokens 10 and 11 both fall in the pool 8..11, which 11 completes: one new pool
    ASSERT_EQ(f.decode(make_batch({0}, 2, 10), 16,
                       [&](murel_memory_hybrid_idx_context& c) {
                           const murel_kpool_state& st = c.get_kpool_state();
                           EXPECT_EQ(st.n_pool_real, 3);
                           EXPECT_EQ(st.n_new, 1);
                           ASSERT_EQ(c.get_kpool_size(), 1u);
                           const uint32_t n_kv = c.get_idx()->get_n_kv();
                           kpool_tensors t(4, 64, 2, 1, 0);
                           t.fill(c, c.get_ubatch());
                           std::vector<int32_t> want_new;
                           for (murel_pos p = 8; p < 12; p++) want_new.push_back(int32_t(f.cell_of(0, p)));
                           EXPECT_EQ(kpool_tensors::get<int32_t>(t.in.new_pool_idxs), want_new);
                           // The pooled key goes into the cell of the last member, 11, while its
                           // position is that of the first member, 8.
                           EXPECT_EQ(kpool_tensors::get<int64_t>(t.in.new_pool_rep),
                                     (std::vector<int64_t>{f.cell_of(0, 11)}));
                           EXPECT_EQ(kpool_tensors::get<int32_t>(t.in.new_pool_pos),
                                     (std::vector<int32_t>{8, 0, 0, 8}));
                           const auto mask = kpool_tensors::get<float>(t.in.pool_mask);
                           // Token 10 must not see the pool 8..11, because it ends with a later
                           // token. Both tokens are in the same micro-batch, so only the mask
                           // keeps them apart.
                           EXPECT_EQ(open_cols(mask, 0, 64), (std::vector<int>{0, 1}));     // token 10
                           EXPECT_EQ(open_cols(mask, 1, 64), (std::vector<int>{0, 1, 2}));  // token 11
                           const int32_t nk = int32_t(n_kv);
                           // Token 10 lists 10, 9 and 8. Token 11 closes its pool, so it has no
                           // tail and all three entries are n_kv.
                           EXPECT_EQ(kpool_tensors::get<int32_t>(t.in.tail_idxs),
                                     (std::vector<int32_t>{int32_t(f.cell_of(0, 10)), int32_t(f.cell_of(0, 9)),
                                                           int32_t(f.cell_of(0, 8)), nk, nk, nk}));
                       }),
              MUREL_MEMORY_STATUS_SUCCESS);

    // shifting 8.. up by 2 invalidates the pooled key of the pool that now holds 10..13
    const uint32_t rep = f.cell_of(0, 11);
    f.mem->seq_add(0, 8, -1, 2);
    EXPECT_EQ(f.mem->get_kpool_dirty()[0], 8);
    bool seen = false;
    ASSERT_EQ(f.decode(make_batch({0}, 1, 14), 16,
                       [&](murel_memory_hybrid_idx_context& c) {
                           seen = true;
                           const murel_kpool_state& st = c.get_kpool_state();
                           // The pools 0..3 and 4..7 lie below the mark at 8 and stay valid, so
                           // only the shifted one is recomputed.
                           EXPECT_EQ(st.n_new, 1);
                           kpool_tensors t(4, 64, 1, c.get_kpool_size(), 0);
                           t.fill(c, c.get_ubatch());
                           EXPECT_EQ(kpool_tensors::get<int64_t>(t.in.new_pool_rep)[0], int64_t(rep));
                           EXPECT_EQ(kpool_tensors::get<int32_t>(t.in.new_pool_pos)[0], 10);
                       }),
              MUREL_MEMORY_STATUS_SUCCESS);
    EXPECT_TRUE(seen);
    EXPECT_EQ(f.mem->get_kpool_dirty()[0], CLEAN);  // the first micro-batch consumed the mark

    // graph reservation sees the worst case: every cell of every sequence in pools
    murel_memory_context_ptr full = f.mem->init_full();
    auto& c = static_cast<murel_memory_hybrid_idx_context&>(*full);
    // More pools than the 32 cells could hold for one sequence, since cells may be shared between
    // sequences.
    EXPECT_EQ(c.get_kpool_size(), 16u);  // 32 cells / 4 x 2 sequences
    EXPECT_EQ(c.get_kpool_n_padded(), 64u);
}

TEST(KPool, ACopiedSequenceSharesItsPooledKeys) {
    idx_opts o;
    o.n_rs_seq = 0;
    idx_fixture f(o);
    ASSERT_EQ(f.decode(make_batch({0}, 7), 16), MUREL_MEMORY_STATUS_SUCCESS);
    // Both sequences now share the seven cells of positions 0..6, and the copy marks sequence 1
    // from 0.
    f.mem->seq_cp(0, 1, -1, -1);
    // one token of each sequence completes the pool 4..7 in its own cell
    ASSERT_EQ(f.decode(make_batch({0, 1}, 1, 7), 16,
                       [&](murel_memory_hybrid_idx_context& c) {
                           const murel_kpool_state& st = c.get_kpool_state();
                           EXPECT_EQ(st.n_pool_real, 4);
                           EXPECT_EQ(st.n_pool_ub, 4);
                           // pool 0..3 of both sequences has one representative cell: recomputed once
                           EXPECT_EQ(st.n_new, 3);
                           kpool_tensors t(4, 64, 2, c.get_kpool_size(), 0);
                           t.fill(c, c.get_ubatch());
                           const auto cells = kpool_tensors::get<int32_t>(t.in.pool_cells);
                           EXPECT_EQ(cells[0], cells[2]);
                           // The second pools share the cells of 4..6 but end in different cells
                           // for position 7, so each needs its own pooled key: one shared pool
                           // plus these two makes the 3 above.
                           EXPECT_NE(cells[1], cells[3]);
                           const auto mask = kpool_tensors::get<float>(t.in.pool_mask);
                           // The two tokens have the same position; what separates them is the
                           // sequence, and each sees only its own pools.
                           EXPECT_EQ(open_cols(mask, 0, 64), (std::vector<int>{0, 1}));
                           EXPECT_EQ(open_cols(mask, 1, 64), (std::vector<int>{2, 3}));
                       }),
              MUREL_MEMORY_STATUS_SUCCESS);
}

TEST(KPool, SeparateStreamsNumberCellsPerStream) {
    idx_opts o;
    o.n_rs_seq = 0;
    // Each sequence gets a stream of 32 cells of its own, and both streams number their cells from
    // 0.
    o.unified = false;
    idx_fixture f(o);
    ASSERT_EQ(f.idx().get_n_stream(), 2u);
    bool seen = false;
    // 8 tokens each: both sequences complete two pools in their own stream
    ASSERT_EQ(f.decode(make_batch({0, 1}, 8), 16,
                       [&](murel_memory_hybrid_idx_context& c) {
                           seen = true;
                           const murel_kpool_state& st = c.get_kpool_state();
                           EXPECT_EQ(st.n_pool_ub, 4);
                           EXPECT_EQ(st.n_new, 4);
                           // One entry for each cell across both streams, 2 x 32.
                           EXPECT_EQ(st.cell_gen.size(), 64u);
                           kpool_tensors t(4, 64, 16, c.get_kpool_size(), 0);
                           t.fill(c, c.get_ubatch());
                           const int32_t size = 32;
                           // Cells of sequence 1 are offset by one stream size, so its cell 3 is
                           // 35 in the global numbering and cannot be confused with cell 3 of
                           // sequence 0.
                           const std::vector<int32_t> want_cells = {
                               int32_t(f.cell_of(0, 3)), int32_t(f.cell_of(0, 7)), size + int32_t(f.cell_of(1, 3)),
                               size + int32_t(f.cell_of(1, 7))};
                           const auto cells = kpool_tensors::get<int32_t>(t.in.pool_cells);
                           EXPECT_EQ(std::vector<int32_t>(cells.begin(), cells.begin() + 4), want_cells);
                           const auto rep = kpool_tensors::get<int64_t>(t.in.new_pool_rep);
                           for (size_t k = 0; k < 4; k++) EXPECT_EQ(rep[k], want_cells[k]) << k;
                           // member cells: within the stream for the pools, global for the new pools
                           const auto idxs = kpool_tensors::get<int32_t>(t.in.pool_idxs);
                           const auto new_idxs = kpool_tensors::get<int32_t>(t.in.new_pool_idxs);
                           // Pool 2 is the first one of sequence 1 and each pool has four entries,
                           // so its first member is at 2 * 4.
                           EXPECT_EQ(idxs[2 * 4], int32_t(f.cell_of(1, 0)));
                           EXPECT_EQ(new_idxs[2 * 4], size + int32_t(f.cell_of(1, 0)));
                           // the last token of sequence 1 sees its two pools only
                           EXPECT_EQ(open_cols(kpool_tensors::get<float>(t.in.pool_mask), 15, 64),
                                     (std::vector<int>{2, 3}));
                       }),
              MUREL_MEMORY_STATUS_SUCCESS);
    EXPECT_TRUE(seen);
    const murel_kpool_layout* lay = f.mem->get_kpool_layout();
    ASSERT_NE(lay, nullptr);
    EXPECT_EQ(lay->seqs[1].stream, 1);
    // A sequence without tokens keeps an empty record.
    EXPECT_TRUE(lay->seqs[2].cells.empty());
}
