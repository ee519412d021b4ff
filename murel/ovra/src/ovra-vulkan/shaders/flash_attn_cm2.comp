#version 450
// Flash attention on workgroup-scope cooperative matrices: Q, each block of K
// and V, and the running output are matrices of the whole workgroup. F16, BF16
// and F32 K/V rows are read straight from their buffers through tensor
// layouts that clamp to the tensor (zeros past its edges, so no read passes a
// binding); block types and gathered (sparse) positions are staged through
// shared memory first. The soft-max between the two products runs per row on
// the scores in shared memory; the output is rescaled per row in registers.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_EXT_control_flow_attributes : enable
#extension GL_KHR_memory_scope_semantics : require
#extension GL_KHR_cooperative_matrix : require
#extension GL_NV_cooperative_matrix2 : require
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

layout(constant_id = 0) const uint WorkGroupSize = 128;
layout(constant_id = 1) const uint Br = 32;
layout(constant_id = 2) const uint Bc = 32;
layout(constant_id = 3) const uint HSK = 64;
layout(constant_id = 4) const uint HSV = 64;
layout(constant_id = 5) const uint Clamp = 1;
layout(constant_id = 6) const uint D_split = 8;
layout(constant_id = 7) const uint row_split = 1;
layout(constant_id = 8) const uint SubGroupSize = 32;
layout(constant_id = 9) const uint SHMEM_STAGING = 0;
layout(constant_id = 10) const uint Flags = 0;
layout(constant_id = 11) const uint LIMIT_OCCUPANCY_SHMEM = 0;
layout(constant_id = 12) const uint FaTypeK = 1;
layout(constant_id = 13) const uint FaTypeV = 1;
layout(constant_id = 14) const uint FaBlockBytesK = 2;
layout(constant_id = 15) const uint FaBlockBytesV = 2;

const uint USE_MASK_OPT = 1, MASK_ENABLE = 2, LOGIT_SOFTCAP = 4, USE_SPARSE = 16;
const uint TYPE_F32 = 0, TYPE_F16 = 1, TYPE_BF16 = 30;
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
layout(binding = 1) readonly buffer KB16 { bfloat16_t data_kb16[]; };
layout(binding = 2) readonly buffer VB16 { bfloat16_t data_vb16[]; };
#endif
layout(binding = 1) readonly buffer KW { uint data_kw[]; };
layout(binding = 2) readonly buffer VW { uint data_vw[]; };
layout(binding = 3) readonly buffer M { float16_t data_m[]; };
layout(binding = 4) readonly buffer S { float data_s[]; };
layout(binding = 5) writeonly buffer O { float data_o[]; };
layout(binding = 6) readonly buffer MO { uint data_mo[]; };
layout(binding = 7) readonly buffer SP { int data_sp[]; };

// Scores, then the probabilities, of the block in f32.
shared float Ss[Br * Bc];
// Staged K rows, then V rows, where they are not read in place.
shared MAT_TYPE KVs[Bc * HSp];
shared int Pos[Bc];
shared float row_m[Br], row_l[Br], row_a[Br];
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


ACC_TYPE scale_row(const in uint r, const in uint c, const in ACC_TYPE x) { return x * ACC_TYPE(row_a[r]); }
float finish_row(const in uint r, const in uint c, const in float x) {
    return clamp(x * row_a[r], -3.402823466e38, 3.402823466e38);
}

