// The Kimi-family hybrid decoders: per-channel-decay delta-rule layers beside
// latent attention, with residuals mixed over block summaries and SiTU experts.
#pragma once

#include "archs-mq.h"
#include "delta-net-base.h"
#include "murel-graph.h"

struct llm_graph_input_attn_k;
struct llm_graph_input_attn_kv;

struct murel_model_kimi_k3 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_kimi_k3(const murel_model_params& p) : murel_model_base(p) {}
    uint32_t graph_nodes_per_tensor() const override { return 64; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;

    ovra_tensor* output_res_score = nullptr;  // scores of the block summaries before the final norm
};

namespace murel_kimi {

// The latent attention of a layer without rotary embedding: absorbed over the
// K-only cache (inp_k) or expanded through attn_kv_b over the K/V cache
// (inp_kv), an optional sigmoid output gate, the output projection.
ovra_tensor* build_mla(const llm_graph_context& g, ovra_tensor* cur, const murel_layer& layer,
                       llm_graph_input_attn_k* inp_k, llm_graph_input_attn_kv* inp_kv, int64_t d_k, int64_t d_v,
                       int64_t r_kv, int64_t n_rot, int64_t d_nope, float kq_scale, int il);

// Load steps of the latent-attention layers and the checks of their keys.
void create_mla_tensors(murel_model_base& m, murel_layer& l, int il);
// Refuses a layer whose attention form has no input: the absorbed form needs
// the K-only cache (both latent head sizes set), the expanded one the K/V cache.
void check_mla_forms(const murel_model_base& m);

}  // namespace murel_kimi
