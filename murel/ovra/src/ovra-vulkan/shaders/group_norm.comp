#version 450
// Group norm over contiguous data: group g is the size0 elements from
// g * size0 (the encoder serves only channel counts that the groups divide),
// normalised by the group's mean and variance. One workgroup per group.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 512, local_size_y = 1, local_size_z = 1) in;
#define REDUCE_SIZE 512u
#include "reduce.glsl"

layout(push_constant) uniform parameter {
    uint size0, size1;
    float param1, param2, param3, param4;
} p;

layout(binding = 0) readonly buffer A { float data_a[]; };
layout(binding = 1) writeonly buffer D { float data_d[]; };

void main() {
    const uint g = (gl_WorkGroupID.z * gl_NumWorkGroups.y + gl_WorkGroupID.y) * gl_NumWorkGroups.x + gl_WorkGroupID.x;
    if (g >= p.size1) return;  // uniform over the workgroup
    const uint start = g * p.size0, t = gl_LocalInvocationID.x;
    float s = 0.0;
    for (uint i = t; i < p.size0; i += 512u) s += data_a[start + i];
    const float mean = workgroup_sum(s) / float(p.size0);
    float v = 0.0;
    for (uint i = t; i < p.size0; i += 512u) {
        const float x = data_a[start + i] - mean;
        v += x * x;
    }
    const float scale = 1.0 / sqrt(workgroup_sum(v) / float(p.size0) + p.param1);
    for (uint i = t; i < p.size0; i += 512u) data_d[start + i] = (data_a[start + i] - mean) * scale;
}
