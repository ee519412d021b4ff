// GET_ROWS, GET_ROWS_BACK and SET_ROWS: rows gathered from a table by index,
// scattered back as summed gradients, or written into a table of any type.
// Every index read from a tensor is range-checked before it is used.
#include "ops-common.h"

#include <algorithm>

// ---- GET_ROWS ----

// Calls row(src_row, dst_row) for each index k in [r.r0, r.r1).
template <typename F>
static void get_rows_walk(ovra_tensor* dst, ovra_row_range r, F&& row) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2];
    const size_t nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const char* idx = static_cast<const char*>(src1->data);

    for (int64_t k = r.r0; k < r.r1; k++) {
        // Splits the flat index number with dimension 0 of src1 running fastest. With ne10 = 3 and
        // ne11 = 2, k = 8 gives i12 = 1, i11 = 0 and i10 = 2.
        const int64_t i12 = k / (ne11 * ne10);
        const int64_t i11 = (k - i12 * ne11 * ne10) / ne10;
        const int64_t i10 = k - i12 * ne11 * ne10 - i11 * ne10;
        int32_t v;
        // The index is read as int32 through its byte strides, so src1 may be a strided view.
        memcpy(&v, idx + i10 * nb10 + i11 * nb11 + i12 * nb12, sizeof(v));
        const int64_t i01 = v;
        // The check precedes the address computation, so a negative or too large index stops here
        // and never forms a pointer outside the table.
        OVRA_ASSERT(i01 >= 0 && i01 < ne01);
        // The index selects only the row. The matrix within src0 comes from the index's own outer
        // position, so each i11, i12 gathers from its own matrix.
        const char* s = static_cast<const char*>(src0->data) + i01 * nb01 + i11 * nb02 + i12 * nb03;
        char* d = static_cast<char*>(dst->data) + i10 * dst->nb[1] + i11 * dst->nb[2] + i12 * dst->nb[3];
        row(s, d);
    }
}

// Each thread takes its share of the indices.
template <typename F>
static void get_rows_walk(const ovra_compute_params* params, ovra_tensor* dst, F&& row) {
    get_rows_walk(dst, ovra_split_rows(ovra_nelements(dst->src[1]), params->ith, params->nth), row);
}

// Copies rows as raw bytes of four-byte elements, which is why F32 and I32 can share it. Rows must
// be packed in both tensors.
static void ovra_compute_forward_get_rows_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    const int64_t n_rows = ovra_nelements(dst->src[1]);
    const size_t bytes = 4 * (size_t)dst->src[0]->ne[0];
    // With at least one index per thread the indices are shared out, and a row is copied whole by
    // the thread that owns its index.
    if (n_rows >= params->nth) {
        get_rows_walk(params, dst, [bytes](const char* s, char* d) { memcpy(d, s, bytes); });
        return;
    }
    // Fewer rows than threads (a recurrent state per sequence): every thread
    // copies its own cache-line aligned part of each row, so none waits on one copier.
    const size_t part = (bytes / (size_t)params->nth + 63) & ~(size_t)63;
    const size_t b0 = std::min(bytes, part * (size_t)params->ith);
    const size_t b1 = std::min(bytes, b0 + part);
    if (b0 == b1) return;
    get_rows_walk(dst, {0, n_rows}, [b0, b1](const char* s, char* d) { memcpy(d + b0, s + b0, b1 - b0); });
}

static void ovra_compute_forward_get_rows_dequantize(const ovra_compute_params* params, ovra_tensor* dst,
                                                     ovra_to_float_t to_float) {
    const int64_t nc = dst->src[0]->ne[0];
    // The dequantiser works on whole blocks, so the row length must be a multiple of the block
    // size.
    OVRA_ASSERT(nc % ovra_blck_size(dst->src[0]->type) == 0);
    // The quantised row is expanded straight into dst, which therefore must hold floats. No
    // scratch memory is needed, and threads write different rows because each index has its own
    // destination row.
    get_rows_walk(params, dst, [nc, to_float](const char* s, char* d) { to_float(s, reinterpret_cast<float*>(d), nc); });
}

