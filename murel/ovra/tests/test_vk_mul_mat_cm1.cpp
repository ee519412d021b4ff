// Matrix and expert products on the device's cooperative matrices: lavapipe
// against the CPU backend, and the sets' registration over device records.
#include "ovra-vulkan/ovra-vulkan-impl.h"
#include "ovra-vulkan/ovra-vulkan-shaders.h"
#include "ovra-vulkan/vk-mul-mat.h"
#include "vk_mul_mat_cases.h"
#include "vk_parity.h"
#include "vk_test_util.h"

#include <gtest/gtest.h>

#include "ovra-alloc.h"
#include "ovra-cpu.h"

#include <algorithm>
#include <cstring>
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

using vk_mm::fill_values;

vk_backend& shared_vk() {
    static vk_backend vk;
    return vk;
}

// The device runs this path: lavapipe with its cooperative matrices in use.
bool on_coopmat1(vk_backend& vk) {
    return vk.ctx != nullptr && vk.dev()->coopmat_support && !vk.dev()->coopmat2;
}

// Every product pipeline that ran is one of the cooperative-matrix sets: its
// constants give matrices of the device's size (7 to 9) and the subgroup blocks.
void expect_coopmat_pipelines(vk_backend& vk, const std::multiset<std::string>& ran) {
    std::set<std::string> names;
    for (const auto& kv : vk.dev()->pipeline_matmul_sets) {
        if (kv.first.a_type == OVRA_TYPE_BF16) continue;  // the brain-float fallback is scalar
        for (const auto& p : kv.second) {
            names.insert(p.unaligned->name);
            if (p.aligned) names.insert(p.aligned->name);
        }
    }
    bool any = false;
    for (const std::string& r : ran) any = any || names.count(r) != 0;
    EXPECT_TRUE(any) << "no cooperative-matrix product ran";
}

struct mm_case {
    ovra_type a;
    int64_t m, n, k;
    int prec;
};

std::vector<float> run_mm(ovra_backend_t backend, const mm_case& c, std::multiset<std::string>* ran) {
    return vk_parity::compute(
        backend,
        [&](graph_run& g) {
            ovra_tensor* a = g.in(c.a, c.k, c.m, 1, 1, fill_values);
            ovra_tensor* b = g.in(OVRA_TYPE_F32, c.k, c.n, 1, 1, fill_values);
            g.out = ovra_mul_mat(g.ctx, a, b);
            if (c.prec != 0) ovra_set_prec(g.out, (ovra_prec)c.prec);
        },
        ran);
}

// The set a type's weights run on with f32 activations: block types take them converted to f16.
std::string plain_set(ovra_type a, bool f16acc) {
    std::string s = vk_mm::f32_activation_set("matmul_", a, f16acc);
    if (!is_float(a)) s.replace(s.find("_f32"), 4, "_f16");
    return s;
}

// Every A type on every tile of the path, both accumulators: K 256 keeps every tile aligned,
// the N of the medium and large cases lies off their tiles, and the K of 96 (32-value blocks
// and floats) lies off the medium tile's alignment, so its unaligned pipeline runs.
class VkMulMatCm1Types : public testing::TestWithParam<ovra_type> {};

