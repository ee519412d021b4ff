// The full-attention and sliding-window cache pair: sizing, layer routing,
// positions reported from the window cache, masks of both members against
// a direct construction, and the sliding-window hybrid over the pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "memory_test_util.h"
#include "murel-log-capture.h"
#include "murel-memory-hybrid.h"
#include "ovra-alloc.h"

using memtest::decode;
using memtest::make_batch;

namespace {

// Builds four-layer models with a mix of full-attention, window and recurrent layers, creates
// caches over them and compares what the caches report with values worked out by hand. Most tests
// take a cache pair from iswa_model, push token batches through decode() and then read sizes,
// layer ids and positions from the pair or its two members. The mask test goes one step further
// and turns a member's mask into plain floats, so that it can be compared cell by cell. The
// model's parameters have to be final before a cache is built, because the constructor distributes
// the layers by them; the last test therefore changes them before it calls make().
struct iswa_model {
    modeltest::stand_in_model model;
    explicit iswa_model(uint32_t n_swa = 4, bool recurrent = false) {
        memtest::set_recurrent_layers(model.hparams, 4);
        // The helper above flags layers 1 and 3 as recurrent. For a pure attention pair the flags
        // are cleared again, so that the four layers are split between the base and the window
        // cache and none is left out.
        if (!recurrent) model.hparams.recurrent_layer_arr.fill(0);
        model.arch = LLM_ARCH_MUREL;
        model.hparams.swa_type = MUREL_SWA_TYPE_STANDARD;
        // A token at position p sees the n_swa positions that end at p itself. With the default of
        // 4, position 10 sees 7, 8, 9 and 10.
        model.hparams.n_swa = n_swa;
        model.hparams.n_embd_head_k_swa = 16;
        model.hparams.n_embd_head_v_swa = 16;
        model.hparams.n_rot_swa = 16;
        model.hparams.set_swa_pattern(2);  // layers 0 and 2 use the window
    }
    // Builds the pair for one sequence. Unless swa_full is set, the window member's size follows
    // from the window and the micro-batch, not from kv_size: 4 + 32 = 36 cells, rounded up to 256.
    // A null filter keeps every layer; a given one is asked by layer index.
    std::unique_ptr<murel_kv_cache_iswa> pair(uint32_t kv_size, uint32_t n_ubatch, bool swa_full = false,
                                              const layer_filter_fn& filter = nullptr) {
        return std::make_unique<murel_kv_cache_iswa>(model, false, OVRA_TYPE_F16, OVRA_TYPE_F16, false, false,
                                                     swa_full, true, kv_size, 1, n_ubatch, nullptr, filter);
    }
};

// The mask a member context fills for its current micro-batch.
std::vector<float> fill_mask(const murel_kv_cache_context& ctx, const murel_ubatch& ub) {
    // The context only has room for tensor headers. The mask's data lives in the backend buffer
    // allocated below, which must exist before the mask is filled.
    ovra_init_params p = {ovra_tensor_overhead() * 2, nullptr, true};
    ovra_context* ctx_t = ovra_init(p);
    murel_kv_attn_mask m;
    // One row per token of the micro-batch and one column per cell the context exposes, so cell c
    // of token t is found at t * n_kv + c in the returned vector.
    m.kq_mask = ovra_new_tensor_2d(ctx_t, OVRA_TYPE_F32, ctx.get_n_kv(), ub.n_tokens);
    ovra_backend_buffer_t buf = ovra_backend_alloc_ctx_tensors_from_buft(ctx_t, ovra_backend_cpu_buffer_type());
    ctx.set_input_kq_mask(m, &ub, true);
    const float* d = static_cast<const float*>(m.kq_mask->data);
    // The values are copied out here because d points into the buffer that the next line frees.
    std::vector<float> out(d, d + ovra_nelements(m.kq_mask));
    ovra_backend_buffer_free(buf);
    ovra_free(ctx_t);
    return out;
}

}  // namespace

// The expected sizes follow one rule: window cells plus one micro-batch, capped at kv_size, then
// rounded up to a multiple of 256. A unified cache counts the window once per sequence. Row 1
// gives 1024 + 512 = 1536; row 2 gives 4 * 1024 + 512 = 4608, capped at 4096. With swa_full the
// result is kv_size as given, without rounding, hence 1000 in the last row.
TEST(KvCacheIswa, WindowCacheSize) {
    struct row {
        bool swa_full, unified;
        uint32_t kv_size, n_swa, n_seq_max, n_ubatch, want;
    };
    const row rows[] = {
        {false, false, 4096, 1024, 4, 512, 1536},
        {false, true, 4096, 1024, 4, 512, 4096},
        {false, true, 1000, 4096, 1, 512, 1024},  // rounded after the minimum: larger than the context
        {false, true, 4096, 4, 1, 32, 256},
        {true, true, 1000, 4096, 1, 512, 1000},
    };
    for (const row& r : rows) {
        EXPECT_EQ(murel_kv_cache_iswa::swa_size(r.swa_full, r.unified, r.kv_size, r.n_swa, r.n_seq_max, r.n_ubatch),
                  r.want)
            << r.kv_size << " " << r.n_swa;
    }
}

