// ACC, SET, ADD_ID, REPEAT, REPEAT_BACK and
// CONCAT: kernels that combine whole tensors or strided views of them.
#include "ops-common.h"

// ---- ACC and SET: src[1] into a strided view of src[0] ----

namespace {

// Strides and offset of the view, in bytes. There is no nb0: the kernels use src0's element size
// for it, so elements of the view are packed within a row.
struct view_params {
    size_t nb1, nb2, nb3, offset;
    bool inplace;
};

// The order of the op parameters is fixed: nb1, nb2, nb3, offset, then the in-place flag, where
// any non-zero value means true.
view_params read_view(const ovra_tensor* dst) {
    view_params v;
    v.nb1 = (size_t)(int64_t)ovra_get_op_params_i32(dst, 0);
    v.nb2 = (size_t)(int64_t)ovra_get_op_params_i32(dst, 1);
    v.nb3 = (size_t)(int64_t)ovra_get_op_params_i32(dst, 2);
    v.offset = (size_t)(int64_t)ovra_get_op_params_i32(dst, 3);
    v.inplace = ovra_get_op_params_i32(dst, 4) != 0;
    return v;
}

// Thread 0 copies src[0] into a separate destination; all threads then meet.
void copy_base(const ovra_compute_params* params, ovra_tensor* dst, const view_params& v) {
    // In place, dst is taken to hold src0's values already. No barrier is needed then, since
    // nothing is copied. All threads read the same flag, so either all of them reach the barrier
    // or none does.
    if (v.inplace) return;
    if (params->ith == 0) memcpy(dst->data, dst->src[0]->data, ovra_nbytes(dst));
    // Without this wait another thread could write its rows into the view first and have thread
    // 0's copy wipe them out.
    ovra_barrier(params->threadpool);
}

} // namespace

static void ovra_compute_forward_acc_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    OVRA_ASSERT(ovra_are_same_shape(src0, dst));
    // The base is copied with a single memcpy, and src0 is later read at dst's offsets, so both
    // tensors need the same shape and no gaps.
    OVRA_ASSERT(ovra_is_contiguous(dst) && ovra_is_contiguous(src0));

    const view_params v = read_view(dst);
    copy_base(params, dst, v);

    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];
    const size_t nb0 = ovra_element_size(src0);
    const size_t nb1 = v.nb1, nb2 = v.nb2, nb3 = v.nb3, offset = v.offset;
    // The view's strides, under the names the src0 bound is written with.
    const size_t nb00 = nb0, nb01 = nb1, nb02 = nb2, nb03 = nb3;

    // The start of the view's last element must lie inside dst. For a 4 x 3 float dst (48 bytes)
    // and a 2 x 2 src1 with nb1 = 16 and offset = 20, that is 20 + 4 + 16 = 40, which passes. A
    // zero size counts as index 0, because -1 times an unsigned stride would wrap.
    OVRA_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb0 + (ne11 == 0 ? 0 : ne11-1)*nb1 + (ne12 == 0 ? 0 : ne12-1)*nb2 + (ne13 == 0 ? 0 : ne13-1)*nb3 < ovra_nbytes(dst));
    OVRA_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb00 + (ne11 == 0 ? 0 : ne11-1)*nb01 + (ne12 == 0 ? 0 : ne12-1)*nb02 + (ne13 == 0 ? 0 : ne13-1)*nb03 < ovra_nbytes(src0));
    OVRA_ASSERT(nb10 == sizeof(float));

    // The split is over the rows of src1, not of dst: elements outside the view already have their
    // final value from copy_base.
    const ovra_row_range r = ovra_split_rows(ovra_nrows(src1), params->ith, params->nth);
    for (int64_t ir = r.r0; ir < r.r1; ++ir) {
        const int64_t i3 = ir / (ne12 * ne11);
        const int64_t i2 = (ir - i3 * ne12 * ne11) / ne11;
        const int64_t i1 = ir - i3 * ne12 * ne11 - i2 * ne11;
        // One offset serves both dst and src0, while src1 is walked with its own strides.
        const size_t off = offset + i1 * nb1 + i2 * nb2 + i3 * nb3;
        // The sum is taken from src0 and written to dst, so each view element becomes src0 + src1
        // whether or not the operation is in place.
        ovra_vec_add_f32((int)ne10, reinterpret_cast<float*>(static_cast<char*>(dst->data) + off),
                         reinterpret_cast<const float*>(static_cast<const char*>(src0->data) + off),
                         reinterpret_cast<const float*>(static_cast<const char*>(src1->data) + i1 * nb11 +
                                                        i2 * nb12 + i3 * nb13));
    }
}

