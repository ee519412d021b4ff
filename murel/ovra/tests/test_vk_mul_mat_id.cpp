// Expert products over more than eight tokens (the row map and the tiled
// expert kernels) on lavapipe against the CPU backend, and the expert sets'
// registration over made-up device records.
#include "ovra-vulkan/ovra-vulkan-impl.h"
#include "ovra-vulkan/vk-mul-mat.h"
#include "vk_mul_mat_cases.h"
#include "vk_parity.h"
#include "vk_test_util.h"

#include <gtest/gtest.h>

#include "ovra-alloc.h"
#include "ovra-cpu.h"

#include <cctype>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using vk_parity::graph_run;
using vk_parity::vk_backend;

using vk_mm::all_types;
using vk_mm::bound;
using vk_mm::is_float;
using vk_mm::lower;

// The expert set a type's weights run on with f32 activations.
std::string expert_set(ovra_type a, bool f16acc) { return vk_mm::f32_activation_set("matmul_id_", a, f16acc); }

using vk_mm::fill_values;

struct id_case {
    std::string name;
    ovra_type a, b;
    int64_t m, k, n_as, nei0, nei1, ne11;  // ne11: 1 (one activation row per token) or nei0
    std::vector<int32_t> ids;               // empty: a pattern over every expert
    int32_t prec = 0;
    bool permute_a = false;  // the experts as a permuted view (k, n_as, m stored)
    bool strided_b = false;  // the activations as a view with rows 2 k apart
};

std::vector<int32_t> ids_of(const id_case& c) { return vk_mm::ids_or_pattern(c.ids, c.n_as, c.nei0, c.nei1); }

// The product on `backend` (the CPU reads f32 activations and runs ids outside the experts as expert 0).
std::vector<float> run_id(ovra_backend_t backend, const id_case& c, std::multiset<std::string>* ran) {
    const std::vector<int32_t> ids = ids_of(c);
    return vk_parity::compute(
        backend,
        [&](graph_run& g) {
            ovra_tensor* as = c.permute_a ? ovra_permute(g.ctx, g.in(c.a, c.k, c.n_as, c.m, 1, fill_values), 0, 2, 1, 3)
                                          : g.in(c.a, c.k, c.m, c.n_as, 1, fill_values);
            ovra_tensor* b = g.in(c.b, c.strided_b ? 2 * c.k : c.k, c.ne11, c.nei1, 1, [](ovra_tensor* t, std::mt19937& rng) {
                std::uniform_real_distribution<float> u(-1.0f, 1.0f);
                std::vector<float> x(ovra_nelements(t));
                for (auto& v : x) v = u(rng);
                std::vector<uint8_t> q(ovra_nbytes(t));
                if (t->type == OVRA_TYPE_F32) {
                    memcpy(q.data(), x.data(), q.size());
                } else {
                    ovra_get_type_traits(t->type)->from_float_ref(x.data(), q.data(), (int64_t)x.size());
                }
                ovra_backend_tensor_set(t, q.data(), 0, q.size());
            });
            ovra_tensor* it = g.in(OVRA_TYPE_I32, c.nei0, c.nei1, 1, 1, vk_mm::expert_ids(ids, c.n_as, g.on_cpu));
            ovra_tensor* bv = c.strided_b ? ovra_view_3d(g.ctx, b, c.k, c.ne11, c.nei1, b->nb[1], b->nb[2], 0) : b;
            if (g.on_cpu && c.b != OVRA_TYPE_F32) bv = ovra_cpy(g.ctx, b, ovra_new_tensor_3d(g.ctx, OVRA_TYPE_F32, c.k, c.ne11, c.nei1));
            g.out = ovra_mul_mat_id(g.ctx, as, bv, it);
            if (c.prec != 0) ovra_set_prec(g.out, (ovra_prec)c.prec);
        },
        ran);
}

vk_backend& id_vk() {
    static vk_backend vk;
    return vk;
}

// Runs the case on both backends: pairs without an expert must be zero rows on Vulkan;
// `want` are prefixes of pipeline names that must have run.
void check_id(const id_case& c, double bnd, const std::vector<std::string>& want) {
    SCOPED_TRACE(c.name + ": " + ovra_type_name(c.a) + " x " + ovra_type_name(c.b));
    static ovra_backend_t cpu = ovra_backend_cpu_init();
    vk_backend& vk = id_vk();
    ASSERT_NE(vk.backend, nullptr);
    std::vector<float> ref = run_id(cpu, c, nullptr);
    std::multiset<std::string> ran;
    const std::vector<float> got = run_id(vk.backend, c, &ran);
    ASSERT_FALSE(ref.empty());
    ASSERT_EQ(got.size(), ref.size());
    ASSERT_NO_FATAL_FAILURE(vk_mm::expect_zero_rows_for_missing_experts(got, ref, ids_of(c), c.n_as, c.m));
    EXPECT_LE(vk_parity::nmse(got, ref), bnd);
    vk_mm::expect_prefixes_ran(ran, want);
}

