#version 450
// Running sums along rows. Single pass: one workgroup a row (rows continue
// in y and z), PER consecutive elements an invocation, the invocations'
// totals scanned in shared memory, the carry taken from chunk to chunk.
// MULTIPASS 1: each workgroup scans a block of BLOCK_SIZE elements of a row
// (x blocks, y rows) and stores the block's total; MULTIPASS 2 adds the
// totals of the earlier blocks of the row.
#include "sum_rows_common.glsl"

layout(constant_id = 0) const uint BLOCK_SIZE = 128;
layout(constant_id = 1) const uint SUBGROUP = 32;
#ifndef MULTIPASS
layout(constant_id = 2) const uint PER = 4;
#else
const uint PER = 1;
#endif
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;

#if MULTIPASS != 2
layout(binding = 0) readonly buffer A { float data_a[]; };
#endif
layout(binding = 1) buffer D { float data_d[]; };
#ifdef MULTIPASS
layout(binding = 2) buffer T { float totals[]; };
#endif

shared float sh[BLOCK_SIZE];
shared float chunk_total;

// Inclusive scan of x over the workgroup.
float scan(float x) {
    const uint tid = gl_LocalInvocationID.x;
    sh[tid] = x;
    barrier();
    for (uint o = 1; o < BLOCK_SIZE; o <<= 1) {
        const float y = tid >= o ? sh[tid - o] : 0.0;
        barrier();
        sh[tid] += y;
        barrier();
    }
    const float r = sh[tid];
    if (tid == BLOCK_SIZE - 1) chunk_total = r;
    barrier();
    return r;
}

void main() {
    const uint tid = gl_LocalInvocationID.x;
#ifndef MULTIPASS
    const uint row = (gl_WorkGroupID.z * 512u + gl_WorkGroupID.y) * 512u + gl_WorkGroupID.x;
    if (row >= p.ne01 * p.ne02 * p.ne03) return;
    uint a, d;
    row_offsets(row, a, d);
    float carry = 0.0;
    for (uint c0 = 0; c0 < p.n_cols; c0 += BLOCK_SIZE * PER) {
        float v[PER];
        float t = 0.0;
        for (uint e = 0; e < PER; e++) {
            const uint c = c0 + tid * PER + e;
            t += c < p.n_cols ? data_a[a + c] : 0.0;
            v[e] = t;
        }
        const float incl = scan(t);
        const float before = carry + incl - t;
        for (uint e = 0; e < PER; e++) {
            const uint c = c0 + tid * PER + e;
            if (c < p.n_cols) data_d[d + c] = before + v[e];
        }
        carry += chunk_total;
    }
#else
    const uint row = gl_WorkGroupID.y;
    const uint block = gl_WorkGroupID.x;
    const uint blocks = gl_NumWorkGroups.x;
    uint a, d;
    row_offsets(row, a, d);
    const uint c = block * BLOCK_SIZE + tid;
#if MULTIPASS == 1
    const float x = c < p.n_cols ? data_a[a + c] : 0.0;
    const float incl = scan(x);
    if (c < p.n_cols) data_d[d + c] = incl;
    if (tid == BLOCK_SIZE - 1) totals[row * blocks + block] = incl;
#else
    float carry = 0.0;
    for (uint b = 0; b < block; b++) carry += totals[row * blocks + b];
    if (c < p.n_cols) data_d[d + c] += carry;
#endif
#endif
}
