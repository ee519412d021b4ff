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

#include <algorithm>
#include <functional>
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
    expect_one_thread_bytes_up_to_eight(a.graph(d), d, "Q4_K 70x33");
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
    EXPECT_EQ(bytes_of(dq), bytes_of(d));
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

// 300 routed rows run as batches of 256 and 44; with ne11 = 1 every slot of a
// position reads the position's one activation row.
TEST_F(CpuMmKernels, TiledExpertBatchesAndSharedRows) {
    std::mt19937 rng(25);
    const int64_t k = 256, m = 70, n_as = 3, n_ids = 2, n_tokens = 300;
    arena a;
    ovra_tensor* w = a.tensor(OVRA_TYPE_IQ4_XS, {k, m, n_as});
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {k, 1, n_tokens});
    ovra_tensor* ids = a.tensor(OVRA_TYPE_I32, {n_ids, n_tokens});
    fill_blocks(w, rng);
    fill_uniform(x, rng);
    std::vector<int32_t> chosen(n_ids * n_tokens);
    for (int64_t t = 0; t < n_tokens; ++t) {
        chosen[t * n_ids] = 0;
        chosen[t * n_ids + 1] = t < 20 ? 2 : -1;
    }
    memcpy(ids->data, chosen.data(), chosen.size() * 4);
    ovra_tensor* d = a.node(OVRA_OP_MUL_MAT_ID, OVRA_TYPE_F32, {m, n_ids, n_tokens}, {w, x, ids});
    ovra_cgraph* g = a.graph(d);
    const std::vector<float> ref = reference_run(g, d);
    std::vector<uint8_t> first;
    for (int n_threads : {1, 5}) {
        fill_value(d, 55.0f);
        ASSERT_EQ(run_graph_threads(g, n_threads), OVRA_EXIT_SUCCESS);
        expect_close(floats_of(d), ref, 2e-5 * max_abs(ref) + 1e-6, "batches");
        if (first.empty()) first = bytes_of(d);
        else ASSERT_EQ(bytes_of(d), first);
    }
    // Empty slots are zeroed.
    for (int64_t i = 0; i < m; ++i) ASSERT_EQ(get_f32(d, i, 1, 250), 0.0f);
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


// ---- fast GEMM ----

float widen(ovra_type t, const char* p) {
    uint16_t h;
    switch (t) {
        case OVRA_TYPE_F16: memcpy(&h, p, 2); return ovra_fp16_to_fp32(h);
        case OVRA_TYPE_BF16: memcpy(&h, p, 2); return bf16_to_f32(h);
        default: {
            float f;
            memcpy(&f, p, 4);
            return f;
        }
    }
}

// ((x0 + x4) + (x2 + x6)) + ((x1 + x5) + (x3 + x7))
float reduce8(const float* x) {
    const float s0 = x[0] + x[4], s1 = x[1] + x[5], s2 = x[2] + x[6], s3 = x[3] + x[7];
    return (s0 + s2) + (s1 + s3);
}

// Lane p holds the fused chain over elements p, p + 8, ...
float float_model(ovra_type ta, const char* a, ovra_type tb, const char* b, int64_t k) {
    float lane[8] = {};
    const size_t sa = ovra_type_size(ta), sb = ovra_type_size(tb);
    for (int64_t l = 0; l < k; ++l) lane[l % 8] = std::fma(widen(ta, a + l * sa), widen(tb, b + l * sb), lane[l % 8]);
    return reduce8(lane);
}

// Signed 8-bit element e of a 32-element weight block.
int weight_q(ovra_type t, const uint8_t* blk, int e) {
    switch (t) {
        case OVRA_TYPE_Q8_0: return (int8_t)blk[2 + e];
        case OVRA_TYPE_Q4_0: return (e < 16 ? blk[2 + e] & 15 : blk[2 + e - 16] >> 4) - 8;
        case OVRA_TYPE_IQ4_NL: return kvalues_iq4nl[e < 16 ? blk[2 + e] & 15 : blk[2 + e - 16] >> 4];
        case OVRA_TYPE_Q5_0: {
            uint32_t qh;
            memcpy(&qh, blk + 2, 4);
            const int nib = e < 16 ? blk[6 + e] & 15 : blk[6 + e - 16] >> 4;
            return nib + 16 * (int)((qh >> e) & 1) - 16;
        }
        default: ADD_FAILURE(); return 0;
    }
}

float q0_model(ovra_type ta, const uint8_t* a, const block_q8_0* b, int64_t k) {
    float lane[8] = {};
    const size_t ts = ovra_type_size(ta);
    for (int64_t l = 0; l < k; ++l) {
        const uint8_t* blk = a + l * ts;
        uint16_t dh;
        memcpy(&dh, blk, 2);
        const float d = ovra_fp16_to_fp32(dh) * ovra_fp16_to_fp32(b[l].d);
        for (int t = 0; t < 8; ++t) {
            int s = 0;
            for (int e = 4 * t; e < 4 * t + 4; ++e) s += weight_q(ta, blk, e) * b[l].qs[e];
            lane[t] = std::fma(d, (float)s, lane[t]);
        }
    }
    return reduce8(lane);
}

