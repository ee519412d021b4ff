// The dynamic allocator below the graph allocator: plans offsets in up to 16
// virtual chunks with best-fit reuse of freed ranges, touching no memory.
#pragma once

#include "ovra-alloc.h"
#include "ovra-backend-impl.h"

#define MAX_FREE_BLOCKS 256
#define OVRA_DYN_MAX_CHUNKS 16

#ifdef __cplusplus
extern "C" {
#endif

struct ovra_free_block {
    size_t offset;
    size_t size;
};

struct ovra_dyn_chunk {
    struct ovra_free_block free_blocks[MAX_FREE_BLOCKS];  // sorted by offset
    int n_free_blocks;
    size_t max_size;  // highest end offset handed out: the chunk's buffer size
};

struct ovra_buffer_address {
    int chunk;
    size_t offset;
};

struct ovra_dyn_tallocr {
    size_t alignment;
    size_t max_chunk_size;
    struct ovra_dyn_chunk* chunks[OVRA_DYN_MAX_CHUNKS];
    int n_chunks;
    // Every chunk record, made with the allocator: planning never runs out of memory midway.
    struct ovra_dyn_chunk* pool;
};

OVRA_API struct ovra_dyn_tallocr* ovra_dyn_tallocr_new(size_t alignment, size_t max_chunk_size);
OVRA_API void ovra_dyn_tallocr_free(struct ovra_dyn_tallocr* alloc);
OVRA_API struct ovra_buffer_address ovra_dyn_tallocr_alloc(struct ovra_dyn_tallocr* alloc, size_t size,
                                                           const struct ovra_tensor* tensor);
OVRA_API void ovra_dyn_tallocr_free_bytes(struct ovra_dyn_tallocr* alloc, struct ovra_buffer_address addr,
                                          size_t size);
OVRA_API void ovra_dyn_tallocr_reset(struct ovra_dyn_tallocr* alloc);

// The context's tensors in creation order, in a new array (free with free()); null when none.
OVRA_API struct ovra_tensor** ovra_backend_alloc_ctx_tensors_from_buft_collect(struct ovra_context* ctx, size_t* n);
// The default of the buffer-type slot get_alloc_size_n.
OVRA_API size_t ovra_backend_buft_get_alloc_size_n_default(ovra_backend_buffer_type_t buft,
                                                           struct ovra_tensor** tensors, size_t n);

#ifdef __cplusplus
}
#endif
