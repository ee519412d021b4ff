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

// Per-head Q/K norms, attention sinks, per-layer window and rotation patterns
// over the full/sliding-window cache pair, dense then routed plus shared experts.
struct murel_model_flint : murel_model_base, llm_graph_builder_i {
    explicit murel_model_flint(const murel_model_params& p) : murel_model_base(p) {}
    // Every layer rotates with the context's base frequency and scale.
    murel_rope_params get_rope_params(const murel_cparams& cparams, int il) const override;
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};