TEST(VkMulMatIdTiled, EveryType) {
    for (ovra_type a : all_types) {
        const bool f16acc = a != OVRA_TYPE_F32 && a != OVRA_TYPE_BF16;
        check_id({"nei1 9", a, OVRA_TYPE_F32, 32, 256, 4, 2, 9, 1, {}}, bound(a, f16acc),
                 {"count_experts", expert_set(a, f16acc)});
    }
}

TEST(VkMulMatIdTiled, ShapesIdsAndActivations) {
    std::vector<int32_t> one(8 * 64, 5), skipped;
    for (int i = 0; i < 2 * 9; i++) skipped.push_back(i % 3 == 0 ? -1 : i % 5 == 0 ? 8 : i % 8);
    const std::vector<id_case> cases = {
        // 520 pairs on the medium tile, 130 tokens on the large one.
        {"nei1 64, 8 slots", OVRA_TYPE_Q4_0, OVRA_TYPE_F32, 64, 64, 8, 8, 64, 1, {}},
        {"nei1 130", OVRA_TYPE_F16, OVRA_TYPE_F32, 130, 64, 8, 2, 130, 1, {}},
        {"all pairs one expert", OVRA_TYPE_Q8_0, OVRA_TYPE_F32, 40, 64, 8, 8, 64, 1, one},
        // 32 pairs: a whole number of small tiles.
        {"total a multiple of BN", OVRA_TYPE_F32, OVRA_TYPE_F32, 32, 64, 4, 2, 16, 1, {}},
        {"one row per slot", OVRA_TYPE_Q6_K, OVRA_TYPE_F32, 32, 256, 8, 4, 12, 4, {}},
        {"ids -1 and n_as", OVRA_TYPE_Q4_K, OVRA_TYPE_F32, 32, 256, 8, 2, 9, 1, skipped},
        {"f16 activations", OVRA_TYPE_Q4_0, OVRA_TYPE_F16, 32, 64, 4, 2, 9, 1, {}},
        {"bf16 activations", OVRA_TYPE_F16, OVRA_TYPE_BF16, 32, 64, 4, 2, 9, 1, {}},
        {"bf16 x bf16", OVRA_TYPE_BF16, OVRA_TYPE_BF16, 32, 64, 4, 2, 9, 1, {}},
        // Three tokens stay on the vector kernels, brain-float activations widened first.
        {"bf16 activations, vector", OVRA_TYPE_Q4_0, OVRA_TYPE_BF16, 32, 64, 4, 2, 3, 1, {}},
    };
    // K 64 is a multiple of the small and medium alignments, not of the large one.
    const std::vector<std::vector<std::string>> want = {
        {"matmul_id_quant_f32_f16acc_aligned_1"}, {"matmul_id_f16_f32_f16acc_2"},
        {"matmul_id_quant_f32_f16acc_aligned_1"}, {"matmul_id_f32_f32_aligned_0"},
        {"matmul_id_quant_f32_f16acc_aligned_0"}, {"matmul_id_quant_f32_f16acc_aligned_0"},
        {"dequant_q4_0", "matmul_id_f16_f16acc_aligned_0"}, {"contig_cpy_bf16_f32", "matmul_id_f16_f32_f16acc_aligned_0"},
        {"matmul_id_bf16_aligned_0"}, {"contig_cpy_bf16_f32", "mul_mat_vec_id_q4_0_f32"},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const id_case& c = cases[i];
        check_id(c, c.a == OVRA_TYPE_F32 ? 1e-6 : c.a == OVRA_TYPE_BF16 ? 1e-5 : is_float(c.a) ? 2e-4 : 5e-4, want[i]);
    }
    // Activations that are not packed enter as f16 through the copy they need anyway, also
    // with f32 or block-type experts (expanded to f16 for the f16 x f16 set).
    for (ovra_type a : {OVRA_TYPE_F16, OVRA_TYPE_F32, OVRA_TYPE_Q4_0}) {
        id_case strided = {"strided f32 activations", a, OVRA_TYPE_F32, 32, 64, 4, 2, 9, 1, {}};
        strided.strided_b = true;
        std::vector<std::string> ran = {"cpy_f32_f16", "matmul_id_f16_f16acc_aligned_0"};
        if (a != OVRA_TYPE_F16) ran.push_back(a == OVRA_TYPE_F32 ? "cpy_f32_f16" : "dequant_q4_0");
        check_id(strided, is_float(a) ? 2e-4 : 5e-4, ran);
    }
    // The f32 hint keeps the 32-bit accumulator.
    id_case f32 = {"f32 hint", OVRA_TYPE_Q5_1, OVRA_TYPE_F32, 32, 64, 4, 2, 9, 1, {}, OVRA_PREC_F32};
    check_id(f32, 2e-4, {"matmul_id_quant_f32_aligned_0"});
}

