// The architectures whose state crosses micro-batches in recurrent-state rows:
// the Mamba, jamba and RWKV families.
#pragma once

#include "archs-mq.h"
#include "graph-helpers.h"
#include "mamba-base.h"
#include "murel-graph-context.h"

#define MUREL_RS_GRAPH_CLASS(name)                                             \
    struct name : murel_model_base, llm_graph_builder_i {                      \
        explicit name(const murel_model_params& p) : murel_model_base(p) {}    \
        void load_arch_hparams(murel_model_loader& ml) override;               \
        void load_arch_tensors(murel_model_loader& ml) override;               \
        void build_arch_graph(const llm_graph_params& params) const override;  \
        struct graph;                                                          \
    }

// mamba and mamba2 share murel_model_mamba::graph, which picks the mixer by architecture.
MUREL_RS_GRAPH_CLASS(murel_model_mamba);
MUREL_RS_GRAPH_CLASS(murel_model_mamba2);
MUREL_RS_GRAPH_CLASS(murel_model_jamba);

#undef MUREL_RS_GRAPH_CLASS

// The graph of mamba and mamba2.
struct murel_model_mamba::graph : llm_build_mamba_base {
    explicit graph(const llm_graph_params& params);
};

namespace murel_mamba {
// The state-space keys and the RMS epsilon of mamba and (with the group count) mamba2.
void load_mamba_hparams(murel_model_base& m, murel_model_loader& ml, bool mamba2);
}  // namespace murel_mamba
