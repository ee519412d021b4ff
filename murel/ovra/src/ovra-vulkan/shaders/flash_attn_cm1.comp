#version 450
// Flash attention on cooperative matrices: the workgroup's subgroups compute
// the scores of Br query rows against a block of Bc KV positions, and the
// block's contribution to the output, as products of matrix tiles; the online
// soft-max between the two runs per row. The output stays in the subgroups as
// accumulator tiles, each subgroup owning its own; a soft-max factor reaches
// a tile's rows as a matrix whose rows (or columns) repeat the factors, read
// with a stride of 0, and the finished tiles go out through shared memory.
//
// The plain form keeps Q, the staged K (then V) block, the scores and the
// probabilities in shared memory, padded with zeros to whole tiles, so no
// tile load reads past what was staged. K and V rows are staged KVCols
// columns at a time: whole rows where the device has the shared memory, else
// slices, at the price of staging K again for each round of score tiles.
//
// FLIP computes the transposed products (K Q^T and V^T P^T): the KV block is
// the tiles' row side, which suits many query rows against short blocks. Each
// subgroup owns columns of queries, whose Q tiles it keeps in registers; the
// scores and, in their place, the probabilities share one array (with f32
// sums, FA_ACC32, each row's probabilities packed two to a word over its
// first half), and K and V are staged whole, or read in place by the "direct"
// variant.
// The tile size (CmM x CmN x CmK) is one the device lists for the element and
// accumulator types.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_EXT_control_flow_attributes : enable
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_memory_scope_semantics : require
#extension GL_KHR_cooperative_matrix : require
#ifdef FA_BF16
#extension GL_EXT_bfloat16 : require
#define MAT_TYPE bfloat16_t
#else
#define MAT_TYPE float16_t
#endif

#ifndef ACC_TYPE
#define ACC_TYPE float
#endif

layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;

layout(constant_id = 0) const uint WorkGroupSize = 32;
layout(constant_id = 1) const uint Br = 16;
#ifdef FLIP
layout(constant_id = 2) const uint Bc = 32;
#else
layout(constant_id = 2) const uint v_rows = 64;
const uint Bc = v_rows;
#endif
layout(constant_id = 3) const uint HSK = 64;
layout(constant_id = 4) const uint HSV = 64;
layout(constant_id = 5) const uint Clamp = 1;
layout(constant_id = 6) const uint D_split = 8;
layout(constant_id = 7) const uint row_split = 4;
layout(constant_id = 8) const uint SubGroupSize = 8;
layout(constant_id = 9) const uint SHMEM_STAGING = 0;
layout(constant_id = 10) const uint Flags = 0;
layout(constant_id = 11) const uint LIMIT_OCCUPANCY_SHMEM = 0;
layout(constant_id = 12) const uint FaTypeK = 1;
layout(constant_id = 13) const uint FaTypeV = 1;
layout(constant_id = 14) const uint FaBlockBytesK = 2;
layout(constant_id = 15) const uint FaBlockBytesV = 2;
layout(constant_id = 16) const uint CmM = 16;
layout(constant_id = 17) const uint CmN = 16;
layout(constant_id = 18) const uint CmK = 16;
layout(constant_id = 19) const uint KVCols = 64;

const uint USE_MASK_OPT = 1, MASK_ENABLE = 2, LOGIT_SOFTCAP = 4, USE_SPARSE = 16;
const uint TYPE_F32 = 0, TYPE_F16 = 1, TYPE_BF16 = 30;
// Head sizes padded to whole tiles (16 covers every listed tile side up to 16).
const uint HSKp = (HSK + 15) / 16 * 16;
const uint HSVp = (HSV + 15) / 16 * 16;
const uint HSp = HSKp > HSVp ? HSKp : HSVp;

layout(push_constant) uniform parameter {
    uint N, KV, ne1, ne2, ne3, neq2, neq3, nek2, nek3, nev2, nev3, nem1, nem2, nem3;
    uint nb01, nb02, nb03, nb11, nb12, nb13, nb21, nb22, nb23;
    float scale, max_bias, logit_softcap;
    uint mask_n_head_log2;
    float m0, m1;
    uint gqa_ratio, split_kv, k_num;
} p;

