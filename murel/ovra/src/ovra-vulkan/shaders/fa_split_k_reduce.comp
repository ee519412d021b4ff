#version 450
// Combines the split-KV partial results of flash attention: per output row
// the splits' maxima and sums rescaled to the common maximum, the sink, and
// the normalised output. A split that saw only masked positions (maximum
// minus infinity) has weight 0.
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;
layout(constant_id = 0) const uint BLOCK = 32;

layout(push_constant) uniform parameter {
    uint D, ne1, ne2, ne3, k_num, sinks;
} p;

layout(binding = 0) readonly buffer A { float data_a[]; };
layout(binding = 1) readonly buffer S { float data_s[]; };
layout(binding = 2) writeonly buffer O { float data_o[]; };

void main() {
    const uint n = gl_WorkGroupID.x;
    const uint d = gl_WorkGroupID.y * BLOCK + gl_LocalInvocationID.x;
    const uint z = gl_WorkGroupID.z;
    if (d >= p.D) return;
    const float neg_inf = uintBitsToFloat(0xFF800000u);
    const uint stats = p.D * p.ne1 * p.ne2 * p.ne3 * p.k_num;

    float M = neg_inf;
    for (uint k = 0; k < p.k_num; k++) {
        M = max(M, data_a[stats + (z * p.k_num + k) * 2 * p.ne1 + p.ne1 + n]);
    }
    float L = 0.0, o = 0.0;
    if (M != neg_inf) {
        for (uint k = 0; k < p.k_num; k++) {
            const uint sb = stats + (z * p.k_num + k) * 2 * p.ne1 + n;
            const float mk = data_a[sb + p.ne1];
            if (mk == neg_inf) continue;
            const float w = exp(mk - M);
            L += data_a[sb] * w;
            o += data_a[((z * p.k_num + k) * p.ne1 + n) * p.D + d] * w;
        }
    }
    if (p.sinks != 0) {
        const float s = data_s[n];
        if (s > M) {
            const float f = exp(M - s);
            L = L * f + 1.0;
            o *= f;
        } else {
            L += exp(s - M);
        }
    }
    const float inv = L == 0.0 ? 0.0 : 1.0 / L;
    data_o[p.D * (z * p.ne1 + n) + d] = clamp(o * inv, -3.402823466e38, 3.402823466e38);
}
