// CPU type traits: per element type the row converter from floats, the dot
// kernel against the partner type, the partner type and rows per kernel call.
// The converters and dot kernels of the quantised types are the quantised
// row kernels (ovra-cpu-quants).
#include "ovra-cpu-impl.h"
#include "ovra-cpu-quants.h"

#define TRAITS_NONE {nullptr, nullptr, OVRA_TYPE_F32, 0}
#define TRAITS_QUANT(name, vdt, partner) {quantize_row_##name, ovra_vec_dot_##name##_##partner, vdt, 1}
#define TRAITS_GRID(name) {nullptr, ovra_vec_dot_##name##_q8_K, OVRA_TYPE_Q8_K, 1}

// ORDER: indexed by ovra_type.
static const ovra_type_traits_cpu type_traits_cpu[OVRA_TYPE_COUNT] = {
    /* F32      */ {ovra_cpu_fp32_to_fp32, ovra_vec_dot_f32, OVRA_TYPE_F32, 1},
    /* F16      */ {ovra_cpu_fp32_to_fp16, ovra_vec_dot_f16_f32, OVRA_TYPE_F32, 1},
    /* Q4_0     */ TRAITS_QUANT(q4_0, OVRA_TYPE_Q8_0, q8_0),
    /* Q4_1     */ TRAITS_QUANT(q4_1, OVRA_TYPE_Q8_1, q8_1),
    /* 4        */ TRAITS_NONE,
    /* 5        */ TRAITS_NONE,
    /* Q5_0     */ TRAITS_QUANT(q5_0, OVRA_TYPE_Q8_0, q8_0),
    /* Q5_1     */ TRAITS_QUANT(q5_1, OVRA_TYPE_Q8_1, q8_1),
    /* Q8_0     */ TRAITS_QUANT(q8_0, OVRA_TYPE_Q8_0, q8_0),
    /* Q8_1     */ {quantize_row_q8_1, nullptr, OVRA_TYPE_Q8_1, 1},
    /* Q2_K     */ TRAITS_QUANT(q2_K, OVRA_TYPE_Q8_K, q8_K),
    /* Q3_K     */ TRAITS_QUANT(q3_K, OVRA_TYPE_Q8_K, q8_K),
    /* Q4_K     */ TRAITS_QUANT(q4_K, OVRA_TYPE_Q8_K, q8_K),
    /* Q5_K     */ TRAITS_QUANT(q5_K, OVRA_TYPE_Q8_K, q8_K),
    /* Q6_K     */ TRAITS_QUANT(q6_K, OVRA_TYPE_Q8_K, q8_K),
    /* Q8_K     */ {quantize_row_q8_K, nullptr, OVRA_TYPE_F32, 0},
    /* IQ2_XXS  */ TRAITS_GRID(iq2_xxs),
    /* IQ2_XS   */ TRAITS_GRID(iq2_xs),
    /* IQ3_XXS  */ TRAITS_GRID(iq3_xxs),
    /* IQ1_S    */ TRAITS_GRID(iq1_s),
    /* IQ4_NL   */ TRAITS_QUANT(iq4_nl, OVRA_TYPE_Q8_0, q8_0),
    /* IQ3_S    */ TRAITS_GRID(iq3_s),
    /* IQ2_S    */ TRAITS_GRID(iq2_s),
    /* IQ4_XS   */ TRAITS_QUANT(iq4_xs, OVRA_TYPE_Q8_K, q8_K),
    /* I8       */ TRAITS_NONE,
    /* I16      */ TRAITS_NONE,
    /* I32      */ {ovra_cpu_fp32_to_i32, nullptr, OVRA_TYPE_F32, 0},
    /* I64      */ TRAITS_NONE,
    /* F64      */ TRAITS_NONE,
    /* IQ1_M    */ TRAITS_GRID(iq1_m),
    /* BF16     */ {ovra_cpu_fp32_to_bf16, ovra_vec_dot_bf16, OVRA_TYPE_BF16, 1},
    /* 31       */ TRAITS_NONE,
    /* 32       */ TRAITS_NONE,
    /* 33       */ TRAITS_NONE,
    /* TQ1_0    */ TRAITS_QUANT(tq1_0, OVRA_TYPE_Q8_K, q8_K),
    /* TQ2_0    */ TRAITS_QUANT(tq2_0, OVRA_TYPE_Q8_K, q8_K),
    /* 36       */ TRAITS_NONE,
    /* 37       */ TRAITS_NONE,
    /* 38       */ TRAITS_NONE,
    /* MXFP4    */ TRAITS_QUANT(mxfp4, OVRA_TYPE_Q8_0, q8_0),
    /* NVFP4    */ TRAITS_QUANT(nvfp4, OVRA_TYPE_Q8_0, q8_0),
    /* Q1_0     */ TRAITS_QUANT(q1_0, OVRA_TYPE_Q8_0, q8_0),
    /* Q2_0     */ TRAITS_QUANT(q2_0, OVRA_TYPE_Q8_0, q8_0),
    /* F8_E4M3  */ TRAITS_QUANT(f8_e4m3, OVRA_TYPE_F32, f32),
};

const ovra_type_traits_cpu* ovra_get_type_traits_cpu(ovra_type type) { return &type_traits_cpu[type]; }

ovra_vec_dot_rows_t ovra_cpu_vec_dot_rows(ovra_type type) {
    switch (type) {
        case OVRA_TYPE_F16: return ovra_vec_dot_rows_f16_f32;
        case OVRA_TYPE_Q4_0: return ovra_vec_dot_rows_q4_0_q8_0;
        case OVRA_TYPE_Q8_0: return ovra_vec_dot_rows_q8_0_q8_0;
        default: return nullptr;
    }
}

ovra_vec_dot_cols_t ovra_cpu_vec_dot_cols(ovra_type type) {
    switch (type) {
        case OVRA_TYPE_F16: return ovra_vec_dot_cols_f16_f32;
        case OVRA_TYPE_Q4_0: return ovra_vec_dot_cols_q4_0_q8_0;
        case OVRA_TYPE_Q8_0: return ovra_cpu_has_vnni() ? ovra_vec_dot_cols_q8_0_q8_0_vnni : ovra_vec_dot_cols_q8_0_q8_0;
        default: return nullptr;
    }
}
