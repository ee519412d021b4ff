// Internal records and helpers shared by the tensor library's own sources.
#pragma once

#include "ovra.h"

#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ovra_object {
    size_t offs;
    size_t size;
    struct ovra_object* next;
    enum ovra_object_type type;
    char padding[4];
};

struct ovra_context {
    size_t mem_size;
    void* mem_buffer;
    bool mem_buffer_owned;
    bool no_alloc;
    int n_objects;
    struct ovra_object* objects_begin;
    struct ovra_object* objects_end;
};

struct ovra_hash_set {
    size_t size;
    uint32_t* used;
    struct ovra_tensor** keys;
};

struct ovra_cgraph {
    int size;
    int n_nodes;
    int n_leafs;
    struct ovra_tensor** nodes;
    struct ovra_tensor** grads;
    struct ovra_tensor** grad_accs;
    struct ovra_tensor** leafs;
    int32_t* use_counts;
    struct ovra_hash_set visited_hash_set;
    int order;
    uint64_t uid;
};

OVRA_API size_t ovra_hash_size(size_t min_sz);
OVRA_API struct ovra_hash_set ovra_hash_set_new(size_t size);
OVRA_API void ovra_hash_set_free(struct ovra_hash_set* hash_set);
OVRA_API void ovra_hash_set_reset(struct ovra_hash_set* hash_set);
// A graph record over nodes i0 .. i1-1 of g, borrowing g's arrays.
OVRA_API struct ovra_cgraph ovra_graph_view(struct ovra_cgraph* g, int i0, int i1);
OVRA_API size_t ovra_visit_parents(struct ovra_cgraph* g, struct ovra_tensor* node, bool compute);

// ---- bit set of the hash set ----

static inline size_t ovra_bitset_size(size_t n) { return (n + 31) / 32; }
static inline bool ovra_bitset_get(const uint32_t* bitset, size_t i) {
    return (bitset[i >> 5] & (1u << (i & 31))) != 0;
}
static inline void ovra_bitset_set(uint32_t* bitset, size_t i) { bitset[i >> 5] |= (1u << (i & 31)); }
static inline void ovra_bitset_clear(uint32_t* bitset, size_t i) { bitset[i >> 5] &= ~(1u << (i & 31)); }

static inline size_t ovra_hash(const struct ovra_tensor* p) { return (size_t)(uintptr_t)p >> 4; }

static inline size_t ovra_hash_find(const struct ovra_hash_set* hash_set, const struct ovra_tensor* key) {
    size_t h = ovra_hash(key) % hash_set->size;
    size_t i = h;
    while (ovra_bitset_get(hash_set->used, i) && hash_set->keys[i] != key) {
        i = (i + 1) % hash_set->size;
        if (i == h) return OVRA_HASHSET_FULL;
    }
    return i;
}

static inline bool ovra_hash_contains(const struct ovra_hash_set* hash_set, struct ovra_tensor* key) {
    size_t i = ovra_hash_find(hash_set, key);
    return i != OVRA_HASHSET_FULL && ovra_bitset_get(hash_set->used, i);
}

// Slot of the key, inserting it when new; aborts when the set is full.
static inline size_t ovra_hash_find_or_insert(struct ovra_hash_set* hash_set, struct ovra_tensor* key) {
    size_t i = ovra_hash_find(hash_set, key);
    OVRA_ASSERT(i != OVRA_HASHSET_FULL);
    ovra_bitset_set(hash_set->used, i);
    hash_set->keys[i] = key;
    return i;
}

// ---- bit patterns of single floats ----

static inline float ovra_bits_to_f32(uint32_t w) {
    float f;
    memcpy(&f, &w, sizeof(f));
    return f;
}
static inline uint32_t ovra_f32_to_bits(float f) {
    uint32_t w;
    memcpy(&w, &f, sizeof(w));
    return w;
}

// ---- operators ----

// Element-wise operators that make each row of their result from the same
// rows of their sources: a backend may make such a node's rows where they
// are read (inside the pass of a product that reads them) instead of in a
// pass of its own.
static inline bool ovra_op_makes_rows_elementwise(enum ovra_op op) {
    switch (op) {
        case OVRA_OP_ADD:
        case OVRA_OP_SUB:
        case OVRA_OP_MUL:
        case OVRA_OP_DIV:
        case OVRA_OP_SQR:
        case OVRA_OP_SCALE:
        case OVRA_OP_UNARY:
        case OVRA_OP_GLU:
            return true;
        default:
            return false;
    }
}

// ---- operator parameters ----

static inline void ovra_set_op_params(struct ovra_tensor* tensor, const void* params, size_t params_size) {
    OVRA_ASSERT(tensor != NULL);
    OVRA_ASSERT(params_size <= OVRA_MAX_OP_PARAMS);
    memcpy(tensor->op_params, params, params_size);
}
static inline int32_t ovra_get_op_params_i32(const struct ovra_tensor* tensor, uint32_t i) {
    OVRA_ASSERT(i < OVRA_MAX_OP_PARAMS / sizeof(int32_t));
    return tensor->op_params[i];
}
static inline float ovra_get_op_params_f32(const struct ovra_tensor* tensor, uint32_t i) {
    OVRA_ASSERT(i < OVRA_MAX_OP_PARAMS / sizeof(float));
    float v;
    memcpy(&v, &tensor->op_params[i], sizeof(v));
    return v;
}
static inline void ovra_set_op_params_i32(struct ovra_tensor* tensor, uint32_t i, int32_t value) {
    OVRA_ASSERT(i < OVRA_MAX_OP_PARAMS / sizeof(int32_t));
    tensor->op_params[i] = value;
}
static inline void ovra_set_op_params_f32(struct ovra_tensor* tensor, uint32_t i, float value) {
    OVRA_ASSERT(i < OVRA_MAX_OP_PARAMS / sizeof(float));
    memcpy(&tensor->op_params[i], &value, sizeof(value));
}

#ifdef __cplusplus
}
#endif