// The expert registration on a device record without a Vulkan device (every tile flag on).
struct reg_record {
    std::map<vk_matmul_pipeline_key, vk_matmul_pipeline_set> sets;
    std::set<std::string> names;
};

reg_record register_on(vk_device_struct& d) {
    for (int t = 0; t < OVRA_TYPE_COUNT; t++)
        for (int k = 0; k < 6; k++) d.mul_mat_tiles[0][k][t] = true;
    if (d.properties.limits.maxComputeSharedMemorySize == 0) d.properties.limits.maxComputeSharedMemorySize = 32768;
    vk_shader_load_pass pass;
    ovra_vk_register_mul_mat_id_pipelines(d, pass);
    reg_record r;
    for (const auto& kv : d.pipeline_matmul_sets) {
        if (!kv.first.mul_mat_id && kv.first.a_type != OVRA_TYPE_BF16) continue;
        r.sets.insert(kv);
        for (const auto& pair : kv.second) {
            r.names.insert(pair.unaligned->name);
            if (pair.aligned) r.names.insert(pair.aligned->name);
        }
    }
    return r;
}

TEST(VkMulMatIdTiled, TileBoundAndSupport) {
    // {total pairs, BN, experts, tiles}
    const uint32_t rows[][4] = {{64, 64, 8, 8}, {18, 32, 4, 4}, {520, 64, 8, 16}, {3, 32, 8, 3}, {130, 32, 1, 5}};
    for (const auto& r : rows) EXPECT_EQ(ovra_vk_expert_tile_bound(r[0], r[1], r[2]), r[3]) << r[0];

    vk_backend vk;
    ASSERT_NE(vk.ctx, nullptr);
    const vk_device_struct& d = *vk.dev();
    ovra_context* ctx = ovra_init({64 * ovra_tensor_overhead(), nullptr, true});
    auto product = [&](ovra_type a, ovra_type b, ovra_type ids_type, int64_t nei1) {
        ovra_tensor* as = ovra_new_tensor_3d(ctx, a, 64, 32, 4);
        ovra_tensor* bs = ovra_new_tensor_3d(ctx, b, 64, 1, nei1);
        ovra_tensor* ids = ovra_new_tensor_2d(ctx, OVRA_TYPE_I32, 2, nei1);
        ovra_tensor* out = ovra_mul_mat_id(ctx, as, bs, ids);
        ids->type = ids_type;  // past the graph builder's own check
        return out;
    };
    EXPECT_TRUE(ovra_vk_supports_mul_mat_id(d, product(OVRA_TYPE_Q4_0, OVRA_TYPE_F32, OVRA_TYPE_I32, 9)));
    EXPECT_TRUE(ovra_vk_supports_mul_mat_id(d, product(OVRA_TYPE_BF16, OVRA_TYPE_F32, OVRA_TYPE_I32, 9)));
    EXPECT_TRUE(ovra_vk_supports_mul_mat_id(d, product(OVRA_TYPE_Q4_0, OVRA_TYPE_BF16, OVRA_TYPE_I32, 3)));
    EXPECT_FALSE(ovra_vk_supports_mul_mat_id(d, product(OVRA_TYPE_BF16, OVRA_TYPE_F16, OVRA_TYPE_I32, 9)));
    EXPECT_FALSE(ovra_vk_supports_mul_mat_id(d, product(OVRA_TYPE_Q4_0, OVRA_TYPE_F32, OVRA_TYPE_I64, 9)));

    // A storage range of 16 KiB: 4 experts of 64 x 32 Q4_0 (4.6 KB) fit, of 64 x 32 f32 (32 KiB) are refused
    // on both paths.
    vk_device_struct small;
    small.fp16 = true, small.subgroup_size = 8;
    register_on(small);
    small.properties.limits.maxStorageBufferRange = 16384;
    EXPECT_TRUE(ovra_vk_supports_mul_mat_id(small, product(OVRA_TYPE_Q4_0, OVRA_TYPE_F32, OVRA_TYPE_I32, 9)));
    EXPECT_TRUE(ovra_vk_supports_mul_mat_id(small, product(OVRA_TYPE_Q4_0, OVRA_TYPE_F32, OVRA_TYPE_I32, 3)));
    EXPECT_FALSE(ovra_vk_supports_mul_mat_id(small, product(OVRA_TYPE_F32, OVRA_TYPE_F32, OVRA_TYPE_I32, 9)));
    EXPECT_FALSE(ovra_vk_supports_mul_mat_id(small, product(OVRA_TYPE_F32, OVRA_TYPE_F32, OVRA_TYPE_I32, 3)));
    // With the 64-bit-indexing variants the f32 experts past the range are read in place on both paths;
    // a strided view of them would need a copy past the range and stays refused.
    small.shader_64b_indexing = true;
    EXPECT_TRUE(ovra_vk_device_supports_op(small, product(OVRA_TYPE_F32, OVRA_TYPE_F32, OVRA_TYPE_I32, 9)));
    EXPECT_TRUE(ovra_vk_device_supports_op(small, product(OVRA_TYPE_F32, OVRA_TYPE_F32, OVRA_TYPE_I32, 3)));
    ovra_tensor* as = ovra_new_tensor_3d(ctx, OVRA_TYPE_F32, 64, 64, 4);
    for (int64_t nei1 : {3, 9}) {
        ovra_tensor* strided = ovra_view_3d(ctx, as, 64, 32, 4, as->nb[1] * 2, as->nb[2], 0);
        ovra_tensor* out = ovra_mul_mat_id(ctx, strided, ovra_new_tensor_3d(ctx, OVRA_TYPE_F32, 64, 1, nei1),
                                           ovra_new_tensor_2d(ctx, OVRA_TYPE_I32, 2, nei1));
        EXPECT_FALSE(ovra_vk_device_supports_op(small, out)) << nei1;
    }
    // Experts past the largest buffer are refused.
    small.max_buffer_size = 16384;
    EXPECT_FALSE(ovra_vk_device_supports_op(small, product(OVRA_TYPE_F32, OVRA_TYPE_F32, OVRA_TYPE_I32, 9)));
    ovra_free(ctx);
}

