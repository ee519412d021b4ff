#version 450
// Folds columns [K * OC, T_in] back into a signal [T_out, OC]: each output
// position sums the column entries that cover it, in increasing column order.
// x (and z past the x limit) walks positions, y channels. Values of one type
// in and out (bf16 as 16-bit words).
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_GOOGLE_include_directive : require
#include "bf16.glsl"

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter { uint T_out, OC, K_OC, T_in, K; int stride, p0; uint src_offset; } p;

layout(binding = 0) readonly buffer A { X_TYPE data_a[]; };
layout(binding = 1) writeonly buffer D { X_TYPE data_d[]; };

float load_col(uint i) {
#if defined(X_BF16)
    return bf16_to_fp32(uint(data_a[p.src_offset + i]));
#else
    return float(data_a[p.src_offset + i]);
#endif
}

void store_dst(uint i, float v) {
#if defined(X_BF16)
    data_d[i] = uint16_t(fp32_to_bf16(v));
#else
    data_d[i] = X_TYPE(v);
#endif
}

void main() {
    const uint t = (gl_WorkGroupID.z * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 256u + gl_LocalInvocationID.x;
    const uint n = gl_WorkGroupID.y;
    if (t >= p.T_out || n >= p.OC) return;
    const int i = int(t) + p.p0;
    const int K = int(p.K), s = p.stride;
    float sum = 0.0;
    if (i >= 0) {
        const int j0 = i + s > K ? (i + s - K) / s : 0;
        const int j1 = min(i / s, int(p.T_in) - 1);
        for (int j = j0; j <= j1; j++) {
            const int k = i - j * s;
            if (k >= 0 && k < K) sum += load_col(uint(j) * p.K_OC + n * p.K + uint(k));
        }
    }
    store_dst(n * p.T_out + t, sum);
}
