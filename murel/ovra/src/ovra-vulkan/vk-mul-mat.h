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
    uint32_t rm_stdq_int = 1, rm_kq_int = 1;  // the q8_1 families
    uint32_t int_size = 0;                    // the q8_1 families' subgroup size
    bool plain_subgroups = false, wide_subgroups = false;
    uint32_t base_size = 0, wide_size = 0;
};
vk_mmv_tuning ovra_vk_mmv_tuning(const vk_device_struct& d);
// Rows a workgroup of the q8_1 matrix-vector pipeline of `type` computes for `cols` columns,
// for the plain family or the expert one.
uint32_t ovra_vk_mmvq_rows(const vk_device_struct& d, const vk_mmv_tuning& tu, ovra_type type, uint32_t cols,
                           bool expert);

// [small, medium, large] of the scalar path, general (BK 16) or quantised (BK 32).
std::vector<vk_matmul_tile_config> ovra_vk_scalar_tiles(const vk_device_struct& d, bool quantised);
// The brain-float fallback's list: the scalar general tiles without cooperative factors or vendor values.
std::vector<vk_matmul_tile_config> ovra_vk_fallback_tiles(const vk_device_struct& d);
// The tile lists of the cooperative-matrix-1 and scalar paths, by their use.
enum class vk_tile_list { general, quantised, expert, expert_quantised, integer, integer_k, integer_expert, integer_expert_k };
// The vendor and architecture values of a [small, medium, large] list: AMD's 256-invocation large
// tiles (on a driver that takes them), Qualcomm's 64-invocation medium ones, wave64 hardware on the
// open driver, Intel's 512-invocation large tiles aligned to 32.
void ovra_vk_vendor_tiles(const vk_device_struct& d, std::vector<vk_matmul_tile_config>& list, vk_tile_list which);
// False for the AMD proprietary driver before 2.0.416, which the AMD cooperative-matrix tiles need.
bool ovra_vk_driver_supports_path(const vk_device_struct& d);
uint32_t ovra_vk_matmul_lut_bytes(ovra_type t);
bool ovra_vk_matmul_shmem_support(const vk_device_struct& d, const vk_matmul_tile_config& c, bool expert, ovra_type t);
void ovra_vk_matmul_shmem_pass(vk_device_struct& d);
// The first narrow tile that holds n columns (true), or else the last general
// tile (false), as `tile`.
bool ovra_vk_narrow_tile_or_last(const vk_matmul_pipeline_set& pairs, uint32_t n, uint32_t& tile);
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
// The most result columns a product computes with the matrix-vector kernels: 4 where the
// cooperative-matrix-2 narrow tiles take over from 5 columns, else 8.
uint32_t ovra_vk_mul_mat_vec_col_limit(const vk_device_struct& d);

// ---- encoders ----
void ovra_vk_matmul_dispatch(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const vk_pipeline& pipeline,
                             const vk_buffer_range& a, const vk_buffer_range& b, const vk_buffer_range& d,
                             const vk_buffer_range& split_k_buffer, uint32_t m, uint32_t n, uint32_t k,
                             uint32_t stride_a, uint32_t stride_b, uint32_t stride_d, uint32_t batch_stride_a,
                             uint32_t batch_stride_b, uint32_t batch_stride_d, uint32_t split_k, uint32_t stream_k_groups,
                             uint32_t batch, uint32_t ne02, uint32_t ne12, uint32_t broadcast2, uint32_t broadcast3,
                             uint32_t padded_n, uint64_t b_col_bytes, uint64_t d_col_bytes);

// Shared recording helpers: request and compile a pipeline's descriptor sets; a float operand that
// needs a packed copy; scratch growth; copies and f16 expansion into the x (or y) scratch; element strides.
void ovra_vk_mm_prepare(ovra_backend_vk_context* ctx, const vk_pipeline& p, uint32_t sets = 1);
bool ovra_vk_mm_needs_copy(ovra_backend_vk_context* ctx, const ovra_tensor* t);
void ovra_vk_mm_grow_scratch(ovra_backend_vk_context* ctx, vk_context_struct& subctx, uint64_t& want, uint64_t size);
vk_buffer_range ovra_vk_mm_copy_to_scratch(ovra_backend_vk_context* ctx, vk_context_struct& subctx,
                                           const ovra_tensor* src, ovra_type to, bool x);
