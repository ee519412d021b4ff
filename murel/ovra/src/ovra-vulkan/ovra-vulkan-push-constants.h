// Push-constant records: plain records of 32-bit words (u32, i32 or f32, no
// padding) whose sizes equal the push-constant sizes of the pipelines that
// read them, and the helpers that fill their shared words.
#pragma once

#include "ovra-vulkan-impl.h"

#include <cstdint>

// Lays out the parameter blocks that shaders read word for word, so the order, width and
// signedness of the fields are a contract with the shader side. The static_assert after each
// record pins its size: adding or dropping a word stops the build, but swapping two words of equal
// width does not. The helpers at the end build or complete some of these records, with
// ovra_vk_fastdiv_values supplying the multiplier and shift for the division words they fill.
// Extents must be in place before the division words are computed from them.
struct vk_op_unary_push_constants {
    uint32_t ne;
    uint32_t ne00, ne01, ne02, ne03, nb00, nb01, nb02, nb03;
    // The unary initialiser takes these from dst, with strides in units of dst's type size, which
    // may differ from the source's.
    uint32_t ne10, ne11, ne12, ne13, nb10, nb11, nb12, nb13;
    // Stays 0 after the unary initialiser, so a tensor that starts off the alignment needs this
    // word set separately.
    uint32_t misalign_offsets;
    float param1, param2, param3, param4;
    // Multipliers for division by ne00 * ne01 * ne02, by ne00 * ne01 and by ne00. ne0_Ls holds the
    // three shifts in the same order, starting from the lowest byte.
    uint32_t ne0_012mp, ne0_01mp, ne0_0mp, ne0_Ls;
    uint32_t ne1_012mp, ne1_01mp, ne1_0mp, ne1_Ls;
};
static_assert(sizeof(vk_op_unary_push_constants) == 120, "unary record");

// The first 17 words line up with the unary record, but the third tensor's extents and strides
// push misalign_offsets from byte 68 to byte 100. Code that writes that word therefore cannot
// treat the two records alike.
struct vk_op_binary_push_constants {
    uint32_t ne;
    uint32_t ne00, ne01, ne02, ne03, nb00, nb01, nb02, nb03;
    uint32_t ne10, ne11, ne12, ne13, nb10, nb11, nb12, nb13;
    uint32_t ne20, ne21, ne22, ne23, nb20, nb21, nb22, nb23;
    // Packed in elements by ovra_vk_pack_binary_offsets: src0 in the upper 16 bits, src1 in the
    // next 8 and dst in the lowest 8.
    uint32_t misalign_offsets;
    float param1, param2;
    int32_t param3;
};
static_assert(sizeof(vk_op_binary_push_constants) == 116, "binary record");

struct vk_op_multi_add_push_constants {
    uint32_t ne20, ne21, ne22, ne23;
    // Row t, dimension i sits at word 4 + 4 * t + i, so nb[2][1] is word 13, at byte 52. These 48
    // words bring the record to 212 bytes, above the 128 bytes that a Vulkan device may have as
    // its push-constant limit, so the device's maxPushConstantsSize has to be larger.
    uint32_t nb[12][4];  // per tensor, strides in f32 elements
    uint32_t rms_partials;
};
static_assert(sizeof(vk_op_multi_add_push_constants) == 212, "multi-add record");

// An alias and not a type of its own: any change to the binary record also changes this one, and
// overloads cannot tell them apart.
typedef vk_op_binary_push_constants vk_op_concat_push_constants;

struct vk_op_sum_rows_push_constants {
    uint32_t n_cols;
    uint32_t ne01, ne02, ne03;
    // Source and destination strides are both in units of the source's type size. Dimension 0 has
    // no stride word here.
    uint32_t nb01, nb02, nb03;
    uint32_t nb11, nb12, nb13;
    // The initialiser sets 1; a caller that needs another factor has to overwrite it afterwards.
    float weight;
    uint32_t misalign_offsets;
    // Division by ne01 * ne02 and by ne01. Each shift has a word of its own here, unlike the
    // packed ne0_Ls of the unary record.
    uint32_t ne0_12mp, ne0_12L, ne0_1mp, ne0_1L;
};
static_assert(sizeof(vk_op_sum_rows_push_constants) == 64, "sum-rows record");

