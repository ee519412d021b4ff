// The main and indexer caches of sparse attention: the indexer layout,
// cell-for-cell placement, positions from the right member and restore
// cleanup; the variant next to a sliding-window cache.
#include <gtest/gtest.h>

#include <algorithm>

#include "memory_test_util.h"
#include "murel-kv-cache-dsa.h"
#include "murel-log-capture.h"

using memtest::decode;
using memtest::make_batch;

namespace {

struct dsa_model {
    modeltest::stand_in_model model;
    explicit dsa_model(uint32_t kpool = 0, uint32_t n_layer = 6) {
        modeltest::set_dense_layers(model.hparams, n_layer, 64, 4, 2, 128);
        model.arch = LLM_ARCH_MUREL;
        model.hparams.indexer_head_size = 8;
        model.hparams.indexer_kpool = kpool;
        model.hparams.rope_pattern.fill(1);
    }
    // filter_idx picks the layers that get indexer keys; reuse returns the layer whose main KV is
    // to be read, or -1 for a layer with its own.
    std::unique_ptr<murel_kv_cache_dsa> dsa(const layer_filter_fn& filter_idx = nullptr,
                                            const layer_reuse_fn& reuse = nullptr) {
        return std::make_unique<murel_kv_cache_dsa>(model, false, OVRA_TYPE_F16, OVRA_TYPE_F16, false, false, true,
                                                    64, 1, 0, MUREL_SWA_TYPE_NONE, nullptr, filter_idx, reuse);
    }
};

}  // namespace

TEST(KvCacheDsa, IndexerLayout) {
    for (uint32_t kpool : {0u, 4u}) {
        SCOPED_TRACE(kpool);
        dsa_model m(kpool);
        m.model.hparams.kv_source_arr[5] = 3;  // layer 5 reads layer 3's main KV
        // The odd layers get an indexer. Layer 5 has no main KV of its own, so the reuse callback
        // sends it to layer 3.
        auto kv = m.dsa([](int32_t il) { return il % 2 == 1; },
                        [&m](int32_t il) { return m.model.hparams.has_own_kv(uint32_t(il)) ? -1 : 3; });
        const murel_hparams& hi = kv->get_hparams_idx();
        // The indexer cache works on its own derived record: one KV head of width 8, or 2 * 8 = 16
        // with pooling, which also turns off its rope.
        EXPECT_EQ(hi.n_embd_head_k(5), kpool ? 16u : 8u);
        EXPECT_EQ(hi.n_head_kv(5), 1u);
        EXPECT_EQ(hi.has_rope(1), kpool == 0);
        // Sharing applies to the main KV alone: in the indexer record layer 5 is its own source.
        EXPECT_EQ(hi.kv_source(5), 5);
        // the model's own record is left alone
        EXPECT_EQ(m.model.hparams.n_head_kv(5), 2u);
        EXPECT_EQ(m.model.hparams.kv_source(5), 3);

        EXPECT_EQ(kv->get_idx()->get_layer_ids(), (std::vector<uint32_t>{1, 3, 5}));
        EXPECT_EQ(kv->get_idx()->get_layer_k(5)->ne[0], kpool ? 16 : 8);
        // Distinct tensors show that layer 5 stores its own indexer keys although its main KV
        // belongs to layer 3.
        EXPECT_NE(kv->get_idx()->get_layer_k(5), kv->get_idx()->get_layer_k(3));
    }
}

TEST(KvCacheDsa, BothCachesPlaceEveryMicroBatchInTheSameCells) {
    dsa_model m;
    auto kv = m.dsa();
    ASSERT_EQ(decode(*kv, make_batch({0}, 5), 16), MUREL_MEMORY_STATUS_SUCCESS);
    for (uint32_t c = 0; c < 5; ++c) {
        // A cell index has to mean the same token in both caches, so equal positions are checked
        // cell by cell and not just as a range.
        EXPECT_EQ(kv->get_main()->get_stream_cells(0).pos_get(c), kv->get_idx()->get_stream_cells(0).pos_get(c));
    }
    EXPECT_EQ(kv->seq_pos_max(0), 4);
    // The end -1 leaves the range open, so positions 3 and 4 go from both members and 2 becomes
    // the last.
    EXPECT_TRUE(kv->seq_rm(0, 3, -1));
    EXPECT_EQ(kv->get_idx()->seq_pos_max(0), 2);
    EXPECT_EQ(kv->seq_pos_max(0), 2);

    // a restore whose indexer part is cut short leaves the main cache without the sequence
    memtest::vec_writer w;
    kv->state_write(w, 0, 0);
    auto other = m.dsa();
    ASSERT_EQ(decode(*other, make_batch({0}, 2), 16), MUREL_MEMORY_STATUS_SUCCESS);
    // The indexer part comes last in the stream, so with 2 bytes missing the main part has been
    // read in full when the failure comes and must be undone.
    std::vector<uint8_t> cut(w.buf.begin(), w.buf.end() - 2);
    memtest::vec_reader r(cut);
    murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
    EXPECT_THROW(other->state_read(r, 0, 0), std::runtime_error);
    // The two tokens decoded before are gone as well: -1, not 1. A main cache still holding the
    // sequence would no longer match its indexer.
    EXPECT_EQ(other->get_main()->seq_pos_max(0), -1);
    EXPECT_EQ(other->get_idx()->seq_pos_max(0), -1);
    // The same cache then takes the complete state, so a failed restore leaves nothing that blocks
    // the next one.
    memtest::vec_reader whole(w.buf);
    other->state_read(whole, 0, 0);
    EXPECT_EQ(other->seq_pos_max(0), 2);
    EXPECT_EQ(other->get_idx()->seq_pos_max(0), 2);
}

