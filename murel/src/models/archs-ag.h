// The decoders and encoders from A to G, and the graph pieces they share.
#pragma once

#include "archs-mq.h"
#include "graph-helpers.h"
#include "murel-graph-context.h"

#include <string>
#include <vector>

#define MUREL_AG_GRAPH_CLASS(name)                                              \
    struct name : murel_model_base, llm_graph_builder_i {                       \
        explicit name(const murel_model_params& p) : murel_model_base(p) {}     \
        void load_arch_hparams(murel_model_loader& ml) override;                \
        void load_arch_tensors(murel_model_loader& ml) override;                \
        void build_arch_graph(const llm_graph_params& params) const override;   \
        struct graph;                                                           \
    }

MUREL_AG_GRAPH_CLASS(murel_model_gptneox);
MUREL_AG_GRAPH_CLASS(murel_model_bloom);
MUREL_AG_GRAPH_CLASS(murel_model_codeshell);
MUREL_AG_GRAPH_CLASS(murel_model_baichuan);
MUREL_AG_GRAPH_CLASS(murel_model_chatglm);
MUREL_AG_GRAPH_CLASS(murel_model_chameleon);
MUREL_AG_GRAPH_CLASS(murel_model_bitnet);
MUREL_AG_GRAPH_CLASS(murel_model_dbrx);
MUREL_AG_GRAPH_CLASS(murel_model_arctic);
MUREL_AG_GRAPH_CLASS(murel_model_deepseek);
MUREL_AG_GRAPH_CLASS(murel_model_deci);
MUREL_AG_GRAPH_CLASS(murel_model_arcee);
MUREL_AG_GRAPH_CLASS(murel_model_apertus);
MUREL_AG_GRAPH_CLASS(murel_model_beam);
MUREL_AG_GRAPH_CLASS(murel_model_afmoe);

#undef MUREL_AG_GRAPH_CLASS

// Learned positions: the table's rows bound the positions of a micro-batch.
struct murel_model_gpt2 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_gpt2(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    bool accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const override;
    struct graph;
};

// Embedding rows need multi-section RoPE: other files refuse them.
struct murel_model_glm4 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_glm4(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    bool accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const override;
    struct graph;
};