TEST_P(VkMulMatCm1Types, EveryTileBothAccumulators) {
    vk_backend& vk = shared_vk();
    if (!on_coopmat1(vk)) GTEST_SKIP() << "the device has no usable cooperative matrices";
    static ovra_backend_t cpu = ovra_backend_cpu_init();
    // The tile each shape selects: small, medium, the last general one (a device short of
    // shared memory may lack the large), narrow 16 and narrow 32.
    enum tile { SMALL, MEDIUM, LAST, NARROW16, NARROW32 };
    struct shape {
        int64_t m, n, k;
        tile t;
        bool aligned;
    };
    const shape shapes[] = {
        {32, 40, 256, SMALL, true},    {64, 40, 256, MEDIUM, true},   {130, 130, 256, LAST, true},
        {64, 9, 256, NARROW16, true},  {64, 24, 256, NARROW32, true}, {64, 40, 96, MEDIUM, false},
    };
    auto pipeline_of = [&](ovra_type a, int prec, const shape& s) {
        const ovra_type b = a == OVRA_TYPE_BF16 ? OVRA_TYPE_BF16 : is_float(a) ? OVRA_TYPE_F32 : OVRA_TYPE_F16;
        const vk_matmul_pipeline_set* set = ovra_vk_find_mul_mat_pipeline(*vk.dev(), a, b, prec, false, false);
        if (set == nullptr) return std::string("(no set)");
        size_t i = s.t == SMALL ? 0 : s.t == MEDIUM ? 1 : 0;
        for (size_t j = 0; j < set->size(); j++) {
            const uint32_t nn = (*set)[j].narrow_n;
            if ((s.t == LAST && nn == 0) || (s.t == NARROW16 && nn == 16) || (s.t == NARROW32 && nn == 32)) i = j;
        }
        const vk_matmul_pipeline_pair& p = (*set)[std::min(i, set->size() - 1)];
        return (s.aligned ? p.aligned : p.unaligned)->name;
    };
    {
        const ovra_type a = GetParam();
        const int64_t blck = ovra_blck_size(a);
        for (int prec : {0, (int)OVRA_PREC_F32}) {
            const bool f16acc = prec == 0 && a != OVRA_TYPE_F32 && a != OVRA_TYPE_BF16;
            if (prec != 0 && (a == OVRA_TYPE_F32 || a == OVRA_TYPE_BF16)) continue;  // one accumulator only
            for (const shape& s : shapes) {
                if (s.k % blck != 0) continue;
                if (a == OVRA_TYPE_BF16 && s.n < 32) continue;  // the scalar fallback has no narrow tiles
                SCOPED_TRACE(std::string(ovra_type_name(a)) + " m" + std::to_string(s.m) + " n" +
                             std::to_string(s.n) + " k" + std::to_string(s.k) + " prec" + std::to_string(prec));
                const mm_case c{a, s.m, s.n, s.k, prec};
                const std::vector<float> ref = run_mm(cpu, c, nullptr);
                std::multiset<std::string> ran;
                const std::vector<float> got = run_mm(vk.backend, c, &ran);
                ASSERT_FALSE(ref.empty());
                ASSERT_EQ(got.size(), ref.size());
                EXPECT_LE(vk_parity::nmse(got, ref), bound(a, f16acc));
                const std::string want = pipeline_of(a, prec, s);
                EXPECT_EQ(want.compare(0, plain_set(a, f16acc).size(), plain_set(a, f16acc)), 0) << want;
                vk_mm::expect_prefixes_ran(ran, {want});
                // Converted once, not streamed as f32 through every tile.
                if (!is_float(a)) vk_mm::expect_prefixes_ran(ran, {"contig_cpy_f32_f16"});
                if (a != OVRA_TYPE_BF16) expect_coopmat_pipelines(vk, ran);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Types, VkMulMatCm1Types, testing::ValuesIn(all_types),
                         [](const testing::TestParamInfo<ovra_type>& i) { return std::string(ovra_type_name(i.param)); });

// A product within the narrow tile's columns splits K to fill the device: 8 slices of a long K
// where the device reports no shader cores (lavapipe), reduced after.
TEST(VkMulMatCm1, NarrowProductsSplitK) {
    vk_backend& vk = shared_vk();
    if (!on_coopmat1(vk)) GTEST_SKIP() << "the device has no usable cooperative matrices";
    static ovra_backend_t cpu = ovra_backend_cpu_init();
    const vk_matmul_pipeline_set* set =
        ovra_vk_find_mul_mat_pipeline(*vk.dev(), OVRA_TYPE_F16, OVRA_TYPE_F32, 0, false, false);
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->back().narrow_n, 32u);
    struct row {
        int64_t n, k;
        bool split;
    } rows[] = {{9, 2048, true}, {32, 2048, true}, {33, 2048, false}, {9, 256, false}};
    for (const row& r : rows) {
        SCOPED_TRACE("n" + std::to_string(r.n) + " k" + std::to_string(r.k));
        const mm_case c{OVRA_TYPE_F16, 64, r.n, r.k, 0};
        const std::vector<float> ref = run_mm(cpu, c, nullptr);
        std::multiset<std::string> ran;
        const std::vector<float> got = run_mm(vk.backend, c, &ran);
        ASSERT_EQ(got.size(), ref.size());
        EXPECT_LE(vk_parity::nmse(got, ref), bound(OVRA_TYPE_F16, true));
        EXPECT_EQ(ran.count("split_k_reduce"), r.split ? 1u : 0u);
    }
}

// ---- experts ----

struct id_case {
    const char* name;
    ovra_type a;
    int64_t m, k, n_as, nei0, nei1;
    std::vector<int32_t> ids;  // empty: a pattern over every expert
};

std::vector<int32_t> ids_of(const id_case& c) { return vk_mm::ids_or_pattern(c.ids, c.n_as, c.nei0, c.nei1); }

// The CPU runs ids outside the experts as expert 0; their rows are compared as zeros.
std::vector<float> run_id(ovra_backend_t backend, const id_case& c, std::multiset<std::string>* ran) {
    const std::vector<int32_t> ids = ids_of(c);
    return vk_parity::compute(
        backend,
        [&](graph_run& g) {
            ovra_tensor* as = g.in(c.a, c.k, c.m, c.n_as, 1, fill_values);
            ovra_tensor* b = g.in(OVRA_TYPE_F32, c.k, 1, c.nei1, 1, fill_values);
            ovra_tensor* it = g.in(OVRA_TYPE_I32, c.nei0, c.nei1, 1, 1, vk_mm::expert_ids(ids, c.n_as, g.on_cpu));
            g.out = ovra_mul_mat_id(g.ctx, as, b, it);
        },
        ran);
}

// The subgroup expert set, which accumulates in f16 for all but f32 weights.
std::string expert_set(ovra_type a) {
    return vk_mm::f32_activation_set("matmul_id_subgroup_", a, a != OVRA_TYPE_F32);
}

TEST(VkMulMatCm1, Experts) {
    vk_backend& vk = shared_vk();
    if (!on_coopmat1(vk)) GTEST_SKIP() << "the device has no usable cooperative matrices";
    static ovra_backend_t cpu = ovra_backend_cpu_init();
    std::vector<int32_t> skipped;
    for (int i = 0; i < 2 * 130; i++) skipped.push_back(i % 7 == 0 ? -1 : i % 5 == 0 ? 8 : i % 8);
    const std::vector<id_case> cases = {
        {"2 used, 9 rows", OVRA_TYPE_Q4_0, 40, 64, 8, 2, 9, {}},
        {"8 used, 9 rows", OVRA_TYPE_F16, 40, 64, 8, 8, 9, {}},
        {"2 used, 130 rows", OVRA_TYPE_Q4_K, 72, 256, 8, 2, 130, {}},
        {"8 used, 130 rows", OVRA_TYPE_F32, 40, 96, 8, 8, 130, {}},
        {"ids -1 and n_as", OVRA_TYPE_IQ2_XS, 40, 256, 8, 2, 130, skipped},
        {"fp4, 9 rows", OVRA_TYPE_MXFP4, 40, 64, 8, 2, 9, {}},
    };
    for (const id_case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + ovra_type_name(c.a));
        std::vector<float> ref = run_id(cpu, c, nullptr);
        std::multiset<std::string> ran;
        const std::vector<float> got = run_id(vk.backend, c, &ran);
        ASSERT_FALSE(ref.empty());
        ASSERT_EQ(got.size(), ref.size());
        ASSERT_NO_FATAL_FAILURE(vk_mm::expect_zero_rows_for_missing_experts(got, ref, ids_of(c), c.n_as, c.m));
        EXPECT_LE(vk_parity::nmse(got, ref), bound(c.a, c.a != OVRA_TYPE_F32));
        vk_mm::expect_prefixes_ran(ran, {"count_experts", expert_set(c.a)});
        expect_coopmat_pipelines(vk, ran);
    }
}

// On Intel the f32 activations of block-type experts are converted once to f16 and the f16
// set reads them; float experts and other vendors keep the f32 sets.
TEST(VkMulMatCm1, IntelBlockExpertsTakeF16Activations) {
    vk_backend& vk = shared_vk();
    if (!on_coopmat1(vk)) GTEST_SKIP() << "the device has no usable cooperative matrices";
    static ovra_backend_t cpu = ovra_backend_cpu_init();
    const uint32_t lavapipe = vk.dev()->vendor_id;
    struct row {
        const char* name;
        ovra_type a;
        int64_t rows;
        bool intel;
        const char* want;      // the expert set that must run
        const char* not_want;  // and the one that must not
        bool converted;        // the activations went through the f16 copy
    };
    const row rows[] = {
        {"Q4_0 on Intel, 9 rows", OVRA_TYPE_Q4_0, 9, true, "matmul_id_subgroup_quant_f16", "matmul_id_subgroup_quant_f32", true},
        {"Q4_0 on Intel, 130 rows", OVRA_TYPE_Q4_0, 130, true, "matmul_id_subgroup_quant_f16", "matmul_id_subgroup_quant_f32", true},
        {"F16 on Intel", OVRA_TYPE_F16, 9, true, "matmul_id_subgroup_f16_f32", "matmul_id_subgroup_f16_f16", false},
        {"Q4_0 elsewhere", OVRA_TYPE_Q4_0, 9, false, "matmul_id_subgroup_quant_f32", "matmul_id_subgroup_quant_f16", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const id_case c{r.name, r.a, 40, 64, 8, 2, r.rows, {}};
        const std::vector<float> ref = run_id(cpu, c, nullptr);
        vk.dev()->vendor_id = r.intel ? 0x8086 : lavapipe;
        std::multiset<std::string> ran;
        const std::vector<float> got = run_id(vk.backend, c, &ran);
        vk.dev()->vendor_id = lavapipe;
        ASSERT_EQ(got.size(), ref.size());
        EXPECT_LE(vk_parity::nmse(got, ref), bound(r.a, true));
        vk_mm::expect_prefixes_ran(ran, {"count_experts", r.want});
        bool copied = false;
        for (const std::string& n : ran) {
            EXPECT_NE(n.compare(0, strlen(r.not_want), r.not_want), 0) << n;
            copied = copied || n == "contig_cpy_f32_f16";
        }
        EXPECT_EQ(copied, r.converted);
    }
}

// ---- registration over device records ----

struct reg_record {
    std::map<vk_matmul_pipeline_key, vk_matmul_pipeline_set> sets;
    std::set<std::string> names;
};

// A device record on this path with a mode of `m` x `n` x `k` (f16 and f32 accumulators) and
// subgroups of `sg`; every tile flag on.
vk_device_struct& coopmat_record(vk_device_struct& d, uint32_t m, uint32_t n, uint32_t k, uint32_t sg) {
    d.fp16 = true, d.subgroup_size = sg, d.subgroup_ballot = true, d.subgroup_require_full_support = true;
    d.coopmat_support = d.coopmat_full_subgroups = d.coopmat_acc_f32_support = d.coopmat_acc_f16_support = true;
    d.coopmat_m = m, d.coopmat_n = n, d.coopmat_k = k;
    d.properties.limits.maxComputeSharedMemorySize = 32768;
    d.properties.limits.maxComputeWorkGroupInvocations = 1024;
    d.properties.limits.maxComputeWorkGroupSize[0] = 1024;
    for (int t = 0; t < OVRA_TYPE_COUNT; t++)
        for (int s = 0; s < 6; s++) d.mul_mat_tiles[0][s][t] = true;
    return d;
}

// The module a loader pass requesting `p` compiles it from.
const uint32_t* module_of(vk_device_struct& d, const vk_pipeline& p) {
    vk_shader_load_pass pass;
    pass.requested = p;
    p->compile_requested = false;
    ovra_vk_register_coopmat1_sets(d, pass);
    ovra_vk_register_mul_mat_id_pipelines(d, pass);
    EXPECT_TRUE(pass.compiles) << p->name;
    return pass.request.spirv_data;
}

const uint32_t* words_of(const std::string& module) {
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module(module.c_str());
    EXPECT_NE(m, nullptr) << module;
    return m ? m->words : nullptr;
}

reg_record register_on(vk_device_struct& d, bool expert) {
    vk_shader_load_pass pass;
    if (expert) {
        ovra_vk_register_coopmat1_expert_sets(d, pass);
    } else {
        ovra_vk_register_coopmat1_sets(d, pass);
    }
    reg_record r;
    for (const auto& kv : d.pipeline_matmul_sets) {
        r.sets.insert(kv);
        for (const auto& pair : kv.second) {
            r.names.insert(pair.unaligned->name);
            if (pair.aligned) r.names.insert(pair.aligned->name);
        }
    }
    return r;
}

TEST(VkMulMatCm1Registration, SetsNamesAndTiles) {
    vk_matmul_pipeline_key q4;
    q4.a_type = OVRA_TYPE_Q4_0, q4.b_type = OVRA_TYPE_F16, q4.f16acc = true;
    {  // Lavapipe's record: 8 x 8 x 8 matrices, subgroups of 8; three tiles and two narrow ones.
        vk_device_struct d;
        const reg_record r = register_on(coopmat_record(d, 8, 8, 8, 8), false);
        // 2 f32, 2 x 2 f16, 14 block types x 4, 11 IQ and FP4 types x 4.
        EXPECT_EQ(r.sets.size(), 106u);
        for (const char* n : {"matmul_f32_f32_0", "matmul_f32_f16_aligned_4", "matmul_f16_f16acc_2",
                              "matmul_f16_f32_aligned_3", "matmul_quant_f32_f16acc_0", "matmul_quant_f16_aligned_2",
                              "matmul_iq1_s_f16_f16acc_1", "matmul_nvfp4_f32_aligned_4", "matmul_mxfp4_f16_3"}) {
            EXPECT_EQ(r.names.count(n), 1u) << n;
        }
        for (const auto& kv : r.sets) {
            EXPECT_FALSE(kv.first.f16acc && kv.first.a_type == OVRA_TYPE_F32) << "no f32 set accumulates in f16";
            EXPECT_FALSE(kv.first.stream_k);
        }
        const vk_matmul_pipeline_set& s = r.sets.at(q4);
        ASSERT_EQ(s.size(), 5u);
        EXPECT_EQ(s[3].narrow_n, 16u);
        EXPECT_EQ(s[4].narrow_n, 32u);
        EXPECT_EQ(s[2].align, 128u);
        EXPECT_EQ(s[0].unaligned->parameter_count, 4u);
        EXPECT_EQ(s[0].unaligned->push_constant_size, 112u);
        EXPECT_EQ(s[4].unaligned->wg_denoms[1], 32u);
    }
    {  // Without the f16-accumulator mode no "_f16acc" set; the f32 ones remain.
        vk_device_struct d;
        coopmat_record(d, 8, 8, 8, 8).coopmat_acc_f16_support = false;
        const reg_record r = register_on(d, false);
        EXPECT_EQ(r.sets.size(), 2u + 2u + 25u * 2u);
        for (const auto& n : r.names) EXPECT_EQ(n.find("f16acc"), std::string::npos) << n;
    }
    {  // A type whose three tile flags are off gets no set, and so no narrow tiles either.
        vk_device_struct d;
        coopmat_record(d, 8, 8, 8, 8);
        for (int s = 0; s < 3; s++) d.mul_mat_tiles[0][s][OVRA_TYPE_Q4_0] = false;
        const reg_record r = register_on(d, false);
        EXPECT_EQ(r.sets.count(q4), 0u);
    }
    {  // FP4 sets take the "_ocp" names where the device has the types; the keys stay.
        vk_device_struct d;
        coopmat_record(d, 8, 8, 8, 8).ocp_fp4 = true;
        const reg_record r = register_on(d, false);
        EXPECT_EQ(r.names.count("matmul_mxfp4_f32_ocp_f16acc_0"), 1u);
        EXPECT_EQ(r.names.count("matmul_nvfp4_f16_ocp_aligned_1"), 1u);
        EXPECT_EQ(r.sets.size(), 106u);
    }
}

// The vendor values of the tile lists: each profile's changed entries, and every other entry as
// the table gives it.
TEST(VkMulMatCm1Registration, VendorTileLists) {
    using L = vk_tile_list;
    typedef std::vector<uint32_t> v;
    struct profile {
        const char* what;
        uint32_t vendor, driver, version;
        vk_device_architecture arch;
        uint32_t sg;
        bool coopmat;
    };
    const uint32_t amd_new = (2u << 22) | 416, amd_old = (2u << 22) | 415;
    const profile amd{"AMD RADV", 0x1002, 3, 0, AMD_WAVE32, 32, true};
    const profile amd_pro_old{"AMD proprietary before 2.0.416", 0x1002, 1, amd_old, AMD_WAVE32_DOT, 32, true};
    const profile amd_pro{"AMD proprietary 2.0.416", 0x1002, 1, amd_new, AMD_WAVE32_DOT, 32, true};
    const profile gcn{"AMD wave64 on RADV", 0x1002, 3, 0, AMD_WAVE64, 64, false};
    const profile gcn_pro{"AMD wave64 proprietary", 0x1002, 1, amd_new, AMD_WAVE64, 64, true};
    const profile qcom{"Qualcomm", 0x5143, 0, 0, QUALCOMM_COOPMAT, 64, true};
    const profile intel6{"Intel SIMD8", 0x8086, 0, 0, INTEL_SIMD8, 16, true};
    const profile intel7{"Intel SIMD16", 0x8086, 0, 0, INTEL_SIMD16, 16, true};
    const profile nvidia{"NVIDIA", 0x10DE, 4, 0, NVIDIA_COOPMAT, 32, true};
    struct row {
        const profile& p;
        L list;
        size_t entry;         // 1 medium, 2 large
        v spec;               // BLOCK_SIZE .. WARP
        v denoms;             // {BM, BN}
        uint32_t align;
    };
    // Matrices of 16 x 16 x 16 where the profile has cooperative matrices.
    const row rows[] = {
        {amd, L::general, 2, {256, 128, 128, 16, 32, 64, 2, 16, 16, 16, 32}, {128, 128}, 128},
        {amd, L::quantised, 2, {256, 128, 128, 32, 32, 64, 2, 16, 16, 16, 32}, {128, 128}, 128},
        {amd, L::integer, 2, {256, 128, 128, 32, 32, 64, 2, 16, 16, 16, 32}, {128, 128}, 128},
        {amd, L::integer_k, 2, {256, 128, 128, 32, 32, 64, 1, 4, 2, 1, 32}, {128, 128}, 128},
        {amd, L::expert_quantised, 2, {128, 128, 128, 32, 64, 64, 2, 16, 16, 16, 32}, {128, 128}, 128},
        {amd, L::general, 1, {128, 64, 64, 16, 32, 32, 2, 16, 16, 16, 32}, {64, 64}, 64},
        {amd_pro, L::general, 2, {256, 128, 128, 16, 32, 64, 2, 16, 16, 16, 32}, {128, 128}, 128},
        {amd_pro_old, L::general, 2, {128, 128, 128, 16, 64, 64, 2, 16, 16, 16, 32}, {128, 128}, 128},
        {amd_pro_old, L::integer_k, 2, {128, 128, 128, 32, 64, 64, 1, 4, 4, 1, 32}, {128, 128}, 128},
        {gcn_pro, L::quantised, 2, {256, 128, 128, 32, 64, 64, 2, 16, 16, 16, 64}, {128, 128}, 128},
        {gcn_pro, L::quantised, 1, {128, 64, 64, 32, 64, 32, 2, 16, 16, 16, 64}, {64, 64}, 64},
        {gcn, L::quantised, 1, {256, 64, 64, 32, 16, 16, 2, 2, 2, 1, 16}, {64, 64}, 64},
        {gcn, L::integer, 1, {256, 64, 64, 32, 16, 16, 2, 2, 2, 1, 16}, {64, 64}, 64},
        {gcn, L::integer_expert, 1, {256, 64, 64, 32, 16, 16, 2, 2, 2, 1, 16}, {64, 64}, 64},
        {gcn, L::expert_quantised, 1, {256, 64, 64, 32, 16, 16, 2, 2, 2, 1, 16}, {64, 64}, 64},
        {gcn, L::general, 1, {128, 64, 64, 16, 64, 32, 2, 4, 2, 1, 64}, {64, 64}, 64},
        {gcn, L::integer_k, 1, {128, 64, 64, 32, 64, 32, 1, 2, 2, 1, 64}, {64, 64}, 64},
        {gcn, L::quantised, 2, {128, 128, 128, 32, 128, 64, 2, 4, 4, 1, 64}, {128, 128}, 128},
        {qcom, L::general, 1, {64, 64, 64, 16, 64, 64, 1, 16, 16, 16, 64}, {64, 64}, 64},
        {qcom, L::quantised, 1, {64, 64, 64, 32, 64, 64, 1, 16, 16, 16, 64}, {64, 64}, 64},
        {qcom, L::integer, 1, {128, 64, 64, 32, 64, 32, 2, 2, 2, 1, 64}, {64, 64}, 64},
        {qcom, L::general, 2, {128, 128, 128, 16, 128, 64, 2, 16, 16, 16, 64}, {128, 128}, 128},
        {intel6, L::general, 2, {512, 128, 128, 16, 16, 32, 2, 16, 16, 16, 16}, {128, 128}, 32},
        {intel6, L::quantised, 2, {512, 256, 128, 32, 32, 32, 2, 16, 16, 16, 16}, {256, 128}, 32},
        {intel7, L::quantised, 2, {512, 128, 256, 32, 32, 32, 2, 16, 16, 16, 16}, {128, 256}, 32},
        {intel7, L::general, 1, {128, 64, 64, 16, 16, 32, 2, 16, 16, 16, 16}, {64, 64}, 64},
        {nvidia, L::general, 2, {128, 128, 128, 16, 64, 64, 2, 16, 16, 16, 32}, {128, 128}, 128},
        {nvidia, L::quantised, 1, {128, 64, 64, 32, 32, 32, 2, 16, 16, 16, 32}, {64, 64}, 64},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.p.what) + " list " + std::to_string((int)r.list) + " entry " +
                     std::to_string(r.entry));
        vk_device_struct d;
        d.vendor_id = r.p.vendor, d.driver_id = (VkDriverId)r.p.driver, d.architecture = r.p.arch;
        d.properties.driverVersion = r.p.version;
        d.subgroup_size = r.p.sg;
        d.coopmat_support = r.p.coopmat;
        d.coopmat_m = d.coopmat_n = d.coopmat_k = r.p.coopmat ? 16 : 0;
        std::vector<vk_matmul_tile_config> l;
        switch (r.list) {
            case L::general: l = ovra_vk_scalar_tiles(d, false); break;
            case L::quantised: l = ovra_vk_scalar_tiles(d, true); break;
            case L::expert_quantised: l = ovra_vk_expert_tiles(d, true); break;
            case L::integer: l = ovra_vk_integer_tiles(d, OVRA_TYPE_Q4_0, false); break;
            case L::integer_k: l = ovra_vk_integer_tiles(d, OVRA_TYPE_Q4_K, false); break;
            case L::integer_expert: l = ovra_vk_integer_tiles(d, OVRA_TYPE_Q4_0, true); break;
            default: FAIL();
        }
        ASSERT_EQ(l.size(), 3u);
        const vk_matmul_tile_config& c = l[r.entry];
        EXPECT_EQ(c.spec, r.spec);
        EXPECT_EQ(c.wg_denoms[0], r.denoms[0]);
        EXPECT_EQ(c.wg_denoms[1], r.denoms[1]);
        EXPECT_EQ(c.align, r.align);
        // The small entry never changes.
        EXPECT_EQ(l[0].wg_denoms[0], 32u);
        EXPECT_EQ(l[0].align, 32u);
    }
    // The driver test of the AMD tiles.
    vk_device_struct d;
    d.driver_id = VK_DRIVER_ID_AMD_PROPRIETARY;
    for (const auto& c : std::vector<std::pair<uint32_t, bool>>{
             {amd_old, false}, {amd_new, true}, {1u << 22 | 999, false}, {3u << 22, true}}) {
        d.properties.driverVersion = c.first;
        EXPECT_EQ(ovra_vk_driver_supports_path(d), c.second) << std::hex << c.first;
    }
    d.driver_id = VK_DRIVER_ID_MESA_RADV, d.properties.driverVersion = 0;
    EXPECT_TRUE(ovra_vk_driver_supports_path(d));
    // The brain-float fallback keeps the scalar factors on an overriding device.
    vk_device_struct i;
    i.vendor_id = 0x8086, i.subgroup_size = 16, i.coopmat_support = true, i.coopmat_m = i.coopmat_n = i.coopmat_k = 16;
    const std::vector<vk_matmul_tile_config> f = ovra_vk_fallback_tiles(i);
    EXPECT_EQ(f[2].spec, (v{128, 128, 128, 16, 32, 64, 2, 4, 4, 1, 16}));
    // ... with the large alignment of Intel's path set-up; other vendors keep 128.
    EXPECT_EQ(f[2].align, 32u);
    EXPECT_EQ(f[1].align, 64u);
    i.vendor_id = 0x10de;
    EXPECT_EQ(ovra_vk_fallback_tiles(i)[2].align, 128u);
}

