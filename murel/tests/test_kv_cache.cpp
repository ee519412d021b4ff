// KV cache construction, sequence edits, shared caches, memory buffers and
// status combination.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "kv_test_util.h"

using namespace kvtest;

namespace {

TEST(KvMemory, StatusCombination) {
    const murel_memory_status S[4] = {MUREL_MEMORY_STATUS_SUCCESS, MUREL_MEMORY_STATUS_NO_UPDATE,
                                      MUREL_MEMORY_STATUS_FAILED_PREPARE, MUREL_MEMORY_STATUS_FAILED_COMPUTE};
    // Rows are the first argument, columns the second, and the numbers are the enum values in the
    // order of S. "No update" is neutral: combined with success it gives success, and it remains
    // only when both sides have it. If both sides failed, the first one's failure is kept, so (2,
    // 3) gives 2 and (3, 2) gives 3.
    const int want[4][4] = {{0, 0, 2, 3}, {0, 1, 2, 3}, {2, 2, 2, 2}, {3, 3, 3, 3}};
    for (int a = 0; a < 4; a++) {
        for (int b = 0; b < 4; b++) EXPECT_EQ(int(murel_memory_status_combine(S[a], S[b])), want[a][b]) << a << b;
    }
}

// Room for n tensor headers and no data. The third field turns data allocation off, so memory can
// come from the buffers under test.
ovra_context* records_ctx(size_t n) {
    ovra_init_params p = {ovra_tensor_overhead() * n, nullptr, true};
    return ovra_init(p);
}

TEST(KvMemory, BuffersSumPerTypeAndMeasureWithoutAllocation) {
    ovra_backend_buffer_type_t cpu = ovra_backend_cpu_buffer_type();
    {
        // With false the buffers are really allocated. Two allocations of one type must appear as
        // a single sum in the breakdown.
        murel_memory_buffers bufs(false);
        EXPECT_TRUE(bufs.memory_breakdown().empty());
        for (int i = 0; i < 2; i++) {
            ovra_context* ctx = records_ctx(1);
            ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, 1000);
            ovra_backend_buffer_t b = bufs.alloc(ctx, cpu, "test");
            std::vector<uint8_t> bytes(ovra_backend_buffer_get_size(b));
            const uint8_t* base = static_cast<const uint8_t*>(ovra_backend_buffer_get_base(b));
            // New cache memory must be zeroed, and this reads it directly, which a CPU buffer
            // permits.
            for (size_t k = 0; k < bytes.size(); k++) ASSERT_EQ(base[k], 0);
        }
        auto m = bufs.memory_breakdown();
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[cpu], ovra_backend_buffer_get_size(bufs.buffer(0)) + ovra_backend_buffer_get_size(bufs.buffer(1)));
        // Two tensors of 1000 floats at 4 bytes each. This is a lower bound, since a buffer may be
        // padded.
        EXPECT_GE(m[cpu], 8000u);
    }
    {
        murel_memory_buffers bufs(true);
        ovra_context* ctx = records_ctx(2);
        ovra_tensor* a = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, 1000);
        ovra_tensor* b = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, 24);
        ovra_backend_buffer_t buf = bufs.alloc(ctx, cpu, "test");
        // In measuring mode the tensors are attached to a buffer of size zero and get no data
        // pointer, yet the breakdown reports what they would need: 1000 + 24 floats make 4096
        // bytes.
        EXPECT_EQ(ovra_backend_buffer_get_size(buf), 0u);
        EXPECT_EQ(a->buffer, buf);
        EXPECT_EQ(b->buffer, buf);
        EXPECT_EQ(a->data, nullptr);
        EXPECT_GE(bufs.memory_breakdown()[cpu], 4096u);
    }
}

