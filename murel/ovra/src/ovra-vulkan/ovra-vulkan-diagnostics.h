// The backend's optional instruments: the performance logger, debug labels,
// the memory logger and the fusion statistics.
#pragma once

#include "ovra-vulkan-impl.h"

#include <map>
#include <string>
#include <vector>

// ---- performance logger ----

struct vk_perf_logger {
    vk_device device;
    std::map<std::string, std::vector<uint64_t>> timings;
    std::map<std::string, std::vector<uint64_t>> flops;
    uint32_t print_count = 0;
};

// The timestamp queries of one backend context's graphs.
struct vk_perf_state {
    vk_perf_logger logger;
    VkQueryPool query_pool = VK_NULL_HANDLE;
    uint32_t num_queries = 0;
    uint32_t query_idx = 0;
    std::vector<const ovra_tensor*> query_nodes;
    std::vector<const char*> query_fusion_names;
    std::vector<int> query_fusion_node_count;
    std::vector<int> query_node_idx;
};

// Floating-point operations of a node; 0 for operators without a rule.
uint64_t ovra_vk_node_flop_count(const ovra_tensor* node);
// The timing key of a node (with the fusion that starts there, or null).
std::string ovra_vk_perf_logger_node_name(const vk_device_struct& d, const ovra_tensor* node,
                                          const char* fusion_name, uint64_t* node_flops);
// The timing table, or "" while the print is not due; clears the maps when printed.
std::string ovra_vk_perf_logger_format(vk_perf_logger& logger, bool force, uint32_t frequency);
void ovra_vk_perf_logger_print_timings(vk_perf_logger& logger, bool force);

// Graph-compute hooks; each does nothing while the logger is off.
void ovra_vk_perf_init(ovra_backend_vk_context* ctx);
void ovra_vk_perf_begin_graph(ovra_backend_vk_context* ctx, const ovra_cgraph* cgraph);
void ovra_vk_perf_after_node(ovra_backend_vk_context* ctx, const ovra_cgraph* cgraph, int node_idx,
                             const char* fusion_name, int fused_count);
// Concurrent mode: a timestamp at a barrier of the node encoder, before node_idx.
void ovra_vk_perf_at_barrier(ovra_backend_vk_context* ctx, vk_context_struct& subctx, int node_idx);
void ovra_vk_perf_end_graph(ovra_backend_vk_context* ctx, const ovra_cgraph* cgraph);
void ovra_vk_perf_cleanup(ovra_backend_vk_context* ctx);

// ---- debug labels ----

std::string ovra_vk_dispatch_label_text(const std::string& pipeline, uint32_t wg0, uint32_t wg1, uint32_t wg2);
std::string ovra_vk_node_label_text(const ovra_cgraph* cgraph, int node_idx, int fused_count);

// An open label: closed when the scope ends.
class vk_debug_label_scope {
public:
    vk_debug_label_scope() = default;
    vk_debug_label_scope(const vk_debug_label_scope&) = delete;
    vk_debug_label_scope& operator=(const vk_debug_label_scope&) = delete;
    ~vk_debug_label_scope() { close(); }
    void close();
    vk_context_struct* ctx = nullptr;
    vk_queue* queue = nullptr;
};
void ovra_vk_begin_debug_label(vk_debug_label_scope& scope, vk_context_struct& subctx, const std::string& name);
void ovra_vk_begin_queue_label(vk_debug_label_scope& scope, vk_queue* queue, const char* name);

// ---- memory logger ----

struct vk_memory_logger {
    std::map<VkBuffer, uint64_t> allocations;
    uint64_t total_device = 0;
    uint64_t total_host = 0;
};
std::string ovra_vk_format_size(uint64_t bytes);
void ovra_vk_memory_logger_log_allocation(const vk_buffer& buf, uint64_t size);
void ovra_vk_memory_logger_log_deallocation(const vk_buffer& buf);

// ---- fusion statistics ----

void ovra_vk_fusion_stats_record(vk_device_struct& d, const std::string& name);
// The five functions outside tools look up by name; null for any other name.
void* ovra_vk_fusion_proc_address(const char* name);
