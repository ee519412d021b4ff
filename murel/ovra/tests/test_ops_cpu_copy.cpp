// DUP, CPY and CONT: the conversion matrix between the plain types against
// NumPy and a nearest-value reference in double, every layout path, the
// 8-bit float codes, the quantising and dequantising copies and the refusals.
#include "ops_test_util.h"

#include <algorithm>
#include <map>

using namespace ops_test;

namespace {

// ---- reference codecs, independent of the kernels ----

double decode(ovra_type t, uint32_t b) {
    switch (t) {
        case OVRA_TYPE_F32: return float_of(b);
        case OVRA_TYPE_F16: return ovra_fp16_to_fp32((uint16_t)b);
        case OVRA_TYPE_BF16: return float_of(b << 16);
        case OVRA_TYPE_F8_E4M3: {
            if ((b & 0x7F) == 0x7F) return NAN;
            const double s = (b & 0x80) ? -1.0 : 1.0;
            const int e = (b >> 3) & 15, m = b & 7;
            return e == 0 ? s * std::ldexp((double)m, -9) : s * std::ldexp(8.0 + m, e - 10);
        }
        case OVRA_TYPE_I32: return (double)(int32_t)b;
        default: ADD_FAILURE(); return 0;
    }
}

// Positive codes of a small float format sorted by value; the infinity code
// stands for the next binade so that overflow rounds the usual way.
std::vector<std::pair<double, uint32_t>> positive_codes(ovra_type t) {
    std::vector<std::pair<double, uint32_t>> v;
    uint32_t last = 0;
    double inf_value = 0;
    switch (t) {
        case OVRA_TYPE_F16: last = 0x7BFF, inf_value = 65536.0; break;
        case OVRA_TYPE_BF16: last = 0x7F7F, inf_value = std::ldexp(1.0, 128); break;
        case OVRA_TYPE_F8_E4M3: last = 0x7E; break;
        default: ADD_FAILURE(); break;
    }
    for (uint32_t c = 0; c <= last; ++c) v.push_back({decode(t, c), c});
    if (inf_value > 0) v.push_back({inf_value, last + 1});
    return v;
}

uint32_t nearest_code(ovra_type t, double x) {
    static std::map<ovra_type, std::vector<std::pair<double, uint32_t>>> cache;
    auto& codes = cache[t];
    if (codes.empty()) codes = positive_codes(t);
    const uint32_t sign = std::signbit(x) ? (t == OVRA_TYPE_F8_E4M3 ? 0x80u : 0x8000u) : 0u;
    const double a = std::fabs(x);
    uint32_t c;
    if (std::isinf(a) || a >= codes.back().first) {
        c = codes.back().second;
    } else {
        auto hi = std::lower_bound(codes.begin(), codes.end(), std::make_pair(a, 0u));
        if (hi->first == a || hi == codes.begin()) {
            c = hi->second;
        } else {
            auto lo = hi - 1;
            const double dl = a - lo->first, dh = hi->first - a;
            c = dl < dh ? lo->second : dh < dl ? hi->second : ((lo->second & 1) == 0 ? lo->second : hi->second);
        }
    }
    return c | sign;
}

uint32_t encode(ovra_type t, double x) {
    switch (t) {
        case OVRA_TYPE_F32: return bits_of((float)x);
        case OVRA_TYPE_F16:
        case OVRA_TYPE_BF16:
        case OVRA_TYPE_F8_E4M3: return nearest_code(t, x);
        case OVRA_TYPE_I32: {
            if (std::isnan(x) || x >= 2147483648.0 || x <= -2147483649.0) return 0x80000000u;
            return (uint32_t)(int32_t)std::trunc(x);
        }
        default: ADD_FAILURE(); return 0;
    }
}

uint32_t get_bits(const ovra_tensor* t, int64_t i0, int64_t i1) {
    uint32_t v = 0;
    memcpy(&v, elem_ptr(t, i0, i1), ovra_type_size(t->type));
    return v;
}
void put_bits(ovra_tensor* t, uint32_t v, int64_t i0, int64_t i1) { memcpy(elem_ptr(t, i0, i1), &v, ovra_type_size(t->type)); }

std::vector<float> interesting_values() {
    std::vector<float> v = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.9f, -2.9f, 3.4e38f, -3.4e38f, INFINITY, -INFINITY,
                            65504.0f, 65519.0f, 65520.0f, 70000.0f, 448.0f, 460.0f, 470.0f, 500.0f, -448.0f,
                            std::ldexp(1.0f, -10), 3 * std::ldexp(1.0f, -10), std::ldexp(1.0f, -24),
                            std::ldexp(1.0f, -25), 3 * std::ldexp(1.0f, -25), 1e-8f, 1.0f + std::ldexp(1.0f, -11),
                            1.0f + 3 * std::ldexp(1.0f, -11), 1.0f + std::ldexp(1.0f, -8), 1.0625f, 1.1875f,
                            0.015625f, 0.0146484375f, 16777217.0f, 2147483520.0f, 2147483648.0f, -2147483648.0f};
    std::mt19937 rng(7);
    for (int e = -12; e <= 12; e += 3) {
        std::uniform_real_distribution<float> d(-std::ldexp(1.0f, e), std::ldexp(1.0f, e));
        for (int i = 0; i < 12; ++i) v.push_back(d(rng));
    }
    while (v.size() % 8 != 0) v.push_back(0.25f);
    return v;
}