void ovra_compute_forward_get_rows(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const int64_t nc = src0->ne[0];
    switch (src0->type) {
        case OVRA_TYPE_F32:
        case OVRA_TYPE_I32:
            ovra_compute_forward_get_rows_f32(params, dst);
            return;
        case OVRA_TYPE_F16:
            get_rows_walk(params, dst, [nc](const char* s, char* d) {
                ovra_cpu_fp16_to_fp32(reinterpret_cast<const uint16_t*>(s), reinterpret_cast<float*>(d), nc);
            });
            return;
        case OVRA_TYPE_BF16:
            get_rows_walk(params, dst, [nc](const char* s, char* d) {
                ovra_cpu_bf16_to_fp32(reinterpret_cast<const uint16_t*>(s), reinterpret_cast<float*>(d), nc);
            });
            return;
        // These types have no gather here. They leave the switch and reach the abort below,
        // without their traits being looked up.
        case OVRA_TYPE_Q8_K:
        case OVRA_TYPE_I8:
        case OVRA_TYPE_I16:
        case OVRA_TYPE_I64:
        case OVRA_TYPE_F64:
            break;
        default: {
            // Q8_1 (and any type whose dequantiser is not there) has no row
            // dequantiser: refused rather than called.
            const ovra_to_float_t to_float = ovra_get_type_traits(src0->type)->to_float;
            // Both conditions are needed: a type can have a converter without belonging to the
            // kinds accepted here, and an accepted kind can come without a converter.
            if ((ovra_is_quantized(src0->type) || src0->type == OVRA_TYPE_F8_E4M3) && to_float != nullptr) {
                ovra_compute_forward_get_rows_dequantize(params, dst, to_float);
                return;
            }
            break;
        }
    }
    OVRA_ABORT("fatal error");
}

// ---- GET_ROWS_BACK ----

void ovra_compute_forward_get_rows_back(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    if (src0->type != OVRA_TYPE_F32 && src0->type != OVRA_TYPE_F16) OVRA_ABORT("fatal error");
    // One thread does all the work, because the same index may occur several times and two threads
    // adding to one row would lose updates.
    if (params->ith != 0) return;

    // The clear runs over ovra_nbytes in one piece, so dst must have no gaps that belong to other
    // data. It has to happen before the loop, which only adds.
    OVRA_ASSERT(ovra_is_contiguous(dst));
    memset(dst->data, 0, ovra_nbytes(dst));

    const int64_t nc = src0->ne[0];
    const int64_t nr = ovra_nelements(src1);
    OVRA_ASSERT(dst->ne[0] == nc);
    if (src0->type == OVRA_TYPE_F32) {
        OVRA_ASSERT(src0->nb[0] == sizeof(float));
    } else {
        OVRA_ASSERT(src0->nb[0] == sizeof(ovra_fp16_t));
    }

    const int32_t* idx = static_cast<const int32_t*>(src1->data);
    for (int64_t i = 0; i < nr; ++i) {
        const int64_t r = idx[i];
        // The index names a row of dst, the reverse of GET_ROWS, so it is checked against the row
        // count of dst before use.
        OVRA_ASSERT(r >= 0 && r < dst->ne[1]);
        float* d = reinterpret_cast<float*>(static_cast<char*>(dst->data) + r * dst->nb[1]);
        const char* s = static_cast<const char*>(src0->data) + i * src0->nb[1];
        if (src0->type == OVRA_TYPE_F32) {
            // Rows with the same index add up: for indices {2, 0, 2}, row 2 of dst ends as source
            // row 0 plus source row 2, and a row that is never named stays zero.
            ovra_vec_add_f32((int)nc, d, d, reinterpret_cast<const float*>(s));
        } else {
            const uint16_t* h = reinterpret_cast<const uint16_t*>(s);
            // Half-precision gradients are widened one by one and accumulated in float, so dst
            // keeps float precision for either source type.
            for (int64_t j = 0; j < nc; ++j) d[j] += ovra_cpu_fp16_to_fp32_lookup(h[j]);
        }
    }
}

// ---- SET_ROWS ----

