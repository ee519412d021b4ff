// Whether a run of graph nodes may be computed as one fused kernel: every
// intermediate result must be read only inside the run and live in memory
// the run owns.

#include "ovra-backend-impl.h"

// Whether node is g.nodes[idxs[j]] for some j; the list ends at the first
// index past the graph.
static bool ovra_is_in_subgraph(const struct ovra_cgraph* cgraph, const int* idxs, int count,
                                const struct ovra_tensor* node) {
    OVRA_ASSERT(cgraph && idxs);
    for (int j = 0; j < count; j++) {
        if (idxs[j] >= cgraph->n_nodes) break;
        if (cgraph->nodes[idxs[j]] == node) return true;
    }
    return false;
}

static int use_count(const struct ovra_cgraph* g, const struct ovra_tensor* node) {
    size_t slot = ovra_hash_find(&g->visited_hash_set, node);
    if (slot == OVRA_HASHSET_FULL || !ovra_bitset_get(g->visited_hash_set.used, slot)) return 0;
    return g->use_counts[slot];
}

bool ovra_can_fuse_subgraph_ext(const struct ovra_cgraph* g, const int* node_idxs, int count, const enum ovra_op* ops,
                                const int* outputs, int num_outputs) {
    OVRA_ASSERT(outputs && num_outputs > 0);
    for (int i = 0; i < count; i++) {
        if (node_idxs[i] >= g->n_nodes) return false;
        const struct ovra_tensor* node = g->nodes[node_idxs[i]];
        if (node->op != ops[i]) return false;
        if (!(node->flags & OVRA_TENSOR_FLAG_COMPUTE)) return false;
        if (ovra_is_in_subgraph(g, outputs, num_outputs, node)) continue;
        if (node->flags & OVRA_TENSOR_FLAG_OUTPUT) return false;

        int subgraph_uses = 0;
        for (int j = i + 1; j < count; j++) {
            if (node_idxs[j] >= g->n_nodes) continue;  // rejected when the walk gets there
            const struct ovra_tensor* other = g->nodes[node_idxs[j]];
            for (int s = 0; s < OVRA_MAX_SRC; s++) subgraph_uses += other->src[s] == node;
        }
        if (subgraph_uses != use_count(g, node)) return false;

        // An intermediate that views other memory may only view weights.
        for (const struct ovra_tensor* v = node->view_src; v; v = v->view_src) {
            if (ovra_is_in_subgraph(g, node_idxs, count, v)) continue;
            if (v->buffer == nullptr || ovra_backend_buffer_get_usage(v->buffer) != OVRA_BACKEND_BUFFER_USAGE_WEIGHTS ||
                (v->flags & OVRA_TENSOR_FLAG_PARAM)) {
                return false;
            }
        }
    }
    return true;
}
