#version 450
// One AdamW step over contiguous parameters: the moments are updated in
// place and the parameters shrink by the decay before the step.
layout(local_size_x = 512, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint KX, KY;
    float param1, param2, param3, param4;
} p;

layout(binding = 0) buffer X { float x[]; };
layout(binding = 1) readonly buffer G { float grad[]; };
layout(binding = 2) buffer GM { float grad_m[]; };
layout(binding = 3) buffer GV { float grad_v[]; };
// alpha, beta1, beta2, eps, weight decay, first and second moment scales.
layout(binding = 4) readonly buffer P { float hp[7]; };

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= p.KX) return;
    const float alpha = hp[0], beta1 = hp[1], beta2 = hp[2], eps = hp[3], wd = hp[4];
    const float m_scale = hp[5], v_scale = hp[6];
    const float g = grad[i];
    const float m = beta1 * grad_m[i] + (1.0 - beta1) * g;
    const float v = (g * g) * (1.0 - beta2) + beta2 * grad_v[i];
    grad_m[i] = m;
    grad_v[i] = v;
    const float mh = (m_scale * m) * alpha;
    const float vh = sqrt(v * v_scale) + eps;
    x[i] = (1.0 - alpha * wd) * x[i] - mh / vh;
}
