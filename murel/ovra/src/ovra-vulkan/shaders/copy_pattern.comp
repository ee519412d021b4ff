#version 450
// Copy patterns over vk_op_unary_push_constants, one destination element per
// invocation, the flat index split by fast division into destination
// coordinates: OP 0 REPEAT (source coordinates wrap), 1 REPEAT_BACK (sum of
// the source tiles), 2 TRI (param1 holds the triangle kind), 3 DIAG, 4
// PAD_REFLECT_1D (param1, param2 hold the paddings), 5 ROLL (param1, param2
// hold the four shifts, each biased by 0x8000 in 16 bits). The word copies
// move raw words of A_TYPE.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require

layout(local_size_x = 512, local_size_y = 1, local_size_z = 1) in;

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

uint fastdiv(uint n, uint mp, uint L) {
    uint msbs, lsbs;
    umulExtended(n, mp, msbs, lsbs);
    return (msbs + n) >> L;
}

uvec4 dst_coords(uint idx) {
    const uint ne012 = p.ne10 * p.ne11 * p.ne12, ne01 = p.ne10 * p.ne11;
    const uint i3 = fastdiv(idx, p.ne1_012mp, p.ne1_Ls & 0xFFu);
    idx -= i3 * ne012;
    const uint i2 = fastdiv(idx, p.ne1_01mp, (p.ne1_Ls >> 8) & 0xFFu);
    idx -= i2 * ne01;
    const uint i1 = fastdiv(idx, p.ne1_0mp, (p.ne1_Ls >> 16) & 0xFFu);
    return uvec4(idx - i1 * p.ne10, i1, i2, i3);
}

uint src_at(uvec4 c) { return (p.misalign_offsets >> 16) + c.x * p.nb00 + c.y * p.nb01 + c.z * p.nb02 + c.w * p.nb03; }

// (i - shift) mod n for a shift in -32768 .. 32767.
uint rolled(uint i, uint biased, uint n) {
    const int s = int(biased & 0xFFFFu) - 0x8000;
    int j = (int(i) - s) % int(n);
    return uint(j < 0 ? j + int(n) : j);
}

void main() {
    const uint idx = (gl_WorkGroupID.z * 512u + gl_WorkGroupID.y) * 512u + gl_WorkGroupID.x * 512u +
                     gl_LocalInvocationID.x;
    if (idx >= p.ne) return;
    const uvec4 c = dst_coords(idx);
    const uint d = (p.misalign_offsets & 0xFFFFu) + c.x * p.nb10 + c.y * p.nb11 + c.z * p.nb12 + c.w * p.nb13;
#if OP == 0
    data_d[d] = data_a[src_at(uvec4(c.x % p.ne00, c.y % p.ne01, c.z % p.ne02, c.w % p.ne03))];
#elif OP == 1
    precise float sum = 0.0;
    for (uint k3 = c.w; k3 < p.ne03; k3 += p.ne13) {
        for (uint k2 = c.z; k2 < p.ne02; k2 += p.ne12) {
            for (uint k1 = c.y; k1 < p.ne01; k1 += p.ne11) {
                for (uint k0 = c.x; k0 < p.ne00; k0 += p.ne10) sum += float(data_a[src_at(uvec4(k0, k1, k2, k3))]);
            }
        }
    }
    data_d[d] = A_TYPE(sum);
#elif OP == 2
    const uint kind = floatBitsToUint(p.param1);
    const bool keep = kind == 0u ? c.x >= c.y : kind == 1u ? c.x > c.y : kind == 2u ? c.x <= c.y : c.x < c.y;
    data_d[d] = keep ? data_a[src_at(c)] : A_TYPE(0);
#elif OP == 3
    data_d[d] = c.x == c.y ? data_a[src_at(uvec4(c.x, 0, c.z, c.w))] : A_TYPE(0);
#elif OP == 4
    const int left = int(floatBitsToUint(p.param1));
    int i = int(c.x) - left;
    const int n = int(p.ne00);
    if (i < 0) i = -i;
    if (i >= n) i = 2 * (n - 1) - i;
    data_d[d] = data_a[src_at(uvec4(uint(i), c.yzw))];
#elif OP == 5
    const uint s01 = floatBitsToUint(p.param1), s23 = floatBitsToUint(p.param2);
    data_d[d] = data_a[src_at(uvec4(rolled(c.x, s01 >> 16, p.ne00), rolled(c.y, s01, p.ne01),
                                    rolled(c.z, s23 >> 16, p.ne02), rolled(c.w, s23, p.ne03)))];
#endif
}
