// Matrix products with the nodes fused behind them: one or two additions of
// tensors shaped like a one-row product, and an expert product's bias
// (ADD_ID) and per-slot scale (MUL), applied by the matrix-vector kernels.
#include "ovra-vulkan-impl.h"
#include "vk-mul-mat.h"

// The source of `node` that is not `prev`.
static const ovra_tensor* other_source(const ovra_tensor* node, const ovra_tensor* prev) {
    return node->src[0] == prev ? node->src[1] : node->src[0];
}

bool ovra_vk_mul_mat_fusion_encodable(const vk_device_struct& d, const ovra_cgraph* g, int i, int n) {
    const ovra_tensor* node = g->nodes[i];
    if (n < 1 || n > 2) return false;
    if (node->op == OVRA_OP_MUL_MAT_ID) return ovra_vk_mul_mat_id_vec_ok(node) && ovra_vk_supports_mul_mat_id(d, node);
    if (node->op != OVRA_OP_MUL_MAT) return false;
    // A Walsh-Hadamard product runs as the transform, its additions on their own.
    if (node->op_params[1] == 1) return false;
    // Only the matrix-vector kernels take the additions: one result column, no row blocks.
    const ovra_tensor* src0 = node->src[0];
    const ovra_tensor* src1 = node->src[1];
    if (node->ne[1] != 1 || ovra_nbytes(src0) > d.properties.limits.maxStorageBufferRange) return false;
    if (src1->type != OVRA_TYPE_F32 && src1->type != OVRA_TYPE_F16) return false;
    for (int j = 1; j <= n; j++) {
        if (g->nodes[i + j]->type != OVRA_TYPE_F32) return false;
    }
    return ovra_vk_supports_mul_mat(d, node);
}

void ovra_vk_mul_mat_node(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_cgraph* cgraph,
                          int node_idx) {
    ovra_tensor* node = cgraph->nodes[node_idx];
    const int n = ctx->num_additional_fused_ops;
    if (n == 0) {
        ovra_vk_mul_mat(ctx, subctx, node);
        return;
    }
    OVRA_ASSERT(n <= 2 && node->ne[1] == 1);
    const ovra_tensor* f0 = other_source(cgraph->nodes[node_idx + 1], node);
    const ovra_tensor* f1 = n == 2 ? other_source(cgraph->nodes[node_idx + 2], cgraph->nodes[node_idx + 1]) : nullptr;
    ovra_tensor* out = cgraph->nodes[node_idx + n];
    if (ovra_vk_mul_mat_vec_cache_kernels(ctx, subctx, node->src[0], node->src[1], out, f0, f1)) return;
    ovra_vk_mm_vec_fused(ctx, subctx, node->src[0], node->src[1], out, f0, f1);
}

void ovra_vk_mul_mat_id_node(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_cgraph* cgraph,
                             int node_idx) {
    ovra_tensor* node = cgraph->nodes[node_idx];
    const int n = ctx->num_additional_fused_ops;
    if (n == 0) {
        ovra_vk_mul_mat_id(ctx, subctx, node);
        return;
    }
    OVRA_ASSERT(n <= 2 && ovra_vk_mul_mat_id_vec_ok(node));
    const ovra_tensor* next = cgraph->nodes[node_idx + 1];
    uint32_t flags = 0;
    if (next->op == OVRA_OP_MUL) {
        flags = 4;
    } else {
        OVRA_ASSERT(next->op == OVRA_OP_ADD_ID && "cgraph->nodes[node_idx + 1]->op == OVRA_OP_ADD_ID");
        flags = 1;
    }
    const ovra_tensor* f1 = nullptr;
    if (n == 2) {
        f1 = cgraph->nodes[node_idx + 2]->src[1];
        flags |= 8;
    }
    ovra_vk_mm_id_vec_fused(ctx, subctx, node->src[0], node->src[1], node->src[2], cgraph->nodes[node_idx + n],
                            next->src[1], f1, flags);
}
