// Tensor helpers several architecture graphs share.
#pragma once

#include "ovra.h"

#include <cstdint>
#include <utility>

// Each row of x divided by sqrt(sum of squares + eps).
ovra_tensor* l2_norm_scaled(ovra_context* ctx, ovra_tensor* x, float eps);

// Columns [first_col, first_col + n_cols) of the first n_rows rows of t, without a copy.
ovra_tensor* view_cols(ovra_context* ctx, ovra_tensor* t, int64_t n_cols, int64_t n_rows, int64_t first_col);

struct llm_graph_context;

// The input projection of a gated linear-attention layer il: the fused
// attn_qkv_gate product split by views, else the attn_qkv and attn_gate
// products. Returns (qkv_mixed [C, n_seq_tokens, n_seqs], z [S*Hv, n_tokens]).
std::pair<ovra_tensor*, ovra_tensor*> build_linear_attn_qkvz(const llm_graph_context& g, ovra_tensor* x, int il);
