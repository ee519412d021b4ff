// The integer cooperative-matrix sets (block-type weights against q8_1
// activations on 8-bit integer cooperative matrices). Their rule gives them to
// two AMD architectures only: on lavapipe, which has a signed 8-bit subgroup
// mode, the test setter forces them on. Every result is compared with the CPU
// backend's over the same activations, quantised to q8_1 and back by the CPU's
// q8_1 quantiser before the CPU product; the dispatched pipeline names show
// that the q8_1 sets ran, and the registration that they are the cooperative-
// matrix modules. Registration and the shared-memory test are also checked
// over device records.
#include "vk_wine.h"
#include "ovra-vulkan/ovra-vulkan-impl.h"
#include "ovra-vulkan/ovra-vulkan-shaders.h"
#include "ovra-vulkan/vk-mul-mat.h"
#include "vk_mul_mat_cases.h"
#include "vk_parity.h"
#include "vk_q8_1_parity.h"

#include <gtest/gtest.h>

#include "ovra-alloc.h"
#include "ovra-cpu.h"
#include "ovra-quants.h"

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using vk_parity::graph_run;
using vk_parity::vk_backend;
using vk_mm::lower;

const ovra_type int_types[] = {
    OVRA_TYPE_Q4_0,  OVRA_TYPE_Q4_1, OVRA_TYPE_Q5_0, OVRA_TYPE_Q5_1, OVRA_TYPE_Q8_0, OVRA_TYPE_IQ4_NL, OVRA_TYPE_IQ4_XS,
    OVRA_TYPE_MXFP4, OVRA_TYPE_Q3_K, OVRA_TYPE_Q4_K, OVRA_TYPE_Q5_K, OVRA_TYPE_Q6_K, OVRA_TYPE_NVFP4,
};

bool modules_built() {
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module("mmq_cm1_q4_0_q8_1");
    return m != nullptr && m->words != nullptr;
}

// The module a set's pipelines were registered from, by the words registration recorded.
std::map<std::string, const uint32_t*> registered_modules(vk_device_struct& d) {
    std::vector<vk_pipeline> all;
    std::vector<const uint32_t*> spirv;
    vk_shader_load_pass pass;
    pass.registered = &all;
    pass.registered_spirv = &spirv;
    ovra_vk_register_mul_mat_pipelines(d, pass);
    std::map<std::string, const uint32_t*> out;
    for (size_t i = 0; i < all.size(); i++) out.emplace(all[i]->name, spirv[i]);
    return out;
}

const uint32_t* module_words(const std::string& name) {
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module(name.c_str());
    return m != nullptr ? m->words : nullptr;
}

// The first device with the integer cooperative-matrix sets forced on for the test's life.
struct coopmat_int_device {
    vk_backend be;
    vk_coopmat_int_state before;
    bool on = false;
    coopmat_int_device() {
        if (be.ctx == nullptr) return;
        before = ovra_vk_test_set_coopmat_int(be.dev(), {true, true});
        on = ovra_vk_coopmat_int_mode(*be.dev()) && be.dev()->coopmat_support;
    }
    ~coopmat_int_device() {
        if (be.ctx != nullptr) ovra_vk_test_set_coopmat_int(be.dev(), before);
    }
};

#define REQUIRE_PATH(dev)                                                                   \
    ASSERT_NE((dev).be.ctx, nullptr);                                                       \
    if (!modules_built()) {                                                                 \
        EXPECT_FALSE((dev).be.dev()->coopmat_int_support) << "integer mode on without modules"; \
        return;                                                                             \
    }                                                                                       \
    SKIP_ON_WINE_IF(!(dev).on, "no signed 8-bit cooperative-matrix mode");                  \
    ASSERT_TRUE((dev).on) << "the device has no signed 8-bit cooperative-matrix mode"

using vk_q8::activations;
using vk_q8::check;
using vk_mm::fill_values;