void ovra_compute_forward_acc(const ovra_compute_params* params, ovra_tensor* dst) {
    if (dst->src[0]->type != OVRA_TYPE_F32) OVRA_ABORT("fatal error");
    ovra_compute_forward_acc_f32(params, dst);
}

// Shared by the F32 and I32 forms of SET: both have 4-byte elements, so values are moved as 32-bit
// words and float bits stay unchanged. The caller must have run copy_base and checked that src1's
// elements are packed.
static void set_words(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    const view_params v = read_view(dst);
    const int32_t ne10 = (int32_t)src1->ne[0], ne11 = (int32_t)src1->ne[1], ne12 = (int32_t)src1->ne[2],
                  ne13 = (int32_t)src1->ne[3];
    const size_t nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];
    const size_t nb0 = ovra_element_size(src0);
    const size_t nb1 = v.nb1, nb2 = v.nb2, nb3 = v.nb3, offset = v.offset;
    // Highest index in each dimension, with 0 for an empty one, so that the bound below has no
    // negative term.
    const int32_t im0 = ne10 == 0 ? 0 : ne10 - 1;
    const int32_t im1 = ne11 == 0 ? 0 : ne11 - 1;
    const int32_t im2 = ne12 == 0 ? 0 : ne12 - 1;
    const int32_t im3 = ne13 == 0 ? 0 : ne13 - 1;
    OVRA_ASSERT(offset + im0*nb0 + im1*nb1 + im2*nb2 + im3*nb3 < ovra_nbytes(dst));

    const ovra_row_range r = ovra_split_rows(ovra_nrows(src1), params->ith, params->nth);
    for (int64_t ir = r.r0; ir < r.r1; ++ir) {
        // The cast widens the product before it is formed; two 32-bit sizes multiplied as int32_t
        // could overflow. The next two lines need no cast because i3 is already 64-bit.
        const int64_t i3 = ir / ((int64_t)ne12 * ne11);
        const int64_t i2 = (ir - i3 * ne12 * ne11) / ne11;
        const int64_t i1 = ir - i3 * ne12 * ne11 - i2 * ne11;
        ovra_vec_cpy_i32(ne10, reinterpret_cast<int32_t*>(static_cast<char*>(dst->data) + offset + i1 * nb1 + i2 * nb2 + i3 * nb3),
                         reinterpret_cast<const int32_t*>(static_cast<const char*>(src1->data) + i1 * nb11 +
                                                          i2 * nb12 + i3 * nb13));
    }
}

static void ovra_compute_forward_set_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    OVRA_ASSERT(ovra_are_same_shape(src0, dst));
    OVRA_ASSERT(ovra_is_contiguous(dst) && ovra_is_contiguous(src0));
    // Must come before set_words: it fills the part of dst that the view doesn't cover, and its
    // barrier keeps that copy from overwriting new rows.
    copy_base(params, dst, read_view(dst));
    const size_t nb10 = dst->src[1]->nb[0];
    OVRA_ASSERT(nb10 == sizeof(float));
    set_words(params, dst);
}