// ---- fused follow-up nodes ----

// Runs `build` on both backends; the fused kernels must have run and `absent` must not have.
void check_fused(const std::string& name, const vk_parity::graph_builder& build, double bnd,
                 const std::vector<std::string>& want, const std::vector<std::string>& absent) {
    SCOPED_TRACE(name);
    static ovra_backend_t cpu = ovra_backend_cpu_init();
    static vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    const std::vector<float> ref = vk_parity::compute(cpu, build);
    std::multiset<std::string> ran;
    const std::vector<float> got = vk_parity::compute(vk.backend, build, &ran);
    ASSERT_FALSE(ref.empty());
    ASSERT_EQ(got.size(), ref.size());
    EXPECT_LE(vk_parity::nmse(got, ref), bnd);
    std::string names;
    for (const auto& t : ran) names += t + " ";
    for (const std::string& w : want) EXPECT_GE(ran.count(w), 1u) << w << " in: " << names;
    for (const std::string& a : absent) {
        for (const auto& t : ran) EXPECT_NE(t.compare(0, a.size(), a), 0) << t;
    }
}

TEST(VkMulMatFusion, AdditionsAfterAVectorProduct) {
    for (int adds = 1; adds <= 2; adds++) {
        for (ovra_type a : {OVRA_TYPE_F16, OVRA_TYPE_Q4_K}) {
            check_fused(
                std::to_string(adds) + " additions, " + ovra_type_name(a),
                [=](graph_run& g) {
                    ovra_tensor* w = g.in(a, 256, 48, 1, 1, fill_values);
                    ovra_tensor* x = g.in(OVRA_TYPE_F32, 256);
                    ovra_tensor* out = ovra_add(g.ctx, ovra_mul_mat(g.ctx, w, x), g.in(OVRA_TYPE_F32, 48));
                    if (adds == 2) out = ovra_add(g.ctx, g.in(OVRA_TYPE_F32, 48), out);
                    g.out = out;
                },
                a == OVRA_TYPE_F16 ? 1e-5 : 2e-4,
                {std::string("mul_mat_vec_") + lower(ovra_type_name(a)) + "_f32_f32"}, {"add_"});
        }
    }
}

TEST(VkMulMatFusion, ExpertBiasAndScale) {
    // {ADD_ID, MUL}: flags 1, 4 and 1 | 8.
    const bool runs[][2] = {{true, false}, {false, true}, {true, true}};
    for (const auto& r : runs) {
        const bool bias = r[0], scale = r[1];
        check_fused(
            std::string(bias ? "ADD_ID " : "") + (scale ? "MUL" : ""),
            [=](graph_run& g) {
                const int64_t m = 40, k = 64, n_as = 8, nei0 = 4, nei1 = 3;
                ovra_tensor* as = g.in(OVRA_TYPE_Q8_0, k, m, n_as, 1, fill_values);
                ovra_tensor* b = g.in(OVRA_TYPE_F32, k, 1, nei1);
                ovra_tensor* ids = g.in(OVRA_TYPE_I32, nei0, nei1, 1, 1, [](ovra_tensor* t, std::mt19937&) {
                    std::vector<int32_t> v;
                    for (int i = 0; i < 12; i++) v.push_back((i * 5 + 1) % 8);
                    ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
                });
                ovra_tensor* out = ovra_mul_mat_id(g.ctx, as, b, ids);
                if (bias) out = ovra_add_id(g.ctx, out, g.in(OVRA_TYPE_F32, m, n_as), ids);
                if (scale) out = ovra_mul(g.ctx, out, g.in(OVRA_TYPE_F32, 1, nei0));
                g.out = out;
            },
            2e-4, {"mul_mat_vec_id_q8_0_f32"}, {"add_id", "mul_f32"});
    }
}

