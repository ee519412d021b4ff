#version 450
// Row scatter into a block type: each invocation quantises one block of a
// source row into row ids[i, i02 % ne11, i03 % ne12] of the destination.
// Ids outside the destination's rows are skipped; 64-bit ids are word pairs.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 32, local_size_y = 1, local_size_z = 1) in;
layout(constant_id = 0) const bool norepeat = false;

layout(push_constant) uniform parameter {
    uint ne;
    uint ne00, ne01, ne02, ne03, nb00, nb01, nb02, nb03;
    uint ne10, ne11, ne12, ne13, nb10, nb11, nb12, nb13;
    uint ne20, ne21, ne22, ne23, nb20, nb21, nb22, nb23;
    uint misalign_offsets;
    float param1, param2;
    int param3;
} p;

layout(binding = 0) readonly buffer A { A_TYPE data_a[]; };
layout(binding = 1) readonly buffer B { uint data_b[]; };
layout(binding = 2) writeonly buffer D { uint16_t data_q[]; };

#define STORE_HW(i, v) data_q[i] = uint16_t(v)
#include "quantize.glsl"

void main() {
    const uint a_off = p.misalign_offsets >> 16, b_off = (p.misalign_offsets >> 8) & 0xFFu;
    const uint block = ((gl_WorkGroupID.z * 512u + gl_WorkGroupID.y) * 512u + gl_WorkGroupID.x) * 32u +
                       gl_LocalInvocationID.x;
    const uint first = block * QUANT_K_D;
    if (first >= p.ne) return;
    const uint i00 = first % p.ne00;
    const uint r = first / p.ne00;
    const uint i01 = r % p.ne01;
    const uint i02 = (r / p.ne01) % p.ne02;
    const uint i03 = r / (p.ne01 * p.ne02);
    const uint at = b_off + i01 * p.nb10 + (i02 % p.ne11) * p.nb11 + (i03 % p.ne12) * p.nb12;
#if defined(IDS_I64)
    const uint lo = data_b[2u * at], hi = data_b[2u * at + 1u];
    if (hi != 0u || lo >= p.ne21) return;
#else
    const uint lo = data_b[at];
    if (int(lo) < 0 || lo >= p.ne21) return;
#endif
    const uint src = a_off + i00 * p.nb00 + i01 * p.nb01 + i02 * p.nb02 + i03 * p.nb03;
    for (uint j = 0; j < QUANT_K_D; j++) xq[j] = float(data_a[src + j * p.nb00]);
    // Destination strides count blocks; the binding starts at the tensor.
    const uint dst_block = (i00 / QUANT_K_D) * p.nb20 + lo * p.nb21 + i02 * p.nb22 + i03 * p.nb23;
    quantize_block(dst_block * BLOCK_HW);
}
