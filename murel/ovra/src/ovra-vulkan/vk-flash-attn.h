// Flash attention on the Vulkan backend: tuning of the three shader families,
// the encoder's plan for one node, pipeline keys and push-constant records.
#pragma once

#include "ovra.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

struct vk_device_struct;
struct vk_shader_load_pass;
struct ovra_backend_vk_context;
struct vk_context_struct;

enum FaCodePath : uint32_t {
    FA_SCALAR = 0,
    FA_COOPMAT1 = 1,
    FA_COOPMAT2 = 2,
};

static const uint32_t coopmat_block_rows = 16;

struct vk_fa_tuning_params {
    FaCodePath path = FA_SCALAR;
    uint32_t workgroup_size = 0;
    uint32_t subgroup_size = 0;
    uint32_t block_rows = 0;
    uint32_t block_cols = 0;
    uint32_t d_split = 0;
    uint32_t row_split = 0;
    bool shmem_staging = false;
    bool disable_subgroups = false;
    bool q_in_regs = false;
    bool flip = false;
    bool flip_direct = false;
    uint32_t limit_occupancy_shmem = 0;
};

// Flags word of a flash-attention pipeline.
enum : uint32_t {
    FA_FLAG_USE_MASK_OPT = 1,
    FA_FLAG_MASK_ENABLE = 2,
    FA_FLAG_LOGIT_SOFTCAP = 4,
    FA_FLAG_OLD_AMD_WINDOWS = 8,
    FA_FLAG_USE_SPARSE = 16,
    FA_FLAG_Q_IN_REGS = 32,
    FA_FLAG_FLIP = 64,
    FA_FLAG_FLIP_DIRECT = 128,
};

struct vk_fa_pipeline_state {
    uint32_t HSK = 0, HSV = 0, Br = 0, Bc = 0, D_split = 0, row_split = 0;
    bool shmem_staging = false;
    FaCodePath path = FA_SCALAR;
    uint32_t workgroup_size = 0, subgroup_size = 0;
    bool aligned = false, f32acc = false;
    uint32_t flags = 0, limit_occupancy_shmem = 0;
    ovra_type k_type = OVRA_TYPE_F16, v_type = OVRA_TYPE_F16;

    auto tie() const {
        return std::make_tuple(HSK, HSV, Br, Bc, D_split, row_split, shmem_staging, (uint32_t)path, workgroup_size,
                               subgroup_size, aligned, f32acc, flags, limit_occupancy_shmem, (uint32_t)k_type,
                               (uint32_t)v_type);
    }
    bool operator<(const vk_fa_pipeline_state& o) const { return tie() < o.tie(); }
    bool operator==(const vk_fa_pipeline_state& o) const { return tie() == o.tie(); }
};

struct vk_flash_attn_push_constants {
    uint32_t N, KV, ne1, ne2, ne3, neq2, neq3, nek2, nek3, nev2, nev3, nem1, nem2, nem3;
    uint32_t nb01, nb02, nb03, nb11, nb12, nb13, nb21, nb22, nb23;
    float scale, max_bias, logit_softcap;
    uint32_t mask_n_head_log2;
    float m0, m1;
    uint32_t gqa_ratio, split_kv, k_num;
};
static_assert(sizeof(vk_flash_attn_push_constants) == 128, "flash-attention record");

struct vk_fa_split_k_reduce_push_constants {
    uint32_t D, ne1, ne2, ne3, k_num, sinks;
};
static_assert(sizeof(vk_fa_split_k_reduce_push_constants) == 24, "split-k reduction record");

struct vk_fa_mask_opt_push_constants {
    uint32_t nem0, nem1, nem2, nbm1, nbm2, nbm3, words_per_row, words_per_plane, words_per_seq;
};
static_assert(sizeof(vk_fa_mask_opt_push_constants) == 36, "mask-scan record");

struct vk_fa_sparse_compact_push_constants {
    uint32_t KV, nem1, nem2, nbm1, nbm2, nbm3, n_kv_max;
};
static_assert(sizeof(vk_fa_sparse_compact_push_constants) == 28, "sparse compaction record");

// ---- tuning (pure over the device record) ----

vk_fa_tuning_params ovra_vk_fa_select_tuning(const vk_device_struct& d, uint32_t HSK, uint32_t HSV, uint32_t rows,
                                             uint32_t KV, ovra_type k_type, ovra_type v_type, bool f32acc,
                                             uint32_t gqa_ratio, bool allow_flip);
vk_fa_tuning_params ovra_vk_fa_scalar_tuning(const vk_device_struct& d, uint32_t HSK, uint32_t HSV, uint32_t rows,
                                             uint32_t KV, ovra_type k_type, ovra_type v_type, bool f32acc);
vk_fa_tuning_params ovra_vk_fa_choose_flip(const vk_device_struct& d, uint32_t HSK, uint32_t HSV, uint32_t rows,
                                           uint32_t KV, ovra_type k_type, ovra_type v_type, bool f32acc,
                                           uint32_t gqa_ratio, bool allow_flip);
