// The integer-dot paths (activations quantised to q8_1, packed 8-bit dot
// products) on lavapipe, which reports the product without accelerating it:
// the test setter switches the paths on. Every result is compared with the
// CPU backend's over the same activations, quantised to q8_1 and back by the
// CPU's q8_1 quantiser (blocks of 32, scale max|x| / 127, codes rounded half
// away from zero) before the CPU product; the dispatched pipeline names show
// that the integer-dot kernels ran.
#include "ovra-vulkan/ovra-vulkan-impl.h"
#include "ovra-vulkan/ovra-vulkan-shaders.h"
#include "ovra-vulkan/vk-flash-attn.h"
#include "ovra-vulkan/vk-mul-mat.h"
#include "vk_mul_mat_cases.h"
#include "vk_parity.h"
#include "vk_q8_1_parity.h"

#include <gtest/gtest.h>

#include "ovra-alloc.h"
#include "ovra-cpu.h"
#include "ovra-quants.h"

#include <stdlib.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using vk_parity::graph_run;
using vk_parity::vk_backend;
using vk_mm::lower;

// The tiled integer-dot sets belong to the scalar path: a device reporting cooperative matrices
// (lavapipe of a current userland) runs these tests as one without them.
class scalar_path : public testing::Environment {
public:
    void SetUp() override { setenv("OVRA_VK_DISABLE_COOPMAT", "1", 1); }
};
testing::Environment* const scalar_path_env = testing::AddGlobalTestEnvironment(new scalar_path);

// Whether this build compiled the integer-dot modules (glslc with GL_EXT_integer_dot_product).
bool modules_built() {
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module("mmq_q4_0_q8_1");
    return m != nullptr && m->words != nullptr;
}

// The first device with the integer-dot paths switched on for the test's life.
struct int_dot_device {
    vk_backend be;
    vk_int_dot_state before;
    bool on = false;
    explicit int_dot_device(vk_int_dot_state state = {true, true, false}) {
        if (be.ctx == nullptr) return;
        before = ovra_vk_test_set_integer_dot(be.dev(), state);
        on = be.dev()->integer_dot_product;
    }
    ~int_dot_device() {
        if (be.ctx != nullptr) ovra_vk_test_set_integer_dot(be.dev(), before);
    }
};

using vk_q8::activations;
using vk_q8::check;
using vk_mm::fill_values;

const ovra_type tiled_types[] = {
    OVRA_TYPE_Q2_0, OVRA_TYPE_Q4_0, OVRA_TYPE_Q4_1, OVRA_TYPE_Q5_0, OVRA_TYPE_Q5_1, OVRA_TYPE_Q8_0, OVRA_TYPE_MXFP4,
    OVRA_TYPE_IQ4_XS, OVRA_TYPE_Q2_K, OVRA_TYPE_Q3_K, OVRA_TYPE_Q4_K, OVRA_TYPE_Q5_K, OVRA_TYPE_Q6_K, OVRA_TYPE_IQ3_S,
};
const ovra_type vector_types[] = {
    OVRA_TYPE_Q2_0, OVRA_TYPE_Q4_0, OVRA_TYPE_Q4_1, OVRA_TYPE_Q5_0, OVRA_TYPE_Q5_1, OVRA_TYPE_Q8_0, OVRA_TYPE_MXFP4,
    OVRA_TYPE_Q2_K, OVRA_TYPE_Q3_K, OVRA_TYPE_Q4_K, OVRA_TYPE_Q5_K, OVRA_TYPE_Q6_K, OVRA_TYPE_IQ1_S, OVRA_TYPE_IQ1_M,
    OVRA_TYPE_IQ4_XS,
};

// A build without the modules keeps the capability off, whatever the device says.
#define REQUIRE_PATHS(dev)                                                    \
    ASSERT_NE((dev).be.ctx, nullptr);                                         \
    if (!modules_built()) {                                                   \
        EXPECT_FALSE((dev).on) << "integer dot products on without modules"; \
        return;                                                               \
    }                                                                         \
    ASSERT_TRUE((dev).on) << "the device does not enable shaderIntegerDotProduct"

TEST(VkIntDot, TiledSetsEveryType) {
    int_dot_device dev;
    REQUIRE_PATHS(dev);
    // 20 columns, two batches broadcast over one weight: the tiled kernels.
    vk_q8::check_tiled_sets(dev.be, tiled_types);
}

