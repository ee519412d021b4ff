// The meta backend: runs a graph of meta tensors as one graph per member,
// cut into segments wherever partial sums must be all-reduced across members.

#include "ovra-meta-impl.h"

#include <algorithm>
#include <memory>

namespace {

// One stretch of the graph that every member runs before the next reduction. Only the first node's
// index is kept: the stretch ends where the next segment starts, or at the end of the graph for
// the last one. The graph record lives in the meta context's ctx and dies with it.
struct meta_segment {
    ovra_cgraph* graph = nullptr;
    int32_t start = 0;
};

// What one member needs to run its share. nodes[i] is this member's tensor for node i of the meta
// graph, so one index serves both. segments may be longer than the current plan; the context's
// n_segments says how many entries count.
struct meta_backend_config {
    ovra_backend_t backend = nullptr;
    std::vector<meta_segment> segments;
    std::vector<ovra_tensor*> nodes;
    std::vector<ovra_backend_buffer_t> bufs;  // scratch, one per reduce step
};

}  // namespace

// The plan built by rebuild and reused while the same graph comes back. uid names the graph the
// plan was built for, and 0 means there is no usable plan. The max_ fields are high-water marks
// that decide when graphs and scratch buffers must be made anew. The two pools hold records
// allocated in ctx, handed out in order during a compute and rewound at the start of the next.
struct ovra_backend_meta_context {
    std::string name;
    std::vector<meta_backend_config> backend_configs;
    size_t n_reduce_steps = 0;
    int32_t max_nnodes = 0;
    size_t max_partial_size = 0;
    size_t max_segments = 0;
    size_t n_segments = 0;
    uint64_t uid = 0;
    ovra_context* ctx = nullptr;
    std::vector<ovra_cgraph*> graph_pool;
    std::vector<ovra_tensor*> tensor_pool;
    size_t graph_pool_used = 0;
    size_t tensor_pool_used = 0;
    void* comm = nullptr;
    ovra_backend_comm_allreduce_tensor_t comm_allreduce = nullptr;
};

static const char* meta_backend_get_name(ovra_backend_t backend);

// The address of the get_name function serves as the type tag, which is why that function is
// declared ahead of its body. A null backend gives false.
bool ovra_backend_is_meta(ovra_backend_t backend) {
    return backend != nullptr && backend->iface.get_name == meta_backend_get_name;
}

static ovra_backend_meta_context* meta_ctx(ovra_backend_t backend) {
    OVRA_ASSERT(ovra_backend_is_meta(backend));
    return static_cast<ovra_backend_meta_context*>(backend->context);
}

static const char* meta_backend_get_name(ovra_backend_t backend) { return meta_ctx(backend)->name.c_str(); }

size_t ovra_backend_meta_n_backends(ovra_backend_t backend) { return meta_ctx(backend)->backend_configs.size(); }

ovra_backend_t ovra_backend_meta_simple_backend(ovra_backend_t meta_backend, size_t index) {
    OVRA_ASSERT(ovra_backend_is_meta(meta_backend));
    ovra_backend_meta_context* ctx = meta_ctx(meta_backend);
    OVRA_ASSERT(index < ctx->backend_configs.size());
    return ctx->backend_configs[index].backend;
}

// Ends the life of the backend and its context. The communicator goes first, because it was made
// from the member backends and its free function is looked up through member 0, which must still
// exist at that point.
static void meta_backend_free(ovra_backend_t backend) {
    ovra_backend_meta_context* ctx = meta_ctx(backend);
    if (ctx->comm != nullptr) {
        ovra_backend_reg_t reg = ovra_backend_dev_backend_reg(ovra_backend_get_device(ctx->backend_configs[0].backend));
        auto comm_free = (ovra_backend_comm_free_t)ovra_backend_reg_get_proc_address(reg, "ovra_backend_comm_free");
        OVRA_ASSERT(comm_free != nullptr);
        comm_free(ctx->comm);
    }
    for (meta_backend_config& bc : ctx->backend_configs) ovra_backend_free(bc.backend);
    for (meta_backend_config& bc : ctx->backend_configs) {
        for (ovra_backend_buffer_t b : bc.bufs) ovra_backend_buffer_free(b);
    }
    if (ctx->ctx != nullptr) ovra_free(ctx->ctx);
    delete ctx;
    delete backend;
}

static void meta_backend_synchronize(ovra_backend_t backend) {
    for (meta_backend_config& bc : meta_ctx(backend)->backend_configs) ovra_backend_synchronize(bc.backend);
}

// ---- data transfer through the member backends ----

