// The element-type traits table and the operator name tables.
#include "ovra-impl.h"
#include "ovra-quants.h"

#include <math.h>

// Describes each element type and operator by constant tables indexed with the enum value, and
// converts 16-bit floats to and from 32-bit ones. The type table holds block geometry plus
// converter pointers with one void-pointer signature, so a caller converts a row without knowing
// its format; the f16 and bf16 entries lead to the row loops at the end of the file, which call
// the scalar routines. Entry order must match the enums. There is no mutable state, so no call has
// to come before another.
#define REMOVED(name) {name, 0, 0, false, nullptr, nullptr}

static void fp16_to_float(const void* src, float* dst, int64_t n) {
    ovra_fp16_to_fp32_row(static_cast<const uint16_t*>(src), dst, n);
}
static void fp16_from_float(const float* src, void* dst, int64_t n) {
    ovra_fp32_to_fp16_row(src, static_cast<uint16_t*>(dst), n);
}
static void bf16_to_float(const void* src, float* dst, int64_t n) {
    ovra_bf16_to_fp32_row(static_cast<const uint16_t*>(src), dst, n);
}
static void bf16_from_float(const float* src, void* dst, int64_t n) {
    ovra_fp32_to_bf16_row(src, static_cast<uint16_t*>(dst), n);
}

// Block formats: the row routines take their block record; these adapters give
// them the byte-pointer form of the table.
template <typename B, void (*F)(const B*, float*, int64_t)> static void to_float_q(const void* x, float* y, int64_t k) {
    F(static_cast<const B*>(x), y, k);
}
// The row routine is a template argument, so each instantiation is an ordinary function with the
// table's signature. Casting a routine's pointer to that signature and calling through it would be
// undefined behaviour.
template <typename B, void (*F)(const float*, B*, int64_t)> static void from_float_q(const float* x, void* y, int64_t k) {
    F(x, static_cast<B*>(y), k);
}
#define TO_F(t) to_float_q<block_##t, dequantize_row_##t>
#define FROM_F(t) from_float_q<block_##t, quantize_row_##t##_ref>
// Expands to two initialisers, in the table's order: to float, then from float. Types with only
// one direction use TO_F or FROM_F with an explicit nullptr.
#define QROW(t) TO_F(t), FROM_F(t)

