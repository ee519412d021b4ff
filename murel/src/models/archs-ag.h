// The classic and dense decoders, the BERT encoder, the parallel-block and
// gated-attention families from A to G, and the graph pieces they share.
#pragma once

#include "archs-mq.h"
#include "graph-helpers.h"
#include "murel-graph-context.h"

#include <string>

// Encoder without a cache; the learned position table bounds the positions.
struct murel_model_bert : murel_model_base, llm_graph_builder_i {
    explicit murel_model_bert(const murel_model_params& p) : murel_model_base(p) {}
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    bool accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const override;
    struct graph;
};

namespace murel_ag {

// Whether every position of the micro-batch has a row in a learned table of
// n_rows rows; else why names the first one that has none.
bool positions_fit(const murel_ubatch& ubatch, int64_t n_rows, std::string& why);

}  // namespace murel_ag