// K^T of the block (HSKp x Bc) at KV row b.
coopmat<MAT_TYPE, gl_ScopeWorkgroup, HSKp, Bc, gl_MatrixUseB> load_k(bool staged, uint b, uint ik2, uint ik3) {
    coopmat<MAT_TYPE, gl_ScopeWorkgroup, HSKp, Bc, gl_MatrixUseB> kt;
    if (staged) {
        coopMatLoad(kt, KVs, 0, HSp, gl_CooperativeMatrixLayoutColumnMajor);
        return kt;
    }
    tensorLayoutNV<2, gl_CooperativeMatrixClampModeConstantNV> t =
        createTensorLayoutNV(2, gl_CooperativeMatrixClampModeConstantNV);
    tensorViewNV<2, false, 1, 0> transposed = createTensorViewNV(2, false, 1, 0);
    t = setTensorLayoutDimensionNV(t, p.KV, HSK);
    if (FaTypeK == TYPE_F32) {
        t = setTensorLayoutStrideNV(t, p.nb11 * 4, 1);
        coopmat<float, gl_ScopeWorkgroup, HSKp, Bc, gl_MatrixUseB> kf;
        coopMatLoadTensorNV(kf, data_k32, ik2 * (p.nb12 / 4) + ik3 * (p.nb13 / 4), sliceTensorLayoutNV(t, b, Bc, 0, HSKp),
                            transposed);
        kt = coopmat<MAT_TYPE, gl_ScopeWorkgroup, HSKp, Bc, gl_MatrixUseB>(kf);
    } else {
        t = setTensorLayoutStrideNV(t, p.nb11, 1);
#ifdef FA_BF16
        coopMatLoadTensorNV(kt, data_kb16, ik2 * (p.nb12 / 2) + ik3 * (p.nb13 / 2), sliceTensorLayoutNV(t, b, Bc, 0, HSKp),
                            transposed);
#else
        coopMatLoadTensorNV(kt, data_k16, ik2 * (p.nb12 / 2) + ik3 * (p.nb13 / 2), sliceTensorLayoutNV(t, b, Bc, 0, HSKp),
                            transposed);
#endif
    }
    return kt;
}

// V of the block (Bc x HSVp) at KV row b.
coopmat<MAT_TYPE, gl_ScopeWorkgroup, Bc, HSVp, gl_MatrixUseB> load_v(bool staged, uint b, uint iv2, uint iv3) {
    coopmat<MAT_TYPE, gl_ScopeWorkgroup, Bc, HSVp, gl_MatrixUseB> v;
    if (staged) {
        coopMatLoad(v, KVs, 0, HSp, gl_CooperativeMatrixLayoutRowMajor);
        return v;
    }
    tensorLayoutNV<2, gl_CooperativeMatrixClampModeConstantNV> t =
        createTensorLayoutNV(2, gl_CooperativeMatrixClampModeConstantNV);
    t = setTensorLayoutDimensionNV(t, p.KV, HSV);
    if (FaTypeV == TYPE_F32) {
        t = setTensorLayoutStrideNV(t, p.nb21 * 4, 1);
        coopmat<float, gl_ScopeWorkgroup, Bc, HSVp, gl_MatrixUseB> vf;
        coopMatLoadTensorNV(vf, data_v32, iv2 * (p.nb22 / 4) + iv3 * (p.nb23 / 4), sliceTensorLayoutNV(t, b, Bc, 0, HSVp));
        v = coopmat<MAT_TYPE, gl_ScopeWorkgroup, Bc, HSVp, gl_MatrixUseB>(vf);
    } else {
        t = setTensorLayoutStrideNV(t, p.nb21, 1);
#ifdef FA_BF16
        coopMatLoadTensorNV(v, data_vb16, iv2 * (p.nb22 / 2) + iv3 * (p.nb23 / 2), sliceTensorLayoutNV(t, b, Bc, 0, HSVp));
#else
        coopMatLoadTensorNV(v, data_v16, iv2 * (p.nb22 / 2) + iv3 * (p.nb23 / 2), sliceTensorLayoutNV(t, b, Bc, 0, HSVp));
#endif
    }
    return v;
}

