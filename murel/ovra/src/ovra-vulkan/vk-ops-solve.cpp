// The batched triangular solve on the Vulkan backend. Pipelines are keyed by
// the problem size {N, K}: a node inserts its key, the next loader pass
// registers it.
#include "vk-ops-solve.h"
#include "ovra-vulkan-push-constants.h"
#include "ovra-vulkan-shaders.h"

#include <algorithm>
#include <mutex>

// The binary record of the element-wise encoder (ovra-vulkan-ops.cpp).
vk_op_binary_push_constants ovra_vk_binary_push_constants_init(const ovra_tensor* a, const ovra_tensor* b,
                                                               const ovra_tensor* d);

// Derives the shader constants for one problem size. The fourth is how many rows of N + K
// four-byte values fit into shared memory: 32768 bytes with N = K = 64 give 32768 / 512 = 64. The
// fifth is the workgroup width, K rounded up to a power of two but at least 128, so K = 3 gives
// 128 and K = 200 gives 256. The row size is computed in 64 bits so that N + K cannot wrap.
std::array<uint32_t, 5> ovra_vk_solve_tri_constants(uint32_t shared_memory_bytes, uint32_t N, uint32_t K) {
    uint32_t wg = 1;
    while (wg < K) wg <<= 1;
    const uint64_t row_bytes = ((uint64_t)N + K) * 4;
    return {0, N, K, (uint32_t)(shared_memory_bytes / row_bytes), std::max(128u, wg)};
}

void ovra_vk_register_solve_tri_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module("solve_tri_f32");
    if (m == nullptr) OVRA_ABORT("ovra_vulkan: no embedded shader module solve_tri_f32");
    // Walks the sizes inserted so far. Each key is {N, K}, and the device's shared memory limit
    // completes the constants.
    for (auto& entry : d.pipeline_solve_tri_f32) {
        const std::array<uint32_t, 5> c =
            ovra_vk_solve_tri_constants(d.properties.limits.maxComputeSharedMemorySize, entry.first[0], entry.first[1]);
        ovra_vk_request_pipeline(d, pass, entry.second, "solve_tri_f32", *m, 3, sizeof(vk_op_binary_push_constants),
                                 {1, 1, 1}, {c[0], c[1], c[2], c[3], c[4]}, 1, true);
    }
}

vk_pipeline ovra_vk_solve_tri_get_pipeline(vk_device_struct& d, const ovra_tensor* src0, const ovra_tensor* src1,
                                           const ovra_tensor* dst) {
    if (src0->type != OVRA_TYPE_F32 || dst->type != OVRA_TYPE_F32) return nullptr;
    // Only N and K form the key, so batches of any count share one pipeline: a 64 by 64 matrix
    // with 3 right-hand columns gives {64, 3}.
    const std::array<uint32_t, 2> key = {(uint32_t)src0->ne[0], (uint32_t)src1->ne[0]};
    // The lookup may insert into the shared map, so the lock covers both the search and the
    // filling of the slot.
    std::lock_guard<std::mutex> lock(d.compile_mutex);
    vk_pipeline& p = d.pipeline_solve_tri_f32[key];
    // A new size gets an empty pipeline object, which registration later receives through the same
    // map entry. A non-null result therefore does not mean that the pipeline has been compiled.
    if (!p) p = std::make_shared<vk_pipeline_struct>();
    return p;
}

void ovra_vk_solve_tri(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst) {
    const ovra_tensor* a = dst->src[0];
    const ovra_tensor* b = dst->src[1];
    OVRA_ASSERT(dst->buffer != nullptr);
    const vk_pipeline pipeline = ovra_vk_solve_tri_get_pipeline(*ctx->device, a, b, dst);
    OVRA_ASSERT(pipeline != nullptr);
    ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
    // The ranges are requested without allowing misalignment, which is why the support rule
    // demands aligned operands.
    const std::vector<vk_buffer_range> bindings = {ovra_vk_tensor_subbuffer(ctx, a, false),
                                                   ovra_vk_tensor_subbuffer(ctx, b, false),
                                                   ovra_vk_tensor_subbuffer(ctx, dst, false)};
    // The two batch dimensions are the workgroup counts, so each matrix of the batch is solved by
    // its own workgroup.
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline, bindings, ovra_vk_binary_push_constants_init(a, b, dst),
                              {(uint32_t)dst->ne[2], (uint32_t)dst->ne[3], 1});
}

static bool aligned(const vk_device_struct& d, const ovra_tensor* t) {
    // At least 1, so the remainder is defined even for a zero limit. A tensor that is not a view
    // counts as offset zero.
    const uint64_t align = std::max<uint64_t>(1, d.properties.limits.minStorageBufferOffsetAlignment);
    return (t->view_src ? t->view_offs : 0) % align == 0;
}

bool ovra_vk_solve_tri_supports_op(const vk_device_struct& d, const ovra_tensor* op) {
    const ovra_tensor* a = op->src[0];
    const ovra_tensor* b = op->src[1];
    if (a == nullptr || b == nullptr) return false;
    for (const ovra_tensor* t : {a, b, op}) {
        // This applies to both sources and the result alike: F32, aligned, and smaller than 4 GiB
        // each.
        if (t->type != OVRA_TYPE_F32 || !aligned(d, t) || ovra_nbytes(t) >= (1ull << 32)) return false;
    }
    // The shapes the CPU backend asserts: A square over B's rows, X like B.
    if (a->ne[0] != a->ne[1] || a->ne[0] != b->ne[1] || !ovra_are_same_shape(b, op)) return false;
    // The batch dimensions must match exactly; there is no broadcasting of one matrix over several
    // right-hand sides.
    if (a->ne[2] != b->ne[2] || a->ne[3] != b->ne[3]) return false;
    // Uses the same function as registration, so the width tested here is the one the pipeline is
    // built with. With K = 200 the width is 256, and a device limited to 128 invocations refuses
    // the node.
    const std::array<uint32_t, 5> c = ovra_vk_solve_tri_constants(d.properties.limits.maxComputeSharedMemorySize,
                                                                  (uint32_t)a->ne[0], (uint32_t)b->ne[0]);
    const VkPhysicalDeviceLimits& l = d.properties.limits;
    // One workgroup a batch matrix, at least as wide as K.
    return c[4] <= l.maxComputeWorkGroupInvocations && c[4] <= l.maxComputeWorkGroupSize[0] &&
           op->ne[2] <= l.maxComputeWorkGroupCount[0] && op->ne[3] <= l.maxComputeWorkGroupCount[1];
}
