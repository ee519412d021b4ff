// Forward kernels of the transformer operators: normalisation, rotary
// embedding, soft-max, attention, gated units, activations, the Hadamard
// transform and the sparse-attention / hyper-connection operators.
#pragma once

#include "ops-common.h"
#include "ovra-cpu-impl.h"

#include <immintrin.h>
#include <math.h>

// An incomplete type is enough for the declarations below, which only pass pointers to it.
struct ovra_compute_params;

// Both names alias the same uint16_t, so the compiler cannot tell the two formats apart or
// overload on them; the caller has to pick the matching conversion helper from the tensor's type.
typedef uint16_t ovra_fp16_t;
typedef uint16_t ovra_bf16_t;

void ovra_compute_forward_norm(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_rms_norm(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_rms_norm_back(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_group_norm(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_l2_norm(const struct ovra_compute_params* params, struct ovra_tensor* dst);
// dst_rms_norm supplies the input and eps, and the product goes straight to dst_mul; the data of
// dst_rms_norm is not written.
void ovra_compute_forward_rms_norm_mul_fused(const struct ovra_compute_params* params,
                                             struct ovra_tensor* dst_rms_norm, struct ovra_tensor* dst_mul);

void ovra_compute_forward_rope(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_rope_back(const struct ovra_compute_params* params, struct ovra_tensor* dst);

void ovra_compute_forward_soft_max(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_soft_max_back(const struct ovra_compute_params* params, struct ovra_tensor* dst);

void ovra_compute_forward_glu(const struct ovra_compute_params* params, struct ovra_tensor* dst);

void ovra_compute_forward_unary(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_sigmoid_back(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_silu_back(const struct ovra_compute_params* params, struct ovra_tensor* dst);

void ovra_compute_forward_fwht(const struct ovra_compute_params* params, struct ovra_tensor* dst);

void ovra_compute_forward_flash_attn_ext(const struct ovra_compute_params* params, struct ovra_tensor* dst);
size_t ovra_flash_attn_ext_work_size(const struct ovra_tensor* node, size_t n_threads);
void ovra_compute_forward_flash_attn_back(const struct ovra_compute_params* params, bool masked,
                                          struct ovra_tensor* dst);

void ovra_compute_forward_lightning_indexer(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_top_k_mask(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_dsv4_hc_comb(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_dsv4_hc_pre(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_dsv4_hc_post(const struct ovra_compute_params* params, struct ovra_tensor* dst);

// ---- element and row helpers of these kernels ----

namespace ovra_nn {

// The raw 16-bit pattern is the table index, so a conversion costs one load and no arithmetic.
inline float fp16_to_f32(uint16_t h) { return ovra_table_f32_f16[h]; }

inline float bf16_to_f32(uint16_t h) { return ovra_cpu_bf16_widen(h); }

inline uint16_t f32_to_fp16(float f) { return ovra_cpu_fp16_narrow(f); }

inline uint16_t f32_to_bf16(float f) { return ovra_cpu_bf16_narrow(f); }

// Reads parameter slot i, not byte i, as a float. Copying the bits keeps the stored value; a cast
// from the integer slot would convert its number instead.
inline float op_f32(const struct ovra_tensor* t, int i) {
    float f;
    memcpy(&f, &t->op_params[i], sizeof(f));
    return f;
}

// Rows [*ir0, *ir1) of a block split of nr rows.
inline void block_rows(int64_t nr, int ith, int nth, int64_t* ir0, int64_t* ir1) {
    // Rounded up, so that nth blocks cover all rows: 10 rows on 4 threads give dr = 3 and the
    // ranges [0,3), [3,6), [6,9) and [9,10).
    const int64_t dr = (nr + nth - 1) / nth;
    *ir0 = dr * ith;
    *ir1 = *ir0 + dr < nr ? *ir0 + dr : nr;
    // With more blocks than needed a late start lies past the end: 5 rows on 4 threads give dr = 2
    // and thread 3 starts at 6. Clamping makes that range the empty [5,5), never one of negative
    // length.
    if (*ir0 > nr) *ir0 = nr;
}

}  // namespace ovra_nn