// ---- f16 caches read in place ----

TEST(VkMulMatCaches, PermutedAndStridedF16) {
    // A permuted f16 cache [64, kv, heads_kv] times permuted f32 queries [64, 1, heads]: entry heads / heads_kv.
    const int64_t ratios[][3] = {{1, 4, 1}, {4, 2, 4}, {8, 2, 8}, {16, 2, 1}};  // {ratio, kv heads, entry}
    for (const auto& r : ratios) {
        const int64_t ratio = r[0], kvh = r[1];
        check_fused(
            "p021 ratio " + std::to_string(ratio),
            [=](graph_run& g) {
                ovra_tensor* cache = g.in(OVRA_TYPE_F16, 64, kvh, 40);
                ovra_tensor* q = g.in(OVRA_TYPE_F32, 64, kvh * ratio, 1);
                g.out = ovra_mul_mat(g.ctx, ovra_permute(g.ctx, cache, 0, 2, 1, 3), ovra_permute(g.ctx, q, 0, 2, 1, 3));
            },
            1e-5, {"mul_mat_vec_p021_f16_f32" + std::to_string(r[2])}, {"contig_cpy", "cpy_"});
    }
    // A padded permuted view: the permuted kernel has no strides to address it, so it is copied first.
    check_fused(
        "p021 of a padded view",
        [](graph_run& g) {
            ovra_tensor* cache = g.in(OVRA_TYPE_F16, 128, 2, 40);
            ovra_tensor* v = ovra_view_3d(g.ctx, cache, 64, 2, 40, cache->nb[1], cache->nb[2], 0);
            ovra_tensor* q = g.in(OVRA_TYPE_F32, 64, 8, 1);
            g.out = ovra_mul_mat(g.ctx, ovra_permute(g.ctx, v, 0, 2, 1, 3), ovra_permute(g.ctx, q, 0, 2, 1, 3));
        },
        1e-5, {}, {"mul_mat_vec_p021"});
    // The first 64 of 128 values of each row, two query channels a cache channel; then with an addition fused.
    check_fused(
        "nc",
        [](graph_run& g) {
            ovra_tensor* cache = g.in(OVRA_TYPE_F16, 128, 48, 3, 2);
            ovra_tensor* v = ovra_view_4d(g.ctx, cache, 64, 48, 3, 2, cache->nb[1], cache->nb[2], cache->nb[3], 0);
            g.out = ovra_mul_mat(g.ctx, v, g.in(OVRA_TYPE_F32, 64, 1, 6, 2));
        },
        1e-5, {"mul_mat_vec_nc_f16_f32"}, {"contig_cpy", "cpy_"});
    check_fused(
        "nc with an addition",
        [](graph_run& g) {
            ovra_tensor* cache = g.in(OVRA_TYPE_F16, 128, 48);
            ovra_tensor* v = ovra_view_2d(g.ctx, cache, 64, 48, cache->nb[1], 64 * 2);
            g.out = ovra_add(g.ctx, ovra_mul_mat(g.ctx, v, g.in(OVRA_TYPE_F32, 64)), g.in(OVRA_TYPE_F32, 48));
        },
        1e-5, {"mul_mat_vec_nc_f16_f32"}, {"add_"});
}

// ---- brain-float fallbacks of the plain products ----

TEST(VkMulMatBf16, ConvertedActivations) {
    struct row {
        ovra_type a, b;
        int64_t n;
        std::vector<std::string> want;
    };
    const row rows[] = {
        {OVRA_TYPE_BF16, OVRA_TYPE_F32, 20, {"contig_cpy_f32_bf16", "matmul_bf16_aligned_0"}},
        {OVRA_TYPE_Q4_0, OVRA_TYPE_BF16, 20, {"contig_cpy_bf16_f32", "matmul_quant_f32_f16acc_aligned_0"}},
        {OVRA_TYPE_F16, OVRA_TYPE_BF16, 3, {"contig_cpy_bf16_f32", "mul_mat_vec_f16_f32_f32"}},
        {OVRA_TYPE_BF16, OVRA_TYPE_BF16, 1, {"mul_mat_vec_bf16_f32_f32"}},
    };
    for (const row& r : rows) {
        check_fused(
            std::string(ovra_type_name(r.a)) + " x " + ovra_type_name(r.b) + " n " + std::to_string(r.n),
            [=](graph_run& g) {
                ovra_tensor* w = g.in(r.a, 64, 40, 1, 1, fill_values);
                ovra_tensor* x = g.in(r.b, 64, r.n, 1, 1, fill_values);
                // The CPU reads brain-float activations as f32.
                if (g.on_cpu && r.b == OVRA_TYPE_BF16) x = ovra_cpy(g.ctx, x, ovra_new_tensor_2d(g.ctx, OVRA_TYPE_F32, 64, r.n));
                g.out = ovra_mul_mat(g.ctx, w, x);
            },
            r.a == OVRA_TYPE_Q4_0 ? 5e-4 : r.a == OVRA_TYPE_F16 ? 1e-5 : 1e-5, r.want, {});
    }
}