// A tile whose matrices the device cannot compute is refused at registration: 16 x 16 x 16
// matrices with subgroups of 8 leave the small and medium tiles (8-row subgroup blocks)
// without a whole matrix, and a narrow tile needs subgroups of 16.
TEST(VkMulMatCm1Registration, TileFilterRefusesUnlistedMatrices) {
    vk_device_struct d;
    const reg_record r = register_on(coopmat_record(d, 16, 16, 16, 8), false);
    vk_matmul_pipeline_key f16;
    f16.a_type = OVRA_TYPE_F16, f16.b_type = OVRA_TYPE_F32, f16.f16acc = true;
    ASSERT_EQ(r.sets.count(f16), 1u);
    ASSERT_EQ(r.sets.at(f16).size(), 1u);
    EXPECT_EQ(r.sets.at(f16)[0].unaligned->wg_denoms[0], 128u) << "only the large tile is left";
    vk_matmul_tile_config ok = ovra_vk_scalar_tiles(d, false)[2];
    EXPECT_TRUE(ovra_vk_coopmat1_tile_usable(d, ok));
    vk_matmul_tile_config bad = ok;
    bad.spec[7] = 8;  // an M the device does not list
    EXPECT_FALSE(ovra_vk_coopmat1_tile_usable(d, bad));
    bad = ok, bad.spec[9] = 32;
    EXPECT_FALSE(ovra_vk_coopmat1_tile_usable(d, bad));
    bad = ok, bad.spec[0] = 64;  // fewer subgroups than blocks
    EXPECT_FALSE(ovra_vk_coopmat1_tile_usable(d, bad));
    // No mode at all: nothing is registered.
    vk_device_struct none;
    EXPECT_TRUE(register_on(coopmat_record(none, 0, 0, 0, 8), false).sets.empty());
}

