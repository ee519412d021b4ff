// The dense, mixture-of-experts, hybrid and encoder architectures from M to Q
// that load through the generic path, and the load-time checks they share.
#pragma once

#include "murel-graph-context.h"
#include "murel-graph.h"
#include "murel-impl.h"
#include "murel-model.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

// Classes with a forward graph of their own; `graph` builds it in its constructor.
#define MUREL_MQ_GRAPH_CLASS(name)                                             \
    struct name : murel_model_base, llm_graph_builder_i {                      \
        explicit name(const murel_model_params& p) : murel_model_base(p) {}    \
        void load_arch_hparams(murel_model_loader& ml) override;               \
        void load_arch_tensors(murel_model_loader& ml) override;               \
        void build_arch_graph(const llm_graph_params& params) const override;  \
        struct graph;                                                          \
    }

MUREL_MQ_GRAPH_CLASS(murel_model_qwen);
MUREL_MQ_GRAPH_CLASS(murel_model_qwen2);
MUREL_MQ_GRAPH_CLASS(murel_model_qwen3);
MUREL_MQ_GRAPH_CLASS(murel_model_qwen3vl);
MUREL_MQ_GRAPH_CLASS(murel_model_qwen2moe);
MUREL_MQ_GRAPH_CLASS(murel_model_qwen3moe);
MUREL_MQ_GRAPH_CLASS(murel_model_qwen3vlmoe);
MUREL_MQ_GRAPH_CLASS(murel_model_plamo2);
MUREL_MQ_GRAPH_CLASS(murel_model_plm);
MUREL_MQ_GRAPH_CLASS(murel_model_pockettts);
MUREL_MQ_GRAPH_CLASS(murel_model_olmo);
MUREL_MQ_GRAPH_CLASS(murel_model_olmoe);
MUREL_MQ_GRAPH_CLASS(murel_model_phi2);
MUREL_MQ_GRAPH_CLASS(murel_model_phimoe);
MUREL_MQ_GRAPH_CLASS(murel_model_openai_moe);
MUREL_MQ_GRAPH_CLASS(murel_model_neo_bert);
MUREL_MQ_GRAPH_CLASS(murel_model_nomic_bert);
MUREL_MQ_GRAPH_CLASS(murel_model_nomic_bert_moe);
MUREL_MQ_GRAPH_CLASS(murel_model_nemotron);
MUREL_MQ_GRAPH_CLASS(murel_model_orion);
MUREL_MQ_GRAPH_CLASS(murel_model_plamo);
MUREL_MQ_GRAPH_CLASS(murel_model_paddleocr);
MUREL_MQ_GRAPH_CLASS(murel_model_openelm);
MUREL_MQ_GRAPH_CLASS(murel_model_mpt);
MUREL_MQ_GRAPH_CLASS(murel_model_moshi);

#undef MUREL_MQ_GRAPH_CLASS

// Two graphs: with the full-plus-window cache pair, or the ordinary cache only.
struct murel_model_plamo3 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_plamo3(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    template <bool iswa> struct graph;
};

// Sliding-window layers rotate with the context's base and no YaRN scaling.
struct murel_model_olmo2 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_olmo2(const murel_model_params& p) : murel_model_base(p) {}
    murel_rope_params get_rope_params(const murel_cparams& cparams, int il) const override;
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    template <bool iswa> struct graph;
};

// Its window is dropped at load, so graph<false> (single cache) is the build that runs.
struct murel_model_phi3 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_phi3(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    template <bool iswa> struct graph;
};

// Rotates without frequency factors even when the file holds them.
struct murel_model_pangu_embed : murel_model_base, llm_graph_builder_i {
    explicit murel_model_pangu_embed(const murel_model_params& p) : murel_model_base(p) {}
    murel_rope_params get_rope_params(const murel_cparams& cparams, int il) const override;
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// qwen2vl loads its tensors as qwen2 does.
struct murel_model_qwen2vl : murel_model_qwen2 {
    explicit murel_model_qwen2vl(const murel_model_params& p) : murel_model_qwen2(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// qwen3tts is qwen3vl with a default head of 3072 rows.
struct murel_model_qwen3tts : murel_model_qwen3vl {
    explicit murel_model_qwen3tts(const murel_model_params& p) : murel_model_qwen3vl(p) {}
};

// The qwen3 decoder stack, reusable by builders that put their own head on it.
struct murel_model_qwen3::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params);

protected:
    struct trunk_only {};
    // Constructs the base context only; the derived builder calls build_trunk.
    graph(const llm_graph_params& params, trunk_only) : llm_graph_context(params) {}
    // Input embedding through the final norm: returns the normed hidden states
    // of the output rows, stored as t_embd with the per-layer inputs.
    ovra_tensor* build_trunk();

