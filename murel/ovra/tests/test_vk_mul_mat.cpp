// Matrix products of the Vulkan backend and their conversions on lavapipe,
// each result compared with the CPU backend's.
#include "ovra-vulkan/ovra-vulkan-impl.h"
#include "ovra-vulkan/ovra-vulkan-push-constants.h"
#include "ovra-vulkan/vk-mul-mat.h"
#include "vk_mul_mat_cases.h"
#include "vk_parity.h"
#include "vk_test_util.h"

#include <gtest/gtest.h>

#include "ovra-alloc.h"
#include "ovra-cpu.h"
#include "ovra-quants.h"

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using vk_parity::vk_backend;

std::vector<float> uniform(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

// Rows of `k` values quantised by the CPU quantiser (unit importance where the type needs one).
std::vector<uint8_t> quantize(ovra_type t, const std::vector<float>& x, int64_t k) {
    const int64_t rows = (int64_t)x.size() / k;
    std::vector<uint8_t> q(ovra_row_size(t, k) * rows);
    std::vector<float> imatrix(k, 1.0f);
    ovra_quantize_chunk(t, x.data(), q.data(), 0, rows, k,
                        ovra_quantize_requires_imatrix(t) ? imatrix.data() : nullptr);
    return q;
}

std::vector<float> to_float(ovra_type t, const void* data, int64_t n) {
    std::vector<float> y(n);
    ovra_get_type_traits(t)->to_float(data, y.data(), n);
    return y;
}

// Distance of two f16 values in steps of the format (same sign order as integers).
int f16_steps(uint16_t a, uint16_t b) {
    auto ordered = [](uint16_t h) { return (h & 0x8000) ? -(int)(h & 0x7FFF) : (int)h; };
    return std::abs(ordered(a) - ordered(b));
}

struct dequant_row {
    ovra_type type;
    uint32_t per_wg;
};

// ---- conversions to f16 ----

TEST(VkDequant, EveryTypeMatchesTheCpuDequantiser) {
    vk_backend be;
    ASSERT_NE(be.ctx, nullptr);
    const dequant_row rows[] = {
        {OVRA_TYPE_F32, 4096},     {OVRA_TYPE_Q1_0, 2048},    {OVRA_TYPE_Q2_0, 1024},   {OVRA_TYPE_Q4_0, 4096},
        {OVRA_TYPE_Q4_1, 4096},    {OVRA_TYPE_Q5_0, 4096},    {OVRA_TYPE_Q5_1, 4096},   {OVRA_TYPE_Q8_0, 4096},
        {OVRA_TYPE_Q2_K, 16384},   {OVRA_TYPE_Q3_K, 16384},   {OVRA_TYPE_Q4_K, 8192},   {OVRA_TYPE_Q5_K, 16384},
        {OVRA_TYPE_Q6_K, 16384},   {OVRA_TYPE_TQ1_0, 1024},   {OVRA_TYPE_TQ2_0, 16384}, {OVRA_TYPE_IQ1_S, 8192},
        {OVRA_TYPE_IQ1_M, 8192},   {OVRA_TYPE_IQ2_XXS, 8192}, {OVRA_TYPE_IQ2_XS, 8192}, {OVRA_TYPE_IQ2_S, 8192},
        {OVRA_TYPE_IQ3_XXS, 8192}, {OVRA_TYPE_IQ3_S, 8192},   {OVRA_TYPE_IQ4_XS, 8192}, {OVRA_TYPE_IQ4_NL, 4096},
        {OVRA_TYPE_MXFP4, 4096},   {OVRA_TYPE_NVFP4, 4096},
    };
    for (const dequant_row& r : rows) {
        SCOPED_TRACE(ovra_type_name(r.type));
        vk_pipeline p = ovra_vk_get_to_fp16_pipeline(be.ctx, r.type);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->wg_denoms[0], r.per_wg);
        be.ensure_compiled(p);
        // A count past a whole number of workgroups, in whole blocks; spare room after it.
        const int64_t n = r.per_wg + 768, spare = 64;
        const std::vector<float> x = uniform(n, 7 + r.type);
        std::vector<uint8_t> src;
        if (r.type == OVRA_TYPE_F32) {
            src.resize(n * 4);
            memcpy(src.data(), x.data(), n * 4);
        } else {
            src = quantize(r.type, x, 256);
        }
        const std::vector<float> ref = r.type == OVRA_TYPE_F32 ? x : to_float(r.type, src.data(), n);
        // Blocks are read as whole words: the buffer ends on a word.
        vk_buffer in = ovra_vk_create_buffer_device(be.dev(), (src.size() + 3) / 4 * 4);
        vk_buffer out = ovra_vk_create_buffer_device(be.dev(), (n + spare) * 2);
        ovra_vk_buffer_write(in, 0, src.data(), src.size());
        ovra_vk_buffer_memset(out, 0, 0xFFFFFFFFu, (n + spare) * 2);
        be.run([&](vk_context_struct& c) {
            ovra_vk_request_descriptor_sets(be.ctx, p, 1);
            ovra_vk_allocate_descriptor_sets(be.ctx);
            const uint32_t shape[4] = {(uint32_t)n, 1, 1, 1};
            ovra_vk_dispatch_to_fp16(be.ctx, c, p, {in, 0, in->size}, {out, 0, out->size}, shape, n);
        });
        std::vector<uint16_t> got(n + spare);
        ovra_vk_buffer_read(out, 0, got.data(), got.size() * 2);
        int bad = 0;
        for (int64_t i = 0; i < n && bad < 5; i++) {
            if (f16_steps(got[i], ovra_fp32_to_fp16(ref[i])) > 1) {
                ADD_FAILURE() << "value " << i << ": " << ovra_fp16_to_fp32(got[i]) << " vs " << ref[i];
                bad++;
            }
        }
        for (int64_t i = n; i < n + spare; i++) ASSERT_EQ(got[i], 0xFFFF) << "written past the count at " << i;
    }
}

// A conversion of more than 512 workgroups folds over y; the transposing q8_0
// conversion exchanges dimensions 1 and 2.
TEST(VkDequant, FoldedAndTransposedConversions) {
    vk_backend be;
    ASSERT_NE(be.ctx, nullptr);
    {
        vk_pipeline p = ovra_vk_get_to_fp16_pipeline(be.ctx, OVRA_TYPE_F32);
        be.ensure_compiled(p);
        const int64_t n = 513 * 4096 + 100;
        const std::vector<float> x = uniform(n, 3);
        vk_buffer in = ovra_vk_create_buffer_device(be.dev(), n * 4);
        vk_buffer out = ovra_vk_create_buffer_device(be.dev(), n * 2);
        ovra_vk_buffer_write(in, 0, x.data(), n * 4);
        be.run([&](vk_context_struct& c) {
            ovra_vk_request_descriptor_sets(be.ctx, p, 1);
            ovra_vk_allocate_descriptor_sets(be.ctx);
            const uint32_t shape[4] = {(uint32_t)n, 1, 1, 1};
            ovra_vk_dispatch_to_fp16(be.ctx, c, p, {in, 0, in->size}, {out, 0, out->size}, shape, n);
        });
        std::vector<uint16_t> got(n);
        ovra_vk_buffer_read(out, 0, got.data(), n * 2);
        for (int64_t i = 0; i < n; i++) ASSERT_LE(f16_steps(got[i], ovra_fp32_to_fp16(x[i])), 1) << i;
    }
    vk_pipeline p = be.dev()->pipeline_dequant_transpose[OVRA_TYPE_Q8_0];
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "dequant_q8_0_transpose");
    be.ensure_compiled(p);
    const int64_t shapes[][4] = {{32, 2, 3, 1}, {64, 5, 7, 2}};
    for (const auto& s : shapes) {
        const int64_t n = s[0] * s[1] * s[2] * s[3];
        const std::vector<float> x = uniform(n, 5);
        const std::vector<uint8_t> src = quantize(OVRA_TYPE_Q8_0, x, 32);
        const std::vector<float> ref = to_float(OVRA_TYPE_Q8_0, src.data(), n);
        vk_buffer in = ovra_vk_create_buffer_device(be.dev(), src.size());
        vk_buffer out = ovra_vk_create_buffer_device(be.dev(), n * 2);
        ovra_vk_buffer_write(in, 0, src.data(), src.size());
        be.run([&](vk_context_struct& c) {
            ovra_vk_request_descriptor_sets(be.ctx, p, 1);
            ovra_vk_allocate_descriptor_sets(be.ctx);
            const uint32_t shape[4] = {(uint32_t)s[0], (uint32_t)s[1], (uint32_t)s[2], (uint32_t)s[3]};
            ovra_vk_dispatch_to_fp16(be.ctx, c, p, {in, 0, in->size}, {out, 0, out->size}, shape, n);
        });
        std::vector<uint16_t> got(n);
        ovra_vk_buffer_read(out, 0, got.data(), n * 2);
        for (int64_t i3 = 0; i3 < s[3]; i3++)
            for (int64_t i2 = 0; i2 < s[2]; i2++)
                for (int64_t i1 = 0; i1 < s[1]; i1++)
                    for (int64_t i0 = 0; i0 < s[0]; i0++) {
                        const int64_t from = i0 + s[0] * (i1 + s[1] * (i2 + s[2] * i3));
                        const int64_t to = i0 + s[0] * (i2 + s[2] * (i1 + s[1] * i3));
                        ASSERT_LE(f16_steps(got[to], ovra_fp32_to_fp16(ref[from])), 1) << from;
                    }
        if (s[0] == 32) {
            EXPECT_LE(f16_steps(got[96 + 5], ovra_fp32_to_fp16(ref[32 + 5])), 1);
        }
    }
}

TEST(VkDequant, TypesWithoutConversion) {
    vk_backend be;
    ASSERT_NE(be.ctx, nullptr);
    for (ovra_type t : {OVRA_TYPE_F16, OVRA_TYPE_BF16, OVRA_TYPE_Q8_1, OVRA_TYPE_Q8_K, OVRA_TYPE_I8, OVRA_TYPE_I32,
                        OVRA_TYPE_F64, OVRA_TYPE_F8_E4M3}) {
        EXPECT_FALSE(ovra_vk_get_to_fp16_pipeline(be.ctx, t)) << ovra_type_name(t);
    }
}

TEST(VkDequant, FoldedElementCounts) {
    struct row {
        uint64_t n;
        uint32_t per_wg, max_y;
        std::array<uint32_t, 3> want;
    } rows[] = {
        {100, 4096, 65535, {100, 1, 1}},
        {512ull * 4096, 4096, 65535, {512 * 4096, 1, 1}},
        {512ull * 4096 + 1, 4096, 65535, {512 * 4096, 2, 1}},
        // 65,535 x 4096 values and more: past the x limit without the fold.
        {65536ull * 4096, 4096, 65535, {512 * 4096, 128, 1}},
        {4294967295ull, 1024, 65535, {512 * 1024, 8192, 1}},
        {512ull * 1024 * 65536, 1024, 65535, {0, 0, 0}},
    };
    for (const row& r : rows) EXPECT_EQ(ovra_vk_fold_elements(r.n, r.per_wg, r.max_y), r.want) << r.n;
}

