// The model's private record: statistics, mappings and locks, buffers and
// the per-layer placement.
#pragma once

#include "murel-model.h"
#include "murel-mmap.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

constexpr size_t MUREL_MAX_DEVICES = 16;

// A non-null override list whose first rule has a pattern.
bool murel_has_buft_overrides(const murel_buft_override_rule* rules);

struct murel_model::impl {
    uint64_t n_elements = 0;
    uint64_t n_bytes = 0;
    std::string desc;
    int32_t ftype = 0;

    // Declared before the buffers: released after them.
    murel_mmaps mappings;
    murel_mlocks mlock_bufs;
    murel_mlocks mlock_mmaps;

    // Every buffer-type context with its buffers, in creation order.
    std::vector<std::pair<ovra_context*, std::vector<ovra_backend_buffer_t>>> ctxs_bufs;

    buft_list cpu_buft_list;
    std::map<ovra_backend_dev_t, buft_list> gpu_buft_list;

    murel_layer_placement pl_input;
    murel_layer_placement pl_output;
    std::vector<murel_layer_placement> pl_layers;

    bool has_tensor_overrides = false;
    std::vector<float> tensor_split;  // 16 entries when the parameters carried fractions

    impl() = default;
    ~impl();
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;
};
