// The block drafter family: one model class for the plain block drafter, the
// drafter with block convolutions and a selector lattice, the drafter with a
// low-rank Markov head and the drafter with a lattice scorer, and the graph
// base their draft graphs (and the target-shaped stacks) build on.
#pragma once

#include "murel-graph-context.h"
#include "murel-graph.h"
#include "murel-model.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct murel_model_dflash : murel_model_base, llm_graph_builder_i {
    explicit murel_model_dflash(const murel_model_params& p) : murel_model_base(p) {}
    ~murel_model_dflash() override = default;

    enum : int32_t { VARIANT_DFLASH = 0, VARIANT_DFLASH2 = 1, VARIANT_DSPARK = 2, VARIANT_LILICORR = 3 };
    enum : int32_t { FAMILY_OWN = 0, FAMILY_DSV4 = 1, FAMILY_DSV41 = 2, FAMILY_MISTRAL_LARGE4 = 3 };

    int32_t variant = 0;
    int32_t target_family = 0;

    // Per-layer tensors the common layer record has no slot for.
    struct draft_layer {
        ovra_tensor* attn_conv_base = nullptr;
        ovra_tensor* attn_conv_proj = nullptr;
        ovra_tensor* ffn_conv_base = nullptr;
        ovra_tensor* ffn_conv_proj = nullptr;
        ovra_tensor* ctx_mix = nullptr;
        ovra_tensor* ctx_norm = nullptr;
        ovra_tensor* attn_k_ctx = nullptr;
        ovra_tensor* attn_v_ctx = nullptr;
        ovra_tensor* attn_k_ctx_norm = nullptr;
        ovra_tensor* layer_out_scale = nullptr;
        // hyper-connection mixing of the target-shaped stacks
        ovra_tensor* hc_attn_fn = nullptr;
        ovra_tensor* hc_attn_base = nullptr;
        ovra_tensor* hc_attn_scale = nullptr;
        ovra_tensor* hc_ffn_fn = nullptr;
        ovra_tensor* hc_ffn_base = nullptr;
        ovra_tensor* hc_ffn_scale = nullptr;
    };
    std::vector<draft_layer> draft_layers;

    // target-feature projection
    ovra_tensor* fc = nullptr;
    ovra_tensor* fc_s = nullptr;
    ovra_tensor* fc_in_s = nullptr;
    ovra_tensor* mask_embd = nullptr;
    ovra_tensor* output_hc_fn = nullptr;
    ovra_tensor* output_hc_base = nullptr;
    ovra_tensor* output_hc_scale = nullptr;

    // Markov head
    ovra_tensor* markov_w1 = nullptr;
    ovra_tensor* markov_w2 = nullptr;
    ovra_tensor* markov_w2_s = nullptr;
    ovra_tensor* markov_w2_b = nullptr;
    ovra_tensor* conf_proj = nullptr;
    ovra_tensor* conf_proj_b = nullptr;
    ovra_tensor* joint_proj = nullptr;
    ovra_tensor* joint_proj_b = nullptr;
    ovra_tensor* markov_ctx_mix = nullptr;
    ovra_tensor* markov_ctx_norm = nullptr;

    // selector lattice
    ovra_tensor* selector_predecessor = nullptr;
    ovra_tensor* selector_successor = nullptr;
    ovra_tensor* selector_hidden = nullptr;

    // lattice scorer
    struct lilicorr_layer {
        ovra_tensor* attn_norm = nullptr;
        ovra_tensor* ffn_norm = nullptr;
        ovra_tensor* in_proj = nullptr;
        ovra_tensor* in_proj_b = nullptr;
        ovra_tensor* wo = nullptr;
        ovra_tensor* wo_b = nullptr;
        ovra_tensor* wo_s = nullptr;
        ovra_tensor* up = nullptr;
        ovra_tensor* up_b = nullptr;
        ovra_tensor* up_s = nullptr;
        ovra_tensor* down = nullptr;
        ovra_tensor* down_b = nullptr;
        ovra_tensor* down_s = nullptr;
    };
    struct lilicorr_tensors {
        uint32_t factor_dim = 0;
        uint32_t mlp_hidden = 0;
        ovra_tensor *token_proj = nullptr, *token_proj_b = nullptr, *token_proj_s = nullptr;
        ovra_tensor *pass_hidden_proj = nullptr, *pass_hidden_proj_b = nullptr, *pass_hidden_proj_s = nullptr;
        ovra_tensor *feat_norm = nullptr, *feat_norm_b = nullptr;
        ovra_tensor *feat_up = nullptr, *feat_up_b = nullptr;
        ovra_tensor *feat_down = nullptr, *feat_down_b = nullptr;
        ovra_tensor* slot_embedding = nullptr;
        ovra_tensor* rank_embedding = nullptr;
        ovra_tensor* attention_bias = nullptr;
        ovra_tensor *context_proj = nullptr, *context_proj_b = nullptr, *context_proj_s = nullptr;
        std::vector<lilicorr_layer> layers;
        ovra_tensor* output_norm = nullptr;
        ovra_tensor* anchor_norm = nullptr;
        ovra_tensor *factor_input_proj = nullptr, *factor_input_proj_b = nullptr;
        ovra_tensor *out_head = nullptr, *out_head_b = nullptr;
        ovra_tensor *in_head = nullptr, *in_head_b = nullptr;
        ovra_tensor *anchor_out_head = nullptr, *anchor_out_head_b = nullptr;
    } lilicorr;

    int32_t draft_kind() const override { return variant; }
    uint32_t graph_nodes_per_tensor() const override;
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    // Also refuses "d2t" ids outside the vocabulary once the data is read.
    bool load_tensors(murel_model_loader& ml) override;
    // Why this draft cannot run beside the target's context, or empty when it can.
    std::string check_target(const murel_model& target) const;
    void build_arch_graph(const llm_graph_params& params) const override;
    // Draft micro-batches must come as equal blocks, one a sequence.
    bool accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const override;

    // hyper-parameter steps
    void load_hparams_dsv4_draft(murel_model_loader& ml);
    void check_lilicorr_metadata(murel_model_loader& ml);
    // Refuses files whose sizes the graphs would divide by or index past.
    void check_draft_hparams() const;

    // tensor steps
    void load_tensors_dflash2();
    void load_tensors_dspark(int64_t n_draft_vocab);
    void load_conv_tensors();
    void load_tensors_lilicorr(murel_model_loader& ml);
    void load_layers_dflash();
    void load_layers_dsv4();
    void load_layers_mistral_large4();
    // Refuses tensor sets the graphs would fail on.
    void check_draft_tensors() const;

    struct graph_base;
    struct graph_dflash;
    struct graph_dflash2;
    struct graph_dspark;
    struct graph_lilicorr;
    template <bool encoder> struct graph;
    // The stack shaped like a deepseek4 target's layers, on that target's graph steps.
    struct graph_dsv4;
    // The single-pass stack (FAMILY_DSV41): each block reads the streams with the previous block's weights.
    struct graph_dsv41;
    void build_graph_dsv4(const llm_graph_params& params) const;
    // The stack shaped like a latent-attention (Mistral Large 4) target's layers.
    struct graph_mistral_large4;
    void build_graph_mistral_large4(const llm_graph_params& params) const;
};

