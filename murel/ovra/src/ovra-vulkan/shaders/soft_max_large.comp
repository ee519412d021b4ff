#version 450
// Soft-max of long rows in three passes over chunks of BLOCK_SIZE * PER
// columns, one workgroup a chunk (x) and row (y, continuing in z):
// pass 1 the chunk maxima, pass 2 the exponentials and the chunk sums against
// the row maximum, pass 3 the division by the row's sum.
#include "soft_max_common.glsl"

layout(constant_id = 0) const uint BLOCK_SIZE = 128;
layout(constant_id = 1) const uint PER = 4;
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;

#if PASS != 3
layout(binding = 0) readonly buffer X { float data_a[]; };
layout(binding = 1) readonly buffer Y { MASK_TYPE data_m[]; };
#endif
layout(binding = 2) readonly buffer Z { float data_s[]; };
#if PASS != 1
layout(binding = 3) buffer D { float data_d[]; };
#endif
#if PASS == 1
layout(binding = 4) writeonly buffer PM { float part_max[]; };
#else
layout(binding = 4) readonly buffer PM { float part_max[]; };
#endif
#if PASS == 2
layout(binding = 5) writeonly buffer PS { float part_sum[]; };
#elif PASS == 3
layout(binding = 5) readonly buffer PS { float part_sum[]; };
#endif

shared float red[BLOCK_SIZE];

#if PASS != 3
float logit(uint base, row_coords r, uint col) {
    precise float v = data_a[base + col] * p.scale;
    if (p.nrows_y != 0) v += r.slope * float(data_m[r.mask_base + col]);
    return v;
}
#endif

#if PASS != 1
float row_max(uint row, uint parts, row_coords r) {
    float m = -1.0 / 0.0;
    for (uint i = 0; i < parts; i++) m = max(m, part_max[row * parts + i]);
    if (p.has_sinks != 0) m = max(m, data_s[r.i02]);
    return m;
}
#endif

void main() {
    const uint row = gl_WorkGroupID.z * gl_NumWorkGroups.y + gl_WorkGroupID.y;
    if (row >= p.nrows_x) return;
    const uint parts = gl_NumWorkGroups.x;
    const uint part = gl_WorkGroupID.x;
    const uint tid = gl_LocalInvocationID.x;
    const row_coords r = soft_max_row(row);
    const uint base = row * p.ncols;
    const uint c0 = part * BLOCK_SIZE * PER;
    const uint c1 = min(c0 + BLOCK_SIZE * PER, p.ncols);
#if PASS == 1
    float v = -1.0 / 0.0;
    for (uint c = c0 + tid; c < c1; c += BLOCK_SIZE) v = max(v, logit(base, r, c));
#elif PASS == 2
    const float m = row_max(row, parts, r);
    float v = 0.0;
    for (uint c = c0 + tid; c < c1; c += BLOCK_SIZE) {
        const float e = exp(logit(base, r, c) - m);
        data_d[base + c] = e;
        v += e;
    }
#else
    float sum = 0.0;
    for (uint i = 0; i < parts; i++) sum += part_sum[row * parts + i];
    if (p.has_sinks != 0) sum += exp(data_s[r.i02] - row_max(row, parts, r));
    const float inv = 1.0 / sum;
    for (uint c = c0 + tid; c < c1; c += BLOCK_SIZE) data_d[base + c] *= inv;
    return;
#endif
#if PASS != 3
    red[tid] = v;
    barrier();
    for (uint s = BLOCK_SIZE / 2; s > 0; s >>= 1) {
        if (tid < s) red[tid] = PASS == 1 ? max(red[tid], red[tid + s]) : red[tid] + red[tid + s];
        barrier();
    }
    if (tid == 0) {
#if PASS == 1
        part_max[row * parts + part] = red[0];
#else
        part_sum[row * parts + part] = red[0];
#endif
    }
#endif
}
