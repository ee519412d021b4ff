#version 450
// Gradient of the RMS norm over contiguous rows of size0 values:
// dx = (dz + k x) / rms with k = -sum(x dz) / (n eps + sum(x x)).
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 512, local_size_y = 1, local_size_z = 1) in;
#define REDUCE_SIZE 512u
#include "reduce.glsl"

layout(push_constant) uniform parameter {
    uint size0, size1;
    float param1, param2, param3, param4;
} p;

layout(binding = 0) readonly buffer G { float data_dz[]; };
layout(binding = 1) readonly buffer X { float data_x[]; };
layout(binding = 2) writeonly buffer D { float data_d[]; };

void main() {
    const uint row = (gl_WorkGroupID.z * 512u + gl_WorkGroupID.y) * 512u + gl_WorkGroupID.x;
    if (row >= p.size1) return;  // uniform over the workgroup
    const uint start = row * p.size0, t = gl_LocalInvocationID.x;
    float xx = 0.0, xdz = 0.0;
    for (uint i = t; i < p.size0; i += 512u) {
        const float x = data_x[start + i];
        xx += x * x;
        xdz += x * data_dz[start + i];
    }
    xx = workgroup_sum(xx);
    xdz = workgroup_sum(xdz);
    const float n = float(p.size0), eps = p.param1;
    const float rrms = 1.0 / sqrt(xx / n + eps);
    const float k = -xdz / (n * eps + xx);
    for (uint i = t; i < p.size0; i += 512u) {
        data_d[start + i] = (k * data_x[start + i] + data_dz[start + i]) * rrms;
    }
}
