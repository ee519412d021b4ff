// The graph-builder base of the Mamba-style state-space architectures.
#pragma once

#include "murel-graph-context.h"

struct llm_build_mamba_base : llm_graph_context {
    explicit llm_build_mamba_base(const llm_graph_params& params) : llm_graph_context(params) {}

    // The Mamba-2 mixer of layer il over x [n_embd, n_tokens]: input projection,
    // causal convolution over the stored tail, selective scan over the stored
    // state (both written back), skip, gate, grouped norm and output projection.
    ovra_tensor* build_mamba2_layer(llm_graph_input_rs* inp, ovra_tensor* x, const murel_ubatch& ub, int il) const;
};
