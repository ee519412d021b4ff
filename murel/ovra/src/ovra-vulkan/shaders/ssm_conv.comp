#version 450
// The short causal convolution of state-space layers: y[seq, token, channel]
// = sum over the kernel of sx[seq, channel, token + i] * c[channel, i], with
// an optional bias and SiLU. One invocation an output: x channels, y tokens,
// z sequences.
layout(constant_id = 0) const uint BLOCK_X = 32;
layout(constant_id = 1) const uint BLOCK_Y = 16;
layout(constant_id = 2) const bool APPLY_BIAS = false;
layout(constant_id = 3) const bool APPLY_SILU = false;
layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint nb01, nb02, nb11, dst_nb0, dst_nb1, dst_nb2;
    uint kernel_width, state_width, channels, tokens, sequences;
} p;

layout(binding = 0) readonly buffer X { float data_x[]; };
layout(binding = 1) readonly buffer C { float data_c[]; };
layout(binding = 2) readonly buffer B { float data_b[]; };
layout(binding = 3) writeonly buffer D { float data_d[]; };

void main() {
    const uint ch = gl_GlobalInvocationID.x, t = gl_GlobalInvocationID.y, s = gl_GlobalInvocationID.z;
    if (ch >= p.channels || t >= p.tokens || s >= p.sequences) return;
    const uint xb = ch * p.nb01 + s * p.nb02 + t, cb = ch * p.nb11;
    float sum = 0.0;
    for (uint i = 0; i < p.kernel_width; i++) sum += data_x[xb + i] * data_c[cb + i];
    if (APPLY_BIAS) sum += data_b[ch];
    if (APPLY_SILU) sum = sum / (1.0 + exp(-sum));
    data_d[ch * p.dst_nb0 + t * p.dst_nb1 + s * p.dst_nb2] = sum;
}