// Columns are name, elements per block, bytes per block, quantized flag, to-float and from-float.
// A q4_0 row of 4096 elements is 4096 / 32 = 128 blocks of 18 bytes, 2304 in all. Converters may
// be null: f32 has none, q8_1 cannot be read back through the table, and iq2_xxs cannot be
// written. Removed types keep their slot so later values still index correctly; their block size
// is 0, so rule them out before dividing by it.
static const ovra_type_traits type_traits[OVRA_TYPE_COUNT] = {
    /* 0  */ {"f32", 1, 4, false, nullptr, nullptr},
    /* 1  */ {"f16", 1, 2, false, fp16_to_float, fp16_from_float},
    /* 2  */ {"q4_0", 32, 18, true, QROW(q4_0)},
    /* 3  */ {"q4_1", 32, 20, true, QROW(q4_1)},
    /* 4  */ REMOVED("REMOVED"),
    /* 5  */ REMOVED("REMOVED"),
    /* 6  */ {"q5_0", 32, 22, true, QROW(q5_0)},
    /* 7  */ {"q5_1", 32, 24, true, QROW(q5_1)},
    /* 8  */ {"q8_0", 32, 34, true, QROW(q8_0)},
    /* 9  */ {"q8_1", 32, 36, true, nullptr, FROM_F(q8_1)},
    /* 10 */ {"q2_K", 256, 84, true, QROW(q2_K)},
    /* 11 */ {"q3_K", 256, 110, true, QROW(q3_K)},
    /* 12 */ {"q4_K", 256, 144, true, QROW(q4_K)},
    /* 13 */ {"q5_K", 256, 176, true, QROW(q5_K)},
    /* 14 */ {"q6_K", 256, 210, true, QROW(q6_K)},
    /* 15 */ {"q8_K", 256, 292, true, nullptr, nullptr},
    /* 16 */ {"iq2_xxs", 256, 66, true, TO_F(iq2_xxs), nullptr},
    /* 17 */ {"iq2_xs", 256, 74, true, TO_F(iq2_xs), nullptr},
    /* 18 */ {"iq3_xxs", 256, 98, true, QROW(iq3_xxs)},
    /* 19 */ {"iq1_s", 256, 50, true, TO_F(iq1_s), nullptr},
    /* 20 */ {"iq4_nl", 32, 18, true, QROW(iq4_nl)},
    /* 21 */ {"iq3_s", 256, 110, true, QROW(iq3_s)},
    /* 22 */ {"iq2_s", 256, 82, true, QROW(iq2_s)},
    /* 23 */ {"iq4_xs", 256, 136, true, QROW(iq4_xs)},
    /* 24 */ {"i8", 1, 1, false, nullptr, nullptr},
    /* 25 */ {"i16", 1, 2, false, nullptr, nullptr},
    /* 26 */ {"i32", 1, 4, false, nullptr, nullptr},
    /* 27 */ {"i64", 1, 8, false, nullptr, nullptr},
    /* 28 */ {"f64", 1, 8, false, nullptr, nullptr},
    /* 29 */ {"iq1_m", 256, 56, true, TO_F(iq1_m), nullptr},
    /* 30 */ {"bf16", 1, 2, false, bf16_to_float, bf16_from_float},
    /* 31 */ REMOVED("TYPE_Q4_0_4_4 REMOVED, use Q4_0 with runtime repacking"),
    /* 32 */ REMOVED("TYPE_Q4_0_4_8 REMOVED, use Q4_0 with runtime repacking"),
    /* 33 */ REMOVED("TYPE_Q4_0_8_8 REMOVED, use Q4_0 with runtime repacking"),
    /* 34 */ {"tq1_0", 256, 54, true, QROW(tq1_0)},
    /* 35 */ {"tq2_0", 256, 66, true, QROW(tq2_0)},
    /* 36 */ REMOVED("TYPE_IQ4_NL_4_4 REMOVED, use IQ4_NL with runtime repacking"),
    /* 37 */ REMOVED("TYPE_IQ4_NL_4_8 REMOVED, use IQ4_NL with runtime repacking"),
    /* 38 */ REMOVED("TYPE_IQ4_NL_8_8 REMOVED, use IQ4_NL with runtime repacking"),
    /* 39 */ {"mxfp4", 32, 17, true, QROW(mxfp4)},
    /* 40 */ {"nvfp4", 64, 36, true, QROW(nvfp4)},
    /* 41 */ {"q1_0", 128, 18, true, QROW(q1_0)},
    /* 42 */ {"q2_0", 64, 18, true, QROW(q2_0)},
    /* 43 */ {"f8_e4m3", 1, 1, false, to_float_q<uint8_t, dequantize_row_f8_e4m3>, from_float_q<uint8_t, quantize_row_f8_e4m3_ref>},
};

#undef QROW
#undef FROM_F
#undef TO_F

