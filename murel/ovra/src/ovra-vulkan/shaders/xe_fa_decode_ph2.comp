#version 450
// Decode phase 2: combines the block results of phase 1 with V for Bc output
// columns of Wr query rows and the grouped heads of one V head. Per row the
// overall maximum and the sum come by subgroup arithmetic; then, p_per_loop / 2
// positions at a time, the rescaled probabilities and V's rows are staged in
// shared memory (zeros past the KV length) and multiplied as matrix tiles
// into the output accumulators.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_control_flow_attributes : enable
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#extension GL_KHR_memory_scope_semantics : require
#extension GL_KHR_cooperative_matrix : require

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

// The inner side of every matrix tile is 16, as the host's tuning record says
// (a test build for a device that lists only 8-deep tiles sets XE_TK).
#ifndef XE_TK
#define XE_TK 16
#endif
const uint TK = XE_TK;
// Rows of the product (query rows times grouped heads), padded to whole tiles.
const uint ROWS = Wr * gqa_ratio;
const uint ROWS_P = (ROWS + TM - 1) / TM * TM;
const uint COLS_P = (Bc + TN - 1) / TN * TN;
const uint PC = p_per_loop / 2;
// Set when the KV length is not a multiple of 256: the last pass is partial.
const bool BOUNDS = (Flags & 1u) != 0u;

layout(binding = 0) readonly buffer PV4 { float16_t data_p[]; };
layout(binding = 1) readonly buffer V { float16_t data_v[]; };
layout(binding = 2) readonly buffer MAX { float data_max[]; };
layout(binding = 3) readonly buffer S { float data_s[]; };
layout(binding = 4) writeonly buffer OV4 { float data_o[]; };

#define XE_SINKS
#include "xe_fa_common.glsl"

shared float16_t Ps[ROWS_P * PC];
shared float16_t Vs[PC * COLS_P];
shared float Os[ROWS_P * COLS_P];
shared float row_M[ROWS_P], row_L[ROWS_P];

void main() {
    const uint col_blocks = HSV / Bc;
    const uint tile = gl_WorkGroupID.x / col_blocks, cb = gl_WorkGroupID.x % col_blocks;
    const uint vh = gl_WorkGroupID.y, s = gl_WorkGroupID.z;
    const uint N = p.neq1, KV = p.nek1, nblocks = (KV + p_reduce - 1) / p_reduce;
    const uint iv3 = s / (p.neq3 / p.nev3);
    const uint tid = gl_LocalInvocationID.x, sg = gl_SubgroupID, nsg = gl_NumSubgroups, lane = gl_SubgroupInvocationID;
    const uint vbase = vh * p.nbv2 + iv3 * p.nbv3 + cb * Bc;

    // Product row r: query tile * Wr + r / gqa_ratio, head vh * gqa_ratio + r % gqa_ratio.
    // One subgroup a row: the maximum over the blocks, then the rescaled sum.
    for (uint r = sg; r < ROWS_P; r += nsg) {
        const uint n = tile * Wr + r / gqa_ratio, h = vh * gqa_ratio + r % gqa_ratio;
        float M = NEG_INF, L = 0.0;
        if (r < ROWS && n < N) {
            const uint row = n + N * (h + p.neq2 * s);
            for (uint b = lane; b < nblocks; b += SubGroupSize) M = max(M, data_max[row * nblocks + b]);
            M = subgroupMax(M);
            if (M != NEG_INF) {
                for (uint pos = lane; pos < KV; pos += SubGroupSize) {
                    const float bm = data_max[row * nblocks + pos / p_reduce];
                    if (bm != NEG_INF) L += float(data_p[row * nblocks * p_reduce + pos]) * exp(bm - M);
                }
            }
            L = subgroupAdd(L);
        }
        if (lane == 0) {
            row_M[r] = M;
            row_L[r] = L;
        }
    }
    for (uint i = tid; i < ROWS_P * COLS_P; i += WorkGroupSize) Os[i] = 0.0;
    barrier();

    const uint tiles_n = COLS_P / TN, tiles = (ROWS_P / TM) * tiles_n;
    for (uint p0 = 0; p0 < KV; p0 += PC) {
        for (uint i = tid; i < ROWS_P * PC; i += WorkGroupSize) {
            const uint r = i / PC, pos = p0 + i % PC;
            const uint n = tile * Wr + r / gqa_ratio, h = vh * gqa_ratio + r % gqa_ratio;
            float e = 0.0;
            if (r < ROWS && n < N && (!BOUNDS || pos < KV) && row_M[r] != NEG_INF) {
                const uint row = n + N * (h + p.neq2 * s);
                const float bm = data_max[row * nblocks + pos / p_reduce];
                if (bm != NEG_INF) e = float(data_p[row * nblocks * p_reduce + pos]) * exp(bm - row_M[r]);
            }
            Ps[i] = float16_t(e);
        }
        for (uint i = tid; i < PC * COLS_P; i += WorkGroupSize) {
            const uint j = i / COLS_P, d = i % COLS_P, pos = p0 + j;
            Vs[i] = (!BOUNDS || pos < KV) && d < Bc ? data_v[vbase + pos * p.nbv1 + d] : float16_t(0.0);
        }
        barrier();
        for (uint t = sg; t < tiles; t += nsg) {
            const uint tm = t / tiles_n, tn = t % tiles_n;
            coopmat<float, gl_ScopeSubgroup, TM, TN, gl_MatrixUseAccumulator> acc;
            coopMatLoad(acc, Os, tm * TM * COLS_P + tn * TN, COLS_P, gl_CooperativeMatrixLayoutRowMajor);
            for (uint k = 0; k < PC; k += TK) {
                coopmat<float16_t, gl_ScopeSubgroup, TM, TK, gl_MatrixUseA> a;
                coopmat<float16_t, gl_ScopeSubgroup, TK, TN, gl_MatrixUseB> b;
                coopMatLoad(a, Ps, tm * TM * PC + k, PC, gl_CooperativeMatrixLayoutRowMajor);
                coopMatLoad(b, Vs, k * COLS_P + tn * TN, COLS_P, gl_CooperativeMatrixLayoutRowMajor);
                acc = coopMatMulAdd(a, b, acc);
            }
            coopMatStore(acc, Os, tm * TM * COLS_P + tn * TN, COLS_P, gl_CooperativeMatrixLayoutRowMajor);
        }
        barrier();
    }

    for (uint i = tid; i < ROWS * Bc; i += WorkGroupSize) {
        const uint r = i / Bc, dd = i % Bc;
        const uint n = tile * Wr + r / gqa_ratio, h = vh * gqa_ratio + r % gqa_ratio;
        if (n >= N) continue;
        const uint d = cb * Bc + dd;
        data_o[d + HSV * h + HSV * p.neq2 * n + p.nb3 * s] = finish(Os[r * COLS_P + dd], row_M[r], row_L[r], h);
    }
}
