// Fast division, the initialisers of the shared push-constant records and
// the packers of their offset words.
#include "ovra-vulkan-push-constants.h"

#include <limits>

// Fills push-constant records from tensor shapes and strides, and computes the multipliers and
// shifts that let shaders divide by a fixed number without a division. The two tensor initialisers
// start from a zeroed record and leave its fast-division words at zero, so a second step must fill
// them once the extents are set; ovra_vk_op_push_constants_from_dims runs that step itself. The
// second step feeds running products of the extents to ovra_vk_fastdiv_values. Nothing is kept
// between calls: results go into the returned value or the record passed by reference.
uint32_t get_misalign_bytes(ovra_backend_vk_context* ctx, const ovra_tensor* t);

vk_fastdiv ovra_vk_fastdiv_values(uint32_t d) {
    // L ends as the smallest shift with 2^L >= d, at most 32. The comparison is made in 64 bits
    // because 2^32 does not fit in 32.
    uint32_t L = 0;
    while (L < 32 && (uint64_t(1) << L) < d) L++;
    // 2^L - d is less than d, so mp fits its 32-bit word. For d = 3, L is 2 and mp is 1431655766;
    // n = 7 then gives (2 + 7) >> 2 = 2. A d of 0 would divide by zero here.
    const uint64_t mp = ((uint64_t(1) << 32) * ((uint64_t(1) << L) - d)) / d + 1;
    return {(uint32_t)mp, L};
}

// The shaders' index arithmetic divides flat indices with fast division,
// which is exact only below 2^31: larger counts would address wrong elements.
static void check_fastdiv_count(int64_t ne) {
    // hi32(n * mp) cannot exceed n, so a count below 2^31 keeps the sum hi32(n * mp) + n within 32
    // bits.
    if (ne >= (int64_t(1) << 31)) {
        OVRA_ABORT("ovra_vulkan: element count %lld is 2^31 or more, beyond the shaders' index arithmetic",
                   (long long)ne);
    }
}

vk_op_unary_push_constants ovra_vk_unary_push_constants_init(const ovra_tensor* src0, const ovra_tensor* dst,
                                                             int64_t ne) {
    // An ne of 0 takes the count from dst, which requires both tensors to hold equally many
    // elements. An explicit count skips that comparison.
    OVRA_ASSERT(ne != 0 || (ovra_nelements(src0) == ovra_nelements(dst)));
    ne = ne != 0 ? ne : ovra_nelements(dst);
    OVRA_ASSERT(ne <= (int64_t)std::numeric_limits<uint32_t>::max());
    check_fastdiv_count(ne);
    vk_op_unary_push_constants p = {};
    const size_t ts0 = ovra_type_size(src0->type), ts1 = ovra_type_size(dst->type);
    p.ne = (uint32_t)ne;
    p.ne00 = (uint32_t)src0->ne[0];
    p.ne01 = (uint32_t)src0->ne[1];
    p.ne02 = (uint32_t)src0->ne[2];
    p.ne03 = (uint32_t)src0->ne[3];
    // Byte strides are divided by the tensor's own type size, so a contiguous tensor of 4-byte
    // elements gets nb00 = 1.
    p.nb00 = (uint32_t)(src0->nb[0] / ts0);
    p.nb01 = (uint32_t)(src0->nb[1] / ts0);
    p.nb02 = (uint32_t)(src0->nb[2] / ts0);
    p.nb03 = (uint32_t)(src0->nb[3] / ts0);
    p.ne10 = (uint32_t)dst->ne[0];
    p.ne11 = (uint32_t)dst->ne[1];
    p.ne12 = (uint32_t)dst->ne[2];
    p.ne13 = (uint32_t)dst->ne[3];
    p.nb10 = (uint32_t)(dst->nb[0] / ts1);
    p.nb11 = (uint32_t)(dst->nb[1] / ts1);
    p.nb12 = (uint32_t)(dst->nb[2] / ts1);
    p.nb13 = (uint32_t)(dst->nb[3] / ts1);
    return p;
}

vk_op_sum_rows_push_constants ovra_vk_sum_rows_push_constants_init(const ovra_tensor* src0, const ovra_tensor* dst,
                                                                   uint32_t n_cols) {
    // One type size serves both tensors, so dst's strides come out in its own elements only if its
    // type is as large as src0's.
    const uint32_t ts = (uint32_t)ovra_type_size(src0->type);
    vk_op_sum_rows_push_constants p = {};
    p.n_cols = n_cols;
    p.ne01 = (uint32_t)src0->ne[1];
    p.ne02 = (uint32_t)src0->ne[2];
    p.ne03 = (uint32_t)src0->ne[3];
    p.nb01 = (uint32_t)src0->nb[1] / ts;
    p.nb02 = (uint32_t)src0->nb[2] / ts;
    p.nb03 = (uint32_t)src0->nb[3] / ts;
    p.nb11 = (uint32_t)dst->nb[1] / ts;
    p.nb12 = (uint32_t)dst->nb[2] / ts;
    p.nb13 = (uint32_t)dst->nb[3] / ts;
    p.weight = 1.0f;
    return p;
}

