#version 450
// Row norms over vk_op_unary_push_constants, one workgroup per row (the row
// index is the flat workgroup index of the 512-split): OP 0 subtracts the mean
// and divides by the standard deviation, OP 1 divides by the L2 norm
// (at least param1).
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 512, local_size_y = 1, local_size_z = 1) in;
#define REDUCE_SIZE 512u
#include "reduce.glsl"

layout(push_constant) uniform parameter {
    uint ne;
    uint ne00, ne01, ne02, ne03, nb00, nb01, nb02, nb03;
    uint ne10, ne11, ne12, ne13, nb10, nb11, nb12, nb13;
    uint misalign_offsets;
    float param1, param2, param3, param4;
    uint ne0_012mp, ne0_01mp, ne0_0mp, ne0_Ls;
    uint ne1_012mp, ne1_01mp, ne1_0mp, ne1_Ls;
} p;

layout(binding = 0) readonly buffer A { float data_a[]; };
layout(binding = 1) writeonly buffer D { float data_d[]; };

void main() {
    const uint row = (gl_WorkGroupID.z * 512u + gl_WorkGroupID.y) * 512u + gl_WorkGroupID.x;
    if (row >= p.ne01 * p.ne02 * p.ne03) return;  // uniform over the workgroup
    const uint i1 = row % p.ne01, i2 = (row / p.ne01) % p.ne02, i3 = row / (p.ne01 * p.ne02);
    const uint a = (p.misalign_offsets >> 16) + i1 * p.nb01 + i2 * p.nb02 + i3 * p.nb03;
    const uint d = (p.misalign_offsets & 0xFFFFu) + i1 * p.nb11 + i2 * p.nb12 + i3 * p.nb13;
    const uint t = gl_LocalInvocationID.x;
    const float n = float(p.ne00);
#if OP == 0
    float s = 0.0;
    for (uint c = t; c < p.ne00; c += 512u) s += data_a[a + c * p.nb00];
    const float mean = workgroup_sum(s) / n;
    float v = 0.0;
    for (uint c = t; c < p.ne00; c += 512u) {
        const float x = data_a[a + c * p.nb00] - mean;
        v += x * x;
    }
    const float scale = 1.0 / sqrt(workgroup_sum(v) / n + p.param1);
    for (uint c = t; c < p.ne00; c += 512u) data_d[d + c * p.nb10] = (data_a[a + c * p.nb00] - mean) * scale;
#else
    float s = 0.0;
    for (uint c = t; c < p.ne00; c += 512u) {
        const float x = data_a[a + c * p.nb00];
        s += x * x;
    }
    const float scale = 1.0 / max(sqrt(workgroup_sum(s)), p.param1);
    for (uint c = t; c < p.ne00; c += 512u) data_d[d + c * p.nb10] = data_a[a + c * p.nb00] * scale;
#endif
}