// ---- the contiguous copy ----

TEST(VkContiguousCopy, PermutedViewsBecomePacked) {
    vk_backend be;
    ASSERT_NE(be.ctx, nullptr);
    ovra_context* octx = ovra_init({16 * ovra_tensor_overhead(), nullptr, true});
    ovra_tensor* a32 = ovra_new_tensor_4d(octx, OVRA_TYPE_F32, 7, 5, 3, 2);
    ovra_tensor* a16 = ovra_new_tensor_4d(octx, OVRA_TYPE_F16, 9, 4, 3, 1);
    ovra_backend_buffer_t buf = ovra_backend_alloc_ctx_tensors(octx, be.backend);
    ASSERT_NE(buf, nullptr);
    struct row {
        ovra_tensor* base;
        int perm[4];
        ovra_type to;
    } rows[] = {{a32, {1, 0, 2, 3}, OVRA_TYPE_F32}, {a32, {2, 0, 3, 1}, OVRA_TYPE_F16}, {a16, {0, 2, 1, 3}, OVRA_TYPE_F16}};
    for (const row& r : rows) {
        const int64_t n = ovra_nelements(r.base);
        const std::vector<float> x = uniform(n, 9);
        std::vector<uint16_t> h(n);
        for (int64_t i = 0; i < n; i++) h[i] = ovra_fp32_to_fp16(x[i]);
        if (r.base->type == OVRA_TYPE_F32) ovra_backend_tensor_set(r.base, x.data(), 0, n * 4);
        else ovra_backend_tensor_set(r.base, h.data(), 0, n * 2);
        ovra_tensor* v = ovra_permute(octx, r.base, r.perm[0], r.perm[1], r.perm[2], r.perm[3]);
        vk_pipeline p = ovra_vk_get_cpy_pipeline(be.ctx, v, nullptr, r.to);
        ASSERT_TRUE(p);
        be.ensure_compiled(p);
        const size_t out_ts = ovra_type_size(r.to);
        vk_buffer out = ovra_vk_create_buffer_device(be.dev(), n * out_ts);
        be.run([&](vk_context_struct& c) {
            ovra_vk_request_descriptor_sets(be.ctx, p, 1);
            ovra_vk_allocate_descriptor_sets(be.ctx);
            ovra_vk_cpy_to_contiguous(be.ctx, c, p, v, ovra_vk_tensor_subbuffer(be.ctx, r.base, true),
                                      {out, 0, out->size});
        });
        std::vector<uint8_t> got(n * out_ts);
        ovra_vk_buffer_read(out, 0, got.data(), got.size());
        int64_t i = 0;
        for (int64_t i3 = 0; i3 < v->ne[3]; i3++)
            for (int64_t i2 = 0; i2 < v->ne[2]; i2++)
                for (int64_t i1 = 0; i1 < v->ne[1]; i1++)
                    for (int64_t i0 = 0; i0 < v->ne[0]; i0++, i++) {
                        const size_t off = i0 * v->nb[0] + i1 * v->nb[1] + i2 * v->nb[2] + i3 * v->nb[3];
                        const int64_t src = (int64_t)(off / ovra_type_size(r.base->type));
                        const float want = r.base->type == OVRA_TYPE_F32 ? x[src] : ovra_fp16_to_fp32(h[src]);
                        float g;
                        if (r.to == OVRA_TYPE_F32) memcpy(&g, &got[i * 4], 4);
                        else g = ovra_fp16_to_fp32(*reinterpret_cast<uint16_t*>(&got[i * 2]));
                        const float tol = r.to == OVRA_TYPE_F16 ? 1e-3f * std::fabs(want) : 0.0f;
                        ASSERT_LE(std::fabs(g - want), tol) << i;
                    }
    }
    ovra_backend_buffer_free(buf);
    ovra_free(octx);
}

// ---- products through graphs, against the CPU backend ----

struct mm_case {
    ovra_type a, b;
    int64_t m, n, k;
    int64_t ne02 = 1, ne03 = 1, ne12 = 1, ne13 = 1;
    int prec = 0;           // the node's precision hint
    bool permute_a = false; // src0 and src1 as permuted views (copied to packed order)
    bool permute_b = false;
    // f32 src0 as a view of a larger buffer: rows `a_row_pad` elements longer than K, starting
    // `a_offset` elements in (off every binding alignment when odd).
    int64_t a_row_pad = 0, a_offset = 0;
};

// One product graph: weights quantised by the CPU quantiser, activations
// uniform in [-1, 1]; returns the result (empty on failure).
std::vector<float> run_mm(ovra_backend_t backend, const mm_case& c, bool cpu) {
    ovra_context* ctx = ovra_init({16 * ovra_tensor_overhead() + ovra_graph_overhead_custom(16, false), nullptr, true});
    const bool view_a = c.a_row_pad != 0 || c.a_offset != 0;
    ovra_tensor* a = view_a ? ovra_new_tensor_1d(ctx, c.a, (c.k + c.a_row_pad) * c.m * c.ne02 * c.ne03 + c.a_offset)
                     : c.permute_a ? ovra_new_tensor_4d(ctx, c.a, c.k, c.ne02, c.m, c.ne03)
                                   : ovra_new_tensor_4d(ctx, c.a, c.k, c.m, c.ne02, c.ne03);
    // The CPU reads f16 activations only with f16 weights, and no block-type ones: its graph widens them (exactly).
    const bool widen = cpu && ((c.b == OVRA_TYPE_F16 && c.a != OVRA_TYPE_F16) || ovra_is_quantized(c.b));
    ovra_tensor* b = c.permute_b ? ovra_new_tensor_4d(ctx, c.b, c.k, c.ne12, c.n, c.ne13)
                                 : ovra_new_tensor_4d(ctx, c.b, c.k, c.n, c.ne12, c.ne13);
    ovra_tensor* av = c.permute_a ? ovra_permute(ctx, a, 0, 2, 1, 3) : a;
    if (view_a) {
        const size_t ts = ovra_type_size(c.a), row = (c.k + c.a_row_pad) * ts;
        av = ovra_view_4d(ctx, a, c.k, c.m, c.ne02, c.ne03, row, row * c.m, row * c.m * c.ne02, c.a_offset * ts);
    }
    ovra_tensor* bv = c.permute_b ? ovra_permute(ctx, b, 0, 2, 1, 3) : b;
    if (widen) bv = ovra_cpy(ctx, bv, ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, c.k, c.n, c.ne12, c.ne13));
    ovra_tensor* out = ovra_mul_mat(ctx, av, bv);
    if (c.prec) ovra_set_prec(out, (ovra_prec)c.prec);
    ovra_cgraph* g = ovra_new_graph_custom(ctx, 16, false);
    ovra_build_forward_expand(g, out);
    ovra_backend_buffer_t buf = ovra_backend_alloc_ctx_tensors(ctx, backend);
    std::vector<float> result;
    if (buf != nullptr) {
        const int64_t na = ovra_nelements(a), nb = ovra_nelements(b);
        const std::vector<float> xa = uniform(na, 11 + c.a), xb = uniform(nb, 13);
        if (c.a == OVRA_TYPE_F32) {
            ovra_backend_tensor_set(a, xa.data(), 0, na * 4);
        } else {
            const std::vector<uint8_t> q = quantize(c.a, xa, c.k);
            ovra_backend_tensor_set(a, q.data(), 0, q.size());
        }
        if (c.b == OVRA_TYPE_F32) {
            ovra_backend_tensor_set(b, xb.data(), 0, nb * 4);
        } else {
            const std::vector<uint8_t> q = quantize(c.b, xb, c.k);
            ovra_backend_tensor_set(b, q.data(), 0, q.size());
        }
        if (ovra_backend_graph_compute_async(backend, g) == OVRA_EXIT_SUCCESS) {
            ovra_backend_synchronize(backend);
            result.resize(ovra_nelements(out));
            ovra_backend_tensor_get(out, result.data(), 0, result.size() * 4);
        }
        ovra_backend_buffer_free(buf);
    }
    ovra_free(ctx);
    return result;
}

double nmse(const std::vector<float>& v, const std::vector<float>& c) {
    double num = 0, den = 0;
    for (size_t i = 0; i < c.size(); i++) {
        num += ((double)v[i] - c[i]) * ((double)v[i] - c[i]);
        den += (double)c[i] * c[i];
    }
    return num / den;
}

vk_backend& shared_vk() {
    static vk_backend vk;
    return vk;
}

// Runs the case on both backends and checks the bound and the pipelines the
// Vulkan graph dispatched (each expected name a prefix of one of them).
void check_mm(const mm_case& c, double bound, const std::vector<std::string>& want) {
    SCOPED_TRACE(std::string(ovra_type_name(c.a)) + " x " + ovra_type_name(c.b) + " m" + std::to_string(c.m) + " n" +
                 std::to_string(c.n) + " k" + std::to_string(c.k) + " prec" + std::to_string(c.prec));
    static ovra_backend_t cpu = ovra_backend_cpu_init();
    vk_backend& vk = shared_vk();
    ASSERT_NE(vk.ctx, nullptr);
    const std::vector<float> ref = run_mm(cpu, c, true);
    std::vector<std::string> trace;
    ovra_vk_mul_mat_trace = &trace;
    const std::vector<float> got = run_mm(vk.backend, c, false);
    ovra_vk_mul_mat_trace = nullptr;
    ASSERT_FALSE(ref.empty());
    ASSERT_EQ(got.size(), ref.size());
    EXPECT_LE(nmse(got, ref), bound);
    vk_mm::expect_prefixes_ran(trace, want);
}

using vk_mm::all_types;
using vk_mm::bound;
using vk_mm::lower;

std::string tiled_set(ovra_type a, bool f16acc) {
    switch (a) {
        case OVRA_TYPE_F32: return "matmul_f32_f32";
        case OVRA_TYPE_F16: return f16acc ? "matmul_f16_f32_f16acc" : "matmul_f16_f32_";
        case OVRA_TYPE_BF16: return "matmul_bf16";
        default: break;
    }
    const std::string n = ovra_type_name(a);
    if (n.compare(0, 2, "iq") == 0 || a == OVRA_TYPE_MXFP4 || a == OVRA_TYPE_NVFP4) {
        return "matmul_" + lower(n.c_str()) + "_f32" + (f16acc ? "_f16acc" : "_");
    }
    return f16acc ? "matmul_quant_f32_f16acc" : "matmul_quant_f32_";
}

