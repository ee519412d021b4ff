// The expert cache: keeps the most used mixture-of-experts weights of
// host-resident layers in device banks, looks up the router's selection
// before each cached layer's expert products and uploads the misses.
#pragma once

#include "ovra-backend.h"
#include "ovra.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct murel_model;

struct murel_moe_cache_stats {
    uint64_t hits = 0;
    uint64_t misses = 0;  // CPU and uploaded
    uint64_t misses_cpu = 0;
    uint64_t uploaded_bytes = 0;
};

struct murel_moe_cache_pair {
    int32_t expert;
    int32_t slot;
};

// The CPU share of one step: its 16-bit fixed-point fraction and the layer's
// carried remainder.
struct murel_moe_cache_share {
    int32_t share16 = 0;
    int32_t* carry = nullptr;
};

// Replacement state of one group of layers sharing a bank.
struct murel_moe_cache_state {
    static constexpr int32_t crf_half_life = 128;
    static constexpr int32_t n_class = 8;

    int32_t n_expert = 0;
    int32_t n_slots = 0;
    uint32_t not_cached = 0;

    std::vector<int32_t*> slot_maps;  // per model layer; null outside the group

    std::vector<int32_t> occupant;  // il * n_expert + e, or -1
    std::vector<int32_t> prev;
    std::vector<int32_t> next;
    int32_t class_head[n_class] = {};
    int32_t class_tail[n_class] = {};
    std::vector<int8_t> slot_class;
    int32_t n_filled = 0;

    std::vector<float> score;       // per layer and expert
    std::vector<int64_t> last_use;  // per layer and expert
    std::vector<int64_t> clock;     // per layer

    std::vector<uint32_t> seen;
    uint32_t epoch = 0;

    std::vector<int32_t> unique;
    std::vector<int32_t> misses;
    std::vector<uint64_t> token_masks;

    void init(int32_t n_layer, int32_t n_expert, int32_t n_slots);

    // False (nothing changed but the selection marks) when the step selects
    // more distinct experts than there are slots.
    bool lookup(int32_t il, const int32_t* ids, size_t n_ids, int32_t n_tokens, int32_t n_used, int32_t n_cpu_slots,
                murel_moe_cache_share share, std::vector<murel_moe_cache_pair>& uploads,
                std::vector<murel_moe_cache_pair>& cpu, int32_t& hits);

    // Class of an expert score: the integer part of its base-2 logarithm, capped.
    static int32_t class_of(float score);

  private:
    void unlink(int32_t s);
    void append(int32_t s, int32_t c);
    void touch(int32_t s, int32_t c);
    int32_t choose_victim(int32_t il) const;
};

struct murel_moe_cache_device {
    ovra_backend_t backend = nullptr;
    ovra_backend_buffer_type_t buft = nullptr;
    uint64_t host_bytes = 0;
    double weight = 0.0;
    ovra_context* ctx = nullptr;
    ovra_backend_buffer_t buf = nullptr;
    uint64_t bank_bytes = 0;
};

struct murel_moe_cache_group {
    int32_t id = 0;  // index into devices
    std::vector<ovra_tensor*> templates;
    std::vector<int32_t> layer_ids;
    std::vector<ovra_tensor*> banks;
    uint64_t group_bytes = 0;
    int32_t n_slots = 0;
    murel_moe_cache_state state;
};

struct murel_moe_cache_layer {
    int32_t group = -1;
    ovra_tensor* slot_map = nullptr;
    ovra_tensor* slot_map_cpu = nullptr;
    ovra_tensor* cpu_map = nullptr;
    std::vector<int32_t> cpu_marked;
    int32_t carry = 0;
    std::vector<ovra_tensor*> weights;
};

// What a cached layer's products need: bank slots and, with a CPU part, the
// expert ids computed from the host weights.
struct murel_moe_cache_lookup {
    int32_t il = -1;
    ovra_tensor* slots = nullptr;    // I32 [n_used, n_tokens]
    ovra_tensor* cpu_ids = nullptr;  // I32 [n_used, n_tokens] or null
};

// The layer's expert weights as the mixture-of-experts block holds them.
struct murel_moe_cache_lookup_args {
    int32_t il = -1;
    ovra_tensor* up_exps = nullptr;
    ovra_tensor* gate_exps = nullptr;
    ovra_tensor* down_exps = nullptr;
    ovra_tensor* gate_up_exps = nullptr;
    bool weighted_inputs = false;  // inputs are scaled by the router weights before the products
};

// The graph under construction, as the graph-building context hands it over.
struct murel_moe_cache_graph {
    ovra_context* ctx = nullptr;
    ovra_cgraph* gf = nullptr;
    ovra_backend_sched_t sched = nullptr;
    bool has_loras = false;
    std::function<void(ovra_tensor* cur, const char* name, int il)> cb;  // may be empty
};