struct pair_case {
    ovra_type src, dst;
    bool strided_ok;  // the converting kernel (any layout) rather than the row-quantising one
};

const pair_case k_pairs[] = {
    {OVRA_TYPE_F32, OVRA_TYPE_F16, true},      {OVRA_TYPE_F32, OVRA_TYPE_BF16, true},
    {OVRA_TYPE_F32, OVRA_TYPE_F8_E4M3, true},  {OVRA_TYPE_F32, OVRA_TYPE_I32, true},
    {OVRA_TYPE_F16, OVRA_TYPE_F32, true},      {OVRA_TYPE_F16, OVRA_TYPE_BF16, true},
    {OVRA_TYPE_F16, OVRA_TYPE_F8_E4M3, true},  {OVRA_TYPE_F16, OVRA_TYPE_I32, false},
    {OVRA_TYPE_BF16, OVRA_TYPE_F32, true},     {OVRA_TYPE_BF16, OVRA_TYPE_F16, true},
    {OVRA_TYPE_BF16, OVRA_TYPE_F8_E4M3, true}, {OVRA_TYPE_BF16, OVRA_TYPE_I32, false},
    {OVRA_TYPE_F8_E4M3, OVRA_TYPE_F32, true},  {OVRA_TYPE_F8_E4M3, OVRA_TYPE_F16, true},
    {OVRA_TYPE_F8_E4M3, OVRA_TYPE_BF16, true}, {OVRA_TYPE_I32, OVRA_TYPE_F32, true},
};

class CopyCpu : public ::testing::Test {
protected:
    void SetUp() override {
        ovra_cpu_init();
        use_threadsafe_death_tests();
    }
};

} // namespace

// Every supported (source, destination) pair of plain types, through the
// three converting layouts: both packed, a transposed source, and a
// transposed destination walked element by element.

// A scratch folder of this process: several builds' tests may run at once.
static std::string scratch_dir() {
    std::string tmpl = testing::TempDir() + "/ovra-copy-XXXXXX";
    const char* made = mkdtemp(&tmpl[0]);
    return made ? std::string(made) : testing::TempDir();
}

