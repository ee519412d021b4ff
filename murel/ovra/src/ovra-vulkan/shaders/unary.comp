#version 450
// One-operand element-wise operators and strided copies over
// vk_op_unary_push_constants: a flat destination index is split into four
// coordinates by fast division, for the source (ne0*) and the destination (ne1*).
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_GOOGLE_include_directive : require
#include "bf16.glsl"
#include "activations.glsl"

#ifndef LOCAL_SIZE
#define LOCAL_SIZE 512
#endif
#ifndef PER_INVOCATION
#define PER_INVOCATION 1
#endif
layout(local_size_x = LOCAL_SIZE, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint ne;
    uint ne00, ne01, ne02, ne03, nb00, nb01, nb02, nb03;
    uint ne10, ne11, ne12, ne13, nb10, nb11, nb12, nb13;
    uint misalign_offsets;
    float param1, param2, param3, param4;
    uint ne0_012mp, ne0_01mp, ne0_0mp, ne0_Ls;
    uint ne1_012mp, ne1_01mp, ne1_0mp, ne1_Ls;
} p;

layout(binding = 0) readonly buffer A { A_TYPE data_a[]; };
layout(binding = 1) writeonly buffer D { D_TYPE data_d[]; };

uint fastdiv(uint n, uint mp, uint L) {
    uint msbs, lsbs;
    umulExtended(n, mp, msbs, lsbs);
    return (msbs + n) >> L;
}

uint src0_idx(uint idx) {
    const uint ne012 = p.ne00 * p.ne01 * p.ne02, ne01 = p.ne00 * p.ne01;
    const uint i3 = fastdiv(idx, p.ne0_012mp, p.ne0_Ls & 0xFFu);
    idx -= i3 * ne012;
    const uint i2 = fastdiv(idx, p.ne0_01mp, (p.ne0_Ls >> 8) & 0xFFu);
    idx -= i2 * ne01;
    const uint i1 = fastdiv(idx, p.ne0_0mp, (p.ne0_Ls >> 16) & 0xFFu);
    const uint i0 = idx - i1 * p.ne00;
    return i0 * p.nb00 + i1 * p.nb01 + i2 * p.nb02 + i3 * p.nb03;
}

uint dst_idx(uint idx) {
    const uint ne012 = p.ne10 * p.ne11 * p.ne12, ne01 = p.ne10 * p.ne11;
    const uint i3 = fastdiv(idx, p.ne1_012mp, p.ne1_Ls & 0xFFu);
    idx -= i3 * ne012;
    const uint i2 = fastdiv(idx, p.ne1_01mp, (p.ne1_Ls >> 8) & 0xFFu);
    idx -= i2 * ne01;
    const uint i1 = fastdiv(idx, p.ne1_0mp, (p.ne1_Ls >> 16) & 0xFFu);
    const uint i0 = idx - i1 * p.ne10;
    return i0 * p.nb10 + i1 * p.nb11 + i2 * p.nb12 + i3 * p.nb13;
}

#if defined(RAW)
#define APPLY(x) (x)
#else
float op(float x) {
    precise float r;
#if OP == 0      // copy and conversion
    r = x;
#elif OP == 1    // scale, with a fused bias
    r = p.param2 == 0.0 ? x * p.param1 : fma(x, p.param1, p.param2);
#elif OP == 2    // sqr
    r = x * x;
#elif OP == 3    // sqrt
    r = sqrt(x);
#elif OP == 4    // neg
    r = -x;
#elif OP == 5    // relu
    r = x > 0.0 ? x : 0.0;
#elif OP == 6    // silu
    r = act_silu(x);
#elif OP == 7    // abs
    r = abs(x);
#elif OP == 8    // sgn
    r = x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0);
#elif OP == 9    // step
    r = x > 0.0 ? 1.0 : 0.0;
#elif OP == 10   // tanh
    r = act_tanh(x);
#elif OP == 11   // elu
    r = x > 0.0 ? x : exp(x) - 1.0;
#elif OP == 12   // sigmoid
    r = 1.0 / (1.0 + exp(-x));
#elif OP == 13   // gelu
    r = act_gelu(x);
#elif OP == 14   // gelu_quick
    r = act_gelu_quick(x);
#elif OP == 15   // hardswish
    r = min(1.0, max(0.0, (x + 3.0) / 6.0)) * x;
#elif OP == 16   // hardsigmoid
    r = min(1.0, max(0.0, (x + 3.0) / 6.0));
#elif OP == 17   // exp
    r = exp(x);
#elif OP == 18   // expm1
    r = exp(x) - 1.0;
#elif OP == 19   // softplus
    r = x > 20.0 ? x : log(1.0 + exp(x));
#elif OP == 20   // gelu_erf
    r = act_gelu_erf(x);
#elif OP == 21   // xielu: param1..4 = alpha_n, alpha_p, beta, eps
    if (x > 0.0) {
        r = p.param3 * x + (x * p.param2) * x;
    } else {
        r = p.param3 * x + ((exp(min(x, p.param4)) - 1.0) - x) * p.param1;
    }
#elif OP == 22   // floor
    r = floor(x);
#elif OP == 23   // ceil
    r = ceil(x);
#elif OP == 24   // round, halves away from zero
    const float t = trunc(x);
    r = abs(x - t) >= 0.5 ? t + sign(x) : t;
#elif OP == 25   // trunc
    r = trunc(x);
#elif OP == 26   // log
    r = log(x);
#elif OP == 27   // sin
    r = sin(x);
#elif OP == 28   // cos
    r = cos(x);
#elif OP == 29   // clamp to [param1, param2]
    const float u = x < p.param2 ? x : p.param2;
    r = p.param1 < u ? u : p.param1;
#elif OP == 30   // leaky_relu with slope param1; NaN gives 0
    r = min(x, 0.0) * p.param1 + max(x, 0.0);
#endif
    return r;
}
#if defined(A_BF16)
#define LOAD(x) bf16_to_fp32(uint(x))
#else
#define LOAD(x) float(x)
#endif
#if defined(D_BF16)
#define APPLY(x) uint16_t(fp32_to_bf16(op(LOAD(x))))
#else
#define APPLY(x) D_TYPE(op(LOAD(x)))
#endif
#endif

void main() {
    const uint base = ((gl_WorkGroupID.z * 512u + gl_WorkGroupID.y) * 512u + gl_WorkGroupID.x * 512u);
    const uint a_off = p.misalign_offsets >> 16, d_off = p.misalign_offsets & 0xFFFFu;
    for (uint k = 0; k < PER_INVOCATION; k++) {
        const uint idx = base + gl_LocalInvocationID.x + k * LOCAL_SIZE;
        if (idx >= p.ne) return;
#if defined(CONTIGUOUS)
        data_d[d_off + idx] = APPLY(data_a[a_off + idx]);
#else
        data_d[d_off + dst_idx(idx)] = APPLY(data_a[a_off + src0_idx(idx)]);
#endif
    }
}
