// The shader modules that need a current glslc (integer dot products, the
// mixed-float dot product through SPIR-V intrinsics, the OCP FP4 types, the
// cooperative-matrix-2 products): each built one passes spirv-val for its
// target environment, the loader picks them only through the device's
// capability records, and a build without them switches the capability off.
#include "ovra-vulkan/ovra-vulkan-impl.h"
#include "ovra-vulkan/ovra-vulkan-shaders.h"
#include "ovra-vulkan/vk-flash-attn.h"
#include "ovra-vulkan/vk-mul-mat.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

extern const ovra_vk_shader_module ovra_vk_shader_modules[];
extern const size_t ovra_vk_shader_modules_count;

namespace {

const uint32_t* words_of(const std::string& name) {
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module(name.c_str());
    EXPECT_NE(m, nullptr) << name;
    return m ? m->words : nullptr;
}

bool built(const std::string& name) { return words_of(name) != nullptr; }

bool ends_with(const std::string& s, const std::string& t) {
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// The cooperative-matrix-1 product modules.
bool cm1(const std::string& n) { return n.rfind("mm_cm1_", 0) == 0 || n.rfind("mm_id_cm1_", 0) == 0; }

// The families these modules make up, and how many modules each holds.
struct family {
    const char* what;
    std::function<bool(const std::string&)> member;
    size_t count;
    const char* extension;  // the GLSL extension that a build without them lacked
    const char* env = "vulkan1.2";  // the target environment they are built for
};

const std::vector<family>& families() {
    static const std::vector<family> f = {
        {"tiled integer-dot", [](const std::string& n) { return n.rfind("mmq_", 0) == 0 && n.rfind("mmq_cm1_", 0) != 0; },
         28, "GL_EXT_integer_dot_product"},
        {"integer cooperative-matrix", [](const std::string& n) { return n.rfind("mmq_cm1_", 0) == 0; }, 26,
         "GL_KHR_cooperative_matrix"},
        {"q8_1 matrix-vector", [](const std::string& n) { return n.rfind("mmvq_", 0) == 0; }, 90,
         "GL_EXT_integer_dot_product"},
        {"integer-dot attention", [](const std::string& n) { return n.rfind("flash_attn_", 0) == 0 && n.find("int_dot") != std::string::npos; },
         3, "GL_EXT_integer_dot_product"},
        {"mixed-float-dot", [](const std::string& n) { return n.find("_dot2") != std::string::npos; }, 113,
         "GL_EXT_spirv_intrinsics"},
        {"OCP FP4", [](const std::string& n) { return ends_with(n, "_ocp") && n.rfind("matmul_", 0) != 0 && !cm1(n); },
         18, "GL_EXT_float_e2m1"},
        {"cooperative-matrix-1 OCP FP4", [](const std::string& n) { return cm1(n) && n.find("_ocp") != std::string::npos; },
         16, "GL_EXT_float_e2m1"},
        {"cooperative-matrix-1 brain floats", [](const std::string& n) { return cm1(n) && ends_with(n, "_bf16"); }, 2,
         "GL_EXT_bfloat16"},
        {"cooperative-matrix-2 products", [](const std::string& n) { return n.rfind("matmul_", 0) == 0; }, 70,
         "GL_NV_cooperative_matrix2", "vulkan1.3"},
    };
    return f;
}

// Every module of each family is built and valid SPIR-V for its environment, or, in a build whose
// glslc lacks the family's extensions, an empty entry naming one of them.
TEST(VkCapabilityModules, SpirvValidForTheirTargetEnvironment) {
    const std::string file = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/ovra-capability-" +
                             std::to_string(getpid()) + ".spv";
    for (const family& f : families()) {
        SCOPED_TRACE(f.what);
        size_t n = 0, empty = 0;
        for (size_t i = 0; i < ovra_vk_shader_modules_count; i++) {
            const ovra_vk_shader_module& m = ovra_vk_shader_modules[i];
            if (!f.member(m.name)) continue;
            n++;
            if (m.words == nullptr) {
                empty++;
                ASSERT_NE(m.missing_extension, nullptr) << m.name;
                const std::string want = f.extension == std::string("GL_EXT_float_e2m1") ? "GL_EXT_float_" : f.extension;
                EXPECT_EQ(std::string(m.missing_extension).rfind(want, 0), 0u) << m.name << ": " << m.missing_extension;
                continue;
            }
            {
                std::ofstream out(file, std::ios::binary);
                out.write(reinterpret_cast<const char*>(m.words), (std::streamsize)m.size);
            }
            const std::string cmd = std::string(OVRA_TEST_SPIRV_VAL) + " --target-env " + f.env + " " + file + " 2>&1";
            FILE* p = popen(cmd.c_str(), "r");
            ASSERT_NE(p, nullptr);
            std::string text;
            char buf[512];
            while (fgets(buf, sizeof buf, p)) text += buf;
            EXPECT_EQ(pclose(p), 0) << m.name << ": " << text;
        }
        EXPECT_EQ(n, f.count);
        // A family is built whole or not at all.
        EXPECT_TRUE(empty == 0 || empty == n) << empty << " of " << n << " empty";
    }
    unlink(file.c_str());
}

// The table holds, in the module list's order, each built module's words exactly as glslc wrote
// them, and for each module that was not built an empty entry naming the extension glslc lacked.
TEST(VkCapabilityModules, TableMatchesTheCompiledModules) {
    std::ifstream list(OVRA_TEST_MODULES_LIST);
    ASSERT_TRUE(list) << OVRA_TEST_MODULES_LIST;
    std::string name, env, file;
    size_t i = 0, built_count = 0;
    while (list >> name >> env >> file) {
        ASSERT_LT(i, ovra_vk_shader_modules_count) << name;
        const ovra_vk_shader_module& m = ovra_vk_shader_modules[i++];
        ASSERT_EQ(std::string(m.name), name);
        if (file[0] == '-') {
            EXPECT_EQ(m.words, nullptr) << name;
            EXPECT_EQ(m.size, 0u) << name;
            ASSERT_NE(m.missing_extension, nullptr) << name;
            EXPECT_EQ(std::string(m.missing_extension), file.substr(1)) << name;
            continue;
        }
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(in) << file;
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_NE(m.words, nullptr) << name;
        EXPECT_EQ(m.missing_extension, nullptr) << name;
        ASSERT_EQ(m.size, bytes.size()) << name;
        EXPECT_EQ(memcmp(m.words, bytes.data(), bytes.size()), 0) << name;
        built_count++;
    }
    EXPECT_EQ(i, ovra_vk_shader_modules_count);
    EXPECT_GT(built_count, 0u);
}

// Capability records switch off with the modules they need: a table holding a module of the
// extension that was not built masks the capability.
TEST(VkCapabilityModules, UnbuiltModulesMaskTheirCapability) {
    static const uint32_t words[1] = {0x07230203u};
    struct row {
        const char* unbuilt;  // the extension of the one empty entry ("" for none)
        bool int_dot, dot2, ocp;
    };
    const row rows[] = {
        {"", true, true, true},
        {"GL_EXT_integer_dot_product", false, true, true},
        {"GL_EXT_spirv_intrinsics", true, false, true},
        {"GL_EXT_float_e2m1", true, true, false},
        {"GL_EXT_float_ue8m0", true, true, false},
        {"GL_EXT_float_e4m3", true, true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.unbuilt);
        // One built module of each extension, and the unbuilt one.
        std::vector<ovra_vk_shader_module> table = {
            {"int_dot", words, 4, nullptr, "GL_EXT_integer_dot_product"},
            {"dot2", words, 4, nullptr, "GL_EXT_spirv_intrinsics"},
            {"ocp", words, 4, nullptr, "GL_EXT_float_e2m1,GL_EXT_float_ue8m0,GL_EXT_float_e4m3"},
        };
        if (*r.unbuilt) table.push_back({"unbuilt", nullptr, 0, r.unbuilt, r.unbuilt});
        vk_device_struct d;
        d.integer_dot_product = d.mixed_float_dot = d.ocp_fp4 = true;
        ovra_vk_disable_unbuilt_capabilities(d, table.data(), table.size());
        EXPECT_EQ(d.integer_dot_product, r.int_dot);
        EXPECT_EQ(d.mixed_float_dot, r.dot2);
        EXPECT_EQ(d.ocp_fp4, r.ocp);
    }
}

// A scalar-path device record of the 16-bit sub-path, every tile on, no subgroup arithmetic.
void scalar_record(vk_device_struct& d) {
    d.fp16 = true;
    d.subgroup_size = 32;
    d.properties.limits.maxComputeSharedMemorySize = 32768;
    for (int t = 0; t < OVRA_TYPE_COUNT; t++) {
        for (int k = 0; k < 6; k++) d.mul_mat_tiles[0][k][t] = true;
    }
}

// The module the loader would compile `p` from (a pass requesting it).
const uint32_t* compiled_from(vk_device_struct& d, const vk_pipeline& p) {
    vk_shader_load_pass pass;
    pass.requested = p;
    ovra_vk_register_mul_mat_pipelines(d, pass);
    ovra_vk_register_fa_pipelines(d, pass);
    EXPECT_TRUE(pass.compiles) << p->name;
    return pass.request.spirv_data;
}

vk_pipeline set_pipeline(vk_device_struct& d, ovra_type a, ovra_type b, bool f16acc, bool expert) {
    vk_matmul_pipeline_key k;
    k.a_type = a, k.b_type = b, k.f16acc = f16acc, k.mul_mat_id = expert;
    auto it = d.pipeline_matmul_sets.find(k);
    EXPECT_TRUE(it != d.pipeline_matmul_sets.end()) << ovra_type_name(a) << " x " << ovra_type_name(b);
    return it == d.pipeline_matmul_sets.end() ? nullptr : it->second.front().unaligned;
}

// Which module each pipeline takes with its capability on and off.
TEST(VkCapabilityModules, RegistrationPicksModulesByCapability) {
    struct row {
        const char* what;
        std::function<vk_pipeline(vk_device_struct&)> pipeline;
        const char* with;     // module with the capability
        const char* without;  // and without it
        bool vk_device_struct::*capability;
    };
    const ovra_type F32 = OVRA_TYPE_F32, F16 = OVRA_TYPE_F16;
    const std::vector<row> rows = {
        {"f16 x f32", [=](vk_device_struct& d) { return set_pipeline(d, F16, F32, false, false); }, "mm_f16_f32_dot2",
         "mm_f16_f32", &vk_device_struct::mixed_float_dot},
        {"f32 x f32", [=](vk_device_struct& d) { return set_pipeline(d, F32, F32, false, false); }, "mm_f32_f32_dot2",
         "mm_f32_f32", &vk_device_struct::mixed_float_dot},
        {"q4_k f16acc", [=](vk_device_struct& d) { return set_pipeline(d, OVRA_TYPE_Q4_K, F32, true, false); },
         "mm_q4_k_f32_f16acc_dot2", "mm_q4_k_f32_f16acc", &vk_device_struct::mixed_float_dot},
        {"iq2_xs", [=](vk_device_struct& d) { return set_pipeline(d, OVRA_TYPE_IQ2_XS, F32, false, false); },
         "mm_iq2_xs_f32_dot2", "mm_iq2_xs_f32", &vk_device_struct::mixed_float_dot},
        {"bf16: one module", [=](vk_device_struct& d) { return set_pipeline(d, OVRA_TYPE_BF16, OVRA_TYPE_BF16, false, false); },
         "mm_bf16_bf16", "mm_bf16_bf16", &vk_device_struct::mixed_float_dot},
        {"expert f16", [=](vk_device_struct& d) { return set_pipeline(d, F16, F16, true, true); },
         "mm_id_f16_f16_f16acc_dot2", "mm_id_f16_f16_f16acc", &vk_device_struct::mixed_float_dot},
        {"expert q5_0", [=](vk_device_struct& d) { return set_pipeline(d, OVRA_TYPE_Q5_0, F32, false, true); },
         "mm_id_q5_0_f32_dot2", "mm_id_q5_0_f32", &vk_device_struct::mixed_float_dot},
        {"expert nvfp4", [=](vk_device_struct& d) { return set_pipeline(d, OVRA_TYPE_NVFP4, F32, true, true); },
         "mm_id_nvfp4_f32_f16acc_dot2", "mm_id_nvfp4_f32_f16acc", &vk_device_struct::mixed_float_dot},
        {"vector mxfp4", [](vk_device_struct& d) { return d.pipeline_mul_mat_vec_f32_f32[0][OVRA_TYPE_MXFP4][2]; },
         "mmv_mxfp4_f32_shmem_ocp", "mmv_mxfp4_f32_shmem", &vk_device_struct::ocp_fp4},
        {"vector nvfp4, f16", [](vk_device_struct& d) { return d.pipeline_mul_mat_vec_f16_f32[1][OVRA_TYPE_NVFP4][0]; },
         "mmv_nvfp4_f16_shmem_ocp", "mmv_nvfp4_f16_shmem", &vk_device_struct::ocp_fp4},
        {"expert vector nvfp4", [](vk_device_struct& d) { return d.pipeline_dequant_mul_mat_vec_id_f32[0][OVRA_TYPE_NVFP4]; },
         "mmv_id_nvfp4_f32_shmem_ocp", "mmv_id_nvfp4_f32_shmem", &vk_device_struct::ocp_fp4},
        {"vector q4_0: no OCP form", [](vk_device_struct& d) { return d.pipeline_mul_mat_vec_f32_f32[0][OVRA_TYPE_Q4_0][0]; },
         "mmv_q4_0_f32_shmem", "mmv_q4_0_f32_shmem", &vk_device_struct::ocp_fp4},
        {"q8_1 vector mxfp4: never OCP", [](vk_device_struct& d) { return d.pipeline_mul_mat_vec_q8_1_f32[0][OVRA_TYPE_MXFP4][0]; },
         "mmvq_mxfp4_q8_1_shmem", "mmvq_mxfp4_q8_1_shmem", &vk_device_struct::ocp_fp4},
    };
    for (const row& r : rows) {
        for (bool on : {true, false}) {
            SCOPED_TRACE(std::string(r.what) + (on ? ", on" : ", off"));
            vk_device_struct d;
            scalar_record(d);
            d.integer_dot_product = true;  // the q8_1 families registered too
            d.*r.capability = on;
            vk_shader_load_pass first;
            ovra_vk_register_mul_mat_pipelines(d, first);
            const vk_pipeline p = r.pipeline(d);
            ASSERT_TRUE(p);
            EXPECT_EQ(compiled_from(d, p), words_of(on ? r.with : r.without));
        }
    }
}

// Flash attention: the mixed-float-dot module where the device has the product and no
// integer-dot form applies; an entry falls back to the plain module when the form is not built.
TEST(VkCapabilityModules, FlashAttentionModules) {
    struct row {
        const char* what;
        bool dot2, int_dot;
        ovra_type k;
        bool f32acc;
        const char* module;
    };
    const row rows[] = {
        {"plain", false, false, OVRA_TYPE_F16, true, "flash_attn_f32_f16_f32acc"},
        {"dot2 f32acc", true, false, OVRA_TYPE_F16, true, "flash_attn_f32_f16_dot2_f32acc"},
        {"dot2 f16acc", true, false, OVRA_TYPE_Q4_0, false, "flash_attn_f32_f16_dot2_f16acc"},
        {"integer dot first", true, true, OVRA_TYPE_Q8_0, true, "flash_attn_f32_f16_int_dot_f32acc"},
        {"integer dot, f16 K: dot2", true, true, OVRA_TYPE_F16, true, "flash_attn_f32_f16_dot2_f32acc"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        vk_device_struct d;
        scalar_record(d);
        d.mixed_float_dot = r.dot2;
        d.integer_dot_product = d.int_dot_signed_accelerated = d.subgroup_clustered = r.int_dot;
        vk_fa_pipeline_state s{};
        s.HSK = s.HSV = 64, s.Br = 1, s.Bc = 32, s.D_split = 4, s.row_split = 1, s.workgroup_size = 32;
        s.f32acc = r.f32acc, s.k_type = s.v_type = r.k;
        d.pipeline_flash_attn[s] = nullptr;
        vk_shader_load_pass first;
        ovra_vk_register_fa_pipelines(d, first);
        vk_pipeline p = d.pipeline_flash_attn[s];
        ASSERT_TRUE(p);
        const std::string plain = r.f32acc ? "flash_attn_f32_f16_f32acc" : "flash_attn_f32_f16_f16acc";
        EXPECT_EQ(compiled_from(d, p), words_of(built(r.module) ? r.module : plain));
        EXPECT_EQ(ovra_vk_fa_pipeline_module(d, s, d.mixed_float_dot).module, r.module);
    }
}

}  // namespace
