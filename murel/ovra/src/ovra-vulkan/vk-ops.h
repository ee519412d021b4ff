// Encoders, pipeline tables and support rules of the row, positional,
// sorting and generator operators of the Vulkan backend.
#pragma once

#include "ovra-vulkan-impl.h"
#include "ovra-vulkan-push-constants.h"

#include <array>
#include <functional>
#include <string>

// The element-wise encoder (ovra-vulkan-ops.cpp), instantiated there for the
// records the encoders of other sources pass.
template <typename PC>
void ovra_vk_op_f32(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                    const ovra_tensor* src1, const ovra_tensor* src2, const ovra_tensor* src3, ovra_tensor* dst,
                    ovra_op op, PC&& pc, vk_pipeline pipeline = nullptr);

void ovra_vk_register_rows_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
// The pipeline of a row, positional or generator operator, or null.
vk_pipeline ovra_vk_rows_get_pipeline(const vk_device_struct& d, const ovra_tensor* src0, const ovra_tensor* src1,
                                      const ovra_tensor* dst, ovra_op op);
bool ovra_vk_rows_supports_op(const vk_device_struct& d, const ovra_tensor* op);
// Records the node; false when it is none of these operators.
bool ovra_vk_rows_encode(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* node,
                         const ovra_cgraph* cgraph, int node_idx);

vk_op_rope_push_constants ovra_vk_rope_push_constants(const ovra_tensor* node, const ovra_tensor* src0, bool has_ff,
                                                      bool is_back, uint32_t set_rows_stride);
vk_op_soft_max_push_constants ovra_vk_soft_max_push_constants(const ovra_tensor* src0, const ovra_tensor* mask,
                                                              const ovra_tensor* sinks, const ovra_tensor* dst);
// Workgroup elements of the three soft-max passes over `parts` chunks of
// `rows` rows: rows past the device's y limit continue in z.
std::array<uint32_t, 3> ovra_vk_soft_max_large_elements(uint32_t parts, uint32_t rows, uint32_t max_y);
// Element-wise dispatch size of ROPE: rows past the x limit continue in z.
std::array<uint32_t, 3> ovra_vk_rope_elements(uint32_t rows, uint32_t ne00, uint32_t max_x);

// ---- direct convolutions ----

typedef std::array<uint32_t, 9> vk_conv2d_key;

struct vk_conv_shape {
    uint32_t bs_k, bs_npq, bs_crs;
};
extern const vk_conv_shape ovra_vk_conv_shapes[5];

enum vk_conv_variant { VK_CONV_CM2, VK_CONV_CM1, VK_CONV_UNROLLED, VK_CONV_SCALAR };

// What the loader derives for the pipelines of one tile shape.
struct vk_conv_shape_params {
    uint32_t bs_k = 0, bs_npq = 0, bs_crs = 0, wg = 0, ts_k = 0, pad = 0, wm = 0, wn = 0;
    uint32_t use_collectives = 0, csh_store = 0;
    bool unroll = false, use_cm1 = false, use_cm = false, full_subgroups_2d = false;
    uint32_t required_subgroup_size = 0;
    vk_conv_variant variant = VK_CONV_SCALAR;
};

uint32_t ovra_vk_conv_select_shape(const vk_device_struct& d, uint32_t Cout, uint32_t NPQ);
vk_conv_shape_params ovra_vk_conv_shape_params(const vk_device_struct& d, uint32_t shape);
// The embedded module that serves a convolution pipeline name in a variant.
std::string ovra_vk_conv_module_name(const char* pipeline, vk_conv_variant variant);
// Test seams: a change to the derived parameters of a shape, and a module to
// use in place of the library's one of that name (null: none).
struct ovra_vk_shader_module;
extern std::function<void(uint32_t shape, vk_conv_shape_params&)> ovra_vk_conv_test_params_hook;
extern std::function<const ovra_vk_shader_module*(const std::string&)> ovra_vk_conv_test_module_hook;
// The module of a convolution pipeline in a variant; fatal when it is not embedded.
const ovra_vk_shader_module* ovra_vk_conv_module(const char* pipeline, vk_conv_variant variant);
void ovra_vk_register_conv_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
// Finds or inserts the keyed pipeline of a CONV_2D or CONV_TRANSPOSE_2D node.
vk_pipeline ovra_vk_conv_get_pipeline(vk_device_struct& d, const ovra_tensor* kernel, const ovra_tensor* src,
                                      const ovra_tensor* dst, ovra_op op);
