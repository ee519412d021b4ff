#version 450
// Sorts the (token, slot) pairs of an expert product by expert into tiles of
// BN pairs: the row map. One workgroup walks the experts in order and places
// each expert's pairs, in pair order, by a workgroup prefix sum.
// Row map: [0] tiles used, [1 + t] expert of tile t, [1 + E + t] pairs in
// tile t, then from row_ids_offset = 2E + 1 BN pair indices (i1 * nei0 + i0)
// per tile. Pairs whose id names no expert get zero result rows instead.
// USE_SUBGROUP: the prefix sum within subgroups (full ones), then over the
// subgroup totals, in place of the shared-memory ladder.

#ifdef USE_SUBGROUP
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#extension GL_KHR_shader_subgroup_vote : require
#endif

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint nei0, nei1, ids_stride0, nbi1, ids_offset, n_experts;
    uint nei0_mp, nei0_L;
    uint BN, row_ids_offset, M, stride_d1, stride_d2;
} p;

layout(binding = 0) readonly buffer IDS { int data_ids[]; };
layout(binding = 1) writeonly buffer RowMap { uint data_rowmap[]; };
layout(binding = 2) writeonly buffer D { float data_d[]; };

shared uint scan[256];
#ifdef USE_SUBGROUP
shared uint scan_total;
#endif

// Inclusive prefix sum of v over the workgroup, its total in `total`.
uint workgroup_scan(const uint tid, const uint v, out uint total) {
#ifdef USE_SUBGROUP
    // scan[s]: the pairs before subgroup s.
    const uint incl = subgroupAny(v != 0u) ? subgroupInclusiveAdd(v) : 0u;
    if (gl_SubgroupInvocationID == gl_SubgroupSize - 1) scan[gl_SubgroupID] = incl;
    barrier();
    if (gl_SubgroupID == 0) {
        uint carry = 0;
        for (uint base = 0; base < gl_NumSubgroups; base += gl_SubgroupSize) {
            const uint s = base + gl_SubgroupInvocationID;
            const uint w = s < gl_NumSubgroups ? scan[s] : 0u;
            const uint wi = subgroupInclusiveAdd(w);
            if (s < gl_NumSubgroups) scan[s] = carry + wi - w;
            carry += subgroupAdd(w);
        }
        if (gl_SubgroupInvocationID == 0) scan_total = carry;
    }
    barrier();
    const uint r = scan[gl_SubgroupID] + incl;
    total = scan_total;
    barrier();
    return r;
#else
    scan[tid] = v;
    barrier();
    for (uint off = 1; off < 256; off <<= 1) {
        const uint u = tid >= off ? scan[tid - off] : 0u;
        barrier();
        scan[tid] += u;
        barrier();
    }
    const uint r = scan[tid];
    total = scan[255];
    barrier();
    return r;
#endif
}

uint pair_token(uint pair) {
    uint msbs, lsbs;
    umulExtended(pair, p.nei0_mp, msbs, lsbs);
    const uint s = msbs + pair;
    return p.nei0_L >= 32 ? 0u : s >> p.nei0_L;
}

int pair_id(uint pair) {
    const uint i1 = pair_token(pair), i0 = pair - i1 * p.nei0;
    return data_ids[p.ids_offset + i1 * p.nbi1 + i0 * p.ids_stride0];
}

void main() {
    const uint tid = gl_LocalInvocationID.x;
    const uint total = p.nei0 * p.nei1;
    const uint n_tiles = (p.row_ids_offset - 1) / 2;
    uint tiles = 0;
    for (uint e = 0; e < p.n_experts; e++) {
        uint placed = 0;
        for (uint c0 = 0; c0 < total; c0 += 256) {
            const uint pair = c0 + tid;
            const bool match = pair < total && pair_id(pair) == int(e);
            uint chunk;
            const uint incl = workgroup_scan(tid, match ? 1u : 0u, chunk);
            if (match) {
                const uint pos = placed + incl - 1;
                const uint t = tiles + pos / p.BN;
                if (t < n_tiles) data_rowmap[p.row_ids_offset + t * p.BN + pos % p.BN] = pair;
            }
            placed += chunk;
        }
        const uint used = (placed + p.BN - 1) / p.BN;
        for (uint j = tid; j < used; j += 256) {
            if (tiles + j < n_tiles) {
                data_rowmap[1 + tiles + j] = e;
                data_rowmap[1 + n_tiles + tiles + j] = min(p.BN, placed - j * p.BN);
            }
        }
        tiles += used;
    }
    if (tid == 0) data_rowmap[0] = min(tiles, n_tiles);

    // Results of pairs without an expert are zeros; the product skips them.
    for (uint pair = tid; pair < total; pair += 256) {
        const int id = pair_id(pair);
        if (id >= 0 && uint(id) < p.n_experts) continue;
        const uint i1 = pair_token(pair), i0 = pair - i1 * p.nei0;
        const uint base = i1 * p.stride_d2 + i0 * p.stride_d1;
        for (uint m = 0; m < p.M; m++) data_d[base + m] = 0.0;
    }
}