// ---- registration over device records (no Vulkan device) ----

// The subgroup size a registered pipeline would be compiled with.
uint32_t required_size(vk_device_struct& d, const vk_pipeline& p) {
    vk_shader_load_pass pass;
    pass.requested = p;
    p->compile_requested = false;
    ovra_vk_register_mul_mat_id_pipelines(d, pass);
    return pass.compiles ? pass.request.required_subgroup_size : 0xFFFFFFFFu;
}

TEST(VkMulMatIdRegistration, BranchesAndSubPaths) {
    vk_matmul_pipeline_key q4;
    q4.a_type = OVRA_TYPE_Q4_0, q4.b_type = OVRA_TYPE_F32, q4.mul_mat_id = true;
    {  // 16-bit plain branch: subgroups of 8 cannot be 16 wide.
        vk_device_struct d;
        d.fp16 = true, d.subgroup_size = 8, d.subgroup_ballot = true, d.subgroup_require_full_support = true;
        const reg_record r = register_on(d);
        EXPECT_EQ(r.sets.size(), 56u);
        for (const char* n : {"matmul_id_f32_f32_0", "matmul_id_f32_f32_aligned_2", "matmul_id_f16_f16acc_1",
                              "matmul_id_quant_f32_f16acc_2", "matmul_id_nvfp4_f32_aligned_0", "matmul_id_bf16_1"}) {
            EXPECT_EQ(r.names.count(n), 1u) << n;
        }
        for (const auto& n : r.names) EXPECT_EQ(n.find("subgroup"), std::string::npos) << n;
        ASSERT_EQ(r.sets.at(q4).size(), 3u);
        EXPECT_EQ(r.sets.at(q4)[2].align, 128u);
        EXPECT_EQ(r.sets.at(q4)[0].unaligned->wg_denoms[1], 32u);
        EXPECT_EQ(r.sets.at(q4)[0].unaligned->parameter_count, 5u);
        EXPECT_EQ(r.sets.at(q4)[0].unaligned->push_constant_size, 60u);
        EXPECT_EQ(required_size(d, r.sets.at(q4)[0].unaligned), 0u);
        EXPECT_TRUE(d.pipeline_count_experts);
    }
    {  // Intel with subgroups 8 to 32: the subgroup branch, sizes 8 and 16.
        vk_device_struct d;
        d.fp16 = true, d.vendor_id = 0x8086, d.subgroup_size = 32, d.subgroup_ballot = true;
        d.subgroup_require_full_support = true, d.subgroup_size_control = true;
        d.subgroup_min_size = 8, d.subgroup_max_size = 32;
        const reg_record r = register_on(d);
        EXPECT_EQ(r.sets.size(), 56u);
        EXPECT_EQ(r.names.count("matmul_id_subgroup_quant_f32_f16acc_0"), 1u);
        EXPECT_EQ(r.names.count("matmul_id_subgroup_f16_f32_aligned_1"), 1u);
        EXPECT_EQ(required_size(d, r.sets.at(q4)[0].unaligned), 8u);
        vk_matmul_pipeline_key f32 = q4;
        f32.a_type = OVRA_TYPE_F32;
        EXPECT_EQ(required_size(d, r.sets.at(f32)[1].unaligned), 16u);
        // The small expert float tile runs 16 invocations.
        EXPECT_EQ(r.sets.at(f32)[0].unaligned->wg_denoms[0], 32u);
    }
    {  // 32-bit sub-path: no f16 accumulators.
        vk_device_struct d;
        d.subgroup_size = 8;
        const reg_record r = register_on(d);
        EXPECT_EQ(r.sets.size(), 29u);
        for (const auto& kv : r.sets) EXPECT_FALSE(kv.first.f16acc);
    }
    {  // Shared memory of 16 KiB: no large expert tile fits, and the codebook types keep only the small one.
        vk_device_struct d;
        d.fp16 = true, d.subgroup_size = 8;
        d.properties.limits.maxComputeSharedMemorySize = 16384;
        const reg_record r = register_on(d);
        vk_matmul_pipeline_key iq = q4;
        iq.a_type = OVRA_TYPE_IQ2_S;
        EXPECT_EQ(r.sets.at(iq).size(), 1u);
        EXPECT_EQ(r.sets.at(q4).size(), 2u);
    }
    {  // Cooperative-matrix devices without brain-float matrices: only the two scalar BF16 sets.
        vk_device_struct d;
        d.fp16 = true, d.subgroup_size = 32, d.coopmat_support = true;
        const reg_record r = register_on(d);
        ASSERT_EQ(r.sets.size(), 2u);
        EXPECT_EQ(r.names.count("matmul_bf16_aligned_2"), 1u);
        EXPECT_EQ(r.names.count("matmul_id_bf16_0"), 1u);
        // With brain-float matrices the path's own sets serve the BF16 keys: no fallback.
        vk_device_struct e;
        e.fp16 = true, e.subgroup_size = 32, e.coopmat_support = true, e.coopmat_bf16_support = true;
        EXPECT_EQ(register_on(e).names.count("matmul_id_bf16_0"), 0u);
    }
}