TEST(KvCache, LayoutUnifiedAndPerSequence) {
    kv_opts o;
    kv_model m(o);
    {
        auto kv = m.cache(o);
        EXPECT_EQ(kv->get_n_stream(), 1u);
        // A unified cache sends each of the 256 possible sequences to the one stream.
        EXPECT_EQ(kv->get_seq_to_stream(), std::vector<uint32_t>(256, 0));
        const ovra_tensor* k = kv->get_layers()[0].k;
        EXPECT_EQ(k->ne[0], 4);
        EXPECT_EQ(k->ne[1], 16);
        EXPECT_EQ(k->ne[2], 1);
        EXPECT_STREQ(k->name, "cache_k_l0");
        EXPECT_STREQ(kv->get_layers()[1].v->name, "cache_v_l1");
        EXPECT_EQ(kv->get_size(), 16u);
    }
    o.unified = false;
    o.n_seq_max = 4;
    auto kv = m.cache(o);
    EXPECT_EQ(kv->get_n_stream(), 4u);
    EXPECT_EQ(kv->get_seq_to_stream(), (std::vector<uint32_t>{0, 1, 2, 3}));
    const murel_kv_cache_layer& l = kv->get_layers()[0];
    ASSERT_EQ(l.k_stream.size(), 4u);
    // Streams lie behind each other along the third dimension, so the view of stream 2 starts two
    // strides into the layer's tensor.
    EXPECT_EQ(size_t(static_cast<char*>(l.k_stream[2]->data) - static_cast<char*>(l.k->data)), 2 * l.k->nb[2]);
    // one buffer for all tensors of the type, sized for K and V of both layers
    ASSERT_EQ(kv->get_kv_bufs().size(), 1u);
    // K and V, two layers, width 4, 16 cells, 4 streams, 2 bytes per F16 value: 2048 bytes at
    // least.
    EXPECT_GE(kv->memory_breakdown()[ovra_backend_cpu_buffer_type()], size_t(2 * 2 * 4 * 16 * 4 * 2));
}

TEST(KvCache, LatentAttentionIsKeyOnly) {
    kv_opts o;
    kv_model m(o);
    m.model.hparams.n_embd_head_k_mla_impl = 4;
    m.model.hparams.n_embd_head_v_mla_impl = 4;
    // Capturing starts before the cache is built, because the size line is logged during
    // construction.
    murel_log_capture log(OVRA_LOG_LEVEL_INFO);
    auto kv = m.cache(o);
    // Setting both latent head sizes is enough to make the cache drop its value tensors, and with
    // them the value width and the value rotation.
    for (const auto& l : kv->get_layers()) EXPECT_EQ(l.v, nullptr);
    EXPECT_EQ(kv->get_n_embd_head_v_all(), 0);
    EXPECT_EQ(kv->get_n_rot_v(), 0u);
    EXPECT_TRUE(has_line(log.lines, "V (f16):    0.00 MiB"));
    EXPECT_EQ(kv->get_v_scale(0), nullptr);
}

TEST(KvCache, TransposedValuesPadToTheWidestLayer) {
    kv_opts o;
    o.v_trans = true;
    kv_model m(o);
    m.model.hparams.n_head_kv_arr[1] = 2;  // layer 1 is twice as wide
    murel_log_capture log(OVRA_LOG_LEVEL_WARN);
    auto kv = m.cache(o);
    // Both layers get the width of the widest one, 8, although layer 0 needs only 4.
    EXPECT_EQ(kv->get_layers()[0].v->ne[0], 8);
    EXPECT_EQ(kv->get_layers()[1].v->ne[0], 8);
    int warns = 0;
    for (const auto& l : log.lines) warns += l.find("padding V cache to 8") != std::string::npos;
    // The padding is announced once for the cache, not once per layer.
    EXPECT_EQ(warns, 1);
}

