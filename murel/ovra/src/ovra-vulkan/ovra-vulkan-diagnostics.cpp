// The backend's optional instruments: GPU timings per operation, debug-utils
// labels, the buffer allocation log and the fusion statistics. Each costs a
// flag test while its switch is off.
#include "ovra-vulkan-diagnostics.h"
#include "vk-mul-mat.h"
#include "ovra-platform.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>

// ---- performance logger ----

uint64_t ovra_vk_node_flop_count(const ovra_tensor* node) {
    const ovra_tensor* s0 = node->src[0];
    const ovra_tensor* s1 = node->src[1];
    // The first factor is cast, so the whole product is computed in 64-bit unsigned. It counts the
    // output elements, and the matrix and 2D convolution rules multiply their cost per element by
    // it.
    const uint64_t out = (uint64_t)node->ne[0] * node->ne[1] * node->ne[2] * node->ne[3];
    switch (node->op) {
        case OVRA_OP_MUL_MAT:
        case OVRA_OP_MUL_MAT_ID: {
            // Each output element is a dot product of length k: k multiplications and k - 1
            // additions. With k = 64 and 10 outputs that is 127 * 10 = 1270. The zero test matters
            // because 2 * k - 1 would wrap around for an unsigned k of 0.
            const uint64_t k = (uint64_t)s1->ne[0];
            return k == 0 ? 0 : (2 * k - 1) * out;
        }
        case OVRA_OP_CONV_2D:
        case OVRA_OP_CONV_TRANSPOSE_2D: {
            // The dot product runs over the kernel window times the input channels: a 3x3 kernel
            // over 16 channels gives k = 144, so 287 operations per output element.
            const uint64_t k = (uint64_t)s1->ne[2] * s0->ne[1] * s0->ne[0];
            return k == 0 ? 0 : (2 * k - 1) * out;
        }
        case OVRA_OP_CONV_3D: {
            const int32_t ic = ovra_get_op_params_i32(node, 9);
            const int32_t oc = ovra_get_op_params_i32(node, 11);
            const uint64_t k = (uint64_t)ic * s0->ne[2] * s0->ne[1] * s0->ne[0];
            if (k == 0 || oc <= 0) return 0;
            // ne[3] is rounded down to a multiple of oc before it is counted: 70 with oc = 32
            // becomes 64. The early return above keeps oc = 0 out of this modulo.
            const uint64_t ne3 = (uint64_t)(node->ne[3] - node->ne[3] % oc);
            return (2 * k - 1) * ne3 * node->ne[2] * node->ne[1] * node->ne[0];
        }
        case OVRA_OP_FLASH_ATTN_EXT: {
            const ovra_tensor* q = s0;
            const ovra_tensor* k = s1;
            const ovra_tensor* v = node->src[2];
            // Each query row is charged for every key row, with a multiply and an add per element
            // of the key and value widths. Widths of 64 and 64, 128 keys, 32 queries and q->ne[2]
            // = 8 give 2 * 128 * 128 * 32 * 8 = 8388608.
            return 2ull * (uint64_t)(k->ne[0] + v->ne[0]) * k->ne[1] * q->ne[1] * q->ne[2] * q->ne[3];
        }
        default:
            return 0;
    }
}

// Writes the four extents separated by commas. A null tensor gives "0,0,0,0", so an absent
// optional source, such as the fourth one of FLASH_ATTN_EXT, still yields a well-formed key.
static void append_ne(std::string& s, const ovra_tensor* t) {
    for (int i = 0; i < 4; i++) {
        if (i) s += ",";
        s += std::to_string(t ? t->ne[i] : 0);
    }
}

