// The compressed-history memory: layout and sizes, sequence operations
// against a position model, rollback refusals, state records (round trip,
// sequence moves, damaged records) and batch preparation with coupled tokens.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "../ovra/tests/fake_backend.h"
#include "kv_test_util.h"
#include "memory_test_util.h"
#include "murel-kv-cache-dsv4.h"
#include "murel-log-capture.h"
#include "murel-model-impl.h"

using memtest::decode;
using memtest::make_batch;
using memtest::vec_reader;
using memtest::vec_writer;

namespace {

// Four layers of K head size 16: layer 0 uncompressed, 1 and 3 every 4
// positions, 2 every 128; every layer keeps its raw rows in the window cache.
struct dsv4_model {
    // Every method reads this model's hparams, so a test that wants other settings edits them
    // before it calls mem().
    modeltest::stand_in_model model;
    // The architecture selects one of two ratio tables. With LLM_ARCH_DEEPSEEK4 a compressed layer
    // keeps its own rows; with LLM_ARCH_DEEPSEEK41 a source table also says whose rows a layer
    // reads. idx_head sets the indexer head size, which also changes the width of the indexer's
    // compressor states.
    explicit dsv4_model(murel_arch_id arch = LLM_ARCH_DEEPSEEK4, uint32_t idx_head = 8) {
        murel_hparams& hp = model.hparams;
        modeltest::set_dense_layers(hp, 4, 32, 2, 1, 16);
        model.arch = arch;
        hp.swa_type = MUREL_SWA_TYPE_STANDARD;
        hp.n_swa = 256;
        hp.n_embd_head_k_swa = hp.n_embd_head_v_swa = hp.n_rot_swa = 16;
        // Pattern 0 puts all four layers into the window cache, which is why the helpers and tests
        // reach the raw rows through get_raw()->get_swa().
        hp.set_swa_pattern(0);
        hp.indexer_head_size = idx_head;
        if (arch == LLM_ARCH_DEEPSEEK41) {
            // layers 1 and 3 compress every 2 positions, 3 from the rows of 1; layer 2 every position
            hp.dsv4_compress_ratios = {};
            hp.dsv4_compress_ratios[1] = 2;
            hp.dsv4_compress_ratios[2] = 1;
            hp.dsv4_compress_ratios[3] = 2;
            // -1 marks a layer without a source. Layer 0 keeps it and has no compressed owner,
            // while layer 3 names layer 1 and so gets no compressed rows of its own.
            hp.dsv41_kv_src.fill(-1);
            hp.dsv41_kv_src[1] = 1;
            hp.dsv41_kv_src[2] = 2;
            hp.dsv41_kv_src[3] = 1;
        } else {
            hp.dsv4_compress_ratios[1] = 4;
            hp.dsv4_compress_ratios[2] = 128;
            hp.dsv4_compress_ratios[3] = 4;
        }
    }
    // Builds a memory with F32 rows, so the helpers can read and write tensors as plain floats.
    // n_seq_max is the number of streams and n_rs_seq the number of ring snapshots kept per
    // stream; with the default of 0 no tail of a sequence can be taken back.
    std::unique_ptr<murel_kv_cache_dsv4> mem(uint32_t kv_size = 64, uint32_t n_seq_max = 1, uint32_t n_rs_seq = 0) {
        return std::make_unique<murel_kv_cache_dsv4>(model, false, OVRA_TYPE_F32, OVRA_TYPE_F32, false, false, true,
                                                     kv_size, n_seq_max, 64, n_rs_seq, nullptr, nullptr);
    }
};

// Lists the model layer ids in storage order. Entries of get_layers() are packed, so index 1 of a
// state that keeps layers 1 and 3 means layer 3.
std::vector<int32_t> layer_ids(const murel_dsv4_comp_state& st) {
    std::vector<int32_t> v;
    for (const auto& l : st.get_layers()) v.push_back(l.il);
    return v;
}

std::vector<uint32_t> layer_ids(const murel_kv_cache& kv) { return kv.get_layer_ids(); }

// Reads one slice of the third dimension as floats. In a compressed cache a slice is a stream; in
// a compressor state it is a stream of one generation, found at generation * n_stream + stream.
// The tensor must be F32, since nb[2] bytes are divided by sizeof(float).
std::vector<float> slice_of(const ovra_tensor* t, uint32_t slice) {
    std::vector<float> v(size_t(t->nb[2] / sizeof(float)));
    ovra_backend_tensor_get(t, v.data(), size_t(slice) * t->nb[2], t->nb[2]);
    return v;
}

// Fills one slice with base, base + 1, base + 2 and so on. A positive base leaves no zero in the
// slice, so a later all-zero check can tell a cleared slice from an untouched one.
void set_slice(ovra_tensor* t, uint32_t slice, float base) {
    std::vector<float> v(size_t(t->nb[2] / sizeof(float)));
    for (size_t i = 0; i < v.size(); i++) v[i] = base + float(i);
    ovra_backend_tensor_set(t, v.data(), size_t(slice) * t->nb[2], t->nb[2]);
}

// Random contents in every tensor the memory keeps, so that a record that
// drops or misplaces bytes shows.
void randomise(murel_kv_cache_dsv4& m, uint32_t seed) {
    // A fixed seed makes the contents the same on each run, so a failed comparison can be
    // reproduced.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    auto fill = [&](ovra_tensor* t) {
        std::vector<float> v(size_t(ovra_nelements(t)));
        for (float& x : v) x = d(rng);
        ovra_backend_tensor_set(t, v.data(), 0, ovra_nbytes(t));
    };
    // Just the K tensors are filled here, because the raw window cache and the compressed caches
    // keep no V rows.
    for (murel_kv_cache* c : {m.get_raw()->get_swa(), m.get_csa(), m.get_hca(), m.get_lid()}) {
        for (const auto& l : c->get_layers()) fill(l.k);
    }
    // Each state layer has two tensors, the ring rows and their scores. Both get random contents
    // because a state record or a stream copy has to carry both.
    for (murel_dsv4_comp_state* s : {m.get_csa_state(), m.get_hca_state(), m.get_lid_state()}) {
        for (const auto& l : s->get_layers()) {
            fill(l.kv);
            fill(l.score);
        }
    }
}

// Returns the record as bytes. seq -1 writes the whole memory, another value writes the record of
// that one sequence.
std::vector<uint8_t> save(const murel_memory_i& m, murel_seq_id seq = -1, uint32_t flags = 0) {
    vec_writer w;
    m.state_write(w, seq, flags);
    return w.buf;
}

