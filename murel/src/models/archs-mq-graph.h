// Graph-building steps shared by the mixture-of-experts, hybrid and small
// decoder architectures from M to Q.
#pragma once

#include "archs-mq.h"
#include "murel-graph-context.h"

namespace murel_mq {

// Builds the architecture's graph G for the parameters, then the closing
// steps every decoder graph gets: pooling, logits, backend sampling and the
// NextN hidden-state copy.
template <typename G> void build_decoder_graph(const llm_graph_params& params) {
    G g(params);
    g.build_pooling(nullptr, nullptr, nullptr, nullptr, nullptr);
    g.expand_logits();
    g.build_sampling();
    g.build_h_nextn_dev_copy();
}

// Records the hidden state entering layer il for drafters that tap it.
inline void record_layer_inp(const llm_graph_context& g, ovra_tensor* cur, int il) {
    if (size_t(il) < g.res->t_layer_inp.size()) g.res->t_layer_inp[size_t(il)] = cur;
}

}  // namespace murel_mq

namespace murel_mq {
// The qwen3moe decoder stack and head on g; with deepstack the feature
// blocks of the input rows are added after the first layers.
void build_qwen3moe_graph(llm_graph_context& g, const llm_graph_params& params, bool deepstack);
}  // namespace murel_mq