TEST_F(CopyCpu, ConversionMatrixMatchesNearestReference) {
    const std::vector<float> vals = interesting_values();
    const int64_t k = 8, m = (int64_t)vals.size() / 8;
    for (const pair_case& pc : k_pairs) {
        for (int layout = 0; layout < 3; ++layout) {
            if (!pc.strided_ok && layout != 0) continue;
            SCOPED_TRACE(std::string(ovra_type_name(pc.src)) + " -> " + ovra_type_name(pc.dst) + " layout " +
                         std::to_string(layout));
            arena a;
            // Source values: the list encoded into the source type (I32 by truncation).
            ovra_tensor* base = a.tensor(pc.src, {layout == 1 ? m : k, layout == 1 ? k : m});
            std::vector<uint32_t> src_bits;
            for (float v : vals) src_bits.push_back(encode(pc.src, pc.src == OVRA_TYPE_I32 ? std::trunc(std::fmax(std::fmin(v, 2.1e9f), -2.1e9f)) : v));
            for (int64_t i = 0; i < (int64_t)vals.size(); ++i) {
                if (layout == 1) {
                    put_bits(base, src_bits[(size_t)i], i / k, i % k);
                } else {
                    put_bits(base, src_bits[(size_t)i], i % k, i / k);
                }
            }
            ovra_tensor* src = layout == 1 ? ovra_transpose(a.ctx, base) : base;
            ovra_tensor* dbase = a.tensor(pc.dst, {layout == 2 ? m : k, layout == 2 ? k : m});
            ovra_tensor* dst = layout == 2 ? ovra_transpose(a.ctx, dbase) : dbase;
            run(a, ovra_cpy(a.ctx, src, dst), 3);

            for (int64_t i = 0; i < (int64_t)vals.size(); ++i) {
                const uint32_t expect = encode(pc.dst, decode(pc.src, src_bits[(size_t)i]));
                const uint32_t got = get_bits(dst, i % k, i / k);
                EXPECT_EQ(got, expect) << "value " << vals[(size_t)i] << " (source bits 0x" << std::hex
                                       << src_bits[(size_t)i] << ")";
            }
        }
    }
}

// The same matrix corners that NumPy can check directly: F32 <-> F16 and
// F32 <-> I32 over random and edge values.
TEST_F(CopyCpu, HalfAndIntegerCopiesMatchNumpy) {
    std::vector<float> vals = interesting_values();
    std::vector<float> finite;
    for (float v : vals) {
        if (std::fabs(v) < 2e9f) finite.push_back(v);  // NumPy's out-of-range integer casts are platform-defined
    }
    while (finite.size() % 8) finite.push_back(1.5f);
    const std::string dir = scratch_dir();
    write_file(dir + "/cpy_in.f32", vals);
    write_file(dir + "/cpy_fin.f32", finite);
    const std::string hd = host_process::host_path(dir);
    ASSERT_EQ(run_numpy("import numpy as np; x=np.fromfile('" + hd + "/cpy_in.f32', dtype='<f4'); "
                        "x.astype('<f2').tofile('" + hd + "/cpy_out.f16'); "
                        "y=np.fromfile('" + hd + "/cpy_fin.f32', dtype='<f4'); i=y.astype('<i4'); i.tofile('" + hd +
                        "/cpy_out.i32'); i.astype('<f4').tofile('" + hd + "/cpy_back.f32')"),
              0)
        << "needs NumPy for /usr/bin/python3";
    const std::vector<uint16_t> ref_h = read_file<uint16_t>(dir + "/cpy_out.f16", vals.size());
    const std::vector<int32_t> ref_i = read_file<int32_t>(dir + "/cpy_out.i32", finite.size());
    const std::vector<float> ref_back = read_file<float>(dir + "/cpy_back.f32", finite.size());
    ASSERT_EQ(ref_h.size(), vals.size());
    ASSERT_EQ(ref_i.size(), finite.size());

    arena a;
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {(int64_t)vals.size()});
    load(x, vals);
    ovra_tensor* h = a.tensor(OVRA_TYPE_F16, {(int64_t)vals.size()});
    run(a, ovra_cpy(a.ctx, x, h), 4);
    EXPECT_EQ(values<uint16_t>(h), ref_h);

    ovra_tensor* y = a.tensor(OVRA_TYPE_F32, {8, (int64_t)finite.size() / 8});
    load(y, finite);
    ovra_tensor* iy = a.tensor(OVRA_TYPE_I32, {8, (int64_t)finite.size() / 8});
    run(a, ovra_cpy(a.ctx, y, iy), 4);
    EXPECT_EQ(values<int32_t>(iy), ref_i);
    ovra_tensor* back = a.tensor(OVRA_TYPE_F32, {8, (int64_t)finite.size() / 8});
    run(a, ovra_cpy(a.ctx, iy, back), 4);
    EXPECT_EQ(values<float>(back), ref_back);
}

