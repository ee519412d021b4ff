#version 450
// Flash attention on cooperative matrices: the workgroup's subgroups compute
// the scores of Br query rows against a block of Bc KV positions, and the
// block's contribution to the output, as products of matrix tiles; the online
// soft-max between the two runs per row. Q, the staged K (then V) block, the
// probabilities and the running output live in shared memory, padded with
// zeros to whole tiles, so no tile load reads past what was staged. K and V
// rows are staged KVCols columns at a time: whole rows where the device has
// the shared memory, else slices, at the price of staging K again for each
// round of score tiles.
//
// FLIP computes the transposed products (K Q^T and V^T P^T): the KV block is
// the tiles' row side, which suits many query rows against short blocks.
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
layout(binding = 1) readonly buffer KW { uint data_kw[]; };
layout(binding = 2) readonly buffer VW { uint data_vw[]; };
layout(binding = 3) readonly buffer M { float16_t data_m[]; };
layout(binding = 4) readonly buffer S { float data_s[]; };
layout(binding = 5) writeonly buffer O { float data_o[]; };
layout(binding = 6) readonly buffer MO { uint data_mo[]; };
layout(binding = 7) readonly buffer SP { int data_sp[]; };

shared MAT_TYPE Qs[Br * HSKp];
// Columns [c0, c0 + KVCols) of the block's K rows, then of its V rows.
shared MAT_TYPE KVs[Bc * KVCols];
// Scores in f32 whatever the accumulator, for the soft-max.
shared float Ss[Br * Bc];
shared MAT_TYPE Ps[Br * Bc];
shared ACC_TYPE Os[Br * HSVp];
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

const uint FLIP_DIRECT = 128;
// The flipped "direct" variant reads aligned F16 K and V tiles from their buffers
// in place of the staged copies (the plan gives it 16-byte aligned rows, whole
// blocks and head sizes that are multiples of 16).
const bool DIRECT = (Flags & FLIP_DIRECT) != 0 && Clamp == 0 && FaTypeK == TYPE_F16 && FaTypeV == TYPE_F16 &&
                    HSK % 16 == 0 && HSV % 16 == 0;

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

#ifdef FLIP
const uint S_TILES_N = Br / CmN, S_TILES = (Bc / CmM) * S_TILES_N;
#else
const uint S_TILES_N = Bc / CmN, S_TILES = (Br / CmM) * S_TILES_N;
#endif

// Adds columns [k0, k1) of the head to score tile t. K comes from KVs holding
// columns from c0, or, direct, from the buffer at `kbase`.
void score_tile(inout coopmat<ACC_TYPE, gl_ScopeSubgroup, CmM, CmN, gl_MatrixUseAccumulator> acc, uint t, uint k0,
                uint k1, uint c0, bool direct, uint kbase) {
    const uint tm = t / S_TILES_N, tn = t % S_TILES_N;
    for (uint k = k0; k < k1; k += CmK) {
        coopmat<MAT_TYPE, gl_ScopeSubgroup, CmM, CmK, gl_MatrixUseA> a;
        coopmat<MAT_TYPE, gl_ScopeSubgroup, CmK, CmN, gl_MatrixUseB> b;
#ifdef FLIP
        if (direct) {
            coopMatLoad(a, data_k16, kbase + tm * CmM * p.nb11 + k, p.nb11, gl_CooperativeMatrixLayoutRowMajor);
        } else {
            coopMatLoad(a, KVs, tm * CmM * KVCols + (k - c0), KVCols, gl_CooperativeMatrixLayoutRowMajor);
        }
        coopMatLoad(b, Qs, tn * CmN * HSKp + k, HSKp, gl_CooperativeMatrixLayoutColumnMajor);
#else
        coopMatLoad(a, Qs, tm * CmM * HSKp + k, HSKp, gl_CooperativeMatrixLayoutRowMajor);
        coopMatLoad(b, KVs, tn * CmN * KVCols + (k - c0), KVCols, gl_CooperativeMatrixLayoutColumnMajor);
#endif
        acc = coopMatMulAdd(a, b, acc);
    }
}

void store_score(coopmat<ACC_TYPE, gl_ScopeSubgroup, CmM, CmN, gl_MatrixUseAccumulator> acc, uint t) {
    const uint tm = t / S_TILES_N, tn = t % S_TILES_N;
    const coopmat<float, gl_ScopeSubgroup, CmM, CmN, gl_MatrixUseAccumulator> sc =
        coopmat<float, gl_ScopeSubgroup, CmM, CmN, gl_MatrixUseAccumulator>(acc);
#ifdef FLIP
    coopMatStore(sc, Ss, tn * CmN * Bc + tm * CmM, Bc, gl_CooperativeMatrixLayoutColumnMajor);
#else
    coopMatStore(sc, Ss, tm * CmM * Bc + tn * CmN, Bc, gl_CooperativeMatrixLayoutRowMajor);
#endif
}

