// The Granite family, grok, grovemoe, hunyuan, internlm2 and the hierarchical
// recurrent text decoder, with their graph builders.
#pragma once

#include "archs-mq.h"
#include "granite.h"
#include "murel-graph.h"

#include <unordered_map>
#include <vector>

// granitemoe: the granite scales without deepstack inputs or the RoPE switch.
struct murel_model_granite_moe : murel_model_granite {
    explicit murel_model_granite_moe(const murel_model_params& p) : murel_model_granite(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
};

// Granite over the full and sliding-window cache pair, with per-head sinks.
struct murel_model_granite_swa : murel_model_base, llm_graph_builder_i {
    explicit murel_model_granite_swa(const murel_model_params& p) : murel_model_base(p) {}
    // Every layer rotates with the context's frequency base and scale.
    murel_rope_params get_rope_params(const murel_cparams& cparams, int il) const override;
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// Norms on both sides of every sub-layer, GELU experts, soft-capped attention.
struct murel_model_grok : murel_model_base, llm_graph_builder_i {
    explicit murel_model_grok(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// Routed experts plus one chunk expert a group of experts.
struct murel_model_grovemoe : murel_model_base, llm_graph_builder_i {
    explicit murel_model_grovemoe(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;

    struct chunk_experts {
        ovra_tensor* gate = nullptr;
        ovra_tensor* down = nullptr;
        ovra_tensor* up = nullptr;
    };
    std::vector<chunk_experts> chexps;  // one a layer
};

// Q and K normed per head after RoPE; the cached keys carry the K-norm
// weight, which a cache shift divides out and multiplies back.
struct murel_model_hunyuan_moe : murel_model_base, llm_graph_builder_i {
    explicit murel_model_hunyuan_moe(const murel_model_params& p) : murel_model_base(p) {}
    murel_rope_params get_rope_params(const murel_cparams& cparams, int il) const override;
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
};

struct murel_model_hunyuan_vl : murel_model_base, llm_graph_builder_i {
    explicit murel_model_hunyuan_vl(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
};

struct murel_model_hunyuan_dense : murel_model_hunyuan_vl {
    explicit murel_model_hunyuan_dense(const murel_model_params& p) : murel_model_hunyuan_vl(p) {}
    murel_rope_params get_rope_params(const murel_cparams& cparams, int il) const override;
};

struct murel_model_internlm2 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_internlm2(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// Two stacks of layers run in nested cycles; every visit of a stored layer
// has its own cache slot.
struct murel_model_hrm_text : murel_model_base, llm_graph_builder_i {
    explicit murel_model_hrm_text(const murel_model_params& p) : murel_model_base(p) {}
    uint32_t graph_nodes_per_tensor() const override { return 64; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;

    ovra_tensor* z_l_init = nullptr;  // the initial low-level state [n_embd]
};

// Relative-position attention with norm clipping and data-dependent sinks,
// short causal convolutions whose last inputs live in the recurrent part of
// the memory, block-wise attention residuals and sigmoid-routed experts.
struct murel_model_inkling2 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_inkling2(const murel_model_params& p) : murel_model_base(p) {}
    uint32_t graph_nodes_per_tensor() const override { return 32; }
    // The graph also records the final hidden state, after the last layer.
    uint32_t n_layer_inp() const override { return hparams.n_layer() + 1; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    // Layers whose tensors the file stores.
    virtual uint32_t n_layer_run() const { return hparams.n_layer(); }
    struct graph;

    // The tensors of a layer beyond the common record.
    struct layer_ext {
        ovra_tensor* q_clip = nullptr;
        ovra_tensor* sink_proj = nullptr;
        ovra_tensor* rel = nullptr;
        ovra_tensor* rel_bias = nullptr;
        ovra_tensor* rel_clip = nullptr;
        ovra_tensor* k_conv = nullptr;
        ovra_tensor* v_conv = nullptr;
        ovra_tensor* post_conv = nullptr;
        ovra_tensor* ffn_post_conv = nullptr;
        ovra_tensor* q_inp_norm = nullptr;
        ovra_tensor* k_inp_norm = nullptr;
        ovra_tensor* v_inp_norm = nullptr;
        ovra_tensor* k_conv_proj = nullptr;
        ovra_tensor* v_conv_proj = nullptr;
        ovra_tensor* attn_res_query = nullptr;
        ovra_tensor* ffn_res_query = nullptr;
    };
    std::vector<layer_ext> ext;  // one a layer (a cache slot for the looped variant)
    ovra_tensor* output_res_query = nullptr;
    uint32_t conv_channels = 0;  // channels of a layer's convolution state
};

// The loop-control tensors of one core layer: the message query, then the
// down, gain and forget projections for query, key, value and FFN.
struct inkling2_loop_ctrl {
    ovra_tensor* msg_query = nullptr;
    ovra_tensor* down[4] = {};
    ovra_tensor* gain[4] = {};
    ovra_tensor* forget[4] = {};
};

// A contiguous core of the stored layers runs several times; later passes
// take messages from the previous one, and every pass has its own cache slots.
struct murel_model_inkling2_loop : murel_model_inkling2 {
    explicit murel_model_inkling2_loop(const murel_model_params& p) : murel_model_inkling2(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void post_load(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    uint32_t n_layer_run() const override { return uint32_t(n_layer_stored); }
    struct graph;

    int32_t n_layer_stored = 0;
    uint32_t loop_start = 0;
    uint32_t loop_end = 0;
    uint32_t loop_count = 0;
    uint32_t loop_gate_rank = 0;
    bool loop_varying = false;
    std::vector<inkling2_loop_ctrl> loop_ctrl;  // index: core layer - loop_start
};

// FNV-1a over the four bytes of a token id.
struct murel_token_id_hash {
    size_t operator()(int32_t id) const {
        uint32_t h = 2166136261u;
        const uint32_t v = uint32_t(id);
        for (int i = 0; i < 4; i++) h = (h ^ ((v >> (8 * i)) & 0xffu)) * 16777619u;
        return h;
    }
};

// A dense granite decoder with low-rank adapters in the file, switched per
// token by a one-head router layer over the activation tokens of the sequence.
struct murel_model_granite_switch : murel_model_base, llm_graph_builder_i {
    explicit murel_model_granite_switch(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    // The router reads token ids: embedding rows are refused.
    bool accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const override;
    struct graph;

    // A and B stacks, one matrix an adapter number, of the seven adapted weights.
    enum { LORA_Q, LORA_K, LORA_V, LORA_O, LORA_GATE, LORA_UP, LORA_DOWN, LORA_COUNT };
    struct adapter_stacks {
        ovra_tensor* a[LORA_COUNT] = {};
        ovra_tensor* b[LORA_COUNT] = {};
    };
    std::vector<adapter_stacks> lora;  // one a real layer

    uint32_t n_adapters = 0;
    uint32_t adapter_lora_rank = 0;
    float adapter_router_gain = 15.0f;
    std::unordered_map<int32_t, int32_t, murel_token_id_hash> adapter_activate;    // token -> adapter number
    std::unordered_map<int32_t, int32_t, murel_token_id_hash> adapter_substitute;  // token -> embedded token
};