TEST(VkIntDot, TiledShapesAndTheF16Hint) {
    int_dot_device dev;
    REQUIRE_PATHS(dev);
    // Past the small tile in both directions, and a K of several superblocks.
    check(dev.be, "q4_k 130 x 70, K 512", [](graph_run& g) {
        ovra_tensor* w = g.in(OVRA_TYPE_Q4_K, 512, 130, 1, 1, fill_values);
        g.out = ovra_mul_mat(g.ctx, w, g.in(OVRA_TYPE_F32, 512, 70, 1, 1, activations(g.on_cpu)));
    }, {"matmul_q4_k_q8_1_"});
    // A source-1 hint of F16 keeps the activations out of q8_1.
    std::multiset<std::string> ran;
    vk_parity::compute(dev.be.backend, [](graph_run& g) {
        ovra_tensor* w = g.in(OVRA_TYPE_Q4_0, 64, 40, 1, 1, fill_values);
        g.out = ovra_mul_mat(g.ctx, w, g.in(OVRA_TYPE_F32, 64, 20));
        ovra_set_src_type(g.out, OVRA_TYPE_F16, 1);
    }, &ran);
    for (const std::string& r : ran) EXPECT_EQ(r.find("q8_1"), std::string::npos) << r;
}

TEST(VkIntDot, MixedSignednessForm) {
    // Only the mixed-signedness product accelerated: the modules take the biased form.
    int_dot_device dev({true, false, true});
    REQUIRE_PATHS(dev);
    for (ovra_type a : {OVRA_TYPE_Q4_0, OVRA_TYPE_Q6_K}) {
        check(dev.be, ovra_type_name(a), [&](graph_run& g) {
            ovra_tensor* w = g.in(a, 256, 40, 1, 1, fill_values);
            g.out = ovra_mul_mat(g.ctx, w, g.in(OVRA_TYPE_F32, 256, 20, 1, 1, activations(g.on_cpu)));
        }, {"matmul_" + lower(ovra_type_name(a)) + "_q8_1_"});
    }
}

TEST(VkIntDot, ExpertTiledSetsEveryType) {
    int_dot_device dev;
    REQUIRE_PATHS(dev);
    // Ids naming no expert (-1 and n_as) give zero rows.
    std::vector<int32_t> ids;
    for (int i = 0; i < 2 * 9; i++) ids.push_back(i % 7 == 0 ? -1 : i % 5 == 0 ? 4 : (i * 3) % 4);
    for (ovra_type a : tiled_types) {
        const std::string t = lower(ovra_type_name(a));
        check(dev.be, t, [&](graph_run& g) {
            ovra_tensor* as = g.in(a, 256, 32, 4, 1, fill_values);
            ovra_tensor* b = g.in(OVRA_TYPE_F32, 256, 1, 9, 1, activations(g.on_cpu));
            ovra_tensor* it = g.in(OVRA_TYPE_I32, 2, 9, 1, 1, vk_mm::expert_ids(ids, 4, g.on_cpu));
            g.out = ovra_mul_mat_id(g.ctx, as, b, it);
        }, {"count_experts", "matmul_id_"}, &ids, 4, 32);
        // The expert set of the q8_1 key ran (either branch's name).
    }
    const vk_matmul_pipeline_set* s =
        ovra_vk_find_mul_mat_pipeline(*dev.be.dev(), OVRA_TYPE_Q4_0, OVRA_TYPE_Q8_1, 0, true, false);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s->front().unaligned->name.find("q4_0_q8_1"), std::string::npos);
    EXPECT_TRUE(s->front().unaligned->compiled);
}

TEST(VkIntDot, VectorFamiliesColumnsAndFusedAdditions) {
    int_dot_device dev;
    REQUIRE_PATHS(dev);
    // Forced, as OVRA_VK_FORCE_MMVQ does: the vendor rules leave Q6_K out on this device.
    dev.be.dev()->mmvq_mode = 1;
    for (ovra_type a : vector_types) {
        const std::string t = lower(ovra_type_name(a));
        for (int64_t cols : {1}) {
            check(dev.be, t + " " + std::to_string(cols) + " columns", [&](graph_run& g) {
                ovra_tensor* w = g.in(a, 256, 24, 1, 1, fill_values);
                g.out = ovra_mul_mat(g.ctx, w, g.in(OVRA_TYPE_F32, 256, cols, 1, 1, activations(g.on_cpu)));
            }, {"quantize_q8_1_x4", "mul_mat_vec_" + t + "_q8_1_f32"});
        }
    }
    // Every column count of one type, and one and two fused additions.
    for (int64_t cols = 2; cols <= 8; cols++) {
        check(dev.be, "q5_k " + std::to_string(cols), [&](graph_run& g) {
            ovra_tensor* w = g.in(OVRA_TYPE_Q5_K, 512, 17, 1, 1, fill_values);
            g.out = ovra_mul_mat(g.ctx, w, g.in(OVRA_TYPE_F32, 512, cols, 1, 1, activations(g.on_cpu)));
        }, {"mul_mat_vec_q5_k_q8_1_f32"});
    }
    for (int adds = 1; adds <= 2; adds++) {
        check(dev.be, std::to_string(adds) + " additions", [&](graph_run& g) {
            ovra_tensor* w = g.in(OVRA_TYPE_Q4_1, 256, 48, 1, 1, fill_values);
            ovra_tensor* x = g.in(OVRA_TYPE_F32, 256, 1, 1, 1, activations(g.on_cpu));
            ovra_tensor* out = ovra_add(g.ctx, ovra_mul_mat(g.ctx, w, x), g.in(OVRA_TYPE_F32, 48));
            if (adds == 2) out = ovra_add(g.ctx, g.in(OVRA_TYPE_F32, 48), out);
            g.out = out;
        }, {"mul_mat_vec_q4_1_q8_1_f32"});
    }
    dev.be.dev()->mmvq_mode = 0;
}

