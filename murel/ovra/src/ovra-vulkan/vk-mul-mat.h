// Records, tile configurations and choices of the matrix products.
#pragma once

#include "ovra-vulkan-impl.h"

#include <cstdint>
#include <vector>

struct vk_mat_mat_push_constants {
    uint32_t M, N, K;
    uint32_t stride_a, stride_b, stride_d;
    uint32_t batch_stride_a, batch_stride_b, batch_stride_d;
    uint32_t base_work_group_z, num_batches, k_split;
    uint32_t ne02, ne12, broadcast2, broadcast3;
    uint32_t padded_N;
    uint32_t k_units_per_tile, work_units_per_group, groups_with_extra_unit;
    uint32_t k_units_mp, blocks_m_mp, blocks_n_mp;
    uint32_t ne12_mp, broadcast2_mp, broadcast3_mp;
    uint32_t div_Ls0, div_Ls1;
};
static_assert(sizeof(vk_mat_mat_push_constants) == 112, "matrix-product record");

struct vk_mat_vec_push_constants {
    uint32_t ncols, stride_a, stride_b, stride_d;
    uint32_t batch_stride_a, batch_stride_b, batch_stride_d;
    uint32_t fusion_flags, base_work_group_y;
    uint32_t ne02, ne12, broadcast2, broadcast3;
};
static_assert(sizeof(vk_mat_vec_push_constants) == 52, "matrix-vector record");

struct vk_mat_vec_id_push_constants {
    uint32_t ncols, stride_a, stride_b, stride_d;
    uint32_t batch_stride_a, batch_stride_b, batch_stride_d;
    uint32_t fusion_flags, nei0, ne11, expert_i1, nbi1;
};
static_assert(sizeof(vk_mat_vec_id_push_constants) == 48, "expert matrix-vector record");

// One tile size: specialisation values (ids 0-10), output block, alignment.
struct vk_matmul_tile_config {
    std::vector<uint32_t> spec;
    uint32_t wg_denoms[3];
    uint32_t align;
    uint32_t narrow_n;
};

// Row counts and subgroup choices of the matrix-vector pipelines.
struct vk_mmv_tuning {
    uint32_t rm_stdq = 1, rm_kq = 2;
    bool plain_subgroups = false, wide_subgroups = false;
    uint32_t base_size = 0, wide_size = 0;
};
vk_mmv_tuning ovra_vk_mmv_tuning(const vk_device_struct& d);

// [small, medium, large] of the scalar path, general (BK 16) or quantised (BK 32).
std::vector<vk_matmul_tile_config> ovra_vk_scalar_tiles(const vk_device_struct& d, bool quantised);
uint32_t ovra_vk_matmul_lut_bytes(ovra_type t);
bool ovra_vk_matmul_shmem_support(const vk_device_struct& d, const vk_matmul_tile_config& c, bool expert, ovra_type t);
void ovra_vk_matmul_shmem_pass(vk_device_struct& d);
uint32_t ovra_vk_select_tile_by_size(uint32_t m, uint32_t n, uint32_t k, uint32_t cores,
                                     const vk_matmul_pipeline_set& pairs);

// ---- selection (pure over the device record) ----
const vk_matmul_pipeline_set* ovra_vk_find_mul_mat_pipeline(const vk_device_struct& d, ovra_type a_type,
                                                            ovra_type b_type, int32_t prec, bool mul_mat_id,
                                                            bool stream_k);
uint32_t ovra_vk_select_matmul_alignment(const vk_device_struct& d, const vk_matmul_pipeline_set& set, uint32_t m,
                                         uint32_t n, int which);
vk_pipeline ovra_vk_select_matmul_pipeline(const vk_device_struct& d, const vk_matmul_pipeline_set& set, uint32_t m,
                                           uint32_t n, bool aligned, int which);
uint32_t ovra_vk_select_split_k(const vk_device_struct& d, uint32_t m, uint32_t n, uint32_t k, bool disable,
                                const vk_pipeline& pipeline, bool narrow);
vk_pipeline ovra_vk_get_dequantize_mul_mat_vec_id(const vk_device_struct& d, ovra_type a_type, ovra_type b_type,
                                                  uint32_t m, uint32_t k);
vk_pipeline ovra_vk_get_dequantize_mul_mat_vec(const vk_device_struct& d, ovra_type a_type, ovra_type b_type,
                                               uint32_t num_cols, uint32_t m, uint32_t k);

// Rows of a weight block when the weight exceeds the storage-buffer range (0: no block fits).
uint64_t ovra_vk_mul_mat_block_rows(const vk_device_struct& d, const ovra_tensor* src0);

// ---- encoders ----
void ovra_vk_matmul_dispatch(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const vk_pipeline& pipeline,
                             const vk_buffer_range& a, const vk_buffer_range& b, const vk_buffer_range& d,
                             const vk_buffer_range& split_k_buffer, uint32_t m, uint32_t n, uint32_t k,
                             uint32_t stride_a, uint32_t stride_b, uint32_t stride_d, uint32_t batch_stride_a,
                             uint32_t batch_stride_b, uint32_t batch_stride_d, uint32_t split_k, uint32_t batch, uint32_t ne02, uint32_t ne12, uint32_t broadcast2, uint32_t broadcast3,
                             uint32_t padded_n, uint64_t b_col_bytes, uint64_t d_col_bytes);

// Test record of the pipelines the matrix products dispatched, when set.
extern std::vector<std::string>* ovra_vk_mul_mat_trace;
