// The Kimi-family hybrid decoders (per-channel-decay delta-rule layers beside
// rotation-free latent attention, residuals mixed over block summaries, SiTU
// experts) and the k2-horizon decoder with its routed value experts.
#pragma once

#include "archs-mq.h"
#include "delta-net-base.h"
#include "murel-graph.h"

struct llm_graph_input_attn_k;
struct llm_graph_input_attn_kv;
class murel_kv_cache_context;

// kimi-linear: the same mixers with a two-stage output gate, no gate bound,
// SiLU experts beside a shared expert; no recurrent rollback.
struct murel_model_kimi_linear : murel_model_base, llm_graph_builder_i {
    explicit murel_model_kimi_linear(const murel_model_params& p) : murel_model_base(p) {}
    uint32_t graph_nodes_per_tensor() const override { return 32; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

struct murel_model_kimi_k3 : murel_model_base, llm_graph_builder_i {
    explicit murel_model_kimi_k3(const murel_model_params& p) : murel_model_base(p) {}
    uint32_t graph_nodes_per_tensor() const override { return 64; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;

    ovra_tensor* output_res_score = nullptr;  // scores of the block summaries before the final norm
};

// kimi-k31: kimi-k3 whose latent attention reads only the cells a sparse
// indexer picks on full-indexer layers; shared-indexer layers reuse the pick.
struct murel_model_kimi_k31 : murel_model_kimi_k3 {
    explicit murel_model_kimi_k31(const murel_model_params& p) : murel_model_kimi_k3(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
};

// k2-horizon: grouped RMS norms, a base-2 softplus attention gate and
// routed value experts beside the routed feed-forward experts.
struct murel_model_k2_horizon : murel_model_base, llm_graph_builder_i {
    explicit murel_model_k2_horizon(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

namespace murel_kimi {

// The latent attention of a layer without rotary embedding: absorbed over the
// K-only cache (inp_k) or expanded through attn_kv_b over the K/V cache
// (inp_kv), an optional sigmoid output gate (per value, or per head when it
// has one row a head), the output projection (with its scale and adapters
// inside the attention step when project_in_attn). The latent norms use the
// latent RMS epsilon when set, else the model's. With inp_pos the absorbed
// form rotates the shared key part and the queries' rotary parts.
ovra_tensor* build_mla(const llm_graph_context& g, ovra_tensor* cur, const murel_layer& layer,
                       llm_graph_input_attn_k* inp_k, llm_graph_input_attn_kv* inp_kv, int64_t d_k, int64_t d_v,
                       int64_t r_kv, int64_t n_rot, int64_t d_nope, float kq_scale, int il,
                       bool project_in_attn = false, ovra_tensor* inp_pos = nullptr);

// The checks of the delta-rule and latent-attention sizes both families share.
void check_mixer_sizes(const murel_model_base& m);
// The sparse form: the indexer's pick on full-indexer layers (into *sel, a
// top-k mask, with *n_sel its cell count), reused on the others; absorbed
// attention over the picked cells of the K-only cache.
ovra_tensor* build_mla_sparse(const llm_graph_context& g, ovra_tensor* cur, const murel_layer& layer,
                              const murel_kv_cache_context* mctx_idx, llm_graph_input_attn_k* inp, ovra_tensor** sel,
                              int64_t* n_sel, int64_t d_k, int64_t r_kv, int64_t n_rot, int64_t d_nope,
                              float kq_scale, int il);
// The delta-rule tensors of layer il, the decay projected through `rank`
// values (0: the head size); a fused Q/K/V projection is refused, the mixer
// reads the separate ones.
void create_kda_tensors(murel_model_base& m, murel_layer& l, int il, int64_t rank = 0);
// Load steps of the latent-attention layers and the checks of their keys.
void create_mla_tensors(murel_model_base& m, murel_layer& l, int il);
// Refuses a layer whose attention form has no input: the absorbed form needs
// the K-only cache (both latent head sizes set), the expanded one the K/V cache.
void check_mla_forms(const murel_model_base& m);

}  // namespace murel_kimi
