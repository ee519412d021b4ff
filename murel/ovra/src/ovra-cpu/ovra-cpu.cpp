// Compute plans and graph execution on the CPU: every active thread walks
// all nodes, computes its share of each and meets the others at a barrier.
#include "ovra-cpu-impl.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <stdexcept>

static bool node_skipped(const ovra_tensor* node);
static bool generic_split(int n_threads, const ovra_tensor* node, int* n_steps, int32_t* n_chunks);

// Converted product inputs up to this size are made by every thread for
// itself, not by a step of their own: a decode or verifying step's products
// then start without waiting for one thread to convert their input.
static const size_t k_private_prep_max = 64 * 1024;

static size_t round_line(size_t bytes) { return (bytes + 63) / 64 * 64; }

// The room each thread keeps for the nodes of one folded input whose rows
// take `rows` bytes: as many nodes of that size as a fold takes (a verifying
// batch's gated norm, four nodes of five columns of 1024, takes 80 KB), and
// never less than a decode step's chains of smaller nodes may take.
static size_t fold_room(size_t rows) {
    return std::max(k_private_prep_max, (size_t)ovra_walk_fold::k_max_parts * round_line(rows));
}

static bool op_folds(const ovra_tensor* node);

// Bytes of a product's input where each thread of a claimed run makes it for
// itself, else 0: its conversion (a conversion of one chunk, and small), and
// with `own_rows` also room for the rows of the nodes that make the input
// (an element-wise node or RMS_NORM + MUL pair, and the nodes that make its
// sources), which the thread then computes itself ahead of converting them
// (or of reading them as they are, for weights that take F32 rows).
static size_t private_prep_bytes(const ovra_tensor* node, int n_threads, bool own_rows = false) {
    if (n_threads < 2 || node->op != OVRA_OP_MUL_MAT || node_skipped(node) || ovra_is_empty(node)) return 0;
    int n_split = 0;
    int32_t chunks[2] = {0, 0};
    ovra::cpu::tensor_traits* traits = ovra_cpu_extra_traits(node);
    const bool split = traits != nullptr ? traits->split(n_threads, node, &n_split, chunks)
                                         : generic_split(n_threads, node, &n_split, chunks);
    if (!split) return 0;
    size_t bytes = 0;
    if (n_split == 2 && chunks[0] == 1) {
        const ovra_type vdt = ovra_get_type_traits_cpu(node->src[0]->type)->vec_dot_type;
        bytes = ovra_row_size(vdt, ovra_nelements(node->src[1]));
    } else if (!own_rows || n_split != 1) {
        return 0;
    }
    if (bytes > k_private_prep_max) return 0;
    if (own_rows) {
        const size_t rows = ovra_nbytes(node->src[1]);
        if (rows > k_private_prep_max) return 0;
        return round_line(bytes) + fold_room(rows);
    }
    return round_line(bytes);
}

// One thread's area for such conversions: the largest a product of the graph needs.
static size_t private_prep_area(const ovra_cgraph* cgraph, int n_threads) {
    size_t area = 0;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        const ovra_tensor* node = cgraph->nodes[i];
        area = std::max(area, private_prep_bytes(node, n_threads));
        const ovra_tensor* in = node->src[1];
        if (node->op == OVRA_OP_MUL_MAT && in != nullptr &&
            (op_folds(in) || (in->view_src != nullptr && op_folds(in->view_src)))) {
            area = std::max(area, private_prep_bytes(node, n_threads, true));
        }
    }
    return area;
}

// The scratch the graph's nodes share (the largest any one needs) on
// n_threads, and the most tasks any node takes.
static size_t shared_work(const ovra_cgraph* cgraph, int n_threads, int* max_tasks) {
    *max_tasks = 1;
    size_t max_work = 0;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        const ovra_tensor* node = cgraph->nodes[i];
        const int n_tasks = ovra_get_n_tasks(node, n_threads);
        size_t size = 0;
        if (!ovra_cpu_extra_work_size(n_threads, node, &size)) size = ovra_cpu_node_work_size(node, n_tasks);
        if (n_tasks > *max_tasks) *max_tasks = n_tasks;
        if (size > max_work) max_work = size;
    }
    return max_work;
}

ovra_cplan ovra_graph_plan(const ovra_cgraph* cgraph, int n_threads, ovra_threadpool* threadpool) {
    if (n_threads <= 0) n_threads = threadpool ? threadpool->n_threads : 4;

    ovra_cplan cplan;
    memset(&cplan, 0, sizeof(cplan));

    int max_tasks = 1;
    const size_t max_work = shared_work(cgraph, n_threads, &max_tasks);

    // Each thread's area for the conversions it makes for itself ends the buffer.
    const size_t work = max_work + (size_t)n_threads * private_prep_area(cgraph, n_threads);
    cplan.work_size = work > 0 ? work + 64 * (size_t)n_threads : 0;
    cplan.threadpool = threadpool;
    cplan.n_threads = max_tasks < n_threads ? max_tasks : n_threads;
    cplan.work_data = nullptr;
    return cplan;
}

// A node whose result only the next node of a run reads: used once, no view, no output.
static bool node_used_once_inside(const ovra_cgraph* cgraph, const ovra_tensor* node) {
    const size_t slot = ovra_hash_find(&cgraph->visited_hash_set, node);
    if (slot == OVRA_HASHSET_FULL || !ovra_bitset_get(cgraph->visited_hash_set.used, slot) ||
        cgraph->visited_hash_set.keys[slot] != node) {
        return false;
    }
    if (cgraph->use_counts[slot] != 1) return false;
    return node->view_src == nullptr && (node->flags & OVRA_TENSOR_FLAG_OUTPUT) == 0;
}