TEST_F(CopyCpu, EveryHalfWidensLikeNumpy) {
    std::vector<uint16_t> all(65536);
    for (int i = 0; i < 65536; ++i) all[i] = (uint16_t)i;
    const std::string dir = scratch_dir();
    write_file(dir + "/all.f16", all);
    const std::string hd = host_process::host_path(dir);
    ASSERT_EQ(run_numpy("import numpy as np; np.fromfile('" + hd + "/all.f16', dtype='<f2').astype('<f4').tofile('" +
                        hd + "/all.f32')"),
              0);
    const std::vector<uint32_t> ref = read_file<uint32_t>(dir + "/all.f32", 65536);
    ASSERT_EQ(ref.size(), 65536u);
    arena a;
    ovra_tensor* h = a.tensor(OVRA_TYPE_F16, {256, 256});
    load(h, all);
    ovra_tensor* f = a.tensor(OVRA_TYPE_F32, {256, 256});
    run(a, ovra_cpy(a.ctx, h, f), 4);
    const std::vector<uint32_t> got = values<uint32_t>(f);
    for (int i = 0; i < 65536; ++i) {
        // NaN payloads: only the quiet bit may differ.
        ASSERT_EQ(got[i] | 0x00400000u, ref[i] | 0x00400000u) << std::hex << i;
    }
}

TEST_F(CopyCpu, EightBitFloatCodes) {
    struct {
        float x;
        uint8_t code;
    } enc[] = {{448.0f, 0x7E}, {460.0f, 0x7E},      {INFINITY, 0x7E}, {-INFINITY, 0xFE},
               {NAN, 0x7F},    {-0.0f, 0x80},       {std::ldexp(1.0f, -10), 0x00},
               {3 * std::ldexp(1.0f, -10), 0x02},  {1.0f, 0x38},     {-NAN, 0x7F}};
    for (const auto& e : enc) EXPECT_EQ(ovra_fp32_to_fp8_e4m3(e.x), e.code) << e.x;
    EXPECT_EQ(bits_of(ovra_fp8_e4m3_to_fp32(0xFF)), 0x7FC00000u);
    EXPECT_EQ(bits_of(ovra_fp8_e4m3_to_fp32(0x7F)), 0x7FC00000u);
    EXPECT_EQ(ovra_fp8_e4m3_to_fp32(0x01), std::ldexp(1.0f, -9));
    EXPECT_EQ(ovra_fp8_e4m3_to_fp32(0x7E), 448.0f);
    EXPECT_EQ(bits_of(ovra_fp8_e4m3_to_fp32(0x80)), 0x80000000u);
    EXPECT_EQ(ovra_fp8_round_half_even(2.5f), 2);
    EXPECT_EQ(ovra_fp8_round_half_even(3.5f), 4);
    EXPECT_EQ(ovra_fp8_round_half_even(3.4f), 3);
    // Every code decodes to a value that encodes back to itself (NaN codes aside).
    for (int c = 0; c < 256; ++c) {
        if ((c & 0x7F) == 0x7F) continue;
        EXPECT_EQ(ovra_fp32_to_fp8_e4m3(ovra_fp8_e4m3_to_fp32((uint8_t)c)), c);
    }
}

