#version 450
// Scalar flash attention: one workgroup holds Br query rows (query rows of one
// head, or the heads of one query sharing a K head) and walks its share of the
// KV positions in blocks of Bc with an online soft-max. Without a split it
// writes O / L; split over KV it writes the unnormalised O and the row sum L
// and maximum M of its split for the reduction.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_EXT_control_flow_attributes : enable
#if defined(FA_INT_DOT) && !defined(FA_INT_DOT_EMULATED)
#extension GL_EXT_integer_dot_product : require
#endif
#if defined(FA_DOT2)
// Q x K in the mixed-float dot product: pairs of 16-bit floats into a 32-bit accumulator.
#extension GL_EXT_spirv_intrinsics : require
spirv_instruction(extensions = ["SPV_VALVE_mixed_float_dot_product"], capabilities = [6912], id = 6916)
float fdot2_mix_acc32(f16vec2 a, f16vec2 b, float acc);
#endif

#ifndef FLOAT_TYPE
#define FLOAT_TYPE float16_t
#endif
#ifndef ACC_TYPE
#define ACC_TYPE float
#endif

layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;

layout(constant_id = 0) const uint WorkGroupSize = 32;
layout(constant_id = 1) const uint Br = 1;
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
// Output columns each invocation accumulates.
const uint DPT = (HSV + WorkGroupSize - 1) / WorkGroupSize;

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

shared FLOAT_TYPE Qs[Br * HSK];
shared float Ss[Br * Bc];
shared int Pos[Bc];
shared float row_m[Br], row_l[Br], row_a[Br];
shared FLOAT_TYPE Ks[SHMEM_STAGING * Bc * HSK + 1];
#ifdef FA_INT_DOT
// Q of the workgroup's rows as 8-bit codes (four a word) with a scale and the
// scaled code sum of each block of 32, for the integer products with block K.
shared uint Qq[Br * HSK / 4];
shared float Qd[Br * HSK / 32], Qsum[Br * HSK / 32];
#endif
// Extra shared memory that limits how many workgroups share a compute unit.
shared float occupancy[LIMIT_OCCUPANCY_SHMEM + 1];

float bf16_to_f32(uint16_t x) { return uintBitsToFloat(uint(x) << 16); }

// Block types are read in their stored layout from the words of K or V.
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

#ifdef FA_INT_DOT
#ifdef FA_INT_DOT_EMULATED
int dot_packed_4x8(uint a, uint b) {
    int r = 0;
    for (int i = 0; i < 32; i += 8) r += bitfieldExtract(int(a), i, 8) * bitfieldExtract(int(b), i, 8);
    return r;
}
#else
// The signed-by-signed form: the operands are packed signed bytes.
int dot_packed_4x8(uint a, uint b) { return dotPacked4x8EXT(int(a), int(b)); }
#endif

// The integer code j (0..31) of the K block at byte offset b, offset-free for the _0 types.
int block_code(uint t, uint b, uint j) {
    if (t == TYPE_Q8_0) return blk_i8(b + 2u + j);
    const uint nib = (blk_u8(b + (t == TYPE_Q4_1 ? 4u : t == TYPE_Q5_0 ? 6u : t == TYPE_Q5_1 ? 8u : 2u) + (j & 15u)) >>
                      (j < 16u ? 0u : 4u)) & 0xFu;
    if (t == TYPE_Q4_0) return int(nib) - 8;
    if (t == TYPE_Q4_1) return int(nib);
    if (t == TYPE_Q5_0) return int(nib | (((blk_u32(b + 2u) >> j) & 1u) << 4)) - 16;
    return int(nib | (((blk_u32(b + 4u) >> j) & 1u) << 4));  // Q5_1
}

// Q row r times the K row at byte offset kb, block by block in integers.
float int_dot_row(uint r, uint kb) {
    fa_src = 0;
    float acc = 0.0;
    for (uint ib = 0; ib < HSK / 32; ib++) {
        const uint b = kb + ib * FaBlockBytesK;
        int isum = 0;
        for (uint w = 0; w < 8; w++) {
            uint packed = 0;
            for (uint i = 0; i < 4; i++) packed |= (uint(block_code(FaTypeK, b, w * 4 + i)) & 0xFFu) << (8 * i);
            isum = isum + dot_packed_4x8(packed, Qq[(r * HSK + ib * 32) / 4 + w]);
        }
        acc += blk_f16(b) * Qd[r * (HSK / 32) + ib] * float(isum);
        if (FaTypeK == TYPE_Q4_1 || FaTypeK == TYPE_Q5_1) acc += blk_f16(b + 2u) * Qsum[r * (HSK / 32) + ib];
    }
    return acc;
}
#endif

// For a block type, `base` is the byte offset of the row.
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

