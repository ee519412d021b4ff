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
// Soft-max-routed experts beside a shared expert in every layer.
MUREL_AG4_GRAPH_CLASS(murel_model_bailingmoe);
// Per-head Q/K norms, leading dense layers, biased routing; NextN tensors loaded, never run.
MUREL_AG4_GRAPH_CLASS(murel_model_bailingmoe2);

#undef MUREL_AG4_GRAPH_CLASS

namespace murel_bailing {
// The expert keys of the Bailing decoders after the RMS epsilon; the shared
// expert's own width only when shared_width.
void load_expert_keys(murel_model_base& m, murel_model_loader& ml, bool shared_width);
// A dense SwiGLU block where the layer has no router, else the routed experts
// (selection bias probs_b, the given gating) plus the shared expert, over the
// normed ffn_inp and added to it.
ovra_tensor* moe_block(const llm_graph_context& g, const murel_layer& l, ovra_tensor* ffn_inp, int il,
                       ovra_tensor* probs_b, int32_t gating);
}  // namespace murel_bailing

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

// KDA linear-attention layers (no KV heads) and latent-attention layers with a
// partial rotation and a per-head output gate over the hybrid K-only memory,
// dense then routed experts with a shared expert, one NextN block.
struct murel_model_bailingmoe3 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_bailingmoe3(const murel_model_params& p) : murel_model_base(p) {}
    uint32_t graph_nodes_per_tensor() const override { return 32; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
    struct graph_mtp;
};

// KDA linear-attention layers (no KV heads) and rotation-free latent attention
// over the cells a pooled-key indexer selects, on four hyper-connection
// streams; dense then routed experts with a shared expert, one NextN block.
struct murel_model_glm5_next : murel_model_base, llm_graph_builder_i {
    explicit murel_model_glm5_next(const murel_model_params& p) : murel_model_base(p) {}
    uint32_t graph_nodes_per_tensor() const override { return 64; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
    struct graph_mtp;

    // What a layer holds beyond the shared record: its stream mixing and the indexer's pooling weights.
    struct layer_ext {
        ovra_tensor* hc_attn_fn = nullptr;
        ovra_tensor* hc_attn_base = nullptr;
        ovra_tensor* hc_attn_scale = nullptr;
        ovra_tensor* hc_ffn_fn = nullptr;
        ovra_tensor* hc_ffn_base = nullptr;
        ovra_tensor* hc_ffn_scale = nullptr;
        ovra_tensor* idx_gate = nullptr;  // [n_embd, indexer_head_size]
        ovra_tensor* idx_ape = nullptr;   // [indexer_head_size, indexer_kpool]
    };
    std::vector<layer_ext> ext;
};
