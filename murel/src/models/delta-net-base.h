// Graph-builder base of the architectures with gated delta-net mixers.
#pragma once

#include "murel-graph-context.h"

#include <utility>

struct llm_build_delta_net_base : llm_graph_context {
    explicit llm_build_delta_net_base(const llm_graph_params& params) : llm_graph_context(params) {}

    // One gated delta-net operation over the micro-batch: q, k [S_k, H_k, n_tokens, n_seqs],
    // v [S_v, H_v, ...], g [1 or S_v, H_v, ...], b [1, H_v, ...], s [S_v, S_v, H_v, n_seqs].
    // Returns (output [S_v, H_v, n_tokens, n_seqs], new state [S_v, S_v, H_v, n_seqs]).
    std::pair<ovra_tensor*, ovra_tensor*> build_delta_net_core(ovra_tensor* q, ovra_tensor* k, ovra_tensor* v,
                                                               ovra_tensor* g, ovra_tensor* b, ovra_tensor* s) const;
};