TEST(VkMulMat, TiledEveryTypeBothAccumulators) {
    for (ovra_type a : all_types) {
        for (int prec : {0, 10}) {
            const bool f16acc = prec == 0 && a != OVRA_TYPE_F32 && a != OVRA_TYPE_BF16;
            mm_case c{a, a == OVRA_TYPE_BF16 ? OVRA_TYPE_BF16 : OVRA_TYPE_F32, 64, 33, 256};
            c.prec = prec;
            check_mm(c, bound(a, f16acc), {tiled_set(a, f16acc)});
        }
    }
}

TEST(VkMulMat, VectorEveryTypeBothVectorTypes) {
    for (ovra_type a : all_types) {
        for (ovra_type b : {OVRA_TYPE_F32, OVRA_TYPE_F16}) {
            const std::string name = "mul_mat_vec_" + lower(ovra_type_name(a)) + (b == OVRA_TYPE_F32 ? "_f32_f32" : "_f16_f32");
            check_mm({a, b, 64, 1, 256}, bound(a, false), {name});
        }
    }
}

TEST(VkMulMat, VectorColumnsAndBatches) {
    for (ovra_type a : {OVRA_TYPE_F16, OVRA_TYPE_Q4_0, OVRA_TYPE_Q4_K, OVRA_TYPE_IQ2_XXS}) {
        for (int64_t n : {2, 3, 5, 8}) check_mm({a, OVRA_TYPE_F32, 64, n, 256}, bound(a, false), {"mul_mat_vec_"});
    }
    // Broadcast over both batch dimensions, one column each.
    mm_case c{OVRA_TYPE_F16, OVRA_TYPE_F32, 40, 1, 64, 2, 1, 6, 2};
    check_mm(c, bound(OVRA_TYPE_F16, false), {"mul_mat_vec_f16_f32_f32"});
    c.a = OVRA_TYPE_Q8_0;
    check_mm(c, bound(OVRA_TYPE_Q8_0, false), {"mul_mat_vec_q8_0_f32_f32"});
}

// The four-subgroup variant, which lavapipe never picks by itself.
TEST(VkMulMat, VectorVariantOne) {
    vk_backend& vk = shared_vk();
    ASSERT_NE(vk.ctx, nullptr);
    vk.dev()->force_mul_mat_vec_variant1 = true;
    for (ovra_type a : {OVRA_TYPE_F16, OVRA_TYPE_Q4_0, OVRA_TYPE_Q4_K, OVRA_TYPE_IQ2_XXS}) {
        for (int64_t n : {1, 3}) {
            EXPECT_EQ(ovra_vk_get_dequantize_mul_mat_vec(*vk.dev(), a, OVRA_TYPE_F32, (uint32_t)n, 64, 256),
                      vk.dev()->pipeline_mul_mat_vec_f32_f32[1][a][n - 1]);
            check_mm({a, OVRA_TYPE_F32, 64, n, 256}, bound(a, false), {"mul_mat_vec_"});
        }
    }
    vk.dev()->force_mul_mat_vec_variant1 = false;
}

TEST(VkMulMat, TilesBatchesAndConversions) {
    // Small, medium and large tiles; K on and off the alignment.
    for (ovra_type a : {OVRA_TYPE_F32, OVRA_TYPE_F16, OVRA_TYPE_Q4_0, OVRA_TYPE_Q6_K, OVRA_TYPE_IQ2_XXS,
                        OVRA_TYPE_NVFP4}) {
        for (int64_t mn : {32, 64, 130}) {
            check_mm({a, OVRA_TYPE_F32, mn, mn, 256}, bound(a, a != OVRA_TYPE_F32), {"matmul_"});
        }
    }
    check_mm({OVRA_TYPE_F32, OVRA_TYPE_F32, 130, 130, 100}, 1e-6, {"matmul_f32_f32_2"});
    check_mm({OVRA_TYPE_Q4_0, OVRA_TYPE_F32, 8, 9, 96}, 5e-4, {"matmul_quant_f32_f16acc_0"});
    // Broadcast batches.
    check_mm({OVRA_TYPE_F16, OVRA_TYPE_F32, 40, 20, 64, 2, 1, 6, 2}, 2e-4, {"matmul_f16_f32"});
    check_mm({OVRA_TYPE_Q4_K, OVRA_TYPE_F32, 40, 20, 256, 2, 1, 6, 2}, 5e-4, {"matmul_quant_f32"});
    // f16 activations: block weights expanded to f16 first; f32 weights read them as they are.
    for (ovra_type a : {OVRA_TYPE_Q4_0, OVRA_TYPE_Q5_K, OVRA_TYPE_IQ3_S, OVRA_TYPE_MXFP4}) {
        check_mm({a, OVRA_TYPE_F16, 64, 33, 256}, 5e-4, {"dequant_", "matmul_f16_f16acc"});
    }
    check_mm({OVRA_TYPE_F32, OVRA_TYPE_F16, 64, 33, 256}, 1e-6, {"matmul_f32_f16"});
    check_mm({OVRA_TYPE_F16, OVRA_TYPE_F16, 64, 33, 256}, 2e-4, {"matmul_f16_f16acc"});
    // Permuted views are copied to packed order first.
    mm_case p{OVRA_TYPE_F16, OVRA_TYPE_F32, 24, 20, 64, 3, 1, 3, 1};
    p.permute_a = p.permute_b = true;
    // Strided activations enter as f16.
    check_mm(p, 2e-4, {"cpy_16", "cpy_f32_f16", "matmul_f16_f16acc"});
    // One column: the permuted kernel reads both views in place.
    p.n = 1;
    check_mm(p, 1e-5, {"mul_mat_vec_p021_f16_f32"});
}

// A single weight row against many activation columns: the activations become the matrix.
TEST(VkMulMat, SwappedVectorProduct) {
    check_mm({OVRA_TYPE_F16, OVRA_TYPE_F32, 1, 100, 256}, 1e-5, {"mul_mat_vec_f32_f16_f32"});
    check_mm({OVRA_TYPE_F32, OVRA_TYPE_Q4_K, 1, 20, 256}, 2e-4, {"mul_mat_vec_q4_k_f32_f32"});
}

TEST(VkMulMat, ManyBatchMatricesTakeTwoDispatches) {
    // 70,000 matrices of 4 x 4 x 32: the z limit of 65,535 splits the product.
    check_mm({OVRA_TYPE_F32, OVRA_TYPE_F32, 4, 4, 32, 1, 1, 70000, 1}, 1e-6, {"matmul_f32_f32"});
}

// Split products through the core-count hook: lavapipe reports no cores, so it never splits by itself.
TEST(VkMulMat, SplitK) {
    vk_backend& vk = shared_vk();
    ASSERT_NE(vk.ctx, nullptr);
    vk.dev()->shader_core_count = 32;
    check_mm({OVRA_TYPE_F16, OVRA_TYPE_F32, 64, 32, 4096, 1, 1, 2, 1}, 2e-4, {"matmul_f16_f32_f16acc_aligned_0", "split_k_reduce"});
    check_mm({OVRA_TYPE_Q4_0, OVRA_TYPE_F32, 100, 64, 8192}, 5e-4, {"matmul_quant_f32_f16acc_aligned_1", "split_k_reduce"});
    check_mm({OVRA_TYPE_F32, OVRA_TYPE_F32, 64, 32, 4096}, 1e-6, {"split_k_reduce"});
    vk.dev()->shader_core_count = 0;
}

// The reduction over more than 512 workgroups runs folded over y.
TEST(VkMulMat, SplitReductionFolds) {
    vk_backend be;
    ASSERT_NE(be.ctx, nullptr);
    const vk_pipeline& p = be.dev()->pipeline_split_k_reduce;
    be.ensure_compiled(p);
    const uint32_t ne = 513 * 1024 + 7, splits = 3;
    const std::vector<float> x = uniform((size_t)ne * splits, 21);
    vk_buffer in = ovra_vk_create_buffer_device(be.dev(), x.size() * 4);
    vk_buffer out = ovra_vk_create_buffer_device(be.dev(), ne * 4ull);
    ovra_vk_buffer_write(in, 0, x.data(), x.size() * 4);
    const std::array<uint32_t, 3> elements = ovra_vk_fold_elements(ne, 1024, 65535);
    EXPECT_EQ(elements[1], 2u);
    be.run([&](vk_context_struct& c) {
        ovra_vk_request_descriptor_sets(be.ctx, p, 1);
        ovra_vk_allocate_descriptor_sets(be.ctx);
        ovra_vk_dispatch_pipeline(be.ctx, c, p, {{in, 0, in->size}, {out, 0, out->size}},
                                  vk_op_split_k_reduce_push_constants{ne, splits}, elements);
    });
    std::vector<float> got(ne);
    ovra_vk_buffer_read(out, 0, got.data(), ne * 4);
    for (uint32_t i = 0; i < ne; i++) ASSERT_FLOAT_EQ(got[i], x[i] + x[ne + i] + x[2 * ne + i]) << i;
}

// A weight over the 128 MiB storage range runs in row blocks whose offsets land on the binding alignment.
TEST(VkMulMat, OversizedWeightInRowBlocks) {
    vk_backend& vk = shared_vk();
    ASSERT_NE(vk.ctx, nullptr);
    const uint64_t range = vk.dev()->properties.limits.maxStorageBufferRange;
    ASSERT_LT(range, 68000ull * 1000 * 2);
    for (int64_t n : {1, 9}) {
        check_mm({OVRA_TYPE_F16, OVRA_TYPE_F32, 68000, n, 1000}, 2e-4, {"matmul_f16_f32_f16acc"});
    }
}