TEST_F(CopyCpu, BrainFloatAndIntegerEdges) {
    arena a;
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {4});
    load<uint32_t>(x, {0x7F7FFFFFu, 0x7F800001u, 0xFF800001u, 0x3F808000u});
    ovra_tensor* b = a.tensor(OVRA_TYPE_BF16, {4});
    run(a, ovra_cpy(a.ctx, x, b), 1);
    EXPECT_EQ(values<uint16_t>(b), (std::vector<uint16_t>{0x7F80, 0x7FC0, 0xFFC0, 0x3F80}));

    ovra_tensor* f = a.tensor(OVRA_TYPE_F32, {3});
    load<float>(f, {2.9f, -2.9f, NAN});
    ovra_tensor* i = a.tensor(OVRA_TYPE_I32, {3});
    run(a, ovra_cpy(a.ctx, f, i), 1);
    EXPECT_EQ(values<int32_t>(i), (std::vector<int32_t>{2, -2, INT32_MIN}));
}

// F16 and BF16 into I32 go through a float scratch row per thread, sized from
// the source rows even when the destination is shaped differently.
TEST_F(CopyCpu, HalfIntoIntegerUsesScratchSizedBySourceRows) {
    for (ovra_type st : {OVRA_TYPE_F16, OVRA_TYPE_BF16}) {
        arena a;
        ovra_tensor* h = a.tensor(st, {96, 5});
        std::vector<float> expect;
        for (int64_t r = 0; r < 5; ++r) {
            for (int64_t c = 0; c < 96; ++c) {
                const float v = (float)(c - 48) * 0.75f + (float)r * 0.125f;
                set_f32(h, v, c, r);
                expect.push_back(std::trunc(get_f32(h, c, r)));
            }
        }
        ovra_tensor* d = a.tensor(OVRA_TYPE_I32, {5, 96});
        ovra_tensor* node = ovra_cpy(a.ctx, h, d);
        EXPECT_EQ(ovra_cpu_node_work_size(node, 4), sizeof(float) * 96 * 4);
        run(a, node, 4);
        const std::vector<int32_t> got = values<int32_t>(d);
        for (size_t j = 0; j < expect.size(); ++j) ASSERT_EQ(got[j], (int32_t)expect[j]) << j;
    }
    arena a;
    ovra_tensor* f = a.tensor(OVRA_TYPE_F32, {8});
    EXPECT_EQ(ovra_cpu_node_work_size(ovra_cpy(a.ctx, f, a.tensor(OVRA_TYPE_F16, {8})), 4), 0u);
    EXPECT_EQ(ovra_cpu_node_work_size(ovra_cpy(a.ctx, f, a.tensor(OVRA_TYPE_I32, {8})), 4), 0u);
    EXPECT_EQ(ovra_cpu_node_work_size(ovra_cpy(a.ctx, a.tensor(OVRA_TYPE_F32, {64}), a.tensor(OVRA_TYPE_Q8_0, {64})), 2),
              sizeof(float) * 64 * 2);
}

