// Graph-building steps shared by the mixture-of-experts, hybrid and small
// decoder architectures from M to Q.
#pragma once

#include "archs-mq.h"
#include "graph-helpers.h"
#include "murel-graph-context.h"

namespace murel_mq {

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

namespace murel_mq {
// Q [hk, h], K [hk, g] and V [hv, g] per token as views of one fused product,
// each head a run of its head size, each token a row of qkv.
inline llm_qkv split_fused_qkv(ovra_context* ctx, ovra_tensor* qkv, int64_t hk, int64_t h, int64_t g, int64_t hv) {
    const size_t es = ovra_element_size(qkv);
    const int64_t n_tok = qkv->ne[1];
    llm_qkv out;
    out.q = ovra_view_3d(ctx, qkv, hk, h, n_tok, size_t(hk) * es, qkv->nb[1], 0);
    out.k = ovra_view_3d(ctx, qkv, hk, g, n_tok, size_t(hk) * es, qkv->nb[1], size_t(h * hk) * es);
    out.v = ovra_view_3d(ctx, qkv, hv, g, n_tok, size_t(hv) * es, qkv->nb[1], size_t(h * hk + g * hk) * es);
    return out;
}
}  // namespace murel_mq
