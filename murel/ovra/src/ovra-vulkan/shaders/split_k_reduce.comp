#version 450
// Sums the k_num partial results of a split product into the destination.
// Each workgroup covers 1024 elements (four per invocation); workgroups may
// be folded over y.

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint ne;     // elements of the result
    uint k_num;  // partial results
} p;

layout(binding = 0) readonly buffer A { float data_a[]; };
layout(binding = 1) writeonly buffer D { float data_d[]; };

void main() {
    const uint wg = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
    for (uint j = 0; j < 4; j++) {
        const uint idx = wg * 1024 + j * 256 + gl_LocalInvocationID.x;
        if (idx >= p.ne) return;
        float sum = 0.0;
        for (uint s = 0; s < p.k_num; s++) sum += data_a[s * p.ne + idx];
        data_d[idx] = sum;
    }
}
