#version 450
// Index of each row's largest value, the last one among equal maxima; one
// workgroup a row, rows continuing in y and z.
layout(constant_id = 0) const uint BLOCK_SIZE = 32;
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint KX, KY;
    float param1, param2, param3, param4;
} p;

layout(binding = 0) readonly buffer A { float data_a[]; };
layout(binding = 1) writeonly buffer D { int data_d[]; };

shared float vmax[BLOCK_SIZE];
shared int imax[BLOCK_SIZE];

void main() {
    const uint row = (gl_WorkGroupID.z * 512u + gl_WorkGroupID.y) * 512u + gl_WorkGroupID.x;
    if (row >= p.KY) return;
    const uint tid = gl_LocalInvocationID.x;
    float m = -1.0 / 0.0;
    int r = -1;
    for (uint c = tid; c < p.KX; c += BLOCK_SIZE) {
        const float x = data_a[row * p.KX + c];
        if (x >= m) {
            m = x;
            r = int(c);
        }
    }
    vmax[tid] = m;
    imax[tid] = r;
    barrier();
    for (uint h = BLOCK_SIZE / 2; h > 0; h >>= 1) {
        if (tid < h) {
            const float o = vmax[tid + h];
            const int oi = imax[tid + h];
            if (o > vmax[tid] || (o == vmax[tid] && oi > imax[tid])) {
                vmax[tid] = o;
                imax[tid] = oi;
            }
        }
        barrier();
    }
    if (tid == 0) data_d[row] = max(imax[0], 0);
}
