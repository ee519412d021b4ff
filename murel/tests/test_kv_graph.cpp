// K/V views and row stores run on the CPU backend, and the update that
// copies streams and re-rotates cached K rows after position edits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "kv_test_util.h"
#include "murel-cparams.h"
#include "ovra-alloc.h"
#include "ovra-cpu.h"

using namespace kvtest;

namespace {

// Runs cache graphs on a scheduler with one CPU backend and compares the cache tensors with values
// worked out by hand. The view tests look at shapes, strides and offsets and compute nothing. The
// write test builds scatter nodes in a context, lets the scheduler allocate them, fills the
// inputs, computes, and reads rows back with read_f32. The shift tests put known rows in the K
// tensor, edit positions with seq_add, and run an update through an environment that carries the
// scheduler, result and compute callback. That environment has to be set before the update is
// applied.
struct cpu_runner {
    ovra_backend_t backend;
    ovra_backend_sched_t sched;
    cpu_runner() {
        backend = ovra_backend_cpu_init();
        ovra_backend_buffer_type_t buft = ovra_backend_get_default_buffer_type(backend);
        sched = ovra_backend_sched_new(&backend, &buft, 1, 2048, false, true);
    }
    ~cpu_runner() {
        // The scheduler was built on the backend, so it goes first.
        ovra_backend_sched_free(sched);
        ovra_backend_free(backend);
    }
    bool compute(ovra_cgraph* gf) { return ovra_backend_sched_graph_compute(sched, gf) == OVRA_EXIT_SUCCESS; }
};

// offset and n count elements, not bytes. F16 data is widened so that callers compare floats
// whichever of the two types the cache stores; another type stops at the assert.
std::vector<float> read_f32(const ovra_tensor* t, size_t offset, size_t n) {
    std::vector<float> out(n);
    if (t->type == OVRA_TYPE_F32) {
        ovra_backend_tensor_get(t, out.data(), offset * 4, n * 4);
    } else {
        OVRA_ASSERT(t->type == OVRA_TYPE_F16);
        std::vector<uint16_t> h(n);
        ovra_backend_tensor_get(t, h.data(), offset * 2, n * 2);
        for (size_t i = 0; i < n; i++) out[i] = ovra_fp16_to_fp32(h[i]);
    }
    return out;
}

TEST(KvViews, ShapesAndStrides) {
    kv_opts o;
    o.n_layer = 1;
    o.n_embd = 1024;
    o.n_head = 8;
    o.n_head_kv = 8;
    o.kv_size = 512;
    o.no_alloc = true;
    kv_model m(o);
    auto kv = m.cache(o);
    // Sixteen tensor headers and no data: the views made here live in the context but point into
    // the cache.
    ovra_init_params p = {ovra_tensor_overhead() * 16, nullptr, true};
    ovra_context* ctx = ovra_init(p);
    slot_info si;
    si.strm = {0};
    si.idxs = {{0}};
    ovra_tensor* k = kv->get_k(ctx, 0, 256, si);
    EXPECT_EQ(k->ne[0], 128);
    EXPECT_EQ(k->ne[1], 8);
    EXPECT_EQ(k->ne[2], 256);
    EXPECT_EQ(k->ne[3], 1);
    // K takes 2 bytes an element here: 128 * 2 = 256 for a head, times 8 heads is 2048 for a cell.
    // The stream stride counts all 512 cells although the view shows 256 of them.
    EXPECT_EQ(k->nb[1], 256u);
    EXPECT_EQ(k->nb[2], 2048u);
    EXPECT_EQ(k->nb[3], 2048u * 512);

    kv_opts t = o;
    t.unified = false;
    t.n_seq_max = 4;
    t.v_trans = true;
    kv_model mt(t);
    mt.model.hparams.n_head_kv_arr[0] = 4;  // this layer is 512 wide, the padded V 1024
    // Layer 1 with 8 heads of 128 is 1024 wide. As the widest layer it sets the padded V width
    // that layer 0 gets as well.
    mt.model.hparams.n_layer_all = 2;
    mt.model.hparams.n_head_kv_arr[1] = 8;
    mt.model.hparams.kv_source_arr[1] = 1;
    auto kv4 = mt.cache(t);
    slot_info two;
    // s0 and s1 are both included, so this slot covers two of the four streams.
    two.s0 = 1;
    two.s1 = 2;
    two.strm = {1, 2};
    two.idxs = {{0}, {0}};
    ovra_tensor* k4 = kv4->get_k(ctx, 0, 256, two);
    EXPECT_EQ(k4->ne[3], 2);
    // The view starts at stream 1, which is one stream stride into the tensor.
    EXPECT_EQ(k4->view_offs, k4->nb[3]);
    ovra_tensor* v = kv4->get_v(ctx, 0, 256, two);
    // Transposed V has cells in the first dimension: 256 cells, 4 heads, 128 elements a head.
    EXPECT_EQ(v->ne[0], 256);
    EXPECT_EQ(v->ne[1], 4);
    EXPECT_EQ(v->ne[2], 128);
    // The stride uses the padded width of 1024. With the layer's own 512 the view of the second
    // stream would start in the middle of the first.
    EXPECT_EQ(v->nb[3], 2u * 1024 * 512);
    EXPECT_EQ(kv4->get_k_scale(0), nullptr);
    ovra_free(ctx);
}

TEST(KvViews, ScaleTensorsOnlyForEightBitFloat) {
    kv_opts o;
    o.n_layer = 1;
    o.type_k = OVRA_TYPE_F8_E4M3;
    o.type_v = OVRA_TYPE_F8_E4M3;
    kv_model m(o);
    m.model.layers.resize(1);
    ovra_init_params p = {ovra_tensor_overhead() * 2, nullptr, true};
    ovra_context* ctx = ovra_init(p);
    // The check below compares pointers, so the scale tensor needs no data.
    m.model.layers[0].k_scale = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, 1);
    auto kv = m.cache(o);
    EXPECT_EQ(kv->get_k_scale(0), m.model.layers[0].k_scale);
    EXPECT_EQ(kv->get_v_scale(0), nullptr);  // the model has none
    ovra_free(ctx);
}

