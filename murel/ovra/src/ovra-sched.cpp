// The backend scheduler: assigns every node of a graph to one of up to 16
// backends, cuts the node list into splits, copies split inputs between
// backends, places all tensors with the graph allocator and runs the splits.

#include "ovra-alloc-impl.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// In parallel mode the scheduler keeps this many copies of split inputs and graph inputs, with one
// event per backend and copy, so a new run can fill one copy while an earlier run still reads
// another. Without parallel mode n_copies is 1 and no such events are made.
#define OVRA_SCHED_MAX_COPIES 4
// Bounds the downloads prefetch_next starts for one split. Inputs beyond the bound are not lost:
// copy_input finds them missing from the prefetched list and copies them when their split begins.
#define OVRA_SCHED_MAX_PREFETCH 30
// First capacity of both the split input lists and the graph input list; grow_list doubles from
// there: 30, 60, 120.
#define OVRA_SCHED_INITIAL_INPUTS 30
#define OVRA_SCHED_INITIAL_SPLITS 16

namespace {

// A run of consecutive nodes for one backend. Splits follow one another without gaps: the first
// starts at 0, i_end of one is i_start of the next, and the last ends at n_nodes. The records live
// in zeroed raw memory that realloc may move, so the type must stay trivially copyable. The inputs
// array and its capacity survive from one planning to the next; just n_inputs goes back to 0.
struct sched_split {
    int backend_id;
    int i_start;
    int i_end;  // nodes [i_start, i_end) of the input graph
    // The original tensors, not their copies. The copy is looked up with tensor_copy, using the
    // split's backend and the current copy index.
    struct ovra_tensor** inputs;
    int n_inputs;
    int inputs_capacity;
    struct ovra_cgraph graph;  // view of the split's nodes
};
static_assert(sizeof(sched_split) == 128, "split record size");

// What graph_optimize asked for, by node.
struct graph_hooks_state {
    // The scheduler's own context of the current planning, so scratch tensors made by the hooks go
    // away together with the input copies.
    ovra_context* ctx;
    std::unordered_map<ovra_tensor*, std::vector<ovra_tensor*>> keep;     // alive until the node ran
    std::unordered_map<ovra_tensor*, std::vector<ovra_tensor*>> scratch;  // allocated just before the node
};

}  // namespace

// The scheduler and its one current plan. ovra_backend_sched_split_graph fills the assignments,
// the splits and the combined graph, ovra_backend_sched_alloc_splits gives their tensors memory,
// and ovra_backend_sched_compute_splits runs them. The usual order is new, optionally reserve,
// then reset, alloc_graph and compute for a graph. As there is room for a single plan, a different
// graph needs a reset first.
struct ovra_backend_sched {
    bool is_reset;  // assignments are cleared
    bool is_alloc;  // the current graph is split and allocated
    int n_backends;

    // The order is a priority: searches go from index 0 up and ties go to the lower index. The
    // last entry is the CPU, which the creation asserts and the planning relies on wherever it
    // uses n_backends - 1.
    ovra_backend_t backends[OVRA_SCHED_MAX_BACKENDS];
    ovra_backend_buffer_type_t bufts[OVRA_SCHED_MAX_BACKENDS];
    ovra_gallocr_t galloc;

    // Per hash slot of every tensor seen.
    struct ovra_hash_set hash_set;
    // The three hv_ tables are parallel to the slots of hash_set and are sized once, at creation.
    // A slot number is therefore valid in all of them until the next reset that clears the set.
    int* hv_tensor_backend_ids;           // -1: unassigned
    struct ovra_tensor** hv_tensor_copies;  // [slot][backend][copy]
    uint8_t* hv_input_needed;             // a split input read by a node to compute

    // Filled in step with graph.nodes and graph.leafs by add_node and add_leaf, so entry i names
    // the backend of combined node or leaf i. The graph allocator receives these arrays when it
    // reserves.
    int* node_backend_ids;  // of the combined graph
    int* leaf_backend_ids;
    int* prev_node_backend_ids;  // of the previous planning, for comparison
    int* prev_leaf_backend_ids;

    struct ovra_cgraph graph;  // combined graph; nodes and leafs owned here

    sched_split* splits;
    int n_splits;
    int splits_capacity;

    int n_copies;  // pipeline copies of the inputs
    // The copy the current plan reads and writes. ovra_backend_sched_alloc_graph takes it from
    // next_copy and then advances next_copy modulo n_copies.
    int cur_copy;
    int next_copy;

    // Null unless n_copies is above 1. An event is recorded after a split has been submitted with
    // a given copy, and copy_input waits for it before it overwrites that copy.
    ovra_backend_event_t events[OVRA_SCHED_MAX_BACKENDS][OVRA_SCHED_MAX_COPIES];

    struct ovra_tensor** graph_inputs;
    int n_graph_inputs;
    int graph_inputs_capacity;

    ovra_context* ctx;  // copies, views and scratch tensors of the current planning

    ovra_backend_sched_eval_callback callback_eval;
    void* callback_eval_user_data;
    ovra_backend_sched_input_copy_callback callback_input_copy;
    void* callback_input_copy_user_data;
    ovra_backend_sched_alloc_callback callback_alloc;
    void* callback_alloc_user_data;

    char* context_buffer;
    size_t context_buffer_size;

    bool op_offload;
    int debug;
    int debug_graph_size;
    int debug_prev_graph_size;
    int debug_realloc;

    // Made on first use by prefetch_next. prefetch_event_made remembers the attempt itself, so a
    // backend whose event came back null is not asked again.
    ovra_backend_event_t prefetch_events[OVRA_SCHED_MAX_BACKENDS];
    uint8_t prefetch_event_made[OVRA_SCHED_MAX_BACKENDS];
    uint8_t direct_upload[OVRA_SCHED_MAX_BACKENDS];
    // Tensors whose download is under way for split prefetch_split; copy_input waits for
    // prefetch_backend's event instead of copying them. The list describes one split at a time and
    // is emptied by the next call of prefetch_next.
    struct ovra_tensor* prefetched[OVRA_SCHED_MAX_PREFETCH];
    int n_prefetched;
    int prefetch_split;
    int prefetch_backend;

    graph_hooks_state hooks;
};

// ---- per-tensor state ----

static size_t hash_id(ovra_backend_sched_t sched, ovra_tensor* t) {
    return ovra_hash_find_or_insert(&sched->hash_set, t);
}

// Returns a reference into a table that is not resized after creation, so callers may hold it
// while further lookups add other tensors. A reset sets the entry back to -1.
static int& tensor_backend_id(ovra_backend_sched_t sched, ovra_tensor* t) {
    return sched->hv_tensor_backend_ids[hash_id(sched, t)];
}

// The table is flat, with the slot outermost and the copy innermost. With 3 backends and 4 copies,
// slot 5, backend 2, copy 1 is entry (5 * 3 + 2) * 4 + 1 = 69. Null means that no copy has been
// made for that backend.
static ovra_tensor*& tensor_copy(ovra_backend_sched_t sched, ovra_tensor* t, int backend_id, int copy_id) {
    return sched->hv_tensor_copies[(hash_id(sched, t) * sched->n_backends + backend_id) * sched->n_copies + copy_id];
}

// These operations compute nothing, they reinterpret the memory of another tensor. The planning
// passes therefore skip them when they choose backends and cut splits, and a view simply stays in
// the split that surrounds it.
static bool is_view_op(enum ovra_op op) {
    return op == OVRA_OP_VIEW || op == OVRA_OP_RESHAPE || op == OVRA_OP_PERMUTE || op == OVRA_OP_TRANSPOSE;
}

static int backend_index(ovra_backend_sched_t sched, ovra_backend_t backend) {
    for (int i = 0; i < sched->n_backends; i++) {
        if (sched->backends[i] == backend) return i;
    }
    return -1;
}

// Weights in host memory are treated apart when a split runs: they are copied after the prefetch
// has been started, they never take the direct upload, and the input copy callback is offered just
// these.
static bool is_host_weight(const ovra_tensor* t) {
    return t->buffer && ovra_backend_buffer_get_usage(t->buffer) == OVRA_BACKEND_BUFFER_USAGE_WEIGHTS &&
           ovra_backend_buft_is_host(ovra_backend_buffer_get_type(t->buffer));
}

// ---- creation and release ----