TEST_F(CpuMmKernels, SgemmEntryRefusesWithoutWriting) {
    one_thread one(0);
    std::vector<float> A(64 * 40, 0.5f), B(64 * 40, 0.25f), C(64 * 64, 7.0f);
    auto call = [&](int64_t m, int64_t n, int at, int bt, int ct) {
        return ovra_cpu_sgemm(&one.params, m, n, 8, A.data(), 8, B.data(), 8, C.data(), 64, at, bt, ct);
    };
    struct refusal {
        int64_t m, n;
        int at, bt, ct;
    };
    const refusal refusals[] = {
        {16, 1, OVRA_TYPE_F32, OVRA_TYPE_F32, OVRA_TYPE_F32},   {16, 1, OVRA_TYPE_Q4_0, OVRA_TYPE_Q8_0, OVRA_TYPE_F32},
        {16, 4, OVRA_TYPE_F32, OVRA_TYPE_F32, OVRA_TYPE_F16},   {16, 4, OVRA_TYPE_F16, OVRA_TYPE_BF16, OVRA_TYPE_F32},
        {16, 4, OVRA_TYPE_BF16, OVRA_TYPE_F32, OVRA_TYPE_F32},  {16, 4, OVRA_TYPE_F32, OVRA_TYPE_F16, OVRA_TYPE_F32},
        {16, 4, OVRA_TYPE_Q5_0, OVRA_TYPE_F32, OVRA_TYPE_F32},  {16, 4, OVRA_TYPE_IQ4_NL, OVRA_TYPE_F32, OVRA_TYPE_F32},
        {16, 4, OVRA_TYPE_Q4_K, OVRA_TYPE_Q8_K, OVRA_TYPE_F32},
        {16, 4, 31, OVRA_TYPE_F32, OVRA_TYPE_F32},              {16, 4, -1, OVRA_TYPE_F32, OVRA_TYPE_F32},
        {6, 4, OVRA_TYPE_F32, OVRA_TYPE_F32, OVRA_TYPE_F32},
    };
    for (const refusal& r : refusals) {
        EXPECT_FALSE(call(r.m, r.n, r.at, r.bt, r.ct)) << r.m << " " << r.n << " " << r.at << " " << r.bt << " " << r.ct;
    }
    EXPECT_TRUE(std::all_of(C.begin(), C.end(), [](float v) { return v == 7.0f; }));
    EXPECT_TRUE(call(0, 4, OVRA_TYPE_F32, OVRA_TYPE_F32, OVRA_TYPE_F32));
    EXPECT_TRUE(std::all_of(C.begin(), C.end(), [](float v) { return v == 7.0f; }));
    EXPECT_TRUE(call(8, 2, OVRA_TYPE_Q8_0, OVRA_TYPE_Q8_0, OVRA_TYPE_F32));
    // Chosen for speed: Q8_0 and Q4_0 weights take float activations as they are (widened to
    // float, never quantised), where the other 32-element types refuse them.
    std::vector<block_q8_0> q8(16);
    std::vector<block_q4_0> q4(16);
    std::vector<float> b(64, 0.25f);
    EXPECT_TRUE(ovra_cpu_sgemm(&one.params, 16, 2, 1, q8.data(), 1, b.data(), 32, C.data(), 16, OVRA_TYPE_Q8_0,
                               OVRA_TYPE_F32, OVRA_TYPE_F32));
    EXPECT_TRUE(ovra_cpu_sgemm(&one.params, 16, 2, 1, q4.data(), 1, b.data(), 32, C.data(), 16, OVRA_TYPE_Q4_0,
                               OVRA_TYPE_F32, OVRA_TYPE_F32));
}

// The quantised engine against the block model, bit for bit, for every weight
// type on shapes whose cascades run every tile form (four-row 4x2 and 4x1,
// four-column 2x4 and 1x4, and the generic ones), with a zero-scale block and
// with the threads' shares run one after another; k = 0 writes +0.
TEST_F(CpuMmKernels, SgemmQuantisedTileFormsGiveTheModelsBytes) {
    struct shape {
        int64_t m, n;
    };
    const shape shapes[] = {{10, 7}, {5, 5}, {3, 9}, {8, 8}, {4, 2}, {1, 4}};
    std::mt19937 rng(44);
    one_thread one(0);
    for (ovra_type type : {OVRA_TYPE_Q4_0, OVRA_TYPE_Q5_0, OVRA_TYPE_Q8_0, OVRA_TYPE_IQ4_NL}) {
        for (const shape& s : shapes) {
            const int64_t kb = 3, ldc = s.m + 1;
            const size_t ts = ovra_type_size(type);
            std::vector<uint8_t> W;
            for (int64_t i = 0; i < s.m; ++i) {
                const std::vector<uint8_t> row = quants_test::random_blocks(type, 32 * (int)kb, rng);
                W.insert(W.end(), row.begin(), row.end());
            }
            memset(W.data() + ts, 0, 2);  // row 0, block 1: scale +0
            std::vector<block_q8_0> B((size_t)(s.n * kb));
            std::vector<float> xf(32 * kb);
            for (int64_t j = 0; j < s.n; ++j) {
                for (float& v : xf) v = std::uniform_real_distribution<float>(-2.0f, 2.0f)(rng);
                ovra_get_type_traits_cpu(OVRA_TYPE_Q8_0)->from_float(xf.data(), &B[(size_t)(j * kb)], 32 * kb);
            }
            for (int nth : {1, 3}) {
                std::vector<float> C((size_t)(ldc * s.n), -3.0f);
                for (int ith = 0; ith < nth; ++ith) {
                    ovra_compute_params p = one.params;
                    p.ith = ith;
                    p.nth = nth;
                    ASSERT_TRUE(ovra_cpu_sgemm(&p, s.m, s.n, kb, W.data(), kb, B.data(), kb, C.data(), ldc, type,
                                               OVRA_TYPE_Q8_0, OVRA_TYPE_F32));
                }
                for (int64_t j = 0; j < s.n; ++j) {
                    for (int64_t i = 0; i < s.m; ++i) {
                        const float expect = q0_model(type, W.data() + i * kb * ts, &B[(size_t)(j * kb)], kb);
                        ASSERT_EQ(memcmp(&C[(size_t)(j * ldc + i)], &expect, 4), 0)
                            << ovra_type_name(type) << " " << s.m << "x" << s.n << " at " << i << "," << j << ", "
                            << nth << " threads";
                    }
                    ASSERT_EQ(C[(size_t)(j * ldc + s.m)], -3.0f);
                }
            }
            std::vector<float> C((size_t)(ldc * s.n), -3.0f);
            ASSERT_TRUE(ovra_cpu_sgemm(&one.params, s.m, s.n, 0, W.data(), kb, B.data(), kb, C.data(), ldc, type,
                                       OVRA_TYPE_Q8_0, OVRA_TYPE_F32));
            const float zero = 0.0f;
            for (int64_t j = 0; j < s.n; ++j)
                for (int64_t i = 0; i < s.m; ++i) ASSERT_EQ(memcmp(&C[(size_t)(j * ldc + i)], &zero, 4), 0) << "k = 0";
        }
    }
}

// The switch the form tests turn: off holds every kernel to its 8-column and
// AVX2 form on any processor, and detect gives the processor's choice back,
// which the emulation build makes the wide forms everywhere. Where neither the
// processor nor this build runs them, the test says so by skipping: the
// emulated pass runs them.
TEST(CpuWideForms, TheSwitchHoldsTheNarrowFormsAndGivesTheChoiceBack) {
    const bool wide = ovra_cpu_has_avx512(), vnni = ovra_cpu_has_vnni();
    ovra_cpu_force_wide(ovra_cpu_wide::off);
    EXPECT_FALSE(ovra_cpu_has_avx512());
    EXPECT_FALSE(ovra_cpu_has_vnni());
    EXPECT_EQ(wide_forms(), std::vector<bool>{false});
    ovra_cpu_force_wide(ovra_cpu_wide::detect);
    EXPECT_EQ(ovra_cpu_has_avx512(), wide);
    EXPECT_EQ(ovra_cpu_has_vnni(), vnni);
    if (ovra_cpu_wide_emulated()) {
        EXPECT_TRUE(wide && vnni) << "the emulation build takes the wide forms";
    }
    if (!wide || !vnni) GTEST_SKIP() << "no AVX-512 VNNI here and the wide kernels are not emulated in this build";
}

