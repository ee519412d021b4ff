#version 450
// 1-D transposed convolution: out[c][i * s0 + k] += sum over input channels of
// in[ic][i] * kernel[ic][c][k]. One workgroup an output channel; its
// invocations step over the output positions, gathering the (i, k) pairs
// that land there.
layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint Cout, Cin, K, L, KL, nb01, nb02, nb11, nb1;
    int s0;
} p;

layout(binding = 0) readonly buffer A { float data_a[]; };
layout(binding = 1) readonly buffer B { float data_b[]; };
layout(binding = 2) writeonly buffer D { float data_d[]; };

void main() {
    const uint c = gl_WorkGroupID.x;
    if (c >= p.Cout) return;
    const uint s = uint(p.s0);
    for (uint j = gl_LocalInvocationID.x; j < p.KL; j += 128) {
        float v = 0.0;
        // k runs over the taps whose input position (j - k) / s is whole and inside the row.
        for (uint k = j % s; k < p.K && k <= j; k += s) {
            const uint i = (j - k) / s;
            if (i >= p.L) continue;
            for (uint ic = 0; ic < p.Cin; ic++) v += data_b[ic * p.nb11 + i] * data_a[ic * p.nb02 + c * p.nb01 + k];
        }
        data_d[c * p.nb1 + j] = v;
    }
}
