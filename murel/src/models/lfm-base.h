// The short-convolution decoders: the builder base with the gated short
// convolution and the feed-forward blocks, and the architecture classes
// built on it.
#pragma once

#include "archs-mq.h"
#include "murel-graph-context.h"
#include "murel-graph.h"

class murel_memory_recurrent_context;

struct llm_build_lfm_base : llm_graph_context {
    explicit llm_build_lfm_base(const llm_graph_params& params) : llm_graph_context(params) {}

    // The gated short convolution of layer il over cur [n_embd, n_tokens],
    // continuing each sequence's stored last l_cache - 1 gated inputs; the
    // centred form (a model that is not causal) looks both ways.
    ovra_tensor* build_shortconv_block(const murel_memory_recurrent_context* mctx, llm_graph_input_rs* inp,
                                       ovra_tensor* cur, int il) const;
    // The same over the micro-batch alone: a token sees the l_cache - 1
    // positions before it in its own sequence, zeros past the sequence start.
    // back_mask [n_tokens, l_cache - 1]: column d - 1 is 1 where the token d
    // rows earlier is reachable.
    ovra_tensor* build_shortconv_block_stateless(ovra_tensor* cur, ovra_tensor* back_mask, int il) const;
    // SwiGLU with the layer's gate in parallel.
    ovra_tensor* build_dense_ffn(ovra_tensor* cur, int il) const;
    // The layer's routed SiLU experts, weights renormalised to sum 1.
    ovra_tensor* build_moe_ffn(ovra_tensor* cur, int il) const;
};

// Neighbour masks of a stateless convolution over the micro-batch, filled
// from each token's sequence and position.
struct llm_graph_input_conv_mask : llm_graph_input_i {
    // n_back masks for the rows 1 .. n_back before; media_aware: a text row
    // after a media row is no right neighbour.
    llm_graph_input_conv_mask(int64_t n_back, bool media_aware) : n_back(n_back), media_aware(media_aware) {}
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params&) override { return false; }

    const int64_t n_back;
    const bool media_aware;
    ovra_tensor* back_mask = nullptr;  // F32 [n_tokens, n_back]; prev_mask is its first column
    ovra_tensor* prev_mask = nullptr;  // F32 [1, n_tokens]
    ovra_tensor* next_mask = nullptr;  // F32 [1, n_tokens]
};

// The attention mask of the decision model over the micro-batch: keys of the
// query's own sequence only; media rows see media rows alone, and with
// isolate_kinds text rows see text rows alone.
struct llm_graph_input_attn_media : llm_graph_input_attn_no_cache {
    llm_graph_input_attn_media(const murel_hparams& hparams, const murel_cparams& cparams, bool isolate_kinds)
        : llm_graph_input_attn_no_cache(hparams, cparams), isolate_kinds(isolate_kinds) {}
    void set_input(const murel_ubatch* ubatch) override;
    bool can_reuse(const llm_graph_params&) override { return false; }

    const bool isolate_kinds;
};

namespace murel_lfm {
// The short-convolution keys every LFM file has (kernel length, RMS epsilon)
// and the layer kinds: a layer without KV heads is a convolution layer.
void load_shortconv_hparams(murel_model_base& m, murel_model_loader& ml);
}  // namespace murel_lfm

// True where micro-batch row i carries an embedding row instead of a token id.
bool murel_ubatch_is_media(const murel_ubatch& ub, uint32_t i);

struct murel_model_lfm2 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_lfm2(const murel_model_params& p) : murel_model_base(p) {}
    // Every layer, window or not, rotates with the context's base and scale.
    murel_rope_params get_rope_params(const murel_cparams& cparams, int il) const override;
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    // The decision head applies its classifier itself.
    bool pooling_uses_classifier() const override { return hparams.n_layer_decision == 0; }
    template <bool iswa> struct graph;
    struct graph_decision;

protected:
    // The decision head's keys and checks, and its tensors.
    void load_decision_hparams(murel_model_loader& ml);
    void load_decision_tensors();
    void build_arch_decision_graph(const llm_graph_params& params) const;
    // The keys and checks lfm2 and lfm2moe share.
    void load_lfm_hparams(murel_model_loader& ml);
    void load_lfm_tensors(bool moe);
};

struct murel_model_lfm2moe : murel_model_lfm2 {
    explicit murel_model_lfm2moe(const murel_model_params& p) : murel_model_lfm2(p) {}
    murel_rope_params get_rope_params(const murel_cparams& cparams, int il) const override {
        return murel_model_base::get_rope_params(cparams, il);
    }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
};

struct murel_model_lfm3 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_lfm3(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    template <bool non_causal> struct graph;
};