// Ss = the block's raw scores: Q K^T (Br x Bc), or its transpose computed as K Q^T.
// Stages K itself unless `direct`, where `kbase` is the element offset of the
// block's first K row in the buffer. Every invocation calls it.
void scores(bool direct, uint kbase) {
    const uint sg = gl_SubgroupID, nsg = gl_NumSubgroups;
    if (direct || KVCols >= HSKp) {
        if (!direct) {
            stage_k(0);
            barrier();
        }
        for (uint t = sg; t < S_TILES; t += nsg) {
            coopmat<ACC_TYPE, gl_ScopeSubgroup, CmM, CmN, gl_MatrixUseAccumulator> acc =
                coopmat<ACC_TYPE, gl_ScopeSubgroup, CmM, CmN, gl_MatrixUseAccumulator>(0.0);
            score_tile(acc, t, 0, HSKp, 0, direct, kbase);
            store_score(acc, t);
        }
        return;
    }
    // Slices: one tile per subgroup and round, over every slice of K.
    const uint rounds = (S_TILES + nsg - 1) / nsg;
    for (uint r = 0; r < rounds; r++) {
        const uint t = r * nsg + sg;
        coopmat<ACC_TYPE, gl_ScopeSubgroup, CmM, CmN, gl_MatrixUseAccumulator> acc =
            coopmat<ACC_TYPE, gl_ScopeSubgroup, CmM, CmN, gl_MatrixUseAccumulator>(0.0);
        for (uint c0 = 0; c0 < HSKp; c0 += KVCols) {
            barrier();
            stage_k(c0);
            barrier();
            if (t < S_TILES) score_tile(acc, t, c0, min(c0 + KVCols, HSKp), c0, false, 0);
        }
        if (t < S_TILES) store_score(acc, t);
    }
}

// Os += P V (Br x HSVp), or its transpose computed as V^T P^T. Stages V
// itself, slice by slice, unless `direct` (V read at `vbase`). Every
// invocation calls it.
void accumulate(bool direct, uint vbase) {
    const uint width = direct ? HSVp : KVCols;
    for (uint c0 = 0; c0 < HSVp; c0 += width) {
        if (!direct) {
            stage_v(c0);
            barrier();
        }
        const uint c1 = min(c0 + width, HSVp);
#ifdef FLIP
        const uint tiles_n = Br / CmN, tiles = ((c1 - c0) / CmM) * tiles_n;
#else
        const uint tiles_n = (c1 - c0) / CmN, tiles = (Br / CmM) * tiles_n;
#endif
        for (uint t = gl_SubgroupID; t < tiles; t += gl_NumSubgroups) {
#ifdef FLIP
            const uint tm = c0 / CmM + t / tiles_n, tn = t % tiles_n;
#else
            const uint tm = t / tiles_n, tn = c0 / CmN + t % tiles_n;
#endif
            coopmat<ACC_TYPE, gl_ScopeSubgroup, CmM, CmN, gl_MatrixUseAccumulator> acc;
#ifdef FLIP
            coopMatLoad(acc, Os, tn * CmN * HSVp + tm * CmM, HSVp, gl_CooperativeMatrixLayoutColumnMajor);
#else
            coopMatLoad(acc, Os, tm * CmM * HSVp + tn * CmN, HSVp, gl_CooperativeMatrixLayoutRowMajor);
#endif
            for (uint k = 0; k < Bc; k += CmK) {
                coopmat<MAT_TYPE, gl_ScopeSubgroup, CmM, CmK, gl_MatrixUseA> a;
                coopmat<MAT_TYPE, gl_ScopeSubgroup, CmK, CmN, gl_MatrixUseB> b;
#ifdef FLIP
                if (direct) {
                    coopMatLoad(a, data_v16, vbase + k * p.nb21 + tm * CmM, p.nb21, gl_CooperativeMatrixLayoutColumnMajor);
                } else {
                    coopMatLoad(a, KVs, k * KVCols + (tm * CmM - c0), KVCols, gl_CooperativeMatrixLayoutColumnMajor);
                }
                coopMatLoad(b, Ps, tn * CmN * Bc + k, Bc, gl_CooperativeMatrixLayoutColumnMajor);
#else
                coopMatLoad(a, Ps, tm * CmM * Bc + k, Bc, gl_CooperativeMatrixLayoutRowMajor);
                coopMatLoad(b, KVs, k * KVCols + (tn * CmN - c0), KVCols, gl_CooperativeMatrixLayoutRowMajor);
#endif
                acc = coopMatMulAdd(a, b, acc);
            }
#ifdef FLIP
            coopMatStore(acc, Os, tn * CmN * HSVp + tm * CmM, HSVp, gl_CooperativeMatrixLayoutColumnMajor);
#else
            coopMatStore(acc, Os, tm * CmM * HSVp + tn * CmN, HSVp, gl_CooperativeMatrixLayoutRowMajor);
#endif
        }
        barrier();
    }
}

