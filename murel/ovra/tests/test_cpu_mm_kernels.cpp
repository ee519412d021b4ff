// Fast matrix-product kernels of the CPU backend against the dot-per-output
// path and against scalar models of their arithmetic: the fast GEMM (float and
// 32-element quantised weights), the tiled product of K- and IQ-quantised
// weights (plain and expert-routed), the switches that choose them, and the
// backend's own persistent thread pool.
#include "cpu_test_util.h"
#include "ovra-cpu-quants.h"
#include "quants_test_util.h"
#include "tiled/tiled.h"

#include <stdlib.h>

#include <memory>

using namespace cpu_test;

namespace {

class CpuMmKernels : public ::testing::Test {
protected:
    void SetUp() override { ovra_cpu_init(); }
};

const ovra_type k_tiled_types[] = {OVRA_TYPE_Q2_K,    OVRA_TYPE_Q3_K,   OVRA_TYPE_Q4_K,    OVRA_TYPE_Q5_K,
                                   OVRA_TYPE_Q6_K,    OVRA_TYPE_IQ2_XXS, OVRA_TYPE_IQ2_XS, OVRA_TYPE_IQ3_XXS,
                                   OVRA_TYPE_IQ1_S,   OVRA_TYPE_IQ3_S,  OVRA_TYPE_IQ2_S,   OVRA_TYPE_IQ4_XS,
                                   OVRA_TYPE_IQ1_M};

// Random blocks with finite scales: every code and grid index occurs.
void fill_blocks(ovra_tensor* t, std::mt19937& rng) {
    const std::vector<uint8_t> q = quants_test::random_blocks(t->type, ovra_nelements(t), rng);
    ASSERT_EQ(q.size(), ovra_nbytes(t));
    memcpy(t->data, q.data(), q.size());
}

ovra_tensor* mul_mat(arena& a, ovra_tensor* w, ovra_tensor* x) {
    return a.node(OVRA_OP_MUL_MAT, OVRA_TYPE_F32, {w->ne[1], x->ne[1], x->ne[2], x->ne[3]}, {w, x});
}

std::vector<float> floats_of(const ovra_tensor* t) {
    std::vector<float> out;
    for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { out.push_back(get_f32(t, i0, i1, i2, i3)); });
    return out;
}

// The dot-per-output path: reference kernels only.
std::vector<float> reference_run(ovra_cgraph* g, ovra_tensor* d) {
    run_options opt;
    opt.n_threads = 3;
    opt.use_ref = true;
    EXPECT_EQ(run_graph(g, opt), OVRA_EXIT_SUCCESS);
    return floats_of(d);
}

// Both paths sum the same exact integer block products; they differ only in
// where floats round. Bound: a few ulps of the sum of magnitudes of a row.
void expect_close(const std::vector<float>& got, const std::vector<float>& ref, double bound, const char* what) {
    ASSERT_EQ(got.size(), ref.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], ref[i], bound) << what << " at " << i;
    }
}

double max_abs(const std::vector<float>& v) {
    double m = 0;
    for (float x : v) m = std::max(m, (double)std::fabs(x));
    return m;
}

// A one-thread pool whose barrier is live, for calling kernels directly.
struct one_thread {
    ovra_threadpool* tp;
    std::vector<uint8_t> work;
    ovra_compute_params params;
    explicit one_thread(size_t wsize) : work(wsize + 64) {
        ovra_threadpool_params p = ovra_threadpool_params_default(1);
        tp = ovra_threadpool_new(&p);
        ovra_threadpool_kickoff(tp, 1);
        params = {0, 1, work.size(), work.data(), tp, false};
    }
    ~one_thread() { ovra_threadpool_free(tp); }
};

// ---- tiled product: tiles ----