// Same-type copies: contiguous block split, packed rows, contiguous
// destination from strided rows, and the block walk into a strided view,
// checked on float elements and on quantised blocks moved unchanged.
TEST_F(CopyCpu, SameTypeLayouts) {
    arena a;
    ovra_tensor* m = a.tensor(OVRA_TYPE_F32, {5, 3});
    for (int64_t r = 0; r < 3; ++r)
        for (int64_t c = 0; c < 5; ++c) put<float>(m, (float)(10 * r + c), c, r);
    ovra_tensor* t = ovra_cont(a.ctx, ovra_transpose(a.ctx, m));
    run(a, t, 4);
    ASSERT_EQ(t->ne[0], 3);
    for (int64_t r = 0; r < 5; ++r)
        for (int64_t c = 0; c < 3; ++c) EXPECT_EQ(get<float>(t, c, r), (float)(10 * c + r));

    // A pixel shuffle: the packed dimension moved to dim 1 under short strided
    // rows, by 2, 3 and 4 columns, in F32 and F16, with fewer threads than
    // destination rows (9) and more.
    for (ovra_type type : {OVRA_TYPE_F32, OVRA_TYPE_F16}) {
        for (int64_t f : {2, 3, 4}) {
            for (int threads : {3, 16}) {
                ovra_tensor* u = a.tensor(type, {7, 3, f, 3});
                for (int64_t i = 0; i < 7 * 3 * f * 3; ++i) set_f32(u, (float)i, i % 7, i / 7 % 3, i / 21 % f, i / (21 * f));
                ovra_tensor* shuffled = ovra_cont(a.ctx, ovra_permute(a.ctx, u, 1, 2, 0, 3));
                run(a, shuffled, threads);
                ASSERT_EQ(shuffled->ne[0], f);
                for (int64_t c = 0; c < 3; ++c)
                    for (int64_t y = 0; y < 3; ++y)
                        for (int64_t x = 0; x < 7; ++x)
                            for (int64_t k = 0; k < f; ++k)
                                ASSERT_EQ(get_f32(shuffled, k, x, y, c), get_f32(u, x, y, k, c))
                                    << f << " " << threads << ": " << k << x << y << c;
            }
        }
    }

    // A short convolution's window [channels, columns, sequences] turned
    // time-major: fewer planes than threads, each thread's share of every
    // plane's rows, by 5, 8 and 11 columns (11 past the fixed forms).
    for (ovra_type type : {OVRA_TYPE_F32, OVRA_TYPE_F16}) {
        for (int64_t cols : {5, 8, 11}) {
            for (int64_t seqs : {1, 2}) {
                for (int threads : {1, 3, 16}) {
                    ovra_tensor* w = a.tensor(type, {997, cols, seqs});
                    for (int64_t i = 0; i < 997 * cols * seqs; ++i) {
                        set_f32(w, (float)(i % 2039), i % 997, i / 997 % cols, i / (997 * cols));
                    }
                    ovra_tensor* tm = ovra_cont(a.ctx, ovra_transpose(a.ctx, w));
                    run(a, tm, threads);
                    ASSERT_EQ(tm->ne[0], cols);
                    for (int64_t q = 0; q < seqs; ++q)
                        for (int64_t c = 0; c < 997; ++c)
                            for (int64_t k = 0; k < cols; ++k)
                                ASSERT_EQ(get_f32(tm, k, c, q), get_f32(w, c, k, q))
                                    << cols << " columns, " << seqs << " sequences, " << threads << " threads";
                }
            }
        }
    }

    // Whole rows that change planes (rows of a pair moved apart, as a shuffle
    // of row pairs does): two rows a plane, shared among more threads than
    // that, in three and four dimensions, the split ragged across the planes.
    for (int64_t batches : {1, 3}) {
        for (int threads : {1, 3, 7, 16}) {
            ovra_tensor* u = a.tensor(OVRA_TYPE_F32, {9, 5, 2, 3 * batches});
            const int64_t n = 9 * 5 * 2 * 3 * batches;
            for (int64_t i = 0; i < n; ++i) set_f32(u, (float)i, i % 9, i / 9 % 5, i / 45 % 2, i / 90);
            // With batches, every third plane of u.
            ovra_tensor* pairs = ovra_cont(
                a.ctx, batches > 1 ? ovra_view_4d(a.ctx, u, 9, 2, 5, batches, u->nb[2], u->nb[1], 3 * u->nb[3], 0)
                                   : ovra_permute(a.ctx, u, 0, 2, 1, 3));
            run(a, pairs, threads);
            ASSERT_EQ(pairs->ne[1], 2);
            for (int64_t b3 = 0; b3 < pairs->ne[3]; ++b3)
                for (int64_t y = 0; y < 5; ++y)
                    for (int64_t k = 0; k < 2; ++k)
                        for (int64_t x = 0; x < 9; ++x)
                            ASSERT_EQ(get_f32(pairs, x, k, y, b3), get_f32(u, x, y, k, batches > 1 ? 3 * b3 : b3))
                                << batches << " " << threads << ": " << x << k << y << b3;
        }
    }

    // Contiguous into a differently shaped contiguous tensor: flat order kept.
    ovra_tensor* flat = a.tensor(OVRA_TYPE_F32, {15});
    run(a, ovra_cpy(a.ctx, m, flat), 4);
    for (int64_t i = 0; i < 15; ++i) EXPECT_EQ(get<float>(flat, i), (float)(10 * (i / 5) + i % 5));

    // Into a transposed destination (block walk).
    ovra_tensor* tb = a.tensor(OVRA_TYPE_F32, {3, 5});
    run(a, ovra_cpy(a.ctx, m, ovra_transpose(a.ctx, tb)), 2);
    for (int64_t r = 0; r < 3; ++r)
        for (int64_t c = 0; c < 5; ++c) EXPECT_EQ(get<float>(tb, r, c), (float)(10 * r + c));

    // Quantised blocks: rows of 2 Q4_0 blocks, 4 rows.
    const size_t rs = ovra_row_size(OVRA_TYPE_Q4_0, 64);
    ovra_tensor* q = a.tensor(OVRA_TYPE_Q4_0, {64, 4});
    std::mt19937 rng(3);
    for (size_t i = 0; i < rs * 4; ++i) static_cast<uint8_t*>(q->data)[i] = (uint8_t)rng();
    // A view with padded rows (same shape, strided rows).
    ovra_tensor* wide = a.tensor(OVRA_TYPE_Q4_0, {128, 4});
    memset(wide->data, 0xAB, ovra_nbytes(wide));
    ovra_tensor* view = ovra_view_2d(a.ctx, wide, 64, 4, wide->nb[1], 0);
    run(a, ovra_cpy(a.ctx, q, view), 3);
    for (int64_t r = 0; r < 4; ++r) {
        EXPECT_EQ(memcmp(static_cast<char*>(wide->data) + r * wide->nb[1], static_cast<char*>(q->data) + r * rs, rs), 0);
        EXPECT_EQ(static_cast<uint8_t*>(wide->data)[r * wide->nb[1] + rs], 0xAB);
    }
    // Strided source rows into a contiguous tensor of another shape.
    ovra_tensor* dense = a.tensor(OVRA_TYPE_Q4_0, {128, 2});
    run(a, ovra_cpy(a.ctx, view, dense), 3);
    EXPECT_EQ(memcmp(dense->data, q->data, rs * 4), 0);
    // Into a strided view of another shape: blocks walked one by one.
    ovra_tensor* wide2 = a.tensor(OVRA_TYPE_Q4_0, {64, 4, 2});
    memset(wide2->data, 0, ovra_nbytes(wide2));
    ovra_tensor* view2 = ovra_view_3d(a.ctx, wide2, 32, 4, 2, wide2->nb[1], wide2->nb[2], 0);
    run(a, ovra_cpy(a.ctx, q, view2), 3);
    const size_t bs = ovra_type_size(OVRA_TYPE_Q4_0);
    for (int64_t blk = 0; blk < 8; ++blk) {
        const int64_t r = blk % 4, p = blk / 4;
        EXPECT_EQ(memcmp(static_cast<char*>(wide2->data) + r * wide2->nb[1] + p * wide2->nb[2],
                         static_cast<char*>(q->data) + blk * bs, bs),
                  0)
            << blk;
    }
}