// Layers outside the window go to the base pair, the others to the window cache, and the indexer
// filter then chooses among the base layers.
TEST(KvCacheDsaIswa, SplitsLayersAndReportsTheWindowCache) {
    dsa_model m(0, 4);
    m.model.hparams.swa_type = MUREL_SWA_TYPE_STANDARD;
    m.model.hparams.n_swa = 4;
    m.model.hparams.n_embd_head_k_swa = 16;
    m.model.hparams.n_embd_head_v_swa = 16;
    m.model.hparams.set_swa_pattern(2);  // 0 and 2 use the window
    murel_kv_cache_dsa_iswa kv(m.model, false, OVRA_TYPE_F16, OVRA_TYPE_F16, false, false, false, true, 512, 1, 32,
                               nullptr, [](int32_t il) { return il == 1; }, nullptr);
    EXPECT_EQ(kv.get_base()->get_main()->get_layer_ids(), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(kv.get_base()->get_idx()->get_layer_ids(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(kv.get_swa()->get_layer_ids(), (std::vector<uint32_t>{0, 2}));
    // The window cache gets 256 cells against the 512 asked for, which the loop below relies on.
    EXPECT_EQ(kv.get_swa()->get_size(), 256u);
    EXPECT_FALSE(kv.get_can_shift());

    // Ten batches of 32 make 320 tokens, more than the 256 window cells, so decoding succeeds only
    // if cells that left the window are reused. The last position is 9 * 32 + 31 = 319.
    for (int b = 0; b < 10; ++b) ASSERT_EQ(decode(kv, make_batch({0}, 32, b * 32), 32), MUREL_MEMORY_STATUS_SUCCESS);
    EXPECT_EQ(kv.get_base()->seq_pos_min(0), 0);
    EXPECT_GT(kv.seq_pos_min(0), 0);
    // The base still holds position 0, but the pair can answer just for what both hold, so the
    // later start of the window cache is reported.
    EXPECT_EQ(kv.seq_pos_min(0), kv.get_swa()->seq_pos_min(0));
    EXPECT_EQ(kv.seq_pos_max(0), 319);
}

namespace {

struct mla_indexer_model : modeltest::stand_in_model {
    bool has_mla_indexer() const override { return true; }
};

}  // namespace

// With a latent-attention indexer the indexer cache always rotates its keys,
// also in a float cache, as its own K head is the indexer key length; the
// main cache rotates only by its own rule, also when the latent key width
// equals the indexer key length.
TEST(KvCacheDsa, IndexerCacheBuildsItsKeyRotation) {
    // 96 differs from the indexer key length and 64 equals it; in the second case a rule based on
    // width alone could not tell the two caches apart.
    for (uint32_t latent : {96u, 64u}) {
        SCOPED_TRACE(latent);
        mla_indexer_model model;
        modeltest::set_dense_layers(model.hparams, 2, 64, 4, 2, 128);
        model.arch = LLM_ARCH_MUREL;
        // The full head width of 128 matches neither the latent widths nor the indexer length, so
        // a rotation sized from it would show.
        model.hparams.n_embd_head_k_impl = model.hparams.n_embd_head_k_swa = 128;
        model.hparams.n_embd_head_v_impl = model.hparams.n_embd_head_v_swa = 128;
        model.hparams.n_embd_head_k_mla_impl = latent;
        model.hparams.n_embd_head_v_mla_impl = 64;
        model.hparams.indexer_head_size = 64;
        model.hparams.rope_pattern.fill(1);
        murel_kv_cache_dsa kv(model, false, OVRA_TYPE_F16, OVRA_TYPE_F16, false, false, true, 64, 1, 0,
                              MUREL_SWA_TYPE_NONE, nullptr, nullptr, nullptr);
        murel_kv_cache* idx = kv.get_idx();
        EXPECT_EQ(idx->get_n_rot_k(), 64u);
        // Without this an empty layer list would let the loop below pass without checking
        // anything.
        ASSERT_FALSE(idx->get_layers().empty());
        for (const murel_kv_cache_layer& l : idx->get_layers()) {
            ASSERT_NE(l.k_rot, nullptr);
            EXPECT_EQ(l.k_rot->ne[0], 64);
            EXPECT_EQ(l.k_rot->ne[1], 64);
        }
        EXPECT_TRUE(idx->has_rot_host(64));
        // A rotation size of 0 goes with null rotation tensors in the layers.
        EXPECT_EQ(kv.get_main()->get_n_rot_k(), 0u);
        for (const murel_kv_cache_layer& l : kv.get_main()->get_layers()) EXPECT_EQ(l.k_rot, nullptr);
    }
}