std::string ovra_vk_perf_logger_node_name(const vk_device_struct& d, const ovra_tensor* node,
                                          const char* fusion_name, uint64_t* node_flops) {
    // Set before the switch because the cases return early. The count covers this node alone;
    // nodes fused into it add nothing.
    if (node_flops) *node_flops = ovra_vk_node_flop_count(node);
    // The fusion name leads the key, so a fused operation gets a row of its own instead of being
    // averaged with the plain one. Nodes that produce the same text share a row.
    std::string key = fusion_name ? std::string(fusion_name) + " " : std::string();
    const char* op = ovra_op_name(node->op);
    switch (node->op) {
        case OVRA_OP_UNARY:
            return key + ovra_unary_op_name(ovra_get_unary_op(node));
        case OVRA_OP_RMS_NORM:
            key += op;
            key += "(";
            append_ne(key, node);
            return key + ")";
        case OVRA_OP_MUL_MAT:
        case OVRA_OP_MUL_MAT_ID: {
            key += op;
            if (node->op == OVRA_OP_MUL_MAT) {
                // The suffix follows the device's column limit for the matrix-vector path, so the
                // same shape can be labelled differently on two devices. MUL_MAT_ID instead looks
                // at the second extent of its third source.
                if (node->ne[1] <= (int64_t)ovra_vk_mul_mat_vec_col_limit(d)) key += "_VEC";
            } else if (node->src[2] && node->src[2]->ne[1] == 1) {
                key += "_VEC";
            }
            key += std::string(" ") + ovra_type_name(node->src[0]->type);
            key += " m=" + std::to_string(node->ne[0]) + " n=" + std::to_string(node->ne[1]) +
                   " k=" + std::to_string(node->src[1]->ne[0]);
            if (node->op == OVRA_OP_MUL_MAT_ID) key += " n_expert=" + std::to_string(node->src[0]->ne[2]);
            const int64_t batch = node->ne[2] * node->ne[3];
            if (batch > 1) key += " batch=" + std::to_string(batch);
            return key;
        }
        case OVRA_OP_CONV_2D:
        case OVRA_OP_CONV_TRANSPOSE_2D: {
            const ovra_tensor* s0 = node->src[0];
            const ovra_tensor* s1 = node->src[1];
            key += op;
            key += " M=Cout=" + std::to_string(node->ne[2]);
            key += ", K=Cin*KW*KH=" + std::to_string(s1->ne[2] * s0->ne[1] * s0->ne[0]);
            key += ", N=N*OW*OH=" + std::to_string(node->ne[3] * node->ne[1] * node->ne[0]);
            return key;
        }
        case OVRA_OP_FLASH_ATTN_EXT:
            key += op;
            key += " dst(";
            append_ne(key, node);
            key += "),  q(";
            append_ne(key, node->src[0]);
            key += "),  k(";
            append_ne(key, node->src[1]);
            key += "),  v(";
            append_ne(key, node->src[2]);
            key += "),  m(";
            append_ne(key, node->src[3]);
            return key + ")";
        case OVRA_OP_TOP_K:
            // K is read from the first extent of the result; the shape in parentheses is that of
            // the input.
            key += "TOP_K K=" + std::to_string(node->ne[0]) + " (";
            append_ne(key, node->src[0]);
            return key + ")";
        default:
            return key + op;
    }
}

std::string ovra_vk_perf_logger_format(vk_perf_logger& logger, bool force, uint32_t frequency) {
    if (logger.timings.empty()) return "";
    // Only calls that have timings to show are counted. With a frequency of 3 the third such call
    // prints and the table then covers three graphs; a frequency of 0 acts as 1. A forced print
    // also restarts the count.
    logger.print_count++;
    if (!force && logger.print_count % std::max<uint32_t>(1, frequency) != 0) return "";
    logger.print_count = 0;
    std::ostringstream os;
    os << "----------------\nVulkan Timings:\n";
    uint64_t total = 0;
    for (const auto& t : logger.timings) {
        uint64_t sum = 0;
        for (uint64_t v : t.second) sum += v;
        total += sum;
        // Not zero, because the entries are created by the push_back of a sample in
        // ovra_vk_perf_end_graph. The average below is an integer division in nanoseconds, shown
        // in microseconds: samples of 1000 and 2001 ns print as 1.5 us.
        const uint64_t n = t.second.size();
        os << t.first << ": " << n << " x " << (double)(sum / n) / 1000.0 << " us = " << (double)sum / 1000.0
           << " us";
        auto f = logger.flops.find(t.first);
        // Only a full list of counts gives a rate; and no time gives none.
        if (f != logger.flops.end() && f->second.size() == n && sum != 0) {
            uint64_t fsum = 0;
            for (uint64_t v : f->second) fsum += v;
            // Both sums are scaled by 1e9, so the quotient is operations per nanosecond, which
            // equals GFLOPS/s: 6000 operations in 2000 ns print as 3.
            os << " (" << ((double)fsum / 1e9) / ((double)sum / 1e9) << " GFLOPS/s)";
        }
        os << "\n";
    }
    os << "Total time: " << (double)total / 1000.0 << " us.\n";
    // Each table starts from nothing, so a printed total covers only the graphs since the previous
    // print.
    logger.timings.clear();
    logger.flops.clear();
    return os.str();
}