TEST(VkMulMatCm1Registration, ExpertSets) {
    vk_device_struct d;
    const reg_record r = register_on(coopmat_record(d, 8, 8, 8, 8), true);
    // 1 f32, 2 x 2 f16, 25 block, IQ and FP4 types x 4; no (F32, F16) expert set.
    EXPECT_EQ(r.sets.size(), 105u);
    for (const char* n : {"matmul_id_subgroup_f32_f32_0", "matmul_id_subgroup_f16_f16acc_aligned_2",
                          "matmul_id_subgroup_quant_f32_f16acc_1", "matmul_id_subgroup_iq4_nl_f16_aligned_0",
                          "matmul_id_subgroup_nvfp4_f32_f16acc_2"}) {
        EXPECT_EQ(r.names.count(n), 1u) << n;
    }
    for (const auto& kv : r.sets) {
        EXPECT_TRUE(kv.first.mul_mat_id);
        EXPECT_FALSE(kv.first.a_type == OVRA_TYPE_F32 && kv.first.b_type == OVRA_TYPE_F16);
        EXPECT_EQ(kv.second.size(), 3u) << "no narrow tiles for experts";
        EXPECT_EQ(kv.second[0].unaligned->parameter_count, 5u);
        EXPECT_EQ(kv.second[0].unaligned->push_constant_size, 60u);
    }
    // Without subgroup ballots the expert modules cannot run: nothing is registered.
    vk_device_struct e;
    coopmat_record(e, 8, 8, 8, 8).subgroup_ballot = false;
    EXPECT_TRUE(register_on(e, true).sets.empty());
    // A type whose expert tile flags are off has no expert set, its plain sets untouched.
    vk_device_struct f;
    coopmat_record(f, 8, 8, 8, 8);
    for (int s = 3; s < 6; s++) f.mul_mat_tiles[0][s][OVRA_TYPE_Q4_K] = false;
    const reg_record rf = register_on(f, true);
    vk_matmul_pipeline_key q4k;
    q4k.a_type = OVRA_TYPE_Q4_K, q4k.b_type = OVRA_TYPE_F32, q4k.f16acc = true, q4k.mul_mat_id = true;
    EXPECT_EQ(rf.sets.count(q4k), 0u);
    // The brain-float sets: the path's own with brain-float matrices, else the scalar fallback.
    for (bool support : {false, true}) {
        SCOPED_TRACE(support ? "with brain-float matrices" : "without");
        vk_device_struct g;
        coopmat_record(g, 8, 8, 8, 8).coopmat_bf16_support = support;
        vk_shader_load_pass pass;
        ovra_vk_register_coopmat1_sets(g, pass);
        ovra_vk_register_mul_mat_id_pipelines(g, pass);
        vk_matmul_pipeline_key bf16;
        bf16.a_type = bf16.b_type = OVRA_TYPE_BF16;
        ASSERT_FALSE(g.pipeline_matmul_sets[bf16].empty());
        const vk_matmul_pipeline_set plain = g.pipeline_matmul_sets[bf16];
        bf16.mul_mat_id = true;
        ASSERT_FALSE(g.pipeline_matmul_sets[bf16].empty());
        const vk_matmul_pipeline_set expert = g.pipeline_matmul_sets[bf16];
        EXPECT_EQ(plain[0].unaligned->name, "matmul_bf16_0");
        EXPECT_EQ(expert[0].unaligned->name, support ? "matmul_id_subgroup_bf16_0" : "matmul_id_bf16_0");
        EXPECT_EQ(module_of(g, plain[1].aligned), words_of(support ? "mm_cm1_bf16" : "mm_bf16_bf16_fp32"));
        EXPECT_EQ(module_of(g, expert[2].unaligned), words_of(support ? "mm_id_cm1_bf16" : "mm_id_bf16_bf16_fp32"));
        // The path's own sets compute in the device's matrices and keep the narrow tiles.
        EXPECT_EQ(plain.size(), support ? 5u : 3u);
        EXPECT_EQ(plain[0].unaligned->wg_denoms[0], 32u);
    }
}

