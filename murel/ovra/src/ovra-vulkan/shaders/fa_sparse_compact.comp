#version 450
// Compacts one mask row into the ascending list of its finite KV positions
// (at most n_kv_max, the rest -1). A row with more finite positions than the
// list holds is marked with -2 in its first entry: flash attention then reads
// that row whole, with the mask.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#ifdef USE_SUBGROUP
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_ballot : require
#endif

layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;
layout(constant_id = 0) const uint BLOCK = 1024;
layout(constant_id = 1) const uint NUM_SUBGROUPS = 32;

layout(push_constant) uniform parameter {
    uint KV, nem1, nem2, nbm1, nbm2, nbm3, n_kv_max;
} p;

layout(binding = 0) readonly buffer M { float16_t data_m[]; };
layout(binding = 1) writeonly buffer D { int data_d[]; };

#ifdef USE_SUBGROUP
shared uint counts[NUM_SUBGROUPS];
#else
shared uint scan[BLOCK];
#endif
shared uint total;

void main() {
    const uint tid = gl_LocalInvocationID.x;
    const uint i1 = gl_WorkGroupID.x, i2 = gl_WorkGroupID.y, i3 = gl_WorkGroupID.z;
    const uint row = (i3 * p.nem2 + i2) * p.nem1 + i1;
    const uint src = i1 * p.nbm1 + i2 * p.nbm2 + i3 * p.nbm3;
    const uint dst = row * p.n_kv_max;
    if (tid == 0) total = 0;
    barrier();
    for (uint c0 = 0; c0 < p.KV; c0 += BLOCK) {
        const uint c = c0 + tid;
        bool keep = false;
        if (c < p.KV) {
            const float v = float(data_m[src + c]);
            keep = !isinf(v) && !isnan(v);
        }
        const uint before = total;
#ifdef USE_SUBGROUP
        const uvec4 ballot = subgroupBallot(keep);
        const uint in_subgroup = subgroupBallotExclusiveBitCount(ballot);
        if (subgroupElect()) counts[gl_SubgroupID] = subgroupBallotBitCount(ballot);
        barrier();
        uint offset = in_subgroup;
        for (uint s = 0; s < gl_SubgroupID; s++) offset += counts[s];
        uint chunk = 0;
        for (uint s = 0; s < gl_NumSubgroups; s++) chunk += counts[s];
#else
        scan[tid] = keep ? 1u : 0u;
        barrier();
        // Inclusive prefix sum over the block.
        for (uint step = 1; step < BLOCK; step *= 2) {
            const uint add = tid >= step ? scan[tid - step] : 0u;
            barrier();
            scan[tid] += add;
            barrier();
        }
        const uint offset = scan[tid] - (keep ? 1u : 0u);
        const uint chunk = scan[BLOCK - 1];
#endif
        if (keep && before + offset < p.n_kv_max) data_d[dst + before + offset] = int(c);
        barrier();
        if (tid == 0) total = before + chunk;
        barrier();
    }
    memoryBarrierBuffer();
    barrier();
    const uint n = total;
    for (uint i = n + tid; i < p.n_kv_max; i += BLOCK) data_d[dst + i] = -1;
    if (n > p.n_kv_max && tid == 0) data_d[dst] = -2;
}