// Pairs whose unaligned records have the given output blocks {rows, columns}; a third value: narrow width.
vk_matmul_pipeline_set pairs_of(const std::vector<std::vector<uint32_t>>& blocks) {
    vk_matmul_pipeline_set set;
    for (const auto& b : blocks) {
        vk_matmul_pipeline_pair p;
        p.unaligned = std::make_shared<vk_pipeline_struct>();
        p.unaligned->wg_denoms[0] = b[0], p.unaligned->wg_denoms[1] = b[1], p.unaligned->wg_denoms[2] = 1;
        p.narrow_n = b.size() > 2 ? b[2] : 0;
        set.push_back(p);
    }
    return set;
}

TEST(VkMulMatSelect, OccupancyAndExpertTileChoices) {
    // The cooperative-matrix-2 general tiles, with and without the two narrow ones.
    const vk_matmul_pipeline_set three = pairs_of({{64, 64}, {128, 128}, {128, 256}});
    const vk_matmul_pipeline_set narrow = pairs_of({{64, 64}, {128, 128}, {128, 256}, {32, 16, 16}, {32, 32, 32}});
    const vk_matmul_pipeline_set two = pairs_of({{64, 64}, {128, 128}});
    const vk_matmul_pipeline_set one = pairs_of({{64, 64}});
    struct row {
        const vk_matmul_pipeline_set* set;
        uint32_t m, n, cores, want;
    };
    const row occupancy[] = {
        {&one, 512, 512, 0, 0},      {&narrow, 512, 8, 100, 3},  {&narrow, 512, 20, 100, 4},
        {&three, 512, 512, 0, 2},    // no core count: the medium tile is busy
        {&three, 512, 512, 100, 1},  {&three, 512, 512, 12, 2},  {&three, 512, 512, 20, 1},
        {&three, 512, 512, 24, 2},   // a third of the cores holds the large tiles, half do not hold the medium
        {&three, 32, 32, 100, 0},    {&three, 512, 40, 100, 0},  {&three, 512, 100, 100, 1}, {&two, 100, 100, 0, 1},
        {&two, 100, 50, 0, 0},
    };
    for (const row& r : occupancy) {
        EXPECT_EQ(ovra_vk_select_tile_by_occupancy(r.m, r.n, 0, r.cores, *r.set), r.want)
            << r.m << " x " << r.n << " on " << r.cores << " cores, " << r.set->size() << " pairs";
    }
    const row id[] = {{&one, 64, 200, 0, 0}, {&three, 64, 200, 0, 2}, {&three, 64, 100, 0, 1},
                      {&three, 64, 40, 0, 0}, {&two, 64, 200, 0, 1}};
    for (const row& r : id) EXPECT_EQ(ovra_vk_select_tile_id(r.m, r.n, 0, r.cores, *r.set), r.want) << r.n;

    vk_device_struct d;
    ovra_vk_install_tile_select(d);
    EXPECT_EQ(d.matmul_tile_select(100, 40, 0, 0, three), 1u);  // by size
    EXPECT_EQ(d.matmul_id_tile_select(128, 128, 0, 0, three), 2u);
    d.coopmat2 = true;
    ovra_vk_install_tile_select(d);
    EXPECT_EQ(d.matmul_tile_select(512, 512, 0, 100, three), 1u);
    EXPECT_EQ(d.matmul_id_tile_select(128, 128, 0, 0, three), 1u);
}

// The 32-bit sub-path: every type through the tiled expert product.
VK_CHILD_CASE(expert_sub_path_32) {
    vk_backend be;
    if (be.ctx == nullptr || be.dev()->fp16) return 2;
    for (ovra_type a : all_types) {
        check_id({"32-bit", a, OVRA_TYPE_F32, 32, 256, 4, 2, 9, 1, {}}, bound(a, false),
                 {"count_experts", expert_set(a, false)});
    }
    return testing::Test::HasFailure() ? 1 : 0;
}