TEST(VkMulMatSelect, OversizedWeightsRefusedOrBlocked) {
    vk_device_struct d;
    d.properties.limits.maxStorageBufferRange = 1u << 20;
    d.properties.limits.minStorageBufferOffsetAlignment = 64;
    ovra_context* ctx = ovra_init({32 * ovra_tensor_overhead(), nullptr, true});
    auto product = [&](ovra_type ta, int64_t k, int64_t m, int64_t ne02, ovra_type tb, int64_t n = 3) {
        ovra_tensor* a = ovra_new_tensor_3d(ctx, ta, k, m, ne02);
        ovra_tensor* b = ovra_new_tensor_3d(ctx, tb, k, n, ne02);
        return ovra_mul_mat(ctx, a, b);
    };
    // 600 rows of 2,000 bytes: blocks of floor(2^20 / 4,000) = 262 rows, rounded to 256 for 64-byte offsets.
    ovra_tensor* ok = product(OVRA_TYPE_F16, 1000, 600, 1, OVRA_TYPE_F32);
    EXPECT_EQ(ovra_vk_mul_mat_block_rows(d, ok->src[0]), 256u);
    EXPECT_TRUE(ovra_vk_supports_mul_mat(d, ok));
    EXPECT_FALSE(ovra_vk_supports_mul_mat(d, product(OVRA_TYPE_F16, 1000, 600, 2, OVRA_TYPE_F32)));  // batched
    // One row over half the range: no block fits.
    ovra_tensor* wide = product(OVRA_TYPE_F32, 140000, 4, 1, OVRA_TYPE_F32);
    EXPECT_EQ(ovra_vk_mul_mat_block_rows(d, wide->src[0]), 0u);
    EXPECT_FALSE(ovra_vk_supports_mul_mat(d, wide));
    // Tiled block weights with f16 activations would need an f16 copy over the range; f32 ones read them in place,
    // and so do the f16 vector kernels.
    EXPECT_FALSE(ovra_vk_supports_mul_mat(d, product(OVRA_TYPE_Q4_0, 8192, 150, 1, OVRA_TYPE_F16, 9)));
    EXPECT_TRUE(ovra_vk_supports_mul_mat(d, product(OVRA_TYPE_Q4_0, 8192, 150, 1, OVRA_TYPE_F32, 9)));
    EXPECT_TRUE(ovra_vk_supports_mul_mat(d, product(OVRA_TYPE_Q4_0, 8192, 150, 1, OVRA_TYPE_F16, 3)));
    ovra_free(ctx);
}

// Weights past the storage range with and without the 64-bit-indexing variants: a batched product reads
// a packed, aligned weight in place through them; conversions and the other operands stay within the range.
TEST(VkMulMatSelect, WeightsPastTheRangeWithSixtyFourBitIndexing) {
    ovra_context* ctx = ovra_init({64 * ovra_tensor_overhead(), nullptr, true});
    const ovra_type F32 = OVRA_TYPE_F32, F16 = OVRA_TYPE_F16;
    auto weights = [&](ovra_type t, int64_t k, int64_t m, int64_t ne02) { return ovra_new_tensor_3d(ctx, t, k, m, ne02); };
    auto product = [&](ovra_tensor* a, ovra_type tb, int64_t n) {
        return ovra_mul_mat(ctx, a, ovra_new_tensor_3d(ctx, tb, a->ne[0], n, a->ne[2]));
    };
    // 1000 x 600 f16 is 1.2 MB, over the 1 MiB range.
    ovra_tensor* big = weights(F16, 1000, 600, 4);
    const struct {
        const char* name;
        ovra_tensor* node;
        bool without, with;  // supported without and with the variants
        uint64_t max_buffer = 0;
    } rows[] = {
        {"batched f16, tiled", product(weights(F16, 1000, 600, 2), F32, 9), false, true},
        {"batched f16, vector", product(weights(F16, 1000, 600, 2), F32, 1), false, true},
        {"batched q8_0, tiled", product(weights(OVRA_TYPE_Q8_0, 8192, 150, 2), F32, 9), false, true},
        {"batched bf16, tiled", product(weights(OVRA_TYPE_BF16, 1000, 600, 2), OVRA_TYPE_BF16, 9), false, true},
        // A block weight that f16 activations make expand to f16 in the scratch: over the range either way.
        {"batched q8_0, f16 activations", product(weights(OVRA_TYPE_Q8_0, 8192, 150, 2), F16, 9), false, false},
        {"past the largest buffer", product(weights(F16, 1000, 600, 2), F32, 9), false, false, 2000000},
        {"strided weight", product(ovra_view_3d(ctx, big, 1000, 600, 2, big->nb[1], 2 * big->nb[2], 0), F32, 9), false,
         false},
        {"misaligned weight", product(ovra_view_3d(ctx, big, 1000, 600, 2, big->nb[1], big->nb[2], 32), F32, 9), false,
         false},
        // Activations past the range: the variant is chosen by the weight alone.
        {"activations past the range", product(weights(F32, 100000, 2, 2), F32, 3), false, false},
        // A single result matrix runs in row blocks whatever the device has.
        {"single matrix, row blocks", product(weights(F16, 1000, 600, 1), F32, 3), true, true},
    };
    for (const auto& r : rows) {
        for (bool on : {false, true}) {
            vk_device_struct d;
            d.properties.limits.maxStorageBufferRange = 1u << 20;
            d.properties.limits.minStorageBufferOffsetAlignment = 64;
            d.shader_64b_indexing = on;
            d.max_buffer_size = r.max_buffer;
            EXPECT_EQ(ovra_vk_device_supports_op(d, r.node), on ? r.with : r.without) << r.name << (on ? ", with" : ", without");
        }
    }
    ovra_free(ctx);
}

// ---- Walsh-Hadamard products ----

// y = x H with H marked Walsh-Hadamard; H is random here, so a product that
// read it would not match the CPU's transform.
ovra_tensor* hadamard_product(ovra_context* ctx, ovra_tensor* h, ovra_tensor* x) {
    ovra_tensor* y = ovra_mul_mat(ctx, h, x);
    ovra_mul_mat_set_fwht(y, true);
    return y;
}

TEST(VkMulMat, HadamardProductsRunAsTheTransform) {
    using vk_parity::graph_run;
    const ovra_type F32 = OVRA_TYPE_F32, F16 = OVRA_TYPE_F16;
    const std::vector<std::string> no_product = {"matmul", "mul_mat"};
    auto plain = [&](ovra_type t, int64_t n, int64_t rows, int64_t batch) {
        return [=](graph_run& g) { g.out = hadamard_product(g.ctx, g.in(F32, n, n), g.in(t, n, rows, batch)); };
    };
    // On lavapipe (subgroups of 8) lengths up to 512 take the subgroup form, longer ones shared memory.
    vk_parity::expect_parity({
        {"f32 64x7", plain(F32, 64, 7, 1), 1e-6, {"fwht_f32"}, nullptr, no_product},
        {"f16 1024x3", plain(F16, 1024, 3, 1), 1e-5, {"fwht_shmem_f16"}, nullptr, no_product},
        {"f32 128x3x2", plain(F32, 128, 3, 2), 1e-6, {"fwht_f32"}, nullptr, no_product},
        // Rows of a view one float into its buffer: bound with its misalignment.
        {"misaligned view",
         [&](graph_run& g) {
             ovra_tensor* x = ovra_view_2d(g.ctx, g.in(F32, 64 * 5 + 1), 64, 5, 64 * 4, 4);
             g.out = hadamard_product(g.ctx, g.in(F32, 64, 64), x);
         },
         1e-6, {"fwht_f32"}, nullptr, no_product},
        // One column with an addition behind it: not fused into a matrix-vector product.
        {"with an addition",
         [&](graph_run& g) {
             g.out = ovra_add(g.ctx, hadamard_product(g.ctx, g.in(F32, 256, 256), g.in(F32, 256)), g.in(F32, 256));
         },
         1e-6, {"fwht_f32"}, nullptr, no_product},
    });
}

TEST(VkMulMatSelect, HadamardSupport) {
    ovra_context* ctx = ovra_init({32 * ovra_tensor_overhead(), nullptr, true});
    const ovra_type F32 = OVRA_TYPE_F32, F16 = OVRA_TYPE_F16, I32 = OVRA_TYPE_I32;
    const struct {
        const char* name;
        ovra_type h, x;
        int64_t k, m, batch;  // matrix k x m, activations k x 3 x batch
        bool pipelines, supported;
    } rows[] = {
        // A matrix type no product reads: only the transform serves it.
        {"transform", I32, F32, 64, 64, 1, true, true},
        {"f16 activations", I32, F16, 64, 64, 1, true, true},
        {"no pipeline", I32, F32, 64, 64, 1, false, false},
        {"no transform length", I32, F32, 96, 96, 1, true, false},
        {"matrix not square", I32, F32, 64, 32, 1, true, false},
        // 1024 x 1024 f32 is over the 1 MiB range: a single result runs in row blocks, a batched one as the
        // transform (a product would bind the matrix past the range).
        {"row blocks", F32, F32, 1024, 1024, 1, true, true},
        {"batched over the range", F32, F32, 1024, 1024, 2, true, true},
        {"batched over the range, no pipeline", F32, F32, 1024, 1024, 2, false, false},
    };
    for (const auto& r : rows) {
        vk_device_struct d;
        d.properties.limits.maxStorageBufferRange = 1u << 20;
        d.properties.limits.minStorageBufferOffsetAlignment = 64;
        if (r.pipelines) {
            for (int k = 0; k < 8; k++) {
                d.pipeline_fwht_f32[k] = std::make_shared<vk_pipeline_struct>();
                d.pipeline_fwht_f16[k] = std::make_shared<vk_pipeline_struct>();
                d.fwht_rows_per_workgroup[k] = 4;
            }
        }
        ovra_tensor* h = ovra_new_tensor_3d(ctx, r.h, r.k, r.m, 1);
        ovra_tensor* y = hadamard_product(ctx, h, ovra_new_tensor_3d(ctx, r.x, r.k, 3, r.batch));
        EXPECT_EQ(ovra_vk_supports_mul_mat(d, y), r.supported) << r.name;
    }
    // Unmarked, the batched product over the range is refused.
    vk_device_struct d;
    d.properties.limits.maxStorageBufferRange = 1u << 20;
    EXPECT_FALSE(ovra_vk_supports_mul_mat(
        d, ovra_mul_mat(ctx, ovra_new_tensor_2d(ctx, F32, 1024, 1024), ovra_new_tensor_3d(ctx, F32, 1024, 3, 2))));
    ovra_free(ctx);
}

// ---- expert products ----

struct id_case {
    ovra_type a, b;
    int64_t m, k, n_as, nei0, nei1, ne11;  // ne11 1: one activation row per token, else nei0
    std::vector<int32_t> ids;               // empty: a fixed pattern over all experts
};