    // qwen3vl and qwen3tts: deepstack features after the first layers, no
    // weight scales handed to the feed-forward step.
    bool vision_language = false;
};

namespace murel_mq {

inline murel_tensor_name_format tn(murel_arch_id arch, murel_tensor_id id, const char* suffix, int bid = -1) {
    return murel_tensor_name_format(arch, id, suffix, bid);
}

// The size id whose label is the given text; 0 ("?B") when none is.
inline uint32_t size_label(const char* label) {
    for (uint32_t t = 1; t < 140; t++) {
        if (std::strcmp(llm_type_name(t), label) == 0) return t;
    }
    return 0;
}

[[noreturn]] inline void refuse(const murel_model_base& m, const std::string& what) {
    throw std::runtime_error(m.arch_name() + ": " + what);
}

// Norms divide by sqrt(mean + eps): a zero or negative epsilon turns a zero row into NaN.
inline void require_eps(const murel_model_base& m, float eps, const char* what) {
    if (!(eps > 0.0f) || !std::isfinite(eps)) {
        refuse(m, murel_format("%s must be a positive number, got %g", what, double(eps)));
    }
}

// Head layout of every main attention layer: KV heads that group the query
// heads evenly and, where the query width is n_embd, heads that divide it.
inline void check_heads(const murel_model_base& m, bool q_is_n_embd, bool allow_no_kv = false) {
    const murel_hparams& hp = m.hparams;
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        const uint32_t h = hp.n_head(il), g = hp.n_head_kv(il);
        if (g == 0 && allow_no_kv) continue;
        if (h == 0 || g == 0) refuse(m, murel_format("layer %u has %u heads and %u KV heads", il, h, g));
        if (h % g != 0) {
            refuse(m, murel_format("layer %u: %u heads are not a multiple of %u KV heads", il, h, g));
        }
        if (q_is_n_embd && uint64_t(hp.n_embd_head_k(il)) * h != hp.n_embd) {
            refuse(m, murel_format("n_embd %u is not divisible into %u heads of %u", hp.n_embd, h,
                                   hp.n_embd_head_k(il)));
        }
    }
}

// The graphs split Q, K and V with one head size and rotate whole heads.
inline void check_head_sizes(const murel_model_base& m, bool rot_is_head) {
    const murel_hparams& hp = m.hparams;
    const uint32_t n_embd_head = hp.n_embd_head_v(0);
    if (n_embd_head != hp.n_embd_head_k(0)) {
        refuse(m, murel_format("n_embd_head == hparams.n_embd_head_k() does not hold (%u, %u)", n_embd_head,
                               hp.n_embd_head_k(0)));
    }
    if (rot_is_head && n_embd_head != hp.n_rot(0)) {
        refuse(m, murel_format("n_embd_head == n_rot does not hold (%u, %u)", n_embd_head, hp.n_rot(0)));
    }
    if (!rot_is_head && hp.n_rot(0) > n_embd_head) {
        refuse(m, murel_format("%u rotary dimensions exceed the head size %u", hp.n_rot(0), n_embd_head));
    }
}

// Top-k routing needs experts to choose from and no more choices than experts.
inline void check_experts(const murel_model_base& m, const char* label) {
    const murel_hparams& hp = m.hparams;
    if (hp.n_expert == 0) throw std::runtime_error(murel_format("n_expert must be > 0%s", label));
    if (hp.n_expert_used(0) == 0) throw std::runtime_error(murel_format("n_expert_used must be > 0%s", label));
    if (hp.n_expert_used(0) > hp.n_expert) {
        refuse(m, murel_format("%u experts used of %u", hp.n_expert_used(0), hp.n_expert));
    }
}

// The gating kinds the expert block knows; a file that names none cannot be routed.
inline void check_gating(const murel_model_base& m) {
    const int32_t g = m.hparams.expert_gating_func;
    if (g < 1 || g > 4) refuse(m, murel_format("expert gating function must be 1 to 4, got %d", g));
}

// A file may hold only its next-token-prediction block: its main layers load
// as null (creation flags from nextn_tensor_flags), so only the MTP graph has
// tensors to read.
inline bool holds_nextn_only(const murel_model_base& m) {
    const murel_hparams& hp = m.hparams;
    if (hp.n_layer_nextn == 0 || hp.n_layer() == 0) return false;
    const murel_layer& l = m.layers[0];
    return !l.attn_norm && !l.wq && !l.wqkv && !l.wo;
}

// The main graph of such a file has no layers to compute.
inline void require_main_layers(const murel_model_base& m) {
    if (holds_nextn_only(m)) {
        refuse(m, "the file holds only the next-token-prediction block; only its MTP graph can be built");
    }
}

inline int64_t n_vocab(const murel_model_base& m) { return int64_t(m.vocab.n_tokens()); }

// Token embedding, final norm weight and head; without a head in the file a
// tied fallback takes the token embedding again when allowed.
inline void create_embd_and_head(murel_model_base& m, bool head_optional) {
    const int64_t n_embd = m.hparams.n_embd, V = n_vocab(m);
    m.tok_embd = m.create_tensor(tn(m.arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, 0);
    m.output_norm = m.create_tensor(tn(m.arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    m.output = m.create_tensor(tn(m.arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, V},
                               head_optional ? m.TENSOR_FLAG_OPTIONAL : 0);
    if (!m.output) {
        m.output = m.create_tensor(tn(m.arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, m.TENSOR_FLAG_DUPLICATE);
    }
}

// A head tied to the token embedding without looking for a file head.
inline void create_tied_head(murel_model_base& m) {
    m.output = m.create_tensor(tn(m.arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {int64_t(m.hparams.n_embd), n_vocab(m)},
                               m.TENSOR_FLAG_DUPLICATE);
}

// The SwiGLU feed-forward block of layer il: gate, down, up of width n_ff.
inline void create_swiglu(murel_model_base& m, murel_layer& l, int il, int64_t n_ff) {
    const int64_t n_embd = m.hparams.n_embd;
    l.ffn_gate = m.create_tensor(tn(m.arch, LLM_TENSOR_FFN_GATE, "weight", il), {n_embd, n_ff}, 0);
    l.ffn_down = m.create_tensor(tn(m.arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
    l.ffn_up = m.create_tensor(tn(m.arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, 0);
}

// Router and the three separate expert tensors of layer il.
inline void create_experts(murel_model_base& m, murel_layer& l, int il, int64_t n_ff_exp) {
    const int64_t n_embd = m.hparams.n_embd, x = m.hparams.n_expert;
    l.ffn_gate_exps = m.create_tensor(tn(m.arch, LLM_TENSOR_FFN_GATE_EXPS, "weight", il), {n_embd, n_ff_exp, x}, 0);
    l.ffn_down_exps = m.create_tensor(tn(m.arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {n_ff_exp, n_embd, x}, 0);
    l.ffn_up_exps = m.create_tensor(tn(m.arch, LLM_TENSOR_FFN_UP_EXPS, "weight", il), {n_embd, n_ff_exp, x}, 0);
}

// Width of one expert: the stored value, else n_ff shared by the chosen experts.
inline int64_t n_ff_exp(const murel_model_base& m) {
    const murel_hparams& hp = m.hparams;
    const int64_t w = hp.n_ff_exp(0) != 0 ? hp.n_ff_exp(0) : hp.n_ff(0) / hp.n_expert_used(0);
    if (w <= 0) refuse(m, murel_format("expert width is 0 (n_ff %u, %u experts used)", hp.n_ff(0), hp.n_expert_used(0)));
    return w;
}

}  // namespace murel_mq

// Graph pieces the decoders here share (qwen2_trunk in qwen2.cpp, the others in graph-helpers.cpp).
namespace murel_mq {
// The decoder stack of qwen, qwen2 and qwen2vl up to the final norm (stored as
// t_embd): RMS norms, rotary Q and K, a SwiGLU block given the layer's weight
// scales when ffn_scales holds. Returns the normed output rows.
ovra_tensor* qwen2_trunk(const llm_graph_context& g, bool ffn_scales);
// Choices of the common pre-norm decoder stack over the single KV cache; every
// norm, bias and scale tensor the layer lacks is skipped.
struct decoder_opts {
    llm_norm_type norm = LLM_NORM_RMS;
    bool rope = true;
    bool pos_embd = false;       // add rows of the learned position table to the input
    bool qk_norm_full = false;   // layers with a Q norm: norm all of Q and of K (with biases) across heads
    bool q_prescale = false;     // Q times 1/sqrt(head) and a score scale of 1
    llm_ffn_op_type ffn = LLM_FFN_SILU;
    llm_ffn_gate_type gate = LLM_FFN_PAR;
    bool moe_norm_w = false;     // routed layers: chosen weights divided by their sum
    bool iswa = false;           // over the full/sliding-window cache pair
    bool inp_norm = false;       // the input embeddings through the token-embedding norm first
    bool parallel = false;       // attention and feed-forward block both from the layer input
    bool qk_head_norm = false;   // layers with a Q norm: norm each head of Q and K, of this kind
    llm_norm_type qk_norm_kind = LLM_NORM_RMS;
    bool swin = false;           // norms after attention and feed-forward block, before each residual
    float clamp_kqv = 0.0f;      // > 0: Q, K and V clamped to [-clamp_kqv, clamp_kqv] before the rotation
    // When set, the layer's part after the attention residual: given the layer,
    // ffn_inp and the layer input (both reduced to the output rows in the last
    // layer), returns the layer output before the control vector.
    std::function<ovra_tensor*(const murel_layer&, ovra_tensor*, ovra_tensor*, int)> ffn_block;
    float inp_scale = 0.0f;      // non-zero: every input row times inp_scale ("inp_scaled")
    const char* attn_sum_name = "ffn_inp";  // the attention block plus residual
    const char* ffn_sum_name = nullptr;     // when set, the name of the feed-forward block plus residual
    const char* ffn_norm_name = "ffn_norm";  // the feed-forward block's normed input
    const char* q_head_norm_name = "Qcur_normed";  // Q and K after qk_head_norm
    const char* k_head_norm_name = "Kcur_normed";
    bool xielu = false;          // ungated block: xIELU of the up projection, per-layer parameters
    const std::vector<murel_layer>* layers = nullptr;  // the layer weights to run, else the model's
    float kq_scale = 0.0f;       // non-zero: the score scale (else 1/sqrt(head))
    bool no_cache = false;       // attention within the micro-batch, no KV cache
    bool parallel_no_ffn_norm = false;  // layers without ffn_norm feed the attention's normed input to the block
    bool ffn_scales = false;     // the dense block takes the layer's weight scales
    bool qk_norm_post_rope = false;  // per-head RMS norms of Q and K with their weights after the rotation
    bool head_gate = false;      // layers with attn_gate: each head's output times sigmoid(attn_gate x)
    bool attn_out_bias = true;   // the layer's attn_output bias, where the file has one
    bool ffn_biases = true;      // the dense block's up, gate and down biases, where the file has them
};
// The attention input over the full (swa false) or the sliding-window half of
// the cache pair; the layer's is_swa picks which one a layer attends with.
llm_graph_input_attn_kv* build_inp_attn_kv_half(const llm_graph_context& g, bool swa);
// Input embedding through the final norm (stored as t_embd); returns the normed
// output rows. Layers with post-attention or post-feed-forward norms apply them
// before the residual additions; layers with sub-norms normalise the attention
// result before its output projection and the gated product before the down one.
// Head counts are the layer's: a layer with heads but no KV heads replaces
// attention by its output projection, one without heads has no attention, and
// one without feed-forward tensors passes its attention result and residual on.
ovra_tensor* decoder_trunk(const llm_graph_context& g, const decoder_opts& o);
// The tensors of the plain pre-norm decoder (internlm2, baichuan, xverse): embedding and
// head, RMS-norm weights, fused or separate Q, K, V, a SwiGLU block.
void load_dense_tensors(murel_model_base& m);
// The logits of h through the model's head, named and stored as t_logits.
void output_head(const llm_graph_context& g, ovra_tensor* h, ovra_tensor* bias = nullptr);
}  // namespace murel_mq

namespace murel_mq {
// The qwen3moe tensors, shared with qwen3vlmoe.
void load_qwen3moe_tensors(murel_model_base& m);
}  // namespace murel_mq

namespace murel_mq {
// The optional long and short rotary factors, one pair shared by all layers.
void create_phi_rope_factors(murel_model_base& m, murel_layer& l, int il, int64_t n);
}  // namespace murel_mq

namespace murel_mq {
// The post-norm encoder graph of the BERT family (bert, nomic-bert,
// nomic-bert-moe, jina-bert-v2, jina-bert-v3) over the whole micro-batch,
// branching on the model's architecture, with the closing steps that pool it.
void build_bert_graph(const llm_graph_params& params);
}  // namespace murel_mq

namespace murel_mq {
// The default RoPE record with the layer's K-norm weight as the key
// post-scale: for graphs that norm K after the rotation, a cache shift
// divides that weight out before re-rotating and applies it again after.
murel_rope_params get_rope_params_k_norm_shift(const murel_model_base& m, const murel_cparams& cparams, int il);
}  // namespace murel_mq
