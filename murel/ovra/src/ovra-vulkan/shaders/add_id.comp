#version 450
// ADD_ID: destination row (i1, i2) is source 0's row plus the row of source 1
// that ids[i1, i2] names, or source 0's row alone for id -1. One workgroup a
// row; workgroups walk dimension 1 with the dispatched count as stride.
layout(local_size_x = 512, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint ne0, ne1, stride01, stride02, stride11, stride21;
} p;

layout(binding = 0) readonly buffer A { float data_a[]; };
layout(binding = 1) readonly buffer B { float data_b[]; };
layout(binding = 2) readonly buffer I { int data_ids[]; };
layout(binding = 3) writeonly buffer D { float data_d[]; };

void main() {
    const uint i2 = gl_WorkGroupID.y;
    for (uint i1 = gl_WorkGroupID.x; i1 < p.ne1; i1 += gl_NumWorkGroups.x) {
        const int id = data_ids[i1 + i2 * p.stride21];
        const uint a = i1 * p.stride01 + i2 * p.stride02, d = (i2 * p.ne1 + i1) * p.ne0;
        for (uint c = gl_LocalInvocationID.x; c < p.ne0; c += 512u) {
            precise float v = data_a[a + c];
            if (id >= 0) v = v + data_b[uint(id) * p.stride11 + c];
            data_d[d + c] = v;
        }
    }
}
