// ADD, with quantised first operands widened through a scratch row.
#include "ovra-cpu-impl.h"

#include <math.h>

// ---- ADD ----

static void add_quantized(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    // Only the source type is named here; the destination may have another type, because its
    // encoder is looked up separately from dst->type below.
    const ovra_type type = src0->type;
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];

    // No broadcasting: src1 must match row for row, so the same i1, i2 and i3 index all three
    // tensors.
    OVRA_ASSERT(ovra_are_same_shape(src0, src1) && ovra_are_same_shape(src0, dst));
    OVRA_ASSERT(nb00 == ovra_type_size(type));
    OVRA_ASSERT(nb10 == sizeof(float));
    // Non-decreasing strides rule out a permuted destination.
    OVRA_ASSERT(nb0 <= nb1);
    OVRA_ASSERT(nb1 <= nb2);
    OVRA_ASSERT(nb2 <= nb3);
    OVRA_ASSERT(ovra_is_quantized(src0->type) || src0->type == OVRA_TYPE_F8_E4M3);
    OVRA_ASSERT(src1->type == OVRA_TYPE_F32);
    // Rows are converted whole, so a row has to end on a block boundary.
    OVRA_ASSERT(ne00 % ovra_blck_size(type) == 0);

    ovra_to_float_t to_float = ovra_get_type_traits(type)->to_float;
    ovra_from_float_t from_float = ovra_get_type_traits_cpu(dst->type)->from_float;
    if (to_float == nullptr || from_float == nullptr) {
        OVRA_LOG_ERROR("%s: no row conversion for %s\n", "ovra_compute_forward_add", ovra_type_name(type));
        OVRA_ABORT("fatal error");
    }

    const int64_t nr = ovra_nrows(src0);
    // Rounded up so that no row is left over. With 5 rows on 4 threads dr is 2: the ranges are
    // 0-2, 2-4 and 4-5, and the last thread gets ir0 = 6 with ir1 = 5, so its loop never runs.
    const int64_t dr = (nr + params->nth - 1) / params->nth;
    const int64_t ir0 = dr * params->ith;
    const int64_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    // Each thread owns ne00 floats plus a cache line of the scratch.
    float* wdata = static_cast<float*>(params->wdata) + (ne00 + 16) * params->ith;

    for (int64_t ir = ir0; ir < ir1; ++ir) {
        // Unravels the flat row number. With ne01 = 3 and ne02 = 2, row 10 gives i3 = 1, i2 = (10
        // - 6) / 3 = 1 and i1 = 10 - 6 - 3 = 1.
        const int64_t i3 = ir / (ne02 * ne01);
        const int64_t i2 = (ir - i3 * ne02 * ne01) / ne01;
        const int64_t i1 = ir - i3 * ne02 * ne01 - i2 * ne01;
        const char* x = static_cast<const char*>(src0->data) + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3];
        const float* y = reinterpret_cast<const float*>(static_cast<const char*>(src1->data) + i1 * src1->nb[1] +
                                                        i2 * src1->nb[2] + i3 * src1->nb[3]);
        char* d = static_cast<char*>(dst->data) + i1 * nb1 + i2 * nb2 + i3 * nb3;
        // Both operands' rows are fully read into the scratch before from_float writes, so a
        // destination row may occupy the same memory as its own source row.
        to_float(x, wdata, ne00);
        for (int64_t i = 0; i < ne00; ++i) wdata[i] += y[i];
        from_float(wdata, d, ne00);
    }
}

void ovra_compute_forward_add(const ovra_compute_params* params, ovra_tensor* dst) {
    switch (dst->src[0]->type) {
        case OVRA_TYPE_F32:
        case OVRA_TYPE_F16:
        case OVRA_TYPE_BF16:
            ovra_compute_forward_add_non_quantized(params, dst);
            break;
        case OVRA_TYPE_Q4_0:
        case OVRA_TYPE_Q4_1:
        case OVRA_TYPE_Q5_0:
        case OVRA_TYPE_Q5_1:
        case OVRA_TYPE_Q8_0:
        case OVRA_TYPE_Q2_K:
        case OVRA_TYPE_Q3_K:
        case OVRA_TYPE_Q4_K:
        case OVRA_TYPE_Q5_K:
        case OVRA_TYPE_Q6_K:
        case OVRA_TYPE_IQ2_XXS:
        case OVRA_TYPE_IQ2_XS:
        case OVRA_TYPE_IQ3_XXS:
        case OVRA_TYPE_IQ1_S:
        case OVRA_TYPE_IQ4_NL:
        case OVRA_TYPE_IQ3_S:
        case OVRA_TYPE_IQ2_S:
        case OVRA_TYPE_IQ4_XS:
        case OVRA_TYPE_IQ1_M:
        case OVRA_TYPE_TQ1_0:
        case OVRA_TYPE_TQ2_0:
        case OVRA_TYPE_MXFP4:
        case OVRA_TYPE_NVFP4:
        case OVRA_TYPE_Q1_0:
        case OVRA_TYPE_Q2_0:
        case OVRA_TYPE_F8_E4M3:
            add_quantized(params, dst);
            break;
        // Q8_1, Q8_K and I32 land here; ovra_cpu_ops_supports answers false for an ADD on them.
        default:
            OVRA_ABORT("fatal error");
    }
}