TEST(KvCache, RotationSizes) {
    struct row {
        uint32_t head;
        ovra_type type;
        uint32_t want_k;
        bool host128;
    };
    // The wanted K sizes are what doubling from 64 gives for as long as the result still divides
    // the head size: 192 is 3 * 64 and stays at 64, 384 is 3 * 128 and reaches 128, 576 is 9 * 64
    // and stays at 64. The F16 row shows that an unquantized cache is not rotated.
    const row rows[] = {{128, OVRA_TYPE_Q8_0, 128, true}, {192, OVRA_TYPE_Q8_0, 64, true},
                        {384, OVRA_TYPE_Q8_0, 128, true}, {576, OVRA_TYPE_Q8_0, 64, true},
                        {128, OVRA_TYPE_F16, 0, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.head);
        kv_opts o;
        o.n_layer = 1;
        o.type_k = r.type;
        o.type_v = r.type;
        o.kv_size = 32;
        kv_model m(o);
        m.model.hparams.n_embd_head_k_impl = r.head;
        m.model.hparams.n_embd_head_v_impl = r.head;
        auto kv = m.cache(o);
        EXPECT_EQ(kv->get_n_rot_k(), r.want_k);
        // Values use size 64 whenever the quantized rows rotate, whatever size the keys get.
        EXPECT_EQ(kv->get_n_rot_v(), r.want_k ? 64u : 0u);
        // Host matrices exist for 64 and for 128 as soon as there is rotation, even where the keys
        // use 64.
        EXPECT_EQ(kv->has_rot_host(64), r.host128);
        EXPECT_EQ(kv->has_rot_host(128), r.host128);
        if (r.want_k) {
            const murel_kv_cache_layer& l = kv->get_layers()[0];
            ASSERT_NE(l.k_rot, nullptr);
            EXPECT_STREQ(l.k_rot->name, "cache_k_rot_l0");
            EXPECT_EQ(l.k_rot->ne[0], int64_t(r.want_k));
            // uploaded H_n: entries +-1/sqrt(n), first row all positive, rows orthonormal
            std::vector<float> h(size_t(r.want_k * r.want_k));
            ovra_backend_tensor_get(l.k_rot, h.data(), 0, h.size() * 4);
            const float e = 1.0f / std::sqrt(float(r.want_k));
            for (float x : h) ASSERT_NEAR(std::fabs(x), e, 1e-6);
            // Steps of 7 and 5 sample the pairs of rows instead of testing them all. Both loops
            // meet at multiples of 35, so the unit length of a row is checked at 0 and 35 even for
            // size 64.
            for (uint32_t i = 0; i < r.want_k; i += 7) {
                for (uint32_t j = 0; j < r.want_k; j += 5) {
                    double dot = 0;
                    for (uint32_t k = 0; k < r.want_k; k++) dot += double(h[i * r.want_k + k]) * h[j * r.want_k + k];
                    ASSERT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-5);
                }
            }
            EXPECT_EQ(kv->get_rot_bufs().size(), 1u);
        }
    }
}

TEST(KvCache, RotationForceDisabled) {
    // The variable affects the whole process. It is removed right after construction, so later
    // tests are not influenced by it.
    setenv("MUREL_ATTN_ROT_DISABLE", "1", 1);
    kv_opts o;
    o.n_layer = 1;
    // Without the variable this setup rotates: it has the type and head size of the first row in
    // RotationSizes.
    o.type_k = o.type_v = OVRA_TYPE_Q8_0;
    kv_model m(o);
    m.model.hparams.n_embd_head_k_impl = 128;
    m.model.hparams.n_embd_head_v_impl = 128;
    auto kv = m.cache(o);
    unsetenv("MUREL_ATTN_ROT_DISABLE");
    EXPECT_EQ(kv->get_n_rot_k(), 0u);
    EXPECT_EQ(kv->get_n_rot_v(), 0u);
    EXPECT_EQ(kv->get_rot_bufs().size(), 0u);
}

TEST(KvCache, FiltersReuseAndNoAllocation) {
    kv_opts o;
    o.n_layer = 3;
    kv_model m(o);
    {
        murel_log_capture log(OVRA_LOG_LEVEL_INFO);
        // A filter that rejects each layer leaves a valid but empty cache with no buffer at all.
        auto kv = m.cache(o, nullptr, [](int32_t) { return false; });
        EXPECT_TRUE(kv->get_layers().empty());
        EXPECT_EQ(kv->get_kv_bufs().size(), 0u);
        EXPECT_TRUE(has_line(log.lines, "size =    0.00 MiB"));
    }
    {
        // layer 2 reads layer 0's cache
        auto kv = m.cache(o, nullptr, [](int32_t il) { return il != 2; }, [](int32_t il) { return il == 2 ? 0 : -1; });
        EXPECT_EQ(kv->get_layers().size(), 2u);
        auto rot = kv->get_k_rot();
        // The rotation list has an entry for each of the model's three layers, not just for the
        // two that are cached.
        EXPECT_EQ(rot.size(), 3u);
        EXPECT_EQ(kv->get_map_layer_ids().count(2), 0u);  // filtered before reuse
    }
    {
        auto kv = m.cache(o, nullptr, nullptr, [](int32_t il) { return il == 2 ? 0 : -1; });
        // Reuse redirects the layer's id and does not shorten the list: there are still three
        // entries, but layer 2 is now looked up at index 0.
        EXPECT_EQ(kv->get_layers().size(), 3u);
        EXPECT_EQ(kv->get_map_layer_ids().at(2), 0);
        EXPECT_EQ(kv->get_layer_k(2), kv->get_layer_k(0));
    }
    {
        kv_opts n = o;
        n.no_alloc = true;
        auto measured = m.cache(n);
        auto real = m.cache(o);
        EXPECT_EQ(ovra_backend_buffer_get_size(measured->get_kv_bufs().buffer(0)), 0u);
        // A cache that only measures must report the same need as one that allocates, even though
        // its own buffer is empty.
        EXPECT_EQ(measured->memory_breakdown(), real->memory_breakdown());
    }
}

