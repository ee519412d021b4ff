// "clip" files carry an image encoder that nothing here runs: the class exists
// so the factory knows the name, and every operation refuses.
#pragma once

#include "murel-graph.h"
#include "murel-model.h"

struct murel_model_clip : murel_model_base, llm_graph_builder_i {
    explicit murel_model_clip(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
};