static void ovra_compute_forward_set_i32(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    OVRA_ASSERT(ovra_are_same_shape(src0, dst));
    OVRA_ASSERT(ovra_is_contiguous(dst) && ovra_is_contiguous(src0));
    // Same order as in the F32 form: base first, then the view.
    copy_base(params, dst, read_view(dst));
    const size_t nb10 = dst->src[1]->nb[0];
    OVRA_ASSERT(nb10 == sizeof(int32_t));
    set_words(params, dst);
}

void ovra_compute_forward_set(const ovra_compute_params* params, ovra_tensor* dst) {
    switch (dst->src[0]->type) {
        case OVRA_TYPE_F32: ovra_compute_forward_set_f32(params, dst); return;
        case OVRA_TYPE_I32: ovra_compute_forward_set_i32(params, dst); return;
        default: OVRA_ABORT("fatal error");
    }
}

// ---- ADD_ID ----

static void ovra_compute_forward_add_id_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    const ovra_tensor* src2 = dst->src[2];
    OVRA_ASSERT(dst->type == OVRA_TYPE_F32);
    OVRA_ASSERT(src0->type == OVRA_TYPE_F32);
    OVRA_ASSERT(src1->type == OVRA_TYPE_F32);
    OVRA_ASSERT(src2->type == OVRA_TYPE_I32);
    OVRA_ASSERT(src0->nb[0] == sizeof(float));
    OVRA_ASSERT(src1->nb[0] == sizeof(float));

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1];
    const int64_t ne11 = src1->ne[1];
    OVRA_ASSERT(nb0 == sizeof(float));
    OVRA_ASSERT(nb10 == sizeof(float));

    const ovra_row_range r = ovra_split_rows(ovra_nrows(src0), params->ith, params->nth);
    for (int64_t ir = r.r0; ir < r.r1; ++ir) {
        // Rows are counted on src0 but split into indices with dst's sizes, so the two must have
        // the same shape.
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;

        int32_t id;
        // The id depends on i1 and i2 but not on i3, so the same ids apply again for each step of
        // the outermost dimension.
        memcpy(&id, static_cast<const char*>(src2->data) + i1 * src2->nb[0] + i2 * src2->nb[1], sizeof(id));
        const int64_t i11 = id;
        // -1 is the one negative id accepted, meaning no addition; any other must be a row number
        // of src1. The check has to precede the use of i11 in a pointer.
        OVRA_ASSERT(i11 == -1 || (i11 >= 0 && i11 < ne11));

        float* d = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i1 * nb1 + i2 * nb2 + i3 * nb3);
        const float* s0 = reinterpret_cast<const float*>(static_cast<const char*>(src0->data) + i1 * src0->nb[1] +
                                                         i2 * src0->nb[2] + i3 * src0->nb[3]);
        if (i11 == -1) {
            memcpy(d, s0, sizeof(float) * (size_t)ne0);
        } else {
            const float* s1 = reinterpret_cast<const float*>(static_cast<const char*>(src1->data) + i11 * nb11);
            // ne0 elements are read from the src1 row, so it must be at least as wide as a row of
            // dst.
            ovra_vec_add_f32((int)ne0, d, s0, s1);
        }
    }
}

void ovra_compute_forward_add_id(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_type t = dst->src[0]->type;
    if (t != OVRA_TYPE_F32) OVRA_ABORT("unsupported type for ovra_compute_forward_add_id: %s", ovra_type_name(t));
    ovra_compute_forward_add_id_f32(params, dst);
}

// ---- REPEAT and REPEAT_BACK ----