// ---- sequence operations ----

struct filled {
    // Declared before kv, so the cache is destroyed first, while its model still exists.
    kv_model m;
    std::unique_ptr<murel_kv_cache> kv;
    explicit filled(kv_opts o = {}) : m(o) { kv = m.cache(o); }
};

TEST(KvSeq, RemoveCopyKeep) {
    kv_opts o;
    o.kv_size = 32;
    o.n_seq_max = 4;
    filled f(o);
    murel_kv_cache& kv = *f.kv;
    place(kv, seq_run(0, 0, 20));
    kv.seq_cp(0, 1, 15, 16);  // position 15 also belongs to 1
    // The end -1 means no upper bound. Cells 10 to 19 lose sequence 0, but the one at position 15
    // stays occupied through sequence 1, which leaves 10 + 1 = 11 cells in use.
    EXPECT_TRUE(kv.seq_rm(0, 10, -1));
    EXPECT_EQ(kv.seq_pos_max(0), 9);
    EXPECT_EQ(kv.seq_pos_min(1), 15);
    EXPECT_EQ(kv.get_stream_cells(0).get_used(), 11u);
    EXPECT_EQ(kv.get_head(0), 10u);  // lowest freed cell

    kv.seq_cp(0, 2, -1, -1);
    EXPECT_EQ(kv.seq_pos_max(2), kv.seq_pos_max(0));
    // Sequence 2 now shares the ten cells of sequence 0. Keeping it alone also frees the cell at
    // position 15, which had belonged to sequence 1 only.
    kv.seq_keep(2);
    EXPECT_EQ(kv.seq_pos_max(0), -1);
    EXPECT_EQ(kv.seq_pos_min(1), -1);
    EXPECT_EQ(kv.seq_pos_max(2), 9);
    EXPECT_EQ(kv.seq_pos_min(3), -1);

    // Sequence -1 stands for any sequence, so this empties the cache and the search starts at cell
    // 0 again.
    EXPECT_TRUE(kv.seq_rm(-1, -1, -1));
    EXPECT_EQ(kv.get_stream_cells(0).get_used(), 0u);
    EXPECT_EQ(kv.get_head(0), 0u);
}

TEST(KvSeq, AddAndDivide) {
    kv_opts o;
    o.kv_size = 16;
    filled f(o);
    murel_kv_cache& kv = *f.kv;
    place(kv, seq_run(0, 0, 10));
    const murel_kv_cells& c = kv.get_stream_cells(0);
    // Adding zero must not mark the cells as shifted or move the head, or a needless update would
    // follow.
    kv.seq_add(0, 0, -1, 0);  // nothing
    EXPECT_FALSE(c.get_has_shift());
    EXPECT_EQ(kv.get_head(0), 10u);
    // Positions 0 and 1 would become negative, so their cells are freed and the head goes back to
    // cell 0. The others keep their cells and note the shift of -2 for the stored data.
    kv.seq_add(0, 0, -1, -2);
    EXPECT_TRUE(c.is_empty(0) && c.is_empty(1));
    for (uint32_t i = 2; i < 10; i++) {
        EXPECT_EQ(c.pos_get(i), murel_pos(i - 2));
        EXPECT_EQ(c.get_shift(i), -2);
    }
    EXPECT_EQ(kv.get_head(0), 0u);

    // A new cache, so that the shifts read below come from the division alone.
    filled g(o);
    place(*g.kv, seq_run(0, 0, 10));
    g.kv->seq_div(0, 0, -1, 2);
    const murel_kv_cells& d = g.kv->get_stream_cells(0);
    for (uint32_t i = 0; i < 10; i++) {
        EXPECT_EQ(d.pos_get(i), murel_pos(i / 2));
        // The shift is the new position minus the old one: cell 7 moves from 7 to 3 and notes -4.
        EXPECT_EQ(d.get_shift(i), murel_pos(i / 2) - murel_pos(i));
    }
}

