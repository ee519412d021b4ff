// The Granite family, grok, grovemoe, hunyuan, internlm2 and the hierarchical
// recurrent text decoder, with their graph builders.
#pragma once

#include "archs-mq.h"
#include "granite.h"
#include "murel-graph.h"

// granitemoe: the granite scales without deepstack inputs or the RoPE switch.
struct murel_model_granite_moe : murel_model_granite {
    explicit murel_model_granite_moe(const murel_model_params& p) : murel_model_granite(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
};

// Granite over the full and sliding-window cache pair, with per-head sinks.
struct murel_model_granite_swa : murel_model_base, llm_graph_builder_i {
    explicit murel_model_granite_swa(const murel_model_params& p) : murel_model_base(p) {}
    // Every layer rotates with the context's frequency base and scale.
    murel_rope_params get_rope_params(const murel_cparams& cparams, int il) const override;
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// Norms on both sides of every sub-layer, GELU experts, soft-capped attention.
struct murel_model_grok : murel_model_base, llm_graph_builder_i {
    explicit murel_model_grok(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// Routed experts plus one chunk expert a group of experts.
struct murel_model_grovemoe : murel_model_base, llm_graph_builder_i {
    explicit murel_model_grovemoe(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;

    struct chunk_experts {
        ovra_tensor* gate = nullptr;
        ovra_tensor* down = nullptr;
        ovra_tensor* up = nullptr;
    };
    std::vector<chunk_experts> chexps;  // one a layer
};

// Q and K normed per head after RoPE; the cached keys carry the K-norm
// weight, which a cache shift divides out and multiplies back.
struct murel_model_hunyuan_moe : murel_model_base, llm_graph_builder_i {
    explicit murel_model_hunyuan_moe(const murel_model_params& p) : murel_model_base(p) {}
    murel_rope_params get_rope_params(const murel_cparams& cparams, int il) const override;
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

struct murel_model_hunyuan_vl : murel_model_base, llm_graph_builder_i {
    explicit murel_model_hunyuan_vl(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

struct murel_model_hunyuan_dense : murel_model_hunyuan_vl {
    explicit murel_model_hunyuan_dense(const murel_model_params& p) : murel_model_hunyuan_vl(p) {}
    murel_rope_params get_rope_params(const murel_cparams& cparams, int il) const override;
};

struct murel_model_internlm2 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_internlm2(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// Two stacks of layers run in nested cycles; every visit of a stored layer
// has its own cache slot.
struct murel_model_hrm_text : murel_model_base, llm_graph_builder_i {
    explicit murel_model_hrm_text(const murel_model_params& p) : murel_model_base(p) {}
    uint32_t graph_nodes_per_tensor() const override { return 64; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;

    ovra_tensor* z_l_init = nullptr;  // the initial low-level state [n_embd]
};