template <typename T>
static void repeat_rows(ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    // Exact only when every dst size is a multiple of src0's, which is why the callers check
    // ovra_can_repeat first; a remainder would leave the end of dst unwritten.
    const int64_t nr0 = dst->ne[0] / ne00, nr1 = dst->ne[1] / ne01, nr2 = dst->ne[2] / ne02, nr3 = dst->ne[3] / ne03;
    for (int64_t i3 = 0; i3 < nr3; i3++) {
        for (int64_t k3 = 0; k3 < ne03; k3++) {
            for (int64_t i2 = 0; i2 < nr2; i2++) {
                for (int64_t k2 = 0; k2 < ne02; k2++) {
                    for (int64_t i1 = 0; i1 < nr1; i1++) {
                        for (int64_t k1 = 0; k1 < ne01; k1++) {
                            const char* s = static_cast<const char*>(src0->data) + k1 * src0->nb[1] +
                                            k2 * src0->nb[2] + k3 * src0->nb[3];
                            char* d = static_cast<char*>(dst->data) + (i1 * ne01 + k1) * dst->nb[1] +
                                      (i2 * ne02 + k2) * dst->nb[2] + (i3 * ne03 + k3) * dst->nb[3];
                            if (ne00 == 1) {
                                // One value across the row (a per-row scalar spread to a row's width):
                                // a fill, where a copy call for each value cost more than the values.
                                T v;
                                memcpy(&v, s, sizeof(T));
                                T* dt = reinterpret_cast<T*>(d);
                                // The value moves by memcpy because T may not be the real type:
                                // I32 data arrives here as float, and its bits have to stay as
                                // they are.
                                for (int64_t i0 = 0; i0 < nr0; i0++) memcpy(dt + i0, &v, sizeof(T));
                                continue;
                            }
                            for (int64_t i0 = 0; i0 < nr0; i0++) {
                                memcpy(d + (size_t)(i0 * ne00) * sizeof(T), s, (size_t)ne00 * sizeof(T));
                            }
                        }
                    }
                }
            }
        }
    }
}

static void ovra_compute_forward_repeat_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    // Thread 0 does all the work; the others return at once.
    if (params->ith != 0) return;
    const ovra_tensor* src0 = dst->src[0];
    OVRA_ASSERT(ovra_can_repeat(src0, dst));
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    // repeat_rows copies whole source rows as one block, so elements must be packed on both sides.
    OVRA_ASSERT(nb0 == sizeof(float));
    OVRA_ASSERT(nb00 == sizeof(float));
    repeat_rows<float>(dst);
}

static void ovra_compute_forward_repeat_f16(const ovra_compute_params* params, ovra_tensor* dst) {
    if (params->ith != 0) return;
    const ovra_tensor* src0 = dst->src[0];
    OVRA_ASSERT(ovra_can_repeat(src0, dst));
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    OVRA_ASSERT(nb0 == sizeof(ovra_fp16_t));
    OVRA_ASSERT(nb00 == sizeof(ovra_fp16_t));
    repeat_rows<ovra_fp16_t>(dst);
}

void ovra_compute_forward_repeat(const ovra_compute_params* params, ovra_tensor* dst) {
    switch (dst->src[0]->type) {
        case OVRA_TYPE_F32:
        // I32 shares the F32 path because values are copied, not computed with; only the 4-byte
        // size matters. The 2-byte types below share the F16 path for the same reason.
        case OVRA_TYPE_I32:
            ovra_compute_forward_repeat_f32(params, dst);
            return;
        case OVRA_TYPE_F16:
        case OVRA_TYPE_I16:
        case OVRA_TYPE_BF16:
            ovra_compute_forward_repeat_f16(params, dst);
            return;
        default:
            OVRA_ABORT("fatal error");
    }
}

