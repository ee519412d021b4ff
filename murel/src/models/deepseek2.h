// The DeepSeek-V2 family: multi-head latent attention (absorbed over a K-only
// cache, or expanded through attn_kv_b over the ordinary cache), leading dense
// layers, routed plus shared experts, and a next-token-prediction block; the
// OCR variant with plain attention. The attention and expert steps here serve
// the sparse-attention and GLM-4 relatives as well.
#pragma once

#include "archs-mq.h"

#include <functional>

struct murel_model_deepseek2 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_deepseek2(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
    struct graph_mtp;
};

// The same layer stack with separate Q, K and V over the ordinary cache and a
// whole-head NeoX rotation at a fixed base frequency; no next-token block.
struct murel_model_deepseek2ocr : murel_model_deepseek2 {
    explicit murel_model_deepseek2ocr(const murel_model_params& p) : murel_model_deepseek2(p) {}
    murel_rope_params get_rope_params(const murel_cparams& cparams, int il) const override;
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
};

// deepseek2's keys and tensors under its own name; always the main graph, a
// next-token block in the file is never run.
struct murel_model_mistral4 : murel_model_deepseek2 {
    explicit murel_model_mistral4(const murel_model_params& p) : murel_model_deepseek2(p) {}
    void build_arch_graph(const llm_graph_params& params) const override;
};

// deepseek2's latent attention over the sparse cache: a lightning indexer in
// every layer picks the cells the attention reads; the next-token graph runs
// over the ordinary K-only cache without it.
struct murel_model_deepseek32 : murel_model_deepseek2 {
    explicit murel_model_deepseek32(const murel_model_params& p) : murel_model_deepseek2(p) {}
    bool has_mla_indexer() const override { return true; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
    struct graph_mtp;

protected:
    // The keys every sparse decoder reads, in file order, from the expert widths
    // to the indexer's top-k; `key_norm_eps` reads the indexer's own key-norm
    // epsilon as well.
    void load_sparse_keys(murel_model_loader& ml, bool key_norm_eps);
    // The refusals every sparse decoder shares, `arch` naming it;
    // `key_norm_eps` checks that epsilon too.
    void check_sparse(const char* arch, bool key_norm_eps) const;
    // The embeddings, head and layers: latent attention, the indexer with
    // `indexer_flags` added, the experts and the next-token blocks; `after`
    // sees each layer once its tensors exist.
    void create_sparse_layers(murel_model_loader& ml, const char* arch, int indexer_flags,
                              const std::function<void(uint32_t)>& after);
};

// deepseek32 with the indexer in its full layers only (the others reuse the
// last full layer's cells), an indexer rotation of neighbouring pairs and the
// GLM defaults (sigmoid routing).
struct murel_model_glm_dsa : murel_model_deepseek32 {
    explicit murel_model_glm_dsa(const murel_model_params& p) : murel_model_deepseek32(p) {}
    murel_rope_params get_rope_params_alt(const murel_cparams& cparams, int il) const override;
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
};

// Grouped-query attention with optional per-head Q/K norms and multi-section
// rotation, a post-attention norm, dense then routed experts with sigmoid
// gating, a selection bias and shared experts, a next-token block.
struct murel_model_glm4_moe : murel_model_base, llm_graph_builder_i {
    explicit murel_model_glm4_moe(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
    struct graph_mtp;
};

// The main graph of deepseek2, deepseek2-ocr, deepseek32 and glm-dsa.
struct murel_model_deepseek2::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params);
};

namespace murel_ds {

// The routing keys of the DeepSeek expert block after the gating id: shared
// experts, weight scale and normalisation (the gating default is the caller's).
void load_routing_keys(murel_model_base& m, murel_model_loader& ml);

// Refuses routing the expert block cannot do: a gating id outside 1 to 4, no
// experts or more used than exist, and expert groups that do not split the
// experts or whose kept groups hold fewer experts than are used.
void check_routing(const murel_model_base& m);

// The dense (i < n_layer_dense_lead) or routed-plus-shared feed-forward
// tensors of layer il with creation flags F; `split` takes separate expert
// gate and up tensors only and a selection bias optional whatever F is.
void create_ffn(murel_model_base& m, murel_layer& l, int il, int F, bool split = false);

// The latent attention tensors of layer il with flags F: the query bottleneck
// (or attn_q without one), the latent projections, attn_k_b and attn_v_b (or
// attn_kv_b when the file has no latent head sizes), the output.
void create_mla(murel_model_base& m, murel_layer& l, int il, int F);

// The indexer tensors of layer il with flags F.
void create_indexer(murel_model_base& m, murel_layer& l, int il, int F);

// Refuses indexer sizes the sparse graphs cannot run with.
void check_indexer(const murel_model_base& m);

// Refuses latent sizes the latent graphs cannot run with.
void check_latent(const murel_model_base& m);

// The attention softmax scale of heads of d_k values under the context's YaRN
// settings: mscale^2 / sqrt(d_k).
float kq_scale(const llm_graph_context& g, int64_t d_k);

// The dense SwiGLU block or the routed experts plus shared experts of layer
// il ("ffn_moe_out", "ffn_shexp"); names the result "ffn_out".
ovra_tensor* build_ffn(const llm_graph_context& g, const murel_layer& l, ovra_tensor* cur, int il);

// Where latent attention reads and stores its cache rows, and what else the
// layer gives it; exactly one of k, kv and dsa is set.
struct mla_inputs {
    llm_graph_input_attn_k* k = nullptr;        // absorbed over the K-only cache
    llm_graph_input_attn_kv* kv = nullptr;      // expanded through attn_kv_b over the K/V cache
    llm_graph_input_attn_k_dsa* dsa = nullptr;  // absorbed over the sparse cache, cells in top_k
    ovra_tensor* top_k = nullptr;
    ovra_tensor* attn_temp = nullptr;  // per-token query scale, or null
    ovra_tensor* qr = nullptr;         // the normed query latent when the caller made it
};

// The callback names of the query, latent and rotary steps: those of the main
// layers, of the next-token block, or of the sparse models' next-token block.
enum class mla_names { main, mtp, mtp_short };

// Latent attention of layer il on the normed input cur. Returns the output projection.
ovra_tensor* build_mla(const llm_graph_context& g, const murel_layer& l, ovra_tensor* cur, ovra_tensor* inp_pos,
                       const mla_inputs& in, float kq_scale, int il, mla_names names = mla_names::main);

// The lightning indexer of layer il over the sparse cache: scores every
// visible cell for every token from the query latent qr and the layer input
// cur, writes the layer's indexer keys, and returns the best cells per token
// (I32 [min(n_kv, indexer_top_k), n_tokens]).
ovra_tensor* build_indexer(const llm_graph_context& g, llm_graph_input_attn_k_dsa* inp, const murel_layer& l,
                           ovra_tensor* qr, ovra_tensor* cur, ovra_tensor* inp_pos, int il);

// The next-token-prediction graph on g: checks (messages start with `label`;
// check_layer adds the attention's own), the token and hidden-state input,
// their norms and projection, attention (by `attention` on the normed input,
// positions and layer index), the routed and shared experts, the head norm
// ("h_nextn", every row) and the head's logits of the output rows. glm: the
// feed-forward input normed by post_attention_norm, the shared experts optional.
void build_mtp(const llm_graph_context& g, const llm_graph_params& params, const char* label,
               const std::function<void(const murel_layer&)>& check_layer,
               const std::function<ovra_tensor*(const murel_layer&, ovra_tensor*, ovra_tensor*, int)>& attention,
               bool glm = false);

}  // namespace murel_ds