ovra_backend_sched_t ovra_backend_sched_new(ovra_backend_t* backends, ovra_backend_buffer_type_t* bufts,
                                            int n_backends, size_t graph_size, bool parallel, bool op_offload) {
    OVRA_ASSERT(n_backends > 0);
    OVRA_ASSERT(n_backends <= OVRA_SCHED_MAX_BACKENDS);
    // Graph inputs without a buffer are assigned to the last backend, and the spreading of
    // assignments treats it as the CPU, so another kind of device in this place would break the
    // planning.
    OVRA_ASSERT(ovra_backend_dev_type(ovra_backend_get_device(backends[n_backends - 1])) == OVRA_BACKEND_DEVICE_TYPE_CPU);

    // The value initialisation zeroes the plain fields. ovra_backend_sched_free depends on that
    // when it is called through fail on a half built object: pointers not yet set are null and
    // splits_capacity is 0. is_reset also starts false, which makes the first reset really clear
    // the tables.
    auto* sched = new (std::nothrow) ovra_backend_sched();
    if (sched == nullptr) {
        OVRA_LOG_ERROR("%s: failed to allocate %6.2f MB for the scheduler\n", "ovra_backend_sched_new",
                       sizeof(ovra_backend_sched) / (1024.0 * 1024.0));
        return nullptr;
    }
    // Short of memory: free what was made, say what failed and how much, give null.
    auto fail = [sched](const char* what, double bytes) -> ovra_backend_sched_t {
        OVRA_LOG_ERROR("%s: failed to allocate %6.2f MB for %s\n", "ovra_backend_sched_new", bytes / (1024.0 * 1024.0),
                       what);
        ovra_backend_sched_free(sched);
        return nullptr;
    };
    const char* debug = getenv("OVRA_SCHED_DEBUG");
    sched->debug = debug ? atoi(debug) : 0;
    const char* debug_realloc = getenv("OVRA_SCHED_DEBUG_REALLOC");
    sched->debug_realloc = debug_realloc ? atoi(debug_realloc) : 0;
    sched->n_backends = n_backends;
    sched->n_copies = parallel ? OVRA_SCHED_MAX_COPIES : 1;

    sched->hash_set = ovra_hash_set_new(graph_size);
    // The set may have more slots than the graph_size asked for. The tables are indexed by slot,
    // so they have to follow the real size.
    const size_t slots = sched->hash_set.size;
    sched->hv_tensor_backend_ids = static_cast<int*>(malloc(slots * sizeof(int)));
    sched->hv_tensor_copies = static_cast<ovra_tensor**>(
        malloc(slots * n_backends * sched->n_copies * sizeof(ovra_tensor*)));
    sched->hv_input_needed = static_cast<uint8_t*>(malloc(slots));
    if (!sched->hash_set.keys) return fail("the tensor hash set", double(slots) * (sizeof(ovra_tensor*) + 1.0 / 8));
    if (!sched->hv_tensor_backend_ids || !sched->hv_tensor_copies || !sched->hv_input_needed) {
        return fail("the per-tensor tables", double(slots) * (sizeof(int) + n_backends * sched->n_copies *
                                                                                 sizeof(ovra_tensor*) + 1));
    }

    // graph_size nodes plus two inputs for each of 30 inputs of up to graph_size splits
    const size_t ids_size = graph_size * 61;
    sched->node_backend_ids = static_cast<int*>(calloc(ids_size, sizeof(int)));
    sched->leaf_backend_ids = static_cast<int*>(calloc(ids_size, sizeof(int)));
    sched->prev_node_backend_ids = static_cast<int*>(calloc(ids_size, sizeof(int)));
    sched->prev_leaf_backend_ids = static_cast<int*>(calloc(ids_size, sizeof(int)));
    if (!sched->node_backend_ids || !sched->leaf_backend_ids || !sched->prev_node_backend_ids ||
        !sched->prev_leaf_backend_ids) {
        return fail("the node and leaf assignments", 4.0 * ids_size * sizeof(int));
    }

    sched->context_buffer_size = ovra_graph_overhead_custom(graph_size, false) + graph_size * 60 * OVRA_TENSOR_SIZE;
    sched->context_buffer = static_cast<char*>(ovra_aligned_malloc(sched->context_buffer_size));
    if (!sched->context_buffer) return fail("the graph context", double(sched->context_buffer_size));

    sched->splits_capacity = OVRA_SCHED_INITIAL_SPLITS;
    sched->splits = static_cast<sched_split*>(calloc(sched->splits_capacity, sizeof(sched_split)));
    if (!sched->splits) {
        // ovra_backend_sched_free walks splits_capacity records to release their input lists, so
        // the capacity must not claim records that do not exist.
        sched->splits_capacity = 0;
        return fail("the splits", double(OVRA_SCHED_INITIAL_SPLITS) * sizeof(sched_split));
    }
    sched->graph_inputs_capacity = OVRA_SCHED_INITIAL_INPUTS;
    sched->graph_inputs = static_cast<ovra_tensor**>(calloc(sched->graph_inputs_capacity, sizeof(ovra_tensor*)));
    if (!sched->graph_inputs) return fail("the graph inputs", double(sched->graph_inputs_capacity) * sizeof(ovra_tensor*));

    for (int b = 0; b < n_backends; b++) {
        sched->backends[b] = backends[b];
        // Without a list from the caller each backend uses its default buffer type. A type given
        // by the caller must be usable by its backend, which the next line checks.
        sched->bufts[b] = bufts ? bufts[b] : ovra_backend_get_default_buffer_type(backends[b]);
        OVRA_ASSERT(ovra_backend_supports_buft(backends[b], sched->bufts[b]));
        struct ovra_backend_dev_props props;
        ovra_backend_dev_get_props(ovra_backend_get_device(backends[b]), &props);
        // Decided once per backend: the device must report the capability, the backend must have
        // an asynchronous upload, and it must not be a meta backend. copy_input adds the
        // conditions that depend on the tensor.
        sched->direct_upload[b] = props.caps.direct_host_upload && backends[b]->iface.set_tensor_async != nullptr &&
                                  !ovra_backend_is_meta(backends[b]);
        if (sched->n_copies > 1) {
            for (int c = 0; c < sched->n_copies; c++) {
                sched->events[b][c] = ovra_backend_event_new(ovra_backend_get_device(backends[b]));
            }
        }
    }
    sched->prefetch_split = -1;

    sched->galloc = ovra_gallocr_new_n(sched->bufts, n_backends);
    if (!sched->galloc) return fail("the graph allocator", 0);
    sched->op_offload = op_offload;
    // The tables came from malloc and hold garbage until this call fills them with -1 and zeros.
    ovra_backend_sched_reset(sched);
    return sched;
}

// Releases a complete scheduler as well as one whose creation stopped halfway. The backends
// themselves are not released here, they stay with the caller. The input lists must go before the
// splits array that holds their pointers.
void ovra_backend_sched_free(ovra_backend_sched_t sched) {
    if (sched == nullptr) return;
    for (int b = 0; b < sched->n_backends; b++) {
        for (int c = 0; c < sched->n_copies; c++) ovra_backend_event_free(sched->events[b][c]);
        ovra_backend_event_free(sched->prefetch_events[b]);
    }
    ovra_gallocr_free(sched->galloc);
    ovra_free(sched->ctx);
    ovra_hash_set_free(&sched->hash_set);
    // Goes up to the capacity and not n_splits, because a record beyond the current plan may still
    // own a list from an earlier, longer plan.
    for (int i = 0; i < sched->splits_capacity; i++) free(sched->splits[i].inputs);
    free(sched->splits);
    free(sched->graph_inputs);
    free(sched->hv_tensor_backend_ids);
    free(sched->hv_tensor_copies);
    free(sched->hv_input_needed);
    free(sched->node_backend_ids);
    free(sched->leaf_backend_ids);
    free(sched->prev_node_backend_ids);
    free(sched->prev_leaf_backend_ids);
    ovra_aligned_free(sched->context_buffer);
    free(sched->graph.nodes);
    free(sched->graph.leafs);
    delete sched;
}

// Forgets assignments, copies and needed flags, and gives up the current plan. Clearing costs time
// in proportion to the number of slots, so it is skipped when nothing was entered since the last
// reset. The memory held by the graph allocator is left as it is.
void ovra_backend_sched_reset(ovra_backend_sched_t sched) {
    OVRA_ASSERT(sched);
    if (!sched->is_reset) {
        ovra_hash_set_reset(&sched->hash_set);
        const size_t slots = sched->hash_set.size;
        for (size_t i = 0; i < slots; i++) sched->hv_tensor_backend_ids[i] = -1;
        memset(sched->hv_tensor_copies, 0, slots * sched->n_backends * sched->n_copies * sizeof(ovra_tensor*));
        memset(sched->hv_input_needed, 0, slots);
        sched->is_reset = true;
    }
    sched->is_alloc = false;
}

