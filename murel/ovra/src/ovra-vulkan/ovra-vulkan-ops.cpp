// Operators of the Vulkan backend: the element-wise pipeline tables, the
// pipeline selection, the element-wise encoder, the node encoder, graph
// compute and the scheduler's support and offload questions.
#include "ovra-vulkan-impl.h"
#include "ovra-vulkan-diagnostics.h"
#include "ovra-vulkan-fusion.h"
#include "ovra-vulkan-push-constants.h"
#include "ovra-vulkan-shaders.h"
#include "vk-ops.h"
#include "vk-ops-train.h"
#include "vk-ops-route.h"
#include "vk-ops-solve.h"
#include "ovra-platform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

// ---- pipeline tables ----

static const ovra_vk_shader_module& module(const char* name) {
    // The lookup runs while the arguments of a pipeline request are being built, so a composed
    // name with no embedded module ends the process during registration, before any graph runs.
    // Whoever changes a stem, a suffix or a loop bound below has to keep the composed names equal
    // to the module names in the build.
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module(name);
    if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", name);
    return *m;
}

// The order is the index order of the three-type tables: 0 is f32, 1 is f16, 2 is bf16.
// pick_float_variant, float_index and the registration loops rely on it. A loop that stops at 2
// covers the f32 and f16 entries and leaves bf16 to register_row_pipelines.
static const char* const type_suffix[3] = {"_f32", "_f16", "_bf16"};

// All three conditions must hold: one of the listed vendor ids, subgroup arithmetic, and the
// ability to require full subgroups. The answer picks between two shader modules and is also
// passed on in the pipeline request, so the module name and the request have to use the same
// result, as the bf16 RMS loop below does with sg_add.
bool ovra_vk_rms_use_subgroup_add(const vk_device_struct& d) {
    const bool vendor = d.vendor_id == 0x8086 || d.vendor_id == 0x10DE || d.vendor_id == 0x1002;
    return vendor && d.subgroup_arithmetic && d.subgroup_require_full_support;
}

// Gathers, scatters, norms, gated units, the one-operand kinds past the first
// few and the bf16, i32 and transposing copies.
static void register_row_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    // Each request states the byte size of the push-constant record its shader reads, and it must
    // be the record type the encoder later pushes for that operator. NORM and L2_NORM are encoded
    // with the unary record, GROUP_NORM and RMS_NORM_BACK with the generic one, so giving an
    // operator another record means changing both places.
    const uint32_t binary_size = sizeof(vk_op_binary_push_constants);
    const uint32_t unary_size = sizeof(vk_op_unary_push_constants);
    const uint32_t generic_size = sizeof(vk_op_push_constants);
    const uint32_t glu_size = sizeof(vk_op_glu_push_constants);
    // Every source type with a gather, in registration order: f16 results
    // (and the i32 copy) first, then f32. Float sources cover 512 elements a
    // workgroup, block types (dequantised on the way) 1024.
    static const ovra_type gathered[] = {
        OVRA_TYPE_F32,    OVRA_TYPE_F16,    OVRA_TYPE_BF16,    OVRA_TYPE_Q1_0,   OVRA_TYPE_Q2_0,    OVRA_TYPE_Q4_0,
        OVRA_TYPE_Q4_1,   OVRA_TYPE_Q5_0,   OVRA_TYPE_Q5_1,    OVRA_TYPE_Q8_0,   OVRA_TYPE_Q2_K,    OVRA_TYPE_Q3_K,
        OVRA_TYPE_Q4_K,   OVRA_TYPE_Q5_K,   OVRA_TYPE_Q6_K,    OVRA_TYPE_TQ1_0,  OVRA_TYPE_TQ2_0,   OVRA_TYPE_IQ1_S,
        OVRA_TYPE_IQ1_M,  OVRA_TYPE_IQ2_XXS, OVRA_TYPE_IQ2_XS, OVRA_TYPE_IQ2_S,  OVRA_TYPE_IQ3_XXS, OVRA_TYPE_IQ3_S,
        OVRA_TYPE_IQ4_XS, OVRA_TYPE_IQ4_NL, OVRA_TYPE_MXFP4,   OVRA_TYPE_NVFP4,
    };
    // The first pass fills pipeline_get_rows, whose names carry no result suffix, and the second
    // fills pipeline_get_rows_f32 with "_f32" appended. Both tables are indexed by the source
    // type's enum value. A type missing from the list leaves empty slots in both, and the support
    // check for GET_ROWS tests exactly those slots.
    for (int f32 = 0; f32 < 2; f32++) {
        for (ovra_type t : gathered) {
            const std::string name = "get_rows_" + ovra_vk_module_type_name(t) + (f32 ? "_f32" : "");
            // The encoder passes the row width as the x count and this denominator turns it into
            // workgroups: a row of 4096 elements takes 8 groups from a float source and 4 from a
            // block source.
            const uint32_t denom = ovra_is_quantized(t) ? 1024 : 512;
            ovra_vk_request_pipeline(d, pass, f32 ? d.pipeline_get_rows_f32[t] : d.pipeline_get_rows[t], name.c_str(),
                                     module(name.c_str()), 3, binary_size, {denom, 1, 1}, {}, 1);
        }
        // The i32 table is an index copy with no float result, so it gets one entry in the plain
        // table and none in the f32 table. Its place inside the first pass keeps the registration
        // order described above.
        if (f32 == 0) {
            ovra_vk_request_pipeline(d, pass, d.pipeline_get_rows[OVRA_TYPE_I32], "get_rows_i32",
                                     module("get_rows_i32"), 3, binary_size, {1024, 1, 1}, {}, 1);
        }
    }
    ovra_vk_request_pipeline(d, pass, d.pipeline_get_rows_back_f32, "get_rows_back_f32", module("get_rows_back_f32"), 3,
                             binary_size, {256, 1, 1}, {}, 1, true);

    ovra_vk_request_pipeline(d, pass, d.pipeline_norm_f32, "norm_f32", module("norm_f32"), 2, unary_size, {1, 1, 1}, {},
                             1, true);
    ovra_vk_request_pipeline(d, pass, d.pipeline_group_norm_f32, "group_norm_f32", module("group_norm_f32"), 2,
                             generic_size, {1, 1, 1}, {}, 1);
    const uint32_t unroll = d.driver_id != 8;  // not on the Qualcomm proprietary driver
    const bool sg_add = ovra_vk_rms_use_subgroup_add(d);
    // The f32 forms come with the RMS family's fused chains; bf16 has its own module.
    for (int s = 0; s < 3; s++) {
        // The three entries stand for blocks of 128, 256 and 512 elements, handed to the shader as
        // a specialisation constant. pipeline_by_row_size later picks among them by the row width,
        // so its thresholds and this shift have to change together.
        const uint32_t block = 128u << s;
        const char* suffix = type_suffix[2];
        const std::string mod = std::string("rms_norm") + suffix + (sg_add ? "_subgroup" : "");
        // Both values of m use the same module. They differ in the second specialisation constant,
        // which switches on the multiplication folded into the norm, and in the name. The slot
        // index is [1 for bf16][m][block size].
        for (int m = 0; m < 2; m++) {
            const std::string name = std::string(m ? "rms_norm_mul" : "rms_norm") + suffix + "_" + std::to_string(block);
            // Four buffers are declared because the encoder binds four for an RMS norm: two
            // sources, the result and the partial sums, with the first source standing in for the
            // partial sums when there are none.
            ovra_vk_request_pipeline(d, pass, d.pipeline_rms_norm[1][m][s], name.c_str(), module(mod.c_str()), 4,
                                     binary_size, {1, 1, 1}, {0, (uint32_t)m, 0, block, unroll}, 1, true, sg_add);
        }
    }
    ovra_vk_request_pipeline(d, pass, d.pipeline_rms_norm_back_f32, "rms_norm_back_f32", module("rms_norm_back_f32"), 3,
                             generic_size, {1, 1, 1}, {}, 1);
    ovra_vk_request_pipeline(d, pass, d.pipeline_l2_norm_f32, "l2_norm_f32", module("l2_norm_f32"), 2, unary_size,
                             {1, 1, 1}, {}, 1, true);

    struct copy {
        vk_pipeline& slot;
        const char* name;
        uint32_t denom;
    };
    const copy copies[] = {
        {d.pipeline_cpy_f32_bf16, "cpy_f32_bf16", 512},
        {d.pipeline_cpy_bf16_f32, "cpy_bf16_f32", 512},
        {d.pipeline_cpy_bf16_f16, "cpy_bf16_f16", 512},
        {d.pipeline_cpy_i32_f32, "cpy_i32_f32", 512},
        {d.pipeline_cpy_f32_i32, "cpy_f32_i32", 512},
        {d.pipeline_contig_cpy_f32_bf16, "contig_cpy_f32_bf16", 512},
        {d.pipeline_contig_cpy_bf16_f32, "contig_cpy_bf16_f32", 512},
        {d.pipeline_contig_cpy_bf16_f16, "contig_cpy_bf16_f16", 512},
        {d.pipeline_contig_cpy_i32_f32, "contig_cpy_i32_f32", 512},
        {d.pipeline_contig_cpy_f32_i32, "contig_cpy_f32_i32", 512},
        {d.pipeline_cpy_transpose_32, "cpy_transpose_32", 1},
        {d.pipeline_cpy_transpose_16, "cpy_transpose_16", 1},
        {d.pipeline_cpy_transpose_02_32, "cpy_transpose_02_32", 1},
        {d.pipeline_cpy_transpose_02_16, "cpy_transpose_02_16", 1},
    };
    // The slot is a reference into the device, so each request fills the device's own member. A
    // denominator of 512 suits shaders driven by a flat element count. The transposing copies use
    // 1, because ovra_vk_op_f32 already counts their 32 by 32 tiles and hands over finished
    // workgroup counts.
    for (const copy& c : copies) {
        ovra_vk_request_pipeline(d, pass, c.slot, c.name, module(c.name), 2, unary_size, {c.denom, 1, 1}, {}, 1);
    }

    const char* const set_rows_dst[] = {"f32", "f16", "bf16"};
    // The table is indexed [64-bit ids][f16 source][destination type], and the last index is the
    // raw type enum, not the 0, 1, 2 order of the float families. The denominator is 1 because the
    // encoder has already divided the element count by 512 before the dispatch.
    const ovra_type set_rows_types[] = {OVRA_TYPE_F32, OVRA_TYPE_F16, OVRA_TYPE_BF16};
    for (int src = 0; src < 2; src++) {
        for (int ids = 0; ids < 2; ids++) {
            for (int t = 0; t < 3; t++) {
                const std::string name = std::string("set_rows_") + (src ? "f16_" : "f32_") + set_rows_dst[t] +
                                         (ids ? "_i64" : "_i32");
                ovra_vk_request_pipeline(d, pass, d.pipeline_set_rows[ids][src][set_rows_types[t]], name.c_str(),
                                         module(name.c_str()), 3, binary_size, {1, 1, 1}, {1}, 1, true);
            }
        }
    }
    ovra_vk_register_quant_copy_pipelines(d, pass);

    const struct {
        vk_pipeline* slots;
        const char* stem;
        int first;  // the f32 and f16 entries of some stems come before
    } ones[] = {
        {d.pipeline_log, "log", 0},       {d.pipeline_sin, "sin", 0},     {d.pipeline_cos, "cos", 0},
        {d.pipeline_clamp, "clamp", 0},   {d.pipeline_leaky_relu, "leaky_relu", 0},
        {d.pipeline_scale, "scale", 2},   {d.pipeline_sqr, "sqr", 2},     {d.pipeline_sqrt, "sqrt", 2},
    };
    // Stems that start at 2 add just their bf16 entry here. Their f32 and f16 entries are
    // requested in ovra_vk_register_op_pipelines before it calls this function, so starting them
    // at 0 would request the same slots twice.
    for (const auto& o : ones) {
        for (int t = o.first; t < 3; t++) {
            const std::string name = std::string(o.stem) + type_suffix[t];
            ovra_vk_request_pipeline(d, pass, o.slots[t], name.c_str(), module(name.c_str()), 2, unary_size,
                                     {512, 1, 1}, {}, 1);
        }
    }
    // Entries are looked up by the unary operator's enum value, so the order must follow the enum.
    // A new operator needs its name at the matching position: a missing entry is a null pointer,
    // which std::string cannot be built from.
    static const char* const unary_names[OVRA_UNARY_OP_COUNT] = {
        "abs",  "sgn",       "neg",         "step", "tanh",  "elu",      "relu",     "sigmoid", "gelu",  "gelu_quick",
        "silu", "hardswish", "hardsigmoid", "exp",  "expm1", "softplus", "gelu_erf", "xielu",   "floor", "ceil",
        "round", "trunc"};
    for (int u = 0; u < OVRA_UNARY_OP_COUNT; u++) {
        for (int t = 0; t < 3; t++) {
            const std::string name = std::string(unary_names[u]) + type_suffix[t];
            ovra_vk_request_pipeline(d, pass, d.pipeline_unary[u][t], name.c_str(), module(name.c_str()), 2,
                                     unary_size, {512, 1, 1}, {}, 1);
        }
    }

    // Brain-float binary forms: [bf16][f32][bf16] and [bf16][bf16][bf16].
    const struct {
        const char* name;
        vk_pipeline (*plain)[3][3];
        vk_pipeline (*norepeat)[3][3];
        // The number of buffers the shader binds. Addition has a fourth one for the partial sums
        // of a following RMS norm, and ovra_vk_op_f32 binds four ranges for an addition whether or
        // not partial sums are wanted.
        uint32_t parameters;
    } stems[] = {
        {"add", d.pipeline_add, d.pipeline_add_norepeat, 4},
        {"sub", d.pipeline_sub, d.pipeline_sub_norepeat, 3},
        {"mul", d.pipeline_mul, d.pipeline_mul_norepeat, 3},
        {"div", d.pipeline_div, d.pipeline_div_norepeat, 3},
    };
    for (const auto& st : stems) {
        for (int rep = 0; rep < 2; rep++) {
            for (int b = 0; b < 2; b++) {
                // The first source and the result are bf16 in each form and b picks the second
                // source. For b = 0 the addition's module is add_bf16_f32_bf16 and its slot is
                // [2][0][2]; for b = 1 it is add_bf16_bf16_bf16 in slot [2][2][2].
                const std::string mod = std::string(st.name) + "_bf16" + (b ? "_bf16" : "_f32") + "_bf16";
                const std::string name = mod + (rep ? "_norepeat" : "");
                vk_pipeline& slot = rep ? st.norepeat[2][b ? 2 : 0][2] : st.plain[2][b ? 2 : 0][2];
                ovra_vk_request_pipeline(d, pass, slot, name.c_str(), module(mod.c_str()), st.parameters, binary_size,
                                         {512, 1, 1}, {(uint32_t)rep}, 1);
            }
        }
    }
    ovra_vk_request_pipeline(d, pass, d.pipeline_add_id, "add_id_f32", module("add_id_f32"), 4,
                             sizeof(vk_op_add_id_push_constants), {1, 1, 1}, {}, 1);
    ovra_vk_request_pipeline(d, pass, d.pipeline_acc, "acc_f32", module("acc_f32"), 3, binary_size, {512, 1, 1}, {0, 1},
                             1);
    // Accumulating and overwriting share one module. The second specialisation constant is 1 for
    // the accumulating form and 0 for this one. Because this form only moves 32-bit words,
    // selection also uses it for i32 tensors.
    ovra_vk_request_pipeline(d, pass, d.pipeline_set, "set_f32", module("acc_f32"), 3, binary_size, {512, 1, 1}, {0, 0},
                             1);

    const struct {
        vk_pipeline& slot;
        const char* name;
        uint32_t push_size;
    } patterns[] = {
        {d.pipeline_pad, "pad_f32", (uint32_t)sizeof(vk_op_pad_push_constants)},
        {d.pipeline_pad_reflect_1d, "pad_reflect_1d_f32", unary_size},
        {d.pipeline_roll, "roll_f32", unary_size},
        {d.pipeline_repeat_i32, "repeat_i32", unary_size},
        {d.pipeline_repeat_back, "repeat_back_f32", unary_size},
        {d.pipeline_repeat_i16, "repeat_i16", unary_size},
        {d.pipeline_tri[0], "tri_32", unary_size},
        {d.pipeline_tri[1], "tri_16", unary_size},
        {d.pipeline_diag[0], "diag_32", unary_size},
        {d.pipeline_diag[1], "diag_16", unary_size},
    };
    for (const auto& pt : patterns) {
        ovra_vk_request_pipeline(d, pass, pt.slot, pt.name, module(pt.name), 2, pt.push_size, {512, 1, 1}, {}, 1);
    }
    // Brain floats move as the same 16-bit words: one pipeline, one compile.
    d.pipeline_tri[2] = d.pipeline_tri[1];
    // These assignments copy the handles, so they have to stay after the loop whose requests fill
    // the 16-bit slots. Moved above it, they would copy slots that are still empty.
    d.pipeline_diag[2] = d.pipeline_diag[1];

    const struct {
        const char* stem;
        vk_pipeline (*slots)[2][2];
    } fused[] = {{"gelu_mul", d.pipeline_gelu_mul},
                 {"sigmoid_mul", d.pipeline_sigmoid_mul},
                 {"silu_mul", d.pipeline_silu_mul},
                 {"softplus_mul", d.pipeline_softplus_mul}};
    // One module per type gives four pipelines, told apart by two specialisation constants:
    // whether the operands have equal shapes, and whether the activation applies to the second
    // operand. With t = 1, on_b = 1 and rep = 1, the pipeline gelu_mul_b_f16_norepeat is built
    // from module gelu_mul_f16 and stored at [1][1][1].
    for (const auto& f : fused) {
        for (int t = 0; t < 3; t++) {
            const std::string mod = std::string(f.stem) + type_suffix[t];
            for (int on_b = 0; on_b < 2; on_b++) {
                for (int rep = 0; rep < 2; rep++) {
                    const std::string name = std::string(f.stem) + (on_b ? "_b" : "") + type_suffix[t] +
                                             (rep ? "_norepeat" : "");
                    ovra_vk_request_pipeline(d, pass, f.slots[t][rep][on_b], name.c_str(), module(mod.c_str()), 3,
                                             binary_size, {512, 1, 1}, {(uint32_t)rep, (uint32_t)on_b}, 1);
                }
            }
        }
    }

    // The byte-wide concatenations need 8-bit storage access.
    const struct {
        vk_pipeline& slot;
        const char* name;
        uint32_t denom;
        bool bytes;
    } concats[] = {
        {d.pipeline_concat_i8, "concat_i8", 512, true},
        {d.pipeline_concat_i16, "concat_i16", 512, false},
        {d.pipeline_concat_i32, "concat_i32", 512, false},
        {d.pipeline_concat_transpose_i8, "concat_transpose_i8", 32, true},
        {d.pipeline_concat_transpose_i16, "concat_transpose_i16", 32, false},
        {d.pipeline_concat_transpose_i32, "concat_transpose_i32", 32, false},
        {d.pipeline_concat_i64, "concat_i64", 512, false},
    };
    for (const auto& cc : concats) {
        // On a device without 8-bit storage both i8 slots stay empty, and ovra_vk_op_get_pipeline
        // then hands back an empty handle for a one-byte concatenation.
        if (cc.bytes && !d.storage_8bit) continue;
        // The transposing forms work on tiles of 32 by 32, so both x and y are divided by 32. The
        // encoder multiplies its tile count in y by 32 to match. The plain forms take a flat count
        // and divide x alone.
        ovra_vk_request_pipeline(d, pass, cc.slot, cc.name, module(cc.name), 3, binary_size,
                                 {cc.denom, cc.denom == 32 ? 32u : 1u, 1}, {}, 1);
    }
    // The pipeline exists only where shaders can read a device clock. Elsewhere the slot stays
    // empty, and selecting it yields an empty handle.
    if (d.shader_device_clock) {
        ovra_vk_request_pipeline(d, pass, d.pipeline_sleep, "sleep", module("sleep"), 1, 4, {1, 1, 1}, {}, 1);
    }
    // The last value, 513, is 0x201, the combination that the selection switch maps to slot 3. The
    // array index is the slot and the value is what the shader sees, so the switch in
    // ovra_vk_op_get_pipeline and this array must agree.
    const uint32_t upscale_modes[4] = {0, 1, 2, 513};
    for (int m = 0; m < 4; m++) {
        ovra_vk_request_pipeline(d, pass, d.pipeline_upscale[m], "upscale_f32", module("upscale_f32"), 2,
                                 sizeof(vk_op_upscale_push_constants), {512, 1, 1}, {upscale_modes[m]}, 1);
    }
    ovra_vk_request_pipeline(d, pass, d.pipeline_arange, "arange_f32", module("arange_f32"), 1, generic_size,
                             {512, 1, 1}, {}, 1);
    ovra_vk_request_pipeline(d, pass, d.pipeline_fill[0], "fill_f32", module("fill_f32"), 1, generic_size, {512, 1, 1},
                             {}, 1);
    ovra_vk_request_pipeline(d, pass, d.pipeline_fill[1], "fill_f16", module("fill_f16"), 1, generic_size, {512, 1, 1},
                             {}, 1);

    // Indexed by the gated unit's enum value, like the unary names, so order and length must
    // follow the enum. The pipelines declare three buffers because the encoder binds the first
    // source twice when a unit has no separate gate.
    static const char* const glu_names[OVRA_GLU_OP_COUNT] = {"reglu",     "geglu",       "swiglu",      "swiglu_oai",
                                                             "geglu_erf", "geglu_quick", "swiglu_clamp"};
    for (int g = 0; g < OVRA_GLU_OP_COUNT; g++) {
        for (int t = 0; t < 3; t++) {
            const std::string name = std::string(glu_names[g]) + type_suffix[t];
            ovra_vk_request_pipeline(d, pass, d.pipeline_glu[g][t], name.c_str(), module(name.c_str()), 3, glu_size,
                                     {512, 1, 1}, {}, 1, true);
        }
    }
    ovra_vk_request_pipeline(d, pass, d.pipeline_silu_back, "silu_back_f32", module("silu_back_f32"), 3, generic_size,
                             {512, 1, 1}, {}, 1);
}