// code - bias times the integer sub-block scale times the block scale (less the
// minimum term) is the weight value of the format's own dequantiser.
TEST_F(CpuMmKernels, TiledDequantisersReproduceTheFormats) {
    typedef void (*deq_fn)(const void*, int64_t, int, tiled_weight_tile*, int);
    struct entry {
        ovra_type type;
        deq_fn fn;
        int S, bias;
        bool mins;
    };
    const entry table[] = {
        {OVRA_TYPE_Q2_K, tiled_dequant_q2_K, 16, 0, true},       {OVRA_TYPE_Q3_K, tiled_dequant_q3_K, 16, 4, false},
        {OVRA_TYPE_Q4_K, tiled_dequant_q4_K, 8, 0, true},        {OVRA_TYPE_Q5_K, tiled_dequant_q5_K, 8, 0, true},
        {OVRA_TYPE_Q6_K, tiled_dequant_q6_K, 16, 32, false},     {OVRA_TYPE_IQ2_XXS, tiled_dequant_iq2_xxs, 8, 128, false},
        {OVRA_TYPE_IQ2_XS, tiled_dequant_iq2_xs, 16, 128, false}, {OVRA_TYPE_IQ2_S, tiled_dequant_iq2_s, 16, 128, false},
        {OVRA_TYPE_IQ3_XXS, tiled_dequant_iq3_xxs, 8, 128, false}, {OVRA_TYPE_IQ3_S, tiled_dequant_iq3_s, 8, 128, false},
        {OVRA_TYPE_IQ1_S, tiled_dequant_iq1_s, 8, 128, false},   {OVRA_TYPE_IQ1_M, tiled_dequant_iq1_m, 16, 128, false},
        {OVRA_TYPE_IQ4_XS, tiled_dequant_iq4_xs, 8, 128, false},
    };
    std::mt19937 rng(17);
    auto wt = std::make_unique<tiled_weight_tile>();
    for (const entry& e : table) {
        // 5 rows of 4 blocks; the tile takes blocks 1 and 2 of each row (a window read at the row stride).
        const int rows = 5, nblk = 2, row_blocks = 4;
        const std::vector<uint8_t> q = quants_test::random_blocks(e.type, (int64_t)rows * row_blocks * 256, rng);
        const size_t ts = ovra_type_size(e.type);
        memset(wt.get(), 0xA5, sizeof(*wt));
        e.fn(q.data() + ts, row_blocks, rows, wt.get(), nblk);
        std::vector<float> ref(256);
        for (int j = 0; j < rows; ++j) {
            for (int i = 0; i < nblk; ++i) {
                ovra_get_type_traits(e.type)->to_float(q.data() + (j * row_blocks + 1 + i) * ts, ref.data(), 256);
                const int idx = j * nblk + i;
                for (int el = 0; el < 256; ++el) {
                    const int k = el / (256 / e.S);
                    const uint8_t code = wt->w_codes[idx * 256 + el];
                    double v = (double)wt->w_scale[i * 16 + j] * wt->w_sub_scale[idx * e.S + k] * ((int)code - e.bias);
                    if (e.mins) v -= (double)wt->w_min_scale[i * 16 + j] * wt->w_sub_term[idx * e.S + k];
                    ASSERT_NEAR(v, ref[el], 1e-6 * (std::fabs(ref[el]) + 1e-3))
                        << ovra_type_name(e.type) << " row " << j << " block " << i << " element " << el;
                    if (e.type == OVRA_TYPE_IQ1_S || e.type == OVRA_TYPE_IQ1_M) {
                        ASSERT_TRUE(code == 119 || code == 121 || code == 127 || code == 129 || code == 135 ||
                                    code == 137)
                            << (int)code;
                    }
                }
            }
        }
        // Rows past n_rows stay as they were.
        EXPECT_EQ(wt->w_codes[rows * nblk * 256], 0xA5) << ovra_type_name(e.type);
    }
}

