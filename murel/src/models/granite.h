// The granite decoder graph: a plain pre-norm decoder whose embeddings,
// sub-layer outputs, attention scores and logits carry the model's scales.
// Other architectures take it as their graph, or its feed-forward half.
#pragma once

#include "murel-graph-context.h"
#include "murel-graph.h"
#include "murel-model.h"

// The granite decoder; minicpm and granitemoe load their own way onto its graph.
struct murel_model_granite : murel_model_base, llm_graph_builder_i {
    explicit murel_model_granite(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    struct graph;
};

// The second half of a granite layer: the residual-scaled attention output
// joined to inpSA, the normed dense or expert feed-forward block, its scaled
// residual and the control vector. Returns the layer output.
ovra_tensor* build_granite_layer_ffn(const llm_graph_context& g, ovra_tensor* cur, ovra_tensor* inpSA, int il);