// Requests the f32 and f16 forms of the binary operators, the plain copies and three one-operand
// kinds, then hands over to the RMS family and to register_row_pipelines for the rest. Some tables
// are filled in two places: here at indices 0 and 1, and at index 2 in register_row_pipelines.
void ovra_vk_register_op_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    const uint32_t binary_size = sizeof(vk_op_binary_push_constants);
    const uint32_t unary_size = sizeof(vk_op_unary_push_constants);
    struct stem {
        const char* name;
        vk_pipeline (*plain)[3][3];
        vk_pipeline (*norepeat)[3][3];
        uint32_t parameters;
    };
    const stem stems[] = {
        {"add", d.pipeline_add, d.pipeline_add_norepeat, 4},
        {"sub", d.pipeline_sub, d.pipeline_sub_norepeat, 3},
        {"mul", d.pipeline_mul, d.pipeline_mul_norepeat, 3},
        {"div", d.pipeline_div, d.pipeline_div_norepeat, 3},
    };
    // Each operator gets eight type combinations in a broadcasting and a non-broadcasting form, 16
    // pipelines from 8 modules. With a = 0, b = 1, c = 0 the module is mul_f32_f16_f32, and rep =
    // 1 only adds "_norepeat" to the pipeline name and sets the specialisation constant.
    for (const stem& s : stems) {
        for (int rep = 0; rep < 2; rep++) {
            for (int a = 0; a < 2; a++) {
                for (int b = 0; b < 2; b++) {
                    for (int c = 0; c < 2; c++) {
                        const std::string mod = std::string(s.name) + type_suffix[a] + type_suffix[b] + type_suffix[c];
                        const std::string name = mod + (rep ? "_norepeat" : "");
                        vk_pipeline& slot = rep ? s.norepeat[a][b][c] : s.plain[a][b][c];
                        ovra_vk_request_pipeline(d, pass, slot, name.c_str(), module(mod.c_str()), s.parameters,
                                                 binary_size, {512, 1, 1}, {(uint32_t)rep}, 1);
                    }
                }
            }
        }
    }
    struct copy {
        vk_pipeline& slot;
        const char* name;
    };
    // The same-type entries use modules named by word width, not by type, since they move bits
    // unchanged. ovra_vk_select_copy_pipeline therefore also returns them for other types of that
    // size, and for block types moved word by word.
    const copy copies[] = {
        {d.pipeline_cpy_f32_f32, "cpy_32"},
        {d.pipeline_cpy_f32_f16, "cpy_f32_f16"},
        {d.pipeline_cpy_f16_f16, "cpy_16"},
        {d.pipeline_cpy_f16_f32, "cpy_f16_f32"},
        {d.pipeline_contig_cpy_f32_f32, "contig_cpy_32"},
        {d.pipeline_contig_cpy_f32_f16, "contig_cpy_f32_f16"},
        {d.pipeline_contig_cpy_f16_f16, "contig_cpy_16"},
        {d.pipeline_contig_cpy_f16_f32, "contig_cpy_f16_f32"},
    };
    for (const copy& c : copies) {
        ovra_vk_request_pipeline(d, pass, c.slot, c.name, module(c.name), 2, unary_size, {512, 1, 1}, {}, 1);
    }
    struct one {
        vk_pipeline* slots;
        const char* stem;
    };
    const one ones[] = {
        {d.pipeline_scale, "scale"},
        {d.pipeline_sqr, "sqr"},
        {d.pipeline_sqrt, "sqrt"},
    };
    for (const one& o : ones) {
        for (int t = 0; t < 2; t++) {
            const std::string name = std::string(o.stem) + type_suffix[t];
            ovra_vk_request_pipeline(d, pass, o.slots[t], name.c_str(), module(name.c_str()), 2, unary_size,
                                     {512, 1, 1}, {}, 1);
        }
    }
    ovra_vk_register_rms_pipelines(d, pass);
    register_row_pipelines(d, pass);
}

// ---- pipeline selection ----

static int float_index(ovra_type t) {
    // Gives the index into the binary operators' type tables, or -1 for types without an ordinary
    // entry. Brain floats also give -1, because only some combinations with them exist;
    // ovra_vk_op_get_pipeline sets index 2 itself after checking the combination.
    switch (t) {
        case OVRA_TYPE_F32: return 0;
        case OVRA_TYPE_F16: return 1;
        default: return -1;
    }
}

// The f32, f16 or bf16 member of a three-type family: source and result of one type.
static vk_pipeline pick_float_variant(const vk_pipeline* family, const ovra_tensor* src0, const ovra_tensor* dst) {
    if (src0->type != dst->type) return nullptr;
    switch (dst->type) {
        case OVRA_TYPE_F32: return family[0];
        case OVRA_TYPE_F16: return family[1];
        case OVRA_TYPE_BF16: return family[2];
        default: return nullptr;
    }
}

// The entry of a 128/256/512 block-size dimension that fits a row.
static vk_pipeline pipeline_by_row_size(const vk_pipeline (&sizes)[3], int64_t row) {
    // A row of 100 elements takes the 128 entry, one of 200 the 256 entry and one of 4096 the 512
    // entry. An empty slot is passed over in favour of the next larger size, and the last entry is
    // returned even if it is empty, so the caller has to test the result.
    if (sizes[0] && row <= 128) return sizes[0];
    if (sizes[1] && row <= 256) return sizes[1];
    return sizes[2];
}

// All three tensors must be present, since each is read without a null test. The support check has
// its own variant, all_f32, that accepts a missing second operand.
static bool all_f32_types(const ovra_tensor* a, const ovra_tensor* b, const ovra_tensor* d) {
    return a->type == OVRA_TYPE_F32 && b->type == OVRA_TYPE_F32 && d->type == OVRA_TYPE_F32;
}

vk_pipeline ovra_vk_get_cpy_pipeline(ovra_backend_vk_context* ctx, const ovra_tensor* src, const ovra_tensor* dst,
                                     ovra_type to) {
    return ovra_vk_select_copy_pipeline(ctx, src, dst, to);
}

vk_pipeline ovra_vk_pick_float_variant(const vk_pipeline* family, const ovra_tensor* src, const ovra_tensor* dst) {
    return pick_float_variant(family, src, dst);
}

// Tries the choices from the most special to the most general: transposed layouts, converting
// pairs, copies involving block types, then raw moves of equal types. A null dst means that only
// the source layout and the wanted type are known, so the transposed forms are left out. Types
// that differ and match no entry end the process.
vk_pipeline ovra_vk_select_copy_pipeline(ovra_backend_vk_context* ctx, const ovra_tensor* src, const ovra_tensor* dst,
                                         ovra_type to) {
    vk_device_struct& d = *ctx->device;
    const bool contig = ovra_is_contiguous(src) && (dst == nullptr || ovra_is_contiguous(dst));
    if (dst != nullptr && src->type == to && ovra_are_same_shape(src, dst)) {
        // Transposing an f32 tensor of 8 by 4 swaps its strides, so nb[0] becomes 32 and nb[1]
        // becomes 4. A second stride of one element is the sign looked for here. The test looks at
        // strides alone, so a tensor whose rows hold a single element takes this path too.
        const size_t ts = ovra_type_size(to);
        // A source stored transposed in its first two dimensions.
        if (src->nb[1] == ts && (ts == 4 || ts == 2)) {
            return ts == 4 ? d.pipeline_cpy_transpose_32 : d.pipeline_cpy_transpose_16;
        }
        // Covers sources whose first and third dimensions are swapped. The destination must be
        // contiguous and the source must not be, otherwise the general copies below handle the
        // pair.
        if (!contig && ovra_is_contiguous(dst) && src->nb[2] == ts && (ts == 4 || ts == 2)) {
            return ts == 4 ? d.pipeline_cpy_transpose_02_32 : d.pipeline_cpy_transpose_02_16;
        }
    }
    const ovra_type from = src->type;
    const struct {
        ovra_type from, to;
        const vk_pipeline& strided;
        const vk_pipeline& contiguous;
    } pairs[] = {
        {OVRA_TYPE_F32, OVRA_TYPE_F16, d.pipeline_cpy_f32_f16, d.pipeline_contig_cpy_f32_f16},
        {OVRA_TYPE_F32, OVRA_TYPE_BF16, d.pipeline_cpy_f32_bf16, d.pipeline_contig_cpy_f32_bf16},
        {OVRA_TYPE_F32, OVRA_TYPE_I32, d.pipeline_cpy_f32_i32, d.pipeline_contig_cpy_f32_i32},
        {OVRA_TYPE_F16, OVRA_TYPE_F32, d.pipeline_cpy_f16_f32, d.pipeline_contig_cpy_f16_f32},
        {OVRA_TYPE_BF16, OVRA_TYPE_F32, d.pipeline_cpy_bf16_f32, d.pipeline_contig_cpy_bf16_f32},
        {OVRA_TYPE_BF16, OVRA_TYPE_F16, d.pipeline_cpy_bf16_f16, d.pipeline_contig_cpy_bf16_f16},
        {OVRA_TYPE_I32, OVRA_TYPE_F32, d.pipeline_cpy_i32_f32, d.pipeline_contig_cpy_i32_f32},
    };
    // One flag for both tensors picks the column: the contiguous shader is used only if neither
    // side has gaps. copy_supported lists the same seven pairs, so an addition there needs an
    // entry here as well, or an accepted node would reach the abort below.
    for (const auto& p : pairs) {
        if (p.from == from && p.to == to) return contig ? p.contiguous : p.strided;
    }
    // An empty answer is not an error at this point. Equal types still fall through to the raw
    // word copies, and only differing types stop at the next test.
    if (vk_pipeline q = ovra_vk_quant_copy_pipeline(d, from, to)) return q;
    if (from != to) {
        ovra_plat_log_printf("Missing CPY op for types: %s %s\n", ovra_type_name(from), ovra_type_name(to));
        OVRA_ABORT("fatal error");
    }
    OVRA_ASSERT(ovra_is_quantized(to) || ovra_type_size(src->type) == 2 || ovra_type_size(src->type) == 4);
    // Same-type copies move raw words: 32-bit ones when the block allows.
    if (ovra_type_size(to) % 4 == 0) return contig ? d.pipeline_contig_cpy_f32_f32 : d.pipeline_cpy_f32_f32;
    return contig ? d.pipeline_contig_cpy_f16_f16 : d.pipeline_cpy_f16_f16;
}

