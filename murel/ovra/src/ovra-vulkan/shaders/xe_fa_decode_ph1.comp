#version 450
// Decode phase 1: the scores of one block of p_reduce KV positions against the
// query rows and grouped heads of one K head, as products of matrix tiles
// (the block's K rows times the columns of the contiguous f16 Q copy), then,
// one subgroup a column, the block maximum by subgroup arithmetic and
// exp(s - maximum) stored for phase 2 with the maximum beside them.
//
// Columns of the product: c = g * N + n for grouped head g and query n, which
// the Q copy holds HSK apart; it is padded by 16 rows per query, so the
// columns past the last one stay inside it. Tiles of K rows that run past
// the KV length are computed per element, so no load passes the K binding.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_control_flow_attributes : enable
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#extension GL_KHR_memory_scope_semantics : require
#extension GL_KHR_cooperative_matrix : require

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

// Constant 9, the device's shared-memory size, is the host's; the tiles here do not depend on it.
// The inner side of every matrix tile is 16, as the host's tuning record says
// (a test build for a device that lists only 8-deep tiles sets XE_TK).
#ifndef XE_TK
#define XE_TK 16
#endif
const uint TK = XE_TK;
// Score columns per pass: what 8 KiB of f32 scores hold, whole column tiles.
const uint CW0 = (8192 / (4 * p_reduce)) / TN * TN;
const uint CW = CW0 > TN ? CW0 : TN;

layout(binding = 0) readonly buffer Q { float16_t data_q[]; };
layout(binding = 1) readonly buffer KV4 { float16_t data_k[]; };
layout(binding = 2) readonly buffer M { float16_t data_m[]; };
layout(binding = 3) writeonly buffer P { float16_t data_p[]; };
layout(binding = 4) writeonly buffer MAX { float data_max[]; };

#define XE_MASK
#include "xe_fa_common.glsl"

// Raw scores of the block's p_reduce positions (rows) for CW columns.
shared float Ss[p_reduce * CW];

void main() {
    const uint tile = gl_WorkGroupID.x / p.nek2, kh = gl_WorkGroupID.x % p.nek2;
    const uint blk = gl_WorkGroupID.y, s = gl_WorkGroupID.z;
    const uint N = p.neq1, KV = p.nek1, nblocks = (KV + p_reduce - 1) / p_reduce;
    const uint ik3 = s / (p.neq3 / p.nek3);
    const uint n0 = tile * Br, rows_n = min(Br, N - n0);
    const uint R = rows_n * gqa_ratio;
    const uint pos0 = blk * p_reduce;
    const uint kbase = kh * p.nbk2 + ik3 * p.nbk3;
    // Column c of the product reads the Q copy from here, HSK apart.
    const uint qbase = (kh * gqa_ratio * N + n0) * HSK + s * p.nbq3;
    const uint sg = gl_SubgroupID, nsg = gl_NumSubgroups, lane = gl_SubgroupInvocationID;
    const uint tiles_n = CW / TN, tiles = pmat_count * tiles_n;

    for (uint c0 = 0; c0 < R; c0 += CW) {
        for (uint t = sg; t < tiles; t += nsg) {
            const uint tm = t / tiles_n, tn = t % tiles_n;
            const uint r0 = pos0 + tm * TM, col = c0 + tn * TN;
            if (col >= R || r0 >= KV) continue;
            if (r0 + TM <= KV) {
                coopmat<float, gl_ScopeSubgroup, TM, TN, gl_MatrixUseAccumulator> acc =
                    coopmat<float, gl_ScopeSubgroup, TM, TN, gl_MatrixUseAccumulator>(0.0);
                for (uint k = 0; k < HSK; k += TK) {
                    coopmat<float16_t, gl_ScopeSubgroup, TM, TK, gl_MatrixUseA> a;
                    coopmat<float16_t, gl_ScopeSubgroup, TK, TN, gl_MatrixUseB> b;
                    coopMatLoad(a, data_k, kbase + r0 * p.nbk1 + k, p.nbk1, gl_CooperativeMatrixLayoutRowMajor);
                    coopMatLoad(b, data_q, qbase + col * HSK + k, HSK, gl_CooperativeMatrixLayoutColumnMajor);
                    acc = coopMatMulAdd(a, b, acc);
                }
                coopMatStore(acc, Ss, tm * TM * CW + tn * TN, CW, gl_CooperativeMatrixLayoutRowMajor);
            } else {
                // The tile that runs past the KV length, element by element.
                for (uint e = lane; e < TM * TN; e += SubGroupSize) {
                    const uint r = e / TN, cc = e % TN;
                    if (r0 + r >= KV) continue;
                    const uint kb = kbase + (r0 + r) * p.nbk1, qb = qbase + (col + cc) * HSK;
                    float acc = 0.0;
                    for (uint i = 0; i < HSK; i++) acc += float(data_k[kb + i]) * float(data_q[qb + i]);
                    Ss[(tm * TM + r) * CW + tn * TN + cc] = acc;
                }
            }
        }
        barrier();
        // One subgroup a column: its lanes share the block's positions.
        for (uint cc = sg; cc < CW && c0 + cc < R; cc += nsg) {
            const uint c = c0 + cc, g = c / rows_n, n = n0 + c % rows_n, h = kh * gqa_ratio + g;
            float sc[(p_reduce + SubGroupSize - 1) / SubGroupSize];
            float mx = NEG_INF;
            [[unroll]] for (uint j = 0; j < sc.length(); j++) {
                const uint r = lane + j * SubGroupSize, pos = pos0 + r;
                float v = NEG_INF;
                if (r < p_reduce && pos < KV) v = Ss[r * CW + cc] * p.scale + mask_value(n, h, s, pos);
                sc[j] = v;
                mx = max(mx, v);
            }
            mx = subgroupMax(mx);
            const uint row = n + N * (h + p.neq2 * s);
            [[unroll]] for (uint j = 0; j < sc.length(); j++) {
                const uint r = lane + j * SubGroupSize;
                if (r < p_reduce) {
                    data_p[row * nblocks * p_reduce + pos0 + r] = float16_t(mx == NEG_INF ? 0.0 : exp(sc[j] - mx));
                }
            }
            if (lane == 0) data_max[row * nblocks + blk] = mx;
        }
        barrier();
    }
}
