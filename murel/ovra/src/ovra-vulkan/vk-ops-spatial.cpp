// Timestep embedding and 1-D and 2-D pooling on the Vulkan backend: pipeline
// tables, records, dispatch sizes and support rules.
#include "vk-ops.h"
#include "ovra-vulkan-shaders.h"

#include <algorithm>

// Maps timestep embedding, 1-D transposed convolution and 1-D and 2-D pooling to their pipelines.
// Registration looks up the embedded shaders and aborts if one is missing. The encoder then packs
// shapes, strides and op parameters into a push-constant record and hands it with the pipeline to
// the shared f32 dispatch. The support rule has to refuse whatever a record cannot express,
// because the encoder does not check again.
static const ovra_vk_shader_module& module(const char* name) {
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module(name);
    if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module %s", name);
    return *m;
}

void ovra_vk_register_spatial_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    ovra_vk_request_pipeline(d, pass, d.pipeline_timestep_embedding_f32, "timestep_embedding_f32",
                             module("timestep_embedding_f32"), 2, sizeof(vk_op_timestep_embedding_push_constants),
                             {256, 1, 1}, {}, 1);
    ovra_vk_request_pipeline(d, pass, d.pipeline_conv_transpose_1d_f32, "conv_transpose_1d_f32",
                             module("conv_transpose_1d_f32"), 3, sizeof(vk_op_conv_transpose_1d_push_constants),
                             {1, 1, 1}, {}, 1);
    ovra_vk_request_pipeline(d, pass, d.pipeline_pool1d_f32, "pool1d_f32", module("pool1d_f32"), 2,
                             sizeof(vk_op_pool1d_push_constants), {512, 1, 1}, {}, 1);
    // The divisor is 1 and the width of 512 goes in as a constant, so the sizes for this pipeline
    // are workgroup counts, as ovra_vk_pool2d_elements computes them.
    ovra_vk_request_pipeline(d, pass, d.pipeline_pool2d_f32, "pool2d_f32", module("pool2d_f32"), 2,
                             sizeof(vk_op_pool2d_push_constants), {1, 1, 1}, {512}, 1);
}

// Spreads the workgroups over x and y when x alone would pass the device limit. For 100000000
// outputs and a limit of 65535, g is 195313, y is 3 and x is 65105. The product, 195315, may
// exceed g because both divisions round up, so the last workgroups can lie past the final output.
std::array<uint32_t, 3> ovra_vk_pool2d_elements(const vk_device_struct& d, uint32_t total) {
    const uint32_t per = 512;
    const uint32_t g = (total + per - 1) / per;
    const uint32_t max0 = d.properties.limits.maxComputeWorkGroupCount[0];
    const uint32_t y = (g + max0 - 1) / max0;
    return {(g + y - 1) / y, y, 1};
}