// Float pairs against the scalar model, bit for bit, in every form of the
// tiles: k tails, passes over k, strided rows with NaN padding, and C rows
// wider than m whose tails keep their contents.
TEST_F(CpuMmKernels, SgemmFloatTilesFollowTheFixedOrder) {
    struct shape {
        int64_t m, n, k;
    };
    const shape shapes[] = {{12, 5, 7}, {24, 2, 16}, {16, 4, 8}, {100, 100, 33}, {4, 3, 0}, {8, 7, 1}, {20, 3, 15}, {16, 80, 2100}};
    const ovra_type pairs[][2] = {{OVRA_TYPE_F32, OVRA_TYPE_F32},
                                  {OVRA_TYPE_F16, OVRA_TYPE_F16},
                                  {OVRA_TYPE_F16, OVRA_TYPE_F32},
                                  {OVRA_TYPE_BF16, OVRA_TYPE_BF16}};
    std::mt19937 rng(41);
    one_thread one(0);
    for (const auto& pr : pairs) {
        for (const shape& s : shapes) {
            const int64_t lda = s.k + 3, ldb = s.k + 5, ldc = s.m + 2;
            arena a(16u << 20);
            ovra_tensor* A = a.tensor(pr[0], {lda, s.m});
            ovra_tensor* B = a.tensor(pr[1], {ldb, s.n});
            fill_uniform(A, rng);
            fill_uniform(B, rng);
            for (int64_t r = 0; r < s.m; ++r)
                for (int64_t l = s.k; l < lda; ++l) set_f32(A, NAN, l, r);
            for (int64_t r = 0; r < s.n; ++r)
                for (int64_t l = s.k; l < ldb; ++l) set_f32(B, INFINITY, l, r);
            // the AVX2 tiles, and the 512-bit ones where this CPU has them
            for (const bool wide : wide_forms()) {
                std::vector<float> C(ldc * s.n, -3.0f);
                ASSERT_TRUE(ovra_cpu_sgemm_isa(wide, &one.params, s.m, s.n, s.k, A->data, lda, B->data, ldb, C.data(),
                                               ldc, pr[0], pr[1], OVRA_TYPE_F32));
                for (int64_t j = 0; j < s.n; ++j) {
                    for (int64_t i = 0; i < s.m; ++i) {
                        const float expect = float_model(pr[0], elem_ptr(A, 0, i), pr[1], elem_ptr(B, 0, j), s.k);
                        ASSERT_EQ(memcmp(&C[j * ldc + i], &expect, 4), 0)
                            << ovra_type_name(pr[0]) << " x " << ovra_type_name(pr[1]) << " " << s.m << "x" << s.n
                            << "x" << s.k << " at " << i << "," << j << (wide ? ", 512-bit" : ", AVX2");
                    }
                    for (int64_t i = s.m; i < ldc; ++i) ASSERT_EQ(C[j * ldc + i], -3.0f);
                }
            }
        }
    }
}

// Values d * q of a row of 32-element blocks (Q8_0 or Q4_0).
std::vector<float> block_row_values(ovra_type type, const char* row, int64_t n_blocks) {
    std::vector<float> v((size_t)n_blocks * 32);
    const size_t ts = ovra_type_size(type);
    for (int64_t b = 0; b < n_blocks; ++b) {
        const uint8_t* blk = reinterpret_cast<const uint8_t*>(row) + b * ts;
        uint16_t dh;
        memcpy(&dh, blk, 2);
        for (int e = 0; e < 32; ++e) v[b * 32 + e] = ovra_fp16_to_fp32(dh) * (float)weight_q(type, blk, e);
    }
    return v;
}

// Q8_0 and Q4_0 weights against float activations run on the float tiles:
// the chain of the float model over the blocks' values, bit for bit, with
// passes over k (34 blocks), padded rows and every row-group size. 6 rows
// are refused.
TEST_F(CpuMmKernels, SgemmExpandsQ8_0AndQ4_0WeightsToFloat) {
    struct shape {
        int64_t m, n, kb;
    };
    const shape shapes[] = {{20, 7, 34}, {16, 2, 3}, {64, 5, 1}, {8, 40, 17}, {40, 13, 34}};
    std::mt19937 rng(43);
    one_thread one(0);
    for (ovra_type type : {OVRA_TYPE_Q8_0, OVRA_TYPE_Q4_0}) {
        for (const shape& s : shapes) {
            SCOPED_TRACE(std::string(ovra_type_name(type)) + " " + std::to_string(s.m) + "x" + std::to_string(s.n) +
                         "x" + std::to_string(s.kb));
            const int64_t ldq = s.kb + 1, ldb = 32 * s.kb + 3, ldc = s.m + 2;
            arena a(16u << 20);
            ovra_tensor* W = a.tensor(type, {32 * ldq, s.m});
            ovra_tensor* B = a.tensor(OVRA_TYPE_F32, {ldb, s.n});
            fill_blocks(W, rng);
            fill_uniform(B, rng);
            for (int64_t r = 0; r < s.n; ++r)
                for (int64_t l = 32 * s.kb; l < ldb; ++l) set_f32(B, NAN, l, r);
            auto expect_model = [&](const std::vector<float>& C, const char* what) {
                for (int64_t i = 0; i < s.m; ++i) {
                    const std::vector<float> w = block_row_values(type, elem_ptr(W, 0, i), s.kb);
                    for (int64_t j = 0; j < s.n; ++j) {
                        const float expect = float_model(OVRA_TYPE_F32, reinterpret_cast<const char*>(w.data()),
                                                         OVRA_TYPE_F32, elem_ptr(B, 0, j), 32 * s.kb);
                        ASSERT_EQ(memcmp(&C[j * ldc + i], &expect, 4), 0) << what << " at " << i << "," << j;
                    }
                }
                for (int64_t j = 0; j < s.n; ++j)
                    for (int64_t i = s.m; i < ldc; ++i) ASSERT_EQ(C[j * ldc + i], -3.0f) << what;
            };
            for (const bool wide : wide_forms()) {
                std::vector<float> C(ldc * s.n, -3.0f);
                ASSERT_TRUE(ovra_cpu_sgemm_isa(wide, &one.params, s.m, s.n, s.kb, W->data, ldq, B->data, ldb,
                                               C.data(), ldc, type, OVRA_TYPE_F32, OVRA_TYPE_F32));
                expect_model(C, wide ? "rows, 512-bit" : "rows, AVX2");
            }
        }
    }
    std::vector<block_q8_0> w6(6);
    std::vector<block_q4_0> w12(12);
    std::vector<float> b(64), c(24, 5.0f);
    EXPECT_FALSE(ovra_cpu_sgemm(&one.params, 6, 2, 1, w6.data(), 1, b.data(), 32, c.data(), 6, OVRA_TYPE_Q8_0,
                                OVRA_TYPE_F32, OVRA_TYPE_F32));
    EXPECT_FALSE(ovra_cpu_sgemm(&one.params, 6, 2, 1, w12.data(), 1, b.data(), 32, c.data(), 6, OVRA_TYPE_Q4_0,
                                OVRA_TYPE_F32, OVRA_TYPE_F32));
    EXPECT_TRUE(std::all_of(c.begin(), c.end(), [](float v) { return v == 5.0f; }));
}