template <typename IDX>
static void set_rows_impl(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    OVRA_ASSERT(src0->type == OVRA_TYPE_F32 || src0->type == OVRA_TYPE_F16 || src0->type == OVRA_TYPE_BF16);

    const int64_t nc = src0->ne[0], nr = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2];
    const int64_t ne1 = dst->ne[1];
    // True when a 16-bit source already has the destination's format. Its rows are then copied as
    // they are, with no loss from a round trip through float, and neither scratch nor converter is
    // used.
    const bool same16 = src0->type != OVRA_TYPE_F32 && dst->type == src0->type;
    const ovra_from_float_t from_float = ovra_get_type_traits_cpu(dst->type)->from_float;

    float* scratch = nullptr;
    if (src0->type != OVRA_TYPE_F32 && !same16) {
        // Only a 16-bit source that changes type needs scratch: one float row per thread, with 16
        // floats between neighbouring rows.
        OVRA_ASSERT(params->wsize >= sizeof(float) * (size_t)(nc + 16) * (size_t)params->nth);
        scratch = static_cast<float*>(params->wdata) + (size_t)params->ith * (size_t)(nc + 16);
    }

    // The split is over source rows, and the same range is used in each matrix. Indices within a
    // matrix should be distinct: two equal ones can belong to different threads, which would then
    // write the same destination row at once.
    const ovra_row_range r = ovra_split_rows(nr, params->ith, params->nth);
    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            for (int64_t i = r.r0; i < r.r1; ++i) {
                IDX v;
                // The remainders repeat a smaller index tensor over the source matrices: with ne11
                // = 1, each i02 uses the same list of rows.
                memcpy(&v, static_cast<const char*>(src1->data) + i * nb10 + (i02 % ne11) * nb11 + (i03 % ne12) * nb12,
                       sizeof(v));
                const int64_t i1 = v;
                OVRA_ASSERT(i1 >= 0 && i1 < ne1);

                const char* s = static_cast<const char*>(src0->data) + i * nb01 + i02 * nb02 + i03 * nb03;
                char* d = static_cast<char*>(dst->data) + i1 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3];
                if (src0->type == OVRA_TYPE_F32) {
                    // The destination's converter takes floats, so an F32 source goes in directly,
                    // whether the destination is quantised or not.
                    from_float(reinterpret_cast<const float*>(s), d, nc);
                } else if (same16) {
                    memcpy(d, s, ovra_row_size(src0->type, nc));
                } else {
                    if (src0->type == OVRA_TYPE_F16) {
                        ovra_fp16_to_fp32_row(reinterpret_cast<const uint16_t*>(s), scratch, nc);
                    } else {
                        ovra_bf16_to_fp32_row(reinterpret_cast<const uint16_t*>(s), scratch, nc);
                    }
                    // 16-bit values reach another type in two steps, first widened to float in
                    // scratch and then converted, since from_float accepts only floats.
                    from_float(scratch, d, nc);
                }
            }
        }
    }
}

// Checks the types before any row is written and then picks the index width. The same16 test must
// agree with the one in set_rows_impl: it exempts a plain copy from needing a converter, and the
// implementation calls from_float without a null check in the other cases.
void ovra_compute_forward_set_rows(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    if (src0->type != OVRA_TYPE_F32 && src0->type != OVRA_TYPE_F16 && src0->type != OVRA_TYPE_BF16) {
        OVRA_ABORT("src0->type = %d (%s) not supported", (int)src0->type, ovra_type_name(src0->type));
    }
    if (src1->type != OVRA_TYPE_I32 && src1->type != OVRA_TYPE_I64) {
        OVRA_ABORT("src1->type = %d (%s) not supported", (int)src1->type, ovra_type_name(src1->type));
    }
    // A destination without a row quantiser cannot take converted rows.
    const bool same16 = src0->type != OVRA_TYPE_F32 && dst->type == src0->type;
    if (!same16 && ovra_get_type_traits_cpu(dst->type)->from_float == nullptr) {
        OVRA_ABORT("dst->type = %d (%s) not supported", (int)dst->type, ovra_type_name(dst->type));
    }
    if (src1->type == OVRA_TYPE_I32) {
        set_rows_impl<int32_t>(params, dst);
    } else {
        set_rows_impl<int64_t>(params, dst);
    }
}