// Pins a tensor to a backend before planning; pass 1 leaves any id other than -1 alone. The pin
// lasts until the next reset. Since is_reset becomes false here,
// ovra_backend_sched_graph_compute_async would reset and drop the pin if nothing is allocated yet,
// so ovra_backend_sched_alloc_graph has to be called first.
void ovra_backend_sched_set_tensor_backend(ovra_backend_sched_t sched, struct ovra_tensor* node,
                                           ovra_backend_t backend) {
    OVRA_ASSERT(sched);
    int backend_index = ::backend_index(sched, backend);
    OVRA_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    tensor_backend_id(sched, node) = backend_index;
    sched->is_reset = false;
}

ovra_backend_t ovra_backend_sched_get_tensor_backend(ovra_backend_sched_t sched, struct ovra_tensor* node) {
    OVRA_ASSERT(sched);
    int id = tensor_backend_id(sched, node);
    return id == -1 ? nullptr : sched->backends[id];
}

// ---- assignment helpers ----

static int backend_from_buffer(ovra_backend_sched_t sched, const ovra_tensor* t, const ovra_tensor* op) {
    ovra_backend_buffer_t buffer = ovra_tensor_storage_buffer(t);
    if (buffer == nullptr) return -1;
    for (int i = 0; i < sched->n_backends; i++) {
        if (ovra_backend_supports_buft(sched->backends[i], ovra_backend_buffer_get_type(buffer)) &&
            ovra_backend_supports_op(sched->backends[i], op)) {
            return i;
        }
    }
    return -1;
}

// Whether backend b can read t where it lies (or where it will lie).
static bool buffer_supported(ovra_backend_sched_t sched, ovra_tensor* t, int b) {
    // The real buffer counts first. Without one the answer comes from the backend the tensor is
    // assigned to, and for an unassigned view from that of its source. If nothing is known the
    // result is false, so the caller plans a copy or does not count the input.
    ovra_backend_buffer_t buf = ovra_tensor_storage_buffer(t);
    ovra_backend_buffer_type_t buft = nullptr;
    if (buf) {
        buft = ovra_backend_buffer_get_type(buf);
    } else if (tensor_backend_id(sched, t) != -1) {
        buft = sched->bufts[tensor_backend_id(sched, t)];
    } else if (t->view_src && tensor_backend_id(sched, t->view_src) != -1) {
        buft = sched->bufts[tensor_backend_id(sched, t->view_src)];
    }
    return buft != nullptr && ovra_backend_supports_buft(sched->backends[b], buft);
}

// Derives an assignment from facts that are already fixed, in falling order of force: the tensor's
// own memory, the memory it views, its role as a graph input, and the weights it reads. Returns -1
// when none of them decides, which leaves the tensor to the later passes.
static int backend_id_from_cur(ovra_backend_sched_t sched, ovra_tensor* t) {
    int id = backend_from_buffer(sched, t, t);
    if (id == -1 && t->view_src) id = backend_from_buffer(sched, t->view_src, t);
    if (id != -1) return id;

    // The tensor already has memory but no backend can both use that memory and run the operation.
    // The scheduler does not move allocated tensors, so there is no plan that could work.
    if (t->buffer || (t->view_src && t->view_src->buffer)) {
        ovra_backend_buffer_t buffer = t->buffer ? t->buffer : t->view_src->buffer;
        OVRA_ABORT("pre-allocated tensor (%s) in a buffer (%s) that cannot run the operation (%s)", t->name,
                   ovra_backend_buffer_name(buffer), ovra_op_name(t->op));
    }
    // Graph inputs are filled by the caller, so they go to the CPU, the last backend.
    if (t->flags & OVRA_TENSOR_FLAG_INPUT) return sched->n_backends - 1;
    // The small frequency tables of these are no reason to follow their sources.
    if (t->op == OVRA_OP_ROPE || t->op == OVRA_OP_FLASH_ATTN_EXT) return -1;

    for (int i = 0; i < OVRA_MAX_SRC; i++) {
        ovra_tensor* src = t->src[i];
        if (src == nullptr || src->buffer == nullptr) continue;
        if (ovra_backend_buffer_get_usage(src->buffer) != OVRA_BACKEND_BUFFER_USAGE_WEIGHTS) continue;
        // The first source that is a weight settles the matter, whatever the later ones say. The
        // result may be -1, if no backend can run t from that memory.
        int w = backend_from_buffer(sched, src, t);
        // The weight lies in host memory and the operation would therefore run on the CPU. With
        // op_offload an earlier backend gets it instead, provided it supports the operation and
        // asks for it; the weight then becomes a split input and is copied over.
        if (sched->op_offload && w == sched->n_backends - 1 &&
            ovra_backend_buft_is_host(ovra_backend_buffer_get_type(src->buffer))) {
            for (int b = 0; b < w; b++) {
                if (ovra_backend_supports_op(sched->backends[b], t) && ovra_backend_offload_op(sched->backends[b], t)) {
                    return b;
                }
            }
        }
        return w;
    }
    return -1;
}

// Leaves the id untouched when the backend cannot run the node. In the sweeps of pass 2 such a
// node stays open while the spreading goes on behind it.
static void set_if_supported(ovra_backend_sched_t sched, ovra_tensor* node, int b, int* id) {
    if (ovra_backend_supports_op(sched->backends[b], node)) *id = b;
}

// ---- growable lists ----

static bool grow_list(ovra_tensor*** list, int* capacity, const char* func, const char* what) {
    int new_capacity = *capacity == 0 ? OVRA_SCHED_INITIAL_INPUTS : *capacity * 2;
    OVRA_LOG_DEBUG("%s: increasing %s capacity from %d to %d\n", func, what, *capacity, new_capacity);
    auto** grown = static_cast<ovra_tensor**>(realloc(*list, new_capacity * sizeof(ovra_tensor*)));
    if (grown == nullptr) {
        OVRA_LOG_ERROR("%s: failed to allocate %zu bytes\n", func, new_capacity * sizeof(ovra_tensor*));
        OVRA_LOG_ERROR("%s: failed to grow %s container\n", func, what);
        return false;
    }
    *list = grown;
    *capacity = new_capacity;
    return true;
}

static bool ovra_backend_sched_split_inputs_grow(sched_split* split) {
    return grow_list(&split->inputs, &split->inputs_capacity, __func__, "split inputs");
}

static bool ovra_backend_sched_graph_inputs_grow(ovra_backend_sched_t sched) {
    return grow_list(&sched->graph_inputs, &sched->graph_inputs_capacity, __func__, "graph inputs");
}

// ---- debug output ----

static std::string fmt_size(size_t size) {
    char buf[32];
    // Divides with truncation: 1536 bytes print as 1K, anything below 1024 bytes as 0K, and
    // exactly 1048576 bytes as 1M.
    if (size < 1024 * 1024) {
        snprintf(buf, sizeof(buf), "%zuK", size / 1024);
    } else {
        snprintf(buf, sizeof(buf), "%zuM", size / (1024 * 1024));
    }
    return buf;
}

// Logs the plan. Any debug level other than 0 gives the split headers with their inputs; from
// level 2 on the nodes that are not views follow with their sources, backends and use counts. It
// runs after the sources have been replaced, so the sources shown are the copies where copies are
// used.
static void print_assignments(ovra_backend_sched_t sched, struct ovra_cgraph* graph) {
    int cur_split = 0;
    for (int i = 0; i < graph->n_nodes; i++) {
        if (cur_split < sched->n_splits && i == sched->splits[cur_split].i_start) {
            const sched_split& split = sched->splits[cur_split];
            OVRA_LOG_DEBUG("\n## SPLIT #%d: %s # %d inputs", cur_split, ovra_backend_name(sched->backends[split.backend_id]),
                           split.n_inputs);
            for (int j = 0; j < split.n_inputs; j++) {
                if (j == 0) OVRA_LOG_DEBUG(": ");
                OVRA_LOG_DEBUG("[%s (%5.5s)] ", split.inputs[j]->name, fmt_size(ovra_nbytes(split.inputs[j])).c_str());
            }
            OVRA_LOG_DEBUG("\n");
            cur_split++;
        }
        ovra_tensor* node = graph->nodes[i];
        if (sched->debug < 2 || is_view_op(node->op)) continue;
        ovra_backend_t node_backend = ovra_backend_sched_get_tensor_backend(sched, node);
        size_t slot = ovra_hash_find(&graph->visited_hash_set, node);
        int use = (slot != OVRA_HASHSET_FULL && ovra_bitset_get(graph->visited_hash_set.used, slot))
                      ? graph->use_counts[slot]
                      : 0;
        OVRA_LOG_DEBUG("node #%3d (%10.10s): %20.20s (%5.5s) [%5.5s %8.8s] use=%d,c=%d:", i, ovra_op_desc(node),
                       node->name, fmt_size(ovra_nbytes(node)).c_str(),
                       node_backend ? ovra_backend_name(node_backend) : "NULL", "", use,
                       (node->flags & OVRA_TENSOR_FLAG_COMPUTE) ? 1 : 0);
        for (int j = 0; j < OVRA_MAX_SRC; j++) {
            ovra_tensor* src = node->src[j];
            if (src == nullptr) continue;
            ovra_backend_t src_backend = ovra_backend_sched_get_tensor_backend(sched, src);
            OVRA_LOG_DEBUG(" %20.20s (%5.5s) [%5.5s %8.8s]", src->name, fmt_size(ovra_nbytes(src)).c_str(),
                           src_backend ? ovra_backend_name(src_backend) : "NULL", "");
        }
        OVRA_LOG_DEBUG("\n");
    }
}