vk_op_conv2d_push_constants ovra_vk_conv2d_push_constants(const ovra_tensor* kernel, const ovra_tensor* src,
                                                          const ovra_tensor* dst, bool transpose);
std::array<uint32_t, 3> ovra_vk_conv2d_elements(const vk_device_struct& d, const vk_op_conv2d_push_constants& p);
void ovra_vk_conv_2d(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                     const ovra_tensor* src1, ovra_tensor* dst);
bool ovra_vk_conv_supports_op(const vk_device_struct& d, const ovra_tensor* op);

// ---- the gated delta net ----

struct vk_op_gated_delta_net_push_constants {
    uint32_t H, n_tokens, n_seqs, s_off;
    uint32_t sq1, sq2, sq3, sk1, sk2, sk3, sv1, sv2, sv3, sb1, sb2, sb3;
    uint32_t neq1, rq3;
    float scale;
    uint32_t K, n_pend, keep;
    uint32_t spk1, spk2, spk3, spv1, spv2, spv3, spg1, spg2, spg3;
};
static_assert(sizeof(vk_op_gated_delta_net_push_constants) == 124, "gated delta-net record");

enum vk_gdn_module { VK_GDN_BASIC, VK_GDN_ARITHMETIC, VK_GDN_CLUSTERED };

// Subgroup geometry of the per-token delta net for one head size.
struct vk_gdn_geometry {
    uint32_t gsg = 0, lanes = 0;
    uint32_t cl8 = 0;
    vk_gdn_module module = VK_GDN_BASIC;
    bool full = false;
};

vk_gdn_geometry ovra_vk_gdn_geometry(const vk_device_struct& d, uint32_t S_V);
void ovra_vk_register_recurrent_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
vk_pipeline ovra_vk_gdn_get_pipeline(const vk_device_struct& d, const ovra_tensor* dst);
vk_op_gated_delta_net_push_constants ovra_vk_gated_delta_net_push_constants(const ovra_tensor* dst);
void ovra_vk_gated_delta_net(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst);
// The chunked form (tokens in chunks of ovra_vk_gdn_chunk): its pipeline when the node takes it, else none.
const uint32_t ovra_vk_gdn_chunk = 32;
vk_pipeline ovra_vk_gdn_chunked_pipeline(const vk_device_struct& d, const ovra_tensor* dst);
// The chunked pair (plain, then with replay inputs); the switch
// OVRA_VK_DISABLE_GDN_CHUNKED as an argument.
void ovra_vk_register_gdn_chunked_pipelines(vk_device_struct& d, vk_shader_load_pass& pass, bool disabled);
std::array<uint32_t, 3> ovra_vk_gdn_elements(const ovra_tensor* dst, bool chunked);
bool ovra_vk_recurrent_supports_op(const vk_device_struct& d, const ovra_tensor* op);

// ---- argsort ----

struct vk_op_argsort_push_constants {
    uint32_t ncols, ncols_padded, ncols_padded_log2, nrows, order;
    uint32_t outer_start, outer_end, inner_start, inner_end;
};
static_assert(sizeof(vk_op_argsort_push_constants) == 36, "argsort record");

struct vk_argsort_step {
    bool large;
    uint32_t pipeline;  // ladder index
    vk_op_argsort_push_constants pc;
};
// The dispatches of one sort, and the x scratch the large form needs.
struct vk_argsort_plan {
    bool large = false;
    uint64_t scratch_bytes = 0;
    std::vector<vk_argsort_step> steps;
};

void ovra_vk_register_sort_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
vk_argsort_plan ovra_vk_argsort_plan(const vk_device_struct& d, uint64_t ncols, uint64_t nrows, uint32_t order);
void ovra_vk_argsort(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                     ovra_tensor* dst);
bool ovra_vk_sort_supports_op(const vk_device_struct& d, const ovra_tensor* op);

// ---- row sums, running sums, arg-max ----

void ovra_vk_register_reduce_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
vk_pipeline ovra_vk_reduce_get_pipeline(const vk_device_struct& d, const ovra_tensor* src0, const ovra_tensor* dst,
                                        ovra_op op);
// Few long rows run the running sum in two passes spread over the device.
bool ovra_vk_cumsum_multipass(const vk_device_struct& d, int64_t ne0, int64_t rows);
bool ovra_vk_reduce_encode(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* node);
bool ovra_vk_reduce_supports_op(const vk_device_struct& d, const ovra_tensor* op);

// ---- im2col ----

void ovra_vk_register_im2col_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
vk_op_im2col_push_constants ovra_vk_im2col_push_constants(const ovra_tensor* src0, const ovra_tensor* src1,
                                                          const ovra_tensor* dst);