// The epilogues from the product's tiles: each column's gated unit silu(gate)
// * up the bytes of the product (the same ISA form) and then the unit's vector
// function over its halves, and x * silu(product) those of the SiLU's vector
// function over the column and the product with x; k tails, passes over k,
// block weights, groups of 16 and 8 rows, padded rows of A and B and output
// columns wider than their rows, whose tails keep their contents. Rows not a
// multiple of 16 (of 8 for the SiLU), one column or BF16 weights are refused
// without writing.
TEST_F(CpuMmKernels, SgemmEpiloguesGiveTheProductThenTheirNodesBytes) {
    struct shape {
        ovra_type type;
        int64_t m, n, k;  // k in blocks for Q8_0 and Q4_0
    };
    const shape shapes[] = {{OVRA_TYPE_F32, 16, 2, 7},   {OVRA_TYPE_F32, 48, 13, 600}, {OVRA_TYPE_F16, 32, 230, 100},
                            {OVRA_TYPE_F16, 64, 7, 1030}, {OVRA_TYPE_Q8_0, 32, 9, 17},  {OVRA_TYPE_Q4_0, 16, 5, 3},
                            {OVRA_TYPE_F16, 40, 11, 100}};  // groups of 8 rows: the SiLU's alone
    std::mt19937 rng(47);
    one_thread one(0);
    for (const shape& s : shapes) {
        const bool blocks = ovra_is_quantized(s.type);
        const int64_t kv = blocks ? 32 * s.k : s.k;  // values a row
        const int64_t lda = s.k + 1, ldb = kv + 3, ld_out = s.m / 2 + 5, ld_x = s.m + 3;
        SCOPED_TRACE(std::string(ovra_type_name(s.type)) + " " + std::to_string(s.m) + "x" + std::to_string(s.n) +
                     "x" + std::to_string(kv));
        arena a(32u << 20);
        ovra_tensor* A = a.tensor(s.type, {blocks ? 32 * lda : lda, s.m});
        ovra_tensor* B = a.tensor(OVRA_TYPE_F32, {ldb, s.n});
        if (blocks) fill_blocks(A, rng);
        else fill_uniform(A, rng, -0.5f, 0.5f);
        fill_uniform(B, rng);
        for (int64_t r = 0; r < s.n; ++r)
            for (int64_t l = kv; l < ldb; ++l) set_f32(B, NAN, l, r);
        std::vector<float> x(ld_x * s.n);
        std::uniform_real_distribution<float> u(-2.0f, 2.0f);
        for (float& v : x) v = u(rng);
        for (const bool wide : wide_forms()) {
            const char* form = wide ? "512-bit" : "AVX2";
            std::vector<float> C(s.m * s.n);
            ASSERT_TRUE(ovra_cpu_sgemm_isa(wide, &one.params, s.m, s.n, s.k, A->data, lda, B->data, ldb, C.data(), s.m,
                                           s.type, OVRA_TYPE_F32, OVRA_TYPE_F32));
            if (s.m % 16 == 0) {
                std::vector<float> want(ld_out * s.n, -3.0f), got(ld_out * s.n, -3.0f);
                for (int64_t j = 0; j < s.n; ++j) {
                    ovra_vec_swiglu_f32((int)(s.m / 2), &want[j * ld_out], &C[j * s.m], &C[j * s.m + s.m / 2]);
                }
                ASSERT_TRUE(ovra_cpu_sgemm_swiglu(wide, &one.params, s.m, s.n, s.k, A->data, lda,
                                                  static_cast<const float*>(B->data), ldb, got.data(), ld_out, s.type));
                ASSERT_EQ(memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << "unit, " << form;
            }
            std::vector<float> want(ld_x * s.n, -3.0f), got(ld_x * s.n, -3.0f), act(s.m);
            for (int64_t j = 0; j < s.n; ++j) {
                ovra_vec_silu_f32((int)s.m, act.data(), &C[j * s.m]);
                for (int64_t i = 0; i < s.m; ++i) want[j * ld_x + i] = x[j * ld_x + i] * act[i];
            }
            ovra_cpu_sgemm_epilogue e;
            e.kind = ovra_cpu_sgemm_epilogue::silu_mul;
            e.out = got.data();
            e.out_ld = ld_x;
            e.x = x.data();
            e.x_ld = ld_x;
            ASSERT_TRUE(ovra_cpu_sgemm_fused(wide, &one.params, s.m, s.n, s.k, A->data, lda,
                                             static_cast<const float*>(B->data), ldb, s.type, &e));
            ASSERT_EQ(memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << "silu, " << form;
        }
    }
    std::vector<float> w(32 * 24), b(64), out(64, 5.0f);
    EXPECT_FALSE(ovra_cpu_sgemm_swiglu(false, &one.params, 24, 2, 32, w.data(), 32, b.data(), 32, out.data(), 12,
                                       OVRA_TYPE_F32));
    EXPECT_FALSE(ovra_cpu_sgemm_swiglu(false, &one.params, 16, 1, 32, w.data(), 32, b.data(), 32, out.data(), 8,
                                       OVRA_TYPE_F32));
    EXPECT_FALSE(ovra_cpu_sgemm_swiglu(false, &one.params, 16, 2, 32, w.data(), 32, b.data(), 32, out.data(), 8,
                                       OVRA_TYPE_BF16));
    ovra_cpu_sgemm_epilogue e;
    e.kind = ovra_cpu_sgemm_epilogue::silu_mul;
    e.out = out.data();
    e.out_ld = 12;
    e.x = b.data();
    e.x_ld = 12;
    EXPECT_FALSE(ovra_cpu_sgemm_fused(false, &one.params, 12, 2, 32, w.data(), 32, b.data(), 32, OVRA_TYPE_F32, &e));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 5.0f; }));
}

