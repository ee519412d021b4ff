#version 450
// Row soft-max of scale * x + slope * mask, with an optional sink logit per
// head that joins the normaliser. One workgroup a row; rows beyond the first
// dimension's workgroups continue in y and z (512 each).
#include "soft_max_common.glsl"

layout(constant_id = 0) const uint BLOCK_SIZE = 32;
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;

layout(binding = 0) readonly buffer X { float data_a[]; };
layout(binding = 1) readonly buffer Y { MASK_TYPE data_m[]; };
layout(binding = 2) readonly buffer Z { float data_s[]; };
layout(binding = 3) buffer D { float data_d[]; };

shared float red[BLOCK_SIZE];

float logit(uint base, row_coords r, uint col) {
    precise float v = data_a[base + col] * p.scale;
    if (p.nrows_y != 0) v += r.slope * float(data_m[r.mask_base + col]);
    return v;
}

void main() {
    const uint row = (gl_WorkGroupID.z * 512u + gl_WorkGroupID.y) * 512u + gl_WorkGroupID.x;
    if (row >= p.nrows_x) return;
    const uint tid = gl_LocalInvocationID.x;
    const row_coords r = soft_max_row(row);
    const uint base = row * p.ncols;

    float m = -1.0 / 0.0;
    for (uint c = tid; c < p.ncols; c += BLOCK_SIZE) m = max(m, logit(base, r, c));
    red[tid] = m;
    barrier();
    for (uint s = BLOCK_SIZE / 2; s > 0; s >>= 1) {
        if (tid < s) red[tid] = max(red[tid], red[tid + s]);
        barrier();
    }
    m = red[0];
    if (p.has_sinks != 0) m = max(m, data_s[r.i02]);
    barrier();

    float sum = 0.0;
    for (uint c = tid; c < p.ncols; c += BLOCK_SIZE) {
        const float e = exp(logit(base, r, c) - m);
        data_d[base + c] = e;
        sum += e;
    }
    red[tid] = sum;
    barrier();
    for (uint s = BLOCK_SIZE / 2; s > 0; s >>= 1) {
        if (tid < s) red[tid] += red[tid + s];
        barrier();
    }
    sum = red[0];
    if (p.has_sinks != 0) sum += exp(data_s[r.i02] - m);
    const float inv = 1.0 / sum;
    for (uint c = tid; c < p.ncols; c += BLOCK_SIZE) data_d[base + c] *= inv;
}