// Builds the expert product on `backend` with `ids`; returns the result.
std::vector<float> run_id(ovra_backend_t backend, const id_case& c, const std::vector<int32_t>& ids, bool cpu) {
    ovra_context* ctx = ovra_init({16 * ovra_tensor_overhead() + ovra_graph_overhead_custom(16, false), nullptr, true});
    ovra_tensor* as = ovra_new_tensor_3d(ctx, c.a, c.k, c.m, c.n_as);
    ovra_tensor* b = ovra_new_tensor_3d(ctx, c.b, c.k, c.ne11, c.nei1);
    ovra_tensor* bv = b;
    if (cpu && c.b != OVRA_TYPE_F32) {  // the CPU's expert product reads f32 activations
        bv = ovra_cpy(ctx, b, ovra_new_tensor_3d(ctx, OVRA_TYPE_F32, c.k, c.ne11, c.nei1));
    }
    ovra_tensor* it = ovra_new_tensor_2d(ctx, OVRA_TYPE_I32, c.nei0, c.nei1);
    ovra_tensor* out = ovra_mul_mat_id(ctx, as, bv, it);
    ovra_cgraph* g = ovra_new_graph_custom(ctx, 16, false);
    ovra_build_forward_expand(g, out);
    ovra_backend_buffer_t buf = ovra_backend_alloc_ctx_tensors(ctx, backend);
    std::vector<float> result;
    if (buf != nullptr) {
        const std::vector<float> xa = uniform(ovra_nelements(as), 31 + c.a), xb = uniform(ovra_nelements(b), 37);
        const std::vector<uint8_t> qa =
            c.a == OVRA_TYPE_F32 ? std::vector<uint8_t>((const uint8_t*)xa.data(), (const uint8_t*)(xa.data() + xa.size()))
                                 : quantize(c.a, xa, c.k);
        ovra_backend_tensor_set(as, qa.data(), 0, qa.size());
        const std::vector<uint8_t> qb =
            c.b == OVRA_TYPE_F32 ? std::vector<uint8_t>((const uint8_t*)xb.data(), (const uint8_t*)(xb.data() + xb.size()))
                                 : quantize(c.b, xb, c.k);
        ovra_backend_tensor_set(b, qb.data(), 0, qb.size());
        ovra_backend_tensor_set(it, ids.data(), 0, ids.size() * 4);
        if (ovra_backend_graph_compute_async(backend, g) == OVRA_EXIT_SUCCESS) {
            ovra_backend_synchronize(backend);
            result.resize(ovra_nelements(out));
            ovra_backend_tensor_get(out, result.data(), 0, result.size() * 4);
        }
        ovra_backend_buffer_free(buf);
    }
    ovra_free(ctx);
    return result;
}

// Pairs whose id names no expert give zero rows on Vulkan; the CPU reference runs them as expert 0.
void check_id(const id_case& c, double bound, const char* want) {
    SCOPED_TRACE(std::string(ovra_type_name(c.a)) + " x " + ovra_type_name(c.b) + " nei0 " + std::to_string(c.nei0) +
                 " nei1 " + std::to_string(c.nei1));
    static ovra_backend_t cpu = ovra_backend_cpu_init();
    vk_backend& vk = shared_vk();
    ASSERT_NE(vk.ctx, nullptr);
    std::vector<int32_t> ids = c.ids;
    if (ids.empty()) {
        for (int64_t i = 0; i < c.nei0 * c.nei1; i++) ids.push_back((int32_t)((i * 3 + i / c.nei0) % c.n_as));
    }
    std::vector<int32_t> valid = ids;
    for (auto& e : valid) e = e < 0 || e >= c.n_as ? 0 : e;
    std::vector<float> ref = run_id(cpu, c, valid, true);
    std::vector<std::string> trace;
    ovra_vk_mul_mat_trace = &trace;
    const std::vector<float> got = run_id(vk.backend, c, ids, false);
    ovra_vk_mul_mat_trace = nullptr;
    ASSERT_FALSE(ref.empty());
    ASSERT_EQ(got.size(), ref.size());
    ASSERT_NO_FATAL_FAILURE(vk_mm::expect_zero_rows_for_missing_experts(got, ref, ids, c.n_as, c.m));
    EXPECT_LE(nmse(got, ref), bound);
    bool found = false;
    for (const auto& t : trace) found = found || t == want;
    EXPECT_TRUE(found) << want;
}

TEST(VkMulMatId, VectorPath) {
    for (ovra_type a : all_types) {
        // Brain-float experts always take the tiled expert product.
        const std::string want =
            a == OVRA_TYPE_BF16 ? "matmul_id_bf16_0" : "mul_mat_vec_id_" + lower(ovra_type_name(a)) + "_f32";
        check_id({a, OVRA_TYPE_F32, 32, 256, 4, 2, 3, 1, {}}, bound(a, false), want.c_str());
    }
    // Rows per slot, more slots and tokens; f16 activations widened first.
    check_id({OVRA_TYPE_Q4_0, OVRA_TYPE_F32, 40, 64, 8, 8, 8, 8, {}}, 2e-4, "mul_mat_vec_id_q4_0_f32");
    check_id({OVRA_TYPE_F16, OVRA_TYPE_F16, 40, 64, 8, 2, 1, 2, {}}, 1e-5, "mul_mat_vec_id_f16_f32");
    // Ids outside the experts: zero rows, no reads past the matrices.
    check_id({OVRA_TYPE_Q8_0, OVRA_TYPE_F32, 32, 64, 8, 2, 3, 1, {0, -1, 8, 7, 3, 1000}}, 2e-4,
             "mul_mat_vec_id_q8_0_f32");
}

// ---- choices over made-up device records ----

TEST(VkMulMatSelect, SplitK) {
    vk_device_struct d;
    auto pipe = [](uint32_t bm, uint32_t bn) {
        vk_pipeline p = std::make_shared<vk_pipeline_struct>();
        p->wg_denoms[0] = bm, p->wg_denoms[1] = bn, p->wg_denoms[2] = 1;
        return p;
    };
    struct row {
        uint32_t cores;
        vk_device_architecture arch;
        uint32_t m, n, k, tile;
        bool disable, narrow;
        uint32_t want;
    } rows[] = {
        {32, AMD_WAVE32_DOT, 64, 8, 8192, 64, false, false, 8},  // tiles 1: min(256, 8), no trim
        {0, OTHER, 64, 8, 1000, 32, false, true, 4},             // narrow without cores: 8 trimmed to 4
        {32, OTHER, 64, 32, 4096, 32, false, false, 8},
        {32, OTHER, 100, 64, 8192, 64, false, false, 8},
        {32, OTHER, 160, 128, 4096, 32, false, false, 3},  // 20 tiles: two thirds of the cores
        {32, OTHER, 64, 32, 4096, 32, true, false, 1},
        {0, OTHER, 64, 32, 4096, 32, false, false, 1},     // no core count
        {32, OTHER, 64, 32, 2047, 32, false, false, 1},
        {32, OTHER, 64, 16, 4096, 32, false, false, 1},    // n below the tile
        {32, OTHER, 1024, 1024, 4096, 64, false, false, 1},
        {32, OTHER, 64, 32, 1000, 32, false, true, 1},     // narrow, k below 2048
    };
    for (const row& r : rows) {
        d.shader_core_count = r.cores, d.architecture = r.arch;
        EXPECT_EQ(ovra_vk_select_split_k(d, r.m, r.n, r.k, r.disable, pipe(r.tile, r.tile), r.narrow), r.want)
            << r.m << "x" << r.n << "x" << r.k;
    }
}


TEST(VkMulMatSelect, SetLookupAndFallback) {
    vk_device_struct d;
    auto add = [&](ovra_type a, ovra_type b, bool f16acc) {
        vk_matmul_pipeline_key k;
        k.a_type = a, k.b_type = b, k.f16acc = f16acc;
        d.pipeline_matmul_sets[k].resize(1);
        return &d.pipeline_matmul_sets[k];
    };
    const auto* f16_acc = add(OVRA_TYPE_F16, OVRA_TYPE_F32, true);
    const auto* f16_f32 = add(OVRA_TYPE_F16, OVRA_TYPE_F32, false);
    const auto* q4 = add(OVRA_TYPE_Q4_0, OVRA_TYPE_F32, false);
    const auto* f32 = add(OVRA_TYPE_F32, OVRA_TYPE_F32, false);
    struct row {
        bool fp16, coopmat, acc16, coopmat2;
        ovra_type a;
        int prec;
        const vk_matmul_pipeline_set* want;
    } rows[] = {
        {true, false, false, false, OVRA_TYPE_F16, 0, f16_acc},
        {true, false, false, false, OVRA_TYPE_F16, 10, f16_f32},
        {true, false, false, false, OVRA_TYPE_F16, 15, f16_f32},
        {true, false, false, false, OVRA_TYPE_F16, 20, f16_acc},
        {true, false, false, false, OVRA_TYPE_F16, 40, f16_acc},
        {false, false, false, false, OVRA_TYPE_F16, 0, f16_f32},
        {true, true, false, false, OVRA_TYPE_F16, 0, f16_f32},  // coopmat without an f16 accumulator
        {true, true, true, false, OVRA_TYPE_F16, 0, f16_acc},
        {true, false, false, true, OVRA_TYPE_Q4_0, 0, q4},     // f16acc asked, none registered: fallback
        {true, false, false, false, OVRA_TYPE_F32, 0, f32},
        {true, false, false, false, OVRA_TYPE_Q8_0, 0, nullptr},
    };
    for (const row& r : rows) {
        d.fp16 = r.fp16, d.coopmat_support = r.coopmat, d.coopmat_acc_f16_support = r.acc16, d.coopmat2 = r.coopmat2;
        EXPECT_EQ(ovra_vk_find_mul_mat_pipeline(d, r.a, OVRA_TYPE_F32, r.prec, false, false), r.want)
            << ovra_type_name(r.a) << " prec " << r.prec;
    }
}

TEST(VkMulMatSelect, TileBySize) {
    vk_matmul_pipeline_set three(3), one(1), narrow(4);
    narrow[3].narrow_n = 16;
    struct row {
        uint32_t m, n;
        const vk_matmul_pipeline_set* set;
        uint32_t want;
    } rows[] = {{100, 40, &three, 1}, {128, 128, &three, 2}, {32, 500, &three, 0}, {500, 64, &three, 1},
                {500, 500, &one, 0},  {64, 8, &narrow, 3},   {64, 17, &narrow, 0}};
    for (const row& r : rows) EXPECT_EQ(ovra_vk_select_tile_by_size(r.m, r.n, 0, 0, *r.set), r.want) << r.m << "x" << r.n;
}