void ovra_vk_perf_logger_print_timings(vk_perf_logger& logger, bool force) {
    const std::string text = ovra_vk_perf_logger_format(logger, force, vk_switch.perf_logger_frequency);
    if (!text.empty()) ovra_plat_log_write(text.data(), text.size());
}

void ovra_vk_perf_init(ovra_backend_vk_context* ctx) {
    if (!vk_switch.perf_logger_enabled) return;
    // Prints and releases any state left from an earlier init, including its query pool, before
    // the pointer is replaced.
    ovra_vk_perf_cleanup(ctx);
    ctx->perf = std::make_shared<vk_perf_state>();
    ctx->perf->logger.device = ctx->device;
}

static void timestamp(vk_perf_state& p, vk_context_struct& c) {
    // ALL_COMMANDS makes the GPU write the value only once all earlier commands have finished. The
    // post-increment moves query_idx to the next free slot, so callers must store the data that
    // belongs to this slot before they call.
    vkCmdWriteTimestamp(c.s->buffer->buf, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, p.query_pool, p.query_idx++);
}

void ovra_vk_perf_begin_graph(ovra_backend_vk_context* ctx, const ovra_cgraph* cgraph) {
    if (!ctx->perf) return;
    vk_perf_state& p = *ctx->perf;
    vk_device_struct& d = *ctx->device;
    const uint32_t n = (uint32_t)cgraph->n_nodes;
    // One opening timestamp plus one per node is needed. The pool only grows, with 100 spare
    // slots: a graph of 50 nodes creates 150 queries, and a new pool is made only once a graph has
    // 150 nodes or more.
    if (p.num_queries < n + 1) {
        if (p.query_pool != VK_NULL_HANDLE) vkDestroyQueryPool(d.device, p.query_pool, nullptr);
        // Cleared before the creation, so that a failure there does not leave a destroyed handle
        // for ovra_vk_perf_cleanup to destroy again.
        p.query_pool = VK_NULL_HANDLE;
        VkQueryPoolCreateInfo qci = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        qci.queryType = VK_QUERY_TYPE_TIMESTAMP;
        qci.queryCount = n + 100;
        ovra_vk_check(vkCreateQueryPool(d.device, &qci, nullptr, &p.query_pool), "vk::Device::createQueryPool");
        p.num_queries = n + 100;
    }
    // The arrays are wiped for each graph, since nodes that were not recorded must not show the
    // fusion data of the previous graph.
    p.query_nodes.assign(p.num_queries, nullptr);
    p.query_fusion_names.assign(p.num_queries, nullptr);
    p.query_fusion_node_count.assign(p.num_queries, 0);
    p.query_node_idx.assign(p.num_queries, 0);
    // An open context holds the copies the caller queued before the graph
    // (the scheduler's inputs); the timestamps follow them.
    vk_context c = ovra_vk_get_compute_ctx(ctx);
    // Queries must be reset before they are written again, and the reset has to be recorded ahead
    // of the first timestamp.
    vkCmdResetQueryPool(c->s->buffer->buf, p.query_pool, 0, n + 1);
    p.query_idx = 0;
    // Slot 0 is the start of the first interval and belongs to no node, which is why the loop in
    // ovra_vk_perf_end_graph begins at 1.
    timestamp(p, *c);
    ovra_vk_sync_buffers(ctx, *c);
}