void ovra_backend_meta_set_tensor_async(ovra_backend_t backend, ovra_tensor* tensor, const void* data, size_t offset,
                                        size_t size) {
    ovra_backend_meta_context* ctx = meta_ctx(backend);
    const ovra_meta_ss split_state = ovra_backend_meta_get_split_state(tensor, false);
    // Only a whole-chunk write from the start of a contiguous, plainly split tensor can be cut up
    // by the arithmetic below; an offset or a split in several segments would need another layout.
    OVRA_ASSERT(offset == 0);
    OVRA_ASSERT(ovra_is_contiguous(tensor));
    OVRA_ASSERT(split_state.n_segments == 1);
    OVRA_ASSERT(split_state.nr[0] == 1);
    const size_t n = ctx->backend_configs.size();
    // A chunk is the run of bytes up to and including the split axis, and each member owns a slice
    // of every chunk. Example: 4-byte elements, ne = {8, 4}, split on axis 0 as 5 and 3: the full
    // chunk is 32 bytes, member 0 takes 20 bytes from offset 0 and member 1 takes 12 from offset
    // 20, each 4 times with a source stride of 32. A split on axis 3 is not handled and reaches
    // the abort.
    if (ovra_meta_axis_is_dim(split_state.axis) && split_state.axis != OVRA_BACKEND_SPLIT_AXIS_3) {
        const size_t chunk_size_full = tensor->nb[split_state.axis + 1];
        OVRA_ASSERT(size % chunk_size_full == 0);
        size_t offset_j = 0;
        for (size_t j = 0; j < n; j++) {
            ovra_tensor* mt = ovra_backend_meta_get_simple_tensor(tensor, j);
            const size_t chunk_j = mt->nb[split_state.axis + 1];
            // A member may hold no part of the tensor, and then there is nothing to send.
            if (chunk_j == 0) continue;
            ovra_backend_tensor_set_2d_async(ctx->backend_configs[j].backend, mt, (const char*)data + offset_j, 0,
                                             chunk_j, size / chunk_size_full, chunk_j, chunk_size_full);
            offset_j += chunk_j;
        }
        // The slices must tile the full chunk exactly, or some bytes of the source would have gone
        // to no member.
        OVRA_ASSERT(offset_j == chunk_size_full);
        return;
    }
    // Every member holds a full copy of a mirrored tensor, so each one gets the same bytes. The
    // calls are asynchronous, so data has to stay valid until the backend is synchronized.
    if (split_state.axis == OVRA_BACKEND_SPLIT_AXIS_MIRRORED) {
        for (size_t j = 0; j < n; j++) {
            ovra_backend_tensor_set_async(ctx->backend_configs[j].backend, ovra_backend_meta_get_simple_tensor(tensor, j),
                                          data, offset, size);
        }
        return;
    }
    OVRA_ABORT("fatal error");
}

void ovra_backend_meta_get_tensor_async(ovra_backend_t backend, const ovra_tensor* tensor, void* data,
                                        size_t offset, size_t size) {
    // Mirror image of the write: the same chunk arithmetic, with each member's slices gathered
    // into their places in data. The bytes are only sure to be there after a synchronize.
    ovra_backend_meta_context* ctx = meta_ctx(backend);
    const ovra_meta_ss split_state = ovra_backend_meta_get_split_state(tensor, false);
    OVRA_ASSERT(offset == 0);
    OVRA_ASSERT(ovra_is_contiguous(tensor));
    OVRA_ASSERT(split_state.n_segments == 1);
    OVRA_ASSERT(split_state.nr[0] == 1);
    const size_t n = ctx->backend_configs.size();
    if (ovra_meta_axis_is_dim(split_state.axis) && split_state.axis != OVRA_BACKEND_SPLIT_AXIS_3) {
        const size_t chunk_size_full = tensor->nb[split_state.axis + 1];
        OVRA_ASSERT(size % chunk_size_full == 0);
        size_t offset_j = 0;
        for (size_t j = 0; j < n; j++) {
            ovra_tensor* mt = ovra_backend_meta_get_simple_tensor(tensor, j);
            const size_t chunk_j = mt->nb[split_state.axis + 1];
            if (chunk_j == 0) continue;
            ovra_backend_tensor_get_2d_async(ctx->backend_configs[j].backend, mt, (char*)data + offset_j, 0, chunk_j,
                                             size / chunk_size_full, chunk_j, chunk_size_full);
            offset_j += chunk_j;
        }
        OVRA_ASSERT(offset_j == chunk_size_full);
        return;
    }
    if (split_state.axis == OVRA_BACKEND_SPLIT_AXIS_MIRRORED) {
        // All copies of a mirrored tensor are equal, so reading member 0 is enough.
        ovra_backend_tensor_get_async(ctx->backend_configs[0].backend, ovra_backend_meta_get_simple_tensor(tensor, 0),
                                      data, offset, size);
        return;
    }
    OVRA_ABORT("fatal error");
}

// ---- graph compute ----

