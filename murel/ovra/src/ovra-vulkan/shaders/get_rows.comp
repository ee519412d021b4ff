#version 450
// Row gather: destination row (i10, i11, i12) is row ids[i10, i11, i12] of
// source matrix (i11, i12), converted to the destination type. An id outside
// the source's rows reads zeros. Workgroups walk y and z with the dispatched
// counts as strides, so more rows than the device's workgroup limits are
// still all written.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_GOOGLE_include_directive : require
#include "bf16.glsl"

layout(local_size_x = 512, local_size_y = 1, local_size_z = 1) in;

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
layout(binding = 1) readonly buffer B { int data_b[]; };
layout(binding = 2) writeonly buffer D { D_TYPE data_d[]; };

#if defined(RAW)
#define LOAD(i) data_a[i]
#define STORE(i, v) data_d[i] = (v)
#define ZERO D_TYPE(0)
#else
#if defined(A_BF16)
#define LOAD(i) bf16_to_fp32(uint(data_a[i]))
#else
#define LOAD(i) float(data_a[i])
#endif
#define STORE(i, v) data_d[i] = D_TYPE(v)
#define ZERO 0.0
#endif

void main() {
    const uint a_off = p.misalign_offsets >> 16, b_off = (p.misalign_offsets >> 8) & 0xFFu,
               d_off = p.misalign_offsets & 0xFFu;
    const uint i00 = gl_WorkGroupID.x * 512u + gl_LocalInvocationID.x;
    if (i00 >= p.ne00) return;
    const uint planes = p.ne11 * p.ne12;
    for (uint i10 = gl_WorkGroupID.y; i10 < p.ne10; i10 += gl_NumWorkGroups.y) {
        for (uint z = gl_WorkGroupID.z; z < planes; z += gl_NumWorkGroups.z) {
            const uint i12 = z / p.ne11;
            const uint i11 = z - i12 * p.ne11;
            const int id = data_b[b_off + i10 * p.nb10 + i11 * p.nb11 + i12 * p.nb12];
            const uint d = d_off + i00 * p.nb20 + i10 * p.nb21 + i11 * p.nb22 + i12 * p.nb23;
            if (id < 0 || uint(id) >= p.ne01) {
                STORE(d, ZERO);
                continue;
            }
            STORE(d, LOAD(a_off + i00 * p.nb00 + uint(id) * p.nb01 + i11 * p.nb02 + i12 * p.nb03));
        }
    }
}