void ovra_vk_perf_after_node(ovra_backend_vk_context* ctx, const ovra_cgraph* cgraph, int node_idx,
                             const char* fusion_name, int fused_count) {
    if (!ctx->perf) return;
    vk_perf_state& p = *ctx->perf;
    vk_context c = ovra_vk_get_compute_ctx(ctx);
    // In concurrent mode the fusion arrays are indexed by node and no timestamp is written here;
    // ovra_vk_perf_at_barrier does that. In serial mode the same name array is indexed by query
    // slot. Both sides of ovra_vk_perf_end_graph rely on this difference.
    if (vk_switch.perf_logger_concurrent) {
        p.query_fusion_names[node_idx] = fusion_name;
        p.query_fusion_node_count[node_idx] = fused_count;
        return;
    }
    if (p.query_idx >= p.num_queries) return;
    // Filled before the timestamp, which advances query_idx. The slot then names the node whose
    // work ends at that timestamp.
    p.query_nodes[p.query_idx] = cgraph->nodes[node_idx];
    p.query_fusion_names[p.query_idx] = fusion_name;
    timestamp(p, *c);
    ovra_vk_sync_buffers(ctx, *c);
}

void ovra_vk_perf_at_barrier(ovra_backend_vk_context* ctx, vk_context_struct& subctx, int node_idx) {
    if (!ctx->perf || !vk_switch.perf_logger_concurrent) return;
    vk_perf_state& p = *ctx->perf;
    // Zero means that the opening timestamp has not been written, so there would be no interval to
    // close. A full pool drops the timestamp, and the nodes fall into a later interval.
    if (p.query_idx == 0 || p.query_idx >= p.num_queries) return;
    // Stores the first node after the barrier, so the interval that ends here covers the nodes
    // below this index.
    p.query_node_idx[p.query_idx] = node_idx;
    timestamp(p, subctx);
}

void ovra_vk_perf_end_graph(ovra_backend_vk_context* ctx, const ovra_cgraph* cgraph) {
    if (!ctx->perf) return;
    vk_perf_state& p = *ctx->perf;
    vk_device_struct& d = *ctx->device;
    // The closing timestamp of concurrent mode covers the nodes after the last barrier.
    if (vk_switch.perf_logger_concurrent) {
        vk_context c = ovra_vk_get_compute_ctx(ctx);
        if (p.query_idx < p.num_queries) {
            // n_nodes serves as the end index, so the last interval takes in all nodes that
            // remain.
            p.query_node_idx[p.query_idx] = cgraph->n_nodes;
            timestamp(p, *c);
        }
    }
    // ovra_vk_perf_begin_graph opened a context, and the recorded timestamps must still be in it
    // for the submission below.
    OVRA_ASSERT(!ctx->compute_ctx.expired());
    {
        vk_context c = ctx->compute_ctx.lock();
        ovra_vk_ctx_end(*c);
        ovra_vk_submit(*c, ctx->fence);
        // The results can be read only after the GPU has run the graph, so a timed graph is
        // complete when this hook returns. The fence is then reset, as it must be unsignaled for
        // its next submission, and the context is dropped so that later work opens a new one.
        ovra_vk_wait_fence(d, ctx->fence, "the timestamps");
        ovra_vk_check(vkResetFences(d.device, 1, &ctx->fence), "vk::Device::resetFences");
        ctx->compute_ctx.reset();
    }
    std::vector<uint64_t> t(p.query_idx);
    if (p.query_idx > 0) {
        // Reads just the slots that were written: with the WAIT flag, a query that was never
        // written could block the call for good. The guard also avoids a query count of zero,
        // which Vulkan does not allow.
        ovra_vk_check(vkGetQueryPoolResults(d.device, p.query_pool, 0, p.query_idx, t.size() * sizeof(uint64_t),
                                            t.data(), sizeof(uint64_t),
                                            VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT),
                      "vk::Device::getQueryPoolResults");
    }
    const double period = d.properties.limits.timestampPeriod;
    int next = 0;  // concurrent mode: first node of the next interval
    for (uint32_t k = 1; k < p.query_idx; k++) {
        // timestampPeriod is the number of nanoseconds per tick: 250 ticks at a period of 10 are
        // 2500 ns.
        const uint64_t ns = (uint64_t)((double)(t[k] - t[k - 1]) * period);
        if (!vk_switch.perf_logger_concurrent) {
            uint64_t f = 0;
            const std::string key = ovra_vk_perf_logger_node_name(d, p.query_nodes[k], p.query_fusion_names[k], &f);
            p.logger.timings[key].push_back(ns);
            if (f != 0) p.logger.flops[key].push_back(f);
            continue;
        }
        std::string key;
        uint64_t flops = 0;
        // With barriers before nodes 3 and 5 of an 8-node graph, the end indices are 3, 5 and 8,
        // and the intervals cover nodes 0-2, 3-4 and 5-7. Their names are joined into one key,
        // because the nodes of an interval may overlap and have no separate times.
        while (next < p.query_node_idx[k] && next < cgraph->n_nodes) {
            const ovra_tensor* node = cgraph->nodes[next];
            if (ovra_op_is_empty(node->op)) {
                next++;
                continue;
            }
            uint64_t f = 0;
            if (!key.empty()) key += ", ";
            key += ovra_vk_perf_logger_node_name(d, node, p.query_fusion_names[next], &f);
            flops += f;
            // The count holds the extra nodes of a fusion, so a node with a count of 2 moves next
            // from 0 to 3 and the fused nodes are not listed again.
            next += 1 + p.query_fusion_node_count[next];
        }
        // No named node lies in this interval, for instance when it holds only empty operators;
        // its time is left out of the table and the total.
        if (key.empty()) continue;
        p.logger.timings[key].push_back(ns);
        if (flops != 0) p.logger.flops[key].push_back(flops);
    }
    ovra_vk_perf_logger_print_timings(p.logger, false);
}