TEST_F(CpuMmKernels, TiledFormatEdges) {
    auto wt = std::make_unique<tiled_weight_tile>();
    // Q6_K: a sub-block scale of -128 stays negative.
    block_q6_K q6;
    memset(&q6, 0, sizeof(q6));
    q6.scales[3] = -128;
    q6.d = ovra_fp32_to_fp16(1.0f);
    tiled_dequant_q6_K(&q6, 1, 1, wt.get(), 1);
    EXPECT_EQ(wt->w_sub_scale[3], -128);
    // Q3_K: hmask bit clear gives codes 0..3, set gives 4..7.
    block_q3_K q3;
    memset(&q3, 0, sizeof(q3));
    q3.qs[0] = 3;
    q3.qs[1] = 2;
    q3.hmask[1] = 1;
    tiled_dequant_q3_K(&q3, 1, 1, wt.get(), 1);
    EXPECT_EQ(wt->w_codes[0], 3);
    EXPECT_EQ(wt->w_codes[1], 6);
    // IQ4_XS: nibble 0 -> code 1, nibble 15 -> code 241.
    block_iq4_xs x4;
    memset(&x4, 0, sizeof(x4));
    x4.qs[0] = 0xF0;
    tiled_dequant_iq4_xs(&x4, 1, 1, wt.get(), 1);
    EXPECT_EQ(wt->w_codes[0], 1);
    EXPECT_EQ(wt->w_codes[16], 241);
    // IQ1_M: block scale from the top nibbles of the scale words (fp16 0x00C3, a subnormal).
    block_iq1_m m1;
    memset(&m1, 0, sizeof(m1));
    m1.scales[1] = 0x30;
    m1.scales[3] = 0xC0;
    tiled_dequant_iq1_m(&m1, 1, 1, wt.get(), 1);
    EXPECT_EQ(wt->w_scale[0], ovra_fp16_to_fp32(0x00C3) * 0.125f);
}

TEST_F(CpuMmKernels, TiledPackFlipAndCompensation) {
    std::mt19937 rng(3);
    std::vector<block_q8_K> rows(17 * 2);
    std::vector<float> x(256 * 2);
    for (auto& r : rows) {
        for (float& v : x) v = std::uniform_real_distribution<float>(-1, 1)(rng);
        quantize_row_q8_K_ref(x.data(), &r, 256);
    }
    std::vector<const block_q8_K*> ptr(17);
    for (int c = 0; c < 17; ++c) ptr[c] = &rows[2 * c];
    auto at = std::make_unique<tiled_act_tile>();
    memset(at.get(), 0x7F, sizeof(*at));
    tiled_pack_src1(ptr.data(), 17, at.get(), 1, 1);
    for (int c = 0; c < 32; ++c) {
        const bool real = c < 17;
        EXPECT_EQ(at->a_scale[c], real ? rows[2 * c + 1].d : 0.0f) << c;
        EXPECT_EQ(at->a_group_sums[5 * 256 + c], real ? rows[2 * c + 1].qsums[5] : 0) << c;
        EXPECT_EQ(at->a_quants[c * 256 + 100], real ? rows[2 * c + 1].qs[100] : 0) << c;
    }
    EXPECT_EQ(at->a_quants[32 * 256], 0x7F);  // nothing past the last band
    // Several blocks: group sums per block, group-major.
    tiled_pack_src1(ptr.data(), 5, at.get(), 0, 2);
    EXPECT_EQ(at->a_group_sums[1 * 256 + 7 * 16 + 4], rows[2 * 4 + 1].qsums[7]);
    EXPECT_EQ(at->a_quants[(4 * 2 + 1) * 256 + 3], rows[2 * 4 + 1].qs[3]);
    EXPECT_EQ(at->a_scale[1 * 16 + 9], 0.0f);

    // The flip twice restores the band.
    std::vector<int8_t> before(at->a_quants, at->a_quants + 16 * 2 * 256);
    tiled_flip_sign(at.get(), 0, 2, true);
    EXPECT_EQ((uint8_t)at->a_quants[3 * 256], (uint8_t)(before[3 * 256] ^ 0x80));
    tiled_flip_sign(at.get(), 0, 2, false);
    tiled_flip_sign(at.get(), 0, 2, true);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), at->a_quants));

    // Compensation: off leaves the minimums, on writes 128 * sum_k sc_k * sum (code - bias).
    auto wt = std::make_unique<tiled_weight_tile>();
    for (int e = 0; e < 256; ++e) wt->w_codes[e] = (uint8_t)(e % 8);
    for (int k = 0; k < 16; ++k) wt->w_sub_scale[k] = k - 5;
    wt->w_sub_term[0] = 77;
    tiled_comp_sums_16(wt.get(), 1, 1, 4, false);
    EXPECT_EQ(wt->w_sub_term[0], 77);
    tiled_comp_sums_16(wt.get(), 1, 1, 4, true);
    int32_t expect = 0;
    for (int k = 0; k < 16; ++k) {
        int32_t s = 0;
        for (int e = 0; e < 16; ++e) s += (16 * k + e) % 8 - 4;
        expect += (k - 5) * s;
    }
    EXPECT_EQ(wt->w_sub_term[0], 128 * expect);
}

