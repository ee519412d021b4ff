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

namespace murel_ds {

// The routing keys of the DeepSeek expert block after the gating id: shared
// experts, weight scale and normalisation (the gating default is the caller's).
void load_routing_keys(murel_model_base& m, murel_model_loader& ml);

// Refuses routing the expert block cannot do: a gating id outside 1 to 4, no
// experts or more used than exist, and expert groups that do not split the
// experts or whose kept groups hold fewer experts than are used.
void check_routing(const murel_model_base& m);

// The dense (i < n_layer_dense_lead) or routed-plus-shared feed-forward
// tensors of layer il with creation flags F.
void create_ffn(murel_model_base& m, murel_layer& l, int il, int F);

// The NextN tensors of layer il: projection and norms with flags F, the
// token table, head and head norm optional.
void create_nextn(murel_model_base& m, murel_layer& l, int il, int F);

// The attention softmax scale of heads of d_k values under the context's YaRN
// settings: mscale^2 / sqrt(d_k).
float kq_scale(const llm_graph_context& g, int64_t d_k);

// The dense SwiGLU block or the routed experts plus shared experts of layer
// il ("ffn_moe_out", "ffn_shexp"); names the result "ffn_out".
ovra_tensor* build_ffn(const llm_graph_context& g, const murel_layer& l, ovra_tensor* cur, int il);

// Latent attention of layer il on the normed input cur: absorbed over the
// K-only cache input inp_k, or expanded through attn_kv_b over the ordinary
// cache input inp_kv (exactly one is given); attn_temp scales the queries
// per token when not null; mtp names the steps as the next-token block's.
// Returns the output projection.
ovra_tensor* build_mla(const llm_graph_context& g, const murel_layer& l, ovra_tensor* cur, ovra_tensor* inp_pos,
                       llm_graph_input_attn_k* inp_k, llm_graph_input_attn_kv* inp_kv, ovra_tensor* attn_temp,
                       float kq_scale, int il, bool mtp = false);

// The next-token-prediction graph on g: checks (messages start with `label`;
// check_layer adds the attention's own), the token and hidden-state input,
// their norms and projection, attention (by `attention` on the normed input,
// positions and layer index), the routed and shared experts, the head norm
// ("h_nextn", every row) and the head's logits of the output rows.
void build_mtp(const llm_graph_context& g, const llm_graph_params& params, const char* label,
               const std::function<void(const murel_layer&)>& check_layer,
               const std::function<ovra_tensor*(const murel_layer&, ovra_tensor*, ovra_tensor*, int)>& attention);

}  // namespace murel_ds
