// Fitting the model-load and context parameters to the free memory of the
// devices: measurements by weightless loads, the memory breakdown table and
// the encoding of a per-device layer placement into load parameters.
#pragma once

#include "murel.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class common_json;

// A second model that runs beside the fitted one (a draft model).
struct fit_extra_model {
    std::vector<std::string> paths;
    const murel_model_params* mparams = nullptr;
    murel_context_params* cparams = nullptr;
    bool shares_target = false;  // the target's own next-token head: its weights are not counted again
};

// The fit stopped without an answer.
struct common_params_fit_exception : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// 0 fitted (or nothing to change), 1 no fit possible, 2 an error while
// measuring. On 1 and 2 the parameters and both buffers are left as they
// were. tensor_split (murel_max_devices() floats) may be null with one
// device; tensor_buft_overrides must hold murel_max_tensor_buft_overrides()
// entries; margins one entry a device (entry 0 is the host's without devices).
int common_fit_params(const std::vector<std::string>& paths, murel_model_params* mparams,
                      murel_context_params* cparams, float* tensor_split,
                      murel_buft_override_rule* tensor_buft_overrides, const size_t* margins, uint32_t n_ctx_min,
                      const fit_extra_model* extra, int32_t log_level);

// ---- layer placement ----

// What leaves a device from its first partial layer.
enum layer_fraction : uint32_t {
    LAYER_FRACTION_ATTN = 1,     // the feed-forward block; attention stays
    LAYER_FRACTION_UP = 2,       // gate, gate_up and down; attention and up stay
    LAYER_FRACTION_GATE = 3,     // down only
    LAYER_FRACTION_EXPERTS = 4,  // the expert tensors
};

struct layer_placement {
    uint32_t n_layer = 0;  // layers of the device, the output layer counting as one after the repeating ones
    uint32_t n_part = 0;   // the last n_part of them are partial
    uint32_t overflow_type = LAYER_FRACTION_EXPERTS;
};

// The override pattern of one layer and fraction, built once and kept for the
// process. Throws std::runtime_error for a layer index of 1000 or more.
const char* overflow_pattern(uint32_t il, uint32_t type);

// Writes a placement into n_gpu_layers, tensor_split and
// tensor_buft_overrides of mparams (and the two buffers). L counts the
// repeating layers and the output layer's predecessors, X the next-token
// layers outside L. Throws common_params_fit_exception when the overrides do
// not fit the buffer.
void apply_placement(const std::vector<layer_placement>& placements,
                     const std::vector<ovra_backend_buffer_type_t>& overflow_bufts, uint32_t L, uint32_t X,
                     float* tensor_split, murel_buft_override_rule* overrides, murel_model_params& mparams);

// ---- measurement and the breakdown table ----

// One record a device of the model, then one for the host.
struct device_memory_data {
    int64_t total = 0;
    int64_t free = 0;
    int64_t model = 0;
    int64_t context = 0;
    int64_t compute = 0;
};

struct fit_model_figures {
    std::vector<ovra_backend_dev_t> devices;
    uint32_t L = 0;  // layers (with the next-token layers when they are loaded)
    uint32_t X = 0;  // next-token layers not loaded and not in L
    uint32_t T = 0;  // training context size
    uint32_t E = 0;  // experts
};

// Loads the model without weights, creates the context and attributes its
// memory to the devices and the host. Throws std::runtime_error on failure.
std::vector<device_memory_data> common_get_device_memory_data(const std::vector<std::string>& paths,
                                                              const murel_model_params& mparams,
                                                              const murel_context_params& cparams,
                                                              fit_model_figures& figures, int32_t log_level);

enum memory_breakdown_kind : int32_t {
    MEMORY_BREAKDOWN_DEVICE = 0,
    MEMORY_BREAKDOWN_HOST = 1,
    MEMORY_BREAKDOWN_BUFFER_TYPE = 2,
};

struct memory_breakdown_row {
    int32_t kind = MEMORY_BREAKDOWN_DEVICE;
    std::string name;
    std::string description;  // devices only, without vendor prefixes
    uint64_t total = 0;       // devices only
    uint64_t free = 0;        // devices only
    uint64_t model = 0;
    uint64_t context = 0;
    uint64_t compute = 0;
};

std::vector<memory_breakdown_row> memory_breakdown_rows(const murel_context* ctx);
// The aligned lines of the table, each ending in a newline.
std::vector<std::string> memory_breakdown_lines(const std::vector<memory_breakdown_row>& rows);
// The data of the "fit_memory_breakdown" event: {"unit": "MiB", "rows": [...]},
// one object per row with the table's figures.
common_json memory_breakdown_json(const std::vector<memory_breakdown_row>& rows);
// Logs the table at trace verbosity and, in JSONL mode, sends the event.
void common_memory_breakdown_print(const murel_context* ctx);