namespace {

// Number of reads of t recorded in the graph, or 0 when t is not in the graph's hash set.
int32_t use_count(const ovra_cgraph* g, const ovra_tensor* t) {
    const size_t pos = ovra_hash_find(&g->visited_hash_set, t);
    if (pos == OVRA_HASHSET_FULL || !ovra_bitset_get(g->visited_hash_set.used, pos)) return 0;
    return g->use_counts[pos];
}

ovra_backend_split_axis axis_of(const ovra_tensor* t) { return ovra_backend_meta_get_split_state(t, false).axis; }

// True for a host-memory view of a tensor that no operator computes. rebuild and find_segment_end
// test this before they ask such a node for its split axis.
bool is_host_leaf_view(const ovra_tensor* t) {
    return t->view_src != nullptr && t->view_src->op == OVRA_OP_NONE && ovra_backend_meta_is_host_view(t);
}

// Steps over mirrored side work and absorbs what can still run on partial values.
int find_segment_end_basic(const ovra_cgraph* g, int i) {
    // Returns the index of the last node that belongs with the partial node i, inclusive. cur is
    // the node now carrying the partial value, pos is how far the scan has looked, and end is the
    // last node taken in. Side work that is stepped over moves pos but not end, so it joins the
    // segment only if a later node is absorbed: with i = 10, side work at 11 and a product at 12,
    // end becomes 12; without the product it stays 10.
    const int n = g->n_nodes;
    const ovra_tensor* cur = g->nodes[i];
    int end = i, pos = i;
    for (;;) {
        for (;;) {
            while (pos + 1 < n) {
                const ovra_tensor* nx = g->nodes[pos + 1];
                if (axis_of(nx) != OVRA_BACKEND_SPLIT_AXIS_MIRRORED) break;
                bool independent = true;
                for (int s = 0; s < OVRA_MAX_SRC && independent; s++) {
                    const ovra_tensor* src = nx->src[s];
                    if (src == nullptr) continue;
                    // A mirrored node may be stepped over only if it reads neither cur nor
                    // anything else that is not mirrored; otherwise it could need the sum that has
                    // not been made yet.
                    independent = src != cur && axis_of(src) == OVRA_BACKEND_SPLIT_AXIS_MIRRORED;
                }
                if (!independent) break;
                pos++;
            }
            if (pos + 1 >= n) return end;
            const ovra_tensor* nx = g->nodes[pos + 1];
            // Multiplying by a factor that is equal on all members can be done before the sum,
            // since a*c + b*c = (a + b)*c. Only the factor may be mirrored and cur must be the
            // first source.
            if (nx->op == OVRA_OP_MUL && nx->src[0] == cur && nx->src[1] != nullptr &&
                axis_of(nx->src[1]) == OVRA_BACKEND_SPLIT_AXIS_MIRRORED) {
                cur = nx;
                pos = end = pos + 1;
                continue;
            }
            break;
        }
        const ovra_tensor* nx = g->nodes[pos + 1];
        // Adding selected rows is linear too, provided both addends are partial and all members
        // use the same row indices. A mirrored addend would be counted once per member. After a
        // match the outer loop starts again, so further products can follow.
        if (nx->op == OVRA_OP_ADD_ID && nx->src[0] == cur && nx->src[1] != nullptr && nx->src[2] != nullptr &&
            axis_of(nx->src[1]) == OVRA_BACKEND_SPLIT_AXIS_PARTIAL &&
            axis_of(nx->src[2]) == OVRA_BACKEND_SPLIT_AXIS_MIRRORED) {
            cur = nx;
            pos = end = pos + 1;
            continue;
        }
        break;
    }

    // Sum over experts: u views of cur, one per expert row, added up in a chain.
    const int64_t u = use_count(g, cur);
    // The pattern takes u views followed by u - 1 additions, all directly after end. With u = 4
    // the views sit at end + 1 to end + 4 and the additions at end + 5 to end + 7. Absorbing them
    // means reducing one row's worth of data instead of u. The count of reads must equal ne[1], so
    // nothing else reads cur.
    if (u >= 2 && u == cur->ne[1] && end + 2 * u - 1 < n) {
        bool ok = true;
        for (int64_t k = 0; k < u && ok; k++) {
            const ovra_tensor* v = g->nodes[end + 1 + k];
            ok = v->op == OVRA_OP_VIEW && v->src[0] == cur && v->view_offs == (size_t)k * cur->nb[1] &&
                 v->ne[0] == cur->ne[0] && v->ne[1] == cur->ne[2] && v->nb[1] == cur->nb[2] && use_count(g, v) == 1;
        }
        const ovra_tensor* prev = nullptr;
        for (int64_t k = 1; k < u && ok; k++) {
            // Addition k joins the running sum with view k, in either source order; the first one
            // joins views 0 and 1. Inner sums may have no other reader, because they hold partial
            // values that are never reduced. Only the last sum may be read freely, as it is what
            // gets reduced.
            const ovra_tensor* add = g->nodes[end + u + k];
            const ovra_tensor* a = k == 1 ? g->nodes[end + 1] : prev;
            const ovra_tensor* b = g->nodes[end + 1 + k];
            ok = add->op == OVRA_OP_ADD &&
                 ((add->src[0] == a && add->src[1] == b) || (add->src[0] == b && add->src[1] == a)) &&
                 (k == u - 1 || use_count(g, add) == 1);
            prev = add;
        }
        if (ok) end = (int)(end + 2 * u - 1);
    }
    return end;
}

// Tries to save a reduction where two partial results are only added together: (a0 + b0) + (a1 +
// b1) needs one exchange, while a and b apart need two. Falls back to the basic end whenever the
// pattern does not hold. The members' nodes must be filled in already, as their flags are
// compared.
int find_segment_end(const ovra_cgraph* g, int i, const std::vector<meta_backend_config>& bcs) {
    const int n = g->n_nodes;
    const int end = find_segment_end_basic(g, i);
    const ovra_tensor* end_node = g->nodes[end];
    if (use_count(g, end_node) != 1) return end;
    for (int j = end + 1; j < n; j++) {
        const ovra_tensor* nj = g->nodes[j];
        // Any reader or view of the first result that comes before the second partial result needs
        // the finished sum, so the segment cannot be extended past it.
        if (nj->view_src == end_node) return end;
        for (int s = 0; s < OVRA_MAX_SRC; s++) {
            if (nj->src[s] == end_node) return end;
        }
        if (is_host_leaf_view(nj)) continue;
        if (axis_of(nj) != OVRA_BACKEND_SPLIT_AXIS_PARTIAL) continue;
        // The next partial node gets the same absorption as the first, and the joining addition
        // must come right after its end.
        const int e2 = find_segment_end_basic(g, j);
        if (e2 + 1 >= n) return end;
        const ovra_tensor* e2_node = g->nodes[e2];
        const ovra_tensor* add = g->nodes[e2 + 1];
        bool ok = use_count(g, e2_node) == 1 && add->op == OVRA_OP_ADD &&
                  ((add->src[0] == end_node && add->src[1] == e2_node) ||
                   (add->src[0] == e2_node && add->src[1] == end_node)) &&
                  ovra_are_same_shape(end_node, e2_node) && ovra_are_same_shape(end_node, add) &&
                  end_node->type == add->type && e2_node->type == add->type &&
                  axis_of(add) == OVRA_BACKEND_SPLIT_AXIS_MIRRORED;
        // A member has to compute both addends or neither. rebuild makes a member that skips node
        // i skip the addition too, so a member computing only the second addend would lose its
        // share of the sum.
        for (size_t m = 0; m < bcs.size() && ok; m++) {
            ok = (bcs[m].nodes[j]->flags & OVRA_TENSOR_FLAG_COMPUTE) ==
                 (bcs[m].nodes[i]->flags & OVRA_TENSOR_FLAG_COMPUTE);
        }
        return ok ? e2 + 1 : end;
    }
    return end;
}

// Turns a pooled graph into a graph of just this node. The old hash set must be cleared before the
// insert, and the new uid keeps a backend that caches by uid, as this one does, from taking it for
// the graph's earlier content.
void graph_set_single(ovra_cgraph* g, ovra_tensor* node) {
    g->n_nodes = 1;
    g->n_leafs = 0;
    g->nodes[0] = node;
    ovra_hash_set_reset(&g->visited_hash_set);
    const size_t pos = ovra_hash_find_or_insert(&g->visited_hash_set, node);
    g->use_counts[pos] = 0;
    g->uid = ovra_graph_next_uid();
}

ovra_cgraph* take_graph(ovra_backend_meta_context* ctx) {
    OVRA_ASSERT(ctx->graph_pool_used < ctx->graph_pool.size());
    return ctx->graph_pool[ctx->graph_pool_used++];
}

ovra_tensor* take_tensor(ovra_backend_meta_context* ctx) {
    OVRA_ASSERT(ctx->tensor_pool_used < ctx->tensor_pool.size());
    ovra_tensor* t = ctx->tensor_pool[ctx->tensor_pool_used++];
    // The record was used by an earlier compute, so sources, view, buffer and flags are wiped; the
    // caller sets whatever it needs.
    memset(t, 0, sizeof(*t));
    return t;
}

void set_shape_like(ovra_tensor* t, const ovra_tensor* like) {
    t->type = like->type;
    for (int i = 0; i < OVRA_MAX_DIMS; i++) {
        t->ne[i] = like->ne[i];
        t->nb[i] = like->nb[i];
    }
}

// Scratch tensor on member d shaped like its last node, in the buffer of one step slot.
ovra_tensor* scratch_tensor(ovra_backend_meta_context* ctx, size_t d, size_t slot, const ovra_tensor* like) {
    meta_backend_config& bc = ctx->backend_configs[d];
    OVRA_ASSERT(slot < bc.bufs.size());
    ovra_backend_buffer_t& buf = bc.bufs[slot];
    // Buffers are sized for the largest partial result seen, not for this tensor, so they can be
    // shared by all segments. One that was never allocated or is too small is replaced here.
    if (buf == nullptr || ovra_backend_buffer_get_size(buf) < ctx->max_partial_size) {
        ovra_backend_buffer_free(buf);
        buf = ovra_backend_alloc_buffer(bc.backend, ctx->max_partial_size);
        OVRA_ASSERT(buf != NULL);
    }
    ovra_tensor* t = take_tensor(ctx);
    set_shape_like(t, like);
    ovra_set_name(t, "meta_reduce_scratch");
    const enum ovra_status st = ovra_backend_tensor_alloc(buf, t, ovra_backend_buffer_get_base(buf));
    OVRA_ASSERT(st == OVRA_EXIT_SUCCESS);
    return t;
}

// One-node graph adding scratch into dst in place.
ovra_cgraph* add_inplace_graph(ovra_backend_meta_context* ctx, ovra_tensor* dst, ovra_tensor* scratch) {
    ovra_tensor* add = take_tensor(ctx);
    set_shape_like(add, dst);
    add->op = OVRA_OP_ADD;
    add->src[0] = dst;
    add->src[1] = scratch;
    // As a view of dst the addition has no memory of its own, so its result lands on top of dst.
    add->view_src = dst;
    add->view_offs = 0;
    add->flags = OVRA_TENSOR_FLAG_COMPUTE;
    ovra_set_name(add, "meta_reduce_add");
    const enum ovra_status st = ovra_backend_view_init(add);
    OVRA_ASSERT(st == OVRA_EXIT_SUCCESS);
    ovra_cgraph* g = take_graph(ctx);
    graph_set_single(g, add);
    return g;
}

// Sums the last tensor of segment k over all members, using only copies and additions, and leaves
// the total in every member's tensor. Work is queued asynchronously, and a failed submission
// returns at once with the sum unfinished.
enum ovra_status ovra_backend_meta_allreduce_fallback(ovra_backend_meta_context* ctx, size_t k) {
    std::vector<meta_backend_config>& bcs = ctx->backend_configs;
    const size_t n = bcs.size();
    std::vector<ovra_tensor*> last(n);
    for (size_t m = 0; m < n; m++) {
        ovra_cgraph* g = bcs[m].segments[k].graph;
        last[m] = g->nodes[g->n_nodes - 1];
    }