layout(binding = 0) readonly buffer Q { float data_q[]; };
layout(binding = 1) readonly buffer K32 { float data_k32[]; };
layout(binding = 1) readonly buffer K16 { float16_t data_k16[]; };
layout(binding = 1) readonly buffer KU16 { uint16_t data_ku16[]; };
layout(binding = 2) readonly buffer V32 { float data_v32[]; };
layout(binding = 2) readonly buffer V16 { float16_t data_v16[]; };
layout(binding = 2) readonly buffer VU16 { uint16_t data_vu16[]; };
#ifdef FA_BF16
layout(binding = 1) readonly buffer KBF { bfloat16_t data_kbf[]; };
layout(binding = 2) readonly buffer VBF { bfloat16_t data_vbf[]; };
#define K_MAT data_kbf
#define V_MAT data_vbf
#else
#define K_MAT data_k16
#define V_MAT data_v16
#endif
layout(binding = 1) readonly buffer KW { uint data_kw[]; };
layout(binding = 2) readonly buffer VW { uint data_vw[]; };
layout(binding = 3) readonly buffer M { float16_t data_m[]; };
layout(binding = 4) readonly buffer S { float data_s[]; };
layout(binding = 5) writeonly buffer O { float data_o[]; };
layout(binding = 6) readonly buffer MO { uint data_mo[]; };
layout(binding = 7) readonly buffer SP { int data_sp[]; };

// The flipped "direct" variant reads aligned F16 (BF16) K and V tiles from
// their buffers in place of the staged copies; the host asks for it with
// KVCols 0 where the node allows it (16-byte aligned rows, whole blocks, head
// sizes that are multiples of 16).
#ifdef FLIP
const bool DIRECT = KVCols == 0;
#else
const bool DIRECT = false;
#endif

#ifndef FLIP
shared MAT_TYPE Qs[Br * HSKp];
// Scores in f32 whatever the accumulator, for the soft-max.
shared float Ss[Br * Bc];
shared MAT_TYPE Ps[Br * Bc];
#elif defined(FA_ACC32)
// Row r's scores at r * Bc, f32; then its probabilities, two to a word.
shared uint SPw[Br * Bc];
#else
shared float16_t SPh[Br * Bc];
#endif
// Columns [c0, c0 + KVCols) of the block's K rows, then of its V rows.
shared MAT_TYPE KVs[Bc * KVCols + 1];
shared int Pos[Bc];
shared float row_m[Br], row_l[Br], row_a[Br];
// Extra shared memory that limits how many workgroups share a compute unit.
shared float occupancy[LIMIT_OCCUPANCY_SHMEM + 1];

float bf16_to_f32(uint16_t x) { return uintBitsToFloat(uint(x) << 16); }

uint fa_src = 0;
#define BLOCK_WORD(i) (fa_src == 0u ? data_kw[i] : data_vw[i])
#include "block-formats.glsl"

const uint TYPE_Q4_0 = 2, TYPE_Q4_1 = 3, TYPE_Q5_0 = 6, TYPE_Q5_1 = 7, TYPE_Q8_0 = 8, TYPE_IQ4_NL = 20;

bool is_block_type(uint t) { return t != TYPE_F32 && t != TYPE_F16 && t != TYPE_BF16; }

// Value j (0..31) of the block at byte offset b.
float block_value(uint t, uint b, uint j) {
    const uint nib = (blk_u8(b + (t == TYPE_Q4_1 ? 4u : t == TYPE_Q5_0 ? 6u : t == TYPE_Q5_1 ? 8u : 2u) + (j & 15u)) >>
                      (j < 16u ? 0u : 4u)) & 0xFu;
    if (t == TYPE_Q4_0) return float(int(nib) - 8) * blk_f16(b);
    if (t == TYPE_Q4_1) return float(nib) * blk_f16(b) + blk_f16(b + 2u);
    if (t == TYPE_Q5_0) return float(int(nib | (((blk_u32(b + 2u) >> j) & 1u) << 4)) - 16) * blk_f16(b);
    if (t == TYPE_Q5_1) return float(nib | (((blk_u32(b + 4u) >> j) & 1u) << 4)) * blk_f16(b) + blk_f16(b + 2u);
    if (t == TYPE_Q8_0) return float(blk_i8(b + 2u + j)) * blk_f16(b);
    return float(kvalues_iq4nl[nib]) * blk_f16(b);  // IQ4_NL
}