// Row quantising and block dequantising copies, when the quantised formats
// provide their row routines.
TEST_F(CopyCpu, QuantisingAndDequantisingRoundTrip) {
    if (ovra_get_type_traits_cpu(OVRA_TYPE_Q8_0)->from_float == nullptr ||
        ovra_get_type_traits(OVRA_TYPE_Q8_0)->to_float == nullptr) {
        GTEST_SKIP() << "Q8_0 row routines are not linked in";
    }
    for (ovra_type st : {OVRA_TYPE_F32, OVRA_TYPE_F16, OVRA_TYPE_BF16}) {
        arena a;
        ovra_tensor* x = a.tensor(st, {64, 6});
        std::mt19937 rng(11);
        fill_uniform(x, rng, -3, 3);
        ovra_tensor* q = a.tensor(OVRA_TYPE_Q8_0, {64, 6});
        run(a, ovra_cpy(a.ctx, x, q), 4);
        ovra_tensor* back = a.tensor(OVRA_TYPE_F32, {32, 12});
        run(a, ovra_cpy(a.ctx, q, back), 4);
        for (int64_t r = 0; r < 6; ++r) {
            for (int64_t b = 0; b < 2; ++b) {
                // d = amax / 127 is stored as a half, which adds up to 127 * d * 2^-11.
                float amax = 0;
                for (int j = 0; j < 32; ++j) amax = std::fmax(amax, std::fabs(get_f32(x, b * 32 + j, r)));
                for (int j = 0; j < 32; ++j) {
                    const int64_t flat = r * 64 + b * 32 + j;
                    EXPECT_NEAR(get<float>(back, flat % 32, flat / 32), get_f32(x, b * 32 + j, r), amax / 127 * 0.57f);
                }
            }
        }
    }
}