// Maps an operator and its operand types to a pipeline slot. An empty result means that no shader
// covers the combination, and ovra_vk_op_f32 treats that as fatal. The support check is what keeps
// such nodes from getting there, so a type accepted there needs a filled slot here.
vk_pipeline ovra_vk_op_get_pipeline(ovra_backend_vk_context* ctx, const ovra_tensor* src0, const ovra_tensor* src1,
                                    const ovra_tensor* src2, const ovra_tensor* dst, ovra_op op) {
    vk_device_struct& d = *ctx->device;
    switch (op) {
        case OVRA_OP_ADD:
        case OVRA_OP_SUB:
        case OVRA_OP_MUL:
        case OVRA_OP_DIV: {
            int a = float_index(src0->type), b = float_index(src1->type), c = float_index(dst->type);
            // float_index has already given -1 for the brain-float operands, so this branch sets
            // the indices by hand after admitting the two registered combinations. A bf16 second
            // operand with an f32 or f16 first operand skips the branch, keeps b = -1 and is
            // refused below.
            if (src0->type == OVRA_TYPE_BF16) {
                if (dst->type != OVRA_TYPE_BF16 || (src1->type != OVRA_TYPE_BF16 && src1->type != OVRA_TYPE_F32)) {
                    return nullptr;
                }
                a = c = 2;
                b = src1->type == OVRA_TYPE_BF16 ? 2 : 0;
            }
            if (a < 0 || b < 0 || c < 0) return nullptr;
            // Equal shapes need no wrap-around of the second operand's indices, so the cheaper
            // specialisation serves. Any difference in shape selects the broadcasting form.
            const bool norepeat = ovra_are_same_shape(src0, src1);
            // When the context wants partial sums for a following RMS norm, the addition comes
            // from separate tables with the same index layout. The flag also changes the record
            // built in encode_op and the fourth buffer bound in ovra_vk_op_f32, so all three have
            // to see the same value.
            if (op == OVRA_OP_ADD && ctx->do_add_rms_partials) {
                return (norepeat ? d.pipeline_add_rms_norepeat : d.pipeline_add_rms)[a][b][c];
            }
            switch (op) {
                case OVRA_OP_ADD: return (norepeat ? d.pipeline_add_norepeat : d.pipeline_add)[a][b][c];
                case OVRA_OP_SUB: return (norepeat ? d.pipeline_sub_norepeat : d.pipeline_sub)[a][b][c];
                case OVRA_OP_MUL: return (norepeat ? d.pipeline_mul_norepeat : d.pipeline_mul)[a][b][c];
                default: return (norepeat ? d.pipeline_div_norepeat : d.pipeline_div)[a][b][c];
            }
        }
        case OVRA_OP_CPY:
        case OVRA_OP_DUP:
        case OVRA_OP_CONT:
            return ovra_vk_get_cpy_pipeline(ctx, src0, dst, dst->type);
        case OVRA_OP_SCALE: return pick_float_variant(d.pipeline_scale, src0, dst);
        case OVRA_OP_SQR: return pick_float_variant(d.pipeline_sqr, src0, dst);
        case OVRA_OP_SQRT: return pick_float_variant(d.pipeline_sqrt, src0, dst);
        case OVRA_OP_LOG: return pick_float_variant(d.pipeline_log, src0, dst);
        case OVRA_OP_SIN: return pick_float_variant(d.pipeline_sin, src0, dst);
        case OVRA_OP_COS: return pick_float_variant(d.pipeline_cos, src0, dst);
        case OVRA_OP_CLAMP: return pick_float_variant(d.pipeline_clamp, src0, dst);
        case OVRA_OP_LEAKY_RELU: return pick_float_variant(d.pipeline_leaky_relu, src0, dst);
        case OVRA_OP_UNARY: {
            const int u = (int)ovra_get_unary_op(dst);
            // The value is used directly as a table index, so anything outside the enum is turned
            // away first.
            if (u < 0 || u >= OVRA_UNARY_OP_COUNT) return nullptr;
            return pick_float_variant(d.pipeline_unary[u], src0, dst);
        }
        case OVRA_OP_GLU: {
            const int g = (int)ovra_get_glu_op(dst);
            if (g < 0 || g >= OVRA_GLU_OP_COUNT) return nullptr;
            return pick_float_variant(d.pipeline_glu[g], src0, dst);
        }
        case OVRA_OP_SILU_BACK:
            return all_f32_types(src0, src1, dst) ? d.pipeline_silu_back : nullptr;
        case OVRA_OP_UPSCALE: {
            if (src0->type != OVRA_TYPE_F32 || dst->type != OVRA_TYPE_F32) return nullptr;
            // The mask keeps bits 0 to 7 and bit 9 and drops the other flags. A parameter of 0x101
            // becomes 0x001 and picks slot 1, while 0x201 keeps its high bit and picks slot 3,
            // registered with the value 513.
            switch (dst->op_params[0] & 0x2FF) {
                case 0: return d.pipeline_upscale[0];
                case 1: return d.pipeline_upscale[1];
                case 2: return d.pipeline_upscale[2];
                case 0x201: return d.pipeline_upscale[3];
                default: return nullptr;
            }
        }
        case OVRA_OP_SLEEP:
            return d.pipeline_sleep;
        case OVRA_OP_ARANGE:
            return dst->type == OVRA_TYPE_F32 ? d.pipeline_arange : nullptr;
        case OVRA_OP_FILL:
            return dst->type == OVRA_TYPE_F32 ? d.pipeline_fill[0]
                   : dst->type == OVRA_TYPE_F16 ? d.pipeline_fill[1]
                                                : nullptr;
        case OVRA_OP_CONCAT: {
            if (!ovra_vk_types_match(src0, src1, dst)) return nullptr;
            const ovra_type t = dst->type;
            const bool quantised = ovra_is_quantized(t);
            if (quantised && !(ovra_is_contiguous_rows(src0) && ovra_is_contiguous_rows(src1) &&
                               ovra_is_contiguous_rows(dst))) {
                return nullptr;
            }
            // The copy unit is the width of the words the shader moves and decides which pipeline
            // serves the type, so block types share the shaders of plain types with the same unit.
            const size_t unit = ovra_vk_type_copy_unit(t), ts = ovra_type_size(t);
            if (!quantised && ts != 1 && ts != 2 && ts != 4 && ts != 8) return nullptr;
            // The tiled form is for joining along dimension 0 when the second source is stored
            // transposed, which shows as nb[0] being larger than nb[1]. All tensors must be
            // two-dimensional in effect, the first source and the result packed along their rows,
            // and the tile rows of 32 must fit the device's x limit, since the encoder does not
            // split that axis.
            const bool transposed =
                !quantised && dst->op_params[0] == 0 && src0->ne[2] == 1 && src0->ne[3] == 1 && src1->ne[2] == 1 &&
                src1->ne[3] == 1 && src0->nb[0] == ts && dst->nb[0] == ts && src1->nb[0] > src1->nb[1] &&
                src0->ne[1] == src1->ne[1] && src0->ne[1] == dst->ne[1] &&
                (uint64_t)(src1->ne[1] + 31) / 32 <= d.properties.limits.maxComputeWorkGroupCount[0];
            // There is no tiled shader for 8-byte units, so a transposed 64-bit concatenation
            // falls through to the plain form.
            if (transposed && unit <= 4) {
                return unit == 1 ? d.pipeline_concat_transpose_i8
                       : unit == 2 ? d.pipeline_concat_transpose_i16
                                   : d.pipeline_concat_transpose_i32;
            }
            return unit == 1 ? d.pipeline_concat_i8
                   : unit == 2 ? d.pipeline_concat_i16
                   : unit == 4 ? d.pipeline_concat_i32
                               : d.pipeline_concat_i64;
        }
        case OVRA_OP_TRI: return pick_float_variant(d.pipeline_tri, src0, dst);
        case OVRA_OP_DIAG: return pick_float_variant(d.pipeline_diag, src0, dst);
        case OVRA_OP_REPEAT: {
            // Repeating moves whole elements without looking at their value, so only the size
            // counts: i32 and f32 share one shader, and the 2-byte types share the other.
            const size_t a = ovra_type_size(src0->type), b = ovra_type_size(dst->type);
            if (a == 4 && b == 4) return d.pipeline_repeat_i32;
            if (a == 2 && b == 2) return d.pipeline_repeat_i16;
            return nullptr;
        }
        case OVRA_OP_REPEAT_BACK:
        case OVRA_OP_PAD:
        case OVRA_OP_PAD_REFLECT_1D:
        case OVRA_OP_ROLL:
            if (src0->type != OVRA_TYPE_F32 || dst->type != OVRA_TYPE_F32) return nullptr;
            return op == OVRA_OP_REPEAT_BACK ? d.pipeline_repeat_back
                   : op == OVRA_OP_PAD       ? d.pipeline_pad
                   : op == OVRA_OP_ROLL      ? d.pipeline_roll
                                             : d.pipeline_pad_reflect_1d;
        case OVRA_OP_ADD_ID:
            if (all_f32_types(src0, src1, dst) && src2->type == OVRA_TYPE_I32) return d.pipeline_add_id;
            return nullptr;
        case OVRA_OP_ACC:
            return all_f32_types(src0, src1, dst) ? d.pipeline_acc : nullptr;
        case OVRA_OP_SET:
            if (src0->type != src1->type || src0->type != dst->type) return nullptr;
            // The overwriting form copies words, so the pipeline registered from the f32 module
            // also serves i32. ACC does arithmetic and takes f32 alone.
            return src0->type == OVRA_TYPE_F32 || src0->type == OVRA_TYPE_I32 ? d.pipeline_set : nullptr;
        case OVRA_OP_GET_ROWS:
            OVRA_ASSERT(src1->type == OVRA_TYPE_I32);
            if (src0->type == OVRA_TYPE_I32) {
                OVRA_ASSERT(dst->type == OVRA_TYPE_I32);
                return d.pipeline_get_rows[OVRA_TYPE_I32];
            }
            // The table without a suffix holds the f16 results, apart from its i32 entry, which is
            // returned above. The source type indexes both tables directly, and a type without a
            // gather gives an empty slot.
            if (dst->type == OVRA_TYPE_F16) return d.pipeline_get_rows[src0->type];
            if (dst->type == OVRA_TYPE_F32) return d.pipeline_get_rows_f32[src0->type];
            return nullptr;
        case OVRA_OP_GET_ROWS_BACK:
            if (src0->type == OVRA_TYPE_F32 && src1->type == OVRA_TYPE_I32 && dst->type == OVRA_TYPE_F32) {
                return d.pipeline_get_rows_back_f32;
            }
            return nullptr;
        case OVRA_OP_SET_ROWS: {
            if (src0->type != OVRA_TYPE_F32 && src0->type != OVRA_TYPE_F16) return nullptr;
            if (src1->type != OVRA_TYPE_I32 && src1->type != OVRA_TYPE_I64) return nullptr;
            // The two comparisons act as the indices 0 and 1, in the same order in which
            // register_row_pipelines fills the table: id width, then source type, then destination
            // type.
            return d.pipeline_set_rows[src1->type == OVRA_TYPE_I64][src0->type == OVRA_TYPE_F16][dst->type];
        }
        case OVRA_OP_NORM:
        case OVRA_OP_GROUP_NORM:
        case OVRA_OP_L2_NORM:
            if (src0->type != OVRA_TYPE_F32 || dst->type != OVRA_TYPE_F32) return nullptr;
            return op == OVRA_OP_NORM ? d.pipeline_norm_f32
                   : op == OVRA_OP_GROUP_NORM ? d.pipeline_group_norm_f32
                                              : d.pipeline_l2_norm_f32;
        case OVRA_OP_RMS_NORM_BACK:
            if (src0->type == OVRA_TYPE_F32 && src1->type == OVRA_TYPE_F32 && dst->type == OVRA_TYPE_F32) {
                return d.pipeline_rms_norm_back_f32;
            }
            return nullptr;
        case OVRA_OP_RMS_NORM: {
            if (src0->type != dst->type || (src0->type != OVRA_TYPE_F32 && src0->type != OVRA_TYPE_BF16)) return nullptr;
            // The partial-sum forms come with the fused norm encoder.
            if (ctx->do_add_rms_partials) return nullptr;
            // The first index is 1 for bf16, the second is 0 for the norm without a folded
            // multiplication, and the row width settles the block size.
            return pipeline_by_row_size(d.pipeline_rms_norm[src0->type == OVRA_TYPE_BF16][0], src0->ne[0]);
        }
        case OVRA_OP_SOFT_MAX:
        case OVRA_OP_SOFT_MAX_BACK:
        case OVRA_OP_ROPE:
        case OVRA_OP_ROPE_BACK:
            return ovra_vk_rows_get_pipeline(d, src0, src1, dst, op);
        case OVRA_OP_CONV_2D:
        case OVRA_OP_CONV_TRANSPOSE_2D:
            return ovra_vk_conv_get_pipeline(d, src0, src1, dst, op);
        case OVRA_OP_GATED_DELTA_NET:
            return ovra_vk_gdn_get_pipeline(d, dst);
        case OVRA_OP_LIGHTNING_INDEXER:
            return ovra_vk_indexer_get_pipeline(d, src1);
        case OVRA_OP_SOLVE_TRI:
            return ovra_vk_solve_tri_get_pipeline(d, src0, src1, dst);
        case OVRA_OP_SSM_SCAN:
        case OVRA_OP_RWKV_WKV6:
        case OVRA_OP_RWKV_WKV7:
            return ovra_vk_train_get_pipeline(d, src0, dst, op);
        case OVRA_OP_OPT_STEP_ADAMW:
        case OVRA_OP_OPT_STEP_SGD:
            return ovra_vk_train_get_pipeline(d, src0, dst, op);
        case OVRA_OP_SUM:
        case OVRA_OP_SUM_ROWS:
        case OVRA_OP_MEAN:
        case OVRA_OP_CUMSUM:
        case OVRA_OP_ARGMAX:
            return ovra_vk_reduce_get_pipeline(d, src0, dst, op);
        case OVRA_OP_IM2COL:
            if (src1->type != OVRA_TYPE_F32) return nullptr;
            if (dst->type == OVRA_TYPE_F32) return d.pipeline_im2col_f32;
            return dst->type == OVRA_TYPE_F16 ? d.pipeline_im2col_f32_f16 : nullptr;
        // Operators without a case, such as OVRA_OP_OUT_PROD or OVRA_OP_POOL_2D, have dispatch
        // sizes in ovra_vk_op_f32 but no pipeline here. Their encoders must pass a pipeline of
        // their own, because an empty one ends in this branch and then in the abort.
        default:
            return nullptr;
    }
}

// ---- the element-wise encoder ----

std::array<uint32_t, 3> ovra_vk_split_512(uint32_t n) {
    // Spreads a flat count over three axes so that x stays at 512 or less. A count of 1000 gives
    // {512, 2, 1} and 300000 gives {512, 512, 2}. The product is rounded up, 1024 in the first
    // case, so a shader has to skip indices past the real count. With a denominator of 512 on x,
    // the split is one group wide and grows along y, then z.
    if (n > 262144) return {512, 512, (n + 262143) / 262144};
    if (n > 512) return {512, (n + 511) / 512, 1};
    return {n, 1, 1};
}

static uint32_t misalign_elements(ovra_backend_vk_context* ctx, const ovra_tensor* t) {
    // A storage buffer can be bound only at multiples of the device's offset alignment. The bytes
    // between that boundary and the tensor's start are turned into elements here, or into blocks
    // for a block type, and reach the shader through the push constants.
    return get_misalign_bytes(ctx, t) / (uint32_t)ovra_type_size(t->type);
}

