#version 450
// An addition that also writes, per workgroup of 512 results, the sum of their
// squares, which the following RMS normalisation reads instead of reducing the
// row itself.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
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

layout(binding = 0) readonly buffer A { float data_a[]; };
layout(binding = 1) readonly buffer B { float data_b[]; };
layout(binding = 2) writeonly buffer D { float data_d[]; };
layout(binding = 3) writeonly buffer P { float partial_sums[]; };

shared float sums[256];

void main() {
    const uint base = ((gl_WorkGroupID.z * 512u + gl_WorkGroupID.y) * 512u + gl_WorkGroupID.x * 512u);
    const uint a_off = p.misalign_offsets >> 16, b_off = (p.misalign_offsets >> 8) & 0xFFu,
               d_off = p.misalign_offsets & 0xFFu;
    const uint tid = gl_LocalInvocationID.x;
    precise float sq = 0.0;
    for (uint k = 0; k < 2; k++) {
        const uint idx = base + tid + k * 256u;
        if (idx >= p.ne) continue;
        const uint i3 = idx / (p.ne22 * p.ne21 * p.ne20);
        const uint r3 = idx - i3 * (p.ne22 * p.ne21 * p.ne20);
        const uint i2 = r3 / (p.ne21 * p.ne20);
        const uint r2 = r3 - i2 * (p.ne21 * p.ne20);
        const uint i1 = r2 / p.ne20;
        const uint i0 = r2 - i1 * p.ne20;
        const uint ia = a_off + i0 * p.nb00 + i1 * p.nb01 + i2 * p.nb02 + i3 * p.nb03;
        uint ib;
        if (norepeat) {
            ib = b_off + i0 * p.nb10 + i1 * p.nb11 + i2 * p.nb12 + i3 * p.nb13;
        } else {
            ib = b_off + (i0 % p.ne10) * p.nb10 + (i1 % p.ne11) * p.nb11 + (i2 % p.ne12) * p.nb12 +
                 (i3 % p.ne13) * p.nb13;
        }
        precise float r = data_a[ia] + data_b[ib];
        data_d[d_off + i0 * p.nb20 + i1 * p.nb21 + i2 * p.nb22 + i3 * p.nb23] = r;
        sq += r * r;
    }
    if (p.param3 == 0) return;
    sums[tid] = sq;
    barrier();
    for (uint s = 128u; s > 0u; s >>= 1u) {
        if (tid < s) sums[tid] += sums[tid + s];
        barrier();
    }
    if (tid == 0u) partial_sums[base / 512u] = sums[0];
}
