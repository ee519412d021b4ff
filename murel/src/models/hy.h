// The hy family: hy_v3 (grouped-query attention, dense or expert layers,
// NextN draft head), hy_v4 (hyper-connection streams, latent attention with
// a shared lightning-indexer selection) and hy_v4_flash (a hybrid stack of
// sliding-window and pooled-indexer layers, with an n-gram engram memory).
#pragma once

#include "murel-graph.h"
#include "murel-model.h"

#include <cstdint>
#include <vector>

struct murel_model_hy_v3 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_hy_v3(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
    struct graph_mtp;
};

// The tensors of one half-layer's stream mixing.
struct hy_hc_block {
    ovra_tensor* fn = nullptr;     // [n_embd*hc, 2*hc]
    ovra_tensor* base = nullptr;   // [2*hc]
    ovra_tensor* scale = nullptr;  // [2]
};

// What a hy_v4 or hy_v4_flash layer holds beyond the common layer record.
struct hy_layer_ext {
    hy_hc_block hc_attn;
    hy_hc_block hc_ffn;
    // pooled indexer (hy_v4_flash)
    ovra_tensor* idx_value = nullptr;  // [d_i, d_i]
    ovra_tensor* idx_gate = nullptr;   // [d_i, d_i]
    ovra_tensor* idx_ape = nullptr;    // [d_i, kpool]
    ovra_tensor* idx_norm = nullptr;   // [d_i]
    // engram (hy_v4_flash)
    ovra_tensor* engram_kv = nullptr;
    ovra_tensor* engram_kv_b = nullptr;
    ovra_tensor* engram_gate = nullptr;
    ovra_tensor* engram_lookup_norm = nullptr;
    ovra_tensor* engram_pre_gamma = nullptr;
    ovra_tensor* engram_hc_scale = nullptr;
};

// The final stream collapse.
struct hy_hc_head {
    ovra_tensor* fn = nullptr;     // [n_embd*hc, hc]
    ovra_tensor* base = nullptr;   // [hc]
    ovra_tensor* scale = nullptr;  // [1]
};

struct murel_model_hy_v4 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_hy_v4(const murel_model_params& p) : murel_model_base(p) {}
    // A layer's input is hc streams, not one row: none is recorded for drafters.
    uint32_t n_layer_inp() const override { return 0; }
    murel_rope_params get_rope_params_alt(const murel_cparams& cparams, int il) const override;
    uint32_t graph_nodes_per_tensor() const override { return 32; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;

    std::vector<hy_layer_ext> ext;
    hy_hc_head hc_head;
};

// Hashed n-gram lookup settings of hy_v4_flash; n_layers == 0 means no engram.
struct hy_engram_params {
    uint32_t ngram = 0;        // N, the longest n-gram
    uint32_t heads = 0;        // H, hash heads per n-gram order
    uint32_t n_cols = 0;       // G = (N - 1) * H lookups per token and layer
    uint32_t head_dim = 0;     // width of a table row
    uint32_t n_layers = 0;
    uint32_t pad_index = 0;    // entry of the token map that gives the pad value
    std::vector<uint32_t> layers;
    std::vector<int32_t> token_map;
    std::vector<uint64_t> multipliers;  // N per engram layer
    std::vector<int32_t> offsets;       // first table row, n_layers * G entries
    std::vector<int32_t> sizes;         // rows of each bucket range
    int64_t n_rows = 0;                 // rows of the table: the largest offset + size
};

struct murel_model_hy_v4_flash : murel_model_base, llm_graph_builder_i {
    explicit murel_model_hy_v4_flash(const murel_model_params& p) : murel_model_base(p) {}
    // A layer's input is hc streams, not one row: none is recorded for drafters.
    uint32_t n_layer_inp() const override { return 0; }
    uint32_t graph_nodes_per_tensor() const override { return 32; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
    struct llm_graph_input_pool;

    std::vector<hy_layer_ext> ext;
    hy_hc_head hc_head;
    hy_engram_params engram;
};

// Load steps hy_v4 and hy_v4_flash share.
namespace murel_hy {
// Norm epsilon, leading dense layers, latent ranks and head sizes, expert sizes and weighting.
void read_latent_moe_hparams(murel_model_loader& ml, murel_model_base& m);
// Hyper-connection count, epsilon and magnitude.
void read_hc_hparams(murel_model_loader& ml, murel_model_base& m);
// Refuses latent geometries the K-only cache and the graphs cannot compute with.
void check_latent_moe_hparams(const murel_model_base& m);
}  // namespace murel_hy
