#version 450
// Two-operand element-wise operators. Without `norepeat` the second operand's
// coordinates wrap around its extents, which repeats a smaller operand over
// the first. Each invocation handles two of the workgroup's 512 elements.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_GOOGLE_include_directive : require
#include "bf16.glsl"
#include "activations.glsl"

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
layout(constant_id = 0) const bool norepeat = false;
// The activation-times-operand forms (ACT defined) apply it to B instead of A.
layout(constant_id = 1) const bool op_on_b = false;

layout(push_constant) uniform parameter {
    uint ne;
    uint ne00, ne01, ne02, ne03, nb00, nb01, nb02, nb03;
    uint ne10, ne11, ne12, ne13, nb10, nb11, nb12, nb13;
    uint ne20, ne21, ne22, ne23, nb20, nb21, nb22, nb23;
    uint misalign_offsets;
    float param1, param2;
    int param3;
} p;

layout(binding = 0) readonly buffer A { A_TYPE data_a[]; };
layout(binding = 1) readonly buffer B { B_TYPE data_b[]; };
layout(binding = 2) writeonly buffer D { D_TYPE data_d[]; };

void main() {
    const uint base = ((gl_WorkGroupID.z * 512u + gl_WorkGroupID.y) * 512u + gl_WorkGroupID.x * 512u);
    const uint a_off = p.misalign_offsets >> 16, b_off = (p.misalign_offsets >> 8) & 0xFFu,
               d_off = p.misalign_offsets & 0xFFu;
    for (uint k = 0; k < 2; k++) {
        const uint idx = base + gl_LocalInvocationID.x + k * 256u;
        if (idx >= p.ne) return;
        const uint i3 = idx / (p.ne22 * p.ne21 * p.ne20);
        const uint r3 = idx - i3 * (p.ne22 * p.ne21 * p.ne20);
        const uint i2 = r3 / (p.ne21 * p.ne20);
        const uint r2 = r3 - i2 * (p.ne21 * p.ne20);
        const uint i1 = r2 / p.ne20;
        const uint i0 = r2 - i1 * p.ne20;
        const uint ia = a_off + i0 * p.nb00 + i1 * p.nb01 + i2 * p.nb02 + i3 * p.nb03;
        uint ib;
        if (norepeat) {
            ib = b_off + i0 * p.nb10 + i1 * p.nb11 + i2 * p.nb12 + i3 * p.nb13;
        } else {
            ib = b_off + (i0 % p.ne10) * p.nb10 + (i1 % p.ne11) * p.nb11 + (i2 % p.ne12) * p.nb12 +
                 (i3 % p.ne13) * p.nb13;
        }
        const uint id = d_off + i0 * p.nb20 + i1 * p.nb21 + i2 * p.nb22 + i3 * p.nb23;
#if defined(A_BF16)
        const float a = bf16_to_fp32(uint(data_a[ia]));
#else
        const float a = float(data_a[ia]);
#endif
#if defined(B_BF16)
        const float b = bf16_to_fp32(uint(data_b[ib]));
#else
        const float b = float(data_b[ib]);
#endif
        precise float r;
#if defined(ACT)
        const float x = op_on_b ? b : a;
#if ACT == 0
        const float y = act_gelu(x);
#elif ACT == 1
        const float y = 1.0 / (1.0 + exp(-x));
#elif ACT == 2
        const float y = act_silu(x);
#else
        const float y = x > 20.0 ? x : log(1.0 + exp(x));
#endif
        r = op_on_b ? a * y : y * b;
#elif OP == 0
        r = a + b;
#elif OP == 1
        r = a - b;
#elif OP == 2
        r = a * b;
#else
        r = a / b;
#endif
#if defined(D_BF16)
        data_d[id] = uint16_t(fp32_to_bf16(r));
#else
        data_d[id] = D_TYPE(r);
#endif
    }
}