// Returns false for an op it does not handle, with nothing recorded, so the caller can tell that
// the node was not encoded.
bool ovra_vk_spatial_encode(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* node) {
    const ovra_tensor* src0 = node->src[0];
    vk_device_struct& d = *ctx->device;
    const int32_t* op = node->op_params;
    switch (node->op) {
        case OVRA_OP_TIMESTEP_EMBEDDING: {
            // Byte strides become element strides by dividing by 4, which relies on the f32 types
            // the support rule demands. The row stride is passed because output rows may be
            // padded.
            vk_op_timestep_embedding_push_constants pc = {(uint32_t)(node->nb[1] / 4), (uint32_t)op[0],
                                                          (uint32_t)op[1]};
            ovra_vk_op_f32(ctx, subctx, src0, nullptr, nullptr, nullptr, node, node->op, std::move(pc),
                           d.pipeline_timestep_embedding_f32);
            return true;
        }
        case OVRA_OP_CONV_TRANSPOSE_1D: {
            const ovra_tensor* src1 = node->src[1];
            // Sizes and element strides of kernel, input and output travel separately, so rows and
            // channels may have gaps; only the elements within a row must be packed.
            vk_op_conv_transpose_1d_push_constants pc = {
                (uint32_t)src0->ne[1], (uint32_t)src0->ne[2],        (uint32_t)src0->ne[0],
                (uint32_t)src1->ne[0], (uint32_t)node->ne[0],        (uint32_t)(src0->nb[1] / 4),
                (uint32_t)(src0->nb[2] / 4), (uint32_t)(src1->nb[1] / 4), (uint32_t)(node->nb[1] / 4),
                op[0]};
            ovra_vk_op_f32(ctx, subctx, src0, src1, nullptr, nullptr, node, node->op, std::move(pc),
                           d.pipeline_conv_transpose_1d_f32);
            return true;
        }
        case OVRA_OP_POOL_1D: {
            const uint32_t total = (uint32_t)ovra_nelements(node);
            vk_op_pool1d_push_constants pc = {(uint32_t)src0->ne[0], (uint32_t)node->ne[0], (uint32_t)ovra_nrows(node),
                                              total, (uint32_t)op[0], (uint32_t)op[1], (uint32_t)op[2],
                                              (uint32_t)op[3]};
            ovra_vk_op_f32(ctx, subctx, src0, nullptr, nullptr, nullptr, node, node->op, std::move(pc),
                           d.pipeline_pool1d_f32);
            return true;
        }
        case OVRA_OP_POOL_2D: {
            const uint32_t total = (uint32_t)ovra_nelements(node);
            // The two outer dimensions are folded into one count, which works because the support
            // rule admits only contiguous tensors. The parameters after the first stay signed.
            vk_op_pool2d_push_constants pc = {(uint32_t)src0->ne[0], (uint32_t)src0->ne[1], (uint32_t)node->ne[0],
                                              (uint32_t)node->ne[1], (uint32_t)(node->ne[2] * node->ne[3]), total,
                                              (uint32_t)op[0], op[1], op[2], op[3], op[4], op[5], op[6]};
            ovra_vk_op_f32(ctx, subctx, src0, nullptr, nullptr, nullptr, node, node->op, std::move(pc),
                           ovra_vk_pool2d_pipeline(d, node));
            return true;
        }
        default:
            return false;
    }
}

bool ovra_vk_spatial_supports_op(const vk_device_struct& d, const ovra_tensor* op) {
    const ovra_tensor* a = op->src[0];
    if (a->type != OVRA_TYPE_F32 || op->type != OVRA_TYPE_F32) return false;
    // These records carry no offsets.
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    // A tensor that is not a view counts as offset 0. The lower bound of 1 on the alignment keeps
    // the remainder defined.
    if ((a->view_src ? a->view_offs : 0) % align != 0 || (op->view_src ? op->view_offs : 0) % align != 0) return false;
    switch (op->op) {
        case OVRA_OP_TIMESTEP_EMBEDDING:
            // Output rows need only packed elements, as their stride is in the record; the input
            // has no stride there and must be contiguous.
            return ovra_is_contiguous(a) && op->nb[0] == 4;
        case OVRA_OP_CONV_TRANSPOSE_1D: {
            // One channel-by-row layout with element strides, a stride of at least 1.
            const ovra_tensor* b = op->src[1];
            if (b->type != OVRA_TYPE_F32 || a->nb[0] != 4 || b->nb[0] != 4 || op->nb[0] != 4) return false;
            if ((b->view_src ? b->view_offs : 0) % align != 0 || op->op_params[0] < 1) return false;
            // The input's rows must match the kernel's third dimension and the output's rows its
            // second. The length allows for no padding or dilation: 10 inputs, stride 2 and a
            // kernel of 4 give 9 * 2 + 4 = 22.
            return a->ne[3] == 1 && b->ne[2] == 1 && b->ne[3] == 1 && b->ne[1] == a->ne[2] &&
                   op->ne[1] == a->ne[1] && op->ne[0] == (b->ne[0] - 1) * op->op_params[0] + a->ne[0];
        }
        case OVRA_OP_POOL_1D:
        case OVRA_OP_POOL_2D:
            // The record holds no strides for pooling, so both tensors must be contiguous, and
            // other pooling kinds are refused.
            return ovra_is_contiguous(a) && ovra_is_contiguous(op) && (op->op_params[0] == OVRA_OP_POOL_MAX ||
                                                                      op->op_params[0] == OVRA_OP_POOL_AVG);
        default:
            return false;
    }
}