struct vk_op_push_constants {
    uint32_t size0, size1;
    float param1, param2, param3, param4;
};
static_assert(sizeof(vk_op_push_constants) == 24, "generic record");

struct vk_op_add_id_push_constants {
    uint32_t ne0, ne1, stride01, stride02, stride11, stride21;
};
static_assert(sizeof(vk_op_add_id_push_constants) == 24, "add-id record");

struct vk_op_glu_push_constants {
    uint32_t N, ne00, ne20, mode;
    float alpha, limit;
    uint32_t nb00, nb01, nb02, nb03, nb10, nb11, nb12, nb13, nb20, nb21, nb22, nb23;
    uint32_t ne21, ne22;
    uint32_t misalign_offsets;
    // None of the helpers below takes this record, so whoever builds it has to fill these
    // multiplier and shift pairs.
    uint32_t ne2_012mp, ne2_012L, ne2_01mp, ne2_01L, ne2_0mp, ne2_0L;
};
static_assert(sizeof(vk_op_glu_push_constants) == 108, "glu record");

// The first 18 words, up to and including misalign_offsets, have the same layout as in the unary
// record.
struct vk_op_pad_push_constants {
    uint32_t ne;
    uint32_t ne00, ne01, ne02, ne03, nb00, nb01, nb02, nb03;
    uint32_t ne10, ne11, ne12, ne13, nb10, nb11, nb12, nb13;
    uint32_t misalign_offsets;
    uint32_t wrap;
    uint32_t left0, right0, left1, right1, left2, right2, left3, right3;
};
static_assert(sizeof(vk_op_pad_push_constants) == 108, "pad record");

struct vk_op_upscale_push_constants {
    // The two offsets take a full word each, so the 16-bit and 8-bit limits of the packed form do
    // not apply.
    uint32_t ne, a_offset, d_offset;
    uint32_t ne00, ne01;
    uint32_t nb00, nb01, nb02, nb03;
    uint32_t ne10, ne11, ne12, ne13;
    float scale0, scale1, scale2, scale3;
    float sample_offset;
};
static_assert(sizeof(vk_op_upscale_push_constants) == 72, "upscale record");

struct vk_op_rope_push_constants {
    uint32_t rope_mode, nrows, n_dims, n_offs;
    float freq_scale, freq_base, ext_factor, attn_factor;
    float corr_dims[2];
    float theta_scale;
    uint32_t has_ff;
    int32_t sections[4];
    uint32_t is_imrope, is_back, set_rows_stride;
    uint32_t ne00, ne01, ne02;
    uint32_t nb01, nb02, nb03;
    uint32_t nb11, nb12, nb13;
    uint32_t a_offset, d_offset;
};
static_assert(sizeof(vk_op_rope_push_constants) == 120, "rope record");

// RMS norm times a weight (the binary record), then the RoPE of the product.
struct vk_op_rms_norm_mul_rope_push_constants {
    vk_op_binary_push_constants bin;
    // Starts at byte 116, directly after bin, so a word added to the binary record shifts every
    // word here. The pair takes 236 bytes and, like the multi-add record, needs a device limit
    // above 128.
    vk_op_rope_push_constants rope;
};
static_assert(sizeof(vk_op_rms_norm_mul_rope_push_constants) == 236, "norm-multiply-rope record");

struct vk_op_soft_max_push_constants {
    uint32_t ncols, nrows_y;
    uint32_t ne00, ne01, ne02;
    uint32_t ne12, ne13;
    uint32_t nb11, nb12, nb13;
    float scale, max_bias, m0, m1;
    uint32_t n_head_log2, nrows_x, has_sinks;
};
static_assert(sizeof(vk_op_soft_max_push_constants) == 68, "soft-max record");

