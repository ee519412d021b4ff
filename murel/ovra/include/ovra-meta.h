// The meta backend: several member devices presented as one device. Tensors
// placed in its buffers are split among the members by split states; graphs
// run as one graph per member with all-reduce steps where partial sums meet.
#pragma once

#include "ovra-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OVRA_BACKEND_META_MAX_DEVICES 16
#define OVRA_BACKEND_META_MAX_SEGMENTS 16

enum ovra_backend_split_axis
#ifdef __cplusplus
    : int32_t
#endif
{
    OVRA_BACKEND_SPLIT_AXIS_0 = 0,
    OVRA_BACKEND_SPLIT_AXIS_1 = 1,
    OVRA_BACKEND_SPLIT_AXIS_2 = 2,
    OVRA_BACKEND_SPLIT_AXIS_3 = 3,
    OVRA_BACKEND_SPLIT_AXIS_MIRRORED = 10,  // every member holds a full copy
    OVRA_BACKEND_SPLIT_AXIS_PARTIAL = 11,   // full shape on every member; the value is their sum
    OVRA_BACKEND_SPLIT_AXIS_NONE = 98,      // not a meta tensor (a view of host memory)
    OVRA_BACKEND_SPLIT_AXIS_UNKNOWN = 99,
};

// Along a split dimension the extent is made of the segments in order,
// segment s repeated nr[s] times; inside each repetition member j owns the
// next ne[s*n_members + j] elements.
struct ovra_backend_meta_split_state {
    enum ovra_backend_split_axis axis;
    int64_t ne[OVRA_BACKEND_META_MAX_SEGMENTS * OVRA_BACKEND_META_MAX_DEVICES];
    uint32_t nr[OVRA_BACKEND_META_MAX_SEGMENTS];
    uint32_t n_segments;
};

// How a placed (not computed) tensor is split; supplied by the meta device's creator.
typedef struct ovra_backend_meta_split_state (*ovra_backend_meta_get_split_state_t)(const struct ovra_tensor* tensor,
                                                                                   void* user_data);

OVRA_API const char* ovra_backend_split_axis_name(enum ovra_backend_split_axis axis);
// Same axis and the same total share of every member.
OVRA_API bool ovra_backend_meta_split_states_equal(const struct ovra_backend_meta_split_state* a,
                                                   const struct ovra_backend_meta_split_state* b, size_t n_bufs);

// ---- device and buffer type ----

// The same (members, function, user data) always gives the same device, which lives until exit.
OVRA_API ovra_backend_dev_t ovra_backend_meta_device(ovra_backend_dev_t* devs, size_t n_devs,
                                                     ovra_backend_meta_get_split_state_t get_split_state,
                                                     void* user_data);
OVRA_API ovra_backend_buffer_type_t ovra_backend_meta_device_get_buffer_type(ovra_backend_dev_t dev);
OVRA_API size_t ovra_backend_meta_dev_n_devs(ovra_backend_dev_t dev);
OVRA_API ovra_backend_dev_t ovra_backend_meta_dev_simple_dev(ovra_backend_dev_t dev, size_t index);
OVRA_API ovra_backend_buffer_type_t ovra_backend_meta_buft_simple_buft(ovra_backend_buffer_type_t buft, size_t index);

OVRA_API bool ovra_backend_dev_is_meta(ovra_backend_dev_t dev);
OVRA_API bool ovra_backend_buft_is_meta(ovra_backend_buffer_type_t buft);
OVRA_API bool ovra_backend_meta_is_host_view(const struct ovra_tensor* tensor);

// ---- split states ----

// The state of a tensor in a meta buffer (cached per buffer), NONE for a view
// of host memory. assume_sync: the state once pending all-reduce steps are done.
OVRA_API struct ovra_backend_meta_split_state ovra_backend_meta_get_split_state(const struct ovra_tensor* tensor,
                                                                                 bool assume_sync);

// ---- buffers and member tensors ----

OVRA_API void ovra_backend_meta_buffer_set_usage(ovra_backend_buffer_t buffer, enum ovra_backend_buffer_usage usage);
OVRA_API size_t ovra_backend_meta_buffer_n_bufs(ovra_backend_buffer_t buffer);
OVRA_API ovra_backend_buffer_t ovra_backend_meta_buffer_simple_buffer(ovra_backend_buffer_t buffer, size_t index);
// Member j's part of a meta tensor; null when it has none yet.
OVRA_API struct ovra_tensor* ovra_backend_meta_get_simple_tensor(const struct ovra_tensor* tensor, size_t index);

// ---- backend ----

OVRA_API size_t ovra_backend_meta_n_backends(ovra_backend_t backend);
OVRA_API ovra_backend_t ovra_backend_meta_simple_backend(ovra_backend_t backend, size_t index);

// Optional communicator of a member registry, found by these names:
// "ovra_backend_comm_init", "ovra_backend_comm_allreduce_tensor", "ovra_backend_comm_free".
typedef void* (*ovra_backend_comm_init_t)(ovra_backend_t* backends, size_t n_backends);
// True: every tensor (one per member, in member order) now holds the sum over all members.
typedef bool (*ovra_backend_comm_allreduce_tensor_t)(void* comm, struct ovra_tensor** tensors);
typedef void (*ovra_backend_comm_free_t)(void* comm);

#ifdef __cplusplus
}
#endif