// ---- graph_optimize hooks ----

static void hooks_add_dep(void* user_data, struct ovra_tensor* tensor, struct ovra_tensor* node) {
    auto* h = static_cast<graph_hooks_state*>(user_data);
    auto& keep = h->keep[node];
    if (std::find(keep.begin(), keep.end(), tensor) == keep.end()) keep.push_back(tensor);
}

// Makes a scratch tensor that is allocated just before first and kept until last has run. Both
// must be nodes of the graph and last must not come before first; the building of the combined
// graph asserts this.
static struct ovra_tensor* hooks_add_scratch(void* user_data, size_t nbytes, struct ovra_tensor* first,
                                             struct ovra_tensor* last) {
    OVRA_ASSERT(nbytes > 0);
    auto* h = static_cast<graph_hooks_state*>(user_data);
    auto& list = h->scratch[first];
    // One byte per element, so the element count is the size in bytes.
    ovra_tensor* t = ovra_new_tensor_1d(h->ctx, OVRA_TYPE_I8, (int64_t)nbytes);
    ovra_format_name(t, "scratch-%zu (%s)", list.size(), first->name);
    list.push_back(t);
    h->keep[last].push_back(t);
    return t;
}

// ---- planning ----

// False when memory runs short (logged); the graph is then not to be run.
static bool ovra_backend_sched_split_graph(ovra_backend_sched_t sched, struct ovra_cgraph* graph) {
    // From here on the tables fill up, so the next reset must really clear them, even if the
    // planning fails halfway.
    sched->is_reset = false;
    sched->n_splits = 0;
    sched->n_graph_inputs = 0;

    // Drops the copies, views and scratch tensors of the previous planning, since the new context
    // is laid over the same buffer. Pointers to them must not be used after this point.
    ovra_free(sched->ctx);
    struct ovra_init_params params = {sched->context_buffer_size, sched->context_buffer, true};
    sched->ctx = ovra_init(params);
    if (sched->ctx == nullptr) {
        OVRA_LOG_ERROR("%s: failed to initialize context\n", __func__);
        return false;
    }
    graph->uid = ovra_graph_next_uid();

    // Pass 1: what the placement of data dictates.
    for (int i = 0; i < graph->n_leafs; i++) {
        ovra_tensor* leaf = graph->leafs[i];
        int& id = tensor_backend_id(sched, leaf);
        // An id that is already set, by the caller or through an earlier visit, is kept.
        if (id == -1) id = backend_id_from_cur(sched, leaf);
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        ovra_tensor* node = graph->nodes[i];
        int& id = tensor_backend_id(sched, node);
        if (id == -1) id = backend_id_from_cur(sched, node);
    }

    // Pass 2: spread assignments to unassigned neighbours; the CPU does not
    // spread in the first two sweeps, so GPU runs grow first.
    auto expand = [&](bool down, bool carry_cpu) {
        // One sweep over the nodes, forwards or backwards. cur is the backend being carried along:
        // an assigned node replaces it and an open node takes it over if that backend can run it.
        // Without carry_cpu a CPU node sets cur back to -1 and so ends the run.
        int cur = -1;
        for (int k = 0; k < graph->n_nodes; k++) {
            ovra_tensor* node = graph->nodes[down ? k : graph->n_nodes - 1 - k];
            if (is_view_op(node->op)) continue;
            int& id = tensor_backend_id(sched, node);
            if (id != -1) {
                cur = (!carry_cpu && id == sched->n_backends - 1) ? -1 : id;
            } else if (cur != -1) {
                set_if_supported(sched, node, cur, &id);
            }
        }
    };
    // The order of the sweeps matters. Take backend 0 as GPU, 1 as CPU and nodes [-, 0, -, 1, -].
    // The first sweep gives [-, 0, 0, 1, -], the second [0, 0, 0, 1, -], and the third lets the
    // CPU spread to [0, 0, 0, 1, 1]. Spreading the CPU earlier could claim nodes between GPU runs
    // and cause more splits.
    expand(true, false);
    expand(false, false);
    expand(true, true);
    expand(false, true);

    // Pass 3: the rest goes where most of its inputs can be read; assigned nodes
    // move to an earlier backend with the same memory when it can run them.
    for (int i = 0; i < graph->n_nodes; i++) {
        ovra_tensor* node = graph->nodes[i];
        if (is_view_op(node->op)) continue;
        int& id = tensor_backend_id(sched, node);
        if (id == -1) {
            // Starting the best count at -1 lets a backend win that can read none of the inputs,
            // as long as it can run the node. Equal counts stay with the lower index.
            int best = -1, best_count = -1;
            for (int b = 0; b < sched->n_backends; b++) {
                if (!ovra_backend_supports_op(sched->backends[b], node)) continue;
                int count = 0;
                for (int j = 0; j < OVRA_MAX_SRC; j++) {
                    ovra_tensor* src = node->src[j];
                    if (src == nullptr) continue;
                    bool assigned = tensor_backend_id(sched, src) != -1 ||
                                    (src->view_src && tensor_backend_id(sched, src->view_src) != -1);
                    if (assigned && buffer_supported(sched, src, b)) count++;
                }
                if (count > best_count) {
                    best_count = count;
                    best = b;
                }
            }
            if (best != -1) id = best;
        } else {
            for (int b = 0; b < id; b++) {
                // The move needs the same buffer type, so the result lies in the same kind of
                // memory as before. As every source must also be readable from the new backend,
                // the move calls for no additional input copies on the node's account.
                if (sched->bufts[b] != sched->bufts[id] || !ovra_backend_supports_op(sched->backends[b], node)) continue;
                bool all = true;
                for (int j = 0; j < OVRA_MAX_SRC && all; j++) {
                    ovra_tensor* src = node->src[j];
                    if (src && !buffer_supported(sched, src, b)) all = false;
                }
                if (all) {
                    id = b;
                    break;
                }
            }
        }
    }

    // Pass 4: views and sources follow, leftovers take the first capable backend.
    for (int i = 0; i < graph->n_nodes; i++) {
        ovra_tensor* node = graph->nodes[i];
        int* cur_backend_id = &tensor_backend_id(sched, node);
        // A view has no memory of its own, so it belongs where its source is.
        if (node->view_src && *cur_backend_id == -1) *cur_backend_id = tensor_backend_id(sched, node->view_src);
        for (int j = 0; j < OVRA_MAX_SRC; j++) {
            ovra_tensor* src = node->src[j];
            if (src == nullptr) continue;
            int& src_id = tensor_backend_id(sched, src);
            // A source still open at this point takes the backend of the tensor it views, or else
            // that of the node that reads it, which avoids a copy for this reader.
            if (src_id == -1) src_id = src->view_src ? tensor_backend_id(sched, src->view_src) : *cur_backend_id;
        }
        for (int b = 0; b < sched->n_backends && *cur_backend_id == -1; b++) {
            set_if_supported(sched, node, b, cur_backend_id);
        }
        // Fails when no backend supports the operation. ovra_backend_sched_graph_supported lets a
        // caller find this out beforehand and get a description.
        OVRA_ASSERT(*cur_backend_id != -1);
    }

    // Pass 5: cut into splits and give every split its input copies.
    {
        // Leading views do not decide the backend of the first split, but they belong to it, as
        // its range starts at 0. A graph of views alone takes the backend of its first node, and
        // an empty graph still yields one empty split on the last backend.
        int first = 0;
        while (first < graph->n_nodes && is_view_op(graph->nodes[first]->op)) first++;
        int cur_backend_id;
        if (first < graph->n_nodes) {
            cur_backend_id = tensor_backend_id(sched, graph->nodes[first]);
        } else if (graph->n_nodes > 0) {
            cur_backend_id = tensor_backend_id(sched, graph->nodes[0]);
        } else {
            cur_backend_id = sched->n_backends - 1;
        }
        sched_split* split = &sched->splits[0];
        split->backend_id = cur_backend_id;
        split->i_start = 0;
        split->n_inputs = 0;

        for (int i = first; i < graph->n_nodes; i++) {
            ovra_tensor* node = graph->nodes[i];
            if (is_view_op(node->op)) continue;
            const int node_backend_id = tensor_backend_id(sched, node);
            OVRA_ASSERT(node_backend_id != -1);

            bool need_new_split = false;
            if (node_backend_id == cur_backend_id && i > first) {
                // A weight the current backend cannot read: a new split lets the
                // memory of weights copied so far be reused.
                for (int j = 0; j < OVRA_MAX_SRC; j++) {
                    ovra_tensor* src = node->src[j];
                    if (src == nullptr || src->buffer == nullptr) continue;
                    if (ovra_backend_buffer_get_usage(src->buffer) != OVRA_BACKEND_BUFFER_USAGE_WEIGHTS) continue;
                    if (tensor_backend_id(sched, src) != cur_backend_id &&
                        !buffer_supported(sched, src, cur_backend_id)) {
                        need_new_split = true;
                        break;
                    }
                }
            }
            // A split ends where the backend changes or where a weight has to be brought in. With
            // node backends 0, 0, 1, 1, 0 the cuts fall before nodes 2 and 4 and give the ranges
            // [0, 2), [2, 4) and [4, 5).
            if (node_backend_id != cur_backend_id || need_new_split) {
                split->i_end = i;
                sched->n_splits++;
                if (sched->n_splits >= sched->splits_capacity) {
                    const int old = sched->splits_capacity;
                    auto* grown = static_cast<sched_split*>(realloc(sched->splits, 2 * old * sizeof(sched_split)));
                    if (grown == nullptr) {
                        sched->n_splits--;  // within the list that stays
                        OVRA_LOG_ERROR("%s: failed to allocate %6.2f MB for %d splits\n", __func__,
                                       2.0 * old * sizeof(sched_split) / (1024.0 * 1024.0), 2 * old);
                        return false;
                    }
                    sched->splits = grown;
                    sched->splits_capacity = 2 * old;
                    // The new half must be zero: a null list with capacity 0 is what makes the
                    // first input go through grow_list, and what makes releasing an unused record
                    // harmless.
                    memset(sched->splits + old, 0, (sched->splits_capacity - old) * sizeof(sched_split));
                }
                // Taken anew after the possible realloc, since the old pointer may refer to memory
                // that has moved.
                split = &sched->splits[sched->n_splits];
                split->backend_id = node_backend_id;
                split->i_start = i;
                split->n_inputs = 0;
                cur_backend_id = node_backend_id;
            }

            for (int j = 0; j < OVRA_MAX_SRC; j++) {
                ovra_tensor* src = node->src[j];
                if (src == nullptr) continue;
                const int src_backend_id = tensor_backend_id(sched, src);
                OVRA_ASSERT(src_backend_id != -1);
                // No copy is needed if the source is assigned to the same backend or lies in
                // memory this backend can read directly.
                if (src_backend_id == cur_backend_id || buffer_supported(sched, src, cur_backend_id)) continue;
                // Copies are made once per tensor and backend. A later split on the same backend
                // that reads the same tensor finds the copy and does not list the tensor again, so
                // the transfer happens in the first split that needs it.
                if (tensor_copy(sched, src, cur_backend_id, 0) == nullptr) {
                    ovra_backend_t backend = sched->backends[cur_backend_id];
                    for (int c = 0; c < sched->n_copies; c++) {
                        ovra_tensor* copy = ovra_new_tensor_impl(sched->ctx, src->type, OVRA_MAX_DIMS, src->ne,
                                                                 src->nb, nullptr, 0);
                        ovra_format_name(copy, "%s#%s#%d", ovra_backend_name(backend), src->name, c);
                        if (sched->n_copies > 1) {
                            ovra_set_input(copy);
                            ovra_set_output(copy);
                        }
                        tensor_copy(sched, src, cur_backend_id, c) = copy;
                    }
                    if (split->n_inputs == split->inputs_capacity && !ovra_backend_sched_split_inputs_grow(split)) {
                        return false;
                    }
                    split->inputs[split->n_inputs++] = src;
                }
                // The flag is kept for the original tensor, which is also what the split lists. An
                // input read solely by nodes without the compute flag keeps its place in the plan,
                // but its data is not transferred.
                if (node->flags & OVRA_TENSOR_FLAG_COMPUTE) sched->hv_input_needed[hash_id(sched, src)] = 1;
                // This changes the caller's graph: from now on the node reads the copy. The copy
                // lives in sched->ctx, so the pointer is good until the next planning frees that
                // context.
                node->src[j] = tensor_copy(sched, src, cur_backend_id, sched->cur_copy);
            }
        }
        split->i_end = graph->n_nodes;
        sched->n_splits++;
    }

    if (sched->debug) print_assignments(sched, graph);

    // Graph inputs get pipeline copies too; the current one is the input itself.
    if (sched->n_copies > 1) {
        for (int i = 0; i < graph->n_leafs; i++) {
            ovra_tensor* leaf = graph->leafs[i];
            if (!(leaf->flags & OVRA_TENSOR_FLAG_INPUT)) continue;
            const int leaf_backend_id = tensor_backend_id(sched, leaf);
            OVRA_ASSERT(leaf_backend_id != -1);
            if (tensor_copy(sched, leaf, leaf_backend_id, sched->cur_copy) == nullptr) {
                for (int c = 0; c < sched->n_copies; c++) {
                    // With 4 copies and cur_copy 2, entries 0, 1 and 3 become new tensors and
                    // entry 2 is the leaf itself, so nodes reading the leaf need no change.
                    ovra_tensor* copy = leaf;
                    if (c != sched->cur_copy) {
                        copy = ovra_new_tensor_impl(sched->ctx, leaf->type, OVRA_MAX_DIMS, leaf->ne, leaf->nb,
                                                    nullptr, 0);
                        ovra_format_name(copy, "%s#%s#%d", ovra_backend_name(sched->backends[leaf_backend_id]),
                                         leaf->name, c);
                        ovra_set_input(copy);
                        ovra_set_output(copy);
                    }
                    tensor_copy(sched, leaf, leaf_backend_id, c) = copy;
                }
            }
            if (sched->n_graph_inputs == sched->graph_inputs_capacity && !ovra_backend_sched_graph_inputs_grow(sched)) {
                return false;
            }
            sched->graph_inputs[sched->n_graph_inputs++] = leaf;
        }
    }

    // The assignments of the last planning become the previous ones and the older array is reused
    // for the new ones. This has to come before add_node and add_leaf write their first ids, or
    // ovra_backend_sched_alloc_splits would have nothing to compare with. A reserve counts as a
    // planning too.
    std::swap(sched->node_backend_ids, sched->prev_node_backend_ids);
    std::swap(sched->leaf_backend_ids, sched->prev_leaf_backend_ids);

    // Let backends reorder their splits and ask for scratch memory.
    sched->hooks.ctx = sched->ctx;
    sched->hooks.keep.clear();
    sched->hooks.scratch.clear();
    struct ovra_backend_graph_hooks hooks = {hooks_add_dep, hooks_add_scratch, &sched->hooks};
    for (int s = 0; s < sched->n_splits; s++) {
        sched_split* split = &sched->splits[s];
        split->graph = ovra_graph_view(graph, split->i_start, split->i_end);
        ovra_backend_t backend = sched->backends[split->backend_id];
        // A backend may change the order of nodes within its split. The combined graph is
        // therefore built afterwards, from the node list as it then stands.
        if (backend->iface.graph_optimize) backend->iface.graph_optimize(backend, &split->graph, &hooks);
    }

    // The combined graph, which the graph allocator places in one pass.
    int n_deps = 0;
    std::unordered_set<ovra_tensor*> scratch_pending;
    // Number of dependency nodes needed to hold the kept tensors, ten sources to a node, rounded
    // up: 23 tensors give (23 + 9) / 10 = 3. The 10 must agree with OVRA_MAX_SRC, by which the
    // loop further down steps; the assertion on n_dep_nodes_added checks the total.
    for (const auto& kv : sched->hooks.keep) n_deps += (int)((kv.second.size() + 9) / 10);
    for (const auto& kv : sched->hooks.scratch) scratch_pending.insert(kv.second.begin(), kv.second.end());
    int n_inputs_total = sched->n_graph_inputs;
    for (int s = 0; s < sched->n_splits; s++) n_inputs_total += sched->splits[s].n_inputs;
    // One bound that serves both lists. An input adds two nodes, a view and its copy, and one leaf
    // per pipeline copy. With 100 nodes, 20 leafs, 2 scratch tensors, 3 inputs, 1 copy and 1
    // dependency node it is 100 + 2 + 2 * 1 * 3 + 1 = 109, exactly the nodes needed.
    const int graph_size = std::max(graph->n_nodes, graph->n_leafs) + (int)scratch_pending.size() +
                           2 * sched->n_copies * n_inputs_total + n_deps;
    sched->debug_prev_graph_size = sched->debug_graph_size;
    sched->debug_graph_size = graph_size;
    if (sched->graph.size < graph_size) {
        // Both lists at the new size, or the old ones kept at the old size.
        auto** nodes = static_cast<ovra_tensor**>(malloc(graph_size * sizeof(ovra_tensor*)));
        auto** leafs = static_cast<ovra_tensor**>(malloc(graph_size * sizeof(ovra_tensor*)));
        if (nodes == nullptr || leafs == nullptr) {
            free(nodes);
            free(leafs);
            OVRA_LOG_ERROR("%s: failed to allocate %6.2f MB for a graph of %d nodes\n", __func__,
                           2.0 * graph_size * sizeof(ovra_tensor*) / (1024.0 * 1024.0), graph_size);
            return false;
        }
        free(sched->graph.nodes);
        free(sched->graph.leafs);
        sched->graph.nodes = nodes;
        sched->graph.leafs = leafs;
        sched->graph.size = graph_size;
    }
    sched->graph.n_nodes = 0;
    sched->graph.n_leafs = 0;
    ovra_cgraph* cg = &sched->graph;
    auto add_node = [&](ovra_tensor* t, int id) {
        sched->node_backend_ids[cg->n_nodes] = id;
        cg->nodes[cg->n_nodes++] = t;
    };
    auto add_leaf = [&](ovra_tensor* t, int id) {
        sched->leaf_backend_ids[cg->n_leafs] = id;
        cg->leafs[cg->n_leafs++] = t;
    };

    int n_dep_nodes_added = 0;
    const int n_dep_nodes = n_deps;
    for (int s = 0; s < sched->n_splits; s++) {
        sched_split* split = &sched->splits[s];
        for (int j = 0; j < split->n_inputs; j++) {
            ovra_tensor* input = split->inputs[j];
            ovra_tensor* input_cpy = tensor_copy(sched, input, split->backend_id, sched->cur_copy);
            // Keeps the input alive until the copy is made.
            ovra_tensor* input_dep = ovra_view_tensor(sched->ctx, input);
            input_dep->src[0] = input;
            // The view comes first and is charged to the backend that holds the input, the copy to
            // the one that reads it. The allocator takes lifetimes from the node order, so neither
            // may move behind the nodes of the split.
            add_node(input_dep, tensor_backend_id(sched, input));
            add_node(input_cpy, split->backend_id);
        }
        for (int j = split->i_start; j < split->i_end; j++) {
            ovra_tensor* node = graph->nodes[j];
            if (!scratch_pending.empty()) {
                auto it = sched->hooks.scratch.find(node);
                if (it != sched->hooks.scratch.end()) {
                    for (ovra_tensor* t : it->second) {
                        // Placed directly in front of its first user, which is where its memory
                        // has to exist. Removing it from scratch_pending proves to the later
                        // checks that it came before its last user.
                        add_node(t, split->backend_id);
                        scratch_pending.erase(t);
                    }
                }
            }
            add_node(node, tensor_backend_id(sched, node));
            auto kit = sched->hooks.keep.find(node);
            if (kit == sched->hooks.keep.end()) continue;
            const std::vector<ovra_tensor*>& keep = kit->second;
            for (size_t k = 0; k < keep.size(); k += OVRA_MAX_SRC) {
                // A node that computes nothing and has the kept tensors as sources. Placed right
                // behind the node that asked, it counts as a later use, so the allocator cannot
                // hand out their memory while that node runs.
                ovra_tensor* dep = ovra_view_tensor(sched->ctx, keep[k]);
                for (size_t s2 = 0; s2 < OVRA_MAX_SRC && k + s2 < keep.size(); s2++) {
                    size_t s = s2;
                    OVRA_ASSERT(scratch_pending.count(keep[k + s]) == 0 && "add_scratch: last is before first");
                    dep->src[s] = keep[k + s];
                }
                add_node(dep, split->backend_id);
                n_dep_nodes_added++;
            }
        }
    }
    // Fails when a kept tensor was attached to something that is not a node of this graph, since
    // its dependency nodes were counted but never added.
    OVRA_ASSERT(n_dep_nodes_added == n_dep_nodes);
    OVRA_ASSERT(scratch_pending.empty() && "add_scratch: first is not a node of the graph");

    if (sched->n_copies > 1) {
        for (int i = 0; i < sched->n_graph_inputs; i++) {
            ovra_tensor* input = sched->graph_inputs[i];
            const int id = tensor_backend_id(sched, input);
            // The allocator has to see the copies of all pipeline steps, not just the current one,
            // so that they get places of their own in the layout.
            for (int c = 0; c < sched->n_copies; c++) add_leaf(tensor_copy(sched, input, id, c), id);
        }
        for (int s = 0; s < sched->n_splits; s++) {
            sched_split* split = &sched->splits[s];
            for (int j = 0; j < split->n_inputs; j++) {
                for (int c = 0; c < sched->n_copies; c++) {
                    add_leaf(tensor_copy(sched, split->inputs[j], split->backend_id, c), split->backend_id);
                }
            }
        }
    }
    for (int i = 0; i < graph->n_leafs; i++) {
        ovra_tensor* leaf = graph->leafs[i];
        add_leaf(leaf, tensor_backend_id(sched, leaf));
    }
    for (int s = 0; s < sched->n_splits; s++) sched->splits[s].graph.uid = ovra_graph_next_uid();
    return true;
}

