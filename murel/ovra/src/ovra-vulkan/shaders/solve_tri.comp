#version 450
// Batched forward substitution A X = B with A lower triangular (N x N) and
// B, X of K columns; one workgroup a batch matrix (y, z the batch indices),
// invocations over the columns. Only A's lower triangle is read.
layout(constant_id = 1) const uint N = 64;
layout(constant_id = 2) const uint K = 32;
layout(constant_id = 3) const uint BATCH_N = 32;
layout(constant_id = 4) const uint WG = 1;
layout(local_size_x_id = 4, local_size_y = 1, local_size_z = 1) in;

// Strides in elements.
layout(push_constant) uniform parameter {
    uint ne;
    uint ne00, ne01, ne02, ne03, nb00, nb01, nb02, nb03;
    uint ne10, ne11, ne12, ne13, nb10, nb11, nb12, nb13;
    uint ne20, ne21, ne22, ne23, nb20, nb21, nb22, nb23;
    uint misalign_offsets;
    float param1, param2;
    int param3;
} p;

layout(binding = 0) readonly buffer A { float data_a[]; };
layout(binding = 1) readonly buffer B { float data_b[]; };
layout(binding = 2) buffer D { float data_d[]; };

void main() {
    const uint i2 = gl_WorkGroupID.x, i3 = gl_WorkGroupID.y;
    const uint a0 = i2 * p.nb02 + i3 * p.nb03;
    const uint b0 = i2 * p.nb12 + i3 * p.nb13;
    const uint d0 = i2 * p.nb22 + i3 * p.nb23;
    for (uint c = gl_LocalInvocationID.x; c < K; c += WG) {
        for (uint i = 0; i < N; i++) {
            float sum = 0.0;
            for (uint t = 0; t < i; t++) {
                sum += data_a[a0 + i * p.nb01 + t * p.nb00] * data_d[d0 + t * p.nb21 + c * p.nb20];
            }
            data_d[d0 + i * p.nb21 + c * p.nb20] =
                (data_b[b0 + i * p.nb11 + c * p.nb10] - sum) / data_a[a0 + i * p.nb01 + i * p.nb00];
        }
    }
}