static const char* const op_names[OVRA_OP_COUNT] = {
    "NONE", "DUP", "ADD", "ADD_ID", "ACC", "SUB", "MUL", "DIV", "SQR", "SQRT", "LOG", "SIN", "COS", "SUM",
    "SUM_ROWS", "CUMSUM", "MEAN", "ARGMAX", "COUNT_EQUAL", "REPEAT", "REPEAT_BACK", "CONCAT", "SILU_BACK",
    "NORM", "RMS_NORM", "RMS_NORM_BACK", "GROUP_NORM", "L2_NORM", "MUL_MAT", "MUL_MAT_ID", "OUT_PROD",
    "SCALE", "SET", "CPY", "CONT", "RESHAPE", "VIEW", "PERMUTE", "TRANSPOSE", "GET_ROWS", "GET_ROWS_BACK",
    "SET_ROWS", "DIAG", "SOFT_MAX", "SOFT_MAX_BACK", "ROPE", "ROPE_BACK", "CLAMP", "CONV_TRANSPOSE_1D",
    "IM2COL", "IM2COL_BACK", "IM2COL_3D", "COL2IM_1D", "CONV_2D", "CONV_3D", "CONV_2D_DW",
    "CONV_TRANSPOSE_2D", "POOL_1D", "POOL_2D", "POOL_2D_BACK", "UPSCALE", "PAD", "PAD_REFLECT_1D", "ROLL",
    "ARANGE", "TIMESTEP_EMBEDDING", "ARGSORT", "TOP_K", "LEAKY_RELU", "TRI", "FILL", "FLASH_ATTN_EXT",
    "FLASH_ATTN_BACK", "SSM_CONV", "SSM_SCAN", "WIN_PART", "WIN_UNPART", "GET_REL_POS", "ADD_REL_POS",
    "RWKV_WKV6", "GATED_LINEAR_ATTN", "RWKV_WKV7", "SOLVE_TRI", "GATED_DELTA_NET", "LIGHTNING_INDEXER",
    "DSV4_HC_COMB", "DSV4_HC_PRE", "DSV4_HC_POST", "TOP_K_MASK", "UNARY", "MAP_CUSTOM1", "MAP_CUSTOM2",
    "MAP_CUSTOM3", "CUSTOM", "CROSS_ENTROPY_LOSS", "CROSS_ENTROPY_LOSS_BACK", "OPT_STEP_ADAMW",
    "OPT_STEP_SGD", "GLU", "SLEEP", "SIGMOID_BACK",
};
// Pins the enum, not the list: a new operator stops the build here until the number is changed.
// Add its name at the matching position too, since a list that is too short still compiles and
// leaves null pointers at the end.
static_assert(OVRA_OP_COUNT == 101, "operator table size");

static const char* const unary_op_names[OVRA_UNARY_OP_COUNT] = {
    "ABS", "SGN", "NEG", "STEP", "TANH", "ELU", "RELU", "SIGMOID", "GELU", "GELU_QUICK", "SILU",
    "HARDSWISH", "HARDSIGMOID", "EXP", "EXPM1", "SOFTPLUS", "GELU_ERF", "XIELU", "FLOOR", "CEIL", "ROUND",
    "TRUNC",
};
static_assert(OVRA_UNARY_OP_COUNT == 22, "unary table size");

static const char* const glu_op_names[OVRA_GLU_OP_COUNT] = {
    "REGLU", "GEGLU", "SWIGLU", "SWIGLU_OAI", "GEGLU_ERF", "GEGLU_QUICK", "SWIGLU_CLAMP",
};
static_assert(OVRA_GLU_OP_COUNT == 7, "GLU table size");

const ovra_type_traits* ovra_get_type_traits(ovra_type type) { return &type_traits[type]; }
const char* ovra_type_name(ovra_type type) { return type_traits[type].type_name; }
// Like the other lookups here, this indexes without a range check, so the value must be below the
// enum's count.
int64_t ovra_blck_size(ovra_type type) { return type_traits[type].blck_size; }
size_t ovra_type_size(ovra_type type) { return type_traits[type].type_size; }
bool ovra_is_quantized(ovra_type type) { return type_traits[type].is_quantized; }
// For block formats this is the size of a whole block, not of one element: 18 for q4_0, which
// covers 32 elements.
size_t ovra_element_size(const ovra_tensor* tensor) { return ovra_type_size(tensor->type); }
const char* ovra_op_name(ovra_op op) { return op_names[op]; }
const char* ovra_unary_op_name(ovra_unary_op op) { return unary_op_names[op]; }
const char* ovra_glu_op_name(ovra_glu_op op) { return glu_op_names[op]; }

// Names the concrete function for the two umbrella operators, so a unary node reads "RELU" rather
// than "UNARY". The tag is tested first because the getters assert on it.
const char* ovra_op_desc(const ovra_tensor* t) {
    if (t->op == OVRA_OP_UNARY) return ovra_unary_op_name(ovra_get_unary_op(t));
    if (t->op == OVRA_OP_GLU) return ovra_glu_op_name(ovra_get_glu_op(t));
    return ovra_op_name(t->op);
}

