// CPU type traits: per element type the row converter from floats, the dot
// kernel against the partner type, the partner type and rows per kernel call.
// The rows of the quantised types name their partner type here; their
// converters and dot kernels belong to the quantised row kernels.
#include "ovra-cpu-impl.h"

#define TRAITS_NONE {nullptr, nullptr, OVRA_TYPE_F32, 0}
#define TRAITS_QUANT(vdt) {nullptr, nullptr, vdt, 1}

// ORDER: indexed by ovra_type.
static const ovra_type_traits_cpu type_traits_cpu[OVRA_TYPE_COUNT] = {
    /* F32      */ {ovra_cpu_fp32_to_fp32, ovra_vec_dot_f32, OVRA_TYPE_F32, 1},
    /* F16      */ {ovra_cpu_fp32_to_fp16, ovra_vec_dot_f16_f32, OVRA_TYPE_F32, 1},
    /* Q4_0     */ TRAITS_QUANT(OVRA_TYPE_Q8_0),
    /* Q4_1     */ TRAITS_QUANT(OVRA_TYPE_Q8_1),
    /* 4        */ TRAITS_NONE,
    /* 5        */ TRAITS_NONE,
    /* Q5_0     */ TRAITS_QUANT(OVRA_TYPE_Q8_0),
    /* Q5_1     */ TRAITS_QUANT(OVRA_TYPE_Q8_1),
    /* Q8_0     */ TRAITS_QUANT(OVRA_TYPE_Q8_0),
    /* Q8_1     */ TRAITS_QUANT(OVRA_TYPE_Q8_1),
    /* Q2_K     */ TRAITS_QUANT(OVRA_TYPE_Q8_K),
    /* Q3_K     */ TRAITS_QUANT(OVRA_TYPE_Q8_K),
    /* Q4_K     */ TRAITS_QUANT(OVRA_TYPE_Q8_K),
    /* Q5_K     */ TRAITS_QUANT(OVRA_TYPE_Q8_K),
    /* Q6_K     */ TRAITS_QUANT(OVRA_TYPE_Q8_K),
    /* Q8_K     */ {nullptr, nullptr, OVRA_TYPE_F32, 0},
    /* IQ2_XXS  */ TRAITS_QUANT(OVRA_TYPE_Q8_K),
    /* IQ2_XS   */ TRAITS_QUANT(OVRA_TYPE_Q8_K),
    /* IQ3_XXS  */ TRAITS_QUANT(OVRA_TYPE_Q8_K),
    /* IQ1_S    */ TRAITS_QUANT(OVRA_TYPE_Q8_K),
    /* IQ4_NL   */ TRAITS_QUANT(OVRA_TYPE_Q8_0),
    /* IQ3_S    */ TRAITS_QUANT(OVRA_TYPE_Q8_K),
    /* IQ2_S    */ TRAITS_QUANT(OVRA_TYPE_Q8_K),
    /* IQ4_XS   */ TRAITS_QUANT(OVRA_TYPE_Q8_K),
    /* I8       */ TRAITS_NONE,
    /* I16      */ TRAITS_NONE,
    /* I32      */ {ovra_cpu_fp32_to_i32, nullptr, OVRA_TYPE_F32, 0},
    /* I64      */ TRAITS_NONE,
    /* F64      */ TRAITS_NONE,
    /* IQ1_M    */ TRAITS_QUANT(OVRA_TYPE_Q8_K),
    /* BF16     */ {ovra_cpu_fp32_to_bf16, ovra_vec_dot_bf16, OVRA_TYPE_BF16, 1},
    /* 31       */ TRAITS_NONE,
    /* 32       */ TRAITS_NONE,
    /* 33       */ TRAITS_NONE,
    /* TQ1_0    */ TRAITS_QUANT(OVRA_TYPE_Q8_K),
    /* TQ2_0    */ TRAITS_QUANT(OVRA_TYPE_Q8_K),
    /* 36       */ TRAITS_NONE,
    /* 37       */ TRAITS_NONE,
    /* 38       */ TRAITS_NONE,
    /* MXFP4    */ TRAITS_QUANT(OVRA_TYPE_Q8_0),
    /* NVFP4    */ TRAITS_QUANT(OVRA_TYPE_Q8_0),
    /* Q1_0     */ TRAITS_QUANT(OVRA_TYPE_Q8_0),
    /* Q2_0     */ TRAITS_QUANT(OVRA_TYPE_Q8_0),
    /* F8_E4M3  */ TRAITS_QUANT(OVRA_TYPE_F32),
};

const ovra_type_traits_cpu* ovra_get_type_traits_cpu(ovra_type type) { return &type_traits_cpu[type]; }
