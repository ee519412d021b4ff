#version 450
// Completes a stream-k product. A tile whose work units were shared by
// several groups was begun by one group (which wrote its part to D) and
// continued by the following groups, each of which wrote its part to its
// own tile-sized slice of the scratch. The beginning group's workgroups here
// add those slices into D; workgroup (g, y) covers rows y * 32 .. y * 32 + 31
// of group g's tile.

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint M, N, BM, BN;
    uint k_units_per_tile, blocks_m, blocks_n;
    uint work_units_per_group, groups_with_extra_unit;
    uint k_units_mp, blocks_m_mp, blocks_n_mp;
    uint work_units_mp, work_units_plus1_mp;
    uint div_Ls0, div_Ls1;
} p;

layout(binding = 0) readonly buffer S { vec4 data_s[]; };
layout(binding = 1) buffer D { vec4 data_d[]; };

uint fastdiv(uint n, uint mp, uint L) {
    uint msbs, lsbs;
    umulExtended(n, mp, msbs, lsbs);
    return (msbs + n) >> L;
}

uint group_start(uint g) { return g * p.work_units_per_group + min(g, p.groups_with_extra_unit); }

void main() {
    const uint g = gl_WorkGroupID.x;
    const uint start = group_start(g), end = group_start(g + 1);
    if (end == start) return;
    const uint tile = fastdiv(end - 1, p.k_units_mp, p.div_Ls0 & 0xFFu);
    const uint tile_begin = tile * p.k_units_per_tile, tile_end = tile_begin + p.k_units_per_tile;
    // Only the group that began the tile and left it unfinished adds the rest.
    if (start > tile_begin || end >= tile_end) return;
    const uint tb = fastdiv(tile, p.blocks_m_mp, (p.div_Ls0 >> 8) & 0xFFu);
    const uint ir = tile - tb * p.blocks_m;
    const uint batch = fastdiv(tb, p.blocks_n_mp, p.div_Ls0 >> 16);
    const uint ic = tb - batch * p.blocks_n;
    const uint tile_size = p.BM * p.BN;
    for (uint i = gl_LocalInvocationID.x; i < 8 * p.BN; i += 256) {
        const uint col = i / 8, row = gl_WorkGroupID.y * 32 + (i % 8) * 4;
        vec4 sum = vec4(0.0);
        for (uint h = g + 1; h < gl_NumWorkGroups.x && group_start(h) < tile_end; h++) {
            sum += data_s[(h * tile_size + col * p.BM + row) / 4];
        }
        const uint d = (batch * p.M * p.N + (ic * p.BN + col) * p.M + ir * p.BM + row) / 4;
        data_d[d] += sum;
    }
}
