// Matrix products of the Vulkan backend and their conversions on lavapipe,
// each result compared with the CPU backend's.
#include "ovra-vulkan/ovra-vulkan-impl.h"
#include "vk_test_util.h"

#include <gtest/gtest.h>

#include "ovra-alloc.h"
#include "ovra-cpu.h"

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct vk_backend {
    ovra_backend_t backend = nullptr;
    ovra_backend_vk_context* ctx = nullptr;
    vk_backend() {
        ovra_backend_reg_t reg = ovra_backend_vk_reg();
        if (reg == nullptr || ovra_backend_reg_dev_count(reg) == 0) return;
        backend = ovra_backend_dev_init(ovra_backend_reg_dev_get(reg, 0), nullptr);
        ctx = backend ? ovra_vk_backend_context(backend) : nullptr;
    }
    ~vk_backend() {
        if (backend) ovra_backend_free(backend);
    }
    vk_device& dev() { return ctx->device; }
    // Records what `fn` dispatches into one compute context, runs it and waits.
    template <typename F>
    void run(F&& fn) {
        vk_context c = ovra_vk_get_compute_ctx(ctx);
        fn(*c);
        ovra_vk_synchronize(ctx);
        ovra_vk_graph_cleanup(ctx);
    }
    void ensure_compiled(const vk_pipeline& p) {
        if (!p->compiled) ovra_vk_load_shaders(dev(), p);
    }
};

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

}  // namespace
