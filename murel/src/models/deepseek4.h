// The deepseek4 decoder: four hyper-connection streams mixed by a near doubly
// stochastic matrix, attention over a raw sliding window plus compressed
// keys (pooled every 4 tokens and chosen by a lightning indexer, or every 128
// tokens), grouped low-rank output projections, experts scored by the square
// root of softplus (the first layers routed by a token-id table) with shared
// experts, and an optional next-token-prediction block.
#pragma once

#include "murel-graph.h"
#include "murel-model.h"

#include <cstdint>
#include <vector>

struct llm_graph_context;
struct llm_graph_input_dsv4;
struct llm_graph_input_attn_k_iswa;

// What a deepseek4 layer holds beyond the common layer record.
struct dsv4_layer_ext {
    // stream mixing of the attention and feed-forward halves
    ovra_tensor* hc_attn_fn = nullptr;  // [n_embd*hc, hc*(hc+2)]
    ovra_tensor* hc_attn_base = nullptr;
    ovra_tensor* hc_attn_scale = nullptr;  // [3]
    ovra_tensor* hc_ffn_fn = nullptr;
    ovra_tensor* hc_ffn_base = nullptr;
    ovra_tensor* hc_ffn_scale = nullptr;
    // key compressor of a compressed layer
    ovra_tensor* comp_kv = nullptr;
    ovra_tensor* comp_gate = nullptr;
    ovra_tensor* comp_ape = nullptr;  // [width, ratio]
    ovra_tensor* comp_norm = nullptr;
    // the indexer's own compressor (ratio-4 layers)
    ovra_tensor* idx_comp_kv = nullptr;
    ovra_tensor* idx_comp_gate = nullptr;
    ovra_tensor* idx_comp_ape = nullptr;
    ovra_tensor* idx_comp_norm = nullptr;
    // routing
    ovra_tensor* tid2eid = nullptr;         // I32 [n_expert_used, n_vocab], hash-routed layers
    ovra_tensor* exp_probs_b_vl = nullptr;  // bias for embedding-row batches
};

// The attention tensors of layer il of a deepseek4-shaped stack: the block
// norm, the sinks, the low-rank query, the one head that serves as key and
// value, and the grouped then shared output projections.
void dsv4_create_attn_tensors(murel_model_base& m, murel_layer& l, int il, int flags);

struct murel_model_deepseek4 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_deepseek4(const murel_model_params& p) : murel_model_base(p) {}
    uint32_t graph_nodes_per_tensor() const override { return 32; }
    bool has_mla_indexer() const override { return true; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    // Also refuses routing tables naming experts the layer does not have, once the data is read.
    bool load_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
    struct graph_mtp;

    std::vector<dsv4_layer_ext> ext;
    ovra_tensor* output_hc_fn = nullptr;     // [n_embd*hc, hc]
    ovra_tensor* output_hc_base = nullptr;   // [hc]
    ovra_tensor* output_hc_scale = nullptr;  // [1]
};