// One block of a full 16 x 16 square: the one-block and many-block kernels
// agree, and the contribution is the exact integer product scaled by both
// block scales.
TEST_F(CpuMmKernels, TiledTileProductsAreExactIntegerSums) {
    typedef void (*dot_fn)(const tiled_weight_tile*, const tiled_act_tile*, int, int, int, int, float*, int);
    struct family {
        const char* name;
        dot_fn single, multi;
        int method, S, bias;
    };
    const family fams[] = {
        {"q2_K", tiled_dot_q2_K_single, tiled_dot_q2_K_multi, 1, 16, 0},
        {"q4_K", tiled_dot_q4_K_single, tiled_dot_q4_K_multi, 1, 8, 0},
        {"q3_K", tiled_dot_q3_K_single, tiled_dot_q3_K_multi, 2, 16, 4},
        {"q6_K", tiled_dot_q6_K_single, tiled_dot_q6_K_multi, 2, 16, 32},
        {"iq_16", tiled_dot_iq_16_single, tiled_dot_iq_16_multi, 2, 16, 128},
        {"iq_32", tiled_dot_iq_32_single, tiled_dot_iq_32_multi, 2, 8, 128},
        {"iq4_xs", tiled_dot_iq4_xs_single, tiled_dot_iq4_xs_multi, 3, 8, 128},
    };
    std::mt19937 rng(9);
    auto wt = std::make_unique<tiled_weight_tile>();
    auto at = std::make_unique<tiled_act_tile>();
    std::vector<float> r1(16 * 256), r2(16 * 256);
    for (const family& f : fams) {
        // Code ranges the dequantisers produce (grid values stay within +-62).
        const int code_max = f.method == 1 ? (f.S == 16 ? 3 : 31) : f.bias == 4 ? 7 : f.bias == 32 ? 63 : f.method == 2 ? 190 : 241;
        const int code_min = f.method == 3 ? 1 : f.bias == 128 ? 66 : 0;
        std::uniform_int_distribution<int> code(code_min, code_max), q(-127, 127), sc(-32, 31);
        for (int w = 0; w < 16; ++w) {
            for (int e = 0; e < 256; ++e) wt->w_codes[w * 256 + e] = (uint8_t)code(rng);
            for (int k = 0; k < f.S; ++k) {
                wt->w_sub_scale[w * f.S + k] = f.method == 1 ? (int)(rng() % 16) : sc(rng);
                if (f.method == 1) wt->w_sub_term[w * f.S + k] = (int)(rng() % 16);
            }
            wt->w_scale[w] = 0.01f * (float)(w + 1);
            wt->w_min_scale[w] = 0.003f * (float)(16 - w);
        }
        std::vector<block_q8_K> rows(16);
        std::vector<const block_q8_K*> ptr(16);
        for (int c = 0; c < 16; ++c) {
            for (int e = 0; e < 256; ++e) rows[c].qs[e] = (int8_t)(c == 7 ? 0 : q(rng));
            for (int m = 0; m < 16; ++m) {
                int s = 0;
                for (int e = 0; e < 16; ++e) s += rows[c].qs[16 * m + e];
                rows[c].qsums[m] = (int16_t)s;
            }
            rows[c].d = 0.02f * (float)(c + 1);
            ptr[c] = &rows[c];
        }
        tiled_pack_src1(ptr.data(), 16, at.get(), 0, 1);
        tiled_comp_sums_16(wt.get(), 16, 1, f.bias, f.method == 2 && f.S == 16);
        tiled_comp_sums_32(wt.get(), 16, 1, f.bias, f.method == 2 && f.S == 8);
        tiled_flip_sign(at.get(), 0, 1, f.method == 2);
        std::fill(r1.begin(), r1.end(), 0.0f);
        std::fill(r2.begin(), r2.end(), 0.0f);
        f.single(wt.get(), at.get(), 0, 0, 1, 0, r1.data(), 256);
        f.multi(wt.get(), at.get(), 0, 0, 1, 0, r2.data(), 256);
        for (int w = 0; w < 16; ++w) {
            for (int c = 0; c < 16; ++c) {
                ASSERT_EQ(memcmp(&r1[w * 256 + c], &r2[w * 256 + c], 4), 0) << f.name;
                int64_t D = 0, M = 0;
                for (int e = 0; e < 256; ++e) {
                    const int a = f.method == 1 ? wt->w_codes[w * 256 + e] : wt->w_codes[w * 256 + e] - f.bias;
                    D += (int64_t)wt->w_sub_scale[w * f.S + e / (256 / f.S)] * a * rows[c].qs[e];
                }
                for (int k = 0; f.method == 1 && k < f.S; ++k) {
                    int g = 0;
                    for (int e = 0; e < 256 / f.S; ++e) g += rows[c].qs[k * (256 / f.S) + e];
                    M += (int64_t)wt->w_sub_term[w * f.S + k] * g;
                }
                // Separate roundings, no fused multiply-add.
                volatile float x = (float)D * wt->w_scale[w];
                volatile float y = f.method == 1 ? (float)M * wt->w_min_scale[w] : 0.0f;
                volatile float diff = x - y;
                volatile float expect = diff * rows[c].d;
                ASSERT_EQ(r1[w * 256 + c], 0.0f + expect) << f.name << " " << w << "," << c;
                if (c == 7 && f.method != 1) {
                    ASSERT_EQ(std::fabs(r1[w * 256 + c]), 0.0f);
                }
            }
        }
    }
}