bool ovra_graph_can_fuse(const ovra_cgraph* cgraph, int node_idx, const ovra_op* ops, int n_ops) {
    if (node_idx + n_ops > cgraph->n_nodes) return false;
    for (int k = 0; k < n_ops; ++k) {
        const ovra_tensor* node = cgraph->nodes[node_idx + k];
        if (node->op != ops[k] || (node->flags & OVRA_TENSOR_FLAG_COMPUTE) == 0) return false;
        if (k < n_ops - 1 && !node_used_once_inside(cgraph, node)) return false;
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

// The snake activation x + sin(x * a)^2 * b as built from MUL(x, a), SIN, SQR,
// MUL(., b) and ADD(x, .), all in F32 with packed rows, runs as one pass: the
// ADD ending the run, else null.
static ovra_tensor* fusable_snake(const ovra_cgraph* cgraph, int node_n) {
    static const ovra_op ops[5] = {OVRA_OP_MUL, OVRA_OP_SIN, OVRA_OP_SQR, OVRA_OP_MUL, OVRA_OP_ADD};
    if (!ovra_graph_can_fuse(cgraph, node_n, ops, 5)) return nullptr;
    ovra_tensor* const* run = cgraph->nodes + node_n;
    const ovra_tensor* x = run[0]->src[0];
    const ovra_tensor* scaled = run[3];
    ovra_tensor* add = run[4];
    if (run[1]->src[0] != run[0] || run[2]->src[0] != run[1] || scaled->src[0] != run[2] || scaled->src[1] == run[2])
        return nullptr;
    if (!((add->src[0] == x && add->src[1] == scaled) || (add->src[0] == scaled && add->src[1] == x))) return nullptr;
    if (!ovra_are_same_shape(x, run[0])) return nullptr;
    const ovra_tensor* packed[4] = {x, run[0]->src[1], scaled->src[1], add};
    for (const ovra_tensor* t : packed) {
        if (t->type != OVRA_TYPE_F32 || t->nb[0] != sizeof(float)) return nullptr;
    }
    for (int k = 0; k < 4; ++k) {
        if (run[k]->type != OVRA_TYPE_F32) return nullptr;
    }
    return add;
}

struct byte_span {
    const char* lo;
    const char* hi;
};

static byte_span span_of(const ovra_tensor* t) {
    const char* lo = static_cast<const char*>(t->data);
    return {lo, lo + ovra_nbytes(t)};
}

static bool spans_overlap(byte_span a, byte_span b) { return a.lo < b.hi && b.lo < a.hi; }

static bool node_skipped(const ovra_tensor* node);

// Whether t reads memory that rows of dst overwrite before all of t is read:
// anything overlapping, except the same rows in place.
static bool overwritten_while_read(const ovra_tensor* t, const ovra_tensor* dst) {
    if (!spans_overlap(span_of(t), span_of(dst))) return false;
    return !(t->data == dst->data && ovra_are_same_shape(t, dst) && memcmp(t->nb, dst->nb, sizeof(t->nb)) == 0);
}

// ADD(a, b) read by nothing but an ADD of it and c (views between them in the
// node order), all F32 with packed rows, runs as one pass: (a + b) + c row by
// row, the sum rounded as stored. Returns that second ADD and sets *skip to
// the nodes taken past node_n.
static ovra_tensor* fusable_add_add(const ovra_cgraph* cgraph, int node_n, int* skip) {
    const ovra_tensor* inner = cgraph->nodes[node_n];
    int next = node_n + 1;
    while (next < cgraph->n_nodes && node_skipped(cgraph->nodes[next])) ++next;
    if (next >= cgraph->n_nodes) return nullptr;
    ovra_tensor* outer = cgraph->nodes[next];
    if (outer->op != OVRA_OP_ADD || outer->src[0] == outer->src[1]) return nullptr;
    if (outer->src[0] != inner && outer->src[1] != inner) return nullptr;
    if (!node_used_once_inside(cgraph, inner) || !ovra_are_same_shape(inner, outer)) return nullptr;
    const ovra_tensor* a = inner->src[0];
    const ovra_tensor* b = inner->src[1];
    const ovra_tensor* c = outer->src[0] == inner ? outer->src[1] : outer->src[0];
    const ovra_tensor* all[5] = {inner, outer, a, b, c};
    for (const ovra_tensor* t : all) {
        if (t->type != OVRA_TYPE_F32 || t->data == nullptr) return nullptr;
    }
    if (a->nb[0] != sizeof(float) || outer->nb[0] != sizeof(float) || !ovra_are_same_shape(a, outer)) return nullptr;
    // c is read after its row of the result holds a + b: no sharing with it at all.
    if (overwritten_while_read(a, outer) || overwritten_while_read(b, outer) ||
        spans_overlap(span_of(c), span_of(outer)))
        return nullptr;
    *skip = next - node_n;
    return outer;
}

// The number of uses of a node of the graph, 0 when it is none of its nodes.
static int node_uses(const ovra_cgraph* cgraph, const ovra_tensor* node) {
    const size_t slot = ovra_hash_find(&cgraph->visited_hash_set, node);
    if (slot == OVRA_HASHSET_FULL || !ovra_bitset_get(cgraph->visited_hash_set.used, slot) ||
        cgraph->visited_hash_set.keys[slot] != node) {
        return 0;
    }
    return cgraph->use_counts[slot];
}

// An addition x = p + q (q repeated along the row or as long) read by nothing
// but the snake activation right after it runs with it: x is formed a block at
// a time and never stored. Returns the snake's ADD.
static ovra_tensor* fusable_biased_snake(const ovra_cgraph* cgraph, int node_n) {
    const ovra_tensor* x = cgraph->nodes[node_n];
    if (node_n + 1 >= cgraph->n_nodes || cgraph->nodes[node_n + 1]->src[0] != x) return nullptr;
    ovra_tensor* add = fusable_snake(cgraph, node_n + 1);
    if (add == nullptr || node_uses(cgraph, x) != 2) return nullptr;
    if (x->view_src != nullptr || (x->flags & OVRA_TENSOR_FLAG_OUTPUT) != 0) return nullptr;
    const ovra_tensor* p = x->src[0];
    const ovra_tensor* q = x->src[1];
    if (p->type != OVRA_TYPE_F32 || q->type != OVRA_TYPE_F32 || p->nb[0] != sizeof(float) || q->nb[0] != sizeof(float))
        return nullptr;
    if (!ovra_are_same_shape(p, x) || (q->ne[0] != 1 && q->ne[0] != x->ne[0])) return nullptr;
    if (p->data == nullptr || q->data == nullptr || add->data == nullptr) return nullptr;
    if (overwritten_while_read(p, add) || spans_overlap(span_of(q), span_of(add))) return nullptr;
    return add;
}

// Past this, a float quotient of column indices might not floor to the
// integer one; the nearest resize below then keeps its own node.
static const int64_t k_resize_exact_max = int64_t(1) << 20;

// A nearest resize by whole factors along the rows and the columns, read by
// nothing but the pair of additions right after it (as fusable_add_add takes
// them, the resize as the first addition's second operand): the three run as
// one pass that reads each resized value from the source where the addition
// needs it and never stores the resized tensor. Returns the second ADD and
// sets *skip to the nodes taken past node_n.
static ovra_tensor* fusable_resize_add_add(const ovra_cgraph* cgraph, int node_n, int* skip) {
    const ovra_tensor* up = cgraph->nodes[node_n];
    const ovra_tensor* src = up->src[0];
    if (up->op_params[0] != OVRA_SCALE_MODE_NEAREST || up->type != OVRA_TYPE_F32 || src->type != OVRA_TYPE_F32)
        return nullptr;
    if (src->nb[0] != sizeof(float) || src->data == nullptr || src->ne[0] == 0 || src->ne[1] == 0) return nullptr;
    if (up->ne[2] != src->ne[2] || up->ne[3] != src->ne[3] || up->ne[0] % src->ne[0] != 0 ||
        up->ne[1] % src->ne[1] != 0 || up->ne[0] > k_resize_exact_max || up->ne[1] > k_resize_exact_max)
        return nullptr;
    if (node_uses(cgraph, up) != 1 || up->view_src != nullptr || (up->flags & OVRA_TENSOR_FLAG_OUTPUT) != 0)
        return nullptr;
    int next = node_n + 1;
    while (next < cgraph->n_nodes && node_skipped(cgraph->nodes[next])) ++next;
    if (next >= cgraph->n_nodes) return nullptr;
    const ovra_tensor* inner = cgraph->nodes[next];
    if (inner->op != OVRA_OP_ADD || inner->src[1] != up || inner->src[0] == up) return nullptr;
    int pair_skip = 0;
    ovra_tensor* outer = fusable_add_add(cgraph, next, &pair_skip);
    // The source is read while rows of the result are written.
    if (outer == nullptr || !ovra_are_same_shape(up, outer) || spans_overlap(span_of(src), span_of(outer)))
        return nullptr;
    *skip = next - node_n + pair_skip;
    return outer;
}

// Whether t holds one F32 value for each of oc channels (ne (1, 1, oc, 1),
// packed), as a convolution's bias or a snake's a and b.
static bool one_value_a_channel(const ovra_tensor* t, int64_t oc) {
    return t->type == OVRA_TYPE_F32 && t->data != nullptr && t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == oc &&
           t->ne[3] == 1 && ovra_is_contiguous(t);
}

// The snake activation right after a pair of additions' sum (the node at
// sum_n), as an audio decoder's block starts from the last one's sum: a and b
// one value a channel, its result apart from the sum and from `reads`, the
// pair's sources. The pair's pass then runs it on each row of the sum it
// stores. Returns the snake's ADD and sets *extra to its nodes past sum_n.
static ovra_tensor* snake_after_sum(const ovra_cgraph* cgraph, int sum_n, const ovra_tensor* const* reads,
                                    int n_reads, int* extra) {
    const ovra_tensor* sum = cgraph->nodes[sum_n];
    if (sum_n + 1 >= cgraph->n_nodes || cgraph->nodes[sum_n + 1]->src[0] != sum || sum->ne[3] != 1) return nullptr;
    ovra_tensor* add = fusable_snake(cgraph, sum_n + 1);
    if (add == nullptr || !one_value_a_channel(cgraph->nodes[sum_n + 1]->src[1], sum->ne[2]) ||
        !one_value_a_channel(cgraph->nodes[sum_n + 4]->src[1], sum->ne[2]) || add->data == nullptr ||
        spans_overlap(span_of(add), span_of(sum))) {
        return nullptr;
    }
    for (int i = 0; i < n_reads; ++i) {
        if (spans_overlap(span_of(add), span_of(reads[i]))) return nullptr;
    }
    *extra = 5;
    return add;
}

// The addition that reads the resize starting the run fused ends.
static const ovra_tensor* resize_sum(const ovra_tensor* up, const ovra_tensor* fused) {
    const ovra_tensor* first = fused->src[0];
    return first->op == OVRA_OP_ADD && first->src[1] == up ? first : fused->src[1];
}

// A pair of additions (from an ADD, or a resize before them) as fusable_add_add
// and fusable_resize_add_add take them, with the snake after their sum where
// snake_after_sum takes it.
static ovra_tensor* fusable_pair_then_snake(const ovra_cgraph* cgraph, int node_n, int* skip) {
    const ovra_tensor* node = cgraph->nodes[node_n];
    ovra_tensor* outer = node->op == OVRA_OP_UPSCALE ? fusable_resize_add_add(cgraph, node_n, skip)
                                                     : fusable_add_add(cgraph, node_n, skip);
    if (outer == nullptr) return nullptr;
    const ovra_tensor* inner = node->op == OVRA_OP_UPSCALE ? resize_sum(node, outer) : node;
    const ovra_tensor* c = outer->src[0] == inner ? outer->src[1] : outer->src[0];
    // The pass reads these and writes only the sum: the first sum and the
    // resized tensor are never stored, so the snake may take their memory, as
    // an allocator gives it once the pair is their last reader.
    const ovra_tensor* reads[3] = {inner->src[0], node->op == OVRA_OP_UPSCALE ? node->src[0] : inner->src[1], c};
    int extra = 0;
    ovra_tensor* snake = snake_after_sum(cgraph, node_n + *skip, reads, 3, &extra);
    if (snake == nullptr) return outer;
    *skip += extra;
    return snake;
}

// The pair's sum a run from node (an ADD or a resize) ends in: fused itself,
// or the sum the snake fused ends reads.
static ovra_tensor* pair_sum(const ovra_tensor* node, ovra_tensor* fused) {
    auto is_sum = [node](const ovra_tensor* t) {
        if (t->op != OVRA_OP_ADD) return false;
        if (node->op == OVRA_OP_ADD) return t->src[0] == node || t->src[1] == node;
        for (const ovra_tensor* s : {t->src[0], t->src[1]}) {
            if (s->op == OVRA_OP_ADD && s->src[1] == node) return true;
        }
        return false;
    };
    if (is_sum(fused)) return fused;
    return is_sum(fused->src[0]) ? fused->src[0] : fused->src[1];
}

// The snake a pair's run ends in (fused, past the pair's sum), for its pass.
static ovra_cpu_snake_after snake_of_pair(const ovra_tensor* sum, ovra_tensor* fused) {
    const ovra_tensor* scaled = fused->src[0] == sum ? fused->src[1] : fused->src[0];
    const ovra_tensor* first = scaled->src[0]->src[0]->src[0];
    return {static_cast<const float*>(first->src[1]->data), static_cast<const float*>(scaled->src[1]->data), fused};
}

// A convolution read by nothing but a contiguous copy of a permutation of it
// that splits its channels as (f, C / f), as an audio decoder moves an
// upsampling convolution's channels into columns or rows: CONV_2D, RESHAPEs
// of it, the last to (W, H, f, C / f), a PERMUTE and a CONT, each read by the
// next alone, batch 1, in the form the convolution splits into chunks. The
// convolution stores each output straight at its place in the copy, the
// value the copy would take; its own result is never written. Returns the
// CONT and sets *skip to the nodes taken past node_n.
// Where a fused convolution (batch 1, in the form it splits into chunks, read
// by what follows alone) at node_n and the RESHAPEs after it, each read by
// the next alone, end: the node past them, *last the last of them (else the
// convolution); -1 where the convolution does not fuse.
static int conv_then_reshapes(const ovra_cgraph* cgraph, int node_n, const ovra_tensor** last) {
    const ovra_tensor* conv = cgraph->nodes[node_n];
    if (conv->ne[3] != 1 || conv->view_src != nullptr || (conv->flags & OVRA_TENSOR_FLAG_OUTPUT) != 0) return -1;
    int n_steps = 0;
    int32_t chunks[2] = {0, 0};
    if (!ovra_cpu_conv_2d_split(1, conv, &n_steps, chunks)) return -1;
    const ovra_tensor* prev = conv;
    int n = node_n + 1;
    while (n < cgraph->n_nodes && node_uses(cgraph, prev) == 1 && cgraph->nodes[n]->op == OVRA_OP_RESHAPE &&
           cgraph->nodes[n]->src[0] == prev) {
        prev = cgraph->nodes[n++];
    }
    *last = prev;
    return n;
}

static ovra_tensor* fusable_conv_copy(const ovra_cgraph* cgraph, int node_n, int* skip) {
    const ovra_tensor* conv = cgraph->nodes[node_n];
    // Each node of the chain is the next one's source and read by it alone.
    const ovra_tensor* prev = nullptr;
    int n = conv_then_reshapes(cgraph, node_n, &prev);
    if (n < 0) return nullptr;
    auto next_reads_prev = [&](ovra_op op) {
        if (n >= cgraph->n_nodes || node_uses(cgraph, prev) != 1) return false;
        const ovra_tensor* t = cgraph->nodes[n];
        return t->op == op && t->src[0] == prev;
    };
    const ovra_tensor* reshaped = prev;
    if (reshaped == conv || !next_reads_prev(OVRA_OP_PERMUTE)) return nullptr;
    const ovra_tensor* perm = prev = cgraph->nodes[n++];
    if (!next_reads_prev(OVRA_OP_CONT)) return nullptr;
    ovra_tensor* copy = cgraph->nodes[n];
    if (reshaped->ne[0] != conv->ne[0] || reshaped->ne[1] != conv->ne[1] || reshaped->ne[2] < 1 ||
        reshaped->ne[2] * reshaped->ne[3] != conv->ne[2]) {
        return nullptr;
    }
    if (copy->type != OVRA_TYPE_F32 || copy->data == nullptr || (copy->flags & OVRA_TENSOR_FLAG_COMPUTE) == 0 ||
        !ovra_is_contiguous(copy) || !ovra_are_same_shape(copy, perm)) {
        return nullptr;
    }
    // The copy is written while the kernel and the input are still read.
    if (spans_overlap(span_of(copy), span_of(conv->src[0])) || spans_overlap(span_of(copy), span_of(conv->src[1])))
        return nullptr;
    *skip = n - node_n;
    return copy;
}

// A convolution read by nothing but the ADD of a bias (one value a channel)
// right after it, through RESHAPEs, and where the ADD is read by nothing but
// the snake activation right after it, that too: the convolution applies the
// epilogue to each output row it stores, in the last node's memory, and
// neither its own result nor the biased sum under a snake is written.
// Batch 1, in the form the convolution splits into chunks. Returns the last
// node (the snake's ADD, else the bias ADD) and sets *skip to the nodes taken
// past node_n.
static ovra_tensor* fusable_conv_epilogue(const ovra_cgraph* cgraph, int node_n, int* skip) {
    const ovra_tensor* conv = cgraph->nodes[node_n];
    const ovra_tensor* prev = nullptr;
    int n = conv_then_reshapes(cgraph, node_n, &prev);
    if (n < 0 || node_uses(cgraph, prev) != 1) return nullptr;
    while (n < cgraph->n_nodes && node_skipped(cgraph->nodes[n])) ++n;
    if (n >= cgraph->n_nodes) return nullptr;
    ovra_tensor* add = cgraph->nodes[n];
    if (add->op != OVRA_OP_ADD || (add->src[0] == prev) == (add->src[1] == prev)) return nullptr;
    const int64_t oc = conv->ne[2];
    const ovra_tensor* bias = add->src[0] == prev ? add->src[1] : add->src[0];
    if (!one_value_a_channel(bias, oc) || add->type != OVRA_TYPE_F32 || add->data == nullptr ||
        !ovra_is_contiguous(add) || add->ne[0] != conv->ne[0] || add->ne[1] != conv->ne[1] || add->ne[2] != oc ||
        add->ne[3] != 1) {
        return nullptr;
    }
    ovra_tensor* last = add;
    const ovra_tensor* reads[5] = {conv->src[0], conv->src[1], bias};
    int n_reads = 3;
    int end = n;
    ovra_tensor* snake = n + 1 < cgraph->n_nodes && cgraph->nodes[n + 1]->src[0] == add ? fusable_snake(cgraph, n + 1)
                                                                                       : nullptr;
    if (snake != nullptr && node_uses(cgraph, add) == 2 && add->view_src == nullptr &&
        (add->flags & OVRA_TENSOR_FLAG_OUTPUT) == 0 && ovra_is_contiguous(snake) && snake->data != nullptr) {
        const ovra_tensor* a = cgraph->nodes[n + 1]->src[1];
        const ovra_tensor* b = cgraph->nodes[n + 4]->src[1];
        if (one_value_a_channel(a, oc) && one_value_a_channel(b, oc)) {
            reads[n_reads++] = a;
            reads[n_reads++] = b;
            last = snake;
            end = n + 5;
        }
    }
    // Rows of the result are written while the input, the kernel and the per-channel values are still read.
    for (int i = 0; i < n_reads; ++i) {
        if (spans_overlap(span_of(reads[i]), span_of(last))) return nullptr;
    }
    *skip = end - node_n;
    return last;
}

// The first ADD of the resize-and-addition pair that `last` ends (the pair's
// sum, or the snake's ADD of it), null where it ends no such pair.
static const ovra_tensor* pair_inner_of(const ovra_tensor* last) {
    auto inner = [](const ovra_tensor* t) -> const ovra_tensor* {
        if (t->op != OVRA_OP_ADD) return nullptr;
        for (const ovra_tensor* s : {t->src[0], t->src[1]}) {
            if (s->op == OVRA_OP_ADD && s->src[1]->op == OVRA_OP_UPSCALE) return s;
        }
        return nullptr;
    };
    if (last->op != OVRA_OP_ADD) return nullptr;
    if (const ovra_tensor* i = inner(last)) return i;
    for (const ovra_tensor* s : {last->src[0], last->src[1]}) {
        if (const ovra_tensor* i = inner(s)) return i;
    }
    return nullptr;
}

// A convolution into its copy (fusable_conv_copy, the copy's run ending at
// node_n + copy_skip) whose copy is read by nothing but a VIEW through
// RESHAPEs, each read by the next alone, and that VIEW by nothing but a
// resize-and-addition pair right after it (fusable_pair_then_snake, the VIEW
// its first ADD's first operand, the bias one value a channel), as an audio
// decoder's block ends: the convolution stores the pair's sum itself, the
// snake after it too where the pair takes one, and neither the copy nor the
// resize is written. Returns the run's last node and sets *skip.
static ovra_tensor* fusable_conv_pair(const ovra_cgraph* cgraph, int node_n, const ovra_tensor* copy, int copy_skip,
                                      int* skip) {
    const ovra_tensor* conv = cgraph->nodes[node_n];
    const ovra_tensor* prev = copy;
    int n = node_n + copy_skip + 1;
    while (n < cgraph->n_nodes && node_uses(cgraph, prev) == 1 &&
           (cgraph->nodes[n]->op == OVRA_OP_RESHAPE || cgraph->nodes[n]->op == OVRA_OP_VIEW) &&
           cgraph->nodes[n]->src[0] == prev) {
        prev = cgraph->nodes[n++];
    }
    if (prev->op != OVRA_OP_VIEW || prev->view_src != copy || node_uses(cgraph, prev) != 1) return nullptr;
    if (n >= cgraph->n_nodes || cgraph->nodes[n]->op != OVRA_OP_UPSCALE) return nullptr;
    int pair_skip = 0;
    ovra_tensor* last = fusable_pair_then_snake(cgraph, n, &pair_skip);
    if (last == nullptr) return nullptr;
    const ovra_tensor* sum = pair_sum(cgraph->nodes[n], last);
    const ovra_tensor* inner = resize_sum(cgraph->nodes[n], sum);
    const ovra_tensor* bias = sum->src[0] == inner ? sum->src[1] : sum->src[0];
    if (last == sum) {
        // The pass would read the copy the snake's result may lie over; this run never touches the copy.
        const ovra_tensor* reads[4] = {conv->src[0], conv->src[1], cgraph->nodes[n]->src[0], bias};
        int extra = 0;
        ovra_tensor* snake = snake_after_sum(cgraph, n + pair_skip, reads, 4, &extra);
        if (snake != nullptr) {
            last = snake;
            pair_skip += extra;
        }
    }
    if (inner->src[0] != prev || pair_inner_of(last) != inner || sum->ne[3] != 1 ||
        !one_value_a_channel(bias, sum->ne[2]) || !ovra_cpu_conv_2d_pair_store_fits(conv, last)) {
        return nullptr;
    }
    // The sum and the snake are written while the convolution's input and kernel are read.
    for (const ovra_tensor* w : {sum, static_cast<const ovra_tensor*>(last)}) {
        if (spans_overlap(span_of(w), span_of(conv->src[0])) || spans_overlap(span_of(w), span_of(conv->src[1])))
            return nullptr;
    }
    *skip = n + pair_skip - node_n;
    return last;
}

// A matrix product read by nothing but a zero PAD that adds rows before or
// after it and nothing else, as a causal short convolution pads a layer's
// projection of its tokens: the product stores straight into the padded
// tensor between those rows, which are zeroed, and its own result is never
// written. Returns the PAD and sets *skip to the nodes taken past node_n.
static ovra_tensor* fusable_product_pad(const ovra_cgraph* cgraph, int node_n, int* skip) {
    const ovra_tensor* prod = cgraph->nodes[node_n];
    if (prod->type != OVRA_TYPE_F32 || prod->data == nullptr || prod->view_src != nullptr ||
        (prod->flags & OVRA_TENSOR_FLAG_OUTPUT) != 0 || prod->ne[2] != 1 || prod->ne[3] != 1 ||
        !ovra_is_contiguous(prod) || ovra_cpu_extra_traits(prod) != nullptr || node_uses(cgraph, prod) != 1) {
        return nullptr;
    }
    int n = node_n + 1;
    while (n < cgraph->n_nodes && node_skipped(cgraph->nodes[n])) ++n;
    if (n >= cgraph->n_nodes) return nullptr;
    ovra_tensor* pad = cgraph->nodes[n];
    if (pad->op != OVRA_OP_PAD || pad->src[0] != prod) return nullptr;
    const int32_t* pp = pad->op_params;
    // Rows only, and zeros (not the circular form).
    if (pp[0] != 0 || pp[1] != 0 || pp[2] < 0 || pp[3] < 0 || pp[4] != 0 || pp[5] != 0 || pp[6] != 0 || pp[7] != 0 ||
        pp[8] != 0) {
        return nullptr;
    }
    if (pad->type != OVRA_TYPE_F32 || pad->data == nullptr || (pad->flags & OVRA_TENSOR_FLAG_COMPUTE) == 0 ||
        !ovra_is_contiguous(pad) || pad->ne[0] != prod->ne[0] || pad->ne[1] != prod->ne[1] + pp[2] + pp[3] ||
        pad->ne[2] != 1 || pad->ne[3] != 1) {
        return nullptr;
    }
    // The padded tensor is written while the product's operands are still read.
    if (spans_overlap(span_of(pad), span_of(prod->src[0])) || spans_overlap(span_of(pad), span_of(prod->src[1])))
        return nullptr;
    *skip = n - node_n;
    return pad;
}

// A matrix product read by nothing but the one-source SwiGLU right after it
// (views aside), the gates in the first half of its rows as it takes them by
// default: its tiles go straight into the unit, and the product's own result
// is never written. All F32, one plane, rows a multiple of 16, the unit's
// memory apart from the product's sources. Returns the GLU and sets *skip to
// the nodes taken past node_n.
// A product the float GEMM may store an epilogue for: F32 in one plane, read
// once, not an output; more than eight columns, so that a product the walk
// splits into chunks, or whose input folds into it, keeps its nodes (rows a
// multiple of `rows`). The index of the node after it, views aside, else -1.
static int epilogue_product_next(const ovra_cgraph* cgraph, int node_n, int64_t rows) {
    const ovra_tensor* prod = cgraph->nodes[node_n];
    if (prod->type != OVRA_TYPE_F32 || prod->data == nullptr || prod->view_src != nullptr ||
        (prod->flags & OVRA_TENSOR_FLAG_OUTPUT) != 0 || prod->ne[2] != 1 || prod->ne[3] != 1 ||
        prod->ne[0] % rows != 0 || prod->ne[1] <= 8 || !ovra_is_contiguous(prod) ||
        ovra_cpu_extra_traits(prod) != nullptr || node_uses(cgraph, prod) != 1) {
        return -1;
    }
    int n = node_n + 1;
    while (n < cgraph->n_nodes && node_skipped(cgraph->nodes[n])) ++n;
    return n < cgraph->n_nodes ? n : -1;
}

// Whether t, written while the product's operands are still read, keeps apart from them.
static bool apart_from_operands(const ovra_tensor* t, const ovra_tensor* prod) {
    return !spans_overlap(span_of(t), span_of(prod->src[0])) && !spans_overlap(span_of(t), span_of(prod->src[1]));
}

static ovra_tensor* fusable_product_swiglu(const ovra_cgraph* cgraph, int node_n, int* skip) {
    const ovra_tensor* prod = cgraph->nodes[node_n];
    const int n = epilogue_product_next(cgraph, node_n, 16);
    if (n < 0) return nullptr;
    ovra_tensor* glu = cgraph->nodes[n];
    if (glu->op != OVRA_OP_GLU || glu->src[0] != prod || glu->src[1] != nullptr ||
        ovra_get_glu_op(glu) != OVRA_GLU_OP_SWIGLU || glu->op_params[1] != 0) {
        return nullptr;
    }
    if (glu->type != OVRA_TYPE_F32 || glu->data == nullptr || (glu->flags & OVRA_TENSOR_FLAG_COMPUTE) == 0 ||
        !ovra_is_contiguous(glu) || glu->ne[0] * 2 != prod->ne[0] || glu->ne[1] != prod->ne[1]) {
        return nullptr;
    }
    if (!apart_from_operands(glu, prod)) return nullptr;
    *skip = n - node_n;
    return glu;
}

// A matrix product read by nothing but a SiLU of its values (through a
// reshape, as a delta-net layer's output gate), which nothing but a MUL with
// a tensor x of its shape reads: the product's tiles store x * silu(product)
// in the MUL's memory, and neither the product nor the SiLU is written. All
// F32 and contiguous, rows a multiple of 8, and rows of the SiLU too (its
// vectors start where the product's do); the MUL's memory apart from the
// product's operands, and from x unless it is x itself. Returns the MUL and
// sets *skip to the nodes taken past node_n.
static ovra_tensor* fusable_product_silu_mul(const ovra_cgraph* cgraph, int node_n, int* skip) {
    const ovra_tensor* prod = cgraph->nodes[node_n];
    const int n = epilogue_product_next(cgraph, node_n, 8);
    if (n < 0) return nullptr;
    const ovra_tensor* silu = cgraph->nodes[n];
    const ovra_tensor* in = silu->src[0];
    if (silu->op != OVRA_OP_UNARY || ovra_get_unary_op(silu) != OVRA_UNARY_OP_SILU || silu->type != OVRA_TYPE_F32 ||
        in == nullptr || (in != prod && in->view_src != prod) || !ovra_is_contiguous(in) || in->data != prod->data ||
        ovra_nelements(in) != ovra_nelements(prod) || !ovra_is_contiguous(silu) || silu->ne[0] % 8 != 0 ||
        silu->view_src != nullptr || (silu->flags & OVRA_TENSOR_FLAG_OUTPUT) != 0 || node_uses(cgraph, silu) != 1) {
        return nullptr;
    }
    int m = n + 1;
    while (m < cgraph->n_nodes && node_skipped(cgraph->nodes[m])) ++m;
    if (m >= cgraph->n_nodes) return nullptr;
    ovra_tensor* mul = cgraph->nodes[m];
    if (mul->op != OVRA_OP_MUL || (mul->src[0] == silu) == (mul->src[1] == silu)) return nullptr;
    const ovra_tensor* x = mul->src[0] == silu ? mul->src[1] : mul->src[0];
    if (mul->type != OVRA_TYPE_F32 || x->type != OVRA_TYPE_F32 || mul->data == nullptr || x->data == nullptr ||
        (mul->flags & OVRA_TENSOR_FLAG_COMPUTE) == 0 || !ovra_is_contiguous(mul) || !ovra_is_contiguous(x) ||
        !ovra_are_same_shape(mul, silu) || !ovra_are_same_shape(x, silu) || !apart_from_operands(mul, prod) ||
        (mul->data != x->data && spans_overlap(span_of(mul), span_of(x)))) {
        return nullptr;
    }
    *skip = m - node_n;
    return mul;
}

// Runs the product fusable_product_pad found with its PAD: every thread
// computes the product as it would alone, with its result placed in the
// padded tensor; the first zeroes the added rows.
static void compute_product_padded(const ovra_compute_params* params, ovra_tensor* prod, ovra_tensor* pad) {
    const size_t row = pad->nb[1];
    const int64_t lead = pad->op_params[2], trail = pad->op_params[3];
    char* base = static_cast<char*>(pad->data);
    if (params->ith == 0) {
        memset(base, 0, (size_t)lead * row);
        memset(base + (size_t)(lead + prod->ne[1]) * row, 0, (size_t)trail * row);
    }
    ovra_tensor placed = *prod;
    placed.data = base + (size_t)lead * row;
    ovra_compute_params p = *params;
    ovra_compute_forward(&p, &placed);
}

// Taps of the short convolution below that a fused run may take: its unit,
// every tap's MUL and the result, must fit in k_max_unit.
static const int k_conv_taps_max = 6;

// A short convolution along the rows as a delta-net layer builds it, from
// windows of one tensor (its padded input) that start a row apart: a MUL of
// each window by a row of taps, the products summed in order as
// ((w0 t0 + w1 t1) + w2 t2) + ..., and, where SILU alone reads the sum, SILU
// of it; all F32 with packed rows. It runs as one pass that reads each
// window row from the cache and stores neither the products nor the partial
// sums. node_n is the first window's MUL. Returns the run's last node (the
// SILU, else the last ADD) and sets *skip to the nodes taken past node_n.
static ovra_tensor* fusable_short_conv(const ovra_cgraph* cgraph, int node_n, int* skip) {
    const ovra_tensor* first = cgraph->nodes[node_n];
    const ovra_tensor* win0 = first->src[0];
    const ovra_tensor* base = win0->view_src;
    if (first->op != OVRA_OP_MUL || win0->op != OVRA_OP_VIEW || base == nullptr) return nullptr;
    const int64_t C = win0->ne[0], T = win0->ne[1];
    if (base->type != OVRA_TYPE_F32 || base->data == nullptr || win0->ne[2] != 1 || win0->ne[3] != 1) return nullptr;
    const size_t row = win0->nb[1];

    int n = node_n;
    // The next node past views, if it is to be computed here.
    auto next_node = [&]() -> ovra_tensor* {
        ++n;
        while (n < cgraph->n_nodes && node_is_view_op(cgraph->nodes[n])) ++n;
        if (n >= cgraph->n_nodes || (cgraph->nodes[n]->flags & OVRA_TENSOR_FLAG_COMPUTE) == 0) return nullptr;
        return cgraph->nodes[n];
    };
    // Whether mul is the MUL of window i by its taps, read by nothing else.
    auto tap_product = [&](const ovra_tensor* mul, int i) {
        if (mul == nullptr || mul->op != OVRA_OP_MUL || mul->type != OVRA_TYPE_F32) return false;
        const ovra_tensor* win = mul->src[0];
        const ovra_tensor* tap = mul->src[1];
        if (win->op != OVRA_OP_VIEW || win->view_src != base || win->view_offs != win0->view_offs + (size_t)i * row ||
            win->type != OVRA_TYPE_F32 || win->ne[0] != C || win->ne[1] != T || win->ne[2] != 1 ||
            win->ne[3] != 1 || win->nb[0] != sizeof(float) || win->nb[1] != row || node_uses(cgraph, win) != 1) {
            return false;
        }
        if (tap->type != OVRA_TYPE_F32 || tap->ne[0] != C || ovra_nelements(tap) != C ||
            tap->nb[0] != sizeof(float) || tap->data == nullptr) {
            return false;
        }
        return ovra_are_same_shape(mul, win) && node_used_once_inside(cgraph, mul);
    };
    if (!tap_product(first, 0)) return nullptr;
    const ovra_tensor* reads[k_conv_taps_max + 1] = {base, first->src[1]};
    int n_reads = 2;
    ovra_tensor* sum = nullptr;
    int end = n;
    for (int i = 1; i < k_conv_taps_max; ++i) {
        const int at = n;
        ovra_tensor* mul = next_node();
        ovra_tensor* add = tap_product(mul, i) ? next_node() : nullptr;
        const ovra_tensor* prev = sum != nullptr ? sum : first;
        if (add == nullptr || add->op != OVRA_OP_ADD || add->type != OVRA_TYPE_F32 || add->src[0] != prev ||
            add->src[1] != mul || !ovra_are_same_shape(add, mul) ||
            (sum != nullptr && !node_used_once_inside(cgraph, sum))) {
            n = at;
            break;
        }
        reads[n_reads++] = mul->src[1];
        sum = add;
        end = n;
    }
    if (sum == nullptr) return nullptr;
    n = end;
    ovra_tensor* last = sum;
    if (node_used_once_inside(cgraph, sum)) {
        ovra_tensor* act = next_node();
        if (act != nullptr && act->op == OVRA_OP_UNARY && ovra_get_unary_op(act) == OVRA_UNARY_OP_SILU &&
            act->src[0] == sum && act->type == OVRA_TYPE_F32 && ovra_are_same_shape(act, sum)) {
            last = act;
            end = n;
        }
    }
    if (last->data == nullptr || last->nb[0] != sizeof(float)) return nullptr;
    // A result row is written while later window rows and the taps are still read.
    for (int i = 0; i < n_reads; ++i) {
        if (spans_overlap(span_of(reads[i]), span_of(last))) return nullptr;
    }
    *skip = end - node_n;
    return last;
}

// A row's L2 normalisation as a delta-net layer builds it: SQR(x), SUM_ROWS
// of it, SCALE of the sums by s plus b, SQRT, and DIV of x by the root of its
// row, each node read by the next alone; all F32 with packed rows. It runs
// as one pass: each row of x is read once for its sum and once, from the
// cache, for the quotient. Returns the DIV and sets *skip to the nodes taken
// past node_n, the SQR.
static ovra_tensor* fusable_row_l2_norm(const ovra_cgraph* cgraph, int node_n, int* skip) {
    const ovra_tensor* sqr = cgraph->nodes[node_n];
    const ovra_tensor* x = sqr->src[0];
    if (sqr->op != OVRA_OP_SQR || x->type != OVRA_TYPE_F32 || sqr->type != OVRA_TYPE_F32 || x->data == nullptr ||
        !ovra_is_contiguous_rows(x) || !ovra_are_same_shape(x, sqr)) {
        return nullptr;
    }
    static const ovra_op ops[4] = {OVRA_OP_SUM_ROWS, OVRA_OP_SCALE, OVRA_OP_SQRT, OVRA_OP_DIV};
    const ovra_tensor* prev = sqr;
    int n = node_n;
    for (ovra_op op : ops) {
        if (!node_used_once_inside(cgraph, prev)) return nullptr;
        ++n;
        while (n < cgraph->n_nodes && node_is_view_op(cgraph->nodes[n])) ++n;
        if (n >= cgraph->n_nodes) return nullptr;
        const ovra_tensor* next = cgraph->nodes[n];
        if (next->op != op || (next->flags & OVRA_TENSOR_FLAG_COMPUTE) == 0 || next->type != OVRA_TYPE_F32)
            return nullptr;
        if (op == OVRA_OP_DIV ? next->src[0] != x || next->src[1] != prev : next->src[0] != prev) return nullptr;
        prev = next;
    }
    ovra_tensor* div = cgraph->nodes[n];
    const ovra_tensor* root = div->src[1];
    // One root a row of x, in the shape SUM_ROWS gives.
    if (root->ne[0] != 1 || root->ne[1] != x->ne[1] || root->ne[2] != x->ne[2] || root->ne[3] != x->ne[3]) {
        return nullptr;
    }
    if (!ovra_are_same_shape(div, x) || div->data == nullptr || !ovra_is_contiguous_rows(div)) return nullptr;
    // A row's quotient may replace that row, and nothing else of x.
    if (overwritten_while_read(x, div)) return nullptr;
    *skip = n - node_n;
    return div;
}

// A short convolution (SSM_CONV) read by nothing but the SILU right after
// it (views between), all F32, the SILU's result packed and apart from what
// the convolution reads but the same inputs in place: each thread activates
// the channels it convolved while they are in its cache, so a decode step's
// SILU takes no step of its own and its readers none of its wait. Returns
// the SILU and sets *skip to the nodes taken past node_n.
static ovra_tensor* fusable_ssm_conv_silu(const ovra_cgraph* cgraph, int node_n, int* skip) {
    const ovra_tensor* conv = cgraph->nodes[node_n];
    if (conv->type != OVRA_TYPE_F32 || conv->src[0]->type != OVRA_TYPE_F32 || !ovra_is_contiguous(conv) ||
        !node_used_once_inside(cgraph, conv)) {
        return nullptr;
    }
    int n = node_n + 1;
    while (n < cgraph->n_nodes && node_is_view_op(cgraph->nodes[n])) ++n;
    if (n >= cgraph->n_nodes) return nullptr;
    ovra_tensor* act = cgraph->nodes[n];
    if (act->op != OVRA_OP_UNARY || ovra_get_unary_op(act) != OVRA_UNARY_OP_SILU || act->src[0] != conv ||
        (act->flags & OVRA_TENSOR_FLAG_COMPUTE) == 0 || act->type != OVRA_TYPE_F32 || act->data == nullptr ||
        !ovra_is_contiguous(act) || !ovra_are_same_shape(act, conv)) {
        return nullptr;
    }
    for (int j = 0; j < OVRA_MAX_SRC; ++j) {
        const ovra_tensor* src = conv->src[j];
        if (src != nullptr && overwritten_while_read(src, act)) return nullptr;
    }
    // The stored columns are rewritten as the channels pass.
    if (spans_overlap(span_of(conv->src[0]), span_of(act))) return nullptr;
    *skip = n - node_n;
    return act;
}

// The tap products (MULs) of a fused short convolution, found back from its
// last node: the last tap's first, the first tap's last. Returns their count.
static int short_conv_products(const ovra_tensor* last, const ovra_tensor** products) {
    const ovra_tensor* c = last->op == OVRA_OP_UNARY ? last->src[0] : last;
    int n = 0;
    while (c->op == OVRA_OP_ADD) {
        products[n++] = c->src[1];
        c = c->src[0];
    }
    products[n++] = c;
    return n;
}

// Whether fused ends a short convolution whose first tap's MUL is node (a
// snake run's ADD adds to x, not to a sum of products).
static bool short_conv_after(const ovra_tensor* node, const ovra_tensor* fused) {
    const ovra_tensor* c = fused->op == OVRA_OP_UNARY ? fused->src[0] : fused;
    while (c->op == OVRA_OP_ADD) c = c->src[0];
    return c == node;
}

// Whether fused, a snake's ADD, ends a run that node's addition feeds.
static bool snake_after(const ovra_tensor* node, const ovra_tensor* fused) {
    const ovra_tensor* scaled = fused->src[0] == node ? fused->src[1] : fused->src[0];
    return scaled->op == OVRA_OP_MUL && scaled->src[0]->op == OVRA_OP_SQR && scaled->src[0]->src[0]->op == OVRA_OP_SIN &&
           scaled->src[0]->src[0]->src[0]->src[0] == node;
}

// The first MUL of the snake run fused ends.
static const ovra_tensor* snake_first(const ovra_tensor* fused, const ovra_tensor* x) {
    const ovra_tensor* scaled = fused->src[0] == x ? fused->src[1] : fused->src[0];
    return scaled->src[0]->src[0]->src[0];
}


// The node computed with node_n, if any, and the nodes it takes past node_n.
// An abort callback is asked after every node it may stop after: under one,
// only a normalisation and its product are computed as one node, and no
// longer run hides nodes from it.
static ovra_tensor* fusable_with(const ovra_cgraph* cgraph, int node_n, int* skip, bool abortable = false) {
    const ovra_tensor* node = cgraph->nodes[node_n];
    ovra_tensor* fused = nullptr;
    *skip = 0;
    if (node->op == OVRA_OP_RMS_NORM) {
        fused = fusable_rms_norm_mul(cgraph, node_n);
        if (fused != nullptr) *skip = 1;
    } else if (abortable) {
        return nullptr;
    } else if (node->op == OVRA_OP_SQR) {
        fused = fusable_row_l2_norm(cgraph, node_n, skip);
    } else if (node->op == OVRA_OP_MUL) {
        fused = fusable_snake(cgraph, node_n);
        if (fused != nullptr) {
            *skip = 4;
        } else {
            fused = fusable_short_conv(cgraph, node_n, skip);
        }
    } else if (node->op == OVRA_OP_UPSCALE) {
        fused = fusable_pair_then_snake(cgraph, node_n, skip);
    } else if (node->op == OVRA_OP_CONV_2D) {
        fused = fusable_conv_copy(cgraph, node_n, skip);
        int pair_skip = 0;
        ovra_tensor* pair = fused != nullptr ? fusable_conv_pair(cgraph, node_n, fused, *skip, &pair_skip) : nullptr;
        if (pair != nullptr) {
            fused = pair;
            *skip = pair_skip;
        }
        if (fused == nullptr) fused = fusable_conv_epilogue(cgraph, node_n, skip);
    } else if (node->op == OVRA_OP_MUL_MAT) {
        fused = fusable_product_pad(cgraph, node_n, skip);
        if (fused == nullptr) fused = fusable_product_swiglu(cgraph, node_n, skip);
        if (fused == nullptr) fused = fusable_product_silu_mul(cgraph, node_n, skip);
    } else if (node->op == OVRA_OP_SSM_CONV) {
        fused = fusable_ssm_conv_silu(cgraph, node_n, skip);
    } else if (node->op == OVRA_OP_ADD) {
        fused = fusable_biased_snake(cgraph, node_n);
        if (fused != nullptr) {
            *skip = 5;
        } else {
            fused = fusable_pair_then_snake(cgraph, node_n, skip);
        }
    }
    return fused;
}

static void compute_fused(const ovra_compute_params* params, ovra_tensor* node, ovra_tensor* fused) {
    if (node->op == OVRA_OP_CONV_2D) {
        ovra_compute_forward_conv_2d_fused(params, node, fused);
    } else if (node->op == OVRA_OP_MUL_MAT && fused->op == OVRA_OP_GLU) {
        ovra_compute_forward_mul_mat_swiglu(params, node, fused);
    } else if (node->op == OVRA_OP_MUL_MAT && fused->op == OVRA_OP_MUL) {
        ovra_tensor* b = fused->src[1];
        ovra_tensor* silu = b->op == OVRA_OP_UNARY && (b->src[0] == node || b->src[0]->view_src == node) ? b : fused->src[0];
        ovra_compute_forward_mul_mat_silu_mul(params, node, silu, fused);
    } else if (node->op == OVRA_OP_MUL_MAT) {
        compute_product_padded(params, node, fused);
    } else if (node->op == OVRA_OP_SSM_CONV) {
        ovra_compute_forward_ssm_conv_silu_fused(params, node, fused);
    } else if (node->op == OVRA_OP_RMS_NORM) {
        ovra_compute_forward_rms_norm_mul_fused(params, node, fused);
    } else if (node->op == OVRA_OP_SQR) {
        const ovra_tensor* scale = fused->src[1]->src[0];
        ovra_compute_forward_row_l2_norm_fused(params, node->src[0], ovra_get_op_params_f32(scale, 0),
                                               ovra_get_op_params_f32(scale, 1), fused);
    } else if (node->op == OVRA_OP_MUL && short_conv_after(node, fused)) {
        const ovra_tensor* products[k_conv_taps_max];
        const int n_taps = short_conv_products(fused, products);
        const float* windows[k_conv_taps_max];
        const float* taps[k_conv_taps_max];
        for (int i = 0; i < n_taps; ++i) {
            windows[i] = static_cast<const float*>(products[n_taps - 1 - i]->src[0]->data);
            taps[i] = static_cast<const float*>(products[n_taps - 1 - i]->src[1]->data);
        }
        ovra_compute_forward_short_conv_fused(params, windows, node->src[0]->nb[1], taps, n_taps, fused,
                                              fused->op == OVRA_OP_UNARY);
    } else if (node->op == OVRA_OP_ADD && snake_after(node, fused)) {
        ovra_compute_forward_snake_fused(params, snake_first(fused, node), fused, node);
    } else if (node->op == OVRA_OP_ADD || node->op == OVRA_OP_UPSCALE) {
        ovra_tensor* sum = pair_sum(node, fused);
        const ovra_cpu_snake_after snake = sum != fused ? snake_of_pair(sum, fused) : ovra_cpu_snake_after{};
        const ovra_cpu_snake_after* then = sum != fused ? &snake : nullptr;
        if (node->op == OVRA_OP_ADD) {
            ovra_compute_forward_add_add_fused(params, node, sum, then);
        } else {
            ovra_compute_forward_resize_add_add_fused(params, node, resize_sum(node, sum), sum, then);
        }
    } else {
        ovra_compute_forward_snake_fused(params, node, fused, nullptr);
    }
}

// A pair of additions (with its resize) and the snake after it (if any), for
// the barrier rules: the resize, the pair, then the snake's first MUL, its
// scaled term and its ADD. Returns their count.
static int pair_unit(ovra_tensor* node, ovra_tensor* fused, const ovra_tensor** unit) {
    ovra_tensor* sum = pair_sum(node, fused);
    int n = 0;
    unit[n++] = node;
    if (node->op == OVRA_OP_UPSCALE) unit[n++] = resize_sum(node, sum);
    unit[n++] = sum;
    if (sum != fused) {
        const ovra_tensor* scaled = fused->src[0] == sum ? fused->src[1] : fused->src[0];
        unit[n++] = snake_first(fused, sum);
        unit[n++] = scaled;
        unit[n++] = fused;
    }
    return n;
}

// A convolution's epilogue as fusable_conv_epilogue found it, for the
// barrier rules: the convolution, its bias ADD and, under a snake, the
// snake's first MUL, its scaled term and its ADD. Returns their count.
static int conv_epilogue_unit(ovra_tensor* conv, ovra_tensor* last, const ovra_tensor** unit) {
    unit[0] = conv;
    const bool snake = !(last->src[0] == conv || last->src[0]->view_src == conv || last->src[1] == conv ||
                         last->src[1]->view_src == conv);
    if (!snake) {
        unit[1] = last;
        return 2;
    }
    const ovra_tensor* x = last->src[0]->op == OVRA_OP_ADD ? last->src[0] : last->src[1];
    unit[1] = x;
    unit[2] = snake_first(last, x);
    unit[3] = last->src[0] == x ? last->src[1] : last->src[0];
    unit[4] = last;
    return 5;
}

// The nodes whose sources and results stand for a fused run's memory in the
// barrier rules: a snake run reads x, a and b and writes the ADD; its first
// MUL and its second stand for the reads (their own results are untouched, so
// counting them as written only costs a barrier); a pair of additions, both;
// an addition feeding a snake run, it and the snake's nodes; a short
// convolution, every tap's MUL and its last node; a row normalisation, its
// SQR and its DIV; a resize and its pair of additions, all three; a
// convolution and its copy, both; a short convolution and its SILU, both. At
// most eight.
static const int k_max_unit = 8;
static int fused_unit(ovra_tensor* node, ovra_tensor* fused, const ovra_tensor** unit) {
    unit[0] = node;
    if (fused == nullptr) return 1;
    if (node->op == OVRA_OP_MUL && short_conv_after(node, fused)) {
        const int n = short_conv_products(fused, unit);  // the node itself last
        unit[n] = fused;
        return n + 1;
    }
    if (node->op == OVRA_OP_ADD && snake_after(node, fused)) {
        unit[1] = snake_first(fused, node);
        unit[2] = fused->src[0] == node ? fused->src[1] : fused->src[0];
        unit[3] = fused;
        return 4;
    }
    if (node->op == OVRA_OP_CONV_2D && pair_inner_of(fused) != nullptr) {
        // The convolution, then the resize, its pair and the snake as pair_unit gives them.
        const ovra_tensor* inner = pair_inner_of(fused);
        return 1 + pair_unit(inner->src[1], fused, unit + 1);
    }
    if (node->op == OVRA_OP_CONV_2D && fused->op != OVRA_OP_CONT) {
        return conv_epilogue_unit(node, fused, unit);
    }
    if (node->op == OVRA_OP_UPSCALE || (node->op == OVRA_OP_ADD && pair_sum(node, fused) != fused)) {
        return pair_unit(node, fused, unit);
    }
    if (node->op == OVRA_OP_RMS_NORM || node->op == OVRA_OP_ADD || node->op == OVRA_OP_SQR ||
        node->op == OVRA_OP_CONV_2D || node->op == OVRA_OP_MUL_MAT || node->op == OVRA_OP_SSM_CONV) {
        unit[1] = fused;
        return 2;
    }
    unit[1] = fused->src[0] == node->src[0] ? fused->src[1] : fused->src[0];
    unit[2] = fused;
    return 3;
}

// ---- barriers between independent nodes ----

// Element-wise and copying operators that split their output between threads
// with nothing shared: no chunk counter, no barrier of their own and, checked
// per node, no scratch in the work buffer.
static bool op_needs_nothing_shared(ovra_op op) {
    if (ovra_op_makes_rows_elementwise(op)) return true;
    switch (op) {
        case OVRA_OP_RMS_NORM:
        case OVRA_OP_DUP:
        case OVRA_OP_CPY:
        case OVRA_OP_CONT:
        case OVRA_OP_GET_ROWS:
        case OVRA_OP_FILL:
        case OVRA_OP_CONCAT:
        case OVRA_OP_UPSCALE:
        case OVRA_OP_PAD:
            return true;
        default:
            return false;
    }
}

static bool node_shares_nothing(const ovra_tensor* node, int n_threads) {
    if (!op_needs_nothing_shared(node->op)) return false;
    size_t size = 0;
    if (!ovra_cpu_extra_work_size(n_threads, node, &size)) size = ovra_cpu_node_work_size(node, n_threads);
    return size == 0;
}

static bool op_claimable(const ovra_tensor* node);

// Nodes that may share a group of steps: those that share nothing, and the
// other operators that split their work by thread index alone and take no
// scratch (their chunks then depend on no other thread's).
static bool node_joins_groups(const ovra_tensor* node, int n_threads) {
    if (node_shares_nothing(node, n_threads)) return true;
    if (!op_claimable(node) || ovra_cpu_extra_traits(node) != nullptr) return false;
    size_t size = 0;
    if (!ovra_cpu_extra_work_size(n_threads, node, &size)) size = ovra_cpu_node_work_size(node, n_threads);
    return size == 0;
}


// The memory read and written by the nodes each thread ran since the last
// barrier. A node may start without a barrier when it and all of them share
// nothing, it reads nothing they write and writes nothing they touch: then no
// thread's part of it depends on another thread's progress. Every thread
// decides from the graph alone, so all meet the same barriers.
struct barrier_window {
    static const int k_max_nodes = 8;
    static const int k_max_spans = k_max_nodes * k_max_unit * (OVRA_MAX_SRC + 1);
    byte_span reads[k_max_spans];
    byte_span writes[k_max_spans];
    int n_reads = 0, n_writes = 0, n_nodes = 0;

    void clear() { n_reads = n_writes = n_nodes = 0; }

    bool read_conflicts(const ovra_tensor* t) const {
        const byte_span s = span_of(t);
        for (int i = 0; i < n_writes; ++i) {
            if (spans_overlap(s, writes[i])) return true;
        }
        return false;
    }

    bool write_conflicts(const ovra_tensor* t) const {
        const byte_span s = span_of(t);
        for (int i = 0; i < n_reads; ++i) {
            if (spans_overlap(s, reads[i])) return true;
        }
        return read_conflicts(t);
    }

    // Whether a node (with the nodes standing for a fused run, if any) may run unsynchronised after the window.
    // Operators other than the element-wise ones (a short convolution updating its stored columns) count
    // as writing their sources.
    bool admits(const ovra_tensor* const* unit, int n_unit, int n_threads) const {
        if (n_nodes >= k_max_nodes) return false;
        for (int u = 0; u < n_unit; ++u) {
            const ovra_tensor* node = unit[u];
            if (!node_joins_groups(node, n_threads) || node->data == nullptr) return false;
            const bool writes_dst_only = op_needs_nothing_shared(node->op);
            for (int j = 0; j < OVRA_MAX_SRC; ++j) {
                const ovra_tensor* src = node->src[j];
                if (src == nullptr) continue;
                if (src->data == nullptr || (writes_dst_only ? read_conflicts(src) : write_conflicts(src))) return false;
            }
            if (write_conflicts(node)) return false;
        }
        return true;
    }

    // A product step reads its two sources (and the prepared input) and writes its result only; one that
    // makes its input for itself reads what that input is made from as well; one that adds a residual in
    // its epilogue reads that too and writes the addition (`also_writes`) where its result would go.
    bool admits_product(const ovra_tensor* node, const ovra_tensor* const* made_from = nullptr, int n_made_from = 0,
                        const ovra_tensor* also_writes = nullptr) const {
        if (n_nodes >= k_max_nodes || node->data == nullptr) return false;
        for (int j = 0; j < 2; ++j) {
            if (node->src[j]->data == nullptr || read_conflicts(node->src[j])) return false;
        }
        for (int k = 0; k < n_made_from; ++k) {
            if (read_conflicts(made_from[k])) return false;
        }
        if (also_writes != nullptr && write_conflicts(also_writes)) return false;
        return !write_conflicts(node);
    }

    void add_product(const ovra_tensor* node, const ovra_tensor* const* made_from = nullptr, int n_made_from = 0,
                     const ovra_tensor* also_writes = nullptr) {
        for (int j = 0; j < 2; ++j) reads[n_reads++] = span_of(node->src[j]);
        for (int k = 0; k < n_made_from; ++k) reads[n_reads++] = span_of(made_from[k]);
        if (also_writes != nullptr) writes[n_writes++] = span_of(also_writes);
        writes[n_writes++] = span_of(node);
        ++n_nodes;
    }

    // Other operators may update their sources in place (optimiser steps,
    // states), so their sources count as written.
    void add(const ovra_tensor* const* unit, int n_unit) {
        for (int u = 0; u < n_unit; ++u) {
            const ovra_tensor* node = unit[u];
            const bool writes_dst_only = op_needs_nothing_shared(node->op);
            for (int j = 0; j < OVRA_MAX_SRC; ++j) {
                const ovra_tensor* src = node->src[j];
                if (src == nullptr || src->data == nullptr) continue;
                if (writes_dst_only) {
                    reads[n_reads++] = span_of(src);
                } else {
                    writes[n_writes++] = span_of(src);
                }
            }
            if (node->data != nullptr) writes[n_writes++] = span_of(node);
        }
        ++n_nodes;
    }
};

static bool node_skipped(const ovra_tensor* node) {
    return node_is_view_op(node) || (node->flags & OVRA_TENSOR_FLAG_COMPUTE) == 0;
}

// ---- claimed runs ----

// Operators whose kernels split their work by thread index alone: no barrier
// or chunk counter inside, scratch (if any) by index below their task count.
// Any part of them may run on any thread.
static bool op_claimable(const ovra_tensor* node) {
    if (op_needs_nothing_shared(node->op)) return true;
    switch (node->op) {
        case OVRA_OP_ROPE:
        case OVRA_OP_SET_ROWS:
        case OVRA_OP_SOFT_MAX:
        case OVRA_OP_SSM_CONV:
        case OVRA_OP_SUM_ROWS:
        case OVRA_OP_L2_NORM:
        case OVRA_OP_NORM:
            return true;
        default:
            return false;
    }
}

// Chunks of a claimable node: one per 1024 units of its work, up to the
// run's thread count, and up to its task count when it has scratch (laid out
// by index below that count). A small node whose task count is 1 still splits
// in a run that wakes every thread anyway: its kernel splits by index alone.
// A unit is about one element of an addition. A row sum's work is the size of
// its source, a row store's the rows it stores. A short convolution reads its
// window of weights and stored columns and writes the columns back for every
// output, about three floats a tap: a decode step's one column of a few
// thousand channels is a single chunk by its size alone, and holds every
// thread while one reads and rewrites the whole state. A row normalisation
// sums each row in one chain whose every step waits for the last, and the
// transcendental activations call the math library per element: a verifying
// batch's few rows of either
// would otherwise be one chunk, its rows one after another on one thread.
static bool unary_calls_libm(ovra_unary_op op) {
    switch (op) {
        case OVRA_UNARY_OP_TANH:
        case OVRA_UNARY_OP_ELU:
        case OVRA_UNARY_OP_SIGMOID:
        case OVRA_UNARY_OP_GELU_QUICK:
        case OVRA_UNARY_OP_SILU:
        case OVRA_UNARY_OP_EXP:
        case OVRA_UNARY_OP_EXPM1:
        case OVRA_UNARY_OP_SOFTPLUS:
        case OVRA_UNARY_OP_GELU_ERF:
        case OVRA_UNARY_OP_XIELU:
            return true;
        default:
            return false;
    }
}

static const int64_t k_chained_unit_cost = 4;  // a dependent double addition
static const int64_t k_libm_unit_cost = 16;    // a float exponential or its kin

static int64_t claim_work(const ovra_tensor* node) {
    switch (node->op) {
        case OVRA_OP_SUM_ROWS:
        case OVRA_OP_SET_ROWS: return ovra_nelements(node->src[0]);
        case OVRA_OP_SSM_CONV: return ovra_nelements(node) * 3 * node->src[1]->ne[0];
        case OVRA_OP_RMS_NORM:
        case OVRA_OP_NORM:
        case OVRA_OP_L2_NORM: return ovra_nelements(node) * k_chained_unit_cost;
        case OVRA_OP_GLU:
        case OVRA_OP_SOFT_MAX: return ovra_nelements(node) * k_libm_unit_cost;
        case OVRA_OP_UNARY:
            return ovra_nelements(node) * (unary_calls_libm(ovra_get_unary_op(node)) ? k_libm_unit_cost : 1);
        default: return ovra_nelements(node);
    }
}

// Kernels that give each of their parts whole rows: more chunks than rows
// would be empty. The gated units, SiLU and the GELU family cut a few rows
// into pieces instead.
static bool splits_by_rows(const ovra_tensor* node) {
    switch (node->op) {
        case OVRA_OP_ADD:
        case OVRA_OP_SUB:
        case OVRA_OP_MUL:
        case OVRA_OP_DIV:
        case OVRA_OP_SOFT_MAX:
        case OVRA_OP_RMS_NORM:
        case OVRA_OP_NORM:
        case OVRA_OP_L2_NORM: return true;
        case OVRA_OP_UNARY:
            switch (ovra_get_unary_op(node)) {
                case OVRA_UNARY_OP_GELU:
                case OVRA_UNARY_OP_GELU_QUICK:
                case OVRA_UNARY_OP_GELU_ERF:
                case OVRA_UNARY_OP_SILU: return false;
                default: return true;
            }
        default: return false;
    }
}

// A chunk from about 1024 units of work: a verifying batch's few rows were
// written by every thread's share of a product, and reading them back costs
// more than the arithmetic, so even an addition of a few rows is shared.
int32_t ovra_cpu_claim_chunks(const ovra_tensor* node, int n_threads) {
    int64_t by_size = std::max<int64_t>(1, claim_work(node) / 1024);
    if (splits_by_rows(node)) by_size = std::min(by_size, std::max<int64_t>(1, ovra_nrows(node)));
    const int n_tasks = ovra_get_n_tasks(node, n_threads);
    const int bound = ovra_cpu_node_work_size(node, n_tasks) == 0 ? n_threads : n_tasks;
    return (int32_t)std::min<int64_t>(bound, by_size);
}

// The generic kernels' split forms.
static bool generic_split(int n_threads, const ovra_tensor* node, int* n_steps, int32_t* n_chunks) {
    switch (node->op) {
        case OVRA_OP_MUL_MAT: return ovra_cpu_mul_mat_split(n_threads, node, n_steps, n_chunks);
        case OVRA_OP_FLASH_ATTN_EXT: return ovra_cpu_flash_attn_split(n_threads, node, n_steps, n_chunks);
        case OVRA_OP_GATED_DELTA_NET: return ovra_cpu_gated_delta_net_split(n_threads, node, n_steps, n_chunks);
        case OVRA_OP_CONV_2D: return ovra_cpu_conv_2d_split(n_threads, node, n_steps, n_chunks);
        default: return false;
    }
}

static void generic_split_chunk(const ovra_compute_params* params, ovra_tensor* node, int step, int32_t chunk,
                                int32_t n_chunks, ovra_tensor* fused) {
    switch (node->op) {
        case OVRA_OP_MUL_MAT: ovra_cpu_mul_mat_split_chunk(params, node, step, chunk, n_chunks); break;
        case OVRA_OP_FLASH_ATTN_EXT: ovra_cpu_flash_attn_split_chunk(params, node, step, chunk, n_chunks); break;
        case OVRA_OP_GATED_DELTA_NET: ovra_cpu_gated_delta_net_split_chunk(params, node, chunk); break;
        case OVRA_OP_CONV_2D: ovra_cpu_conv_2d_split_chunk(params, node, chunk, n_chunks, fused); break;
        default: OVRA_ABORT("fatal error");
    }
}

// First chunk of thread t's segment of a step of n chunks over nth threads.
static inline int segment_begin(int n, int t, int nth) { return (int)((int64_t)n * t / nth); }

static inline std::atomic<int>& step_done(ovra_walk_run& run, size_t s) { return run.counters[s].slot[0]; }
static inline std::atomic<int>& step_complete(ovra_walk_run& run, size_t s) {
    return run.counters[run.steps.size() + s].slot[0];
}
static inline std::atomic<int>& segment_next(ovra_walk_run& run, size_t s, int t) {
    return run.counters[2 * run.steps.size() + (size_t)t * run.thread_lines + s / 16].slot[s % 16];
}

// Thread t's segment of step s: chunks [segment_bounds(run, s)[2 * t], segment_bounds(run, s)[2 * t + 1]).
static inline const int32_t* segment_bounds(const ovra_walk_run& run, size_t s) {
    return run.segment_bounds.data() + s * (size_t)(2 * run.threads);
}

// Whether thread t has chunks of the step with these bounds.
static inline bool has_segment(const int32_t* bounds, int t) { return bounds[2 * t] < bounds[2 * t + 1]; }

// The segments' bounds are worked out once when the steps are built: a decode
// step's graph has hundreds of steps, and a division a thread and step at
// each start and claim cost as much as a few nodes. A step of fewer chunks
// than threads has them at the end (one chunk: the last thread's); the
// following such steps of its group go to the threads before, one further on
// each, so that small steps side by side run side by side, and a chain of
// them through groups (a layer's q and k each normalised and scaled) stays
// on one thread, with its data.
static void plan_segments(ovra_walk_run& run) {
    const int nth = run.threads;
    const size_t stride = 2 * (size_t)nth;
    run.segment_bounds.assign(run.steps.size() * stride, 0);
    int shift = 0;  // small steps so far in the group
    for (size_t i = 0; i < run.steps.size(); ++i) {
        const ovra_walk_step& step = run.steps[i];
        if (i > 0 && step.wait_begin != run.steps[i - 1].wait_begin) shift = 0;
        const int n = step.n_chunks;
        const int r = n < nth ? shift++ % nth : 0;
        for (int t = 0; t < nth; ++t) {
            const int v = t + r < nth ? t + r : t + r - nth;
            run.segment_bounds[i * stride + 2 * (size_t)t] = segment_begin(n, v, nth);
            run.segment_bounds[i * stride + 2 * (size_t)t + 1] = segment_begin(n, v + 1, nth);
        }
    }
}

// The counters of steps [s0, s1) back at their first values.
static void reset_counters(ovra_walk_run& run, size_t s0, size_t s1) {
    for (size_t i = s0; i < s1; ++i) {
        step_done(run, i).store(0, std::memory_order_relaxed);
        step_complete(run, i).store(0, std::memory_order_relaxed);
    }
    for (int t = 0; t < run.threads; ++t) {
        for (size_t i = s0; i < s1; ++i) {
            segment_next(run, i, t).store(segment_bounds(run, i)[2 * t], std::memory_order_relaxed);
        }
    }
}

static void reset_counters(ovra_walk_run& run) { reset_counters(run, 0, run.steps.size()); }

static inline uint64_t key_mix(uint64_t h, uint64_t w) {
    h = (h ^ w) * 0x9e3779b97f4a7c15ull;
    return h ^ (h >> 29);
}

static inline uint64_t key_ptr(const void* p) { return (uint64_t)(uintptr_t)p; }

// Everything of a node the steps depend on: its operator, parameters, shape,
// memory and flags, and the memory, shape and buffer of each source. The
// words go into independent chains joined at the end, so that a node costs
// about its longest chain rather than one multiply after another for all of
// them: a decode step checks more than a thousand nodes before every run.
static uint64_t source_digest(const ovra_tensor* src) {
    if (src == nullptr) return 0;
    uint64_t own = key_mix(key_mix(1, key_ptr(src)), key_ptr(src->data));
    own = key_mix(key_mix(own, key_ptr(src->extra)), key_ptr(src->buffer));
    own = key_mix(own, (uint64_t)src->type);
    uint64_t ne = 2, nb = 3;
    for (int d = 0; d < OVRA_MAX_DIMS; ++d) {
        ne = key_mix(ne, (uint64_t)src->ne[d]);
        nb = key_mix(nb, (uint64_t)src->nb[d]);
    }
    return key_mix(key_mix(own, ne), nb);
}

static uint64_t node_digest(const ovra_tensor* t) {
    uint64_t own = key_mix(0, (uint64_t)t->op | (uint64_t)t->type << 16 | (uint64_t)(uint32_t)t->flags << 32);
    own = key_mix(key_mix(own, key_ptr(t->data)), key_ptr(t->extra));
    own = key_mix(own, key_ptr(t->view_src));
    uint64_t ne = 1, nb = 2;
    for (int d = 0; d < OVRA_MAX_DIMS; ++d) {
        ne = key_mix(ne, (uint64_t)t->ne[d]);
        nb = key_mix(nb, (uint64_t)t->nb[d]);
    }
    constexpr size_t param_bytes = sizeof(t->op_params);
    static_assert(param_bytes % (2 * sizeof(uint64_t)) == 0, "parameters hashed as pairs of whole words");
    uint64_t params[param_bytes / sizeof(uint64_t)];
    memcpy(params, t->op_params, sizeof(params));
    uint64_t even = 3, odd = 4;
    for (size_t i = 0; i < param_bytes / sizeof(uint64_t); i += 2) {
        even = key_mix(even, params[i]);
        odd = key_mix(odd, params[i + 1]);
    }
    uint64_t sources = 5;
    for (int j = 0; j < OVRA_MAX_SRC; ++j) sources = key_mix(sources, source_digest(t->src[j]));
    return key_mix(key_mix(key_mix(key_mix(key_mix(own, ne), nb), even), odd), sources);
}

// The head of a record's key: what the steps were built for besides the nodes.
struct walk_header {
    uint64_t v[4];
    walk_header(const ovra_cplan* cplan, int n_threads)
        : v{(uint64_t)n_threads, key_ptr(cplan->work_data), (uint64_t)cplan->work_size,
            (uint64_t)ovra_backend_cpu_is_numa()} {}
};

// Whether run's steps were built for this thread count, work buffer and
// number of nodes; when not, run.key is made this graph's but for its nodes.
static bool walk_header_fits(ovra_walk_run& run, const ovra_cgraph* cgraph, const ovra_cplan* cplan, int n_threads) {
    const size_t n_key = 4 + 2 * (size_t)cgraph->n_nodes;
    std::vector<uint64_t>& key = run.key;
    bool same = key.size() == n_key;
    if (!same) key.assign(n_key, 0);
    const walk_header head(cplan, n_threads);
    const uint64_t* header = head.v;
    for (size_t i = 0; i < 4; ++i) {
        same = same && key[i] == header[i];
        key[i] = header[i];
    }
    return same;
}

// Whether a record's steps were likely built for this graph: its thread
// count, buffer and node count, and its first and last nodes. The run's own
// check of every node decides; this picks the record to check.
static bool walk_record_likely_fits(const ovra_walk_run& run, const ovra_cgraph* cgraph, const ovra_cplan* cplan,
                                    int n_threads) {
    const size_t n_key = 4 + 2 * (size_t)cgraph->n_nodes;
    if (run.key.size() != n_key) return false;
    const walk_header header(cplan, n_threads);
    for (size_t i = 0; i < 4; ++i) {
        if (run.key[i] != header.v[i]) return false;
    }
    for (const int i : {0, cgraph->n_nodes - 1}) {
        if (i < 0) continue;
        const ovra_tensor* node = cgraph->nodes[i];
        if (run.key[4 + 2 * (size_t)i] != key_ptr(node) || run.key[5 + 2 * (size_t)i] != node_digest(node)) return false;
    }
    return true;
}

// The slot of parity `parity` for a run of this graph: one whose steps likely
// fit it, else the one run least recently.
static int walk_slot_for(ovra_threadpool* tp, int parity, const ovra_cgraph* cgraph, const ovra_cplan* cplan,
                         int n_threads) {
    int oldest = 0;
    for (int slot = 0; slot < ovra_threadpool::k_walk_slots; ++slot) {
        const int r = 2 * slot + parity;
        if (walk_record_likely_fits(tp->walk[r], cgraph, cplan, n_threads)) return slot;
        if (tp->walk_used[r] < tp->walk_used[2 * oldest + parity]) oldest = slot;
    }
    return oldest;
}

// The record of the run `graph` (a graph_state).
static ovra_walk_run& walk_record(ovra_threadpool* tp, int graph) {
    const int parity = (graph >> 16) & 1;
    return tp->walk[2 * tp->walk_slot[parity].load(std::memory_order_acquire) + parity];
}

// Nodes whose records the check asks for ahead of the one it reads, and
// their sources' half as far: since the graph last ran, a token's weights
// have gone through the caches, so each record comes from memory, and one
// after another the check waited for them in turn (a decode step's thousand
// nodes took about half of each run's preparation).
static const int k_check_ahead = 8;

static inline void fetch_record(const ovra_tensor* t) {
#if defined(__GNUC__) || defined(__clang__)
    for (size_t b = 0; b < sizeof(ovra_tensor); b += 64) __builtin_prefetch(reinterpret_cast<const char*>(t) + b);
#else
    (void)t;
#endif
}

// Whether nodes [i0, i1) are those the steps were built for, as they stand;
// their part of run.key becomes theirs.
static bool walk_nodes_fit(ovra_walk_run& run, const ovra_cgraph* cgraph, int i0, int i1) {
    bool same = true;
    uint64_t* key = run.key.data() + 4;
    for (int i = i0; i < i1; ++i) {
        if (i + k_check_ahead < i1) fetch_record(cgraph->nodes[i + k_check_ahead]);
        if (i + k_check_ahead / 2 < i1) {
            const ovra_tensor* soon = cgraph->nodes[i + k_check_ahead / 2];
            for (int k = 0; k < OVRA_MAX_SRC; ++k) {
                if (soon->src[k] != nullptr) fetch_record(soon->src[k]);
            }
        }
        const ovra_tensor* node = cgraph->nodes[i];
        const uint64_t w[2] = {key_ptr(node), node_digest(node)};
        same = same && key[2 * i] == w[0] && key[2 * i + 1] == w[1];
        key[2 * i] = w[0];
        key[2 * i + 1] = w[1];
    }
    return same;
}

// The steps a product splits into, 0 when it runs as one collective node.
static int product_split_steps(const ovra_tensor* node, int n_threads) {
    int n_split = 0;
    int32_t chunks[2] = {0, 0};
    ovra::cpu::tensor_traits* traits = ovra_cpu_extra_traits(node);
    const bool split = traits != nullptr ? traits->split(n_threads, node, &n_split, chunks)
                                         : generic_split(n_threads, node, &n_split, chunks);
    return split ? n_split : 0;
}

// Whether product p may run before node n: n reads nothing p writes and
// writes nothing p reads or writes. Operators other than the element-wise
// ones may update their sources in place, so those count as written.
static bool product_commutes(const ovra_tensor* n, const ovra_tensor* p) {
    if (node_skipped(n) || ovra_is_empty(n)) return true;
    if (n->data == nullptr) return false;
    const byte_span out = span_of(p), in0 = span_of(p->src[0]), in1 = span_of(p->src[1]);
    auto touches_p = [&](byte_span w) { return spans_overlap(w, out) || spans_overlap(w, in0) || spans_overlap(w, in1); };
    if (touches_p(span_of(n))) return false;
    const bool writes_dst_only = op_needs_nothing_shared(n->op);
    for (int j = 0; j < OVRA_MAX_SRC; ++j) {
        const ovra_tensor* src = n->src[j];
        if (src == nullptr) continue;
        if (src->data == nullptr) return false;
        const byte_span r = span_of(src);
        if (writes_dst_only ? spans_overlap(r, out) : touches_p(r)) return false;
    }
    return true;
}

// Computed nodes a product may move over to join the products of its input.
static const int k_product_reach = 64;

// The order the steps take the graph's nodes in: the graph's, except that a
// split product moves up to the last product before it of the same input and
// kind (so one conversion of that input serves both and one wait covers
// them) when it commutes with every node in between. q, k and v, or a
// recurrent layer's projections, are built apart with their own follow-up
// nodes between them; side by side they keep every thread busy.
void ovra_cpu_walk_order(const ovra_cgraph* cgraph, int n_threads, std::vector<int32_t>& order) {
    order.clear();
    order.reserve((size_t)cgraph->n_nodes);
    for (int32_t i = 0; i < cgraph->n_nodes; ++i) {
        const ovra_tensor* p = cgraph->nodes[i];
        size_t at = order.size();
        const bool movable = p->op == OVRA_OP_MUL_MAT && !node_skipped(p) && !ovra_is_empty(p) && p->data != nullptr &&
                             p->src[0]->data != nullptr && p->src[1]->data != nullptr;
        const int p_steps = movable && n_threads > 1 ? product_split_steps(p, n_threads) : 0;
        if (p_steps > 0) {
            const ovra::cpu::tensor_traits* p_traits = ovra_cpu_extra_traits(p);
            const ovra_type p_as = ovra_get_type_traits_cpu(p->src[0]->type)->vec_dot_type;
            int passed = 0;
            for (size_t j = order.size(); j-- > 0 && passed < k_product_reach;) {
                const ovra_tensor* n = cgraph->nodes[order[j]];
                if (n->op == OVRA_OP_MUL_MAT && n->src[1] == p->src[1] && !node_skipped(n) && !ovra_is_empty(n)) {
                    // A product that converts the input joins one that converts
                    // it alike (else its conversion would end the group); one
                    // that reads it as it is joins any.
                    const int n_steps = product_split_steps(n, n_threads);
                    const bool same_kind = n_steps == p_steps && ovra_cpu_extra_traits(n) == p_traits &&
                                           ovra_get_type_traits_cpu(n->src[0]->type)->vec_dot_type == p_as;
                    if (n_steps > 0 && (p_steps == 1 || same_kind)) {
                        at = j + 1;
                        break;
                    }
                }
                if (!product_commutes(n, p)) break;
                if (!node_skipped(n)) ++passed;
            }
        }
        order.insert(order.begin() + (ptrdiff_t)at, i);
    }
}

// Whether node m, which writes its result only, may run before node n: m
// reads nothing n writes and writes nothing n reads or writes. Operators
// other than the element-wise ones and products may update their sources in
// place, so those count as written.
static bool moves_before(const ovra_tensor* m, const ovra_tensor* n) {
    if (node_skipped(n) || ovra_is_empty(n)) return true;
    if (n->data == nullptr) return false;
    const bool n_dst_only = op_needs_nothing_shared(n->op) || n->op == OVRA_OP_MUL_MAT;
    auto n_writes = [&](byte_span w) {
        if (spans_overlap(w, span_of(n))) return true;
        for (int j = 0; j < OVRA_MAX_SRC && !n_dst_only; ++j) {
            if (n->src[j] != nullptr && spans_overlap(w, span_of(n->src[j]))) return true;
        }
        return false;
    };
    const byte_span out = span_of(m);
    if (n_writes(out)) return false;
    for (int j = 0; j < OVRA_MAX_SRC; ++j) {
        const ovra_tensor* src = n->src[j];
        if (src == nullptr) continue;
        if (src->data == nullptr || spans_overlap(out, span_of(src))) return false;
    }
    for (int j = 0; j < OVRA_MAX_SRC; ++j) {
        const ovra_tensor* src = m->src[j];
        if (src == nullptr) continue;
        if (src->data == nullptr || n_writes(span_of(src))) return false;
    }
    return true;
}

// ---- inputs folded into the products that read them ----

typedef ovra_walk_fold folded_input;

// The most tensors a folded input's nodes read from outside it.
static const int k_max_fold_sources = folded_input::k_max_parts * (OVRA_MAX_SRC + 1);

// The tensors a folded input is made from, those of its nodes' sources (the
// norms' rows and the pairs' multipliers among them) that are not its nodes.
// Returns how many.
static int folded_sources(const folded_input& f, const ovra_tensor** out) {
    int n = 0;
    auto add = [&](const ovra_tensor* t) {
        if (t == nullptr || f.part_of(t) >= 0) return;
        for (int i = 0; i < n; ++i) {
            if (out[i] == t) return;
        }
        out[n++] = t;
    };
    for (int i = 0; i < f.n_parts; ++i) {
        const folded_input::part& p = f.parts[i];
        if (p.norm != nullptr) add(p.norm->src[0]);
        for (int k = 0; k < OVRA_MAX_SRC; ++k) add(p.node->src[k]);
    }
    return n;
}

// How many times the graph's nodes read t, -1 when the graph does not count it.
static int graph_uses(const ovra_cgraph* cgraph, const ovra_tensor* t) {
    const size_t slot = ovra_hash_find(&cgraph->visited_hash_set, t);
    if (slot == OVRA_HASHSET_FULL || !ovra_bitset_get(cgraph->visited_hash_set.used, slot) ||
        cgraph->visited_hash_set.keys[slot] != t) {
        return -1;
    }
    return cgraph->use_counts[slot];
}

// Whether t reads the bytes of maker as they lie: maker itself, or a
// contiguous view of all of it (a reshape).
static bool same_rows(const ovra_tensor* t, const ovra_tensor* maker) {
    return t == maker || (t->view_src == maker && t->data == maker->data && ovra_is_contiguous(t) &&
                          ovra_nbytes(t) == ovra_nbytes(maker) && t->type == maker->type);
}

// Element-wise makers of whole rows from the same rows of their sources.
static bool op_folds(const ovra_tensor* node) { return ovra_op_makes_rows_elementwise(node->op); }

// Whether node node_n takes part in a fused run, as its first node or as a later one.
static bool in_fused_run(const ovra_cgraph* cgraph, int node_n) {
    int skip = 0;
    if (fusable_with(cgraph, node_n, &skip) != nullptr) return true;
    for (int j = std::max(0, node_n - 8); j < node_n; ++j) {
        if (fusable_with(cgraph, j, &skip) != nullptr && j + skip >= node_n) return true;
    }
    return false;
}

// Places before a folded input's nodes where the nodes it is made from may lie.
static const int k_fold_reach = 24;

// The largest rows a folded input's maker may make. Every thread makes all
// of them for itself, so the work grows with the product's columns: a decode
// step's inputs and a verifying batch's norms (five columns of 1024 values)
// fold; the batch's gated unit (five columns of 3072, with an exponential
// each) is made once, shared by the threads, at the cost of one wait. Every
// thread keeps fold_room of them for its nodes, past its conversion.
static const size_t k_fold_rows_max = 32 * 1024;

static size_t fold_bytes(const folded_input& f) {
    size_t bytes = 0;
    for (int i = 0; i < f.n_parts; ++i) bytes += round_line(ovra_nbytes(f.parts[i].node));
    return bytes;
}

// Grows f by the nodes that make its sources, while they fit: an
// element-wise node or a contiguous copy, or the MUL of an RMS_NORM + MUL
// pair, F32 and contiguous, no output, in no other fused run and in no other
// fold (`folded`), read by nothing but f's nodes and read by them directly,
// and reading no view of f's nodes (those are never written).
static void extend_fold(const ovra_cgraph* cgraph, int n_threads, const std::vector<uint8_t>& folded,
                        folded_input* f) {
    auto first_index = [&]() {
        int first = cgraph->n_nodes;
        for (int i = 0; i < f->n_parts; ++i) first = std::min(first, f->parts[i].index - (f->parts[i].norm ? 1 : 0));
        return first;
    };
    // Reads of t by the input's nodes.
    auto inside_uses = [&](const ovra_tensor* t) {
        int inside = 0;
        for (int i = 0; i < f->n_parts; ++i) {
            for (int j = 0; j < OVRA_MAX_SRC; ++j) inside += f->parts[i].node->src[j] == t ? 1 : 0;
            if (f->parts[i].norm != nullptr) inside += f->parts[i].norm->src[0] == t ? 1 : 0;
        }
        return inside;
    };
    for (bool grew = true; grew && f->n_parts < folded_input::k_max_parts;) {
        grew = false;
        const ovra_tensor* sources[k_max_fold_sources];
        const int n_sources = folded_sources(*f, sources);
        const int first_n = first_index();
        for (int k = 0; k < n_sources && !grew; ++k) {
            const ovra_tensor* t = sources[k];
            int t_n = -1;
            for (int j = f->parts[f->n_parts - 1].index - 1; j >= 0 && j >= first_n - k_fold_reach; --j) {
                if (cgraph->nodes[j] == t) {
                    t_n = j;
                    break;
                }
            }
            if (t_n < 0 || folded[(size_t)t_n]) continue;
            if (t->type != OVRA_TYPE_F32 || t->data == nullptr || !ovra_is_contiguous(t) ||
                (t->flags & OVRA_TENSOR_FLAG_OUTPUT) != 0 || node_skipped(t) || ovra_is_empty(t)) {
                continue;
            }
            folded_input::part p = {t, nullptr, t_n};
            if (t->op == OVRA_OP_MUL && t_n > 0 && cgraph->nodes[t_n - 1]->op == OVRA_OP_RMS_NORM &&
                fusable_rms_norm_mul(cgraph, t_n - 1) == t) {
                if (folded[(size_t)t_n - 1]) continue;
                p.norm = cgraph->nodes[t_n - 1];
            } else if ((!op_folds(t) && t->op != OVRA_OP_CONT) || !node_shares_nothing(t, n_threads) ||
                       in_fused_run(cgraph, t_n)) {
                continue;
            }
            // Sources read through views of the input's nodes would read memory never written.
            bool reads_unwritten = false;
            const ovra_tensor* own[2] = {t, p.norm};
            for (const ovra_tensor* o : own) {
                for (int j = 0; o != nullptr && j < OVRA_MAX_SRC; ++j) {
                    const ovra_tensor* src = o->src[j];
                    if (src == nullptr) continue;
                    if (src->data == nullptr || (src->view_src != nullptr && f->part_of(src->view_src) >= 0)) {
                        reads_unwritten = true;
                    }
                }
            }
            // Nor may the input's nodes read it through a view.
            for (int i = 0; i < f->n_parts && !reads_unwritten; ++i) {
                const ovra_tensor* readers[2] = {f->parts[i].node, f->parts[i].norm};
                for (const ovra_tensor* r : readers) {
                    for (int j = 0; r != nullptr && j < OVRA_MAX_SRC; ++j) {
                        if (r->src[j] != nullptr && r->src[j] != t && r->src[j]->view_src == t) reads_unwritten = true;
                    }
                }
            }
            if (reads_unwritten || graph_uses(cgraph, t) != inside_uses(t)) continue;
            if (fold_bytes(*f) + round_line(ovra_nbytes(t)) > fold_room(ovra_nbytes(f->maker()))) continue;
            // The nodes stay in the graph's order.
            int at = f->n_parts;
            while (at > 0 && f->parts[at - 1].index > t_n) {
                f->parts[at] = f->parts[at - 1];
                --at;
            }
            f->parts[at] = p;
            ++f->n_parts;
            grew = true;
        }
    }
}

// Whether the input made at node_n (an element-wise node, or the RMS_NORM
// of a pair fusable_rms_norm_mul takes, with its MUL) may take no step of its
// own in a claimed run on n_threads: every reader is a product that makes its
// input for itself on each thread (private_prep_bytes with the rows), so
// each thread computes the rows it reads, by the maker's own kernel, ahead
// of its first chunk; the maker's result is then never written. The nodes
// the maker is made from may join it (extend_fold). A node that ends or
// starts another fused run stays. Nothing may write the sources until the
// last product has read them: no node between the first of the input's nodes
// and that product writes over them (the graph's allocator may reuse the
// memory of a tensor whose last reader in the graph ran; here that reader is
// one of the input's nodes).
static bool input_folds_into_products(const ovra_cgraph* cgraph, int node_n, int n_threads,
                                      const std::vector<uint8_t>& folded, folded_input* f) {
    const ovra_tensor* node = cgraph->nodes[node_n];
    int maker_n = node_n;
    ovra_tensor* norm = nullptr;
    if (node->op == OVRA_OP_RMS_NORM) {
        if (fusable_rms_norm_mul(cgraph, node_n) == nullptr) return false;
        norm = cgraph->nodes[node_n];
        maker_n = node_n + 1;
    } else if (!op_folds(node) || !node_shares_nothing(node, n_threads) || node->type != OVRA_TYPE_F32) {
        return false;
    }
    const ovra_tensor* maker = cgraph->nodes[maker_n];
    if ((maker->flags & OVRA_TENSOR_FLAG_OUTPUT) != 0 || maker->data == nullptr || !ovra_is_contiguous(maker)) {
        return false;
    }
    f->n_parts = 1;
    f->parts[0] = {maker, norm, maker_n};
    // The scan for readers ends once every use the graph counts of the maker
    // and of its reshapes is seen. A graph that is a part of a larger one (a
    // scheduler's split) counts the uses of the whole: a maker whose other
    // readers lie outside the part stays.
    int left = graph_uses(cgraph, maker);
    if (left <= 0) return false;
    int readers = 0, last = -1;
    for (int j = maker_n + 1; j < cgraph->n_nodes && left != 0; ++j) {
        const ovra_tensor* n = cgraph->nodes[j];
        if (n->view_src == maker) {
            if (!node_skipped(n) || !same_rows(n, maker)) return false;
            const int uses = graph_uses(cgraph, n);
            if (uses < 0) return false;
            left += uses - 1;
            continue;  // a reshape computes nothing; its readers read the maker's rows
        }
        bool reads = false;
        for (int k = 0; k < OVRA_MAX_SRC; ++k) {
            const ovra_tensor* src = n->src[k];
            if (src == nullptr) continue;
            if (src == maker || src->view_src == maker) {
                if (left > 0) --left;
                // the maker's rows as they are, or reshaped
                if (k != 1 || !same_rows(src, maker) || n->op != OVRA_OP_MUL_MAT || n->src[0] == maker) return false;
                reads = true;
            }
        }
        if (reads) {
            if (private_prep_bytes(n, n_threads, true) == 0) return false;
            ++readers;
            last = j;
        }
    }
    if (readers == 0 || left != 0) return false;
    if (norm == nullptr && in_fused_run(cgraph, node_n)) return false;
    if (round_line(ovra_nbytes(maker)) > k_fold_rows_max) return false;
    extend_fold(cgraph, n_threads, folded, f);
    const ovra_tensor* sources[k_max_fold_sources];
    const int n_sources = folded_sources(*f, sources);
    byte_span spans[k_max_fold_sources];
    for (int k = 0; k < n_sources; ++k) {
        if (sources[k]->data == nullptr) return false;
        spans[k] = span_of(sources[k]);
    }
    auto writes_sources = [&](byte_span b, const ovra_tensor* maker_of = nullptr) {
        for (int k = 0; k < n_sources; ++k) {
            if (sources[k] != maker_of && spans_overlap(b, spans[k])) return true;
        }
        return false;
    };
    int first_n = node_n;
    for (int i = 0; i < f->n_parts; ++i) first_n = std::min(first_n, f->parts[i].index - (f->parts[i].norm ? 1 : 0));
    for (int j = first_n + 1; j <= last; ++j) {
        const ovra_tensor* n = cgraph->nodes[j];
        if (node_skipped(n) || ovra_is_empty(n) || f->part_of(n) >= 0) continue;
        // A source made between the input's nodes is made before its products run.
        if (n->data == nullptr || writes_sources(span_of(n), n)) return false;
        if (op_needs_nothing_shared(n->op) || n->op == OVRA_OP_MUL_MAT) continue;
        // Other operators may update their sources in place.
        for (int k = 0; k < OVRA_MAX_SRC; ++k) {
            if (n->src[k] != nullptr && (n->src[k]->data == nullptr || writes_sources(span_of(n->src[k])))) {
                return false;
            }
        }
    }
    return true;
}

// ---- residual additions in the products' epilogue ----

// The output rows and columns chunk `chunk` of product step `step` writes on nth threads; false when unknown.
static bool product_chunk_range(const ovra_walk_step& step, int nth, int32_t chunk, int64_t* row0, int64_t* row1,
                                int64_t* col0, int64_t* col1) {
    if (step.traits != nullptr) return step.traits->chunk_range(nth, step.node, chunk, row0, row1, col0, col1);
    ovra_cpu_mul_mat_chunk_range(nth, step.node, chunk, row0, row1, col0, col1);
    return true;
}

// The addition right after the split product at node_n (views aside) when
// it alone reads the product and adds to it another tensor of its shape:
// all F32 and contiguous, the other term apart from the sum's memory, and
// neither node in a fused run. The product's chunks then store straight into
// the sum and add the other term to the rows they wrote, the value the
// addition would store, and the addition takes no step. Else null.
static ovra_tensor* product_epilogue_add(const ovra_cgraph* cgraph, int node_n, int n_threads,
                                         ovra::cpu::tensor_traits* traits) {
    const ovra_tensor* p = cgraph->nodes[node_n];
    if (p->op != OVRA_OP_MUL_MAT || p->type != OVRA_TYPE_F32 || !ovra_is_contiguous(p) || p->data == nullptr ||
        (p->flags & OVRA_TENSOR_FLAG_OUTPUT) != 0 || graph_uses(cgraph, p) != 1) {
        return nullptr;
    }
    int j = node_n + 1;
    while (j < cgraph->n_nodes && node_skipped(cgraph->nodes[j])) ++j;
    if (j >= cgraph->n_nodes) return nullptr;
    ovra_tensor* add = cgraph->nodes[j];
    if (add->op != OVRA_OP_ADD || (add->src[0] == p) == (add->src[1] == p)) return nullptr;
    const ovra_tensor* other = add->src[0] == p ? add->src[1] : add->src[0];
    if (add->type != OVRA_TYPE_F32 || other->type != OVRA_TYPE_F32 || !ovra_is_contiguous(add) ||
        !ovra_is_contiguous(other) || !ovra_are_same_shape(add, p) || !ovra_are_same_shape(other, p) ||
        add->data == nullptr || other->data == nullptr || spans_overlap(span_of(other), span_of(add)) ||
        in_fused_run(cgraph, node_n) || in_fused_run(cgraph, j)) {
        return nullptr;
    }
    int64_t r0, r1, c0, c1;
    ovra_walk_step probe = {ovra_walk_step::split, 1, 1, const_cast<ovra_tensor*>(p), nullptr, traits, 0, 0};
    if (!product_chunk_range(probe, n_threads, 0, &r0, &r1, &c0, &c1)) return nullptr;
    return add;
}

// Adds the other term of the step's epilogue addition to the rows chunk `chunk` wrote into the sum.
static void add_epilogue(const ovra_walk_step& step, int nth, int32_t chunk) {
    int64_t r0, r1, c0, c1;
    product_chunk_range(step, nth, chunk, &r0, &r1, &c0, &c1);
    const ovra_tensor* add = step.epilogue;
    const ovra_tensor* other = add->src[0] == step.node ? add->src[1] : add->src[0];
    const int64_t ne0 = add->ne[0];
    for (int64_t c = c0; c < c1; ++c) {
        float* y = static_cast<float*>(add->data) + c * ne0;
        const float* r = static_cast<const float*>(other->data) + c * ne0;
        for (int64_t i = r0; i < r1; ++i) y[i] = y[i] + r[i];
    }
}

// ---- chains of small steps run by one thread ----

// The most work (in the units of claim_work) a chain of small steps that one
// thread runs one after another may take: about what a decode step's SiLU
// after its short convolution, the copies, normalisations and scales of a
// delta net's q, k and v and its gate's steps take, a few thousand elements
// each and some microseconds in all on one core, where each wait between
// their groups costs about as much.
static const int64_t k_chain_work_max = 64 * 1024;
// What a chain's profile counts for each node besides its work: about what a small node takes.
static const int64_t k_chain_node_work = 4096;

// The work of a step of chunks of node (fused: the node its kernel computes
// with it) in a chain, else -1: every node of its unit takes no scratch and
// splits by index alone, so one thread computes all of it with the results
// of any split.
static int64_t chain_work(ovra_tensor* node, ovra_tensor* fused, int n_threads) {
    const ovra_tensor* unit[k_max_unit];
    const int n_unit = fused_unit(node, fused, unit);
    int64_t work = 0;
    for (int u = 0; u < n_unit; ++u) {
        const ovra_tensor* n = unit[u];
        // A short convolution rereads and rewrites its whole state for every output: on one thread
        // a decode step's takes several times what its work says.
        if (n->op == OVRA_OP_SSM_CONV || !node_joins_groups(n, n_threads)) return -1;
        // A joined or transposed copy finds each element's place one at a time, about a dependent
        // addition's cost: on one thread a verifying batch's short-convolution input (a state and
        // five columns, 16384 values) takes longer than a wait and its share on every thread.
        const bool out_of_order = n->op == OVRA_OP_CONCAT ||
                                  ((n->op == OVRA_OP_CPY || n->op == OVRA_OP_CONT || n->op == OVRA_OP_DUP) &&
                                   !ovra_is_contiguous(n->src[0]));
        work += claim_work(n) * (out_of_order ? k_chained_unit_cost : 1);
    }
    return work;
}

// The work of step st when it may join a chain, else -1.
static int64_t step_chain_work(const ovra_walk_run& run, const ovra_walk_step& st, int n_threads) {
    if (st.kind != ovra_walk_step::chunks) return -1;
    if (st.serial_end == st.serial_begin) return chain_work(st.node, st.fused, n_threads);
    int64_t work = 0;
    for (int32_t k = st.serial_begin; k < st.serial_end; ++k) {
        work += chain_work(run.chained[(size_t)k].node, run.chained[(size_t)k].fused, n_threads);
    }
    return work;
}

// The work of the run's steps from `begin` on when every one may join a chain, else -1.
static int64_t chain_work_from(const ovra_walk_run& run, size_t begin, int n_threads) {
    int64_t work = 0;
    for (size_t i = begin; i < run.steps.size(); ++i) {
        const int64_t w = step_chain_work(run, run.steps[i], n_threads);
        if (w < 0) return -1;
        work += w;
    }
    return work;
}

// Whether the unit's nodes may run unsynchronised after step st, by the
// rules of barrier_window.
static bool step_admits(const ovra_walk_run& run, const ovra_walk_step& st, const ovra_tensor* const* unit,
                        int n_unit, int n_threads) {
    barrier_window w;
    const ovra_tensor* parts[k_max_unit];
    auto add = [&](ovra_tensor* node, ovra_tensor* fused) {
        w.add(parts, fused_unit(node, fused, parts));
        w.n_nodes = 0;  // a chain's nodes are one step: only their memory counts here
    };
    if (st.serial_end > st.serial_begin) {
        for (int32_t k = st.serial_begin; k < st.serial_end; ++k) {
            add(run.chained[(size_t)k].node, run.chained[(size_t)k].fused);
        }
    } else {
        add(st.node, st.fused);
    }
    return w.admits(unit, n_unit, n_threads);
}

// The steps of the open group from `begin` on that the unit's nodes depend
// on, into *need: 1 when each of those may join a chain and their work with
// `work` fits one, 0 when the unit depends on none of them, else -1. The
// others stay beside the chain: a layer's q, k and gate each go through a
// few small steps, one chain a thread.
static int chain_needs(const ovra_walk_run& run, size_t begin, const ovra_tensor* const* unit, int n_unit,
                       int64_t work, int n_threads, std::vector<size_t>* need) {
    need->clear();
    for (size_t i = begin; i < run.steps.size(); ++i) {
        const ovra_walk_step& st = run.steps[i];
        if (step_admits(run, st, unit, n_unit, n_threads)) continue;
        const int64_t w = step_chain_work(run, st, n_threads);
        if (w < 0) return -1;
        work += w;
        need->push_back(i);
    }
    if (need->empty()) return 0;
    return work <= k_chain_work_max ? 1 : -1;
}

// Makes the steps `need` of the open group one chain step that runs their
// nodes in step order and then node, at the first one's place; the group's
// other steps stay as they are.
static void chain_steps_of(ovra_walk_run& run, const std::vector<size_t>& need, ovra_tensor* node,
                           ovra_tensor* fused) {
    ovra_walk_step chain = run.steps[need[0]];
    const size_t first = run.chained.size();
    for (size_t i : need) {
        const ovra_walk_step st = run.steps[i];
        for (int32_t k = st.serial_begin; k < st.serial_end; ++k) {
            const ovra_walk_chained c = run.chained[(size_t)k];
            run.chained.push_back(c);
        }
        if (st.serial_end == st.serial_begin) run.chained.push_back({st.node, st.fused});
    }
    run.chained.push_back({node, fused});
    chain.n_chunks = 1;
    chain.node = run.chained[first].node;
    chain.fused = run.chained[first].fused;
    chain.serial_begin = (int32_t)first;
    chain.serial_end = (int32_t)run.chained.size();
    size_t out = need[0], next_need = 1;
    run.steps[out++] = chain;
    for (size_t i = need[0] + 1; i < run.steps.size(); ++i) {
        if (next_need < need.size() && need[next_need] == i) {
            ++next_need;
            continue;
        }
        run.steps[out++] = run.steps[i];
    }
    run.steps.resize(out);
}

// Makes the run's steps from `begin` on (an open group: independent of each
// other) one chain step that runs their nodes in step order and then node,
// which reads some of them; the chain waits for what they waited for.
static void chain_steps(ovra_walk_run& run, size_t begin, ovra_tensor* node, ovra_tensor* fused) {
    std::vector<size_t> all;
    for (size_t i = begin; i < run.steps.size(); ++i) all.push_back(i);
    chain_steps_of(run, all, node, fused);
}

// Runs a chain step's nodes on this thread alone.
static void compute_chain(const ovra_compute_params* params, const ovra_walk_run& run, const ovra_walk_step& step) {
    ovra_compute_params whole = *params;
    whole.ith = 0;
    whole.nth = 1;
    for (int32_t k = step.serial_begin; k < step.serial_end; ++k) {
        const ovra_walk_chained& c = run.chained[(size_t)k];
        if (c.fused != nullptr) {
            compute_fused(&whole, c.node, c.fused);
        } else {
            ovra_compute_forward(&whole, c.node);
        }
    }
}

// Places ahead in the order from which an independent element-wise node may
// move up into an open group. A layer's side chains sit this close; the cost
// of looking grows with its square, and a graph whose steps are built anew
// each run (a drafter's rounds) pays it every time.
static const size_t k_group_reach = 8;

// The weight bytes a thread asks its caches for ahead of a product step it
// waits to start: its segment's first chunks, up to this much. A decode
// step's products read a megabyte or so of weights each, a few microseconds
// of the machine's memory bandwidth, and every wait before one (for the
// small steps and the ragged end of the product before) would otherwise
// leave that bandwidth idle; the weights depend on nothing the wait is for.
static const size_t k_share_prefetch_max = 64 * 1024;
// Lines asked for between looks at the wait's end: the thread starts its
// chunks as soon as the group is complete, and those read on from there.
static const size_t k_prefetch_lines_per_look = 16;

// Whether step is the product step of a split MUL_MAT over one plane of weights.
static bool product_weights_step(const ovra_walk_step& step) {
    if (step.kind != ovra_walk_step::split || step.node->op != OVRA_OP_MUL_MAT) return false;
    const ovra_tensor* w = step.node->src[0];
    if (w->data == nullptr || w->ne[2] != 1 || w->ne[3] != 1 || w->ne[1] <= 0) return false;
    if (step.traits != nullptr || step.split_step == 1) return true;
    return step.node->src[1]->type == ovra_get_type_traits_cpu(w->type)->vec_dot_type;
}

// Each thread's weights of each product step: the rows of its segment's first
// chunks while they follow one another, up to k_share_prefetch_max bytes.
// Rows take their share of the matrix's bytes, which holds for the repacked
// layouts too (whole groups of rows lie together).
static void plan_prefetch(ovra_walk_run& run) {
    run.prefetch.clear();
    const int nth = run.threads;
    for (size_t s = 0; s < run.steps.size(); ++s) {
        ovra_walk_step& step = run.steps[s];
        step.prefetch = -1;
        if (nth <= 1 || !product_weights_step(step)) continue;
        const ovra_tensor* w = step.node->src[0];
        const size_t row_bytes = ovra_nbytes(w) / (size_t)w->ne[1];
        const int32_t* bounds = segment_bounds(run, s);
        step.prefetch = (int32_t)run.prefetch.size();
        for (int t = 0; t < nth; ++t) {
            ovra_walk_prefetch f = {nullptr, 0};
            int64_t first = -1, last = -1;
            for (int32_t c = bounds[2 * t]; c < bounds[2 * t + 1]; ++c) {
                int64_t r0, r1, c0, c1;
                if (!product_chunk_range(step, nth, c, &r0, &r1, &c0, &c1) || r1 <= r0) break;
                if (first < 0) first = last = r0;
                if (r0 != last) break;
                last = r1;
                if ((size_t)(last - first) * row_bytes >= k_share_prefetch_max) break;
            }
            if (first >= 0 && last > first) {
                f.data = static_cast<const char*>(w->data) + (size_t)first * row_bytes;
                f.bytes = std::min(k_share_prefetch_max, (size_t)(last - first) * row_bytes);
            }
            run.prefetch.push_back(f);
        }
    }
}

// Steps go into groups of mutually independent steps (element-wise nodes
// without scratch and matrix products, under the rules of barrier_window); a
// group waits for the whole group before it. Products of one input share its
// preparation while nothing in between touches the scratch or that input, and
// the steps take the nodes in the order of ovra_cpu_walk_order, which brings
// such products together.
static void build_walk(ovra_walk_run& run, const ovra_cgraph* cgraph, const ovra_cplan* cplan, int n_threads) {
    run.steps.clear();
    run.chained.clear();
    run.n_groups = 0;
    run.wdata = cplan->work_data;
    run.wsize = cplan->work_size;

    barrier_window group;
    bool group_open = false;             // the current group takes further independent steps
    int32_t group_begin = 0, prev_begin = 0, prev_end = 0;
    const ovra_tensor* prepared = nullptr;  // src1 of the last preparation still in the scratch
    ovra::cpu::tensor_traits* prepared_by = nullptr;
    ovra_type prepared_as = OVRA_TYPE_COUNT;
    // The same for conversions each thread makes for itself.
    // The areas end the buffer, past the shared scratch; a buffer made smaller
    // than planned has none, and those products convert their input as before.
    run.private_bytes = private_prep_area(cgraph, n_threads);
    if (run.private_bytes > 0) {
        int max_tasks = 1;
        const size_t shared = shared_work(cgraph, n_threads, &max_tasks);
        if (run.wsize < shared || run.wsize - shared < run.private_bytes * (size_t)n_threads) run.private_bytes = 0;
    }
    const ovra_tensor* private_src = nullptr;
    ovra::cpu::tensor_traits* private_by = nullptr;
    ovra_type private_as = OVRA_TYPE_COUNT;
    int32_t private_key = -1;

    auto push = [&](ovra_walk_step step, bool joins) {
        const int32_t idx = (int32_t)run.steps.size();
        if (!joins) {
            ++run.n_groups;
            prev_begin = group_begin;
            prev_end = idx;
            group_begin = idx;
            group.clear();
        }
        step.wait_begin = prev_begin;
        step.wait_end = prev_end;
        run.steps.push_back(step);
    };

    std::vector<int32_t>& order = run.order;
    ovra_cpu_walk_order(cgraph, n_threads, order);
    std::vector<size_t> need;  // steps a chained node depends on

    // A fused run takes the nodes after it in the graph; products move only
    // out of places between other nodes, so they follow it in the order too
    // unless a node moved between. Whether the run at pos may take them.
    auto run_in_order = [&](size_t pos, int node_n, int skip) {
        for (int k = 1; k <= skip; ++k) {
            if (pos + (size_t)k >= order.size() || order[pos + (size_t)k] != node_n + k) return false;
        }
        return true;
    };

    // Fused runs by node, found once: finding one scans the graph for uses.
    struct fused_run {
        ovra_tensor* last = nullptr;
        int skip = 0;
        bool known = false;
    };
    std::vector<fused_run> runs((size_t)cgraph->n_nodes);
    auto fused_at = [&](int n, int* skip) {
        fused_run& r = runs[(size_t)n];
        if (!r.known) {
            r.last = fusable_with(cgraph, n, &r.skip);
            r.known = true;
        }
        *skip = r.skip;
        return r.last;
    };
    // The fused run starting with the node at pos, if its nodes follow there in the order; pos then moves
    // to its last node, *skip to the nodes it takes.
    auto take_run = [&](size_t& pos, int node_n, int* skip) -> ovra_tensor* {
        ovra_tensor* last = fused_at(node_n, skip);
        if (last == nullptr || !run_in_order(pos, node_n, *skip)) return nullptr;
        pos += (size_t)*skip;
        return last;
    };

    // Inputs folded into the products that read them take no step; each
    // thread of those products makes the rows itself.
    std::vector<uint8_t> folded((size_t)cgraph->n_nodes, 0);
    std::vector<folded_input>& folds = run.folds;
    folds.clear();
    if (run.private_bytes > 0) {
        for (int i = 0; i < cgraph->n_nodes; ++i) {
            folded_input f;
            if (folded[(size_t)i] || !input_folds_into_products(cgraph, i, n_threads, folded, &f)) continue;
            for (int k = 0; k < f.n_parts; ++k) {
                folded[(size_t)f.parts[k].index] = 1;
                if (f.parts[k].norm != nullptr) folded[(size_t)f.parts[k].index - 1] = 1;
            }
            folds.push_back(f);
        }
    }
    auto fold_of = [&](const ovra_tensor* product) -> int32_t {
        for (size_t i = 0; i < folds.size(); ++i) {
            const ovra_tensor* maker = folds[i].maker();
            if (maker == product->src[1] || maker == product->src[1]->view_src) return (int32_t)i;
        }
        return -1;
    };
    // Residual additions in the epilogue of the products right before them
    // in the order, products whose threads make their input for themselves.
    std::vector<ovra_tensor*> epilogue((size_t)cgraph->n_nodes, nullptr);
    if (run.private_bytes > 0) {
        for (size_t pos = 0; pos < order.size(); ++pos) {
            const int p_n = order[pos];
            ovra_tensor* p = cgraph->nodes[p_n];
            if (p->op != OVRA_OP_MUL_MAT || folded[(size_t)p_n] || node_skipped(p) || ovra_is_empty(p)) continue;
            ovra::cpu::tensor_traits* traits = ovra_cpu_extra_traits(p);
            int n_split = 0;
            int32_t split_chunks[2] = {0, 0};
            const bool split = traits != nullptr ? traits->split(n_threads, p, &n_split, split_chunks)
                                                 : generic_split(n_threads, p, &n_split, split_chunks);
            if (!split || (fold_of(p) < 0 && private_prep_bytes(p, n_threads) == 0)) continue;
            ovra_tensor* add = product_epilogue_add(cgraph, p_n, n_threads, traits);
            if (add == nullptr) continue;
            // The sum may take the memory of a tensor the product no longer needs in the graph's order,
            // but other threads may still read it while the first chunks store (a folded input's
            // products read what it is made from, not its memory).
            const int32_t fold = fold_of(p);
            const ovra_tensor* reads[k_max_fold_sources + 2] = {p->src[0], p->src[1]};
            int n_reads = fold >= 0 ? 1 : 2;
            if (fold >= 0) n_reads += folded_sources(folds[(size_t)fold], reads + n_reads);
            bool overlaps = false;
            for (int k = 0; k < n_reads && !overlaps; ++k) overlaps = spans_overlap(span_of(add), span_of(reads[k]));
            if (overlaps) continue;
            // The addition follows in the order, past nodes it may run before (products moved up over
            // it, other such additions): it then runs with the product.
            size_t next = pos + 1;
            size_t passed = 0;
            for (; next < order.size() && passed < k_group_reach; ++next) {
                const ovra_tensor* n = cgraph->nodes[order[next]];
                if (n == add || node_skipped(n)) {
                    if (n == add) break;
                    continue;
                }
                if (!moves_before(add, n)) break;
                ++passed;
            }
            if (next == order.size() || cgraph->nodes[order[next]] != add || folded[(size_t)order[next]]) continue;
            epilogue[(size_t)p_n] = add;
            folded[(size_t)order[next]] = 1;
        }
    }
    // Scratch users and writers of the prepared input end its sharing; writers
    // of the input of the threads' own conversions, theirs.
    auto unprepare = [&](const ovra_tensor* const* unit, int n_unit) {
        for (int u = 0; u < n_unit; ++u) {
            if (prepared != nullptr &&
                (!node_shares_nothing(unit[u], n_threads) || spans_overlap(span_of(unit[u]), span_of(prepared)))) {
                prepared = nullptr;
            }
            if (private_src != nullptr &&
                (!node_shares_nothing(unit[u], n_threads) || spans_overlap(span_of(unit[u]), span_of(private_src)))) {
                private_src = nullptr;
            }
        }
    };
    // Before the node at pos opens a new group, element-wise nodes a little
    // further on that the open group admits, that take part in no fused run
    // and that may run before every node they pass move up into that group:
    // chains of small nodes side by side (a layer's q and k normalisations,
    // its gate's steps) then share their waits. A node's results do not
    // change with its place. Returns how many moved; the node moves down as many.
    auto fill_group = [&](size_t pos) -> size_t {
        if (!group_open || n_threads == 1) return 0;
        size_t cur = pos;
        const size_t limit = std::min(order.size(), pos + 1 + k_group_reach);
        for (size_t j = pos + 1; j < limit && group.n_nodes < barrier_window::k_max_nodes; ++j) {
            const int m_n = order[j];
            ovra_tensor* m = cgraph->nodes[m_n];
            if (node_skipped(m) || ovra_is_empty(m) || folded[(size_t)m_n]) continue;
            if (!op_needs_nothing_shared(m->op)) continue;
            // The common refusal first, cheaply: a node reading one it would pass stays.
            bool reads_passed = false;
            for (int k = 0; k < OVRA_MAX_SRC && !reads_passed; ++k) {
                const ovra_tensor* src = m->src[k];
                if (src == nullptr) continue;
                const ovra_tensor* base = src->view_src != nullptr ? src->view_src : src;
                for (size_t i = cur; i < j && !reads_passed; ++i) {
                    const ovra_tensor* n = cgraph->nodes[order[i]];
                    if (node_skipped(n)) continue;
                    reads_passed = n == src || n == base || (n->view_src != nullptr && n->view_src == base);
                }
            }
            if (reads_passed) continue;
            int n_split = 0, skip = 0;
            int32_t split_chunks[2] = {0, 0};
            const ovra_tensor* unit[1] = {m};
            if (!op_claimable(m) || !group.admits(unit, 1, n_threads) || ovra_cpu_extra_traits(m) != nullptr ||
                generic_split(n_threads, m, &n_split, split_chunks) || fused_at(m_n, &skip) != nullptr) {
                continue;
            }
            bool passes = true;
            for (size_t i = cur; i < j && passes; ++i) {
                const int n_n = order[i];
                const ovra_tensor* n = cgraph->nodes[n_n];
                int n_skip = 0;
                // A fused run keeps its nodes together.
                if (m_n > n_n && fused_at(n_n, &n_skip) != nullptr && m_n <= n_n + n_skip) passes = false;
                if (passes) passes = moves_before(m, n);
                if (passes && epilogue[(size_t)n_n] != nullptr) passes = moves_before(m, epilogue[(size_t)n_n]);
                const int32_t fold = n->op == OVRA_OP_MUL_MAT ? fold_of(n) : -1;
                if (passes && fold >= 0) {
                    const ovra_tensor* sources[k_max_fold_sources];
                    const int n_sources = folded_sources(folds[(size_t)fold], sources);
                    for (int k = 0; k < n_sources && passes; ++k) {
                        passes = !spans_overlap(span_of(m), span_of(sources[k]));
                    }
                }
            }
            if (!passes) continue;
            order.erase(order.begin() + (ptrdiff_t)j);
            order.insert(order.begin() + (ptrdiff_t)cur, m_n);
            ++cur;
            ovra_walk_step step = {ovra_walk_step::chunks, ovra_cpu_claim_chunks(m, n_threads), 0, m, nullptr, nullptr,
                                   0, 0};
            push(step, true);
            group.add(unit, 1);
            unprepare(unit, 1);
        }
        return cur - pos;
    };

    for (size_t pos = 0; pos < order.size(); pos++) {
        int node_n = order[pos];
        ovra_tensor* node = cgraph->nodes[node_n];
        if (node_skipped(node) || ovra_is_empty(node) || folded[(size_t)node_n]) continue;
        ovra_walk_step step = {ovra_walk_step::collective, n_threads, 0, node, nullptr, nullptr, 0, 0};
        int n_split = 0;
        int32_t split_chunks[2] = {0, 0};
        ovra::cpu::tensor_traits* traits = ovra_cpu_extra_traits(node);
        const bool split = traits != nullptr ? traits->split(n_threads, node, &n_split, split_chunks)
                                             : generic_split(n_threads, node, &n_split, split_chunks);
        const int32_t fold = split && node->op == OVRA_OP_MUL_MAT ? fold_of(node) : -1;
        const ovra_tensor* made_from[k_max_fold_sources + 1];
        int n_made_from = fold >= 0 ? folded_sources(folds[(size_t)fold], made_from) : 0;
        ovra_tensor* sum = epilogue[(size_t)node_n];
        if (sum != nullptr) made_from[n_made_from++] = sum->src[0] == node ? sum->src[1] : sum->src[0];
        if (fold >= 0 || (split && node->op == OVRA_OP_MUL_MAT && run.private_bytes > 0 &&
                          private_prep_bytes(node, n_threads) > 0)) {
            const ovra_type as = ovra_get_type_traits_cpu(node->src[0]->type)->vec_dot_type;
            if (!group_open || !group.admits_product(node, made_from, n_made_from, sum)) pos += fill_group(pos);
            if (private_src != node->src[1] || private_by != traits || private_as != as) {
                private_src = node->src[1];
                private_by = traits;
                private_as = as;
                ++private_key;
            }
            const bool joins = group_open && group.admits_product(node, made_from, n_made_from, sum);
            const int prod_step = n_split == 2 ? 1 : 0;  // a folded norm's product may convert nothing
            ovra_walk_step prod = {ovra_walk_step::split, split_chunks[prod_step], prod_step, node, nullptr, traits,
                                   0, 0};
            prod.private_prep = private_key;
            prod.fold = fold;
            prod.epilogue = sum;
            push(prod, joins);
            group.add_product(node, made_from, n_made_from, sum);
            group_open = true;
            if (spans_overlap(span_of(node), span_of(node->src[1])) ||
                (sum != nullptr && spans_overlap(span_of(sum), span_of(node->src[1])))) {
                private_src = nullptr;
            }
            if (prepared != nullptr && sum != nullptr && spans_overlap(span_of(sum), span_of(prepared))) prepared = nullptr;
            if (prepared != nullptr && spans_overlap(span_of(node), span_of(prepared))) prepared = nullptr;
            continue;
        }
        if (split && node->op == OVRA_OP_MUL_MAT) {
            const bool prepares = n_split == 2;
            const ovra_type as = ovra_get_type_traits_cpu(node->src[0]->type)->vec_dot_type;
            auto shares_preparation = [&]() {
                return prepares && prepared == node->src[1] && prepared_by == traits && prepared_as == as;
            };
            if ((prepares && !shares_preparation()) || !group_open || !group.admits_product(node)) {
                pos += fill_group(pos);
            }
            // A moved node may have ended the sharing.
            const bool shared = shares_preparation();
            if (prepares && !shared) {
                push({ovra_walk_step::split, split_chunks[0], 0, node, nullptr, traits, 0, 0}, false);
                group_open = false;
                prepared = node->src[1];
                prepared_by = traits;
                prepared_as = as;
            }
            const bool joins = group_open && group.admits_product(node);
            push({ovra_walk_step::split, split_chunks[prepares ? 1 : 0], prepares ? 1 : 0, node, nullptr, traits, 0,
                  0},
                 joins);
            group.add_product(node);
            group_open = true;
            if (prepared != nullptr && spans_overlap(span_of(node), span_of(prepared))) prepared = nullptr;
            if (private_src != nullptr && spans_overlap(span_of(node), span_of(private_src))) private_src = nullptr;
            continue;
        }
        if (split) {
            pos += fill_group(pos);
            // A convolution that stores into the copy after it takes that copy's nodes.
            int skip = 0;
            ovra_tensor* fused =
                traits == nullptr && node->op == OVRA_OP_CONV_2D ? take_run(pos, node_n, &skip) : nullptr;
            for (int k = 0; k < n_split; ++k) {
                push({ovra_walk_step::split, split_chunks[k], k, node, fused, traits, 0, 0}, false);
            }
            group_open = false;
            prepared = nullptr;
            private_src = nullptr;
            continue;
        }
        if (traits == nullptr && op_claimable(node)) {
            step.kind = ovra_walk_step::chunks;
            step.n_chunks = ovra_cpu_claim_chunks(node, n_threads);
            int skip = 0;
            step.fused = take_run(pos, node_n, &skip);
            const ovra_tensor* unit[k_max_unit];
            const int n_unit = fused_unit(node, step.fused, unit);
            const bool independent = group.admits(unit, n_unit, n_threads);
            // A small node reading the open group's small steps runs after them on one thread, all in one
            // step of that group, while their work fits a chain: a wait less.
            if (group_open && !independent && n_threads > 1) {
                const int64_t work = chain_work(node, step.fused, n_threads);
                const int64_t open = work >= 0 ? chain_work_from(run, (size_t)group_begin, n_threads) : -1;
                const int needs =
                    open >= 0 ? chain_needs(run, (size_t)group_begin, unit, n_unit, work, n_threads, &need) : -1;
                if (needs == 1) {
                    chain_steps_of(run, need, node, step.fused);
                    if (group.n_nodes < barrier_window::k_max_nodes) group.add(unit, n_unit);
                    unprepare(unit, n_unit);
                    continue;
                }
                if (needs == 0 && work >= 0) {
                    // Independent of every step, the window being full: it runs beside them. A full window
                    // admits nothing more, so later nodes are checked against the steps as here.
                    push(step, true);
                    unprepare(unit, n_unit);
                    continue;
                }
                if (open >= 0 && open + work <= k_chain_work_max) {
                    chain_steps(run, (size_t)group_begin, node, step.fused);
                    // A full window admits nothing more, so the chain's later nodes need no room there.
                    if (group.n_nodes < barrier_window::k_max_nodes) group.add(unit, n_unit);
                    unprepare(unit, n_unit);
                    continue;
                }
            }
            // Moved nodes go before a fused run's first node.
            if (!(group_open && independent)) pos += fill_group(step.fused != nullptr ? pos - (size_t)skip : pos);
            push(step, group_open && independent);
            if (!group_open || !independent) group_open = group.admits(unit, n_unit, n_threads);
            if (group_open) group.add(unit, n_unit);
            unprepare(unit, n_unit);
            continue;
        }
        pos += fill_group(pos);
        // A product that stores into the padded tensor after it takes the PAD; one that stores its
        // epilogue, the nodes of the epilogue.
        if (node->op == OVRA_OP_MUL_MAT) {
            int skip = 0;
            step.fused = take_run(pos, node_n, &skip);
        }
        push(step, false);
        group_open = false;
        prepared = nullptr;
        private_src = nullptr;
    }
    run.last_begin = (size_t)group_begin;
    run.threads = n_threads;
    run.thread_lines = (run.steps.size() + 15) / 16;
    const size_t lines = 2 * run.steps.size() + (size_t)n_threads * run.thread_lines;
    if (run.n_counters < lines) {
        run.counters.reset(new ovra_walk_line[lines]);
        run.n_counters = lines;
    }
    if (run.n_absent < n_threads) {
        run.absent_in.reset(new std::atomic<int>[(size_t)n_threads]);
        run.n_absent = n_threads;
        for (int t = 0; t < n_threads; ++t) run.absent_in[t].store(-1, std::memory_order_relaxed);
    }
    plan_segments(run);
    plan_prefetch(run);
    reset_counters(run);
}

// A kernel that runs out of memory fails the run, on whichever thread it
// runs: no exception leaves a pool thread, and the thread goes on with the
// walk so that no other waits for it.
template <typename F>
static inline void run_guarded(ovra_threadpool* tp, F&& f) noexcept {
    try {
        f();
    } catch (const std::bad_alloc&) {
        tp->status.store(OVRA_STATUS_ALLOC_FAILED);
    } catch (const std::length_error&) {
        tp->status.store(OVRA_STATUS_ALLOC_FAILED);
    } catch (...) {
        tp->status.store(-1);  // failed
    }
}

// A record that fits no graph and walks nothing: what a build that ran out
// of memory leaves, so that the run's threads pass through it and the next
// run builds it again.
static void invalidate_walk(ovra_walk_run& run, int n_threads) {
    run.key.clear();
    run.steps.clear();
    run.chained.clear();
    run.order.clear();
    run.folds.clear();
    run.prefetch.clear();
    run.segment_bounds.clear();
    run.n_groups = 0;
    run.last_begin = 0;
    run.private_bytes = 0;
    run.prep_chunks = 0;
    run.threads = n_threads;
}

// build_walk, or false with an empty record when memory runs short.
static bool try_build_walk(ovra_walk_run& run, const ovra_cgraph* cgraph, const ovra_cplan* cplan,
                           int n_threads) {
    try {
        build_walk(run, cgraph, cplan, n_threads);
        return true;
    } catch (const std::bad_alloc&) {
        OVRA_LOG_ERROR("%s: failed to allocate the steps of a graph of %d nodes\n", "ovra_graph_compute",
                       cgraph->n_nodes);
        invalidate_walk(run, n_threads);
        return false;
    }
}

void ovra_cpu_walk_steps(const ovra_cgraph* cgraph, int n_threads,
                         std::vector<std::vector<std::vector<const ovra_tensor*>>>& groups) {
    ovra_cplan plan = ovra_graph_plan(cgraph, n_threads, nullptr);
    ovra_walk_run run;
    build_walk(run, cgraph, &plan, n_threads);
    groups.clear();
    for (size_t i = 0; i < run.steps.size(); ++i) {
        const ovra_walk_step& st = run.steps[i];
        const bool joins = i > 0 && st.wait_begin == run.steps[i - 1].wait_begin &&
                           st.wait_end == run.steps[i - 1].wait_end;
        if (!joins) groups.emplace_back();
        // a node's later steps (a product's after its conversion) add nothing
        if (st.serial_end == st.serial_begin && i > 0 && run.steps[i - 1].node == st.node &&
            run.steps[i - 1].serial_end == run.steps[i - 1].serial_begin && !groups.back().empty()) {
            continue;
        }
        groups.back().emplace_back();
        for (int32_t k = st.serial_begin; k < st.serial_end; ++k) groups.back().back().push_back(run.chained[(size_t)k].node);
        if (st.serial_end == st.serial_begin) groups.back().back().push_back(st.node);
    }
}

void ovra_cpu_walk_groups(const ovra_cgraph* cgraph, int n_threads, std::vector<std::vector<const ovra_tensor*>>& groups) {
    std::vector<std::vector<std::vector<const ovra_tensor*>>> steps;
    ovra_cpu_walk_steps(cgraph, n_threads, steps);
    groups.clear();
    for (const auto& group : steps) {
        groups.emplace_back();
        for (const auto& step : group) {
            for (const ovra_tensor* n : step) {
                if (groups.back().empty() || groups.back().back() != n) groups.back().push_back(n);
            }
        }
    }
}

static void wait_step(ovra_threadpool* tp, ovra_walk_run& run, size_t s, ovra_spin* spin) {
    ovra_threadpool_wait_word(tp, &step_complete(run, s), 1, spin);
}

static void wait_steps(ovra_threadpool* tp, ovra_walk_run& run, size_t begin, size_t end, ovra_spin* spin) {
    for (size_t s = begin; s < end; ++s) wait_step(tp, run, s, spin);
}

static void finish_chunks(ovra_threadpool* tp, ovra_walk_run& run, size_t s, int count) {
    // A thread that computed every chunk (a step of one, as a rule) need not count them.
    if (count == run.steps[s].n_chunks || step_done(run, s).fetch_add(count) + count == run.steps[s].n_chunks) {
        step_complete(run, s).store(1);
        ovra_threadpool_wake_word(tp, &step_complete(run, s));
    }
}

// A graph run again on the same threads and buffer is checked against its
// steps' key, and their counters are reset, by the run's threads in chunks
// they claim: a decode step's graph has more than a thousand nodes and
// hundreds of steps, which on the calling thread alone took longer than the
// run's smaller nodes. The counters are reset whatever the check finds: a
// graph that changed gets new steps, which are reset as they are built.
static const int k_prep_nodes_min = 32;  // nodes a chunk checks at least

static void begin_preparation(ovra_walk_run& run, const ovra_cgraph* cgraph, const ovra_cplan* cplan) {
    const int by_nodes = (cgraph->n_nodes + k_prep_nodes_min - 1) / k_prep_nodes_min;
    run.prep_chunks = std::max(1, std::min(2 * run.threads, by_nodes));
    run.prep_graph = cgraph;
    run.prep_plan = cplan;
    run.prep_next.store(0, std::memory_order_relaxed);
    run.prep_done.store(0, std::memory_order_relaxed);
    run.prep_changed.store(0, std::memory_order_relaxed);
    run.walk_ready.store(0, std::memory_order_relaxed);
}

static void prepare_chunk(ovra_walk_run& run, int c) {
    const int n = run.prep_graph->n_nodes, n_chunks = run.prep_chunks;
    const int i0 = (int)((int64_t)n * c / n_chunks), i1 = (int)((int64_t)n * (c + 1) / n_chunks);
    if (!walk_nodes_fit(run, run.prep_graph, i0, i1)) run.prep_changed.store(1, std::memory_order_relaxed);
    // Whole lines of the threads' segment counters, sixteen steps each.
    const size_t steps = run.steps.size(), groups = (steps + 15) / 16;
    const size_t g0 = groups * (size_t)c / (size_t)n_chunks, g1 = groups * (size_t)(c + 1) / (size_t)n_chunks;
    reset_counters(run, std::min(steps, 16 * g0), std::min(steps, 16 * g1));
}

// The run's preparation, from any thread; returns when the steps may be walked.
static void prepare_walk(ovra_threadpool* tp, ovra_walk_run& run, int ith, ovra_spin* spin) {
    for (int c = run.prep_next.fetch_add(1); c < run.prep_chunks; c = run.prep_next.fetch_add(1)) {
        prepare_chunk(run, c);
        if (run.prep_done.fetch_add(1) + 1 == run.prep_chunks) {
            if (run.prep_changed.load(std::memory_order_relaxed) == 0) {
                run.walk_ready.store(1);
                ovra_threadpool_wake_word(tp, &run.walk_ready);
            }
            ovra_threadpool_wake_word(tp, &run.prep_done);
        }
    }
    if (ith == 0) {
        // A graph that changed gets new steps from the calling thread, the one that holds its plan.
        // It decides on what the chunks found, as the last of them did: the last one may not have
        // marked the steps ready yet.
        ovra_threadpool_wait_word(tp, &run.prep_done, run.prep_chunks, spin);
        if (run.prep_changed.load(std::memory_order_relaxed) != 0) {
            // The others wait for the steps: short of memory they get none, and the run fails.
            if (!try_build_walk(run, run.prep_graph, run.prep_plan, run.threads)) {
                tp->status.store(OVRA_STATUS_ALLOC_FAILED);
            }
            if (tp->profile != nullptr) tp->profile->n_walk_builds++;
            run.walk_ready.store(1);
            ovra_threadpool_wake_word(tp, &run.walk_ready);
        }
    } else {
        ovra_threadpool_wait_word(tp, &run.walk_ready, 1, spin);
    }
}

// Makes the nodes of fold f for this thread alone, at the end of its area
// (own): made[i] stands for node i, its sources the made nodes where they are
// the fold's, by the node's own kernel.
static void make_fold(const ovra_compute_params* own, const folded_input& f, ovra_tensor* made, ovra_tensor* norms) {
    ovra_compute_params whole = *own;
    whole.ith = 0;
    whole.nth = 1;
    char* end = static_cast<char*>(own->wdata) + own->wsize;
    for (int i = 0; i < f.n_parts; ++i) {
        const folded_input::part& p = f.parts[i];
        auto redirect = [&](ovra_tensor* t) {
            for (int k = 0; k < OVRA_MAX_SRC; ++k) {
                const int j = t->src[k] != nullptr ? f.part_of(t->src[k]) : -1;
                if (j >= 0 && j < i) t->src[k] = &made[j];
            }
        };
        made[i] = *p.node;
        end -= round_line(ovra_nbytes(p.node));
        made[i].data = end;
        redirect(&made[i]);
        if (p.norm != nullptr) {
            norms[i] = *p.norm;
            redirect(&norms[i]);
            for (int k = 0; k < OVRA_MAX_SRC; ++k) {
                if (made[i].src[k] == p.norm) made[i].src[k] = &norms[i];
            }
            ovra_compute_forward_rms_norm_mul_fused(&whole, &norms[i], &made[i]);
        } else {
            ovra_compute_forward(&whole, &made[i]);
        }
    }
}

static bool group_complete(ovra_walk_run& run, const ovra_walk_step& step) {
    for (int32_t g = step.wait_begin; g < step.wait_end; ++g) {
        if (step_complete(run, (size_t)g).load(std::memory_order_relaxed) == 0) return false;
    }
    return true;
}

// Asks the caches for thread ith's weights of product step s, as planned
// (plan_prefetch), while the group before it is not complete: the thread
// would only wait. It reads the run's record alone, never the graph, which
// a thread passing through a finished run may no longer touch.
static void prefetch_product_share(ovra_walk_run& run, size_t s, int ith) {
    const ovra_walk_step& step = run.steps[s];
    if (step.prefetch < 0) return;
    const ovra_walk_prefetch& f = run.prefetch[(size_t)step.prefetch + (size_t)ith];
    for (size_t off = 0; off < f.bytes;) {
        if (group_complete(run, step)) return;
        const size_t end = std::min(f.bytes, off + 64 * k_prefetch_lines_per_look);
        for (; off < end; off += 64) __builtin_prefetch(f.data + off, 0, 2);
    }
}

// How long a thread that passed steps over waits for them before it walks
// back to take part in them, in spin rounds (a pause each, some 40 ns on
// current x86 cores): a base and a share for each step passed over, well
// above what a decode step's run of small steps takes on its own threads.
static const uint32_t k_pass_rounds = 512;
static const uint32_t k_pass_rounds_step = 128;

// One thread's walk of a claimed run: it takes chunks of each step from the
// step's counter, so a thread that comes late or loses its CPU holds up only
// the chunks it has taken, and a step waits only for the one before it.
static void walk_claimed(ovra_threadpool* tp, ovra_walk_run& run, ovra_compute_state* state, int nth,
                         ovra_threadpool_profile* profile) {
    const int ith = state->ith;
    const int graph = state->last_graph;
    ovra_spin* spin = &state->spin;
    // Nothing of the steps (nor the buffer's split, which new steps may change) is read before:
    // the calling thread may be rebuilding them, their thread count included.
    if (run.walk_ready.load(std::memory_order_acquire) == 0) prepare_walk(tp, run, ith, spin);
    OVRA_ASSERT(nth == run.threads);
    ovra_compute_params params;
    params.ith = ith;
    params.nth = nth;
    params.wsize = run.wsize;
    params.wdata = run.wdata;
    params.threadpool = tp;
    params.use_ref = false;

    using profile_clock = std::chrono::steady_clock;
    profile_clock::time_point t_last;
    if (profile != nullptr) t_last = profile_clock::now();
    // The time since the last mark goes to the operator of step s; a chain's to its nodes' operators
    // by their shares of its work, each node counting k_chain_node_work more (a small node's cost
    // is mostly its own start).
    auto charge = [&](size_t s) {
        const profile_clock::time_point t = profile_clock::now();
        const double seconds = std::chrono::duration<double>(t - t_last).count();
        t_last = t;
        const ovra_walk_step& step = run.steps[s];
        if (step.serial_end == step.serial_begin) {
            profile->op_seconds[step.node->op] += seconds;
            if (profile->on_node != nullptr) profile->on_node(profile->on_node_user, step.node, seconds);
            return;
        }
        int64_t total = 0;
        for (int32_t k = step.serial_begin; k < step.serial_end; ++k) {
            total += k_chain_node_work + claim_work(run.chained[(size_t)k].node);
        }
        for (int32_t k = step.serial_begin; k < step.serial_end; ++k) {
            const ovra_tensor* n = run.chained[(size_t)k].node;
            const double share = seconds * (double)(k_chain_node_work + claim_work(n)) / (double)total;
            profile->op_seconds[n->op] += share;
            if (profile->on_node != nullptr) profile->on_node(profile->on_node_user, n, share);
        }
    };
    // Waiting for a group counts with its heaviest step as a rule (a product,
    // else the step of most chunks), not with the step that waits.
    auto wait_group = [&](const ovra_walk_step& step) {
        if (profile == nullptr || step.wait_end <= step.wait_begin) {
            wait_steps(tp, run, step.wait_begin, step.wait_end, spin);
            return;
        }
        size_t heavy = (size_t)step.wait_begin;
        for (size_t g = heavy + 1; g < (size_t)step.wait_end; ++g) {
            const bool g_split = run.steps[g].kind == ovra_walk_step::split;
            const bool h_split = run.steps[heavy].kind == ovra_walk_step::split;
            if (g_split != h_split ? g_split : run.steps[g].n_chunks > run.steps[heavy].n_chunks) heavy = g;
        }
        charge(heavy);
        wait_steps(tp, run, step.wait_begin, step.wait_end, spin);
        charge(heavy);
    };

    // This thread's own conversions: its area and the key of what it holds.
    ovra_compute_params own = params;
    if (run.private_bytes > 0) {
        own.wdata = static_cast<char*>(run.wdata) + run.wsize - (size_t)(ith + 1) * run.private_bytes;
        own.wsize = run.private_bytes;
    }
    int32_t own_key = -1;
    // A folded input's nodes as this thread made them, at the end of its area,
    // and the product of the current step reading the last of them.
    ovra_tensor made[folded_input::k_max_parts], made_norms[folded_input::k_max_parts];
    ovra_tensor made_as_read;
    ovra_tensor folded_product;
    size_t folded_step = SIZE_MAX;

    // Steps with no chunk of this thread's own (most of a decode step's small
    // nodes) are passed over: the thread next waits for the group before a
    // step it has chunks of, which implies every earlier one. Waiting on each
    // small step's lines as well would share them with every thread, and the
    // thread computing them would wait for each of its writes to reach them
    // all. Should that wait outlast what the passed steps may take (their
    // thread lost its CPU, say), the thread goes back to the first of them
    // and walks them as any other, taking what is left; chunks it takes mark
    // their thread absent for the rest of the run, and no thread passes over
    // that thread's steps any more: a thread that lost its CPU to another
    // program stays off it for longer than a run as a rule. The profiling thread
    // waits at each such step instead, to time it, but takes none of its
    // chunks: the steps run where they would without the profile.
    const size_t n_steps = run.steps.size();
    const size_t k_none = SIZE_MAX;
    size_t passed_from = k_none;  // first step passed over since the thread last waited
    size_t walk_all_until = 0;
    // The step to go on with when the thread, having passed steps over, comes
    // to step s (n_steps: the end of the run): s once the group before it is
    // complete, or the first step passed over when the wait runs out.
    auto go_on_with = [&](size_t s) -> size_t {
        const size_t from = passed_from;
        passed_from = k_none;
        const size_t begin = s < n_steps ? (size_t)run.steps[s].wait_begin : run.last_begin;
        const size_t end = s < n_steps ? (size_t)run.steps[s].wait_end : n_steps;
        const uint32_t rounds = k_pass_rounds + k_pass_rounds_step * (uint32_t)std::min<size_t>(s - from, 1024);
        if (s < n_steps) prefetch_product_share(run, s, ith);
        for (size_t g = begin; g < end; ++g) {
            if (!ovra_threadpool_spin_word(tp, &step_complete(run, g), 1, rounds, spin)) {
                walk_all_until = s;
                return from;
            }
        }
        return s;
    };
    for (size_t s = 0;; ++s) {
        if (s == n_steps) {
            if (ith == 0 && passed_from != k_none) {
                const size_t r = go_on_with(s);
                if (r != s) {
                    s = r - 1;
                    continue;
                }
            }
            break;
        }
        const ovra_walk_step& step = run.steps[s];
        if (profile == nullptr && s >= walk_all_until && step.kind != ovra_walk_step::collective) {
            const int32_t* bounds = segment_bounds(run, s);
            bool pass = !has_segment(bounds, ith);
            for (int t = 0; t < nth && pass; ++t) {
                pass = !has_segment(bounds, t) || run.absent_in[t].load(std::memory_order_relaxed) != graph;
            }
            if (pass) {
                if (passed_from == k_none) passed_from = s;
                continue;
            }
        }
        if (passed_from != k_none) {
            const size_t r = go_on_with(s);
            if (r != s) {
                s = r - 1;  // unsigned: the loop's increment brings it back
                continue;
            }
        }
        if (step.kind == ovra_walk_step::collective) {
            wait_group(step);
            run_guarded(tp, [&] {
                if (step.fused != nullptr) {
                    compute_fused(&params, step.node, step.fused);
                } else {
                    ovra_compute_forward(&params, step.node);
                }
            });
            finish_chunks(tp, run, s, 1);
        } else {
            // Each thread takes the chunks of its own segment of the step
            // first, in order, then what is left of the others' from their
            // fronts. Chunk k of one step and of the next cover the same rows
            // as a rule, so the rows a thread writes are mostly the ones it
            // reads next, where chunks taken from one counter in turn send
            // them from core to core; a thread that comes late or loses its
            // CPU still holds up only the chunks it has taken. The previous
            // step is awaited before claiming: a thread that sleeps through
            // the wait and wakes late holds no chunk.
            const int32_t* bounds = segment_bounds(run, s);
            const bool watch_only = profile != nullptr && !has_segment(bounds, ith);
            bool left = false;
            // Empty segments (a step of fewer chunks than threads) are known without reading their lines.
            for (int t = 0; t < nth && !left && !watch_only; ++t) {
                left = has_segment(bounds, t) &&
                       segment_next(run, s, t).load(std::memory_order_relaxed) < bounds[2 * t + 1];
            }
            if (left && !watch_only) {
                prefetch_product_share(run, s, ith);
                if (profile != nullptr) charge(s);  // the product's own cost, not the wait's
            }
            if (left || watch_only) wait_group(step);
            // The chunks this thread computed, counted as finished together
            // once it has none left to take: every finish is a write to the
            // line the step's waiting threads read.
            int finished = 0;
            for (int v = 0, t = ith; v < nth && left; ++v, t = t + 1 == nth ? 0 : t + 1) {
                if (!has_segment(bounds, t)) continue;
                std::atomic<int>& next = segment_next(run, s, t);
                const int end = bounds[2 * t + 1];
                while (next.load(std::memory_order_relaxed) < end) {
                    const int c = next.fetch_add(1);
                    if (c >= end) break;
                    if (t != ith && s < walk_all_until && run.absent_in[t].load(std::memory_order_relaxed) != graph) {
                        run.absent_in[t].store(graph, std::memory_order_relaxed);
                    }
                    run_guarded(tp, [&] {
                        if (step.kind == ovra_walk_step::split) {
                            ovra_compute_params* p = &params;
                            ovra_tensor* node = step.node;
                            if (step.private_prep >= 0) {
                                // A product that converts nothing (it reads a folded input's rows as
                                // they are) keeps the shared scratch for its own use.
                                if (step.split_step == 1) p = &own;
                                if (step.fold >= 0 && own_key != step.private_prep) {
                                    make_fold(&own, run.folds[(size_t)step.fold], made, made_norms);
                                }
                                if (step.fold >= 0 || step.epilogue != nullptr) {
                                    if (folded_step != s) {
                                        folded_product = *node;
                                        if (step.fold >= 0) {
                                            // the product may read the rows reshaped
                                            made_as_read = *node->src[1];
                                            made_as_read.data = made[run.folds[(size_t)step.fold].n_parts - 1].data;
                                            folded_product.src[1] = &made_as_read;
                                        }
                                        if (step.epilogue != nullptr) folded_product.data = step.epilogue->data;
                                        folded_step = s;
                                    }
                                    node = &folded_product;
                                }
                                if (own_key != step.private_prep) {
                                    if (step.split_step == 1) {
                                        if (step.traits != nullptr) {
                                            step.traits->split_chunk(p, node, 0, 0, 1);
                                        } else {
                                            generic_split_chunk(p, node, 0, 0, 1, step.fused);
                                        }
                                    }
                                    own_key = step.private_prep;
                                }
                            }
                            if (step.traits != nullptr) {
                                step.traits->split_chunk(p, node, step.split_step, c, step.n_chunks);
                            } else {
                                generic_split_chunk(p, node, step.split_step, c, step.n_chunks, step.fused);
                            }
                            if (step.epilogue != nullptr) add_epilogue(step, nth, c);
                        } else if (step.serial_end > step.serial_begin) {
                            compute_chain(&params, run, step);
                        } else {
                            ovra_compute_params part = params;
                            part.ith = c;
                            part.nth = step.n_chunks;
                            if (step.fused != nullptr) {
                                compute_fused(&part, step.node, step.fused);
                            } else {
                                ovra_compute_forward(&part, step.node);
                            }
                        }
                    });
                    ++finished;
                }
            }
            if (finished > 0) finish_chunks(tp, run, s, finished);
        }
        if (profile != nullptr) {
            if (s + 1 == n_steps) wait_steps(tp, run, run.last_begin, n_steps, spin);
            for (int32_t k = step.serial_begin; k < step.serial_end; ++k) {
                profile->op_nodes[run.chained[(size_t)k].node->op]++;
            }
            if (step.serial_end == step.serial_begin && (s == 0 || run.steps[s - 1].node != step.node)) {
                profile->op_nodes[step.node->op]++;
            }
            charge(s);
        }
    }
    if (ith == 0) wait_steps(tp, run, run.last_begin, n_steps, spin);
}

void ovra_graph_compute_thread(ovra_compute_state* state) {
    ovra_threadpool* tp = state->threadpool;
    const int graph = state->last_graph;
    ovra_walk_run& run = walk_record(tp, graph);
    if (state->ith == 0) {
        if (run.claimed_run.load() == graph) {
            walk_claimed(tp, run, state, OVRA_GRAPH_THREADS(graph), tp->profile);
            return;
        }
    } else {
        // A worker that finds neither mark came after a claimed run ended
        // (no run walked node by node can end without it) and leaves without
        // reading the graph.
        run.entered.fetch_add(1);
        const bool claimed = run.claimed_run.load() == graph;
        if (claimed) walk_claimed(tp, run, state, OVRA_GRAPH_THREADS(graph), nullptr);
        const bool plain = !claimed && run.plain_run.load() == graph;
        run.entered.fetch_sub(1);
        if (!plain) return;
    }

    const ovra_cgraph* cgraph = tp->cgraph;
    const ovra_cplan* cplan = tp->cplan;

    ovra_compute_params params;
    params.ith = state->ith;
    params.nth = OVRA_GRAPH_THREADS(graph);
    params.wsize = cplan->work_size;
    params.wdata = cplan->work_data;
    params.threadpool = tp;
    params.use_ref = cplan->use_ref;

    const bool may_fuse = !ovra_cpu_fusion_disabled && !cplan->use_ref;
    const bool abortable = cplan->abort_callback != nullptr;
    // An abort stops every thread at one node index, which needs them all to
    // have met at the barrier before it.
    const bool may_skip_barriers = may_fuse && cplan->abort_callback == nullptr && params.nth > 1;
    barrier_window window;
    ovra_threadpool_profile* profile = state->ith == 0 ? tp->profile : nullptr;
    using profile_clock = std::chrono::steady_clock;
    profile_clock::time_point t_last;
    if (profile != nullptr) t_last = profile_clock::now();
    // Charges the time since the last mark to the node's operator.
    auto charge = [&](const ovra_tensor* node) {
        const profile_clock::time_point t = profile_clock::now();
        const double seconds = std::chrono::duration<double>(t - t_last).count();
        profile->op_seconds[node->op] += seconds;
        profile->op_nodes[node->op]++;
        if (profile->on_node != nullptr) profile->on_node(profile->on_node_user, node, seconds);
        t_last = t;
    };

    for (int node_n = 0; node_n < cgraph->n_nodes && node_n != tp->abort_at.load(); node_n++) {
        ovra_tensor* node = cgraph->nodes[node_n];
        if (node_skipped(node)) continue;

        ovra_tensor* fused = nullptr;
        int skip = 0;
        if (may_fuse) fused = fusable_with(cgraph, node_n, &skip, abortable);
        run_guarded(tp, [&] {
            if (fused != nullptr) {
                compute_fused(&params, node, fused);
            } else {
                ovra_compute_forward(&params, node);
            }
        });
        if (fused != nullptr) node_n += skip;

        if (state->ith == 0 && cplan->abort_callback != nullptr &&
            cplan->abort_callback(cplan->abort_callback_data)) {
            tp->abort_at.store(node_n + 1);
            tp->status.store(OVRA_EXIT_ABORTED);
        }

        if (node_n + 1 >= cgraph->n_nodes) {
            if (profile != nullptr) {
                ovra_barrier(tp);
                charge(node);
                return;
            }
            continue;
        }
        if (may_skip_barriers) {
            const ovra_tensor* done[k_max_unit];
            window.add(done, fused_unit(node, fused, done));
            int next_n = node_n + 1;
            while (next_n < cgraph->n_nodes && node_skipped(cgraph->nodes[next_n])) ++next_n;
            if (next_n < cgraph->n_nodes) {
                ovra_tensor* next = cgraph->nodes[next_n];
                int next_skip = 0;
                const ovra_tensor* unit[k_max_unit];
                const int n_unit = fused_unit(next, fusable_with(cgraph, next_n, &next_skip, abortable), unit);
                if (window.admits(unit, n_unit, params.nth)) {
                    if (profile != nullptr) charge(node);
                    continue;
                }
            }
            window.clear();
        }
        ovra_barrier(tp);
        if (profile != nullptr) charge(node);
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
        ovra_status why = OVRA_STATUS_ALLOC_FAILED;
        tp = ovra_threadpool_new_impl(&params, cgraph, cplan, &why);
        if (tp == nullptr) return why;
    }

    if (n_threads > tp->n_threads) {
        OVRA_LOG_WARN("cplan requested more threads (%d) than available (%d)\n", n_threads, tp->n_threads);
        n_threads = tp->n_threads;
    }

    const int64_t t_start = tp->profile != nullptr ? ovra_time_us() : 0;
    // Claimed runs need every kernel's own form and no abort between nodes.
    const bool claimed = n_threads > 1 && !cplan->use_ref && !ovra_cpu_fusion_disabled &&
                         cplan->abort_callback == nullptr;
    const int next = ovra_threadpool_next_state(tp, n_threads);
    const int parity = (next >> 16) & 1;
    // Workers read the slot after they see the kick-off's graph_state.
    const int slot = claimed ? walk_slot_for(tp, parity, cgraph, cplan, n_threads) : tp->walk_slot[parity].load();
    tp->walk_slot[parity].store(slot, std::memory_order_release);
    tp->walk_used[2 * slot + parity] = ++tp->walk_runs;
    ovra_walk_run& run = tp->walk[2 * slot + parity];
    run.claimed_run.store(-1);
    run.plain_run.store(-1);
    // Normally none: a worker two runs late still leaving this record.
    while (run.entered.load() != 0) ovra_plat_thread_yield();
    if (claimed) {
        // A graph run again as it was (a decoder's step reusing its graph) keeps its steps.
        bool fits = false;
        try {
            fits = walk_header_fits(run, cgraph, cplan, n_threads);
        } catch (const std::bad_alloc&) {
            invalidate_walk(run, n_threads);
            OVRA_LOG_ERROR("%s: failed to allocate the key of a graph of %d nodes\n", __func__, cgraph->n_nodes);
            if (disposable) ovra_threadpool_free(tp);
            return OVRA_STATUS_ALLOC_FAILED;
        }
        if (fits) {
            begin_preparation(run, cgraph, cplan);
        } else {
            walk_nodes_fit(run, cgraph, 0, cgraph->n_nodes);
            if (!try_build_walk(run, cgraph, cplan, n_threads)) {
                if (disposable) ovra_threadpool_free(tp);
                return OVRA_STATUS_ALLOC_FAILED;
            }
            if (tp->profile != nullptr) tp->profile->n_walk_builds++;
            run.prep_chunks = 0;
            run.walk_ready.store(1, std::memory_order_relaxed);
        }
        run.claimed_run.store(next);
    } else {
        run.plain_run.store(next);
    }
    tp->workers[0].last_graph = ovra_threadpool_kickoff(tp, n_threads);
    ovra_graph_compute_thread(&tp->workers[0]);
    if (tp->profile != nullptr) {
        tp->profile->graph_seconds += 1e-6 * double(ovra_time_us() - t_start);
        tp->profile->n_graphs++;
        if (claimed) tp->profile->n_waits += (int64_t)run.n_groups;
    }

    const ovra_status ret = (ovra_status)tp->status.load();
    if (disposable) ovra_threadpool_free(tp);
    return ret;
}
