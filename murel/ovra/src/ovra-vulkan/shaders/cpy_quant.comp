#version 450
// Quantising copy: f32 values, at any strides, into a packed tensor of a
// block type. One invocation quantises one block; the flat index of its first
// value is split into source coordinates by fast division.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 32, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint ne;
    uint ne00, ne01, ne02, ne03, nb00, nb01, nb02, nb03;
    uint ne10, ne11, ne12, ne13, nb10, nb11, nb12, nb13;
    uint misalign_offsets;
    float param1, param2, param3, param4;
    uint ne0_012mp, ne0_01mp, ne0_0mp, ne0_Ls;
    uint ne1_012mp, ne1_01mp, ne1_0mp, ne1_Ls;
} p;

layout(binding = 0) readonly buffer A { float data_a[]; };
layout(binding = 1) writeonly buffer D { uint16_t data_q[]; };

#define STORE_HW(i, v) data_q[i] = uint16_t(v)
#include "quantize.glsl"

uint fastdiv(uint n, uint mp, uint L) {
    uint msbs, lsbs;
    umulExtended(n, mp, msbs, lsbs);
    return (msbs + n) >> L;
}

uint src0_idx(uint idx) {
    const uint ne012 = p.ne00 * p.ne01 * p.ne02, ne01 = p.ne00 * p.ne01;
    const uint i3 = fastdiv(idx, p.ne0_012mp, p.ne0_Ls & 0xFFu);
    idx -= i3 * ne012;
    const uint i2 = fastdiv(idx, p.ne0_01mp, (p.ne0_Ls >> 8) & 0xFFu);
    idx -= i2 * ne01;
    const uint i1 = fastdiv(idx, p.ne0_0mp, (p.ne0_Ls >> 16) & 0xFFu);
    const uint i0 = idx - i1 * p.ne00;
    return i0 * p.nb00 + i1 * p.nb01 + i2 * p.nb02 + i3 * p.nb03;
}

void main() {
    const uint block = ((gl_WorkGroupID.z * 512u + gl_WorkGroupID.y) * 512u + gl_WorkGroupID.x * 32u) +
                       gl_LocalInvocationID.x;
    if (block >= p.ne / QUANT_K_D) return;
    const uint a_off = p.misalign_offsets >> 16;
    // Rows hold whole blocks, so a block's values are consecutive in row 0 order.
    const uint first = src0_idx(block * QUANT_K_D);
    for (uint j = 0; j < QUANT_K_D; j++) xq[j] = data_a[a_off + first + j * p.nb00];
    // The destination binding starts at the tensor (block tensors are bound aligned).
    quantize_block(block * BLOCK_HW);
}
