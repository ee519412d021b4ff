// Mixture-of-experts decoders from A to G on the shared pre-norm stack.
#pragma once

#include "archs-mq.h"
#include "graph-helpers.h"

#define MUREL_AG_GRAPH_CLASS(name)                                             \
    struct name : murel_model_base, llm_graph_builder_i {                      \
        explicit name(const murel_model_params& p) : murel_model_base(p) {}    \
        void load_arch_hparams(murel_model_loader& ml) override;               \
        void load_arch_tensors(murel_model_loader& ml) override;               \
        void build_arch_graph(const llm_graph_params& params) const override;  \
        struct graph;                                                          \
    }

MUREL_AG_GRAPH_CLASS(murel_model_dbrx);
MUREL_AG_GRAPH_CLASS(murel_model_arctic);
MUREL_AG_GRAPH_CLASS(murel_model_deepseek);

#undef MUREL_AG_GRAPH_CLASS