    // Members that skipped the segment contribute zeros.
    for (size_t m = 0; m < n; m++) {
        ovra_tensor* t = last[m];
        // A skipped tensor holds whatever its memory last contained, and adding that would spoil
        // the total. Empty tensors have nothing to clear.
        if ((t->flags & OVRA_TENSOR_FLAG_COMPUTE) || ovra_nelements(t) == 0) continue;
        ovra_tensor* fill = take_tensor(ctx);
        set_shape_like(fill, t);
        fill->op = OVRA_OP_FILL;
        ovra_set_op_params_f32(fill, 0, 0.0f);
        fill->src[0] = t;
        fill->view_src = t;
        fill->flags = OVRA_TENSOR_FLAG_COMPUTE;
        ovra_set_name(fill, "meta_reduce_zero");
        OVRA_ASSERT(ovra_backend_view_init(fill) == OVRA_EXIT_SUCCESS);
        ovra_cgraph* g = take_graph(ctx);
        graph_set_single(g, fill);
        const enum ovra_status st = ovra_backend_graph_compute_async(bcs[m].backend, g);
        if (st != OVRA_EXIT_SUCCESS) return st;
    }

    // Largest power of two that is at most n. With 6 members p is 4, so members 4 and 5 fold into
    // 0 and 1, the first four exchange, and 0 and 1 send the result back.
    size_t p = 1;
    while (p * 2 <= n) p *= 2;

