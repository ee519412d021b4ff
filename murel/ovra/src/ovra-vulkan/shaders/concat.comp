#version 450
// Concatenation along dimension param3, in copy units of UNIT_TYPE: a
// destination unit comes from source 0 below source 0's extent in that
// dimension, else from source 1 shifted back by it. Lengths and strides of the
// record count units. The TRANSPOSED form (a 32 x 32 tile of dimensions 1 and
// 0 per workgroup, concatenating along dimension 0 of 2-D tensors) serves a
// source 1 stored transposed.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#if defined(UNIT_8)
#extension GL_EXT_shader_8bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int8 : require
#endif

#if defined(TRANSPOSED)
layout(local_size_x = 32, local_size_y = 8, local_size_z = 1) in;
#else
layout(local_size_x = 512, local_size_y = 1, local_size_z = 1) in;
#endif

layout(push_constant) uniform parameter {
    uint ne;
    uint ne00, ne01, ne02, ne03, nb00, nb01, nb02, nb03;
    uint ne10, ne11, ne12, ne13, nb10, nb11, nb12, nb13;
    uint ne20, ne21, ne22, ne23, nb20, nb21, nb22, nb23;
    uint misalign_offsets;
    float param1, param2;
    int param3;
} p;

layout(binding = 0) readonly buffer A { UNIT_TYPE data_a[]; };
layout(binding = 1) readonly buffer B { UNIT_TYPE data_b[]; };
layout(binding = 2) writeonly buffer D { UNIT_TYPE data_d[]; };

void copy_unit(uvec4 c) {
    const uint a_off = p.misalign_offsets >> 16, b_off = (p.misalign_offsets >> 8) & 0xFFu,
               d_off = p.misalign_offsets & 0xFFu;
    const uvec4 ne0 = uvec4(p.ne00, p.ne01, p.ne02, p.ne03);
    const uint d = d_off + c.x * p.nb20 + c.y * p.nb21 + c.z * p.nb22 + c.w * p.nb23;
    const uint dim = uint(p.param3);
    if (c[dim] < ne0[dim]) {
        data_d[d] = data_a[a_off + c.x * p.nb00 + c.y * p.nb01 + c.z * p.nb02 + c.w * p.nb03];
    } else {
        uvec4 s = c;
        s[dim] -= ne0[dim];
        data_d[d] = data_b[b_off + s.x * p.nb10 + s.y * p.nb11 + s.z * p.nb12 + s.w * p.nb13];
    }
}

void main() {
#if defined(TRANSPOSED)
    const uint col_tile = gl_WorkGroupID.z * gl_NumWorkGroups.y + gl_WorkGroupID.y;
    const uint i0 = col_tile * 32u + gl_LocalInvocationID.x;
    if (i0 >= p.ne20) return;
    for (uint k = gl_LocalInvocationID.y; k < 32u; k += 8u) {
        const uint i1 = gl_WorkGroupID.x * 32u + k;
        if (i1 < p.ne21) copy_unit(uvec4(i0, i1, 0, 0));
    }
#else
    const uint idx = (gl_WorkGroupID.z * 512u + gl_WorkGroupID.y) * 512u + gl_WorkGroupID.x * 512u +
                     gl_LocalInvocationID.x;
    if (idx >= p.ne) return;
    uint r = idx;
    const uint i0 = r % p.ne20;
    r /= p.ne20;
    const uint i1 = r % p.ne21;
    r /= p.ne21;
    copy_unit(uvec4(i0, i1, r % p.ne22, r / p.ne22));
#endif
}
