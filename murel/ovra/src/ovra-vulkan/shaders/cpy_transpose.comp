#version 450
// Same-type copy of a source whose dimension T (1 or 2) is the contiguous
// one into a destination laid out normally: 32 x 32 tiles of dimensions 0
// and T pass through shared memory, so that reads run along the source's
// contiguous dimension and writes along the destination's. Workgroups walk
// the tiles with the dispatched counts as strides.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require

layout(local_size_x = 32, local_size_y = 8, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint ne;
    uint ne00, ne01, ne02, ne03, nb00, nb01, nb02, nb03;
    uint ne10, ne11, ne12, ne13, nb10, nb11, nb12, nb13;
    uint misalign_offsets;
    float param1, param2, param3, param4;
    uint ne0_012mp, ne0_01mp, ne0_0mp, ne0_Ls;
    uint ne1_012mp, ne1_01mp, ne1_0mp, ne1_Ls;
} p;

layout(binding = 0) readonly buffer A { A_TYPE data_a[]; };
layout(binding = 1) writeonly buffer D { A_TYPE data_d[]; };

shared A_TYPE tile[32][33];

void main() {
    const uint a_off = p.misalign_offsets >> 16, d_off = p.misalign_offsets & 0xFFFFu;
    const uint lx = gl_LocalInvocationID.x, ly = gl_LocalInvocationID.y;
#if T == 1
    const uint neT = p.ne01, nbT = p.nb01, dnbT = p.nb11, neO = p.ne02, nbO = p.nb02, dnbO = p.nb12;
#else
    const uint neT = p.ne02, nbT = p.nb02, dnbT = p.nb12, neO = p.ne01, nbO = p.nb01, dnbO = p.nb11;
#endif
    const uint tiles0 = (p.ne00 + 31u) / 32u, tilesT = (neT + 31u) / 32u, planes = neO * p.ne03;
    for (uint z = gl_WorkGroupID.z; z < planes; z += gl_NumWorkGroups.z) {
        const uint iO = z % neO, i3 = z / neO;
        const uint a_base = a_off + iO * nbO + i3 * p.nb03, d_base = d_off + iO * dnbO + i3 * p.nb13;
        for (uint ty = gl_WorkGroupID.y; ty < tilesT; ty += gl_NumWorkGroups.y) {
            for (uint tx = gl_WorkGroupID.x; tx < tiles0; tx += gl_NumWorkGroups.x) {
                for (uint k = ly; k < 32u; k += 8u) {
                    const uint i0 = tx * 32u + k, iT = ty * 32u + lx;
                    if (i0 < p.ne00 && iT < neT) tile[k][lx] = data_a[a_base + i0 * p.nb00 + iT * nbT];
                }
                barrier();
                for (uint k = ly; k < 32u; k += 8u) {
                    const uint i0 = tx * 32u + lx, iT = ty * 32u + k;
                    if (i0 < p.ne00 && iT < neT) data_d[d_base + i0 * p.nb10 + iT * dnbT] = tile[lx][k];
                }
                barrier();
            }
        }
    }
}