    auto check_contiguous = [](const ovra_tensor* node_src, const ovra_tensor* node_dst) {
        OVRA_ASSERT(ovra_is_contiguous(node_src));
        OVRA_ASSERT(ovra_is_contiguous(node_dst));
    };

    // Fold the members beyond the largest power of two into the first ones.
    for (size_t m = p; m < n; m++) {
        const size_t d = m - p;
        check_contiguous(last[m], last[d]);
        ovra_tensor* scratch = scratch_tensor(ctx, d, m == p ? 0 : 1, last[d]);
        ovra_backend_tensor_copy_async(bcs[m].backend, bcs[d].backend, last[m], scratch);
        const enum ovra_status st = ovra_backend_graph_compute_async(bcs[d].backend, add_inplace_graph(ctx, last[d], scratch));
        if (st != OVRA_EXIT_SUCCESS) return st;
    }

    // Butterfly exchange among the first p members.
    size_t slot = n > p ? 1 : 0;
    // Each step pairs members whose numbers differ in one bit. With p = 4 and values 1, 2, 3, 4,
    // the step h = 2 pairs 0 with 2 and 1 with 3, giving 4, 6, 4, 6; the step h = 1 pairs
    // neighbours, giving 10 everywhere.
    for (size_t h = p / 2; h >= 1; h /= 2) {
        std::vector<ovra_cgraph*> prepared(p, nullptr);
        // All copies of a step are queued before any addition starts, so each partner receives the
        // value from before the step. Were member 0 of the values 3 and 4 to add first, it would
        // hold 7 and send 7, and member 1 would end with 11.
        for (size_t m = 0; m < p; m++) {
            const size_t partner = m ^ h;
            check_contiguous(last[m], last[partner]);
            ovra_tensor* scratch = scratch_tensor(ctx, partner, slot, last[partner]);
            ovra_backend_tensor_copy_async(bcs[m].backend, bcs[partner].backend, last[m], scratch);
            prepared[partner] = add_inplace_graph(ctx, last[partner], scratch);
        }
        for (size_t m = 0; m < p; m++) {
            const enum ovra_status st = ovra_backend_graph_compute_async(bcs[m].backend, prepared[m]);
            if (st != OVRA_EXIT_SUCCESS) return st;
        }
        // The next exchange copies into a different buffer, so it does not overwrite scratch data
        // that a queued addition may still read.
        slot++;
    }