// The common path of the one-dispatch operators: complete the record with division constants,
// settle and compile the pipeline, bind the operands, write their offsets into the record, work
// out the dispatch size and record the dispatch. The record is taken by reference and changed, so
// a caller's named variable comes back with those fields filled in.
template <typename PC>
void ovra_vk_op_f32(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                    const ovra_tensor* src1, const ovra_tensor* src2, const ovra_tensor* src3, ovra_tensor* dst,
                    ovra_op op, PC&& pc, vk_pipeline pipeline) {
    typedef typename std::decay<PC>::type record;
    OVRA_ASSERT(op == OVRA_OP_GET_ROWS || op == OVRA_OP_CPY || op == OVRA_OP_CONCAT ||
                (!ovra_is_quantized(src0->type) && (src1 == nullptr || !ovra_is_quantized(src1->type))));
    OVRA_ASSERT(dst->buffer != nullptr);
    // These are ordinary branches on a compile-time value, so each branch is compiled for each
    // record type although one at most runs. The reinterpret_casts make the other branches
    // compile; they are valid only under the type test that guards them.
    if (std::is_same<record, vk_op_unary_push_constants>::value) {
        ovra_vk_init_pushconst_fastdiv(reinterpret_cast<vk_op_unary_push_constants&>(pc));
    } else if (std::is_same<record, vk_op_glu_push_constants>::value) {
        auto& g = reinterpret_cast<vk_op_glu_push_constants&>(pc);
        // The shader turns a flat result index into coordinates by dividing by these products, and
        // each divisor is sent as a multiplier and a shift. A result of 8 by 4 by 2 needs the
        // divisors 64, 32 and 8. The fields ne20 to ne22 must therefore be set before the call.
        const vk_fastdiv d012 = ovra_vk_fastdiv_values(g.ne20 * g.ne21 * g.ne22);
        const vk_fastdiv d01 = ovra_vk_fastdiv_values(g.ne20 * g.ne21);
        const vk_fastdiv d0 = ovra_vk_fastdiv_values(g.ne20);
        g.ne2_012mp = d012.mp, g.ne2_012L = d012.L, g.ne2_01mp = d01.mp, g.ne2_01L = d01.L;
        g.ne2_0mp = d0.mp, g.ne2_0L = d0.L;
    }
    // A pipeline given by the caller wins. The table is consulted only when none was passed, which
    // lets fused runs and operators without a table entry use the same path.
    if (!pipeline) pipeline = ovra_vk_op_get_pipeline(ctx, src0, src1, src2, dst, op);
    if (!pipeline) {
        ovra_plat_log_printf("ovra_vulkan: Error: Missing op: %s for %s%s%s to %s\n", ovra_op_name(op),
                             ovra_type_name(src0->type), src1 != nullptr ? " and " : "",
                             src1 != nullptr ? ovra_type_name(src1->type) : "", ovra_type_name(dst->type));
        OVRA_ABORT("fatal error");
    }
    // Each dispatch uses one descriptor set. The counter has to go up before
    // ovra_vk_allocate_descriptor_sets runs, so that the allocation covers this dispatch too.
    ctx->pipeline_descriptor_set_requirements++;
    // Registration does not compile every shader up front; a pipeline that is not yet compiled is
    // built here at its first use, before anything is recorded with it.
    if (!pipeline->compiled) ovra_vk_load_shaders(ctx->device, pipeline);
    ovra_vk_allocate_descriptor_sets(ctx);

    // The bound ranges may begin a little before the tensors, at an aligned offset. Each record
    // type below must either carry the difference to the shader or assert that there is none.
    const vk_buffer_range b0 = ovra_vk_tensor_subbuffer(ctx, src0, true);
    const vk_buffer_range b1 = src1 ? ovra_vk_tensor_subbuffer(ctx, src1, true) : vk_buffer_range{};
    const vk_buffer_range b2 = src2 ? ovra_vk_tensor_subbuffer(ctx, src2, true) : vk_buffer_range{};
    const vk_buffer_range b3 = src3 ? ovra_vk_tensor_subbuffer(ctx, src3, true) : vk_buffer_range{};
    // Some results are written through the buffer's device address instead of a binding, and then
    // a different range is bound. operand_fits uses the same predicate to let such results exceed
    // the binding limit, so both sides have to agree on when it applies.
    const vk_buffer_range bd = ovra_vk_writes_through_address(*ctx->device, dst)
                                   ? ovra_vk_tensor_address_subbuffer(ctx, dst)
                                   : ovra_vk_tensor_subbuffer(ctx, dst, true);

    // This case must come before the general unary one, since the first match wins. The general
    // case would divide the offset by the size of a whole block, while the raw copy shader counts
    // words.
    if (std::is_same<record, vk_op_unary_push_constants>::value && op == OVRA_OP_CPY &&
        ovra_is_quantized(src0->type) && ovra_is_quantized(dst->type)) {
        // Same-type block copies count words.
        const uint32_t unit = ovra_type_size(src0->type) % 4 != 0 ? 2 : 4;
        // For blocks of 18 bytes the unit is 2, so a source starting 36 bytes past the boundary is
        // passed as 18 words. The source offset sits in the upper 16 bits and the destination's in
        // the lower 16.
        reinterpret_cast<vk_op_unary_push_constants&>(pc).misalign_offsets =
            (get_misalign_bytes(ctx, src0) / unit) << 16 | get_misalign_bytes(ctx, dst) / unit;
    } else if (std::is_same<record, vk_op_unary_push_constants>::value) {
        auto& p = reinterpret_cast<vk_op_unary_push_constants&>(pc);
        p.misalign_offsets = misalign_elements(ctx, src0) << 16 | misalign_elements(ctx, dst);
    } else if (std::is_same<record, vk_op_upscale_push_constants>::value) {
        auto& p = reinterpret_cast<vk_op_upscale_push_constants&>(pc);
        p.a_offset = misalign_elements(ctx, src0);
        p.d_offset = misalign_elements(ctx, dst);
    } else if (std::is_same<record, vk_op_pad_push_constants>::value) {
        auto& p = reinterpret_cast<vk_op_pad_push_constants&>(pc);
        p.misalign_offsets = misalign_elements(ctx, src0) << 16 | misalign_elements(ctx, dst);
    } else if (std::is_same<record, vk_op_concat_push_constants>::value && op == OVRA_OP_CONCAT) {
        // The concatenation counts copy units of the destination type.
        const uint32_t unit = ovra_vk_type_copy_unit(dst->type);
        // Three offsets share one word: the first source from bit 16 up, the second source in bits
        // 8 to 15 and the result in bits 0 to 7. The last two must stay below 256 units or they
        // would spill into their neighbour.
        reinterpret_cast<vk_op_concat_push_constants&>(pc).misalign_offsets =
            (get_misalign_bytes(ctx, src0) / unit) << 16 | (get_misalign_bytes(ctx, src1) / unit) << 8 |
            get_misalign_bytes(ctx, dst) / unit;
    } else if (std::is_same<record, vk_op_binary_push_constants>::value) {
        ovra_vk_init_pushconst_binary_offsets(ctx, reinterpret_cast<vk_op_binary_push_constants&>(pc), src0, src1, src2,
                                              src3, dst);
    } else if (std::is_same<record, vk_op_rope_push_constants>::value) {
        auto& p = reinterpret_cast<vk_op_rope_push_constants&>(pc);
        p.a_offset = misalign_elements(ctx, src0);
        p.d_offset = misalign_elements(ctx, dst);
    } else if (std::is_same<record, vk_op_sum_rows_push_constants>::value) {
        auto& p = reinterpret_cast<vk_op_sum_rows_push_constants&>(pc);
        ovra_vk_init_sum_rows_fastdiv(p);
        p.misalign_offsets = misalign_elements(ctx, src0) << 16 | misalign_elements(ctx, dst);
    } else if (std::is_same<record, vk_op_im2col_push_constants>::value) {
        // Read from the source's aligned start; the result goes through its address or binding.
        OVRA_ASSERT(!src1 || get_misalign_bytes(ctx, src1) == 0);
    } else if (std::is_same<record, vk_op_col2im_1d_push_constants>::value) {
        // This record has an offset field for the source alone, so the result must start on the
        // boundary.
        OVRA_ASSERT(get_misalign_bytes(ctx, dst) == 0);
        reinterpret_cast<vk_op_col2im_1d_push_constants&>(pc).src_offset = misalign_elements(ctx, src0);
    } else if (std::is_same<record, vk_op_conv2d_push_constants>::value) {
        auto& p = reinterpret_cast<vk_op_conv2d_push_constants&>(pc);
        const vk_fastdiv ow = ovra_vk_fastdiv_values(p.OW), owoh = ovra_vk_fastdiv_values(p.OW * p.OH);
        p.OWmp = ow.mp, p.OWL = ow.L, p.OWOHmp = owoh.mp, p.OWOHL = owoh.L;
        p.knl_offset = misalign_elements(ctx, src0);
        p.src_offset = misalign_elements(ctx, src1);
        p.dst_offset = misalign_elements(ctx, dst);
    } else if (std::is_same<record, vk_op_glu_push_constants>::value) {
        const uint32_t a_offset = misalign_elements(ctx, src0);
        // Without a gate tensor the first source is bound a second time in its place, so its
        // offset has to be repeated as well. The three asserts guard the packing into 8-bit
        // fields: with an alignment of 256 bytes, an f16 tensor can be off by at most 127
        // elements.
        const uint32_t b_offset = src1 ? misalign_elements(ctx, src1) : a_offset;
        const uint32_t d_offset = misalign_elements(ctx, dst);
        OVRA_ASSERT(a_offset < (1u << 8));
        OVRA_ASSERT(b_offset < (1u << 8));
        OVRA_ASSERT(d_offset < (1u << 8));
        reinterpret_cast<vk_op_glu_push_constants&>(pc).misalign_offsets = a_offset << 16 | b_offset << 8 | d_offset;
    } else if (std::is_same<record, vk_op_push_constants>::value ||
               std::is_same<record, vk_op_add_id_push_constants>::value ||
               std::is_same<record, vk_op_soft_max_push_constants>::value ||
               std::is_same<record, vk_op_ssm_conv_push_constants>::value ||
               std::is_same<record, vk_op_timestep_embedding_push_constants>::value ||
               std::is_same<record, vk_op_conv_transpose_1d_push_constants>::value ||
               std::is_same<record, vk_op_pool1d_push_constants>::value ||
               std::is_same<record, vk_op_pool2d_push_constants>::value ||
               std::is_same<record, vk_op_conv2d_dw_push_constants>::value) {
        // Records without offset words take aligned operands only.
        OVRA_ASSERT(!src0 || get_misalign_bytes(ctx, src0) == 0);
        // A misaligned operand cannot be expressed in these records and stops the process here.
        // The aligned_view tests in ovra_vk_device_supports_op refuse such nodes earlier for
        // operators like ADD_ID, GROUP_NORM and SILU_BACK.
        OVRA_ASSERT(!src1 || get_misalign_bytes(ctx, src1) == 0);
        OVRA_ASSERT(!src2 || get_misalign_bytes(ctx, src2) == 0);
        OVRA_ASSERT(!src3 || get_misalign_bytes(ctx, src3) == 0);
        OVRA_ASSERT(!dst || get_misalign_bytes(ctx, dst) == 0);
    }

    const uint32_t* max_wg = ctx->device->properties.limits.maxComputeWorkGroupCount;
    // These are counts before the pipeline's denominators are applied. For a pipeline registered
    // with 512 on x they are elements; for one registered with 1 they are workgroups and have to
    // respect the device limits directly.
    std::array<uint32_t, 3> elements;
    switch (op) {
        case OVRA_OP_NORM:
        case OVRA_OP_RMS_NORM_BACK:
        case OVRA_OP_L2_NORM:
            // One workgroup handles one row here, since these pipelines have a denominator of 1,
            // so the row count is spread over the axes.
            elements = ovra_vk_split_512((uint32_t)ovra_nrows(src0));
            break;
        case OVRA_OP_SET_ROWS: {
            // The count is turned into workgroups before it is split. A group covers 512 elements
            // of a plain destination or 32 blocks of a block type: 5000 elements need 10 groups
            // for f32, and 5 for blocks of 32 elements, where a group covers 1024.
            uint32_t n = (uint32_t)ovra_nelements(src0);
            n = ovra_is_quantized(dst->type) ? (n + 32 * (uint32_t)ovra_blck_size(dst->type) - 1) /
                                                   (32 * (uint32_t)ovra_blck_size(dst->type))
                                             : (n + 511) / 512;
            elements = ovra_vk_split_512(n);
            break;
        }
        case OVRA_OP_ADD:
        case OVRA_OP_SUB:
        case OVRA_OP_MUL:
        case OVRA_OP_DIV:
        case OVRA_OP_SQR:
        case OVRA_OP_SQRT:
        case OVRA_OP_LOG:
        case OVRA_OP_SIN:
        case OVRA_OP_COS:
        case OVRA_OP_SCALE:
        case OVRA_OP_CLAMP:
        case OVRA_OP_LEAKY_RELU:
        case OVRA_OP_CPY:
        case OVRA_OP_UNARY:
        case OVRA_OP_GLU:
        case OVRA_OP_REPEAT:
        case OVRA_OP_REPEAT_BACK:
        case OVRA_OP_DIAG:
        case OVRA_OP_TRI:
        case OVRA_OP_PAD:
        case OVRA_OP_PAD_REFLECT_1D:
        case OVRA_OP_ROLL:
        case OVRA_OP_UPSCALE:
        case OVRA_OP_OUT_PROD:
        case OVRA_OP_CONV_2D_DW:
        case OVRA_OP_CONCAT: {
            const vk_device_struct& d = *ctx->device;
            // The operator alone does not say how to dispatch: the selected pipeline decides
            // whether tiles, words or elements are counted. The tiled forms are recognised by
            // their handles, so a new tiled pipeline needs its own branch here.
            if (pipeline == d.pipeline_concat_transpose_i8 || pipeline == d.pipeline_concat_transpose_i16 ||
                pipeline == d.pipeline_concat_transpose_i32) {
                // A result 1000 elements wide has 32 tile columns. If the y limit allows them, the
                // counts are {rows, 1024, 1}, which the denominators of 32 turn into 32 groups
                // along y. More columns than the limit spill over into z.
                const uint32_t tiles = (uint32_t)(dst->ne[0] + 31) / 32, y = std::min(tiles, max_wg[1]);
                elements = {(uint32_t)src1->ne[1], 32 * y, (tiles + y - 1) / y};
            } else if (op == OVRA_OP_CONCAT && ovra_is_quantized(dst->type)) {
                // Blocks are moved as copy units, so the element count is turned into blocks, then
                // bytes, then units. Counting elements would not match the words the shader moves.
                const uint64_t n = (uint64_t)ovra_nelements(dst) / ovra_blck_size(dst->type) *
                                   ovra_type_size(dst->type) / ovra_vk_type_copy_unit(dst->type);
                elements = ovra_vk_split_512((uint32_t)n);
            } else if (pipeline == d.pipeline_cpy_transpose_02_32 || pipeline == d.pipeline_cpy_transpose_02_16) {
                // The tiles lie in the plane of dimensions 0 and 2, the two that are swapped, and
                // z walks the remaining ones. The branch below does the same for dimensions 0 and
                // 1. These pipelines have a denominator of 1, so the counts are workgroups and are
                // held to the device limits.
                elements = {std::min((uint32_t)(dst->ne[0] + 31) / 32, max_wg[0]),
                            std::min((uint32_t)(dst->ne[2] + 31) / 32, max_wg[1]),
                            std::min((uint32_t)(dst->ne[3] * dst->ne[1]), max_wg[2])};
            } else if (pipeline == d.pipeline_cpy_transpose_32 || pipeline == d.pipeline_cpy_transpose_16) {
                elements = {std::min((uint32_t)(dst->ne[0] + 31) / 32, max_wg[0]),
                            std::min((uint32_t)(dst->ne[1] + 31) / 32, max_wg[1]),
                            std::min((uint32_t)(dst->ne[3] * dst->ne[2]), max_wg[2])};
            } else {
                uint64_t n = (uint64_t)ovra_nelements(dst);
                // A block copy runs over words: 4096 elements in blocks of 32 elements and 18
                // bytes are 128 blocks of 9 words, so 1152. The CPY case of encode_op puts a count
                // made by the same rule into the record.
                if (op == OVRA_OP_CPY && ovra_is_quantized(src0->type) && ovra_is_quantized(dst->type)) {
                    const uint64_t ts = ovra_type_size(src0->type);
                    n = n / ovra_blck_size(src0->type) * (ts % 4 != 0 ? ts / 2 : ts / 4);
                } else if (op == OVRA_OP_CPY && ovra_is_quantized(dst->type)) {
                    // When values are packed into blocks, one unit of work is one block of the
                    // destination, rounded up.
                    n = (n + ovra_blck_size(dst->type) - 1) / ovra_blck_size(dst->type);
                }
                elements = ovra_vk_split_512((uint32_t)n);
            }
            break;
        }
        case OVRA_OP_RMS_NORM:
            // The shader walks the rows with the dispatched counts as strides.
            elements = {std::min((uint32_t)src0->ne[1], max_wg[0]), std::min((uint32_t)src0->ne[2], max_wg[1]),
                        std::min((uint32_t)src0->ne[3], max_wg[2])};
            break;
        case OVRA_OP_GROUP_NORM: {
            // One workgroup per normalisation group and batch entry. The total fills x first, then
            // y, and z takes the rest rounded up: 100000 groups with limits of 65535 give {65535,
            // 2, 1}. Groups past the total have to find nothing to do.
            const uint32_t groups = (uint32_t)dst->op_params[0] * (uint32_t)src0->ne[3];
            const uint32_t x = std::min(groups, max_wg[0]);
            const uint32_t y = std::min((groups + x - 1) / x, max_wg[1]);
            elements = {x, y, (groups + x * y - 1) / (x * y)};
            OVRA_ASSERT(elements[2] <= ctx->device->properties.limits.maxComputeWorkGroupCount[2]);
            break;
        }
        case OVRA_OP_GET_ROWS:
            // The x axis runs along a row and is divided by the pipeline's 512 or 1024. The id
            // list supplies the other two: its first dimension goes to y and the product of its
            // next two to z, each held to the device limit.
            elements = {(uint32_t)src0->ne[0], std::min((uint32_t)src1->ne[0], max_wg[1]),
                        std::min((uint32_t)(src1->ne[1] * src1->ne[2]), max_wg[2])};
            break;
        case OVRA_OP_GET_ROWS_BACK:
            elements = {(uint32_t)dst->ne[0], std::min((uint32_t)dst->ne[1], max_wg[1]), 1};
            break;
        case OVRA_OP_ADD_ID:
            // The y count is passed without a limit because the support check has already refused
            // tensors whose third dimension exceeds the device's y limit.
            elements = {std::min((uint32_t)src0->ne[1], max_wg[0]), (uint32_t)src0->ne[2], 1};
            break;
        case OVRA_OP_SOFT_MAX:
        case OVRA_OP_SOFT_MAX_BACK:
        case OVRA_OP_SUM_ROWS:
        case OVRA_OP_MEAN:
        case OVRA_OP_CUMSUM:
        case OVRA_OP_ARGMAX:
            elements = ovra_vk_split_512((uint32_t)ovra_nrows(src0));
            break;
        case OVRA_OP_SUM:
            elements = {1, 1, 1};
            break;
        case OVRA_OP_SSM_CONV:
            elements = {(uint32_t)src0->ne[1], (uint32_t)dst->ne[1], (uint32_t)dst->ne[2]};
            break;
        case OVRA_OP_TIMESTEP_EMBEDDING:
            elements = {(uint32_t)(dst->op_params[0] + 1) / 2, (uint32_t)src0->ne[0], 1};
            break;
        case OVRA_OP_POOL_1D:
            elements = {(uint32_t)ovra_nelements(dst), 1, 1};
            break;
        case OVRA_OP_CONV_TRANSPOSE_1D:
            elements = {(uint32_t)src0->ne[1], 1, 1};
            break;
        case OVRA_OP_COL2IM_1D:
            elements = ovra_vk_col2im_elements(*ctx->device, (uint32_t)dst->ne[0], (uint32_t)dst->ne[1]);
            break;
        case OVRA_OP_POOL_2D:
            // The two pooling pipelines divide the work differently, so the dispatch size follows
            // from the pipeline chosen earlier, not from the operator.
            elements = pipeline == ctx->device->pipeline_pool2d_subgroup_f32
                           ? ovra_vk_pool2d_subgroup_elements(*ctx->device, (uint32_t)ovra_nelements(dst))
                           : ovra_vk_pool2d_elements(*ctx->device, (uint32_t)ovra_nelements(dst));
            break;
        case OVRA_OP_IM2COL:
            elements = ovra_vk_im2col_elements(*ctx->device, reinterpret_cast<const vk_op_im2col_push_constants&>(pc));
            break;
        case OVRA_OP_CONV_2D:
        case OVRA_OP_CONV_TRANSPOSE_2D:
            // Every branch is compiled for every record type, so the compiler cannot catch a
            // convolution called with the wrong record. This test does it at run time, before the
            // record is read as something it is not.
            if (!std::is_same<record, vk_op_conv2d_push_constants>::value) {
                OVRA_ABORT("invalid push constant type for CONV_2D");
            }
            elements = ovra_vk_conv2d_elements(*ctx->device, reinterpret_cast<const vk_op_conv2d_push_constants&>(pc));
            break;
        case OVRA_OP_ROPE:
        case OVRA_OP_ROPE_BACK:
            elements = ovra_vk_rope_elements((uint32_t)ovra_nrows(src0), (uint32_t)src0->ne[0],
                                             ctx->device->properties.limits.maxComputeWorkGroupCount[0]);
            break;
        default:
            // The whole count goes into x without a split. ACC, SET and SILU_BACK end up here,
            // which is why the support check limits them to as many groups of 512 as the device
            // allows on the x axis.
            elements = {(uint32_t)ovra_nelements(src0), 1, 1};
            break;
    }

    std::vector<vk_buffer_range> bindings;
    if (op == OVRA_OP_ADD || op == OVRA_OP_RMS_NORM) {
        // These shaders declare four buffers, and each needs a range. Without partial sums the
        // first source fills the last place; with them, the range starts at the running offset
        // inside the context's partial-sum buffer.
        const vk_buffer_range partials =
            ctx->do_add_rms_partials
                ? ovra_vk_subbuffer_clamped(ctx, ctx->prealloc_add_rms_partials,
                                            ctx->prealloc_size_add_rms_partials_offset)
                : b0;
        bindings = {b0, b1, bd, partials};
    } else if (op == OVRA_OP_GLU) {
        // The shader declares a gate buffer even for a unit with one source, so the source is
        // bound in both places. The offset and the strides in the record are repeated in the same
        // way.
        bindings = {b0, src1 ? b1 : b0, bd};
    } else if (op == OVRA_OP_IM2COL) {
        // Only the second source holds the data to rearrange. The first one gives the kernel's
        // shape and is not read by the shader, so it is not bound.
        bindings = {b1, bd};
    } else if (op == OVRA_OP_SOFT_MAX) {
        // A missing mask or third source is replaced by the first source so that the number of
        // bindings stays the same. The rotary case below does the same for its optional operands.
        bindings = {b0, src1 ? b1 : b0, src2 ? b2 : b0, bd};
    } else if (op == OVRA_OP_ROPE || op == OVRA_OP_ROPE_BACK) {
        bindings = {b0, b1, src2 ? b2 : b0, bd, src3 ? b3 : b0};
    } else if (src3) {
        // For the remaining operators the last source present decides how many ranges are bound,
        // always in source order with the result at the end. The number has to equal the buffer
        // count given when the pipeline was registered.
        bindings = {b0, b1, b2, b3, bd};
    } else if (src2) {
        bindings = {b0, b1, b2, bd};
    } else if (src1) {
        bindings = {b0, b1, bd};
    } else {
        bindings = {b0, bd};
    }
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, bindings, pc, elements);
}