vk_fa_tuning_params ovra_vk_fa_coopmat2_tuning(const vk_device_struct& d, uint32_t HSK, uint32_t HSV, uint32_t rows,
                                               ovra_type k_type, ovra_type v_type);
bool ovra_vk_fa_coopmat1_shmem_fits(const vk_device_struct& d, const vk_fa_tuning_params& t, uint32_t HSK,
                                    uint32_t HSV, bool f32acc, ovra_type k_type);
bool ovra_vk_fa_scalar_shmem_fits(const vk_device_struct& d, const vk_fa_tuning_params& t, uint32_t HSK,
                                  uint32_t HSV, ovra_type k_type, ovra_type v_type);
std::vector<uint32_t> ovra_vk_fa_spec_constants(const vk_fa_pipeline_state& s);
// Integer dot products serve this K/V pair (the quantised K types, V not IQ4_NL).
bool ovra_vk_int_dot_enabled_for_type(const vk_device_struct& d, ovra_type k_type, ovra_type v_type);
// Element counts of a dispatch over `count` items, folded over x, y and z.
std::array<uint32_t, 3> ovra_vk_fa_workgroup_split(uint32_t count);
// Rows of one head adjacent and the heads packed after each other.
bool ovra_vk_tensor_is_packed(const ovra_tensor* t);

// ---- dedicated decode and prefill kernels ----

struct vk_xe_fa_key {
    uint32_t HSK = 0, HSV = 0, gqa_ratio = 0, qv_ratio = 0, rows = 0;
    bool b0 = false, b1 = false, b2 = false, b3 = false;

    auto tie() const { return std::make_tuple(HSK, HSV, gqa_ratio, qv_ratio, rows, b0, b1, b2, b3); }
    bool operator<(const vk_xe_fa_key& o) const { return tie() < o.tie(); }
    bool operator==(const vk_xe_fa_key& o) const { return tie() == o.tie(); }
};

// Record of the dedicated kernels; the nb fields count elements.
struct vk_xe_fa_push_constants {
    uint32_t neq1, neq2, neq3, nek1, nek2, nek3, nev2, nev3, nem1, nem2, nem3;
    uint32_t nbq1, nbq2, nbk1, nbk2, nbv1, nbv2, nbq3, nbk3, nbv3, nb3;
    uint32_t flag;
    float scale;
};
static_assert(sizeof(vk_xe_fa_push_constants) == 92, "dedicated-kernel record");

struct vk_xe_fa_params {
    uint64_t shmem_bytes = 0;
    uint32_t wg_size[2] = {0, 0};
    uint32_t subgroup[2] = {0, 0};
    uint32_t TM = 0, TN = 0, TK = 0;
    uint32_t Wr = 0, gqa_fold = 0, q_reg = 0, step_p = 0, Bc = 0, acc_count = 0, Flags = 0;
    uint32_t p_reduce = 0, Br = 0, p_per_loop = 0, Wr2 = 0, Bc2 = 0, Flags2 = 0;
};

vk_xe_fa_params ovra_vk_fa_get_tuning_params(const vk_device_struct& d, const vk_xe_fa_key& key, bool is_prefill);
// The shared memory the prefill module declares for these tuning values, which the
// estimate above does not bound at every head size.
uint64_t ovra_vk_fa_xe_prefill_declared_shmem(const vk_xe_fa_params& t, uint32_t HSK, uint32_t HSV);
// The device lists the kernels' matrix tile {TM, TN, TK} for f16 inputs with f32 accumulation.
bool ovra_vk_fa_xe_tile_listed(const vk_device_struct& d, const vk_xe_fa_params& t);
// The dedicated kernels serve this node (the device enables them, the node fits their shapes and types).
bool ovra_vk_fa_xe_selected(const vk_device_struct& d, const ovra_tensor* dst, bool sparse);

// The dedicated kernels' modules are part of this build.
bool ovra_vk_fa_xe_modules_built();

enum vk_fa_xe_form : uint32_t { FA_XE_NONE = 0, FA_XE_DECODE = 1, FA_XE_PREFILL = 2 };

// Where the two-phase decode keeps its scratch in the x buffer.
struct vk_xe_fa_decode_scratch {
    uint64_t q_bytes = 0, p_offset = 0, p_bytes = 0, max_offset = 0, max_bytes = 0, total = 0;
};
vk_xe_fa_decode_scratch ovra_vk_fa_xe_decode_scratch(uint32_t N, uint32_t HSK, uint32_t KV, uint32_t neq2,
                                                      uint32_t neq3, uint64_t align);


// ---- the encoder's plan for one node (pure over device record and shapes) ----

