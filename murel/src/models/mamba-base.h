// The graph-builder base of the Mamba-style state-space architectures.
#pragma once

#include "murel-graph-context.h"

struct murel_model_base;

struct llm_build_mamba_base : llm_graph_context {
    explicit llm_build_mamba_base(const llm_graph_params& params) : llm_graph_context(params) {}

    // The Mamba-1 mixer of layer il over x [n_embd, n_tokens]: input projection,
    // causal convolution over the stored tail, selective scan with one head a
    // channel over the stored state (both written back), skip, gate and output.
    ovra_tensor* build_mamba_layer(llm_graph_input_rs* inp, ovra_tensor* x, const murel_ubatch& ub, int il) const;

    // The Mamba-2 mixer of layer il over x [n_embd, n_tokens]: input projection,
    // causal convolution over the stored tail, selective scan over the stored
    // state (both written back, with the rollback snapshots the context keeps),
    // skip, gate, grouped norm and output projection.
    ovra_tensor* build_mamba2_layer(llm_graph_input_rs* inp, ovra_tensor* x, const murel_ubatch& ub, int il) const;
};

namespace murel_mamba {
// Refuses state-space sizes the mixers cannot compute with: empty kernels,
// states, ranks or groups, and (Mamba-2) inner widths that heads or groups do not split.
void check_ssm_hparams(const murel_model_base& m, bool mamba2);
}  // namespace murel_mamba
