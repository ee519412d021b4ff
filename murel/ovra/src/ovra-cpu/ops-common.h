// Shared pieces of the CPU operator kernels: the float row primitives, the
// single-value conversions back from float, the 8-bit float converters, the
// user-operator parameter layout and the forward functions of the copy, row,
// combine, reduction, generator and training kernels.
#pragma once

#include "ovra-cpu-impl.h"

#include <math.h>
#include <string.h>

// 16-bit patterns of a half float and of a brain float.
typedef uint16_t ovra_fp16_t;
typedef uint16_t ovra_bf16_t;

// ---- single floats back to 16 bits ----

// Round to nearest even; a NaN keeps its high half with the quiet bit set.
static inline uint16_t ovra_cpu_fp32_to_bf16(float x) {
    uint32_t b;
    memcpy(&b, &x, sizeof(b));
    if ((b & 0x7fffffffu) > 0x7f800000u) return (uint16_t)((b >> 16) | 0x0040u);
    return (uint16_t)((b + 0x7fffu + ((b >> 16) & 1u)) >> 16);
}

// The processor's conversion, rounding to nearest even.
uint16_t ovra_cpu_fp32_to_fp16(float x);

// ---- 8-bit floats (E4M3: no infinities, 0x7F/0xFF the NaN codes) ----

int32_t ovra_fp8_round_half_even(float x);
float ovra_fp8_e4m3_to_fp32(uint8_t b);
uint8_t ovra_fp32_to_fp8_e4m3(float x);

// ---- float row primitives ----
// Elementwise primitives round every operation on its own. The multiply-add
// ones fuse the product into the sum over whole 32-element steps and round
// product and sum separately for the remaining elements. Defined out of line
// so that callers built without the vector flags can use them.

void ovra_vec_add_f32(int n, float* z, const float* x, const float* y);      // z = x + y
void ovra_vec_acc_f32(int n, float* y, const float* x);                      // y += x
void ovra_vec_add1_f32(int n, float* y, const float* x, float v);            // y = x + v
void ovra_vec_cpy_i32(int n, int32_t* y, const int32_t* x);                  // 4-byte words unchanged
void ovra_vec_mul_f32(int n, float* z, const float* x, const float* y);      // z = x * y
void ovra_vec_sub_f32(int n, float* z, const float* x, const float* y);      // z = x - y
void ovra_vec_scale_f32(int n, float* y, float v);                           // y *= v
void ovra_vec_mad_f32(int n, float* y, const float* x, float v);             // y += x * v
void ovra_vec_mad1_f32(int n, float* y, const float* x, float s, float b);   // y = x * s + b
// For k = 0..31 in order: y[i] += x_k[i]*v_k, with x_k the float row k*xs bytes
// after xv and v_k the float k*vs bytes after vv.
void ovra_vec_mad_f32_unroll(int n, size_t xs, size_t vs, float* y, const float* xv, const float* vv);
// Sum in double from 0 in index order, stored as float.
void ovra_vec_sum_f32(int n, float* s, const float* x);

// ---- user operators ----

typedef void (*ovra_custom_op_t)(struct ovra_tensor* dst, int ith, int nth, void* userdata);
typedef void (*ovra_custom1_op_t)(struct ovra_tensor* dst, const struct ovra_tensor* a, int ith, int nth,
                                  void* userdata);
typedef void (*ovra_custom2_op_t)(struct ovra_tensor* dst, const struct ovra_tensor* a, const struct ovra_tensor* b,
                                  int ith, int nth, void* userdata);
typedef void (*ovra_custom3_op_t)(struct ovra_tensor* dst, const struct ovra_tensor* a, const struct ovra_tensor* b,
                                  const struct ovra_tensor* c, int ith, int nth, void* userdata);

// op_params of CUSTOM and MAP_CUSTOM1-3: words 0-1 callback, 2 n_tasks, 4-5 userdata.
struct ovra_custom_op_params {
    void* fun;        // the callback, of the operator's type
    int32_t n_tasks;  // wanted threads, -1 = all
    int32_t unused;
    void* userdata;
};
static_assert(sizeof(struct ovra_custom_op_params) == 24, "custom op parameter layout");

// ---- plan rules shared with the planner and supports_op ----

// True when a DUP/CPY node converts rows through a float scratch row: a
// quantised destination, or F16/BF16 into I32 (the planner reserves
// nth * (src0 ne[0] + 16) floats for it).
bool ovra_cpu_dup_uses_scratch(const struct ovra_tensor* node);

// False for the type combinations the kernels below refuse rather than
// compute: gathers or copies out of a type without a row dequantiser, and
// quantised additions whose result type has no row quantiser.
bool ovra_cpu_ops_supports(const struct ovra_tensor* node);

// ---- forward functions ----

#define OVRA_CPU_OPS_KERNELS(X)                                                                          \
    X(dup) X(cpy) X(get_rows) X(get_rows_back) X(set_rows) X(acc) X(set) X(add_id) X(repeat)    \
    X(repeat_back) X(concat) X(sum) X(sum_rows) X(mean) X(argmax) X(count_equal) X(argsort) X(top_k)    \
    X(diag) X(arange) X(fill) X(timestep_embedding) X(scale) X(clamp) X(leaky_relu)                     \
    X(cross_entropy_loss) X(cross_entropy_loss_back) X(opt_step_adamw) X(opt_step_sgd) X(out_prod)     \
    X(custom) X(map_custom1) X(map_custom2) X(map_custom3) X(sleep)

#define OVRA_CPU_DECLARE_OPS(name) \
    void ovra_compute_forward_##name(const struct ovra_compute_params* params, struct ovra_tensor* dst);
OVRA_CPU_OPS_KERNELS(OVRA_CPU_DECLARE_OPS)
#undef OVRA_CPU_DECLARE_OPS

// ---- block-row split ----

struct ovra_row_range {
    int64_t r0;
    int64_t r1;
};

// Rows [dr*ith, min(dr*ith + dr, nr)) with dr = ceil(nr / nth).
static inline struct ovra_row_range ovra_split_rows(int64_t nr, int ith, int nth) {
    const int64_t dr = (nr + nth - 1) / nth;
    const int64_t r0 = dr * ith;
    const int64_t r1 = r0 + dr < nr ? r0 + dr : nr;
    return {r0 < nr ? r0 : nr, r1};
}

// Part ith of nth of nr rows of n elements: rows [r0, r1), of each the
// elements [e0, e1). Whole rows while there are at least as many rows as
// parts; fewer rows (a decode step's one) are each cut into nth / nr pieces of
// whole multiples of align elements from the row's start, so a vector kernel
// takes every element the way it does over the whole row.
struct ovra_row_part {
    int64_t r0, r1;
    int64_t e0, e1;
};

static inline struct ovra_row_part ovra_split_row_parts(int64_t nr, int64_t n, int ith, int nth, int64_t align) {
    if (nr >= nth || nr == 0) {
        const struct ovra_row_range r = ovra_split_rows(nr, ith, nth);
        return {r.r0, r.r1, 0, n};
    }
    const int64_t pieces = nth / nr;
    const int64_t row = ith / pieces, j = ith % pieces;
    if (row >= nr) return {nr, nr, 0, 0};
    const int64_t units = (n + align - 1) / align;
    const int64_t e0 = units * j / pieces * align, e1 = units * (j + 1) / pieces * align;
    return {row, row + 1, e0 < n ? e0 : n, e1 < n ? e1 : n};
}