// Through the matrix-product node: n >= 2 takes the fast GEMM (the fixed
// order shows it), whatever the thread count; the quantised weights reach it
// once the activations are converted to Q8_0, except Q8_0 and Q4_0 weights
// with whole groups of four rows, which run on the float tiles. Every job
// (row group and column block) is computed once whatever thread takes it,
// also where a thread widens a row group once for a run of column blocks.
TEST_F(CpuMmKernels, SgemmThroughTheProductNode) {
    std::mt19937 rng(42);
    struct qcase {
        ovra_type type;
        int64_t m, n;
        int64_t k = 96;
    };
    const qcase cases[] = {{OVRA_TYPE_F32, 48, 7},   {OVRA_TYPE_F16, 20, 5},  {OVRA_TYPE_BF16, 16, 2},
                           {OVRA_TYPE_Q4_0, 10, 7},  {OVRA_TYPE_Q5_0, 5, 5},  {OVRA_TYPE_Q8_0, 3, 9},
                           {OVRA_TYPE_Q8_0, 16, 9},  {OVRA_TYPE_Q4_0, 24, 9},  {OVRA_TYPE_IQ4_NL, 37, 2},
                           // 13 and 26 row groups: jobs visit them in strides with a ragged last residue.
                           {OVRA_TYPE_F16, 208, 5},  {OVRA_TYPE_F32, 104, 4},
                           // Several column blocks: the threads' segments of jobs end inside them, and
                           // at 2 to 4 threads they go in runs (the last one short) whose row groups
                           // are widened once: k with a tail of four, over two passes, in blocks;
                           // groups of 8 rows; one row group for 9 threads; 16-bit activations.
                           {OVRA_TYPE_F16, 112, 230},
                           {OVRA_TYPE_F16, 112, 230, 100},
                           {OVRA_TYPE_F16, 40, 230, 600},
                           {OVRA_TYPE_Q8_0, 48, 230, 640},
                           {OVRA_TYPE_Q4_0, 64, 230, 224},
                           {OVRA_TYPE_F16, 8, 450, 100},
                           {OVRA_TYPE_BF16, 112, 230, 600}};
    for (const qcase& c : cases) {
        const int64_t k = c.k;
        arena a;
        ovra_tensor* w = a.tensor(c.type, {k, c.m, 2});
        ovra_tensor* x = a.tensor(c.type == OVRA_TYPE_BF16 ? OVRA_TYPE_BF16 : OVRA_TYPE_F32, {k, c.n, 2, 2});
        if (ovra_is_quantized(c.type)) fill_blocks(w, rng);
        else fill_uniform(w, rng);
        fill_uniform(x, rng);
        ovra_tensor* d = mul_mat(a, w, x);
        ovra_cgraph* g = a.graph(d);
        std::vector<uint8_t> first;
        for (int n_threads : {1, 2, 3, 4, 8, 9}) {
            fill_value(d, 0.0f);
            ASSERT_EQ(run_graph_threads(g, n_threads), OVRA_EXIT_SUCCESS);
            if (first.empty()) first = bytes_of(d);
            else ASSERT_EQ(bytes_of(d), first) << ovra_type_name(c.type) << " " << n_threads << " threads";
        }
        std::vector<block_q8_0> xq(k / 32);
        for (int64_t i3 = 0; i3 < 2; ++i3) {
            for (int64_t i2 = 0; i2 < 2; ++i2) {
                for (int64_t j = 0; j < c.n; ++j) {
                    if (ovra_is_quantized(c.type)) {
                        ovra_get_type_traits_cpu(OVRA_TYPE_Q8_0)->from_float(
                            reinterpret_cast<const float*>(elem_ptr(x, 0, j, i2, i3)), xq.data(), k);
                    }
                    for (int64_t i = 0; i < c.m; ++i) {
                        const char* wrow = elem_ptr(w, 0, i, i2);
                        float expect;
                        if ((c.type == OVRA_TYPE_Q8_0 || c.type == OVRA_TYPE_Q4_0) && c.m % 4 == 0) {
                            const std::vector<float> v = block_row_values(c.type, wrow, k / 32);
                            expect = float_model(OVRA_TYPE_F32, reinterpret_cast<const char*>(v.data()), x->type,
                                                 elem_ptr(x, 0, j, i2, i3), k);
                        } else if (ovra_is_quantized(c.type)) {
                            expect = q0_model(c.type, reinterpret_cast<const uint8_t*>(wrow), xq.data(), k / 32);
                        } else {
                            expect = float_model(c.type, wrow, x->type, elem_ptr(x, 0, j, i2, i3), k);
                        }
                        const float got = get_f32(d, i, j, i2, i3);
                        ASSERT_EQ(memcmp(&got, &expect, 4), 0) << ovra_type_name(c.type) << " at " << i << "," << j;
                    }
                }
            }
        }
    }
}


// ---- many-column row kernels ----

// One weight row of n elements: random halves for F16, random blocks else.
std::vector<uint8_t> random_weight_row(ovra_type type, int n, std::mt19937& rng) {
    if (type != OVRA_TYPE_F16) return quants_test::random_blocks(type, n, rng);
    std::vector<uint8_t> w;
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < n; ++i) {
        const uint16_t h = ovra_fp32_to_fp16(u(rng));
        w.push_back((uint8_t)(h & 0xFF));
        w.push_back((uint8_t)(h >> 8));
    }
    return w;
}

// One activation row of n elements in the kernels' partner type: random floats for F32, random blocks else.
std::vector<uint8_t> random_activation_row(ovra_type type, int n, std::mt19937& rng) {
    if (type != OVRA_TYPE_F32) return quants_test::random_blocks(type, n, rng);
    std::vector<uint8_t> y(sizeof(float) * (size_t)n);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < n; ++i) reinterpret_cast<float*>(y.data())[i] = u(rng);
    return y;
}

