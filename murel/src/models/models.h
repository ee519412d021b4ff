// The architecture classes of the hybrid delta-net decoders and the shared
// load steps of their layers.
#pragma once

#include "murel-graph.h"
#include "murel-model.h"
#include "ovra.h"

#include <cstdint>

struct llm_graph_context;

// The looped hybrid decoder: gated delta-net and gated attention layers, a
// block of layers that may run up to three times, a vocabulary window, NextN
// hidden states and an optional projection of the final hidden state.
struct murel_model_qwen35 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_qwen35(const murel_model_params& p) : murel_model_base(p) {}

    struct graph;
    struct graph_mtp;
    void build_arch_graph(const llm_graph_params& params) const override;
    // The graph projects the hidden state by cls_out itself.
    bool pooling_uses_classifier() const override { return false; }
    // Positions past the rows of the loop's initial state are refused.
    bool accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const override;
    int64_t n_pos_max() const override { return loop_depth == 0 || loop_init == nullptr ? 0 : loop_init->ne[1]; }
    // Loop slots past the run depth are not computed, so their layers record no input.
    uint32_t n_layer_inp() const override;

    uint32_t graph_nodes_per_tensor() const override { return 32; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;

    // Loop layout: prelude [0, start), slot k = [start + k*length, start + (k+1)*length).
    uint32_t loop_start = 0;
    uint32_t loop_length = 0;
    uint32_t loop_depth = 0;      // slots stored in the file; 0: no looped block
    uint32_t loop_run_depth = 0;  // slots computed per token
    float loop_ortho_eps = 0.0f;  // <= 0: no orthogonalisation at the boundaries

    ovra_tensor* loop_proj = nullptr;
    ovra_tensor* loop_scale = nullptr;
    ovra_tensor* loop_decay = nullptr;
    ovra_tensor* loop_init = nullptr;  // one row per position, n_ctx_train rows
};

// The mixture-of-experts relatives without the looped block.
struct murel_model_qwen35moe : murel_model_base, llm_graph_builder_i {
    explicit murel_model_qwen35moe(const murel_model_params& p) : murel_model_base(p) {}

    struct graph;
    struct graph_mtp;
    void build_arch_graph(const llm_graph_params& params) const override;

    uint32_t graph_nodes_per_tensor() const override { return 32; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
};

struct murel_model_qwen3next : murel_model_base, llm_graph_builder_i {
    explicit murel_model_qwen3next(const murel_model_params& p) : murel_model_base(p) {}

    struct graph;
    struct graph_mtp;
    void build_arch_graph(const llm_graph_params& params) const override;

    uint32_t graph_nodes_per_tensor() const override { return 32; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
};

// Shared load steps of the three hybrid decoders.
namespace murel_hybrid {

// The five state-space sizes (all required) and the per-layer recurrent flags:
// the stored flags, else every main layer but each interval-th is recurrent.
void load_ssm_hparams(murel_model_loader& ml, murel_hparams& hp);
void load_recurrent_flags(murel_model_loader& ml, murel_hparams& hp);
// Refuses sizes the graphs cannot compute with.
void check_hybrid_hparams(const murel_hparams& hp, bool grouped_heads);

// The gated attention projections, output and head norms of layer il.
void create_gated_attn(murel_model_base& m, murel_layer& l, int il, int flags);
// Router, experts and the optional shared expert of layer il.
void create_moe(murel_model_base& m, murel_layer& l, int il, int64_t n_ff_exp, int64_t n_ff_shexp, int flags);
// The six NextN tensors of layer il.
void create_nextn(murel_model_base& m, murel_layer& l, int il, int64_t n_vocab, int flags);

}  // namespace murel_hybrid

// Pieces of the looped decoder's graph that stand on tensor operations alone.

// The loop boundary on the state x [n_embd, n_tokens]: x * decay, orthogonalised
// against the injection when ortho_eps > 0, plus the injection.
ovra_tensor* qwen35_loop_boundary(ovra_context* ctx, ovra_tensor* x, ovra_tensor* inj, ovra_tensor* decay,
                                  float ortho_eps);
// Logits of the window rows [first, first + W) placed into n_vocab rows, minus infinity elsewhere.
ovra_tensor* qwen35_pad_window(ovra_context* ctx, ovra_tensor* logits_w, int64_t first, int64_t n_vocab);
// The output head applied to h [n_embd, n_outputs] for the token ids [first, first + width)
// only, with the head's scale tensor and adapters as in the full product; the other ids
// get minus infinity. A window outside the head's rows throws.
ovra_tensor* qwen35_window_logits(const llm_graph_context& g, ovra_tensor* head, ovra_tensor* h, int64_t first,
                                  int64_t width);