float k_elem(uint base, uint i) {
    if (FaTypeK == TYPE_F32) return data_k32[base + i];
    if (FaTypeK == TYPE_F16) return float(data_k16[base + i]);
    if (FaTypeK == TYPE_BF16) return bf16_to_f32(data_ku16[base + i]);
    fa_src = 0;
    return block_value(FaTypeK, base + (i / 32) * FaBlockBytesK, i % 32);
}

float v_elem(uint base, uint i) {
    if (FaTypeV == TYPE_F32) return data_v32[base + i];
    if (FaTypeV == TYPE_F16) return float(data_v16[base + i]);
    if (FaTypeV == TYPE_BF16) return bf16_to_f32(data_vu16[base + i]);
    fa_src = 1;
    return block_value(FaTypeV, base + (i / 32) * FaBlockBytesV, i % 32);
}

// Element offset (byte offset for block types) of KV row `pos` of the workgroup's K (V) head.
uint k_row(uint pos, uint ik2, uint ik3) {
    if (FaTypeK == TYPE_F32) return pos * p.nb11 * 4 + ik2 * (p.nb12 / 4) + ik3 * (p.nb13 / 4);
    if (is_block_type(FaTypeK)) return pos * p.nb11 * FaBlockBytesK + ik2 * p.nb12 + ik3 * p.nb13;
    return pos * p.nb11 + ik2 * (p.nb12 / 2) + ik3 * (p.nb13 / 2);
}
uint v_row(uint pos, uint iv2, uint iv3) {
    if (FaTypeV == TYPE_F32) return pos * p.nb21 * 4 + iv2 * (p.nb22 / 4) + iv3 * (p.nb23 / 4);
    if (is_block_type(FaTypeV)) return pos * p.nb21 * FaBlockBytesV + iv2 * p.nb22 + iv3 * p.nb23;
    return pos * p.nb21 + iv2 * (p.nb22 / 2) + iv3 * (p.nb23 / 2);
}

float alibi_slope(uint head) {
    if (p.max_bias <= 0.0) return 1.0;
    const uint n_head_log2 = p.mask_n_head_log2 & 0xFFFFu;
    return head < n_head_log2 ? pow(p.m0, float(head + 1)) : pow(p.m1, float(2 * (head - n_head_log2) + 1));
}


// The workgroup's K and V heads, for the staging.
uint st_k2, st_k3, st_v2, st_v3;

// Columns [c0, c0 + KVCols) of the block's K (V) rows into KVs, zero past the head.
void stage_k(uint c0) {
    for (uint idx = gl_LocalInvocationID.x; idx < Bc * KVCols; idx += WorkGroupSize) {
        const uint c = idx / KVCols, i = c0 + idx % KVCols;
        const int pos = Pos[c];
        KVs[idx] = pos >= 0 && i < HSK ? MAT_TYPE(k_elem(k_row(uint(pos), st_k2, st_k3), i)) : MAT_TYPE(0.0);
    }
}
void stage_v(uint c0) {
    for (uint idx = gl_LocalInvocationID.x; idx < Bc * KVCols; idx += WorkGroupSize) {
        const uint c = idx / KVCols, i = c0 + idx % KVCols;
        const int pos = Pos[c];
        KVs[idx] = pos >= 0 && i < HSV ? MAT_TYPE(v_elem(v_row(uint(pos), st_v2, st_v3), i)) : MAT_TYPE(0.0);
    }
}

const uint NSG = WorkGroupSize / SubGroupSize;
#define ACC_MAT coopmat<ACC_TYPE, gl_ScopeSubgroup, CmM, CmN, gl_MatrixUseAccumulator>
#define F32_MAT coopmat<float, gl_ScopeSubgroup, CmM, CmN, gl_MatrixUseAccumulator>

#ifdef FLIP
// Query tile columns, those subgroup sg owns (sg, sg + NSG, ...), tiles down
// the K head, output tile rows down the V head, score tile rows down the block.
const uint QTN = Br / CmN, QT_SG = (QTN + NSG - 1) / NSG;
const uint KT = HSKp / CmK, VT = HSVp / CmM, ST = Bc / CmM;
// A subgroup's scratch tile in the score array, in its elements.
const uint SLOT = Br * Bc / NSG;