std::array<uint32_t, 3> ovra_vk_im2col_elements(const vk_device_struct& d, const vk_op_im2col_push_constants& p);
void ovra_vk_im2col(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                    const ovra_tensor* src1, ovra_tensor* dst);
bool ovra_vk_im2col_supports_op(const vk_device_struct& d, const ovra_tensor* op);

// ---- top-k ----

struct vk_op_topk_push_constants {
    uint32_t orig_ncols, ncols_input, ncols_output, k, nrows, first_pass, last_pass;
};
static_assert(sizeof(vk_op_topk_push_constants) == 28, "top-k record");
struct vk_op_topk_radix_push_constants {
    uint32_t ncols, k, nrows, unused0, unused1, unused2;
};
static_assert(sizeof(vk_op_topk_radix_push_constants) == 24, "radix top-k record");

struct vk_topk_pass {
    uint32_t pipeline, ncols_input, ncols_output;
};
// The ladder passes of one selection, or the radix pipeline.
struct vk_topk_plan {
    bool radix = false;
    std::vector<vk_topk_pass> passes;
};

void ovra_vk_register_topk_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
vk_topk_plan ovra_vk_topk_plan(const vk_device_struct& d, uint64_t ncols, uint64_t k);
void ovra_vk_top_k(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0, ovra_tensor* dst);
// The TOPK_QSA run starting at node_idx: gather, bias and select in one dispatch.
void ovra_vk_top_k_qsa(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_cgraph* cgraph,
                       int node_idx);
bool ovra_vk_topk_supports_op(const vk_device_struct& d, const ovra_tensor* op);

void ovra_vk_register_ssm_conv_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
vk_op_ssm_conv_push_constants ovra_vk_ssm_conv_push_constants(const ovra_tensor* dst);
// With a fused run (SILU, or ADD of a bias then SILU) the result goes to the run's last node.
void ovra_vk_ssm_conv(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_cgraph* cgraph,
                      int node_idx);
bool ovra_vk_ssm_conv_supports_op(const vk_device_struct& d, const ovra_tensor* op);

// ---- timestep embedding, pooling ----

void ovra_vk_register_spatial_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
std::array<uint32_t, 3> ovra_vk_pool2d_elements(const vk_device_struct& d, uint32_t total);
bool ovra_vk_spatial_encode(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* node);
bool ovra_vk_spatial_supports_op(const vk_device_struct& d, const ovra_tensor* op);

// ---- outer product ----

void ovra_vk_register_out_prod_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
void ovra_vk_out_prod(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* node);
bool ovra_vk_out_prod_supports_op(const ovra_tensor* op);

// ---- column folding ----

void ovra_vk_register_col2im_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
// Workgroup elements: positions in x (past the x limit also in z), channels in y.
std::array<uint32_t, 3> ovra_vk_col2im_elements(const vk_device_struct& d, uint32_t t_out, uint32_t channels);
void ovra_vk_col2im_1d(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* node);
bool ovra_vk_col2im_supports_op(const vk_device_struct& d, const ovra_tensor* op);

// ---- depthwise convolution ----

void ovra_vk_register_conv_dw_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
void ovra_vk_conv_2d_dw(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* node);
bool ovra_vk_conv_dw_supports_op(const vk_device_struct& d, const ovra_tensor* op);

// ---- 2-D pooling, subgroup form ----

void ovra_vk_register_pool2d_subgroup_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
// The subgroup member for windows at least a subgroup wide, where it exists.
vk_pipeline ovra_vk_pool2d_pipeline(const vk_device_struct& d, const ovra_tensor* node);
// Workgroups of one output a subgroup, past the x limit continued in y.
std::array<uint32_t, 3> ovra_vk_pool2d_subgroup_elements(const vk_device_struct& d, uint32_t total);

// ---- ranges, fills, concatenation ----

// Workgroup elements of `n` items in workgroups of `denom`: groups past the
// x limit continue in y.
std::array<uint32_t, 3> ovra_vk_generate_elements(const vk_device_struct& d, uint64_t n, uint32_t denom);
vk_op_concat_push_constants ovra_vk_concat_push_constants(const ovra_tensor* src0, const ovra_tensor* src1,
                                                          const ovra_tensor* dst);
void ovra_vk_arange(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst);
void ovra_vk_fill(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst);
void ovra_vk_concat(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                    const ovra_tensor* src1, ovra_tensor* dst);
bool ovra_vk_generate_encode(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* node);
bool ovra_vk_generate_supports_op(const vk_device_struct& d, const ovra_tensor* op);