TEST(VkIntDot, ExpertVectorFamily) {
    int_dot_device dev;
    REQUIRE_PATHS(dev);
    std::vector<int32_t> ids = {0, 3, -1, 1, 4, 2};  // -1 and n_as name no expert
    dev.be.dev()->mmvq_mode = 1;
    for (ovra_type a : vector_types) {
        const std::string t = lower(ovra_type_name(a));
        check(dev.be, t, [&](graph_run& g) {
            ovra_tensor* as = g.in(a, 256, 16, 4, 1, fill_values);
            ovra_tensor* b = g.in(OVRA_TYPE_F32, 256, 1, 3, 1, activations(g.on_cpu));
            ovra_tensor* it = g.in(OVRA_TYPE_I32, 2, 3, 1, 1, vk_mm::expert_ids(ids, 4, g.on_cpu));
            g.out = ovra_mul_mat_id(g.ctx, as, b, it);
        }, {"mul_mat_vec_id_" + t + "_q8_1_f32"}, &ids, 4, 16);
    }
    dev.be.dev()->mmvq_mode = 0;
}

// The registration the switch brings: 15 A types in each q8_1 vector family, 14 tiled keys
// (plain and expert) in the 16-bit sub-path; switched back off, none of it remains.
TEST(VkIntDot, RegistrationFollowsTheSwitch) {
    vk_backend be;
    ASSERT_NE(be.ctx, nullptr);
    if (!modules_built()) {
        const vk_int_dot_state before = ovra_vk_test_set_integer_dot(be.dev(), {true, true, false});
        EXPECT_FALSE(be.dev()->integer_dot_product);
        ovra_vk_test_set_integer_dot(be.dev(), before);
        return;
    }
    auto count = [&](bool expert) {
        int n = 0;
        for (const auto& kv : be.dev()->pipeline_matmul_sets) n += kv.first.b_type == OVRA_TYPE_Q8_1 && kv.first.mul_mat_id == expert;
        return n;
    };
    auto vec_types = [&]() {
        int n = 0, id = 0;
        for (int t = 0; t < OVRA_TYPE_COUNT; t++) {
            n += be.dev()->pipeline_mul_mat_vec_q8_1_f32[0][t][0] != nullptr;
            id += be.dev()->pipeline_mul_mat_vec_id_q8_1_f32[1][t] != nullptr;
        }
        return std::make_pair(n, id);
    };
    const vk_int_dot_state before = ovra_vk_test_set_integer_dot(be.dev(), {true, true, false});
    ASSERT_TRUE(be.dev()->integer_dot_product);
    EXPECT_EQ(vec_types(), std::make_pair(15, 15));
    if (be.dev()->fp16) {
        EXPECT_EQ(count(false), 14);
        EXPECT_EQ(count(true), 14);
    } else {
        EXPECT_EQ(count(false), 13);  // no MXFP4 set, no expert sets
        EXPECT_EQ(count(true), 0);
    }
    EXPECT_EQ(be.dev()->pipeline_mul_mat_vec_q8_1_f32[0][OVRA_TYPE_IQ1_S][0]->wg_denoms[0], 8u);
    EXPECT_EQ(be.dev()->pipeline_mul_mat_vec_q8_1_f32[0][OVRA_TYPE_IQ1_S][1]->wg_denoms[0], 4u);
    EXPECT_EQ(be.dev()->pipeline_mul_mat_vec_q8_1_f32[0][OVRA_TYPE_Q2_K][0]->wg_denoms[0], 2u);
    ovra_vk_test_set_integer_dot(be.dev(), {false, false, false});
    EXPECT_EQ(count(false) + count(true), 0);
    EXPECT_EQ(vec_types(), std::make_pair(0, 0));
    ovra_vk_test_set_integer_dot(be.dev(), before);
}