// The device's q8_1 sets are the cooperative-matrix modules' (no integer-dot set on this path).
void expect_coopmat_modules(vk_device_struct& d) {
    const std::map<std::string, const uint32_t*> mods = registered_modules(d);
    for (ovra_type a : int_types) {
        const std::string t = lower(ovra_type_name(a));
        for (bool expert : {false, true}) {
            const vk_matmul_pipeline_set* s = ovra_vk_find_mul_mat_pipeline(d, a, OVRA_TYPE_Q8_1, 0, expert, false);
            ASSERT_NE(s, nullptr) << t << " " << expert;
            const std::string& n = s->front().unaligned->name;
            ASSERT_EQ(mods.count(n), 1u) << n;
            EXPECT_EQ(mods.at(n), module_words((expert ? "mmq_cm1_id_" : "mmq_cm1_") + t + "_q8_1")) << n;
        }
    }
}

TEST(VkCoopmatInt, PlainSetsEveryType) {
    coopmat_int_device dev;
    REQUIRE_PATH(dev);
    expect_coopmat_modules(*dev.be.dev());
    // 40 rows lie off the 32-row tile.
    vk_q8::check_tiled_sets(dev.be, int_types);
}

TEST(VkCoopmatInt, PlainShapesAndTiles) {
    coopmat_int_device dev;
    REQUIRE_PATH(dev);
    struct row {
        ovra_type a;
        int64_t k, m, n;
        const char* pipeline;  // the tile the shape selects
    };
    const row rows[] = {
        // 130 x 70 asks for the large tile: q4_K's (45056 bytes) does not fit lavapipe's 32 KiB,
        // so its set ends at the medium one; q6_K's 64 x 128 tile of the K list (31744) does.
        {OVRA_TYPE_Q4_K, 512, 130, 70, "matmul_q4_k_q8_1_1"},
        {OVRA_TYPE_Q6_K, 512, 130, 70, "matmul_q6_k_q8_1_2"},
        {OVRA_TYPE_Q5_1, 96, 64, 48, "matmul_q5_1_q8_1_1"},    // three blocks of K, medium tile
        {OVRA_TYPE_NVFP4, 128, 9, 17, "matmul_nvfp4_q8_1_0"},  // small tile, ragged
    };
    ASSERT_EQ(dev.be.dev()->properties.limits.maxComputeSharedMemorySize, 32768u);
    for (const row& r : rows) {
        check(dev.be, r.pipeline, [&](graph_run& g) {
            ovra_tensor* w = g.in(r.a, r.k, r.m, 1, 1, fill_values);
            g.out = ovra_mul_mat(g.ctx, w, g.in(OVRA_TYPE_F32, r.k, r.n, 1, 1, activations(g.on_cpu)));
        }, {r.pipeline});
    }
    // Split K on a device with shader cores (lavapipe reports none): the partial sums of 32-value
    // slices of K, reduced after.
    const uint32_t cores = dev.be.dev()->shader_core_count;
    dev.be.dev()->shader_core_count = 16;
    check(dev.be, "split k", [&](graph_run& g) {
        ovra_tensor* w = g.in(OVRA_TYPE_Q8_0, 2080, 40, 1, 1, fill_values);
        g.out = ovra_mul_mat(g.ctx, w, g.in(OVRA_TYPE_F32, 2080, 64, 1, 1, activations(g.on_cpu)));
    }, {"matmul_q8_0_q8_1_", "split_k_reduce"});
    dev.be.dev()->shader_core_count = cores;
}

