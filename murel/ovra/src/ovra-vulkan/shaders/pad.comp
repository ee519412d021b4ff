#version 450
// Zero padding (wrap 0) or circular padding (wrap non-zero) of each
// dimension by the record's before and after amounts.
layout(local_size_x = 512, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint ne;
    uint ne00, ne01, ne02, ne03, nb00, nb01, nb02, nb03;
    uint ne10, ne11, ne12, ne13, nb10, nb11, nb12, nb13;
    uint misalign_offsets;
    uint wrap;
    uint left0, right0, left1, right1, left2, right2, left3, right3;
} p;

layout(binding = 0) readonly buffer A { float data_a[]; };
layout(binding = 1) writeonly buffer D { float data_d[]; };

// The source coordinate of destination coordinate i, or -1 inside the zero padding.
int source_coord(uint i, uint left, uint n) {
    const int j = int(i) - int(left);
    if (p.wrap != 0u) return ((j % int(n)) + int(n)) % int(n);
    return j >= 0 && j < int(n) ? j : -1;
}

void main() {
    const uint idx = (gl_WorkGroupID.z * 512u + gl_WorkGroupID.y) * 512u + gl_WorkGroupID.x * 512u +
                     gl_LocalInvocationID.x;
    if (idx >= p.ne) return;
    uint r = idx;
    const uint i0 = r % p.ne10;
    r /= p.ne10;
    const uint i1 = r % p.ne11;
    r /= p.ne11;
    const uint i2 = r % p.ne12, i3 = r / p.ne12;
    const int s0 = source_coord(i0, p.left0, p.ne00), s1 = source_coord(i1, p.left1, p.ne01),
              s2 = source_coord(i2, p.left2, p.ne02), s3 = source_coord(i3, p.left3, p.ne03);
    float v = 0.0;
    if (s0 >= 0 && s1 >= 0 && s2 >= 0 && s3 >= 0) {
        v = data_a[(p.misalign_offsets >> 16) + uint(s0) * p.nb00 + uint(s1) * p.nb01 + uint(s2) * p.nb02 +
                   uint(s3) * p.nb03];
    }
    data_d[(p.misalign_offsets & 0xFFFFu) + i0 * p.nb10 + i1 * p.nb11 + i2 * p.nb12 + i3 * p.nb13] = v;
}
