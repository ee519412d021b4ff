#version 450
// Prefill: each invocation walks the whole KV length for one (query row,
// head) pair of its workgroup with an online soft-max.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_control_flow_attributes : enable

layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;

layout(constant_id = 0) const uint WorkGroupSize = 256;
layout(constant_id = 1) const uint Wr = 64;
layout(constant_id = 2) const uint Bc = 64;
layout(constant_id = 3) const uint HSK = 64;
layout(constant_id = 4) const uint HSV = 64;
layout(constant_id = 5) const uint qk_ratio = 1;
layout(constant_id = 6) const uint step_p = 16;
layout(constant_id = 7) const uint TM = 16;
layout(constant_id = 8) const uint TN = 16;
layout(constant_id = 9) const uint q_reg = 64;
layout(constant_id = 10) const uint shmem_size = 32768;
layout(constant_id = 11) const uint acc_count = 1;
layout(constant_id = 12) const uint Flags = 0;
layout(constant_id = 13) const uint SubGroupSize = 32;
layout(constant_id = 14) const uint gqa_fold = 1;

layout(binding = 0) readonly buffer Q { float data_q[]; };
layout(binding = 1) readonly buffer K { float16_t data_k[]; };
layout(binding = 2) readonly buffer V { float16_t data_v[]; };
layout(binding = 3) readonly buffer M { float16_t data_m[]; };
layout(binding = 4) readonly buffer S { float data_s[]; };
layout(binding = 5) writeonly buffer O { float data_o[]; };

#define XE_MASK
#define XE_SINKS
#include "xe_fa_common.glsl"

void main() {
    // Workgroups of gqa_fold heads by Wr / gqa_fold query rows.
    const uint rows = Wr / gqa_fold;
    const uint s = gl_WorkGroupID.z;
    const uint N = p.neq1, KV = p.nek1;
    const uint ik3 = s / (p.neq3 / p.nek3), iv3 = s / (p.neq3 / p.nev3);
    for (uint item = gl_LocalInvocationID.x; item < Wr; item += WorkGroupSize) {
        const uint h = gl_WorkGroupID.x * gqa_fold + item % gqa_fold;
        const uint n = gl_WorkGroupID.y * rows + item / gqa_fold;
        if (n >= N || h >= p.neq2) continue;
        const uint kh = h / qk_ratio, vh = h / (p.neq2 / p.nev2);
        const uint qb = n * p.nbq1 + h * p.nbq2 + s * p.nbq3;
        float o[HSV];
        [[unroll]] for (uint d = 0; d < HSV; d++) o[d] = 0.0;
        float Mx = NEG_INF, L = 0.0;
        for (uint pos = 0; pos < KV; pos++) {
            const uint kb = pos * p.nbk1 + kh * p.nbk2 + ik3 * p.nbk3;
            float acc = 0.0;
            for (uint i = 0; i < HSK; i++) acc += data_q[qb + i] * float(data_k[kb + i]);
            const float sc = acc * p.scale + mask_value(n, h, s, pos);
            if (sc == NEG_INF) continue;
            const float nm = max(Mx, sc);
            const float a = Mx == NEG_INF ? 0.0 : exp(Mx - nm), e = exp(sc - nm);
            L = L * a + e;
            const uint vb = pos * p.nbv1 + vh * p.nbv2 + iv3 * p.nbv3;
            [[unroll]] for (uint d = 0; d < HSV; d++) o[d] = o[d] * a + e * float(data_v[vb + d]);
            Mx = nm;
        }
        [[unroll]] for (uint d = 0; d < HSV; d++) data_o[d + HSV * h + HSV * p.neq2 * n + p.nb3 * s] = finish(o[d], Mx, L, h);
    }
}