TEST(VkCoopmatInt, ExpertSetsEveryType) {
    coopmat_int_device dev;
    REQUIRE_PATH(dev);
    // Ids naming no expert (-1 and n_as) give zero rows.
    std::vector<int32_t> ids;
    for (int i = 0; i < 2 * 9; i++) ids.push_back(i % 7 == 0 ? -1 : i % 5 == 0 ? 4 : (i * 3) % 4);
    {
        // Expert products quantise their activations only on devices with integer dot products.
        std::multiset<std::string> ran;
        vk_parity::compute(dev.be.backend, [&](graph_run& g) {
            ovra_tensor* as = g.in(OVRA_TYPE_Q4_0, 256, 40, 4, 1, fill_values);
            ovra_tensor* b = g.in(OVRA_TYPE_F32, 256, 1, 9, 1, fill_values);
            ovra_tensor* it = g.in(OVRA_TYPE_I32, 2, 9, 1, 1, vk_mm::expert_ids(ids, 4, g.on_cpu));
            g.out = ovra_mul_mat_id(g.ctx, as, b, it);
        }, &ran);
        vk_mm::expect_prefixes_ran(ran, {"matmul_id_subgroup_quant_f32"});
        EXPECT_EQ(ran.count("quantize_q8_1_x4"), 0u);
    }
    const vk_int_dot_state int_dot = ovra_vk_test_set_integer_dot(dev.be.dev(), {true, false, false});
    ASSERT_TRUE(dev.be.dev()->integer_dot_product);
    for (ovra_type a : int_types) {
        const std::string t = lower(ovra_type_name(a));
        check(dev.be, t, [&](graph_run& g) {
            ovra_tensor* as = g.in(a, 256, 40, 4, 1, fill_values);
            ovra_tensor* b = g.in(OVRA_TYPE_F32, 256, 1, 9, 1, activations(g.on_cpu));
            ovra_tensor* it = g.in(OVRA_TYPE_I32, 2, 9, 1, 1, vk_mm::expert_ids(ids, 4, g.on_cpu));
            g.out = ovra_mul_mat_id(g.ctx, as, b, it);
        }, {"quantize_q8_1_x4", "count_experts", "matmul_id_subgroup_" + t + "_q8_1_"}, &ids, 4, 40);
    }
    // 8 experts, 2 used by 130 tokens: row-map tiles of the medium size (the large one's 512
    // invocations pass 32 subgroups of 8), each expert's last one partly filled.
    std::vector<int32_t> many;
    for (int i = 0; i < 2 * 130; i++) many.push_back(i % 11 == 0 ? -1 : i % 13 == 0 ? 8 : (i * 5 + i / 7) % 8);
    check(dev.be, "q5_k 8 experts 130 tokens", [&](graph_run& g) {
        ovra_tensor* as = g.in(OVRA_TYPE_Q5_K, 256, 96, 8, 1, fill_values);
        ovra_tensor* b = g.in(OVRA_TYPE_F32, 256, 2, 130, 1, activations(g.on_cpu));
        ovra_tensor* it = g.in(OVRA_TYPE_I32, 2, 130, 1, 1, vk_mm::expert_ids(many, 8, g.on_cpu));
        g.out = ovra_mul_mat_id(g.ctx, as, b, it);
    }, {"matmul_id_subgroup_q5_k_q8_1_1"}, &many, 8, 96);
    ovra_vk_test_set_integer_dot(dev.be.dev(), int_dot);
}

// ---- registration over device records (no Vulkan device) ----

// A cooperative-matrix-1 record of AMD's wave32 kind with a 16 x 16 x 16 signed 8-bit mode.
void amd_record(vk_device_struct& d, uint32_t architecture) {
    d.vendor_id = 0x1002;
    d.architecture = (vk_device_architecture)architecture;
    d.subgroup_size = 64, d.subgroup_min_size = 32, d.subgroup_max_size = 64;
    d.subgroup_size_control = d.subgroup_require_full_support = true;
    d.subgroup_basic = d.subgroup_arithmetic = d.subgroup_ballot = d.subgroup_vote = true;
    d.fp16 = true;
    d.coopmat_support = d.coopmat_acc_f32_support = d.coopmat_acc_f16_support = d.coopmat_bf16_support = true;
    d.coopmat_m = d.coopmat_n = d.coopmat_k = 16;
    d.coopmat_int_support = true;
    d.coopmat_int_m = d.coopmat_int_n = d.coopmat_int_k = 16;
    d.properties.limits.maxComputeSharedMemorySize = 65536;
    d.properties.limits.maxComputeWorkGroupInvocations = 1024;
    for (int set = 0; set < 2; set++) {
        for (int k = 0; k < 6; k++) {
            for (int t = 0; t < OVRA_TYPE_COUNT; t++) d.mul_mat_tiles[set][k][t] = true;
        }
    }
}

