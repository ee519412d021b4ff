#version 450
// Sinusoidal embedding of timesteps: y[i][j] = cos(t_i * f_j), y[i][j + half]
// = sin(t_i * f_j) with f_j = exp(-log(max_period) * j / half), and a zero in
// the last column of an odd width. x columns, y timesteps.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter { uint nb1, dim, max_period; } p;

layout(binding = 0) readonly buffer X { float data_a[]; };
layout(binding = 1) writeonly buffer D { float data_d[]; };

void main() {
    const uint i = gl_WorkGroupID.y, j = gl_GlobalInvocationID.x;
    const uint half_dim = p.dim / 2;
    const uint row = i * p.nb1;
    if (j == half_dim && p.dim % 2 != 0) {
        data_d[row + 2 * half_dim] = 0.0;
        return;
    }
    if (j >= half_dim) return;
    const float c = -log(float(p.max_period));
    const float freq = exp((float(j) * c) / float(half_dim));
    const float arg = data_a[i] * freq;
    data_d[row + j] = cos(arg);
    data_d[row + j + half_dim] = sin(arg);
}