// `src` as type `to` in the y scratch with rows `kpad` elements apart and zero gaps (cached apart
// from unpadded conversions).
vk_buffer_range ovra_vk_mm_copy_to_padded_scratch(ovra_backend_vk_context* ctx, vk_context_struct& subctx,
                                                  const ovra_tensor* src, ovra_type to, uint32_t kpad);
// Packed f32 activations quantised to q8_1 groups in the y scratch (cached like the conversions).
vk_buffer_range ovra_vk_mm_quantize_to_scratch(ovra_backend_vk_context* ctx, vk_context_struct& subctx,
                                               const ovra_tensor* src);
vk_buffer_range ovra_vk_mm_dequant_to_scratch(ovra_backend_vk_context* ctx, vk_context_struct& subctx,
                                              const ovra_tensor* src);
uint32_t ovra_vk_mm_elements_stride(const ovra_tensor* t, int dim);

// ---- expert products, tiled ----
struct vk_mat_mat_id_push_constants {
    uint32_t M, N, K;
    uint32_t stride_a, stride_b, stride_d;
    uint32_t batch_stride_a, batch_stride_b, batch_stride_d;
    uint32_t nei0, nei1, nbi1, ne11, n_experts, row_ids_offset;
};
static_assert(sizeof(vk_mat_mat_id_push_constants) == 60, "expert matrix-product record");

struct vk_count_experts_push_constants {
    uint32_t nei0, nei1, ids_stride0, nbi1, ids_offset, n_experts;
    uint32_t nei0_mp, nei0_L;
    uint32_t BN, row_ids_offset, M, stride_d1, stride_d2;
};
static_assert(sizeof(vk_count_experts_push_constants) == 52, "count_experts record");

struct vk_mm_type_token {
    ovra_type type;
    const char* token;
};
// The multi-type block types (false) or the IQ and FP4 types (true) in registration order.
std::vector<vk_mm_type_token> ovra_vk_mm_set_types(bool iq);
void ovra_vk_create_matmul_set(vk_device_struct& d, vk_shader_load_pass& pass, const vk_matmul_pipeline_key& key,
                               const std::vector<vk_matmul_tile_config>& configs, const char* name,
                               const char* module, bool typed, uint32_t subgroup = 0, bool integer = false);
// The src0 types of the integer-dot sets (q8_1 activations) in registration order.
const std::vector<vk_mm_type_token>& ovra_vk_int_dot_set_types();
// Tile lists of the integer-dot sets (small, medium, large) for a src0 type, plain or expert.
std::vector<vk_matmul_tile_config> ovra_vk_integer_tiles(const vk_device_struct& d, ovra_type t, bool expert);
// Whether an integer-dot tile's staging fits in shared memory, and the pass clearing the integer
// tile flags of the tiles that do not.
bool ovra_vk_pipeline_shmem_fits(const vk_device_struct& d, const vk_matmul_tile_config& c, bool expert, ovra_type t);
void ovra_vk_matmul_int_shmem_pass(vk_device_struct& d);
// Integer cooperative matrices (q8_1 activations): whether the device takes them (a signed 8-bit
// mode on the AMD architectures 4 and 5, or forced by the test setter), the tile list of a
// src0 type (the K list for q3_K, q6_K and nvfp4), the shared-memory test that replaces the
// integer-dot one in that mode, the integer lists the shared-memory pass tests, and the
// registration of the matrix-product (false) or expert (true) group.
bool ovra_vk_coopmat_int_mode(const vk_device_struct& d);
std::vector<vk_matmul_tile_config> ovra_vk_coopmat_int_tiles(const vk_device_struct& d, bool k_list);
bool ovra_vk_matmul_int_tile_fits(const vk_device_struct& d, const vk_matmul_tile_config& c, bool expert,
                                  ovra_type t);
