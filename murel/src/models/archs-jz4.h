// Decoders whose sub-layers read a learned mixture of earlier residual rows.
#pragma once

#include "murel-graph.h"
#include "murel-model.h"
#include "ovra.h"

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
