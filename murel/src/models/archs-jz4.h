// Decoders whose sub-layers read a learned mixture of earlier residual rows.
#pragma once

#include "murel-graph.h"
#include "murel-model.h"
#include "ovra.h"

#include <string>
#include <vector>

// Hybrid gated delta-net / gated attention decoder with latent-width experts;
// every sub-layer input is a soft-max mixture over all earlier sub-layer outputs.
struct murel_model_zonos3 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_zonos3(const murel_model_params& p) : murel_model_base(p) {}

    struct graph;
    void build_arch_graph(const llm_graph_params& params) const override;

    uint32_t graph_nodes_per_tensor() const override { return 32; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;

    ovra_tensor* output_res_score = nullptr;  // scores of the stack entries before the final norm
};

// Sliding-window decoder with tap mixing of earlier layer inputs, value
// embeddings, XSA, a per-head gate, scalar residual scales, weightless norms
// and sigmoid logit capping.
struct murel_model_limite : murel_model_base, llm_graph_builder_i {
    explicit murel_model_limite(const murel_model_params& p) : murel_model_base(p) {}

    struct graph;
    void build_arch_graph(const llm_graph_params& params) const override;
    // The value embeddings are rows picked by token id.
    bool accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const override;
    murel_rope_params get_rope_params(const murel_cparams& cparams, int il) const override {
        return get_rope_params_context_base(cparams, il);
    }

    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;

    // Tap j of layer il, -1 where none is given.
    int32_t tap(uint32_t il, uint32_t j) const {
        return int32_t(hparams.mudd_tap_indices[il * hparams.n_mudd_taps + j]);
    }

    struct extra_layer {
        ovra_tensor* ve_gate = nullptr;
        ovra_tensor* xsa_alpha = nullptr;
        ovra_tensor* mudd_down = nullptr;
        ovra_tensor* mudd_up = nullptr;
        ovra_tensor* mudd_up_b = nullptr;
    };
    ovra_tensor* value_embd = nullptr;
    std::vector<extra_layer> extra;
};

// Hybrid of per-channel-decay delta-rule layers and rotation-free latent
// attention over hyper-connection streams whose mixing matrix is doubly
// stochastic, with SiTU dense and expert feed-forward blocks.
struct murel_model_raon1_mini : murel_model_base, llm_graph_builder_i {
    explicit murel_model_raon1_mini(const murel_model_params& p) : murel_model_base(p) {}

    struct graph;
    void build_arch_graph(const llm_graph_params& params) const override;

    uint32_t graph_nodes_per_tensor() const override { return 64; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;

    // The mixing tensors of one stream site: fn [hc*n_embd, hc*hc + 1], base [hc*hc + 1], scale [4].
    struct hc_site {
        ovra_tensor* fn = nullptr;
        ovra_tensor* base = nullptr;
        ovra_tensor* scale = nullptr;
    };
    struct extra_layer {
        hc_site attn;
        hc_site ffn;
        ovra_tensor* ssm_rda = nullptr;  // the value-scaling gate of the delta-rule layers
    };
    std::vector<extra_layer> extra;
};

// Hybrid gated delta-net / gated attention decoder over hyper-connection
// streams with low-rank entry and post steps, pooled-key sparse attention and
// experts with a sigmoid-gated shared expert.
struct murel_model_qwen4exp : murel_model_base, llm_graph_builder_i {
    explicit murel_model_qwen4exp(const murel_model_params& p) : murel_model_base(p) {}

    struct graph;
    struct graph_mtp;
    void build_arch_graph(const llm_graph_params& params) const override;

    uint32_t graph_nodes_per_tensor() const override { return 32; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;

    // The tensors of one stream site: norm [E, Hc], up [R, Hc*E], and the
    // down [Hc*E, R] and inject [Hc*E, Hc] projections or their fused form.
    struct hc_site {
        ovra_tensor* norm = nullptr;
        ovra_tensor* down = nullptr;
        ovra_tensor* up = nullptr;
        ovra_tensor* inject = nullptr;
        ovra_tensor* down_inject = nullptr;
    };
    // Per-layer n-gram embeddings are rows picked by hashed token ids of one sequence.
    bool accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const override;

    struct extra_layer {
        hc_site attn;
        hc_site ffn;
        hc_site head;  // NextN layers: the MTP head entry
        // the per-layer n-gram embedding layer
        ovra_tensor* ple_key = nullptr;        // [E, Hc*E]
        ovra_tensor* ple_value = nullptr;      // [E, E]
        ovra_tensor* ple_norm_key = nullptr;   // [E, Hc]
        ovra_tensor* ple_norm_query = nullptr;
        ovra_tensor* ple_norm_conv = nullptr;
        ovra_tensor* ple_conv1d = nullptr;     // [Kp, Hc*E]
    };
    hc_site output_hc;
    std::vector<extra_layer> extra;
    uint32_t kpool = 0;  // pooled-key size of the sparse attention layers; 0: plain attention
};