// The reverse of REPEAT: dst is the small tensor, and all tiles of src0 are summed into it. A
// source row 1, 2, 3, 4 with ne0 = 2 has nr0 = 2 tiles and gives 1 + 3 = 4 and 2 + 4 = 6.
static void ovra_compute_forward_repeat_back_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    // Many source rows add into the same dst row, so one thread does the whole sum and no locking
    // is needed.
    if (params->ith != 0) return;
    const ovra_tensor* src0 = dst->src[0];
    OVRA_ASSERT(ovra_can_repeat(dst, src0));

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int64_t nr0 = src0->ne[0] / ne0, nr1 = src0->ne[1] / ne1, nr2 = src0->ne[2] / ne2, nr3 = src0->ne[3] / ne3;
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    OVRA_ASSERT(nb0 == sizeof(float));
    OVRA_ASSERT(nb00 == sizeof(float));

    // dst must start at zero because the loops below only add to it. If its rows have gaps, they
    // are cleared one by one, so that bytes between them, which may belong to another tensor, stay
    // untouched.
    if (ovra_is_contiguous(dst)) {
        memset(dst->data, 0, sizeof(float) * (size_t)(ne0 * ne1 * ne2 * ne3));
    } else {
        for (int64_t k3 = 0; k3 < ne3; k3++) {
            for (int64_t k2 = 0; k2 < ne2; k2++) {
                for (int64_t k1 = 0; k1 < ne1; k1++) {
                    memset(static_cast<char*>(dst->data) + k1 * dst->nb[1] + k2 * dst->nb[2] + k3 * dst->nb[3], 0,
                           sizeof(float) * (size_t)ne0);
                }
            }
        }
    }

    for (int64_t i3 = 0; i3 < nr3; i3++) {
        for (int64_t k3 = 0; k3 < ne3; k3++) {
            for (int64_t i2 = 0; i2 < nr2; i2++) {
                for (int64_t k2 = 0; k2 < ne2; k2++) {
                    for (int64_t i1 = 0; i1 < nr1; i1++) {
                        for (int64_t k1 = 0; k1 < ne1; k1++) {
                            // The address uses the k indices alone, so each tile comes back to the
                            // same dst row. The source address below uses i and k together.
                            float* d = reinterpret_cast<float*>(static_cast<char*>(dst->data) + k1 * dst->nb[1] +
                                                                k2 * dst->nb[2] + k3 * dst->nb[3]);
                            const char* s = static_cast<const char*>(src0->data) + (i1 * ne1 + k1) * src0->nb[1] +
                                            (i2 * ne2 + k2) * src0->nb[2] + (i3 * ne3 + k3) * src0->nb[3];
                            for (int64_t i0 = 0; i0 < nr0; i0++) {
                                ovra_vec_acc_f32((int)ne0, d, reinterpret_cast<const float*>(s) + i0 * ne0);
                            }
                        }
                    }
                }
            }
        }
    }
}

void ovra_compute_forward_repeat_back(const ovra_compute_params* params, ovra_tensor* dst) {
    if (dst->src[0]->type != OVRA_TYPE_F32) OVRA_ABORT("fatal error");
    ovra_compute_forward_repeat_back_f32(params, dst);
}

// ---- CONCAT ----

// Copies nrows rows of ne elements of src's type.
static void ovra_concat_copy_rows(char* dst, size_t dst_nb1, const ovra_tensor* src, const char* s, size_t src_nb1,
                                  int64_t ne, int64_t nrows) {
    if (ne == 0) return;  // an empty source may have no memory at all
    const size_t es = ovra_type_size(src->type);
    // Packed source: a row is one memcpy. The byte count comes from ovra_row_size because in a
    // block type one stored unit holds several elements, so ne * es would be too large.
    if (src->nb[0] == es) {
        const size_t rs = ovra_row_size(src->type, ne);
        for (int64_t r = 0; r < nrows; ++r) memcpy(dst + r * dst_nb1, s + r * src_nb1, rs);
        return;
    }
    // From here on elements are copied one at a time, as for a transposed source.
    if (es != 1 && es != 2 && es != 4 && es != 8) OVRA_ABORT("unsupported element size");
    const size_t nb0 = src->nb[0];
    for (int64_t i = 0; i < ne; ++i) {
        // Rows are the inner loop on purpose. In a transposed source with 4-byte elements, nb[1]
        // is 4 and nb[0] is large, so stepping r reads neighbouring values, while stepping i would
        // jump through memory.
        for (int64_t r = 0; r < nrows; ++r) memcpy(dst + r * dst_nb1 + i * es, s + r * src_nb1 + i * nb0, es);
    }
}

