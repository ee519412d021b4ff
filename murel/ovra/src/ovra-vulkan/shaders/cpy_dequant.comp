#version 450
// Dequantising copy: a packed tensor of a block type into f32 values at any
// strides. One workgroup expands one block; the flat index of each value is
// split into destination coordinates by fast division.
#extension GL_GOOGLE_include_directive : require

#ifndef LOCAL_SIZE
#define LOCAL_SIZE 1
#endif
layout(local_size_x = LOCAL_SIZE, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint ne;
    uint ne00, ne01, ne02, ne03, nb00, nb01, nb02, nb03;
    uint ne10, ne11, ne12, ne13, nb10, nb11, nb12, nb13;
    uint misalign_offsets;
    float param1, param2, param3, param4;
    uint ne0_012mp, ne0_01mp, ne0_0mp, ne0_Ls;
    uint ne1_012mp, ne1_01mp, ne1_0mp, ne1_Ls;
} p;

layout(binding = 0) readonly buffer A { uint data_a[]; };
layout(binding = 1) writeonly buffer D { float data_d[]; };

#define BLOCK_WORD(i) data_a[i]
#include "block-formats.glsl"

uint fastdiv(uint n, uint mp, uint L) {
    uint msbs, lsbs;
    umulExtended(n, mp, msbs, lsbs);
    return (msbs + n) >> L;
}

uint dst_idx(uint idx) {
    const uint ne012 = p.ne10 * p.ne11 * p.ne12, ne01 = p.ne10 * p.ne11;
    const uint i3 = fastdiv(idx, p.ne1_012mp, p.ne1_Ls & 0xFFu);
    idx -= i3 * ne012;
    const uint i2 = fastdiv(idx, p.ne1_01mp, (p.ne1_Ls >> 8) & 0xFFu);
    idx -= i2 * ne01;
    const uint i1 = fastdiv(idx, p.ne1_0mp, (p.ne1_Ls >> 16) & 0xFFu);
    const uint i0 = idx - i1 * p.ne10;
    return i0 * p.nb10 + i1 * p.nb11 + i2 * p.nb12 + i3 * p.nb13;
}

void main() {
    const uint first = (gl_WorkGroupID.z * 512u + gl_WorkGroupID.y) * 512u + gl_WorkGroupID.x * QUANT_K;
    if (first >= p.ne) return;
    const uint block = first / QUANT_K;
    const uint d_off = p.misalign_offsets & 0xFFFFu;
    // The source is packed and bound from its start.
    const uint b = block * BLOCK_BYTES;
    const uint base = dst_idx(first);
    for (uint j = gl_LocalInvocationID.x; j < QUANT_K; j += LOCAL_SIZE) {
        data_d[d_off + base + j * p.nb10] = dequant_value(b, j);
    }
}
