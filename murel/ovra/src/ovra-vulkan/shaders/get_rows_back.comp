#version 450
// Gradient of the row gather: destination row r is the sum, in id order, of
// the gradient rows whose id is r. Each invocation owns one destination value,
// so no two invocations write the same place; ids outside the destination's
// rows are skipped.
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
layout(binding = 1) readonly buffer B { int data_b[]; };
layout(binding = 2) writeonly buffer D { float data_d[]; };

void main() {
    const uint a_off = p.misalign_offsets >> 16, b_off = (p.misalign_offsets >> 8) & 0xFFu,
               d_off = p.misalign_offsets & 0xFFu;
    const uint col = gl_WorkGroupID.x * 256u + gl_LocalInvocationID.x;
    if (col >= p.ne20) return;
    const uint n_ids = p.ne10 * p.ne11 * p.ne12 * p.ne13;
    for (uint r = gl_WorkGroupID.y; r < p.ne21; r += gl_NumWorkGroups.y) {
        precise float sum = 0.0;
        for (uint i = 0; i < n_ids; i++) {
            if (data_b[b_off + i] == int(r)) sum += data_a[a_off + col * p.nb00 + i * p.nb01];
        }
        data_d[d_off + col * p.nb20 + r * p.nb21] = sum;
    }
}