void ovra_compute_forward_concat(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    const int32_t dim = ovra_get_op_params_i32(dst, 0);
    const int64_t ne00 = src0->ne[0], ne10 = src1->ne[0];
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0], nb0 = dst->nb[0], nb1 = dst->nb[1];

    OVRA_ASSERT(dim >= 0 && dim < 4);
    OVRA_ASSERT(nb0 == ovra_type_size(dst->type));
    // Blocks of a quantized type can't be taken apart element by element, so both sources must be
    // packed and take the memcpy path.
    OVRA_ASSERT(!ovra_is_quantized(dst->type) || (nb00 == nb0 && nb10 == nb0));
    // Along dimension 0 the seam must fall between blocks. With blocks of 32 elements, 64 is
    // allowed and 40 is not.
    OVRA_ASSERT(dim != 0 || (ne00 % ovra_blck_size(dst->type) == 0 && ne10 % ovra_blck_size(dst->type) == 0));

    // Byte position in a dst row where src1's part begins; used for dimension 0 alone, where every
    // row has data from both sources.
    const size_t src1_offset = dim == 0 ? ovra_row_size(dst->type, ne00) : 0;
    const int64_t ne1 = dst->ne[1], ne2 = dst->ne[2];
    const ovra_row_range r = ovra_split_rows(ne1 * ne2 * dst->ne[3], params->ith, params->nth);

    // Works in groups of rows and advances by the size of each group. The limits below leave n at
    // 1 or more, so the loop ends.
    for (int64_t ir = r.r0; ir < r.r1;) {
        const int64_t i1 = ir % ne1;
        const int64_t i2 = (ir / ne1) % ne2;
        const int64_t i3 = ir / (ne1 * ne2);
        int64_t n = r.r1 - ir;
        // A group stays within one i2 and i3, so its rows are nb1 apart, and for dimensions 2 and
        // 3 one choice of source holds for the whole group.
        if (ne1 - i1 < n) n = ne1 - i1;
        if (n > 32) n = 32;
        // Stops a group at the seam between the sources. With ne1 = 100, src0->ne[1] = 40 and ir =
        // 32, n goes from 68 to 32 and then to 8; the next group starts at row 40 and reads src1.
        if (dim == 1 && i1 < src0->ne[1] && i1 + n > src0->ne[1]) n = src0->ne[1] - i1;

        char* d = static_cast<char*>(dst->data) + i1 * nb1 + i2 * dst->nb[2] + i3 * dst->nb[3];
        const int64_t ic[4] = {0, i1, i2, i3};
        if (dim == 0) {
            ovra_concat_copy_rows(d, nb1, src0,
                                  static_cast<const char*>(src0->data) + i1 * src0->nb[1] + i2 * src0->nb[2] +
                                      i3 * src0->nb[3],
                                  src0->nb[1], ne00, n);
            ovra_concat_copy_rows(d + src1_offset, nb1, src1,
                                  static_cast<const char*>(src1->data) + i1 * src1->nb[1] + i2 * src1->nb[2] +
                                      i3 * src1->nb[3],
                                  src1->nb[1], ne10, n);
        } else if (ic[dim] < src0->ne[dim]) {
            ovra_concat_copy_rows(d, nb1, src0,
                                  static_cast<const char*>(src0->data) + i1 * src0->nb[1] + i2 * src0->nb[2] +
                                      i3 * src0->nb[3],
                                  src0->nb[1], ne00, n);
        } else {
            int64_t j[4] = {0, i1, i2, i3};
            // Turns the dst index into one that counts from the start of src1: row 40 after a src0
            // of 40 rows becomes row 0. The other indices are the same in both.
            j[dim] -= src0->ne[dim];
            ovra_concat_copy_rows(d, nb1, src1,
                                  static_cast<const char*>(src1->data) + j[1] * src1->nb[1] + j[2] * src1->nb[2] +
                                      j[3] * src1->nb[3],
                                  src1->nb[1], ne10, n);
        }
        ir += n;
    }
}