TEST(KvSeq, RefusedEditsLeaveCellsAlone) {
    kv_opts o;
    filled f(o);
    place(*f.kv, seq_run(0, 0, 6));
    murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
    // A divisor of zero is logged and ignored, with positions and shift marks left as they were.
    f.kv->seq_div(0, 0, -1, 0);
    EXPECT_TRUE(has_line(log.lines, "divisor 0"));
    for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(f.kv->get_stream_cells(0).pos_get(i), murel_pos(i));
    EXPECT_FALSE(f.kv->get_stream_cells(0).get_has_shift());

    // several position components per token: the cache cannot shift
    kv_model m(o);
    m.model.hparams.rope_type = 8;
    auto kv = m.cache(o);
    EXPECT_FALSE(kv->get_can_shift());
    ubatch_spec s;
    for (int i = 0; i < 3; i++) s.seqs.push_back({0});
    // Stored component by component: the first three numbers are the first component of the three
    // tokens, and so on for four components. Cell 2 therefore reports position 2.
    s.pos = {0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 1, 2};
    s.n_pos = 4;
    place(*kv, make_ubatch(s));
    // Drops earlier lines, so the count below covers just the two refused edits.
    log.clear();
    kv->seq_add(0, 0, -1, 5);
    kv->seq_div(0, 0, -1, 2);
    EXPECT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(kv->get_stream_cells(0).pos_get(2), 2);
    EXPECT_FALSE(kv->get_stream_cells(0).get_has_shift());
}

TEST(KvSeq, CopyBetweenStreamsIsPending) {
    kv_opts o;
    o.unified = false;
    o.n_seq_max = 4;
    filled f(o);
    murel_kv_cache& kv = *f.kv;
    place(kv, seq_run(0, 0, 5));
    place(kv, seq_run(2, 0, 2));
    // Moves positions 3 and 4 to 4 and 5, so the copy has to carry a shift as well as positions.
    kv.seq_add(0, 3, -1, 1);
    // Across streams, cells cannot simply be shared. The cell records are copied at once and
    // replace the two tokens of sequence 2, so 5 cells are in use and not 7. The tensor data is
    // only queued as a stream pair.
    kv.seq_cp(0, 2, -1, -1);
    ASSERT_EQ(kv.get_pending_sc_info().ssrc, (std::vector<uint32_t>{0}));
    ASSERT_EQ(kv.get_pending_sc_info().sdst, (std::vector<uint32_t>{2}));
    const murel_kv_cells& dst = kv.get_stream_cells(2);
    EXPECT_EQ(dst.get_used(), 5u);
    EXPECT_EQ(dst.pos_get(4), 5);
    EXPECT_EQ(dst.get_shift(4), 1);
    EXPECT_EQ(kv.seq_pos_max(2), 5);
    EXPECT_EQ(kv.get_head(2), kv.get_head(0));

    kv.clear(false);  // pending copies survive a clear
    auto ctx = kv.init_update(nullptr, false);
    EXPECT_EQ(ctx->get_status(), MUREL_MEMORY_STATUS_OK);
    EXPECT_TRUE(kv.get_pending_sc_info().empty());
    // The first call took over the queued copies, so a second one finds nothing to do.
    auto none = kv.init_update(nullptr, false);
    EXPECT_EQ(none->get_status(), MUREL_MEMORY_STATUS_NO_CHANGE);
}

