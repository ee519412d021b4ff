#version 450
// Test shader: writes the subgroup size it runs with and its workgroup size,
// which comes from specialisation constant 0.
#extension GL_KHR_shader_subgroup_basic : require
layout(local_size_x_id = 0) in;
layout(push_constant) uniform Params { uint n; } p;
layout(binding = 0) writeonly buffer Out { uint d[]; } dst;

void main() {
    if (gl_GlobalInvocationID.x == 0 && p.n > 0) {
        dst.d[0] = gl_SubgroupSize;
        dst.d[1] = gl_WorkGroupSize.x;
    }
}