// Element offset (byte offset for block types) of KV row `pos` of the workgroup's K (V) head;
// the row strides of block types count blocks.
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
    const bool has_mask = (Flags & MASK_ENABLE) != 0;
    // The mask is contiguous: its row length is what its binding holds per row.
    const uint nem0 = has_mask ? uint(data_m.length()) / (p.nem1 * p.nem2 * p.nem3) : 0;

    if (LIMIT_OCCUPANCY_SHMEM > 0 && tid == 0) occupancy[0] = 0.0;

    for (uint idx = tid; idx < Br * HSK; idx += WorkGroupSize) {
        const uint r = idx / HSK, i = idx % HSK;
        const uint query = fold ? tile : tile * Br + r;
        const uint head = fold ? head0 + r : head0;
        const bool valid = (fold ? r : tile * Br + r) < p.N;
        Qs[idx] = valid ? FLOAT_TYPE(data_q[query * p.nb01 + head * (p.nb02 / 4) + iq3 * (p.nb03 / 4) + i])
                        : FLOAT_TYPE(0.0);
    }
#ifdef FA_INT_DOT
    if (is_block_type(FaTypeK)) {
        // Each block of 32 query values as codes of -127..127 and one scale.
        for (uint blk = tid; blk < Br * HSK / 32; blk += WorkGroupSize) {
            const uint r = blk / (HSK / 32), i0 = (blk % (HSK / 32)) * 32;
            const uint query = fold ? tile : tile * Br + r;
            const uint head = fold ? head0 + r : head0;
            const bool valid = (fold ? r : tile * Br + r) < p.N;
            const uint qb = query * p.nb01 + head * (p.nb02 / 4) + iq3 * (p.nb03 / 4) + i0;
            float amax = 0.0;
            for (uint i = 0; i < 32; i++) amax = max(amax, valid ? abs(data_q[qb + i]) : 0.0);
            const float d = amax / 127.0, id = d > 0.0 ? 1.0 / d : 0.0;
            int sum = 0;
            for (uint w = 0; w < 8; w++) {
                uint packed = 0;
                for (uint i = 0; i < 4; i++) {
                    const int c = valid ? int(round(data_q[qb + w * 4 + i] * id)) : 0;
                    sum += c;
                    packed |= (uint(c) & 0xFFu) << (8 * i);
                }
                Qq[(r * HSK + i0) / 4 + w] = packed;
            }
            Qd[blk] = d;
            Qsum[blk] = d * float(sum);
        }
    }
