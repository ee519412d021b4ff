#version 450
// Decode phase 2: combines the block results of phase 1 with V for Bc output
// columns of Wr query rows and the grouped heads of one V head.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_control_flow_attributes : enable

layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;

layout(constant_id = 0) const uint WorkGroupSize = 128;
layout(constant_id = 1) const uint gqa_ratio = 1;
layout(constant_id = 2) const uint HSV = 64;
layout(constant_id = 3) const uint Wr = 1;
layout(constant_id = 4) const uint SubGroupSize = 32;
layout(constant_id = 5) const uint p_per_loop = 256;
layout(constant_id = 6) const uint p_reduce = 32;
layout(constant_id = 7) const uint Bc = 16;
layout(constant_id = 8) const uint TM = 16;
layout(constant_id = 9) const uint TN = 16;
layout(constant_id = 10) const uint Flags = 0;

layout(binding = 0) readonly buffer PV4 { float16_t data_p[]; };
layout(binding = 1) readonly buffer V { float16_t data_v[]; };
layout(binding = 2) readonly buffer MAX { float data_max[]; };
layout(binding = 3) readonly buffer S { float data_s[]; };
layout(binding = 4) writeonly buffer OV4 { float data_o[]; };

#define XE_SINKS
#include "xe_fa_common.glsl"

void main() {
    const uint col_blocks = HSV / Bc;
    const uint tile = gl_WorkGroupID.x / col_blocks, cb = gl_WorkGroupID.x % col_blocks;
    const uint vh = gl_WorkGroupID.y, s = gl_WorkGroupID.z;
    const uint N = p.neq1, KV = p.nek1, nblocks = (KV + 31) / 32;
    const uint iv3 = s / (p.neq3 / p.nev3);
    // One invocation a (query row, grouped head, output column).
    for (uint item = gl_LocalInvocationID.x; item < Wr * gqa_ratio * Bc; item += WorkGroupSize) {
        const uint d = cb * Bc + item % Bc;
        const uint rh = item / Bc;
        const uint n = tile * Wr + rh / gqa_ratio, h = vh * gqa_ratio + rh % gqa_ratio;
        if (n >= N) continue;
        const uint row = n + N * (h + p.neq2 * s);
        float M = NEG_INF;
        for (uint b = 0; b < nblocks; b++) M = max(M, data_max[row * nblocks + b]);
        float L = 0.0, o = 0.0;
        if (M != NEG_INF) {
            for (uint b = 0; b < nblocks; b++) {
                const float bm = data_max[row * nblocks + b];
                if (bm == NEG_INF) continue;
                const float w = exp(bm - M);
                for (uint j = 0; j < 32; j++) {
                    const uint pos = b * 32 + j;
                    if (pos >= KV) break;
                    const float e = float(data_p[row * nblocks * 32 + pos]) * w;
                    L += e;
                    o += e * float(data_v[pos * p.nbv1 + vh * p.nbv2 + iv3 * p.nbv3 + d]);
                }
            }
        }
        data_o[d + HSV * h + HSV * p.neq2 * n + p.nb3 * s] = finish(o, M, L, h);
    }
}