std::set<std::string> q8_1_sets(const vk_device_struct& d, bool expert) {
    std::set<std::string> out;
    for (const auto& kv : d.pipeline_matmul_sets) {
        if (kv.first.b_type != OVRA_TYPE_Q8_1 || kv.first.mul_mat_id != expert || kv.second.empty()) continue;
        const std::string n = kv.second.front().unaligned->name;
        out.insert(n.substr(0, n.rfind('_')));
    }
    return out;
}

TEST(VkCoopmatIntRegistration, GroupsByArchitecture) {
    const std::vector<std::string> tokens = {"q4_0", "q4_1", "q5_0",  "q5_1", "q8_0", "iq4_nl", "iq4_xs",
                                             "mxfp4", "q3_k", "q4_k", "q5_k", "q6_k", "nvfp4"};
    auto names = [&](const char* pre, const std::set<std::string>& skip) {
        std::set<std::string> out;
        for (const std::string& t : tokens) {
            if (!skip.count(t)) out.insert(pre + t + "_q8_1");
        }
        return out;
    };
    struct row {
        uint32_t architecture;
        bool int_mode;
        std::set<std::string> plain_skip, expert_skip;
    };
    const row rows[] = {
        {AMD_WAVE32_DOT, true, {}, {}},
        {AMD_WAVE32_FP8, true, {"q4_1", "q5_1", "q4_k", "q5_k", "nvfp4"}, {"nvfp4"}},
        {AMD_WAVE64, true, {}, {}},  // another architecture: no q8_1 set
        {AMD_WAVE32_DOT, false, {}, {}},  // no signed 8-bit mode
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.architecture) + (r.int_mode ? " int" : ""));
        vk_device_struct d;
        amd_record(d, r.architecture);
        d.coopmat_int_support = r.int_mode;
        const std::map<std::string, const uint32_t*> mods = registered_modules(d);
        const bool on = r.int_mode && r.architecture != AMD_WAVE64;
        EXPECT_EQ(q8_1_sets(d, false), on ? names("matmul_", r.plain_skip) : std::set<std::string>{});
        EXPECT_EQ(q8_1_sets(d, true), on ? names("matmul_id_subgroup_", r.expert_skip) : std::set<std::string>{});
        for (const auto& kv : d.pipeline_matmul_sets) {
            if (kv.first.b_type != OVRA_TYPE_Q8_1) continue;
            const std::string t = lower(ovra_type_name((ovra_type)kv.first.a_type));
            const bool k_list = t == "q3_k" || t == "q6_k" || t == "nvfp4";
            ASSERT_EQ(kv.second.size(), 3u) << t;
            for (size_t i = 0; i < 3; i++) {
                const vk_matmul_pipeline_pair& p = kv.second[i];
                SCOPED_TRACE(p.unaligned->name);
                EXPECT_EQ(p.aligned, nullptr);
                EXPECT_EQ(p.unaligned->parameter_count, kv.first.mul_mat_id ? 5u : 4u);
                EXPECT_EQ(p.unaligned->push_constant_size, kv.first.mul_mat_id ? 60u : 112u);
                const uint32_t bm[3] = {32, 64, k_list ? 64u : 128u}, bn[3] = {32, 64, 128};
                EXPECT_EQ(p.unaligned->wg_denoms[0], bm[i]);
                EXPECT_EQ(p.unaligned->wg_denoms[1], bn[i]);
                if (modules_built()) {
                    const std::string m = std::string(kv.first.mul_mat_id ? "mmq_cm1_id_" : "mmq_cm1_") + t + "_q8_1";
                    EXPECT_EQ(mods.at(p.unaligned->name), module_words(m));
                }
                // The configuration's twelve values as they are, full subgroups of its WARP (32: wave32).
                vk_shader_load_pass pass;
                pass.requested = p.unaligned;
                p.unaligned->compile_requested = false;
                ovra_vk_register_mul_mat_pipelines(d, pass);
                ASSERT_TRUE(pass.compiles);
                const uint32_t bs = bm[i] / std::min(bm[i], 32u) * (bn[i] / 32) * 32;
                const std::vector<uint32_t> spec = {bs, bm[i], bn[i], 32, std::min(32u, bm[i]), 32, 2, 16, 16, 16, 32,
                                                    r.architecture};
                EXPECT_EQ(pass.request.spec_constants, spec);
                EXPECT_TRUE(pass.request.require_full_subgroups);
                EXPECT_EQ(pass.request.required_subgroup_size, 32u);
            }
        }
    }
}