// What every draft graph of the family shares: the position input, the
// attention input over the draft cache, and the steps below.
struct murel_model_dflash::graph_base : llm_graph_context {
    explicit graph_base(const llm_graph_params& params);

    const murel_model_dflash& dmodel;
    int64_t n_embd_head = 0;
    bool uses_swa_pair = false;
    std::array<int32_t, 4> rope_sections = {};
    ovra_tensor* inp_pos = nullptr;
    llm_graph_input_attn_kv* inp_attn = nullptr;
    llm_graph_input_attn_kv_iswa* inp_attn_swa = nullptr;

    // The injection of a target-features micro-batch into the draft cache;
    // returns the projected features (null on the per-layer mixing path).
    ovra_tensor* build_target_kv() const;
    ovra_tensor* build_inp_tokens() const;
    // The draft layer stack over a block micro-batch; the final-norm hidden state.
    ovra_tensor* build_layers(ovra_tensor* tokens) const;
    // Logits in the target's vocabulary, set as the result's logits.
    ovra_tensor* build_output(ovra_tensor* hidden) const;
    ovra_tensor* build_draft_rope(ovra_tensor* x, ovra_tensor* pos, int il) const;
    void build_kv_store(ovra_tensor* k, ovra_tensor* v, int il) const;
    // Whether the micro-batch carries captured target rows.
    bool is_target_features() const { return ubatch.embd != nullptr || ubatch.embd_row != nullptr; }
};

