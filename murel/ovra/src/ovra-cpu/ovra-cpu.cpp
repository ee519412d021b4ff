// Compute plans and graph execution on the CPU: every active thread walks
// all nodes, computes its share of each and meets the others at a barrier.
#include "ovra-cpu-impl.h"

ovra_cplan ovra_graph_plan(const ovra_cgraph* cgraph, int n_threads, ovra_threadpool* threadpool) {
    if (n_threads <= 0) n_threads = threadpool ? threadpool->n_threads : 4;

    ovra_cplan cplan;
    memset(&cplan, 0, sizeof(cplan));

    int max_tasks = 1;
    size_t max_work = 0;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        const ovra_tensor* node = cgraph->nodes[i];
        const int n_tasks = ovra_get_n_tasks(node, n_threads);
        size_t size = 0;
        if (!ovra_cpu_extra_work_size(n_threads, node, &size)) size = ovra_cpu_node_work_size(node, n_tasks);
        if (n_tasks > max_tasks) max_tasks = n_tasks;
        if (size > max_work) max_work = size;
    }

    cplan.work_size = max_work > 0 ? max_work + 64 * (size_t)n_threads : 0;
    cplan.threadpool = threadpool;
    cplan.n_threads = max_tasks < n_threads ? max_tasks : n_threads;
    cplan.work_data = nullptr;
    return cplan;
}

bool ovra_graph_can_fuse(const ovra_cgraph* cgraph, int node_idx, const ovra_op* ops, int n_ops) {
    if (node_idx + n_ops > cgraph->n_nodes) return false;
    for (int k = 0; k < n_ops; ++k) {
        const ovra_tensor* node = cgraph->nodes[node_idx + k];
        if (node->op != ops[k] || (node->flags & OVRA_TENSOR_FLAG_COMPUTE) == 0) return false;
        if (k < n_ops - 1) {
            const size_t slot = ovra_hash_find(&cgraph->visited_hash_set, node);
            if (slot == OVRA_HASHSET_FULL || !ovra_bitset_get(cgraph->visited_hash_set.used, slot) ||
                cgraph->visited_hash_set.keys[slot] != node) {
                return false;
            }
            if (cgraph->use_counts[slot] != 1) return false;
            if (node->view_src != nullptr || (node->flags & OVRA_TENSOR_FLAG_OUTPUT) != 0) return false;
        }
        if (k > 0) {
            const ovra_tensor* prev = cgraph->nodes[node_idx + k - 1];
            if (node->src[0] != prev && node->src[1] != prev) return false;
            if (!ovra_are_same_shape(node, prev)) return false;
        }
    }
    return true;
}

static bool node_is_view_op(const ovra_tensor* node) {
    switch (node->op) {
        case OVRA_OP_NONE:
        case OVRA_OP_RESHAPE:
        case OVRA_OP_VIEW:
        case OVRA_OP_PERMUTE:
        case OVRA_OP_TRANSPOSE:
            return true;
        default:
            return false;
    }
}

// RMS_NORM followed by the MUL that alone consumes it, all in F32 with a
// multiplier of the same packed row length, runs as one pass.
static ovra_tensor* fusable_rms_norm_mul(const ovra_cgraph* cgraph, int node_n) {
    static const ovra_op ops[2] = {OVRA_OP_RMS_NORM, OVRA_OP_MUL};
    const ovra_tensor* node = cgraph->nodes[node_n];
    if (!ovra_graph_can_fuse(cgraph, node_n, ops, 2)) return nullptr;
    ovra_tensor* mul = cgraph->nodes[node_n + 1];
    const ovra_tensor* other = mul->src[0] == node ? mul->src[1] : mul->src[0];
    if (node->src[0]->type != OVRA_TYPE_F32 || mul->type != OVRA_TYPE_F32 || other->type != OVRA_TYPE_F32) {
        return nullptr;
    }
    if (other->ne[0] != node->ne[0] || other->nb[0] != sizeof(float)) return nullptr;
    return mul;
}

void ovra_graph_compute_thread(ovra_compute_state* state) {
    ovra_threadpool* tp = state->threadpool;
    const ovra_cgraph* cgraph = tp->cgraph;
    const ovra_cplan* cplan = tp->cplan;

    ovra_compute_params params;
    params.ith = state->ith;
    params.nth = tp->graph_state.load() & 0xFFFF;
    params.wsize = cplan->work_size;
    params.wdata = cplan->work_data;
    params.threadpool = tp;
    params.use_ref = cplan->use_ref;

    const bool may_fuse = !ovra_cpu_fusion_disabled && !cplan->use_ref;

    for (int node_n = 0; node_n < cgraph->n_nodes && node_n != tp->abort_at.load(); node_n++) {
        ovra_tensor* node = cgraph->nodes[node_n];
        if (node_is_view_op(node) || (node->flags & OVRA_TENSOR_FLAG_COMPUTE) == 0) continue;

        ovra_tensor* mul = nullptr;
        if (may_fuse && node->op == OVRA_OP_RMS_NORM) mul = fusable_rms_norm_mul(cgraph, node_n);
        if (mul != nullptr) {
            ovra_compute_forward_rms_norm_mul_fused(&params, node, mul);
            node_n++;
        } else {
            ovra_compute_forward(&params, node);
        }

        if (state->ith == 0 && cplan->abort_callback != nullptr &&
            cplan->abort_callback(cplan->abort_callback_data)) {
            tp->abort_at.store(node_n + 1);
            tp->status.store(OVRA_EXIT_ABORTED);
        }

        if (node_n + 1 < cgraph->n_nodes) ovra_barrier(tp);
    }
    ovra_barrier(tp);
}

ovra_status ovra_graph_compute(ovra_cgraph* cgraph, ovra_cplan* cplan) {
    ovra_cpu_init();

    OVRA_ASSERT(cplan);
    OVRA_ASSERT(cplan->n_threads > 0);
    OVRA_ASSERT(cplan->work_size == 0 || cplan->work_data != NULL);

    int n_threads = cplan->n_threads;
    ovra_threadpool* tp = cplan->threadpool;
    const bool disposable = tp == nullptr;

    if (!disposable) {
        tp->cgraph = cgraph;
        tp->cplan = cplan;
        tp->current_chunk.store(0);
        tp->abort_at.store(-1);
        tp->status.store(OVRA_EXIT_SUCCESS);
    } else {
        ovra_threadpool_params params = ovra_threadpool_params_default(n_threads);
        tp = ovra_threadpool_new_impl(&params, cgraph, cplan);
    }

    if (n_threads > tp->n_threads) {
        OVRA_LOG_WARN("cplan requested more threads (%d) than available (%d)\n", n_threads, tp->n_threads);
        n_threads = tp->n_threads;
    }

    ovra_threadpool_kickoff(tp, n_threads);
    ovra_graph_compute_thread(&tp->workers[0]);

    const ovra_status ret = (ovra_status)tp->status.load();
    if (disposable) ovra_threadpool_free(tp);
    return ret;
}