// ---- fused element-wise runs, sleep, upscale ----

struct vk_fusion;
void ovra_vk_register_fused_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
// Device-clock ticks of a sleep, saturated to 32 bits.
uint32_t ovra_vk_sleep_ticks(int64_t duration_us, float timestamp_period);
vk_op_upscale_push_constants ovra_vk_upscale_push_constants(const ovra_tensor* src0, const ovra_tensor* dst);
// Records a Snake or unary-times-multiply run, a sleep or an upscale; false for anything else.
bool ovra_vk_fused_encode(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_cgraph* cgraph,
                          int node_idx);
// Whether a detected Snake, unary-times-multiply or RoPE + VIEW + SET_ROWS run
// can be recorded: 1 or 0, and -1 for any other run.
int ovra_vk_fused_encodable(const vk_device_struct& d, const ovra_cgraph* g, int i, const vk_fusion& f);
int ovra_vk_rope_set_rows_encodable(const vk_device_struct& d, const ovra_cgraph* g, int i);
bool ovra_vk_fused_supports_op(const vk_device_struct& d, const ovra_tensor* op);

// ---- the top-k attention mask ----

struct vk_op_top_k_mask_push_constants {
    uint32_t N, K, limit, B, E, has_scores, fill;
    uint32_t ne1, ne2;
    uint32_t m_ne1, m_ne2, m_ne3, m_nb1, m_nb2, m_nb3;
    uint32_t d_nb1, d_nb2, d_nb3;
    uint32_t m_off, s_off, c_off, b_off, e_off, d_off;
};
static_assert(sizeof(vk_op_top_k_mask_push_constants) == 96, "top-k mask record");

void ovra_vk_register_select_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
vk_op_top_k_mask_push_constants ovra_vk_top_k_mask_push_constants(const ovra_tensor* node);
void ovra_vk_top_k_mask(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* node);
bool ovra_vk_select_encode(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* node);
bool ovra_vk_select_supports_op(const vk_device_struct& d, const ovra_tensor* op);

// ---- gated linear attention ----

struct vk_op_gla_push_constants {
    uint32_t B, T, C, H;
    float scale;
};
static_assert(sizeof(vk_op_gla_push_constants) == 20, "gated linear attention record");

void ovra_vk_register_gla_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
vk_op_gla_push_constants ovra_vk_gla_push_constants(const ovra_tensor* dst);
void ovra_vk_gated_linear_attn(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* dst);
bool ovra_vk_gla_supports_op(const vk_device_struct& d, const ovra_tensor* op);

// ---- lightning indexer ----

struct vk_op_lightning_indexer_push_constants {
    uint32_t n_kv, n_head, n_tokens, mask_ne3;
    uint32_t q_nb1, q_nb2, q_nb3;
    uint32_t k_nb2, k_nb3;  // bytes
    uint32_t w_nb1, w_nb3;
    uint32_t mask_nb1, mask_nb3;
    uint32_t dst_nb1, dst_nb3;
};
static_assert(sizeof(vk_op_lightning_indexer_push_constants) == 60, "lightning indexer record");

void ovra_vk_register_indexer_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
vk_pipeline ovra_vk_indexer_get_pipeline(const vk_device_struct& d, const ovra_tensor* k);
vk_op_lightning_indexer_push_constants ovra_vk_indexer_push_constants(const ovra_tensor* dst);
std::array<uint32_t, 3> ovra_vk_indexer_elements(const ovra_tensor* dst);
void ovra_vk_lightning_indexer(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* node);
bool ovra_vk_indexer_supports_op(const vk_device_struct& d, const ovra_tensor* op);

// ---- 3-D im2col ----

void ovra_vk_register_im2col_3d_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
vk_op_im2col_3d_push_constants ovra_vk_im2col_3d_push_constants(const ovra_tensor* src0, const ovra_tensor* src1,
                                                                const ovra_tensor* dst);
std::array<uint32_t, 3> ovra_vk_im2col_3d_elements(const vk_device_struct& d, const vk_op_im2col_3d_push_constants& p);
void ovra_vk_im2col_3d(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                       const ovra_tensor* src1, ovra_tensor* dst);
bool ovra_vk_conv3d_encode(ovra_backend_vk_context* ctx, vk_context_struct& subctx, ovra_tensor* node);
bool ovra_vk_conv3d_supports_op(const vk_device_struct& d, const ovra_tensor* op);