// The instances other encoders of the backend call.
#define OVRA_VK_OP_F32_INSTANCE(record)                                                                          \
    template void ovra_vk_op_f32<record>(ovra_backend_vk_context*, vk_context_struct&, const ovra_tensor*,      \
                                         const ovra_tensor*, const ovra_tensor*, const ovra_tensor*, ovra_tensor*, \
                                         ovra_op, record&&, vk_pipeline);
// These instances take the record as a temporary. For a named variable PC is deduced as a
// reference, which is another instance and is not emitted by this list, so callers in other source
// files have to pass a temporary or a moved record. Callers within this file get the instance they
// need implicitly.
OVRA_VK_OP_F32_INSTANCE(vk_op_rope_push_constants)
OVRA_VK_OP_F32_INSTANCE(vk_op_soft_max_push_constants)
OVRA_VK_OP_F32_INSTANCE(vk_op_push_constants)
OVRA_VK_OP_F32_INSTANCE(vk_op_conv2d_push_constants)
OVRA_VK_OP_F32_INSTANCE(vk_op_sum_rows_push_constants)
OVRA_VK_OP_F32_INSTANCE(vk_op_im2col_push_constants)
OVRA_VK_OP_F32_INSTANCE(vk_op_ssm_conv_push_constants)
OVRA_VK_OP_F32_INSTANCE(vk_op_timestep_embedding_push_constants)
OVRA_VK_OP_F32_INSTANCE(vk_op_pool1d_push_constants)
OVRA_VK_OP_F32_INSTANCE(vk_op_conv_transpose_1d_push_constants)
OVRA_VK_OP_F32_INSTANCE(vk_op_pool2d_push_constants)
OVRA_VK_OP_F32_INSTANCE(vk_op_col2im_1d_push_constants)
OVRA_VK_OP_F32_INSTANCE(vk_op_conv2d_dw_push_constants)

vk_op_binary_push_constants ovra_vk_binary_push_constants_init(const ovra_tensor* a, const ovra_tensor* b,
                                                               const ovra_tensor* d) {
    // Strides are stored in elements, not bytes: an f32 row stride of 4096 bytes becomes 1024. The
    // divisions are exact only if the strides are multiples of the type size. For a block type the
    // unit is a whole block.
    const uint32_t ta = (uint32_t)ovra_type_size(a->type), tb = (uint32_t)ovra_type_size(b->type),
                   td = (uint32_t)ovra_type_size(d->type);
    // Zeroing matters because the parameters and the offset word are not set here. encode_op fills
    // param3 for ACC, SET and the partial-sum addition, and ovra_vk_op_f32 writes the offsets once
    // the operands are bound.
    vk_op_binary_push_constants p = {};
    p.ne = (uint32_t)ovra_nelements(a);
    p.ne00 = (uint32_t)a->ne[0], p.ne01 = (uint32_t)a->ne[1], p.ne02 = (uint32_t)a->ne[2], p.ne03 = (uint32_t)a->ne[3];
    p.nb00 = (uint32_t)(a->nb[0] / ta), p.nb01 = (uint32_t)(a->nb[1] / ta), p.nb02 = (uint32_t)(a->nb[2] / ta),
    p.nb03 = (uint32_t)(a->nb[3] / ta);
    p.ne10 = (uint32_t)b->ne[0], p.ne11 = (uint32_t)b->ne[1], p.ne12 = (uint32_t)b->ne[2], p.ne13 = (uint32_t)b->ne[3];
    p.nb10 = (uint32_t)(b->nb[0] / tb), p.nb11 = (uint32_t)(b->nb[1] / tb), p.nb12 = (uint32_t)(b->nb[2] / tb),
    p.nb13 = (uint32_t)(b->nb[3] / tb);
    p.ne20 = (uint32_t)d->ne[0], p.ne21 = (uint32_t)d->ne[1], p.ne22 = (uint32_t)d->ne[2], p.ne23 = (uint32_t)d->ne[3];
    p.nb20 = (uint32_t)(d->nb[0] / td), p.nb21 = (uint32_t)(d->nb[1] / td), p.nb22 = (uint32_t)(d->nb[2] / td),
    p.nb23 = (uint32_t)(d->nb[3] / td);
    return p;
}

void ovra_vk_op_f32_binary(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                           const ovra_tensor* src1, const ovra_tensor* src2, const ovra_tensor* src3, ovra_tensor* dst,
                           ovra_op op, const vk_op_binary_push_constants& pc, const vk_pipeline& pipeline) {
    // Passes a copy, because ovra_vk_op_f32 writes offsets into the record it is given and the
    // caller's record is const. Being an ordinary function, it also gives other source files the
    // binary form without an explicit template instance.
    ovra_vk_op_f32(ctx, subctx, src0, src1, src2, src3, dst, op, vk_op_binary_push_constants(pc), pipeline);
}

void ovra_vk_op_f32_upscale(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                            ovra_tensor* dst, const vk_op_upscale_push_constants& pc) {
    ovra_vk_op_f32(ctx, subctx, src0, nullptr, nullptr, nullptr, dst, OVRA_OP_UPSCALE, vk_op_upscale_push_constants(pc));
}

// ---- the gated-unit encoder ----

void ovra_vk_glu(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                 const ovra_tensor* src1, ovra_tensor* dst) {
    const uint32_t ts0 = (uint32_t)ovra_type_size(src0->type);
    // With one source the gate's strides are those of the source itself, so the record is filled
    // the same way in both cases and the mode tells the shader how to read it.
    const ovra_tensor* gate = src1 ? src1 : src0;
    const uint32_t ts1 = (uint32_t)ovra_type_size(gate->type), tsd = (uint32_t)ovra_type_size(dst->type);
    uint32_t mode;
    // Modes 0 and 1 split each row of a single source into two halves, and the operator's swap
    // parameter chooses which half plays which part, so a source 1024 wide gives a result 512
    // wide. Mode 2 takes the halves from two tensors of equal type and width, and the result is as
    // wide as either of them.
    if (src1 == nullptr) {
        OVRA_ASSERT(src0->ne[0] / 2 == dst->ne[0]);
        mode = dst->op_params[1] != 0 ? 1 : 0;
    } else {
        OVRA_ASSERT(src0->ne[0] == src1->ne[0]);
        OVRA_ASSERT(src0->ne[0] == dst->ne[0]);
        OVRA_ASSERT(src0->type == src1->type);
        mode = 2;
    }
    vk_op_glu_push_constants p = {};
    p.N = (uint32_t)ovra_nelements(dst);
    p.ne00 = (uint32_t)src0->ne[0];
    p.ne20 = (uint32_t)dst->ne[0];
    p.mode = mode;
    p.alpha = ovra_get_op_params_f32(dst, 2);
    p.limit = ovra_get_op_params_f32(dst, 3);
    p.nb00 = (uint32_t)(src0->nb[0] / ts0), p.nb01 = (uint32_t)(src0->nb[1] / ts0);
    p.nb02 = (uint32_t)(src0->nb[2] / ts0), p.nb03 = (uint32_t)(src0->nb[3] / ts0);
    p.nb10 = (uint32_t)(gate->nb[0] / ts1), p.nb11 = (uint32_t)(gate->nb[1] / ts1);
    p.nb12 = (uint32_t)(gate->nb[2] / ts1), p.nb13 = (uint32_t)(gate->nb[3] / ts1);
    p.nb20 = (uint32_t)(dst->nb[0] / tsd), p.nb21 = (uint32_t)(dst->nb[1] / tsd);
    p.nb22 = (uint32_t)(dst->nb[2] / tsd), p.nb23 = (uint32_t)(dst->nb[3] / tsd);
    p.ne21 = (uint32_t)dst->ne[1];
    p.ne22 = (uint32_t)dst->ne[2];
    ovra_vk_op_f32(ctx, subctx, src0, src1, nullptr, nullptr, dst, OVRA_OP_GLU, p);
}

// ---- the node encoder ----

static bool node_is_empty(const ovra_tensor* node) {
    // A node counts as empty if it has no elements or if its operator does no work.
    // ovra_vk_graph_compute uses the same test to find the last node worth encoding, and
    // ovra_vk_encode_node uses it to skip nodes, so both must keep one definition.
    return ovra_is_empty(node) || ovra_op_is_empty(node->op);
}

// A barrier before the node when it reads what an earlier unsynchronised
// node wrote, or writes what one read or wrote.
static void sync_hazards(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_cgraph* cgraph,
                         int node_idx) {
    // A fused run reads the sources and writes the outputs of all its nodes.
    const int n = ctx->num_additional_fused_ops;
    // Overlap is judged by memory, not by tensor identity, so two views of one buffer are seen as
    // related. Reads that overlap earlier reads need no barrier and are not compared.
    bool hazard = false;
    for (int j = 0; j <= n && !hazard; j++) {
        const ovra_tensor* x = cgraph->nodes[node_idx + j];
        // Against earlier writes, both the node's own memory and each of its sources matter: the
        // first would be a write after a write, the second a read of data that may not be there
        // yet.
        for (const ovra_tensor* w : ctx->unsynced_nodes_written) {
            if (ovra_vk_tensors_overlap(w, x, false)) hazard = true;
            for (int s = 0; s < OVRA_MAX_SRC && !hazard; s++) {
                if (x->src[s] && ovra_vk_tensors_overlap(w, x->src[s], false)) hazard = true;
            }
            if (hazard) break;
        }
        // Writing over memory that an earlier node still reads also needs the barrier, or the
        // earlier node could see the new data.
        for (const ovra_tensor* r : ctx->unsynced_nodes_read) {
            if (hazard) break;
            if (ovra_vk_tensors_overlap(r, x, false)) hazard = true;
        }
    }
    if (hazard) {
        if (vk_switch.sync_logger_enabled) ovra_plat_log_printf("sync\n");
        // The hook runs ahead of the barrier, and the lists are emptied after it. Once the barrier
        // is recorded, the nodes before it are ordered against what follows, so keeping them would
        // only cause more barriers.
        ovra_vk_perf_at_barrier(ctx, subctx, node_idx);
        ovra_vk_sync_buffers(ctx, subctx);
        ctx->unsynced_nodes_written.clear();
        ctx->unsynced_nodes_read.clear();
    }
    // The run is entered after the comparison, so its nodes are not tested against each other, and
    // it starts the new lists if a barrier has just cleared them. Intermediate nodes of a fused
    // run are listed as written even if their result is folded away, which errs towards an extra
    // barrier.
    for (int j = 0; j <= n; j++) {
        const ovra_tensor* x = cgraph->nodes[node_idx + j];
        ctx->unsynced_nodes_written.push_back(x);
        for (int s = 0; s < OVRA_MAX_SRC; s++) {
            if (x->src[s]) ctx->unsynced_nodes_read.push_back(x->src[s]);
        }
    }
}

