// Backend, buffer, device and registry interfaces, tensor data transfer and
// the scheduler. Every handle is a plain record whose first member is a table
// of operations filled by its implementation; empty optional slots get their
// default in the ovra_backend_* wrappers.
#pragma once

#include "ovra.h"

#ifdef __cplusplus
extern "C" {
#endif

// Declared ahead of their definitions because the operation tables below take handles to records
// that are defined later; the buffer type's table, for example, already returns buffers.
struct ovra_backend_buffer_type;
struct ovra_backend_buffer;
struct ovra_backend;
struct ovra_backend_device;
struct ovra_backend_reg;
struct ovra_backend_event;

// A handle is a plain pointer: copying one shares the record and passes on no ownership, and const
// on a handle protects the pointer, not the record.
typedef struct ovra_backend_buffer_type* ovra_backend_buffer_type_t;
typedef struct ovra_backend_buffer* ovra_backend_buffer_t;
typedef struct ovra_backend* ovra_backend_t;
typedef struct ovra_backend_device* ovra_backend_dev_t;
typedef struct ovra_backend_reg* ovra_backend_reg_t;
typedef struct ovra_backend_event* ovra_backend_event_t;

// ---- buffer types ----

struct ovra_backend_buffer_type_i {
    // The slots get the handle itself as their argument, so an implementation finds its own state
    // through the record's context.
    const char* (*get_name)(ovra_backend_buffer_type_t buft);
    ovra_backend_buffer_t (*alloc_buffer)(ovra_backend_buffer_type_t buft, size_t size);
    // Allocates for n tensors in one go; ovra_backend_buft_alloc_buffer_n_default is what runs
    // when a type leaves this slot empty.
    ovra_backend_buffer_t (*alloc_buffer_n)(ovra_backend_buffer_type_t buft, struct ovra_tensor** tensors, size_t n);
    size_t (*get_alignment)(ovra_backend_buffer_type_t buft);
    // The limit in bytes for one buffer. Allocating a whole context splits its tensors over
    // several buffers when they do not fit under it.
    size_t (*get_max_size)(ovra_backend_buffer_type_t buft);
    // Takes the tensor and not a byte count, so a type can ask for more room than the tensor's
    // data fills, for example for padding. Planning with the plain data size could then make
    // neighbours overlap.
    size_t (*get_alloc_size)(ovra_backend_buffer_type_t buft, const struct ovra_tensor* tensor);
    size_t (*get_alloc_size_n)(ovra_backend_buffer_type_t buft, struct ovra_tensor** tensors, size_t n);
    bool (*is_host)(ovra_backend_buffer_type_t buft);
};

// Describes one kind of memory and holds no tensor data itself; buffers point back to it through
// their buft member.
struct ovra_backend_buffer_type {
    struct ovra_backend_buffer_type_i iface;
    ovra_backend_dev_t device;  // null for the plain CPU buffer types
    void* context;
};

// ---- buffers ----

enum ovra_backend_buffer_usage {
    // Zero, so a zero-initialised buffer record starts with no particular usage.
    OVRA_BACKEND_BUFFER_USAGE_ANY = 0,
    OVRA_BACKEND_BUFFER_USAGE_WEIGHTS = 1,
    OVRA_BACKEND_BUFFER_USAGE_COMPUTE = 2,
};

struct ovra_backend_buffer_i {
    void (*free_buffer)(ovra_backend_buffer_t buffer);
    // The address from which places in the buffer are counted; a linear allocator keeps it as its
    // base and adds its offset to it.
    void* (*get_base)(ovra_backend_buffer_t buffer);
    // Runs when a tensor is placed in the buffer, so the implementation can prepare per-tensor
    // state. Its status is what ovra_backend_tensor_alloc returns, so a failure here reaches the
    // code that places the tensor.
    enum ovra_status (*init_tensor)(ovra_backend_buffer_t buffer, struct ovra_tensor* tensor);
    void (*memset_tensor)(ovra_backend_buffer_t buffer, struct ovra_tensor* tensor, uint8_t value, size_t offset,
                          size_t size);
    // Writes size bytes from data into the tensor, beginning offset bytes into it. The offset
    // applies to the tensor, not to data, which is read from its start.
    void (*set_tensor)(ovra_backend_buffer_t buffer, struct ovra_tensor* tensor, const void* data, size_t offset,
                       size_t size);
    void (*get_tensor)(ovra_backend_buffer_t buffer, const struct ovra_tensor* tensor, void* data, size_t offset,
                       size_t size);
    // Moves n_copies blocks of size bytes each. Block i lies at offset + i * stride_tensor in the
    // tensor and at i * stride_data in data. With size 16, n_copies 3, offset 0, stride_tensor 64
    // and stride_data 16, packed bytes 0, 16 and 32 go to tensor bytes 0, 64 and 128.
    void (*set_tensor_2d)(ovra_backend_buffer_t buffer, struct ovra_tensor* tensor, const void* data, size_t offset,
                          size_t size, size_t n_copies, size_t stride_tensor, size_t stride_data);
    void (*get_tensor_2d)(ovra_backend_buffer_t buffer, const struct ovra_tensor* tensor, void* data, size_t offset,
                          size_t size, size_t n_copies, size_t stride_tensor, size_t stride_data);
    // Unlike the set and get slots this one returns a bool: an implementation can turn down a
    // source it cannot read directly, and the data then has to travel another way.
    bool (*cpy_tensor)(ovra_backend_buffer_t buffer, const struct ovra_tensor* src, struct ovra_tensor* dst);
    // Fills the whole buffer with one byte value, whatever tensors lie in it; memset_tensor is the
    // slot for a range of a single tensor.
    void (*clear)(ovra_backend_buffer_t buffer, uint8_t value);
    void (*reset)(ovra_backend_buffer_t buffer);
    // Batch form of set_tensor: the arrays run in parallel, so entry i of tensors, data, offsets
    // and sizes describes one transfer, and each array must hold n entries.
    void (*set_tensors)(ovra_backend_buffer_t buffer, struct ovra_tensor** tensors, const void** data,
                        size_t* offsets, size_t* sizes, size_t n);
    void (*get_tensors)(ovra_backend_buffer_t buffer, struct ovra_tensor** tensors, void** data, size_t* offsets,
                        size_t* sizes, size_t n);
    // One result covers all n pairs, so an implementation has no means to report that it copied
    // just some of them.
    bool (*cpy_tensors)(ovra_backend_buffer_t buffer, struct ovra_tensor** srcs, struct ovra_tensor** dsts,
                        size_t n);
};

struct ovra_backend_buffer {
    // Held by value: ovra_backend_buffer_init takes the table as a struct, so buffers of the same
    // type can still carry different operations.
    struct ovra_backend_buffer_i iface;
    ovra_backend_buffer_type_t buft;
    void* context;
    size_t size;
    enum ovra_backend_buffer_usage usage;
};

// ---- backends ----

struct ovra_backend_graph_hooks {
    // Keep `tensor` alive until `node` has run.
    void (*add_dep)(void* user_data, struct ovra_tensor* tensor, struct ovra_tensor* node);
    // A scratch tensor of nbytes, allocated just before `first` and alive until `last` has run.
    struct ovra_tensor* (*add_scratch)(void* user_data, size_t nbytes, struct ovra_tensor* first,
                                       struct ovra_tensor* last);
    // Handed back as the first argument of both hooks, which are plain function pointers and have
    // no other way to reach the state of whoever supplied them.
    void* user_data;
};

// Opaque to callers. A plan has meaning just to the backend that created it and must go back to
// that backend's plan slots, including graph_plan_free.
typedef void* ovra_backend_graph_plan_t;

struct ovra_backend_i {
    const char* (*get_name)(ovra_backend_t backend);
    void (*free)(ovra_backend_t backend);
    // The copy may still be pending when the call returns, so data has to stay valid and unchanged
    // until the backend has been synchronized.
    void (*set_tensor_async)(ovra_backend_t backend, struct ovra_tensor* tensor, const void* data, size_t offset,
                             size_t size);
    // The bytes in data can be relied on only after a synchronize; until then the caller must
    // neither read nor release that memory.
    void (*get_tensor_async)(ovra_backend_t backend, const struct ovra_tensor* tensor, void* data, size_t offset,
                             size_t size);
    void (*set_tensor_2d_async)(ovra_backend_t backend, struct ovra_tensor* tensor, const void* data, size_t offset,
                                size_t size, size_t n_copies, size_t stride_tensor, size_t stride_data);
    void (*get_tensor_2d_async)(ovra_backend_t backend, const struct ovra_tensor* tensor, void* data, size_t offset,
                                size_t size, size_t n_copies, size_t stride_tensor, size_t stride_data);
    // Called on the destination backend's table, the source backend first.
    bool (*cpy_tensor_async)(ovra_backend_t backend_src, ovra_backend_t backend_dst, const struct ovra_tensor* src,
                             struct ovra_tensor* dst);
    // Waits until the work queued on this backend has finished, which is what makes the results of
    // the async slots usable.
    void (*synchronize)(ovra_backend_t backend);
    // The plan slots split preparation from execution: create once, compute as often as needed,
    // update when the graph changes, then free. graph_compute takes the graph directly and needs
    // no plan.
    ovra_backend_graph_plan_t (*graph_plan_create)(ovra_backend_t backend, const struct ovra_cgraph* cgraph);
    void (*graph_plan_free)(ovra_backend_t backend, ovra_backend_graph_plan_t plan);
    void (*graph_plan_update)(ovra_backend_t backend, ovra_backend_graph_plan_t plan,
                              const struct ovra_cgraph* cgraph);
    enum ovra_status (*graph_plan_compute)(ovra_backend_t backend, ovra_backend_graph_plan_t plan);
    enum ovra_status (*graph_compute)(ovra_backend_t backend, struct ovra_cgraph* cgraph);
    // The two event slots order work between backends: one backend records the event at a point in
    // its queue, and another waits for it before going on with its own.
    void (*event_record)(ovra_backend_t backend, ovra_backend_event_t event);
    void (*event_wait)(ovra_backend_t backend, ovra_backend_event_t event);
    // May change the graph, hence the non-const pointer. Compute memory is reused once a tensor is
    // no longer needed, so a backend that reorders or merges nodes has to report longer lifetimes
    // through the hooks; otherwise a tensor's memory could be given away before its last reader
    // has run.
    void (*graph_optimize)(ovra_backend_t backend, struct ovra_cgraph* cgraph, struct ovra_backend_graph_hooks* hooks);
};

// One running instance made from a device. Several backends can come from the same device, each
// with its own context.
struct ovra_backend {
    ovra_guid_t guid;
    struct ovra_backend_i iface;
    ovra_backend_dev_t device;
    void* context;
};

// Keeps its device because the free and synchronize wrappers take just the event, while the slots
// behind them sit in the device's table and need the device too.
struct ovra_backend_event {
    ovra_backend_dev_t device;
    void* context;
};

// ---- devices ----

enum ovra_backend_device_type {
    // The values are identifiers and not a ranking: ovra_backend_init_best prefers GPU, then IGPU,
    // then CPU, although CPU has the lowest number. It does not pick ACCEL or META.
    OVRA_BACKEND_DEVICE_TYPE_CPU = 0,
    OVRA_BACKEND_DEVICE_TYPE_GPU = 1,
    OVRA_BACKEND_DEVICE_TYPE_IGPU = 2,
    OVRA_BACKEND_DEVICE_TYPE_ACCEL = 3,
    OVRA_BACKEND_DEVICE_TYPE_META = 4,
};

// Flags to look at before relying on an optional feature; buffer_from_host_ptr, for one, has the
// name of the device slot it speaks for, and events concerns the event slots.
struct ovra_backend_dev_caps {
    bool async;
    bool host_buffer;
    bool buffer_from_host_ptr;
    bool events;
    bool load_from_host;
    bool direct_host_upload;
};

// Filled in by get_props in a record the caller supplies. The texts are bare pointers, so the
// caller does not own them and must not free them.
struct ovra_backend_dev_props {
    const char* name;
    const char* description;
    size_t memory_free;
    size_t memory_total;
    enum ovra_backend_device_type type;
    const char* device_id;  // may be null
    struct ovra_backend_dev_caps caps;
};

struct ovra_backend_device_i {
    const char* (*get_name)(ovra_backend_dev_t dev);
    const char* (*get_description)(ovra_backend_dev_t dev);
    // Returns both figures through out pointers; the same pair appears as memory_free and
    // memory_total in the properties.
    void (*get_memory)(ovra_backend_dev_t dev, size_t* free, size_t* total);
    enum ovra_backend_device_type (*get_type)(ovra_backend_dev_t dev);
    void (*get_props)(ovra_backend_dev_t dev, struct ovra_backend_dev_props* props);
    ovra_backend_t (*init_backend)(ovra_backend_dev_t dev, const char* params);
    ovra_backend_buffer_type_t (*get_buffer_type)(ovra_backend_dev_t dev);
    ovra_backend_buffer_type_t (*get_host_buffer_type)(ovra_backend_dev_t dev);
    // Wraps memory that already exists in place of allocating new memory. max_tensor_size tells
    // the implementation the largest single tensor it must be able to hold in one piece.
    ovra_backend_buffer_t (*buffer_from_host_ptr)(ovra_backend_dev_t dev, void* ptr, size_t size,
                                                  size_t max_tensor_size);
    // Receives the operation's tensor and not just an operator code, so the answer can depend on
    // its types, shape and sources.
    bool (*supports_op)(ovra_backend_dev_t dev, const struct ovra_tensor* op);
    // A separate question from supports_op: a device may be able to run an operation yet not reach
    // the memory its data lies in. A node that is already placed needs a yes to both.
    bool (*supports_buft)(ovra_backend_dev_t dev, ovra_backend_buffer_type_t buft);
    bool (*offload_op)(ovra_backend_dev_t dev, const struct ovra_tensor* op);
    ovra_backend_event_t (*event_new)(ovra_backend_dev_t dev);
    void (*event_free)(ovra_backend_dev_t dev, ovra_backend_event_t event);
    void (*event_synchronize)(ovra_backend_dev_t dev, ovra_backend_event_t event);
};

struct ovra_backend_device {
    struct ovra_backend_device_i iface;
    // The registry entry this device belongs to, which leads from a device back to the entry's
    // get_proc_address.
    ovra_backend_reg_t reg;
    void* context;
};

// ---- registry entries ----

#define OVRA_BACKEND_API_VERSION 3

struct ovra_backend_reg_i {
    const char* (*get_name)(ovra_backend_reg_t reg);
    // The valid indices for get_device run from 0 to this count minus 1.
    size_t (*get_device_count)(ovra_backend_reg_t reg);
    ovra_backend_dev_t (*get_device)(ovra_backend_reg_t reg, size_t index);
    // Looks up an extra function by name and returns an untyped pointer. The caller must cast it
    // to the exact signature, which the compiler cannot check.
    void* (*get_proc_address)(ovra_backend_reg_t reg, const char* name);
};

struct ovra_backend_reg {
    // Sits before the table, so it can be read without relying on the table's layout;
    // OVRA_BACKEND_API_VERSION is the number this header stands for.
    int api_version;
    struct ovra_backend_reg_i iface;
    void* context;
};

// ---- buffer type wrappers ----

OVRA_API const char* ovra_backend_buft_name(ovra_backend_buffer_type_t buft);
// The caller owns the returned buffer and gives it back with ovra_backend_buffer_free.
OVRA_API ovra_backend_buffer_t ovra_backend_buft_alloc_buffer(ovra_backend_buffer_type_t buft, size_t size);
OVRA_API ovra_backend_buffer_t ovra_backend_buft_alloc_buffer_n(ovra_backend_buffer_type_t buft,
                                                                struct ovra_tensor** tensors, size_t n);
// Tensor addresses in a buffer of this type must be multiples of this value. With 32, a tensor
// that would start at offset 40 has to move up to 64.
OVRA_API size_t ovra_backend_buft_get_alignment(ovra_backend_buffer_type_t buft);
OVRA_API size_t ovra_backend_buft_get_max_size(ovra_backend_buffer_type_t buft);
OVRA_API size_t ovra_backend_buft_get_alloc_size(ovra_backend_buffer_type_t buft, const struct ovra_tensor* tensor);
OVRA_API size_t ovra_backend_buft_get_alloc_size_n(ovra_backend_buffer_type_t buft, struct ovra_tensor** tensors,
                                                   size_t n);
// Whether the CPU can use addresses in such a buffer directly; if not, data must go through the
// tensor set and get calls.
OVRA_API bool ovra_backend_buft_is_host(ovra_backend_buffer_type_t buft);
// Can be null, as the plain CPU buffer types have no device, so check the result before passing it
// to a device wrapper.
OVRA_API ovra_backend_dev_t ovra_backend_buft_get_device(ovra_backend_buffer_type_t buft);

// ---- buffer wrappers ----

OVRA_API ovra_backend_buffer_t ovra_backend_buffer_init(ovra_backend_buffer_type_t buft,
                                                        struct ovra_backend_buffer_i iface, void* context,
                                                        size_t size);
// Tensors placed in the buffer keep pointing into it, so their data must not be used after this
// call.
OVRA_API void ovra_backend_buffer_free(ovra_backend_buffer_t buffer);
OVRA_API const char* ovra_backend_buffer_name(ovra_backend_buffer_t buffer);
OVRA_API size_t ovra_backend_buffer_get_size(ovra_backend_buffer_t buffer);
OVRA_API void* ovra_backend_buffer_get_base(ovra_backend_buffer_t buffer);
OVRA_API enum ovra_status ovra_backend_buffer_init_tensor(ovra_backend_buffer_t buffer, struct ovra_tensor* tensor);
OVRA_API size_t ovra_backend_buffer_get_alignment(ovra_backend_buffer_t buffer);
OVRA_API size_t ovra_backend_buffer_get_alloc_size(ovra_backend_buffer_t buffer, const struct ovra_tensor* tensor);
OVRA_API void ovra_backend_buffer_clear(ovra_backend_buffer_t buffer, uint8_t value);
OVRA_API bool ovra_backend_buffer_is_host(ovra_backend_buffer_t buffer);
// The usage is set in a separate step because ovra_backend_buffer_init takes no such argument.
OVRA_API void ovra_backend_buffer_set_usage(ovra_backend_buffer_t buffer, enum ovra_backend_buffer_usage usage);
OVRA_API enum ovra_backend_buffer_usage ovra_backend_buffer_get_usage(ovra_backend_buffer_t buffer);
OVRA_API ovra_backend_buffer_type_t ovra_backend_buffer_get_type(ovra_backend_buffer_t buffer);
OVRA_API void ovra_backend_buffer_reset(ovra_backend_buffer_t buffer);
// True for the kind of buffer that allocating a context returns when the type's maximum size
// forces several; its tensors do not lie in one block of memory.
OVRA_API bool ovra_backend_buffer_is_multi_buffer(ovra_backend_buffer_t buffer);
// Whether a buffer or backend belongs to the meta implementation.
OVRA_API bool ovra_backend_buffer_is_meta(ovra_backend_buffer_t buffer);
OVRA_API bool ovra_backend_is_meta(ovra_backend_t backend);

// ---- tensor data transfer ----

OVRA_API void ovra_backend_tensor_set(struct ovra_tensor* tensor, const void* data, size_t offset, size_t size);
// Takes no backend: the transfer slots belong to the buffer's table, so the tensor must already be
// placed in a buffer.
OVRA_API void ovra_backend_tensor_get(const struct ovra_tensor* tensor, void* data, size_t offset, size_t size);
OVRA_API void ovra_backend_tensor_set_2d(struct ovra_tensor* tensor, const void* data, size_t offset, size_t size,
                                         size_t n_copies, size_t stride_tensor, size_t stride_data);
OVRA_API void ovra_backend_tensor_get_2d(const struct ovra_tensor* tensor, void* data, size_t offset, size_t size,
                                         size_t n_copies, size_t stride_tensor, size_t stride_data);
OVRA_API void ovra_backend_tensor_memset(struct ovra_tensor* tensor, uint8_t value, size_t offset, size_t size);
// Copying raw bytes from one tensor to another gives a meaningful result only when their layouts
// agree.
OVRA_API bool ovra_are_same_layout(const struct ovra_tensor* a, const struct ovra_tensor* b);
// The source comes first and the destination second, the reverse of memcpy.
OVRA_API void ovra_backend_tensor_copy(struct ovra_tensor* src, struct ovra_tensor* dst);

OVRA_API void ovra_backend_tensor_set_async(ovra_backend_t backend, struct ovra_tensor* tensor, const void* data,
                                            size_t offset, size_t size);
OVRA_API void ovra_backend_tensor_get_async(ovra_backend_t backend, const struct ovra_tensor* tensor, void* data,
                                            size_t offset, size_t size);
OVRA_API void ovra_backend_tensor_set_2d_async(ovra_backend_t backend, struct ovra_tensor* tensor, const void* data,
                                               size_t offset, size_t size, size_t n_copies, size_t stride_tensor,
                                               size_t stride_data);
OVRA_API void ovra_backend_tensor_get_2d_async(ovra_backend_t backend, const struct ovra_tensor* tensor, void* data,
                                               size_t offset, size_t size, size_t n_copies, size_t stride_tensor,
                                               size_t stride_data);
// Takes both backends because either end may have queued work that the copy must be ordered with.
OVRA_API void ovra_backend_tensor_copy_async(ovra_backend_t backend_src, ovra_backend_t backend_dst,
                                             struct ovra_tensor* src, struct ovra_tensor* dst);

// Places a tensor at addr inside buffer; returns the buffer's init_tensor status.
OVRA_API enum ovra_status ovra_backend_tensor_alloc(ovra_backend_buffer_t buffer, struct ovra_tensor* tensor,
                                                    void* addr);
// Needs no address, unlike ovra_backend_tensor_alloc: a view takes its place from the tensor it
// looks into, which must therefore be placed first.
OVRA_API enum ovra_status ovra_backend_view_init(struct ovra_tensor* tensor);

// ---- backend wrappers ----

OVRA_API const char* ovra_backend_name(ovra_backend_t backend);
OVRA_API void ovra_backend_free(ovra_backend_t backend);
OVRA_API ovra_backend_dev_t ovra_backend_get_device(ovra_backend_t backend);
OVRA_API ovra_backend_buffer_type_t ovra_backend_get_default_buffer_type(ovra_backend_t backend);
OVRA_API ovra_backend_buffer_t ovra_backend_alloc_buffer(ovra_backend_t backend, size_t size);
OVRA_API void ovra_backend_synchronize(ovra_backend_t backend);
// May return before the graph has run, so synchronize the backend before reading results or
// releasing the graph's memory.
OVRA_API enum ovra_status ovra_backend_graph_compute_async(ovra_backend_t backend, struct ovra_cgraph* cgraph);
OVRA_API bool ovra_backend_supports_op(ovra_backend_t backend, const struct ovra_tensor* op);
OVRA_API bool ovra_backend_supports_buft(ovra_backend_t backend, ovra_backend_buffer_type_t buft);
OVRA_API bool ovra_backend_offload_op(ovra_backend_t backend, const struct ovra_tensor* op);

// ---- events ----

OVRA_API ovra_backend_event_t ovra_backend_event_new(ovra_backend_dev_t device);
OVRA_API void ovra_backend_event_free(ovra_backend_event_t event);
// Takes the event first, while ovra_backend_event_wait takes the backend first; in the backend's
// table both slots take the backend first.
OVRA_API void ovra_backend_event_record(ovra_backend_event_t event, ovra_backend_t backend);
// Blocks the calling thread until the event is reached, whereas ovra_backend_event_wait makes a
// backend's queue wait.
OVRA_API void ovra_backend_event_synchronize(ovra_backend_event_t event);
OVRA_API void ovra_backend_event_wait(ovra_backend_t backend, ovra_backend_event_t event);

// ---- device and registry-entry wrappers ----

OVRA_API const char* ovra_backend_dev_name(ovra_backend_dev_t device);
OVRA_API const char* ovra_backend_dev_description(ovra_backend_dev_t device);
OVRA_API void ovra_backend_dev_memory(ovra_backend_dev_t device, size_t* free, size_t* total);
OVRA_API enum ovra_backend_device_type ovra_backend_dev_type(ovra_backend_dev_t device);
OVRA_API void ovra_backend_dev_get_props(ovra_backend_dev_t device, struct ovra_backend_dev_props* props);
OVRA_API ovra_backend_reg_t ovra_backend_dev_backend_reg(ovra_backend_dev_t device);
// The new backend belongs to the caller, who releases it with ovra_backend_free.
OVRA_API ovra_backend_t ovra_backend_dev_init(ovra_backend_dev_t device, const char* params);
OVRA_API ovra_backend_buffer_type_t ovra_backend_dev_buffer_type(ovra_backend_dev_t device);
OVRA_API ovra_backend_buffer_type_t ovra_backend_dev_host_buffer_type(ovra_backend_dev_t device);
OVRA_API ovra_backend_buffer_t ovra_backend_dev_buffer_from_host_ptr(ovra_backend_dev_t device, void* ptr,
                                                                     size_t size, size_t max_tensor_size);
OVRA_API bool ovra_backend_dev_supports_op(ovra_backend_dev_t device, const struct ovra_tensor* op);

OVRA_API const char* ovra_backend_reg_name(ovra_backend_reg_t reg);
OVRA_API size_t ovra_backend_reg_dev_count(ovra_backend_reg_t reg);
OVRA_API ovra_backend_dev_t ovra_backend_reg_dev_get(ovra_backend_reg_t reg, size_t index);
OVRA_API void* ovra_backend_reg_get_proc_address(ovra_backend_reg_t reg, const char* name);

// ---- plain CPU buffer types ----

#define OVRA_TENSOR_ALIGNMENT 32

OVRA_API ovra_backend_buffer_type_t ovra_backend_cpu_buffer_type(void);
// Wraps caller memory (32-byte aligned) that the caller keeps owning.
OVRA_API ovra_backend_buffer_t ovra_backend_cpu_buffer_from_ptr(void* ptr, size_t size);

// ---- registry ----

OVRA_API void ovra_backend_register(ovra_backend_reg_t reg);
OVRA_API size_t ovra_backend_reg_count(void);
OVRA_API ovra_backend_reg_t ovra_backend_reg_get(size_t index);
OVRA_API ovra_backend_reg_t ovra_backend_reg_by_name(const char* name);
OVRA_API size_t ovra_backend_dev_count(void);
// Indexes the devices of the whole registry, while ovra_backend_reg_dev_get counts within one
// entry; the two indices are not interchangeable.
OVRA_API ovra_backend_dev_t ovra_backend_dev_get(size_t index);
OVRA_API ovra_backend_dev_t ovra_backend_dev_by_name(const char* name);
// Returns a single device even if several share the type; walk the device list by index to see the
// others.
OVRA_API ovra_backend_dev_t ovra_backend_dev_by_type(enum ovra_backend_device_type type);
OVRA_API ovra_backend_t ovra_backend_init_by_type(enum ovra_backend_device_type type, const char* params);
// The first device whose name matches without regard to case, or null.
OVRA_API ovra_backend_t ovra_backend_init_by_name(const char* name, const char* params);
// The first discrete GPU, else integrated GPU, else CPU device; null when none
// exists or its backend cannot be made.
OVRA_API ovra_backend_t ovra_backend_init_best(void);

// Loading backend libraries: one file by path, the best variant of a backend
// by name, or every known backend.
OVRA_API ovra_backend_reg_t ovra_backend_load(const char* path);
OVRA_API ovra_backend_reg_t ovra_backend_load_best(const char* name, bool silent, const char* search_path);
OVRA_API void ovra_backend_load_all(void);

// Entry points a backend library exports.
typedef ovra_backend_reg_t (*ovra_backend_init_t)(void);
// Gives a number by which variants of one backend library can be compared when the best is to be
// loaded.
typedef int (*ovra_backend_score_t)(void);

// ---- scheduler ----

#define OVRA_SCHED_MAX_BACKENDS 16

typedef struct ovra_backend_sched* ovra_backend_sched_t;

// With ask true: does the caller want to see t's data? With ask false (after
// t was computed): should the current split go on?
typedef bool (*ovra_backend_sched_eval_callback)(struct ovra_tensor* t, bool ask, void* user_data);
// True: the callback filled input_copy itself and the scheduler must not copy.
typedef bool (*ovra_backend_sched_input_copy_callback)(ovra_backend_t split_backend, struct ovra_tensor* input,
                                                       struct ovra_tensor* input_copy, struct ovra_cgraph* split_graph,
                                                       void* user_data);
// Called before every re-reservation.
typedef void (*ovra_backend_sched_alloc_callback)(ovra_backend_sched_t sched, struct ovra_cgraph* graph,
                                                  bool backend_ids_changed, bool graph_size_changed, void* user_data);

// backends and bufts run in parallel with n_backends entries, at most OVRA_SCHED_MAX_BACKENDS;
// graph_size bounds the graphs the scheduler has to handle.
OVRA_API ovra_backend_sched_t ovra_backend_sched_new(ovra_backend_t* backends, ovra_backend_buffer_type_t* bufts,
                                                     int n_backends, size_t graph_size, bool parallel,
                                                     bool op_offload);
OVRA_API void ovra_backend_sched_free(ovra_backend_sched_t sched);
// Pass the largest graph expected, so that the buffers planned here also suffice for smaller ones
// and need not grow between runs.
OVRA_API bool ovra_backend_sched_reserve(ovra_backend_sched_t sched, struct ovra_cgraph* measure_graph);
// Whether every node of the graph has a backend of the scheduler that runs it (and, for a
// node already placed in a buffer, also reads that buffer). When one has none, its operator,
// name and types and those of its sources are written to why (when not null) and false is
// returned: such a graph cannot be scheduled.
OVRA_API bool ovra_backend_sched_graph_supported(ovra_backend_sched_t sched, struct ovra_cgraph* graph, char* why,
                                                 size_t why_size);
// False when memory for the plan runs short (logged).
OVRA_API bool ovra_backend_sched_reserve_size(ovra_backend_sched_t sched, struct ovra_cgraph* measure_graph,
                                              size_t* sizes);
// A split is a part of the graph that runs on one backend; data needed from another backend has to
// be copied in, so more splits usually mean more transfers.
OVRA_API int ovra_backend_sched_get_n_splits(ovra_backend_sched_t sched);
OVRA_API int ovra_backend_sched_get_n_copies(ovra_backend_sched_t sched);
OVRA_API ovra_backend_buffer_type_t ovra_backend_sched_get_buffer_type(ovra_backend_sched_t sched,
                                                                       ovra_backend_t backend);
OVRA_API size_t ovra_backend_sched_get_buffer_size(ovra_backend_sched_t sched, ovra_backend_t backend);
// Assign nodes before the graph is allocated: the splits and the placement in buffers follow from
// the assignments.
OVRA_API void ovra_backend_sched_set_tensor_backend(ovra_backend_sched_t sched, struct ovra_tensor* node,
                                                    ovra_backend_t backend);
OVRA_API ovra_backend_t ovra_backend_sched_get_tensor_backend(ovra_backend_sched_t sched, struct ovra_tensor* node);
// Gives the graph's tensors their memory, so input data can be written only after this succeeds
// and before the graph is computed.
OVRA_API bool ovra_backend_sched_alloc_graph(ovra_backend_sched_t sched, struct ovra_cgraph* graph);
OVRA_API enum ovra_status ovra_backend_sched_graph_compute(ovra_backend_sched_t sched, struct ovra_cgraph* graph);
// Returns without waiting for the results; ovra_backend_sched_synchronize must come before they
// are read.
OVRA_API enum ovra_status ovra_backend_sched_graph_compute_async(ovra_backend_sched_t sched,
                                                                 struct ovra_cgraph* graph);
OVRA_API void ovra_backend_sched_synchronize(ovra_backend_sched_t sched);
OVRA_API void ovra_backend_sched_reset(ovra_backend_sched_t sched);
// user_data is handed back to the callback unchanged and must outlive its use there. Stopping at a
// tensor to show it breaks a split into smaller pieces, so ask only for the tensors that matter.
OVRA_API void ovra_backend_sched_set_eval_callback(ovra_backend_sched_t sched,
                                                   ovra_backend_sched_eval_callback callback, void* user_data);
OVRA_API void ovra_backend_sched_set_input_copy_callback(ovra_backend_sched_t sched,
                                                         ovra_backend_sched_input_copy_callback callback,
                                                         void* user_data);
OVRA_API void ovra_backend_sched_set_alloc_callback(ovra_backend_sched_t sched,
                                                    ovra_backend_sched_alloc_callback callback, void* user_data);

#ifdef __cplusplus
}
#endif
