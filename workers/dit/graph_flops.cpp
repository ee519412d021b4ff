// Work counts of graph nodes.
#include "graph_flops.h"

#include <map>
#include <tuple>

namespace {

double elements(const ovra_tensor* t) { return (double)ovra_nelements(t); }

}  // namespace

double node_flops(const ovra_tensor* node) {
    switch (node->op) {
    case OVRA_OP_MUL_MAT:
        // Each output element is a dot product over the shared dimension.
        return 2.0 * (double)node->src[0]->ne[0] * elements(node);
    case OVRA_OP_CONV_2D: {
        // Kernel {KW, KH, Cin, Cout}: every output element sums KW * KH * Cin taps.
        const ovra_tensor* k = node->src[0];
        return 2.0 * (double)k->ne[0] * (double)k->ne[1] * (double)k->ne[2] * elements(node);
    }
    case OVRA_OP_FLASH_ATTN_EXT: {
        // q {D, n_q, H, B}, k {D, n_kv, ...}, v {Dv, n_kv, ...}: scores and the weighted sum.
        const ovra_tensor* q = node->src[0];
        const ovra_tensor* k = node->src[1];
        const ovra_tensor* v = node->src[2];
        const double pairs = (double)q->ne[1] * (double)q->ne[2] * (double)q->ne[3] * (double)k->ne[1];
        return 2.0 * pairs * (double)(q->ne[0] + v->ne[0]);
    }
    case OVRA_OP_GATED_DELTA_NET: {
        // Per token and head, three products with the S x S state: its read by
        // the key, the rank-one update and its read by the query.
        const ovra_tensor* v = node->src[2];
        const double S = (double)v->ne[0];
        return 6.0 * S * S * (double)v->ne[1] * (double)v->ne[2] * (double)v->ne[3];
    }
    default:
        return 0.0;
    }
}

GraphFlops count_graph_flops(ovra_cgraph* graph) {
    GraphFlops f;
    for (int i = 0; i < ovra_graph_n_nodes(graph); ++i) {
        const ovra_tensor* node = ovra_graph_node(graph, i);
        const double w = node_flops(node);
        switch (node->op) {
        case OVRA_OP_MUL_MAT: f.products += w; break;
        case OVRA_OP_FLASH_ATTN_EXT:
        case OVRA_OP_GATED_DELTA_NET: f.attention += w; break;
        case OVRA_OP_CONV_2D: f.convolutions += w; break;
        default: break;
        }
    }
    return f;
}

ProductShape dominant_product(ovra_cgraph* graph) {
    std::map<std::tuple<int64_t, int64_t, int64_t>, double> by_shape;
    for (int i = 0; i < ovra_graph_n_nodes(graph); ++i) {
        const ovra_tensor* node = ovra_graph_node(graph, i);
        if (node->op != OVRA_OP_MUL_MAT) continue;
        const int64_t m = node->ne[0], k = node->src[0]->ne[0];
        by_shape[std::make_tuple(m, k, ovra_nelements(node) / m)] += node_flops(node);
    }
    ProductShape best;
    for (const auto& [shape, flops] : by_shape)
        if (flops > best.flops) best = {std::get<0>(shape), std::get<1>(shape), std::get<2>(shape), flops};
    return best;
}
