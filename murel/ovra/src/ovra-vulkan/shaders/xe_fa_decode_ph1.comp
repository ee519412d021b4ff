#version 450
// Decode phase 1: the scores of a block of 32 KV positions for the query rows
// and grouped heads of one workgroup, stored as exp(s - block maximum) with
// that maximum beside them.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_control_flow_attributes : enable

layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;

layout(constant_id = 0) const uint WorkGroupSize = 64;
layout(constant_id = 1) const uint gqa_ratio = 1;
layout(constant_id = 2) const uint HSK = 64;
layout(constant_id = 3) const uint SubGroupSize = 32;
layout(constant_id = 4) const uint p_reduce = 32;
layout(constant_id = 5) const uint Br = 1;
layout(constant_id = 6) const uint pmat_count = 2;
layout(constant_id = 7) const uint TM = 16;
layout(constant_id = 8) const uint TN = 16;
layout(constant_id = 9) const uint shmem_size = 32768;

layout(binding = 0) readonly buffer Q { float16_t data_q[]; };
layout(binding = 1) readonly buffer KV4 { float16_t data_k[]; };
layout(binding = 2) readonly buffer M { float16_t data_m[]; };
layout(binding = 3) writeonly buffer P { float16_t data_p[]; };
layout(binding = 4) writeonly buffer MAX { float data_max[]; };

#define XE_MASK
#include "xe_fa_common.glsl"

void main() {
    const uint tile = gl_WorkGroupID.x / p.nek2, kh = gl_WorkGroupID.x % p.nek2;
    const uint blk = gl_WorkGroupID.y, s = gl_WorkGroupID.z;
    const uint N = p.neq1, KV = p.nek1, nblocks = (KV + 31) / 32;
    const uint ik3 = s / (p.neq3 / p.nek3);
    // One invocation a (query row, grouped head) pair.
    for (uint item = gl_LocalInvocationID.x; item < Br * gqa_ratio; item += WorkGroupSize) {
        const uint n = tile * Br + item / gqa_ratio, h = kh * gqa_ratio + item % gqa_ratio;
        if (n >= N) continue;
        const uint qb = n * p.nbq1 + h * p.nbq2 + s * p.nbq3;
        float sc[32];
        float mx = NEG_INF;
        [[unroll]] for (uint j = 0; j < 32; j++) {
            const uint pos = blk * 32 + j;
            float v = NEG_INF;
            if (pos < KV) {
                const uint kb = pos * p.nbk1 + kh * p.nbk2 + ik3 * p.nbk3;
                float acc = 0.0;
                for (uint i = 0; i < HSK; i++) acc += float(data_q[qb + i]) * float(data_k[kb + i]);
                v = acc * p.scale + mask_value(n, h, s, pos);
            }
            sc[j] = v;
            mx = max(mx, v);
        }
        const uint row = n + N * (h + p.neq2 * s);
        [[unroll]] for (uint j = 0; j < 32; j++) {
            data_p[row * nblocks * 32 + blk * 32 + j] = float16_t(mx == NEG_INF ? 0.0 : exp(sc[j] - mx));
        }
        data_max[row * nblocks + blk] = mx;
    }
}