// The Q4_0 and Q8_0 dot products against a scalar model of their order: per
// block the eight exact lane sums of four byte products, one float scale
// dx * dy, one fused multiply-add a lane onto a single accumulator in block
// order, then ((l0+l4)+(l2+l6)) + ((l1+l5)+(l3+l7)). Scales over a wide
// range make any other order show in the last bits.
TEST_F(CpuMmKernels, Q4AndQ8DotsAddBlocksInOrderOntoOneSum) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> code(-127, 127), byte(0, 255), expo(-8, 4);
    std::uniform_real_distribution<float> mant(1.0f, 2.0f);
    auto half = [&]() { return ovra_fp32_to_fp16(std::ldexp(mant(rng), expo(rng)) * (byte(rng) & 1 ? -1.0f : 1.0f)); };
    for (const ovra_type type : {OVRA_TYPE_Q4_0, OVRA_TYPE_Q8_0}) {
        for (const int nb : {1, 2, 7, 64, 129}) {
            std::vector<block_q8_0> y(nb);
            std::vector<int8_t> w((size_t)nb * 32);
            std::vector<uint16_t> dx(nb);
            for (int ib = 0; ib < nb; ++ib) {
                y[ib].d = half();
                for (int j = 0; j < 32; ++j) y[ib].qs[j] = (int8_t)code(rng);
                dx[ib] = half();
            }
            std::vector<uint8_t> row;
            if (type == OVRA_TYPE_Q4_0) {
                std::vector<block_q4_0> x(nb);
                for (int ib = 0; ib < nb; ++ib) {
                    x[ib].d = dx[ib];
                    for (int j = 0; j < 16; ++j) {
                        x[ib].qs[j] = (uint8_t)byte(rng);
                        w[ib * 32 + j] = (int8_t)((x[ib].qs[j] & 0x0F) - 8);
                        w[ib * 32 + j + 16] = (int8_t)((x[ib].qs[j] >> 4) - 8);
                    }
                }
                row.assign(reinterpret_cast<uint8_t*>(x.data()), reinterpret_cast<uint8_t*>(x.data() + nb));
            } else {
                std::vector<block_q8_0> x(nb);
                for (int ib = 0; ib < nb; ++ib) {
                    x[ib].d = dx[ib];
                    for (int j = 0; j < 32; ++j) w[ib * 32 + j] = x[ib].qs[j] = (int8_t)(byte(rng) - 128);
                }
                row.assign(reinterpret_cast<uint8_t*>(x.data()), reinterpret_cast<uint8_t*>(x.data() + nb));
            }
            float acc[8] = {};
            for (int ib = 0; ib < nb; ++ib) {
                const float scale = ovra_fp16_to_fp32(dx[ib]) * ovra_fp16_to_fp32(y[ib].d);
                for (int k = 0; k < 8; ++k) {
                    int32_t lane = 0;
                    for (int j = 4 * k; j < 4 * k + 4; ++j) lane += w[ib * 32 + j] * y[ib].qs[j];
                    acc[k] = std::fma((float)lane, scale, acc[k]);
                }
            }
            const float want = ((acc[0] + acc[4]) + (acc[2] + acc[6])) + ((acc[1] + acc[5]) + (acc[3] + acc[7]));
            const int n = nb * 32;
            float got = 0.0f;
            ovra_get_type_traits_cpu(type)->vec_dot(n, &got, 0, row.data(), 0, y.data(), 0, 1);
            EXPECT_EQ(memcmp(&got, &want, 4), 0) << ovra_type_name(type) << " blocks " << nb << ": " << got << " vs "
                                                 << want;
            // the row form, where the type has one
            if (const ovra_vec_dot_rows_t rows = ovra_cpu_vec_dot_rows(type)) {
                float r = 0.0f;
                float* out = &r;
                const void* xs = row.data();
                rows(n, 1, &out, &xs, y.data());
                EXPECT_EQ(memcmp(&r, &want, 4), 0) << ovra_type_name(type) << " blocks " << nb << ", row form";
            }
        }
    }
}

// Each column of the many-column kernel against the one-column kernel alone:
// block counts odd and even, F16 lengths with 8-wide and scalar tails, Q8_0
// codes of -128 on both sides, Q8_0 in every form this CPU runs.
TEST_F(CpuMmKernels, ManyColumnRowKernelsEqualTheOneColumnKernel) {
    std::mt19937 rng(7);
    struct kcase {
        ovra_type type;
        int n;
    };
    const kcase cases[] = {{OVRA_TYPE_F16, 32},   {OVRA_TYPE_F16, 40},   {OVRA_TYPE_F16, 1000 + 13},
                           {OVRA_TYPE_F16, 5},    {OVRA_TYPE_Q8_0, 32},  {OVRA_TYPE_Q8_0, 96},
                           {OVRA_TYPE_Q8_0, 4096}, {OVRA_TYPE_Q4_0, 32}, {OVRA_TYPE_Q4_0, 160},
                           {OVRA_TYPE_Q4_0, 2048}};
    for (const kcase& c : cases) {
        const ovra_type_traits_cpu* traits = ovra_get_type_traits_cpu(c.type);
        const ovra_vec_dot_cols_t cols = ovra_cpu_vec_dot_cols(c.type);
        ASSERT_NE(cols, nullptr) << ovra_type_name(c.type);
        std::vector<uint8_t> w = random_weight_row(c.type, c.n, rng);
        // Activation columns one row size plus a gap apart.
        const size_t row = ovra_row_size(traits->vec_dot_type, c.n);
        const size_t by = row + 64;
        std::vector<uint8_t> y(by * k_dot_cols_max);
        for (int j = 0; j < k_dot_cols_max; ++j) {
            const std::vector<uint8_t> col = random_activation_row(traits->vec_dot_type, c.n, rng);
            memcpy(y.data() + j * by, col.data(), col.size());
        }
        if (c.type == OVRA_TYPE_Q8_0) {
            // -128 against -128 (whose sign step wraps) and against 127, in the first and the last block
            const size_t last = w.size() - sizeof(block_q8_0);
            for (const size_t at : {(size_t)2, (size_t)3, last + 2, last + 33}) {
                w[at] = 0x80;
                y[at] = at == 3 ? 0x7F : 0x80;
            }
        }
        // This CPU's choice, and for Q8_0 its AVX2 and VNNI forms alike and
        // the form given the columns' scales widened beforehand.
        using cols_form = std::function<void(int n_cols, float* s, size_t bs)>;
        std::vector<cols_form> forms = {
            [&](int n_cols, float* s, size_t bs) { cols(c.n, n_cols, s, bs, w.data(), y.data(), by); }};
        if (c.type == OVRA_TYPE_Q8_0) {
            forms.push_back([&](int n_cols, float* s, size_t bs) {
                ovra_vec_dot_cols_q8_0_q8_0(c.n, n_cols, s, bs, w.data(), y.data(), by);
            });
            if (ovra_cpu_has_vnni()) {
                forms.push_back([&](int n_cols, float* s, size_t bs) {
                    ovra_vec_dot_cols_q8_0_q8_0_vnni(c.n, n_cols, s, bs, w.data(), y.data(), by);
                });
            }
            forms.push_back([&](int n_cols, float* s, size_t bs) {
                std::vector<float> dy((size_t)n_cols * (c.n / 32));
                ovra_q8_0_cols_scales(c.n, n_cols, y.data(), by, dy.data());
                ovra_vec_dot_cols_q8_0_q8_0_scaled(c.n, n_cols, s, bs, w.data(), y.data(), by, dy.data());
            });
        }
        if (c.type == OVRA_TYPE_Q8_0 && ovra_cpu_has_vnni()) {
            // Two weight rows at once (the second with -128 codes of its own, against codes
            // of 127 and -127), each row's sums in the one-column kernel's bytes, given the
            // scales widened beforehand. Its activations come from the quantiser, whose codes
            // are never -128.
            std::vector<uint8_t> w2 = random_weight_row(c.type, c.n, rng);
            std::vector<uint8_t> y_save = y;
            for (int j = 0; j < k_dot_cols_max; ++j) {
                for (size_t b = 0; b < ovra_row_size(OVRA_TYPE_Q8_0, c.n); b += sizeof(block_q8_0)) {
                    for (size_t i = 2; i < sizeof(block_q8_0); ++i) {
                        if (y[j * by + b + i] == 0x80) y[j * by + b + i] = 0x81;
                    }
                }
            }
            w2[2] = w2[3] = w2[w2.size() - 1] = 0x80;
            y[2] = 0x7F;
            y[3] = 0x81;
            for (int n_cols = 1; n_cols <= k_dot_cols_max; ++n_cols) {
                const size_t bs = 3;
                std::vector<float> got(bs * k_dot_cols_max + 1, -7.0f), dy((size_t)n_cols * (c.n / 32));
                ovra_q8_0_cols_scales(c.n, n_cols, y.data(), by, dy.data());
                ovra_vec_dot_cols2_q8_0_q8_0_vnni(c.n, n_cols, got.data(), bs, w.data(), w2.data(), y.data(), by,
                                                  dy.data());
                for (size_t i = 0; i < got.size(); ++i) {
                    const int j = (int)(i / bs), r = (int)(i % bs);
                    if (j >= n_cols || r > 1) {
                        ASSERT_EQ(got[i], -7.0f) << "wrote outside its sums";
                        continue;
                    }
                    float one = 0.0f;
                    traits->vec_dot(c.n, &one, 0, (r == 0 ? w : w2).data(), 0, y.data() + j * by, 0, 1);
                    EXPECT_EQ(memcmp(&got[i], &one, 4), 0)
                        << "n " << c.n << " row " << r << " column " << j << " of " << n_cols << ", two rows";
                }
            }
            y = y_save;
        }
        for (size_t f = 0; f < forms.size(); ++f) {
            for (int n_cols = 1; n_cols <= k_dot_cols_max; ++n_cols) {
                const size_t bs = 3;
                std::vector<float> got(bs * k_dot_cols_max, -7.0f);
                forms[f](n_cols, got.data(), bs);
                for (int j = 0; j < n_cols; ++j) {
                    float one = 0.0f;
                    traits->vec_dot(c.n, &one, 0, w.data(), 0, y.data() + j * by, 0, 1);
                    EXPECT_EQ(memcmp(&got[j * bs], &one, 4), 0) << ovra_type_name(c.type) << " n " << c.n << " column "
                                                                << j << " of " << n_cols << ", form " << f;
                }
                for (size_t i = 0; i < got.size(); ++i) {
                    if (i % bs != 0 || i / bs >= (size_t)n_cols) {
                        ASSERT_EQ(got[i], -7.0f) << "wrote outside its sums";
                    }
                }
            }
        }
    }
}