// ---- allocation ----

static bool ovra_backend_sched_alloc_splits(ovra_backend_sched_t sched) {
    bool backend_ids_changed = false;
    // Two backends that share a buffer type count as equal, because the tensor stays in the same
    // memory. With buffer types A, B, A a change from 0 to 2 is no difference, from 0 to 1 it is.
    // An unassigned id differs from any other id.
    auto differs = [&](int a, int b) { return a != b && (a < 0 || b < 0 || sched->bufts[a] != sched->bufts[b]); };
    for (int i = 0; i < sched->graph.n_nodes && !backend_ids_changed; i++) {
        if (differs(sched->node_backend_ids[i], sched->prev_node_backend_ids[i])) backend_ids_changed = true;
    }
    for (int i = 0; i < sched->graph.n_leafs && !backend_ids_changed; i++) {
        if (differs(sched->leaf_backend_ids[i], sched->prev_leaf_backend_ids[i])) backend_ids_changed = true;
    }

    if (!backend_ids_changed && ovra_gallocr_alloc_graph(sched->galloc, &sched->graph)) return true;

    if (sched->callback_alloc) {
        sched->callback_alloc(sched, &sched->graph, backend_ids_changed,
                              sched->debug_graph_size != sched->debug_prev_graph_size, sched->callback_alloc_user_data);
    }
    // A debugging aid: level 1 aborts on a reallocation that neither a changed assignment nor a
    // changed graph size explains, and a higher level aborts on any reallocation.
    if (sched->debug_realloc > 0 &&
        ((!backend_ids_changed && sched->debug_graph_size == sched->debug_prev_graph_size) ||
         sched->debug_realloc > 1)) {
        OVRA_ABORT("%s: unexpected graph reallocation (graph size = %d, nodes = %d, leafs = %d), debug_realloc = %d\n",
                   __func__, sched->debug_graph_size, sched->graph.n_nodes, sched->graph.n_leafs,
                   sched->debug_realloc);
    }
    // Inputs may move: nothing may still be running.
    for (int b = 0; b < sched->n_backends; b++) ovra_backend_synchronize(sched->backends[b]);

    // Reserves with the explicit assignments first; the allocation that follows then places the
    // tensors in the buffers just laid out.
    if (!ovra_gallocr_reserve_n(sched->galloc, &sched->graph, sched->node_backend_ids, sched->leaf_backend_ids)) {
        OVRA_LOG_ERROR("%s: failed to reserve graph buffers\n", __func__);
        return false;
    }
    if (!ovra_gallocr_alloc_graph(sched->galloc, &sched->graph)) {
        OVRA_LOG_ERROR("%s: failed to allocate graph\n", __func__);
        return false;
    }
    return true;
}