TEST(VkMulMatIdRegistration, CountExpertsModule) {
    const struct {
        bool arithmetic, vote, full;
        const char* module;
    } rows[] = {
        {true, true, true, "count_experts_subgroup"},
        {false, true, true, "count_experts"},
        {true, false, true, "count_experts"},
        {true, true, false, "count_experts"},
    };
    for (const auto& r : rows) {
        vk_device_struct d;
        d.subgroup_size = 8, d.subgroup_arithmetic = r.arithmetic, d.subgroup_vote = r.vote;
        d.subgroup_require_full_support = r.full;
        register_on(d);
        ASSERT_TRUE(d.pipeline_count_experts);
        const vk_pipeline p = d.pipeline_count_experts;
        EXPECT_EQ(p->name, "count_experts");
        EXPECT_EQ(p->push_constant_size, 52u);
        // The compile request the pipeline would get.
        vk_shader_load_pass pass;
        pass.requested = p;
        p->compile_requested = false;
        ovra_vk_register_mul_mat_id_pipelines(d, pass);
        ASSERT_TRUE(pass.compiles);
        EXPECT_EQ(pass.request.spirv_data, ovra_vk_find_shader_module(r.module)->words) << r.module;
        EXPECT_EQ(pass.request.require_full_subgroups, r.arithmetic && r.vote && r.full);
        EXPECT_EQ(pass.request.required_subgroup_size, 0u);
        EXPECT_EQ(pass.request.parameter_count, 3u);
    }
    // lavapipe takes the subgroup module, which the tiled cases above therefore run.
    vk_backend vk;
    ASSERT_NE(vk.ctx, nullptr);
    const vk_device_struct& live = *vk.dev();
    EXPECT_TRUE(live.subgroup_arithmetic && live.subgroup_vote && live.subgroup_require_full_support);
}

// Cooperative matrices 2 read B with its rows padded to 64 values. lavapipe has no such
// kernels: its record claims the path once the scalar expert kernels are compiled, and those
// then read the padded rows through their row stride.
VK_CHILD_CASE(expert_padded_k) {
    vk_backend& vk = id_vk();
    if (vk.ctx == nullptr) return 2;
    struct row {
        id_case c;
        std::vector<std::string> want;
    };
    const std::vector<row> rows = {
        {{"K 100", OVRA_TYPE_F16, OVRA_TYPE_F32, 32, 100, 4, 2, 9, 1, {}}, {"cpy_32", "matmul_id_f16_f32"}},
        {{"K 100, f16 activations", OVRA_TYPE_F16, OVRA_TYPE_F16, 32, 100, 4, 2, 9, 1, {}}, {"cpy_16"}},
        {{"K 96, one row per slot", OVRA_TYPE_Q4_0, OVRA_TYPE_F32, 32, 96, 8, 4, 12, 4, {}}, {"cpy_32"}},
    };
    for (const row& r : rows) {
        check_id(r.c, 2e-4, {"count_experts"});  // unpadded: compiles the expert kernels
        vk.dev()->coopmat2 = true;
        check_id(r.c, 2e-4, r.want);
        // The cache marks the conversion as padded: no unpadded product may take it.
        EXPECT_TRUE(vk.ctx->prealloc_y_last_flag);
        EXPECT_FALSE(ovra_vk_conversion_cached(vk.ctx, vk.ctx->prealloc_y_last_pipeline_used,
                                               vk.ctx->prealloc_y_last_tensor_used));
        vk.dev()->coopmat2 = false;
    }
    return testing::Test::HasFailure() ? 1 : 0;
}

// Experts whose weights no set reads with these activations (the f32 sets gone, as on cooperative
// matrices 2) are expanded to f16 through their strides: a permuted f32 view, unclaimed and with
// the record claiming the path.
VK_CHILD_CASE(expert_f32_strided) {
    vk_backend& vk = id_vk();
    if (vk.ctx == nullptr) return 2;
    vk_device_struct& d = *vk.dev();
    auto drop_f32_sets = [&d] {
        for (auto it = d.pipeline_matmul_sets.begin(); it != d.pipeline_matmul_sets.end();) {
            it = it->first.mul_mat_id && it->first.a_type == OVRA_TYPE_F32 ? d.pipeline_matmul_sets.erase(it)
                                                                            : std::next(it);
        }
    };
    id_case c{"permuted f32 experts", OVRA_TYPE_F32, OVRA_TYPE_F32, 40, 64, 4, 2, 9, 1, {}};
    c.permute_a = true;
    for (bool claim : {false, true}) {
        SCOPED_TRACE(claim ? "claiming cooperative matrices 2" : "scalar record");
        drop_f32_sets();
        d.coopmat2 = claim;
        check_id(c, 2e-4, {"cpy_f32_f16", "count_experts", "matmul_id_f16_f16acc"});
        d.coopmat2 = false;
    }
    return testing::Test::HasFailure() ? 1 : 0;
}

TEST(VkMulMatIdTiled, StridedF32ExpertsExpandThroughTheirStrides) {
    const vk_test::child_result r = vk_test::run_child("expert_f32_strided", {{"OVRA_VK_DISABLE_COOPMAT", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(VkMulMatIdTiled, PaddedKConversion) {
    // The scalar path whatever the device offers, so that its expert kernels exist.
    const vk_test::child_result r = vk_test::run_child("expert_padded_k", {{"OVRA_VK_DISABLE_COOPMAT", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(VkMulMatIdTiled, ThirtyTwoBitSubPath) {
    const vk_test::child_result r = vk_test::run_child("expert_sub_path_32", {{"OVRA_VK_DISABLE_F16", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace

VK_CHILD_MAIN();
