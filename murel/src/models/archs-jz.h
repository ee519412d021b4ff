// The dense decoders, encoder-decoder, audio-token and scoring architectures
// from J to M and Q to Z, and the load steps they share.
#pragma once

#include "archs-mq.h"
#include "murel-graph.h"

#define MUREL_JZ_GRAPH_CLASS(name, base)                                        \
    struct name : base, llm_graph_builder_i {                                   \
        explicit name(const murel_model_params& p) : base(p) {}                 \
        void load_arch_hparams(murel_model_loader& ml) override;                \
        void load_arch_tensors(murel_model_loader& ml) override;                \
        void build_arch_graph(const llm_graph_params& params) const override;   \
        struct graph;                                                           \
    }

MUREL_JZ_GRAPH_CLASS(murel_model_murel, murel_model_base);
MUREL_JZ_GRAPH_CLASS(murel_model_stablelm, murel_model_base);
MUREL_JZ_GRAPH_CLASS(murel_model_starcoder2, murel_model_base);
MUREL_JZ_GRAPH_CLASS(murel_model_xverse, murel_model_base);
MUREL_JZ_GRAPH_CLASS(murel_model_seed_oss, murel_model_base);
MUREL_JZ_GRAPH_CLASS(murel_model_smollm3, murel_model_base);
MUREL_JZ_GRAPH_CLASS(murel_model_jais, murel_model_base);
MUREL_JZ_GRAPH_CLASS(murel_model_jais2, murel_model_base);
MUREL_JZ_GRAPH_CLASS(murel_model_talkie, murel_model_base);
MUREL_JZ_GRAPH_CLASS(murel_model_spark2_5, murel_model_base);

#undef MUREL_JZ_GRAPH_CLASS

// The murel layers without a cache or a head: t_embd for pooling.
struct murel_model_murel_embed : murel_model_murel {
    explicit murel_model_murel_embed(const murel_model_params& p) : murel_model_murel(p) {}
    void build_arch_graph(const llm_graph_params& params) const override;
};