// Tiles the device cannot run are left out at registration: a mode the module cannot tile (K
// of 32 is past the 16-value slice) leaves no set; subgroups of 8 with at most 32 of them a
// workgroup leave out the 128 x 128 tile's 512 invocations but keep the K list's 64 x 128 (256).
TEST(VkCoopmatIntRegistration, TilesTheDeviceCannotRun) {
    {
        vk_device_struct d;
        amd_record(d, AMD_WAVE32_DOT);
        d.coopmat_int_k = 32;
        testing::internal::CaptureStderr();
        registered_modules(d);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(q8_1_sets(d, false).empty());
        EXPECT_TRUE(q8_1_sets(d, true).empty());
    }
    vk_device_struct d;
    amd_record(d, AMD_WAVE32_DOT);
    d.vendor_id = 0x10005, d.subgroup_size = d.subgroup_min_size = d.subgroup_max_size = 8;
    d.coopmat_int_m = d.coopmat_int_n = d.coopmat_int_k = 8;
    d.max_compute_workgroup_subgroups = 32;
    registered_modules(d);
    for (bool expert : {false, true}) {
        const vk_matmul_pipeline_set* q4 = ovra_vk_find_mul_mat_pipeline(d, OVRA_TYPE_Q4_0, OVRA_TYPE_Q8_1, 0, expert, false);
        const vk_matmul_pipeline_set* q6 = ovra_vk_find_mul_mat_pipeline(d, OVRA_TYPE_Q6_K, OVRA_TYPE_Q8_1, 0, expert, false);
        ASSERT_TRUE(q4 != nullptr && q6 != nullptr);
        EXPECT_EQ(q4->size(), 2u);
        ASSERT_EQ(q6->size(), 3u);
        EXPECT_EQ(q6->back().unaligned->wg_denoms[0], 64u);
    }
}

TEST(VkCoopmatIntRegistration, SharedMemoryTest) {
    struct row {
        ovra_type type;
        bool expert;
        uint32_t bm, bn;
        uint64_t need;  // bytes
    };
    // G = (32k + 16)(BN + BM) + 4k BN, k = 4 (2 for experts).
    const row rows[] = {
        {OVRA_TYPE_Q4_0, false, 128, 128, 36864 + 2048 + 2048},           // G + 4k BM
        {OVRA_TYPE_Q4_K, false, 128, 128, 4096 + 36864 + 2048 + 2048},    // 8k BM + G + 4k BN
        {OVRA_TYPE_Q6_K, false, 64, 128, 27648 + 2048 + 2048},            // G + 8k BM
        {OVRA_TYPE_IQ4_NL, false, 32, 32, 9216 + 512 + 512 + 16},         // code table
        {OVRA_TYPE_NVFP4, false, 32, 32, 9216 + 512 + 1024 + 16 + 1024},  // no OCP FP4 types
        {OVRA_TYPE_Q5_0, true, 64, 64, 10240 + 512 + 512 + 256},          // expert: k 2, BN x 4
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(ovra_type_name(r.type)) + (r.expert ? " expert" : ""));
        vk_device_struct d;
        amd_record(d, AMD_WAVE32_DOT);
        vk_matmul_tile_config c;
        c.spec = {256, r.bm, r.bn, 32, 32, 32, 2, 16, 16, 16, 32, 4};
        d.properties.limits.maxComputeSharedMemorySize = (uint32_t)r.need;
        EXPECT_TRUE(ovra_vk_matmul_int_tile_fits(d, c, r.expert, r.type));
        d.properties.limits.maxComputeSharedMemorySize = (uint32_t)r.need - 1;
        EXPECT_FALSE(ovra_vk_matmul_int_tile_fits(d, c, r.expert, r.type));
    }
    // Types without an integer cooperative-matrix set never fit; outside the mode the integer-dot test serves.
    vk_device_struct d;
    amd_record(d, AMD_WAVE32_DOT);
    vk_matmul_tile_config c;
    c.spec = {64, 32, 32, 32, 32, 32, 2, 16, 16, 16, 32, 4};
    EXPECT_FALSE(ovra_vk_matmul_int_tile_fits(d, c, false, OVRA_TYPE_Q2_K));
    d.architecture = AMD_WAVE64;
    EXPECT_EQ(ovra_vk_matmul_int_tile_fits(d, c, false, OVRA_TYPE_Q2_K),
              ovra_vk_pipeline_shmem_fits(d, c, false, OVRA_TYPE_Q2_K));
    EXPECT_TRUE(ovra_vk_matmul_int_tile_fits(d, c, false, OVRA_TYPE_Q2_K));
}

