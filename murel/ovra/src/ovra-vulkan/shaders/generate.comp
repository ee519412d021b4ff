#version 450
// ARANGE (OP 0): element i is param1 + i * param2 over size0 elements. FILL
// (OP 1): size0 elements of param1 from the element offset size1; the
// workgroups of x and y both count.
#extension GL_EXT_shader_16bit_storage : require

layout(local_size_x = 512, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint size0, size1;
    float param1, param2, param3, param4;
} p;

layout(binding = 0) writeonly buffer D { D_TYPE data_d[]; };

void main() {
    const uint i = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 512u + gl_LocalInvocationID.x;
    if (i >= p.size0) return;
#if OP == 0
    precise float v = p.param1 + float(i) * p.param2;
    data_d[i] = D_TYPE(v);
#else
    data_d[p.size1 + i] = D_TYPE(p.param1);
#endif
}
