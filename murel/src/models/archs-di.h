// The draft model and the dense, sandwich-norm, mixture-of-experts and hybrid
// decoders from D to I, and the graph pieces they share.
#pragma once

#include "archs-mq.h"
#include "graph-helpers.h"
#include "murel-graph-context.h"

#define MUREL_DI_GRAPH_CLASS(name, base)                                        \
    struct name : base, llm_graph_builder_i {                                   \
        explicit name(const murel_model_params& p) : base(p) {}                 \
        void load_arch_hparams(murel_model_loader& ml) override;                \
        void load_arch_tensors(murel_model_loader& ml) override;                \
        void build_arch_graph(const llm_graph_params& params) const override;   \
        struct graph;                                                           \
    }

MUREL_DI_GRAPH_CLASS(murel_model_dream, murel_model_base);
MUREL_DI_GRAPH_CLASS(murel_model_ernie4_5, murel_model_base);
MUREL_DI_GRAPH_CLASS(murel_model_exaone, murel_model_base);
MUREL_DI_GRAPH_CLASS(murel_model_eurobert, murel_model_base);
MUREL_DI_GRAPH_CLASS(murel_model_domyn_edge, murel_model_base);
MUREL_DI_GRAPH_CLASS(murel_model_dots1, murel_model_base);
MUREL_DI_GRAPH_CLASS(murel_model_exaone_moe, murel_model_base);
MUREL_DI_GRAPH_CLASS(murel_model_falcon, murel_model_base);
MUREL_DI_GRAPH_CLASS(murel_model_falcon_h1, murel_model_base);

#undef MUREL_DI_GRAPH_CLASS

// Loads as ernie4_5 does; its graph has the routed layers.
struct murel_model_ernie4_5_moe : murel_model_ernie4_5 {
    explicit murel_model_ernie4_5_moe(const murel_model_params& p) : murel_model_ernie4_5(p) {}
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// Two graphs: over the full/sliding-window cache pair, or over one cache.
struct murel_model_exaone4 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_exaone4(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    template <bool iswa> struct graph;
};

// Latent attention with a sparse indexer on full layers and its own widths on
// sliding-window layers, a per-head output gate, routed experts.
struct murel_model_dots3note : murel_model_base, llm_graph_builder_i {
    explicit murel_model_dots3note(const murel_model_params& p) : murel_model_base(p) {}
    // Sliding-window layers keep the context's frequency scale.
    murel_rope_params get_rope_params(const murel_cparams& cparams, int il) const override;
    murel_rope_params get_rope_params_alt(const murel_cparams& cparams, int il) const override;
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// One-layer draft model: an encoder graph projecting three target layers'
// features, a decoder graph over tokens and those projected rows.
struct murel_model_eagle3 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_eagle3(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    // Refuses a d2t map naming ids outside the vocabulary once its data is read.
    bool load_tensors(murel_model_loader& ml) override;
    // Both graphs read caller rows: target features or g rows.
    bool accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const override;
    template <bool encoder> struct graph;

    uint32_t n_embd_tgt = 0;
    ovra_tensor* fc = nullptr;
};

namespace murel_di {

// Choices of the pre-norm decoder stack the dense and routed families share.
struct prenorm_opts {
    enum attn_kind { no_cache, kv, kv_iswa } attn = kv;
    bool qk_norm = false;       // per-head RMS norms of Q and K before the rotation
    bool attn_norm_name = true; // name the pre-attention norm
    const char* attn_out_name = nullptr;  // name of the attention result, if any
    bool ffn_sum_name = false;  // the feed-forward block plus residual is named "ffn_out" too
    // routed layers (those with a router): gating, normalised weights, scale
    int32_t gating = LLM_EXPERT_GATING_FUNC_SOFTMAX;
    bool norm_w = false;
    float w_scale = 0.0f;
    bool cvec = true;           // layer outputs go through the control vector
};

// Input embedding through the final norm (stored as t_embd); returns the normed output rows.
ovra_tensor* prenorm_trunk(const llm_graph_context& g, const prenorm_opts& o);

// Reads a per-layer u32/i32 array key into a 512-entry table, refusing one
// shorter than the main layers; false when the key is absent and not required.
bool load_layer_flags(murel_model_base& m, murel_model_loader& ml, murel_meta_key kid,
                      std::array<uint32_t, 512>& out, bool required);

// The sliding-window layers: a per-layer array (refused when shorter than the
// main layers) or a period.
void load_swa_layers(murel_model_base& m, murel_model_loader& ml, uint32_t period, bool dense_first);

// A sliding window must hold at least the current token.
void require_window(const murel_model_base& m);

// Choices of the post-norm layer beyond the defaults of exaone4 and domynedge.
struct sandwich_opts {
    llm_ffn_op_type ffn = LLM_FFN_SILU;
    bool qk_norm = true;                 // per-head RMS norms of Q and K before the rotation
    float q_scale = 0.0f;                // non-zero: Q times q_scale, the scores unscaled
    const char* sum_name = "ffn_inp";    // the attention block plus residual
    bool post_ffw_name_il = false;       // "ffn_post_norm" named with the layer index
    llm_graph_input_attn_no_cache* no_cache = nullptr;  // attend within the micro-batch
};

// Layer il of the post-norm stack: attention (after a pre-norm when the layer
// has attn_norm) and feed-forward block, each normalised before its residual.
ovra_tensor* sandwich_layer(const llm_graph_context& g, ovra_tensor* inpL, ovra_tensor* inp_pos,
                            llm_graph_input_attn_kv* inp_kv, llm_graph_input_attn_kv_iswa* inp_iswa,
                            ovra_tensor* inp_out_ids, int il, const sandwich_opts& o = sandwich_opts());

// The routing keys of dots1 and exaone-moe (dense lead, expert width, weight
// scale and normalisation, gating); refuses a gating kind the router lacks.
void load_routing_keys(murel_model_base& m, murel_model_loader& ml, bool gating_required);

// Router, optional selection bias and expert tensors of a routed layer il.
void create_routed(murel_model_base& m, murel_layer& l, int il, int64_t n_ff_exp, bool gate_optional,
                   int64_t n_ff_shexp);

}  // namespace murel_di