// Asks beforehand whether each node has a backend that can run it and, if its storage is already
// allocated, use that memory. Nothing is planned or changed. On false, why receives the operator,
// tensor and sources of the first node that fails, cut to why_size; a null why or a size of 0
// skips the text.
bool ovra_backend_sched_graph_supported(ovra_backend_sched_t sched, struct ovra_cgraph* graph, char* why,
                                        size_t why_size) {
    OVRA_ASSERT(sched);
    for (int i = 0; i < graph->n_nodes; i++) {
        ovra_tensor* node = graph->nodes[i];
        if (is_view_op(node->op)) continue;
        ovra_backend_buffer_t buf = ovra_tensor_storage_buffer(node);
        bool runs = false;
        for (int b = 0; b < sched->n_backends && !runs; b++) {
            ovra_backend_t backend = sched->backends[b];
            runs = ovra_backend_supports_op(backend, node) &&
                   (buf == nullptr || ovra_backend_supports_buft(backend, ovra_backend_buffer_get_type(buf)));
        }
        if (runs) continue;
        if (why != nullptr && why_size > 0) {
            std::string text = std::string("no backend runs operator ") + ovra_op_desc(node) + " of tensor '" +
                               node->name + "' (" + ovra_type_name(node->type) + ")";
            const char* sep = " from ";
            for (int j = 0; j < OVRA_MAX_SRC; j++) {
                const ovra_tensor* src = node->src[j];
                if (src == nullptr) continue;
                text += sep + std::string("'") + src->name + "' (" + ovra_type_name(src->type) + ")";
                sep = ", ";
            }
            snprintf(why, why_size, "%s", text.c_str());
        }
        return false;
    }
    return true;
}

