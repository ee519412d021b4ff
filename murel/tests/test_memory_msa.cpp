// The MSA caches: the indexer layout and the position-indexed inputs
// (padded position count, cell positions, mask, sequence cells) against
// direct constructions from the positions each sequence holds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "memory_test_util.h"
#include "murel-kv-cache-msa.h"
#include "ovra-alloc.h"

using memtest::decode;
using memtest::make_batch;
using memtest::make_ubatch;

namespace {

// Feeds short token batches to a cache that keeps a main and an indexer part in step, then fills
// host tensors from it and compares them with values derived from the positions each sequence
// holds. The inputs under test are mostly indexed by position and not by cell, which is why two
// sequences are stored one after the other: their cell numbers differ while their positions
// overlap. A test decodes first and then asks ctx() for a fresh context, so that the context
// describes the cells as they are at that moment.
struct msa_fixture {
    modeltest::stand_in_model model;
    std::unique_ptr<murel_kv_cache_msa> kv;
    explicit msa_fixture(int32_t swa_type = MUREL_SWA_TYPE_NONE, uint32_t n_swa = 0) {
        modeltest::set_dense_layers(model.hparams, 2, 32, 2, 2, 64);
        model.arch = LLM_ARCH_MUREL;
        model.hparams.indexer_head_size = 8;
        kv = std::make_unique<murel_kv_cache_msa>(model, false, OVRA_TYPE_F16, OVRA_TYPE_F16, false, false, true, 512, 4,
                                                  n_swa, swa_type, nullptr, nullptr, nullptr);
    }
    murel_kv_cache_msa_context ctx() { return murel_kv_cache_msa_context(kv.get()); }
};

// Host tensors for one fill.
struct host_tensor {
    ovra_context* ctx;
    ovra_backend_buffer_t buf;
    ovra_tensor* t;
    host_tensor(ovra_type type, int64_t ne0, int64_t ne1) {
        // Room for a single tensor header; the data itself is allocated as a backend buffer after
        // the tensor has been created.
        ovra_init_params p = {ovra_tensor_overhead(), nullptr, true};
        ctx = ovra_init(p);
        t = ovra_new_tensor_2d(ctx, type, ne0, ne1);
        buf = ovra_backend_alloc_ctx_tensors_from_buft(ctx, ovra_backend_cpu_buffer_type());
    }
    ~host_tensor() {
        ovra_backend_buffer_free(buf);
        ovra_free(ctx);
    }
    template <typename T>
    T at(int64_t i0, int64_t i1) const {
        // The first index runs along a row and the second picks the row, so at(8, 1) on a 256-wide
        // tensor reads element 264. T must match the tensor's type, because the bytes are
        // reinterpreted and not converted.
        return static_cast<const T*>(t->data)[i1 * t->ne[0] + i0];
    }
};

// Cells 0..10 hold positions 0..10 of sequence 0, cells 11..13 positions 0..2 of sequence 1.
void fill_two_sequences(murel_kv_cache_msa& kv) {
    // A failed ASSERT returns from this helper only, not from the calling test, which would then
    // go on with a partly filled cache.
    ASSERT_EQ(decode(kv, make_batch({0}, 11), 64), MUREL_MEMORY_STATUS_SUCCESS);
    ASSERT_EQ(decode(kv, make_batch({1}, 3), 64), MUREL_MEMORY_STATUS_SUCCESS);
}

}  // namespace

// The indexer keeps one head of width 8 per layer, so its key rows are 8 wide, while the main
// cache keeps rows of 32. The padded count depends on the largest position and not on the number
// of cells in use: it is rounded up to a multiple of 256 and is 256 even for an empty cache.
TEST(KvCacheMsa, IndexerLayoutAndPaddedPositions) {
    msa_fixture f;
    EXPECT_EQ(f.kv->get_hparams_idx().n_embd_head_k(1), 8u);
    EXPECT_EQ(f.kv->get_hparams_idx().n_head_kv(1), 1u);
    EXPECT_EQ(f.kv->get_idx()->get_layer_k(1)->ne[0], 8);
    EXPECT_EQ(f.kv->get_main()->get_layer_k(1)->ne[0], 32);

    EXPECT_EQ(f.ctx().get_n_pos_padded(), 256u);
    // A single token at position 255 needs 256 position slots and still fits the first block. The
    // next one, at 256, needs 257 and moves the count to 512, although only two cells are filled.
    ASSERT_EQ(decode(*f.kv, make_batch({2}, 1, 255), 64), MUREL_MEMORY_STATUS_SUCCESS);
    EXPECT_EQ(f.ctx().get_n_pos_padded(), 256u);
    ASSERT_EQ(decode(*f.kv, make_batch({3}, 1, 256), 64), MUREL_MEMORY_STATUS_SUCCESS);
    EXPECT_EQ(f.ctx().get_n_pos_padded(), 512u);
    EXPECT_EQ(f.kv->seq_pos_max(3), 256);
    EXPECT_EQ(f.kv->get_idx()->seq_pos_max(3), 256);
}

