#version 450
// One plain gradient step with weight decay over contiguous parameters.
layout(local_size_x = 512, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint KX, KY;
    float param1, param2, param3, param4;
} p;

layout(binding = 0) buffer X { float x[]; };
layout(binding = 1) readonly buffer G { float grad[]; };
// alpha, weight decay.
layout(binding = 2) readonly buffer P { float hp[2]; };

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= p.KX) return;
    const float alpha = hp[0], wd = hp[1];
    x[i] = x[i] * (1.0 - alpha * wd) - alpha * grad[i];
}