TEST(VkMulMatSelect, SharedMemoryPass) {
    vk_device_struct d;
    d.subgroup_size = 8;
    for (int t = 0; t < OVRA_TYPE_COUNT; t++)
        for (int k = 0; k < 3; k++) d.mul_mat_tiles[0][k][t] = true;
    // The 32-bit sub-path: large quantised tiles (33 x 256 x 4 bytes) exceed 32 KiB, medium ones fit.
    d.fp16 = false;
    d.properties.limits.maxComputeSharedMemorySize = 32768;
    ovra_vk_matmul_shmem_pass(d);
    EXPECT_FALSE(d.mul_mat_tiles[0][0][OVRA_TYPE_Q4_0]);
    EXPECT_TRUE(d.mul_mat_tiles[0][1][OVRA_TYPE_Q4_0]);
    EXPECT_TRUE(d.mul_mat_tiles[0][2][OVRA_TYPE_Q4_0]);
    // 16-bit: the large tile fits except where the codebook tips it over.
    d.fp16 = true;
    d.properties.limits.maxComputeSharedMemorySize = 20000;
    for (int t = 0; t < OVRA_TYPE_COUNT; t++) d.mul_mat_tiles[0][0][t] = true;
    ovra_vk_matmul_shmem_pass(d);
    EXPECT_TRUE(d.mul_mat_tiles[0][0][OVRA_TYPE_Q4_0]);
    EXPECT_FALSE(d.mul_mat_tiles[0][0][OVRA_TYPE_IQ2_S]);
    d.properties.limits.maxComputeSharedMemorySize = 1024;
    testing::internal::CaptureStderr();
    EXPECT_THROW(
        {
            try {
                ovra_vk_matmul_shmem_pass(d);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Shared memory size too small for matrix multiplication.");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ovra_vulkan: Error: Shared memory size too small"),
              std::string::npos);
}

// ---- the conversion cache ----

// Two products share strided activations, which one conversion serves; an
// in-place write to them, and a second graph in the same tensor records with
// new data, convert them again.
TEST(VkMulMat, ConversionCacheNeverServesStaleActivations) {
    static ovra_backend_t cpu = ovra_backend_cpu_init();
    vk_backend& vk = shared_vk();
    ASSERT_NE(vk.ctx, nullptr);
    const int64_t k = 64, m = 40, n = 20;
    // mode 0: x W1, x W2; mode 1: x W1, x += y (in place), x W2.
    auto run = [&](ovra_backend_t backend, int mode, int rounds, std::vector<std::string>* trace) {
        ovra_context* ctx = ovra_init({32 * ovra_tensor_overhead() + ovra_graph_overhead_custom(32, false), nullptr, true});
        ovra_tensor* w1 = ovra_new_tensor_2d(ctx, OVRA_TYPE_F16, k, m);
        ovra_tensor* w2 = ovra_new_tensor_2d(ctx, OVRA_TYPE_F16, k, m);
        ovra_tensor* x = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, 2 * k, n);
        ovra_tensor* y = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, 2 * k, n);
        ovra_tensor* xt = ovra_view_2d(ctx, x, k, n, x->nb[1], 0);  // strided: copied to packed order
        ovra_tensor* o1 = ovra_mul_mat(ctx, w1, xt);
        ovra_tensor* o2 = ovra_mul_mat(ctx, w2, xt);
        ovra_cgraph* g = ovra_new_graph_custom(ctx, 32, false);
        ovra_build_forward_expand(g, o1);
        if (mode == 1) {
            ovra_tensor* sum = ovra_add_inplace(ctx, x, y);
            ovra_build_forward_expand(g, sum);
        }
        ovra_build_forward_expand(g, o2);
        ovra_backend_buffer_t buf = ovra_backend_alloc_ctx_tensors(ctx, backend);
        std::vector<float> result;
        std::vector<std::vector<float>> inputs;  // alive until the queued writes ran
        inputs.reserve(2 * rounds);
        for (int r = 0; r < rounds && buf != nullptr; r++) {
            if (r == 0) {
                for (ovra_tensor* t : {w1, w2}) {
                    const std::vector<float> v = uniform(k * m, 40 + (t == w2));
                    std::vector<uint16_t> h(v.size());
                    for (size_t i = 0; i < v.size(); i++) h[i] = ovra_fp32_to_fp16(v[i]);
                    ovra_backend_tensor_set(t, h.data(), 0, h.size() * 2);
                }
            }
            inputs.push_back(uniform(2 * n * k, 50 + r));
            inputs.push_back(uniform(2 * n * k, 60));
            // Queued behind the previous graph, which may still run.
            ovra_backend_tensor_set_async(backend, x, inputs[2 * r].data(), 0, inputs[2 * r].size() * 4);
            ovra_backend_tensor_set_async(backend, y, inputs[2 * r + 1].data(), 0, inputs[2 * r + 1].size() * 4);
            if (trace) ovra_vk_mul_mat_trace = trace;
            const bool ok = ovra_backend_graph_compute_async(backend, g) == OVRA_EXIT_SUCCESS;
            ovra_vk_mul_mat_trace = nullptr;
            if (!ok) break;
            // The second graph follows without a synchronisation in between.
            if (r + 1 < rounds) continue;
            ovra_backend_synchronize(backend);
            for (ovra_tensor* o : {o1, o2}) {
                std::vector<float> v(ovra_nelements(o));
                ovra_backend_tensor_get(o, v.data(), 0, v.size() * 4);
                result.insert(result.end(), v.begin(), v.end());
            }
        }
        if (buf) ovra_backend_buffer_free(buf);
        ovra_free(ctx);
        return result;
    };
    auto copies = [](const std::vector<std::string>& t) {
        return std::count_if(t.begin(), t.end(), [](const std::string& s) { return s.compare(0, 3, "cpy") == 0; });
    };
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode ? "in-place write between the products" : "shared activations");
        const std::vector<float> ref = run(cpu, mode, 2, nullptr);
        std::vector<std::string> trace;
        const std::vector<float> got = run(vk.backend, mode, 2, &trace);
        ASSERT_EQ(got.size(), ref.size());
        ASSERT_FALSE(ref.empty());
        EXPECT_LE(nmse(got, ref), 2e-4);
        // Per graph: one conversion shared, or one per product after the write.
        EXPECT_EQ(copies(trace), mode ? 4 : 2);
    }
}

// ---- the q8_1 quantiser ----

// Groups of four blocks against the host quantiser: scales and sums within one
// f16 step, values within 1; a partial last block quantises as if zero-padded.
TEST(VkQuantizeQ81, MatchesTheCpuQuantiser) {
    vk_backend be;
    ASSERT_NE(be.ctx, nullptr);
    const vk_pipeline& p = be.dev()->pipeline_quantize_q8_1_x4;
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "quantize_q8_1_x4");
    EXPECT_EQ(p->wg_denoms[0], be.dev()->subgroup_size * 4);
    be.ensure_compiled(p);
    const uint64_t grid = (uint64_t)p->wg_denoms[0] * be.dev()->properties.limits.maxComputeWorkGroupCount[0];
    // A partial group and block; more workgroups than the grid holds.
    for (uint32_t ne : {4u, 300u, 4100u, (uint32_t)grid + 100}) {
        SCOPED_TRACE(ne);
        std::vector<float> x = uniform(ne, 9 + ne);
        if (ne >= 128) std::fill(x.begin() + 64, x.begin() + 96, 0.0f);  // a zero block: scale 0
        const uint32_t blocks = (ne + 31) / 32, groups = (blocks + 3) / 4;
        std::vector<float> padded(blocks * 32, 0.0f);
        std::copy(x.begin(), x.end(), padded.begin());
        std::vector<block_q8_1> ref(blocks);
        quantize_row_q8_1_ref(padded.data(), ref.data(), blocks * 32);
        std::vector<float> scale(blocks, 0.0f);  // the unrounded scale of each block
        for (uint32_t i = 0; i < blocks * 32; i++) scale[i / 32] = std::max(scale[i / 32], std::fabs(padded[i]) / 127.0f);
        vk_buffer in = ovra_vk_create_buffer_device(be.dev(), (uint64_t)ne * 4);
        vk_buffer out = ovra_vk_create_buffer_device(be.dev(), (uint64_t)groups * 144);
        ovra_vk_buffer_write(in, 0, x.data(), (uint64_t)ne * 4);
        ovra_vk_buffer_memset(out, 0, 0x5A5A5A5Au, (uint64_t)groups * 144);
        be.run([&](vk_context_struct& c) {
            ovra_vk_request_descriptor_sets(be.ctx, p, 1);
            ovra_vk_allocate_descriptor_sets(be.ctx);
            ovra_vk_quantize_q8_1(be.ctx, c, {in, 0, in->size}, {out, 0, out->size}, ne);
        });
        std::vector<uint8_t> got((size_t)groups * 144);
        ovra_vk_buffer_read(out, 0, got.data(), got.size());
        int bad = 0;
        for (uint32_t b = 0; b < blocks && bad < 5; b++) {
            const uint8_t* g = got.data() + (b / 4) * 144;
            uint16_t d, sum;
            memcpy(&d, g + (b % 4) * 4, 2);
            memcpy(&sum, g + (b % 4) * 4 + 2, 2);
            // A value rounded the other way at a tie moves the sum: it is checked against the values written.
            int qsum = 0;
            for (int j = 0; j < 32; j++) qsum += (int8_t)g[16 + (b % 4) * 32 + j];
            if (f16_steps(d, ref[b].d) > 1 || f16_steps(sum, ovra_fp32_to_fp16(qsum * scale[b])) > 1) {
                ADD_FAILURE() << "block " << b << ": scale " << ovra_fp16_to_fp32(d) << " vs "
                              << ovra_fp16_to_fp32(ref[b].d) << ", sum " << ovra_fp16_to_fp32(sum) << " vs "
                              << ovra_fp16_to_fp32(ref[b].s);
                bad++;
            }
            for (int j = 0; j < 32; j++) {
                const int q = (int8_t)g[16 + (b % 4) * 32 + j];
                if (std::abs(q - ref[b].qs[j]) > 1) {
                    ADD_FAILURE() << "block " << b << " value " << j << ": " << q << " vs " << (int)ref[b].qs[j];
                    bad++;
                    break;
                }
            }
        }
    }
}

// ---- stream-k ----

// The test companion of "matmul_f32_f32": its stream-k set, registered the
// way the cooperative-matrix-2 path registers its own.
struct stream_k_companion {
    vk_backend& be;
    explicit stream_k_companion(vk_backend& b) : be(b) {
        ovra_vk_extra_registrations().push_back([](vk_device_struct& d, vk_shader_load_pass& pass) {
            vk_matmul_pipeline_key key;
            key.a_type = OVRA_TYPE_F32, key.b_type = OVRA_TYPE_F32;
            const char* mod = d.fp16 ? "mm_f32_f32" : "mm_f32_f32_fp32";
            ovra_vk_create_mm_with_stream_k(
                d, pass, key, ovra_vk_scalar_tiles(d, false), "matmul_f32_f32", *ovra_vk_find_shader_module(mod),
                [&d](const std::vector<uint32_t>& v, bool aligned) { return ovra_vk_spec_scalar(d, v, aligned); });
        });
        ovra_vk_load_shaders(be.dev(), nullptr);
    }
    ~stream_k_companion() { ovra_vk_extra_registrations().pop_back(); }
    const vk_matmul_pipeline_set* set() const {
        vk_matmul_pipeline_key key;
        key.a_type = OVRA_TYPE_F32, key.b_type = OVRA_TYPE_F32, key.stream_k = true;
        auto it = be.dev()->pipeline_matmul_sets.find(key);
        return it == be.dev()->pipeline_matmul_sets.end() ? nullptr : &it->second;
    }
};