ovra_unary_op ovra_get_unary_op(const ovra_tensor* tensor) {
    OVRA_ASSERT(tensor->op == OVRA_OP_UNARY);
    // Parameter slot 0 holds the sub-operator; GLU nodes keep theirs in the same slot, so the
    // number means nothing without the tag checked above.
    return (ovra_unary_op)ovra_get_op_params_i32(tensor, 0);
}

ovra_glu_op ovra_get_glu_op(const ovra_tensor* tensor) {
    OVRA_ASSERT(tensor->op == OVRA_OP_GLU);
    return (ovra_glu_op)ovra_get_op_params_i32(tensor, 0);
}

// ---- 16-bit floats ----


float ovra_fp16_to_fp32(uint16_t h) {
    const uint32_t w = (uint32_t)h << 16;
    const uint32_t sign = w & UINT32_C(0x80000000);
    // Doubling shifts the sign out, leaving the exponent in the top five bits and the mantissa
    // right below.
    const uint32_t two_w = w + w;

    // The exponent is raised by 224 and the product then takes 112 off, a net 112 = 127 - 15, the
    // difference in bias. The detour makes a half exponent of 31 into 255, so infinity and NaN
    // survive the multiply. For 0x3C00, 15 + 224 = 239 gives 2^112, scaled to 1.0.
    const uint32_t exp_offset = UINT32_C(0xE0) << 23;
    const float exp_scale = ovra_bits_to_f32(UINT32_C(0x7800000)); // 2^-112
    const float normalized = ovra_bits_to_f32((two_w >> 4) + exp_offset) * exp_scale;

    const uint32_t magic_mask = UINT32_C(126) << 23;
    const float magic_bias = 0.5f;
    // Subnormals have no implicit leading one. Their mantissa m is placed in the low bits of 0.5,
    // where one step is 2^-24, so subtracting 0.5 leaves exactly m * 2^-24; 0x0001 gives 2^-24.
    const float denormalized = ovra_bits_to_f32((two_w >> 17) | magic_mask) - magic_bias;

    // Below 2^27 the half's exponent field is zero, which selects the subnormal path; zero takes
    // it too and gets its sign back from the OR.
    const uint32_t denormalized_cutoff = UINT32_C(1) << 27;
    const uint32_t result =
        sign | (two_w < denormalized_cutoff ? ovra_f32_to_bits(denormalized) : ovra_f32_to_bits(normalized));
    return ovra_bits_to_f32(result);
}

uint16_t ovra_fp32_to_fp16(float f) {
    const float scale_to_inf = ovra_bits_to_f32(UINT32_C(0x77800000));  // 2^112
    const float scale_to_zero = ovra_bits_to_f32(UINT32_C(0x08800000)); // 2^-110
    // The net factor is 4, but the multiplies must stay separate and in this order: the first
    // overflows to infinity for magnitudes from 65536 up, and the second leaves infinity as it is.
    float base = (fabsf(f) * scale_to_inf) * scale_to_zero;

    const uint32_t w = ovra_f32_to_bits(f);
    const uint32_t shl1_w = w + w;
    const uint32_t sign = w & UINT32_C(0x80000000);
    uint32_t bias = shl1_w & UINT32_C(0xFF000000);
    // Clamping to exponent 113, or 2^-14, the smallest normal half, fixes the rounding step for
    // smaller inputs, so they come out as subnormals or zero.
    if (bias < UINT32_C(0x71000000)) bias = UINT32_C(0x71000000);

    // Adding a power of two 2^15 times the input's own makes the float addition round to the
    // half's ten mantissa bits, ties to even in the default rounding mode. For 1.0 the sum is
    // 32768 + 4, bits 0x47000400.
    base = ovra_bits_to_f32((bias >> 1) + UINT32_C(0x07800000)) + base;
    const uint32_t bits = ovra_f32_to_bits(base);
    const uint32_t exp_bits = (bits >> 13) & UINT32_C(0x00007C00);
    const uint32_t mantissa_bits = bits & UINT32_C(0x00000FFF);
    // Must be a sum, not an OR: the mantissa still carries its leading one, which lifts the
    // exponent by one. For 1.0, 0x3800 + 0x400 = 0x3C00. A rounding carry passes the same way, so
    // 65520 becomes 0x7400 + 0x800 = 0x7C00, infinity.
    const uint32_t nonsign = exp_bits + mantissa_bits;
    // NaN is detected from the input bits and becomes 0x7E00 with its sign; the payload is
    // dropped.
    return (uint16_t)((sign >> 16) | (shl1_w > UINT32_C(0xFF000000) ? UINT16_C(0x7E00) : nonsign));
}

