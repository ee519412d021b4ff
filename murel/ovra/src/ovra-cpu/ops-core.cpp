// Operator kernels that element-wise graphs and matrix products need: ADD
// (with quantised first operands), the UNARY router, RMS_NORM with its fused
// MUL pass, and the Walsh-Hadamard product.
#include "ovra-cpu-impl.h"

#include <math.h>

// ---- ADD ----

static void add_quantized(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    const ovra_type type = src0->type;
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];

    OVRA_ASSERT(ovra_are_same_shape(src0, src1) && ovra_are_same_shape(src0, dst));
    OVRA_ASSERT(nb00 == ovra_type_size(type));
    OVRA_ASSERT(nb10 == sizeof(float));
    OVRA_ASSERT(nb0 <= nb1);
    OVRA_ASSERT(nb1 <= nb2);
    OVRA_ASSERT(nb2 <= nb3);
    OVRA_ASSERT(ovra_is_quantized(src0->type) || src0->type == OVRA_TYPE_F8_E4M3);
    OVRA_ASSERT(src1->type == OVRA_TYPE_F32);
    OVRA_ASSERT(ne00 % ovra_blck_size(type) == 0);

    ovra_to_float_t to_float = ovra_get_type_traits(type)->to_float;
    ovra_from_float_t from_float = ovra_get_type_traits_cpu(dst->type)->from_float;
    if (to_float == nullptr || from_float == nullptr) {
        OVRA_LOG_ERROR("%s: no row conversion for %s\n", "ovra_compute_forward_add", ovra_type_name(type));
        OVRA_ABORT("fatal error");
    }

    const int64_t nr = ovra_nrows(src0);
    const int64_t dr = (nr + params->nth - 1) / params->nth;
    const int64_t ir0 = dr * params->ith;
    const int64_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    // Each thread owns ne00 floats plus a cache line of the scratch.
    float* wdata = static_cast<float*>(params->wdata) + (ne00 + 16) * params->ith;

    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const int64_t i3 = ir / (ne02 * ne01);
        const int64_t i2 = (ir - i3 * ne02 * ne01) / ne01;
        const int64_t i1 = ir - i3 * ne02 * ne01 - i2 * ne01;
        const char* x = static_cast<const char*>(src0->data) + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3];
        const float* y = reinterpret_cast<const float*>(static_cast<const char*>(src1->data) + i1 * src1->nb[1] +
                                                        i2 * src1->nb[2] + i3 * src1->nb[3]);
        char* d = static_cast<char*>(dst->data) + i1 * nb1 + i2 * nb2 + i3 * nb3;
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
        default:
            OVRA_ABORT("fatal error");
    }
}

// ---- UNARY ----

void ovra_compute_forward_unary(const ovra_compute_params* params, ovra_tensor* dst) {
    switch (ovra_get_unary_op(dst)) {
        case OVRA_UNARY_OP_ABS: ovra_compute_forward_abs(params, dst); break;
        case OVRA_UNARY_OP_SGN: ovra_compute_forward_sgn(params, dst); break;
        case OVRA_UNARY_OP_NEG: ovra_compute_forward_neg(params, dst); break;
        case OVRA_UNARY_OP_STEP: ovra_compute_forward_step(params, dst); break;
        case OVRA_UNARY_OP_TANH: ovra_compute_forward_tanh(params, dst); break;
        case OVRA_UNARY_OP_ELU: ovra_compute_forward_elu(params, dst); break;
        case OVRA_UNARY_OP_RELU: ovra_compute_forward_relu(params, dst); break;
        case OVRA_UNARY_OP_SIGMOID: ovra_compute_forward_sigmoid(params, dst); break;
        case OVRA_UNARY_OP_HARDSWISH: ovra_compute_forward_hardswish(params, dst); break;
        case OVRA_UNARY_OP_HARDSIGMOID: ovra_compute_forward_hardsigmoid(params, dst); break;
        case OVRA_UNARY_OP_EXP: ovra_compute_forward_exp(params, dst); break;
        case OVRA_UNARY_OP_EXPM1: ovra_compute_forward_expm1(params, dst); break;
        case OVRA_UNARY_OP_SOFTPLUS: ovra_compute_forward_softplus(params, dst); break;
        case OVRA_UNARY_OP_XIELU: ovra_compute_forward_xielu(params, dst); break;
        case OVRA_UNARY_OP_FLOOR: ovra_compute_forward_floor(params, dst); break;
        case OVRA_UNARY_OP_CEIL: ovra_compute_forward_ceil(params, dst); break;
        case OVRA_UNARY_OP_ROUND: ovra_compute_forward_round(params, dst); break;
        case OVRA_UNARY_OP_TRUNC: ovra_compute_forward_trunc(params, dst); break;
        default:
            // GELU, GELU_QUICK, SILU and GELU_ERF come with the activation kernels.
            OVRA_ABORT("fatal error");
    }
}