// Random edits of one stream against a plain model of positions per sequence.
TEST(KvSeq, RandomEditsMatchPlainModel) {
    kv_opts o;
    o.kv_size = 64;
    o.n_seq_max = 4;
    filled f(o);
    murel_kv_cache& kv = *f.kv;
    // The plain model: a position per cell, -1 when it is empty, and the set of sequences that
    // hold it. The fixed seed below makes a failing step repeatable.
    std::vector<int32_t> pos(64, -1);
    std::vector<std::set<int32_t>> seqs(64);
    std::mt19937 rng(77);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int step = 0; step < 1500; step++) {
        SCOPED_TRACE(step);
        const int op = rnd(0, 6);
        const int32_t q = rnd(0, 3);
        const int32_t p0 = rnd(-1, 30), p1 = rnd(0, 3) == 0 ? -1 : p0 + rnd(0, 12);
        // Ranges are half-open. A negative start means from 0 and a negative end means no bound.
        const int32_t lo = p0 < 0 ? 0 : p0, hi = p1 < 0 ? INT32_MAX : p1;
        if (op <= 1) {
            const uint32_t n = uint32_t(rnd(1, 4));
            murel_ubatch ub = seq_run(q, rnd(0, 40), n);
            // The model does not predict where tokens go; it takes over the cells the cache chose.
            // A full cache gives no slot, and the step is skipped.
            slot_info si = kv.find_slot(ub, false);
            if (si.empty()) continue;
            kv.apply_ubatch(si, ub);
            for (uint32_t j = 0; j < n; j++) {
                pos[si.idxs[0][j]] = ub.pos[j];
                // Assigned and not inserted, because a newly placed cell holds just the new token.
                seqs[si.idxs[0][j]] = {q};
            }
        } else if (op == 2) {
            kv.seq_rm(q, p0, p1);
            for (int i = 0; i < 64; i++) {
                // The order of the conditions matters: erase runs only inside the range and
                // reports whether the sequence was there, and the cell is freed only if that was
                // its last owner.
                if (pos[i] >= lo && pos[i] < hi && seqs[i].erase(q) && seqs[i].empty()) pos[i] = -1;
            }
        } else if (op == 3) {
            // The offset of 1 to 3 modulo 4 keeps the target different from the source.
            const int32_t dst = (q + rnd(1, 3)) % 4;
            kv.seq_cp(q, dst, p0, p1);
            for (int i = 0; i < 64; i++) {
                if (pos[i] >= lo && pos[i] < hi && seqs[i].count(q)) seqs[i].insert(dst);
            }
        } else if (op == 4) {
            kv.seq_keep(q);
            for (int i = 0; i < 64; i++) {
                if (seqs[i].count(q)) {
                    seqs[i] = {q};
                } else {
                    seqs[i].clear();
                    pos[i] = -1;
                }
            }
        } else if (op == 5) {
            const int32_t d = rnd(-5, 5);
            kv.seq_add(q, p0, p1, d);
            if (d != 0 && lo != hi) {
                for (int i = 0; i < 64; i++) {
                    if (pos[i] >= lo && pos[i] < hi && seqs[i].count(q)) {
                        pos[i] += d;
                        // A cell pushed below zero is freed for all its sequences, not only for
                        // the one being shifted.
                        if (pos[i] < 0) {
                            pos[i] = -1;
                            seqs[i].clear();
                        }
                    }
                }
            }
        } else {
            const int d = rnd(1, 3);
            kv.seq_div(q, p0, p1, d);
            if (d != 1 && lo != hi) {
                for (int i = 0; i < 64; i++) {
                    // The division truncates, so several cells may end up with the same position.
                    if (pos[i] >= lo && pos[i] < hi && seqs[i].count(q)) pos[i] /= d;
                }
            }
        }
        const murel_kv_cells& c = kv.get_stream_cells(0);
        for (int i = 0; i < 64; i++) {
            ASSERT_EQ(c.pos_get(uint32_t(i)), pos[i]) << "cell " << i;
            for (int32_t s = 0; s < 4; s++) ASSERT_EQ(c.seq_has(uint32_t(i), s), seqs[i].count(s) == 1);
        }
        // The cache keeps its bounds while editing, whereas here they are worked out from scratch
        // after each step. Held positions are never negative, so -1 can mean that none was found
        // yet.
        for (int32_t s = 0; s < 4; s++) {
            int32_t mn = -1, mx = -1;
            for (int i = 0; i < 64; i++) {
                if (!seqs[i].count(s)) continue;
                mn = mn < 0 ? pos[i] : std::min(mn, pos[i]);
                mx = std::max(mx, pos[i]);
            }
            ASSERT_EQ(kv.seq_pos_min(s), mn);
            ASSERT_EQ(kv.seq_pos_max(s), mx);
        }
    }
}

// ---- shared cells ----

