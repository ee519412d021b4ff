// Records shared by the meta device, buffer and backend sources.
#pragma once

#include "ovra-backend-impl.h"
#include "ovra-meta.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

using ovra_meta_ss = ovra_backend_meta_split_state;

struct ovra_backend_meta_device_context {
    std::vector<ovra_backend_dev_t> simple_devs;
    ovra_backend_meta_get_split_state_t get_split_state = nullptr;
    void* get_split_state_ud = nullptr;
    std::string name;
    std::string description;
};

struct ovra_backend_meta_buffer_type_context {
    std::vector<ovra_backend_buffer_type_t> simple_bufts;
    std::string name;
};

// Member tensors of the meta tensors placed in one pass.
struct ovra_backend_meta_tensor_set {
    std::vector<ovra_context*> ctxs;  // one per member
    std::map<const ovra_tensor*, std::vector<ovra_tensor*>> tensors;

    ovra_backend_meta_tensor_set() = default;
    ovra_backend_meta_tensor_set(const ovra_backend_meta_tensor_set&) = delete;
    ovra_backend_meta_tensor_set& operator=(const ovra_backend_meta_tensor_set&) = delete;
    ~ovra_backend_meta_tensor_set() { release(); }

    // False, with nothing kept, when a member's context cannot be allocated.
    bool init(size_t n_members, size_t n_records);
    void release();
};

struct ovra_backend_meta_split_cache_entry {
    ovra_meta_ss state;
    unsigned char snapshot[offsetof(ovra_tensor, extra) + sizeof(void*)];
};

struct ovra_backend_meta_buffer_context {
    ovra_backend_meta_tensor_set first;   // weights placed by alloc_buffer_n
    ovra_backend_meta_tensor_set alt[2];  // graph tensors, alternating between rebuilds
    int32_t cur = 0;
    int32_t next = 0;
    std::vector<ovra_backend_buffer_t> bufs;
    std::map<std::pair<const ovra_tensor*, bool>, ovra_backend_meta_split_cache_entry> split_cache;
    int32_t debug = 0;

    ovra_backend_meta_tensor_set& set_of(const ovra_tensor* t) {
        return first.tensors.count(t) ? first : alt[cur];
    }
};

bool ovra_backend_buffer_is_meta_impl(ovra_backend_buffer_t buffer);
ovra_backend_meta_buffer_context* ovra_backend_meta_buf_ctx(ovra_backend_buffer_t buffer);
ovra_meta_ss ovra_backend_meta_split_state_make(ovra_backend_split_axis axis);
bool ovra_meta_axis_is_dim(int axis);
// Sum over segments s of nr[s] * ne[s*n_bufs + j]: member j's total share.
int64_t ovra_meta_share(const ovra_meta_ss& ss, size_t n_bufs, size_t j);
ovra_backend_t ovra_backend_meta_device_init_backend(ovra_backend_dev_t dev, const char* params);
void ovra_backend_meta_set_tensor_async(ovra_backend_t backend, ovra_tensor* tensor, const void* data, size_t offset,
                                        size_t size);
void ovra_backend_meta_get_tensor_async(ovra_backend_t backend, const ovra_tensor* tensor, void* data,
                                        size_t offset, size_t size);
ovra_backend_meta_device_context* ovra_backend_meta_dev_ctx(ovra_backend_dev_t dev);