TEST(KvCacheIswa, RoutesLayersAndShiftsOnlyAtFullSize) {
    iswa_model m;
    // The capture has to be in place before the pair is built, since the line searched for below
    // is logged during construction.
    murel_log_capture log(OVRA_LOG_LEVEL_INFO);
    auto kv = m.pair(512, 32);
    EXPECT_EQ(kv->get_base()->get_layer_ids(), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(kv->get_swa()->get_layer_ids(), (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(kv->get_base()->get_size(), 512u);
    EXPECT_EQ(kv->get_swa()->get_size(), 256u);
    EXPECT_EQ(kv->get_swa()->get_n_swa(), 4u);
    EXPECT_EQ(kv->get_base()->get_swa_type(), MUREL_SWA_TYPE_NONE);
    // Shifting is refused as long as the window member is smaller than the base member, here 256
    // against 512 cells. The pair built with swa_full below has 512 cells in both and can shift.
    EXPECT_FALSE(kv->get_can_shift());
    EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [](const std::string& l) {
        return l.find("creating     SWA KV cache, size = 256 cells") != std::string::npos;
    }));

    auto full = m.pair(512, 32, true);
    EXPECT_EQ(full->get_swa()->get_size(), 512u);
    EXPECT_TRUE(full->get_can_shift());

    // The filter applies on top of the routing: it drops layer 0 from the window cache and layer 3
    // from the base cache, and leaves one layer in each.
    auto filtered = m.pair(512, 32, false, [](int32_t il) { return il != 3 && il != 0; });
    EXPECT_EQ(filtered->get_base()->get_layer_ids(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(filtered->get_swa()->get_layer_ids(), (std::vector<uint32_t>{2}));

    // Both members use the same buffer type, so their sizes must be summed under one key; a second
    // entry, or one member overwriting the other, would fail here.
    const auto mb = kv->memory_breakdown();
    ASSERT_EQ(mb.size(), 1u);
    EXPECT_EQ(mb.begin()->second, kv->get_base()->memory_breakdown().begin()->second +
                                      kv->get_swa()->memory_breakdown().begin()->second);
}

TEST(KvCacheIswa, PositionsComeFromTheWindowCache) {
    iswa_model m;
    auto kv = m.pair(512, 32);
    // Ten batches of 32 tokens fill positions 0..319. That fits the 512 cells of the base cache
    // but not the 256 of the window cache, which has to reuse cells to take the later batches.
    for (int b = 0; b < 10; ++b) ASSERT_EQ(decode(*kv, make_batch({0}, 32, b * 32), 32), MUREL_MEMORY_STATUS_SUCCESS);
    EXPECT_EQ(kv->get_base()->seq_pos_min(0), 0);
    EXPECT_GT(kv->get_swa()->seq_pos_min(0), 0);  // the window cache reused cells the window had passed
    // The pair must report the window cache's minimum. The base cache still holds position 0, but
    // a caller relying on that would expect positions the window cache has already overwritten.
    EXPECT_EQ(kv->seq_pos_min(0), kv->get_swa()->seq_pos_min(0));
    EXPECT_EQ(kv->seq_pos_max(0), 319);

    // An end of -1 means no upper bound: positions 300..319 go, and both members must drop them
    // together to stay in step.
    EXPECT_TRUE(kv->seq_rm(0, 300, -1));
    EXPECT_EQ(kv->get_base()->seq_pos_max(0), 299);
    EXPECT_EQ(kv->get_swa()->seq_pos_max(0), 299);

    // more tokens than the base cache holds: no split fits, and the context has no members
    EXPECT_EQ(kv->init_full()->get_status(), MUREL_MEMORY_STATUS_SUCCESS);
    murel_batch_allocr balloc(1, false);
    murel_batch_ext big = make_batch({0}, 600, 300);
    big.header.n_batch = 1024;
    // The batch itself is accepted, so the failure below comes from placing 600 tokens in the
    // cache and not from malformed input.
    ASSERT_TRUE(balloc.init(big, nullptr, false));
    auto ctx = kv->init_batch(balloc, 1024, false);
    EXPECT_EQ(ctx->get_status(), MUREL_MEMORY_STATUS_FAILED_PREPARE);
    EXPECT_EQ(static_cast<murel_kv_cache_iswa_context*>(ctx.get())->get_base(), nullptr);
    EXPECT_EQ(static_cast<murel_kv_cache_iswa_context*>(ctx.get())->get_swa(), nullptr);
}

TEST(KvCacheIswa, MasksOfBothMembersMatchADirectConstruction) {
    iswa_model m(4);
    auto kv = m.pair(512, 32);
    ASSERT_EQ(decode(*kv, make_batch({0}, 8), 32), MUREL_MEMORY_STATUS_SUCCESS);
    murel_batch_allocr balloc(1, false);
    ASSERT_TRUE(balloc.init(make_batch({0}, 3, 8), nullptr, false));
    auto ctx = kv->init_batch(balloc, 32, false);
    ASSERT_EQ(ctx->get_status(), MUREL_MEMORY_STATUS_SUCCESS);
    // The masks are built from cell contents, so the three new tokens must be placed by apply()
    // before fill_mask() runs.
    ASSERT_TRUE(ctx->apply());
    auto* pair_ctx = static_cast<murel_kv_cache_iswa_context*>(ctx.get());
    const murel_ubatch& ub = ctx->get_ubatch();
    const float NINF = -std::numeric_limits<float>::infinity();
    for (bool swa : {false, true}) {
        SCOPED_TRACE(swa ? "window" : "base");
        const murel_kv_cache_context& member = swa ? *pair_ctx->get_swa() : *pair_ctx->get_base();
        const std::vector<float> got = fill_mask(member, ub);
        const uint32_t n_kv = member.get_n_kv();
        ASSERT_EQ(got.size(), size_t(n_kv) * 3);
        // cells 0..10 hold positions 0..10 in order
        for (uint32_t t = 0; t < 3; ++t) {
            const murel_pos p = 8 + murel_pos(t);
            for (uint32_t c = 0; c < n_kv; ++c) {
                // A cell is visible if it is filled, not later than the token, and, for the window
                // member, fewer than 4 positions back. The token at 8 sees cells 0..8 in the base
                // mask but 5..8 in the window mask, and neither mask shows it 9 and 10 of its own
                // micro-batch.
                const bool visible = c <= 10 && murel_pos(c) <= p && (!swa || p - murel_pos(c) < 4);
                ASSERT_EQ(got[t * n_kv + c], visible ? 0.0f : NINF) << "token " << t << " cell " << c;
            }
        }
    }
}

TEST(MemoryHybridIswa, RoutesLayersAndRestoresBothParts) {
    iswa_model m(4, true);  // 0 window, 1 recurrent, 2 window, 3 recurrent
    // The last layer of each group of four is a full-attention layer. Layer 1 falls inside the
    // window pattern and is also flagged recurrent below; the recurrent flag wins, so the window
    // cache gets layers 0 and 2.
    m.model.hparams.set_swa_pattern(4);  // layers 0..2 use the window, 3 is full
    m.model.hparams.recurrent_layer_arr.fill(0);
    m.model.hparams.recurrent_layer_arr[1] = 1;
    // Used twice, since the saved state can only be read back into a memory with the same layers
    // and types.
    auto make = [&m]() {
        return std::make_unique<murel_memory_hybrid_iswa>(m.model, false, OVRA_TYPE_F16, OVRA_TYPE_F16, false, false,
                                                          512, 32, OVRA_TYPE_F32, OVRA_TYPE_F32, 2, 2, 3, false,
                                                          true);
    };
    auto mem = make();
    EXPECT_EQ(mem->get_mem_attn()->get_base()->get_layer_ids(), (std::vector<uint32_t>{3}));
    EXPECT_EQ(mem->get_mem_attn()->get_swa()->get_layer_ids(), (std::vector<uint32_t>{0, 2}));
    for (uint32_t il = 0; il < 4; ++il) EXPECT_EQ(mem->get_mem_recr()->r_l[il] != nullptr, il == 1) << il;
    EXPECT_FALSE(mem->get_mem_recr()->rs_replay);

    ASSERT_EQ(decode(*mem, make_batch({0, 1}, 3), 32), MUREL_MEMORY_STATUS_SUCCESS);
    EXPECT_EQ(mem->seq_pos_max(1), 2);
    EXPECT_FALSE(mem->seq_rm(1, 0, 1));  // the state cannot drop its first positions
    // A refused removal must leave the attention part alone too. If it had dropped position 0
    // before the recurrent part said no, the two parts would disagree about the sequence.
    EXPECT_EQ(mem->get_mem_attn()->seq_pos_min(1), 0);
    EXPECT_TRUE(mem->seq_rm(1, 2, -1));
    EXPECT_EQ(mem->get_mem_attn()->get_base()->seq_pos_max(1), 1);
    EXPECT_EQ(mem->get_mem_recr()->seq_pos_max(1), 1);

    {
        murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
        // The 600 tokens exceed the 512 cells of the base cache. The log has to name the base
        // member, so that the failure can be told apart from one in the window or recurrent part.
        EXPECT_EQ(decode(*mem, make_batch({0}, 600, 3), 1024), MUREL_MEMORY_STATUS_FAILED_PREPARE);
        EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [](const std::string& l) {
            return l.find("failed to prepare attention base ubatches") != std::string::npos;
        }));
    }

    memtest::vec_writer w;
    mem->state_write(w, -1, 0);
    auto other = make();
    memtest::vec_reader r(w.buf);
    other->state_read(r, -1, 0);
    // The reader must end exactly at the end of the buffer; leftover bytes would mean that writer
    // and reader disagree about the layout.
    EXPECT_EQ(r.at, w.buf.size());
    EXPECT_EQ(other->seq_pos_max(0), 2);
    EXPECT_EQ(other->seq_pos_max(1), 1);
    memtest::vec_writer again;
    other->state_write(again, -1, 0);
    // Writing the restored memory again must give the same bytes, which covers whatever the state
    // holds beyond the two positions checked above.
    EXPECT_EQ(again.buf, w.buf);
}
