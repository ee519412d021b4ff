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

// The looped hybrid: one block of lpp layers (Mamba-2 or attention, each with a
// latent expert block) runs P times over M residual streams, with a per-token
// depth memory, a route vector and a continuation head between the passes.
struct murel_model_metis16 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_metis16(const murel_model_params& p) : murel_model_base(p) {}
    uint32_t graph_nodes_per_tensor() const override { return 32; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;

    uint32_t n_pass = 0;     // P
    uint32_t n_stream = 0;   // M
    uint32_t mem_len = 0;    // L
    uint32_t route_len = 0;  // R
    uint32_t lpp = 0;        // layers a pass
    uint32_t n_attn = 0;     // attention layers a pass (A)
    float cont_limit = 0.0f;

    ovra_tensor* stream_embd = nullptr;
    ovra_tensor* mem_state_write = nullptr;
    ovra_tensor* mem_meta_write = nullptr;
    ovra_tensor* mem_entry_bias = nullptr;
    ovra_tensor* mem_query = nullptr;
    ovra_tensor* mem_query_b = nullptr;
    ovra_tensor* mem_key = nullptr;
    ovra_tensor* mem_key_b = nullptr;
    ovra_tensor* mem_value = nullptr;
    ovra_tensor* mem_value_b = nullptr;
    ovra_tensor* mem_out = nullptr;
    ovra_tensor* mem_out_b = nullptr;
    ovra_tensor* route_state = nullptr;
    ovra_tensor* route_retr = nullptr;
    ovra_tensor* route_diff = nullptr;
    ovra_tensor* route_hist = nullptr;
    ovra_tensor* route_b = nullptr;
    ovra_tensor* stream_gate = nullptr;
    ovra_tensor* stream_gate_b = nullptr;
    ovra_tensor* cont_state = nullptr;
    ovra_tensor* cont_retr = nullptr;
    ovra_tensor* cont_diff = nullptr;
    ovra_tensor* cont_route = nullptr;
    ovra_tensor* cont_hidden_b = nullptr;
    ovra_tensor* cont_out = nullptr;
    ovra_tensor* cont_out_b = nullptr;
};

// RWKV6 with layer norms and a channel mix; rwkv6qwen2 with RMS norms, one
// token shift and a SwiGLU block, loading the same keys.
struct murel_model_rwkv6 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_rwkv6(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

struct murel_model_rwkv6qwen2 : murel_model_rwkv6 {
    explicit murel_model_rwkv6qwen2(const murel_model_params& p) : murel_model_rwkv6(p) {}
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

namespace murel_rwkv {
// Head size that splits n_embd, KV heads that group the heads evenly, the
// token-shift count the architecture's graph needs and the epsilon of its norm.
void check_rwkv_hparams(const murel_model_base& m, uint32_t token_shifts, bool rms);
}  // namespace murel_rwkv

// RWKV7 with layer norms and the key-value channel mix.
struct murel_model_rwkv7 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_rwkv7(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// zaya1: convolutional attention over short causal convolutions of Q and K and
// a one-token shift of half the values (their states in recurrent rows), and
// one routed expert a token that a carried MLP router may skip.
struct murel_model_zaya1 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_zaya1(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;

    ovra_tensor* res_scale_in = nullptr;
    ovra_tensor* res_scale_in_b = nullptr;
};