void ovra_vk_perf_cleanup(ovra_backend_vk_context* ctx) {
    if (!ctx->perf) return;
    // Forced, so timings still waiting for the print frequency are not lost with the state.
    ovra_vk_perf_logger_print_timings(ctx->perf->logger, true);
    if (ctx->perf->query_pool != VK_NULL_HANDLE) {
        vkDestroyQueryPool(ctx->device->device, ctx->perf->query_pool, nullptr);
    }
    ctx->perf.reset();
}

// ---- debug labels ----

std::string ovra_vk_dispatch_label_text(const std::string& pipeline, uint32_t wg0, uint32_t wg1, uint32_t wg2) {
    return pipeline + " (" + std::to_string(wg0) + "," + std::to_string(wg1) + "," + std::to_string(wg2) + ")";
}

std::string ovra_vk_node_label_text(const ovra_cgraph* cgraph, int node_idx, int fused_count) {
    std::string text = ovra_op_name(cgraph->nodes[node_idx]->op);
    // fused_count is the number of nodes after the first, so the loop includes it; the second test
    // keeps it inside the graph. The text ends with the name of the first node.
    for (int j = 1; j <= fused_count && node_idx + j < cgraph->n_nodes; j++) {
        text += std::string("+") + ovra_op_name(cgraph->nodes[node_idx + j]->op);
    }
    return text + " " + cgraph->nodes[node_idx]->name;
}

void ovra_vk_begin_debug_label(vk_debug_label_scope& scope, vk_context_struct& subctx, const std::string& name) {
    if (!vk_instance.debug_utils_support || subctx.s == nullptr) return;
    // The context keeps the string while the label is open; close() pops it. Labels on one context
    // must therefore close in the reverse order of their opening.
    subctx.labels.push_back(name);
    VkDebugUtilsLabelEXT l = {VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT, nullptr, subctx.labels.back().c_str(),
                              {1.0f, 1.0f, 1.0f, 1.0f}};
    vk_instance.pfn_vkCmdBeginDebugUtilsLabelEXT(subctx.s->buffer->buf, &l);
    // Set only once the label is open, so a scope that returned early has nothing to end. The
    // scope keeps a plain pointer, and the context must outlive it.
    scope.ctx = &subctx;
}

void ovra_vk_begin_queue_label(vk_debug_label_scope& scope, vk_queue* queue, const char* name) {
    if (!vk_instance.debug_utils_support || queue == nullptr) return;
    VkDebugUtilsLabelEXT l = {VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT, nullptr, name, {1.0f, 1.0f, 1.0f, 1.0f}};
    // The lock is held for the call alone, not for the life of the scope, so other users of the
    // queue are not blocked while the label is open.
    queue->handle->lock();
    vk_instance.pfn_vkQueueBeginDebugUtilsLabelEXT(queue->handle->queue, &l);
    queue->handle->unlock();
    scope.queue = queue;
}

