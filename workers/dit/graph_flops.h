// Floating-point work of a computation graph, counted from its nodes: the
// products, convolutions and attention that carry nearly all of a model's
// arithmetic. Element-wise nodes, copies and norms are not counted.
#pragma once

#include <cstdint>

#include "ovra.h"

struct GraphFlops {
    double products = 0;      // matrix products
    double convolutions = 0;  // direct convolutions
    double attention = 0;     // fused attention and the delta-net recurrence
    double total() const { return products + convolutions + attention; }
};

// One multiply-add counts as two operations.
double node_flops(const ovra_tensor* node);
GraphFlops count_graph_flops(ovra_cgraph* graph);

// The m x k by k x n matrix product shape that carries the most work in the
// graph, all nodes of that shape together; all zero when there is none.
struct ProductShape {
    int64_t m = 0, k = 0, n = 0;
    double flops = 0;
};
ProductShape dominant_product(ovra_cgraph* graph);