TEST(KvCacheMsa, MaskMatchesTheWindowRules) {
    struct row {
        int32_t swa_type;
        uint32_t n_swa;
        murel_pos p;
    };
    const row rows[] = {
        {MUREL_SWA_TYPE_NONE, 0, 10},     {MUREL_SWA_TYPE_STANDARD, 3, 10}, {MUREL_SWA_TYPE_CHUNKED, 4, 9},
        {MUREL_SWA_TYPE_SYMMETRIC, 5, 10}, {MUREL_SWA_TYPE_STANDARD, 3, 4},  {MUREL_SWA_TYPE_CHUNKED, 0, 6},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "type " << r.swa_type << " window " << r.n_swa << " at " << r.p);
        msa_fixture f(r.swa_type, r.n_swa);
        fill_two_sequences(*f.kv);
        // The second token belongs to sequence 1, which sits in cells 11..13. Its visible columns
        // must still be 0..2, because the mask is indexed by position.
        const murel_ubatch ub = make_ubatch({{{0}, r.p}, {{1}, 2}}, 1);
        host_tensor m(OVRA_TYPE_F32, 256, 2);
        f.ctx().set_input_mask(m.t, &ub);
        const std::set<murel_pos> held[2] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {0, 1, 2}};
        const murel_pos p_of[2] = {r.p, 2};
        const int64_t n = r.n_swa;
        for (int i = 0; i < 2; ++i) {
            for (int64_t q = 0; q < 256; ++q) {
                const int64_t p = p_of[i];
                // Only positions the sequence really holds can be visible, and none after the
                // token. The row at position 4 checks the latter, as positions 5..10 are held
                // there as well.
                bool vis = held[i].count(murel_pos(q)) && q <= p;
                // A window of 3 at position 10 leaves 8, 9 and 10.
                if (r.swa_type == MUREL_SWA_TYPE_STANDARD) vis = vis && p - q < n;
                // Visibility starts at the beginning of the token's own chunk: for size 4 at
                // position 9 that is 4 * (9 / 4) = 8. A size of 0 means no chunk limit and must be
                // kept away from the division.
                if (r.swa_type == MUREL_SWA_TYPE_CHUNKED && n > 0) vis = vis && q >= n * (p / n);
                // Half the window reaches back, with integer division: 5 / 2 = 2, so position 10
                // sees 8, 9 and 10.
                if (r.swa_type == MUREL_SWA_TYPE_SYMMETRIC) vis = vis && p - q <= n / 2;
                ASSERT_EQ(m.at<float>(q, i), vis ? 0.0f : -std::numeric_limits<float>::infinity())
                    << "token " << i << " position " << q;
            }
        }
    }
    // the spelled-out cases
    msa_fixture chunked(MUREL_SWA_TYPE_CHUNKED, 4);
    fill_two_sequences(*chunked.kv);
    const murel_ubatch ub = make_ubatch({{{0}, 9}}, 1);
    host_tensor m(OVRA_TYPE_F32, 256, 1);
    chunked.ctx().set_input_mask(m.t, &ub);
    // Fixed expectations that do not depend on the formula above: 8 and 9 share a chunk, 7 belongs
    // to the chunk before, and 10 is held but lies after the token.
    EXPECT_EQ(m.at<float>(8, 0), 0.0f);
    EXPECT_EQ(m.at<float>(9, 0), 0.0f);
    EXPECT_TRUE(std::isinf(m.at<float>(7, 0)));
    EXPECT_TRUE(std::isinf(m.at<float>(10, 0)));
}

TEST(KvCacheMsa, CellPositionsAndSequenceCells) {
    msa_fixture f;
    fill_two_sequences(*f.kv);
    const murel_ubatch ub = make_ubatch({{{0}, 11}, {{1}, 3}}, 1);

    host_tensor cp(OVRA_TYPE_I32, 16, 2);
    // The last argument is a divisor: a cell gets its position in the token's sequence divided by
    // 4, so cell 7 gets 7 / 4 = 1. Cells of the other sequence and empty cells get 0, the same
    // value as the first four positions.
    f.ctx().set_input_cell_pos(cp.t, &ub, 4);
    for (int64_t j = 0; j < 16; ++j) {
        EXPECT_EQ(cp.at<int32_t>(j, 0), j <= 10 ? int32_t(j / 4) : 0) << j;
        EXPECT_EQ(cp.at<int32_t>(j, 1), j >= 11 && j <= 13 ? int32_t((j - 11) / 4) : 0) << j;
    }
    EXPECT_EQ(cp.at<int32_t>(7, 0), 1);

    for (ovra_type type : {OVRA_TYPE_I32, OVRA_TYPE_F32}) {
        host_tensor sc(type, 256, 2);
        // This is the inverse map, from position to cell: position 2 of sequence 1 gives cell 13.
        // Positions the sequence does not hold give 0. Integer and float tensors must receive the
        // same numbers.
        f.ctx().set_input_seq_cells(sc.t, &ub);
        auto get = [&](int64_t q, int64_t g) {
            return type == OVRA_TYPE_I32 ? double(sc.at<int32_t>(q, g)) : double(sc.at<float>(q, g));
        };
        for (int64_t q = 0; q < 256; ++q) {
            EXPECT_EQ(get(q, 0), q <= 10 ? double(q) : 0.0) << q;
            EXPECT_EQ(get(q, 1), q <= 2 ? double(11 + q) : 0.0) << q;
        }
    }

    // two groups of two tokens each take the sequence of their first token
    const murel_ubatch grouped = make_ubatch({{{1}, 3}, {{0}, 11}}, 2);
    host_tensor g2(OVRA_TYPE_I32, 256, 2);
    f.ctx().set_input_seq_cells(g2.t, &grouped);
    // The groups name sequence 1 first, so row 0 must describe sequence 1. A row chosen by
    // sequence id instead of group order would give 0 here and not 11.
    EXPECT_EQ(g2.at<int32_t>(0, 0), 11);
    EXPECT_EQ(g2.at<int32_t>(5, 1), 5);
}