TEST(KvShared, SharingCacheNeverRewritesTheSource) {
    kv_opts o;
    o.kv_size = 32;
    o.n_seq_max = 2;
    kv_model m(o);
    auto src = m.cache(o);
    place(*src, seq_run(0, 0, 12));
    place(*src, seq_run(1, 0, 3));

    kv_opts big = o;
    big.kv_size = 64;
    murel_log_capture log(OVRA_LOG_LEVEL_WARN);
    // The new cache works on the cells of src, and the last function maps each layer to the same
    // layer of the source. The requested 64 cells give way to the source's 32, since both must
    // index the same tensors.
    auto draft = m.cache(big, src.get(), nullptr, nullptr, [](int32_t il) { return il; });
    EXPECT_TRUE(has_line(log.lines, "kv_size = 64 overridden to 32"));
    EXPECT_EQ(draft->get_size(), 32u);
    EXPECT_EQ(draft->get_layer_k(1), src->get_layer_k(1));  // shared layer tensors
    EXPECT_EQ(draft->get_kv_bufs().size(), 0u);
    // creating, clearing and editing the sharing cache leave the source's positions
    EXPECT_EQ(src->seq_pos_max(0), 11);
    // Each kind of edit is tried on the sharing cache, including placing new tokens. Without the
    // guard, the clear alone would wipe the source.
    draft->clear(true);
    EXPECT_TRUE(draft->seq_rm(0, -1, -1));
    draft->seq_cp(0, 1, -1, -1);
    draft->seq_keep(1);
    draft->seq_add(0, 0, -1, 5);
    draft->seq_div(0, 0, -1, 2);
    draft->apply_ubatch(draft->find_slot(seq_run(1, 3, 2), false), seq_run(1, 3, 2));
    EXPECT_EQ(src->seq_pos_min(0), 0);
    EXPECT_EQ(src->seq_pos_max(0), 11);
    EXPECT_EQ(src->seq_pos_max(1), 2);
    // The 12 + 3 cells placed at the start are all still there.
    EXPECT_EQ(src->get_stream_cells(0).get_used(), 15u);
    EXPECT_FALSE(src->get_stream_cells(0).get_has_shift());
    // the sharing cache answers position queries from the source
    EXPECT_EQ(draft->seq_pos_max(0), 11);
}

}  // namespace

namespace {

// Switches on the indexer rule, leaving the rest of the model as the base class has it.
struct indexer_model : modeltest::stand_in_model {
    bool has_mla_indexer() const override { return true; }
};

// The indexer rule turns K rotation on even without an own layer: the size
// search must end with 64 when the common head size is 0.
TEST(KvCache, IndexerRotationWithoutOwnLayers) {
    indexer_model m;
    modeltest::set_dense_layers(m.hparams, 2, 128, 1, 1, 16);
    m.hparams.indexer_head_size = 128;
    auto kv = std::make_unique<murel_kv_cache>(m, false, m.hparams, OVRA_TYPE_F16, OVRA_TYPE_F16, false, false, true,
                                               16, 1, 0, MUREL_SWA_TYPE_NONE, nullptr,
                                               [](int32_t) { return false; }, nullptr, nullptr, "", false);
    EXPECT_EQ(kv->get_n_embd_head_k_all(), 0);
    EXPECT_EQ(kv->get_n_rot_k(), 64u);
    // The size is settled, but with no layer to rotate, neither a host matrix nor a buffer is
    // made.
    EXPECT_FALSE(kv->has_rot_host(64));
    EXPECT_EQ(kv->get_rot_bufs().size(), 0u);

    // with own layers of head size 128 the same rule gives 128
    auto own = std::make_unique<murel_kv_cache>(m, false, m.hparams, OVRA_TYPE_F16, OVRA_TYPE_F16, false, false, true,
                                                16, 1, 0, MUREL_SWA_TYPE_NONE, nullptr, nullptr, nullptr, nullptr, "",
                                                false);
    // The cache is F16, which by itself would not rotate, so this size comes from the indexer
    // rule. The rule covers keys only, hence the zero for values.
    EXPECT_EQ(own->get_n_rot_k(), 128u);
    EXPECT_EQ(own->get_n_rot_v(), 0u);
    ASSERT_NE(own->get_layers()[0].k_rot, nullptr);
}

}  // namespace
