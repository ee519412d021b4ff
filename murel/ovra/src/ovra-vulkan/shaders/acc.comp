#version 450
// ACC and SET: the destination is source 0, except inside the view that the
// record's strides (in elements) and param3 (its offset) describe, where it
// is source 0 plus source 1 (accumulate) or source 1 (set). SET moves 32-bit
// words untouched, so integer data passes too.
layout(local_size_x = 512, local_size_y = 1, local_size_z = 1) in;
layout(constant_id = 0) const bool norepeat = false;
layout(constant_id = 1) const bool accumulate = true;

layout(push_constant) uniform parameter {
    uint ne;
    uint ne00, ne01, ne02, ne03, nb00, nb01, nb02, nb03;
    uint ne10, ne11, ne12, ne13, nb10, nb11, nb12, nb13;
    uint ne20, ne21, ne22, ne23, nb20, nb21, nb22, nb23;
    uint misalign_offsets;
    float param1, param2;
    int param3;
} p;

layout(binding = 0) readonly buffer A { uint data_a[]; };
layout(binding = 1) readonly buffer B { uint data_b[]; };
layout(binding = 2) writeonly buffer D { uint data_d[]; };

void main() {
    const uint idx = (gl_WorkGroupID.z * 512u + gl_WorkGroupID.y) * 512u + gl_WorkGroupID.x * 512u +
                     gl_LocalInvocationID.x;
    if (idx >= p.ne) return;
    const uint a_off = p.misalign_offsets >> 16, b_off = (p.misalign_offsets >> 8) & 0xFFu,
               d_off = p.misalign_offsets & 0xFFu;
    const uint a = data_a[a_off + idx];
    uint r = a;
    if (int(idx) >= p.param3) {
        uint o = idx - uint(p.param3);
        const uint i3 = o / p.nb03;
        o -= i3 * p.nb03;
        const uint i2 = o / p.nb02;
        o -= i2 * p.nb02;
        const uint i1 = o / p.nb01;
        o -= i1 * p.nb01;
        const uint i0 = o / p.nb00;
        if (i0 * p.nb00 == o && i0 < p.ne10 && i1 < p.ne11 && i2 < p.ne12 && i3 < p.ne13) {
            const uint b = data_b[b_off + i0 * p.nb10 + i1 * p.nb11 + i2 * p.nb12 + i3 * p.nb13];
            if (accumulate) {
                precise float s = uintBitsToFloat(a) + uintBitsToFloat(b);
                r = floatBitsToUint(s);
            } else {
                r = b;
            }
        }
    }
    data_d[d_off + idx] = r;
}