void vk_debug_label_scope::close() {
    if (ctx != nullptr) {
        // A context whose command buffer is gone has no label to end, yet its stored string is
        // still popped.
        if (ctx->s != nullptr) vk_instance.pfn_vkCmdEndDebugUtilsLabelEXT(ctx->s->buffer->buf);
        if (!ctx->labels.empty()) ctx->labels.pop_back();
        // Clearing the pointers makes a second call harmless, as when the destructor runs after an
        // explicit close().
        ctx = nullptr;
    }
    if (queue != nullptr) {
        queue->handle->lock();
        vk_instance.pfn_vkQueueEndDebugUtilsLabelEXT(queue->handle->queue);
        queue->handle->unlock();
        queue = nullptr;
    }
}

// ---- memory logger ----

static std::mutex memory_logger_mutex;

std::string ovra_vk_format_size(uint64_t b) {
    char text[64];
    // The largest unit that gives at least 1 is chosen: 1023 prints as "1023 B", 1536 as "1.50
    // KiB" and 1048576 as "1.00 MiB".
    if (b >= (1ull << 30)) {
        snprintf(text, sizeof(text), "%.2f GiB", (double)b / (double)(1ull << 30));
    } else if (b >= (1ull << 20)) {
        snprintf(text, sizeof(text), "%.2f MiB", (double)b / (double)(1ull << 20));
    } else if (b < 1024) {
        snprintf(text, sizeof(text), "%" PRIu64 " B", b);
    } else {
        snprintf(text, sizeof(text), "%.2f KiB", (double)b / 1024.0);
    }
    return text;
}

static const char* memory_kind(const vk_buffer_struct& b) {
    // Memory that is both device-local and host-visible counts as "device", here and in the
    // totals.
    return (b.memory_property_flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) ? "device" : "host";
}

void ovra_vk_memory_logger_log_allocation(const vk_buffer& buf, uint64_t size) {
    if (!vk_switch.memory_logger_enabled || !buf || !buf->device || !buf->device->memory_logger) return;
    // One mutex serves the loggers of all devices; it covers the map, both totals and the printed
    // line, so the totals shown match the entry.
    std::lock_guard<std::mutex> lock(memory_logger_mutex);
    vk_memory_logger& m = *buf->device->memory_logger;
    const bool device = (buf->memory_property_flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) != 0;
    auto old = m.allocations.find(buf->handle);
    // A handle that is already listed has its old size taken off first. Logging 4 MiB and then 6
    // MiB for the same device buffer leaves 6 MiB in the total, not 10.
    if (old != m.allocations.end()) (device ? m.total_device : m.total_host) -= old->second;
    m.allocations[buf->handle] = size;
    (device ? m.total_device : m.total_host) += size;
    ovra_plat_log_printf("ovra_vulkan memory: %s: +%s %s at 0x%" PRIx64 ". Total device: %s, total host: %s\n",
            buf->device->name.c_str(), ovra_vk_format_size(size).c_str(), memory_kind(*buf), (uint64_t)buf->handle,
            ovra_vk_format_size(m.total_device).c_str(), ovra_vk_format_size(m.total_host).c_str());
}

