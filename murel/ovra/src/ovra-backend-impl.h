// Internal helpers shared by the backend, allocator, scheduler and registry sources.
#pragma once

#include "ovra-backend.h"
#include "ovra-impl.h"

#ifdef __cplusplus
extern "C" {
#endif

// A buffer standing for several allocated together; takes ownership of the
// parts (the array is copied). Its buffer type is the first part's.
OVRA_API ovra_backend_buffer_t ovra_backend_multi_buffer_alloc_buffer(ovra_backend_buffer_t* buffers,
                                                                      size_t n_buffers);

// The buffer a tensor's bytes live in: the view source's for a view.
static inline ovra_backend_buffer_t ovra_tensor_storage_buffer(const struct ovra_tensor* t) {
    return t->view_src ? t->view_src->buffer : t->buffer;
}

// Operations that only reinterpret their source's data.
static inline bool ovra_op_is_empty(enum ovra_op op) {
    return op == OVRA_OP_NONE || op == OVRA_OP_RESHAPE || op == OVRA_OP_VIEW || op == OVRA_OP_PERMUTE ||
           op == OVRA_OP_TRANSPOSE;
}

#ifdef __cplusplus
}
#endif