// ---- tiled product: whole products ----

struct tiled_shape {
    int64_t k, m, n, w_planes, x_planes;
};

TEST_F(CpuMmKernels, TiledProductMatchesTheDotPath) {
    // Rows not divisible by 16, one row, small and large paths, broadcast planes.
    const tiled_shape shapes[] = {
        {512, 37, 8, 1, 1}, {768, 20, 17, 1, 1}, {1024, 1, 9, 1, 1}, {256, 300, 40, 1, 1}, {512, 19, 9, 2, 4},
    };
    std::mt19937 rng(21);
    for (ovra_type type : k_tiled_types) {
        for (const tiled_shape& s : shapes) {
            arena a;
            ovra_tensor* w = a.tensor(type, {s.k, s.m, s.w_planes});
            ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {s.k, s.n, s.x_planes});
            fill_blocks(w, rng);
            fill_uniform(x, rng);
            ovra_tensor* d = mul_mat(a, w, x);
            ovra_cgraph* g = a.graph(d);
            const std::vector<float> ref = reference_run(g, d);
            ASSERT_EQ(run_graph_threads(g, 4), OVRA_EXIT_SUCCESS);
            const std::vector<float> got = floats_of(d);
            expect_close(got, ref, 2e-5 * max_abs(ref) + 1e-6, ovra_type_name(type));
        }
    }
}