    // The folded members take the result back.
    for (size_t m = p; m < n; m++) {
        ovra_backend_tensor_copy_async(bcs[m - p].backend, bcs[m].backend, last[m - p], last[m]);
    }
    return OVRA_EXIT_SUCCESS;
}

// False when memory runs short (logged); the record is then left to be rebuilt by the next compute.
bool rebuild(ovra_backend_meta_context* ctx, ovra_cgraph* cgraph, bool resized) {
    // Builds the plan for cgraph in order: member tensors, segment boundaries, scratch buffers,
    // graph records, and last the filled member graphs. Each stage relies on the ones before it,
    // since the number of segments and the largest partial size decide what must be allocated.
    std::vector<meta_backend_config>& bcs = ctx->backend_configs;
    const size_t n_members = bcs.size();

    // Retire the member tensors of the previous graph.
    std::vector<ovra_backend_buffer_t> bufs;
    auto collect = [&](const ovra_tensor* t) {
        if (t->buffer != nullptr && ovra_backend_buffer_is_meta(t->buffer) &&
            std::find(bufs.begin(), bufs.end(), t->buffer) == bufs.end()) {
            bufs.push_back(t->buffer);
        }
    };
    for (int i = 0; i < cgraph->n_leafs; i++) collect(cgraph->leafs[i]);
    for (int i = 0; i < cgraph->n_nodes; i++) collect(cgraph->nodes[i]);
    for (ovra_backend_buffer_t b : bufs) {
        ovra_backend_meta_buffer_context* bctx = ovra_backend_meta_buf_ctx(b);
        // Each meta buffer keeps two sets of member tensors. Only the set that is not current is
        // emptied and marked as next. This has to happen before the loop below stores member
        // tensor pointers, as emptying a set afterwards could leave them dangling.
        bctx->next = bctx->cur ^ 1;
        for (ovra_context* c : bctx->alt[bctx->next].ctxs) ovra_reset(c);
        bctx->alt[bctx->next].tensors.clear();
    }

    for (size_t j = 0; j < n_members; j++) {
        meta_backend_config& bcj = bcs[j];
        for (int i = 0; i < cgraph->n_nodes; i++) {
            ovra_tensor* node = cgraph->nodes[i];
            if (node->buffer != nullptr && ovra_backend_buffer_is_meta(node->buffer)) {
                bcj.nodes[i] = ovra_backend_meta_get_simple_tensor(node, j);
                OVRA_ASSERT(bcj.nodes[i]);
            } else {
                // A node outside the meta buffers must be a view of host memory; it has no
                // per-member version, so all members share the one tensor.
                OVRA_ASSERT(ovra_backend_meta_is_host_view(node));
                bcj.nodes[i] = node;
            }
        }
    }

    // Segments end at partial results (pushed as late as they can go).
    size_t max_partial = 0;
    size_t n_segments = 0;
    int i_start = 0;
    for (int i = 0; i < cgraph->n_nodes; i++) {
        ovra_tensor* node = cgraph->nodes[i];
        const bool last = i == cgraph->n_nodes - 1;
        bool partial = false;
        if (!is_host_leaf_view(node)) {
            partial = axis_of(node) == OVRA_BACKEND_SPLIT_AXIS_PARTIAL;
            if (partial) max_partial = std::max(max_partial, ovra_nbytes(node));
        }
        // A segment is closed by a partial result or by the end of the graph. A graph of 9 nodes
        // whose only partial result ends at node 4 gives two segments, starting at 0 and 5.
        if (!partial && !last) continue;
        const int e = find_segment_end(cgraph, i, bcs);
        // A member that skips the partial node skips what is computed from it;
        // independent side work inside the segment still runs.
        for (size_t j = 0; j < n_members; j++) {
            if (bcs[j].nodes[i]->flags & OVRA_TENSOR_FLAG_COMPUTE) continue;
            std::vector<const ovra_tensor*> skipped = {bcs[j].nodes[i]};
            auto is_skipped = [&](const ovra_tensor* t) {
                return t != nullptr && std::find(skipped.begin(), skipped.end(), t) != skipped.end();
            };
            // One forward pass is enough, as a node's sources come before it in the graph. The
            // flag has to be cleared all the way to node e, because the fallback looks at the
            // segment's last node to decide whether a member needs zeros.
            for (int k = i + 1; k <= e; k++) {
                ovra_tensor* mk = bcs[j].nodes[k];
                bool depends = is_skipped(mk->view_src);
                for (int s = 0; s < OVRA_MAX_SRC && !depends; s++) depends = is_skipped(mk->src[s]);
                if (!depends) continue;
                mk->flags &= ~OVRA_TENSOR_FLAG_COMPUTE;
                skipped.push_back(mk);
            }
        }
        if (n_segments >= bcs[0].segments.size()) {
            for (meta_backend_config& bc : bcs) bc.segments.resize(n_segments + 1);
        }
        for (meta_backend_config& bc : bcs) bc.segments[n_segments].start = i_start;
        n_segments++;
        i_start = e + 1;
        // The loop goes on after the absorbed nodes, so a second partial result merged into this
        // segment does not close one of its own.
        i = e;
    }
    OVRA_ASSERT(i_start == cgraph->n_nodes);
    ctx->uid = cgraph->uid;
    ctx->n_segments = n_segments;

    if (max_partial > ctx->max_partial_size) {
        for (meta_backend_config& bc : bcs) {
            for (ovra_backend_buffer_t& b : bc.bufs) {
                ovra_backend_buffer_free(b);
                b = ovra_backend_alloc_buffer(bc.backend, max_partial);
                if (b == nullptr) {
                    OVRA_LOG_ERROR("%s: failed to allocate %zu bytes for a partial result\n", "ovra_backend_meta_graph_compute",
                                   max_partial);
                    // Some buffers may be null now; with the mark at 0 the next rebuild that meets
                    // a partial result allocates all of them again.
                    ctx->max_partial_size = 0;
                    return false;
                }
            }
        }
        ctx->max_partial_size = max_partial;
    }

    // All records share one context, so growing any of them means freeing the context and making
    // every graph and pooled tensor again. Segment graphs have room for max_nnodes because a
    // single segment can hold the entire graph.
    if (resized || n_segments > ctx->max_segments) {
        ctx->max_segments = std::max(ctx->max_segments, n_segments);
        const size_t r = ctx->n_reduce_steps, s = ctx->max_segments;
        // Worst case for one reduction with 2 members, where r = 1: each member needs a fill, a
        // scratch tensor and an addition, and a graph each for the fill and the addition. That is
        // 6 tensors and 4 graphs, which is what 3 * r * s * n and 2 * r * s * n give for s = 1.
        const size_t mem = (3 * r * s * ovra_tensor_overhead() + 2 * r * s * ovra_graph_overhead_custom(1, false) +
                            s * ovra_graph_overhead_custom((size_t)ctx->max_nnodes, false)) *
                           n_members;
        if (ctx->ctx != nullptr) ovra_free(ctx->ctx);
        // The context holds records only and allocates no tensor data; scratch data lives in the
        // members' bufs.
        struct ovra_init_params params = {mem, nullptr, true};
        ctx->ctx = ovra_init(params);
        if (ctx->ctx == nullptr) {
            OVRA_LOG_ERROR("%s: failed to initialize context\n", "ovra_backend_meta_graph_compute");
            // Makes the next rebuild enter this branch again, as there are no graph records left
            // to reuse.
            ctx->max_segments = 0;
            return false;
        }
        for (meta_backend_config& bc : bcs) {
            bc.segments.resize(std::max(bc.segments.size(), s));
            for (size_t k = 0; k < s; k++) {
                bc.segments[k].graph = ovra_new_graph_custom(ctx->ctx, (size_t)ctx->max_nnodes, false);
            }
        }
        ctx->graph_pool.clear();
        ctx->tensor_pool.clear();
        for (size_t k = 0; k < 2 * r * s * n_members; k++) ctx->graph_pool.push_back(ovra_new_graph_custom(ctx->ctx, 1, false));
        for (size_t k = 0; k < 3 * r * s * n_members; k++) {
            ctx->tensor_pool.push_back(ovra_new_tensor_1d(ctx->ctx, OVRA_TYPE_F32, 1));
        }
    }

    for (meta_backend_config& bc : bcs) {
        for (size_t k = 0; k < n_segments; k++) {
            ovra_cgraph* g = bc.segments[k].graph;
            const int start = bc.segments[k].start;
            const int end = k + 1 < n_segments ? bc.segments[k + 1].start : cgraph->n_nodes;
            g->n_nodes = 0;
            g->n_leafs = 0;
            ovra_hash_set_reset(&g->visited_hash_set);
            for (int i = start; i < end; i++) {
                ovra_tensor* node = bc.nodes[i];
                g->nodes[g->n_nodes++] = node;
                const size_t pos = ovra_hash_find_or_insert(&g->visited_hash_set, node);
                // Counts come from the whole graph, not from the segment. A node read in a later
                // segment therefore shows more reads than its own segment contains, and the fusion
                // check, which compares the two, will not fuse its result away.
                g->use_counts[pos] = use_count(cgraph, cgraph->nodes[i]);
            }
            g->uid = ovra_graph_next_uid();
        }
    }
    return true;
}

}  // namespace