// Column j of the factor matrix repeats row_a[c0 + j] down its rows.
ACC_MAT col_factors(uint c0) {
    F32_MAT f;
    coopMatLoad(f, row_a, c0, 0, gl_CooperativeMatrixLayoutRowMajor);
    return ACC_MAT(f);
}

#ifdef FA_ACC32
uint mat_bits(float x) {
#ifdef FA_BF16
    return uint(bfloat16BitsToUintEXT(bfloat16_t(x)));
#else
    return uint(float16BitsToUint16(float16_t(x)));
#endif
}
float score_at(uint i) { return uintBitsToFloat(SPw[i]); }
// Probabilities i and i + 1 (i even) of a row starting at `row`.
void put_pair(uint row, uint i, float a, float b) { SPw[row + i / 2] = mat_bits(a) | (mat_bits(b) << 16); }
#else
float score_at(uint i) { return float(SPh[i]); }
void put_pair(uint row, uint i, float a, float b) {
    SPh[row + i] = float16_t(a);
    SPh[row + i + 1] = float16_t(b);
}
#endif
#else
// Output tiles: Br / CmM rows of queries by HSVp / CmN columns, tile t owned by subgroup t % NSG.
const uint OTN = HSVp / CmN, OT = (Br / CmM) * OTN, OT_SG = (OT + NSG - 1) / NSG;
const uint S_TILES_N = Bc / CmN, S_TILES = (Br / CmM) * S_TILES_N;

// Row i of the factor matrix repeats row_a[r0 + i] along its columns.
ACC_MAT row_factors(uint r0) {
    F32_MAT f;
    coopMatLoad(f, row_a, r0, 0, gl_CooperativeMatrixLayoutColumnMajor);
    return ACC_MAT(f);
}

// Adds columns [k0, k1) of the head to score tile t; K from KVs holding columns from c0.
void score_tile(inout ACC_MAT acc, uint t, uint k0, uint k1, uint c0) {
    const uint tm = t / S_TILES_N, tn = t % S_TILES_N;
    for (uint k = k0; k < k1; k += CmK) {
        coopmat<MAT_TYPE, gl_ScopeSubgroup, CmM, CmK, gl_MatrixUseA> a;
        coopmat<MAT_TYPE, gl_ScopeSubgroup, CmK, CmN, gl_MatrixUseB> b;
        coopMatLoad(a, Qs, tm * CmM * HSKp + k, HSKp, gl_CooperativeMatrixLayoutRowMajor);
        coopMatLoad(b, KVs, tn * CmN * KVCols + (k - c0), KVCols, gl_CooperativeMatrixLayoutColumnMajor);
        acc = coopMatMulAdd(a, b, acc);
    }
}

void store_score(ACC_MAT acc, uint t) {
    const uint tm = t / S_TILES_N, tn = t % S_TILES_N;
    coopMatStore(F32_MAT(acc), Ss, tm * CmM * Bc + tn * CmN, Bc, gl_CooperativeMatrixLayoutRowMajor);
}

// Ss = the block's raw scores Q K^T (Br x Bc), K staged here. Every invocation calls it.
void scores() {
    const uint sg = gl_SubgroupID;
    if (KVCols >= HSKp) {
        stage_k(0);
        barrier();
        for (uint t = sg; t < S_TILES; t += NSG) {
            ACC_MAT acc = ACC_MAT(0.0);
            score_tile(acc, t, 0, HSKp, 0);
            store_score(acc, t);
        }
        return;
    }
    // Slices: one tile per subgroup and round, over every slice of K.
    const uint rounds = (S_TILES + NSG - 1) / NSG;
    for (uint r = 0; r < rounds; r++) {
        const uint t = r * NSG + sg;
        ACC_MAT acc = ACC_MAT(0.0);
        for (uint c0 = 0; c0 < HSKp; c0 += KVCols) {
            barrier();
            stage_k(c0);
            barrier();
            if (t < S_TILES) score_tile(acc, t, c0, min(c0 + KVCols, HSKp), c0);
        }
        if (t < S_TILES) store_score(acc, t);
    }
}
#endif