// Plans a graph just to size the buffers, so later graphs that fit can be allocated without
// reserving again. Nothing may be running, as the buffers can be replaced. The reset at the end
// discards the plan, and the graph must be allocated like any other before it runs.
bool ovra_backend_sched_reserve(ovra_backend_sched_t sched, struct ovra_cgraph* measure_graph) {
    OVRA_ASSERT(sched);
    OVRA_ASSERT((int)sched->hash_set.size >= measure_graph->n_nodes + measure_graph->n_leafs);
    ovra_backend_sched_synchronize(sched);
    if (!ovra_backend_sched_split_graph(sched, measure_graph)) return false;
    if (!ovra_gallocr_reserve_n(sched->galloc, &sched->graph, sched->node_backend_ids, sched->leaf_backend_ids)) {
        return false;
    }
    ovra_backend_sched_reset(sched);
    return true;
}

// Like reserve, but the result goes to sizes. It resets first, so assignments made through
// ovra_backend_sched_set_tensor_backend are dropped here, whereas reserve honours them.
bool ovra_backend_sched_reserve_size(ovra_backend_sched_t sched, struct ovra_cgraph* measure_graph, size_t* sizes) {
    OVRA_ASSERT(sched);
    OVRA_ASSERT((int)sched->hash_set.size >= measure_graph->n_nodes + measure_graph->n_leafs);
    OVRA_ASSERT(sizes);
    ovra_backend_sched_reset(sched);
    ovra_backend_sched_synchronize(sched);
    if (!ovra_backend_sched_split_graph(sched, measure_graph)) return false;
    return ovra_gallocr_reserve_n_size(sched->galloc, &sched->graph, sched->node_backend_ids,
                                       sched->leaf_backend_ids, sizes);
}

// Plans and allocates a graph. A plan that is still in place must be reset first, as the assertion
// demands. The pipeline copy moves on with each call: with 4 copies the runs use 0, 1, 2, 3, 0. On
// failure is_alloc stays false, so the half finished plan is not run.
bool ovra_backend_sched_alloc_graph(ovra_backend_sched_t sched, struct ovra_cgraph* graph) {
    OVRA_ASSERT(sched);
    OVRA_ASSERT((int)sched->hash_set.size >= graph->n_nodes + graph->n_leafs);
    OVRA_ASSERT(!sched->is_alloc);
    sched->cur_copy = sched->next_copy;
    sched->next_copy = (sched->next_copy + 1) % sched->n_copies;
    if (!ovra_backend_sched_split_graph(sched, graph)) return false;
    if (!ovra_backend_sched_alloc_splits(sched)) return false;
    sched->is_alloc = true;
    return true;
}

// ---- compute ----

// Copies input t of split split_id into its copy; true for a direct upload,
// which the caller completes by synchronising the split backend.
static bool copy_input(ovra_backend_sched_t sched, int split_id, ovra_tensor* t) {
    const sched_split* split = &sched->splits[split_id];
    const int b = split->backend_id;
    ovra_backend_t split_backend = sched->backends[b];
    ovra_tensor* c = tensor_copy(sched, t, b, sched->cur_copy);
    const int s_id = tensor_backend_id(sched, t);
    ovra_backend_t input_backend = s_id >= 0 ? sched->backends[s_id] : nullptr;
    ovra_backend_event_t split_event = sched->events[b][sched->cur_copy];

    // The download was started while the previous split ran. Waiting for its event is all that
    // remains to be done, because the data goes straight into the copy.
    if (split_id == sched->prefetch_split) {
        for (int k = 0; k < sched->n_prefetched; k++) {
            if (sched->prefetched[k] != t) continue;
            ovra_backend_event_t event = sched->prefetch_events[sched->prefetch_backend];
            OVRA_ASSERT(event);
            ovra_backend_event_synchronize(event);
            return false;
        }
    }

    ovra_backend_buffer_t storage = ovra_tensor_storage_buffer(t);
    // A direct upload hands the backend a pointer to the host data without an intermediate step.
    // It needs a single pipeline copy, hence no event, a source on the CPU in host memory, and a
    // non-empty tensor that is not a host weight. The data must stay unchanged until the caller
    // has synchronised.
    if (sched->direct_upload[b] && split_event == nullptr && input_backend &&
        ovra_backend_dev_type(ovra_backend_get_device(input_backend)) == OVRA_BACKEND_DEVICE_TYPE_CPU && storage &&
        ovra_backend_buffer_is_host(storage) && !is_host_weight(t) && ovra_nbytes(t) > 0) {
        ovra_backend_tensor_set_async(split_backend, c, t->data, 0, ovra_nbytes(t));
        return true;
    }

    // Before the copy is overwritten, earlier work that may still read it has to finish. The event
    // covers just the last use of this pipeline copy, while without events the whole backend has
    // to drain.
    auto wait_split_backend = [&]() {
        if (split_event) {
            ovra_backend_event_synchronize(split_event);
        } else {
            ovra_backend_synchronize(split_backend);
        }
    };

    if (t->flags & OVRA_TENSOR_FLAG_INPUT) {
        // The caller may overwrite its data once we return: copy now.
        wait_split_backend();
        ovra_backend_tensor_copy(t, c);
        return false;
    }

    if (split_event) {
        ovra_backend_event_wait(split_backend, split_event);
    } else {
        ovra_backend_synchronize(split_backend);
    }
    // The callback may transfer a host weight in its own way, and it gets the split's graph to see
    // how the weight is used. If it returns false, the normal ways of copying follow.
    if (sched->callback_input_copy && is_host_weight(t) &&
        sched->callback_input_copy(split_backend, t, c, const_cast<ovra_cgraph*>(&split->graph),
                                   sched->callback_input_copy_user_data)) {
        return false;
    }
    // The asynchronous copy is tried first. If the backend has none or declines this pair, both
    // sides are brought to rest and the copy is made synchronously.
    if (split_backend->iface.cpy_tensor_async &&
        split_backend->iface.cpy_tensor_async(input_backend, split_backend, t, c)) {
        return false;
    }
    ovra_backend_synchronize(input_backend);
    wait_split_backend();
    ovra_backend_tensor_copy(t, c);
    return false;
}

// Starts downloads of results split i + 1 needs in host memory while split i runs.
static void prefetch_next(ovra_backend_sched_t sched, int i) {
    // Emptied before any early return, so copy_input cannot find entries that belong to an earlier
    // split.
    sched->n_prefetched = 0;
    if (i >= sched->n_splits - 1) return;
    const int b = sched->splits[i].backend_id;
    ovra_backend_t backend = sched->backends[b];
    if (backend->iface.get_tensor_async == nullptr) return;
    const sched_split* cur = &sched->splits[i];
    const sched_split* next = &sched->splits[i + 1];
    for (int j = 0; j < next->n_inputs && sched->n_prefetched < OVRA_SCHED_MAX_PREFETCH; j++) {
        ovra_tensor* t = next->inputs[j];
        if (t->flags & OVRA_TENSOR_FLAG_INPUT) continue;
        // The result must be on the backend that runs split i, since that backend performs the
        // download.
        if (tensor_backend_id(sched, t) != b) continue;
        ovra_tensor* c = tensor_copy(sched, t, next->backend_id, sched->cur_copy);
        if (c == nullptr || c->buffer == nullptr || !ovra_backend_buffer_is_host(c->buffer)) continue;
        ovra_backend_buffer_t storage = ovra_tensor_storage_buffer(t);
        if (storage == nullptr || ovra_backend_buffer_get_usage(storage) != OVRA_BACKEND_BUFFER_USAGE_COMPUTE) continue;
        // Split i must not write the tensor, or the download could fetch the old values. Writing
        // through another view of the same storage counts as well, so the comparison is made on
        // the underlying tensor. Such inputs are left to copy_input.
        ovra_tensor* st = t->view_src ? t->view_src : t;
        bool written = false;
        for (int k = 0; k < cur->graph.n_nodes && !written; k++) {
            ovra_tensor* n = cur->graph.nodes[k];
            if (is_view_op(n->op)) continue;
            written = n == st || n->view_src == st;
        }
        if (written) continue;
        if (!sched->prefetch_event_made[b]) {
            sched->prefetch_event_made[b] = 1;
            sched->prefetch_events[b] = ovra_backend_event_new(ovra_backend_get_device(backend));
        }
        if (sched->prefetch_events[b] == nullptr) break;
        ovra_backend_tensor_get_async(backend, t, c->data, 0, ovra_nbytes(t));
        sched->prefetched[sched->n_prefetched++] = t;
    }
    if (sched->n_prefetched > 0) {
        sched->prefetch_split = i + 1;
        sched->prefetch_backend = b;
        // Recorded behind the last download, so a single event covers the whole list.
        ovra_backend_event_record(sched->prefetch_events[b], backend);
    }
}

