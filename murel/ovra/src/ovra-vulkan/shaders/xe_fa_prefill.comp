#version 450
// Prefill: Wr query rows of gqa_fold heads (sharing one K and V head) per
// workgroup, step_p KV positions per step. Each step stages the positions' K
// rows, multiplies Q and K as matrix tiles into the f32 scores (one subgroup a
// row tile; subgroups beyond the row tiles share one and split its score
// columns), runs the online soft-max per row while V's rows replace K, and
// adds the probabilities times V to output accumulators that stay in the
// subgroups: each owns pairs of a row tile and a group of output columns
// [Bc * group, Bc * group + Bc). The first q_reg columns of Q stay in
// registers as matrix tiles, the rest in shared memory. Rescaling an
// accumulator by its rows' soft-max factors goes through a per-subgroup
// scratch tile, as the tiles' element order is the device's.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_control_flow_attributes : enable
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_shuffle : require
#extension GL_KHR_memory_scope_semantics : require
#extension GL_KHR_cooperative_matrix : require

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
layout(constant_id = 12) const uint Flags = 0;
layout(constant_id = 13) const uint SubGroupSize = 32;
layout(constant_id = 14) const uint gqa_fold = 1;

// Constants 10 and 11 (the device's shared-memory size, the accumulator count)
// are the host's; the tiles here do not depend on them.
// The inner side of every matrix tile is 16, as the host's tuning record says
// (a test build for a device that lists only 8-deep tiles sets XE_TK).
#ifndef XE_TK
#define XE_TK 16
#endif
const uint TK = XE_TK;
const uint NSG = WorkGroupSize / SubGroupSize;
const uint RT = Wr / TM;                       // row tiles
const uint CG = (HSV + Bc - 1) / Bc;           // output column groups
const uint ITEMS = RT * CG;                    // (row tile, column group) pairs
const uint IPS = (ITEMS + NSG - 1) / NSG;      // pairs per subgroup
const uint SRT = (RT + NSG - 1) / NSG;         // score row tiles per subgroup
// With fewer row tiles than subgroups, the subgroups sharing a row tile split
// its score column tiles, so that none stands idle.
const uint DUP = NSG > RT ? NSG / RT : 1;
const uint OT = (Bc + TN - 1) / TN;            // accumulator tiles per pair
const uint QT = q_reg / TK;                    // Q tiles in registers per row tile
const uint QS = HSK - q_reg;                   // Q columns in shared memory
const uint VS = (HSV + TN - 1) / TN * TN;      // staged V row stride
const uint KVS = HSK > VS ? HSK : VS;
const uint SS0 = Wr * step_p, SSX = NSG * TM * TN;
const uint PS0 = Wr * step_p, PSX = NSG * TM * TK;
// Lanes of one subgroup that share a row's soft-max (powers of two all).
const uint LPR0 = WorkGroupSize > Wr ? WorkGroupSize / Wr : 1;
const uint LPR1 = LPR0 < SubGroupSize ? LPR0 : SubGroupSize;
const uint LPR = LPR1 < step_p ? LPR1 : step_p;
// KV length not a multiple of 32: the last step is partial.
const bool BOUNDS = (Flags & 1u) != 0u;

layout(binding = 0) readonly buffer Q { float data_q[]; };
layout(binding = 1) readonly buffer K { float16_t data_k[]; };
layout(binding = 2) readonly buffer V { float16_t data_v[]; };
layout(binding = 3) readonly buffer M { float16_t data_m[]; };
layout(binding = 4) readonly buffer S { float data_s[]; };
layout(binding = 5) writeonly buffer O { float data_o[]; };

#define XE_MASK
#define XE_SINKS
#include "xe_fa_common.glsl"

shared float16_t KVs[step_p * KVS];
// Scores (Wr x step_p); between soft-max and the next scores, the subgroups'
// scratch tiles.
shared float Ss[SS0 > SSX ? SS0 : SSX];
// Probabilities (Wr x step_p); before the first step, the Q conversion's tiles.
shared float16_t Ps[PS0 > PSX ? PS0 : PSX];
shared float row_m[Wr], row_l[Wr], row_a[Wr];
shared float16_t Qs[Wr * QS + 1];