// Builds the expert products; with use_cache the ids are bank slots, else expert ids.
using murel_moe_mul_mat_id_fn = ovra_tensor* (*)(ovra_tensor* cur, ovra_tensor* selected, ovra_tensor* ids,
                                                 bool use_cache, void* user_data);

struct murel_moe_cache {
    explicit murel_moe_cache(const murel_model& model) : model(model) {}
    ~murel_moe_cache();
    murel_moe_cache(const murel_moe_cache&) = delete;
    murel_moe_cache& operator=(const murel_moe_cache&) = delete;

    const murel_model& model;

    int32_t n_used_max = 0;
    murel_moe_cache_stats stats_small;
    murel_moe_cache_stats stats_large;
    uint64_t large_batch_copies = 0;
    uint64_t large_batch_bytes = 0;

    std::vector<murel_moe_cache_device> devices;
    std::vector<murel_moe_cache_group> groups;
    std::vector<murel_moe_cache_layer> layers;

    struct weight_view {
        int32_t il;
        int32_t j;
        ovra_tensor* view;
    };
    std::unordered_map<const ovra_tensor*, weight_view> weight_views;

    struct slot_map_input {
        int32_t il;
        bool cpu_part;
    };
    std::unordered_map<const ovra_tensor*, slot_map_input> slot_map_inputs;

    std::vector<int32_t> ids_scratch;
    std::vector<murel_moe_cache_pair> uploads;
    std::vector<murel_moe_cache_pair> cpu;

    int32_t share16 = 0;
    int32_t n_cpu_slots = 0;
    float cpu_share = 0.0f;

    FILE* trace = nullptr;
    std::string trace_path;

    ovra_context* ctx_slot_maps = nullptr;
    ovra_context* ctx_views = nullptr;
    ovra_backend_buffer_t buf_slot_maps = nullptr;
    uint64_t slot_map_bytes = 0;

    murel_moe_cache_lookup build_lookup(const murel_moe_cache_graph& g, const murel_moe_cache_lookup_args& args,
                                        ovra_tensor* selected);
    ovra_tensor* build_mul_mat_id(const murel_moe_cache_graph& g, const murel_moe_cache_lookup& lookup,
                                  ovra_tensor* cur, ovra_tensor* selected, murel_moe_mul_mat_id_fn fn,
                                  void* user_data);
    // Scheduler input copy: true when the cache filled the copy itself.
    bool on_split(ovra_backend_t backend, ovra_tensor* src, ovra_tensor* copy, ovra_cgraph* split);
    // Device-to-device copy of the cached run starting at `first`; 0 when not served.
    int64_t copy_experts(ovra_backend_t backend, const ovra_tensor* weight, ovra_tensor* copy, int64_t first,
                         int64_t last);
    ovra_tensor* get_cached_weight(const ovra_tensor* weight) const;

    std::map<ovra_backend_buffer_type_t, size_t> memory_breakdown() const;

    // Trace records; a failed write is logged and ends the recording.
    void trace_write_header(double weight_sum);
    void trace_write_step(int32_t il, int32_t n_used, const int32_t* ids, size_t n_ids);
    void trace_close();

  private:
    bool trace_put(const void* data, size_t n);
};

// The cache over the GPU backends among the context's backends (bufts: their
// buffer types); throws a runtime error when it cannot be built. A model
// without host-resident experts yields an inert cache.
std::unique_ptr<murel_moe_cache> murel_moe_cache_create(const murel_model& model, bool no_alloc,
                                                        const std::vector<ovra_backend_t>& backends,
                                                        const std::vector<ovra_backend_buffer_type_t>& bufts,
                                                        size_t moe_cache_size, float moe_cache_cpu_share);
void murel_moe_cache_free(murel_moe_cache* cache);

// Scheduler callback for ovra_backend_sched_set_input_copy_callback (user data: the cache).
bool murel_moe_cache_input_copy_cb(ovra_backend_t backend, ovra_tensor* input, ovra_tensor* input_copy,
                                   ovra_cgraph* split_graph, void* user_data);

// A trace file read back for examination or replay.
struct murel_moe_trace {
    struct group {
        uint32_t device = 0;
        uint32_t n_expert = 0;
        std::vector<uint32_t> layers;
        double weight = 0.0;
        double weight_sum = 0.0;
        uint64_t group_bytes = 0;
        uint64_t host_bytes = 0;
        uint64_t alignment = 0;
        std::vector<uint64_t> strides;
    };
    struct step {
        uint32_t layer = 0;
        uint32_t n_used = 0;
        std::vector<int32_t> ids;
    };
    uint32_t n_layer = 0;
    uint32_t n_used_max = 0;
    std::vector<group> groups;
    std::vector<step> steps;
};

// Throws a runtime error naming the path and the fault for a damaged file.
murel_moe_trace murel_moe_trace_read(const std::string& path);