// ---- RMS_NORM and RMS_NORM + MUL ----

static float reciprocal_root(float v) { return 1.0f / sqrtf(v); }

static float rms_scale(const float* x, int64_t n, float eps) {
    double sum = 0.0;
    for (int64_t j = 0; j < n; ++j) {
        const float sq = x[j] * x[j];
        sum += (double)sq;
    }
    const float mean = (float)(sum / (double)n);
    return reciprocal_root(mean + eps);
}

static void rms_norm_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    OVRA_ASSERT(ovra_are_same_shape(src0, dst));
    OVRA_ASSERT(src0->nb[0] == sizeof(float));
    const float eps = ovra_get_op_params_f32(dst, 0);
    OVRA_ASSERT(eps >= 0.0f);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            for (int64_t i01 = params->ith; i01 < ne01; i01 += params->nth) {
                const float* x = reinterpret_cast<const float*>(static_cast<const char*>(src0->data) +
                                                                i01 * src0->nb[1] + i02 * src0->nb[2] +
                                                                i03 * src0->nb[3]);
                float* y = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i01 * dst->nb[1] +
                                                    i02 * dst->nb[2] + i03 * dst->nb[3]);
                const float scale = rms_scale(x, ne00, eps);
                memmove(y, x, (size_t)ne00 * sizeof(float));
                for (int64_t j = 0; j < ne00; ++j) y[j] *= scale;
            }
        }
    }
}

static void rms_norm_bf16(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    OVRA_ASSERT(ovra_are_same_shape(src0, dst));
    OVRA_ASSERT(src0->nb[0] == sizeof(uint16_t));
    const float eps = ovra_get_op_params_f32(dst, 0);
    OVRA_ASSERT(eps >= 0.0f);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            for (int64_t i01 = params->ith; i01 < ne01; i01 += params->nth) {
                const uint16_t* x = reinterpret_cast<const uint16_t*>(static_cast<const char*>(src0->data) +
                                                                      i01 * src0->nb[1] + i02 * src0->nb[2] +
                                                                      i03 * src0->nb[3]);
                uint16_t* y = reinterpret_cast<uint16_t*>(static_cast<char*>(dst->data) + i01 * dst->nb[1] +
                                                          i02 * dst->nb[2] + i03 * dst->nb[3]);
                double sum = 0.0;
                for (int64_t j = 0; j < ne00; ++j) {
                    const float v = ovra_cpu_bf16_widen(x[j]);
                    const float sq = v * v;
                    sum += (double)sq;
                }
                const float scale = reciprocal_root((float)(sum / (double)ne00) + eps);
                for (int64_t j = 0; j < ne00; ++j) y[j] = ovra_cpu_bf16_narrow(ovra_cpu_bf16_widen(x[j]) * scale);
            }
        }
    }
}

void ovra_compute_forward_rms_norm(const ovra_compute_params* params, ovra_tensor* dst) {
    switch (dst->src[0]->type) {
        case OVRA_TYPE_F32: rms_norm_f32(params, dst); break;
        case OVRA_TYPE_BF16: rms_norm_bf16(params, dst); break;
        default: OVRA_ABORT("fatal error");
    }
}