// The shared-memory pass tests the integer cooperative-matrix lists in that mode: a large tile
// that does not fit clears the large flags of the type alone.
TEST(VkCoopmatIntRegistration, SharedMemoryPassClearsTiles) {
    vk_device_struct d;
    amd_record(d, AMD_WAVE32_DOT);
    d.properties.limits.maxComputeSharedMemorySize = 40960;  // q4_0's large tile, not q4_K's
    ovra_vk_matmul_int_shmem_pass(d);
    const auto& f = d.mul_mat_tiles[1];
    EXPECT_TRUE(f[0][OVRA_TYPE_Q4_0] && f[1][OVRA_TYPE_Q4_0] && f[2][OVRA_TYPE_Q4_0]);
    EXPECT_FALSE(f[0][OVRA_TYPE_Q4_K]);
    EXPECT_TRUE(f[1][OVRA_TYPE_Q4_K] && f[2][OVRA_TYPE_Q4_K]);
    EXPECT_TRUE(f[3][OVRA_TYPE_Q4_K]);  // the expert tile (k = 2) fits
    EXPECT_FALSE(f[2][OVRA_TYPE_Q2_K]);  // no set: every flag cleared
}

}  // namespace

namespace {

// The integer cooperative-matrix modules stand for the integer mode alone: built without any
// float cooperative-matrix module they leave the float path off, and the mode needs them built.
TEST(VkCoopmatIntRegistration, ModulesOfTheIntegerMode) {
    static const uint32_t words[1] = {0x07230203u};
    const char* ext = "GL_KHR_cooperative_matrix";
    struct row {
        std::vector<ovra_vk_shader_module> table;
        bool coopmat, coopmat_int;
    };
    const row rows[] = {
        {{{"mmq_cm1_q4_0_q8_1", words, 4, nullptr, ext}}, false, true},
        {{{"mmq_cm1_q4_0_q8_1", words, 4, nullptr, ext}, {"float_cm1", words, 4, nullptr, ext}}, true, true},
        {{{"mmq_cm1_q4_0_q8_1", nullptr, 0, ext, ext}, {"float_cm1", words, 4, nullptr, ext}}, true, false},
        {{{"float_cm1", words, 4, nullptr, ext}}, true, false},
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        SCOPED_TRACE(i);
        vk_device_struct d;
        d.name = "Vulkan5";
        d.coopmat_support = d.coopmat_int_support = true;
        testing::internal::CaptureStderr();
        ovra_vk_disable_unbuilt_capabilities(d, rows[i].table.data(), rows[i].table.size());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(d.coopmat_support, rows[i].coopmat);
        EXPECT_EQ(d.coopmat_int_support, rows[i].coopmat_int);
        EXPECT_EQ(err.find("(integer cooperative matrices) off") != std::string::npos, !rows[i].coopmat_int) << err;
        if (i == 0) {
            EXPECT_NE(err.find("Vulkan5: VK_KHR_cooperative_matrix (cooperative matrices) off: the shaders were built "
                               "without its GL_KHR_cooperative_matrix modules\n"),
                      std::string::npos)
                << err;
        }
    }
}

}  // namespace