#pragma pack(push, 4)
struct vk_op_im2col_push_constants {
    // Being first keeps it at offset 0, a multiple of 8. The 4-byte packing lowers the record's
    // alignment to 4, so an odd number of 32-bit words after it would not add padding at the end.
    uint64_t dst_addr;  // the one 64-bit word: a device address
    uint32_t batch_offset, offset_delta;
    uint32_t IC, IW, IH, OW, OH, KW, KH;
    uint32_t OH_batch, CHW;
    int32_t s0, s1, p0, p1, d0, d1;
    uint32_t batch_IC;
};
static_assert(sizeof(vk_op_im2col_push_constants) == 80, "im2col record");

struct vk_op_im2col_3d_push_constants {
    uint64_t dst_addr;
    uint32_t nb10, nb11, nb12, nb13;
    uint32_t s0, s1, s2, p0, p1, p2, d0, d1, d2;
    uint32_t IW, IH, ID, IC, KW, OH;
    uint32_t KD_KH_KW, KH_KW, IC_KD_KH_KW, N_OD_OH, OD_OH;
    uint32_t OD_OH_OW_IC_KD_KH_KW, OH_OW_IC_KD_KH_KW, OW_IC_KD_KH_KW;
    uint32_t misalign_offsets;
};
static_assert(sizeof(vk_op_im2col_3d_push_constants) == 120, "im2col 3-D record");
#pragma pack(pop)

struct vk_op_conv2d_push_constants {
    uint32_t Cout, Cin, N, W, H, OW, OH;
    uint32_t nb01, nb02, nb03, nb11, nb12, nb13, nb1, nb2, nb3;
    // Multiplier and shift pairs for division by OW and by OW * OH. With OW = 5 and OH = 4 the
    // divisors are 5 and 20, with shifts 3 and 5.
    uint32_t OWmp, OWL, OWOHmp, OWOHL;
    uint32_t knl_offset, src_offset, dst_offset;
};
static_assert(sizeof(vk_op_conv2d_push_constants) == 92, "conv-2d record");

struct vk_op_conv3d_push_constants {
    uint32_t OC, IC, N, IW, IH, ID, OW, OH, OD;
    uint32_t nb01, nb02, nb03, nb11, nb12, nb13, nb1, nb2, nb3;
    // Extends the 2-D record's two pairs with a third for OW * OH * OD, since a flat index over
    // three output dimensions needs one more division.
    uint32_t OWmp, OWL, OWOHmp, OWOHL, OWOHODmp, OWOHODL;
    uint32_t knl_offset, src_offset, dst_offset;
};
static_assert(sizeof(vk_op_conv3d_push_constants) == 108, "conv-3d record");

struct vk_op_conv2d_dw_push_constants {
    uint32_t ne, batches, channels, dst_w, dst_h, src_w, src_h, knl_w, knl_h;
    int32_t stride_x, stride_y, pad_x, pad_y, dilation_x, dilation_y;
};
static_assert(sizeof(vk_op_conv2d_dw_push_constants) == 60, "conv-2d depthwise record");

struct vk_op_conv_transpose_1d_push_constants {
    uint32_t Cout, Cin, K, L, KL, nb01, nb02, nb11, nb1;
    int32_t s0;
};
static_assert(sizeof(vk_op_conv_transpose_1d_push_constants) == 40, "conv-transpose-1d record");

struct vk_op_col2im_1d_push_constants {
    uint32_t T_out, OC, K_OC, T_in, K, stride, p0, src_offset;
};
static_assert(sizeof(vk_op_col2im_1d_push_constants) == 32, "col2im record");

struct vk_op_pool1d_push_constants {
    uint32_t IW, OW, OH, total, op, k0, s0, p0;
};
static_assert(sizeof(vk_op_pool1d_push_constants) == 32, "pool-1d record");

