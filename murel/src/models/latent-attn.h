// Latent attention steps shared by the graphs whose keys and values are
// compressed into one latent row a token plus a small rotary part.
#pragma once

#include "ovra.h"

#include <cstdint>

struct llm_graph_context;

namespace murel_latent {

struct latent_qkv {
    ovra_tensor* q = nullptr;
    ovra_tensor* k = nullptr;
    ovra_tensor* v = nullptr;
};

// The position-free and rotary parts of queries q (heads of d_k values, the
// rotary r last, n_head heads a token, contiguous), as views without a copy;
// pe is null when r is 0.
struct latent_q_parts {
    ovra_tensor* nope = nullptr;  // [d_k - r, n_head, n_tokens]
    ovra_tensor* pe = nullptr;    // [r, n_head, n_tokens]
};
latent_q_parts split_latent_q(ovra_context* ctx, ovra_tensor* q, int64_t d_k, int64_t r, int64_t n_head);

// The latent [L, n_tokens] and rotary [r, 1, n_tokens] parts of the compressed
// projection c (L + r values a token), as views without a copy; pe is null
// when r is 0.
struct latent_kv_parts {
    ovra_tensor* kv = nullptr;
    ovra_tensor* pe = nullptr;
};
latent_kv_parts split_latent_kv(ovra_context* ctx, ovra_tensor* c, int64_t L, int64_t r);

// Absorbed form over a K-only cache. The query: each head's position-free
// part q_nope goes through its slice of wk_b [d_nope, L, n_head] into the
// latent space and is followed by its rotated part q_pe (none when null).
// `prefix` goes before every callback name.
ovra_tensor* build_latent_q(const llm_graph_context& g, ovra_tensor* q_nope, ovra_tensor* q_pe, ovra_tensor* wk_b,
                            int il, const char* prefix = "");

// The single key head: the normalised latent kv [L, n_tokens] followed by the
// rotated k_pe [r, 1, n_tokens] (none when null); the values are the latent itself (the
// attention then applies attn_v_b). Sets k and v.
latent_qkv build_latent_kv(const llm_graph_context& g, ovra_tensor* kv, ovra_tensor* k_pe, int il,
                           const char* prefix = "");

// Expanded form over an ordinary K/V cache: wkv_b [L, n_head * (d_nope + d_v)]
// turns the normalised latent kv into per-head keys and values; q
// [d_nope + r, n_head, n_tokens] is rotated on its last r values (not at all
// when inp_pos is null) and every key head takes the shared k_pe [r, 1, n_tokens].
latent_qkv build_latent_expanded(const llm_graph_context& g, ovra_tensor* q, ovra_tensor* wkv_b, ovra_tensor* kv,
                                 ovra_tensor* k_pe, ovra_tensor* inp_pos, int64_t d_nope, int64_t d_v, int il);

// The cells a sparse-attention indexer picks: queries iq [d_i, n_i, n_tokens]
// scored against the indexer keys (a cache view of S streams) with the
// per-head weights w [n_i, n_tokens] (scaled by 1/sqrt(n_i * d_i)) under the
// half-precision mask; returns the indices of the min(top_k, cells) best
// cells of each token [k, n_tokens], named top_name.
ovra_tensor* build_indexer_top_k(const llm_graph_context& g, ovra_tensor* iq, ovra_tensor* keys, ovra_tensor* w,
                                 ovra_tensor* mask, int64_t top_k, const char* top_name, int il);

}  // namespace murel_latent