std::vector<vk_matmul_tile_config> ovra_vk_int_shmem_tiles(const vk_device_struct& d, ovra_type t, bool expert);
void ovra_vk_register_coopmat_int_sets(vk_device_struct& d, vk_shader_load_pass& pass, bool expert);
// The integer-dot modules take the mixed-signedness dot product: only the mixed form is accelerated.
bool ovra_vk_int_dot_mixed_form(const vk_device_struct& d);
// Tile lists of the scalar expert sets: subgroup-branch float list (false) or the quantised one (true).
std::vector<vk_matmul_tile_config> ovra_vk_expert_tiles(const vk_device_struct& d, bool quantised);
// The expert sets' shared-memory pass: clears the expert tile flags that do not fit.
void ovra_vk_matmul_id_shmem_pass(vk_device_struct& d);
void ovra_vk_register_mul_mat_id_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
// The cooperative-matrix-1 path: the product sets and the expert sets.
void ovra_vk_register_coopmat1_sets(vk_device_struct& d, vk_shader_load_pass& pass);
void ovra_vk_register_coopmat1_expert_sets(vk_device_struct& d, vk_shader_load_pass& pass);
// A tile whose matrices are not of the device's cooperative-matrix size, or do not tile its
// subgroup blocks, cannot be compiled for it.
bool ovra_vk_coopmat1_tile_usable(const vk_device_struct& d, const vk_matmul_tile_config& c);
// The narrow configuration of N columns for `type`, when the device's sizes and limits allow it.
bool ovra_vk_matmul_narrow_tile(const vk_device_struct& d, ovra_type type, uint32_t n, vk_matmul_tile_config& out);
// Tiles of the row map: E = min(total, total / BN + min(total, n_as) - (total % BN == 0)).
uint32_t ovra_vk_expert_tile_bound(uint64_t total, uint32_t bn, uint32_t n_as);
// The vector encoder serves up to eight tokens of F32, F16 or block-type experts.
bool ovra_vk_mul_mat_id_vec_ok(const ovra_tensor* node);
bool ovra_vk_mul_mat_id_vec_ok_at(const ovra_cgraph* cgraph, int node_idx);
bool ovra_vk_supports_mul_mat_id_mat(const vk_device_struct& d, const ovra_tensor* op);
void ovra_vk_mul_mat_id_mat(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                            const ovra_tensor* src1, const ovra_tensor* ids, ovra_tensor* dst);

// ---- fused products ----
void ovra_vk_mm_vec_fused(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                          const ovra_tensor* src1, ovra_tensor* dst, const ovra_tensor* fuse0,
                          const ovra_tensor* fuse1);
// fusion_flags: 1 adds fuse0's row of the pair's expert, 4 scales by fuse0, 8 by fuse1 (per slot).
void ovra_vk_mm_id_vec_fused(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                             const ovra_tensor* src1, const ovra_tensor* ids, ovra_tensor* dst,
                             const ovra_tensor* fuse0, const ovra_tensor* fuse1, uint32_t fusion_flags);

// The p021 and nc kernels, when the shapes are theirs (false: nothing recorded).
bool ovra_vk_mul_mat_vec_cache_kernels(ovra_backend_vk_context* ctx, vk_context_struct& subctx,
                                       const ovra_tensor* src0, const ovra_tensor* src1, ovra_tensor* dst,
                                       const ovra_tensor* fuse0 = nullptr, const ovra_tensor* fuse1 = nullptr);
void ovra_vk_register_mul_mat_nc_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);

// ---- the cooperative-matrix-2 path ----
// Its tile lists: [small, medium, large], the first three followed by the two narrow tiles.
struct vk_coopmat2_tiles {
    std::vector<vk_matmul_tile_config> general, quantised, k_quantised, expert;
};
vk_coopmat2_tiles ovra_vk_coopmat2_tile_lists(const vk_device_struct& d);
// The configurations of `configs` the type's tile flags keep (plain, expert or integer flags),
// with every narrow one, in order.
std::vector<vk_matmul_tile_config> ovra_vk_matmul_filter_tiles(const vk_device_struct& d,
                                                               const std::vector<vk_matmul_tile_config>& configs,
                                                               ovra_type type, bool mul_mat_id, bool integer);
// Values, ALIGNED, subgroup size; the typed form adds the A type and its block bytes.
vk_matmul_spec_builder ovra_vk_spec_coopmat2(const vk_device_struct& d);
vk_matmul_spec_builder ovra_vk_spec_coopmat2_typed(const vk_device_struct& d, ovra_type a_type);
// The plain sets (each with its stream-k companion), then the expert sets.
void ovra_vk_register_coopmat2_sets(vk_device_struct& d, vk_shader_load_pass& pass);

// The cooperative-matrix-2 tile choices, and the installation of the device's two callbacks.
uint32_t ovra_vk_select_tile_by_occupancy(uint32_t m, uint32_t n, uint32_t k, uint32_t cores,
                                          const vk_matmul_pipeline_set& pairs);
uint32_t ovra_vk_select_tile_id(uint32_t m, uint32_t n, uint32_t k, uint32_t cores,
                                const vk_matmul_pipeline_set& pairs);
void ovra_vk_install_tile_select(vk_device_struct& d);

// Test record of the pipelines the matrix products dispatched, when set.
extern std::vector<std::string>* ovra_vk_mul_mat_trace;
