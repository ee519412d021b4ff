#version 450
// Fast Walsh-Hadamard transform of rows of N elements scaled by `scale`, Y rows
// a workgroup of X x Y invocations, in shared memory; rows continue past the
// dispatched workgroups. Source f32 or f16, destination f32, both packed rows.
#extension GL_EXT_shader_16bit_storage : require

layout(constant_id = 0) const uint X = 32;
layout(constant_id = 1) const uint N = 128;
layout(constant_id = 2) const uint Y = 4;
layout(local_size_x_id = 0, local_size_y_id = 2, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint nrows, a_offset, d_offset;
    float scale;
} p;

layout(binding = 0) readonly buffer A { A_TYPE data_a[]; };
layout(binding = 1) writeonly buffer D { float data_d[]; };

shared float sh[Y * N];

void main() {
    const uint lx = gl_LocalInvocationID.x, ly = gl_LocalInvocationID.y;
    for (uint base = gl_WorkGroupID.x * Y; base < p.nrows; base += gl_NumWorkGroups.x * Y) {
        const uint row = base + ly;
        const bool live = row < p.nrows;
        if (live) {
            for (uint j = lx; j < N; j += X) sh[ly * N + j] = p.scale * float(data_a[p.a_offset + row * N + j]);
        }
        barrier();
        for (uint len = 1; len < N; len <<= 1) {
            if (live) {
                for (uint t = lx; t < N / 2; t += X) {
                    const uint i = ly * N + (t / len) * 2 * len + t % len;
                    const float a = sh[i], c = sh[i + len];
                    sh[i] = a + c;
                    sh[i + len] = a - c;
                }
            }
            barrier();
        }
        if (live) {
            for (uint j = lx; j < N; j += X) data_d[p.d_offset + row * N + j] = sh[ly * N + j];
        }
        barrier();
    }
}
