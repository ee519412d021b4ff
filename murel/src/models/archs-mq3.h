// The lightning-attention, block-sparse, latent-attention, hybrid state-space,
// looped and encoder architectures from M to Q with their graph builders.
#pragma once

#include "archs-mq.h"
#include "granite.h"
#include "murel-graph.h"

// Lightning-attention layers carry a per-head key-by-value state; every
// full_attention_interval-th layer attends over the KV cache.
struct murel_model_minimax_01 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_minimax_01(const murel_model_params& p) : murel_model_base(p) {}
    uint32_t graph_nodes_per_tensor() const override { return 32; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

class murel_kv_cache_msa_context;

// Position maps and block bias of the block-sparse attention for one micro-batch.
struct llm_graph_input_msa : llm_graph_input_i {
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    ovra_tensor* inp_block_bias = nullptr;     // F32 [NB, n_tokens]
    ovra_tensor* inp_pos_mask = nullptr;       // F32 [N_pos, n_tokens]
    ovra_tensor* inp_pos_cells = nullptr;      // I32 [N_pos, ns]
    ovra_tensor* inp_pos_cells_f32 = nullptr;  // F32 [N_pos, ns], one token a stream
    ovra_tensor* inp_cell_blocks = nullptr;    // I32 [n_kv, ns], several tokens a stream
    const murel_kv_cache_msa_context* mctx = nullptr;
    int32_t block_size = 0;
    int32_t local_blocks = 0;
};

// Decay slopes and exponents of the lightning-attention layers for one micro-batch.
struct llm_graph_input_la : llm_graph_input_i {
    explicit llm_graph_input_la(const murel_hparams& hparams) : hparams(hparams) {}
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params& params) override;

    const murel_hparams hparams;
    ovra_tensor* inp_slopes = nullptr;      // F32 [n_head]
    ovra_tensor* inp_q_decay = nullptr;     // F32 [1, n_head, n_seq_tokens, n_seqs]
    ovra_tensor* inp_k_decay = nullptr;     // F32 [1, n_head, n_seq_tokens, n_seqs]
    ovra_tensor* inp_diag_decay = nullptr;  // F32 [n_seq_tokens (key), n_seq_tokens (query), n_head, n_seqs]
};

struct murel_model_minimax_m2 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_minimax_m2(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// Block-sparse attention on the indexer layers: blocks of msa_block_size
// positions, the msa_local_blocks most recent always kept, msa_top_k chosen.
struct murel_model_minimax_m3 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_minimax_m3(const murel_model_params& p) : murel_model_base(p) {}
    // The graph also records the final hidden state, after the last layer.
    uint32_t n_layer_inp() const override { return hparams.n_layer() + 1; }
    ~murel_model_minimax_m3() override = default;
    uint32_t graph_nodes_per_tensor() const override { return 32; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;

    int32_t msa_block_size = 0;
    int32_t msa_top_k = 0;
    int32_t msa_local_blocks = 0;
};

struct murel_model_minicpm3 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_minicpm3(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// Scaled embeddings, residuals and logits over granite's tensor set (dense or
// with experts, longrope factors, optional biases) and its graph.
struct murel_model_minicpm : murel_model_granite {
    explicit murel_model_minicpm(const murel_model_params& p) : murel_model_granite(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
};

struct murel_model_mistral3 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_mistral3(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
    struct input_t_cond;
};

// Latent attention over a K-only cache, with a sparse indexer choosing the positions.
struct murel_model_mistral_large4 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_mistral_large4(const murel_model_params& p) : murel_model_base(p) {}
    // The graph also records the final hidden state, after the last layer.
    uint32_t n_layer_inp() const override { return hparams.n_layer() + 1; }
    murel_rope_params get_rope_params_alt(const murel_cparams& cparams, int il) const override;
    bool has_mla_indexer() const override { return true; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// Each main layer is one of a Mamba-2 mixer, attention, dense or expert feed-forward.
struct murel_model_nemotron_h : murel_model_base, llm_graph_builder_i {
    explicit murel_model_nemotron_h(const murel_model_params& p) : murel_model_base(p) {}
    // The graph also records the final hidden state, after the last layer.
    uint32_t n_layer_inp() const override { return hparams.n_layer() + 1; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

struct murel_model_nemotron_h_moe : murel_model_nemotron_h {
    explicit murel_model_nemotron_h_moe(const murel_model_params& p) : murel_model_nemotron_h(p) {}
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph_mtp;
};

// The stored layers run n_loops times; the repetition is made at load time.
struct murel_model_nanbeige : murel_model_base, llm_graph_builder_i {
    explicit murel_model_nanbeige(const murel_model_params& p) : murel_model_base(p) {}
    uint32_t graph_nodes_per_tensor() const override { return 32; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;

    uint32_t n_loops = 1;
    int32_t n_layer_phys = 0;
    bool skip_loop_final_norm = false;
};

struct murel_model_muse_glimmer : murel_model_base, llm_graph_builder_i {
    explicit murel_model_muse_glimmer(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

struct murel_model_muse_spark : murel_model_base, llm_graph_builder_i {
    explicit murel_model_muse_spark(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

struct llm_graph_context;
struct llm_graph_input_attn_kv_iswa;

namespace murel_mq {
// The attention step both Muse decoders share, up to the output projection;
// head_norm adds the per-head norm of the attention output.
ovra_tensor* muse_attention(const llm_graph_context& g, const murel_layer& l, ovra_tensor* cur, ovra_tensor* pos,
                            llm_graph_input_attn_kv_iswa* inp, bool head_norm, int il);
// Logits scaled and, with a cap, soft-capped.
ovra_tensor* muse_logits(const llm_graph_context& g, ovra_tensor* cur);
}  // namespace murel_mq

// A bidirectional encoder; trailing decision blocks score three question types.
struct murel_model_modern_bert : murel_model_base, llm_graph_builder_i {
    explicit murel_model_modern_bert(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    // The decision head scores with the classifier tensors itself.
    bool pooling_uses_classifier() const override { return n_decision_blocks == 0; }
    struct graph;

    uint32_t n_decision_blocks = 0;
};

namespace murel_mq {

// Q, K and V of layer il through the fused or separate projections.
inline void create_qkv_out(murel_model_base& m, murel_layer& l, int il, int64_t n_q, int64_t n_k, int64_t n_v,
                           int flags = 0) {
    const int64_t n_embd = m.hparams.n_embd;
    m.create_tensor_qkv(l, il, n_embd, n_q, n_k, n_v, flags);
    l.wo = m.create_tensor(tn(m.arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, flags);
}

}  // namespace murel_mq