// ---- the direct 3-D convolution ----

typedef std::array<uint32_t, 14> vk_conv3d_key;  // s, p, d (3 each), KW, KH, KD, aligned, split
void ovra_vk_register_conv3d_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
// The tile shape of a CONV_3D node and its split factor (1: none); the
// switch OVRA_VK_DISABLE_CONV3D_SPLIT_K as an argument.
uint32_t ovra_vk_conv3d_split_k_choice(const vk_device_struct& d, const ovra_tensor* kernel, const ovra_tensor* dst,
                                       bool split_disabled, uint32_t& split);
uint32_t ovra_vk_conv3d_split_k(const vk_device_struct& d, const ovra_tensor* kernel, const ovra_tensor* dst,
                                uint32_t& split);
// The keyed pipeline of a CONV_3D node for a tile shape and split factor.
vk_pipeline ovra_vk_conv3d_pipeline_for(vk_device_struct& d, const ovra_tensor* kernel, const ovra_tensor* dst,
                                        uint32_t shape, uint32_t split);
vk_pipeline ovra_vk_conv3d_get_pipeline(vk_device_struct& d, const ovra_tensor* kernel, const ovra_tensor* dst);
vk_op_conv3d_push_constants ovra_vk_conv3d_push_constants(const ovra_tensor* kernel, const ovra_tensor* src,
                                                          const ovra_tensor* dst);
void ovra_vk_conv_3d(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                     const ovra_tensor* src1, ovra_tensor* dst);
// Records a CONV_3D node with a given tile shape and split factor; a split
// goes through the split-k scratch and the reduction.
void ovra_vk_conv_3d_record(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src0,
                            const ovra_tensor* src1, ovra_tensor* dst, uint32_t shape, uint32_t split);

// ---- the Walsh-Hadamard transform ----

struct vk_op_fwht_push_constants {
    uint32_t nrows, a_offset, d_offset;
    float scale;
};
static_assert(sizeof(vk_op_fwht_push_constants) == 16, "transform record");

void ovra_vk_register_fwht_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
// 64 -> 0, 128 -> 1, ... 8192 -> 7; any other length -1.
int ovra_vk_fwht_size_index(int64_t length);
// dst = the rows of src times the Hadamard matrix over sqrt(length); both packed.
void ovra_vk_fwht(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* src, ovra_tensor* dst);

// ---- hyper-connections ----

struct vk_op_hc_pre_push_constants {
    uint32_t n_embd, n_tokens, x0, x1, x2, w0, w1, w2, o0, o1, x_off, w_off, o_off;
    float scale;
};
static_assert(sizeof(vk_op_hc_pre_push_constants) == 56, "hyper-connection pre record");
struct vk_op_hc_post_push_constants {
    uint32_t n_embd, n_tokens, x0, x1, r0, r1, r2, p0, p1, c0, c1, c2, o0, o1, o2;
    uint32_t x_off, r_off, p_off, c_off, o_off, gated;
    float in_scale, out_scale;
};
static_assert(sizeof(vk_op_hc_post_push_constants) == 92, "hyper-connection post record");

struct vk_op_hc_comb_push_constants {
    uint32_t n_tokens, m0, m1, s0, b0, o0, o1, o2, m_off, s_off, b_off, o_off;
    float eps;
    uint32_t n_iter;
};
static_assert(sizeof(vk_op_hc_comb_push_constants) == 56, "hyper-connection comb record");
void ovra_vk_register_hc_pipelines(vk_device_struct& d, vk_shader_load_pass& pass);
void ovra_vk_dsv4_hc_comb(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* mixes,
                          const ovra_tensor* scale, const ovra_tensor* base, ovra_tensor* dst);
void ovra_vk_dsv4_hc_pre(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* x,
                         const ovra_tensor* weights, ovra_tensor* dst);
// `gate`: the first SCALE of a fused SCALE, SIGMOID, SCALE, DSV4_HC_POST run, or null.
void ovra_vk_dsv4_hc_post(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_tensor* x,
                          const ovra_tensor* residual, const ovra_tensor* post, const ovra_tensor* comb,
                          ovra_tensor* dst, const ovra_tensor* gate);
bool ovra_vk_hc_encode(ovra_backend_vk_context* ctx, vk_context_struct& subctx, const ovra_cgraph* cgraph,
                       int node_idx);
bool ovra_vk_hc_supports_op(const vk_device_struct& d, const ovra_tensor* op);
int ovra_vk_hc_gate_encodable(const vk_device_struct& d, const ovra_cgraph* g, int i);