struct vk_fa_plan {
    bool f32acc = false;
    bool prepass = false, relayout = false;
    uint32_t prepass_elem_size = 2;
    ovra_type k_type = OVRA_TYPE_F16, v_type = OVRA_TYPE_F16;
    uint32_t gqa_ratio = 1, gqa_fold = 1, rows = 0, wg_x = 0, wg_y = 0;
    vk_fa_tuning_params tuning;
    float scale = 0, max_bias = 0, logit_softcap = 0;
    uint32_t n_kv_max = 0;
    bool sparse = false, mask_opt = false, aligned = false;
    uint32_t q_stride = 0, q_row_stride = 0, k_stride = 0, v_stride = 0;
    uint32_t flags = 0;
    vk_fa_pipeline_state state;
    uint32_t split_k = 1, split_kv = 0;
    uint64_t split_bytes = 0;
    uint64_t mask_opt_bytes = 0, sparse_bytes = 0;
    vk_fa_mask_opt_push_constants mask_pc = {};
    vk_fa_sparse_compact_push_constants sparse_pc = {};
    vk_flash_attn_push_constants pc = {};
    vk_fa_split_k_reduce_push_constants reduce_pc = {};
    std::array<uint32_t, 3> main_elements = {0, 0, 0};
    // The dedicated kernels in place of the main path.
    vk_fa_xe_form xe = FA_XE_NONE;
    vk_xe_fa_key xe_key;
    vk_xe_fa_params xe_params;
    vk_xe_fa_decode_scratch xe_scratch;
    vk_xe_fa_push_constants xe_pc = {};
    std::array<uint32_t, 3> xe_elements[2] = {{0, 0, 0}, {0, 0, 0}};
};

// Fills the plan of FLASH_ATTN_EXT node `dst`. `Br` is the main pipeline's
// row count (its wg_denoms[0]), which equals the tuning's block_rows.
vk_fa_plan ovra_vk_fa_plan(const vk_device_struct& d, const ovra_tensor* dst);

// Records one FLASH_ATTN_EXT node.
void ovra_vk_flash_attn(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* q,
                        const ovra_tensor* k, const ovra_tensor* v, const ovra_tensor* mask, const ovra_tensor* sinks,
                        ovra_tensor* dst);
// The module and pipeline name of one entry of the main map; `skip` when the
// device cannot run the entry's family. `dot2`: the mixed-float dot product.
struct vk_fa_module_choice {
    std::string module, name;
    bool skip = false;
};
vk_fa_module_choice ovra_vk_fa_pipeline_module(const vk_device_struct& d, const vk_fa_pipeline_state& s, bool dot2);
// The cooperative-matrix tile {M, N, K} of a path-1 entry: one the device lists
// for its element and accumulator types that divides the entry's tiles; zeros
// when none does (the entry is then neither registered nor supported).
std::array<uint32_t, 3> ovra_vk_fa_coopmat1_tile(const vk_device_struct& d, const vk_fa_pipeline_state& s);
// The flipped cooperative-matrix-1 entry reads K and V in place ("direct"):
// aligned F16 or BF16 rows of head sizes that are multiples of 16, no lists.
bool ovra_vk_fa_coopmat1_direct(const vk_fa_pipeline_state& s);
// Shared memory the cooperative-matrix-1 shader of the entry uses when it
// stages `kv_cols` columns of K and V rows at a time.
uint64_t ovra_vk_fa_coopmat1_shmem_bytes(const vk_fa_pipeline_state& s, uint32_t kv_cols);
// Columns of K/V rows the cooperative-matrix-1 shader stages at a time on this
// device: whole (padded) rows where they fit, else the widest dividing slice;
// 0 when not even 16 columns fit.
uint32_t ovra_vk_fa_coopmat1_kv_cols(const vk_device_struct& d, const vk_fa_pipeline_state& s);
// The device can run the entry's cooperative-matrix-1 shader: its family, a
// listed tile and its shared memory.
bool ovra_vk_fa_coopmat1_runs(const vk_device_struct& d, const vk_fa_pipeline_state& s);
// Shared memory the scalar shader of the entry uses.
uint64_t ovra_vk_fa_scalar_shmem_bytes(const vk_device_struct& d, const vk_fa_pipeline_state& s);
// Registers the flash-attention pipelines the device's maps hold and the auxiliary ones.
void ovra_vk_register_fa_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
// What the flash-attention encoder serves.
bool ovra_vk_fa_supports(const vk_device_struct& d, const ovra_tensor* op);

// Test seams: the tuning result before the state is built, and the name of
// each pipeline the encoder dispatches.
extern std::function<void(vk_fa_tuning_params&)> ovra_vk_fa_test_tuning_hook;
extern std::function<void(const std::string&)> ovra_vk_fa_dispatch_hook;
// Test seam: the loader registers the plain compaction even where ballots serve.
extern bool ovra_vk_fa_test_plain_compaction;
// Test seam: the relayout prepass on any vendor.
extern bool ovra_vk_fa_test_relayout;
// Test seam: a module to use in place of the library's one of that name (null: none).
struct ovra_vk_shader_module;
extern std::function<const ovra_vk_shader_module*(const std::string&)> ovra_vk_fa_test_module_hook;