// Turns one node, or the fused run that starts at it, into dispatches. Simple operators build
// their record here and go through ovra_vk_op_f32; the others have their own encoder. What falls
// through to the default goes to ovra_vk_rows_encode.
static void encode_op(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* node,
                      const ovra_cgraph* cgraph, int node_idx) {
    const ovra_tensor* src0 = node->src[0];
    const ovra_tensor* src1 = node->src[1];
    // Fused element-wise runs, sleep and upscale.
    if (ovra_vk_fused_encode(ctx, subctx, cgraph, node_idx)) return;
    switch (node->op) {
        case OVRA_OP_RMS_NORM:
            ovra_vk_rms_norm(ctx, subctx, cgraph, node_idx);
            break;
        case OVRA_OP_ADD:
            // A run headed by an addition that the fused encoder above did not take is a chain of
            // additions, encoded as one dispatch that reads all their operands.
            if (ctx->num_additional_fused_ops > 0) {
                ovra_vk_multi_add(ctx, subctx, cgraph, node_idx);
                break;
            }
            if (ctx->do_add_rms_partials) {
                vk_op_binary_push_constants rec = ovra_vk_binary_push_constants_init(src0, src1, node);
                // The number of 512-element pieces in a row, rounded up: 8 for a width of 4096 and
                // 2 for a width of 1000. The ordinary addition leaves this field at zero.
                rec.param3 = (int32_t)((node->ne[0] + 511) / 512);
                ovra_vk_op_f32(ctx, subctx, src0, src1, nullptr, nullptr, node, node->op, rec);
                break;
            }
            ovra_vk_op_f32(ctx, subctx, src0, src1, nullptr, nullptr, node, node->op, ovra_vk_binary_push_constants_init(src0, src1, node));
            break;
        case OVRA_OP_SUB:
        case OVRA_OP_MUL:
        case OVRA_OP_DIV:
            ovra_vk_op_f32(ctx, subctx, src0, src1, nullptr, nullptr, node, node->op, ovra_vk_binary_push_constants_init(src0, src1, node));
            break;
        case OVRA_OP_CPY:
        case OVRA_OP_DUP:
        case OVRA_OP_CONT: {
            int64_t count = ovra_nelements(src0);
            if (ovra_is_quantized(src0->type) && ovra_is_quantized(node->type)) {
                // Copy units of 16 or 32 bits.
                const size_t ts = ovra_type_size(src0->type);
                count = count / ovra_blck_size(src0->type) * (int64_t)(ts % 4 != 0 ? ts / 2 : ts / 4);
            }
            // DUP and CONT are passed on as CPY. The offset and dispatch rules in ovra_vk_op_f32
            // test for that one operator, so passing the node's own would miss the special
            // handling of block types.
            ovra_vk_op_f32(ctx, subctx, src0, nullptr, nullptr, nullptr, node, OVRA_OP_CPY,
                           ovra_vk_unary_push_constants_init(src0, node, count));
            break;
        }
        case OVRA_OP_SCALE: {
            vk_op_unary_push_constants p = ovra_vk_unary_push_constants_init(src0, node, 0);
            p.param1 = ovra_get_op_params_f32(node, 0);
            p.param2 = ovra_get_op_params_f32(node, 1);
            ovra_vk_op_f32(ctx, subctx, src0, nullptr, nullptr, nullptr, node, node->op, p);
            break;
        }
        case OVRA_OP_SQR:
        case OVRA_OP_SQRT:
        case OVRA_OP_LOG:
        case OVRA_OP_SIN:
        case OVRA_OP_COS:
            ovra_vk_op_f32(ctx, subctx, src0, nullptr, nullptr, nullptr, node, node->op,
                           ovra_vk_unary_push_constants_init(src0, node, 0));
            break;
        case OVRA_OP_UNARY: {
            vk_op_unary_push_constants p = ovra_vk_unary_push_constants_init(src0, node, 0);
            // This is the one unary kind here with parameters of its own. They start at slot 1,
            // unlike those of CLAMP or SCALE, which start at slot 0.
            if (ovra_get_unary_op(node) == OVRA_UNARY_OP_XIELU) {
                p.param1 = ovra_get_op_params_f32(node, 1);
                p.param2 = ovra_get_op_params_f32(node, 2);
                p.param3 = ovra_get_op_params_f32(node, 3);
                p.param4 = ovra_get_op_params_f32(node, 4);
            }
            ovra_vk_op_f32(ctx, subctx, src0, nullptr, nullptr, nullptr, node, node->op, p);
            break;
        }
        case OVRA_OP_CLAMP:
        case OVRA_OP_LEAKY_RELU:
        case OVRA_OP_NORM:
        case OVRA_OP_L2_NORM: {
            vk_op_unary_push_constants p = ovra_vk_unary_push_constants_init(src0, node, 0);
            p.param1 = ovra_get_op_params_f32(node, 0);
            // The other operators in this group have a single parameter, so their second field
            // keeps what the initialiser gave it.
            if (node->op == OVRA_OP_CLAMP) p.param2 = ovra_get_op_params_f32(node, 1);
            ovra_vk_op_f32(ctx, subctx, src0, nullptr, nullptr, nullptr, node, node->op, p);
            break;
        }
        case OVRA_OP_GET_ROWS:
        case OVRA_OP_GET_ROWS_BACK:
            ovra_vk_op_f32(ctx, subctx, src0, src1, nullptr, nullptr, node, node->op, ovra_vk_binary_push_constants_init(src0, src1, node));
            break;
        case OVRA_OP_SET_ROWS:
            // Nothing to write; the node still counts as taken.
            if (ovra_is_empty(src0) || ovra_is_empty(src1)) break;
            ovra_vk_op_f32(ctx, subctx, src0, src1, nullptr, nullptr, node, node->op, ovra_vk_binary_push_constants_init(src0, src1, node));
            break;
        case OVRA_OP_GROUP_NORM: {
            // The record holds the elements in one group and the number of groups over all
            // batches. With 320 channels of 8 by 8 in 32 groups, a group has 10 channels and 640
            // elements. The rounding up has no effect on accepted nodes, whose channel count must
            // divide evenly.
            const uint32_t groups = (uint32_t)node->op_params[0];
            vk_op_push_constants p = {
                (uint32_t)((src0->ne[2] + groups - 1) / groups * src0->ne[1] * src0->ne[0]),
                groups * (uint32_t)src0->ne[3], ovra_get_op_params_f32(node, 1), 0, 0, 0};
            ovra_vk_op_f32(ctx, subctx, src0, nullptr, nullptr, nullptr, node, node->op, p);
            break;
        }
        case OVRA_OP_SILU_BACK: {
            vk_op_push_constants p = {(uint32_t)ovra_nelements(src0), 0, 0, 0, 0, 0};
            ovra_vk_op_f32(ctx, subctx, src0, src1, nullptr, nullptr, node, node->op, p);
            break;
        }
        case OVRA_OP_RMS_NORM_BACK: {
            vk_op_push_constants p = {(uint32_t)src0->ne[0], (uint32_t)ovra_nrows(src0),
                                            ovra_get_op_params_f32(node, 0), 0, 0, 0};
            ovra_vk_op_f32(ctx, subctx, src0, src1, nullptr, nullptr, node, node->op, p);
            break;
        }
        case OVRA_OP_SOLVE_TRI:
            ovra_vk_solve_tri(ctx, subctx, node);
            break;
        case OVRA_OP_SSM_SCAN:
            ovra_vk_ssm_scan(ctx, subctx, node);
            break;
        case OVRA_OP_RWKV_WKV6:
        case OVRA_OP_RWKV_WKV7: {
            // The version also locates the source whose second dimension goes into the record:
            // src[5] for version 6 and src[6] for version 7.
            const int version = node->op == OVRA_OP_RWKV_WKV6 ? 6 : 7;
            const vk_op_rwkv_wkv_push_constants p = {(uint32_t)node->src[version - 1]->ne[1],
                                                     (uint32_t)src0->ne[2], (uint32_t)node->ne[0],
                                                     (uint32_t)src0->ne[1]};
            ovra_vk_rwkv_wkv(ctx, subctx, node, p, version);
            break;
        }
        case OVRA_OP_OPT_STEP_ADAMW:
        case OVRA_OP_OPT_STEP_SGD: {
            const vk_op_push_constants p = {(uint32_t)ovra_nelements(src0), 0, 0.0f, 0.0f, 0.0f, 0.0f};
            if (node->op == OVRA_OP_OPT_STEP_ADAMW) {
                ovra_vk_opt_step_adamw(ctx, subctx, node, p);
            } else {
                ovra_vk_opt_step_sgd(ctx, subctx, node, p);
            }
            break;
        }
        case OVRA_OP_GLU:
            ovra_vk_glu(ctx, subctx, src0, src1, node);
            break;
        case OVRA_OP_REPEAT:
        case OVRA_OP_REPEAT_BACK:
        case OVRA_OP_DIAG:
            // The count is taken from the result, since its size differs from the source's: a
            // diagonal built from 16 values has 256 elements.
            ovra_vk_op_f32(ctx, subctx, src0, nullptr, nullptr, nullptr, node, node->op,
                           ovra_vk_unary_push_constants_init(src0, node, ovra_nelements(node)));
            break;
        case OVRA_OP_TRI:
        case OVRA_OP_PAD_REFLECT_1D:
        case OVRA_OP_ROLL: {
            // Only the reflecting pad has a result larger than its source, so only it passes an
            // explicit count. TRI and ROLL keep the shape and pass 0.
            vk_op_unary_push_constants p = ovra_vk_unary_push_constants_init(
                src0, node, node->op == OVRA_OP_PAD_REFLECT_1D ? ovra_nelements(node) : 0);
            uint32_t w1 = (uint32_t)node->op_params[0], w2 = (uint32_t)node->op_params[1];
            if (node->op == OVRA_OP_ROLL) {
                // Four shifts biased into 16 bits each; the support check keeps them in range.
                const uint32_t* s = (const uint32_t*)node->op_params;
                // Adding 0x8000 makes a signed shift non-negative, and unsigned wrap-around does
                // the right thing for negative ones. Shifts of -1 and 3 become 0x7FFF and 0x8003,
                // so the first word is 0x7FFF8003. A shift outside 16 bits would spill over, hence
                // the range test in the support check.
                w1 = (s[0] + 0x8000u) << 16 | ((s[1] + 0x8000u) & 0xFFFFu);
                w2 = (s[2] + 0x8000u) << 16 | ((s[3] + 0x8000u) & 0xFFFFu);
            }
            // The parameter fields are floats, but the shader wants these bits as integers.
            // Copying the bytes keeps them, while an assignment would convert the number to a
            // float.
            memcpy(&p.param1, &w1, 4);
            // TRI has a single parameter, so its second field is left as initialised.
            if (node->op != OVRA_OP_TRI) memcpy(&p.param2, &w2, 4);
            ovra_vk_op_f32(ctx, subctx, src0, nullptr, nullptr, nullptr, node, node->op, p);
            break;
        }
        case OVRA_OP_PAD: {
            const int64_t ne = ovra_nelements(node);
            // The record stores the count in 32 bits, and a larger result would be cut off without
            // notice.
            OVRA_ASSERT(ne <= (int64_t)std::numeric_limits<uint32_t>::max());
            const uint32_t ts0 = (uint32_t)ovra_type_size(src0->type), tsd = (uint32_t)ovra_type_size(node->type);
            vk_op_pad_push_constants p = {};
            p.ne = (uint32_t)ne;
            p.ne00 = (uint32_t)src0->ne[0], p.ne01 = (uint32_t)src0->ne[1], p.ne02 = (uint32_t)src0->ne[2],
            p.ne03 = (uint32_t)src0->ne[3];
            p.nb00 = (uint32_t)(src0->nb[0] / ts0), p.nb01 = (uint32_t)(src0->nb[1] / ts0),
            p.nb02 = (uint32_t)(src0->nb[2] / ts0), p.nb03 = (uint32_t)(src0->nb[3] / ts0);
            p.ne10 = (uint32_t)node->ne[0], p.ne11 = (uint32_t)node->ne[1], p.ne12 = (uint32_t)node->ne[2],
            p.ne13 = (uint32_t)node->ne[3];
            p.nb10 = (uint32_t)(node->nb[0] / tsd), p.nb11 = (uint32_t)(node->nb[1] / tsd),
            p.nb12 = (uint32_t)(node->nb[2] / tsd), p.nb13 = (uint32_t)(node->nb[3] / tsd);
            p.wrap = (uint32_t)node->op_params[8];
            // Writes eight fields in a row through a pointer to the first. The record's eight pad
            // fields must stay adjacent and in the order of the operator's parameters 0 to 7;
            // parameter 8 is the wrap flag read above.
            uint32_t* pads = &p.left0;
            for (int i = 0; i < 8; i++) pads[i] = (uint32_t)node->op_params[i];
            ovra_vk_op_f32(ctx, subctx, src0, nullptr, nullptr, nullptr, node, node->op, p);
            break;
        }
        case OVRA_OP_ACC:
        case OVRA_OP_SET: {
            vk_op_binary_push_constants p = ovra_vk_binary_push_constants_init(src0, src1, node);
            const uint32_t ts0 = (uint32_t)ovra_type_size(src0->type);
            // These operators write the second source into a view of the result that is described
            // by parameters, not by a tensor. Slots 0 to 2 hold the view's strides and slot 3 its
            // start, all in bytes, so 256 becomes 64 for f32. They replace the strides of both the
            // first source and the result, which is possible because both must be contiguous.
            p.nb01 = p.nb21 = (uint32_t)node->op_params[0] / ts0;
            p.nb02 = p.nb22 = (uint32_t)node->op_params[1] / ts0;
            p.nb03 = p.nb23 = (uint32_t)node->op_params[2] / ts0;
            p.param3 = (int32_t)((uint32_t)node->op_params[3] / ts0);
            ovra_vk_op_f32(ctx, subctx, src0, src1, nullptr, nullptr, node, node->op, p);
            break;
        }
        case OVRA_OP_ADD_ID: {
            const ovra_tensor* ids = node->src[2];
            const uint32_t ts0 = (uint32_t)ovra_type_size(src0->type), ts1 = (uint32_t)ovra_type_size(src1->type),
                           ts2 = (uint32_t)ovra_type_size(ids->type);
            // Only the outer strides fit in this record, so the shader assumes packed elements
            // within rows. The support check enforces that by requiring a first stride of 4 bytes
            // for all three sources.
            vk_op_add_id_push_constants p = {(uint32_t)node->ne[0],          (uint32_t)node->ne[1],
                                             (uint32_t)(src0->nb[1] / ts0), (uint32_t)(src0->nb[2] / ts0),
                                             (uint32_t)(src1->nb[1] / ts1), (uint32_t)(ids->nb[1] / ts2)};
            ovra_vk_op_f32(ctx, subctx, src0, src1, ids, nullptr, node, node->op, p);
            break;
        }
        case OVRA_OP_MUL_MAT:
            ovra_vk_mul_mat_node(ctx, subctx, cgraph, node_idx);
            break;
        case OVRA_OP_MUL_MAT_ID:
            ovra_vk_mul_mat_id_node(ctx, subctx, cgraph, node_idx);
            break;
        case OVRA_OP_OUT_PROD:
            ovra_vk_out_prod(ctx, subctx, node);
            break;
        case OVRA_OP_COL2IM_1D:
            ovra_vk_col2im_1d(ctx, subctx, node);
            break;
        case OVRA_OP_CONV_2D_DW:
            ovra_vk_conv_2d_dw(ctx, subctx, node);
            break;
        case OVRA_OP_FLASH_ATTN_EXT:
            ovra_vk_flash_attn(ctx, subctx, src0, src1, node->src[2], node->src[3], node->src[4], node);
            break;
        default:
            ovra_vk_rows_encode(ctx, subctx, node, cgraph, node_idx);
            break;
    }
}