TEST_F(CpuMmKernels, TiledProductIsTheSameForOneToEightThreadsAndBothPaths) {
    std::mt19937 rng(22);
    arena a;
    ovra_tensor* w = a.tensor(OVRA_TYPE_Q4_K, {1024, 70});
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {1024, 33});
    fill_blocks(w, rng);
    fill_uniform(x, rng);
    ovra_tensor* d = mul_mat(a, w, x);
    ovra_cgraph* g = a.graph(d);
    ASSERT_EQ(run_graph_threads(g, 1), OVRA_EXIT_SUCCESS);
    const std::vector<uint8_t> expect = bytes_of(d);
    for (int n = 2; n <= 8; ++n) {
        fill_value(d, 0.0f);
        ASSERT_EQ(run_graph_threads(g, n), OVRA_EXIT_SUCCESS);
        ASSERT_EQ(bytes_of(d), expect) << n << " threads";
    }
    // Activation rows 0..15 alone take the small path (16 rows), 0..16 the large one (17 rows).
    for (int64_t rows : {16, 17}) {
        ovra_tensor* xs = ovra_view_2d(a.ctx, x, 1024, rows, x->nb[1], 0);
        ovra_tensor* ds = mul_mat(a, w, xs);
        ASSERT_EQ(run_graph_threads(a.graph(ds), 3), OVRA_EXIT_SUCCESS);
        for (int64_t r = 0; r < rows; ++r) {
            ASSERT_EQ(memcmp(elem_ptr(ds, 0, r), elem_ptr(d, 0, r), 70 * 4), 0) << rows << " rows, row " << r;
        }
    }
    // The same activations given as contiguous Q8_K blocks: no conversion, the same bytes.
    ovra_tensor* xq = a.tensor(OVRA_TYPE_Q8_K, {1024, 33});
    for (int64_t r = 0; r < 33; ++r) {
        ovra_get_type_traits_cpu(OVRA_TYPE_Q8_K)->from_float(reinterpret_cast<const float*>(elem_ptr(x, 0, r)),
                                                             elem_ptr(xq, 0, r), 1024);
    }
    ovra_tensor* dq = mul_mat(a, w, xq);
    ASSERT_EQ(run_graph_threads(a.graph(dq), 5), OVRA_EXIT_SUCCESS);
    EXPECT_EQ(bytes_of(dq), expect);
}

TEST_F(CpuMmKernels, TiledProductOfPermutedActivations) {
    std::mt19937 rng(23);
    arena a;
    ovra_tensor* w = a.tensor(OVRA_TYPE_Q6_K, {512, 24, 3});
    fill_blocks(w, rng);
    ovra_tensor* base = a.tensor(OVRA_TYPE_F32, {512, 3, 10});
    fill_uniform(base, rng);
    ovra_tensor* x = ovra_permute(a.ctx, base, 0, 2, 1, 3);  // [512, 10, 3], not contiguous
    ASSERT_FALSE(ovra_is_contiguous(x));
    ovra_tensor* d = mul_mat(a, w, x);
    ovra_cgraph* g = a.graph(d);
    const std::vector<float> ref = reference_run(g, d);
    ASSERT_EQ(run_graph_threads(g, 6), OVRA_EXIT_SUCCESS);
    expect_close(floats_of(d), ref, 2e-5 * max_abs(ref) + 1e-6, "permuted");
}

TEST_F(CpuMmKernels, TiledExpertProducts) {
    std::mt19937 rng(24);
    const int64_t k = 512, m = 100, n_as = 5, n_ids = 4, n_tokens = 40;
    for (ovra_type type : {OVRA_TYPE_Q4_K, OVRA_TYPE_IQ2_XS, OVRA_TYPE_Q3_K}) {
        arena a;
        ovra_tensor* w = a.tensor(type, {k, m, n_as});
        ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {k, n_ids, n_tokens});
        ovra_tensor* ids = a.tensor(OVRA_TYPE_I32, {n_ids, n_tokens});
        fill_blocks(w, rng);
        fill_uniform(x, rng);
        // Expert 0: every token's slot 0 (40 rows, large path); expert 1: 16 rows (small path);
        // expert 2: 7 rows (left to the dot path); expert 3: unused; expert 4: the rest; some slots empty.
        std::vector<int32_t> chosen(n_ids * n_tokens);
        int n2 = 0;
        for (int64_t t = 0; t < n_tokens; ++t) {
            chosen[t * n_ids + 0] = 0;
            chosen[t * n_ids + 1] = t < 16 ? 1 : 4;
            chosen[t * n_ids + 2] = (t % 5 == 0 && n2 < 7) ? (++n2, 2) : 4;
            chosen[t * n_ids + 3] = t % 3 == 0 ? -1 : 4;
        }
        memcpy(ids->data, chosen.data(), chosen.size() * 4);
        ovra_tensor* d = a.node(OVRA_OP_MUL_MAT_ID, OVRA_TYPE_F32, {m, n_ids, n_tokens}, {w, x, ids});
        ovra_cgraph* g = a.graph(d);
        fill_value(d, 55.0f);
        const std::vector<float> ref = reference_run(g, d);
        std::vector<uint8_t> first;
        for (int n_threads : {1, 4, 7}) {
            fill_value(d, 55.0f);
            ASSERT_EQ(run_graph_threads(g, n_threads), OVRA_EXIT_SUCCESS);
            const std::vector<float> got = floats_of(d);
            expect_close(got, ref, 2e-5 * max_abs(ref) + 1e-6, ovra_type_name(type));
            for (int64_t t = 0; t < n_tokens; t += 3) ASSERT_EQ(get_f32(d, 5, 3, t), 0.0f);
            if (first.empty()) first = bytes_of(d);
            else ASSERT_EQ(bytes_of(d), first) << n_threads << " threads";
        }
    }
}

