#version 450
// Gradient of SiLU over size0 packed elements: dx = ((1 - s) x + 1) s dy with
// s the sigmoid of x; binding 0 holds dy, binding 1 x.
layout(local_size_x = 512, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint size0, size1;
    float param1, param2, param3, param4;
} p;

layout(binding = 0) readonly buffer G { float data_dy[]; };
layout(binding = 1) readonly buffer X { float data_x[]; };
layout(binding = 2) writeonly buffer D { float data_d[]; };

void main() {
    const uint i = gl_WorkGroupID.x * 512u + gl_LocalInvocationID.x;
    if (i >= p.size0) return;
    const float x = data_x[i];
    const float s = 1.0 / (exp(-x) + 1.0);
    data_d[i] = ((1.0 - s) * x + 1.0) * (s * data_dy[i]);
}
