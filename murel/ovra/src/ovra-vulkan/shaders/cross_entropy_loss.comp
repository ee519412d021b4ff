#version 450
// Cross-entropy of soft-max rows against label rows, one workgroup a row
// (rows continuing in y and z). Forward: each row's share of the mean loss,
// -sum((x - max - log(sum(exp(x - max)))) * label) / rows, for a row sum
// pass. BACK: (softmax(x) - label) * grad / rows.
layout(constant_id = 0) const uint BLOCK_SIZE = 32;
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint ncols, nrows;
    float param1, param2, param3, param4;
} p;

#ifdef BACK
layout(binding = 0) readonly buffer G { float data_grad[]; };
layout(binding = 1) readonly buffer X { float data_x[]; };
layout(binding = 2) readonly buffer L { float data_l[]; };
layout(binding = 3) writeonly buffer D { float data_d[]; };
#else
layout(binding = 0) readonly buffer X { float data_x[]; };
layout(binding = 1) readonly buffer L { float data_l[]; };
layout(binding = 2) writeonly buffer D { float data_d[]; };
#endif

shared float red[BLOCK_SIZE];

float reduce(float v, bool take_max) {
    const uint tid = gl_LocalInvocationID.x;
    red[tid] = v;
    barrier();
    for (uint h = BLOCK_SIZE / 2; h > 0; h >>= 1) {
        if (tid < h) red[tid] = take_max ? max(red[tid], red[tid + h]) : red[tid] + red[tid + h];
        barrier();
    }
    const float r = red[0];
    barrier();
    return r;
}

void main() {
    const uint row = (gl_WorkGroupID.z * 512u + gl_WorkGroupID.y) * 512u + gl_WorkGroupID.x;
    if (row >= p.nrows) return;
    const uint tid = gl_LocalInvocationID.x, base = row * p.ncols;
    float m = -1.0 / 0.0;
    for (uint c = tid; c < p.ncols; c += BLOCK_SIZE) m = max(m, data_x[base + c]);
    m = reduce(m, true);
    float s = 0.0;
    for (uint c = tid; c < p.ncols; c += BLOCK_SIZE) s += exp(data_x[base + c] - m);
    s = reduce(s, false);
#ifdef BACK
    const float scale = data_grad[0] / float(p.nrows), inv = 1.0 / s;
    for (uint c = tid; c < p.ncols; c += BLOCK_SIZE) {
        data_d[base + c] = (exp(data_x[base + c] - m) * inv - data_l[base + c]) * scale;
    }
#else
    const float ls = log(s);
    float t = 0.0;
    for (uint c = tid; c < p.ncols; c += BLOCK_SIZE) t += (data_x[base + c] - m - ls) * data_l[base + c];
    t = reduce(t, false);
    if (tid == 0) data_d[row] = -t / float(p.nrows);
#endif
}