// Each row of the many-row kernel against the one-row kernel alone, rows in
// separate buffers: F16 lengths with 8-wide and scalar tails, Q8_0 block
// counts odd and even with codes of -128 on both sides, Q4_0.
TEST_F(CpuMmKernels, ManyRowKernelsEqualTheOneRowKernel) {
    std::mt19937 rng(17);
    struct kcase {
        ovra_type type;
        int n;
    };
    const kcase cases[] = {{OVRA_TYPE_F16, 32},  {OVRA_TYPE_F16, 40},  {OVRA_TYPE_F16, 1000 + 13},
                           {OVRA_TYPE_F16, 5},   {OVRA_TYPE_Q8_0, 32}, {OVRA_TYPE_Q8_0, 96},
                           {OVRA_TYPE_Q8_0, 4096}, {OVRA_TYPE_Q4_0, 32}, {OVRA_TYPE_Q4_0, 160},
                           {OVRA_TYPE_Q4_0, 2048}};
    for (const kcase& c : cases) {
        const ovra_type_traits_cpu* traits = ovra_get_type_traits_cpu(c.type);
        const ovra_vec_dot_rows_t rows = ovra_cpu_vec_dot_rows(c.type);
        ASSERT_NE(rows, nullptr) << ovra_type_name(c.type);
        std::vector<std::vector<uint8_t>> w(k_dot_rows_max);
        for (std::vector<uint8_t>& r : w) r = random_weight_row(c.type, c.n, rng);
        std::vector<uint8_t> y = random_activation_row(traits->vec_dot_type, c.n, rng);
        if (c.type == OVRA_TYPE_Q8_0) {
            // -128 against -128 (whose sign step wraps) and against 127, in the first and the last block
            const size_t last = y.size() - sizeof(block_q8_0);
            for (const size_t at : {(size_t)2, (size_t)3, last + 2, last + 33}) {
                for (std::vector<uint8_t>& r : w) r[at] = 0x80;
                y[at] = at == 3 ? 0x7F : 0x80;
            }
        }
        for (int n_rows = 1; n_rows <= k_dot_rows_max; ++n_rows) {
            float got[k_dot_rows_max + 1];
            for (float& g : got) g = -7.0f;
            float* out[k_dot_rows_max];
            const void* x[k_dot_rows_max];
            for (int r = 0; r < n_rows; ++r) {
                out[r] = &got[n_rows - r];  // out of order, and never got[0]
                x[r] = w[r].data();
            }
            rows(c.n, n_rows, out, x, y.data());
            EXPECT_EQ(got[0], -7.0f) << "wrote outside its sums";
            for (int r = 0; r < n_rows; ++r) {
                float one = 0.0f;
                traits->vec_dot(c.n, &one, 0, w[r].data(), 0, y.data(), 0, 1);
                EXPECT_EQ(memcmp(out[r], &one, 4), 0)
                    << ovra_type_name(c.type) << " n " << c.n << " row " << r << " of " << n_rows;
            }
        }
    }
}

// Products of 2 to 8 columns (row counts off the 16-row block and odd) give
// each column the bytes of its own one-column product at every thread count.
TEST_F(CpuMmKernels, FewColumnProductsEqualTheirOneColumnProducts) {
    std::mt19937 rng(11);
    struct pcase {
        ovra_type type;
        int64_t k, m;
    };
    const pcase cases[] = {{OVRA_TYPE_F16, 100, 37}, {OVRA_TYPE_F16, 64, 48}, {OVRA_TYPE_Q8_0, 160, 37},
                           {OVRA_TYPE_Q8_0, 64, 48}, {OVRA_TYPE_Q4_0, 160, 21}, {OVRA_TYPE_Q4_0, 96, 64}};
    for (const pcase& c : cases) {
        arena a;
        ovra_tensor* w = a.tensor(c.type, {c.k, c.m});
        if (ovra_is_quantized(c.type)) fill_blocks(w, rng);
        else fill_uniform(w, rng);
        ovra_tensor* x8 = a.tensor(OVRA_TYPE_F32, {c.k, 8});
        fill_uniform(x8, rng);
        // One-column products of every column, the decode path.
        std::vector<std::vector<uint8_t>> single;
        for (int64_t j = 0; j < 8; ++j) {
            ovra_tensor* x1 = a.tensor(OVRA_TYPE_F32, {c.k, 1});
            memcpy(x1->data, elem_ptr(x8, 0, j), (size_t)c.k * 4);
            ovra_tensor* d1 = mul_mat(a, w, x1);
            ASSERT_EQ(run_graph_threads(a.graph(d1), 1), OVRA_EXIT_SUCCESS);
            single.push_back(bytes_of(d1));
        }
        for (int64_t n = 2; n <= 8; ++n) {
            ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {c.k, n});
            memcpy(x->data, x8->data, (size_t)(c.k * n) * 4);
            ovra_tensor* d = mul_mat(a, w, x);
            ovra_cgraph* g = a.graph(d);
            for (int n_threads : {1, 3, 8}) {
                fill_value(d, 0.0f);
                ASSERT_EQ(run_graph_threads(g, n_threads), OVRA_EXIT_SUCCESS);
                for (int64_t j = 0; j < n; ++j) {
                    ASSERT_EQ(memcmp(elem_ptr(d, 0, j), single[j].data(), single[j].size()), 0)
                        << ovra_type_name(c.type) << " " << c.m << " rows, column " << j << " of " << n << ", "
                        << n_threads << " threads";
                }
            }
        }
    }
}

