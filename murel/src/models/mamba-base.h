// The graph-builder base of the Mamba-style state-space architectures.
#pragma once

#include "murel-graph-context.h"

struct llm_build_mamba_base : llm_graph_context {
    explicit llm_build_mamba_base(const llm_graph_params& params) : llm_graph_context(params) {}
};
