// The mixture-of-experts and next-token-prediction decoders from J to Z of
// this batch, and the load and request checks they share.
#pragma once

#include "archs-di.h"
#include "archs-mq.h"
#include "archs-mq3.h"
#include "murel-batch.h"

#include <string>
#include <vector>

// Main graph and NextN graph, each over the full/sliding-window cache pair or one cache.
struct murel_model_mellum : murel_model_base, llm_graph_builder_i {
    explicit murel_model_mellum(const murel_model_params& p) : murel_model_base(p) {}
    // Sliding-window layers rotate without context-extension interpolation.
    murel_rope_params get_rope_params(const murel_cparams& cparams, int il) const override;
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    bool accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const override;
    template <bool iswa> struct graph;
    template <bool iswa> struct graph_mtp;
};

#define MUREL_JZ3_GRAPH_CLASS(name)                                            \
    struct name : murel_model_base, llm_graph_builder_i {                      \
        explicit name(const murel_model_params& p) : murel_model_base(p) {}    \
        void load_arch_hparams(murel_model_loader& ml) override;               \
        void load_arch_tensors(murel_model_loader& ml) override;               \
        void build_arch_graph(const llm_graph_params& params) const override;  \
        struct graph;                                                          \
    }

MUREL_JZ3_GRAPH_CLASS(murel_model_maple);
MUREL_JZ3_GRAPH_CLASS(murel_model_llada_moe);
MUREL_JZ3_GRAPH_CLASS(murel_model_rnd1);

#undef MUREL_JZ3_GRAPH_CLASS

// Rotates without frequency factors even when the file holds them.
struct murel_model_llada : murel_model_base, llm_graph_builder_i {
    explicit murel_model_llada(const murel_model_params& p) : murel_model_base(p) {}
    murel_rope_params get_rope_params(const murel_cparams& cparams, int il) const override;
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// Per-layer head counts, sinks, a value scale, experts or dense blocks by
// tensor, and NextN layers run one at a time.
struct murel_model_mimo2 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_mimo2(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    bool accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const override;
    // The final hidden state is recorded as the input of layer n_layer.
    uint32_t n_layer_inp() const override { return hparams.n_layer() + 1; }
    struct graph;
    struct graph_mtp;
};

// Half-rotated full layers, a per-head sigmoid gate, a shared expert beside
// the routed ones, SwiGLU clamps and a NextN block.
struct murel_model_step35 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_step35(const murel_model_params& p) : murel_model_base(p) {}
    // Sliding-window layers rotate without frequency factors.
    murel_rope_params get_rope_params(const murel_cparams& cparams, int il) const override;
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    bool accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const override;
    struct graph;
    struct graph_mtp;
};

// The router reads the layer input before the norm; ReLU-gated experts; a
// 4096 window with unrotated full layers when the file has a window.
struct murel_model_smallthinker : murel_model_base, llm_graph_builder_i {
    explicit murel_model_smallthinker(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    template <bool iswa> struct graph;
};

// Selection on biased router logits, weights from the unbiased ones, one
// shared expert, post-norms, RoPE only on sliding-window layers.
struct murel_model_kolibri1 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_kolibri1(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// Per-layer head counts, a dense lead, experts with a shared expert, an
// optional periodic window and a softplus attention gate per head or element.
struct murel_model_laguna : murel_model_base, llm_graph_builder_i {
    explicit murel_model_laguna(const murel_model_params& p) : murel_model_base(p) {}
    // Sliding-window layers rotate plainly, without the context's extension.
    murel_rope_params get_rope_params(const murel_cparams& cparams, int il) const override;
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// Absorbed latent attention over the K-only cache, four hyper-connection
// streams mixed through a Sinkhorn-normalised matrix, a dense lead, experts
// with a shared expert, and one single-stream NextN block.
struct murel_model_xing4_0 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_xing4_0(const murel_model_params& p) : murel_model_base(p) {}
    uint32_t graph_nodes_per_tensor() const override { return 32; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    bool accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const override;
    struct graph;
    struct graph_mtp;

    // The stream-mixing tensors of a main layer's two halves.
    struct hc_half {
        ovra_tensor* fn = nullptr;     // [n_embd*hc, hc*(hc+2)]
        ovra_tensor* base = nullptr;   // [hc*(hc+2)]
        ovra_tensor* scale = nullptr;  // [3]
    };
    struct hc_layer {
        hc_half attn, ffn;
    };
    std::vector<hc_layer> hc_layers;
};

namespace murel_jz3 {

// A micro-batch that continues from hidden states (an MTP request) cannot
// mix tokens and embedding rows: its token input is one or the other.
inline bool mtp_accepts_ubatch(const murel_ubatch& ubatch, std::string& why) {
    const bool state = ubatch.embd_state != nullptr || (ubatch.data && !ubatch.data->embd_state_row.empty());
    if (state && ubatch.is_mixed()) {
        why = "mixed token/embd ubatch is not supported here";
        return false;
    }
    return true;
}

// A graph condition the loaded file may break: the request fails with `what`.
inline void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

// A file holding only the NextN block serves MTP requests alone.
inline void require_main_layers(const murel_model& m) {
    if (m.hparams.n_layer() == 0 || m.layers[0].attn_norm == nullptr) {
        throw std::runtime_error(m.arch_name() + ": the file holds only the NextN block; only MTP requests are served");
    }
}

// Layers whose tensors were loaded must hold a whole feed-forward half:
// with a router the three expert tensors, without one the dense block.
// With shexp a routed layer must carry the shared expert as well.
void check_ffn_halves(const murel_model_base& m, bool experts_need_gate, bool shexp = false);

}  // namespace murel_jz3
