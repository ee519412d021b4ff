// Hyper-connection residual streams: instead of one residual row a token
// carries hc parallel streams [n_embd, hc, n_tokens]. A block reads a
// token-dependent weighted sum of them and its output is written back into
// every stream with a token-dependent gate; a last weighted sum collapses
// the streams after the final layer. These steps only add nodes to the graph
// of the calling builder, so every family with streams builds on them.
#pragma once

#include "ovra.h"

#include <cstdint>

struct llm_graph_context;

struct hc_config {
    int64_t n_embd = 0;
    int64_t hc = 0;
    float eps = 0.0f;        // added to every read weight and write gate
    float rms_eps = 0.0f;    // of the norm over all streams of a token
    float magnitude = 1.0f;  // scale of the write gates
    bool f32 = false;        // read and write in F32, the result in the streams' type
    bool fusable = false;    // the fused read and write nodes may replace the loops
    uint32_t sinkhorn_iters = 0;  // rounds of the mixing-matrix normalisation (hc_mix_coeffs)
};

// The block input x [n_embd, n_tokens] and the write gates post [hc, n_tokens].
struct hc_read {
    ovra_tensor* x = nullptr;
    ovra_tensor* post = nullptr;
};

// Every stream starts as the embedding: [n_embd, n_tokens] -> [n_embd, hc, n_tokens]. "hc_init".
ovra_tensor* hc_enter(const llm_graph_context& g, const hc_config& c, ovra_tensor* embd);

// Mixing coefficients of half-layer il from the normed streams (fn [n_embd*hc, 2*hc],
// scale [2], base [2*hc]) and the weighted read. "hc_mixes", "hc_pre", "hc_post_gate".
hc_read hc_block_read(const llm_graph_context& g, const hc_config& c, ovra_tensor* streams, ovra_tensor* fn,
                      ovra_tensor* scale, ovra_tensor* base, int il);

// The three coefficient sets of a block whose streams are also mixed among
// themselves (fn [n_embd*hc, hc*(hc+2)], scale [3], base [hc*(hc+2)]): the read
// weights pre [hc, n_tokens], the write gates post [hc, n_tokens] and the
// near doubly stochastic mixing matrix comb [hc, hc, n_tokens], whose element
// (i, j) takes source stream j into destination stream i.
// "hc_mixes", "hc_pre", "hc_post", "hc_comb".
struct hc_mix {
    ovra_tensor* pre = nullptr;
    ovra_tensor* post = nullptr;
    ovra_tensor* comb = nullptr;
};
hc_mix hc_mix_coeffs(const llm_graph_context& g, const hc_config& c, ovra_tensor* streams, ovra_tensor* fn,
                     ovra_tensor* scale, ovra_tensor* base, int il);

// The mean of the streams, [n_embd, n_tokens].
ovra_tensor* hc_mean(const llm_graph_context& g, ovra_tensor* streams);

// Sum over i of w[i] times stream i, w [hc, n_tokens]. A layer index below 0
// never takes the fused node.
ovra_tensor* hc_collapse(const llm_graph_context& g, const hc_config& c, ovra_tensor* streams, ovra_tensor* w,
                         int il);

// Stream i + post[i] * f for every stream; f [n_embd, n_tokens]. With a
// mixing matrix comb the new stream i is post[i] * f + sum over j of
// comb[i, j] * stream j instead.
ovra_tensor* hc_write(const llm_graph_context& g, const hc_config& c, ovra_tensor* f, ovra_tensor* streams,
                      ovra_tensor* post, int il, ovra_tensor* comb = nullptr);

// The final collapse into one row per token (fn [n_embd*hc, hc], scale [1],
// base [hc]): "hc_head_mixes", "hc_head_pre", "hc_head".
ovra_tensor* hc_head(const llm_graph_context& g, const hc_config& c, ovra_tensor* streams, ovra_tensor* fn,
                     ovra_tensor* scale, ovra_tensor* base);

// The streams of the tokens picked by ids.
ovra_tensor* hc_get_rows(const llm_graph_context& g, const hc_config& c, ovra_tensor* streams, ovra_tensor* ids);