// The parallel-block decoder over one KV cache.
struct murel_model_command_r : murel_model_base, llm_graph_builder_i {
    explicit murel_model_command_r(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// The parallel block over the full/sliding-window pair, RoPE in window layers
// only, every layer at the context's base frequency and scale.
struct murel_model_cohere2 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_cohere2(const murel_model_params& p) : murel_model_base(p) {}
    murel_rope_params get_rope_params(const murel_cparams& cparams, int il) const override;
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// cohere2 with routed and shared experts after dense leading layers, and a
// next-token block run by graph_mtp.
struct murel_model_cohere2moe : murel_model_cohere2 {
    explicit murel_model_cohere2moe(const murel_model_params& p) : murel_model_cohere2(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
    struct graph_mtp;
};

// Language and vision expert weights over one KV cache, picked per
// micro-batch (token ids or embedding rows); RoPE with fixed parameters.
struct murel_model_cogvlm : murel_model_base, llm_graph_builder_i {
    explicit murel_model_cogvlm(const murel_model_params& p) : murel_model_base(p) {}
    murel_rope_params get_rope_params(const murel_cparams& cparams, int il) const override;
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    bool accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const override;
    struct graph;

    // The layers with the vision expert's projections in place of the language ones.
    std::vector<murel_layer> vis_layers;
};

// Encoder without a cache; the learned position table bounds the positions.
struct murel_model_bert : murel_model_base, llm_graph_builder_i {
    explicit murel_model_bert(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    bool accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const override;
    struct graph;
};

// Per-head Q/K norms, attention sinks, per-layer window and rotation patterns
// over the full/sliding-window cache pair, dense then routed plus shared experts.
struct murel_model_flint : murel_model_base, llm_graph_builder_i {
    explicit murel_model_flint(const murel_model_params& p) : murel_model_base(p) {}
    // Every layer rotates with the context's base frequency and scale.
    murel_rope_params get_rope_params(const murel_cparams& cparams, int il) const override;
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

namespace murel_ag {

// Whether every position of the micro-batch has a row in a learned table of
// n_rows rows; else why names the first one that has none.
bool positions_fit(const murel_ubatch& ubatch, int64_t n_rows, std::string& why);

// The layer-norm epsilon (required, positive) and the head layout; rot_is_head
// where the graph rotates whole heads.
void load_ln_hparams(murel_model_base& m, murel_model_loader& ml, bool rot_is_head);

// The RMS epsilon (required, positive) and the head layout: q_is_n_embd where
// the query width is n_embd, rot_is_head where the graph rotates whole heads.
void load_rms_hparams(murel_model_base& m, murel_model_loader& ml, bool q_is_n_embd, bool rot_is_head);

// The chatglm and glm4 tensors: a doubled up projection for the fused SwiGLU;
// glm4 adds the post-norms, its trailing next-token layers (loaded unused)
// and a precision hint on the attention output and down projections.
void load_glm_tensors(murel_model_base& m, bool glm4);

// The rotary frequency factors of layer il, one file tensor for every layer:
// the long and short factors for long-rope files, else the frequency table.
void create_rope_factors(murel_model_base& m, murel_layer& l, int il);

// The attention input of a parallel-block graph: one cache or the window pair.
struct par_attn {
    llm_graph_input_attn_kv* kv = nullptr;
    llm_graph_input_attn_kv_iswa* iswa = nullptr;
};

// Attention and feed-forward block of layer il, both on its normed input x
// (reduced to `rows` after the attention when given): Q and K layer-normed
// per head where the layer has norms and rotated where it rotates; a dense,
// or a routed block with the shared experts averaged in. Names carry prefix.
std::pair<ovra_tensor*, ovra_tensor*> parallel_block(const llm_graph_context& g, ovra_tensor* x,
                                                     ovra_tensor* inp_pos, const par_attn& inp, ovra_tensor* rows,
                                                     int il, const std::string& prefix);

// The command-r, cohere2 and cohere2moe decoder: layer output = block + input
// + attention; the final norm is the next-token state (all rows when the
// context captures them unmasked); logits times the logit scale.
void parallel_decoder(const llm_graph_context& g, llm_norm_type norm, bool iswa);

// Logits of h through head (with its scale tensor), times the logit scale when set.
ovra_tensor* scaled_logits(const llm_graph_context& g, ovra_tensor* head, ovra_tensor* head_s, ovra_tensor* h);

// The sliding-window settings of cohere2 and cohere2moe: the window pattern
// (period 4, the full layer last or first), the window (required, at least
// one position) and the window base frequency; the caller sets the RoPE flags.
void load_cohere_window(murel_model_base& m, murel_model_loader& ml, bool dense_first);

// Choices of the gated-attention mixture-of-experts stack (beam, afmoe).
struct gated_opts {
    bool embd_scale = false;  // input rows times sqrt(n_embd)
    bool depth_mix = false;   // block outputs mixed into the residual by depth, else added
    bool temperature = false; // global layers scale their queries by the position temperature
    float softcap = 0.0f;     // > 0: final logits soft-capped
};

// Sandwich-normed layers over the full/sliding-window pair: per-head RMS Q/K
// norms, the attention result gated by a sigmoid of the normed input (plus a
// per-head bias where the layer has one), dense leading layers, then routed
// experts with a selection bias and shared experts added in; the logits.
void gated_moe_decoder(const llm_graph_context& g, const gated_opts& o);

// The routing keys of beam and afmoe: dense lead, per-layer expert width,
// gating (0 or absent: sigmoid), weight scale and normalisation; refuses
// gating kinds the router lacks and expert counts it cannot route.
void load_gated_routing(murel_model_base& m, murel_model_loader& ml, bool required);

// The layer tensors of beam and afmoe; the shared experts are S wide.
void load_gated_tensors(murel_model_base& m, bool gate_bias, int64_t S);

// Choices of the classic layer-norm decoders' tensors.
struct classic_opts {
    bool pos_table = false;    // learned position table of n_ctx_train rows
    bool inp_norm = false;     // token-embedding norm before the first layer
    bool head_optional = false;  // without a head the token embedding serves (tied)
    bool output_bias = false;
    bool embd_from_head = false;  // without a token embedding the head serves as one
    bool qkv_group = false;    // fused or separate Q, K, V
};

// Token embedding, position table, norms, head and the biased layer-norm
// layers with a fused QKV and a GELU block.
void load_classic_tensors(murel_model_base& m, const classic_opts& o);

}  // namespace murel_ag