void ovra_vk_init_pushconst_fastdiv(vk_op_unary_push_constants& p) {
    check_fastdiv_count(p.ne);
    const uint32_t a = p.ne00, b = p.ne00 * p.ne01, c = b * p.ne02;
    const vk_fastdiv fa = ovra_vk_fastdiv_values(a), fb = ovra_vk_fastdiv_values(b), fc = ovra_vk_fastdiv_values(c);
    p.ne0_012mp = fc.mp;
    p.ne0_01mp = fb.mp;
    p.ne0_0mp = fa.mp;
    // Each shift is at most 32 and so fits a byte. Extents 4, 3, 2 give the divisors 4, 12, 24
    // with shifts 2, 4, 5, packed as 0x020405.
    p.ne0_Ls = fc.L | fb.L << 8 | fa.L << 16;
    const uint32_t a1 = p.ne10, b1 = p.ne10 * p.ne11, c1 = b1 * p.ne12;
    const vk_fastdiv ga = ovra_vk_fastdiv_values(a1), gb = ovra_vk_fastdiv_values(b1), gc = ovra_vk_fastdiv_values(c1);
    p.ne1_012mp = gc.mp;
    p.ne1_01mp = gb.mp;
    p.ne1_0mp = ga.mp;
    p.ne1_Ls = gc.L | gb.L << 8 | ga.L << 16;
}

void ovra_vk_init_sum_rows_fastdiv(vk_op_sum_rows_push_constants& p) {
    const vk_fastdiv f12 = ovra_vk_fastdiv_values(p.ne01 * p.ne02), f1 = ovra_vk_fastdiv_values(p.ne01);
    p.ne0_12mp = f12.mp;
    p.ne0_12L = f12.L;
    p.ne0_1mp = f1.mp;
    p.ne0_1L = f1.L;
}

void ovra_vk_init_stream_k_fixup_fastdiv(uint32_t (&p)[16]) {
    // Word 7 supplies two divisors, its value and that value plus one. Words 4 to 7 must be set
    // and non-zero before the call.
    const vk_fastdiv f4 = ovra_vk_fastdiv_values(p[4]), f5 = ovra_vk_fastdiv_values(p[5]),
                     f6 = ovra_vk_fastdiv_values(p[6]), f7 = ovra_vk_fastdiv_values(p[7]),
                     f7b = ovra_vk_fastdiv_values(p[7] + 1);
    p[9] = f4.mp;
    p[10] = f5.mp;
    p[11] = f6.mp;
    p[12] = f7.mp;
    p[13] = f7b.mp;
    p[14] = f4.L | f5.L << 8 | f6.L << 16;
    p[15] = f7.L | f7b.L << 8;
}

uint32_t ovra_vk_pack_binary_offsets(uint64_t a_offset, uint64_t b_offset, uint64_t d_offset) {
    // The asserts keep an offset from spilling into its neighbour's bits: a = 3, b = 1, d = 2 pack
    // to 0x00030102.
    OVRA_ASSERT(a_offset <= 0xFFFF);
    OVRA_ASSERT(b_offset <= 0xFF);
    OVRA_ASSERT(d_offset <= 0xFF);
    return (uint32_t)(a_offset << 16 | b_offset << 8 | d_offset);
}

void ovra_vk_init_pushconst_binary_offsets(ovra_backend_vk_context* ctx, vk_op_binary_push_constants& p,
                                           const ovra_tensor* src0, const ovra_tensor* src1, const ovra_tensor* src2,
                                           const ovra_tensor* src3, const ovra_tensor* dst) {
    OVRA_UNUSED(src2);
    OVRA_UNUSED(src3);
    const uint64_t a = get_misalign_bytes(ctx, src0) / ovra_type_size(src0->type);
    // src1 may be null and then counts as offset 0, while src0 and dst are dereferenced
    // unconditionally.
    const uint64_t b = src1 ? get_misalign_bytes(ctx, src1) / ovra_type_size(src1->type) : 0;
    const uint64_t d = get_misalign_bytes(ctx, dst) / ovra_type_size(dst->type);
    p.misalign_offsets = ovra_vk_pack_binary_offsets(a, b, d);
}

uint32_t ovra_vk_type_copy_unit(enum ovra_type type) {
    const size_t s = ovra_type_size(type);
    if (ovra_blck_size(type) == 1) return (uint32_t)s;
    // For block types the result is the largest of 8, 4, 2 and 1 that divides the block size: 18
    // bytes give 2, 20 bytes give 4.
    if (s % 8 == 0) return 8;
    if (s % 4 == 0) return 4;
    if (s % 2 == 1) return 1;
    return 2;
}

uint32_t ovra_vk_batch_stride_elements(const ovra_tensor* t) {
    // Dividing first yields whole blocks, which are then scaled to elements. With blocks of 32
    // elements in 18 bytes, a stride of 1152 bytes is 64 blocks or 2048 elements.
    return (uint32_t)((t->nb[2] / ovra_type_size(t->type)) * ovra_blck_size(t->type));
}

vk_op_unary_push_constants ovra_vk_op_push_constants_from_dims(uint32_t a, uint32_t b, uint32_t c, uint32_t n) {
    vk_op_unary_push_constants p = {};
    p.ne = n;
    p.ne00 = p.ne10 = a;
    p.ne01 = p.ne11 = b;
    p.ne02 = p.ne12 = c;
    // The outermost extent is what remains of n, so a * b * c must be non-zero and has to divide n
    // for the extents to multiply back to n.
    p.ne03 = p.ne13 = n / (a * b * c);
    p.nb00 = p.nb10 = 1;
    p.nb01 = a;
    p.nb02 = a * b;
    p.nb03 = a * b * c;
    // The destination strides of dimensions 1 and 2 are laid out in swapped order. With a = 4, b =
    // 3, c = 2 the source strides are 1, 4, 12, 24 and the destination strides 1, 8, 4, 24, so the
    // element at (0, 1, 0) moves from index 4 to index 8.
    p.nb11 = a * c;
    p.nb12 = a;
    p.nb13 = a * b * c;
    ovra_vk_init_pushconst_fastdiv(p);
    return p;
}