TEST(VkMulMat, StreamKCompanionAndDispatch) {
    vk_backend be;
    ASSERT_NE(be.ctx, nullptr);
    stream_k_companion comp(be);
    const vk_matmul_pipeline_set* set = comp.set();
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->size(), 3u);
    for (size_t i = 0; i < set->size(); i++) {
        EXPECT_EQ((*set)[i].unaligned, (*set)[i].aligned);
        EXPECT_EQ((*set)[i].aligned->name, "matmul_f32_f32_stream_k_" + std::to_string(i));
    }
    const vk_pipeline& p = (*set)[0].aligned;  // 32 x 32 tiles
    const uint32_t m = 64, n = 64, k = 1024;
    struct row {
        uint32_t groups, batch;
    } rows[] = {
        {1, 1},   // one group runs every unit: nothing to fix up
        {3, 1},   // 16 units over 3 groups: tiles shared by two groups
        {5, 2},   // 32 units over 5: 6 or 7 units a group, across batches
        {13, 1},  // one or two units a group: tiles shared by up to four groups
    };
    for (const row& r : rows) {
        SCOPED_TRACE("groups " + std::to_string(r.groups) + " batch " + std::to_string(r.batch));
        const std::vector<float> a = uniform((size_t)m * k, 31), b = uniform((size_t)n * k * r.batch, 37);
        std::vector<double> ref((size_t)m * n * r.batch, 0.0);
        for (uint32_t z = 0; z < r.batch; z++)
            for (uint32_t j = 0; j < n; j++)
                for (uint32_t i = 0; i < m; i++) {
                    double s = 0;
                    for (uint32_t q = 0; q < k; q++) s += (double)a[i * k + q] * b[(z * n + j) * k + q];
                    ref[(z * n + j) * m + i] = s;
                }
        vk_buffer ba = ovra_vk_create_buffer_device(be.dev(), a.size() * 4);
        vk_buffer bb = ovra_vk_create_buffer_device(be.dev(), b.size() * 4);
        vk_buffer bd = ovra_vk_create_buffer_device(be.dev(), ref.size() * 4);
        vk_buffer bs = ovra_vk_create_buffer_device(be.dev(), (uint64_t)32 * 32 * r.groups * 4);
        ovra_vk_buffer_write(ba, 0, a.data(), a.size() * 4);
        ovra_vk_buffer_write(bb, 0, b.data(), b.size() * 4);
        ovra_vk_buffer_memset(bd, 0, 0x7FC00000u, ref.size() * 4);
        ovra_vk_buffer_memset(bs, 0, 0x7FC00000u, bs->size);
        std::vector<std::string> trace;
        ovra_vk_mul_mat_trace = &trace;
        be.run([&](vk_context_struct& c) {
            ovra_vk_matmul_dispatch(be.ctx, c, p, {ba, 0, ba->size}, {bb, 0, bb->size}, {bd, 0, bd->size},
                                    {bs, 0, bs->size}, m, n, k, k, k, m, 0, n * k, m * n, 1, r.groups, r.batch, 1,
                                    r.batch, r.batch, 1, n, (uint64_t)k * 4, (uint64_t)m * 4);
        });
        ovra_vk_mul_mat_trace = nullptr;
        ASSERT_EQ(trace, (std::vector<std::string>{"matmul_f32_f32_stream_k_0", "stream_k_fixup"}));
        std::vector<float> got(ref.size());
        ovra_vk_buffer_read(bd, 0, got.data(), got.size() * 4);
        double num = 0, den = 0;
        for (size_t i = 0; i < ref.size(); i++) {
            num += (got[i] - ref[i]) * (got[i] - ref[i]);
            den += ref[i] * ref[i];
        }
        EXPECT_LE(num / den, 1e-6);
    }
}

// Through a graph: a stream-k set in the map (as on cooperative-matrix-2
// devices) and a forced choice send the tiled product through it.
TEST(VkMulMat, StreamKThroughTheEncoder) {
    vk_backend& vk = shared_vk();
    ASSERT_NE(vk.ctx, nullptr);
    stream_k_companion comp(vk);
    vk_device_struct& d = *vk.dev();
    d.coopmat2 = d.force_stream_k = true;
    d.shader_core_count = 5;
    check_mm({OVRA_TYPE_F32, OVRA_TYPE_F32, 64, 64, 1024, 1, 1, 2, 1}, 1e-6,
             {"matmul_f32_f32_stream_k_1", "stream_k_fixup"});
    // Not aligned: the plain set.
    check_mm({OVRA_TYPE_F32, OVRA_TYPE_F32, 64, 64, 1000}, 1e-6, {"matmul_f32_f32_1"});
    d.coopmat2 = d.force_stream_k = false;
    d.shader_core_count = 0;
}

// A device that favours q8_1 activations but has no q8_1 kernel for the weights keeps the f32 kernels.
TEST(VkMulMat, Q81WithoutItsKernelsFallsBack) {
    vk_backend& vk = shared_vk();
    ASSERT_NE(vk.ctx, nullptr);
    vk_device_struct& d = *vk.dev();
    ASSERT_FALSE(d.pipeline_mul_mat_vec_q8_1_f32[0][OVRA_TYPE_IQ2_XXS][0]);
    const vk_int_dot_state before = ovra_vk_test_set_integer_dot(vk.dev(), {true, true, false});
    d.mmvq_mode = 1;
    for (int64_t n : {1, 3, 20}) {
        check_mm({OVRA_TYPE_IQ2_XXS, OVRA_TYPE_F32, 64, n, 256}, 5e-4,
                 {n > 8 ? "matmul_iq2_xxs_f32" : "mul_mat_vec_iq2_xxs_f32_f32"});
    }
    ovra_vk_test_set_integer_dot(vk.dev(), before);
    d.mmvq_mode = 0;
}

TEST(VkMulMatSelect, StreamK) {
    vk_device_struct d;
    d.coopmat2 = true;
    d.shader_core_count = 16;
    d.properties.limits.maxComputeWorkGroupCount[0] = 65535;
    d.properties.limits.maxComputeWorkGroupCount[1] = 65535;
    vk_pipeline p = std::make_shared<vk_pipeline_struct>();
    p->wg_denoms[0] = 128, p->wg_denoms[1] = 128, p->wg_denoms[2] = 1;
    vk_pipeline odd = std::make_shared<vk_pipeline_struct>();
    odd->wg_denoms[0] = 48, odd->wg_denoms[1] = 64, odd->wg_denoms[2] = 1;
    struct row {
        const char* what;
        uint32_t m, n, k, stride_d, batch, split_k;
        bool disable, force;
        uint32_t want;
    } rows[] = {
        // 5 tiles x 16 units on 16 cores: one wave a third full, worth balancing.
        {"unbalanced", 640, 128, 4096, 640, 1, 1, false, false, 16},
        {"disabled by the caller", 640, 128, 4096, 640, 1, 1, true, false, 0},
        {"m off the tile", 600, 128, 4096, 600, 1, 1, false, false, 0},
        {"n off the tile", 640, 100, 4096, 640, 1, 1, false, false, 0},
        {"k off 256", 640, 128, 4000, 640, 1, 1, false, false, 0},
        {"strided dst", 640, 128, 4096, 700, 1, 1, false, false, 0},
        {"one k unit", 640, 128, 256, 640, 1, 1, false, false, 0},
        {"one full wave", 512, 512, 4096, 512, 1, 1, false, false, 0},      // 16 tiles on 16 cores
        {"three quarters busy", 512, 384, 4096, 512, 1, 1, false, false, 0}, // 12 of 16
        {"nine tenths busy", 640, 384, 8192, 640, 1, 2, false, false, 0},    // 30 of 32
        {"forced", 512, 512, 4096, 512, 1, 1, false, true, 16},
        {"few units", 128, 128, 512, 128, 1, 1, false, false, 2},          // groups = min(cores, 2)
    };
    for (const row& r : rows) {
        d.force_stream_k = r.force;
        EXPECT_EQ(ovra_vk_select_stream_k(d, p, r.m, r.n, r.k, r.stride_d, r.batch, r.split_k, r.disable), r.want)
            << r.what;
    }
    d.force_stream_k = false;
    EXPECT_EQ(ovra_vk_select_stream_k(d, odd, 480, 128, 4096, 480, 1, 1, false), 0u) << "BM not a multiple of 32";
    // Device refusals, each undone before the next.
    d.coopmat2 = false;
    EXPECT_EQ(ovra_vk_select_stream_k(d, p, 640, 128, 4096, 640, 1, 1, false), 0u) << "no coopmat2";
    d.coopmat2 = true, d.shader_core_count = 0;
    EXPECT_EQ(ovra_vk_select_stream_k(d, p, 640, 128, 4096, 640, 1, 1, false), 0u) << "no core count";
    d.shader_core_count = 16, d.disable_stream_k = true;
    EXPECT_EQ(ovra_vk_select_stream_k(d, p, 640, 128, 4096, 640, 1, 1, false), 0u) << "switched off";
    d.disable_stream_k = false, d.properties.limits.maxComputeWorkGroupCount[0] = 8;
    EXPECT_EQ(ovra_vk_select_stream_k(d, p, 640, 128, 4096, 640, 1, 1, false), 0u) << "groups over the x limit";
}

// ---- the q8_1 decisions ----

