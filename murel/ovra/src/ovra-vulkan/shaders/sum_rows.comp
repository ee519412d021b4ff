#version 450
// weight * the sum of each row, one workgroup a row (rows continue in y and z).
#include "sum_rows_common.glsl"

layout(constant_id = 0) const uint BLOCK_SIZE = 32;
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;

layout(binding = 0) readonly buffer A { float data_a[]; };
layout(binding = 1) writeonly buffer D { float data_d[]; };

shared float red[BLOCK_SIZE];

void main() {
    const uint row = (gl_WorkGroupID.z * 512u + gl_WorkGroupID.y) * 512u + gl_WorkGroupID.x;
    if (row >= p.ne01 * p.ne02 * p.ne03) return;
    uint a, d;
    row_offsets(row, a, d);
    const uint tid = gl_LocalInvocationID.x;
    float s = 0.0;
    for (uint c = tid; c < p.n_cols; c += BLOCK_SIZE) s += data_a[a + c];
    red[tid] = s;
    barrier();
    for (uint h = BLOCK_SIZE / 2; h > 0; h >>= 1) {
        if (tid < h) red[tid] += red[tid + h];
        barrier();
    }
    if (tid == 0) data_d[d] = p.weight * red[0];
}