void main() {
    const uint tid = gl_LocalInvocationID.x;
    const bool fold = p.gqa_ratio > 1;
    const uint split = gl_WorkGroupID.x % p.k_num;
    const uint tile = gl_WorkGroupID.x / p.k_num;
    const uint iq3 = gl_WorkGroupID.z;
    const uint head0 = fold ? gl_WorkGroupID.y * p.gqa_ratio : gl_WorkGroupID.y;
    const uint ik2 = head0 / (p.neq2 / p.nek2), ik3 = iq3 / (p.neq3 / p.nek3);
    const uint iv2 = head0 / (p.neq2 / p.nev2), iv3 = iq3 / (p.neq3 / p.nev3);
    const bool has_mask = (Flags & MASK_ENABLE) != 0;
    const uint nem0 = has_mask ? uint(data_m.length()) / (p.nem1 * p.nem2 * p.nem3) : 0;
    const uint rows = fold ? min(p.gqa_ratio, Br) : Br;

    if (LIMIT_OCCUPANCY_SHMEM > 0 && tid == 0) occupancy[0] = 0.0;

    // Q of the workgroup's rows: queries of one head, or the heads of one query.
    tensorLayoutNV<2, gl_CooperativeMatrixClampModeConstantNV> tq =
        createTensorLayoutNV(2, gl_CooperativeMatrixClampModeConstantNV);
    uint q_base, q_row0;
    if (fold) {
        tq = setTensorLayoutDimensionNV(tq, p.gqa_ratio, HSK);
        tq = setTensorLayoutStrideNV(tq, p.nb02 / 4, 1);
        q_base = tile * p.nb01 + head0 * (p.nb02 / 4) + iq3 * (p.nb03 / 4);
        q_row0 = 0;
    } else {
        tq = setTensorLayoutDimensionNV(tq, p.N, HSK);
        tq = setTensorLayoutStrideNV(tq, p.nb01, 1);
        q_base = head0 * (p.nb02 / 4) + iq3 * (p.nb03 / 4);
        q_row0 = tile * Br;
    }
    coopmat<float, gl_ScopeWorkgroup, Br, HSKp, gl_MatrixUseA> qf;
    coopMatLoadTensorNV(qf, data_q, q_base, sliceTensorLayoutNV(tq, q_row0, Br, 0, HSKp));
    const coopmat<MAT_TYPE, gl_ScopeWorkgroup, Br, HSKp, gl_MatrixUseA> qm =
        coopmat<MAT_TYPE, gl_ScopeWorkgroup, Br, HSKp, gl_MatrixUseA>(qf);

    coopmat<ACC_TYPE, gl_ScopeWorkgroup, Br, HSVp, gl_MatrixUseAccumulator> om =
        coopmat<ACC_TYPE, gl_ScopeWorkgroup, Br, HSVp, gl_MatrixUseAccumulator>(0.0);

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
    // Gathered positions and block types go through shared memory.
    const bool staged_k = sparse || is_block_type(FaTypeK);
    const bool staged_v = sparse || is_block_type(FaTypeV);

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
        if (staged_k) {
            for (uint idx = tid; idx < Bc * HSp; idx += WorkGroupSize) {
                const uint c = idx / HSp, i = idx % HSp;
                const int pos = Pos[c];
                KVs[idx] = pos >= 0 && i < HSK ? MAT_TYPE(k_elem(k_row(uint(pos), ik2, ik3), i)) : MAT_TYPE(0.0);
            }
            barrier();
        }
        coopmat<ACC_TYPE, gl_ScopeWorkgroup, Br, Bc, gl_MatrixUseAccumulator> sm =
            coopmat<ACC_TYPE, gl_ScopeWorkgroup, Br, Bc, gl_MatrixUseAccumulator>(0.0);
        sm = coopMatMulAdd(qm, load_k(staged_k, sparse ? 0 : b, ik2, ik3), sm);
        const coopmat<float, gl_ScopeWorkgroup, Br, Bc, gl_MatrixUseAccumulator> sf =
            coopmat<float, gl_ScopeWorkgroup, Br, Bc, gl_MatrixUseAccumulator>(sm);
        coopMatStore(sf, Ss, 0, Bc, gl_CooperativeMatrixLayoutRowMajor);
        barrier();
        // Soft-max per row; the probabilities replace the scores.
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
                for (uint c = 0; c < Bc; c++) Ss[r * Bc + c] = 0.0;
            } else {
                const float a = exp(row_m[r] - mx);
                float sum = 0.0;
                for (uint c = 0; c < Bc; c++) {
                    // The row sum counts the probabilities as the product rounds them.
                    const float e = float(MAT_TYPE(exp(Ss[r * Bc + c] - mx)));
                    Ss[r * Bc + c] = e;
                    sum += e;
                }
                row_l[r] = row_l[r] * a + sum;
                row_m[r] = mx;
                row_a[r] = a;
            }
        }
        if (staged_v) {
            for (uint idx = tid; idx < Bc * HSp; idx += WorkGroupSize) {
                const uint c = idx / HSp, i = idx % HSp;
                const int pos = Pos[c];
                KVs[idx] = pos >= 0 && i < HSV ? MAT_TYPE(v_elem(v_row(uint(pos), iv2, iv3), i)) : MAT_TYPE(0.0);
            }
        }
        barrier();
        coopmat<float, gl_ScopeWorkgroup, Br, Bc, gl_MatrixUseAccumulator> pf;
        coopMatLoad(pf, Ss, 0, Bc, gl_CooperativeMatrixLayoutRowMajor);
        const coopmat<MAT_TYPE, gl_ScopeWorkgroup, Br, Bc, gl_MatrixUseA> pm =
            coopmat<MAT_TYPE, gl_ScopeWorkgroup, Br, Bc, gl_MatrixUseA>(pf);
        coopMatPerElementNV(om, om, scale_row);
        om = coopMatMulAdd(pm, load_v(staged_v, sparse ? 0 : b, iv2, iv3), om);
        barrier();
    }

    const bool has_sinks = (p.mask_n_head_log2 & (1u << 24)) != 0;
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
        } else {
            row_a[r] = 1.0;
            if (valid) {
                const uint z = query + p.ne2 * iq3;
                const uint lbase = HSV * p.ne1 * p.ne2 * p.ne3 * p.k_num + (z * p.k_num + split) * 2 * p.ne1 + head;
                data_o[lbase] = L;
                data_o[lbase + p.ne1] = M;
            }
        }
    }
    barrier();
    coopmat<float, gl_ScopeWorkgroup, Br, HSVp, gl_MatrixUseAccumulator> of =
        coopmat<float, gl_ScopeWorkgroup, Br, HSVp, gl_MatrixUseAccumulator>(om);
    coopMatPerElementNV(of, of, finish_row);
    // Rows past the workgroup's queries (heads) and columns past HSV fall outside the layout.
    tensorLayoutNV<2, gl_CooperativeMatrixClampModeConstantNV> to =
        createTensorLayoutNV(2, gl_CooperativeMatrixClampModeConstantNV);
    uint o_base, o_row0;
    const uint splits = p.k_num;
    if (fold) {
        const uint z = tile + p.ne2 * iq3;
        to = setTensorLayoutDimensionNV(to, p.gqa_ratio, HSV);
        to = setTensorLayoutStrideNV(to, HSV, 1);
        o_base = splits == 1 ? HSV * (z * p.ne1 + head0) : ((z * splits + split) * p.ne1 + head0) * HSV;
        o_row0 = 0;
    } else {
        to = setTensorLayoutDimensionNV(to, p.N, HSV);
        to = setTensorLayoutStrideNV(to, HSV * p.ne1 * splits, 1);
        o_base = splits == 1 ? HSV * (p.ne2 * iq3 * p.ne1 + head0) : ((p.ne2 * iq3 * splits + split) * p.ne1 + head0) * HSV;
        o_row0 = tile * Br;
    }
    coopMatStoreTensorNV(of, data_o, o_base, sliceTensorLayoutNV(to, o_row0, Br, 0, HSVp));
}