void main() {
    const uint tid = gl_LocalInvocationID.x, sg = gl_SubgroupID, lane = gl_SubgroupInvocationID;
    const bool fold = p.gqa_ratio > 1;
    const uint split = gl_WorkGroupID.x % p.k_num;
    const uint tile = gl_WorkGroupID.x / p.k_num;
    const uint iq3 = gl_WorkGroupID.z;
    // Row r of the workgroup: query fold ? tile : tile * Br + r, head fold ? y * gqa + r : y.
    const uint head0 = fold ? gl_WorkGroupID.y * p.gqa_ratio : gl_WorkGroupID.y;
    const uint ik2 = head0 / (p.neq2 / p.nek2), ik3 = iq3 / (p.neq3 / p.nek3);
    const uint iv2 = head0 / (p.neq2 / p.nev2), iv3 = iq3 / (p.neq3 / p.nev3);
    st_k2 = ik2, st_k3 = ik3, st_v2 = iv2, st_v3 = iv3;
    const bool has_mask = (Flags & MASK_ENABLE) != 0;
    const uint nem0 = has_mask ? uint(data_m.length()) / (p.nem1 * p.nem2 * p.nem3) : 0;
    const uint rows = fold ? min(p.gqa_ratio, Br) : Br;

    if (LIMIT_OCCUPANCY_SHMEM > 0 && tid == 0) occupancy[0] = 0.0;

#ifdef FLIP
    // This subgroup's columns of Q^T (head x query), through its scratch tile.
    coopmat<MAT_TYPE, gl_ScopeSubgroup, CmK, CmN, gl_MatrixUseB> qreg[QT_SG * KT];
    ACC_MAT oacc[QT_SG * VT];
    const uint slot = sg * SLOT;
    for (uint i = 0; i < QT_SG; i++) {
        const uint tn = sg + i * NSG;
        for (uint kt = 0; kt < KT; kt++) {
            if (tn >= QTN) continue;
            // Column j of the tile: query row tn * CmN + j, head columns kt * CmK ...
            for (uint e = 2 * lane; e < CmK * CmN; e += 2 * SubGroupSize) {
                const uint r = tn * CmN + e / CmK, c = kt * CmK + e % CmK;
                const uint query = fold ? tile : tile * Br + r;
                const uint head = fold ? head0 + r : head0;
                const bool valid = fold ? r < p.gqa_ratio : tile * Br + r < p.N;
                const uint qb = query * p.nb01 + head * (p.nb02 / 4) + iq3 * (p.nb03 / 4);
                put_pair(slot, e, valid && c < HSK ? data_q[qb + c] : 0.0, valid && c + 1 < HSK ? data_q[qb + c + 1] : 0.0);
            }
            subgroupMemoryBarrierShared();
            subgroupBarrier();
#ifdef FA_ACC32
            coopMatLoad(qreg[i * KT + kt], SPw, slot, CmK / 2, gl_CooperativeMatrixLayoutColumnMajor);
#else
            coopMatLoad(qreg[i * KT + kt], SPh, slot, CmK, gl_CooperativeMatrixLayoutColumnMajor);
#endif
            subgroupBarrier();
        }
        for (uint vt = 0; vt < VT; vt++) oacc[i * VT + vt] = ACC_MAT(0.0);
    }
#else
    ACC_MAT oacc[OT_SG];
    for (uint i = 0; i < OT_SG; i++) oacc[i] = ACC_MAT(0.0);
    for (uint idx = tid; idx < Br * HSKp; idx += WorkGroupSize) {
        const uint r = idx / HSKp, i = idx % HSKp;
        const uint query = fold ? tile : tile * Br + r;
        const uint head = fold ? head0 + r : head0;
        const bool valid = (fold ? r < p.gqa_ratio : tile * Br + r < p.N) && i < HSK;
        Qs[idx] = valid ? MAT_TYPE(data_q[query * p.nb01 + head * (p.nb02 / 4) + iq3 * (p.nb03 / 4) + i])
                        : MAT_TYPE(0.0);
    }
#endif
    for (uint r = tid; r < Br; r += WorkGroupSize) {
        row_m[r] = uintBitsToFloat(0xFF800000u);
        row_l[r] = 0.0;
        row_a[r] = 1.0;
    }
    barrier();

    const uint mq = fold ? tile : tile * Br;
    const uint mplane = has_mask ? (head0 % p.nem2) + p.nem2 * (iq3 % p.nem3) : 0;

    bool sparse = (Flags & USE_SPARSE) != 0;
    uint list_base = 0;
    uint start, end;
    if (sparse) {
        list_base = (mplane * p.nem1 + mq) * p.split_kv;
        if (data_sp[list_base] == -2) sparse = false;  // overflowing row: the whole row with the mask
    }
    if (sparse) {
        const uint blocks = (p.split_kv + Bc - 1) / Bc;
        const uint per = ((blocks + p.k_num - 1) / p.k_num) * Bc;
        start = split * per;
        end = min(p.split_kv, start + per);
    } else if ((Flags & USE_SPARSE) != 0) {
        const uint per = (((p.KV + p.k_num - 1) / p.k_num + Bc - 1) / Bc) * Bc;
        start = split * per;
        end = min(p.KV, start + per);
    } else {
        start = split * p.split_kv;
        end = min(p.KV, start + p.split_kv);
    }

    const float neg_inf = uintBitsToFloat(0xFF800000u);
    for (uint b = start; b < end; b += Bc) {
        uint code = 0;
        if ((Flags & USE_MASK_OPT) != 0) {
            const uint words_per_row = (nem0 + 16 * Bc - 1) / (16 * Bc);
            const uint words_per_plane = words_per_row * ((p.nem1 + Br - 1) / Br);
            const uint jb = b / Bc;
            const uint w = data_mo[jb / 16 + (mq / Br) * words_per_row + mplane * words_per_plane];
            code = (w >> (2 * (jb % 16))) & 3u;
            if (code == 1) continue;
        }
        for (uint c = tid; c < Bc; c += WorkGroupSize) {
            int pos = -1;
            if (b + c < end) pos = sparse ? data_sp[list_base + b + c] : int(b + c);
            Pos[c] = pos;
        }
        barrier();
#ifdef FLIP
        // S^T = K Q^T, stored so that each query's scores are one row of the array.
        if (!DIRECT) {
            stage_k(0);
            barrier();
        }
        const uint kbase = DIRECT ? k_row(b, ik2, ik3) : 0;
        for (uint i = 0; i < QT_SG; i++) {
            const uint tn = sg + i * NSG;
            if (tn >= QTN) continue;
            for (uint tm = 0; tm < ST; tm++) {
                ACC_MAT acc = ACC_MAT(0.0);
                for (uint kt = 0; kt < KT; kt++) {
                    coopmat<MAT_TYPE, gl_ScopeSubgroup, CmM, CmK, gl_MatrixUseA> a;
                    if (DIRECT) {
                        coopMatLoad(a, K_MAT, kbase + tm * CmM * p.nb11 + kt * CmK, p.nb11, gl_CooperativeMatrixLayoutRowMajor);
                    } else {
                        coopMatLoad(a, KVs, tm * CmM * KVCols + kt * CmK, KVCols, gl_CooperativeMatrixLayoutRowMajor);
                    }
                    acc = coopMatMulAdd(a, qreg[i * KT + kt], acc);
                }
#ifdef FA_ACC32
                coopMatStore(acc, SPw, tn * CmN * Bc + tm * CmM, Bc, gl_CooperativeMatrixLayoutColumnMajor);
#else
                coopMatStore(acc, SPh, tn * CmN * Bc + tm * CmM, Bc, gl_CooperativeMatrixLayoutColumnMajor);
#endif
            }
        }
        barrier();
#else
        scores();
        barrier();
#endif
        // Soft-max per row: the maximum over the block, then the probabilities
        // (each score computed again from the raw one, which the flipped form
        // overwrites with them).
        for (uint r = tid; r < Br; r += WorkGroupSize) {
            const bool valid = r < rows && (fold || tile * Br + r < p.N);
            const uint query = fold ? tile : tile * Br + r;
            const uint head = fold ? head0 + r : head0;
            const float slope = alibi_slope(head);
            const uint mrow = (mplane * p.nem1 + query) * nem0;
#ifdef FLIP
#define RAW_SCORE(c) score_at(r * Bc + (c))
#else
#define RAW_SCORE(c) Ss[r * Bc + (c)]
#endif
#define SCORE(c, out) {                                                                                  \
                const int pos_ = Pos[c];                                                             \
                out = neg_inf;                                                                       \
                if (valid && pos_ >= 0) {                                                            \
                    out = RAW_SCORE(c) * p.scale;                                                    \
                    if ((Flags & LOGIT_SOFTCAP) != 0) out = p.logit_softcap * tanh(out);             \
                    if (has_mask && code != 2) out += float(data_m[mrow + uint(pos_)]) * slope;      \
                }                                                                                    \
            }
            float mx = row_m[r];
            for (uint c = 0; c < Bc; c++) {
                float sc;
                SCORE(c, sc)
                mx = max(mx, sc);
            }
            if (mx == neg_inf) {
                row_a[r] = 1.0;
#ifdef FLIP
                for (uint c = 0; c < Bc; c += 2) put_pair(r * Bc, c, 0.0, 0.0);
#else
                for (uint c = 0; c < Bc; c++) Ps[r * Bc + c] = MAT_TYPE(0.0);
#endif
            } else {
                const float a = exp(row_m[r] - mx);
                float sum = 0.0;
                for (uint c = 0; c < Bc; c += 2) {
                    float s0, s1;
                    SCORE(c, s0)
                    SCORE(c + 1, s1)
                    // The row sum counts what the product will use.
                    const float e0 = float(MAT_TYPE(exp(s0 - mx))), e1 = float(MAT_TYPE(exp(s1 - mx)));
#ifdef FLIP
                    put_pair(r * Bc, c, e0, e1);
#else
                    Ps[r * Bc + c] = MAT_TYPE(e0);
                    Ps[r * Bc + c + 1] = MAT_TYPE(e1);
#endif
                    sum += e0 + e1;
                }
                row_l[r] = row_l[r] * a + sum;
                row_m[r] = mx;
                row_a[r] = a;
            }
#undef SCORE
#undef RAW_SCORE
        }
#ifdef FLIP
        if (!DIRECT) stage_v(0);
        barrier();
        // O^T = O^T * a + V^T P^T on this subgroup's query columns.
        const uint vbase = DIRECT ? v_row(b, iv2, iv3) : 0;
        for (uint i = 0; i < QT_SG; i++) {
            const uint tn = sg + i * NSG;
            if (tn >= QTN) continue;
            const ACC_MAT f = col_factors(tn * CmN);
            for (uint vt = 0; vt < VT; vt++) {
                ACC_MAT o = oacc[i * VT + vt] * f;
                for (uint k = 0; k < Bc; k += CmK) {
                    coopmat<MAT_TYPE, gl_ScopeSubgroup, CmM, CmK, gl_MatrixUseA> a;
                    coopmat<MAT_TYPE, gl_ScopeSubgroup, CmK, CmN, gl_MatrixUseB> pb;
                    if (DIRECT) {
                        coopMatLoad(a, V_MAT, vbase + k * p.nb21 + vt * CmM, p.nb21, gl_CooperativeMatrixLayoutColumnMajor);
                    } else {
                        coopMatLoad(a, KVs, k * KVCols + vt * CmM, KVCols, gl_CooperativeMatrixLayoutColumnMajor);
                    }
#ifdef FA_ACC32
                    coopMatLoad(pb, SPw, tn * CmN * Bc + k / 2, Bc, gl_CooperativeMatrixLayoutColumnMajor);
#else
                    coopMatLoad(pb, SPh, tn * CmN * Bc + k, Bc, gl_CooperativeMatrixLayoutColumnMajor);
#endif
                    o = coopMatMulAdd(a, pb, o);
                }
                oacc[i * VT + vt] = o;
            }
        }
        barrier();
#else
        barrier();
        // O = O * a + P V on this subgroup's tiles, V staged slice by slice.
        for (uint i = 0; i < OT_SG; i++) {
            const uint t = sg + i * NSG;
            if (t < OT) oacc[i] = oacc[i] * row_factors(t / OTN * CmM);
        }
        for (uint c0 = 0; c0 < HSVp; c0 += KVCols) {
            stage_v(c0);
            barrier();
            for (uint i = 0; i < OT_SG; i++) {
                const uint t = sg + i * NSG, tm = t / OTN, tn = t % OTN;
                if (t >= OT || tn * CmN < c0 || tn * CmN >= c0 + KVCols) continue;
                for (uint k = 0; k < Bc; k += CmK) {
                    coopmat<MAT_TYPE, gl_ScopeSubgroup, CmM, CmK, gl_MatrixUseA> a;
                    coopmat<MAT_TYPE, gl_ScopeSubgroup, CmK, CmN, gl_MatrixUseB> vb;
                    coopMatLoad(a, Ps, tm * CmM * Bc + k, Bc, gl_CooperativeMatrixLayoutRowMajor);
                    coopMatLoad(vb, KVs, k * KVCols + (tn * CmN - c0), KVCols, gl_CooperativeMatrixLayoutRowMajor);
                    oacc[i] = coopMatMulAdd(a, vb, oacc[i]);
                }
            }
            barrier();
        }
#endif
    }

    const bool has_sinks = (p.mask_n_head_log2 & (1u << 24)) != 0;
    // Per row: the output scale (or, split, the statistics of this split).
    for (uint r = tid; r < Br; r += WorkGroupSize) {
        const bool valid = r < rows && (fold || tile * Br + r < p.N);
        const uint query = fold ? tile : tile * Br + r;
        const uint head = fold ? head0 + r : head0;
        float M = row_m[r], L = row_l[r], o_scale = 1.0;
        if (valid && p.k_num == 1 && has_sinks) {
            const float s = data_s[head];
            if (s > M) {
                o_scale = exp(M - s);
                L = L * o_scale + 1.0;
            } else {
                L += exp(s - M);
            }
        }
        if (p.k_num == 1) {
            row_a[r] = L == 0.0 ? 0.0 : o_scale / L;
        } else if (valid) {
            const uint z = query + p.ne2 * iq3;
            const uint lbase = HSV * p.ne1 * p.ne2 * p.ne3 * p.k_num + (z * p.k_num + split) * 2 * p.ne1 + head;
            data_o[lbase] = L;
            data_o[lbase + p.ne1] = M;
        }
    }
    barrier();
    // Each subgroup writes its tiles through a scratch tile of its own.