TEST_F(CopyCpu, RefusedCombinations) {
    arena a;
    auto cpy_run = [&](ovra_type st, ovra_type dt, bool strided_dst) {
        ovra_tensor* s = a.tensor(st, {256, 2});
        memset(s->data, 0, ovra_nbytes(s));
        ovra_tensor* d = a.tensor(dt, {256, strided_dst ? 4 : 2});
        ovra_tensor* dv = strided_dst ? ovra_view_2d(a.ctx, d, 256, 2, 2 * d->nb[1], 0) : d;
        run(a, ovra_cpy(a.ctx, s, dv), 2);
    };
    EXPECT_DEATH(cpy_run(OVRA_TYPE_F32, OVRA_TYPE_Q8_0, true), "not implemented");
    EXPECT_DEATH(cpy_run(OVRA_TYPE_F32, OVRA_TYPE_IQ2_XXS, false), "not implemented");
    EXPECT_DEATH(cpy_run(OVRA_TYPE_F32, OVRA_TYPE_I16, false), "not implemented");
    EXPECT_DEATH(cpy_run(OVRA_TYPE_F8_E4M3, OVRA_TYPE_Q8_0, false), "not implemented");
    EXPECT_DEATH(cpy_run(OVRA_TYPE_I32, OVRA_TYPE_F16, false), "not implemented");
    EXPECT_DEATH(cpy_run(OVRA_TYPE_Q4_0, OVRA_TYPE_F16, false), "fatal error");
    EXPECT_DEATH(cpy_run(OVRA_TYPE_I16, OVRA_TYPE_F32, false), "fatal error");
    // No row dequantiser exists for these two: refused, never called.
    EXPECT_DEATH(cpy_run(OVRA_TYPE_Q8_1, OVRA_TYPE_F32, false), "fatal error");
    EXPECT_DEATH(cpy_run(OVRA_TYPE_Q8_K, OVRA_TYPE_F32, false), "fatal error");
    ovra_tensor* s = a.tensor(OVRA_TYPE_Q8_1, {32});
    EXPECT_FALSE(ovra_cpu_ops_supports(ovra_cpy(a.ctx, s, a.tensor(OVRA_TYPE_F32, {32}))));
    EXPECT_TRUE(ovra_cpu_ops_supports(ovra_cpy(a.ctx, a.tensor(OVRA_TYPE_F32, {32}), a.tensor(OVRA_TYPE_F16, {32}))));

    if (ovra_get_type_traits(OVRA_TYPE_Q4_0)->to_float != nullptr) {
        // A strided destination whose rows are not whole blocks.
        ovra_tensor* q = a.tensor(OVRA_TYPE_Q4_0, {64, 2});
        memset(q->data, 0, ovra_nbytes(q));
        ovra_tensor* big = a.tensor(OVRA_TYPE_F32, {16, 16});
        ovra_tensor* v = ovra_view_2d(a.ctx, big, 16, 8, 2 * big->nb[1], 0);
        EXPECT_DEATH(run(a, ovra_cpy(a.ctx, q, v), 2),
                     "OVRA_ASSERT\\(\\(ne10 % qk\\) == 0 \\|\\| ovra_is_contiguous\\(dst\\)\\) failed");
    }
}
