// The dense decoders, encoder-decoder, audio-token and scoring architectures
// from J to M and Q to Z, and the load steps they share.
#pragma once

#include "archs-mq.h"
#include "murel-graph.h"

#define MUREL_JZ_GRAPH_CLASS(name, base)                                        \
    struct name : base, llm_graph_builder_i {                                   \
        explicit name(const murel_model_params& p) : base(p) {}                 \
        void load_arch_hparams(murel_model_loader& ml) override;                \
        void load_arch_tensors(murel_model_loader& ml) override;                \
        void build_arch_graph(const llm_graph_params& params) const override;   \
        struct graph;                                                           \
    }

MUREL_JZ_GRAPH_CLASS(murel_model_murel, murel_model_base);
MUREL_JZ_GRAPH_CLASS(murel_model_stablelm, murel_model_base);
MUREL_JZ_GRAPH_CLASS(murel_model_starcoder2, murel_model_base);
MUREL_JZ_GRAPH_CLASS(murel_model_xverse, murel_model_base);
MUREL_JZ_GRAPH_CLASS(murel_model_seed_oss, murel_model_base);
MUREL_JZ_GRAPH_CLASS(murel_model_smollm3, murel_model_base);
MUREL_JZ_GRAPH_CLASS(murel_model_jais, murel_model_base);
MUREL_JZ_GRAPH_CLASS(murel_model_jais2, murel_model_base);
MUREL_JZ_GRAPH_CLASS(murel_model_talkie, murel_model_base);

#undef MUREL_JZ_GRAPH_CLASS

// The murel layers without a cache or a head: t_embd for pooling.
struct murel_model_murel_embed : murel_model_murel {
    explicit murel_model_murel_embed(const murel_model_params& p) : murel_model_murel(p) {}
    void build_arch_graph(const llm_graph_params& params) const override;
};

// The murel tensors without RoPE: positions enter through the linear score bias.
struct murel_model_refact : murel_model_murel {
    explicit murel_model_refact(const murel_model_params& p) : murel_model_murel(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// Learned absolute positions: a position past the table's rows is refused.
struct murel_model_starcoder : murel_model_base, llm_graph_builder_i {
    explicit murel_model_starcoder(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    bool accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const override;
    struct graph;
};

namespace murel_jz {

// Positions of the micro-batch all lie in [0, rows); else `why` names the
// first one that does not and the table's length.
bool positions_below(const murel_ubatch& ub, int64_t rows, const char* table, std::string& why);

}  // namespace murel_jz
