#version 450
// One pass of the top-k ladder: each workgroup sorts a block of BLOCK
// entries of a row in shared memory, largest first, and keeps its first k
// as (value, index) pairs; the last pass (one block left) writes the indices.
// The first pass reads the values themselves. Rows continue past the y
// workgroups. With SUBGROUP (full subgroups of SG invocations) the exchanges
// between entries less than SG apart go through subgroup shuffles, without
// shared memory or barriers; entries are numbered by subgroup and lane.
#if defined(SUBGROUP)
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_shuffle : require
layout(constant_id = 0) const uint BLOCK = 1024;
layout(constant_id = 1) const uint SG = 32;
layout(constant_id = 2) const uint SG_LOG2 = 5;
#else
layout(constant_id = 0) const uint BLOCK = 1024;
layout(constant_id = 1) const uint LOG2 = 10;
#endif
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint orig_ncols, ncols_input, ncols_output, k, nrows, first_pass, last_pass;
} p;

layout(binding = 0) readonly buffer A { uint data_a[]; };
layout(binding = 1) writeonly buffer D { uint data_d[]; };

shared uvec2 sh[BLOCK];

// x before y: larger value first, then smaller index; padding last.
bool before(uvec2 x, uvec2 y) {
    if (int(x.y) < 0) return false;
    if (int(y.y) < 0) return true;
    const float a = uintBitsToFloat(x.x), b = uintBitsToFloat(y.x);
    if (a == b) return x.y < y.y;
    return a > b;
}

#if defined(SUBGROUP)
void main() {
    // The size the pipeline asked for, read back: the numbering must match the shuffles.
    const uint tid = gl_SubgroupID * gl_SubgroupSize + gl_SubgroupInvocationID;
    const uint block = gl_WorkGroupID.x;
    const uint c = block * BLOCK + tid;
    for (uint row = gl_WorkGroupID.y; row < p.nrows; row += gl_NumWorkGroups.y) {
        uvec2 e = uvec2(0, 0xFFFFFFFFu);
        if (c < p.ncols_input) {
            if (p.first_pass != 0) {
                e = uvec2(data_a[row * p.orig_ncols + c], c);
            } else {
                const uint i = 2 * (row * p.ncols_input + c);
                e = uvec2(data_a[i], data_a[i + 1]);
            }
        }
        for (uint size = 2; size <= BLOCK; size <<= 1) {
            for (uint j = size >> 1; j > 0; j >>= 1) {
                uvec2 other;
                if (j < gl_SubgroupSize) {
                    other = subgroupShuffleXor(e, j);
                } else {
                    sh[tid] = e;
                    barrier();
                    other = sh[tid ^ j];
                    barrier();
                }
                // The lower entry of a pair keeps the better one where the run ascends.
                const bool lower = (tid & j) == 0, up = (tid & size) == 0;
                const uvec2 lo = lower ? e : other, hi = lower ? other : e;
                const bool swap = up ? before(hi, lo) : before(lo, hi);
                e = (lower == swap) ? hi : lo;
            }
        }
        const uint count = min(p.ncols_input - block * BLOCK, BLOCK);
        if (tid < min(p.k, count)) {
            if (p.last_pass != 0) {
                data_d[row * p.k + tid] = e.y;
            } else {
                const uint o = 2 * (row * p.ncols_output + block * p.k + tid);
                data_d[o] = e.x;
                data_d[o + 1] = e.y;
            }
        }
    }
}
#else
void main() {
    const uint tid = gl_LocalInvocationID.x;
    const uint block = gl_WorkGroupID.x;
    const uint c = block * BLOCK + tid;
    for (uint row = gl_WorkGroupID.y; row < p.nrows; row += gl_NumWorkGroups.y) {
        uvec2 e = uvec2(0, 0xFFFFFFFFu);
        if (c < p.ncols_input) {
            if (p.first_pass != 0) {
                e = uvec2(data_a[row * p.orig_ncols + c], c);
            } else {
                const uint i = 2 * (row * p.ncols_input + c);
                e = uvec2(data_a[i], data_a[i + 1]);
            }
        }
        sh[tid] = e;
        barrier();
        for (uint size = 2; size <= BLOCK; size <<= 1) {
            for (uint j = size >> 1; j > 0; j >>= 1) {
                const uint l = tid ^ j;
                if (l > tid) {
                    const uvec2 x = sh[tid], y = sh[l];
                    const bool up = (tid & size) == 0;
                    if (up ? before(y, x) : before(x, y)) {
                        sh[tid] = y;
                        sh[l] = x;
                    }
                }
                barrier();
            }
        }
        const uint count = min(p.ncols_input - block * BLOCK, BLOCK);
        if (tid < min(p.k, count)) {
            const uvec2 r = sh[tid];
            if (p.last_pass != 0) {
                data_d[row * p.k + tid] = r.y;
            } else {
                const uint o = 2 * (row * p.ncols_output + block * p.k + tid);
                data_d[o] = r.x;
                data_d[o + 1] = r.y;
            }
        }
        barrier();
    }
}
#endif
