// Pipelines of the matrix products: the conversions to f16 that precede the
// f16 products, and the products themselves.
#include "ovra-vulkan-impl.h"
#include "ovra-vulkan-push-constants.h"
#include "ovra-vulkan-shaders.h"

#include <string>

static const ovra_vk_shader_module& mm_module(const char* name) {
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module(name);
    if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", name);
    return *m;
}

static void register_dequant(vk_device_struct& d, vk_shader_load_pass& pass) {
    struct row {
        ovra_type type;
        const char* name;
        uint32_t per_wg;
        bool transpose;
    };
    // Registration order and values per workgroup; the local sizes live in the modules.
    static const row rows[] = {
        {OVRA_TYPE_F32, "f32_to_f16", 4096, false},
        {OVRA_TYPE_Q1_0, "dequant_q1_0", 2048, false},
        {OVRA_TYPE_Q2_0, "dequant_q2_0", 1024, false},
        {OVRA_TYPE_Q4_0, "dequant_q4_0", 4096, false},
        {OVRA_TYPE_Q4_1, "dequant_q4_1", 4096, false},
        {OVRA_TYPE_Q5_0, "dequant_q5_0", 4096, false},
        {OVRA_TYPE_Q5_1, "dequant_q5_1", 4096, false},
        {OVRA_TYPE_Q8_0, "dequant_q8_0", 4096, false},
        {OVRA_TYPE_Q8_0, "dequant_q8_0_transpose", 4096, true},
        {OVRA_TYPE_Q2_K, "dequant_q2_k", 16384, false},
        {OVRA_TYPE_Q3_K, "dequant_q3_k", 16384, false},
        {OVRA_TYPE_Q4_K, "dequant_q4_k", 8192, false},
        {OVRA_TYPE_Q5_K, "dequant_q5_k", 16384, false},
        {OVRA_TYPE_Q6_K, "dequant_q6_k", 16384, false},
        {OVRA_TYPE_TQ1_0, "dequant_tq1_0", 1024, false},
        {OVRA_TYPE_TQ2_0, "dequant_tq2_0", 16384, false},
        {OVRA_TYPE_IQ1_S, "dequant_iq1_s", 8192, false},
        {OVRA_TYPE_IQ1_M, "dequant_iq1_m", 8192, false},
        {OVRA_TYPE_IQ2_XXS, "dequant_iq2_xxs", 8192, false},
        {OVRA_TYPE_IQ2_XS, "dequant_iq2_xs", 8192, false},
        {OVRA_TYPE_IQ2_S, "dequant_iq2_s", 8192, false},
        {OVRA_TYPE_IQ3_XXS, "dequant_iq3_xxs", 8192, false},
        {OVRA_TYPE_IQ3_S, "dequant_iq3_s", 8192, false},
        {OVRA_TYPE_IQ4_XS, "dequant_iq4_xs", 8192, false},
        {OVRA_TYPE_IQ4_NL, "dequant_iq4_nl", 4096, false},
        {OVRA_TYPE_MXFP4, "dequant_mxfp4", 4096, false},
        {OVRA_TYPE_NVFP4, "dequant_nvfp4", 4096, false},
    };
    for (const row& r : rows) {
        vk_pipeline& slot = r.transpose ? d.pipeline_dequant_transpose[r.type] : d.pipeline_dequant[r.type];
        ovra_vk_request_pipeline(d, pass, slot, r.name, mm_module(r.name), 2, sizeof(vk_op_dequant_push_constants),
                                 {r.per_wg, 1, 1}, {}, 1);
    }
}

void ovra_vk_register_mul_mat_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    register_dequant(d, pass);
}