// The OCP FP4 sets load the modules that read the types natively.
TEST(VkMulMatCm1Registration, OcpSetsLoadOcpModules) {
    for (bool expert : {false, true}) {
        vk_device_struct d;
        coopmat_record(d, 8, 8, 8, 8).ocp_fp4 = true;
        register_on(d, expert);
        const std::string pre = expert ? "mm_id_cm1_" : "mm_cm1_";
        for (ovra_type t : {OVRA_TYPE_MXFP4, OVRA_TYPE_NVFP4}) {
            for (ovra_type b : {OVRA_TYPE_F32, OVRA_TYPE_F16}) {
                for (bool f16acc : {false, true}) {
                    vk_matmul_pipeline_key k;
                    k.a_type = t, k.b_type = b, k.f16acc = f16acc, k.mul_mat_id = expert;
                    ASSERT_EQ(d.pipeline_matmul_sets.count(k), 1u);
                    const std::string m = pre + lower(ovra_type_name(t)) + (b == OVRA_TYPE_F32 ? "_f32" : "_f16") +
                                          "_ocp" + (f16acc ? "_f16acc" : "");
                    const vk_pipeline& p = d.pipeline_matmul_sets.at(k)[0].unaligned;
                    EXPECT_EQ(module_of(d, p), words_of(m)) << p->name << " from " << m;
                    EXPECT_NE(p->name.find("_ocp"), std::string::npos) << p->name;
                }
            }
        }
    }
}

}  // namespace