void main() {
    const uint tid = gl_LocalInvocationID.x;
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

    for (uint idx = tid; idx < Br * HSKp; idx += WorkGroupSize) {
        const uint r = idx / HSKp, i = idx % HSKp;
        const uint query = fold ? tile : tile * Br + r;
        const uint head = fold ? head0 + r : head0;
        const bool valid = (fold ? r < p.gqa_ratio : tile * Br + r < p.N) && i < HSK;
        Qs[idx] = valid ? MAT_TYPE(data_q[query * p.nb01 + head * (p.nb02 / 4) + iq3 * (p.nb03 / 4) + i])
                        : MAT_TYPE(0.0);
    }
    for (uint idx = tid; idx < Br * HSVp; idx += WorkGroupSize) Os[idx] = ACC_TYPE(0.0);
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
        // Whole blocks of in-place rows only: the last one may not pass the buffer.
        const bool direct = DIRECT && !sparse && b + Bc <= p.KV;
        scores(direct, direct ? k_row(b, ik2, ik3) : 0);
        barrier();
        // Soft-max per row into Ps.
        for (uint r = tid; r < Br; r += WorkGroupSize) {
            const bool valid = r < rows && (fold || tile * Br + r < p.N);
            const uint query = fold ? tile : tile * Br + r;
            const uint head = fold ? head0 + r : head0;
            const float slope = alibi_slope(head);
            float mx = row_m[r];
            for (uint c = 0; c < Bc; c++) {
                const int pos = Pos[c];
                float s = neg_inf;
                if (valid && pos >= 0) {
                    s = Ss[r * Bc + c] * p.scale;
                    if ((Flags & LOGIT_SOFTCAP) != 0) s = p.logit_softcap * tanh(s);
                    if (has_mask && code != 2) s += float(data_m[(mplane * p.nem1 + query) * nem0 + uint(pos)]) * slope;
                }
                Ss[r * Bc + c] = s;
                mx = max(mx, s);
            }
            if (mx == neg_inf) {
                row_a[r] = 1.0;
                for (uint c = 0; c < Bc; c++) Ps[r * Bc + c] = MAT_TYPE(0.0);
            } else {
                const float a = exp(row_m[r] - mx);
                float sum = 0.0;
                for (uint c = 0; c < Bc; c++) {
                    const float e = exp(Ss[r * Bc + c] - mx);
                    // The row sum counts what the product will use.
                    const MAT_TYPE pe = MAT_TYPE(e);
                    Ps[r * Bc + c] = pe;
                    sum += float(pe);
                }
                row_l[r] = row_l[r] * a + sum;
                row_m[r] = mx;
                row_a[r] = a;
            }
        }
        barrier();
        for (uint idx = tid; idx < Br * HSVp; idx += WorkGroupSize) Os[idx] *= ACC_TYPE(row_a[idx / HSVp]);
        barrier();
        accumulate(direct, direct ? v_row(b, iv2, iv3) : 0);
        barrier();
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
    for (uint idx = tid; idx < Br * HSV; idx += WorkGroupSize) {
        const uint r = idx / HSV, d = idx % HSV;
        const bool valid = r < rows && (fold || tile * Br + r < p.N);
        if (!valid) continue;
        const uint query = fold ? tile : tile * Br + r;
        const uint head = fold ? head0 + r : head0;
        const uint z = query + p.ne2 * iq3;
        const float o = float(Os[r * HSVp + d]);
        if (p.k_num == 1) {
            data_o[HSV * (z * p.ne1 + head) + d] = clamp(o * row_a[r], -3.402823466e38, 3.402823466e38);
        } else {
            data_o[((z * p.k_num + split) * p.ne1 + head) * HSV + d] = o;
        }
    }
}