// Records one node with its fused followers and, on request, closes and submits the batch. It
// returns false when there was nothing to record, in which case nothing is submitted even if
// submit is set. num_additional_fused_ops and the other fusion fields of the context must be set
// before the call.
bool ovra_vk_encode_node(ovra_backend_vk_context* ctx, ovra_cgraph* cgraph, int node_idx, int node_idx_begin,
                         bool last_node, bool almost_ready, bool submit) {
    ovra_tensor* node = cgraph->nodes[node_idx];
    // A cleared compute flag marks work the graph's owner dropped (a split
    // member without a share): its bindings may be empty.
    if (node_is_empty(node) || node->buffer == nullptr || !(node->flags & OVRA_TENSOR_FLAG_COMPUTE)) return false;
    // The scheduler only hands over nodes this device accepted; anything else
    // would leave its output unwritten.
    if (!ovra_vk_device_supports_op(*ctx->device, node)) {
        throw vk_node_refused(std::string("ovra_vulkan: no encoder for node ") + node->name + " (" +
                              ovra_op_desc(node) + ")");
    }
    // encode_op, the pipeline choice and the binding list all read do_add_rms_partials, so the
    // decision has to be made before any of them runs.
    if (node->op == OVRA_OP_ADD) ovra_vk_add_rms_partials_decision(ctx, cgraph, node_idx);
    vk_context c = ovra_vk_get_compute_ctx(ctx);
    // The barrier has to be recorded before the node's own dispatch, and it covers the entire
    // fused run, because all of its nodes are about to execute together.
    sync_hazards(ctx, *c, cgraph, node_idx);
    if (vk_switch.sync_logger_enabled) {
        std::string line = std::to_string(node_idx) + " " + ovra_op_name(node->op) + " " + node->name;
        if (node->op == OVRA_OP_GLU) {
            line = line + " " + ovra_glu_op_name(ovra_get_glu_op(node)) + " " + (node->src[1] ? "split" : "single") + " ";
        }
        if (node->op == OVRA_OP_ROPE) line += " rope mode: " + std::to_string(node->op_params[2]);
        line += "\n";
        ovra_plat_log_write(line.data(), line.size());
    }
    {
        // The inner block ends the life of the label scope before the context can be closed
        // further down. A label region has to be closed while its command buffer is still
        // recording.
        vk_debug_label_scope label;
        if (vk_instance.debug_utils_support) {
            ovra_vk_begin_debug_label(label, *c, ovra_vk_node_label_text(cgraph, node_idx, ctx->num_additional_fused_ops));
        }
        // A mixture-of-experts routing run is recognised by its mode together with the operators
        // that can head it. Other nodes go to encode_op, even if the mode is set.
        const bool routing = ctx->fused_topk_moe_mode != TOPK_MOE_COUNT &&
                             (node->op == OVRA_OP_SOFT_MAX || node->op == OVRA_OP_ARGSORT || node->op == OVRA_OP_UNARY);
        if (routing) {
            ovra_vk_topk_moe(ctx, *c, cgraph, node_idx);
        } else {
            encode_op(ctx, *c, node, cgraph, node_idx);
        }
    }
    // Each node of the run is reported, not just the first, since the dispatch may have written
    // any of their tensors. The bound on n_nodes keeps the walk inside the graph.
    for (int i = 0; i <= ctx->num_additional_fused_ops && node_idx + i < cgraph->n_nodes; i++) {
        ovra_vk_conversion_cache_written(ctx, cgraph->nodes[node_idx + i]);
    }
    // All nodes of a batch store the context under the index of the batch's first node, where the
    // flush finds it. The shared reference also keeps the context alive after this function
    // returns, because compute_ctx is a weak one.
    ctx->tensor_ctxs[node_idx_begin] = c;
    if (submit || last_node) {
        // The context is ended before it is flushed, and compute_ctx is reset so that the next
        // node starts a fresh one instead of recording into a finished one. Only the last batch
        // carries an exit index; the others are marked with -1.
        ovra_vk_ctx_end(*c);
        c->exit_tensor_idx = last_node ? node_idx_begin : -1;
        ctx->compute_ctx.reset();
        ovra_vk_flush_node_ctx(ctx, node_idx_begin, almost_ready);
    }
    return true;
}

// ---- graph compute ----

uint64_t ovra_vk_flops_per_submit(const vk_device_struct& d, uint64_t last_total_flops) {
    uint64_t cap = 200000000000ull;
    // For this vendor id, devices with few shader cores get a smaller budget per submission. In
    // the wave64 case 16 cores give 8 billion operations instead of the default 200 billion; with
    // the other architectures 10 cores give 20 billion. An unknown core count, stored as 0, leaves
    // the default.
    if (d.vendor_id == 0x1002 && d.shader_core_count != 0) {
        const uint64_t c = d.shader_core_count;
        if (d.architecture == AMD_WAVE64) {
            if (c < 32) cap = c * 500000000ull;
        } else if (c < 24) {
            cap = c * 2000000000ull;
        }
    }
    // Zero means no budget: the graph loop then submits by node count, by the almost-ready rule
    // and at the end only. Graphs below a billion operations are too small to be worth splitting
    // by work.
    if (last_total_flops < 1000000000ull) return 0;
    // Aims at about 40 submissions per graph, within limits. A total of 2 trillion gives 50
    // billion per batch; 2 billion would give 50 million and is raised to 100 million; 10 trillion
    // would give 250 billion and is cut to the cap of 200 billion.
    return std::min(std::max(last_total_flops / 40, std::min<uint64_t>(100000000ull, cap)), cap);
}

// Walks the graph in order, picks a fusion for each head node, encodes it and cuts the work into
// batches by estimated operations and node count. State that belongs to one graph is reset first.
// The total counted here sets the batch size of the next graph, so a graph is split according to
// the one before it.
void ovra_vk_graph_compute(ovra_backend_vk_context* ctx, ovra_cgraph* cgraph) {
    vk_device_struct& d = *ctx->device;
    vk_debug_label_scope queue_label;
    if (vk_instance.debug_utils_support) {
        d.submit_counter = 0;
        ovra_vk_begin_queue_label(queue_label, d.compute_queue.get(), "ovra_backend_vk_graph_compute");
    }
    d.last_submitted_graph = nullptr;
    d.last_submitted_first = d.last_submitted_last = -1;
    // The partial-sum offset and flags describe positions within one graph's run, so a value left
    // from the previous graph must not leak into this one.
    ctx->prealloc_size_add_rms_partials_offset = 0;
    ctx->do_add_rms_partials = ctx->do_add_rms_partials_offset_calculation = false;
    ctx->batches.clear();
    ovra_vk_conversion_cache_clear(ctx);

    const int n_nodes = cgraph->n_nodes;
    int last_node = n_nodes - 1;
    // Trailing nodes that the encoder would skip cannot be the ones that trigger the final
    // submission. The search stops at the last node that passes the encoder's emptiness and flag
    // tests, or at node 0.
    while (last_node > 0 && (node_is_empty(cgraph->nodes[last_node]) ||
                             !(cgraph->nodes[last_node]->flags & OVRA_TENSOR_FLAG_COMPUTE))) {
        last_node--;
    }
    // Clearing before resizing gives every slot an empty context. One slot per node is enough,
    // because a batch is stored under the index of its first node.
    ctx->tensor_ctxs.clear();
    ctx->tensor_ctxs.resize(n_nodes);
    ovra_vk_submit_transfer_ctx(ctx);
    // Copies queued into the open context before the graph (the scheduler's
    // split inputs) come before the nodes that read them.
    if (!ctx->compute_ctx.expired()) ovra_vk_sync_buffers(ctx, *ctx->compute_ctx.lock());
    // What was noted about the contents of this scratch buffer belongs to the previous graph.
    // Keeping it could make a node with the same pipeline and tensor rely on data that is no
    // longer current.
    ctx->prealloc_y_last_pipeline_used = nullptr;
    ctx->prealloc_y_last_tensor_used = nullptr;
    ctx->prealloc_y_last_flag = false;
    // The partial sums of additions before a norm need their buffer before the walk.
    for (int i = 0; i < n_nodes; i++) {
        if (cgraph->nodes[i]->op == OVRA_OP_RMS_NORM) {
            ovra_vk_preallocate_buffers(ctx, nullptr);
            break;
        }
    }
    ovra_vk_perf_begin_graph(ctx, cgraph);

    vk_batch_counters batch;
    batch.flops_per_batch = ovra_vk_flops_per_submit(d, ctx->last_total_flops);
    bool first_node_in_batch = true;
    uint64_t total_flops = 0;
    const uint32_t max_nodes = std::max<uint32_t>(1, d.max_nodes_per_submit);
    for (int i = 0; i < n_nodes; i++) {
        // Nodes skipped at the start of a batch move its first index along with them, so a batch
        // is filed under the first node that was really encoded.
        if (first_node_in_batch) batch.first_node_of_batch = i;
        // The estimator may be absent from a build, which is why its address is tested. All counts
        // are then zero, the next graph gets no budget, and batches are cut by the other rules.
        const uint64_t f = ovra_vk_node_flops ? (uint64_t)ovra_vk_node_flops(cgraph->nodes[i]) : 0;
        total_flops += f;
        // Submits what has been gathered before a node that would reach the budget. With a budget
        // of 100 and 70 gathered, a node of 50 starts a new batch. Requiring a node since the last
        // submission avoids an empty one, so a single node above the budget goes out in a batch of
        // its own.
        if (batch.flops_per_batch != 0 && batch.nodes_since_submit != 0 &&
            batch.flops_since_submit + f >= batch.flops_per_batch) {
            const int begin = batch.first_node_of_batch;
            vk_context c = ctx->compute_ctx.lock();
            // There may be no open context at this point, so the reference is tested before it is
            // closed. The flush itself runs either way.
            if (c) {
                ovra_vk_ctx_end(*c);
                c->exit_tensor_idx = -1;
                ctx->compute_ctx.reset();
            }
            ovra_vk_flush_node_ctx(ctx, begin, false);
            ctx->batches.push_back({begin, i - 1});
            ovra_vk_wait_serialized_submission(ctx, cgraph, begin, i - 1, batch);
            first_node_in_batch = true;
            batch.first_node_of_batch = i;
        }
        // Only the head of a fused run is counted, since the index then jumps over the other
        // nodes. The total for the next graph is made up in the same way.
        batch.flops_since_submit += f;
        // A detected run is applied only when its encoder is in the build and
        // no intermediate overwrites what a later node of the run reads; else
        // the longest shorter run that meets both.
        const vk_misalign_fn mis = [&](const ovra_tensor* t) { return t->buffer ? get_misalign_bytes(ctx, t) : 0u; };
        const vk_fusion run = ovra_vk_choose_fusion(d, cgraph, i, mis);
        ctx->num_additional_fused_ops = run.n;
        // Bit k stands for the k-th node of the run, whose result must really be written. The last
        // node's result is needed in any case, so its bit is added: a run with two extra nodes
        // sets bit 2, and a node on its own sets bit 0.
        ctx->fused_ops_write_mask = run.write_mask | (1u << run.n);
        ctx->fused_rms_norm_mode = run.rms_norm_mode;
        ctx->fused_topk_moe_mode = run.topk_moe_mode;
        ctx->fused_topk_moe_scale = run.topk_moe_scale;
        ctx->fused_topk_qsa = run.topk_qsa;
        ctx->fused_hc_post_gate = run.hc_post_gate;
        ctx->fusion_name = run.name;
        // True for roughly the last fifth of the graph: with 100 nodes it starts at index 81. An
        // early submission there lets a waiting thread be told that the end is near.
        const bool almost_ready = (n_nodes - i) < n_nodes / 5;
        // The last real node can sit inside a fused run, so the end of the run is compared, not
        // its head. Empty nodes after it also satisfy the test, but the encoder returns false for
        // them and nothing further is submitted.
        const bool is_last = i + run.n >= last_node;
        // Any one of these closes the batch with this node: enough nodes already encoded, the work
        // budget reached with this node included, the end of the graph, or the first time the walk
        // enters the final stretch with no such fence pending.
        const bool submit = (uint32_t)batch.nodes_since_submit >= max_nodes ||
                            (batch.flops_per_batch != 0 && batch.flops_since_submit >= batch.flops_per_batch) ||
                            is_last || (almost_ready && !ctx->almost_ready_fence_pending);
        const int begin = batch.first_node_of_batch;
        const bool enqueued = ovra_vk_encode_node(ctx, cgraph, i, begin, is_last, almost_ready, submit);
        // A skipped node adds nothing to the node count and submits nothing, even if submit was
        // true. The conditions are worked out again for the next node, so the submission is put
        // off, not lost.
        if (enqueued) {
            ovra_vk_perf_after_node(ctx, cgraph, i, run.name, run.n);
            if (run.name) ovra_vk_fusion_stats_record(d, ovra_vk_fusion_stats_key(cgraph, i, run));
            batch.nodes_since_submit++;
            first_node_in_batch = false;
            if (submit) {
                ctx->batches.push_back({begin, i + run.n});
                ovra_vk_wait_serialized_submission(ctx, cgraph, begin, i + run.n, batch);
                first_node_in_batch = true;
            }
        }
        // Jumps over the nodes the run has absorbed: a head at 10 with two extra nodes continues
        // at 13. The fusion fields are then cleared so that code running between nodes does not
        // take the next one for part of a run.
        i += run.n;
        ctx->num_additional_fused_ops = 0;
        ctx->fused_ops_write_mask = 0;
    }
    ctx->last_total_flops = total_flops;
    ovra_vk_perf_end_graph(ctx, cgraph);
    // On a device without asynchronous support the call returns only after the work has finished,
    // so callers may read the results straight away.
    if (!d.support_async) ovra_vk_synchronize(ctx);
}

// ---- the scheduler's questions ----

static bool float_type(ovra_type t) { return t == OVRA_TYPE_F32 || t == OVRA_TYPE_F16; }

// An operand past the largest buffer never runs here. Past the storage-buffer
// range it needs the 64-bit-indexing pipelines, except the result of an
// im2col, which is written through its device address. Within the range a
// binding must also hold the view's misalignment.
static bool operand_fits(const vk_device_struct& d, const ovra_tensor* op, const ovra_tensor* t) {
    // Unused source slots are null and fit by definition, which lets the caller loop over all of
    // them.
    if (t == nullptr) return true;
    // A limit of 0 means that it is not known, and the test is then skipped.
    if (d.max_buffer_size != 0 && ovra_nbytes(t) > d.max_buffer_size) return false;
    if (d.shader_64b_indexing || (t == op && ovra_vk_writes_through_address(d, op))) return true;
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    // A view is bound from the boundary below its start, so the range grows by the difference.
    // With an alignment of 256, a view at offset 4160 begins 64 bytes past the boundary, and those
    // 64 bytes count against the limit.
    const uint64_t misalign = t->view_src ? t->view_offs % align : 0;
    return ovra_nbytes(t) + misalign <= d.properties.limits.maxStorageBufferRange;
}

bool ovra_vk_writes_through_address(const vk_device_struct& d, const ovra_tensor* op) {
    // Writing through an address needs both 64-bit integers in shaders and buffer addresses. The
    // encoder asks this when it binds the result and operand_fits when it judges its size; if they
    // differed, a result too large to bind could be accepted and then bound.
    return (op->op == OVRA_OP_IM2COL || op->op == OVRA_OP_IM2COL_3D) && d.shader_int64 && d.buffer_device_address;
}

bool ovra_vk_dim01_contiguous(const ovra_tensor* t) {
    // Elements must be packed within rows, rows within planes, and dimension 3 must follow
    // directly on dimension 2. A gap between planes is allowed: an f32 tensor of 64 by 8 needs a
    // row stride of 256 but may have a plane stride above 2048.
    return t->nb[0] == ovra_type_size(t->type) &&
           t->nb[1] == (size_t)t->ne[0] * t->nb[0] / (size_t)ovra_blck_size(t->type) &&
           (t->ne[3] == 1 || t->nb[3] == t->nb[2] * (size_t)t->ne[2]);
}

bool ovra_vk_types_match(const ovra_tensor* a, const ovra_tensor* b, const ovra_tensor* c) {
    if (a->type != b->type || a->type != c->type) return false;
    // Block types are moved as raw units, which works only over rows without gaps. Other types
    // need an element size for which a word-wise copy exists.
    if (ovra_is_quantized(a->type)) {
        return ovra_is_contiguous_rows(a) && ovra_is_contiguous_rows(b) && ovra_is_contiguous_rows(c);
    }
    const size_t ts = ovra_type_size(a->type);
    return ts == 1 || ts == 2 || ts == 4 || ts == 8;
}

// Records without offset words need operands that start on a binding boundary.
static bool aligned_view(const vk_device_struct& d, const ovra_tensor* t) {
    // A tensor that is not a view is taken to start on a boundary. For views the offset into the
    // underlying tensor decides, and the encoder asserts the same condition on the real address.
    if (t == nullptr || t->view_src == nullptr) return true;
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    return t->view_offs % align == 0;
}

// Source and result of one type, f32, f16 or bf16, and of one shape.
static bool float_family(const ovra_tensor* a, const ovra_tensor* op) {
    return a->type == op->type && (float_type(a->type) || a->type == OVRA_TYPE_BF16) && ovra_are_same_shape(a, op);
}