struct murel_model_dflash::graph_dflash : graph_base {
    explicit graph_dflash(const llm_graph_params& params);
};

struct murel_model_dflash::graph_dflash2 : graph_base {
    explicit graph_dflash2(const llm_graph_params& params);
};

struct murel_model_dflash::graph_dspark : graph_base {
    explicit graph_dspark(const llm_graph_params& params);
};

struct murel_model_dflash::graph_lilicorr : graph_base {
    explicit graph_lilicorr(const llm_graph_params& params);
    void build_lilicorr_lattice(ovra_tensor* tok_embd, ovra_tensor* anchors) const;
};

// ---- shared steps (also used by the target-shaped draft stacks) ----

// Refuses a micro-batch mixing token and embedding rows.
void dflash_require_unmixed(const murel_ubatch& ubatch);
// The captured target rows [W, n_tokens]: caller rows or rows of the target's layer-input buffer.
ovra_tensor* build_inp_target_rows(const llm_graph_context& g, llm_graph_input_embd* inp, int64_t width);
// The projected and normalised target features [n_embd, n_tokens].
ovra_tensor* build_target_features(const llm_graph_context& g, const murel_model_dflash& m);
// The draft's own token embeddings, else the target model's.
ovra_tensor* dflash_target_tok_embd(const llm_graph_context& g, const murel_model_dflash& m);
// The draft's own output head and its scale, else the target model's.
std::pair<ovra_tensor*, ovra_tensor*> dflash_output_proj(const llm_graph_context& g, const murel_model_dflash& m);
// The anchor embedding at position 0 of every block and the mask rows behind it.
ovra_tensor* build_inp_anchor_mask_embd(const llm_graph_context& g, const murel_model_dflash& m, ovra_tensor* tokens);
// x [w, n] widened to total columns with minus infinity before start and after the window.
ovra_tensor* pad_vocab_window(ovra_context* ctx, ovra_tensor* x, int64_t start, int64_t total);
// The Markov correction of the result's logits, block by block (hidden and state may be null).
void build_markov_head(const llm_graph_context& g, const murel_model_dflash& m, ovra_tensor* tokens,
                       ovra_tensor* hidden, ovra_tensor* state, bool softcap);
// Depthwise convolution of x [n_embd, n_tokens] inside every block with the
// kernel of one side (0 before, 1 after the sub-layer).
ovra_tensor* build_block_conv(const llm_graph_context& g, const murel_model_dflash& m, ovra_tensor* x,
                              ovra_tensor* dyn, ovra_tensor* base, int side);
// Candidate transition scores of every block position, set as the result's h_nextn.
void build_selector_lattice(const llm_graph_context& g, const murel_model_dflash& m, ovra_tensor* tokens);
// Positions of blocks: b blocks of L tokens, or false when the micro-batch is not made of equal blocks.
bool dflash_blocks(const murel_ubatch& ubatch, int64_t& n_blocks, int64_t& block_len);