// The murel tensors without RoPE: positions enter through the linear score bias.
struct murel_model_refact : murel_model_murel {
    explicit murel_model_refact(const murel_model_params& p) : murel_model_murel(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// Learned absolute positions: a position past the table's rows is refused.
struct murel_model_starcoder : murel_model_base, llm_graph_builder_i {
    explicit murel_model_starcoder(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    bool accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const override;
    struct graph;
};

namespace murel_jz {

// Positions of the micro-batch all lie in [0, rows); else `why` names the
// first one that does not and the table's length.
bool positions_below(const murel_ubatch& ub, int64_t rows, const char* table, std::string& why);

}  // namespace murel_jz

// The encoder-decoder with relative-position buckets. The standard layer
// fields hold the decoder's self-attention and block; the encoder layers and
// the cross attention have records of their own.
struct murel_model_t5 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_t5(const murel_model_params& p, bool with_decoder = true)
        : murel_model_base(p), with_decoder(with_decoder) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    template <bool encoder> struct graph;

    struct enc_layer {
        ovra_tensor *attn_norm = nullptr, *rel_b = nullptr, *wq = nullptr, *wk = nullptr, *wv = nullptr,
                    *wo = nullptr, *ffn_norm = nullptr, *ffn_gate = nullptr, *ffn_down = nullptr, *ffn_up = nullptr;
    };
    struct cross_layer {
        ovra_tensor *norm = nullptr, *rel_b = nullptr, *wq = nullptr, *wk = nullptr, *wv = nullptr, *wo = nullptr;
    };
    const bool with_decoder;
    uint32_t n_enc_layer = 0;  // the decoder's count is n_layer
    std::vector<enc_layer> enc;
    std::vector<cross_layer> xattn;
};

// The t5 encoder alone, as an embedding model.
struct murel_model_t5encoder : murel_model_t5 {
    explicit murel_model_t5encoder(const murel_model_params& p) : murel_model_t5(p, false) {}
};

// The audio-token decoder: a convolution, the posnet and ConvNeXt blocks,
// one output row per token, no memory. Its convolutions run along the
// micro-batch, so a micro-batch holds one sequence.
struct murel_model_wavtokenizer_dec : murel_model_base, llm_graph_builder_i {
    explicit murel_model_wavtokenizer_dec(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    bool accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const override;
    struct graph;

    struct posnet_block {
        ovra_tensor *norm1 = nullptr, *norm1_b = nullptr, *conv1 = nullptr, *conv1_b = nullptr;
        ovra_tensor *norm2 = nullptr, *norm2_b = nullptr, *conv2 = nullptr, *conv2_b = nullptr;
        ovra_tensor *attn_norm = nullptr, *attn_norm_b = nullptr;
        ovra_tensor *q = nullptr, *q_b = nullptr, *k = nullptr, *k_b = nullptr, *v = nullptr, *v_b = nullptr;
        ovra_tensor *o = nullptr, *o_b = nullptr;
    };
    struct convnext_block {
        ovra_tensor *dw = nullptr, *dw_b = nullptr, *norm = nullptr, *norm_b = nullptr;
        ovra_tensor *pw1 = nullptr, *pw1_b = nullptr, *pw2 = nullptr, *pw2_b = nullptr, *gamma = nullptr;
    };
    ovra_tensor *conv1d = nullptr, *conv1d_b = nullptr;
    std::vector<posnet_block> posnet;
    std::vector<convnext_block> convnext;
};

// Speech-side encoders without memory whose head is the token embedding.
// tiny-voca: a depth-wise convolution over the positions of each sequence
// before every feed-forward block.
struct murel_model_tiny_voca : murel_model_base, llm_graph_builder_i {
    explicit murel_model_tiny_voca(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// kokoro: a narrower input embedding projected up, learned positions, one
// layer's weights applied n_layer times. Positions past the table are refused.
struct murel_model_kokoro : murel_model_tiny_voca {
    explicit murel_model_kokoro(const murel_model_params& p) : murel_model_tiny_voca(p) {}
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    bool accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const override;
    struct graph;

    ovra_tensor* embd_proj = nullptr;
    ovra_tensor* embd_proj_b = nullptr;
};

// The qwen3 decoder with a head that scores option spans against one
// question span of the batch, one score an output row ("result_decision").
struct murel_model_vllm_decision2 : murel_model_qwen3 {
    explicit murel_model_vllm_decision2(const murel_model_params& p) : murel_model_qwen3(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    // Requests without one question span and at least one option span of one sequence are refused.
    bool accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const override;
    struct graph;
    struct input_decision;

    ovra_tensor *option_norm = nullptr, *option_norm_b = nullptr, *query_norm = nullptr, *query_norm_b = nullptr;
    ovra_tensor *key = nullptr, *query = nullptr, *option_mlp = nullptr, *option_mlp_b = nullptr;
    ovra_tensor *query_mlp = nullptr, *scorer_out = nullptr;
};

// Q and K normed per head after RoPE: the cached keys carry the K-norm weight.
struct murel_model_maincoder : murel_model_base, llm_graph_builder_i {
    explicit murel_model_maincoder(const murel_model_params& p) : murel_model_base(p) {}
    murel_rope_params get_rope_params(const murel_cparams& cparams, int il) const override;
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// Sliding-window layers (the only rotated ones) beside full layers, Q/K
// norms before the rotation, post-norms, and experts in a latent width on
// every n-th layer.
struct murel_model_maion_coder : murel_model_base, llm_graph_builder_i {
    explicit murel_model_maion_coder(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// Rotated sliding-window layers beside unrotated full layers, post-norms, an
// optional element-wise output gate, a per-layer SwiGLU clamp and a value
// input mixed from the token embeddings.
struct murel_model_ricursive : murel_model_base, llm_graph_builder_i {
    explicit murel_model_ricursive(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;

    std::vector<ovra_tensor*> vres_lambda;  // one a layer, or none
};

// Routed experts with a shared one on every n-th layer, unrotated layers with
// a position-dependent query temperature, chunked attention elsewhere.
struct murel_model_murel4 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_murel4(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;

    bool qk_norm = true;  // weightless Q/K norms on the rotated layers
};

// maincoder's tensors; heads normed in halves and rotated in three spans by a
// sequence position and two spatial coordinates.
struct murel_model_sensenova_u1 : murel_model_maincoder {
    explicit murel_model_sensenova_u1(const murel_model_params& p) : murel_model_maincoder(p) {}
    murel_rope_params get_rope_params(const murel_cparams& cparams, int il) const override {
        return murel_model_base::get_rope_params(cparams, il);
    }
    void load_arch_hparams(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;

    float freq_base_spatial = 0.0f;
};