struct vk_op_pool2d_push_constants {
    uint32_t IW, IH, OW, OH, OC, total, op;
    int32_t k0, k1, s0, s1, p0, p1;
};
static_assert(sizeof(vk_op_pool2d_push_constants) == 52, "pool-2d record");

struct vk_op_ssm_conv_push_constants {
    uint32_t nb01, nb02, nb11, dst_nb0, dst_nb1, dst_nb2;
    uint32_t kernel_width, state_width, channels, tokens, sequences;
};
static_assert(sizeof(vk_op_ssm_conv_push_constants) == 44, "ssm-conv record");

struct vk_op_timestep_embedding_push_constants {
    uint32_t nb1, dim, max_period;
};
static_assert(sizeof(vk_op_timestep_embedding_push_constants) == 12, "timestep-embedding record");

// The split-k reduction: {result elements, partial results}.
struct vk_op_split_k_reduce_push_constants {
    uint32_t ne, k_num;
};
static_assert(sizeof(vk_op_split_k_reduce_push_constants) == 8, "split-k record");

// The to-F16 conversions take five words: M, K, stride_a, stride_d, ne.
struct vk_op_dequant_push_constants {
    uint32_t M, K, stride_a, stride_d, ne;
};
static_assert(sizeof(vk_op_dequant_push_constants) == 20, "dequant record");

// ---- helpers ----

struct vk_fastdiv {
    // L ranges from 0 to 32, which is why the helpers can pack several shifts into one word, a
    // byte each.
    uint32_t mp, L;
};
// The multiplier and shift that let a shader divide by d (1 <= d < 2^32):
// q = (hi32(n * mp) + n) >> L, exact for n below 2^31.
vk_fastdiv ovra_vk_fastdiv_values(uint32_t d);

// Aborts when the count is 2^31 or more. The parameters and the fast-division words come back as
// zero and are left to later steps.
vk_op_unary_push_constants ovra_vk_unary_push_constants_init(const ovra_tensor* src0, const ovra_tensor* dst,
                                                             int64_t ne = 0);
vk_op_sum_rows_push_constants ovra_vk_sum_rows_push_constants_init(const ovra_tensor* src0, const ovra_tensor* dst,
                                                                   uint32_t n_cols);
// Call it only after ne and the extents of both tensors are set: a freshly zeroed record has
// extents of 0, which are not valid divisors. It must be run again if an extent changes.
void ovra_vk_init_pushconst_fastdiv(vk_op_unary_push_constants& p);
// Reads only ne01 and ne02, which must be non-zero, so it belongs after
// ovra_vk_sum_rows_push_constants_init.
void ovra_vk_init_sum_rows_fastdiv(vk_op_sum_rows_push_constants& p);
// Words 9-15 of the 16-word stream-k fix-up record from its words 4-7.
void ovra_vk_init_stream_k_fixup_fastdiv(uint32_t (&p)[16]);
// Writes misalign_offsets alone and leaves the rest of the record to the caller.
void ovra_vk_init_pushconst_binary_offsets(ovra_backend_vk_context* ctx, vk_op_binary_push_constants& p,
                                           const ovra_tensor* src0, const ovra_tensor* src1, const ovra_tensor* src2,
                                           const ovra_tensor* src3, const ovra_tensor* dst);
// Packs misalignments given in elements.
uint32_t ovra_vk_pack_binary_offsets(uint64_t a, uint64_t b, uint64_t d);
// For types with one element per block this is simply the element size in bytes.
uint32_t ovra_vk_type_copy_unit(enum ovra_type type);
uint32_t ovra_vk_batch_stride_elements(const ovra_tensor* t);
// Describes source and destination with equal extents but with dimensions 1 and 2 in swapped
// memory order, and fills the fast-division words too. a, b and c must be non-zero.
vk_op_unary_push_constants ovra_vk_op_push_constants_from_dims(uint32_t a, uint32_t b, uint32_t c, uint32_t n);
