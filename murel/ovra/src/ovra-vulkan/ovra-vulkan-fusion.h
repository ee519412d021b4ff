// Fusion detection: which following nodes a node's encoder may take along.
#pragma once

#include "ovra-vulkan-impl.h"

#include <functional>
#include <string>

enum vk_rms_norm_mode {
    RMS_NORM_MUL = 0,
    RMS_NORM_MUL_ADD = 1,
    RMS_NORM_MUL_ADD_MUL = 2,
    RMS_NORM_MUL_ROPE = 3,
    RMS_NORM_MUL_ROPE_VIEW_SET_ROWS = 4,
    RMS_NORM_VIEW_SET_ROWS = 5,
    RMS_NORM_COUNT = 6,
};

enum vk_topk_moe_mode {
    TOPK_MOE_EARLY_SOFTMAX = 0,
    TOPK_MOE_EARLY_SOFTMAX_NORM = 1,
    TOPK_MOE_LATE_SOFTMAX = 2,
    TOPK_MOE_SIGMOID_NORM_BIAS = 3,
    TOPK_MOE_SQRT_SOFTPLUS_NORM_BIAS = 4,
    TOPK_MOE_COUNT = 5,
};

#define OVRA_VK_MAX_FUSED 13

// The outcome of the fusion tests at one node.
struct vk_fusion {
    int n = 0;                  // nodes fused after the first
    const char* name = nullptr;  // statistics name; null = no fusion
    int rms_norm_mode = RMS_NORM_COUNT;
    int topk_moe_mode = TOPK_MOE_COUNT;
    bool topk_moe_scale = false;
    bool topk_qsa = false;
    bool hc_post_gate = false;
    uint32_t write_mask = 0;  // extra outputs of the run besides its last node
    bool elementwise[OVRA_VK_MAX_FUSED] = {};
};

// Bytes past the storage-buffer alignment where a tensor's binding starts.
typedef std::function<uint32_t(const ovra_tensor*)> vk_misalign_fn;

int ovra_graph_get_node_use_count(const ovra_cgraph* g, int index);
bool ovra_can_fuse(const ovra_cgraph* g, int start, const ovra_op* ops, int n);
bool ovra_can_fuse_subgraph(const ovra_cgraph* g, int start, int n, const ovra_op* ops, const int* outputs,
                            int num_outputs);
// Edge list entries {d, s, k}: node start+d has node start+k as source s.
struct vk_edge {
    int d, s, k;
};
bool ovra_check_edges(const ovra_cgraph* g, int start, const vk_edge* edges, size_t n);
inline bool ovra_check_edges(const ovra_cgraph* g, int start, std::initializer_list<vk_edge> edges) {
    return ovra_check_edges(g, start, edges.begin(), edges.size());
}

// The next smaller run that a detected run falls back to when it cannot be
// encoded (a norm-multiply-rotate run without its scatter, then RMS_NORM + MUL),
// or no run.
vk_fusion ovra_vk_fusion_smaller(const vk_device_struct& d, const ovra_cgraph* g, int i, const vk_fusion& f,
                                 const vk_misalign_fn& mis);
int ovra_vk_multi_add_count(const vk_device_struct& d, const ovra_cgraph* g, int start, const vk_misalign_fn& mis);
bool ovra_vk_can_fuse_unary_mul(const ovra_cgraph* g, int unary_idx, int mul_idx);

// The tests in their fixed order, then the scale suffix; nothing when fusion is off.
vk_fusion ovra_vk_detect_fusion(const vk_device_struct& d, const ovra_cgraph* g, int i, const vk_misalign_fn& mis);
// A run whose intermediate overwrites memory a later node of the run reads.
bool ovra_vk_fusion_overlaps(const ovra_cgraph* g, int i, const vk_fusion& f);
// Whether this build has the encoder and pipelines for the run.
bool ovra_vk_fusion_encodable(const vk_device_struct& d, const ovra_cgraph* g, int i, const vk_fusion& f);
// The run graph compute takes at node i: the detected one, else the longest
// smaller one that is encodable and overlaps nothing it reads, else none.
vk_fusion ovra_vk_choose_fusion(const vk_device_struct& d, const ovra_cgraph* g, int i, const vk_misalign_fn& mis);
// The statistics key of a run at node i.
std::string ovra_vk_fusion_stats_key(const ovra_cgraph* g, int i, const vk_fusion& f);

// Reorders the graph's nodes so that fusable runs are adjacent and
// independent nodes are grouped; `add_dep` keeps a moved pattern's outside
// sources alive until its report node.
void ovra_vk_graph_optimize_nodes(ovra_cgraph* g, const std::function<void(ovra_tensor*, ovra_tensor*)>& add_dep);
