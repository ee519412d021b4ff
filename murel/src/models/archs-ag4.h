// Recurrent and hybrid decoders: arwkv7 (the RWKV7 time mix with a SwiGLU
// block) and granitehybrid (Mamba-2 and attention layers over one memory).
#pragma once

#include "archs-mq.h"
#include "graph-helpers.h"
#include "murel-graph-context.h"

#define MUREL_AG4_GRAPH_CLASS(name)                                            \
    struct name : murel_model_base, llm_graph_builder_i {                      \
        explicit name(const murel_model_params& p) : murel_model_base(p) {}    \
        void load_arch_hparams(murel_model_loader& ml) override;               \
        void load_arch_tensors(murel_model_loader& ml) override;               \
        void build_arch_graph(const llm_graph_params& params) const override;  \
        struct graph;                                                          \
    }

MUREL_AG4_GRAPH_CLASS(murel_model_arwkv7);

#undef MUREL_AG4_GRAPH_CLASS

// Mamba-2 layers (no KV heads) and grouped-query attention layers over the
// hybrid memory, each ending in the granite feed-forward half.
struct murel_model_granite_hybrid : murel_model_base, llm_graph_builder_i {
    explicit murel_model_granite_hybrid(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// Gated delta-net and gated attention layers over the hybrid memory, experts
// with a sigmoid-gated shared expert; the graph runs the hybrid decoders' steps.
struct murel_model_clover_moe : murel_model_base, llm_graph_builder_i {
    explicit murel_model_clover_moe(const murel_model_params& p) : murel_model_base(p) {}
    uint32_t graph_nodes_per_tensor() const override { return 32; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};