// Reads a record and returns the text of the exception, or an empty string when the read succeeds.
// The bytes are taken by value, so one saved record can be damaged and loaded many times without
// changing the caller's copy.
std::string load_error(murel_memory_i& m, std::vector<uint8_t> bytes, murel_seq_id seq = -1, uint32_t flags = 0) {
    vec_reader r(std::move(bytes));
    try {
        m.state_read(r, seq, flags);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A hand-made micro-batch lists only first sequence ids as distinct; the splitter lists all of them.
murel_ubatch all_seqs_unique(const kvtest::ubatch_spec& s) {
    // Adds the missing ids, sorts them and renumbers them. For tokens of sequences 2 and 3 the
    // distinct list becomes {2, 3}, with seq_idx[2] = 0 and seq_idx[3] = 1.
    murel_ubatch ub = kvtest::make_ubatch(s);
    auto& unq = ub.data->seq_id_unq;
    for (const auto& ids : s.seqs) {
        for (murel_seq_id q : ids) {
            if (std::find(unq.begin(), unq.end(), q) == unq.end()) unq.push_back(q);
        }
    }
    std::sort(unq.begin(), unq.end());
    // The indices are assigned after sorting, since an id's index is its place in the sorted list.
    for (size_t i = 0; i < unq.size(); i++) ub.data->seq_idx[size_t(unq[i])] = int32_t(i);
    // push_back may have moved the vector's storage, so the view's pointer and count are taken
    // again from the final list.
    ub.seq_id_unq = unq.data();
    ub.n_seqs_unq = uint32_t(unq.size());
    return ub;
}

// Overwrites sizeof(T) bytes at a byte offset of a record. The template argument fixes the field
// width, so callers spell out uint32_t or uint64_t. memcpy is used because a field's offset need
// not be aligned for T.
template <typename T>
void poke(std::vector<uint8_t>& b, size_t at, T v) {
    ASSERT_LE(at + sizeof(T), b.size());
    std::memcpy(b.data() + at, &v, sizeof(T));
}

}  // namespace

// The logged size is the history divided by the ratio and rounded up; the allocated size is that
// number rounded up to a multiple of 256. For 300 positions, ratio 4 gives 75 and ratio 128 gives
// 3, and both caches end up with 256 cells. The indexer cache follows the ratio-4 numbers.
TEST(KvCacheDsv4, CompressedCacheSizesAndLayerPlacement) {
    struct row {
        uint32_t kv_size, csa_logged, hca_logged, csa_cells, hca_cells;
    };
    for (const row& r : {row{4096, 1024, 32, 1024, 256}, row{1, 1, 1, 256, 256}, row{300, 75, 3, 256, 256}}) {
        SCOPED_TRACE(r.kv_size);
        dsv4_model f;
        // The capture has to exist before the memory is built, because the size lines are logged
        // during construction.
        murel_log_capture logs(OVRA_LOG_LEVEL_INFO);
        auto m = f.mem(r.kv_size);
        EXPECT_TRUE(kvtest::has_line(logs.lines, "CSA compressed KV cache, size = " + std::to_string(r.csa_logged) + " cells"));
        EXPECT_TRUE(kvtest::has_line(logs.lines, "HCA compressed KV cache, size = " + std::to_string(r.hca_logged) + " cells"));
        EXPECT_TRUE(kvtest::has_line(logs.lines, "lightning-indexer KV cache, size = " + std::to_string(r.csa_logged) + " cells"));
        EXPECT_EQ(m->get_csa()->get_size(), r.csa_cells);
        EXPECT_EQ(m->get_hca()->get_size(), r.hca_cells);
        EXPECT_EQ(m->get_lid()->get_size(), r.csa_cells);
    }

    dsv4_model f;
    auto m = f.mem();
    // Layers are sorted by ratio: 4 goes to the first compressed cache and to the indexer, 128 to
    // the second. The raw window cache holds every layer, compressed or not.
    EXPECT_EQ(layer_ids(*m->get_csa()), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(layer_ids(*m->get_hca()), (std::vector<uint32_t>{2}));
    EXPECT_EQ(layer_ids(*m->get_lid()), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(layer_ids(*m->get_raw()->get_swa()), (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(layer_ids(*m->get_csa_state()), (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(layer_ids(*m->get_hca_state()), (std::vector<int32_t>{2}));
    // The owner is the layer whose compressed rows a layer reads. Layer 0 is uncompressed and has
    // -1; here the others own their rows.
    EXPECT_EQ(m->get_layer_owner(), (std::vector<int32_t>{-1, 1, 2, 3}));
    // compressed rows and the raw cache keep K only, one row of the head size
    EXPECT_EQ(m->get_csa()->get_layers()[0].v, nullptr);
    EXPECT_EQ(m->get_csa()->get_layers()[0].k->ne[0], 16);
    EXPECT_EQ(m->get_lid()->get_layers()[0].k->ne[0], 8);
    EXPECT_EQ(m->get_hparams_lid().rope_type, 2);
    EXPECT_EQ(m->get_raw()->get_swa()->get_layers()[0].v, nullptr);
    EXPECT_FALSE(m->get_can_shift());

    const murel_dsv4_comp_state& csa = *m->get_csa_state();
    // An overlapping compressor needs the previous window as well as the current one, so its ring
    // has 2 * 4 = 8 rows. The ratio-128 state does not overlap and keeps just its 128 rows.
    EXPECT_EQ(csa.get_rows(), 8u);
    EXPECT_EQ(csa.get_width(), 32u);
    EXPECT_TRUE(csa.is_overlapping());
    EXPECT_EQ(m->get_hca_state()->get_rows(), 128u);
    EXPECT_FALSE(m->get_hca_state()->is_overlapping());
    EXPECT_EQ(m->get_lid_state()->get_width(), 16u);
    // Entry 1 of the state is model layer 3, and the tensor name carries the model layer id, not
    // the entry index.
    EXPECT_EQ(std::string(ovra_get_name(csa.get_layers()[1].score)), "dsv4_csa_state_score_l3");
}

// With 3 streams and 2 snapshots a state tensor has 3 * (1 + 2) = 9 slices. Slices 0 to 2 are the
// live rings, 3 to 5 are snapshot 1 and 6 to 8 are snapshot 2, so one generation spans 3 * 8 = 24
// rows.
TEST(KvCacheDsv4, StateGenerationsAreSlicesAfterTheLiveStreams) {
    dsv4_model f;
    auto m = f.mem(64, 3, 2);
    const murel_dsv4_comp_state& st = *m->get_csa_state();
    const auto& l = st.get_layers()[0];
    EXPECT_EQ(l.kv->ne[2], 9);
    EXPECT_EQ(st.get_generation_rows(), 3u * 8u);
    // clearing sequence 2 zeroes its live slice and its snapshots 5 and 8, nothing else
    for (uint32_t h = 0; h < 9; h++) set_slice(l.kv, h, 1.0f);
    m->get_csa_state()->clear(2, true);
    for (uint32_t h = 0; h < 9; h++) {
        const std::vector<float> v = slice_of(l.kv, h);
        const bool zero = std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
        // Sequence 2 sits at 2, 2 + 3 and 2 + 6. A clear that used a wrong stride would zero a
        // slice of another sequence or leave one of these three filled.
        EXPECT_EQ(zero, h == 2 || h == 5 || h == 8) << h;
    }
}

// Layer 3 takes its rows from layer 1, so the compressed cache and its state hold layer 1 alone.
// Both ratios run without overlap, and the indexer cache and state exist but have no layers.
TEST(KvCacheDsv4, SecondVersionSharesCompressedRowsAndBuildsNoIndexer) {
    dsv4_model f(LLM_ARCH_DEEPSEEK41);
    auto m = f.mem();
    EXPECT_EQ(m->get_ratio_csa(), 2u);
    EXPECT_EQ(m->get_ratio_hca(), 1u);
    // Layer 0 has no source in the table and is listed as its own source, although its owner below
    // is -1.
    EXPECT_EQ(m->get_layer_src(), (std::vector<int32_t>{0, 1, 2, 1}));
    EXPECT_EQ(m->get_layer_owner(), (std::vector<int32_t>{-1, 1, 2, 1}));
    EXPECT_EQ(layer_ids(*m->get_csa()), (std::vector<uint32_t>{1}));
    EXPECT_TRUE(m->get_lid()->get_layers().empty());
    EXPECT_TRUE(m->get_lid_state()->get_layers().empty());
    EXPECT_EQ(layer_ids(*m->get_csa_state()), (std::vector<int32_t>{1}));
    EXPECT_FALSE(m->get_csa_state()->is_overlapping());
    EXPECT_FALSE(m->get_hca_state()->is_overlapping());
    // one KV head of indexer + K head size
    EXPECT_EQ(m->get_csa()->get_layers()[0].k->ne[0], 8 + 16);
}

// Each operation is applied both to the memory and to a plain set of positions per sequence, and
// the smallest and largest positions are compared after the steps. No update runs in between, so
// the operations must be visible in the positions at once.
TEST(KvCacheDsv4, SequenceOperationsFollowAPositionModel) {
    dsv4_model f;
    auto m = f.mem(64, 3);
    std::map<murel_seq_id, std::set<murel_pos>> model;
    auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        // The loop also asks for -1 and 3, which lie outside the three sequences 0 to 2. For
        // these, as for an empty sequence, the answer must be -1.
        for (murel_seq_id s = -1; s <= 3; s++) {
            const auto it = model.find(s);
            const bool any = it != model.end() && !it->second.empty();
            EXPECT_EQ(m->seq_pos_min(s), any ? *it->second.begin() : -1) << s;
            EXPECT_EQ(m->seq_pos_max(s), any ? *it->second.rbegin() : -1) << s;
        }
    };
    auto add = [&](murel_seq_id s, murel_pos p0, int n) {
        ASSERT_EQ(decode(*m, make_batch({s}, n, p0), 64), MUREL_MEMORY_STATUS_SUCCESS);
        for (int i = 0; i < n; i++) model[s].insert(p0 + i);
    };
    // Sequence 0 starts at 3 and holds 3 to 8, so a minimum that is wrongly reported as 0 or as
    // the maximum would show.
    add(0, 3, 6);
    add(1, 0, 4);
    check("decoded");  // the smallest stored position, not the largest

    m->seq_cp(0, 2, -1, -1);
    model[2] = model[0];
    check("copied");
    EXPECT_TRUE(m->seq_rm(1, -1, -1));
    model.erase(1);
    check("removed");
    // An end of -1 leaves the range open, so sequence 2 moves from 3..8 to 8..13.
    m->seq_add(2, 0, -1, 5);
    std::set<murel_pos> shifted;
    for (murel_pos p : model[2]) shifted.insert(p + 5);
    model[2] = shifted;
    check("shifted");
    m->seq_div(2, -1, -1, 0);
    check("division by zero refused");
    m->seq_div(2, -1, -1, 2);
    // Integer division merges neighbours: 8 to 13 become 4, 4, 5, 5, 6, 6, and the set keeps 4, 5
    // and 6.
    std::set<murel_pos> halved;
    for (murel_pos p : model[2]) halved.insert(p / 2);
    model[2] = halved;
    check("divided");
    EXPECT_FALSE(m->seq_rm(0, 4, 6));  // a range with an end
    // Removing an empty tail succeeds and changes nothing, even though this memory keeps no
    // snapshots; sequence 0 ends at 8.
    EXPECT_TRUE(m->seq_rm(0, 20, -1));  // nothing at or after 20
    // Sequence 7 is outside the configured range, so the call returns false instead of touching
    // another stream.
    EXPECT_FALSE(m->seq_rm(7, -1, -1));
    check("refusals");
    m->seq_keep(2);
    model.erase(0);
    check("kept");
    m->clear(true);
    model.clear();
    check("cleared");
}

// A tail can be removed when the number of dropped positions is not larger than the snapshots left
// by the latest batch. The ring rows are not rewritten by seq_rm; it records how many steps to go
// back, and the next batch applies that.
TEST(KvCacheDsv4, TailRemovalRollsBackOnlyWhatTheSnapshotsCover) {
    {
        dsv4_model f;
        auto m = f.mem(64, 1, 4);
        ASSERT_EQ(decode(*m, make_batch({0}, 13), 64), MUREL_MEMORY_STATUS_SUCCESS);
        EXPECT_EQ(m->get_rs_avail()[0], 4);
        // Positions 0 to 12 are stored, so cutting at 10 drops three of them. Four snapshots are
        // available, and the recorded rollback is 3.
        EXPECT_TRUE(m->seq_rm(0, 10, -1));
        EXPECT_EQ(m->get_rs_rollback()[0], 3u);
        EXPECT_EQ(m->seq_pos_max(0), 9);
        EXPECT_FALSE(m->seq_rm(0, 9, -1));  // the first rollback is not consumed yet
        EXPECT_EQ(m->seq_pos_max(0), 9);
        // the next batch takes the rollback and refreshes the counters
        ASSERT_EQ(decode(*m, make_batch({0}, 2, 10), 64), MUREL_MEMORY_STATUS_SUCCESS);
        EXPECT_EQ(m->get_rs_rollback()[0], 0u);
        // The two new tokens leave two snapshots. The count starts again from the latest batch and
        // does not add to the four from before.
        EXPECT_EQ(m->get_rs_avail()[0], 2);
    }
    {
        dsv4_model f;
        auto m = f.mem(64, 1, 4);
        ASSERT_EQ(decode(*m, make_batch({0}, 11), 64), MUREL_MEMORY_STATUS_SUCCESS);
        ASSERT_EQ(decode(*m, make_batch({0}, 2, 11), 64), MUREL_MEMORY_STATUS_SUCCESS);
        EXPECT_EQ(m->get_rs_avail()[0], 2);
        // Cutting at 10 would drop 10, 11 and 12, three positions, but the last batch of two
        // tokens left two snapshots. The refusal must leave the sequence whole, so its end is
        // still 12.
        EXPECT_FALSE(m->seq_rm(0, 10, -1));
        EXPECT_EQ(m->seq_pos_max(0), 12);
    }
    {
        // without snapshots no tail can be rolled back
        dsv4_model f;
        auto m = f.mem(64, 1, 0);
        ASSERT_EQ(decode(*m, make_batch({0}, 8), 64), MUREL_MEMORY_STATUS_SUCCESS);
        // Even one position is too many when n_rs_seq is 0. Removing a whole sequence is a
        // different case and needs no snapshot.
        EXPECT_FALSE(m->seq_rm(0, 7, -1));
        EXPECT_EQ(m->seq_pos_max(0), 7);
    }
}

// Sequence -1 with the range from 0 to the end empties the memory. Unlike a tail removal it does
// not depend on snapshots; it zeroes the live rings, the snapshots and the compressed rows and
// sets the counters to 0.
TEST(KvCacheDsv4, RemovingEverythingZeroesStatesAndCounters) {
    dsv4_model f;
    auto m = f.mem(64, 2, 2);
    ASSERT_EQ(decode(*m, make_batch({0, 1}, 4), 64), MUREL_MEMORY_STATUS_SUCCESS);
    // Random contents replace whatever decoding left, so the zeros found below must come from the
    // removal.
    randomise(*m, 1);
    EXPECT_TRUE(m->seq_rm(-1, 0, -1));
    EXPECT_EQ(m->seq_pos_max(0), -1);
    EXPECT_EQ(m->seq_pos_max(1), -1);
    EXPECT_EQ(m->get_rs_avail(), (std::vector<int32_t>{0, 0}));
    for (murel_dsv4_comp_state* st : {m->get_csa_state(), m->get_hca_state(), m->get_lid_state()}) {
        for (const auto& l : st->get_layers()) {
            for (uint32_t h = 0; h < l.kv->ne[2]; h++) {
                const std::vector<float> v = slice_of(l.kv, h);
                EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; }));
            }
        }
    }
    const std::vector<float> k = slice_of(m->get_csa()->get_layers()[0].k, 1);
    EXPECT_TRUE(std::all_of(k.begin(), k.end(), [](float x) { return x == 0.0f; }));
}

// A sequence copy works in two stages. seq_cp updates positions and clears the target's snapshots
// at once and records the stream pair; init_update then takes the recorded pairs into a context,
// and apply() moves the rows.
TEST(KvCacheDsv4, SequenceCopyMovesLiveRowsAtTheNextUpdate) {
    dsv4_model f;
    auto m = f.mem(64, 2, 1);
    ASSERT_EQ(decode(*m, make_batch({0}, 6), 64), MUREL_MEMORY_STATUS_SUCCESS);
    randomise(*m, 2);
    const auto& l = m->get_csa_state()->get_layers()[0];
    // The source slices are read before the copy, so the later comparison also shows that the
    // target received the values from this moment.
    const std::vector<float> live0 = slice_of(l.kv, 0), score0 = slice_of(l.score, 0);

    m->seq_cp(0, 0, -1, -1);  // a copy onto itself records nothing and keeps the counters
    EXPECT_TRUE(m->get_csa_state()->get_copy_src().empty());
    EXPECT_EQ(m->get_rs_avail()[0], 1);
    {
        murel_memory_context_ptr up = m->init_update(nullptr, false);
        // With nothing recorded there is no work, and the status says so instead of returning a
        // context to apply.
        EXPECT_EQ(up->get_status(), MUREL_MEMORY_STATUS_NO_UPDATE);
    }

    m->seq_cp(0, 1, -1, -1);
    EXPECT_EQ(m->seq_pos_max(1), 5);
    const std::vector<float> snap1 = slice_of(l.kv, 1 + 2);  // generation 1 of stream 1
    EXPECT_TRUE(std::all_of(snap1.begin(), snap1.end(), [](float x) { return x == 0.0f; }));
    murel_memory_context_ptr up = m->init_update(nullptr, false);
    ASSERT_EQ(up->get_status(), MUREL_MEMORY_STATUS_SUCCESS);
    // The pairs have left the memory's list as soon as the context is made, so a second
    // init_update would not see them again. The rows have not moved yet at this point.
    EXPECT_TRUE(m->get_csa_state()->get_copy_src().empty());
    // set_update_env belongs to the concrete context and not to the memory interface, hence the
    // cast. It has to be called before apply().
    static_cast<murel_kv_cache_dsv4_context*>(up.get())->set_update_env(murel_kv_update_env{});
    EXPECT_TRUE(up->apply());
    EXPECT_EQ(slice_of(l.kv, 1), live0);
    EXPECT_EQ(slice_of(l.score, 1), score0);
    // the compressed rows of the stream follow through the cache's own stream copy
    const ovra_tensor* k = m->get_csa()->get_layers()[0].k;
    EXPECT_EQ(slice_of(k, 1), slice_of(k, 0));
}

// A compressed row covers several positions and the ring is one state per stream, so a copy from
// position 5 on has no matching rows. The memory treats it as a caller error and aborts;
// EXPECT_DEATH runs the call in a child process.
TEST(KvCacheDsv4Death, PartialSequenceCopyAborts) {
    dsv4_model f;
    auto m = f.mem(64, 2);
    EXPECT_DEATH(m->seq_cp(0, 1, 5, -1), "DSV4 only supports full sequence copies");
}

// Saving, loading into a new memory and saving again must give the same bytes, for both flag
// values. The two sequences have different lengths, 10 and 6, so a mix-up of streams would change
// the record or the end positions.
TEST(KvCacheDsv4, StateRoundTripIsByteForByte) {
    for (uint32_t flags : {0u, 1u}) {
        SCOPED_TRACE(flags);
        dsv4_model f;
        auto a = f.mem(64, 2, 1);
        ASSERT_EQ(decode(*a, make_batch({0}, 10), 64), MUREL_MEMORY_STATUS_SUCCESS);
        ASSERT_EQ(decode(*a, make_batch({1}, 6), 64), MUREL_MEMORY_STATUS_SUCCESS);
        randomise(*a, 3);
        const std::vector<uint8_t> bytes = save(*a, -1, flags);
        auto b = f.mem(64, 2, 1);
        ASSERT_EQ(load_error(*b, bytes, -1, flags), "");
        EXPECT_EQ(save(*b, -1, flags), bytes);
        EXPECT_EQ(b->seq_pos_max(0), 9);
        EXPECT_EQ(b->seq_pos_max(1), 5);
    }
}

// A record of one sequence does not tie it to its stream: sequence 2 is saved and read back as
// sequence 1. Ring rows and scores go to the live slice of stream 1, and stream 2 of the target
// stays empty.
TEST(KvCacheDsv4, OneSequenceMovesToAnotherStream) {
    dsv4_model f;
    auto a = f.mem(64, 4, 1);
    ASSERT_EQ(decode(*a, make_batch({2}, 9), 64), MUREL_MEMORY_STATUS_SUCCESS);
    randomise(*a, 4);
    const std::vector<uint8_t> bytes = save(*a, 2);
    auto b = f.mem(64, 4, 1);
    ASSERT_EQ(load_error(*b, bytes, 1), "");
    EXPECT_EQ(b->seq_pos_max(1), 8);
    EXPECT_EQ(b->seq_pos_max(2), -1);
    // Entry 1 is layer 3, the last layer of this state, so a reader that stopped after the first
    // layer would fail here.
    const auto& la = a->get_csa_state()->get_layers()[1];
    const auto& lb = b->get_csa_state()->get_layers()[1];
    EXPECT_EQ(slice_of(lb.kv, 1), slice_of(la.kv, 2));
    EXPECT_EQ(slice_of(lb.score, 1), slice_of(la.score, 2));
    // 9 positions fill 2 rows of the ratio-4 cache; the rest of the stream stays zero
    const ovra_tensor* ka = a->get_csa()->get_layers()[0].k;
    const ovra_tensor* kb = b->get_csa()->get_layers()[0].k;
    const std::vector<float> ra = slice_of(ka, 2), rb = slice_of(kb, 1);
    // The source stream is random over its full length, so zeros after the first 2 * 16 floats
    // show that unused rows are not restored.
    EXPECT_TRUE(std::equal(rb.begin(), rb.begin() + 2 * 16, ra.begin()));
    EXPECT_TRUE(std::all_of(rb.begin() + 2 * 16, rb.end(), [](float x) { return x == 0.0f; }));

    // a whole-memory record does not fit one sequence, and the failed read leaves it empty
    EXPECT_EQ(load_error(*b, save(*a), 1), "DSV4 sequence state stream count mismatch");
    EXPECT_EQ(b->seq_pos_max(1), -1);
}

// While a rollback is pending, the live ring still includes the dropped positions. The record must
// therefore take the ring from the snapshot that matches the retained end, and the reader gets it
// as a live ring with nothing left to roll back.
TEST(KvCacheDsv4, PendingRollbackSavesTheSnapshotOfTheRetainedEnd) {
    dsv4_model f;
    auto a = f.mem(64, 1, 4);
    ASSERT_EQ(decode(*a, make_batch({0}, 13), 64), MUREL_MEMORY_STATUS_SUCCESS);
    // Three of thirteen positions are dropped, so the matching ring is generation 3. With one
    // stream its slice index is 3 * 1 + 0 = 3.
    ASSERT_TRUE(a->seq_rm(0, 10, -1));
    const auto& la = a->get_csa_state()->get_layers()[0];
    set_slice(la.kv, 3, 7.0f);  // generation 3 of the only stream
    auto b = f.mem(64, 1, 4);
    ASSERT_EQ(load_error(*b, save(*a, 0), 0), "");
    EXPECT_EQ(slice_of(b->get_csa_state()->get_layers()[0].kv, 0), slice_of(la.kv, 3));
    EXPECT_EQ(b->get_rs_rollback()[0], 0u);
}

// Each case changes one field of a good record and expects its own message. Faults in the 12-byte
// header are found before anything is changed; faults after it are found while reading, and the
// memory is then emptied rather than left half restored.
TEST(KvCacheDsv4, DamagedStatesAreRefusedAndLeaveNothingHalfRestored) {
    dsv4_model f;
    auto a = f.mem(64, 2, 1);
    ASSERT_EQ(decode(*a, make_batch({0, 1}, 8), 64), MUREL_MEMORY_STATUS_SUCCESS);
    randomise(*a, 5);
    const std::vector<uint8_t> full = save(*a);
    vec_writer raw;
    a->get_raw()->state_write(raw, -1, 0);
    // The header has three 4-byte fields: magic at 0, version at 4 and mode at 8. The raw cache's
    // record follows, so writing that record alone gives its length and thus the start of the
    // first compressed K record.
    const size_t k_at = 12 + raw.buf.size();  // first compressed K record
    const uint32_t cells = a->get_csa()->get_size();

    struct damage {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> edit;
        std::string error;
        // Selects the expected end of sequence 0 after the failure: 2 when the old contents
        // survive, -1 when the memory was emptied.
        bool touched;  // the memory was changed before the fault showed
    };
    const std::vector<damage> cases = {
        {"magic", [](std::vector<uint8_t>& b) { b[0] ^= 1; }, "DSV4 state magic mismatch", false},
        {"version", [](std::vector<uint8_t>& b) { poke<uint32_t>(b, 4, 2); }, "DSV4 state version mismatch", false},
        {"mode", [](std::vector<uint8_t>& b) { poke<uint32_t>(b, 8, 2); }, "DSV4 state mode mismatch", false},
        {"partial mode", [](std::vector<uint8_t>& b) { poke<uint32_t>(b, 8, 1); }, "DSV4 state flags mismatch", false},
        {"truncated", [](std::vector<uint8_t>& b) { b.resize(b.size() - 10); }, "state stream ended early", true},
        {"K record version",
         [&](std::vector<uint8_t>& b) { poke<uint32_t>(b, k_at, 3); }, "DSV4 K-cache state version mismatch", true},
        {"K record v1 of another size",
         [&](std::vector<uint8_t>& b) {
             // The K record starts with version, row count, stream count and layer count, 4 bytes
             // each, then the first layer id at offset 16. A version 1 record must match the cache
             // size exactly, so even one row fewer is refused.
             poke<uint32_t>(b, k_at, 1);
             poke<uint32_t>(b, k_at + 4, cells - 1);
         },
         "DSV4 K-cache state size mismatch", true},
        {"K record rows beyond the cache",
         [&](std::vector<uint8_t>& b) { poke<uint32_t>(b, k_at + 4, cells + 1); }, "DSV4 K-cache state size mismatch",
         true},
        {"K record streams",
         [&](std::vector<uint8_t>& b) { poke<uint32_t>(b, k_at + 8, 3); }, "DSV4 full state stream count mismatch",
         true},
        {"K record layers",
         [&](std::vector<uint8_t>& b) { poke<uint32_t>(b, k_at + 12, 5); }, "DSV4 K-cache layer count mismatch", true},
        {"K record layer id",
         [&](std::vector<uint8_t>& b) { poke<uint32_t>(b, k_at + 16, 0); }, "DSV4 K-cache layer id mismatch", true},
        {"tensor rows",
         [&](std::vector<uint8_t>& b) { poke<uint64_t>(b, k_at + 20 + 4 + 8, 3); }, "DSV4 state tensor metadata mismatch",
         true},
    };
    for (const damage& d : cases) {
        SCOPED_TRACE(d.what);
        auto b = f.mem(64, 2, 1);
        // The target holds positions 0 to 2 before the load. Without them an untouched memory and
        // an emptied one would look the same.
        ASSERT_EQ(decode(*b, make_batch({0}, 3), 64), MUREL_MEMORY_STATUS_SUCCESS);
        std::vector<uint8_t> bytes = full;
        d.edit(bytes);
        EXPECT_EQ(load_error(*b, bytes, -1, 0), d.error);
        EXPECT_EQ(b->seq_pos_max(0), d.touched ? -1 : 2);
        // Sequence 1 exists in the record but not in the target, so another value here would mean
        // that part of the record stayed behind.
        EXPECT_EQ(b->seq_pos_max(1), -1);
    }

    {
        // the log names both sizes of a first-version record
        murel_log_capture logs(OVRA_LOG_LEVEL_INFO);
        auto b = f.mem(64, 2, 1);
        std::vector<uint8_t> bytes = full;
        poke<uint32_t>(bytes, k_at, 1);
        poke<uint32_t>(bytes, k_at + 4, 7);
        load_error(*b, bytes);
        EXPECT_TRUE(kvtest::has_line(logs.lines, "kv size ref 7 kv " + std::to_string(cells)));
    }
    {
        // a first-version record of the cache's own size reads
        auto b = f.mem(64, 2, 1);
        std::vector<uint8_t> bytes = full;
        poke<uint32_t>(bytes, k_at, 1);
        // The row count in a full record already equals the cache size, so changing the version
        // alone is enough to make a valid version 1 record.
        EXPECT_EQ(load_error(*b, bytes), "");
    }
    {
        // compressor states of another width
        dsv4_model g(LLM_ARCH_DEEPSEEK4, 16);
        // The two models differ in the indexer head size alone, 8 against 16, so their indexer
        // compressor states have different widths and the record cannot be placed.
        auto c = g.mem(64, 2, 1);
        EXPECT_EQ(load_error(*c, save(*a, -1, 1), -1, 1), "DSV4 compressor state metadata mismatch");
    }
}

// A token shared by two sequences is evaluated once, but its raw K row has to be stored in both
// streams. dsv4_expand_write_ubatch makes one entry per token and sequence for that, and
// dsv4_comp_sinfos chooses the streams of the compressed caches.
TEST(KvCacheDsv4, CoupledTokensAreWrittenOncePerSequence) {
    kvtest::ubatch_spec s;
    for (int i = 0; i < 4; i++) {
        s.pos.push_back(10 + i);
        s.seqs.push_back({2, 3});
        s.tokens.push_back(50 + i);
    }
    const murel_ubatch ub = all_seqs_unique(s);
    // The result is ordered by sequence: entries 0 to 3 are positions 10 to 13 of sequence 2,
    // entries 4 to 7 the same positions of sequence 3. Each entry has one sequence id and no
    // output, as it serves writing alone.
    const murel_ubatch w = dsv4_expand_write_ubatch(ub);
    ASSERT_EQ(w.n_tokens, 8u);
    EXPECT_EQ(w.n_seq_tokens, 4u);
    EXPECT_EQ(w.n_seqs, 2u);
    EXPECT_TRUE(w.equal_seqs());
    for (uint32_t i = 0; i < 8; i++) {
        EXPECT_EQ(w.token[i], 50 + int32_t(i % 4));
        EXPECT_EQ(w.pos[i], 10 + int32_t(i % 4));
        EXPECT_EQ(w.n_seq_id[i], 1);
        EXPECT_EQ(w.seq_id[i][0], i < 4 ? 2 : 3);
        EXPECT_EQ(w.output[i], 0);
    }
    EXPECT_EQ(w.seq_idx[3], 1);

    auto error_of = [](const std::function<void()>& fn) -> std::string {
        try {
            fn();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    };
    kvtest::ubatch_spec u = s;
    // Sequence 2 now has four tokens and sequence 3 has three, which cannot form a block with
    // equal lengths per stream.
    u.seqs[3] = {2};
    EXPECT_EQ(error_of([&] { dsv4_expand_write_ubatch(all_seqs_unique(u)); }),
              "DSV4 coupled raw writes require equal sequence lengths");
    kvtest::ubatch_spec e = s;
    e.tokens.clear();
    EXPECT_EQ(error_of([&] { dsv4_expand_write_ubatch(all_seqs_unique(e)); }),
              "DSV4 coupled embedding ubatches are not supported");

    kvtest::ubatch_spec two;
    two.pos = {0, 0};
    two.seqs = {{1}, {3}};
    two.tokens = {1, 1};
    const std::vector<murel_ubatch> gap = {kvtest::make_ubatch(two)};
    // The ids 1 and 3 fit into four streams but leave out 2, and a compressed view must cover a
    // run of neighbouring streams. With three streams the same batch fails earlier, because id 3
    // is not below 3.
    EXPECT_EQ(error_of([&] { dsv4_comp_sinfos(gap, 4); }), "DSV4 compressed streams are not contiguous in ubatch");
    EXPECT_EQ(error_of([&] { dsv4_comp_sinfos(gap, 1); }),
              "DSV4 single compressed stream cannot serve multiple sequences");
    EXPECT_EQ(error_of([&] { dsv4_comp_sinfos(gap, 3); }), "DSV4 sequence id out of stream range");
    two.seqs = {{1}, {2}};
    const slot_info si = dsv4_comp_sinfos({kvtest::make_ubatch(two)}, 4)[0];
    EXPECT_EQ(si.s0, 1u);
    EXPECT_EQ(si.s1, 2u);
    EXPECT_EQ(si.strm, (std::vector<uint32_t>{1, 2}));
    const slot_info coupled = dsv4_comp_sinfos({ub}, 4)[0];
    // Coupled tokens share one compressed view, which is the stream of their first sequence, even
    // though both 2 and 3 are listed as distinct.
    EXPECT_EQ(coupled.strm, (std::vector<uint32_t>{2}));
}

// Follows shared tokens from the batch to the stored rows: the graph computes four K rows from one
// stream, and cpy_k writes each of them into the streams of both sequences.
TEST(KvCacheDsv4, CoupledBatchReadsOneStreamAndFansTheKRowsOut) {
    dsv4_model f;
    auto m = f.mem(64, 4);
    murel_batch_ext b;
    b.header.n_batch = 64;
    b.header.n_seq_max = 4;
    b.header.n_vocab = 100;
    for (int i = 0; i < 4; i++) {
        murel_batch_ext_entry e;
        e.token = 60 + i;
        e.seq_ids = {2, 3};
        e.pos[0] = i;
        e.output = i == 3;
        b.entries.push_back(e);
    }
    murel_batch_allocr balloc(1, false);
    ASSERT_TRUE(balloc.init(b, nullptr, false));
    murel_memory_context_ptr ctx = m->init_batch(balloc, 64, false);
    ASSERT_EQ(ctx->get_status(), MUREL_MEMORY_STATUS_SUCCESS);
    auto* dctx = static_cast<murel_kv_cache_dsv4_context*>(ctx.get());
    ASSERT_TRUE(ctx->apply());
    murel_kv_cache_dsv4_raw_context* raw = dctx->get_raw();
    EXPECT_EQ(raw->get_sinfo_read().strm, (std::vector<uint32_t>{2}));
    EXPECT_EQ(raw->get_sinfo_write().strm, (std::vector<uint32_t>{2, 3}));
    // The raw context counts the expanded writes, 4 tokens * 2 sequences, and not the tokens of
    // the micro-batch.
    EXPECT_EQ(raw->get_n_tokens(), 8u);
    EXPECT_EQ(m->seq_pos_max(2), 3);
    EXPECT_EQ(m->seq_pos_max(3), 3);
    EXPECT_EQ(dctx->get_csa_plan(ctx->get_ubatch()).n_stream, 1u);

    ovra_backend_t backend = ovra_backend_cpu_init();
    ovra_backend_buffer_type_t buft = ovra_backend_get_default_buffer_type(backend);
    ovra_backend_sched_t sched = ovra_backend_sched_new(&backend, &buft, 1, 256, false, true);
    ovra_init_params p = {ovra_tensor_overhead() * 64 + ovra_graph_overhead_custom(64, false), nullptr, true};
    ovra_context* gctx = ovra_init(p);
    // Four rows of 16 floats come in while the index tensor has eight entries. The doubling
    // happens inside cpy_k, so the source must not be expanded beforehand.
    ovra_tensor* k_cur = ovra_new_tensor_3d(gctx, OVRA_TYPE_F32, 16, 1, 4);
    ovra_set_input(k_cur);
    ovra_tensor* k_idxs = raw->build_input_k_idxs(gctx, ctx->get_ubatch());
    EXPECT_EQ(k_idxs->ne[0], 8);
    ovra_cgraph* gf = ovra_new_graph_custom(gctx, 64, false);
    ovra_build_forward_expand(gf, raw->cpy_k(gctx, k_cur, k_idxs, 1));
    ASSERT_TRUE(ovra_backend_sched_alloc_graph(sched, gf));
    std::vector<float> rows(64);
    // All 64 values differ, so a row written to the wrong cell or taken from the wrong token is
    // noticed.
    for (size_t i = 0; i < rows.size(); i++) rows[i] = float(i) + 0.5f;
    ovra_backend_tensor_set(k_cur, rows.data(), 0, rows.size() * sizeof(float));
    // The indices, like the K rows, can be filled in only after the scheduler has allocated the
    // graph, and they must be there before it runs.
    raw->set_input_k_idxs(k_idxs);
    ASSERT_EQ(ovra_backend_sched_graph_compute(sched, gf), OVRA_EXIT_SUCCESS);

    const slot_info& w = raw->get_sinfo_write();
    const ovra_tensor* k = m->get_raw()->get_swa()->get_layers()[1].k;
    const uint32_t size = m->get_raw()->get_swa()->get_size();
    for (uint32_t si = 0; si < 2; si++) {
        for (uint32_t t = 0; t < 4; t++) {
            std::vector<float> got(16);
            // Cells of all streams lie one after another, so the row index is stream * size +
            // cell. It is multiplied by 16 floats of 4 bytes, and 64 bytes are one row. Both
            // streams must hold the same source row t.
            ovra_backend_tensor_get(k, got.data(), (size_t(w.strm[si]) * size + w.idxs[si][t]) * 16 * 4, 64);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), rows.begin() + t * 16)) << si << " " << t;
        }
    }
    ovra_free(gctx);
    // The scheduler was built on the backend, so it is freed first and the backend last.
    ovra_backend_sched_free(sched);
    ovra_backend_free(backend);
}

TEST(KvCacheDsv4, RollbackCountersFollowTheMicroBatches) {
    struct row {
        int n, want;
    };
    // Two tokens leave two usable snapshots out of four; six tokens are limited to the four that
    // are configured.
    for (const row& r : {row{2, 2}, row{6, 4}}) {
        dsv4_model f;
        auto m = f.mem(64, 1, 4);
        ASSERT_EQ(decode(*m, make_batch({0}, r.n), 64), MUREL_MEMORY_STATUS_SUCCESS);
        EXPECT_EQ(m->get_rs_avail()[0], r.want) << r.n;
    }
}

// A shared token is computed once, so its n-gram input must be the same for every sequence it
// belongs to. When the preceding tokens differ, the batch is refused at preparation and an error
// names the first difference.
TEST(KvCacheDsv4, SharedTokensNeedEqualHistoriesWhenEngramIsOn) {
    dsv4_model f;
    f.model.hparams.ple_ngram_heads = 2;
    f.model.hparams.ple_ngram_size = 3;
    auto m = f.mem(64, 2);
    murel_batch_ext b;
    b.header.n_batch = 64;
    b.header.n_seq_max = 2;
    b.header.n_vocab = 100;
    auto add = [&](murel_token tok, murel_pos pos, std::vector<murel_seq_id> seqs) {
        murel_batch_ext_entry e;
        e.token = tok;
        e.pos[0] = pos;
        e.seq_ids = std::move(seqs);
        b.entries.push_back(e);
    };
    for (int p = 0; p < 9; p++) add(10 + p, p, {0});
    // Sequence 1 repeats tokens 10 to 17 and then has 77 at position 8, where sequence 0 has 18.
    for (int p = 0; p < 9; p++) add(p == 8 ? 77 : 10 + p, p, {1});
    // This entry follows two runs of nine, so its index in the batch is 18, the number the error
    // message starts with. The 18 in brackets there is a token id.
    add(5, 9, {0, 1});
    b.entries.back().output = true;

    murel_log_capture logs(OVRA_LOG_LEVEL_ERROR);
    murel_batch_allocr balloc(1, false);
    ASSERT_TRUE(balloc.init(b, nullptr, false));
    EXPECT_EQ(m->init_batch(balloc, 64, false)->get_status(), MUREL_MEMORY_STATUS_FAILED_PREPARE);
    EXPECT_TRUE(kvtest::has_line(logs.lines, "token 18 at pos 9 is shared by seq 0 and seq 1, whose Engram n-gram "
                                             "histories differ at pos 8 (18 vs 77)"));

    // equal histories pass; the check looks into the raw cache for positions the batch lacks
    b.entries[17].token = 18;
    // Entry 17 is position 8 of sequence 1, now equal to sequence 0. A new allocator is used so
    // that it splits the changed batch from the start.
    murel_batch_allocr ok(1, false);
    ASSERT_TRUE(ok.init(b, nullptr, false));
    EXPECT_TRUE(dsv41_shared_history_ok(ok.get_batch(), m->get_raw()->get_swa(), 2));
}

// Layers may share compressed rows only on their own device. Where readers sit on another device,
// the first of them owns a second copy there, and that copy has to be brought up to date after a
// state is loaded.
TEST(KvCacheDsv4, SharedCompressedRowsNeverCrossDevices) {
    fake::BufferType buft{[] {
        fake::BuftConfig c;
        c.name = "FAKEGPU";
        return c;
    }()};
    // The fake device and its buffer type are declared before the model and the caches. Locals are
    // destroyed in reverse order, so the caches' buffers go first while the device still exists.
    fake::Backend gpu{"FakeGPU", OVRA_BACKEND_DEVICE_TYPE_GPU, buft.get()};
    ovra_backend_reg reg = {};
    reg.api_version = OVRA_BACKEND_API_VERSION;
    gpu.dev.reg = &reg;
    ovra_backend_dev_t cpu = ovra_backend_dev_by_type(OVRA_BACKEND_DEVICE_TYPE_CPU);

    // layers 1 to 4 compress every 2 positions from the rows of layer 1; 3 and 4 sit on the other device
    dsv4_model f(LLM_ARCH_DEEPSEEK41);
    murel_hparams& hp = f.model.hparams;
    modeltest::set_dense_layers(hp, 5, 32, 2, 1, 16);
    hp.set_swa_pattern(0);
    // Clears the ratios and sources set by the four-layer constructor before the five-layer table
    // is filled in.
    hp.dsv4_compress_ratios = {};
    hp.dsv41_kv_src.fill(-1);
    for (int il = 1; il < 5; il++) {
        hp.dsv4_compress_ratios[size_t(il)] = 2;
        hp.dsv41_kv_src[size_t(il)] = 1;
    }
    // Layers 0 to 2 are placed on the CPU, 3 and 4 on the fake device. The source, layer 1, is
    // therefore remote for two of its readers.
    for (int il = 0; il < 5; il++) f.model.pimpl->pl_layers.push_back({il < 3 ? cpu : &gpu.dev, nullptr});
    auto make = [&] {
        return std::make_unique<murel_kv_cache_dsv4>(f.model, false, OVRA_TYPE_F32, OVRA_TYPE_F32, false, true, true,
                                                     64, 1, 64, 0, nullptr, nullptr);
    };
    auto a = make();
    // Layer 2 shares a device with layer 1 and reads its rows. Layer 3 is the first reader on the
    // other device, so it owns the copy there and layer 4 reads from it.
    EXPECT_EQ(a->get_layer_owner(), (std::vector<int32_t>{-1, 1, 1, 3, 3}));
    EXPECT_EQ(layer_ids(*a->get_csa()), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(std::string(ovra_backend_buffer_name(a->get_csa()->get_layer_k(3)->buffer)), "FAKEGPU");

    // a full state carries the source layer only; the copy on the other device is refreshed at the next apply
    ASSERT_EQ(decode(*a, make_batch({0}, 4), 64), MUREL_MEMORY_STATUS_SUCCESS);
    // Layers 1 and 3 receive different random rows, so equality in the loaded memory cannot come
    // from the saved contents of layer 3.
    randomise(*a, 6);
    auto b = make();
    ASSERT_EQ(load_error(*b, save(*a)), "");
    EXPECT_TRUE(b->get_sync_pending());
    // Loading sets just a pending mark. The copy from layer 1 to layer 3 runs in apply() of the
    // next context, which then clears the mark.
    b->init_full()->apply();
    EXPECT_FALSE(b->get_sync_pending());
    const ovra_tensor* k1 = b->get_csa()->get_layer_k(1);
    const ovra_tensor* k3 = b->get_csa()->get_layer_k(3);
    EXPECT_EQ(slice_of(k3, 0), slice_of(k1, 0));
    EXPECT_EQ(slice_of(k1, 0), slice_of(a->get_csa()->get_layer_k(1), 0));
}

// 200 stored positions and 100 new ones do not fit into a memory made for 256. The failure is
// reported while preparing, before any cell or counter is changed, so the caller can go on from
// position 199 with the same two snapshots.
TEST(KvCacheDsv4, BatchWithoutRoomFailsToPrepareAndChangesNothing) {
    dsv4_model f;
    auto m = f.mem(256, 1, 2);
    ASSERT_EQ(decode(*m, make_batch({0}, 200), 256), MUREL_MEMORY_STATUS_SUCCESS);
    EXPECT_EQ(decode(*m, make_batch({0}, 100, 200), 256), MUREL_MEMORY_STATUS_FAILED_PREPARE);
    EXPECT_EQ(m->seq_pos_max(0), 199);
    EXPECT_EQ(m->get_rs_avail()[0], 2);
}
