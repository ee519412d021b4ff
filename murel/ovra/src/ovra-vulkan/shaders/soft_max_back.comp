#version 450
// Gradient of the soft-max: dx = scale * y * (dy - dot(y, dy)), one
// workgroup a row, rows continuing in y and z.
layout(constant_id = 0) const uint BLOCK_SIZE = 32;
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint KX, KY;
    float param1, param2, param3, param4;
} p;

layout(binding = 0) readonly buffer G { float data_g[]; };
layout(binding = 1) readonly buffer Y { float data_y[]; };
layout(binding = 2) writeonly buffer D { float data_d[]; };

shared float red[BLOCK_SIZE];

void main() {
    const uint row = (gl_WorkGroupID.z * 512u + gl_WorkGroupID.y) * 512u + gl_WorkGroupID.x;
    if (row >= p.KY) return;
    const uint tid = gl_LocalInvocationID.x;
    const uint base = row * p.KX;
    float dot = 0.0;
    for (uint c = tid; c < p.KX; c += BLOCK_SIZE) dot += data_y[base + c] * data_g[base + c];
    red[tid] = dot;
    barrier();
    for (uint s = BLOCK_SIZE / 2; s > 0; s >>= 1) {
        if (tid < s) red[tid] += red[tid + s];
        barrier();
    }
    dot = red[0];
    for (uint c = tid; c < p.KX; c += BLOCK_SIZE) {
        precise float a = data_g[base + c] - dot;
        precise float b = a * p.param1;
        data_d[base + c] = b * data_y[base + c];
    }
}