void ovra_vk_memory_logger_log_deallocation(const vk_buffer& buf) {
    if (!vk_switch.memory_logger_enabled || !buf || buf->size == 0 || !buf->device || !buf->device->memory_logger) {
        return;
    }
    std::lock_guard<std::mutex> lock(memory_logger_mutex);
    vk_memory_logger& m = *buf->device->memory_logger;
    auto it = m.allocations.find(buf->handle);
    // Reached when the allocation was not logged under this handle. The totals stay as they are,
    // since no size was ever added for it.
    if (it == m.allocations.end()) {
        ovra_plat_log_printf("ovra_vulkan memory: ERROR %s: Attempted to deallocate unknown %s memory at 0x%" PRIx64 "\n",
                buf->device->name.c_str(), memory_kind(*buf), (uint64_t)buf->handle);
        return;
    }
    const bool device = (buf->memory_property_flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) != 0;
    (device ? m.total_device : m.total_host) -= it->second;
    ovra_plat_log_printf("ovra_vulkan memory: %s: -%s %s at 0x%" PRIx64 ". Total device: %s, total host: %s\n",
            buf->device->name.c_str(), ovra_vk_format_size(it->second).c_str(), memory_kind(*buf),
            (uint64_t)buf->handle, ovra_vk_format_size(m.total_device).c_str(),
            ovra_vk_format_size(m.total_host).c_str());
    // Erased last, because the message above still reads the size through the iterator.
    m.allocations.erase(it);
}

// ---- fusion statistics ----

void ovra_vk_fusion_stats_record(vk_device_struct& d, const std::string& name) {
    // The atomic flag is tested before the mutex is taken, so recording costs no lock while
    // statistics are off.
    if (!d.fusion_stats_enabled.load()) return;
    std::lock_guard<std::mutex> lock(d.fusion_stats_mutex);
    d.fusion_stats[name] += 1;
}

static void* fusion_get(ovra_backend_dev_t device) {
    try {
        if (device == nullptr) return nullptr;
        auto* dc = (ovra_backend_vk_device_context*)device->context;
        // Returns a plain pointer that does not own the device. Callers hold it as an opaque
        // handle for the functions below, which accept null and do nothing or return 0.
        return ovra_vk_get_device(dc->device).get();
    } catch (const std::exception& e) {
        // Callers reach this through a looked-up function pointer, so a standard exception is
        // turned into a log line and a null handle.
        OVRA_LOG_ERROR("ovra_vulkan: %s\n", e.what());
        return nullptr;
    }
}

static void fusion_set_enabled(void* handle, bool enabled) {
    // The device stores the opposite sense, hence the negation.
    if (handle) ((vk_device_struct*)handle)->disable_fusion.store(!enabled);
}

static void fusion_stats_init(void* handle) {
    if (handle) ((vk_device_struct*)handle)->fusion_stats_enabled.store(true);
}

static void fusion_stats_reset(void* handle) {
    if (!handle) return;
    vk_device_struct& d = *(vk_device_struct*)handle;
    std::lock_guard<std::mutex> lock(d.fusion_stats_mutex);
    // Counts are zeroed but the entries stay, so names handed out by fusion_stats_get keep
    // pointing at existing keys and are still listed with a count of 0.
    for (auto& s : d.fusion_stats) s.second = 0;
}

static int fusion_stats_get(void* handle, const char** names, uint64_t* counts, int max) {
    if (!handle) return 0;
    vk_device_struct& d = *(vk_device_struct*)handle;
    std::lock_guard<std::mutex> lock(d.fusion_stats_mutex);
    // A null names array asks for the number of entries, so a caller can size its arrays and call
    // again. The second call writes at most max entries and returns how many it wrote; counts may
    // be null.
    if (names == nullptr) return (int)d.fusion_stats.size();
    int n = 0;
    for (const auto& s : d.fusion_stats) {
        if (n >= max) break;
        // The pointer refers to the key inside the device's map. The caller must not free it or
        // use it after the device is gone.
        names[n] = s.first.c_str();
        if (counts) counts[n] = s.second;
        n++;
    }
    return n;
}

void* ovra_vk_fusion_proc_address(const char* name) {
    if (name == nullptr) return nullptr;
    // The result carries no type, so the caller must cast it back to the exact signature of the
    // function behind that name.
    if (strcmp(name, "ovra_backend_fusion_get") == 0) return (void*)fusion_get;
    if (strcmp(name, "ovra_backend_fusion_stats_init") == 0) return (void*)fusion_stats_init;
    if (strcmp(name, "ovra_backend_fusion_stats_reset") == 0) return (void*)fusion_stats_reset;
    if (strcmp(name, "ovra_backend_fusion_stats_get") == 0) return (void*)fusion_stats_get;
    if (strcmp(name, "ovra_backend_fusion_set_enabled") == 0) return (void*)fusion_set_enabled;
    return nullptr;
}