#ifdef FLIP
    for (uint i = 0; i < QT_SG; i++) {
        const uint tn = sg + i * NSG;
        if (tn >= QTN) continue;
        for (uint vt = 0; vt < VT; vt++) {
#ifdef FA_ACC32
            coopMatStore(oacc[i * VT + vt], SPw, slot, CmN, gl_CooperativeMatrixLayoutRowMajor);
#else
            coopMatStore(oacc[i * VT + vt], SPh, slot, CmN, gl_CooperativeMatrixLayoutRowMajor);
#endif
            subgroupMemoryBarrierShared();
            subgroupBarrier();
            for (uint e = lane; e < CmM * CmN; e += SubGroupSize) {
                const uint r = tn * CmN + e % CmN, d = vt * CmM + e / CmN;
                const float o = score_at(slot + e);
#else
    const uint slot = sg * CmM * CmN;
    for (uint i = 0; i < OT_SG; i++) {
        const uint t = sg + i * NSG, tm = t / OTN, tn = t % OTN;
        if (t >= OT) continue;
        {
            coopMatStore(F32_MAT(oacc[i]), Ss, slot, CmN, gl_CooperativeMatrixLayoutRowMajor);
            subgroupMemoryBarrierShared();
            subgroupBarrier();
            for (uint e = lane; e < CmM * CmN; e += SubGroupSize) {
                const uint r = tm * CmM + e / CmN, d = tn * CmN + e % CmN;
                const float o = Ss[slot + e];
#endif
                const bool valid = r < rows && (fold || tile * Br + r < p.N) && d < HSV;
                if (!valid) continue;
                const uint query = fold ? tile : tile * Br + r;
                const uint head = fold ? head0 + r : head0;
                const uint z = query + p.ne2 * iq3;
                if (p.k_num == 1) {
                    data_o[HSV * (z * p.ne1 + head) + d] = clamp(o * row_a[r], -3.402823466e38, 3.402823466e38);
                } else {
                    data_o[((z * p.k_num + split) * p.ne1 + head) * HSV + d] = o;
                }
            }
            subgroupBarrier();
        }
    }
}