// Runs the segments in order, summing partial results between them. The plan is rebuilt when the
// graph has no uid, differs from the last one or has outgrown the records; otherwise the stored
// plan is used as it is.
static enum ovra_status meta_graph_compute(ovra_backend_t backend, struct ovra_cgraph* cgraph) {
    ovra_backend_meta_context* ctx = meta_ctx(backend);
    OVRA_ASSERT(cgraph->grads == nullptr);
    std::vector<meta_backend_config>& bcs = ctx->backend_configs;

    bool resized = false;
    if (cgraph->n_nodes > ctx->max_nnodes) {
        for (meta_backend_config& bc : bcs) {
            bc.nodes.resize((size_t)cgraph->n_nodes);
            bc.segments.resize((size_t)cgraph->n_nodes);
        }
        ctx->max_nnodes = cgraph->n_nodes;
        resized = true;
    }
    if (cgraph->uid == 0 || cgraph->uid != ctx->uid || resized) {
        // The graph's id is kept only once its record is whole.
        ctx->uid = 0;
        if (!rebuild(ctx, cgraph, resized)) {
            ctx->uid = 0;
            return OVRA_STATUS_ALLOC_FAILED;
        }
    }

    // The pools are sized for a single pass over the segments, so each compute must start again at
    // their first record.
    ctx->graph_pool_used = 0;
    ctx->tensor_pool_used = 0;
    const size_t n = bcs.size();
    for (size_t k = 0; k < ctx->n_segments; k++) {
        for (size_t j = 0; j < n; j++) {
            const enum ovra_status st = ovra_backend_graph_compute_async(bcs[j].backend, bcs[j].segments[k].graph);
            if (st != OVRA_EXIT_SUCCESS) return st;
        }
        // With one member a partial value is already the full sum. No reduction follows the last
        // segment, because no later segment reads its result.
        if (n < 2 || k + 1 == ctx->n_segments) continue;
        if (ctx->comm != nullptr) {
            std::vector<ovra_tensor*> tensors(n);
            for (size_t j = 0; j < n; j++) {
                ovra_cgraph* g = bcs[j].segments[k].graph;
                tensors[j] = g->nodes[g->n_nodes - 1];
            }
            // The communicator may decline by returning false, and then the copy-and-add fallback
            // does the same reduction.
            if (ctx->comm_allreduce(ctx->comm, tensors.data())) continue;
        }
        const enum ovra_status st = ovra_backend_meta_allreduce_fallback(ctx, k);
        if (st != OVRA_EXIT_SUCCESS) return st;
    }
    return OVRA_EXIT_SUCCESS;
}