// ---- switches ----

TEST_F(CpuMmKernels, SwitchTextsReadTheirLeadingInteger) {
    const std::pair<const char*, long> texts[] = {{"1", 1}, {"01", 1}, {"1x", 1}, {"  2", 2}, {"-3", -3}, {"+4", 4},
                                                  {"", 0},  {"0", 0},  {"off", 0}, {"no", 0}, {"true", 0}};
    for (const auto& t : texts) EXPECT_EQ(ovra_cpu_tiled_leading_int(t.first), t.second) << '"' << t.first << '"';
}

// Each case in a fresh process: the switches are read once per process.
TEST_F(CpuMmKernels, SwitchesTurnThePathOffAndForceSmallBatches) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct env_case {
        const char* tiled;  // null: unset
        const char* force;
        int expect;  // 1: path on, 2: seven rows taken
    };
    const env_case cases[] = {{nullptr, nullptr, 1}, {"1", nullptr, 1}, {"2", "2", 1},  {"0", nullptr, 0},
                              {"", "1", 0},         {"no", nullptr, 0}, {nullptr, "1", 3}, {nullptr, "true", 1}};
    for (const env_case& c : cases) {
#ifdef _WIN32
        // The Windows C runtime cannot hold an empty variable: setting one removes it.
        if (c.tiled && !*c.tiled) continue;
#endif
        EXPECT_EXIT(
            {
                if (c.tiled) setenv("OVRA_CPU_TILED_MM", c.tiled, 1);
                else unsetenv("OVRA_CPU_TILED_MM");
                if (c.force) setenv("OVRA_CPU_TILED_MM_FORCE", c.force, 1);
                else unsetenv("OVRA_CPU_TILED_MM_FORCE");
                arena a;
                ovra_tensor* w = a.tensor(OVRA_TYPE_Q4_K, {256, 16});
                ovra_tensor* d7 = mul_mat(a, w, a.tensor(OVRA_TYPE_F32, {256, 7}));
                one_thread one(1 << 20);
                const bool on = ovra_cpu_tiled_supported(w, d7->src[1]) && ovra_cpu_tiled_work_size(2, d7) != 0;
                const bool seven = ovra_cpu_tiled_mul_mat(&one.params, d7);
                setenv("OVRA_CPU_TILED_MM", "0", 1);  // read once: later changes are not seen
                const bool still = ovra_cpu_tiled_mm_enabled() == on;
                _exit(still ? (on ? 1 : 0) + (seven ? 2 : 0) : 99);
            },
            ::testing::ExitedWithCode(c.expect), "")
            << (c.tiled ? c.tiled : "(unset)") << " / " << (c.force ? c.force : "(unset)");
    }
}

// ---- the backend's own pool ----

TEST_F(CpuMmKernels, BackendKeepsItsPoolBetweenRuns) {
    ovra_backend_t be = ovra_backend_cpu_init();
    ASSERT_NE(be, nullptr);
    auto* ctx = static_cast<ovra_backend_cpu_context*>(be->context);
    ovra_backend_set_n_threads(be, 3);
    arena a;
    std::mt19937 rng(7);
    ovra_tensor* w = a.tensor(OVRA_TYPE_F32, {64, 16});
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {64, 4});
    fill_uniform(w, rng);
    fill_uniform(x, rng);
    ovra_tensor* d = mul_mat(a, w, x);
    ovra_cgraph* g = a.graph(d);
    EXPECT_EQ(ctx->own_pool, nullptr);  // created on first use
    ASSERT_EQ(ovra_backend_graph_compute_async(be, g), OVRA_EXIT_SUCCESS);
    ovra_threadpool* pool = ctx->own_pool;
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->n_threads, 3);
    const ovra_plat_thread worker = pool->workers[1].thread;
    const std::vector<uint8_t> expect = bytes_of(d);
    for (int run = 0; run < 5; ++run) {
        fill_value(d, 0.0f);
        ASSERT_EQ(ovra_backend_graph_compute_async(be, g), OVRA_EXIT_SUCCESS);
        ASSERT_EQ(bytes_of(d), expect);
    }
    EXPECT_EQ(ctx->own_pool, pool);  // no thread start-up per run
    EXPECT_EQ(pool->workers[1].thread, worker);

    // Plans run on it as well.
    ovra_backend_graph_plan_t plan = be->iface.graph_plan_create(be, g);
    ASSERT_NE(plan, nullptr);
    ASSERT_EQ(be->iface.graph_plan_compute(be, plan), OVRA_EXIT_SUCCESS);
    EXPECT_EQ(ctx->own_pool, pool);
    be->iface.graph_plan_free(be, plan);

    ovra_backend_set_n_threads(be, 5);
    ASSERT_EQ(ovra_backend_graph_compute_async(be, g), OVRA_EXIT_SUCCESS);
    ASSERT_NE(ctx->own_pool, nullptr);
    EXPECT_EQ(ctx->own_pool->n_threads, 5);  // resized
    EXPECT_EQ(bytes_of(d), expect);

    // An outside pool pauses the own one and does the work; detaching resumes the own pool.
    ovra_threadpool_params tpp = ovra_threadpool_params_default(2);
    ovra_threadpool* outside = ovra_threadpool_new(&tpp);
    ovra_threadpool* own = ctx->own_pool;
    ovra_backend_cpu_set_threadpool(be, outside);
    EXPECT_EQ(own->pause.load(), 1);
    fill_value(d, 0.0f);
    ASSERT_EQ(ovra_backend_graph_compute_async(be, g), OVRA_EXIT_SUCCESS);
    EXPECT_EQ(bytes_of(d), expect);
    EXPECT_EQ(own->pause.load(), 1);
    ovra_backend_cpu_set_threadpool(be, nullptr);
    fill_value(d, 0.0f);
    ASSERT_EQ(ovra_backend_graph_compute_async(be, g), OVRA_EXIT_SUCCESS);
    EXPECT_EQ(bytes_of(d), expect);
    EXPECT_EQ(ctx->own_pool, own);
    EXPECT_EQ(own->pause.load(), 0);
    ovra_backend_free(be);  // frees the own pool
    ovra_threadpool_free(outside);
}

}  // namespace