#endif
    for (uint r = tid; r < Br; r += WorkGroupSize) {
        row_m[r] = uintBitsToFloat(0xFF800000u);
        row_l[r] = 0.0;
        row_a[r] = 1.0;
    }
    barrier();

    ACC_TYPE Of[Br * DPT];
    [[unroll]] for (uint j = 0; j < Br * DPT; j++) Of[j] = ACC_TYPE(0.0);

    // The mask row of this workgroup's first row, for the scan and the sparse lists.
    const uint mq = fold ? tile : tile * Br;
    const uint mplane = has_mask ? (head0 % p.nem2) + p.nem2 * (iq3 % p.nem3) : 0;

    bool sparse = (Flags & USE_SPARSE) != 0;
    uint list_base = 0;
    uint start, end;
    if (sparse) {
        list_base = (mplane * p.nem1 + mq) * p.split_kv;
        if (data_sp[list_base] == -2) {
            // More finite entries than the lists hold: the whole row with the mask.
            sparse = false;
        }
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
        if (SHMEM_STAGING != 0) {
            for (uint idx = tid; idx < Bc * HSK; idx += WorkGroupSize) {
                const uint c = idx / HSK, i = idx % HSK;
                const int pos = Pos[c];
                Ks[idx] = pos >= 0 ? FLOAT_TYPE(k_elem(k_row(uint(pos), ik2, ik3), i)) : FLOAT_TYPE(0.0);
            }
            barrier();
        }
        for (uint idx = tid; idx < Br * Bc; idx += WorkGroupSize) {
            const uint r = idx / Bc, c = idx % Bc;
            const int pos = Pos[c];
            const bool valid = (fold ? r : tile * Br + r) < p.N;
            float s = neg_inf;
            if (valid && pos >= 0) {
                float acc = 0.0;
                if (SHMEM_STAGING != 0) {
#if defined(FA_DOT2)
                    for (uint i = 0; i + 1 < HSK; i += 2) {
                        acc = fdot2_mix_acc32(f16vec2(Qs[r * HSK + i], Qs[r * HSK + i + 1]),
                                              f16vec2(Ks[c * HSK + i], Ks[c * HSK + i + 1]), acc);
                    }
                    if ((HSK & 1u) != 0u) acc += float(Qs[r * HSK + HSK - 1]) * float(Ks[c * HSK + HSK - 1]);
#else
                    for (uint i = 0; i < HSK; i++) acc += float(Qs[r * HSK + i]) * float(Ks[c * HSK + i]);
#endif
                } else {
                    const uint kb = k_row(uint(pos), ik2, ik3);
#ifdef FA_INT_DOT
                    if (is_block_type(FaTypeK)) {
                        acc = int_dot_row(r, kb);
                    } else
#endif
#if defined(FA_DOT2)
                    for (uint i = 0; i + 1 < HSK; i += 2) {
                        acc = fdot2_mix_acc32(f16vec2(Qs[r * HSK + i], Qs[r * HSK + i + 1]),
                                              f16vec2(k_elem(kb, i), k_elem(kb, i + 1)), acc);
                    }
                    if ((HSK & 1u) != 0u) acc += float(Qs[r * HSK + HSK - 1]) * k_elem(kb, HSK - 1);
#else
                    for (uint i = 0; i < HSK; i++) acc += float(Qs[r * HSK + i]) * k_elem(kb, i);
#endif
                }
                s = acc * p.scale;
                if ((Flags & LOGIT_SOFTCAP) != 0) s = p.logit_softcap * tanh(s);
                if (has_mask && code != 2) {
                    const uint query = fold ? tile : tile * Br + r;
                    const uint head = fold ? head0 + r : head0;
                    const float mv = float(data_m[(mplane * p.nem1 + query) * nem0 + uint(pos)]);
                    s += mv * alibi_slope(head);
                }
            }
            Ss[idx] = s;
        }
        barrier();
        for (uint r = tid; r < Br; r += WorkGroupSize) {
            float mx = row_m[r];
            for (uint c = 0; c < Bc; c++) mx = max(mx, Ss[r * Bc + c]);
            if (mx == neg_inf) {
                row_a[r] = 1.0;
                for (uint c = 0; c < Bc; c++) Ss[r * Bc + c] = 0.0;
            } else {
                const float a = exp(row_m[r] - mx);
                float sum = 0.0;
                for (uint c = 0; c < Bc; c++) {
                    const float e = exp(Ss[r * Bc + c] - mx);
                    Ss[r * Bc + c] = e;
                    sum += e;
                }
                row_l[r] = row_l[r] * a + sum;
                row_m[r] = mx;
                row_a[r] = a;
            }
        }
        barrier();
        [[unroll]] for (uint j = 0; j < DPT; j++) {
            const uint d = tid + j * WorkGroupSize;
            if (d < HSV) {
                [[unroll]] for (uint r = 0; r < Br; r++) Of[r * DPT + j] *= ACC_TYPE(row_a[r]);
                for (uint c = 0; c < Bc; c++) {
                    const int pos = Pos[c];
                    if (pos < 0) continue;
                    const ACC_TYPE v = ACC_TYPE(v_elem(v_row(uint(pos), iv2, iv3), d));
                    [[unroll]] for (uint r = 0; r < Br; r++) Of[r * DPT + j] += ACC_TYPE(Ss[r * Bc + c]) * v;
                }
            }
        }
        barrier();
    }

    const bool has_sinks = (p.mask_n_head_log2 & (1u << 24)) != 0;
    [[unroll]] for (uint r = 0; r < Br; r++) {
        const bool valid = (fold ? r : tile * Br + r) < p.N;
        if (!valid) continue;
        const uint query = fold ? tile : tile * Br + r;
        const uint head = fold ? head0 + r : head0;
        float M = row_m[r], L = row_l[r], o_scale = 1.0;
        if (p.k_num == 1 && has_sinks) {
            const float s = data_s[head];
            if (s > M) {
                o_scale = exp(M - s);
                L = L * o_scale + 1.0;
            } else {
                L += exp(s - M);
            }
        }
        const uint z = query + p.ne2 * iq3;
        if (p.k_num == 1) {
            const float inv = L == 0.0 ? 0.0 : o_scale / L;
            [[unroll]] for (uint j = 0; j < DPT; j++) {
                const uint d = tid + j * WorkGroupSize;
                if (d < HSV) {
                    data_o[HSV * (z * p.ne1 + head) + d] = clamp(float(Of[r * DPT + j]) * inv, -3.402823466e38, 3.402823466e38);
                }
            }
        } else {
            const uint obase = ((z * p.k_num + split) * p.ne1 + head) * HSV;
            [[unroll]] for (uint j = 0; j < DPT; j++) {
                const uint d = tid + j * WorkGroupSize;
                if (d < HSV) data_o[obase + d] = float(Of[r * DPT + j]);
            }
            if (tid == 0) {
                const uint lbase = HSV * p.ne1 * p.ne2 * p.ne3 * p.k_num + (z * p.k_num + split) * 2 * p.ne1 + head;
                data_o[lbase] = L;
                data_o[lbase + p.ne1] = M;
            }
        }
    }
}