// Runs the splits in order. For each one the ordinary inputs are brought in first, then the
// downloads for the next split are started, then the host weights are copied and finally the nodes
// are submitted. It returns at the first split that fails, and on success work may still be
// running.
static enum ovra_status ovra_backend_sched_compute_splits(ovra_backend_sched_t sched) {
    for (int i = 0; i < sched->n_splits; i++) {
        sched_split* split = &sched->splits[i];
        const int b = split->backend_id;
        ovra_backend_t split_backend = sched->backends[b];

        // Input copies are what normally makes a split wait for the backend before it. A split
        // without inputs may still read results of the previous one in shared memory, so the wait
        // has to be made explicitly.
        if (split->n_inputs == 0 && i > 0 && sched->splits[i - 1].backend_id != b) {
            const int p = sched->splits[i - 1].backend_id;
            if (sched->events[p][sched->cur_copy]) {
                ovra_backend_event_synchronize(sched->events[p][sched->cur_copy]);
            } else {
                ovra_backend_synchronize(sched->backends[p]);
            }
        }

        bool direct = false;
        for (int j = 0; j < split->n_inputs; j++) {
            ovra_tensor* t = split->inputs[j];
            if (is_host_weight(t) || !sched->hv_input_needed[hash_id(sched, t)]) continue;
            direct |= copy_input(sched, i, t);
        }
        // One wait completes all direct uploads of this split. It comes before the prefetch and
        // the computation, either of which may write to host memory that an upload is still
        // reading.
        if (direct) ovra_backend_synchronize(split_backend);

        prefetch_next(sched, i);

        for (int j = 0; j < split->n_inputs; j++) {
            ovra_tensor* t = split->inputs[j];
            if (!is_host_weight(t) || !sched->hv_input_needed[hash_id(sched, t)]) continue;
            copy_input(sched, i, t);
        }

        if (sched->callback_eval == nullptr) {
            enum ovra_status status = ovra_backend_graph_compute_async(split_backend, &split->graph);
            if (status != OVRA_EXIT_SUCCESS) return status;
        } else {
            // Run up to each node the caller wants to see, then hand it over.
            for (int j0 = 0; j0 < split->graph.n_nodes;) {
                ovra_tensor* t = split->graph.nodes[j0];
                bool need = sched->callback_eval(t, true, sched->callback_eval_user_data);
                int j1 = j0;
                // The callback is asked with true whether it wants to see a node, and nodes it
                // does not want are gathered into one run. If it wants just node 1 of three, the
                // views are [0, 2) and [2, 3).
                while (!need && j1 < split->graph.n_nodes - 1) {
                    t = split->graph.nodes[++j1];
                    need = sched->callback_eval(t, true, sched->callback_eval_user_data);
                }
                struct ovra_cgraph gv = ovra_graph_view(&split->graph, j0, j1 + 1);
                enum ovra_status status = ovra_backend_graph_compute_async(split_backend, &gv);
                if (status != OVRA_EXIT_SUCCESS) return status;
                ovra_backend_synchronize(split_backend);
                // Called with false once the data is ready, which is why the backend is
                // synchronised first. If the callback returns false, the rest of this split's
                // nodes is skipped.
                if (need && !sched->callback_eval(t, false, sched->callback_eval_user_data)) break;
                j0 = j1 + 1;
            }
        }

        // Marks the point where this pipeline copy is free again; the next run that uses it waits
        // for this event before it writes its inputs.
        if (sched->events[b][sched->cur_copy]) ovra_backend_event_record(sched->events[b][sched->cur_copy], split_backend);
    }
    return OVRA_EXIT_SUCCESS;
}

// Plans the graph if no plan is in place and then runs it. With a plan in place the graph argument
// is not looked at: the allocated plan runs again, which makes repeated steps cheap but requires a
// reset before a different graph. Results are valid after a synchronize.
enum ovra_status ovra_backend_sched_graph_compute_async(ovra_backend_sched_t sched, struct ovra_cgraph* graph) {
    OVRA_ASSERT(sched);
    if (!sched->is_reset && !sched->is_alloc) ovra_backend_sched_reset(sched);
    if (!sched->is_alloc && !ovra_backend_sched_alloc_graph(sched, graph)) return OVRA_STATUS_ALLOC_FAILED;
    return ovra_backend_sched_compute_splits(sched);
}

// The blocking form. It synchronises after a failure as well, because splits submitted before the
// failing one may still be running.
enum ovra_status ovra_backend_sched_graph_compute(ovra_backend_sched_t sched, struct ovra_cgraph* graph) {
    enum ovra_status status = ovra_backend_sched_graph_compute_async(sched, graph);
    ovra_backend_sched_synchronize(sched);
    return status;
}

// Waits for the backends. Without a plan in place it also lets the pipeline start again at copy 0,
// which is sound because nothing is using any copy by then.
void ovra_backend_sched_synchronize(ovra_backend_sched_t sched) {
    OVRA_ASSERT(sched);
    for (int b = 0; b < sched->n_backends; b++) ovra_backend_synchronize(sched->backends[b]);
    // Repeated steps without allocation keep using the same input copies.
    if (!sched->is_alloc) sched->next_copy = 0;
}

// ---- accessors ----

int ovra_backend_sched_get_n_splits(ovra_backend_sched_t sched) {
    OVRA_ASSERT(sched);
    return sched->n_splits;
}

int ovra_backend_sched_get_n_copies(ovra_backend_sched_t sched) {
    OVRA_ASSERT(sched);
    return sched->n_copies;
}

ovra_backend_buffer_type_t ovra_backend_sched_get_buffer_type(ovra_backend_sched_t sched, ovra_backend_t backend) {
    OVRA_ASSERT(sched);
    int backend_index = ::backend_index(sched, backend);
    OVRA_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    return sched->bufts[backend_index];
}

size_t ovra_backend_sched_get_buffer_size(ovra_backend_sched_t sched, ovra_backend_t backend) {
    OVRA_ASSERT(sched);
    int backend_index = ::backend_index(sched, backend);
    OVRA_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    // The allocator was created with the same list of buffer types, so the backend's index is also
    // the index of its buffer.
    return ovra_gallocr_get_buffer_size(sched->galloc, backend_index);
}

// With a callback set, splits run in pieces with a synchronisation after each, as shown in
// ovra_backend_sched_compute_splits. A null callback brings back the submission of whole splits.
void ovra_backend_sched_set_eval_callback(ovra_backend_sched_t sched, ovra_backend_sched_eval_callback callback,
                                          void* user_data) {
    OVRA_ASSERT(sched);
    sched->callback_eval = callback;
    sched->callback_eval_user_data = user_data;
}

// The callback is consulted for needed host weights and returns true if it has filled the copy
// itself.
void ovra_backend_sched_set_input_copy_callback(ovra_backend_sched_t sched,
                                                ovra_backend_sched_input_copy_callback callback, void* user_data) {
    OVRA_ASSERT(sched);
    sched->callback_input_copy = callback;
    sched->callback_input_copy_user_data = user_data;
}

// The callback is told when an allocation does not fit the existing reservation, before the
// buffers are reserved again. Its two flags say whether assignments changed and whether the graph
// size changed. An explicit reserve does not trigger it.
void ovra_backend_sched_set_alloc_callback(ovra_backend_sched_t sched, ovra_backend_sched_alloc_callback callback,
                                           void* user_data) {
    OVRA_ASSERT(sched);
    sched->callback_alloc = callback;
    sched->callback_alloc_user_data = user_data;
}