// Exact, because a bf16 is the upper half of an f32.
float ovra_bf16_to_fp32(uint16_t h) { return ovra_bits_to_f32((uint32_t)h << 16); }

uint16_t ovra_fp32_to_bf16(float f) {
    const uint32_t u = ovra_f32_to_bits(f);
    // Must precede the rounding: 0x7F800001 would otherwise lose its low bits and turn into
    // infinity.
    if ((u & 0x7fffffff) > 0x7f800000) return (uint16_t)((u >> 16) | 64); // quiet NaN, sign kept
    // Rounds to nearest, ties to even, by adding the result's lowest bit to 0x7fff: 0x3F808000
    // goes down to 0x3F80, 0x3F818000 up to 0x3F82. A carry may reach the exponent, so the largest
    // finite float becomes infinity.
    return (uint16_t)((u + (0x7fff + ((u >> 16) & 1))) >> 16);
}

void ovra_fp16_to_fp32_row(const uint16_t* src, float* dst, int64_t n) {
    int64_t i = 0;
    // Takes whole groups of four and leaves up to three elements for the loop below: n = 10 does 8
    // here and 2 there. Zero or negative n writes nothing. The other row loops work alike.
    for (; i + 4 <= n; i += 4) {
        dst[i + 0] = ovra_fp16_to_fp32(src[i + 0]);
        dst[i + 1] = ovra_fp16_to_fp32(src[i + 1]);
        dst[i + 2] = ovra_fp16_to_fp32(src[i + 2]);
        dst[i + 3] = ovra_fp16_to_fp32(src[i + 3]);
    }
    for (; i < n; ++i) dst[i] = ovra_fp16_to_fp32(src[i]);
}

void ovra_fp32_to_fp16_row(const float* src, uint16_t* dst, int64_t n) {
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        dst[i + 0] = ovra_fp32_to_fp16(src[i + 0]);
        dst[i + 1] = ovra_fp32_to_fp16(src[i + 1]);
        dst[i + 2] = ovra_fp32_to_fp16(src[i + 2]);
        dst[i + 3] = ovra_fp32_to_fp16(src[i + 3]);
    }
    for (; i < n; ++i) dst[i] = ovra_fp32_to_fp16(src[i]);
}

void ovra_bf16_to_fp32_row(const uint16_t* src, float* dst, int64_t n) {
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        dst[i + 0] = ovra_bf16_to_fp32(src[i + 0]);
        dst[i + 1] = ovra_bf16_to_fp32(src[i + 1]);
        dst[i + 2] = ovra_bf16_to_fp32(src[i + 2]);
        dst[i + 3] = ovra_bf16_to_fp32(src[i + 3]);
    }
    for (; i < n; ++i) dst[i] = ovra_bf16_to_fp32(src[i]);
}

void ovra_fp32_to_bf16_row(const float* src, uint16_t* dst, int64_t n) {
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        dst[i + 0] = ovra_fp32_to_bf16(src[i + 0]);
        dst[i + 1] = ovra_fp32_to_bf16(src[i + 1]);
        dst[i + 2] = ovra_fp32_to_bf16(src[i + 2]);
        dst[i + 3] = ovra_fp32_to_bf16(src[i + 3]);
    }
    for (; i < n; ++i) dst[i] = ovra_fp32_to_bf16(src[i]);
}
