#version 450
// Row scatter: source row (i, i02, i03) becomes destination row
// ids[i, i02 % ne11, i03 % ne12] of matrix (i02, i03), converted to the
// destination type. Ids outside the destination's rows are skipped, so a
// bad id never writes past the tensor. 64-bit ids are read as word pairs.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_GOOGLE_include_directive : require
#include "bf16.glsl"

layout(local_size_x = 512, local_size_y = 1, local_size_z = 1) in;
layout(constant_id = 0) const bool norepeat = false;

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
layout(binding = 1) readonly buffer B { uint data_b[]; };
layout(binding = 2) writeonly buffer D { D_TYPE data_d[]; };

#if defined(D_BF16)
#define STORE(i, v) data_d[i] = uint16_t(fp32_to_bf16(v))
#else
#define STORE(i, v) data_d[i] = D_TYPE(v)
#endif

void main() {
    const uint a_off = p.misalign_offsets >> 16, b_off = (p.misalign_offsets >> 8) & 0xFFu,
               d_off = p.misalign_offsets & 0xFFu;
    const uint base = (gl_WorkGroupID.z * 512u + gl_WorkGroupID.y) * 512u + gl_WorkGroupID.x;
    const uint idx = base * 512u + gl_LocalInvocationID.x;
    if (idx >= p.ne) return;
    const uint i00 = idx % p.ne00;
    const uint r = idx / p.ne00;
    const uint i01 = r % p.ne01;
    const uint i02 = (r / p.ne01) % p.ne02;
    const uint i03 = r / (p.ne01 * p.ne02);
    const uint at = b_off + i01 * p.nb10 + (i02 % p.ne11) * p.nb11 + (i03 % p.ne12) * p.nb12;
#if defined(IDS_I64)
    const uint lo = data_b[2u * at], hi = data_b[2u * at + 1u];
    if (hi != 0u || lo >= p.ne21) return;
#else
    const uint lo = data_b[at];
    if (int(lo) < 0 || lo >= p.ne21) return;
#endif
    STORE(d_off + i00 * p.nb20 + lo * p.nb21 + i02 * p.nb22 + i03 * p.nb23,
          float(data_a[a_off + i00 * p.nb00 + i01 * p.nb01 + i02 * p.nb02 + i03 * p.nb03]));
}
