// Tensor allocators: a linear allocator over one buffer, the allocation of
// all tensors of a context, and the graph allocator that places the tensors
// of a computation graph in compute buffers with memory reuse.
#pragma once

#include "ovra-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// Places tensors one after another in an existing buffer; owns nothing.
struct ovra_tallocr {
    ovra_backend_buffer_t buffer;
    void* base;
    size_t alignment;
    size_t offset;  // bytes used so far, counted from base
};

OVRA_API struct ovra_tallocr ovra_tallocr_new(ovra_backend_buffer_t buffer);
OVRA_API enum ovra_status ovra_tallocr_alloc(struct ovra_tallocr* talloc, struct ovra_tensor* tensor);

// Allocates every tensor of a no_alloc context in buffers of one type: one
// buffer, or a multi-buffer when the type's maximum size forces several.
// Null when the context has no tensor to place or an allocation fails.
OVRA_API ovra_backend_buffer_t ovra_backend_alloc_ctx_tensors_from_buft(struct ovra_context* ctx,
                                                                         ovra_backend_buffer_type_t buft);
// The bytes the call above would allocate.
OVRA_API size_t ovra_backend_alloc_ctx_tensors_from_buft_size(struct ovra_context* ctx,
                                                              ovra_backend_buffer_type_t buft);
// The same in the backend's default buffer type.
OVRA_API ovra_backend_buffer_t ovra_backend_alloc_ctx_tensors(struct ovra_context* ctx, ovra_backend_t backend);
// The default of the buffer-type slot alloc_buffer_n.
OVRA_API ovra_backend_buffer_t ovra_backend_buft_alloc_buffer_n_default(ovra_backend_buffer_type_t buft,
                                                                         struct ovra_tensor** tensors, size_t n);

// ---- graph allocator ----

typedef struct ovra_gallocr* ovra_gallocr_t;

// One buffer id per buffer type; ids with the same type share memory.
OVRA_API ovra_gallocr_t ovra_gallocr_new_n(ovra_backend_buffer_type_t* bufts, int n_bufs);
OVRA_API void ovra_gallocr_free(ovra_gallocr_t galloc);
// Plans the graph and (re)allocates the buffers the plan needs. Null id arrays
// mean id 0 for every node or leaf. False when a buffer cannot be allocated.
OVRA_API bool ovra_gallocr_reserve_n(ovra_gallocr_t galloc, struct ovra_cgraph* graph, const int* node_buffer_ids,
                                     const int* leaf_buffer_ids);
// Plans without allocating and reports the bytes every id would need. False
// when the plan's own tables cannot be allocated.
OVRA_API bool ovra_gallocr_reserve_n_size(ovra_gallocr_t galloc, struct ovra_cgraph* graph,
                                          const int* node_buffer_ids, const int* leaf_buffer_ids, size_t* sizes);
// Places the graph's tensors from the last plan, planning again first when the
// graph no longer fits it (possible only with one buffer id). False when the
// graph cannot be placed.
OVRA_API bool ovra_gallocr_alloc_graph(ovra_gallocr_t galloc, struct ovra_cgraph* graph);
OVRA_API size_t ovra_gallocr_get_buffer_size(ovra_gallocr_t galloc, int buffer_id);

#ifdef __cplusplus
}
#endif