// The integer-dot tile flags, cleared by their own shared-memory test: the small tile not
// fitting drops the set, the medium one the medium and large tiles.
TEST(VkIntDot, IntegerTileFlagsFollowSharedMemory) {
    struct row {
        uint32_t shmem;
        ovra_type type;
        size_t plain, expert;  // tiles left (0: no set)
    };
    const row rows[] = {
        {32768, OVRA_TYPE_Q4_0, 3, 3},  // large: 128 x (4 x 36) + 4 x 128 x 20 = 28672 bytes
        {16384, OVRA_TYPE_Q4_0, 2, 3},
        {8192, OVRA_TYPE_Q4_0, 1, 3},
        {8192, OVRA_TYPE_IQ3_S, 0, 2},  // small: 4 + 32 x 144 + 4 x 32 x 36 + 2048 = 11268 bytes
        {32768, OVRA_TYPE_Q6_K, 2, 3},  // large: 4 + 128 x 144 + 4 x 128 x 36 = 36868 bytes
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(ovra_type_name(r.type)) + " " + std::to_string(r.shmem));
        vk_device_struct d;
        d.fp16 = true, d.integer_dot_product = true, d.subgroup_size = 32;
        d.properties.limits.maxComputeSharedMemorySize = r.shmem;
        for (int set = 0; set < 2; set++) {
            for (int k = 0; k < 6; k++) {
                for (int t = 0; t < OVRA_TYPE_COUNT; t++) d.mul_mat_tiles[set][k][t] = true;
            }
        }
        ovra_vk_matmul_int_shmem_pass(d);
        size_t plain = 0, expert = 0;
        for (int k = 0; k < 3; k++) plain += d.mul_mat_tiles[1][k][r.type], expert += d.mul_mat_tiles[1][k + 3][r.type];
        EXPECT_EQ(plain, r.plain);
        EXPECT_EQ(expert, r.expert);
        EXPECT_TRUE(d.mul_mat_tiles[0][0][r.type]);  // the float flags untouched
    }
}

// ---- flash attention with integer-dot K ----

// Q x K through the integer-dot modules for the five K block types (V of the same type); the
// module hook records which modules the entries took.
TEST(VkIntDot, FlashAttentionBlockTypes) {
    int_dot_device dev;
    REQUIRE_PATHS(dev);
    if (!dev.be.dev()->subgroup_clustered) {
        // The integer-dot modules reduce in clustered subgroup operations: without them, never chosen.
        EXPECT_FALSE(ovra_vk_int_dot_enabled_for_type(*dev.be.dev(), OVRA_TYPE_Q4_0, OVRA_TYPE_Q4_0));
        return;
    }
    for (ovra_type kt : {OVRA_TYPE_Q4_0, OVRA_TYPE_Q4_1, OVRA_TYPE_Q5_0, OVRA_TYPE_Q5_1, OVRA_TYPE_Q8_0}) {
        std::set<std::string> modules;
        ovra_vk_fa_test_module_hook = [&](const std::string& name) -> const ovra_vk_shader_module* {
            modules.insert(name);
            return nullptr;
        };
        ovra_vk_test_set_integer_dot(dev.be.dev(), {true, true, false});  // a fresh entry map
        const int64_t D = 64, N = 4, KV = 96, H = 2;
        check(dev.be, ovra_type_name(kt), [&](graph_run& g) {
            ovra_tensor* q = g.in(OVRA_TYPE_F32, D, N, H, 1);
            ovra_tensor* k = g.in(kt, D, KV, H, 1, fill_values);
            ovra_tensor* v = g.in(kt, D, KV, H, 1, fill_values);
            g.out = ovra_flash_attn_ext(g.ctx, q, k, v, nullptr, 0.125f, 0.0f, 0.0f);
            ovra_set_prec(g.out, OVRA_PREC_F32);
        }, {"flash_attn_f32_f16"});
        ovra_vk_fa_test_module_hook = nullptr;
        const std::string want = dev.be.dev()->fp16 ? "flash_attn_f32_f16_int_dot" : "flash_attn_f32_f32_int_dot";
        bool found = false;
        for (const std::string& m : modules) found = found || m.rfind(want, 0) == 0;
        EXPECT_TRUE(found) << ovra_type_name(kt);
    }
}

}  // namespace