TEST(VkMulMatSelect, MatrixVectorQ81ByVendor) {
    struct row {
        uint32_t vendor, driver;
        vk_device_architecture arch;
        int mode;
        uint32_t n, k;
        ovra_type t;
        bool want;
    } rows[] = {
        {0x10DE, 0, OTHER, 1, 1, 64, OVRA_TYPE_Q6_K, true},    // forced
        {0x10DE, 0, OTHER, -1, 4, 8192, OVRA_TYPE_Q4_0, false}, // disabled
        {0x10DE, 0, OTHER, 0, 4, 8192, OVRA_TYPE_Q6_K, false},  // q6_k off Intel
        {0x8086, 0, OTHER, 0, 4, 64, OVRA_TYPE_Q6_K, true},     // more than one column
        {0x1002, 0, OTHER, 0, 1, 2047, OVRA_TYPE_Q4_0, false},
        {0x1002, 0, OTHER, 0, 1, 2048, OVRA_TYPE_Q4_0, true},
        {0x1002, 0, OTHER, 0, 1, 4096, OVRA_TYPE_Q8_0, false},
        {0x1002, 0, AMD_WAVE64, 0, 1, 4096, OVRA_TYPE_Q8_0, true},
        {0x10DE, 0, OTHER, 0, 1, 64, OVRA_TYPE_Q3_K, true},
        {0x10DE, 0, OTHER, 0, 1, 64, OVRA_TYPE_Q2_0, true},
        {0x10DE, 0, OTHER, 0, 1, 4096, OVRA_TYPE_Q4_0, false},
        {0x10DE, 0, OTHER, 0, 1, 4097, OVRA_TYPE_Q4_0, true},
        {0x10DE, 0, NVIDIA_COOPMAT, 0, 1, 8192, OVRA_TYPE_MXFP4, false},
        {0x10DE, 0, NVIDIA_NO_COOPMAT, 0, 1, 8192, OVRA_TYPE_Q8_0, true},
        {0x5143, 0, OTHER, 0, 1, 8192, OVRA_TYPE_Q4_0, false},
        {0x8086, 0, INTEL_SIMD16, 0, 1, 64, OVRA_TYPE_Q6_K, true},
        {0x8086, 5, OTHER, 0, 1, 8192, OVRA_TYPE_Q4_1, false},
        {0x8086, 0, OTHER, 0, 1, 1024, OVRA_TYPE_Q4_1, false},
        {0x8086, 0, OTHER, 0, 1, 4096, OVRA_TYPE_MXFP4, true},  // after IQ4_XS
        {0x8086, 0, OTHER, 0, 1, 4096, OVRA_TYPE_Q4_0, false},
        {0x8086, 0, OTHER, 0, 1, 4096, OVRA_TYPE_IQ4_XS, false},
        {0x8086, 0, OTHER, 0, 1, 4096, OVRA_TYPE_Q4_K, true},
        {0x10005, 0, OTHER, 0, 1, 64, OVRA_TYPE_Q4_0, true},    // any other vendor
    };
    for (const row& r : rows) {
        vk_device_struct d;
        d.vendor_id = r.vendor, d.driver_id = r.driver, d.architecture = r.arch, d.mmvq_mode = r.mode;
        EXPECT_EQ(ovra_vk_use_mul_mat_vec_q8_1(d, 64, r.n, r.k, r.t), r.want)
            << std::hex << r.vendor << std::dec << " " << ovra_type_name(r.t) << " n" << r.n << " k" << r.k;
    }
}

TEST(VkMulMatSelect, BTypeAndHint) {
    vk_device_struct d;
    d.fp16 = true;
    auto add = [&](ovra_type a, ovra_type b) {
        vk_matmul_pipeline_key k;
        k.a_type = a, k.b_type = b;
        d.pipeline_matmul_sets[k].resize(1);
    };
    add(OVRA_TYPE_Q4_0, OVRA_TYPE_Q8_1);
    add(OVRA_TYPE_Q4_0, OVRA_TYPE_F32);
    add(OVRA_TYPE_Q4_0, OVRA_TYPE_F16);
    add(OVRA_TYPE_F16, OVRA_TYPE_F32);
    ovra_context* ctx = ovra_init({8 * ovra_tensor_overhead(), nullptr, true});
    ovra_tensor* w = ovra_new_tensor_2d(ctx, OVRA_TYPE_Q4_0, 64, 4);
    ovra_tensor* x = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, 64, 3);
    ovra_tensor* xb = ovra_new_tensor_2d(ctx, OVRA_TYPE_BF16, 64, 3);
    ovra_tensor* xt = ovra_transpose(ctx, ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, 3, 64));
    struct row {
        ovra_type a;
        ovra_tensor* b;
        bool quantize, prefer;
        ovra_type want;
    } rows[] = {
        {OVRA_TYPE_Q4_0, x, true, false, OVRA_TYPE_Q8_1},
        {OVRA_TYPE_Q4_0, x, false, true, OVRA_TYPE_F16},
        {OVRA_TYPE_Q4_0, x, false, false, OVRA_TYPE_F32},
        {OVRA_TYPE_F16, x, true, false, OVRA_TYPE_F32},   // no q8_1 set for f16 weights
        {OVRA_TYPE_F16, xb, false, false, OVRA_TYPE_F32}, // bf16 activations, no bf16 set: f32
        {OVRA_TYPE_F16, xt, false, false, OVRA_TYPE_F16}, // strided activations: converted to f16
    };
    for (const row& r : rows) {
        EXPECT_EQ(ovra_vk_choose_matmul_b_type(d, r.a, r.b, OVRA_TYPE_F16, 0, false, r.quantize, r.prefer), r.want)
            << ovra_type_name(r.a) << " x " << ovra_type_name(r.b->type);
    }
    ovra_tensor* out = ovra_mul_mat(ctx, w, x);
    EXPECT_TRUE(ovra_vk_src1_hint_allows_q8_1(out));  // default hint: f32
    for (ovra_type hint : {OVRA_TYPE_BF16, OVRA_TYPE_NVFP4}) {
        ASSERT_TRUE(ovra_set_src_type(out, hint, 1));
        EXPECT_TRUE(ovra_vk_src1_hint_allows_q8_1(out)) << ovra_type_name(hint);
    }
    ASSERT_TRUE(ovra_set_src_type(out, OVRA_TYPE_F16, 1));
    EXPECT_FALSE(ovra_vk_src1_hint_allows_q8_1(out));
    ovra_free(ctx);
}

VK_CHILD_CASE(sub_path_32) {
    vk_backend be;
    if (be.ctx == nullptr || be.dev()->fp16) return 2;
    for (ovra_type a : all_types) {
        mm_case c{a, a == OVRA_TYPE_BF16 ? OVRA_TYPE_BF16 : OVRA_TYPE_F32, 64, 33, 256};
        check_mm(c, bound(a, false), {a == OVRA_TYPE_F16 ? "matmul_f16_f32_" : tiled_set(a, false)});
    }
    return testing::Test::HasFailure() ? 1 : 0;
}

TEST(VkMulMat, ThirtyTwoBitSubPath) {
    const vk_test::child_result r = vk_test::run_child("sub_path_32", {{"OVRA_VK_DISABLE_F16", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Cooperative-matrix-2 sets read f16 operands only: f32 activations are converted and f32
// weights expanded to f16. lavapipe runs the scalar f16 kernels with its record claiming the
// path, once the sets of f32 operands are gone and every pipeline but the f16 copy is compiled
// (a loader pass on this record registers no scalar sets).
VK_CHILD_CASE(cm2_f16_operands) {
    vk_backend& vk = shared_vk();
    if (vk.ctx == nullptr || !vk.dev()->fp16) return 2;
    vk_device_struct& d = *vk.dev();
    // Every loader pass of the scalar record registers these sets again.
    auto drop_f32_sets = [&d] {
        for (auto it = d.pipeline_matmul_sets.begin(); it != d.pipeline_matmul_sets.end();) {
            const bool f32_operand = it->first.a_type == OVRA_TYPE_F32 ||
                                     (it->first.a_type == OVRA_TYPE_Q4_0 && it->first.b_type == OVRA_TYPE_F32);
            it = !it->first.mul_mat_id && f32_operand ? d.pipeline_matmul_sets.erase(it) : std::next(it);
        }
    };
    drop_f32_sets();
    // No set for f32 weights: they are expanded for the f16 activations' set.
    check_mm({OVRA_TYPE_F32, OVRA_TYPE_F16, 64, 64, 64}, 2e-4, {"contig_cpy_f32_f16", "matmul_f16_f16acc_aligned_1"});
    drop_f32_sets();
    check_mm({OVRA_TYPE_Q4_0, OVRA_TYPE_F16, 64, 64, 64}, 5e-4, {"dequant_q4_0", "matmul_f16_f16acc_aligned_1"});
    {
        ovra_context* ctx = ovra_init({ovra_tensor_overhead(), nullptr, true});
        const vk_pipeline cpy =
            ovra_vk_get_cpy_pipeline(vk.ctx, ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, 64, 64), nullptr, OVRA_TYPE_F16);
        ovra_free(ctx);
        EXPECT_EQ(cpy->name, "contig_cpy_f32_f16");
        ovra_vk_load_shaders(vk.dev(), cpy);
        ovra_vk_load_shaders(vk.dev(), vk.dev()->pipeline_cpy_f32_f16);
    }
    // A few columns: the vector kernels, compiled here before the record claims the path.
    for (int64_t n : {3, 5}) check_mm({OVRA_TYPE_Q4_0, OVRA_TYPE_F32, 64, n, 64}, 5e-4, {"mul_mat_vec_q4_0_f32_f32"});
    // And every tile of the f16 set the tiled products take.
    for (const vk_matmul_pipeline_pair& p :
         *ovra_vk_find_mul_mat_pipeline(d, OVRA_TYPE_F16, OVRA_TYPE_F16, 0, false, false)) {
        ovra_vk_load_shaders(vk.dev(), p.unaligned);
        ovra_vk_load_shaders(vk.dev(), p.aligned);
    }
    drop_f32_sets();
    d.coopmat2 = true;
    // With the narrow tiles of the path, 5 columns are tiled and only up to 4 take the vector kernels.
    check_mm({OVRA_TYPE_Q4_0, OVRA_TYPE_F32, 64, 3, 64}, 5e-4, {"mul_mat_vec_q4_0_f32_f32"});
    check_mm({OVRA_TYPE_Q4_0, OVRA_TYPE_F32, 64, 5, 64}, 5e-4, {"dequant_q4_0", "matmul_f16_f16acc"});
    d.disable_narrow_mul_mat = true;
    check_mm({OVRA_TYPE_Q4_0, OVRA_TYPE_F32, 64, 5, 64}, 5e-4, {"mul_mat_vec_q4_0_f32_f32"});
    d.disable_narrow_mul_mat = false;
    check_mm({OVRA_TYPE_Q4_0, OVRA_TYPE_F32, 64, 64, 64}, 5e-4,
             {"dequant_q4_0", "contig_cpy_f32_f16", "matmul_f16_f16acc_aligned_1"});
    check_mm({OVRA_TYPE_F32, OVRA_TYPE_F32, 64, 64, 64}, 2e-4, {"contig_cpy_f32_f16", "matmul_f16_f16acc_aligned_1"});
    // Weights the expansion must read through their strides: permuted, with longer rows, and
    // starting off the binding alignment.
    mm_case permuted{OVRA_TYPE_F32, OVRA_TYPE_F32, 64, 64, 64, 2, 1, 2, 1};
    permuted.permute_a = true;
    mm_case strided{OVRA_TYPE_F32, OVRA_TYPE_F32, 48, 40, 64};
    strided.a_row_pad = 5;
    mm_case misaligned{OVRA_TYPE_F32, OVRA_TYPE_F32, 48, 40, 64};
    misaligned.a_offset = 3;
    for (const mm_case& c : {permuted, strided}) check_mm(c, 2e-4, {"cpy_f32_f16", "matmul_f16_f16acc"});
    check_mm(misaligned, 2e-4, {"contig_cpy_f32_f16", "matmul_f16_f16acc"});
    d.coopmat2 = false;
    return testing::Test::HasFailure() ? 1 : 0;
}

TEST(VkMulMat, Cm2ConvertsF32Operands) {
    const vk_test::child_result r = vk_test::run_child("cm2_f16_operands", {{"OVRA_VK_DISABLE_COOPMAT", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace

VK_CHILD_MAIN();
