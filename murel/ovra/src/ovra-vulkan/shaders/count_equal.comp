#version 450
// Counts the positions where two packed i32 tensors of size0 elements agree,
// into the low word of the (cleared) 64-bit count. A workgroup covers 512
// elements and steps on by the dispatched count.
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint size0, size1;
    float param1, param2, param3, param4;
} p;

layout(binding = 0) readonly buffer A { int data_a[]; };
layout(binding = 1) readonly buffer B { int data_b[]; };
layout(binding = 2) buffer D { uint data_d[]; };

void main() {
    const uint W = gl_WorkGroupSize.x;
    uint count = 0;
    for (uint base = gl_WorkGroupID.x * 512u; base < p.size0; base += gl_NumWorkGroups.x * 512u) {
        for (uint i = base + gl_LocalInvocationID.x; i < min(base + 512u, p.size0); i += W) {
            count += data_a[i] == data_b[i] ? 1u : 0u;
        }
    }
    if (count != 0) atomicAdd(data_d[0], count);
}
