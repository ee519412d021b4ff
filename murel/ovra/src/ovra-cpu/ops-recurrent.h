// Forward functions of the recurrent-layer operators (ops-recurrent.cpp) and of
// the gated delta net with its helpers (ops-delta.cpp).
#pragma once

#include "ovra-cpu-impl.h"

void ovra_compute_forward_ssm_conv(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_ssm_scan(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_rwkv_wkv6(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_gated_linear_attn(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_rwkv_wkv7(const struct ovra_compute_params* params, struct ovra_tensor* dst);

void ovra_compute_forward_gated_delta_net(const struct ovra_compute_params* params, struct ovra_tensor* dst);
// The kernel for the units ir0 <= ir < ir1: ir = (sequence*H + head)*blocks + block, each state cut
// into blocks of block_rows value rows.
void ovra_compute_forward_gated_delta_net_chunk(const struct ovra_compute_params* params, struct ovra_tensor* dst,
                                                int64_t ir0, int64_t ir1, int64_t block_rows);
void ovra_compute_forward_solve_tri(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_tri(const struct ovra_compute_params* params, struct ovra_tensor* dst);
void ovra_compute_forward_cumsum(const struct ovra_compute_params* params, struct ovra_tensor* dst);