// Stores two tokens' K and V rows through scatter nodes and reads them back from the cache.
void check_writes(bool v_trans, uint32_t n_stream) {
    SCOPED_TRACE(v_trans);
    kv_opts o;
    o.n_layer = 2;
    o.n_embd = 8;
    o.n_head = 2;
    o.n_head_kv = 1;  // K and V rows of 4 (layer 1: 8)
    o.kv_size = 8;
    o.v_trans = v_trans;
    o.unified = n_stream == 1;
    o.n_seq_max = n_stream;
    kv_model m(o);
    // Set before the cache is made, so that layer 1 is wider than layer 0 and a V tensor sized for
    // the widest layer has padding columns in layer 0.
    m.model.hparams.n_head_kv_arr[1] = 2;
    auto kv = m.cache(o);
    cpu_runner run;

    // The last sequence: with two streams the rows go to stream 1, so a lost stream offset would
    // show up.
    const murel_seq_id q = murel_seq_id(n_stream - 1);
    murel_ubatch ub = seq_run(q, 0, 2);
    place(*kv, seq_run(q, 0, 3));  // the run lands after these
    // find_slot proposes the cells and apply_ubatch takes them. The same si then drives the copy
    // nodes and the index inputs, which have to agree on the cells.
    const slot_info si = kv->find_slot(ub, false);
    kv->apply_ubatch(si, ub);
    const uint32_t stream = si.strm[0];
    ASSERT_EQ(si.idxs[0], (std::vector<uint32_t>{3, 4}));

    const int il = 0;
    // w is the stored V width and can exceed the h * heads elements that a token supplies.
    const int64_t h = 4, heads = 1, w = kv->get_layers()[0].v->ne[0];
    ovra_init_params p = {ovra_tensor_overhead() * 64 + ovra_graph_overhead_custom(64, false), nullptr, true};
    ovra_context* ctx = ovra_init(p);
    ovra_tensor* k_cur = ovra_new_tensor_3d(ctx, OVRA_TYPE_F32, h, heads, 2);
    ovra_tensor* v_cur = ovra_new_tensor_3d(ctx, OVRA_TYPE_F32, h, heads, 2);
    ovra_set_input(k_cur);
    ovra_set_input(v_cur);
    ovra_tensor* k_idxs = kv->build_input_k_idxs(ctx, ub);
    ovra_tensor* v_idxs = kv->build_input_v_idxs(ctx, ub);
    // Transposed V spreads a row over distant places, so it is scattered element by element: with
    // w = 8, two tokens need 16 indices instead of 2.
    EXPECT_EQ(v_idxs->ne[0], v_trans ? 2 * w : 2);
    ovra_cgraph* gf = ovra_new_graph_custom(ctx, 64, false);
    // No later node uses the copies, so each is added to the graph by name; otherwise the writes
    // would not run.
    ovra_build_forward_expand(gf, kv->cpy_k(ctx, k_cur, k_idxs, il, si));
    ovra_build_forward_expand(gf, kv->cpy_v(ctx, v_cur, v_idxs, il, si));
    // The inputs have no memory until the graph is allocated, so this comes before the sets below.
    ASSERT_TRUE(ovra_backend_sched_alloc_graph(run.sched, gf));
    const float kvals[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // V is the negative of K, so a row written to the wrong tensor cannot pass.
    const float vvals[8] = {-1, -2, -3, -4, -5, -6, -7, -8};
    ovra_backend_tensor_set(k_cur, kvals, 0, sizeof(kvals));
    ovra_backend_tensor_set(v_cur, vvals, 0, sizeof(vvals));
    // the index inputs live in the scheduler's host buffer: fill through a copy
    std::vector<int64_t> ki(size_t(k_idxs->ne[0])), vi(size_t(v_idxs->ne[0]));
    {
        ovra_init_params hp = {ovra_tensor_overhead() * 2, nullptr, true};
        ovra_context* hctx = ovra_init(hp);
        ovra_tensor* hk = ovra_new_tensor_1d(hctx, OVRA_TYPE_I64, k_idxs->ne[0]);
        ovra_tensor* hv = ovra_new_tensor_1d(hctx, OVRA_TYPE_I64, v_idxs->ne[0]);
        // The fillers write through the data pointer, which needs host memory. The values are
        // copied out before this buffer is freed.
        ovra_backend_buffer_t hb = ovra_backend_alloc_ctx_tensors_from_buft(hctx, ovra_backend_cpu_buffer_type());
        kv->set_input_k_idxs(hk, &ub, si);
        kv->set_input_v_idxs(hv, &ub, si);
        std::memcpy(ki.data(), hk->data, ki.size() * 8);
        std::memcpy(vi.data(), hv->data, vi.size() * 8);
        ovra_backend_buffer_free(hb);
        ovra_free(hctx);
    }
    ovra_backend_tensor_set(k_idxs, ki.data(), 0, ki.size() * 8);
    ovra_backend_tensor_set(v_idxs, vi.data(), 0, vi.size() * 8);
    ASSERT_TRUE(run.compute(gf));

    const murel_kv_cache_layer& l = kv->get_layers()[0];
    const size_t S = 8;
    for (uint32_t t = 0; t < 2; t++) {
        const uint32_t cell = si.idxs[0][t];
        // Offsets are in elements: stream 1, cell 3 starts at (8 + 3) * 4 = 44.
        auto krow = read_f32(l.k, (stream * S + cell) * 4, 4);
        for (int e = 0; e < 4; e++) EXPECT_EQ(krow[size_t(e)], kvals[t * 4 + e]);
        for (int64_t e = 0; e < w; e++) {
            // Transposed, an element owns a run of S cells: stream 1, w = 8, e = 2, cell 3 gives
            // 64 + 16 + 3 = 83. Otherwise a cell owns a run of w elements, and with w = 4 the same
            // element is at 11 * 4 + 2 = 46.
            const size_t off = v_trans ? size_t(stream) * S * size_t(w) + size_t(e) * S + cell
                                       : (size_t(stream) * S + cell) * size_t(w) + size_t(e);
            const float want = e < 4 ? vvals[t * 4 + size_t(e)] : 0.0f;  // padding carries zeros
            EXPECT_EQ(read_f32(l.v, off, 1)[0], want) << "element " << e << " token " << t;
        }
    }
    ovra_free(ctx);
}

TEST(KvViews, WritesLandInTheirCells) {
    // Both V layouts, each with one stream and with two.
    check_writes(false, 1);
    check_writes(true, 1);
    check_writes(false, 2);
    check_writes(true, 2);
}

// ---- shift and update ----

struct shift_fixture {
    // Declared before the cache that is built from it, so it is destroyed after the cache.
    kv_model m;
    std::unique_ptr<murel_kv_cache> kv;
    murel_cparams cparams;
    shift_fixture(kv_opts o, uint32_t head) : m(o) {
        murel_hparams& hp = m.model.hparams;
        hp.n_embd_head_k_impl = head;
        hp.n_embd_head_v_impl = head;
        // The rotation covers the whole head, so the reference can rotate a full row.
        hp.n_rot_impl = head;
        hp.rope_type = 0;
        for (uint32_t i = 0; i < hp.n_layer_all; i++) hp.rope_pattern[i] = 1;
        m.model.layers.resize(hp.n_layer_all);
        kv = m.cache(o);
        // The base matches the constant in rope_ref. Scale and attention factor of 1 leave angles
        // and magnitudes as they are, so the plain rotation is a valid reference.
        cparams.rope_freq_base = 10000.0f;
        cparams.rope_freq_scale = 1.0f;
        cparams.yarn_attn_factor = 1.0f;
        cparams.yarn_beta_fast = 32.0f;
        cparams.yarn_beta_slow = 1.0f;
    }
};

// Adjacent pairs rotated by p * base^(-2i/n).
std::vector<double> rope_ref(const std::vector<double>& x, int p) {
    const size_t n = x.size();
    std::vector<double> y(n);
    for (size_t i = 0; i < n; i += 2) {
        // i already steps by 2, so i / n equals the 2i / n of the formula. For n = 8 the four
        // pairs turn by p times 1, 0.1, 0.01 and 0.001.
        const double th = p * std::pow(10000.0, -double(i) / double(n));
        y[i] = x[i] * std::cos(th) - x[i + 1] * std::sin(th);
        y[i + 1] = x[i] * std::sin(th) + x[i + 1] * std::cos(th);
    }
    return y;
}

// Walsh-Hadamard transform by butterflies of doubling length. Scaled by 1 / sqrt(n) it is its own
// inverse, which lets the test use it both to undo and to redo the rotation of a row. n must be a
// power of two, or y[j + len] runs past the end.
std::vector<double> hadamard(const std::vector<double>& x) {
    const size_t n = x.size();
    std::vector<double> y(x);
    for (size_t len = 1; len < n; len *= 2) {
        for (size_t i = 0; i < n; i += 2 * len) {
            for (size_t j = i; j < i + len; j++) {
                // Both values are saved first because the two results overwrite them.
                const double a = y[j], b = y[j + len];
                y[j] = a + b;
                y[j + len] = a - b;
            }
        }
    }
    for (double& v : y) v /= std::sqrt(double(n));
    return y;
}

TEST(KvShift, RotatesCachedKeysByTheirShift) {
    kv_opts o;
    o.n_layer = 1;
    o.n_embd = 8;
    o.n_head = 1;
    o.n_head_kv = 1;
    o.kv_size = 8;
    // Float storage adds no quantisation error, which allows the tolerance of 1e-5 below.
    o.type_k = OVRA_TYPE_F32;
    shift_fixture f(o, 8);
    murel_kv_cache& kv = *f.kv;
    place(kv, seq_run(0, 0, 4));
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // All 8 rows get data, also the four without a token, so that a rotation of the wrong row is
    // noticed.
    std::vector<float> k(8 * 8);
    for (float& x : k) x = u(rng);
    ovra_tensor* K = kv.get_layers()[0].k;
    ovra_backend_tensor_set(K, k.data(), 0, k.size() * 4);

    kv.seq_add(0, 2, -1, 3);  // cells 2 and 3 move by 3
    auto ctx = kv.init_update(nullptr, false);
    ASSERT_EQ(ctx->get_status(), MUREL_MEMORY_STATUS_OK);
    cpu_runner run;
    llm_graph_result res(256);
    murel_kv_update_env env;
    env.sched = run.sched;
    env.res = &res;
    env.cparams = &f.cparams;
    // The callback refers to run, which has to live until apply is done.
    env.compute = [&](ovra_cgraph* gf) { return run.compute(gf); };
    auto* kctx = static_cast<murel_kv_cache_context*>(ctx.get());
    kctx->set_update_env(env);
    ASSERT_TRUE(ctx->apply());
    // A shift left pending would rotate the same rows again at the next update.
    EXPECT_FALSE(kv.get_stream_cells(0).get_has_shift());
    EXPECT_EQ(kv.get_stream_cells(0).get_shift(2), 0);

    auto got = read_f32(K, 0, k.size());
    for (uint32_t cell = 0; cell < 8; cell++) {
        std::vector<double> x(k.begin() + cell * 8, k.begin() + cell * 8 + 8);
        const auto want = (cell == 2 || cell == 3) ? rope_ref(x, 3) : x;
        for (int e = 0; e < 8; e++) EXPECT_NEAR(got[cell * 8 + size_t(e)], want[size_t(e)], 1e-5) << cell;
    }
    // With the shift used up, a new update has nothing to do.
    EXPECT_EQ(kv.init_update(nullptr, false)->get_status(), MUREL_MEMORY_STATUS_NO_CHANGE);
}

TEST(KvShift, QuantisedRotatedKeysGoThroughFloat) {
    kv_opts o;
    o.n_layer = 1;
    o.n_embd = 64;
    o.n_head = 1;
    o.n_head_kv = 1;
    o.kv_size = 4;
    o.type_k = OVRA_TYPE_Q8_0;
    shift_fixture f(o, 64);
    murel_kv_cache& kv = *f.kv;
    ASSERT_EQ(kv.get_n_rot_k(), 64u);
    place(kv, seq_run(0, 0, 1));
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(64);
    for (float& v : x) v = u(rng);
    ovra_tensor* K = kv.get_layers()[0].k;
    std::vector<uint8_t> q(ovra_row_size(OVRA_TYPE_Q8_0, 64));
    // One row is quantised, for cell 0, the one cell in use.
    ovra_quantize_chunk(OVRA_TYPE_Q8_0, x.data(), q.data(), 0, 1, 64, nullptr);
    ovra_backend_tensor_set(K, q.data(), 0, q.size());

    kv.seq_add(0, 0, -1, 5);
    cpu_runner run;
    llm_graph_result res(256);
    // Filled in declaration order: scheduler, result, parameters, compute callback, and a last
    // member left null.
    murel_kv_update_env env{run.sched, &res, &f.cparams, [&](ovra_cgraph* gf) { return run.compute(gf); }, nullptr};
    // The empty copy list leaves the shift as the only work.
    EXPECT_TRUE(kv.update(env, true, {}));
    // the stored row is rotated: undo, shift, rotate again
    const auto want = hadamard(rope_ref(hadamard(std::vector<double>(x.begin(), x.end())), 5));
    std::vector<uint8_t> back(q.size());
    ovra_backend_tensor_get(K, back.data(), 0, back.size());
    std::vector<float> got(64);
    ovra_get_type_traits(OVRA_TYPE_Q8_0)->to_float(back.data(), got.data(), 64);
    // The row was quantised here and again after the shift, so the tolerance is far wider than for
    // float keys.
    for (int e = 0; e < 64; e++) EXPECT_NEAR(got[size_t(e)], want[size_t(e)], 0.03) << e;
}

TEST(KvShift, StreamCopiesRunBeforeTheShiftAndWithoutRope) {
    kv_opts o;
    o.n_layer = 1;
    o.n_embd = 4;
    o.n_head = 1;
    o.n_head_kv = 1;
    o.kv_size = 4;
    o.unified = false;
    o.n_seq_max = 3;
    o.type_k = o.type_v = OVRA_TYPE_F32;
    kv_model m(o);  // rope_type -1: nothing to rotate
    m.model.layers.resize(1);
    auto kv = m.cache(o);
    place(*kv, seq_run(0, 0, 2));
    const murel_kv_cache_layer& l = kv->get_layers()[0];
    const float rows[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Two rows of 4 floats, for cells 0 and 1 of stream 0.
    ovra_backend_tensor_set(l.k_stream[0], rows, 0, sizeof(rows));
    ovra_backend_tensor_set(l.v_stream[0], rows, 0, sizeof(rows));
    // Copies between streams are queued: the context lists streams 1 and 2 as destinations, and
    // the rows move when update runs.
    kv->seq_cp(0, 1, -1, -1);
    kv->seq_cp(0, 2, -1, -1);
    kv->seq_add(0, 0, -1, 1);
    auto ctx = kv->init_update(nullptr, false);
    auto* kctx = static_cast<murel_kv_cache_context*>(ctx.get());
    EXPECT_EQ(kctx->get_sc_info().sdst, (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(kctx->get_do_shift());
    llm_graph_result res(64);
    murel_cparams cp;
    int computed = 0;
    // The callback would report success, so only the counter shows whether a graph was run. The
    // scheduler can be null because none is expected.
    murel_kv_update_env env{nullptr, &res, &cp, [&](ovra_cgraph*) { return ++computed > 0; }, nullptr};
    // The result is false although rows are copied: no graph was computed.
    EXPECT_FALSE(kv->update(env, kctx->get_do_shift(), kctx->get_sc_info()));
    EXPECT_EQ(computed, 0);
    // The shift is cleared even without a rotation, so it does not stay pending.
    EXPECT_FALSE(kv->get_stream_cells(0).get_has_shift());
    for (uint32_t s : {1u, 2u}) {
        EXPECT_EQ(read_f32(l.k_stream[s], 0, 8), std::vector<float>(rows, rows + 8));
        EXPECT_EQ(read_f32(l.v_stream[s], 0, 8), std::vector<float>(rows, rows + 8));
    }
}

}  // namespace
