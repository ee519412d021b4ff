// Records, tile configurations and choices of the matrix products.
#pragma once

#include "ovra-vulkan-impl.h"

#include <cstdint>
#include <functional>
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

// Stream-k fix-up record: M, N, BM, BN, k units per tile, tile counts in M and N, work units per group,
// groups with an extra unit, then the fast-division multipliers and shift packs.
struct vk_stream_k_fixup_push_constants {
    uint32_t w[16];
};
static_assert(sizeof(vk_stream_k_fixup_push_constants) == 64, "stream-k fix-up record");

// Specialisation values of one pipeline of a set from its tile's values and whether it is the aligned one.
typedef std::function<std::vector<uint32_t>(const std::vector<uint32_t>&, bool)> vk_matmul_spec_builder;
void ovra_vk_create_matmul_set(vk_device_struct& d, vk_shader_load_pass& pass, const vk_matmul_pipeline_key& key,
                               const std::vector<vk_matmul_tile_config>& configs, const char* base_name,
                               const ovra_vk_shader_module& module, uint32_t push_constant_size,
                               uint32_t param_count, const vk_matmul_spec_builder& spec_builder,
                               bool disable_robustness, bool create_aligned);
// Registers the set of `key` and its stream-k companion (one pipeline a tile, "_stream_k_" names).
void ovra_vk_create_mm_with_stream_k(vk_device_struct& d, vk_shader_load_pass& pass, vk_matmul_pipeline_key key,
                                     const std::vector<vk_matmul_tile_config>& configs, const char* base_name,
                                     const ovra_vk_shader_module& module, const vk_matmul_spec_builder& spec_builder);
std::vector<uint32_t> ovra_vk_spec_scalar(const vk_device_struct& d, const std::vector<uint32_t>& values, bool aligned);

// The first pipeline of p's variant chain built for 64-bit indexing, or p itself.
vk_pipeline ovra_vk_64b_variant(const vk_pipeline& p);
uint32_t ovra_vk_select_stream_k(const vk_device_struct& d, const vk_pipeline& pipeline, uint32_t m, uint32_t n,
                                 uint32_t k, uint32_t stride_d, uint32_t batch, uint32_t split_k, bool disable);
bool ovra_vk_use_mul_mat_vec_q8_1(const vk_device_struct& d, uint32_t m, uint32_t n, uint32_t k, ovra_type type);
bool ovra_vk_src1_hint_allows_q8_1(const ovra_tensor* dst);
ovra_type ovra_vk_choose_matmul_b_type(const vk_device_struct& d, ovra_type src0_type, const ovra_tensor* src1,
                                       ovra_type f16_type, int32_t prec, bool mul_mat_id, bool quantize_b,
                                       bool prefer_f16);
// Quantises `ne` f32 values of `in` into q8_1 groups in `out`; the caller requests the descriptor set.
void ovra_vk_quantize_q8_1(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const vk_buffer_range& in,
                           const vk_buffer_range& out, uint32_t ne);

// The conversion of activations left in the y scratch: which pipeline wrote it from which tensor.
bool ovra_vk_conversion_cached(const ovra_backend_vk_context* ctx, const void* pipeline, const ovra_tensor* src);
void ovra_vk_conversion_cache_set(ovra_backend_vk_context* ctx, const void* pipeline, const ovra_tensor* src);

// Rows of a weight block when the weight exceeds the storage-buffer range (0: no block fits).
uint64_t ovra_vk_mul_mat_block_rows(const vk_device_struct& d, const ovra_tensor* src0);

// ---- encoders ----
void ovra_vk_matmul_dispatch(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const vk_pipeline& pipeline,
                             const vk_buffer_range& a, const vk_buffer_range& b, const vk_buffer_range& d,
                             const vk_buffer_range& split_k_buffer, uint32_t m, uint32_t n, uint32_t k,
                             uint32_t stride_a, uint32_t stride_b, uint32_t stride_d, uint32_t batch_stride_a,
                             uint32_t batch_stride_b, uint32_t batch_stride_d, uint32_t split_k, uint32_t stream_k_groups,
                             uint32_t batch, uint32_t ne02, uint32_t ne12, uint32_t broadcast2, uint32_t broadcast3,
                             uint32_t padded_n, uint64_t b_col_bytes, uint64_t d_col_bytes);

// Test record of the pipelines the matrix products dispatched, when set.
extern std::vector<std::string>* ovra_vk_mul_mat_trace;