static enum ovra_status ovra_backend_meta_graph_compute(ovra_backend_t backend, struct ovra_cgraph* cgraph) {
    try {
        return meta_graph_compute(backend, cgraph);
    } catch (const std::bad_alloc&) {
        OVRA_LOG_ERROR("%s: failed to allocate the records of a graph of %d nodes\n", __func__, cgraph->n_nodes);
        ovra_backend_meta_context* ctx = meta_ctx(backend);
        ctx->uid = 0;
        // An exception can strike while the pools or segment graphs are half filled. A mark of 0
        // forces the next rebuild to make them all anew, and the cleared uid makes sure that
        // rebuild takes place.
        ctx->max_segments = 0;
        return OVRA_STATUS_ALLOC_FAILED;
    }
}

// Entries are matched to the struct's fields by position, so their order must follow its
// declaration.
static const struct ovra_backend_i meta_backend_iface = {
    /* get_name            */ meta_backend_get_name,
    /* free                */ meta_backend_free,
    /* set_tensor_async    */ ovra_backend_meta_set_tensor_async,
    /* get_tensor_async    */ ovra_backend_meta_get_tensor_async,
    /* set_tensor_2d_async */ nullptr,
    /* get_tensor_2d_async */ nullptr,
    /* cpy_tensor_async    */ nullptr,
    /* synchronize         */ meta_backend_synchronize,
    /* graph_plan_create   */ nullptr,
    /* graph_plan_free     */ nullptr,
    /* graph_plan_update   */ nullptr,
    /* graph_plan_compute  */ nullptr,
    /* graph_compute       */ ovra_backend_meta_graph_compute,
    /* event_record        */ nullptr,
    /* event_wait          */ nullptr,
    /* graph_optimize      */ nullptr,
};

static ovra_guid meta_backend_guid = {0xf1, 0x0e, 0x34, 0xcf, 0x9c, 0x6f, 0x43, 0xcb,
                                      0x96, 0x92, 0xbe, 0x8e, 0xbb, 0x71, 0x3f, 0xda};

// Creates one backend per member device, all with the same params, and wraps them in a meta
// backend. Returns null if any member fails, after freeing the ones already made.
ovra_backend_t ovra_backend_meta_device_init_backend(ovra_backend_dev_t dev, const char* params) {
    ovra_backend_meta_device_context* dev_ctx = ovra_backend_meta_dev_ctx(dev);
    auto ctx = std::make_unique<ovra_backend_meta_context>();
    const size_t n = dev_ctx->simple_devs.size();
    // Rounds log2 of the member count up: 1 member gives 0, 3 give 2, 4 give 2 and 6 give 3. That
    // covers the fold step plus the butterfly steps, and sets the number of scratch buffers per
    // member.
    size_t steps = 0;
    while (((size_t)1 << steps) < n) steps++;
    ctx->n_reduce_steps = steps;
    ctx->name = "Meta(";
    for (size_t j = 0; j < n; j++) {
        ovra_backend_t b = ovra_backend_dev_init(dev_ctx->simple_devs[j], params);
        if (b == nullptr) {
            OVRA_LOG_ERROR("%s: failed to create the backend of member %zu (%s)\n", __func__, j,
                           ovra_backend_dev_name(dev_ctx->simple_devs[j]));
            for (meta_backend_config& bc : ctx->backend_configs) ovra_backend_free(bc.backend);
            return nullptr;
        }
        if (j > 0) ctx->name += ",";
        ctx->name += ovra_backend_dev_name(dev_ctx->simple_devs[j]);
        meta_backend_config bc;
        bc.backend = b;
        // The slots start out empty; their memory is allocated once a graph with partial results
        // shows how much is needed.
        bc.bufs.assign(steps, nullptr);
        ctx->backend_configs.push_back(std::move(bc));
    }
    ctx->name += ")";

    if (n >= 2) {
        ovra_backend_reg_t reg = ovra_backend_dev_backend_reg(dev_ctx->simple_devs[0]);
        // Group communication is optional and is looked up in the registry of the first member's
        // device. If the function is missing or returns null, comm stays null and the fallback
        // does every reduction.
        auto comm_init =
            reg ? (ovra_backend_comm_init_t)ovra_backend_reg_get_proc_address(reg, "ovra_backend_comm_init") : nullptr;
        if (comm_init != nullptr) {
            std::vector<ovra_backend_t> backends;
            for (meta_backend_config& bc : ctx->backend_configs) backends.push_back(bc.backend);
            ctx->comm = comm_init(backends.data(), backends.size());
            if (ctx->comm != nullptr) {
                auto comm_allreduce = (ovra_backend_comm_allreduce_tensor_t)ovra_backend_reg_get_proc_address(
                    reg, "ovra_backend_comm_allreduce_tensor");
                OVRA_ASSERT(comm_allreduce != nullptr);
                ctx->comm_allreduce = comm_allreduce;
            }
        }
    }

    auto* backend = new ovra_backend;
    backend->guid = &meta_backend_guid;
    backend->iface = meta_backend_iface;
    backend->device = dev;
    // Ownership passes to the backend only now, when nothing can fail any more; meta_backend_free
    // deletes both.
    backend->context = ctx.release();
    return backend;
}
