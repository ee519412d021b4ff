// The fast Walsh-Hadamard transform on the Vulkan backend (the matrix-product
// router's Hadamard products): pipelines, size index and encoder.
#include "vk-ops.h"
#include "ovra-vulkan-shaders.h"

#include <algorithm>
#include <cmath>

// Sets up and encodes a Walsh-Hadamard transform for row lengths 64 to 8192, one pipeline slot per
// power of two. Registration picks a shared-memory or a subgroup shader for each length and notes
// how many rows one workgroup handles. The size index turns a tensor's row length into the slot,
// and the encoder uses that slot for both the pipeline and the row count. A row count of 0 marks a
// length without a pipeline, so registration has to run before anything is encoded.
void ovra_vk_register_fwht_pipelines(vk_device_struct& d, vk_shader_load_pass& pass) {
    // Cleared before the early return, so a device that gets no pipelines still reads 0 for each
    // length and trips the encoder's assert.
    for (uint32_t& r : d.fwht_rows_per_workgroup) r = 0;
    // The Intel Windows driver range where these shaders misbehave gets none.
    if (d.driver_id == 5 && ovra_vk_driver_version_in_range(d.properties.driverVersion, 101, 8509, 101, 8860)) return;
    const ovra_vk_shader_module* m32 = ovra_vk_find_shader_module("fwht_shmem_f32");
    const ovra_vk_shader_module* m16 = ovra_vk_find_shader_module("fwht_shmem_f16");
    const ovra_vk_shader_module* s32 = ovra_vk_find_shader_module("fwht_f32");
    const ovra_vk_shader_module* s16 = ovra_vk_find_shader_module("fwht_f16");
    if (m32 == nullptr || m16 == nullptr || s32 == nullptr || s16 == nullptr) {
        OVRA_ABORT("ovra_vulkan: no embedded transform shader modules");
    }
    const bool use_subgroup = d.subgroup_basic && d.subgroup_shuffle;
    const uint32_t sg = d.subgroup_size, sg1 = std::max<uint32_t>(sg, 1);
    const uint32_t pcs = sizeof(vk_op_fwht_push_constants);
    for (uint32_t k = 0; k < 8; k++) {
        const uint32_t N = 64u << k;
        // With 4 lanes, length 256 gives 64 and stays small, while 512 gives 128 and counts as
        // large.
        const bool large = N > 512 || N / sg1 > 64;
        if (!use_subgroup || large) {
            // Large lengths run one row a workgroup on at most 256 invocations; the others run
            // four rows.
            const uint32_t X = large ? std::min(N, 256u) : std::min(sg1, N), Y = large ? 1 : 4;
            // The rows are held in shared memory as 4-byte values: length 8192 needs 32768 bytes.
            // A length that does not fit is skipped and keeps its row count of 0.
            if ((uint64_t)Y * N * 4 > d.properties.limits.maxComputeSharedMemorySize ||
                X * Y > d.properties.limits.maxComputeWorkGroupInvocations) {
                continue;
            }
            ovra_vk_request_pipeline(d, pass, d.pipeline_fwht_f32[k], "fwht_shmem_f32", *m32, 2, pcs, {1, 1, 1},
                                     {X, N, Y}, 1);
            ovra_vk_request_pipeline(d, pass, d.pipeline_fwht_f16[k], "fwht_shmem_f16", *m16, 2, pcs, {1, 1, 1},
                                     {X, N, Y}, 1);
            d.fwht_rows_per_workgroup[k] = Y;
        } else if (N >= sg) {
            // One subgroup of exactly sg lanes a row, four rows a workgroup.
            ovra_vk_request_pipeline(d, pass, d.pipeline_fwht_f32[k], "fwht_f32", *s32, 2, pcs, {1, 1, 1},
                                     {sg, N, 4}, 1, true, true, sg);
            ovra_vk_request_pipeline(d, pass, d.pipeline_fwht_f16[k], "fwht_f16", *s16, 2, pcs, {1, 1, 1},
                                     {sg, N, 4}, 1, true, true, sg);
            // A subgroup wider than the row reaches neither branch: 128 lanes with length 64
            // leaves 0 here.
            d.fwht_rows_per_workgroup[k] = 4;
        }
    }
}

// Only exact lengths match: 64 gives 0, 8192 gives 7, and 100 gives -1.
int ovra_vk_fwht_size_index(int64_t length) {
    for (int k = 0; k < 8; k++) {
        if (length == (int64_t(64) << k)) return k;
    }
    return -1;
}

void ovra_vk_fwht(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src, ovra_tensor* dst) {
    const vk_device_struct& d = *ctx->device;
    const int i = ovra_vk_fwht_size_index(src->ne[0]);
    OVRA_ASSERT(i >= 0);
    const vk_pipeline& pipeline = src->type == OVRA_TYPE_F16 ? d.pipeline_fwht_f16[i] : d.pipeline_fwht_f32[i];
    const uint32_t rows_per_workgroup = d.fwht_rows_per_workgroup[i];
    OVRA_ASSERT(rows_per_workgroup > 0);
    // Ten rows at four a workgroup make three workgroups.
    const uint32_t nrows = (uint32_t)ovra_nrows(src);
    // The shader steps over the rows past the dispatched workgroups.
    const uint32_t groups =
        std::min((nrows + rows_per_workgroup - 1) / rows_per_workgroup, d.properties.limits.maxComputeWorkGroupCount[0]);
    ovra_vk_request_descriptor_sets(ctx, pipeline, 1);
    // Offsets are counted in elements, so the source divides by its own type size and the F32
    // result by 4. The last value is 1/sqrt(length), 0.125 for 64, the factor that makes the
    // transform orthonormal.
    const vk_op_fwht_push_constants pc = {nrows, get_misalign_bytes(ctx, src) / (uint32_t)ovra_type_size(src->type),
                                          get_misalign_bytes(ctx, dst) / 4, 1.0f / sqrtf((float)src->ne[0])};
    ovra_vk_dispatch_pipeline(ctx, subctx, pipeline,
                              {ovra_vk_tensor_subbuffer(ctx, src, true), ovra_vk_tensor_subbuffer(ctx, dst, true)}, pc,
                              {groups, 1, 1});
}