void main() {
    const uint tid = gl_LocalInvocationID.x, sg = gl_SubgroupID, lane = gl_SubgroupInvocationID;
    const uint part = lane % LPR;
    const uint E = Wr / gqa_fold;
    const uint s = gl_WorkGroupID.z;
    const uint N = p.neq1, KV = p.nek1;
    const uint h0 = gl_WorkGroupID.x * gqa_fold, n0 = gl_WorkGroupID.y * E;
    const uint kh = h0 / qk_ratio, vh = h0 / (p.neq2 / p.nev2);
    const uint ik3 = s / (p.neq3 / p.nek3), iv3 = s / (p.neq3 / p.nev3);
    const uint kbase = kh * p.nbk2 + ik3 * p.nbk3, vbase = vh * p.nbv2 + iv3 * p.nbv3;

    // Row r of the workgroup: query n0 + r / gqa_fold of head h0 + r % gqa_fold.
    for (uint r = tid; r < Wr; r += WorkGroupSize) {
        row_m[r] = NEG_INF;
        row_l[r] = 0.0;
        row_a[r] = 1.0;
    }
    for (uint i = tid; i < Wr * QS; i += WorkGroupSize) {
        const uint r = i / QS, c = q_reg + i % QS;
        const uint n = n0 + r / gqa_fold, h = h0 + r % gqa_fold;
        Qs[i] = n < N && h < p.neq2 ? float16_t(data_q[n * p.nbq1 + h * p.nbq2 + s * p.nbq3 + c]) : float16_t(0.0);
    }

    // Q's first q_reg columns of this subgroup's score row tiles, through its scratch tile.
    coopmat<float16_t, gl_ScopeSubgroup, TM, TK, gl_MatrixUseA> qreg[SRT * QT];
    const uint qscratch = sg * TM * TK;
    for (uint i = 0; i < SRT; i++) {
        const uint rt = DUP > 1 ? sg % RT : sg + i * NSG;
        for (uint t = 0; t < QT; t++) {
            if (rt < RT) {
                for (uint e = lane; e < TM * TK; e += SubGroupSize) {
                    const uint r = rt * TM + e / TK, c = t * TK + e % TK;
                    const uint n = n0 + r / gqa_fold, h = h0 + r % gqa_fold;
                    Ps[qscratch + e] =
                        n < N && h < p.neq2 ? float16_t(data_q[n * p.nbq1 + h * p.nbq2 + s * p.nbq3 + c]) : float16_t(0.0);
                }
                subgroupMemoryBarrierShared();
                subgroupBarrier();
                coopMatLoad(qreg[i * QT + t], Ps, qscratch, TK, gl_CooperativeMatrixLayoutRowMajor);
                subgroupBarrier();
            }
        }
    }

    coopmat<float, gl_ScopeSubgroup, TM, TN, gl_MatrixUseAccumulator> oacc[IPS * OT];
    for (uint i = 0; i < IPS * OT; i++) oacc[i] = coopmat<float, gl_ScopeSubgroup, TM, TN, gl_MatrixUseAccumulator>(0.0);
    const uint oscratch = sg * TM * TN;

    for (uint b = 0; b < KV; b += step_p) {
        barrier();
        for (uint i = tid; i < step_p * HSK; i += WorkGroupSize) {
            const uint j = i / HSK, c = i % HSK;
            KVs[j * HSK + c] = !BOUNDS || b + j < KV ? data_k[kbase + (b + j) * p.nbk1 + c] : float16_t(0.0);
        }
        barrier();
        // Scores: S = Q K^T over this step's positions.
        for (uint i = 0; i < SRT; i++) {
            const uint rt = DUP > 1 ? sg % RT : sg + i * NSG;
            if (rt >= RT) continue;
            for (uint j = sg / RT % DUP; j < step_p / TN; j += DUP) {
                coopmat<float, gl_ScopeSubgroup, TM, TN, gl_MatrixUseAccumulator> acc =
                    coopmat<float, gl_ScopeSubgroup, TM, TN, gl_MatrixUseAccumulator>(0.0);
                for (uint k = 0; k < HSK; k += TK) {
                    coopmat<float16_t, gl_ScopeSubgroup, TK, TN, gl_MatrixUseB> kt;
                    coopMatLoad(kt, KVs, j * TN * HSK + k, HSK, gl_CooperativeMatrixLayoutColumnMajor);
                    if (k < q_reg) {
                        acc = coopMatMulAdd(qreg[i * QT + k / TK], kt, acc);
                    } else {
                        coopmat<float16_t, gl_ScopeSubgroup, TM, TK, gl_MatrixUseA> qa;
                        coopMatLoad(qa, Qs, rt * TM * QS + (k - q_reg), QS, gl_CooperativeMatrixLayoutRowMajor);
                        acc = coopMatMulAdd(qa, kt, acc);
                    }
                }
                coopMatStore(acc, Ss, rt * TM * step_p + j * TN, step_p, gl_CooperativeMatrixLayoutRowMajor);
            }
        }
        barrier();
        // Online soft-max per row, LPR lanes of one subgroup a row: each takes
        // every LPR-th column, and shuffles combine their maxima and sums. V's
        // rows replace K's meanwhile.
        for (uint r = (sg * SubGroupSize + lane) / LPR; r < Wr; r += WorkGroupSize / LPR) {
            const uint n = n0 + r / gqa_fold, h = h0 + r % gqa_fold;
            const bool valid = n < N && h < p.neq2;
            const float m_old = row_m[r], l_old = row_l[r];
            float mx = m_old;
            for (uint j = part; j < step_p; j += LPR) {
                float v = NEG_INF;
                if (valid && (!BOUNDS || b + j < KV)) v = Ss[r * step_p + j] * p.scale + mask_value(n, h, s, b + j);
                Ss[r * step_p + j] = v;
                mx = max(mx, v);
            }
            [[unroll]] for (uint o = LPR / 2; o > 0; o /= 2) mx = max(mx, subgroupShuffleXor(mx, o));
            if (mx == NEG_INF) {
                for (uint j = part; j < step_p; j += LPR) Ps[r * step_p + j] = float16_t(0.0);
                if (part == 0) row_a[r] = 1.0;
            } else {
                const float a = exp(m_old - mx);
                float sum = 0.0;
                for (uint j = part; j < step_p; j += LPR) {
                    const float16_t e = float16_t(exp(Ss[r * step_p + j] - mx));
                    Ps[r * step_p + j] = e;
                    sum += float(e);
                }
                [[unroll]] for (uint o = LPR / 2; o > 0; o /= 2) sum += subgroupShuffleXor(sum, o);
                if (part == 0) {
                    row_l[r] = l_old * a + sum;
                    row_m[r] = mx;
                    row_a[r] = a;
                }
            }
        }
        for (uint i = tid; i < step_p * VS; i += WorkGroupSize) {
            const uint j = i / VS, c = i % VS;
            KVs[i] = (!BOUNDS || b + j < KV) && c < HSV ? data_v[vbase + (b + j) * p.nbv1 + c] : float16_t(0.0);
        }
        barrier();
        // O = O * a + P V on this subgroup's pairs.
        for (uint it = 0; it < IPS; it++) {
            const uint item = sg + it * NSG;
            if (item >= ITEMS) continue;
            const uint rt = item / CG, cg = item % CG;
            for (uint ot = 0; ot < OT; ot++) {
                const uint c0 = cg * Bc + ot * TN;
                if (c0 >= VS) continue;
                coopMatStore(oacc[it * OT + ot], Ss, oscratch, TN, gl_CooperativeMatrixLayoutRowMajor);
                subgroupMemoryBarrierShared();
                subgroupBarrier();
                for (uint e = lane; e < TM * TN; e += SubGroupSize) Ss[oscratch + e] *= row_a[rt * TM + e / TN];
                subgroupMemoryBarrierShared();
                subgroupBarrier();
                coopMatLoad(oacc[it * OT + ot], Ss, oscratch, TN, gl_CooperativeMatrixLayoutRowMajor);
                for (uint k = 0; k < step_p; k += TK) {
                    coopmat<float16_t, gl_ScopeSubgroup, TM, TK, gl_MatrixUseA> pa;
                    coopmat<float16_t, gl_ScopeSubgroup, TK, TN, gl_MatrixUseB> vb;
                    coopMatLoad(pa, Ps, rt * TM * step_p + k, step_p, gl_CooperativeMatrixLayoutRowMajor);
                    coopMatLoad(vb, KVs, k * VS + c0, VS, gl_CooperativeMatrixLayoutRowMajor);
                    oacc[it * OT + ot] = coopMatMulAdd(pa, vb, oacc[it * OT + ot]);
                }
                subgroupBarrier();
            }
        }
    }
    barrier();

    // Each pair writes the columns of its group through the scratch tile.
    for (uint it = 0; it < IPS; it++) {
        const uint item = sg + it * NSG;
        if (item >= ITEMS) continue;
        const uint rt = item / CG, cg = item % CG;
        for (uint ot = 0; ot < OT; ot++) {
            const uint c0 = cg * Bc + ot * TN;
            if (c0 >= VS) continue;
            coopMatStore(oacc[it * OT + ot], Ss, oscratch, TN, gl_CooperativeMatrixLayoutRowMajor);
            subgroupMemoryBarrierShared();
            subgroupBarrier();
            for (uint e = lane; e < TM * TN; e += SubGroupSize) {
                const uint r = rt * TM + e / TN, d = c0 + e % TN;
                const uint n = n0 + r / gqa_fold, h = h0 + r % gqa_fold;
                if (n >= N || h >= p.neq2 || d >= HSV || d >= cg * Bc + Bc) continue;
                data_o[d + HSV * h + HSV * p.neq2 * n + p.nb3 * s] = finish(Ss[oscratch + e], row_m[r], row_l[r], h);
            }
            subgroupBarrier();
        }
    }
}