// ---- tiled product: eligibility ----

TEST_F(CpuMmKernels, TiledEligibility) {
    arena a;
    ovra_tensor* wk = a.tensor(OVRA_TYPE_Q4_K, {256, 16});
    ovra_tensor* x32 = a.tensor(OVRA_TYPE_F32, {256, 8});
    EXPECT_TRUE(ovra_cpu_tiled_supported(wk, x32));
    for (ovra_type t : {OVRA_TYPE_Q4_0, OVRA_TYPE_Q8_0, OVRA_TYPE_IQ4_NL, OVRA_TYPE_Q8_K, OVRA_TYPE_F32}) {
        EXPECT_FALSE(ovra_cpu_tiled_supported(a.tensor(t, {256, 16}), x32)) << ovra_type_name(t);
    }
    for (ovra_type t : {OVRA_TYPE_F16, OVRA_TYPE_BF16}) EXPECT_FALSE(ovra_cpu_tiled_supported(wk, a.tensor(t, {256, 8})));
    ovra_tensor* xq = a.tensor(OVRA_TYPE_Q8_K, {256, 8, 2});
    EXPECT_TRUE(ovra_cpu_tiled_supported(wk, xq));
    EXPECT_FALSE(ovra_cpu_tiled_supported(wk, ovra_permute(a.ctx, xq, 0, 2, 1, 3)));
    int owner = 0;
    wk->extra = &owner;  // prepared by some buffer type for itself
    EXPECT_FALSE(ovra_cpu_tiled_supported(wk, x32));
    wk->extra = nullptr;

    EXPECT_FALSE(ovra_cpu_tiled_mm_batch_ok(7));
    EXPECT_TRUE(ovra_cpu_tiled_mm_batch_ok(8));

    // Refusals write nothing; use_ref refuses but the plan still reserves the scratch.
    ovra_tensor* d7 = mul_mat(a, wk, a.tensor(OVRA_TYPE_F32, {256, 7}));
    ovra_tensor* d8 = mul_mat(a, wk, x32);
    fill_value(d7, 3.0f);
    fill_value(d8, 3.0f);
    one_thread one(1 << 20);
    EXPECT_FALSE(ovra_cpu_tiled_mul_mat(&one.params, d7));
    EXPECT_EQ(get_f32(d7, 0, 0), 3.0f);
    EXPECT_EQ(ovra_cpu_tiled_work_size(6, d8), 6u * 524288u + 64u);
    EXPECT_EQ(ovra_cpu_tiled_work_size(6, mul_mat(a, a.tensor(OVRA_TYPE_Q4_0, {256, 16}), x32)), 0u);
    one.params.use_ref = true;
    EXPECT_FALSE(ovra_cpu_tiled_mul_mat(&one.params, d8));
    one.params.use_ref = false;
    EXPECT_TRUE(ovra_cpu_tiled_mul_mat(&one.params, d8));
    EXPECT_NE(get_f32(d8, 0, 0), 3.0f);
}

}  // namespace