static void rms_norm_mul_f32(const ovra_compute_params* params, ovra_tensor* dst_rms_norm, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst_rms_norm->src[0];
    const ovra_tensor* w = dst->src[0] == dst_rms_norm ? dst->src[1] : dst->src[0];
    OVRA_ASSERT(ovra_are_same_shape(src0, dst));
    OVRA_ASSERT(src0->nb[0] == sizeof(float));
    const float eps = ovra_get_op_params_f32(dst_rms_norm, 0);
    OVRA_ASSERT(eps >= 0.0f);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            for (int64_t i01 = params->ith; i01 < ne01; i01 += params->nth) {
                const float* x = reinterpret_cast<const float*>(static_cast<const char*>(src0->data) +
                                                                i01 * src0->nb[1] + i02 * src0->nb[2] +
                                                                i03 * src0->nb[3]);
                const float* m = reinterpret_cast<const float*>(
                    static_cast<const char*>(w->data) + (i01 % w->ne[1]) * w->nb[1] + (i02 % w->ne[2]) * w->nb[2] +
                    (i03 % w->ne[3]) * w->nb[3]);
                float* y = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i01 * dst->nb[1] +
                                                    i02 * dst->nb[2] + i03 * dst->nb[3]);
                const float scale = rms_scale(x, ne00, eps);
                for (int64_t j = 0; j < ne00; ++j) y[j] = (scale * x[j]) * m[j];
            }
        }
    }
}

void ovra_compute_forward_rms_norm_mul_fused(const ovra_compute_params* params, ovra_tensor* dst_rms_norm,
                                             ovra_tensor* dst_mul) {
    OVRA_ASSERT(dst_mul != nullptr);
    OVRA_ASSERT(dst_mul->src[0] == dst_rms_norm || dst_mul->src[1] == dst_rms_norm);
    if (dst_rms_norm->src[0]->type != OVRA_TYPE_F32) OVRA_ABORT("fatal error");
    rms_norm_mul_f32(params, dst_rms_norm, dst_mul);
}

// ---- Walsh-Hadamard product ----

template <typename load_fn>
static void fwht_rows(const ovra_compute_params* params, ovra_tensor* dst, load_fn load) {
    const ovra_tensor* src1 = dst->src[1];
    OVRA_ASSERT(dst->type == OVRA_TYPE_F32);
    const int64_t n = src1->ne[0];
    OVRA_ASSERT((n & (n - 1)) == 0);

    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t nr = ne11 * ne12 * ne13;
    const int64_t dr = (nr + params->nth - 1) / params->nth;
    const int64_t ir0 = dr * params->ith;
    const int64_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    const float w = 1.0f / sqrtf((float)n);

    for (int64_t r = ir0; r < ir1; ++r) {
        const int64_t i3 = r / (ne11 * ne12);
        const int64_t i2 = (r % (ne11 * ne12)) / ne11;
        const int64_t i1 = r - i3 * ne11 * ne12 - i2 * ne11;
        const char* x = static_cast<const char*>(src1->data) + i1 * src1->nb[1] + i2 * src1->nb[2] + i3 * src1->nb[3];
        float* y = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] +
                                            i3 * dst->nb[3]);
        for (int64_t j = 0; j < n; ++j) y[j] = w * load(x, j);
        for (int64_t len = 1; len < n; len <<= 1) {
            for (int64_t b = 0; b < n; b += 2 * len) {
                for (int64_t j = 0; j < len; ++j) {
                    const float a = y[b + j], c = y[b + j + len];
                    y[b + j] = a + c;
                    y[b + j + len] = a - c;
                }
            }
        }
    }
}

void ovra_compute_forward_fwht(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src1 = dst->src[1];
    switch (src1->type) {
        case OVRA_TYPE_F32:
            fwht_rows(params, dst, [](const char* x, int64_t j) { return reinterpret_cast<const float*>(x)[j]; });
            break;
        case OVRA_TYPE_F16:
            fwht_rows(params, dst,
                      [](const char* x, int64_t j) { return ovra_fp16_to_fp32(reinterpret_cast<const uint16_t*>(x)[j]); });
            break;
        default:
            OVRA_ABORT("fatal error - fwht supports F32 and F16 input");
    }
}
