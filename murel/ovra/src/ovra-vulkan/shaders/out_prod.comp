#version 450
// Outer products summed over the shared second dimension:
// d[i0, i1, i2, i3] = sum_k a[i0, k, i2 / r2, i3 / r3] * b[i1, k, i2, i3], with
// r2, r3 the ratios by which b's batches repeat a's. One result per invocation.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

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

void main() {
    const uint idx = (gl_WorkGroupID.z * 512u + gl_WorkGroupID.y) * 512u + gl_WorkGroupID.x * 256u +
                     gl_LocalInvocationID.x;
    if (idx >= p.ne) return;
    const uint a_off = p.misalign_offsets >> 16, b_off = (p.misalign_offsets >> 8) & 0xFFu,
               d_off = p.misalign_offsets & 0xFFu;
    const uint i3 = idx / (p.ne22 * p.ne21 * p.ne20);
    const uint r3 = idx - i3 * (p.ne22 * p.ne21 * p.ne20);
    const uint i2 = r3 / (p.ne21 * p.ne20);
    const uint r2 = r3 - i2 * (p.ne21 * p.ne20);
    const uint i1 = r2 / p.ne20;
    const uint i0 = r2 - i1 * p.ne20;
    const uint i02 = i2 / (p.ne22 / p.ne02), i03 = i3 / (p.ne23 / p.ne03);
    const uint ia = a_off + i0 * p.nb00 + i02 * p.nb02 + i03 * p.nb03;
    const uint ib = b_off + i1 * p.nb10 + i2 * p.nb12 + i3 * p.nb13;
    float sum = 0.0;
    for (uint k = 0; k < p.ne01; k++) sum += data_a[ia + k * p.nb01] * data_b[ib + k * p.nb11];
    data_d[d_off + i0 * p.nb20 + i1 * p.nb21 + i2 * p.nb22 + i3 * p.nb23] = sum;
}
