#version 450
// Gated linear units: d = op(operand, gate) per destination element. Mode 0
// takes operand and gate from the two halves of a row of A, mode 1 the halves
// swapped, mode 2 the operand from A and the gate from B.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_GOOGLE_include_directive : require
#include "bf16.glsl"
#include "activations.glsl"

layout(local_size_x = 512, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint N, ne00, ne20, mode;
    float alpha, limit;
    uint nb00, nb01, nb02, nb03, nb10, nb11, nb12, nb13, nb20, nb21, nb22, nb23;
    uint ne21, ne22;
    uint misalign_offsets;
    uint ne2_012mp, ne2_012L, ne2_01mp, ne2_01L, ne2_0mp, ne2_0L;
} p;

layout(binding = 0) readonly buffer A { A_TYPE data_a[]; };
layout(binding = 1) readonly buffer B { A_TYPE data_b[]; };
layout(binding = 2) writeonly buffer D { A_TYPE data_d[]; };

#if defined(A_BF16)
#define LOAD_A(i) bf16_to_fp32(uint(data_a[i]))
#define LOAD_B(i) bf16_to_fp32(uint(data_b[i]))
#define STORE(i, v) data_d[i] = uint16_t(fp32_to_bf16(v))
#else
#define LOAD_A(i) float(data_a[i])
#define LOAD_B(i) float(data_b[i])
#define STORE(i, v) data_d[i] = A_TYPE(v)
#endif

uint fastdiv(uint n, uint mp, uint L) {
    uint msbs, lsbs;
    umulExtended(n, mp, msbs, lsbs);
    return (msbs + n) >> L;
}

float op(float x, float g) {
    precise float r;
#if OP == 0      // REGLU
    r = x > 0.0 ? x * g : 0.0;
#elif OP == 1    // GEGLU
    r = act_gelu(x) * g;
#elif OP == 2    // SWIGLU
    r = act_silu(x) * g;
#elif OP == 3    // SWIGLU_OAI
    const float xc = min(x, p.limit);
    const float gc = clamp(g, -p.limit, p.limit);
    r = (xc / (exp(-xc * p.alpha) + 1.0)) * (1.0 + gc);
#elif OP == 4    // GEGLU_ERF
    r = act_gelu_erf(x) * g;
#elif OP == 5    // GEGLU_QUICK
    r = act_gelu_quick(x) * g;
#elif OP == 6    // SWIGLU_CLAMP
    const float xc = min(x, p.limit);
    const float gc = clamp(g, -p.limit, p.limit);
    r = act_silu(xc) * gc;
#endif
    return r;
}

void main() {
    const uint idx = (gl_WorkGroupID.z * 512u + gl_WorkGroupID.y) * 512u + gl_WorkGroupID.x * 512u +
                     gl_LocalInvocationID.x;
    if (idx >= p.N) return;
    const uint a_off = p.misalign_offsets >> 16, b_off = (p.misalign_offsets >> 8) & 0xFFu,
               d_off = p.misalign_offsets & 0xFFu;
    uint r = idx;
    const uint i3 = fastdiv(r, p.ne2_012mp, p.ne2_012L);
    r -= i3 * p.ne22 * p.ne21 * p.ne20;
    const uint i2 = fastdiv(r, p.ne2_01mp, p.ne2_01L);
    r -= i2 * p.ne21 * p.ne20;
    const uint i1 = fastdiv(r, p.ne2_0mp, p.ne2_0L);
    const uint i0 = r - i1 * p.ne20;
    const uint ra = a_off + i1 * p.nb01 + i2 * p.nb02 + i3 * p.nb03;
    float x, g;
    if (p.mode == 2u) {
        x = LOAD_A(ra + i0 * p.nb00);
        g = LOAD_B(b_off + i0 * p.nb10 + i1 * p.nb11 + i2 * p.nb12 + i3 * p.nb13);
    } else {
        const uint half_row = p.ne00 / 2u;
        const uint xc = p.mode == 0u ? i0 : i0 + half_row, gc = p.mode == 0u ? i0 + half_row : i0;
        x = LOAD_A(ra + xc * p.nb00);
        g = LOAD_A(ra + gc * p.nb00);
    }
    STORE(d_off + i0 * p.nb20 + i1 * p.nb21 + i2 * p.nb22 + i3 * p.nb23, op(x, g));
}
