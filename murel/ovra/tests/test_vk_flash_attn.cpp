// Flash attention on the Vulkan backend: one FLASH_ATTN_EXT node on lavapipe
// against the CPU backend, and the tuning and planning rules over device
// records of other vendors.
#include "ovra-vulkan/ovra-vulkan-impl.h"
#include "ovra-vulkan/vk-flash-attn.h"
#include "vk_test_util.h"

#include <gtest/gtest.h>

#include "ovra-alloc.h"
#include "ovra-cpu.h"

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using vk_test::run_child;

namespace {

const float NEG_INF = -INFINITY;

enum mask_kind { NO_MASK, RANDOM_MASK, BLOCK_MASK, MASKED_ROW, SPARSE_MASK };

struct fa_case {
    std::string name;
    uint32_t HSK = 64, HSV = 64, N = 16, KV = 100, neq2 = 2, nek2 = 2, neq3 = 1;
    ovra_type kt = OVRA_TYPE_F16, vt = OVRA_TYPE_F16;
    mask_kind mask = RANDOM_MASK;
    uint32_t nem2 = 1;        // mask planes (1 or neq2)
    uint32_t mask_pad = 0;    // columns beyond KV
    bool sinks = false;
    float softcap = 0, max_bias = 0, scale = 0.125f;
    bool prec_f32 = false;
    int32_t n_kv_max = 0;
    uint32_t sparse_finite = 0;  // finite entries per row of a sparse mask
    uint32_t k_row_pad = 0;      // extra elements per K/V row (a cache view)
    std::vector<std::string> expect;  // pipeline names that must be dispatched
    double nmse = 0;
};

double nmse(const std::vector<float>& v, const std::vector<float>& c) {
    double num = 0, den = 0;
    for (size_t i = 0; i < c.size(); i++) {
        num += (double(v[i]) - c[i]) * (double(v[i]) - c[i]);
        den += double(c[i]) * c[i];
    }
    return den == 0 ? num : num / den;
}

void set_values(ovra_tensor* t, const std::vector<float>& v) {
    const int64_t n = ovra_nelements(t);
    if (t->type == OVRA_TYPE_F32) {
        ovra_backend_tensor_set(t, v.data(), 0, n * 4);
        return;
    }
    std::vector<uint16_t> h(n);
    for (int64_t i = 0; i < n; i++) {
        h[i] = t->type == OVRA_TYPE_BF16 ? ovra_fp32_to_bf16(v[i]) : ovra_fp32_to_fp16(v[i]);
    }
    ovra_backend_tensor_set(t, h.data(), 0, n * 2);
}

std::vector<float> uniform(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

std::vector<float> make_mask(const fa_case& c, uint32_t nem0, uint32_t nem1, uint32_t planes) {
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> m((size_t)nem0 * nem1 * planes);
    for (uint32_t pl = 0; pl < planes; pl++) {
        for (uint32_t r = 0; r < nem1; r++) {
            float* row = &m[((size_t)pl * nem1 + r) * nem0];
            if (c.mask == SPARSE_MASK) {
                for (uint32_t i = 0; i < nem0; i++) row[i] = NEG_INF;
                if (c.sparse_finite == 0) {
                    // More finite entries than the lists hold.
                    for (uint32_t i = 0; i < (uint32_t)c.n_kv_max + 40; i++) row[(i * 3) % c.KV] = u(rng);
                } else {
                    for (uint32_t i = 0; i < c.sparse_finite; i++) row[(uint32_t)(rng() % c.KV)] = u(rng);
                }
                continue;
            }
            for (uint32_t i = 0; i < nem0; i++) {
                float x = u(rng);
                if (c.mask == RANDOM_MASK || c.mask == MASKED_ROW) {
                    if (rng() % 5 == 0) x = NEG_INF;
                } else if (c.mask == BLOCK_MASK) {
                    // Column blocks of 32: fully masked, all zero or mixed, by turns.
                    const uint32_t kind = (i / 32 + r / 16) % 3;
                    x = kind == 0 ? NEG_INF : kind == 1 ? 0.0f : x;
                }
                row[i] = x;
            }
            if (c.mask == MASKED_ROW && r == 1) {
                for (uint32_t i = 0; i < nem0; i++) row[i] = NEG_INF;
            }
        }
    }
    return m;
}

struct fa_graph {
    ovra_context* ctx = nullptr;
    ovra_backend_buffer_t buf = nullptr;
    ovra_cgraph* graph = nullptr;
    ovra_tensor *q = nullptr, *k = nullptr, *v = nullptr, *mask = nullptr, *sinks = nullptr, *out = nullptr;
    ovra_tensor *k_base = nullptr, *v_base = nullptr;
    ~fa_graph() {
        if (buf) ovra_backend_buffer_free(buf);
        if (ctx) ovra_free(ctx);
    }
};

// Builds and computes the case on `backend`; empty on failure.
std::vector<float> run_case(ovra_backend_t backend, const fa_case& c) {
    fa_graph g;
    g.ctx = ovra_init({64 * ovra_tensor_overhead() + ovra_graph_overhead_custom(64, false), nullptr, true});
    g.q = ovra_new_tensor_4d(g.ctx, OVRA_TYPE_F32, c.HSK, c.N, c.neq2, c.neq3);
    // K and V rows may be longer than a head (a cache view of wider rows).
    g.k_base = ovra_new_tensor_4d(g.ctx, c.kt, c.HSK + c.k_row_pad, c.KV, c.nek2, c.neq3);
    g.v_base = ovra_new_tensor_4d(g.ctx, c.vt, c.HSV + c.k_row_pad, c.KV, c.nek2, c.neq3);
    g.k = c.k_row_pad ? ovra_view_4d(g.ctx, g.k_base, c.HSK, c.KV, c.nek2, c.neq3, g.k_base->nb[1], g.k_base->nb[2],
                                     g.k_base->nb[3], 0)
                      : g.k_base;
    g.v = c.k_row_pad ? ovra_view_4d(g.ctx, g.v_base, c.HSV, c.KV, c.nek2, c.neq3, g.v_base->nb[1], g.v_base->nb[2],
                                     g.v_base->nb[3], 0)
                      : g.v_base;
    const uint32_t nem0 = c.KV + c.mask_pad;
    if (c.mask != NO_MASK) g.mask = ovra_new_tensor_4d(g.ctx, OVRA_TYPE_F16, nem0, c.N, c.nem2, 1);
    g.out = ovra_flash_attn_ext(g.ctx, g.q, g.k, g.v, g.mask, c.scale, c.max_bias, c.softcap);
    if (c.sinks) {
        g.sinks = ovra_new_tensor_1d(g.ctx, OVRA_TYPE_F32, c.neq2);
        ovra_flash_attn_ext_add_sinks(g.out, g.sinks);
    }
    if (c.prec_f32) ovra_set_prec(g.out, OVRA_PREC_F32);
    if (c.n_kv_max) ovra_flash_attn_ext_set_n_kv_max(g.out, c.n_kv_max);
    g.graph = ovra_new_graph_custom(g.ctx, 64, false);
    ovra_build_forward_expand(g.graph, g.out);
    g.buf = ovra_backend_alloc_ctx_tensors(g.ctx, backend);
    if (g.buf == nullptr) return {};
    set_values(g.q, uniform(ovra_nelements(g.q), 1));
    set_values(g.k_base, uniform(ovra_nelements(g.k_base), 2));
    set_values(g.v_base, uniform(ovra_nelements(g.v_base), 3));
    if (g.mask) set_values(g.mask, make_mask(c, nem0, c.N, c.nem2));
    if (g.sinks) set_values(g.sinks, uniform(c.neq2, 4));
    if (ovra_backend_graph_compute_async(backend, g.graph) != OVRA_EXIT_SUCCESS) return {};
    ovra_backend_synchronize(backend);
    std::vector<float> r(ovra_nelements(g.out));
    ovra_backend_tensor_get(g.out, r.data(), 0, r.size() * 4);
    return r;
}

struct vk_backend {
    ovra_backend_t backend = nullptr;
    vk_backend() {
        ovra_backend_reg_t reg = ovra_backend_vk_reg();
        if (reg == nullptr || ovra_backend_reg_dev_count(reg) == 0) return;
        backend = ovra_backend_dev_init(ovra_backend_reg_dev_get(reg, 0), nullptr);
    }
    ~vk_backend() {
        if (backend) ovra_backend_free(backend);
    }
};

// Runs every case on both backends; returns the failures as text.
std::string check_cases(const std::vector<fa_case>& cases, bool check_names = true) {
    vk_backend vk;
    if (vk.backend == nullptr) return "no Vulkan device";
    ovra_backend_t cpu = ovra_backend_cpu_init();
    std::string failures;
    for (const fa_case& c : cases) {
        std::vector<std::string> names;
        ovra_vk_fa_dispatch_hook = [&](const std::string& n) { names.push_back(n); };
        const std::vector<float> v = run_case(vk.backend, c);
        ovra_vk_fa_dispatch_hook = nullptr;
        const std::vector<float> r = run_case(cpu, c);
        if (v.empty() || v.size() != r.size()) {
            failures += c.name + ": no result\n";
            continue;
        }
        bool finite = true;
        for (float x : v) finite = finite && std::isfinite(x);
        const double e = nmse(v, r);
        if (!finite || !(e < c.nmse)) failures += c.name + ": nmse " + std::to_string(e) + (finite ? "" : " (not finite)") + "\n";
        if (!check_names) continue;
        for (const std::string& want : c.expect) {
            bool seen = false;
            for (const std::string& n : names) seen = seen || n == want;
            if (!seen) failures += c.name + ": " + want + " not dispatched\n";
        }
    }
    ovra_backend_free(cpu);
    return failures;
}

fa_case row(const std::string& name, std::function<void(fa_case&)> f) {
    fa_case c;
    c.name = name;
    c.nmse = 1e-5;
    c.expect = {"flash_attn_f32_f16"};
    f(c);
    return c;
}

const char* const MAIN = "flash_attn_f32_f16";
const char* const MAIN_ALIGNED = "flash_attn_f32_f16_aligned";
const char* const REDUCE = "fa_split_k_reduce";

std::vector<fa_case> parity_cases() {
    std::vector<fa_case> t;
    // Types.
    for (ovra_type kt : {OVRA_TYPE_F32, OVRA_TYPE_F16, OVRA_TYPE_BF16}) {
        for (uint32_t N : {1u, 16u}) {
            for (uint32_t KV : {100u, 256u}) {
                const std::string n = std::string(ovra_type_name(kt)) + " N" + std::to_string(N) + " KV" + std::to_string(KV);
                t.push_back(row(n, [&](fa_case& c) {
                    c.kt = c.vt = kt;
                    c.N = N, c.KV = KV;
                    c.prec_f32 = kt == OVRA_TYPE_F32;
                    c.nmse = kt == OVRA_TYPE_F32 ? 1e-6 : 1e-5;
                    c.expect.clear();
                    if (N == 1) c.expect.push_back(REDUCE);
                    if (kt == OVRA_TYPE_BF16) c.expect.push_back(KV == 256 ? "flash_attn_f32_bf16_aligned" : "flash_attn_f32_bf16");
                }));
            }
        }
    }
    t.push_back(row("F16 default accumulation", [](fa_case& c) { c.nmse = 5e-4; c.KV = 256; c.expect = {MAIN_ALIGNED}; }));
    t.push_back(row("F32 K, F16 V", [](fa_case& c) { c.kt = OVRA_TYPE_F32; c.prec_f32 = true; c.expect = {}; }));
    // Head sizes: d_split 8, 2, 4 and row_split 4 above 64; differing K and V heads.
    for (uint32_t hs : {72u, 80u, 128u, 256u}) {
        t.push_back(row("HS " + std::to_string(hs), [&](fa_case& c) { c.HSK = c.HSV = hs; c.prec_f32 = true; c.expect = {}; }));
    }
    t.push_back(row("HSK 192 HSV 128", [](fa_case& c) { c.HSK = 192, c.HSV = 128; c.prec_f32 = true; c.expect = {}; }));
    // Rows: each Br of the scalar rule, with the split where workgroups are few.
    for (uint32_t N : {2u, 3u, 4u, 5u, 8u, 9u, 64u}) {
        t.push_back(row("N " + std::to_string(N), [&](fa_case& c) { c.N = N; c.prec_f32 = true; c.expect = {}; }));
    }
    // Alignment: cache views with row strides that are and are not multiples of 8.
    t.push_back(row("KV 128 aligned", [](fa_case& c) { c.KV = 128; c.prec_f32 = true; c.expect = {MAIN_ALIGNED}; }));
    t.push_back(row("rows padded by 8", [](fa_case& c) { c.KV = 128; c.k_row_pad = 8; c.prec_f32 = true; c.expect = {MAIN_ALIGNED}; }));
    t.push_back(row("rows padded by 4", [](fa_case& c) { c.KV = 128; c.k_row_pad = 4; c.prec_f32 = true; c.expect = {MAIN}; }));
    // Masks.
    t.push_back(row("no mask", [](fa_case& c) { c.mask = NO_MASK; c.prec_f32 = true; }));
    t.push_back(row("fully masked row", [](fa_case& c) { c.mask = MASKED_ROW; c.prec_f32 = true; }));
    t.push_back(row("fully masked row, sinks", [](fa_case& c) { c.mask = MASKED_ROW; c.sinks = true; c.prec_f32 = true; }));
    t.push_back(row("mask per head", [](fa_case& c) { c.nem2 = 2; c.prec_f32 = true; }));
    t.push_back(row("mask wider than KV", [](fa_case& c) { c.mask_pad = 28; c.prec_f32 = true; }));
    t.push_back(row("two sequences", [](fa_case& c) { c.neq3 = 2; c.prec_f32 = true; }));
    // Sinks, soft-cap, ALiBi.
    t.push_back(row("sinks", [](fa_case& c) { c.sinks = true; c.prec_f32 = true; }));
    t.push_back(row("sinks, split", [](fa_case& c) { c.sinks = true; c.N = 1; c.KV = 1000; c.prec_f32 = true; c.expect = {MAIN, REDUCE}; }));
    t.push_back(row("soft-cap 2", [](fa_case& c) { c.softcap = 2; c.scale = 1; c.prec_f32 = true; }));
    t.push_back(row("ALiBi over 12 heads", [](fa_case& c) { c.max_bias = 8; c.neq2 = c.nek2 = 12; c.prec_f32 = true; }));
    // Grouped heads: folded at N <= 8, not at N 9 or with a mask per head.
    t.push_back(row("GQA 8/2 N1", [](fa_case& c) { c.neq2 = 8, c.nek2 = 2, c.N = 1; c.prec_f32 = true; }));
    t.push_back(row("GQA 8/2 N8", [](fa_case& c) { c.neq2 = 8, c.nek2 = 2, c.N = 8; c.prec_f32 = true; }));
    t.push_back(row("GQA 8/2 N9", [](fa_case& c) { c.neq2 = 8, c.nek2 = 2, c.N = 9; c.prec_f32 = true; }));
    t.push_back(row("GQA 8/2 nem2 2", [](fa_case& c) { c.neq2 = 8, c.nek2 = 2, c.N = 4, c.nem2 = 2; c.prec_f32 = true; }));
    // Split reduction over long KV.
    for (uint32_t heads : {1u, 4u}) {
        for (uint32_t KV : {1000u, 4096u}) {
            t.push_back(row("split " + std::to_string(heads) + "h KV" + std::to_string(KV), [&](fa_case& c) {
                c.N = 1, c.neq2 = c.nek2 = heads, c.KV = KV;
                c.prec_f32 = true;
                c.expect = {KV % 64 ? MAIN : MAIN_ALIGNED, REDUCE};
            }));
        }
    }
    t.push_back(row("split, masked row", [](fa_case& c) {
        c.N = 2, c.KV = 1000, c.mask = MASKED_ROW, c.sinks = true;
        c.prec_f32 = true;
        c.expect = {MAIN, REDUCE};
    }));
    // Mask scan.
    for (uint32_t KV : {1024u, 2048u}) {
        t.push_back(row("mask scan KV" + std::to_string(KV), [&](fa_case& c) {
            c.N = 64, c.KV = KV, c.mask = BLOCK_MASK;
            c.prec_f32 = true;
            c.expect = {"fa_mask_opt", MAIN_ALIGNED};
        }));
    }
    // Sparse lists, with a row whose finite entries overflow them.
    for (int32_t nkv : {256, 1024}) {
        t.push_back(row("sparse n_kv_max " + std::to_string(nkv), [&](fa_case& c) {
            c.N = 1, c.KV = 4096, c.mask = SPARSE_MASK, c.n_kv_max = nkv, c.sparse_finite = (uint32_t)nkv / 2;
            c.prec_f32 = true;
            c.expect = {"fa_sparse_compact_subgroup", MAIN_ALIGNED};
        }));
    }
    t.push_back(row("sparse, overflowing row", [](fa_case& c) {
        c.N = 1, c.KV = 4096, c.mask = SPARSE_MASK, c.n_kv_max = 256, c.sparse_finite = 0;
        c.prec_f32 = true;
        c.expect = {"fa_sparse_compact_subgroup", MAIN_ALIGNED};
    }));
    t.push_back(row("sparse folded decode", [](fa_case& c) {
        c.N = 1, c.KV = 4096, c.neq2 = 8, c.nek2 = 2, c.mask = SPARSE_MASK, c.n_kv_max = 256, c.sparse_finite = 100;
        c.prec_f32 = true;
        c.expect = {"fa_sparse_compact_subgroup"};
    }));
    return t;
}

}  // namespace

VK_CHILD_CASE(parity_no_f16) {
    // The f32-compute module for F16 K/V.
    std::vector<fa_case> cases;
    for (const fa_case& c : parity_cases()) {
        if (c.name == "F16 N16 KV100" || c.name == "F16 N1 KV256" || c.name == "sinks, split" ||
            c.name == "mask scan KV1024") {
            cases.push_back(c);
        }
    }
    const std::string f = check_cases(cases, false);
    printf("%s", f.c_str());
    return f.empty() ? 0 : 1;
}

VK_CHILD_CASE(sparse_disabled) {
    fa_case c = row("sparse disabled", [](fa_case& c) {
        c.N = 1, c.KV = 4096, c.mask = SPARSE_MASK, c.n_kv_max = 256, c.sparse_finite = 100;
        c.prec_f32 = true;
        c.expect = {MAIN_ALIGNED, REDUCE};
    });
    std::string f = check_cases({c});
    // No compaction with the switch set.
    std::vector<std::string> names;
    ovra_vk_fa_dispatch_hook = [&](const std::string& n) { names.push_back(n); };
    vk_backend vk;
    run_case(vk.backend, c);
    ovra_vk_fa_dispatch_hook = nullptr;
    for (const std::string& n : names) {
        if (n.find("sparse") != std::string::npos) f += "compaction dispatched\n";
    }
    printf("%s", f.c_str());
    return f.empty() ? 0 : 1;
}

VK_CHILD_MAIN();

TEST(VkFlashAttn, ParityWithTheCpuBackend) {
    const std::string failures = check_cases(parity_cases());
    EXPECT_EQ(failures, "");
}

TEST(VkFlashAttn, ParityWithoutF16) {
    const vk_test::child_result r = run_child("parity_no_f16", {{"OVRA_VK_DISABLE_F16", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(VkFlashAttn, SparseSwitchTurnsTheListsOff) {
    const vk_test::child_result r = run_child("sparse_disabled", {{"OVRA_VK_FA_SPARSE_DISABLE", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}
