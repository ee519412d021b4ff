#version 450
// Expands a tensor of any block type (or f32) into contiguous f16 values,
// VALUES_PER_WG values per workgroup; workgroups may be folded over y.
// With TRANSPOSE, dimensions 1 and 2 are exchanged on the way.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require

layout(local_size_x = LOCAL_SIZE, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint ne0, ne1, ne2, ne3;
    uint n;  // values to write
} p;

layout(binding = 0) readonly buffer A { uint data_a[]; };
layout(binding = 1) writeonly buffer D { float16_t data_d[]; };

#define BLOCK_WORD(i) data_a[i]
#include "block-formats.glsl"

void main() {
    init_block_tables();
    const uint wg = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
    const uint base = wg * VALUES_PER_WG + gl_LocalInvocationIndex;
    for (uint k = 0; k < VALUES_PER_WG / LOCAL_SIZE; k++) {
        const uint i = base + k * LOCAL_SIZE;
        if (i >= p.n) return;
        uint dst = i;
#if defined(TRANSPOSE)
        const uint i0 = i % p.ne0;
        uint r = i / p.ne0;
        const uint i1 = r % p.ne1;
        r /= p.ne1;
        const uint i2 = r % p.ne2, i3 = r / p.ne2;
        dst = i0 + p.ne0 * (i2 + p.ne2 * (i1 + p.ne1 * i3));
#endif
        data_d[dst] = float16_t(dequant_value((i / QUANT_K) * BLOCK_BYTES, i % QUANT_K));
    }
}