static bool copy_supported(const ovra_tensor* a, const ovra_tensor* op) {
    // Only the number of elements has to match, not the shape, so a copy may reshape its data.
    if (ovra_nelements(a) != ovra_nelements(op)) return false;
    const ovra_type from = a->type, to = op->type;
    if (from == to) {
        // Block types move as raw 16- or 32-bit words, over packed data only.
        if (ovra_is_quantized(to)) return ovra_type_size(to) % 2 == 0 && ovra_is_contiguous(a) && ovra_is_contiguous(op);
        // Raw copies of plain types exist for 2-byte and 4-byte elements only, so an equal-type
        // copy of 8-byte or 1-byte elements is refused here.
        return ovra_type_size(to) == 2 || ovra_type_size(to) == 4;
    }
    // This list has to mirror the pairs in ovra_vk_select_copy_pipeline. A pair named only here
    // would be accepted and then end the process when no pipeline is found.
    const ovra_type pairs[][2] = {
        {OVRA_TYPE_F32, OVRA_TYPE_F16},  {OVRA_TYPE_F32, OVRA_TYPE_BF16}, {OVRA_TYPE_F32, OVRA_TYPE_I32},
        {OVRA_TYPE_F16, OVRA_TYPE_F32},  {OVRA_TYPE_BF16, OVRA_TYPE_F32}, {OVRA_TYPE_BF16, OVRA_TYPE_F16},
        {OVRA_TYPE_I32, OVRA_TYPE_F32},
    };
    for (const auto& p : pairs) {
        if (p[0] == from && p[1] == to) return true;
    }
    return false;
}

static bool all_f32(const ovra_tensor* a, const ovra_tensor* b, const ovra_tensor* op) {
    return a->type == OVRA_TYPE_F32 && (b == nullptr || b->type == OVRA_TYPE_F32) && op->type == OVRA_TYPE_F32;
}

// Answers whether this device can run a node. ovra_vk_encode_node asks again and throws on a
// refusal, so a yes is a promise that a filled pipeline slot and a fitting record exist. The
// general tests on size come first, then the rules of each operator, which mirror what its encoder
// asserts.
bool ovra_vk_device_supports_op(const vk_device_struct& d, const ovra_tensor* op) {
    if (ovra_op_is_empty(op->op)) return true;
    // A node without elements writes nothing: the encoder skips it, wherever its buffer lives.
    if (ovra_is_empty(op)) return true;
    // Matrix products check their operands themselves (weights over the range run in row blocks).
    if (op->op == OVRA_OP_MUL_MAT) return ovra_vk_supports_mul_mat(d, op);
    // All source slots are tested, used or not. One operand that cannot be bound is enough to
    // refuse the node, whatever its operator.
    for (int s = 0; s < OVRA_MAX_SRC; s++) {
        // Expert weights past the range are read by the 64-bit-indexing variants.
        if (s == 0 && op->op == OVRA_OP_MUL_MAT_ID && ovra_vk_weight_past_range_ok(d, op->src[0])) continue;
        if (!operand_fits(d, op, op->src[s])) return false;
    }
    if (!operand_fits(d, op, op)) return false;
    // The element-wise shaders split their flat result index by fast division,
    // exact below 2^31 only; an im2col indexes its result by rows and columns.
    if (ovra_nelements(op) >= (int64_t(1) << 31) && op->op != OVRA_OP_IM2COL && op->op != OVRA_OP_IM2COL_3D) {
        return false;
    }
    // Either source may be null for operators that have none, so the pointers are used only inside
    // the cases whose operators define them.
    const ovra_tensor* a = op->src[0];
    const ovra_tensor* b = op->src[1];
    const uint32_t* max_wg = d.properties.limits.maxComputeWorkGroupCount;
    switch (op->op) {
        case OVRA_OP_ADD:
        case OVRA_OP_SUB:
        case OVRA_OP_MUL:
        case OVRA_OP_DIV: {
            // Follows the index rules of ovra_vk_op_get_pipeline: a bf16 first operand needs a
            // bf16 result and a bf16 or f32 second operand, and otherwise all three may be any mix
            // of f32 and f16.
            const bool types = a->type == OVRA_TYPE_BF16
                                   ? op->type == OVRA_TYPE_BF16 && (b->type == OVRA_TYPE_BF16 || b->type == OVRA_TYPE_F32)
                                   : float_type(a->type) && float_type(b->type) && float_type(op->type);
            // Only the second operand may be broadcast. The result takes its shape from the first,
            // which also supplies the element count of the record.
            return types && ovra_can_repeat(b, a) && ovra_are_same_shape(a, op);
        }
        case OVRA_OP_REPEAT: {
            const size_t sa = ovra_type_size(a->type), so = ovra_type_size(op->type);
            return sa == so && (sa == 2 || sa == 4) && !ovra_is_quantized(a->type) && ovra_can_repeat(a, op);
        }
        case OVRA_OP_REPEAT_BACK:
            // The roles are turned round compared with REPEAT: here the source is the larger
            // tensor and its repeats are summed into the result.
            return all_f32(a, nullptr, op) && ovra_can_repeat(op, a);
        case OVRA_OP_TRI:
            return float_family(a, op);
        case OVRA_OP_DIAG:
            // The source must be a plain row of n values per batch and the result a square of n by
            // n: 16 by 1 by 3 by 2 becomes 16 by 16 by 3 by 2.
            return a->type == op->type && (float_type(a->type) || a->type == OVRA_TYPE_BF16) && a->ne[1] == 1 &&
                   op->ne[0] == a->ne[0] && op->ne[1] == a->ne[0] && op->ne[2] == a->ne[2] && op->ne[3] == a->ne[3];
        case OVRA_OP_PAD:
        case OVRA_OP_PAD_REFLECT_1D:
            return all_f32(a, nullptr, op);
        case OVRA_OP_ROLL: {
            // The encoder packs each shift into 16 bits.
            for (int i = 0; i < 4; i++) {
                if (op->op_params[i] < -32768 || op->op_params[i] > 32767) return false;
            }
            return all_f32(a, nullptr, op) && ovra_are_same_shape(a, op);
        }
        case OVRA_OP_ADD_ID: {
            // A record without offset words, over packed rows.
            const ovra_tensor* ids = op->src[2];
            // The record has no offsets and no inner strides, so the operands must be aligned and
            // packed. The third dimension is held to the y limit because the encoder passes it on
            // without clamping.
            return all_f32(a, b, op) && ids->type == OVRA_TYPE_I32 && a->nb[0] == 4 && b->nb[0] == 4 &&
                   ids->nb[0] == 4 && ovra_is_contiguous(op) && (uint32_t)a->ne[2] <= max_wg[1] &&
                   aligned_view(d, a) && aligned_view(d, b) && aligned_view(d, ids) && aligned_view(d, op);
        }
        case OVRA_OP_ACC:
        case OVRA_OP_SET: {
            const bool types = op->op == OVRA_OP_ACC ? all_f32(a, b, op)
                                                     : a->type == b->type && a->type == op->type &&
                                                           (a->type == OVRA_TYPE_F32 || a->type == OVRA_TYPE_I32);
            // The encoder replaces the strides of the first source and the result with those of
            // the written view, so neither may have gaps. The whole count is dispatched along x in
            // groups of 512; a limit of 65535 groups allows 33553920 elements.
            return types && ovra_is_contiguous(a) && ovra_is_contiguous(op) &&
                   (ovra_nelements(a) + 511) / 512 <= max_wg[0];
        }
        case OVRA_OP_CPY:
        case OVRA_OP_DUP:
        case OVRA_OP_CONT:
            return copy_supported(a, op) || ovra_vk_quant_copy_supported(d, a, op);
        case OVRA_OP_SCALE:
        case OVRA_OP_SQR:
        case OVRA_OP_SQRT:
        case OVRA_OP_LOG:
        case OVRA_OP_SIN:
        case OVRA_OP_COS:
        case OVRA_OP_CLAMP:
        case OVRA_OP_LEAKY_RELU:
            return float_family(a, op);
        case OVRA_OP_UNARY: {
            const int u = (int)ovra_get_unary_op(op);
            return u >= 0 && u < OVRA_UNARY_OP_COUNT && float_family(a, op);
        }
        case OVRA_OP_GLU: {
            const int g = (int)ovra_get_glu_op(op);
            if (g < 0 || g >= OVRA_GLU_OP_COUNT || a->type != op->type) return false;
            if (!float_type(a->type) && a->type != OVRA_TYPE_BF16) return false;
            // With one source the result has half its width and as many rows. With two, all three
            // tensors share one shape and the sources share one type.
            if (b == nullptr) return a->ne[0] / 2 == op->ne[0] && ovra_nrows(a) == ovra_nrows(op);
            return b->type == a->type && ovra_are_same_shape(a, b) && ovra_are_same_shape(a, op);
        }
        case OVRA_OP_GET_ROWS:
            // The row is counted in groups of 512 for all sources. Block types cover 1024 per
            // group, so for them the test is stricter than the dispatch needs.
            if (b->type != OVRA_TYPE_I32 || (a->ne[0] + 511) / 512 > max_wg[0]) return false;
            // Block tables are read from the start of their binding.
            if (ovra_is_quantized(a->type) && !aligned_view(d, a)) return false;
            if (a->type == OVRA_TYPE_I32) return op->type == OVRA_TYPE_I32;
            // The slot itself is the answer: it is filled for the types registered with a gather
            // and empty for the others, so a new source type needs no change here.
            if (op->type == OVRA_TYPE_F16) return (bool)d.pipeline_get_rows[a->type];
            return op->type == OVRA_TYPE_F32 && (bool)d.pipeline_get_rows_f32[a->type];
        case OVRA_OP_GET_ROWS_BACK:
            // The dispatch for this operator has a z count of 1, so results with more than two
            // dimensions are refused.
            return all_f32(a, nullptr, op) && b->type == OVRA_TYPE_I32 && ovra_is_contiguous(b) &&
                   op->ne[2] == 1 && op->ne[3] == 1;
        case OVRA_OP_SET_ROWS:
            if (a->type != OVRA_TYPE_F32 && a->type != OVRA_TYPE_F16) return false;
            if (b->type != OVRA_TYPE_I32 && b->type != OVRA_TYPE_I64) return false;
            return (bool)d.pipeline_set_rows[b->type == OVRA_TYPE_I64][a->type == OVRA_TYPE_F16][op->type] &&
                   ovra_vk_set_rows_block_supported(d, op);
        case OVRA_OP_NORM:
        case OVRA_OP_L2_NORM:
            return all_f32(a, nullptr, op) && ovra_are_same_shape(a, op);
        case OVRA_OP_RMS_NORM:
            return a->type == op->type && (a->type == OVRA_TYPE_F32 || a->type == OVRA_TYPE_BF16) &&
                   ovra_are_same_shape(a, op);
        case OVRA_OP_GROUP_NORM: {
            // Groups of whole channels over contiguous data, in records without offsets.
            const int32_t groups = op->op_params[0];
            // The channels must divide evenly because the record has one size for all groups. A
            // group count of zero or less is caught before the remainder is taken, since dividing
            // by zero would end the process.
            return all_f32(a, nullptr, op) && groups > 0 && a->ne[2] % groups == 0 && ovra_is_contiguous(a) &&
                   ovra_is_contiguous(op) && aligned_view(d, a) && aligned_view(d, op);
        }
        case OVRA_OP_SILU_BACK:
            // This shader receives a bare element count with no strides or offsets, so everything
            // must be packed and aligned. Its count is not split over the axes, hence the limit on
            // groups along x.
            return all_f32(a, b, op) && ovra_are_same_shape(a, b) && ovra_are_same_shape(a, op) &&
                   ovra_is_contiguous(a) && ovra_is_contiguous(b) && ovra_is_contiguous(op) && aligned_view(d, a) &&
                   aligned_view(d, b) && aligned_view(d, op) && (ovra_nelements(a) + 511) / 512 <= max_wg[0];
        case OVRA_OP_RMS_NORM_BACK:
            // Similar demands to SILU_BACK, but without a limit on groups, because the encoder
            // spreads the rows of this operator over three axes.
            return all_f32(a, b, op) && ovra_are_same_shape(a, b) && ovra_is_contiguous(a) && ovra_is_contiguous(b) &&
                   ovra_is_contiguous(op) && aligned_view(d, a) && aligned_view(d, b) && aligned_view(d, op);
        case OVRA_OP_MUL_MAT:
            return ovra_vk_supports_mul_mat(d, op);
        case OVRA_OP_MUL_MAT_ID:
            return ovra_vk_supports_mul_mat_id(d, op);
        case OVRA_OP_FLASH_ATTN_EXT:
            return ovra_vk_fa_supports(d, op);
        case OVRA_OP_SOFT_MAX:
        case OVRA_OP_SOFT_MAX_BACK:
        case OVRA_OP_ROPE:
        case OVRA_OP_ROPE_BACK:
            return ovra_vk_rows_supports_op(d, op);
        case OVRA_OP_CONV_2D:
        case OVRA_OP_CONV_TRANSPOSE_2D:
            return ovra_vk_conv_supports_op(d, op);
        case OVRA_OP_GATED_DELTA_NET:
            return ovra_vk_recurrent_supports_op(d, op);
        case OVRA_OP_SSM_CONV:
            return ovra_vk_ssm_conv_supports_op(d, op);
        case OVRA_OP_SOLVE_TRI:
            return ovra_vk_solve_tri_supports_op(d, op);
        case OVRA_OP_SSM_SCAN:
        case OVRA_OP_RWKV_WKV6:
        case OVRA_OP_RWKV_WKV7:
            return ovra_vk_train_supports_op(d, op);
        case OVRA_OP_OPT_STEP_ADAMW:
        case OVRA_OP_OPT_STEP_SGD:
            return ovra_vk_train_supports_op(d, op);
        case OVRA_OP_TIMESTEP_EMBEDDING:
        case OVRA_OP_CONV_TRANSPOSE_1D:
        case OVRA_OP_POOL_1D:
        case OVRA_OP_POOL_2D:
            return ovra_vk_spatial_supports_op(d, op);
        case OVRA_OP_OUT_PROD:
            return ovra_vk_out_prod_supports_op(op);
        case OVRA_OP_COL2IM_1D:
            return ovra_vk_col2im_supports_op(d, op);
        case OVRA_OP_CONV_2D_DW:
            return ovra_vk_conv_dw_supports_op(d, op);
        case OVRA_OP_ARGSORT:
            return ovra_vk_sort_supports_op(d, op);
        case OVRA_OP_TOP_K:
            return ovra_vk_topk_supports_op(d, op);
        case OVRA_OP_SUM:
        case OVRA_OP_SUM_ROWS:
        case OVRA_OP_MEAN:
        case OVRA_OP_CUMSUM:
        case OVRA_OP_ARGMAX:
        case OVRA_OP_CROSS_ENTROPY_LOSS:
        case OVRA_OP_CROSS_ENTROPY_LOSS_BACK:
        case OVRA_OP_COUNT_EQUAL:
            return ovra_vk_reduce_supports_op(d, op);
        case OVRA_OP_IM2COL:
            return ovra_vk_im2col_supports_op(d, op);
        case OVRA_OP_ARANGE:
        case OVRA_OP_FILL:
        case OVRA_OP_CONCAT:
            return ovra_vk_generate_supports_op(d, op);
        case OVRA_OP_SLEEP:
        case OVRA_OP_UPSCALE:
            return ovra_vk_fused_supports_op(d, op);
        case OVRA_OP_TOP_K_MASK:
            return ovra_vk_select_supports_op(d, op);
        case OVRA_OP_GATED_LINEAR_ATTN:
            return ovra_vk_gla_supports_op(d, op);
        case OVRA_OP_LIGHTNING_INDEXER:
            return ovra_vk_indexer_supports_op(d, op);
        case OVRA_OP_IM2COL_3D:
        case OVRA_OP_CONV_3D:
            return ovra_vk_conv3d_supports_op(d, op);
        case OVRA_OP_DSV4_HC_COMB:
        case OVRA_OP_DSV4_HC_PRE:
        case OVRA_OP_DSV4_HC_POST:
            return ovra_vk_hc_supports_op(d, op);
        default:
            return false;
    }
}

// Gives the size by which the scheduler can judge whether moving a node to the device pays off:
// the second dimension of the result for a matrix product, the third for the expert product and
// the rotary operators, and the row count otherwise. A 4096 by 512 product counts as 512. Row
// gathers report 0, which stays below any positive threshold.
int64_t ovra_vk_offload_batch_size(const ovra_tensor* op) {
    switch (op->op) {
        case OVRA_OP_MUL_MAT: return op->ne[1];
        case OVRA_OP_MUL_MAT_ID:
        case OVRA_OP_ROPE:
        case OVRA_OP_ROPE_BACK: return op->ne[2];
        case OVRA_OP_GET_ROWS: return 0;
        default: return ovra_nrows(op);
    }
}
